/*
 * zna, znb: module linkage, instances, the style-2 DLPI node and the data
 * path of the older trunking NIC drivers.
 *
 * /dev/<driver> is a clone node: every open is a stream that a DL_ATTACH_REQ
 * attaches to any configured instance.  On an attached stream the driver
 * answers DLPI information, bind, unbind, detach, physical address and unit
 * data requests, and the TRUNK_IOC ioctl (zna_trunk.cc).  Frames go out
 * through the instance's backend, on the link the instance's trunk chooses,
 * and come in as DL_UNITDATA_IND on the streams bound to their type.
 */
#include <stdio.h>

#include <sys/byteorder.h>
#include <sys/cmn_err.h>
#include <sys/conf.h>
#include <sys/ddi.h>
#include <sys/dlpi.h>
#include <sys/kmem.h>
#include <sys/modctl.h>
#include <sys/strsun.h>

#include "zna.h"

// Turns DLPI messages on cloned streams into frames on NIC wires and back. The same source builds
// either driver: ZN_DRIVER names the namespace and symbols, and _init copies the matching row of
// Zn_ident into Zn_drv. That structure holds the instances zn_attach adds and the streams zn_open
// adds, and zn_lock guards both tables. Requests enter at zn_wput and move a stream through
// DL_UNATTACHED, DL_UNBOUND and DL_IDLE; outgoing data is flattened into one frame for zn_xmit.
// Arriving frames reach zn_rx by callback, which looks through the stream table for takers. An
// instance cannot detach while a stream points at it.
#define ZN_STR2(x) #x
// The extra step lets the argument expand before # is applied: with ZN_DRIVER defined as zna this
// gives "zna", while ZN_STR2(ZN_DRIVER) would give "ZN_DRIVER".
#define ZN_STR(x)  ZN_STR2(x)
#define ZN_NAME    ZN_STR(ZN_DRIVER)

#define ZN_CAT2(a, b) a##b
// Pasting needs the same detour, so that the result is zna_module and not ZN_DRIVER_module.
#define ZN_CAT(a, b)  ZN_CAT2(a, b)
#define ZN_MODULE     ZN_CAT(ZN_DRIVER, _module)
#define ZN_OPTIONS    ZN_CAT(ZN_DRIVER, _nic_options)
#define ZN_INSTANCES  ZN_CAT(ZN_DRIVER, _nic_instances)

// A const at namespace scope has internal linkage in C++ unless it is declared extern.
extern const struct lw_module ZN_MODULE;

/* Every option zn_quirks_init reads (zna_opts.cc). */
extern const char *const ZN_OPTIONS[] = {"statcount", "hashcount",   "hashtype", "setuplinks",
                                         "noconfirm", "trace",       "refuse",   "nak",
                                         "errtext",   "policyrange", "duplex",   nullptr};
/* Instance numbers the driver takes: 0 to one below this. */
extern const int ZN_INSTANCES = ZN_MAXINST;

