/*
 * spmux: the queue procedures, with the routing of everything that arrives
 * from a network driver, and the back-enabling between the upper and the
 * lower side.
 */
#include <string.h>

#include <sys/dlpi.h>

#include "spmux.h"

namespace spmux
{
/* Nothing is ever passed down from an upper stream. */
int spmux_uwput(queue_t *q, mblk_t *mp)
{
    if (q->q_ptr == NULL) {
        cmn_err(CE_WARN, "spmux_uwput: NULL stream pointer\n");
        freemsg(mp);
        return 0;
    }
    switch (DB_TYPE(mp)) {
    case M_IOCTL:
        aggr_ioctl(q, mp);
        break;
    case M_FLUSH:
        if (MBLKL(mp) >= 1 && (*mp->b_rptr & FLUSHW))
            flushq(q, FLUSHALL);
        freemsg(mp);
        break;
    default:
        cmn_err(CE_WARN, "spmux_uwput: wq=%p message of type %d not handled!\n", (void *)q,
                DB_TYPE(mp));
        freemsg(mp);
        break;
    }
    return 0;
}

/*
 * A received slow-protocol frame: the unit data follows the indication and
 * starts with the subtype byte.  A frame too short for what its handler reads
 * is discarded here, so the handlers never read past it.
 */
static void aggr_unitdata_ind(queue_t *q, mblk_t *mp)
{
    aggr_port_t *port = (aggr_port_t *)q->q_ptr;
    mblk_t *data = mp->b_cont;
    size_t need;
    uint8_t subtype;

    mp->b_cont = NULL;
    freeb(mp);
    if (data == NULL) {
        if (aggr_debug_above(5))
            cmn_err(CE_CONT, "spmux_lrput: DL_UNITDATA_IND without frame data discarded\n");
        return;
    }
    if (port == NULL) {
        if (aggr_debug_above(5))
            cmn_err(CE_CONT, "spmux_lrput: rq=%p: frame on a stream without port\n", (void *)q);
        freemsg(data);
        return;
    }
    if (MBLKL(data) < 1 && !pullupmsg(data, 1)) {
        if (aggr_debug_above(5))
            cmn_err(CE_CONT, "spmux_lrput:(%s%d): empty slow protocol frame discarded\n",
                    port->devname, port->instance);
        freemsg(data);
        return;
    }
    subtype = *data->b_rptr;
    switch (subtype) {
    case 1:
        need = LACPDU_MIN_LEN;
        break;
    case 2:
        need = MARKER_PDU_MIN_LEN;
        break;
    default:
        lacp_rx_unknown(port);
        if (aggr_note_ok(AGGR_NOTE_SLOW_TYPE))
            cmn_err(CE_NOTE, "trunk link: (%s%d): Unknown Slow Protocol type %d\n", port->devname,
                    port->instance, subtype);
        freemsg(data);
        return;
    }
    if (MBLKL(data) < need && !pullupmsg(data, (ssize_t)need)) {
        if (subtype == 1)
            lacp_receive_pdu(port, data->b_rptr, MBLKL(data));
        else
            lacp_rx_illegal(port);
        if (aggr_debug_above(5))
            cmn_err(CE_CONT,
                    "spmux_lrput:(%s%d): short slow protocol frame (type %d, %lu bytes) "
                    "discarded\n",
                    port->devname, port->instance, subtype, (unsigned long)msgdsize(data));
        freemsg(data);
        return;
    }
    if (subtype == 1) {
        if (aggr_debug_above(5))
            cmn_err(CE_CONT, "spmux_lrput:(%s%d): LACPDU received.\n", port->devname,
                    port->instance);
        lacp_receive_pdu(port, data->b_rptr, MBLKL(data));
        freemsg(data);
    } else {
        if (aggr_debug_above(5))
            cmn_err(CE_CONT, "spmux_lrput:(%s%d): Marker Packet received.\n", port->devname,
                    port->instance);
        receive_marker_pdu(port, data);
    }
}

/* The router of everything a network driver sends up. */
int spmux_lrput(queue_t *q, mblk_t *mp)
{
    t_uscalar_t prim;

    switch (DB_TYPE(mp)) {
    case M_DATA:
        /* Data never goes up through spmux. */
        freemsg(mp);
        qenable(q);
        break;
    case M_PROTO:
    case M_PCPROTO:
        if (MBLKL(mp) < sizeof(prim)) {
            if (aggr_debug_above(8))
                cmn_err(CE_CONT, "spmux_lrput: rq=%p: DLPI message of %lu bytes discarded\n",
                        (void *)q, (unsigned long)MBLKL(mp));
            freemsg(mp);
            break;
        }
        memcpy(&prim, mp->b_rptr, sizeof(prim));
        if (prim == DL_UNITDATA_IND)
            aggr_unitdata_ind(q, mp);
        else
            aggr_rput_dlpi(q, mp);
        break;
    case M_IOCACK:
    case M_IOCNAK:
        aggr_info_reply(q, mp);
        break;
    case M_FLUSH:
        /* Not turned around: nothing above spmux reads from a lower stream. */
        if (MBLKL(mp) >= 1 && (*mp->b_rptr & FLUSHR))
            flushq(q, FLUSHDATA);
        freemsg(mp);
        break;
    default:
        freemsg(mp);
        break;
    }
    return 0;
}

int spmux_lrsrv(queue_t *q)
{
    mblk_t *mp;

    if (aggr_debug_above(9))
        cmn_err(CE_CONT, "spmux_lrsrv: rq=%p\n", (void *)q);
    while ((mp = getq(q)) != NULL)
        freemsg(mp);
    return 0;
}

int spmux_ursrv(queue_t *q)
{
    mblk_t *mp;

    if (aggr_debug_above(9))
        cmn_err(CE_CONT, "spmux_ursrv: rq=%p\n", (void *)q);
    while ((mp = getq(q)) != NULL) {
        if (!canputnext(q)) {
            putbq(q, mp);
            return 0;
        }
        putnext(q, mp);
    }
    aggr_qenable_lower();
    return 0;
}

int spmux_lwsrv(queue_t *q)
{
    if (aggr_debug_above(9))
        cmn_err(CE_CONT, "spmux_lwsrv: wq=%p\n", (void *)q);
    aggr_qenable_upper();
    return 0;
}

void aggr_qenable_upper(void)
{
    aggr_stream *strp;

    mutex_enter(&strlst_lock);
    for (strp = Strlstp; strp != NULL; strp = strp->next) {
        queue_t *wq = WR(strp->rq);
        if (qsize(wq) > 0) /* qsize reads it under the queue lock */
            qenable(wq);
    }
    mutex_exit(&strlst_lock);
}

void aggr_qenable_lower(void)
{
    aggr_port_t *port;

    rw_enter(&portlst_lock, RW_READER);
    for (port = Portlstp; port != NULL; port = port->next) {
        queue_t *rq = RD(port->lower_wq);
        if (qsize(rq) > 0)
            qenable(rq);
    }
    rw_exit(&portlst_lock);
}

} // namespace spmux
