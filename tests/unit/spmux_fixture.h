/*
 * Shared ground of the spmux tests: the harness's kernel with spmux and the
 * test driver tdrv loaded and attached.  tdrv streams are linked beneath
 * spmux; the test plays their network driver: it sends up what a driver
 * would, and chooses how the driver answers the driver information ioctls
 * (at once, refused, or held until the test answers).
 *
 * When a test ends the fixture checks that the gate is free, then the
 * harness checks that spmux unloads with nothing outstanding.
 */
#ifndef SPMUX_FIXTURE_H
#define SPMUX_FIXTURE_H

#include <gtest/gtest.h>

#include <string.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <lw/kernel.h>
#include <lw/strhead.h>
#include <sys/dlpi.h>
#include <sys/kerrno.h>
#include <sys/kstr.h>
#include <sys/stream.h>
#include <sys/strsun.h>
#include <sys/aggr.h>
#include <sys/aggr_info.h>

#include "harness/harness.h"
#include "harness/tdrv.h"
#include "spmux.h"

namespace spmtest
{

/* How the driver answers an AGGR_IOC_DRIVER ioctl. */
enum reply_mode { REPLY_ACK, REPLY_NAK, REPLY_HOLD };

/* A held information ioctl, answered later by the test. */
struct held_ioc {
    tdrv::Str *s;
    mblk_t *mp;
};

inline reply_mode Reply_mode = REPLY_ACK;
inline int Reply_error = EINVAL;
inline std::vector<held_ioc> Held;

/* The driver's side of AGGR_IOC_DRIVER; every other message gets tdrv's default. */
inline bool driver_script(tdrv::Str &s, mblk_t *mp)
{
    if (DB_TYPE(mp) != M_IOCTL || MBLKL(mp) < sizeof(struct iocblk))
        return false;
    struct iocblk *iocp = (struct iocblk *)mp->b_rptr;
    if (iocp->ioc_cmd != AGGR_IOC_DRIVER)
        return false;
    switch (Reply_mode) {
    case REPLY_ACK:
        miocack(WR(s.rq), mp, (int)iocp->ioc_count, 0);
        break;
    case REPLY_NAK:
        if (Reply_error == 0) {
            /* A refusal without an error, which miocnak would not build. */
            DB_TYPE(mp) = M_IOCNAK;
            iocp->ioc_count = 0;
            iocp->ioc_error = 0;
            tdrv::reply(s, mp);
        } else {
            miocnak(WR(s.rq), mp, 0, Reply_error);
        }
        break;
    case REPLY_HOLD:
        Held.push_back({&s, mp});
        break;
    }
    return true;
}

/* Answers the oldest held information ioctl. */
inline void answer_held(bool ack, int error = EINVAL)
{
    held_ioc h = Held.front();
    Held.erase(Held.begin());
    if (ack)
        miocack(WR(h.s->rq), h.mp, (int)((struct iocblk *)h.mp->b_rptr)->ioc_count, 0);
    else
        miocnak(WR(h.s->rq), h.mp, 0, error);
}

/* The information headers the driver received on a stream, in order. */
inline std::vector<aggr_info_hdr> infos(const tdrv::Str *s)
{
    std::vector<aggr_info_hdr> out;
    for (const tdrv::Msg &m : s->got) {
        if (m.type == M_IOCTL && m.ioc_cmd() == AGGR_IOC_DRIVER &&
            m.data.size() >= AGGR_INFO_HDR_SIZE) {
            aggr_info_hdr h;
            aggr_info_hdr_get(m.data.data(), &h);
            out.push_back(h);
        }
    }
    return out;
}

/*
 * A driver information reply as a driver sends it up: M_IOCACK or M_IOCNAK
 * of ioctl cmd, with a header of hcmd, type and offset and, when given, a
 * payload.
 */
inline mblk_t *info_reply(bool ack, int cmd, uint32_t hcmd, uint16_t type, uint32_t offset,
                          const void *payload = nullptr, uint32_t len = 0)
{
    mblk_t *mp = allocb(sizeof(struct iocblk), BPRI_HI);
    struct iocblk *iocp = (struct iocblk *)mp->b_rptr;
    memset(iocp, 0, sizeof(*iocp));
    iocp->ioc_cmd = cmd;
    iocp->ioc_count = AGGR_INFO_HDR_SIZE + len;
    iocp->ioc_error = ack ? 0 : EINVAL;
    mp->b_wptr += sizeof(*iocp);
    DB_TYPE(mp) = ack ? M_IOCACK : M_IOCNAK;

    mblk_t *dp = allocb(AGGR_INFO_HDR_SIZE + len, BPRI_HI);
    aggr_info_hdr hdr;
    memset(&hdr, 0, sizeof(hdr));
    hdr.cmd = hcmd;
    strncpy(hdr.dev_name, "znd", sizeof(hdr.dev_name));
    hdr.version = AGGR_INFO_VERSION;
    hdr.type = type;
    hdr.length = len;
    hdr.offset = offset;
    aggr_info_hdr_put(dp->b_wptr, &hdr);
    if (len != 0)
        memcpy(dp->b_wptr + AGGR_INFO_HDR_SIZE, payload, len);
    dp->b_wptr += AGGR_INFO_HDR_SIZE + len;
    mp->b_cont = dp;
    return mp;
}

/* A block of the given type holding len bytes. */
inline mblk_t *block(unsigned char type, const void *bytes, size_t len)
{
    mblk_t *mp = allocb(len == 0 ? 1 : len, BPRI_HI);
    if (len != 0)
        memcpy(mp->b_wptr, bytes, len);
    mp->b_wptr += len;
    DB_TYPE(mp) = type;
    return mp;
}

/* DL_UNITDATA_IND carrying frame (NULL: no continuation block at all). */
inline mblk_t *unitdata_ind(const uint8_t *frame, size_t len)
{
    dl_unitdata_ind_t ind;
    memset(&ind, 0, sizeof(ind));
    ind.dl_primitive = DL_UNITDATA_IND;
    mblk_t *mp = block(M_PROTO, &ind, sizeof(ind));
    if (frame != nullptr)
        mp->b_cont = block(M_DATA, frame, len);
    return mp;
}

} // namespace spmtest

