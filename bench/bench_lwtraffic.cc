/*
 * lwtraffic between two hosts as a user runs it: `lwtraffic send` through
 * host A's znd0 over A's socket, `lwtraffic recv` on host B's znd0 over B's;
 * one NIC, or an aggregation of four (policy 4, LACP), 64 and 1514 bytes.
 * The sender's frames a second are set beside a plain Unix datagram pair
 * with sendmmsg/recvmmsg batches of 64 measured in the same run; the
 * receiver's loss is what its own report says.  Context switches of both
 * hosts per frame come from /proc (every thread's).
 *
 * Host A is this process (the machine, threaded on the real clock, serving
 * its socket); host B an lwhost.  A's znd<i> is cabled to B's znd<i> by
 * socket cables.  LW_BENCH_ONLY=<links>:<bytes> runs one setup (to profile).
 */
#include "benchout.h"
#include "floor.h"
#include "host.h"
#include "twohosts.h"

#include <dirent.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

const int Flows = 16;
const int Reps = 3;

std::string Dir;

std::string conf_text(char host, int n)
{
    std::string t = std::string("name host") + host + "\nsocket " + Dir + "/" + host +
                    ".sock\nconsole " + Dir + "/" + host + ".console\nclock real\n";
    for (int i = 0; i < n; i++) {
        char line[512];
        snprintf(line, sizeof(line), "nic znd %d mac=2:0:0:0:%c:%d backend=socket:%c:%s/cable%d\n",
                 i, host, i, host, Dir.c_str(), i);
        t += line;
    }
    return t;
}

/* Context switches of every thread of a process. */
uint64_t ctx_switches(pid_t pid)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    uint64_t total = 0;
    DIR *d = opendir(dir.c_str());
    for (dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
        if (e->d_name[0] == '.')
            continue;
        FILE *f = fopen((dir + "/" + e->d_name + "/status").c_str(), "r");
        char line[256];
        while (f != nullptr && fgets(line, sizeof(line), f) != nullptr) {
            unsigned long long v;
            if (sscanf(line, "voluntary_ctxt_switches: %llu", &v) == 1 ||
                sscanf(line, "nonvoluntary_ctxt_switches: %llu", &v) == 1)
                total += v;
        }
        if (f != nullptr)
            fclose(f);
    }
    if (d != nullptr)
        closedir(d);
    return total;
}

struct result {
    double fps;        /* sent a second, the sender's whole run */
    uint64_t sent;     /* as the receiver's report says */
    uint64_t arrived;  /* at the receiver */
    double a_cs, b_cs; /* context switches per frame of host A and of host B */
};

/* A receiver on B: started, its first line read; the report comes when it ends. */
struct receiver {
    FILE *r_pipe;
};

receiver start_receiver(const std::string &bsock)
{
    std::string cmd = "LINKWEAVE_HOST=" + bsock + " " LW_BIN_LWTRAFFIC " recv znd0 2>&1";
    receiver r{popen(cmd.c_str(), "r")};
    char line[256];
    if (r.r_pipe == nullptr || fgets(line, sizeof(line), r.r_pipe) == nullptr ||
        strncmp(line, "receiving on", 12) != 0)
        die("receiver did not start");
    return r;
}

/* The receiver's report; a stop frame ends it when end frames were lost. */
std::string finish_receiver(receiver *r, const std::string &bsock, const std::string &mac)
{
    std::string out;
    int fd = fileno(r->r_pipe);
    bool stopped = false;
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 3000) == 0) {
            if (stopped)
                die("receiver did not end");
            std::string frame = host_cmd(bsock, LW_BIN_LWTRAFFIC " stop " + mac);
            while (!frame.empty() && frame.back() == '\n')
                frame.pop_back();
            host_cmd(bsock, LW_BIN_LWCTL " inject znd0 " + frame);
            stopped = true;
            continue;
        }
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0)
            break;
        out.append(buf, (size_t)n);
    }
    pclose(r->r_pipe);
    return out;
}

