/*
 * Large TCP segments cut into the frames they stand for, and the segments
 * that are refused.
 */
#include "lwseg.h"
#include "segment_fixture.h"

#include <gtest/gtest.h>

#include <errno.h>

#include <vector>

namespace
{

using segfix::ACK;
using segfix::CWR;
using segfix::FIN;
using segfix::PSH;

// Cuts the whole segment under a piece limit of 1460 and copies each resulting frame into its own
// vector, so the result doesn't depend on the static buffer, which the next call reuses. A count
// of zero or less skips the copy loop and gives an empty result, so callers check count first.
std::vector<std::vector<uint8_t>> split(const segfix::segment &s, uint16_t mss, int *count)
{
    // The partial flag matches make_segment, which leaves only the folded pseudo-header sum in the
    // TCP checksum field.
    lwseg_t sg = {mss, (uint8_t)(s.v6 ? LWSEG_TCPV6 : LWSEG_TCPV4), LWSEG_F_PARTIAL};
    static uint8_t out[4 * LWSEG_FRAME_MAX];
    const uint8_t *v[LWSEG_PIECES_MAX];
    size_t vl[LWSEG_PIECES_MAX];
    *count = lwseg_split(&sg, s.frame.data(), s.frame.size(), 1460, out, sizeof(out), v, vl,
                         LWSEG_PIECES_MAX);
    std::vector<std::vector<uint8_t>> fr;
    for (int i = 0; i < *count; i++)
        fr.emplace_back(v[i], v[i] + vl[i]);
    return fr;
}

TEST(Segment, CutsIntoCompleteFramesOfTheirOwn)
{
    // The first payload fills the largest IPv4 total length, 65535, after 20 bytes of IP and 32 of
    // TCP header: 65483 bytes make 45 pieces of 1448 and one of 323. The second makes ten pieces
    // of 999 and one of 11.
    struct {
        const char *what;
        bool v6;
        size_t payload;
        uint16_t mss;
        uint8_t flags;
        size_t tcpopt;
    } cases[] = {
        {"IPv4, 64 KB, last piece short", false, 65535 - 20 - 32, 1448, ACK | PSH | FIN, 12},
        {"IPv4, odd piece size, odd TCP header", false, 10001, 999, ACK | CWR | PSH, 0},
        {"IPv6, pieces exactly full", true, 4 * 1428, 1428, ACK | PSH, 12},
        {"IPv6, one piece", true, 100, 1428, ACK | CWR | FIN, 12},
        {"no payload", false, 0, 1448, ACK | FIN, 12},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        segfix::segment s = segfix::make_segment(c.v6, c.payload, c.flags, c.tcpopt);
        int n = 0;
        std::vector<std::vector<uint8_t>> fr = split(s, c.mss, &n);
        ASSERT_GT(n, 0);
        segfix::expect_pieces(s, c.mss, fr);
    }
}

TEST(Segment, RefusesWhatIsNotAWholeTcpSegmentOfItsKind)
{
    segfix::segment good = segfix::make_segment(false, 3000, ACK);
    struct {
        const char *what;
        uint8_t type;
        uint16_t mss;
        size_t mss_max;
        size_t cut; /* bytes taken off the end */
        // Offsets count from the start of the Ethernet header, so 14 + 9 is the IPv4 protocol
        // byte.
        size_t at;  /* a byte set to value (0: none) */
        uint8_t value;
    } cases[] = {
        {"piece size 0", LWSEG_TCPV4, 0, 1460, 0, 0, 0},
        {"piece size above the limit", LWSEG_TCPV4, 1461, 1460, 0, 0, 0},
        {"IPv6 kind for an IPv4 packet", LWSEG_TCPV6, 1448, 1460, 0, 0, 0},
        {"IP length disagrees", LWSEG_TCPV4, 1448, 1460, 1, 0, 0},
        {"UDP", LWSEG_TCPV4, 1448, 1460, 0, 14 + 9, 17},
        {"IP header length below 20", LWSEG_TCPV4, 1448, 1460, 0, 14, 0x44},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy per case keeps one case's damage out of the next.
        std::vector<uint8_t> f = good.frame;
        f.resize(f.size() - c.cut);
        if (c.at != 0)
            f[c.at] = c.value;
        lwseg_t sg = {c.mss, c.type, LWSEG_F_PARTIAL};
        lwseg_layout_t sl;
        EXPECT_EQ(lwseg_parse(&sg, f.data(), f.size(), 14, c.mss_max, &sl), EINVAL);
    }
    /* A TCP header that says it is longer than the packet. */
    std::vector<uint8_t> f(good.frame.begin(), good.frame.begin() + 14 + 20 + 40);
    // The IP length is set to the 20 + 40 bytes kept, so it agrees with the shortened frame; the
    // TCP header then claims 15 words, 60 bytes, where 40 remain.
    f[14 + 2] = 0, f[14 + 3] = 60;
    f[14 + 20 + 12] = 0xf0;
    lwseg_t sg = {1448, LWSEG_TCPV4, LWSEG_F_PARTIAL};
    lwseg_layout_t sl;
    EXPECT_EQ(lwseg_parse(&sg, f.data(), f.size(), 14, 1460, &sl), EINVAL);
    /* More pieces than a segment may have. */
    lwseg_t tiny = {1, LWSEG_TCPV4, LWSEG_F_PARTIAL};
    // At one byte each, the 3000 payload bytes would need 3000 pieces.
    EXPECT_EQ(lwseg_parse(&tiny, good.frame.data(), good.frame.size(), 14, 1460, &sl), EINVAL);
    lwseg_t ok = {1448, LWSEG_TCPV4, LWSEG_F_PARTIAL};
    // The undamaged segment parses, so the refusals above come from what each case changed. Its
    // 3000 bytes split as 1448 + 1448 + 104.
    ASSERT_EQ(lwseg_parse(&ok, good.frame.data(), good.frame.size(), 14, 1460, &sl), 0);
    EXPECT_EQ(sl.sl_pieces, 3);
    EXPECT_EQ(sl.sl_hdr, good.hdr);
}

} // namespace
