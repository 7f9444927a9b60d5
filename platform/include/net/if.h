/*
 * Network interface records of the emulated machine's IP layer.
 *
 * struct ifreq is the 32-byte record of the SIOCG/SIOCSIF* ioctls, struct
 * lifreq the 120-byte record of the SIOC?LIF* ioctls (<sys/sockio.h>).  Both
 * are user-level records: they cross the stream head as the data of an
 * M_IOCTL, in native byte order.  This header takes the place of the Linux
 * <net/if.h> for code built against the platform; do not include both.
 */
#ifndef _NET_IF_H
#define _NET_IF_H

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h> /* struct sockaddr */

/* Interface flags (ifr_flags holds the low 16 bits, lifr_flags all 64). */
#define IFF_UP          0x0000000001ULL /* administratively up */
#define IFF_BROADCAST   0x0000000002ULL
#define IFF_DEBUG       0x0000000004ULL
#define IFF_LOOPBACK    0x0000000008ULL
#define IFF_POINTOPOINT 0x0000000010ULL
#define IFF_NOTRAILERS  0x0000000020ULL
#define IFF_RUNNING     0x0000000040ULL /* resources allocated */
#define IFF_NOARP       0x0000000080ULL
#define IFF_PROMISC     0x0000000100ULL
#define IFF_ALLMULTI    0x0000000200ULL
#define IFF_INTELLIGENT 0x0000000400ULL
#define IFF_MULTICAST   0x0000000800ULL
#define IFF_MULTI_BCAST 0x0000001000ULL
#define IFF_UNNUMBERED  0x0000002000ULL
#define IFF_DHCPRUNNING 0x0000004000ULL
#define IFF_PRIVATE     0x0000008000ULL
#define IFF_NOXMIT      0x0000010000ULL
#define IFF_NOLOCAL     0x0000020000ULL
#define IFF_DEPRECATED  0x0000040000ULL
#define IFF_ADDRCONF    0x0000080000ULL
#define IFF_ROUTER      0x0000100000ULL
#define IFF_NONUD       0x0000200000ULL
#define IFF_ANYCAST     0x0000400000ULL
#define IFF_NORTEXCH    0x0000800000ULL
#define IFF_IPV4        0x0001000000ULL /* the IPv4 instance of the interface */
#define IFF_IPV6        0x0002000000ULL /* the IPv6 instance of the interface */

#define IFNAMSIZ    16
#define LIFNAMSIZ   32
#define IF_NAMESIZE IFNAMSIZ

/* The 32-byte interface request. */
struct ifreq {
    char ifr_name[IFNAMSIZ]; /* "znd0" */
    union {
        struct sockaddr ifru_addr;
        struct sockaddr ifru_dstaddr;
        struct sockaddr ifru_broadaddr;
        short ifru_flags; /* IFF_* low 16 bits */
        int ifru_metric;
        int ifru_mtu;
        int ifru_index;
        char ifru_data[16];
    } ifr_ifru;
};
#define ifr_addr      ifr_ifru.ifru_addr
#define ifr_dstaddr   ifr_ifru.ifru_dstaddr
#define ifr_broadaddr ifr_ifru.ifru_broadaddr
#define ifr_flags     ifr_ifru.ifru_flags
#define ifr_metric    ifr_ifru.ifru_metric
#define ifr_mtu       ifr_ifru.ifru_mtu
#define ifr_index     ifr_ifru.ifru_index

static_assert(sizeof(struct ifreq) == 32, "ifreq is 32 bytes");
static_assert(offsetof(struct ifreq, ifr_ifru) == 16, "ifreq union after the name");

/* The 120-byte logical interface request. */
struct lifreq {
    char lifr_name[LIFNAMSIZ]; /* "znd0", or "znd0:1" for a logical interface */
    union {
        int lifru_addrlen;
        unsigned int lifru_ppa;
    } lifr_lifru1;
    unsigned int lifr_type;
    union {
        uint64_t lifru_flags; /* IFF_* */
        int lifru_metric;
        unsigned int lifru_mtu;
        int lifru_index;
        char lifru_groupname[LIFNAMSIZ];
        char lifru_data[80];
    } lifr_lifru;
};
#define lifr_addrlen   lifr_lifru1.lifru_addrlen
#define lifr_ppa       lifr_lifru1.lifru_ppa
#define lifr_flags     lifr_lifru.lifru_flags
#define lifr_metric    lifr_lifru.lifru_metric
#define lifr_mtu       lifr_lifru.lifru_mtu
#define lifr_index     lifr_lifru.lifru_index
#define lifr_groupname lifr_lifru.lifru_groupname

static_assert(sizeof(struct lifreq) == 120, "lifreq is 120 bytes");
static_assert(offsetof(struct lifreq, lifr_lifru1) == 32, "lifreq: ppa after the name");
static_assert(offsetof(struct lifreq, lifr_type) == 36, "lifreq: type at 36");
static_assert(offsetof(struct lifreq, lifr_lifru) == 40, "lifreq: flags at 40");

#endif /* _NET_IF_H */
