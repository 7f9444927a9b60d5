/*
 * The Linux interface at speed: plumbed interfaces as TAP devices, between
 * two network namespaces through two hosts, beside plain Linux paths of the
 * same run.
 *
 *   iperf3     TCP from namespace A to namespace B through A's and B's TAP
 *              devices and an LACP aggregation of 1 or 4 links, shaped to
 *              200 Mb/s each with one connection per link, and unshaped with
 *              one connection on one link and eight over four (policy 4,
 *              destination addresses picked with -hash so that each link
 *              carries its share); and 8 connections of one address pair
 *              over 4 links with policy 5, which hashes their ports (client
 *              ports 50000 to 50007), shaped (goal: 0.9 x 4 x 200 Mb/s) and
 *              unshaped; the Mb/s and the senders' retransmits.
 *              Floors: the same connections over a plain veth pair between
 *              the two namespaces, and one connection through the minimal
 *              relay between two TAP devices (below), a frame per call and
 *              with whole segments behind the virtio net header.
 *   ping       the average round trip through one unshaped link, against the
 *              whole-segment relay's.
 *   frames/s   raw frames sent into A's TAP device as fast as a packet socket
 *              sends them, counted where they come out of B's (its receive
 *              count), and the other way; floor: the minimal relay between
 *              two TAP devices of the same namespaces (a thread reads one,
 *              sends each frame on a Unix datagram socket, another receives
 *              and writes it to the other device).  Goal: 0.5 x the relay.
 *
 * Host A is this process (the machine, threaded, real clock, serving its
 * socket so that aggcfg and ifconfig reach it as any host); host B is an
 * lwhost.  Each setup runs in a child process of its own (a machine boots
 * once per process).  The heap allocations of host A (every malloc of this
 * binary) and the context switches of its threads (the generator's and the
 * measuring thread's left out) are counted while frames flow, per frame
 * through A's TAP device.
 *
 * Needs root, /dev/net/tun and iperf3; says why and skips otherwise.  The
 * namespaces are held by child processes that die with this one, and with
 * them every device made in them; host B and iperf3 die with their parent.
 */
#include "benchout.h"
#include "host.h"
#include "lwtap.h"
#include "twohosts.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <net/ethernet.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

/* The project's own <net/if.h> comes first on the include path. */
extern "C" unsigned int if_nametoindex(const char *);

