/*
 * spmux: the DLPI dialogue with a member stream, against the scriptable
 * driver tdrv, which records every message spmux sends down and answers as
 * the test says: the primitives' exact bytes, one request at a time, the
 * notifications, a DL_AGGR_REQ from below, answers that answer nothing, a
 * refused DL_INFO_REQ, and a driver that never answers.
 */
#include <map>
#include <set>

#include "harness.h"
#include "spmux.h"
#include "tdrv.h"

#include <sys/dlpi.h>
#include <sys/aggr.h>
#include <sys/aggr_info.h>
#include <sys/dlpi_aggr.h>

namespace
{

/* What a stream's driver does beyond tdrv's defaults. */
struct behaviour {
    std::set<uint32_t> refuse; /* answered with DL_ERROR_ACK */
    std::set<uint32_t> silent; /* never answered */
};

std::map<const tdrv::Str *, behaviour> Behave;

/*
 * A network driver that can aggregate: DL_AGGR_REQ and DL_UNAGGR_REQ are
 * acknowledged, and driver information ioctls are answered with the data
 * they carried, as the driver's linkset record answers them.
 */
bool aggr_driver(tdrv::Str &s, mblk_t *mp)
{
    behaviour &b = Behave[&s];
    if (DB_TYPE(mp) == M_IOCTL) {
        std::vector<uint8_t> data;
        for (mblk_t *bp = mp->b_cont; bp != nullptr; bp = bp->b_cont)
            data.insert(data.end(), bp->b_rptr, bp->b_wptr);
        tdrv::reply(s, tdrv::ioc_ack(mp, data.data(), data.size()));
        return true;
    }
    if ((DB_TYPE(mp) != M_PROTO && DB_TYPE(mp) != M_PCPROTO) || MBLKL(mp) < 4)
        return false;
    uint32_t prim;
    memcpy(&prim, mp->b_rptr, 4);
    if (b.silent.count(prim)) {
        freemsg(mp);
        return true;
    }
    if (b.refuse.count(prim)) {
        freemsg(mp);
        tdrv::reply(s, tdrv::error_ack(prim, DL_SYSERR, EIO));
        return true;
    }
    if (prim == DL_AGGR_REQ || prim == DL_UNAGGR_REQ) {
        freemsg(mp);
        tdrv::reply(s, tdrv::ok_ack(prim));
        return true;
    }
    return false;
}

uint32_t word(const std::vector<uint8_t> &b, size_t off)
{
    uint32_t w = 0;
    if (off + 4 <= b.size())
        memcpy(&w, &b[off], 4);
    return w;
}

/* The driver information settings of one type a stream received, with their payload words. */
std::vector<uint32_t> infos(const tdrv::Str *s, uint16_t type)
{
    std::vector<uint32_t> v;
    for (const tdrv::Msg &m : s->got) {
        if (m.type != M_IOCTL || m.ioc_cmd() != AGGR_IOC_DRIVER ||
            m.data.size() < AGGR_INFO_HDR_SIZE)
            continue;
        aggr_info_hdr h;
        aggr_info_hdr_get(m.data.data(), &h);
        if (h.type == type)
            v.push_back(h.length >= 4 ? word(m.data, AGGR_INFO_HDR_SIZE) : 0);
    }
    return v;
}

/* The DLPI primitives a stream received, in order. */
std::vector<uint32_t> prims(const tdrv::Str *s)
{
    std::vector<uint32_t> v;
    for (const tdrv::Msg &m : s->got) {
        if (m.type == M_PROTO || m.type == M_PCPROTO)
            v.push_back(m.prim());
    }
    return v;
}

const tdrv::Msg *find(const tdrv::Str *s, uint32_t prim)
{
    for (const tdrv::Msg &m : s->got) {
        if ((m.type == M_PROTO || m.type == M_PCPROTO) && m.prim() == prim)
            return &m;
    }
    return nullptr;
}

class DlpiTest : public lwt::Kernel
{
  protected:
    lwt::Stream ctl;
    std::vector<tdrv::Str *> drv; /* by instance */
    std::vector<int> muxid;

    void SetUp() override
    {
        lwt::Kernel::SetUp();
        Behave.clear();
        ASSERT_EQ(lwt::load_attach(&spmux_module), 0);
        ASSERT_EQ(lwt::load_attach(&tdrv_module), 0);
        tdrv::set_script(aggr_driver);
        ASSERT_EQ(ctl.open("/dev/spmux"), 0);
    }

