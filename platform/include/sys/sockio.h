/*
 * Socket and interface ioctls of the emulated machine's IP layer (/dev/ip,
 * /dev/ip6).  The numbers are the SVR4 encodings: direction in the top bits,
 * the size of the record in bits 16-23, the group 'i' and the command number.
 * A request on a stream carries its record as the M_IOCTL data; the size in
 * the number is how many bytes the user-level call sends and takes back.
 */
#ifndef _SYS_SOCKIO_H
#define _SYS_SOCKIO_H

#include <net/if.h>

#define _LWIOC_VOID     0x20000000u
#define _LWIOC_OUT      0x40000000u /* the record is copied back */
#define _LWIOC_IN       0x80000000u /* the record is sent */
#define _LWIOC_INOUT    (_LWIOC_IN | _LWIOC_OUT)
#define _LWIOCPARM_MASK 0xffu

#define _LWIOC(inout, group, num, len)                                                             \
    ((int)((inout) | (((unsigned int)(len)&_LWIOCPARM_MASK) << 16) | ((group) << 8) | (num)))
#define _LWIOW(g, n, t)  _LWIOC(_LWIOC_IN, (g), (n), sizeof(t))
#define _LWIOWR(g, n, t) _LWIOC(_LWIOC_INOUT, (g), (n), sizeof(t))

/* The size of the record of an encoded request, 0 when it has none. */
static inline unsigned int lw_ioc_size(int request)
{
    return ((unsigned int)request >> 16) & _LWIOCPARM_MASK;
}
/* Non-zero when the request copies its record in / back. */
static inline int lw_ioc_in(int request)
{
    return ((unsigned int)request & _LWIOC_IN) != 0;
}
static inline int lw_ioc_out(int request)
{
    return ((unsigned int)request & _LWIOC_OUT) != 0;
}

#define SIOCSIFFLAGS    _LWIOW('i', 16, struct ifreq)    /* set ifr_flags */
#define SIOCGIFFLAGS    _LWIOWR('i', 17, struct ifreq)   /* get ifr_flags */
#define SIOCLIFREMOVEIF _LWIOW('i', 110, struct lifreq)  /* unplumb the named interface */
#define SIOCSLIFFLAGS   _LWIOW('i', 116, struct lifreq)  /* set lifr_flags */
#define SIOCGLIFFLAGS   _LWIOWR('i', 117, struct lifreq) /* get lifr_flags */
#define SIOCSLIFNAME    _LWIOWR('i', 129, struct lifreq) /* plumb: name the interface */

static_assert((unsigned int)SIOCGIFFLAGS == 0xc0206911u, "SIOCGIFFLAGS");
static_assert((unsigned int)SIOCSIFFLAGS == 0x80206910u, "SIOCSIFFLAGS");
static_assert((unsigned int)SIOCGLIFFLAGS == 0xc0786975u, "SIOCGLIFFLAGS");
static_assert((unsigned int)SIOCSLIFFLAGS == 0x80786974u, "SIOCSLIFFLAGS");
static_assert((unsigned int)SIOCLIFREMOVEIF == 0x8078696eu, "SIOCLIFREMOVEIF");
static_assert((unsigned int)SIOCSLIFNAME == 0xc0786981u, "SIOCSLIFNAME");

#endif /* _SYS_SOCKIO_H */
