// What a crowd of clients, a long advance and a busy console cannot do to a
// host: idle clients hold no thread, the client bound and the descriptor limit
// refuse newcomers at once while the others are served, an advance is bounded
// and a stop ends it, and the console log stays within its size.
#include "harness.h"
#include "host.h"
#include "lwinproc.h"
#include "lwproto.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace
{

struct answer {
    bool got = false; /* false: no answer within the wait, or the connection ended first */
    uint32_t seq = 0;
    int32_t result = 0;
    uint32_t error = 0;
};

// One client connection, spoken to directly so that a refusal can be read.
class Client
{
  public:
    explicit Client(const std::string &path)
    {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
        if (fd_ >= 0 && connect(fd_, (sockaddr *)&sa, sizeof(sa)) < 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~Client()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool connected() const { return fd_ >= 0; }

    // One call; waits at most 10 s for its answer (a host that never answers fails the test).
    answer call(uint32_t op, const lwp_writer &w)
    {
        answer a;
        uint8_t h[LWP_REQ_HDRLEN];
        lwp_put_req_header(h, op, ++seq_, (uint32_t)w.w_buf.size());
        lwp_write2_full(fd_, h, sizeof(h), w.w_buf.data(), w.w_buf.size());
        pollfd pfd{fd_, POLLIN, 0};
        if (poll(&pfd, 1, 10000) != 1)
            return a;
        uint8_t r[LWP_REP_HDRLEN];
        if (lwp_read_full(fd_, r, sizeof(r)) < 0)
            return a;
        a.got = true;
        a.seq = lwp_get32(r + LWP_REP_OFF_SEQ);
        a.result = (int32_t)lwp_get32(r + LWP_REP_OFF_RESULT);
        a.error = lwp_get32(r + LWP_REP_OFF_ERROR);
        std::vector<uint8_t> payload(lwp_get32(r + LWP_REP_OFF_LEN));
        if (!payload.empty() && lwp_read_full(fd_, payload.data(), payload.size()) < 0)
            a.got = false;
        return a;
    }
    answer sysinfo()
    {
        lwp_writer w;
        w.put_i32(6); // SI_ARCHITECTURE
        return call(LWP_SYSINFO, w);
    }

  private:
    int fd_ = -1;
    uint32_t seq_ = 0;
};

bool served(const answer &a)
{
    return a.got && a.result == 6 && a.error == 0; // "sparc" and its NUL
}

bool refused(const answer &a)
{
    return a.got && a.seq == 0 && a.result == -1 && a.error == EUSERS;
}

// A field of /proc/PID/status or /proc/PID/stat.
int threads_of(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("Threads:", 0) == 0)
            return atoi(line.c_str() + 8);
    }
    return -1;
}

long cpu_ticks_of(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::istringstream in(all.substr(all.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; i++) {
        if (i == 14)
            utime = atol(field.c_str());
        if (i == 15)
            stime = atol(field.c_str());
    }
    return utime + stime;
}

// Asks until a newcomer is served: the host frees a place once it has seen a client go.
bool newcomer_served(const LwHost &host)
{
    for (int i = 0; i < 10000; i++) {
        Client c(host.socket());
        answer a = c.sysinfo();
        if (served(a))
            return true;
        if (!refused(a))
            return false;
    }
    return false;
}

TEST(HostLimits, IdleClientsHoldNoThreadAndOneBeyondTheBoundIsRefusedAtOnce)
{
    LwHost host("clients 50\n");
    ASSERT_TRUE(host.started()) << host.start_error();
    int before = threads_of(host.pid());
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 50; i++) {
        idle.push_back(std::make_unique<Client>(host.socket()));
        ASSERT_TRUE(served(idle.back()->sysinfo())) << "client " << i;
    }
    // A thread per connection would be 50 more.
    EXPECT_LT(threads_of(host.pid()) - before, 10);

    Client extra(host.socket());
    ASSERT_TRUE(extra.connected());
    EXPECT_TRUE(refused(extra.sysinfo()));
    lw_run_result r = host.run({"lwprobe", "arch"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "lwprobe: the host at " + host.socket() +
                         " serves as many clients as it may; try again later\n"
                         "lwprobe: arch: Too many users\n");

    // Those inside are served as before; one that leaves makes room.
    EXPECT_TRUE(served(idle.front()->sysinfo()));
    idle.pop_back();
    EXPECT_TRUE(newcomer_served(host));
    idle.clear();
    EXPECT_EQ(host.stop(), 0);
}

TEST(HostLimits, AtItsDescriptorLimitTheHostRefusesNewcomersServesTheOthersAndDoesNotSpin)
{
    rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    LwHost host("clients 1000\n"); // the host inherits the low limit
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    ASSERT_TRUE(host.started()) << host.start_error();

    std::vector<std::unique_ptr<Client>> inside;
    bool full = false;
    for (int i = 0; i < 100 && !full; i++) {
        auto c = std::make_unique<Client>(host.socket());
        answer a = c->sysinfo();
        full = refused(a);
        if (!full) {
            ASSERT_TRUE(served(a)) << "client " << i << " got no answer";
            inside.push_back(std::move(c));
        }
    }
    ASSERT_TRUE(full);
    ASSERT_GT(inside.size(), 10u);

    // More newcomers are refused the same way, and the host is idle meanwhile.
    long cpu = cpu_ticks_of(host.pid());
    for (int i = 0; i < 5; i++) {
        Client c(host.socket());
        EXPECT_TRUE(refused(c.sysinfo()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LT(cpu_ticks_of(host.pid()) - cpu, 10) << "the host spins at its limit";

    EXPECT_TRUE(served(inside.front()->sysinfo()));
    inside.pop_back(); // its descriptor is free at once
    EXPECT_TRUE(newcomer_served(host));
    inside.clear();
    EXPECT_EQ(host.stop(), 0);
}

TEST(HostLimits, AdvanceBeyondADayIsRefusedAndAStopEndsOneInProgress)
{
    LwHost host("nic znd 0 backend=cable:c0\n"
                "nic znd 1 backend=cable:c0\n");
    ASSERT_TRUE(host.started()) << host.start_error();
    for (const char *t : {"86401s", "1441m", "8640001t", "86400001ms", "99999999999999999999s"}) {
        lw_run_result r = host.ctl({"advance", t});
        EXPECT_EQ(r.status, 1) << t;
        EXPECT_EQ(r.err, std::string("lwctl: advance ") + t +
                             ": longer than one advance may move (86400s)\n");
    }
    // The host holds the same bound for any client.
    Client c(host.socket());
    lwp_writer w;
    w.put_i64(INT64_MAX);
    answer a = c.call(LWP_CTL_ADVANCE, w);
    EXPECT_TRUE(a.got && a.result == -1 && a.error == ERANGE);
    EXPECT_EQ(host.run({"lwprobe", "time"}).out, "946684800\n");

    // A day of LACP on two links takes a while: the stop does not wait for it.
    ASSERT_EQ(host.run({"aggcfg", "-setup", "1", "device=znd", "members=0,1", "lacp=a"}).status, 0);
    lw_child adv = host.start({"lwctl", "advance", "86400s"});
    bool moving = false;
    for (int i = 0; i < 100000 && !moving; i++)
        moving = host.run({"lwprobe", "time"}).out > "946684810\n";
    ASSERT_TRUE(moving);
    EXPECT_EQ(host.stop(), 0);
    lw_run_result r = lw_finish(&adv);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "lwctl: advance: the host is stopping\n");
}

std::string file_text(const std::string &path)
{
    std::ifstream f(path);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

TEST(HostLimits, TheConsoleLogRotatesAtItsSizeAndKeepsTheNewestLinesWhole)
{
    std::string dir = lw_temp_dir("console");
    std::string log = dir + "/console.log";
    std::string err;
    for (int boot = 0; boot < 2; boot++) {
        ASSERT_EQ(lw_inproc_start("console " + log + "\nconsole-size 4096\n", &err), 0) << err;
        for (int i = 0; i < 100; i++)
            lwh_console_note("boot %d line %03d, long enough to fill a small log soon\n", boot, i);
        EXPECT_EQ(lw_inproc_stop(), 0);
    }
    struct stat st, old;
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    ASSERT_EQ(stat((log + ".1").c_str(), &old), 0);
    EXPECT_LE(st.st_size, 4096);
    EXPECT_LE(old.st_size, 4096);
    EXPECT_GT(old.st_size, 2048);
    // The two files read as one stretch of whole lines ending with the newest.
    std::string text = file_text(log + ".1") + file_text(log);
    EXPECT_EQ(text.back(), '\n');
    // Every line starts with the machine's time, here always the boot's.
    const std::string stamp = "[2000-01-01 00:00:00.000000 lbolt 0] ";
    for (size_t p = text.find(stamp); p != std::string::npos; p = text.find(stamp, p))
        text.erase(p, stamp.size());
    EXPECT_NE(text.find("boot 1 line 099, long enough"), std::string::npos);
    EXPECT_EQ(text.substr(text.rfind('\n', text.size() - 2) + 1), "lwhost: lwhost: halting\n");
    std::istringstream in(text);
    std::string line;
    int last = -1;
    while (std::getline(in, line)) {
        int b, n;
        if (sscanf(line.c_str(), "lwhost: boot %d line %d,", &b, &n) == 2) {
            if (last >= 0 && b * 100 + n != last + 1)
                ADD_FAILURE() << "a line is lost before: " << line;
            last = b * 100 + n;
        }
    }
    EXPECT_EQ(last, 199);
    lw_remove_dir(dir);
}

} // namespace
