/*
 * Control of the emulated kernel, for the host (lwhost), the test harness
 * and the kernel's own tests.  System and driver code never include this.
 *
 * One kernel per process.  lw_boot starts it, lw_halt tears everything down
 * (streams, instances, modules, callouts, memory, kstats) so that the next
 * lw_boot starts fresh: each unit test boots its own kernel.
 *
 * Scheduling modes
 *  - LW_SCHED_DETERMINISTIC (tests): one thread, the caller's.  Put
 *    procedures run inside the calls that pass messages; service procedures,
 *    deferred work and queued perimeter work run only when the caller drains
 *    (lw_run), and callouts only when time moves (lw_advance, delay).  A
 *    blocking call (an ioctl waiting for its answer, getmsg on an empty
 *    stream) drains the kernel while it waits; when nothing is left to run and
 *    its answer has not come it can never complete: the stuck hook is called
 *    (the harness fails the test with the hook's message) and the call fails
 *    with EDEADLK.  Time never moves by itself, so a wait with a time-out does
 *    not end by time-out either: use the asynchronous forms and lw_advance.
 *  - LW_SCHED_THREADED (the host): worker threads run service procedures,
 *    deferred work and callouts; any thread may call into the kernel, and
 *    blocking calls block the calling thread only.
 *
 * Clocks (hz = 100)
 *  - LW_CLOCK_VIRTUAL: lbolt starts at 0 and moves only by lw_advance and by
 *    delay(); the time of day is `epoch` plus lbolt.  Advancing fires the due
 *    callouts one at a time in deadline order (ties in arming order), with
 *    the clock set to each callout's deadline, and runs the work they queue
 *    (service procedures, perimeter queues) before the next callout fires.
 *  - LW_CLOCK_REAL (threaded only): lbolt follows the monotonic clock, the
 *    time of day the system clock; a timer thread fires callouts.
 *
 * Module context.  Memory and callouts are charged to a module (see
 * <sys/lwmod.h>).  Test code that plays a module (e.g. a test calling a
 * driver's function directly) may set the context with lw_modctx_enter.
 */
#ifndef _LW_KERNEL_H
#define _LW_KERNEL_H

#include <sys/ktypes.h>
#include <sys/cred.h>
#include <sys/dditypes.h>
#include <sys/modctl.h>

enum lw_sched { LW_SCHED_DETERMINISTIC = 0, LW_SCHED_THREADED = 1 };
enum lw_clock { LW_CLOCK_VIRTUAL = 0, LW_CLOCK_REAL = 1 };

struct lw_boot_opts {
    enum lw_sched sched; /* default: deterministic */
    enum lw_clock clock; /* default: virtual; real needs the threaded scheduler */
    int nworkers;        /* threaded: worker threads (0: 2) */
    time_t epoch;        /* virtual clock: time of day at lbolt 0 (0: 2000-01-01 00:00:00 UTC) */
};

/* 0, EBUSY when a kernel is already running, EINVAL for a bad combination. */
int lw_boot(const struct lw_boot_opts *opts); /* NULL: deterministic, virtual */
/*
 * Stops the kernel.  First every loaded module is unloaded as lw_modunload
 * would (its _fini, newest module first, again while one more goes); then
 * every stream is closed, every instance detached, the modules that refused
 * (they still hold live records of their own) are dropped without _fini,
 * callouts are cancelled and all memory is freed.  Returns the number of
 * leaks found: a module, unloaded or refusing, that still had memory or
 * kstats charged to it.  Each is reported on stderr and as a console
 * WARNING.  A caller that wants a clean halt gives back what it configured
 * first (closes its streams, releases its aggregations).
 */
int lw_halt(void);
int lw_booted(void);
enum lw_sched lw_sched_mode(void);
enum lw_clock lw_clock_kind(void);

/* Modules (see <sys/modctl.h>). */
int lw_modload(const struct lw_module *mod); /* _init's result; EEXIST when loaded */
/*
 * Calls _fini.  Returns its error when it refuses (the module stays loaded);
 * ENOENT when not loaded; LW_ELEAK when _fini succeeded but memory, kstats or
 * callouts are still charged to the module (reported on the console as a
 * warning and readable with lw_module_leaks); 0 when clean.
 */
int lw_modunload(const char *name);
#define LW_ELEAK 1000
int lw_modloaded(const char *name);

struct lw_leaks {
    size_t kmem_bytes;  /* bytes of kmem charged and not freed */
    size_t kmem_allocs; /* allocations charged and not freed */
    int kstats;         /* kstats created by the module and not deleted */
    int callouts;       /* callouts armed by the module still pending */
};
/* What is charged to the module now (loaded, or since its last unload). ENOENT if never loaded. */
int lw_module_leaks(const char *name, struct lw_leaks *out);