namespace
{

const uint64_t Link_mbps = 200;
const int Iperf_reps = 3;
const int Iperf_secs = 3;
const int Ports_conns = 8;    /* connections of one address pair under policy 5 */
const int Ports_base = 50000; /* their client ports, one after another */
const int Fps_reps = 5;
const int Ping_count = 200;
const double Fps_window = 0.5;
const char Net[] = "10.82.0.";

using Clock = std::chrono::steady_clock;

std::string Dir;
std::string Tag;    /* unique to this run: in every device name */
bool Frames_only;   /* LW_BENCH_ONLY=frames: the frames/s table alone, no iperf3 */
bool Unshaped_only; /* LW_BENCH_ONLY=unshaped: the unshaped setups and their floors alone */

/* A network namespace held by a child that dies with its parent. */
struct netns {
    pid_t pid = -1;
    std::string path;
};

netns make_netns()
{
    int p[2];
    if (pipe(p) != 0)
        die("pipe");
    netns ns;
    ns.pid = fork();
    if (ns.pid == 0) {
        close(p[0]);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        char ok = unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
        (void)!write(p[1], &ok, 1);
        for (;;)
            pause();
    }
    close(p[1]);
    char ok = 'n';
    if (read(p[0], &ok, 1) != 1 || ok != 'y')
        die("cannot make a network namespace");
    close(p[0]);
    ns.path = "/proc/" + std::to_string(ns.pid) + "/ns/net";
    return ns;
}

void end_netns(netns *ns)
{
    if (ns->pid > 0) {
        kill(ns->pid, SIGKILL);
        waitpid(ns->pid, nullptr, 0);
    }
    ns->pid = -1;
}

/* Starts argv in namespace ns (or here, ns empty), its output to out (or /dev/null). */
pid_t spawn(const std::string &ns, const std::vector<std::string> &argv, const std::string &out)
{
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (!ns.empty()) {
            int fd = open(ns.c_str(), O_RDONLY);
            if (fd < 0 || setns(fd, CLONE_NEWNET) != 0)
                _exit(126);
        }
        int o = open(out.empty() ? "/dev/null" : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(o, 1);
        dup2(o, 2);
        std::vector<char *> a;
        for (const std::string &s : argv)
            a.push_back(const_cast<char *>(s.c_str()));
        a.push_back(nullptr);
        execvp(a[0], a.data());
        _exit(127);
    }
    return pid;
}

int wait_status(pid_t pid)
{
    int ws = 0;
    waitpid(pid, &ws, 0);
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128;
}

std::string slurp(const std::string &path)
{
    std::string s;
    FILE *f = fopen(path.c_str(), "r");
    char buf[4096];
    size_t n;
    while (f != nullptr && (n = fread(buf, 1, sizeof(buf), f)) > 0)
        s.append(buf, n);
    if (f != nullptr)
        fclose(f);
    return s;
}

/* Runs argv in ns to its end: the exit status, its output in *out. */
int run_in(const std::string &ns, const std::vector<std::string> &argv, std::string *out = nullptr)
{
    std::string path = Dir + "/run.out";
    int st = wait_status(spawn(ns, argv, path));
    if (out != nullptr)
        *out = slurp(path);
    return st;
}

void must(const std::string &ns, const std::vector<std::string> &argv)
{
    std::string out;
    if (run_in(ns, argv, &out) != 0) {
        std::string cmd;
        for (const std::string &s : argv)
            cmd += s + " ";
        die(cmd + "failed: " + out);
    }
}

std::string mac_of(const std::string &ns, const std::string &dev)
{
    std::string out;
    run_in(ns, {"ip", "-o", "link", "show", "dev", dev}, &out);
    size_t at = out.find("link/ether ");
    return at == std::string::npos ? "" : out.substr(at + 11, 17);
}

void parse_mac(const std::string &s, uint8_t mac[6])
{
    unsigned v[6] = {0};
    sscanf(s.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
    for (int i = 0; i < 6; i++)
        mac[i] = (uint8_t)v[i];
}

/* Frames the device received (Linux's count), read through the holder's /proc. */
uint64_t rx_packets(const netns &ns, const std::string &dev)
{
    std::string t = slurp("/proc/" + std::to_string(ns.pid) + "/net/dev");
    size_t at = t.find(" " + dev + ":");
    if (at == std::string::npos)
        at = t.find("\n" + dev + ":");
    if (at == std::string::npos)
        return 0;
    unsigned long long bytes = 0, pkts = 0;
    sscanf(t.c_str() + t.find(':', at) + 1, "%llu %llu", &bytes, &pkts);
    return pkts;
}

/* What an iperf3 run gives: the sum received, and the sender's retransmits. */
struct tcp_result {
    double mbps;
    double retrans;
};

/*
 * iperf3 TCP from ns a to the addresses dst in ns b, parallel connections
 * each, at once: the sum received, in Mb/s, and the retransmits of all.
 */
tcp_result iperf(const netns &a, const netns &b, const std::vector<std::string> &dst, int parallel)
{
    std::vector<pid_t> srv;
    for (size_t i = 0; i < dst.size(); i++)
        srv.push_back(spawn(
            b.path, {"iperf3", "-s", "-1", "-B", dst[i], "-p", std::to_string(5600 + i)}, ""));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    std::vector<pid_t> cli;
    for (size_t i = 0; i < dst.size(); i++) {
        std::vector<std::string> argv = {"iperf3",
                                         "-c",
                                         dst[i],
                                         "-p",
                                         std::to_string(5600 + i),
                                         "-t",
                                         std::to_string(Iperf_secs),
                                         "-J"};
        /*
         * Parallel connections take the client ports from Ports_base on: the
         * ports Linux picks (even, with random gaps) leave one link of four
         * without any of eight connections about four runs in ten.
         */
        if (parallel > 1)
            argv.insert(argv.end(), {"-P", std::to_string(parallel), "--cport",
                                     std::to_string(Ports_base + 100 * i)});
        cli.push_back(spawn(a.path, argv, Dir + "/iperf" + std::to_string(i) + ".json"));
    }
    tcp_result r{0, 0};
    for (size_t i = 0; i < dst.size(); i++) {
        int st = wait_status(cli[i]);
        std::string out = slurp(Dir + "/iperf" + std::to_string(i) + ".json");
        nlohmann::json j = nlohmann::json::parse(out, nullptr, false);
        if (st != 0 || j.is_discarded() || !j.contains("end"))
            die("iperf3 to " + dst[i] + " failed: " + out.substr(0, 400));
        r.mbps += j["end"]["sum_received"]["bits_per_second"].get<double>() / 1e6;
        r.retrans += j["end"]["sum_sent"].value("retransmits", 0.0);
    }
    for (pid_t p : srv) {
        kill(p, SIGTERM);
        waitpid(p, nullptr, 0);
    }
    return r;
}

/* The median run by Mb/s. */
tcp_result iperf_median(const netns &a, const netns &b, const std::vector<std::string> &dst,
                        int parallel = 1)
{
    std::vector<tcp_result> v;
    for (int r = 0; r < Iperf_reps; r++)
        v.push_back(iperf(a, b, dst, parallel));
    std::sort(v.begin(), v.end(),
              [](const tcp_result &x, const tcp_result &y) { return x.mbps < y.mbps; });
    return v[v.size() / 2];
}

/* The average round trip of ping from ns to addr, in ms (0 when none came back). */
double ping_rtt(const netns &ns, const std::string &addr)
{
    std::string out;
    run_in(ns.path, {"ping", "-q", "-c", std::to_string(Ping_count), "-i", "0.01", addr}, &out);
    size_t at = out.find("min/avg/max");
    if (at == std::string::npos || (at = out.find('=', at)) == std::string::npos)
        return 0;
    double mn = 0, avg = 0;
    return sscanf(out.c_str() + at + 1, "%lf/%lf", &mn, &avg) == 2 ? avg : 0;
}

/*
 * Sends frames of len bytes into dev (in ns) from a packet socket, batches
 * of 64, until stop.  The frame is addressed to dst, IPv4 type with a header
 * the far stack drops at once.
 */
void generate(std::string ns, std::string dev, const uint8_t *src, const uint8_t *dst, size_t len,
              const std::atomic<bool> *stop, std::atomic<pid_t> *tid)
{
    tid->store(gettid());
    int nsfd = open(ns.c_str(), O_RDONLY);
    if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0)
        die("generator: setns");
    close(nsfd);
    int fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = (int)if_nametoindex(dev.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sll), sizeof(sll)) != 0)
        die("generator: packet socket on " + dev + ": " + strerror(errno));
    std::vector<uint8_t> f(std::max<size_t>(len, 60), 0);
    memcpy(f.data(), dst, 6);
    memcpy(f.data() + 6, src, 6);
    f[12] = 0x08;
    f[13] = 0x00;
    f[14] = 0x45; /* a bad checksum: dropped where it arrives */
    enum { BATCH = 64 };
    iovec iov[BATCH];
    mmsghdr m[BATCH];
    memset(m, 0, sizeof(m));
    for (int i = 0; i < BATCH; i++) {
        iov[i] = {f.data(), f.size()};
        m[i].msg_hdr.msg_iov = &iov[i];
        m[i].msg_hdr.msg_iovlen = 1;
    }
    while (!stop->load(std::memory_order_relaxed)) {
        if (sendmmsg(fd, m, BATCH, MSG_DONTWAIT) <= 0)
            sched_yield();
    }
    close(fd);
}

