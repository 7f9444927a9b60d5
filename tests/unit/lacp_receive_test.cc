/*
 * The LACP receive machine: expiry and defaulting on the current-while timer,
 * recording the partner, the collector delay told to the driver, the moved
 * partner port, and LACP lost on a port.
 */
#include "lacp_fixture.h"

namespace lacptest
{
namespace
{

using LacpReceiveTest = LacpTest;

TEST_F(LacpReceiveTest, NothingHappensWhileLacpIsNotRunning)
{
    aggregator *a = add_aggr(1, MAC_A);
    aggr_port_t *p = add_port(a, "znd", 0);
    console();

    hear(p, partner_view{});
    lacp_receive_sm(p, nullptr);
    EXPECT_EQ(p->receive_state, LACP_INITIALIZE);
    EXPECT_EQ(p->partner_oper_key, 0);
    EXPECT_EQ(p->current_while_timer, nullptr);
    EXPECT_TRUE(take(p).empty());
    EXPECT_EQ(console(), "");
}

/* No partner: LACP_EXPIRED at once, LACP_DEFAULTED 3 s later, and never selected. */
TEST_F(LacpReceiveTest, WithoutPartnerExpiresThenDefaultsAndStaysUnselected)
{
    aggregator *a = add_aggr(1, MAC_A);
    aggr_port_t *p = add_port(a, "znd", 0);

    lacp_on(p);
    EXPECT_EQ(p->receive_state, LACP_EXPIRED);
    EXPECT_EQ(p->current_while_time, 3);
    EXPECT_NE(p->actor_oper_state & LACP_STATE_EXPIRED, 0);

    advance(secs(3) - 1);
    EXPECT_EQ(p->receive_state, LACP_EXPIRED);
    advance(1);
    EXPECT_EQ(p->receive_state, LACP_DEFAULTED);
    EXPECT_EQ(p->actor_oper_state & LACP_STATE_EXPIRED, 0);
    EXPECT_NE(p->actor_oper_state & LACP_STATE_DEFAULTED, 0);

    advance(secs(20));
    EXPECT_EQ(p->receive_state, LACP_DEFAULTED);
    EXPECT_EQ(p->Selected, UNSELECTED);
    EXPECT_EQ(p->mux_state, LACP_DETACHED);
    EXPECT_EQ(a->partner_key, 0u);
    for (uint32_t w : coll_dist(take(p)))
        EXPECT_EQ(w, 0u);
}

/* The current-while period follows the actor's own timeout: 3 s short, 90 s long. */
TEST_F(LacpReceiveTest, PduInExpiredIsCurrentForTheActorsTimeout)
{
    struct {
        bool short_timeout;
        int seconds;
    } cases[] = {{true, 3}, {false, 90}};
    aggregator *a = add_aggr(1, MAC_A);
    int instance = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.seconds);
        aggr_port_t *p = add_port(a, "znd", instance++);
        if (!c.short_timeout) {
            p->actor_admin_state &= (uint8_t)~LACP_STATE_TIMEOUT;
            p->actor_oper_state &= (uint8_t)~LACP_STATE_TIMEOUT;
        }
        lacp_on(p);
        ASSERT_EQ(p->receive_state, LACP_EXPIRED);

        hear(p, partner_view{});
        EXPECT_EQ(p->receive_state, LACP_CURRENT);
        EXPECT_EQ(p->current_while_time, c.seconds);
        EXPECT_EQ(p->actor_oper_state & (LACP_STATE_EXPIRED | LACP_STATE_DEFAULTED), 0);

        advance(secs(c.seconds) - 1);
        EXPECT_EQ(p->receive_state, LACP_CURRENT);
        advance(1);
        EXPECT_EQ(p->receive_state, LACP_EXPIRED);
        lacp_off(p);
    }
}

