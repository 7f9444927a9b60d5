/*
 * putmsg and getmsg at stream heads: a message built from a control part
 * and a data part, and one read back into them.
 */
#include "sth.h"

#include <sys/strsun.h>

#include <algorithm>
#include <cstring>

namespace lwk
{
namespace
{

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

/* The checks putmsg makes before and after waiting for room.  K.mu held. */
int putmsg_state_locked(lw_sh *sh)
{
    if (sh->head == nullptr || sh->hangup)
        return ENXIO;
    return sh->werror;
}

/* Waits while the stream below the head is flow-controlled.  K.mu held (lk). */
int putmsg_room(lw_sh *sh, std::unique_lock<host::Mutex> &lk, int nonblock, lw_cancel_t *cancel)
{
    auto room = [sh] {
        return sh->head == nullptr || sh->hangup || sh->werror != 0 ||
               canput_locked(sh->head->q[1].q_next);
    };
    if (room())
        return 0;
    if (nonblock)
        return EAGAIN;
    sh->waiting++;
    int r = kwait(lk, room, -1, cancel, "putmsg");
    sh->waiting--;
    return r;
}

/* The message of a putmsg: M_PROTO or M_PCPROTO, then M_DATA; either may be missing. */
mblk_t *putmsg_build(const struct strbuf *ctl, const struct strbuf *data, int flags)
{
    mblk_t *mp = nullptr;
    if (ctl != nullptr) {
        mp = allocb_k((size_t)ctl->len, (flags & RS_HIPRI) ? M_PCPROTO : M_PROTO);
        if (ctl->len > 0)
            std::memcpy(mp->b_wptr, ctl->buf, (size_t)ctl->len);
        mp->b_wptr += ctl->len;
    }
    if (data != nullptr) {
        mblk_t *dp = allocb_k((size_t)data->len, M_DATA);
        if (data->len > 0)
            std::memcpy(dp->b_wptr, data->buf, (size_t)data->len);
        dp->b_wptr += data->len;
        if (mp != nullptr)
            mp->b_cont = dp;
        else
            mp = dp;
    }
    return mp;
}

/*
 * Waits for a message at the head and takes it off the read queue: *mpp is
 * the message, or NULL at end of file (hung up, nothing left).
 */
int getmsg_take(lw_sh *sh, bool want_hipri, int nonblock, clock_t timeout, lw_cancel_t *cancel,
                mblk_t **mpp)
{
    std::unique_lock<host::Mutex> lk(K.mu);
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
    *mpp = there() ? getq_locked(&sh->head->q[0]) : nullptr;
    return 0;
}

/*
 * Copies one part (the control or the data blocks) to the caller's buffer;
 * true when some of it is left at the head.  A part the caller does not
 * take (NULL or maxlen < 0) is left whole.
 */
bool getmsg_part(std::vector<mblk_t *> &blocks, struct strbuf *sb)
{
    if (sb == nullptr || sb->maxlen < 0)
        return !blocks.empty();
    if (blocks.empty()) {
        sb->len = -1;
        return false;
    }
    sb->len = (int)take_bytes(blocks, sb->buf, (size_t)sb->maxlen);
    return bytes_in(blocks) > 0;
}

/* Sorts a part's blocks into what goes back to the head and what is freed. */
void getmsg_sort(const std::vector<mblk_t *> &blocks, bool left, const struct strbuf *sb,
                 std::vector<mblk_t *> &keep, std::vector<mblk_t *> &drop)
{
    bool whole = sb == nullptr || sb->maxlen < 0;
    for (mblk_t *b : blocks)
        (left && (MBLKL(b) > 0 || whole) ? keep : drop).push_back(b);
}

/*
 * What is left of a message goes back to the head of the read queue, its
 * first block with the message's type; the rest is freed.
 */
void getmsg_putback(lw_sh *sh, std::vector<mblk_t *> &keep, std::vector<mblk_t *> &drop,
                    bool ctl_left, unsigned char first_type)
{
    for (mblk_t *b : drop)
        b->b_cont = nullptr;
    if (!keep.empty()) {
        for (size_t i = 0; i + 1 < keep.size(); i++)
            keep[i]->b_cont = keep[i + 1];
        keep.back()->b_cont = nullptr;
        if (ctl_left && keep.front()->b_datap->db_type != M_DATA)
            keep.front()->b_datap->db_type = first_type;
        std::lock_guard<host::Mutex> g(K.mu);
        if (sh->head != nullptr) {
            putbq_locked(&sh->head->q[0], keep.front());
            K.changed.notify_all();
        } else {
            drop.push_back(keep.front());
        }
    }
    for (mblk_t *b : drop)
        freeb(b);
}

} // namespace
} // namespace lwk

using namespace lwk;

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
        std::unique_lock<host::Mutex> lk(K.mu);
        if (sh->below != nullptr || sh->closed)
            return EINVAL;
        if (sh->hangup)
            return ENXIO;
        if (sh->werror != 0)
            return sh->werror;
        if (!has_ctl && !has_data)
            return 0;
        if (!(flags & RS_HIPRI)) {
            int r = putmsg_room(sh, lk, nonblock, cancel);
            if (r == 0)
                r = putmsg_state_locked(sh);
            if (r != 0)
                return r;
        }
        wq = &sh->head->q[1];
    }
    putnext(wq, putmsg_build(has_ctl ? ctl : nullptr, has_data ? data : nullptr, flags));
    return 0;
}

int lw_sh_getmsg(lw_sh_t *sh, struct strbuf *ctl, struct strbuf *data, int *flagsp, int *morep,
                 int nonblock, clock_t timeout, lw_cancel_t *cancel)
{
    bool want_hipri = flagsp != nullptr && (*flagsp & RS_HIPRI);
    mblk_t *mp = nullptr;
    int r = getmsg_take(sh, want_hipri, nonblock, timeout, cancel, &mp);
    if (r != 0)
        return r;
    if (mp == nullptr) {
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
    bool hipri = msg_hipri(mp);
    unsigned char first_type = mp->b_datap->db_type;
    std::vector<mblk_t *> cblocks, dblocks;
    mblk_t *bp = mp;
    for (; bp != nullptr && bp->b_datap->db_type != M_DATA; bp = bp->b_cont)
        cblocks.push_back(bp);
    for (; bp != nullptr; bp = bp->b_cont)
        dblocks.push_back(bp);
    bool ctl_left = getmsg_part(cblocks, ctl);
    bool data_left = getmsg_part(dblocks, data);
    std::vector<mblk_t *> keep, drop;
    getmsg_sort(cblocks, ctl_left, ctl, keep, drop);
    getmsg_sort(dblocks, data_left, data, keep, drop);
    getmsg_putback(sh, keep, drop, ctl_left, first_type);
    if (flagsp != nullptr)
        *flagsp = hipri ? RS_HIPRI : 0;
    if (morep != nullptr)
        *morep = (ctl_left ? MORECTL : 0) | (data_left ? MOREDATA : 0);
    return 0;
}
