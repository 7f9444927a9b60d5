/*
 * The backend layer: the host's NIC table, the endpoints, the queue of events
 * waiting for the delivery context, the delivery context itself, the receive
 * holds of full drivers, the threads' batches of transmits, and the pacing of
 * shaped wires.
 *
 * Locks, taken in this order:
 *  1. Lwbe_deliver_lock, held by whichever thread is the delivery context for
 *     the length of a drain, so callbacks run one at a time (and what a held
 *     NIC keeps, ep_rx_keep, is touched by one thread at a time);
 *  2. Lwbe_read_lock, held around bo_readable and the writable calls, so the
 *     wires are read by one thread at a time;
 *  3. a shaped endpoint's ep_shape_lock, held while its frames go to the
 *     wire (so they keep their order);
 *  4. the wires' own: a socket cable end's s_lock (wire_socket.cc), the
 *     in-host cables' Cable_lock (wire_cable.cc); a wire calls the layer
 *     (lwbe_set_wire, lwbe_want_write, lwbe_tx_ready, lwbe_deliver) with its
 *     lock held or not, never the other way round;
 *  5. Lwbe_lock, guarding the NIC table, every endpoint's state and the event
 *     queue; only ever held for short, non-blocking sections, never across a
 *     callback, a read or a kick;
 *  6. Lwbe_timer_lock, the pacing timer alone.
 * A driver's own locks come after Lwbe_deliver_lock (its callbacks take
 * them) and before the others: it may hold them across a transmit, a
 * lwbe_tx_room or a lwbe_rx_hold, never across lwbe_detach.
 *
 * The transmit path takes none of the layer's own for an unshaped wire: the
 * carrier is read atomically, the counters are atomic, and a thread's batch
 * of transmits is its own (thread-local).
 */
#include "backend.h"
#include "ring.h"
#include "shape.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace
{

enum {
    LWBE_RING_BYTES = 4 << 20, /* the event queue */
    LWBE_RESERVE = 64 << 10,   /* of it, kept for carrier and speed changes and slow protocols */
    LWBE_QUEUE_MAX = 65536,    /* events at most, whatever their size */
    LWBE_DRAIN_MAX = 65536,
    LWBE_RETRY_MS = 10 /* a held NIC whose wire is not read: its kept frames offered again */
};

enum lwbe_event_type { EV_FRAME = 1, EV_CARRIER = 2, EV_SPEED = 3, EV_TXROOM = 4, EV_SEG = 5 };

struct lwbe_acounters {
    std::atomic<uint64_t> tx_frames{0}, tx_bytes{0}, tx_drops{0};
    std::atomic<uint64_t> rx_frames{0}, rx_bytes{0}, rx_drops{0};
    std::atomic<uint64_t> shape_drops{0};
    /* Slow-protocol frames: when the last went or came, the largest gap (ns). */
    std::atomic<uint64_t> slow_tx_last{0}, slow_tx_gap{0};
    std::atomic<uint64_t> slow_rx_last{0}, slow_rx_gap{0};
};

inline void bump(std::atomic<uint64_t> &c, uint64_t n = 1)
{
    c.fetch_add(n, std::memory_order_relaxed);
}

uint64_t lwbe_now_ns();

/* A slow-protocol frame went or came at now: the gap since the one before. */
void note_slow(std::atomic<uint64_t> &last, std::atomic<uint64_t> &gap, uint64_t now)
{
    uint64_t prev = last.exchange(now, std::memory_order_relaxed);
    if (prev == 0 || now <= prev)
        return;
    uint64_t g = now - prev, cur = gap.load(std::memory_order_relaxed);
    while (g > cur && !gap.compare_exchange_weak(cur, g, std::memory_order_relaxed))
        ;
}

} // namespace

struct lwbe_endpoint {
    lwnic_conf_t ep_conf;
    char ep_name[LWBE_NAMESZ + 12];
    const lwbe_ops_t *ep_ops; /* the wire's kind */
    void *ep_priv;            /* the wire's own state */
    std::atomic<int> ep_opened;

    /*
     * The driver: written under Lwbe_lock (attach), cleared under the delivery
     * lock too (detach); the delivery context reads it without Lwbe_lock.
     */
    std::atomic<const lwbe_client_ops_t *> ep_client;
    std::atomic<void *> ep_client_arg;

    /* Guarded by Lwbe_lock. */
    int ep_link_up;  /* this NIC's own link state */
    int ep_wire_up;  /* what the wire reports */
    int ep_note_due; /* a carrier or speed change found the queue full: sent after */
    uint64_t ep_speed;
    /* ep_link_up && ep_wire_up: written under Lwbe_lock, read anywhere. */
    std::atomic<int> ep_carrier;
    lwbe_acounters ep_counters;

    /* Shaping; ep_sh is guarded by ep_shape_lock. */
    int ep_shaped;
    std::mutex ep_shape_lock;
    lwbe_shaper ep_sh;
    std::atomic<uint64_t> ep_shape_queued; /* frames waiting, for display */

    /*
     * Receive flow control.  ep_rx_keep (the frames kept, oldest first) is
     * the delivery context's own; ep_rx_held is set by it (lwbe_rx_hold) and
     * read by the readers; ep_rx_resume is set by lwbe_rx_resume.
     */
    lwr_ring ep_rx_keep;
    std::atomic<int> ep_rx_held;
    std::atomic<uint64_t> ep_rx_held_at; /* ns, when the hold began */
    std::atomic<int> ep_rx_resume;
    std::atomic<uint64_t> ep_rx_kept;   /* frames in ep_rx_keep, for display */
    std::atomic<uint64_t> ep_rx_queued; /* its frames in the event queue, not delivered yet */
    std::atomic<int> ep_tapped{0};      /* captures of this NIC (lwbe_tap_nic) */
};

