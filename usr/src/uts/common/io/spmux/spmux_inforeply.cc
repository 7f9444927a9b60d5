/*
 * spmux: the answers of the network drivers to the driver information
 * messages (AGGR_IOC_DRIVER) that spmux sends down a lower stream.  They
 * record what the driver applied and complete the request parked on that
 * driver's answer (CONTROL_STREAM, GETHASH).
 */
#include <string.h>

#include "spmux.h"

namespace spmux
{

/*
 * Whether the parked request is cmd and waits on this port: only then may a
 * reply complete it.  Any other reply changes nothing of the gate.
 */
static bool aggr_reply_is_parked(int32_t cmd, aggr_port_t *port, mblk_t *mp)
{
    uint_t id = ((struct iocblk *)mp->b_rptr)->ioc_id;
    bool parked;

    /* The id tells the answer to this question from a late one to a request that timed out. */
    mutex_enter(&ioc_info.ioc_lock);
    parked = ioc_info.ioc_busy && ioc_info.ioc_cmd_pending == cmd && ioc_info.ioc_mp != NULL &&
             ioc_info.ioc_port == port && ioc_info.ioc_down_id == id;
    mutex_exit(&ioc_info.ioc_lock);
    return parked;
}

/* A refusal that carries no error still fails the request. */
static int aggr_reply_error(mblk_t *mp)
{
    int error = ((struct iocblk *)mp->b_rptr)->ioc_error;

    return error != 0 ? error : EIO;
}

/* The driver's answer to AGGR_SET_CONTROL_STREAM_TYPE. */
static void aggr_controlstream_reply(aggr_port_t *port, mblk_t *mp)
{
    bool nak = DB_TYPE(mp) == M_IOCNAK;

    if (port->instance != -1) {
        cmn_err(CE_CONT, "spmux_lrput: AGGR_SET_CONTROL_STREAM_TYPE ioctl returned on PPA %d\n",
                port->instance);
        return;
    }
    if (!aggr_reply_is_parked(AGGR_IOC_CONTROL_STREAM, port, mp)) {
        if (aggr_debug_above(8))
            cmn_err(CE_CONT,
                    "spmux_lrput: (%s%d) AGGR_SET_CONTROL_STREAM_TYPE reply without "
                    "request\n",
                    port->devname, port->instance);
        return;
    }
    /* A refused port goes back to pending, so it can be unlinked. */
    if (nak)
        aggr_controlstream_undo(port);
    aggr_ioc_complete(0, nak ? aggr_reply_error(mp) : 0);
}

/* The driver's answer to the hash query of a parked GETHASH. */
static void aggr_gethash_reply(aggr_port_t *port, mblk_t *mp, const aggr_info_hdr *hdr,
                               const uint8_t *payload, size_t avail)
{
    aggr_hash_info hi;
    aggr_hash_reply *rep;
    mblk_t *req_mp;

    if (!aggr_reply_is_parked(AGGR_IOC_GETHASH, port, mp)) {
        if (aggr_debug_above(8))
            cmn_err(CE_CONT,
                    "spmux_lrput: (%s%d) AGGR_GET_HASH_PORT_TYPE reply without "
                    "request\n",
                    port->devname, port->instance);
        return;
    }
    if (hdr->length < AGGR_HASH_INFO_LEN || avail < AGGR_HASH_INFO_LEN) {
        /* The question was ours, so the request ends here, refused. */
        cmn_err(CE_WARN, "spmux_lrput: (%s%d) AGGR_GET_HASH_PORT_TYPE reply of %lu bytes\n",
                port->devname, port->instance, (unsigned long)avail);
        aggr_ioc_complete(0, DB_TYPE(mp) == M_IOCNAK ? aggr_reply_error(mp) : EIO);
        return;
    }
    aggr_hash_info_get(payload, &hi);
    mutex_enter(&ioc_info.ioc_lock);
    req_mp = ioc_info.ioc_mp;
    mutex_exit(&ioc_info.ioc_lock);
    rep = (aggr_hash_reply *)aggr_ioc_record(req_mp, sizeof(aggr_hash_reply));
    if (rep != NULL) {
        rep->link = hi.port;
        memcpy(rep->link_name, hi.name, sizeof(rep->link_name));
        rep->link_name[sizeof(rep->link_name) - 1] = '\0';
    }
    if (DB_TYPE(mp) == M_IOCNAK)
        aggr_ioc_complete(0, aggr_reply_error(mp));
    else
        aggr_ioc_complete((int)sizeof(aggr_hash_reply), 0);
}

/* The 32-bit word of a four-byte setting, or -1 when the reply lacks it. */
static int aggr_reply_word(const aggr_info_hdr *hdr, const uint8_t *payload, size_t avail,
                           uint32_t *word)
{
    if (hdr->length < AGGR_INFO_WORD_LEN || avail < AGGR_INFO_WORD_LEN)
        return -1;
    *word = aggr_info_word_get(payload);
    return 0;
}

static void aggr_setinfo_reply(aggr_port_t *port, mblk_t *mp, const aggr_info_hdr *hdr,
                               const uint8_t *payload, size_t avail)
{
    bool nak = DB_TYPE(mp) == M_IOCNAK;
    aggregator *aggr;
    uint32_t word;

    switch (hdr->type) {
    case AGGR_SET_COLL_DIST_TYPE:
        if (aggr_reply_word(hdr, payload, avail, &word) != 0)
            break;
        mutex_enter(&port->port_lock);
        port->coll_dist = (int32_t)word;
        mutex_exit(&port->port_lock);
        if (aggr_debug_above(8))
            cmn_err(CE_CONT, "trunk link (%s%d): %s\n", port->devname, port->instance,
                    word != 0 ? "ENABLED" : "DISABLED");
        break;
    case AGGR_SET_POLICY_TYPE:
        /* The word is the policy the driver actually applied. */
        if (aggr_reply_word(hdr, payload, avail, &word) != 0 || (aggr = port->aggr) == NULL)
            break;
        mutex_enter(&aggr->aggr_lock);
        aggr->policy = (int32_t)word;
        mutex_exit(&aggr->aggr_lock);
        if (aggr_debug_above(9))
            cmn_err(CE_CONT, "spmux_lrput: (%s%d) Policy=%d\n", port->devname, port->instance,
                    (int32_t)word);
        break;
    case AGGR_SET_CONTROL_STREAM_TYPE:
        aggr_controlstream_reply(port, mp);
        break;
    case AGGR_SET_VERSION_TYPE:
        if (nak)
            cmn_err(CE_WARN,
                    "trunk link (%s%d): Linkweave Version incompatible with device "
                    "driver. Please apply patches\n",
                    port->devname, port->instance);
        break;
    case AGGR_SET_HEAD_TYPE:
        if (nak)
            cmn_err(CE_WARN, "trunk link (%s%d): AGGR_SET_HEAD_TYPE failed!\n", port->devname,
                    port->instance);
        break;
    default:
        /* The collector delay and the reserved type need nothing. */
        break;
    }
}

/*
 * An M_IOCACK or M_IOCNAK from below.  Every length is checked before the
 * bytes are read: the iocblk, the information header, the payload its type
 * needs.
 */
void aggr_info_reply(queue_t *q, mblk_t *mp)
{
    aggr_port_t *port = (aggr_port_t *)q->q_ptr;
    struct iocblk *iocp;
    aggr_info_hdr hdr;
    mblk_t *dp;
    size_t avail;

    if (MBLKL(mp) < sizeof(struct iocblk)) {
        if (aggr_debug_above(8))
            cmn_err(CE_CONT, "spmux_lrput: rq=%p: short ioctl reply discarded\n", (void *)q);
        freemsg(mp);
        return;
    }
    iocp = (struct iocblk *)mp->b_rptr;
    if (iocp->ioc_cmd != AGGR_IOC_DRIVER) {
        cmn_err(CE_CONT, "spmux_lrput: unsupported IOCTL cmd (%d) != AGGR_IOC_DRIVER\n",
                iocp->ioc_cmd);
        freemsg(mp);
        return;
    }
    dp = mp->b_cont;
    if (port == NULL || dp == NULL || MBLKL(dp) < AGGR_INFO_HDR_SIZE) {
        if (aggr_debug_above(8))
            cmn_err(CE_CONT,
                    "spmux_lrput: rq=%p: AGGR_IOC_DRIVER reply without port or "
                    "header discarded\n",
                    (void *)q);
        freemsg(mp);
        return;
    }
    aggr_info_hdr_get(dp->b_rptr, &hdr);
    if (hdr.cmd != AGGR_IOC_SETINFO && hdr.cmd != AGGR_IOC_GETINFO) {
        cmn_err(CE_CONT, "spmux_lrput: bad ioctl=%d\n", (int)hdr.cmd);
        freemsg(mp);
        return;
    }
    if (hdr.offset != AGGR_INFO_HDR_SIZE) {
        cmn_err(CE_WARN,
                hdr.cmd == AGGR_IOC_SETINFO ? "spmux_lrput: AGGR_IOC_SETINFO size=%d\n"
                                            : "spmux_lrput: AGGR_IOC_GETINFO size=%d\n",
                (int)hdr.offset);
        freemsg(mp);
        return;
    }
    avail = MBLKL(dp) - AGGR_INFO_HDR_SIZE;
    if (hdr.cmd == AGGR_IOC_SETINFO)
        aggr_setinfo_reply(port, mp, &hdr, dp->b_rptr + AGGR_INFO_HDR_SIZE, avail);
    else if (hdr.type == AGGR_GET_HASH_PORT_TYPE)
        aggr_gethash_reply(port, mp, &hdr, dp->b_rptr + AGGR_INFO_HDR_SIZE, avail);
    freemsg(mp);
}

} // namespace spmux
