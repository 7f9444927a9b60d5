/*
 * Two of our aggregations cabled back to back on one host, both active with
 * the fast timer: key 1 on znd0 and znd1, key 2 on znd2 and znd3, cables
 * znd0-znd2 and znd1-znd3.  Everything is the real path: SETAGGR through
 * /dev/spmux, the znd driver, linkset and the simulated cables.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <list>
#include <string>
#include <vector>

#include <lw/kernel.h>
#include <lw/kstat.h>
#include <sys/dlpi.h>
#include <sys/aggr.h>

#include "backend.h"
#include "harness.h"
#include "lacp.h"
#include "spmux.h"
#include "znd_ctl.h"

extern const struct lw_module linkset_module;

namespace
{

using namespace spmux;

constexpr clock_t secs_ticks(int s)
{
    return (clock_t)s * hz;
}

const uint8_t Nic_mac[4][6] = {
    {2, 0, 0, 0xd, 0, 0}, {2, 0, 0, 0xd, 0, 1}, {2, 0, 0, 0xd, 0, 2}, {2, 0, 0, 0xd, 0, 3}};

class LacpExchangeTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        lwt::boot();
        const char *cable[4] = {"cable:c0", "cable:c1", "cable:c0", "cable:c1"};
        for (int i = 0; i < 4; i++) {
            lwnic_conf_t nc;
            memset(&nc, 0, sizeof(nc));
            snprintf(nc.nc_driver, sizeof(nc.nc_driver), "znd");
            nc.nc_instance = i;
            memcpy(nc.nc_mac, Nic_mac[i], 6);
            nc.nc_speed = 1000;
            nc.nc_mtu = 1500;
            nc.nc_link_up = 1;
            snprintf(nc.nc_backend, sizeof(nc.nc_backend), "%s", cable[i]);
            ASSERT_EQ(lwnic_add(&nc), 0);
        }
        const char *why = nullptr;
        ASSERT_EQ(lwbe_start(LWBE_DRIVE_CALLER, &why), 0) << (why ? why : "");
        ASSERT_EQ(lwt::load(&linkset_module), 0);
        ASSERT_EQ(lwt::load_attach(&spmux_module), 0);
        ASSERT_EQ(lwt::load(&znd_module), 0);
        for (int i = 0; i < 4; i++)
            ASSERT_EQ(lw_attach("znd", i), 0);
        ASSERT_EQ(ctl.open("/dev/spmux"), 0);
        wire();
    }

    void TearDown() override
    {
        for (int key : keys)
            release(key);
        for (int muxid : muxids)
            EXPECT_EQ(ctl.punlink(muxid), 0);
        for (auto &s : members)
            s.close();
        ip0.close();
        ip2.close();
        ctl.close();
        wire();
        lwt::unload("znd");
        lwt::unload("spmux");
        lwt::unload("linkset");
        lwbe_stop();
        lwt::finish();
    }

    /* Delivers what is on the wires and runs what it queued. */
    static void wire()
    {
        while (lwbe_drain() > 0 || lw_run() > 0)
            ;
    }

    /* Moves the clock one tick at a time, the wires delivering in between. */
    static void step(clock_t ticks)
    {
        for (clock_t i = 0; i < ticks; i++) {
            lw_advance(1);
            wire();
        }
    }

    /* A DLPI stream of znd attached to instance ppa, bound to sap when it is non-zero. */
    static void dl_open(lwt::Stream &s, int ppa, uint32_t sap)
    {
        ASSERT_EQ(s.open("/dev/znd"), 0);
        dl_attach_req_t ar = {DL_ATTACH_REQ, (t_uscalar_t)ppa};
        ASSERT_EQ(s.putmsg(&ar, sizeof(ar), nullptr, -1), 0);
        wire();
        ASSERT_EQ(s.getmsg().prim(), (uint32_t)DL_OK_ACK);
        if (sap == 0)
            return;
        dl_bind_req_t br;
        memset(&br, 0, sizeof(br));
        br.dl_primitive = DL_BIND_REQ;
        br.dl_sap = sap;
        br.dl_service_mode = DL_CLDLS;
        ASSERT_EQ(s.putmsg(&br, sizeof(br), nullptr, -1), 0);
        wire();
        ASSERT_EQ(s.getmsg().prim(), (uint32_t)DL_BIND_ACK);
    }

    /* SETAGGR of key with two znd links, LACP active, fast timer. */
    int setaggr(int key, int i0, int i1)
    {
        keys.push_back(key);
        aggr_req r;
        memset(&r, 0, sizeof(r));
        r.cmd = AGGR_IOC_SETAGGR;
        r.version = AGGR_VERSION;
        r.key = key;
        r.count = 2;
        int inst[2] = {i0, i1};
        for (int k = 0; k < 2; k++) {
            members.emplace_back();
            dl_open(members.back(), inst[k], 0);
            int muxid = -1;
            EXPECT_EQ(ctl.plink(members.back(), &muxid), 0);
            muxids.push_back(muxid);
            r.instance[k] = inst[k];
            strcpy(r.device[k], "znd");
            r.muxid[k] = muxid;
        }
        memset(r.mac, 0xff, 6);
        r.sys_priority = AGGR_SYSPRI_UNSET;
        r.policy = AGGR_UNSET;
        r.lacp_mode = AGGR_LACP_ACTIVE;
        r.reserved = AGGR_UNSET;
        r.periodic_timer = AGGR_PERIODIC_FAST;
        lwt::Stream s;
        EXPECT_EQ(s.open("/dev/spmux"), 0);
        return s.ioctl(AGGR_IOC, &r, sizeof(r), sizeof(r));
    }

    /* SETUNAGGR of every link of key, so that spmux ends with nothing. */
    void release(int key)
    {
        aggr_req r;
        memset(&r, 0, sizeof(r));
        r.cmd = AGGR_IOC_SETUNAGGR;
        r.version = AGGR_VERSION;
        r.key = key;
        lwt::Stream s;
        ASSERT_EQ(s.open("/dev/spmux"), 0);
        EXPECT_EQ(s.ioctl(AGGR_IOC, &r, sizeof(r), sizeof(r)), 0);
        wire();
    }

    static aggr_port_t *port(int instance)
    {
        for (aggr_port_t *p = Portlstp; p != nullptr; p = p->next)
            if (p->instance == instance && strcmp(p->devname, "znd") == 0)
                return p;
        return nullptr;
    }

    /* The link carries traffic: collecting and distributing, and the driver agreed. */
    static bool active(int instance)
    {
        aggr_port_t *p = port(instance);
        return p != nullptr && p->mux_state == LACP_COLLECTING_DISTRIBUTING && p->coll_dist == 1;
    }

    static uint64_t opackets(int instance)
    {
        kid_t kid;
        char ksname[32];
        snprintf(ksname, sizeof(ksname), "znd%d", instance);
        EXPECT_EQ(lw_kstat_lookup("znd", instance, ksname, &kid), 0);
        struct lw_kstat_hdr hdr;
        kstat_named_t kn[16];
        size_t needed = 0;
        EXPECT_EQ(lw_kstat_snapshot(kid, &hdr, kn, sizeof(kn), &needed), 0);
        for (uint_t i = 0; i < hdr.ks_ndata && i < 16; i++)
            if (strcmp(kn[i].name, "opackets64") == 0)
                return kn[i].value.ui64;
        ADD_FAILURE() << "no opackets64";
        return 0;
    }

    /* A frame from the IP stream of key 1 to the aggregation of key 2 arrives there. */
    bool carries_traffic(const std::vector<uint8_t> &data)
    {
        uint8_t b[sizeof(dl_unitdata_req_t) + 8];
        dl_unitdata_req_t ur;
        memset(&ur, 0, sizeof(ur));
        ur.dl_primitive = DL_UNITDATA_REQ;
        ur.dl_dest_addr_length = 8;
        ur.dl_dest_addr_offset = sizeof(ur);
        memcpy(b, &ur, sizeof(ur));
        memcpy(b + sizeof(ur), Nic_mac[2], 6); /* key 2's address, lent by znd2 */
        b[sizeof(ur) + 6] = 0x08;
        b[sizeof(ur) + 7] = 0x00;
        EXPECT_EQ(ip0.putmsg(b, sizeof(b), data.data(), (int)data.size()), 0);
        wire();
        lwt::Msg m = ip2.getmsg();
        return m.prim() == DL_UNITDATA_IND && m.data == data;
    }

    /*
     * Both aggregations set up; the ticks from the second setup answered to
     * the last link collecting and distributing, or -1 after 10 s.
     */
    clock_t form()
    {
        if (setaggr(1, 0, 1) != 0 || setaggr(2, 2, 3) != 0)
            return -1;
        clock_t setup = lw_now();
        for (clock_t t = 0; t < secs_ticks(10); t++) {
            step(1);
            if (active(0) && active(1) && active(2) && active(3))
                return lw_now() - setup;
        }
        return -1;
    }

    /* Steps until the link of instance is out of the active set: the ticks it took, or -1. */
    static clock_t until_out(int instance, clock_t limit)
    {
        clock_t from = lw_now();
        for (;;) {
            wire();
            if (!active(instance))
                return lw_now() - from;
            if (lw_now() - from >= limit)
                return -1;
            step(1);
        }
    }

    lwt::Stream ctl, ip0, ip2;
    std::list<lwt::Stream> members;
    std::vector<int> muxids;
    std::vector<int> keys;
};

