/*
 * Stream heads: opening and closing streams, I_STR ioctls (one at a time,
 * with credentials and time-outs), multiplexor links, putmsg and getmsg.
 *
 * A stream is two queue pairs: the stream head's and the driver's.  The head
 * read queue keeps the messages a reader has not taken yet; the head write
 * queue's service procedure only wakes writers held back by flow control
 * (it is back-enabled when the driver's write queue drains).  A stream linked
 * beneath a multiplexor keeps its pairs, but its head pair takes the
 * multiplexor's lower qinit (and perimeter) until it is unlinked.
 */
#include "kern.h"

#include <sys/kstr.h>
#include <sys/strsun.h>

#include <algorithm>
#include <cstring>

namespace lwk
{
namespace
{

int sth_rput(queue_t *q, mblk_t *mp);
int sth_wput(queue_t *q, mblk_t *mp);
int sth_wsrv(queue_t *q);

struct module_info Sth_minfo = {0, "strhead", 0, INFPSZ, 5120, 1024};
struct qinit Sth_rinit = {sth_rput, nullptr, nullptr, nullptr, nullptr, &Sth_minfo, nullptr};
struct qinit Sth_winit = {sth_wput, sth_wsrv, nullptr, nullptr, nullptr, &Sth_minfo, nullptr};

/* Default and "link" time-outs of ioctls, in seconds. */
constexpr int STR_DEFAULT_TIMOUT = 15;

lw_sh *stream_of(queue_t *q)
{
    return qpair(q)->st;
}

/* Frees a stream record once nothing refers to it any longer.  K.mu held. */
void sh_maybe_free_locked(lw_sh *st)
{
    if (st->closed && st->pins == 0) {
        auto it = std::find(K.streams.begin(), K.streams.end(), st);
        if (it != K.streams.end())
            K.streams.erase(it);
        delete st;
    }
}

/* Tears down the queues of a stream that is closed or never opened.  K.mu held. */
void sh_teardown_locked(lw_sh *st, std::vector<mblk_t *> &freed)
{
    for (QPair *qp : {st->head, st->drv}) {
        if (qp == nullptr)
            continue;
        for (int i = 0; i < 2; i++) {
            qp->q[i].q_flag |= QPROCSOFF;
            flushq_locked(&qp->q[i], FLUSHALL, freed);
        }
        qp->dead = true;
        qpair_release_locked(qp);
    }
    st->head = st->drv = nullptr;
    st->closed = true;
}

/* Builds the M_IOCTL of an ioctl.  Kernel allocation: it never fails. */
mblk_t *ioc_build(lw_ioc *ioc)
{
    mblk_t *mp = allocb_k(sizeof(struct iocblk), M_IOCTL);
    struct iocblk *iocp = reinterpret_cast<struct iocblk *>(mp->b_rptr);
    std::memset(iocp, 0, sizeof *iocp);
    iocp->ioc_cmd = ioc->cmd;
    iocp->ioc_cr = ioc->cr;
    iocp->ioc_id = ioc->id;
    iocp->ioc_flag = IOC_NATIVE;
    iocp->ioc_count = ioc->data.size();
    mp->b_wptr += sizeof *iocp;
    if (!ioc->data.empty()) {
        mblk_t *dp = allocb_k(ioc->data.size(), M_DATA);
        std::memcpy(dp->b_wptr, ioc->data.data(), ioc->data.size());
        dp->b_wptr += ioc->data.size();
        mp->b_cont = dp;
    }
    return mp;
}

/* Sends the ioctl that holds the stream's slot.  K.mu not held. */
void ioc_send(lw_ioc *ioc)
{
    mblk_t *mp;
    queue_t *wq;
    {
        std::lock_guard<std::mutex> g(K.mu);
        lw_sh *st = ioc->st;
        if (st->head == nullptr || ioc->state != lw_ioc::WAIT_SLOT || st->ioc_cur != ioc)
            return;
        mp = ioc->msg != nullptr ? ioc->msg : ioc_build(ioc);
        ioc->msg = nullptr;
        ioc->state = lw_ioc::SENT;
        wq = &st->head->q[1];
    }
    putnext(wq, mp);
}

/*
 * Ends the ioctl that holds the slot and hands the slot to the next waiting
 * one, which the caller sends once K.mu is dropped.
 */
lw_ioc *ioc_finish_locked(lw_ioc *ioc, int result)
{
    lw_sh *st = ioc->st;
    ioc->state = lw_ioc::DONE;
    ioc->result = result;
    K.changed.notify_all();
    if (st->ioc_cur != ioc)
        return nullptr;
    st->ioc_cur = nullptr;
    while (!st->ioc_wait.empty()) {
        lw_ioc *next = st->ioc_wait.front();
        st->ioc_wait.pop_front();
        if (next->state == lw_ioc::WAIT_SLOT) {
            st->ioc_cur = next;
            return next;
        }
    }
    return nullptr;
}

void ioc_timeout(void *arg)
{
    lw_ioc *ioc = static_cast<lw_ioc *>(arg);
    lw_ioc *next = nullptr;
    {
        std::lock_guard<std::mutex> g(K.mu);
        ioc->timer = nullptr;
        if (ioc->state == lw_ioc::DONE)
            return;
        lw_sh *st = ioc->st;
        if (st->ioc_cur == ioc) {
            next = ioc_finish_locked(ioc, ETIME);
        } else {
            auto it = std::find(st->ioc_wait.begin(), st->ioc_wait.end(), ioc);
            if (it != st->ioc_wait.end())
                st->ioc_wait.erase(it);
            ioc->state = lw_ioc::DONE;
            ioc->result = ETIME;
            K.changed.notify_all();
        }
    }
    if (next != nullptr)
        ioc_send(next);
}

lw_ioc *ioc_new(lw_sh *st, int cmd, const void *data, int len, cred_t *cr)
{
    lw_ioc *ioc = new lw_ioc();
    ioc->st = st;
    ioc->cmd = cmd;
    if (data != nullptr && len > 0)
        ioc->data.assign(static_cast<const unsigned char *>(data),
                         static_cast<const unsigned char *>(data) + len);
    ioc->cr = cr != nullptr ? cr : kcred;
    ioc->id = K.next_ioc_id++;
    return ioc;
}

/* Queues the ioctl for the stream's slot, sending it at once when free. */
void ioc_start(lw_ioc *ioc, int timout)
{
    if (timout != INFTIM) {
        int secs = timout > 0 ? timout : STR_DEFAULT_TIMOUT;
        ioc->timer = ktimeout(ioc_timeout, ioc, (clock_t)secs * hz);
    }
    bool now;
    {
        std::lock_guard<std::mutex> g(K.mu);
        lw_sh *st = ioc->st;
        st->pins++;
        if (st->closed || st->head == nullptr) {
            ioc->state = lw_ioc::DONE;
            ioc->result = ENXIO;
            return;
        }
        now = st->ioc_cur == nullptr;
        if (now)
            st->ioc_cur = ioc;
        else
            st->ioc_wait.push_back(ioc);
    }
    if (now)
        ioc_send(ioc);
}

/* Gives up an ioctl (done or not) and frees it. */
void ioc_release(lw_ioc *ioc)
{
    lw_ioc *next = nullptr;
    timeout_id_t timer;
    {
        std::lock_guard<std::mutex> g(K.mu);
        lw_sh *st = ioc->st;
        if (ioc->state != lw_ioc::DONE) {
            ioc->abandoned = true;
            if (st->ioc_cur == ioc) {
                next = ioc_finish_locked(ioc, ECANCELED);
            } else {
                auto it = std::find(st->ioc_wait.begin(), st->ioc_wait.end(), ioc);
                if (it != st->ioc_wait.end())
                    st->ioc_wait.erase(it);
                ioc->state = lw_ioc::DONE;
            }
        }
        timer = ioc->timer;
        ioc->timer = nullptr;
    }
    if (timer != nullptr)
        untimeout(timer);
    if (next != nullptr)
        ioc_send(next);
    std::lock_guard<std::mutex> g(K.mu);
    if (ioc->msg != nullptr)
        Reap.push_back(ioc->msg);
    lw_sh *st = ioc->st;
    st->pins--;
    sh_maybe_free_locked(st);
    delete ioc;
}

/* Waits for an ioctl; 0 when it is done (see ioc->result). */
int ioc_wait(lw_ioc *ioc, lw_cancel_t *cancel, const char *what, bool report)
{
    std::unique_lock<std::mutex> lk(K.mu);
    ioc->st->waiting++;
    int r = kwait(
        lk, [ioc] { return ioc->state == lw_ioc::DONE; }, -1, cancel, what, report);
    ioc->st->waiting--;
    return r;
}

void ioc_answer(lw_sh *st, mblk_t *mp)
{
    struct iocblk *iocp = reinterpret_cast<struct iocblk *>(mp->b_rptr);
    lw_ioc *next = nullptr;
    bool matched = false;
    timeout_id_t timer = nullptr;
    if (MBLKL(mp) >= sizeof(struct iocblk)) {
        std::lock_guard<std::mutex> g(K.mu);
        lw_ioc *ioc = st->ioc_cur;
        if (ioc != nullptr && ioc->state == lw_ioc::SENT && ioc->id == iocp->ioc_id) {
            matched = true;
            int result = 0;
            if (mp->b_datap->db_type == M_IOCNAK) {
                result = iocp->ioc_error != 0 ? iocp->ioc_error : EINVAL;
            } else {
                size_t want = iocp->ioc_count == TRANSPARENT ? 0 : iocp->ioc_count;
                for (mblk_t *bp = mp->b_cont; bp != nullptr && ioc->reply.size() < want;
                     bp = bp->b_cont) {
                    size_t n = std::min(MBLKL(bp), want - ioc->reply.size());
                    ioc->reply.insert(ioc->reply.end(), bp->b_rptr, bp->b_rptr + n);
                }
            }
            ioc->rval = iocp->ioc_rval;
            timer = ioc->timer;
            ioc->timer = nullptr;
            next = ioc_finish_locked(ioc, result);
        }
    }
    (void)matched; /* an answer nobody waits for (late, abandoned) is dropped */
    freemsg(mp);
    if (timer != nullptr)
        untimeout(timer);
    if (next != nullptr)
        ioc_send(next);
}

int sth_rput(queue_t *q, mblk_t *mp)
{
    lw_sh *st = stream_of(q);
    switch (mp->b_datap->db_type) {
    case M_DATA:
    case M_PROTO:
    case M_PCPROTO: {
        std::lock_guard<std::mutex> g(K.mu);
        putq_locked(q, mp);
        K.changed.notify_all();
        return 0;
    }
    case M_IOCACK:
    case M_IOCNAK:
        ioc_answer(st, mp);
        return 0;
    case M_FLUSH: {
        unsigned char flag = MBLKL(mp) > 0 ? *mp->b_rptr : 0;
        if (flag & FLUSHR)
            flushq(q, FLUSHDATA);
        if (flag & FLUSHW) {
            *mp->b_rptr &= ~FLUSHR;
            flushq(WR(q), FLUSHDATA);
            qreply(q, mp);
        } else {
            freemsg(mp);
        }
        return 0;
    }
    case M_ERROR: {
        unsigned char rerr = 0, werr = 0;
        if (MBLKL(mp) >= 2) {
            rerr = mp->b_rptr[0];
            werr = mp->b_rptr[1];
        } else if (MBLKL(mp) == 1) {
            rerr = werr = mp->b_rptr[0];
        }
        lw_ioc *next = nullptr;
        {
            std::lock_guard<std::mutex> g(K.mu);
            /* 0xff (NOERROR) leaves a side as it is; 0 clears it. */
            if (rerr != 0xff)
                st->rerror = rerr;
            if (werr != 0xff)
                st->werror = werr;
            if (st->werror != 0 && st->ioc_cur != nullptr && st->ioc_cur->state == lw_ioc::SENT)
                next = ioc_finish_locked(st->ioc_cur, st->werror);
            K.changed.notify_all();
        }
        freemsg(mp);
        if (next != nullptr)
            ioc_send(next);
        return 0;
    }
    case M_HANGUP: {
        std::lock_guard<std::mutex> g(K.mu);
        st->hangup = true;
        K.changed.notify_all();
        Reap.push_back(mp);
        return 0;
    }
    case M_UNHANGUP: {
        std::lock_guard<std::mutex> g(K.mu);
        st->hangup = false;
        K.changed.notify_all();
        Reap.push_back(mp);
        return 0;
    }
    case M_SETOPTS:
        if (MBLKL(mp) >= sizeof(struct stroptions)) {
            struct stroptions *so = reinterpret_cast<struct stroptions *>(mp->b_rptr);
            std::lock_guard<std::mutex> g(K.mu);
            if (so->so_flags & SO_HIWAT)
                q->q_hiwat = so->so_hiwat;
            if (so->so_flags & SO_LOWAT)
                q->q_lowat = so->so_lowat;
        }
        freemsg(mp);
        return 0;
    case M_COPYIN:
    case M_COPYOUT: {
        /* Only I_STR ioctls come from here: a transparent copy request fails. */
        struct copyresp *cp = reinterpret_cast<struct copyresp *>(mp->b_rptr);
        if (MBLKL(mp) < sizeof(struct copyresp)) {
            freemsg(mp);
            return 0;
        }
        mp->b_datap->db_type = M_IOCDATA;
        cp->cp_rval = (caddr_t)1;
        freemsg(unlinkb(mp));
        qreply(q, mp);
        return 0;
    }
    case M_IOCTL:
        /* Nobody above a stream head can answer it. */
        if (MBLKL(mp) >= sizeof(struct iocblk)) {
            miocnak(q, mp, 0, EINVAL);
            return 0;
        }
        freemsg(mp);
        return 0;
    default:
        freemsg(mp);
        return 0;
    }
}

int sth_wput(queue_t *q, mblk_t *mp)
{
    putnext(q, mp);
    return 0;
}

int sth_wsrv(queue_t *)
{
    /* Back-enabled: the queue below drained, writers may go on. */
    std::lock_guard<std::mutex> g(K.mu);
    K.changed.notify_all();
    return 0;
}

lw_sh *sh_alloc_locked(Driver *d, minor_t minor, bool clone)
{
    lw_sh *st = new lw_sh();
    st->driver = d;
    st->dev = makedevice(d->major, minor);
    st->clone = clone;
    st->head = qpair_alloc(&Sth_rinit, &Sth_winit, nullptr, st);
    st->drv = qpair_alloc(d->str->st_rdinit, d->str->st_wrinit, d->mod, st);
    st->head->q[0].q_flag |= QISHEAD;
    st->head->q[1].q_flag |= QISHEAD;
    st->drv->q[0].q_flag |= QISDRV | QPROCSOFF;
    st->drv->q[1].q_flag |= QISDRV | QPROCSOFF | QEND;
    q_link(&st->head->q[1], &st->drv->q[1]);
    q_link(&st->drv->q[0], &st->head->q[0]);
    st->opening = true;
    K.streams.push_back(st);
    return st;
}

int call_open(lw_sh *st, dev_t *devp, int oflag, int sflag, cred_t *cr)
{
    Driver *d = st->driver;
    queue_t *rq = &st->drv->q[0];
    auto open = d->str->st_rdinit->qi_qopen;
    if (open == nullptr)
        return ENXIO;
    return perim_call(d->mod, [&] { return open(rq, devp, oflag, sflag, cr); });
}

void free_msgs(std::vector<mblk_t *> &v)
{
    for (mblk_t *mp : v)
        freemsg(mp);
    v.clear();
}

/* Restores the stream head of a stream that leaves a multiplexor.  K.mu held. */
void undo_link_locked(Link *l, std::vector<lw_sh *> &to_close)
{
    lw_sh *lower = l->lower;
    if (lower->head != nullptr)
        qpair_set_qinit(lower->head, &Sth_rinit, &Sth_winit, nullptr);
    lower->below = nullptr;
    auto it = std::find(K.links.begin(), K.links.end(), l);
    if (it != K.links.end())
        K.links.erase(it);
    delete l;
    if (lower->refs == 0 && !lower->closing && !lower->closed)
        to_close.push_back(lower);
    K.changed.notify_all();
}

mblk_t *link_msg(int cmd, lw_ioc *ioc, queue_t *qtop, queue_t *qbot, int muxid)
{
    mblk_t *mp = allocb_k(sizeof(struct iocblk), M_IOCTL);
    struct iocblk *iocp = reinterpret_cast<struct iocblk *>(mp->b_rptr);
    std::memset(iocp, 0, sizeof *iocp);
    iocp->ioc_cmd = cmd;
    iocp->ioc_cr = ioc->cr;
    iocp->ioc_id = ioc->id;
    iocp->ioc_count = sizeof(struct linkblk);
    mp->b_wptr += sizeof *iocp;
    mblk_t *dp = allocb_k(sizeof(struct linkblk), M_DATA);
    struct linkblk *lb = reinterpret_cast<struct linkblk *>(dp->b_wptr);
    lb->l_qtop = qtop;
    lb->l_qbot = qbot;
    lb->l_index = muxid;
    dp->b_wptr += sizeof *lb;
    mp->b_cont = dp;
    return mp;
}

/*
 * Sends I_UNLINK/I_PUNLINK for one link through ctl and waits for the
 * driver.  Returns the driver's answer (0 or its error); EDEADLK/ETIME when
 * no answer came.
 */
int unlink_one(lw_sh *ctl, Link *l, cred_t *cr, int timout, bool report)
{
    int cmd = l->persistent ? I_PUNLINK : I_UNLINK;
    lw_ioc *ioc = ioc_new(ctl, cmd, nullptr, 0, cr);
    {
        std::lock_guard<std::mutex> g(K.mu);
        queue_t *qtop = (!l->persistent && ctl->drv != nullptr) ? &ctl->drv->q[1] : nullptr;
        queue_t *qbot = l->lower->head != nullptr ? &l->lower->head->q[1] : nullptr;
        ioc->msg = link_msg(cmd, ioc, qtop, qbot, l->muxid);
    }
    ioc_start(ioc, timout);
    int r = ioc_wait(ioc, nullptr, cmd == I_PUNLINK ? "I_PUNLINK" : "I_UNLINK", report);
    if (r == 0)
        r = ioc->result;
    ioc_release(ioc);
    return r;
}

void close_last(lw_sh *st);

void close_streams(std::vector<lw_sh *> &v)
{
    for (lw_sh *s : v)
        close_last(s);
    v.clear();
}

/* Closes a stream that no descriptor holds and no multiplexor links. */
void close_last(lw_sh *st)
{
    std::vector<Link *> mine;
    {
        std::lock_guard<std::mutex> g(K.mu);
        if (st->closing || st->closed)
            return;
        st->closing = true;
        for (Link *l : K.links)
            if (l->ctl == st && !l->persistent && !l->busy) {
                l->busy = true;
                mine.push_back(l);
            }
    }
    /* Lower streams linked through this one with I_LINK go, whatever the driver says. */
    std::vector<lw_sh *> to_close;
    for (Link *l : mine) {
        unlink_one(st, l, st->cr != nullptr ? st->cr : kcred, STR_DEFAULT_TIMOUT, false);
        std::lock_guard<std::mutex> g(K.mu);
        undo_link_locked(l, to_close);
    }
    Driver *d = st->driver;
    queue_t *rq = &st->drv->q[0];
    auto qclose = d->str->st_rdinit->qi_qclose;
    if (qclose != nullptr) {
        int oflag = st->oflag;
        cred_t *cr = st->cr != nullptr ? st->cr : kcred;
        perim_call(d->mod, [&] { return qclose(rq, oflag, cr); });
    }
    std::vector<mblk_t *> freed;
    std::vector<lw_ioc *> pending;
    {
        std::unique_lock<std::mutex> g(K.mu);
        /* A procedure still running on another thread ends before the queues go. */
        for (QPair *qp : {st->drv, st->head}) {
            if (qp == nullptr)
                continue;
            qp->q[0].q_flag |= QPROCSOFF;
            qp->q[1].q_flag |= QPROCSOFF;
            qpair_quiesce(g, qp);
        }
        if (st->ioc_cur != nullptr)
            ioc_finish_locked(st->ioc_cur, ENXIO);
        for (lw_ioc *ioc : st->ioc_wait) {
            ioc->state = lw_ioc::DONE;
            ioc->result = ENXIO;
        }
        st->ioc_wait.clear();
        sh_teardown_locked(st, freed);
        K.changed.notify_all();
        sh_maybe_free_locked(st);
    }
    free_msgs(freed);
    reap_messages();
    close_streams(to_close);
}

bool msg_hipri(const mblk_t *mp)
{
    return mp->b_datap->db_type >= QPCTL;
}

/* Copies up to max bytes out of the blocks, consuming them; returns the count. */
size_t take_bytes(std::vector<mblk_t *> &blocks, char *buf, size_t max)
{
    size_t n = 0;
    for (mblk_t *bp : blocks) {
        if (n == max)
            break;
        size_t k = std::min(MBLKL(bp), max - n);
        std::memcpy(buf + n, bp->b_rptr, k);
        bp->b_rptr += k;
        n += k;
    }
    return n;
}

size_t bytes_in(const std::vector<mblk_t *> &blocks)
{
    size_t n = 0;
    for (mblk_t *bp : blocks)
        n += MBLKL(bp);
    return n;
}

} // namespace

bool driver_busy_locked(Driver *d)
{
    for (lw_sh *st : K.streams)
        if (st->driver == d && !st->closed)
            return true;
    for (Link *l : K.links)
        if (l->mux == d)
            return true;
    return false;
}

int sh_open_node(Driver *d, minor_t minor, bool clone, int oflag, cred_t *cr, lw_sh_t **shp)
{
    if (cr == nullptr)
        cr = kcred;
    lw_sh *st = nullptr;
    {
        std::lock_guard<std::mutex> g(K.mu);
        if (K.drivers.count(d->major) == 0 || K.drivers[d->major] != d)
            return ENXIO;
        if (!clone) {
            dev_t dev = makedevice(d->major, minor);
            for (lw_sh *s : K.streams)
                if (s->driver == d && s->dev == dev && !s->closing && !s->closed && !s->opening) {
                    st = s;
                    break;
                }
            if (st != nullptr)
                st->refs++; /* held while the driver sees the reopen */
        }
    }
    if (st != nullptr) {
        /* A second open of an open device reopens its stream. */
        dev_t dev = st->dev;
        int r = call_open(st, &dev, oflag, 0, cr);
        if (r != 0) {
            lw_sh_close(st);
            return r;
        }
        *shp = st;
        return 0;
    }
    {
        std::lock_guard<std::mutex> g(K.mu);
        st = sh_alloc_locked(d, minor, clone);
        st->oflag = oflag;
        st->cr = cr;
    }
    dev_t dev = st->dev;
    int r = call_open(st, &dev, oflag, clone ? CLONEOPEN : 0, cr);
    std::vector<mblk_t *> freed;
    {
        std::lock_guard<std::mutex> g(K.mu);
        st->opening = false;
        if (r != 0) {
            sh_teardown_locked(st, freed);
            sh_maybe_free_locked(st);
        } else {
            st->dev = dev;
            /* A driver that did not turn its queues on gets them on now. */
            st->drv->q[0].q_flag &= ~QPROCSOFF;
            st->drv->q[1].q_flag &= ~QPROCSOFF;
            st->refs = 1;
        }
    }
    free_msgs(freed);
    reap_messages();
    if (r != 0)
        return r;
    *shp = st;
    return 0;
}

void streams_free_all()
{
    for (Link *l : K.links)
        delete l;
    K.links.clear();
    for (lw_sh *st : K.streams)
        delete st;
    K.streams.clear();
    /* Their messages go with every other block in mblk_free_all. */
    for (QPair *qp : K.qpairs)
        delete qp;
    K.qpairs.clear();
    Reap.clear();
}

} // namespace lwk

