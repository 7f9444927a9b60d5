/*
 * A ring of variable-length records in one buffer allocated once: the
 * backend layer's queues (events for the delivery context, frames waiting
 * for a shaped wire, datagrams waiting for a full socket).  A record is a
 * header and its bytes, 8-byte aligned, never split at the end of the
 * buffer: when the tail room is too short, the writer skips it (with a pad
 * record when a header fits there) and starts again at the front.
 *
 * Not locked: the owner's lock guards the ring.  One consumer at a time reads
 * from the oldest record on; what it reads stays valid until it releases it,
 * even when the owner's lock is dropped in between, because writers only
 * ever write into free space.
 */
#ifndef LW_BACKEND_RING_H
#define LW_BACKEND_RING_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

enum { LWR_PAD = 0xffff, LWR_ALIGN = 8 };

struct lwr_rec {
    void *rr_ep;       /* whose it is */
    uint64_t rr_value; /* the owner's */
    uint32_t rr_len;   /* bytes after the header */
    uint16_t rr_type;  /* the owner's; LWR_PAD: skipped */
    uint16_t rr_flags; /* the owner's */
};
static_assert(sizeof(lwr_rec) == 24, "a ring record header is 24 bytes");

struct lwr_ring {
    uint8_t *r_buf;
    size_t r_size;   /* bytes, a multiple of LWR_ALIGN */
    uint64_t r_head; /* bytes written since the start */
    uint64_t r_tail; /* bytes released since the start */
    uint32_t r_count;
};

inline size_t lwr_span(size_t len)
{
    return (sizeof(lwr_rec) + len + LWR_ALIGN - 1) & ~(size_t)(LWR_ALIGN - 1);
}

/* 0, or ENOMEM.  A ring of size 0 holds nothing. */
inline int lwr_init(lwr_ring *r, size_t size)
{
    size &= ~(size_t)(LWR_ALIGN - 1);
    r->r_buf = size != 0 ? static_cast<uint8_t *>(malloc(size)) : nullptr;
    r->r_size = r->r_buf != nullptr ? size : 0;
    r->r_head = r->r_tail = 0;
    r->r_count = 0;
    return size != 0 && r->r_buf == nullptr ? 12 /* ENOMEM */ : 0;
}

inline void lwr_fini(lwr_ring *r)
{
    free(r->r_buf);
    r->r_buf = nullptr;
    r->r_size = 0;
    r->r_head = r->r_tail = 0;
    r->r_count = 0;
}

inline size_t lwr_used(const lwr_ring *r)
{
    return (size_t)(r->r_head - r->r_tail);
}

inline bool lwr_empty(const lwr_ring *r)
{
    return r->r_count == 0;
}

/*
 * Room for a record of len bytes while leaving keep bytes free (a reserve
 * for what must not be crowded out).  Returns the record, its header filled
 * in and the head moved past it, for the caller to fill its bytes before it
 * drops its lock; NULL when there is no room.
 */
inline lwr_rec *lwr_put(lwr_ring *r, size_t len, size_t keep = 0)
{
    size_t span = lwr_span(len);
    size_t off = (size_t)(r->r_head % (r->r_size ? r->r_size : 1));
    size_t tailroom = r->r_size - off;
    size_t skip = tailroom < span ? tailroom : 0;
    if (r->r_size == 0 || lwr_used(r) + skip + span + keep > r->r_size)
        return nullptr;
    if (skip != 0) {
        if (skip >= sizeof(lwr_rec)) {
            lwr_rec *pad = reinterpret_cast<lwr_rec *>(r->r_buf + off);
            pad->rr_type = LWR_PAD;
            pad->rr_len = (uint32_t)(skip - sizeof(lwr_rec));
        }
        r->r_head += skip;
        off = 0;
    }
    lwr_rec *rec = reinterpret_cast<lwr_rec *>(r->r_buf + off);
    rec->rr_ep = nullptr;
    rec->rr_value = 0;
    rec->rr_len = (uint32_t)len;
    rec->rr_type = 0;
    rec->rr_flags = 0;
    r->r_head += span;
    r->r_count++;
    return rec;
}

inline uint8_t *lwr_data(lwr_rec *rec)
{
    return reinterpret_cast<uint8_t *>(rec + 1);
}

/*
 * The record at position *pos (a position between r_tail and r_head), pads
 * skipped; *pos moves past it.  NULL when *pos reached end.
 */
inline lwr_rec *lwr_at(const lwr_ring *r, uint64_t *pos, uint64_t end)
{
    while (*pos < end) {
        size_t off = (size_t)(*pos % r->r_size);
        size_t tailroom = r->r_size - off;
        if (tailroom < sizeof(lwr_rec)) {
            *pos += tailroom;
            continue;
        }
        lwr_rec *rec = reinterpret_cast<lwr_rec *>(r->r_buf + off);
        if (rec->rr_type == LWR_PAD) {
            *pos += tailroom;
            continue;
        }
        *pos += lwr_span(rec->rr_len);
        return rec;
    }
    return nullptr;
}

/* The oldest record, or NULL. */
inline lwr_rec *lwr_first(const lwr_ring *r)
{
    uint64_t pos = r->r_tail;
    return lwr_at(r, &pos, r->r_head);
}

/* Releases records up to position pos, which held n records. */
inline void lwr_release(lwr_ring *r, uint64_t pos, uint32_t n)
{
    r->r_tail = pos;
    r->r_count -= n;
    if (r->r_count == 0) {
        /* Empty: start at the front again, so big records find room. */
        r->r_head = r->r_tail = 0;
    }
}

/* Releases the oldest record. */
inline void lwr_pop(lwr_ring *r)
{
    uint64_t pos = r->r_tail;
    if (lwr_at(r, &pos, r->r_head) != nullptr)
        lwr_release(r, pos, 1);
}

inline void lwr_clear(lwr_ring *r)
{
    r->r_head = r->r_tail = 0;
    r->r_count = 0;
}

#endif /* LW_BACKEND_RING_H */
