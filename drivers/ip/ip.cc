/*
 * ip: the emulated IP layer's interface table behind /dev/ip (IPv4) and
 * /dev/ip6 (IPv6).  It knows which interfaces are plumbed and their flags,
 * which is what the interface configuration program changes and what aggcfg
 * asks before it takes a link (lwip.h).  When the host makes TAP devices,
 * plumbing also couples the interface to one (ip_tap.cc), and Linux programs
 * send and receive through it; what the table answers stays the same.
 *
 * Ip_lock guards the table.  D_MP: no perimeter, any thread.
 */
#include <sys/conf.h>
#include <sys/ddi.h>
#include <sys/kmem.h>
#include <sys/ksynch.h>
#include <sys/modctl.h>
#include <sys/sockio.h>
#include <sys/stream.h>
#include <sys/strsun.h>
#include <sys/sunddi.h>

#include "ip_impl.h"
#include "lwip.h"

// Answers ioctls that list, add, remove and flag network interfaces in a fixed table. An open
// stores the address family in the stream's q_ptr, and ip_wput passes each M_IOCTL to ip_ioctl,
// which picks a handler by command. Handlers check the record first, then privilege, then look the
// entry up by name and family together. They answer in the same message, after the locks are
// dropped. With TAP devices on, plumbing takes the plumb lock outside Ip_lock. Locks and table
// must be ready before mod_install, because opens can follow it at once.
extern const struct lw_module ip_module;

