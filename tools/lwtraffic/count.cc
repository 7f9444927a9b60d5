/*
 * What a receiver saw, per flow and per arriving link, and the two reports.
 *
 * A flow is known by the index its frames carry; its addresses are those of
 * its first frame.  The sent counts come from the sender's end frames, which
 * follow each flow's last data frame along the flow's own path; any one of
 * them carries the counts of every flow.
 */
#include "lwtraffic.h"

#include <arpa/inet.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace
{

/*
 * Frame numbers beyond this are counted but not checked for repeats: a
 * byte per frame number, at most 1 MiB per flow.
 */
constexpr uint32_t LWT_SEQ_TRACKED = 1u << 20;

// The map keeps its keys in ascending order, so frames of an unknown link (key below zero) come
// first: {-1: 2, 0: 5} with driver znd gives "?=2,znd0=5". An empty map gives "-".
std::string links_text(const std::map<int, uint64_t> &links, const std::string &driver)
{
    std::string s;
    for (const auto &[inst, n] : links) {
        if (!s.empty())
            s += ",";
        s +=
            (inst < 0 ? std::string("?") : driver + std::to_string(inst)) + "=" + std::to_string(n);
    }
    return s.empty() ? "-" : s;
}

// The attribute has the compiler check the arguments against the format. It needs a declaration of
// its own, as GCC does not take it in this place on a definition.
std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...)
{
    // Longer text is cut to 511 characters; vsnprintf ends the buffer with a zero either way.
    char buf[512];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof(buf), f, ap);
    va_end(ap);
    return buf;
}

} // namespace

std::string lwt_mac_text(const uint8_t m[6])
{
    return fmt("%x:%x:%x:%x:%x:%x", m[0], m[1], m[2], m[3], m[4], m[5]);
}

