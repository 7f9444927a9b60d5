/*
 * zecho: a trivial DLPI NIC driver for the host's own tests.
 *
 * Each instance is a NIC of the host's configuration ("nic zecho N ...") with
 * a style-1 clone node /dev/zechoN.  A stream binds to a SAP; DL_UNITDATA_REQ
 * sends an Ethernet frame through the instance's backend, and a frame that
 * arrives for a bound SAP goes up as DL_UNITDATA_IND.  The instance keeps
 * the usual named kstat (ipackets64 ... crc_err).
 *
 * /dev/zstuck, a style-2 clone node of the driver, is a provider that is stuck: its
 * streams take every DLPI primitive (DL_ATTACH_REQ first of all) and answer
 * none, so that a DLPI user's time-out can be driven.
 *
 * Test ioctls (I_STR):
 *   ZECHO_IOC_ECHO     answers with its own data; the result is its length.
 *   ZECHO_IOC_HOLD     is not answered until a ZECHO_IOC_RELEASE (on any
 *                      stream of the driver) answers it; one at a time.
 *   ZECHO_IOC_RELEASE  answers the held ioctl with the result in its first
 *                      int; its own result is 1 when one was held, else 0.
 *   ZECHO_IOC_PRIV     succeeds for a privileged caller, EPERM otherwise.
 *   ZECHO_IOC_HELD     result 1 while an ioctl is held, else 0.
 *   ZECHO_IOC_SWALLOWED  answered once a /dev/zstuck stream has swallowed a
 *                      primitive (at once when one has); result: how many.
 *   ZECHO_IOC_STREAMS  result: the driver's streams open now.
 *
 * Locking: Ze_lock guards the stream table, every stream's state, the held
 * ioctl and the instance table.  It is never held across putnext or a
 * backend call.  The driver is D_MP: no perimeter, callers may be any thread.
 */
#include <sys/cmn_err.h>
#include <sys/conf.h>
#include <sys/ddi.h>
#include <sys/dlpi.h>
#include <sys/kmem.h>
#include <sys/kstat.h>
#include <sys/ksynch.h>
#include <sys/modctl.h>
#include <sys/stream.h>
#include <sys/strsun.h>
#include <sys/sunddi.h>

#include <stdio.h>

#include "backend.h"
#include "drvskel.h"
#include "zecho.h"

extern const struct lw_module zecho_module;

/* zecho reads no option of its own. */
extern const char *const zecho_nic_options[] = {nullptr};

