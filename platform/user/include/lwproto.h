/*
 * The protocol between a client process and its lwhost, over a Unix stream
 * socket.  One connection is one client process; requests on it are answered
 * one at a time, in order.
 *
 * Every message is a fixed header followed by a payload, all integers in
 * network byte order.  The payload is a sequence of fields written and read
 * by lwp_writer / lwp_reader (proto.cc), the only code that knows the byte
 * order:
 *   i32, u32     4 bytes
 *   i64, u64     8 bytes
 *   bytes        u32 length, then that many bytes; the length 0xffffffff is
 *                "no such part" (a strbuf with len -1) and carries nothing.
 *
 * Request header (LWP_REQ_HDRLEN bytes):
 *   0  u32 magic LWP_REQ_MAGIC
 *   4  u32 operation (LWP_* below)
 *   8  u32 sequence number, echoed in the reply
 *   12 u32 payload length, at most LWP_PAYLOAD_MAX
 * Reply header (LWP_REP_HDRLEN bytes):
 *   0  u32 magic LWP_REP_MAGIC
 *   4  u32 sequence number of the request
 *   8  i32 result: the call's return value, -1 on failure
 *   12 u32 error: the Linux errno value when the result is -1, else 0
 *   16 u32 payload length
 *
 * Requests are answered in order, and a request that arrives while an earlier
 * one runs waits for it; only LWP_CANCEL acts at once (the client was
 * interrupted and gives up the call it is waiting on).
 *
 * A request the host cannot read (bad magic, unknown operation, payload too
 * long or too short for its operation) gets a reply with result -1 and error
 * EPROTO, EMSGSIZE or EINVAL; after a bad header the host closes the
 * connection, since it cannot find the next request.
 */
#ifndef LW_PROTO_H
#define LW_PROTO_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

enum {
    LWP_REQ_OFF_MAGIC = 0,
    LWP_REQ_OFF_OP = 4,
    LWP_REQ_OFF_SEQ = 8,
    LWP_REQ_OFF_LEN = 12,
    LWP_REQ_HDRLEN = 16,

    LWP_REP_OFF_MAGIC = 0,
    LWP_REP_OFF_SEQ = 4,
    LWP_REP_OFF_RESULT = 8,
    LWP_REP_OFF_ERROR = 12,
    LWP_REP_OFF_LEN = 16,
    LWP_REP_HDRLEN = 20,

    LWP_PAYLOAD_MAX = 1 << 20, /* a request or reply payload */
    LWP_PART_MAX = 1 << 18,    /* one ioctl, control or data part */
    LWP_MSGV_MAX = 1024        /* messages of one LWP_PUTMSGV or LWP_GETMSGV */
};
static_assert(LWP_REQ_OFF_LEN + 4 == LWP_REQ_HDRLEN, "request header is 16 bytes");
static_assert(LWP_REP_OFF_LEN + 4 == LWP_REP_HDRLEN, "reply header is 20 bytes");

constexpr uint32_t LWP_REQ_MAGIC = 0x4c575131; /* "LWQ1" */
constexpr uint32_t LWP_REP_MAGIC = 0x4c575231; /* "LWR1" */
constexpr uint32_t LWP_NOPART = 0xffffffffu;
/* The machine's clock ticks this many times a second. */
constexpr int LWP_HZ = 100;
/* The most one LWP_CTL_ADVANCE may move the clock, in ticks (a day); more is ERANGE. */
constexpr int64_t LWP_ADVANCE_MAX = 24LL * 3600 * 100;

/*
 * Operations and their payloads (request -> reply).  Descriptors are the
 * host's numbers for this connection.
 */
enum lwp_op : uint32_t {
    /* Calls of the user-level interface (lwuser.h). */
    LWP_OPEN = 1,        /* i32 oflag, bytes path -> result fd */
    LWP_CLOSE = 2,       /* i32 fd -> 0 */
    LWP_IOCTL_STR = 3,   /* i32 fd, i32 ic_cmd, i32 ic_timout, bytes data, i32 room
                            -> result rval; bytes data back (at most room) */
    LWP_IOCTL_INT = 4,   /* i32 fd, i32 request, i32 arg -> result */
    LWP_IOCTL_BUF = 5,   /* i32 fd, i32 request, bytes record -> result; bytes record back */
    LWP_PUTMSG = 6,      /* i32 fd, i32 flags, bytes ctl|none, bytes data|none -> 0 */
    LWP_GETMSG = 7,      /* i32 fd, i32 ctl maxlen, i32 data maxlen, i32 flags
                            -> result 0|MORECTL|MOREDATA; i32 flags, bytes ctl|none,
                            bytes data|none */
    LWP_SYSINFO = 8,     /* i32 command -> result length with the NUL; bytes text */
    LWP_KSTAT_CHAIN = 9, /* -> u32 count, count x header (lwp_put_kstat_header) */
    LWP_KSTAT_READ = 10, /* i32 kid -> header, i64 snaptime, u32 count, entries */
    LWP_TIME = 11,       /* -> i64 seconds, i64 microseconds of the machine's clock */
    LWP_SLEEP = 12,      /* i32 seconds -> 0 once the machine's clock has moved on */
    LWP_PUTMSGV = 13,    /* i32 fd, u32 n, n x (i32 flags, bytes ctl|none, bytes data|none)
                            -> result: how many were put, in order; when fewer than n,
                            i32 errno of the one that failed (none put: result -1) */
    LWP_GETMSGV = 14,    /* i32 fd, u32 n, i32 ctl maxlen, i32 data maxlen, i32 flags
                            -> result k (1..n): waits as getmsg for the first, takes the
                            rest only while they are there; k x (i32 flags, i32 more,
                            bytes ctl|none, bytes data|none) */
    LWP_NAP = 16,        /* i32 ticks (LWP_HZ a second) -> 0 once the machine's clock has
                            moved that far on */
    LWP_CANCEL = 15,     /* u32 seq of an earlier request on this connection -> 0.  That
                            call, when it has not answered yet, ends: a wait in it fails
                            with ECANCELED.  Its own reply still comes, before this one. */

