/*
 * LACP port variables and the LACPDU: initial values, the bytes we send, the
 * validity test of what we receive and the record/update procedures.
 */
#include "lacp_fixture.h"

namespace lacptest
{
namespace
{

using LacpPortTest = LacpTest;

// The actor port is the sum of the first two characters of the driver name times 256, plus the
// instance, kept to 16 bits. The third letter of "znd" plays no part.
TEST_F(LacpPortTest, ActorPortComesFromTheDriverNameAndInstance)
{
    // An instance above 255 carries into the high byte: 65024 + 600 = 65624, which wraps to 88.
    // With signed characters 0xe9 counts as -23, so the third port is 99 * 256 + 1 = 25345.
    struct {
        const char *dev;
        int instance;
        uint16_t actor_port;
    } cases[] = {
        {"znd", 2, 59394},                   /* (122 + 110) * 256 + 2 */
        {"\x7f\x7f", 600, 88},               /* (254 * 256 + 600) mod 65536 */
        {"\xe9z", 1, (-23 + 122) * 256 + 1}, /* the characters are signed */
    };
    aggregator *a = add_aggr(1, MAC_A);
    for (auto &c : cases) {
        SCOPED_TRACE(c.instance);
        aggr_port_t *p = add_port(a, c.dev, c.instance);
        EXPECT_EQ(p->actor_port, c.actor_port);
    }
}

TEST_F(LacpPortTest, NewMemberStartsFromTheInitialValues)
{
    // Passive mode and an id other than 1 make the derived values visible: the key is the
    // aggregation id plus one, and the activity bit is missing from the state.
    aggregator *a = add_aggr(5, MAC_A, AGGR_LACP_PASSIVE);
    aggr_port_t *p = add_port(a, "znd", 0);

    EXPECT_EQ(p->actor_admin_key, 6);
    EXPECT_EQ(p->actor_oper_key, 6);
    // 0x06 is the short timeout bit (0x02) plus the aggregation bit (0x04). An active aggregation
    // would add 0x01.
    EXPECT_EQ(p->actor_admin_state, 0x06);
    EXPECT_EQ(p->actor_oper_state, 0x06);
    EXPECT_EQ(p->partner_admin_state, LACP_STATE_TIMEOUT);
    EXPECT_EQ(p->partner_oper_state, LACP_STATE_TIMEOUT);
    EXPECT_EQ(p->actor_port_priority, 4096);
    // begin is already set although LACP is not running, so the machines start from their initial
    // states when it is switched on.
    EXPECT_EQ(p->begin, 1);
    EXPECT_EQ(p->lacp_running, 0);
    EXPECT_EQ(p->Selected, UNSELECTED);
    EXPECT_EQ(p->receive_state, LACP_INITIALIZE);
    EXPECT_EQ(p->periodic_state, LACP_NO_PERIODIC);
    EXPECT_EQ(p->mux_state, LACP_DETACHED);
    // Times are in seconds and are those of short timeouts, matching the TIMEOUT bit in both the
    // actor and partner states. The timers themselves do not exist until a machine starts them.
    EXPECT_EQ(p->current_while_time, 3);
    EXPECT_EQ(p->periodic_time, 1);
    EXPECT_EQ(p->wait_while_time, 2);
    EXPECT_EQ(p->current_while_timer, nullptr);
    EXPECT_EQ(p->periodic_timer, nullptr);
    EXPECT_EQ(p->wait_while_timer, nullptr);

    /* The key goes out as the actor key. */
    uint8_t buf[LACPDU_LEN];
    fill_lacp_pdu(p, buf);
    EXPECT_EQ(buf[12], 0);
    EXPECT_EQ(buf[13], 6);
}

TEST_F(LacpPortTest, SentLacpduHasEveryFieldAtItsOffsetInNetworkOrder)
{
    // LACP is never switched on in this test, so no state machine overwrites the fields set by
    // hand below.
    aggregator *a = add_aggr(1, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55});
    aggr_port_t *p = add_port(a, "znd", 0);
    // The values are chosen so that the two bytes of a field differ and no two fields match. A
    // swapped byte order or two exchanged fields cannot go unnoticed.
    a->sys_priority = 0x1234;
    a->coll_max_delay = 0x0a0b;
    p->actor_oper_key = 0x0102;
    p->actor_port_priority = 0x0304;
    p->actor_port = 0x0506;
    p->actor_oper_state = 0x3d;
    p->partner_oper_system_priority = 0x0708;
    const uint8_t psys[6] = {0x0c, 0x1c, 0x2c, 0x3c, 0x4c, 0x5c};
    memcpy(p->partner_oper_system, psys, 6);
    p->partner_oper_key = 0x090a;
    p->partner_oper_port_priority = 0x0b0c;
    p->partner_oper_port = 0x0d0e;
    p->partner_oper_state = 0x47;

