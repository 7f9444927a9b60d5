/*
 * znd, znh: module linkage, instances (attach, detach, options, kstats), the
 * device nodes, open and close, and the read side of a stream.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sys/cmn_err.h>
#include <sys/conf.h>
#include <sys/ddi.h>
#include <sys/dlpi.h>
#include <sys/dlpi_aggr.h>
#include <sys/kmem.h>
#include <sys/modctl.h>
#include <sys/strsun.h>

#include "znd.h"
#include "znd_ctl.h"

#define ZND_STR2(x) #x
#define ZND_STR(x)  ZND_STR2(x)
#define ZND_NAME    ZND_STR(ZND_DRIVER)

#define ZND_CAT2(a, b) a##b
#define ZND_CAT(a, b)  ZND_CAT2(a, b)
#define ZND_MODULE     ZND_CAT(ZND_DRIVER, _module)
#define ZND_OPTIONS    ZND_CAT(ZND_DRIVER, _nic_options)
#define ZND_INSTANCES  ZND_CAT(ZND_DRIVER, _nic_instances)

/* Every option znd_attach reads (docs/znd.md). */
extern const char *const ZND_OPTIONS[] = {"notify", "style1", "aggr", "version", nullptr};
/* Instance numbers the driver takes: 0 to one below this. */
extern const int ZND_INSTANCES = ZND_DRIVER::ZND_MAXINST;

