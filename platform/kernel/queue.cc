/*
 * Queues: queue pairs, putq/getq with priority ordering, flow control with
 * water marks and back-enabling, and passing messages along a stream.
 *
 * Queue fields (q_first, q_last, q_count, q_flag) are changed under K.mu;
 * put and service procedures are called without it (perim.cc).
 */
#include "kern.h"

#include <sys/strsun.h>

#include <cstring>

namespace lwk
{
namespace
{

// Messages enter a queue through putq_locked or putbq_locked, which choose the place by priority,
// and each removal goes through unlink_msg and count_sub to keep the list and q_count in step.
// Reaching q_hiwat sets QFULL, a canput that is refused then leaves QWANTW behind, and draining
// below q_lowat turns that mark into a run of the nearest serviced queue behind. The _locked
// functions expect the caller to hold K.mu. Messages dropped under the lock are collected in a
// list and freed after it is released. Passing along a stream reads q_next under the lock, then
// calls the put procedure without it.
size_t msg_bytes(const mblk_t *mp)
{
    size_t n = 0;
    for (; mp != nullptr; mp = mp->b_cont)
        n += (size_t)(mp->b_wptr - mp->b_rptr);
    return n;
}

bool is_hipri(const mblk_t *mp)
{
    return mp->b_datap->db_type >= QPCTL;
}

void set_minfo(queue_t *q, struct qinit *qi)
{
    struct module_info *mi = qi != nullptr ? qi->qi_minfo : nullptr;
    if (mi != nullptr) {
        q->q_minpsz = mi->mi_minpsz;
        q->q_maxpsz = mi->mi_maxpsz;
        q->q_hiwat = mi->mi_hiwat;
        q->q_lowat = mi->mi_lowat;
    } else {
        q->q_minpsz = 0;
        q->q_maxpsz = INFPSZ;
        q->q_hiwat = 5120;
        q->q_lowat = 1024;
    }
}

void count_add(queue_t *q, mblk_t *mp)
{
    if (mp->b_band != 0)
        return; /* flow control is kept for band 0 only */
    q->q_count += msg_bytes(mp);
    // The message that crosses the mark is still queued: with q_hiwat 5120, a queue at 5000 bytes
    // takes 200 more, stands at 5200 and only then counts as full.
    if (q->q_count >= q->q_hiwat)
        q->q_flag |= QFULL;
}

/* Enables the nearest queue behind q that has a service procedure. */
void backenable_locked(queue_t *q)
{
    // back[0] is the neighbour behind the read queue and back[1] the one behind the write queue,
    // as q_link fills them in.
    queue_t *b = qpair(q)->back[(q->q_flag & QREADR) ? 0 : 1];
    while (b != nullptr && (b->q_qinfo == nullptr || b->q_qinfo->qi_srvp == nullptr))
        b = qpair(b)->back[(b->q_flag & QREADR) ? 0 : 1];
    if (b != nullptr) {
        b->q_flag |= QBACK;
        runq_add_locked(b);
    }
}

void count_sub(queue_t *q, mblk_t *mp)
{
    if (mp->b_band == 0) {
        size_t n = msg_bytes(mp);
        // Bytes are measured again on removal, so a message that grew while queued could exceed
        // the count; stopping at 0 keeps the unsigned value from wrapping.
        q->q_count = q->q_count >= n ? q->q_count - n : 0;
    }
    // QFULL goes as soon as the count is under the high mark, but waiting writers are woken only
    // under the low one. With marks 5120 and 1024, a drop from 5200 to 5000 lets canput succeed
    // again, yet back-enabling waits for 1023 or less.
    if (q->q_count < q->q_hiwat)
        q->q_flag &= ~QFULL;
    // The test for 0 serves queues whose q_lowat is 0, since no count is below that.
    if ((q->q_flag & QWANTW) && (q->q_count < q->q_lowat || q->q_count == 0)) {
        q->q_flag &= ~QWANTW;
        backenable_locked(q);
    }
}

void unlink_msg(queue_t *q, mblk_t *mp)
{
    if (mp->b_prev != nullptr)
        mp->b_prev->b_next = mp->b_next;
    else
        q->q_first = mp->b_next;
    if (mp->b_next != nullptr)
        mp->b_next->b_prev = mp->b_prev;
    else
        q->q_last = mp->b_prev;
    mp->b_next = mp->b_prev = nullptr;
}

/* Inserts mp in front of `before` (NULL: at the tail). */
void insert_before(queue_t *q, mblk_t *mp, mblk_t *before)
{
    if (before == nullptr) {
        mp->b_next = nullptr;
        mp->b_prev = q->q_last;
        if (q->q_last != nullptr)
            q->q_last->b_next = mp;
        else
            q->q_first = mp;
        q->q_last = mp;
        return;
    }
    mp->b_next = before;
    mp->b_prev = before->b_prev;
    if (before->b_prev != nullptr)
        before->b_prev->b_next = mp;
    else
        q->q_first = mp;
    before->b_prev = mp;
}

bool has_srv(queue_t *q)
{
    return q->q_qinfo != nullptr && q->q_qinfo->qi_srvp != nullptr;
}

} // namespace

// The caller holds K.mu. Element 0 is the read queue and element 1 the write queue; q_lwpriv leads
// from either back to the pair.
QPair *qpair_alloc(struct qinit *rinit, struct qinit *winit, Module *mod, struct lw_sh *st)
{
    QPair *qp = new QPair();
    std::memset(qp->q, 0, sizeof qp->q);
    for (int i = 0; i < 2; i++) {
        qp->q[i].q_lwpriv = qp;
        qp->q[i].q_rdq = &qp->q[0];
    }
    // QWANTR starts set, as if a reader had already found the queue empty, so the first ordinary
    // putq schedules service.
    qp->q[0].q_flag = QREADR | QUSE | QWANTR;
    qp->q[1].q_flag = QUSE | QWANTR;
    qp->st = st;
    qpair_set_qinit(qp, rinit, winit, mod);
    K.qpairs.insert(qp);
    return qp;
}

// Changes the procedures of an existing pair. Private pointers are cleared and limits reloaded,
// while queued messages, q_count and q_flag stay as they were.
void qpair_set_qinit(QPair *qp, struct qinit *rinit, struct qinit *winit, Module *mod)
{
    qp->q[0].q_qinfo = rinit;
    qp->q[1].q_qinfo = winit;
    qp->q[0].q_ptr = qp->q[1].q_ptr = nullptr;
    set_minfo(&qp->q[0], rinit);
    set_minfo(&qp->q[1], winit);
    qp->mod = mod;
}

void q_link(queue_t *from, queue_t *to)
{
    from->q_next = to;
    if (to != nullptr)
        qpair(to)->back[(to->q_flag & QREADR) ? 0 : 1] = from;
}

std::vector<mblk_t *> Reap; /* messages to free once K.mu is dropped */

// Drops one reference; the last one destroys the pair. K.mu is held here, so leftover messages go
// to Reap and the caller runs reap_messages after unlocking.
void qpair_release_locked(QPair *qp)
{
    if (--qp->refs > 0)
        return;
    for (int i = 0; i < 2; i++) {
        for (mblk_t *mp = qp->q[i].q_first; mp != nullptr;) {
            mblk_t *next = mp->b_next;
            mp->b_next = mp->b_prev = nullptr;
            Reap.push_back(mp);
            mp = next;
        }
    }
    K.qpairs.erase(qp);
    delete qp;
}

void reap_messages()
{
    std::vector<mblk_t *> v;
    {
        std::lock_guard<host::Mutex> g(K.mu);
        // Swapping takes the whole list at once, including what other threads left there, and
        // keeps freemsg outside the lock.
        v.swap(Reap);
    }
    for (mblk_t *mp : v)
        freemsg(mp);
}

// Order is high priority first, then falling bands, first come first served within each. For a
// band 1 message and a queue of high, 2, 1, 0, the scan passes the first three and inserts before
// the band 0 message. Band 0 goes straight to the tail.
void putq_locked(queue_t *q, mblk_t *mp)
{
    mblk_t *before = nullptr;
    if (is_hipri(mp)) {
        /* After the high-priority messages already queued, before all others. */
        before = q->q_first;
        while (before != nullptr && is_hipri(before))
            before = before->b_next;
    } else if (mp->b_band > 0) {
        before = q->q_first;
        while (before != nullptr && (is_hipri(before) || before->b_band >= mp->b_band))
            before = before->b_next;
    }
    insert_before(q, mp, before);
    count_add(q, mp);
    // High-priority messages schedule service even under QNOENB. Others do so only if the last
    // getq found the queue empty, because a service procedure still draining it will reach them
    // anyway.
    if (is_hipri(mp))
        runq_add_locked(q);
    else if (!(q->q_flag & QNOENB) && (q->q_flag & QWANTR))
        runq_add_locked(q);
}

mblk_t *getq_locked(queue_t *q)
{
    mblk_t *mp = q->q_first;
    if (mp == nullptr) {
        // Only a getq that finds nothing sets QWANTR; a service procedure that stops earlier must
        // be scheduled again by some other means, such as back-enabling.
        q->q_flag |= QWANTR;
        if ((q->q_flag & QWANTW) && q->q_count == 0) {
            q->q_flag &= ~QWANTW;
            backenable_locked(q);
        }
        return nullptr;
    }
    q->q_flag &= ~QWANTR;
    unlink_msg(q, mp);
    count_sub(q, mp);
    return mp;
}

// Removed messages are handed over in freed, for the caller to free once K.mu is dropped. Any flag
// but FLUSHALL takes only the types datamsg accepts.
void flushq_locked(queue_t *q, int flag, std::vector<mblk_t *> &freed)
{
    for (mblk_t *mp = q->q_first; mp != nullptr;) {
        // Read before unlink_msg, which clears b_next.
        mblk_t *next = mp->b_next;
        if (flag == FLUSHALL || datamsg(mp->b_datap->db_type)) {
            unlink_msg(q, mp);
            count_sub(q, mp);
            freed.push_back(mp);
        }
        mp = next;
    }
    // An empty queue must not stay full. With q_hiwat 0, count_sub cannot clear QFULL, as 0 is not
    // below 0.
    if (q->q_first == nullptr) {
        q->q_count = 0;
        q->q_flag &= ~QFULL;
    }
}

void put_k(queue_t *q, mblk_t *mp)
{
    perim_put(q, mp);
}

void putbq_locked(queue_t *q, mblk_t *mp)
{
    mblk_t *before = q->q_first;
    // A returned message goes ahead of its own band, hence > where putq_locked has >=: band 1 put
    // back on high, 1, 0 lands right after the high one. A high-priority message goes to the very
    // front.
    if (!is_hipri(mp)) {
        while (before != nullptr && (is_hipri(before) || before->b_band > mp->b_band))
            before = before->b_next;
    }
    insert_before(q, mp, before);
    count_add(q, mp);
    // Ordinary messages do not schedule service here. A service procedure that puts back what it
    // cannot send would otherwise be run again at once, without end.
    if (is_hipri(mp))
        runq_add_locked(q);
}

int canput_locked(queue_t *q)
{
    // Queues without a service procedure are passed over; the test falls on the first one that has
    // it, or on the last queue of the stream.
    while (q != nullptr && !has_srv(q) && q->q_next != nullptr)
        q = q->q_next;
    if (q == nullptr)
        return 1;
    if (q->q_flag & QFULL) {
        // Without this mark count_sub would never back-enable the refused writer.
        q->q_flag |= QWANTW;
        return 0;
    }
    return 1;
}

} // namespace lwk

