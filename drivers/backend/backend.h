/*
 * Frame backends: the wires behind the host's NIC instances.
 *
 * A NIC driver instance sends and receives whole Ethernet frames (destination
 * address first, no FCS) through one backend endpoint.  The host names the
 * NIC instances it has (driver, instance, MAC address, speed, MTU, initial
 * link state, backend, driver options) before it attaches them; a driver's
 * attach looks its instance up and binds its callbacks with lwbe_attach().
 *
 * Backends, chosen by the text of nc_backend:
 *   "none"              connected to nothing that answers: the carrier follows
 *                       the link state, sent frames are counted and dropped.
 *   "cable:<name>"      a simulated cable between two NICs of this host; the
 *                       two NICs that name the same cable are its ends.
 *   "socket:<a|b>:<path>"
 *                       one end of a cable to a NIC of another host, carried
 *                       over Unix datagram sockets: end a binds "<path>.a"
 *                       and sends to "<path>.b", end b the other way round.
 *   further kinds register an lwbe_ops_t (see Lwbe_table in backend_table.cc).
 *
 * Carrier.  An end has carrier when its NIC's link is up (lwbe_set_link), its
 * cable is plugged (lwbe_pull / lwbe_plug act on the whole cable) and the
 * other end is there (for a cable to another host: that host runs with its end
 * plugged).  Taking one NIC's link down loses carrier at that end only: its
 * frames are neither sent nor received, while the other end keeps carrier and
 * its frames are lost (a one-sided fault).  Pulling a cable takes the carrier
 * down at both ends.  "none" has carrier whenever its link is up.
 *
 * The delivery context.  Received frames and carrier or speed changes are
 * handed to the driver's callbacks in the host's delivery context: whichever
 * thread runs lwbe_drain().  In lwhost that is the kernel's scheduler (the
 * drain is deferred work, lw_defer: a worker thread, outside any perimeter),
 * plus the host's own drains between the steps of a virtual clock; in a
 * single-threaded test it is the test, when it wants frames delivered (see
 * lwbe_drive below).  The context is one at a time per host: callbacks never run concurrently with
 * each other, and the events of one endpoint arrive in the order they happened.  A callback is
 * never made from inside lwbe_transmit(), nor with any kernel lock or perimeter
 * held by the backend, so a driver may hold its own locks across a transmit.
 *
 * A callback is interrupt context: it must not block (no cv_wait, no delay, no
 * KM_SLEEP allocation).  A driver hands a received frame into the kernel the
 * way an interrupt handler does: allocb() a message without sleeping, copy the
 * frame into it, and send it up with putnext() on its read queue, or through
 * linkset_get_str().  The kernel queues a message that arrives at a busy
 * perimeter instead of entering it, so no perimeter is ever broken or
 * re-entered.  A failed allocb() is the driver's to count (a receive error).
 *
 * Batches.  The wires move frames in batches where the system allows it: a
 * socket cable reads with recvmmsg and writes with sendmmsg, an afpacket NIC
 * reads and writes in batches too.  What a wire reads at once goes into the
 * event queue under one lock with one wake-up (lwbe_deliverv), and a drain
 * hands out everything queued before it looks again, so a thousand frames
 * cost one hand-off from the reader thread to the delivery context, not a
 * thousand.  The event queue, the read buffers and the shaped queues are
 * allocated when the wires open and reused: in steady state nothing is
 * allocated per frame.  A sender with many frames at once uses lwbe_transmitv;
 * one that sends them one call at a time (a driver's put procedure) does so
 * inside a batch of its thread (lwbe_tx_begin), so that they still leave in
 * one sendmmsg.  Nothing is dropped for a consumer of this host that falls
 * behind: see the receive holds and the transmit room below.
 */
#ifndef LW_BACKEND_H
#define LW_BACKEND_H

#include <stddef.h>
#include <stdint.h>

#include "lwseg.h"