    /* The control tool: what is done to the machine (privileged). */
    LWP_CTL_ADVANCE = 100,       /* i64 ticks -> 0 (virtual clock only, else ENOTSUP); ECANCELED
                                    when the host stops during it */
    LWP_CTL_PULL = 101,          /* bytes nic -> 0 */
    LWP_CTL_PLUG = 102,          /* bytes nic -> 0 */
    LWP_CTL_LINK = 103,          /* bytes nic, i32 up -> 0 */
    LWP_CTL_SPEED = 104,         /* bytes nic, u64 Mb/s -> 0 */
    LWP_CTL_CONSOLE = 105,       /* u64 from -> u64 first, u64 end, bytes text */
    LWP_CTL_COUNTERS = 106,      /* bytes nic -> bytes text */
    LWP_CTL_INJECT = 107,        /* bytes nic, bytes frame -> 0 */
    LWP_CTL_STOP = 108,          /* -> 0, then the host shuts down */
    LWP_CTL_STATUS = 109,        /* -> bytes text */
    LWP_CTL_SETTLE = 110,        /* -> 0 once queued frames and kernel work are done */
    LWP_CTL_COUNTERS_JSON = 111, /* bytes nic -> bytes JSON text */
    LWP_CTL_STATUS_JSON = 112,   /* -> bytes JSON text */
    LWP_CTL_CONSOLE_LINES = 113, /* u64 from -> u64 first, u64 end, u32 count, count x
                                    (u64 pos, i64 lbolt, i64 seconds, i32 microseconds),
                                    bytes text: the console and where its lines start */
    LWP_CTL_CAPTURE = 114,       /* bytes nic, u64 count (0: no end) -> result: the capture's
                                    id on this connection; it ends with the connection */
    LWP_CTL_CAPTURE_READ = 115,  /* i32 id -> result n; u32 flags (LWP_CAPTURE_ENDED), u64
                                    frames dropped so far (the reader was slow), u32 n, n x
                                    (i64 seconds, i32 microseconds, i32 direction 0 in 1 out,
                                    u32 the frame's length, bytes the frame, at most 65535
                                    of it); waits up to a second for the first */
};

/* LWP_CTL_CAPTURE_READ flags: the count was reached and everything taken. */
enum { LWP_CAPTURE_ENDED = 1 };

/*
 * "[2000-01-01 00:00:03.000000 lbolt 300] ": the machine's time of a console
 * line (UTC), as the host's log and lwctl console -t put it before the line.
 */
std::string lwp_console_stamp(int64_t lbolt, int64_t sec, int32_t usec);

/* Builds a payload. */
struct lwp_writer {
    std::vector<uint8_t> w_buf;

    void put_u32(uint32_t v);
    void put_i32(int32_t v) { put_u32((uint32_t)v); }
    void put_u64(uint64_t v);
    void put_i64(int64_t v) { put_u64((uint64_t)v); }
    void put_bytes(const void *p, size_t len);
    void put_none() { put_u32(LWP_NOPART); }
    void put_str(const std::string &s) { put_bytes(s.data(), s.size()); }
};

/*
 * Reads a payload.  A read past the end, or a part longer than max, sets
 * r_bad and yields zeros; the caller checks r_bad once at the end.
 */
struct lwp_reader {
    const uint8_t *r_p;
    size_t r_left;
    bool r_bad;

    lwp_reader(const uint8_t *p, size_t len) : r_p(p), r_left(len), r_bad(false) {}
    uint32_t get_u32();
    int32_t get_i32() { return (int32_t)get_u32(); }
    uint64_t get_u64();
    int64_t get_i64() { return (int64_t)get_u64(); }
    /* A part: *present false for "none"; the bytes stay in the payload. */
    const uint8_t *get_bytes(size_t *len, bool *present, size_t max = LWP_PART_MAX);
    std::string get_str(size_t max = LWP_PART_MAX);
    bool done() const { return !r_bad && r_left == 0; }
};

/* Header encoders and decoders. */
void lwp_put_req_header(uint8_t *h, uint32_t op, uint32_t seq, uint32_t len);
void lwp_put_rep_header(uint8_t *h, uint32_t seq, int32_t result, uint32_t error, uint32_t len);
uint32_t lwp_get32(const uint8_t *p);
void lwp_put32(uint8_t *p, uint32_t v);

/* Reads or writes exactly len bytes on a socket, retrying on EINTR: 0, or -1 with errno (0 at EOF).
 */
int lwp_read_full(int fd, void *buf, size_t len);
int lwp_write_full(int fd, const void *buf, size_t len);
/* Writes a then b as one message where the socket takes it whole (a header and its payload). */
int lwp_write2_full(int fd, const void *a, size_t alen, const void *b, size_t blen);

#endif /* LW_PROTO_H */
