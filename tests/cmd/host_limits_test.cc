// What a crowd of clients, a long advance and a busy console cannot do to a
// host: idle clients hold no thread, the client bound and the descriptor limit
// refuse newcomers at once while the others are served, an advance is bounded
// and a stop ends it, and the console log stays within its size.  What
// unprivileged users cannot make it hold: threads beyond their share of
// calls, request bytes beyond the host's buffer, a stop that waits for a
// client that does not read.
#include "harness.h"
#include "host.h"
#include "lwinproc.h"
#include "lwproto.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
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
    // A connection made by another process as uid (and gid uid); needs root.
    static std::unique_ptr<Client> as(const std::string &path, uid_t uid)
    {
        int sp[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) < 0)
            return nullptr;
        pid_t pid = fork();
        if (pid == 0) {
            if (setgid(uid) != 0 || setuid(uid) != 0)
                _exit(1);
            Client mine(path);
            char b = 0;
            iovec iov{&b, 1};
            alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
            msghdr mh{};
            mh.msg_iov = &iov;
            mh.msg_iovlen = 1;
            mh.msg_control = ctl;
            mh.msg_controllen = sizeof(ctl);
            cmsghdr *cm = CMSG_FIRSTHDR(&mh);
            cm->cmsg_level = SOL_SOCKET;
            cm->cmsg_type = SCM_RIGHTS;
            cm->cmsg_len = CMSG_LEN(sizeof(int));
            memcpy(CMSG_DATA(cm), &mine.fd_, sizeof(int));
            _exit(mine.connected() && sendmsg(sp[1], &mh, 0) == 1 ? 0 : 1);
        }
        close(sp[1]);
        int st = -1;
        waitpid(pid, &st, 0);
        auto c = std::unique_ptr<Client>(new Client(path, -1));
        char b;
        iovec iov{&b, 1};
        alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = ctl;
        mh.msg_controllen = sizeof(ctl);
        if (recvmsg(sp[0], &mh, 0) == 1 && CMSG_FIRSTHDR(&mh) != nullptr)
            memcpy(&c->fd_, CMSG_DATA(CMSG_FIRSTHDR(&mh)), sizeof(int));
        close(sp[0]);
        return c;
    }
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
    int fd() const { return fd_; }

    // One call; waits at most 10 s for its answer (a host that never answers fails the test).
    answer call(uint32_t op, const lwp_writer &w)
    {
        send_request(op, w);
        return wait_answer(10000);
    }
    void send_request(uint32_t op, const lwp_writer &w)
    {
        uint8_t h[LWP_REQ_HDRLEN];
        lwp_put_req_header(h, op, ++seq_, (uint32_t)w.w_buf.size());
        lwp_write2_full(fd_, h, sizeof(h), w.w_buf.data(), w.w_buf.size());
    }
    // The next answer, when one comes within ms.
    answer wait_answer(int ms)
    {
        answer a;
        pollfd pfd{fd_, POLLIN, 0};
        if (poll(&pfd, 1, ms) != 1)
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

    // A sleep on the machine's clock, not waited for.
    void start_sleep(int seconds)
    {
        lwp_writer w;
        w.put_i32(seconds);
        send_request(LWP_SLEEP, w);
    }

  private:
    Client(const std::string &, int) {}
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

// The number after "name:" in /proc/PID/status, or -1.
long status_field(pid_t pid, const char *name)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    size_t len = strlen(name);
    while (std::getline(f, line)) {
        if (line.compare(0, len, name) == 0 && line.size() > len && line[len] == ':')
            return atol(line.c_str() + len + 1);
    }
    return -1;
}

