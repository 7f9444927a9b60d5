/*
 * Messages: message blocks on shared, reference-counted data blocks.
 *
 * Every block handed out is recorded, so that freeing a block twice (or one
 * that was never allocated) panics instead of corrupting memory, and so that
 * tests can count what is outstanding.  Allocations made by module code
 * (allocb, esballoc, dupb, copyb, mkiocb and the blocks of dupmsg, copymsg,
 * msgpullup, pullupmsg) can be made to fail (lw_allocb_fail_next); the
 * kernel's own allocations (stream head messages) cannot.
 */
#include "kern.h"

#include <sys/strsun.h>

#include <cstdlib>
#include <cstring>
#include <unordered_set>

namespace lwk
{

namespace
{

/* A data block with its buffer (allocb) or without (esballoc). */
struct alignas(16) DChunk {
    // Has to stay the first member: dblk_release and mblk_free_all cast a dblk_t pointer straight
    // back to the DChunk that was allocated.
    dblk_t d;
    size_t size;
};
// The buffer begins right after the struct, so a size that is a multiple of 16 keeps db_base as
// well aligned as the chunk itself.
static_assert(sizeof(DChunk) % 16 == 0);

host::Mutex Mmu; /* guards the registries (leaf lock) */
// One entry per message block, while Dblks has one per data block however many message blocks
// share it; dupb therefore adds to this set only.
std::unordered_set<mblk_t *> Mblks;
std::unordered_set<dblk_t *> Dblks;

dblk_t *dblk_new(size_t size, unsigned char *ext, frtn_t *frp)
{
    // An external buffer takes no room in the chunk; db_base then points at the caller's memory,
    // which is given back through frp.
    size_t room = ext != nullptr ? 0 : size;
    DChunk *c = static_cast<DChunk *>(std::malloc(sizeof(DChunk) + room));
    // Real exhaustion of host memory panics, so a null result from alloc_msg can only mean an
    // injected failure.
    if (c == nullptr)
        kpanic("allocb: out of host memory for %zu bytes", size);
    std::memset(&c->d, 0, sizeof c->d);
    c->size = size;
    c->d.db_base = ext != nullptr ? ext : reinterpret_cast<unsigned char *>(c + 1);
    c->d.db_lim = c->d.db_base + size;
    c->d.db_ref = 1;
    c->d.db_type = M_DATA;
    c->d.db_frtnp = frp;
    return &c->d;
}

mblk_t *mblk_new(dblk_t *db)
{
    mblk_t *mp = static_cast<mblk_t *>(std::malloc(sizeof(mblk_t)));
    if (mp == nullptr)
        kpanic("allocb: out of host memory");
    std::memset(mp, 0, sizeof *mp);
    mp->b_datap = db;
    // The block starts out empty at the base of the buffer; callers that write data advance b_wptr
    // themselves.
    mp->b_rptr = mp->b_wptr = db->db_base;
    return mp;
}

mblk_t *alloc_msg(size_t size, bool injectable)
{
    // Asked before anything is allocated, so an injected failure has nothing to undo.
    if (injectable && fail_plan_take(FAIL_MBLK))
        return nullptr;
    dblk_t *db = dblk_new(size, nullptr, nullptr);
    mblk_t *mp = mblk_new(db);
    std::lock_guard<host::Mutex> g(Mmu);
    Dblks.insert(db);
    Mblks.insert(mp);
    return mp;
}

/* Drops one reference of a data block; frees it with the last. */
void dblk_release(dblk_t *db)
{
    frtn_t *frp = nullptr;
    void *mmd = nullptr;
    {
        // The lock covers only the count and the registry. It is dropped before the teardown
        // because mmd_destroy frees messages, which takes Mmu again, and free_func is foreign code
        // that may do the same.
        std::lock_guard<host::Mutex> g(Mmu);
        if (--db->db_ref > 0)
            return;
        Dblks.erase(db);
        frp = db->db_frtnp;
        mmd = db->db_lwpriv;
    }
    if (mmd != nullptr)
        mmd_destroy(mmd, true);
    if (frp != nullptr && frp->free_func != nullptr)
        frp->free_func(frp->free_arg);
    DChunk *c = reinterpret_cast<DChunk *>(db);
    std::free(c);
}

} // namespace

// Does not return null: injection is off and a failed malloc panics.
mblk_t *allocb_k(size_t size, uint_t type)
{
    mblk_t *mp = alloc_msg(size, false);
    mp->b_datap->db_type = (unsigned char)type;
    return mp;
}

// Counts message blocks, not data blocks: a block and its dupb duplicate count as two.
size_t mblk_count()
{
    std::lock_guard<host::Mutex> g(Mmu);
    return Mblks.size();
}

void mblk_free_all()
{
    // Both registries are emptied directly, without counting references or calling any free_func.
    std::lock_guard<host::Mutex> g(Mmu);
    for (mblk_t *mp : Mblks)
        std::free(mp);
    Mblks.clear();
    for (dblk_t *db : Dblks) {
        // Passes false because the header and payload messages are in Mblks too and were freed by
        // the loop above; freeing them again would also need Mmu, which is held here.
        if (db->db_lwpriv != nullptr)
            mmd_destroy(db->db_lwpriv, false);
        std::free(reinterpret_cast<DChunk *>(db));
    }
    Dblks.clear();
    fail_plan_reset(FAIL_MBLK);
}

} // namespace lwk

