/*
 * spmux: creating an aggregation (SETAGGR), adding links to it (ADDAGGR) and
 * changing its parameters (MODAGGR).
 *
 * SETAGGR and ADDAGGR park the request and bring each new link up; when all
 * are bound the links are told the interface version and aggregated one at a
 * time (DL_AGGR_REQ), given the aggregation's address, and the head port is
 * named to its driver; then the parameters are applied and the request is
 * answered.  A failure on the way takes the new links down again, and the
 * last of their detach completions (spmux_remove.cc) refuses the request.
 * MODAGGR applies its parameters at once.
 */
#include <string.h>

#include "lacp.h"
#include "spmux_lifecycle.h"

namespace spmux
{

/* Links one request may name: the tunable, within the size of the arrays. */
static uint32_t aggr_maxlinks(void)
{
    return Maxlinks > 0 && Maxlinks < AGGR_MAXLINKS ? (uint32_t)Maxlinks : AGGR_MAXLINKS;
}

/* Text fields of a request are terminated within their arrays before anything reads them. */
static void aggr_req_terminate(aggr_req *req)
{
    int i;

    req->name[AGGR_NAMELEN - 1] = '\0';
    for (i = 0; i < AGGR_MAXLINKS; i++)
        req->device[i][AGGR_DEVNAMELEN - 1] = '\0';
}

/* Policy 99 (layer 2 failover between two links) takes no LACP and no change. */
static int aggr_check_policy99(int32_t cmd, const char *name, aggr_req *req, aggregator *aggr)
{
    int key = req->key;

    switch (cmd) {
    case AGGR_IOC_SETAGGR:
        if (req->policy != 99)
            return 0;
        if (req->lacp_mode != AGGR_UNSET && req->lacp_mode != AGGR_LACP_OFF) {
            cmn_err(CE_NOTE, "trunk(%d): %s: Invalid LACP mode = %d for policy 99!\n", key, name,
                    req->lacp_mode);
            return EINVAL;
        }
        if (req->count > 2) {
            cmn_err(CE_NOTE, "trunk(%d): %s: Only 2 links permitted for policy 99.\n", key, name);
            return EINVAL;
        }
        return 0;
    case AGGR_IOC_ADDAGGR:
        if (aggr->policy == 99 && (req->count != 1 || aggr->port_count != 1)) {
            cmn_err(CE_NOTE, "trunk(%d): %s: Only 2 links permitted for policy 99.\n", key, name);
            return EINVAL;
        }
        return 0;
    case AGGR_IOC_MODAGGR:
        if (req->policy == 99 || aggr->policy == 99) {
            cmn_err(CE_NOTE, "trunk(%d): %s: Cannot modify any parameters for policy 99.\n", key,
                    name);
            return EINVAL;
        }
        return 0;
    default:
        return 0;
    }
}

/*
 * The links named: none twice (two ports of one device, or one port
 * expected to answer twice), and no more than an aggregation can hold.
 */
static int aggr_check_links(const char *name, aggr_req *req, aggregator *aggr)
{
    uint32_t have = aggr != NULL ? aggr->port_count : 0;
    uint32_t i, j;

    if (req->count == 0) {
        cmn_err(CE_NOTE, "trunk(%d): %s: No links given\n", req->key, name);
        return EINVAL;
    }
    if (have + req->count > aggr_maxlinks()) {
        cmn_err(CE_NOTE, "trunk(%d): %s: %d links would exceed the limit of %d per aggregation\n",
                req->key, name, (int)(have + req->count), (int)aggr_maxlinks());
        return EINVAL;
    }
    for (i = 0; i < req->count; i++) {
        for (j = i + 1; j < req->count; j++) {
            if (req->instance[i] == req->instance[j] &&
                strcmp(req->device[i], req->device[j]) == 0) {
                cmn_err(CE_NOTE, "trunk link (%s%d): %s: device instance named twice\n",
                        req->device[i], req->instance[i], name);
                return EINVAL;
            }
            if (req->muxid[i] == req->muxid[j]) {
                cmn_err(CE_NOTE, "trunk(%d): %s: muxid %d named twice\n", req->key, name,
                        req->muxid[i]);
                return EINVAL;
            }
        }
    }
    return 0;
}

/* The link whose instance is the key becomes the first entry, and so the first port. */
static void aggr_key_link_first(aggr_req *req)
{
    char dev[AGGR_DEVNAMELEN];
    int32_t inst, muxid;
    uint32_t i;

    for (i = 0; i < req->count; i++) {
        if (req->instance[i] == req->key)
            break;
    }
    if (i == 0 || i == req->count)
        return;
    inst = req->instance[0];
    muxid = req->muxid[0];
    memcpy(dev, req->device[0], sizeof(dev));
    req->instance[0] = req->instance[i];
    req->muxid[0] = req->muxid[i];
    memcpy(req->device[0], req->device[i], sizeof(dev));
    req->instance[i] = inst;
    req->muxid[i] = muxid;
    memcpy(req->device[i], dev, sizeof(dev));
}

/* A device instance belongs to at most one aggregation. */
static int aggr_check_in_use(aggr_req *req)
{
    aggr_port_t *port;
    uint32_t i;
    int err = 0;

    rw_enter(&portlst_lock, RW_READER);
    for (port = Portlstp; port != NULL && err == 0; port = port->next) {
        for (i = 0; i < req->count; i++) {
            if (port->instance != req->instance[i] ||
                strncmp(port->devname, req->device[i], AGGR_DEVNAMELEN) != 0)
                continue;
            if (port->aggr != NULL)
                cmn_err(CE_NOTE, "trunk link (%s%d): device instance in use on aggregation %d\n",
                        req->device[i], req->instance[i], (int)port->aggr->key);
            else
                cmn_err(CE_NOTE, "trunk link (%s%d): device instance in use as control stream\n",
                        req->device[i], req->instance[i]);
            err = EINVAL;
            break;
        }
    }
    rw_exit(&portlst_lock);
    return err;
}

/*
 * Every link of the request must have been made with I_PLINK: the kernel
 * undoes an I_LINK link when its control stream closes, whatever spmux
 * answers, and a member must never outlive its lower stream.  A mux
 * identifier that is not pending is left to aggr_create_port to report.
 */
static int aggr_check_persistent(const char *name, const aggr_req *req)
{
    aggr_port_t *port;
    uint32_t i;
    int err = 0;

    mutex_enter(&pending_portlock);
    for (i = 0; i < req->count && err == 0; i++) {
        for (port = Pending_portlstp; port != NULL; port = port->next) {
            if (port->muxid == req->muxid[i])
                break;
        }
        if (port != NULL && !port->persistent) {
            cmn_err(CE_NOTE, "trunk link (%s%d): %s: link not made with I_PLINK (muxid:%d)\n",
                    req->device[i], req->instance[i], name, req->muxid[i]);
            err = EINVAL;
        }
    }
    mutex_exit(&pending_portlock);
    return err;
}

/* The settings a request carries: each is unset or one the aggregation can take. */
static int aggr_check_settings(const char *name, const aggr_req *req)
{
    if (req->version != AGGR_VERSION) {
        cmn_err(CE_WARN, "%s: Invalid version = %d\n", name, req->version);
        return EINVAL;
    }
    if (req->policy != AGGR_UNSET && (req->policy < 0 || req->policy > 16) && req->policy != 99) {
        cmn_err(CE_NOTE, "trunk(%d): %s: Invalid policy %d\n", req->key, name, req->policy);
        return EINVAL;
    }
    if (req->lacp_mode != AGGR_UNSET && req->lacp_mode != AGGR_LACP_OFF &&
        req->lacp_mode != AGGR_LACP_ACTIVE && req->lacp_mode != AGGR_LACP_PASSIVE) {
        cmn_err(CE_NOTE, "trunk(%d): %s: Invalid LACP mode = %d\n", req->key, name, req->lacp_mode);
        return EINVAL;
    }
    if (req->periodic_timer != AGGR_PERIODIC_FAST && req->periodic_timer != AGGR_PERIODIC_SLOW &&
        req->periodic_timer != AGGR_UNSET) {
        cmn_err(CE_NOTE, "trunk(%d): %s: Invalid Periodic Timer =%d\n", req->key, name,
                req->periodic_timer);
        return EINVAL;
    }
    return 0;
}

/* A modification names no links; the others no more than an aggregation holds. */
static int aggr_check_count(int32_t cmd, const char *name, const aggr_req *req)
{
    uint32_t maxlinks = aggr_maxlinks();

    if (cmd == AGGR_IOC_MODAGGR && req->count != 0) {
        cmn_err(CE_NOTE, "trunk(%d): %s: aggr_count value =%d not equal to zero\n", req->key, name,
                (int)req->count);
        return EINVAL;
    }
    if (req->count > maxlinks) {
        cmn_err(CE_NOTE, "trunk(%d): %s: aggr_count value =%d greater than %d\n", req->key, name,
                (int)req->count, (int)maxlinks);
        return EINVAL;
    }
    return 0;
}

/* An aggregation is named by its key; a name string alone is not supported. */
static int aggr_check_key(int32_t cmd, const char *name, const aggr_req *req)
{
    int err;

    if (req->key == -1) {
        err = aggr_check_count(cmd, name, req);
        if (err != 0)
            return err;
        if (req->name[0] == '\0')
            cmn_err(CE_NOTE, "trunk: %s: No key and no name string handle was given\n", name);
        else
            cmn_err(CE_NOTE,
                    "trunk(%d): %s: Unsupported option to specify aggregation by a name string\n",
                    req->key, name);
        return ENOTSUP;
    }
    if ((uint32_t)req->key > 4095) {
        cmn_err(CE_NOTE, "trunk: %s: Invalid Key Value = %d\n", name, req->key);
        return EINVAL;
    }
    return aggr_check_count(cmd, name, req);
}

/* A creation names a new key, every other request one that exists. */
static int aggr_check_exists(int32_t cmd, const aggr_req *req, aggregator **aggrp)
{
    aggregator *aggr = aggr_find_key(req->key);

    *aggrp = aggr;
    if (cmd == AGGR_IOC_SETAGGR && aggr != NULL) {
        cmn_err(CE_NOTE, "trunk(%d): Aggregation already exists.\n", req->key);
        return EINVAL;
    }
    if (cmd != AGGR_IOC_SETAGGR && aggr == NULL) {
        cmn_err(CE_NOTE, "trunk(%d): Aggregation does not exist.\n", req->key);
        return EINVAL;
    }
    return 0;
}

/* The links of a creation or an addition: free to join, and linked to stay. */
static int aggr_check_members(const char *name, aggr_req *req, aggregator *aggr)
{
    uint32_t i;
    int err;

    err = aggr_check_links(name, req, aggr);
    if (err != 0)
        return err;
    aggr_key_link_first(req);
    for (i = 0; i < req->count; i++) {
        if (aggr_debug_above(8))
            cmn_err(CE_CONT, "\t\tlink #%d (%s%d): \n", (int)i, req->device[i], req->instance[i]);
    }
    err = aggr_check_in_use(req);
    if (err == 0)
        err = aggr_check_persistent(name, req);
    return err;
}

int check_setaggr_request(int32_t cmd, mblk_t *mp, aggregator **aggrp)
{
    const char *name = aggr_cmd_str(cmd);
    aggr_req *req = (aggr_req *)aggr_ioc_record(mp, sizeof(aggr_req));
    aggregator *aggr = NULL;
    int err;

    *aggrp = NULL;
    if (req == NULL) {
        cmn_err(CE_NOTE, "%s: Invalid ioctl length = %lu\n", name,
                (unsigned long)(mp->b_cont != NULL ? MBLKL(mp->b_cont) : 0));
        return EIO;
    }
    aggr_req_terminate(req);
    if (aggr_debug_above(8))
        cmn_err(CE_CONT, "%s: key=%d  for %d links \n", name, req->key, (int)req->count);

    err = aggr_check_settings(name, req);
    if (err == 0)
        err = aggr_check_key(cmd, name, req);
    if (err == 0)
        err = aggr_check_exists(cmd, req, &aggr);
    if (err == 0)
        err = aggr_check_policy99(cmd, name, req, aggr);
    if (err != 0)
        return err;
    if (cmd != AGGR_IOC_MODAGGR) {
        err = aggr_check_members(name, req, aggr);
        if (err != 0)
            return err;
    }
    *aggrp = aggr;
    return 0;
}

int create_aggregator(aggr_req *req, aggregator **aggrp)
{
    aggregator *aggr = (aggregator *)kmem_zalloc(sizeof(*aggr), KM_NOSLEEP);

    *aggrp = NULL;
    if (aggr == NULL)
        return ENOMEM;
    aggr->key = (uint16_t)req->key;
    aggr->serial = ++Aggr_serial;
    /* All ones, like all zero, asks for no address. */
    if (!aggr_mac_bcast(req->mac))
        memcpy(aggr->mac, req->mac, sizeof(aggr->mac));
    memcpy(aggr->name, req->name, strnlen(req->name, sizeof(aggr->name) - 1));
    mutex_init(&aggr->aggr_lock, NULL, MUTEX_DRIVER, NULL);
    aggr->policy = 1;
    aggr->lacp_mode = AGGR_LACP_OFF;
    aggr->sys_priority = System_priority;
    aggr->coll_max_delay = 10;
    aggr->periodic_timer = AGGR_PERIODIC_FAST;

    rw_enter(&aggrlst_lock, RW_WRITER);
    aggr->next = Aggrlstp;
    Aggrlstp = aggr;
    rw_exit(&aggrlst_lock);
    if (aggr_debug_above(8))
        cmn_err(CE_CONT, "create_aggregator key=%d \n", (int)aggr->key);
    *aggrp = aggr;
    return 0;
}

int aggr_create_port(int32_t muxid, const char *device, int32_t instance, aggregator *aggr,
                     aggr_port_t **portp)
{
    aggr_port_t *port;
    aggr_port_t **pp;
    bool empty;

    *portp = NULL;
    if (aggr_debug_above(8))
        cmn_err(CE_CONT, "aggr_create_port (%s%d) on key=%d muxid=%d\n", device, instance,
                (int)aggr->key, muxid);

    mutex_enter(&pending_portlock);
    empty = Pending_portlstp == NULL;
    for (pp = &Pending_portlstp; (port = *pp) != NULL; pp = &port->next) {
        if (port->muxid == muxid) {
            *pp = port->next;
            port->next = NULL;
            break;
        }
    }
    mutex_exit(&pending_portlock);
    if (port == NULL) {
        if (empty)
            cmn_err(CE_WARN,
                    "trunk link (%s%d): aggr_create_port: Port structure not found for device "
                    "instance.\n",
                    device, instance);
        else
            cmn_err(CE_WARN,
                    "trunk link (%s%d): aggr_create_port: Port structure not found for device "
                    "instance. (muxid:%d)\n",
                    device, instance, muxid);
        return EIO;
    }

    mutex_enter(&aggr->aggr_lock);
    mutex_enter(&port->port_lock);
    aggr_devname_copy(port->devname, device);
    port->instance = instance;
    port->sap = SLOW_PROTO_SAP;
    port->aggr = aggr;
    lacp_init_port(port);
    mutex_exit(&port->port_lock);
    mutex_exit(&aggr->aggr_lock);

    rw_enter(&portlst_lock, RW_WRITER);
    mutex_enter(&aggr->aggr_lock);
    port->next = Portlstp;
    Portlstp = port;
    port->port_next = NULL;
    if (aggr->port_last != NULL) {
        mutex_enter(&aggr->port_last->port_lock);
        aggr->port_last->port_next = port;
        mutex_exit(&aggr->port_last->port_lock);
    } else {
        aggr->port_first = port;
    }
    aggr->port_last = port;
    aggr->port_count++;
    mutex_exit(&aggr->aggr_lock);
    rw_exit(&portlst_lock);
    *portp = port;
    return 0;
}

/* The first port added by the request in progress, or NULL. */
static aggr_port_t *aggr_first_new(aggregator *aggr)
{
    aggr_port_t *port;

    mutex_enter(&aggr->aggr_lock);
    port = aggr->first_new_port;
    mutex_exit(&aggr->aggr_lock);
    return port;
}

/* Sends a driver information message to a member; the warning is the caller's. */
static int aggr_port_setinfo(aggr_port_t *port, uint32_t type, const void *data)
{
    aggregator *aggr = port->aggr;

    return aggr_setinfo_ioctl(port->lower_wq, AGGR_IOC_SETINFO, type, port->devname,
                              aggr != NULL ? aggr->key : 0, (uint32_t)port->instance,
                              AGGR_INFO_VERSION, data);
}

/* Creation failed before anything was sent: the ports made so far go, then the request. */
static void aggr_setaggr_undo(aggregator *aggr, int error)
{
    aggr_port_t *ports[AGGR_MAXLINKS];
    aggr_port_t *first = aggr_first_new(aggr);
    int i, n = 0;
    bool empty;

    if (first != NULL)
        n = aggr_port_list(aggr, first, ports);
    char dev[AGGR_DEVNAMELEN];

    for (i = 0; i < n; i++) {
        memcpy(dev, ports[i]->devname, sizeof(dev));
        (void)aggr_delete_port(dev, ports[i]->instance, aggr);
    }
    mutex_enter(&aggr->aggr_lock);
    aggr->first_new_port = NULL;
    empty = aggr->port_count == 0;
    mutex_exit(&aggr->aggr_lock);
    if (empty)
        (void)delete_aggregator(aggr);
    aggr_ioc_complete(sizeof(aggr_req), error);
}

/*
 * Brings up the new ports.  When one cannot even start (no memory), those
 * already started are taken down and answer later; it and the ones after
 * it have nothing under way, so they are removed now and counted as
 * detached.  The request then ends with the last detach, or at once when no
 * port had started.
 */
static void aggr_setaggr_bringup(aggregator *aggr)
{
    aggr_port_t *ports[AGGR_MAXLINKS];
    char dev[AGGR_DEVNAMELEN] = "";
    int32_t inst = -1;
    int i, j, n, err = EINPROGRESS;

    n = aggr_port_list(aggr, aggr_first_new(aggr), ports);
    for (i = 0; i < n; i++) {
        err = aggr_dl_up(ports[i]);
        if (err != EINPROGRESS)
            break;
    }
    if (i == n)
        return;

    aggr_ioc_fail(err);
    for (j = 0; j < i; j++)
        (void)aggr_dl_down(ports[j]);
    for (j = i; j < n; j++) {
        memcpy(dev, ports[j]->devname, sizeof(dev));
        inst = ports[j]->instance;
        (void)aggr_delete_port(dev, inst, aggr);
    }
    aggr_ioc_count_detached(aggr, (uint32_t)(n - i), 0, dev, inst);
}

void aggr_ioc_setaggr(int32_t cmd, queue_t *q, mblk_t *mp)
{
    aggr_stream *strp = (aggr_stream *)q->q_ptr;
    aggr_req *req;
    aggregator *aggr;
    aggr_port_t *port;
    uint32_t i;
    int err;

    err = check_setaggr_request(cmd, mp, &aggr);
    if (err != 0) {
        aggr_ioc_refuse_req(q, mp, err);
        return;
    }
    req = (aggr_req *)aggr_ioc_record(mp, sizeof(aggr_req));
    aggr_ioc_park(cmd, mp, strp, NULL);
    if (cmd != AGGR_IOC_SETAGGR) {
        mutex_enter(&aggr->aggr_lock);
        aggr->remove_count = 0;
        mutex_exit(&aggr->aggr_lock);
    }
    if (cmd == AGGR_IOC_MODAGGR) {
        aggr_setaggr_complete(req, aggr);
        return;
    }
    if (cmd == AGGR_IOC_SETAGGR) {
        err = create_aggregator(req, &aggr);
        if (err != 0) {
            aggr_ioc_complete(sizeof(aggr_req), err);
            return;
        }
    } else if (aggr_debug_above(8)) {
        cmn_err(CE_CONT, "trunk (%d): Aggregation exists.\n", (int)aggr->key);
    }

    for (i = 0; i < req->count; i++) {
        err = aggr_create_port(req->muxid[i], req->device[i], req->instance[i], aggr, &port);
        if (err != 0) {
            aggr_setaggr_undo(aggr, err);
            return;
        }
        if (aggr_debug_above(8))
            cmn_err(CE_CONT, "              (%s%d) portp=0x%p\n", req->device[i], req->instance[i],
                    (void *)port);
        mutex_enter(&aggr->aggr_lock);
        if (aggr->first_new_port == NULL)
            aggr->first_new_port = port;
        mutex_exit(&aggr->aggr_lock);
    }
    aggr_setaggr_bringup(aggr);
}

void aggr_ioc_setaggr_dl_aggr(aggr_port_t *port)
{
    aggr_port_t *ports[AGGR_MAXLINKS];
    aggregator *aggr = port->aggr;
    aggr_port_t *first;
    bool nostream;
    int i, n;

    if (aggr_debug_above(8))
        cmn_err(CE_CONT, "AGGR_IOC_SETAGGR: aggr_ioc_setaggr_dl_aggr: (%s%d)\n", port->devname,
                port->instance);
    mutex_enter(&ioc_info.ioc_lock);
    nostream = ioc_info.ioc_stream == NULL;
    mutex_exit(&ioc_info.ioc_lock);
    if (nostream)
        cmn_err(CE_WARN, "trunk link (%s%d): aggr_ioc_setaggr_dl_aggr: NULL Stream pointer\n",
                port->devname, port->instance);

    /* Only the new ports of a request in progress have a bring-up to finish. */
    if (aggr == NULL || (first = aggr_first_new(aggr)) == NULL)
        return;
    n = aggr_port_list(aggr, first, ports);

    if (aggr_ioc_failure() != 0) {
        bool up;
        mutex_enter(&port->port_lock);
        up = port->unbind_mp != NULL;
        mutex_exit(&port->port_lock);
        if (!up)
            return;
        for (i = 0; i < n; i++) {
            uint32_t style;
            mutex_enter(&ports[i]->port_lock);
            up = ports[i]->unbind_mp != NULL;
            style = ports[i]->style;
            mutex_exit(&ports[i]->port_lock);
            if (up && style != 0)
                (void)aggr_dl_down(ports[i]);
        }
        return;
    }
    for (i = 0; i < n; i++) {
        if (ports[i]->state != PORT_BOUND)
            return;
    }
    for (i = 0; i < n; i++) {
        if (aggr_port_setinfo(ports[i], AGGR_SET_VERSION_TYPE, NULL) != 0)
            cmn_err(CE_WARN,
                    "trunk(%d): aggr_ioc_setaggr_dl_aggr: %s for AGGR_SET_VERSION_TYPE failed.\n",
                    (int)aggr->key, "AGGR_IOC_SETINFO");
    }
    aggr_dl_aggr_complete(first, 1);
}

/* Takes down every new port that is still up, giving back any aggregated one its address. */
static void aggr_disconnect_new_ports(aggregator *aggr)
{
    aggr_port_t *ports[AGGR_MAXLINKS];
    aggr_port_t *first = aggr_first_new(aggr);
    bool up;
    int i, n;

    if (first == NULL)
        return;
    n = aggr_port_list(aggr, first, ports);
    for (i = 0; i < n; i++) {
        mutex_enter(&ports[i]->port_lock);
        up = ports[i]->unbind_mp != NULL;
        mutex_exit(&ports[i]->port_lock);
        if (up)
            aggr_dl_disconnect(ports[i]);
    }
}

/* The aggregation's address to every new port, and the head named to its driver. */
static void aggr_setaggr_addresses(aggregator *aggr)
{
    aggr_port_t *ports[AGGR_MAXLINKS];
    aggr_port_t *head = NULL;
    uint8_t mac[6];
    int i, n;

    mutex_enter(&aggr->aggr_lock);
    memcpy(mac, aggr->mac, sizeof(mac));
    mutex_exit(&aggr->aggr_lock);

    n = aggr_port_list(aggr, aggr_first_new(aggr), ports);
    for (i = 0; i < n; i++)
        (void)send_dl_phys_addr_req(ports[i], mac);

    n = aggr_port_list(aggr, NULL, ports);
    for (i = 0; i < n && head == NULL; i++) {
        mutex_enter(&ports[i]->port_lock);
        if (memcmp(ports[i]->port_mac, mac, sizeof(mac)) == 0)
            head = ports[i];
        mutex_exit(&ports[i]->port_lock);
    }
    if (head != NULL && aggr_port_setinfo(head, AGGR_SET_HEAD_TYPE, NULL) != 0)
        cmn_err(CE_WARN, "trunk(%d): aggr_dl_aggr_complete: %s for AGGR_SET_HEAD_TYPE failed.\n",
                (int)aggr->key, "AGGR_IOC_SETINFO");
}

void aggr_dl_aggr_complete(aggr_port_t *port, int first)
{
    aggregator *aggr = port->aggr;
    aggr_port_t *next;
    aggr_req *req;
    uint8_t mac[6];
    bool up;

    if (aggr == NULL)
        return;
    if (aggr_ioc_failure() != 0) {
        mutex_enter(&port->port_lock);
        up = port->unbind_mp != NULL;
        mutex_exit(&port->port_lock);
        if (up)
            aggr_disconnect_new_ports(aggr);
        return;
    }
    req = aggr_ioc_parked_req();
    if (req == NULL) {
        cmn_err(CE_WARN, "trunk link (%s%d): aggr_dl_aggr_complete: original mblk is NULL! \n",
                port->devname, port->instance);
        return;
    }

    mutex_enter(&aggr->aggr_lock);
    next = first ? port : port->port_next;
    memcpy(mac, aggr->mac, sizeof(mac));
    mutex_exit(&aggr->aggr_lock);
    if (next != NULL) {
        /* One port at a time: its acknowledgement brings us back here. */
        if (send_dl_aggr_req(DL_AGGR_REQ, next, aggr->key, next->instance, mac) == 0)
            return;
        /* A DL_AGGR_REQ that cannot be built is a refusal: the new ports go again. */
        aggr_ioc_fail(EIO);
        aggr_disconnect_new_ports(aggr);
        return;
    }
    aggr_setaggr_addresses(aggr);
    aggr_setaggr_complete(req, aggr);
}

/* Sets or clears a state bit in both the administrative and operational actor state. */
static void aggr_actor_bit(aggr_port_t *port, uint8_t bit, bool set)
{
    if (set) {
        port->actor_admin_state |= bit;
        port->actor_oper_state |= bit;
    } else {
        port->actor_admin_state &= (uint8_t)~bit;
        port->actor_oper_state &= (uint8_t)~bit;
    }
}

/* What aggr_setaggr_complete changed. */
struct aggr_changes {
    bool policy;   /* the policy differs */
    bool lacp_on;  /* LACP turned on */
    bool lacp_off; /* LACP turned off */
    bool mode;     /* changed between active and passive */
    bool mac;      /* the aggregation address was replaced */
};

static void aggr_send_policy(aggregator *aggr, aggr_port_t *first)
{
    uint8_t word[AGGR_INFO_WORD_LEN];

    if (first == NULL)
        return;
    aggr_info_word_put(word, (uint32_t)aggr->policy);
    if (aggr_port_setinfo(first, AGGR_SET_POLICY_TYPE, word) != 0)
        cmn_err(CE_WARN, "trunk(%d): aggr_setaggr_complete: %s for AGGR_SET_POLICY_TYPE failed.\n",
                (int)aggr->key, "AGGR_IOC_SETINFO");
}

static void aggr_send_delay(aggregator *aggr, aggr_port_t *port)
{
    uint8_t word[AGGR_INFO_WORD_LEN] = {0};

    /* The 16-bit delay in the first two bytes; the other two mean nothing. */
    memcpy(word, &aggr->coll_max_delay, sizeof(aggr->coll_max_delay));
    if (aggr_port_setinfo(port, AGGR_SET_COLLECTOR_MAX_DELAY_TYPE, word) != 0)
        cmn_err(CE_WARN,
                "trunk(%d): aggr_setaggr_complete: %s for AGGR_SET_COLLECTOR_MAX_DELAY_TYPE "
                "failed.\n",
                (int)aggr->key, "AGGR_IOC_SETINFO");
}

/* Starts collecting on a member: LACP when the aggregation runs it, else at once. */
static void aggr_port_start(aggregator *aggr, aggr_port_t *port)
{
    if (aggr->lacp_mode != AGGR_LACP_OFF)
        lacp_on(port);
    else
        aggr_set_coll_dist(port, 1);
}

/* The ticks MODAGGR waits for the partner to drain what is in flight. */
static clock_t aggr_partner_wait(aggr_port_t *first)
{
    return first != NULL ? lacp_partner_delay_wait(first) : 0;
}

static void aggr_modaggr(aggregator *aggr, const aggr_changes *ch)
{
    aggr_port_t *ports[AGGR_MAXLINKS];
    int i, n = aggr_port_list(aggr, NULL, ports);
    aggr_port_t *first = n > 0 ? ports[0] : NULL;
    bool lacp = aggr->lacp_mode != AGGR_LACP_OFF;

    if (ch->lacp_on) {
        for (i = 0; i < n; i++)
            aggr_set_coll_dist(ports[i], 0);
        if (ch->policy) {
            aggr_send_policy(aggr, first);
            delay(10 * (clock_t)aggr->coll_max_delay);
        }
        for (i = 0; i < n; i++)
            lacp_on(ports[i]);
    } else if (ch->lacp_off) {
        for (i = 0; i < n; i++)
            lacp_off(ports[i]);
        if (ch->policy) {
            aggr_send_policy(aggr, first);
            delay(aggr_partner_wait(first));
        }
        for (i = 0; i < n; i++)
            aggr_set_coll_dist(ports[i], 1);
    } else if (ch->mode || (lacp && ch->policy)) {
        for (i = 0; i < n; i++) {
            ports[i]->begin = 1;
            lacp_mux_sm(ports[i]);
            lacp_periodic_sm(ports[i]);
        }
        if (ch->policy) {
            aggr_send_policy(aggr, first);
            delay(aggr_partner_wait(first));
        }
        for (i = 0; i < n; i++) {
            lacp_receive_sm(ports[i], NULL);
            lacp_mux_sm(ports[i]);
        }
    } else if (ch->policy) {
        for (i = 0; i < n; i++)
            aggr_set_coll_dist(ports[i], 0);
        aggr_send_policy(aggr, first);
        delay(10 * (clock_t)aggr->coll_max_delay);
        for (i = 0; i < n; i++)
            aggr_set_coll_dist(ports[i], 1);
    }
}

/* Takes the request's settings into the aggregation and its links; says what changed. */
static void aggr_take_settings(const aggr_req *req, aggregator *aggr, aggr_port_t **ports, int n,
                               aggr_changes *ch)
{
    char buf[ETHER_PRINT_LEN];
    int i;

    if (req->sys_priority != AGGR_SYSPRI_UNSET)
        aggr->sys_priority = req->sys_priority;
    if (req->periodic_timer != AGGR_UNSET && req->periodic_timer != aggr->periodic_timer) {
        aggr->periodic_timer = req->periodic_timer;
        for (i = 0; i < n; i++)
            aggr_actor_bit(ports[i], LACP_STATE_TIMEOUT, req->periodic_timer == AGGR_PERIODIC_FAST);
    }
    if (req->policy != AGGR_UNSET && req->policy != aggr->policy) {
        aggr->policy = req->policy;
        ch->policy = true;
    }
    if (req->lacp_mode != AGGR_UNSET && req->lacp_mode != aggr->lacp_mode) {
        int32_t old = aggr->lacp_mode;
        aggr->lacp_mode = req->lacp_mode;
        ch->lacp_on = old == AGGR_LACP_OFF;
        ch->lacp_off = req->lacp_mode == AGGR_LACP_OFF;
        ch->mode = !ch->lacp_on && !ch->lacp_off;
        for (i = 0; i < n; i++)
            aggr_actor_bit(ports[i], LACP_STATE_ACTIVITY, req->lacp_mode == AGGR_LACP_ACTIVE);
    }
    if (!aggr_mac_bcast(req->mac) && !aggr_mac_zero(req->mac) &&
        memcmp(req->mac, aggr->mac, sizeof(aggr->mac)) != 0) {
        if (aggr_debug_above(8))
            cmn_err(CE_CONT, "aggr_setaggr_complete: Setting aggregation MAC address to %s.\n",
                    ether_sprint(req->mac, buf));
        mutex_enter(&aggr->aggr_lock);
        memcpy(aggr->mac, req->mac, sizeof(aggr->mac));
        mutex_exit(&aggr->aggr_lock);
        ch->mac = true;
    }
}

/* A new aggregation's links start with its policy, delay and address. */
static void aggr_start_created(aggregator *aggr, aggr_port_t **ports, int n, const aggr_changes *ch)
{
    int i;

    if (ch->policy)
        aggr_send_policy(aggr, n > 0 ? ports[0] : NULL);
    for (i = 0; i < n; i++) {
        aggr_send_delay(aggr, ports[i]);
        if (ch->mac)
            (void)send_dl_phys_addr_req(ports[i], aggr->mac);
        /*
         * Until now the new aggregation had no LACP mode: a link whose
         * link-up or speed notification came after its DL_AGGR_REQ was
         * switched on as a static link.  From here on LACP decides.
         */
        if (ch->lacp_on)
            aggr_set_coll_dist(ports[i], 0);
        aggr_port_start(aggr, ports[i]);
    }
}

/* The links an addition brought start; the others go on as they were. */
static void aggr_start_added(aggregator *aggr)
{
    aggr_port_t *ports[AGGR_MAXLINKS];
    int i, n = aggr_port_list(aggr, aggr_first_new(aggr), ports);

    for (i = 0; i < n; i++) {
        aggr_send_delay(aggr, ports[i]);
        /* The new links take the aggregation's mode and timer. */
        aggr_actor_bit(ports[i], LACP_STATE_ACTIVITY, aggr->lacp_mode == AGGR_LACP_ACTIVE);
        aggr_actor_bit(ports[i], LACP_STATE_TIMEOUT, aggr->periodic_timer == AGGR_PERIODIC_FAST);
        aggr_port_start(aggr, ports[i]);
    }
}

void aggr_setaggr_complete(aggr_req *req, aggregator *aggr)
{
    aggr_port_t *ports[AGGR_MAXLINKS];
    aggr_changes ch = {};
    int n;

    n = aggr_port_list(aggr, NULL, ports);
    aggr_take_settings(req, aggr, ports, n, &ch);

    switch (req->cmd) {
    case AGGR_IOC_SETAGGR:
        aggr_start_created(aggr, ports, n, &ch);
        break;
    case AGGR_IOC_ADDAGGR:
        aggr_start_added(aggr);
        break;
    case AGGR_IOC_MODAGGR:
        /* The address is not given to the links here. */
        aggr_modaggr(aggr, &ch);
        break;
    default:
        break;
    }

    mutex_enter(&aggr->aggr_lock);
    aggr->first_new_port = NULL;
    mutex_exit(&aggr->aggr_lock);
    aggr_ioc_complete(sizeof(aggr_req), 0);
}

} // namespace spmux
