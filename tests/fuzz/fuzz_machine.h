/*
 * What the fuzz targets share: one machine per input, booted in the
 * target's process with the deterministic scheduler and the virtual clock,
 * driven through the host's own dispatcher (lwh_dispatch) on behalf of
 * client processes of the host, privileged or not; and at the end of every
 * input the check that the machine halts with nothing left over.
 *
 * A halt that finds memory, message blocks, kstats or callouts still charged
 * to a module is a leak, and a leak is a crash: fz_halt aborts, and
 * libFuzzer keeps the input.  A blocking call that can never complete
 * (nothing left to run, no answer) is not a fault here: the call fails with
 * EDEADLK as the deterministic kernel has it, and the input goes on.
 */
#ifndef LW_FUZZ_MACHINE_H
#define LW_FUZZ_MACHINE_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "host.h"
#include "lwproto.h"

/* The uid of the unprivileged caller (anyone but root and the host's user). */
constexpr uid_t FZ_NOBODY = 60001;

/* Boots the machine of a configuration text; aborts when it does not start. */
void fz_boot(const std::string &config);
/* Halts it; aborts when anything was left over. */
void fz_halt(void);

/* A process of the machine: privileged (root) or not. */
lwh_proc *fz_proc(bool privileged);

/* One request through the dispatcher. */
lw_reply fz_call(lwh_proc *p, uint32_t op, const lwp_writer &w);

/* The calls the targets make to set a machine up; each returns the result or -1. */
int fz_open(lwh_proc *p, const char *path);
int fz_plink(lwh_proc *p, int ctl, int lower);
int fz_punlink_all(lwh_proc *p, int ctl);
/* I_STR of cmd with data; the answer (at most room bytes) in *out when not NULL. */
int fz_strioctl(lwh_proc *p, int fd, int cmd, const void *data, size_t len, size_t room,
                std::vector<uint8_t> *out = nullptr);

/*
 * Undoes what a client can leave behind in the machine on purpose: every
 * aggregation is released and every persistent link beneath spmux and zmux
 * is undone, by a privileged process of its own.  Aborts when spmux refuses.
 */
void fz_release_all(void);

/* Moves the virtual clock, running everything that comes due. */
void fz_advance(int64_t ticks);

/* Reads a fuzz input front to back; past the end everything reads as zero. */
struct fz_input {
    const uint8_t *in_p;
    size_t in_left;

    size_t left() const { return in_left; }
    uint8_t u8()
    {
        if (in_left == 0)
            return 0;
        in_left--;
        return *in_p++;
    }
    uint16_t u16()
    {
        uint16_t hi = u8();
        return (uint16_t)(hi << 8 | u8());
    }
    /* Up to n bytes (fewer at the end). */
    std::vector<uint8_t> bytes(size_t n)
    {
        if (n > in_left)
            n = in_left;
        std::vector<uint8_t> b(in_p, in_p + n);
        in_p += n;
        in_left -= n;
        return b;
    }
};

#endif /* LW_FUZZ_MACHINE_H */
