/*
 * STREAMS: messages, queues and the calls that move messages between them.
 *
 * Kernel code only (it includes the kernel's errno values).
 *
 * Rules the emulation keeps, as SVR4 does:
 *  - A message is a chain of mblk_t linked by b_cont; messages on a queue are
 *    linked by b_next/b_prev.  A data block (dblk_t) may be shared by several
 *    message blocks (dupb/dupmsg); db_ref counts them and the block is freed
 *    with its last reference.  Whoever holds a message owns it: putnext,
 *    putq, qreply and freemsg take ownership.
 *  - Types with the QPCTL bit (0x80 and up) are high-priority: they go to the
 *    head of a queue and are never held back by flow control.
 *  - Flow control works on a queue's q_count (bytes of data blocks queued)
 *    against its q_hiwat/q_lowat.  canput/canputnext find the next queue with
 *    a service procedure; when it is full they mark it QWANTW and answer 0,
 *    and when that queue later drains below q_lowat the queue behind it is
 *    enabled again (back-enabling).
 *  - Put and service procedures run inside the perimeter of their module when
 *    it is D_MTPERMOD (see <sys/conf.h>); putnext into a perimeter that is
 *    held queues the message on the perimeter instead of re-entering it.
 *  - Service procedures run when the kernel schedules them (qenable), never
 *    inside the call that enabled them.
 *  - Allocation in put and service procedures never sleeps: allocb returns
 *    NULL on failure (tests can inject failures, see <lw/kernel.h>).
 */
#ifndef _SYS_STREAM_H
#define _SYS_STREAM_H

#include <sys/ktypes.h>
#include <sys/kerrno.h>
#include <sys/cred.h>
#include <sys/stropts.h>

/* Message types: normal (below QPCTL) and high priority. */
enum {
    M_DATA = 0x00,
    M_PROTO = 0x01,
    M_MULTIDATA = 0x02,
    M_BREAK = 0x08,
    M_PASSFP = 0x09,
    M_EVENT = 0x0a,
    M_SIG = 0x0b,
    M_DELAY = 0x0c,
    M_CTL = 0x0d,
    M_IOCTL = 0x0e,
    M_SETOPTS = 0x10,
    M_RSE = 0x11,

    M_IOCACK = 0x81,
    M_IOCNAK = 0x82,
    M_PCPROTO = 0x83,
    M_PCSIG = 0x84,
    M_READ = 0x85,
    M_FLUSH = 0x86,
    M_STOP = 0x87,
    M_START = 0x88,
    M_HANGUP = 0x89,
    M_ERROR = 0x8a,
    M_COPYIN = 0x8b,
    M_COPYOUT = 0x8c,
    M_IOCDATA = 0x8d,
    M_PCRSE = 0x8e,
    M_STOPI = 0x8f,
    M_STARTI = 0x90,
    M_PCEVENT = 0x91,
    M_UNHANGUP = 0x92,
};
#define QPCTL 0x80

/* M_DATA, M_PROTO, M_PCPROTO and M_DELAY are "data" messages (flushq FLUSHDATA). */
static inline int datamsg(unsigned char type)
{
    return type == M_DATA || type == M_PROTO || type == M_PCPROTO || type == M_DELAY;
}

/* allocb priorities: accepted for compatibility, all treated alike. */
#define BPRI_LO  1
#define BPRI_MED 2
#define BPRI_HI  3

/* Packet size "infinite" (module_info, q_maxpsz). */
#define INFPSZ (-1)

/* ioc_count of an ioctl whose data the driver must copy in itself (not I_STR). */
#define TRANSPARENT ((unsigned int)-1)

/* The sflag argument of a STREAMS open. */
#define MODOPEN   0x1 /* open of a pushed module */
#define CLONEOPEN 0x2 /* clone open: the driver chooses the minor */

/* flushq() flags. */
#define FLUSHDATA 0 /* only data messages (datamsg) */
#define FLUSHALL  1 /* every message */

/* A free routine for esballoc. */
typedef struct free_rtn {
    void (*free_func)(caddr_t arg);
    caddr_t free_arg;
} frtn_t;

/* Data block: owns the buffer [db_base, db_lim). */
typedef struct datab {
    frtn_t *db_frtnp;       /* esballoc free routine, NULL for allocb */
    unsigned char *db_base; /* first byte of the buffer */
    unsigned char *db_lim;  /* one past the last byte of the buffer */
    unsigned char db_ref;   /* message blocks sharing this data block (1..255) */
    unsigned char db_type;  /* message type, M_* */
    unsigned char db_flags; /* kernel private */
    unsigned char db_struioflag;
    /*
     * Offload attributes of the data (a large TCP segment a driver received
     * whole, its checksum state); 0 for any other block.  Set by the driver
     * that made the block, read by the stream above; copyb keeps them.
     */
    unsigned short db_lsomss;    /* TCP payload of each frame it stands for */
    unsigned char db_lsotype;    /* what kind of segment (the driver's) */
    unsigned char db_cksumflags; /* the checksum's state (the driver's) */
    void *db_lwpriv;             /* kernel private (multidata attached to an M_MULTIDATA) */
} dblk_t;

