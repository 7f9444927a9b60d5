/*
 * What the stream-head files share (strhead.cc, strioctl.cc, strlink.cc,
 * strmsg.cc).  Only those files include this.
 */
#ifndef LW_STH_H
#define LW_STH_H

#include "kern.h"

#include <vector>

namespace lwk
{

/* Default time-out of ioctls, and of the unlinks a closing stream makes, in seconds. */
constexpr int STR_DEFAULT_TIMOUT = 15;

/* The stream head's own queue procedures (strhead.cc). */
extern struct qinit Sth_rinit;
extern struct qinit Sth_winit;

/* Streams (strhead.cc). */
lw_sh *stream_of(queue_t *q);
/* Frees a stream record once nothing refers to it any longer.  K.mu held. */
void sh_maybe_free_locked(lw_sh *st);
void free_msgs(std::vector<mblk_t *> &v);
/* Closes a stream that no descriptor holds and no multiplexor links. */
void close_last(lw_sh *st);
void close_streams(std::vector<lw_sh *> &v);

/* I_STR ioctls (strioctl.cc). */
lw_ioc *ioc_new(lw_sh *st, int cmd, const void *data, int len, cred_t *cr);
/* Queues the ioctl for the stream's slot, sending it at once when free. */
void ioc_start(lw_ioc *ioc, int timout);
/* Waits for an ioctl; 0 when it is done (see ioc->result). */
int ioc_wait(lw_ioc *ioc, lw_cancel_t *cancel, const char *what, bool report);
/* Gives up an ioctl (done or not) and frees it. */
void ioc_release(lw_ioc *ioc);
/* Sends the ioctl that holds the stream's slot.  K.mu not held. */
void ioc_send(lw_ioc *ioc);
/*
 * Ends the ioctl that holds the slot and hands the slot to the next waiting
 * one, which the caller sends once K.mu is dropped.
 */
lw_ioc *ioc_finish_locked(lw_ioc *ioc, int result);
/* An M_IOCACK or M_IOCNAK arrived at the head of st; consumes mp. */
void ioc_answer(lw_sh *st, mblk_t *mp);

/* Multiplexor links (strlink.cc). */
/* Restores the stream head of a stream that leaves a multiplexor.  K.mu held. */
void undo_link_locked(Link *l, std::vector<lw_sh *> &to_close);
/*
 * Sends I_UNLINK/I_PUNLINK for one link through ctl and waits for the
 * driver.  Returns the driver's answer (0 or its error); EDEADLK/ETIME when
 * no answer came.
 */
int unlink_one(lw_sh *ctl, Link *l, cred_t *cr, int timout, bool report);

} // namespace lwk

#endif /* LW_STH_H */
