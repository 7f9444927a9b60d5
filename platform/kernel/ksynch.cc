/*
 * Mutexes, reader/writer locks and condition variables, sleeping on the
 * host's raw locks (hostcalls.h), with owner tracking; debug builds
 * (LW_DEBUG) panic on misuse.
 */
#include "kern.h"

#include <sys/ksynch.h>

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
    host::RawMutex m;
    std::atomic<uint64_t> owner; /* thread holding m, 0 when free; a hint for spinners */
    const char *name;
};
static_assert(sizeof(KMutex) <= sizeof(kmutex_t));

/*
 * A reader/writer lock is one state word.  Uncontended, rw_enter and rw_exit
 * are one atomic operation on it each; m and c are used only by a thread that
 * must sleep, and a release takes them only when RW_SLEEPERS says someone
 * sleeps.
 */
struct KRw {
    std::atomic<uint64_t> state;
    std::atomic<uint64_t> writer; /* the thread holding it as writer, or 0 */
    host::RawMutex m;
    host::RawCond c;
    const char *name;
};
static_assert(sizeof(KRw) <= sizeof(krwlock_t));

constexpr uint64_t RW_READ = 1;                /* one reader, in bits 0-31 */
constexpr uint64_t RW_READERS = 0xffffffffull; /* the reader count */
constexpr uint64_t RW_WRITE = 1ull << 32;      /* held by a writer */
constexpr uint64_t RW_WWAIT = 1ull << 33;      /* one waiting writer, in bits 33-61 */
constexpr uint64_t RW_WWAITERS = ((1ull << 29) - 1) << 33;
constexpr uint64_t RW_SLEEPERS = 1ull << 62; /* a thread sleeps on c */

