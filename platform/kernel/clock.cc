/*
 * The kernel clock (hz 100) and callouts.
 *
 * Virtual clock: lbolt is K.vnow and moves only in advance_to (lw_advance,
 * delay).  Real clock: lbolt follows the monotonic clock and a timer thread
 * fires due callouts.  Pending callouts are ordered by (deadline, arming
 * sequence), which is the order they fire in.
 */
#include "kern.h"

#include <sys/ddi.h>

#include <chrono>
#include <ctime>

namespace lwk
{

void timed_waiters_wake(); /* ksynch.cc */

// Caller holds K.mu. A tick is 10 ms, so 25 ms after the clock was reset the real clock reads 2.
clock_t now_locked()
{
    if (K.clock == LW_CLOCK_VIRTUAL)
        return K.vnow;
    return (clock_t)((host::mono_ns() - K.real_start_ns) / 10000000);
}

void clock_reset()
{
    K.vnow = 0;
    K.real_start_ns = host::mono_ns();
}

// Deletes through K.callouts because a callout leaves K.pending before it fires; K.pending points
// at the same records and is only cleared.
void callouts_free_all()
{
    for (auto &e : K.callouts)
        delete e.second;
    K.callouts.clear();
    K.pending.clear();
}

// A count of 0 or less becomes 1, so a callout is never due on the tick that armed it: at tick
// 100, ticks 0 gives deadline 101.
static timeout_id_t arm(void (*fn)(void *), void *arg, clock_t ticks, Module *m)
{
    std::lock_guard<host::Mutex> g(K.mu);
    Callout *co = new Callout();
    co->id = K.next_callout_id++;
    co->seq = K.next_callout_seq++;
    co->when = now_locked() + (ticks > 0 ? ticks : 1);
    co->fn = fn;
    co->arg = arg;
    co->mod = m;
    co->state = Callout::PENDING;
    K.pending.emplace(std::make_pair(co->when, co->seq), co);
    K.callouts.emplace(co->id, co);
    // The timer thread may be asleep until a later deadline, or with none at all; waking it makes
    // it look at the new head.
    K.timer_cv.notify_all();
    // The handle is the id, not the address, so a stale one finds nothing in untimeout instead of
    // a freed record.
    return reinterpret_cast<timeout_id_t>(static_cast<uintptr_t>(co->id));
}

timeout_id_t ktimeout(void (*fn)(void *), void *arg, clock_t ticks)
{
    return arm(fn, arg, ticks, nullptr);
}

/* Lets the work that a callout queued run before the next one fires. */
static void settle(std::unique_lock<host::Mutex> &lk, bool from_delay)
{
    // Here the calling thread runs the queued work itself. With worker threads it waits until they
    // are idle, except from delay, whose caller may itself be work that has to finish first.
    if (K.sched == LW_SCHED_DETERMINISTIC) {
        while (run_one_locked(lk, false))
            ;
    } else if (!from_delay) {
        while (!(K.runq.empty() && K.deferred.empty() && K.busy == 0))
            K.changed.wait(lk);
    }
}

// Moves from deadline to deadline, not straight to the target. From tick 100 to 110 with callouts
// at 103 and 105, the clock reads 103 at the first, 105 at the second, then 110. One that re-arms
// itself for 108 also fires in this call.
int advance_to(clock_t target, bool from_delay)
{
    std::unique_lock<host::Mutex> lk(K.mu);
    if (K.clock != LW_CLOCK_VIRTUAL)
        return EINVAL;
    for (;;) {
        // Looked up afresh on each pass, since callouts are armed and cancelled while the lock is
        // dropped.
        auto it = K.pending.begin();
        if (it == K.pending.end() || it->first.first > target)
            break;
        Callout *co = it->second;
        K.pending.erase(it);
        // The clock may already be past this deadline if a callout called delay and so advanced
        // it; it must not go back.
        if (K.vnow < co->when)
            K.vnow = co->when;
        K.changed.notify_all();
        // Dropped because the callout's function may call timeout or read the clock, which take
        // K.mu.
        lk.unlock();
        timed_waiters_wake();
        perim_callout(co);
        lk.lock();
        settle(lk, from_delay);
    }
    if (K.vnow < target)
        K.vnow = target;
    K.changed.notify_all();
    lk.unlock();
    timed_waiters_wake();
    lk.lock();
    settle(lk, from_delay);
    return 0;
}

static void timer_main()
{
    std::unique_lock<host::Mutex> lk(K.mu);
    while (!K.stopping) {
        auto it = K.pending.begin();
        if (it == K.pending.end()) {
            K.timer_cv.wait(lk);
            continue;
        }
        clock_t now = now_locked();
        if (it->first.first > now) {
            // Deadline 7 at tick 4 waits 30 ms. Waking early is harmless, as the loop compares the
            // head with the clock again.
            K.timer_cv.wait_for(lk, std::chrono::milliseconds(10 * (it->first.first - now)));
            continue;
        }
        Callout *co = it->second;
        K.pending.erase(it);
        lk.unlock();
        perim_callout(co);
        lk.lock();
    }
}

void timer_start()
{
    K.timer = host::thread_start(timer_main);
}

// Call without K.mu, which the timer thread needs in order to see the flag and leave. On the
// virtual clock no thread was started and there is nothing to join.
void timer_stop()
{
    {
        std::lock_guard<host::Mutex> g(K.mu);
        K.stopping = true;
        K.timer_cv.notify_all();
    }
    if (K.timer.joinable())
        K.timer.join();
}

} // namespace lwk

