/*
 * Internal state of the emulated kernel.  Only platform/kernel includes this.
 *
 * Locking inside the kernel:
 *  - K.mu guards the kernel's own records: modules, drivers, instances, minor
 *    nodes, streams, queues (q_first/q_last/q_count/q_flag), the run list,
 *    perimeters, links, ioctl slots and callouts.  It is never held while
 *    module code runs; every call into a module drops it first.
 *  - Memory, message blocks, the console and kstats have leaf locks of their
 *    own (kmem.cc, mblk.cc, cmn_err.cc, kstat.cc), taken after K.mu if at all.
 *  - K.changed is broadcast on every change a waiter may be waiting for
 *    (message at a stream head, ioctl answered, perimeter work done, clock
 *    moved, cancellation); waiters re-check their condition.
 */
#ifndef LW_KERN_H
#define LW_KERN_H

#include <sys/ktypes.h>
#include <sys/kerrno.h>
#include <sys/cred.h>
#include <sys/stream.h>
#include <sys/conf.h>
#include <sys/ddi.h>
#include <sys/sunddi.h>
#include <sys/modctl.h>
#include <sys/cmn_err.h>
#include <lw/kernel.h>
#include <lw/strhead.h>

#include "hostcalls.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace lwk
{

struct Module;
struct Driver;
struct QPair;
struct Callout;

/* A piece of work waiting for a perimeter. */
struct PerimItem {
    enum Kind { PUT, SRV, CALLOUT, FUNC } kind;
    explicit PerimItem(Kind k) : kind(k) {}
    queue_t *q = nullptr;     /* PUT, SRV */
    mblk_t *mp = nullptr;     /* PUT */
    Callout *co = nullptr;    /* CALLOUT */
    std::function<void()> fn; /* FUNC: runs, then sets *done */
    bool *done = nullptr;
};

/* The exclusive inner perimeter of a D_MTPERMOD module. */
struct Perimeter {
    bool held = false;
    host::ThreadId holder;
    std::deque<PerimItem> items; /* run in order by the holder before it leaves */
};

struct Module {
    std::string name;
    const lw_module *desc = nullptr;
    bool loaded = false;
    bool ever_loaded = false;
    uint64_t load_seq = 0; /* order of the last load: halt unloads the newest first */
    bool misc = false;
    Driver *drv = nullptr;
    bool has_perim = false;
    Perimeter perim;
    /* Charges (kmem.cc, kstat.cc); read with the kmem lock. */
    size_t kmem_bytes = 0;
    size_t kmem_allocs = 0;
    int kstats = 0;
};

struct MinorNode {
    std::string name;
    dev_info_t *dip;
    minor_t minor;
    bool clone;
};

struct Driver {
    Module *mod;
    major_t major;
    struct dev_ops *ops;
    struct streamtab *str;
    int cb_flag;
    std::map<int, dev_info_t *> instances;
};

/* A queue pair with the kernel's bookkeeping. q[0] is the read queue. */
struct QPair {
    queue_t q[2];
    struct lw_sh *st = nullptr; /* stream the pair belongs to */
    Module *mod = nullptr;      /* whose procedures run (perimeter owner); NULL: kernel */
    queue_t *back[2] = {nullptr, nullptr}; /* the queue whose q_next is q[i] */
    int refs = 1;                          /* the stream + queued work + running procedures */
    bool dead = false;                     /* closed: work for it is dropped */
    int running = 0;                       /* put and service procedures in it now */
    bool quiesce_wait = false;             /* someone waits for running to fall */
};

static inline QPair *qpair(queue_t *q)
{
    return static_cast<QPair *>(q->q_lwpriv);
}

struct Callout {
    uint64_t id;
    clock_t when;
    uint64_t seq;
    void (*fn)(void *);
    void *arg;
    Module *mod;
    enum State { PENDING, QUEUED, RUNNING, CANCELLED } state;
    host::ThreadId runner;
};

struct Deferred {
    void (*fn)(void *);
    void *arg;
    Module *mod;
};

struct Link {
    int muxid;
    bool busy = false;   /* an unlink is in progress */
    struct lw_sh *ctl;   /* control stream of an I_LINK; NULL for I_PLINK */
    Driver *mux;         /* the multiplexing driver */
    struct lw_sh *lower; /* the linked stream */
    bool persistent;
};

struct Kernel {
    host::Mutex mu;
    host::Mutex modmu; /* guards the modules map only (leaf lock) */
    host::CondVar changed;

    bool booted = false;
    lw_sched sched = LW_SCHED_DETERMINISTIC;
    lw_clock clock = LW_CLOCK_VIRTUAL;
    time_t epoch = 0;
    clock_t vnow = 0; /* virtual lbolt */
    int64_t real_start_ns = 0;

    std::map<std::string, std::unique_ptr<Module>> modules;
    Module *loading = nullptr; /* module whose _init/_fini is running */
    std::map<std::string, major_t> majors;
    major_t next_major = 2;
    major_t clone_major = 1;
    std::map<major_t, Driver *> drivers;
    std::map<std::string, MinorNode> nodes;

    std::vector<struct lw_sh *> streams;
    std::unordered_set<QPair *> qpairs; /* every queue pair not yet freed */
    std::vector<Link *> links;
    int next_muxid = 1;
    std::atomic<uint32_t> next_ioc_id{1};

    /* Scheduling. */
    std::deque<queue_t *> runq;
    std::deque<Deferred> deferred;
    int busy = 0;
    bool stopping = false;
    host::CondVar work_cv;
    std::vector<host::Thread> workers;
    host::Thread timer;
    host::CondVar timer_cv;

    /* Callouts. */
    std::map<std::pair<clock_t, uint64_t>, Callout *> pending;
    std::unordered_map<uint64_t, Callout *> callouts;
    uint64_t next_callout_id = 1;
    uint64_t next_callout_seq = 1;

    lw_fail_hook_t panic_hook = nullptr;
    void *panic_arg = nullptr;
    lw_fail_hook_t stuck_hook = nullptr;
    void *stuck_arg = nullptr;
};

extern Kernel K;

/* Per-thread state. */
struct ThreadState {
    std::vector<Module *> modctx; /* module whose code the kernel called, innermost last */
    std::vector<Module *> perims; /* perimeters held, innermost last */
    Callout *callout = nullptr;   /* callout running on this thread */
    std::vector<QPair *> procs;   /* pairs whose put or service procedure this thread is in */
};
extern thread_local ThreadState T;

/* Modules (ddi.cc). */
Module *module_get(const char *name); /* the record, created when unknown; takes K.mu */
Module *module_get_locked(const char *name);
Module *cur_module();                    /* innermost module context, NULL for the kernel */
Module *charge_module(const char *name); /* LW_MODCTX resolution */
struct ModCtx {
    explicit ModCtx(Module *m) { T.modctx.push_back(m); }
    ~ModCtx() { T.modctx.pop_back(); }
};

/*
 * Waits until no put or service procedure runs in the pair but those this
 * thread is in itself (perim.cc).  K.mu held through lk; dropped while waiting.
 */
void qpair_quiesce(std::unique_lock<decltype(Kernel::mu)> &lk, QPair *qp);

/* Perimeters (perim.cc).  Called without K.mu. */
void perim_put(queue_t *q, mblk_t *mp); /* run the put procedure of q */
void perim_srv(queue_t *q);             /* run the service procedure of q */
void perim_callout(Callout *co);        /* fire a callout (state PENDING, removed) */
int perim_call(Module *m, const std::function<int()> &fn); /* synchronous entry */
bool perim_held_by_me(Module *m);
/* Runs one item queued on a perimeter this thread holds; false when none.  K.mu held. */
bool perim_drain_one_locked(std::unique_lock<host::Mutex> &lk);
void qpair_release_locked(QPair *qp);

/* Scheduler (sched.cc). */
void runq_add_locked(queue_t *q);
/* Runs one piece of queued work (deterministic); false when there was none.  K.mu held. */
bool run_one_locked(std::unique_lock<host::Mutex> &lk, bool drain_perims);
/*
 * Waits with K.mu held (lk) until pred() is true.  Results: 0; ETIME when
 * lbolt reaches deadline (-1: none); ECANCELED; EDEADLK when the
 * deterministic kernel can never make pred true (what names the call; the
 * stuck hook is called when report is set).
 */
int kwait(std::unique_lock<host::Mutex> &lk, const std::function<bool()> &pred, clock_t deadline,
          lw_cancel_t *cancel, const char *what, bool report = true);
void workers_start(int n);
void workers_stop();
void notify_work_locked();

/* Clock and callouts (clock.cc). */
clock_t now_locked();
void clock_reset();
void callouts_free_all();
int advance_to(clock_t target, bool from_delay);
void timer_start();
void timer_stop();
/* Kernel-internal callout (no module): used for ioctl time-outs. */
timeout_id_t ktimeout(void (*fn)(void *), void *arg, clock_t ticks);

/* Messages (mblk.cc). */
mblk_t *allocb_k(size_t size, uint_t type); /* kernel-internal, never fails, not injected */
void mblk_free_all();
size_t mblk_count();

/* Queues (queue.cc). */
QPair *qpair_alloc(struct qinit *rinit, struct qinit *winit, Module *mod, struct lw_sh *st);
void qpair_set_qinit(QPair *qp, struct qinit *rinit, struct qinit *winit, Module *mod);
void q_link(queue_t *from, queue_t *to); /* from->q_next = to, with the back pointer */
void putq_locked(queue_t *q, mblk_t *mp);
mblk_t *getq_locked(queue_t *q);
void flushq_locked(queue_t *q, int flag, std::vector<mblk_t *> &freed);
void put_k(queue_t *q, mblk_t *mp); /* deliver to q's put procedure (bypassing when procs off) */
void putbq_locked(queue_t *q, mblk_t *mp);
int canput_locked(queue_t *q);
void reap_messages();              /* frees messages left by released queue pairs; K.mu not held */
extern std::vector<mblk_t *> Reap; /* guarded by K.mu */
void kstr_reset();
void mmd_destroy(void *mmd, bool free_msgs);
void module_charges(Module *m, size_t *bytes, size_t *allocs);

/* Streams (strhead.cc, strlink.cc). */
void streams_free_all();
bool driver_busy_locked(Driver *d); /* a stream of d is open or linked */
int sh_open_node(Driver *d, minor_t minor, bool clone, int oflag, cred_t *cr, lw_sh_t **shp);
void cancel_fire_all();

/* Memory (kmem.cc). */
void kmem_free_all();
void *kalloc_track(size_t size, Module *owner); /* charged, never fails */
void kfree_track(void *p);

/* The fail plan of injectable allocations (failplan.cc). */
enum FailKind { FAIL_KMEM, FAIL_MBLK, FAIL_KINDS };
void fail_plan_arm(FailKind k, int skip, int n); /* skip successes, then n failures */
bool fail_plan_take(FailKind k);                 /* true: this allocation fails */
int fail_plan_pending(FailKind k);               /* failures armed and not given yet */
void fail_plan_reset(FailKind k);
/* The names boot and halt use. */
inline void kmem_reset()
{
    fail_plan_reset(FAIL_KMEM);
}
inline void alloc_fail_reset()
{
    fail_plan_reset(FAIL_MBLK);
}

/* kstat (kstat.cc). */
void kstat_free_all();
int kstat_count_owner(Module *m);

/* ksynch.cc */
void lock_order_reset();

/* cred.cc */
void creds_free_all();

/* Hooks (cmn_err.cc). */
void console_reset();
[[noreturn]] void kpanic(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void kstuck(const char *what);

/* ddi.cc */
void ddi_free_all();
int sh_node_lookup(const char *path, Driver **dp, minor_t *minorp, bool *clonep);

} // namespace lwk

/* The kernel's view of the opaque DDI and stream-head records. */
struct dev_info {
    lwk::Driver *drv;
    int instance;
    void *priv;
    std::string name;
};

struct lw_cancel {
    std::atomic<bool> fired{false};
};

struct lw_ioc;

struct lw_sh {
    lwk::QPair *head = nullptr; /* stream head pair */
    lwk::QPair *drv = nullptr;  /* driver pair */
    lwk::Driver *driver = nullptr;
    dev_t dev = 0;
    bool clone = false;
    int refs = 0; /* descriptor references */
    int oflag = 0;
    cred_t *cr = nullptr; /* opener */
    bool opening = false;
    bool closing = false;
    bool closed = false;
    lwk::Link *below = nullptr; /* the link that holds this stream beneath a multiplexor */
    int rerror = 0, werror = 0;
    bool hangup = false;
    int pins = 0;          /* lw_ioc records still referring to the stream */
    int waiting = 0;       /* calls waiting on the stream */
    uint64_t rdropped = 0; /* normal messages the head had no room for */
    lw_ioc *ioc_cur = nullptr;
    std::deque<lw_ioc *> ioc_wait;
};

struct lw_ioc {
    lw_sh *st;
    int cmd;
    std::vector<unsigned char> data;
    mblk_t *msg = nullptr; /* prepared M_IOCTL (links), else built at sending */
    cred_t *cr;
    uint_t id = 0;
    enum State { WAIT_SLOT, SENT, DONE } state = WAIT_SLOT;
    int result = EINPROGRESS;
    int rval = 0;
    std::vector<unsigned char> reply;
    timeout_id_t timer = nullptr;
    bool abandoned = false;
};

#endif /* LW_KERN_H */
