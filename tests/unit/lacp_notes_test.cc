/*
 * What the LACP engine tells the operator about a partner that does not fit:
 * the console notes of a misconfiguration (each once for its cause, none
 * for a healthy aggregation) and the churn machines of each port.
 */
#include "lacp_fixture.h"

namespace lacptest
{
namespace
{

class LacpNotesTest : public LacpTest
{
  protected:
    /* The partner speaks to p every `every` ticks for `ticks`; the console since. */
    std::string talk(aggr_port_t *p, const partner_view &pv, clock_t every, clock_t ticks)
    {
        for (clock_t t = every; t <= ticks; t += every) {
            advance(every);
            hear(p, pv);
        }
        return console();
    }
};

const char Static_note[] = "LACPDU received, but trunk(1) does not run LACP";
const char Silent_note[] = "No LACPDU received within the timeout while the link is up";
const char Late_note[] = "Partner's LACPDUs arrive";

/* A partner that talks every second to an aggregation that runs LACP: no note, no churn. */
TEST_F(LacpNotesTest, HealthyAggregationGivesNoNoteAndDoesNotChurn)
{
    aggregator *a = add_aggr(1, MAC_A);
    aggr_port_t *p = add_port(a, "znd", 0);
    lacp_on(p);
    console();
    std::string said = talk(p, partner_view{}, secs(1), secs(70));
    EXPECT_EQ(said, "");
    EXPECT_EQ(p->mux_state, LACP_COLLECTING_DISTRIBUTING);
    EXPECT_EQ(p->actor_churn_state, AGGR_LH_CHURN_NONE);
    EXPECT_EQ(p->partner_churn_state, AGGR_LH_CHURN_NONE);
    EXPECT_EQ(p->lacp_stats.ls_count[LACP_CNT_ACTOR_CHURN], 0u);
    EXPECT_EQ(p->lacp_stats.ls_count[LACP_CNT_PARTNER_CHURN], 0u);
}

/* LACPDUs on a link of a static aggregation: one note, however many come. */
TEST_F(LacpNotesTest, LacpduOnAStaticAggregationIsSaidOnce)
{
    aggregator *a = add_aggr(1, MAC_A, AGGR_LACP_OFF);
    aggr_port_t *p = add_port(a, "znd", 0);
    console();
    std::string said = talk(p, partner_view{}, secs(1), secs(5));
    EXPECT_EQ(occurrences(said, std::string("NOTICE: trunk link: (znd0): ") + Static_note), 1)
        << said;
    EXPECT_EQ(occurrences(said, "NOTICE"), 1) << said;
}

/*
 * Nothing heard with the link up: when the partner's information is
 * defaulted, one note; again only after the partner was heard and fell
 * silent once more.  A link that is down says nothing.
 */
TEST_F(LacpNotesTest, SilentPartnerIsSaidOncePerSilence)
{
    aggregator *a = add_aggr(1, MAC_A);
    aggr_port_t *p = add_port(a, "znd", 0);
    aggr_port_t *down = add_port(a, "znd", 1, 1000, false);
    lacp_on(p);
    lacp_on(down);
    console();
    advance(secs(20));
    std::string said = console();
    EXPECT_EQ(occurrences(said, std::string("NOTICE: trunk link: (znd0): ") + Silent_note), 1)
        << said;
    EXPECT_EQ(occurrences(said, "NOTICE"), 1) << said;

    said = talk(p, partner_view{}, secs(1), secs(3));
    EXPECT_EQ(said, "");
    advance(secs(20)); /* silent again: expired, then defaulted */
    said = console();
    EXPECT_EQ(occurrences(said, Silent_note), 1) << said;
}

/*
 * The partner's LACPDUs come more than 1.5 periods apart (the fast period
 * we ask for: 1 s): one note while they stay late, another when they are
 * late again after coming on time.
 */
TEST_F(LacpNotesTest, LatePartnerIsSaidOncePerLateSpell)
{
    aggregator *a = add_aggr(1, MAC_A);
    aggr_port_t *p = add_port(a, "znd", 0);
    lacp_on(p);
    hear(p, partner_view{});
    std::string said = talk(p, partner_view{}, secs(1.5), secs(6));
    said += talk(p, partner_view{}, secs(1), secs(3));
    EXPECT_EQ(said, "") << "1.5 periods apart is still on time";
    said = talk(p, partner_view{}, secs(2.5), secs(10));
    EXPECT_EQ(occurrences(said,
                          "NOTICE: trunk link: (znd0): Partner's LACPDUs arrive 2.50 s apart, "
                          "over 1.5 times the 1 s period: its information expires soon.\n"),
              1)
        << said;
    EXPECT_EQ(occurrences(said, "NOTICE"), 1) << said;
    EXPECT_EQ(p->mux_state, LACP_COLLECTING_DISTRIBUTING); /* late, not yet expired */
    said = talk(p, partner_view{}, secs(1), secs(3));
    said += talk(p, partner_view{}, secs(2), secs(4));
    EXPECT_EQ(occurrences(said, Late_note), 1) << said;
}

/*
 * The churn machines over a minute: a side that never comes into sync with
 * the link up is churned once; a side in sync is at no churn.
 */
TEST_F(LacpNotesTest, ChurnMachinesTellWhichSideNeverSyncs)
{
    struct {
        const char *what;
        bool partner_syncs;
        bool loopback; /* the port hears itself: never selected, so never in sync */
        int actor, partner;
    } cases[] = {
        {"partner in sync", true, false, AGGR_LH_CHURN_NONE, AGGR_LH_CHURN_NONE},
        {"partner never in sync", false, false, AGGR_LH_CHURN_NONE, AGGR_LH_CHURN_CHURNED},
        {"our side never in sync", true, true, AGGR_LH_CHURN_CHURNED, AGGR_LH_CHURN_NONE},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        aggregator *a = add_aggr((uint16_t)(1 + aggrs.size()), MAC_A);
        aggr_port_t *p = add_port(a, "znd", (int)ports.size());
        partner_view pv;
        pv.key = (uint16_t)(20 + aggrs.size());
        if (!c.partner_syncs)
            pv.state &= (uint8_t)~LACP_STATE_SYNCHRONIZATION;
        if (c.loopback)
            memcpy(pv.system.data(), MAC_A.data(), 6);
        lacp_on(p);
        talk(p, pv, secs(1), secs(59));
        EXPECT_EQ(p->partner_churn_state,
                  c.partner_syncs ? AGGR_LH_CHURN_NONE : AGGR_LH_CHURN_MONITOR);
        talk(p, pv, secs(1), secs(2));
        EXPECT_EQ(p->actor_churn_state, c.actor);
        EXPECT_EQ(p->partner_churn_state, c.partner);
        EXPECT_EQ(p->lacp_stats.ls_count[LACP_CNT_ACTOR_CHURN],
                  c.actor == AGGR_LH_CHURN_CHURNED ? 1u : 0u);
        EXPECT_EQ(p->lacp_stats.ls_count[LACP_CNT_PARTNER_CHURN],
                  c.partner == AGGR_LH_CHURN_CHURNED ? 1u : 0u);

        /* Churned, then in sync: no churn, and the count stays. */
        if (!c.partner_syncs) {
            talk(p, partner_view{pv.system, pv.system_priority, pv.key}, secs(1), secs(1));
            EXPECT_EQ(p->partner_churn_state, AGGR_LH_CHURN_NONE);
            EXPECT_EQ(p->lacp_stats.ls_count[LACP_CNT_PARTNER_CHURN], 1u);
        }
        lacp_off(p);
        EXPECT_EQ(p->actor_churn_state, AGGR_LH_CHURN_MONITOR);
        EXPECT_EQ(lw_pending_callouts("spmux"), 0);
        console();
    }
}

} // namespace
} // namespace lacptest
