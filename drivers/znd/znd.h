/*
 * znd, znh: aggregation-capable DLPI NIC drivers.
 *
 * One implementation serves both names; it is compiled once per driver with
 * ZND_DRIVER set to znd or znh, so that each is a module of its own with its
 * own major, kstats and memory account.  Each instance is one NIC whose
 * frames go through a backend endpoint (drivers/backend).
 *
 * Nodes: /dev/<driver> is the style-2 clone node (DL_ATTACH_REQ picks the
 * instance); the host option style1=1 adds /dev/<driver><N>, a style-1 clone
 * node bound to instance N.
 *
 * An instance placed in an aggregation (DL_AGGR_REQ) registers with linkset:
 * its data streams' SAPs and multicast addresses are registered there, every
 * outgoing data frame goes to linkset_get_dev and every incoming one to
 * linkset_get_str.  Slow-protocol frames (0x8809) bypass linkset both ways.
 *
 * Locking: zd_lock (one per driver) guards the instance and stream tables,
 * every stream's DLPI state and each instance's link state.  It is never held
 * across a call into linkset (linkset calls the driver's operations with its
 * own locks held, and those take zd_lock), nor across lwbe_attach/detach, nor
 * across putnext.  Frames and indications go up through putq on the stream's
 * read queue, whose service procedure sends them on; putq never calls back.
 * The counters are relaxed atomics: the transmit operation runs under
 * linkset's locks and takes no lock of the driver.
 */
#ifndef ZND_ZND_H
#define ZND_ZND_H

#include <atomic>

#include <sys/ktypes.h>
#include <sys/ksynch.h>
#include <sys/stream.h>
#include <sys/kstat.h>
#include <sys/sunddi.h>
#include <sys/linkset.h>

#include "backend.h"

#ifndef ZND_DRIVER
#error "ZND_DRIVER names the driver being compiled"
#endif

namespace ZND_DRIVER
{

enum {
    ZND_MAXINST = 64,      /* instances of one driver */
    ZND_MAXSTR = 256,      /* open streams of one driver */
    ZND_MINOR_BASE = 1024, /* stream minors: ZND_MINOR_BASE + slot */
    ZND_MAXMULTI = 32,     /* multicast addresses of one stream */
    ZND_ADDRL = 6,
    ZND_SAPL = 2,
    ZND_DLSAPL = ZND_ADDRL + ZND_SAPL,
    ZND_HDRL = 14,
    ZND_RHIWAT = 1 << 20,     /* bytes a stream's read queue holds before its wire is held */
    ZND_HEAD_HIWAT = 1 << 18, /* what a stream head above holds for its reader (M_SETOPTS) */
};

/* What spmux asks for; the default grant. */
inline constexpr uint32_t ZND_NOTES_DEFAULT = 0x179;
inline constexpr uint32_t ZND_SLOW_SAP = 0x8809;

/* Counters of an instance (relaxed atomics); the kstats show them. */
struct znd_counters {
    uint64_t zc_ipackets;
    uint64_t zc_opackets;
    uint64_t zc_rbytes;
    uint64_t zc_obytes;
    uint32_t zc_ierrors;
    uint32_t zc_oerrors;
    uint32_t zc_collisions;
    uint32_t zc_crc_err;
    uint64_t zc_norcvbuf; /* received frames dropped: the stream above takes no more */
    uint64_t zc_nolink;   /* frames to send dropped by the aggregation: no link in its active set */
    uint64_t zc_notcoll;  /* frames received while the link does not collect, dropped */
    uint64_t zc_unknowns; /* frames received for a SAP or group no stream of the NIC takes */
};

/* The multicast filter of an instance: addresses enabled through it or by linkset. */
struct znd_mcfilter {
    uint8_t zm_addr[ZND_MAXMULTI * 2][ZND_ADDRL];
    uint32_t zm_refs[ZND_MAXMULTI * 2];
};

struct znd_drv;

/* One attached instance (one NIC). */
struct znd_inst {
    struct znd_drv *zi_drv;
    dev_info_t *zi_dip;
    int zi_inst;
    lwbe_endpoint_t *zi_ep;
    kstat_t *zi_ksp;
    struct znd_counters zi_cnt;

    /* Options of the host's configuration (fixed after attach). */
    uint32_t zi_notes;   /* notifications granted */
    uint32_t zi_version; /* linkset_ops version offered */
    int zi_style1;       /* /dev/<driver><N> exists */

    /* Guarded by zd_lock. */
    uint8_t zi_mac[ZND_ADDRL];     /* current address */
    uint8_t zi_factory[ZND_ADDRL]; /* the configured address */
    uint32_t zi_mtu;
    int zi_link_up;
    uint64_t zi_speed_mbps;
    int zi_aggr_avail;
    struct znd_mcfilter zi_mc;

    /*
     * Aggregation membership.  zi_lsp is written under zd_lock by the DLPI
     * requests and read by the data paths without it (relaxed atomic): a
     * record stays valid for a while after its last link went (linkset frees
     * retired records lazily).
     */
    linkset_t *zi_lsp;
    int32_t zi_key;
    struct znd_str *zi_aggr_str; /* the stream whose DL_AGGR_REQ placed it */
    int zi_aggr_up; /* linkset's last word: the aggregation has an active link (zd_lock) */

