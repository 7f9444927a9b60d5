/*
 * The backend layer: the host's NIC table, the endpoints, the queue of events
 * waiting for the delivery context, and the delivery context itself.
 *
 * Three locks, taken in this order.  Lwbe_deliver_lock is held by whichever
 * thread is the delivery context for the length of a drain, so callbacks run
 * one at a time.  Lwbe_read_lock is held around bo_readable, so the wires are
 * read by one thread at a time.  Lwbe_lock guards the NIC table, every
 * endpoint's state and the event queue; it is only ever held for short,
 * non-blocking sections, never across a callback, a read or a kick.
 */
#include "backend.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace
{

enum { LWBE_QUEUE_MAX = 8192, LWBE_DRAIN_MAX = 65536 };

enum lwbe_event_type { EV_FRAME, EV_CARRIER, EV_SPEED };

struct lwbe_event {
    lwbe_endpoint_t *ev_ep;
    lwbe_event_type ev_type;
    uint64_t ev_value; /* carrier 0/1, speed in Mb/s */
    std::vector<uint8_t> ev_frame;
};

} // namespace

struct lwbe_endpoint {
    lwnic_conf_t ep_conf;
    char ep_name[LWBE_NAMESZ + 12];
    const lwbe_ops_t *ep_ops; /* the wire's kind */
    void *ep_priv;            /* the wire's own state */
    int ep_opened;

    /* Guarded by Lwbe_lock. */
    const lwbe_client_ops_t *ep_client; /* NULL: no driver attached */
    void *ep_client_arg;
    int ep_link_up; /* this NIC's own link state */
    int ep_wire_up; /* what the wire reports */
    int ep_carrier; /* ep_link_up && ep_wire_up */
    uint64_t ep_speed;
    lwbe_counters_t ep_counters;
};

namespace
{

std::mutex Lwbe_lock;
std::mutex Lwbe_deliver_lock;
std::mutex Lwbe_read_lock;
std::vector<std::unique_ptr<lwbe_endpoint>> Lwbe_nics; /* configuration order */
std::deque<lwbe_event> Lwbe_queue;
int Lwbe_started;

/* Delivery thread and what it watches. */
struct lwbe_watch {
    lwbe_endpoint_t *w_ep;
    int w_fd;
    void (*w_writable)(lwbe_endpoint_t *, int); /* Lwbe_lock; NULL: not asked */
};
std::vector<lwbe_watch> Lwbe_watches; /* fixed once the threads run */
std::atomic<int> Lwbe_drive;
int Lwbe_wakefd = -1; /* wakes the thread: events (THREAD mode) or a stop */
std::thread Lwbe_thread;
int Lwbe_stopping;

int (*Lwbe_kick)(void *);
void *Lwbe_kick_arg;
std::atomic<bool> Lwbe_kicked; /* a drain was arranged and has not started */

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
        lwbe_poke_thread();
    } else if ((Lwbe_drive == LWBE_DRIVE_KICK || Lwbe_drive == LWBE_DRIVE_KICK_INLINE) &&
               Lwbe_kick != nullptr) {
        if (!Lwbe_kicked.exchange(true) && Lwbe_kick(Lwbe_kick_arg) != 0)
            Lwbe_kicked = false;
    }
}

/* Queues an event; Lwbe_lock held.  Returns 0, or ENOBUFS when the queue is full. */
int lwbe_queue_locked(lwbe_event &&ev)
{
    if (Lwbe_queue.size() >= LWBE_QUEUE_MAX)
        return ENOBUFS;
    Lwbe_queue.push_back(std::move(ev));
    return 0;
}

/* Recomputes the carrier; queues a change for the driver.  Lwbe_lock held. */
void lwbe_carrier_locked(lwbe_endpoint_t *ep)
{
    int carrier = ep->ep_link_up && ep->ep_wire_up;
    if (carrier == ep->ep_carrier)
        return;
    ep->ep_carrier = carrier;
    lwbe_event ev{ep, EV_CARRIER, (uint64_t)carrier, {}};
    /*
     * A carrier change must not be lost even when frames fill the queue: it
     * goes in past the limit.
     */
    Lwbe_queue.push_back(std::move(ev));
}

/* The poll entries of the watched wires, from pfd[first] on, in Lwbe_watches order. */
void lwbe_watch_set(std::vector<pollfd> *pfd)
{
    std::lock_guard<std::mutex> g(Lwbe_lock);
    for (auto &w : Lwbe_watches)
        pfd->push_back({w.w_fd, (short)(POLLIN | (w.w_writable != nullptr ? POLLOUT : 0)), 0});
}

