/*
 * spmux: the records, registries and shared functions of the slow-protocols
 * multiplexor.
 *
 * Every file of the driver includes this header and puts its code in
 * namespace spmux: the whole machine is one process, so the driver's globals
 * and functions must not meet those of other modules.
 *
 * Serialisation.  The driver is D_MP | D_MTPERMOD: its open, close, put and
 * service procedures and its LACP callouts all run inside one module
 * perimeter, one at a time.  The locks below guard the registries and records
 * as well, in this order (never the reverse):
 *
 *     spmuxstruplock > strlst_lock, and > every lock below (close)
 *     aggr_stream.str_lock > aggrlst_lock > aggregator.aggr_lock > port_lock
 *     portlst_lock > aggregator.aggr_lock > port_lock
 *     pending_portlock, deleted_portlock: leaves, held alone
 *     ioc_info.ioc_lock: a leaf; never with a list, port or pending lock
 */
#ifndef _SPMUX_H
#define _SPMUX_H

#include <sys/types.h>
#include <sys/stream.h>
#include <sys/strsun.h>
#include <sys/ksynch.h>
#include <sys/cmn_err.h>
#include <sys/ddi.h>
#include <sys/sunddi.h>
#include <sys/kmem.h>
#include <sys/modctl.h>

#include <sys/kstat.h>

#include <sys/aggr.h>
#include <sys/aggr_info.h>
#include <sys/aggr_lacpstat.h>
#include <sys/dlpi_aggr.h>

/* The module descriptor the kernel loads. */
extern const struct lw_module spmux_module;

namespace spmux
{

struct aggregator;
struct aggr_port;

/*
 * One open of /dev/spmux (a control stream).  On Strlstp, sorted by minor.
 * The cursors and the last link are read and written under str_lock.
 */
struct aggr_stream {
    aggr_stream *next;       /* strlst_lock */
    queue_t *rq;             /* upper read queue */
    minor_t minor;           /* clone minor number */
    kmutex_t str_lock;       /* guards the fields below */
    aggregator *conf_cursor; /* GETCONF walk: aggregator to report next */
    aggregator *lacp_cursor; /* GETLACP walk: the same */
    /*
     * The serial numbers of the two cursors' aggregators: a record freed and
     * another made at the same address is not the one the walk remembers.
     */
    uint64_t conf_cursor_serial;
    uint64_t lacp_cursor_serial;
    queue_t *link_wq;   /* lower write queue of the last link made here */
    int32_t link_muxid; /* mux identifier of that link */
};

/*
 * One aggregation, by key.  On Aggrlstp, newest first.  port_next list, port
 * count and first new port change under aggr_lock.
 */
struct aggregator {
    uint16_t key;               /* 0 to 4095 */
    aggregator *next;           /* aggrlst_lock */
    char name[AGGR_DEVNAMELEN]; /* kept empty: naming is not supported */
    kmutex_t aggr_lock;
    uint32_t port_count;   /* ports on the port_next list */
    uint32_t remove_count; /* ports detached by the removal in progress */
    aggr_port *port_first; /* port_next list */
    aggr_port *port_last;
    aggr_port *first_new_port; /* first port of the SETAGGR/ADDAGGR in progress */
    uint32_t mtu;              /* from the first DL_INFO_ACK of any member */
    uint8_t mac[6];            /* aggregation MAC address */

    /* LACP binding: the partner the aggregator is bound to (all zero: none). */
    uint8_t partner_system[6];
    uint32_t partner_key;