using namespace lwk;

lw_cancel_t *lw_cancel_create(void)
{
    return new lw_cancel();
}

void lw_cancel_fire(lw_cancel_t *c)
{
    std::lock_guard<std::mutex> g(K.mu);
    c->fired = true;
    K.changed.notify_all();
}

int lw_cancel_fired(const lw_cancel_t *c)
{
    return c->fired.load();
}

void lw_cancel_destroy(lw_cancel_t *c)
{
    delete c;
}

int lw_sh_open(const char *path, int oflag, cred_t *cr, lw_sh_t **shp)
{
    Driver *d;
    minor_t minor;
    bool clone;
    int r = sh_node_lookup(path, &d, &minor, &clone);
    if (r != 0)
        return r;
    return sh_open_node(d, minor, clone, oflag, cr, shp);
}

void lw_sh_hold(lw_sh_t *sh)
{
    std::lock_guard<std::mutex> g(K.mu);
    sh->refs++;
}

int lw_sh_close(lw_sh_t *sh)
{
    {
        std::lock_guard<std::mutex> g(K.mu);
        if (sh->refs <= 0)
            kpanic("lw_sh_close: stream %p is not open", (void *)sh);
        if (--sh->refs > 0 || sh->below != nullptr)
            return 0;
    }
    close_last(sh);
    return 0;
}

