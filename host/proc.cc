/*
 * The processes a machine serves.  A process is one client connection (or an
 * in-process test): it has credentials, a table of descriptors, each one a
 * reference to a stream of the kernel, and a cancellation token that fires
 * when the client goes away.  Destroying the process closes what it left
 * open; streams linked persistently stay with their multiplexor.
 *
 * The stream-head calls answer with the kernel's errno values: they are
 * translated here.  This file does not include the kernel's errno names, so
 * EBADF and the like below are Linux values.
 */
#include "host.h"
#include "lwproto.h"

#include <lw/kstat.h>
#include <lw/strhead.h>
#include <sys/cred.h>
#include <sys/sockio.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <mutex>

namespace
{

enum { LWH_FDS_MAX = 1024 };

struct lwh_fd {
    lw_sh_t *f_sh; /* NULL: a free slot */
    int f_oflag;   /* the open flags (O_NONBLOCK) */
};

int kerr(int e)
{
    return e == 0 ? 0 : lw_errno_to_host(e);
}

} // namespace

struct lwh_proc {
    cred_t *p_cred;
    bool p_priv;
    pid_t p_pid;
    /*
     * The token of the call that runs, fired when the call is interrupted or
     * the process goes.  Only the call's own thread replaces a fired one,
     * between calls; p_tok_lock orders that against a fire from elsewhere.
     */
    std::mutex p_tok_lock;
    lw_cancel_t *p_cancel;
    bool p_gone = false;             /* p_tok_lock */
    std::atomic<bool> p_stop{false}; /* a sleep ends: gone, or the call interrupted */
    mutable std::mutex p_lock;       /* guards p_fds */
    std::vector<lwh_fd> p_fds;
};

namespace
{

/* The stream of a descriptor, held for the call; NULL when there is none. */
lw_sh_t *fd_hold(lwh_proc *p, int fd, int *oflag = nullptr)
{
    std::lock_guard<std::mutex> g(p->p_lock);
    if (fd < 0 || (size_t)fd >= p->p_fds.size() || p->p_fds[fd].f_sh == nullptr)
        return nullptr;
    lw_sh_hold(p->p_fds[fd].f_sh);
    if (oflag != nullptr)
        *oflag = p->p_fds[fd].f_oflag;
    return p->p_fds[fd].f_sh;
}

bool privileged_uid(uid_t uid)
{
    const lwh_conf *hc = lwh_machine_conf();
    if (hc->c_privileged_set) {
        for (uid_t u : hc->c_privileged) {
            if (u == uid)
                return true;
        }
        return false;
    }
    return uid == 0 || uid == getuid();
}

void put_kstat_header(lwp_writer *w, const lw_kstat_hdr &h)
{
    w->put_i32(h.ks_kid);
    w->put_bytes(h.ks_module, strnlen(h.ks_module, KSTAT_STRLEN));
    w->put_i32(h.ks_instance);
    w->put_bytes(h.ks_name, strnlen(h.ks_name, KSTAT_STRLEN));
    w->put_u32(h.ks_type);
    w->put_bytes(h.ks_class, strnlen(h.ks_class, KSTAT_STRLEN));
    w->put_u32(h.ks_flags);
    w->put_u32(h.ks_ndata);
    w->put_u64(h.ks_data_size);
    w->put_i64(h.ks_crtime);
}

} // namespace

lwh_proc *lwh_proc_create(uid_t uid, gid_t gid, pid_t pid)
{
    lwh_proc *p = new lwh_proc;
    p->p_priv = privileged_uid(uid);
    p->p_cred = lw_cred(uid, gid, p->p_priv ? B_TRUE : B_FALSE);
    p->p_pid = pid;
    p->p_cancel = lw_cancel_create();
    return p;
}

void lwh_proc_cancel(lwh_proc *p)
{
    {
        std::lock_guard<std::mutex> g(p->p_tok_lock);
        p->p_gone = true;
        p->p_stop = true;
        lw_cancel_fire(p->p_cancel);
    }
    lwh_wake_sleepers();
}

