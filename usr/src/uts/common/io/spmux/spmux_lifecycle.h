/*
 * spmux: the life of an aggregation.  The DLPI dialogue with each member
 * stream (spmux_dlpi.cc), creating and modifying aggregations
 * (spmux_create.cc), removing links and aggregations (spmux_remove.cc) and
 * the configuration queries (spmux_query.cc).
 *
 * All of it runs inside the module perimeter: the control path, the lower
 * read put procedure and the LACP callouts.  A request that waits for its
 * member streams is parked in the gate (ioc_info) and continued by the
 * acknowledgements as they arrive, one put procedure at a time.  Locks are
 * taken in the order of spmux.h and dropped before a message goes down.
 */
#ifndef _SPMUX_LIFECYCLE_H
#define _SPMUX_LIFECYCLE_H

#include <sys/dlpi.h>

#include "spmux.h"

namespace spmux
{

/*
 * The request gate's failure mark.  ioc_failed is 0 while the request in
 * progress goes well; a refusal from below marks it 1 (the request ends with
 * EIO), a failure of our own marks it with its errno.  The first mark stays.
 */
void aggr_ioc_fail(int error);
/* The error a failed request ends with, or 0 while it has not failed. */
int aggr_ioc_failure(void);
/* The sub-command parked in the gate, 0 when none. */
int32_t aggr_ioc_pending(void);
/* The aggr_req of the parked request, or NULL. */
aggr_req *aggr_ioc_parked_req(void);
/*
 * Refuses an aggr_req request that failed its validation, before anything
 * was parked: the whole record goes back when it is there, and the gate is
 * released.
 */
void aggr_ioc_refuse_req(queue_t *q, mblk_t *mp, int error);

/* Whether the address is all zero, or all ones. */
bool aggr_mac_zero(const uint8_t *mac);
bool aggr_mac_bcast(const uint8_t *mac);

/*
 * The ports of an aggregation from `from` (NULL: its first port) to the end
 * of its port_next list, copied out under the aggregator lock so that the
 * caller can act on each without the lock.  Returns how many; ports has room
 * for AGGR_MAXLINKS, which no aggregation exceeds.
 */
int aggr_port_list(aggregator *aggr, aggr_port_t *from, aggr_port_t **ports);
/* The aggregator with that key, or NULL; takes aggrlst_lock as reader. */
aggregator *aggr_find_key(int32_t key);
/* The port of an aggregation with that instance and driver name, or NULL; aggr_lock held. */
aggr_port_t *aggr_find_member(aggregator *aggr, int32_t instance, const char *devname);

/* Lower-stream DLPI dialogue (spmux_dlpi.cc). */
mblk_t *aggr_dlpi_alloc(size_t len, uint32_t prim);
void aggr_dlpi_send(aggr_port_t *port, mblk_t *mp);
void aggr_dlpi_done(queue_t *q);
/* port_lock held. */
void aggr_set_port_state(uint32_t prim, aggr_port_t *port);
const char *aggr_dl_prim_str(uint32_t prim);
/* 0, or ENOMEM when the primitive could not be built (nothing is sent). */
int send_dl_aggr_req(uint32_t prim, aggr_port_t *port, uint32_t key, int32_t instance,
                     const uint8_t *addr);
/* 0; ENOMEM; EINVAL for an all-zero address, which is never sent. */
int send_dl_phys_addr_req(aggr_port_t *port, const uint8_t *addr);
/* send_dl_multi_req and send_dl_unitdata_req are declared in lacp.h. */
/* EINPROGRESS when the bring-up has started, ENOMEM when nothing was sent. */
int aggr_dl_up(aggr_port_t *port);
/* 1 when a bring-down started (its last acknowledgement will detach the port), else 0. */
int aggr_dl_down(aggr_port_t *port);
void aggr_dl_disconnect(aggr_port_t *port);
void aggr_dl_info_ack(aggr_port_t *port, const dl_info_ack_t *ack);
void aggr_dl_notify_ind(aggr_port_t *port, mblk_t *mp);
void aggr_dl_aggr_ind(aggr_port_t *port, mblk_t *mp);
void aggr_proto(queue_t *q, mblk_t *mp);

/* Creating and modifying (spmux_create.cc). */
int check_setaggr_request(int32_t cmd, mblk_t *mp, aggregator **aggrp);
int create_aggregator(aggr_req *req, aggregator **aggrp);
int aggr_create_port(int32_t muxid, const char *device, int32_t instance, aggregator *aggr,
                     aggr_port_t **portp);
void aggr_ioc_setaggr_dl_aggr(aggr_port_t *port);
void aggr_dl_aggr_complete(aggr_port_t *port, int first);
void aggr_setaggr_complete(aggr_req *req, aggregator *aggr);

/* Removing (spmux_remove.cc). */
int check_setunaggr_request(int32_t cmd, mblk_t *mp, aggregator **aggrp);
void aggr_ioc_detach_complete(aggr_port_t *port);
/*
 * Counts n ports of the parked request as detached (error: a removal error
 * of the last of them, or 0; devname and instance name the last of them) and
 * ends the request when its last port is in.
 */
void aggr_ioc_count_detached(aggregator *aggr, uint32_t n, int error, const char *devname,
                             int32_t instance);
int aggr_delete_port(const char *devname, int32_t instance, aggregator *aggr);
int delete_aggregator(aggregator *aggr);
int aggr_unplumb_port(int32_t muxid);

/* Queries (spmux_query.cc). */
void aggr_getconf_fill(aggr_conf_reply *reply, aggregator *aggr);
void aggr_getlacp_fill(aggr_lacp_reply *reply, aggregator *aggr);

} // namespace spmux

#endif /* _SPMUX_LIFECYCLE_H */
