/*
 * Messages: message blocks on shared, reference-counted data blocks.
 *
 * Blocks come from pools: one of message blocks, one of data blocks without
 * a buffer (esballoc) and one per buffer size up to a jumbo frame.  A freed
 * block goes on its pool's free list and the next allocation of its pool
 * takes it again, so a frame in steady state costs no host allocation.  Each
 * pool keeps at most LW_MBLK_POOL_CACHE bytes on its list (more goes back to the
 * host, so that a burst does not hold memory for ever); a larger buffer is a
 * host allocation of its own, never kept.  lw_halt gives everything back.
 *
 * Every block sits behind a header of its own: the links of its pool (the
 * list of every block the pool holds, which halt frees, and the free list)
 * and a state word.  Freeing a message block that is not live (freed twice,
 * or never allocated) panics instead of corrupting memory; a count of live
 * message blocks tells tests what is outstanding.  In the sanitizer build a
 * cached block is poisoned, so that a use after its free is still reported;
 * a block given back to the host is the sanitizer's own again.
 *
 * Allocations made by module code (allocb, esballoc, dupb, copyb, mkiocb and
 * the blocks of dupmsg, copymsg, msgpullup, pullupmsg) can be made to fail
 * (lw_allocb_fail_next); the kernel's own allocations (stream head messages)
 * cannot.
 */
#include "kern.h"

#include <sys/strsun.h>

#include <sanitizer/asan_interface.h>

#include <cstdlib>
#include <cstring>