void lwh_proc_interrupt(lwh_proc *p)
{
    {
        std::lock_guard<std::mutex> g(p->p_tok_lock);
        p->p_stop = true;
        lw_cancel_fire(p->p_cancel);
    }
    lwh_wake_sleepers();
}

void lwh_proc_call_done(lwh_proc *p)
{
    std::lock_guard<std::mutex> g(p->p_tok_lock);
    if (p->p_gone || !lw_cancel_fired(p->p_cancel))
        return;
    /* The call that was interrupted is over; the next one waits afresh. */
    lw_cancel_destroy(p->p_cancel);
    p->p_cancel = lw_cancel_create();
    p->p_stop = false;
}

void lwh_proc_destroy(lwh_proc *p)
{
    lwh_capture_close_proc(p);
    std::vector<lwh_fd> fds;
    {
        std::lock_guard<std::mutex> g(p->p_lock);
        fds.swap(p->p_fds);
    }
    for (lwh_fd &f : fds) {
        if (f.f_sh != nullptr)
            lw_sh_close(f.f_sh);
    }
    lw_cancel_destroy(p->p_cancel);
    delete p;
}

const std::atomic<bool> *lwh_proc_stop_flag(const lwh_proc *p)
{
    return &p->p_stop;
}

bool lwh_proc_privileged(const lwh_proc *p)
{
    return p->p_priv;
}

int lwh_proc_nfds(const lwh_proc *p)
{
    std::lock_guard<std::mutex> g(p->p_lock);
    int n = 0;
    for (const lwh_fd &f : p->p_fds)
        n += f.f_sh != nullptr;
    return n;
}

int lwh_p_open(lwh_proc *p, const std::string &path, int oflag, int *fd)
{
    int acc = oflag & O_ACCMODE;
    int flags = 0;
    if (acc == O_RDONLY || acc == O_RDWR)
        flags |= LW_FREAD;
    if (acc == O_WRONLY || acc == O_RDWR)
        flags |= LW_FWRITE;
    if (flags == 0)
        return EINVAL;
    if (lwh_proc_nfds(p) >= LWH_FDS_MAX)
        return EMFILE;
    lw_sh_t *sh;
    int error = lw_sh_open(path.c_str(), flags, p->p_cred, &sh);
    if (error != 0)
        return kerr(error);
    std::lock_guard<std::mutex> g(p->p_lock);
    size_t slot = 0;
    while (slot < p->p_fds.size() && p->p_fds[slot].f_sh != nullptr)
        slot++;
    if (slot == p->p_fds.size())
        p->p_fds.push_back({nullptr, 0});
    p->p_fds[slot] = {sh, oflag};
    *fd = (int)slot;
    return 0;
}

int lwh_p_close(lwh_proc *p, int fd)
{
    lw_sh_t *sh;
    {
        std::lock_guard<std::mutex> g(p->p_lock);
        if (fd < 0 || (size_t)fd >= p->p_fds.size() || p->p_fds[fd].f_sh == nullptr)
            return EBADF;
        sh = p->p_fds[fd].f_sh;
        p->p_fds[fd].f_sh = nullptr;
    }
    /* The descriptor is gone whatever the driver's close answers, as with close(2). */
    lw_sh_close(sh);
    return 0;
}

int lwh_p_strioctl(lwh_proc *p, int fd, int cmd, int timout, std::vector<uint8_t> *data,
                   size_t room, int *rval)
{
    lw_sh_t *sh = fd_hold(p, fd);
    if (sh == nullptr)
        return EBADF;
    size_t inlen = data->size();
    size_t bufsize = room > inlen ? room : inlen;
    data->resize(bufsize == 0 ? 1 : bufsize);
    struct strioctl sio;
    sio.ic_cmd = cmd;
    sio.ic_timout = timout;
    sio.ic_len = (int)inlen;
    sio.ic_dp = reinterpret_cast<char *>(data->data());
    *rval = 0;
    int error = lw_sh_strioctl(sh, &sio, bufsize, p->p_cred, p->p_cancel, rval);
    lw_sh_close(sh);
    if (error != 0) {
        data->clear();
        return kerr(error);
    }
    size_t back = sio.ic_len < 0 ? 0 : (size_t)sio.ic_len;
    if (back > room)
        back = room;
    data->resize(back);
    return 0;
}