using namespace lwk;

mblk_t *allocb(size_t size, uint_t /* pri */)
{
    return alloc_msg(size, true);
}

// On a null return frp has not been called and the buffer is still the caller's. On success
// free_func runs once, when the last reference goes.
mblk_t *esballoc(unsigned char *base, size_t size, uint_t /* pri */, frtn_t *frp)
{
    if (base == nullptr || fail_plan_take(FAIL_MBLK))
        return nullptr;
    dblk_t *db = dblk_new(size, base, frp);
    mblk_t *mp = mblk_new(db);
    std::lock_guard<host::Mutex> g(Mmu);
    Dblks.insert(db);
    Mblks.insert(mp);
    return mp;
}

void freeb(mblk_t *bp)
{
    if (bp == nullptr)
        return;
    {
        // The registry is searched by address before bp is read, so a block that is no longer
        // registered panics without being dereferenced.
        std::lock_guard<host::Mutex> g(Mmu);
        if (Mblks.erase(bp) == 0)
            kpanic("freeb: message block %p is not allocated (freed twice?)", (void *)bp);
    }
    // Fetched before the fill below, which overwrites every field so that a stale pointer reads an
    // obvious pattern.
    dblk_t *db = bp->b_datap;
    std::memset(bp, 0xdf, sizeof *bp);
    std::free(bp);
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
    std::lock_guard<host::Mutex> g(Mmu);
    // A data block takes at most 255 references; one more is refused just like a failed
    // allocation.
    if (db->db_ref == 255)
        return nullptr;
    db->db_ref++;
    mblk_t *nb = mblk_new(db);
    nb->b_rptr = bp->b_rptr;
    nb->b_wptr = bp->b_wptr;
    nb->b_band = bp->b_band;
    nb->b_flag = bp->b_flag;
    Mblks.insert(nb);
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
    // Keeps the offset of the data within the buffer, and so the free room on both sides. With a
    // 64-byte buffer and 10 bytes at offset 16, the copy has b_rptr at 16 and b_wptr at 26; bytes
    // outside that range are not copied.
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

// Gathers the first len bytes, or with a negative len all leading blocks of mp's type, into one
// aligned buffer. mp itself stays the head of the message, so pointers to it remain valid. Returns
// 0 with the message unchanged when there are too few bytes or the allocation fails.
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
        // Consumes the source as it goes. With blocks of 3 and 10 bytes and len 8, the copy takes
        // 3 and then 5, leaving the second block with 5 bytes to follow mp.
        bp->b_rptr += n;
        if (left == 0)
            break;
        bp = bp->b_cont; /* exists: avail >= want */
    }
    /* Blocks after mp used up by the copy are freed; a partly used one stays. */
    mblk_t *rest;
    // Happens when mp alone held everything wanted and was only misaligned; the rest of the chain
    // is kept as it was.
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
    {
        // nb is taken apart by hand because freeb would also drop the reference on its data block.
        // That single reference passes to mp.
        std::lock_guard<host::Mutex> g(Mmu);
        Mblks.erase(nb);
    }
    dblk_t *ndb = nb->b_datap;
    ndb->db_type = type;
    std::free(nb);
    mp->b_datap = ndb;
    mp->b_rptr = ndb->db_base;
    mp->b_wptr = ndb->db_base + want;
    mp->b_cont = rest;
    // Comes last, when mp no longer points at the old block; other duplicates of it keep their
    // data.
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
    // Checked up front, so a message is trimmed by the full amount or not at all.
    if (n > total)
        return 0;
    if (len >= 0) {
        // Emptied blocks stay linked with length zero. For blocks of 4 and 6 bytes, len 5 empties
        // the first and takes 1 byte from the second; len -7 empties the second and takes 1 from
        // the first.
        for (mblk_t *bp = mp; n > 0 && bp != nullptr; bp = bp->b_cont) {
            size_t k = MBLKL(bp) < n ? MBLKL(bp) : n;
            bp->b_rptr += k;
            n -= k;
        }
        return 1;
    }
    /* From the tail: walk the blocks backwards by collecting them. */
    std::vector<mblk_t *> blocks;
    for (mblk_t *bp = mp; bp != nullptr; bp = bp->b_cont)
        blocks.push_back(bp);
    for (auto it = blocks.rbegin(); n > 0 && it != blocks.rend(); ++it) {
        size_t k = MBLKL(*it) < n ? MBLKL(*it) : n;
        (*it)->b_wptr -= k;
        n -= k;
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