dev_t lw_sh_dev(const lw_sh_t *sh)
{
    std::lock_guard<std::mutex> g(K.mu);
    return sh->dev;
}

int lw_sh_linked(const lw_sh_t *sh)
{
    std::lock_guard<std::mutex> g(K.mu);
    return sh->below != nullptr;
}

lw_ioc_t *lw_sh_strioctl_start(lw_sh_t *sh, int cmd, int timout, const void *data, int len,
                               cred_t *cr)
{
    lw_ioc *ioc = ioc_new(sh, cmd, data, len, cr);
    {
        std::lock_guard<std::mutex> g(K.mu);
        if (sh->below != nullptr || len < 0) {
            /* A linked stream takes no ioctls of its own. */
            ioc->state = lw_ioc::DONE;
            ioc->result = EINVAL;
            sh->pins++;
            return ioc;
        }
    }
    ioc_start(ioc, timout);
    return ioc;
}

int lw_ioc_done(const lw_ioc_t *ioc)
{
    std::lock_guard<std::mutex> g(K.mu);
    return ioc->state == lw_ioc::DONE;
}

int lw_ioc_result(lw_ioc_t *ioc, void *buf, size_t bufsize, int *lenp, int *rvalp)
{
    std::lock_guard<std::mutex> g(K.mu);
    if (ioc->state != lw_ioc::DONE)
        return EINPROGRESS;
    if (ioc->result == 0) {
        size_t n = std::min(bufsize, ioc->reply.size());
        if (n > 0 && buf != nullptr)
            std::memcpy(buf, ioc->reply.data(), n);
        if (lenp != nullptr)
            *lenp = (int)n;
        if (rvalp != nullptr)
            *rvalp = ioc->rval;
    } else {
        if (lenp != nullptr)
            *lenp = 0;
        if (rvalp != nullptr)
            *rvalp = -1;
    }
    return ioc->result;
}

