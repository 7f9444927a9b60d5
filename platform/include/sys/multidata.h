/*
 * Multidata: one M_MULTIDATA message carrying several packets.
 *
 * A multidata holds one header buffer, up to MULTIDATA_MAX_PBUFS payload
 * buffers, a list of packet descriptors (each naming its header inside the
 * header buffer and its payload spans) and attributes, either global (over
 * the whole multidata) or per descriptor.  The multidata belongs to the data
 * block of its M_MULTIDATA message and goes with it (freemsg frees it).
 *
 * Readers (the distribution module) use mmd_getmultidata, mmd_getfirstpdesc,
 * mmd_getnextpdesc and mmd_getpattr.  Writers (drivers, tests) build one with
 * mmd_alloc, mmd_addpldbuf, mmd_addpdesc and mmd_addpattr.
 */
#ifndef _SYS_MULTIDATA_H
#define _SYS_MULTIDATA_H

#include <sys/stream.h>

typedef struct multidata_s multidata_t;
typedef struct pdesc_s pdesc_t;
typedef struct pattr_s pattr_t;

#define MULTIDATA_MAX_PBUFS 16

/* pdescinfo_t flags: which parts the descriptor refers to. */
#define PDESC_HBUF_REF 0x1
#define PDESC_PBUF_REF 0x2

/* A packet descriptor as the caller sees it. */
typedef struct pdescinfo_s {
    uint_t flags;      /* PDESC_* */
    uchar_t *hdr_base; /* header area inside the header buffer */
    uchar_t *hdr_rptr; /* start of the packet's headers */
    uchar_t *hdr_wptr; /* end of the packet's headers */
    uchar_t *hdr_lim;
    uint_t pld_cnt; /* payload spans used */
    struct pld_ary_s {
        uint_t pld_pbuf_idx; /* index returned by mmd_addpldbuf */
        uchar_t *pld_rptr;
        uchar_t *pld_wptr;
    } pld_ary[MULTIDATA_MAX_PBUFS];
} pdescinfo_t;

/* Attribute types. */
#define PATTR_DSTADDRSAP 0x1 /* pattr_addr_t: destination address */
#define PATTR_SRCADDRSAP 0x2 /* pattr_addr_t: source address */
#define PATTR_HCKSUM     0x3
#define PATTR_LSO        0x4 /* pattr_lso_t, then the segment's headers */

/* An attribute as the caller sees it: set type; get fills len and buf. */
typedef struct pattrinfo_s {
    uint_t type;
    uint_t len;
    void *buf;
} pattrinfo_t;

/* Value of PATTR_DSTADDRSAP / PATTR_SRCADDRSAP: the address starts 2 bytes in. */
typedef struct pattr_addr_s {
    uint8_t addr_is_group;
    uint8_t addr_len;
    uchar_t addr[1];
} pattr_addr_t;

/*
 * Value of PATTR_LSO over the whole multidata: its packets are the pieces of
 * one large TCP segment, whose own headers (lso_hdrlen bytes from the IP
 * header on, lengths as the whole's) follow this record.  A driver whose wire
 * carries segments whole sends those headers and the payload spans in order.
 */
typedef struct pattr_lso_s {
    uint16_t lso_mss;    /* TCP payload of each packet but the last */
    uint8_t lso_type;    /* PATTR_LSO_TCPV4, PATTR_LSO_TCPV6 */
    uint8_t lso_flags;   /* PATTR_LSO_PARTIAL: the TCP checksums are the pseudo-headers' sums */
    uint16_t lso_hdrlen; /* bytes of headers after the record */
    uint16_t lso_rsvd;
} pattr_lso_t;

#define PATTR_LSO_TCPV4   1
#define PATTR_LSO_TCPV6   2
#define PATTR_LSO_PARTIAL 0x1

/* The multidata of an M_MULTIDATA message, NULL for any other message. */
multidata_t *mmd_getmultidata(mblk_t *mp);
/* First / next packet descriptor, its information copied to *pdi; NULL when none. */
pdesc_t *mmd_getfirstpdesc(multidata_t *mmd, pdescinfo_t *pdi);
pdesc_t *mmd_getnextpdesc(pdesc_t *pd, pdescinfo_t *pdi);
/* Attribute pai->type of descriptor pd, or global when pd is NULL; fills len and buf. */
pattr_t *mmd_getpattr(multidata_t *mmd, pdesc_t *pd, pattrinfo_t *pai);

/*
 * Builders.  mmd_alloc makes an M_MULTIDATA message (*mmd_mp) that takes
 * ownership of hdr_mp (may be NULL); mmd_addpldbuf takes ownership of a
 * payload buffer and returns its index or -1; mmd_addpdesc adds a
 * descriptor whose pointers lie inside those buffers (NULL and *err = EINVAL
 * or ENOMEM otherwise); mmd_addpattr copies pai->len bytes of pai->buf.
 */
multidata_t *mmd_alloc(mblk_t *hdr_mp, mblk_t **mmd_mp, int kmflags);
int mmd_addpldbuf(multidata_t *mmd, mblk_t *pld_mp);
pdesc_t *mmd_addpdesc(multidata_t *mmd, pdescinfo_t *pdi, int *err, int kmflags);
pattr_t *mmd_addpattr(multidata_t *mmd, pdesc_t *pd, pattrinfo_t *pai, boolean_t persistent,
                      int kmflags);

#endif /* _SYS_MULTIDATA_H */