    std::vector<uint8_t> want(110, 0);
    // Actor information starts at byte 2, partner information at 22 and collector information at
    // 42, each with its type and length first. Within the first two come system priority, system,
    // key, port priority, port and state, then three reserved bytes.
    const uint8_t head[] = {
        1,    1,    1,    20,   0x12, 0x34, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55, /* 0..11 */
        0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x3d, 0,    0,    0,    2,    20,   /* 12..23 */
        0x07, 0x08, 0x0c, 0x1c, 0x2c, 0x3c, 0x4c, 0x5c, 0x09, 0x0a, 0x0b, 0x0c, /* 24..35 */
        0x0d, 0x0e, 0x47, 0,    0,    0,    3,    16,   0x0a, 0x0b,             /* 36..45 */
    };
    memcpy(want.data(), head, sizeof(head));
    /* 46..57 reserved, 58 terminator, 59 its length 0, 60..109 zero. */

    std::vector<uint8_t> got(110, 0xee);
    // The buffer starts as 0xee, not zero, so fill_lacp_pdu has to write all 110 bytes itself,
    // reserved ones included.
    fill_lacp_pdu(p, got.data());
    EXPECT_EQ(got, want);
}

// A wrong version or TLV type, or a zero key, leaves a note but the LACPDU still counts as valid.
// A wrong length in any of the four TLVs makes valid_lacp_pdu return 0.
TEST_F(LacpPortTest, ValidityVersionAndTypesAreNotedLengthsReject)
{
    // Each case overwrites one byte of a good LACPDU. The first writes the subtype that is already
    // there, to show that an unspoiled one passes without a note.
    struct {
        const char *what;
        size_t offset;
        uint8_t value;
        int valid;
        const char *note;
    } cases[] = {
        {"as sent", 0, LACP_SUBTYPE, 1, ""},
        {"version 2", 1, 2, 1,
         "NOTICE: trunk link (znd3): Malformed LACPDU: version = 2 does not match s/w version 1\n"},
        {"actor TLV", 2, 9, 1, "NOTICE: trunk link (znd3): Malformed LACPDU:  ACTOR TLV = 9 \n"},
        {"partner TLV", 22, 9, 1,
         "NOTICE: trunk link (znd3): Malformed LACPDU:  PARTNER TLV = 9 \n"},
        {"actor length", 3, 19, 0,
         "NOTICE: trunk link (znd3): Malformed LACPDU:  Actor Information Length = 19 \n"},
        {"partner length", 23, 0, 0,
         "NOTICE: trunk link (znd3): Malformed LACPDU:  Partner Information Length = 0 \n"},
        {"collector length", 43, 15, 0,
         "NOTICE: trunk link (znd3): Malformed LACPDU:  Collector Length = 15 \n"},
        {"terminator length", 59, 1, 0,
         "NOTICE: trunk link (znd3): Malformed LACPDU:  Terminator Length = 1 \n"},
        {"partner key 0", 33, 0, 1,
         "NOTICE: trunk link (znd3): Partner Key=0: Please configure valid key value on "
         "switch.\n"},
    };
    aggregator *a = add_aggr(1, MAC_A);
    aggr_port_t *p = add_port(a, "znd", 3);
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> b = pdu_from(p, partner_view{});
        // Bytes 32 and 33 are the key the partner believes we have. With the high byte at zero,
        // the last case clears the whole key by changing byte 33 alone; in the other cases the key
        // stays 2.
        b[32] = 0; /* our key, 2, fits in the low byte */
        b[c.offset] = c.value;
        lacpdu pdu;
        lacpdu_decode(b.data(), &pdu);
        console();
        EXPECT_EQ(valid_lacp_pdu(p, &pdu), c.valid);
        EXPECT_EQ(console(), c.note);
    }
}

