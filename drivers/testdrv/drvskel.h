/*
 * The body every STREAMS test driver shares: its module, queue and device
 * tables, attach, detach and getinfo for its minor nodes, a clone open and
 * a close, and the M_FLUSH turn-around.  A test driver (zecho, zmux, the
 * unit harness's tdrv and tmux, the drivers of the test fixtures) fills in
 * one lw_skel with its name, its procedures and its nodes, and says nothing
 * else; the system's drivers keep their own tables.
 *
 *     lw_skel Cap = {.sk_name = "cap", .sk_desc = "capture links",
 *                    .sk_wput = cap_wput, .sk_nodes = {{"cap", 0, CLONE_DEV}}};
 *     const struct lw_module cap_module = lw_skel_module<&Cap>();
 *
 * Every member that is NULL or 0 takes the default said next to it.
 */
#ifndef LW_DRVSKEL_H
#define LW_DRVSKEL_H

#include <atomic>

#include <sys/conf.h>
#include <sys/ddi.h>
#include <sys/modctl.h>
#include <sys/stream.h>
#include <sys/sunddi.h>

enum { LW_SKEL_NODES = 2 };

/* A minor node that the default attach makes for each instance. */
struct lw_skel_node {
    const char *sn_name = nullptr; /* NULL ends the list */
    minor_t sn_minor = 0;
    int sn_flag = 0;               /* CLONE_DEV, or 0 */
    const char *sn_type = nullptr; /* NULL: DDI_PSEUDO */
};

struct lw_skel {
    const char *sk_name = nullptr; /* module, driver and module_info name */
    const char *sk_desc = nullptr; /* the modldrv's text */
    int sk_flag = 0;               /* cb_flag; 0: D_MP */
    uint16_t sk_id = 0;            /* module_info */
    size_t sk_hiwat = 0;           /* 0: 65536 */
    size_t sk_lowat = 0;           /* 0: 1024 */

    /* The upper streams' procedures; NULL where the driver has none. */
    int (*sk_wput)(queue_t *wq, mblk_t *mp) = nullptr;
    int (*sk_wsrv)(queue_t *wq) = nullptr;
    int (*sk_rput)(queue_t *rq, mblk_t *mp) = nullptr;
    int (*sk_rsrv)(queue_t *rq) = nullptr;
    /* A multiplexor's lower streams: the lower tables exist when either put is given. */
    int (*sk_lrput)(queue_t *rq, mblk_t *mp) = nullptr;
    int (*sk_lrsrv)(queue_t *rq) = nullptr;
    int (*sk_lwput)(queue_t *wq, mblk_t *mp) = nullptr;
    int (*sk_lwsrv)(queue_t *wq) = nullptr;

    /* NULL: lw_skel_open and lw_skel_close. */
    int (*sk_open)(queue_t *rq, dev_t *devp, int oflag, int sflag, cred_t *credp) = nullptr;
    int (*sk_close)(queue_t *rq, int oflag, cred_t *credp) = nullptr;
    /* Called by the default open before qprocson, and the default close after qprocsoff. */
    void (*sk_opened)(queue_t *rq) = nullptr;
    void (*sk_closed)(queue_t *rq) = nullptr;

    /* NULL: lw_skel_attach, lw_skel_detach and lw_skel_getinfo. */
    int (*sk_attach)(dev_info_t *dip, ddi_attach_cmd_t cmd) = nullptr;
    int (*sk_detach)(dev_info_t *dip, ddi_detach_cmd_t cmd) = nullptr;
    int (*sk_getinfo)(dev_info_t *dip, ddi_info_cmd_t cmd, void *arg, void **result) = nullptr;
    struct lw_skel_node sk_nodes[LW_SKEL_NODES] {
    };

    /* Made by lw_skel_install from the members above. */
    struct module_info sk_minfo {
    };
    struct qinit sk_rinit {
    }, sk_winit{}, sk_lrinit{}, sk_lwinit{};
    struct streamtab sk_stab {
    };
    struct cb_ops sk_cbops {
    };
    struct dev_ops sk_devops {
    };
    struct modldrv sk_modldrv {
    };
    struct modlinkage sk_modlinkage {
    };
    dev_info_t *sk_dip = nullptr;         /* the instance last attached, until it detaches */
    std::atomic<minor_t> sk_next_minor{}; /* the default open's next clone minor */
};

/* The module's entry points: mod_install, mod_remove and mod_info of its tables. */
int lw_skel_install(struct lw_skel *sk);
int lw_skel_remove(struct lw_skel *sk);
int lw_skel_info(struct lw_skel *sk, struct modinfo *mi);

/* The defaults, for a driver's own entry point to call around its checks. */
int lw_skel_attach(dev_info_t *dip, ddi_attach_cmd_t cmd); /* makes sk_nodes */
int lw_skel_detach(dev_info_t *dip, ddi_detach_cmd_t cmd); /* removes them */
/* DEVT2DEVINFO: the instance last attached; DEVT2INSTANCE: 0. */
int lw_skel_getinfo(dev_info_t *dip, ddi_info_cmd_t cmd, void *arg, void **result);
/* A reopen is granted; a clone open gets the next minor from 1. */
int lw_skel_open(queue_t *rq, dev_t *devp, int oflag, int sflag, cred_t *credp);
int lw_skel_close(queue_t *rq, int oflag, cred_t *credp);

/*
 * The M_FLUSH turn-around of a driver's write put procedure: flushes the
 * queues named and sends the message back up when it flushes the read
 * side, else frees it.
 */
void lw_skel_flush(queue_t *wq, mblk_t *mp);

/* The lw_module of a skeleton driver. */
template <struct lw_skel *S> const struct lw_module lw_skel_module()
{
    return {S->sk_name, [] { return lw_skel_install(S); }, [] { return lw_skel_remove(S); },
            [](struct modinfo *mi) { return lw_skel_info(S, mi); }};
}

#endif /* LW_DRVSKEL_H */
