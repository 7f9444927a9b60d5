/*
 * spmux: the 802.3ad marker responder.  A valid Marker PDU from the port's
 * partner goes straight back as the Marker Response: the same bytes with the
 * Marker Response Information TLV type.  No Marker PDU of our own is ever
 * sent.
 */
#include <sys/byteorder.h>
#include "lacp.h"

namespace spmux
{

/* 1 when the Marker PDU at p (MARKER_PDU_MIN_LEN bytes) may be answered; else its note. */
static int marker_check(const aggr_port_t *port, const uint8_t *p)
{
    const char *dev = port->devname;
    int inst = port->instance;
    uint16_t rport = be16_get(p + MARKER_REQUESTER_PORT);
    const uint8_t *rsys = p + MARKER_REQUESTER_SYSTEM;

    if (p[MARKER_VERSION] != MARKER_VERSION_1) {
        lacp_partner_note("trunk link (%s%d): Malformed MARKER PDU: version = %d does not match "
                          "s/w version %d\n",
                          dev, inst, p[MARKER_VERSION], MARKER_VERSION_1);
        return 0;
    }
    if (p[MARKER_TLV] == MARKER_RESPONSE_TLV) {
        lacp_partner_note("trunk link (%s%d): MARKER RESPONSE PDU:  MARKER TLV = %d - We don't "
                          "send out info type!\n",
                          dev, inst, p[MARKER_TLV]);
        return 0;
    }
    if (p[MARKER_TLV] != MARKER_INFO_TLV) {
        lacp_partner_note("trunk link (%s%d): Malformed MARKER PDU:  MARKER TLV = %d \n", dev, inst,
                          p[MARKER_TLV]);
        return 0;
    }
    if (p[MARKER_INFO_LEN] != MARKER_INFO_TLV_LEN) {
        lacp_partner_note("trunk link (%s%d): Malformed MARKER PDU:  MARKER length = %d \n", dev,
                          inst, p[MARKER_INFO_LEN]);
        return 0;
    }
    if (rport != port->partner_oper_port) {
        lacp_partner_note("trunk link (%s%d): MARKER PDU:  MARKER Port %d not equal to Partner "
                          "port %d\n",
                          dev, inst, rport, port->partner_oper_port);
        return 0;
    }
    if (bcmp(rsys, port->partner_oper_system, 6) != 0) {
        char rtext[LACP_MAC_TEXTLEN], ptext[LACP_MAC_TEXTLEN];

        lacp_partner_note("trunk link (%s%d): MARKER PDU:  MARKER MAC %s not equal to Partner "
                          "MAC %s\n",
                          dev, inst, lacp_mac_text(rtext, rsys),
                          lacp_mac_text(ptext, port->partner_oper_system));
        return 0;
    }
    return 1;
}

/*
 * The request's bytes as the response goes out: exactly MARKER_PDU_LEN of
 * them, a longer request cut, a shorter one padded with zeros.  A block that
 * is ours alone and long enough is used in place; otherwise (shared with
 * another holder, or short) a new one is filled.  NULL when there is no
 * memory; the request is freed then.
 */
static mblk_t *marker_response_block(mblk_t *mp)
{
    mblk_t *rp;
    uint8_t *to;
    size_t left = MARKER_PDU_LEN;

    if (DB_REF(mp) == 1 && MBLKL(mp) >= MARKER_PDU_LEN) {
        mp->b_wptr = mp->b_rptr + MARKER_PDU_LEN;
        if (mp->b_cont != NULL) {
            freemsg(mp->b_cont);
            mp->b_cont = NULL;
        }
        return mp;
    }
    if ((rp = allocb(MARKER_PDU_LEN, BPRI_HI)) == NULL) {
        freemsg(mp);
        return NULL;
    }
    to = rp->b_wptr;
    bzero(to, MARKER_PDU_LEN);
    for (mblk_t *bp = mp; bp != NULL && left > 0; bp = bp->b_cont) {
        size_t n = MBLKL(bp) < left ? MBLKL(bp) : left;
        bcopy(bp->b_rptr, to, n);
        to += n;
        left -= n;
    }
    rp->b_wptr += MARKER_PDU_LEN;
    freemsg(mp);
    return rp;
}

void receive_marker_pdu(aggr_port_t *port, mblk_t *mp)
{
    /* Counted whatever becomes of it; too short or of a wrong length, it is illegal. */
    size_t len = msgdsize(mp);
    if (len < MARKER_PDU_MIN_LEN ||
        (MBLKL(mp) < MARKER_PDU_MIN_LEN && !pullupmsg(mp, MARKER_PDU_MIN_LEN)) ||
        mp->b_rptr[MARKER_INFO_LEN] != MARKER_INFO_TLV_LEN)
        lacp_stat_count(port, LACP_CNT_ILLEGAL_RX);
    else
        lacp_stat_count(port, LACP_CNT_MARKERS_RX);

    if (lacp_debug(9)) {
        cmn_err(CE_CONT, "trunk link: (%s%d): MARKER PDU received:\n", port->devname,
                port->instance);
        freemsg(mp);
        return;
    }
    if (!port->lacp_running) {
        freemsg(mp);
        return;
    }

    /* Nothing is read past the received data. */
    if (msgdsize(mp) < MARKER_PDU_MIN_LEN ||
        (MBLKL(mp) < MARKER_PDU_MIN_LEN && !pullupmsg(mp, MARKER_PDU_MIN_LEN))) {
        if (lacp_debug(5))
            cmn_err(CE_CONT, "trunk link (%s%d): Malformed MARKER PDU:  length = %lu \n",
                    port->devname, port->instance, (unsigned long)msgdsize(mp));
        freemsg(mp);
        return;
    }
    if (!marker_check(port, mp->b_rptr)) {
        freemsg(mp);
        return;
    }

    if ((mp = marker_response_block(mp)) == NULL)
        return;
    mp->b_rptr[MARKER_TLV] = MARKER_RESPONSE_TLV;
    if (send_dl_unitdata_req(port, mp) != 0) {
        freemsg(mp); /* the requester asks again if it still wants the answer */
        return;
    }
    lacp_stat_count(port, LACP_CNT_MARKER_RESP_TX);
}

} // namespace spmux
