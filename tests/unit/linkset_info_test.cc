/*
 * linkset side of AGGR_IOC_DRIVER, driven through a stream as a driver does,
 * and the accessors beside it.
 */
#include "linkset_fixture.h"

namespace lstest
{
namespace
{

using InfoTest = LinksetTest;

// Reads the policy word that linkset writes back as the first payload word, right after the
// information header.
uint32_t reply_word(const std::vector<uint8_t> &back)
{
    // EXPECT_GE only records a failure and goes on, so the size is tested again below before
    // indexing. A short reply then yields 0 instead of a read past the end.
    EXPECT_GE(back.size(), AGGR_INFO_HDR_SIZE + 4u);
    return back.size() >= AGGR_INFO_HDR_SIZE + 4 ? aggr_info_word_get(&back[AGGR_INFO_HDR_SIZE])
                                                 : 0;
}

// Type 6 is the one setting accepted here with a null record. Its value travels in the header's
// version field, so the block has no payload.
TEST_F(InfoTest, VersionIsTakenBeforeTheDriverRegisters)
{
    EXPECT_EQ(ioc(nullptr, nullptr, 0, info_block(AGGR_IOC_SETINFO, 6, 0, 0, {}, 4)), 0);
    EXPECT_EQ(tr_version, 4u);
    /* Version 0 is acknowledged and changes nothing. */
    EXPECT_EQ(ioc(nullptr, nullptr, 0, info_block(AGGR_IOC_SETINFO, 6, 0, 0, {}, 0)), 0);
    EXPECT_EQ(tr_version, 4u);
    /* Any other setting needs a record, and is refused without a word. */
    EXPECT_EQ(ioc(nullptr, nullptr, 0, info_block(AGGR_IOC_SETINFO, 3, 0, 0, word(10))), EINVAL);
    // SetUp cleared the console after loading linkset, so an empty console covers all three ioctls
    // of this test.
    EXPECT_EQ(console(), "");
}

// Each case registers its own number of links under key 6, asks for a policy, and expects the
// policy really applied both in the reply and in the record. The number of links matters: 99 stays
// 99 with two links but becomes 1 with three.
TEST_F(InfoTest, PolicyInForceComesBackInTheAcknowledgement)
{
    struct {
        int links;
        uint32_t asked;
        uint32_t applied;
        const char *text;
    } cases[] = {
        {2, 2, 2, ""},
        {2, 99, 99,
         "NOTICE: Policy 99 is a special policy for Switch-server layer 2 failover ONLY"},
        {3, 99, 1,
         "NOTICE: Policy 99 is a special policy for Switch-server layer 2 failover ONLY"
         "NOTICE: Policy 99 is valid ONLY when 2(Max) links are aggregated. Please re-aggregate "
         "with 2 (MAX) links only"},
        {2, 5, 5, ""},
        {2, 7, 1,
         "trunk(6) linkset_ioc: Policy 7 not within supported range(0 - 5), Using default "
         "Policy 1\n"},
    };
    // All doubles are made before the first reg, because linkset keeps the address of each one.
    // Growing the vector later could move them and leave registered pointers dangling.
    make_links(3);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.asked);
        linkset_t *lsp = nullptr;
        for (int i = 0; i < c.links; i++)
            lsp = reg(6, i);
        // Cleared after registering, so the comparison below sees just what the ioctl printed.
        lw_console_clear();
        std::vector<uint8_t> back;
        ASSERT_EQ(
            ioc(lsp, &links[0], 10, info_block(AGGR_IOC_SETINFO, 2, 6, 10, word(c.asked)), &back),
            0);
        EXPECT_EQ(reply_word(back), c.applied);
        EXPECT_EQ(linkseti_ld(lsp->policy), (int32_t)c.applied);
        EXPECT_EQ(console(), c.text);
        // Unregistering lets the next case start with exactly its own links. If the ASSERT above
        // leaves early, reset in TearDown unregisters the rest from regs.
        for (int i = 0; i < c.links; i++)
            unreg(lsp, i);
    }
}

