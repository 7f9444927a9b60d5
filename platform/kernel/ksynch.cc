/*
 * Mutexes, reader/writer locks and condition variables on POSIX threads,
 * with owner tracking; debug builds (LW_DEBUG) panic on misuse.
 */
#include "kern.h"

#include <sys/ksynch.h>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <set>

namespace lwk
{
namespace
{

std::atomic<uint64_t> Next_tid{1};
thread_local uint64_t Tid = 0;

uint64_t me()
{
    if (Tid == 0)
        Tid = Next_tid++;
    return Tid;
}

struct KMutex {
    pthread_mutex_t m;
    std::atomic<uint64_t> owner;
    const char *name;
};
static_assert(sizeof(KMutex) <= sizeof(kmutex_t));

struct KRw {
    pthread_mutex_t m;
    pthread_cond_t c;
    uint64_t writer;
    int32_t readers;
    int32_t wwait;
    const char *name;
};
static_assert(sizeof(KRw) <= sizeof(krwlock_t));

struct KCv {
    pthread_cond_t c;
    std::atomic<uint64_t> gen;
    const char *name;
};
static_assert(sizeof(KCv) <= sizeof(kcondvar_t));

KMutex *km(const kmutex_t *mp)
{
    return reinterpret_cast<KMutex *>(const_cast<kmutex_t *>(mp));
}
KRw *krw(krwlock_t *rwlp)
{
    return reinterpret_cast<KRw *>(rwlp);
}
KCv *kcv(kcondvar_t *cvp)
{
    return reinterpret_cast<KCv *>(cvp);
}

const char *lname(const char *n)
{
    return n != nullptr ? n : "(unnamed)";
}

/* Read holds of this thread, for rw_exit and the debug checks. */
thread_local std::vector<krwlock_t *> Rd_held;

bool holds_read(krwlock_t *l)
{
    return std::find(Rd_held.begin(), Rd_held.end(), l) != Rd_held.end();
}

void drop_read(krwlock_t *l)
{
    auto it = std::find(Rd_held.begin(), Rd_held.end(), l);
    if (it != Rd_held.end())
        Rd_held.erase(it);
}

#ifdef LW_DEBUG
/*
 * Lock order.  Each blocking acquisition of a named lock while holding another
 * named lock records the pair (held, taken); taking them the other way round
 * later is a potential deadlock and panics.  Locks without a name, and locks
 * sharing a name (records of one kind), are not compared.
 */
struct Held {
    const void *lock;
    const char *name;
};
thread_local std::vector<Held> Held_locks;
std::mutex Ordmu;
std::set<std::pair<std::string, std::string>> Order;

void order_check(const void *lock, const char *name)
{
    if (name == nullptr)
        return;
    std::lock_guard<std::mutex> g(Ordmu);
    for (const Held &h : Held_locks) {
        if (h.name == nullptr || std::strcmp(h.name, name) == 0)
            continue;
        if (Order.count(std::make_pair(std::string(name), std::string(h.name))) != 0)
            kpanic("lock order: %s taken while holding %s, but %s was taken while holding %s "
                   "before",
                   name, h.name, h.name, name);
        Order.emplace(h.name, name);
    }
    (void)lock;
}
#endif

void held_add(const void *lock, const char *name, bool check)
{
#ifdef LW_DEBUG
    if (check)
        order_check(lock, name);
    Held_locks.push_back(Held{lock, name});
#else
    (void)lock;
    (void)name;
    (void)check;
#endif
}

void held_drop(const void *lock)
{
#ifdef LW_DEBUG
    for (auto it = Held_locks.rbegin(); it != Held_locks.rend(); ++it)
        if (it->lock == lock) {
            Held_locks.erase(std::next(it).base());
            return;
        }
#else
    (void)lock;
#endif
}

/* Condition variables in a timed wait on the virtual clock, with their mutexes. */
std::mutex Twmu;
std::vector<std::pair<kcondvar_t *, kmutex_t *>> Timed_waiters;

} // namespace

void lock_order_reset()
{
#ifdef LW_DEBUG
    std::lock_guard<std::mutex> g(Ordmu);
    Order.clear();
#endif
}

void timed_waiters_wake()
{
    std::vector<std::pair<kcondvar_t *, kmutex_t *>> v;
    {
        std::lock_guard<std::mutex> g(Twmu);
        v = Timed_waiters;
    }
    for (auto &w : v) {
        KMutex *m = km(w.second);
        /* Holding the waiter's mutex closes the gap between its clock check and its wait. */
        bool mine = m->owner.load() == me();
        if (!mine)
            pthread_mutex_lock(&m->m);
        pthread_cond_broadcast(&kcv(w.first)->c);
        if (!mine)
            pthread_mutex_unlock(&m->m);
    }
}

} // namespace lwk