using namespace lwk;

int putq(queue_t *q, mblk_t *mp)
{
    std::lock_guard<host::Mutex> g(K.mu);
    putq_locked(q, mp);
    return 1;
}

int putbq(queue_t *q, mblk_t *mp)
{
    std::lock_guard<host::Mutex> g(K.mu);
    putbq_locked(q, mp);
    return 1;
}

mblk_t *getq(queue_t *q)
{
    std::lock_guard<host::Mutex> g(K.mu);
    return getq_locked(q);
}

// mp must be on q. For a message with no neighbours unlink_msg sets both q_first and q_last to
// null, which would lose the whole list if mp were not its sole member.
void rmvq(queue_t *q, mblk_t *mp)
{
    std::lock_guard<host::Mutex> g(K.mu);
    unlink_msg(q, mp);
    count_sub(q, mp);
}

void flushq(queue_t *q, int flag)
{
    std::vector<mblk_t *> freed;
    {
        std::lock_guard<host::Mutex> g(K.mu);
        flushq_locked(q, flag, freed);
    }
    for (mblk_t *mp : freed)
        freemsg(mp);
}

void flushband(queue_t *q, unsigned char pri, int flag)
{
    if (pri == 0) {
        flushq(q, flag);
        return;
    }
    std::vector<mblk_t *> freed;
    {
        std::lock_guard<host::Mutex> g(K.mu);
        for (mblk_t *mp = q->q_first; mp != nullptr;) {
            mblk_t *next = mp->b_next;
            if (mp->b_band == pri && (flag == FLUSHALL || datamsg(mp->b_datap->db_type))) {
                unlink_msg(q, mp);
                count_sub(q, mp);
                freed.push_back(mp);
            }
            mp = next;
        }
    }
    for (mblk_t *mp : freed)
        freemsg(mp);
}

