/*
 * lwtap: the Linux side of the IP layer's interfaces.
 *
 * When the host's configuration has a "tap" statement, every interface on
 * which the machine's IP layer is plumbed is also a Linux TAP device, named
 * by the configured prefix followed by the interface's name ("lwa" and
 * "znd1" give "lwaznd1"), in the configured network namespace (or the host
 * process's own).  Frames the Linux stack sends on the device are read by the
 * IP layer and go down the interface's DLPI streams; frames the interface
 * receives are written to the device.  Whole Ethernet frames both ways, no
 * FCS, no packet information header, each with what Linux says of it beyond
 * its bytes (lwtap_offload_t): the device takes checksum and TCP segmentation
 * offloads, so Linux may hand over a TCP segment of up to 64 KB with its
 * checksum left to complete, and is handed such segments in return.
 *
 * The TAP side has a thread of its own that watches every device.  It never
 * calls into the kernel except through tco_ready, which only asks for a read
 * soon (the IP layer enables a queue, and the kernel's scheduler runs the
 * read, like a NIC's interrupt).  Reads and writes never block: a frame the
 * Linux side cannot take at once is dropped and counted.  A device reports
 * readable once; after a read found nothing more (EAGAIN) the reader re-arms
 * it with lwtap_rearm.
 *
 * Every function returns 0 or a Linux errno value.
 */
#ifndef LW_TAP_H
#define LW_TAP_H

#include <stddef.h>
#include <stdint.h>

enum {
    LWTAP_NAMESZ = 16,    /* Linux interface names, with the NUL */
    LWTAP_PREFIXMAX = 10, /* room for the interface name after the prefix */
    LWTAP_NETNSSZ = 256,
    LWTAP_MCMAX = 32,  /* link-layer multicast addresses followed per device */
    LWTAP_SEGMAX = 16, /* pieces of one frame given to lwtap_write */
};

typedef struct lwtap lwtap_t; /* one TAP device */

/* What the device's user is told; runs on the TAP side's thread. */
typedef struct lwtap_client_ops {
    /*
     * Frames wait to be read, or the device's multicast list changed.  Must
     * not block nor read the device itself; it arranges for lwtap_read (and
     * lwtap_mcast) to be called soon.  Required.
     */
    void (*tco_ready)(void *arg);
} lwtap_client_ops_t;

/*
 * A frame's offload state: what Linux says of it, or is told, beside its
 * bytes (the device's virtio net header, encoded in tap.cc).
 */
enum {
    LWTAP_CSUM_PARTIAL = 0x01, /* the checksum at csum_start + csum_offset is to be completed */
    LWTAP_CSUM_VALID = 0x02,   /* the data was checked: Linux need not check it */
};
enum {
    LWTAP_GSO_NONE = 0,
    LWTAP_GSO_TCPV4 = 1,
    LWTAP_GSO_TCPV6 = 4,
    LWTAP_GSO_ECN = 0x80, /* or'ed: the segment carries ECN marks */
};
typedef struct lwtap_offload {
    uint8_t to_flags;        /* LWTAP_CSUM_* */
    uint8_t to_gso;          /* LWTAP_GSO_*: a segment cut into to_gso_size pieces */
    uint16_t to_hdr_len;     /* the headers' length (a hint) */
    uint16_t to_gso_size;    /* TCP payload of each piece */
    uint16_t to_csum_start;  /* from the frame's start */
    uint16_t to_csum_offset; /* from to_csum_start */
} lwtap_offload_t;

/* One piece of a frame to write. */
typedef struct lwtap_seg {
    const void *ts_base;
    size_t ts_len;
} lwtap_seg_t;

/* Counters of a device, from the machine's side of it. */
typedef struct lwtap_counters {
    uint64_t tc_in_frames; /* read from Linux, handed to the machine */
    uint64_t tc_in_bytes;
    uint64_t tc_in_drops;   /* read from Linux, not taken by the machine */
    uint64_t tc_out_frames; /* written to Linux */
    uint64_t tc_out_bytes;
    uint64_t tc_out_drops; /* the Linux side could not take them */
} lwtap_counters_t;