using namespace lwk;

void mutex_init(kmutex_t *mp, const char *name, kmutex_type_t, void *)
{
    KMutex *m = km(mp);
    pthread_mutex_init(&m->m, nullptr);
    new (&m->owner) std::atomic<uint64_t>(0);
    m->name = name;
}

void mutex_destroy(kmutex_t *mp)
{
    KMutex *m = km(mp);
#ifdef LW_DEBUG
    if (m->owner.load() != 0)
        kpanic("mutex_destroy: mutex %s is held", lname(m->name));
#endif
    pthread_mutex_destroy(&m->m);
}

void mutex_enter(kmutex_t *mp)
{
    KMutex *m = km(mp);
#ifdef LW_DEBUG
    if (m->owner.load() == me())
        kpanic("mutex_enter: recursive entry of mutex %s", lname(m->name));
#endif
    held_add(mp, m->name, true);
    pthread_mutex_lock(&m->m);
    m->owner.store(me());
}

void mutex_exit(kmutex_t *mp)
{
    KMutex *m = km(mp);
#ifdef LW_DEBUG
    if (m->owner.load() != me())
        kpanic("mutex_exit: mutex %s is not held by this thread", lname(m->name));
#endif
    m->owner.store(0);
    held_drop(mp);
    pthread_mutex_unlock(&m->m);
}

int mutex_tryenter(kmutex_t *mp)
{
    KMutex *m = km(mp);
    if (m->owner.load() == me())
        return 0;
    if (pthread_mutex_trylock(&m->m) != 0)
        return 0;
    m->owner.store(me());
    held_add(mp, m->name, false);
    return 1;
}

int mutex_owned(const kmutex_t *mp)
{
    return km(mp)->owner.load() == me();
}

void rw_init(krwlock_t *rwlp, const char *name, krw_type_t, void *)
{
    KRw *l = krw(rwlp);
    pthread_mutex_init(&l->m, nullptr);
    pthread_cond_init(&l->c, nullptr);
    l->writer = 0;
    l->readers = 0;
    l->wwait = 0;
    l->name = name;
}

void rw_destroy(krwlock_t *rwlp)
{
    KRw *l = krw(rwlp);
#ifdef LW_DEBUG
    if (l->writer != 0 || l->readers != 0)
        kpanic("rw_destroy: lock %s is held", lname(l->name));
#endif
    pthread_cond_destroy(&l->c);
    pthread_mutex_destroy(&l->m);
}

void rw_enter(krwlock_t *rwlp, krw_t rw)
{
    KRw *l = krw(rwlp);
    held_add(rwlp, l->name, true);
    pthread_mutex_lock(&l->m);
#ifdef LW_DEBUG
    if (l->writer == me())
        kpanic("rw_enter: lock %s already held as writer by this thread", lname(l->name));
    if (rw == RW_WRITER && holds_read(rwlp))
        kpanic("rw_enter: RW_WRITER on lock %s held as reader by this thread", lname(l->name));
#endif
    if (rw == RW_WRITER) {
        l->wwait++;
        while (l->writer != 0 || l->readers > 0)
            pthread_cond_wait(&l->c, &l->m);
        l->wwait--;
        l->writer = me();
    } else {
        /* A thread that already reads is not held back by a waiting writer. */
        bool again = holds_read(rwlp);
        while (l->writer != 0 || (l->wwait > 0 && !again))
            pthread_cond_wait(&l->c, &l->m);
        l->readers++;
        Rd_held.push_back(rwlp);
    }
    pthread_mutex_unlock(&l->m);
}

