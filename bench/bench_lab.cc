/*
 * Labs of many hosts on this machine, side by side in one run: for 1, 16, 64
 * and 256 hosts with 4 LACP ports each (hosts in pairs, an aggregation of
 * four links between the two of a pair; the lone host's four ports are two
 * aggregations of two, cabled to each other inside it), on the real clock:
 *
 *   up        seconds until lwlab up returns (every host serves, every
 *             aggregation is set up)
 *   converged seconds from the start until every port collects and distributes
 *   RSS, PSS  memory of a host (mean), and of the lab (PSS: shared pages shared out)
 *   idle CPU  the hosts' CPU time over the first half of the hold, when
 *             nothing asks them anything, as % of one core
 *   held      over the hold (20 s), every port stayed collecting and
 *             distributing, expired and defaulted no more, received at least
 *             one LACPDU a period (1 s, the short timeout's) but one, and was
 *             never seen more than 1.5 periods after its last LACPDU
 *
 * Then the number of hosts grows (384, 512, 768, 1024, ... up to
 * LW_BENCH_LAB_MAX, 2048 unless set) until LACP does not hold, which is the
 * figure the table ends with.  LW_BENCH_LAB_SIZES=a,b,... replaces the sizes;
 * LW_BENCH_LAB_CPUS=N runs the labs on the first N CPUs only (the hosts
 * inherit the affinity), to see where a smaller machine stops.
 * The load average of the machine is printed before each size: other work on
 * the machine moves every figure.
 */
#include <dirent.h>
#include <errno.h>
#include <sched.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char **environ;

namespace
{

using json = nlohmann::json;

const int Hold_seconds = 20;
const int Period_ticks = 100; /* the fast periodic time, 1 s at 100 ticks a second */

double now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

/* A program's output (standard error too) and exit status. */
std::string run(const std::vector<std::string> &argv, int *status = nullptr)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) < 0)
        return "";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_adddup2(&fa, p[1], 2);
    std::vector<std::string> a = argv;
    std::vector<char *> av;
    for (std::string &s : a)
        av.push_back(s.data());
    av.push_back(nullptr);
    pid_t pid;
    int err = posix_spawn(&pid, av[0], &fa, nullptr, av.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    std::string out;
    char buf[65536];
    ssize_t n;
    while (err == 0 && (n = read(p[0], buf, sizeof(buf))) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        out.append(buf, (size_t)n);
    }
    close(p[0]);
    int st = 0;
    if (err == 0)
        waitpid(pid, &st, 0);
    if (status != nullptr)
        *status = err != 0 ? 127 : WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return out;
}

void parallel(size_t n, const std::function<void(size_t)> &fn)
{
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < 8; t++)
        pool.emplace_back([&] {
            for (size_t i; (i = next.fetch_add(1)) < n;)
                fn(i);
        });
    for (std::thread &t : pool)
        t.join();
}

/* The lab of n hosts. */
std::string lab_text(int n, const std::string &dir)
{
    std::string t = "name: bench" + std::to_string(n) + "\ndir: " + dir + "\nhosts:\n";
    const std::string nics = "    nics: {znd0: null, znd1: null, znd2: null, znd3: null}\n";
    if (n == 1)
        return t + "  h0:\n" + nics +
               "    aggregations:\n"
               "      - -setup 1 device=znd members=0,1 lacp=a\n"
               "      - -setup 2 device=znd members=2,3 lacp=a\n"
               "cables: [[h0:znd0, h0:znd2], [h0:znd1, h0:znd3]]\n";
    for (int i = 0; i < n; i++)
        t += "  h" + std::to_string(i) + ":\n" + nics +
             "    aggregations: [\"-setup 1 device=znd members=0,1,2,3 lacp=a\"]\n";
    t += "cables:\n";
    for (int i = 0; i + 1 < n; i += 2) {
        for (int k = 0; k < 4; k++)
            t += "  - [h" + std::to_string(i) + ":znd" + std::to_string(k) + ", h" +
                 std::to_string(i + 1) + ":znd" + std::to_string(k) + "]\n";
    }
    return t;
}

struct port_view {
    std::string mux;
    uint64_t rx = 0, expired = 0, defaulted = 0;
    int64_t since = -1; /* ticks since the last LACPDU */
};