void lw_ioc_free(lw_ioc_t *ioc)
{
    ioc_release(ioc);
}

int lw_sh_strioctl(lw_sh_t *sh, struct strioctl *sio, size_t bufsize, cred_t *cr,
                   lw_cancel_t *cancel, int *rvalp)
{
    if (sio == nullptr || sio->ic_len < 0 || (sio->ic_len > 0 && sio->ic_dp == nullptr))
        return EINVAL;
    lw_ioc *ioc =
        lw_sh_strioctl_start(sh, sio->ic_cmd, sio->ic_timout, sio->ic_dp, sio->ic_len, cr);
    int r = ioc_wait(ioc, cancel, "I_STR ioctl", true);
    if (r == 0) {
        int len = 0;
        r = lw_ioc_result(ioc, sio->ic_dp, bufsize, &len, rvalp);
        if (r == 0)
            sio->ic_len = len;
    }
    ioc_release(ioc);
    return r;
}

int lw_sh_link(lw_sh_t *ctl, lw_sh_t *lower, int persistent, cred_t *cr, lw_cancel_t *, int *muxidp)
{
    Link *l;
    lw_ioc *ioc;
    int cmd = persistent ? I_PLINK : I_LINK;
    {
        std::lock_guard<std::mutex> g(K.mu);
        Driver *d = ctl->driver;
        if (ctl == lower || ctl->closed || ctl->closing || ctl->below != nullptr || lower->closed ||
            lower->closing || lower->below != nullptr || d->str->st_muxrinit == nullptr ||
            d->str->st_muxwinit == nullptr)
            return EINVAL;
        l = new Link();
        l->muxid = K.next_muxid++;
        l->ctl = persistent ? nullptr : ctl;
        l->mux = d;
        l->lower = lower;
        l->persistent = persistent != 0;
        /* From now on the lower stream's head belongs to the multiplexor. */
        lower->below = l;
        qpair_set_qinit(lower->head, d->str->st_muxrinit, d->str->st_muxwinit, d->mod);
        if (lower->head->q[0].q_first != nullptr)
            runq_add_locked(&lower->head->q[0]);
        ioc = ioc_new(ctl, cmd, nullptr, 0, cr);
        ioc->msg = link_msg(cmd, ioc, persistent ? nullptr : &ctl->drv->q[1], &lower->head->q[1],
                            l->muxid);
    }
    ioc_start(ioc, INFTIM);
    int r = ioc_wait(ioc, nullptr, persistent ? "I_PLINK" : "I_LINK", true);
    if (r == 0)
        r = ioc->result;
    ioc_release(ioc);
    std::lock_guard<std::mutex> g(K.mu);
    if (r != 0) {
        if (lower->head != nullptr)
            qpair_set_qinit(lower->head, &Sth_rinit, &Sth_winit, nullptr);
        lower->below = nullptr;
        delete l;
        return r;
    }
    K.links.push_back(l);
    if (muxidp != nullptr)
        *muxidp = l->muxid;
    return 0;
}

