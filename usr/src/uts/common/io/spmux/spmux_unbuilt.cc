/*
 * spmux: stand-ins for the handlers that are not built yet.  Each refuses its
 * request cleanly (ENOTSUP, the gate released where the handler owns it) or
 * frees what it is given.  Delete a stand-in when its handler lands.
 */
#include "spmux.h"

namespace spmux
{

/* SETAGGR, ADDAGGR, MODAGGR: owns the gate. */
void aggr_ioc_setaggr(int32_t, queue_t *q, mblk_t *mp)
{
    miocnak(q, mp, 0, ENOTSUP);
    aggr_release_ioctl_lock();
}

/* REMAGGR, SETUNAGGR: owns the gate. */
void aggr_ioc_setunaggr(int32_t, queue_t *q, mblk_t *mp)
{
    miocnak(q, mp, 0, ENOTSUP);
    aggr_release_ioctl_lock();
}

/* GETCONF: aggr_str_ioc releases the gate. */
void aggr_ioc_getconf(queue_t *q, mblk_t *mp)
{
    miocnak(q, mp, 0, ENOTSUP);
}

/* GETLACP: aggr_str_ioc releases the gate. */
void aggr_ioc_getlacp(queue_t *q, mblk_t *mp)
{
    miocnak(q, mp, 0, ENOTSUP);
}

/* GETHASH: owns the gate. */
void aggr_ioc_gethash(queue_t *q, mblk_t *mp)
{
    miocnak(q, mp, 0, ENOTSUP);
    aggr_release_ioctl_lock();
}

/* DLPI acknowledgements and indications of a member stream. */
void aggr_rput_dlpi(queue_t *, mblk_t *mp)
{
    freemsg(mp);
}

/* DL_ENABMULTI_REQ / DL_DISABMULTI_REQ through the port's DLPI queue: not sent yet. */
void send_dl_multi_req(uint32_t, aggr_port_t *) {}

} // namespace spmux
