/*
 * spmux: the queries any user may make.  GETCONF and GETLACP are answered
 * at once from the records, for one link, for one key, or one aggregation
 * per request along a walk of all of them; GETHASH asks the first link's
 * driver which link a flow would take and is answered when the driver is
 * (spmux_inforeply.cc).
 */
#include <string.h>

#include "spmux_lifecycle.h"

namespace spmux
{

/* Reply sizes. */
static constexpr int AGGR_CONF_COUNT = sizeof(aggr_conf_reply);
static constexpr int AGGR_LACP_COUNT = sizeof(aggr_lacp_reply);
static constexpr int AGGR_HASH_COUNT = sizeof(aggr_hash_reply);

/* Entries a fill writes: the tunable, within the size of the arrays. */
static int aggr_reply_links(void)
{
    return Maxlinks > 0 && Maxlinks < AGGR_MAXLINKS ? Maxlinks : AGGR_MAXLINKS;
}

static int32_t aggr_bit(uint8_t state, uint8_t bit)
{
    return (state & bit) != 0 ? 1 : 0;
}

/* One link's entry of a GETCONF reply; port_lock held. */
static void aggr_conf_entry(aggr_conf_reply *reply, int i, const aggr_port_t *port)
{
    reply->instance[i] = port->instance;
    memcpy(reply->device[i], port->devname, AGGR_DEVNAMELEN);
    reply->speed[i] = port->speed;
    reply->available[i] = (port->link_status & PORT_AGGR_AVAIL) != 0 ? 1 : 0;
    reply->link_up[i] = (port->link_status & PORT_LINK_UP) != 0 ? 1 : 0;
    reply->coll_dist[i] = port->coll_dist;
    memcpy(reply->link_mac[i], port->port_mac, 6);
}

/* One link's entry of a GETLACP reply; port_lock held. */
static void aggr_lacp_entry(aggr_lacp_reply *reply, int i, const aggr_port_t *port,
                            const aggregator *aggr)
{
    uint8_t st = port->actor_oper_state;

    reply->instance[i] = port->instance;
    memcpy(reply->device[i], port->devname, AGGR_DEVNAMELEN);
    reply->port_priority[i] = port->actor_port_priority;
    reply->periodic_timer[i] = aggr->periodic_timer;
    reply->aggregation[i] = aggr_bit(st, LACP_STATE_AGGREGATION);
    reply->synchronization[i] = aggr_bit(st, LACP_STATE_SYNCHRONIZATION);
    reply->collecting[i] = aggr_bit(st, LACP_STATE_COLLECTING);
    reply->distributing[i] = aggr_bit(st, LACP_STATE_DISTRIBUTING);
    reply->defaulted[i] = aggr_bit(st, LACP_STATE_DEFAULTED);
    reply->expired[i] = aggr_bit(st, LACP_STATE_EXPIRED);
}

/* The aggregation's own figures; aggr_lock held. */
static void aggr_conf_head(aggr_conf_reply *reply, const aggregator *aggr)
{
    reply->key = aggr->key;
    memset(reply->name, 0, sizeof(reply->name));
    memcpy(reply->name, aggr->name, sizeof(aggr->name));
    reply->policy = aggr->policy;
    memcpy(reply->mac, aggr->mac, sizeof(reply->mac));
}

static void aggr_lacp_head(aggr_lacp_reply *reply, const aggregator *aggr)
{
    reply->key = aggr->key;
    memset(reply->name, 0, sizeof(reply->name));
    memcpy(reply->name, aggr->name, sizeof(aggr->name));
    memcpy(reply->mac, aggr->mac, sizeof(reply->mac));
    reply->sys_priority = aggr->sys_priority;
    reply->lacp_mode = aggr->lacp_mode;
    reply->coll_max_delay = (int32_t)aggr->coll_max_delay * 10;
}

/* The records share their first 112 bytes: key, name, count, instance[] and device[]. */
static_assert(offsetof(aggr_conf_reply, key) == offsetof(aggr_lacp_reply, key));
static_assert(offsetof(aggr_conf_reply, count) == offsetof(aggr_lacp_reply, count));
static_assert(offsetof(aggr_conf_reply, instance) == offsetof(aggr_lacp_reply, instance));
static_assert(offsetof(aggr_conf_reply, device) == offsetof(aggr_lacp_reply, device));

/* Writes one link's entry i of a reply; port_lock held. */
typedef void (*aggr_entry_fn)(void *reply, int i, const aggr_port_t *port, const aggregator *aggr);

static void aggr_conf_entry_at(void *r, int i, const aggr_port_t *port, const aggregator *)
{
    aggr_conf_entry((aggr_conf_reply *)r, i, port);
}

static void aggr_lacp_entry_at(void *r, int i, const aggr_port_t *port, const aggregator *aggr)
{
    aggr_lacp_entry((aggr_lacp_reply *)r, i, port, aggr);
}

/*
 * The per-link part of a GETCONF or GETLACP reply: one entry per port of the
 * port_next list, each under its port lock, then the unused entries marked
 * empty.  fill names the caller in the warning; aggr_lock held.
 */
static void aggr_fill_ports(void *reply, aggregator *aggr, const char *fill, aggr_entry_fn entry)
{
    aggr_conf_reply *rec = (aggr_conf_reply *)reply; /* the shared fields only */
    int max = aggr_reply_links();
    aggr_port_t *port;
    int i = 0;

    for (port = aggr->port_first; port != NULL && i < max; port = port->port_next) {
        mutex_enter(&port->port_lock);
        if ((uint32_t)i >= aggr->port_count) {
            cmn_err(CE_WARN, "trunk(%d): %s: #ports > portcount of %d\n", (int)aggr->key, fill,
                    (int)aggr->port_count);
            mutex_exit(&port->port_lock);
            break;
        }
        entry(reply, i, port, aggr);
        mutex_exit(&port->port_lock);
        i++;
    }
    rec->count = (uint32_t)i;
    for (; i < max; i++) {
        rec->instance[i] = -1;
        rec->device[i][0] = '\0';
    }
}

void aggr_getconf_fill(aggr_conf_reply *reply, aggregator *aggr)
{
    aggr_conf_head(reply, aggr);
    aggr_fill_ports(reply, aggr, "aggr_getconf_fill", aggr_conf_entry_at);
}

void aggr_getlacp_fill(aggr_lacp_reply *reply, aggregator *aggr)
{
    aggr_lacp_head(reply, aggr);
    aggr_fill_ports(reply, aggr, "aggr_getlacp_fill", aggr_lacp_entry_at);
}

/*
 * GETCONF and GETLACP differ only in their record, fill functions and
 * cursor; the selection and the walk are the same.
 */
static void aggr_conf_head_op(void *r, const aggregator *a)
{
    aggr_conf_head((aggr_conf_reply *)r, a);
}

static void aggr_conf_fill_op(void *r, aggregator *a)
{
    aggr_getconf_fill((aggr_conf_reply *)r, a);
}

static int32_t *aggr_conf_more(void *r)
{
    return &((aggr_conf_reply *)r)->more;
}

static aggregator **aggr_conf_cursor(aggr_stream *strp)
{
    return &strp->conf_cursor;
}

static uint64_t *aggr_conf_serial(aggr_stream *strp)
{
    return &strp->conf_cursor_serial;
}

static void aggr_lacp_head_op(void *r, const aggregator *a)
{
    aggr_lacp_head((aggr_lacp_reply *)r, a);
}

static void aggr_lacp_fill_op(void *r, aggregator *a)
{
    aggr_getlacp_fill((aggr_lacp_reply *)r, a);
}

static int32_t *aggr_lacp_more(void *r)
{
    return &((aggr_lacp_reply *)r)->more;
}

static aggregator **aggr_lacp_cursor(aggr_stream *strp)
{
    return &strp->lacp_cursor;
}

static uint64_t *aggr_lacp_serial(aggr_stream *strp)
{
    return &strp->lacp_cursor_serial;
}

struct aggr_query {
    const char *name; /* sub-command, for the trace */
    int count;        /* reply size */
    /* The aggregation's figures of a one-link reply; aggr_lock held. */
    void (*head)(void *reply, const aggregator *aggr);
    /* A link's entry (entry 0 for a one-link reply); aggr_lock and port_lock held. */
    aggr_entry_fn entry;
    /* A whole aggregation; aggr_lock held. */
    void (*fill)(void *reply, aggregator *aggr);
    int32_t *(*more)(void *reply);
    /* The stream's cursor of this query's walk and its serial number; str_lock held. */
    aggregator **(*cursor)(aggr_stream *strp);
    uint64_t *(*serial)(aggr_stream *strp);
};

static const aggr_query Conf_query = {
    "AGGR_IOC_GETCONF", AGGR_CONF_COUNT, aggr_conf_head_op, aggr_conf_entry_at,
    aggr_conf_fill_op,  aggr_conf_more,  aggr_conf_cursor,  aggr_conf_serial,
};

static const aggr_query Lacp_query = {
    "AGGR_IOC_GETLACP", AGGR_LACP_COUNT, aggr_lacp_head_op, aggr_lacp_entry_at,
    aggr_lacp_fill_op,  aggr_lacp_more,  aggr_lacp_cursor,  aggr_lacp_serial,
};

static void aggr_clear_cursor(aggr_stream *strp, const aggr_query *qy)
{
    mutex_enter(&strp->str_lock);
    *qy->cursor(strp) = NULL;
    mutex_exit(&strp->str_lock);
}

/* One link: the active port with that instance and name, with its aggregation's figures. */
static int aggr_query_link(aggr_stream *strp, const aggr_query *qy, void *reply, int32_t instance,
                           const char *device)
{
    aggr_port_t *port;
    aggregator *aggr;
    int err = EINVAL;

    rw_enter(&portlst_lock, RW_READER);
    for (port = Portlstp; port != NULL; port = port->next) {
        if (port->instance == instance && strncmp(port->devname, device, AGGR_DEVNAMELEN) == 0)
            break;
    }
    if (port != NULL && (aggr = port->aggr) != NULL) {
        mutex_enter(&aggr->aggr_lock);
        qy->head(reply, aggr);
        mutex_enter(&port->port_lock);
        qy->entry(reply, 0, port, aggr);
        mutex_exit(&port->port_lock);
        mutex_exit(&aggr->aggr_lock);
        err = 0;
    }
    rw_exit(&portlst_lock);
    if (err == 0)
        aggr_clear_cursor(strp, qy);
    return err;
}

/* One aggregation by key; EINVAL when there is none. */
static int aggr_query_key(aggr_stream *strp, const aggr_query *qy, void *reply, int32_t key)
{
    aggregator *aggr;

    rw_enter(&aggrlst_lock, RW_READER);
    for (aggr = Aggrlstp; aggr != NULL; aggr = aggr->next) {
        if ((int32_t)aggr->key == key)
            break;
    }
    if (aggr != NULL) {
        mutex_enter(&aggr->aggr_lock);
        qy->fill(reply, aggr);
        mutex_exit(&aggr->aggr_lock);
    }
    rw_exit(&aggrlst_lock);
    if (aggr == NULL)
        return EINVAL;
    *qy->more(reply) = 0;
    aggr_clear_cursor(strp, qy);
    return 0;
}

/* Whether the remembered aggregator is still on Aggrlstp: the same address and serial. */
static bool aggr_on_list(const aggregator *aggr, uint64_t serial)
{
    const aggregator *a;

    for (a = Aggrlstp; a != NULL; a = a->next) {
        if (a == aggr)
            return a->serial == serial;
    }
    return false;
}

/*
 * One step of a walk, newest aggregation first.  A request with more = 1
 * moves the cursor on; any other ends the walk after this answer.  The
 * cursor is only compared until it is found on the list again.
 */
static void aggr_query_walk(aggr_stream *strp, const aggr_query *qy, void *reply)
{
    int32_t *more = qy->more(reply);
    bool cont = *more == 1;
    aggregator **cursor;
    aggregator *cur;

    mutex_enter(&strp->str_lock);
    rw_enter(&aggrlst_lock, RW_READER);
    cursor = qy->cursor(strp);
    cur = *cursor;
    if (cur == NULL)
        cur = Aggrlstp;
    else if (!aggr_on_list(cur, *qy->serial(strp)))
        cur = NULL;
    if (cur == NULL) {
        *cursor = NULL;
        ((aggr_conf_reply *)reply)->count = 0;
        *more = 0;
    } else {
        mutex_enter(&cur->aggr_lock);
        qy->fill(reply, cur);
        mutex_exit(&cur->aggr_lock);
        *cursor = cont ? cur->next : NULL;
        *qy->serial(strp) = *cursor != NULL ? (*cursor)->serial : 0;
        *more = *cursor != NULL ? 1 : 0;
    }
    rw_exit(&aggrlst_lock);
    mutex_exit(&strp->str_lock);
}

static void aggr_ioc_query(queue_t *q, mblk_t *mp, const aggr_query *qy)
{
    aggr_stream *strp = (aggr_stream *)q->q_ptr;
    void *reply = aggr_ioc_record(mp, (size_t)qy->count);
    aggr_conf_reply *rec = (aggr_conf_reply *)reply;
    char device[AGGR_DEVNAMELEN];
    int32_t key, instance;
    int err = 0;

    if (reply == NULL || strp == NULL) {
        miocnak(q, mp, qy->count, EINVAL);
        return;
    }
    key = rec->key;
    instance = rec->instance[0];
    if (aggr_debug_above(8))
        cmn_err(CE_CONT, "%s: key=0x%x  ppa=0x%x\n", qy->name, key, instance);

    if (instance != -1) {
        aggr_devname_copy(device, rec->device[0]);
        err = aggr_query_link(strp, qy, reply, instance, device);
    } else if (key != -1) {
        err = aggr_query_key(strp, qy, reply, key);
    } else {
        aggr_query_walk(strp, qy, reply);
    }
    if (err != 0)
        miocnak(q, mp, qy->count, err);
    else
        miocack(q, mp, qy->count, 0);
}

void aggr_ioc_getconf(queue_t *q, mblk_t *mp)
{
    aggr_ioc_query(q, mp, &Conf_query);
}

void aggr_ioc_getlacp(queue_t *q, mblk_t *mp)
{
    aggr_ioc_query(q, mp, &Lacp_query);
}

/* Any user may ask: each refusal's message is rate-limited. */
static int aggr_gethash_check(const aggr_hash_reply *req, aggregator **aggrp)
{
    aggregator *aggr;

    if (req->version != AGGR_VERSION) {
        if (aggr_note_ok(AGGR_NOTE_HASH_VERSION))
            cmn_err(CE_WARN, "trunk: AGGR_IOC_GETHASH: Invalid version = %d\n", req->version);
        return EINVAL;
    }
    if (req->key == -1) {
        if (aggr_note_ok(AGGR_NOTE_HASH_KEY))
            cmn_err(CE_WARN, "trunk: AGGR_IOC_GETHASH: Invalid key value.\n");
        return EINVAL;
    }
    if (req->count != 1) {
        if (aggr_note_ok(AGGR_NOTE_HASH_COUNT))
            cmn_err(CE_WARN, "trunk(%d): AGGR_IOC_GETHASH: aggr_count != 1\n", req->key);
        return EINVAL;
    }
    if ((aggr = aggr_find_key(req->key)) == NULL) {
        if (aggr_note_ok(AGGR_NOTE_HASH_NOTFOUND))
            cmn_err(CE_WARN, "trunk(%d): AGGR_IOC_GETHASH: Aggregation not found.\n", req->key);
        return EINVAL;
    }
    if (aggr->policy == 0) {
        if (aggr_note_ok(AGGR_NOTE_HASH_PASSTHRU))
            cmn_err(CE_NOTE,
                    "trunk: AGGR_IOC_GETHASH: Pass-thru policy 0 does not load-balance traffic.\n");
        return EINVAL;
    }
    *aggrp = aggr;
    return 0;
}

/* The link the hash question goes down to: the aggregation's first. */
struct aggr_hash_target {
    aggr_port_t *port;
    queue_t *wq;
    int32_t instance;
    uint16_t key;
    char devname[AGGR_DEVNAMELEN];
};

/*
 * Fills the reply's policy and address and the question for the driver;
 * false when the aggregation has no link to ask.
 */
static bool aggr_gethash_prepare(aggregator *aggr, aggr_hash_reply *req,
                                 uint8_t query[AGGR_HASH_INFO_LEN], aggr_hash_target *to)
{
    aggr_hash_info hi;
    aggr_port_t *first;

    memset(&hi, 0, sizeof(hi));
    to->wq = NULL;
    to->instance = 0;
    mutex_enter(&aggr->aggr_lock);
    to->key = aggr->key;
    memcpy(hi.src_mac, aggr->mac, sizeof(hi.src_mac));
    req->policy = aggr->policy;
    memcpy(req->mac, aggr->mac, sizeof(req->mac));
    first = aggr->port_first;
    if (first != NULL) {
        mutex_enter(&first->port_lock);
        to->wq = first->lower_wq;
        to->instance = first->instance;
        memcpy(to->devname, first->devname, sizeof(to->devname));
        mutex_exit(&first->port_lock);
    }
    mutex_exit(&aggr->aggr_lock);
    to->port = first;
    if (first == NULL)
        return false;
    memcpy(hi.dst_mac, req->dst_mac, sizeof(hi.dst_mac));
    /* Whole records: the ports policy 5 hashes travel in them. */
    hi.src_addr = req->src_addr;
    hi.dst_addr = req->dst_addr;
    hi.port = -1;
    hi.name[0] = '\0';
    aggr_hash_info_put(query, &hi);
    return true;
}

void aggr_ioc_gethash(queue_t *q, mblk_t *mp)
{
    aggr_stream *strp = (aggr_stream *)q->q_ptr;
    aggr_hash_reply *req = (aggr_hash_reply *)aggr_ioc_record(mp, sizeof(aggr_hash_reply));
    uint8_t query[AGGR_HASH_INFO_LEN];
    aggr_hash_target to;
    aggregator *aggr = NULL;
    int err;

    if (req == NULL) {
        miocnak(q, mp, 0, EINVAL);
        aggr_release_ioctl_lock();
        return;
    }
    if (aggr_debug_above(8))
        cmn_err(CE_CONT, "AGGR_IOC_GETHASH:key=%d\n", req->key);
    err = aggr_gethash_check(req, &aggr);
    if (err != 0) {
        miocnak(q, mp, AGGR_HASH_COUNT, err);
        aggr_release_ioctl_lock();
        return;
    }
    if (!aggr_gethash_prepare(aggr, req, query, &to)) {
        /* An aggregation always has a link; without one there is nobody to ask. */
        miocnak(q, mp, AGGR_HASH_COUNT, EINVAL);
        aggr_release_ioctl_lock();
        return;
    }

    aggr_ioc_park(AGGR_IOC_GETHASH, mp, strp, to.port);
    err = aggr_setinfo_ioctl(to.wq, AGGR_IOC_GETINFO, AGGR_GET_HASH_PORT_TYPE, to.devname, to.key,
                             (uint32_t)to.instance, AGGR_INFO_VERSION, query);
    if (err == 0)
        aggr_ioc_sent(Aggr_sent_ioc_id);
    if (err != 0) {
        cmn_err(CE_WARN, "trunk(%d): AGGR_IOC_GETINFOfor AGGR_GET_HASH_PORT_TYPE failed.\n",
                (int)to.key);
        aggr_ioc_unpark();
        miocnak(q, mp, 0, err);
        aggr_release_ioctl_lock();
    }
}

} // namespace spmux