int lw_sh_unlink(lw_sh_t *ctl, int muxid, int persistent, cred_t *cr, lw_cancel_t *)
{
    std::vector<Link *> targets;
    {
        std::lock_guard<std::mutex> g(K.mu);
        if (ctl->closed || ctl->below != nullptr)
            return EINVAL;
        for (Link *l : K.links) {
            if (l->busy || (muxid != MUXID_ALL && l->muxid != muxid))
                continue;
            bool mine = persistent ? (l->persistent && l->mux == ctl->driver)
                                   : (!l->persistent && l->ctl == ctl);
            if (mine) {
                l->busy = true;
                targets.push_back(l);
            }
        }
        if (targets.empty() && muxid != MUXID_ALL)
            return EINVAL;
    }
    int result = 0;
    std::vector<lw_sh *> to_close;
    for (size_t i = 0; i < targets.size(); i++) {
        Link *l = targets[i];
        int r = result == 0 ? unlink_one(ctl, l, cr, INFTIM, true) : result;
        std::lock_guard<std::mutex> g(K.mu);
        if (r == 0) {
            undo_link_locked(l, to_close);
        } else {
            l->busy = false;
            result = r;
        }
    }
    close_streams(to_close);
    return result;
}

int lw_sh_putmsg(lw_sh_t *sh, const struct strbuf *ctl, const struct strbuf *data, int flags,
                 int nonblock, lw_cancel_t *cancel)
{
    bool has_ctl = ctl != nullptr && ctl->len >= 0;
    bool has_data = data != nullptr && data->len >= 0;
    if ((flags & ~RS_HIPRI) != 0 || ((flags & RS_HIPRI) && !has_ctl))
        return EINVAL;
    if ((has_ctl && ctl->len > 0 && ctl->buf == nullptr) ||
        (has_data && data->len > 0 && data->buf == nullptr))
        return EINVAL;
    queue_t *wq;
    {
        std::unique_lock<std::mutex> lk(K.mu);
        if (sh->below != nullptr || sh->closed)
            return EINVAL;
        if (sh->hangup)
            return ENXIO;
        if (sh->werror != 0)
            return sh->werror;
        if (!has_ctl && !has_data)
            return 0;
        if (!(flags & RS_HIPRI)) {
            auto room = [sh] {
                return sh->head == nullptr || sh->hangup || sh->werror != 0 ||
                       canput_locked(sh->head->q[1].q_next);
            };
            if (!room()) {
                if (nonblock)
                    return EAGAIN;
                sh->waiting++;
                int r = kwait(lk, room, -1, cancel, "putmsg");
                sh->waiting--;
                if (r != 0)
                    return r;
            }
            if (sh->head == nullptr)
                return ENXIO;
            if (sh->hangup)
                return ENXIO;
            if (sh->werror != 0)
                return sh->werror;
        }
        wq = &sh->head->q[1];
    }
    mblk_t *mp = nullptr;
    if (has_ctl) {
        mp = allocb_k((size_t)ctl->len, (flags & RS_HIPRI) ? M_PCPROTO : M_PROTO);
        if (ctl->len > 0)
            std::memcpy(mp->b_wptr, ctl->buf, (size_t)ctl->len);
        mp->b_wptr += ctl->len;
    }
    if (has_data) {
        mblk_t *dp = allocb_k((size_t)data->len, M_DATA);
        if (data->len > 0)
            std::memcpy(dp->b_wptr, data->buf, (size_t)data->len);
        dp->b_wptr += data->len;
        if (mp != nullptr)
            mp->b_cont = dp;
        else
            mp = dp;
    }
    putnext(wq, mp);
    return 0;
}

