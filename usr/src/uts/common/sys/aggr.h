/*
 * The AGGR_IOC control ioctl of /dev/spmux: its sub-commands and the records
 * that aggcfg sends as the data of an I_STR ioctl and that spmux rewrites in
 * place as its reply.
 *
 * Shared by the driver and the command, so it includes nothing of the kernel.
 * The command and the driver run on one machine: every integer is in the
 * machine's native byte order, and each record is pinned byte for byte by the
 * static_asserts below.
 */
#ifndef _SYS_AGGR_H
#define _SYS_AGGR_H

#include <stddef.h>
#include <stdint.h>

/* The control ioctl: the bytes 'R', 'T', 1. */
inline constexpr int AGGR_IOC = 0x525401;

/* Sub-commands: the first 32-bit word of every record. */
enum aggr_ioc_cmd : int32_t {
    AGGR_IOC_SETAGGR = 1,        /* create an aggregation with its first links */
    AGGR_IOC_ADDAGGR = 2,        /* add links to an aggregation */
    AGGR_IOC_REMAGGR = 3,        /* remove some links */
    AGGR_IOC_MODAGGR = 4,        /* change the parameters of an aggregation */
    AGGR_IOC_SETUNAGGR = 5,      /* release links or the whole aggregation */
    AGGR_IOC_GETMUXID = 6,       /* mux identifier of a link (unprivileged) */
    AGGR_IOC_CONTROL_STREAM = 7, /* last link becomes its driver's control stream */
    AGGR_IOC_GETCONF = 8,        /* configuration and link status (unprivileged) */
    AGGR_IOC_GETLACP = 9,        /* LACP state of the links (unprivileged) */
    AGGR_IOC_GETHASH = 10,       /* which link a flow would use (unprivileged) */
    AGGR_IOC_GETPOLICYARR = 11,  /* policy table; never sent by the command */
};

/* Version of the records and of the driver information messages. */
inline constexpr int32_t AGGR_VERSION = 4;

/* Most links one request names, and the size of every per-link array. */
inline constexpr int AGGR_MAXLINKS = 16;
/* A driver name field: at most 15 characters and a terminator. */
inline constexpr int AGGR_DEVNAMELEN = 16;
/* The aggregation name field of a request. */
inline constexpr int AGGR_NAMELEN = 32;
/* The error text of a request. */
inline constexpr int AGGR_ERRSTRLEN = 162;

/* LACP modes of an aggregation. */
enum aggr_lacp_mode : int32_t {
    AGGR_LACP_OFF = 0,
    AGGR_LACP_ACTIVE = 1,
    AGGR_LACP_PASSIVE = 2,
};

/* Periodic timer choices, in seconds. */
inline constexpr int32_t AGGR_PERIODIC_FAST = 1;
inline constexpr int32_t AGGR_PERIODIC_SLOW = 30;

/* Values that mean "unchanged" or "not given" in a request. */
inline constexpr int32_t AGGR_UNSET = -1;
inline constexpr uint16_t AGGR_SYSPRI_UNSET = 0xffff;

/*
 * Request record of sub-commands 1 to 7 (620 bytes).  The removal requests
 * write the mux identifier of every removed link into muxid[]; GETMUXID
 * selects by instance[0] and device[0] and answers in muxid[0];
 * CONTROL_STREAM reads device[0] only.
 */
struct aggr_req {
    int32_t cmd;                                 /* sub-command */
    int32_t version;                             /* must be 4 for 1, 2, 4 */
    int32_t key;                                 /* 0 to 4095; -1: none */
    char name[AGGR_NAMELEN];                     /* unsupported: empty */
    uint32_t count;                              /* link entries that follow */
    int32_t instance[AGGR_MAXLINKS];             /* device instance (PPA) */
    char device[AGGR_MAXLINKS][AGGR_DEVNAMELEN]; /* driver name, NUL-terminated */
    int32_t muxid[AGGR_MAXLINKS];                /* from I_PLINK; removals answer here */
    uint8_t mac[6];                              /* all ones or all zero: none */
    uint16_t sys_priority;                       /* 0xffff: unchanged */
    int32_t policy;                              /* 0 to 16 or 99; -1: unchanged */
    int32_t lacp_mode;                           /* aggr_lacp_mode; -1: unchanged */
    int32_t reserved;                            /* -1; never read */
    int32_t periodic_timer;                      /* 1 or 30; -1: unchanged */
    uint16_t error;                              /* non-zero: print errstr */
    char errstr[AGGR_ERRSTRLEN];                 /* never written by the driver */
};