TEST_F(LacpReceiveTest, CollectorDelayGoesToTheDriverOncePerNewValue)
{
    aggregator *a = add_aggr(4, MAC_A);
    aggr_port_t *p = add_port(a, "znd", 3);
    lacp_on(p);
    partner_view pv;
    pv.collector_max_delay = 0x0123;

    auto delays = [&]() {
        std::vector<sent_msg> v;
        for (auto &m : take(p))
            if (m.is_info(AGGR_SET_COLLECTOR_MAX_DELAY_TYPE))
                v.push_back(m);
        return v;
    };

    hear(p, pv);
    hear(p, pv);
    std::vector<sent_msg> sent = delays();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].hdr.cmd, AGGR_IOC_SETINFO);
    EXPECT_STREQ(sent[0].hdr.dev_name, "znd");
    EXPECT_EQ(sent[0].hdr.aggr_key, 4u);
    EXPECT_EQ(sent[0].hdr.aggr_port, 3u);
    EXPECT_EQ(sent[0].hdr.version, 4);
    EXPECT_EQ(sent[0].hdr.length, 4u);
    uint16_t d;
    memcpy(&d, sent[0].data.data() + AGGR_INFO_HDR_SIZE, 2);
    EXPECT_EQ(d, 0x0123);
    EXPECT_EQ(p->partner_collector_max_delay, 0x0123);

    /* A PDU without a collector TLV says nothing about the delay. */
    pv.collector_max_delay = 9;
    std::vector<uint8_t> b = pdu_from(p, pv);
    b[LACPDU_COLLECTOR_TLV] = 0;
    deliver(p, b);
    EXPECT_TRUE(delays().empty());

    hear(p, pv);
    EXPECT_EQ(delays().size(), 1u);
}

/*
 * Port B (disabled) last heard partner port 7 of system S1.  That cable moves
 * to port A of another aggregation: B's record is stale, B is marked moved and
 * re-initialised.  A port that hears another system on the same port number
 * (two partners that number their ports alike) leaves B alone, also in
 * B's own aggregation.
 */
TEST_F(LacpReceiveTest, PartnerPortHeardOnAnotherPortMarksTheOldPortMoved)
{
    aggregator *a1 = add_aggr(1, MAC_A);
    aggregator *a2 = add_aggr(2, MAC_B);
    aggr_port_t *pb = add_port(a1, "znd", 1);
    aggr_port_t *pa = add_port(a2, "znd", 0);
    aggr_port_t *pc = add_port(a1, "znd", 2);
    partner_view s1, s2;
    s1.port = s2.port = 7;
    s2.system = {0x02, 0xbb, 0, 0, 0, 0x02};

    lacp_on(pb);
    hear(pb, s1);
    ASSERT_EQ(pb->receive_state, LACP_CURRENT);
    set_up(pb, false);
    pb->link_status = PORT_AGGR_AVAIL;
    pb->lacp_enabled = 1;
    lacp_receive_sm(pb, nullptr);
    ASSERT_EQ(pb->receive_state, LACP_PORT_DISABLED);

    /* Same port number, another system: not a move. */
    lacp_on(pc);
    console();
    hear(pc, s2);
    EXPECT_EQ(console().find("moved"), std::string::npos);
    EXPECT_EQ(pb->partner_oper_key, 7);
    EXPECT_EQ(pc->receive_state, LACP_CURRENT);

    lacp_on(pa);
    spmux_debug = 5;
    hear(pa, s1);
    std::string out = console();
    EXPECT_EQ(occurrences(out, "NOTICE: trunk link (znd1): Switch port 7 moved from aggr 1 to "
                               "aggr 2: Port Disabled.\n"),
              1);
    EXPECT_EQ(occurrences(out, "lacp_receive_sm(znd1):LACP_PORT_DISABLED--->LACP_INITIALIZE\n"), 1);
    EXPECT_EQ(occurrences(out, "lacp_receive_sm(znd0):LACP_CURRENT--->LACP_INITIALIZE\n"), 0);
    EXPECT_EQ(pb->port_moved, 0);
    EXPECT_EQ(pb->receive_state, LACP_PORT_DISABLED);
    EXPECT_EQ(pb->partner_oper_key, 0); /* the defaults again */
    EXPECT_EQ(pb->partner_oper_port, 0);
    EXPECT_EQ(pa->port_moved, 0);
    EXPECT_EQ(pa->receive_state, LACP_CURRENT);

    /* The next LACPDUs keep A current: it never flaps. */
    hear(pa, s1);
    hear(pa, s1);
    EXPECT_EQ(pa->receive_state, LACP_CURRENT);
    EXPECT_EQ(console().find("moved"), std::string::npos);
}