/* Instances of drivers: attach calls devo_attach(DDI_ATTACH), detach devo_detach(DDI_DETACH). */
int lw_attach(const char *driver, int instance); /* 0; ENXIO no such driver; EEXIST; EIO refused */
int lw_detach(const char *driver, int instance); /* 0; ENXIO; EBUSY streams open or refused */
dev_info_t *lw_devinfo(const char *driver, int instance); /* NULL when not attached */
/* Properties an instance reads with ddi_prop_* (set before lw_attach). */
int lw_prop_set_int(const char *driver, int instance, const char *name, int64_t value);
int lw_prop_set_string(const char *driver, int instance, const char *name, const char *value);
int lw_prop_set_bytes(const char *driver, int instance, const char *name, const uchar_t *data,
                      uint_t nelements);

/*
 * Running the kernel.
 * lw_run: deterministic: runs queued work (service procedures, deferred work)
 * until none is left; returns how many items ran.  Threaded: waits until the
 * workers are idle and nothing is queued; returns 0.
 */
int lw_run(void);
int lw_quiescent(void); /* non-zero when nothing is queued or running */
/* Virtual clock: move time forward (see above); EINVAL on the real clock. */
int lw_advance(clock_t ticks);
int lw_advance_to(clock_t when);
clock_t lw_now(void);          /* lbolt */
clock_t lw_next_callout(void); /* deadline of the earliest pending callout, -1 if none */
int lw_pending_callouts(const char *module); /* NULL: all modules */

/*
 * Deferred work: fn(arg) runs from the scheduler (lw_run, or a worker), in
 * the module's context but outside any perimeter, like a soft interrupt.
 * For backends and drivers that receive "later" (a cable delivering a
 * frame).  0, ENXIO when the kernel is halted or halting (nothing is
 * queued), or ENOMEM.
 */
int lw_defer(void (*fn)(void *), void *arg, const char *module);

/*
 * Called on the thread that runs a service procedure or deferred work,
 * hook(0) before it and hook(1) after (no lock of the kernel held), so that
 * the host can batch what the work sends.  NULL: none.  Any time; a piece of
 * work that began with a hook ends with the same one.
 */
void lw_set_work_hook(void (*hook)(int after));

/* Run test code as if it were module `name`'s (memory charging, callout owner). */
void lw_modctx_enter(const char *name);
void lw_modctx_exit(void);

/*
 * The console.  Every cmn_err message is appended to the console buffer (the
 * level prefix included, '!'/'^' markers removed).  The host's hook writes it
 * to its log as well.
 */
size_t lw_console_read(char *buf, size_t len); /* copies (NUL-terminated); returns full length */
void lw_console_clear(void);
typedef void (*lw_console_hook_t)(int level, const char *text, void *arg);
void lw_console_set_hook(lw_console_hook_t hook, void *arg);
void lw_console_set_echo(int on); /* also write messages to stderr */

/* Memory. */
void lw_kmem_fail_next(int n);   /* the next n KM_NOSLEEP allocations fail */
void lw_allocb_fail_next(int n); /* the next n message-block allocations fail */
/* The same after the next skip allocations of that kind succeed (one point at a time). */
void lw_kmem_fail_after(int skip, int n);
void lw_allocb_fail_after(int skip, int n);
int lw_alloc_fail_pending(void);                /* failures armed (both kinds) and not given yet */
size_t lw_kmem_outstanding(const char *module); /* bytes; NULL: every module and the kernel */
size_t lw_mblk_outstanding(void);               /* message blocks allocated and not freed */
/* Bytes of freed blocks kept for reuse; each pool of blocks keeps LW_MBLK_POOL_CACHE at most. */
size_t lw_mblk_cached(void);
#define LW_MBLK_POOL_CACHE ((size_t)4 << 20)

/*
 * Loud failures.  panic(), cmn_err(CE_PANIC) and the debug lock checks call
 * the panic hook with the message, then abort the process.  The stuck hook is
 * called when a blocking call of the deterministic scheduler can never
 * complete (default: panic); the call then fails with EDEADLK.
 */
typedef void (*lw_fail_hook_t)(const char *msg, void *arg);
void lw_set_panic_hook(lw_fail_hook_t hook, void *arg);
void lw_set_stuck_hook(lw_fail_hook_t hook, void *arg);

#endif /* _LW_KERNEL_H */