/* Message block: a window [b_rptr, b_wptr) on a data block. */
typedef struct msgb {
    struct msgb *b_next;   /* next message on a queue */
    struct msgb *b_prev;   /* previous message on a queue */
    struct msgb *b_cont;   /* next block of this message */
    unsigned char *b_rptr; /* first unread byte */
    unsigned char *b_wptr; /* one past the last written byte */
    struct datab *b_datap; /* the data block */
    unsigned char b_band;  /* priority band (0: normal) */
    unsigned char b_tag;
    unsigned short b_flag; /* MSG* flags below */
} mblk_t;

#define MSGMARK   0x01
#define MSGNOLOOP 0x02
#define MSGDELIM  0x04

struct queue;
struct cred;

/* Module identity and flow-control defaults, shared by a module's qinit records. */
struct module_info {
    ushort_t mi_idnum;     /* module id number */
    const char *mi_idname; /* module name */
    ssize_t mi_minpsz;     /* smallest packet accepted */
    ssize_t mi_maxpsz;     /* largest packet accepted, INFPSZ for any */
    size_t mi_hiwat;       /* high-water mark (bytes) */
    size_t mi_lowat;       /* low-water mark (bytes) */
};

/* Statistics of a module (kept for layout; the emulation does not fill it). */
struct module_stat {
    long ms_pcnt, ms_scnt, ms_ocnt, ms_ccnt, ms_acnt;
    char *ms_xptr;
    short ms_xsize;
    uint_t ms_flags;
};

/*
 * Procedures of one queue.  The return values of put and service procedures
 * are ignored.
 *  qi_putp:   called with each message passed to the queue (putnext, put);
 *             may be NULL only on a queue that never receives messages (the
 *             kernel frees what arrives and warns).  Owns the message.
 *  qi_srvp:   called when the queue was enabled (putq on an empty queue,
 *             qenable, back-enabling); NULL when the queue has none.
 *  qi_qopen:  read queue only: (read queue, device in/out, open flags, sflag
 *             MODOPEN/CLONEOPEN/0, caller's credentials); 0 or an errno.
 *             A clone open writes the chosen device number into *devp.
 *  qi_qclose: read queue only: (read queue, open flags, credentials).
 */
struct qinit {
    int (*qi_putp)(struct queue *q, mblk_t *mp);
    int (*qi_srvp)(struct queue *q);
    int (*qi_qopen)(struct queue *q, dev_t *devp, int oflag, int sflag, struct cred *credp);
    int (*qi_qclose)(struct queue *q, int oflag, struct cred *credp);
    int (*qi_qadmin)(void); /* unused */
    struct module_info *qi_minfo;
    struct module_stat *qi_mstat;
};

/*
 * A driver's STREAMS entry points.  st_muxrinit/st_muxwinit are the lower
 * queues of a multiplexor: a stream linked beneath the driver (I_LINK,
 * I_PLINK) has its stream-head queues switched to them.
 */
struct streamtab {
    struct qinit *st_rdinit;
    struct qinit *st_wrinit;
    struct qinit *st_muxrinit;
    struct qinit *st_muxwinit;
};

/* A queue.  Queues come in pairs: the read queue first, then the write queue. */
typedef struct queue {
    struct qinit *q_qinfo; /* procedures */
    struct msgb *q_first;  /* first queued message */
    struct msgb *q_last;   /* last queued message */
    struct queue *q_next;  /* next queue of the stream in this direction */
    struct queue *q_link;  /* kernel private: next queue on the run list */
    void *q_ptr;           /* private data of the module */
    size_t q_count;        /* bytes of data blocks of queued messages */
    uint_t q_flag;         /* Q* flags below */
    ssize_t q_minpsz;
    ssize_t q_maxpsz;
    size_t q_hiwat;
    size_t q_lowat;
    void *q_lwpriv;      /* kernel private: stream, perimeter, scheduling state */
    struct queue *q_rdq; /* kernel private: the read queue of its pair, set once */
} queue_t;

/* q_flag */
#define QENAB     0x00000001 /* on the run list */
#define QWANTR    0x00000002 /* a reader wants data */
#define QWANTW    0x00000004 /* a writer was refused: back-enable when drained */
#define QFULL     0x00000008 /* q_count reached q_hiwat */
#define QREADR    0x00000010 /* read queue of its pair */
#define QUSE      0x00000020 /* in use */
#define QNOENB    0x00000040 /* putq does not enable (noenable) */
#define QBACK     0x00000100 /* back-enabled */
#define QINSERV   0x00000200 /* its service procedure is running */
#define QEND      0x00010000 /* no queue beyond (driver end) */
#define QPROCSOFF 0x00020000 /* qprocsoff: put and service bypassed */
#define QISDRV    0x00040000 /* a driver's queue */
#define QISHEAD   0x00080000 /* a stream head's queue */

