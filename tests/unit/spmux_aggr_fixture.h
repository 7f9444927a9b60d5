/*
 * Shared ground of the aggregation tests: a machine with linkset, spmux and
 * the znd driver, NICs znd0 to znd9 (and more when a test asks) on wires
 * that go nowhere, and helpers that do what aggcfg does: attach a driver
 * stream to its instance, link it beneath /dev/spmux with I_PLINK, and send
 * the AGGR_IOC requests.
 *
 * What spmux sends down a member stream is read back from its own traces
 * (spmux_debug 9): "Send <primitive> ..." and "aggr_dlpi_done: <primitive>
 * ..." name every request as it leaves.
 *
 * When a test ends the fixture checks that the gate is free, releases every
 * aggregation left, unlinks every lower stream, and the harness then checks
 * that every module unloads with nothing outstanding and no callout pending.
 */
#ifndef SPMUX_AGGR_FIXTURE_H
#define SPMUX_AGGR_FIXTURE_H

#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <lw/kernel.h>
#include <lw/strhead.h>
#include <sys/dlpi.h>
#include <sys/kerrno.h>
#include <sys/stream.h>
#include <sys/aggr.h>

#include "backend.h"
#include "aggr_request.h"
#include "harness.h"
#include "spmux.h"
#include "znd_ctl.h"

extern const struct lw_module linkset_module;

namespace aggrtest
{

/* One NIC of the machine. */
struct nic {
    int inst;
    uint32_t mtu = 1500;
    int link_up = 1;
    uint64_t speed = 1000;
    std::vector<std::pair<std::string, std::string>> opts = {};
};

/* znd<inst>'s factory address: 02:00:00:0d:00:<inst>. */
inline void mac_of(int inst, uint8_t mac[6])
{
    const uint8_t m[6] = {0x02, 0x00, 0x00, 0x0d, 0x00, (uint8_t)inst};
    memcpy(mac, m, 6);
}

inline std::vector<nic> nics_upto(int n)
{
    std::vector<nic> v;
    for (int i = 0; i < n; i++)
        v.push_back(nic{i});
    return v;
}

/* Occurrences of needle in hay. */
inline int count(const std::string &hay, const std::string &needle)
{
    int n = 0;
    for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1))
        n++;
    return n;
}

/*
 * The DLPI requests spmux sent down link ("znd3"), in order, read from its
 * traces at spmux_debug 9.
 */
inline std::vector<std::string> sent(const std::string &con, const std::string &link)
{
    std::vector<std::string> out;
    std::istringstream in(con);
    std::string line;
    const std::string tail = " for " + link;
    while (std::getline(in, line)) {
        std::string rest;
        if (line.rfind("Send ", 0) == 0)
            rest = line.substr(5);
        else if (line.rfind("aggr_dlpi_done: ", 0) == 0)
            rest = line.substr(16);
        else
            continue;
        if (rest.size() < tail.size() || rest.compare(rest.size() - tail.size(), tail.size(), tail))
            continue;
        out.push_back(rest.substr(0, rest.find(' ')));
    }
    return out;
}

} // namespace aggrtest

class AggrTest : public ::testing::Test
{
  protected:
    lwt::Stream ctl;           /* the control stream links and requests go through */
    std::map<int, int> muxids; /* the last link made of each instance */
    bool booted = false;

    void boot(const std::vector<aggrtest::nic> &nics = aggrtest::nics_upto(10))
    {
        lwt::boot();
        muxids.clear();
        for (const auto &n : nics) {
            lwnic_conf_t nc;
            memset(&nc, 0, sizeof(nc));
            snprintf(nc.nc_driver, sizeof(nc.nc_driver), "znd");
            nc.nc_instance = n.inst;
            aggrtest::mac_of(n.inst, nc.nc_mac);
            nc.nc_speed = n.speed;
            nc.nc_mtu = n.mtu;
            nc.nc_link_up = n.link_up;
            snprintf(nc.nc_backend, sizeof(nc.nc_backend), "none");
            for (const auto &o : n.opts) {
                snprintf(nc.nc_opts[nc.nc_nopts].no_key, LWBE_OPTKEYSZ, "%s", o.first.c_str());
                snprintf(nc.nc_opts[nc.nc_nopts].no_value, LWBE_OPTVALSZ, "%s", o.second.c_str());
                nc.nc_nopts++;
            }
            ASSERT_EQ(lwnic_add(&nc), 0);
        }
        const char *why = nullptr;
        ASSERT_EQ(lwbe_start(LWBE_DRIVE_CALLER, &why), 0) << (why ? why : "");
        ASSERT_EQ(lwt::load(&linkset_module), 0);
        ASSERT_EQ(lwt::load_attach(&spmux_module), 0);
        ASSERT_EQ(lwt::load(&znd_module), 0);
        for (const auto &n : nics)
            ASSERT_EQ(lw_attach("znd", n.inst), 0);
        ASSERT_EQ(ctl.open("/dev/spmux"), 0);
        booted = true;
        lwt::console_clear();
    }

    void TearDown() override
    {
        if (!booted) {
            lwt::finish();
            return;
        }
        spmux::spmux_debug = 0;
        spmux::Doing_plumbing = 0;
        lw_kmem_fail_next(0);
        lw_allocb_fail_next(0);
        EXPECT_EQ(spmux::ioc_info.ioc_busy, 0) << "the gate was left taken";
        /* What the test left is released: every aggregation, then every link. */
        for (int guard = 0; spmux::Aggrlstp != nullptr && guard < 64; guard++) {
            aggr_req r = request(AGGR_IOC_SETUNAGGR, spmux::Aggrlstp->key);
            EXPECT_EQ(ioc(&r), 0) << "releasing trunk(" << r.key << ")";
        }
        EXPECT_EQ(spmux::Aggrlstp, nullptr);
        EXPECT_EQ(spmux::Portlstp, nullptr) << "a port is still active";
        if (spmux::Pending_portlstp != nullptr || spmux::Deleted_portlstp != nullptr) {
            EXPECT_EQ(ctl.punlink(MUXID_ALL), 0);
        }
        EXPECT_EQ(spmux::Pending_portlstp, nullptr);
        EXPECT_EQ(spmux::Deleted_portlstp, nullptr);
        ctl.close();
        lwt::finish();
        lwbe_stop();
    }

