/*
 * Multiplexor links of stream heads: I_LINK/I_PLINK and their undoing, and
 * kstr_plink and its kin for kernel code.
 */
#include "sth.h"

#include <sys/kstr.h>
#include <sys/strsun.h>

#include <algorithm>
#include <cstring>

namespace lwk
{

/* Restores the stream head of a stream that leaves a multiplexor.  K.mu held. */
void undo_link_locked(Link *l, std::vector<lw_sh *> &to_close)
{
    // The caller must not use l afterwards, as it is deleted here. Streams put in to_close are to
    // be closed once K.mu is dropped.
    lw_sh *lower = l->lower;
    if (lower->head != nullptr)
        qpair_set_qinit(lower->head, &Sth_rinit, &Sth_winit, nullptr);
    lower->below = nullptr;
    auto it = std::find(K.links.begin(), K.links.end(), l);
    if (it != K.links.end())
        K.links.erase(it);
    delete l;
    // The link was all that kept a stream without references open, so it is due for closing now.
    if (lower->refs == 0 && !lower->closing && !lower->closed)
        to_close.push_back(lower);
    K.changed.notify_all();
}

namespace
{

// Builds the M_IOCTL of a link or unlink request, with a linkblk as its data. It goes into
// ioc->msg, so ioc_send uses it in place of ioc_build's message.
mblk_t *link_msg(int cmd, lw_ioc *ioc, queue_t *qtop, queue_t *qbot, int muxid)
{
    mblk_t *mp = allocb_k(sizeof(struct iocblk), M_IOCTL);
    struct iocblk *iocp = reinterpret_cast<struct iocblk *>(mp->b_rptr);
    std::memset(iocp, 0, sizeof *iocp);
    iocp->ioc_cmd = cmd;
    iocp->ioc_cr = ioc->cr;
    // The id must be the ioctl's own, since ioc_answer matches the answer by it.
    iocp->ioc_id = ioc->id;
    iocp->ioc_count = sizeof(struct linkblk);
    mp->b_wptr += sizeof *iocp;
    mblk_t *dp = allocb_k(sizeof(struct linkblk), M_DATA);
    struct linkblk *lb = reinterpret_cast<struct linkblk *>(dp->b_wptr);
    lb->l_qtop = qtop;
    lb->l_qbot = qbot;
    lb->l_index = muxid;
    dp->b_wptr += sizeof *lb;
    mp->b_cont = dp;
    return mp;
}

} // namespace

/*
 * Sends I_UNLINK/I_PUNLINK for one link through ctl and waits for the
 * driver.  Returns the driver's answer (0 or its error); EDEADLK/ETIME when
 * no answer came.
 */
int unlink_one(lw_sh *ctl, Link *l, cred_t *cr, int timout, bool report)
{
    int cmd = l->persistent ? I_PUNLINK : I_UNLINK;
    lw_ioc *ioc = ioc_new(ctl, cmd, nullptr, 0, cr);
    {
        std::lock_guard<host::Mutex> g(K.mu);
        // A persistent link does not belong to one control stream, so its request names no upper
        // queue.
        queue_t *qtop = (!l->persistent && ctl->drv != nullptr) ? &ctl->drv->q[1] : nullptr;
        queue_t *qbot = l->lower->head != nullptr ? &l->lower->head->q[1] : nullptr;
        // The message is built under K.mu because it takes queue pointers from both stream heads.
        ioc->msg = link_msg(cmd, ioc, qtop, qbot, l->muxid);
    }
    ioc_start(ioc, timout);
    int r = ioc_wait(ioc, nullptr, cmd == I_PUNLINK ? "I_PUNLINK" : "I_UNLINK", report);
    // A result of 0 from ioc_wait means only that the ioctl ended; the driver's verdict is in
    // ioc->result, to be read before ioc_release frees it.
    if (r == 0)
        r = ioc->result;
    ioc_release(ioc);
    return r;
}

} // namespace lwk

