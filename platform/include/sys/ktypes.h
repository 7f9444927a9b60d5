/*
 * Basic types of the emulated SVR4 kernel.
 *
 * The Linux <sys/types.h> is included first and its types are kept where the
 * two systems agree (dev_t, caddr_t, clock_t are the 64-bit forms of the LP64
 * kernel); this header only adds what SVR4 has and Linux lacks.  It is safe to
 * include from user-level code: it defines no errno values.
 */
#ifndef _SYS_KTYPES_H
#define _SYS_KTYPES_H

#include <sys/types.h>
#include <sys/time.h>
#include <stddef.h>
#include <stdint.h>

typedef unsigned char uchar_t;
typedef unsigned short ushort_t;
typedef unsigned int uint_t;
typedef unsigned long ulong_t;

typedef uint32_t major_t; /* driver number: the high 32 bits of a dev_t */
typedef uint32_t minor_t; /* device minor: the low 32 bits of a dev_t */

typedef long long offset_t;
typedef long long hrtime_t; /* nanoseconds */
typedef long long longlong_t;
typedef unsigned long long u_longlong_t;
typedef int32_t t_scalar_t;
typedef uint32_t t_uscalar_t;
typedef int32_t processorid_t;

/* Handle of a pending callout (timeout/untimeout); never dereferenced. */
typedef void *timeout_id_t;

typedef enum { B_FALSE = 0, B_TRUE = 1 } boolean_t;

#ifndef NULL
#define NULL 0
#endif

/* Number of bits in a minor number, and the dev_t constructors. */
#define NBITSMINOR 32
#define MAXMIN     0xffffffffu
#define NODEV      ((dev_t)-1)

static inline dev_t makedevice(major_t maj, minor_t min)
{
    return ((dev_t)maj << NBITSMINOR) | (dev_t)min;
}
static inline major_t getmajor(dev_t dev)
{
    return (major_t)(dev >> NBITSMINOR);
}
static inline minor_t getminor(dev_t dev)
{
    return (minor_t)(dev & MAXMIN);
}

#endif /* _SYS_KTYPES_H */
