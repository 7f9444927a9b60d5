/*
 * A port's LACP counters and history as the kstats publish them: the counts
 * against what a scripted partner sent and what went down the link, the
 * history's order and times on the virtual clock, and both surviving LACP
 * switched off and on again (what -mod does).
 */
#include <lw/kstat.h>

#include <map>

#include "lacp_fixture.h"

namespace lacptest
{
namespace
{

class LacpStatTest : public LacpTest
{
  protected:
    /* The kid of port p's kstat of class cls, or -1 when it is not installed. */
    static kid_t kid_of(const aggr_port_t *p, const char *cls)
    {
        std::vector<lw_kstat_hdr> all(256);
        int n = lw_kstat_list(all.data(), (int)all.size());
        char name[32];
        snprintf(name, sizeof(name), "%s%d", p->devname, p->instance);
        for (int i = 0; i < n && i < (int)all.size(); i++)
            if (strcmp(all[i].ks_module, AGGR_LACPSTAT_MODULE) == 0 &&
                all[i].ks_instance == p->instance && strcmp(all[i].ks_name, name) == 0 &&
                strcmp(all[i].ks_class, cls) == 0)
                return all[i].ks_kid;
        return -1;
    }

    /* The named kstat: numbers by name, and the partner's system text. */
    static std::map<std::string, uint64_t> named(const aggr_port_t *p,
                                                 std::string *partner = nullptr)
    {
        std::map<std::string, uint64_t> m;
        kid_t kid = kid_of(p, AGGR_LACPSTAT_CLASS);
        EXPECT_GE(kid, 0);
        if (kid < 0)
            return m;
        std::vector<kstat_named_t> kn(64);
        lw_kstat_hdr hdr;
        EXPECT_EQ(lw_kstat_snapshot(kid, &hdr, kn.data(), kn.size() * sizeof(kn[0]), nullptr), 0);
        EXPECT_EQ(hdr.ks_type, KSTAT_TYPE_NAMED);
        for (uint_t i = 0; i < hdr.ks_ndata; i++) {
            if (kn[i].data_type == KSTAT_DATA_STRING) {
                if (partner != nullptr)
                    *partner = kn[i].value.str.addr.ptr;
                continue;
            }
            EXPECT_EQ(kn[i].data_type, KSTAT_DATA_UINT64) << kn[i].name;
            m[kn[i].name] = kn[i].value.ui64;
        }
        return m;
    }

