/*
 * zna, znb: the older trunking NIC drivers.
 *
 * One implementation serves both names; it is compiled once per driver with
 * ZN_DRIVER set to zna or znb, so that each has its own module, major, kstats
 * and memory account.  A trunk of these drivers is formed by the driver
 * itself: it is named by the instance of its head link and configured through
 * the TRUNK_IOC ioctl (<sys/trunk.h>) on a stream of the style-2 node
 * /dev/<driver> attached to any of the driver's instances.
 *
 * Locking: zn_lock (one per driver) guards every instance record, the trunk
 * membership and the counters, and the list of open streams.  It is never
 * held across lwbe_attach/lwbe_detach; received frames are sent up with it
 * held (the stream head never calls back into the driver).
 */
#ifndef ZN_ZNA_H
#define ZN_ZNA_H

#include <sys/ktypes.h>
#include <sys/ksynch.h>
#include <sys/stream.h>
#include <sys/kstat.h>
#include <sys/sunddi.h>

#include "backend.h"
#include <sys/trunk.h>

/* The namespace of the driver being compiled: zna or znb. */
#ifndef ZN_DRIVER
#error "ZN_DRIVER names the driver being compiled"
#endif

namespace ZN_DRIVER
{

#define ZN_MAXINST  64 /* instances of one driver */
#define ZN_MAXSTR   64 /* open streams of one driver */
#define ZN_MAXLINKS 16 /* links of a trunk */
#define ZN_ADDRL    6
#define ZN_SAPL     2
#define ZN_DLSAPL   (ZN_ADDRL + ZN_SAPL)
#define ZN_SLOW_SAP 0x8809 /* slow protocols: only privileged streams send or bind them */
#define ZN_TEXTSZ   256    /* an error text option */

/* The misbehaviour a test may ask of an instance (host driver options). */
struct zn_quirks {
    uint32_t zq_refuse;         /* commands refused (bit per zn_cmdbit) */
    uint32_t zq_nak;            /* commands whose TRUNK_IOC fails (EIO) */
    int zq_noconfirm;           /* zna: withhold the 251 of a registration */
    char zq_errtext[ZN_TEXTSZ]; /* refusal texts, separated by "|" */
    int zq_statcount;           /* answer this trq_count to a statistics request, -1 off */
    int zq_hashcount;           /* the same for a hash request */
    int zq_hashtype;            /* answer this probe type, -1 off */
    int zq_setuplinks;          /* answer this trq_links to a setup, -1 off */
    int zq_polmin, zq_polmax;   /* policy range answered */
    int zq_halfduplex;          /* the link runs half duplex */
    int zq_trace;               /* every TRUNK_IOC request is written to the console */
};

/* Counters of an instance; the kstats and the statistics entries show them. */
struct zn_counters {
    uint64_t zc_ipackets;
    uint64_t zc_ierrors;
    uint64_t zc_opackets;
    uint64_t zc_oerrors;
    uint32_t zc_collisions;
    uint32_t zc_crc;
    uint64_t zc_rbytes;
    uint64_t zc_obytes;
    uint64_t zc_norcvbuf;
};

struct zn_drv;

/* One attached instance (one NIC). */
struct zn_inst {
    struct zn_drv *zi_drv;
    dev_info_t *zi_dip;
    int zi_inst;
    uint8_t zi_mac[ZN_ADDRL];
    lwbe_endpoint_t *zi_ep;
    struct zn_counters zi_cnt;
    kstat_t *zi_ksp;
    struct zn_quirks zi_quirks;
    int zi_maxlinks; /* "-setdrv": links a trunk headed here may have */
    /* Trunk membership: zi_head -1 when the instance is in no trunk. */
    int zi_head;
    uint8_t zi_policy; /* head only: the trunk's policy */
    uint8_t zi_flag;   /* head only */
    int zi_nmembers;   /* head only */
    int zi_members[ZN_MAXLINKS];
    uint32_t zi_rr; /* head only: round-robin position */
};

/* One open stream of the style-2 node. */
struct zn_str {
    struct zn_drv *zs_drv;
    queue_t *zs_rq;
    minor_t zs_minor;
    struct zn_inst *zs_inst; /* attached instance, or none */
    uint32_t zs_state;       /* DL_UNATTACHED, DL_UNBOUND, DL_IDLE */
    uint32_t zs_sap;
    int zs_registered; /* a TRUNK_IOC registration is held */
    int zs_priv;       /* opened by a privileged caller (or the kernel) */
};

/* Per-driver state and identity. */
struct zn_drv {
    const char *zn_name;
    int zn_confirm;   /* zna: a registration is confirmed with 251 */
    uint8_t zn_model; /* model byte of the configuration entries */
    kmutex_t zn_lock;
    struct zn_inst *zn_inst[ZN_MAXINST]; /* by instance number */
    struct zn_str *zn_str[ZN_MAXSTR];    /* by minor - 1 */
    int zn_order[ZN_MAXINST];            /* instance numbers in the order they attached */
    int zn_ninst;
    dev_info_t *zn_nodedip; /* the instance that made /dev/<driver> */
};

extern struct zn_drv Zn_drv;

/*
 * zna_trunk.cc: answers one TRUNK_IOC record in place; zn_lock held.
 * Returns 0 (the record holds the reply) or an errno for the ioctl itself.
 */
int zn_trunk_ioc(struct zn_drv *zd, struct zn_str *zs, struct trunk_req *rq);

/* zna_trunk.cc: the link of a trunk that transmits a frame; zn_lock held. */
struct zn_inst *zn_trunk_txlink(struct zn_drv *zd, struct zn_inst *zi, const uint8_t *frame,
                                size_t len);

/* zna_opts.cc: reads an instance's driver options into its quirks. */
void zn_quirks_init(struct zn_quirks *zq, const lwnic_conf_t *nc);
int zn_cmdbit(uint8_t cmd);

} /* namespace ZN_DRIVER */

#endif /* ZN_ZNA_H */
