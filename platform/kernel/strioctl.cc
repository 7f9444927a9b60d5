/*
 * I_STR ioctls of stream heads: one at a time per stream, with the caller's
 * credentials and a time-out.  The M_IOCTL is built when the stream's slot
 * is free; the answer (M_IOCACK, M_IOCNAK) comes through the head's read
 * side (strhead.cc) to ioc_answer.
 */
#include "sth.h"

#include <sys/kstr.h>
#include <sys/strsun.h>

#include <algorithm>
#include <cstring>

namespace lwk
{
namespace
{

/* Builds the M_IOCTL of an ioctl.  Kernel allocation: it never fails. */
mblk_t *ioc_build(lw_ioc *ioc)
{
    mblk_t *mp = allocb_k(sizeof(struct iocblk), M_IOCTL);
    struct iocblk *iocp = reinterpret_cast<struct iocblk *>(mp->b_rptr);
    // Clearing the block first means that the fields not set here, such as ioc_error and ioc_rval,
    // go down the stream as zero.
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

} // namespace

/* Sends the ioctl that holds the stream's slot.  K.mu not held. */
void ioc_send(lw_ioc *ioc)
{
    mblk_t *mp;
    queue_t *wq;
    {
        std::lock_guard<host::Mutex> g(K.mu);
        lw_sh *st = ioc->st;
        // K.mu was dropped after the slot was given to this ioctl, so a time-out or a close may
        // have come in between. The ioctl goes down only if it still holds the slot and has not
        // been sent yet.
        if (st->head == nullptr || ioc->state != lw_ioc::WAIT_SLOT || st->ioc_cur != ioc)
            return;
        // Link requests bring a ready message in msg. Clearing msg afterwards hands it over to the
        // stream; otherwise ioc_release would put the same message on Reap.
        mp = ioc->msg != nullptr ? ioc->msg : ioc_build(ioc);
        ioc->msg = nullptr;
        // SENT has to be set before putnext: the answer may arrive during that call, and
        // ioc_answer accepts an ioctl in no other state.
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
    // Entries that ended while queued are passed over: with a DONE ioctl ahead of one in
    // WAIT_SLOT, both are popped and the second gets the slot. A result that is not null must go
    // to ioc_send, or the slot stays taken and the queue stands still.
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

namespace
{

// Ends an ioctl with ETIME, sent or still queued. Time spent in the queue counts too, since
// ioc_start arms the timer before it asks for the slot.
void ioc_timeout(void *arg)
{
    lw_ioc *ioc = static_cast<lw_ioc *>(arg);
    lw_ioc *next = nullptr;
    {
        std::lock_guard<host::Mutex> g(K.mu);
        // The timer has fired, so ioc_release must find none to cancel.
        ioc->timer = nullptr;
        if (ioc->state == lw_ioc::DONE)
            return;
        lw_sh *st = ioc->st;
        if (st->ioc_cur == ioc) {
            next = ioc_finish_locked(ioc, ETIME);
        } else {
            // A queued ioctl does not hold the slot, so leaving the queue is enough and there is
            // no successor to send.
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

} // namespace

// The input is copied, so the caller's buffer may go away once this returns. Null data or a length
// of zero or less gives an ioctl without data. The stream is not pinned yet.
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
    // INFTIM arms no timer. A positive value is in seconds, so 5 gives 5 * hz ticks; zero and
    // other negative values take STR_DEFAULT_TIMOUT.
    if (timout != INFTIM) {
        int secs = timout > 0 ? timout : STR_DEFAULT_TIMOUT;
        ioc->timer = ktimeout(ioc_timeout, ioc, (clock_t)secs * hz);
    }
    bool now;
    {
        std::lock_guard<host::Mutex> g(K.mu);
        lw_sh *st = ioc->st;
        // The pin is taken before the check for a closed stream, because ioc_release drops one pin
        // on whichever path the ioctl ended.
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
        std::lock_guard<host::Mutex> g(K.mu);
        lw_sh *st = ioc->st;
        // An unfinished ioctl is withdrawn first. If it held the slot, the next one is picked
        // here; a late answer then no longer matches ioc_cur and is dropped.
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
        // The timer is taken out under the lock but cancelled after it is dropped, as ioc_timeout
        // itself needs K.mu.
        timer = ioc->timer;
        ioc->timer = nullptr;
    }
    if (timer != nullptr)
        untimeout(timer);
    if (next != nullptr)
        ioc_send(next);
    std::lock_guard<host::Mutex> g(K.mu);
    // A message still here was not sent, for instance because the ioctl ended while it was queued.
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
    std::unique_lock<host::Mutex> lk(K.mu);
    ioc->st->waiting++;
    // The wait has no deadline of its own; the ioctl's timer ends it by setting DONE. When this
    // returns an error the ioctl may still be pending, and the caller must still release it.
    int r = kwait(
        lk, [ioc] { return ioc->state == lw_ioc::DONE; }, -1, cancel, what, report);
    ioc->st->waiting--;
    return r;
}

// Takes over mp and frees it whether or not it matches. The reply bytes are copied into the ioctl
// before that.
void ioc_answer(lw_sh *st, mblk_t *mp)
{
    struct iocblk *iocp = reinterpret_cast<struct iocblk *>(mp->b_rptr);
    lw_ioc *next = nullptr;
    bool matched = false;
    timeout_id_t timer = nullptr;
    if (MBLKL(mp) >= sizeof(struct iocblk)) {
        std::lock_guard<host::Mutex> g(K.mu);
        lw_ioc *ioc = st->ioc_cur;
        // The id tells a late answer from the current one: if ioctl 7 timed out and 8 now holds
        // the slot, an answer with id 7 changes nothing.
        if (ioc != nullptr && ioc->state == lw_ioc::SENT && ioc->id == iocp->ioc_id) {
            matched = true;
            int result = 0;
            if (mp->b_datap->db_type == M_IOCNAK) {
                // A refusal that carries no error code still has to fail, so it becomes EINVAL.
                result = iocp->ioc_error != 0 ? iocp->ioc_error : EINVAL;
            } else {
                size_t want = iocp->ioc_count == TRANSPARENT ? 0 : iocp->ioc_count;
                for (mblk_t *bp = mp->b_cont; bp != nullptr && ioc->reply.size() < want;
                     bp = bp->b_cont) {
                    // The reply is gathered across blocks and stops at ioc_count: a count of 10
                    // over blocks of 6 and 8 bytes takes 6 and then 4.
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

} // namespace lwk

using namespace lwk;

// Returns a handle even when the ioctl is refused; the error is then read with lw_ioc_result, and
// the handle must go to lw_ioc_free in both cases.
lw_ioc_t *lw_sh_strioctl_start(lw_sh_t *sh, int cmd, int timout, const void *data, int len,
                               cred_t *cr)
{
    lw_ioc *ioc = ioc_new(sh, cmd, data, len, cr);
    {
        std::lock_guard<host::Mutex> g(K.mu);
        if (sh->below != nullptr || len < 0) {
            /* A linked stream takes no ioctls of its own. */
            ioc->state = lw_ioc::DONE;
            ioc->result = EINVAL;
            // This path skips ioc_start, so it takes the pin that ioc_release will drop.
            sh->pins++;
            return ioc;
        }
    }
    ioc_start(ioc, timout);
    return ioc;
}

int lw_ioc_done(const lw_ioc_t *ioc)
{
    std::lock_guard<host::Mutex> g(K.mu);
    return ioc->state == lw_ioc::DONE;
}

int lw_ioc_result(lw_ioc_t *ioc, void *buf, size_t bufsize, int *lenp, int *rvalp)
{
    std::lock_guard<host::Mutex> g(K.mu);
    if (ioc->state != lw_ioc::DONE)
        return EINPROGRESS;
    if (ioc->result == 0) {
        // A reply longer than the buffer is cut without an error: 12 bytes into a buffer of 8
        // copies 8 and reports 8.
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
        // ic_dp serves for input and output alike, so bufsize must give its real size. ic_len
        // changes only on success.
        r = lw_ioc_result(ioc, sio->ic_dp, bufsize, &len, rvalp);
        if (r == 0)
            sio->ic_len = len;
    }
    // After a cancelled wait this also withdraws the ioctl from the stream.
    ioc_release(ioc);
    return r;
}

int kstr_ioctl(vnode_t *vp, int cmd, int timout, void *arg, int len, int *rlenp)
{
    struct strioctl sio;
    sio.ic_cmd = cmd;
    sio.ic_timout = timout;
    sio.ic_len = len;
    sio.ic_dp = static_cast<char *>(arg);
    // The buffer takes back at most len bytes, the same length that was sent. The call runs with
    // kcred and cannot be cancelled.
    int r = lw_sh_strioctl(vp, &sio, len > 0 ? (size_t)len : 0, kcred, nullptr, nullptr);
    if (r == 0 && rlenp != nullptr)
        *rlenp = sio.ic_len;
    return r;
}
