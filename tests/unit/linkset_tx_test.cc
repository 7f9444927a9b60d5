/*
 * linkset transmit choice: the policies, the hash bytes, what a short or
 * split message gets, multidata, and the hash query.
 */
#include <algorithm>

#include <sys/multidata.h>

#include "linkset_fixture.h"

namespace lstest
{
namespace
{

using TxTest = LinksetTest;

// The last byte 0x10 enters the MAC hash together with the last byte of the destination. A
// destination ending in 7 gives 0x07 ^ 0x10 = 0x17, which is 23.
const std::vector<uint8_t> Src = {2, 0, 0, 0, 0, 0x10};

std::vector<uint8_t> dst_ending(uint8_t last)
{
    // Only the last byte varies, because it is the one destination byte that the MAC hash reads.
    return {2, 0, 0, 0, 0, last};
}

TEST_F(TxTest, PassThroughSendsOnTheOnlyLinkOrLeavesItToTheDriver)
{
    linkset_t *lsp = aggregation(1, 1, 0);
    int r = -1;
    EXPECT_EQ(sent_to(lsp, msg(ether(dst_ending(1), Src, 0x0800)), &r), 0);
    EXPECT_EQ(r, LINKSET_TX_TAKEN);

    // The first aggregation is cleared away before another is built with two links. With more than
    // one link, policy 0 has no single choice to make, so the driver is told to send the message
    // itself.
    reset();
    lsp = aggregation(2, 2, 0);
    EXPECT_EQ(sent_to(lsp, msg(ether(dst_ending(1), Src, 0x0800)), &r), -1);
    EXPECT_EQ(r, LINKSET_TX_SELF);
}

TEST_F(TxTest, RoundRobinWalksTheActiveLinks)
{
    linkset_t *lsp = aggregation(1, 3, 2);
    std::vector<int> order;
    // Four sends over three links are needed to see the cursor wrap back to entry 0.
    for (int i = 0; i < 4; i++)
        order.push_back(sent_to(lsp, msg(ether(dst_ending(1), Src, 0x0800))));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 0}));
}

TEST_F(TxTest, RoundRobinCursorBeyondAShrunkenSetMissesOnceThenWraps)
{
    linkset_t *lsp = aggregation(1, 3, 2);
    sent_to(lsp, msg(ether(dst_ending(1), Src, 0x0800)));
    sent_to(lsp, msg(ether(dst_ending(1), Src, 0x0800))); /* cursor now 2 */
    // Link 2, on port 30, is made inactive, which leaves entries 0 and 1. The cursor is not
    // adjusted and still says 2, one past the end of the smaller set.
    linkset_update_active_links(lsp, &links[2], 30, 0);
    // linkset_tx_fail is a global counter that other tests also raise, so only its difference is
    // compared.
    uint32_t fails = linkset_tx_fail;
    int r = -1;
    EXPECT_EQ(sent_to(lsp, msg(ether(dst_ending(1), Src, 0x0800)), &r), -1);
    EXPECT_EQ(r, LINKSET_TX_SELF);
    EXPECT_EQ(linkset_tx_fail, fails + 1);
    /* The miss moved the cursor to (2 + 1) mod 2: entry 1, then 0. */
    EXPECT_EQ(sent_to(lsp, msg(ether(dst_ending(1), Src, 0x0800))), 1);
    EXPECT_EQ(sent_to(lsp, msg(ether(dst_ending(1), Src, 0x0800))), 0);
}

struct hash_case {
    const char *what;
    int32_t policy;
    int nlinks;
    std::vector<uint8_t> frame;
    // Where msg divides the frame into two blocks, with 0 for one block. A split at 14 leaves the
    // Ethernet header alone in the first block, so the IP header has to be read from the next one.
    size_t split;
    int want;
};