enum {
    LWBE_FRAME_MIN = 14,    /* an Ethernet header */
    LWBE_FRAME_MAX = 65535, /* the largest frame any backend carries */
    LWBE_NAMESZ = 16,       /* driver names */
    LWBE_BACKENDSZ = 256,   /* backend texts */
    LWBE_OPTS = 16,         /* driver options per NIC */
    LWBE_OPTKEYSZ = 32,
    LWBE_OPTVALSZ = 128,
    LWBE_HDRLEN = 14, /* destination, source, type */
    LWBE_VLANLEN = 4, /* an 802.1Q tag allowed above the MTU */
    /* The fastest link in Mb/s: DL_NOTE_SPEED carries kb/s in 32 bits. */
    LWBE_SPEED_MAX = 4294967
};

/* One driver option of a NIC, "key=value" in the host's configuration. */
typedef struct lwnic_opt {
    char no_key[LWBE_OPTKEYSZ];
    char no_value[LWBE_OPTVALSZ];
} lwnic_opt_t;

/* The configuration of one NIC instance of the host. */
typedef struct lwnic_conf {
    char nc_driver[LWBE_NAMESZ];     /* driver name, e.g. "znd" */
    int nc_instance;                 /* device instance, the PPA */
    uint8_t nc_mac[6];               /* factory MAC address */
    uint64_t nc_speed;               /* link speed in Mb/s */
    uint32_t nc_mtu;                 /* largest payload after the 14-byte header */
    int nc_link_up;                  /* initial link state: 1 up, 0 down */
    char nc_backend[LWBE_BACKENDSZ]; /* see above */
    int nc_nopts;
    lwnic_opt_t nc_opts[LWBE_OPTS]; /* passed through to the driver, unread here */
    /*
     * Shaping of what the NIC sends: nc_shape_kbps kb/s, or the link speed
     * (following its changes) when nc_shape_speed is 1; neither: unshaped.
     */
    uint64_t nc_shape_kbps;
    int nc_shape_speed;
} lwnic_conf_t;

/* One frame of a batch: the whole frame, destination address first. */
typedef struct lwbe_frame {
    const uint8_t *bf_data;
    size_t bf_len;
} lwbe_frame_t;

/* How many frames a backend moves per system call at most. */
enum { LWBE_BATCH = 64 };

/*
 * Each NIC driver publishes the names of the options it reads with
 * lwnic_option(), ended by NULL (extern const char *const <driver>_nic_options[]);
 * the host refuses a configuration that gives a NIC any other option.
 */

typedef struct lwbe_endpoint lwbe_endpoint_t; /* opaque: one per NIC */

/*
 * A driver's callbacks, bound by lwbe_attach().  All run in the delivery
 * context (above) with the arg given to lwbe_attach().
 */
typedef struct lwbe_client_ops {
    /*
     * A frame arrived.  frame/len: the whole frame, LWBE_FRAME_MIN to
     * LWBE_FRAME_MAX bytes, valid only during the call (the driver copies
     * what it keeps).  Required.
     */
    void (*bco_rx)(void *arg, const uint8_t *frame, size_t len);
    /* The carrier changed: up is 1 when it came up, 0 when it went. May be NULL. */
    void (*bco_link)(void *arg, int up);
    /* The link speed changed to mbps Mb/s. May be NULL. */
    void (*bco_speed)(void *arg, uint64_t mbps);
    /*
     * The wire takes frames again after lwbe_tx_room() said it had none
     * (once per such answer).  May be NULL.
     */
    void (*bco_tx_room)(void *arg);
    /*
     * A large segment arrived whole (lwseg.h): frame/len as bco_rx, up to
     * LWSEG_FRAME_MAX bytes, already checked against the NIC's MTU; the
     * driver may hold it (lwbe_rx_hold), and it then waits whole.  NULL: the
     * layer cuts it and calls bco_rx with each frame.
     */
    void (*bco_rx_seg)(void *arg, const lwseg_t *sg, const uint8_t *frame, size_t len);
} lwbe_client_ops_t;

