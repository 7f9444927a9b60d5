/*
 * Large TCP segments cut into the MTU frames they stand for (lwseg.h).
 */
#include "lwseg.h"

#include <errno.h>
#include <string.h>

namespace
{

// Cuts one large TCP segment into frames by checking it once and then building each piece from the
// same header template. lwseg_parse fills the layout that lwseg_piece_header relies on without
// checks of its own, so it has to succeed first. The header step leaves an uninverted
// pseudo-header sum in the TCP checksum field, and lwseg_finish sums across that field to complete
// it, so these two run in that order. lwseg_split drives all the steps into the caller's buffer;
// no state is kept between calls.
enum {
    IP4_HLEN_MIN = 20,
    IP4_OFF_TOTLEN = 2,
    IP4_OFF_ID = 4,
    IP4_OFF_PROTO = 9,
    IP4_OFF_CSUM = 10,
    IP4_OFF_SRC = 12, /* source, then destination: 8 bytes */
    IP6_HLEN = 40,
    IP6_OFF_PLEN = 4,
    IP6_OFF_NEXT = 6,
    IP6_OFF_SRC = 8, /* source, then destination: 32 bytes */
    TCP_HLEN_MIN = 20,
    TCP_OFF_SEQ = 4,
    TCP_OFF_DOFF = 12,
    TCP_OFF_FLAGS = 13,
    TCP_OFF_CSUM = 16,
    TCP_PROTO = 6,
};
enum { TCP_FIN = 0x01, TCP_PSH = 0x08, TCP_CWR = 0x80 };

uint16_t get16(const uint8_t *p)
{
    return (uint16_t)(p[0] << 8 | p[1]);
}

void put16(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

uint32_t get32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

void put32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

/* The pseudo-header's sum of a TCP packet of tcplen bytes. */
uint32_t pseudo_sum(int v6, const uint8_t *ip, size_t tcplen)
{
    uint32_t sum = v6 ? lwseg_sum(ip + IP6_OFF_SRC, 32, 0) : lwseg_sum(ip + IP4_OFF_SRC, 8, 0);
    sum += TCP_PROTO;
    sum += (uint32_t)(tcplen >> 16) + (uint32_t)(tcplen & 0xffff);
    return sum;
}

} // namespace

// Adds big-endian 32-bit words; since 65536 leaves remainder 1 modulo 65535, they fold to the same
// checksum as 16-bit words would.
uint32_t lwseg_sum(const uint8_t *p, size_t len, uint32_t sum)
{
    uint64_t acc = sum;
    size_t i = 0;
    for (; i + 4 <= len; i += 4)
        acc += get32(p + i);
    for (; i + 2 <= len; i += 2)
        acc += get16(p + i);
    // An odd last byte counts as the high half of a word: 0xab adds 0xab00. So when sums are
    // chained, only the last run may have an odd length.
    if (i < len)
        acc += (uint32_t)p[i] << 8;
    while (acc >> 32)
        acc = (acc & 0xffffffff) + (acc >> 32);
    return (uint32_t)acc;
}

uint16_t lwseg_fold(uint32_t sum)
{
    // One pass may carry again: 0x1ffff becomes 0x10000, then 1.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return (uint16_t)sum;
}

int lwseg_parse(const lwseg_t *sg, const uint8_t *p, size_t len, size_t l3off, size_t mss_max,
                lwseg_layout_t *sl)
{
    // The length test comes before the subtraction below, which would otherwise wrap.
    if (sg->sg_mss == 0 || sg->sg_mss > mss_max || len <= l3off)
        return EINVAL;
    const uint8_t *ip = p + l3off;
    size_t avail = len - l3off, iphl;
    if (sg->sg_type == LWSEG_TCPV4) {
        if (avail < IP4_HLEN_MIN || ip[0] >> 4 != 4)
            return EINVAL;
        iphl = (size_t)(ip[0] & 0xf) * 4;
        if (iphl < IP4_HLEN_MIN || ip[IP4_OFF_PROTO] != TCP_PROTO ||
            get16(ip + IP4_OFF_TOTLEN) != avail)
            return EINVAL;
    } else if (sg->sg_type == LWSEG_TCPV6) {
        // TCP must follow the fixed header directly, so a packet with extension headers is
        // refused.
        if (avail < IP6_HLEN || ip[0] >> 4 != 6 || ip[IP6_OFF_NEXT] != TCP_PROTO ||
            get16(ip + IP6_OFF_PLEN) != avail - IP6_HLEN)
            return EINVAL;
        iphl = IP6_HLEN;
    } else {
        return EINVAL;
    }
    // The data offset byte read next lies within these 20 bytes.
    if (avail < iphl + TCP_HLEN_MIN)
        return EINVAL;
    size_t tcphl = (size_t)(ip[iphl + TCP_OFF_DOFF] >> 4) * 4;
    if (tcphl < TCP_HLEN_MIN || avail < iphl + tcphl)
        return EINVAL;
    size_t payload = avail - iphl - tcphl;
    // Rounds up: 3000 bytes at an mss of 1460 give 3 pieces. A segment without payload still makes
    // one piece.
    size_t pieces = payload == 0 ? 1 : (payload + sg->sg_mss - 1) / sg->sg_mss;
    if (pieces > LWSEG_PIECES_MAX)
        return EINVAL;
    sl->sl_l3 = l3off;
    sl->sl_l4 = l3off + iphl;
    sl->sl_hdr = l3off + iphl + tcphl;
    sl->sl_len = len;
    sl->sl_pieces = (int)pieces;
    return 0;
}

size_t lwseg_piece_header(const lwseg_t *sg, const lwseg_layout_t *sl, const uint8_t *tpl, int i,
                          uint8_t *out)
{
    size_t payload = sl->sl_len - sl->sl_hdr;
    size_t off = (size_t)i * sg->sg_mss;
    // i must be below sl_pieces, or the subtraction wraps. With 3000 bytes and an mss of 1460,
    // piece 2 starts at 2920 and carries 80.
    size_t plen = payload - off < sg->sg_mss ? payload - off : sg->sg_mss;
    int last = i == sl->sl_pieces - 1;
    int v6 = sg->sg_type == LWSEG_TCPV6;
    memcpy(out, tpl, sl->sl_hdr);
    uint8_t *ip = out + sl->sl_l3;
    uint8_t *tcp = out + sl->sl_l4;
    size_t tcplen = sl->sl_hdr - sl->sl_l4 + plen;
    if (v6) {
        put16(ip + IP6_OFF_PLEN, (uint32_t)tcplen);
    } else {
        size_t iphl = sl->sl_l4 - sl->sl_l3;
        put16(ip + IP4_OFF_TOTLEN, (uint32_t)(iphl + tcplen));
        put16(ip + IP4_OFF_ID, get16(ip + IP4_OFF_ID) + (uint32_t)i);
        // The field must be zero while the header that contains it is summed.
        put16(ip + IP4_OFF_CSUM, 0);
        put16(ip + IP4_OFF_CSUM, (uint16_t)~lwseg_fold(lwseg_sum(ip, iphl, 0)));
    }
    put32(tcp + TCP_OFF_SEQ, get32(tcp + TCP_OFF_SEQ) + (uint32_t)off);
    if (!last)
        tcp[TCP_OFF_FLAGS] &= (uint8_t) ~(TCP_FIN | TCP_PSH);
    if (i != 0)
        tcp[TCP_OFF_FLAGS] &= (uint8_t)~TCP_CWR;
    // Replaces the sender's sum, which covered the length of the whole segment, with one for this
    // piece.
    put16(tcp + TCP_OFF_CSUM, lwseg_fold(pseudo_sum(v6, ip, tcplen)));
    return plen;
}

void lwseg_finish(uint8_t *hdr, size_t l4, size_t hdrlen, const uint8_t *payload, size_t plen)
{
    /* The TCP header is whole 32-bit words: the payload's sum goes on from it. */
    uint32_t sum = lwseg_sum(payload, plen, lwseg_sum(hdr + l4, hdrlen - l4, 0));
    put16(hdr + l4 + TCP_OFF_CSUM, (uint16_t)~lwseg_fold(sum));
}

int lwseg_split(const lwseg_t *sg, const uint8_t *frame, size_t len, size_t mss_max, uint8_t *out,
                size_t room, const uint8_t **v, size_t *vlen, int max)
{
    lwseg_layout_t sl;
    if (lwseg_parse(sg, frame, len, LWSEG_ETHER, mss_max, &sl) != 0 || sl.sl_pieces > max)
        return -1;
    // Headers are repeated for each piece, the payload is copied once: 3 pieces with 54 header
    // bytes and 3000 of payload need 3162. Nothing has been written when this fails.
    if ((size_t)sl.sl_pieces * sl.sl_hdr + (len - sl.sl_hdr) > room)
        return -1;
    size_t at = 0;
    for (int i = 0; i < sl.sl_pieces; i++) {
        uint8_t *f = out + at;
        size_t plen = lwseg_piece_header(sg, &sl, frame, i, f);
        const uint8_t *src = frame + sl.sl_hdr + (size_t)i * sg->sg_mss;
        memcpy(f + sl.sl_hdr, src, plen);
        lwseg_finish(f, sl.sl_l4, sl.sl_hdr, f + sl.sl_hdr, plen);
        // The pointers lead into out, so they last only as long as that buffer.
        v[i] = f;
        vlen[i] = sl.sl_hdr + plen;
        at += vlen[i];
    }
    return sl.sl_pieces;
}
