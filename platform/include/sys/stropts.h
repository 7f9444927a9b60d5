/*
 * STREAMS ioctls and user-level message records.
 *
 * Safe to include from user-level code (it defines no errno values); the
 * kernel's <sys/stream.h> includes it too.  The ioctl numbers are the SVR4
 * ones: ('S' << 8) | n.
 */
#ifndef _SYS_STROPTS_H
#define _SYS_STROPTS_H

#define _STR_IOC    ('S' << 8)
#define I_NREAD     (_STR_IOC | 0x01)
#define I_PUSH      (_STR_IOC | 0x02)
#define I_POP       (_STR_IOC | 0x03)
#define I_LOOK      (_STR_IOC | 0x04)
#define I_FLUSH     (_STR_IOC | 0x05)
#define I_SRDOPT    (_STR_IOC | 0x06)
#define I_GRDOPT    (_STR_IOC | 0x07)
#define I_STR       (_STR_IOC | 0x08) /* 0x5308 */
#define I_SETSIG    (_STR_IOC | 0x09)
#define I_GETSIG    (_STR_IOC | 0x0a)
#define I_FIND      (_STR_IOC | 0x0b)
#define I_LINK      (_STR_IOC | 0x0c) /* 0x530c */
#define I_UNLINK    (_STR_IOC | 0x0d) /* 0x530d */
#define I_RECVFD    (_STR_IOC | 0x0e)
#define I_PEEK      (_STR_IOC | 0x0f)
#define I_FDINSERT  (_STR_IOC | 0x10)
#define I_SENDFD    (_STR_IOC | 0x11)
#define I_SWROPT    (_STR_IOC | 0x13)
#define I_GWROPT    (_STR_IOC | 0x14)
#define I_LIST      (_STR_IOC | 0x15)
#define I_PLINK     (_STR_IOC | 0x16) /* 0x5316 */
#define I_PUNLINK   (_STR_IOC | 0x17) /* 0x5317 */
#define I_FLUSHBAND (_STR_IOC | 0x1c)
#define I_CKBAND    (_STR_IOC | 0x1d)
#define I_GETBAND   (_STR_IOC | 0x1e)
#define I_ATMARK    (_STR_IOC | 0x1f)
#define I_SETCLTIME (_STR_IOC | 0x20)
#define I_GETCLTIME (_STR_IOC | 0x21)
#define I_CANPUT    (_STR_IOC | 0x22)

static_assert(I_STR == 0x5308 && I_LINK == 0x530c && I_UNLINK == 0x530d);
static_assert(I_PLINK == 0x5316 && I_PUNLINK == 0x5317);

/* I_UNLINK / I_PUNLINK argument: every link of the stream (or of the driver). */
#define MUXID_ALL (-1)

/* Flush flags (I_FLUSH argument, first byte of an M_FLUSH). */
#define FLUSHR    0x01
#define FLUSHW    0x02
#define FLUSHRW   0x03
#define FLUSHBAND 0x04

/* putmsg/getmsg flags. */
#define RS_HIPRI  0x01 /* high-priority message (M_PCPROTO) */
#define MSG_HIPRI 0x01
#define MSG_ANY   0x02
#define MSG_BAND  0x04

/* getmsg results: part of the control / data part is left at the stream head. */
#define MORECTL  1
#define MOREDATA 2

/* ic_timout: wait for ever; 0 asks for the default (15 seconds). */
#define INFTIM (-1)

/* I_STR argument. */
struct strioctl {
    int ic_cmd;    /* the command the driver sees in ioc_cmd */
    int ic_timout; /* seconds; INFTIM for ever, 0 for the default */
    int ic_len;    /* bytes of ic_dp sent; on return, bytes returned */
    char *ic_dp;   /* data; returned data is written back here */
};

/* A part of a message for putmsg/getmsg.  len -1 means "no such part". */
struct strbuf {
    int maxlen; /* getmsg: room in buf; -1 leaves the part at the head */
    int len;    /* bytes in buf */
    char *buf;
};

#endif /* _SYS_STROPTS_H */