/* One setup: both hosts, the aggregation when n > 1, then Reps runs of each size. */
std::vector<result> measure(int n, const std::vector<size_t> &sizes, int count)
{
    std::string asock = Dir + "/a.sock", bsock = Dir + "/b.sock", err;
    lwh_conf hc;
    if (lwh_conf_parse(conf_text('a', n), "a.conf", &hc, &err) != 0)
        die(err);
    pid_t bpid = start_b(Dir, conf_text('b', n));
    lwh_server *sv = nullptr;
    if (lwh_server_open(&hc, &sv, &err) != 0 || lwh_machine_start(&hc, true, &err) != 0)
        die("host A: " + err);
    std::thread server([sv] { lwh_server_run(sv, -1); });
    std::string mac = "2:0:0:0:b:0";
    if (n > 1) {
        std::string members;
        for (int i = 0; i < n; i++)
            members += (i != 0 ? "," : "") + std::to_string(i);
        std::string setup =
            LW_BIN_AGGCFG " -setup 1 device=znd members=" + members + " policy=4 lacp=a ptimer=0";
        int st;
        std::string out = host_cmd(asock, setup, &st);
        if (st != 0)
            die("setup on A: " + out);
        mac = "2:0:0:0:b:ff";
        out = host_cmd(bsock, setup + " mac=" + mac, &st);
        if (st != 0)
            die("setup on B: " + out);
        Clock::time_point t0 = Clock::now();
        while (links_ready(asock) != n || links_ready(bsock) != n) {
            if (Clock::now() - t0 > std::chrono::seconds(30))
                die("LACP did not converge on " + std::to_string(n) + " links");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    std::vector<result> res;
    for (size_t size : sizes) {
        std::vector<result> runs;
        for (int rep = 0; rep < Reps; rep++) {
            receiver rx = start_receiver(bsock);
            uint64_t a0 = ctx_switches(getpid()), b0 = ctx_switches(bpid);
            Clock::time_point t0 = Clock::now();
            int st;
            std::string out = host_cmd(asock,
                                       LW_BIN_LWTRAFFIC " send znd0 mac=" + mac +
                                           " flows=" + std::to_string(Flows) +
                                           " vary=dst,src count=" + std::to_string(count) +
                                           " size=" + std::to_string(size),
                                       &st);
            double dt = std::chrono::duration<double>(Clock::now() - t0).count();
            if (st != 0)
                die("lwtraffic send: " + out);
            std::string rep_text = finish_receiver(&rx, bsock, mac);
            uint64_t a1 = ctx_switches(getpid()), b1 = ctx_switches(bpid);
            result r{};
            double frames = (double)count * Flows;
            r.fps = frames / dt;
            unsigned long long s = 0, a = 0;
            const char *tot = strstr(rep_text.c_str(), "total: sent ");
            if (tot == nullptr || sscanf(tot, "total: sent %llu arrived %llu", &s, &a) != 2)
                die("no report from the receiver: " + rep_text);
            r.sent = s;
            r.arrived = a;
            r.a_cs = (double)(a1 - a0) / frames;
            r.b_cs = (double)(b1 - b0) / frames;
            if (s != a && getenv("LW_BENCH_WHY") != nullptr) {
                /* Where the frames went: every wire's and driver's losses. */
                for (int i = 0; i < n; i++) {
                    for (const std::string &sock : {asock, bsock}) {
                        std::string c =
                            host_cmd(sock, LW_BIN_LWCTL " counters znd" + std::to_string(i));
                        fprintf(stderr, "%s znd%d:", sock == asock ? "A" : "B", i);
                        for (const char *k : {"tx_drops", "rx_drops", "norcvbuf", "oerrors",
                                              "ierrors", "nolink", "notcollecting"}) {
                            const char *at =
                                strstr(c.c_str(), (std::string("  ") + k + " ").c_str());
                            fprintf(stderr, " %s %s", k, at != nullptr ? at + strlen(k) + 3 : "?");
                        }
                        fprintf(stderr, "\n");
                    }
                }
                fprintf(stderr, "%s", host_cmd(bsock, LW_BIN_LWCTL " counters trunk1").c_str());
                fprintf(stderr, "%s", rep_text.c_str());
            }
            runs.push_back(r);
        }
        /* The median run by the sender's rate; the loss is the worst run's. */
        std::sort(runs.begin(), runs.end(),
                  [](const result &x, const result &y) { return x.fps < y.fps; });
        result m = runs[runs.size() / 2];
        for (const result &r : runs) {
            if (r.sent - r.arrived > m.sent - m.arrived) {
                m.sent = r.sent;
                m.arrived = r.arrived;
            }
        }
        res.push_back(m);
    }
    host_cmd(asock, LW_BIN_LWCTL " stop");
    server.join();
    lwh_machine_stop();
    lwh_server_close(sv);
    host_cmd(bsock, LW_BIN_LWCTL " stop");
    int ws;
    waitpid(bpid, &ws, 0);
    B_pid = 0;
    return res;
}

} // namespace

int main()
{
    signal(SIGPIPE, SIG_IGN);
    atexit(kill_b);
    char tmpl[] = "/tmp/lwtrf.XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        die("mkdtemp");
    Dir = tmpl;
    double load = bench_load_average();
    std::vector<int> links = {1, 4};
    std::vector<size_t> sizes = {64, 1514};
    const char *only = getenv("LW_BENCH_ONLY");
    if (only != nullptr) {
        links = {atoi(only)};
        sizes = {strchr(only, ':') != nullptr ? (size_t)atoi(strchr(only, ':') + 1) : 1514};
    }
    printf("bench_lwtraffic: %u CPUs, load average %.1f at the start; %d flows, median of %d "
           "runs\n",
           std::thread::hardware_concurrency(), load, Flows, Reps);
    printf("%-6s %6s %10s %10s %6s %10s %10s %7s %7s\n", "links", "bytes", "sent/s", "floor",
           "ratio", "sent", "arrived", "cs/fr A", "cs/fr B");
    for (int n : links) {
        std::vector<result> rs = measure(n, sizes, 20000);
        for (size_t k = 0; k < sizes.size(); k++) {
            std::vector<double> fl;
            for (int rep = 0; rep < 3; rep++)
                fl.push_back(run_plain_unix_mmsg(sizes[k], 0.5));
            double floor = median(fl);
            const result &r = rs[k];
            printf("%-6d %6zu %10.0f %10.0f %6.2f %10llu %10llu %7.2f %7.2f\n", n, sizes[k], r.fps,
                   floor, r.fps / floor, (unsigned long long)r.sent, (unsigned long long)r.arrived,
                   r.a_cs, r.b_cs);
            fflush(stdout);
        }
    }
    std::string rm = "rm -rf " + Dir;
    return system(rm.c_str()) != 0;
}