namespace ip
{

struct ip_if {
    char if_name[LIFNAMSIZ]; /* empty: a free entry */
    // 0 or 1 as ip_v6 returns it, not the 4 or 6 of q_ptr. "znd0" may therefore stand in the table
    // twice, once per family.
    int if_v6;
    uint64_t if_flags;
};

kmutex_t Ip_lock;
struct ip_if Ip_table[LWIP_MAXIF];
// Starts at 16, clear of the two node minors 0 and 1. A close does not give its number back.
minor_t Ip_next = IP_MINOR_BASE;
dev_info_t *Ip_dip;

/* The stream's family is kept in q_ptr: 4 or 6. */
int ip_v6(queue_t *q)
{
    return (uintptr_t)q->q_ptr == 6;
}

/* An interface name is letters then digits ("znd0"), shorter than its field. */
bool ip_name_ok(const char *name, size_t size)
{
    size_t n = strnlen(name, size);
    // n == size means no terminator was found within the field; strcmp and strlen on the name
    // depend on there being one.
    if (n == 0 || n == size)
        return false;
    size_t i = 0;
    while (i < n && ((name[i] >= 'a' && name[i] <= 'z') || (name[i] >= 'A' && name[i] <= 'Z') ||
                     name[i] == '_'))
        i++;
    // Both parts are required. "znd0" stops here at i = 3 and ends at 4, so it passes; "e1000g0"
    // stops at 1, then at the "g" at 5 of 7, and is refused.
    if (i == 0 || i == n)
        return false;
    while (i < n && name[i] >= '0' && name[i] <= '9')
        i++;
    return i == n;
}

/* Ip_lock held. */
struct ip_if *ip_find(const char *name, int v6)
{
    for (auto &e : Ip_table) {
        if (e.if_name[0] != '\0' && e.if_v6 == v6 && strcmp(e.if_name, name) == 0)
            return &e;
    }
    return nullptr;
}

int ip_open(queue_t *rq, dev_t *devp, int, int sflag, cred_t *)
{
    // A set q_ptr means the stream is already open, so a reopen keeps its family and minor.
    if (rq->q_ptr != nullptr)
        return 0;
    minor_t node = getminor(*devp);
    if (sflag != CLONEOPEN || (node != IP_MINOR_V4 && node != IP_MINOR_V6))
        return ENXIO;
    mutex_enter(&Ip_lock);
    minor_t m = Ip_next++;
    mutex_exit(&Ip_lock);
    // Set on both queues: the ioctl path reads the write side, the reopen test the read side. It
    // comes before qprocson, after which put procedures may run.
    rq->q_ptr = WR(rq)->q_ptr = (void *)(uintptr_t)(node == IP_MINOR_V6 ? 6 : 4);
    *devp = makedevice(getmajor(*devp), m);
    qprocson(rq);
    return 0;
}

int ip_close(queue_t *rq, int, cred_t *)
{
    // Must come first: it waits for running put procedures, and one that saw the cleared q_ptr
    // would take an IPv6 stream for IPv4.
    qprocsoff(rq);
    rq->q_ptr = WR(rq)->q_ptr = nullptr;
    return 0;
}

/* The record of a sized ioctl, in one block; NULL when it is not all there. */
uint8_t *ip_record(mblk_t *mp, size_t size)
{
    struct iocblk *ioc = (struct iocblk *)mp->b_rptr;
    if (ioc->ioc_count != size || mp->b_cont == nullptr)
        return nullptr;
    // A record split over several blocks is gathered into the first. b_rptr is read only
    // afterwards, since pullupmsg may replace the data block.
    if (MBLKL(mp->b_cont) < size && !pullupmsg(mp->b_cont, (ssize_t)size))
        return nullptr;
    return mp->b_cont->b_rptr;
}

void ip_list(queue_t *wq, mblk_t *mp, int v6)
{
    size_t size = sizeof(struct lwip_ifent) * LWIP_MAXIF;
    // Sized for a full table and allocated before the lock is taken, so the loop cannot overrun it
    // however many entries match.
    mblk_t *bp = allocb(size, BPRI_MED);
    if (bp == nullptr) {
        miocnak(wq, mp, 0, ENOMEM);
        return;
    }
    bzero(bp->b_wptr, size);
    struct lwip_ifent *ie = (struct lwip_ifent *)bp->b_wptr;
    int n = 0;
    mutex_enter(&Ip_lock);
    for (auto &e : Ip_table) {
        if (e.if_name[0] == '\0' || e.if_v6 != v6)
            continue;
        bcopy(e.if_name, ie[n].ie_name, LIFNAMSIZ);
        ie[n].ie_flags = e.if_flags;
        n++;
    }
    mutex_exit(&Ip_lock);
    bp->b_wptr += (size_t)n * sizeof(*ie);
    if (mp->b_cont != nullptr)
        freemsg(mp->b_cont);
    mp->b_cont = bp;
    // The byte count covers only the filled entries, and n is the ioctl's return value; with no
    // match the caller gets 0 and no data.
    miocack(wq, mp, (int)((size_t)n * sizeof(*ie)), n);
}

/* SIOC?IFFLAGS with the 32-byte ifreq. */
void ip_ifreq(queue_t *wq, mblk_t *mp, int v6, int priv)
{
    struct iocblk *ioc = (struct iocblk *)mp->b_rptr;
    struct ifreq *ifr = (struct ifreq *)ip_record(mp, sizeof(struct ifreq));
    if (ifr == nullptr || !ip_name_ok(ifr->ifr_name, IFNAMSIZ)) {
        miocnak(wq, mp, 0, EINVAL);
        return;
    }
    int set = ioc->ioc_cmd == SIOCSIFFLAGS;
    if (set && !priv) {
        miocnak(wq, mp, 0, EPERM);
        return;
    }
    mutex_enter(&Ip_lock);
    struct ip_if *e = ip_find(ifr->ifr_name, v6);
    // Only IFF_UP can be changed; other bits in the request are ignored without an error.
    if (e != nullptr && set)
        e->if_flags = (e->if_flags & ~IFF_UP) | ((uint16_t)ifr->ifr_flags & IFF_UP);
    // This record has room for the low 16 flag bits only; the lifreq requests return all 64. A set
    // also writes the result here but copies nothing out.
    if (e != nullptr)
        ifr->ifr_flags = (short)(e->if_flags & 0xffff);
    mutex_exit(&Ip_lock);
    // With the lock dropped, e is only compared with null; another thread may already have freed
    // the entry.
    if (e == nullptr)
        miocnak(wq, mp, 0, ENXIO);
    else
        miocack(wq, mp, set ? 0 : (int)sizeof(*ifr), 0);
}

/* A new entry of the table; Ip_lock held.  0 or ENOSPC. */
int ip_add(struct lifreq *lifr, int v6)
{
    // Takes the first free entry. It does not look for duplicates, so callers must have done so
    // under the plumb lock or Ip_lock.
    struct ip_if *e = nullptr;
    for (auto &f : Ip_table) {
        if (f.if_name[0] == '\0') {
            e = &f;
            break;
        }
    }
    if (e == nullptr)
        return ENOSPC;
    bcopy(lifr->lifr_name, e->if_name, LIFNAMSIZ);
    e->if_v6 = v6;
    // A new interface starts without IFF_UP; a separate set-flags request brings it up.
    e->if_flags = IFF_RUNNING | IFF_MULTICAST | (v6 ? IFF_IPV6 : IFF_BROADCAST | IFF_IPV4);
    lifr->lifr_flags = e->if_flags;
    return 0;
}

/*
 * Plumbing and unplumbing when interfaces are coupled to TAP devices: the
 * table changes only once the coupling is made (or undone), so a refused
 * plumb leaves the table as it was.
 */
void ip_plumb(queue_t *wq, mblk_t *mp, struct lifreq *lifr, int v6, int plumb)
{
    int error = 0;
    // Held from the checks to the table change, so no other plumb can take the name or the last
    // free entry while Ip_lock is dropped for the coupling.
    ip_plumb_enter();
    mutex_enter(&Ip_lock);
    struct ip_if *e = ip_find(lifr->lifr_name, v6);
    // Free entries are counted beforehand so that a full table is refused before any stream or TAP
    // device is made.
    int room = 0;
    for (auto &f : Ip_table)
        room += f.if_name[0] == '\0';
    mutex_exit(&Ip_lock);
    if (plumb && e != nullptr)
        error = EEXIST;
    else if (plumb && room == 0)
        error = ENOSPC;
    else if (!plumb && e == nullptr)
        error = ENXIO;
    else if (plumb)
        error = ip_couple(lifr->lifr_name, v6);
    else
        ip_uncouple(lifr->lifr_name, v6);
    if (error == 0) {
        mutex_enter(&Ip_lock);
        if (plumb) {
            error = ip_add(lifr, v6);
        } else {
            // Looked up again because Ip_lock was released since the first search. Zeroing the
            // entry empties its name, which is what frees it.
            e = ip_find(lifr->lifr_name, v6);
            if (e != nullptr)
                bzero(e, sizeof(*e));
        }
        mutex_exit(&Ip_lock);
    }
    ip_plumb_exit();
    if (error != 0)
        miocnak(wq, mp, 0, error);
    else
        miocack(wq, mp, plumb ? (int)sizeof(*lifr) : 0, 0);
}

/* The lifreq requests: get and set flags, plumb, unplumb. */
void ip_lifreq(queue_t *wq, mblk_t *mp, int v6, int priv)
{
    struct iocblk *ioc = (struct iocblk *)mp->b_rptr;
    struct lifreq *lifr = (struct lifreq *)ip_record(mp, sizeof(struct lifreq));
    if (lifr == nullptr || !ip_name_ok(lifr->lifr_name, LIFNAMSIZ)) {
        miocnak(wq, mp, 0, EINVAL);
        return;
    }
    // Reading flags is open to all callers; the other three requests need privilege.
    if (ioc->ioc_cmd != SIOCGLIFFLAGS && !priv) {
        miocnak(wq, mp, 0, EPERM);
        return;
    }
    // Branches off before Ip_lock is taken, since ip_plumb takes that lock itself and the mutex is
    // not recursive.
    if ((ioc->ioc_cmd == SIOCSLIFNAME || ioc->ioc_cmd == SIOCLIFREMOVEIF) && ip_tap_on()) {
        ip_plumb(wq, mp, lifr, v6, ioc->ioc_cmd == SIOCSLIFNAME);
        return;
    }
    int error = 0;
    int count = 0;
    mutex_enter(&Ip_lock);
    struct ip_if *e = ip_find(lifr->lifr_name, v6);
    switch (ioc->ioc_cmd) {
    case SIOCGLIFFLAGS:
        if (e == nullptr)
            error = ENXIO;
        else
            lifr->lifr_flags = e->if_flags;
        // Set even when the lookup failed, as count is used only in the acknowledgement. Requests
        // that leave it at 0 return no record.
        count = (int)sizeof(*lifr);
        break;
    case SIOCSLIFFLAGS:
        if (e == nullptr)
            error = ENXIO;
        else
            e->if_flags = (e->if_flags & ~IFF_UP) | (lifr->lifr_flags & IFF_UP);
        break;
    case SIOCSLIFNAME:
        if (e != nullptr) {
            error = EEXIST;
            break;
        }
        error = ip_add(lifr, v6);
        count = (int)sizeof(*lifr);
        break;
    case SIOCLIFREMOVEIF:
        if (e == nullptr)
            error = ENXIO;
        else
            bzero(e, sizeof(*e));
        break;
    }
    mutex_exit(&Ip_lock);
    if (error != 0)
        miocnak(wq, mp, 0, error);
    else
        miocack(wq, mp, count, 0);
}

void ip_ioctl(queue_t *wq, mblk_t *mp)
{
    struct iocblk *ioc = (struct iocblk *)mp->b_rptr;
    int v6 = ip_v6(wq);
    // drv_priv returns 0 for a privileged credential. The one tested came with this ioctl, not
    // with the open.
    int priv = drv_priv(ioc->ioc_cr) == 0;
    switch (ioc->ioc_cmd) {
    case SIOCGIFFLAGS:
    case SIOCSIFFLAGS:
        ip_ifreq(wq, mp, v6, priv);
        return;
    case SIOCGLIFFLAGS:
    case SIOCSLIFFLAGS:
    case SIOCSLIFNAME:
    case SIOCLIFREMOVEIF:
        ip_lifreq(wq, mp, v6, priv);
        return;
    case LWIP_IOC_LIST:
        ip_list(wq, mp, v6);
        return;
    // No privilege flag is passed: ip_mux_ioctl makes its own check, accepting only the kernel's
    // credential.
    case I_PLINK:
    case I_PUNLINK:
        ip_mux_ioctl(wq, mp);
        return;
    default:
        miocnak(wq, mp, 0, EINVAL);
        return;
    }
}

int ip_wput(queue_t *wq, mblk_t *mp)
{
    switch (DB_TYPE(mp)) {
    case M_IOCTL:
        ip_ioctl(wq, mp);
        break;
    case M_FLUSH:
        // The upper write side queues nothing, so there is nothing to flush here. A read flush is
        // turned round upstream with FLUSHW cleared; a write-only one ends here.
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

struct module_info Ip_minfo = {0x4950, "ip", 0, INFPSZ, 65536, 1024};
struct qinit Ip_rinit = {nullptr, nullptr, ip_open, ip_close, nullptr, &Ip_minfo, nullptr};
struct qinit Ip_winit = {ip_wput, nullptr, nullptr, nullptr, nullptr, &Ip_minfo, nullptr};
// The first pair serves streams opened on the nodes, the second the driver streams linked beneath.
struct streamtab Ip_stab = {&Ip_rinit, &Ip_winit, &Ip_lrinit, &Ip_lwinit};

int ip_attach(dev_info_t *dip, ddi_attach_cmd_t cmd)
{
    if (cmd != DDI_ATTACH || ddi_get_instance(dip) != 0)
        return DDI_FAILURE;
    if (ddi_create_minor_node(dip, "ip", S_IFCHR, IP_MINOR_V4, DDI_PSEUDO, CLONE_DEV) !=
            DDI_SUCCESS ||
        ddi_create_minor_node(dip, "ip6", S_IFCHR, IP_MINOR_V6, DDI_PSEUDO, CLONE_DEV) !=
            DDI_SUCCESS) {
        // A null name removes every node of the device, so a failure on "ip6" does not leave "ip"
        // behind.
        ddi_remove_minor_node(dip, nullptr);
        return DDI_FAILURE;
    }
    Ip_dip = dip;
    return DDI_SUCCESS;
}

int ip_detach(dev_info_t *dip, ddi_detach_cmd_t cmd)
{
    if (cmd != DDI_DETACH)
        return DDI_FAILURE;
    ddi_remove_minor_node(dip, nullptr);
    Ip_dip = nullptr;
    return DDI_SUCCESS;
}

int ip_getinfo(dev_info_t *, ddi_info_cmd_t cmd, void *, void **result)
{
    switch (cmd) {
    // There is one instance, 0, so any device number maps to Ip_dip; before attach and after
    // detach that is null and the query fails.
    case DDI_INFO_DEVT2DEVINFO:
        *result = Ip_dip;
        return Ip_dip != nullptr ? DDI_SUCCESS : DDI_FAILURE;
    case DDI_INFO_DEVT2INSTANCE:
        *result = nullptr;
        return DDI_SUCCESS;
    }
    return DDI_FAILURE;
}

struct cb_ops Ip_cbops = {
    nulldev, nulldev, nodev,    nodev,       nodev,    nodev, nodev,  nodev, nodev,
    nodev,   nodev,   nochpoll, ddi_prop_op, &Ip_stab, D_MP,  CB_REV, nodev, nodev,
};
struct dev_ops Ip_devops = {
    DEVO_REV,  0,     ip_getinfo, nulldev, nulldev, ip_attach,
    ip_detach, nodev, &Ip_cbops,  nullptr, nullptr, nullptr,
};
struct modldrv Ip_modldrv = {&mod_driverops, "IP interface table", &Ip_devops};
struct modlinkage Ip_modlinkage = {MODREV_1, {&Ip_modldrv, nullptr}};

int _init(void)
{
    mutex_init(&Ip_lock, "ip", MUTEX_DRIVER, nullptr);
    ip_tap_init();
    bzero(Ip_table, sizeof(Ip_table));
    Ip_next = IP_MINOR_BASE;
    int error = mod_install(&Ip_modlinkage);
    // A failed install leaves the module unloaded, so the locks are undone here, in reverse order.
    if (error != 0) {
        ip_tap_fini();
        mutex_destroy(&Ip_lock);
    }
    return error;
}

int _fini(void)
{
    // Comes before the locks are destroyed: if removal is refused, the driver stays in use and
    // still needs them.
    int error = mod_remove(&Ip_modlinkage);
    if (error == 0) {
        ip_tap_fini();
        mutex_destroy(&Ip_lock);
    }
    return error;
}

int _info(struct modinfo *mi)
{
    return mod_info(&Ip_modlinkage, mi);
}

} // namespace ip

// A const at namespace scope is local to its file in C++; extern makes it visible to others.
extern const struct lw_module ip_module = {"ip", ip::_init, ip::_fini, ip::_info};