namespace
{

std::mutex Lwbe_lock;
std::mutex Lwbe_deliver_lock;
std::mutex Lwbe_read_lock;
std::vector<std::unique_ptr<lwbe_endpoint>> Lwbe_nics; /* configuration order */
lwr_ring Lwbe_queue;                                   /* the events; Lwbe_lock */
int Lwbe_started;

/* Delivery thread and what it watches. */
struct lwbe_watch {
    lwbe_endpoint_t *w_ep; /* NULL: the pacing timer */
    int w_fd;
    void (*w_writable)(lwbe_endpoint_t *, int); /* Lwbe_lock; NULL: not asked */
};
std::vector<lwbe_watch> Lwbe_watches; /* fixed once the threads run */
std::vector<pollfd> Lwbe_drain_pfd;   /* the drains' poll set; Lwbe_read_lock */
std::atomic<int> Lwbe_drive;
int Lwbe_wakefd = -1; /* wakes the thread: events (THREAD mode) or a stop */
std::thread Lwbe_thread;
int Lwbe_stopping;
std::atomic<bool> Lwbe_poked; /* the thread was woken and has not looked yet */

int (*Lwbe_kick)(void *);
void *Lwbe_kick_arg;
std::atomic<bool> Lwbe_kicked; /* a drain was arranged and has not started */
std::atomic<bool>
    Lwbe_starved; /* a wire found no room in the queue: poke the reader after a drain */

/* The host's capture tap; set before the start, read only for a tapped NIC. */
std::atomic<lwbe_tap_fn> Lwbe_tap;
void *Lwbe_tap_arg;

void lwbe_tap_frames(lwbe_endpoint_t *ep, int dir, const lwbe_frame_t *v, int n)
{
    lwbe_tap_fn tap = Lwbe_tap.load(std::memory_order_acquire);
    for (int i = 0; tap != nullptr && i < n; i++)
        tap(Lwbe_tap_arg, ep, dir, v[i].bf_data, v[i].bf_len);
}

/* The pacing timer of the shaped wires: one timerfd for the host. */
std::mutex Lwbe_timer_lock;
int Lwbe_timerfd = -1;
uint64_t Lwbe_timer_at; /* when it is set to fire; 0: not set.  Lwbe_timer_lock */

uint64_t lwbe_now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

lwbe_endpoint_t *lwbe_find_locked(const char *name)
{
    for (auto &ep : Lwbe_nics) {
        if (strcmp(ep->ep_name, name) == 0)
            return ep.get();
    }
    return nullptr;
}

const lwbe_ops_t *lwbe_kind(const char *backend, const char **arg)
{
    const char *colon = strchr(backend, ':');
    size_t n = colon ? (size_t)(colon - backend) : strlen(backend);
    for (int i = 0; Lwbe_table[i] != nullptr; i++) {
        const lwbe_ops_t *ops = Lwbe_table[i];
        if (strlen(ops->bo_kind) == n && strncmp(ops->bo_kind, backend, n) == 0) {
            *arg = colon ? colon + 1 : "";
            return ops;
        }
    }
    return nullptr;
}

void lwbe_poke_thread()
{
    if (Lwbe_wakefd >= 0) {
        uint64_t one = 1;
        ssize_t n = write(Lwbe_wakefd, &one, sizeof(one));
        (void)n; /* a full counter still wakes the thread */
    }
}

/* Something was queued: make the delivery context run.  Lwbe_lock not held. */
void lwbe_wake()
{
    if (Lwbe_drive == LWBE_DRIVE_THREAD) {
        /* One poke until the thread looks: a batch of events is one wake-up. */
        if (!Lwbe_poked.exchange(true))
            lwbe_poke_thread();
    } else if ((Lwbe_drive == LWBE_DRIVE_KICK || Lwbe_drive == LWBE_DRIVE_KICK_INLINE) &&
               Lwbe_kick != nullptr) {
        if (!Lwbe_kicked.exchange(true) && Lwbe_kick(Lwbe_kick_arg) != 0)
            Lwbe_kicked = false;
    }
}

int lwbe_ring_ready_locked()
{
    if (Lwbe_queue.r_buf == nullptr)
        return lwr_init(&Lwbe_queue, LWBE_RING_BYTES) == 0 ? 0 : ENOMEM;
    return 0;
}

/*
 * Queues an event; Lwbe_lock held.  keep: the bytes it must leave free (the
 * reserve, for frames that may be crowded out).  0, or ENOBUFS.
 */
int lwbe_queue_locked(lwbe_endpoint_t *ep, lwbe_event_type type, uint64_t value,
                      const uint8_t *frame, size_t len, size_t keep)
{
    if (lwbe_ring_ready_locked() != 0 || Lwbe_queue.r_count >= LWBE_QUEUE_MAX)
        return ENOBUFS;
    lwr_rec *rec = lwr_put(&Lwbe_queue, len, keep);
    if (rec == nullptr)
        return ENOBUFS;
    rec->rr_ep = ep;
    rec->rr_type = (uint16_t)type;
    rec->rr_value = value;
    if (len != 0)
        memcpy(lwr_data(rec), frame, len);
    return 0;
}

/* Room in the queue for a batch of frames of len bytes at most; Lwbe_lock held. */
bool lwbe_room_locked(size_t len)
{
    size_t want = (size_t)LWBE_BATCH * lwr_span(len);
    if (want > LWBE_RING_BYTES / 4)
        want = LWBE_RING_BYTES / 4;
    return Lwbe_queue.r_buf != nullptr &&
           Lwbe_queue.r_size - lwr_used(&Lwbe_queue) >= LWBE_RESERVE + want &&
           Lwbe_queue.r_count + LWBE_BATCH <= LWBE_QUEUE_MAX;
}

/* How many records of len bytes at most the queue has room for, up to LWBE_BATCH; Lwbe_lock held.
 */
int lwbe_batch_room_locked(size_t len)
{
    size_t span = lwr_span(len), used = lwr_used(&Lwbe_queue);
    /* One span more than the records: a record does not wrap round the ring's end. */
    size_t need = LWBE_RESERVE + span;
    size_t n = Lwbe_queue.r_buf != nullptr && Lwbe_queue.r_size >= used + need
                   ? (Lwbe_queue.r_size - used - need) / span
                   : 0;
    if (n > LWBE_BATCH)
        n = LWBE_BATCH;
    if (Lwbe_queue.r_count + n > LWBE_QUEUE_MAX)
        n = Lwbe_queue.r_count < LWBE_QUEUE_MAX ? LWBE_QUEUE_MAX - Lwbe_queue.r_count : 0;
    return (int)n;
}

/* A received frame for the queue; Lwbe_lock held.  Counts what it refuses. */
int lwbe_queue_frame_locked(lwbe_endpoint_t *ep, const uint8_t *frame, size_t len);

/* Recomputes the carrier; queues a change for the driver.  Lwbe_lock held. */
void lwbe_carrier_locked(lwbe_endpoint_t *ep)
{
    int carrier = ep->ep_link_up && ep->ep_wire_up;
    if (carrier == ep->ep_carrier)
        return;
    ep->ep_carrier = carrier;
    /*
     * A carrier change must not be lost even when frames fill the queue: it
     * may use the reserve, and when even that is full the endpoint's frames
     * are dropped until a drain has made room and told the driver the state.
     */
    if (ep->ep_note_due || lwbe_queue_locked(ep, EV_CARRIER, (uint64_t)carrier, nullptr, 0, 0))
        ep->ep_note_due = 1;
}

/* The changes that found the queue full; Lwbe_lock held, after a drain made room. */
void lwbe_notes_due_locked()
{
    for (auto &ep : Lwbe_nics) {
        if (!ep->ep_note_due)
            continue;
        if (lwbe_queue_locked(ep.get(), EV_CARRIER, (uint64_t)ep->ep_carrier, nullptr, 0, 0) ||
            lwbe_queue_locked(ep.get(), EV_SPEED, ep->ep_speed, nullptr, 0, 0))
            return;
        ep->ep_note_due = 0;
    }
}

int lwbe_check_length(const lwbe_endpoint_t *ep, size_t len)
{
    if (len < LWBE_FRAME_MIN || len > LWBE_FRAME_MAX)
        return EMSGSIZE;
    if (len > (size_t)LWBE_HDRLEN + ep->ep_conf.nc_mtu + LWBE_VLANLEN)
        return EMSGSIZE;
    return 0;
}

int lwbe_queue_frame_locked(lwbe_endpoint_t *ep, const uint8_t *frame, size_t len)
{
    int error = lwbe_check_length(ep, len);
    if (error == 0 && (!ep->ep_carrier || ep->ep_note_due))
        error = ENOLINK;
    if (error == 0) {
        /* Slow protocols may use the reserve: a flood of data does not starve LACP. */
        size_t keep = lwsh_is_prio(frame, len) ? 0 : LWBE_RESERVE;
        error = lwbe_queue_locked(ep, EV_FRAME, 0, frame, len, keep);
        if (error == 0)
            ep->ep_rx_queued.fetch_add(1, std::memory_order_relaxed);
    }
    if (error != 0)
        bump(ep->ep_counters.rx_drops);
    return error;
}

/*
 * Whether a held NIC's wire is left unread now; *wait_ms is lowered to when
 * it is read again.  Held for LWBE_HOLD_MS it is read while what it keeps
 * has room for a few batches more; held five times as long it is read
 * whatever it keeps (its LACPDUs must get through).
 */
bool lwbe_rx_unread(const lwbe_endpoint_t *ep, uint64_t now, int *wait_ms)
{
    if (ep == nullptr || !ep->ep_rx_held.load(std::memory_order_acquire))
        return false;
    uint64_t at = ep->ep_rx_held_at.load(std::memory_order_relaxed);
    uint64_t until = at + LWBE_HOLD_MS * 1000000ull;
    if (now >= until) {
        /* What it keeps, what waits to be kept, and a read's worth more. */
        size_t span = lwr_span(LWBE_HDRLEN + ep->ep_conf.nc_mtu + LWBE_VLANLEN);
        size_t kept = (size_t)(ep->ep_rx_kept.load(std::memory_order_relaxed) +
                               ep->ep_rx_queued.load(std::memory_order_relaxed));
        if ((kept + 4 * LWBE_BATCH) * span <= LWBE_KEEP_BYTES)
            return false;
        until = at + 5 * LWBE_HOLD_MS * 1000000ull;
        if (now >= until)
            return false;
        /* Meanwhile its kept frames are offered again every few milliseconds. */
        if (until - now > LWBE_RETRY_MS * 1000000ull)
            until = now + LWBE_RETRY_MS * 1000000ull;
    }
    int ms = (int)((until - now + 999999) / 1000000);
    if (*wait_ms < 0 || ms < *wait_ms)
        *wait_ms = ms;
    return true;
}

/*
 * The poll entries of the watched wires, in Lwbe_watches order: a held NIC's
 * wire is not read until it is resumed or its hold runs out.  Returns how
 * long a poll may wait for that (-1: for ever).
 */
int lwbe_watch_set(std::vector<pollfd> *pfd)
{
    int wait_ms = -1;
    uint64_t now = lwbe_now_ns();
    std::lock_guard<std::mutex> g(Lwbe_lock);
    for (auto &w : Lwbe_watches) {
        /* A wire that may bring whole segments reads as many as fit (lwbe_rx_batch). */
        bool room =
            w.w_ep == nullptr || (w.w_ep->ep_ops->bo_transmit_seg != nullptr
                                      ? lwbe_batch_room_locked(LWSEG_FRAME_MAX) > 0
                                      : lwbe_room_locked(LWBE_HDRLEN + w.w_ep->ep_conf.nc_mtu));
        if (!room)
            Lwbe_starved = true;
        short ev = !room || lwbe_rx_unread(w.w_ep, now, &wait_ms) ? 0 : POLLIN;
        pfd->push_back({w.w_fd, (short)(ev | (w.w_writable != nullptr ? POLLOUT : 0)), 0});
    }
    return wait_ms;
}

void lwbe_shape_timer();

/* Reads (or writes) the wires whose descriptors poll found ready; Lwbe_read_lock held. */
void lwbe_read_wires_held(const std::vector<pollfd> &pfd, size_t first)
{
    for (size_t i = first; i < pfd.size(); i++) {
        lwbe_endpoint_t *ep = Lwbe_watches[i - first].w_ep;
        if (ep == nullptr) {
            if (pfd[i].revents & POLLIN)
                lwbe_shape_timer();
            continue;
        }
        if (pfd[i].revents & POLLOUT) {
            void (*writable)(lwbe_endpoint_t *, int);
            {
                std::lock_guard<std::mutex> g(Lwbe_lock);
                writable = Lwbe_watches[i - first].w_writable;
            }
            if (writable != nullptr)
                writable(ep, pfd[i].fd);
        }
        if ((pfd[i].revents & (POLLIN | POLLERR | POLLHUP)) == 0 || (pfd[i].events & POLLIN) == 0)
            continue;
        if (ep->ep_ops->bo_readable != nullptr)
            ep->ep_ops->bo_readable(ep, pfd[i].fd);
    }
}

void lwbe_read_wires(const std::vector<pollfd> &pfd, size_t first)
{
    std::lock_guard<std::mutex> r(Lwbe_read_lock);
    lwbe_read_wires_held(pfd, first);
}

/*
 * Reads every readable wire without waiting.  The read lock is taken before
 * looking, so a datagram the reader thread has taken but not yet queued is
 * queued by the time this returns.
 */
void lwbe_poll_wires(bool wait)
{
    if (Lwbe_watches.empty())
        return;
    std::unique_lock<std::mutex> r(Lwbe_read_lock, std::defer_lock);
    if (wait)
        r.lock();
    else if (!r.try_lock())
        return; /* the reader thread is at it */
    Lwbe_drain_pfd.clear();
    lwbe_watch_set(&Lwbe_drain_pfd);
    if (poll(Lwbe_drain_pfd.data(), Lwbe_drain_pfd.size(), 0) > 0)
        lwbe_read_wires_held(Lwbe_drain_pfd, 0);
}

/* The frame whose bco_rx runs now, for lwbe_rx_hold; the delivery context's. */
thread_local const lwbe_endpoint_t *Lwbe_rx_ep;
thread_local bool Lwbe_rx_nohold, Lwbe_rx_kept;

/*
 * Hands a frame to its driver; false when the driver held it (not counted
 * then: it comes again).  may_hold: whether it may.  Delivery context.
 */
bool lwbe_rx_call(lwbe_endpoint_t *ep, const lwbe_client_ops_t *ops, void *arg, const uint8_t *f,
                  size_t len, bool may_hold)
{
    bool prio = lwsh_is_prio(f, len);
    Lwbe_rx_ep = ep;
    Lwbe_rx_nohold = prio || !may_hold;
    Lwbe_rx_kept = false;
    ops->bco_rx(arg, f, len);
    Lwbe_rx_ep = nullptr;
    if (Lwbe_rx_kept)
        return false;
    bump(ep->ep_counters.rx_frames);
    bump(ep->ep_counters.rx_bytes, len);
    if (prio)
        note_slow(ep->ep_counters.slow_rx_last, ep->ep_counters.slow_rx_gap, lwbe_now_ns());
    return true;
}

int lwbe_rx_offer_kept(lwbe_endpoint_t *ep, const lwbe_client_ops_t *ops, void *arg);
int lwbe_seg_fits(const lwbe_endpoint_t *ep, const lwseg_t *sg, const uint8_t *frame, size_t len,
                  lwseg_layout_t *sl);
uint64_t lwbe_seg_bytes(const lwseg_layout_t *sl);

/*
 * Hands a segment to its driver whole; false when the driver held it.  Its
 * frames are counted.  Delivery context.
 */
bool lwbe_rx_seg_call(lwbe_endpoint_t *ep, const lwbe_client_ops_t *ops, void *arg,
                      const lwseg_t *sg, const lwseg_layout_t *sl, const uint8_t *f, size_t len,
                      bool may_hold)
{
    Lwbe_rx_ep = ep;
    Lwbe_rx_nohold = !may_hold;
    Lwbe_rx_kept = false;
    ops->bco_rx_seg(arg, sg, f, len);
    Lwbe_rx_ep = nullptr;
    if (Lwbe_rx_kept)
        return false;
    bump(ep->ep_counters.rx_frames, (uint64_t)sl->sl_pieces);
    bump(ep->ep_counters.rx_bytes, lwbe_seg_bytes(sl));
    return true;
}

/* A kept segment's lwseg_t, from its record. */
lwseg_t lwbe_seg_of(uint64_t value)
{
    return {(uint16_t)value, (uint8_t)(value >> 16), (uint8_t)(value >> 24)};
}

/*
 * Keeps a frame (EV_FRAME), or a segment whole (EV_SEG, standing for frames
 * frames), of a held NIC behind the others; delivery context.  When there is
 * no room, what is kept is offered again, and what still finds no room goes
 * to its driver with no hold allowed: the driver drops it and counts it as
 * the stream's loss.
 */
void lwbe_rx_keep(lwbe_endpoint_t *ep, const lwbe_client_ops_t *ops, void *arg, const uint8_t *f,
                  size_t len, uint16_t type = EV_FRAME, uint64_t value = 0, uint32_t frames = 1)
{
    lwr_ring *k = &ep->ep_rx_keep;
    lwr_rec *rec = nullptr;
    lwseg_t sg = lwbe_seg_of(value);
    lwseg_layout_t sl;
    if (type == EV_SEG && lwbe_seg_fits(ep, &sg, f, len, &sl) != 0)
        return; /* checked before it was kept */
    /* Handed up as it comes (a segment is kept only for a driver that takes segments). */
    auto call = [&](bool may_hold) {
        return type == EV_SEG ? lwbe_rx_seg_call(ep, ops, arg, &sg, &sl, f, len, may_hold)
                              : lwbe_rx_call(ep, ops, arg, f, len, may_hold);
    };
    if (k->r_buf != nullptr || lwr_init(k, LWBE_KEEP_BYTES) == 0) {
        rec = lwr_put(k, len);
        if (rec == nullptr && lwbe_rx_offer_kept(ep, ops, arg) > 0) {
            /* Everything kept went up: this one is offered as it comes. */
            if (lwr_empty(k) && call(true))
                return;
            rec = lwr_put(k, len);
        }
    }
    if (rec != nullptr) {
        memcpy(lwr_data(rec), f, len);
        rec->rr_type = type;
        rec->rr_value = value;
        rec->rr_flags = 0; /* a segment's frames handed up already */
        ep->ep_rx_kept.fetch_add(frames, std::memory_order_relaxed);
    } else {
        (void)call(false);
    }
}

/*
 * Offers a kept segment to a driver that takes frames only (another attached
 * since it was kept): its frames from
 * the first not handed up yet (rr_flags).  false when one was held.
 */
bool lwbe_rx_offer_seg_frames(lwbe_endpoint_t *ep, const lwbe_client_ops_t *ops, void *arg,
                              lwr_rec *rec)
{
    /* Buffers of its own: the frame being kept may lie in lwbe_seg_cut's. */
    static thread_local uint8_t out[2 * LWSEG_FRAME_MAX + LWSEG_PIECES_MAX * 128];
    static thread_local const uint8_t *fv[LWSEG_PIECES_MAX];
    static thread_local size_t fl[LWSEG_PIECES_MAX];
    lwseg_t sg = lwbe_seg_of(rec->rr_value);
    int n = lwseg_split(&sg, lwr_data(rec), rec->rr_len, 0xffff, out, sizeof(out), fv, fl,
                        LWSEG_PIECES_MAX);
    for (int i = rec->rr_flags; i < n; i++) {
        if (!lwbe_rx_call(ep, ops, arg, fv[i], fl[i], true))
            return false;
        rec->rr_flags = (uint16_t)(i + 1);
        ep->ep_rx_kept.fetch_sub(1, std::memory_order_relaxed);
    }
    return true;
}

/* Offers a held NIC's kept frames and segments to its driver, oldest first; how many it took. */
int lwbe_rx_offer_kept(lwbe_endpoint_t *ep, const lwbe_client_ops_t *ops, void *arg)
{
    int delivered = 0;
    lwr_rec *rec;
    while ((rec = lwr_first(&ep->ep_rx_keep)) != nullptr) {
        uint64_t frames = 1;
        if (rec->rr_type == EV_SEG) {
            lwseg_t sg = lwbe_seg_of(rec->rr_value);
            lwseg_layout_t sl;
            (void)lwbe_seg_fits(ep, &sg, lwr_data(rec), rec->rr_len, &sl); /* fitted when kept */
            frames = (uint64_t)sl.sl_pieces;
            if (ops->bco_rx_seg != nullptr && rec->rr_flags == 0) {
                if (!lwbe_rx_seg_call(ep, ops, arg, &sg, &sl, lwr_data(rec), rec->rr_len, true))
                    break; /* held again: the rest waits behind it */
            } else {
                if (!lwbe_rx_offer_seg_frames(ep, ops, arg, rec))
                    break;
                frames = 0; /* un-counted frame by frame */
            }
        } else if (!lwbe_rx_call(ep, ops, arg, lwr_data(rec), rec->rr_len, true)) {
            break; /* held again: the rest waits behind it */
        }
        lwr_pop(&ep->ep_rx_keep);
        ep->ep_rx_kept.fetch_sub(frames, std::memory_order_relaxed);
        delivered++;
    }
    if (lwr_empty(&ep->ep_rx_keep))
        ep->ep_rx_held.store(0, std::memory_order_release);
    return delivered;
}

/* Drops what a NIC keeps and ends its hold; delivery context. */
void lwbe_rx_unhold(lwbe_endpoint_t *ep)
{
    bump(ep->ep_counters.rx_drops, ep->ep_rx_kept.load(std::memory_order_relaxed));
    lwr_clear(&ep->ep_rx_keep);
    ep->ep_rx_kept = 0;
    ep->ep_rx_held.store(0, std::memory_order_release);
}

/*
 * The NICs resumed since the last look, and those held longer than
 * LWBE_HOLD_MS (a driver that never resumes costs a pause, not its frames):
 * their kept frames go first, as far as their drivers take them.  A resume
 * starts the hold afresh; a retry keeps its start, so the wire stays read.
 * Returns how many were handed out.
 */
int lwbe_rx_replay()
{
    int delivered = 0;
    uint64_t now = 0;
    for (auto &ep : Lwbe_nics) {
        bool resumed = ep->ep_rx_resume.exchange(0, std::memory_order_acq_rel) != 0;
        if (!resumed) {
            if (!ep->ep_rx_held.load(std::memory_order_relaxed))
                continue;
            if (now == 0)
                now = lwbe_now_ns();
            if (now < ep->ep_rx_held_at.load(std::memory_order_relaxed) + LWBE_HOLD_MS * 1000000ull)
                continue;
        }
        const lwbe_client_ops_t *ops = ep->ep_client.load(std::memory_order_acquire);
        void *arg = ep->ep_client_arg.load(std::memory_order_relaxed);
        if (ops == nullptr) {
            lwbe_rx_unhold(ep.get());
            continue;
        }
        if (resumed)
            ep->ep_rx_held.store(0, std::memory_order_release);
        delivered += lwbe_rx_offer_kept(ep.get(), ops, arg);
    }
    if (delivered != 0 && Lwbe_wakefd >= 0)
        lwbe_poke_thread(); /* the reader reads the resumed wires again */
    return delivered;
}

void lwbe_deliver_seg_one(lwbe_endpoint_t *ep, const lwbe_client_ops_t *ops, void *arg,
                          const lwr_rec *rec);

/* Hands one event to its driver.  Delivery context; Lwbe_lock not held. */
void lwbe_deliver_one(const lwr_rec *rec)
{
    lwbe_endpoint_t *ep = static_cast<lwbe_endpoint_t *>(rec->rr_ep);
    const lwbe_client_ops_t *ops = ep->ep_client.load(std::memory_order_acquire);
    void *arg = ep->ep_client_arg.load(std::memory_order_relaxed);
    switch (rec->rr_type) {
    case EV_FRAME: {
        ep->ep_rx_queued.fetch_sub(1, std::memory_order_relaxed);
        if (ep->ep_tapped.load(std::memory_order_relaxed) != 0) {
            lwbe_frame_t f = {reinterpret_cast<const uint8_t *>(rec + 1), rec->rr_len};
            lwbe_tap_frames(ep, LWBE_TAP_RX, &f, 1);
        }
        if (ops == nullptr) {
            bump(ep->ep_counters.rx_drops);
            return;
        }
        const uint8_t *f = reinterpret_cast<const uint8_t *>(rec + 1);
        bool prio = lwsh_is_prio(f, rec->rr_len);
        /* A held NIC's data waits behind what it keeps; its slow protocols do not. */
        if ((!prio && ep->ep_rx_held.load(std::memory_order_relaxed)) ||
            !lwbe_rx_call(ep, ops, arg, f, rec->rr_len, true))
            lwbe_rx_keep(ep, ops, arg, f, rec->rr_len);
        break;
    }
    case EV_SEG:
        lwbe_deliver_seg_one(ep, ops, arg, rec);
        break;
    case EV_CARRIER:
        if (rec->rr_value == 0 && ep->ep_rx_held.load(std::memory_order_relaxed))
            lwbe_rx_unhold(ep);
        if (ops != nullptr && ops->bco_link != nullptr)
            ops->bco_link(arg, (int)rec->rr_value);
        break;
    case EV_SPEED:
        if (ops != nullptr && ops->bco_speed != nullptr)
            ops->bco_speed(arg, rec->rr_value);
        break;
    case EV_TXROOM:
        if (ops != nullptr && ops->bco_tx_room != nullptr)
            ops->bco_tx_room(arg);
        break;
    }
}

/*
 * Delivers what is queued, including what the deliveries queue; at most max
 * events.  A batch is everything queued when it starts: the lock is taken
 * once to see it and once to release it, and the events stay where they are
 * in the ring while their callbacks run.
 */
int lwbe_deliver_queue(int max)
{
    int delivered = 0;
    while (delivered < max) {
        uint64_t pos, end;
        {
            std::lock_guard<std::mutex> g(Lwbe_lock);
            if (lwr_empty(&Lwbe_queue))
                break;
            pos = Lwbe_queue.r_tail;
            end = Lwbe_queue.r_head;
        }
        uint32_t n = 0;
        lwr_rec *rec;
        while (delivered < max && (rec = lwr_at(&Lwbe_queue, &pos, end)) != nullptr) {
            lwbe_deliver_one(rec);
            n++;
            delivered++;
        }
        {
            std::lock_guard<std::mutex> g(Lwbe_lock);
            lwr_release(&Lwbe_queue, pos, n);
            lwbe_notes_due_locked();
        }
        /* The reader left wires unread for want of room: it looks again. */
        if (Lwbe_starved.exchange(false) && Lwbe_wakefd >= 0)
            lwbe_poke_thread();
    }
    return delivered;
}

/* One drain; Lwbe_deliver_lock held by the caller.  wait: for the reader thread. */
int lwbe_drain_held(bool wait = true)
{
    /* Events queued from now on need another drain. */
    Lwbe_kicked = false;
    int delivered = 0;
    for (;;) {
        lwbe_poll_wires(wait);
        /* What the drivers send back while they take a batch leaves as one. */
        lwbe_tx_begin();
        int n = lwbe_rx_replay();
        n += lwbe_deliver_queue(LWBE_DRAIN_MAX - delivered - n);
        lwbe_tx_end();
        delivered += n;
        if (n == 0 || delivered >= LWBE_DRAIN_MAX)
            break;
    }
    return delivered;
}

bool lwbe_stopping()
{
    std::lock_guard<std::mutex> g(Lwbe_lock);
    return Lwbe_stopping != 0;
}

/*
 * The backend's thread.  THREAD mode: waits for events or readable wires and
 * drains.  KICK mode: only reads the wires; what it queues kicks the host.
 */
void lwbe_thread_main()
{
    std::vector<pollfd> pfd;
    for (;;) {
        pfd.clear();
        pfd.push_back({Lwbe_wakefd, POLLIN, 0});
        int wait_ms = lwbe_watch_set(&pfd);
        int n = poll(pfd.data(), pfd.size(), wait_ms);
        if (n < 0 && errno != EINTR)
            break;
        if (pfd[0].revents & POLLIN) {
            uint64_t v;
            ssize_t r = read(Lwbe_wakefd, &v, sizeof(v));
            (void)r;
        }
        Lwbe_poked = false;
        if (lwbe_stopping())
            break;
        if (Lwbe_drive == LWBE_DRIVE_KICK) {
            if (n > 0)
                lwbe_read_wires(pfd, 1);
            else if (n == 0)
                lwbe_wake(); /* a hold ran out: its frames are offered again */
            continue;
        }
        std::lock_guard<std::mutex> d(Lwbe_deliver_lock);
        lwbe_drain_held();
        /* A drain cut short leaves events queued: go round again at once. */
        std::lock_guard<std::mutex> g(Lwbe_lock);
        if (!lwr_empty(&Lwbe_queue))
            lwbe_poke_thread();
    }
}

void lwbe_close_all()
{
    for (auto &ep : Lwbe_nics) {
        if (ep->ep_opened)
            ep->ep_ops->bo_close(ep.get());
        ep->ep_opened = 0;
        lwr_fini(&ep->ep_rx_keep);
        ep->ep_rx_kept = 0;
        ep->ep_rx_held = 0;
        ep->ep_rx_resume = 0;
        if (ep->ep_shaped) {
            std::lock_guard<std::mutex> s(ep->ep_shape_lock);
            lwsh_fini(&ep->ep_sh);
            ep->ep_shape_queued = 0;
        }
    }
    Lwbe_watches.clear();
    if (Lwbe_timerfd >= 0)
        close(Lwbe_timerfd);
    Lwbe_timerfd = -1;
    Lwbe_timer_at = 0;
}

/*
 * Frames to the wire, in order, in batches where the wire takes them, and
 * counted.  No lock of the layer held (a shaped endpoint's ep_shape_lock may
 * be).  Returns how many went; *last is the error of the last refused.
 */
int lwbe_wire_send(lwbe_endpoint_t *ep, const lwbe_frame_t *v, int n, int *last)
{
    int sent = 0;
    uint64_t bytes = 0;
    int i = 0;
    while (i < n) {
        int error = 0;
        int asked, k;
        if (ep->ep_ops->bo_transmitv != nullptr) {
            asked = n - i;
            k = ep->ep_ops->bo_transmitv(ep, v + i, asked, &error);
        } else {
            asked = 1;
            error = ep->ep_ops->bo_transmit(ep, v[i].bf_data, v[i].bf_len);
            k = error == 0 ? 1 : 0;
        }
        for (int j = 0; j < k; j++) {
            bytes += v[i + j].bf_len;
            if (lwsh_is_prio(v[i + j].bf_data, v[i + j].bf_len))
                note_slow(ep->ep_counters.slow_tx_last, ep->ep_counters.slow_tx_gap, lwbe_now_ns());
        }
        sent += k;
        i += k;
        if (k < asked) {
            /* The frame the wire refused. */
            *last = error != 0 ? error : EIO;
            bump(ep->ep_counters.tx_drops);
            i++;
        }
    }
    bump(ep->ep_counters.tx_frames, (uint64_t)sent);
    bump(ep->ep_counters.tx_bytes, bytes);
    return sent;
}

/* Asks the pacing timer to fire at t (or earlier). */
void lwbe_shape_arm(uint64_t t)
{
    if (t == 0)
        t = 1; /* a zero time would disarm the timer */
    std::lock_guard<std::mutex> g(Lwbe_timer_lock);
    if (Lwbe_timerfd < 0 || (Lwbe_timer_at != 0 && Lwbe_timer_at <= t))
        return;
    Lwbe_timer_at = t;
    itimerspec its{};
    its.it_value.tv_sec = (time_t)(t / 1000000000ull);
    its.it_value.tv_nsec = (long)(t % 1000000000ull);
    (void)timerfd_settime(Lwbe_timerfd, TFD_TIMER_ABSTIME, &its, nullptr);
}

/* Sends what the schedule of a shaped endpoint allows now; ep_shape_lock held. */
void lwbe_shape_release_locked(lwbe_endpoint_t *ep, uint64_t now)
{
    lwbe_shaper *sh = &ep->ep_sh;
    lwbe_frame_t v[LWBE_BATCH];
    int sent_total = 0;
    for (;;) {
        int n = 0;
        while (n < LWBE_BATCH) {
            lwr_ring *q = !lwr_empty(&sh->sh_pq) ? &sh->sh_pq : &sh->sh_q;
            lwr_rec *rec = lwr_first(q);
            if (rec == nullptr || !lwsh_take(sh, rec->rr_len, now))
                break;
            /*
             * Released before it is sent: nothing writes into the ring until
             * this lock is dropped, so the bytes stay where they are.
             */
            v[n].bf_data = lwr_data(rec);
            v[n].bf_len = rec->rr_len;
            lwr_pop(q);
            n++;
        }
        if (n == 0)
            break;
        int last = 0;
        if (ep->ep_opened && ep->ep_carrier)
            lwbe_wire_send(ep, v, n, &last);
        else
            bump(ep->ep_counters.tx_drops, (uint64_t)n);
        sent_total += n;
        if (n < LWBE_BATCH)
            break;
    }
    ep->ep_shape_queued.fetch_sub((uint64_t)sent_total, std::memory_order_relaxed);
}

/* The pacing timer fired: every shaped wire sends what it may, and asks again. */
void lwbe_shape_timer()
{
    uint64_t v;
    ssize_t r = read(Lwbe_timerfd, &v, sizeof(v));
    (void)r;
    {
        std::lock_guard<std::mutex> g(Lwbe_timer_lock);
        Lwbe_timer_at = 0;
    }
    for (auto &ep : Lwbe_nics) {
        if (!ep->ep_shaped)
            continue;
        uint64_t next = 0;
        {
            std::lock_guard<std::mutex> s(ep->ep_shape_lock);
            if (!lwsh_waiting(&ep->ep_sh))
                continue;
            lwbe_shape_release_locked(ep.get(), lwbe_now_ns());
            if (lwsh_waiting(&ep->ep_sh))
                next = lwsh_next(&ep->ep_sh);
        }
        if (next != 0)
            lwbe_shape_arm(next);
    }
}

/*
 * Frames for a shaped wire: they go now while the schedule allows and
 * nothing waits before them, else they wait (or are refused: queue full).
 */
int lwbe_shape_send(lwbe_endpoint_t *ep, const lwbe_frame_t *v, int n, int *last)
{
    lwbe_shaper *sh = &ep->ep_sh;
    int taken = 0;
    uint64_t arm = 0;
    {
        std::lock_guard<std::mutex> s(ep->ep_shape_lock);
        bool was_waiting = lwsh_waiting(sh);
        uint64_t now = lwbe_now_ns();
        int i = 0;
        while (i < n) {
            /* The frames from i on that may go at once, as one batch. */
            int k = 0;
            while (i + k < n) {
                bool prio = lwsh_is_prio(v[i + k].bf_data, v[i + k].bf_len);
                const lwr_ring *q = prio ? &sh->sh_pq : &sh->sh_q;
                if (!lwr_empty(q) || !lwsh_take(sh, v[i + k].bf_len, now))
                    break;
                k++;
            }
            if (k != 0) {
                taken += lwbe_wire_send(ep, v + i, k, last);
                i += k;
                continue;
            }
            bool prio = lwsh_is_prio(v[i].bf_data, v[i].bf_len);
            if (lwsh_queue(sh, v[i].bf_data, v[i].bf_len, prio) == 0) {
                ep->ep_shape_queued.fetch_add(1, std::memory_order_relaxed);
                taken++;
            } else {
                bump(ep->ep_counters.tx_drops);
                bump(ep->ep_counters.shape_drops);
                *last = ENOBUFS;
            }
            i++;
        }
        if (!was_waiting && lwsh_waiting(sh))
            arm = lwsh_next(sh);
    }
    if (arm != 0) {
        lwbe_shape_arm(arm);
        /* Without a reader thread the drains run the timer: ask for one. */
        if (Lwbe_drive != LWBE_DRIVE_THREAD && Lwbe_drive != LWBE_DRIVE_KICK)
            lwbe_wake();
    }
    return taken;
}

/* Sets up the shapers and their timer; from lwbe_start. */
int lwbe_shape_start(const char **why)
{
    bool any = false;
    for (auto &ep : Lwbe_nics) {
        const lwnic_conf_t *nc = &ep->ep_conf;
        uint64_t kbps = nc->nc_shape_speed ? ep->ep_speed * 1000 : nc->nc_shape_kbps;
        ep->ep_shaped = kbps != 0;
        if (!ep->ep_shaped)
            continue;
        if (lwsh_init(&ep->ep_sh, kbps * 1000) != 0) {
            ep->ep_shaped = 0;
            *why = "no memory for the shaped queue";
            return ENOMEM;
        }
        any = true;
    }
    if (!any)
        return 0;
    Lwbe_timerfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (Lwbe_timerfd < 0) {
        *why = "cannot make the pacing timer";
        return errno;
    }
    Lwbe_watches.push_back({nullptr, Lwbe_timerfd, nullptr});
    return 0;
}

int lwbe_send(lwbe_endpoint_t *ep, const lwbe_frame_t *v, int n, int *last)
{
    if (ep->ep_tapped.load(std::memory_order_relaxed) != 0)
        lwbe_tap_frames(ep, LWBE_TAP_TX, v, n);
    /* Refused before the wire sees them: a bad length, no carrier. */
    bool ok = ep->ep_opened && ep->ep_carrier.load(std::memory_order_relaxed);
    int good = 0;
    for (int i = 0; i < n; i++) {
        int error = lwbe_check_length(ep, v[i].bf_len);
        if (error == 0 && !ok)
            error = ENOLINK;
        if (error != 0) {
            bump(ep->ep_counters.tx_drops);
            *last = error;
            continue;
        }
        good++;
    }
    if (good == 0)
        return 0;
    if (good != n) {
        /* Only the good ones go on; a batch with bad frames in it is rare. */
        int taken = 0;
        for (int i = 0; i < n; i++) {
            if (lwbe_check_length(ep, v[i].bf_len) == 0)
                taken += ep->ep_shaped ? lwbe_shape_send(ep, v + i, 1, last)
                                       : lwbe_wire_send(ep, v + i, 1, last);
        }
        return taken;
    }
    return ep->ep_shaped ? lwbe_shape_send(ep, v, n, last) : lwbe_wire_send(ep, v, n, last);
}

/*
 * Large segments.  A wire that carries them whole (bo_transmit_seg) gets them
 * whole; every other wire, and a driver without bco_rx_seg, gets the MTU
 * frames they stand for.  The counters count those frames either way.
 */

/* The segment's layout when each of its pieces fits the endpoint's MTU. */
int lwbe_seg_fits(const lwbe_endpoint_t *ep, const lwseg_t *sg, const uint8_t *frame, size_t len,
                  lwseg_layout_t *sl)
{
    if (len < LWBE_FRAME_MIN || len > LWSEG_FRAME_MAX ||
        lwseg_parse(sg, frame, len, LWSEG_ETHER, 0xffff, sl) != 0)
        return EMSGSIZE;
    return sl->sl_hdr + sg->sg_mss <= (size_t)LWBE_HDRLEN + ep->ep_conf.nc_mtu ? 0 : EMSGSIZE;
}

/* The bytes of the frames a segment stands for. */
uint64_t lwbe_seg_bytes(const lwseg_layout_t *sl)
{
    return (uint64_t)sl->sl_pieces * sl->sl_hdr + (sl->sl_len - sl->sl_hdr);
}

/* Cuts a segment into its frames; per thread, valid until the next call.  -1: it does not parse. */
int lwbe_seg_cut(const lwseg_t *sg, const uint8_t *frame, size_t len, lwbe_frame_t *v)
{
    static thread_local uint8_t out[2 * LWSEG_FRAME_MAX + LWSEG_PIECES_MAX * 128];
    static thread_local const uint8_t *fv[LWSEG_PIECES_MAX];
    static thread_local size_t fl[LWSEG_PIECES_MAX];
    int n = lwseg_split(sg, frame, len, 0xffff, out, sizeof(out), fv, fl, LWSEG_PIECES_MAX);
    for (int i = 0; i < n; i++)
        v[i] = {fv[i], fl[i]};
    return n;
}

void lwbe_deliver_seg_one(lwbe_endpoint_t *ep, const lwbe_client_ops_t *ops, void *arg,
                          const lwr_rec *rec)
{
    lwseg_t sg = {(uint16_t)rec->rr_value, (uint8_t)(rec->rr_value >> 16),
                  (uint8_t)(rec->rr_value >> 24)};
    const uint8_t *frame = reinterpret_cast<const uint8_t *>(rec + 1);
    lwseg_layout_t sl;
    if (ops == nullptr || lwbe_seg_fits(ep, &sg, frame, rec->rr_len, &sl) != 0) {
        bump(ep->ep_counters.rx_drops);
        return;
    }
    /* A capture sees the frames it stands for; they are cut only for it, or for bco_rx. */
    static thread_local lwbe_frame_t v[LWSEG_PIECES_MAX];
    int n = 0;
    if (ep->ep_tapped.load(std::memory_order_relaxed) != 0) {
        n = lwbe_seg_cut(&sg, frame, rec->rr_len, v);
        if (n > 0)
            lwbe_tap_frames(ep, LWBE_TAP_RX, v, n);
    }
    /* Whole where the driver takes segments, kept whole behind what a held NIC keeps. */
    bool held = ep->ep_rx_held.load(std::memory_order_relaxed) != 0;
    if (ops->bco_rx_seg != nullptr) {
        if (held || !lwbe_rx_seg_call(ep, ops, arg, &sg, &sl, frame, rec->rr_len, true))
            lwbe_rx_keep(ep, ops, arg, frame, rec->rr_len, EV_SEG, rec->rr_value,
                         (uint32_t)sl.sl_pieces);
        return;
    }
    /* A driver that takes frames only: a frame it holds keeps the rest behind it. */
    if (n == 0)
        n = lwbe_seg_cut(&sg, frame, rec->rr_len, v);
    for (int i = 0; i < n; i++) {
        if (held || !lwbe_rx_call(ep, ops, arg, v[i].bf_data, v[i].bf_len, true)) {
            lwbe_rx_keep(ep, ops, arg, v[i].bf_data, v[i].bf_len);
            held = true;
        }
    }
}

} // namespace

