/*
 * "afpacket:<interface>": a NIC bound to a Linux interface through an
 * AF_PACKET socket.  Frames are whole Ethernet frames both ways.  The socket
 * takes the interface into promiscuous mode, so the NIC sees every frame on
 * the wire (its own driver filters by address), the slow-protocols group
 * address included; the frames this socket sent itself are not read back.
 * The carrier follows the interface's: a routing netlink socket reports
 * its changes.  Needs CAP_NET_RAW (root).
 *
 * Frames are read with recvmmsg into buffers that live as long as the host
 * and written with sendmmsg when they come in batches.
 */
#include "backend.h"
#include "mmsg.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

struct afp_end {
    int a_fd; /* the packet socket */
    int a_nl; /* routing netlink: link changes */
    int a_ifindex;
    char a_ifname[IFNAMSIZ];
};

afp_end *afp_of(lwbe_endpoint_t *ep)
{
    return static_cast<afp_end *>(lwbe_private(ep));
}

void afp_free(afp_end *a)
{
    if (a->a_fd >= 0)
        close(a->a_fd);
    if (a->a_nl >= 0)
        close(a->a_nl);
    delete a;
}

/* The interface's carrier: up, running (lower layer up). */
int afp_carrier(const afp_end *a)
{
    ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    memcpy(ifr.ifr_name, a->a_ifname, sizeof(a->a_ifname));
    if (ioctl(a->a_fd, SIOCGIFFLAGS, &ifr) < 0)
        return 0;
    return (ifr.ifr_flags & IFF_UP) != 0 && (ifr.ifr_flags & IFF_RUNNING) != 0;
}

int afp_open(lwbe_endpoint_t *ep, const char *arg, const char **why)
{
    if (arg[0] == '\0' || strlen(arg) >= IFNAMSIZ) {
        *why = "afpacket needs an interface name";
        return EINVAL;
    }
    afp_end *a = new afp_end{-1, -1, 0, {}};
    memcpy(a->a_ifname, arg, strlen(arg) + 1);

    a->a_ifindex = (int)if_nametoindex(arg);
    if (a->a_ifindex == 0) {
        *why = "afpacket: no such interface";
        afp_free(a);
        return ENOENT;
    }
    a->a_fd = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (a->a_fd < 0) {
        int error = errno;
        *why = error == EPERM ? "afpacket needs CAP_NET_RAW (root)"
                              : "afpacket: cannot open a packet socket";
        afp_free(a);
        return error;
    }
    sockaddr_ll sll;
    memset(&sll, 0, sizeof(sll));
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = a->a_ifindex;
    if (bind(a->a_fd, reinterpret_cast<sockaddr *>(&sll), sizeof(sll)) < 0) {
        int error = errno;
        *why = "afpacket: cannot bind the packet socket to the interface";
        afp_free(a);
        return error;
    }
    packet_mreq mr;
    memset(&mr, 0, sizeof(mr));
    mr.mr_ifindex = a->a_ifindex;
    mr.mr_type = PACKET_MR_PROMISC;
    if (setsockopt(a->a_fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof(mr)) < 0) {
        int error = errno;
        *why = "afpacket: cannot make the interface promiscuous";
        afp_free(a);
        return error;
    }
    int one = 1;
#ifdef PACKET_IGNORE_OUTGOING
    (void)setsockopt(a->a_fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof(one));
#else
    (void)one;
#endif

    a->a_nl = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (a->a_nl >= 0) {
        sockaddr_nl snl;
        memset(&snl, 0, sizeof(snl));
        snl.nl_family = AF_NETLINK;
        snl.nl_groups = RTMGRP_LINK;
        if (bind(a->a_nl, reinterpret_cast<sockaddr *>(&snl), sizeof(snl)) < 0) {
            close(a->a_nl);
            a->a_nl = -1;
        }
    }

    lwbe_set_private(ep, a);
    int error = lwbe_watch_fd(ep, a->a_fd);
    if (error == 0 && a->a_nl >= 0)
        error = lwbe_watch_fd(ep, a->a_nl);
    if (error != 0) {
        lwbe_set_private(ep, nullptr);
        *why = "afpacket: cannot watch the sockets";
        afp_free(a);
        return error;
    }
    lwbe_set_wire(ep, afp_carrier(a));
    return 0;
}

int afp_error(int e)
{
    switch (e) {
    case EAGAIN:
    case ENOBUFS:
        return ENOBUFS;
    case ENETDOWN:
    case ENXIO:
        return ENOLINK;
    case EMSGSIZE:
        return EMSGSIZE;
    default:
        return EIO;
    }
}

