/*
 * Frames on the member links of an LACP aggregation: LACPDUs, Marker PDUs
 * and anything else a wire can carry, as they come off the wire of znd0 and
 * znd1 while the aggregation runs, with time moving in between.
 *
 * The input is a sequence of frames, each: one control byte, a 16-bit length,
 * then that many bytes.  Control bit 0 picks the link; bit 1 puts a slow
 * protocols header (group address 01:80:c2:00:00:02, a partner's source
 * address, type 0x8809) in front of the bytes; bits 4 to 7 move the clock
 * that many half seconds after the frame.  At the end the aggregation is
 * released and its links unlinked, and the machine must halt clean.
 */
#include "fuzz_machine.h"

#include <string.h>

#include <sys/aggr.h>

namespace
{

const char Config[] = "arch i386\n"
                      "nic znd 0 mac=2:0:0:d:0:0 backend=none style1=1\n"
                      "nic znd 1 mac=2:0:0:d:0:1 backend=none style1=1\n";

const uint8_t Slow_header[14] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x02, 0x02,
                                 0x00, 0x00, 0x0e, 0x00, 0x01, 0x88, 0x09};

void put32(aggr_req *r, size_t off, int32_t v)
{
    memcpy(reinterpret_cast<char *>(r) + off, &v, sizeof(v));
}

/* The request aggcfg -setup 1 device=znd members=0,1 lacp=a ptimer=1 sends. */
aggr_req setup_request(const int muxid[2])
{
    aggr_req r;
    memset(&r, 0, sizeof(r));
    r.cmd = AGGR_IOC_SETAGGR;
    r.version = AGGR_VERSION;
    r.key = 1;
    r.count = 2;
    for (int i = 0; i < AGGR_MAXLINKS; i++)
        put32(&r, offsetof(aggr_req, instance) + i * 4, i < 2 ? i : AGGR_UNSET);
    strcpy(r.device[0], "znd");
    strcpy(r.device[1], "znd");
    r.muxid[0] = muxid[0];
    r.muxid[1] = muxid[1];
    r.sys_priority = AGGR_SYSPRI_UNSET;
    r.policy = AGGR_UNSET;
    r.lacp_mode = AGGR_LACP_ACTIVE;
    r.reserved = AGGR_UNSET;
    r.periodic_timer = AGGR_PERIODIC_FAST;
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fz_boot(Config);
    lwh_proc *p = fz_proc(true);
    int ctl = fz_open(p, "/dev/spmux");
    int muxid[2];
    for (int i = 0; i < 2; i++) {
        int fd = fz_open(p, i == 0 ? "/dev/znd0" : "/dev/znd1");
        muxid[i] = fz_plink(p, ctl, fd);
    }
    aggr_req req = setup_request(muxid);
    if (fz_strioctl(p, ctl, AGGR_IOC, &req, sizeof(req), sizeof(req)) < 0)
        abort(); /* the setup of a good aggregation must work */
    fz_advance(300);

    fz_input in{data, size};
    while (in.left() > 0) {
        uint8_t c = in.u8();
        size_t len = in.u16();
        std::vector<uint8_t> frame;
        if (c & 2)
            frame.assign(Slow_header, Slow_header + sizeof(Slow_header));
        std::vector<uint8_t> body = in.bytes(len);
        frame.insert(frame.end(), body.begin(), body.end());
        lwp_writer w;
        w.put_str((c & 1) ? "znd1" : "znd0");
        w.put_bytes(frame.data(), frame.size());
        fz_call(p, LWP_CTL_INJECT, w);
        if (c >> 4)
            fz_advance((c >> 4) * 50);
    }
    fz_advance(500);

    aggr_req rel;
    memset(&rel, 0, sizeof(rel));
    rel.cmd = AGGR_IOC_SETUNAGGR;
    rel.version = AGGR_VERSION;
    rel.key = 1;
    if (fz_strioctl(p, ctl, AGGR_IOC, &rel, sizeof(rel), sizeof(rel)) < 0)
        abort(); /* whatever the partner said, the release must work */
    if (fz_punlink_all(p, ctl) < 0)
        abort();
    fz_halt();
    return 0;
}
