/*
 * An LACP aggregation at the speed of its wires: Mb/s received at the far
 * host through N = 1, 2, 4, 8 links, shaped (200 Mb/s each) and unshaped,
 * policy 4, many flows; the LACP of every link while they are saturated; and
 * frames a second of one NIC through the host's stream, with and without the
 * client's round trip.
 *
 * Host A is this process: the machine (threaded, real clock) serving its
 * socket, so that aggcfg configures it as it would any host, and a sender
 * thread whose user-level calls go to the machine's dispatcher directly
 * (no socket round trip), through lwtraffic's own DLPI and frame code.  Host
 * B is an lwhost process.  A's znd<i> is cabled to B's znd<i> by socket
 * cables.  What B received is its driver's count (kstat rbytes64 and
 * ipackets64 of each NIC, read with lwctl), over windows of 1 s.
 *
 * The largest gap between two LACPDUs of a link is read from A's wires while
 * every link is saturated: A's PDUs leaving on its shaped, full links (they
 * have a queue of their own) and B's arriving at A's driver.  After the load,
 * every link of both hosts must still collect and distribute.
 *
 * Every heap allocation of host A is counted while the windows run, per
 * frame the sender sent.
 *
 * Writes the throughput plot (SVG) to $LW_BENCH_SVG, or next to this binary.
 * LW_BENCH_ONLY=shaped:N or unshaped:N runs that one setup alone (to profile it).
 */