static_assert(sizeof(aggr_req) == 620);
static_assert(offsetof(aggr_req, cmd) == 0);
static_assert(offsetof(aggr_req, version) == 4);
static_assert(offsetof(aggr_req, key) == 8);
static_assert(offsetof(aggr_req, name) == 12);
static_assert(offsetof(aggr_req, count) == 44);
static_assert(offsetof(aggr_req, instance) == 48);
static_assert(offsetof(aggr_req, device) == 112);
static_assert(offsetof(aggr_req, muxid) == 368);
static_assert(offsetof(aggr_req, mac) == 432);
static_assert(offsetof(aggr_req, sys_priority) == 438);
static_assert(offsetof(aggr_req, policy) == 440);
static_assert(offsetof(aggr_req, lacp_mode) == 444);
static_assert(offsetof(aggr_req, reserved) == 448);
static_assert(offsetof(aggr_req, periodic_timer) == 452);
static_assert(offsetof(aggr_req, error) == 456);
static_assert(offsetof(aggr_req, errstr) == 458);

/* GETMUXID answers the record up to and including muxid[0]. */
inline constexpr int AGGR_GETMUXID_COUNT = offsetof(aggr_req, muxid) + sizeof(int32_t);
static_assert(AGGR_GETMUXID_COUNT == 372);

/*
 * GETCONF record (736 bytes; request and reply).  instance[0] not -1 selects
 * one link (with device[0]); else key not -1 selects an aggregation; else the
 * request is one step of a walk over all aggregations, continued while more
 * comes back 1.
 */
struct aggr_conf_reply {
    int32_t cmd;                                 /* 8 */
    int32_t version;                             /* not tested */
    int32_t key;                                 /* wanted or -1; reply: reported key */
    char name[AGGR_NAMELEN];                     /* aggregation name */
    uint32_t count;                              /* links reported */
    int32_t instance[AGGR_MAXLINKS];             /* -1 beyond count */
    char device[AGGR_MAXLINKS][AGGR_DEVNAMELEN]; /* empty beyond count */
    uint32_t speed[AGGR_MAXLINKS];               /* last notified speed */
    int32_t available[AGGR_MAXLINKS];            /* 1: aggregation available */
    int32_t link_up[AGGR_MAXLINKS];              /* 1: link up */
    int32_t coll_dist[AGGR_MAXLINKS];            /* collector/distributor state */
    int32_t policy;                              /* policy of the aggregation */
    uint8_t mac[6];                              /* aggregation MAC address */
    uint8_t link_mac[AGGR_MAXLINKS][6];          /* each link's own address */
    uint8_t pad[2];                              /* not written */
    int32_t more;                                /* 1: continue / another follows */
};

static_assert(sizeof(aggr_conf_reply) == 736);
static_assert(offsetof(aggr_conf_reply, cmd) == 0);
static_assert(offsetof(aggr_conf_reply, version) == 4);
static_assert(offsetof(aggr_conf_reply, key) == 8);
static_assert(offsetof(aggr_conf_reply, name) == 12);
static_assert(offsetof(aggr_conf_reply, count) == 44);
static_assert(offsetof(aggr_conf_reply, instance) == 48);
static_assert(offsetof(aggr_conf_reply, device) == 112);
static_assert(offsetof(aggr_conf_reply, speed) == 368);
static_assert(offsetof(aggr_conf_reply, available) == 432);
static_assert(offsetof(aggr_conf_reply, link_up) == 496);
static_assert(offsetof(aggr_conf_reply, coll_dist) == 560);
static_assert(offsetof(aggr_conf_reply, policy) == 624);
static_assert(offsetof(aggr_conf_reply, mac) == 628);
static_assert(offsetof(aggr_conf_reply, link_mac) == 634);
static_assert(offsetof(aggr_conf_reply, pad) == 730);
static_assert(offsetof(aggr_conf_reply, more) == 732);

