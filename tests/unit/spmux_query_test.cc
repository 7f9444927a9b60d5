/*
 * spmux: the configuration, LACP and hash queries, over aggregations of znd
 * links: one link, one key, the walk of all of them with its cursor, the
 * fields each reply carries, and the hash question answered by the driver's
 * linkset record.
 */
#include "spmux_aggr_fixture.h"

namespace
{

using aggrtest::count;

// Key and instance together choose the question: both -1 walks all aggregations, a key alone asks
// for one aggregation, and an instance asks for one link. In a walk, more is 1 to go on and 0 to
// stop after this reply.
aggr_conf_reply conf_request(int32_t key, int32_t inst = -1, int32_t more = 0)
{
    aggr_conf_reply r;
    memset(&r, 0, sizeof(r));
    r.cmd = AGGR_IOC_GETCONF;
    r.version = AGGR_VERSION;
    r.key = key;
    r.instance[0] = inst;
    snprintf(r.device[0], sizeof(r.device[0]), "znd");
    r.more = more;
    return r;
}

// Chooses its question in the same way as conf_request(), but with the longer LACP record.
aggr_lacp_reply lacp_request(int32_t key, int32_t inst = -1, int32_t more = 0)
{
    aggr_lacp_reply r;
    memset(&r, 0, sizeof(r));
    r.cmd = AGGR_IOC_GETLACP;
    r.version = AGGR_VERSION;
    r.key = key;
    r.instance[0] = inst;
    snprintf(r.device[0], sizeof(r.device[0]), "znd");
    r.more = more;
    return r;
}

TEST_F(AggrTest, WalkReturnsTheNewestFirstAndEndsWithMoreZero)
{
    boot();
    // A walk over nothing succeeds with count 0, so callers have to look at count before they use
    // the entry.
    aggr_conf_reply r = conf_request(-1, -1, 1);
    int rlen = 0;
    ASSERT_EQ(ioc(&r, sizeof(r), nullptr, &rlen), 0);
    EXPECT_EQ(rlen, 736);
    EXPECT_EQ(r.count, 0u) << "no aggregation yet";
    EXPECT_EQ(r.more, 0);

    ASSERT_EQ(setaggr(1, {1}), 0);
    ASSERT_EQ(setaggr(2, {2}), 0);
    ASSERT_EQ(setaggr(3, {3}), 0);
    std::vector<int> keys, mores;
    for (int step = 0; step < 3; step++) {
        // The request is built anew for each step because the reply overwrites it. Sent back as it
        // is, key 3 would ask for that one aggregation instead of the next in the walk.
        r = conf_request(-1, -1, 1);
        ASSERT_EQ(ioc(&r, sizeof(r)), 0);
        keys.push_back(r.key);
        mores.push_back(r.more);
        EXPECT_EQ(r.count, 1u);
        EXPECT_EQ(r.instance[0], r.key) << "each aggregation has its own link";
        EXPECT_EQ(r.instance[1], -1);
    }
    EXPECT_EQ(keys, (std::vector<int>{3, 2, 1}));
    // Each reply says whether another aggregation follows, so the last one, key 1, already carries
    // 0 and no extra empty step is needed.
    EXPECT_EQ(mores, (std::vector<int>{1, 1, 0}));

    /* GETLACP walks with its own cursor; one step with more 0 ends the walk at once. */
    aggr_lacp_reply l = lacp_request(-1, -1, 1);
    ASSERT_EQ(ioc(&l, sizeof(l)), 0);
    EXPECT_EQ(l.key, 3);
    EXPECT_EQ(l.more, 1);
    // The cursor stands at key 2 after the first step. This request still gets that entry, but its
    // more of 0 drops the cursor, so the next walk begins at 3 again.
    l = lacp_request(-1, -1, 0);
    ASSERT_EQ(ioc(&l, sizeof(l)), 0);
    EXPECT_EQ(l.key, 2);
    EXPECT_EQ(l.more, 0);
    l = lacp_request(-1, -1, 1);
    ASSERT_EQ(ioc(&l, sizeof(l)), 0);
    EXPECT_EQ(l.key, 3) << "a new walk starts at the newest";

    /* An aggregation the cursor names goes away: the walk answers nothing more. */
    ASSERT_EQ(unaggr(AGGR_IOC_SETUNAGGR, 2, {}), 0);
    l = lacp_request(-1, -1, 1);
    ASSERT_EQ(ioc(&l, sizeof(l)), 0);
    EXPECT_EQ(l.count, 0u);
    EXPECT_EQ(l.more, 0);
}

TEST_F(AggrTest, WalkIsNotFooledByANewAggregationAtTheAddressOfTheOneItRemembers)
{
    boot();
    ASSERT_EQ(setaggr(1, {1}), 0);
    ASSERT_EQ(setaggr(2, {2}), 0);
    ASSERT_EQ(setaggr(3, {3}), 0);
    aggr_conf_reply r = conf_request(-1, -1, 1);
    ASSERT_EQ(ioc(&r, sizeof(r)), 0);
    ASSERT_EQ(r.key, 3);
    // Kept only to compare addresses. It must not be followed once key 2 is removed below.
    const spmux::aggregator *remembered = aggr(2);

    /* The remembered one goes; the allocator may well give its memory to the next. */
    link(4);
    ASSERT_EQ(unaggr(AGGR_IOC_SETUNAGGR, 2, {}), 0);
    ASSERT_EQ(setaggr(4, {4}), 0);
    // Reuse of the address is up to the allocator, so a miss is only logged. The checks below hold
    // either way, but it is reuse that would expose a cursor recognized by address alone, which
    // would go on with key 4.
    if (aggr(4) != remembered)
        GTEST_LOG_(INFO) << "the new aggregation did not take the old address";
    r = conf_request(-1, -1, 1);
    ASSERT_EQ(ioc(&r, sizeof(r)), 0);
    EXPECT_EQ(r.count, 0u) << "the walk ended with the aggregation it named";
    EXPECT_EQ(r.more, 0);
}

TEST_F(AggrTest, ByKeyAndOneLinkQueries)
{
    boot();
    ASSERT_EQ(setaggr(1, {1, 3}, [](aggr_req &r) { r.policy = 2; }), 0);
    link(5);

    aggr_conf_reply r = conf_request(5);
    EXPECT_EQ(ioc(&r, sizeof(r)), EINVAL) << "no aggregation of key 5";
    r = conf_request(1, 5);
    EXPECT_EQ(ioc(&r, sizeof(r)), EINVAL) << "znd5 is only pending";
    r = conf_request(1, 4);
    EXPECT_EQ(ioc(&r, sizeof(r)), EINVAL) << "znd4 is not linked";

    r = conf_request(1);
    ASSERT_EQ(ioc(&r, sizeof(r)), 0);
    EXPECT_EQ(r.key, 1);
    EXPECT_EQ(r.count, 2u);
    EXPECT_EQ(r.policy, 2);
    EXPECT_EQ(r.more, 0);
    uint8_t mac1[6], mac3[6];
    aggrtest::mac_of(1, mac1);
    aggrtest::mac_of(3, mac3);
    // The aggregation carries the address of its first link, znd1, while each entry keeps that of
    // its own link.
    EXPECT_EQ(memcmp(r.mac, mac1, 6), 0);
    EXPECT_EQ(r.instance[0], 1);
    EXPECT_EQ(r.instance[1], 3);
    EXPECT_STREQ(r.device[1], "znd");
    EXPECT_EQ(memcmp(r.link_mac[1], mac3, 6), 0) << "each link's own address";
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r.speed[i], 1000000u) << "as znd notifies it, in kb/s";
        EXPECT_EQ(r.available[i], 1);
        EXPECT_EQ(r.link_up[i], 1);
        EXPECT_EQ(r.coll_dist[i], 1);
    }
    // Unused entries are marked with instance -1 and have their names cleared, so a reader can
    // tell them from real links without relying on count.
    for (int i = 2; i < AGGR_MAXLINKS; i++) {
        EXPECT_EQ(r.instance[i], -1);
        EXPECT_STREQ(r.device[i], "");
    }

    /* One link: entry 0 only, count left as the request had it. */
    r = conf_request(-1, 3);
    // An arbitrary mark: finding 77 again shows that the answer for one link does not write count.
    // znd3 is the second link of the aggregation but is reported in entry 0.
    r.count = 77;
    ASSERT_EQ(ioc(&r, sizeof(r)), 0);
    EXPECT_EQ(r.key, 1);
    EXPECT_EQ(r.count, 77u);
    EXPECT_EQ(r.instance[0], 3);
    EXPECT_EQ(memcmp(r.link_mac[0], mac3, 6), 0);
    EXPECT_EQ(memcmp(r.mac, mac1, 6), 0);

    /* A buffer without room for the reply. */
    r = conf_request(1);
    // The reply takes 736 bytes, so 700 is refused outright and not answered in part.
    EXPECT_EQ(ioc(&r, 700), EINVAL);
}