/* Reads (or writes) the wires whose descriptors poll found ready; Lwbe_read_lock held. */
void lwbe_read_wires_held(const std::vector<pollfd> &pfd, size_t first)
{
    for (size_t i = first; i < pfd.size(); i++) {
        lwbe_endpoint_t *ep = Lwbe_watches[i - first].w_ep;
        if (pfd[i].revents & POLLOUT) {
            void (*writable)(lwbe_endpoint_t *, int);
            {
                std::lock_guard<std::mutex> g(Lwbe_lock);
                writable = Lwbe_watches[i - first].w_writable;
            }
            if (writable != nullptr)
                writable(ep, pfd[i].fd);
        }
        if ((pfd[i].revents & (POLLIN | POLLERR | POLLHUP)) == 0)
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
void lwbe_poll_wires()
{
    if (Lwbe_watches.empty())
        return;
    std::lock_guard<std::mutex> r(Lwbe_read_lock);
    std::vector<pollfd> pfd;
    lwbe_watch_set(&pfd);
    if (poll(pfd.data(), pfd.size(), 0) > 0)
        lwbe_read_wires_held(pfd, 0);
}

/* Delivers one event to its driver.  Delivery context; Lwbe_lock not held. */
void lwbe_deliver_one(lwbe_event &ev)
{
    lwbe_endpoint_t *ep = ev.ev_ep;
    const lwbe_client_ops_t *ops;
    void *arg;
    {
        std::lock_guard<std::mutex> g(Lwbe_lock);
        ops = ep->ep_client;
        arg = ep->ep_client_arg;
        if (ev.ev_type == EV_FRAME) {
            if (ops == nullptr) {
                ep->ep_counters.bc_rx_drops++;
                return;
            }
            ep->ep_counters.bc_rx_frames++;
            ep->ep_counters.bc_rx_bytes += ev.ev_frame.size();
        }
    }
    if (ops == nullptr)
        return;
    switch (ev.ev_type) {
    case EV_FRAME:
        ops->bco_rx(arg, ev.ev_frame.data(), ev.ev_frame.size());
        break;
    case EV_CARRIER:
        if (ops->bco_link != nullptr)
            ops->bco_link(arg, (int)ev.ev_value);
        break;
    case EV_SPEED:
        if (ops->bco_speed != nullptr)
            ops->bco_speed(arg, ev.ev_value);
        break;
    }
}

/* Delivers what is queued, including what the deliveries queue; at most max events. */
int lwbe_deliver_queue(int max)
{
    int delivered = 0;
    while (delivered < max) {
        lwbe_event ev;
        {
            std::lock_guard<std::mutex> g(Lwbe_lock);
            if (Lwbe_queue.empty())
                break;
            ev = std::move(Lwbe_queue.front());
            Lwbe_queue.pop_front();
        }
        lwbe_deliver_one(ev);
        delivered++;
    }
    return delivered;
}

/* One drain; Lwbe_deliver_lock held by the caller. */
int lwbe_drain_held()
{
    /* Events queued from now on need another drain. */
    Lwbe_kicked = false;
    int delivered = 0;
    for (;;) {
        lwbe_poll_wires();
        int n = lwbe_deliver_queue(LWBE_DRAIN_MAX - delivered);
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
    for (;;) {
        std::vector<pollfd> pfd;
        pfd.push_back({Lwbe_wakefd, POLLIN, 0});
        lwbe_watch_set(&pfd);
        int n = poll(pfd.data(), pfd.size(), -1);
        if (n < 0 && errno != EINTR)
            break;
        if (pfd[0].revents & POLLIN) {
            uint64_t v;
            ssize_t r = read(Lwbe_wakefd, &v, sizeof(v));
            (void)r;
        }
        if (lwbe_stopping())
            break;
        if (Lwbe_drive == LWBE_DRIVE_KICK) {
            if (n > 0)
                lwbe_read_wires(pfd, 1);
            continue;
        }
        std::lock_guard<std::mutex> d(Lwbe_deliver_lock);
        lwbe_drain_held();
        /* A drain cut short leaves events queued: go round again at once. */
        std::lock_guard<std::mutex> g(Lwbe_lock);
        if (!Lwbe_queue.empty())
            lwbe_poke_thread();
    }
}

void lwbe_close_all()
{
    for (auto &ep : Lwbe_nics) {
        if (ep->ep_opened)
            ep->ep_ops->bo_close(ep.get());
        ep->ep_opened = 0;
    }
    Lwbe_watches.clear();
}

int lwbe_check_length(const lwbe_endpoint_t *ep, size_t len)
{
    if (len < LWBE_FRAME_MIN || len > LWBE_FRAME_MAX)
        return EMSGSIZE;
    if (len > (size_t)LWBE_HDRLEN + ep->ep_conf.nc_mtu + LWBE_VLANLEN)
        return EMSGSIZE;
    return 0;
}

} // namespace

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
        if (ep->ep_client != nullptr)
            return EBUSY;
        ep->ep_client = ops;
        ep->ep_client_arg = arg;
        *epp = ep.get();
        return 0;
    }
    return ENOENT;
}

