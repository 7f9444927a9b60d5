/*
 * spmux: the module and its device: tunables and registries, module
 * linkage, attach and detach, the queue tables, and the clone open and the
 * close of a control stream; the small helpers every file shares
 * (rate-limited notes, addresses as text, command names).
 */
#include <stdio.h>
#include <string.h>

#include "spmux.h"

namespace spmux
{

/* Tunables and constants. */
int32_t spmux_debug = 0;
int32_t Doing_plumbing = 0;
int32_t Maxlinks = AGGR_MAXLINKS;
uint16_t Port_priority = 4096;
uint16_t System_priority = 4096;
const uint8_t etherbroadcastaddr[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const uint8_t etherzeroaddr[6] = {0, 0, 0, 0, 0, 0};
dev_info_t *spmux_dip = NULL;

/* Registries. */
aggr_stream *Strlstp = NULL;
aggregator *Aggrlstp = NULL;
aggr_port_t *Pending_portlstp = NULL;
aggr_port_t *Portlstp = NULL;
aggr_port_t *Deleted_portlstp = NULL;
kmutex_t spmuxstruplock;
kmutex_t strlst_lock;
krwlock_t aggrlst_lock;
krwlock_t portlst_lock;
kmutex_t pending_portlock;
kmutex_t deleted_portlock;
aggr_ioc_info ioc_info;
uint64_t Aggr_serial;

/* lbolt + 1 of the last message of each kind (0: never). */
static clock_t Note_last[AGGR_NOTE_KINDS];

bool aggr_note_ok(aggr_note_kind kind)
{
    clock_t now = ddi_get_lbolt();
    clock_t prev = Note_last[kind];

    if (prev != 0 && now - (prev - 1) < drv_usectohz(1000000))
        return false;
    Note_last[kind] = now + 1;
    return true;
}

void aggr_note_reset(void)
{
    memset(Note_last, 0, sizeof(Note_last));
}

/* "xx:xx:xx:xx:xx:xx" and its terminator. */
static char eprintbuf[ETHER_PRINT_LEN];

const char *ether_sprint(const uint8_t *addr, char *buf)
{
    snprintf(buf, ETHER_PRINT_LEN, "%x:%x:%x:%x:%x:%x", addr[0], addr[1], addr[2], addr[3], addr[4],
             addr[5]);
    return buf;
}

const char *ether_print(const uint8_t *addr)
{
    return ether_sprint(addr, eprintbuf);
}

const char *aggr_cmd_str(int32_t cmd)
{
    switch (cmd) {
    case AGGR_IOC_SETAGGR:
        return "AGGR_IOC_SETAGGR";
    case AGGR_IOC_ADDAGGR:
        return "AGGR_IOC_ADDAGGR";
    case AGGR_IOC_REMAGGR:
        return "AGGR_IOC_REMAGGR";
    case AGGR_IOC_MODAGGR:
        return "AGGR_IOC_MODAGGR";
    case AGGR_IOC_SETUNAGGR:
        return "AGGR_IOC_SETUNAGGR";
    case AGGR_IOC_CONTROL_STREAM:
        return "AGGR_IOC_CONTROL_STREAM";
    case AGGR_IOC_GETCONF:
        return "AGGR_IOC_GETCONF";
    case AGGR_IOC_GETLACP:
        return "AGGR_IOC_GETLACP";
    case AGGR_IOC_GETHASH:
        return "AGGR_IOC_GETHASH";
    case AGGR_IOC_GETPOLICYARR:
        return "AGGR_IOC_GETPOLICYARR";
    default:
        /* GETMUXID too: it never appears in a message. */
        return "<unknown aggr command>";
    }
}

static int spmux_open(queue_t *rq, dev_t *devp, int oflag, int sflag, cred_t *credp);
static int spmux_close(queue_t *rq, int oflag, cred_t *credp);
static int spmux_attach(dev_info_t *dip, ddi_attach_cmd_t cmd);
static int spmux_detach(dev_info_t *dip, ddi_detach_cmd_t cmd);
static int spmux_info(dev_info_t *dip, ddi_info_cmd_t cmd, void *arg, void **result);

static struct module_info spmux_minfo = {
    0,       /* mi_idnum */
    "spmux", /* mi_idname */
    0,       /* mi_minpsz */
    INFPSZ,  /* mi_maxpsz */
    5120,    /* mi_hiwat */
    1024,    /* mi_lowat */
};

/* Upper read: answers go straight to the stream head; the service only drains. */
static struct qinit spmux_urinit = {NULL, spmux_ursrv,  spmux_open, spmux_close,
                                    NULL, &spmux_minfo, NULL};
/* Upper write: control ioctls and flushes from the command. */
static struct qinit spmux_uwinit = {spmux_uwput, NULL, NULL, NULL, NULL, &spmux_minfo, NULL};
/* Lower read: everything a network driver sends up. */
static struct qinit spmux_lrinit = {spmux_lrput, spmux_lrsrv, NULL, NULL, NULL, &spmux_minfo, NULL};
/* Lower write: messages go down with putnext; the service back-enables the upper side. */
static struct qinit spmux_lwinit = {NULL, spmux_lwsrv, NULL, NULL, NULL, &spmux_minfo, NULL};

static struct streamtab spmux_streamtab = {&spmux_urinit, &spmux_uwinit, &spmux_lrinit,
                                           &spmux_lwinit};

/* One inner perimeter for the whole module: one procedure at a time. */
static struct cb_ops cb_spmux_ops = {
    nulldev,          /* cb_open: the streamtab opens */
    nulldev,          /* cb_close */
    nodev,            /* cb_strategy */
    nodev,            /* cb_print */
    nodev,            /* cb_dump */
    nodev,            /* cb_read */
    nodev,            /* cb_write */
    nodev,            /* cb_ioctl */
    nodev,            /* cb_devmap */
    nodev,            /* cb_mmap */
    nodev,            /* cb_segmap */
    nochpoll,         /* cb_chpoll */
    ddi_prop_op,      /* cb_prop_op */
    &spmux_streamtab, /* cb_str */
    D_MP | D_MTPERMOD,
    CB_REV,
    nodev, /* cb_aread */
    nodev, /* cb_awrite */
};

static struct dev_ops spmux_ops = {
    DEVO_REV,      0,    /* devo_refcnt */
    spmux_info,          /* devo_getinfo */
    nulldev,             /* devo_identify */
    nulldev,             /* devo_probe */
    spmux_attach,        /* devo_attach */
    spmux_detach,        /* devo_detach */
    nodev,               /* devo_reset */
    &cb_spmux_ops, NULL, /* devo_bus_ops */
    NULL,                /* devo_power */
    NULL,                /* devo_quiesce */
};

static struct modldrv modldrv = {
    &mod_driverops,
    "Linkweave Slow Proto MUX v1.39",
    &spmux_ops,
};

static struct modlinkage modlinkage = {MODREV_1, {&modldrv, NULL}};

/* Whether any registry still holds a record: the module must stay. */
static bool spmux_registries_busy(void)
{
    bool busy;

    mutex_enter(&strlst_lock);
    busy = Strlstp != NULL;
    mutex_exit(&strlst_lock);
    rw_enter(&aggrlst_lock, RW_READER);
    busy = busy || Aggrlstp != NULL;
    rw_exit(&aggrlst_lock);
    rw_enter(&portlst_lock, RW_READER);
    busy = busy || Portlstp != NULL;
    rw_exit(&portlst_lock);
    mutex_enter(&pending_portlock);
    busy = busy || Pending_portlstp != NULL;
    mutex_exit(&pending_portlock);
    mutex_enter(&deleted_portlock);
    busy = busy || Deleted_portlstp != NULL;
    mutex_exit(&deleted_portlock);
    return busy;
}

static void spmux_locks_init(void)
{
    mutex_init(&spmuxstruplock, NULL, MUTEX_DRIVER, NULL);
    mutex_init(&strlst_lock, NULL, MUTEX_DRIVER, NULL);
    rw_init(&aggrlst_lock, NULL, RW_DRIVER, NULL);
    rw_init(&portlst_lock, NULL, RW_DRIVER, NULL);
    mutex_init(&pending_portlock, NULL, MUTEX_DRIVER, NULL);
    mutex_init(&deleted_portlock, NULL, MUTEX_DRIVER, NULL);
    mutex_init(&ioc_info.ioc_lock, NULL, MUTEX_DRIVER, NULL);
    cv_init(&ioc_info.ioc_cv, NULL, CV_DRIVER, NULL);
}

static void spmux_locks_destroy(void)
{
    cv_destroy(&ioc_info.ioc_cv);
    mutex_destroy(&ioc_info.ioc_lock);
    mutex_destroy(&deleted_portlock);
    mutex_destroy(&pending_portlock);
    rw_destroy(&portlst_lock);
    rw_destroy(&aggrlst_lock);
    mutex_destroy(&strlst_lock);
    mutex_destroy(&spmuxstruplock);
}

int _init(void)
{
    int err;

    if (aggr_debug_above(9))
        cmn_err(CE_CONT, "_init\n");
    spmux_locks_init();
    /*
     * Nothing of an earlier load may be read again: a machine halted with
     * records left freed them wholesale, and the next boot in the same
     * process starts here.
     */
    Strlstp = NULL;
    Aggrlstp = NULL;
    Pending_portlstp = NULL;
    Portlstp = NULL;
    Deleted_portlstp = NULL;
    spmux_dip = NULL;
    Aggr_serial = 0;
    Aggr_sent_ioc_id = 0;
    ioc_info.ioc_busy = 0;
    ioc_info.ioc_mp = NULL;
    ioc_info.ioc_cmd_pending = 0;
    ioc_info.ioc_failed = 0;
    ioc_info.ioc_stream = NULL;
    ioc_info.ioc_port = NULL;
    ioc_info.ioc_down_id = 0;
    ioc_info.ioc_timer = NULL;
    aggr_note_reset();
    lacp_module_init();
    err = mod_install(&modlinkage);
    if (err != 0)
        spmux_locks_destroy();
    return err;
}

int _fini(void)
{
    int err;

    if (aggr_debug_above(9))
        cmn_err(CE_CONT, "_fini\n");
    if (spmux_registries_busy())
        return EBUSY;
    err = mod_remove(&modlinkage);
    if (err != 0)
        return err;
    spmux_locks_destroy();
    return 0;
}

int _info(struct modinfo *modinfop)
{
    if (aggr_debug_above(9))
        cmn_err(CE_CONT, "_info\n");
    return mod_info(&modlinkage, modinfop);
}

static int spmux_attach(dev_info_t *dip, ddi_attach_cmd_t cmd)
{
    if (aggr_debug_above(9))
        cmn_err(CE_CONT, "spmux_attach:\n");
    if (cmd != DDI_ATTACH)
        return DDI_FAILURE;
    if (ddi_create_minor_node(dip, "spmux", S_IFCHR, (minor_t)ddi_get_instance(dip), DDI_PSEUDO,
                              CLONE_DEV) != DDI_SUCCESS) {
        ddi_remove_minor_node(dip, NULL);
        return DDI_FAILURE;
    }
    spmux_dip = dip;
    return DDI_SUCCESS;
}

static int spmux_detach(dev_info_t *dip, ddi_detach_cmd_t cmd)
{
    if (aggr_debug_above(9))
        cmn_err(CE_CONT, "spmux_detach:\n");
    if (cmd == DDI_SUSPEND)
        return DDI_SUCCESS;
    if (cmd != DDI_DETACH)
        return DDI_FAILURE;
    if (spmux_registries_busy())
        return DDI_FAILURE;
    ddi_remove_minor_node(dip, NULL);
    spmux_dip = NULL;
    return DDI_SUCCESS;
}

static int spmux_info(dev_info_t *, ddi_info_cmd_t cmd, void *arg, void **result)
{
    switch (cmd) {
    case DDI_INFO_DEVT2DEVINFO:
        if (spmux_dip == NULL)
            return DDI_FAILURE;
        *result = spmux_dip;
        return DDI_SUCCESS;
    case DDI_INFO_DEVT2INSTANCE:
        *result = (void *)(uintptr_t)getminor((dev_t)(uintptr_t)arg);
        return DDI_SUCCESS;
    default:
        return DDI_FAILURE;
    }
}

aggr_stream *aggr_find_stream(aggr_stream *strp)
{
    aggr_stream *s;

    for (s = Strlstp; s != NULL; s = s->next) {
        if (s == strp)
            return s;
    }
    return NULL;
}

/*
 * Clone open: the new stream takes the lowest minor number not in use.
 * Strlstp is sorted by minor, so the first record whose minor exceeds the
 * count of records before it marks the gap.
 */
static int spmux_open(queue_t *rq, dev_t *devp, int oflag, int sflag, cred_t *)
{
    aggr_stream **pp;
    aggr_stream *strp;
    minor_t minor = 0;
    int err = 0;

    if (aggr_debug_above(9))
        cmn_err(CE_CONT, "spmux_open: rq=%p devp=%p oflag=%x sflag=%x\n", (void *)rq, (void *)devp,
                oflag, sflag);
    if (sflag != CLONEOPEN)
        return EINVAL;

    mutex_enter(&spmuxstruplock);
    mutex_enter(&strlst_lock);
    for (pp = &Strlstp; *pp != NULL && (*pp)->minor <= minor; pp = &(*pp)->next)
        minor++;
    *devp = makedevice(getmajor(*devp), minor);
    if (rq->q_ptr != NULL) {
        err = EBUSY;
    } else if ((strp = (aggr_stream *)kmem_zalloc(sizeof(*strp), KM_NOSLEEP)) == NULL) {
        err = ENOMEM;
    } else {
        strp->minor = minor;
        strp->rq = rq;
        mutex_init(&strp->str_lock, NULL, MUTEX_DRIVER, NULL);
        strp->next = *pp;
        *pp = strp;
        rq->q_ptr = strp;
        WR(rq)->q_ptr = strp;
    }
    mutex_exit(&strlst_lock);
    mutex_exit(&spmuxstruplock);
    qprocson(rq);
    return err;
}

/* Forgets every port's reference to a control stream that is going away. */
static void aggr_forget_stream_ports(aggr_stream *strp)
{
    aggr_port_t *port;

    mutex_enter(&pending_portlock);
    for (port = Pending_portlstp; port != NULL; port = port->next) {
        if (port->strp == strp)
            port->strp = NULL;
    }
    mutex_exit(&pending_portlock);
    rw_enter(&portlst_lock, RW_WRITER);
    for (port = Portlstp; port != NULL; port = port->next) {
        if (port->strp == strp)
            port->strp = NULL;
    }
    rw_exit(&portlst_lock);
    mutex_enter(&deleted_portlock);
    for (port = Deleted_portlstp; port != NULL; port = port->next) {
        if (port->strp == strp)
            port->strp = NULL;
    }
    mutex_exit(&deleted_portlock);
}

/*
 * Close of a control stream.  Lower streams linked with I_PLINK stay, and so
 * do the aggregations.  A request parked for this stream forgets it, so its
 * completion frees the parked message instead of answering a stream that
 * may reuse the record.
 */
static int spmux_close(queue_t *rq, int, cred_t *)
{
    aggr_stream *strp = (aggr_stream *)rq->q_ptr;
    aggr_stream **pp;

    if (aggr_debug_above(9))
        cmn_err(CE_CONT, "spmux_close: rq=%p wq=%p\n", (void *)rq, (void *)WR(rq));
    qprocsoff(rq);
    mutex_enter(&spmuxstruplock);
    mutex_enter(&strlst_lock);
    for (pp = &Strlstp; *pp != NULL; pp = &(*pp)->next) {
        if (*pp == strp) {
            *pp = strp->next;
            break;
        }
    }
    mutex_exit(&strlst_lock);
    if (strp != NULL) {
        mutex_enter(&ioc_info.ioc_lock);
        if (ioc_info.ioc_stream == strp)
            ioc_info.ioc_stream = NULL;
        mutex_exit(&ioc_info.ioc_lock);
        aggr_forget_stream_ports(strp);
        mutex_destroy(&strp->str_lock);
        kmem_free(strp, sizeof(*strp));
    }
    rq->q_ptr = NULL;
    WR(rq)->q_ptr = NULL;
    mutex_exit(&spmuxstruplock);
    aggr_qenable_lower();
    return 0;
}

} // namespace spmux

extern const struct lw_module spmux_module = {"spmux", spmux::_init, spmux::_fini, spmux::_info};
