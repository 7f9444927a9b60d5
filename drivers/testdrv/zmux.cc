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

#include "drvskel.h"
#include "zecho.h"

extern const struct lw_module zmux_module;

namespace zmux
{

enum { ZM_MAXLINKS = 64 };

kmutex_t Zm_lock;
int Zm_links[ZM_MAXLINKS]; /* mux ids linked; 0 for a free slot */
int Zm_nlinks;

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
        lw_skel_flush(wq, mp);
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

/* One instance: the count is of every stream linked beneath zmux. */
int zm_attach(dev_info_t *dip, ddi_attach_cmd_t cmd)
{
    if (ddi_get_instance(dip) != 0)
        return DDI_FAILURE;
    return lw_skel_attach(dip, cmd);
}

int zm_detach(dev_info_t *dip, ddi_detach_cmd_t cmd)
{
    mutex_enter(&Zm_lock);
    int n = Zm_nlinks;
    mutex_exit(&Zm_lock);
    if (n != 0)
        return DDI_FAILURE;
    return lw_skel_detach(dip, cmd);
}

lw_skel Zm_skel = {.sk_name = "zmux",
                   .sk_desc = "zmux test multiplexor",
                   .sk_id = 0x5a4d,
                   .sk_wput = zm_wput,
                   .sk_lrput = zm_lrput,
                   .sk_lwput = putq,
                   .sk_lwsrv = zm_lwsrv,
                   .sk_attach = zm_attach,
                   .sk_detach = zm_detach,
                   .sk_nodes = {{"zmux", 0, CLONE_DEV}}};

int _init(void)
{
    mutex_init(&Zm_lock, "zmux", MUTEX_DRIVER, nullptr);
    for (int &l : Zm_links)
        l = 0;
    Zm_nlinks = 0;
    int error = lw_skel_install(&Zm_skel);
    if (error != 0)
        mutex_destroy(&Zm_lock);
    return error;
}

int _fini(void)
{
    int error = lw_skel_remove(&Zm_skel);
    if (error == 0)
        mutex_destroy(&Zm_lock);
    return error;
}

int _info(struct modinfo *mi)
{
    return lw_skel_info(&Zm_skel, mi);
}

} // namespace zmux

extern const struct lw_module zmux_module = {"zmux", zmux::_init, zmux::_fini, zmux::_info};