/*
 * Receive flow control.  A driver whose stream above is full calls
 * lwbe_rx_hold() from inside bco_rx instead of dropping the frame: the layer
 * keeps that frame and every later data frame of the NIC, in order, and
 * stops reading the NIC's wire, so that the sender's socket fills and pushes
 * back.  Once the stream drains, the driver calls lwbe_rx_resume() (any
 * thread, no lock of the layer held): the next drain hands the kept frames
 * out first, then reading goes on.  Slow-protocol frames (type 0x8809) are
 * never held: they are handed over while the data waits.  A NIC held longer
 * than LWBE_HOLD_MS is read again while what it keeps (LWBE_KEEP_BYTES) has
 * room, its kept frames offered again on every drain; held five times as
 * long it is read whatever it keeps, so that its LACPDUs get through a
 * consumer that stopped for good: data that cannot be kept then goes to the
 * driver with no hold allowed, which drops and counts it.  A carrier loss
 * drops what is kept (bc_rx_drops).
 */
/* A held NIC keeps at most twice the event queue: what was queued for it when it was held, and
 * more. */
enum { LWBE_HOLD_MS = 100, LWBE_KEEP_BYTES = 8 << 20 };
/*
 * 0: the frame being delivered (bco_rx of ep, now) is kept; EINVAL when
 * called outside it or for a slow-protocol frame (the driver drops it then).
 */
int lwbe_rx_hold(lwbe_endpoint_t *ep);
void lwbe_rx_resume(lwbe_endpoint_t *ep);

/* Per-endpoint counters, kept by the backend layer whatever the backend. */
typedef struct lwbe_counters {
    uint64_t bc_tx_frames; /* handed to the wire */
    uint64_t bc_tx_bytes;
    uint64_t bc_tx_drops;  /* refused: no carrier, bad length, wire full */
    uint64_t bc_rx_frames; /* given to the driver */
    uint64_t bc_rx_bytes;
    uint64_t bc_rx_drops; /* lost: no carrier, no driver attached, queue full */
    uint64_t bc_rx_kept;  /* waiting now for a driver that held them (lwbe_rx_hold) */
    /* A shaped NIC: */
    uint64_t bc_shape_drops;  /* refused because its queue was full (also in bc_tx_drops) */
    uint64_t bc_shape_queued; /* waiting for the wire now */
    uint64_t bc_shape_kbps;   /* the rate now; 0: not shaped */
    /*
     * The largest gap, in microseconds, between two slow-protocol frames
     * (type 0x8809: LACP, markers) that went to this NIC's wire, and between
     * two that were handed to its driver, since the start or lwbe_reset_gaps.
     */
    uint64_t bc_slow_tx_gap_us;
    uint64_t bc_slow_rx_gap_us;
} lwbe_counters_t;

/*
 * Driver side.
 */

/* The host's configuration of a NIC, or NULL when it has no such NIC. */
const lwnic_conf_t *lwnic_lookup(const char *driver, int instance);

/* The value of driver option key of a NIC, or NULL when it is not set. */
const char *lwnic_option(const lwnic_conf_t *nc, const char *key);

/*
 * Fills instances[0..max-1] with the configured instances of a driver, in the
 * order of the configuration, and returns how many there are (possibly more
 * than max).
 */
int lwnic_instances(const char *driver, int *instances, int max);

/*
 * Binds the driver's callbacks to the endpoint of a NIC.  Returns 0 and the
 * endpoint in *epp, ENOENT when the host has no such NIC, EBUSY when another
 * attach holds it, EINVAL without bco_rx.  May be called from any thread
 * except the delivery context; does not block on the wire.
 */
int lwbe_attach(const char *driver, int instance, const lwbe_client_ops_t *ops, void *arg,
                lwbe_endpoint_t **epp);

/*
 * Unbinds the driver.  When it returns, no callback of that driver is running
 * or will run.  Must not be called from the delivery context (it waits for it),
 * nor while holding a lock that a callback takes.
 */
