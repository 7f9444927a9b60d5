/*
 * spmux: the LACP selection logic.  A port can only ever use the aggregator
 * of the aggregation it was configured into, so selection is a yes or no for
 * that aggregator.  The aggregator binds itself to the first partner (system
 * and key) one of its ports learns and from then on accepts only ports that
 * see the same partner.
 */
#include "lacp.h"

namespace spmux
{

static bool mac_is_zero(const uint8_t *mac)
{
    return bcmp(mac, etherzeroaddr, 6) == 0;
}

static bool partner_known(const aggr_port_t *port)
{
    return !mac_is_zero(port->partner_oper_system) && port->partner_oper_key != 0;
}

static bool aggr_unbound(const aggregator *aggr)
{
    return mac_is_zero(aggr->partner_system) && aggr->partner_key == 0;
}

/* The port sees the partner the aggregator is bound to. */
static bool partner_is_aggr(const aggr_port_t *port, const aggregator *aggr)
{
    return bcmp(port->partner_oper_system, aggr->partner_system, 6) == 0 &&
           port->partner_oper_key == aggr->partner_key;
}

static void aggr_unbind(aggregator *aggr)
{
    bzero(aggr->partner_system, sizeof(aggr->partner_system));
    aggr->partner_key = 0;
}

static void unselect(aggr_port_t *port)
{
    port->Selected = UNSELECTED;
    lacp_mux_sm(port);
}

/* Another aggregation of this system is bound to the port's partner: the note names it. */
static bool partner_in_use(aggr_port_t *port)
{
    aggregator *self = port->aggr;
    char mac[LACP_MAC_TEXTLEN];
    bool in_use = false;

    rw_enter(&aggrlst_lock, RW_READER);
    for (aggregator *b = Aggrlstp; b != NULL; b = b->next) {
        if (b == self || !partner_is_aggr(port, b))
            continue;
        port->Selected = UNSELECTED;
        cmn_err(CE_NOTE,
                "trunk link: (%s%d): Port Partner MAC (%s) and key (%d) in use on aggregation "
                "key (%d)\n",
                port->devname, port->instance, lacp_mac_text(mac, port->partner_oper_system),
                port->partner_oper_key - 1, (int)b->partner_key - 1);
        in_use = true;
        break;
    }
    rw_exit(&aggrlst_lock);
    return in_use;
}

/*
 * A link is individual when its partner or our own port says so (Aggregation
 * clear): the partner then treats it as an interface of its own, so it may
 * carry the aggregation's traffic only as its single selected link.
 */
static bool link_individual(const aggr_port_t *port)
{
    return !(port->partner_oper_state & LACP_STATE_AGGREGATION) ||
           !(port->actor_oper_state & LACP_STATE_AGGREGATION);
}

/* The port counts among the aggregation's selected links. */
static bool link_selected(const aggr_port_t *port)
{
    return port->Selected != UNSELECTED && port->lacp_running && port->lacp_enabled &&
           port->port_enabled && !port->begin;
}

/* Another selected link of the aggregation rules this one out: one of the two is individual. */
static bool individual_conflict(const aggr_port_t *port)
{
    bool indiv = link_individual(port);

    for (const aggr_port_t *q = port->aggr->port_first; q != NULL; q = q->port_next)
        if (q != port && link_selected(q) && (indiv || link_individual(q)))
            return true;
    return false;
}

void lacp_individual_retry(aggr_port_t *port)
{
    for (aggr_port_t *q = port->aggr->port_first; q != NULL; q = q->port_next)
        if (q != port && q->indiv_held && q->lacp_running)
            lacp_selection_logic(q);
}

void lacp_individual_leave(aggr_port_t *port)
{
    aggregator *aggr = port->aggr;
    bool waiting = false;
    int before;

    if (aggr == NULL || !port->lacp_running || port->Selected == UNSELECTED)
        return;
    for (const aggr_port_t *q = aggr->port_first; q != NULL; q = q->port_next)
        if (q != port && q->indiv_held && q->lacp_running)
            waiting = true;
    if (!waiting)
        return;
    port->indiv_held = 1;
    before = port->mux_state;
    unselect(port);
    /* A mux machine that detached has retried them already. */
    if (before == LACP_DETACHED)
        lacp_individual_retry(port);
}

void lacp_selection_logic(aggr_port_t *port)
{
    aggregator *aggr = port->aggr;
    bool rebound = false;
    aggr_port_t *q;

    /* 1. LACP stopped. */
    if (!port->lacp_running) {
        port->Selected = UNSELECTED;
        aggr->Ready = 0;
        lacp_mux_sm(port);
        return;
    }

    /* 2. Not eligible, or not at the aggregation speed (0: not known yet). */
    if (port->begin || !port->lacp_enabled || (aggr->speed != 0 && port->speed != aggr->speed)) {
        if (lacp_debug(5))
            cmn_err(CE_CONT,
                    "lacp_selection_logic:(%s%d): Selected %d-->%d   prt_spd=0x%x agr_spd=0x%x\n",
                    port->devname, port->instance, port->Selected, UNSELECTED, port->speed,
                    aggr->speed);
        port->Selected = UNSELECTED;
        aggr->Ready = 0;
        lacp_mux_sm(port);
        return;
    }

    /* 3. No partner heard: the binding goes only when no port refers to a partner. */
    if (!partner_known(port)) {
        for (q = aggr->port_first; q != NULL; q = q->port_next)
            if (partner_known(q))
                return;
        aggr_unbind(aggr);
        return;
    }

    /* 4. A binding that no port refers to any longer is dropped, to bind anew. */
    if (!partner_is_aggr(port, aggr)) {
        for (q = aggr->port_first; q != NULL; q = q->port_next)
            if (partner_is_aggr(q, aggr))
                break;
        if (q == NULL) {
            aggr_unbind(aggr);
            rebound = true;
        }
    }

    /* 5. The port hears its own LACPDUs. */
    if (bcmp(port->partner_oper_system, aggr->mac, 6) == 0) {
        cmn_err(CE_NOTE, "trunk link: (%s%d): Loopback condition.\n", port->devname,
                port->instance);
        unselect(port);
        return;
    }

    /* 6. The partner belongs to another aggregation of this system. */
    if (partner_in_use(port)) {
        lacp_mux_sm(port);
        return;
    }

    /* 7. Bind, or refuse a partner other than the one bound. */
    if (aggr_unbound(aggr)) {
        bcopy(port->partner_oper_system, aggr->partner_system, sizeof(aggr->partner_system));
        aggr->partner_key = port->partner_oper_key;
        if (rebound) {
            for (q = aggr->port_first; q != NULL; q = q->port_next)
                if (q != port && partner_is_aggr(q, aggr))
                    lacp_selection_logic(q);
        }
    } else if (!partner_is_aggr(port, aggr)) {
        char pmac[LACP_MAC_TEXTLEN], amac[LACP_MAC_TEXTLEN];

        port->Selected = UNSELECTED;
        cmn_err(CE_NOTE,
                "trunk link: (%s%d): Port Partner MAC (%s) or key (%d) incompatible with "
                "Aggregation Partner MAC (%s) or key (%d)\n",
                port->devname, port->instance, lacp_mac_text(pmac, port->partner_oper_system),
                port->partner_oper_key, lacp_mac_text(amac, aggr->partner_system),
                (int)aggr->partner_key);
        lacp_mux_sm(port);
        return;
    }

    /* 7a. An individual link beside another selected link stays out; one note while it waits. */
    if (individual_conflict(port)) {
        if (!port->indiv_held)
            cmn_err(CE_NOTE,
                    "trunk link: (%s%d): Individual link not aggregated: trunk(%d) has another "
                    "selected link.\n",
                    port->devname, port->instance, (int)aggr->key);
        port->indiv_held = 1;
        unselect(port);
        return;
    }
    port->indiv_held = 0;

    /* 8. Selected. */
    if (port->Selected != SELECTED) {
        if (lacp_debug(5))
            cmn_err(CE_CONT, "lacp_selection_logic:(%s%d): Selected %d-->%d\n", port->devname,
                    port->instance, port->Selected, SELECTED);
        port->Selected = SELECTED;
        lacp_mux_sm(port);
    }

    /* 9. The aggregator is ready already: the port's own machine moves on. */
    if (aggr->Ready) {
        lacp_mux_sm(port);
        return;
    }

    /*
     * 10. Not ready while a waiting port has not finished its wait-while.
     * A returning port's partner that says sync while its own information
     * of us has expired is not taken at its word.
     */
    bool partner_sync = (port->partner_oper_state & LACP_STATE_SYNCHRONIZATION) &&
                        !(port->rejoin && (port->partner_oper_state & LACP_STATE_EXPIRED));
    mutex_enter(&aggr->aggr_lock);
    for (q = aggr->port_first; q != NULL; q = q->port_next) {
        if ((q->mux_state == LACP_WAITING || q->begin) && !q->ready_n && !partner_sync) {
            mutex_exit(&aggr->aggr_lock);
            return;
        }
    }
    mutex_exit(&aggr->aggr_lock);

    /* 11. Ready (step 9 left while it was set): every port's mux machine runs. */
    if (lacp_debug(5))
        cmn_err(CE_CONT, "lacp_selection_logic:(%s%d): Ready %d-->%d\n", port->devname,
                port->instance, 0, 1);
    aggr->Ready = 1;
    for (q = aggr->port_first; q != NULL; q = q->port_next)
        lacp_mux_sm(q);
}

} // namespace spmux