int qsize(queue_t *q)
{
    std::lock_guard<host::Mutex> g(K.mu);
    int n = 0;
    for (mblk_t *mp = q->q_first; mp != nullptr; mp = mp->b_next)
        n++;
    return n;
}

void qenable(queue_t *q)
{
    std::lock_guard<host::Mutex> g(K.mu);
    runq_add_locked(q);
}

void noenable(queue_t *q)
{
    std::lock_guard<host::Mutex> g(K.mu);
    q->q_flag |= QNOENB;
}

// Only lifts the ban; messages queued meanwhile are not scheduled by this call.
void enableok(queue_t *q)
{
    std::lock_guard<host::Mutex> g(K.mu);
    q->q_flag &= ~QNOENB;
}

queue_t *backq(queue_t *q)
{
    std::lock_guard<host::Mutex> g(K.mu);
    return qpair(q)->back[(q->q_flag & QREADR) ? 0 : 1];
}

void qprocson(queue_t *rq)
{
    std::lock_guard<host::Mutex> g(K.mu);
    RD(rq)->q_flag &= ~QPROCSOFF;
    WR(rq)->q_flag &= ~QPROCSOFF;
}

/* Nothing new starts in the pair, and what runs there on other threads ends before we return. */
void qprocsoff(queue_t *rq)
{
    std::unique_lock<host::Mutex> lk(K.mu);
    // Both flags are set before the wait, so that no new call can start while the running ones
    // finish.
    RD(rq)->q_flag |= QPROCSOFF;
    WR(rq)->q_flag |= QPROCSOFF;
    qpair_quiesce(lk, qpair(rq));
}

