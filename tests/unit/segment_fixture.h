/*
 * Large TCP segments for tests: a framed segment as a sender's stack leaves
 * it (partial checksum), and a check of the MTU frames it is cut into that
 * computes every checksum on its own.
 */
#ifndef LW_TEST_SEGMENT_FIXTURE_H
#define LW_TEST_SEGMENT_FIXTURE_H

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <vector>

namespace segfix
{

enum { ETHER = 14, FIN = 0x01, PSH = 0x08, ACK = 0x10, CWR = 0x80 };

inline uint16_t rd16(const uint8_t *p)
{
    return (uint16_t)(p[0] << 8 | p[1]);
}

inline uint32_t rd32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

/* One's complement sum of 16-bit words, the plain way. */
inline uint32_t sum16(const uint8_t *p, size_t n, uint32_t s = 0)
{
    for (size_t i = 0; i < n; i += 2)
        s += (uint32_t)(p[i] << 8) | (i + 1 < n ? p[i + 1] : 0);
    return s;
}

inline uint16_t fold(uint32_t s)
{
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return (uint16_t)s;
}

/* The TCP checksum over pseudo-header and segment verifies (sums to all ones). */
inline bool tcp_ok(const uint8_t *ip, bool v6, const uint8_t *tcp, size_t tcplen)
{
    uint32_t s = v6 ? sum16(ip + 8, 32) : sum16(ip + 12, 8);
    s += 6 + (uint32_t)tcplen;
    s = sum16(tcp, tcplen, s);
    return fold(s) == 0xffff;
}

struct segment {
    std::vector<uint8_t> frame;   /* Ethernet header, IP, TCP, payload */
    std::vector<uint8_t> payload; /* the TCP payload alone */
    size_t hdr;                   /* Ethernet + IP + TCP */
    bool v6;
    uint32_t seq;
    uint16_t id;
    uint8_t flags;
};

/*
 * A framed segment of n payload bytes from 10.0.0.1 (fe80::1) to 10.0.0.2
 * (fe80::2), TCP flags as given, its TCP checksum the pseudo-header's sum
 * of the whole as a stack leaves it for the hardware.  tcpopt: option bytes.
 */
inline segment make_segment(bool v6, size_t n, uint8_t flags, size_t tcpopt = 12)
{
    segment s{};
    s.v6 = v6;
    s.seq = 0xfffff000u; /* the sequence wraps inside the segment */
    s.id = 0xfffe;
    s.flags = flags;
    size_t iphl = v6 ? 40 : 20, tcphl = 20 + tcpopt;
    s.hdr = ETHER + iphl + tcphl;
    s.frame.assign(s.hdr + n, 0);
    uint8_t *f = s.frame.data();
    const uint8_t dst[6] = {2, 0, 0, 0, 0, 0xb}, src[6] = {2, 0, 0, 0, 0, 0xa};
    memcpy(f, dst, 6);
    memcpy(f + 6, src, 6);
    f[12] = v6 ? 0x86 : 0x08;
    f[13] = v6 ? 0xdd : 0x00;
    uint8_t *ip = f + ETHER;
    size_t tcplen = tcphl + n;
    if (v6) {
        ip[0] = 0x60;
        ip[4] = (uint8_t)(tcplen >> 8);
        ip[5] = (uint8_t)tcplen;
        ip[6] = 6;
        ip[7] = 64;
        ip[8] = 0xfe, ip[9] = 0x80, ip[23] = 1;
        ip[24] = 0xfe, ip[25] = 0x80, ip[39] = 2;
    } else {
        size_t tot = iphl + tcplen;
        ip[0] = 0x45;
        ip[2] = (uint8_t)(tot >> 8);
        ip[3] = (uint8_t)tot;
        ip[4] = (uint8_t)(s.id >> 8);
        ip[5] = (uint8_t)s.id;
        ip[6] = 0x40;
        ip[8] = 64;
        ip[9] = 6;
        ip[12] = 10, ip[15] = 1;
        ip[16] = 10, ip[19] = 2;
    }
    uint8_t *tcp = ip + iphl;
    tcp[0] = 0x30, tcp[1] = 0x39, tcp[2] = 0x15, tcp[3] = 0xe0;
    for (int i = 0; i < 4; i++)
        tcp[4 + i] = (uint8_t)(s.seq >> (24 - 8 * i));
    tcp[12] = (uint8_t)((tcphl / 4) << 4);
    tcp[13] = flags;
    tcp[14] = 0xff;
    for (size_t i = 0; i < tcpopt; i++)
        tcp[20 + i] = i % 4 == 3 ? 0 : 1; /* no-ops and ends */
    for (size_t i = 0; i < n; i++)
        f[s.hdr + i] = (uint8_t)(i * 7 + i / 251);
    uint32_t ps = v6 ? sum16(ip + 8, 32) : sum16(ip + 12, 8);
    uint16_t partial = fold(ps + 6 + (uint32_t)tcplen);
    tcp[16] = (uint8_t)(partial >> 8);
    tcp[17] = (uint8_t)partial;
    s.payload.assign(s.frame.begin() + (long)s.hdr, s.frame.end());
    return s;
}

/*
 * The frames a segment stands for, each a whole Ethernet frame, check out:
 * each fits the piece size, its IP and TCP lengths, identification,
 * sequence number, flags and checksums are its own, and their payloads
 * together are the segment's.
 */
inline void expect_pieces(const segment &s, size_t mss, const std::vector<std::vector<uint8_t>> &fr)
{
    size_t n = s.payload.size();
    size_t want = n == 0 ? 1 : (n + mss - 1) / mss;
    ASSERT_EQ(fr.size(), want);
    std::vector<uint8_t> got;
    size_t iphl = s.v6 ? 40 : 20;
    for (size_t i = 0; i < fr.size(); i++) {
        SCOPED_TRACE("piece " + std::to_string(i));
        const std::vector<uint8_t> &f = fr[i];
        ASSERT_GE(f.size(), s.hdr);
        size_t plen = f.size() - s.hdr;
        EXPECT_EQ(plen, i + 1 < want ? mss : n - mss * (want - 1));
        EXPECT_EQ(memcmp(f.data(), s.frame.data(), ETHER), 0);
        const uint8_t *ip = f.data() + ETHER;
        const uint8_t *tcp = ip + iphl;
        size_t tcplen = f.size() - ETHER - iphl;
        if (s.v6) {
            EXPECT_EQ(rd16(ip + 4), tcplen);
        } else {
            EXPECT_EQ(rd16(ip + 2), iphl + tcplen);
            EXPECT_EQ(rd16(ip + 4), (uint16_t)(s.id + i));
            EXPECT_EQ(fold(sum16(ip, iphl)), 0xffff) << "IP header checksum";
        }
        EXPECT_EQ(rd32(tcp + 4), (uint32_t)(s.seq + i * mss));
        bool last = i + 1 == want;
        EXPECT_EQ(tcp[13] & (FIN | PSH), last ? s.flags & (FIN | PSH) : 0);
        EXPECT_EQ(tcp[13] & CWR, i == 0 ? s.flags & CWR : 0);
        EXPECT_EQ(tcp[13] & ACK, s.flags & ACK);
        EXPECT_TRUE(tcp_ok(ip, s.v6, tcp, tcplen)) << "TCP checksum";
        got.insert(got.end(), f.begin() + (long)s.hdr, f.end());
    }
    EXPECT_EQ(got, s.payload);
}

} // namespace segfix

#endif /* LW_TEST_SEGMENT_FIXTURE_H */