void lwbe_detach(lwbe_endpoint_t *ep)
{
    /* Holding the delivery lock means no callback is running. */
    std::lock_guard<std::mutex> d(Lwbe_deliver_lock);
    std::lock_guard<std::mutex> g(Lwbe_lock);
    ep->ep_client = nullptr;
    ep->ep_client_arg = nullptr;
}

int lwbe_transmit(lwbe_endpoint_t *ep, const uint8_t *frame, size_t len)
{
    int error = lwbe_check_length(ep, len);
    {
        std::lock_guard<std::mutex> g(Lwbe_lock);
        if (error == 0 && !ep->ep_carrier)
            error = ENOLINK;
        if (error == 0 && !ep->ep_opened)
            error = ENOLINK;
        if (error != 0) {
            ep->ep_counters.bc_tx_drops++;
            return error;
        }
    }
    error = ep->ep_ops->bo_transmit(ep, frame, len);
    std::lock_guard<std::mutex> g(Lwbe_lock);
    if (error != 0) {
        ep->ep_counters.bc_tx_drops++;
        return error;
    }
    ep->ep_counters.bc_tx_frames++;
    ep->ep_counters.bc_tx_bytes += len;
    return 0;
}

int lwbe_carrier(const lwbe_endpoint_t *ep)
{
    std::lock_guard<std::mutex> g(Lwbe_lock);
    return ep->ep_carrier;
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
    if (nc->nc_instance < 0 || nc->nc_mtu == 0 || nc->nc_speed == 0)
        return EINVAL;
    if (nc->nc_nopts < 0 || nc->nc_nopts > LWBE_OPTS)
        return EINVAL;
    if (memchr(nc->nc_backend, '\0', LWBE_BACKENDSZ) == nullptr)
        return EINVAL;
    const lwbe_ops_t *ops = lwbe_kind(nc->nc_backend, &arg);
    if (ops == nullptr)
        return EINVAL;

    auto ep = std::make_unique<lwbe_endpoint>();
    memset(&ep->ep_counters, 0, sizeof(ep->ep_counters));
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
    ep->ep_speed = nc->nc_speed;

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
    Lwbe_queue.clear();
    Lwbe_nics.clear();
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
    int error = lwbe_with_nic(nic, [mbps](lwbe_endpoint_t *ep) {
        if (ep->ep_speed == mbps)
            return 0;
        ep->ep_speed = mbps;
        Lwbe_queue.push_back(lwbe_event{ep, EV_SPEED, mbps, {}});
        return 0;
    });
    lwbe_wake();
    return error;
}

int lwbe_inject(const char *nic, const uint8_t *frame, size_t len)
{
    int error = lwbe_with_nic(nic, [frame, len](lwbe_endpoint_t *ep) {
        int e = lwbe_check_length(ep, len);
        if (e == 0 && !ep->ep_carrier)
            e = ENOLINK;
        if (e == 0)
            e = lwbe_queue_locked(lwbe_event{ep, EV_FRAME, 0, {frame, frame + len}});
        if (e != 0)
            ep->ep_counters.bc_rx_drops++;
        return e;
    });
    lwbe_wake();
    return error;
}

int lwbe_get_counters(const char *nic, lwbe_counters_t *bc)
{
    return lwbe_with_nic(nic, [bc](lwbe_endpoint_t *ep) {
        *bc = ep->ep_counters;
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
    {
        std::lock_guard<std::mutex> g(Lwbe_lock);
        int error = lwbe_check_length(ep, len);
        if (error == 0 && !ep->ep_carrier)
            error = ENOLINK;
        if (error == 0)
            error = lwbe_queue_locked(lwbe_event{ep, EV_FRAME, 0, {frame, frame + len}});
        if (error != 0) {
            ep->ep_counters.bc_rx_drops++;
            return;
        }
    }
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
