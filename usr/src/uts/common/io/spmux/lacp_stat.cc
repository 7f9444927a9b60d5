/*
 * spmux: a port's LACP counters and the history of its last changes, and the
 * two kstats that publish them (sys/aggr_lacpstat.h).  The machines count
 * and call lacp_stat_sync after each change; nothing here is on the data
 * path.
 */
#include <stdio.h>
#include <string.h>

#include "lacp.h"

namespace spmux
{

/* Names of the counters, by lacp_counter. */
static const char *const Counter_name[LACP_NCOUNTERS] = {
    AGGR_LS_LACPDUS_RX,      AGGR_LS_LACPDUS_TX,  AGGR_LS_MARKERS_RX,      AGGR_LS_MARKER_RESP_TX,
    AGGR_LS_UNKNOWN_RX,      AGGR_LS_ILLEGAL_RX,  AGGR_LS_COLL_DIST_COUNT, AGGR_LS_EXPIRED_COUNT,
    AGGR_LS_DEFAULTED_COUNT, AGGR_LS_ACTOR_CHURN, AGGR_LS_PARTNER_CHURN,
};

/* Names of the state entries, in the order lacp_stat_update fills them. */
static const char *const State_name[] = {
    AGGR_LS_KEY,
    AGGR_LS_ACTOR_SYS_PRI,
    AGGR_LS_ACTOR_KEY,
    AGGR_LS_ACTOR_PORT_PRI,
    AGGR_LS_ACTOR_PORT,
    AGGR_LS_ACTOR_STATE,
    AGGR_LS_PARTNER_SYSTEM,
    AGGR_LS_PARTNER_SYS_PRI,
    AGGR_LS_PARTNER_KEY,
    AGGR_LS_PARTNER_PORT_PRI,
    AGGR_LS_PARTNER_PORT,
    AGGR_LS_PARTNER_STATE,
    AGGR_LS_RX_STATE,
    AGGR_LS_MUX_STATE,
    AGGR_LS_SELECTED,
    AGGR_LS_LAST_RX_TICK,
    AGGR_LS_NOW_TICK,
    AGGR_LS_ACTOR_CHURN_ST,
    AGGR_LS_PARTNER_CHURN_ST,
};
inline constexpr int STATE_PARTNER_SYSTEM = 6;
static_assert(LACP_NCOUNTERS + sizeof(State_name) / sizeof(State_name[0]) ==
              sizeof(((lacp_port_stats *)nullptr)->ls_named) / sizeof(kstat_named_t));

/* Receive machine states as the history records them (the header's numbering is its own). */
static const uint8_t Rx_recorded[] = {
    AGGR_LH_RX_INITIALIZE,    AGGR_LH_RX_PORT_DISABLED, AGGR_LH_RX_EXPIRED,
    AGGR_LH_RX_LACP_DISABLED, AGGR_LH_RX_DEFAULTED,     AGGR_LH_RX_CURRENT,
};
static_assert(sizeof(Rx_recorded) == sizeof(lacp_receive_str) / sizeof(lacp_receive_str[0]));
static_assert(AGGR_LH_MUX_DETACHED == LACP_DETACHED && AGGR_LH_MUX_WAITING == LACP_WAITING &&
              AGGR_LH_MUX_ATTACHED == LACP_ATTACHED &&
              AGGR_LH_MUX_COLL_DIST == LACP_COLLECTING_DISTRIBUTING);
static_assert(AGGR_LH_SEL_UNSELECTED == UNSELECTED && AGGR_LH_SEL_SELECTED == SELECTED &&
              AGGR_LH_SEL_STANDBY == STANDBY);
static_assert(sizeof(aggr_lacphist_t) == 32); /* the layout the operator tools read */

static uint8_t rx_recorded(int state)
{
    return (state >= 0 && (size_t)state < sizeof(Rx_recorded)) ? Rx_recorded[state] : 0xff;
}

void lacp_stat_init(aggr_port_t *port)
{
    lacp_port_stats *ls = &port->lacp_stats;

    lacp_stat_fini(port);
    bzero(ls, sizeof(*ls));
    mutex_init(&ls->ls_lock, NULL, MUTEX_DRIVER, NULL);
    ls->ls_ready = 1;
    ls->ls_now.lh_rx_state = rx_recorded(port->receive_state);
    ls->ls_now.lh_mux_state = (uint8_t)port->mux_state;
    ls->ls_now.lh_selected = (uint8_t)port->Selected;
    ls->ls_now.lh_actor_state = port->actor_oper_state;
    ls->ls_now.lh_partner_state = port->partner_oper_state;
}

void lacp_stat_fini(aggr_port_t *port)
{
    lacp_port_stats *ls = &port->lacp_stats;

    if (!ls->ls_ready)
        return;
    if (ls->ls_ksp != NULL)
        kstat_delete(ls->ls_ksp);
    if (ls->ls_hist_ksp != NULL)
        kstat_delete(ls->ls_hist_ksp);
    ls->ls_ksp = ls->ls_hist_ksp = NULL;
    mutex_destroy(&ls->ls_lock);
    ls->ls_ready = 0;
}

void lacp_stat_count(aggr_port_t *port, lacp_counter which)
{
    lacp_port_stats *ls = &port->lacp_stats;

    if (!ls->ls_ready)
        return;
    mutex_enter(&ls->ls_lock);
    ls->ls_count[which]++;
    mutex_exit(&ls->ls_lock);
}

void lacp_rx_unknown(aggr_port_t *port)
{
    lacp_stat_count(port, LACP_CNT_UNKNOWN_RX);
}

void lacp_rx_illegal(aggr_port_t *port)
{
    lacp_stat_count(port, LACP_CNT_ILLEGAL_RX);
}

/*
 * One history record: which part changed, with the whole state after it
 * (ls_lock held).  A state byte or the selection that changes again in the
 * same tick, with nothing recorded in between, updates its last record: the
 * steps one action takes are one change.  Machine states are all kept.
 */
static void hist_add(lacp_port_stats *ls, uint8_t what)
{
    uint32_t last = (ls->ls_hist_next + AGGR_LACPHIST_MAX - 1) % AGGR_LACPHIST_MAX;
    aggr_lacphist_t *h = &ls->ls_hist[ls->ls_hist_next];
    struct timeval tod;

    if (what != AGGR_LH_RX && what != AGGR_LH_MUX && ls->ls_hist_count > 0 &&
        ls->ls_hist[last].lh_what == what && ls->ls_hist[last].lh_tick == (uint64_t)lbolt) {
        h = &ls->ls_hist[last];
        ls->ls_hist_next = last;
        ls->ls_hist_count--;
    }
    uniqtime(&tod);
    *h = ls->ls_now;
    h->lh_what = what;
    h->lh_tick = (uint64_t)lbolt;
    h->lh_tod_sec = tod.tv_sec;
    h->lh_tod_usec = (int32_t)tod.tv_usec;
    ls->ls_hist_next = (ls->ls_hist_next + 1) % AGGR_LACPHIST_MAX;
    if (ls->ls_hist_count < AGGR_LACPHIST_MAX)
        ls->ls_hist_count++;
}

void lacp_stat_sync(aggr_port_t *port)
{
    lacp_port_stats *ls = &port->lacp_stats;
    aggr_lacphist_t now;

    lacp_churn_sm(port); /* it watches the sync bits after every change */
    if (!ls->ls_ready)
        return;
    mutex_enter(&ls->ls_lock);
    now = ls->ls_now;
    now.lh_rx_state = rx_recorded(port->receive_state);
    now.lh_mux_state = (uint8_t)port->mux_state;
    now.lh_selected = (uint8_t)port->Selected;
    now.lh_actor_state = port->actor_oper_state;
    now.lh_partner_state = port->partner_oper_state;

    /* One record per part that changed, each with the state after every change. */
    const aggr_lacphist_t old = ls->ls_now;
    ls->ls_now = now;
    if (now.lh_rx_state != old.lh_rx_state)
        hist_add(ls, AGGR_LH_RX);
    if (now.lh_mux_state != old.lh_mux_state)
        hist_add(ls, AGGR_LH_MUX);
    if (now.lh_selected != old.lh_selected)
        hist_add(ls, AGGR_LH_SELECTED);
    if (now.lh_actor_state != old.lh_actor_state)
        hist_add(ls, AGGR_LH_ACTOR);
    if (now.lh_partner_state != old.lh_partner_state)
        hist_add(ls, AGGR_LH_PARTNER);

    if (port->aggr != NULL) {
        ls->ls_key = port->aggr->key;
        ls->ls_actor_sys_pri = port->aggr->sys_priority;
    }
    ls->ls_actor_churn = (uint8_t)port->actor_churn_state;
    ls->ls_partner_churn = (uint8_t)port->partner_churn_state;
    ls->ls_actor_key = port->actor_oper_key;
    ls->ls_actor_port_pri = port->actor_port_priority;
    ls->ls_actor_port = port->actor_port;
    ls->ls_partner_sys_pri = port->partner_oper_system_priority;
    ls->ls_partner_key = port->partner_oper_key;
    ls->ls_partner_port_pri = port->partner_oper_port_priority;
    ls->ls_partner_port = port->partner_oper_port;
    if (bcmp(ls->ls_partner_system, port->partner_oper_system, 6) != 0 ||
        ls->ls_partner_text[0] == '\0') {
        bcopy(port->partner_oper_system, ls->ls_partner_system, 6);
        (void)lacp_mac_text(ls->ls_partner_text, ls->ls_partner_system);
    }
    mutex_exit(&ls->ls_lock);
}

void lacp_stat_heard(aggr_port_t *port)
{
    lacp_port_stats *ls = &port->lacp_stats;

    if (!ls->ls_ready)
        return;
    mutex_enter(&ls->ls_lock);
    ls->ls_last_rx = lbolt;
    mutex_exit(&ls->ls_lock);
}

/* The named kstat, from what was last published (ks_lock = ls_lock held). */
static int lacp_stat_update(kstat_t *ksp, int rw)
{
    aggr_port_t *port = (aggr_port_t *)ksp->ks_private;
    lacp_port_stats *ls = &port->lacp_stats;
    kstat_named_t *kn = ls->ls_named;
    const uint64_t state[] = {
        ls->ls_key,
        ls->ls_actor_sys_pri,
        ls->ls_actor_key,
        ls->ls_actor_port_pri,
        ls->ls_actor_port,
        ls->ls_now.lh_actor_state,
        0, /* the partner's system: a string */
        ls->ls_partner_sys_pri,
        ls->ls_partner_key,
        ls->ls_partner_port_pri,
        ls->ls_partner_port,
        ls->ls_now.lh_partner_state,
        ls->ls_now.lh_rx_state,
        ls->ls_now.lh_mux_state,
        ls->ls_now.lh_selected,
        (uint64_t)ls->ls_last_rx,
        (uint64_t)lbolt,
        ls->ls_actor_churn,
        ls->ls_partner_churn,
    };
    static_assert(sizeof(state) / sizeof(state[0]) == sizeof(State_name) / sizeof(State_name[0]));

    if (rw != KSTAT_READ)
        return EACCES;
    for (int i = 0; i < LACP_NCOUNTERS; i++)
        kn[i].value.ui64 = ls->ls_count[i];
    kn += LACP_NCOUNTERS;
    for (size_t i = 0; i < sizeof(state) / sizeof(state[0]); i++) {
        if ((int)i == STATE_PARTNER_SYSTEM) {
            kn[i].value.str.addr.ptr = ls->ls_partner_text;
            kn[i].value.str.len = (uint32_t)strlen(ls->ls_partner_text) + 1;
        } else {
            kn[i].value.ui64 = state[i];
        }
    }
    return 0;
}

/* The history kstat: the ring, oldest first. */
static int lacp_hist_update(kstat_t *ksp, int rw)
{
    aggr_port_t *port = (aggr_port_t *)ksp->ks_private;
    lacp_port_stats *ls = &port->lacp_stats;
    uint32_t first;

    if (rw != KSTAT_READ)
        return EACCES;
    first = (ls->ls_hist_next + AGGR_LACPHIST_MAX - ls->ls_hist_count) % AGGR_LACPHIST_MAX;
    for (uint32_t i = 0; i < ls->ls_hist_count; i++)
        ls->ls_hist_out[i] = ls->ls_hist[(first + i) % AGGR_LACPHIST_MAX];
    ksp->ks_ndata = ls->ls_hist_count;
    ksp->ks_data_size = ls->ls_hist_count * sizeof(aggr_lacphist_t);
    return 0;
}

/*
 * Publishes the port's kstats the first time LACP runs on it; they stay
 * until the port record goes (lacp_port_fini).  No kstat (no memory) only
 * means the operator cannot read them; the counting goes on.
 */
void lacp_stat_publish(aggr_port_t *port)
{
    lacp_port_stats *ls = &port->lacp_stats;
    char name[KSTAT_STRLEN];
    kstat_t *ksp;

    if (!ls->ls_ready || ls->ls_ksp != NULL)
        return;
    (void)snprintf(name, sizeof(name), "%s%d", port->devname, port->instance);

    ksp = kstat_create(
        AGGR_LACPSTAT_MODULE, port->instance, name, AGGR_LACPSTAT_CLASS, KSTAT_TYPE_NAMED,
        LACP_NCOUNTERS + sizeof(State_name) / sizeof(State_name[0]), KSTAT_FLAG_VIRTUAL);
    if (ksp == NULL)
        return;
    for (int i = 0; i < LACP_NCOUNTERS; i++)
        kstat_named_init(&ls->ls_named[i], Counter_name[i], KSTAT_DATA_UINT64);
    for (size_t i = 0; i < sizeof(State_name) / sizeof(State_name[0]); i++)
        kstat_named_init(&ls->ls_named[LACP_NCOUNTERS + i], State_name[i],
                         (int)i == STATE_PARTNER_SYSTEM ? KSTAT_DATA_STRING : KSTAT_DATA_UINT64);
    ksp->ks_data = ls->ls_named;
    ksp->ks_update = lacp_stat_update;
    ksp->ks_private = port;
    ksp->ks_lock = &ls->ls_lock;

    kstat_t *hksp = kstat_create(AGGR_LACPSTAT_MODULE, port->instance, name, AGGR_LACPHIST_CLASS,
                                 KSTAT_TYPE_RAW, sizeof(ls->ls_hist_out),
                                 KSTAT_FLAG_VIRTUAL | KSTAT_FLAG_VAR_SIZE);
    if (hksp == NULL) {
        kstat_delete(ksp);
        return;
    }
    hksp->ks_data = ls->ls_hist_out;
    hksp->ks_update = lacp_hist_update;
    hksp->ks_private = port;
    hksp->ks_lock = &ls->ls_lock;
    hksp->ks_ndata = 0;
    hksp->ks_data_size = 0;

    ls->ls_ksp = ksp;
    ls->ls_hist_ksp = hksp;
    kstat_install(ksp);
    kstat_install(hksp);
}

void lacp_port_fini(aggr_port_t *port)
{
    lacp_stop_timers(port);
    lacp_stat_fini(port);
}

} // namespace spmux
