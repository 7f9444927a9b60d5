/*
 * Shorthands on messages.
 */
#ifndef _SYS_STRSUN_H
#define _SYS_STRSUN_H

#include <sys/stream.h>

#define DB_BASE(mp)       ((mp)->b_datap->db_base)
#define DB_LIM(mp)        ((mp)->b_datap->db_lim)
#define DB_REF(mp)        ((mp)->b_datap->db_ref)
#define DB_TYPE(mp)       ((mp)->b_datap->db_type)
#define DB_LSOMSS(mp)     ((mp)->b_datap->db_lsomss)
#define DB_LSOTYPE(mp)    ((mp)->b_datap->db_lsotype)
#define DB_CKSUMFLAGS(mp) ((mp)->b_datap->db_cksumflags)

/* Bytes in the block's window, room before it and after it, size of the buffer. */
#define MBLKL(mp)    ((size_t)((mp)->b_wptr - (mp)->b_rptr))
#define MBLKHEAD(mp) ((size_t)((mp)->b_rptr - DB_BASE(mp)))
#define MBLKTAIL(mp) ((size_t)(DB_LIM(mp) - (mp)->b_wptr))
#define MBLKSIZE(mp) ((size_t)(DB_LIM(mp) - DB_BASE(mp)))
#define MBLKIN(mp, off, len)                                                                       \
    ((off) <= MBLKL(mp) && (((mp)->b_rptr + (off) + (len)) <= (mp)->b_wptr))

/*
 * Turns mp into a message of one zeroed block of size bytes and type type
 * (an answer built in place of the request): the continuation is freed and
 * the block reused when mp alone holds it and it is large enough, otherwise
 * a new one is allocated.  Returns NULL, with mp freed, when there is no
 * memory.  Never sleeps.
 */
mblk_t *mreuse(mblk_t *mp, size_t size, unsigned char type);

#endif /* _SYS_STRSUN_H */
