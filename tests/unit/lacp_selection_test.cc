/*
 * The LACP selection logic: the speed refusal, the aggregator's binding to
 * the first partner heard and its re-binding, the loopback, in-use and
 * incompatible-partner refusals, and when the aggregator becomes Ready.
 */
#include "lacp_fixture.h"

namespace lacptest
{
namespace
{

using LacpSelectionTest = LacpTest;

TEST_F(LacpSelectionTest, PortAtAnotherSpeedThanTheAggregationIsRefused)
{
    struct {
        uint32_t aggr_speed;
        int selected;
    } cases[] = {{1000, UNSELECTED}, {0, SELECTED}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.aggr_speed);
        aggregator *a = add_aggr((uint16_t)(10 + aggrs.size()), MAC_A);
        aggr_port_t *p = add_port(a, "znd", (int)ports.size(), 100);
        partner_view pv;
        pv.key = (uint16_t)(20 + aggrs.size()); /* a partner of its own for each */
        a->speed = c.aggr_speed;
        lacp_on(p);
        spmux_debug = 5;
        console();
        hear(p, pv);
        std::string out = console();
        spmux_debug = 0;
        EXPECT_EQ(p->Selected, c.selected);
        char line[128];
        snprintf(line, sizeof(line),
                 "lacp_selection_logic:(znd%d): Selected 0-->0   prt_spd=0x64 agr_spd=0x3e8\n",
                 p->instance);
        EXPECT_EQ(out.find(line) != std::string::npos, c.aggr_speed != 0) << out;
        lacp_off(p);
    }
}

TEST_F(LacpSelectionTest, FirstPartnerBindsTheAggregatorAnotherIsIncompatible)
{
    aggregator *a = add_aggr(1, MAC_A);
    aggr_port_t *p0 = add_port(a, "znd", 0);
    aggr_port_t *p1 = add_port(a, "znd", 1);
    lacp_on(p0);
    lacp_on(p1);
    partner_view pv;
    pv.key = 6;
    hear(p0, pv);
    EXPECT_EQ(p0->Selected, SELECTED);
    EXPECT_EQ(a->partner_key, 6u);
    EXPECT_EQ(memcmp(a->partner_system, pv.system.data(), 6), 0);

    pv.key = 7;
    console();
    hear(p1, pv);
    EXPECT_EQ(p1->Selected, UNSELECTED);
    EXPECT_EQ(console(), "NOTICE: trunk link: (znd1): Port Partner MAC (2:aa:0:0:0:1) or key (7) "
                         "incompatible with Aggregation Partner MAC (2:aa:0:0:0:1) or key (6)\n");
    EXPECT_EQ(a->partner_key, 6u);
}

/* Two aggregations of this host cabled to one partner system and key. */
TEST_F(LacpSelectionTest, PartnerBoundToAnotherAggregationIsInUse)
{
    aggregator *a5 = add_aggr(5, MAC_A);
    aggregator *a9 = add_aggr(9, MAC_B);
    aggr_port_t *p0 = add_port(a5, "znd", 0);
    aggr_port_t *p1 = add_port(a9, "znd", 1);
    lacp_on(p0);
    lacp_on(p1);
    partner_view pv;
    pv.key = 6;
    hear(p0, pv);
    ASSERT_EQ(p0->Selected, SELECTED);

    console();
    hear(p1, pv);
    EXPECT_EQ(p1->Selected, UNSELECTED);
    EXPECT_EQ(console(), "NOTICE: trunk link: (znd1): Port Partner MAC (2:aa:0:0:0:1) and key (5) "
                         "in use on aggregation key (5)\n");
    EXPECT_EQ(a9->partner_key, 0u);
}

TEST_F(LacpSelectionTest, PortHearingItsOwnLacpdusIsALoopback)
{
    aggregator *a = add_aggr(1, MAC_A);
    aggr_port_t *p = add_port(a, "znd", 0);
    lacp_on(p);
    partner_view pv;
    pv.system = MAC_A;
    console();
    hear(p, pv);
    EXPECT_EQ(p->Selected, UNSELECTED);
    EXPECT_EQ(p->mux_state, LACP_DETACHED);
    EXPECT_EQ(console(), "NOTICE: trunk link: (znd0): Loopback condition.\n");
}

/*
 * Port 0 waits from t=0 and port 1 from t=1: the aggregator is Ready only
 * when the later wait-while ends (t=3), and then both attach in that run.
 */
TEST_F(LacpSelectionTest, ReadyOnlyAfterEveryWaitingPortsWaitWhile)
{
    aggregator *a = add_aggr(1, MAC_A);
    aggr_port_t *p0 = add_port(a, "znd", 0);
    aggr_port_t *p1 = add_port(a, "znd", 1);
    partner_view pv0, pv1;
    pv0.state &= (uint8_t)~LACP_STATE_SYNCHRONIZATION;
    pv1 = pv0;
    pv1.port = 22;
    lacp_on(p0);
    lacp_on(p1);
    hear(p0, pv0);
    advance(secs(1));
    hear(p1, pv1);
    ASSERT_EQ(p0->mux_state, LACP_WAITING);
    ASSERT_EQ(p1->mux_state, LACP_WAITING);

    advance(secs(1.5)); /* p0's wait-while is over, p1's is not */
    EXPECT_EQ(p0->ready_n, 1);
    EXPECT_EQ(a->Ready, 0);
    EXPECT_EQ(p0->mux_state, LACP_WAITING);
    hear(p0, pv0); /* keep the partner current */
    hear(p1, pv1);

    advance(secs(0.5) - 1);
    EXPECT_EQ(a->Ready, 0);
    advance(1);
    EXPECT_EQ(a->Ready, 1);
    EXPECT_EQ(p0->mux_state, LACP_ATTACHED);
    EXPECT_EQ(p1->mux_state, LACP_ATTACHED);
}

/* The switch behind every link is replaced: the aggregator follows once no link hears the old one.
 */
TEST_F(LacpSelectionTest, AggregatorRebindsWhenNoPortHearsItsPartner)
{
    aggregator *a = add_aggr(1, MAC_A);
    aggr_port_t *p0 = add_port(a, "znd", 0);
    aggr_port_t *p1 = add_port(a, "znd", 1);
    lacp_on(p0);
    lacp_on(p1);
    partner_view old_sw, new_sw;
    new_sw.system = {0x02, 0xcc, 0, 0, 0, 0x09};
    hear(p0, old_sw);
    old_sw.port = 22;
    hear(p1, old_sw);
    ASSERT_EQ(p0->Selected, SELECTED);
    ASSERT_EQ(p1->Selected, SELECTED);

    hear(p0, new_sw);
    EXPECT_EQ(p0->Selected, UNSELECTED); /* p1 still hears the old switch */
    new_sw.port = 22;
    hear(p1, new_sw);
    EXPECT_EQ(memcmp(a->partner_system, new_sw.system.data(), 6), 0);
    EXPECT_EQ(p1->Selected, SELECTED);
    EXPECT_EQ(p0->Selected, SELECTED); /* selected again by the re-binding */
}

/*
 * Individual links (the partner's Aggregation bit clear, or our own): the
 * first one heard is selected and carries the traffic alone; the other stays
 * unselected, with one note however often its partner is heard, until the
 * first one's link goes down: then it takes over.
 */
TEST_F(LacpSelectionTest, IndividualLinkIsSelectedOnlyAsTheSingleSelectedLink)
{
    struct {
        const char *what;
        bool partner_individual;
    } cases[] = {{"partner individual", true}, {"our port individual", false}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        aggregator *a = add_aggr((uint16_t)(1 + aggrs.size()), MAC_A);
        int i0 = (int)ports.size();
        aggr_port_t *p0 = add_port(a, "znd", i0);
        aggr_port_t *p1 = add_port(a, "znd", i0 + 1);
        partner_view pv0, pv1;
        pv0.port = 21;
        pv1.port = 22;
        pv0.key = pv1.key = (uint16_t)(20 + aggrs.size()); /* a partner of its own for each */
        if (c.partner_individual) {
            pv0.state &= (uint8_t)~LACP_STATE_AGGREGATION;
            pv1.state &= (uint8_t)~LACP_STATE_AGGREGATION;
        }
        for (aggr_port_t *p : {p0, p1}) {
            lacp_on(p);
            if (!c.partner_individual)
                p->actor_oper_state &= (uint8_t)~LACP_STATE_AGGREGATION;
        }
        console();
        for (int second = 0; second < 3; second++) {
            if (second > 0)
                advance(secs(1));
            hear(p0, pv0);
            hear(p1, pv1);
        }
        char note[128];
        snprintf(note, sizeof(note),
                 "NOTICE: trunk link: (znd%d): Individual link not aggregated: trunk(%d) has "
                 "another selected link.\n",
                 i0 + 1, a->key);
        EXPECT_EQ(console(), note);
        EXPECT_EQ(p0->Selected, SELECTED);
        EXPECT_EQ(p0->mux_state, LACP_COLLECTING_DISTRIBUTING);
        EXPECT_EQ(p1->Selected, UNSELECTED);
        EXPECT_EQ(p1->mux_state, LACP_DETACHED);
        for (uint32_t w : coll_dist(take(p1)))
            EXPECT_EQ(w, 0u);

        /* znd0's link goes down (what the notification does): znd1 takes over. */
        set_up(p0, false);
        p0->link_status = 0;
        lacp_receive_sm(p0, nullptr);
        lacp_mux_sm(p0);
        EXPECT_EQ(p0->mux_state, LACP_DETACHED);
        EXPECT_EQ(p1->Selected, SELECTED);
        for (int second = 0; second < 2; second++) {
            advance(secs(1));
            hear(p1, pv1);
        }
        EXPECT_EQ(p1->mux_state, LACP_COLLECTING_DISTRIBUTING);
        EXPECT_EQ(console(), "");
        lacp_off(p0);
        lacp_off(p1);
    }
}

/*
 * The link that carries the traffic alone leaves (its carrier is lost, its
 * partner falls silent until its information expires, or LACP stops on it
 * as when it is removed): the held link is selected in that same tick, and
 * the one that left is held when it is heard again.  Both individual, and
 * one aggregatable beside an individual one either way round.
 */
TEST_F(LacpSelectionTest, HeldIndividualLinkTakesOverAtOnceWhenTheSelectedOneLeaves)
{
    struct {
        const char *what;
        bool indiv0, indiv1;
    } shapes[] = {{"both individual", true, true},
                  {"aggregatable, then individual", false, true},
                  {"individual, then aggregatable", true, false}};
    for (auto &s : shapes) {
        for (const char *leave : {"carrier lost", "partner expired", "removed"}) {
            SCOPED_TRACE(std::string(s.what) + ", " + leave);
            bool carrier = strcmp(leave, "carrier lost") == 0;
            bool removed = strcmp(leave, "removed") == 0;
            aggregator *a = add_aggr((uint16_t)(1 + aggrs.size()), MAC_A);
            int i0 = (int)ports.size();
            aggr_port_t *p0 = add_port(a, "znd", i0);
            aggr_port_t *p1 = add_port(a, "znd", i0 + 1);
            partner_view pv0, pv1;
            pv0.port = 21;
            pv1.port = 22;
            pv0.key = pv1.key = (uint16_t)(20 + aggrs.size());
            if (s.indiv0)
                pv0.state &= (uint8_t)~LACP_STATE_AGGREGATION;
            if (s.indiv1)
                pv1.state &= (uint8_t)~LACP_STATE_AGGREGATION;
            lacp_on(p0);
            lacp_on(p1);
            for (int round = 0; round < 2; round++) {
                hear(p0, pv0);
                hear(p1, pv1);
                advance(secs(2));
            }
            hear(p0, pv0);
            ASSERT_EQ(p0->mux_state, LACP_COLLECTING_DISTRIBUTING);
            ASSERT_EQ(p1->Selected, UNSELECTED);
            ASSERT_EQ(p1->indiv_held, 1);
            take(p1);

            if (carrier) {
                notify(p0, DL_NOTE_LINK_DOWN);
            } else if (removed) {
                lacp_off(p0);
            } else {
                while (p0->receive_state != LACP_EXPIRED) {
                    advance(1);
                    if (lw_now() % secs(1) == 0)
                        hear(p1, pv1);
                }
            }
            EXPECT_EQ(p0->Selected, UNSELECTED);
            EXPECT_EQ(p0->mux_state, LACP_DETACHED);
            EXPECT_EQ(p1->Selected, SELECTED);
            advance(secs(2));
            hear(p1, pv1);
            EXPECT_EQ(p1->mux_state, LACP_COLLECTING_DISTRIBUTING);
            EXPECT_EQ(coll_dist(take(p1)).back(), 1u);
            if (removed) {
                lacp_off(p1);
                continue;
            }

            /* Back, the first link waits its turn. */
            if (carrier)
                notify(p0, DL_NOTE_LINK_UP);
            hear(p0, pv0);
            advance(secs(2));
            hear(p0, pv0);
            EXPECT_EQ(p0->Selected, UNSELECTED);
            EXPECT_EQ(p0->mux_state, LACP_DETACHED);
            EXPECT_EQ(p1->mux_state, LACP_COLLECTING_DISTRIBUTING);
            lacp_off(p0);
            lacp_off(p1);
        }
    }
}

} // namespace
} // namespace lacptest