using namespace lwk;

// Puts the lower stream under ctl's driver in three steps: the lower head is switched over under
// K.mu, the driver is asked without the lock, and the link is then recorded or taken back.
int lw_sh_link(lw_sh_t *ctl, lw_sh_t *lower, int persistent, cred_t *cr, lw_cancel_t *, int *muxidp)
{
    Link *l;
    lw_ioc *ioc;
    int cmd = persistent ? I_PLINK : I_LINK;
    {
        std::lock_guard<host::Mutex> g(K.mu);
        Driver *d = ctl->driver;
        // Both streams must be open, distinct and not linked below another. A driver without both
        // st_muxrinit and st_muxwinit cannot act as a multiplexor.
        if (ctl == lower || ctl->closed || ctl->closing || ctl->below != nullptr || lower->closed ||
            lower->closing || lower->below != nullptr || d->str->st_muxrinit == nullptr ||
            d->str->st_muxwinit == nullptr)
            return EINVAL;
        l = new Link();
        l->muxid = K.next_muxid++;
        // With no ctl, a persistent link is later found through its driver, mux.
        l->ctl = persistent ? nullptr : ctl;
        l->mux = d;
        l->lower = lower;
        l->persistent = persistent != 0;
        /* From now on the lower stream's head belongs to the multiplexor. */
        lower->below = l;
        qpair_set_qinit(lower->head, d->str->st_muxrinit, d->str->st_muxwinit, d->mod);
        // Messages that reached the head before the switch are still on its read queue; scheduling
        // the queue lets the multiplexor's procedures have them.
        if (lower->head->q[0].q_first != nullptr)
            runq_add_locked(&lower->head->q[0]);
        ioc = ioc_new(ctl, cmd, nullptr, 0, cr);
        ioc->msg = link_msg(cmd, ioc, persistent ? nullptr : &ctl->drv->q[1], &lower->head->q[1],
                            l->muxid);
    }
    ioc_start(ioc, INFTIM);
    int r = ioc_wait(ioc, nullptr, persistent ? "I_PLINK" : "I_LINK", true);
    if (r == 0)
        r = ioc->result;
    ioc_release(ioc);
    std::lock_guard<host::Mutex> g(K.mu);
    if (r != 0) {
        // The link is not in K.links yet, so taking it back needs no search there, unlike in
        // undo_link_locked.
        if (lower->head != nullptr)
            qpair_set_qinit(lower->head, &Sth_rinit, &Sth_winit, nullptr);
        lower->below = nullptr;
        delete l;
        return r;
    }
    // Recording the link only after the driver has accepted it keeps lw_sh_unlink from finding a
    // half-made one.
    K.links.push_back(l);
    if (muxidp != nullptr)
        *muxidp = l->muxid;
    return 0;
}

// Undoes one link, or with MUXID_ALL each one that fits. Targets are picked and marked under K.mu,
// but the driver is asked without it.
int lw_sh_unlink(lw_sh_t *ctl, int muxid, int persistent, cred_t *cr, lw_cancel_t *)
{
    std::vector<Link *> targets;
    {
        std::lock_guard<host::Mutex> g(K.mu);
        if (ctl->closed || ctl->below != nullptr)
            return EINVAL;
        for (Link *l : K.links) {
            // A busy link is already being undone by another call; skipping it keeps two calls
            // from freeing the same Link.
            if (l->busy || (muxid != MUXID_ALL && l->muxid != muxid))
                continue;
            // A persistent link can be undone through any control stream of the same driver, an
            // ordinary one only through the stream that made it.
            bool mine = persistent ? (l->persistent && l->mux == ctl->driver)
                                   : (!l->persistent && l->ctl == ctl);
            if (mine) {
                l->busy = true;
                targets.push_back(l);
            }
        }
        // Finding nothing is an error for a given muxid, but success for MUXID_ALL.
        if (targets.empty() && muxid != MUXID_ALL)
            return EINVAL;
    }
    int result = 0;
    std::vector<lw_sh *> to_close;
    for (size_t i = 0; i < targets.size(); i++) {
        Link *l = targets[i];
        // After the first failure the driver is asked no more, yet the loop goes on to clear busy.
        // If the second of three links fails, the first is gone, the other two stay linked and can
        // be tried again, and the second's error is returned.
        int r = result == 0 ? unlink_one(ctl, l, cr, INFTIM, true) : result;
        std::lock_guard<host::Mutex> g(K.mu);
        if (r == 0) {
            undo_link_locked(l, to_close);
        } else {
            l->busy = false;
            result = r;
        }
    }
    // Closing waits until K.mu is free and all targets are dealt with.
    close_streams(to_close);
    return result;
}