int lwh_p_ioctl_int(lwh_proc *p, int fd, int request, int arg, int *rval)
{
    *rval = 0;
    lw_sh_t *sh = fd_hold(p, fd);
    if (sh == nullptr)
        return EBADF;
    int error = 0;
    switch (request) {
    case I_LINK:
    case I_PLINK: {
        lw_sh_t *lower = fd_hold(p, arg);
        if (lower == nullptr) {
            error = EBADF;
            break;
        }
        int muxid = -1;
        error = kerr(lw_sh_link(sh, lower, request == I_PLINK, p->p_cred, p->p_cancel, &muxid));
        lw_sh_close(lower);
        if (error == 0)
            *rval = muxid;
        break;
    }
    case I_UNLINK:
    case I_PUNLINK:
        error = kerr(lw_sh_unlink(sh, arg, request == I_PUNLINK, p->p_cred, p->p_cancel));
        break;
    case I_FLUSH:
        error = kerr(lw_sh_flush(sh, arg));
        break;
    default:
        error = EINVAL;
        break;
    }
    lw_sh_close(sh);
    return error;
}

int lwh_p_ioctl_rec(lwh_proc *p, int fd, int request, std::vector<uint8_t> *rec, int *rval)
{
    size_t size = lw_ioc_size(request);
    if (size == 0 || rec->size() != size)
        return EINVAL;
    /*
     * The stream head hands a sized request to the driver as an M_IOCTL of
     * that command with the record as its data, and copies the answer back.
     */
    return lwh_p_strioctl(p, fd, request, 0, rec, lw_ioc_out(request) ? size : 0, rval);
}

int lwh_p_putmsg(lwh_proc *p, int fd, const lwh_part &ctl, const lwh_part &data, int flags)
{
    int oflag = 0;
    lw_sh_t *sh = fd_hold(p, fd, &oflag);
    if (sh == nullptr)
        return EBADF;
    struct strbuf c, d;
    c.maxlen = 0;
    c.len = ctl.present ? (int)ctl.len : -1;
    c.buf = const_cast<char *>(reinterpret_cast<const char *>(ctl.bytes));
    d.maxlen = 0;
    d.len = data.present ? (int)data.len : -1;
    d.buf = const_cast<char *>(reinterpret_cast<const char *>(data.bytes));
    int error =
        lw_sh_putmsg(sh, &c, &d, flags, (oflag & (O_NONBLOCK | O_NDELAY)) != 0, p->p_cancel);
    lw_sh_close(sh);
    return kerr(error);
}

int lwh_p_getmsg(lwh_proc *p, int fd, int cmax, int dmax, int *flags, bool *cpresent,
                 std::vector<uint8_t> *ctl, bool *dpresent, std::vector<uint8_t> *data, int *more,
                 bool nowait)
{
    int oflag = 0;
    lw_sh_t *sh = fd_hold(p, fd, &oflag);
    if (sh == nullptr)
        return EBADF;
    ctl->assign(cmax > 0 ? (size_t)cmax : 1, 0);
    data->assign(dmax > 0 ? (size_t)dmax : 1, 0);
    struct strbuf c, d;
    /* A part the caller leaves at the head (maxlen -1) is reported as missing. */
    c.maxlen = cmax;
    c.len = -1;
    c.buf = reinterpret_cast<char *>(ctl->data());
    d.maxlen = dmax;
    d.len = -1;
    d.buf = reinterpret_cast<char *>(data->data());
    *more = 0;
    int error = lw_sh_getmsg(sh, &c, &d, flags, more,
                             nowait || (oflag & (O_NONBLOCK | O_NDELAY)) != 0, -1, p->p_cancel);
    lw_sh_close(sh);
    if (error != 0)
        return kerr(error);
    /* Never more than the caller has room for, whatever the stream head says. */
    *cpresent = c.len >= 0;
    ctl->resize(c.len > 0 ? (size_t)(c.len < cmax ? c.len : cmax) : 0);
    *dpresent = d.len >= 0;
    data->resize(d.len > 0 ? (size_t)(d.len < dmax ? d.len : dmax) : 0);
    return 0;
}

