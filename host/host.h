/*
 * lwhost: one emulated machine in one process.
 *
 * The pieces, each in its own file:
 *   config.cc    the configuration text
 *   machine.cc   boot, console, modules, NIC instances, the machine's clock
 *   proc.cc      the processes the machine serves: descriptor tables and the
 *                user-level calls on the kernel's stream heads
 *   control.cc   displays for the control tool (counters, status)
 *   dispatch.cc  decoding a request of the host protocol into one of the above
 *   server.cc    the Unix socket: one loop and a pool of workers for the calls
 *   modtab.cc    the modules linked into the host
 *   inproc.cc    the same machine in a test's own process (lwinproc.h)
 *
 * Errors.  Every function here returns Linux errno values.  Only machine.cc
 * and modtab.cc include the kernel's errno names (whose values differ above
 * 34); they translate before anything leaves them.
 */
#ifndef LW_HOST_H
#define LW_HOST_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backend.h"
#include "lwtransport.h"

struct lw_module;
struct lwp_writer;
struct lw_kstat_hdr;

/* The configuration of a machine. */
struct lwh_conf {
    std::string c_name = "lwhost"; /* "name" */
    std::string c_socket;          /* "socket"; empty: lw_host_path() */
    unsigned c_socket_mode = 0600; /* "socket-mode" */
    bool c_virtual = false;        /* "clock virtual" */
    std::string c_arch = "sparc";  /* "arch": sysinfo(SI_ARCHITECTURE) */
    std::string c_console;         /* "console": log; empty: socket + ".log"; "none" */
    size_t c_ring = 1 << 20;       /* "ring": console bytes kept for lwctl */
    bool c_privileged_set = false; /* "privileged": the uids that are privileged */
    std::vector<uid_t> c_privileged;
    bool c_modules_set = false; /* "modules": replaces the default order */
    std::vector<std::string> c_modules;
    std::vector<std::string> c_extra_modules; /* "module": loaded after the others */
    std::vector<lwnic_conf_t> c_nics;         /* "nic" */
    int c_workers = 2;                        /* "workers" */
    int c_clients = 256;                      /* "clients": served at once */
    int c_calls = 256;                        /* "calls": unprivileged calls running at once */
    int c_calls_per_user = 32;                /* "calls-per-user": one unprivileged user's */
    size_t c_buffer = 64 << 20;               /* "buffer": request bytes held for all clients */
    uint64_t c_console_size = 8 << 20;        /* "console-size": the log rotates beyond */
    int64_t c_epoch = 0;                      /* "epoch": virtual time of day at boot */
    bool c_echo = false;                      /* lwhost -e: the console also on stderr */
    std::string c_aggcfg_run;                 /* "aggcfg-run": a file run once serving */
    std::string c_tap_prefix;   /* "tap": plumbed interfaces as TAP devices; empty: none */
    std::string c_tap_netns;    /* "tap ... netns NAME": their network namespace */
    std::string c_metrics_addr; /* "metrics [ADDR:]PORT": the endpoint's address */
    int c_metrics_port = -1;    /* its port; 0: any free one; -1: no endpoint */
    /*
     * Where each statement the machine acts on at its start was read, for its
     * messages: the file, and the line of "nic <name>", "module <name>",
     * "modules", "tap", "console", "socket", "metrics" (see lwh_conf_at).
     */
    std::string c_origin;
    std::map<std::string, int> c_lines;
};

/* "<file>:<line>: " of a statement of the configuration (c_lines), or "" when none was read. */
std::string lwh_conf_at(const lwh_conf *hc, const std::string &statement);

/*
 * Parses a configuration text; origin names it in messages.  Returns 0, or
 * EINVAL with *err set to "<origin>:<line>: <what is wrong>".
 */
int lwh_conf_parse(const std::string &text, const std::string &origin, lwh_conf *hc,
                   std::string *err);
/* Reads and parses a configuration file. */
int lwh_conf_load(const char *path, lwh_conf *hc, std::string *err);

/* The modules the host can load, ended by a NULL name (modtab.cc). */
struct lwh_module {
    const char *m_name;
    const struct lw_module *m_desc;
    const char *const *m_nic_options; /* a NIC driver's options (backend.h), else NULL */
    const int *m_nic_instances;       /* a NIC driver's instances: 0 to this less one */
};
extern const lwh_module Lwh_modules[];
const struct lw_module *lwh_module_find(const char *name);
/* The entry of a module, or NULL when the host has no module of that name. */
const lwh_module *lwh_module_entry(const char *name);