TEST_F(LacpPortTest, RecordPduKeepsPartnerSyncOnlyWhenThePartnerSeesUsOrIsIndividual)
{
    // Synchronization is kept only if it was sent and the partner either describes us correctly or
    // is individual, that is, has no aggregation bit. The other state bits are recorded as they
    // came.
    struct {
        const char *what;
        bool sees_us;
        bool aggregatable;
        bool sync_sent;
        bool sync_kept;
    } cases[] = {
        {"in sync, sees us", true, true, true, true},
        {"out of sync, sees us", true, true, false, false},
        {"sees another key", false, true, true, false},
        {"individual, sees another key", false, false, true, true},
    };
    aggregator *a = add_aggr(1, MAC_A);
    aggr_port_t *p = add_port(a, "znd", 0);
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        partner_view pv;
        pv.state = LACP_STATE_ACTIVITY | (c.aggregatable ? LACP_STATE_AGGREGATION : 0) |
                   (c.sync_sent ? LACP_STATE_SYNCHRONIZATION : 0);
        std::vector<uint8_t> b = pdu_from(p, pv);
        // Turns the low byte of our key from 2 into 66, so the partner information no longer
        // describes this port.
        if (!c.sees_us)
            b[33] ^= 0x40; /* the partner's idea of our key */
        lacpdu pdu;
        lacpdu_decode(b.data(), &pdu);
        // Set again for each case, so the last check proves that record_PDU cleared it.
        p->actor_oper_state |= LACP_STATE_DEFAULTED;

        EXPECT_EQ(record_PDU(p, &pdu), 1);
        EXPECT_EQ((p->partner_oper_state & LACP_STATE_SYNCHRONIZATION) != 0, c.sync_kept);
        EXPECT_EQ(p->partner_oper_state & (uint8_t)~LACP_STATE_SYNCHRONIZATION,
                  pv.state & (uint8_t)~LACP_STATE_SYNCHRONIZATION);
        EXPECT_EQ(p->partner_oper_key, pv.key);
        EXPECT_EQ(p->partner_oper_port, pv.port);
        EXPECT_EQ(p->partner_oper_port_priority, pv.port_priority);
        EXPECT_EQ(p->partner_oper_system_priority, pv.system_priority);
        EXPECT_EQ(memcmp(p->partner_oper_system, pv.system.data(), 6), 0);
        EXPECT_EQ(p->actor_oper_state & LACP_STATE_DEFAULTED, 0);
    }
}

// The trace reports a change, not a value: the first call takes sync from 0 to 1, and recording
// the same LACPDU again logs nothing.
TEST_F(LacpPortTest, RecordPduTracesASyncChangeAtLevelFive)
{
    aggregator *a = add_aggr(1, MAC_A);
    aggr_port_t *p = add_port(a, "znd", 4);
    lacpdu pdu;
    std::vector<uint8_t> b = pdu_from(p, partner_view{});
    lacpdu_decode(b.data(), &pdu);

    spmux_debug = 5;
    console();
    record_PDU(p, &pdu);
    EXPECT_EQ(console(), "record_PDU:(znd4): sync 0 -->1\n");
    record_PDU(p, &pdu);
    EXPECT_EQ(console(), "");
}

