/*
 * The user-level calls of lwuser.h: each one is a request of the host
 * protocol, carried by the current transport (lwtransport.h).  Paths under
 * /dev/ and the descriptors they give belong to the machine; every other
 * path is a real file of the Linux host.
 */
#include "lwuser.h"
#include "lwproto.h"
#include "lwtransport.h"

#include <sys/sockio.h>

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

namespace
{

/* Sends a request; -1 with errno when it fails, else the call's result. */
int call(uint32_t op, const lwp_writer &w, lw_reply *rep)
{
    int error = lw_call(op, w.w_buf.data(), w.w_buf.size(), rep);
    // A nonzero return here is the transport's own errno: no reply came back, so rep is not read.
    // A failure reported by the host arrives the other way, in rp_result and rp_error.
    if (error != 0) {
        errno = error;
        return -1;
    }
    if (rep->rp_result == -1) {
        // A reply of -1 that carries no error becomes EIO, so the caller does not read an errno
        // left over from some earlier call.
        errno = rep->rp_error != 0 ? (int)rep->rp_error : EIO;
        return -1;
    }
    return rep->rp_result;
}

/* A reply whose payload does not read as its operation says: the host is not ours. */
int bad_reply()
{
    errno = EPROTO;
    return -1;
}

// Undoes the addition in lw_open: 268435459 (LW_FD_BASE + 3) goes to the host as 3. Callers test
// lw_is_machine_fd first, which keeps the result from going negative.
int host_fd(int fd)
{
    return fd - LW_FD_BASE;
}

// A plain prefix test on the text as given, with no path resolution: "/dev" without the slash and
// "/tmp/../dev/x" both count as files of the Linux host.
bool is_dev_path(const char *path)
{
    return strncmp(path, "/dev/", 5) == 0;
}

// sio carries both the request and the answer: ic_len goes in as the number of bytes sent and
// comes back as the number received. On any failure sio and its buffer are left as they were.
int ioctl_str(int fd, struct strioctl *sio)
{
    if (sio == nullptr || sio->ic_len < 0 || (sio->ic_len > 0 && sio->ic_dp == nullptr)) {
        errno = EINVAL;
        return -1;
    }
    if (sio->ic_len > LWP_PART_MAX) {
        errno = EINVAL;
        return -1;
    }
    lwp_writer w;
    w.put_i32(host_fd(fd));
    w.put_i32(sio->ic_cmd);
    w.put_i32(sio->ic_timout);
    w.put_bytes(sio->ic_dp, (size_t)sio->ic_len);
    /*
     * The answer is written back into the caller's buffer, whose size only
     * ic_len tells: no more than that comes back.
     */
    w.put_i32(sio->ic_len);
    lw_reply rep;
    int rv = call(LWP_IOCTL_STR, w, &rep);
    if (rv == -1)
        return -1;
    lwp_reader r(rep.rp_payload.data(), rep.rp_payload.size());
    size_t len;
    bool present;
    const uint8_t *p = r.get_bytes(&len, &present);
    // This must come before the copy, since len is the host's word. With ic_len 16, an answer of
    // 20 bytes fails with EPROTO and nothing is written. done() also rejects a payload with bytes
    // left over.
    if (!r.done() || len > (size_t)sio->ic_len)
        return bad_reply();
    if (len != 0)
        memcpy(sio->ic_dp, p, len);
    sio->ic_len = (int)len;
    return rv;
}

int ioctl_int(int fd, int request, int arg)
{
    lwp_writer w;
    w.put_i32(host_fd(fd));
    w.put_i32(request);
    w.put_i32(arg);
    lw_reply rep;
    return call(LWP_IOCTL_INT, w, &rep);
}

// The record's size comes from the request code, not from the caller, so rec must point to at
// least lw_ioc_size(request) bytes. The record is sent whatever the direction of the request.
int ioctl_buf(int fd, int request, void *rec)
{
    size_t size = lw_ioc_size(request);
    if (rec == nullptr) {
        errno = EFAULT;
        return -1;
    }
    lwp_writer w;
    w.put_i32(host_fd(fd));
    w.put_i32(request);
    w.put_bytes(rec, size);
    lw_reply rep;
    int rv = call(LWP_IOCTL_BUF, w, &rep);
    if (rv == -1)
        return -1;
    lwp_reader r(rep.rp_payload.data(), rep.rp_payload.size());
    size_t len;
    bool present;
    const uint8_t *p = r.get_bytes(&len, &present);
    // A request that returns data must bring back the whole record, as a partial copy would mix
    // old and new fields. For other requests a shorter or empty answer is accepted and ignored.
    if (!r.done() || (lw_ioc_out(request) && len != size) || len > size)
        return bad_reply();
    if (lw_ioc_out(request) && len != 0)
        memcpy(rec, p, len);
    return rv;
}

// Keeps "no part" apart from "empty part": a null strbuf or a negative len is sent as none, while
// len 0 is sent as a present part of zero bytes. The callers have already checked the upper limit
// and the buffer pointer.
void put_part(lwp_writer &w, const struct strbuf *sb)
{
    if (sb == nullptr || sb->len < 0)
        w.put_none();
    else
        w.put_bytes(sb->buf, (size_t)sb->len);
}

} // namespace