TEST_F(AggrTest, OneLinkLacpReportsTheDelayTimesTenAndTheTimer)
{
    boot();
    ASSERT_EQ(setaggr(1, {3},
                      [](aggr_req &r) {
                          r.lacp_mode = 2;
                          r.periodic_timer = 30;
                          r.sys_priority = 77;
                      }),
              0);
    aggr_lacp_reply l = lacp_request(-1, 3);
    l.count = 5;
    int rlen = 0;
    ASSERT_EQ(ioc(&l, sizeof(l), lwt::user_cred(), &rlen), 0) << "any user may ask";
    EXPECT_EQ(rlen, 900);
    EXPECT_EQ(l.key, 1);
    EXPECT_EQ(l.count, 5u);
    // The reply gives the delay times ten, so 100 here stands for a delay of 10.
    EXPECT_EQ(l.coll_max_delay, 100);
    EXPECT_EQ(l.periodic_timer[0], 30);
    EXPECT_EQ(l.lacp_mode, 2);
    EXPECT_EQ(l.sys_priority, 77);
    EXPECT_EQ(l.port_priority[0], 4096);
    /* Passive, long timeout, aggregatable, no partner yet: defaulted. */
    spmux::aggr_port_t *p = port(3);
    // Bits 0x04 and 0x40 of the LACP state byte are aggregation and defaulted. The reply unpacks
    // such bits into separate fields of 0 or 1, hence the conversion before comparing.
    EXPECT_EQ(l.aggregation[0], (p->actor_oper_state & 0x04) ? 1 : 0);
    EXPECT_EQ(l.aggregation[0], 1);
    EXPECT_EQ(l.defaulted[0], (p->actor_oper_state & 0x40) ? 1 : 0);
    EXPECT_EQ(l.synchronization[0], 0);
    EXPECT_EQ(l.collecting[0], 0);
    EXPECT_EQ(l.distributing[0], 0);
}