/* Every port of every host, by "host/nic". */
std::map<std::string, port_view> lacp_of(const std::vector<std::string> &socks)
{
    std::vector<std::map<std::string, port_view>> each(socks.size());
    parallel(socks.size(), [&](size_t i) {
        json j = json::parse(run({LW_BIN_LWCTL, "-s", socks[i], "--json", "lacp"}), nullptr, false);
        if (j.is_discarded() || !j.contains("ports"))
            return;
        for (const json &p : j["ports"]) {
            port_view v;
            v.mux = p["mux_state"];
            v.rx = p["counters"]["lacpdus_rx"];
            v.expired = p["counters"]["expired"];
            v.defaulted = p["counters"]["defaulted"];
            if (!p["ticks_since_last_lacpdu"].is_null())
                v.since = p["ticks_since_last_lacpdu"];
            each[i][std::to_string(i) + "/" + p["nic"].get<std::string>()] = v;
        }
    });
    std::map<std::string, port_view> all;
    for (auto &m : each)
        all.insert(m.begin(), m.end());
    return all;
}

int distributing(const std::map<std::string, port_view> &ports)
{
    int n = 0;
    for (const auto &[k, v] : ports)
        n += v.mux == "collecting_distributing";
    return n;
}

/* The CPU time of a process's threads, in seconds (schedstat: nanoseconds on a CPU). */
double cpu_of(pid_t pid)
{
    std::string task = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(task.c_str());
    double sum = 0;
    for (dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream f(task + "/" + e->d_name + "/schedstat");
        double ns = 0;
        if (f >> ns)
            sum += ns / 1e9;
    }
    if (d != nullptr)
        closedir(d);
    return sum;
}

/* A kB figure of a /proc file ("VmRSS:", "Pss:"). */
double kb_of(const std::string &path, const std::string &key)
{
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        if (line.compare(0, key.size(), key) == 0)
            return atof(line.c_str() + key.size());
    }
    return 0;
}

std::string loadavg()
{
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

struct figures {
    int hosts = 0, ports = 0;
    double up = 0, converged = -1, rss_mb = 0, pss_mb = 0, cpu_pct = 0;
    bool held = false;
    std::string why; /* why LACP did not hold */
};

/* The first reason LACP did not hold, kept in f. */
void not_held(figures *f, const std::string &why)
{
    if (f->held)
        f->why = why;
    f->held = false;
}

/*
 * The hold: the first half untouched, its CPU time the idle figure; in the
 * second LACP is looked at every two seconds.  Memory at its end.
 */
void hold(figures *f, const std::vector<std::string> &socks, const std::vector<pid_t> &pids)
{
    std::map<std::string, port_view> p0 = lacp_of(socks), p1;
    double c0 = 0, c1 = 0, h0 = now();
    for (pid_t pid : pids)
        c0 += cpu_of(pid);
    usleep(Hold_seconds * 1000000 / 2);
    double idle_for = now() - h0;
    for (pid_t pid : pids)
        c1 += cpu_of(pid);
    f->cpu_pct = (c1 - c0) / idle_for * 100;
    int64_t worst = 0;
    f->held = true;
    while (now() - h0 < Hold_seconds) {
        usleep(2000000);
        p1 = lacp_of(socks);
        for (const auto &[k, v] : p1) {
            worst = std::max(worst, v.since);
            if (v.mux != "collecting_distributing")
                not_held(f, k + " left collecting and distributing (" + v.mux + ")");
        }
    }
    double held_for = now() - h0;
    for (pid_t pid : pids) {
        std::string proc = "/proc/" + std::to_string(pid);
        f->rss_mb += kb_of(proc + "/status", "VmRSS:") / 1024 / (double)pids.size();
        f->pss_mb += kb_of(proc + "/smaps_rollup", "Pss:") / 1024;
    }
    uint64_t fewest = UINT64_MAX;
    for (const auto &[k, v] : p0) {
        const port_view &e = p1[k];
        fewest = std::min(fewest, e.rx - v.rx);
        if (e.expired != v.expired || e.defaulted != v.defaulted)
            not_held(f, k + " expired or defaulted during the hold");
    }
    if (p1.size() != p0.size())
        not_held(f, "a host stopped answering");
    if (fewest + 1 < (uint64_t)held_for)
        not_held(f, "a port received " + std::to_string(fewest) + " LACPDUs in " +
                        std::to_string((int)held_for) + " s");
    if (worst > Period_ticks * 3 / 2)
        not_held(f, "a port went " + std::to_string(worst) + " ticks without an LACPDU");
}

figures measure(int n, const std::string &base)
{
    figures f;
    f.hosts = n;
    f.ports = 4 * n;
    std::string dir = base + "/lab" + std::to_string(n), file = dir + ".yaml";
    std::ofstream(file) << lab_text(n, dir);
    double t0 = now();
    int st;
    std::string out = run({LW_BIN_LWLAB, "up", file}, &st);
    f.up = now() - t0;
    if (st != 0) {
        f.why = "lwlab up: " + out;
        run({LW_BIN_LWLAB, "down", file});
        return f;
    }
    json s = json::parse(run({LW_BIN_LWLAB, "--json", "status", file}), nullptr, false);
    std::vector<std::string> socks;
    std::vector<pid_t> pids;
    for (const json &h : s["hosts"]) {
        socks.push_back(h["socket"]);
        pids.push_back(h["pid"].is_null() ? -1 : h["pid"].get<pid_t>());
    }
    std::map<std::string, port_view> p0;
    while (now() - t0 < 60) {
        p0 = lacp_of(socks);
        if (distributing(p0) == f.ports) {
            f.converged = now() - t0;
            break;
        }
        usleep(100000);
    }
    if (f.converged < 0)
        f.why = std::to_string(distributing(p0)) + " of " + std::to_string(f.ports) +
                " ports distributing after 60 s";
    else
        hold(&f, socks, pids);
    run({LW_BIN_LWLAB, "down", file});
    unlink(file.c_str());
    return f;
}

void print(const figures &f)
{
    if (f.converged < 0) {
        printf("%6d %6d %8.2f %10s %9s %10s %9s  no: %s\n", f.hosts, f.ports, f.up, "-", "-", "-",
               "-", f.why.c_str());
    } else {
        printf("%6d %6d %8.2f %10.2f %9.1f %10.0f %9.2f  %s\n", f.hosts, f.ports, f.up, f.converged,
               f.rss_mb, f.pss_mb, f.cpu_pct, f.held ? "yes" : ("no: " + f.why).c_str());
    }
    fflush(stdout);
}

} // namespace