/* The pieces of a segment in one buffer of the thread; NULL when too long. */
static const uint8_t *lwbe_seg_flat(const lwbe_frame_t *pieces, int n, size_t len)
{
    static thread_local uint8_t flat[LWSEG_FRAME_MAX];
    if (n == 1)
        return pieces[0].bf_data;
    if (len > sizeof(flat))
        return nullptr;
    size_t at = 0;
    for (int i = 0; i < n; i++) {
        memcpy(flat + at, pieces[i].bf_data, pieces[i].bf_len);
        at += pieces[i].bf_len;
    }
    return flat;
}

int lwbe_transmit_seg(lwbe_endpoint_t *ep, const lwseg_t *sg, const lwbe_frame_t *pieces, int n)
{
    enum { HDRS_MAX = LWSEG_ETHER + 60 + 60 }; /* the longest headers a segment may have */
    size_t len = 0;
    for (int i = 0; i < n; i++)
        len += pieces[i].bf_len;
    /* The headers are read from the first piece when they are all there. */
    const uint8_t *frame = n < 1 || len > LWSEG_FRAME_MAX ? nullptr
                           : pieces[0].bf_len >= HDRS_MAX ? pieces[0].bf_data
                                                          : lwbe_seg_flat(pieces, n, len);
    lwseg_layout_t sl;
    if (frame == nullptr || lwbe_seg_fits(ep, sg, frame, len, &sl) != 0) {
        bump(ep->ep_counters.tx_drops);
        return EMSGSIZE;
    }
    if (!ep->ep_opened || !ep->ep_carrier.load(std::memory_order_relaxed)) {
        bump(ep->ep_counters.tx_drops, (uint64_t)sl.sl_pieces);
        return ENOLINK;
    }
    /*
     * A shaped wire paces every frame: it gets them one by one; so does a
     * captured NIC, so that the capture sees the frames that go.
     */
    bool whole = ep->ep_ops->bo_transmit_seg != nullptr && !ep->ep_shaped &&
                 ep->ep_tapped.load(std::memory_order_relaxed) == 0;
    /* What this thread's batch keeps goes first: the segment must not pass it. */
    if (whole)
        lwbe_tx_flush();
    if (whole && ep->ep_ops->bo_transmit_seg(ep, sg, pieces, n) == 0) {
        bump(ep->ep_counters.tx_frames, (uint64_t)sl.sl_pieces);
        bump(ep->ep_counters.tx_bytes, lwbe_seg_bytes(&sl));
        return 0;
    }
    static thread_local lwbe_frame_t v[LWSEG_PIECES_MAX];
    frame = lwbe_seg_flat(pieces, n, len);
    int k = frame != nullptr ? lwbe_seg_cut(sg, frame, len, v) : -1;
    int last = 0;
    if (k <= 0) {
        bump(ep->ep_counters.tx_drops);
        return EMSGSIZE;
    }
    if (lwbe_send(ep, v, k, &last) != k)
        return last != 0 ? last : EIO;
    return 0;
}

