/*
 * spmux: the LACP periodic and transmit machines of a port and the periodic
 * timer.
 */
#include "lacp.h"

namespace spmux
{

void start_periodic_timer(aggr_port_t *port)
{
    if (lacp_timer_pending(port, LACP_PERIODIC_TIMER)) {
        if (lacp_debug(5))
            cmn_err(CE_NOTE,
                    "trunk link: (%s%d): Periodic timer cannot start. It is still running.\n",
                    port->devname, port->instance);
        return;
    }
    lacp_timer_arm(port, LACP_PERIODIC_TIMER, periodic_timer_pop,
                   lacp_seconds_to_ticks(port->periodic_time));
}

void stop_periodic_timer(aggr_port_t *port)
{
    (void)lacp_timer_cancel(port, LACP_PERIODIC_TIMER);
}

/* LACP_PERIODIC_TX: one LACPDU, then the period the partner's timeout asks for. */
static void lacp_periodic_tx(aggr_port_t *port)
{
    port->NTT = 1;
    lacp_xmit_sm(port);
    if (port->partner_oper_state & LACP_STATE_TIMEOUT) {
        port->periodic_time = LACP_FAST_PERIODIC_TIME;
        port->periodic_state = LACP_FAST_PERIODIC;
    } else {
        port->periodic_time = LACP_SLOW_PERIODIC_TIME;
        port->periodic_state = LACP_SLOW_PERIODIC;
    }
    lacp_periodic_sm(port);
}

void periodic_timer_pop(void *arg)
{
    aggr_port_t *port = (aggr_port_t *)arg;

    if (!lacp_timer_forget(port, LACP_PERIODIC_TIMER))
        return; /* stopped after it was queued */
    lacp_periodic_tx(port);
}

/* The transmit limit allows the LACPDU held back now: it leaves, if it is still due. */
void tx_timer_pop(void *arg)
{
    aggr_port_t *port = (aggr_port_t *)arg;

    if (!lacp_timer_forget(port, LACP_TX_TIMER))
        return; /* stopped after it was queued */
    lacp_xmit_sm(port);
}

static void periodic_stop(aggr_port_t *port, const char *why)
{
    int old = port->periodic_state;

    stop_periodic_timer(port);
    port->NTT = 0;
    port->periodic_state = LACP_NO_PERIODIC;
    if (lacp_debug(5))
        cmn_err(CE_CONT, "lacp_periodic_sm(%s%d):%s %s--->%s\n", port->devname, port->instance, why,
                lacp_periodic_name(old), lacp_periodic_name(LACP_NO_PERIODIC));
}

void lacp_periodic_sm(aggr_port_t *port)
{
    if (!port->lacp_running) {
        periodic_stop(port, "NO LACP");
        return;
    }
    if (port->begin || !port->lacp_enabled || !port->port_enabled ||
        !((port->actor_oper_state | port->partner_oper_state) & LACP_STATE_ACTIVITY)) {
        periodic_stop(port, "STOP");
        return;
    }

    switch (port->periodic_state) {
    case LACP_NO_PERIODIC:
        port->periodic_time = LACP_FAST_PERIODIC_TIME;
        port->periodic_state = LACP_FAST_PERIODIC;
        break;
    case LACP_SLOW_PERIODIC:
        if (port->partner_oper_state & LACP_STATE_TIMEOUT) {
            /* The partner now wants short timeouts: send at once; the pop re-arms. */
            stop_periodic_timer(port);
            lacp_periodic_tx(port);
            return;
        }
        break;
    case LACP_FAST_PERIODIC:
        break;
    default:
        cmn_err(CE_NOTE, "lacp_periodic_sm(%s%d): invalid state %d\n", port->devname,
                port->instance, port->periodic_state);
        return;
    }
    start_periodic_timer(port);
}

/*
 * Ticks until the transmit limit allows another LACPDU: 0 while fewer than
 * LACP_TX_MAX went out in the last second, else until the oldest of the last
 * LACP_TX_MAX is a second old.
 */
static clock_t tx_limit_wait(const aggr_port_t *port)
{
    clock_t wait;

    if (port->LACPDUsTX < LACP_TX_MAX)
        return 0;
    wait = port->tx_times[port->tx_next] + lacp_seconds_to_ticks(LACP_TX_WINDOW_SECS) - lbolt;
    return wait > 0 ? wait : 0;
}

/*
 * No memory for the LACPDU: nothing left, NTT stays set, and the transmit
 * timer tries again shortly rather than leaving it to the next period.
 */
static void tx_retry_later(aggr_port_t *port)
{
    if (!lacp_timer_pending(port, LACP_TX_TIMER))
        lacp_timer_arm(port, LACP_TX_TIMER, tx_timer_pop, LACP_TX_RETRY_TICKS);
}

void lacp_xmit_sm(aggr_port_t *port)
{
    clock_t wait;
    mblk_t *mp;

    if (!port->lacp_running || !port->NTT)
        return;
    if (port->periodic_state == LACP_NO_PERIODIC || !port->lacp_enabled || port->begin) {
        port->NTT = 0;
        return;
    }

    if ((wait = tx_limit_wait(port)) > 0) {
        /* Held back with NTT set: it leaves as soon as the limit allows. */
        if (lacp_debug(5))
            cmn_err(CE_CONT, "lacp_xmit_sm(%s%d): LACPDUsTX=%llu \n", port->devname, port->instance,
                    (unsigned long long)port->LACPDUsTX);
        if (!lacp_timer_pending(port, LACP_TX_TIMER))
            lacp_timer_arm(port, LACP_TX_TIMER, tx_timer_pop, wait);
        return;
    }

    if ((mp = allocb(LACP_TX_BLOCK, BPRI_HI)) == NULL) {
        tx_retry_later(port);
        return;
    }
    bzero(mp->b_rptr, LACP_TX_BLOCK);
    mp->b_rptr += LACP_TX_HEADROOM;
    fill_lacp_pdu(port, mp->b_rptr);
    mp->b_wptr = mp->b_rptr + LACPDU_LEN;
    if (send_dl_unitdata_req(port, mp) != 0) {
        freemsg(mp);
        tx_retry_later(port);
        return;
    }

    port->NTT = 0;
    lacp_stat_count(port, LACP_CNT_LACPDUS_TX);
    port->tx_times[port->tx_next] = lbolt;
    port->tx_next = (port->tx_next + 1) % LACP_TX_MAX;
    if (port->LACPDUsTX < LACP_TX_MAX)
        port->LACPDUsTX++;
}

} // namespace spmux
