/*
 * Shared ground of the LACP engine tests: a kernel with spmux loaded, member
 * links played by a small STREAMS driver "lacpcap" (drvskel.h) that records everything
 * spmux sends down (LACPDUs, multicast requests, driver information ioctls)
 * and lets the test send frames up, and aggregations and ports built as
 * records in the states a test names.
 *
 * Ports are real spmux port records: each lacpcap stream is linked beneath
 * spmux with I_PLINK, and the pending port that the link creates is given
 * its device, aggregation and LACP variables by the test.  At the end every
 * timer must be gone, every message freed and spmux must unload clean.
 */
#ifndef LACP_FIXTURE_H
#define LACP_FIXTURE_H

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include <lw/kernel.h>
#include <lw/strhead.h>
#include <sys/conf.h>
#include <sys/ddi.h>
#include <sys/dlpi.h>
#include <sys/kerrno.h>
#include <sys/modctl.h>
#include <sys/stream.h>
#include <sys/strsun.h>
#include <sys/sunddi.h>

#include "drvskel.h"
#include "lacp.h"
#include "spmux.h"

namespace lacptest
{

using namespace spmux;
using mac_t = std::array<uint8_t, 6>;

/* One message spmux passed down a member link. */
struct sent_msg {
    int link = -1;              /* lacpcap stream, in open order */
    uint8_t type = 0;           /* M_PROTO, M_PCPROTO, M_IOCTL, ... */
    uint32_t prim = 0;          /* DLPI primitive of M_PROTO / M_PCPROTO */
    int ioc_cmd = 0;            /* M_IOCTL */
    aggr_info_hdr hdr{};        /* AGGR_IOC_DRIVER header */
    uint32_t word = 0;          /* its four-byte payload, when it has one */
    std::vector<uint8_t> proto; /* the first block */
    std::vector<uint8_t> data;  /* the blocks behind it, as one */

