/*
 * The repeating head-instance statistics display, run in-process against a
 * machine on the virtual clock: the command's own sleeps move the clock, so
 * frames injected by a callout land between two samples deterministically.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <lw/kernel.h>
#include <lwuser.h>
#include <sys/ddi.h>
#include <sys/dlpi.h>
#include <sys/trunk.h>

#include "aggcfg.h"
#include "aggcfg_child.h"
#include "backend.h"
#include "host.h"
#include "lwinproc.h"

namespace
{

/* Ten 1000-byte frames arrive on zna0. */
void inject(void *)
{
    static uint8_t frame[1000] = {2, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 9, 0x08, 0x00};
    for (int i = 0; i < 10; i++)
        lwbe_inject("zna0", frame, sizeof(frame));
}

/* The operator's interrupt. */
void interrupt(void *)
{
    kill(getpid(), SIGINT);
}

/* zna0 and zna1 become a trunk headed by zna0, straight through the driver. */
int setup_trunk(void)
{
    int fd = lw_open("/dev/zna", O_RDWR);
    if (fd < 0)
        return -1;
    uint32_t attach[2] = {DL_ATTACH_REQ, 0};
    struct strbuf ctl = {0, sizeof(attach), (char *)attach};
    static uint32_t ack[64];
    struct strbuf rctl = {sizeof(ack), 0, (char *)ack};
    int flags = 0;
    if (putmsg(fd, &ctl, nullptr, 0) < 0 || getmsg(fd, &rctl, nullptr, &flags) < 0 ||
        ack[0] != DL_OK_ACK)
        return -1;
    static struct trunk_req rq;
    memset(&rq, 0, sizeof(rq));
    rq.trq_magic = TRUNK_MAGIC;
    rq.trq_cmd = TR_CMD_SETUP;
    rq.trq_policy = 1;
    for (int i = 0; i < TR_MAXMEMBERS; i++)
        rq.trq_members[i] = i < 2 ? i : -1;
    struct strioctl sio = {TRUNK_IOC, INFTIM, (int)sizeof(rq), (char *)&rq};
    if (lw_ioctl(fd, I_STR, &sio) < 0 || rq.trq_status != 0)
        return -1;
    return lw_close(fd);
}

void print_console(void)
{
    static char buf[8192];
    lw_console_read(buf, sizeof(buf));
    fputs(buf, stderr);
}

/*
 * Samples at 0, 1, 2, 3 and 4 seconds; frames come before the first and at
 * 1.5 s, the interrupt at 4.5 s.  The first table has no throughput line,
 * nor the second (no new bytes, no peak yet); the third shows the new peak;
 * the fourth and fifth no new bytes against that peak.
 */
TEST(TrPrstats, ThroughputLineFromTheSecondSampleOn)
{
    child_result r = run_child([] {
        std::string err;
        if (lw_inproc_start("nic zna 0 trace=1\nnic zna 1\n", &err) != 0) {
            fprintf(stderr, "%s\n", err.c_str());
            _exit(3);
        }
        if (setup_trunk() != 0)
            _exit(4);
        /* Traffic before the first sample: the display starts from a total. */
        inject(nullptr);
        lwh_settle();
        lw_console_clear();
        atexit(print_console);
        timeout(inject, nullptr, 150);
        timeout(interrupt, nullptr, 450);
        char w0[] = "-stats", w1[] = "0", w2[] = "device=zna", w3[] = "interval=1";
        char *words[] = {w0, w1, w2, w3, nullptr};
        tr_process_args(4, words);
        _exit(5);
    });
    ASSERT_EQ(r.status, 0) << r.err;

    const std::string head = "   \n(Aggregate Throughput(Mb/sec):";
    const std::string peak =
        head + "     0.08(New Peak)     0.08(Past Peak) 100.00%(New/Past))\n\n";
    const std::string idle =
        head + "     0.00(New Peak)     0.08(Past Peak)   0.00%(New/Past))\n\n";
    size_t first = r.out.find(peak);
    ASSERT_NE(first, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Aggregate"), first + head.find("Aggregate"));
    size_t second = r.out.find(idle, first);
    ASSERT_NE(second, std::string::npos) << r.out;
    EXPECT_NE(r.out.find(idle, second + 1), std::string::npos) << r.out;

    /* Five tables; the first and the third show the ten frames of zna0. */
    int tables = 0;
    for (size_t p = r.out.find("\nName "); p != std::string::npos; p = r.out.find("\nName ", p + 1))
        tables++;
    EXPECT_EQ(tables, 5);
    EXPECT_NE(r.out.find("zna0   10           0      0"), std::string::npos) << r.out;

    /* The interrupt unregistered before the command ended. */
    EXPECT_TRUE(r.err.ends_with("zna0: TRUNK_IOC 252\n")) << r.err;
}

} // namespace