/* What moves between two counts: frames/s at the far device, allocations per frame through A. */
struct flow_result {
    double fps;
    double allocs;
    double switches;
};

/*
 * Context switches (voluntary and not) of this process's threads so far,
 * but for the two given: the host's own threads, not the benchmark's.
 */
uint64_t switches_but(pid_t skip1, pid_t skip2)
{
    uint64_t sum = 0;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr)
        return 0;
    while (dirent *e = readdir(d)) {
        pid_t t = (pid_t)atoi(e->d_name);
        if (t <= 0 || t == skip1 || t == skip2)
            continue;
        std::string st = slurp("/proc/self/task/" + std::to_string(t) + "/status");
        for (const char *key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
            size_t at = st.find(key);
            if (at != std::string::npos)
                sum += strtoull(st.c_str() + at + strlen(key), nullptr, 10);
        }
    }
    closedir(d);
    return sum;
}

/*
 * Drives frames from (gns, gdev) to (rns, rdev) for Fps_reps windows; through
 * returns the frames host A moved in that direction so far (0 for the relay).
 */
template <typename Through>
flow_result drive(const std::string &gns, const std::string &gdev, const uint8_t *src,
                  const uint8_t *dst, const netns &rns, const std::string &rdev, size_t len,
                  Through through)
{
    std::atomic<bool> stop{false};
    std::atomic<pid_t> gtid{0};
    std::thread g(generate, gns, gdev, src, dst, len, &stop, &gtid);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pid_t me = gettid();
    std::vector<double> fps, al, sw;
    for (int r = 0; r < Fps_reps; r++) {
        uint64_t p0 = rx_packets(rns, rdev), a0 = Allocs.load(), t0 = through();
        uint64_t s0 = switches_but(me, gtid.load());
        Clock::time_point c0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(Fps_window));
        uint64_t p1 = rx_packets(rns, rdev), a1 = Allocs.load(), t1 = through();
        uint64_t s1 = switches_but(me, gtid.load());
        double dt = std::chrono::duration<double>(Clock::now() - c0).count();
        fps.push_back((double)(p1 - p0) / dt);
        if (t1 > t0) {
            al.push_back((double)(a1 - a0) / (double)(t1 - t0));
            sw.push_back((double)(s1 - s0) / (double)(t1 - t0));
        }
    }
    stop = true;
    g.join();
    return {median(fps), median(al), median(sw)};
}