int lw_open(const char *path, int oflag)
{
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    // The mode matters only when oflag makes open create the file, and the umask still applies to
    // it.
    if (!is_dev_path(path))
        return open(path, oflag | O_CLOEXEC, 0666);
    lwp_writer w;
    w.put_i32(oflag);
    w.put_bytes(path, strlen(path));
    lw_reply rep;
    int fd = call(LWP_OPEN, w, &rep);
    if (fd == -1)
        return -1;
    // call() has already dealt with -1, so another negative number is a malformed reply. The upper
    // bound keeps the sum below 1 << 29, well within an int.
    if (fd < 0 || fd >= LW_FD_BASE)
        return bad_reply();
    return LW_FD_BASE + fd;
}

int lw_close(int fd)
{
    if (!lw_is_machine_fd(fd))
        return close(fd);
    lwp_writer w;
    w.put_i32(host_fd(fd));
    lw_reply rep;
    return call(LWP_CLOSE, w, &rep) == -1 ? -1 : 0;
}

int lw_ioctl(int fd, int request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *ptr = nullptr;
    int iarg = 0;
    // The type given to va_arg must match what the caller passed, so the request decides it before
    // anything else is looked at. A request that is not listed and has no size in its code leaves
    // the argument unread and ends in EINVAL below.
    switch (request) {
    case I_STR:
        ptr = va_arg(ap, void *);
        break;
    case I_LINK:
    case I_PLINK:
    case I_UNLINK:
    case I_PUNLINK:
    case I_FLUSH:
        iarg = va_arg(ap, int);
        break;
    default:
        if (lw_ioc_size(request) != 0)
            ptr = va_arg(ap, void *);
        break;
    }
    va_end(ap);

    if (!lw_is_machine_fd(fd)) {
        /* A real file is not a stream of the machine. */
        errno = fcntl(fd, F_GETFD) < 0 ? EBADF : ENOTTY;
        return -1;
    }
    switch (request) {
    case I_STR:
        return ioctl_str(fd, static_cast<struct strioctl *>(ptr));
    case I_LINK:
    case I_PLINK:
        /* The argument is the lower stream's descriptor: the host's number for it. */
        if (!lw_is_machine_fd(iarg)) {
            errno = fcntl(iarg, F_GETFD) < 0 ? EBADF : EINVAL;
            return -1;
        }
        return ioctl_int(fd, request, host_fd(iarg));
    // These arguments are not descriptors, so they go to the host unchanged; taking LW_FD_BASE off
    // would corrupt them.
    case I_UNLINK:
    case I_PUNLINK:
    case I_FLUSH:
        return ioctl_int(fd, request, iarg);
    default:
        if (lw_ioc_size(request) != 0)
            return ioctl_buf(fd, request, ptr);
        errno = EINVAL;
        return -1;
    }
}

int putmsg(int fd, const struct strbuf *ctlptr, const struct strbuf *dataptr, int flags)
{
    if (!lw_is_machine_fd(fd)) {
        errno = fcntl(fd, F_GETFD) < 0 ? EBADF : ENOSTR;
        return -1;
    }
    // Two parts at the limit take 524300 bytes with their fields, under LWP_PAYLOAD_MAX, so a
    // single message needs no check of the total. A negative len passes here and is sent as no
    // part.
    if ((ctlptr != nullptr && ctlptr->len > LWP_PART_MAX) ||
        (dataptr != nullptr && dataptr->len > LWP_PART_MAX)) {
        errno = ERANGE;
        return -1;
    }
    if ((ctlptr != nullptr && ctlptr->len > 0 && ctlptr->buf == nullptr) ||
        (dataptr != nullptr && dataptr->len > 0 && dataptr->buf == nullptr)) {
        errno = EFAULT;
        return -1;
    }
    lwp_writer w;
    w.put_i32(host_fd(fd));
    w.put_i32(flags);
    put_part(w, ctlptr);
    put_part(w, dataptr);
    lw_reply rep;
    return call(LWP_PUTMSG, w, &rep) == -1 ? -1 : 0;
}

