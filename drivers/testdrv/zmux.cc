/*
 * zmux: a trivial STREAMS multiplexor for the host's own tests.  Clone node
 * /dev/zmux.  It accepts I_LINK and I_PLINK of any stream and keeps count of
 * the streams linked beneath it, whichever control stream linked them;
 * ZMUX_IOC_LINKS answers that count.  What the lower streams send up is
 * dropped.
 *
 * Zm_lock guards the count and the table of links.  D_MP.
 */
#include <sys/conf.h>
#include <sys/ddi.h>
#include <sys/kmem.h>
#include <sys/ksynch.h>
#include <sys/modctl.h>
#include <sys/stream.h>
#include <sys/strsun.h>
#include <sys/sunddi.h>

#include "zecho.h"

extern const struct lw_module zmux_module;

namespace zmux
{

enum { ZM_MAXLINKS = 64 };

kmutex_t Zm_lock;
int Zm_links[ZM_MAXLINKS]; /* mux ids linked; 0 for a free slot */
int Zm_nlinks;
minor_t Zm_next = 1;
dev_info_t *Zm_dip;

int zm_open(queue_t *rq, dev_t *devp, int, int sflag, cred_t *)
{
    if (rq->q_ptr != nullptr)
        return 0;
    if (sflag != CLONEOPEN)
        return EINVAL;
    mutex_enter(&Zm_lock);
    minor_t m = Zm_next++;
    mutex_exit(&Zm_lock);
    rq->q_ptr = WR(rq)->q_ptr = (void *)(uintptr_t)m;
    *devp = makedevice(getmajor(*devp), m);
    qprocson(rq);
    return 0;
}

int zm_close(queue_t *rq, int, cred_t *)
{
    qprocsoff(rq);
    rq->q_ptr = WR(rq)->q_ptr = nullptr;
    return 0;
}

void zm_ioctl(queue_t *wq, mblk_t *mp)
{
    struct iocblk *ioc = (struct iocblk *)mp->b_rptr;
    switch (ioc->ioc_cmd) {
    case I_LINK:
    case I_PLINK: {
        if (mp->b_cont == nullptr || MBLKL(mp->b_cont) < sizeof(struct linkblk)) {
            miocnak(wq, mp, 0, EINVAL);
            return;
        }
        struct linkblk *lb = (struct linkblk *)mp->b_cont->b_rptr;
        mutex_enter(&Zm_lock);
        int slot = -1;
        for (int i = 0; i < ZM_MAXLINKS && slot < 0; i++) {
            if (Zm_links[i] == 0)
                slot = i;
        }
        if (slot >= 0) {
            Zm_links[slot] = lb->l_index;
            Zm_nlinks++;
        }
        mutex_exit(&Zm_lock);
        if (slot < 0)
            miocnak(wq, mp, 0, ENOSPC);
        else
            miocack(wq, mp, 0, 0);
        return;
    }
    case I_UNLINK:
    case I_PUNLINK: {
        if (mp->b_cont == nullptr || MBLKL(mp->b_cont) < sizeof(struct linkblk)) {
            miocnak(wq, mp, 0, EINVAL);
            return;
        }
        struct linkblk *lb = (struct linkblk *)mp->b_cont->b_rptr;
        mutex_enter(&Zm_lock);
        for (int i = 0; i < ZM_MAXLINKS; i++) {
            if (Zm_links[i] == lb->l_index) {
                Zm_links[i] = 0;
                Zm_nlinks--;
                break;
            }
        }
        mutex_exit(&Zm_lock);
        miocack(wq, mp, 0, 0);
        return;
    }
    case ZMUX_IOC_LINKS: {
        mutex_enter(&Zm_lock);
        int n = Zm_nlinks;
        mutex_exit(&Zm_lock);
        miocack(wq, mp, 0, n);
        return;
    }
    default:
        miocnak(wq, mp, 0, EINVAL);
        return;
    }
}

int zm_wput(queue_t *wq, mblk_t *mp)
{
    switch (DB_TYPE(mp)) {
    case M_IOCTL:
        zm_ioctl(wq, mp);
        break;
    case M_FLUSH:
        if (*mp->b_rptr & FLUSHR) {
            *mp->b_rptr &= ~FLUSHW;
            qreply(wq, mp);
        } else {
            freemsg(mp);
        }
        break;
    default:
        freemsg(mp);
        break;
    }
    return 0;
}

/* Lower streams: what comes up is dropped; nothing goes down. */
int zm_lrput(queue_t *, mblk_t *mp)
{
    freemsg(mp);
    return 0;
}

int zm_lwsrv(queue_t *q)
{
    mblk_t *mp;
    while ((mp = getq(q)) != nullptr)
        putnext(q, mp);
    return 0;
}

struct module_info Zm_minfo = {0x5a4d, "zmux", 0, INFPSZ, 65536, 1024};
struct qinit Zm_rinit = {nullptr, nullptr, zm_open, zm_close, nullptr, &Zm_minfo, nullptr};
struct qinit Zm_winit = {zm_wput, nullptr, nullptr, nullptr, nullptr, &Zm_minfo, nullptr};
struct qinit Zm_lrinit = {zm_lrput, nullptr, nullptr, nullptr, nullptr, &Zm_minfo, nullptr};
struct qinit Zm_lwinit = {putq, zm_lwsrv, nullptr, nullptr, nullptr, &Zm_minfo, nullptr};
struct streamtab Zm_stab = {&Zm_rinit, &Zm_winit, &Zm_lrinit, &Zm_lwinit};

int zm_attach(dev_info_t *dip, ddi_attach_cmd_t cmd)
{
    if (cmd != DDI_ATTACH || ddi_get_instance(dip) != 0)
        return DDI_FAILURE;
    if (ddi_create_minor_node(dip, "zmux", S_IFCHR, 0, DDI_PSEUDO, CLONE_DEV) != DDI_SUCCESS)
        return DDI_FAILURE;
    Zm_dip = dip;
    return DDI_SUCCESS;
}

int zm_detach(dev_info_t *dip, ddi_detach_cmd_t cmd)
{
    if (cmd != DDI_DETACH)
        return DDI_FAILURE;
    mutex_enter(&Zm_lock);
    int n = Zm_nlinks;
    mutex_exit(&Zm_lock);
    if (n != 0)
        return DDI_FAILURE;
    ddi_remove_minor_node(dip, nullptr);
    Zm_dip = nullptr;
    return DDI_SUCCESS;
}

int zm_getinfo(dev_info_t *, ddi_info_cmd_t cmd, void *, void **result)
{
    switch (cmd) {
    case DDI_INFO_DEVT2DEVINFO:
        *result = Zm_dip;
        return Zm_dip != nullptr ? DDI_SUCCESS : DDI_FAILURE;
    case DDI_INFO_DEVT2INSTANCE:
        *result = nullptr;
        return DDI_SUCCESS;
    }
    return DDI_FAILURE;
}

struct cb_ops Zm_cbops = {
    nulldev, nulldev, nodev,    nodev,       nodev,    nodev, nodev,  nodev, nodev,
    nodev,   nodev,   nochpoll, ddi_prop_op, &Zm_stab, D_MP,  CB_REV, nodev, nodev,
};
struct dev_ops Zm_devops = {
    DEVO_REV,  0,     zm_getinfo, nulldev, nulldev, zm_attach,
    zm_detach, nodev, &Zm_cbops,  nullptr, nullptr, nullptr,
};
struct modldrv Zm_modldrv = {&mod_driverops, "zmux test multiplexor", &Zm_devops};
struct modlinkage Zm_modlinkage = {MODREV_1, {&Zm_modldrv, nullptr}};

int _init(void)
{
    mutex_init(&Zm_lock, "zmux", MUTEX_DRIVER, nullptr);
    for (int &l : Zm_links)
        l = 0;
    Zm_nlinks = 0;
    int error = mod_install(&Zm_modlinkage);
    if (error != 0)
        mutex_destroy(&Zm_lock);
    return error;
}

int _fini(void)
{
    int error = mod_remove(&Zm_modlinkage);
    if (error == 0)
        mutex_destroy(&Zm_lock);
    return error;
}

int _info(struct modinfo *mi)
{
    return mod_info(&Zm_modlinkage, mi);
}

} // namespace zmux

extern const struct lw_module zmux_module = {"zmux", zmux::_init, zmux::_fini, zmux::_info};