/*
 * A TAP device made in ns, up, carrier on: its descriptor (blocking).  vnet:
 * with the virtio net header and the checksum and segmentation offloads, so
 * that Linux hands over (and takes) TCP segments of up to 64 KB whole.
 */
int relay_tap(const std::string &ns, const std::string &name, bool vnet)
{
    int fd = -1;
    std::thread t([&] {
        int nsfd = open(ns.c_str(), O_RDONLY);
        if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0)
            return;
        close(nsfd);
        fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        ifreq ifr{};
        snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", name.c_str());
        ifr.ifr_flags = (short)(IFF_TAP | IFF_NO_PI | (vnet ? IFF_VNET_HDR : 0));
        if (fd < 0 || ioctl(fd, TUNSETIFF, &ifr) != 0) {
            fd = -1;
            return;
        }
        if (vnet) {
            int hdr = 10;
            ioctl(fd, TUNSETVNETHDRSZ, &hdr);
            ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN);
        }
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        ioctl(s, SIOCGIFFLAGS, &ifr);
        ifr.ifr_flags |= IFF_UP;
        ioctl(s, SIOCSIFFLAGS, &ifr);
        close(s);
    });
    t.join();
    if (fd < 0)
        die("cannot make the relay's TAP device " + name);
    return fd;
}

struct floors {
    tcp_result veth1, veth4, veth8, veth_p8; /* veth_p8: -P 8 to one address */
    double relay_fps[2][2];                  /* [direction][64, 1500] */
    tcp_result relay_tcp[2];                 /* [frame per call, whole segments] */
    double relay_ping[2];
};

const size_t Sizes[2] = {64, 1500};

/*
 * The minimal relay between a TAP device of each namespace: a thread reads
 * one device and sends what it read on a Unix datagram socket, another
 * receives and writes it to the other device; the same the other way.  With
 * vnet, what it carries is whole segments behind their virtio net header.
 */
struct relay {
    std::string ta, tb;
    int fa = -1, fb = -1;
    int sv[2][2];
    std::atomic<bool> stop{false};
    std::vector<std::thread> pumps;

    relay(const netns &a, const netns &b, const std::string &prefix, bool vnet)
    {
        ta = prefix + "a" + Tag;
        tb = prefix + "b" + Tag;
        fa = relay_tap(a.path, ta, vnet);
        fb = relay_tap(b.path, tb, vnet);
        for (auto &p : sv) {
            if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, p) != 0)
                die("socketpair");
            int sz = 4 << 20;
            setsockopt(p[0], SOL_SOCKET, SO_SNDBUF, &sz, sizeof(sz));
            setsockopt(p[1], SOL_SOCKET, SO_RCVBUF, &sz, sizeof(sz));
        }
        auto pump_in = [this](int tap, int sock) {
            std::vector<uint8_t> buf(70000);
            pollfd p = {tap, POLLIN, 0};
            while (!stop.load(std::memory_order_relaxed)) {
                if (poll(&p, 1, 100) <= 0)
                    continue;
                ssize_t n = read(tap, buf.data(), buf.size());
                if (n > 0)
                    (void)send(sock, buf.data(), (size_t)n, MSG_DONTWAIT);
            }
        };
        auto pump_out = [this](int sock, int tap) {
            std::vector<uint8_t> buf(70000);
            timeval tv{0, 100000};
            setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            while (!stop.load(std::memory_order_relaxed)) {
                ssize_t n = recv(sock, buf.data(), buf.size(), 0);
                if (n > 0)
                    (void)!write(tap, buf.data(), (size_t)n);
            }
        };
        pumps.emplace_back(pump_in, fa, sv[0][0]);
        pumps.emplace_back(pump_out, sv[0][1], fb);
        pumps.emplace_back(pump_in, fb, sv[1][0]);
        pumps.emplace_back(pump_out, sv[1][1], fa);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ~relay()
    {
        stop = true;
        for (std::thread &t : pumps)
            t.join();
        for (auto &p : sv)
            close(p[0]), close(p[1]);
        close(fa);
        close(fb);
    }
    /* TCP and ping between addresses of the subnet net on the two devices. */
    void tcp(const netns &a, const netns &b, const std::string &net, tcp_result *r, double *rtt)
    {
        must(a.path, {"ip", "addr", "add", net + "1/24", "dev", ta});
        must(b.path, {"ip", "addr", "add", net + "2/24", "dev", tb});
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        *rtt = ping_rtt(a, net + "2");
        if (!Frames_only)
            *r = iperf_median(a, b, {net + "2"});
    }
};