    /*
     * Links znd<inst> beneath spmux as the command does: a style-2 stream
     * attached with DL_ATTACH_REQ, or the instance's style-1 node (the NIC
     * needs the style1 option).  Returns the mux identifier.
     */
    int link(int inst, bool style1 = false)
    {
        lwt::Stream lower;
        int muxid = -1;

        if (style1) {
            std::string path = "/dev/znd" + std::to_string(inst);
            EXPECT_EQ(lower.open(path.c_str()), 0) << path;
        } else {
            EXPECT_EQ(lower.open("/dev/znd"), 0);
            dl_attach_req_t ar = {DL_ATTACH_REQ, (t_uscalar_t)inst};
            EXPECT_EQ(lower.putmsg(&ar, sizeof(ar), nullptr, -1), 0);
            lwt::Msg m = lower.getmsg(0, 8192, 65536, false);
            EXPECT_EQ(m.prim(), (uint32_t)DL_OK_ACK) << "attach of znd" << inst;
        }
        EXPECT_EQ(ctl.plink(lower, &muxid), 0);
        lower.close();
        muxids[inst] = muxid;
        return muxid;
    }

    /* A request record of a sub-command with the command's defaults. */
    static aggr_req request(int32_t cmd, int32_t key = -1) { return aggr_request(cmd, key); }

    /* Names znd<inst> in the request, with the mux identifier of its last link. */
    void add(aggr_req &r, int inst)
    {
        uint32_t i = r.count++;
        r.instance[i] = inst;
        snprintf(r.device[i], sizeof(r.device[i]), "znd");
        r.muxid[i] = muxids.count(inst) ? muxids[inst] : 0;
    }

    /* An AGGR_IOC request of len bytes; the reply overwrites rec. */
    int ioc(void *rec, int len = sizeof(aggr_req), cred_t *cr = nullptr, int *rlen = nullptr)
    {
        return ctl.ioctl(AGGR_IOC, rec, len, len, rlen, INFTIM, cr);
    }

    /*
     * SETAGGR (or ADDAGGR) of key over the instances, each linked first when
     * it has no link yet; tweak adjusts the request before it goes.
     */
    int setaggr(int32_t key, const std::vector<int> &insts,
                const std::function<void(aggr_req &)> &tweak = {}, int32_t cmd = AGGR_IOC_SETAGGR)
    {
        aggr_req r = request(cmd, key);
        for (int inst : insts) {
            if (!muxids.count(inst))
                link(inst);
            add(r, inst);
        }
        if (tweak)
            tweak(r);
        return ioc(&r);
    }

    int addaggr(int32_t key, const std::vector<int> &insts)
    {
        return setaggr(key, insts, {}, AGGR_IOC_ADDAGGR);
    }

    /* REMAGGR or SETUNAGGR of the instances; r gets the reply. */
    int unaggr(int32_t cmd, int32_t key, const std::vector<int> &insts, aggr_req *reply = nullptr)
    {
        aggr_req r = request(cmd, key);
        for (int inst : insts)
            add(r, inst);
        int err = ioc(&r);
        if (reply != nullptr)
            *reply = r;
        return err;
    }

    static spmux::aggregator *aggr(int32_t key)
    {
        for (spmux::aggregator *a = spmux::Aggrlstp; a != nullptr; a = a->next) {
            if (a->key == key)
                return a;
        }
        return nullptr;
    }

    /* The active port of znd<inst>, or NULL. */
    static spmux::aggr_port_t *port(int inst)
    {
        for (spmux::aggr_port_t *p = spmux::Portlstp; p != nullptr; p = p->next) {
            if (p->instance == inst && strcmp(p->devname, "znd") == 0)
                return p;
        }
        return nullptr;
    }

    static int length(const spmux::aggr_port_t *list)
    {
        int n = 0;
        for (; list != nullptr; list = list->next)
            n++;
        return n;
    }

    /* The console since it was last read, and forget it. */
    static std::string console()
    {
        std::string c = lwt::console();
        lwt::console_clear();
        return c;
    }

    /* Sends a DL_NOTIFY_IND up znd<inst>'s stream beneath spmux. */
    static void notify(int inst, uint32_t note, uint32_t data = 0, const uint8_t *addr = nullptr)
    {
        spmux::aggr_port_t *p = port(inst);
        ASSERT_NE(p, nullptr);
        size_t len = sizeof(dl_notify_ind_t) + (addr != nullptr ? 6 : 0);
        mblk_t *mp = allocb(len, BPRI_HI);
        ASSERT_NE(mp, nullptr);
        dl_notify_ind_t ind = {DL_NOTIFY_IND, note, data, addr != nullptr ? 6u : 0u,
                               addr != nullptr ? (t_uscalar_t)sizeof(ind) : 0u};
        memcpy(mp->b_wptr, &ind, sizeof(ind));
        if (addr != nullptr)
            memcpy(mp->b_wptr + sizeof(ind), addr, 6);
        mp->b_wptr += len;
        DB_TYPE(mp) = M_PROTO;
        put(RD(p->lower_wq), mp);
        lw_run();
    }
};

#endif /* SPMUX_AGGR_FIXTURE_H */
