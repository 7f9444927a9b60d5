/*
 * spmux: the LACP receive machine of a port and its current-while timer.
 */
#include "lacp.h"

namespace spmux
{

void start_current_while_timer(aggr_port_t *port, int seconds)
{
    if (lacp_timer_pending(port, LACP_CURRENT_WHILE_TIMER)) {
        cmn_err(CE_NOTE,
                "trunk link: (%s%d): current_while_timer cannot start. It is still running.\n",
                port->devname, port->instance);
        return;
    }
    if (seconds == 0)
        seconds =
            (port->actor_oper_state & LACP_STATE_TIMEOUT) ? LACP_SHORT_TIMEOUT : LACP_LONG_TIMEOUT;
    port->current_while_time = seconds;
    lacp_timer_arm(port, LACP_CURRENT_WHILE_TIMER, current_while_timer_pop,
                   lacp_seconds_to_ticks(seconds));
}

void stop_current_while_timer(aggr_port_t *port)
{
    (void)lacp_timer_cancel(port, LACP_CURRENT_WHILE_TIMER);
}

void current_while_timer_pop(void *arg)
{
    aggr_port_t *port = (aggr_port_t *)arg;

    if (!lacp_timer_forget(port, LACP_CURRENT_WHILE_TIMER))
        return; /* stopped after it was queued */
    if (lacp_debug(6))
        cmn_err(CE_NOTE, "trunk link:(%s%d): current_while_timer pop \n", port->devname,
                port->instance);
    lacp_receive_sm(port, NULL);
}

/* The state the machine enters from its current one (nothing decided on the PDU's content). */
static int rx_transition(const aggr_port_t *port, bool have_pdu)
{
    int state = port->receive_state;

    if (port->begin || port->port_moved)
        return LACP_INITIALIZE;
    if (!port->port_enabled)
        return LACP_PORT_DISABLED;
    if (!port->lacp_enabled) {
        /*
         * A port that loses LACP passes through LACP_PORT_DISABLED first;
         * one already in LACP_DISABLED stays there, so the machine ends.
         */
        return (state == LACP_PORT_DISABLED || state == LACP_DISABLED) ? LACP_DISABLED
                                                                       : LACP_PORT_DISABLED;
    }
    if (have_pdu)
        return (state == LACP_EXPIRED || state == LACP_DEFAULTED || state == LACP_CURRENT)
                   ? LACP_CURRENT
                   : state;
    if (state == LACP_CURRENT && !lacp_timer_pending(port, LACP_CURRENT_WHILE_TIMER))
        return LACP_EXPIRED;
    if (state == LACP_EXPIRED && !lacp_timer_pending(port, LACP_CURRENT_WHILE_TIMER))
        return LACP_DEFAULTED;
    return state;
}

static void rx_expired(aggr_port_t *port)
{
    port->receive_state = LACP_EXPIRED;
    port->partner_oper_state &= (uint8_t)~LACP_STATE_SYNCHRONIZATION;
    port->partner_oper_state |= LACP_STATE_TIMEOUT;
    port->actor_oper_state |= LACP_STATE_EXPIRED;
    start_current_while_timer(port, LACP_SHORT_TIMEOUT);
    lacp_periodic_sm(port);
    /*
     * The partner is out of sync now: a link that was collecting and
     * distributing must leave the active set at once, not when the
     * defaults are taken 3 s later.
     */
    lacp_mux_sm(port);
}

/* Tells the driver the partner's collector max delay, once per new value. */
static void rx_collector_delay(aggr_port_t *port, const lacpdu *pdu)
{
    uint8_t payload[AGGR_INFO_WORD_LEN];

    if (pdu->collector_tlv == 0 || pdu->collector_max_delay == port->partner_collector_max_delay)
        return;
    port->partner_collector_max_delay = pdu->collector_max_delay;
    bzero(payload, sizeof(payload));
    bcopy(&port->partner_collector_max_delay, payload, sizeof(port->partner_collector_max_delay));
    if (aggr_setinfo_ioctl(port->lower_wq, AGGR_IOC_SETINFO, AGGR_SET_COLLECTOR_MAX_DELAY_TYPE,
                           port->devname, port->aggr->key, (uint32_t)port->instance,
                           AGGR_INFO_VERSION, payload) != 0)
        cmn_err(CE_WARN, "trunk(%d): lacp_receive_sm: AGGR_SET_COLLECTOR_MAX_DELAY_TYPE failed.\n",
                port->aggr->key);
}

/*
 * 802.3ad port_moved: the partner port this port now hears, system and port
 * number alike, is recorded by another port of ours that is disabled: the
 * partner's cable moved here, and that other port's record is stale.  It is
 * marked moved, and its machine, run again, re-initialises it.  A port that
 * merely hears a different system on the same port number is left alone.
 */
static void rx_moved_partner(aggr_port_t *port)
{
    bool moved = false;
    aggregator *b;
    aggr_port_t *q;

    rw_enter(&aggrlst_lock, RW_READER);
    for (b = Aggrlstp; b != NULL; b = b->next) {
        mutex_enter(&b->aggr_lock);
        for (q = b->port_first; q != NULL; q = q->port_next) {
            if (q == port || !q->lacp_running || q->receive_state != LACP_PORT_DISABLED ||
                q->partner_oper_port != port->partner_oper_port ||
                bcmp(q->partner_oper_system, port->partner_oper_system, 6) != 0)
                continue;
            q->port_moved = 1;
            moved = true;
            cmn_err(CE_NOTE,
                    "trunk link (%s%d): Switch port %d moved from aggr %d to aggr %d: Port "
                    "Disabled.\n",
                    q->devname, q->instance, port->partner_oper_port, b->key, port->aggr->key);
        }
        mutex_exit(&b->aggr_lock);
    }
    rw_exit(&aggrlst_lock);
    if (!moved)
        return;

    /* The machines run outside the locks; the perimeter keeps the lists as they are. */
    for (b = Aggrlstp; b != NULL; b = b->next)
        for (q = b->port_first; q != NULL; q = q->port_next)
            if (q->port_moved)
                lacp_receive_sm(q, NULL);
}

/*
 * The partner's LACPDUs, one after another in LACP_CURRENT, further apart
 * than LACP_LATE_TENTHS tenths of the period our timeout asks for: its
 * transmit is late and its information about to expire here.  One note
 * until they come on time again.
 */
static void rx_note_late(aggr_port_t *port, bool consecutive)
{
    int secs = (port->actor_oper_state & LACP_STATE_TIMEOUT) ? LACP_FAST_PERIODIC_TIME
                                                             : LACP_SLOW_PERIODIC_TIME;
    clock_t gap = lbolt - port->last_pdu_tick;

    if (consecutive && port->last_pdu_tick != 0) {
        if (gap * 10 <= lacp_seconds_to_ticks(secs) * LACP_LATE_TENTHS) {
            port->notes_given &= ~LACP_NOTE_LATE;
        } else if (!(port->notes_given & LACP_NOTE_LATE)) {
            port->notes_given |= LACP_NOTE_LATE;
            lacp_partner_note(
                "trunk link: (%s%d): Partner's LACPDUs arrive %ld.%02ld s apart, over "
                "1.5 times the %d s period: its information expires soon.\n",
                port->devname, port->instance, (long)(gap / hz), (long)(gap % hz * 100 / hz), secs);
        }
    }
    port->last_pdu_tick = lbolt;
}

/* LACP_CURRENT with a valid LACPDU; consecutive: the machine was in LACP_CURRENT already. */
static void rx_current(aggr_port_t *port, const lacpdu *pdu, bool consecutive)
{
    int old_activity = port->partner_oper_state & LACP_STATE_ACTIVITY;
    int unselected;

    if (lacp_debug(32))
        cmn_err(CE_CONT, "trunk link: (%s%d): LACPDU received:\n", port->devname, port->instance);

    unselected = update_Selected(port, pdu);
    update_NTT(port, pdu);
    (void)record_PDU(port, pdu);
    lacp_stat_heard(port);
    port->actor_oper_state &= (uint8_t)~LACP_STATE_EXPIRED;
    port->notes_given &= ~LACP_NOTE_SILENT;
    rx_note_late(port, consecutive);

    /*
     * The periodic machine first: a passive port that hears an active
     * partner starts it now, so that the LACPDU the selection and the mux
     * ask for below leaves at once instead of being dropped by a transmit
     * machine that still sees LACP_NO_PERIODIC.
     */
    bool short_timeout = (port->partner_oper_state & LACP_STATE_TIMEOUT) != 0;
    if ((short_timeout && port->periodic_time != LACP_FAST_PERIODIC_TIME) ||
        (!short_timeout && port->periodic_time != LACP_SLOW_PERIODIC_TIME) ||
        (port->partner_oper_state & LACP_STATE_ACTIVITY) != old_activity)
        lacp_periodic_sm(port);

    /* A held individual link asks again each time its partner is heard. */
    if (unselected || port->indiv_held)
        lacp_selection_logic(port);
    lacp_mux_sm(port);

    stop_current_while_timer(port);
    if (port->NTT)
        lacp_xmit_sm(port);
    start_current_while_timer(port, 0);

    rx_collector_delay(port, pdu);
    rx_moved_partner(port);
}

/*
 * The receive machine runs as a loop: each pass decides the transition,
 * traces it and performs the actions of the state entered; some actions ask
 * for another pass, without the LACPDU.
 */
static void rx_run(aggr_port_t *port, const lacpdu *pdu)
{
    for (;;) {
        if (!port->lacp_running)
            return;
        lacp_stat_sync(port); /* what the last pass did */

        int old = port->receive_state;
        int next = rx_transition(port, pdu != NULL);

        /*
         * An LACPDU that fails validation is ignored before it can move the
         * machine: it must not stand for a partner that was heard.
         */
        if (pdu != NULL && next == LACP_CURRENT && !valid_lacp_pdu(port, pdu)) {
            lacp_partner_note("trunk link (%s%d): Invalid LACPDU received\n", port->devname,
                              port->instance);
            return;
        }
        if (lacp_debug(5) && !(pdu != NULL && old == LACP_CURRENT && next == LACP_CURRENT))
            cmn_err(CE_CONT, "lacp_receive_sm(%s%d):%s--->%s\n", port->devname, port->instance,
                    lacp_receive_name(old), lacp_receive_name(next));

        switch (next) {
        case LACP_INITIALIZE:
            port->Selected = UNSELECTED;
            record_Default(port);
            port->port_moved = 0;
            port->receive_state = LACP_PORT_DISABLED;
            port->actor_oper_state &= (uint8_t)~LACP_STATE_EXPIRED;
            port->begin = 0;
            pdu = NULL;
            continue;

        case LACP_PORT_DISABLED:
            port->receive_state = LACP_PORT_DISABLED;
            port->partner_oper_state &= (uint8_t)~LACP_STATE_SYNCHRONIZATION;
            stop_current_while_timer(port);
            if (!port->port_enabled) {
                lacp_individual_leave(port); /* its carrier is lost */
                return;
            }
            if (!port->lacp_enabled) {
                port->receive_state = LACP_DISABLED;
                pdu = NULL;
                continue;
            }
            rx_expired(port);
            return;

        case LACP_EXPIRED:
            if (old == LACP_CURRENT)
                lacp_stat_count(port, LACP_CNT_EXPIRED);
            rx_expired(port);
            lacp_individual_leave(port);
            return;

        case LACP_DISABLED:
            port->receive_state = LACP_DISABLED;
            port->Selected = UNSELECTED;
            record_Default(port);
            port->partner_oper_state &= (uint8_t)~LACP_STATE_AGGREGATION;
            port->actor_oper_state &= (uint8_t)~LACP_STATE_EXPIRED;
            return;

        case LACP_DEFAULTED:
            lacp_stat_count(port, LACP_CNT_DEFAULTED);
            port->receive_state = LACP_DEFAULTED;
            update_Default_Selected(port);
            record_Default(port);
            port->actor_oper_state &= (uint8_t)~LACP_STATE_EXPIRED;
            port->partner_oper_state |= LACP_STATE_SYNCHRONIZATION;
            if (port->port_enabled && !(port->notes_given & LACP_NOTE_SILENT)) {
                port->notes_given |= LACP_NOTE_SILENT;
                lacp_partner_note("trunk link: (%s%d): No LACPDU received within the timeout "
                                  "while the link is up: the partner is static or silent.\n",
                                  port->devname, port->instance);
            }
            lacp_selection_logic(port);
            lacp_mux_sm(port);
            return;

        case LACP_CURRENT:
            port->receive_state = LACP_CURRENT;
            if (pdu == NULL) {
                if (lacp_debug(5))
                    cmn_err(CE_CONT, "lacp_receive_sm:(%s%d): Current_while_timer popped???",
                            port->devname, port->instance);
                return;
            }
            rx_current(port, pdu, old == LACP_CURRENT);
            return;

        default:
            cmn_err(CE_NOTE, "lacp_receive_sm(%s%d): invalid state %d\n", port->devname,
                    port->instance, next);
            return;
        }
    }
}

void lacp_receive_sm(aggr_port_t *port, const uint8_t *lacpdu_data)
{
    lacpdu pdu;

    if (lacpdu_data == NULL) {
        rx_run(port, NULL);
    } else {
        lacpdu_decode(lacpdu_data, &pdu);
        rx_run(port, &pdu);
    }
    lacp_stat_sync(port);
}

/* Received unit data: too short to hold the fields validation reads, it changes nothing. */
void lacp_receive_pdu(aggr_port_t *port, const uint8_t *data, size_t len)
{
    lacpdu pdu;

    if (len < LACPDU_MIN_LEN) {
        lacp_stat_count(port, LACP_CNT_ILLEGAL_RX);
        if (port->lacp_running)
            lacp_partner_note("trunk link (%s%d): Invalid LACPDU received\n", port->devname,
                              port->instance);
        return;
    }
    lacpdu_decode(data, &pdu);
    bool sound = lacpdu_lengths_ok(&pdu);
    lacp_stat_count(port, sound ? LACP_CNT_LACPDUS_RX : LACP_CNT_ILLEGAL_RX);
    if (!port->lacp_running) {
        /* The partner runs LACP and this aggregation is static: it may not collect. */
        if (sound && port->aggr != NULL && !aggr_lacp_on(port->aggr) &&
            !(port->notes_given & LACP_NOTE_STATIC)) {
            port->notes_given |= LACP_NOTE_STATIC;
            lacp_partner_note("trunk link: (%s%d): LACPDU received, but trunk(%d) does not run "
                              "LACP: frames the partner does not collect are lost.\n",
                              port->devname, port->instance, (int)port->aggr->key);
        }
        return;
    }
    lacp_receive_sm(port, data);
}

} // namespace spmux
