/*
 * Boots one machine per fuzz input, drives it with requests and tears it down. The helpers that
 * act for a client pack their arguments with lwp_writer and go through fz_call to lwh_dispatch,
 * while the clock is moved directly. Clients made by fz_proc collect in a list that fz_halt
 * empties, so a run goes from fz_boot through its requests to fz_halt, with fz_release_all, where
 * used, before the halt.
 */
#include "fuzz_machine.h"

#include <lw/kernel.h>
#include <sys/aggr.h>

#include <set>
#include <string.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/stropts.h>
#include <unistd.h>

namespace
{

std::vector<lwh_proc *> Procs;

void ignore_stuck(const char *, void *) {}

} // namespace

void fz_boot(const std::string &config)
{
    lwh_conf hc;
    std::string err;
    hc.c_console = "none";
    hc.c_virtual = true;
    // The start is tried only after a good parse, so err holds the message of whichever step
    // failed.
    if (lwh_conf_parse(config, "fuzz", &hc, &err) != 0 ||
        lwh_machine_start(&hc, false, &err) != 0) {
        fprintf(stderr, "fuzz: the machine does not start: %s\n", err.c_str());
        abort();
    }
    lw_set_stuck_hook(ignore_stuck, nullptr);
}

void fz_halt(void)
{
    /* A client that ends closes what it held, as the server does. */
    for (lwh_proc *p : Procs)
        lwh_proc_destroy(p);
    // The list outlives the input; a pointer kept here would be destroyed a second time at the
    // next halt.
    Procs.clear();
    int leaks = lwh_machine_stop();
    if (leaks != 0) {
        fprintf(stderr, "fuzz: the machine halted with %d leaks\n", leaks);
        abort();
    }
}

lwh_proc *fz_proc(bool privileged)
{
    lwh_proc *p = lwh_proc_create(privileged ? 0 : FZ_NOBODY, privileged ? 0 : FZ_NOBODY, getpid());
    // From here fz_halt owns the process, so callers must not destroy it themselves.
    Procs.push_back(p);
    return p;
}

lw_reply fz_call(lwh_proc *p, uint32_t op, const lwp_writer &w)
{
    // Starts out as a failure, so a reply that is never filled in does not read as success.
    lw_reply rep{-1, 0, {}};
    lwh_dispatch(p, op, w.w_buf.data(), w.w_buf.size(), &rep);
    return rep;
}

int fz_open(lwh_proc *p, const char *path)
{
    lwp_writer w;
    w.put_i32(2); /* O_RDWR */
    w.put_str(path);
    return fz_call(p, LWP_OPEN, w).rp_result;
}

int fz_plink(lwh_proc *p, int ctl, int lower)
{
    lwp_writer w;
    w.put_i32(ctl);
    w.put_i32(I_PLINK);
    w.put_i32(lower);
    return fz_call(p, LWP_IOCTL_INT, w).rp_result;
}

int fz_punlink_all(lwh_proc *p, int ctl)
{
    lwp_writer w;
    w.put_i32(ctl);
    w.put_i32(I_PUNLINK);
    w.put_i32(MUXID_ALL);
    return fz_call(p, LWP_IOCTL_INT, w).rp_result;
}

int fz_strioctl(lwh_proc *p, int fd, int cmd, const void *data, size_t len, size_t room,
                std::vector<uint8_t> *out)
{
    lwp_writer w;
    w.put_i32(fd);
    w.put_i32(cmd);
    w.put_i32(-1);
    w.put_bytes(data, len);
    w.put_i32((int32_t)room);
    lw_reply rep = fz_call(p, LWP_IOCTL_STR, w);
    if (out != nullptr && rep.rp_result >= 0) {
        lwp_reader r(rep.rp_payload.data(), rep.rp_payload.size());
        size_t n;
        bool present;
        const uint8_t *b = r.get_bytes(&n, &present);
        // An absent payload gives an empty range, whatever n holds; after a failed call *out keeps
        // its old contents.
        out->assign(b, b + (present ? n : 0));
    }
    return rep.rp_result;
}

void fz_advance(int64_t ticks)
{
    // 100 ticks make a second, so 1000 ticks are ten seconds.
    lwh_advance(ticks);
}

void fz_release_all(void)
{
    /* Requests parked on a driver have had their time. */
    fz_advance(1000);
    lwh_proc *p = fz_proc(true);
    int ctl = fz_open(p, "/dev/spmux");
    // Keys are gathered first and released after the walk, so no release changes what is being
    // walked; a key reported twice is released once.
    std::set<int32_t> keys;
    // The bound ends the walk even if the answers never stop asking for more.
    for (int step = 0; step < 5000; step++) {
        aggr_conf_reply conf;
        memset(&conf, 0, sizeof(conf));
        conf.cmd = AGGR_IOC_GETCONF;
        conf.version = AGGR_VERSION;
        conf.key = AGGR_UNSET;
        for (int i = 0; i < AGGR_MAXLINKS; i++)
            conf.instance[i] = AGGR_UNSET;
        conf.policy = AGGR_UNSET;
        conf.more = 1; /* each answer moves the walk on to the next aggregation */
        std::vector<uint8_t> out;
        if (fz_strioctl(p, ctl, AGGR_IOC, &conf, sizeof(conf), sizeof(conf), &out) < 0 ||
            out.size() < sizeof(conf))
            break;
        memcpy(&conf, out.data(), sizeof(conf));
        // No links and an unset key together mean that the answer names no aggregation.
        if (conf.count > 0 || conf.key != AGGR_UNSET)
            keys.insert(conf.key);
        if (conf.more != 1)
            break;
    }
    for (int32_t key : keys) {
        aggr_req rel;
        memset(&rel, 0, sizeof(rel));
        rel.cmd = AGGR_IOC_SETUNAGGR;
        rel.version = AGGR_VERSION;
        rel.key = key;
        if (fz_strioctl(p, ctl, AGGR_IOC, &rel, sizeof(rel), sizeof(rel)) < 0) {
            fprintf(stderr, "fuzz: the release of aggregation %d is refused\n", key);
            abort();
        }
    }
    fz_advance(1000);
    /* Whatever stays linked now is the halt's to find. */
    if (ctl >= 0)
        fz_punlink_all(p, ctl);
    // A machine configured without zmux fails this open, and the step is skipped.
    int zmux = fz_open(p, "/dev/zmux");
    if (zmux >= 0)
        fz_punlink_all(p, zmux);
}