/*
 * The machine, one per process.  lwh_machine_start boots the kernel (threaded
 * for the host; deterministic, one thread, for in-process tests), opens the
 * console log, starts the backends, loads the modules and attaches the NIC
 * instances.  On failure everything is undone and *err says what failed.
 */
int lwh_machine_start(const lwh_conf *hc, bool threaded, std::string *err);
/* Halts the kernel and closes the backends; returns the number of leaks found. */
int lwh_machine_stop(void);
/*
 * Gives back what the machine's users left configured, before the halt:
 * aggregations released through spmux, plumbed interfaces unplumbed.
 */
void lwh_release_all(void);
const lwh_conf *lwh_machine_conf(void);

/* The console ring from position from on; *first, *end: the positions of that text. */
std::string lwh_console_since(uint64_t from, uint64_t *first, uint64_t *end);
/* Where a console line starts and the machine's time when it began. */
struct lwh_console_line {
    uint64_t cl_pos; /* position of its first byte since boot */
    int64_t cl_tick; /* lbolt */
    int64_t cl_sec;  /* time of day */
    int32_t cl_usec;
};
/* The lines of the ring that start in [from, end), oldest first. */
std::vector<lwh_console_line> lwh_console_lines(uint64_t from, uint64_t end);
/* A line of the host's own on the console (log and ring). */
void lwh_console_note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* The machine's clock. */
bool lwh_clock_virtual(void);
/* Threaded (lwhost) rather than one thread that does everything (in-process tests). */
bool lwh_machine_threaded(void);
int lwh_advance(int64_t ticks); /* ENOTSUP on a real clock */
/* An advance in progress, and any later one, ends with ECANCELED: the host stops. */
void lwh_advance_cancel(void);
int lwh_settle(void); /* queued frames and kernel work are done */
void lwh_time(int64_t *sec, int64_t *usec);
int64_t lwh_now(void); /* lbolt: ticks since boot, hz 100 */
/* Waits until the clock moved ticks on: 0; ECANCELED when *gone became true. */
int lwh_sleep(int64_t ticks, const std::atomic<bool> *gone);
void lwh_wake_sleepers(void);
int lwh_sleepers(void); /* how many callers wait in lwh_sleep now */
std::vector<int64_t>
lwh_sleep_deadlines(void); /* the lbolt each of them waits for, soonest first */

/* Processes. */
struct lwh_proc;
/* A process of the caller uid/gid (pid for messages); privilege by the host's rule. */
lwh_proc *lwh_proc_create(uid_t uid, gid_t gid, pid_t pid);
/* The caller went away: a call waiting on its behalf fails with ECANCELED. */
void lwh_proc_cancel(lwh_proc *p);
/*
 * The caller gave up the call that runs (LWP_CANCEL): a wait in it fails with
 * ECANCELED.  lwh_proc_call_done, once that call is over, lets the next call
 * of the process wait again.
 */
void lwh_proc_interrupt(lwh_proc *p);
void lwh_proc_call_done(lwh_proc *p);
/* Closes every descriptor of the process and frees it; no call may be running. */
void lwh_proc_destroy(lwh_proc *p);
bool lwh_proc_privileged(const lwh_proc *p);
int lwh_proc_nfds(const lwh_proc *p);

/*
 * The calls of a process, as the dispatcher decodes them.  fd is the
 * process's own number.  Each returns 0 or a Linux errno.
 */
int lwh_p_open(lwh_proc *p, const std::string &path, int oflag, int *fd);
int lwh_p_close(lwh_proc *p, int fd);
/* I_STR: data holds ic_len bytes in, the answer out (at most room bytes). */
int lwh_p_strioctl(lwh_proc *p, int fd, int cmd, int timout, std::vector<uint8_t> *data,
                   size_t room, int *rval);
/* The ioctls with an int argument: I_LINK, I_PLINK, I_UNLINK, I_PUNLINK, I_FLUSH. */
int lwh_p_ioctl_int(lwh_proc *p, int fd, int request, int arg, int *rval);
/* An ioctl whose number gives the size of its record (SIOCGIFFLAGS ...). */
int lwh_p_ioctl_rec(lwh_proc *p, int fd, int request, std::vector<uint8_t> *rec, int *rval);
struct lwh_part {
    bool present;
    const uint8_t *bytes;
    size_t len;
};
int lwh_p_putmsg(lwh_proc *p, int fd, const lwh_part &ctl, const lwh_part &data, int flags);
/*
 * Parts out: *cpresent / *dpresent false for a missing part; *more: MORECTL/MOREDATA.
 * nowait: EAGAIN rather than wait, whatever the descriptor's mode (the rest of a batch).
 */
