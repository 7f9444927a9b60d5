/*
 * The test drivers' common body (drvskel.h).  Compiled without a module
 * name: what it does is charged to the driver whose entry point runs it.
 */
#include "drvskel.h"

#include <string.h>

#include <mutex>

#include <sys/kerrno.h>
#include <sys/strsun.h>

namespace
{

/* The installed skeletons, found by driver name from the DDI entry points. */
std::mutex Skel_lock;
// A null slot is free. Skel_lock guards the slots, not the skeletons they point to.
struct lw_skel *Skels[32];

// A null name matches nothing, so callers may pass on a failed name lookup unchecked.
struct lw_skel *skel_named(const char *name)
{
    std::lock_guard<std::mutex> g(Skel_lock);
    for (struct lw_skel *sk : Skels)
        if (sk != nullptr && name != nullptr && strcmp(sk->sk_name, name) == 0)
            return sk;
    return nullptr;
}

struct lw_skel *skel_of_dev(dev_t dev)
{
    return skel_named(ddi_major_to_name(getmajor(dev)));
}

// Fills the driver's linkage from the inside out, each table pointing to the one before. The
// tables live in sk itself, so sk must stay in place while the module is installed.
void build_tables(struct lw_skel *sk)
{
    // A zero watermark selects the default: 65536 high, 1024 low.
    sk->sk_minfo = {sk->sk_id,
                    sk->sk_name,
                    0,
                    INFPSZ,
                    sk->sk_hiwat != 0 ? sk->sk_hiwat : 65536,
                    sk->sk_lowat != 0 ? sk->sk_lowat : 1024};
    sk->sk_rinit = {sk->sk_rput,
                    sk->sk_rsrv,
                    sk->sk_open != nullptr ? sk->sk_open : lw_skel_open,
                    sk->sk_close != nullptr ? sk->sk_close : lw_skel_close,
                    nullptr,
                    &sk->sk_minfo,
                    nullptr};
    // Open and close are left null here because STREAMS calls them through the read side.
    sk->sk_winit = {sk->sk_wput, sk->sk_wsrv, nullptr, nullptr, nullptr, &sk->sk_minfo, nullptr};
    sk->sk_lrinit = {sk->sk_lrput, sk->sk_lrsrv, nullptr, nullptr, nullptr, &sk->sk_minfo, nullptr};
    sk->sk_lwinit = {sk->sk_lwput, sk->sk_lwsrv, nullptr, nullptr, nullptr, &sk->sk_minfo, nullptr};
    // Either lower put procedure makes the driver a multiplexor; without one both lower entries
    // stay null.
    bool mux = sk->sk_lrput != nullptr || sk->sk_lwput != nullptr;
    sk->sk_stab = {&sk->sk_rinit, &sk->sk_winit, mux ? &sk->sk_lrinit : nullptr,
                   mux ? &sk->sk_lwinit : nullptr};
    // The character entry points are stubs, as the work goes through the streamtab.
    sk->sk_cbops = {
        nulldev, nulldev,  nodev,       nodev,        nodev,
        nodev,   nodev,    nodev,       nodev,        nodev,
        nodev,   nochpoll, ddi_prop_op, &sk->sk_stab, sk->sk_flag != 0 ? sk->sk_flag : D_MP,
        CB_REV,  nodev,    nodev};
    sk->sk_devops = {DEVO_REV,
                     0,
                     sk->sk_getinfo != nullptr ? sk->sk_getinfo : lw_skel_getinfo,
                     nulldev,
                     nulldev,
                     sk->sk_attach != nullptr ? sk->sk_attach : lw_skel_attach,
                     sk->sk_detach != nullptr ? sk->sk_detach : lw_skel_detach,
                     nodev,
                     &sk->sk_cbops,
                     nullptr,
                     nullptr,
                     nullptr};
    sk->sk_modldrv = {&mod_driverops, sk->sk_desc, &sk->sk_devops};
    sk->sk_modlinkage = {MODREV_1, {&sk->sk_modldrv, nullptr}};
}

} // namespace

// Puts sk in the table before mod_install, since attach and open find it there by driver name. A
// failed mod_install takes it out again.
int lw_skel_install(struct lw_skel *sk)
{
    build_tables(sk);
    sk->sk_dip = nullptr;
    sk->sk_next_minor = 1;
    {
        std::lock_guard<std::mutex> g(Skel_lock);
        struct lw_skel **free = nullptr;
        /*
         * The kernel loads a module once a boot, so finding sk already here
         * means a halted machine left it installed: its own slot again.
         */
        for (struct lw_skel *&slot : Skels) {
            // A match overrides a free slot seen earlier. With slot 2 free and sk in slot 5,
            // stopping at slot 2 would list sk twice.
            if (slot == sk) {
                free = &slot;
                break;
            }
            if (slot == nullptr && free == nullptr)
                free = &slot;
        }
        if (free == nullptr)
            return ENOSPC;
        *free = sk;
    }
    int error = mod_install(&sk->sk_modlinkage);
    if (error != 0) {
        std::lock_guard<std::mutex> g(Skel_lock);
        for (struct lw_skel *&slot : Skels)
            if (slot == sk)
                slot = nullptr;
    }
    return error;
}