floors measure_floors(const netns &a, const netns &b)
{
    floors f{};
    std::string va = "va" + Tag, vb = "vb" + Tag;
    must(a.path, {"ip", "link", "add", va, "type", "veth", "peer", "name", vb, "netns",
                  std::to_string(b.pid)});
    must(a.path, {"ip", "addr", "add", std::string(Net) + "1/24", "dev", va});
    must(a.path, {"ip", "link", "set", va, "up"});
    std::vector<std::string> eight;
    for (int i = 0; i < 8; i++) {
        eight.push_back(std::string(Net) + std::to_string(10 + i));
        must(b.path, {"ip", "addr", "add", eight.back() + "/24", "dev", vb});
    }
    must(b.path, {"ip", "link", "set", vb, "up"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (!Frames_only) {
        f.veth1 = iperf_median(a, b, {eight[0]});
        f.veth4 = iperf_median(a, b, {eight.begin(), eight.begin() + 4});
        f.veth8 = iperf_median(a, b, eight);
        f.veth_p8 = iperf_median(a, b, {eight[0]}, Ports_conns);
    }
    must(a.path, {"ip", "link", "del", va});

    {
        relay r(a, b, "r", false);
        uint8_t ma[6], mb[6];
        parse_mac(mac_of(a.path, r.ta), ma);
        parse_mac(mac_of(b.path, r.tb), mb);
        for (int s = 0; s < 2; s++) {
            f.relay_fps[0][s] =
                drive(a.path, r.ta, ma, mb, b, r.tb, Sizes[s], [] { return 0; }).fps;
            f.relay_fps[1][s] =
                drive(b.path, r.tb, mb, ma, a, r.ta, Sizes[s], [] { return 0; }).fps;
        }
        r.tcp(a, b, "10.83.0.", &f.relay_tcp[0], &f.relay_ping[0]);
    }
    {
        relay r(a, b, "s", true);
        r.tcp(a, b, "10.84.0.", &f.relay_tcp[1], &f.relay_ping[1]);
    }
    return f;
}

std::string conf_text(char host, int n, bool shaped, const std::string &nspath)
{
    std::string t = std::string("name host") + host + "\nsocket " + Dir + "/" + host +
                    ".sock\nconsole " + Dir + "/" + host + ".console\nclock real\ntap t" + Tag +
                    host + " netns " + nspath + "\n";
    for (int i = 0; i < n; i++) {
        char line[512];
        snprintf(line, sizeof(line),
                 "nic znd %d mac=2:0:0:0:%c:%d backend=socket:%c:%s/cable%d%s\n", i, host, i, host,
                 Dir.c_str(), i, shaped ? " shape=200M" : "");
        t += line;
    }
    return t;
}

/* Frames lost inside the two hosts, from their counters: where TCP's retransmits come from. */
struct losses {
    double wire_rx, wire_tx, norcvbuf, tap_out;
};

losses losses_of(const std::vector<std::string> &socks, const std::vector<std::string> &taps, int n)
{
    losses l{0, 0, 0, 0};
    for (size_t h = 0; h < socks.size(); h++) {
        for (int i = 0; i < n; i++) {
            nlohmann::json j = nlohmann::json::parse(
                host_cmd(socks[h], LW_BIN_LWCTL " --json counters znd" + std::to_string(i)),
                nullptr, false);
            if (j.is_discarded() || !j.contains("wire"))
                continue;
            l.wire_rx += j["wire"].value("rx_drops", 0.0);
            l.wire_tx += j["wire"].value("tx_drops", 0.0);
            if (j.contains("kstat") && j["kstat"].is_object() && j["kstat"].contains("values"))
                l.norcvbuf += j["kstat"]["values"].value("norcvbuf", 0.0);
        }
        nlohmann::json t = nlohmann::json::parse(
            host_cmd(socks[h], LW_BIN_LWCTL " --json counters " + taps[h]), nullptr, false);
        if (!t.is_discarded() && t.contains("counters"))
            l.tap_out += t["counters"].value("out_drops", 0.0);
    }
    return l;
}

struct setup_result {
    losses lost;
    tcp_result tcp;
    double ping_ms;         /* only with frames */
    flow_result flow[2][2]; /* [A to B, B to A][64, 1500]; only with frames */
};

/* The link -hash names for a flow from A's address to dst: the last word of its line. */
int hash_link(const std::string &asock, const std::string &dst)
{
    std::string out = host_cmd(asock, LW_BIN_AGGCFG " -hash 1 ip=" + std::string(Net) + "1/" + dst);
    std::istringstream in(out);
    std::string line;
    int link = -1;
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::string first, word, last;
        w >> first;
        while (w >> word)
            last = word;
        if (first.compare(0, 3, "znd") == 0 && !last.empty())
            link = atoi(last.c_str());
    }
    return link;
}

/*
 * One setup of n links.  Policy 4: a connection to each of n addresses that
 * -hash puts on distinct links; policy 5: Ports_conns connections to one.
 */
setup_result measure(const netns &a, const netns &b, int n, bool shaped, bool frames, int policy)
{
    setup_result res{};
    std::string asock = Dir + "/a.sock", bsock = Dir + "/b.sock", err;
    lwh_conf hc;
    if (lwh_conf_parse(conf_text('a', n, shaped, a.path), "a.conf", &hc, &err) != 0)
        die(err);
    pid_t bpid = start_b(Dir, conf_text('b', n, shaped, b.path));
    lwh_server *sv = nullptr;
    if (lwh_server_open(&hc, &sv, &err) != 0 || lwh_machine_start(&hc, true, &err) != 0)
        die("host A: " + err);
    std::thread server([sv] { lwh_server_run(sv, -1); });

    std::string members;
    for (int i = 0; i < n; i++) {
        if (i != 0)
            members += ',';
        members += std::to_string(i);
    }
    std::string setup = LW_BIN_AGGCFG " -setup 1 device=znd members=" + members +
                        " policy=" + std::to_string(policy) + " lacp=a";
    int st;
    std::string out = host_cmd(asock, setup, &st);
    if (st != 0)
        die("setup on A: " + out);
    out = host_cmd(bsock, setup + " mac=2:0:0:0:b:ff", &st);
    if (st != 0)
        die("setup on B: " + out);
    for (const std::string &s : {asock, bsock}) {
        out = host_cmd(s, LW_BIN_IFCONFIG " znd0 plumb", &st);
        if (st != 0)
            die("plumb: " + out);
    }
    std::string ta = "t" + Tag + "aznd0", tb = "t" + Tag + "bznd0";
    Clock::time_point t0 = Clock::now();
    while (links_ready(asock) != n || links_ready(bsock) != n ||
           host_cmd(asock, LW_BIN_LWCTL " status").find(ta + " if znd0") == std::string::npos ||
           host_cmd(asock, LW_BIN_LWCTL " status").find("mtu 1500 carrier up") ==
               std::string::npos) {
        if (Clock::now() - t0 > std::chrono::seconds(30))
            die("LACP did not converge on " + std::to_string(n) + " links");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    must(a.path, {"ip", "addr", "add", std::string(Net) + "1/24", "dev", ta});
    must(a.path, {"ip", "link", "set", ta, "up"});
    must(b.path, {"ip", "link", "set", tb, "up"});

    /*
     * Destinations that -hash spreads evenly over the links: one per link
     * shaped, two per link unshaped (eight connections over four links).
     */
    int per = shaped || n == 1 ? 1 : 2;
    std::vector<std::string> dst;
    std::vector<int> used(n, 0);
    if (policy == 5) {
        dst.push_back(std::string(Net) + "10");
        must(b.path, {"ip", "addr", "add", dst[0] + "/24", "dev", tb});
    }
    for (int i = 10; i < 200 && policy != 5 && (int)dst.size() < n * per; i++) {
        std::string d = std::string(Net) + std::to_string(i);
        int l = hash_link(asock, d);
        if (l >= 0 && l < n && used[l] < per) {
            used[l]++;
            dst.push_back(d);
            must(b.path, {"ip", "addr", "add", d + "/24", "dev", tb});
        }
    }
    if (policy != 5 && (int)dst.size() != n * per)
        die("no destinations for every link");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (frames)
        res.ping_ms = ping_rtt(a, dst[0]);
    if (!Frames_only) {
        res.tcp = iperf_median(a, b, dst, policy == 5 ? Ports_conns : 1);
        res.lost = losses_of({asock, bsock}, {ta, tb}, n);
    }

    if (frames) {
        uint8_t ma[6], mb[6];
        parse_mac(mac_of(a.path, ta), ma);
        parse_mac(mac_of(b.path, tb), mb);
        auto through = [&ta](bool in) {
            lwtap_info_t ti;
            if (lwtap_lookup(ta.c_str(), &ti) != 0)
                return (uint64_t)0;
            return in ? ti.ti_counters.tc_in_frames : ti.ti_counters.tc_out_frames;
        };
        for (int s = 0; s < 2; s++) {
            res.flow[0][s] =
                drive(a.path, ta, ma, mb, b, tb, Sizes[s], [&] { return through(true); });
            res.flow[1][s] =
                drive(b.path, tb, mb, ma, a, ta, Sizes[s], [&] { return through(false); });
        }
    }

    host_cmd(asock, LW_BIN_LWCTL " stop");
    server.join();
    lwh_machine_stop();
    lwh_server_close(sv);
    host_cmd(bsock, LW_BIN_LWCTL " stop");
    waitpid(bpid, nullptr, 0);
    B_pid = 0;
    return res;
}

setup_result in_child(const netns &a, const netns &b, int n, bool shaped, bool frames, int policy)
{
    int pfd[2];
    if (pipe(pfd) < 0)
        die("pipe");
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(pfd[0]);
        atexit(kill_b);
        setup_result r = measure(a, b, n, shaped, frames, policy);
        ssize_t w = write(pfd[1], &r, sizeof(r));
        _exit(w == (ssize_t)sizeof(r) ? 0 : 1);
    }
    close(pfd[1]);
    setup_result r{};
    size_t got = 0;
    while (got < sizeof(r)) {
        ssize_t k = read(pfd[0], reinterpret_cast<char *>(&r) + got, sizeof(r) - got);
        if (k <= 0)
            break;
        got += (size_t)k;
    }
    close(pfd[0]);
    int st = wait_status(pid);
    if (got != sizeof(r) || st != 0)
        die("the setup of " + std::to_string(n) + " links failed");
    return r;
}

std::string why_not()
{
    if (geteuid() != 0)
        return "not root";
    if (access("/dev/net/tun", R_OK | W_OK) != 0)
        return "no /dev/net/tun";
    if (system("iperf3 --version >/dev/null 2>&1") != 0)
        return "no iperf3";
    if (system("ip -V >/dev/null 2>&1") != 0)
        return "no ip";
    if (unshare(0) != 0)
        return "no namespaces";
    return "";
}

} // namespace