namespace lwk
{

namespace
{

constexpr uint32_t BLOCK_LIVE = 0x6c697665;   /* handed out */
constexpr uint32_t BLOCK_CACHED = 0x63616368; /* on its pool's free list */
constexpr uint32_t BLOCK_GONE = 0x676f6e65;   /* given back to the host */

/*
 * The header in front of every block.  The state word is not in the first
 * 16 bytes, which the host allocator uses for its own links once a block is
 * given back: a second free of such a block still finds it gone, as long as
 * the host has not handed the memory out again.
 */
struct alignas(16) Chunk {
    Chunk *prev, *next; /* every block of the pool */
    Chunk *free_next;   /* the free list */
    uint32_t state;
    uint32_t pool;
    size_t room; /* bytes after the header */
};
static_assert(sizeof(Chunk) % 16 == 0);

/* A data block; its buffer (allocb) follows, 16-byte aligned. */
struct alignas(16) DBody {
    dblk_t d;
};

constexpr size_t POOL_CACHE_BYTES = LW_MBLK_POOL_CACHE;

struct Pool {
    explicit constexpr Pool(size_t r)
        : room(r), limit(r > 0 ? POOL_CACHE_BYTES / (sizeof(Chunk) + r) : 0)
    {
    }
    const size_t room;  /* bytes after each header; 0: sized per block, never cached */
    const size_t limit; /* blocks the free list keeps at most */
    host::Mutex mu;     /* guards the lists and nfree; held for a few pointer moves (leaf lock) */
    Chunk *all = nullptr;
    Chunk *free = nullptr;
    size_t nfree = 0;
};

/* Buffer sizes of the data block pools: control messages, small frames, frames, jumbo frames. */
constexpr size_t BUF_CLASSES[] = {128, 512, 2048, 10240};
enum { POOL_MBLK, POOL_ESB, POOL_BUF0, POOL_LARGE = POOL_BUF0 + std::size(BUF_CLASSES), NPOOLS };

Pool Pools[NPOOLS] = {
    Pool(sizeof(mblk_t)),
    Pool(sizeof(DBody)),
    Pool(sizeof(DBody) + BUF_CLASSES[0]),
    Pool(sizeof(DBody) + BUF_CLASSES[1]),
    Pool(sizeof(DBody) + BUF_CLASSES[2]),
    Pool(sizeof(DBody) + BUF_CLASSES[3]),
    Pool(0),
};

std::atomic<size_t> Live_mblks{0};

inline void *body(Chunk *c)
{
    return c + 1;
}

inline Chunk *chunk_of(const void *p)
{
    return const_cast<Chunk *>(static_cast<const Chunk *>(p) - 1);
}

Chunk *chunk_get(unsigned pi, size_t room)
{
    Pool &p = Pools[pi];
    Chunk *c = nullptr;
    if (p.limit > 0) {
        std::lock_guard<host::Mutex> g(p.mu);
        c = p.free;
        if (c != nullptr) {
            p.free = c->free_next;
            p.nfree--;
        }
    }
    if (c != nullptr) {
        ASAN_UNPOISON_MEMORY_REGION(body(c), c->room);
    } else {
        c = static_cast<Chunk *>(std::malloc(sizeof(Chunk) + room));
        if (c == nullptr)
            kpanic("allocb: out of host memory for %zu bytes", room);
        c->pool = pi;
        c->room = room;
        c->prev = nullptr;
        std::lock_guard<host::Mutex> g(p.mu);
        c->next = p.all;
        if (p.all != nullptr)
            p.all->prev = c;
        p.all = c;
    }
    c->free_next = nullptr;
    c->state = BLOCK_LIVE;
    return c;
}

void chunk_put(Chunk *c)
{
    Pool &p = Pools[c->pool];
    c->state = BLOCK_CACHED;
    if (p.limit > 0) {
        /* Poisoned before it is on the list: once there, another thread may take it. */
        ASAN_POISON_MEMORY_REGION(body(c), c->room);
        std::lock_guard<host::Mutex> g(p.mu);
        if (p.nfree < p.limit) {
            c->free_next = p.free;
            p.free = c;
            p.nfree++;
            return;
        }
    }
    {
        std::lock_guard<host::Mutex> g(p.mu);
        if (c->prev != nullptr)
            c->prev->next = c->next;
        else
            p.all = c->next;
        if (c->next != nullptr)
            c->next->prev = c->prev;
    }
    ASAN_UNPOISON_MEMORY_REGION(body(c), c->room);
    c->state = BLOCK_GONE;
    std::free(c);
}

dblk_t *dblk_new(size_t size, unsigned char *ext, frtn_t *frp)
{
    unsigned pi = POOL_ESB;
    size_t room = sizeof(DBody);
    if (ext == nullptr) {
        pi = POOL_LARGE;
        room = sizeof(DBody) + size;
        for (unsigned i = 0; i < std::size(BUF_CLASSES); i++) {
            if (size <= BUF_CLASSES[i]) {
                pi = POOL_BUF0 + i;
                room = Pools[pi].room;
                break;
            }
        }
    }
    DBody *b = static_cast<DBody *>(body(chunk_get(pi, room)));
    dblk_t *db = &b->d;
    std::memset(db, 0, sizeof *db);
    db->db_base = ext != nullptr ? ext : reinterpret_cast<unsigned char *>(b + 1);
    db->db_lim = db->db_base + size;
    db->db_ref = 1;
    db->db_type = M_DATA;
    db->db_frtnp = frp;
    return db;
}

mblk_t *mblk_new(dblk_t *db)
{
    mblk_t *mp = static_cast<mblk_t *>(body(chunk_get(POOL_MBLK, sizeof(mblk_t))));
    std::memset(mp, 0, sizeof *mp);
    mp->b_datap = db;
    mp->b_rptr = mp->b_wptr = db->db_base;
    Live_mblks.fetch_add(1, std::memory_order_relaxed);
    return mp;
}

/* Only the header is read: a freed block's body is poisoned in the sanitizer build. */
void mblk_check(const mblk_t *bp)
{
    const Chunk *c = chunk_of(bp);
    if (c->state != BLOCK_LIVE || c->pool != POOL_MBLK)
        kpanic("freeb: message block %p is not allocated (freed twice?)", (const void *)bp);
}

/* Gives back a message block without touching its data block. */
void mblk_drop(mblk_t *bp)
{
    mblk_check(bp);
    Chunk *c = chunk_of(bp);
    Live_mblks.fetch_sub(1, std::memory_order_relaxed);
    std::memset(bp, 0xdf, sizeof *bp);
    chunk_put(c);
}

mblk_t *alloc_msg(size_t size, bool injectable)
{
    if (injectable && fail_plan_take(FAIL_MBLK))
        return nullptr;
    return mblk_new(dblk_new(size, nullptr, nullptr));
}

/* Drops one reference of a data block; frees it with the last. */
void dblk_release(dblk_t *db)
{
    if (__atomic_sub_fetch(&db->db_ref, 1, __ATOMIC_ACQ_REL) > 0)
        return;
    Chunk *c = chunk_of(reinterpret_cast<DBody *>(db));
    if (c->state != BLOCK_LIVE)
        kpanic("freeb: data block %p is not allocated (freed twice?)", (void *)db);
    frtn_t *frp = db->db_frtnp;
    void *mmd = db->db_lwpriv;
    if (mmd != nullptr)
        mmd_destroy(mmd, true);
    if (frp != nullptr && frp->free_func != nullptr)
        frp->free_func(frp->free_arg);
    chunk_put(c);
}

} // namespace

// Does not return null: injection is off and a failed malloc panics.
mblk_t *allocb_k(size_t size, uint_t type)
{
    mblk_t *mp = alloc_msg(size, false);
    mp->b_datap->db_type = (unsigned char)type;
    return mp;
}

size_t mblk_count()
{
    return Live_mblks.load(std::memory_order_relaxed);
}

void mblk_free_all()
{
    for (unsigned pi = 0; pi < NPOOLS; pi++) {
        Pool &p = Pools[pi];
        std::lock_guard<host::Mutex> g(p.mu);
        while (p.all != nullptr) {
            Chunk *c = p.all;
            p.all = c->next;
            ASAN_UNPOISON_MEMORY_REGION(body(c), c->room);
            if (pi != POOL_MBLK && c->state == BLOCK_LIVE) {
                dblk_t *db = &static_cast<DBody *>(body(c))->d;
                if (db->db_lwpriv != nullptr)
                    mmd_destroy(db->db_lwpriv, false);
            }
            c->state = BLOCK_GONE;
            std::free(c);
        }
        p.free = nullptr;
        p.nfree = 0;
    }
    Live_mblks.store(0, std::memory_order_relaxed);
    fail_plan_reset(FAIL_MBLK);
}

} // namespace lwk

