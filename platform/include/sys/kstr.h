/*
 * Streams opened by kernel code.
 *
 * kstr_open(maj, min) opens the device (maj, min) with kernel credentials.
 * When min is the minor of a CLONE_DEV node of the driver (or maj is the
 * major of "clone" and min a driver's major), the open is a clone open and
 * the driver chooses the minor.  The vnode is a reference to the stream as a
 * descriptor is; fd is not used (-1).
 *
 * Called from inside a perimeter (for instance a put procedure unlinking one
 * of its own lower streams), these calls queue their work on the perimeter
 * like everything else; since the caller is the holder, it runs the queued
 * work itself while it waits, in order, so nothing deadlocks.
 */
#ifndef _SYS_KSTR_H
#define _SYS_KSTR_H

#include <sys/ktypes.h>

typedef struct lw_sh vnode_t;

int kstr_open(major_t maj, minor_t min, vnode_t **vpp, int *fd);
int kstr_plink(vnode_t *vp, int fd, int *mux_id);
int kstr_unplink(vnode_t *vp, int mux_id);
int kstr_close(vnode_t *vp, int fd);
/* I_STR from kernel code, credentials kcred; the reply is copied to arg (room len). */
int kstr_ioctl(vnode_t *vp, int cmd, int timout, void *arg, int len, int *rlenp);
/*
 * A DLPI dialogue on a stream not linked yet: kstr_putmsg sends a control
 * part (M_PROTO, or M_PCPROTO with RS_HIPRI in flags); kstr_getmsg waits at
 * most timeout ticks (-1: for ever) for the next high-priority message (an
 * acknowledgement) and copies its control part (room bytes; the rest and any
 * data are discarded).  Normal messages stay queued.
 */
int kstr_putmsg(vnode_t *vp, const void *ctl, int len, int flags);
int kstr_getmsg(vnode_t *vp, void *buf, int room, int *lenp, clock_t timeout);

#endif /* _SYS_KSTR_H */
