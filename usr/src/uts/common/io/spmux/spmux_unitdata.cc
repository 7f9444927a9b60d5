/*
 * spmux: the sender of slow-protocol frames (LACPDUs and Marker Responses).
 * A DL_UNITDATA_REQ to the slow-protocols group address goes straight down
 * the port's lower stream: it needs no acknowledgement, so it does not wait
 * in the port's DLPI request queue.
 */
#include <sys/byteorder.h>
#include <sys/dlpi.h>

#include "lacp.h"

namespace spmux
{

/* DL_UNITDATA_REQ as sent: the destination is the group address and the SAP. */
inline constexpr size_t UNITDATA_REQ_LEN = 34;
inline constexpr size_t UNITDATA_DEST_OFFSET = 20;
inline constexpr size_t UNITDATA_DEST_LEN = 8; /* 6 address bytes, the SAP in 2 */
static_assert(sizeof(dl_unitdata_req_t) == UNITDATA_DEST_OFFSET);
static_assert(offsetof(dl_unitdata_req_t, dl_dest_addr_length) == 4);
static_assert(offsetof(dl_unitdata_req_t, dl_dest_addr_offset) == 8);
static_assert(offsetof(dl_unitdata_req_t, dl_priority) == 12);
static_assert(UNITDATA_DEST_OFFSET + UNITDATA_DEST_LEN <= UNITDATA_REQ_LEN);

/*
 * 0 when the frame went down.  ENOMEM when the request cannot be built: the
 * frame is still the caller's, to keep for a later try or to free.
 */
int send_dl_unitdata_req(aggr_port_t *port, mblk_t *frame)
{
    dl_unitdata_req_t req;
    uint8_t *dest;
    mblk_t *mp;

    if (aggr_debug_above(5))
        cmn_err(CE_CONT, "send_dl_unitdata_req (%s%d):\n", port->devname, port->instance);
    if ((mp = allocb(UNITDATA_REQ_LEN, BPRI_HI)) == NULL)
        return ENOMEM;
    DB_TYPE(mp) = M_PROTO;
    bzero(mp->b_rptr, UNITDATA_REQ_LEN);
    bzero(&req, sizeof(req));
    req.dl_primitive = DL_UNITDATA_REQ;
    req.dl_dest_addr_length = UNITDATA_DEST_LEN;
    req.dl_dest_addr_offset = UNITDATA_DEST_OFFSET;
    bcopy(&req, mp->b_rptr, sizeof(req));
    dest = mp->b_rptr + UNITDATA_DEST_OFFSET;
    bcopy(slow_multicast_addr, dest, sizeof(slow_multicast_addr));
    be16_put(dest + 6, SLOW_PROTO_SAP);
    mp->b_wptr = mp->b_rptr + UNITDATA_REQ_LEN;
    mp->b_cont = frame;
    putnext(port->lower_wq, mp);
    return 0;
}

} // namespace spmux
