/*
 * Booting and halting the kernel.
 */
#include "kern.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace lwk
{

Kernel K;
thread_local ThreadState T;

void console_reset();

} // namespace lwk

using namespace lwk;

namespace
{

/*
 * An orderly halt unloads what it can before anything is freed: each loaded
 * module, newest first, gets its _fini, as an unload would call it, and the
 * passes go on while one more module goes (a driver must go before the
 * module it registers with).  A module whose _fini refuses still holds
 * records of its own (an aggregation left configured, an open stream): its
 * memory is reachable and goes with the halt.  Everything a module left
 * behind after a _fini that accepted is counted below like any other leak.
 */
void unload_all()
{
    for (;;) {
        std::vector<std::pair<uint64_t, std::string>> loaded;
        {
            std::lock_guard<host::Mutex> g(K.modmu);
            for (auto &e : K.modules)
                if (e.second->loaded)
                    loaded.emplace_back(e.second->load_seq, e.first);
        }
        std::sort(loaded.rbegin(), loaded.rend());
        bool progress = false;
        for (auto &e : loaded) {
            int r = lw_modunload(e.second.c_str());
            if (r == 0 || r == LW_ELEAK)
                progress = true;
        }
        if (!progress)
            return;
    }
}

} // namespace

int lw_boot(const struct lw_boot_opts *opts)
{
    struct lw_boot_opts o = {};
    if (opts != nullptr)
        o = *opts;
    if (o.clock == LW_CLOCK_REAL && o.sched != LW_SCHED_THREADED)
        return EINVAL;
    {
        std::lock_guard<host::Mutex> g(K.mu);
        if (K.booted)
            return EBUSY;
        K.booted = true;
        K.sched = o.sched;
        K.clock = o.clock;
        K.epoch = o.epoch != 0 ? o.epoch : 946684800; /* 2000-01-01 00:00:00 UTC */
        K.stopping = false;
        K.busy = 0;
        K.next_major = 2;
        K.next_muxid = 1;
        K.loading = nullptr;
        clock_reset();
    }
    console_reset();
    lock_order_reset();
    kmem_reset();
    alloc_fail_reset();
    if (o.sched == LW_SCHED_THREADED)
        workers_start(o.nworkers > 0 ? o.nworkers : 2);
    if (o.clock == LW_CLOCK_REAL)
        timer_start();
    return 0;
}

int lw_halt(void)
{
    {
        std::lock_guard<host::Mutex> g(K.mu);
        if (!K.booted)
            return 0;
    }
    workers_stop();
    timer_stop();
    unload_all();
    int leaks = 0;
    std::vector<std::string> warnings;
    {
        std::lock_guard<host::Mutex> g(K.modmu);
        for (auto &e : K.modules) {
            Module *m = e.second.get();
            size_t bytes, allocs;
            module_charges(m, &bytes, &allocs);
            int ks = kstat_count_owner(m);
            if (bytes == 0 && ks == 0)
                continue;
            /*
             * A module that refused its _fini still holds what its users
             * left configured: as much a leak as what an unloaded one left.
             */
            char text[256];
            std::snprintf(text, sizeof(text),
                          "lw_halt: module %s %s %zu bytes in %zu allocations and %d kstats%s\n",
                          m->name.c_str(), m->loaded ? "refused to unload and holds" : "left",
                          bytes, allocs, ks, m->loaded ? "" : " behind");
            host::console_write(text);
            warnings.emplace_back(text);
            leaks++;
        }
    }
    /* The machine's console says it too, where its operator reads. */
    for (const std::string &w : warnings)
        cmn_err(CE_WARN, "%s", w.c_str());
    {
        std::lock_guard<host::Mutex> g(K.mu);
        for (auto &e : K.modules)
            e.second->perim.items.clear();
        K.runq.clear();
        K.deferred.clear();
        streams_free_all();
        callouts_free_all();
        ddi_free_all();
    }
    kstat_free_all();
    kmem_free_all();
    mblk_free_all();
    creds_free_all();
    kstr_reset();
    {
        std::lock_guard<host::Mutex> g(K.modmu);
        K.modules.clear();
    }
    std::lock_guard<host::Mutex> g(K.mu);
    K.booted = false;
    K.stopping = false;
    K.panic_hook = nullptr;
    K.stuck_hook = nullptr;
    return leaks;
}

int lw_booted(void)
{
    std::lock_guard<host::Mutex> g(K.mu);
    return K.booted;
}

enum lw_sched lw_sched_mode(void)
{
    return K.sched;
}

enum lw_clock lw_clock_kind(void)
{
    return K.clock;
}
