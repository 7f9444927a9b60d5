/*
 * spmux: the LACP mux machine, the wait-while timer, collecting and
 * distributing at the driver (for LACP and static aggregations alike), the
 * aggregation speed, and LACP switched on and off on a port.
 */
#include <sys/dlpi.h>

#include "lacp.h"

namespace spmux
{

void start_wait_while_timer(aggr_port_t *port)
{
    if (lacp_timer_pending(port, LACP_WAIT_WHILE_TIMER)) {
        if (lacp_debug(5))
            cmn_err(CE_NOTE,
                    "trunk link: (%s%d): wait_while_timer cannot start. It is still running.\n",
                    port->devname, port->instance);
        return;
    }
    lacp_timer_arm(port, LACP_WAIT_WHILE_TIMER, wait_while_timer_pop,
                   lacp_seconds_to_ticks(port->wait_while_time));
}

void stop_wait_while_timer(aggr_port_t *port)
{
    if (!lacp_timer_pending(port, LACP_WAIT_WHILE_TIMER))
        return;
    if (lacp_debug(5))
        cmn_err(CE_NOTE, "trunk link: (%s%d): wait_while_timer untimeout\n", port->devname,
                port->instance);
    (void)lacp_timer_cancel(port, LACP_WAIT_WHILE_TIMER);
}

void wait_while_timer_pop(void *arg)
{
    aggr_port_t *port = (aggr_port_t *)arg;

    if (!lacp_timer_pending(port, LACP_WAIT_WHILE_TIMER))
        return; /* stopped after it was queued */
    if (lacp_debug(5))
        cmn_err(CE_NOTE, "trunk link:(%s%d): wait_while_timer pop \n", port->devname,
                port->instance);
    (void)lacp_timer_forget(port, LACP_WAIT_WHILE_TIMER);
    port->ready_n = 1;
    lacp_selection_logic(port);
}

static const uint8_t COLL_DIST_BITS = LACP_STATE_COLLECTING | LACP_STATE_DISTRIBUTING;

static void note_coll_dist_disabled(const aggr_port_t *port)
{
    if ((port->actor_oper_state & COLL_DIST_BITS) && lacp_debug(1))
        cmn_err(CE_CONT, "trunk link: (%s%d): Collector_Distributor Disabled.\n", port->devname,
                port->instance);
}

/* Another port of the aggregation collects and distributes. */
static bool aggr_running(const aggr_port_t *port)
{
    for (const aggr_port_t *q = port->aggr->port_first; q != NULL; q = q->port_next)
        if (q != port && q->mux_state == LACP_COLLECTING_DISTRIBUTING)
            return true;
    return false;
}

/* What mux_transition chooses besides a state to enter. */
enum mux_choice : int {
    MUX_NO_CHANGE = -1, /* no transition is enabled */
    MUX_BAD_STATE = -2, /* mux_state holds no state of the machine */
};

/* The state the mux machine moves to from state, or a mux_choice. */
static int mux_transition(const aggr_port_t *port, int state)
{
    bool partner_sync = lacp_partner_in_sync(port);
    int selected = port->Selected;

    switch (state) {
    case LACP_DETACHED:
        if (selected == SELECTED || selected == STANDBY)
            return LACP_WAITING;
        return MUX_NO_CHANGE;
    case LACP_WAITING:
        if (selected == UNSELECTED)
            return LACP_DETACHED;
        if (selected == SELECTED && port->aggr->Ready)
            return LACP_ATTACHED;
        return MUX_NO_CHANGE;
    case LACP_ATTACHED:
        if (selected == UNSELECTED || selected == STANDBY)
            return LACP_DETACHED;
        if (selected == SELECTED && partner_sync)
            return LACP_COLLECTING_DISTRIBUTING;
        return MUX_NO_CHANGE;
    case LACP_COLLECTING_DISTRIBUTING:
        if (selected == UNSELECTED || selected == STANDBY)
            return LACP_ATTACHED;
        if (selected == SELECTED && !partner_sync)
            return LACP_ATTACHED;
        return MUX_NO_CHANGE;
    default:
        return MUX_BAD_STATE;
    }
}

/*
 * The actions of the state entered.  aggr_set_coll_dist may run the
 * selection logic, which may run this machine again; when that run moved the
 * port on, it did the actions of the states it entered, and the rest of
 * these are left out.
 */
static void mux_enter(aggr_port_t *port, int state)
{
    switch (state) {
    case LACP_DETACHED:
        note_coll_dist_disabled(port);
        port->actor_oper_state &= (uint8_t) ~(LACP_STATE_SYNCHRONIZATION | LACP_STATE_COLLECTING);
        aggr_set_coll_dist(port, 0);
        if (port->mux_state != state)
            return;
        port->actor_oper_state &= (uint8_t)~LACP_STATE_DISTRIBUTING;
        break;
    case LACP_WAITING:
        start_wait_while_timer(port);
        return;
    case LACP_ATTACHED:
        note_coll_dist_disabled(port);
        port->actor_oper_state |= LACP_STATE_SYNCHRONIZATION;
        port->actor_oper_state &= (uint8_t)~LACP_STATE_COLLECTING;
        aggr_set_coll_dist(port, 0);
        if (port->mux_state != state)
            return;
        port->actor_oper_state &= (uint8_t)~LACP_STATE_DISTRIBUTING;
        break;
    case LACP_COLLECTING_DISTRIBUTING:
        if (!(port->actor_oper_state & COLL_DIST_BITS) && lacp_debug(1))
            cmn_err(CE_CONT, "trunk link: (%s%d): Collector_Distributor Enabled.\n", port->devname,
                    port->instance);
        port->actor_oper_state |= LACP_STATE_DISTRIBUTING;
        aggr_set_coll_dist(port, 1);
        if (port->mux_state != state)
            return;
        port->actor_oper_state |= LACP_STATE_COLLECTING;
        break;
    }
    port->NTT = 1;
}

/*
 * The machine runs until no transition is enabled, the actions of each state
 * it enters once, as the 802.3ad machines run: a port that attaches while its
 * partner already shows Synchronization goes on to collecting and
 * distributing in the same run.  The LACPDU that the states entered ask for
 * goes out once, when the run ends, with the state it ended in.
 */
void lacp_mux_sm(aggr_port_t *port)
{
    bool entered = false, detached = false;

    if (!port->lacp_running) {
        /* Nothing to undo for a port already detached with every bit clear. */
        bool undo = port->mux_state != LACP_DETACHED ||
                    (port->actor_oper_state & (LACP_STATE_SYNCHRONIZATION | COLL_DIST_BITS));
        port->mux_state = LACP_DETACHED;
        port->actor_oper_state &= (uint8_t)~LACP_STATE_SYNCHRONIZATION;
        note_coll_dist_disabled(port);
        port->actor_oper_state &= (uint8_t)~COLL_DIST_BITS;
        lacp_stat_sync(port);
        if (undo) {
            aggr_set_coll_dist(port, 0);
            lacp_individual_retry(port);
        }
        return;
    }

    lacp_stat_sync(port); /* a new selection shows before the move it causes */
    for (;;) {
        int old = port->mux_state;
        int next;

        if (port->begin || !port->lacp_enabled) {
            /*
             * The 802.3ad global transition: LACP_DETACHED is entered (with
             * begin also from itself, once) and held while the condition
             * holds.
             */
            if (old == LACP_DETACHED && (!port->begin || entered))
                break;
            next = LACP_DETACHED;
        } else {
            next = mux_transition(port, old);
            if (next == MUX_BAD_STATE) {
                if (lacp_debug(1))
                    cmn_err(CE_NOTE, "mux default: (%s%d): Selected=%d\n", port->devname,
                            port->instance, port->Selected);
                break;
            }
            if (next == MUX_NO_CHANGE)
                break;
        }

        if (lacp_debug(5))
            cmn_err(CE_CONT, "lacp_mux_sm(%s%d):%s--->%s\n", port->devname, port->instance,
                    lacp_mux_name(old), lacp_mux_name(next));
        port->mux_state = next;
        entered = true;
        if (old == LACP_COLLECTING_DISTRIBUTING)
            port->rejoin = 1;
        else if (next == LACP_COLLECTING_DISTRIBUTING)
            port->rejoin = 0;
        if (next == LACP_DETACHED && old != LACP_DETACHED)
            detached = true;
        if (next == LACP_COLLECTING_DISTRIBUTING)
            lacp_stat_count(port, LACP_CNT_COLL_DIST);
        lacp_stat_sync(port);
        mux_enter(port, next);
        lacp_stat_sync(port);
    }
    if (entered)
        lacp_xmit_sm(port);
    if (detached)
        lacp_individual_retry(port);
}

int aggr_link_ready(aggr_port_t *port)
{
    const uint32_t both = PORT_LINK_UP | PORT_AGGR_AVAIL;

    return (port->link_status & both) == both;
}

int aggr_changespeed(aggregator *aggr, aggr_port_t *port, int on)
{
    uint32_t speed = 0, old;

    mutex_enter(&aggr->aggr_lock);
    old = aggr->speed;
    for (aggr_port_t *q = aggr->port_first; q != NULL; q = q->port_next) {
        if (!on && q == port)
            continue; /* it is about to stop */
        if (aggr_link_ready(q) && q->speed > speed)
            speed = q->speed;
    }
    aggr->speed = speed;
    mutex_exit(&aggr->aggr_lock);
    return speed < old ? -1 : speed > old ? 1 : 0;
}

static void coll_dist_send(aggr_port_t *port, uint32_t on)
{
    uint8_t payload[AGGR_INFO_WORD_LEN];

    aggr_info_word_put(payload, on);
    /* A failure shows in the driver's state as the multiplexor knows it. */
    (void)aggr_setinfo_ioctl(port->lower_wq, AGGR_IOC_SETINFO, AGGR_SET_COLL_DIST_TYPE,
                             port->devname, port->aggr->key, (uint32_t)port->instance,
                             AGGR_INFO_VERSION, payload);
}

/*
 * Other ready ports of the aggregation whose speed no longer fits (faster: at
 * the old speed, to be stopped; slower: at the new speed, to be started).  The
 * aggregator lock is dropped around each call.
 */
static void coll_dist_respeed(aggr_port_t *port, int faster, bool lacp)
{
    aggregator *aggr = port->aggr;

    mutex_enter(&aggr->aggr_lock);
    for (aggr_port_t *q = aggr->port_first; q != NULL; q = q->port_next) {
        if (q == port || !aggr_link_ready(q))
            continue;
        if (faster ? (q->speed == 0 || q->speed == aggr->speed) : q->speed != aggr->speed)
            continue;
        mutex_exit(&aggr->aggr_lock);
        if (lacp)
            lacp_selection_logic(q);
        else
            coll_dist_send(q, faster ? 0 : 1);
        mutex_enter(&aggr->aggr_lock);
    }
    mutex_exit(&aggr->aggr_lock);
}

void aggr_set_coll_dist(aggr_port_t *port, int on)
{
    aggregator *aggr = port->aggr;
    bool lacp;
    int change;

    if (aggr == NULL || port->state != PORT_AGGREGATED)
        return;
    if (lacp_debug(5))
        cmn_err(CE_CONT, "AGGR_SET_COLL_DIST_TYPE: (%s%d) %s\n", port->devname, port->instance,
                on ? "ENABLED" : "DISABLED");

    lacp = aggr_lacp_on(aggr);
    change = aggr_changespeed(aggr, port, on);

    if (on) {
        int before = port->mux_state;

        /* A new aggregation speed: the selection logic checks the port against it. */
        if (lacp && change != 0)
            lacp_selection_logic(port);
        /*
         * Then the port itself is enabled, unless the selection logic moved
         * its mux machine (which then switched the driver itself).
         */
        if (port->mux_state == before && aggr_link_ready(port) && port->speed == aggr->speed &&
            (!lacp || port->mux_state == LACP_COLLECTING_DISTRIBUTING))
            coll_dist_send(port, 1);
        if (change == 1)
            coll_dist_respeed(port, 1, lacp);
    } else {
        /* A ready static port at the aggregation speed is not switched off. */
        if (lacp || !aggr_link_ready(port) || port->speed != aggr->speed)
            coll_dist_send(port, 0);
        if (change == -1)
            coll_dist_respeed(port, 0, lacp);
    }
}

void lacp_on(aggr_port_t *port)
{
    lacp_stop_timers(port);
    lacp_reset_port(port);
    port->lacp_running = 1;
    port->rejoin = aggr_running(port) ? 1 : 0; /* it joins an aggregation that runs */
    lacp_stat_publish(port);
    lacp_stat_sync(port);
    if (lacp_debug(5))
        cmn_err(CE_CONT, "lacp_on:(%s%d): \n", port->devname, port->instance);
    lacp_receive_sm(port, NULL);
    lacp_mux_sm(port);
    send_dl_multi_req(DL_ENABMULTI_REQ, port);
    lacp_selection_logic(port);
    lacp_stat_sync(port);
}

void lacp_off(aggr_port_t *port)
{
    port->lacp_running = 0;
    if (lacp_debug(5))
        cmn_err(CE_CONT, "lacp_off:(%s%d): \n", port->devname, port->instance);
    lacp_stop_timers(port);
    lacp_mux_sm(port);
    lacp_periodic_sm(port);
    lacp_selection_logic(port);
    send_dl_multi_req(DL_DISABMULTI_REQ, port);
    lacp_reset_port(port);
    lacp_stat_sync(port);
}

} // namespace spmux
