/*
 * spmux: the control interface of an upper stream.  The privilege rule, the
 * link ioctls that create and destroy port records, the one-request gate with
 * its parking, and the two small sub-commands GETMUXID and CONTROL_STREAM.
 */
#include <string.h>

#include <sys/stropts.h>

#include "spmux.h"

namespace spmux
{

/* Whole record each sub-command 6 to 10 carries; 1 to 5 check their own. */
static size_t aggr_ioc_record_len(int32_t cmd)
{
    return cmd >= AGGR_IOC_GETMUXID ? aggr_ioc_reclen(cmd) : 0;
}

void *aggr_ioc_record(mblk_t *mp, size_t len)
{
    mblk_t *dp = mp->b_cont;

    if (dp == NULL || MBLKL(dp) < len)
        return NULL;
    if ((uintptr_t)dp->b_rptr % alignof(aggr_req) != 0)
        return NULL;
    return dp->b_rptr;
}

void aggr_devname_copy(char *dst, const char *src)
{
    /* At most 15 characters and a terminator; the rest of the field is zero. */
    memset(dst, 0, AGGR_DEVNAMELEN);
    memcpy(dst, src, strnlen(src, AGGR_DEVNAMELEN - 1));
}

void aggr_port_free(aggr_port_t *port)
{
    mblk_t *mp;

    /* A callout left behind would run on freed memory; LACP kstats would outlive the port. */
    lacp_port_fini(port);
    if (port->dlpi_timer != NULL)
        (void)untimeout(port->dlpi_timer);
    while ((mp = port->dlpi_waitq) != NULL) {
        port->dlpi_waitq = mp->b_next;
        mp->b_next = NULL;
        freemsg(mp);
    }
    if (port->unbind_mp != NULL)
        freemsg(port->unbind_mp);
    if (port->detach_mp != NULL)
        freemsg(port->detach_mp);
    mutex_destroy(&port->port_lock);
    kmem_free(port, sizeof(*port));
}

/*
 * Entry from the upper write put procedure.  Queries (6, 8, 9, 10) are open to
 * every user; everything else needs privilege.
 */
void aggr_ioctl(queue_t *q, mblk_t *mp)
{
    struct iocblk *iocp;
    int32_t cmd;

    if (MBLKL(mp) < sizeof(struct iocblk)) {
        cmn_err(CE_WARN, "aggr_ioctl: wq=%p: short M_IOCTL discarded\n", (void *)q);
        freemsg(mp);
        return;
    }
    iocp = (struct iocblk *)mp->b_rptr;
    if (iocp->ioc_cmd != AGGR_IOC) {
        if (drv_priv(iocp->ioc_cr) != 0) {
            miocnak(q, mp, 0, EPERM);
            return;
        }
        aggr_ioc(q, mp);
        return;
    }
    /* The record must come with the request: the driver cannot copy it in. */
    if (iocp->ioc_count == TRANSPARENT || mp->b_cont == NULL || MBLKL(mp->b_cont) < sizeof(cmd)) {
        miocnak(q, mp, 0, EINVAL);
        return;
    }
    memcpy(&cmd, mp->b_cont->b_rptr, sizeof(cmd));
    switch (cmd) {
    case AGGR_IOC_GETMUXID:
    case AGGR_IOC_GETCONF:
    case AGGR_IOC_GETLACP:
    case AGGR_IOC_GETHASH:
        aggr_str_ioc(q, mp, cmd);
        return;
    default:
        if (drv_priv(iocp->ioc_cr) != 0) {
            miocnak(q, mp, 0, EPERM);
            return;
        }
        aggr_str_ioc(q, mp, cmd);
        return;
    }
}

void aggr_ioc(queue_t *q, mblk_t *mp)
{
    struct iocblk *iocp = (struct iocblk *)mp->b_rptr;

    switch (iocp->ioc_cmd) {
    case I_LINK:
    case I_PLINK:
        aggr_ioc_link(q, mp);
        break;
    case I_UNLINK:
    case I_PUNLINK:
        aggr_ioc_unlink(q, mp);
        break;
    default:
        if (aggr_debug_above(8))
            cmn_err(CE_NOTE, "I_UNKNOWN: %x\n", iocp->ioc_cmd);
        miocnak(q, mp, 0, EINVAL);
        break;
    }
}

/*
 * Takes the gate and dispatches.  GETMUXID, GETCONF and GETLACP answer at
 * once and the gate is released here; every other handler owns the gate from
 * then on and releases it when it answers.
 */
void aggr_str_ioc(queue_t *q, mblk_t *mp, int32_t cmd)
{
    size_t len;

    mutex_enter(&ioc_info.ioc_lock);
    if (ioc_info.ioc_busy) {
        mutex_exit(&ioc_info.ioc_lock);
        miocnak(q, mp, 0, EBUSY);
        return;
    }
    ioc_info.ioc_busy = 1;
    mutex_exit(&ioc_info.ioc_lock);

    len = aggr_ioc_record_len(cmd);
    if (len != 0 && aggr_ioc_record(mp, len) == NULL) {
        /* A GETCONF or GETLACP refusal carries the size of its reply. */
        int count = (cmd == AGGR_IOC_GETCONF || cmd == AGGR_IOC_GETLACP) ? (int)len : 0;
        if (aggr_debug_above(8))
            cmn_err(CE_NOTE, "%s: Invalid ioctl length = %lu\n", aggr_cmd_str(cmd),
                    (unsigned long)(mp->b_cont != NULL ? MBLKL(mp->b_cont) : 0));
        miocnak(q, mp, count, EINVAL);
        aggr_release_ioctl_lock();
        return;
    }

    switch (cmd) {
    case AGGR_IOC_SETAGGR:
    case AGGR_IOC_ADDAGGR:
    case AGGR_IOC_MODAGGR:
        aggr_ioc_setaggr(cmd, q, mp);
        break;
    case AGGR_IOC_REMAGGR:
    case AGGR_IOC_SETUNAGGR:
        aggr_ioc_setunaggr(cmd, q, mp);
        break;
    case AGGR_IOC_GETMUXID:
        aggr_ioc_getmuxid(q, mp);
        aggr_release_ioctl_lock();
        break;
    case AGGR_IOC_CONTROL_STREAM:
        aggr_ioc_controlstream(q, mp);
        break;
    case AGGR_IOC_GETCONF:
        aggr_ioc_getconf(q, mp);
        aggr_release_ioctl_lock();
        break;
    case AGGR_IOC_GETLACP:
        aggr_ioc_getlacp(q, mp);
        aggr_release_ioctl_lock();
        break;
    case AGGR_IOC_GETHASH:
        aggr_ioc_gethash(q, mp);
        break;
    case AGGR_IOC_GETPOLICYARR:
        /* No policy table is kept here: the command knows its drivers' policies. */
        miocnak(q, mp, 0, ENOTSUP);
        aggr_release_ioctl_lock();
        break;
    default:
        if (aggr_debug_above(8))
            cmn_err(CE_NOTE, "unknown AGGR_IOC ioctl %x\n", cmd);
        miocnak(q, mp, 0, EINVAL);
        aggr_release_ioctl_lock();
        break;
    }
}

/* Forgets the wait timer of the parked request; ioc_lock held.  Returns it for untimeout. */
static timeout_id_t aggr_ioc_take_timer(void)
{
    timeout_id_t tid = ioc_info.ioc_timer;

    ioc_info.ioc_timer = NULL;
    return tid;
}

void aggr_release_ioctl_lock(void)
{
    timeout_id_t tid;

    mutex_enter(&ioc_info.ioc_lock);
    ioc_info.ioc_mp = NULL;
    ioc_info.ioc_stream = NULL;
    ioc_info.ioc_port = NULL;
    ioc_info.ioc_down_id = 0;
    ioc_info.ioc_cmd_pending = 0;
    ioc_info.ioc_failed = 0;
    ioc_info.ioc_busy = 0;
    tid = aggr_ioc_take_timer();
    cv_broadcast(&ioc_info.ioc_cv);
    mutex_exit(&ioc_info.ioc_lock);
    if (tid != NULL)
        (void)untimeout(tid);
}

/*
 * A driver that never answers the question of a parked request must not
 * hold the gate for ever: the request fails with ETIME, the gate is free,
 * and an answer that comes later finds nothing parked for it.
 */
static void aggr_ioc_timeout(void *)
{
    aggr_port_t *port;
    int32_t cmd;
    char dev[AGGR_DEVNAMELEN];

    mutex_enter(&ioc_info.ioc_lock);
    ioc_info.ioc_timer = NULL;
    port = ioc_info.ioc_busy && ioc_info.ioc_mp != NULL ? ioc_info.ioc_port : NULL;
    cmd = ioc_info.ioc_cmd_pending;
    mutex_exit(&ioc_info.ioc_lock);
    if (port == NULL)
        return;
    memcpy(dev, port->devname, sizeof(dev));
    cmn_err(CE_NOTE, "trunk: %s: no answer from driver %s in %d seconds\n", aggr_cmd_str(cmd), dev,
            (int)(AGGR_IOC_WAIT_US / 1000000));
    if (cmd == AGGR_IOC_CONTROL_STREAM)
        aggr_controlstream_undo(port);
    aggr_ioc_complete(0, ETIME);
}

void aggr_ioc_park(int32_t cmd, mblk_t *mp, aggr_stream *strp, aggr_port_t *port)
{
    timeout_id_t tid = NULL;

    if (port != NULL)
        tid = timeout(aggr_ioc_timeout, NULL, drv_usectohz(AGGR_IOC_WAIT_US));
    mutex_enter(&ioc_info.ioc_lock);
    ioc_info.ioc_failed = 0;
    ioc_info.ioc_mp = mp;
    ioc_info.ioc_cmd_pending = cmd;
    ioc_info.ioc_stream = strp;
    ioc_info.ioc_port = port;
    ioc_info.ioc_down_id = 0;
    ioc_info.ioc_timer = tid;
    mutex_exit(&ioc_info.ioc_lock);
}

void aggr_ioc_sent(uint_t id)
{
    mutex_enter(&ioc_info.ioc_lock);
    ioc_info.ioc_down_id = id;
    mutex_exit(&ioc_info.ioc_lock);
}

void aggr_ioc_unpark(void)
{
    timeout_id_t tid;

    mutex_enter(&ioc_info.ioc_lock);
    ioc_info.ioc_failed = 0;
    ioc_info.ioc_mp = NULL;
    ioc_info.ioc_cmd_pending = 0;
    ioc_info.ioc_stream = NULL;
    ioc_info.ioc_port = NULL;
    ioc_info.ioc_down_id = 0;
    tid = aggr_ioc_take_timer();
    mutex_exit(&ioc_info.ioc_lock);
    if (tid != NULL)
        (void)untimeout(tid);
}

void aggr_ioc_complete(int count, int error)
{
    aggr_stream *strp;
    mblk_t *mp;

    mutex_enter(&ioc_info.ioc_lock);
    mp = ioc_info.ioc_mp;
    strp = ioc_info.ioc_stream;
    mutex_exit(&ioc_info.ioc_lock);

    mutex_enter(&strlst_lock);
    strp = aggr_find_stream(strp);
    mutex_exit(&strlst_lock);

    /* The perimeter keeps the stream open while the answer goes up. */
    if (mp != NULL) {
        if (strp == NULL || strp->rq == NULL)
            freemsg(mp);
        else if (error == 0)
            miocack(WR(strp->rq), mp, count, 0);
        else
            miocnak(WR(strp->rq), mp, count, error);
    }
    aggr_release_ioctl_lock();
}

/* The link block of a link ioctl, copied out, or -1 when the data is short. */
static int aggr_linkblk(mblk_t *mp, struct linkblk *lb)
{
    if (mp->b_cont == NULL || MBLKL(mp->b_cont) < sizeof(*lb))
        return -1;
    memcpy(lb, mp->b_cont->b_rptr, sizeof(*lb));
    return 0;
}

/* I_LINK, I_PLINK: the new lower stream becomes a pending port. */
void aggr_ioc_link(queue_t *q, mblk_t *mp)
{
    aggr_stream *strp = (aggr_stream *)q->q_ptr;
    aggr_port_t *port;
    aggr_port_t **pp;
    struct linkblk lb;

    if (aggr_linkblk(mp, &lb) != 0) {
        miocnak(q, mp, 0, EINVAL);
        return;
    }
    port = (aggr_port_t *)kmem_zalloc(sizeof(*port), KM_NOSLEEP);
    if (port == NULL) {
        miocnak(q, mp, 0, ENOMEM);
        return;
    }
    port->lower_wq = lb.l_qbot;
    port->muxid = lb.l_index;
    port->instance = -1;
    port->devname[0] = '\0';
    port->aggr = NULL;
    port->sap = 0;
    port->state = PORT_UNATTACHED;
    port->dlpi_pending = 0;
    port->dlpi_waitq = NULL;
    port->persistent = ((struct iocblk *)mp->b_rptr)->ioc_cmd == I_PLINK;
    if (aggr_debug_above(7))
        cmn_err(CE_CONT, "aggr_ioc_link: index = 0x%x\n", lb.l_index);
    mutex_init(&port->port_lock, NULL, MUTEX_DRIVER, NULL);

    RD(lb.l_qbot)->q_ptr = port;
    WR(lb.l_qbot)->q_ptr = port;

    mutex_enter(&pending_portlock);
    for (pp = &Pending_portlstp; *pp != NULL; pp = &(*pp)->next)
        ;
    *pp = port;
    mutex_exit(&pending_portlock);

    port->strp = strp;
    mutex_enter(&strp->str_lock);
    strp->link_wq = lb.l_qbot;
    strp->link_muxid = lb.l_index;
    mutex_exit(&strp->str_lock);
    miocack(q, mp, 0, 0);
}

/* Takes the port with that mux identifier off a list, or returns NULL. */
static aggr_port_t *aggr_take_port(aggr_port_t **head, int32_t muxid)
{
    aggr_port_t **pp;
    aggr_port_t *port;

    for (pp = head; (port = *pp) != NULL; pp = &port->next) {
        if (port->muxid == muxid) {
            *pp = port->next;
            port->next = NULL;
            return port;
        }
    }
    return NULL;
}

/* Clears a stream's last link when it names this link. */
static void aggr_forget_last_link(aggr_stream *strp, const aggr_port_t *port)
{
    if (strp == NULL)
        return;
    mutex_enter(&strp->str_lock);
    if (strp->link_wq == port->lower_wq && strp->link_muxid == port->muxid) {
        strp->link_wq = NULL;
        strp->link_muxid = 0;
    }
    mutex_exit(&strp->str_lock);
}

/*
 * I_UNLINK, I_PUNLINK: only a pending or removed port may go; a port that
 * belongs to an aggregation or serves as control stream stays.
 */
void aggr_ioc_unlink(queue_t *q, mblk_t *mp)
{
    aggr_stream *strp = (aggr_stream *)q->q_ptr;
    aggr_port_t *port;
    struct linkblk lb;
    queue_t *wq;

    if (aggr_linkblk(mp, &lb) != 0) {
        miocnak(q, mp, 0, EINVAL);
        return;
    }
    if (aggr_debug_above(8))
        cmn_err(CE_CONT, "aggr_ioc_unlink: muxid=0x%x\n", lb.l_index);

    mutex_enter(&deleted_portlock);
    port = aggr_take_port(&Deleted_portlstp, lb.l_index);
    mutex_exit(&deleted_portlock);
    if (port != NULL) {
        if (aggr_debug_above(8))
            cmn_err(CE_CONT, "aggr_ioc_unlink: port (%s%d) found on Deleted_portlst\n",
                    port->devname, port->instance);
    } else {
        mutex_enter(&pending_portlock);
        port = aggr_take_port(&Pending_portlstp, lb.l_index);
        mutex_exit(&pending_portlock);
    }
    if (port == NULL) {
        rw_enter(&portlst_lock, RW_READER);
        for (port = Portlstp; port != NULL; port = port->next) {
            if (port->muxid == lb.l_index)
                break;
        }
        if (port != NULL)
            cmn_err(CE_WARN, "aggr_ioc_unlink: port (%s%d) found on Active Port List portp=%p\n",
                    port->devname, port->instance, (void *)port);
        rw_exit(&portlst_lock);
        if (port != NULL) {
            miocnak(q, mp, 0, EBUSY);
        } else {
            cmn_err(CE_WARN, "trunk: Port structure not found for I_PUNLINK muxid =  %d.\n",
                    lb.l_index);
            miocnak(q, mp, 0, EINVAL);
        }
        return;
    }

    /* The requester, or the stream the link was made through, may name it as last link. */
    aggr_forget_last_link(strp, port);
    if (port->strp != strp)
        aggr_forget_last_link(port->strp, port);
    wq = port->lower_wq;
    aggr_port_free(port);
    RD(wq)->q_ptr = NULL;
    WR(wq)->q_ptr = NULL;
    miocack(q, mp, 0, 0);
}

/* The mux identifier of an active or removed link; pending links are not searched. */
void aggr_ioc_getmuxid(queue_t *q, mblk_t *mp)
{
    aggr_req *req = (aggr_req *)aggr_ioc_record(mp, sizeof(aggr_req));
    char dev[AGGR_DEVNAMELEN];
    int32_t inst = req->instance[0];
    aggr_port_t *port;
    int32_t muxid = 0;
    bool found = false;

    aggr_devname_copy(dev, req->device[0]);
    if (aggr_debug_above(8))
        cmn_err(CE_CONT, "AGGR_IOC_GETMUXID for (%s%d)\n", dev, inst);

    rw_enter(&portlst_lock, RW_READER);
    for (port = Portlstp; port != NULL; port = port->next) {
        if (port->instance == inst && strcmp(port->devname, dev) == 0) {
            muxid = port->muxid;
            found = true;
            if (aggr_debug_above(8))
                cmn_err(CE_CONT, "AGGR_IOC_GETMUXID (%s%d)  muxid=0x%x\n", dev, inst, muxid);
            break;
        }
    }
    rw_exit(&portlst_lock);
    if (!found) {
        mutex_enter(&deleted_portlock);
        for (port = Deleted_portlstp; port != NULL; port = port->next) {
            if (port->instance == inst && strcmp(port->devname, dev) == 0) {
                muxid = port->muxid;
                if (aggr_debug_above(8))
                    cmn_err(CE_CONT, "AGGR_IOC_GETMUXID (%s%d)  Deleted_portlst muxid=0x%x\n", dev,
                            inst, muxid);
                break;
            }
        }
        mutex_exit(&deleted_portlock);
    }
    req->muxid[0] = muxid;
    miocack(q, mp, AGGR_GETMUXID_COUNT, 0);
}

/* Puts a control-stream port whose request failed back on the pending list. */
void aggr_controlstream_undo(aggr_port_t *port)
{
    aggr_port_t **pp;
    bool found = false;

    rw_enter(&portlst_lock, RW_WRITER);
    for (pp = &Portlstp; *pp != NULL; pp = &(*pp)->next) {
        if (*pp == port) {
            *pp = port->next;
            found = true;
            break;
        }
    }
    rw_exit(&portlst_lock);
    if (!found)
        return;
    mutex_enter(&port->port_lock);
    port->devname[0] = '\0';
    port->instance = -1;
    port->next = NULL;
    mutex_exit(&port->port_lock);
    mutex_enter(&pending_portlock);
    for (pp = &Pending_portlstp; *pp != NULL; pp = &(*pp)->next)
        ;
    *pp = port;
    mutex_exit(&pending_portlock);
}

static bool aggr_control_exists(const char *dev)
{
    aggr_port_t *port;

    rw_enter(&portlst_lock, RW_READER);
    for (port = Portlstp; port != NULL; port = port->next) {
        if (port->instance == -1 && strcmp(port->devname, dev) == 0)
            break;
    }
    rw_exit(&portlst_lock);
    return port != NULL;
}

/*
 * Takes the pending port of the stream's last link off the pending list;
 * NULL, said on the console, when there is none or it was not linked to stay.
 */
static aggr_port_t *aggr_control_take(aggr_stream *strp, const char *dev)
{
    aggr_port_t *port = NULL;
    aggr_port_t **pp;
    queue_t *link_wq;
    int32_t link_muxid;

    mutex_enter(&strp->str_lock);
    link_wq = strp->link_wq;
    link_muxid = strp->link_muxid;
    mutex_exit(&strp->str_lock);

    mutex_enter(&pending_portlock);
    if (link_wq != NULL) {
        for (pp = &Pending_portlstp; *pp != NULL; pp = &(*pp)->next) {
            if ((*pp)->muxid == link_muxid && (*pp)->lower_wq == link_wq) {
                port = *pp;
                /* A link the kernel undoes at close cannot be the driver's control stream. */
                if (!port->persistent)
                    break;
                *pp = port->next;
                port->next = NULL;
                break;
            }
        }
    }
    if (port != NULL && !port->persistent) {
        mutex_exit(&pending_portlock);
        cmn_err(CE_NOTE, "AGGR_IOC_CONTROL_STREAM: (%s) link not made with I_PLINK.\n", dev);
        return NULL;
    }
    mutex_exit(&pending_portlock);
    if (port == NULL)
        cmn_err(CE_WARN, "AGGR_IOC_CONTROL_STREAM: Port structure not found for device %s.\n", dev);
    return port;
}

/* The control stream joins the port list last, as the driver's instance -1. */
static void aggr_control_list(aggr_port_t *port, const char *dev)
{
    aggr_port_t **pp;

    rw_enter(&portlst_lock, RW_WRITER);
    mutex_enter(&port->port_lock);
    memcpy(port->devname, dev, sizeof(port->devname));
    port->instance = -1;
    port->actor_port = 0;
    port->actor_admin_key = 0;
    port->next = NULL;
    for (pp = &Portlstp; *pp != NULL; pp = &(*pp)->next)
        ;
    *pp = port;
    mutex_exit(&port->port_lock);
    rw_exit(&portlst_lock);
}

/*
 * The lower stream last linked through this control stream becomes the
 * control stream of its network driver; the driver's answer completes the
 * request (spmux_inforeply.cc).
 */
void aggr_ioc_controlstream(queue_t *q, mblk_t *mp)
{
    aggr_stream *strp = (aggr_stream *)q->q_ptr;
    aggr_req *req = (aggr_req *)aggr_ioc_record(mp, sizeof(aggr_req));
    char dev[AGGR_DEVNAMELEN];
    aggr_port_t *port;
    int err;

    if (strp == NULL) {
        cmn_err(CE_WARN, "AGGR_IOC_CONTROL_STREAM: Queue pointer private data doesn't exist. \n");
        miocnak(q, mp, 0, EIO);
        aggr_release_ioctl_lock();
        return;
    }
    aggr_devname_copy(dev, req->device[0]);
    if (aggr_debug_above(8))
        cmn_err(CE_CONT, "AGGR_IOC_CONTROLSTREAM: on device (%s)\n", dev);

    if (aggr_control_exists(dev)) {
        cmn_err(CE_NOTE, "AGGR_IOC_CONTROL_STREAM: Control stream already exists. \n");
        miocnak(q, mp, 0, EIO);
        aggr_release_ioctl_lock();
        return;
    }
    port = aggr_control_take(strp, dev);
    if (port == NULL) {
        miocnak(q, mp, 0, EIO);
        aggr_release_ioctl_lock();
        return;
    }
    aggr_control_list(port, dev);

    aggr_ioc_park(AGGR_IOC_CONTROL_STREAM, mp, strp, port);
    err = aggr_setinfo_ioctl(port->lower_wq, AGGR_IOC_SETINFO, AGGR_SET_CONTROL_STREAM_TYPE,
                             port->devname, 0, 0, AGGR_INFO_VERSION, NULL);
    if (err == 0)
        aggr_ioc_sent(Aggr_sent_ioc_id);
    if (err != 0) {
        aggr_ioc_unpark();
        cmn_err(CE_WARN, "AGGR_SET_CONTROL_STREAM to (%s) failed.  error %d\n", dev, err);
        aggr_controlstream_undo(port);
        miocnak(q, mp, 0, err);
        aggr_release_ioctl_lock();
    }
}

} // namespace spmux
