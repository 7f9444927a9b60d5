/*
 * spmux: the DLPI dialogue with each member stream.
 *
 * One request at a time goes down a member stream: while one awaits its
 * acknowledgement the others wait in the port's queue, oldest first, and the
 * acknowledgement's handler runs before the next leaves, so that what the
 * handler sends on the same port queues up behind.  A member is brought up
 * with DL_INFO_REQ, DL_BIND_REQ to the slow-protocols SAP and DL_NOTIFY_REQ;
 * its DL_UNBIND_REQ and DL_DETACH_REQ are made at the same time and kept, so
 * that taking it down again never fails for lack of memory.
 */
#include <string.h>

#include "lacp.h"
#include "spmux_lifecycle.h"

namespace spmux
{

/*
 * The primitives sent down, at their offsets.  Words are 32-bit in the
 * machine's byte order.  Several are longer than the standard structure:
 * the drivers expect these lengths.
 */
enum dl_req_layout : size_t {
    DL_PRIMITIVE = 0,

    INFO_REQ_LEN = 4,
    UNBIND_REQ_LEN = 4,
    DETACH_REQ_LEN = 4,

    // DL_BIND_REQ is 28 bytes long but only the SAP and the service mode are filled in. The rest
    // stays at the zero aggr_dlpi_alloc wrote.
    BIND_REQ_LEN = 28,
    BIND_REQ_SAP = 4,
    // A 16-bit field, and another 16-bit field of the standard structure shares its word. It has
    // to be written with dl_put16, since a 32-bit store would run over the neighbour.
    BIND_REQ_SERVICE_MODE = 12, /* 16-bit */

    // Twelve bytes of fixed fields followed by the six address bytes: 12 + 6 = 18. One layout
    // serves all three primitives, because the length and offset words sit in the same places.
    ADDR_REQ_LEN = 18, /* DL_ENABMULTI_REQ, DL_DISABMULTI_REQ, DL_SET_PHYS_ADDR_REQ */
    ADDR_REQ_LENGTH = 4,
    ADDR_REQ_OFFSET = 8,
    ADDR_REQ_ADDR = 12,

    NOTIFY_REQ_LEN = 20,
    NOTIFY_REQ_NOTES = 4,

