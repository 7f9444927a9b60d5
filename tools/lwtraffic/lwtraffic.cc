/*
 * lwtraffic: traffic of many flows through a NIC of an emulated machine.
 *
 *   lwtraffic send <nic> mac=<dest-mac> [flows=<n>] [src=<ip>] [dst=<ip>]
 *                  [vary=<dst|src|mac>[,...]] [flow=<mac>/<src-ip>/<dst-ip>]...
 *                  [count=<n> | rate=<n> [time=<seconds>] | burst=<n>] [size=<bytes>]
 *                  [verbose]
 *   lwtraffic recv <nic> [group=<mac>]...
 *
 * The sender opens the NIC's DLPI stream, binds it to 0x0800 and sends IPv4
 * frames of each flow in turn: count frames of every flow at once; or rate
 * frames of every flow a second for time seconds of the machine's clock,
 * spread evenly over its ticks; or burst frames of every flow each time a line arrives on its
 * standard input, until the input ends (whoever drives it chooses the moments,
 * as a test on a virtual clock does).
 * When the NIC is in an aggregation its driver hands every frame to linkset,
 * which picks the link.  After the last frame of a flow comes its end frame,
 * which carries what was sent.
 *
 * The receiver opens the NIC's stream on the other machine, bound to 0x0800
 * (with the group addresses the flows are sent to enabled), and counts what
 * arrives per flow and per arriving link, and the rate of it on the
 * machine's clock.  It reports when every flow's end frame has arrived, or
 * when it is interrupted (SIGINT, SIGTERM).
 *
 * "lwtraffic stop" prints, in hexadecimal, a whole Ethernet frame that ends
 * a receiver whose NIC has the destination address: handed to that NIC with
 * "lwctl inject", it comes after every frame the NIC has received, so the
 * report covers them all even when some end frame was lost.
 *
 * Exit status 0, 1 when the machine or the stream failed, 2 for a bad
 * command line.
 */
#include "lwtraffic.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <sstream>

#include <lwuser.h>