int lw_skel_remove(struct lw_skel *sk)
{
    int error = mod_remove(&sk->sk_modlinkage);
    // After a refused removal the driver is still loaded and its entry points still need the
    // lookup, so the slot is kept.
    if (error == 0) {
        std::lock_guard<std::mutex> g(Skel_lock);
        for (struct lw_skel *&slot : Skels)
            if (slot == sk)
                slot = nullptr;
    }
    return error;
}

int lw_skel_info(struct lw_skel *sk, struct modinfo *mi)
{
    return mod_info(&sk->sk_modlinkage, mi);
}

int lw_skel_attach(dev_info_t *dip, ddi_attach_cmd_t cmd)
{
    struct lw_skel *sk = skel_named(ddi_driver_name(dip));
    if (cmd != DDI_ATTACH || sk == nullptr)
        return DDI_FAILURE;
    // The list ends at the first null name or at the end of the array.
    for (const struct lw_skel_node &n : sk->sk_nodes) {
        if (n.sn_name == nullptr)
            break;
        if (ddi_create_minor_node(dip, n.sn_name, S_IFCHR, n.sn_minor,
                                  n.sn_type != nullptr ? n.sn_type : DDI_PSEUDO,
                                  n.sn_flag) != DDI_SUCCESS) {
            // A null name removes all the minor nodes, so a failure halfway leaves none behind.
            ddi_remove_minor_node(dip, nullptr);
            return DDI_FAILURE;
        }
    }
    // Set last, so a failed attach does not leave lw_skel_getinfo with a device to report.
    sk->sk_dip = dip;
    return DDI_SUCCESS;
}

int lw_skel_detach(dev_info_t *dip, ddi_detach_cmd_t cmd)
{
    struct lw_skel *sk = skel_named(ddi_driver_name(dip));
    if (cmd != DDI_DETACH || sk == nullptr)
        return DDI_FAILURE;
    ddi_remove_minor_node(dip, nullptr);
    if (sk->sk_dip == dip)
        sk->sk_dip = nullptr;
    return DDI_SUCCESS;
}

int lw_skel_getinfo(dev_info_t *, ddi_info_cmd_t cmd, void *arg, void **result)
{
    struct lw_skel *sk = skel_of_dev((dev_t)(uintptr_t)arg);
    switch (cmd) {
    // The answer is instance 0, written as a null pointer, whatever the device number.
    case DDI_INFO_DEVT2INSTANCE:
        *result = nullptr;
        return DDI_SUCCESS;
    case DDI_INFO_DEVT2DEVINFO:
        *result = sk != nullptr ? sk->sk_dip : nullptr;
        // Fails before attach and after detach, when sk_dip is null.
        return *result != nullptr ? DDI_SUCCESS : DDI_FAILURE;
    }
    return DDI_FAILURE;
}

int lw_skel_open(queue_t *rq, dev_t *devp, int, int sflag, cred_t *)
{
    // A set q_ptr means that the stream is already open; a repeated open changes nothing.
    if (rq->q_ptr != nullptr)
        return 0;
    struct lw_skel *sk = skel_of_dev(*devp);
    if (sk == nullptr)
        return ENXIO;
    // Each clone open takes the next minor and reports it through devp: the first after an install
    // gets 1, the second 2.
    if (sflag == CLONEOPEN)
        *devp = makedevice(getmajor(*devp), sk->sk_next_minor++);
    // Both queues must point to sk before qprocson, after which put and service procedures can
    // run. The sk_opened hook also runs ahead of them.
    rq->q_ptr = WR(rq)->q_ptr = sk;
    if (sk->sk_opened != nullptr)
        sk->sk_opened(rq);
    qprocson(rq);
    return 0;
}

int lw_skel_close(queue_t *rq, int, cred_t *)
{
    // Reads q_ptr back as the skeleton, so a driver that uses this close must have left sk there.
    struct lw_skel *sk = static_cast<struct lw_skel *>(rq->q_ptr);
    // Once this returns no put or service procedure runs on the stream, so sk_closed can take down
    // what they use.
    qprocsoff(rq);
    if (sk != nullptr && sk->sk_closed != nullptr)
        sk->sk_closed(rq);
    // lw_skel_open takes a null q_ptr for a first open.
    rq->q_ptr = WR(rq)->q_ptr = nullptr;
    return 0;
}

// Handles an M_FLUSH message at the driver end of the stream and consumes mp either way: sent back
// up or freed. FLUSHDATA leaves messages that are not data on the queues.
void lw_skel_flush(queue_t *wq, mblk_t *mp)
{
    if (*mp->b_rptr & FLUSHW)
        flushq(wq, FLUSHDATA);
    if (*mp->b_rptr & FLUSHR) {
        // The write side is already done, so FLUSHW is cleared before the reply; otherwise the
        // stream head would send the flush down again. A message with both flags goes up with
        // FLUSHR alone.
        flushq(RD(wq), FLUSHDATA);
        *mp->b_rptr &= ~FLUSHW;
        qreply(wq, mp);
    } else {
        freemsg(mp);
    }
}