int lwh_p_sleep(lwh_proc *p, int64_t ticks)
{
    return lwh_sleep(ticks, &p->p_stop);
}

std::vector<lw_kstat_hdr> lwh_kstat_headers(void)
{
    std::vector<lw_kstat_hdr> hdrs(64);
    for (;;) {
        int n = lw_kstat_list(hdrs.data(), (int)hdrs.size());
        if (n <= (int)hdrs.size()) {
            hdrs.resize((size_t)n);
            return hdrs;
        }
        hdrs.resize((size_t)n + 16);
    }
}

int lwh_kstat_chain(lwp_writer *w, int *chain_id)
{
    std::vector<lw_kstat_hdr> hdrs = lwh_kstat_headers();
    int n = (int)hdrs.size();
    *chain_id = lw_kstat_chain_id();
    w->put_u32((uint32_t)n);
    for (int i = 0; i < n; i++)
        put_kstat_header(w, hdrs[i]);
    return 0;
}

int lwh_kstat_read(int kid, lwp_writer *w)
{
    std::vector<uint8_t> buf(4096);
    lw_kstat_hdr h;
    for (int tries = 0;; tries++) {
        size_t needed = 0;
        int error = lw_kstat_snapshot(kid, &h, buf.data(), buf.size(), &needed);
        if (error == 0)
            break;
        if (kerr(error) == ENOMEM && needed > buf.size() && needed <= LWP_PAYLOAD_MAX / 2 &&
            tries < 4) {
            buf.resize(needed);
            continue;
        }
        return kerr(error);
    }
    put_kstat_header(w, h);
    w->put_i64(h.ks_snaptime);
    if (h.ks_type != KSTAT_TYPE_NAMED) {
        w->put_bytes(buf.data(), h.ks_data_size < buf.size() ? h.ks_data_size : buf.size());
        return 0;
    }
    size_t n = h.ks_data_size / sizeof(kstat_named_t);
    if (h.ks_ndata < n)
        n = h.ks_ndata;
    const kstat_named_t *kn = reinterpret_cast<const kstat_named_t *>(buf.data());
    w->put_u32((uint32_t)n);
    for (size_t i = 0; i < n; i++) {
        uint32_t type = kn[i].data_type;
        if (type != KSTAT_DATA_CHAR && type != KSTAT_DATA_INT32 && type != KSTAT_DATA_UINT32 &&
            type != KSTAT_DATA_INT64 && type != KSTAT_DATA_UINT64)
            type = KSTAT_DATA_STRING; /* strings, and types the library cannot show (empty) */
        w->put_bytes(kn[i].name, strnlen(kn[i].name, KSTAT_STRLEN));
        w->put_u32(type);
        switch (type) {
        case KSTAT_DATA_CHAR:
            w->put_bytes(kn[i].value.c, sizeof(kn[i].value.c));
            break;
        case KSTAT_DATA_INT32:
        case KSTAT_DATA_UINT32:
            w->put_u32(kn[i].value.ui32);
            break;
        case KSTAT_DATA_INT64:
        case KSTAT_DATA_UINT64:
            w->put_u64(kn[i].value.ui64);
            break;
        default: {
            /* The text lives in the kernel's record; its length counts the NUL. */
            const char *s =
                kn[i].data_type == KSTAT_DATA_STRING ? kn[i].value.str.addr.ptr : nullptr;
            uint32_t len = kn[i].value.str.len;
            if (s == nullptr || len == 0)
                w->put_bytes("", 0);
            else
                w->put_bytes(s, strnlen(s, len));
            break;
        }
        }
    }
    return 0;
}