using namespace lwk;

mblk_t *allocb(size_t size, uint_t /* pri */)
{
    return alloc_msg(size, true);
}

mblk_t *esballoc(unsigned char *base, size_t size, uint_t /* pri */, frtn_t *frp)
{
    if (base == nullptr || fail_plan_take(FAIL_MBLK))
        return nullptr;
    return mblk_new(dblk_new(size, base, frp));
}

void freeb(mblk_t *bp)
{
    if (bp == nullptr)
        return;
    mblk_check(bp);
    dblk_t *db = bp->b_datap;
    mblk_drop(bp);
    dblk_release(db);
}

void freemsg(mblk_t *mp)
{
    while (mp != nullptr) {
        // Saved first, since freeb destroys b_cont along with the block.
        mblk_t *next = mp->b_cont;
        freeb(mp);
        mp = next;
    }
}

mblk_t *dupb(mblk_t *bp)
{
    if (fail_plan_take(FAIL_MBLK))
        return nullptr;
    dblk_t *db = bp->b_datap;
    unsigned char ref = __atomic_load_n(&db->db_ref, __ATOMIC_RELAXED);
    do {
        if (ref == 255)
            return nullptr;
    } while (!__atomic_compare_exchange_n(&db->db_ref, &ref, (unsigned char)(ref + 1), true,
                                          __ATOMIC_RELAXED, __ATOMIC_RELAXED));
    mblk_t *nb = mblk_new(db);
    nb->b_rptr = bp->b_rptr;
    nb->b_wptr = bp->b_wptr;
    nb->b_band = bp->b_band;
    nb->b_flag = bp->b_flag;
    return nb;
}

mblk_t *dupmsg(mblk_t *mp)
{
    mblk_t *head = nullptr, **tail = &head;
    for (; mp != nullptr; mp = mp->b_cont) {
        mblk_t *nb = dupb(mp);
        if (nb == nullptr) {
            // Each new block has a null b_cont, so the partial chain is properly ended and can be
            // freed as it is. The original message is unchanged apart from the reference counts,
            // which this restores.
            freemsg(head);
            return nullptr;
        }
        *tail = nb;
        tail = &nb->b_cont;
    }
    return head;
}