/*
 * A scripted partner on the far ends of key 1's cables (znd2 and znd3): plain
 * slow-protocol streams that read what arrives and send what the test says.
 */
class LacpWirePartnerTest : public LacpExchangeTest
{
  protected:
    struct heard {
        uint8_t src[6];
        std::vector<uint8_t> data;
    };

    /* The slow-protocol frames that arrived on far since the last call. */
    static std::vector<heard> frames(lwt::Stream &far)
    {
        std::vector<heard> out;
        for (lwt::Msg m = far.getmsg(); m.prim() == DL_UNITDATA_IND; m = far.getmsg()) {
            dl_unitdata_ind_t ind;
            memcpy(&ind, m.ctl.data(), sizeof(ind));
            heard h;
            memcpy(h.src, m.ctl.data() + ind.dl_src_addr_offset, 6);
            h.data = m.data;
            out.push_back(h);
        }
        return out;
    }

    static void send(lwt::Stream &far, const std::vector<uint8_t> &data)
    {
        uint8_t b[sizeof(dl_unitdata_req_t) + 8];
        dl_unitdata_req_t ur;
        memset(&ur, 0, sizeof(ur));
        ur.dl_primitive = DL_UNITDATA_REQ;
        ur.dl_dest_addr_length = 8;
        ur.dl_dest_addr_offset = sizeof(ur);
        memcpy(b, &ur, sizeof(ur));
        memcpy(b + sizeof(ur), slow_multicast_addr, 6);
        b[sizeof(ur) + 6] = 0x88;
        b[sizeof(ur) + 7] = 0x09;
        ASSERT_EQ(far.putmsg(b, sizeof(b), data.data(), (int)data.size()), 0);
        wire();
    }