    AGGR_REQ_KEY = 4,
    AGGR_REQ_PORT = 8,
    AGGR_REQ_ADDR_LENGTH = 12,
    AGGR_REQ_ADDR_OFFSET = 16,
};

// These tie the offsets above to the system's own DLPI structures. If a header moves a field, the
// build stops here instead of a driver receiving a misplaced word.
static_assert(offsetof(dl_bind_req_t, dl_sap) == BIND_REQ_SAP);
static_assert(offsetof(dl_bind_req_t, dl_service_mode) == BIND_REQ_SERVICE_MODE);
static_assert(offsetof(dl_enabmulti_req_t, dl_addr_length) == ADDR_REQ_LENGTH);
static_assert(offsetof(dl_enabmulti_req_t, dl_addr_offset) == ADDR_REQ_OFFSET);
static_assert(sizeof(dl_enabmulti_req_t) == ADDR_REQ_ADDR);
static_assert(offsetof(dl_set_phys_addr_req_t, dl_addr_offset) == ADDR_REQ_OFFSET);
static_assert(sizeof(dl_set_phys_addr_req_t) == ADDR_REQ_ADDR);
static_assert(ADDR_REQ_ADDR + 6 == ADDR_REQ_LEN);
static_assert(offsetof(dl_notify_req_t, dl_notifications) == NOTIFY_REQ_NOTES);
static_assert(offsetof(dl_aggr_req_t, dl_key) == AGGR_REQ_KEY);
static_assert(offsetof(dl_aggr_req_t, dl_port) == AGGR_REQ_PORT);
static_assert(offsetof(dl_aggr_req_t, dl_addr_length) == AGGR_REQ_ADDR_LENGTH);
static_assert(offsetof(dl_aggr_req_t, dl_addr_offset) == AGGR_REQ_ADDR_OFFSET);

// Stores a word at a byte offset from the start of the message. memcpy is used so that the address
// need not be aligned. There is no bounds check: the block must already hold at least off + 4
// bytes.
static void dl_put32(mblk_t *mp, size_t off, uint32_t v)
{
    memcpy(mp->b_rptr + off, &v, sizeof(v));
}

static void dl_put16(mblk_t *mp, size_t off, uint16_t v)
{
    memcpy(mp->b_rptr + off, &v, sizeof(v));
}

// Reads a word the same way. The caller must know that off + 4 bytes are present; aggr_rput_dlpi
// checks this before it reads the primitive of a message from below.
static uint32_t dl_get32(const mblk_t *mp, size_t off)
{
    uint32_t v;

    memcpy(&v, mp->b_rptr + off, sizeof(v));
    return v;
}

/*
 * The fixed part of a primitive from below, copied out, or -1 when the
 * block is too short to hold it.
 */
static int dl_decode(const mblk_t *mp, void *out, size_t len)
{
    // Callers treat -1 as "discard the message", so a truncated block is dropped before a field of
    // it is looked at. A longer block is accepted and only its first len bytes are copied.
    if (MBLKL(mp) < len)
        return -1;
    memcpy(out, mp->b_rptr, len);
    return 0;
}

// Builds a zeroed request of exactly len bytes with its primitive filled in, or returns NULL when
// no block can be had. len must be at least 4, the size of the primitive word. The caller owns the
// message until it is sent or freed.
mblk_t *aggr_dlpi_alloc(size_t len, uint32_t prim)
{
    mblk_t *mp = allocb(len, BPRI_HI);

    if (mp == NULL)
        return NULL;
    // allocb does not clear the block. Zeroing it gives the fields that the callers leave alone a
    // defined value.
    memset(mp->b_wptr, 0, len);
    mp->b_wptr += len;
    dl_put32(mp, DL_PRIMITIVE, prim);
    // DL_INFO_REQ goes as a high-priority message, which ordinary flow control does not hold back.
    // The other requests go as M_PROTO.
    DB_TYPE(mp) = prim == DL_INFO_REQ ? M_PCPROTO : M_PROTO;
    return mp;
}

const char *aggr_dl_prim_str(uint32_t prim)
{
    switch (prim) {
    case DL_INFO_REQ:
        return "DL_INFO_REQ";
    case DL_BIND_REQ:
        return "DL_BIND_REQ";
    case DL_UNBIND_REQ:
        return "DL_UNBIND_REQ";
    case DL_INFO_ACK:
        return "DL_INFO_ACK";
    case DL_BIND_ACK:
        return "DL_BIND_ACK";
    case DL_ERROR_ACK:
        return "DL_ERROR_ACK";
    case DL_OK_ACK:
        return "DL_OK_ACK";
    case DL_UNITDATA_REQ:
        return "DL_UNITDATA_REQ";
    case DL_UNITDATA_IND:
        return "DL_UNITDATA_IND";
    case DL_UDERROR_IND:
        return "DL_UDERROR_IND";
    case DL_ATTACH_REQ:
        return "DL_ATTACH_REQ";
    case DL_DETACH_REQ:
        return "DL_DETACH_REQ";
    case DL_ENABMULTI_REQ:
        return "DL_ENABMULTI_REQ";
    case DL_DISABMULTI_REQ:
        return "DL_DISABMULTI_REQ";
    case DL_PROMISCON_REQ:
        return "DL_PROMISCON_REQ";
    case DL_PROMISCOFF_REQ:
        return "DL_PROMISCOFF_REQ";
    case DL_PHYS_ADDR_REQ:
        return "DL_PHYS_ADDR_REQ";
    case DL_PHYS_ADDR_ACK:
        return "DL_PHYS_ADDR_ACK";
    case DL_SET_PHYS_ADDR_REQ:
        return "DL_SET_PHYS_ADDR_REQ";
    case DL_NOTIFY_REQ:
        return "DL_NOTIFY_REQ";
    case DL_NOTIFY_ACK:
        return "DL_NOTIFY_ACK";
    case DL_NOTIFY_IND:
        return "DL_NOTIFY_IND";
    case DL_AGGR_REQ:
        return "DL_AGGR_REQ";
    case DL_AGGR_IND:
        return "DL_AGGR_IND";
    case DL_UNAGGR_REQ:
        return "DL_UNAGGR_REQ";
    // Gives the messages something printable for a number from a driver that is not in the list.
    // Callers never have to test for NULL.
    default:
        return "<unknown primitive>";
    }
}

// Moves the port to the transitional state that belongs to a request. It is called with port_lock
// held, at the moment the request takes the outstanding slot and not when it is queued. A
// DL_UNAGGR_REQ still waiting therefore leaves the state as it was.
void aggr_set_port_state(uint32_t prim, aggr_port_t *port)
{
    switch (prim) {
    case DL_INFO_REQ:
    case DL_BIND_REQ:
    case DL_ATTACH_REQ:
    case DL_NOTIFY_REQ:
        port->state = PORT_ATTACHING;
        break;
    case DL_UNBIND_REQ:
    case DL_DETACH_REQ:
        port->state = PORT_DETACHING;
        break;
    case DL_AGGR_REQ:
        port->state = PORT_AGGREGATING;
        break;
    case DL_UNAGGR_REQ:
        port->state = PORT_UNAGGREGATING;
        break;
    // Address and multicast requests can be made in different states and leave the state
    // untouched.
    default:
        break;
    }
}

/* Sets the port state on an acknowledgement (port_lock taken here). */
static void aggr_port_state(aggr_port_t *port, int32_t state)
{
    mutex_enter(&port->port_lock);
    port->state = state;
    mutex_exit(&port->port_lock);
}

static int32_t aggr_port_get_state(aggr_port_t *port)
{
    int32_t state;

    mutex_enter(&port->port_lock);
    state = port->state;
    mutex_exit(&port->port_lock);
    return state;
}

/* Whether the port still holds its prepared bring-down (it is up, or coming up). */
static bool aggr_port_is_up(aggr_port_t *port)
{
    bool up;

    mutex_enter(&port->port_lock);
    up = port->unbind_mp != NULL;
    mutex_exit(&port->port_lock);
    return up;
}

/*
 * A driver that never answers must not hold a request for ever: an answer
 * that has not come after AGGR_DLPI_WAIT_US counts as a refusal.
 */
static constexpr clock_t AGGR_DLPI_WAIT_US = 5000000;

static void aggr_dlpi_timeout(void *arg);
static int aggr_dl_error_ack(aggr_port_t *port, const dl_error_ack_t *ack);

/* Arms the answer timer of the request that is going down. */
static void aggr_dlpi_arm(aggr_port_t *port)
{
    // 5,000,000 microseconds is five seconds, which drv_usectohz turns into clock ticks. The
    // period starts when the request leaves for the driver, so time spent waiting in the queue
    // does not count.
    timeout_id_t tid = timeout(aggr_dlpi_timeout, port, drv_usectohz(AGGR_DLPI_WAIT_US));

    mutex_enter(&port->port_lock);
    port->dlpi_timer = tid;
    mutex_exit(&port->port_lock);
}

// Sends the request at once if nothing is outstanding, and otherwise appends it to the port's
// queue. Either way the message no longer belongs to the caller. The outcome arrives later as an
// acknowledgement or through the timer. port_lock must not be held, since it is taken here.
void aggr_dlpi_send(aggr_port_t *port, mblk_t *mp)
{
    // Read before the message is handed on, because after putnext it belongs to the stream below
    // and may already be freed. The debug message uses this copy.
    uint32_t prim = dl_get32(mp, DL_PRIMITIVE);
    mblk_t **mpp;

    mutex_enter(&port->port_lock);
    if (port->dlpi_pending) {
        // Walks to the link that holds NULL, which is the queue head itself when the queue is
        // empty, so one store covers both cases. Appending at the tail keeps the order in which a
        // bring-up or a bring-down was issued.
        for (mpp = &port->dlpi_waitq; *mpp != NULL; mpp = &(*mpp)->b_next)
            ;
        mp->b_next = NULL;
        *mpp = mp;
        mutex_exit(&port->port_lock);
        return;
    }
    // The slot is claimed under the lock before the message leaves. A second sender then sees it
    // taken and queues, and an answer that comes back straight away finds its request recorded.
    port->dlpi_pending = 1;
    port->dlpi_prim = prim;
    aggr_set_port_state(prim, port);
    mutex_exit(&port->port_lock);

    if (aggr_debug_above(8))
        cmn_err(CE_CONT, "Send %s (%u) for %s%d\n", aggr_dl_prim_str(prim), prim, port->devname,
                port->instance);
    // Armed before putnext because the answer can come back inside that call. Armed afterwards,
    // the timer would be set for a request already answered, and aggr_dlpi_next would have had
    // nothing to cancel.
    aggr_dlpi_arm(port);
    putnext(port->lower_wq, mp);
}

/* The next waiting request goes down, now that the outstanding one is answered. */
static void aggr_dlpi_next(aggr_port_t *port)
{
    timeout_id_t tid;
    uint32_t prim = 0;
    mblk_t *mp;

    if (aggr_debug_above(9))
        cmn_err(CE_CONT, "aggr_dlpi_done(%s%d)\n", port->devname, port->instance);

    mutex_enter(&port->port_lock);
    tid = port->dlpi_timer;
    port->dlpi_timer = NULL;
    // Freeing the slot and giving it to the next waiting request happen under one hold of the
    // lock. Otherwise a concurrent aggr_dlpi_send could find the slot free and overtake requests
    // already queued.
    port->dlpi_pending = 0;
    port->dlpi_prim = 0;
    mp = port->dlpi_waitq;
    if (mp != NULL) {
        port->dlpi_waitq = mp->b_next;
        // b_next is the link of our own queue. It must be cleared before the message goes down,
        // since the module below would take it for a link of its own.
        mp->b_next = NULL;
        prim = dl_get32(mp, DL_PRIMITIVE);
        port->dlpi_pending = 1;
        port->dlpi_prim = prim;
        aggr_set_port_state(prim, port);
    }
    mutex_exit(&port->port_lock);
    // Done after the lock is dropped: untimeout waits for a handler that is already running, and
    // aggr_dlpi_timeout takes port_lock. Waiting with the lock held could deadlock.
    if (tid != NULL)
        (void)untimeout(tid);

    if (mp == NULL)
        return;
    if (aggr_debug_above(8))
        cmn_err(CE_CONT, "aggr_dlpi_done: %s (%u) for %s%d\n", aggr_dl_prim_str(prim), prim,
                port->devname, port->instance);
    aggr_dlpi_arm(port);
    putnext(port->lower_wq, mp);
}

void aggr_dlpi_done(queue_t *q)
{
    aggr_port_t *port = (aggr_port_t *)q->q_ptr;

    if (port != NULL)
        aggr_dlpi_next(port);
}

/*
 * Whether an acknowledgement answers the request outstanding on the port.
 * One that answers nothing (a second answer, or one to a request never
 * sent) must not move the port nor the request in progress.
 */
static bool aggr_dl_answers(aggr_port_t *port, uint32_t prim, uint32_t ack)
{
    bool ok;

    mutex_enter(&port->port_lock);
    // An answer matches by primitive. With DL_BIND_REQ outstanding, a DL_OK_ACK for DL_UNBIND_REQ
    // is discarded, and so is an answer that comes when nothing is pending.
    ok = port->dlpi_pending && port->dlpi_prim == prim;
    mutex_exit(&port->port_lock);
    if (!ok && aggr_debug_above(8))
        cmn_err(CE_CONT, "trunk link (%s%d): %s for %s not outstanding, discarded\n", port->devname,
                port->instance, aggr_dl_prim_str(ack), aggr_dl_prim_str(prim));
    return ok;
}

// Builds DL_AGGR_REQ or DL_UNAGGR_REQ, which share one layout. addr must supply
// DL_AGGR_ADDR_LENGTH bytes. A return of 0 means that the request was sent or queued, not that the
// driver accepted it; ENOMEM means that nothing was sent.
int send_dl_aggr_req(uint32_t prim, aggr_port_t *port, uint32_t key, int32_t instance,
                     const uint8_t *addr)
{
    mblk_t *mp = aggr_dlpi_alloc(DL_AGGR_REQ_SIZE, prim);

    if (mp == NULL)
        return ENOMEM;
    dl_put32(mp, AGGR_REQ_KEY, key);
    dl_put32(mp, AGGR_REQ_PORT, (uint32_t)instance);
    dl_put32(mp, AGGR_REQ_ADDR_LENGTH, DL_AGGR_ADDR_LENGTH);
    dl_put32(mp, AGGR_REQ_ADDR_OFFSET, DL_AGGR_ADDR_OFFSET);
    memcpy(mp->b_rptr + DL_AGGR_ADDR_OFFSET, addr, DL_AGGR_ADDR_LENGTH);
    aggr_dlpi_send(port, mp);
    return 0;
}

// Asks the link to take a new station address. EINVAL is returned for an all-zero address, ENOMEM
// when there is no memory, and 0 once the request is sent or queued. A later refusal is logged but
// does not change the port state.
int send_dl_phys_addr_req(aggr_port_t *port, const uint8_t *addr)
{
    mblk_t *mp;

    /* An address not known yet is never given to a link. */
    if (aggr_mac_zero(addr))
        return EINVAL;
    mp = aggr_dlpi_alloc(ADDR_REQ_LEN, DL_SET_PHYS_ADDR_REQ);
    if (mp == NULL)
        return ENOMEM;
    dl_put32(mp, ADDR_REQ_LENGTH, 6);
    dl_put32(mp, ADDR_REQ_OFFSET, ADDR_REQ_ADDR);
    memcpy(mp->b_rptr + ADDR_REQ_ADDR, addr, 6);
    aggr_dlpi_send(port, mp);
    return 0;
}

// Adds or removes the slow-protocols multicast address, depending on prim. Nothing is returned:
// without memory the request is not made, and a refusal by the driver only frees the queue slot.
void send_dl_multi_req(uint32_t prim, aggr_port_t *port)
{
    mblk_t *mp = aggr_dlpi_alloc(ADDR_REQ_LEN, prim);

    if (mp == NULL)
        return;
    dl_put32(mp, ADDR_REQ_LENGTH, 6);
    dl_put32(mp, ADDR_REQ_OFFSET, ADDR_REQ_ADDR);
    memcpy(mp->b_rptr + ADDR_REQ_ADDR, slow_multicast_addr, 6);
    aggr_dlpi_send(port, mp);
}

// Starts the bring-up and returns EINPROGRESS, since the result comes with the acknowledgements.
// DL_INFO_REQ leaves first if the port is idle, while the bind and the notify wait behind it. The
// answer to DL_NOTIFY_REQ, the last of the three, is what makes the port PORT_BOUND.
int aggr_dl_up(aggr_port_t *port)
{
    mblk_t *info, *bind, *unbind, *detach, *notify;

    if (aggr_debug_above(8))
        cmn_err(CE_CONT, "aggr_dl_up (%s%d)\n", port->devname, port->instance);

    // All five messages are built before any is sent or stored. A shortage of memory then leaves
    // the port exactly as it was, with no half-finished bring-up to undo.
    info = aggr_dlpi_alloc(INFO_REQ_LEN, DL_INFO_REQ);
    bind = aggr_dlpi_alloc(BIND_REQ_LEN, DL_BIND_REQ);
    unbind = aggr_dlpi_alloc(UNBIND_REQ_LEN, DL_UNBIND_REQ);
    detach = aggr_dlpi_alloc(DETACH_REQ_LEN, DL_DETACH_REQ);
    notify = aggr_dlpi_alloc(NOTIFY_REQ_LEN, DL_NOTIFY_REQ);
    if (info == NULL || bind == NULL || unbind == NULL || detach == NULL || notify == NULL) {
        cmn_err(CE_WARN, "trunk link (%s%d): aggr_dl_up failed.\n", port->devname, port->instance);
        // Whichever allocations succeeded are released; the others are NULL and skipped.
        mblk_t *built[] = {info, bind, unbind, detach, notify};
        for (mblk_t *mp : built) {
            if (mp != NULL)
                freemsg(mp);
        }
        return ENOMEM;
    }
    dl_put32(bind, BIND_REQ_SAP, port->sap);
    dl_put16(bind, BIND_REQ_SERVICE_MODE, DL_CLDLS);
    dl_put32(notify, NOTIFY_REQ_NOTES, DL_AGGR_NOTES);

    // Stored before the first send, because an answer can arrive during that send and its handler
    // may call aggr_dl_down. With unbind_mp still NULL, that call would find nothing to take down.
    mutex_enter(&port->port_lock);
    port->unbind_mp = unbind;
    port->detach_mp = detach;
    mutex_exit(&port->port_lock);

    aggr_dlpi_send(port, info);
    aggr_dlpi_send(port, bind);
    aggr_dlpi_send(port, notify);
    return EINPROGRESS;
}

// Returns 1 when the bring-down was started and 0 when there was nothing to do. Completion is
// reported later, by the answer to the last request sent.
int aggr_dl_down(aggr_port_t *port)
{
    mblk_t *unbind, *detach;
    uint32_t style;

    if (aggr_debug_above(8))
        cmn_err(CE_CONT, "aggr_dl_down(%s%d)\n", port->devname, port->instance);

    mutex_enter(&port->port_lock);
    // Both messages are taken from the port under one hold of the lock, so two callers cannot send
    // them twice. The second finds unbind_mp NULL and returns 0.
    unbind = port->unbind_mp;
    detach = port->detach_mp;
    port->unbind_mp = NULL;
    port->detach_mp = NULL;
    style = port->style;
    mutex_exit(&port->port_lock);

    if (unbind == NULL) {
        /* Not up: nothing to take down. */
        if (detach != NULL)
            freemsg(detach);
        return 0;
    }
    aggr_dlpi_send(port, unbind);
    /*
     * A style-1 stream stays attached to its device; its unbind is the last
     * step.  A style we never learnt (DL_INFO_REQ refused) is taken for
     * style 2, whose detach then completes the port.
     */
    if (style == DL_STYLE1)
        freemsg(detach);
    else
        aggr_dlpi_send(port, detach);
    return 1;
}

// Undoes what the port has reached. For an aggregated style-2 link four requests follow in order:
// DL_UNAGGR_REQ, DL_SET_PHYS_ADDR_REQ, DL_UNBIND_REQ and DL_DETACH_REQ. A style-1 link ends with
// the unbind. The function does not wait for the answers.
void aggr_dl_disconnect(aggr_port_t *port)
{
    aggregator *aggr;
    uint8_t mac[6];
    int32_t state;

    if (port == NULL) {
        cmn_err(CE_WARN, "trunk: aggr_dl_disconnect: Port NULL\n");
        return;
    }
    if (aggr_debug_above(8))
        cmn_err(CE_CONT, "aggr_dl_disconnect: port (%s%d)\n", port->devname, port->instance);

    mutex_enter(&port->port_lock);
    state = port->state;
    aggr = port->aggr;
    // Copied while the lock is held, because it is used after the lock is dropped. This is the
    // port's own address as first reported, not the one the aggregation gave it.
    memcpy(mac, port->port_mac, sizeof(mac));
    mutex_exit(&port->port_lock);

    if (state == PORT_AGGREGATING || state == PORT_AGGREGATED) {
        (void)send_dl_aggr_req(DL_UNAGGR_REQ, port, aggr != NULL ? aggr->key : 0, port->instance,
                               mac);
        /* The link gets its own address back. */
        (void)send_dl_phys_addr_req(port, mac);
    }
    // Read again because the requests just made can have moved the port. PORT_UNATTACHED and
    // PORT_DETACHING mean that the bring-down is finished or under way.
    state = aggr_port_get_state(port);
    if (state != PORT_UNATTACHED && state != PORT_DETACHING)
        (void)aggr_dl_down(port);
}

/* Brings down every new port of the request that knows its style and is still up. */
static void aggr_dl_down_new_ports(aggregator *aggr)
{
    aggr_port_t *ports[AGGR_MAXLINKS];
    aggr_port_t *first;
    uint32_t style;
    int i, n;

    // The ports are collected first and taken down without aggr_lock. Sending can bring an answer
    // back on the same thread, and aggr_dl_info_ack takes that lock itself.
    mutex_enter(&aggr->aggr_lock);
    first = aggr->first_new_port;
    mutex_exit(&aggr->aggr_lock);
    // A NULL start makes aggr_port_list return the whole aggregation, as aggr_dl_readdress uses
    // it. Without this return, ports that were there before the request would be taken down too.
    if (first == NULL)
        return;
    n = aggr_port_list(aggr, first, ports);
    for (i = 0; i < n; i++) {
        mutex_enter(&ports[i]->port_lock);
        style = ports[i]->style;
        mutex_exit(&ports[i]->port_lock);
        // A port with style 0 has not had its DL_INFO_ACK yet and is left alone here. It is taken
        // down when that answer arrives and finds the failure recorded, or when its DL_INFO_REQ is
        // refused.
        if (style != 0 && aggr_port_is_up(ports[i]))
            (void)aggr_dl_down(ports[i]);
    }
}

// Records the provider style, which aggr_dl_down needs, and checks the link's MTU against the
// aggregation's. The style is stored first so that a bring-down started further on knows whether a
// detach is needed.
void aggr_dl_info_ack(aggr_port_t *port, const dl_info_ack_t *ack)
{
    aggregator *aggr = port->aggr;
    uint32_t mtu;

    mutex_enter(&port->port_lock);
    port->style = ack->dl_provider_style;
    mutex_exit(&port->port_lock);
    if (aggr == NULL)
        return;

    mutex_enter(&aggr->aggr_lock);
    // The first port to answer sets the MTU for the aggregation. If it reports 1500, a later port
    // reporting 9000 does not match and fails the request.
    if (aggr->mtu == 0)
        aggr->mtu = ack->dl_max_sdu;
    mtu = aggr->mtu;
    mutex_exit(&aggr->aggr_lock);

    // The request may have failed through another port while this one was still being asked. The
    // port goes down now, since aggr_dl_down_new_ports passed over it while its style was unknown.
    if (aggr_ioc_failure() != 0 && aggr_port_is_up(port))
        (void)aggr_dl_down(port);

    if (ack->dl_max_sdu != mtu) {
        aggr_ioc_fail(EIO);
        cmn_err(CE_NOTE,
                "trunk link (%s%d): DL_INFO_ACK: MTU %d does not match aggregation MTU %d\n",
                port->devname, port->instance, (int)ack->dl_max_sdu, (int)mtu);
        aggr_dl_down_new_ports(aggr);
    } else if (aggr_debug_above(8)) {
        cmn_err(CE_CONT, "aggr_dl_info_ack: (%s%d) dl_version= 0x%x  dl_mtu=%d\n", port->devname,
                port->instance, ack->dl_provider_style, (int)ack->dl_max_sdu);
    }
}

/* Link up or down, or aggregation available or not: the machines, or static collection. */
static void aggr_dl_link_change(aggr_port_t *port, aggregator *aggr, bool up)
{
    // With LACP the state machines decide whether the port carries traffic, and the receive
    // machine is run here without a packet. The periodic machine is run only on the way down.
    // Without LACP, collection and distribution follow the link directly.
    if (aggr_lacp_on(aggr)) {
        lacp_receive_sm(port, NULL);
        lacp_mux_sm(port);
        if (!up)
            lacp_periodic_sm(port);
    } else {
        aggr_set_coll_dist(port, up ? 1 : 0);
    }
}

/* Gives every other port of the aggregation its new address. */
static void aggr_dl_readdress(aggr_port_t *port, aggregator *aggr, const uint8_t *mac)
{
    aggr_port_t *ports[AGGR_MAXLINKS];
    bool lacp = aggr_lacp_on(aggr);
    int i, n;

    n = aggr_port_list(aggr, NULL, ports);
    for (i = 0; i < n; i++) {
        if (ports[i] == port)
            continue;
        if (lacp)
            lacp_off(ports[i]);
        else
            aggr_set_coll_dist(ports[i], 0);
        (void)send_dl_phys_addr_req(ports[i], mac);
        if (lacp)
            lacp_on(ports[i]);
        else
            aggr_set_coll_dist(ports[i], 1);
    }
}

// Handles two different reports. The first non-zero address is kept as the port's own. A later one
// counts only if the port is aggregating and the address differs from the aggregation's, in which
// case the aggregation adopts it and the other ports follow.
static void aggr_dl_phys_addr(aggr_port_t *port, aggregator *aggr, const uint8_t *addr)
{
    char buf[ETHER_PRINT_LEN];
    bool lends = false;
    bool adopt = false;

    if (aggr_mac_zero(addr)) {
        cmn_err(CE_NOTE, "aggr_dl_notify_ind: etheraddr 0! \n");
        return;
    }
    // aggr_lock is taken before port_lock. Code that needs both must keep this order, or two
    // threads can block each other.
    mutex_enter(&aggr->aggr_lock);
    mutex_enter(&port->port_lock);
    if (aggr_mac_zero(port->port_mac)) {
        memcpy(port->port_mac, addr, 6);
        /* The first port lends its address while none was asked for. */
        if (aggr_mac_zero(aggr->mac) && aggr->port_first == port) {
            memcpy(aggr->mac, addr, 6);
            lends = true;
        }
    } else if (memcmp(addr, aggr->mac, 6) != 0 &&
               (port->state == PORT_AGGREGATING || port->state == PORT_AGGREGATED)) {
        memcpy(aggr->mac, addr, 6);
        adopt = true;
    }
    mutex_exit(&port->port_lock);
    mutex_exit(&aggr->aggr_lock);

    if (lends && aggr_debug_above(5))
        cmn_err(CE_NOTE, "DL_NOTE_PHYS_ADDR: Aggr MAC=%s from %s%d\n", ether_sprint(addr, buf),
                port->devname, port->instance);
    if (adopt)
        aggr_dl_readdress(port, aggr, addr);
}

/* Sets or clears a link status bit; false when it was already so. */
static bool aggr_link_status(aggr_port_t *port, uint32_t bit, bool set)
{
    uint32_t status;
    bool changed;

    mutex_enter(&port->port_lock);
    // The return value lets callers ignore repeated notes. With bit 0x2 and status 0x1, setting
    // gives 0x3 and true; setting it again gives 0x3 and false.
    status = set ? (port->link_status | bit) : (port->link_status & ~bit);
    changed = status != port->link_status;
    port->link_status = status;
    mutex_exit(&port->port_lock);
    return changed;
}

static void aggr_note_phys_addr(aggr_port_t *port, aggregator *aggr, mblk_t *mp,
                                const dl_notify_ind_t *ind)
{
    // A note about another kind of address, such as the factory address, is not an address change
    // and is ignored.
    if (ind->dl_data != DL_CURR_PHYS_ADDR)
        return;
    // The offset comes from the driver, so the six bytes must lie inside the block before they are
    // read. A longer address is accepted, but only its first six bytes are used.
    if (ind->dl_addr_length < 6 || !MBLKIN(mp, ind->dl_addr_offset, 6)) {
        if (aggr_debug_above(8))
            cmn_err(CE_CONT, "trunk link (%s%d): DL_NOTE_PHYS_ADDR without address\n",
                    port->devname, port->instance);
        return;
    }
    aggr_dl_phys_addr(port, aggr, mp->b_rptr + ind->dl_addr_offset);
}

/* The link came up or went down: only a change moves the port. */
static void aggr_note_link(aggr_port_t *port, aggregator *aggr, bool up)
{
    if (aggr_debug_above(4)) {
        if (up)
            cmn_err(CE_NOTE, "(%s%d) DL_NOTE_LINK_UP \n", port->devname, port->instance);
        else
            cmn_err(CE_NOTE, "(%s%d) DL_NOTE_LINK_DOWN \n", port->devname, port->instance);
    }
    if (!aggr_link_status(port, PORT_LINK_UP, up))
        return;
    if (aggr_debug_above(5)) {
        if (up)
            cmn_err(CE_CONT, "(%s%d) DL_NOTE_LINK_UP: (from state DL_NOTE_LINK_DOWN)\n",
                    port->devname, port->instance);
        else
            cmn_err(CE_CONT, "%s%d DL_NOTE_LINK_DOWN: (from state DL_NOTE_LINK_UP)\n",
                    port->devname, port->instance);
    }
    // Set before the state machines run, so that they see the new link state.
    port->port_enabled = up ? 1 : 0;
    aggr_dl_link_change(port, aggr, up);
}

/* The link can or cannot aggregate: LACP starts over either way. */
static void aggr_note_aggr_avail(aggr_port_t *port, aggregator *aggr, bool avail)
{
    if (aggr_debug_above(4)) {
        if (avail)
            cmn_err(CE_NOTE, "(%s%d) DL_NOTE_AGGR_AVAIL \n", port->devname, port->instance);
        else
            cmn_err(CE_NOTE, "(%s%d) DL_NOTE_AGGR_UNAVAIL\n", port->devname, port->instance);
    }
    if (!aggr_link_status(port, PORT_AGGR_AVAIL, avail))
        return;
    if (aggr_debug_above(5)) {
        if (avail)
            cmn_err(CE_CONT, "(%s%d) DL_NOTE_AGGR_AVAIL: (from state DL_NOTE_AGGR_UNAVAIL)\n",
                    port->devname, port->instance);
        else
            cmn_err(CE_CONT, "%s%d DL_NOTE_AGGR_UNAVAIL from state DL_NOTE_AGGR_AVAIL)\n",
                    port->devname, port->instance);
    }
    if (avail) {
        port->lacp_enabled = 1;
        port->actor_oper_state |= LACP_STATE_AGGREGATION;
    } else {
        port->lacp_enabled = 0;
        // The complement is computed as an int, and the cast brings the mask back to eight bits.
        // For a bit of 0x04 the mask is 0xFB, which leaves the other state bits alone.
        port->actor_oper_state &= (uint8_t)~LACP_STATE_AGGREGATION;
    }
    port->begin = 1;
    aggr_dl_link_change(port, aggr, avail);
}

/* A link slower than the aggregation stops collecting and distributing. */
static void aggr_note_speed(aggr_port_t *port, aggregator *aggr, uint32_t data)
{
    uint32_t speed;

    if (aggr_debug_above(4))
        cmn_err(CE_NOTE, "(%s%d) DL_NOTE_SPEED = %d \n", port->devname, port->instance, (int)data);
    mutex_enter(&port->port_lock);
    port->speed = data;
    mutex_exit(&port->port_lock);
    mutex_enter(&aggr->aggr_lock);
    speed = aggr->speed;
    mutex_exit(&aggr->aggr_lock);
    // With an aggregation speed of 1000, a link reporting 100 stops and one reporting 1000 or more
    // carries traffic. While the aggregation speed is 0, neither branch is taken and the port
    // stays as it is.
    if (data < speed)
        aggr_set_coll_dist(port, 0);
    else if (speed != 0)
        aggr_set_coll_dist(port, 1);
}

// Passes a note to its handler. Indications are not answers to a request, so this path leaves the
// outstanding slot and its timer alone. Notes not listed here are ignored.
void aggr_dl_notify_ind(aggr_port_t *port, mblk_t *mp)
{
    aggregator *aggr = port->aggr;
    dl_notify_ind_t ind;

    if (dl_decode(mp, &ind, sizeof(ind)) != 0) {
        if (aggr_debug_above(8))
            cmn_err(CE_CONT, "trunk link (%s%d): short DL_NOTIFY_IND discarded\n", port->devname,
                    port->instance);
        return;
    }
    /* A port outside any aggregation has nothing to tell. */
    if (aggr == NULL)
        return;

    switch (ind.dl_notification) {
    case DL_NOTE_PHYS_ADDR:
        aggr_note_phys_addr(port, aggr, mp, &ind);
        return;
    case DL_NOTE_LINK_UP:
        aggr_note_link(port, aggr, true);
        return;
    case DL_NOTE_LINK_DOWN:
        aggr_note_link(port, aggr, false);
        return;
    case DL_NOTE_AGGR_AVAIL:
        aggr_note_aggr_avail(port, aggr, true);
        return;
    case DL_NOTE_AGGR_UNAVAIL:
        aggr_note_aggr_avail(port, aggr, false);
        return;
    case DL_NOTE_SPEED:
        aggr_note_speed(port, aggr, ind.dl_data);
        return;
    default:
        return;
    }
}

// Compares the indication with what the port expects and logs the differences. It changes no
// state: the port becomes PORT_AGGREGATED through the DL_OK_ACK to DL_AGGR_REQ.
void aggr_dl_aggr_ind(aggr_port_t *port, mblk_t *mp)
{
    dl_aggr_ind_t ind;
    aggregator *aggr;

    if (dl_decode(mp, &ind, sizeof(ind)) != 0) {
        if (aggr_debug_above(8))
            cmn_err(CE_CONT, "trunk link (%s%d): short DL_AGGR_IND discarded\n", port->devname,
                    port->instance);
        return;
    }
    if (aggr_debug_above(8))
        cmn_err(CE_NOTE, "DL_AGGR_IND: (%s%d): key %d port %d\n", port->devname, port->instance,
                (int)ind.dl_key, (int)ind.dl_port);

    mutex_enter(&port->port_lock);
    aggr = port->aggr;
    if ((int32_t)ind.dl_port != port->instance)
        cmn_err(CE_NOTE, "trunk link (%s%d): DL_AGGR_IND: port %d does not match\n", port->devname,
                port->instance, (int)ind.dl_port);
    if (aggr != NULL && ind.dl_key != aggr->key)
        cmn_err(CE_NOTE,
                "trunk link (%s%d): DL_AGGR_IND: key %d does not match aggregation key %d\n",
                port->devname, port->instance, (int)ind.dl_key, (int)aggr->key);
    if (ind.dl_addr_offset != DL_AGGR_ADDR_OFFSET || ind.dl_addr_length != DL_AGGR_ADDR_LENGTH)
        cmn_err(CE_NOTE,
                "trunk link (%s%d): DL_AGGR_IND: malformed indication dl_addr_offset=%d   "
                "dl_addr_length=%d\n",
                port->devname, port->instance, (int)ind.dl_addr_offset, (int)ind.dl_addr_length);
    mutex_exit(&port->port_lock);
}

// Answers an aggregation request that arrives from below with DL_ERROR_ACK and DL_UNSUPPORTED. It
// takes over the message, which must hold at least the primitive word.
void aggr_proto(queue_t *q, mblk_t *mp)
{
    // Read before mreuse, because the refusal is written over the same message.
    uint32_t prim = dl_get32(mp, DL_PRIMITIVE);
    dl_error_ack_t ack;

    if (aggr_debug_above(9))
        cmn_err(CE_CONT, "aggr_proto:  q  = %p dlprim %X\n", (void *)q, prim);

    /* The request becomes its own refusal when its block can hold one. */
    if ((mp = mreuse(mp, sizeof(ack), M_PCPROTO)) == NULL)
        return;
    ack.dl_primitive = DL_ERROR_ACK;
    ack.dl_error_primitive = prim;
    ack.dl_errno = DL_UNSUPPORTED;
    ack.dl_unix_errno = 0;
    memcpy(mp->b_rptr, &ack, sizeof(ack));
    qreply(q, mp);
}

/* A bring-up primitive was refused, or the notifications were not all granted. */
static void aggr_dl_bringup_failed(aggr_port_t *port, uint32_t failed)
{
    // Recorded first, so that the failure is already visible to the call that follows.
    aggr_ioc_fail(EIO);
    aggr_ioc_setaggr_dl_aggr(port);
    /* A port whose DL_INFO_REQ was refused never learns its style; take it down as style 2. */
    if (failed == DL_INFO_REQ && aggr_port_is_up(port))
        (void)aggr_dl_down(port);
}

/* Whether the request in progress creates or extends an aggregation. */
static bool aggr_ioc_adding(void)
{
    int32_t cmd = aggr_ioc_pending();

    return cmd == AGGR_IOC_SETAGGR || cmd == AGGR_IOC_ADDAGGR;
}

/* DL_ERROR_ACK; returns 1 when it detached the port. */
static int aggr_dl_error_ack(aggr_port_t *port, const dl_error_ack_t *ack)
{
    uint32_t failed = ack->dl_error_primitive;

    // Once the request has a failure recorded, later refusals are not logged, which keeps one bad
    // request from filling the log.
    if (aggr_ioc_failure() == 0)
        cmn_err(CE_NOTE, "trunk link (%s%d): DL_ERROR_ACK for %s(%d), errno %d, unix %d\n",
                port->devname, port->instance, aggr_dl_prim_str(failed), (int)failed,
                (int)ack->dl_errno, (int)ack->dl_unix_errno);
    /* A port outside any aggregation has no request to fail. */
    if (port->aggr == NULL)
        return 0;

    switch (failed) {
    case DL_INFO_REQ:
    case DL_BIND_REQ:
    case DL_ATTACH_REQ:
    case DL_NOTIFY_REQ:
        aggr_dl_bringup_failed(port, failed);
        return 0;
    case DL_UNBIND_REQ:
        // For a style other than 1, the detach is already queued behind the unbind and its answer
        // finishes the port. Returning 1 here as well would complete the port twice.
        if (port->style != DL_STYLE1)
            return 0;
        aggr_port_state(port, PORT_UNATTACHED);
        aggr_ioc_fail(EIO);
        return 1;
    case DL_DETACH_REQ:
        // A refused detach still leaves the port PORT_UNATTACHED and counts as finished, with the
        // request marked as failed. Otherwise whoever waits for the port to go away would wait for
        // an answer that has already come.
        aggr_port_state(port, PORT_UNATTACHED);
        aggr_ioc_fail(EIO);
        return 1;
    case DL_AGGR_REQ:
    case DL_UNAGGR_REQ:
        // Whether joining or leaving was refused, the stream below is still bound, so the port
        // falls back to PORT_BOUND.
        aggr_port_state(port, PORT_BOUND);
        aggr_ioc_fail(EIO);
        // A refusal also completes the port's part in the request, just as an acceptance does in
        // aggr_dl_ok_ack.
        if (aggr_ioc_adding())
            aggr_dl_aggr_complete(port, 0);
        return 0;
    default:
        /* Multicast and address changes: only the queue slot is freed. */
        return 0;
    }
}

/* DL_OK_ACK; returns 1 when it detached the port. */
static int aggr_dl_ok_ack(aggr_port_t *port, const dl_ok_ack_t *ack)
{
    uint32_t prim = ack->dl_correct_primitive;

    if (aggr_debug_above(8))
        cmn_err(CE_CONT, "%s%d: DL_OK_ACK for %s\n", port->devname, port->instance,
                aggr_dl_prim_str(prim));
    switch (prim) {
    case DL_UNBIND_REQ:
        // The same rule as for a refused unbind: only a style-1 stream is finished at this point,
        // and the others wait for DL_DETACH_REQ to be answered.
        if (port->style != DL_STYLE1)
            return 0;
        aggr_port_state(port, PORT_UNATTACHED);
        return 1;
    case DL_DETACH_REQ:
        aggr_port_state(port, PORT_UNATTACHED);
        return 1;
    case DL_AGGR_REQ:
        aggr_port_state(port, PORT_AGGREGATED);
        if (aggr_ioc_adding())
            aggr_dl_aggr_complete(port, 0);
        else
            cmn_err(CE_NOTE,
                    "trunk link (%s%d): DL_AGGR_REQ received when processing ioctl 0x%x \n",
                    port->devname, port->instance, (unsigned)aggr_ioc_pending());
        return 0;
    case DL_UNAGGR_REQ:
        aggr_port_state(port, PORT_BOUND);
        return 0;
    default:
        return 0;
    }
}

/* The answers to the requests a port sends down, each decoded and checked against its request. */
static void aggr_rput_info_ack(queue_t *q, aggr_port_t *port, mblk_t *mp)
{
    dl_info_ack_t ack;

    // A short or unexpected answer is dropped without freeing the slot. The request stays
    // outstanding until a proper answer comes or aggr_dlpi_timeout gives it up.
    if (dl_decode(mp, &ack, sizeof(ack)) != 0 || !aggr_dl_answers(port, DL_INFO_REQ, DL_INFO_ACK))
        return;
    if (aggr_debug_above(8))
        cmn_err(CE_CONT, "%s%d: for %s\n", port->devname, port->instance,
                aggr_dl_prim_str(DL_INFO_ACK));
    aggr_dl_info_ack(port, &ack);
    aggr_dlpi_done(q);
}

static void aggr_rput_bind_ack(queue_t *q, aggr_port_t *port, mblk_t *mp)
{
    dl_bind_ack_t ack;

    if (dl_decode(mp, &ack, sizeof(ack)) != 0 || !aggr_dl_answers(port, DL_BIND_REQ, DL_BIND_ACK))
        return;
    if (aggr_debug_above(8))
        cmn_err(CE_CONT, "%s%d: %s SAP 0x%x\n", port->devname, port->instance,
                aggr_dl_prim_str(DL_BIND_ACK), ack.dl_sap);
    // A successful bind does not change the port state, which stays PORT_ATTACHING until
    // DL_NOTIFY_REQ is answered too.
    aggr_dlpi_done(q);
}

/* Returns 1 when the error detached the port. */
static int aggr_rput_error_ack(queue_t *q, aggr_port_t *port, mblk_t *mp)
{
    dl_error_ack_t ack;
    int detached;

    // The acknowledgement itself names the request it answers, so that primitive is the one
    // compared with the outstanding request. The decode must come first, as the comparison reads
    // the decoded copy.
    if (dl_decode(mp, &ack, sizeof(ack)) != 0 ||
        !aggr_dl_answers(port, ack.dl_error_primitive, DL_ERROR_ACK))
        return 0;
    detached = aggr_dl_error_ack(port, &ack);
    aggr_dlpi_done(q);
    return detached;
}

/* Returns 1 when the acknowledged request detached the port. */
static int aggr_rput_ok_ack(queue_t *q, aggr_port_t *port, mblk_t *mp)
{
    dl_ok_ack_t ack;
    int detached;

    if (dl_decode(mp, &ack, sizeof(ack)) != 0 ||
        !aggr_dl_answers(port, ack.dl_correct_primitive, DL_OK_ACK))
        return 0;
    detached = aggr_dl_ok_ack(port, &ack);
    aggr_dlpi_done(q);
    return detached;
}

static void aggr_rput_phys_addr_ack(queue_t *q, aggr_port_t *port)
{
    if (aggr_debug_above(8))
        cmn_err(CE_NOTE, "%s%d: %s: unsupported DLPI response\n", port->devname, port->instance,
                aggr_dl_prim_str(DL_PHYS_ADDR_ACK));
    if (aggr_dl_answers(port, DL_PHYS_ADDR_REQ, DL_PHYS_ADDR_ACK))
        aggr_dlpi_done(q);
}

/* A link that cannot report the aggregation notes cannot be a member. */
static void aggr_rput_notify_ack(queue_t *q, aggr_port_t *port, mblk_t *mp)
{
    dl_notify_ack_t ack;

    if (dl_decode(mp, &ack, sizeof(ack)) != 0 ||
        !aggr_dl_answers(port, DL_NOTIFY_REQ, DL_NOTIFY_ACK))
        return;
    if (aggr_debug_above(8))
        cmn_err(CE_CONT, "%s%d: for %s\n", port->devname, port->instance,
                aggr_dl_prim_str(DL_NOTIFY_ACK));
    // Every required bit must be granted, not just some. If 0x7 were required and 0x5 granted, the
    // result 0x5 would differ from 0x7 and the link would be turned down.
    if ((ack.dl_notifications & DL_AGGR_NOTES) == DL_AGGR_NOTES) {
        aggr_port_state(port, PORT_BOUND);
    } else {
        if (aggr_ioc_failure() == 0)
            cmn_err(CE_NOTE,
                    "trunk link (%s%d): %s: Aggregation capability not supported: "
                    "Notifications = 0x%x \n",
                    port->devname, port->instance, aggr_dl_prim_str(DL_NOTIFY_ACK),
                    ack.dl_notifications);
        if (port->aggr != NULL)
            aggr_ioc_fail(EIO);
    }
    // Called whether the notes were granted or not, and before the slot is freed, so a request it
    // sends on this port waits its turn in the queue.
    aggr_ioc_setaggr_dl_aggr(port);
    aggr_dlpi_done(q);
}

// Entry point for DLPI messages from a member stream. Each handler only reads the message, which
// is freed once at the end; aggr_proto is the exception and takes it over.
void aggr_rput_dlpi(queue_t *q, mblk_t *mp)
{
    aggr_port_t *port = (aggr_port_t *)q->q_ptr;
    uint32_t prim;
    int detached = 0;

    // dl_get32 needs four bytes, so a shorter block is dropped here. So is a message on a queue
    // that has no port attached.
    if (port == NULL || MBLKL(mp) < sizeof(prim)) {
        freemsg(mp);
        return;
    }
    prim = dl_get32(mp, DL_PRIMITIVE);

    switch (prim) {
    case DL_INFO_ACK:
        aggr_rput_info_ack(q, port, mp);
        break;
    case DL_BIND_ACK:
        aggr_rput_bind_ack(q, port, mp);
        break;
    case DL_ERROR_ACK:
        detached = aggr_rput_error_ack(q, port, mp);
        break;
    case DL_OK_ACK:
        detached = aggr_rput_ok_ack(q, port, mp);
        break;
    case DL_PHYS_ADDR_ACK:
        aggr_rput_phys_addr_ack(q, port);
        break;
    case DL_NOTIFY_ACK:
        aggr_rput_notify_ack(q, port, mp);
        break;
    case DL_NOTIFY_IND:
        aggr_dl_notify_ind(port, mp);
        break;
    case DL_AGGR_IND:
        aggr_dl_aggr_ind(port, mp);
        break;
    case DL_AGGR_REQ:
    case DL_UNAGGR_REQ:
        aggr_proto(q, mp);
        // Returns instead of breaking out, because aggr_proto has already turned the message into
        // a reply. The freemsg below would free it a second time.
        return;
    default:
        break;
    }
    freemsg(mp);

    /*
     * The detach completes the port last: with Doing_plumbing it may unlink
     * the lower stream, after which neither the port nor its queue is ours.
     */
    if (detached)
        aggr_ioc_detach_complete(port);
}

// Runs when the outstanding request has had no answer in time. It makes up a DL_ERROR_ACK with
// DL_SYSERR and ETIME, passes it through the normal refusal path and then lets the next request
// go.
static void aggr_dlpi_timeout(void *arg)
{
    aggr_port_t *port = (aggr_port_t *)arg;
    dl_error_ack_t ack;
    uint32_t pending, prim;
    int detached;

    mutex_enter(&port->port_lock);
    // Cleared first, so that the aggr_dlpi_next call below does not try to cancel the very timeout
    // it is running in.
    port->dlpi_timer = NULL;
    pending = port->dlpi_pending;
    prim = port->dlpi_prim;
    mutex_exit(&port->port_lock);
    // The answer can arrive just as the timer fires. If it freed the slot and nothing was waiting,
    // there is no request left to refuse.
    if (!pending)
        return;
    cmn_err(CE_WARN, "trunk link (%s%d): %s not answered, taken as refused\n", port->devname,
            port->instance, aggr_dl_prim_str(prim));
    ack.dl_primitive = DL_ERROR_ACK;
    ack.dl_error_primitive = prim;
    ack.dl_errno = DL_SYSERR;
    ack.dl_unix_errno = ETIME;
    detached = aggr_dl_error_ack(port, &ack);
    // The queue moves on before the detach is completed, because after that completion the port
    // may no longer be ours to touch.
    aggr_dlpi_next(port);
    if (detached)
        aggr_ioc_detach_complete(port);
}

} // namespace spmux