// Takes the address in host byte order, as lwt_ip_parse and lwt_parse deliver it: 0x0a000102 gives
// 10.0.1.2.
std::string lwt_ip_text(uint32_t ip)
{
    return fmt("%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff);
}

bool lwt_mac_parse(const std::string &s, uint8_t mac[6])
{
    unsigned v[6];
    char tail;
    // The final %c catches trailing text: "0:1:2:3:4:5" converts six items and passes,
    // "0:1:2:3:4:5z" converts seven and is refused.
    if (sscanf(s.c_str(), "%x:%x:%x:%x:%x:%x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) !=
        6)
        return false;
    // Bytes ahead of one that is out of range are already stored, so mac has meaning only when the
    // result is true.
    for (int i = 0; i < 6; i++) {
        if (v[i] > 0xff)
            return false;
        mac[i] = (uint8_t)v[i];
    }
    return true;
}

bool lwt_ip_parse(const std::string &s, uint32_t *ip)
{
    struct in_addr a;
    if (inet_pton(AF_INET, s.c_str(), &a) != 1)
        return false;
    *ip = ntohl(a.s_addr);
    return true;
}

void lwt_count_init(lwt_count *n)
{
    n->n_run_known = false;
    n->n_run = 0;
    n->n_nflows = 0;
    n->n_sent_known = false;
    memset(n->n_sent, 0, sizeof(n->n_sent));
    for (lwt_flowcount &c : n->n_flow)
        c = lwt_flowcount{};
    n->n_ends = 0;
    n->n_other = 0;
    n->n_links.clear();
    n->n_frames = n->n_bytes = 0;
    n->n_stamped = false;
    n->n_t0 = n->n_t1 = 0;
    n->n_frames0 = n->n_bytes0 = n->n_frames1 = n->n_bytes1 = 0;
}

void lwt_count_stamp(lwt_count *n, int64_t now_us)
{
    if (n->n_frames == n->n_frames1 && n->n_stamped)
        return; /* nothing of the run in this batch */
    if (!n->n_stamped) {
        if (n->n_frames == 0)
            return;
        n->n_stamped = true;
        n->n_t0 = now_us;
        n->n_frames0 = n->n_frames;
        n->n_bytes0 = n->n_bytes;
    }
    n->n_t1 = now_us;
    n->n_frames1 = n->n_frames;
    n->n_bytes1 = n->n_bytes;
}

bool lwt_count_add(lwt_count *n, const lwt_ind *ind)
{
    lwt_hdr h;
    if (lwt_parse(ind->i_data, ind->i_len, &h) == 0 && h.h_kind == LWT_STOP)
        return true;
    if (lwt_parse(ind->i_data, ind->i_len, &h) != 0 ||
        (n->n_run_known && (h.h_run != n->n_run || h.h_nflows != n->n_nflows))) {
        n->n_other++;
        return false;
    }
    if (!n->n_run_known) {
        n->n_run_known = true;
        n->n_run = h.h_run;
        n->n_nflows = h.h_nflows;
    }
    lwt_flowcount &c = n->n_flow[h.h_flow];
    if (!c.c_seen) {
        c.c_seen = true;
        memcpy(c.c_mac, ind->i_dst, 6);
        c.c_src = h.h_src;
        c.c_dst = h.h_dst;
    }
    if (h.h_kind == LWT_END) {
        if (!n->n_sent_known) {
            for (uint16_t i = 0; i < h.h_nflows; i++)
                n->n_sent[i] = lwt_end_sent(&h, i);
            n->n_sent_known = true;
        }
        if (!c.c_end) {
            c.c_end = true;
            n->n_ends++;
        }
        return n->n_ends == n->n_nflows;
    }
    if (h.h_seq < LWT_SEQ_TRACKED) {
        if (c.c_have.size() <= h.h_seq)
            c.c_have.resize((size_t)h.h_seq + 1 + c.c_have.size() / 2, 0);
        if (c.c_have[h.h_seq]) {
            c.c_dup++;
            return false;
        }
        c.c_have[h.h_seq] = 1;
    }
    c.c_arrived++;
    n->n_frames++;
    n->n_bytes += ind->i_len + LWT_ETHER_HDR;
    c.c_links[ind->i_link]++;
    n->n_links[ind->i_link]++;
    return false;
}

std::string lwt_count_report(const lwt_count *n, const std::string &driver)
{
    std::string r = fmt("%-4s %-17s %-15s %-15s %8s %8s %8s  %s\n", "flow", "dst-mac", "src-ip",
                        "dst-ip", "sent", "arrived", "lost", "links");
    uint64_t sent = 0, arrived = 0, dup = 0;
    for (uint16_t i = 0; i < n->n_nflows; i++) {
        const lwt_flowcount &c = n->n_flow[i];
        std::string s = n->n_sent_known ? std::to_string(n->n_sent[i]) : "?";
        std::string lost =
            n->n_sent_known ? std::to_string((int64_t)n->n_sent[i] - (int64_t)c.c_arrived) : "?";
        r += fmt("%-4u %-17s %-15s %-15s %8s %8" PRIu64 " %8s  %s\n", i,
                 c.c_seen ? lwt_mac_text(c.c_mac).c_str() : "-",
                 c.c_seen ? lwt_ip_text(c.c_src).c_str() : "-",
                 c.c_seen ? lwt_ip_text(c.c_dst).c_str() : "-", s.c_str(), c.c_arrived,
                 lost.c_str(), links_text(c.c_links, driver).c_str());
        sent += n->n_sent[i];
        arrived += c.c_arrived;
        dup += c.c_dup;
    }
    r += fmt("%-6s %8s\n", "link", "arrived");
    for (const auto &[inst, k] : n->n_links)
        r +=
            fmt("%-6s %8" PRIu64 "\n", inst < 0 ? "?" : (driver + std::to_string(inst)).c_str(), k);
    if (n->n_sent_known)
        r += fmt("total: sent %" PRIu64 " arrived %" PRIu64 " lost %" PRId64, sent, arrived,
                 (int64_t)sent - (int64_t)arrived);
    else
        r += fmt("total: sent ? arrived %" PRIu64 " lost ?", arrived);
    r += fmt(" duplicated %" PRIu64 " other %" PRIu64 "\n", dup, n->n_other);
    /* Frames that all came at one time of the machine's clock have no rate. */
    if (n->n_t1 > n->n_t0) {
        double s = (double)(n->n_t1 - n->n_t0) / 1e6;
        r += fmt("rate: %.0f frames/s %.1f Mb/s over %.2f s\n",
                 (double)(n->n_frames1 - n->n_frames0) / s,
                 (double)(n->n_bytes1 - n->n_bytes0) * 8 / s / 1e6, s);
    } else {
        r += "rate: -\n";
    }
    return r;
}

// sent runs parallel to flows and must have at least as many entries. The sender's address comes
// from dl, so the stream must have been opened first.
std::string lwt_sent_report(const std::vector<lwt_flow> &flows, const std::vector<uint32_t> &sent,
                            const lwt_dl *dl, size_t frame, const std::string &nic)
{
    std::string r =
        fmt("%-4s %-17s %-15s %-15s %8s\n", "flow", "dst-mac", "src-ip", "dst-ip", "sent");
    uint64_t total = 0;
    for (size_t i = 0; i < flows.size(); i++) {
        r += fmt("%-4zu %-17s %-15s %-15s %8u\n", i, lwt_mac_text(flows[i].f_mac).c_str(),
                 lwt_ip_text(flows[i].f_src).c_str(), lwt_ip_text(flows[i].f_dst).c_str(), sent[i]);
        total += sent[i];
    }
    r += fmt("total: sent %" PRIu64 " frames of %zu bytes from %s (%s)\n", total, frame,
             nic.c_str(), lwt_mac_text(dl->d_mac).c_str());
    return r;
}
