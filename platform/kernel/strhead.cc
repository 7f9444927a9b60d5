/*
 * Stream heads: opening and closing streams, and the head's read side.
 * I_STR ioctls are in strioctl.cc, multiplexor links in strlink.cc, putmsg
 * and getmsg in strmsg.cc.
 *
 * A stream is two queue pairs: the stream head's and the driver's.  The head
 * read queue keeps the messages a reader has not taken yet; the head write
 * queue's service procedure only wakes writers held back by flow control
 * (it is back-enabled when the driver's write queue drains).  A stream linked
 * beneath a multiplexor keeps its pairs, but its head pair takes the
 * multiplexor's lower qinit (and perimeter) until it is unlinked.
 */
#include "sth.h"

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

} // namespace

struct qinit Sth_rinit = {sth_rput, nullptr, nullptr, nullptr, nullptr, &Sth_minfo, nullptr};
struct qinit Sth_winit = {sth_wput, sth_wsrv, nullptr, nullptr, nullptr, &Sth_minfo, nullptr};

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

void free_msgs(std::vector<mblk_t *> &v)
{
    for (mblk_t *mp : v)
        freemsg(mp);
    v.clear();
}

namespace
{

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

/*
 * A driver that honours flow control stops sending at the head's high-water
 * mark (canputnext); one that does not still cannot make an unread head grow
 * without bound: past STH_RBOUND times the mark, normal messages are dropped
 * and counted on the stream.  High-priority messages always get in.
 */
constexpr size_t STH_RBOUND = 4;

void sth_rdata(queue_t *q, mblk_t *mp)
{
    {
        std::lock_guard<host::Mutex> g(K.mu);
        if (mp->b_datap->db_type >= QPCTL || mp->b_band != 0 ||
            q->q_count < STH_RBOUND * q->q_hiwat) {
            putq_locked(q, mp);
            K.changed.notify_all();
            return;
        }
        stream_of(q)->rdropped++;
    }
    freemsg(mp);
}

void sth_rflush(queue_t *q, mblk_t *mp)
{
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
}

void sth_rerror(lw_sh *st, mblk_t *mp)
{
    unsigned char rerr = 0, werr = 0;
    if (MBLKL(mp) >= 2) {
        rerr = mp->b_rptr[0];
        werr = mp->b_rptr[1];
    } else if (MBLKL(mp) == 1) {
        rerr = werr = mp->b_rptr[0];
    }
    lw_ioc *next = nullptr;
    {
        std::lock_guard<host::Mutex> g(K.mu);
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
}

void sth_rhangup(lw_sh *st, mblk_t *mp, bool hangup)
{
    std::lock_guard<host::Mutex> g(K.mu);
    st->hangup = hangup;
    K.changed.notify_all();
    Reap.push_back(mp);
}

void sth_rsetopts(queue_t *q, mblk_t *mp)
{
    if (MBLKL(mp) >= sizeof(struct stroptions)) {
        struct stroptions *so = reinterpret_cast<struct stroptions *>(mp->b_rptr);
        std::lock_guard<host::Mutex> g(K.mu);
        if (so->so_flags & SO_HIWAT)
            q->q_hiwat = so->so_hiwat;
        if (so->so_flags & SO_LOWAT)
            q->q_lowat = so->so_lowat;
    }
    freemsg(mp);
}

/* Only I_STR ioctls come from here: a transparent copy request fails. */
void sth_rcopy(queue_t *q, mblk_t *mp)
{
    struct copyresp *cp = reinterpret_cast<struct copyresp *>(mp->b_rptr);
    if (MBLKL(mp) < sizeof(struct copyresp)) {
        freemsg(mp);
        return;
    }
    mp->b_datap->db_type = M_IOCDATA;
    cp->cp_rval = (caddr_t)1;
    freemsg(unlinkb(mp));
    qreply(q, mp);
}

/* Nobody above a stream head can answer an M_IOCTL. */
void sth_rioctl(queue_t *q, mblk_t *mp)
{
    if (MBLKL(mp) >= sizeof(struct iocblk))
        miocnak(q, mp, 0, EINVAL);
    else
        freemsg(mp);
}

int sth_rput(queue_t *q, mblk_t *mp)
{
    lw_sh *st = stream_of(q);
    switch (mp->b_datap->db_type) {
    case M_DATA:
    case M_PROTO:
    case M_PCPROTO:
        sth_rdata(q, mp);
        break;
    case M_IOCACK:
    case M_IOCNAK:
        ioc_answer(st, mp);
        break;
    case M_FLUSH:
        sth_rflush(q, mp);
        break;
    case M_ERROR:
        sth_rerror(st, mp);
        break;
    case M_HANGUP:
        sth_rhangup(st, mp, true);
        break;
    case M_UNHANGUP:
        sth_rhangup(st, mp, false);
        break;
    case M_SETOPTS:
        sth_rsetopts(q, mp);
        break;
    case M_COPYIN:
    case M_COPYOUT:
        sth_rcopy(q, mp);
        break;
    case M_IOCTL:
        sth_rioctl(q, mp);
        break;
    default:
        freemsg(mp);
        break;
    }
    return 0;
}

int sth_wput(queue_t *q, mblk_t *mp)
{
    putnext(q, mp);
    return 0;
}

int sth_wsrv(queue_t *)
{
    /* Back-enabled: the queue below drained, writers may go on. */
    std::lock_guard<host::Mutex> g(K.mu);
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

} // namespace

/* Closes a stream that no descriptor holds and no multiplexor links. */
void close_last(lw_sh *st)
{
    std::vector<Link *> mine;
    {
        std::lock_guard<host::Mutex> g(K.mu);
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
        std::lock_guard<host::Mutex> g(K.mu);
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
        std::unique_lock<host::Mutex> g(K.mu);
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

void close_streams(std::vector<lw_sh *> &v)
{
    for (lw_sh *s : v)
        close_last(s);
    v.clear();
}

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
        std::lock_guard<host::Mutex> g(K.mu);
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
        std::lock_guard<host::Mutex> g(K.mu);
        st = sh_alloc_locked(d, minor, clone);
        st->oflag = oflag;
        st->cr = cr;
    }
    dev_t dev = st->dev;
    int r = call_open(st, &dev, oflag, clone ? CLONEOPEN : 0, cr);
    std::vector<mblk_t *> freed;
    {
        std::lock_guard<host::Mutex> g(K.mu);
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
    std::lock_guard<host::Mutex> g(K.mu);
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
    std::lock_guard<host::Mutex> g(K.mu);
    sh->refs++;
}

int lw_sh_close(lw_sh_t *sh)
{
    {
        std::lock_guard<host::Mutex> g(K.mu);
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
    std::lock_guard<host::Mutex> g(K.mu);
    return sh->dev;
}

int lw_sh_linked(const lw_sh_t *sh)
{
    std::lock_guard<host::Mutex> g(K.mu);
    return sh->below != nullptr;
}

int lw_sh_flush(lw_sh_t *sh, int flag)
{
    if ((flag & ~FLUSHRW) != 0 || (flag & FLUSHRW) == 0)
        return EINVAL;
    queue_t *wq;
    {
        std::lock_guard<host::Mutex> g(K.mu);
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
    std::lock_guard<host::Mutex> g(K.mu);
    return sh->rerror != 0 || sh->hangup ||
           (sh->head != nullptr && sh->head->q[0].q_first != nullptr);
}

uint64_t lw_sh_rdropped(const lw_sh_t *sh)
{
    std::lock_guard<host::Mutex> g(K.mu);
    return sh->rdropped;
}

int lw_sh_waiting(const lw_sh_t *sh)
{
    std::lock_guard<host::Mutex> g(K.mu);
    return sh->waiting;
}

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