int lw_sh_getmsg(lw_sh_t *sh, struct strbuf *ctl, struct strbuf *data, int *flagsp, int *morep,
                 int nonblock, clock_t timeout, lw_cancel_t *cancel)
{
    bool want_hipri = flagsp != nullptr && (*flagsp & RS_HIPRI);
    mblk_t *mp = nullptr;
    queue_t *rq;
    {
        std::unique_lock<std::mutex> lk(K.mu);
        if (sh->below != nullptr || sh->closed)
            return EINVAL;
        auto there = [sh, want_hipri] {
            if (sh->head == nullptr)
                return false;
            mblk_t *first = sh->head->q[0].q_first;
            return first != nullptr && (!want_hipri || msg_hipri(first));
        };
        auto ready = [sh, &there] { return sh->rerror != 0 || sh->hangup || there(); };
        if (!ready()) {
            if (nonblock)
                return EAGAIN;
            clock_t deadline = timeout >= 0 ? now_locked() + timeout : -1;
            sh->waiting++;
            int r = kwait(lk, ready, deadline, cancel, "getmsg");
            sh->waiting--;
            if (r != 0)
                return r;
        }
        if (sh->rerror != 0)
            return sh->rerror;
        if (!there()) {
            /* Hung up and nothing left: end of file. */
            if (ctl != nullptr)
                ctl->len = 0;
            if (data != nullptr)
                data->len = 0;
            if (flagsp != nullptr)
                *flagsp = 0;
            if (morep != nullptr)
                *morep = 0;
            return 0;
        }
        rq = &sh->head->q[0];
        mp = getq_locked(rq);
    }
    bool hipri = msg_hipri(mp);
    unsigned char first_type = mp->b_datap->db_type;
    std::vector<mblk_t *> cblocks, dblocks;
    mblk_t *bp = mp;
    for (; bp != nullptr && bp->b_datap->db_type != M_DATA; bp = bp->b_cont)
        cblocks.push_back(bp);
    for (; bp != nullptr; bp = bp->b_cont)
        dblocks.push_back(bp);
    int more = 0;
    bool ctl_keep = false, data_keep = false;
    if (ctl != nullptr && ctl->maxlen >= 0) {
        if (cblocks.empty()) {
            ctl->len = -1;
        } else {
            ctl->len = (int)take_bytes(cblocks, ctl->buf, (size_t)ctl->maxlen);
            ctl_keep = bytes_in(cblocks) > 0;
        }
    } else {
        ctl_keep = !cblocks.empty();
    }
    if (data != nullptr && data->maxlen >= 0) {
        if (dblocks.empty()) {
            data->len = -1;
        } else {
            data->len = (int)take_bytes(dblocks, data->buf, (size_t)data->maxlen);
            data_keep = bytes_in(dblocks) > 0;
        }
    } else {
        data_keep = !dblocks.empty();
    }
    if (ctl_keep)
        more |= MORECTL;
    if (data_keep)
        more |= MOREDATA;
    /* What is left goes back to the head of the queue; the rest is freed. */
    std::vector<mblk_t *> keep, drop;
    for (mblk_t *b : cblocks)
        (ctl_keep && (MBLKL(b) > 0 || ctl == nullptr || ctl->maxlen < 0) ? keep : drop)
            .push_back(b);
    for (mblk_t *b : dblocks)
        (data_keep && (MBLKL(b) > 0 || data == nullptr || data->maxlen < 0) ? keep : drop)
            .push_back(b);
    for (mblk_t *b : drop)
        b->b_cont = nullptr;
    if (!keep.empty()) {
        for (size_t i = 0; i + 1 < keep.size(); i++)
            keep[i]->b_cont = keep[i + 1];
        keep.back()->b_cont = nullptr;
        if (ctl_keep && keep.front()->b_datap->db_type != M_DATA)
            keep.front()->b_datap->db_type = first_type;
        std::lock_guard<std::mutex> g(K.mu);
        if (sh->head != nullptr) {
            putbq_locked(rq, keep.front());
            K.changed.notify_all();
        } else {
            drop.push_back(keep.front());
        }
    }
    for (mblk_t *b : drop)
        freeb(b);
    if (flagsp != nullptr)
        *flagsp = hipri ? RS_HIPRI : 0;
    if (morep != nullptr)
        *morep = more;
    return 0;
}