    /* The partner's LACPDU: system 02:aa:0:0:0:1, key 7, the given port, in sync. */
    static std::vector<uint8_t> lacpdu_of(uint16_t port)
    {
        lacpdu pdu;
        memset(&pdu, 0, sizeof(pdu));
        pdu.subtype = LACP_SUBTYPE;
        pdu.version = LACP_VERSION;
        pdu.actor_tlv = LACP_ACTOR_TLV;
        pdu.actor_len = LACP_INFO_TLV_LEN;
        memcpy(pdu.actor.system, Partner_sys, 6);
        pdu.actor.system_priority = 0x8000;
        pdu.actor.key = 7;
        pdu.actor.port = port;
        pdu.actor.port_priority = 0x80;
        pdu.actor.state = LACP_STATE_ACTIVITY | LACP_STATE_TIMEOUT | LACP_STATE_AGGREGATION;
        pdu.partner_tlv = LACP_PARTNER_TLV;
        pdu.partner_len = LACP_INFO_TLV_LEN;
        pdu.collector_tlv = LACP_COLLECTOR_TLV;
        pdu.collector_len = LACP_COLLECTOR_TLV_LEN;
        std::vector<uint8_t> b(LACPDU_LEN);
        lacpdu_encode(b.data(), &pdu);
        return b;
    }

    void TearDown() override
    {
        far2.close();
        far3.close();
        LacpExchangeTest::TearDown();
    }

    static constexpr uint8_t Partner_sys[6] = {0x02, 0xaa, 0, 0, 0, 0x01};
    lwt::Stream far2, far3;
};

/*
 * Both links carry the aggregation's address (one member's) for data, yet
 * every LACPDU and Marker Response leaves each link from that NIC's own
 * address.
 */