    int32_t policy;          /* 0 to 16 or 99; default 1 */
    int32_t lacp_mode;       /* aggr_lacp_mode; default off */
    uint16_t sys_priority;   /* default System_priority */
    uint16_t coll_max_delay; /* tens of microseconds; default 10 */
    int32_t periodic_timer;  /* 1 or 30 seconds; default 1 */
    uint32_t speed;          /* speed member links must have */
    int32_t Ready;           /* 802.3ad aggregator readiness */
    uint64_t serial;         /* Aggr_serial at creation: never reused while loaded */
};

/* The serial number of the last aggregator made (create_aggregator). */
extern uint64_t Aggr_serial;

/* Port states (aggr_port.state); 5 is never used. */
enum aggr_port_state : int32_t {
    PORT_UNATTACHED = 0,
    PORT_ATTACHING = 1,
    PORT_BOUND = 2,
    PORT_AGGREGATING = 3,
    PORT_AGGREGATED = 4,
    PORT_UNAGGREGATING = 6,
    PORT_DETACHING = 7,
};

/* Link status bits (aggr_port.link_status). */
inline constexpr uint32_t PORT_LINK_UP = 0x10;
inline constexpr uint32_t PORT_AGGR_AVAIL = 0x20;

/* DLPI provider style 1 (DL_INFO_ACK dl_provider_style). */
inline constexpr uint32_t PORT_STYLE1 = 0x500;

/* 802.3ad actor and partner state bits. */
enum lacp_state_bits : uint8_t {
    LACP_STATE_ACTIVITY = 0x01,        /* LACP_Activity: active */
    LACP_STATE_TIMEOUT = 0x02,         /* LACP_Timeout: short timeout */
    LACP_STATE_AGGREGATION = 0x04,     /* Aggregation: aggregatable */
    LACP_STATE_SYNCHRONIZATION = 0x08, /* Synchronization */
    LACP_STATE_COLLECTING = 0x10,      /* Collecting */
    LACP_STATE_DISTRIBUTING = 0x20,    /* Distributing */
    LACP_STATE_DEFAULTED = 0x40,       /* Defaulted */
    LACP_STATE_EXPIRED = 0x80,         /* Expired */
};

/* Receive machine states (receive_state). */
enum lacp_receive_state : int {
    LACP_INITIALIZE = 0,
    LACP_PORT_DISABLED = 1,
    LACP_EXPIRED = 2,
    LACP_DISABLED = 3,
    LACP_DEFAULTED = 4,
    LACP_CURRENT = 5,
};

/* Periodic machine states (periodic_state). */
enum lacp_periodic_state : int {
    LACP_NO_PERIODIC = 0,
    LACP_FAST_PERIODIC = 1,
    LACP_SLOW_PERIODIC = 2,
    LACP_PERIODIC_TX = 3,
};

/* Mux machine states (mux_state). */
enum lacp_mux_state : int {
    LACP_DETACHED = 0,
    LACP_WAITING = 1,
    LACP_ATTACHED = 2,
    LACP_COLLECTING_DISTRIBUTING = 3,
};

/* Selected. */
enum lacp_selected : int {
    UNSELECTED = 0,
    SELECTED = 1,
    STANDBY = 2,
};

/* The LACP counters of a port (lacp_stat.cc names them). */
enum lacp_counter : int {
    LACP_CNT_LACPDUS_RX,     /* LACPDUs of a sound layout received */
    LACP_CNT_LACPDUS_TX,     /* LACPDUs sent */
    LACP_CNT_MARKERS_RX,     /* Marker PDUs received */
    LACP_CNT_MARKER_RESP_TX, /* Marker Responses sent */
    LACP_CNT_UNKNOWN_RX,     /* slow-protocol frames of another subtype */
    LACP_CNT_ILLEGAL_RX,     /* LACPDUs and Marker PDUs too short or of wrong lengths */
    LACP_CNT_COLL_DIST,      /* mux machine entered COLLECTING_DISTRIBUTING */
    LACP_CNT_EXPIRED,        /* the partner's information expired (CURRENT to EXPIRED) */
    LACP_CNT_DEFAULTED,      /* the receive machine entered DEFAULTED */
    LACP_CNT_ACTOR_CHURN,    /* the actor churn machine entered churned */
    LACP_CNT_PARTNER_CHURN,  /* the partner churn machine entered churned */
    LACP_NCOUNTERS
};

/*
 * A port's LACP counters and history, published as the kstats of
 * sys/aggr_lacpstat.h.  The engine writes them under ls_lock, which is also
 * the kstats' ks_lock, so that a reader outside the perimeter sees them
 * whole; the state fields are the port's as last published.
 */
struct lacp_port_stats {
    kmutex_t ls_lock;
    int ls_ready; /* ls_lock initialised */
    uint64_t ls_count[LACP_NCOUNTERS];
    clock_t ls_last_rx;     /* lbolt of the last LACPDU recorded, 0: none */
    aggr_lacphist_t ls_now; /* the state as last published (lh_what unused) */
    uint16_t ls_key;        /* the aggregation's, as the command names it */
    uint16_t ls_actor_sys_pri, ls_actor_key, ls_actor_port_pri, ls_actor_port;
    uint16_t ls_partner_sys_pri, ls_partner_key, ls_partner_port_pri, ls_partner_port;
    uint8_t ls_partner_system[6];
    uint8_t ls_actor_churn, ls_partner_churn;   /* AGGR_LH_CHURN_* */
    char ls_partner_text[18];                   /* "%x:%x:%x:%x:%x:%x" of ls_partner_system */
    aggr_lacphist_t ls_hist[AGGR_LACPHIST_MAX]; /* a ring */
    uint32_t ls_hist_next, ls_hist_count;
    aggr_lacphist_t ls_hist_out[AGGR_LACPHIST_MAX]; /* oldest first, what the kstat shows */
    kstat_named_t ls_named[LACP_NCOUNTERS + 19];    /* the counters, then the state */
    kstat_t *ls_ksp;      /* the named kstat, NULL until LACP first runs on the port */
    kstat_t *ls_hist_ksp; /* the history kstat */
};

/*
 * One lower stream linked beneath spmux, whether or not it belongs to an
 * aggregation.  On exactly one of Pending_portlstp, Portlstp and
 * Deleted_portlstp from its link to its unlink.  The DLPI queue (dlpi_pending
 * to detach_mp) and the state change under port_lock.  The LACP variables
 * carry no lock: the module perimeter serialises every use.
 */
typedef struct aggr_port {
    queue_t *lower_wq;             /* bottom queue of the link */
    int32_t muxid;                 /* mux identifier of the link */
    int32_t instance;              /* PPA; -1 until claimed, -1 for a control stream */
    char devname[AGGR_DEVNAMELEN]; /* driver name, e.g. "znd"; empty at link time */
    aggr_port *next;               /* on the global list the port is on */
    kmutex_t port_lock;
    aggr_port *port_next;  /* next port of the same aggregation */
    aggregator *aggr;      /* NULL pending, as control stream, after removal */
    uint32_t sap;          /* 0, or 0x8809 once claimed */
    aggr_stream *strp;     /* control stream the link was made through */
    int32_t state;         /* aggr_port_state */
    int32_t coll_dist;     /* collector/distributor state from the driver */
    uint32_t style;        /* DLPI provider style from DL_INFO_ACK */
    uint32_t link_status;  /* PORT_LINK_UP | PORT_AGGR_AVAIL */
    uint32_t speed;        /* as last reported by DL_NOTE_SPEED */
    uint32_t dlpi_pending; /* a DLPI request awaits its acknowledgement */
    mblk_t *dlpi_waitq;    /* requests waiting behind it, by b_next, oldest first */
    mblk_t *unbind_mp;     /* prepared DL_UNBIND_REQ */
    mblk_t *detach_mp;     /* prepared DL_DETACH_REQ */
    uint32_t dlpi_prim;    /* the request outstanding, while dlpi_pending */
    /*
     * Linked with I_PLINK.  A link made with I_LINK is undone by the kernel
     * when its control stream closes, whatever spmux answers, and its lower
     * stream closed: such a port may never join an aggregation or serve as
     * a control stream, so that no record keeps a queue the kernel frees.
     */
    int32_t persistent;
    timeout_id_t dlpi_timer; /* pending while a request awaits its answer */

    /* LACP per-port variables (IEEE 802.3ad clause 43 names). */
    uint16_t actor_port;
    uint16_t actor_port_priority;
    int NTT;
    uint16_t actor_admin_key;
    uint16_t actor_oper_key;
    uint8_t actor_admin_state;
    uint8_t actor_oper_state;
    uint8_t partner_admin_system[6];
    uint8_t partner_oper_system[6];
    uint16_t partner_admin_system_priority;
    uint16_t partner_oper_system_priority;
    uint16_t partner_admin_key;
    uint16_t partner_oper_key;
    uint16_t partner_admin_port;
    uint16_t partner_oper_port;
    uint16_t partner_admin_port_priority;
    uint16_t partner_oper_port_priority;
    uint8_t partner_admin_state;
    uint8_t partner_oper_state;
    uint16_t partner_collector_max_delay; /* tens of microseconds */
    uint8_t port_mac[6];                  /* the port's own MAC address, from DL_NOTE_PHYS_ADDR */
    int lacp_running;
    int begin;
    int lacp_enabled;
    int port_enabled;
    int ready_n;
    int Selected; /* lacp_selected */
    int port_moved;
    int indiv_held;        /* unselected: an individual link beside another selected one */
    int rejoin;            /* distributes only once the partner shows it heard us as we are */
    int actor_churn_state; /* AGGR_LH_CHURN_*: our side's churn machine */
    int partner_churn_state;
    timeout_id_t actor_churn_timer; /* pending while that side's machine monitors */
    timeout_id_t partner_churn_timer;
    clock_t last_pdu_tick;  /* lbolt of the last LACPDU heard in LACP_CURRENT, 0: none */
    uint32_t notes_given;   /* LACP_NOTE_* given, each once until its cause clears */
    int periodic_state;     /* lacp_periodic_state */
    int receive_state;      /* lacp_receive_state */
    int mux_state;          /* lacp_mux_state */
    int current_while_time; /* seconds */
    timeout_id_t current_while_timer;
    int periodic_time; /* seconds: 1 or 30 */
    timeout_id_t periodic_timer;
    int wait_while_time; /* seconds: always 2 */
    timeout_id_t wait_while_timer;
    clock_t tx_times[3];        /* lbolt of the last LACPDUs sent, a ring (LACP_TX_MAX) */
    uint32_t tx_next;           /* the ring's oldest entry, written next */
    uint64_t LACPDUsTX;         /* entries of the ring in use, at most LACP_TX_MAX */
    timeout_id_t tx_timer;      /* pending while an LACPDU is held back (limit, memory) */
    lacp_port_stats lacp_stats; /* counters and history: go with the port, survive -mod */
} aggr_port_t;

/*
 * The control-request gate: one AGGR_IOC request runs at a time in the whole
 * driver.  ioc_busy and the parked fields change under ioc_lock when the gate
 * is taken or released; otherwise only the request holding the gate writes
 * the parked fields.
 */
struct aggr_ioc_info {
    kmutex_t ioc_lock;
    kcondvar_t ioc_cv;       /* broadcast whenever the gate is released */
    int32_t ioc_busy;        /* 1 while a request is in progress */
    int32_t ioc_cmd_pending; /* sub-command parked, 0 when none */
    int32_t ioc_failed;      /* a lower stream refused or failed a step */
    mblk_t *ioc_mp;          /* the parked M_IOCTL */
    aggr_stream *ioc_stream; /* requester; NULL once it has closed */
    aggr_port_t *ioc_port;   /* lower stream whose driver answers, if one does */
    uint_t ioc_down_id;      /* ioc_id of the question sent down that port */
    timeout_id_t ioc_timer;  /* bounds the wait for that answer */
};

/* How long a parked request waits for a driver's answer before it fails with ETIME. */
inline constexpr clock_t AGGR_IOC_WAIT_US = 5000000;

/* Tunables and constants. */
extern int32_t spmux_debug;      /* trace verbosity */
extern int32_t Doing_plumbing;   /* removal also unlinks the lower stream */
extern int32_t Maxlinks;         /* links per request, entries per reply */
extern uint16_t Port_priority;   /* LACP port priority of every port */
extern uint16_t System_priority; /* LACP system priority of a new aggregator */
extern const uint8_t etherbroadcastaddr[6];
extern const uint8_t etherzeroaddr[6];
extern dev_info_t *spmux_dip;

/* Registries. */
extern aggr_stream *Strlstp;
extern aggregator *Aggrlstp;
extern aggr_port_t *Pending_portlstp;
extern aggr_port_t *Portlstp;
extern aggr_port_t *Deleted_portlstp;
extern kmutex_t spmuxstruplock;
extern kmutex_t strlst_lock;
extern krwlock_t aggrlst_lock;
extern krwlock_t portlst_lock;
extern kmutex_t pending_portlock;
extern kmutex_t deleted_portlock;
extern aggr_ioc_info ioc_info;

/* Shortest unit data each slow-protocol subtype handler takes. */
inline constexpr size_t LACPDU_MIN_LEN = 110;    /* the 802.3ad LACPDU */
inline constexpr size_t MARKER_PDU_MIN_LEN = 20; /* through the terminator length */

/* Whether a trace of that threshold is written ("above n"). */
inline bool aggr_debug_above(int32_t n)
{
    return spmux_debug > n;
}

/*
 * Console messages that any caller or any partner can trigger at will: each
 * kind is written at most once a second, so that nobody can flood the
 * console.  The limits start afresh with the module.
 */
enum aggr_note_kind {
    AGGR_NOTE_SLOW_TYPE,    /* a slow-protocol frame of an unknown subtype */
    AGGR_NOTE_HASH_VERSION, /* GETHASH refusals, open to every user */
    AGGR_NOTE_HASH_KEY,
    AGGR_NOTE_HASH_COUNT,
    AGGR_NOTE_HASH_NOTFOUND,
    AGGR_NOTE_HASH_PASSTHRU,
    AGGR_NOTE_KINDS,
};
/* Whether a message of that kind may be written now; counts it when it may. */
bool aggr_note_ok(aggr_note_kind kind);
void aggr_note_reset(void);

/* The module, its device, open and close (spmux_mod.cc). */
inline constexpr size_t ETHER_PRINT_LEN = 18; /* "ff:ff:ff:ff:ff:ff" and NUL */
/* "%x:%x:%x:%x:%x:%x" in one static buffer: for one address per message. */
const char *ether_print(const uint8_t *addr);
/* The same into the caller's buffer of ETHER_PRINT_LEN bytes. */
const char *ether_sprint(const uint8_t *addr, char *buf);
const char *aggr_cmd_str(int32_t cmd);
/* The aggr_stream on Strlstp that is strp, or NULL; strlst_lock held. */
aggr_stream *aggr_find_stream(aggr_stream *strp);

/* Queue procedures and the routing of received frames (spmux_frame.cc). */
int spmux_uwput(queue_t *q, mblk_t *mp);
int spmux_ursrv(queue_t *q);
int spmux_lrput(queue_t *q, mblk_t *mp);
int spmux_lrsrv(queue_t *q);
int spmux_lwsrv(queue_t *q);
void aggr_qenable_upper(void);
void aggr_qenable_lower(void);

/* Control interface (spmux_ioctl.cc). */
void aggr_ioctl(queue_t *q, mblk_t *mp);
void aggr_ioc(queue_t *q, mblk_t *mp);
void aggr_str_ioc(queue_t *q, mblk_t *mp, int32_t cmd);
void aggr_ioc_link(queue_t *q, mblk_t *mp);
void aggr_ioc_unlink(queue_t *q, mblk_t *mp);
void aggr_ioc_getmuxid(queue_t *q, mblk_t *mp);
void aggr_ioc_controlstream(queue_t *q, mblk_t *mp);
/* Puts a control-stream port whose request failed back on the pending list. */
void aggr_controlstream_undo(aggr_port_t *port);
void aggr_release_ioctl_lock(void);
/* Frees a port record taken off its list, with anything it still holds. */
void aggr_port_free(aggr_port_t *port);
/* Copies a driver name from a request, bounded and terminated. */
void aggr_devname_copy(char *dst, const char *src);
/*
 * The record of an AGGR_IOC request, or NULL when its data block is missing,
 * shorter than len or not aligned for the record.  aggr_str_ioc has already
 * checked the whole record of sub-commands 6 to 11 this way; 1 to 5 check
 * their own (their validation reports a short record).
 */
void *aggr_ioc_record(mblk_t *mp, size_t len);
/*
 * Parks the request that holds the gate; port is the lower stream whose
 * driver answers, if one does: the wait for that answer is then bounded
 * (AGGR_IOC_WAIT_US).  The caller records the question's ioc_id with
 * aggr_ioc_sent once it has gone down.
 */
void aggr_ioc_park(int32_t cmd, mblk_t *mp, aggr_stream *strp, aggr_port_t *port);
void aggr_ioc_sent(uint_t id);
/* Forgets the parked request without answering it (before anything was sent). */
void aggr_ioc_unpark(void);
/*
 * Answers the parked request: up its stream when that stream is still open
 * (an acknowledgement when error is 0, else a refusal), else frees it; then
 * releases the gate.
 */
void aggr_ioc_complete(int count, int error);

/* Driver information replies (spmux_inforeply.cc). */
void aggr_info_reply(queue_t *q, mblk_t *mp);

/* Driver information sender (spmux_setinfo.cc). */
int aggr_setinfo_ioctl(queue_t *wq, uint32_t cmd, uint32_t type, const char *devname, uint32_t key,
                       uint32_t port, uint16_t version, const void *data);
int aggr_send_ioctl(queue_t *wq, mblk_t *dp, int cmd, size_t count);
/* ioc_id of the last M_IOCTL aggr_send_ioctl sent (inside the perimeter: no other send between). */
extern uint_t Aggr_sent_ioc_id;

/* Handlers of the other parts of the driver, dispatched to by name. */
void aggr_ioc_setaggr(int32_t cmd, queue_t *q, mblk_t *mp);
void aggr_ioc_setunaggr(int32_t cmd, queue_t *q, mblk_t *mp);
void aggr_ioc_getconf(queue_t *q, mblk_t *mp);
void aggr_ioc_getlacp(queue_t *q, mblk_t *mp);
void aggr_ioc_gethash(queue_t *q, mblk_t *mp);
void aggr_rput_dlpi(queue_t *q, mblk_t *mp);
void lacp_receive_sm(aggr_port_t *port, const uint8_t *lacpdu);
/* Received LACPDU unit data of len bytes: too short, it gives the invalid-LACPDU note. */
void lacp_receive_pdu(aggr_port_t *port, const uint8_t *data, size_t len);
/* The LACP engine's module state, set afresh when the module is loaded. */
void lacp_module_init(void);
/* Before a port record is freed: its LACP timers cancelled, its LACP kstats withdrawn. */
void lacp_port_fini(aggr_port_t *port);
/* A slow-protocol frame the lower read side drops: of an unknown subtype, or too short. */
void lacp_rx_unknown(aggr_port_t *port);
void lacp_rx_illegal(aggr_port_t *port);
void receive_marker_pdu(aggr_port_t *port, mblk_t *mp);

} // namespace spmux

#endif /* _SPMUX_H */
