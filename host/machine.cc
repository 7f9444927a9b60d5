/*
 * The machine: boot, console, modules and NIC instances, and its clock.
 *
 * This file includes kernel headers, so the errno names here have the
 * kernel's values: everything it returns goes through lw_errno_to_host().
 * The backend layer's results are Linux values already and pass through.
 */
#include "host.h"
#include "lwproto.h"
#include "lwtap.h"

#include <lw/kernel.h>
#include <lw/strhead.h>
#include <sys/ddi.h>
#include <sys/kerrno.h>

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>

namespace
{

lwh_conf Hc;
bool Threaded;
bool Running;

/*
 * The console ring; Console_lock guards it, its line starts and the log
 * descriptor.  Every line keeps the machine's time when its first byte came,
 * for lwctl console -t and for the log, where each line starts with it.
 */
std::mutex Console_lock;
std::string Ring;                   /* the last Hc.c_ring bytes */
uint64_t Ring_first;                /* position of Ring[0] since boot */
std::deque<lwh_console_line> Lines; /* the lines that start in Ring, oldest first */
bool Line_open;                     /* the text so far does not end with a newline */
std::atomic<bool> Clock_up;         /* the kernel's clock can be read */
int Log_fd = -1;
std::string Log_path; /* rotated to Log_path + ".1" beyond Hc.c_console_size */
uint64_t Log_size;    /* bytes in the log file now */

/* Sleepers wait on Clock_cv for the clock to move or their process to go. */
std::mutex Clock_lock;
std::condition_variable Clock_cv;
std::mutex Advance_lock;                /* one advance or settle at a time */
int Sleepers;                           /* clients waiting in lwh_sleep; Clock_lock */
std::multiset<int64_t> Sleep_deadlines; /* the lbolt each of them waits for; Clock_lock */
std::atomic<bool> Advance_cancelled;

int host_errno(int kerr)
{
    return kerr == 0 ? 0 : lw_errno_to_host(kerr);
}

int open_log(const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    struct stat st;
    Log_size = (fd >= 0 && fstat(fd, &st) == 0) ? (uint64_t)st.st_size : 0;
    return fd;
}

/* Console_lock held.  The full log becomes the one old log; a new one starts. */
void rotate_log()
{
    close(Log_fd);
    std::string old = Log_path + ".1";
    if (rename(Log_path.c_str(), old.c_str()) < 0)
        unlink(Log_path.c_str()); /* whatever the reason, the log stays bounded */
    Log_fd = open_log(Log_path);
}

void console_append(const char *text, size_t len)
{
    lwh_console_line now{};
    if (Clock_up) {
        struct timeval tv;
        uniqtime(&tv);
        now.cl_tick = (int64_t)lw_now();
        now.cl_sec = tv.tv_sec;
        now.cl_usec = (int32_t)tv.tv_usec;
    }
    std::string prefix = lwp_console_stamp(now.cl_tick, now.cl_sec, now.cl_usec);
    std::lock_guard<std::mutex> g(Console_lock);
    std::string log;
    uint64_t pos = Ring_first + Ring.size();
    for (size_t i = 0; i < len; i++) {
        if (!Line_open) {
            now.cl_pos = pos + i;
            Lines.push_back(now);
            log += prefix;
        }
        log += text[i];
        Line_open = text[i] != '\n';
    }
    if (Log_fd >= 0 && Log_size > 0 && Log_size + log.size() > Hc.c_console_size)
        rotate_log();
    if (Log_fd >= 0) {
        ssize_t n = write(Log_fd, log.data(), log.size());
        if (n > 0)
            Log_size += (uint64_t)n; /* a full disk must not stop the machine */
    }
    Ring.append(text, len);
    if (Ring.size() > Hc.c_ring) {
        size_t cut = Ring.size() - Hc.c_ring;
        Ring.erase(0, cut);
        Ring_first += cut;
        while (!Lines.empty() && Lines.front().cl_pos < Ring_first)
            Lines.pop_front();
    }
}

void close_log()
{
    std::lock_guard<std::mutex> g(Console_lock);
    if (Log_fd >= 0)
        close(Log_fd);
    Log_fd = -1;
}

void console_hook(int, const char *text, void *)
{
    console_append(text, strlen(text));
}

/* The backends' kick: deliver from the kernel's scheduler, outside any perimeter. */
void drain_deferred(void *)
{
    lwbe_drain_kicked();
}

int kick(void *)
{
    return lw_defer(drain_deferred, nullptr, nullptr) == 0 ? 0 : lw_errno_to_host(ENOMEM);
}

/* The modules to load, in order. */
std::vector<std::string> module_order(const lwh_conf *hc)
{
    std::vector<std::string> order;
    auto add = [&](const std::string &name) {
        for (auto &o : order) {
            if (o == name)
                return;
        }
        order.push_back(name);
    };
    if (hc->c_modules_set) {
        for (auto &m : hc->c_modules)
            add(m);
    } else {
        add("linkset");
        add("spmux");
        for (auto &nc : hc->c_nics)
            add(nc.nc_driver);
        add("ip");
    }
    for (auto &m : hc->c_extra_modules)
        add(m);
    return order;
}

/* What a NIC driver may also read as properties of its instance. */
int set_nic_props(const lwnic_conf_t *nc)
{
    const char *d = nc->nc_driver;
    int i = nc->nc_instance;
    int error = lw_prop_set_bytes(d, i, "local-mac-address", nc->nc_mac, 6);
    if (error == 0)
        error = lw_prop_set_int(d, i, "speed", (int64_t)nc->nc_speed);
    if (error == 0)
        error = lw_prop_set_int(d, i, "mtu", nc->nc_mtu);
    if (error == 0)
        error = lw_prop_set_int(d, i, "link-up", nc->nc_link_up);
    for (int k = 0; error == 0 && k < nc->nc_nopts; k++)
        error = lw_prop_set_string(d, i, nc->nc_opts[k].no_key, nc->nc_opts[k].no_value);
    return error;
}

/* Where the configuration asked for a module: its own statement, "modules", or a NIC of it. */
std::string module_at(const lwh_conf *hc, const std::string &name)
{
    std::string at = lwh_conf_at(hc, "module " + name);
    if (at.empty())
        at = lwh_conf_at(hc, "modules");
    for (auto &nc : hc->c_nics) {
        if (at.empty() && name == nc.nc_driver)
            at = lwh_conf_at(hc, "nic " + name + std::to_string(nc.nc_instance));
    }
    return at;
}

int load_modules(const lwh_conf *hc, std::string *err)
{
    for (auto &name : module_order(hc)) {
        const lwh_module *m = lwh_module_entry(name.c_str());
        if (m == nullptr) {
            *err = module_at(hc, name) + "module " + name + " is not built into this host";
            return lw_errno_to_host(ENOENT);
        }
        int error = lw_modload(m->m_desc);
        if (error != 0) {
            *err = module_at(hc, name) + "module " + name +
                   ": _init failed: " + strerror(host_errno(error));
            return host_errno(error);
        }
        for (auto &nc : hc->c_nics) {
            if (name != nc.nc_driver)
                continue;
            error = set_nic_props(&nc);
            if (error == 0)
                error = lw_attach(nc.nc_driver, nc.nc_instance);
            if (error != 0) {
                std::string nic = name + std::to_string(nc.nc_instance);
                *err = lwh_conf_at(hc, "nic " + nic) + "attach of " + nic +
                       " failed: " + strerror(host_errno(error));
                return host_errno(error);
            }
        }
        /*
         * A pseudo driver (spmux, ip) has one instance; a misc module (linkset) none; a NIC
         * driver only the instances of its NICs.
         */
        if (m->m_nic_options == nullptr) {
            error = lw_attach(name.c_str(), 0);
            if (error != 0 && error != ENXIO) {
                *err = "attach of " + name + "0 failed: " + strerror(host_errno(error));
                return host_errno(error);
            }
        }
    }
    return 0;
}

/* Runs queued frames and kernel work until neither has anything left. */
void settle_held()
{
    for (int i = 0; i < 1000; i++) {
        int n = lwbe_drain();
        lw_run();
        if (n == 0 && lwbe_drain() == 0)
            break;
    }
}

/* A kernel worker's turn is one batch of transmits: what it sends leaves together. */
void work_hook(int after)
{
    if (after)
        lwbe_tx_end();
    else
        lwbe_tx_begin();
}

/* Undoes a start that failed after the boot. */
void abandon_start()
{
    Clock_up = false;
    lw_set_work_hook(nullptr);
    lwbe_set_kick(nullptr, nullptr);
    lwtap_quiesce();
    lw_halt();
    lwbe_stop();
    lwtap_stop();
    close_log();
}

/* The console log beside the socket unless the configuration names one, or none. */
int open_console_log(const lwh_conf *hc, std::string *err)
{
    std::string log = hc->c_console;
    if (log.empty())
        log = (hc->c_socket.empty() ? lw_host_path() : hc->c_socket) + ".log";
    if (log == "none")
        return 0;
    Log_path = log;
    Log_fd = open_log(log);
    if (Log_fd < 0) {
        int error = errno;
        *err = lwh_conf_at(hc, "console") + "console log " + log + ": " + strerror(error);
        return error;
    }
    return 0;
}

int boot_kernel(const lwh_conf *hc, bool threaded, std::string *err)
{
    lw_boot_opts bo{};
    bo.sched = threaded ? LW_SCHED_THREADED : LW_SCHED_DETERMINISTIC;
    /* A single-threaded kernel has nobody to move a real clock. */
    bo.clock = (hc->c_virtual || !threaded) ? LW_CLOCK_VIRTUAL : LW_CLOCK_REAL;
    bo.nworkers = hc->c_workers;
    bo.epoch = (time_t)hc->c_epoch;
    int error = lw_boot(&bo);
    if (error != 0) {
        *err = std::string("boot failed: ") + strerror(host_errno(error));
        close_log();
        return host_errno(error);
    }
    Clock_up = true;
    lw_console_set_hook(console_hook, nullptr);
    lw_console_set_echo(hc->c_echo ? 1 : 0);
    lwh_console_note("%s: booted, %s clock, architecture %s\n", hc->c_name.c_str(),
                     bo.clock == LW_CLOCK_VIRTUAL ? "virtual" : "real", hc->c_arch.c_str());
    return 0;
}

/* The NICs' wires, the backends that drive them and the TAP devices; the caller abandons. */
int start_wires(const lwh_conf *hc, bool threaded, std::string *err)
{
    /* The wires first: a driver's attach binds to its NIC's endpoint. */
    for (auto &nc : hc->c_nics) {
        std::string nic = nc.nc_driver + std::to_string(nc.nc_instance);
        int e = lwnic_add(&nc);
        if (e != 0) {
            *err = lwh_conf_at(hc, "nic " + nic) + "nic " + nic + ": " + strerror(e);
            return e;
        }
    }
    lwbe_set_kick(kick, nullptr);
    lwh_capture_install();
    const char *why = nullptr;
    int e = lwbe_start(threaded ? LWBE_DRIVE_KICK : LWBE_DRIVE_KICK_INLINE, &why);
    if (e != 0) {
        /* A wire that would not open is named first: "<nic>: backend ...". */
        std::string w = why != nullptr ? why : strerror(e);
        *err = lwh_conf_at(hc, "nic " + w.substr(0, w.find(':'))) + w;
        return e;
    }
    lw_set_work_hook(work_hook);
    /* Before the IP layer loads: it asks whether to make TAP devices. */
    if (!hc->c_tap_prefix.empty()) {
        e = lwtap_configure(hc->c_tap_prefix.c_str(), hc->c_tap_netns.c_str());
        if (e == 0)
            e = lwtap_start(&why);
        if (e != 0) {
            *err = lwh_conf_at(hc, "tap") + "tap: " + (why != nullptr ? why : strerror(e));
            return e;
        }
    }
    return 0;
}

} // namespace