#include "benchout.h"
#include "floor.h"
#include "host.h"
#include "lwtraffic.h"
#include "lwtransport.h"
#include "lwuser.h"
#include "twohosts.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace
{

const int Counts[] = {1, 2, 4, 8};
const uint64_t Link_mbps = 200;
const int Windows = 5; /* 1 s each; the figure is their median */
const int Flows = 256;
const uint8_t B_mac[6] = {2, 0, 0, 0, 0xb, 0xff};

using Clock = std::chrono::steady_clock;

std::string Dir;
lwh_proc *Proc;

int inproc_call(void *, uint32_t op, const uint8_t *req, size_t len, lw_reply *rep)
{
    lwh_dispatch(Proc, op, req, len, rep);
    return 0;
}

std::string conf_text(char host, int n, bool shaped)
{
    std::string t = std::string("name host") + host + "\nsocket " + Dir + "/" + host +
                    ".sock\nconsole " + Dir + "/" + host + ".console\nclock real\n";
    for (int i = 0; i < n; i++) {
        char line[512];
        snprintf(line, sizeof(line),
                 "nic znd %d mac=2:0:0:0:%c:%d backend=socket:%c:%s/cable%d%s\n", i, host, i, host,
                 Dir.c_str(), i, shaped ? " shape=200M" : "");
        t += line;
    }
    return t;
}

/* A driver counter of B's NIC. */
uint64_t b_count(const std::string &bsock, int i, const char *name)
{
    std::string out = host_cmd(bsock, LW_BIN_LWCTL " counters znd" + std::to_string(i));
    std::string key = std::string("  ") + name + " ";
    size_t at = out.find(key);
    return at == std::string::npos ? 0 : strtoull(out.c_str() + at + key.size(), nullptr, 10);
}

uint64_t b_total(const std::string &bsock, int n, const char *name)
{
    uint64_t t = 0;
    for (int i = 0; i < n; i++)
        t += b_count(bsock, i, name);
    return t;
}

struct sender {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sent{0};
    std::thread t;
};

/* Sends frames of many flows through A's znd0 as fast as the stream takes them. */
void send_loop(sender *s, size_t packet)
{
    lwt_dl dl;
    std::string why;
    if (lwt_dl_open("znd0", LWT_SAP, &dl, &why) != 0)
        die("sender: " + why);
    std::vector<std::vector<uint8_t>> pk(Flows, std::vector<uint8_t>(packet));
    for (int f = 0; f < Flows; f++) {
        lwt_flow fl;
        memcpy(fl.f_mac, B_mac, 6);
        fl.f_src = 0x0a000001 + (uint32_t)(f % 16);
        fl.f_dst = 0x0a000101 + (uint32_t)(f / 16);
        lwt_build(pk[f].data(), packet, &fl, 1, (uint16_t)f, Flows, LWT_DATA, 0, nullptr);
    }
    uint64_t n = 0;
    while (!s->stop.load(std::memory_order_relaxed)) {
        for (int f = 0; f < Flows; f++) {
            if (lwt_dl_send(&dl, B_mac, pk[f].data(), packet) == 0)
                n++;
        }
        s->sent.store(n, std::memory_order_relaxed);
    }
    lw_close(dl.d_fd);
}

struct run_result {
    double mbps;        /* received at B, median of the windows */
    double fps;         /* frames a second received at B */
    uint64_t tx_gap_us; /* A's LACPDUs leaving A's wires: the largest gap */
    uint64_t rx_gap_us; /* B's LACPDUs reaching A's driver */
    bool lacp_held;     /* every link of both hosts collects and distributes after */
    uint64_t drops;     /* frames A's shaped queues refused */
    double allocs;      /* heap allocations of host A per frame it sent, over the windows */
};

/* One setup: hosts, aggregation, LACP, then the load in windows. */
run_result measure(int n, bool shaped, size_t packet, std::vector<size_t> extra_packets = {},
                   std::vector<run_result> *extra = nullptr)
{
    std::string asock = Dir + "/a.sock", bsock = Dir + "/b.sock", err;
    lwh_conf hc;
    if (lwh_conf_parse(conf_text('a', n, shaped), "a.conf", &hc, &err) != 0)
        die(err);
    pid_t bpid = start_b(Dir, conf_text('b', n, shaped));
    lwh_server *sv = nullptr;
    if (lwh_server_open(&hc, &sv, &err) != 0 || lwh_machine_start(&hc, true, &err) != 0)
        die("host A: " + err);
    std::thread server([sv] { lwh_server_run(sv, -1); });
    Proc = lwh_proc_create(getuid(), getgid(), getpid());
    lw_set_transport(inproc_call, nullptr);

    std::string members;
    for (int i = 0; i < n; i++) {
        if (i != 0)
            members += ',';
        members += std::to_string(i);
    }
    std::string setup =
        LW_BIN_AGGCFG " -setup 1 device=znd members=" + members + " policy=4 lacp=a ptimer=0";
    int st;
    std::string out = host_cmd(asock, setup, &st);
    if (st != 0)
        die("setup on A: " + out);
    out = host_cmd(bsock, setup + " mac=2:0:0:0:b:ff", &st);
    if (st != 0)
        die("setup on B: " + out);
    Clock::time_point t0 = Clock::now();
    while (links_ready(asock) != n || links_ready(bsock) != n) {
        if (Clock::now() - t0 > std::chrono::seconds(30))
            die("LACP did not converge on " + std::to_string(n) + " links");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    auto load = [&](size_t pkt) {
        run_result r{};
        sender s;
        s.t = std::thread(send_loop, &s, pkt);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        for (int i = 0; i < n; i++)
            lwbe_reset_gaps(("znd" + std::to_string(i)).c_str());
        std::vector<double> mb, fr;
        uint64_t b0 = b_total(bsock, n, "rbytes64"), p0 = b_total(bsock, n, "ipackets64");
        uint64_t a0 = Allocs.load(), s0 = s.sent.load();
        Clock::time_point w0 = Clock::now();
        for (int w = 0; w < Windows; w++) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            uint64_t b1 = b_total(bsock, n, "rbytes64"), p1 = b_total(bsock, n, "ipackets64");
            Clock::time_point w1 = Clock::now();
            double dt = std::chrono::duration<double>(w1 - w0).count();
            mb.push_back((double)(b1 - b0) * 8 / dt / 1e6);
            fr.push_back((double)(p1 - p0) / dt);
            b0 = b1;
            p0 = p1;
            w0 = w1;
        }
        uint64_t sent = s.sent.load() - s0;
        r.allocs = sent > 0 ? (double)(Allocs.load() - a0) / (double)sent : 0;
        for (int i = 0; i < n; i++) {
            lwbe_counters_t c{};
            lwbe_get_counters(("znd" + std::to_string(i)).c_str(), &c);
            r.tx_gap_us = std::max(r.tx_gap_us, c.bc_slow_tx_gap_us);
            r.rx_gap_us = std::max(r.rx_gap_us, c.bc_slow_rx_gap_us);
            r.drops += c.bc_shape_drops;
        }
        s.stop = true;
        s.t.join();
        r.mbps = median(mb);
        r.fps = median(fr);
        r.lacp_held = links_ready(asock) == n && links_ready(bsock) == n;
        return r;
    };
    run_result r = load(packet);
    for (size_t pkt : extra_packets)
        extra->push_back(load(pkt));

    lw_set_transport(nullptr, nullptr);
    lwh_proc_destroy(Proc);
    Proc = nullptr;
    host_cmd(asock, LW_BIN_LWCTL " stop");
    server.join();
    lwh_machine_stop();
    lwh_server_close(sv);
    host_cmd(bsock, LW_BIN_LWCTL " stop");
    int ws;
    waitpid(bpid, &ws, 0);
    B_pid = 0;
    return r;
}

/*
 * One setup on a machine of its own: host A boots for it and halts after it,
 * in this process, as every setup after it does again.
 */
std::vector<run_result> setup_run(int n, bool shaped, bool host_path)
{
    std::vector<run_result> v;
    std::vector<run_result> extra;
    v.push_back(host_path ? measure(n, shaped, 1500, {48}, &extra) : measure(n, shaped, 1500));
    v.insert(v.end(), extra.begin(), extra.end());
    return v;
}

/* lwtraffic through A's socket: the whole path, a round trip per frame. */
std::vector<double> whole_path_fps(const std::vector<size_t> &sizes)
{
    std::string asock = Dir + "/a.sock", err;
    lwh_conf hc;
    if (lwh_conf_parse(conf_text('a', 1, false), "a.conf", &hc, &err) != 0)
        die(err);
    pid_t bpid = start_b(Dir, conf_text('b', 1, false));
    lwh_server *sv = nullptr;
    if (lwh_server_open(&hc, &sv, &err) != 0 || lwh_machine_start(&hc, true, &err) != 0)
        die("host A: " + err);
    std::thread server([sv] { lwh_server_run(sv, -1); });
    const int count = 2500, flows = 8;
    std::vector<double> res;
    for (size_t size : sizes) {
        std::vector<double> v;
        for (int rep = 0; rep < 3; rep++) {
            Clock::time_point t0 = Clock::now();
            int st;
            std::string out =
                host_cmd(asock,
                         LW_BIN_LWTRAFFIC " send znd0 mac=2:0:0:0:b:0 flows=8 count=" +
                             std::to_string(count) + " size=" + std::to_string(size),
                         &st);
            double dt = std::chrono::duration<double>(Clock::now() - t0).count();
            if (st != 0)
                die("lwtraffic: " + out);
            v.push_back(count * flows / dt);
        }
        res.push_back(median(v));
    }
    host_cmd(asock, LW_BIN_LWCTL " stop");
    server.join();
    lwh_machine_stop();
    lwh_server_close(sv);
    host_cmd(Dir + "/b.sock", LW_BIN_LWCTL " stop");
    int ws;
    waitpid(bpid, &ws, 0);
    B_pid = 0;
    return res;
}

std::string svg(const std::vector<double> &shaped, const std::vector<double> &unshaped)
{
    const int W = 560, H = 360, L = 70, R = 20, T = 40, B = 50;
    double ymax = 0;
    for (double v : shaped)
        ymax = std::max(ymax, v);
    for (double v : unshaped)
        ymax = std::max(ymax, v);
    ymax = std::max(ymax, 8 * Link_mbps * 1.0) * 1.1;
    auto x = [&](int i) { return L + (W - L - R) * i / 3.0; };
    auto y = [&](double v) { return T + (H - T - B) * (1 - v / ymax); };
    char buf[512];
    std::string s;
    snprintf(buf, sizeof(buf),
             "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" "
             "font-family=\"sans-serif\" font-size=\"12\">\n<rect width=\"100%%\" height=\"100%%\" "
             "fill=\"white\"/>\n<text x=\"%d\" y=\"22\" font-size=\"14\">Received at the far "
             "host, Mb/s, against the number of links (policy 4)</text>\n",
             W, H, L - 40);
    s += buf;
    for (int k = 0; k <= 5; k++) {
        double v = ymax * k / 5;
        snprintf(buf, sizeof(buf),
                 "<line x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\" stroke=\"#ddd\"/>"
                 "<text x=\"%d\" y=\"%.1f\" text-anchor=\"end\">%.0f</text>\n",
                 L, y(v), W - R, y(v), L - 6, y(v) + 4, v);
        s += buf;
    }
    for (int i = 0; i < 4; i++) {
        snprintf(buf, sizeof(buf), "<text x=\"%.1f\" y=\"%d\" text-anchor=\"middle\">%d</text>\n",
                 x(i), H - B + 18, Counts[i]);
        s += buf;
    }
    snprintf(buf, sizeof(buf), "<text x=\"%d\" y=\"%d\" text-anchor=\"middle\">links</text>\n",
             (L + W - R) / 2, H - 12);
    s += buf;
    auto line = [&](const std::vector<double> &v, const char *colour, const char *dash,
                    const char *label, int row) {
        std::string pts;
        for (size_t i = 0; i < v.size(); i++) {
            snprintf(buf, sizeof(buf), "%.1f,%.1f ", x((int)i), y(v[i]));
            pts += buf;
        }
        snprintf(buf, sizeof(buf),
                 "<polyline fill=\"none\" stroke=\"%s\" stroke-width=\"2\" stroke-dasharray=\"%s\" "
                 "points=\"%s\"/>\n<text x=\"%d\" y=\"%d\" fill=\"%s\">%s</text>\n",
                 colour, dash, pts.c_str(), L + 10, T + 14 + 16 * row, colour, label);
        s += buf;
    };
    std::vector<double> goal;
    for (int n : Counts)
        goal.push_back(0.9 * n * Link_mbps);
    line(unshaped, "#c0392b", "none", "unshaped links", 0);
    line(shaped, "#2471a3", "none", "links shaped to 200 Mb/s", 1);
    line(goal, "#7f8c8d", "5,4", "goal: 0.9 x N x 200 Mb/s", 2);
    s += "</svg>\n";
    return s;
}

} // namespace