/* LACP_Enabled lost in LACP_CURRENT: one pass to LACP_PORT_DISABLED, the next to LACP_DISABLED. */
TEST_F(LacpReceiveTest, LossOfLacpEnabledTakesTwoPassesAndEnds)
{
    aggregator *a = add_aggr(1, MAC_A);
    aggr_port_t *p = add_port(a, "znd", 0);
    lacp_on(p);
    hear(p, partner_view{});
    ASSERT_EQ(p->receive_state, LACP_CURRENT);

    p->lacp_enabled = 0;
    spmux_debug = 5;
    console();
    lacp_receive_sm(p, nullptr);
    /* LACP_PORT_DISABLED's actions leave the port in LACP_DISABLED for the second pass. */
    EXPECT_EQ(console(), "lacp_receive_sm(znd0):LACP_CURRENT--->LACP_PORT_DISABLED\n"
                         "lacp_receive_sm(znd0):LACP_DISABLED--->LACP_DISABLED\n");
    EXPECT_EQ(p->receive_state, LACP_DISABLED);
    EXPECT_EQ(p->current_while_timer, nullptr);
    EXPECT_EQ(p->Selected, UNSELECTED);
    EXPECT_EQ(p->partner_oper_state & LACP_STATE_AGGREGATION, 0);
    EXPECT_EQ(p->partner_oper_key, 0);

    /* It stays there, and a PDU is not recorded. */
    lacp_receive_sm(p, nullptr);
    hear(p, partner_view{});
    EXPECT_EQ(p->receive_state, LACP_DISABLED);
    EXPECT_EQ(p->partner_oper_key, 0);
}

/* What validation rejects moves nothing: not the state, not the partner, not the timers. */
TEST_F(LacpReceiveTest, RejectedLacpduChangesNothing)
{
    struct {
        const char *what;
        size_t len;
        size_t offset;
        uint8_t value;
        const char *note;
    } cases[] = {
        {"actor length", LACPDU_LEN, LACPDU_ACTOR_LEN, 19,
         "NOTICE: trunk link (znd0): Malformed LACPDU:  Actor Information Length = 19 \n"
         "NOTICE: trunk link (znd0): Invalid LACPDU received\n"},
        {"shorter than its fields", 59, 0, LACP_SUBTYPE,
         "NOTICE: trunk link (znd0): Invalid LACPDU received\n"},
        {"one byte short of an LACPDU", 109, 0, LACP_SUBTYPE,
         "NOTICE: trunk link (znd0): Invalid LACPDU received\n"},
    };
    aggregator *a = add_aggr(1, MAC_A);
    aggr_port_t *p = add_port(a, "znd", 0);
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        lacp_on(p);
        clock_t armed = lw_now();
        std::vector<uint8_t> b = pdu_from(p, partner_view{});
        b[c.offset] = c.value;
        b.resize(c.len);
        console();
        deliver(p, b);
        EXPECT_EQ(console(), c.note);
        EXPECT_EQ(p->receive_state, LACP_EXPIRED);
        EXPECT_EQ(p->partner_oper_key, 0);
        advance(armed + secs(3) - lw_now());
        EXPECT_EQ(p->receive_state, LACP_DEFAULTED);
        lacp_off(p);
    }
}

/* The 802.3ad LACPDU is 110 bytes; a partner that pads it further is heard as well. */
TEST_F(LacpReceiveTest, LacpduOf110BytesOrMoreIsHeard)
{
    aggregator *a = add_aggr(1, MAC_A);
    aggr_port_t *p = add_port(a, "znd", 0);
    for (size_t len : {(size_t)110, (size_t)116, (size_t)200}) {
        SCOPED_TRACE(len);
        lacp_on(p);
        std::vector<uint8_t> b = pdu_from(p, partner_view{});
        b.resize(len, 0);
        console();
        deliver(p, b);
        EXPECT_EQ(console(), "");
        EXPECT_EQ(p->receive_state, LACP_CURRENT);
        EXPECT_EQ(p->partner_oper_key, 7);
        lacp_off(p);
    }
}