void lwbe_detach(lwbe_endpoint_t *ep);

/*
 * Sends one frame.  The frame is copied before the call returns; it never
 * blocks and never calls back into a driver.  Any thread, including the
 * delivery context.  Returns 0 when the frame went to the wire, ENOLINK when
 * there is no carrier, EMSGSIZE when it is shorter than LWBE_FRAME_MIN or
 * longer than header + MTU + one VLAN tag, ENOBUFS when the wire is full.
 * Every refusal is also counted in bc_tx_drops.
 */
int lwbe_transmit(lwbe_endpoint_t *ep, const uint8_t *frame, size_t len);

/*
 * Sends n frames in order, as lwbe_transmit does each, with one call to the
 * wire where it takes batches (sendmmsg).  Returns how many went to the wire
 * (or wait for a shaped one); each one refused is counted in bc_tx_drops and
 * the rest still go.  Any thread; copies before returning, never blocks.
 *
 * A shaped NIC (nc_shape_*) carries at most its rate: frames beyond it wait,
 * in order, in a queue that holds about 20 ms of the rate, and a frame that
 * finds the queue full is refused with ENOBUFS and counted in bc_shape_drops.
 * Slow-protocol frames (type 0x8809) wait in a queue of their own that goes
 * first.  The pacing runs on the real monotonic clock, in the thread that
 * reads the wires (or in the drains when there is none).
 */
int lwbe_transmitv(lwbe_endpoint_t *ep, const lwbe_frame_t *v, int n);

/*
 * Sends a large segment (lwseg.h), given as n pieces that make one frame:
 * whole where the wire carries segments (a socket cable, unshaped), else cut
 * into the MTU frames it stands for and sent as lwbe_transmitv sends them.
 * The counters count those frames either way.  Returns 0, or the error of a
 * frame that did not go (EMSGSIZE: the segment does not parse, or its pieces
 * would not fit the MTU).
 */
int lwbe_transmit_seg(lwbe_endpoint_t *ep, const lwseg_t *sg, const lwbe_frame_t *pieces, int n);

/*
 * Transmit flow control: 1 while the wire takes frames without holding many
 * back (a socket cable whose backlog is below half), 0 when a driver should
 * keep its frames queued; bco_tx_room is called once the wire has room
 * again.  Any thread, no lock of the layer held.  A wire that cannot be full
 * (a cable inside the host, "none") and a shaped wire (its queue is the
 * wire's own, and full means dropped, as on a real link) always answer 1.
 */
int lwbe_tx_room(lwbe_endpoint_t *ep);

/* This thread's batch of transmits (below) goes to the wires now. */
void lwbe_tx_flush(void);

/*
 * A batch of transmits on this thread.  Between lwbe_tx_begin() and the
 * matching lwbe_tx_end() (they nest), what lwbe_transmit sends to an
 * unshaped wire is copied and kept per NIC, and goes to the wire with one
 * call (sendmmsg) when LWBE_BATCH frames of a NIC are kept, when its kept
 * bytes would pass LWBE_TXQ_BYTES, and at the end: frames that are sent
 * together leave together.  lwbe_transmit answers at once for the length and
 * the carrier; a frame the wire refuses at the end is counted in
 * bc_tx_drops.  The host brackets the work that sends many frames at once:
 * a client's batch of messages, a drain of the delivery context, a kernel
 * worker's turn.  What the batch keeps waits for its end, so a driver that
 * queues data for later (a full wire) sends it first (lwbe_tx_flush), and
 * so a writer that then waits on flow control holds nothing back.
 */
enum { LWBE_TXQ_BYTES = 256 << 10, LWBE_TXQ_NICS = 8 };
void lwbe_tx_begin(void);
void lwbe_tx_end(void);