int rw_tryenter(krwlock_t *rwlp, krw_t rw)
{
    KRw *l = krw(rwlp);
    int ok = 0;
    pthread_mutex_lock(&l->m);
    if (rw == RW_WRITER) {
        if (l->writer == 0 && l->readers == 0) {
            l->writer = me();
            ok = 1;
        }
    } else if (l->writer == 0 && l->wwait == 0) {
        l->readers++;
        Rd_held.push_back(rwlp);
        ok = 1;
    }
    pthread_mutex_unlock(&l->m);
    if (ok)
        held_add(rwlp, l->name, false);
    return ok;
}

void rw_exit(krwlock_t *rwlp)
{
    KRw *l = krw(rwlp);
    held_drop(rwlp);
    pthread_mutex_lock(&l->m);
    if (l->writer == me()) {
        l->writer = 0;
    } else if (holds_read(rwlp)) {
        l->readers--;
        drop_read(rwlp);
    } else {
#ifdef LW_DEBUG
        pthread_mutex_unlock(&l->m);
        kpanic("rw_exit: lock %s is not held by this thread", lname(l->name));
#else
        if (l->readers > 0)
            l->readers--;
#endif
    }
    pthread_cond_broadcast(&l->c);
    pthread_mutex_unlock(&l->m);
}

void rw_downgrade(krwlock_t *rwlp)
{
    KRw *l = krw(rwlp);
    pthread_mutex_lock(&l->m);
    if (l->writer != me()) {
        pthread_mutex_unlock(&l->m);
#ifdef LW_DEBUG
        kpanic("rw_downgrade: lock %s is not held as writer by this thread", lname(l->name));
#else
        return;
#endif
    }
    l->writer = 0;
    l->readers++;
    Rd_held.push_back(rwlp);
    pthread_cond_broadcast(&l->c);
    pthread_mutex_unlock(&l->m);
}

int rw_tryupgrade(krwlock_t *rwlp)
{
    KRw *l = krw(rwlp);
    int ok = 0;
    pthread_mutex_lock(&l->m);
    if (l->readers == 1 && l->writer == 0 && holds_read(rwlp) && l->wwait == 0) {
        l->readers = 0;
        drop_read(rwlp);
        l->writer = me();
        ok = 1;
    }
    pthread_mutex_unlock(&l->m);
    return ok;
}

int rw_read_locked(krwlock_t *rwlp)
{
    KRw *l = krw(rwlp);
    pthread_mutex_lock(&l->m);
    int r = l->readers > 0;
    pthread_mutex_unlock(&l->m);
    return r;
}

int rw_write_held(krwlock_t *rwlp)
{
    KRw *l = krw(rwlp);
    pthread_mutex_lock(&l->m);
    int r = l->writer == me();
    pthread_mutex_unlock(&l->m);
    return r;
}

int rw_lock_held(krwlock_t *rwlp)
{
    KRw *l = krw(rwlp);
    pthread_mutex_lock(&l->m);
    int r = l->writer != 0 || l->readers > 0;
    pthread_mutex_unlock(&l->m);
    return r;
}

void cv_init(kcondvar_t *cvp, const char *name, kcv_type_t, void *)
{
    KCv *c = kcv(cvp);
    pthread_condattr_t a;
    pthread_condattr_init(&a);
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    pthread_cond_init(&c->c, &a);
    pthread_condattr_destroy(&a);
    new (&c->gen) std::atomic<uint64_t>(0);
    c->name = name;
}

void cv_destroy(kcondvar_t *cvp)
{
    pthread_cond_destroy(&kcv(cvp)->c);
}

static void check_held(kmutex_t *mp, const char *who)
{
#ifdef LW_DEBUG
    if (!mutex_owned(mp))
        kpanic("%s: mutex %s is not held by this thread", who, lname(km(mp)->name));
#else
    (void)mp;
    (void)who;
#endif
}