int lwh_machine_start(const lwh_conf *hc, bool threaded, std::string *err)
{
    if (Running) {
        *err = "a machine is already running in this process";
        return lw_errno_to_host(EBUSY);
    }
    Hc = *hc;
    Threaded = threaded;
    Ring.clear();
    Ring_first = 0;
    Lines.clear();
    Line_open = false;
    Advance_cancelled = false;

    int e = open_console_log(hc, err);
    if (e == 0)
        e = boot_kernel(hc, threaded, err);
    if (e != 0)
        return e;
    e = start_wires(hc, threaded, err);
    if (e == 0)
        e = load_modules(hc, err);
    if (e != 0) {
        abandon_start();
        return e;
    }
    Running = true;
    std::lock_guard<std::mutex> a(Advance_lock);
    settle_held();
    return 0;
}

int lwh_machine_stop(void)
{
    if (!Running)
        return 0;
    lwh_console_note("%s: halting\n", Hc.c_name.c_str());
    /* Released as a removal would, with the machine still running. */
    lwh_release_all();
    lwh_settle();
    /* Nothing new is deferred into a kernel that is going. */
    lwbe_set_kick(nullptr, nullptr);
    lw_set_work_hook(nullptr);
    Clock_up = false;
    /* The TAP side stops calling in before the kernel goes, and its devices after. */
    lwtap_quiesce();
    int leaks = lw_halt();
    lwbe_stop();
    lwtap_stop();
    Running = false;
    lwh_wake_sleepers();
    close_log();
    return leaks;
}