int lwh_p_getmsg(lwh_proc *p, int fd, int cmax, int dmax, int *flags, bool *cpresent,
                 std::vector<uint8_t> *ctl, bool *dpresent, std::vector<uint8_t> *data, int *more,
                 bool nowait);
/* Waits on the machine's clock; ECANCELED when the caller goes. */
int lwh_p_sleep(lwh_proc *p, int64_t ticks);
/* The kstat chain and one kstat's data, in the protocol's form. */
/* Every kstat's header, as lw_kstat_list gives them. */
std::vector<lw_kstat_hdr> lwh_kstat_headers(void);
int lwh_kstat_chain(lwp_writer *w, int *chain_id);
int lwh_kstat_read(int kid, lwp_writer *w);

/* Handles one request of the host protocol on behalf of p. */
void lwh_dispatch(lwh_proc *p, uint32_t op, const uint8_t *req, size_t len, lw_reply *rep);

/*
 * Asked to stop (LWP_CTL_STOP): the hook is called on the requesting thread
 * before the reply goes; the server stops once the reply went.  ENOTSUP when
 * nobody set a hook (an in-process machine is stopped by its test).
 */
void lwh_set_stop_hook(void (*fn)(void *arg), void *arg);
int lwh_request_stop(void);

/*
 * Captures of a NIC's frames (capture.cc).  lwh_capture_install sets the
 * backend's tap (before the wires start).  A capture belongs to the process
 * that opened it and ends with it (lwh_capture_close_proc).  A read takes
 * what the capture holds (the LWP_CTL_CAPTURE_READ answer, lwproto.h) into
 * w, waiting up to a second for a first frame; ECANCELED once *stop is set.
 */
void lwh_capture_install(void);
int lwh_capture_open(lwh_proc *p, const std::string &nic, uint64_t count, int *id);
int lwh_capture_read(lwh_proc *p, int id, const std::atomic<bool> *stop, lwp_writer *w, int32_t *n);
void lwh_capture_close_proc(lwh_proc *p);
/* What makes a wait of the process's call end: set when it is given up or the process goes. */
const std::atomic<bool> *lwh_proc_stop_flag(const lwh_proc *p);

/* Displays for the control tool (control.cc), as text and as JSON (docs/host.md). */
int lwh_ctl_counters(const std::string &nic, std::string *text);
int lwh_ctl_counters_json(const std::string &nic, nlohmann::ordered_json *out);
std::string lwh_ctl_status(void);
nlohmann::ordered_json lwh_ctl_status_json(void);

/*
 * The configuration's aggcfg-run file (bootrun.cc): started once the machine
 * serves on socket, its output on the console; stopped, if it still runs,
 * before the machine halts.
 */
void lwh_bootrun_start(const lwh_conf *hc, const std::string &socket);
void lwh_bootrun_stop(void);

/*
 * The metrics endpoint (metrics.cc): the Prometheus text of the machine's
 * counters and LACP state, served over HTTP on the configured address from a
 * thread of its own, between lwh_metrics_start (once the machine runs) and
 * lwh_metrics_stop (before it halts).  No "metrics" statement: no endpoint.
 */
int lwh_metrics_start(const lwh_conf *hc, std::string *err);
void lwh_metrics_stop(void);
std::string lwh_metrics_text(void);
/* "ADDR:PORT" it listens on, the port as bound; empty when there is none. */
std::string lwh_metrics_address(void);

/* Serving (server.cc). */
struct lwh_server;
/*
 * Claims the socket path (EADDRINUSE while a live host holds it; a socket
 * file left by a host that is gone is replaced) and listens with the
 * configured mode.
 */
int lwh_server_open(const lwh_conf *hc, lwh_server **svp, std::string *err);
/* Serves until SIGTERM/SIGINT (read from signal_fd) or LWP_CTL_STOP; ends every connection. */
void lwh_server_run(lwh_server *sv, int signal_fd);
void lwh_server_close(lwh_server *sv);

#endif /* LW_HOST_H */