/* Deterministic kernel: run queued work until the condition is signalled. */
static bool det_wait(KCv *c, uint64_t gen0, clock_t deadline)
{
    std::unique_lock<std::mutex> lk(K.mu);
    int r = kwait(
        lk, [c, gen0] { return c->gen.load() != gen0; }, deadline, nullptr, "cv_wait", false);
    return r == 0;
}

void cv_wait(kcondvar_t *cvp, kmutex_t *mp)
{
    check_held(mp, "cv_wait");
    KCv *c = kcv(cvp);
    KMutex *m = km(mp);
    if (K.sched == LW_SCHED_DETERMINISTIC) {
        uint64_t gen0 = c->gen.load();
        mutex_exit(mp);
        bool ok = det_wait(c, gen0, -1);
        if (!ok)
            kpanic("cv_wait on %s can never be woken: nothing left to run signals it",
                   lname(c->name));
        mutex_enter(mp);
        return;
    }
    m->owner.store(0);
    pthread_cond_wait(&c->c, &m->m);
    m->owner.store(me());
}

int cv_wait_sig(kcondvar_t *cvp, kmutex_t *mp)
{
    cv_wait(cvp, mp);
    return 1;
}

clock_t cv_timedwait(kcondvar_t *cvp, kmutex_t *mp, clock_t abstime)
{
    check_held(mp, "cv_timedwait");
    KCv *c = kcv(cvp);
    KMutex *m = km(mp);
    uint64_t gen0 = c->gen.load();
    if (ddi_get_lbolt() >= abstime)
        return -1;
    if (K.sched == LW_SCHED_DETERMINISTIC) {
        mutex_exit(mp);
        bool ok = det_wait(c, gen0, abstime);
        /*
         * Nothing left to run can signal it: time passes, as in delay(), one
         * due callout at a time, until one of them signals or the deadline.
         */
        while (!ok && c->gen.load() == gen0 && ddi_get_lbolt() < abstime) {
            clock_t next = lw_next_callout();
            if (next < 0 || next > abstime)
                next = abstime;
            advance_to(next, true);
        }
        mutex_enter(mp);
        return c->gen.load() != gen0 ? 1 : -1;
    }
    if (K.clock == LW_CLOCK_REAL) {
        int64_t ns = K.real_start_ns + (int64_t)abstime * 10000000;
        struct timespec ts;
        ts.tv_sec = ns / 1000000000;
        ts.tv_nsec = ns % 1000000000;
        m->owner.store(0);
        int r = pthread_cond_timedwait(&c->c, &m->m, &ts);
        m->owner.store(me());
        return (r == 0 || c->gen.load() != gen0) ? 1 : -1;
    }
    {
        std::lock_guard<std::mutex> g(Twmu);
        Timed_waiters.emplace_back(cvp, mp);
    }
    clock_t r = 1;
    for (;;) {
        if (c->gen.load() != gen0)
            break;
        if (ddi_get_lbolt() >= abstime) {
            r = -1;
            break;
        }
        m->owner.store(0);
        pthread_cond_wait(&c->c, &m->m);
        m->owner.store(me());
    }
    {
        std::lock_guard<std::mutex> g(Twmu);
        auto it = std::find(Timed_waiters.begin(), Timed_waiters.end(), std::make_pair(cvp, mp));
        if (it != Timed_waiters.end())
            Timed_waiters.erase(it);
    }
    return r;
}

clock_t cv_reltimedwait(kcondvar_t *cvp, kmutex_t *mp, clock_t delta)
{
    return cv_timedwait(cvp, mp, ddi_get_lbolt() + delta);
}

void cv_signal(kcondvar_t *cvp)
{
    KCv *c = kcv(cvp);
    c->gen++;
    pthread_cond_signal(&c->c);
}

void cv_broadcast(kcondvar_t *cvp)
{
    KCv *c = kcv(cvp);
    c->gen++;
    pthread_cond_broadcast(&c->c);
}