/*
 * GETLACP record (900 bytes), selected like GETCONF.  The six state arrays
 * are bits 2 to 7 of each link's actor operational state, 0 or 1.
 */
struct aggr_lacp_reply {
    int32_t cmd;                                 /* 9 */
    int32_t version;                             /* not tested */
    int32_t key;                                 /* wanted or -1; reply: reported key */
    char name[AGGR_NAMELEN];                     /* aggregation name */
    uint32_t count;                              /* links reported */
    int32_t instance[AGGR_MAXLINKS];             /* -1 beyond count */
    char device[AGGR_MAXLINKS][AGGR_DEVNAMELEN]; /* empty beyond count */
    uint8_t mac[6];                              /* aggregation MAC address */
    uint16_t sys_priority;                       /* LACP system priority */
    int32_t lacp_mode;                           /* aggr_lacp_mode */
    int32_t coll_max_delay;                      /* collector max delay x 10 */
    int32_t port_priority[AGGR_MAXLINKS];        /* actor port priority */
    int32_t periodic_timer[AGGR_MAXLINKS];       /* 1 or 30, for every link */
    int32_t aggregation[AGGR_MAXLINKS];          /* actor state bit Aggregation */
    int32_t synchronization[AGGR_MAXLINKS];      /* actor state bit Synchronization */
    int32_t collecting[AGGR_MAXLINKS];           /* actor state bit Collecting */
    int32_t distributing[AGGR_MAXLINKS];         /* actor state bit Distributing */
    int32_t defaulted[AGGR_MAXLINKS];            /* actor state bit Defaulted */
    int32_t expired[AGGR_MAXLINKS];              /* actor state bit Expired */
    int32_t more;                                /* 1: continue / another follows */
};

static_assert(sizeof(aggr_lacp_reply) == 900);
static_assert(offsetof(aggr_lacp_reply, cmd) == 0);
static_assert(offsetof(aggr_lacp_reply, version) == 4);
static_assert(offsetof(aggr_lacp_reply, key) == 8);
static_assert(offsetof(aggr_lacp_reply, name) == 12);
static_assert(offsetof(aggr_lacp_reply, count) == 44);
static_assert(offsetof(aggr_lacp_reply, instance) == 48);
static_assert(offsetof(aggr_lacp_reply, device) == 112);
static_assert(offsetof(aggr_lacp_reply, mac) == 368);
static_assert(offsetof(aggr_lacp_reply, sys_priority) == 374);
static_assert(offsetof(aggr_lacp_reply, lacp_mode) == 376);
static_assert(offsetof(aggr_lacp_reply, coll_max_delay) == 380);
static_assert(offsetof(aggr_lacp_reply, port_priority) == 384);
static_assert(offsetof(aggr_lacp_reply, periodic_timer) == 448);
static_assert(offsetof(aggr_lacp_reply, aggregation) == 512);
static_assert(offsetof(aggr_lacp_reply, synchronization) == 576);
static_assert(offsetof(aggr_lacp_reply, collecting) == 640);
static_assert(offsetof(aggr_lacp_reply, distributing) == 704);
static_assert(offsetof(aggr_lacp_reply, defaulted) == 768);
static_assert(offsetof(aggr_lacp_reply, expired) == 832);
static_assert(offsetof(aggr_lacp_reply, more) == 896);

/* Address families of a hash query's IP address records. */
inline constexpr uint16_t AGGR_AF_INET = 2;
inline constexpr uint16_t AGGR_AF_INET6 = 26;

/*
 * An IP address in a hash query (20 bytes): IPv4 in the first 4 address
 * bytes.  The port is read only under policy 5 (addresses and ports); a
 * record that does not set it leaves it 0, as it leaves the whole record.
 */