void put(queue_t *q, mblk_t *mp)
{
    put_k(q, mp);
}

void putnext(queue_t *q, mblk_t *mp)
{
    queue_t *next;
    {
        std::lock_guard<host::Mutex> g(K.mu);
        next = q->q_next;
    }
    if (next == nullptr) {
        /* The end of the stream: nobody to take it. */
        freemsg(mp);
        return;
    }
    put_k(next, mp);
}

void qreply(queue_t *q, mblk_t *mp)
{
    putnext(OTHERQ(q), mp);
}

int canput(queue_t *q)
{
    std::lock_guard<host::Mutex> g(K.mu);
    return canput_locked(q);
}

int canputnext(queue_t *q)
{
    queue_t *next;
    {
        std::lock_guard<host::Mutex> g(K.mu);
        next = q->q_next;
    }
    // With no next queue the answer is yes, as putnext frees the message there. The lock is
    // dropped before canput, so the answer can be out of date by the time it is used.
    return next == nullptr ? 1 : canput(next);
}

int bcanputnext(queue_t *q, unsigned char band)
{
    // Other bands are not counted in q_count, so they are never held back.
    return band == 0 ? canputnext(q) : 1;
}

// Returns null for data and protocol types or when allocation fails, which the callers report as 0
// with nothing sent. The parameter is cut to one byte: 0x1ff is sent as 0xff.
static mblk_t *ctl_msg(int type, int param, bool one)
{
    if (type == M_DATA || type == M_PROTO || type == M_PCPROTO)
        return nullptr;
    mblk_t *mp = allocb(1, BPRI_HI);
    if (mp == nullptr)
        return nullptr;
    mp->b_datap->db_type = (unsigned char)type;
    if (one)
        *mp->b_wptr++ = (unsigned char)param;
    return mp;
}

int putctl(queue_t *q, int type)
{
    mblk_t *mp = ctl_msg(type, 0, false);
    if (mp == nullptr)
        return 0;
    put(q, mp);
    return 1;
}

int putctl1(queue_t *q, int type, int param)
{
    mblk_t *mp = ctl_msg(type, param, true);
    if (mp == nullptr)
        return 0;
    put(q, mp);
    return 1;
}

int putnextctl(queue_t *q, int type)
{
    mblk_t *mp = ctl_msg(type, 0, false);
    if (mp == nullptr)
        return 0;
    putnext(q, mp);
    return 1;
}

int putnextctl1(queue_t *q, int type, int param)
{
    mblk_t *mp = ctl_msg(type, param, true);
    if (mp == nullptr)
        return 0;
    putnext(q, mp);
    return 1;
}

// Turns the request itself into the answer, so mp must begin with an iocblk, and it is given away
// by qreply.
void miocack(queue_t *wq, mblk_t *mp, int count, int rval)
{
    struct iocblk *ioc = reinterpret_cast<struct iocblk *>(mp->b_rptr);
    mp->b_datap->db_type = M_IOCACK;
    // A negative count would become a huge size_t.
    ioc->ioc_count = (size_t)(count < 0 ? 0 : count);
    ioc->ioc_error = 0;
    ioc->ioc_rval = rval;
    qreply(wq, mp);
}

void miocnak(queue_t *wq, mblk_t *mp, int count, int error)
{
    struct iocblk *ioc = reinterpret_cast<struct iocblk *>(mp->b_rptr);
    mp->b_datap->db_type = M_IOCNAK;
    ioc->ioc_count = (size_t)(count < 0 ? 0 : count);
    // A refusal must carry an error, so 0 is replaced by EINVAL.
    ioc->ioc_error = error != 0 ? error : EINVAL;
    ioc->ioc_rval = -1;
    qreply(wq, mp);
}
