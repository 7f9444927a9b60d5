/*
 * DKI services: privilege, the clock and callouts.
 *
 * One clock serves lbolt, timeout, delay, uniqtime and cv_timedwait, with
 * hz = 100 ticks per second.  It is real in a running host and virtual in
 * tests (and in a host started for tests): the virtual clock moves only when
 * told (lw_advance, <lw/kernel.h>) and due callouts then fire in deadline
 * order, ties in the order they were armed.
 *
 * Callouts.  timeout(func, arg, ticks) arms a callout owned by the calling
 * module (<sys/lwmod.h>).  If that module is D_MTPERMOD, the callout enters
 * its perimeter as a put procedure does: when the perimeter is held, the
 * callout is queued on it and run by the holder before the holder leaves.
 * untimeout(id) cancels it: a pending callout is removed (the result is the
 * ticks it had left); one already queued on a held perimeter is marked and
 * dropped when its turn comes (result 0); untimeout never waits on a
 * perimeter.  Only a callout running right now on another thread, outside any
 * perimeter, is waited for (as SVR4 does), unless it is the caller itself.
 * Unknown, fired or already cancelled ids give -1.  ticks <= 0 means the next
 * tick.
 *
 * delay(ticks) waits that long.  On the virtual clock nobody else moves time,
 * so delay advances it itself by ticks, firing due callouts; a callout of a
 * perimeter the caller holds is queued on that perimeter, not run inside the
 * caller.
 */
#ifndef _SYS_DDI_H
#define _SYS_DDI_H

#include <sys/ktypes.h>
#include <sys/kerrno.h>
#include <sys/cred.h>
#include <sys/lwmod.h>
#include <strings.h> /* bcopy, bzero, bcmp */
#include <string.h>

/* Clock ticks per second. */
inline constexpr clock_t hz = 100;

/* 0 when the credentials are privileged, else EPERM. */
int drv_priv(cred_t *cr);

/* Microseconds to ticks (rounded up) and back. */
clock_t drv_usectohz(clock_t microsecs);
clock_t drv_hztousec(clock_t ticks);

/* drv_getparm parameters. */
#define LBOLT 4                                   /* clock_t: ticks since boot */
#define TIME  5                                   /* time_t: seconds since the epoch */
int drv_getparm(unsigned int parm, void *valuep); /* 0 or -1 */

/* Ticks since boot, and seconds since the epoch, on the kernel clock. */
clock_t ddi_get_lbolt(void);
time_t ddi_get_time(void);
#define lbolt (ddi_get_lbolt())
/* Nanoseconds on the kernel clock (monotonic). */
hrtime_t gethrtime(void);
/* The time of day in microseconds on the kernel clock. */
void uniqtime(struct timeval *tv);

timeout_id_t lw_timeout(void (*func)(void *), void *arg, clock_t ticks, const char *module);
static inline timeout_id_t timeout(void (*func)(void *), void *arg, clock_t ticks)
{
    return lw_timeout(func, arg, ticks, LW_MODCTX);
}
clock_t untimeout(timeout_id_t id);
void delay(clock_t ticks);

#endif /* _SYS_DDI_H */