using namespace lwk;

clock_t ddi_get_lbolt(void)
{
    std::lock_guard<host::Mutex> g(K.mu);
    return now_locked();
}

time_t ddi_get_time(void)
{
    std::lock_guard<host::Mutex> g(K.mu);
    if (K.clock == LW_CLOCK_VIRTUAL)
        return K.epoch + K.vnow / hz;
    return host::wall_time();
}

hrtime_t gethrtime(void)
{
    std::lock_guard<host::Mutex> g(K.mu);
    if (K.clock == LW_CLOCK_VIRTUAL)
        return (hrtime_t)K.vnow * 10000000;
    return (hrtime_t)(host::mono_ns() - K.real_start_ns);
}

void uniqtime(struct timeval *tv)
{
    std::lock_guard<host::Mutex> g(K.mu);
    if (K.clock == LW_CLOCK_VIRTUAL) {
        tv->tv_sec = K.epoch + K.vnow / hz;
        // Tick 250 gives 2 seconds past the epoch and 500000 microseconds.
        tv->tv_usec = (suseconds_t)((K.vnow % hz) * 10000);
        return;
    }
    int64_t sec, usec;
    host::wall_time_us(&sec, &usec);
    tv->tv_sec = (time_t)sec;
    tv->tv_usec = (suseconds_t)usec;
}

// Rounds up so that a wait is never shorter than asked: 1 microsecond is 1 tick, 10001 are 2.
clock_t drv_usectohz(clock_t microsecs)
{
    if (microsecs <= 0)
        return 0;
    return (microsecs + 9999) / 10000;
}

clock_t drv_hztousec(clock_t ticks)
{
    return ticks * 10000;
}

int drv_getparm(unsigned int parm, void *valuep)
{
    switch (parm) {
    case LBOLT:
        *static_cast<clock_t *>(valuep) = ddi_get_lbolt();
        return 0;
    case TIME:
        *static_cast<time_t *>(valuep) = ddi_get_time();
        return 0;
    default:
        return -1;
    }
}

timeout_id_t lw_timeout(void (*func)(void *), void *arg, clock_t ticks, const char *module)
{
    return arm(func, arg, ticks, charge_module(module));
}

// Returns the ticks left when it cancels a pending callout, 0 when it cancels one queued on a
// perimeter, and -1 when the id is unknown, already cancelled or running.
clock_t untimeout(timeout_id_t id)
{
    uint64_t key = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(id));
    std::unique_lock<host::Mutex> lk(K.mu);
    auto it = K.callouts.find(key);
    if (it == K.callouts.end())
        return -1;
    Callout *co = it->second;
    switch (co->state) {
    case Callout::PENDING: {
        clock_t left = co->when - now_locked();
        K.pending.erase(std::make_pair(co->when, co->seq));
        K.callouts.erase(it);
        delete co;
        // On the real clock the deadline can pass before the timer thread takes the callout, hence
        // the floor of 0.
        return left > 0 ? left : 0;
    }
    case Callout::QUEUED:
        /* Waiting on a held perimeter: dropped when its turn comes. */
        co->state = Callout::CANCELLED;
        return 0;
    case Callout::CANCELLED:
        return -1;
    case Callout::RUNNING:
        break;
    }
    /* Running now.  Never wait for ourselves, nor on a perimeter. */
    if (co->runner == host::self() || (co->mod != nullptr && co->mod->has_perim))
        return -1;
    // Waits on the id, not on co, which may be freed during the wait.
    K.changed.wait(lk, [key] { return K.callouts.find(key) == K.callouts.end(); });
    return -1;
}

void delay(clock_t ticks)
{
    if (ticks <= 0)
        return;
    enum lw_clock c;
    clock_t target;
    {
        std::lock_guard<host::Mutex> g(K.mu);
        c = K.clock;
        target = now_locked() + ticks;
    }
    // On the virtual clock the caller moves time itself, so callouts due in the interval fire
    // inside this call.
    if (c == LW_CLOCK_VIRTUAL)
        advance_to(target, true);
    else
        host::sleep_ns((int64_t)ticks * 10000000);
}

int lw_advance(clock_t ticks)
{
    clock_t target;
    {
        std::lock_guard<host::Mutex> g(K.mu);
        if (K.clock != LW_CLOCK_VIRTUAL || ticks < 0)
            return EINVAL;
        target = K.vnow + ticks;
    }
    return advance_to(target, false);
}

int lw_advance_to(clock_t when)
{
    return advance_to(when, false);
}

clock_t lw_now(void)
{
    return ddi_get_lbolt();
}

clock_t lw_next_callout(void)
{
    std::lock_guard<host::Mutex> g(K.mu);
    return K.pending.empty() ? -1 : K.pending.begin()->first.first;
}

// A null module counts every callout, including those armed without a module. Callouts queued on a
// perimeter count too, as they have yet to run.
int lw_pending_callouts(const char *module)
{
    std::lock_guard<host::Mutex> g(K.mu);
    int n = 0;
    for (auto &e : K.callouts) {
        Callout *co = e.second;
        if (co->state == Callout::CANCELLED || co->state == Callout::RUNNING)
            continue;
        if (co->mod == nullptr && module != nullptr)
            continue;
        if (module == nullptr || co->mod->name == module)
            n++;
    }
    return n;
}
