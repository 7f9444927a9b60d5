/*
 * LACP port statistics and history, as spmux publishes them for operators.
 *
 * Every port of an aggregation with LACP on has two kstats of module
 * AGGR_LACPSTAT_MODULE, both with the port's NIC name (e.g. "znd1") as
 * ks_name and the NIC's instance as ks_instance:
 *
 *  - class AGGR_LACPSTAT_CLASS, KSTAT_TYPE_NAMED: the counters and the state
 *    as heard and as sent, under the AGGR_LS_* names below (all UINT64 but
 *    for the partner's system, a STRING "x:x:x:x:x:x");
 *  - class AGGR_LACPHIST_CLASS, KSTAT_TYPE_RAW: the last AGGR_LACPHIST_MAX
 *    changes, an array of aggr_lacphist_t oldest first (ks_ndata records).
 *
 * Both go with the port: they are created when the port joins an aggregation
 * with LACP on, survive -mod, and are deleted when the port leaves.
 */
#ifndef _SYS_AGGR_LACPSTAT_H
#define _SYS_AGGR_LACPSTAT_H

#include <stdint.h>

#define AGGR_LACPSTAT_MODULE "spmux"
#define AGGR_LACPSTAT_CLASS  "lacp"
#define AGGR_LACPHIST_CLASS  "lacp_history"

/*
 * Counters.  lacpdus_rx: LACPDUs of a sound layout (110 bytes or more, the
 * TLV lengths right); illegal_rx: LACPDUs and Marker PDUs too short or with
 * a wrong length field; unknown_rx: slow-protocol frames of another subtype;
 * expired: the partner's information ran out (CURRENT to EXPIRED, not the
 * pass through EXPIRED when LACP starts); defaulted: entries to DEFAULTED;
 * actor_churn, partner_churn: entries of the churn machines to churned (our
 * side, or the partner, not in sync for AGGR_CHURN_DETECTION_SECS on end
 * with the link up).
 */
#define AGGR_LS_LACPDUS_RX      "lacpdus_rx"
#define AGGR_LS_LACPDUS_TX      "lacpdus_tx"
#define AGGR_LS_MARKERS_RX      "markers_rx"
#define AGGR_LS_MARKER_RESP_TX  "marker_responses_tx"
#define AGGR_LS_UNKNOWN_RX      "unknown_rx"
#define AGGR_LS_ILLEGAL_RX      "illegal_rx"
#define AGGR_LS_COLL_DIST_COUNT "coll_dist_entered"
#define AGGR_LS_EXPIRED_COUNT   "expired"
#define AGGR_LS_DEFAULTED_COUNT "defaulted"
#define AGGR_LS_ACTOR_CHURN     "actor_churn"
#define AGGR_LS_PARTNER_CHURN   "partner_churn"

/* State: the command's key, our actor as it goes on the wire, the partner as heard. */
#define AGGR_LS_KEY              "key"
#define AGGR_LS_ACTOR_SYS_PRI    "actor_system_priority"
#define AGGR_LS_ACTOR_KEY        "actor_key"
#define AGGR_LS_ACTOR_PORT_PRI   "actor_port_priority"
#define AGGR_LS_ACTOR_PORT       "actor_port"
#define AGGR_LS_ACTOR_STATE      "actor_state"
#define AGGR_LS_PARTNER_SYSTEM   "partner_system" /* STRING */
#define AGGR_LS_PARTNER_SYS_PRI  "partner_system_priority"
#define AGGR_LS_PARTNER_KEY      "partner_key"
#define AGGR_LS_PARTNER_PORT_PRI "partner_port_priority"
#define AGGR_LS_PARTNER_PORT     "partner_port"
#define AGGR_LS_PARTNER_STATE    "partner_state"
#define AGGR_LS_RX_STATE         "rx_state"            /* AGGR_LH_RX_* */
#define AGGR_LS_MUX_STATE        "mux_state"           /* AGGR_LH_MUX_* */
#define AGGR_LS_SELECTED         "selected"            /* AGGR_LH_SEL_* */
#define AGGR_LS_LAST_RX_TICK     "last_lacpdu_tick"    /* lbolt of the last LACPDU, 0: none yet */
#define AGGR_LS_NOW_TICK         "now_tick"            /* lbolt when the kstat was read */
#define AGGR_LS_ACTOR_CHURN_ST   "actor_churn_state"   /* AGGR_LH_CHURN_* */
#define AGGR_LS_PARTNER_CHURN_ST "partner_churn_state" /* AGGR_LH_CHURN_* */

/*
 * Churn detection: each side's machine monitors while it is out of sync
 * (the churn timer runs), churned when the timer ran out, no churn in sync.
 */
#define AGGR_CHURN_DETECTION_SECS 60
#define AGGR_LH_CHURN_MONITOR     0
#define AGGR_LH_CHURN_NONE        1
#define AGGR_LH_CHURN_CHURNED     2

#define AGGR_LACPHIST_MAX 64

/* aggr_lacphist_t.lh_what: which part of the port changed. */
#define AGGR_LH_RX       1 /* receive machine state */
#define AGGR_LH_MUX      2 /* mux machine state */
#define AGGR_LH_SELECTED 3 /* selection */
#define AGGR_LH_ACTOR    4 /* actor state byte */
#define AGGR_LH_PARTNER  5 /* partner state byte */

/* Receive machine states, as recorded. */
#define AGGR_LH_RX_INITIALIZE    0
#define AGGR_LH_RX_PORT_DISABLED 1
#define AGGR_LH_RX_LACP_DISABLED 2
#define AGGR_LH_RX_EXPIRED       3
#define AGGR_LH_RX_DEFAULTED     4
#define AGGR_LH_RX_CURRENT       5

/* Mux machine states, as recorded. */
#define AGGR_LH_MUX_DETACHED  0
#define AGGR_LH_MUX_WAITING   1
#define AGGR_LH_MUX_ATTACHED  2
#define AGGR_LH_MUX_COLL_DIST 3

/* Selection, as recorded. */
#define AGGR_LH_SEL_UNSELECTED 0
#define AGGR_LH_SEL_SELECTED   1
#define AGGR_LH_SEL_STANDBY    2

/*
 * One change: the port's whole LACP state right after it.  Every move of the
 * receive and mux machines is a record of its own; a state byte or the
 * selection that changes again in the same tick, with nothing recorded in
 * between, updates its last record.
 */
typedef struct aggr_lacphist {
    uint64_t lh_tick;     /* lbolt */
    int64_t lh_tod_sec;   /* time of day, seconds since 1970 */
    int32_t lh_tod_usec;  /* and microseconds */
    uint8_t lh_what;      /* AGGR_LH_RX ... AGGR_LH_PARTNER */
    uint8_t lh_rx_state;  /* AGGR_LH_RX_* */
    uint8_t lh_mux_state; /* AGGR_LH_MUX_* */
    uint8_t lh_selected;  /* AGGR_LH_SEL_* */
    uint8_t lh_actor_state;
    uint8_t lh_partner_state;
    uint8_t lh_pad[2];
} aggr_lacphist_t;

#endif /* _SYS_AGGR_LACPSTAT_H */