/*
 * Driver side.
 */

const lwnic_conf_t *lwnic_lookup(const char *driver, int instance)
{
    std::lock_guard<std::mutex> g(Lwbe_lock);
    for (auto &ep : Lwbe_nics) {
        if (strcmp(ep->ep_conf.nc_driver, driver) == 0 && ep->ep_conf.nc_instance == instance)
            return &ep->ep_conf;
    }
    return nullptr;
}

const char *lwnic_option(const lwnic_conf_t *nc, const char *key)
{
    for (int i = 0; i < nc->nc_nopts && i < LWBE_OPTS; i++) {
        if (strcmp(nc->nc_opts[i].no_key, key) == 0)
            return nc->nc_opts[i].no_value;
    }
    return nullptr;
}

int lwnic_instances(const char *driver, int *instances, int max)
{
    std::lock_guard<std::mutex> g(Lwbe_lock);
    int n = 0;
    for (auto &ep : Lwbe_nics) {
        if (strcmp(ep->ep_conf.nc_driver, driver) != 0)
            continue;
        if (n < max)
            instances[n] = ep->ep_conf.nc_instance;
        n++;
    }
    return n;
}

int lwbe_attach(const char *driver, int instance, const lwbe_client_ops_t *ops, void *arg,
                lwbe_endpoint_t **epp)
{
    if (ops == nullptr || ops->bco_rx == nullptr)
        return EINVAL;
    std::lock_guard<std::mutex> g(Lwbe_lock);
    for (auto &ep : Lwbe_nics) {
        if (strcmp(ep->ep_conf.nc_driver, driver) != 0 || ep->ep_conf.nc_instance != instance)
            continue;
        if (ep->ep_client.load() != nullptr)
            return EBUSY;
        ep->ep_client_arg.store(arg, std::memory_order_relaxed);
        ep->ep_client.store(ops, std::memory_order_release);
        *epp = ep.get();
        return 0;
    }
    return ENOENT;
}