TEST_F(LacpWirePartnerTest, SlowProtocolFramesLeaveFromEachNicsOwnAddress)
{
    dl_open(far2, 2, 0x8809);
    dl_open(far3, 3, 0x8809);
    ASSERT_EQ(setaggr(1, 0, 1), 0);
    step(secs_ticks(2));
    lwt::Stream *far[2] = {&far2, &far3};
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        std::vector<heard> got = frames(*far[i]);
        ASSERT_GE(got.size(), 1u);
        for (const heard &h : got) {
            EXPECT_EQ(memcmp(h.src, Nic_mac[i], 6), 0);
            EXPECT_EQ(h.data.size(), LACPDU_LEN);
        }
    }
    /* One member lent its address to the aggregation: the other carries a foreign one. */
    const uint8_t *amac = port(1)->aggr->mac;
    EXPECT_TRUE(memcmp(amac, Nic_mac[0], 6) == 0 || memcmp(amac, Nic_mac[1], 6) == 0)
        << ether_print(amac);

    /* A Marker PDU from the partner heard on znd1: the response is from znd1's address. */
    send(far3, lacpdu_of(22));
    frames(far3);
    std::vector<uint8_t> marker(110, 0);
    const uint8_t head[] = {2, 1, 1, 16, 0, 22, 0x02, 0xaa, 0, 0, 0, 0x01, 0, 0, 0, 9};
    memcpy(marker.data(), head, sizeof(head));
    send(far3, marker);
    std::vector<heard> got = frames(far3);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data[2], MARKER_RESPONSE_TLV);
    EXPECT_EQ(memcmp(got[0].src, Nic_mac[1], 6), 0);
}

/*
 * Both sides send their first LACPDU one second after the setup, hear each
 * other, wait 2 s (wait-while) and attach; the next LACPDU brings each link
 * to collecting and distributing: about 3 s in all.  Pulling one cable takes
 * its two ends out at once (link down) and the other link goes on.
 */
TEST_F(LacpExchangeTest, TwoAggregationsFormAndSurviveACablePull)
{
    clock_t converged = form();
    ASSERT_GE(converged, 0) << "not every link is collecting and distributing after 10 s";
    EXPECT_GE(converged, secs_ticks(2)); /* the protocol's own floor: the wait-while */
    EXPECT_LE(converged, secs_ticks(4));
    printf("convergence: %ld ticks from the setup answered to the last link collecting\n",
           (long)converged);

    /* Each side is bound to the other, and sends as it should. */
    aggregator *a1 = port(0)->aggr, *a2 = port(2)->aggr;
    EXPECT_EQ(memcmp(a1->partner_system, a2->mac, 6), 0);
    EXPECT_EQ(a1->partner_key, 3u); /* key 2 + 1 */
    EXPECT_EQ(memcmp(a2->partner_system, a1->mac, 6), 0);
    EXPECT_EQ(a2->partner_key, 2u);

    dl_open(ip0, 0, 0x0800);
    dl_open(ip2, 2, 0x0800);
    EXPECT_TRUE(carries_traffic({1, 2, 3, 4}));

    /* Pull znd0-znd2: that link leaves the active set, znd1-znd3 carries the traffic. */
    ASSERT_EQ(lwbe_pull("znd0"), 0);
    clock_t left = until_out(0, secs_ticks(5));
    ASSERT_GE(left, 0);
    EXPECT_EQ(until_out(2, 0), 0);
    printf("failover: %ld ticks from the cable pull to the link leaving the active set\n",
           (long)left);
    EXPECT_EQ(port(0)->coll_dist, 0);
    EXPECT_EQ(port(2)->coll_dist, 0);

    step(secs_ticks(10));
    EXPECT_TRUE(active(1));
    EXPECT_TRUE(active(3));
    EXPECT_FALSE(active(0));
    uint64_t out0 = opackets(0), out1 = opackets(1);
    EXPECT_TRUE(carries_traffic({5, 6, 7}));
    EXPECT_EQ(opackets(0), out0);
    EXPECT_EQ(opackets(1), out1 + 1);

    /* Plugged back in, the link returns to the aggregation. */
    ASSERT_EQ(lwbe_plug("znd0"), 0);
    step(secs_ticks(5));
    EXPECT_TRUE(active(0));
    EXPECT_TRUE(active(2));
}

} // namespace

/*
 * A one-sided fault: znd1's link goes down but znd3 keeps its carrier, so
 * only the protocol can tell znd3: its partner's LACPDUs stop, and the 3 s
 * current-while timer (short timeout) takes the link out.
 */
TEST_F(LacpExchangeTest, OneSidedFaultTimesOutAtTheFarEnd)
{
    ASSERT_GE(form(), 0);
    step(secs_ticks(1) / 2);
    ASSERT_EQ(lwbe_set_link("znd1", 0), 0);
    EXPECT_EQ(until_out(1, 0), 0);
    clock_t far = until_out(3, secs_ticks(5));
    ASSERT_GE(far, 0);
    EXPECT_LE(far, secs_ticks(3));
    printf("one-sided fault: %ld ticks until the far end leaves the active set\n", (long)far);
    EXPECT_EQ(port(3)->receive_state, LACP_EXPIRED);
    EXPECT_TRUE(active(0));
    EXPECT_TRUE(active(2));
}
