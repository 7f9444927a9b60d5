/*
 * Scheduling of service procedures and deferred work, and the one way the
 * kernel waits (kwait).
 *
 * Deterministic: nothing runs behind the caller's back; lw_run and waiting
 * calls run queued work on the calling thread.  Threaded: worker threads run
 * it as soon as it is queued.
 */
#include "kern.h"

#include <chrono>

namespace lwk
{

// Service procedures and deferred calls wait in two lists under K.mu, and run_one_locked takes one
// item at a time, dropping the lock while it runs. Deterministic callers reach it through lw_run
// and kwait, threaded mode mainly through worker_main. Workers sleep on K.work_cv; waiters sleep
// on K.changed, which a worker signals after each item.
void reap_messages(); /* queue.cc */

std::atomic<void (*)(int)> Work_hook{nullptr};

/* Runs one piece of work between the calls of the work hook; K.mu not held. */
template <typename F> void with_hooks(F fn)
{
    void (*h)(int) = Work_hook.load(std::memory_order_acquire);
    if (h != nullptr)
        h(0);
    fn();
    if (h != nullptr)
        h(1);
}

void notify_work_locked()
{
    if (K.sched == LW_SCHED_THREADED)
        K.work_cv.notify_one();
}

void runq_add_locked(queue_t *q)
{
    QPair *qp = qpair(q);
    if (q->q_qinfo == nullptr || q->q_qinfo->qi_srvp == nullptr || (q->q_flag & QENAB) || qp->dead)
        return;
    q->q_flag |= QENAB;
    /* A queue being served runs again when this pass ends, never twice at once. */
    if (q->q_flag & QINSERV)
        return;
    // The reference keeps the pair alive while it is listed and served; run_one_locked drops it.
    qp->refs++;
    K.runq.push_back(q);
    notify_work_locked();
}

bool run_one_locked(std::unique_lock<host::Mutex> &lk, bool drain_perims)
{
    if (drain_perims && perim_drain_one_locked(lk))
        return true;
    if (!K.runq.empty()) {
        queue_t *q = K.runq.front();
        K.runq.pop_front();
        q->q_flag &= ~QENAB;
        q->q_flag |= QINSERV;
        QPair *qp = qpair(q);
        lk.unlock();
        with_hooks([q] { perim_srv(q); });
        lk.lock();
        q->q_flag &= ~QINSERV;
        if (q->q_flag & QENAB) {
            /* Enabled again while it ran: back on the run list. */
            q->q_flag &= ~QENAB;
            runq_add_locked(q);
        }
        qpair_release_locked(qp);
        lk.unlock();
        reap_messages();
        lk.lock();
        return true;
    }
    if (!K.deferred.empty()) {
        Deferred d = K.deferred.front();
        K.deferred.pop_front();
        lk.unlock();
        with_hooks([&d] {
            ModCtx c(d.mod);
            d.fn(d.arg);
        });
        lk.lock();
        return true;
    }
    return false;
}

int kwait(std::unique_lock<host::Mutex> &lk, const std::function<bool()> &pred, clock_t deadline,
          lw_cancel_t *cancel, const char *what, bool report)
{
    for (;;) {
        // Checked first, so a wait already satisfied returns 0 even if it is also cancelled or
        // late. A negative deadline means none.
        if (pred())
            return 0;
        if (cancel != nullptr && cancel->fired.load())
            return ECANCELED;
        if (deadline >= 0 && now_locked() >= deadline)
            return ETIME;
        if (K.sched == LW_SCHED_DETERMINISTIC) {
            if (run_one_locked(lk, true))
                continue;
            if (report) {
                lk.unlock();
                kstuck(what);
                lk.lock();
            }
            // No other thread will do the work, so with nothing left to run the condition cannot
            // come true.
            return EDEADLK;
        }
        if (perim_drain_one_locked(lk))
            continue;
        if (deadline >= 0 && K.clock == LW_CLOCK_REAL) {
            // One tick is 10 ms, so 50 ticks left make 500000000 ns.
            int64_t ns = (int64_t)(deadline - now_locked()) * 10000000;
            K.changed.wait_for(lk, std::chrono::nanoseconds(ns > 0 ? ns : 0));
        } else {
            // Only a signal on K.changed ends this wait, so whoever changes what pred reads must
            // notify it.
            K.changed.wait(lk);
        }
    }
}

static void worker_main()
{
    std::unique_lock<host::Mutex> lk(K.mu);
    for (;;) {
        while (!K.stopping && K.runq.empty() && K.deferred.empty())
            K.work_cv.wait(lk);
        if (K.stopping)
            break;
        // Raised before the item leaves its list, so lw_run never sees empty lists while work is
        // still running.
        K.busy++;
        run_one_locked(lk, false);
        K.busy--;
        K.changed.notify_all();
    }
}

void workers_start(int n)
{
    for (int i = 0; i < n; i++)
        K.workers.push_back(host::thread_start(worker_main));
}

void workers_stop()
{
    {
        std::lock_guard<host::Mutex> g(K.mu);
        K.stopping = true;
        K.work_cv.notify_all();
        K.changed.notify_all();
    }
    // Joined without K.mu, which each worker needs to wake up and see K.stopping.
    for (auto &t : K.workers)
        t.join();
    K.workers.clear();
}

} // namespace lwk

using namespace lwk;

// Deterministic mode returns the number of items run; threaded mode waits until all is idle and
// returns 0.
int lw_run(void)
{
    std::unique_lock<host::Mutex> lk(K.mu);
    if (K.sched == LW_SCHED_DETERMINISTIC) {
        int n = 0;
        while (run_one_locked(lk, false))
            n++;
        return n;
    }
    while (!(K.runq.empty() && K.deferred.empty() && K.busy == 0))
        K.changed.wait(lk);
    return 0;
}

int lw_quiescent(void)
{
    std::lock_guard<host::Mutex> g(K.mu);
    return K.runq.empty() && K.deferred.empty() && K.busy == 0;
}

void lw_set_work_hook(void (*hook)(int after))
{
    Work_hook.store(hook, std::memory_order_release);
}

int lw_defer(void (*fn)(void *), void *arg, const char *module)
{
    std::lock_guard<host::Mutex> g(K.mu);
    /*
     * A thread of the host that outlives the machine (a wire's reader
     * kicking late) must not leave work for the next one: it would run
     * there, in a module record that is gone.
     */
    if (!K.booted || K.stopping)
        return ENXIO;
    Module *m = module != nullptr ? module_get(module) : cur_module(); /* K.modmu is a leaf */
    K.deferred.push_back(Deferred{fn, arg, m});
    notify_work_locked();
    return 0;
}
