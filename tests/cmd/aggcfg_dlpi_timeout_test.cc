/*
 * aggcfg against a DLPI provider that never answers: the attach of a member
 * through the stuck style-2 node /dev/zstuck waits for its acknowledgement
 * until the alarm rings.  The command then says so and ends with status 1
 * from its own code, and the link it had already made beneath the
 * multiplexor is undone over the same connection to the host.
 *
 * The test rings the alarm itself (SIGALRM to the command) once the command
 * waits for the acknowledgement, rather than waiting its 15 seconds: the
 * provider has the request, the command catches SIGALRM and it sits in a
 * read (/proc says both).  Where /proc does not say, the command's own alarm
 * rings.
 */
#include "harness.h"
#include "zecho.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>

#include <fstream>
#include <sstream>
#include <string>

namespace
{

std::string hex(int v)
{
    char buf[16];
    snprintf(buf, sizeof(buf), "0x%x", v);
    return buf;
}

/* Whether the process catches SIGALRM and is blocked in a read; false when /proc does not say. */
bool waits_in_read_with_alarm(pid_t pid)
{
    std::ifstream st("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    bool caught = false;
    while (std::getline(st, line)) {
        if (line.rfind("SigCgt:", 0) == 0)
            caught = (strtoull(line.c_str() + 7, nullptr, 16) >> (SIGALRM - 1) & 1) != 0;
    }
    std::ifstream sc("/proc/" + std::to_string(pid) + "/syscall");
    long nr = -1;
    return caught && (sc >> nr) && nr == SYS_read;
}

/* Polls for the wait above, for at most seconds; false when it was not seen. */
bool wait_for_read(pid_t pid, int seconds)
{
    for (int left = seconds * 1000; left > 0; left--) {
        if (waits_in_read_with_alarm(pid))
            return true;
        struct timespec ms = {0, 1000000};
        nanosleep(&ms, nullptr);
    }
    return false;
}

/*
 * Reads the child's standard error until it closes (the child ended), for at
 * most the given seconds of real time: a hang fails the test, not the suite.
 */
bool ends_within(lw_child *c, int seconds, std::string *keep)
{
    struct pollfd p = {c->err, POLLIN, 0};
    char buf[4096];
    for (int left = seconds * 10; left > 0; left--) {
        if (poll(&p, 1, 100) == 1) {
            ssize_t n = read(c->err, buf, sizeof(buf));
            if (n <= 0)
                return true; /* its standard error closed: it has ended */
            keep->append(buf, (size_t)n);
        }
    }
    return false;
}

TEST(AggcfgDlpiTimeout, StuckAttachEndsWithTheTimeoutAndUndoesTheLinks)
{
    LwHost host("arch i386\nnic zecho 0 mac=2:0:0:0:0:1\n");
    ASSERT_TRUE(host.started()) << host.start_error();

    /* zecho0 has its own node and is linked; zstuck0 has none and is attached through /dev/zstuck.
     */
    lw_child c = host.start(
        {"aggcfg", "-setup", "1", "device=zecho", "members=0", "device=zstuck", "members=0"});
    ASSERT_GT(c.pid, 0);
    lw_run_result w = host.run({"lwprobe", "open", "e", "/dev/zecho0", "ioctl", "e",
                                hex(ZECHO_IOC_SWALLOWED), "ioctl", "e", hex(ZECHO_IOC_STREAMS)});
    /* The attach is swallowed; zecho0 linked, the stuck stream and the probe's are open. */
    EXPECT_EQ(w.out, "ioctl 1\nioctl 3\n") << w.err;

    if (wait_for_read(c.pid, 5)) {
        ASSERT_EQ(kill(c.pid, SIGALRM), 0);
    }
    std::string err;
    if (!ends_within(&c, 30, &err)) {
        kill(c.pid, SIGKILL);
        lw_finish(&c);
        FAIL() << "aggcfg did not end after its time-out";
    }
    lw_run_result r = lw_finish(&c);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(err + r.err, "sigalrm:  TIMEOUT\n");
    w = host.run({"lwprobe", "open", "e", "/dev/zecho0", "ioctl", "e", hex(ZECHO_IOC_STREAMS)});
    /* Only the probe's own stream: zecho0 left the multiplexor and was closed. */
    EXPECT_EQ(w.out, "ioctl 1\n") << w.err;
    EXPECT_EQ(host.console().find("WARNING"), std::string::npos) << host.console();
}

} // namespace
