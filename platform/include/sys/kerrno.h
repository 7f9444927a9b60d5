/*
 * Error numbers of the emulated kernel.
 *
 * Kernel operations return these values.  Numbers 1 to 34 are the same on
 * SVR4 and Linux and are taken from <errno.h>; above 34 the two differ, and
 * the kernel uses the SVR4 numbers (ENOTSUP 48, EINPROGRESS 150, ...).  The
 * Linux header is included first and the differing names are then replaced,
 * so a translation unit that includes this header sees only the kernel's
 * values whatever else it includes.  User-level code must not include it: it
 * compares errno against the Linux values (platform/user translates with
 * lw_errno_to_host(), <lw/strhead.h>).
 */
#ifndef _SYS_KERRNO_H
#define _SYS_KERRNO_H

#include <errno.h>

#undef ENOMSG
#undef EIDRM
#undef EDEADLK
#undef ENOLCK
#undef ECANCELED
#undef ENOTSUP
#undef ENOSTR
#undef ENODATA
#undef ETIME
#undef ENOSR
#undef ENOLINK
#undef EPROTO
#undef EBADMSG
#undef ENAMETOOLONG
#undef EOVERFLOW
#undef ENOSYS
#undef ENOTEMPTY
#undef EOPNOTSUPP
#undef ENOBUFS
#undef ETIMEDOUT
#undef EALREADY
#undef EINPROGRESS
#undef EWOULDBLOCK

/* 1 to 34: identical on both systems; listed for reference. */
static_assert(EPERM == 1 && ENOENT == 2 && EINTR == 4 && EIO == 5 && ENXIO == 6);
static_assert(EBADF == 9 && EAGAIN == 11 && ENOMEM == 12 && EACCES == 13 && EFAULT == 14);
static_assert(EBUSY == 16 && EEXIST == 17 && ENODEV == 19 && EINVAL == 22 && ENOTTY == 25);
static_assert(ENOSPC == 28 && ERANGE == 34);

#define ENOMSG       35  /* no message of desired type */
#define EIDRM        36  /* identifier removed */
#define EDEADLK      45  /* deadlock; also: a blocking call that can never complete */
#define ENOLCK       46  /* no record locks available */
#define ECANCELED    47  /* operation cancelled (caller went away) */
#define ENOTSUP      48  /* operation not supported */
#define ENOSTR       60  /* not a stream */
#define ENODATA      61  /* no data available */
#define ETIME        62  /* stream ioctl timed out */
#define ENOSR        63  /* out of stream resources */
#define ENOLINK      67  /* link has been severed */
#define EPROTO       71  /* protocol error */
#define EBADMSG      77  /* not a data message */
#define ENAMETOOLONG 78  /* name too long */
#define EOVERFLOW    79  /* value too large */
#define ENOSYS       89  /* operation not applicable */
#define ENOTEMPTY    93  /* directory not empty */
#define EOPNOTSUPP   122 /* operation not supported on endpoint */
#define ENOBUFS      132 /* no buffer space */
#define ETIMEDOUT    145 /* timed out */
#define EALREADY     149 /* operation already in progress */
#define EINPROGRESS  150 /* operation now in progress */
#define EWOULDBLOCK  EAGAIN

#endif /* _SYS_KERRNO_H */