void lwbe_detach(lwbe_endpoint_t *ep)
{
    /* Holding the delivery lock means no callback is running. */
    std::lock_guard<std::mutex> d(Lwbe_deliver_lock);
    lwbe_rx_unhold(ep);
    ep->ep_rx_resume = 0;
    std::lock_guard<std::mutex> g(Lwbe_lock);
    ep->ep_client.store(nullptr);
    ep->ep_client_arg.store(nullptr);
}

int lwbe_rx_hold(lwbe_endpoint_t *ep)
{
    if (ep == nullptr || Lwbe_rx_ep != ep || Lwbe_rx_nohold)
        return EINVAL;
    Lwbe_rx_kept = true;
    if (!ep->ep_rx_held.load(std::memory_order_relaxed)) {
        ep->ep_rx_held_at.store(lwbe_now_ns(), std::memory_order_relaxed);
        ep->ep_rx_held.store(1, std::memory_order_release);
    }
    return 0;
}

void lwbe_rx_resume(lwbe_endpoint_t *ep)
{
    if (ep == nullptr || !ep->ep_rx_held.load(std::memory_order_acquire) ||
        ep->ep_rx_resume.exchange(1, std::memory_order_acq_rel))
        return;
    lwbe_wake(); /* a drain hands the kept frames out */
}