namespace ZND_DRIVER
{

// The state shared by all instances and streams. zd_lock guards the instance and stream tables;
// zd_ctl is held around calls into linkset. Where both are needed zd_ctl is taken first, as
// znd_close does, and taking them the other way round could deadlock.
struct znd_drv Znd_drv;

static int znd_open(queue_t *rq, dev_t *devp, int oflag, int sflag, cred_t *credp);
static int znd_close(queue_t *rq, int oflag, cred_t *credp);
static int znd_rsrv(queue_t *rq);

static struct module_info znd_minfo = {0, ZND_NAME, 0, INFPSZ, 65536, 1024};
/*
 * The read queue is the NIC's receive ring: frames wait there while the
 * stream above is full or its service procedure has not run yet, and beyond
 * ZND_RHIWAT bytes they are dropped (norcvbuf).  It takes some milliseconds
 * of a fast link, so that a busy machine's scheduling does not cost TCP its
 * segments.
 */
static struct module_info znd_rminfo = {0, ZND_NAME, 0, INFPSZ, ZND_RHIWAT, 1024};
static struct qinit znd_rinit = {nullptr, znd_rsrv,    znd_open, znd_close,
                                 nullptr, &znd_rminfo, nullptr};
/*
 * The write queue holds data while a wire the stream sends on is full (a
 * socket cable whose other end reads slower): the writer above waits on its
 * flow control instead of losing frames.
 */
static struct qinit znd_winit = {znd_wput, znd_wsrv,   nullptr, nullptr,
                                 nullptr,  &znd_minfo, nullptr};
static struct streamtab znd_streamtab = {&znd_rinit, &znd_winit, nullptr, nullptr};

static int znd_attach(dev_info_t *dip, ddi_attach_cmd_t cmd);
static int znd_detach(dev_info_t *dip, ddi_detach_cmd_t cmd);
static int znd_getinfo(dev_info_t *dip, ddi_info_cmd_t cmd, void *arg, void **result);

// The character entry points are stubs because open, close and data all go through the stream
// table. D_MP tells the kernel not to serialise the driver, so the locks here are the protection
// its shared data has.
static struct cb_ops znd_cb_ops = {
    nulldev, nulldev, nodev,    nodev,       nodev,          nodev, nodev,  nodev, nodev,
    nodev,   nodev,   nochpoll, ddi_prop_op, &znd_streamtab, D_MP,  CB_REV, nodev, nodev,
};

static struct dev_ops znd_dev_ops = {
    DEVO_REV,   0,     znd_getinfo, nulldev, nulldev, znd_attach,
    znd_detach, nodev, &znd_cb_ops, nullptr, nullptr, nullptr,
};

static struct modldrv znd_modldrv = {&mod_driverops, "Linkweave aggregation-capable NIC " ZND_NAME,
                                     &znd_dev_ops};
static struct modlinkage znd_modlinkage = {MODREV_1, {&znd_modldrv, nullptr}};

/* The named kstats of an instance, in this order. */
enum {
    ZND_KS_IPACKETS,
    ZND_KS_OPACKETS,
    ZND_KS_RBYTES,
    ZND_KS_OBYTES,
    ZND_KS_IERRORS,
    ZND_KS_OERRORS,
    ZND_KS_COLLISIONS,
    ZND_KS_CRC,
    ZND_KS_NORCVBUF,
    ZND_KS_NOLINK,
    ZND_KS_NOTCOLL,
    ZND_KS_UNKNOWNS,
    ZND_KS_COUNT
};
static const struct {
    const char *name;
    uchar_t type;
} Znd_ksnames[ZND_KS_COUNT] = {
    {"ipackets64", KSTAT_DATA_UINT64},    {"opackets64", KSTAT_DATA_UINT64},
    {"rbytes64", KSTAT_DATA_UINT64},      {"obytes64", KSTAT_DATA_UINT64},
    {"ierrors", KSTAT_DATA_UINT32},       {"oerrors", KSTAT_DATA_UINT32},
    {"collisions", KSTAT_DATA_UINT32},    {"crc_err", KSTAT_DATA_UINT32},
    {"norcvbuf", KSTAT_DATA_UINT64},      {"nolink", KSTAT_DATA_UINT64},
    {"notcollecting", KSTAT_DATA_UINT64}, {"unknowns", KSTAT_DATA_UINT64},
};

static int znd_kstat_update(kstat_t *ksp, int rw)
{
    struct znd_inst *zi = (struct znd_inst *)ksp->ks_private;
    kstat_named_t *kn = KSTAT_NAMED_PTR(ksp);

    if (rw == KSTAT_WRITE)
        return EACCES;
    kn[ZND_KS_IPACKETS].value.ui64 = znd_ld(zi->zi_cnt.zc_ipackets);
    kn[ZND_KS_OPACKETS].value.ui64 = znd_ld(zi->zi_cnt.zc_opackets);
    kn[ZND_KS_RBYTES].value.ui64 = znd_ld(zi->zi_cnt.zc_rbytes);
    kn[ZND_KS_OBYTES].value.ui64 = znd_ld(zi->zi_cnt.zc_obytes);
    kn[ZND_KS_IERRORS].value.ui32 = znd_ld(zi->zi_cnt.zc_ierrors);
    kn[ZND_KS_OERRORS].value.ui32 = znd_ld(zi->zi_cnt.zc_oerrors);
    kn[ZND_KS_COLLISIONS].value.ui32 = znd_ld(zi->zi_cnt.zc_collisions);
    kn[ZND_KS_CRC].value.ui32 = znd_ld(zi->zi_cnt.zc_crc_err);
    kn[ZND_KS_NORCVBUF].value.ui64 = znd_ld(zi->zi_cnt.zc_norcvbuf);
    kn[ZND_KS_NOLINK].value.ui64 = znd_ld(zi->zi_cnt.zc_nolink);
    kn[ZND_KS_NOTCOLL].value.ui64 = znd_ld(zi->zi_cnt.zc_notcoll);
    kn[ZND_KS_UNKNOWNS].value.ui64 = znd_ld(zi->zi_cnt.zc_unknowns);
    return 0;
}

/* An unsigned option of the host's configuration, or def. */
static uint32_t znd_opt(const lwnic_conf_t *nc, const char *key, uint32_t def)
{
    const char *v = lwnic_option(nc, key);
    if (v == nullptr || *v == '\0')
        return def;
    char *end;
    // Base 0 takes the usual C prefixes: 16 and 0x10 both give 16, but 010 gives 8.
    unsigned long n = strtoul(v, &end, 0);
    // Anything left after the digits makes the whole value invalid: "12k" gives def with a
    // warning, not 12.
    if (*end != '\0') {
        cmn_err(CE_WARN, "%s%d: option %s=%s is not a number; %u is used\n", ZND_NAME,
                nc->nc_instance, key, v, def);
        return def;
    }
    return (uint32_t)n;
}

/* The style-1 node of an instance: /dev/<driver><N>, minor N + 1. */
static void znd_style1_name(char *buf, size_t len, int inst)
{
    snprintf(buf, len, "%s%d", ZND_NAME, inst);
}

/* A new instance as the host's NIC and its driver options describe it. */
static struct znd_inst *znd_inst_new(dev_info_t *dip, int inst, const lwnic_conf_t *nc)
{
    // A KM_SLEEP allocation waits for memory instead of failing, so there is no null check. The
    // memory is zeroed; below are the fields that start out otherwise.
    struct znd_inst *zi = (struct znd_inst *)kmem_zalloc(sizeof(*zi), KM_SLEEP);
    zi->zi_drv = &Znd_drv;
    zi->zi_dip = dip;
    zi->zi_inst = inst;
    // Both keys start at -1 for none, since the zero left by the allocation could be taken for a
    // key.
    zi->zi_key = -1;
    zi->zi_active_key = -1;
    memcpy(zi->zi_mac, nc->nc_mac, ZND_ADDRL);
    memcpy(zi->zi_factory, nc->nc_mac, ZND_ADDRL);
    zi->zi_mtu = nc->nc_mtu;
    zi->zi_notes = znd_opt(nc, "notify", ZND_NOTES_DEFAULT);
    // Options used as switches are reduced to 0 or 1. znd_set_aggr_avail depends on that for
    // zi_aggr_avail when it compares the old value with the new.
    zi->zi_style1 = znd_opt(nc, "style1", 0) != 0;
    zi->zi_aggr_avail = znd_opt(nc, "aggr", 1) != 0;
    zi->zi_version = znd_opt(nc, "version", LINKSET_OPS_VERSION);
    return zi;
}

/* The instance's kstat, made but not installed; DDI_FAILURE without one. */
static int znd_kstat_make(struct znd_inst *zi)
{
    char name[KSTAT_STRLEN];

    snprintf(name, sizeof(name), "%s%d", ZND_NAME, zi->zi_inst);
    // A created kstat stays invisible to readers until kstat_install, so znd_attach can still
    // delete it quietly if a later step fails. The update function and private pointer are set in
    // that interval.
    zi->zi_ksp =
        kstat_create(ZND_NAME, zi->zi_inst, name, "net", KSTAT_TYPE_NAMED, ZND_KS_COUNT, 0);
    if (zi->zi_ksp == nullptr)
        return DDI_FAILURE;
    kstat_named_t *kn = KSTAT_NAMED_PTR(zi->zi_ksp);
    for (int i = 0; i < ZND_KS_COUNT; i++)
        kstat_named_init(&kn[i], Znd_ksnames[i].name, Znd_ksnames[i].type);
    zi->zi_ksp->ks_update = znd_kstat_update;
    zi->zi_ksp->ks_private = zi;
    return DDI_SUCCESS;
}

/* The style-2 node belongs to one instance at a time; style 1 is per instance. */
static int znd_make_nodes(struct znd_drv *zd, dev_info_t *dip, struct znd_inst *zi)
{
    char name[KSTAT_STRLEN];

    // The first instance to come claims the style-2 node under the lock, and the node is created
    // after the lock is dropped. On failure the claim and any node already made stay behind;
    // znd_attach undoes both.
    mutex_enter(&zd->zd_lock);
    int first = zd->zd_nodedip == nullptr;
    if (first)
        zd->zd_nodedip = dip;
    mutex_exit(&zd->zd_lock);
    if (first &&
        ddi_create_minor_node(dip, ZND_NAME, S_IFCHR, 0, DDI_NT_NET, CLONE_DEV) != DDI_SUCCESS)
        return DDI_FAILURE;
    if (zi->zi_style1) {
        znd_style1_name(name, sizeof(name), zi->zi_inst);
        // Minor 0 is taken by the style-2 node, so instance 0 gets minor 1 and instance 3 gets
        // minor 4. znd_open and znd_getinfo subtract the 1 again.
        if (ddi_create_minor_node(dip, name, S_IFCHR, (minor_t)(zi->zi_inst + 1), DDI_NT_NET,
                                  CLONE_DEV) != DDI_SUCCESS)
            return DDI_FAILURE;
    }
    return DDI_SUCCESS;
}

static int znd_attach(dev_info_t *dip, ddi_attach_cmd_t cmd)
{
    struct znd_drv *zd = &Znd_drv;
    int inst = ddi_get_instance(dip);

    if (cmd != DDI_ATTACH || inst < 0 || inst >= ZND_MAXINST)
        return DDI_FAILURE;
    const lwnic_conf_t *nc = lwnic_lookup(ZND_NAME, inst);
    if (nc == nullptr) {
        cmn_err(CE_WARN, "%s%d: the host has no such NIC\n", ZND_NAME, inst);
        return DDI_FAILURE;
    }
    // Each step from here adds something that a later failure must undo, in reverse order: wire,
    // kstat, memory. The instance enters zd_inst last, so no stream can find one that is half
    // built.
    struct znd_inst *zi = znd_inst_new(dip, inst, nc);
    if (znd_kstat_make(zi) != DDI_SUCCESS) {
        kmem_free(zi, sizeof(*zi));
        return DDI_FAILURE;
    }
    // zi is handed over as the argument for the callbacks in Znd_beops, so it has to be filled in
    // before this call and stay allocated until lwbe_detach.
    int err = lwbe_attach(ZND_NAME, inst, &Znd_beops, zi, &zi->zi_ep);
    if (err != 0) {
        cmn_err(CE_WARN, "%s%d: cannot attach its wire (error %d)\n", ZND_NAME, inst, err);
        kstat_delete(zi->zi_ksp);
        kmem_free(zi, sizeof(*zi));
        return DDI_FAILURE;
    }
    zi->zi_link_up = lwbe_carrier(zi->zi_ep);
    zi->zi_speed_mbps = lwbe_speed(zi->zi_ep);

    if (znd_make_nodes(zd, dip, zi) != DDI_SUCCESS) {
        // The null name removes all nodes of this device. That matters when the style-2 node was
        // made and the style-1 node then failed.
        ddi_remove_minor_node(dip, nullptr);
        mutex_enter(&zd->zd_lock);
        // The claim is given up only if this instance holds it; otherwise the node belongs to
        // another instance and must keep working.
        if (zd->zd_nodedip == dip)
            zd->zd_nodedip = nullptr;
        mutex_exit(&zd->zd_lock);
        lwbe_detach(zi->zi_ep);
        kstat_delete(zi->zi_ksp);
        kmem_free(zi, sizeof(*zi));
        return DDI_FAILURE;
    }
    mutex_enter(&zd->zd_lock);
    // From here streams can find the instance. A style-1 open that comes between the creation of
    // the node and this line gets ENXIO.
    zd->zd_inst[inst] = zi;
    mutex_exit(&zd->zd_lock);
    ddi_set_driver_private(dip, zi);
    // Installed last because a reader can run znd_kstat_update at once, and that follows
    // ks_private into the finished instance.
    kstat_install(zi->zi_ksp);
    return DDI_SUCCESS;
}

static int znd_detach(dev_info_t *dip, ddi_detach_cmd_t cmd)
{
    struct znd_drv *zd = &Znd_drv;
    struct znd_inst *zi = (struct znd_inst *)ddi_get_driver_private(dip);
    dev_info_t *newnode = nullptr;

    if (cmd != DDI_DETACH || zi == nullptr)
        return DDI_FAILURE;
    mutex_enter(&zd->zd_lock);
    // A stream on this instance, bound or not, blocks the detach, since it holds a pointer to zi.
    // Style-2 streams with no instance attached do not.
    for (int m = 0; m < ZND_MAXSTR; m++) {
        if (zd->zd_str[m] != nullptr && zd->zd_str[m]->zs_inst == zi) {
            mutex_exit(&zd->zd_lock);
            return DDI_FAILURE;
        }
    }
    // The handle is taken over and cleared under zd_lock, but the unregistering waits until that
    // lock is released, because it needs zd_ctl and that comes first in the lock order.
    linkset_t *lsp = zi->zi_lsp;
    znd_st(zi->zi_lsp, (linkset_t *)nullptr);
    zd->zd_inst[zi->zi_inst] = nullptr;
    int ownnode = zd->zd_nodedip == dip;
    if (ownnode) {
        zd->zd_nodedip = nullptr;
        // The style-2 node passes to the lowest-numbered instance left: if 0 detaches while 2 and
        // 3 remain, 2 takes it. With none left zd_nodedip stays null, and the next attach claims
        // the node.
        for (int i = 0; i < ZND_MAXINST && zd->zd_nodedip == nullptr; i++) {
            if (zd->zd_inst[i] != nullptr)
                zd->zd_nodedip = zd->zd_inst[i]->zi_dip;
        }
        newnode = zd->zd_nodedip;
    }
    mutex_exit(&zd->zd_lock);

    /* No stream is attached, so nothing else of the instance is registered. */
    if (lsp != nullptr) {
        mutex_enter(&zd->zd_ctl);
        (void)linkset_unreg_dev(lsp, zi);
        mutex_exit(&zd->zd_ctl);
    }
    // The old nodes go before the heir's node is made, because both style-2 nodes have the same
    // name.
    ddi_remove_minor_node(dip, nullptr);
    if (ownnode && newnode != nullptr)
        (void)ddi_create_minor_node(newnode, ZND_NAME, S_IFCHR, 0, DDI_NT_NET, CLONE_DEV);
    // The wire and the kstat both keep a pointer to zi, so both must be gone before the memory is
    // freed.
    lwbe_detach(zi->zi_ep);
    kstat_delete(zi->zi_ksp);
    ddi_set_driver_private(dip, nullptr);
    kmem_free(zi, sizeof(*zi));
    return DDI_SUCCESS;
}

static int znd_getinfo(dev_info_t *, ddi_info_cmd_t cmd, void *arg, void **result)
{
    struct znd_drv *zd = &Znd_drv;
    minor_t minor = getminor((dev_t)(uintptr_t)arg);

    switch (cmd) {
    // Whatever the minor, the answer is the device that currently owns the style-2 node. The query
    // fails once no instance is left.
    case DDI_INFO_DEVT2DEVINFO:
        *result = zd->zd_nodedip;
        return zd->zd_nodedip != nullptr ? DDI_SUCCESS : DDI_FAILURE;
    // Minor 3 gives instance 2. Minor 0 and minors above ZND_MAXINST, which name no style-1 node,
    // report instance 0.
    case DDI_INFO_DEVT2INSTANCE:
        *result = (void *)(uintptr_t)(minor >= 1 && minor <= ZND_MAXINST ? minor - 1 : 0);
        return DDI_SUCCESS;
    }
    return DDI_FAILURE;
}

/*
 * Every open is a clone open.  The node's minor tells the style: 0 is the
 * style-2 node, N + 1 the style-1 node of instance N.
 */
static int znd_open(queue_t *rq, dev_t *devp, int, int sflag, cred_t *credp)
{
    struct znd_drv *zd = &Znd_drv;
    minor_t node = getminor(*devp);

    if (rq->q_ptr != nullptr)
        return 0;
    if (sflag == MODOPEN)
        return EINVAL;
    struct znd_str *zs = (struct znd_str *)kmem_zalloc(sizeof(*zs), KM_SLEEP);
    mutex_enter(&zd->zd_lock);
    struct znd_inst *zi = nullptr;
    if (node != 0) {
        zi = node <= ZND_MAXINST ? zd->zd_inst[node - 1] : nullptr;
        if (zi == nullptr || !zi->zi_style1) {
            mutex_exit(&zd->zd_lock);
            kmem_free(zs, sizeof(*zs));
            return ENXIO;
        }
    }
    int m;
    for (m = 0; m < ZND_MAXSTR; m++) {
        if (zd->zd_str[m] == nullptr)
            break;
    }
    if (m == ZND_MAXSTR) {
        mutex_exit(&zd->zd_lock);
        kmem_free(zs, sizeof(*zs));
        return ENOSR;
    }
    zs->zs_drv = zd;
    zs->zs_rq = rq;
    zs->zs_minor = (minor_t)(ZND_MINOR_BASE + m);
    zs->zs_priv = credp != nullptr && drv_priv(credp) == 0;
    zs->zs_style = zi != nullptr ? DL_STYLE1 : DL_STYLE2;
    zs->zs_inst = zi;
    zs->zs_state = zi != nullptr ? DL_UNBOUND : DL_UNATTACHED;
    zd->zd_str[m] = zs;
    mutex_exit(&zd->zd_lock);
    rq->q_ptr = WR(rq)->q_ptr = zs;
    *devp = makedevice(getmajor(*devp), zs->zs_minor);
    qprocson(rq);
    /*
     * The stream head holds a batch of frames for its reader, so that one
     * read takes many (a head of a few frames makes a fast reader wait on
     * every one).
     */
    mblk_t *so = allocb(sizeof(struct stroptions), BPRI_MED);
    if (so != nullptr) {
        DB_TYPE(so) = M_SETOPTS;
        struct stroptions *o = (struct stroptions *)so->b_rptr;
        memset(o, 0, sizeof(*o));
        o->so_flags = SO_HIWAT | SO_LOWAT;
        o->so_hiwat = ZND_HEAD_HIWAT;
        o->so_lowat = ZND_HEAD_HIWAT / 4;
        so->b_wptr += sizeof(*o);
        putnext(rq, so);
    }
    return 0;
}

static int znd_close(queue_t *rq, int, cred_t *)
{
    struct znd_drv *zd = &Znd_drv;
    struct znd_str *zs = (struct znd_str *)rq->q_ptr;

    /* Withdraw from linkset first: it must hold no handle of a closed stream. */
    mutex_enter(&zd->zd_ctl);
    mutex_enter(&zd->zd_lock);
    linkset_t *reg = zs->zs_reg;
    int owner = zs->zs_inst != nullptr && zs->zs_inst->zi_aggr_str == zs;
    mutex_exit(&zd->zd_lock);
    if (reg != nullptr)
        (void)znd_str_register(zs, reg, 0);
    if (owner)
        znd_unaggr(zs->zs_inst);
    mutex_exit(&zd->zd_ctl);

    qprocsoff(rq);
    mutex_enter(&zd->zd_lock);
    if (zs->zs_inst != nullptr) {
        for (uint32_t i = 0; i < zs->zs_nmulti; i++)
            znd_filter_del(zs->zs_inst, zs->zs_multi[i]);
    }
    zd->zd_str[zs->zs_minor - ZND_MINOR_BASE] = nullptr;
    mutex_exit(&zd->zd_lock);
    flushq(rq, FLUSHALL);
    flushq(WR(rq), FLUSHALL);
    znd_resume_held(zs); /* what waited for this stream goes elsewhere or is dropped */
    rq->q_ptr = WR(rq)->q_ptr = nullptr;
    kmem_free(zs, sizeof(*zs));
    return 0;
}

/*
 * Frames, indications and replies go up from here, in the order they were
 * queued (the kernel never runs one queue's service procedure twice at once).
 */
static int znd_rsrv(queue_t *rq)
{
    mblk_t *mp;

    while ((mp = getq(rq)) != nullptr) {
        if (DB_TYPE(mp) >= QPCTL || canputnext(rq)) {
            putnext(rq, mp);
        } else {
            putbq(rq, mp); /* the stream above back-enables this queue */
            break;
        }
    }
    /*
     * Room was made: the wires held for this stream deliver again (what
     * finds the queue still full is held once more).
     */
    if (rq->q_ptr != nullptr)
        znd_resume_held((struct znd_str *)rq->q_ptr);
    return 0;
}

int znd_hold_or_drop(struct znd_inst *zi, struct znd_str *zs, int group, const mblk_t *fr)
{
    /* A group frame may have gone up other streams already: it is not offered again. */
    uint64_t bytes, frames = znd_frames_of(fr, &bytes);
    if (zi != nullptr && !group && lwbe_rx_hold(zi->zi_ep) == 0) {
        zs->zs_held |= 1ull << zi->zi_inst;
        /* It is received when it comes again (whole, as it was held). */
        znd_count(zi->zi_cnt.zc_ipackets, ~frames + 1);
        znd_count(zi->zi_cnt.zc_rbytes, ~bytes + 1);
        return 1;
    }
    if (zi != nullptr)
        znd_count(zi->zi_cnt.zc_norcvbuf, frames);
    return 0;
}

uint64_t znd_frames_of(const mblk_t *fr, uint64_t *bytes)
{
    lwseg_t sg = {DB_LSOMSS(fr), DB_LSOTYPE(fr), DB_CKSUMFLAGS(fr)};
    lwseg_layout_t sl;
    *bytes = MBLKL(fr);
    if (sg.sg_mss == 0 || lwseg_parse(&sg, fr->b_rptr, MBLKL(fr), ZND_HDRL, 0xffff, &sl) != 0)
        return 1;
    *bytes = (uint64_t)sl.sl_pieces * sl.sl_hdr + (sl.sl_len - sl.sl_hdr);
    return (uint64_t)sl.sl_pieces;
}

void znd_resume_held(struct znd_str *zs)
{
    struct znd_drv *zd = zs->zs_drv;
    lwbe_endpoint_t *eps[ZND_MAXINST];
    int n = 0;

    mutex_enter(&zd->zd_lock);
    uint64_t held = zs->zs_held;
    zs->zs_held = 0;
    for (int i = 0; held != 0 && i < ZND_MAXINST; i++) {
        if ((held & (1ull << i)) != 0 && zd->zd_inst[i] != nullptr)
            eps[n++] = zd->zd_inst[i]->zi_ep;
    }
    mutex_exit(&zd->zd_lock);
    for (int i = 0; i < n; i++)
        lwbe_rx_resume(eps[i]);
}

void znd_putup(struct znd_str *zs, mblk_t *mp)
{
    // The message is consumed in either case: queued, or freed if there is no queue or putq fails.
    // Room is not tested here, so a sender whose frames may be dropped asks znd_can_putup first.
    if (zs->zs_rq == nullptr || putq(zs->zs_rq, mp) == 0)
        freemsg(mp);
}

int znd_set_aggr_avail(int instance, int avail)
{
    struct znd_drv *zd = &Znd_drv;

    mutex_enter(&zd->zd_lock);
    struct znd_inst *zi = instance >= 0 && instance < ZND_MAXINST ? zd->zd_inst[instance] : nullptr;
    if (zi == nullptr) {
        mutex_exit(&zd->zd_lock);
        return ENXIO;
    }
    // Reduced to 0 or 1 to be comparable with the stored value: a call with 5 while 1 is stored is
    // no change and sends no note.
    avail = avail != 0;
    if (zi->zi_aggr_avail != avail) {
        zi->zi_aggr_avail = avail;
        // Sent with zd_lock still held, so the notes of two callers go out in the order of their
        // changes.
        znd_notify_all(zi, avail ? DL_NOTE_AGGR_AVAIL : DL_NOTE_AGGR_UNAVAIL);
    }
    mutex_exit(&zd->zd_lock);
    return 0;
}

int znd_get_linkinfo(int instance, struct znd_linkinfo *out)
{
    struct znd_drv *zd = &Znd_drv;

    mutex_enter(&zd->zd_lock);
    struct znd_inst *zi = instance >= 0 && instance < ZND_MAXINST ? zd->zd_inst[instance] : nullptr;
    if (zi == nullptr) {
        mutex_exit(&zd->zd_lock);
        return ENXIO;
    }
    // Without a linkset handle the key is reported as -1, whatever zi_key still holds. The fields
    // are copied under one hold of the lock, so they belong together.
    out->zl_key = zi->zi_lsp != nullptr ? zi->zi_key : -1;
    out->zl_active_key = zi->zi_active_key;
    out->zl_qos = zi->zi_qos;
    out->zl_last_note = zi->zi_last_note;
    out->zl_activations = zi->zi_activations;
    out->zl_qos_calls = zi->zi_qos_calls;
    out->zl_notes_up = zi->zi_notes_up;
    out->zl_notes_down = zi->zi_notes_down;
    mutex_exit(&zd->zd_lock);
    return 0;
}

static int _init(void)
{
    struct znd_drv *zd = &Znd_drv;

    memset(zd, 0, sizeof(*zd));
    zd->zd_name = ZND_NAME;
    mutex_init(&zd->zd_lock, nullptr, MUTEX_DRIVER, nullptr);
    mutex_init(&zd->zd_ctl, nullptr, MUTEX_DRIVER, nullptr);
    // Comes last because the driver can be called as soon as it is installed, and its entry points
    // use the locks and tables prepared above. If it fails, the locks are destroyed again.
    int rc = mod_install(&znd_modlinkage);
    if (rc != 0) {
        mutex_destroy(&zd->zd_ctl);
        mutex_destroy(&zd->zd_lock);
    }
    return rc;
}

static int _fini(void)
{
    // If the removal is refused the driver is still in use, so the locks have to stay. They go
    // only after mod_remove has succeeded.
    int rc = mod_remove(&znd_modlinkage);
    if (rc == 0) {
        mutex_destroy(&Znd_drv.zd_ctl);
        mutex_destroy(&Znd_drv.zd_lock);
    }
    return rc;
}

static int _info(struct modinfo *modinfop)
{
    return mod_info(&znd_modlinkage, modinfop);
}

} // namespace ZND_DRIVER

// Stands outside the namespace so that its symbol is just the pasted name. The explicit extern is
// needed because a const object at this level is otherwise local to its source file in C++.
extern const struct lw_module ZND_MODULE = {ZND_NAME, ZND_DRIVER::_init, ZND_DRIVER::_fini,
                                            ZND_DRIVER::_info};