namespace zecho
{

enum { ZE_MAXINST = 16, ZE_MAXSTR = 64, ZE_MINOR_BASE = 100, ZE_ADDRL = 6 };
/* The minor of /dev/zstuck, made by the first instance that attaches. */
enum { ZE_STUCK_MINOR = ZE_MAXINST };

enum {
    KS_IPACKETS,
    KS_OPACKETS,
    KS_RBYTES,
    KS_OBYTES,
    KS_IERRORS,
    KS_OERRORS,
    KS_COLL,
    KS_CRC,
    KS_COUNT
};

struct ze_inst {
    int zi_inst;
    dev_info_t *zi_dip;
    lwbe_endpoint_t *zi_ep;
    uint8_t zi_mac[ZE_ADDRL];
    kstat_t *zi_ksp;
    uint64_t zi_ipackets, zi_opackets, zi_rbytes, zi_obytes; /* Ze_lock */
    uint32_t zi_ierrors, zi_oerrors;
};

struct ze_str {
    queue_t *zs_rq;
    struct ze_inst *zs_inst; /* NULL on a /dev/zstuck stream */
    int zs_bound;
    uint32_t zs_sap;
};

kmutex_t Ze_lock;
struct ze_inst *Ze_inst[ZE_MAXINST];
struct ze_str *Ze_str[ZE_MAXSTR];
mblk_t *Ze_held;          /* the ZECHO_IOC_HOLD waiting for its answer */
queue_t *Ze_held_wq;      /* the write queue it came down */
dev_info_t *Ze_stuck_dip; /* the instance that made /dev/zstuck */
uint32_t Ze_swallowed;    /* primitives /dev/zstuck streams took and never answered */
mblk_t *Ze_swallow_mp;    /* a ZECHO_IOC_SWALLOWED waiting for one */
queue_t *Ze_swallow_wq;

const char *const Ze_ksnames[KS_COUNT] = {"ipackets64", "opackets64", "rbytes64",   "obytes64",
                                          "ierrors",    "oerrors",    "collisions", "crc_err"};

int ze_kstat_update(kstat_t *ksp, int rw)
{
    if (rw != KSTAT_READ)
        return EACCES;
    struct ze_inst *zi = (struct ze_inst *)ksp->ks_private;
    kstat_named_t *kn = KSTAT_NAMED_PTR(ksp);
    mutex_enter(&Ze_lock);
    kn[KS_IPACKETS].value.ui64 = zi->zi_ipackets;
    kn[KS_OPACKETS].value.ui64 = zi->zi_opackets;
    kn[KS_RBYTES].value.ui64 = zi->zi_rbytes;
    kn[KS_OBYTES].value.ui64 = zi->zi_obytes;
    kn[KS_IERRORS].value.ui32 = zi->zi_ierrors;
    kn[KS_OERRORS].value.ui32 = zi->zi_oerrors;
    kn[KS_COLL].value.ui32 = 0;
    kn[KS_CRC].value.ui32 = 0;
    mutex_exit(&Ze_lock);
    return 0;
}

/* A frame off the wire: delivery context, no lock held. */
void ze_rx(void *arg, const uint8_t *frame, size_t len)
{
    struct ze_inst *zi = (struct ze_inst *)arg;
    uint32_t type = (uint32_t)frame[12] << 8 | frame[13];
    queue_t *rq = nullptr;
    mutex_enter(&Ze_lock);
    zi->zi_ipackets++;
    zi->zi_rbytes += len;
    for (int i = 0; i < ZE_MAXSTR; i++) {
        struct ze_str *zs = Ze_str[i];
        if (zs != nullptr && zs->zs_inst == zi && zs->zs_bound && zs->zs_sap == type) {
            rq = zs->zs_rq;
            break;
        }
    }
    mutex_exit(&Ze_lock);
    if (rq == nullptr)
        return;
    /* DL_UNITDATA_IND: destination and source DLSAP addresses (MAC, then SAP). */
    size_t hlen = sizeof(dl_unitdata_ind_t) + 2 * (ZE_ADDRL + 2);
    mblk_t *mp = allocb(hlen, BPRI_HI);
    mblk_t *dp = allocb(len - 14, BPRI_HI);
    if (mp == nullptr || dp == nullptr) {
        if (mp != nullptr)
            freemsg(mp);
        if (dp != nullptr)
            freemsg(dp);
        mutex_enter(&Ze_lock);
        zi->zi_ierrors++;
        mutex_exit(&Ze_lock);
        return;
    }
    mp->b_datap->db_type = M_PROTO;
    bzero(mp->b_wptr, hlen);
    dl_unitdata_ind_t *ind = (dl_unitdata_ind_t *)mp->b_wptr;
    ind->dl_primitive = DL_UNITDATA_IND;
    ind->dl_dest_addr_length = ZE_ADDRL + 2;
    ind->dl_dest_addr_offset = sizeof(*ind);
    ind->dl_src_addr_length = ZE_ADDRL + 2;
    ind->dl_src_addr_offset = sizeof(*ind) + ZE_ADDRL + 2;
    ind->dl_group_address = (frame[0] & 1) != 0;
    uint8_t *a = mp->b_wptr + sizeof(*ind);
    bcopy(frame, a, ZE_ADDRL);
    a[6] = frame[12];
    a[7] = frame[13];
    bcopy(frame + 6, a + 8, ZE_ADDRL);
    a[14] = frame[12];
    a[15] = frame[13];
    mp->b_wptr += hlen;
    bcopy(frame + 14, dp->b_wptr, len - 14);
    dp->b_wptr += len - 14;
    mp->b_cont = dp;
    putnext(rq, mp);
}

const lwbe_client_ops_t Ze_beops = {ze_rx, nullptr, nullptr, nullptr, nullptr};

int ze_attach(dev_info_t *dip, ddi_attach_cmd_t cmd)
{
    if (cmd != DDI_ATTACH)
        return DDI_FAILURE;
    int inst = ddi_get_instance(dip);
    const lwnic_conf_t *nc = lwnic_lookup("zecho", inst);
    if (inst < 0 || inst >= ZE_MAXINST || nc == nullptr)
        return DDI_FAILURE;
    struct ze_inst *zi = (struct ze_inst *)kmem_zalloc(sizeof(*zi), KM_SLEEP);
    zi->zi_inst = inst;
    zi->zi_dip = dip;
    bcopy(nc->nc_mac, zi->zi_mac, ZE_ADDRL);
    char name[32];
    snprintf(name, sizeof(name), "zecho%d", inst);
    zi->zi_ksp = kstat_create("zecho", inst, name, "net", KSTAT_TYPE_NAMED, KS_COUNT, 0);
    if (zi->zi_ksp == nullptr) {
        kmem_free(zi, sizeof(*zi));
        return DDI_FAILURE;
    }
    kstat_named_t *kn = KSTAT_NAMED_PTR(zi->zi_ksp);
    for (int i = 0; i < KS_COUNT; i++)
        kstat_named_init(&kn[i], Ze_ksnames[i],
                         i < KS_IERRORS ? KSTAT_DATA_UINT64 : KSTAT_DATA_UINT32);
    zi->zi_ksp->ks_update = ze_kstat_update;
    zi->zi_ksp->ks_private = zi;
    if (lwbe_attach("zecho", inst, &Ze_beops, zi, &zi->zi_ep) != 0) {
        kstat_delete(zi->zi_ksp);
        kmem_free(zi, sizeof(*zi));
        return DDI_FAILURE;
    }
    if (ddi_create_minor_node(dip, name, S_IFCHR, (minor_t)inst, DDI_NT_NET, CLONE_DEV) !=
        DDI_SUCCESS) {
        lwbe_detach(zi->zi_ep);
        kstat_delete(zi->zi_ksp);
        kmem_free(zi, sizeof(*zi));
        return DDI_FAILURE;
    }
    bool stuck = false;
    mutex_enter(&Ze_lock);
    Ze_inst[inst] = zi;
    if (Ze_stuck_dip == nullptr) {
        Ze_stuck_dip = dip;
        stuck = true;
    }
    mutex_exit(&Ze_lock);
    if (stuck && ddi_create_minor_node(dip, "zstuck", S_IFCHR, ZE_STUCK_MINOR, DDI_NT_NET,
                                       CLONE_DEV) != DDI_SUCCESS) {
        mutex_enter(&Ze_lock);
        Ze_stuck_dip = nullptr;
        mutex_exit(&Ze_lock);
    }
    ddi_set_driver_private(dip, zi);
    kstat_install(zi->zi_ksp);
    return DDI_SUCCESS;
}

int ze_detach(dev_info_t *dip, ddi_detach_cmd_t cmd)
{
    struct ze_inst *zi = (struct ze_inst *)ddi_get_driver_private(dip);
    if (cmd != DDI_DETACH || zi == nullptr)
        return DDI_FAILURE;
    mutex_enter(&Ze_lock);
    for (int i = 0; i < ZE_MAXSTR; i++) {
        if (Ze_str[i] != nullptr && Ze_str[i]->zs_inst == zi) {
            mutex_exit(&Ze_lock);
            return DDI_FAILURE;
        }
    }
    Ze_inst[zi->zi_inst] = nullptr;
    if (Ze_stuck_dip == dip)
        Ze_stuck_dip = nullptr;
    mutex_exit(&Ze_lock);
    ddi_remove_minor_node(dip, nullptr);
    lwbe_detach(zi->zi_ep);
    kstat_delete(zi->zi_ksp);
    ddi_set_driver_private(dip, nullptr);
    kmem_free(zi, sizeof(*zi));
    return DDI_SUCCESS;
}

int ze_getinfo(dev_info_t *, ddi_info_cmd_t cmd, void *arg, void **result)
{
    minor_t minor = getminor((dev_t)(uintptr_t)arg);
    int inst = minor < ZE_MAXINST ? (int)minor : 0;
    switch (cmd) {
    case DDI_INFO_DEVT2DEVINFO:
        if (minor == ZE_STUCK_MINOR)
            *result = Ze_stuck_dip;
        else
            *result = Ze_inst[inst] != nullptr ? Ze_inst[inst]->zi_dip : nullptr;
        return *result != nullptr ? DDI_SUCCESS : DDI_FAILURE;
    case DDI_INFO_DEVT2INSTANCE:
        *result = (void *)(uintptr_t)inst;
        return DDI_SUCCESS;
    }
    return DDI_FAILURE;
}

int ze_open(queue_t *rq, dev_t *devp, int, int sflag, cred_t *)
{
    if (rq->q_ptr != nullptr)
        return 0;
    if (sflag != CLONEOPEN)
        return EINVAL;
    minor_t node = getminor(*devp);
    struct ze_str *zs = (struct ze_str *)kmem_zalloc(sizeof(*zs), KM_SLEEP);
    mutex_enter(&Ze_lock);
    struct ze_inst *zi = node < ZE_MAXINST ? Ze_inst[node] : nullptr;
    bool stuck = node == ZE_STUCK_MINOR && Ze_stuck_dip != nullptr;
    int m = 0;
    while (m < ZE_MAXSTR && Ze_str[m] != nullptr)
        m++;
    if ((zi == nullptr && !stuck) || m == ZE_MAXSTR) {
        mutex_exit(&Ze_lock);
        kmem_free(zs, sizeof(*zs));
        return zi == nullptr && !stuck ? ENXIO : ENOSR;
    }
    zs->zs_rq = rq;
    zs->zs_inst = zi;
    Ze_str[m] = zs;
    mutex_exit(&Ze_lock);
    rq->q_ptr = WR(rq)->q_ptr = zs;
    *devp = makedevice(getmajor(*devp), (minor_t)(ZE_MINOR_BASE + m));
    qprocson(rq);
    return 0;
}

int ze_close(queue_t *rq, int, cred_t *)
{
    struct ze_str *zs = (struct ze_str *)rq->q_ptr;
    qprocsoff(rq);
    mblk_t *held = nullptr;
    mutex_enter(&Ze_lock);
    for (int i = 0; i < ZE_MAXSTR; i++) {
        if (Ze_str[i] == zs)
            Ze_str[i] = nullptr;
    }
    /* A held ioctl of this stream has nobody left to answer. */
    if (Ze_held != nullptr && Ze_held_wq == WR(rq)) {
        held = Ze_held;
        Ze_held = nullptr;
        Ze_held_wq = nullptr;
    }
    mblk_t *waiting = nullptr;
    if (Ze_swallow_mp != nullptr && Ze_swallow_wq == WR(rq)) {
        waiting = Ze_swallow_mp;
        Ze_swallow_mp = nullptr;
        Ze_swallow_wq = nullptr;
    }
    mutex_exit(&Ze_lock);
    if (held != nullptr)
        freemsg(held);
    if (waiting != nullptr)
        freemsg(waiting);
    rq->q_ptr = WR(rq)->q_ptr = nullptr;
    kmem_free(zs, sizeof(*zs));
    return 0;
}

/* Replies with a DLPI primitive of len bytes built by the caller in a fresh block. */
mblk_t *ze_prim(size_t len, unsigned char type, uint32_t prim)
{
    mblk_t *mp = allocb(len, BPRI_HI);
    if (mp == nullptr)
        return nullptr;
    mp->b_datap->db_type = type;
    bzero(mp->b_wptr, len);
    *(uint32_t *)mp->b_wptr = prim;
    mp->b_wptr += len;
    return mp;
}

void ze_error_ack(queue_t *wq, uint32_t prim, uint32_t dlerr)
{
    mblk_t *mp = ze_prim(sizeof(dl_error_ack_t), M_PCPROTO, DL_ERROR_ACK);
    if (mp == nullptr)
        return;
    dl_error_ack_t *ea = (dl_error_ack_t *)mp->b_rptr;
    ea->dl_error_primitive = prim;
    ea->dl_errno = dlerr;
    qreply(wq, mp);
}

void ze_transmit(struct ze_str *zs, const uint8_t *dst, uint16_t type, mblk_t *data)
{
    struct ze_inst *zi = zs->zs_inst;
    uint8_t frame[LWBE_FRAME_MAX];
    size_t len = 14;
    bcopy(dst, frame, ZE_ADDRL);
    bcopy(zi->zi_mac, frame + 6, ZE_ADDRL);
    frame[12] = (uint8_t)(type >> 8);
    frame[13] = (uint8_t)type;
    for (mblk_t *bp = data; bp != nullptr; bp = bp->b_cont) {
        size_t n = MBLKL(bp);
        if (len + n > sizeof(frame))
            break;
        bcopy(bp->b_rptr, frame + len, n);
        len += n;
    }
    if (len < 60) {
        bzero(frame + len, 60 - len);
        len = 60;
    }
    int error = lwbe_transmit(zi->zi_ep, frame, len);
    mutex_enter(&Ze_lock);
    if (error == 0) {
        zi->zi_opackets++;
        zi->zi_obytes += len;
    } else {
        zi->zi_oerrors++;
    }
    mutex_exit(&Ze_lock);
}

/* A /dev/zstuck stream takes the primitive and never answers it. */
void ze_swallow(mblk_t *mp)
{
    freemsg(mp);
    mutex_enter(&Ze_lock);
    uint32_t n = ++Ze_swallowed;
    mblk_t *wmp = Ze_swallow_mp;
    queue_t *wwq = Ze_swallow_wq;
    Ze_swallow_mp = nullptr;
    Ze_swallow_wq = nullptr;
    mutex_exit(&Ze_lock);
    if (wmp != nullptr)
        miocack(wwq, wmp, 0, (int)n);
}

void ze_info_req(queue_t *wq, struct ze_str *zs)
{
    size_t len = sizeof(dl_info_ack_t) + ZE_ADDRL + 2 + ZE_ADDRL;
    mblk_t *ack = ze_prim(len, M_PCPROTO, DL_INFO_ACK);
    if (ack == nullptr)
        return;
    dl_info_ack_t *ia = (dl_info_ack_t *)ack->b_rptr;
    ia->dl_max_sdu = lwbe_conf(zs->zs_inst->zi_ep)->nc_mtu;
    ia->dl_min_sdu = 0;
    ia->dl_addr_length = ZE_ADDRL + 2;
    ia->dl_mac_type = DL_ETHER;
    mutex_enter(&Ze_lock);
    ia->dl_current_state = zs->zs_bound ? DL_IDLE : DL_UNBOUND;
    mutex_exit(&Ze_lock);
    ia->dl_sap_length = -2;
    ia->dl_service_mode = DL_CLDLS;
    ia->dl_provider_style = DL_STYLE1;
    ia->dl_addr_offset = sizeof(*ia);
    ia->dl_version = DL_VERSION_2;
    ia->dl_brdcst_addr_length = ZE_ADDRL;
    ia->dl_brdcst_addr_offset = sizeof(*ia) + ZE_ADDRL + 2;
    uint8_t *a = ack->b_rptr + sizeof(*ia);
    bcopy(zs->zs_inst->zi_mac, a, ZE_ADDRL);
    memset(a + ZE_ADDRL + 2, 0xff, ZE_ADDRL);
    qreply(wq, ack);
}

void ze_bind_req(queue_t *wq, struct ze_str *zs, uint32_t sap)
{
    mutex_enter(&Ze_lock);
    int was = zs->zs_bound;
    if (!was) {
        zs->zs_bound = 1;
        zs->zs_sap = sap & 0xffff;
    }
    mutex_exit(&Ze_lock);
    if (was) {
        ze_error_ack(wq, DL_BIND_REQ, DL_OUTSTATE);
        return;
    }
    mblk_t *ack = ze_prim(sizeof(dl_bind_ack_t) + ZE_ADDRL + 2, M_PCPROTO, DL_BIND_ACK);
    if (ack == nullptr)
        return;
    dl_bind_ack_t *ba = (dl_bind_ack_t *)ack->b_rptr;
    ba->dl_sap = sap & 0xffff;
    ba->dl_addr_length = ZE_ADDRL + 2;
    ba->dl_addr_offset = sizeof(*ba);
    uint8_t *a = ack->b_rptr + sizeof(*ba);
    bcopy(zs->zs_inst->zi_mac, a, ZE_ADDRL);
    a[6] = (uint8_t)(sap >> 8);
    a[7] = (uint8_t)sap;
    qreply(wq, ack);
}

void ze_unbind_req(queue_t *wq, struct ze_str *zs)
{
    mutex_enter(&Ze_lock);
    int was = zs->zs_bound;
    zs->zs_bound = 0;
    mutex_exit(&Ze_lock);
    if (!was) {
        ze_error_ack(wq, DL_UNBIND_REQ, DL_OUTSTATE);
        return;
    }
    mblk_t *ack = ze_prim(sizeof(dl_ok_ack_t), M_PCPROTO, DL_OK_ACK);
    if (ack != nullptr) {
        ((dl_ok_ack_t *)ack->b_rptr)->dl_correct_primitive = DL_UNBIND_REQ;
        qreply(wq, ack);
    }
}

void ze_unitdata_req(queue_t *wq, struct ze_str *zs, mblk_t *mp)
{
    dl_unitdata_req_t *ud = (dl_unitdata_req_t *)mp->b_rptr;
    mutex_enter(&Ze_lock);
    int bound = zs->zs_bound;
    uint16_t sap = (uint16_t)zs->zs_sap;
    mutex_exit(&Ze_lock);
    if (MBLKL(mp) < sizeof(*ud) || ud->dl_dest_addr_length < ZE_ADDRL ||
        !MBLKIN(mp, ud->dl_dest_addr_offset, ud->dl_dest_addr_length) || !bound) {
        freemsg(mp);
        ze_error_ack(wq, DL_UNITDATA_REQ, bound ? DL_BADADDR : DL_OUTSTATE);
        return;
    }
    const uint8_t *dst = mp->b_rptr + ud->dl_dest_addr_offset;
    ze_transmit(zs, dst, sap, mp->b_cont);
    freemsg(mp);
}

void ze_proto(queue_t *wq, mblk_t *mp)
{
    struct ze_str *zs = (struct ze_str *)wq->q_ptr;
    if (zs->zs_inst == nullptr) {
        ze_swallow(mp);
        return;
    }
    if (MBLKL(mp) < sizeof(uint32_t)) {
        freemsg(mp);
        return;
    }
    uint32_t prim = *(uint32_t *)mp->b_rptr;
    switch (prim) {
    case DL_INFO_REQ:
        freemsg(mp);
        ze_info_req(wq, zs);
        return;
    case DL_BIND_REQ: {
        if (MBLKL(mp) < sizeof(dl_bind_req_t)) {
            freemsg(mp);
            ze_error_ack(wq, prim, DL_BADPRIM);
            return;
        }
        uint32_t sap = ((dl_bind_req_t *)mp->b_rptr)->dl_sap;
        freemsg(mp);
        ze_bind_req(wq, zs, sap);
        return;
    }
    case DL_UNBIND_REQ:
        freemsg(mp);
        ze_unbind_req(wq, zs);
        return;
    case DL_UNITDATA_REQ:
        ze_unitdata_req(wq, zs, mp);
        return;
    default:
        freemsg(mp);
        ze_error_ack(wq, prim, DL_NOTSUPPORTED);
        return;
    }
}

void ze_ioctl(queue_t *wq, mblk_t *mp)
{
    struct iocblk *ioc = (struct iocblk *)mp->b_rptr;
    switch (ioc->ioc_cmd) {
    case ZECHO_IOC_ECHO:
        miocack(wq, mp, (int)ioc->ioc_count, (int)ioc->ioc_count);
        return;
    case ZECHO_IOC_HOLD:
        mutex_enter(&Ze_lock);
        if (Ze_held != nullptr) {
            mutex_exit(&Ze_lock);
            miocnak(wq, mp, 0, EBUSY);
            return;
        }
        Ze_held = mp;
        Ze_held_wq = wq;
        mutex_exit(&Ze_lock);
        return;
    case ZECHO_IOC_RELEASE: {
        int rval = 0;
        if (ioc->ioc_count >= sizeof(int) && mp->b_cont != nullptr &&
            MBLKL(mp->b_cont) >= sizeof(int))
            rval = *(int *)mp->b_cont->b_rptr;
        mutex_enter(&Ze_lock);
        mblk_t *held = Ze_held;
        queue_t *hwq = Ze_held_wq;
        Ze_held = nullptr;
        Ze_held_wq = nullptr;
        mutex_exit(&Ze_lock);
        if (held != nullptr)
            miocack(hwq, held, 0, rval);
        miocack(wq, mp, 0, held != nullptr);
        return;
    }
    case ZECHO_IOC_HELD: {
        mutex_enter(&Ze_lock);
        int held = Ze_held != nullptr;
        mutex_exit(&Ze_lock);
        miocack(wq, mp, 0, held);
        return;
    }
    case ZECHO_IOC_SWALLOWED: {
        mutex_enter(&Ze_lock);
        uint32_t n = Ze_swallowed;
        bool busy = n == 0 && Ze_swallow_mp != nullptr;
        if (n == 0 && !busy) {
            Ze_swallow_mp = mp;
            Ze_swallow_wq = wq;
        }
        mutex_exit(&Ze_lock);
        if (busy)
            miocnak(wq, mp, 0, EBUSY);
        else if (n != 0)
            miocack(wq, mp, 0, (int)n);
        return;
    }
    case ZECHO_IOC_STREAMS: {
        int n = 0;
        mutex_enter(&Ze_lock);
        for (int i = 0; i < ZE_MAXSTR; i++)
            n += Ze_str[i] != nullptr;
        mutex_exit(&Ze_lock);
        miocack(wq, mp, 0, n);
        return;
    }
    case ZECHO_IOC_PRIV:
        if (drv_priv(ioc->ioc_cr) == 0)
            miocack(wq, mp, 0, 0);
        else
            miocnak(wq, mp, 0, EPERM);
        return;
    default:
        miocnak(wq, mp, 0, EINVAL);
        return;
    }
}

int ze_wput(queue_t *wq, mblk_t *mp)
{
    switch (DB_TYPE(mp)) {
    case M_PROTO:
    case M_PCPROTO:
        ze_proto(wq, mp);
        break;
    case M_IOCTL:
        ze_ioctl(wq, mp);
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

/* Each instance makes its own node (ze_attach); the skeleton holds the tables. */
lw_skel Ze_skel = {.sk_name = "zecho",
                   .sk_desc = "zecho test NIC",
                   .sk_id = 0x5a45,
                   .sk_wput = ze_wput,
                   .sk_open = ze_open,
                   .sk_close = ze_close,
                   .sk_attach = ze_attach,
                   .sk_detach = ze_detach,
                   .sk_getinfo = ze_getinfo};

int _init(void)
{
    /* A machine booted again in the same process finds nothing of the last one. */
    Ze_held = Ze_swallow_mp = nullptr;
    Ze_held_wq = Ze_swallow_wq = nullptr;
    Ze_stuck_dip = nullptr;
    Ze_swallowed = 0;
    for (auto &zi : Ze_inst)
        zi = nullptr;
    for (auto &zs : Ze_str)
        zs = nullptr;
    mutex_init(&Ze_lock, "zecho", MUTEX_DRIVER, nullptr);
    int error = lw_skel_install(&Ze_skel);
    if (error != 0)
        mutex_destroy(&Ze_lock);
    return error;
}

int _fini(void)
{
    int error = lw_skel_remove(&Ze_skel);
    if (error == 0)
        mutex_destroy(&Ze_lock);
    return error;
}

int _info(struct modinfo *mi)
{
    return lw_skel_info(&Ze_skel, mi);
}

} // namespace zecho

extern const struct lw_module zecho_module = {"zecho", zecho::_init, zecho::_fini, zecho::_info};
/* Instance numbers the driver takes: 0 to one below this. */
extern const int zecho_nic_instances = zecho::ZE_MAXINST;
