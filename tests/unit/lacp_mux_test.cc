/*
 * The LACP mux machine and collecting/distributing at the driver, for LACP
 * and static aggregations: attach, collect once the partner is in sync, the
 * aggregation speed, and LACP switched off or lost on a collecting port.
 */
#include "lacp_fixture.h"

namespace lacptest
{
namespace
{

using LacpMuxTest = LacpTest;

/* A one-link LACP aggregation: attached after the wait-while, collecting once in sync. */
class LacpMuxCollecting : public LacpMuxTest
{
  protected:
    /* The port in LACP_ATTACHED with a partner not in sync yet, nothing sent kept. */
    aggr_port_t *attached(aggregator *a, int instance)
    {
        aggr_port_t *p = add_port(a, "znd", instance);
        lacp_on(p);
        partner_view pv = partner(instance);
        pv.state &= (uint8_t)~LACP_STATE_SYNCHRONIZATION;
        hear(p, pv);
        advance(secs(2));
        EXPECT_EQ(p->mux_state, LACP_ATTACHED);
        take(p);
        return p;
    }
    static partner_view partner(int instance)
    {
        partner_view pv;
        pv.port = (uint16_t)(21 + instance);
        return pv;
    }
};

TEST_F(LacpMuxCollecting, PartnerSyncInAttachedStartsCollectingAndDistributing)
{
    aggregator *a = add_aggr(1, MAC_A);
    aggr_port_t *p = attached(a, 0);
    EXPECT_NE(p->actor_oper_state & LACP_STATE_SYNCHRONIZATION, 0);

    hear(p, partner(0));
    EXPECT_EQ(p->mux_state, LACP_COLLECTING_DISTRIBUTING);
    std::vector<sent_msg> sent = take(p);
    EXPECT_EQ(coll_dist(sent), std::vector<uint32_t>{1});
    ASSERT_EQ(count_lacpdus(sent), 1);
    for (auto &m : sent) {
        if (!m.is_lacpdu())
            continue;
        EXPECT_EQ(
            m.data[LACPDU_ACTOR_INFO + LACP_INFO_STATE] &
                (LACP_STATE_SYNCHRONIZATION | LACP_STATE_COLLECTING | LACP_STATE_DISTRIBUTING),
            LACP_STATE_SYNCHRONIZATION | LACP_STATE_COLLECTING | LACP_STATE_DISTRIBUTING);
    }
    EXPECT_EQ(a->speed, 1000u);
}

TEST_F(LacpMuxCollecting, LacpOffOnACollectingPortStopsTheDriverAndSendsNoLacpdu)
{
    aggregator *a = add_aggr(1, MAC_A);
    aggr_port_t *p = attached(a, 0);
    hear(p, partner(0));
    ASSERT_EQ(p->mux_state, LACP_COLLECTING_DISTRIBUTING);
    take(p);

    lacp_off(p);
    std::vector<sent_msg> sent = take(p);
    EXPECT_EQ(coll_dist(sent), std::vector<uint32_t>{0});
    EXPECT_EQ(count_lacpdus(sent), 0);
    int disabmulti = 0;
    for (auto &m : sent)
        disabmulti += m.prim == DL_DISABMULTI_REQ;
    EXPECT_EQ(disabmulti, 1);
    EXPECT_EQ(p->lacp_running, 0);
    EXPECT_EQ(p->mux_state, LACP_DETACHED);
    EXPECT_EQ(p->receive_state, LACP_INITIALIZE);
    EXPECT_EQ(p->Selected, UNSELECTED);
    EXPECT_EQ(p->begin, 1);
    EXPECT_EQ(p->actor_oper_state &
                  (LACP_STATE_SYNCHRONIZATION | LACP_STATE_COLLECTING | LACP_STATE_DISTRIBUTING),
              0);
    EXPECT_EQ(lw_pending_callouts("spmux"), 0);
    advance(secs(100));
    EXPECT_TRUE(take(p).empty());
}

/* The driver reports aggregation unavailable on a collecting port: it is detached at once. */
TEST_F(LacpMuxCollecting, AggregationUnavailableDetachesACollectingPort)
{
    aggregator *a = add_aggr(1, MAC_A);
    aggr_port_t *p = attached(a, 0);
    hear(p, partner(0));
    ASSERT_EQ(p->mux_state, LACP_COLLECTING_DISTRIBUTING);
    take(p);

    /* What the aggregation-unavailable notification does to the port. */
    p->link_status &= ~PORT_AGGR_AVAIL;
    p->lacp_enabled = 0;
    p->actor_oper_state &= (uint8_t)~LACP_STATE_AGGREGATION;
    p->begin = 1;
    lacp_receive_sm(p, nullptr);
    lacp_mux_sm(p);
    lacp_periodic_sm(p);

    EXPECT_EQ(p->receive_state, LACP_DISABLED);
    EXPECT_EQ(p->mux_state, LACP_DETACHED);
    EXPECT_EQ(p->periodic_state, LACP_NO_PERIODIC);
    EXPECT_EQ(coll_dist(take(p)), std::vector<uint32_t>{0});
    EXPECT_EQ(p->actor_oper_state &
                  (LACP_STATE_SYNCHRONIZATION | LACP_STATE_COLLECTING | LACP_STATE_DISTRIBUTING),
              0);
}

/* Two links: a link whose partner falls out of sync goes back to LACP_ATTACHED alone. */
TEST_F(LacpMuxCollecting, PartnerOutOfSyncStopsOnlyThatLink)
{
    aggregator *a = add_aggr(1, MAC_A);
    aggr_port_t *p0 = add_port(a, "znd", 0);
    aggr_port_t *p1 = add_port(a, "znd", 1);
    lacp_on(p0);
    lacp_on(p1);
    hear(p0, partner(0));
    hear(p1, partner(1));
    advance(secs(2));
    hear(p0, partner(0));
    hear(p1, partner(1));
    ASSERT_EQ(p0->mux_state, LACP_COLLECTING_DISTRIBUTING);
    ASSERT_EQ(p1->mux_state, LACP_COLLECTING_DISTRIBUTING);
    take(p0);
    take(p1);

    partner_view out = partner(1);
    out.state &= (uint8_t)~LACP_STATE_SYNCHRONIZATION;
    hear(p1, out);
    EXPECT_EQ(p1->mux_state, LACP_ATTACHED);
    EXPECT_EQ(p0->mux_state, LACP_COLLECTING_DISTRIBUTING);
    EXPECT_EQ(coll_dist(take(p1)), std::vector<uint32_t>{0});
    EXPECT_TRUE(coll_dist(take(p0)).empty());
}

/*
 * Two links wait 2 s; znd1's partner shows Synchronization meanwhile, znd0's
 * does not.  When the wait-while ends the aggregator becomes Ready and znd1
 * goes on from LACP_ATTACHED to collecting and distributing in the same run,
 * without waiting for another LACPDU; znd0 stays attached.
 */
TEST_F(LacpMuxCollecting, AttachedWithThePartnerInSyncMovesOnInTheSameRun)
{
    aggregator *a = add_aggr(1, MAC_A);
    aggr_port_t *p0 = add_port(a, "znd", 0);
    aggr_port_t *p1 = add_port(a, "znd", 1);
    lacp_on(p0);
    lacp_on(p1);
    partner_view out0 = partner(0), out1 = partner(1);
    out0.state &= (uint8_t)~LACP_STATE_SYNCHRONIZATION;
    out1.state &= (uint8_t)~LACP_STATE_SYNCHRONIZATION;
    hear(p0, out0);
    hear(p1, out1);
    hear(p1, partner(1));
    ASSERT_EQ(p0->mux_state, LACP_WAITING);
    ASSERT_EQ(p1->mux_state, LACP_WAITING);

    advance(secs(2) - 1);
    take(p0);
    take(p1);
    spmux_debug = 5;
    console();
    advance(1);
    spmux_debug = 0;
    EXPECT_EQ(p0->mux_state, LACP_ATTACHED);
    EXPECT_EQ(p1->mux_state, LACP_COLLECTING_DISTRIBUTING);
    std::string log = console();
    EXPECT_EQ(occurrences(log, "lacp_mux_sm(znd1):LACP_WAITING--->LACP_ATTACHED\n"), 1);
    EXPECT_EQ(occurrences(log, "lacp_mux_sm(znd1):LACP_ATTACHED--->LACP_COLLECTING_DISTRIBUTING\n"),
              1);
    EXPECT_EQ(occurrences(log, "lacp_mux_sm(znd0):"), 1);

    std::vector<sent_msg> sent = take(p1);
    EXPECT_EQ(coll_dist(sent), (std::vector<uint32_t>{0, 1}));
    ASSERT_GE(count_lacpdus(sent), 1);
    const sent_msg *last = nullptr;
    for (auto &m : sent)
        if (m.is_lacpdu())
            last = &m;
    EXPECT_EQ(last->data[LACPDU_ACTOR_INFO + LACP_INFO_STATE] &
                  (LACP_STATE_SYNCHRONIZATION | LACP_STATE_COLLECTING | LACP_STATE_DISTRIBUTING),
              LACP_STATE_SYNCHRONIZATION | LACP_STATE_COLLECTING | LACP_STATE_DISTRIBUTING);
    EXPECT_EQ(coll_dist(take(p0)), std::vector<uint32_t>{0});
}

/*
 * Static aggregation at 100 Mb/s; a 1000 Mb/s link comes up: the speed rises,
 * the new link is enabled and the slower ones stopped.  When it goes down the
 * speed falls back and the slower links are enabled again.
 */
TEST_F(LacpMuxTest, StaticAggregationFollowsItsFastestReadyLink)
{
    aggregator *a = add_aggr(1, MAC_A, AGGR_LACP_OFF);
    aggr_port_t *s0 = add_port(a, "znd", 0, 100);
    aggr_port_t *s1 = add_port(a, "znd", 1, 100);
    aggr_port_t *f = add_port(a, "znd", 2, 1000, false);
    aggr_set_coll_dist(s0, 1);
    aggr_set_coll_dist(s1, 1);
    EXPECT_EQ(a->speed, 100u);
    EXPECT_EQ(coll_dist(take(s0)), std::vector<uint32_t>{1});
    EXPECT_EQ(coll_dist(take(s1)), std::vector<uint32_t>{1});

    set_up(f, true);
    aggr_set_coll_dist(f, 1);
    EXPECT_EQ(a->speed, 1000u);
    EXPECT_EQ(coll_dist(take(f)), std::vector<uint32_t>{1});
    EXPECT_EQ(coll_dist(take(s0)), std::vector<uint32_t>{0});
    EXPECT_EQ(coll_dist(take(s1)), std::vector<uint32_t>{0});

    set_up(f, false);
    aggr_set_coll_dist(f, 0);
    EXPECT_EQ(a->speed, 100u);
    EXPECT_EQ(coll_dist(take(f)), std::vector<uint32_t>{0});
    EXPECT_EQ(coll_dist(take(s0)), std::vector<uint32_t>{1});
    EXPECT_EQ(coll_dist(take(s1)), std::vector<uint32_t>{1});

    /* A ready static link at the aggregation speed is not switched off. */
    aggr_set_coll_dist(s0, 0);
    EXPECT_TRUE(coll_dist(take(s0)).empty());
}

TEST_F(LacpMuxTest, OnlyAnAggregatedPortIsSwitched)
{
    aggregator *a = add_aggr(1, MAC_A, AGGR_LACP_OFF);
    aggr_port_t *p = add_port(a, "znd", 0);
    p->state = PORT_AGGREGATING;
    aggr_set_coll_dist(p, 1);
    EXPECT_TRUE(take(p).empty());
    EXPECT_EQ(a->speed, 0u);
}

TEST_F(LacpMuxTest, ImpossibleStateIsReported)
{
    aggregator *a = add_aggr(1, MAC_A);
    aggr_port_t *p = add_port(a, "znd", 0);
    lacp_on(p);
    p->mux_state = 9;
    spmux_debug = 1;
    console();
    lacp_mux_sm(p);
    EXPECT_EQ(console(), "NOTICE: mux default: (znd0): Selected=0\n");
    p->mux_state = LACP_DETACHED;
}

/*
 * A link comes back to a running aggregation.  The partner's first LACPDU
 * after link-up claims sync, collecting and distributing with Expired set
 * and pictures us as we were; the partner does not collect yet.  The link
 * stays attached, tells the partner its state at once, and distributes only
 * when the partner's LACPDU shows that it has heard us since.
 */
TEST_F(LacpMuxCollecting, ReturningLinkDistributesOnlyOnceThePartnerHeardUs)
{
    aggregator *a = add_aggr(1, MAC_A);
    aggr_port_t *p0 = attached(a, 0);
    hear(p0, partner(0));
    aggr_port_t *p1 = attached(a, 1);
    hear(p1, partner(1));
    ASSERT_EQ(p0->mux_state, LACP_COLLECTING_DISTRIBUTING);
    ASSERT_EQ(p1->mux_state, LACP_COLLECTING_DISTRIBUTING);
    const uint8_t as_we_were = p0->actor_oper_state;

    notify(p0, DL_NOTE_LINK_DOWN);
    EXPECT_EQ(p0->mux_state, LACP_ATTACHED);
    advance(secs(1));
    notify(p0, DL_NOTE_LINK_UP);
    take(p0);

    partner_view stale = partner(0);
    stale.state |= LACP_STATE_COLLECTING | LACP_STATE_DISTRIBUTING | LACP_STATE_EXPIRED;
    stale.echo_state = as_we_were;
    for (int i = 0; i < 2; i++) {
        hear(p0, stale);
        EXPECT_EQ(p0->mux_state, LACP_ATTACHED);
        std::vector<sent_msg> sent = take(p0);
        EXPECT_TRUE(coll_dist(sent).empty());
        EXPECT_EQ(count_lacpdus(sent), 1); /* our state, for the partner's old picture */
        advance(secs(1) / 2);
    }

    partner_view fresh = partner(0);
    fresh.state |= LACP_STATE_COLLECTING | LACP_STATE_DISTRIBUTING;
    hear(p0, fresh);
    EXPECT_EQ(p0->mux_state, LACP_COLLECTING_DISTRIBUTING);
    EXPECT_EQ(coll_dist(take(p0)), std::vector<uint32_t>{1});
    EXPECT_EQ(p1->mux_state, LACP_COLLECTING_DISTRIBUTING);
}

} // namespace
} // namespace lacptest
