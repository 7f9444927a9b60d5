/*
 * Stream heads for user-level callers: the host serving a command over its
 * socket, the user-level library in-process, tests.
 *
 * An lw_sh_t is one reference to an open stream, as a file descriptor is:
 * lw_sh_open makes a stream (calling the driver's open) and returns the
 * first reference; lw_sh_hold adds one (dup); lw_sh_close drops one.  When
 * the last reference goes, the stream is closed, unless it is linked beneath
 * a multiplexor: then it is closed when it is unlinked.  Closing a control
 * stream first unlinks the lower streams it linked with I_LINK (an I_UNLINK
 * M_IOCTL goes to the driver for each, and the link is undone whatever the
 * driver answers), then closes the driver.  Streams linked with I_PLINK
 * belong to the driver and stay.
 *
 * Blocking.  Calls that wait (ioctls, getmsg, putmsg against flow control)
 * take a cancellation token (may be NULL) and, where it makes sense, a
 * non-blocking flag.  With the threaded scheduler they block only the
 * calling thread; lw_cancel_fire (a client went away) wakes every call
 * waiting on the token, which then fails with ECANCELED (an ioctl so ended
 * gives up its slot; its late answer is freed).  Links and unlinks take a
 * token too but always wait for the driver's answer: a link must never be
 * left half made.  With the deterministic scheduler waiting calls run the
 * kernel while they wait (<lw/kernel.h>).
 *
 * Results are the kernel's errno values (<sys/kerrno.h>); lw_errno_to_host
 * gives the Linux value of the same name for user-level callers.
 *
 * Ioctls.  One ioctl at a time per stream: a second one waits until the
 * first has been answered or has timed out.  The M_IOCTL carries the
 * caller's credentials (ioc_cr) and ic_len bytes of data; the answer's
 * ioc_count bytes come back (at most bufsize, the room at ic_dp), ic_len is
 * set to the bytes returned and the call fails with ioc_error on M_IOCNAK.
 * ic_timout: INFTIM waits for ever, 0 for 15 seconds, n > 0 for n seconds,
 * then ETIME (a late answer is freed).
 */
#ifndef _LW_STRHEAD_H
#define _LW_STRHEAD_H

#include <sys/ktypes.h>
#include <sys/cred.h>
#include <sys/stropts.h>

typedef struct lw_sh lw_sh_t;
typedef struct lw_cancel lw_cancel_t;
typedef struct lw_ioc lw_ioc_t;

/* Open flags passed to the driver's open (FREAD|FWRITE usual). */
#define LW_FREAD  0x01
#define LW_FWRITE 0x02

/* Cancellation tokens. */
lw_cancel_t *lw_cancel_create(void);
void lw_cancel_fire(lw_cancel_t *c);
int lw_cancel_fired(const lw_cancel_t *c);
void lw_cancel_destroy(lw_cancel_t *c); /* no call may still be waiting on it */

/*
 * Opens the device node path ("/dev/spmux"; the "/dev/" may be left out) as
 * the caller cr.  A clone node gives a new minor each time.  0; ENOENT no
 * such node; ENXIO the driver is gone; the driver's open error.
 */
int lw_sh_open(const char *path, int oflag, cred_t *cr, lw_sh_t **shp);
void lw_sh_hold(lw_sh_t *sh);
int lw_sh_close(lw_sh_t *sh);        /* 0, or the driver's close result on the last reference */
dev_t lw_sh_dev(const lw_sh_t *sh);  /* device number of the stream (after a clone open) */
int lw_sh_linked(const lw_sh_t *sh); /* non-zero while linked beneath a multiplexor */

/* I_STR. */
int lw_sh_strioctl(lw_sh_t *sh, struct strioctl *sio, size_t bufsize, cred_t *cr,
                   lw_cancel_t *cancel, int *rvalp);
/*
 * The same in two steps, for single-threaded tests: start, move time or run
 * the kernel, then collect.  lw_ioc_done: non-zero when answered, failed or
 * timed out.  lw_ioc_result: the result as lw_sh_strioctl gives it (EINPROGRESS
 * while not done), the data copied to buf (at most bufsize), *lenp the bytes
 * returned.  lw_ioc_free abandons an unfinished ioctl (its answer is freed).
 */
lw_ioc_t *lw_sh_strioctl_start(lw_sh_t *sh, int cmd, int timout, const void *data, int len,
                               cred_t *cr);
int lw_ioc_done(const lw_ioc_t *ioc);
int lw_ioc_result(lw_ioc_t *ioc, void *buf, size_t bufsize, int *lenp, int *rvalp);
void lw_ioc_free(lw_ioc_t *ioc);

/*
 * I_LINK (persistent 0) / I_PLINK (persistent 1) of `lower` beneath the
 * multiplexor of `ctl`: *muxidp gets the mux identifier.  EINVAL when ctl's
 * driver is no multiplexor or lower is already linked or is ctl itself.
 */
int lw_sh_link(lw_sh_t *ctl, lw_sh_t *lower, int persistent, cred_t *cr, lw_cancel_t *cancel,
               int *muxidp);
/*
 * I_UNLINK / I_PUNLINK of a mux identifier or MUXID_ALL.  I_UNLINK undoes
 * links made through ctl with I_LINK; I_PUNLINK undoes persistent links of
 * ctl's driver, whichever stream made them.  A refusal by the driver keeps
 * the link (the driver's error); EINVAL for an identifier not linked.
 */
int lw_sh_unlink(lw_sh_t *ctl, int muxid, int persistent, cred_t *cr, lw_cancel_t *cancel);

/*
 * putmsg: a control part makes an M_PROTO (M_PCPROTO with RS_HIPRI) block,
 * the data part M_DATA; ctl/data NULL or len -1 mean no such part.  Normal
 * messages wait while the stream is flow-controlled (EAGAIN when nonblock).
 */
int lw_sh_putmsg(lw_sh_t *sh, const struct strbuf *ctl, const struct strbuf *data, int flags,
                 int nonblock, lw_cancel_t *cancel);
/*
 * getmsg: *flagsp in: RS_HIPRI to take only a high-priority message, 0 for
 * any; out: RS_HIPRI when the message was high priority.  Parts are copied
 * up to maxlen (-1: the part is left); len is -1 for a missing part.  *morep
 * gets MORECTL/MOREDATA when part of the message is left at the head.
 * timeout: ticks to wait, -1 for ever; ETIME when it passes, EAGAIN when
 * nonblock and nothing is there.  A hung-up stream gives 0 with both lens 0.
 */
int lw_sh_getmsg(lw_sh_t *sh, struct strbuf *ctl, struct strbuf *data, int *flagsp, int *morep,
                 int nonblock, clock_t timeout, lw_cancel_t *cancel);
/* I_FLUSH: FLUSHR, FLUSHW or FLUSHRW. */
int lw_sh_flush(lw_sh_t *sh, int flag);
/* Non-zero when getmsg would not wait (a message is there, or an error or hang-up). */
int lw_sh_readable(lw_sh_t *sh);
/*
 * Normal messages the head dropped unread: a driver that ignores flow
 * control sent them while the head already held four times its high-water
 * mark.
 */
uint64_t lw_sh_rdropped(const lw_sh_t *sh);
/* Calls waiting on the stream right now (putmsg, getmsg, ioctls): for diagnostics and tests. */
int lw_sh_waiting(const lw_sh_t *sh);

/* The Linux <errno.h> value of a kernel errno (same name), for user-level callers. */
int lw_errno_to_host(int kerrno);

#endif /* _LW_STRHEAD_H */