int getmsg(int fd, struct strbuf *ctlptr, struct strbuf *dataptr, int *flagsp)
{
    if (!lw_is_machine_fd(fd)) {
        errno = fcntl(fd, F_GETFD) < 0 ? EBADF : ENOSTR;
        return -1;
    }
    if (flagsp == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // A missing strbuf is sent as -1, the same as a maxlen of -1, and differs from 0, which is a
    // present buffer without room.
    int cmax = ctlptr != nullptr ? ctlptr->maxlen : -1;
    int dmax = dataptr != nullptr ? dataptr->maxlen : -1;
    if ((cmax > 0 && ctlptr->buf == nullptr) || (dmax > 0 && dataptr->buf == nullptr)) {
        errno = EFAULT;
        return -1;
    }
    // Unlike putmsg, a large size is no error here: the room offered is only cut to what one part
    // may carry.
    if (cmax > LWP_PART_MAX)
        cmax = LWP_PART_MAX;
    if (dmax > LWP_PART_MAX)
        dmax = LWP_PART_MAX;
    lwp_writer w;
    w.put_i32(host_fd(fd));
    w.put_i32(cmax);
    w.put_i32(dmax);
    w.put_i32(*flagsp);
    lw_reply rep;
    int rv = call(LWP_GETMSG, w, &rep);
    if (rv == -1)
        return -1;
    lwp_reader r(rep.rp_payload.data(), rep.rp_payload.size());
    int32_t flags = r.get_i32();
    size_t clen, dlen;
    bool cpresent, dpresent;
    const uint8_t *c = r.get_bytes(&clen, &cpresent);
    const uint8_t *d = r.get_bytes(&dlen, &dpresent);
    // Both parts are checked before either is copied, so a bad reply leaves the caller's buffers,
    // lengths and flags alone. A room of -1 counts as 0, so a part with bytes in it is refused
    // when its strbuf is null.
    if (!r.done() || (cpresent && clen > (size_t)(cmax > 0 ? cmax : 0)) ||
        (dpresent && dlen > (size_t)(dmax > 0 ? dmax : 0)))
        return bad_reply();
    if (ctlptr != nullptr) {
        ctlptr->len = cpresent ? (int)clen : -1;
        if (clen != 0)
            memcpy(ctlptr->buf, c, clen);
    }
    if (dataptr != nullptr) {
        dataptr->len = dpresent ? (int)dlen : -1;
        if (dlen != 0)
            memcpy(dataptr->buf, d, dlen);
    }
    *flagsp = flags;
    return rv;
}

int lw_putmsgv(int fd, const struct lw_msg *msgs, int n)
{
    if (!lw_is_machine_fd(fd)) {
        errno = fcntl(fd, F_GETFD) < 0 ? EBADF : ENOSTR;
        return -1;
    }
    if (msgs == nullptr || n <= 0 || n > LWP_MSGV_MAX) {
        errno = EINVAL;
        return -1;
    }
    lwp_writer w;
    w.put_i32(host_fd(fd));
    w.put_u32((uint32_t)n);
    // Messages are checked while they are encoded, and nothing goes to the host until the loop has
    // passed them all.
    for (int k = 0; k < n; k++) {
        const strbuf *c = msgs[k].m_ctl, *d = msgs[k].m_data;
        if ((c != nullptr && c->len > LWP_PART_MAX) || (d != nullptr && d->len > LWP_PART_MAX)) {
            errno = ERANGE;
            return -1;
        }
        if ((c != nullptr && c->len > 0 && c->buf == nullptr) ||
            (d != nullptr && d->len > 0 && d->buf == nullptr)) {
            errno = EFAULT;
            return -1;
        }
        w.put_i32(msgs[k].m_flags);
        put_part(w, c);
        put_part(w, d);
    }
    // The limit on each part does not bound the batch: two messages with both parts full come to
    // 1048608 bytes, just over the 1048576 allowed.
    if (w.w_buf.size() > LWP_PAYLOAD_MAX) {
        errno = EMSGSIZE;
        return -1;
    }
    lw_reply rep;
    return call(LWP_PUTMSGV, w, &rep);
}

int lw_getmsgv(int fd, struct lw_msg *msgs, int n)
{
    if (!lw_is_machine_fd(fd)) {
        errno = fcntl(fd, F_GETFD) < 0 ? EBADF : ENOSTR;
        return -1;
    }
    if (msgs == nullptr || n <= 0 || n > LWP_MSGV_MAX) {
        errno = EINVAL;
        return -1;
    }
    /* Every message gets the room of the smallest buffers. */
    int cmax = LWP_PART_MAX, dmax = LWP_PART_MAX;
    for (int k = 0; k < n; k++) {
        const strbuf *c = msgs[k].m_ctl, *d = msgs[k].m_data;
        int cm = c != nullptr ? c->maxlen : -1, dm = d != nullptr ? d->maxlen : -1;
        if ((cm > 0 && c->buf == nullptr) || (dm > 0 && d->buf == nullptr)) {
            errno = EFAULT;
            return -1;
        }
        // One pair of sizes serves the whole batch. With maxlen 100, 40 and 4096 cmax ends as 40,
        // and a single message with a null m_ctl makes it -1 for all.
        cmax = cm < cmax ? cm : cmax;
        dmax = dm < dmax ? dm : dmax;
    }
    lwp_writer w;
    w.put_i32(host_fd(fd));
    w.put_u32((uint32_t)n);
    w.put_i32(cmax);
    w.put_i32(dmax);
    w.put_i32(msgs[0].m_flags);
    lw_reply rep;
    int got = call(LWP_GETMSGV, w, &rep);
    if (got == -1)
        return -1;
    // got indexes msgs below, so it must not exceed n. Zero is refused too, because the host waits
    // for the first message.
    if (got < 1 || got > n)
        return bad_reply();
    lwp_reader r(rep.rp_payload.data(), rep.rp_payload.size());
    for (int k = 0; k < got; k++) {
        int32_t flags = r.get_i32();
        int32_t more = r.get_i32();
        size_t clen, dlen;
        bool cpresent, dpresent;
        const uint8_t *c = r.get_bytes(&clen, &cpresent);
        const uint8_t *d = r.get_bytes(&dlen, &dpresent);
        // Only r_bad can be tested here, as later messages may still be unread; done() follows the
        // loop. Entries are filled as they are read, so a bad reply can leave earlier ones already
        // changed.
        if (r.r_bad || (cpresent && clen > (size_t)(cmax > 0 ? cmax : 0)) ||
            (dpresent && dlen > (size_t)(dmax > 0 ? dmax : 0)))
            return bad_reply();
        if (msgs[k].m_ctl != nullptr) {
            msgs[k].m_ctl->len = cpresent ? (int)clen : -1;
            if (clen != 0)
                memcpy(msgs[k].m_ctl->buf, c, clen);
        }
        if (msgs[k].m_data != nullptr) {
            msgs[k].m_data->len = dpresent ? (int)dlen : -1;
            if (dlen != 0)
                memcpy(msgs[k].m_data->buf, d, dlen);
        }
        msgs[k].m_flags = flags;
        msgs[k].m_more = more;
    }
    if (!r.done())
        return bad_reply();
    return got;
}

long lw_sysinfo(int command, char *buf, long count)
{
    lwp_writer w;
    w.put_i32(command);
    lw_reply rep;
    int rv = call(LWP_SYSINFO, w, &rep);
    if (rv == -1)
        return -1;
    lwp_reader r(rep.rp_payload.data(), rep.rp_payload.size());
    std::string text = r.get_str();
    if (!r.done())
        return bad_reply();
    /* As sysinfo(2): the text, cut to fit with its NUL; the result is the room it needs. */
    if (count > 0 && buf != nullptr) {
        // One byte is kept for the NUL: a text of 8 characters with count 5 gives 4 characters and
        // the NUL, and the call returns 9. A result above count therefore tells the caller the
        // text was cut.
        size_t n = text.size() < (size_t)count - 1 ? text.size() : (size_t)count - 1;
        memcpy(buf, text.data(), n);
        buf[n] = '\0';
    }
    return (long)text.size() + 1;
}

int lw_nap(int ticks)
{
    if (ticks < 0) {
        errno = EINVAL;
        return -1;
    }
    if (ticks == 0)
        return 0;
    lwp_writer w;
    w.put_i32(ticks);
    lw_reply rep;
    return call(LWP_NAP, w, &rep) == -1 ? -1 : 0;
}

// tv must not be null; it is written only once the whole reply has been read.
int lw_gettimeofday(struct timeval *tv)
{
    lwp_writer w;
    lw_reply rep;
    if (call(LWP_TIME, w, &rep) == -1)
        return -1;
    lwp_reader r(rep.rp_payload.data(), rep.rp_payload.size());
    int64_t sec = r.get_i64();
    int64_t usec = r.get_i64();
    if (!r.done())
        return bad_reply();
    tv->tv_sec = (time_t)sec;
    tv->tv_usec = (suseconds_t)usec;
    return 0;
}

time_t lw_time(time_t *tloc)
{
    timeval tv;
    if (lw_gettimeofday(&tv) != 0)
        return (time_t)-1;
    if (tloc != nullptr)
        *tloc = tv.tv_sec;
    return tv.tv_sec;
}

unsigned int lw_sleep(unsigned int seconds)
{
    if (seconds == 0)
        return 0;
    lwp_writer w;
    // The field is a signed 32-bit number, so a larger value would arrive negative: 3000000000 is
    // sent as 2147483647.
    w.put_i32((int32_t)(seconds > 0x7fffffffu ? 0x7fffffffu : seconds));
    lw_reply rep;
    /* A machine that cannot be reached cannot be waited on: nothing was slept. */
    if (call(LWP_SLEEP, w, &rep) == -1)
        return seconds;
    return 0;
}
