/*
 * "socket:<a|b>:<path>": one end of a cable to a NIC of another host, over Unix
 * datagram sockets.  End a binds "<path>.a" and sends to "<path>.b"; end b
 * the other way round.  Every datagram starts with an 8-byte header; a frame
 * datagram carries one whole Ethernet frame after it, a state datagram tells
 * the other end whether this end is there and plugged.
 *
 * An end announces itself when it opens (asking for the other end's state in
 * return), when its cable is pulled or plugged, and when it closes (leaving).
 * A send that finds nobody at the other path means the other host is gone.
 *
 * The two ends connect to each other once both are there.  Two Unix datagram
 * sockets connected to each other are limited only by the sender's buffer,
 * not by the short queue the system gives unconnected receivers, so a burst
 * of frames is not cut at a dozen.  When even the buffer is full, frames wait
 * in the end's backlog, in order, and go as soon as the socket can take them.
 *
 * Frames are written with sendmmsg when they come in batches and read with
 * recvmmsg into buffers that live as long as the host; the backlog is a ring
 * allocated the first time the socket fills.  Nothing is allocated per frame.
 */
#include "backend.h"
#include "mmsg.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <mutex>

#include "ring.h"

namespace
{

/* Datagram header, network byte order. */
enum {
    SW_OFF_MAGIC = 0, /* 32 bits: SW_MAGIC */
    SW_OFF_TYPE = 4,  /* 8 bits: SW_FRAME or SW_STATE */
    SW_OFF_FLAGS = 5, /* 8 bits: SW_F_* (state datagrams) */
    SW_OFF_RSVD = 6,  /* 16 bits: zero */
    SW_HDRLEN = 8,
    /* Segment datagrams only: */
    SW_OFF_SEG_MSS = 8,    /* 16 bits: the TCP payload of each piece */
    SW_OFF_SEG_TYPE = 10,  /* 8 bits: LWSEG_TCPV4 or LWSEG_TCPV6 */
    SW_OFF_SEG_FLAGS = 11, /* 8 bits: LWSEG_F_* */
    SW_SEGHDRLEN = 12,
    SW_DGRAM_MAX = SW_SEGHDRLEN + LWSEG_FRAME_MAX
};
static_assert(SW_OFF_RSVD + 2 == SW_HDRLEN, "socket wire header is 8 bytes");
static_assert(SW_OFF_SEG_FLAGS + 1 == SW_SEGHDRLEN, "segment header is 12 bytes");

constexpr uint32_t SW_MAGIC = 0x4c574331; /* "LWC1" */

enum { SW_FRAME = 1, SW_STATE = 2, SW_SEG = 3 };
enum { SW_F_PLUGGED = 0x01, SW_F_REPLY = 0x02, SW_F_LEAVING = 0x04 };

enum { SW_BACKLOG_MAX = 4096, SW_BACKLOG_BYTES = 8 << 20, SW_SNDBUF = 4 << 20 };
enum { SW_READS = 4 }; /* batches read per readable call, so other wires get their turn */

struct sw_end {
    int s_fd;
    sockaddr_un s_local;
    sockaddr_un s_peer;
    std::mutex s_lock; /* guards everything below */
    int s_plugged;
    int s_peer_there;
    int s_peer_plugged;
    int s_connected;    /* the socket is connected to the other end */
    int s_told_full;    /* sw_tx_room said no: lwbe_tx_ready once there is room */
    lwr_ring s_backlog; /* frames (without the header), oldest first; allocated when first needed */
};

sw_end *sw_of(lwbe_endpoint_t *ep)
{
    return static_cast<sw_end *>(lwbe_private(ep));
}

void sw_put_header(uint8_t *h, uint8_t type, uint8_t flags)
{
    memset(h, 0, SW_HDRLEN);
    h[SW_OFF_MAGIC + 0] = (uint8_t)(SW_MAGIC >> 24);
    h[SW_OFF_MAGIC + 1] = (uint8_t)(SW_MAGIC >> 16);
    h[SW_OFF_MAGIC + 2] = (uint8_t)(SW_MAGIC >> 8);
    h[SW_OFF_MAGIC + 3] = (uint8_t)SW_MAGIC;
    h[SW_OFF_TYPE] = type;
    h[SW_OFF_FLAGS] = flags;
}

uint32_t sw_get_magic(const uint8_t *h)
{
    return (uint32_t)h[SW_OFF_MAGIC] << 24 | (uint32_t)h[SW_OFF_MAGIC + 1] << 16 |
           (uint32_t)h[SW_OFF_MAGIC + 2] << 8 | (uint32_t)h[SW_OFF_MAGIC + 3];
}

/* Tells the wire's state to the layer; s_lock held (lwbe_set_wire only queues). */
void sw_report_locked(lwbe_endpoint_t *ep, sw_end *s)
{
    lwbe_set_wire(ep, s->s_plugged && s->s_peer_there && s->s_peer_plugged);
}

/* Sends one datagram without waiting: 0 or the errno of the send. */
int sw_send_locked(sw_end *s, const uint8_t *d, size_t len)
{
    ssize_t n;
    if (s->s_connected)
        n = send(s->s_fd, d, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    else
        n = sendto(s->s_fd, d, len, MSG_DONTWAIT | MSG_NOSIGNAL, (const sockaddr *)&s->s_peer,
                   sizeof(s->s_peer));
    return n < 0 ? errno : 0;
}

const uint8_t *sw_frame_header()
{
    static const uint8_t *h = [] {
        static uint8_t b[SW_HDRLEN];
        sw_put_header(b, SW_FRAME, 0);
        return b;
    }();
    return h;
}

/* The header of a segment datagram; value: the segment as a backlog record keeps it. */
void sw_put_seg_header(uint8_t *h, uint64_t value)
{
    sw_put_header(h, SW_SEG, 0);
    h[SW_OFF_SEG_MSS] = (uint8_t)(value >> 8);
    h[SW_OFF_SEG_MSS + 1] = (uint8_t)value;
    h[SW_OFF_SEG_TYPE] = (uint8_t)(value >> 16);
    h[SW_OFF_SEG_FLAGS] = (uint8_t)(value >> 24);
}

uint64_t sw_seg_value(const lwseg_t *sg)
{
    return (uint64_t)sg->sg_mss | (uint64_t)sg->sg_type << 16 | (uint64_t)sg->sg_flags << 24;
}

/*
 * Sends frames as datagrams (the header, then the frame) without waiting, in
 * batches of sendmmsg; hv[i] (hl[i] bytes) is frame i's header when hv is
 * not NULL.  Returns how many went; *error is the errno of the first that
 * did not.  s_lock held.
 */
int sw_sendv_locked(sw_end *s, const lwbe_frame_t *v, int n, int *error,
                    const uint8_t *const *hv = nullptr, const size_t *hl = nullptr)
{
    mmsghdr mm[LWBE_BATCH];
    iovec iov[LWBE_BATCH][2];
    int sent = 0;
    *error = 0;
    while (sent < n) {
        int k = n - sent < LWBE_BATCH ? n - sent : LWBE_BATCH;
        for (int i = 0; i < k; i++) {
            iov[i][0].iov_base =
                const_cast<uint8_t *>(hv != nullptr ? hv[sent + i] : sw_frame_header());
            iov[i][0].iov_len = hv != nullptr ? hl[sent + i] : (size_t)SW_HDRLEN;
            iov[i][1].iov_base = const_cast<uint8_t *>(v[sent + i].bf_data);
            iov[i][1].iov_len = v[sent + i].bf_len;
            memset(&mm[i], 0, sizeof(mm[i]));
            mm[i].msg_hdr.msg_iov = iov[i];
            mm[i].msg_hdr.msg_iovlen = 2;
            if (!s->s_connected) {
                mm[i].msg_hdr.msg_name = &s->s_peer;
                mm[i].msg_hdr.msg_namelen = sizeof(s->s_peer);
            }
        }
        int r = sendmmsg(s->s_fd, mm, (unsigned)k, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r < 0) {
            *error = errno;
            return sent;
        }
        /*
         * Fewer than asked: the call goes round again with the rest, and the
         * first of them, refused at once, gives the reason.
         */
        sent += r;
    }
    return sent;
}

bool sw_full(int error)
{
    return error == EAGAIN || error == ENOBUFS;
}

void sw_send_state_locked(sw_end *s, uint8_t flags)
{
    uint8_t h[SW_HDRLEN];
    sw_put_header(h, SW_STATE, flags);
    (void)sw_send_locked(s, h, sizeof(h)); /* nobody there: they ask when they come */
}

/* The other end went away: forget it, and its frames with it.  s_lock held. */
void sw_peer_gone_locked(lwbe_endpoint_t *ep, sw_end *s)
{
    if (s->s_connected) {
        sockaddr unspec{};
        unspec.sa_family = AF_UNSPEC;
        (void)connect(s->s_fd, &unspec, sizeof(unspec));
        s->s_connected = 0;
    }
    lwr_clear(&s->s_backlog);
    lwbe_want_write(ep, s->s_fd, nullptr);
    if (s->s_told_full) {
        s->s_told_full = 0;
        lwbe_tx_ready(ep); /* nothing waits now: what comes is refused or sent */
    }
    s->s_peer_there = 0;
    sw_report_locked(ep, s);
}

/* The other end is there: connect to it (once) so that bursts are not cut. */
void sw_connect_locked(sw_end *s)
{
    if (!s->s_connected && connect(s->s_fd, (const sockaddr *)&s->s_peer, sizeof(s->s_peer)) == 0)
        s->s_connected = 1;
}

void sw_writable(lwbe_endpoint_t *ep, int fd);

/* Room for more frames: the backlog is under half full.  s_lock held. */
bool sw_room_locked(const sw_end *s)
{
    return s->s_backlog.r_count < SW_BACKLOG_MAX / 2 &&
           lwr_used(&s->s_backlog) < (size_t)SW_BACKLOG_BYTES / 2;
}

int sw_tx_room(lwbe_endpoint_t *ep)
{
    sw_end *s = sw_of(ep);
    std::lock_guard<std::mutex> g(s->s_lock);
    if (sw_room_locked(s))
        return 1;
    s->s_told_full = 1;
    return 0;
}

/* Sends what waits in the backlog, as far as the socket takes it.  s_lock held. */
void sw_flush_locked(lwbe_endpoint_t *ep, sw_end *s)
{
    while (!lwr_empty(&s->s_backlog)) {
        lwbe_frame_t v[LWBE_BATCH];
        const uint8_t *hv[LWBE_BATCH];
        size_t hl[LWBE_BATCH];
        uint8_t segh[LWBE_BATCH][SW_SEGHDRLEN];
        uint64_t pos = s->s_backlog.r_tail, after[LWBE_BATCH];
        int n = 0;
        lwr_rec *rec;
        while (n < LWBE_BATCH && (rec = lwr_at(&s->s_backlog, &pos, s->s_backlog.r_head))) {
            v[n].bf_data = lwr_data(rec);
            v[n].bf_len = rec->rr_len;
            /* A segment kept whole goes whole. */
            if (rec->rr_type == SW_SEG) {
                sw_put_seg_header(segh[n], rec->rr_value);
                hv[n] = segh[n];
                hl[n] = SW_SEGHDRLEN;
            } else {
                hv[n] = sw_frame_header();
                hl[n] = SW_HDRLEN;
            }
            after[n++] = pos;
        }
        int error;
        int k = sw_sendv_locked(s, v, n, &error, hv, hl);
        if (k > 0)
            lwr_release(&s->s_backlog, after[k - 1], (uint32_t)k);
        if (k == n)
            continue;
        if (!sw_full(error)) {
            sw_peer_gone_locked(ep, s);
            return;
        }
        break;
    }
    lwbe_want_write(ep, s->s_fd, lwr_empty(&s->s_backlog) ? nullptr : sw_writable);
    if (s->s_told_full && sw_room_locked(s)) {
        s->s_told_full = 0;
        lwbe_tx_ready(ep);
    }
}

/* Keeps a frame in the backlog: 0, or ENOBUFS when it is full.  s_lock held. */
int sw_keep_locked(sw_end *s, const uint8_t *frame, size_t len)
{
    if (s->s_backlog.r_buf == nullptr && lwr_init(&s->s_backlog, SW_BACKLOG_BYTES) != 0)
        return ENOBUFS;
    if (s->s_backlog.r_count >= SW_BACKLOG_MAX)
        return ENOBUFS;
    lwr_rec *rec = lwr_put(&s->s_backlog, len);
    if (rec == nullptr)
        return ENOBUFS;
    memcpy(lwr_data(rec), frame, len);
    return 0;
}

int sw_set_path(sockaddr_un *sa, const char *path, char end)
{
    memset(sa, 0, sizeof(*sa));
    sa->sun_family = AF_UNIX;
    size_t n = strlen(path);
    if (n + 3 > sizeof(sa->sun_path))
        return ENAMETOOLONG;
    memcpy(sa->sun_path, path, n);
    sa->sun_path[n] = '.';
    sa->sun_path[n + 1] = end;
    return 0;
}

/*
 * A socket file may be left by a host that died: it is taken over when
 * nobody answers at it, refused when a live end holds it.
 */
int sw_claim_path(const sockaddr_un *sa)
{
    int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return errno;
    int rc = connect(probe, (const sockaddr *)sa, sizeof(*sa));
    int error = rc == 0 ? EADDRINUSE : errno;
    close(probe);
    if (error == EADDRINUSE)
        return EADDRINUSE;
    if (error == ECONNREFUSED)
        unlink(sa->sun_path);
    return 0;
}

int sw_open(lwbe_endpoint_t *ep, const char *arg, const char **why)
{
    if ((arg[0] != 'a' && arg[0] != 'b') || arg[1] != ':' || arg[2] == '\0') {
        *why = "expected socket:<a|b>:<path>";
        return EINVAL;
    }
    char me = arg[0];
    char other = me == 'a' ? 'b' : 'a';
    const char *path = arg + 2;

    sw_end *s = new sw_end;
    memset(&s->s_backlog, 0, sizeof(s->s_backlog));
    s->s_plugged = 1;
    s->s_peer_there = 0;
    s->s_peer_plugged = 0;
    s->s_connected = 0;
    s->s_told_full = 0;
    int error = sw_set_path(&s->s_local, path, me);
    if (error == 0)
        error = sw_set_path(&s->s_peer, path, other);
    if (error != 0) {
        *why = "socket path too long";
        delete s;
        return error;
    }
    error = sw_claim_path(&s->s_local);
    if (error != 0) {
        *why = "another host holds this end of the cable";
        delete s;
        return error;
    }
    s->s_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s->s_fd < 0) {
        error = errno;
        delete s;
        return error;
    }
    /* Room for bursts in both directions (the system may give less). */
    int sz = SW_SNDBUF;
    setsockopt(s->s_fd, SOL_SOCKET, SO_SNDBUF, &sz, sizeof(sz));
    setsockopt(s->s_fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof(sz));
    int rc = bind(s->s_fd, (const sockaddr *)&s->s_local, sizeof(s->s_local));
    error = rc < 0 ? errno : 0;
    if (error == 0 && chmod(s->s_local.sun_path, 0600) < 0) /* the cable's ends are the owner's */
        error = errno;
    if (error == 0)
        error = lwbe_watch_fd(ep, s->s_fd);
    if (error != 0) {
        *why = "cannot bind the cable's end";
        close(s->s_fd);
        if (rc == 0)
            unlink(s->s_local.sun_path);
        delete s;
        return error;
    }
    lwbe_set_private(ep, s);
    std::lock_guard<std::mutex> g(s->s_lock);
    sw_connect_locked(s); /* when the other end is there already */
    sw_report_locked(ep, s);
    sw_send_state_locked(s, SW_F_PLUGGED | SW_F_REPLY);
    return 0;
}

/*
 * Frames to the other end, in order: straight to the socket while it takes
 * them and nothing waits, else behind what waits in the backlog.
 */
int sw_transmitv(lwbe_endpoint_t *ep, const lwbe_frame_t *v, int n, int *error)
{
    sw_end *s = sw_of(ep);
    std::lock_guard<std::mutex> g(s->s_lock);
    int sent = 0;
    *error = 0;
    if (lwr_empty(&s->s_backlog))
        sent = sw_sendv_locked(s, v, n, error);
    if (sent == n)
        return n;
    if (sent < n && *error != 0 && !sw_full(*error)) {
        /*
         * Nobody at the other path, or a dead socket: that host is gone, and
         * the link with it.  A host that came back in its place is told we
         * are here.
         */
        sw_peer_gone_locked(ep, s);
        sw_send_state_locked(s, (s->s_plugged ? SW_F_PLUGGED : 0) | SW_F_REPLY);
        *error = ENOLINK;
        return sent;
    }
    bool had = !lwr_empty(&s->s_backlog);
    for (; sent < n; sent++) {
        if (sw_keep_locked(s, v[sent].bf_data, v[sent].bf_len) != 0) {
            *error = ENOBUFS;
            break;
        }
    }
    if (!had && !lwr_empty(&s->s_backlog))
        lwbe_want_write(ep, s->s_fd, sw_writable);
    return sent;
}

int sw_transmit(lwbe_endpoint_t *ep, const uint8_t *frame, size_t len)
{
    lwbe_frame_t f = {frame, len};
    int error = 0;
    return sw_transmitv(ep, &f, 1, &error) == 1 ? 0 : error;
}

/*
 * A large segment as one datagram: straight to the socket while it takes
 * them and nothing waits, else kept whole behind what waits in the backlog.
 * An errno when the other end is gone or the backlog is full: the layer then
 * sends its frames instead.
 */
int sw_transmit_seg(lwbe_endpoint_t *ep, const lwseg_t *sg, const lwbe_frame_t *pieces, int n)
{
    enum { PIECES_MAX = 256 };
    sw_end *s = sw_of(ep);
    if (n < 1 || n >= PIECES_MAX)
        return E2BIG;
    uint8_t h[SW_SEGHDRLEN];
    sw_put_seg_header(h, sw_seg_value(sg));
    iovec iov[PIECES_MAX];
    iov[0] = {h, sizeof(h)};
    size_t len = 0;
    for (int i = 0; i < n; i++) {
        iov[i + 1] = {const_cast<uint8_t *>(pieces[i].bf_data), pieces[i].bf_len};
        len += pieces[i].bf_len;
    }
    msghdr mh{};
    mh.msg_iov = iov;
    mh.msg_iovlen = (size_t)n + 1;
    std::lock_guard<std::mutex> g(s->s_lock);
    bool had = !lwr_empty(&s->s_backlog);
    if (!had) {
        if (!s->s_connected) {
            mh.msg_name = &s->s_peer;
            mh.msg_namelen = sizeof(s->s_peer);
        }
        int error = sendmsg(s->s_fd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 ? errno : 0;
        if (!sw_full(error))
            return error;
    }
    if (s->s_backlog.r_buf == nullptr && lwr_init(&s->s_backlog, SW_BACKLOG_BYTES) != 0)
        return ENOBUFS;
    lwr_rec *rec = s->s_backlog.r_count < SW_BACKLOG_MAX ? lwr_put(&s->s_backlog, len) : nullptr;
    if (rec == nullptr)
        return ENOBUFS;
    rec->rr_type = SW_SEG;
    rec->rr_value = sw_seg_value(sg);
    uint8_t *d = lwr_data(rec);
    for (int i = 0; i < n; i++) {
        memcpy(d, pieces[i].bf_data, pieces[i].bf_len);
        d += pieces[i].bf_len;
    }
    if (!had)
        lwbe_want_write(ep, s->s_fd, sw_writable);
    return 0;
}

void sw_writable(lwbe_endpoint_t *ep, int)
{
    sw_end *s = sw_of(ep);
    std::lock_guard<std::mutex> g(s->s_lock);
    sw_flush_locked(ep, s);
}

/* A state datagram of the other end.  Reads are one at a time for the host. */
void sw_state(lwbe_endpoint_t *ep, sw_end *s, uint8_t f)
{
    std::lock_guard<std::mutex> g(s->s_lock);
    if (f & SW_F_LEAVING) {
        sw_peer_gone_locked(ep, s);
        return;
    }
    s->s_peer_there = 1;
    s->s_peer_plugged = (f & SW_F_PLUGGED) != 0;
    sw_connect_locked(s);
    if (f & SW_F_REPLY)
        sw_send_state_locked(s, s->s_plugged ? SW_F_PLUGGED : 0);
    sw_report_locked(ep, s);
    sw_flush_locked(ep, s);
}

void sw_readable(lwbe_endpoint_t *ep, int fd)
{
    /* One set of buffers for the host: reads are one at a time. */
    static uint8_t buf[LWBE_BATCH][SW_DGRAM_MAX + 1];
    static iovec iov[LWBE_BATCH];
    static mmsghdr mm[LWBE_BATCH];
    sw_end *s = sw_of(ep);
    lwbe_frame_t v[LWBE_BATCH];

    /* As many as the event queue takes, were each a whole segment. */
    int want;
    for (int round = 0; round < SW_READS && (want = lwbe_rx_batch(ep, LWSEG_FRAME_MAX)) > 0;
         round++) {
        lwbe_rx_headers(mm, iov, buf[0], sizeof(buf[0]), want, nullptr, 0);
        int r = recvmmsg(fd, mm, (unsigned)want, MSG_DONTWAIT, nullptr);
        if (r < 0) {
            if (errno == ECONNREFUSED || errno == ECONNRESET) {
                std::lock_guard<std::mutex> g(s->s_lock);
                sw_peer_gone_locked(ep, s);
                continue;
            }
            return;
        }
        int nv = 0;
        for (int i = 0; i < r; i++) {
            const uint8_t *d = buf[i];
            size_t n = mm[i].msg_len;
            /* Anything that is not a whole datagram of ours is dropped. */
            if ((mm[i].msg_hdr.msg_flags & MSG_TRUNC) || n < SW_HDRLEN || n > SW_DGRAM_MAX ||
                sw_get_magic(d) != SW_MAGIC)
                continue;
            if (d[SW_OFF_TYPE] == SW_FRAME && n <= (size_t)SW_HDRLEN + (size_t)LWBE_FRAME_MAX) {
                v[nv].bf_data = d + SW_HDRLEN;
                v[nv].bf_len = n - SW_HDRLEN;
                nv++;
            } else if (d[SW_OFF_TYPE] == SW_STATE && n == SW_HDRLEN) {
                /* In order: the frames before it go first. */
                lwbe_deliverv(ep, v, nv);
                nv = 0;
                sw_state(ep, s, d[SW_OFF_FLAGS]);
            } else if (d[SW_OFF_TYPE] == SW_SEG && n > SW_SEGHDRLEN) {
                lwbe_deliverv(ep, v, nv);
                nv = 0;
                lwseg_t sg = {(uint16_t)(d[SW_OFF_SEG_MSS] << 8 | d[SW_OFF_SEG_MSS + 1]),
                              d[SW_OFF_SEG_TYPE], d[SW_OFF_SEG_FLAGS]};
                lwbe_deliver_seg(ep, &sg, d + SW_SEGHDRLEN, n - SW_SEGHDRLEN);
            }
        }
        lwbe_deliverv(ep, v, nv);
        if (r < want)
            return;
    }
}

int sw_set_plugged(lwbe_endpoint_t *ep, int plugged)
{
    sw_end *s = sw_of(ep);
    std::lock_guard<std::mutex> g(s->s_lock);
    s->s_plugged = plugged ? 1 : 0;
    sw_send_state_locked(s, s->s_plugged ? SW_F_PLUGGED : 0);
    sw_report_locked(ep, s);
    return 0;
}

int sw_plugged(lwbe_endpoint_t *ep)
{
    sw_end *s = sw_of(ep);
    std::lock_guard<std::mutex> g(s->s_lock);
    return s->s_plugged && (!s->s_peer_there || s->s_peer_plugged);
}

void sw_close(lwbe_endpoint_t *ep)
{
    sw_end *s = sw_of(ep);
    if (s == nullptr)
        return;
    {
        std::lock_guard<std::mutex> g(s->s_lock);
        sw_send_state_locked(s, SW_F_LEAVING);
    }
    close(s->s_fd);
    unlink(s->s_local.sun_path);
    lwbe_set_private(ep, nullptr);
    lwr_fini(&s->s_backlog);
    delete s;
}

} // namespace

extern const lwbe_ops_t Lwbe_socket_ops = {
    "socket", sw_open,      sw_transmit,           sw_readable, sw_set_plugged,  sw_plugged,
    sw_close, sw_transmitv, "socket:<a|b>:<path>", sw_tx_room,  sw_transmit_seg,
};