/* What a display shows of a device. */
typedef struct lwtap_info {
    char ti_name[LWTAP_NAMESZ];   /* the Linux device */
    char ti_ifname[LWTAP_NAMESZ]; /* the machine's interface */
    char ti_netns[LWTAP_NETNSSZ]; /* "" for the host process's own namespace */
    uint8_t ti_mac[6];
    uint32_t ti_mtu;
    int ti_carrier;
    lwtap_counters_t ti_counters;
} lwtap_info_t;

/*
 * Host side.
 */

/*
 * Turns the TAP side on: prefix (1 to LWTAP_PREFIXMAX characters of
 * letters, digits, '-', '_', '.'), netns a name of /run/netns, an absolute
 * path of a namespace file, or NULL or "" for the host's own.  EINVAL for a
 * bad prefix or namespace name, EBUSY while devices exist.  Not called: the
 * TAP side stays off and lwtap_enabled() is 0.
 */
int lwtap_configure(const char *prefix, const char *netns);
int lwtap_enabled(void);
/* Starts the thread (when configured); why says what failed. */
int lwtap_start(const char **why);
/* Stops the thread: when it returns no tco_ready runs or will run. */
void lwtap_quiesce(void);
/* Removes every device and forgets the configuration (after the kernel is gone). */
void lwtap_stop(void);

/* Calls fn for every device, in the order they were made. */
void lwtap_walk(void (*fn)(void *arg, const lwtap_info_t *ti), void *arg);
/* The device of that Linux name: ENOENT when there is none. */
int lwtap_lookup(const char *name, lwtap_info_t *ti);

/*
 * Device side: what the IP layer calls.
 */

/*
 * Makes the device of interface ifname, with no carrier, down.  Refusals:
 * EPERM (not root: no CAP_NET_ADMIN), ENOENT (no /dev/net/tun, or no such
 * namespace), EEXIST (a Linux interface of that name exists there), EINVAL
 * (the name does not fit), ENXIO (the TAP side is off); why (room whysz)
 * then says which, in a phrase.  Nothing is left of a refused device.
 */
int lwtap_open(const char *ifname, const lwtap_client_ops_t *ops, void *arg, lwtap_t **tpp,
               char *why, size_t whysz);
/* Removes the device; when it returns, its tco_ready is not running and will not run. */
void lwtap_close(lwtap_t *tp);
const char *lwtap_name(const lwtap_t *tp);

/*
 * Reads one frame into buf (room bytes), going on into spill (spillroom
 * bytes, may be 0) when it is longer, and what Linux says of it into *off: 0
 * and *len, or EAGAIN when none is waiting (then lwtap_rearm).  A frame
 * shorter than an Ethernet header, or that fills both, is dropped and
 * counted: EMSGSIZE.
 */
int lwtap_read(lwtap_t *tp, uint8_t *buf, size_t room, uint8_t *spill, size_t spillroom,
               size_t *len, lwtap_offload_t *off);
void lwtap_rearm(lwtap_t *tp);
/* The machine could not take a frame lwtap_read gave it: counted as dropped. */
void lwtap_drop(lwtap_t *tp);

/*
 * Writes one frame given in n pieces (at most LWTAP_SEGMAX) with its offload
 * state (NULL: none, Linux checks it); never blocks.
 */
int lwtap_write(lwtap_t *tp, const lwtap_seg_t *segs, int n, const lwtap_offload_t *off);

int lwtap_set_mac(lwtap_t *tp, const uint8_t mac[6]);
int lwtap_set_mtu(lwtap_t *tp, uint32_t mtu);
int lwtap_set_carrier(lwtap_t *tp, int up);

/*
 * The link-layer multicast addresses the Linux side listens to on the device
 * now (at most max), and a generation number that changes whenever the list
 * does.  Returns how many were copied.
 */
int lwtap_mcast(lwtap_t *tp, uint8_t (*addrs)[6], int max, uint32_t *gen);

#endif /* LW_TAP_H */