int lwbe_carrier(const lwbe_endpoint_t *ep);    /* 1 when the end has carrier */
uint64_t lwbe_speed(const lwbe_endpoint_t *ep); /* the current speed, Mb/s */
const lwnic_conf_t *lwbe_conf(const lwbe_endpoint_t *ep);

/*
 * Host side: building the wires, and what the control tool does to them.
 * NICs are named "%s%d" (driver, instance) here.
 */

/*
 * Adds a NIC to the host.  EEXIST for a second NIC of the same name, EINVAL
 * for a bad configuration (unknown backend kind, MTU or speed 0).  Only
 * before lwbe_start().
 */
int lwnic_add(const lwnic_conf_t *nc);

/*
 * Who runs the delivery context (lwbe_start):
 *  LWBE_DRIVE_CALLER  nobody by itself: events wait for lwbe_drain() (single-
 *                     threaded tests);
 *  LWBE_DRIVE_THREAD  the backend's own delivery thread, which also reads the
 *                     wires (a process without a kernel scheduler);
 *  LWBE_DRIVE_KICK    the host's scheduler: a reader thread reads the wires,
 *                     and the first event queued after a drain calls the kick
 *                     hook (lwbe_set_kick), which arranges for lwbe_drain() to
 *                     run soon (the host defers it to the kernel, lw_defer);
 *  LWBE_DRIVE_KICK_INLINE
 *                     kicks as KICK, but starts no thread: the wires are read
 *                     only by the drains (a single-threaded kernel).
 */
enum lwbe_drive {
    LWBE_DRIVE_CALLER = 0,
    LWBE_DRIVE_THREAD = 1,
    LWBE_DRIVE_KICK = 2,
    LWBE_DRIVE_KICK_INLINE = 3
};

/*
 * The kick hook of LWBE_DRIVE_KICK.  Called from any thread, never with a
 * lock of the backend layer held; must not block nor deliver itself.  It
 * returns 0 when a drain was arranged, an errno when not (the next event
 * kicks again).
 */
void lwbe_set_kick(int (*kick)(void *arg), void *arg);

/*
 * Opens the backends of every NIC and joins the cables, then starts what
 * drive asks for.  Returns 0 or an errno, with *why (when not NULL) set to a
 * text naming the NIC and the cause; on failure nothing stays open.
 */
int lwbe_start(int drive, const char **why);

/* Stops the threads, closes every backend and forgets every NIC. */
void lwbe_stop(void);

/*
 * Runs the delivery context on the calling thread: reads the wires without
 * waiting, then delivers until nothing is pending, and returns the number of
 * events delivered.  Waits while another thread is delivering.  A drain
 * delivers at most a bounded number of events, so two NICs that answer each
 * other for ever cannot hold it.
 */
int lwbe_drain(void);

/*
 * A drain for the kick hook: as lwbe_drain, but it does not wait for the
 * reader thread while that is reading the wires (what the reader takes it
 * queues, and that kicks another drain), so the two do not take turns on one
 * lock for every batch.  The deliveries are the same; only a caller that must
 * see every datagram already taken from a socket (a settle) needs lwbe_drain.
 */
int lwbe_drain_kicked(void);

int lwbe_pull(const char *nic); /* ENOENT, ENOTSUP for "none" */
int lwbe_plug(const char *nic);
int lwbe_set_link(const char *nic, int up);         /* this end only */
int lwbe_set_speed(const char *nic, uint64_t mbps); /* EINVAL for 0, ERANGE over LWBE_SPEED_MAX */

/* Hands a frame to the NIC as if it had arrived on its wire (queued for delivery). */
int lwbe_inject(const char *nic, const uint8_t *frame, size_t len);

int lwbe_get_counters(const char *nic, lwbe_counters_t *bc);
/* Starts the largest slow-protocol gaps of a NIC afresh (from its next frames on). */
int lwbe_reset_gaps(const char *nic);

