/*
 * spmux: lookups on the aggregation records that creating, removing and
 * querying share, and the failure mark of the request in progress.
 */
#include <string.h>

#include "spmux_lifecycle.h"

namespace spmux
{

// Keeps the first failure of a request; later calls leave it alone. EIO and 0 are both stored as
// 1, so even a call without an error number leaves a mark, which aggr_ioc_failure reports as EIO;
// ENOMEM is stored unchanged.
void aggr_ioc_fail(int error)
{
    mutex_enter(&ioc_info.ioc_lock);
    if (ioc_info.ioc_failed == 0)
        ioc_info.ioc_failed = (error == EIO || error == 0) ? 1 : error;
    mutex_exit(&ioc_info.ioc_lock);
}

int aggr_ioc_failure(void)
{
    int32_t failed;

    mutex_enter(&ioc_info.ioc_lock);
    failed = ioc_info.ioc_failed;
    mutex_exit(&ioc_info.ioc_lock);
    if (failed == 0)
        return 0;
    return failed == 1 ? EIO : failed;
}

int32_t aggr_ioc_pending(void)
{
    int32_t cmd;

    mutex_enter(&ioc_info.ioc_lock);
    // The sub-command counts only while a message is parked.
    cmd = ioc_info.ioc_mp != NULL ? ioc_info.ioc_cmd_pending : 0;
    mutex_exit(&ioc_info.ioc_lock);
    return cmd;
}

// The result points into the parked message, so it must not be used once aggr_ioc_complete has
// answered the request.
aggr_req *aggr_ioc_parked_req(void)
{
    mblk_t *mp;

    mutex_enter(&ioc_info.ioc_lock);
    mp = ioc_info.ioc_mp;
    mutex_exit(&ioc_info.ioc_lock);
    if (mp == NULL)
        return NULL;
    return (aggr_req *)aggr_ioc_record(mp, sizeof(aggr_req));
}

void aggr_ioc_refuse_req(queue_t *q, mblk_t *mp, int error)
{
    /* A record too short to hold the reply is refused without one. */
    int count = aggr_ioc_record(mp, sizeof(aggr_req)) != NULL ? (int)sizeof(aggr_req) : 0;

    // The count is worked out beforehand because the message is given away here.
    miocnak(q, mp, count, error);
    aggr_release_ioctl_lock();
}

bool aggr_mac_zero(const uint8_t *mac)
{
    return memcmp(mac, etherzeroaddr, 6) == 0;
}

bool aggr_mac_bcast(const uint8_t *mac)
{
    return memcmp(mac, etherbroadcastaddr, 6) == 0;
}

// The array must have room for AGGR_MAXLINKS entries. Callers work from this snapshot, so they can
// delete ports or send requests without holding aggr_lock.
int aggr_port_list(aggregator *aggr, aggr_port_t *from, aggr_port_t **ports)
{
    aggr_port_t *port;
    int n = 0;

    mutex_enter(&aggr->aggr_lock);
    for (port = from != NULL ? from : aggr->port_first; port != NULL && n < AGGR_MAXLINKS;
         port = port->port_next)
        ports[n++] = port;
    mutex_exit(&aggr->aggr_lock);
    return n;
}

aggregator *aggr_find_key(int32_t key)
{
    aggregator *aggr;

    rw_enter(&aggrlst_lock, RW_READER);
    for (aggr = Aggrlstp; aggr != NULL; aggr = aggr->next) {
        // Widening the stored key, not narrowing the argument, keeps 65537 from matching key 1.
        if ((int32_t)aggr->key == key)
            break;
    }
    rw_exit(&aggrlst_lock);
    return aggr;
}

// Takes no lock itself while walking the member list.
aggr_port_t *aggr_find_member(aggregator *aggr, int32_t instance, const char *devname)
{
    aggr_port_t *port;

    for (port = aggr->port_first; port != NULL; port = port->port_next) {
        if (port->instance == instance && strncmp(port->devname, devname, AGGR_DEVNAMELEN) == 0)
            return port;
    }
    return NULL;
}

} // namespace spmux