TEST_F(TxTest, HashesPickTheLinkOfTheirBytes)
{
    const std::vector<uint8_t> d7 = dst_ending(7);
    // The expected links are worked out by hand. 0x17 is 23, so the MAC hash gives 1 over two
    // links, 2 over three and 3 over four. The IPv4 destination hash 13 gives 1 over three links,
    // which tells it apart from a fallback to the MAC hash.
    const hash_case cases[] = {
        /* MAC: 7 ^ 0x10 = 0x17. */
        {"MAC hash over 2", 1, 2, ether(d7, Src, 0x0800, ipv4({1, 2, 3, 4}, {5, 6, 7, 8})), 0, 1},
        {"MAC hash over 3", 1, 3, ether(d7, Src, 0x0800), 0, 0x17 % 3},
        {"MAC hash over 4 (mask)", 1, 4, ether(d7, Src, 0x0800), 0, 0x17 & 3},
        /* IPv4 destination 10.0.0.7: 10 ^ 7 = 13. */
        {"IPv4 destination", 3, 2, ether(d7, Src, 0x0800, ipv4({1, 1, 1, 1}, {10, 0, 0, 7})), 0, 1},
        {"IPv4 destination over 3", 3, 3, ether(d7, Src, 0x0800, ipv4({1, 1, 1, 1}, {10, 0, 0, 7})),
         0, 13 % 3},
        /* Source and destination: 13 ^ (1 ^ 1 ^ 1 ^ 2) = 14. */
        {"IPv4 source and destination", 4, 4,
         ether(d7, Src, 0x0800, ipv4({1, 1, 1, 2}, {10, 0, 0, 7})), 0, 14 & 3},
        {"IPv4 header in the continuation block", 3, 2,
         ether(d7, Src, 0x0800, ipv4({1, 1, 1, 1}, {10, 0, 0, 7})), 14, 1},
        {"IPv4 behind a VLAN tag", 3, 3,
         ether(d7, Src, 0x8100,
               [] {
                   // The tag's two bytes come first, then the real type 0x0800. The lookup has to
                   // step over these four bytes to find the IP header; stopping at 0x8100 would
                   // give the MAC hash and link 2 instead of 1.
                   std::vector<uint8_t> v = {0, 5, 0x08, 0x00};
                   auto ip = ipv4({1, 1, 1, 1}, {10, 0, 0, 7});
                   v.insert(v.end(), ip.begin(), ip.end());
                   return v;
               }()),
         0, 13 % 3},
        /* ARP is not IP: the MAC hash, frame bytes 5 and 11. */
        {"ARP under policy 3", 3, 3, ether(d7, Src, 0x0806, std::vector<uint8_t>(28, 0x55)), 0,
         0x17 % 3},
        /* An IP header that is not wholly there falls back to the MAC hash. */
        {"IPv4 header cut short", 3, 3,
         ether(d7, Src, 0x8100,
               [] {
                   std::vector<uint8_t> v = {0, 5, 0x08, 0x00};
                   auto ip = ipv4({1, 1, 1, 1}, {10, 0, 0, 7});
                   // Only 18 of the header's 20 bytes are copied. The destination address is its
                   // last field, so two of the address bytes are not there to be hashed.
                   v.insert(v.end(), ip.begin(), ip.begin() + 18);
                   return v;
               }()),
         0, 0x17 % 3},
        /* Fewer than 12 bytes: not even the MAC hash, entry 0. */
        {"a frame of 8 bytes", 1, 3, {2, 0, 0, 0, 0, 7, 2, 0}, 0, 0},
        {"failover with 2", 99, 2, ether(d7, Src, 0x0800), 0, 0},
        {"failover with 3", 99, 3, ether(d7, Src, 0x0800), 0, 0x17 % 3},
        {"an unknown policy", 7, 3, ether(d7, Src, 0x0800), 0, 0x17 % 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs its own number of links under the same key 1, so the previous
        // aggregation has to go first.
        reset();
        linkset_t *lsp = aggregation(1, c.nlinks, c.policy);
        EXPECT_EQ(sent_to(lsp, msg(c.frame, c.split)), c.want);
    }
}

/* An IPv4 header of protocol proto, fragment word frag and ihl words, then l4. */
std::vector<uint8_t> ipv4_l4(uint8_t proto, uint16_t frag, int ihl, std::vector<uint8_t> l4)
{
    std::vector<uint8_t> h = ipv4({1, 1, 1, 1}, {10, 0, 0, 7});
    h[0] = (uint8_t)(0x40 | ihl);
    h[6] = (uint8_t)(frag >> 8);
    h[7] = (uint8_t)frag;
    h[9] = proto;
    h.resize((size_t)ihl * 4, 0x01);
    h.insert(h.end(), l4.begin(), l4.end());
    return h;
}

std::vector<uint8_t> ipv6_l4(uint8_t next, std::vector<uint8_t> l4)
{
    std::vector<uint8_t> a(16, 0), b(16, 0);
    a[0] = 0x20;
    b[0] = 0x20;
    b[7] = 13; /* source and destination hash 13, as the IPv4 cases */
    std::vector<uint8_t> h = ipv6(a, b);
    h[6] = next;
    h.insert(h.end(), l4.begin(), l4.end());
    return h;
}

/*
 * Policy 5 over four links: the IP hash of policy 4 (13 for these addresses)
 * XOR the ports' hash (source 0x0104, destination 7: the top byte of
 * 0x01040007 x 2654435761, 235), so 13 ^ 235 = 230 and link 2 where the
 * ports count, link 1 where the packet falls back to the addresses, the MAC
 * hash (0x17, link 3) where it is not IP.
 */
TEST_F(TxTest, AddressesAndPortsPolicyHashesTheTransportPorts)
{
    const std::vector<uint8_t> ports = {0x01, 0x04, 0x00, 0x07, 0xee, 0xee, 0xee, 0xee};
    const std::vector<uint8_t> d7 = dst_ending(7);
    auto v4 = [&](uint8_t proto, uint16_t frag = 0, int ihl = 5) {
        return ether(d7, Src, 0x0800, ipv4_l4(proto, frag, ihl, ports));
    };
    auto v6 = [&](uint8_t next) { return ether(d7, Src, 0x86dd, ipv6_l4(next, ports)); };
    const hash_case cases[] = {
        {"TCP", 5, 4, v4(6), 0, 2},
        {"UDP", 5, 4, v4(17), 0, 2},
        {"SCTP", 5, 4, v4(132), 0, 2},
        {"ICMP: the addresses alone", 5, 4, v4(1), 0, 1},
        {"first fragment, more to come", 5, 4, v4(6, 0x2000), 0, 2},
        {"a later fragment carries no ports", 5, 4, v4(6, 0x2000 | 185), 0, 1},
        {"last fragment", 5, 4, v4(17, 185), 0, 1},
        {"IPv4 options before the ports", 5, 4, v4(6, 0, 7), 0, 2},
        {"ports cut short", 5, 4, ether(d7, Src, 0x0800, ipv4_l4(6, 0, 5, {0x01, 0x04, 0x00})), 0,
         1},
        {"IPv6 TCP", 5, 4, v6(6), 0, 2},
        {"IPv6 UDP", 5, 4, v6(17), 0, 2},
        {"IPv6 behind an extension header", 5, 4, v6(0), 0, 1},
        {"ARP: the MAC hash", 5, 4, ether(d7, Src, 0x0806, std::vector<uint8_t>(28, 0x55)), 0, 3},
        {"over three links", 5, 3, v4(6), 0, 230 % 3},
        /* Messages split anywhere in the headers hash as if whole. */
        {"split after the Ethernet header", 5, 4, v4(6), 14, 2},
        {"split inside the IP header", 5, 4, v4(6), 20, 2},
        {"split inside the IPv6 header", 5, 4, v6(17), 30, 2},
        {"split between the ports", 5, 4, v4(6), 36, 2},
        /* The other policies do not look at ports. */
        {"policy 4 ignores the ports", 4, 4, v4(6), 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        linkset_t *lsp = aggregation(1, c.nlinks, c.policy);
        EXPECT_EQ(sent_to(lsp, msg(c.frame, c.split)), c.want);
    }
}

/*
 * A first block that ends inside the IP header: the header starts in that
 * block, not at the start of the next one (whose bytes are the addresses'
 * here, which would hash to another link).
 */
TEST_F(TxTest, IpHeaderStartingInTheFirstBlockIsReadAcrossBlocks)
{
    const std::vector<uint8_t> frame =
        ether(dst_ending(7), Src, 0x0800, ipv4({1, 1, 1, 1}, {10, 0, 0, 7}));
    for (size_t split : {15, 20, 26, 30, 33}) {
        SCOPED_TRACE(split);
        reset();
        linkset_t *lsp = aggregation(1, 3, 3);
        EXPECT_EQ(sent_to(lsp, msg(frame, split)), 13 % 3);
    }
}

TEST_F(TxTest, Ipv6HashesOnlyBytes0_1_7_14OfEachAddress)
{
    linkset_t *lsp = aggregation(1, 2, 4);
    std::vector<uint8_t> a(16, 0), b(16, 0);
    a[0] = 0x20;
    b[0] = 0x20;
    b[7] = 1; /* hash 1: link 1 */
    // The MAC hash of these frames is 0x02 ^ 0x10 = 0x12, which is even and would choose link 0.
    // Link 1 can therefore only come from the IPv6 address bytes.
    auto v6 = [&](std::vector<uint8_t> s, std::vector<uint8_t> d) {
        return msg(ether(dst_ending(2), Src, 0x86dd, ipv6(s, d)));
    };
    EXPECT_EQ(sent_to(lsp, v6(a, b)), 1);
    auto b2 = b;
    // These are the twelve positions that the hash leaves out. Filling them in the destination
    // must not move the traffic to another link.
    for (int i : {2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 15})
        b2[i] = 0xa5;
    EXPECT_EQ(sent_to(lsp, v6(a, b2)), 1);
    auto a2 = a;
    a2[14] = 1; /* 1 ^ 1 = 0: link 0 */
    EXPECT_EQ(sent_to(lsp, v6(a2, b)), 0);
}

TEST_F(TxTest, NoActiveLinkDropsTheMessage)
{
    make_links(1);
    // The link is registered but never made active. The record exists with an empty active set,
    // and then the message is consumed and freed, not handed back to the driver as it is without a
    // record.
    linkset_t *lsp = reg(1, 0);
    size_t before = lw_mblk_outstanding();
    EXPECT_EQ(linkset_get_dev(lsp, nullptr, msg(ether(dst_ending(1), Src, 0x0800))),
              LINKSET_TX_TAKEN);
    EXPECT_EQ(lw_mblk_outstanding(), before);
}

TEST_F(TxTest, WithoutARecordTheDriverSendsItself)
{
    // LINKSET_TX_SELF leaves the message with the caller, which is why it is held in a variable
    // and freed afterwards.
    mblk_t *mp = msg(ether(dst_ending(1), Src, 0x0800));
    EXPECT_EQ(linkset_get_dev(nullptr, nullptr, mp), LINKSET_TX_SELF);
    freemsg(mp);
}

TEST_F(TxTest, ALinkWithoutBothTransmitOperationsIsNeverUsed)
{
    make_links(2);
    linkset_ops_t ops = fake_ops(10);
    // The message sent below is an ordinary one and tx_multidata would not be called for it, yet
    // its absence alone rules the link out.
    ops.tx_multidata = nullptr;
    linkset_t *lsp = linkset_reg_dev(1, "fake", &links[0], &ops);
    // The link is registered directly because it needs altered operations, so the pair is entered
    // in regs by hand.
    regs.push_back({lsp, &links[0]});
    // The link is made active so that the choice does find an entry. An active entry that cannot
    // be used counts as a transmit failure and goes back to the driver, whereas an empty active
    // set drops the message.
    linkset_update_active_links(lsp, &links[0], 10, 1);
    uint32_t fails = linkset_tx_fail;
    int r = -1;
    EXPECT_EQ(sent_to(lsp, msg(ether(dst_ending(1), Src, 0x0800)), &r), -1);
    EXPECT_EQ(r, LINKSET_TX_SELF);
    EXPECT_EQ(linkset_tx_fail, fails + 1);
}

/* A multidata message of one packet whose headers are frame. */
mblk_t *multidata(const std::vector<uint8_t> &frame, const uint8_t *dst)
{
    mblk_t *hdr = allocb(frame.size(), BPRI_MED);
    memcpy(hdr->b_wptr, frame.data(), frame.size());
    hdr->b_wptr += frame.size();
    mblk_t *mmd_mp = nullptr;
    // The header block becomes part of the multidata message, and mmd_mp receives the message that
    // is returned. The checks in this function are EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    multidata_t *mmd = mmd_alloc(hdr, &mmd_mp, KM_NOSLEEP);
    EXPECT_NE(mmd, nullptr);
    pdescinfo_t pdi;
    memset(&pdi, 0, sizeof(pdi));
    pdi.flags = PDESC_HBUF_REF;
    pdi.hdr_base = hdr->b_rptr;
    // hdr_base still points at the Ethernet header, 14 bytes earlier. The packet as described
    // starts at IP, so the IP hash must not look for a MAC header in front of it.
    pdi.hdr_rptr = hdr->b_rptr + 14; /* the packet's headers start at IP */
    pdi.hdr_wptr = hdr->b_wptr;
    pdi.hdr_lim = hdr->b_wptr;
    int err = 0;
    EXPECT_NE(mmd_addpdesc(mmd, &pdi, &err, KM_NOSLEEP), nullptr) << err;
    if (dst != nullptr) {
        // The address follows two leading bytes, which makes 2 + 6 = 8 bytes in all.
        uint8_t attr[8] = {0, 6};
        memcpy(attr + 2, dst, 6);
        pattrinfo_t pa = {PATTR_DSTADDRSAP, sizeof(attr), attr};
        // The null packet descriptor attaches the attribute to the whole message and not to one
        // packet.
        EXPECT_NE(mmd_addpattr(mmd, nullptr, &pa, B_TRUE, KM_NOSLEEP), nullptr);
    }
    return mmd_mp;
}

TEST_F(TxTest, MultidataHashesItsFirstPacketOrItsDestinationAttribute)
{
    linkset_t *lsp = aggregation(1, 3, 3);
    const uint8_t mac[6] = {2, 0, 0, 0, 0, 0x01};
    linkset_set_mac_addr(lsp, mac);
    auto frame = ether(dst_ending(7), Src, 0x0800, ipv4({1, 1, 1, 1}, {10, 0, 0, 7}));
    EXPECT_EQ(sent_to(lsp, multidata(frame, nullptr)), 13 % 3);
    EXPECT_EQ(links[13 % 3].multidata_sent, 1);

    /* MAC hash: the attribute's destination against the aggregation's address. */
    linkseti_st(lsp->policy, 1);
    const uint8_t dst[6] = {2, 0, 0, 0, 0, 0x07};
    EXPECT_EQ(sent_to(lsp, multidata(frame, dst)), (0x07 ^ 0x01) % 3);
    /* No attribute: active entry 0. */
    EXPECT_EQ(sent_to(lsp, multidata(frame, nullptr)), 0);

    /* Policy 5: the ports are in the first packet's headers (13 ^ 235 over three links). */
    linkseti_st(lsp->policy, 5);
    auto tcp = ether(dst_ending(7), Src, 0x0800, ipv4_l4(6, 0, 5, {0x01, 0x04, 0x00, 0x07}));
    EXPECT_EQ(sent_to(lsp, multidata(tcp, nullptr)), (13 ^ 235) % 3);
}

int query(linkset_t *lsp, aggr_hash_info *hi)
{
    // The request travels as a packed byte record. It is packed, answered in place and unpacked
    // into the same hi, so the caller's request is overwritten by the reply. The return value is 1
    // for an answer and 0 for none.
    uint8_t b[AGGR_HASH_INFO_LEN];
    aggr_hash_info_put(b, hi);
    int r = linkset_gethash(lsp, b);
    aggr_hash_info_get(b, hi);
    return r;
}

TEST_F(TxTest, HashQueryRefusesWhatNoFrameCouldCarry)
{
    linkset_t *lsp = aggregation(3, 2, 1);
    // Every row must be answered with 0 and exactly its text. Policy 3 checks only the
    // destination, so its source family may stay 0, while policy 4 also refuses a zero source.
    // Policy 12 gets no answer here, although on transmit an unknown policy falls back to the MAC
    // hash.
    struct {
        int32_t policy;
        std::vector<uint8_t> dst;
        uint16_t sfam, dfam;
        std::vector<uint8_t> sip, dip;
        const char *text;
    } cases[] = {
        {1, Bcast, 0, 0, {}, {}, "trunk(3) gethash: Invalid MAC address..\n"},
        {1, {1, 0, 0x5e, 0, 0, 1}, 0, 0, {}, {}, "trunk(3) gethash: Invalid MAC address..\n"},
        {3,
         dst_ending(1),
         0,
         2,
         {},
         {0, 0, 0, 0},
         "trunk(3) gethash: Invalid IP Dest. address..\n"},
        {3,
         dst_ending(1),
         0,
         7,
         {},
         {},
         "trunk(3) gethash: Invalid AF value 7\n"
         "trunk(3) gethash: Invalid IP address format..\n"},
        {4,
         dst_ending(1),
         2,
         26,
         {1, 1, 1, 1},
         {},
         "trunk(3) gethash: Invalid AF value 26\n"
         "trunk(3) gethash: Invalid IP address format..\n"},
        {4,
         dst_ending(1),
         2,
         2,
         {0, 0, 0, 0},
         {1, 1, 1, 1},
         "trunk(3) gethash: Invalid IP address..\n"},
        {0, dst_ending(1), 0, 0, {}, {}, ""},
        {12, dst_ending(1), 0, 0, {}, {}, "trunk(3) Invalid IP or MAC address\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // The policy is replaced within the live record, so one aggregation serves all the rows.
        linkseti_st(lsp->policy, c.policy);
        aggr_hash_info hi;
        // Cleared for each row, because an empty or short address vector copies fewer bytes and
        // the rest must read as zero.
        memset(&hi, 0, sizeof(hi));
        memcpy(hi.src_mac, Src.data(), 6);
        memcpy(hi.dst_mac, c.dst.data(), 6);
        hi.src_addr.family = c.sfam;
        hi.dst_addr.family = c.dfam;
        std::copy(c.sip.begin(), c.sip.end(), hi.src_addr.addr);
        std::copy(c.dip.begin(), c.dip.end(), hi.dst_addr.addr);
        lw_console_clear();
        EXPECT_EQ(query(lsp, &hi), 0);
        EXPECT_EQ(console(), c.text);
    }
}

TEST_F(TxTest, HashQueryAnswersAsTheTransmitChoiceWould)
{
    linkset_t *lsp = aggregation(3, 3, 2);
    aggr_hash_info hi;
    memset(&hi, 0, sizeof(hi));
    /* Round robin names the next link, modulo the set, and does not move. */
    linkseti_st(lsp->rr_cursor, 5);
    EXPECT_EQ(query(lsp, &hi), 1);
    EXPECT_EQ(hi.port, 30);
    EXPECT_EQ(query(lsp, &hi), 1);
    EXPECT_EQ(hi.port, 30);
    EXPECT_EQ(linkseti_ld(lsp->rr_cursor), 5);

    /* A zero source is the aggregation's own address. */
    linkseti_st(lsp->policy, 1);
    const uint8_t mac[6] = {2, 0, 0, 0, 0, 0x01};
    linkset_set_mac_addr(lsp, mac);
    memset(&hi, 0, sizeof(hi));
    memcpy(hi.dst_mac, dst_ending(0x05).data(), 6);
    EXPECT_EQ(query(lsp, &hi), 1);
    EXPECT_EQ(hi.port, 10 * ((0x05 ^ 0x01) % 3 + 1));
    EXPECT_STREQ(hi.name, "fake");

    /*
     * Policy 5: policy 4's hash with the ports' in; no ports are ports 0/0,
     * which add nothing.  Ports 1 and 0 hash to 121: 13 ^ 121 = 116.
     */
    linkseti_st(lsp->policy, 5);
    memset(&hi, 0, sizeof(hi));
    hi.src_addr.family = hi.dst_addr.family = AGGR_AF_INET;
    const uint8_t s4[4] = {1, 1, 1, 1}, d4[4] = {10, 0, 0, 7};
    memcpy(hi.src_addr.addr, s4, 4);
    memcpy(hi.dst_addr.addr, d4, 4);
    EXPECT_EQ(query(lsp, &hi), 1);
    EXPECT_EQ(hi.port, 10 * (13 % 3 + 1));
    hi.src_addr.port = 1;
    hi.dst_addr.port = 0;
    EXPECT_EQ(query(lsp, &hi), 1);
    EXPECT_EQ(hi.port, 10 * (116 % 3 + 1));
    /* And the frame with those ports goes there too. */
    EXPECT_EQ(sent_to(lsp, msg(ether(dst_ending(7), Src, 0x0800,
                                     ipv4_l4(6, 0, 5, {0x00, 0x01, 0x00, 0x00})))),
              116 % 3);

    /* Failover with three links has no answer. */
    linkseti_st(lsp->policy, 99);
    lw_console_clear();
    EXPECT_EQ(query(lsp, &hi), 0);
    EXPECT_EQ(console(), "trunk(3) Invalid IP or MAC address\n");
}

} // namespace
} // namespace lstest