struct KCv {
    host::RawCond c;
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

/*
 * A contended mutex_enter pauses SPIN_FIRST times before it first looks,
 * doubling up to SPIN_MAX between looks, and sleeps after SPIN_ROUNDS pauses
 * in all (a pause is some tens of nanoseconds on current x86 machines: a
 * first look after about half a microsecond, sleep after about half a
 * millisecond).  The first look comes soon, since a waiter's delay is the
 * data path's (TCP through the TAP devices slows down measurably when it
 * comes after several microseconds); later looks come seldom, so that a
 * busy mutex can stay on one CPU for several entries in a row, each
 * hand-over moving the lock's and its data's cache lines.
 */
constexpr unsigned SPIN_FIRST = 16;
constexpr unsigned SPIN_MAX = 1024;
constexpr unsigned SPIN_ROUNDS = 16384;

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

/* Forgets one read hold of l, the latest first; false when there is none. */
bool drop_read(krwlock_t *l)
{
    for (size_t i = Rd_held.size(); i-- > 0;) {
        if (Rd_held[i] == l) {
            Rd_held.erase(Rd_held.begin() + (ptrdiff_t)i);
            return true;
        }
    }
    return false;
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
host::Mutex Ordmu;
std::set<std::pair<std::string, std::string>> Order;

void order_check(const void *lock, const char *name)
{
    if (name == nullptr)
        return;
    std::lock_guard<host::Mutex> g(Ordmu);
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
host::Mutex Twmu;
std::vector<std::pair<kcondvar_t *, kmutex_t *>> Timed_waiters;

} // namespace

void lock_order_reset()
{
#ifdef LW_DEBUG
    std::lock_guard<host::Mutex> g(Ordmu);
    Order.clear();
#endif
}

void timed_waiters_wake()
{
    std::vector<std::pair<kcondvar_t *, kmutex_t *>> v;
    {
        std::lock_guard<host::Mutex> g(Twmu);
        v = Timed_waiters;
    }
    for (auto &w : v) {
        KMutex *m = km(w.second);
        /* Holding the waiter's mutex closes the gap between its clock check and its wait. */
        bool mine = m->owner.load() == me();
        if (!mine)
            host::raw_lock(&m->m);
        host::raw_broadcast(&kcv(w.first)->c);
        if (!mine)
            host::raw_unlock(&m->m);
    }
}

} // namespace lwk

using namespace lwk;

void mutex_init(kmutex_t *mp, const char *name, kmutex_type_t, void *)
{
    KMutex *m = km(mp);
    host::raw_init(&m->m);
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
    host::raw_destroy(&m->m);
}

/*
 * Held by another thread: spin a little, since holders keep mutexes for a
 * short while, before sleeping.  The spinner only reads the owner hint, and
 * seldom (see SPIN_FIRST), so that the holder keeps the mutex's cache line
 * and can take it again cheaply.
 */
static void mutex_enter_slow(KMutex *m)
{
    unsigned spun = 0;
    for (unsigned pause = SPIN_FIRST; spun < SPIN_ROUNDS;
         pause = pause < SPIN_MAX ? pause * 2 : pause) {
        for (unsigned i = 0; i < pause; i++)
            host::cpu_relax();
        spun += pause;
        if (m->owner.load(std::memory_order_relaxed) == 0 && host::raw_trylock(&m->m))
            return;
    }
    host::raw_lock(&m->m);
}

void mutex_enter(kmutex_t *mp)
{
    KMutex *m = km(mp);
#ifdef LW_DEBUG
    if (m->owner.load() == me())
        kpanic("mutex_enter: recursive entry of mutex %s", lname(m->name));
#endif
    held_add(mp, m->name, true);
    if (!host::raw_trylock(&m->m))
        mutex_enter_slow(m);
    m->owner.store(me(), std::memory_order_relaxed);
}

void mutex_exit(kmutex_t *mp)
{
    KMutex *m = km(mp);
#ifdef LW_DEBUG
    if (m->owner.load() != me())
        kpanic("mutex_exit: mutex %s is not held by this thread", lname(m->name));
#endif
    m->owner.store(0, std::memory_order_relaxed);
    held_drop(mp);
    host::raw_unlock(&m->m);
}

int mutex_tryenter(kmutex_t *mp)
{
    KMutex *m = km(mp);
    if (m->owner.load() == me())
        return 0;
    if (!host::raw_trylock(&m->m))
        return 0;
    m->owner.store(me(), std::memory_order_relaxed);
    held_add(mp, m->name, false);
    return 1;
}

int mutex_owned(const kmutex_t *mp)
{
    return km(mp)->owner.load(std::memory_order_relaxed) == me();
}

namespace
{

/* Wakes every sleeper of l; they look at the state again. */
void rw_wake(KRw *l)
{
    host::raw_lock(&l->m);
    l->state.fetch_and(~RW_SLEEPERS);
    host::raw_broadcast(&l->c);
    host::raw_unlock(&l->m);
}

/*
 * Sleeps until can(state) holds and take(state) is swapped in.  The sleeper
 * sets RW_SLEEPERS with l->m held and looks again before it waits; a
 * releaser that sees the bit wakes it under the same mutex, so no wake-up is
 * lost between the look and the wait.
 */
template <typename Can, typename Take> void rw_sleep_until(KRw *l, Can can, Take take)
{
    host::raw_lock(&l->m);
    for (;;) {
        uint64_t s = l->state.load();
        if (can(s)) {
            if (l->state.compare_exchange_weak(s, take(s), std::memory_order_acquire))
                break;
            continue;
        }
        l->state.fetch_or(RW_SLEEPERS);
        if (can(l->state.load()))
            continue;
        host::raw_wait(&l->c, &l->m);
    }
    host::raw_unlock(&l->m);
}

/* Drops one read hold: the last reader out wakes a sleeping writer. */
void rw_read_release(KRw *l)
{
    uint64_t old = l->state.fetch_sub(RW_READ, std::memory_order_release);
    if ((old & RW_READERS) == 1 && (old & RW_SLEEPERS))
        rw_wake(l);
}

void rw_enter_read(KRw *l, krwlock_t *rwlp)
{
    uint64_t old = l->state.fetch_add(RW_READ, std::memory_order_acquire);
    if ((old & (RW_WRITE | RW_WWAITERS)) != 0) {
        /* A thread that already reads is not held back by a waiting writer. */
        bool again = holds_read(rwlp);
        if ((old & RW_WRITE) != 0 || !again) {
            rw_read_release(l);
            rw_sleep_until(
                l,
                [again](uint64_t s) {
                    return (s & RW_WRITE) == 0 && ((s & RW_WWAITERS) == 0 || again);
                },
                [](uint64_t s) { return s + RW_READ; });
        }
    }
    Rd_held.push_back(rwlp);
}

void rw_enter_write(KRw *l)
{
    uint64_t s = 0;
    if (!l->state.compare_exchange_strong(s, RW_WRITE, std::memory_order_acquire)) {
        /* Waiting writers hold new readers back (writer preference). */
        l->state.fetch_add(RW_WWAIT);
        rw_sleep_until(
            l, [](uint64_t v) { return (v & (RW_WRITE | RW_READERS)) == 0; },
            [](uint64_t v) { return v - RW_WWAIT + RW_WRITE; });
    }
    l->writer.store(me(), std::memory_order_relaxed);
}

} // namespace

void rw_init(krwlock_t *rwlp, const char *name, krw_type_t, void *)
{
    KRw *l = krw(rwlp);
    new (&l->state) std::atomic<uint64_t>(0);
    new (&l->writer) std::atomic<uint64_t>(0);
    host::raw_init(&l->m);
    host::raw_init(&l->c);
    l->name = name;
}

void rw_destroy(krwlock_t *rwlp)
{
    KRw *l = krw(rwlp);
#ifdef LW_DEBUG
    if ((l->state.load() & (RW_WRITE | RW_READERS)) != 0)
        kpanic("rw_destroy: lock %s is held", lname(l->name));
#endif
    host::raw_destroy(&l->c);
    host::raw_destroy(&l->m);
}

void rw_enter(krwlock_t *rwlp, krw_t rw)
{
    KRw *l = krw(rwlp);
    held_add(rwlp, l->name, true);
#ifdef LW_DEBUG
    if (l->writer.load() == me())
        kpanic("rw_enter: lock %s already held as writer by this thread", lname(l->name));
    if (rw == RW_WRITER && holds_read(rwlp))
        kpanic("rw_enter: RW_WRITER on lock %s held as reader by this thread", lname(l->name));
#endif
    if (rw == RW_WRITER)
        rw_enter_write(l);
    else
        rw_enter_read(l, rwlp);
}

int rw_tryenter(krwlock_t *rwlp, krw_t rw)
{
    KRw *l = krw(rwlp);
    uint64_t s = l->state.load();
    bool ok = false;
    if (rw == RW_WRITER) {
        while (!ok && (s & (RW_WRITE | RW_READERS)) == 0)
            ok = l->state.compare_exchange_weak(s, s + RW_WRITE, std::memory_order_acquire);
        if (ok)
            l->writer.store(me(), std::memory_order_relaxed);
    } else {
        while (!ok && (s & (RW_WRITE | RW_WWAITERS)) == 0)
            ok = l->state.compare_exchange_weak(s, s + RW_READ, std::memory_order_acquire);
        if (ok)
            Rd_held.push_back(rwlp);
    }
    if (ok)
        held_add(rwlp, l->name, false);
    return ok;
}

void rw_exit(krwlock_t *rwlp)
{
    KRw *l = krw(rwlp);
    held_drop(rwlp);
    if (l->writer.load(std::memory_order_relaxed) == me()) {
        l->writer.store(0, std::memory_order_relaxed);
        uint64_t old = l->state.fetch_sub(RW_WRITE, std::memory_order_release);
        if (old & RW_SLEEPERS)
            rw_wake(l);
        return;
    }
    if (!drop_read(rwlp)) {
#ifdef LW_DEBUG
        kpanic("rw_exit: lock %s is not held by this thread", lname(l->name));
#else
        if ((l->state.load() & RW_READERS) == 0)
            return;
#endif
    }
    rw_read_release(l);
}

void rw_downgrade(krwlock_t *rwlp)
{
    KRw *l = krw(rwlp);
    if (l->writer.load(std::memory_order_relaxed) != me()) {
#ifdef LW_DEBUG
        kpanic("rw_downgrade: lock %s is not held as writer by this thread", lname(l->name));
#else
        return;
#endif
    }
    l->writer.store(0, std::memory_order_relaxed);
    Rd_held.push_back(rwlp);
    /* Writer to reader in one step: no writer can come in between. */
    uint64_t old = l->state.fetch_add(RW_READ - RW_WRITE, std::memory_order_release);
    if (old & RW_SLEEPERS)
        rw_wake(l);
}

int rw_tryupgrade(krwlock_t *rwlp)
{
    KRw *l = krw(rwlp);
    if (!holds_read(rwlp))
        return 0;
    /* Only the sole reader, and never ahead of a writer already waiting. */
    uint64_t s = l->state.load();
    bool ok = false;
    while (!ok && (s & (RW_READERS | RW_WRITE | RW_WWAITERS)) == RW_READ)
        ok = l->state.compare_exchange_weak(s, s - RW_READ + RW_WRITE, std::memory_order_acquire);
    if (!ok)
        return 0;
    drop_read(rwlp);
    l->writer.store(me(), std::memory_order_relaxed);
    return 1;
}

int rw_read_locked(krwlock_t *rwlp)
{
    return (krw(rwlp)->state.load() & RW_READERS) != 0;
}

int rw_write_held(krwlock_t *rwlp)
{
    return krw(rwlp)->writer.load(std::memory_order_relaxed) == me();
}

int rw_lock_held(krwlock_t *rwlp)
{
    return (krw(rwlp)->state.load() & (RW_WRITE | RW_READERS)) != 0;
}

void cv_init(kcondvar_t *cvp, const char *name, kcv_type_t, void *)
{
    KCv *c = kcv(cvp);
    host::raw_init(&c->c);
    new (&c->gen) std::atomic<uint64_t>(0);
    c->name = name;
}

void cv_destroy(kcondvar_t *cvp)
{
    host::raw_destroy(&kcv(cvp)->c);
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
    std::unique_lock<host::Mutex> lk(K.mu);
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
    host::raw_wait(&c->c, &m->m);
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
        m->owner.store(0);
        int r = host::raw_timedwait(&c->c, &m->m, ns);
        m->owner.store(me());
        return (r == 0 || c->gen.load() != gen0) ? 1 : -1;
    }
    {
        std::lock_guard<host::Mutex> g(Twmu);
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
        host::raw_wait(&c->c, &m->m);
        m->owner.store(me());
    }
    {
        std::lock_guard<host::Mutex> g(Twmu);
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
    host::raw_signal(&c->c);
}

void cv_broadcast(kcondvar_t *cvp)
{
    KCv *c = kcv(cvp);
    c->gen++;
    host::raw_broadcast(&c->c);
}