int threads_of(pid_t pid)
{
    return (int)status_field(pid, "Threads");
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

long rss_kib_of(pid_t pid)
{
    return status_field(pid, "VmRSS");
}

bool answered_with(const answer &a, int32_t result, uint32_t error)
{
    return a.got && a.result == result && a.error == error;
}

// Waits until n clients sleep on the machine's clock (so that an advance wakes them all).
bool sleeping_reach(const LwHost &host, int n)
{
    for (int i = 0; i < 2000; i++) {
        std::string out = host.ctl({"status"}).out;
        size_t at = out.find("\nsleeping ");
        if (at != std::string::npos && atoi(out.c_str() + at + 10) == n)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Whether the host has ended, without reaping it (the harness does).
bool exited_within(pid_t pid, int ms)
{
    for (int waited = 0; waited < ms; waited += 10) {
        siginfo_t si{};
        if (waitid(P_PID, (id_t)pid, &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Calls hold a thread each: one unprivileged user has calls-per-user of them at once, all such
// users together `calls`; one more is answered EAGAIN at once and the others go on.  As root the
// users are nobody and 65533, and root's own calls are not bounded; otherwise the test is the
// one user and only the first bound is tried.
TEST(HostLimits, UnprivilegedCallsAreBoundedPerUserAndInAllAndOneMoreIsAnsweredAtOnce)
{
    bool root = geteuid() == 0;
    LwHost host(std::string("socket-mode 0666\ncalls-per-user 3\ncalls 5\n") +
                (root ? "" : "privileged 0\n"));
    ASSERT_TRUE(host.started()) << host.start_error();
    chmod(host.dir().c_str(), 0755);
    auto client_of = [&](uid_t uid) {
        return root ? Client::as(host.socket(), uid) : std::make_unique<Client>(host.socket());
    };
    int before = threads_of(host.pid());
    std::vector<std::unique_ptr<Client>> sleepers;
    for (int i = 0; i < 3; i++) {
        sleepers.push_back(client_of(65534));
        ASSERT_TRUE(sleepers.back()->connected());
        sleepers.back()->start_sleep(100);
    }
    auto one_more = client_of(65534);
    EXPECT_TRUE(answered_with(one_more->call(LWP_SLEEP,
                                             [] {
                                                 lwp_writer w;
                                                 w.put_i32(100);
                                                 return w;
                                             }()),
                              -1, EAGAIN));
    // Calls that need no wait are refused alike while the user is at its bound.
    EXPECT_TRUE(answered_with(one_more->sysinfo(), -1, EAGAIN));
    if (!root) {
        sleepers.clear(); // their calls end with them
        EXPECT_EQ(host.stop(), 0);
        return;
    }
    std::vector<std::unique_ptr<Client>> other;
    for (int i = 0; i < 2; i++) {
        other.push_back(client_of(65533));
        other.back()->start_sleep(100);
    }
    auto third = client_of(65533);
    EXPECT_TRUE(answered_with(third->sysinfo(), -1, EAGAIN)) << "all users' bound";
    // The administrator is not bounded by what others hold.
    Client admin(host.socket()), looker(host.socket());
    admin.start_sleep(100);
    EXPECT_TRUE(served(looker.sysinfo()));
    EXPECT_FALSE(admin.wait_answer(100).got);
    EXPECT_LE(threads_of(host.pid()) - before, 10);
    // Every sleeper wakes; then the users may call again.
    ASSERT_TRUE(sleeping_reach(host, 6));
    host.advance("100s");
    EXPECT_TRUE(answered_with(admin.wait_answer(10000), 0, 0));
    for (auto &c : sleepers)
        EXPECT_TRUE(answered_with(c->wait_answer(10000), 0, 0));
    for (auto &c : other)
        EXPECT_TRUE(answered_with(c->wait_answer(10000), 0, 0));
    EXPECT_TRUE(served(third->sysinfo()));
    EXPECT_TRUE(served(one_more->sysinfo()));
    sleepers.clear();
    EXPECT_EQ(host.stop(), 0);
}

// Threads taken by a crowd of calls come back once the calls are over.
TEST(HostLimits, WorkersOfACrowdOfCallsEndWhenTheCallsDo)
{
    LwHost host("");
    ASSERT_TRUE(host.started()) << host.start_error();
    int before = threads_of(host.pid());
    std::vector<std::unique_ptr<Client>> sleepers;
    for (int i = 0; i < 40; i++) {
        sleepers.push_back(std::make_unique<Client>(host.socket()));
        sleepers.back()->start_sleep(10);
    }
    // Each call that runs has its thread.
    ASSERT_TRUE(sleeping_reach(host, 40));
    EXPECT_GE(threads_of(host.pid()) - before, 40);
    host.advance("10s");
    for (auto &c : sleepers)
        EXPECT_TRUE(answered_with(c->wait_answer(10000), 0, 0));
    int after = 0;
    for (int i = 0; i < 1000 && (after = threads_of(host.pid()) - before) > 10; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_LE(after, 10) << "idle workers stay";
    sleepers.clear();
    EXPECT_EQ(host.stop(), 0);
}

// A call for which no thread can be started (here: no address space left for its stack) is
// answered EAGAIN, and the host goes on once threads can be had again.
TEST(HostLimits, ACallThatGetsNoThreadIsAnsweredEagainAndTheHostGoesOn)
{
    LwHost host("");
    ASSERT_TRUE(host.started()) << host.start_error();
    rlimit old;
    ASSERT_EQ(prlimit(host.pid(), RLIMIT_AS, nullptr, &old), 0);
    std::ifstream f("/proc/" + std::to_string(host.pid()) + "/status");
    std::string line;
    unsigned long long vm_kib = 0;
    while (std::getline(f, line)) {
        if (line.rfind("VmSize:", 0) == 0)
            vm_kib = strtoull(line.c_str() + 7, nullptr, 10);
    }
    ASSERT_GT(vm_kib, 0u);
    rlimit low = old;
    low.rlim_cur = (vm_kib << 10) + (24 << 20); // room for a thread's stack or two
    ASSERT_EQ(prlimit(host.pid(), RLIMIT_AS, &low, nullptr), 0);
    std::vector<std::unique_ptr<Client>> sleepers;
    int refused_calls = 0;
    for (int i = 0; i < 12 && refused_calls == 0; i++) {
        sleepers.push_back(std::make_unique<Client>(host.socket()));
        sleepers.back()->start_sleep(10);
        answer a = sleepers.back()->wait_answer(200);
        if (a.got) {
            EXPECT_TRUE(answered_with(a, -1, EAGAIN));
            refused_calls++;
            sleepers.pop_back();
        }
    }
    ASSERT_EQ(prlimit(host.pid(), RLIMIT_AS, &old, nullptr), 0);
    EXPECT_EQ(refused_calls, 1);
    Client later(host.socket());
    EXPECT_TRUE(served(later.sysinfo()));
    ASSERT_TRUE(sleeping_reach(host, (int)sleepers.size()));
    host.advance("10s");
    for (auto &c : sleepers)
        EXPECT_TRUE(answered_with(c->wait_answer(10000), 0, 0));
    sleepers.clear();
    EXPECT_EQ(host.stop(), 0);
}

// Requests that never end hold at most the host's buffer in all, while small calls go on;
// what they held is given back when they leave.
TEST(HostLimits, StalledRequestsHoldAtMostTheBufferAndGiveItBack)
{
    LwHost host("buffer 4194304\n");
    ASSERT_TRUE(host.started()) << host.start_error();
    {
        // The workers that closing the clients takes exist before: what they cost is not counted.
        std::vector<std::unique_ptr<Client>> warm;
        for (int i = 0; i < 20; i++) {
            warm.push_back(std::make_unique<Client>(host.socket()));
            warm.back()->start_sleep(1);
        }
        ASSERT_TRUE(sleeping_reach(host, 20));
        host.advance("1s");
        for (auto &c : warm)
            ASSERT_TRUE(answered_with(c->wait_answer(10000), 0, 0));
    }
    EXPECT_TRUE(newcomer_served(host));
    long base = rss_kib_of(host.pid());
    std::vector<std::unique_ptr<Client>> stalled;
    std::vector<uint8_t> body(LWP_PAYLOAD_MAX - 1, 0x5a);
    for (int i = 0; i < 16; i++) {
        auto c = std::make_unique<Client>(host.socket());
        uint8_t h[LWP_REQ_HDRLEN];
        lwp_put_req_header(h, LWP_SYSINFO, 1, LWP_PAYLOAD_MAX);
        ASSERT_EQ(send(c->fd(), h, sizeof(h), MSG_NOSIGNAL), (ssize_t)sizeof(h));
        // All but the last byte, as much as the host takes.
        size_t off = 0;
        while (off < body.size()) {
            ssize_t n =
                send(c->fd(), body.data() + off, body.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                off += (size_t)n;
                continue;
            }
            pollfd pfd{c->fd(), POLLOUT, 0};
            if (poll(&pfd, 1, 200) != 1)
                break; // the host reads no more of it
        }
        stalled.push_back(std::move(c));
    }
    [[maybe_unused]] long held = rss_kib_of(host.pid()) - base;
    // 16 MiB sent; without the bound the host would hold them all.  (The thread sanitizer's
    // shadow of what is held is several times its size.)
#if !defined(__SANITIZE_THREAD__)
    EXPECT_LT(held, 8 << 10) << "KiB held";
#endif
    Client small(host.socket());
    EXPECT_TRUE(served(small.sysinfo()));
    stalled.clear();
    EXPECT_TRUE(newcomer_served(host));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' allocators keep what is freed for a while: nothing to see here.
    EXPECT_EQ(host.stop(), 0);
    return;
#endif
    long after = 0;
    for (int i = 0; i < 200 && (after = rss_kib_of(host.pid()) - base) > 2048; i++)
        EXPECT_TRUE(served(small.sysinfo()));
    EXPECT_LE(after, 2048) << "KiB kept after the clients left";
    EXPECT_EQ(host.stop(), 0);
}

// A client pipelines requests and reads no answer: a stop still ends the host at once.
TEST(HostLimits, AStopEndsTheHostWhileAClientReadsNoAnswer)
{
    LwHost host("");
    ASSERT_TRUE(host.started()) << host.start_error();
    Client greedy(host.socket());
    uint8_t req[LWP_REQ_HDRLEN + 4];
    lwp_put_req_header(req, LWP_SYSINFO, 1, 4);
    lwp_put32(req + LWP_REQ_HDRLEN, 6);
    // Until the host stops reading: its answers fill the socket towards the client.
    for (;;) {
        ssize_t n = send(greedy.fd(), req, sizeof(req), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n == (ssize_t)sizeof(req))
            continue;
        ASSERT_TRUE(n < 0 && errno == EAGAIN);
        pollfd pfd{greedy.fd(), POLLOUT, 0};
        if (poll(&pfd, 1, 200) != 1)
            break;
    }
    EXPECT_EQ(host.ctl({"stop"}).status, 0);
    // A second is the aim; the bound here is generous.
    EXPECT_TRUE(exited_within(host.pid(), 10000)) << "the host waits for its client";
    EXPECT_EQ(host.wait(), 0);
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