namespace
{

/* A thread's batch of transmits (lwbe_tx_begin): frames kept per NIC, in one buffer. */
struct lwbe_txq {
    int q_depth;
    size_t q_used; /* bytes of q_buf */
    int q_nics;
    struct {
        lwbe_endpoint_t *n_ep;
        int n_count;
        lwbe_frame_t n_v[LWBE_BATCH];
    } q_nic[LWBE_TXQ_NICS];
    std::unique_ptr<uint8_t[]> q_buf; /* LWBE_TXQ_BYTES, made on the thread's first batch */
};
thread_local lwbe_txq Lwbe_txq;

/* Sends what the batch keeps: one NIC's (at index i), or every NIC's (i < 0). */
void lwbe_txq_flush(int i)
{
    lwbe_txq *q = &Lwbe_txq;
    for (int k = i < 0 ? 0 : i; k < (i < 0 ? q->q_nics : i + 1); k++) {
        int last = 0;
        if (q->q_nic[k].n_count != 0)
            (void)lwbe_wire_send(q->q_nic[k].n_ep, q->q_nic[k].n_v, q->q_nic[k].n_count, &last);
        q->q_nic[k].n_count = 0;
    }
    if (i < 0) {
        q->q_nics = 0;
        q->q_used = 0;
    }
}

/* The batch's slot of a NIC, or -1 when the frame is to go at once. */
int lwbe_txq_slot(lwbe_endpoint_t *ep, size_t len)
{
    lwbe_txq *q = &Lwbe_txq;
    if (q->q_depth == 0 || ep->ep_shaped || q->q_buf == nullptr || len > LWBE_TXQ_BYTES / 4)
        return -1;
    if (q->q_used + len > LWBE_TXQ_BYTES)
        lwbe_txq_flush(-1);
    for (int k = 0; k < q->q_nics; k++) {
        if (q->q_nic[k].n_ep == ep)
            return k;
    }
    if (q->q_nics == LWBE_TXQ_NICS)
        lwbe_txq_flush(-1);
    int k = q->q_nics++;
    q->q_nic[k].n_ep = ep;
    q->q_nic[k].n_count = 0;
    return k;
}

} // namespace

void lwbe_tx_flush(void)
{
    lwbe_txq_flush(-1);
}

int lwbe_tx_room(lwbe_endpoint_t *ep)
{
    if (ep->ep_shaped || !ep->ep_opened || ep->ep_ops->bo_tx_room == nullptr)
        return 1;
    return ep->ep_ops->bo_tx_room(ep);
}

void lwbe_tx_ready(lwbe_endpoint_t *ep)
{
    int error;
    {
        std::lock_guard<std::mutex> g(Lwbe_lock);
        error = lwbe_queue_locked(ep, EV_TXROOM, 0, nullptr, 0, 0);
    }
    if (error == 0)
        lwbe_wake();
}

