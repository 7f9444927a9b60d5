/*
 * The host's request protocol: any sequence of requests, read by the host's
 * dispatcher exactly as it reads them off a client's socket, from a
 * privileged and an unprivileged client, on a machine with linkset, spmux,
 * the znd and zecho NICs, zmux and ip.
 *
 * The input is a sequence of requests, each: a selector byte, a 16-bit
 * payload length, then the payload.  Selector bit 7: the privileged client;
 * bits 0 to 5 pick an operation of the protocol (beyond the table: the
 * selector itself, an operation the host does not know).  A sleep or an
 * advance moves the clock by at most 30 seconds (one thread moves it for
 * real, and a day of LACP timers is not what is looked for here).  At the
 * end the clients go, what they left behind on purpose is undone, and the
 * machine must halt clean.
 */
#include "fuzz_machine.h"

#include <string.h>

namespace
{

const char Config[] = "arch i386\nmodule zmux\n"
                      "nic znd 0 mac=2:0:0:d:0:0 backend=cable:c0 style1=1\n"
                      "nic znd 1 mac=2:0:0:d:0:1 backend=cable:c0 style1=1\n"
                      "nic zecho 0 mac=2:0:0:e:0:0 backend=none\n";

const uint32_t Ops[] = {
    LWP_OPEN,        LWP_CLOSE,        LWP_IOCTL_STR,   LWP_IOCTL_INT,
    LWP_IOCTL_BUF,   LWP_PUTMSG,       LWP_GETMSG,      LWP_PUTMSGV,
    LWP_GETMSGV,     LWP_SYSINFO,      LWP_KSTAT_CHAIN, LWP_KSTAT_READ,
    LWP_TIME,        LWP_SLEEP,        LWP_CANCEL,      LWP_CTL_ADVANCE,
    LWP_CTL_PULL,    LWP_CTL_PLUG,     LWP_CTL_LINK,    LWP_CTL_SPEED,
    LWP_CTL_CONSOLE, LWP_CTL_COUNTERS, LWP_CTL_INJECT,  LWP_CTL_STOP,
    LWP_CTL_STATUS,  LWP_CTL_SETTLE,   LWP_CTL_CAPTURE, LWP_CTL_CAPTURE_READ,
    LWP_NAP,
};
constexpr size_t NOPS = sizeof(Ops) / sizeof(Ops[0]);

void put32(uint8_t *p, uint32_t v)
{
    lwp_put32(p, v);
}

/* A sleep or an advance of at most 30 seconds. */
void bound_time(uint32_t op, std::vector<uint8_t> *payload)
{
    if (op == LWP_SLEEP && payload->size() >= 4) {
        int32_t s = (int32_t)lwp_get32(payload->data());
        if (s > 30)
            put32(payload->data(), 30);
    }
    if (op == LWP_NAP && payload->size() >= 4) {
        int32_t t = (int32_t)lwp_get32(payload->data());
        if (t > 30 * LWP_HZ)
            put32(payload->data(), 30 * LWP_HZ);
    }
    if (op == LWP_CTL_ADVANCE && payload->size() >= 8) {
        int64_t t =
            (int64_t)((uint64_t)lwp_get32(payload->data()) << 32 | lwp_get32(payload->data() + 4));
        if (t > 3000 && t <= LWP_ADVANCE_MAX) {
            put32(payload->data(), 0);
            put32(payload->data() + 4, 3000);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fz_boot(Config);
    lwh_proc *clients[2] = {fz_proc(false), fz_proc(true)};
    fz_input in{data, size};
    while (in.left() > 0) {
        uint8_t sel = in.u8();
        size_t len = in.u16();
        std::vector<uint8_t> payload = in.bytes(len);
        uint32_t op = (sel & 0x3f) < NOPS ? Ops[sel & 0x3f] : sel;
        bound_time(op, &payload);
        lw_reply rep;
        lwh_dispatch(clients[sel >> 7], op, payload.data(), payload.size(), &rep);
        /* A reply says what it is: a result of -1 always comes with an error. */
        if (rep.rp_result == -1 && rep.rp_error == 0)
            abort();
    }
    fz_release_all();
    fz_halt();
    return 0;
}
