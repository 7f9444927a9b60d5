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
#include <vector>

namespace
{

std::mutex Sock_lock; /* one call at a time on the connection */
int Sock_fd = -1;     /* the connection, -1 before the first call */
int Sock_broken;      /* EHOSTDOWN: the connection was lost, its descriptors with it */
uint32_t Sock_seq;
int Sock_atfork_done;

/* A child of fork() has no machine descriptors of its own: it starts afresh. */
void sock_atfork_child()
{
    if (Sock_fd >= 0)
        close(Sock_fd);
    Sock_fd = -1;
    Sock_broken = 0;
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
        close(fd);
        /* No host answers there: report it as such, not as a missing file. */
        return EHOSTDOWN;
    }
    Sock_fd = fd;
    return 0;
}

/*
 * Reads one reply: one read takes it whole when it fits the buffer, which
 * stays for the next call.  The host never writes ahead of a request, so
 * nothing beyond the reply can be in the way.
 */
int read_reply(uint8_t *r, size_t rlen, lw_reply *rep)
{
    static thread_local std::vector<uint8_t> buf(64 * 1024);
    size_t have = 0;
    while (have < LWP_REP_HDRLEN) {
        ssize_t n = read(Sock_fd, buf.data() + have, buf.size() - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        have += (size_t)n;
    }
    memcpy(r, buf.data(), rlen);
    uint32_t plen = lwp_get32(r + LWP_REP_OFF_LEN);
    if (lwp_get32(r + LWP_REP_OFF_MAGIC) != LWP_REP_MAGIC || plen > LWP_PAYLOAD_MAX ||
        have > LWP_REP_HDRLEN + (size_t)plen)
        return -1;
    rep->rp_result = (int32_t)lwp_get32(r + LWP_REP_OFF_RESULT);
    rep->rp_error = lwp_get32(r + LWP_REP_OFF_ERROR);
    rep->rp_payload.assign(buf.data() + LWP_REP_HDRLEN, buf.data() + have);
    size_t got = have - LWP_REP_HDRLEN;
    if (got < plen) {
        rep->rp_payload.resize(plen);
        if (lwp_read_full(Sock_fd, rep->rp_payload.data() + got, plen - got) < 0)
            return -1;
    }
    return 0;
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
    uint8_t h[LWP_REQ_HDRLEN];
    lwp_put_req_header(h, op, seq, (uint32_t)len);
    uint8_t r[LWP_REP_HDRLEN];
    /* A host that refused us may have closed before the request went: its answer is there. */
    bool sent = lwp_write2_full(Sock_fd, h, sizeof(h), req, len) == 0;
    if (read_reply(r, sizeof(r), rep) < 0)
        goto lost;
    if (lwp_get32(r + LWP_REP_OFF_SEQ) == 0 && rep->rp_error != 0) {
        /* Refused at the door (EUSERS: as many clients as it serves). */
        close(Sock_fd);
        Sock_fd = -1;
        return (int)rep->rp_error;
    }
    if (!sent || lwp_get32(r + LWP_REP_OFF_SEQ) != seq)
        goto lost;
    return 0;
lost:
    close(Sock_fd);
    Sock_fd = -1;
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