int main()
{
    signal(SIGPIPE, SIG_IGN);
    std::string why = why_not();
    if (!why.empty()) {
        printf("bench_tap: skipped (%s)\n", why.c_str());
        return 0;
    }
    char tmpl[] = "/tmp/lwtap.XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        die("mkdtemp");
    Dir = tmpl;
    Tag = std::to_string(getpid() % 100000);
    const char *only = getenv("LW_BENCH_ONLY");
    Frames_only = only != nullptr && strcmp(only, "frames") == 0;
    Unshaped_only = only != nullptr && strcmp(only, "unshaped") == 0;
    double load = bench_load_average();
    printf("bench_tap: %u CPUs, load average %.1f at the start\n",
           std::thread::hardware_concurrency(), load);
    netns a = make_netns(), b = make_netns();

    floors fl = measure_floors(a, b);
    printf("\niperf3 TCP, namespace A to namespace B, median of %d runs of %d s; one connection "
           "per link shaped, two unshaped;\nfloor: the same connections over a plain veth pair "
           "(default offloads) in the same run\n",
           Iperf_reps, Iperf_secs);
    printf("%-46s %9s %8s %11s %8s %6s %9s %6s\n", "path", "Mb/s", "retrans", "veth floor",
           "retrans", "ratio", "N x rate", "ratio");
    struct {
        int n;
        bool shaped;
        int policy;
    } setups[] = {{1, true, 4},  {4, true, 4},  {4, true, 5},
                  {1, false, 4}, {4, false, 4}, {4, false, 5}};
    setup_result with_frames{};
    double one_link = 0;
    for (auto &s : setups) {
        bool frames = s.n == 1 && !s.shaped;
        if ((Frames_only && !frames) || (Unshaped_only && s.shaped))
            continue;
        setup_result r = in_child(a, b, s.n, s.shaped, frames, s.policy);
        if (frames) {
            with_frames = r;
            one_link = r.tcp.mbps;
        }
        const tcp_result &floor = s.n == 1        ? fl.veth1
                                  : s.shaped      ? fl.veth4
                                  : s.policy == 5 ? fl.veth_p8
                                                  : fl.veth8;
        char what[80], full[16] = "-", ratio[16] = "-";
        snprintf(what, sizeof(what), "TAP, %d %s link%s%s", s.n, s.shaped ? "200 Mb/s" : "unshaped",
                 s.n == 1 ? "" : "s", s.policy == 5 ? ", policy 5, 1 pair -P 8" : "");
        if (s.shaped) {
            snprintf(full, sizeof(full), "%d", (int)(s.n * Link_mbps));
            snprintf(ratio, sizeof(ratio), "%.2f", r.tcp.mbps / (double)(s.n * Link_mbps));
        } else if (s.n > 1 && one_link > 0) {
            snprintf(full, sizeof(full), "x 1 link");
            snprintf(ratio, sizeof(ratio), "%.2f", r.tcp.mbps / one_link);
        }
        printf("%-46s %9.1f %8.0f %11.1f %8.0f %6.3f %9s %6s\n", what, r.tcp.mbps, r.tcp.retrans,
               floor.mbps, floor.retrans, r.tcp.mbps / floor.mbps, full, ratio);
        printf("%-46s frames lost in the hosts: wire rx %.0f, wire tx %.0f, norcvbuf %.0f, TAP "
               "out %.0f\n",
               "", r.lost.wire_rx, r.lost.wire_tx, r.lost.norcvbuf, r.lost.tap_out);
        fflush(stdout);
    }
    const char *relays[2] = {"relay, a frame per call", "relay, whole segments"};
    for (int k = 0; k < 2; k++) {
        printf("%-46s %9.1f %8.0f %11.1f %8.0f %6.3f %9s %6s\n", relays[k], fl.relay_tcp[k].mbps,
               fl.relay_tcp[k].retrans, fl.veth1.mbps, fl.veth1.retrans,
               fl.relay_tcp[k].mbps / fl.veth1.mbps, "-", "-");
    }
    if (fl.relay_tcp[1].mbps > 0)
        printf("TAP, 1 unshaped link against the whole-segment relay: %.3f\n",
               one_link / fl.relay_tcp[1].mbps);

    printf("\nping RTT, namespace A to B, %d pings 10 ms apart, average (ms)\n", Ping_count);
    printf("%-46s %8s %8s %6s\n", "path", "ms", "relay", "ratio");
    printf("%-46s %8.3f %8.3f %6.2f\n", "TAP, 1 unshaped link", with_frames.ping_ms,
           fl.relay_ping[1], with_frames.ping_ms / fl.relay_ping[1]);
    printf("%-46s %8.3f %8s %6s\n", relays[0], fl.relay_ping[0], "-", "-");
    printf("%-46s %8.3f %8s %6s\n", relays[1], fl.relay_ping[1], "-", "-");

    printf("\nframes/s out of the far TAP device, one unshaped link, median of %d windows of "
           "%.1f s;\nfloor: the relay (TAP read, Unix datagram socket, TAP write); heap "
           "allocations and context switches of host A per frame\n",
           Fps_reps, Fps_window);
    printf("%-46s %6s %10s %10s %6s %10s %10s\n", "path", "bytes", "frames/s", "relay", "ratio",
           "allocs/fr", "cswch/fr");
    const char *dirs[2] = {"Linux A -> A -> B -> Linux B", "Linux B -> B -> A -> Linux A"};
    for (int d = 0; d < 2; d++) {
        for (int s = 0; s < 2; s++) {
            const flow_result &f = with_frames.flow[d][s];
            printf("%-46s %6zu %10.0f %10.0f %6.3f %10.2f %10.2f\n", dirs[d], Sizes[s], f.fps,
                   fl.relay_fps[d][s], f.fps / fl.relay_fps[d][s], f.allocs, f.switches);
        }
    }
    end_netns(&a);
    end_netns(&b);
    std::string rm = "rm -rf " + Dir;
    return system(rm.c_str()) == 0 ? 0 : 1;
}
