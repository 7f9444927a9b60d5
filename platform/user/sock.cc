/*
 * The socket transport: one connection to the host per process, opened at the
 * first call and kept until the process ends (the host then closes every
 * descriptor the process still had).  Calls are answered one at a time.
 */
#include "lwproto.h"
#include "lwtransport.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <mutex>

namespace
{

std::mutex Sock_lock; /* one call at a time on the connection */
int Sock_fd = -1;     /* the connection, -1 before the first call */
int Sock_broken;      /* EHOSTDOWN: the connection was lost, its descriptors with it */
uint32_t Sock_seq;
int Sock_atfork_done;

/*
 * Replies are read through one buffer, which stays for the next call: one
 * read takes a reply whole when it fits.  Only after a cancel can there be
 * more than one reply on the way; what is read beyond a reply stays here.
 */
uint8_t Rbuf[64 * 1024]; /* plain storage: calls made by exit handlers find it still there */
size_t Rhave;            /* bytes in Rbuf not yet taken */

/* A child of fork() has no machine descriptors of its own: it starts afresh. */
void sock_atfork_child()
{
    if (Sock_fd >= 0)
        close(Sock_fd);
    Sock_fd = -1;
    Sock_broken = 0;
    Rhave = 0;
}

/*
 * Says once per process, before the command's own message, why the machine
 * cannot be reached: the command's text alone ("can not find system
 * information") does not tell the operator what to do.
 */
bool Said_why; /* say_why_once has spoken */

void say_why_once(const std::string &path, int error)
{
    if (Said_why)
        return;
    Said_why = true;
    const char *me = program_invocation_short_name;
    if (error == EACCES || error == EPERM)
        fprintf(stderr,
                "%s: no way to the host at %s: permission denied (the host's socket-mode keeps "
                "this user out)\n",
                me, path.c_str());
    else if (error == EUSERS)
        fprintf(stderr, "%s: the host at %s serves as many clients as it may; try again later\n",
                me, path.c_str());
    else if (error == ENOENT || error == ECONNREFUSED)
        fprintf(stderr,
                "%s: no host serves %s (start one with lwhost CONFIG, or set LINKWEAVE_HOST to "
                "the socket of one)\n",
                me, path.c_str());
    else
        fprintf(stderr, "%s: no way to the host at %s: %s\n", me, path.c_str(), strerror(error));
}

int sock_connect_locked()
{
    if (!Sock_atfork_done) {
        pthread_atfork(nullptr, nullptr, sock_atfork_child);
        Sock_atfork_done = 1;
    }
    std::string path = lw_host_path();
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof(sa.sun_path))
        return ENAMETOOLONG;
    memcpy(sa.sun_path, path.data(), path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    if (connect(fd, (sockaddr *)&sa, sizeof(sa)) < 0) {
        say_why_once(path, errno);
        close(fd);
        /* No host answers there: report it as such, not as a missing file. */
        return EHOSTDOWN;
    }
    Sock_fd = fd;
    return 0;
}

enum { READ_OK = 0, READ_LOST = -1, READ_INTR = -2 };

/*
 * Reads one reply.  intr: a signal whose handler returns (one installed
 * without SA_RESTART, or the read would have gone on) ends the wait with
 * READ_INTR while no byte of the reply has come.
 */
int read_reply(lw_reply *rep, uint32_t *seq, bool intr)
{
    while (Rhave < LWP_REP_HDRLEN) {
        ssize_t n = read(Sock_fd, Rbuf + Rhave, sizeof(Rbuf) - Rhave);
        if (n < 0 && errno == EINTR) {
            if (intr && Rhave == 0)
                return READ_INTR;
            continue;
        }
        if (n <= 0)
            return READ_LOST;
        Rhave += (size_t)n;
    }
    const uint8_t *r = Rbuf;
    uint32_t plen = lwp_get32(r + LWP_REP_OFF_LEN);
    if (lwp_get32(r + LWP_REP_OFF_MAGIC) != LWP_REP_MAGIC || plen > LWP_PAYLOAD_MAX)
        return READ_LOST;
    *seq = lwp_get32(r + LWP_REP_OFF_SEQ);
    rep->rp_result = (int32_t)lwp_get32(r + LWP_REP_OFF_RESULT);
    rep->rp_error = lwp_get32(r + LWP_REP_OFF_ERROR);
    size_t whole = LWP_REP_HDRLEN + (size_t)plen;
    size_t got = Rhave < whole ? Rhave : whole;
    rep->rp_payload.assign(Rbuf + LWP_REP_HDRLEN, Rbuf + got);
    if (got < whole) {
        rep->rp_payload.resize(plen);
        if (lwp_read_full(Sock_fd, rep->rp_payload.data() + (got - LWP_REP_HDRLEN), whole - got) <
            0)
            return READ_LOST;
    }
    memmove(Rbuf, Rbuf + got, Rhave - got);
    Rhave -= got;
    return READ_OK;
}

/* Calls that wait on the machine's streams or clock; a signal may end them (EINTR). */
bool interruptible(uint32_t op)
{
    switch (op) {
    case LWP_GETMSG:
    case LWP_GETMSGV:
    case LWP_PUTMSG:
    case LWP_PUTMSGV:
    case LWP_IOCTL_STR:
    case LWP_SLEEP:
    case LWP_NAP:
    case LWP_CTL_CAPTURE_READ:
        return true;
    default:
        return false;
    }
}

int sock_send(uint32_t op, uint32_t seq, const uint8_t *req, size_t len)
{
    uint8_t h[LWP_REQ_HDRLEN];
    lwp_put_req_header(h, op, seq, (uint32_t)len);
    return lwp_write2_full(Sock_fd, h, sizeof(h), req, len);
}

/*
 * The call of sequence seq was interrupted: the host is told to give it up
 * and answers it (ECANCELED, or what it gave if it was done already), then
 * the cancel itself.  A call given up fails with EINTR; the connection is
 * good for the next call.
 */
int sock_interrupted(uint32_t seq, lw_reply *rep)
{
    uint8_t body[4];
    lwp_put32(body, seq);
    uint32_t cseq = ++Sock_seq;
    if (sock_send(LWP_CANCEL, cseq, body, sizeof(body)) < 0)
        return READ_LOST;
    uint32_t got;
    if (read_reply(rep, &got, false) != READ_OK || got != seq)
        return READ_LOST;
    lw_reply crep;
    if (read_reply(&crep, &got, false) != READ_OK || got != cseq)
        return READ_LOST;
    if (rep->rp_result == -1 && rep->rp_error == ECANCELED) {
        rep->rp_error = EINTR;
        rep->rp_payload.clear();
    }
    return READ_OK;
}

int sock_call(void *, uint32_t op, const uint8_t *req, size_t len, lw_reply *rep)
{
    std::lock_guard<std::mutex> g(Sock_lock);
    if (Sock_broken)
        return Sock_broken;
    if (Sock_fd < 0) {
        int error = sock_connect_locked();
        if (error != 0)
            return error;
    }
    if (len > LWP_PAYLOAD_MAX)
        return EMSGSIZE;
    uint32_t seq = ++Sock_seq;
    /* A host that refused us may have closed before the request went: its answer is there. */
    bool sent = sock_send(op, seq, req, len) == 0;
    uint32_t got = 0;
    int rr = read_reply(rep, &got, sent && interruptible(op));
    if (rr == READ_INTR)
        rr = sock_interrupted(seq, rep);
    else if (rr == READ_OK && got == 0 && rep->rp_error != 0) {
        /* Refused at the door (EUSERS: as many clients as it serves). */
        say_why_once(lw_host_path(), (int)rep->rp_error);
        close(Sock_fd);
        Sock_fd = -1;
        Rhave = 0;
        return (int)rep->rp_error;
    } else if (rr == READ_OK && (!sent || got != seq))
        rr = READ_LOST;
    if (rr == READ_OK)
        return 0;
    close(Sock_fd);
    Sock_fd = -1;
    Rhave = 0;
    Sock_broken = EHOSTDOWN;
    return EHOSTDOWN;
}

lw_call_fn Transport_fn = sock_call;
void *Transport_arg;

} // namespace

void lw_set_transport(lw_call_fn fn, void *arg, lw_call_fn *oldfn, void **oldarg)
{
    if (oldfn != nullptr)
        *oldfn = Transport_fn == sock_call ? nullptr : Transport_fn;
    if (oldarg != nullptr)
        *oldarg = Transport_arg;
    Transport_fn = fn != nullptr ? fn : sock_call;
    Transport_arg = arg;
}

bool lw_transport_said_why(void)
{
    return Said_why;
}

int lw_call(uint32_t op, const uint8_t *req, size_t len, lw_reply *rep)
{
    return Transport_fn(Transport_arg, op, req, len, rep);
}

std::string lw_default_host_path(void)
{
    char buf[64];
    snprintf(buf, sizeof(buf), "/tmp/linkweave-%u/host.sock", (unsigned)getuid());
    return buf;
}

std::string lw_host_path(void)
{
    const char *env = getenv("LINKWEAVE_HOST");
    if (env != nullptr && env[0] != '\0')
        return env;
    return lw_default_host_path();
}