TEST_F(InfoTest, MismatchesAreRefusedWithThreeLines)
{
    make_links(1);
    linkset_t *lsp = reg(6, 0);
    struct {
        const char *what;
        std::vector<uint8_t> block;
        // What the block's header claims. The expected console text prints these beside the
        // record's own port 10 and key 6, also when both agree and the fault lies in length or
        // offset.
        uint32_t hdr_port, hdr_key;
    } cases[] = {
        {"key 5 to a record of key 6", info_block(AGGR_IOC_SETINFO, 2, 5, 10, word(1)), 10, 5},
        {"port 11 to port 10", info_block(AGGR_IOC_SETINFO, 2, 6, 11, word(1)), 11, 6},
        {"length 4 in a block of 42",
         [] {
             // The header goes on announcing 4 payload bytes, but the cut to 42 leaves at most two
             // after it.
             auto b = info_block(AGGR_IOC_SETINFO, 3, 6, 10, word(1));
             b.resize(42);
             return b;
         }(),
         10, 6},
        {"a policy without its word", info_block(AGGR_IOC_SETINFO, 2, 6, 10, {}), 10, 6},
        {"offset past the block",
         [] {
             // Overwrites the header's offset in place, with the rest left valid. Adding the
             // length gives 0xfffffff4, which does not wrap in 32 bits and lies far beyond the
             // block.
             auto b = info_block(AGGR_IOC_SETINFO, 2, 6, 10, word(1));
             uint32_t off = 0xfffffff0;
             memcpy(&b[36], &off, 4);
             return b;
         }(),
         10, 6},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        lw_console_clear();
        EXPECT_EQ(ioc(lsp, &links[0], 10, c.block), EINVAL);
        char want[256];
        snprintf(want, sizeof(want),
                 "trunk(6) linkset_ioc: mblk/port/key mismatch\n"
                 "trunk(6) linkset_ioc: aggr_port=%u port=10\n"
                 "trunk(6) linkset_ioc: aggr_key=%u linkset_key=6\n",
                 c.hdr_port, c.hdr_key);
        EXPECT_EQ(console(), want);
    }
    EXPECT_EQ(linkseti_ld(lsp->policy), 1);
}

TEST_F(InfoTest, ABlockShorterThanTheHeaderIsMalformed)
{
    make_links(1);
    linkset_t *lsp = reg(6, 0);
    auto b = info_block(AGGR_IOC_SETINFO, 2, 6, 10, word(1));
    b.resize(39);
    // One byte short of a full header. ioc sends the block's size as the ioctl length and adds its
    // spare room separately, so linkset really receives 39 bytes.
    EXPECT_EQ(ioc(lsp, &links[0], 10, b), EINVAL);
    EXPECT_EQ(console(), "trunk linkset_ioc: malformed mblk\n");
}

// Type 1 acts on the link whose device pointer comes with the ioctl: word 1 puts it in the active
// set, word 0 takes it out.
TEST_F(InfoTest, CollectingAndDistributingSwitchesTheActiveSet)
{
    make_links(2);
    linkset_t *lsp = reg(6, 0);
    reg(6, 1);
    ASSERT_EQ(ioc(lsp, &links[1], 20, info_block(AGGR_IOC_SETINFO, 1, 6, 20, word(1))), 0);
    EXPECT_EQ(lsp->active_count, 1u);
    EXPECT_EQ(lsp->active_links[0].dev, &links[1]);
    // Comparing whole vectors also proves the callback ran once. The joining link is activated
    // with the record's key, while the notification is checked on the other link.
    EXPECT_EQ(links[1].activated, std::vector<int32_t>{6});
    EXPECT_EQ(links[0].notes, std::vector<int32_t>{16});
    ASSERT_EQ(ioc(lsp, &links[1], 20, info_block(AGGR_IOC_SETINFO, 1, 6, 20, word(0))), 0);
    EXPECT_EQ(lsp->active_count, 0u);

    // Key and port match the record, so the refusal can come only from the device pointer, which
    // was never registered.
    fake_link stranger;
    lw_console_clear();
    EXPECT_EQ(ioc(lsp, &stranger, 20, info_block(AGGR_IOC_SETINFO, 1, 6, 20, word(1))), EINVAL);
    EXPECT_EQ(console(),
              "trunk(6) update_act_links: Cannot find this link in linkset link structure\n"
              "trunk(6) linkset_ioc: Cannot find dev ptr\n");
}

TEST_F(InfoTest, HeadMustBeARegisteredLink)
{
    make_links(2);
    linkset_t *lsp = reg(6, 0);
    reg(6, 1);
    // No payload is needed: the new head is the device the ioctl arrives with.
    EXPECT_EQ(ioc(lsp, &links[1], 20, info_block(AGGR_IOC_SETINFO, 7, 6, 20)), 0);
    EXPECT_EQ(linkset_get_trunkhead(lsp), &links[1]);
    fake_link stranger;
    EXPECT_EQ(ioc(lsp, &stranger, 20, info_block(AGGR_IOC_SETINFO, 7, 6, 20)), EINVAL);
    // The refused request leaves the earlier head in place.
    EXPECT_EQ(linkset_get_trunkhead(lsp), &links[1]);
}

TEST_F(InfoTest, UnknownTypesAndCommandsAreRefused)
{
    make_links(1);
    linkset_t *lsp = reg(6, 0);
    // Key 6 and port 10 match the record in each block, so the type or command is what gets
    // refused.
    for (auto b : {info_block(AGGR_IOC_SETINFO, 5, 6, 10), info_block(AGGR_IOC_SETINFO, 8, 6, 10),
                   info_block(AGGR_IOC_GETINFO, 259, 6, 10, std::vector<uint8_t>(64)),
                   info_block(18, 1, 6, 10, word(1))})
        EXPECT_EQ(ioc(lsp, &links[0], 10, b), EINVAL);
    /* The delay and the control stream are taken and change nothing. */
    EXPECT_EQ(ioc(lsp, &links[0], 10, info_block(AGGR_IOC_SETINFO, 3, 6, 10, word(10))), 0);
    EXPECT_EQ(ioc(lsp, &links[0], 10, info_block(AGGR_IOC_SETINFO, 4, 6, 10)), 0);
}