int main()
{
    signal(SIGPIPE, SIG_IGN);
    atexit(kill_b);
    char tmpl[] = "/tmp/lwagg.XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        die("mkdtemp");
    Dir = tmpl;
    char cpu[256] = "?";
    FILE *ci = fopen("/proc/cpuinfo", "r");
    while (ci != nullptr && fgets(cpu, sizeof(cpu), ci) != nullptr) {
        if (strncmp(cpu, "model name", 10) == 0)
            break;
    }
    if (ci != nullptr)
        fclose(ci);
    double load = bench_load_average();
    printf("bench_aggr: %u CPUs, %s", std::thread::hardware_concurrency(),
           strchr(cpu, ':') ? strchr(cpu, ':') + 2 : "?\n");
    printf("load average %.1f at the start; median of %d windows of 1 s\n\n", load, Windows);

    const char *only = getenv("LW_BENCH_ONLY");
    if (only != nullptr) {
        bool sh = strncmp(only, "shaped:", 7) == 0;
        int n = atoi(strchr(only, ':') ? strchr(only, ':') + 1 : "1");
        run_result r = setup_run(n, sh, false)[0];
        printf("%d %s: %.1f Mb/s, %.0f frames/s, %.3f allocations per frame sent\n", n,
               sh ? "shaped" : "unshaped", r.mbps, r.fps, r.allocs);
        return 0;
    }
    printf("aggregation, policy %d, %d flows, 1514-byte frames, Mb/s received at B\n", 4, Flows);
    printf("%-6s %-9s %9s %9s %6s %10s %10s %6s %9s %9s\n", "links", "wires", "Mb/s", "N x rate",
           "ratio", "tx gap ms", "rx gap ms", "LACP", "refused", "allocs/fr");
    std::vector<double> shaped, unshaped;
    std::vector<run_result> host_path;
    for (int pass = 0; pass < 2; pass++) {
        bool sh = pass == 0;
        for (int n : Counts) {
            std::vector<run_result> rv = setup_run(n, sh, !sh && n == 1);
            run_result r = rv[0];
            if (!sh && n == 1)
                host_path = rv;
            (sh ? shaped : unshaped).push_back(r.mbps);
            double full = (double)n * Link_mbps;
            char ratio[16] = "-";
            if (sh)
                snprintf(ratio, sizeof(ratio), "%.2f", r.mbps / full);
            printf("%-6d %-9s %9.1f %9s %6s %10.1f %10.1f %6s %9llu %9.3f\n", n,
                   sh ? "200 Mb/s" : "unshaped", r.mbps,
                   sh ? std::to_string((int)full).c_str() : "-", ratio, r.tx_gap_us / 1000.0,
                   r.rx_gap_us / 1000.0, r.lacp_held ? "held" : "LOST", (unsigned long long)r.drops,
                   r.allocs);
            fflush(stdout);
        }
    }

    std::vector<double> whole = whole_path_fps({1514, 62});
    /* The floor: a plain sender on the same kind of socket pair, in this run. */
    std::vector<double> fl1514, fl62;
    for (int rep = 0; rep < Windows; rep++) {
        fl1514.push_back(run_plain_unix(1514, 0.5));
        fl62.push_back(run_plain_unix(62, 0.5));
    }
    double floor1514 = median(fl1514), floor62 = median(fl62);
    printf("\none NIC through the host's stream (unshaped socket cable), frames/s\n");
    printf("%-48s %6s %10s %10s %6s %9s\n", "path", "bytes", "frames/s", "floor", "ratio",
           "allocs/fr");
    auto hrow = [](const char *what, int bytes, double fps, double fl, const char *allocs) {
        printf("%-48s %6d %10.0f %10.0f %6.2f %9s\n", what, bytes, fps, fl, fps / fl, allocs);
    };
    char a1514[16], a62[16];
    snprintf(a1514, sizeof(a1514), "%.3f", host_path[0].allocs);
    snprintf(a62, sizeof(a62), "%.3f", host_path[1].allocs);
    hrow("in-process sender, no client round trip (at B)", 1514, host_path[0].fps, floor1514,
         a1514);
    hrow("in-process sender, no client round trip (at B)", 62, host_path[1].fps, floor62, a62);
    hrow("lwtraffic over the host's socket (sent)", 1514, whole[0], floor1514, "-");
    hrow("lwtraffic over the host's socket (sent)", 62, whole[1], floor62, "-");

    bench_write_svg("aggregation.svg", svg(shaped, unshaped));
    std::string rm = "rm -rf " + Dir;
    if (system(rm.c_str()) != 0)
        return 1;
    return 0;
}
