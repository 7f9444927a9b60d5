/*
 * The IP layer's coalescing of received TCP segments before the TAP device:
 * which arrivals make one run, and the segment a run becomes.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include <lw/kernel.h>
#include <sys/dlpi.h>
#include <sys/strsun.h>

#include "ip_impl.h"
#include "lwseg.h"
#include "segment_fixture.h"

namespace
{

using segfix::ACK;
using segfix::PSH;

/* A DL_UNITDATA_IND of a whole frame, as a NIC driver sends it up. */
mblk_t *indication(const std::vector<uint8_t> &f)
{
    // Room for the primitive and two 8-byte addresses, each a 6-byte MAC address with the 2-byte
    // type after it.
    size_t size = sizeof(dl_unitdata_ind_t) + 16;
    mblk_t *mp = allocb(size, BPRI_MED);
    DB_TYPE(mp) = M_PROTO;
    memset(mp->b_rptr, 0, size);
    dl_unitdata_ind_t ui{};
    ui.dl_primitive = DL_UNITDATA_IND;
    ui.dl_dest_addr_length = ui.dl_src_addr_length = 8;
    ui.dl_dest_addr_offset = sizeof(ui);
    ui.dl_src_addr_offset = sizeof(ui) + 8;
    memcpy(mp->b_rptr, &ui, sizeof(ui));
    // Destination and source come from frame bytes 0 and 6; both get the type from bytes 12 and 13
    // appended.
    memcpy(mp->b_rptr + sizeof(ui), f.data(), 6);
    memcpy(mp->b_rptr + sizeof(ui) + 6, f.data() + 12, 2);
    memcpy(mp->b_rptr + sizeof(ui) + 8, f.data() + 6, 6);
    memcpy(mp->b_rptr + sizeof(ui) + 14, f.data() + 12, 2);
    mp->b_wptr += size;
    // The data block leaves out the 14-byte Ethernet header, so its b_rptr is at the IP header.
    mblk_t *dp = allocb(f.size() - 14, BPRI_MED);
    memcpy(dp->b_wptr, f.data() + 14, f.size() - 14);
    dp->b_wptr += f.size() - 14;
    mp->b_cont = dp;
    return mp;
}

/* The frames of a segment, cut as a wire of MTU frames carries them. */
std::vector<std::vector<uint8_t>> pieces(const segfix::segment &s, uint16_t mss)
{
    lwseg_t sg = {mss, (uint8_t)(s.v6 ? LWSEG_TCPV6 : LWSEG_TCPV4), LWSEG_F_PARTIAL};
    // Every call reuses this buffer, so the pieces are copied into vectors of their own before
    // returning.
    static uint8_t out[4 * LWSEG_FRAME_MAX];
    const uint8_t *v[LWSEG_PIECES_MAX];
    size_t vl[LWSEG_PIECES_MAX];
    int n = lwseg_split(&sg, s.frame.data(), s.frame.size(), 1460, out, sizeof(out), v, vl,
                        LWSEG_PIECES_MAX);
    std::vector<std::vector<uint8_t>> fr;
    // A count of zero or less from the split gives an empty result.
    for (int i = 0; i < n; i++)
        fr.emplace_back(v[i], v[i] + vl[i]);
    return fr;
}

/* Cuts arrivals into runs as the IP layer's read service does: their lengths. */
std::vector<int> runs(std::vector<mblk_t *> arrived, std::vector<mblk_t *> *made)
{
    std::vector<int> lens;
    size_t i = 0;
    while (i < arrived.size()) {
        // The head is taken unconditionally, so each turn makes progress. A message that is no
        // candidate forms a run of one, and one that does not follow stays at i to head the next
        // run.
        std::vector<mblk_t *> run = {arrived[i++]};
        if (ip::ip_coalesce_candidate(run[0])) {
            while (i < arrived.size() &&
                   ip::ip_coalesce_follows(run.data(), (int)run.size(), arrived[i]))
                run.push_back(arrived[i++]);
        }
        lens.push_back((int)run.size());
        // Runs of one go through ip_coalesce too. Only its results are kept for freeing, so the
        // fixture's leak check also requires that the messages merged into a run are not left
        // behind.
        made->push_back(ip::ip_coalesce(run.data(), (int)run.size()));
    }
    return lens;
}