struct aggr_ipaddr {
    uint16_t family; /* AGGR_AF_INET or AGGR_AF_INET6 */
    uint16_t port;   /* TCP, UDP or SCTP port of that end, host order */
    uint8_t addr[16];
};

static_assert(sizeof(aggr_ipaddr) == 20);
static_assert(offsetof(aggr_ipaddr, family) == 0);
static_assert(offsetof(aggr_ipaddr, port) == 2);
static_assert(offsetof(aggr_ipaddr, addr) == 4);

/*
 * GETHASH record (468 bytes).  Its first 48 bytes are those of aggr_req;
 * bytes not named here are not interpreted.
 */
struct aggr_hash_reply {
    int32_t cmd;             /* 10 */
    int32_t version;         /* must be 4 */
    int32_t key;             /* aggregation to ask; -1 is refused */
    char name[AGGR_NAMELEN]; /* not interpreted */
    uint32_t count;          /* must be 1 */
    uint8_t unused1[320];    /* 48 to 367: not interpreted */
    uint8_t src_mac[6];      /* not read: the aggregation's own address is used */
    uint8_t dst_mac[6];      /* destination of the imagined frame */
    aggr_ipaddr src_addr;    /* source IP address */
    aggr_ipaddr dst_addr;    /* destination IP address */
    uint8_t mac[6];          /* reply: aggregation MAC (the source MAC) */
    uint8_t unused2[2];      /* not written */
    int32_t policy;          /* reply: policy of the aggregation */
    int32_t link;            /* reply: instance of the chosen link; -1: none */
    char link_name[32];      /* reply: driver name of that link */
};

static_assert(sizeof(aggr_hash_reply) == 468);
static_assert(offsetof(aggr_hash_reply, cmd) == 0);
static_assert(offsetof(aggr_hash_reply, version) == 4);
static_assert(offsetof(aggr_hash_reply, key) == 8);
static_assert(offsetof(aggr_hash_reply, name) == 12);
static_assert(offsetof(aggr_hash_reply, count) == 44);
static_assert(offsetof(aggr_hash_reply, unused1) == 48);
static_assert(offsetof(aggr_hash_reply, src_mac) == 368);
static_assert(offsetof(aggr_hash_reply, dst_mac) == 374);
static_assert(offsetof(aggr_hash_reply, src_addr) == 380);
static_assert(offsetof(aggr_hash_reply, dst_addr) == 400);
static_assert(offsetof(aggr_hash_reply, mac) == 420);
static_assert(offsetof(aggr_hash_reply, unused2) == 426);
static_assert(offsetof(aggr_hash_reply, policy) == 428);
static_assert(offsetof(aggr_hash_reply, link) == 432);
static_assert(offsetof(aggr_hash_reply, link_name) == 436);

/* The records share their first 48 bytes, so a sub-command is read alike in all. */
static_assert(offsetof(aggr_conf_reply, count) == offsetof(aggr_req, count));
static_assert(offsetof(aggr_lacp_reply, count) == offsetof(aggr_req, count));
static_assert(offsetof(aggr_hash_reply, count) == offsetof(aggr_req, count));

/* The record each sub-command carries, in bytes; 0 for a sub-command without one. */
inline constexpr size_t aggr_ioc_reclen(int32_t cmd)
{
    switch (cmd) {
    case AGGR_IOC_SETAGGR:
    case AGGR_IOC_ADDAGGR:
    case AGGR_IOC_REMAGGR:
    case AGGR_IOC_MODAGGR:
    case AGGR_IOC_SETUNAGGR:
    case AGGR_IOC_GETMUXID:
    case AGGR_IOC_CONTROL_STREAM:
        return sizeof(aggr_req);
    case AGGR_IOC_GETCONF:
        return sizeof(aggr_conf_reply);
    case AGGR_IOC_GETLACP:
        return sizeof(aggr_lacp_reply);
    case AGGR_IOC_GETHASH:
        return sizeof(aggr_hash_reply);
    default:
        return 0;
    }
}

#endif /* _SYS_AGGR_H */