mblk_t *copyb(mblk_t *bp)
{
    dblk_t *db = bp->b_datap;
    mblk_t *nb = alloc_msg((size_t)(db->db_lim - db->db_base), true);
    if (nb == nullptr)
        return nullptr;
    nb->b_datap->db_type = db->db_type;
    nb->b_datap->db_lsomss = db->db_lsomss;
    nb->b_datap->db_lsotype = db->db_lsotype;
    nb->b_datap->db_cksumflags = db->db_cksumflags;
    nb->b_rptr = nb->b_datap->db_base + (bp->b_rptr - db->db_base);
    nb->b_wptr = nb->b_rptr + MBLKL(bp);
    if (MBLKL(bp) > 0)
        std::memcpy(nb->b_rptr, bp->b_rptr, MBLKL(bp));
    nb->b_band = bp->b_band;
    nb->b_flag = bp->b_flag;
    return nb;
}

mblk_t *copymsg(mblk_t *mp)
{
    mblk_t *head = nullptr, **tail = &head;
    for (; mp != nullptr; mp = mp->b_cont) {
        mblk_t *nb = copyb(mp);
        if (nb == nullptr) {
            freemsg(head);
            return nullptr;
        }
        *tail = nb;
        tail = &nb->b_cont;
    }
    return head;
}

size_t msgdsize(const mblk_t *mp)
{
    size_t n = 0;
    for (; mp != nullptr; mp = mp->b_cont)
        if (mp->b_datap->db_type == M_DATA)
            n += (size_t)(mp->b_wptr - mp->b_rptr);
    return n;
}

size_t msgsize(const mblk_t *mp)
{
    size_t n = 0;
    for (; mp != nullptr; mp = mp->b_cont)
        n += (size_t)(mp->b_wptr - mp->b_rptr);
    return n;
}

int pullupmsg(mblk_t *mp, ssize_t len)
{
    if (mp == nullptr)
        return 0;
    unsigned char type = mp->b_datap->db_type;
    size_t avail = 0;
    for (mblk_t *bp = mp; bp != nullptr && bp->b_datap->db_type == type; bp = bp->b_cont)
        avail += MBLKL(bp);
    size_t want = len < 0 ? avail : (size_t)len;
    if (want > avail)
        return 0;
    bool aligned = ((uintptr_t)mp->b_rptr & (sizeof(uint64_t) - 1)) == 0;
    if (MBLKL(mp) >= want && aligned)
        return 1;
    /* Never split mp's own bytes: the new block takes at least all of them. */
    if (MBLKL(mp) > want)
        want = MBLKL(mp);
    mblk_t *nb = alloc_msg(want, true);
    if (nb == nullptr)
        return 0;
    unsigned char *dst = nb->b_datap->db_base;
    size_t left = want;
    mblk_t *bp = mp;
    for (;;) {
        size_t n = MBLKL(bp) < left ? MBLKL(bp) : left;
        std::memcpy(dst, bp->b_rptr, n);
        dst += n;
        left -= n;
        bp->b_rptr += n;
        if (left == 0)
            break;
        bp = bp->b_cont; /* exists: avail >= want */
    }
    /* Blocks after mp used up by the copy are freed; a partly used one stays. */
    mblk_t *rest;
    if (bp == mp) {
        rest = mp->b_cont;
    } else {
        mblk_t *p = mp->b_cont;
        while (p != bp) {
            mblk_t *next = p->b_cont;
            freeb(p);
            p = next;
        }
        if (MBLKL(bp) == 0) {
            rest = bp->b_cont;
            freeb(bp);
        } else {
            rest = bp;
        }
    }
    /* mp takes the new data block; its old one loses a reference. */
    dblk_t *old = mp->b_datap;
    dblk_t *ndb = nb->b_datap;
    ndb->db_type = type;
    mblk_drop(nb);
    mp->b_datap = ndb;
    mp->b_rptr = ndb->db_base;
    mp->b_wptr = ndb->db_base + want;
    mp->b_cont = rest;
    dblk_release(old);
    return 1;
}