/* State of a NIC for display: carrier, link, plugged. */
typedef struct lwbe_state {
    int bs_carrier;
    int bs_link_up;
    int bs_plugged;
    uint64_t bs_speed;
} lwbe_state_t;
int lwbe_get_state(const char *nic, lwbe_state_t *bs);

/*
 * Capture tap.  While a NIC is tapped (lwbe_tap_nic), every frame that
 * crosses the boundary between its driver and its wire is handed to the
 * host's tap function as well: each frame the driver gives lwbe_transmit or
 * lwbe_transmitv (LWBE_TAP_TX), including those then refused (no carrier, a
 * bad length, a full wire), and each frame the delivery context hands the
 * NIC (LWBE_TAP_RX), injected ones too.  A large segment is seen as the
 * frames it stands for, both ways (a tapped NIC sends its segments as those
 * frames).  Frames lost before that (no
 * carrier at this end, a full event queue) are not seen, as a NIC would not
 * see them.  An untapped NIC pays one relaxed atomic load per batch.
 *
 * The tap function runs on the sender's thread or in the delivery context,
 * with no lock of the layer held; it must not block nor call into the layer.
 * It is set once, before lwbe_start, and stays until lwbe_stop.
 */
enum { LWBE_TAP_RX = 0, LWBE_TAP_TX = 1 };
typedef void (*lwbe_tap_fn)(void *arg, lwbe_endpoint_t *ep, int dir, const uint8_t *frame,
                            size_t len);
void lwbe_set_tap(lwbe_tap_fn fn, void *arg);
/* One more tap on the NIC (on 1) or one fewer (on 0); ENOENT when there is no such NIC. */
int lwbe_tap_nic(const char *nic, int on);

/* Calls fn for every NIC in configuration order. */
void lwnic_walk(void (*fn)(void *arg, const lwnic_conf_t *nc), void *arg);

/*
 * Backend side: what a kind of wire implements.  The members are called with
 * no lock of the backend layer held except where said.
 */
typedef struct lwbe_ops {
    const char *bo_kind; /* the word before the first ':' of nc_backend */
    /*
     * Opens the wire of an endpoint; arg is the text after the first ':' ("" if
     * none).  From lwbe_start(), before any delivery.  Returns 0 or an errno and
     * may set *why.  Required.
     */
    int (*bo_open)(lwbe_endpoint_t *ep, const char *arg, const char **why);
    /*
     * Puts one frame on the wire (the layer has checked length and carrier).
     * Any thread; must not block nor call lwbe_deliver synchronously into a
     * callback (lwbe_deliver only queues, so calling it is fine).  Required.
     */
    int (*bo_transmit)(lwbe_endpoint_t *ep, const uint8_t *frame, size_t len);
    /*
     * A descriptor given to lwbe_watch_fd() is readable.  Called by the thread
     * that reads the wires, or by a drain, one call at a time for the whole
     * host; it reads and queues (lwbe_deliver, lwbe_set_wire), it never calls a
     * driver.  May be NULL.
     */
    void (*bo_readable)(lwbe_endpoint_t *ep, int fd);
    /*
     * The cable was pulled (0) or plugged (1) at this end: the wire reports the
     * result through lwbe_set_wire() at both ends.  NULL: ENOTSUP.
     */
    int (*bo_set_plugged)(lwbe_endpoint_t *ep, int plugged);
    /* The cable's state at this end, for display. NULL: always plugged. */
    int (*bo_plugged)(lwbe_endpoint_t *ep);
    /* Closes the wire. From lwbe_stop(), after the delivery thread stopped. Required. */
    void (*bo_close)(lwbe_endpoint_t *ep);
    /*
     * Puts n frames on the wire in order, as bo_transmit each, in as few
     * calls to the system as it can.  Returns how many from the first went;
     * when fewer than n, *error is why the next one did not (the layer drops
     * that one and calls again with the rest).  May be NULL: bo_transmit is
     * called for each.
     */
    int (*bo_transmitv)(lwbe_endpoint_t *ep, const lwbe_frame_t *v, int n, int *error);
    /* How the backend is written in a configuration, for messages: "socket:<a|b>:<path>". */
    const char *bo_form;
    /*
     * Whether the wire takes more frames now without holding many back; when
     * it answers 0 it calls lwbe_tx_ready() once it has room.  NULL: always.
     */
    int (*bo_tx_room)(lwbe_endpoint_t *ep);
    /*
     * Puts a large segment on the wire whole (pieces as lwbe_transmit_seg), or
     * refuses it (an errno) and the layer cuts it into frames.  May be NULL.
     */
    int (*bo_transmit_seg)(lwbe_endpoint_t *ep, const lwseg_t *sg, const lwbe_frame_t *pieces,
                           int n);
} lwbe_ops_t;