    static std::vector<aggr_lacphist_t> history(const aggr_port_t *p)
    {
        kid_t kid = kid_of(p, AGGR_LACPHIST_CLASS);
        EXPECT_GE(kid, 0);
        std::vector<aggr_lacphist_t> h(AGGR_LACPHIST_MAX);
        if (kid < 0)
            return {};
        lw_kstat_hdr hdr;
        EXPECT_EQ(lw_kstat_snapshot(kid, &hdr, h.data(), h.size() * sizeof(h[0]), nullptr), 0);
        EXPECT_EQ(hdr.ks_type, KSTAT_TYPE_RAW);
        EXPECT_EQ(hdr.ks_data_size, hdr.ks_ndata * sizeof(aggr_lacphist_t));
        h.resize(hdr.ks_ndata);
        return h;
    }
};

/*
 * Every counter against what the partner sent and what went down the link:
 * one valid LACPDU, three illegal frames (bad length field, short LACPDU,
 * short Marker PDU), one of an unknown subtype, one Marker PDU answered; then
 * silence: expired 3 s after the LACPDU, defaulted 3 s later.  LACP switched
 * off and on again (what -mod does) keeps the kstat and its counts.
 */
TEST_F(LacpStatTest, CountersAreExactAndSurviveLacpRestarting)
{
    aggregator *a = add_aggr(1, MAC_A);
    aggr_port_t *p = add_port(a, "znd", 0);
    EXPECT_EQ(kid_of(p, AGGR_LACPSTAT_CLASS), -1); /* not before LACP runs on the port */
    lacp_on(p);
    kid_t kid = kid_of(p, AGGR_LACPSTAT_CLASS);
    ASSERT_GE(kid, 0);
    int sent = count_lacpdus(take(p));

    advance(secs(0.5));
    clock_t heard = lw_now();
    hear(p, partner_view{});
    std::vector<uint8_t> bad = pdu_from(p, partner_view{});
    bad[LACPDU_ACTOR_LEN] = 19;
    deliver(p, bad);
    deliver(p, std::vector<uint8_t>(50, LACP_SUBTYPE));
    deliver(p, std::vector<uint8_t>(60, 3));
    std::vector<uint8_t> marker(110, 0);
    const uint8_t head[] = {2, 1, 1, 16, 0, 21, 0x02, 0xaa, 0, 0, 0, 0x01};
    memcpy(marker.data(), head, sizeof(head));
    deliver(p, marker);
    deliver(p, std::vector<uint8_t>(10, 2));

    std::vector<sent_msg> down = take(p);
    sent += count_lacpdus(down);
    int responses = 0;
    for (auto &m : down)
        responses += m.prim == DL_UNITDATA_REQ && !m.data.empty() && m.data[0] == 2;
    EXPECT_EQ(responses, 1);

    std::string partner;
    std::map<std::string, uint64_t> k = named(p, &partner);
    EXPECT_EQ(partner, "2:aa:0:0:0:1");
    const std::map<std::string, uint64_t> identity = {
        {AGGR_LS_KEY, 1},
        {AGGR_LS_ACTOR_SYS_PRI, 4096},
        {AGGR_LS_ACTOR_KEY, 2},
        {AGGR_LS_ACTOR_PORT_PRI, 4096},
        {AGGR_LS_ACTOR_PORT, 59392},
        {AGGR_LS_ACTOR_STATE, 0x3f},
        {AGGR_LS_PARTNER_SYS_PRI, 0x8000},
        {AGGR_LS_PARTNER_KEY, 7},
        {AGGR_LS_PARTNER_PORT_PRI, 0x80},
        {AGGR_LS_PARTNER_PORT, 21},
        {AGGR_LS_PARTNER_STATE, 0x0f},
        {AGGR_LS_RX_STATE, AGGR_LH_RX_CURRENT},
        {AGGR_LS_MUX_STATE, AGGR_LH_MUX_COLL_DIST},
        {AGGR_LS_SELECTED, AGGR_LH_SEL_SELECTED},
        {AGGR_LS_LAST_RX_TICK, (uint64_t)heard},
        {AGGR_LS_NOW_TICK, (uint64_t)lw_now()},
    };
    for (auto &kv : identity) {
        SCOPED_TRACE(kv.first);
        EXPECT_EQ(k[kv.first], kv.second);
    }

    advance(secs(6));
    sent += count_lacpdus(take(p));
    k = named(p);
    const std::map<std::string, uint64_t> counts = {
        {AGGR_LS_LACPDUS_RX, 1},      {AGGR_LS_LACPDUS_TX, (uint64_t)sent},
        {AGGR_LS_MARKERS_RX, 1},      {AGGR_LS_MARKER_RESP_TX, 1},
        {AGGR_LS_UNKNOWN_RX, 1},      {AGGR_LS_ILLEGAL_RX, 3},
        {AGGR_LS_COLL_DIST_COUNT, 1}, {AGGR_LS_EXPIRED_COUNT, 1},
        {AGGR_LS_DEFAULTED_COUNT, 1}, {AGGR_LS_RX_STATE, AGGR_LH_RX_DEFAULTED},
    };
    for (auto &kv : counts) {
        SCOPED_TRACE(kv.first);
        EXPECT_EQ(k[kv.first], kv.second);
    }
    EXPECT_GE(sent, 7);

    lacp_off(p);
    lacp_on(p);
    hear(p, partner_view{});
    EXPECT_EQ(kid_of(p, AGGR_LACPSTAT_CLASS), kid);
    k = named(p);
    EXPECT_EQ(k[AGGR_LS_LACPDUS_RX], 2u);
    EXPECT_EQ(k[AGGR_LS_COLL_DIST_COUNT], 2u);
    EXPECT_EQ(k[AGGR_LS_DEFAULTED_COUNT], 1u);
}

/*
 * The history of a port coming up and its partner going silent, oldest
 * first, each record with its tick and time of day on the virtual clock.
 * The in-sync partner heard 0.5 s after LACP starts takes the port to
 * collecting and distributing in that tick; 3 s later it expires (out of
 * sync: back to attached), 3 s after that it is defaulted and detached.
 */
TEST_F(LacpStatTest, HistoryKeepsTheLastChangesInOrderWithTheirTimes)
{
    aggregator *a = add_aggr(1, MAC_A);
    aggr_port_t *p = add_port(a, "znd", 0);
    clock_t t0 = lw_now();
    lacp_on(p);
    advance(secs(0.5));
    hear(p, partner_view{});
    advance(secs(6));

    struct rec {
        clock_t at;
        uint8_t what, rx, mux, sel, actor, partner;
    } want[] = {
        {0, AGGR_LH_ACTOR, AGGR_LH_RX_INITIALIZE, 0, 0, 0x47, 0x02},
        {0, AGGR_LH_RX, AGGR_LH_RX_PORT_DISABLED, 0, 0, 0x47, 0x02},
        {0, AGGR_LH_RX, AGGR_LH_RX_EXPIRED, 0, 0, 0xc7, 0x02},
        {0, AGGR_LH_ACTOR, AGGR_LH_RX_EXPIRED, 0, 0, 0xc7, 0x02},
        {50, AGGR_LH_RX, AGGR_LH_RX_CURRENT, 0, 1, 0x07, 0x0f},
        {50, AGGR_LH_SELECTED, AGGR_LH_RX_CURRENT, 0, 1, 0x07, 0x0f},
        {50, AGGR_LH_ACTOR, AGGR_LH_RX_CURRENT, 0, 1, 0x07, 0x0f},
        {50, AGGR_LH_PARTNER, AGGR_LH_RX_CURRENT, 0, 1, 0x07, 0x0f},
        {50, AGGR_LH_MUX, AGGR_LH_RX_CURRENT, 1, 1, 0x07, 0x0f},
        {50, AGGR_LH_MUX, AGGR_LH_RX_CURRENT, 2, 1, 0x07, 0x0f},
        {50, AGGR_LH_ACTOR, AGGR_LH_RX_CURRENT, 2, 1, 0x0f, 0x0f},
        {50, AGGR_LH_MUX, AGGR_LH_RX_CURRENT, 3, 1, 0x0f, 0x0f},
        {50, AGGR_LH_ACTOR, AGGR_LH_RX_CURRENT, 3, 1, 0x3f, 0x0f},
        {350, AGGR_LH_RX, AGGR_LH_RX_EXPIRED, 3, 1, 0xbf, 0x07},
        {350, AGGR_LH_ACTOR, AGGR_LH_RX_EXPIRED, 3, 1, 0xbf, 0x07},
        {350, AGGR_LH_PARTNER, AGGR_LH_RX_EXPIRED, 3, 1, 0xbf, 0x07},
        {350, AGGR_LH_MUX, AGGR_LH_RX_EXPIRED, 2, 1, 0xbf, 0x07},
        {350, AGGR_LH_ACTOR, AGGR_LH_RX_EXPIRED, 2, 1, 0x8f, 0x07},
        {650, AGGR_LH_RX, AGGR_LH_RX_DEFAULTED, 2, 0, 0x4f, 0x0a},
        {650, AGGR_LH_SELECTED, AGGR_LH_RX_DEFAULTED, 2, 0, 0x4f, 0x0a},
        {650, AGGR_LH_ACTOR, AGGR_LH_RX_DEFAULTED, 2, 0, 0x4f, 0x0a},
        {650, AGGR_LH_PARTNER, AGGR_LH_RX_DEFAULTED, 2, 0, 0x4f, 0x0a},
        {650, AGGR_LH_MUX, AGGR_LH_RX_DEFAULTED, 0, 0, 0x4f, 0x0a},
        {650, AGGR_LH_ACTOR, AGGR_LH_RX_DEFAULTED, 0, 0, 0x47, 0x0a},
    };
    std::vector<aggr_lacphist_t> h = history(p);
    ASSERT_EQ(h.size(), sizeof(want) / sizeof(want[0]));
    struct timeval boot;
    uniqtime(&boot);
    int64_t boot_us = (int64_t)boot.tv_sec * 1000000 + boot.tv_usec - (lw_now() - t0) * 10000;
    for (size_t i = 0; i < h.size(); i++) {
        SCOPED_TRACE(i);
        const rec &w = want[i];
        EXPECT_EQ(h[i].lh_tick, (uint64_t)(t0 + w.at));
        EXPECT_EQ((int64_t)h[i].lh_tod_sec * 1000000 + h[i].lh_tod_usec, boot_us + w.at * 10000);
        EXPECT_EQ(h[i].lh_what, w.what);
        EXPECT_EQ(h[i].lh_rx_state, w.rx);
        EXPECT_EQ(h[i].lh_mux_state, w.mux);
        EXPECT_EQ(h[i].lh_selected, w.sel);
        EXPECT_EQ(h[i].lh_actor_state, w.actor);
        EXPECT_EQ(h[i].lh_partner_state, w.partner);
    }

    /* A partner flapping in and out of sync: the last 64 changes stay, oldest first. */
    partner_view out;
    out.state &= (uint8_t)~LACP_STATE_SYNCHRONIZATION;
    for (int i = 0; i < 20; i++) {
        advance(1);
        hear(p, (i % 2) != 0 ? partner_view{} : out);
    }
    h = history(p);
    ASSERT_EQ(h.size(), (size_t)AGGR_LACPHIST_MAX);
    for (size_t i = 1; i < h.size(); i++)
        EXPECT_LE(h[i - 1].lh_tick, h[i].lh_tick);
    EXPECT_GT(h[0].lh_tick, (uint64_t)(t0 + 650));
    EXPECT_EQ(h.back().lh_tick, (uint64_t)lw_now());
    EXPECT_EQ(h.back().lh_mux_state, p->mux_state);
    EXPECT_EQ(h.back().lh_actor_state, p->actor_oper_state);
    EXPECT_EQ(h.back().lh_partner_state, p->partner_oper_state);
}

} // namespace
} // namespace lacptest