int afp_transmitv(lwbe_endpoint_t *ep, const lwbe_frame_t *v, int n, int *error)
{
    afp_end *a = afp_of(ep);
    mmsghdr mm[LWBE_BATCH];
    iovec iov[LWBE_BATCH];
    int sent = 0;
    while (sent < n) {
        int k = n - sent < LWBE_BATCH ? n - sent : LWBE_BATCH;
        for (int i = 0; i < k; i++) {
            iov[i].iov_base = const_cast<uint8_t *>(v[sent + i].bf_data);
            iov[i].iov_len = v[sent + i].bf_len;
            memset(&mm[i], 0, sizeof(mm[i]));
            mm[i].msg_hdr.msg_iov = &iov[i];
            mm[i].msg_hdr.msg_iovlen = 1;
        }
        int r = sendmmsg(a->a_fd, mm, (unsigned)k, MSG_DONTWAIT);
        if (r < 0) {
            *error = afp_error(errno);
            return sent;
        }
        sent += r;
    }
    return sent;
}

int afp_transmit(lwbe_endpoint_t *ep, const uint8_t *frame, size_t len)
{
    afp_end *a = afp_of(ep);
    if (send(a->a_fd, frame, len, MSG_DONTWAIT) >= 0)
        return 0;
    return afp_error(errno);
}

void afp_read_frames(lwbe_endpoint_t *ep, afp_end *a)
{
    /* One set of buffers for the host: reads are one at a time. */
    static uint8_t buf[LWBE_BATCH][LWBE_FRAME_MAX];
    static iovec iov[LWBE_BATCH];
    static mmsghdr mm[LWBE_BATCH];
    static sockaddr_ll from[LWBE_BATCH];
    lwbe_frame_t v[LWBE_BATCH];

    for (int round = 0; round < 4 && lwbe_rx_room(ep); round++) {
        lwbe_rx_headers(mm, iov, buf[0], sizeof(buf[0]), LWBE_BATCH, from, sizeof(from[0]));
        int r = recvmmsg(a->a_fd, mm, LWBE_BATCH, MSG_DONTWAIT, nullptr);
        if (r <= 0)
            return; /* EAGAIN: nothing more now */
        int nv = 0;
        for (int i = 0; i < r; i++) {
            if (from[i].sll_pkttype == PACKET_OUTGOING)
                continue; /* our own frame, or another sender's on this host */
            /* A frame longer than the buffer came in part: it is not passed on cut. */
            if ((mm[i].msg_hdr.msg_flags & MSG_TRUNC) || mm[i].msg_len < LWBE_FRAME_MIN)
                continue;
            v[nv].bf_data = buf[i];
            v[nv].bf_len = mm[i].msg_len;
            nv++;
        }
        lwbe_deliverv(ep, v, nv);
        if (r < LWBE_BATCH)
            return;
    }
}

void afp_read_links(lwbe_endpoint_t *ep, afp_end *a)
{
    alignas(nlmsghdr) char buf[8192];
    int changed = 0;

    for (;;) {
        ssize_t n = recv(a->a_nl, buf, sizeof(buf), MSG_DONTWAIT);
        if (n <= 0)
            break;
        for (nlmsghdr *nh = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(nh, (unsigned)n);
             nh = NLMSG_NEXT(nh, n)) {
            if (nh->nlmsg_type != RTM_NEWLINK && nh->nlmsg_type != RTM_DELLINK)
                continue;
            if (nh->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
                continue;
            const ifinfomsg *ifi = static_cast<const ifinfomsg *>(NLMSG_DATA(nh));
            if (ifi->ifi_index == a->a_ifindex)
                changed = 1;
        }
    }
    if (changed)
        lwbe_set_wire(ep, afp_carrier(a));
}

void afp_readable(lwbe_endpoint_t *ep, int fd)
{
    afp_end *a = afp_of(ep);
    if (a == nullptr)
        return;
    if (fd == a->a_fd)
        afp_read_frames(ep, a);
    else if (fd == a->a_nl)
        afp_read_links(ep, a);
}

void afp_close(lwbe_endpoint_t *ep)
{
    afp_end *a = afp_of(ep);
    if (a == nullptr)
        return;
    lwbe_set_private(ep, nullptr);
    afp_free(a);
}

} // namespace

/* A real interface has no cable the host can pull: bo_set_plugged is absent. */
extern const lwbe_ops_t Lwbe_afpacket_ops = {
    "afpacket", afp_open,      afp_transmit,           afp_readable, nullptr, nullptr,
    afp_close,  afp_transmitv, "afpacket:<interface>", nullptr,      nullptr,
};