TEST_F(LacpPortTest, UpdateSelectedAndNttCompareWhatTheyShould)
{
    aggregator *a = add_aggr(1, MAC_A);
    aggr_port_t *p = add_port(a, "znd", 0);
    partner_view pv;
    std::vector<uint8_t> b = pdu_from(p, pv);
    lacpdu pdu;
    lacpdu_decode(b.data(), &pdu);
    // update_Selected compares the LACPDU with the recorded partner, so one has to be recorded
    // first. Selected is then set by hand, as no selection has run here.
    record_PDU(p, &pdu);
    p->Selected = SELECTED;

    /* The same partner, seeing us as we are: nothing to do. */
    EXPECT_EQ(update_Selected(p, &pdu), 0);
    EXPECT_EQ(p->Selected, SELECTED);
    p->NTT = 0;
    update_NTT(p, &pdu);
    EXPECT_EQ(p->NTT, 0);

    /* Collecting and distributing are not compared by update_NTT. */
    pdu.partner.state ^= LACP_STATE_COLLECTING | LACP_STATE_DISTRIBUTING;
    update_NTT(p, &pdu);
    EXPECT_EQ(p->NTT, 0);

    /* The partner thinks we use long timeouts: tell it again. */
    pdu.partner.state ^= LACP_STATE_TIMEOUT;
    spmux_debug = 5;
    console();
    update_NTT(p, &pdu);
    EXPECT_EQ(p->NTT, 1);
    EXPECT_EQ(console(), "update_NTT:(znd0): NTT  0-->1\n");

    /* Another partner key: the port is no longer selected. */
    pdu.actor.key++;
    EXPECT_EQ(update_Selected(p, &pdu), 1);
    EXPECT_EQ(p->Selected, UNSELECTED);
    EXPECT_EQ(console(), "update_Selected:(znd0): Selected  1-->0\n");

    /* Back on the defaults: the recorded partner differs from them. */
    p->Selected = SELECTED;
    // This one takes no LACPDU: it compares the recorded partner with the port's default partner
    // values. None of the update calls above changed the record, so it still holds the heard
    // partner.
    update_Default_Selected(p);
    EXPECT_EQ(p->Selected, UNSELECTED);
    EXPECT_EQ(console(), "update_Default_Selected:(znd0): Selected  1-->0\n");
}

TEST_F(LacpPortTest, ResetKeepsKeysPrioritiesAndEnables)
{
    aggregator *a = add_aggr(9, MAC_A);
    aggr_port_t *p = add_port(a, "znd", 0);
    // Every field the reset must restore is first moved off its initial value, otherwise the
    // checks below would pass even if the reset did nothing.
    p->actor_oper_state |= LACP_STATE_SYNCHRONIZATION | LACP_STATE_COLLECTING |
                           LACP_STATE_DISTRIBUTING | LACP_STATE_EXPIRED;
    p->Selected = SELECTED;
    p->ready_n = 1;
    p->receive_state = LACP_CURRENT;
    p->periodic_state = LACP_SLOW_PERIODIC;
    p->periodic_time = 30;
    p->mux_state = LACP_COLLECTING_DISTRIBUTING;
    p->partner_collector_max_delay = 77;
    p->begin = 0;

    lacp_reset_port(p);
    // The whole state is compared, so synchronization, collecting, distributing and expired must
    // all be gone. Defaulted is set by the reset, while a new member starts without it.
    EXPECT_EQ(p->actor_oper_state, LACP_STATE_ACTIVITY | LACP_STATE_TIMEOUT |
                                       LACP_STATE_AGGREGATION | LACP_STATE_DEFAULTED);
    // The key still follows the aggregation id: 9 + 1 = 10.
    EXPECT_EQ(p->actor_oper_key, 10);
    EXPECT_EQ(p->actor_port_priority, 4096);
    EXPECT_EQ(p->port_enabled, 1);
    EXPECT_EQ(p->lacp_enabled, 1);
    EXPECT_EQ(p->Selected, UNSELECTED);
    EXPECT_EQ(p->ready_n, 0);
    EXPECT_EQ(p->receive_state, LACP_INITIALIZE);
    EXPECT_EQ(p->periodic_state, LACP_NO_PERIODIC);
    EXPECT_EQ(p->mux_state, LACP_DETACHED);
    EXPECT_EQ(p->periodic_time, 1);
    EXPECT_EQ(p->partner_collector_max_delay, 0);
    EXPECT_EQ(p->begin, 1);
}

// The partner's delay counts tens of microseconds, so 7 gives a wait of 70 microseconds. The
// largest value a partner can send, 65535, would give 655350, and the result is held at
// LACP_PARTNER_WAIT_MAX, so a partner cannot dictate the wait.
TEST_F(LacpPortTest, PartnerDelayWaitIsBounded)
{
    aggregator *a = add_aggr(1, MAC_A);
    aggr_port_t *p = add_port(a, "znd", 0);
    p->partner_collector_max_delay = 7;
    EXPECT_EQ(lacp_partner_delay_wait(p), 70);
    p->partner_collector_max_delay = 0xffff;
    EXPECT_EQ(lacp_partner_delay_wait(p), LACP_PARTNER_WAIT_MAX);
}

} // namespace
} // namespace lacptest