/* A machine with spmux and the test driver loaded and attached. */
class SpmuxTest : public lwt::Kernel
{
  protected:
    cred_t *root = nullptr;
    cred_t *user = nullptr;
    std::deque<std::unique_ptr<lwt::Stream>> streams;

    void SetUp() override
    {
        lwt::Kernel::SetUp();
        root = lwt::root_cred();
        user = lwt::user_cred();
        spmtest::Reply_mode = spmtest::REPLY_ACK;
        spmtest::Reply_error = EINVAL;
        spmtest::Held.clear();
        ASSERT_EQ(lwt::load_attach(&spmux_module), 0);
        ASSERT_EQ(lwt::load_attach(&tdrv_module), 0);
        tdrv::set_script(spmtest::driver_script);
        lwt::console_clear();
    }

    void TearDown() override
    {
        for (auto &s : streams) {
            if (s->is_open())
                s->close();
        }
        lwt::run();
        for (spmtest::held_ioc &h : spmtest::Held)
            freemsg(h.mp);
        spmtest::Held.clear();
        spmux::spmux_debug = 0;
        EXPECT_EQ(spmux::ioc_info.ioc_busy, 0) << "the gate was left taken";
        forget_control_ports();
        unlink_all();
        lwt::Kernel::TearDown();
    }

    /* A control stream of /dev/spmux, opened as cr (root by default). */
    lw_sh_t *open_ctl(cred_t *cr = nullptr)
    {
        streams.push_back(std::make_unique<lwt::Stream>());
        EXPECT_EQ(streams.back()->open("/dev/spmux", cr ? cr : root), 0);
        return streams.back()->sh();
    }

    void close_sh(lw_sh_t *sh)
    {
        for (auto &s : streams) {
            if (s->is_open() && s->sh() == sh) {
                EXPECT_EQ(s->close(), 0);
            }
        }
    }