    void TearDown() override
    {
        spmux::spmux_debug = 0;
        EXPECT_EQ(spmux::ioc_info.ioc_busy, 0) << "the gate was left taken";
        Behave.clear();
        for (int guard = 0; spmux::Aggrlstp != nullptr && guard < 8; guard++) {
            aggr_req r = request(AGGR_IOC_SETUNAGGR, spmux::Aggrlstp->key);
            EXPECT_EQ(ioc(&r), 0);
        }
        if (spmux::Pending_portlstp != nullptr || spmux::Deleted_portlstp != nullptr) {
            EXPECT_EQ(ctl.punlink(MUXID_ALL), 0);
        }
        ctl.close();
        lwt::Kernel::TearDown();
    }

    /* Links a new tdrv stream as "tdrv<n>", n in link order. */
    int link()
    {
        lwt::Stream lower;
        int id = -1;
        EXPECT_EQ(lower.open("/dev/tdrv"), 0);
        drv.push_back(tdrv::last());
        EXPECT_EQ(ctl.plink(lower, &id), 0);
        lower.close();
        muxid.push_back(id);
        return id;
    }

    static aggr_req request(int32_t cmd, int32_t key)
    {
        aggr_req r;
        memset(&r, 0, sizeof(r));
        r.cmd = cmd;
        r.version = AGGR_VERSION;
        r.key = key;
        memset(r.mac, 0xff, 6);
        r.sys_priority = AGGR_SYSPRI_UNSET;
        r.policy = r.lacp_mode = r.reserved = r.periodic_timer = AGGR_UNSET;
        return r;
    }

    void add(aggr_req &r, int inst)
    {
        uint32_t i = r.count++;
        r.instance[i] = inst;
        snprintf(r.device[i], sizeof(r.device[i]), "tdrv");
        r.muxid[i] = muxid[(size_t)inst];
    }

    int ioc(void *rec, int len = sizeof(aggr_req)) { return ctl.ioctl(AGGR_IOC, rec, len, len); }

    /* SETAGGR of key over instances 0..n-1 (linked here). */
    aggr_req setaggr_req(int32_t key, int n)
    {
        aggr_req r = request(AGGR_IOC_SETAGGR, key);
        for (int i = 0; i < n; i++) {
            link();
            add(r, (int)drv.size() - 1);
        }
        return r;
    }

    static spmux::aggr_port_t *port(int inst)
    {
        for (spmux::aggr_port_t *p = spmux::Portlstp; p != nullptr; p = p->next) {
            if (p->instance == inst)
                return p;
        }
        return nullptr;
    }

    /* Link up, aggregation available and a speed, as a driver reports them. */
    void ready(int inst, uint32_t speed = 1000)
    {
        tdrv::send_up(*drv[(size_t)inst], tdrv::notify_ind(DL_NOTE_SPEED, speed));
        tdrv::send_up(*drv[(size_t)inst], tdrv::notify_ind(DL_NOTE_LINK_UP));
        tdrv::send_up(*drv[(size_t)inst], tdrv::notify_ind(DL_NOTE_AGGR_AVAIL));
        lwt::run();
    }

