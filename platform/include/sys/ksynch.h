/*
 * Kernel locks: mutexes, reader/writer locks, condition variables.
 *
 * A lock must be initialised (mutex_init, rw_init, cv_init) before use and
 * destroyed before its memory is freed.  Debug builds (LW_DEBUG) check
 * ownership and stop the process with a panic message on: mutex_exit by a
 * thread that does not hold the mutex, a recursive mutex_enter, cv_wait
 * without holding the mutex, rw_exit/rw_downgrade of a lock not held as
 * required, destroying a held lock.
 *
 * Waiting.  With the threaded scheduler, cv_wait blocks the calling thread.
 * With the deterministic scheduler (one thread, see <lw/kernel.h>) there is
 * nobody to signal a sleeping thread, so cv_wait drops the mutex and runs the
 * kernel's pending work until the condition variable is signalled; when no
 * work is left the wait can never end and the kernel panics with a clear
 * message.  cv_timedwait / cv_reltimedwait wait on the kernel clock (virtual
 * or real).  Never wait in a put or service procedure.
 */
#ifndef _SYS_KSYNCH_H
#define _SYS_KSYNCH_H

#include <sys/ktypes.h>

/* Storage only; the layout belongs to the kernel (checked there). */
typedef struct kmutex {
    uint64_t _opaque[8];
} kmutex_t;
typedef struct krwlock {
    uint64_t _opaque[16];
} krwlock_t;
typedef struct kcondvar {
    uint64_t _opaque[12];
} kcondvar_t;

typedef enum {
    MUTEX_ADAPTIVE = 0,
    MUTEX_SPIN = 1,
    MUTEX_DRIVER = 4,
    MUTEX_DEFAULT = 6
} kmutex_type_t;
typedef enum { RW_DRIVER = 2, RW_DEFAULT = 4 } krw_type_t;
typedef enum { RW_WRITER = 0, RW_READER = 1 } krw_t;
typedef enum { CV_DEFAULT = 0, CV_DRIVER = 1 } kcv_type_t;

void mutex_init(kmutex_t *mp, const char *name, kmutex_type_t type, void *arg);
void mutex_destroy(kmutex_t *mp);
void mutex_enter(kmutex_t *mp);
void mutex_exit(kmutex_t *mp);
int mutex_tryenter(kmutex_t *mp);    /* non-zero when acquired */
int mutex_owned(const kmutex_t *mp); /* non-zero when held by the calling thread */

void rw_init(krwlock_t *rwlp, const char *name, krw_type_t type, void *arg);
void rw_destroy(krwlock_t *rwlp);
void rw_enter(krwlock_t *rwlp, krw_t rw);
void rw_exit(krwlock_t *rwlp);
int rw_tryenter(krwlock_t *rwlp, krw_t rw); /* non-zero when acquired */
void rw_downgrade(krwlock_t *rwlp);  /* writer becomes a reader without letting a writer in */
int rw_tryupgrade(krwlock_t *rwlp);  /* sole reader becomes the writer; 0 if not possible */
int rw_read_locked(krwlock_t *rwlp); /* held as reader (by anyone) */
int rw_write_held(krwlock_t *rwlp);  /* held as writer by the calling thread */
int rw_lock_held(krwlock_t *rwlp);   /* held in any mode */

void cv_init(kcondvar_t *cvp, const char *name, kcv_type_t type, void *arg);
void cv_destroy(kcondvar_t *cvp);
void cv_wait(kcondvar_t *cvp, kmutex_t *mp);
int cv_wait_sig(kcondvar_t *cvp, kmutex_t *mp); /* 0 when interrupted (never here) */
/* Wait until signalled or until lbolt reaches abstime; -1 on time-out, else > 0. */
clock_t cv_timedwait(kcondvar_t *cvp, kmutex_t *mp, clock_t abstime);
/* Same with a time-out relative to now, in ticks. */
clock_t cv_reltimedwait(kcondvar_t *cvp, kmutex_t *mp, clock_t delta);
void cv_signal(kcondvar_t *cvp);
void cv_broadcast(kcondvar_t *cvp);

#endif /* _SYS_KSYNCH_H */