namespace
{

constexpr int Hz = 100; /* ticks a second of the machine's clock */

const char Usage[] =
    "usage: lwtraffic send <nic> mac=<dest-mac> [flows=<n>] [src=<ip>] [dst=<ip>]\n"
    "                      [vary=<dst|src|mac>[,...]] [flow=<mac>/<src-ip>/<dst-ip>]...\n"
    "                      [count=<n> | rate=<n> [time=<seconds>] | burst=<n>]\n"
    "                      [size=<bytes>] [verbose]\n"
    "       lwtraffic recv <nic> [group=<mac>]...\n"
    "       lwtraffic stop <dest-mac>\n";

[[noreturn]] void usage(const std::string &why)
{
    if (!why.empty())
        fprintf(stderr, "lwtraffic: %s\n", why.c_str());
    fputs(Usage, stderr);
    exit(2);
}

[[noreturn]] void die(const std::string &why)
{
    fprintf(stderr, "lwtraffic: %s\n", why.c_str());
    exit(1);
}

bool get_num(const std::string &s, unsigned long min, unsigned long max, unsigned long *v)
{
    if (s.empty() || s[0] == '-')
        return false;
    char *end;
    errno = 0;
    unsigned long n = strtoul(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || n < min || n > max)
        return false;
    *v = n;
    return true;
}

/* "key=value" words: the value of key, or false. */
bool value_of(const std::string &word, const char *key, std::string *value)
{
    size_t n = strlen(key);
    if (word.compare(0, n, key) != 0 || word.size() <= n || word[n] != '=')
        return false;
    *value = word.substr(n + 1);
    return true;
}

void mac_add(uint8_t mac[6], unsigned k)
{
    for (int i = 5; i >= 0 && k != 0; i--) {
        unsigned v = mac[i] + k;
        mac[i] = (uint8_t)v;
        k = v >> 8;
    }
}

struct send_opts {
    std::vector<lwt_flow> flows;
    unsigned long count = 0, rate = 0, time = 10, burst = 0, size = 128;
    bool verbose = false;
};

/* What the words of send said, before the flows are made of it. */
struct send_words {
    uint8_t mac[6];
    bool have_mac = false, have_count = false, have_rate = false, have_time = false;
    bool have_burst = false;
    unsigned long nflows = 1;
    uint32_t src = 0x0a000001, dst = 0x0a000101; /* 10.0.0.1, 10.0.1.1 */
    bool vary_dst = true, vary_src = false, vary_mac = false;
};

void parse_vary(const std::string &v, send_words *sw)
{
    sw->vary_dst = sw->vary_src = sw->vary_mac = false;
    std::istringstream in(v);
    std::string part;
    while (std::getline(in, part, ',')) {
        if (part == "dst")
            sw->vary_dst = true;
        else if (part == "src")
            sw->vary_src = true;
        else if (part == "mac")
            sw->vary_mac = true;
        else
            usage("vary takes dst, src and mac, not \"" + part + "\"");
    }
}

void parse_flow(const std::string &v, send_opts *o)
{
    lwt_flow f;
    size_t a = v.find('/'), b = a == std::string::npos ? a : v.find('/', a + 1);
    if (b == std::string::npos || !lwt_mac_parse(v.substr(0, a), f.f_mac) ||
        !lwt_ip_parse(v.substr(a + 1, b - a - 1), &f.f_src) ||
        !lwt_ip_parse(v.substr(b + 1), &f.f_dst))
        usage("a flow is <mac>/<src-ip>/<dst-ip>, not \"" + v + "\"");
    if (o->flows.size() == LWT_MAXFLOWS)
        usage("at most " + std::to_string(LWT_MAXFLOWS) + " flows");
    o->flows.push_back(f);
}

/* The words of how much and how fast; false when w is none of them. */
bool parse_amount(const std::string &w, send_opts *o, send_words *sw)
{
    std::string v;
    if (value_of(w, "count", &v)) {
        if (!get_num(v, 1, 100000000, &o->count))
            usage("count is 1 to 100000000");
        sw->have_count = true;
    } else if (value_of(w, "rate", &v)) {
        if (!get_num(v, 1, 1000000, &o->rate))
            usage("rate is 1 to 1000000 frames per second and flow");
        sw->have_rate = true;
    } else if (value_of(w, "burst", &v)) {
        if (!get_num(v, 1, 1000000, &o->burst))
            usage("burst is 1 to 1000000 frames per flow");
        sw->have_burst = true;
    } else if (value_of(w, "time", &v)) {
        if (!get_num(v, 1, 86400, &o->time))
            usage("time is 1 to 86400 seconds");
        sw->have_time = true;
    } else if (value_of(w, "size", &v)) {
        if (!get_num(v, 1, 65535, &o->size))
            usage("bad size \"" + v + "\"");
    } else {
        return false;
    }
    return true;
}

/* The words of where the frames go, and verbose. */
void parse_target(const std::string &w, send_opts *o, send_words *sw)
{
    std::string v;
    if (value_of(w, "mac", &v)) {
        if (!lwt_mac_parse(v, sw->mac))
            usage("bad MAC address \"" + v + "\"");
        sw->have_mac = true;
    } else if (value_of(w, "flows", &v)) {
        if (!get_num(v, 1, LWT_MAXFLOWS, &sw->nflows))
            usage("flows is 1 to " + std::to_string(LWT_MAXFLOWS));
    } else if (value_of(w, "src", &v)) {
        if (!lwt_ip_parse(v, &sw->src))
            usage("bad IPv4 address \"" + v + "\"");
    } else if (value_of(w, "dst", &v)) {
        if (!lwt_ip_parse(v, &sw->dst))
            usage("bad IPv4 address \"" + v + "\"");
    } else if (value_of(w, "vary", &v)) {
        parse_vary(v, sw);
    } else if (value_of(w, "flow", &v)) {
        parse_flow(v, o);
    } else if (w == "verbose") {
        o->verbose = true;
    } else {
        usage("unknown word \"" + w + "\"");
    }
}

/* Without flow= words, flows= flows from mac=, src= and dst=, each varied as asked. */
void make_flows(const send_words &sw, send_opts *o)
{
    if (!sw.have_mac)
        usage("mac= names the destination");
    for (unsigned long i = 0; i < sw.nflows; i++) {
        lwt_flow f;
        memcpy(f.f_mac, sw.mac, 6);
        if (sw.vary_mac)
            mac_add(f.f_mac, (unsigned)i);
        f.f_src = sw.src + (sw.vary_src ? (uint32_t)i : 0);
        f.f_dst = sw.dst + (sw.vary_dst ? (uint32_t)i : 0);
        o->flows.push_back(f);
    }
}

void parse_send(int argc, char **argv, send_opts *o)
{
    send_words sw;
    for (int i = 0; i < argc; i++) {
        std::string w = argv[i];
        if (!parse_amount(w, o, &sw))
            parse_target(w, o, &sw);
    }
    if (sw.have_count + sw.have_rate + sw.have_burst > 1)
        usage("count, rate and burst exclude each other");
    if (sw.have_time && !sw.have_rate)
        usage("time goes with rate");
    if (!sw.have_count && !sw.have_rate && !sw.have_burst)
        o->count = 100;
    if (o->flows.empty())
        make_flows(sw, o);
}

uint8_t Pkt[65536];

void send_one(lwt_dl *dl, const send_opts &o, uint16_t flow, uint32_t run, lwt_kind kind,
              uint32_t seq, const uint32_t *sent)
{
    const lwt_flow &f = o.flows[flow];
    size_t len =
        kind == LWT_END ? lwt_end_packet((uint16_t)o.flows.size()) : o.size - LWT_ETHER_HDR;
    if (kind == LWT_END && len < o.size - LWT_ETHER_HDR)
        len = o.size - LWT_ETHER_HDR;
    lwt_build(Pkt, len, &f, run, flow, (uint16_t)o.flows.size(), kind, seq, sent);
    int error = lwt_dl_send(dl, f.f_mac, Pkt, len);
    if (error != 0)
        die(std::string("send: ") + strerror(error));
}

void flush(lwt_dl *dl)
{
    int error = lwt_dl_flush(dl);
    if (error != 0)
        die(std::string("send: ") + strerror(error));
}

/* n frames of every flow, flow by flow in turn. */
void send_burst(lwt_dl *dl, const send_opts &o, uint32_t run, unsigned long n,
                std::vector<uint32_t> *sent)
{
    for (unsigned long k = 0; k < n; k++) {
        for (uint16_t i = 0; i < (uint16_t)o.flows.size(); i++)
            send_one(dl, o, i, run, LWT_DATA, (*sent)[i]++, nullptr);
    }
}

/* Ticks of the machine's clock since start. */
int64_t ticks_since(const timeval &start)
{
    timeval now;
    if (lw_gettimeofday(&now) != 0)
        die(std::string("time: ") + strerror(errno));
    int64_t us = (int64_t)(now.tv_sec - start.tv_sec) * 1000000 + (now.tv_usec - start.tv_usec);
    return us / (1000000 / Hz);
}

void send_rate(lwt_dl *dl, const send_opts &o, uint32_t run, std::vector<uint32_t> *sent);

void progress(const send_opts &o, const char *what, unsigned long k,
              const std::vector<uint32_t> &sent)
{
    if (!o.verbose)
        return;
    uint64_t total = 0;
    for (uint32_t n : sent)
        total += n;
    printf("%s %lu: sent %llu\n", what, k, (unsigned long long)total);
    fflush(stdout);
}

int do_send(const std::string &nic, int argc, char **argv)
{
    send_opts o;
    parse_send(argc, argv, &o);
    lwt_dl dl;
    std::string why;
    if (lwt_dl_open(nic, LWT_SAP, &dl, &why) != 0)
        die(nic + ": " + why);
    size_t min = LWT_ETHER_HDR + lwt_min_packet(), max = LWT_ETHER_HDR + dl.d_max_sdu;
    if (o.size < min || o.size > max)
        usage("size is " + std::to_string(min) + " to " + std::to_string(max) + " bytes on " + nic);

    uint32_t run = (uint32_t)getpid() * 2654435761u ^ (uint32_t)::time(nullptr);
    uint16_t nflows = (uint16_t)o.flows.size();
    std::vector<uint32_t> sent(nflows, 0);
    if (o.rate != 0) {
        send_rate(&dl, o, run, &sent);
    } else if (o.burst != 0) {
        char line[256];
        for (unsigned long k = 1; fgets(line, sizeof(line), stdin) != nullptr; k++) {
            send_burst(&dl, o, run, o.burst, &sent);
            flush(&dl);
            progress(o, "burst", k, sent);
        }
    } else {
        send_burst(&dl, o, run, o.count, &sent);
    }
    for (uint16_t i = 0; i < nflows; i++)
        send_one(&dl, o, i, run, LWT_END, 0, sent.data());
    flush(&dl);
    fputs(lwt_sent_report(o.flows, sent, &dl, o.size, nic).c_str(), stdout);
    lw_close(dl.d_fd);
    return 0;
}

/*
 * rate frames of every flow a second, time seconds: in each tick of the
 * machine's clock the frames due by its end, so that they leave evenly (a
 * shaped link takes a steady stream, not a second's worth at once).  A
 * sender that falls behind the clock catches up at once.
 */
void send_rate(lwt_dl *dl, const send_opts &o, uint32_t run, std::vector<uint32_t> *sent)
{
    timeval start;
    if (lw_gettimeofday(&start) != 0)
        die(std::string("time: ") + strerror(errno));
    uint64_t done = 0; /* frames of each flow sent so far */
    int64_t slots = (int64_t)o.time * Hz;
    for (int64_t j = 0; j < slots; j++) {
        int64_t now = ticks_since(start);
        if (now < j && lw_nap((int)(j - now)) != 0)
            die(std::string("sleep: ") + strerror(errno));
        uint64_t due = (uint64_t)o.rate * (uint64_t)(j + 1) / Hz;
        send_burst(dl, o, run, due - done, sent);
        done = due;
        flush(dl);
        if ((j + 1) % Hz == 0)
            progress(o, "second", (unsigned long)((j + 1) / Hz), *sent);
    }
    int64_t now = ticks_since(start);
    if (now < slots && lw_nap((int)(slots - now)) != 0)
        die(std::string("sleep: ") + strerror(errno));
}

/* The receiver: one thread reads the stream, the main thread waits for a signal. */
std::mutex Rx_lock;
lwt_count Rx_count;
std::string Rx_driver;
bool Rx_reported;

[[noreturn]] void report_and_exit(int status)
{
    std::lock_guard<std::mutex> g(Rx_lock);
    if (!Rx_reported) {
        Rx_reported = true;
        fputs(lwt_count_report(&Rx_count, Rx_driver).c_str(), stdout);
        fflush(stdout);
        fflush(stderr);
    }
    /* The reading thread may be inside a call of the machine: leave without unwinding it. */
    _exit(status);
}

void *rx_main(void *arg)
{
    lwt_dl *dl = static_cast<lwt_dl *>(arg);
    static lwt_ind inds[LWT_BATCH];
    for (;;) {
        int r = lwt_dl_recv(dl, inds, LWT_BATCH);
        if (r < 0) {
            fprintf(stderr, "lwtraffic: receive: %s\n", strerror(errno));
            report_and_exit(1);
        }
        /* When they came, on the machine's clock, for the rate. */
        timeval now;
        bool timed = r > 0 && lw_gettimeofday(&now) == 0;
        bool done = false;
        {
            std::lock_guard<std::mutex> g(Rx_lock);
            for (int k = 0; k < r && !done; k++)
                done = lwt_count_add(&Rx_count, &inds[k]);
            if (timed)
                lwt_count_stamp(&Rx_count, (int64_t)now.tv_sec * 1000000 + now.tv_usec);
        }
        if (done)
            report_and_exit(0);
    }
}

int do_recv(const std::string &nic, int argc, char **argv)
{
    std::vector<std::array<uint8_t, 6>> groups;
    std::string v;
    for (int i = 0; i < argc; i++) {
        std::array<uint8_t, 6> g;
        if (value_of(argv[i], "group", &v) && lwt_mac_parse(v, g.data()) && (g[0] & 1) != 0)
            groups.push_back(g);
        else
            usage(std::string("expected group=<multicast mac>, not \"") + argv[i] + "\"");
    }
    /*
     * SIGINT and SIGTERM end the receiver with its report from here on; one
     * that comes while the stream opens waits, and is taken once it is open.
     */
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    static lwt_dl dl;
    std::string why;
    if (lwt_dl_open(nic, LWT_SAP, &dl, &why) != 0)
        die(nic + ": " + why);
    for (const auto &g : groups) {
        if (lwt_dl_enabmulti(&dl, g.data(), &why) != 0)
            die(nic + ": " + why);
    }
    if (lwt_dl_rxlink(&dl) != 0)
        fprintf(stderr, "lwtraffic: %s does not say which link a frame arrived on\n", nic.c_str());
    Rx_driver = dl.d_driver;
    lwt_count_init(&Rx_count);
    printf("receiving on %s (%s), sap 0x%x\n", nic.c_str(), lwt_mac_text(dl.d_mac).c_str(),
           LWT_SAP);
    fflush(stdout);
    pthread_t t;
    if (pthread_create(&t, nullptr, rx_main, &dl) != 0)
        die("no thread");
    int sig;
    sigwait(&set, &sig);
    report_and_exit(0);
}

int do_stop(const std::string &mac)
{
    lwt_flow f;
    if (!lwt_mac_parse(mac, f.f_mac))
        usage("bad MAC address \"" + mac + "\"");
    f.f_src = f.f_dst = 0;
    uint8_t frame[LWT_ETHER_HDR + 64];
    size_t len = LWT_ETHER_HDR + lwt_min_packet();
    memset(frame, 0, LWT_ETHER_HDR);
    memcpy(frame, f.f_mac, 6);
    frame[12] = (uint8_t)(LWT_SAP >> 8);
    frame[13] = (uint8_t)LWT_SAP;
    lwt_build(frame + LWT_ETHER_HDR, len - LWT_ETHER_HDR, &f, 0, 0, 1, LWT_STOP, 0, nullptr);
    for (size_t i = 0; i < len; i++)
        printf("%02x", frame[i]);
    printf("\n");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
        fputs(Usage, stdout);
        return 0;
    }
    if (argc < 3)
        usage("");
    std::string mode = argv[1], nic = argv[2];
    if (mode == "stop" && argc == 3)
        return do_stop(argv[2]);
    if (mode == "send")
        return do_send(nic, argc - 3, argv + 3);
    if (mode == "recv")
        return do_recv(nic, argc - 3, argv + 3);
    usage("the mode is send or recv, not \"" + mode + "\"");
}
