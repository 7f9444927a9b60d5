/*
 * linkset receive delivery: the SAP classes, the multicast table with its
 * buckets, the fan-out of mc_add/mc_del, copies for group frames, and the
 * failover rule.
 */
#include <sys/dlpi_aggr.h>

#include "linkset_fixture.h"

namespace lstest
{
namespace
{

using RxTest = LinksetTest;

// The first byte 2 leaves the group bit clear, so Me and Peer are unicast; the leading 1 of
// AllHosts sets it. The delivery tests still pass the group flag to linkset_get_str themselves, so
// address and flag can be combined freely.
const std::vector<uint8_t> Me = {2, 0, 0, 0, 0, 1};
const std::vector<uint8_t> Peer = {2, 0, 0, 0, 0, 2};
const std::vector<uint8_t> AllHosts = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};

/* The nth group address (from 0) after 01:00:5e:00:00:00 whose bucket is `bucket`. */
std::vector<uint8_t> in_bucket(uint32_t bucket, size_t nth)
{
    // The search starts at n = 0 and puts its low 24 bits in the last three bytes. nth drops only
    // on a bucket match, since && stops at a mismatch: with nth 1 the first match lowers it to 0
    // and the second is returned. There is no upper bound, so a bucket that no address falls in
    // would loop forever.
    for (uint32_t n = 0;; n++) {
        std::vector<uint8_t> a = {0x01,      0x00, 0x5e, (uint8_t)(n >> 16), (uint8_t)(n >> 8),
                                  (uint8_t)n};
        if (linkseti_crc32_mchash(a.data()) == bucket && nth-- == 0)
            return a;
    }
}

TEST_F(RxTest, BucketIsTheTopByteOfTheAddressCrc)
{
    const uint8_t a[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    // Other tests here build on this number: they ask in_bucket for bucket 38 to get addresses
    // that collide with AllHosts, and index mc_table with it. If the hash changes, those constants
    // must change too.
    EXPECT_EQ(linkseti_crc32_mchash(a), 38u);
    EXPECT_EQ(linkseti_crc32_mchash(slow_multicast_addr), 249u);
}

TEST_F(RxTest, UnicastGoesToTheFirstStreamOfItsClass)
{
    // The arguments are the key, the number of links and the policy, here key 1 over two links
    // with policy 1.
    linkset_t *lsp = aggregation(1, 2, 1);
    make_uppers(3);
    ASSERT_EQ(linkset_reg_sap(lsp, &uppers[0], 0x0800), lsp);
    ASSERT_EQ(linkset_reg_sap(lsp, &uppers[1], 0x0800), lsp);
    ASSERT_EQ(linkset_reg_sap(lsp, &uppers[2], 0x8809), lsp);
    // Two frames are sent so that the count tells a fixed choice from a rotating one: stream 0
    // must get both, although stream 1 registered the same SAP.
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(linkset_get_str(lsp, 0x0800, msg(ether(Me, Peer, 0x0800)), 0, nullptr),
                  LINKSET_RX_TAKEN);
    EXPECT_EQ(uppers[0].got.size(), 2u);
    EXPECT_TRUE(uppers[1].got.empty());

    /* Class 5 also matches the SAP itself. */
    EXPECT_EQ(linkset_get_str(lsp, 0x8809, msg(ether(Me, Peer, 0x8809)), 0, nullptr),
              LINKSET_RX_TAKEN);
    EXPECT_EQ(uppers[2].got.size(), 1u);
    mblk_t *other = msg(ether(Me, Peer, 0x88cc));
    EXPECT_EQ(linkset_get_str(lsp, 0x88cc, other, 0, nullptr), LINKSET_RX_KEPT);
    // LINKSET_RX_KEPT leaves the message with the caller, so the test has to free it. After
    // LINKSET_RX_TAKEN it must not be touched again.
    freemsg(other);

    /* After unregistering, the second stream is the first. */
    EXPECT_EQ(linkset_unreg_sap(lsp, &uppers[0], 0x0800), 0);
    EXPECT_EQ(linkset_get_str(lsp, 0x0800, msg(ether(Me, Peer, 0x0800)), 0, nullptr),
              LINKSET_RX_TAKEN);
    EXPECT_EQ(uppers[1].got.size(), 1u);
    // Bad arguments are refused by return value: a null record gives LINKSET_BADREC, and
    // registering a null stream gives a null record.
    EXPECT_EQ(linkset_unreg_sap(nullptr, &uppers[0], 0x0800), LINKSET_BADREC);
    EXPECT_EQ(linkset_reg_sap(lsp, nullptr, 0x0800), nullptr);
}

TEST_F(RxTest, MulticastGoesAsACopyToTheStreamsOfItsSap)
{
    linkset_t *lsp = aggregation(1, 2, 1);
    make_uppers(2);
    linkset_reg_sap(lsp, &uppers[0], 0x0800);
    linkset_reg_sap(lsp, &uppers[1], 0x86dd);
    // Both streams register the same address under different SAPs, so a match on the address alone
    // cannot pick the receiver. The frame's SAP 0x0800 has to narrow it to stream 0.
    ASSERT_EQ(linkset_reg_mcaddr(lsp, &links[0], &uppers[0], AllHosts.data(), 0x0800), 0);
    ASSERT_EQ(linkset_reg_mcaddr(lsp, &links[0], &uppers[1], AllHosts.data(), 0x86dd), 0);
    mblk_t *mp = msg(ether(AllHosts, Peer, 0x0800));
    // Counted after mp exists, so the original is included. Delivery adds one message and frees
    // one, which brings the total back to this value; a leaked original would leave it one higher.
    size_t before = lw_mblk_outstanding();
    EXPECT_EQ(linkset_get_str(lsp, 0x0800, mp, 1, nullptr), LINKSET_RX_TAKEN);
    ASSERT_EQ(uppers[0].got.size(), 1u);
    EXPECT_NE(uppers[0].got[0], mp); /* a copy: the received message was freed */
    EXPECT_TRUE(uppers[1].got.empty());
    EXPECT_EQ(lw_mblk_outstanding(), before); /* one copy in, the original out */
}

TEST_F(RxTest, BroadcastCopiesGoToEveryStreamOfTheSapAndTheCallerKeepsIt)
{
    linkset_t *lsp = aggregation(1, 2, 1);
    make_uppers(3);
    linkset_reg_sap(lsp, &uppers[0], 0x0806);
    linkset_reg_sap(lsp, &uppers[1], 0x0806);
    linkset_reg_sap(lsp, &uppers[2], 0x0800);
    mblk_t *mp = msg(ether(Bcast, Peer, 0x0806));
    // No stream registered the broadcast address with linkset_reg_mcaddr; the SAP registration
    // alone is enough. LINKSET_RX_COPIED means that the streams got copies and mp still belongs to
    // the caller, unlike a multicast frame, which is consumed.
    EXPECT_EQ(linkset_get_str(lsp, 0x0806, mp, 1, nullptr), LINKSET_RX_COPIED);
    EXPECT_EQ(uppers[0].got.size(), 1u);
    EXPECT_EQ(uppers[1].got.size(), 1u);
    EXPECT_TRUE(uppers[2].got.empty());
    freemsg(mp);

    /* Without the group flag a broadcast is unicast: the first stream gets it. */
    EXPECT_EQ(linkset_get_str(lsp, 0x0806, msg(ether(Bcast, Peer, 0x0806)), 0, nullptr),
              LINKSET_RX_TAKEN);
    EXPECT_EQ(uppers[0].got.size(), 2u);
}

TEST_F(RxTest, GroupFramesNobodyWantsAreDroppedAndSaySo)
{
    linkset_t *lsp = aggregation(1, 2, 1);
    make_uppers(1);
    /* AllHosts is the first address of its bucket: the second is another one there. */
    ASSERT_EQ(in_bucket(38, 0), AllHosts);
    const std::vector<uint8_t> neighbour = in_bucket(38, 1);
    const std::vector<uint8_t> elsewhere = in_bucket(39, 0);
    struct {
        const char *what;
        std::vector<uint8_t> dst;
        uint32_t sap;
        const char *note;
    } cases[] = {
        {"no table", AllHosts, 0x0800, "NOTICE: Mcast Address has no bucket list\n"},
        {"an empty bucket", elsewhere, 0x0800, ""},
        {"not registered", neighbour, 0x0800, "NOTICE: Mcast Address list has no addr match"},
        {"no stream of the SAP", AllHosts, 0x86dd,
         "NOTICE: Mcast Address list has no sap matching\n"},
    };
    // Each case creates its frame inside the call, after this count. An unchanged total together
    // with LINKSET_RX_TAKEN therefore proves that the unwanted frame was freed and not just
    // ignored.
    size_t before = lw_mblk_outstanding();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The order of the cases matters: "no table" has to run first, while mc_table is still
        // null. The second case then registers AllHosts, which creates the table, and the later
        // cases find it there and skip this step.
        if (lsp->mc_table == nullptr && std::string(c.what) != "no table")
            linkset_reg_mcaddr(lsp, &links[0], &uppers[0], AllHosts.data(), 0x0800);
        lw_console_clear();
        EXPECT_EQ(linkset_get_str(lsp, c.sap, msg(ether(c.dst, Peer, (uint16_t)c.sap)), 1, nullptr),
                  LINKSET_RX_TAKEN);
        EXPECT_EQ(lw_mblk_outstanding(), before);
        EXPECT_EQ(console(), c.note);
    }
    EXPECT_TRUE(uppers[0].got.empty());
    /* The notes a partner can provoke at will are written once a second at most. */
    lw_console_clear();
    // The last case of the loop has just written this same note and the clock has not moved since,
    // so the repeat stays silent. Advancing by hz ticks, one second, lets it be written again.
    linkset_get_str(lsp, 0x86dd, msg(ether(AllHosts, Peer, 0x86dd)), 1, nullptr);
    EXPECT_EQ(console(), "");
    lw_advance(hz);
    linkset_get_str(lsp, 0x86dd, msg(ether(AllHosts, Peer, 0x86dd)), 1, nullptr);
    EXPECT_EQ(console(), "NOTICE: Mcast Address list has no sap matching\n");
}

TEST_F(RxTest, EveryLinkHoldsTheAddressOnceFromItsFirstToItsLastStream)
{
    linkset_t *lsp = aggregation(1, 3, 1);
    make_uppers(2);
    const std::vector<std::string> once = {"01:00:5e:00:00:01"};
    /* Registered through link 0, then through link 1; unregistered in the same order. */
    linkset_reg_mcaddr(lsp, &links[0], &uppers[0], AllHosts.data(), 0x0800);
    // The second registration comes through another link and another stream, yet each link must
    // still have been told just once. The links follow the address, not the number of streams that
    // want it.
    linkset_reg_mcaddr(lsp, &links[1], &uppers[1], AllHosts.data(), 0x0800);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(links[i].mc_added, once) << "link " << i;

    // Stream 1 still holds the address, so this first removal must reach no link, not even link 0,
    // through which stream 0 had registered.
    linkset_unreg_mcaddr(lsp, &links[0], &uppers[0], AllHosts.data());
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(links[i].mc_deleted.empty()) << "link " << i << ": still registered";
    linkset_unreg_mcaddr(lsp, &links[1], &uppers[1], AllHosts.data());
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(links[i].mc_deleted, once) << "link " << i;
    /* The last address gone, so is the table. */
    EXPECT_EQ(lsp->mc_table, nullptr);
    EXPECT_EQ(lsp->mc_buckets, 0);
    /* Unregistering what is not there changes nothing. */
    EXPECT_EQ(linkset_unreg_mcaddr(lsp, &links[0], &uppers[0], AllHosts.data()), 0);
    EXPECT_EQ(links[2].mc_deleted, once);
}

TEST_F(RxTest, ALinkGetsTheRegisteredAddressesWhenItJoinsAndGivesThemBackWhenItLeaves)
{
    linkset_t *lsp = aggregation(1, 2, 1);
    make_uppers(1);
    // Link 1 is taken out before the address is registered, so what it learns later can only come
    // from joining again.
    unreg(lsp, 1);
    const std::vector<std::string> once = {"01:00:5e:00:00:01"};
    linkset_reg_mcaddr(lsp, &links[0], &uppers[0], AllHosts.data(), 0x0800);
    EXPECT_TRUE(links[1].mc_added.empty());

    // Link 0 kept the record alive, so registering under key 1 again returns the same record, with
    // its multicast table intact.
    ASSERT_EQ(reg(1, 1), lsp);
    EXPECT_EQ(links[1].mc_added, once) << "told at once on joining";
    unreg(lsp, 1);
    EXPECT_EQ(links[1].mc_deleted, once) << "told again on leaving";
    EXPECT_TRUE(links[0].mc_deleted.empty()) << "the address is still registered";
    // Only link 0 is still a member when the last stream lets go. A second delete on link 1 would
    // make its list two entries long and fail the comparison.
    linkset_unreg_mcaddr(lsp, &links[0], &uppers[0], AllHosts.data());
    EXPECT_EQ(links[0].mc_deleted, once);
    EXPECT_EQ(links[1].mc_deleted, once) << "a link that left is told nothing more";
}

TEST_F(RxTest, ABucketGrowsBySixteenAndFindsEveryAddress)
{
    linkset_t *lsp = aggregation(1, 1, 1);
    make_uppers(1);
    std::vector<std::vector<uint8_t>> same;
    // Seventeen is one more than a first block of sixteen holds, so the last registration forces
    // one growth: room goes from 16 to 32 while count reaches 17. All of them share bucket 38,
    // hence mc_buckets stays 1.
    for (size_t i = 0; i < 17; i++)
        same.push_back(in_bucket(38, i));
    for (auto &a : same)
        ASSERT_EQ(linkset_reg_mcaddr(lsp, &links[0], &uppers[0], a.data(), 0x0800), 0);
    const linkset_mcbucket_t &b = lsp->mc_table[38];
    EXPECT_EQ(b.count, 17u);
    EXPECT_EQ(b.room, 32u);
    EXPECT_EQ(lsp->mc_buckets, 1);
    linkset_reg_sap(lsp, &uppers[0], 0x0800);
    for (auto &a : same)
        EXPECT_EQ(linkset_get_str(lsp, 0x0800, msg(ether(a, Peer, 0x0800)), 1, nullptr),
                  LINKSET_RX_TAKEN);
    EXPECT_EQ(uppers[0].got.size(), 17u);
    /* Freed with the record (the test leaves them registered): TearDown sees no leak. */
}

TEST_F(RxTest, FailoverLeavesEveryFrameToTheDriver)
{
    linkset_t *lsp = aggregation(1, 2, 99);
    make_uppers(1);
    linkset_reg_sap(lsp, &uppers[0], 0x0800);
    // One unicast, one broadcast and one multicast address all go in with the group flag set.
    // AllHosts was never registered, and under policy 1 such a frame is taken and dropped; under
    // policy 99 even that one is kept, so each message is freed here.
    for (auto dst : {Me, Bcast, AllHosts}) {
        mblk_t *mp = msg(ether(dst, Peer, 0x0800));
        EXPECT_EQ(linkset_get_str(lsp, 0x0800, mp, 1, nullptr), LINKSET_RX_KEPT);
        freemsg(mp);
    }
    EXPECT_TRUE(uppers[0].got.empty());
}

TEST_F(RxTest, ACopyThatCannotBeMadeIsSkipped)
{
    linkset_t *lsp = aggregation(2, 1, 1);
    make_uppers(2);
    linkset_reg_sap(lsp, &uppers[0], 0x0806);
    linkset_reg_sap(lsp, &uppers[1], 0x0806);
    mblk_t *mp = msg(ether(Bcast, Peer, 0x0806));
    // Armed only after mp has been allocated, so the failure strikes a copy made during delivery
    // and not the frame itself.
    lw_allocb_fail_next(1);
    EXPECT_EQ(linkset_get_str(lsp, 0x0806, mp, 1, nullptr), LINKSET_RX_COPIED);
    // The sum is checked because the test does not depend on which of the two streams misses out.
    // The other one must still be served.
    EXPECT_EQ(uppers[0].got.size() + uppers[1].got.size(), 1u);
    EXPECT_EQ(console(), "trunk(2) linkset:get_str: failed dupmsg\n");
    freemsg(mp);
}

TEST_F(RxTest, NoMemoryForAnAddressChangesNothing)
{
    linkset_t *lsp = aggregation(1, 2, 1);
    make_uppers(1);
    lw_kmem_fail_next(2);
    EXPECT_EQ(linkset_reg_mcaddr(lsp, &links[0], &uppers[0], AllHosts.data(), 0x0800), ENOMEM);
    // A failed registration must leave nothing to undo: no table stays behind, and link 1 has not
    // been told of an address that no stream holds.
    EXPECT_EQ(lsp->mc_table, nullptr);
    EXPECT_TRUE(links[1].mc_added.empty());
}

} // namespace
} // namespace lstest