void lwbe_tx_begin(void)
{
    lwbe_txq *q = &Lwbe_txq;
    if (q->q_depth++ == 0 && q->q_buf == nullptr)
        q->q_buf.reset(new (std::nothrow) uint8_t[LWBE_TXQ_BYTES]);
}

void lwbe_tx_end(void)
{
    if (--Lwbe_txq.q_depth == 0)
        lwbe_txq_flush(-1);
}

int lwbe_transmit(lwbe_endpoint_t *ep, const uint8_t *frame, size_t len)
{
    lwbe_frame_t f = {frame, len};
    int last = 0;
    int k = lwbe_txq_slot(ep, len);
    if (k < 0)
        return lwbe_send(ep, &f, 1, &last) == 1 ? 0 : last;
    if (ep->ep_tapped.load(std::memory_order_relaxed) != 0)
        lwbe_tap_frames(ep, LWBE_TAP_TX, &f, 1);
    /* Refused now what the wire would refuse before it saw it. */
    int error = lwbe_check_length(ep, len);
    if (error == 0 && !(ep->ep_opened && ep->ep_carrier.load(std::memory_order_relaxed)))
        error = ENOLINK;
    if (error != 0) {
        bump(ep->ep_counters.tx_drops);
        return error;
    }
    lwbe_txq *q = &Lwbe_txq;
    uint8_t *d = q->q_buf.get() + q->q_used;
    memcpy(d, frame, len);
    q->q_used += (len + 7) & ~(size_t)7;
    auto &slot = q->q_nic[k];
    slot.n_v[slot.n_count++] = {d, len};
    if (slot.n_count == LWBE_BATCH)
        lwbe_txq_flush(k);
    return 0;
}

int lwbe_transmitv(lwbe_endpoint_t *ep, const lwbe_frame_t *v, int n)
{
    int last = 0;
    /* Behind what this thread's batch keeps for the NIC. */
    lwbe_txq *q = &Lwbe_txq;
    for (int k = 0; k < q->q_nics; k++) {
        if (q->q_nic[k].n_ep == ep)
            lwbe_txq_flush(k);
    }
    return n > 0 ? lwbe_send(ep, v, n, &last) : 0;
}

int lwbe_carrier(const lwbe_endpoint_t *ep)
{
    return ep->ep_carrier.load();
}

uint64_t lwbe_speed(const lwbe_endpoint_t *ep)
{
    std::lock_guard<std::mutex> g(Lwbe_lock);
    return ep->ep_speed;
}

const lwnic_conf_t *lwbe_conf(const lwbe_endpoint_t *ep)
{
    return &ep->ep_conf;
}

/*
 * Host side.
 */

int lwnic_add(const lwnic_conf_t *nc)
{
    const char *arg;
    if (nc->nc_driver[0] == '\0' || memchr(nc->nc_driver, '\0', LWBE_NAMESZ) == nullptr)
        return EINVAL;
    if (nc->nc_instance < 0 || nc->nc_mtu == 0 || nc->nc_speed == 0 ||
        nc->nc_speed > LWBE_SPEED_MAX)
        return EINVAL;
    if (nc->nc_nopts < 0 || nc->nc_nopts > LWBE_OPTS)
        return EINVAL;
    if (memchr(nc->nc_backend, '\0', LWBE_BACKENDSZ) == nullptr)
        return EINVAL;
    const lwbe_ops_t *ops = lwbe_kind(nc->nc_backend, &arg);
    if (ops == nullptr)
        return EINVAL;

    if (nc->nc_shape_speed != 0 && nc->nc_shape_kbps != 0)
        return EINVAL;
    auto ep = std::make_unique<lwbe_endpoint>();
    ep->ep_conf = *nc;
    snprintf(ep->ep_name, sizeof(ep->ep_name), "%s%d", nc->nc_driver, nc->nc_instance);
    ep->ep_ops = ops;
    ep->ep_priv = nullptr;
    ep->ep_opened = 0;
    ep->ep_client = nullptr;
    ep->ep_client_arg = nullptr;
    ep->ep_link_up = nc->nc_link_up ? 1 : 0;
    ep->ep_wire_up = 0;
    ep->ep_carrier = 0;
    ep->ep_note_due = 0;
    ep->ep_speed = nc->nc_speed;
    ep->ep_shaped = 0;
    memset(&ep->ep_sh, 0, sizeof(ep->ep_sh));
    ep->ep_shape_queued = 0;
    memset(&ep->ep_rx_keep, 0, sizeof(ep->ep_rx_keep));
    ep->ep_rx_held = 0;
    ep->ep_rx_held_at = 0;
    ep->ep_rx_resume = 0;
    ep->ep_rx_kept = 0;
    ep->ep_rx_queued = 0;

    std::lock_guard<std::mutex> g(Lwbe_lock);
    if (Lwbe_started)
        return EBUSY;
    if (lwbe_find_locked(ep->ep_name) != nullptr)
        return EEXIST;
    Lwbe_nics.push_back(std::move(ep));
    return 0;
}

void lwbe_set_kick(int (*kick)(void *arg), void *arg)
{
    std::lock_guard<std::mutex> g(Lwbe_lock);
    Lwbe_kick = kick;
    Lwbe_kick_arg = arg;
}

int lwbe_start(int drive, const char **why)
{
    static char whybuf[LWBE_BACKENDSZ + 128];
    const char *dummy;
    if (why == nullptr)
        why = &dummy;
    *why = nullptr;
    {
        std::lock_guard<std::mutex> g(Lwbe_lock);
        if (Lwbe_started)
            return EBUSY;
        if (drive < LWBE_DRIVE_CALLER || drive > LWBE_DRIVE_KICK_INLINE)
            return EINVAL;
        Lwbe_started = 1;
        Lwbe_stopping = 0;
        Lwbe_drive = LWBE_DRIVE_CALLER; /* nothing runs by itself while the wires open */
        Lwbe_kicked = false;
        Lwbe_poked = false;
        if (lwbe_ring_ready_locked() != 0) {
            Lwbe_started = 0;
            *why = "no memory for the event queue";
            return ENOMEM;
        }
    }
    int serror = lwbe_shape_start(why);
    if (serror != 0) {
        lwbe_close_all();
        std::lock_guard<std::mutex> g(Lwbe_lock);
        Lwbe_started = 0;
        return serror;
    }
    for (auto &ep : Lwbe_nics) {
        const char *arg = nullptr;
        const char *wwhy = nullptr;
        lwbe_kind(ep->ep_conf.nc_backend, &arg);
        int error = ep->ep_ops->bo_open(ep.get(), arg, &wwhy);
        if (error != 0) {
            snprintf(whybuf, sizeof(whybuf), "%s: backend %s: %s", ep->ep_name,
                     ep->ep_conf.nc_backend, wwhy ? wwhy : strerror(error));
            *why = whybuf;
            lwbe_close_all();
            std::lock_guard<std::mutex> g(Lwbe_lock);
            Lwbe_started = 0;
            return error;
        }
        ep->ep_opened = 1;
    }
    if (drive == LWBE_DRIVE_THREAD || (drive == LWBE_DRIVE_KICK && !Lwbe_watches.empty())) {
        Lwbe_wakefd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (Lwbe_wakefd < 0) {
            int error = errno;
            *why = "eventfd failed";
            lwbe_close_all();
            std::lock_guard<std::mutex> g(Lwbe_lock);
            Lwbe_started = 0;
            return error;
        }
        Lwbe_thread = std::thread(lwbe_thread_main);
    }
    Lwbe_drive = drive;
    /* What the wires queued while they opened. */
    lwbe_wake();
    return 0;
}

void lwbe_stop(void)
{
    {
        std::lock_guard<std::mutex> g(Lwbe_lock);
        if (!Lwbe_started && Lwbe_nics.empty())
            return;
        Lwbe_stopping = 1;
    }
    if (Lwbe_thread.joinable()) {
        lwbe_poke_thread();
        Lwbe_thread.join();
    }
    if (Lwbe_wakefd >= 0) {
        close(Lwbe_wakefd);
        Lwbe_wakefd = -1;
    }
    std::lock_guard<std::mutex> d(Lwbe_deliver_lock);
    lwbe_close_all();
    std::lock_guard<std::mutex> g(Lwbe_lock);
    lwr_fini(&Lwbe_queue);
    Lwbe_nics.clear();
    Lwbe_tap.store(nullptr);
    Lwbe_started = 0;
    Lwbe_stopping = 0;
    Lwbe_drive = LWBE_DRIVE_CALLER;
    Lwbe_kicked = false;
}

int lwbe_drain(void)
{
    std::lock_guard<std::mutex> d(Lwbe_deliver_lock);
    return lwbe_drain_held();
}

int lwbe_drain_kicked(void)
{
    std::lock_guard<std::mutex> d(Lwbe_deliver_lock);
    return lwbe_drain_held(false);
}

namespace
{

/* Runs fn on the named NIC with Lwbe_lock held. */
template <typename F> int lwbe_with_nic(const char *nic, F fn)
{
    std::lock_guard<std::mutex> g(Lwbe_lock);
    lwbe_endpoint_t *ep = lwbe_find_locked(nic);
    if (ep == nullptr)
        return ENOENT;
    return fn(ep);
}

int lwbe_set_plugged(const char *nic, int plugged)
{
    lwbe_endpoint_t *ep;
    {
        std::lock_guard<std::mutex> g(Lwbe_lock);
        ep = lwbe_find_locked(nic);
    }
    if (ep == nullptr)
        return ENOENT;
    if (ep->ep_ops->bo_set_plugged == nullptr)
        return ENOTSUP;
    if (!ep->ep_opened)
        return ENXIO;
    int error = ep->ep_ops->bo_set_plugged(ep, plugged);
    lwbe_wake();
    return error;
}

} // namespace