int lw_sh_flush(lw_sh_t *sh, int flag)
{
    if ((flag & ~FLUSHRW) != 0 || (flag & FLUSHRW) == 0)
        return EINVAL;
    queue_t *wq;
    {
        std::lock_guard<std::mutex> g(K.mu);
        if (sh->below != nullptr || sh->head == nullptr)
            return EINVAL;
        wq = &sh->head->q[1];
    }
    if (flag & FLUSHR)
        flushq(RD(wq), FLUSHDATA);
    if (flag & FLUSHW)
        flushq(wq, FLUSHDATA);
    mblk_t *mp = allocb_k(1, M_FLUSH);
    *mp->b_wptr++ = (unsigned char)flag;
    putnext(wq, mp);
    return 0;
}

int lw_sh_readable(lw_sh_t *sh)
{
    std::lock_guard<std::mutex> g(K.mu);
    return sh->rerror != 0 || sh->hangup ||
           (sh->head != nullptr && sh->head->q[0].q_first != nullptr);
}

int lw_sh_waiting(const lw_sh_t *sh)
{
    std::lock_guard<std::mutex> g(K.mu);
    return sh->waiting;
}

/* Kernel streams: a small descriptor table for kstr_plink's lower stream. */
namespace
{
std::mutex Kfdmu;
std::map<int, lw_sh *> Kfds;
int Next_kfd = 1;
} // namespace

