/*
 * Encoding of the client/host protocol: the one place that knows its byte
 * order (network order throughout).
 */
#include "lwproto.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <sys/socket.h>
#include <unistd.h>

// Each byte is widened before its shift: a plain p[0] would be promoted to signed int, which a
// byte of 0x80 or more shifted by 24 does not fit. Bytes 00 00 01 02 give 258.
uint32_t lwp_get32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

void lwp_put32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

void lwp_writer::put_u32(uint32_t v)
{
    uint8_t b[4];
    lwp_put32(b, v);
    w_buf.insert(w_buf.end(), b, b + 4);
}

void lwp_writer::put_u64(uint64_t v)
{
    put_u32((uint32_t)(v >> 32));
    put_u32((uint32_t)v);
}

// The part goes out as a 32-bit length and then the bytes, unpadded, which is the layout
// get_bytes() takes apart. A len of 0 leaves just the length word, and p is then not used.
void lwp_writer::put_bytes(const void *p, size_t len)
{
    put_u32((uint32_t)len);
    const uint8_t *b = static_cast<const uint8_t *>(p);
    if (len != 0)
        w_buf.insert(w_buf.end(), b, b + len);
}

uint32_t lwp_reader::get_u32()
{
    // Failure sticks: once r_bad is set, later reads give 0 and take nothing, so a caller can
    // decode several fields before looking at it.
    if (r_bad || r_left < 4) {
        r_bad = true;
        return 0;
    }
    uint32_t v = lwp_get32(r_p);
    r_p += 4;
    r_left -= 4;
    return v;
}

uint64_t lwp_reader::get_u64()
{
    // Two statements fix the order, high half first as put_u64() wrote it; the operands of one |
    // expression could be evaluated in either order.
    uint64_t hi = get_u32();
    uint64_t lo = get_u32();
    return hi << 32 | lo;
}

// A null result with *present false means either a part left out or bad input, and r_bad tells
// them apart. A part of length 0 is present. The result points into the reader's own input, so it
// must not outlive that memory.
const uint8_t *lwp_reader::get_bytes(size_t *len, bool *present, size_t max)
{
    uint32_t n = get_u32();
    *len = 0;
    *present = false;
    if (r_bad)
        return nullptr;
    // The marker is tested before the limits, so that a part left out does not count as an
    // oversized one.
    if (n == LWP_NOPART)
        return nullptr;
    if (n > max || n > r_left) {
        r_bad = true;
        return nullptr;
    }
    const uint8_t *p = r_p;
    r_p += n;
    r_left -= n;
    *len = n;
    *present = true;
    return p;
}

std::string lwp_reader::get_str(size_t max)
{
    size_t len;
    bool present;
    const uint8_t *p = get_bytes(&len, &present, max);
    if (!present)
        return std::string();
    return std::string(reinterpret_cast<const char *>(p), len);
}

void lwp_put_req_header(uint8_t *h, uint32_t op, uint32_t seq, uint32_t len)
{
    lwp_put32(h + LWP_REQ_OFF_MAGIC, LWP_REQ_MAGIC);
    lwp_put32(h + LWP_REQ_OFF_OP, op);
    lwp_put32(h + LWP_REQ_OFF_SEQ, seq);
    lwp_put32(h + LWP_REQ_OFF_LEN, len);
}

void lwp_put_rep_header(uint8_t *h, uint32_t seq, int32_t result, uint32_t error, uint32_t len)
{
    lwp_put32(h + LWP_REP_OFF_MAGIC, LWP_REP_MAGIC);
    lwp_put32(h + LWP_REP_OFF_SEQ, seq);
    // The cast keeps the bits: -1 travels as 0xffffffff, and the reader's cast to int32_t restores
    // it.
    lwp_put32(h + LWP_REP_OFF_RESULT, (uint32_t)result);
    lwp_put32(h + LWP_REP_OFF_ERROR, error);
    lwp_put32(h + LWP_REP_OFF_LEN, len);
}

int lwp_read_full(int fd, void *buf, size_t len)
{
    uint8_t *p = static_cast<uint8_t *>(buf);
    while (len > 0) {
        ssize_t n = read(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        // The peer closed before len bytes came; errno 0 sets this apart from a failed read.
        if (n == 0) {
            errno = 0;
            return -1;
        }
        p += n;
        len -= (size_t)n;
    }
    return 0;
}

int lwp_write_full(int fd, const void *buf, size_t len)
{
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    while (len > 0) {
        // With MSG_NOSIGNAL a closed peer gives EPIPE here instead of a SIGPIPE that could end the
        // process.
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        p += n;
        len -= (size_t)n;
    }
    return 0;
}

std::string lwp_console_stamp(int64_t lbolt, int64_t sec, int32_t usec)
{
    time_t t = (time_t)sec;
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[96];
    snprintf(buf, sizeof(buf), "[%04d-%02d-%02d %02d:%02d:%02d.%06d lbolt %lld] ",
             tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
             (int)usec, (long long)lbolt);
    return buf;
}

int lwp_write2_full(int fd, const void *a, size_t alen, const void *b, size_t blen)
{
    iovec iov[2] = {{const_cast<void *>(a), alen}, {const_cast<void *>(b), blen}};
    int n_iov = 2;
    iovec *v = iov;
    while (n_iov > 0) {
        msghdr mh{};
        mh.msg_iov = v;
        mh.msg_iovlen = (size_t)n_iov;
        ssize_t n = sendmsg(fd, &mh, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        /* A short write: go on where it stopped. */
        while (n_iov > 0 && (size_t)n >= v->iov_len) {
            n -= (ssize_t)v->iov_len;
            v++;
            n_iov--;
        }
        if (n_iov > 0) {
            // With parts of 20 and 100 bytes and 50 sent, the loop above drops the first part and
            // leaves n at 30, so the second goes on at byte 30 with 70 to go.
            v->iov_base = static_cast<uint8_t *>(v->iov_base) + n;
            v->iov_len -= (size_t)n;
        }
    }
    return 0;
}