/*
 * Queues a frame received by the wire (copied); any thread.  The queue is
 * one buffer allocated at the start: nothing is allocated per frame.
 */
void lwbe_deliver(lwbe_endpoint_t *ep, const uint8_t *frame, size_t len);

/*
 * Queues n frames received by the wire, in order, under one lock and with
 * one wake-up of the delivery context; frames that do not fit are counted in
 * bc_rx_drops.  A wire that reads in batches (recvmmsg) hands them here.
 */
void lwbe_deliverv(lwbe_endpoint_t *ep, const lwbe_frame_t *v, int n);

/* The wire has room again after bo_tx_room said no: the driver is told (queued). */
void lwbe_tx_ready(lwbe_endpoint_t *ep);

/*
 * Queues a large segment received whole (copied), for bco_rx_seg; a
 * segment that does not parse or whose pieces exceed the MTU is dropped and
 * counted in bc_rx_drops.
 */
void lwbe_deliver_seg(lwbe_endpoint_t *ep, const lwseg_t *sg, const uint8_t *frame, size_t len);

/*
 * The wire's own state at this end changed: peer_up 1 when the other end is
 * there with its cable plugged (for a wire without another end: when the wire
 * has carrier), 0 otherwise.  The layer combines it with this end's link and
 * cable state and queues a carrier change for the driver when the result
 * changes.  Any thread.
 */
void lwbe_set_wire(lwbe_endpoint_t *ep, int peer_up);

/*
 * Whether the event queue has room for a batch of the NIC's frames (of its
 * MTU).  A wire that reads in batches asks before each read: when it has
 * not, the frames stay in the wire (its socket, which pushes back on the
 * sender) and the wire is not polled until a drain makes room.  Any thread.
 */
int lwbe_rx_room(lwbe_endpoint_t *ep);

/*
 * How many records of len bytes at most (up to LWBE_BATCH) the event queue
 * has room for now: a wire whose datagrams may be large segments reads no
 * more than that at once, so that none is dropped for want of room.  0 is
 * answered as lwbe_rx_room's no.  Any thread.
 */
int lwbe_rx_batch(lwbe_endpoint_t *ep, size_t len);

/* Asks the delivery context to watch fd for reading (bo_readable). */
int lwbe_watch_fd(lwbe_endpoint_t *ep, int fd);

/*
 * For a watched fd: call writable(ep, fd) once fd can take more (a wire holding
 * frames back), as bo_readable is called (one at a time with the reads),
 * until asked again with writable NULL.  Any thread, no lock of the layer held.
 */
void lwbe_want_write(lwbe_endpoint_t *ep, int fd, void (*writable)(lwbe_endpoint_t *ep, int fd));

void *lwbe_private(const lwbe_endpoint_t *ep);
void lwbe_set_private(lwbe_endpoint_t *ep, void *priv);
const char *lwbe_name(const lwbe_endpoint_t *ep); /* "%s%d" of the NIC */
int lwbe_link_up(const lwbe_endpoint_t *ep);      /* this end's own link state */

/* The kinds of wire the host knows, ended by a NULL entry (backend_table.cc). */
extern const lwbe_ops_t *const Lwbe_table[];

#endif /* LW_BACKEND_H */