    bool is_lacpdu() const
    {
        return prim == DL_UNITDATA_REQ && !data.empty() && data[0] == LACP_SUBTYPE;
    }
    bool is_info(uint16_t t) const
    {
        return type == M_IOCTL && ioc_cmd == AGGR_IOC_DRIVER && hdr.type == t;
    }
};

inline std::vector<queue_t *> Cap_rq; /* read queue of each lacpcap open */
inline std::vector<sent_msg> Sent;

inline int cap_link(queue_t *wq)
{
    for (size_t i = 0; i < Cap_rq.size(); i++)
        if (WR(Cap_rq[i]) == wq)
            return (int)i;
    return -1;
}

inline int lacpcap_wput(queue_t *wq, mblk_t *mp)
{
    sent_msg m;

    m.link = cap_link(wq);
    m.type = DB_TYPE(mp);
    m.proto.assign(mp->b_rptr, mp->b_wptr);
    for (mblk_t *b = mp->b_cont; b != nullptr; b = b->b_cont)
        m.data.insert(m.data.end(), b->b_rptr, b->b_wptr);
    if ((m.type == M_PROTO || m.type == M_PCPROTO) && m.proto.size() >= 4)
        memcpy(&m.prim, m.proto.data(), 4);
    if (m.type == M_IOCTL) {
        m.ioc_cmd = ((struct iocblk *)mp->b_rptr)->ioc_cmd;
        if (m.data.size() >= AGGR_INFO_HDR_SIZE) {
            aggr_info_hdr_get(m.data.data(), &m.hdr);
            if (m.hdr.length >= 4 && m.data.size() >= AGGR_INFO_HDR_SIZE + 4)
                m.word = aggr_info_word_get(m.data.data() + AGGR_INFO_HDR_SIZE);
        }
    }
    Sent.push_back(m);

    /* A DLPI request (multicast, address) is granted, so the port's queue moves on. */
    if ((m.type == M_PROTO || m.type == M_PCPROTO) && m.prim != DL_UNITDATA_REQ) {
        mblk_t *ack = allocb(sizeof(dl_ok_ack_t), BPRI_HI);
        if (ack != nullptr) {
            dl_ok_ack_t ok{};
            ok.dl_primitive = DL_OK_ACK;
            ok.dl_correct_primitive = m.prim;
            DB_TYPE(ack) = M_PCPROTO;
            memcpy(ack->b_wptr, &ok, sizeof(ok));
            ack->b_wptr += sizeof(ok);
            qreply(wq, ack);
        }
    }
    freemsg(mp);
    return 0;
}

inline void lacpcap_opened(queue_t *rq)
{
    Cap_rq.push_back(rq);
}
inline void lacpcap_closed(queue_t *rq)
{
    for (auto &q : Cap_rq)
        if (q == rq)
            q = nullptr;
}
inline lw_skel Lacpcap = {.sk_name = "lacpcap",
                          .sk_desc = "LACP test links",
                          .sk_wput = lacpcap_wput,
                          .sk_opened = lacpcap_opened,
                          .sk_closed = lacpcap_closed,
                          .sk_nodes = {{"lacpcap", 0, CLONE_DEV}}};
inline const struct lw_module lacpcap_module = lw_skel_module<&Lacpcap>();

/* Seconds of the virtual clock, in ticks. */
inline clock_t secs(double s)
{
    return (clock_t)(s * hz + 0.5);
}

/*
 * What a partner says in an LACPDU: its own information, and ours as it
 * heard it (by default exactly as the port sends it, so it is in sync).
 */
struct partner_view {
    mac_t system = {0x02, 0xaa, 0, 0, 0, 0x01};
    uint16_t system_priority = 0x8000;
    uint16_t key = 7;
    uint16_t port = 21;
    uint16_t port_priority = 0x80;
    uint8_t state = LACP_STATE_ACTIVITY | LACP_STATE_TIMEOUT | LACP_STATE_AGGREGATION |
                    LACP_STATE_SYNCHRONIZATION;
    uint16_t collector_max_delay = 5;
    int echo_state = -1; /* our state as the partner pictures it; -1: as the port has it now */
};

class LacpTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        Cap_rq.clear();
        Sent.clear();
        ASSERT_EQ(lw_boot(nullptr), 0);
        ASSERT_EQ(lw_modload(&spmux_module), 0);
        ASSERT_EQ(lw_attach("spmux", 0), 0);
        ASSERT_EQ(lw_modload(&lacpcap_module), 0);
        ASSERT_EQ(lw_attach("lacpcap", 0), 0);
        ASSERT_EQ(lw_sh_open("/dev/spmux", LW_FREAD | LW_FWRITE, kcred, &ctl), 0);
        spmux_debug = 0;
        lw_console_clear();
    }

    void TearDown() override
    {
        spmux_debug = 0;
        for (aggr_port_t *p : ports) {
            lacp_stop_timers(p);
            p->aggr = nullptr;
            p->port_next = nullptr;
        }
        EXPECT_EQ(lw_pending_callouts("spmux"), 0);
        rw_enter(&aggrlst_lock, RW_WRITER);
        for (auto &a : aggrs) {
            for (aggregator **pp = &Aggrlstp; *pp != nullptr; pp = &(*pp)->next)
                if (*pp == a.get()) {
                    *pp = a->next;
                    break;
                }
            mutex_destroy(&a->aggr_lock);
        }
        rw_exit(&aggrlst_lock);
        aggrs.clear();
        EXPECT_EQ(lw_sh_unlink(ctl, MUXID_ALL, 1, kcred, nullptr), 0);
        for (lw_sh_t *sh : lowers)
            lw_sh_close(sh);
        lw_sh_close(ctl);
        lw_run();
        Sent.clear();
        EXPECT_EQ(lw_modunload("spmux"), 0);
        EXPECT_EQ(lw_modunload("lacpcap"), 0);
        EXPECT_EQ(lw_mblk_outstanding(), 0u);
        EXPECT_EQ(lw_halt(), 0);
    }

    /* An aggregation with LACP in mode, its default figures otherwise; on Aggrlstp. */
    aggregator *add_aggr(uint16_t key, mac_t mac, int mode = AGGR_LACP_ACTIVE)
    {
        auto a = std::make_unique<aggregator>();
        memset(a.get(), 0, sizeof(aggregator));
        a->key = key;
        mutex_init(&a->aggr_lock, nullptr, MUTEX_DRIVER, nullptr);
        memcpy(a->mac, mac.data(), 6);
        a->policy = 1;
        a->lacp_mode = mode;
        a->sys_priority = System_priority;
        a->coll_max_delay = 10;
        a->periodic_timer = AGGR_PERIODIC_FAST;
        rw_enter(&aggrlst_lock, RW_WRITER);
        a->next = Aggrlstp;
        Aggrlstp = a.get();
        rw_exit(&aggrlst_lock);
        aggrs.push_back(std::move(a));
        return aggrs.back().get();
    }

    /*
     * A member link of aggr: aggregated at the driver, link up and
     * aggregation available (unless up is false), LACP variables initialised
     * as a new member's are, with the aggregation's mode and a fast timer.
     */
    aggr_port_t *add_port(aggregator *aggr, const char *dev, int instance, uint32_t speed = 1000,
                          bool up = true)
    {
        lw_sh_t *sh = nullptr;
        int muxid = -1;
        EXPECT_EQ(lw_sh_open("/dev/lacpcap", LW_FREAD | LW_FWRITE, kcred, &sh), 0);
        EXPECT_EQ(lw_sh_link(ctl, sh, 1, kcred, nullptr, &muxid), 0);
        lowers.push_back(sh);
        aggr_port_t *p = nullptr;
        for (p = Pending_portlstp; p != nullptr && p->muxid != muxid; p = p->next)
            ;
        EXPECT_NE(p, nullptr);
        if (p == nullptr)
            return nullptr;
        snprintf(p->devname, sizeof(p->devname), "%s", dev);
        p->instance = instance;
        p->sap = SLOW_PROTO_SAP;
        p->aggr = aggr;
        p->port_next = nullptr;
        if (aggr->port_last != nullptr)
            aggr->port_last->port_next = p;
        else
            aggr->port_first = p;
        aggr->port_last = p;
        aggr->port_count++;
        lacp_init_port(p);
        if (aggr->lacp_mode == AGGR_LACP_ACTIVE) {
            p->actor_admin_state |= LACP_STATE_ACTIVITY;
            p->actor_oper_state |= LACP_STATE_ACTIVITY;
        }
        p->state = PORT_AGGREGATED;
        p->speed = speed;
        set_up(p, up);
        ports.push_back(p);
        return p;
    }

    /* Link up and aggregation available, as the notifications leave a port. */
    static void set_up(aggr_port_t *p, bool up)
    {
        p->link_status = up ? (PORT_LINK_UP | PORT_AGGR_AVAIL) : 0;
        p->port_enabled = up;
        p->lacp_enabled = up;
        if (up)
            p->actor_oper_state |= LACP_STATE_AGGREGATION;
    }

    /* The link index (lacpcap stream) of a port. */
    static int link_of(const aggr_port_t *p) { return cap_link(p->lower_wq->q_next); }

    /* The LACPDU bytes a partner sends to port p. */
    static std::vector<uint8_t> pdu_from(const aggr_port_t *p, const partner_view &pv,
                                         bool echo = true)
    {
        lacpdu pdu{};
        pdu.subtype = LACP_SUBTYPE;
        pdu.version = LACP_VERSION;
        pdu.actor_tlv = LACP_ACTOR_TLV;
        pdu.actor_len = LACP_INFO_TLV_LEN;
        memcpy(pdu.actor.system, pv.system.data(), 6);
        pdu.actor.system_priority = pv.system_priority;
        pdu.actor.key = pv.key;
        pdu.actor.port = pv.port;
        pdu.actor.port_priority = pv.port_priority;
        pdu.actor.state = pv.state;
        pdu.partner_tlv = LACP_PARTNER_TLV;
        pdu.partner_len = LACP_INFO_TLV_LEN;
        if (echo) {
            memcpy(pdu.partner.system, p->aggr->mac, 6);
            pdu.partner.system_priority = p->aggr->sys_priority;
            pdu.partner.key = p->actor_oper_key;
            pdu.partner.port = p->actor_port;
            pdu.partner.port_priority = p->actor_port_priority;
            pdu.partner.state = pv.echo_state >= 0 ? (uint8_t)pv.echo_state : p->actor_oper_state;
        }
        pdu.collector_tlv = LACP_COLLECTOR_TLV;
        pdu.collector_len = LACP_COLLECTOR_TLV_LEN;
        pdu.collector_max_delay = pv.collector_max_delay;
        std::vector<uint8_t> b(LACPDU_LEN);
        lacpdu_encode(b.data(), &pdu);
        return b;
    }

    /* A slow-protocol frame as a driver sends it up: a DL_UNITDATA_IND. */
    static mblk_t *unitdata_ind(const std::vector<uint8_t> &frame)
    {
        mblk_t *mp = allocb(sizeof(dl_unitdata_ind_t), BPRI_HI);
        mblk_t *dp = allocb(frame.size() + 1, BPRI_HI);
        EXPECT_NE(mp, nullptr);
        EXPECT_NE(dp, nullptr);
        if (mp == nullptr || dp == nullptr) {
            freemsg(mp);
            freemsg(dp);
            return nullptr;
        }
        DB_TYPE(mp) = M_PROTO;
        dl_unitdata_ind_t ind{};
        ind.dl_primitive = DL_UNITDATA_IND;
        memcpy(mp->b_wptr, &ind, sizeof(ind));
        mp->b_wptr += sizeof(ind);
        memcpy(dp->b_wptr, frame.data(), frame.size());
        dp->b_wptr += frame.size();
        mp->b_cont = dp;
        return mp;
    }

    /* The frame coming up link p's driver stream. */
    static void deliver(const aggr_port_t *p, const std::vector<uint8_t> &frame)
    {
        mblk_t *mp = unitdata_ind(frame);
        ASSERT_NE(mp, nullptr);
        putnext(Cap_rq[link_of(p)], mp);
        lw_run();
    }

    /* A DL_NOTIFY_IND of the driver up link p (DL_NOTE_LINK_UP, DL_NOTE_LINK_DOWN, ...). */
    static void notify(const aggr_port_t *p, uint32_t note, uint32_t data = 0)
    {
        mblk_t *mp = allocb(sizeof(dl_notify_ind_t), BPRI_HI);
        ASSERT_NE(mp, nullptr);
        DB_TYPE(mp) = M_PROTO;
        dl_notify_ind_t ind{};
        ind.dl_primitive = DL_NOTIFY_IND;
        ind.dl_notification = note;
        ind.dl_data = data;
        memcpy(mp->b_wptr, &ind, sizeof(ind));
        mp->b_wptr += sizeof(ind);
        putnext(Cap_rq[link_of(p)], mp);
        lw_run();
    }

    /* The partner's LACPDU through the driver, as the receive path gets it. */
    static void hear(const aggr_port_t *p, const partner_view &pv, bool echo = true)
    {
        deliver(p, pdu_from(p, pv, echo));
    }

    /* Messages sent down link p since the last take, and forget them all. */
    static std::vector<sent_msg> take(const aggr_port_t *p)
    {
        std::vector<sent_msg> out;
        int l = link_of(p);
        for (auto &m : Sent)
            if (m.link == l)
                out.push_back(m);
        Sent.erase(std::remove_if(Sent.begin(), Sent.end(),
                                  [l](const sent_msg &m) { return m.link == l; }),
                   Sent.end());
        return out;
    }

    static int count_lacpdus(const std::vector<sent_msg> &v)
    {
        int n = 0;
        for (auto &m : v)
            n += m.is_lacpdu();
        return n;
    }

    /* The AGGR_SET_COLL_DIST_TYPE words, in order. */
    static std::vector<uint32_t> coll_dist(const std::vector<sent_msg> &v)
    {
        std::vector<uint32_t> w;
        for (auto &m : v)
            if (m.is_info(AGGR_SET_COLL_DIST_TYPE))
                w.push_back(m.word);
        return w;
    }

    /* The console since the last call, and clear it. */
    static std::string console()
    {
        std::vector<char> buf(1 << 16);
        size_t n = lw_console_read(buf.data(), buf.size());
        if (n >= buf.size()) {
            buf.resize(n + 1);
            lw_console_read(buf.data(), buf.size());
        }
        lw_console_clear();
        return std::string(buf.data());
    }

    static int occurrences(const std::string &text, const std::string &what)
    {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            n++;
        return n;
    }

    /* Advance the virtual clock and run what became due. */
    static void advance(clock_t ticks)
    {
        lw_advance(ticks);
        lw_run();
    }

    lw_sh_t *ctl = nullptr;
    std::vector<lw_sh_t *> lowers;
    std::vector<aggr_port_t *> ports;
    std::vector<std::unique_ptr<aggregator>> aggrs;
};

inline const mac_t MAC_A = {0x02, 0, 0, 0, 0x0a, 0x01};
inline const mac_t MAC_B = {0x02, 0, 0, 0, 0x0b, 0x01};

} // namespace lacptest

#endif /* LACP_FIXTURE_H */