const lwh_conf *lwh_machine_conf(void)
{
    return &Hc;
}

std::string lwh_console_since(uint64_t from, uint64_t *first, uint64_t *end)
{
    std::lock_guard<std::mutex> g(Console_lock);
    uint64_t ring_end = Ring_first + Ring.size();
    if (from < Ring_first)
        from = Ring_first;
    if (from > ring_end)
        from = ring_end;
    *first = from;
    *end = ring_end;
    return Ring.substr((size_t)(from - Ring_first));
}

std::vector<lwh_console_line> lwh_console_lines(uint64_t from, uint64_t end)
{
    std::lock_guard<std::mutex> g(Console_lock);
    std::vector<lwh_console_line> out;
    for (const lwh_console_line &l : Lines) {
        if (l.cl_pos >= end)
            break;
        if (l.cl_pos >= from)
            out.push_back(l);
    }
    return out;
}

void lwh_console_note(const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    std::string line = std::string("lwhost: ") + buf;
    console_append(line.data(), line.size());
}

bool lwh_machine_threaded(void)
{
    return Threaded;
}

bool lwh_clock_virtual(void)
{
    return lw_clock_kind() == LW_CLOCK_VIRTUAL;
}

int lwh_advance(int64_t ticks)
{
    if (!Running || !lwh_clock_virtual())
        return lw_errno_to_host(ENOTSUP);
    if (ticks < 0)
        return lw_errno_to_host(EINVAL);
    std::lock_guard<std::mutex> a(Advance_lock);
    /* Frames in flight belong to the present: deliver them before time moves. */
    settle_held();
    clock_t target = lw_now() + (clock_t)ticks;
    while (lw_now() < target) {
        if (Advance_cancelled)
            return lw_errno_to_host(ECANCELED);
        /* Straight to the next callout: nothing happens in between. */
        clock_t next = lw_next_callout();
        clock_t to = (next < 0 || next > target) ? target : next;
        if (to <= lw_now())
            to = lw_now() + 1;
        int error = lw_advance_to(to);
        if (error != 0)
            return host_errno(error);
        settle_held();
        lwh_wake_sleepers();
    }
    return 0;
}

