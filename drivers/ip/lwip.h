/*
 * The emulated IP layer's table of interfaces, as /dev/ip and /dev/ip6 show it.
 *
 * /dev/ip answers for the IPv4 interfaces, /dev/ip6 for the IPv6 ones.  An
 * interface is plumbed with SIOCSLIFNAME, unplumbed with SIOCLIFREMOVEIF,
 * taken up and down with SIOCSIFFLAGS/SIOCSLIFFLAGS (all three privileged),
 * and read with SIOCGIFFLAGS/SIOCGLIFFLAGS, which fail with ENXIO for an
 * interface that is not plumbed (<sys/sockio.h>).  LWIP_IOC_LIST (I_STR)
 * returns the plumbed interfaces of the stream's family.
 */
#ifndef LW_IP_H
#define LW_IP_H

#include <stdint.h>

#include <net/if.h>

enum { LWIP_IOC_LIST = 0x4c5701, LWIP_MAXIF = 256 };

/* One entry of the LWIP_IOC_LIST answer, in native byte order. */
struct lwip_ifent {
    char ie_name[LIFNAMSIZ];
    uint64_t ie_flags;
};
static_assert(sizeof(struct lwip_ifent) == 40, "lwip_ifent is 40 bytes");

#endif /* LW_IP_H */