int lwbe_pull(const char *nic)
{
    return lwbe_set_plugged(nic, 0);
}

int lwbe_plug(const char *nic)
{
    return lwbe_set_plugged(nic, 1);
}

int lwbe_set_link(const char *nic, int up)
{
    int error = lwbe_with_nic(nic, [up](lwbe_endpoint_t *ep) {
        ep->ep_link_up = up ? 1 : 0;
        lwbe_carrier_locked(ep);
        return 0;
    });
    lwbe_wake();
    return error;
}

int lwbe_set_speed(const char *nic, uint64_t mbps)
{
    if (mbps == 0)
        return EINVAL;
    if (mbps > LWBE_SPEED_MAX)
        return ERANGE;
    int error = lwbe_with_nic(nic, [mbps](lwbe_endpoint_t *ep) {
        if (ep->ep_speed == mbps)
            return 0;
        ep->ep_speed = mbps;
        if (ep->ep_note_due || lwbe_queue_locked(ep, EV_SPEED, mbps, nullptr, 0, 0))
            ep->ep_note_due = 1;
        return 0;
    });
    lwbe_endpoint_t *ep = nullptr;
    if (error == 0) {
        std::lock_guard<std::mutex> g(Lwbe_lock);
        ep = lwbe_find_locked(nic);
    }
    /* A wire shaped to the speed follows it. */
    if (ep != nullptr && ep->ep_shaped && ep->ep_conf.nc_shape_speed) {
        std::lock_guard<std::mutex> s(ep->ep_shape_lock);
        lwsh_set_rate(&ep->ep_sh, mbps * 1000000);
    }
    lwbe_wake();
    return error;
}

int lwbe_inject(const char *nic, const uint8_t *frame, size_t len)
{
    int error = lwbe_with_nic(
        nic, [frame, len](lwbe_endpoint_t *ep) { return lwbe_queue_frame_locked(ep, frame, len); });
    lwbe_wake();
    return error;
}

int lwbe_get_counters(const char *nic, lwbe_counters_t *bc)
{
    lwbe_endpoint_t *ep = nullptr;
    int error = lwbe_with_nic(nic, [&ep](lwbe_endpoint_t *e) {
        ep = e;
        return 0;
    });
    if (error != 0)
        return error;
    const lwbe_acounters &c = ep->ep_counters;
    memset(bc, 0, sizeof(*bc));
    bc->bc_tx_frames = c.tx_frames.load();
    bc->bc_tx_bytes = c.tx_bytes.load();
    bc->bc_tx_drops = c.tx_drops.load();
    bc->bc_rx_frames = c.rx_frames.load();
    bc->bc_rx_bytes = c.rx_bytes.load();
    bc->bc_rx_drops = c.rx_drops.load();
    bc->bc_shape_drops = c.shape_drops.load();
    bc->bc_shape_queued = ep->ep_shape_queued.load();
    bc->bc_rx_kept = ep->ep_rx_kept.load();
    bc->bc_slow_tx_gap_us = c.slow_tx_gap.load() / 1000;
    bc->bc_slow_rx_gap_us = c.slow_rx_gap.load() / 1000;
    if (ep->ep_shaped) {
        std::lock_guard<std::mutex> s(ep->ep_shape_lock);
        bc->bc_shape_kbps = ep->ep_sh.sh_bps / 1000;
    }
    return 0;
}

int lwbe_reset_gaps(const char *nic)
{
    return lwbe_with_nic(nic, [](lwbe_endpoint_t *ep) {
        ep->ep_counters.slow_tx_gap = 0;
        ep->ep_counters.slow_tx_last = 0;
        ep->ep_counters.slow_rx_gap = 0;
        ep->ep_counters.slow_rx_last = 0;
        return 0;
    });
}

int lwbe_get_state(const char *nic, lwbe_state_t *bs)
{
    lwbe_endpoint_t *ep = nullptr;
    int error = lwbe_with_nic(nic, [bs, &ep](lwbe_endpoint_t *e) {
        bs->bs_carrier = e->ep_carrier;
        bs->bs_link_up = e->ep_link_up;
        bs->bs_speed = e->ep_speed;
        ep = e;
        return 0;
    });
    if (error != 0)
        return error;
    bs->bs_plugged = 1;
    if (ep->ep_opened && ep->ep_ops->bo_plugged != nullptr)
        bs->bs_plugged = ep->ep_ops->bo_plugged(ep);
    return 0;
}

void lwbe_set_tap(lwbe_tap_fn fn, void *arg)
{
    Lwbe_tap_arg = arg;
    Lwbe_tap.store(fn, std::memory_order_release);
}

int lwbe_tap_nic(const char *nic, int on)
{
    return lwbe_with_nic(nic, [on](lwbe_endpoint_t *ep) {
        ep->ep_tapped.fetch_add(on ? 1 : -1, std::memory_order_relaxed);
        return 0;
    });
}

void lwnic_walk(void (*fn)(void *arg, const lwnic_conf_t *nc), void *arg)
{
    std::vector<const lwnic_conf_t *> list;
    {
        std::lock_guard<std::mutex> g(Lwbe_lock);
        for (auto &ep : Lwbe_nics)
            list.push_back(&ep->ep_conf);
    }
    for (const lwnic_conf_t *nc : list)
        fn(arg, nc);
}

/*
 * Backend side.
 */

void lwbe_deliver(lwbe_endpoint_t *ep, const uint8_t *frame, size_t len)
{
    int error;
    {
        std::lock_guard<std::mutex> g(Lwbe_lock);
        error = lwbe_queue_frame_locked(ep, frame, len);
    }
    if (error == 0)
        lwbe_wake();
}

void lwbe_deliverv(lwbe_endpoint_t *ep, const lwbe_frame_t *v, int n)
{
    int queued = 0;
    {
        std::lock_guard<std::mutex> g(Lwbe_lock);
        for (int i = 0; i < n; i++)
            queued += lwbe_queue_frame_locked(ep, v[i].bf_data, v[i].bf_len) == 0;
    }
    if (queued != 0)
        lwbe_wake();
}

void lwbe_deliver_seg(lwbe_endpoint_t *ep, const lwseg_t *sg, const uint8_t *frame, size_t len)
{
    int error = len < LWBE_FRAME_MIN || len > LWSEG_FRAME_MAX ? EMSGSIZE : 0;
    {
        std::lock_guard<std::mutex> g(Lwbe_lock);
        if (error == 0 && (!ep->ep_carrier || ep->ep_note_due))
            error = ENOLINK;
        if (error == 0) {
            uint64_t value =
                (uint64_t)sg->sg_mss | (uint64_t)sg->sg_type << 16 | (uint64_t)sg->sg_flags << 24;
            error = lwbe_queue_locked(ep, EV_SEG, value, frame, len, LWBE_RESERVE);
        }
        if (error != 0)
            bump(ep->ep_counters.rx_drops);
    }
    if (error == 0)
        lwbe_wake();
}

void lwbe_set_wire(lwbe_endpoint_t *ep, int peer_up)
{
    {
        std::lock_guard<std::mutex> g(Lwbe_lock);
        ep->ep_wire_up = peer_up ? 1 : 0;
        lwbe_carrier_locked(ep);
    }
    lwbe_wake();
}

int lwbe_rx_room(lwbe_endpoint_t *ep)
{
    std::lock_guard<std::mutex> g(Lwbe_lock);
    if (lwbe_room_locked(LWBE_HDRLEN + ep->ep_conf.nc_mtu))
        return 1;
    Lwbe_starved = true;
    return 0;
}

int lwbe_rx_batch(lwbe_endpoint_t *ep, size_t len)
{
    (void)ep;
    std::lock_guard<std::mutex> g(Lwbe_lock);
    int n = lwbe_batch_room_locked(len);
    if (n == 0)
        Lwbe_starved = true;
    return n;
}

int lwbe_watch_fd(lwbe_endpoint_t *ep, int fd)
{
    std::lock_guard<std::mutex> g(Lwbe_lock);
    if (Lwbe_thread.joinable())
        return EBUSY; /* the thread's set is fixed once it runs */
    Lwbe_watches.push_back({ep, fd, nullptr});
    return 0;
}

void lwbe_want_write(lwbe_endpoint_t *ep, int fd, void (*writable)(lwbe_endpoint_t *ep, int fd))
{
    bool changed = false;
    bool on = writable != nullptr;
    {
        std::lock_guard<std::mutex> g(Lwbe_lock);
        for (auto &w : Lwbe_watches) {
            if (w.w_ep == ep && w.w_fd == fd && (w.w_writable != nullptr) != on) {
                w.w_writable = writable;
                changed = true;
            }
        }
    }
    /* The reader thread looks again; without one, a drain does. */
    if (changed && on) {
        if (Lwbe_wakefd >= 0)
            lwbe_poke_thread();
        else
            lwbe_wake();
    }
}

void *lwbe_private(const lwbe_endpoint_t *ep)
{
    return ep->ep_priv;
}

void lwbe_set_private(lwbe_endpoint_t *ep, void *priv)
{
    ep->ep_priv = priv;
}

const char *lwbe_name(const lwbe_endpoint_t *ep)
{
    return ep->ep_name;
}

int lwbe_link_up(const lwbe_endpoint_t *ep)
{
    std::lock_guard<std::mutex> g(Lwbe_lock);
    return ep->ep_link_up;
}
