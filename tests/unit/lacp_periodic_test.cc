/*
 * The LACP periodic and transmit machines: when LACPDUs go out, how often,
 * what frame carries them, and the limit of three per second.
 */
#include "lacp_fixture.h"

namespace lacptest
{
namespace
{

class LacpPeriodicTest : public LacpTest
{
  protected:
    /* One LACPDU asked for now; the number that left. */
    static int xmit_now(aggr_port_t *p)
    {
        p->NTT = 1;
        lacp_xmit_sm(p);
        return count_lacpdus(take(p));
    }
};

/* Fast periodic: one LACPDU a second, the first one second after LACP starts. */
TEST_F(LacpPeriodicTest, FastPeriodicSendsEverySecondAsSlowProtocolFrames)
{
    aggregator *a = add_aggr(1, MAC_A);
    aggr_port_t *p = add_port(a, "znd", 2);
    lacp_on(p);
    EXPECT_EQ(p->periodic_state, LACP_FAST_PERIODIC);
    take(p);

    advance(secs(1) - 1);
    EXPECT_EQ(count_lacpdus(take(p)), 0);
    advance(1);
    std::vector<sent_msg> sent = take(p);
    ASSERT_EQ(count_lacpdus(sent), 1);
    advance(secs(4));
    EXPECT_EQ(count_lacpdus(take(p)), 4);

    /* DL_UNITDATA_REQ to 01:80:c2:00:00:02, SAP 0x8809, carrying the 110-byte LACPDU. */
    const sent_msg &m = sent[0];
    EXPECT_EQ(m.type, M_PROTO);
    ASSERT_EQ(m.proto.size(), 34u);
    uint32_t w[3];
    memcpy(w, m.proto.data(), sizeof(w));
    EXPECT_EQ(w[0], (uint32_t)DL_UNITDATA_REQ);
    EXPECT_EQ(w[1], 8u);
    EXPECT_EQ(w[2], 20u);
    const uint8_t dest[8] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x02, 0x88, 0x09};
    EXPECT_EQ(memcmp(m.proto.data() + 20, dest, 8), 0);
    ASSERT_EQ(m.data.size(), 110u);
    uint8_t want[110];
    fill_lacp_pdu(p, want);
    EXPECT_EQ(memcmp(m.data.data(), want, 4), 0);
    EXPECT_EQ(m.data[16] * 256 + m.data[17], 59394); /* actor port of znd2 */
}

/* Neither side active: no periodic transmission, and an NTT is dropped, not sent. */
TEST_F(LacpPeriodicTest, BothPassiveSendNothing)
{
    aggregator *a = add_aggr(1, MAC_A, AGGR_LACP_PASSIVE);
    aggr_port_t *p = add_port(a, "znd", 0);
    partner_view pv;
    pv.state = LACP_STATE_TIMEOUT | LACP_STATE_AGGREGATION | LACP_STATE_SYNCHRONIZATION;

    lacp_on(p);
    EXPECT_EQ(p->periodic_state, LACP_NO_PERIODIC);
    hear(p, pv, false); /* it does not see us: update_NTT asks to transmit */
    EXPECT_EQ(p->receive_state, LACP_CURRENT);
    EXPECT_EQ(p->NTT, 0);
    advance(secs(2)); /* the mux machine attaches, which sets NTT again */
    EXPECT_EQ(p->mux_state, LACP_ATTACHED);
    advance(secs(10));
    EXPECT_EQ(count_lacpdus(take(p)), 0);
    EXPECT_EQ(p->NTT, 0);
    EXPECT_EQ(p->periodic_timer, nullptr);
}

/* The partner switches from long to short timeouts: an LACPDU goes out at once. */
TEST_F(LacpPeriodicTest, SlowToFastSwitchSendsAtOnce)
{
    aggregator *a = add_aggr(1, MAC_A);
    aggr_port_t *p = add_port(a, "znd", 0);
    partner_view slow;
    slow.state = LACP_STATE_ACTIVITY | LACP_STATE_AGGREGATION; /* long timeout, not in sync */

    lacp_on(p);
    hear(p, slow);
    advance(secs(1)); /* the next periodic expiry picks the slow rate */
    EXPECT_EQ(p->periodic_state, LACP_SLOW_PERIODIC);
    EXPECT_EQ(p->periodic_time, 30);
    advance(secs(1.5));
    take(p);

    partner_view fast = slow;
    fast.state |= LACP_STATE_TIMEOUT;
    hear(p, fast);
    EXPECT_EQ(count_lacpdus(take(p)), 1);
    EXPECT_EQ(p->periodic_state, LACP_FAST_PERIODIC);
    EXPECT_EQ(p->periodic_time, 1);
    advance(secs(1) - 1);
    EXPECT_EQ(count_lacpdus(take(p)), 0);
    advance(1);
    EXPECT_EQ(count_lacpdus(take(p)), 1);
}

/*
 * The limit is a sliding window: at most three LACPDUs in any one second,
 * whatever the periodic expiries.  Sent at 1.00 (expiry), 1.95 and 1.95, the
 * expiry at 2.00 may send (1.00 is a second old) but a request right after
 * it is held back, and leaves at 2.95, as soon as the window allows it.
 */
TEST_F(LacpPeriodicTest, AtMostThreeLacpdusInAnySecondAHeldOneLeavesWhenAllowed)
{
    aggregator *a = add_aggr(1, MAC_A);
    aggr_port_t *p = add_port(a, "znd", 0);
    lacp_on(p);
    advance(secs(1));
    ASSERT_EQ(count_lacpdus(take(p)), 1);
    advance(secs(0.95));
    EXPECT_EQ(xmit_now(p), 1);
    EXPECT_EQ(xmit_now(p), 1);
    advance(secs(0.05));
    EXPECT_EQ(count_lacpdus(take(p)), 1); /* the expiry at 2.00 */

    spmux_debug = 5;
    console();
    EXPECT_EQ(xmit_now(p), 0);
    EXPECT_EQ(p->NTT, 1);
    EXPECT_EQ(console(), "lacp_xmit_sm(znd0): LACPDUsTX=3 \n");
    spmux_debug = 0;

    advance(secs(0.95) - 1);
    EXPECT_EQ(count_lacpdus(take(p)), 0);
    advance(1);
    EXPECT_EQ(count_lacpdus(take(p)), 1);
    EXPECT_EQ(p->NTT, 0);
}

/* With slow periodic transmission a held-back LACPDU does not wait 30 s for the next expiry. */
TEST_F(LacpPeriodicTest, HeldLacpduDoesNotWaitForTheSlowPeriodicExpiry)
{
    aggregator *a = add_aggr(1, MAC_A);
    aggr_port_t *p = add_port(a, "znd", 0);
    p->actor_admin_state &= (uint8_t)~LACP_STATE_TIMEOUT; /* long: current-while 90 s */
    p->actor_oper_state &= (uint8_t)~LACP_STATE_TIMEOUT;
    lacp_on(p);
    partner_view slow;
    slow.state &= (uint8_t)~LACP_STATE_TIMEOUT;
    hear(p, slow);
    advance(secs(1));
    ASSERT_EQ(p->periodic_state, LACP_SLOW_PERIODIC);
    advance(secs(2));
    take(p);

    for (int i = 0; i < 3; i++)
        EXPECT_EQ(xmit_now(p), 1);
    EXPECT_EQ(xmit_now(p), 0);
    advance(secs(1) - 1);
    EXPECT_EQ(count_lacpdus(take(p)), 0);
    advance(1);
    EXPECT_EQ(count_lacpdus(take(p)), 1);
    EXPECT_EQ(lw_pending_callouts("spmux"), 2); /* periodic and current-while only */
}

TEST_F(LacpPeriodicTest, BeginClearsNttWithoutSending)
{
    aggregator *a = add_aggr(1, MAC_A);
    aggr_port_t *p = add_port(a, "znd", 0);
    lacp_on(p);
    take(p);
    p->begin = 1;
    p->NTT = 1;
    lacp_xmit_sm(p);
    EXPECT_EQ(p->NTT, 0);
    EXPECT_EQ(count_lacpdus(take(p)), 0);
}

/* No block for the LACPDU: nothing goes out and NTT stays for the next call. */
TEST_F(LacpPeriodicTest, NoMemoryKeepsNtt)
{
    aggregator *a = add_aggr(1, MAC_A);
    aggr_port_t *p = add_port(a, "znd", 0);
    lacp_on(p);
    take(p);
    p->NTT = 1;
    lw_allocb_fail_next(1);
    lacp_xmit_sm(p);
    EXPECT_EQ(p->NTT, 1);
    EXPECT_EQ(count_lacpdus(take(p)), 0);
    lacp_xmit_sm(p);
    EXPECT_EQ(p->NTT, 0);
    EXPECT_EQ(count_lacpdus(take(p)), 1);
}

/* A passive port answers an active partner's first LACPDU in the same tick, not a period later. */
TEST_F(LacpPeriodicTest, PassivePortAnswersTheFirstLacpduAtOnce)
{
    aggregator *a = add_aggr(1, MAC_A, AGGR_LACP_PASSIVE);
    aggr_port_t *p = add_port(a, "znd", 0);
    lacp_on(p);
    advance(secs(2));
    EXPECT_EQ(count_lacpdus(take(p)), 0); /* both passive as far as it knows */
    hear(p, partner_view{}, false);
    EXPECT_EQ(count_lacpdus(take(p)), 1);
    EXPECT_EQ(p->periodic_state, LACP_FAST_PERIODIC);
}

/*
 * No memory at any allocation an LACPDU makes (its block, the DL_UNITDATA_REQ
 * in front): nothing leaves, nothing is counted, NTT stays, and the LACPDU
 * is tried again a tenth of a second later, not a period later.
 */
TEST_F(LacpPeriodicTest, NoMemoryAtAnyPointCountsNothingAndRetriesSoon)
{
    aggregator *a = add_aggr(1, MAC_A);
    aggr_port_t *p = add_port(a, "znd", 0);
    lacp_on(p);
    const uint64_t &sent = p->lacp_stats.ls_count[LACP_CNT_LACPDUS_TX];
    int skip = 0;
    for (;; skip++) {
        SCOPED_TRACE(skip);
        advance(secs(1)); /* the limit allows it; the periodic LACPDU of that second is taken */
        take(p);
        uint64_t before = sent;
        p->NTT = 1;
        lw_allocb_fail_after(skip, 1);
        lacp_xmit_sm(p);
        bool hit = lw_alloc_fail_pending() == 0;
        lw_allocb_fail_next(0);
        int out = count_lacpdus(take(p));
        EXPECT_EQ(sent - before, (uint64_t)out);
        if (!hit) {
            EXPECT_EQ(out, 1);
            EXPECT_EQ(p->NTT, 0);
            break;
        }
        EXPECT_EQ(out, 0);
        EXPECT_EQ(p->NTT, 1);
        advance(LACP_TX_RETRY_TICKS);
        EXPECT_EQ(count_lacpdus(take(p)), 1);
        EXPECT_EQ(sent - before, 1u);
        EXPECT_EQ(p->NTT, 0);
        if (skip > 10)
            break;
    }
    EXPECT_EQ(skip, 2); /* the block and the request */
}

} // namespace
} // namespace lacptest