class IpCoalesce : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_EQ(lw_boot(nullptr), 0); }
    void TearDown() override
    {
        // The results must be freed before the outstanding blocks are counted, and both come
        // before the halt.
        for (mblk_t *mp : made)
            freemsg(mp);
        EXPECT_EQ(lw_mblk_outstanding(), 0u);
        lw_halt();
    }
    std::vector<mblk_t *> made;
};

TEST_F(IpCoalesce, TheFramesOfOneSegmentInOrderBecomeItAgain)
{
    for (bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        segfix::segment s = segfix::make_segment(v6, 20000, ACK | PSH);
        // The IPv6 header is 20 bytes longer than the IPv4 one, so the MSS is 20 less. The 20000
        // bytes make 14 pieces over IPv4 and 15 over IPv6, the last holding just 8 bytes (14 *
        // 1428 = 19992).
        const uint16_t mss = v6 ? 1428 : 1448;
        std::vector<mblk_t *> in;
        for (const auto &f : pieces(s, mss))
            in.push_back(indication(f));
        // made also holds the results of the previous turn; this index finds the one added now.
        size_t before = made.size();
        ASSERT_EQ(runs(in, &made), std::vector<int>{(int)in.size()});
        mblk_t *dp = made[before]->b_cont;
        EXPECT_EQ(DB_LSOMSS(dp), mss);
        EXPECT_EQ(DB_LSOTYPE(dp), v6 ? LWSEG_TCPV6 : LWSEG_TCPV4);
        std::vector<uint8_t> got(dp->b_rptr, dp->b_wptr);
        std::vector<uint8_t> want(s.frame.begin() + 14, s.frame.end());
        ASSERT_EQ(got.size(), want.size());
        // A valid IPv4 header sums to 0xffff with its checksum included. Bytes 10 and 11, the
        // checksum itself, are then cleared on both sides to leave them out of the comparison.
        if (!v6) {
            EXPECT_EQ(segfix::fold(segfix::sum16(got.data(), 20)), 0xffff) << "IP header checksum";
            got[10] = got[11] = want[10] = want[11] = 0;
        }
        // The same segment, its TCP checksum the pseudo-header's sum again, PSH kept.
        EXPECT_EQ(got, want);
    }
}

TEST_F(IpCoalesce, ARunEndsWhereTheFlowOrTheOrderOrTheDataBreaks)
{
    segfix::segment s = segfix::make_segment(false, 6 * 1448, ACK);
    std::vector<std::vector<uint8_t>> p = pieces(s, 1448); // six full pieces
    std::vector<uint8_t> other = p[2];
    other[14 + 20 + 1] ^= 1; // another destination port
    std::vector<uint8_t> bad = p[3];
    bad.back() ^= 0xff; // a byte the checksum does not cover any more
    // Two full pieces and a third of 100 bytes.
    segfix::segment shorter = segfix::make_segment(false, 2 * 1448 + 100, ACK);
    std::vector<std::vector<uint8_t>> q = pieces(shorter, 1448);
    std::vector<uint8_t> ping = p[0];
    ping[14 + 9] = 1; // not TCP

    // The run lengths add up to the number of arrivals. Out of order, p[1] follows p[0] but p[3]
    // does not follow p[1]; p[2] and p[4] do not continue the message before them either, hence 2,
    // 1, 1, 1.
    struct {
        const char *what;
        std::vector<std::vector<uint8_t>> arrived;
        std::vector<int> runs;
    } cases[] = {
        {"out of order", {p[0], p[1], p[3], p[2], p[4]}, {2, 1, 1, 1}},
        {"another flow between", {p[0], p[1], other, p[2], p[3]}, {2, 1, 2}},
        {"a corrupted piece", {p[0], p[1], p[2], bad, p[4]}, {3, 1, 1}},
        {"a short piece ends it", {q[0], q[1], q[2], p[0]}, {3, 1}},
        {"not TCP", {ping, p[1], p[2]}, {1, 2}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<mblk_t *> in;
        for (const auto &f : c.arrived)
            in.push_back(indication(f));
        EXPECT_EQ(runs(in, &made), c.runs);
    }
}

} // namespace
