/*
 * tmux, the kernel tests' multiplexor (tmux.h).
 */
#include "tmux.h"

#include <algorithm>
#include <cstring>

#include <sys/conf.h>
#include <sys/ddi.h>
#include <sys/kmem.h>
#include <sys/strsun.h>
#include <sys/sunddi.h>

namespace tmux
{
namespace
{

State St;
int Depth = 0;

struct upper {
    queue_t *rq;
    minor_t minor;
};
std::vector<upper> Uppers;

struct Enter {
    explicit Enter(const char *what) : what_(what)
    {
        if (Depth++ > 0)
            St.nested++;
        St.log.push_back(what);
    }
    ~Enter()
    {
        Depth--;
        St.log.push_back(std::string(what_) + " end");
    }
    const char *what_;
};

void do_link(queue_t *wq, mblk_t *mp, struct iocblk *ioc)
{
    if (mp->b_cont == nullptr || MBLKL(mp->b_cont) < sizeof(struct linkblk)) {
        miocnak(wq, mp, 0, EINVAL);
        return;
    }
    struct linkblk lb;
    std::memcpy(&lb, mp->b_cont->b_rptr, sizeof lb);
    bool linking = ioc->ioc_cmd == I_LINK || ioc->ioc_cmd == I_PLINK;
    int err = linking ? St.link_error : St.unlink_error;
    if (err != 0) {
        miocnak(wq, mp, 0, err);
        return;
    }
    if (linking) {
        St.links.push_back(lb);
    } else {
        auto it = std::find_if(St.links.begin(), St.links.end(),
                               [&lb](const struct linkblk &l) { return l.l_index == lb.l_index; });
        if (it != St.links.end())
            St.links.erase(it);
    }
    miocack(wq, mp, 0, 0);
}

int uwput(queue_t *wq, mblk_t *mp)
{
    Enter e("uwput");
    switch (mp->b_datap->db_type) {
    case M_IOCTL: {
        struct iocblk *ioc = reinterpret_cast<struct iocblk *>(mp->b_rptr);
        St.ioctls.push_back(ioc->ioc_cmd);
        St.ioctl_priv.push_back(drv_priv(ioc->ioc_cr) == 0);
        switch (ioc->ioc_cmd) {
        case I_LINK:
        case I_PLINK:
        case I_UNLINK:
        case I_PUNLINK:
            do_link(wq, mp, ioc);
            break;
        default:
            miocnak(wq, mp, 0, EINVAL);
            break;
        }
        return 0;
    }
    case M_PROTO:
        if (MBLKL(mp) >= 4 && *reinterpret_cast<uint32_t *>(mp->b_rptr) == TMUX_RUN) {
            if (St.on_ctl)
                St.on_ctl(wq);
            freemsg(mp);
            return 0;
        }
        [[fallthrough]];
    case M_DATA:
    case M_PCPROTO:
        if (St.links.empty()) {
            freemsg(mp);
            return 0;
        }
        putnext(St.links.back().l_qbot, mp);
        return 0;
    case M_FLUSH:
        if (*mp->b_rptr & FLUSHR) {
            *mp->b_rptr &= ~FLUSHW;
            qreply(wq, mp);
        } else {
            freemsg(mp);
        }
        return 0;
    default:
        freemsg(mp);
        return 0;
    }
}

int lrput(queue_t *rq, mblk_t *mp)
{
    Enter e("lrput");
    (void)rq;
    if (Uppers.empty()) {
        freemsg(mp);
        return 0;
    }
    putnext(Uppers.back().rq, mp);
    return 0;
}

int lwput(queue_t *wq, mblk_t *mp)
{
    putnext(wq, mp);
    return 0;
}

int uopen(queue_t *rq, dev_t *devp, int, int sflag, cred_t *)
{
    if (sflag != CLONEOPEN)
        return EINVAL;
    Enter e("open");
    minor_t minor = 0;
    while (std::any_of(Uppers.begin(), Uppers.end(),
                       [minor](const upper &u) { return u.minor == minor; }))
        minor++;
    *devp = makedevice(getmajor(*devp), minor);
    Uppers.push_back(upper{rq, minor});
    rq->q_ptr = WR(rq)->q_ptr = &Uppers;
    St.opens++;
    qprocson(rq);
    return 0;
}

int uclose(queue_t *rq, int, cred_t *)
{
    Enter e("close");
    qprocsoff(rq);
    Uppers.erase(
        std::remove_if(Uppers.begin(), Uppers.end(), [rq](const upper &u) { return u.rq == rq; }),
        Uppers.end());
    rq->q_ptr = WR(rq)->q_ptr = nullptr;
    St.closes++;
    return 0;
}

struct module_info minfo = {0x746d, "tmux", 0, INFPSZ, 5120, 1024};
struct qinit urinit = {nullptr, nullptr, uopen, uclose, nullptr, &minfo, nullptr};
struct qinit uwinit = {uwput, nullptr, nullptr, nullptr, nullptr, &minfo, nullptr};
struct qinit lrinit = {lrput, nullptr, nullptr, nullptr, nullptr, &minfo, nullptr};
struct qinit lwinit = {lwput, nullptr, nullptr, nullptr, nullptr, &minfo, nullptr};
struct streamtab stab = {&urinit, &uwinit, &lrinit, &lwinit};

int attach(dev_info_t *dip, ddi_attach_cmd_t cmd)
{
    if (cmd != DDI_ATTACH)
        return DDI_FAILURE;
    return ddi_create_minor_node(dip, "tmux", S_IFCHR, 0, DDI_PSEUDO, CLONE_DEV);
}

int detach(dev_info_t *dip, ddi_detach_cmd_t cmd)
{
    if (cmd != DDI_DETACH)
        return DDI_FAILURE;
    ddi_remove_minor_node(dip, nullptr);
    return DDI_SUCCESS;
}

struct cb_ops cbops = {nulldev, nulldev,  nodev,       nodev, nodev,
                       nodev,   nodev,    nodev,       nodev, nodev,
                       nodev,   nochpoll, ddi_prop_op, &stab, D_MP | D_MTPERMOD,
                       CB_REV,  nodev,    nodev};
struct dev_ops devops = {DEVO_REV, 0,     nullptr, nulldev, nulldev, attach,
                         detach,   nodev, &cbops,  nullptr, nullptr, nullptr};
struct modldrv modldrv = {&mod_driverops, "test multiplexor", &devops};
struct modlinkage modlinkage = {MODREV_1, {&modldrv, nullptr}};

int init()
{
    return mod_install(&modlinkage);
}
int fini()
{
    return mod_remove(&modlinkage);
}
int info(struct modinfo *mi)
{
    return mod_info(&modlinkage, mi);
}

} // namespace

State &state()
{
    return St;
}

void reset()
{
    St = State();
    Depth = 0;
    Uppers.clear();
}

} // namespace tmux

extern const struct lw_module tmux_module = {"tmux", tmux::init, tmux::fini, tmux::info};