    /*
     * Links a new test-driver stream persistently beneath ctl and closes the
     * driver's descriptor; returns the mux identifier and sets *drv to the
     * driver's stream.
     */
    int plink(lw_sh_t *ctl, tdrv::Str **drv = nullptr, cred_t *cr = nullptr)
    {
        lwt::Stream lower;
        int muxid = -1;
        EXPECT_EQ(lower.open("/dev/tdrv"), 0);
        if (drv != nullptr)
            *drv = tdrv::last();
        EXPECT_EQ(lw_sh_link(ctl, lower.sh(), 1, cr ? cr : root, nullptr, &muxid), 0);
        lower.close();
        return muxid;
    }

    /* An AGGR_IOC request of len bytes of rec as cr; the reply overwrites rec. */
    int aggr_ioc(lw_sh_t *sh, void *rec, int len, cred_t *cr = nullptr, int *retlen = nullptr)
    {
        struct strioctl sio;
        int rval = 0;
        sio.ic_cmd = AGGR_IOC;
        sio.ic_timout = INFTIM;
        sio.ic_len = len;
        sio.ic_dp = (char *)rec;
        int err = lw_sh_strioctl(sh, &sio, (size_t)len, cr ? cr : root, nullptr, &rval);
        if (retlen != nullptr)
            *retlen = sio.ic_len;
        return err;
    }

  public:
    /* A request record of a sub-command, with the command's defaults. */
    static aggr_req request(int32_t cmd)
    {
        aggr_req r;
        memset(&r, 0, sizeof(r));
        r.cmd = cmd;
        r.version = AGGR_VERSION;
        r.key = -1;
        for (int i = 0; i < AGGR_MAXLINKS; i++)
            r.instance[i] = -1;
        return r;
    }

  protected:
    /* CONTROL_STREAM for the last link made through sh. */
    int control_stream(lw_sh_t *sh, const char *dev)
    {
        aggr_req r = request(AGGR_IOC_CONTROL_STREAM);
        strncpy(r.device[0], dev, sizeof(r.device[0]));
        return aggr_ioc(sh, &r, sizeof(r));
    }

    /* GETMUXID of (dev, inst); *muxid gets the answer. */
    int getmuxid(lw_sh_t *sh, const char *dev, int32_t inst, int32_t *muxid, cred_t *cr = nullptr,
                 int *retlen = nullptr)
    {
        aggr_req r = request(AGGR_IOC_GETMUXID);
        r.instance[0] = inst;
        strncpy(r.device[0], dev, sizeof(r.device[0]));
        r.muxid[0] = -7;
        int err = aggr_ioc(sh, &r, sizeof(r), cr, retlen);
        *muxid = r.muxid[0];
        return err;
    }

    /* The console since the last call. */
    static std::string console()
    {
        std::string out = lwt::console();
        lwt::console_clear();
        return out;
    }

    static int count(const spmux::aggr_port_t *list)
    {
        int n = 0;
        for (; list != nullptr; list = list->next)
            n++;
        return n;
    }

    /*
     * Nothing in spmux ever removes a control-stream port; the test does it
     * by hand, as a removal would, so that its stream can be unlinked.
     */
    static void forget_control_ports()
    {
        using namespace spmux;
        rw_enter(&portlst_lock, RW_WRITER);
        aggr_port_t *list = Portlstp;
        Portlstp = nullptr;
        rw_exit(&portlst_lock);
        mutex_enter(&deleted_portlock);
        while (list != nullptr) {
            aggr_port_t *p = list;
            list = p->next;
            p->next = Deleted_portlstp;
            Deleted_portlstp = p;
        }
        mutex_exit(&deleted_portlock);
    }

    void unlink_all()
    {
        lwt::Stream s;
        if (s.open("/dev/spmux") != 0)
            return;
        s.punlink(MUXID_ALL);
        s.close();
        lwt::run();
    }
};

#endif /* SPMUX_FIXTURE_H */