    /* What linkset told the instance (activate, set_qos, notify): recorded, counted. */
    int32_t zi_active_key;
    int32_t zi_qos;
    int32_t zi_last_note;
    uint32_t zi_activations;
    uint32_t zi_qos_calls;
    uint32_t zi_notes_up;
    uint32_t zi_notes_down;
};

/* One open stream. */
struct znd_str {
    struct znd_drv *zs_drv;
    queue_t *zs_rq;
    minor_t zs_minor;
    int zs_style;             /* DL_STYLE1 or DL_STYLE2 */
    int zs_priv;              /* opened by a privileged caller (or the kernel) */
    struct znd_inst *zs_inst; /* attached instance, or none */
    uint32_t zs_state;        /* DL_UNATTACHED, DL_UNBOUND, DL_IDLE */
    uint32_t zs_sap;
    uint32_t zs_notes; /* notifications asked for and granted */
    linkset_t *zs_reg; /* record its SAP and addresses are registered with */
    uint32_t zs_nmulti;
    uint8_t zs_multi[ZND_MAXMULTI][ZND_ADDRL];
    int zs_rxlink;    /* ZND_IOC_RXLINK: indications name the arriving instance */
    int zs_lso;       /* ZND_IOC_LSO: large segments go up whole */
    uint64_t zs_held; /* instances whose wire waits for this stream to drain (bit per instance) */
    int zs_txq;       /* data waits in the write queue for a full wire: later data queues too */
};

/* Per-driver state. */
struct znd_drv {
    const char *zd_name;
    kmutex_t zd_lock;
    /*
     * Serialises the control requests that call into linkset (bind, unbind,
     * multicast, aggregation, close), so that a stream's registrations with
     * linkset change one request at a time.  Taken before any linkset lock;
     * never held across putnext or qreply.
     */
    kmutex_t zd_ctl;
    struct znd_inst *zd_inst[ZND_MAXINST]; /* by instance number */
    struct znd_str *zd_str[ZND_MAXSTR];    /* by minor - ZND_MINOR_BASE */
    dev_info_t *zd_nodedip;                /* the instance that made /dev/<driver> */
    /* Carrier notes: at most ZND_CARRIER_NOTES a second (zd_lock). */
    clock_t zd_note_window;
    int zd_note_count;
};

/* A cable that flaps cannot flood the console: carrier notes beyond these a second are dropped. */
inline constexpr int ZND_CARRIER_NOTES = 10;

extern struct znd_drv Znd_drv;

/* Relaxed atomic counters and fields read outside zd_lock. */
template <typename T> inline void znd_count(T &c, T n = 1)
{
    std::atomic_ref<T>(c).fetch_add(n, std::memory_order_relaxed);
}
template <typename T> inline T znd_ld(T &x)
{
    return std::atomic_ref<T>(x).load(std::memory_order_relaxed);
}
template <typename T> inline void znd_st(T &x, T v)
{
    std::atomic_ref<T>(x).store(v, std::memory_order_relaxed);
}

/* znd_dlpi.cc: the write side of a stream. */
int znd_wput(queue_t *wq, mblk_t *mp);
int znd_wsrv(queue_t *wq);
/* The wire of zi has room again: the streams waiting for it send (delivery context). */
void znd_tx_room(struct znd_inst *zi);
/* Takes the instance out of its aggregation (DL_UNAGGR_REQ, or its stream's close). */
void znd_unaggr(struct znd_inst *zi);
/* Registers (on) or withdraws a stream's SAP and addresses with lsp; no lock held. */
int znd_str_register(struct znd_str *zs, linkset_t *lsp, int on);

/* znd_data.cc: frames, indications and linkset's operations. */
extern const lwbe_client_ops_t Znd_beops;
void znd_linkset_ops(struct znd_inst *zi, linkset_ops_t *ops);
/* Sends a whole frame (or an M_MULTIDATA) on the instance's own link; consumes mp. */
int znd_send(struct znd_inst *zi, mblk_t *mp);
/* An outgoing data frame: through linkset when aggregated, else on the own link. */
void znd_xmit(struct znd_inst *zi, mblk_t *mp);
/* Builds a DL_NOTIFY_IND of the instance's current state (zd_lock held), or NULL. */
mblk_t *znd_notify_ind(struct znd_inst *zi, uint32_t note);
/* Queues the current state of every note in notes to one stream (zd_lock held). */
void znd_notify_stream(struct znd_str *zs, uint32_t notes);
/* Queues note to every stream attached to zi that asked for it (zd_lock held). */
void znd_notify_all(struct znd_inst *zi, uint32_t note);
/*
 * The link state a stream sees (zd_lock held): a data stream registered with
 * an aggregation sees the aggregation's (an active link or none), any other
 * stream its instance's own carrier.
 */
int znd_str_link(const struct znd_str *zs);
/* Queues the link state to the streams of zi that see it and asked (zd_lock held). */
void znd_notify_link(struct znd_inst *zi, int aggregated);
/* Multicast filter of an instance (zd_lock held). */
void znd_filter_add(struct znd_inst *zi, const uint8_t *addr);
void znd_filter_del(struct znd_inst *zi, const uint8_t *addr);
/* Queues a message up a stream (zd_lock held); consumes mp. */
void znd_putup(struct znd_str *zs, mblk_t *mp);
/*
 * The stream's read queue (which has the service procedure: full means the
 * stream above is) takes no more: a unicast frame that the wire of zi is
 * delivering now is held there instead (lwbe_rx_hold) until the stream
 * drains; 1 when it was, 0 (counted as norcvbuf) when the frame is lost.
 * zd_lock held.
 */
int znd_hold_or_drop(struct znd_inst *zi, struct znd_str *zs, int group, const mblk_t *fr);
/* The instances held for a stream read again (no lock held). */
void znd_resume_held(struct znd_str *zs);
/* The frames a received frame stands for (1, or a large segment's pieces) and their bytes. */
uint64_t znd_frames_of(const mblk_t *fr, uint64_t *bytes);

} // namespace ZND_DRIVER

#endif /* ZND_ZND_H */