void lwh_advance_cancel(void)
{
    Advance_cancelled = true;
}

int lwh_settle(void)
{
    if (!Running)
        return lw_errno_to_host(ENXIO);
    std::lock_guard<std::mutex> a(Advance_lock);
    settle_held();
    return 0;
}

int64_t lwh_now(void)
{
    return Running ? (int64_t)lw_now() : 0;
}

void lwh_time(int64_t *sec, int64_t *usec)
{
    struct timeval tv;
    uniqtime(&tv);
    *sec = tv.tv_sec;
    *usec = tv.tv_usec;
}

int lwh_sleep(int64_t ticks, const std::atomic<bool> *gone)
{
    if (!Running)
        return lw_errno_to_host(ENXIO);
    clock_t deadline = lw_now() + (clock_t)ticks;
    if (!Threaded) {
        /* One thread: nobody else moves time, so the sleeper does (as delay does). */
        return lwh_advance(deadline - lw_now());
    }
    std::unique_lock<std::mutex> g(Clock_lock);
    Sleepers++;
    auto mine = Sleep_deadlines.insert((int64_t)deadline);
    int error = 0;
    while (lw_now() < deadline) {
        if (gone != nullptr && *gone) {
            error = lw_errno_to_host(ECANCELED);
            break;
        }
        if (!Running) {
            error = lw_errno_to_host(ENXIO);
            break;
        }
        if (lwh_clock_virtual()) {
            Clock_cv.wait(g);
        } else {
            clock_t left = deadline - lw_now();
            Clock_cv.wait_for(g, std::chrono::milliseconds(left * 1000 / hz + 1));
        }
    }
    Sleepers--;
    Sleep_deadlines.erase(mine);
    return error;
}

std::vector<int64_t> lwh_sleep_deadlines(void)
{
    std::lock_guard<std::mutex> g(Clock_lock);
    return std::vector<int64_t>(Sleep_deadlines.begin(), Sleep_deadlines.end());
}

int lwh_sleepers(void)
{
    std::lock_guard<std::mutex> g(Clock_lock);
    return Sleepers;
}

void lwh_wake_sleepers(void)
{
    std::lock_guard<std::mutex> g(Clock_lock);
    Clock_cv.notify_all();
}