namespace ZN_DRIVER
{

// Shared by all instances and streams of the driver; _init clears it and sets up its lock before
// mod_install.
struct zn_drv Zn_drv;

/* Identity of each driver: zna confirms a registration, znb does not. */
static const struct {
    // Compared with ZN_NAME in _init. The matching string then becomes zn_name, which the
    // configuration lookup, the kstats, the wire and the minor node use.
    const char *zm_name;
    int zm_confirm;
    uint8_t zm_model;
    // Written into zn_minfo by _init, which is why that structure is not const and starts with id
    // 0.
    ushort_t zm_idnum;
} Zn_ident[] = {
    {"zna", 1, 4, 0x7a61}, /* zna-pci */
    {"znb", 0, 6, 0x7a62}, /* znb-pci */
};

static const uint8_t Zn_brdcst[ZN_ADDRL] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

static int zn_open(queue_t *rq, dev_t *devp, int oflag, int sflag, cred_t *credp);
static int zn_close(queue_t *rq, int oflag, cred_t *credp);
static int zn_wput(queue_t *wq, mblk_t *mp);

// No limit on packet size; the high and low water marks are 65536 and 1024 bytes.
static struct module_info zn_minfo = {0, ZN_NAME, 0, INFPSZ, 65536, 1024};
/* The read queue only sends up: the driver never puts to it. */
static struct qinit zn_rinit = {nullptr, nullptr, zn_open, zn_close, nullptr, &zn_minfo, nullptr};
// There is no service procedure: zn_wput finishes with each message before it returns and leaves
// nothing on the queue.
static struct qinit zn_winit = {zn_wput, nullptr, nullptr, nullptr, nullptr, &zn_minfo, nullptr};
static struct streamtab zn_streamtab = {&zn_rinit, &zn_winit, nullptr, nullptr};

static int zn_attach(dev_info_t *dip, ddi_attach_cmd_t cmd);
static int zn_detach(dev_info_t *dip, ddi_detach_cmd_t cmd);
static int zn_getinfo(dev_info_t *dip, ddi_info_cmd_t cmd, void *arg, void **result);

// D_MP lets put procedures run in parallel, so zn_lock, not the STREAMS framework, protects the
// tables. Reads and writes arrive through the streamtab, hence the nodev entries.
static struct cb_ops zn_cb_ops = {
    nulldev, nulldev, nodev,    nodev,       nodev,         nodev, nodev,  nodev, nodev,
    nodev,   nodev,   nochpoll, ddi_prop_op, &zn_streamtab, D_MP,  CB_REV, nodev, nodev,
};

static struct dev_ops zn_dev_ops = {
    DEVO_REV,  0,     zn_getinfo, nulldev, nulldev, zn_attach,
    zn_detach, nodev, &zn_cb_ops, nullptr, nullptr, nullptr,
};

static struct modldrv zn_modldrv = {&mod_driverops, "Linkweave older trunking NIC " ZN_NAME,
                                    &zn_dev_ops};
static struct modlinkage zn_modlinkage = {MODREV_1, {&zn_modldrv, nullptr}};

/*
 * Kernel statistics of an instance, by the names the statistics display and
 * the kstat readers use.
 */
enum {
    // These values index both Zn_ksnames and the kstat's data. A new statistic goes before
    // ZN_KS_COUNT, at the same position in the name table, and needs its own line in
    // zn_kstat_update.
    ZN_KS_IPACKETS64,
    ZN_KS_IERRORS,
    ZN_KS_OPACKETS64,
    ZN_KS_OERRORS,
    ZN_KS_COLLISIONS,
    ZN_KS_CRC,
    ZN_KS_RBYTES64,
    ZN_KS_OBYTES64,
    ZN_KS_NORCVBUF,
    ZN_KS_COUNT
};

static const struct {
    const char *name;
    // Must agree with the union member zn_kstat_update writes: ui64 for KSTAT_DATA_UINT64, ui32
    // for KSTAT_DATA_UINT32.
    uchar_t type;
} Zn_ksnames[ZN_KS_COUNT] = {
    {"ipackets64", KSTAT_DATA_UINT64}, {"ierrors", KSTAT_DATA_UINT32},
    {"opackets64", KSTAT_DATA_UINT64}, {"oerrors", KSTAT_DATA_UINT32},
    {"collisions", KSTAT_DATA_UINT32}, {"crc_err", KSTAT_DATA_UINT32},
    {"rbytes64", KSTAT_DATA_UINT64},   {"obytes64", KSTAT_DATA_UINT64},
    {"norcvbuf", KSTAT_DATA_UINT64},
};

/* ks_update: copies the counters; ks_lock (zn_lock) is held. */
static int zn_kstat_update(kstat_t *ksp, int rw)
{
    struct zn_inst *zi = (struct zn_inst *)ksp->ks_private;
    kstat_named_t *kn = KSTAT_NAMED_PTR(ksp);
    const struct zn_counters *c = &zi->zi_cnt;

    // The statistics are read-only.
    if (rw == KSTAT_WRITE)
        return EACCES;
    kn[ZN_KS_IPACKETS64].value.ui64 = c->zc_ipackets;
    // Only the low 32 bits are shown, so past 4294967295 the reader sees the count start again
    // from 0.
    kn[ZN_KS_IERRORS].value.ui32 = (uint32_t)c->zc_ierrors;
    kn[ZN_KS_OPACKETS64].value.ui64 = c->zc_opackets;
    kn[ZN_KS_OERRORS].value.ui32 = (uint32_t)c->zc_oerrors;
    kn[ZN_KS_COLLISIONS].value.ui32 = c->zc_collisions;
    kn[ZN_KS_CRC].value.ui32 = c->zc_crc;
    kn[ZN_KS_RBYTES64].value.ui64 = c->zc_rbytes;
    kn[ZN_KS_OBYTES64].value.ui64 = c->zc_obytes;
    kn[ZN_KS_NORCVBUF].value.ui64 = c->zc_norcvbuf;
    return 0;
}

/*
 * Receive: a frame of this instance's wire (delivery context).  It goes up
 * to the streams bound to its type on this instance or, for a trunk member,
 * on any link of the trunk: the trunk is one interface.
 */
static void zn_rx(void *arg, const uint8_t *frame, size_t len)
{
    struct zn_inst *zi = (struct zn_inst *)arg;
    struct zn_drv *zd = zi->zi_drv;
    // The type follows the two 6-byte addresses, at bytes 12 and 13, high byte first.
    uint32_t type = be16_get(frame + 12);

    // Held for the whole walk, so zn_close cannot free a stream and zn_detach cannot unlink an
    // instance halfway through.
    mutex_enter(&zd->zn_lock);
    // Counted once per frame on the link it came in on, even if no stream wants it or the link
    // belongs to a trunk.
    zi->zi_cnt.zc_ipackets++;
    zi->zi_cnt.zc_rbytes += len;
    for (int m = 0; m < ZN_MAXSTR; m++) {
        struct zn_str *zs = zd->zn_str[m];

        if (zs == nullptr || zs->zs_state != DL_IDLE || zs->zs_sap != type)
            continue;
        // The test for -1 keeps two untrunked instances from matching each other, since both have
        // head -1. With instances 1 and 2 both under head 1, a frame arriving on 2 also reaches a
        // stream attached to 1.
        if (zs->zs_inst != zi && (zi->zi_head == -1 || zs->zs_inst->zi_head != zi->zi_head))
            continue;
        // A stream that is flow-controlled loses its copy and the others still get theirs. The
        // counter goes up per stream, so one frame can add several.
        if (!canputnext(zs->zs_rq)) {
            zi->zi_cnt.zc_norcvbuf++;
            continue;
        }
        // The control block holds the indication, then the destination DLSAP, then the source
        // DLSAP.
        size_t ctl = sizeof(dl_unitdata_ind_t) + 2 * ZN_DLSAPL;
        mblk_t *mp = allocb(ctl, BPRI_MED);
        // Each stream gets its own copy of the payload, because the message sent up is freed by
        // whoever consumes it.
        mblk_t *dp = allocb(len - LWBE_HDRLEN, BPRI_MED);
        // Either allocation may have failed alone, so the one that succeeded has to be freed.
        if (mp == nullptr || dp == nullptr) {
            if (mp != nullptr)
                freemsg(mp);
            if (dp != nullptr)
                freemsg(dp);
            zi->zi_cnt.zc_norcvbuf++;
            continue;
        }
        DB_TYPE(mp) = M_PROTO;
        dl_unitdata_ind_t *ui = (dl_unitdata_ind_t *)mp->b_rptr;
        memset(ui, 0, ctl);
        ui->dl_primitive = DL_UNITDATA_IND;
        ui->dl_dest_addr_length = ZN_DLSAPL;
        ui->dl_dest_addr_offset = sizeof(*ui);
        ui->dl_src_addr_length = ZN_DLSAPL;
        ui->dl_src_addr_offset = sizeof(*ui) + ZN_DLSAPL;
        // The lowest bit of the first address byte marks a group address: ff gives 1, 02 gives 0.
        ui->dl_group_address = (frame[0] & 1) != 0;
        uint8_t *addr = mp->b_rptr + sizeof(*ui);
        memcpy(addr, frame, ZN_ADDRL);
        // The type bytes are copied as they stand in the frame, so the SAP in both addresses keeps
        // network byte order.
        memcpy(addr + ZN_ADDRL, frame + 12, ZN_SAPL);
        memcpy(addr + ZN_DLSAPL, frame + ZN_ADDRL, ZN_ADDRL);
        memcpy(addr + ZN_DLSAPL + ZN_ADDRL, frame + 12, ZN_SAPL);
        mp->b_wptr = mp->b_rptr + ctl;
        memcpy(dp->b_wptr, frame + LWBE_HDRLEN, len - LWBE_HDRLEN);
        dp->b_wptr += len - LWBE_HDRLEN;
        mp->b_cont = dp;
        putnext(zs->zs_rq, mp);
    }
    mutex_exit(&zd->zn_lock);
}

// Only reception is called back; the driver takes none of the backend's other events.
static const lwbe_client_ops_t zn_beops = {zn_rx, nullptr, nullptr, nullptr, nullptr};

/* Sends one whole frame from an instance, on the link its trunk chooses. */
static void zn_xmit(struct zn_drv *zd, struct zn_inst *zi, const uint8_t *frame, size_t len)
{
    mutex_enter(&zd->zn_lock);
    // The chosen link may be another member of the trunk. The counters below are charged to that
    // link, not to the instance the stream is attached to.
    struct zn_inst *out = zn_trunk_txlink(zd, zi, frame, len);
    // A refused frame is counted and dropped; there is no retry and the sender is not told.
    if (out->zi_ep != nullptr && lwbe_transmit(out->zi_ep, frame, len) == 0) {
        out->zi_cnt.zc_opackets++;
        out->zi_cnt.zc_obytes += len;
    } else {
        out->zi_cnt.zc_oerrors++;
    }
    mutex_exit(&zd->zn_lock);
}

// Builds an instance step by step and, when a step fails, undoes the earlier ones in reverse
// order. It enters the instance in zn_inst only after the last step that can fail, so
// DL_ATTACH_REQ cannot find a half-built one.
static int zn_attach(dev_info_t *dip, ddi_attach_cmd_t cmd)
{
    struct zn_drv *zd = &Zn_drv;
    int inst = ddi_get_instance(dip);
    char ksname[KSTAT_STRLEN];

    if (cmd != DDI_ATTACH)
        return DDI_FAILURE;
    const lwnic_conf_t *nc = lwnic_lookup(zd->zn_name, inst);
    // The range check matters beyond configuration, because inst indexes zn_inst below.
    if (nc == nullptr || inst < 0 || inst >= ZN_MAXINST) {
        cmn_err(CE_WARN, "%s%d: no such NIC configured\n", zd->zn_name, inst);
        return DDI_FAILURE;
    }

    struct zn_inst *zi = (struct zn_inst *)kmem_zalloc(sizeof(*zi), KM_SLEEP);
    zi->zi_drv = zd;
    zi->zi_dip = dip;
    zi->zi_inst = inst;
    // The zeroed memory would otherwise name instance 0 as trunk head; -1 means no trunk.
    zi->zi_head = -1;
    zi->zi_maxlinks = ZN_MAXLINKS;
    memcpy(zi->zi_mac, nc->nc_mac, ZN_ADDRL);
    zn_quirks_init(&zi->zi_quirks, nc);

    snprintf(ksname, sizeof(ksname), "%s%d", zd->zn_name, inst);
    zi->zi_ksp = kstat_create(zd->zn_name, inst, ksname, "net", KSTAT_TYPE_NAMED, ZN_KS_COUNT, 0);
    if (zi->zi_ksp == nullptr) {
        kmem_free(zi, sizeof(*zi));
        return DDI_FAILURE;
    }
    kstat_named_t *kn = KSTAT_NAMED_PTR(zi->zi_ksp);
    for (int i = 0; i < ZN_KS_COUNT; i++)
        kstat_named_init(&kn[i], Zn_ksnames[i].name, Zn_ksnames[i].type);
    zi->zi_ksp->ks_update = zn_kstat_update;
    zi->zi_ksp->ks_private = zi;
    // With zn_lock as the kstat's lock, a reader gets a snapshot that zn_rx and zn_xmit cannot
    // change midway.
    zi->zi_ksp->ks_lock = &zd->zn_lock;

    // The backend is handed zi and zn_rx here, so the fields zn_rx reads are filled in before this
    // call.
    int err = lwbe_attach(zd->zn_name, inst, &zn_beops, zi, &zi->zi_ep);
    if (err != 0) {
        cmn_err(CE_WARN, "%s%d: cannot attach its wire (error %d)\n", zd->zn_name, inst, err);
        kstat_delete(zi->zi_ksp);
        kmem_free(zi, sizeof(*zi));
        return DDI_FAILURE;
    }

    // Claiming the node under the lock lets just one of several attaching instances see it free;
    // the node itself is created after the lock is dropped.
    mutex_enter(&zd->zn_lock);
    int first = zd->zn_nodedip == nullptr;
    if (first)
        zd->zn_nodedip = dip;
    mutex_exit(&zd->zn_lock);
    /* The style-2 node belongs to one instance at a time; any instance can be attached. */
    if (first &&
        ddi_create_minor_node(dip, zd->zn_name, S_IFCHR, 0, DDI_NT_NET, CLONE_DEV) != DDI_SUCCESS) {
        // Gives the claim back, so that a later instance can create the node.
        mutex_enter(&zd->zn_lock);
        zd->zn_nodedip = nullptr;
        mutex_exit(&zd->zn_lock);
        lwbe_detach(zi->zi_ep);
        kstat_delete(zi->zi_ksp);
        kmem_free(zi, sizeof(*zi));
        return DDI_FAILURE;
    }

    mutex_enter(&zd->zn_lock);
    zd->zn_inst[inst] = zi;
    // Records the order of attaching: instance 2 followed by 0 gives {2, 0}. zn_detach hands the
    // node to the first entry left.
    zd->zn_order[zd->zn_ninst++] = inst;
    mutex_exit(&zd->zn_lock);
    ddi_set_driver_private(dip, zi);
    kstat_install(zi->zi_ksp);
    return DDI_SUCCESS;
}

// Refuses while a stream is attached, then unlinks the instance from the trunk and the tables
// under one hold of zn_lock, and only afterwards releases its resources.
static int zn_detach(dev_info_t *dip, ddi_detach_cmd_t cmd)
{
    struct zn_drv *zd = &Zn_drv;
    struct zn_inst *zi = (struct zn_inst *)ddi_get_driver_private(dip);
    dev_info_t *newnode = nullptr;

    if (cmd != DDI_DETACH || zi == nullptr)
        return DDI_FAILURE;
    mutex_enter(&zd->zn_lock);
    for (int m = 0; m < ZN_MAXSTR; m++) {
        if (zd->zn_str[m] != nullptr && zd->zn_str[m]->zs_inst == zi) {
            mutex_exit(&zd->zn_lock);
            return DDI_FAILURE;
        }
    }
    /* A trunk loses this link: one that it headed is dissolved. */
    if (zi->zi_head != -1) {
        struct zn_inst *head = zd->zn_inst[zi->zi_head];
        int k = 0;

        if (head == zi) {
            for (int i = 0; i < zi->zi_nmembers; i++)
                zd->zn_inst[zi->zi_members[i]]->zi_head = -1;
            zi->zi_nmembers = 0;
        } else {
            // Closes the gap in place: if 2 leaves {1, 2, 3}, the list becomes {1, 3} and k is 2.
            // The write index never passes the read index.
            for (int i = 0; i < head->zi_nmembers; i++)
                if (head->zi_members[i] != zi->zi_inst)
                    head->zi_members[k++] = head->zi_members[i];
            head->zi_nmembers = k;
        }
        zi->zi_head = -1;
    }
    zd->zn_inst[zi->zi_inst] = nullptr;
    int k = 0;
    for (int i = 0; i < zd->zn_ninst; i++)
        if (zd->zn_order[i] != zi->zi_inst)
            zd->zn_order[k++] = zd->zn_order[i];
    zd->zn_ninst = k;
    int ownnode = zd->zn_nodedip == dip;
    if (ownnode) {
        // The longest-attached instance left takes over the node. With order {0, 2}, detaching 0
        // leaves {2} and the node moves to 2; with none left there is no node.
        zd->zn_nodedip = k > 0 ? zd->zn_inst[zd->zn_order[0]]->zi_dip : nullptr;
        newnode = zd->zn_nodedip;
    }
    mutex_exit(&zd->zn_lock);

    if (ownnode) {
        // Both nodes carry the driver's name and minor 0, so the old one is removed before its
        // successor is created.
        ddi_remove_minor_node(dip, nullptr);
        if (newnode != nullptr)
            ddi_create_minor_node(newnode, zd->zn_name, S_IFCHR, 0, DDI_NT_NET, CLONE_DEV);
    }
    // The backend and the kstat both hold pointers to zi, so they are shut down before it is
    // freed.
    lwbe_detach(zi->zi_ep);
    kstat_delete(zi->zi_ksp);
    ddi_set_driver_private(dip, nullptr);
    kmem_free(zi, sizeof(*zi));
    return DDI_SUCCESS;
}

// One node serves every instance and minor numbers stand for streams, so the device number is
// ignored: the answers are the node's present owner and instance 0.
static int zn_getinfo(dev_info_t *, ddi_info_cmd_t cmd, void *, void **result)
{
    struct zn_drv *zd = &Zn_drv;

    switch (cmd) {
    case DDI_INFO_DEVT2DEVINFO:
        *result = zd->zn_nodedip;
        return zd->zn_nodedip != nullptr ? DDI_SUCCESS : DDI_FAILURE;
    case DDI_INFO_DEVT2INSTANCE:
        *result = nullptr;
        return DDI_SUCCESS;
    }
    return DDI_FAILURE;
}

static int zn_open(queue_t *rq, dev_t *devp, int, int sflag, cred_t *credp)
{
    struct zn_drv *zd = &Zn_drv;

    // A further open of a stream that is already set up changes nothing.
    if (rq->q_ptr != nullptr)
        return 0;
    if (sflag != CLONEOPEN)
        return ENXIO;
    // KM_SLEEP may block, so the memory is obtained before zn_lock is taken and given back if the
    // table is full.
    struct zn_str *zs = (struct zn_str *)kmem_zalloc(sizeof(*zs), KM_SLEEP);
    mutex_enter(&zd->zn_lock);
    int m;
    for (m = 0; m < ZN_MAXSTR; m++)
        if (zd->zn_str[m] == nullptr)
            break;
    if (m == ZN_MAXSTR) {
        mutex_exit(&zd->zn_lock);
        kmem_free(zs, sizeof(*zs));
        return ENOSR;
    }
    zs->zs_drv = zd;
    zs->zs_rq = rq;
    // Slot 0 becomes minor 1, because minor 0 is the clone node's own; zn_close subtracts the 1
    // again.
    zs->zs_minor = (minor_t)(m + 1);
    // zn_rx skips streams in this state, so the slot can be filled before qprocson.
    zs->zs_state = DL_UNATTACHED;
    // Privilege is settled at open; the later checks for ZN_SLOW_SAP use this flag, whoever writes
    // to the stream then.
    zs->zs_priv = credp != nullptr && drv_priv(credp) == 0;
    zd->zn_str[m] = zs;
    mutex_exit(&zd->zn_lock);
    // Must come before qprocson, since zn_wput may run from then on and takes zs from q_ptr.
    rq->q_ptr = WR(rq)->q_ptr = zs;
    *devp = makedevice(getmajor(*devp), zs->zs_minor);
    qprocson(rq);
    return 0;
}

static int zn_close(queue_t *rq, int, cred_t *)
{
    struct zn_drv *zd = &Zn_drv;
    struct zn_str *zs = (struct zn_str *)rq->q_ptr;

    // Comes first: once it returns, no put procedure of this stream is running. Clearing the slot
    // under the lock then hides zs from zn_rx, and only after both may it be freed.
    qprocsoff(rq);
    mutex_enter(&zd->zn_lock);
    zd->zn_str[zs->zs_minor - 1] = nullptr;
    mutex_exit(&zd->zn_lock);
    rq->q_ptr = WR(rq)->q_ptr = nullptr;
    kmem_free(zs, sizeof(*zs));
    return 0;
}

// The request's own message becomes the reply, so callers take what they need from it beforehand,
// as zn_bindreq does with the SAP.
static void zn_okack(queue_t *wq, mblk_t *mp, t_uscalar_t prim)
{
    if ((mp = mreuse(mp, sizeof(dl_ok_ack_t), M_PCPROTO)) == nullptr)
        return;
    dl_ok_ack_t *ok = (dl_ok_ack_t *)mp->b_rptr;
    ok->dl_primitive = DL_OK_ACK;
    ok->dl_correct_primitive = prim;
    qreply(wq, mp);
}

// err is a DLPI code. uerr has meaning only with DL_SYSERR, and the callers here all pass 0.
static void zn_errack(queue_t *wq, mblk_t *mp, t_uscalar_t prim, t_uscalar_t err, t_uscalar_t uerr)
{
    if ((mp = mreuse(mp, sizeof(dl_error_ack_t), M_PCPROTO)) == nullptr)
        return;
    dl_error_ack_t *ea = (dl_error_ack_t *)mp->b_rptr;
    ea->dl_primitive = DL_ERROR_ACK;
    ea->dl_error_primitive = prim;
    ea->dl_errno = err;
    ea->dl_unix_errno = uerr;
    qreply(wq, mp);
}

/* The DLSAP address of a stream: its instance's address and the bound SAP. */
static void zn_dlsap(const struct zn_str *zs, uint8_t *addr)
{
    // An unattached stream therefore reports an address of zeros.
    memset(addr, 0, ZN_DLSAPL);
    if (zs->zs_inst != nullptr)
        memcpy(addr, zs->zs_inst->zi_mac, ZN_ADDRL);
    // SAP 0x0800 is stored as the bytes 08 00 after the hardware address; an unbound stream shows
    // 0.
    be16_put(addr + ZN_ADDRL, (uint16_t)zs->zs_sap);
}

static void zn_inforeq(queue_t *wq, mblk_t *mp, struct zn_str *zs)
{
    size_t size = sizeof(dl_info_ack_t) + ZN_DLSAPL + ZN_ADDRL;

    if ((mp = mreuse(mp, size, M_PCPROTO)) == nullptr)
        return;
    dl_info_ack_t *ia = (dl_info_ack_t *)mp->b_rptr;
    ia->dl_primitive = DL_INFO_ACK;
    ia->dl_max_sdu = 1500;
    // The request is answered in any state. Before attaching there is no wire to ask, so the 1500
    // set above stands.
    if (zs->zs_inst != nullptr && zs->zs_inst->zi_ep != nullptr)
        ia->dl_max_sdu = lwbe_conf(zs->zs_inst->zi_ep)->nc_mtu;
    ia->dl_min_sdu = 1;
    ia->dl_addr_length = ZN_DLSAPL;
    ia->dl_mac_type = DL_ETHER;
    ia->dl_current_state = zs->zs_state;
    // A negative length tells the DLPI user that the SAP comes after the physical address in a
    // DLSAP.
    ia->dl_sap_length = -ZN_SAPL;
    ia->dl_service_mode = DL_CLDLS;
    ia->dl_provider_style = DL_STYLE2;
    ia->dl_version = DL_VERSION_2;
    ia->dl_addr_offset = sizeof(*ia);
    zn_dlsap(zs, mp->b_rptr + sizeof(*ia));
    ia->dl_brdcst_addr_length = ZN_ADDRL;
    ia->dl_brdcst_addr_offset = sizeof(*ia) + ZN_DLSAPL;
    memcpy(mp->b_rptr + ia->dl_brdcst_addr_offset, Zn_brdcst, ZN_ADDRL);
    qreply(wq, mp);
}

static void zn_attachreq(queue_t *wq, mblk_t *mp, struct zn_str *zs)
{
    struct zn_drv *zd = zs->zs_drv;

    if (MBLKL(mp) < sizeof(dl_attach_req_t)) {
        zn_errack(wq, mp, DL_ATTACH_REQ, DL_BADPRIM, 0);
        return;
    }
    t_uscalar_t ppa = ((dl_attach_req_t *)mp->b_rptr)->dl_ppa;
    if (zs->zs_state != DL_UNATTACHED) {
        zn_errack(wq, mp, DL_ATTACH_REQ, DL_OUTSTATE, 0);
        return;
    }
    // zn_detach scans for attached streams under the same lock. Either it sees this stream and
    // refuses, or the slot is already empty here and the request fails.
    mutex_enter(&zd->zn_lock);
    // An unsigned ppa needs only the upper bound; a number out of range and an empty slot both end
    // in DL_BADPPA.
    struct zn_inst *zi = ppa < ZN_MAXINST ? zd->zn_inst[ppa] : nullptr;
    if (zi != nullptr) {
        zs->zs_inst = zi;
        zs->zs_state = DL_UNBOUND;
    }
    mutex_exit(&zd->zn_lock);
    if (zi == nullptr)
        zn_errack(wq, mp, DL_ATTACH_REQ, DL_BADPPA, 0);
    else
        zn_okack(wq, mp, DL_ATTACH_REQ);
}

static void zn_detachreq(queue_t *wq, mblk_t *mp, struct zn_str *zs)
{
    struct zn_drv *zd = zs->zs_drv;

    // A bound stream has to unbind first, so zs_inst is never cleared while zn_rx could still
    // match the stream.
    if (zs->zs_state != DL_UNBOUND) {
        zn_errack(wq, mp, DL_DETACH_REQ, DL_OUTSTATE, 0);
        return;
    }
    mutex_enter(&zd->zn_lock);
    zs->zs_inst = nullptr;
    zs->zs_state = DL_UNATTACHED;
    zs->zs_registered = 0;
    mutex_exit(&zd->zn_lock);
    zn_okack(wq, mp, DL_DETACH_REQ);
}

static void zn_bindreq(queue_t *wq, mblk_t *mp, struct zn_str *zs)
{
    struct zn_drv *zd = zs->zs_drv;

    if (MBLKL(mp) < sizeof(dl_bind_req_t)) {
        zn_errack(wq, mp, DL_BIND_REQ, DL_BADPRIM, 0);
        return;
    }
    if (zs->zs_state != DL_UNBOUND) {
        zn_errack(wq, mp, DL_BIND_REQ, DL_OUTSTATE, 0);
        return;
    }
    t_uscalar_t sap = ((dl_bind_req_t *)mp->b_rptr)->dl_sap;
    // A type has 16 bits. Without this check 0x10800 would be cut to 0x0800 in the address, while
    // zn_rx would never match it.
    if (sap > 0xffff) {
        zn_errack(wq, mp, DL_BIND_REQ, DL_BADSAP, 0);
        return;
    }
    if (sap == ZN_SLOW_SAP && !zs->zs_priv) {
        zn_errack(wq, mp, DL_BIND_REQ, DL_ACCESS, 0);
        return;
    }
    // From the moment this lock is released zn_rx delivers to the stream, so data can go up ahead
    // of the DL_BIND_ACK.
    mutex_enter(&zd->zn_lock);
    zs->zs_sap = sap;
    zs->zs_state = DL_IDLE;
    mutex_exit(&zd->zn_lock);
    size_t size = sizeof(dl_bind_ack_t) + ZN_DLSAPL;
    if ((mp = mreuse(mp, size, M_PCPROTO)) == nullptr)
        return;
    dl_bind_ack_t *ba = (dl_bind_ack_t *)mp->b_rptr;
    ba->dl_primitive = DL_BIND_ACK;
    ba->dl_sap = sap;
    ba->dl_addr_length = ZN_DLSAPL;
    ba->dl_addr_offset = sizeof(*ba);
    zn_dlsap(zs, mp->b_rptr + sizeof(*ba));
    qreply(wq, mp);
}

static void zn_unbindreq(queue_t *wq, mblk_t *mp, struct zn_str *zs)
{
    struct zn_drv *zd = zs->zs_drv;

    if (zs->zs_state != DL_IDLE) {
        zn_errack(wq, mp, DL_UNBIND_REQ, DL_OUTSTATE, 0);
        return;
    }
    mutex_enter(&zd->zn_lock);
    zs->zs_state = DL_UNBOUND;
    zs->zs_sap = 0;
    mutex_exit(&zd->zn_lock);
    zn_okack(wq, mp, DL_UNBIND_REQ);
}

static void zn_physaddrreq(queue_t *wq, mblk_t *mp, struct zn_str *zs)
{
    // Needs an attached stream but not a bound one, so the instance is tested and not the state.
    if (zs->zs_inst == nullptr) {
        zn_errack(wq, mp, DL_PHYS_ADDR_REQ, DL_OUTSTATE, 0);
        return;
    }
    size_t size = sizeof(dl_phys_addr_ack_t) + ZN_ADDRL;
    const uint8_t *mac = zs->zs_inst->zi_mac;
    if ((mp = mreuse(mp, size, M_PCPROTO)) == nullptr)
        return;
    dl_phys_addr_ack_t *pa = (dl_phys_addr_ack_t *)mp->b_rptr;
    pa->dl_primitive = DL_PHYS_ADDR_ACK;
    pa->dl_addr_length = ZN_ADDRL;
    pa->dl_addr_offset = sizeof(*pa);
    memcpy(mp->b_rptr + sizeof(*pa), mac, ZN_ADDRL);
    qreply(wq, mp);
}

/* DL_UNITDATA_REQ: the destination DLSAP address, then the payload. */
static void zn_unitdatareq(queue_t *wq, mblk_t *mp, struct zn_str *zs)
{
    uint8_t frame[LWBE_HDRLEN + 9216];
    dl_unitdata_req_t *ud = (dl_unitdata_req_t *)mp->b_rptr;

    // The order counts: the address fields are read only once the block is known to hold the whole
    // request, and the address must lie inside that block. A bare hardware address and a full
    // DLSAP are both accepted.
    if (zs->zs_state != DL_IDLE || MBLKL(mp) < sizeof(*ud) ||
        (ud->dl_dest_addr_length != ZN_ADDRL && ud->dl_dest_addr_length != ZN_DLSAPL) ||
        !MBLKIN(mp, ud->dl_dest_addr_offset, ud->dl_dest_addr_length)) {
        zn_errack(wq, mp, DL_UNITDATA_REQ, zs->zs_state != DL_IDLE ? DL_OUTSTATE : DL_BADADDR, 0);
        return;
    }
    // Counts M_DATA blocks only, like the copy loop below, so this check bounds what the loop
    // writes into frame.
    size_t len = msgdsize(mp);
    if (len + LWBE_HDRLEN > sizeof(frame)) {
        zs->zs_inst->zi_cnt.zc_oerrors++;
        freemsg(mp);
        return;
    }
    const uint8_t *da = mp->b_rptr + ud->dl_dest_addr_offset;
    // A bare address uses the bound SAP; a DLSAP brings its own. On a stream bound to 0x0800, a
    // DLSAP ending in 08 06 sends type 0x0806.
    uint32_t sap = zs->zs_sap;
    if (ud->dl_dest_addr_length == ZN_DLSAPL)
        sap = be16_get(da + ZN_ADDRL);
    // Checked again after zn_bindreq, because a stream bound to another type can name this SAP in
    // the destination.
    if (sap == ZN_SLOW_SAP && !zs->zs_priv) {
        zn_errack(wq, mp, DL_UNITDATA_REQ, DL_ACCESS, 0);
        return;
    }
    memcpy(frame, da, ZN_ADDRL);
    // The source is the address of the stream's own instance, even when the trunk sends the frame
    // out on another link.
    memcpy(frame + ZN_ADDRL, zs->zs_inst->zi_mac, ZN_ADDRL);
    be16_put(frame + 12, (uint16_t)sap);
    size_t off = LWBE_HDRLEN;
    for (mblk_t *bp = mp->b_cont; bp != nullptr; bp = bp->b_cont) {
        if (DB_TYPE(bp) != M_DATA)
            continue;
        memcpy(frame + off, bp->b_rptr, MBLKL(bp));
        off += MBLKL(bp);
    }
    freemsg(mp);
    zn_xmit(zs->zs_drv, zs->zs_inst, frame, off);
}

/* M_DATA on a bound stream: a whole frame, header included. */
static void zn_rawdata(struct zn_str *zs, mblk_t *mp)
{
    uint8_t frame[LWBE_HDRLEN + 9216];
    size_t len = msgdsize(mp);

    // Raw data has no error reply, so a bad frame only shows in oerrors, and an unattached stream
    // has no instance to charge.
    if (zs->zs_state != DL_IDLE || len < LWBE_FRAME_MIN || len > sizeof(frame)) {
        if (zs->zs_inst != nullptr)
            zs->zs_inst->zi_cnt.zc_oerrors++;
        freemsg(mp);
        return;
    }
    size_t off = 0;
    for (mblk_t *bp = mp; bp != nullptr; bp = bp->b_cont) {
        memcpy(frame + off, bp->b_rptr, MBLKL(bp));
        off += MBLKL(bp);
    }
    freemsg(mp);
    // Tested on the flattened copy, since the type may be split between message blocks.
    if (be16_get(frame + 12) == ZN_SLOW_SAP && !zs->zs_priv) {
        zs->zs_inst->zi_cnt.zc_oerrors++;
        return;
    }
    // The caller's header goes out as written, source address included; zn_unitdatareq fills in
    // its own.
    zn_xmit(zs->zs_drv, zs->zs_inst, frame, off);
}

static void zn_proto(queue_t *wq, mblk_t *mp, struct zn_str *zs)
{
    // Too short to name a primitive, so there is nothing an error reply could refer to.
    if (MBLKL(mp) < sizeof(t_uscalar_t)) {
        freemsg(mp);
        return;
    }
    t_uscalar_t prim = *(t_uscalar_t *)mp->b_rptr;
    switch (prim) {
    case DL_INFO_REQ:
        zn_inforeq(wq, mp, zs);
        break;
    case DL_ATTACH_REQ:
        zn_attachreq(wq, mp, zs);
        break;
    case DL_DETACH_REQ:
        zn_detachreq(wq, mp, zs);
        break;
    case DL_BIND_REQ:
        zn_bindreq(wq, mp, zs);
        break;
    case DL_UNBIND_REQ:
        zn_unbindreq(wq, mp, zs);
        break;
    case DL_PHYS_ADDR_REQ:
        zn_physaddrreq(wq, mp, zs);
        break;
    case DL_UNITDATA_REQ:
        zn_unitdatareq(wq, mp, zs);
        break;
    default:
        // Other requests, such as DL_PROMISCON_REQ, are refused with their own number so that the
        // user can match the reply.
        zn_errack(wq, mp, prim, DL_NOTSUPPORTED, 0);
        break;
    }
}

/* TRUNK_IOC: the record is answered in place, on an attached stream only. */
static void zn_ioctl(queue_t *wq, mblk_t *mp, struct zn_str *zs)
{
    struct iocblk *ioc = (struct iocblk *)mp->b_rptr;
    struct zn_drv *zd = zs->zs_drv;
    struct trunk_req rq;

    // An ioctl needs an answer even when unknown, or its caller would wait until it times out.
    if (ioc->ioc_cmd != TRUNK_IOC) {
        miocnak(wq, mp, 0, EINVAL);
        return;
    }
    // Only a record of the exact size is taken. pullupmsg joins its blocks into one, so the memcpy
    // below can read it in a single piece.
    if (zs->zs_inst == nullptr || ioc->ioc_count != sizeof(rq) || mp->b_cont == nullptr ||
        msgdsize(mp->b_cont) != sizeof(rq) || !pullupmsg(mp->b_cont, -1)) {
        miocnak(wq, mp, 0, EINVAL);
        return;
    }
    // Work is done on a copy, and the message receives the result only if the command succeeds.
    memcpy(&rq, mp->b_cont->b_rptr, sizeof(rq));
    if (rq.trq_magic != TRUNK_MAGIC) {
        miocnak(wq, mp, 0, EINVAL);
        return;
    }
    /* Forming, releasing and sizing trunks is the administrator's; looking is anyone's. */
    if ((rq.trq_cmd == TR_CMD_SETUP || rq.trq_cmd == TR_CMD_RELEASE ||
         rq.trq_cmd == TR_CMD_SETDRV) &&
        (ioc->ioc_cr == nullptr || drv_priv(ioc->ioc_cr) != 0)) {
        // Judged by the credentials of this ioctl's caller, not by zs_priv, as a stream can be
        // used by a process other than its opener.
        miocnak(wq, mp, 0, EPERM);
        return;
    }
    mutex_enter(&zd->zn_lock);
    int err = zn_trunk_ioc(zd, zs, &rq);
    mutex_exit(&zd->zn_lock);
    if (err != 0) {
        miocnak(wq, mp, 0, err);
        return;
    }
    memcpy(mp->b_cont->b_rptr, &rq, sizeof(rq));
    // The count tells the stream head how many bytes of the record to copy back to the caller.
    miocack(wq, mp, sizeof(rq), 0);
}

static int zn_wput(queue_t *wq, mblk_t *mp)
{
    struct zn_str *zs = (struct zn_str *)wq->q_ptr;

    switch (DB_TYPE(mp)) {
    case M_PROTO:
    case M_PCPROTO:
        zn_proto(wq, mp, zs);
        break;
    case M_IOCTL:
        zn_ioctl(wq, mp, zs);
        break;
    case M_DATA:
        zn_rawdata(zs, mp);
        break;
    case M_FLUSH:
        // The driver is the end of the stream and must turn the flush round. FLUSHRW (3) flushes
        // both queues and goes back up as FLUSHR (1); a write-only flush ends here.
        if (*mp->b_rptr & FLUSHW)
            flushq(wq, FLUSHDATA);
        if (*mp->b_rptr & FLUSHR) {
            flushq(RD(wq), FLUSHDATA);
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

// The namespace keeps this _init apart from those of other modules linked into the same program.
int _init(void)
{
    struct zn_drv *zd = &Zn_drv;

    memset(zd, 0, sizeof(*zd));
    for (const auto &id : Zn_ident) {
        if (strcmp(id.zm_name, ZN_NAME) == 0) {
            zd->zn_name = id.zm_name;
            zd->zn_confirm = id.zm_confirm;
            zd->zn_model = id.zm_model;
            zn_minfo.mi_idnum = id.zm_idnum;
        }
    }
    // Must precede mod_install, because instances may attach before that call returns and
    // zn_attach takes the lock.
    mutex_init(&zd->zn_lock, ZN_NAME " lock", MUTEX_DRIVER, nullptr);
    int err = mod_install(&zn_modlinkage);
    if (err != 0)
        mutex_destroy(&zd->zn_lock);
    return err;
}

int _fini(void)
{
    int err = mod_remove(&zn_modlinkage);
    // If removal is refused the driver goes on running and still needs its lock.
    if (err == 0)
        mutex_destroy(&Zn_drv.zn_lock);
    return err;
}

int _info(struct modinfo *modinfop)
{
    return mod_info(&zn_modlinkage, modinfop);
}

} /* namespace ZN_DRIVER */

extern const struct lw_module ZN_MODULE = {ZN_NAME, ZN_DRIVER::_init, ZN_DRIVER::_fini,
                                           ZN_DRIVER::_info};