TEST_F(LacpReceiveTest, VersionTwoIsAcceptedAfterItsNote)
{
    aggregator *a = add_aggr(1, MAC_A);
    aggr_port_t *p = add_port(a, "znd", 0);
    lacp_on(p);
    std::vector<uint8_t> b = pdu_from(p, partner_view{});
    b[LACPDU_VERSION] = 2;
    console();
    deliver(p, b);
    EXPECT_EQ(console(), "NOTICE: trunk link (znd0): Malformed LACPDU: version = 2 does not "
                         "match s/w version 1\n");
    EXPECT_EQ(p->receive_state, LACP_CURRENT);
    EXPECT_EQ(p->partner_oper_key, 7);
}

/*
 * A MODAGGR that changes the mode and the policy waits inside the module
 * perimeter (10 ticks per unit of the partner's delay, here 1 s).  The
 * current-while timer expires during that wait, so its callout is queued on
 * the perimeter; the receive machine then stops that timer and starts a new
 * one.  The stale callout must not act: the port stays LACP_EXPIRED with the
 * new timer, and defaults only 3 s later.
 */
TEST_F(LacpReceiveTest, TimerStoppedWhileItsCalloutIsQueuedDoesNotAct)
{
    aggregator *a = add_aggr(3, MAC_A);
    aggr_port_t *p = add_port(a, "znd", 0);
    lacp_on(p);
    partner_view pv;
    pv.collector_max_delay = 10;
    hear(p, pv);
    clock_t heard = lw_now();
    advance(secs(2.5));

    aggr_req r;
    memset(&r, 0, sizeof(r));
    r.cmd = AGGR_IOC_MODAGGR;
    r.version = AGGR_VERSION;
    r.key = 3;
    memset(r.mac, 0xff, 6);
    r.sys_priority = AGGR_SYSPRI_UNSET;
    r.policy = 2;
    r.lacp_mode = AGGR_LACP_PASSIVE;
    r.reserved = AGGR_UNSET;
    r.periodic_timer = AGGR_UNSET;
    lw_sh_t *sh = nullptr;
    ASSERT_EQ(lw_sh_open("/dev/spmux", LW_FREAD | LW_FWRITE, kcred, &sh), 0);
    struct strioctl sio = {AGGR_IOC, INFTIM, (int)sizeof(r), (char *)&r};
    int rval = 0;
    EXPECT_EQ(lw_sh_strioctl(sh, &sio, sizeof(r), kcred, nullptr, &rval), 0);
    lw_sh_close(sh);
    lw_run();

    ASSERT_GT(lw_now(), heard + secs(3)); /* the wait went past the old expiry */
    EXPECT_EQ(p->receive_state, LACP_EXPIRED);
    EXPECT_NE(p->current_while_timer, nullptr);
    clock_t restarted = lw_now();
    advance(secs(3) - 1);
    EXPECT_EQ(p->receive_state, LACP_EXPIRED);
    advance(restarted + secs(3) - lw_now());
    EXPECT_EQ(p->receive_state, LACP_DEFAULTED);
}

/* Malformed PDUs at line rate cannot flood the console: LACP_NOTE_BURST notes a second. */
TEST_F(LacpReceiveTest, MalformedPdusCannotFloodTheConsole)
{
    aggregator *a = add_aggr(1, MAC_A);
    aggr_port_t *p = add_port(a, "znd", 0);
    lacp_on(p);
    std::vector<uint8_t> b = pdu_from(p, partner_view{});
    b[LACPDU_VERSION] = 2;
    b[LACPDU_ACTOR_LEN] = 19; /* three notes each: version, length, invalid */
    console();
    for (int i = 0; i < 50; i++)
        deliver(p, b);
    EXPECT_EQ(occurrences(console(), "NOTICE: "), LACP_NOTE_BURST);
    advance(secs(1));
    deliver(p, b);
    EXPECT_EQ(occurrences(console(), "NOTICE: "), 3);
}

} // namespace
} // namespace lacptest