int main()
{
    std::vector<int> sizes = {1, 16, 64, 256}, more = {384, 512, 768, 1024, 1536, 2048};
    const char *only = getenv("LW_BENCH_LAB_SIZES");
    if (only != nullptr && only[0] != '\0') {
        sizes.clear();
        more.clear();
        std::istringstream in(only);
        std::string w;
        while (std::getline(in, w, ','))
            sizes.push_back(atoi(w.c_str()));
    }
    const char *max = getenv("LW_BENCH_LAB_MAX");
    int limit = max != nullptr ? atoi(max) : 2048;
    const char *cpus = getenv("LW_BENCH_LAB_CPUS");
    long ncpu = sysconf(_SC_NPROCESSORS_ONLN);
    if (cpus != nullptr && atoi(cpus) > 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int i = 0; i < atoi(cpus) && i < CPU_SETSIZE; i++)
            CPU_SET(i, &set);
        if (sched_setaffinity(0, sizeof(set), &set) != 0) {
            perror("bench_lab: sched_setaffinity");
            return 1;
        }
        ncpu = atoi(cpus);
    }
    char tmpl[] = "/tmp/lwbl.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        perror("bench_lab: mkdtemp");
        return 1;
    }
    printf("bench_lab: labs of hosts in pairs, 4 LACP ports each, real clock, hold %d s; %ld "
           "CPUs\n",
           Hold_seconds, ncpu);
    printf("%6s %6s %8s %10s %9s %10s %9s  %s\n", "hosts", "ports", "up(s)", "converged", "RSS(MB)",
           "PSS(MB)", "idle CPU%", "LACP held");
    for (int n : sizes) {
        printf("# load average %s\n", loadavg().c_str());
        print(measure(n, tmpl));
    }
    for (int n : more) {
        if (n > limit)
            break;
        printf("# load average %s\n", loadavg().c_str());
        figures f = measure(n, tmpl);
        print(f);
        if (!f.held)
            break;
    }
    rmdir(tmpl);
    return 0;
}
