/*
 * The rate of a shaped wire: how many bits a second it carries, and the
 * frames waiting for it.
 *
 * The wire is a schedule.  sh_busy is the time up to which the frames
 * already sent occupy it; a frame may go when that schedule reaches no
 * further than sh_ahead into the future (the depth of a NIC's transmit ring),
 * and it lengthens the schedule by its wire time: the frame's bytes plus the
 * preamble, the FCS and the gap between frames, at the rate.  So the wire
 * never carries more than its rate over any stretch longer than sh_ahead, and
 * idle time is not saved up.  A frame that may not go yet waits in the queue,
 * up to sh_qmax bytes; beyond that it is dropped and counted.  Slow-protocol
 * frames (LACP, markers) wait in a queue of their own that goes first, so a
 * saturated link still carries its protocol on time.
 *
 * Pure logic on times given by the caller (nanoseconds of a monotonic clock);
 * the backend layer locks it and runs it.
 */
#ifndef LW_BACKEND_SHAPE_H
#define LW_BACKEND_SHAPE_H

#include <stddef.h>
#include <stdint.h>

#include "ring.h"

enum {
    LWSH_OVERHEAD = 24,      /* preamble 8, FCS 4, inter-frame gap 12 */
    LWSH_PRIO_BYTES = 16384, /* the slow-protocol queue */
    LWSH_QMIN = 65536,       /* the data queue holds at least this */
    LWSH_QMAX = 4 << 20,     /* and at most this */
    LWSH_QUEUE_MS = 20,      /* the data queue holds this much of the rate */
    LWSH_AHEAD_US = 4000     /* how far the schedule may run ahead of now */
};

struct lwbe_shaper {
    uint64_t sh_bps;   /* the rate, bits a second; 0: not shaped */
    uint64_t sh_busy;  /* the schedule reaches this time */
    uint64_t sh_ahead; /* ns the schedule may reach beyond now */
    size_t sh_qmax;    /* bytes of frames the data queue may hold */
    lwr_ring sh_q;     /* data frames waiting */
    lwr_ring sh_pq;    /* slow-protocol frames waiting, sent first */
};

/* Sets up a shaper of bps bits a second: 0 or ENOMEM. */
int lwsh_init(lwbe_shaper *sh, uint64_t bps);
void lwsh_fini(lwbe_shaper *sh);
/* A new rate (a speed change); the queue's bound follows it, its room does not grow. */
void lwsh_set_rate(lwbe_shaper *sh, uint64_t bps);

/* The wire time of a frame of len bytes, in ns. */
uint64_t lwsh_cost(const lwbe_shaper *sh, size_t len);

/* Whether a frame of len bytes may go at now; when it may, the schedule takes it. */
bool lwsh_take(lwbe_shaper *sh, size_t len, uint64_t now);

/* A slow-protocol frame (type 0x8809): it gets the queue that goes first. */
bool lwsh_is_prio(const uint8_t *frame, size_t len);

/* Queues a frame that may not go yet: 0, or ENOBUFS when its queue is full. */
int lwsh_queue(lwbe_shaper *sh, const uint8_t *frame, size_t len, bool prio);

/* Whether frames wait. */
bool lwsh_waiting(const lwbe_shaper *sh);

/*
 * When the frames that wait should be looked at again: a time by which
 * half of the schedule's lead has run out.  Only while lwsh_waiting.
 */
uint64_t lwsh_next(const lwbe_shaper *sh);

#endif /* LW_BACKEND_SHAPE_H */