/* Ioctl request, first block of M_IOCTL / M_IOCACK / M_IOCNAK. */
struct iocblk {
    int ioc_cmd;         /* command (ic_cmd of I_STR, or I_LINK, ...) */
    struct cred *ioc_cr; /* caller's credentials (kcred for mkiocb) */
    uint_t ioc_id;       /* identifies the ioctl for its stream head */
    uint_t ioc_flag;     /* IOC_* */
    size_t ioc_count;    /* bytes of data in b_cont, or TRANSPARENT */
    int ioc_rval;        /* return value on M_IOCACK */
    int ioc_error;       /* errno on M_IOCNAK */
    int ioc_filler[4];
};
#define IOC_NATIVE 0x0

/* M_COPYIN / M_COPYOUT request and the M_IOCDATA answer (transparent ioctls). */
struct copyreq {
    int cq_cmd;
    struct cred *cq_cr;
    uint_t cq_id;
    uint_t cq_flag;
    mblk_t *cq_private;
    caddr_t cq_addr;
    size_t cq_size;
};
struct copyresp {
    int cp_cmd;
    struct cred *cp_cr;
    uint_t cp_id;
    uint_t cp_flag;
    mblk_t *cp_private;
    caddr_t cp_rval; /* 0 on success, non-zero on failure */
};

/* Data of the I_LINK / I_PLINK / I_UNLINK / I_PUNLINK M_IOCTL. */
struct linkblk {
    queue_t *l_qtop; /* the multiplexor's upper write queue on the control stream */
    queue_t *l_qbot; /* write queue of the lower stream (now with the mux's lower qinit) */
    int l_index;     /* mux identifier */
};

/* M_SETOPTS data. */
struct stroptions {
    uint_t so_flags;
    short so_readopt;
    ushort_t so_wroff;
    ssize_t so_minpsz;
    ssize_t so_maxpsz;
    size_t so_hiwat;
    size_t so_lowat;
    unsigned char so_band;
};
#define SO_HIWAT 0x0020
#define SO_LOWAT 0x0040

/* Messages. */
mblk_t *allocb(size_t size, uint_t pri);
mblk_t *esballoc(unsigned char *base, size_t size, uint_t pri, frtn_t *frp);
void freeb(mblk_t *bp);
void freemsg(mblk_t *mp);
mblk_t *dupb(mblk_t *bp);
mblk_t *dupmsg(mblk_t *mp);
mblk_t *copyb(mblk_t *bp);
mblk_t *copymsg(mblk_t *mp);
size_t msgdsize(const mblk_t *mp);      /* bytes of the M_DATA blocks */
size_t msgsize(const mblk_t *mp);       /* bytes of all blocks */
int pullupmsg(mblk_t *mp, ssize_t len); /* 1 done, 0 failed; len -1: all */
mblk_t *msgpullup(mblk_t *mp, ssize_t len);
void linkb(mblk_t *mp, mblk_t *bp);
mblk_t *unlinkb(mblk_t *mp);
mblk_t *rmvb(mblk_t *mp, mblk_t *bp);
int adjmsg(mblk_t *mp, ssize_t len);

/* Queues. */
int putq(queue_t *q, mblk_t *mp); /* 1 queued, 0 not (message freed) */
int putbq(queue_t *q, mblk_t *mp);
mblk_t *getq(queue_t *q);
void rmvq(queue_t *q, mblk_t *mp);
void flushq(queue_t *q, int flag); /* FLUSHDATA or FLUSHALL */
void flushband(queue_t *q, unsigned char pri, int flag);
int qsize(queue_t *q); /* messages queued */
void qenable(queue_t *q);
void noenable(queue_t *q);
void enableok(queue_t *q);
queue_t *backq(queue_t *q);
void qprocson(queue_t *rq);
void qprocsoff(queue_t *rq);

/* Passing messages. */
void put(queue_t *q, mblk_t *mp);
void putnext(queue_t *q, mblk_t *mp);
void qreply(queue_t *q, mblk_t *mp); /* putnext on the other queue of the pair */
int canput(queue_t *q);
int canputnext(queue_t *q);
int bcanputnext(queue_t *q, unsigned char band);
int putctl(queue_t *q, int type);
int putctl1(queue_t *q, int type, int param);
int putnextctl(queue_t *q, int type);
int putnextctl1(queue_t *q, int type, int param);

/* Ioctls built and answered by kernel code. */
mblk_t *mkiocb(uint_t cmd); /* M_IOCTL with ioc_cr = kcred, a fresh ioc_id, no data */
/* Turn an M_IOCTL into M_IOCACK/M_IOCNAK and qreply it on wq (a write queue). */
void miocack(queue_t *wq, mblk_t *mp, int count, int rval);
void miocnak(queue_t *wq, mblk_t *mp, int count, int error);

/*
 * A pair is two queues side by side, the read queue first.  These read only
 * q_rdq, set when the pair is made: the bits of q_flag change under the
 * kernel's lock while drivers call these from any thread.
 */
static inline queue_t *RD(queue_t *q)
{
    return q->q_rdq;
}
static inline queue_t *WR(queue_t *q)
{
    return q->q_rdq + 1;
}
static inline queue_t *OTHERQ(queue_t *q)
{
    return q == q->q_rdq ? q + 1 : q->q_rdq;
}

#endif /* _SYS_STREAM_H */