TEST_F(AggrTest, HashQueries)
{
    boot();
    ASSERT_EQ(setaggr(1, {3}), 0);
    ASSERT_EQ(setaggr(2, {4}, [](aggr_req &r) { r.policy = 0; }), 0);
    console();

    auto hash_request = [](int32_t key) {
        aggr_hash_reply h;
        memset(&h, 0, sizeof(h));
        h.cmd = AGGR_IOC_GETHASH;
        h.version = AGGR_VERSION;
        h.key = key;
        h.count = 1;
        const uint8_t dst[6] = {0x02, 0x00, 0x00, 0x99, 0x00, 0x01};
        memcpy(h.dst_mac, dst, 6);
        // No link has instance -7, so a real instance found here later must have been written by
        // the reply.
        h.link = -7;
        return h;
    };

    aggr_hash_reply h = hash_request(2);
    EXPECT_EQ(ioc(&h, sizeof(h), lwt::user_cred()), EINVAL);
    EXPECT_EQ(
        console(),
        "NOTICE: trunk: AGGR_IOC_GETHASH: Pass-thru policy 0 does not load-balance traffic.\n");

    h = hash_request(99);
    h.count = 2;
    EXPECT_EQ(ioc(&h, sizeof(h)), EINVAL);
    EXPECT_EQ(console(), "WARNING: trunk(99): AGGR_IOC_GETHASH: aggr_count != 1\n")
        << "the count is refused before the key is looked up";

    // The three refusals in this test each reach the console with no time advanced between them,
    // so one message does not hold back a different one.
    h = hash_request(99);
    EXPECT_EQ(ioc(&h, sizeof(h)), EINVAL);
    EXPECT_EQ(console(), "WARNING: trunk(99): AGGR_IOC_GETHASH: Aggregation not found.\n");

    h = hash_request(1);
    int rlen = 0;
    ASSERT_EQ(ioc(&h, sizeof(h), nullptr, &rlen), 0);
    EXPECT_EQ(rlen, 468);
    // The aggregation has a single link, so the choice must fall on znd3 whatever the addresses
    // hash to.
    EXPECT_EQ(h.link, 3);
    EXPECT_STREQ(h.link_name, "znd");
    EXPECT_EQ(h.policy, 1);
    uint8_t mac3[6];
    aggrtest::mac_of(3, mac3);
    EXPECT_EQ(memcmp(h.mac, mac3, 6), 0);
    EXPECT_EQ(spmux::ioc_info.ioc_busy, 0);
}

/* Any user can ask for a key that is not there as fast as it likes: the console hears once a
 * second. */
TEST_F(AggrTest, RefusedHashQueriesOfAnyUserAreWrittenOnceASecond)
{
    boot();
    aggr_hash_reply h;
    memset(&h, 0, sizeof(h));
    h.cmd = AGGR_IOC_GETHASH;
    h.version = AGGR_VERSION;
    h.key = 99;
    h.count = 1;
    for (int i = 0; i < 50; i++) {
        // Each call gets a fresh copy, so nothing written into the record by one call can affect
        // the next.
        aggr_hash_reply q = h;
        EXPECT_EQ(ioc(&q, sizeof(q), lwt::user_cred()), EINVAL);
    }
    EXPECT_EQ(console(), "WARNING: trunk(99): AGGR_IOC_GETHASH: Aggregation not found.\n");
    // At 100 ticks a second, 99 ticks are just short of the limit and the refusal stays unwritten.
    // One tick later it is written, so the silent refusal in between did not start the second over
    // again.
    lwt::advance(99);
    aggr_hash_reply q = h;
    EXPECT_EQ(ioc(&q, sizeof(q), lwt::user_cred()), EINVAL);
    EXPECT_EQ(console(), "");
    lwt::advance(1);
    q = h;
    EXPECT_EQ(ioc(&q, sizeof(q), lwt::user_cred()), EINVAL);
    EXPECT_EQ(console(), "WARNING: trunk(99): AGGR_IOC_GETHASH: Aggregation not found.\n");
}

} // namespace
