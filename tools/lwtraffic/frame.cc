/*
 * The packet of a flow, as DLPI carries it after the Ethernet header.  Every
 * field is written and read here, at its offset, in network byte order.
 *
 *   0   IPv4 header, 20 bytes, no options, protocol UDP
 *   20  UDP header, 8 bytes, no checksum
 *   28  lwtraffic header:
 *       28 u32 magic LWT_MAGIC
 *       32 u32 run
 *       36 u16 flow
 *       38 u16 flows of the run
 *       40 u8  kind (LWT_DATA, LWT_END, LWT_STOP), 3 bytes zero
 *       44 u32 frame number within the flow
 *   48  end frame: u32 sent count of each flow; data frame: zero padding
 */
#include "lwtraffic.h"

#include <string.h>

namespace
{

enum {
    IP_OFF_VHL = 0,
    IP_OFF_LEN = 2,
    IP_OFF_ID = 4,
    IP_OFF_TTL = 8,
    IP_OFF_PROTO = 9,
    IP_OFF_SUM = 10,
    IP_OFF_SRC = 12,
    IP_OFF_DST = 16,
    IP_HDRLEN = 20,
    UDP_OFF = IP_HDRLEN,
    UDP_OFF_SPORT = UDP_OFF + 0,
    UDP_OFF_DPORT = UDP_OFF + 2,
    UDP_OFF_LEN = UDP_OFF + 4,
    UDP_HDRLEN = 8,
    LWT_OFF = UDP_OFF + UDP_HDRLEN,
    LWT_OFF_MAGIC = LWT_OFF + 0,
    LWT_OFF_RUN = LWT_OFF + 4,
    LWT_OFF_FLOW = LWT_OFF + 8,
    LWT_OFF_NFLOWS = LWT_OFF + 10,
    LWT_OFF_KIND = LWT_OFF + 12,
    LWT_OFF_SEQ = LWT_OFF + 16,
    LWT_OFF_SENT = LWT_OFF + 20,
    LWT_PKT_MIN = LWT_OFF_SENT
};
static_assert(UDP_OFF == 20 && LWT_OFF == 28, "UDP follows a 20-byte IPv4 header");
static_assert(LWT_OFF_SEQ + 4 == LWT_OFF_SENT && LWT_PKT_MIN == 48, "the header is 20 bytes");

constexpr uint32_t LWT_MAGIC = 0x4c575431; /* "LWT1" */
constexpr uint8_t IPPROTO_UDP_ = 17;

void put16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

void put32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

uint16_t get16(const uint8_t *p)
{
    return (uint16_t)(p[0] << 8 | p[1]);
}

uint32_t get32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

uint16_t ip_sum(const uint8_t *h)
{
    uint32_t s = 0;
    for (int i = 0; i < IP_HDRLEN; i += 2)
        s += get16(h + i);
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return (uint16_t)~s;
}

} // namespace

size_t lwt_min_packet(void)
{
    return LWT_PKT_MIN;
}

size_t lwt_end_packet(uint16_t nflows)
{
    return LWT_PKT_MIN + 4 * (size_t)nflows;
}

void lwt_build(uint8_t *buf, size_t len, const lwt_flow *f, uint32_t run, uint16_t flow,
               uint16_t nflows, lwt_kind kind, uint32_t seq, const uint32_t *sent)
{
    memset(buf, 0, len);
    buf[IP_OFF_VHL] = 0x45;
    put16(buf + IP_OFF_LEN, (uint16_t)len);
    put16(buf + IP_OFF_ID, (uint16_t)seq);
    buf[IP_OFF_TTL] = 64;
    buf[IP_OFF_PROTO] = IPPROTO_UDP_;
    put32(buf + IP_OFF_SRC, f->f_src);
    put32(buf + IP_OFF_DST, f->f_dst);
    put16(buf + IP_OFF_SUM, ip_sum(buf));
    put16(buf + UDP_OFF_SPORT, (uint16_t)(LWT_SPORT_BASE + flow));
    put16(buf + UDP_OFF_DPORT, LWT_UDP_PORT);
    put16(buf + UDP_OFF_LEN, (uint16_t)(len - IP_HDRLEN));
    put32(buf + LWT_OFF_MAGIC, LWT_MAGIC);
    put32(buf + LWT_OFF_RUN, run);
    put16(buf + LWT_OFF_FLOW, flow);
    put16(buf + LWT_OFF_NFLOWS, nflows);
    buf[LWT_OFF_KIND] = (uint8_t)kind;
    put32(buf + LWT_OFF_SEQ, seq);
    if (kind == LWT_END) {
        for (uint16_t i = 0; i < nflows; i++)
            put32(buf + LWT_OFF_SENT + 4 * i, sent[i]);
    }
}

int lwt_parse(const uint8_t *buf, size_t len, lwt_hdr *h)
{
    if (len < LWT_PKT_MIN || buf[IP_OFF_VHL] != 0x45 || buf[IP_OFF_PROTO] != IPPROTO_UDP_ ||
        get16(buf + UDP_OFF_DPORT) != LWT_UDP_PORT || get32(buf + LWT_OFF_MAGIC) != LWT_MAGIC)
        return -1;
    /* A checksum that does not match is a frame damaged on the way. */
    if (ip_sum(buf) != 0)
        return -1;
    h->h_run = get32(buf + LWT_OFF_RUN);
    h->h_flow = get16(buf + LWT_OFF_FLOW);
    h->h_nflows = get16(buf + LWT_OFF_NFLOWS);
    h->h_kind = buf[LWT_OFF_KIND];
    h->h_seq = get32(buf + LWT_OFF_SEQ);
    h->h_src = get32(buf + IP_OFF_SRC);
    h->h_dst = get32(buf + IP_OFF_DST);
    h->h_sent = nullptr;
    if (h->h_nflows == 0 || h->h_nflows > LWT_MAXFLOWS || h->h_flow >= h->h_nflows)
        return -1;
    if (h->h_kind == LWT_END) {
        if (len < lwt_end_packet(h->h_nflows))
            return -1;
        h->h_sent = buf + LWT_OFF_SENT;
    } else if (h->h_kind != LWT_DATA && h->h_kind != LWT_STOP) {
        return -1;
    }
    return 0;
}

uint32_t lwt_end_sent(const lwt_hdr *h, uint16_t flow)
{
    return get32(h->h_sent + 4 * flow);
}
