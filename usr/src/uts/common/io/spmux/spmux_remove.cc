/*
 * spmux: taking links out of an aggregation (REMAGGR) and releasing links or
 * a whole aggregation (SETUNAGGR).
 *
 * Each link named is switched off at its driver, taken out of the
 * aggregation with DL_UNAGGR_REQ, given its own address back and brought
 * down; its last acknowledgement detaches it (aggr_ioc_detach_complete) and
 * moves its record to Deleted_portlstp, from where the command unlinks it.
 * The request is answered when the last link it named is detached.  The same
 * completion ends a SETAGGR or ADDAGGR whose new links are being taken down
 * again after a failure, refusing it.
 */
#include <string.h>

#include <sys/kstr.h>

#include "lacp.h"
#include "spmux_lifecycle.h"

namespace spmux
{

/* Pacing between the links of one removal: 100 milliseconds. */
static constexpr clock_t AGGR_REMOVE_PACE_US = 100000;

// Instance and device name move together, since the pair is what identifies a link. The mux ids
// are not swapped: aggr_ioc_setunaggr fills them in by index once the order is settled.
static void aggr_swap_entries(aggr_req *req, uint32_t a, uint32_t b)
{
    char dev[AGGR_DEVNAMELEN];
    int32_t inst = req->instance[a];

    memcpy(dev, req->device[a], sizeof(dev));
    req->instance[a] = req->instance[b];
    memcpy(req->device[a], req->device[b], sizeof(dev));
    req->instance[b] = inst;
    memcpy(req->device[b], dev, sizeof(dev));
}

/* The links named, checked against the aggregation under its lock. */
static int aggr_check_unaggr_links(int32_t cmd, const char *name, aggr_req *req, aggregator *aggr)
{
    // Stops at the first entry refused and returns EINVAL. A count of 0 passes straight through,
    // and the caller then fills the list itself. Device names must already be terminated, because
    // they are printed with %s and compared with strcmp.
    aggr_port_t *port;
    uint32_t i, j;
    int err = 0;

    mutex_enter(&aggr->aggr_lock);
    for (i = 0; i < req->count && err == 0; i++) {
        port = aggr_find_member(aggr, req->instance[i], req->device[i]);
        if (port == NULL) {
            cmn_err(CE_NOTE, "trunk link (%s%d): %s: Invalid device instance.\n", req->device[i],
                    req->instance[i], name);
            err = EINVAL;
        } else if (port->state != PORT_AGGREGATED) {
            cmn_err(CE_NOTE, "trunk link (%s%d): %s: Device instance not aggregated.\n",
                    req->device[i], req->instance[i], name);
            err = EINVAL;
        } else if (cmd == AGGR_IOC_REMAGGR && memcmp(port->port_mac, aggr->mac, 6) == 0) {
            // The aggregation goes on after a REMAGGR and still uses this address, so the link
            // that owns it has to stay. SETUNAGGR is not held to this.
            cmn_err(CE_NOTE,
                    "trunk(%d): %s: Cannot remove link with aggregation MAC address.\nUse "
                    "-release option.\n",
                    req->key, name);
            err = EINVAL;
        }
        /* A link named twice would wait for a second detach that never comes. */
        for (j = i + 1; j < req->count && err == 0; j++) {
            // Each entry is compared only with those after it, which covers every pair once. With
            // entries 0 and 2 alike, the pass for i = 0 finds the match at j = 2.
            if (req->instance[i] == req->instance[j] &&
                strcmp(req->device[i], req->device[j]) == 0) {
                cmn_err(CE_NOTE, "trunk link (%s%d): %s: device instance named twice\n",
                        req->device[i], req->instance[i], name);
                err = EINVAL;
            }
        }
    }
    mutex_exit(&aggr->aggr_lock);
    return err;
}

/* Count 0: every link, last joined first, so that the first port goes last. */
static int aggr_fill_all_links(const char *name, aggr_req *req, aggregator *aggr)
{
    // Walks the list twice under one hold of aggr_lock, first to count and then to copy, so the
    // number checked is the number written. A list that disagrees with port_count gives EIO and
    // leaves the request's entries and count as they were.
    aggr_port_t *port;
    uint32_t n = 0, i;
    int err = 0;

    mutex_enter(&aggr->aggr_lock);
    for (port = aggr->port_first; port != NULL; port = port->port_next)
        n++;
    // Testing against AGGR_MAXLINKS as well keeps the copy below within the request's arrays.
    if (n > aggr->port_count || n > AGGR_MAXLINKS) {
        cmn_err(CE_WARN,
                "trunk(%d): %s: Aggregation port count < # of ports on port_next list (%d)!\n",
                req->key, name, (int)n);
        err = EIO;
    } else if (n < aggr->port_count) {
        cmn_err(CE_WARN,
                "trunk(%d): %s: Aggregation port count > # of ports on port_next list (%d)!\n",
                req->key, name, (int)n);
        err = EIO;
    } else {
        // The index runs down while the list runs forward. With ports a, b, c in joining order, n
        // is 3, so a goes to entry 2, b to entry 1 and c to entry 0.
        for (port = aggr->port_first, i = n; port != NULL; port = port->port_next) {
            i--;
            req->instance[i] = port->instance;
            memcpy(req->device[i], port->devname, AGGR_DEVNAMELEN);
        }
        // From here on the request reads as if the caller had named every link, and
        // aggr_ioc_count_detached waits for this many.
        req->count = n;
    }
    mutex_exit(&aggr->aggr_lock);
    return err;
}

/* The link that holds the aggregation's address goes last. */
static void aggr_mac_link_last(aggr_req *req, aggregator *aggr)
{
    // Changes only the order of the request's entries. A REMAGGR naming such a link has been
    // refused by now, so a swap can only concern a SETUNAGGR that names its links.
    aggr_port_t *port;
    uint32_t i;

    mutex_enter(&aggr->aggr_lock);
    // The test comes before the decrement, so the body sees count - 1 down to 0. When no entry
    // matches, i wraps round to (uint32_t)-1, which the test after the loop takes as "not found".
    for (i = req->count; i-- > 0;) {
        port = aggr_find_member(aggr, req->instance[i], req->device[i]);
        if (port != NULL && memcmp(port->port_mac, aggr->mac, 6) == 0)
            break;
    }
    mutex_exit(&aggr->aggr_lock);
    // With 3 entries and the match at 0, entries 0 and 2 change places. A match already at 2 needs
    // no swap.
    if (i != (uint32_t)-1 && i != req->count - 1)
        aggr_swap_entries(req, i, req->count - 1);
}

// Validates the request and rewrites it in place: names terminated, error cleared, links listed in
// the order they will be released. Returns 0 with *aggrp set, or an errno with *aggrp NULL.
// Nothing is parked or sent here, so the caller can refuse the request outright.
int check_setunaggr_request(int32_t cmd, mblk_t *mp, aggregator **aggrp)
{
    const char *name = aggr_cmd_str(cmd);
    aggr_req *req = (aggr_req *)aggr_ioc_record(mp, sizeof(aggr_req));
    // A Maxlinks that is zero, negative or beyond the arrays falls back to AGGR_MAXLINKS, so the
    // limit never exceeds what the record can hold.
    uint32_t maxlinks = Maxlinks > 0 && Maxlinks < AGGR_MAXLINKS ? Maxlinks : AGGR_MAXLINKS;
    aggregator *aggr;
    uint32_t i;
    int err;

    *aggrp = NULL;
    if (req == NULL) {
        cmn_err(CE_WARN, "trunk: %s: Invalid ioctl length = %lu\n", name,
                (unsigned long)(mp->b_cont != NULL ? MBLKL(mp->b_cont) : 0));
        return EIO;
    }
    // The strings come from the caller and may lack a terminator. This has to precede the messages
    // and comparisons below.
    req->name[AGGR_NAMELEN - 1] = '\0';
    for (i = 0; i < AGGR_MAXLINKS; i++)
        req->device[i][AGGR_DEVNAMELEN - 1] = '\0';
    if (aggr_debug_above(8))
        cmn_err(CE_CONT, "%s: key=%d  for %d links \n", name, req->key, (int)req->count);
    req->error = 0;

    // Must come before anything indexes the arrays by count.
    if (req->count > maxlinks) {
        cmn_err(CE_NOTE, "trunk(%d): %s: aggr_count value =%d greater than %d\n", req->key, name,
                (int)req->count, (int)maxlinks);
        return EINVAL;
    }
    aggr = aggr_find_key(req->key);
    if (aggr == NULL) {
        cmn_err(CE_NOTE, "trunk(%d): %s: No aggregation\n", req->key, name);
        return EINVAL;
    }
    if (req->count > aggr->port_count) {
        cmn_err(CE_NOTE, "trunk(%d): %s: # links to be removed greater than portcount of %d.\n",
                req->key, name, (int)aggr->port_count);
        return EINVAL;
    }
    // In an aggregation of 2 links, a REMAGGR naming both is refused here and one naming a single
    // link goes on. SETUNAGGR may name them all.
    if (cmd == AGGR_IOC_REMAGGR && req->count == aggr->port_count) {
        cmn_err(CE_NOTE, "trunk(%d): %s: All links in aggregation would be removed.\n", req->key,
                name);
        return EINVAL;
    }
    err = aggr_check_unaggr_links(cmd, name, req, aggr);
    if (err != 0)
        return err;
    if (req->count == 0) {
        err = aggr_fill_all_links(name, req, aggr);
        if (err != 0)
            return err;
    } else {
        aggr_mac_link_last(req, aggr);
    }
    for (i = 0; i < req->count; i++) {
        if (aggr_debug_above(8))
            cmn_err(CE_CONT, "\t\tlink #%d (%s%d): \n", (int)i, req->device[i], req->instance[i]);
    }
    *aggrp = aggr;
    return 0;
}

// Starts the release of each link and returns without waiting. Links that were up are counted by
// aggr_ioc_detach_complete as their acknowledgements arrive; those with no acknowledgement to come
// are gathered in direct and counted after the loop. Either way the request ends in
// aggr_ioc_count_detached.
void aggr_ioc_setunaggr(int32_t cmd, queue_t *q, mblk_t *mp)
{
    aggr_stream *strp = (aggr_stream *)q->q_ptr;
    char dev[AGGR_DEVNAMELEN] = "";
    int32_t inst = -1;
    aggregator *aggr;
    aggr_port_t *port;
    aggr_req *req;
    uint32_t i, direct = 0;
    int32_t state;
    bool up;
    int err;

    err = check_setunaggr_request(cmd, mp, &aggr);
    if (err != 0) {
        aggr_ioc_refuse_req(q, mp, err);
        return;
    }
    req = (aggr_req *)aggr_ioc_record(mp, sizeof(aggr_req));
    // Parked before the first message goes down, because the acknowledgements find the request
    // through the gate.
    aggr_ioc_park(cmd, mp, strp, NULL);
    mutex_enter(&aggr->aggr_lock);
    // Cleared for this request, since aggr_ioc_count_detached compares it with the request's
    // count. A remainder from an earlier removal would end this one too soon.
    aggr->remove_count = 0;
    mutex_exit(&aggr->aggr_lock);

    for (i = 0; i < req->count; i++) {
        // The wait falls between links, not before the first: 4 links take 3 pauses, 300
        // milliseconds in all.
        if (i > 0)
            delay(drv_usectohz(AGGR_REMOVE_PACE_US));
        mutex_enter(&aggr->aggr_lock);
        port = aggr_find_member(aggr, req->instance[i], req->device[i]);
        mutex_exit(&aggr->aggr_lock);
        // A link that has already left still counts as detached, or the total would stay short of
        // the request's count and the request would not be answered.
        if (port == NULL) {
            direct++;
            continue;
        }
        // Saved in the reply while the port is at hand, because the command needs the mux id to
        // unlink the stream after the port has left the aggregation.
        req->muxid[i] = port->muxid;
        if (aggr_lacp_on(aggr))
            lacp_off(port);
        else
            aggr_set_coll_dist(port, 0);

        // Both are read before aggr_dl_disconnect is called, so the test after it goes by how the
        // port stood beforehand.
        mutex_enter(&port->port_lock);
        up = port->unbind_mp != NULL;
        state = port->state;
        mutex_exit(&port->port_lock);
        aggr_dl_disconnect(port);
        if (up || state == PORT_DETACHING)
            continue;
        /* Never brought up: no acknowledgement will come to detach it. */
        memcpy(dev, port->devname, sizeof(dev));
        inst = req->instance[i];
        (void)aggr_delete_port(dev, inst, aggr);
        direct++;
    }
    // Done once, after the loop, because this call may complete the request and free the
    // aggregator, and the loop uses both. If every link counted here was missing, dev is still
    // empty and inst is -1; they serve only for a message.
    if (direct > 0)
        aggr_ioc_count_detached(aggr, direct, 0, dev, inst);
}

/* A port detached outside the request that names it: it leaves its aggregation all the same. */
static void aggr_release_port(aggr_port_t *port, aggregator *aggr)
{
    // The name is copied out because aggr_delete_port goes on using it after the record has been
    // taken off its lists. The caller must not touch the aggregator afterwards, since it may have
    // been freed.
    char dev[AGGR_DEVNAMELEN];
    bool empty;

    memcpy(dev, port->devname, sizeof(dev));
    (void)aggr_delete_port(dev, port->instance, aggr);
    mutex_enter(&aggr->aggr_lock);
    // A first_new_port still set keeps the aggregator even when its port count is 0.
    empty = aggr->port_count == 0 && aggr->first_new_port == NULL;
    mutex_exit(&aggr->aggr_lock);
    if (empty)
        (void)delete_aggregator(aggr);
}

/* Whether the parked request names the port. */
static bool aggr_req_names(const aggr_req *req, const aggr_port_t *port)
{
    uint32_t i;

    // The second bound keeps the loop inside the arrays whatever the count says.
    for (i = 0; i < req->count && i < AGGR_MAXLINKS; i++) {
        if (req->instance[i] == port->instance &&
            strncmp(req->device[i], port->devname, AGGR_DEVNAMELEN) == 0)
            return true;
    }
    return false;
}

// Runs when a port's bring-down has ended. The port leaves its aggregation in every case that gets
// past the state and aggregation checks, but it is counted towards the parked request only if that
// request handles links and names this port.
void aggr_ioc_detach_complete(aggr_port_t *port)
{
    char dev[AGGR_DEVNAMELEN];
    int32_t inst = port->instance;
    aggregator *aggr;
    aggr_stream *strp;
    int32_t state, cmd;
    aggr_req *req;
    mblk_t *mp;
    bool named;
    int err;

    if (aggr_debug_above(8))
        cmn_err(CE_CONT, "trunk link (%s%d): aggr_ioc_detach_complete\n", port->devname, inst);

    mutex_enter(&port->port_lock);
    state = port->state;
    aggr = port->aggr;
    memcpy(dev, port->devname, sizeof(dev));
    mutex_exit(&port->port_lock);
    if (state != PORT_UNATTACHED) {
        cmn_err(CE_WARN,
                "trunk link (%s%d): aggr_ioc_detach_complete: port state %d not "
                "PORT_UNATTACHED.\n",
                dev, inst, state);
        return;
    }
    /* Already out of its aggregation: nothing is left to do or to count. */
    if (aggr == NULL)
        return;

    // The gate's fields are copied together under its lock, so stream, message and command belong
    // to the same request.
    mutex_enter(&ioc_info.ioc_lock);
    strp = ioc_info.ioc_stream;
    mp = ioc_info.ioc_mp;
    cmd = ioc_info.ioc_cmd_pending;
    mutex_exit(&ioc_info.ioc_lock);
    if (strp == NULL)
        cmn_err(CE_WARN, "trunk link (%s%d): aggr_ioc_detach_complete: NULL Stream pointer\n", dev,
                inst);
    if (mp == NULL) {
        cmn_err(CE_WARN,
                "trunk link (%s%d): aggr_ioc_detach_complete: original mblk is NULL! (cmd=%d) \n",
                dev, inst, cmd);
        // With no message there is nothing to answer, so the port is dropped and the gate is
        // opened for the next request.
        aggr_release_port(port, aggr);
        aggr_release_ioctl_lock();
        return;
    }
    req = aggr_ioc_parked_req();
    // The range test relies on the numeric order of the AGGR_IOC_ values; a new sub-command
    // numbered between these two would be accepted here.
    if (req == NULL || cmd < AGGR_IOC_SETAGGR || cmd > AGGR_IOC_SETUNAGGR ||
        cmd == AGGR_IOC_MODAGGR) {
        /* Another kind of request waits: it is not ours to end. */
        aggr_release_port(port, aggr);
        return;
    }

    mutex_enter(&aggr->aggr_lock);
    named = aggr_req_names(req, port);
    mutex_exit(&aggr->aggr_lock);
    // Counting a port the request did not name would end it one link early, with a named link
    // still on its way down.
    if (!named) {
        cmn_err(CE_WARN, "trunk link (%s%d): aggr_ioc_detach_complete: Port not found in list\n",
                dev, inst);
        aggr_release_port(port, aggr);
        return;
    }

    err = aggr_delete_port(dev, inst, aggr);
    if (err != 0)
        cmn_err(CE_WARN,
                "trunk link (%s%d): aggr_ioc_detach_complete: aggr_delete_port failed with err = "
                "%d\n",
                dev, inst, err);
    // Counted even when aggr_delete_port failed: the link will send no further acknowledgement,
    // and the request must still end.
    aggr_ioc_count_detached(aggr, 1, err, dev, inst);
}

// Takes n above 1 for links released without acknowledgements. For a request of 3 links, one of
// them counted directly, the total goes 1, 2, 3 and the third call answers it. The aggregator may
// be gone on return.
void aggr_ioc_count_detached(aggregator *aggr, uint32_t n, int error, const char *devname,
                             int32_t instance)
{
    aggr_req *req = aggr_ioc_parked_req();
    int32_t cmd = aggr_ioc_pending();
    uint32_t removed, ports;
    int err;

    if (req == NULL)
        return;
    mutex_enter(&aggr->aggr_lock);
    aggr->remove_count += n;
    removed = aggr->remove_count;
    ports = aggr->port_count;
    mutex_exit(&aggr->aggr_lock);

    // Short of the total, the request goes on waiting while ports remain. With none left no
    // further detach can come, so it is ended now with a warning.
    if (removed < req->count) {
        if (ports > 0)
            return;
        cmn_err(CE_WARN,
                "trunk link (%s%d): aggr_ioc_detach_complete: Attempt to delete port when "
                "aggregation count already 0.\n",
                devname, instance);
    }

    mutex_enter(&aggr->aggr_lock);
    aggr->first_new_port = NULL;
    mutex_exit(&aggr->aggr_lock);
    // The aggregator goes with its last port. It may be freed here, so nothing below refers to it.
    if (ports == 0) {
        err = delete_aggregator(aggr);
        if (error == 0)
            error = err;
    }
    // A removal error takes precedence over the gate's failure mark. A SETAGGR or ADDAGGR that
    // ends here is always refused, with EIO when neither supplies an error.
    if (error == 0)
        error = aggr_ioc_failure();

    /* A removal is acknowledged whatever happened: the mux ids tell what to unlink. */
    if (cmd == AGGR_IOC_REMAGGR || cmd == AGGR_IOC_SETUNAGGR)
        aggr_ioc_complete(sizeof(aggr_req), 0);
    else
        aggr_ioc_complete(sizeof(aggr_req), error != 0 ? error : EIO);
}

/* Takes the named port off its aggregation's list; NULL when it is not there. */
static aggr_port_t *aggr_unlist_member(aggregator *aggr, const char *devname, int32_t instance)
{
    // Unlinks under aggr_lock, with the port locks taken inside it, so a walker holding aggr_lock
    // sees the list either with the port or without it.
    aggr_port_t *port, *prev = NULL;

    mutex_enter(&aggr->aggr_lock);
    for (port = aggr->port_first; port != NULL; prev = port, port = port->port_next) {
        if (port->instance == instance && port->aggr == aggr &&
            strncmp(port->devname, devname, AGGR_DEVNAMELEN) == 0)
            break;
    }
    if (port != NULL) {
        mutex_enter(&port->port_lock);
        if (prev != NULL) {
            mutex_enter(&prev->port_lock);
            prev->port_next = port->port_next;
            mutex_exit(&prev->port_lock);
        } else {
            aggr->port_first = port->port_next;
        }
        // When the port was the only one, prev is NULL and both ends of the list become empty.
        if (aggr->port_last == port)
            aggr->port_last = prev;
        // Moves the mark to the next port. With a, b, c listed and b the first new port, taking
        // out b links a to c and makes c the first new port.
        if (aggr->first_new_port == port)
            aggr->first_new_port = port->port_next;
        // A cleared aggr is how aggr_ioc_detach_complete recognizes a port already taken out, so a
        // late acknowledgement is not counted twice.
        port->aggr = NULL;
        port->port_next = NULL;
        mutex_exit(&port->port_lock);
        aggr->port_count--;
    }
    mutex_exit(&aggr->aggr_lock);
    return port;
}

/* Takes the named port (that one, when known) off the list of all ports. */
static aggr_port_t *aggr_unlist_port(const char *devname, int32_t instance, aggr_port_t *port)
{
    aggr_port_t *listed, **pp;

    rw_enter(&portlst_lock, RW_WRITER);
    // pp points at the link that leads to the current port, so the head of the list and a later
    // entry are removed in the same way.
    for (pp = &Portlstp; (listed = *pp) != NULL; pp = &listed->next) {
        if (listed->instance == instance &&
            strncmp(listed->devname, devname, AGGR_DEVNAMELEN) == 0 &&
            (port == NULL || listed == port))
            break;
    }
    if (listed != NULL) {
        *pp = listed->next;
        listed->next = NULL;
    }
    rw_exit(&portlst_lock);
    return listed;
}

/* A port off the lists lets go of its DLPI messages and LACP and waits to be unlinked. */
static void aggr_retire_port(aggr_port_t *port, const char *devname, int32_t instance)
{
    // The pointers are taken and cleared under the lock and the messages freed outside it, so no
    // one else can pick up a message that is being freed.
    mblk_t *unbind, *detach;

    mutex_enter(&port->port_lock);
    unbind = port->unbind_mp;
    detach = port->detach_mp;
    port->unbind_mp = NULL;
    port->detach_mp = NULL;
    mutex_exit(&port->port_lock);
    if (unbind != NULL) {
        cmn_err(CE_WARN, "aggr_delete_port: Port %s%d unbind and detach mblks not freed!  \n",
                devname, instance);
        freemsg(unbind);
    }
    if (detach != NULL)
        freemsg(detach);
    lacp_port_fini(port);

    // The record is not freed here. It must be off the other lists by now, because next is reused
    // to chain it on this one.
    mutex_enter(&deleted_portlock);
    port->next = Deleted_portlstp;
    Deleted_portlstp = port;
    mutex_exit(&deleted_portlock);
}

// Tries both lists even if the first lookup fails, so a port known to only one of them is still
// retired. A port missing from either is reported and noted as EIO.
int aggr_delete_port(const char *devname, int32_t instance, aggregator *aggr)
{
    aggr_port_t *port, *listed;
    int err = 0;

    if (aggr_debug_above(8))
        cmn_err(CE_CONT, "aggr_delete_port (%s%d) on key=%d \n", devname, instance, (int)aggr->key);

    port = aggr_unlist_member(aggr, devname, instance);
    if (port == NULL) {
        cmn_err(CE_WARN, "aggr_delete_port: Port %s%d not found on aggregation list. \n", devname,
                instance);
        err = EIO;
    }
    // When the aggregation's list gave a port, only that very record is accepted; otherwise the
    // name and instance decide.
    listed = aggr_unlist_port(devname, instance, port);
    if (listed == NULL) {
        cmn_err(CE_WARN, "aggr_delete_port: Port %s%d not found on port list. \n", devname,
                instance);
        if (port != NULL)
            cmn_err(CE_WARN,
                    "aggr_delete_port: Port %s%d aggregation and port list pointers not equal.\n",
                    devname, instance);
        err = EIO;
    }
    /* Whatever the lists said, a port taken off one is not lost: it waits to be unlinked. */
    if (port == NULL)
        port = listed;
    if (port == NULL)
        return err;

    aggr_retire_port(port, devname, instance);
    // With Doing_plumbing set, the module unlinks the lower stream itself by its mux id instead of
    // leaving that to the command.
    if (Doing_plumbing)
        return aggr_unplumb_port(port->muxid);
    return err;
}

// An aggregator that still has ports is left alone and 0 is returned, so 0 does not by itself mean
// that it was freed. EIO means it was not on Aggrlstp, and then it is not freed either.
int delete_aggregator(aggregator *aggr)
{
    aggregator **ap;
    bool found = false;
    uint32_t count;

    if (aggr_debug_above(8))
        cmn_err(CE_CONT, "delete_aggregator key=%d \n", (int)aggr->key);
    mutex_enter(&aggr->aggr_lock);
    count = aggr->port_count;
    mutex_exit(&aggr->aggr_lock);
    if (count != 0) {
        if (aggr_debug_above(9))
            cmn_err(CE_WARN, "delete_aggregator: Aggregator structure not empty: key = %d.\n",
                    (int)aggr->key);
        return 0;
    }

    // The list lock is taken as writer before aggr_lock, the same order as the queries use. It
    // also waits out any reader still walking the list.
    rw_enter(&aggrlst_lock, RW_WRITER);
    mutex_enter(&aggr->aggr_lock);
    for (ap = &Aggrlstp; *ap != NULL; ap = &(*ap)->next) {
        if (*ap == aggr) {
            *ap = aggr->next;
            found = true;
            break;
        }
    }
    mutex_exit(&aggr->aggr_lock);
    rw_exit(&aggrlst_lock);
    if (!found) {
        cmn_err(CE_WARN, "Aggregator structure not found for key %d.\n", (int)aggr->key);
        return EIO;
    }
    // Both locks are released and the aggregator is off the list, so no new lookup can reach it. A
    // stream's walk cursor may still hold this address; aggr_query_walk looks for it on the list
    // and compares the serial before using it.
    mutex_destroy(&aggr->aggr_lock);
    kmem_free(aggr, sizeof(*aggr));
    return 0;
}

// Opens the module's own node through kstr, unlinks the lower stream with that mux id and closes
// the node again. Returns EINVAL when the driver has no major number and EIO when the open or the
// unlink fails.
int aggr_unplumb_port(int32_t muxid)
{
    major_t maj;
    vnode_t *vp;
    int fd = -1;
    int err;

    if (aggr_debug_above(8))
        cmn_err(CE_NOTE, "aggr_unplumb_port muxid=%d\n", muxid);
    maj = ddi_name_to_major("spmux");
    if (maj == DDI_MAJOR_T_NONE) {
        cmn_err(CE_WARN, "ddi_name_to_major(%s) failed %d.\n", "spmux", (int)maj);
        return EINVAL;
    }
    /* The node's minor is its instance (0); opening it is a clone open. */
    err = kstr_open(maj, 0, &vp, &fd);
    if (err != 0) {
        cmn_err(CE_WARN, "kstr_open %s failed error %d\n", "spmux", err);
        return EIO;
    }
    // The result is kept and tested only after the close, so the node is closed on failure too.
    err = kstr_unplink(vp, muxid);
    (void)kstr_close(vp, fd);
    if (err != 0) {
        cmn_err(CE_WARN, "I_PUNLINK of %s failed: muxid=%d (err %d).\n", "spmux", muxid, err);
        return EIO;
    }
    return 0;
}

} // namespace spmux