mblk_t *msgpullup(mblk_t *mp, ssize_t len)
{
    // Working on a copy leaves mp untouched whether or not the pullup succeeds.
    mblk_t *nmp = copymsg(mp);
    if (nmp == nullptr)
        return nullptr;
    if (!pullupmsg(nmp, len)) {
        freemsg(nmp);
        return nullptr;
    }
    return nmp;
}

void linkb(mblk_t *mp, mblk_t *bp)
{
    while (mp->b_cont != nullptr)
        mp = mp->b_cont;
    mp->b_cont = bp;
}

mblk_t *unlinkb(mblk_t *mp)
{
    mblk_t *bp = mp->b_cont;
    mp->b_cont = nullptr;
    return bp;
}

// Returns the remaining message, which is null if bp was its only block, or -1 cast to a pointer
// if bp is not in it. bp is unlinked, not freed.
mblk_t *rmvb(mblk_t *mp, mblk_t *bp)
{
    if (mp == bp) {
        mblk_t *rest = mp->b_cont;
        bp->b_cont = nullptr;
        return rest;
    }
    for (mblk_t *p = mp; p->b_cont != nullptr; p = p->b_cont) {
        if (p->b_cont == bp) {
            p->b_cont = bp->b_cont;
            bp->b_cont = nullptr;
            return mp;
        }
    }
    return (mblk_t *)-1;
}

int adjmsg(mblk_t *mp, ssize_t len)
{
    if (mp == nullptr)
        return 0;
    size_t total = msgsize(mp);
    size_t n = (size_t)(len < 0 ? -len : len);
    if (n > total)
        return 0;
    if (len >= 0) {
        for (mblk_t *bp = mp; n > 0 && bp != nullptr; bp = bp->b_cont) {
            size_t k = MBLKL(bp) < n ? MBLKL(bp) : n;
            bp->b_rptr += k;
            n -= k;
        }
        return 1;
    }
    /* From the tail: the first total - n bytes stay, whatever block they are in. */
    size_t keep = total - n;
    for (mblk_t *bp = mp; bp != nullptr; bp = bp->b_cont) {
        size_t k = MBLKL(bp) < keep ? MBLKL(bp) : keep;
        bp->b_wptr = bp->b_rptr + k;
        keep -= k;
    }
    return 1;
}

mblk_t *mreuse(mblk_t *mp, size_t size, unsigned char type)
{
    if (mp->b_cont != nullptr) {
        freemsg(mp->b_cont);
        mp->b_cont = nullptr;
    }
    // The block is reused only if its buffer is large enough and nobody else refers to it, since
    // the data is overwritten below.
    if (MBLKSIZE(mp) < size || DB_REF(mp) != 1) {
        mblk_t *np = allocb(size, BPRI_HI);
        // mp is freed even if the allocation failed, so after a null return the caller must not
        // touch it.
        freemsg(mp);
        if (np == nullptr)
            return nullptr;
        mp = np;
    }
    DB_TYPE(mp) = type;
    mp->b_rptr = DB_BASE(mp);
    mp->b_wptr = mp->b_rptr + size;
    memset(mp->b_rptr, 0, size);
    return mp;
}

mblk_t *mkiocb(uint_t cmd)
{
    mblk_t *mp = alloc_msg(sizeof(struct iocblk), true);
    if (mp == nullptr)
        return nullptr;
    mp->b_datap->db_type = M_IOCTL;
    struct iocblk *ioc = reinterpret_cast<struct iocblk *>(mp->b_rptr);
    // The buffer comes from malloc uncleared, so fields not set below would otherwise hold
    // garbage.
    std::memset(ioc, 0, sizeof *ioc);
    ioc->ioc_cmd = (int)cmd;
    ioc->ioc_cr = kcred;
    ioc->ioc_id = K.next_ioc_id++;
    ioc->ioc_flag = IOC_NATIVE;
    mp->b_wptr += sizeof *ioc;
    return mp;
}

size_t lw_mblk_outstanding(void)
{
    return mblk_count();
}

size_t lw_mblk_cached(void)
{
    size_t bytes = 0;
    for (Pool &p : Pools) {
        std::lock_guard<host::Mutex> g(p.mu);
        bytes += p.nfree * (sizeof(Chunk) + p.room);
    }
    return bytes;
}