/* Kernel streams: a small descriptor table for kstr_plink's lower stream. */
namespace
{
host::Mutex Kfdmu;
std::map<int, lw_sh *> Kfds;
// Numbers go up and are not reused after a close; kstr_reset alone starts again from 1.
int Next_kfd = 1;
} // namespace

int kstr_open(major_t maj, minor_t min, vnode_t **vpp, int *fd)
{
    Driver *d = nullptr;
    minor_t minor = min;
    bool clone = false;
    {
        std::lock_guard<host::Mutex> g(K.mu);
        // For the clone major, min holds the major number of the real driver. The minor then comes
        // from that driver's first clone node, or is 0 if it has none.
        if (maj == K.clone_major) {
            auto it = K.drivers.find(min);
            if (it == K.drivers.end())
                return ENXIO;
            d = it->second;
            clone = true;
            minor = 0;
            for (auto &n : K.nodes)
                if (n.second.dip->drv == d && n.second.clone) {
                    minor = n.second.minor;
                    break;
                }
        } else {
            auto it = K.drivers.find(maj);
            if (it == K.drivers.end())
                return ENXIO;
            d = it->second;
            // For an ordinary major, the node with this minor tells whether the open is a clone
            // open; without such a node it is not.
            for (auto &n : K.nodes)
                if (n.second.dip->drv == d && n.second.minor == min) {
                    clone = n.second.clone;
                    break;
                }
        }
    }
    lw_sh *st;
    int r = sh_open_node(d, minor, clone, LW_FREAD | LW_FWRITE, kcred, &st);
    if (r != 0)
        return r;
    *vpp = st;
    std::lock_guard<host::Mutex> g(Kfdmu);
    int n = Next_kfd++;
    Kfds[n] = st;
    if (fd != nullptr)
        *fd = n;
    return 0;
}

int kstr_plink(vnode_t *vp, int fd, int *mux_id)
{
    lw_sh *lower;
    {
        std::lock_guard<host::Mutex> g(Kfdmu);
        auto it = Kfds.find(fd);
        if (it == Kfds.end())
            return EBADF;
        // Kfdmu protects just the lookup and is dropped before lw_sh_link, which waits for the
        // driver.
        lower = it->second;
    }
    return lw_sh_link(vp, lower, 1, kcred, nullptr, mux_id);
}

int kstr_unplink(vnode_t *vp, int mux_id)
{
    return lw_sh_unlink(vp, mux_id, 1, kcred, nullptr);
}

int kstr_close(vnode_t *vp, int fd)
{
    {
        std::lock_guard<host::Mutex> g(Kfdmu);
        auto it = Kfds.find(fd);
        // The entry goes only if fd really names vp, so a wrong fd leaves another stream's entry
        // alone; vp is closed in any case.
        if (it != Kfds.end() && it->second == vp)
            Kfds.erase(it);
    }
    return lw_sh_close(vp);
}

namespace lwk
{
// Empties the table without closing the streams in it.
void kstr_reset()
{
    std::lock_guard<host::Mutex> g(Kfdmu);
    Kfds.clear();
    Next_kfd = 1;
}
} // namespace lwk
