/*
 * Multidata: packet descriptors and attributes attached to the data block of
 * an M_MULTIDATA message, freed with it.
 */
#include "kern.h"

#include <sys/multidata.h>

#include <cstring>

// Holds its own copy of the attribute bytes, so the caller's buffer need not outlive mmd_addpattr.
struct pattr_s {
    uint_t type;
    std::vector<uchar_t> buf;
};

struct pdesc_s {
    multidata_s *mmd;
    // Position in mmd->pds, which lets mmd_getnextpdesc find the successor without a search. It
    // holds because descriptors are only appended.
    size_t index;
    pdescinfo_t info;
    std::vector<pattr_s *> attrs;
};

// Owns the header and payload messages, the descriptors and the attributes; all of them go in
// mmd_destroy.
struct multidata_s {
    mblk_t *hdr = nullptr;
    std::vector<mblk_t *> pbufs;
    std::vector<pdesc_s *> pds;
    std::vector<pattr_s *> attrs; /* global */
};

namespace lwk
{

// free_msgs is true when the last reference to the data block is dropped, and false in
// mblk_free_all, which frees the messages itself.
void mmd_destroy(void *p, bool free_msgs)
{
    multidata_s *m = static_cast<multidata_s *>(p);
    if (free_msgs) {
        freemsg(m->hdr);
        for (mblk_t *b : m->pbufs)
            freemsg(b);
    }
    for (pdesc_s *pd : m->pds) {
        for (pattr_s *a : pd->attrs)
            delete a;
        delete pd;
    }
    for (pattr_s *a : m->attrs)
        delete a;
    delete m;
}

} // namespace lwk

using namespace lwk;

static bool inside(const mblk_t *bp, const uchar_t *from, const uchar_t *to)
{
    // Checked against the whole data block, not the b_rptr to b_wptr part. An empty range passes,
    // and to may equal db_lim because it is one past the last byte.
    return bp != nullptr && from <= to && from >= bp->b_datap->db_base && to <= bp->b_datap->db_lim;
}

multidata_t *mmd_alloc(mblk_t *hdr_mp, mblk_t **mmd_mp, int)
{
    // The block carries no bytes of its own; its data block is there to hold the multidata in
    // db_lwpriv. If this fails, hdr_mp still belongs to the caller and *mmd_mp is not set.
    mblk_t *mp = allocb(0, BPRI_HI);
    if (mp == nullptr)
        return nullptr;
    mp->b_datap->db_type = M_MULTIDATA;
    multidata_s *m = new multidata_s();
    m->hdr = hdr_mp;
    mp->b_datap->db_lwpriv = m;
    *mmd_mp = mp;
    return m;
}

int mmd_addpldbuf(multidata_t *mmd, mblk_t *pld_mp)
{
    if (mmd == nullptr || pld_mp == nullptr || mmd->pbufs.size() >= MULTIDATA_MAX_PBUFS)
        return -1;
    mmd->pbufs.push_back(pld_mp);
    // The index is what a descriptor later gives as pld_pbuf_idx. After -1 the caller still owns
    // pld_mp.
    return (int)mmd->pbufs.size() - 1;
}

pdesc_t *mmd_addpdesc(multidata_t *mmd, pdescinfo_t *pdi, int *err, int)
{
    int dummy;
    if (err == nullptr)
        err = &dummy;
    // Everything is validated before the descriptor is created, so a refused one leaves mmd
    // unchanged. Payload buffers must be added before the descriptors that refer to them.
    if (mmd == nullptr || pdi == nullptr || pdi->pld_cnt > MULTIDATA_MAX_PBUFS) {
        *err = EINVAL;
        return nullptr;
    }
    if ((pdi->flags & PDESC_HBUF_REF) && !inside(mmd->hdr, pdi->hdr_rptr, pdi->hdr_wptr)) {
        *err = EINVAL;
        return nullptr;
    }
    if (pdi->flags & PDESC_PBUF_REF) {
        for (uint_t i = 0; i < pdi->pld_cnt; i++) {
            uint_t idx = pdi->pld_ary[i].pld_pbuf_idx;
            if (idx >= mmd->pbufs.size() ||
                !inside(mmd->pbufs[idx], pdi->pld_ary[i].pld_rptr, pdi->pld_ary[i].pld_wptr)) {
                *err = EINVAL;
                return nullptr;
            }
        }
    }
    pdesc_s *pd = new pdesc_s();
    pd->mmd = mmd;
    // Read before the push, so the first descriptor gets 0.
    pd->index = mmd->pds.size();
    pd->info = *pdi;
    mmd->pds.push_back(pd);
    *err = 0;
    return pd;
}

pattr_t *mmd_addpattr(multidata_t *mmd, pdesc_t *pd, pattrinfo_t *pai, boolean_t, int)
{
    if (mmd == nullptr || pai == nullptr || (pai->len > 0 && pai->buf == nullptr))
        return nullptr;
    pattr_s *a = new pattr_s();
    a->type = pai->type;
    const uchar_t *b = static_cast<const uchar_t *>(pai->buf);
    a->buf.assign(b, b + pai->len);
    // Without a descriptor the attribute applies to the whole multidata. Types are not checked for
    // duplicates; mmd_getpattr finds the one added first.
    if (pd != nullptr)
        pd->attrs.push_back(a);
    else
        mmd->attrs.push_back(a);
    return a;
}

multidata_t *mmd_getmultidata(mblk_t *mp)
{
    if (mp == nullptr || mp->b_datap->db_type != M_MULTIDATA)
        return nullptr;
    return static_cast<multidata_t *>(mp->b_datap->db_lwpriv);
}

pdesc_t *mmd_getfirstpdesc(multidata_t *mmd, pdescinfo_t *pdi)
{
    if (mmd == nullptr || mmd->pds.empty())
        return nullptr;
    pdesc_s *pd = mmd->pds.front();
    if (pdi != nullptr)
        *pdi = pd->info;
    return pd;
}

pdesc_t *mmd_getnextpdesc(pdesc_t *pd, pdescinfo_t *pdi)
{
    // With three descriptors, the one at index 2 gives 2 + 1 >= 3 and ends the walk.
    if (pd == nullptr || pd->index + 1 >= pd->mmd->pds.size())
        return nullptr;
    pdesc_s *next = pd->mmd->pds[pd->index + 1];
    if (pdi != nullptr)
        *pdi = next->info;
    return next;
}

pattr_t *mmd_getpattr(multidata_t *mmd, pdesc_t *pd, pattrinfo_t *pai)
{
    if (mmd == nullptr || pai == nullptr)
        return nullptr;
    // Only one list is searched: a type missing from the descriptor is not looked up among the
    // global attributes.
    const std::vector<pattr_s *> &list = pd != nullptr ? pd->attrs : mmd->attrs;
    for (pattr_s *a : list) {
        if (a->type == pai->type) {
            pai->len = (uint_t)a->buf.size();
            // Points into the stored attribute rather than at a copy, so it is valid only as long
            // as the multidata exists.
            pai->buf = a->buf.data();
            return a;
        }
    }
    return nullptr;
}
