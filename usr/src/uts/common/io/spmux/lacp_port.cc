/*
 * spmux: the LACP variables of a port and the 802.3ad procedures that move
 * information between them and an LACPDU.
 */
#include "lacp.h"

namespace spmux
{

/* In the enums' order; a table with a name too few or too many does not compile. */
const char *const lacp_receive_str[] = {
    "LACP_INITIALIZE", "LACP_PORT_DISABLED", "LACP_EXPIRED",
    "LACP_DISABLED",   "LACP_DEFAULTED",     "LACP_CURRENT",
};
const char *const lacp_periodic_str[] = {
    "LACP_NO_PERIODIC",
    "LACP_FAST_PERIODIC",
    "LACP_SLOW_PERIODIC",
    "LACP_PERIODIC_TX",
};
const char *const lacp_mux_str[] = {
    "LACP_DETACHED",
    "LACP_WAITING",
    "LACP_ATTACHED",
    "LACP_COLLECTING_DISTRIBUTING",
};
static_assert(sizeof(lacp_receive_str) / sizeof(lacp_receive_str[0]) == LACP_RECEIVE_NSTATES);
static_assert(sizeof(lacp_periodic_str) / sizeof(lacp_periodic_str[0]) == LACP_PERIODIC_NSTATES);
static_assert(sizeof(lacp_mux_str) / sizeof(lacp_mux_str[0]) == LACP_MUX_NSTATES);

// N is deduced from the array itself, which is why the table is passed by reference: a plain
// pointer would lose the length. A state outside the table yields a printable text instead of a
// read past its end. With the four mux names, 3 gives "LACP_COLLECTING_DISTRIBUTING", while 4 and
// -1 both give "<unknown state>".
template <size_t N> static const char *state_name(const char *const (&table)[N], int state)
{
    return (state >= 0 && (size_t)state < N) ? table[state] : "<unknown state>";
}

const char *lacp_receive_name(int state)
{
    return state_name(lacp_receive_str, state);
}

const char *lacp_periodic_name(int state)
{
    return state_name(lacp_periodic_str, state);
}

const char *lacp_mux_name(int state)
{
    return state_name(lacp_mux_str, state);
}

/* The window of partner-caused notes: its start (lbolt) and the notes written in it. */
static clock_t Note_window;
static int Note_count;

void lacp_module_init(void)
{
    Note_window = 0;
    Note_count = 0;
}

// Limits console notes that a partner can provoke: at most LACP_NOTE_BURST per window, counted
// over all ports together, and the surplus is dropped, not queued. A window opens with the first
// note after the last one ended. With hz at 100, a window opened at tick 1000 covers ticks 1000 to
// 1099, and a note at 1100 opens the next.
void lacp_partner_note(const char *fmt, ...)
{
    clock_t now = lbolt;
    va_list ap;

    // The first test covers a tick counter that has wrapped or stepped back: the difference would
    // be negative, and a full window would otherwise stay shut until lbolt caught up with it.
    if (now < Note_window || now - Note_window >= hz) {
        Note_window = now;
        Note_count = 0;
    }
    if (Note_count >= LACP_NOTE_BURST)
        return;
    Note_count++;
    va_start(ap, fmt);
    vcmn_err(CE_NOTE, fmt, ap);
    va_end(ap);
}

// Returns buf, so the call can stand directly as a message argument. The buffer needs 18 bytes at
// worst: twelve digits, five colons and the terminating null.
const char *lacp_mac_text(char *buf, const uint8_t *mac)
{
    static const char hex[] = "0123456789abcdef";
    char *p = buf;

    for (int i = 0; i < 6; i++) {
        if (i != 0)
            *p++ = ':';
        // A leading zero digit is left out: the bytes 00 0a 1b come out as "0:a:1b".
        if (mac[i] >= 0x10)
            *p++ = hex[mac[i] >> 4];
        *p++ = hex[mac[i] & 0xf];
    }
    *p = '\0';
    return buf;
}

static bool same_mac(const uint8_t *a, const uint8_t *b)
{
    return bcmp(a, b, 6) == 0;
}

clock_t lacp_seconds_to_ticks(int seconds)
{
    // The cast widens before the multiplication, so the microseconds are computed in clock_t and
    // not in int. 30 seconds become 30000000 microseconds, which is 3000 ticks with hz at 100.
    return drv_usectohz((clock_t)seconds * 1000000);
}

// The one place that ties a timer's number to its field. The callers dereference the result
// unchecked, so a timer added to the enum needs its case here too.
static timeout_id_t *lacp_timer_slot(aggr_port_t *port, lacp_timer which)
{
    switch (which) {
    case LACP_CURRENT_WHILE_TIMER:
        return &port->current_while_timer;
    case LACP_PERIODIC_TIMER:
        return &port->periodic_timer;
    case LACP_WAIT_WHILE_TIMER:
        return &port->wait_while_timer;
    case LACP_TX_TIMER:
        return &port->tx_timer;
    case LACP_ACTOR_CHURN_TIMER:
        return &port->actor_churn_timer;
    case LACP_PARTNER_CHURN_TIMER:
        return &port->partner_churn_timer;
    }
    return NULL;
}

// A set id means armed and not yet popped: each pop handler clears its slot through
// lacp_timer_forget before it runs a machine.
bool lacp_timer_pending(const aggr_port_t *port, lacp_timer which)
{
    return *lacp_timer_slot(const_cast<aggr_port_t *>(port), which) != NULL;
}

void lacp_timer_arm(aggr_port_t *port, lacp_timer which, void (*fn)(void *), clock_t ticks)
{
    *lacp_timer_slot(port, which) = timeout(fn, port, ticks);
}

// Clearing the slot matters as much as untimeout: a handler that was already queued finds NULL in
// lacp_timer_forget and returns without touching the machines.
bool lacp_timer_cancel(aggr_port_t *port, lacp_timer which)
{
    timeout_id_t *slot = lacp_timer_slot(port, which);

    if (*slot == NULL)
        return false;
    (void)untimeout(*slot);
    *slot = NULL;
    return true;
}

// For the pop handler itself, whose timeout has fired and needs no untimeout. It must run before
// the machine does: rx_transition leaves LACP_CURRENT for LACP_EXPIRED only when the current-while
// timer is no longer pending, and the start functions refuse to arm a timer whose slot is still
// set.
bool lacp_timer_forget(aggr_port_t *port, lacp_timer which)
{
    timeout_id_t *slot = lacp_timer_slot(port, which);

    if (*slot == NULL)
        return false;
    *slot = NULL;
    return true;
}

void lacp_stop_timers(aggr_port_t *port)
{
    stop_current_while_timer(port);
    stop_periodic_timer(port);
    stop_wait_while_timer(port);
    (void)lacp_timer_cancel(port, LACP_TX_TIMER);
    (void)lacp_timer_cancel(port, LACP_ACTOR_CHURN_TIMER);
    (void)lacp_timer_cancel(port, LACP_PARTNER_CHURN_TIMER);
}

// Expects aggr, devname and instance to be filled in already. It leaves the port with LACP not
// running and begin set, so the machines do nothing until lacp_running is raised, and the receive
// machine then starts with LACP_INITIALIZE, where record_Default fills in the remaining partner
// values.
void lacp_init_port(aggr_port_t *port)
{
    const aggregator *aggr = port->aggr;
    /* The first two characters of the driver name, as signed bytes. */
    int c0 = (signed char)port->devname[0];
    int c1 = (signed char)port->devname[1];

    // Reads the timer slots, so each must hold NULL or a live timeout id on entry.
    lacp_stop_timers(port);

    // The name goes in the high byte and the instance, while below 256, in the low one. For "ge"
    // instance 3: 103 + 101 = 204, times 256 is 52224, plus 3 gives port number 52227.
    port->actor_port = (uint16_t)((c0 + c1) * 256 + port->instance);
    port->actor_port_priority = Port_priority;
    port->NTT = 0;
    port->partner_collector_max_delay = 0;
    // Adding one gives aggregation 0 the key 1, distinct from the 0 used as the partner's default
    // key.
    port->actor_admin_key = port->actor_oper_key = (uint16_t)(aggr->key + 1);
    port->actor_admin_state = port->actor_oper_state = LACP_STATE_TIMEOUT | LACP_STATE_AGGREGATION;

    bzero(port->partner_admin_system, sizeof(port->partner_admin_system));
    port->partner_admin_system_priority = 0;
    port->partner_admin_key = 0;
    port->partner_admin_port = 0;
    port->partner_admin_port_priority = 0;
    // Aggregation stays clear, so a partner known only by these defaults counts as an individual
    // link.
    port->partner_admin_state = LACP_STATE_TIMEOUT;
    port->partner_oper_state = LACP_STATE_TIMEOUT;
    bcopy(etherzeroaddr, port->port_mac, sizeof(port->port_mac));

    port->lacp_running = 0;
    port->begin = 1;
    port->lacp_enabled = 0;
    port->port_enabled = 0;
    port->ready_n = 0;
    port->Selected = UNSELECTED;
    port->port_moved = 0;
    port->indiv_held = 0;
    port->rejoin = 0;
    port->actor_churn_state = port->partner_churn_state = AGGR_LH_CHURN_MONITOR;
    // Zero stands for no LACPDU heard yet; rx_note_late then measures no gap.
    port->last_pdu_tick = 0;
    port->notes_given = 0;
    port->receive_state = LACP_INITIALIZE;
    port->periodic_state = LACP_NO_PERIODIC;
    port->mux_state = LACP_DETACHED;
    port->current_while_time = LACP_SHORT_TIMEOUT;
    port->periodic_time = LACP_FAST_PERIODIC_TIME;
    port->wait_while_time = LACP_WAIT_WHILE_TIME;
    bzero(port->tx_times, sizeof(port->tx_times));
    port->tx_next = 0;
    // While this count is below LACP_TX_MAX, tx_limit_wait returns before it reads tx_times, so
    // the zeroed entries are never taken for real transmits.
    port->LACPDUsTX = 0;
    lacp_stat_init(port);
}

/*
 * Keys, priorities, administrative values and the port enables stay.  The
 * actor's timeout is the administrative one: a long timeout configured for
 * the aggregation outlives LACP being switched off and on.
 */
void lacp_reset_port(aggr_port_t *port)
{
    // Timers and the transmit history (tx_times, tx_next, LACPDUsTX) are not touched here, so
    // LACPDUs sent just before the reset still count towards the transmit limit.
    port->partner_collector_max_delay = 0;
    port->actor_oper_state &= (uint8_t)~LACP_STATE_TIMEOUT;
    port->actor_oper_state |= (port->actor_admin_state & LACP_STATE_TIMEOUT) | LACP_STATE_DEFAULTED;
    port->actor_oper_state &= (uint8_t) ~(LACP_STATE_SYNCHRONIZATION | LACP_STATE_COLLECTING |
                                          LACP_STATE_DISTRIBUTING | LACP_STATE_EXPIRED);
    port->ready_n = 0;
    port->Selected = UNSELECTED;
    port->indiv_held = 0;
    port->rejoin = 0;
    port->actor_churn_state = port->partner_churn_state = AGGR_LH_CHURN_MONITOR;
    port->last_pdu_tick = 0;
    port->notes_given = 0;
    port->receive_state = LACP_INITIALIZE;
    port->periodic_state = LACP_NO_PERIODIC;
    port->mux_state = LACP_DETACHED;
    port->NTT = 0;
    port->current_while_time = LACP_SHORT_TIMEOUT;
    // Assumes short timeouts until the partner is heard, which keeps lacp_periodic_tx on the fast
    // period.
    port->partner_oper_state |= LACP_STATE_TIMEOUT;
    // Sends the receive machine to LACP_INITIALIZE on its next run. Until that clears it, the
    // periodic machine stays stopped and lacp_xmit_sm drops any NTT.
    port->begin = 1;
    port->periodic_time = LACP_FAST_PERIODIC_TIME;
}

// Overwrites the whole partner state, so callers adjust single bits afterwards: LACP_DEFAULTED
// then sets Synchronization, LACP_DISABLED then clears Aggregation.
void record_Default(aggr_port_t *port)
{
    port->partner_oper_port = port->partner_admin_port;
    port->partner_oper_port_priority = port->partner_admin_port_priority;
    bcopy(port->partner_admin_system, port->partner_oper_system, sizeof(port->partner_oper_system));
    port->partner_oper_system_priority = port->partner_admin_system_priority;
    port->partner_oper_key = port->partner_admin_key;
    port->partner_oper_state = port->partner_admin_state;
    port->actor_oper_state |= LACP_STATE_DEFAULTED;
}

/*
 * The partner has heard us lately (its information of us has not expired)
 * and pictures us in sync.
 */
static bool heard_in_sync(const lacpdu *pdu)
{
    // The two bits come from different halves of the LACPDU: Synchronization from its picture of
    // us, Expired from what it says of itself.
    return (pdu->partner.state & LACP_STATE_SYNCHRONIZATION) &&
           !(pdu->actor.state & LACP_STATE_EXPIRED);
}

// The sender's actor half becomes our partner. Call it after update_Selected, which needs the
// previous partner values to compare with.
int record_PDU(aggr_port_t *port, const lacpdu *pdu)
{
    const aggregator *aggr = port->aggr;
    const lacp_info *pa = &pdu->partner;
    int old_sync = (port->partner_oper_state & LACP_STATE_SYNCHRONIZATION) != 0;
    bool matches;

    port->partner_oper_port = pdu->actor.port;
    port->partner_oper_port_priority = pdu->actor.port_priority;
    bcopy(pdu->actor.system, port->partner_oper_system, sizeof(port->partner_oper_system));
    port->partner_oper_system_priority = pdu->actor.system_priority;
    port->partner_oper_key = pdu->actor.key;
    port->partner_oper_state = pdu->actor.state;
    port->actor_oper_state &= (uint8_t)~LACP_STATE_DEFAULTED;

    /*
     * The partner is in sync with us only if it describes us as we are; an
     * individual partner (Aggregation clear) keeps the bit it sent.
     */
    matches =
        pa->port == port->actor_port && pa->port_priority == port->actor_port_priority &&
        same_mac(pa->system, aggr->mac) && pa->system_priority == aggr->sys_priority &&
        pa->key == port->actor_oper_key &&
        (pa->state & LACP_STATE_AGGREGATION) == (port->actor_oper_state & LACP_STATE_AGGREGATION);
    // Example: the partner claims sync but still lists our key as 1 while actor_oper_key is 2. The
    // bit is cleared here, and stays so until an LACPDU shows key 2.
    if (!matches && (pdu->actor.state & LACP_STATE_AGGREGATION))
        port->partner_oper_state &= (uint8_t)~LACP_STATE_SYNCHRONIZATION;
    /*
     * A port that comes back to a running aggregation distributes only once
     * the partner shows that it heard us lately, in sync: a partner's first
     * LACPDU after a link comes up may carry its old picture of us (Expired
     * set) and claim sync while it does not collect yet.  The partner's own
     * state is recorded as it came, so that we echo it truly.
     */
    bool individual = !(pdu->actor.state & LACP_STATE_AGGREGATION);
    if (port->rejoin && (individual || (matches && heard_in_sync(pdu))))
        port->rejoin = 0;

    int new_sync = (port->partner_oper_state & LACP_STATE_SYNCHRONIZATION) != 0;
    if (new_sync != old_sync && lacp_debug(5))
        cmn_err(CE_CONT, "record_PDU:(%s%d): sync %d -->%d\n", port->devname, port->instance,
                old_sync, new_sync);
    return 1;
}

// Returns 1 if the sender is not the partner on record, which makes rx_current run the selection
// logic. Once record_PDU has run, the comparison would find no difference. Of the state bits only
// Aggregation counts, so a change of timeout or sync does not deselect the port.
int update_Selected(aggr_port_t *port, const lacpdu *pdu)
{
    const lacp_info *a = &pdu->actor;

    if (a->port == port->partner_oper_port &&
        a->port_priority == port->partner_oper_port_priority &&
        same_mac(a->system, port->partner_oper_system) &&
        a->system_priority == port->partner_oper_system_priority &&
        a->key == port->partner_oper_key &&
        (a->state & LACP_STATE_AGGREGATION) == (port->partner_oper_state & LACP_STATE_AGGREGATION))
        return 0;

    if (lacp_debug(5))
        cmn_err(CE_CONT, "update_Selected:(%s%d): Selected  %d-->%d\n", port->devname,
                port->instance, port->Selected, UNSELECTED);
    port->Selected = UNSELECTED;
    return 1;
}

// The same comparison against the administrative defaults. It must precede record_Default, which
// makes both sides equal.
void update_Default_Selected(aggr_port_t *port)
{
    if (port->partner_admin_port == port->partner_oper_port &&
        port->partner_admin_port_priority == port->partner_oper_port_priority &&
        same_mac(port->partner_admin_system, port->partner_oper_system) &&
        port->partner_admin_system_priority == port->partner_oper_system_priority &&
        port->partner_admin_key == port->partner_oper_key &&
        (port->partner_admin_state & LACP_STATE_AGGREGATION) ==
            (port->partner_oper_state & LACP_STATE_AGGREGATION))
        return;

    if (lacp_debug(5))
        cmn_err(CE_CONT, "update_Default_Selected:(%s%d): Selected  %d-->%d\n", port->devname,
                port->instance, port->Selected, UNSELECTED);
    port->Selected = UNSELECTED;
}

// Compares the partner's picture of us with our real values and, on a difference, asks for an
// LACPDU to correct it. It only raises NTT; lacp_xmit_sm sends. An NTT already set is left set
// when the picture matches. In rx_current it runs before record_PDU, so rejoin is still as it
// stood before this LACPDU.
void update_NTT(aggr_port_t *port, const lacpdu *pdu)
{
    const aggregator *aggr = port->aggr;
    const lacp_info *pa = &pdu->partner;
    /* A returning port also corrects a partner that holds an old picture of its collecting. */
    const uint8_t bits = LACP_STATE_ACTIVITY | LACP_STATE_TIMEOUT | LACP_STATE_SYNCHRONIZATION |
                         LACP_STATE_AGGREGATION | (port->rejoin ? LACP_REJOIN_BITS : 0);

    if (pa->port == port->actor_port && pa->port_priority == port->actor_port_priority &&
        same_mac(pa->system, aggr->mac) && pa->system_priority == aggr->sys_priority &&
        pa->key == port->actor_oper_key && (pa->state & bits) == (port->actor_oper_state & bits))
        return;

    if (lacp_debug(5))
        cmn_err(CE_CONT, "update_NTT:(%s%d): NTT  %d-->%d\n", port->devname, port->instance,
                port->NTT, 1);
    port->NTT = 1;
}

clock_t lacp_partner_delay_wait(const aggr_port_t *port)
{
    clock_t ticks = 10 * (clock_t)port->partner_collector_max_delay;

    // The cap bounds a value that the partner chose; a delay of 0 gives no wait.
    return ticks < LACP_PARTNER_WAIT_MAX ? ticks : LACP_PARTNER_WAIT_MAX;
}

} // namespace spmux
