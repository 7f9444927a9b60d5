/*
 * The rate of a shaped wire (shape.h).
 */
#include "shape.h"

#include <errno.h>

namespace
{

size_t queue_bound(uint64_t bps)
{
    // At 1 Gbit/s this gives 125000000 * 20 / 1000 = 2500000 bytes; 10 Mbit/s gives 25000 and is
    // raised to LWSH_QMIN.
    uint64_t b = bps / 8 * LWSH_QUEUE_MS / 1000;
    if (b < LWSH_QMIN)
        b = LWSH_QMIN;
    if (b > LWSH_QMAX)
        b = LWSH_QMAX;
    return (size_t)b;
}

} // namespace

int lwsh_init(lwbe_shaper *sh, uint64_t bps)
{
    sh->sh_bps = bps;
    sh->sh_busy = 0;
    sh->sh_ahead = (uint64_t)LWSH_AHEAD_US * 1000;
    sh->sh_qmax = queue_bound(bps);
    /* Room for the bound's worth of frames with their record headers. */
    int error = lwr_init(&sh->sh_q, sh->sh_qmax + sh->sh_qmax / 4 + 65536);
    if (error == 0)
        error = lwr_init(&sh->sh_pq, LWSH_PRIO_BYTES);
    if (error != 0)
        lwsh_fini(sh);
    return error == 0 ? 0 : ENOMEM;
}

void lwsh_fini(lwbe_shaper *sh)
{
    lwr_fini(&sh->sh_q);
    lwr_fini(&sh->sh_pq);
    sh->sh_bps = 0;
}

void lwsh_set_rate(lwbe_shaper *sh, uint64_t bps)
{
    // Time already booked in sh_busy stays as charged at the old rate; only later frames cost the
    // new one.
    sh->sh_bps = bps;
    sh->sh_qmax = queue_bound(bps);
}

uint64_t lwsh_cost(const lwbe_shaper *sh, size_t len)
{
    // Unshaped: frames cost nothing, and the division below never sees a zero rate.
    if (sh->sh_bps == 0)
        return 0;
    // At 1 Gbit/s a 1476-byte frame counts as 1500 bytes, so 12000 ns.
    return ((uint64_t)len + LWSH_OVERHEAD) * 8 * 1000000000ull / sh->sh_bps;
}

bool lwsh_take(lwbe_shaper *sh, size_t len, uint64_t now)
{
    // Tested before the cost is added, so the last frame admitted may overrun the lead by its own
    // wire time.
    if (sh->sh_busy > now + sh->sh_ahead)
        return false;
    /* An idle wire starts now: the time it stood idle is not saved up. */
    uint64_t start = sh->sh_busy > now ? sh->sh_busy : now;
    sh->sh_busy = start + lwsh_cost(sh, len);
    return true;
}

bool lwsh_is_prio(const uint8_t *frame, size_t len)
{
    // The type follows two 6-byte addresses; shorter frames are never read that far.
    return len >= 14 && frame[12] == 0x88 && frame[13] == 0x09;
}

int lwsh_queue(lwbe_shaper *sh, const uint8_t *frame, size_t len, bool prio)
{
    lwr_ring *q = prio ? &sh->sh_pq : &sh->sh_q;
    // Priority frames skip this bound and are limited only by their ring's room.
    if (!prio && lwr_used(q) + lwr_span(len) > sh->sh_qmax)
        return ENOBUFS;
    lwr_rec *rec = lwr_put(q, len);
    if (rec == nullptr)
        return ENOBUFS;
    memcpy(lwr_data(rec), frame, len);
    return 0;
}

bool lwsh_waiting(const lwbe_shaper *sh)
{
    return !lwr_empty(&sh->sh_q) || !lwr_empty(&sh->sh_pq);
}

uint64_t lwsh_next(const lwbe_shaper *sh)
{
    uint64_t half = sh->sh_ahead / 2;
    // Stops at 0, as the unsigned subtraction would wrap.
    return sh->sh_busy > half ? sh->sh_busy - half : 0;
}