// Builds the payload of a hash query. The source addresses stay zero; dst_mac must hold at least 6
// bytes, and dst_ip must fit the address field.
std::vector<uint8_t> hash_query(std::vector<uint8_t> dst_mac, uint16_t dfam,
                                std::vector<uint8_t> dst_ip)
{
    aggr_hash_info hi;
    memset(&hi, 0, sizeof(hi));
    memcpy(hi.dst_mac, dst_mac.data(), 6);
    hi.dst_addr.family = dfam;
    memcpy(hi.dst_addr.addr, dst_ip.data(), dst_ip.size());
    // No link has this port, so a port in the reply must have been filled in by linkset.
    hi.port = -1;
    std::vector<uint8_t> b(sizeof(hi));
    aggr_hash_info_put(b.data(), &hi);
    return b;
}

TEST_F(InfoTest, HashQueryAnswersPortAndName)
{
    // Both links are active, with ports 10 and 20, and policy 3 is in force.
    linkset_t *lsp = aggregation(6, 2, 3);
    std::vector<uint8_t> back;
    ASSERT_EQ(ioc(lsp, &links[0], 10,
                  info_block(AGGR_IOC_GETINFO, 258, 6, 10,
                             hash_query({2, 0, 0, 0, 0, 9}, AGGR_AF_INET, {10, 0, 0, 7})),
                  &back),
              0);
    ASSERT_EQ(back.size(), AGGR_INFO_HDR_SIZE + AGGR_HASH_INFO_LEN);
    aggr_hash_info hi;
    aggr_hash_info_get(&back[AGGR_INFO_HDR_SIZE], &hi);
    // 13 is odd, so with two active links it selects the second one, whose port is 20.
    EXPECT_EQ(hi.port, 20); /* 10 ^ 0 ^ 0 ^ 7 = 13: entry 1 */
    EXPECT_STREQ(hi.name, "fake");
}

TEST_F(InfoTest, HashQueryWithoutActiveLinksIsRefused)
{
    make_links(1);
    // Registering alone does not activate a link, so the active set is still empty when the query
    // arrives.
    linkset_t *lsp = reg(6, 0);
    EXPECT_EQ(ioc(lsp, &links[0], 10,
                  info_block(AGGR_IOC_GETINFO, 258, 6, 10,
                             hash_query({2, 0, 0, 0, 0, 9}, AGGR_AF_INET, {10, 0, 0, 7}))),
              EINVAL);
    EXPECT_EQ(console(), "trunk(6) gethash: Hash cannot be computed on No ActiveLinks\n");
    /* The record lock was released: a writer gets it. */
    EXPECT_EQ(linkset_update_active_links(lsp, &links[0], 10, 1), 0);
    EXPECT_EQ(lsp->active_count, 1u);
}

TEST_F(InfoTest, QosGoesToEveryOtherLink)
{
    make_links(3);
    linkset_t *lsp = reg(6, 0);
    reg(6, 1);
    reg(6, 2);
    // The second argument names the link the change comes from, which is left out.
    linkset_set_qos(lsp, &links[1], 42);
    EXPECT_EQ(links[0].qos, std::vector<int32_t>{42});
    EXPECT_TRUE(links[1].qos.empty());
    EXPECT_EQ(links[2].qos, std::vector<int32_t>{42});
    // A null record must be tolerated; the call passes by returning.
    linkset_set_qos(nullptr, &links[1], 1);
}

TEST_F(InfoTest, MacAddressIsStoredOnlyWhenItDiffers)
{
    make_links(1);
    linkset_t *lsp = reg(6, 0);
    const uint8_t zero[6] = {0}, mac[6] = {2, 0, 0, 0, 0, 7};
    // The record starts with a zero address although the link registered with one ending in its
    // port, 10, so registration does not copy it.
    EXPECT_EQ(memcmp(linkset_get_mac_addr(lsp), zero, 6), 0);
    linkset_set_mac_addr(lsp, mac);
    EXPECT_EQ(memcmp(linkset_get_mac_addr(lsp), mac, 6), 0);
    /* The same address takes no lock: it is stored even while a writer holds the record. */
    rw_enter(&lsp->lock, RW_WRITER);
    // This thread itself holds the lock, so a setter that tried to take it would wait for itself.
    linkset_set_mac_addr(lsp, mac);
    rw_exit(&lsp->lock);
    EXPECT_EQ(linkset_get_mac_addr(nullptr), nullptr);
    EXPECT_EQ(linkset_get_trunkhead(nullptr), nullptr);
}

} // namespace
} // namespace lstest