int kstr_open(major_t maj, minor_t min, vnode_t **vpp, int *fd)
{
    Driver *d = nullptr;
    minor_t minor = min;
    bool clone = false;
    {
        std::lock_guard<std::mutex> g(K.mu);
        if (maj == K.clone_major) {
            auto it = K.drivers.find(min);
            if (it == K.drivers.end())
                return ENXIO;
            d = it->second;
            clone = true;
            minor = 0;
            for (auto &n : K.nodes)
                if (n.second.dip->drv == d && n.second.clone) {
                    minor = n.second.minor;
                    break;
                }
        } else {
            auto it = K.drivers.find(maj);
            if (it == K.drivers.end())
                return ENXIO;
            d = it->second;
            for (auto &n : K.nodes)
                if (n.second.dip->drv == d && n.second.minor == min) {
                    clone = n.second.clone;
                    break;
                }
        }
    }
    lw_sh *st;
    int r = sh_open_node(d, minor, clone, LW_FREAD | LW_FWRITE, kcred, &st);
    if (r != 0)
        return r;
    *vpp = st;
    std::lock_guard<std::mutex> g(Kfdmu);
    int n = Next_kfd++;
    Kfds[n] = st;
    if (fd != nullptr)
        *fd = n;
    return 0;
}

int kstr_plink(vnode_t *vp, int fd, int *mux_id)
{
    lw_sh *lower;
    {
        std::lock_guard<std::mutex> g(Kfdmu);
        auto it = Kfds.find(fd);
        if (it == Kfds.end())
            return EBADF;
        lower = it->second;
    }
    return lw_sh_link(vp, lower, 1, kcred, nullptr, mux_id);
}

int kstr_unplink(vnode_t *vp, int mux_id)
{
    return lw_sh_unlink(vp, mux_id, 1, kcred, nullptr);
}

int kstr_ioctl(vnode_t *vp, int cmd, int timout, void *arg, int len, int *rlenp)
{
    struct strioctl sio;
    sio.ic_cmd = cmd;
    sio.ic_timout = timout;
    sio.ic_len = len;
    sio.ic_dp = static_cast<char *>(arg);
    int r = lw_sh_strioctl(vp, &sio, len > 0 ? (size_t)len : 0, kcred, nullptr, nullptr);
    if (r == 0 && rlenp != nullptr)
        *rlenp = sio.ic_len;
    return r;
}

int kstr_close(vnode_t *vp, int fd)
{
    {
        std::lock_guard<std::mutex> g(Kfdmu);
        auto it = Kfds.find(fd);
        if (it != Kfds.end() && it->second == vp)
            Kfds.erase(it);
    }
    return lw_sh_close(vp);
}

namespace lwk
{
void kstr_reset()
{
    std::lock_guard<std::mutex> g(Kfdmu);
    Kfds.clear();
    Next_kfd = 1;
}
} // namespace lwk

int lw_errno_to_host(int e)
{
    /* Linux numbers of the names whose values differ from the kernel's. */
    switch (e) {
    case ENOMSG:
        return 42;
    case EIDRM:
        return 43;
    case EDEADLK:
        return 35;
    case ENOLCK:
        return 37;
    case ECANCELED:
        return 125;
    case ENOTSUP:
        return 95;
    case ENOSTR:
        return 60;
    case ENODATA:
        return 61;
    case ETIME:
        return 62;
    case ENOSR:
        return 63;
    case ENOLINK:
        return 67;
    case EPROTO:
        return 71;
    case EBADMSG:
        return 74;
    case ENAMETOOLONG:
        return 36;
    case EOVERFLOW:
        return 75;
    case ENOSYS:
        return 38;
    case ENOTEMPTY:
        return 39;
    case EOPNOTSUPP:
        return 95;
    case ENOBUFS:
        return 105;
    case ETIMEDOUT:
        return 110;
    case EALREADY:
        return 114;
    case EINPROGRESS:
        return 115;
    default:
        return e; /* 1 to 34 are the same */
    }
}
