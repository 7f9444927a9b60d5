// Halting a machine with modules still loaded, and booting another in the
// same process: the halt unloads what it can and counts what a module left
// behind, and a module loaded again starts from clean globals.
#include "aggr_request.h"
#include "harness.h"

#include <sys/aggr.h>
#include <sys/dlpi.h>
#include <sys/kmem.h>
#include <sys/modctl.h>
#include <sys/stropts.h>

#include <string.h>
#include <unistd.h>

#include "host.h"
#include "spmux.h"
#include "zecho.h"

namespace
{

/* A misc module that keeps an allocation; its _fini frees it, or forgets, or refuses. */
enum fini_mode { FINI_FREES, FINI_FORGETS, FINI_REFUSES };
fini_mode Fini_mode = FINI_FREES;
void *Held_buf;
struct modlmisc held_modlmisc = {&mod_miscops, "halt test module"};
struct modlinkage held_modlinkage = {MODREV_1, {&held_modlmisc, nullptr}};
int held_init()
{
    Held_buf = kmem_zalloc(64, KM_SLEEP);
    return mod_install(&held_modlinkage);
}
int held_fini()
{
    if (Fini_mode == FINI_REFUSES)
        return EBUSY;
    int r = mod_remove(&held_modlinkage);
    if (r == 0 && Fini_mode == FINI_FREES)
        kmem_free(Held_buf, 64);
    return r;
}
int held_info(struct modinfo *mi)
{
    return mod_info(&held_modlinkage, mi);
}
const struct lw_module held_module = {"held", held_init, held_fini, held_info};

TEST(Halt, MemoryALoadedModuleLeavesBehindIsALeak)
{
    struct {
        fini_mode mode;
        int leaks;
        const char *warning; /* the console's line, "" for none */
    } cases[] = {
        /* An orderly unload at halt: nothing left. */
        {FINI_FREES, 0, ""},
        /* Its _fini accepted and left 64 bytes. */
        {FINI_FORGETS, 1,
         "WARNING: lw_halt: module held left 64 bytes in 1 allocations and 0 "
         "kstats behind\n"},
        /* Still in use: what it holds is held memory all the same. */
        {FINI_REFUSES, 1,
         "WARNING: lw_halt: module held refused to unload and holds 64 bytes "
         "in 1 allocations and 0 kstats\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        Fini_mode = c.mode;
        ASSERT_EQ(0, lw_boot(nullptr));
        ASSERT_EQ(0, lw_modload(&held_module));
        EXPECT_EQ(c.leaks, lw_halt());
        std::string con = lwt::console();
        EXPECT_EQ(con.find("WARNING") == std::string::npos, c.leaks == 0) << con;
        if (c.leaks != 0) {
            EXPECT_NE(con.find(c.warning), std::string::npos) << con;
        }
    }
    Fini_mode = FINI_FREES;
}

TEST(Halt, SpmuxLoadedAgainAfterAHaltWithOpenStreamsStartsClean)
{
    lwt::boot();
    ASSERT_EQ(0, lwt::load_attach(&spmux_module));
    lwt::Stream a, b;
    ASSERT_EQ(0, a.open("/dev/spmux"));
    ASSERT_EQ(0, b.open("/dev/spmux"));
    a.release();
    b.release();
    /*
     * spmux refuses to go with two streams open: the halt counts what they
     * hold and frees it wholesale.
     */
    EXPECT_EQ(1, lw_halt());
    EXPECT_EQ(lwt::console_count("WARNING: lw_halt: module spmux refused to unload"), 1);

    lwt::boot();
    ASSERT_EQ(0, lwt::load_attach(&spmux_module));
    EXPECT_EQ(spmux::Strlstp, nullptr);
    lwt::Stream c;
    ASSERT_EQ(0, c.open("/dev/spmux"));
    EXPECT_EQ(0u, c.minor()) << "the lowest minor is free in the new machine";
    EXPECT_EQ(0, c.close());
    lwt::finish();
}

/* Work a wire's reader would queue after the halt: it must run nowhere. */
int Late_runs;
void late_work(void *)
{
    Late_runs++;
}

/* An LACP aggregation of key over one znd instance, linked as aggcfg links it. */
void lacp_aggr(lwt::Stream &ctl, int key, int inst)
{
    lwt::Stream lower;
    ASSERT_EQ(0, lower.open("/dev/znd"));
    dl_attach_req_t ar = {DL_ATTACH_REQ, (t_uscalar_t)inst};
    ASSERT_EQ(0, lower.putmsg(&ar, sizeof(ar), nullptr, -1));
    ASSERT_EQ((uint32_t)DL_OK_ACK, lower.getmsg(0, 8192, 65536, false).prim());
    int muxid = -1;
    ASSERT_EQ(0, ctl.plink(lower, &muxid));
    lower.close();
    aggr_req r = aggr_request(AGGR_IOC_SETAGGR, key);
    r.lacp_mode = AGGR_LACP_ACTIVE;
    r.periodic_timer = 1;
    r.count = 1;
    r.instance[0] = inst;
    snprintf(r.device[0], sizeof(r.device[0]), "znd");
    r.muxid[0] = muxid;
    ASSERT_EQ(0, ctl.ioctl(AGGR_IOC, &r, sizeof(r), sizeof(r)));
}

/*
 * The host's machine, threaded on the real clock, halted with its users'
 * streams still open and LACP running over a cable, then booted again in
 * the same process: the second machine loads, opens and holds exactly what
 * the first did, and nothing queued after the first halt runs in it.
 */
TEST(Halt, ThreadedMachineBootedAgainStartsClean)
{
    Late_runs = 0;
    int first_leaks = -1;
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        lwh_conf hc;
        std::string err;
        hc.c_console = "none";
        ASSERT_EQ(0, lwh_conf_parse("nic znd 0 backend=cable:c0\nnic znd 1 backend=cable:c0\n"
                                    "nic zecho 0\n",
                                    "reboot", &hc, &err))
            << err;
        ASSERT_EQ(0, lwh_machine_start(&hc, true, &err)) << err;
        lwt::Stream ctl, echo;
        ASSERT_EQ(0, ctl.open("/dev/spmux"));
        lacp_aggr(ctl, 1, 0);
        lacp_aggr(ctl, 2, 1);
        ASSERT_EQ(0, echo.open("/dev/zecho0"));
        int rval = -1;
        EXPECT_EQ(0, echo.ioctl(ZECHO_IOC_STREAMS, nullptr, 0, 0, nullptr, INFTIM, nullptr, &rval));
        EXPECT_EQ(1, rval) << "zecho counts a stream of the machine before";
        /* Upper streams come and go while the ports' LACP runs beneath. */
        for (int k = 0; k < 10; k++) {
            lwt::Stream s;
            ASSERT_EQ(0, s.open("/dev/spmux"));
            EXPECT_EQ(0, s.close());
            usleep(10000);
        }
        /* Left open: spmux and zecho refuse to unload, and the halt frees them. */
        ctl.release();
        echo.release();
        int leaks = lwh_machine_stop();
        EXPECT_GT(leaks, 0);
        if (round == 0)
            first_leaks = leaks;
        EXPECT_EQ(first_leaks, leaks);
        EXPECT_EQ(ENXIO, lw_defer(late_work, nullptr, nullptr));
    }
    EXPECT_EQ(0, Late_runs);
}

} // namespace