    static std::string console()
    {
        std::string c = lwt::console();
        lwt::console_clear();
        return c;
    }
};

TEST_F(DlpiTest, RequestsGoDownOneAtATimeWithTheirExactLayout)
{
    aggr_req r = setaggr_req(5, 1);
    const uint8_t want[6] = {0x02, 0xaa, 0, 0, 0, 5};
    memcpy(r.mac, want, 6);
    ASSERT_EQ(ioc(&r), 0);
    const tdrv::Str *s = drv[0];
    EXPECT_EQ(prims(s), (std::vector<uint32_t>{DL_INFO_REQ, DL_BIND_REQ, DL_NOTIFY_REQ, DL_AGGR_REQ,
                                               DL_SET_PHYS_ADDR_REQ}));

    const tdrv::Msg *m = find(s, DL_INFO_REQ);
    EXPECT_EQ(m->type, M_PCPROTO);
    EXPECT_EQ(m->ctl.size(), 4u);
    m = find(s, DL_BIND_REQ);
    EXPECT_EQ(m->type, M_PROTO);
    ASSERT_EQ(m->ctl.size(), 28u);
    EXPECT_EQ(word(m->ctl, 4), 0x8809u);
    uint16_t mode;
    memcpy(&mode, &m->ctl[12], 2);
    EXPECT_EQ(mode, DL_CLDLS);
    m = find(s, DL_NOTIFY_REQ);
    ASSERT_EQ(m->ctl.size(), 20u);
    EXPECT_EQ(word(m->ctl, 4), 0x179u);
    m = find(s, DL_AGGR_REQ);
    ASSERT_EQ(m->ctl.size(), 26u);
    EXPECT_EQ(word(m->ctl, 4), 5u);
    EXPECT_EQ(word(m->ctl, 8), 0u) << "the instance";
    EXPECT_EQ(word(m->ctl, 12), 6u);
    EXPECT_EQ(word(m->ctl, 16), 20u);
    EXPECT_EQ(memcmp(&m->ctl[20], want, 6), 0);
    m = find(s, DL_SET_PHYS_ADDR_REQ);
    ASSERT_EQ(m->ctl.size(), 18u);
    EXPECT_EQ(word(m->ctl, 4), 6u);
    EXPECT_EQ(word(m->ctl, 8), 12u);
    EXPECT_EQ(memcmp(&m->ctl[12], want, 6), 0);

    /* The version before DL_AGGR_REQ, the delay and the collector switch after. */
    EXPECT_EQ(infos(s, AGGR_SET_VERSION_TYPE).size(), 1u);
    EXPECT_EQ(infos(s, AGGR_SET_COLLECTOR_MAX_DELAY_TYPE), (std::vector<uint32_t>{10}));
    EXPECT_TRUE(infos(s, AGGR_SET_POLICY_TYPE).empty());
}

TEST_F(DlpiTest, NotificationsMoveTheLinkStatus)
{
    aggr_req r = setaggr_req(1, 1);
    ASSERT_EQ(ioc(&r), 0);
    const tdrv::Str *s = drv[0];
    spmux::aggr_port_t *p = port(0);
    ASSERT_NE(p, nullptr);
    spmux::spmux_debug = 9;
    console();

    ready(0);
    EXPECT_EQ(p->link_status, 0x30u);
    EXPECT_EQ(p->port_enabled, 1);
    EXPECT_EQ(p->speed, 1000u);
    EXPECT_EQ(p->aggr->speed, 1000u);
    EXPECT_EQ(infos(s, AGGR_SET_COLL_DIST_TYPE).back(), 1u) << "a ready static link collects";
    std::string con = console();
    EXPECT_EQ(con.find("NOTICE: (tdrv0) DL_NOTE_LINK_UP \n") != std::string::npos, true) << con;

    /* DL_NOTE_LINK_UP again: nothing changes, nothing is sent. */
    size_t before = s->got.size();
    tdrv::send_up(*drv[0], tdrv::notify_ind(DL_NOTE_LINK_UP));
    lwt::run();
    con = console();
    EXPECT_EQ(s->got.size(), before);
    EXPECT_EQ(con, "NOTICE: (tdrv0) DL_NOTE_LINK_UP \n");

    /* The speed the aggregation runs at enables the link again. */
    tdrv::send_up(*drv[0], tdrv::notify_ind(DL_NOTE_SPEED, 1000));
    lwt::run();
    EXPECT_EQ(s->got.size(), before + 1);
    EXPECT_EQ(infos(s, AGGR_SET_COLL_DIST_TYPE).back(), 1u);

    /* Down: the static link stops collecting; the driver is told. */
    tdrv::send_up(*drv[0], tdrv::notify_ind(DL_NOTE_LINK_DOWN));
    lwt::run();
    EXPECT_EQ(p->link_status, 0x20u);
    EXPECT_EQ(p->port_enabled, 0);
    EXPECT_EQ(infos(s, AGGR_SET_COLL_DIST_TYPE).back(), 0u);
    EXPECT_NE(console().find("tdrv0 DL_NOTE_LINK_DOWN: (from state DL_NOTE_LINK_UP)\n"),
              std::string::npos);

    /* Unavailable for aggregation: Aggregation leaves the actor state, the machines begin again. */
    tdrv::send_up(*drv[0], tdrv::notify_ind(DL_NOTE_AGGR_UNAVAIL));
    lwt::run();
    EXPECT_EQ(p->link_status, 0u);
    EXPECT_EQ(p->lacp_enabled, 0);
    EXPECT_EQ(p->actor_oper_state & 0x04, 0);
    EXPECT_EQ(p->begin, 1);
}

TEST_F(DlpiTest, SpeedZeroWithAnAggregationSpeedOfZeroDoesNothing)
{
    aggr_req r = setaggr_req(1, 1);
    ASSERT_EQ(ioc(&r), 0);
    spmux::aggr_port_t *p = port(0);
    ASSERT_EQ(p->aggr->speed, 0u) << "no link is ready";
    size_t before = drv[0]->got.size();
    p->speed = 55;
    tdrv::send_up(*drv[0], tdrv::notify_ind(DL_NOTE_SPEED, 0));
    lwt::run();
    EXPECT_EQ(p->speed, 0u);
    EXPECT_EQ(drv[0]->got.size(), before);
}

TEST_F(DlpiTest, AddressNotificationsLendAndChangeTheAggregationAddress)
{
    aggr_req r = setaggr_req(5, 2);
    ASSERT_EQ(ioc(&r), 0);
    spmux::aggregator *a = port(0)->aggr;
    const uint8_t zero[6] = {};
    const uint8_t m0[6] = {0x02, 0, 0, 0, 0, 0x10};
    const uint8_t m1[6] = {0x02, 0, 0, 0, 0, 0x11};
    const uint8_t m2[6] = {0x02, 0, 0, 0, 0, 0x12};
    console();

    /* The second port's address is only its own; the first port's lends it. */
    tdrv::send_up(*drv[1], tdrv::notify_ind(DL_NOTE_PHYS_ADDR, DL_CURR_PHYS_ADDR, m1, 6));
    lwt::run();
    EXPECT_EQ(memcmp(port(1)->port_mac, m1, 6), 0);
    EXPECT_EQ(memcmp(a->mac, zero, 6), 0);
    tdrv::send_up(*drv[0], tdrv::notify_ind(DL_NOTE_PHYS_ADDR, DL_CURR_PHYS_ADDR, m0, 6));
    lwt::run();
    EXPECT_EQ(memcmp(a->mac, m0, 6), 0);

    /* An all-zero address is ignored with a notice. */
    tdrv::send_up(*drv[0], tdrv::notify_ind(DL_NOTE_PHYS_ADDR, DL_CURR_PHYS_ADDR, zero, 6));
    lwt::run();
    EXPECT_EQ(console(), "NOTICE: aggr_dl_notify_ind: etheraddr 0! \n");

    /* An aggregated port reporting a new address gives it to the aggregation and the others. */
    size_t before = drv[0]->got.size();
    tdrv::send_up(*drv[1], tdrv::notify_ind(DL_NOTE_PHYS_ADDR, DL_CURR_PHYS_ADDR, m2, 6));
    lwt::run();
    EXPECT_EQ(memcmp(a->mac, m2, 6), 0);
    EXPECT_EQ(memcmp(port(1)->port_mac, m1, 6), 0) << "its own recorded address stays";
    bool given = false;
    for (size_t i = before; i < drv[0]->got.size(); i++) {
        const tdrv::Msg &m = drv[0]->got[i];
        if (m.prim() == DL_SET_PHYS_ADDR_REQ && m.ctl.size() == 18 && !memcmp(&m.ctl[12], m2, 6))
            given = true;
    }
    EXPECT_TRUE(given) << "the first port is given the new address";

    /* A notification on a port of no aggregation changes nothing. */
    link();
    tdrv::send_up(*drv[2], tdrv::notify_ind(DL_NOTE_LINK_UP));
    tdrv::send_up(*drv[2], tdrv::notify_ind(DL_NOTE_PHYS_ADDR, DL_CURR_PHYS_ADDR, m0, 6));
    lwt::run();
    EXPECT_EQ(spmux::Pending_portlstp->link_status, 0u);
}

TEST_F(DlpiTest, AggrReqFromBelowIsRefusedWithUnsupported)
{
    link();
    uint8_t b[DL_AGGR_REQ_SIZE] = {};
    dl_aggr_req_t ar = {DL_AGGR_REQ, 1, 0, DL_AGGR_ADDR_LENGTH, DL_AGGR_ADDR_OFFSET};
    memcpy(b, &ar, sizeof(ar));
    mblk_t *mp = allocb(sizeof(b), BPRI_HI);
    memcpy(mp->b_wptr, b, sizeof(b));
    mp->b_wptr += sizeof(b);
    DB_TYPE(mp) = M_PROTO;
    tdrv::send_up(*drv[0], mp);
    lwt::run();
    ASSERT_EQ(drv[0]->got.size(), 1u);
    const tdrv::Msg &m = drv[0]->got[0];
    EXPECT_EQ(m.type, M_PCPROTO);
    ASSERT_EQ(m.ctl.size(), 16u);
    EXPECT_EQ(word(m.ctl, 0), (uint32_t)DL_ERROR_ACK);
    EXPECT_EQ(word(m.ctl, 4), (uint32_t)DL_AGGR_REQ);
    EXPECT_EQ(word(m.ctl, 8), (uint32_t)DL_UNSUPPORTED);
    EXPECT_EQ(word(m.ctl, 12), 0u);
}

TEST_F(DlpiTest, AnswersToNothingOutstandingAreDiscarded)
{
    aggr_req r = setaggr_req(1, 1);
    ASSERT_EQ(ioc(&r), 0);
    lwt::run();
    spmux::aggr_port_t *p = port(0);
    ASSERT_EQ(p->state, spmux::PORT_AGGREGATED);
    size_t before = drv[0]->got.size();
    /* A detach that was never asked for, and a second answer to the address change. */
    tdrv::send_up(*drv[0], tdrv::ok_ack(DL_DETACH_REQ));
    tdrv::send_up(*drv[0], tdrv::error_ack(DL_SET_PHYS_ADDR_REQ, DL_BADADDR));
    tdrv::send_up(*drv[0], tdrv::info_ack(DL_IDLE));
    lwt::run();
    EXPECT_EQ(p->state, spmux::PORT_AGGREGATED);
    EXPECT_EQ(port(0), p) << "still a member";
    EXPECT_EQ(drv[0]->got.size(), before);
    EXPECT_EQ(console(), "") << "nothing to report";
}

TEST_F(DlpiTest, RefusedInfoRequestTakesThePortDownAsStyleTwo)
{
    aggr_req r = setaggr_req(1, 2);
    Behave[drv[1]].refuse = {DL_INFO_REQ};
    EXPECT_EQ(ioc(&r), EIO);
    EXPECT_NE(console().find("NOTICE: trunk link (tdrv1): DL_ERROR_ACK for DL_INFO_REQ(0), errno "
                             "4, unix 5\n"),
              std::string::npos);
    std::vector<uint32_t> p1 = prims(drv[1]);
    ASSERT_GE(p1.size(), 2u);
    EXPECT_EQ(std::vector<uint32_t>(p1.end() - 2, p1.end()),
              (std::vector<uint32_t>{DL_UNBIND_REQ, DL_DETACH_REQ}));
    EXPECT_EQ(spmux::Aggrlstp, nullptr);
    EXPECT_EQ(spmux::Portlstp, nullptr);
}

TEST_F(DlpiTest, SilentDriverCannotHoldTheRequest)
{
    aggr_req r = setaggr_req(1, 2);
    Behave[drv[1]].silent = {DL_NOTIFY_REQ, DL_UNBIND_REQ, DL_DETACH_REQ};
    lwt::AsyncIoctl ioc_(ctl, AGGR_IOC, &r, sizeof(r));
    lwt::run();
    EXPECT_FALSE(ioc_.done());
    EXPECT_EQ(spmux::ioc_info.ioc_busy, 1);

    /* Just before the answer is due nothing happens; then it counts as refused. */
    lwt::advance(499);
    EXPECT_FALSE(ioc_.done());
    lwt::advance(1);
    lwt::run();
    EXPECT_NE(lwt::console().find("WARNING: trunk link (tdrv1): DL_NOTIFY_REQ not answered, taken "
                                  "as refused\n"),
              std::string::npos);
    /* Its unbind and detach are not answered either: each waits its turn. */
    lwt::advance(1000);
    lwt::run();
    ASSERT_TRUE(ioc_.done());
    EXPECT_EQ(ioc_.result(), EIO);
    EXPECT_EQ(spmux::Aggrlstp, nullptr);
    EXPECT_EQ(spmux::ioc_info.ioc_busy, 0);
    EXPECT_EQ(lw_pending_callouts("spmux"), 0);
}

} // namespace
