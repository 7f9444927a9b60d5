/*
 * spmux: churn detection, the 802.1AX actor and partner churn machines of a
 * port.  Each side's machine monitors while that side is out of sync, with
 * its churn timer running; the timer running out means the side could not
 * come into sync (churned, counted); in sync it is at no churn.  A port
 * that is not enabled, or begins, monitors with the timer stopped: only a
 * link that is up can churn.
 */
#include "lacp.h"

namespace spmux
{

static void churn_pop(aggr_port_t *port, lacp_timer which, int *state, lacp_counter count)
{
    if (!lacp_timer_forget(port, which))
        return; /* stopped after it was queued */
    if (*state != AGGR_LH_CHURN_MONITOR || !port->lacp_running)
        return;
    *state = AGGR_LH_CHURN_CHURNED;
    lacp_stat_count(port, count);
    lacp_stat_sync(port);
}

static void actor_churn_pop(void *arg)
{
    aggr_port_t *port = (aggr_port_t *)arg;

    churn_pop(port, LACP_ACTOR_CHURN_TIMER, &port->actor_churn_state, LACP_CNT_ACTOR_CHURN);
}

static void partner_churn_pop(void *arg)
{
    aggr_port_t *port = (aggr_port_t *)arg;

    churn_pop(port, LACP_PARTNER_CHURN_TIMER, &port->partner_churn_state, LACP_CNT_PARTNER_CHURN);
}

static void churn_run(aggr_port_t *port, lacp_timer which, int *state, bool sync,
                      void (*pop)(void *))
{
    if (!port->lacp_running || port->begin || !port->port_enabled) {
        (void)lacp_timer_cancel(port, which);
        *state = AGGR_LH_CHURN_MONITOR;
        return;
    }
    switch (*state) {
    case AGGR_LH_CHURN_MONITOR:
        if (sync) {
            (void)lacp_timer_cancel(port, which);
            *state = AGGR_LH_CHURN_NONE;
        } else if (!lacp_timer_pending(port, which)) {
            lacp_timer_arm(port, which, pop, lacp_seconds_to_ticks(AGGR_CHURN_DETECTION_SECS));
        }
        break;
    case AGGR_LH_CHURN_NONE:
        if (!sync) {
            *state = AGGR_LH_CHURN_MONITOR;
            lacp_timer_arm(port, which, pop, lacp_seconds_to_ticks(AGGR_CHURN_DETECTION_SECS));
        }
        break;
    default: /* churned */
        if (sync)
            *state = AGGR_LH_CHURN_NONE;
        break;
    }
}

void lacp_churn_sm(aggr_port_t *port)
{
    churn_run(port, LACP_ACTOR_CHURN_TIMER, &port->actor_churn_state,
              (port->actor_oper_state & LACP_STATE_SYNCHRONIZATION) != 0, actor_churn_pop);
    churn_run(port, LACP_PARTNER_CHURN_TIMER, &port->partner_churn_state,
              (port->partner_oper_state & LACP_STATE_SYNCHRONIZATION) != 0, partner_churn_pop);
}

} // namespace spmux
