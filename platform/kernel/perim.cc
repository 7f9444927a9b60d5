/*
 * Perimeters.  A D_MTPERMOD module has one exclusive perimeter: at most one
 * of its open, close, put and service procedures and callouts runs at any
 * time.  Whoever finds the perimeter held (another thread, or this thread
 * further up its own call chain) does not wait and does not re-enter: it
 * queues the work on the perimeter, and the holder runs the queued work, in
 * order, before it leaves.  So a put procedure that sends a message down to
 * a driver that answers up at once finds its answer queued, not nested.
 *
 * Synchronous entries (open, close, kernel streams) need their result: made
 * by the holder itself they run the perimeter's queued work up to and
 * including themselves; made by another thread they wait for the holder.
 */
#include "kern.h"

#include <algorithm>

namespace lwk
{

void reap_messages(); /* queue.cc */

namespace
{

/* A put or service procedure of qp starts or ends on this thread.  K.mu held. */
void procs_enter_locked(QPair *qp)
{
    qp->running++;
    T.procs.push_back(qp);
}

void procs_leave_locked(QPair *qp)
{
    qp->running--;
    T.procs.pop_back();
    if (qp->running == 0 && qp->quiesce_wait) {
        qp->quiesce_wait = false;
        K.changed.notify_all();
    }
}

void call_put(queue_t *q, mblk_t *mp)
{
    QPair *qp = qpair(q);
    std::unique_lock<host::Mutex> lk(K.mu);
    if (qp->dead) {
        lk.unlock();
        freemsg(mp);
        return;
    }
    if (q->q_flag & QPROCSOFF) {
        /* Queue processing is off: the message passes the queue by. */
        queue_t *next = q->q_next;
        lk.unlock();
        if (next != nullptr)
            put_k(next, mp);
        else
            freemsg(mp);
        return;
    }
    int (*putp)(queue_t *, mblk_t *) = q->q_qinfo != nullptr ? q->q_qinfo->qi_putp : nullptr;
    qp->refs++;
    procs_enter_locked(qp);
    Module *m = qp->mod;
    lk.unlock();
    if (putp == nullptr) {
        cmn_err(CE_WARN, "lw: message of type 0x%x for a queue without put procedure dropped\n",
                mp->b_datap->db_type);
        freemsg(mp);
    } else {
        ModCtx c(m);
        putp(q, mp);
    }
    lk.lock();
    procs_leave_locked(qp);
    qpair_release_locked(qp);
    lk.unlock();
    reap_messages();
}

void call_srv(queue_t *q)
{
    QPair *qp = qpair(q);
    std::unique_lock<host::Mutex> lk(K.mu);
    if (qp->dead || (q->q_flag & QPROCSOFF) || q->q_qinfo == nullptr ||
        q->q_qinfo->qi_srvp == nullptr)
        return;
    int (*srvp)(queue_t *) = q->q_qinfo->qi_srvp;
    qp->refs++;
    procs_enter_locked(qp);
    Module *m = qp->mod;
    lk.unlock();
    {
        ModCtx c(m);
        srvp(q);
    }
    lk.lock();
    procs_leave_locked(qp);
    qpair_release_locked(qp);
    lk.unlock();
    reap_messages();
}

void run_callout(Callout *co)
{
    std::unique_lock<host::Mutex> lk(K.mu);
    if (co->state == Callout::CANCELLED) {
        K.callouts.erase(co->id);
        delete co;
        K.changed.notify_all();
        return;
    }
    co->state = Callout::RUNNING;
    co->runner = host::self();
    lk.unlock();
    Callout *prev = T.callout;
    T.callout = co;
    {
        ModCtx c(co->mod);
        co->fn(co->arg);
    }
    T.callout = prev;
    lk.lock();
    K.callouts.erase(co->id);
    delete co;
    K.changed.notify_all();
}

/* Runs one item taken off a perimeter; K.mu not held. */
void run_item(PerimItem &it)
{
    switch (it.kind) {
    case PerimItem::PUT:
        call_put(it.q, it.mp);
        break;
    case PerimItem::SRV:
        call_srv(it.q);
        break;
    case PerimItem::CALLOUT:
        run_callout(it.co);
        return;
    case PerimItem::FUNC: {
        it.fn();
        std::lock_guard<host::Mutex> g(K.mu);
        *it.done = true;
        K.changed.notify_all();
        return;
    }
    }
    std::lock_guard<host::Mutex> g(K.mu);
    qpair_release_locked(qpair(it.q));
}

bool try_take_locked(Module *m)
{
    if (m->perim.held)
        return false;
    m->perim.held = true;
    m->perim.holder = host::self();
    T.perims.push_back(m);
    return true;
}

/* Runs everything queued on m's perimeter, then lets it go. */
void leave(Module *m)
{
    std::unique_lock<host::Mutex> lk(K.mu);
    while (!m->perim.items.empty()) {
        PerimItem it = std::move(m->perim.items.front());
        m->perim.items.pop_front();
        lk.unlock();
        run_item(it);
        lk.lock();
    }
    m->perim.held = false;
    T.perims.pop_back();
    K.changed.notify_all();
}

Module *perim_of(queue_t *q)
{
    Module *m = qpair(q)->mod;
    return (m != nullptr && m->has_perim) ? m : nullptr;
}

} // namespace

void qpair_quiesce(std::unique_lock<decltype(Kernel::mu)> &lk, QPair *qp)
{
    for (;;) {
        int mine = (int)std::count(T.procs.begin(), T.procs.end(), qp);
        if (qp->running <= mine)
            return;
        qp->quiesce_wait = true;
        K.changed.wait(lk);
    }
}

bool perim_held_by_me(Module *m)
{
    return m != nullptr && m->has_perim && m->perim.held && m->perim.holder == host::self();
}

void perim_put(queue_t *q, mblk_t *mp)
{
    std::unique_lock<host::Mutex> lk(K.mu);
    Module *m = perim_of(q);
    if (m == nullptr) {
        lk.unlock();
        call_put(q, mp);
        return;
    }
    if (!try_take_locked(m)) {
        PerimItem it(PerimItem::PUT);
        it.q = q;
        it.mp = mp;
        qpair(q)->refs++;
        m->perim.items.push_back(std::move(it));
        return;
    }
    lk.unlock();
    call_put(q, mp);
    leave(m);
}

void perim_srv(queue_t *q)
{
    std::unique_lock<host::Mutex> lk(K.mu);
    Module *m = perim_of(q);
    if (m == nullptr) {
        lk.unlock();
        call_srv(q);
        return;
    }
    if (!try_take_locked(m)) {
        PerimItem it(PerimItem::SRV);
        it.q = q;
        qpair(q)->refs++;
        m->perim.items.push_back(std::move(it));
        return;
    }
    lk.unlock();
    call_srv(q);
    leave(m);
}

void perim_callout(Callout *co)
{
    std::unique_lock<host::Mutex> lk(K.mu);
    Module *m = (co->mod != nullptr && co->mod->has_perim) ? co->mod : nullptr;
    if (m == nullptr) {
        lk.unlock();
        run_callout(co);
        return;
    }
    if (!try_take_locked(m)) {
        co->state = Callout::QUEUED;
        PerimItem it(PerimItem::CALLOUT);
        it.co = co;
        m->perim.items.push_back(std::move(it));
        return;
    }
    lk.unlock();
    run_callout(co);
    leave(m);
}

int perim_call(Module *m, const std::function<int()> &fn)
{
    if (m == nullptr || !m->has_perim) {
        ModCtx c(m);
        return fn();
    }
    std::unique_lock<host::Mutex> lk(K.mu);
    if (try_take_locked(m)) {
        lk.unlock();
        int r;
        {
            ModCtx c(m);
            r = fn();
        }
        leave(m);
        return r;
    }
    int r = 0;
    bool done = false;
    PerimItem it(PerimItem::FUNC);
    it.fn = [&r, &fn, m] {
        ModCtx c(m);
        r = fn();
    };
    it.done = &done;
    m->perim.items.push_back(std::move(it));
    if (m->perim.holder == host::self()) {
        /* We hold it further up: run its queued work, ours included, in order. */
        while (!done) {
            if (m->perim.items.empty())
                kpanic("perimeter of %s: synchronous entry lost", m->name.c_str());
            PerimItem next = std::move(m->perim.items.front());
            m->perim.items.pop_front();
            lk.unlock();
            run_item(next);
            lk.lock();
        }
        return r;
    }
    kwait(
        lk, [&done] { return done; }, -1, nullptr, "entering a perimeter");
    return r;
}

bool perim_drain_one_locked(std::unique_lock<host::Mutex> &lk)
{
    for (auto it = T.perims.rbegin(); it != T.perims.rend(); ++it) {
        Module *m = *it;
        if (m->perim.items.empty())
            continue;
        PerimItem item = std::move(m->perim.items.front());
        m->perim.items.pop_front();
        lk.unlock();
        run_item(item);
        lk.lock();
        return true;
    }
    return false;
}

} // namespace lwk
