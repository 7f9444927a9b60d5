/*
 * spmux: the LACP engine (IEEE 802.3ad clause 43) and the marker responder.
 *
 * One file per machine: lacp_port.cc (port variables and the record/update
 * procedures), lacp_pdu.cc (the LACPDU on the wire), lacp_receive.cc,
 * lacp_periodic.cc (periodic and transmit), lacp_selection.cc, lacp_mux.cc
 * (mux, collector/distributor control, lacp_on/lacp_off), lacp_churn.cc
 * (churn detection) and marker.cc.
 *
 * Serialisation.  Every entry point runs inside the module perimeter: the put
 * procedures and the control path are already in it, and the three timers
 * are callouts of this module, which the kernel runs inside the perimeter
 * too.  A callout cancelled after it was queued on the perimeter is dropped
 * by the kernel; the pop functions also act only while the port still holds
 * the handle, so a stopped timer never acts.
 *
 * The protocol code does no I/O of its own: LACPDUs and Marker Responses go
 * to send_dl_unitdata_req, multicast requests to send_dl_multi_req, driver
 * settings to aggr_setinfo_ioctl.
 */
#ifndef _SPMUX_LACP_H
#define _SPMUX_LACP_H

#include "spmux.h"

namespace spmux
{

/* Traces of the LACP engine are written when spmux_debug is n or more. */
inline bool lacp_debug(int32_t n)
{
    return spmux_debug >= n;
}

/*
 * A console note that a partner can cause at will (a malformed PDU): at most
 * LACP_NOTE_BURST of them per second for the whole module, so that a partner
 * cannot flood the console.
 */
inline constexpr int LACP_NOTE_BURST = 20;
void lacp_partner_note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/*
 * An address as "%x:%x:%x:%x:%x:%x" into the caller's buffer, so that one
 * message can carry several.
 */
inline constexpr size_t LACP_MAC_TEXTLEN = 18;
const char *lacp_mac_text(char *buf, const uint8_t *mac);

/* State names for the traces, indexed by state: one name for each state of the enums. */
inline constexpr size_t LACP_RECEIVE_NSTATES = LACP_CURRENT + 1;
inline constexpr size_t LACP_PERIODIC_NSTATES = LACP_PERIODIC_TX + 1;
inline constexpr size_t LACP_MUX_NSTATES = LACP_COLLECTING_DISTRIBUTING + 1;
extern const char *const lacp_receive_str[LACP_RECEIVE_NSTATES];
extern const char *const lacp_periodic_str[LACP_PERIODIC_NSTATES];
extern const char *const lacp_mux_str[LACP_MUX_NSTATES];
const char *lacp_receive_name(int state);
const char *lacp_periodic_name(int state);
const char *lacp_mux_name(int state);

/* Timer periods, seconds. */
inline constexpr int LACP_SHORT_TIMEOUT = 3;
inline constexpr int LACP_LONG_TIMEOUT = 90;
inline constexpr int LACP_FAST_PERIODIC_TIME = 1;
inline constexpr int LACP_SLOW_PERIODIC_TIME = 30;
inline constexpr int LACP_WAIT_WHILE_TIME = 2;

/*
 * Transmit limit: at most LACP_TX_MAX LACPDUs in any window of one second (a
 * sliding window over the times of the last ones sent).
 */
inline constexpr uint64_t LACP_TX_MAX = 3;
inline constexpr int LACP_TX_WINDOW_SECS = 1;
static_assert(sizeof(((aggr_port_t *)nullptr)->tx_times) / sizeof(clock_t) == LACP_TX_MAX);
/* An LACPDU that found no memory is tried again after this many ticks (a tenth of a second). */
inline constexpr clock_t LACP_TX_RETRY_TICKS = 10;

/* Seconds of the clock in ticks, for the LACP timers. */
clock_t lacp_seconds_to_ticks(int seconds);

/*
 * A port's LACP timers, by the names 802.3ad gives them, and the one that
 * releases an LACPDU held back by the transmit limit or by a lack of memory.
 * A timer's callout
 * only forgets its handle (lacp_timer_forget) and runs its machine.
 */
enum lacp_timer : int {
    LACP_CURRENT_WHILE_TIMER,
    LACP_PERIODIC_TIMER,
    LACP_WAIT_WHILE_TIMER,
    LACP_TX_TIMER,
    LACP_ACTOR_CHURN_TIMER,
    LACP_PARTNER_CHURN_TIMER,
};
bool lacp_timer_pending(const aggr_port_t *port, lacp_timer which);
/* Arms the timer for ticks (it must not be pending), calling fn with the port. */
void lacp_timer_arm(aggr_port_t *port, lacp_timer which, void (*fn)(void *), clock_t ticks);
/* Cancels a pending timer and forgets it; false when none was pending. */
bool lacp_timer_cancel(aggr_port_t *port, lacp_timer which);
/*
 * In the timer's callout: forgets its handle; false when the port no longer
 * holds one (the timer was stopped after its callout was queued: do nothing).
 */
bool lacp_timer_forget(aggr_port_t *port, lacp_timer which);

/*
 * The LACPDU, as unit data starting at the slow-protocol subtype.  Offsets of
 * every field; multi-byte fields in network byte order.  The 802.3ad LACPDU
 * is 110 bytes, a frame of 124 with its Ethernet header (128 with the FCS,
 * the most a slow-protocol frame may have); some partners drop any other
 * size, so exactly that goes out.  Anything of 110 bytes or more is taken.
 */
inline constexpr size_t LACPDU_SUBTYPE = 0;
inline constexpr size_t LACPDU_VERSION = 1;
inline constexpr size_t LACPDU_ACTOR_TLV = 2;
inline constexpr size_t LACPDU_ACTOR_LEN = 3;
inline constexpr size_t LACPDU_ACTOR_INFO = 4; /* the LACP_INFO_* offsets from here */
inline constexpr size_t LACPDU_PARTNER_TLV = 22;
inline constexpr size_t LACPDU_PARTNER_LEN = 23;
inline constexpr size_t LACPDU_PARTNER_INFO = 24;
inline constexpr size_t LACPDU_COLLECTOR_TLV = 42;
inline constexpr size_t LACPDU_COLLECTOR_LEN = 43;
inline constexpr size_t LACPDU_COLLECTOR_MAX_DELAY = 44;
inline constexpr size_t LACPDU_TERMINATOR_TLV = 58;
inline constexpr size_t LACPDU_TERMINATOR_LEN = 59;
inline constexpr size_t LACPDU_RESERVED = 60;
inline constexpr size_t LACPDU_LEN = 110;
static_assert(LACPDU_LEN == LACPDU_MIN_LEN);
/* What lacpdu_decode reads: everything through the terminator length. */
inline constexpr size_t LACPDU_DECODE_LEN = 60;

/* Offsets inside an actor or partner information TLV's value. */
inline constexpr size_t LACP_INFO_SYSTEM_PRIORITY = 0;
inline constexpr size_t LACP_INFO_SYSTEM = 2;
inline constexpr size_t LACP_INFO_KEY = 8;
inline constexpr size_t LACP_INFO_PORT_PRIORITY = 10;
inline constexpr size_t LACP_INFO_PORT = 12;
inline constexpr size_t LACP_INFO_STATE = 14;
inline constexpr size_t LACP_INFO_LEN = 15; /* then 3 reserved bytes */

/* Values sent and expected. */
inline constexpr uint8_t LACP_SUBTYPE = 1;
inline constexpr uint8_t LACP_VERSION = 1;
inline constexpr uint8_t LACP_ACTOR_TLV = 1;
inline constexpr uint8_t LACP_PARTNER_TLV = 2;
inline constexpr uint8_t LACP_COLLECTOR_TLV = 3;
inline constexpr uint8_t LACP_TERMINATOR_TLV = 0;
inline constexpr uint8_t LACP_INFO_TLV_LEN = 20;
inline constexpr uint8_t LACP_COLLECTOR_TLV_LEN = 16;

/* The transmit block: 14 bytes of headroom for the driver's Ethernet header. */
inline constexpr size_t LACP_TX_HEADROOM = 14;
inline constexpr size_t LACP_TX_BLOCK = LACP_TX_HEADROOM + LACPDU_LEN;

static_assert(LACPDU_ACTOR_INFO + LACP_INFO_LEN + 3 == LACPDU_PARTNER_TLV);
static_assert(LACPDU_PARTNER_INFO + LACP_INFO_LEN + 3 == LACPDU_COLLECTOR_TLV);
static_assert(LACPDU_COLLECTOR_TLV + LACP_COLLECTOR_TLV_LEN == LACPDU_TERMINATOR_TLV);
static_assert(LACPDU_TERMINATOR_LEN + 1 == LACPDU_DECODE_LEN);
static_assert(LACPDU_ACTOR_INFO + LACP_INFO_TLV_LEN - 2 == LACPDU_PARTNER_TLV);
static_assert(LACP_TX_BLOCK == 124);

/* One side's information of an LACPDU (the actor or the partner TLV). */
struct lacp_info {
    uint16_t system_priority;
    uint8_t system[6];
    uint16_t key;
    uint16_t port_priority;
    uint16_t port;
    uint8_t state;
};

/* An LACPDU decoded from its first LACPDU_DECODE_LEN bytes (lacpdu_decode). */
struct lacpdu {
    uint8_t subtype;
    uint8_t version;
    uint8_t actor_tlv;
    uint8_t actor_len;
    lacp_info actor;
    uint8_t partner_tlv;
    uint8_t partner_len;
    lacp_info partner;
    uint8_t collector_tlv;
    uint8_t collector_len;
    uint16_t collector_max_delay;
    uint8_t terminator_tlv;
    uint8_t terminator_len;
};

/* lacp_pdu.cc: the only code that reads or writes LACPDU bytes. */
void lacpdu_decode(const uint8_t *buf, lacpdu *pdu); /* buf: LACPDU_DECODE_LEN bytes */
void lacpdu_encode(uint8_t *buf, const lacpdu *pdu); /* buf: LACPDU_LEN bytes, zeroed first */
int valid_lacp_pdu(aggr_port_t *port, const lacpdu *pdu);
bool lacpdu_lengths_ok(const lacpdu *pdu);
void fill_lacp_pdu(aggr_port_t *port, uint8_t *buf);

/*
 * The partner is in sync for the mux machine: it says so, and a returning
 * port (rejoin) has seen it picture us in sync since.
 */
inline bool lacp_partner_in_sync(const aggr_port_t *port)
{
    return (port->partner_oper_state & LACP_STATE_SYNCHRONIZATION) && !port->rejoin;
}

/* Bits of our state a returning port's partner is told again when it pictures them wrong. */
inline constexpr uint8_t LACP_REJOIN_BITS = LACP_STATE_COLLECTING | LACP_STATE_DISTRIBUTING;

/* lacp_port.cc */
void lacp_init_port(aggr_port_t *port);
void lacp_reset_port(aggr_port_t *port);
void record_Default(aggr_port_t *port);
int record_PDU(aggr_port_t *port, const lacpdu *pdu);
int update_Selected(aggr_port_t *port, const lacpdu *pdu);
void update_Default_Selected(aggr_port_t *port);
void update_NTT(aggr_port_t *port, const lacpdu *pdu);
/* Cancels whatever LACP timer the port still has; before a port record is freed. */
void lacp_stop_timers(aggr_port_t *port);

/*
 * lacp_receive.cc.  lacp_receive_sm (spmux.h) takes the unit data of a
 * received LACPDU, of at least LACPDU_MIN_LEN bytes, or NULL;
 * lacp_receive_pdu (spmux.h) checks the length of received unit data first.
 */
void start_current_while_timer(aggr_port_t *port, int seconds);
void stop_current_while_timer(aggr_port_t *port);
void current_while_timer_pop(void *arg);

/* lacp_periodic.cc */
void lacp_periodic_sm(aggr_port_t *port);
void lacp_xmit_sm(aggr_port_t *port);
void start_periodic_timer(aggr_port_t *port);
void stop_periodic_timer(aggr_port_t *port);
void periodic_timer_pop(void *arg);
void tx_timer_pop(void *arg);

/*
 * lacp_stat.cc: the port's counters and history.  lacp_stat_sync publishes
 * the port's state after a change and records in the history what changed.
 */
void lacp_stat_init(aggr_port_t *port);    /* the port joins an aggregation */
void lacp_stat_fini(aggr_port_t *port);    /* its kstats withdrawn */
void lacp_stat_publish(aggr_port_t *port); /* LACP runs on it: the kstats appear */
void lacp_stat_count(aggr_port_t *port, lacp_counter which);
void lacp_stat_sync(aggr_port_t *port);
void lacp_stat_heard(aggr_port_t *port); /* an LACPDU was recorded now */

/*
 * lacp_churn.cc: the actor and partner churn machines, run after every
 * change of the port (lacp_stat_sync): each side out of sync for
 * AGGR_CHURN_DETECTION_SECS with the port enabled is churned.
 */
void lacp_churn_sm(aggr_port_t *port);

/*
 * Console notes of a misconfiguration, each given once per port until its
 * cause clears (notes_given), within the module's budget of partner notes.
 */
enum lacp_note : uint32_t {
    LACP_NOTE_STATIC = 1u << 0, /* LACPDUs arrive on a link of a static aggregation */
    LACP_NOTE_SILENT = 1u << 1, /* nothing heard for the whole timeout, link up */
    LACP_NOTE_LATE = 1u << 2,   /* the partner's LACPDUs come late: expiry is near */
};
/* The partner's LACPDUs further apart than this many tenths of the period we ask for are late. */
inline constexpr clock_t LACP_LATE_TENTHS = 15;

/* lacp_selection.cc */
void lacp_selection_logic(aggr_port_t *port);
/* A link left the aggregation's selected ones: individual links held back get their chance. */
void lacp_individual_retry(aggr_port_t *port);
/*
 * The port's carrier is lost or its partner expired: when individual links
 * are held back for it, it gives up its selection so that one takes over at
 * once, and waits for its own turn (held) when it is heard again.
 */
void lacp_individual_leave(aggr_port_t *port);

/* lacp_mux.cc */
void lacp_mux_sm(aggr_port_t *port);
void start_wait_while_timer(aggr_port_t *port);
void stop_wait_while_timer(aggr_port_t *port);
void wait_while_timer_pop(void *arg);
void lacp_on(aggr_port_t *port);
void lacp_off(aggr_port_t *port);
void aggr_set_coll_dist(aggr_port_t *port, int on);
int aggr_link_ready(aggr_port_t *port);
int aggr_changespeed(aggregator *aggr, aggr_port_t *port, int on);
/* LACP is on for an aggregation whose mode is active or passive. */
inline bool aggr_lacp_on(const aggregator *aggr)
{
    return aggr != NULL &&
           (aggr->lacp_mode == AGGR_LACP_ACTIVE || aggr->lacp_mode == AGGR_LACP_PASSIVE);
}

/*
 * The wait, in clock ticks, that a policy change makes on the partner's
 * collector max delay (10 ticks per unit).  The delay comes from the
 * partner, so the wait is bounded by LACP_PARTNER_WAIT_MAX (1 second).
 */
inline constexpr clock_t LACP_PARTNER_WAIT_MAX = 100;
clock_t lacp_partner_delay_wait(const aggr_port_t *port);

/* Marker PDU (marker.cc), offsets from the subtype byte. */
inline constexpr size_t MARKER_SUBTYPE = 0;
inline constexpr size_t MARKER_VERSION = 1;
inline constexpr size_t MARKER_TLV = 2;
inline constexpr size_t MARKER_INFO_LEN = 3;
inline constexpr size_t MARKER_REQUESTER_PORT = 4;
inline constexpr size_t MARKER_REQUESTER_SYSTEM = 6;
inline constexpr size_t MARKER_TRANSACTION_ID = 12;
inline constexpr size_t MARKER_PAD = 16;
inline constexpr size_t MARKER_TERMINATOR_TLV = 18;
inline constexpr size_t MARKER_TERMINATOR_LEN = 19;
inline constexpr size_t MARKER_RESERVED = 20;
inline constexpr uint8_t MARKER_VERSION_1 = 1;
inline constexpr uint8_t MARKER_INFO_TLV = 1;
inline constexpr uint8_t MARKER_RESPONSE_TLV = 2;
inline constexpr uint8_t MARKER_INFO_TLV_LEN = 16;
/* A Marker Response is the 802.3ad Marker PDU size whatever the request's length. */
inline constexpr size_t MARKER_PDU_LEN = 110;
static_assert(MARKER_RESERVED == MARKER_PDU_MIN_LEN);
static_assert(MARKER_TLV + MARKER_INFO_TLV_LEN == MARKER_TERMINATOR_TLV);

/* The lower-stream senders (spmux_dlpi) used here. */
int send_dl_unitdata_req(aggr_port_t *port, mblk_t *frame);
void send_dl_multi_req(uint32_t prim, aggr_port_t *port);

} // namespace spmux

#endif /* _SPMUX_LACP_H */
