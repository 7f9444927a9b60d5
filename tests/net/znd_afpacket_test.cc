/*
 * Two znd instances bound through AF_PACKET to the two ends of a veth pair,
 * in a network namespace the test makes for itself: frames pass both ways
 * between upper streams, and the link state follows the interface's carrier.
 *
 * The namespace is made by a child process (unshare), so it goes away with
 * it whatever happens.  Without root, or where namespaces or veth cannot be
 * made, the test is skipped and says why.
 */
#include <gtest/gtest.h>

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <lw/kernel.h>
#include <lw/strhead.h>
#include <sys/ddi.h>
#include <sys/dlpi.h>
#include <sys/kerrno.h>

#include "backend.h"
#include "znd_ctl.h"

// The test forks, and the child does the work in run_child: it builds the network, boots lw with
// two znd instances, sends a frame each way and then watches the link notifications. A failed
// check there ends the child through child_exit, which writes the reason to a pipe. The parent
// reads that text, waits for the child and turns its exit status into a pass, a skip or a failure.
// The helpers speak DLPI over lw_sh_t streams, and a stream has to come from bound before send_to
// or receive can use it.
extern const struct lw_module linkset_module;

namespace
{

enum { SKIP = 77 };

// The first byte, 2, marks a locally administered unicast address. These go to the znd instances
// through nc_mac; no command here sets them on lwa or lwb.
const uint8_t MacA[6] = {2, 0, 0, 0x11, 0, 0};
const uint8_t MacB[6] = {2, 0, 0, 0x11, 0, 1};

/* What failed in the child, for the parent's report. */
int Report_fd = -1;

[[noreturn]] void child_exit(int code, const char *why)
{
    if (why != nullptr && Report_fd >= 0)
        (void)!write(Report_fd, why, strlen(why));
    // _exit skips the atexit handlers and stdio buffers inherited at the fork, so the parent's
    // pending output is not written twice.
    _exit(code);
}

// Stands in for gtest's assertions, whose results would stay in the child's memory.
#define CHILD_CHECK(cond)                                                                          \
    do {                                                                                           \
        if (!(cond))                                                                               \
            child_exit(1, "failed: " #cond);                                                       \
    } while (0)

// Opens a stream, attaches it to the ppa and binds it to the sap, taking the reply to each request
// before going on. The caller closes the stream.
lw_sh_t *bound(int ppa, uint32_t sap)
{
    lw_sh_t *sh = nullptr;
    CHILD_CHECK(lw_sh_open("/dev/znd", LW_FREAD | LW_FWRITE, kcred, &sh) == 0);
    uint8_t buf[256];
    struct strbuf rc = {sizeof(buf), 0, (char *)buf};
    int flags = 0, more = 0;

    dl_attach_req_t ar = {DL_ATTACH_REQ, (t_uscalar_t)ppa};
    struct strbuf c = {0, sizeof(ar), (char *)&ar};
    CHILD_CHECK(lw_sh_putmsg(sh, &c, nullptr, 0, 0, nullptr) == 0);
    // The attach's reply has to be taken off here, or the next lw_sh_getmsg would return it in
    // place of the bind's.
    CHILD_CHECK(lw_sh_getmsg(sh, &rc, nullptr, &flags, &more, 0, 5 * hz, nullptr) == 0);
    dl_bind_req_t br;
    memset(&br, 0, sizeof(br));
    br.dl_primitive = DL_BIND_REQ;
    br.dl_sap = sap;
    br.dl_service_mode = DL_CLDLS;
    c = {0, sizeof(br), (char *)&br};
    CHILD_CHECK(lw_sh_putmsg(sh, &c, nullptr, 0, 0, nullptr) == 0);
    rc.len = 0;
    CHILD_CHECK(lw_sh_getmsg(sh, &rc, nullptr, &flags, &more, 0, 5 * hz, nullptr) == 0);
    uint32_t prim;
    memcpy(&prim, buf, 4);
    CHILD_CHECK(prim == DL_BIND_ACK);
    return sh;
}

void send_to(lw_sh_t *sh, const uint8_t *dst, const std::string &text)
{
    uint8_t b[sizeof(dl_unitdata_req_t) + 8];
    dl_unitdata_req_t ur;
    memset(&ur, 0, sizeof(ur));
    ur.dl_primitive = DL_UNITDATA_REQ;
    ur.dl_dest_addr_length = 8;
    ur.dl_dest_addr_offset = sizeof(ur);
    memcpy(b, &ur, sizeof(ur));
    // The destination is six MAC bytes and then the SAP in network order, 08 00, the same 0x0800
    // that both streams are bound to.
    memcpy(b + sizeof(ur), dst, 6);
    b[sizeof(ur) + 6] = 0x08;
    b[sizeof(ur) + 7] = 0x00;
    struct strbuf c = {0, sizeof(b), (char *)b};
    struct strbuf d = {0, (int)text.size(), (char *)text.data()};
    CHILD_CHECK(lw_sh_putmsg(sh, &c, &d, 0, 0, nullptr) == 0);
}

/* The data of the next DL_UNITDATA_IND, waiting at most 5 seconds. */
std::string receive(lw_sh_t *sh)
{
    uint8_t cbuf[256];
    char dbuf[2048];
    for (;;) {
        struct strbuf c = {sizeof(cbuf), 0, (char *)cbuf};
        struct strbuf d = {sizeof(dbuf), 0, dbuf};
        int flags = 0, more = 0;
        // A timeout and a frame without data both give an empty string, so callers compare with
        // text that is not empty. The wait starts again after each message passed over.
        if (lw_sh_getmsg(sh, &c, &d, &flags, &more, 0, 5 * hz, nullptr) != 0)
            return "";
        uint32_t prim;
        memcpy(&prim, cbuf, 4);
        if (prim == DL_UNITDATA_IND)
            return std::string(dbuf, d.len > 0 ? (size_t)d.len : 0);
    }
}

/*
 * The primitive of the next message and its second word (the event of a
 * DL_NOTIFY_IND), waiting at most 5 seconds; primitive 0 when none came.
 */
std::pair<uint32_t, uint32_t> next_msg(lw_sh_t *sh)
{
    uint8_t cbuf[256];
    struct strbuf c = {sizeof(cbuf), 0, (char *)cbuf};
    int flags = 0, more = 0;
    // Unlike receive, this passes over nothing, so callers can check the exact order of messages.
    if (lw_sh_getmsg(sh, &c, nullptr, &flags, &more, 0, 5 * hz, nullptr) != 0 || c.len < 8)
        return {0, 0};
    uint32_t w[2];
    memcpy(w, cbuf, 8);
    return {w[0], w[1]};
}

int sh(const char *cmd)
{
    std::string quiet = std::string(cmd) + " >/dev/null 2>&1";
    return system(quiet.c_str());
}

[[noreturn]] void run_child()
{
    // This comes before the ip commands because the shells that sh starts inherit the namespace;
    // lwa and lwb are then made inside it and not on the host.
    if (unshare(CLONE_NEWNET) != 0)
        child_exit(SKIP, "cannot make a network namespace (unshare)");
    if (sh("ip link add lwa type veth peer name lwb") != 0)
        child_exit(SKIP, "cannot make a veth pair (ip link add ... type veth)");
    // Set before the links go up, so that the kernel does not put IPv6 frames of its own on the
    // pair.
    sh("sysctl -w net.ipv6.conf.lwa.disable_ipv6=1");
    sh("sysctl -w net.ipv6.conf.lwb.disable_ipv6=1");
    CHILD_CHECK(sh("ip link set lwa up") == 0 && sh("ip link set lwb up") == 0);

    struct lw_boot_opts opts;
    memset(&opts, 0, sizeof(opts));
    opts.sched = LW_SCHED_THREADED;
    opts.clock = LW_CLOCK_REAL;
    CHILD_CHECK(lw_boot(&opts) == 0);
    const char *ifs[2] = {"lwa", "lwb"};
    for (int i = 0; i < 2; i++) {
        lwnic_conf_t nc;
        memset(&nc, 0, sizeof(nc));
        snprintf(nc.nc_driver, sizeof(nc.nc_driver), "znd");
        nc.nc_instance = i;
        memcpy(nc.nc_mac, i == 0 ? MacA : MacB, 6);
        nc.nc_speed = 10000;
        nc.nc_mtu = 1500;
        nc.nc_link_up = 1;
        snprintf(nc.nc_backend, sizeof(nc.nc_backend), "afpacket:%s", ifs[i]);
        CHILD_CHECK(lwnic_add(&nc) == 0);
    }
    const char *why = nullptr;
    if (lwbe_start(LWBE_DRIVE_THREAD, &why) != 0)
        child_exit(1, why != nullptr ? why : "lwbe_start failed");
    CHILD_CHECK(lw_modload(&linkset_module) == 0);
    CHILD_CHECK(lw_modload(&znd_module) == 0);
    CHILD_CHECK(lw_attach("znd", 0) == 0);
    CHILD_CHECK(lw_attach("znd", 1) == 0);

    lw_sh_t *a = bound(0, 0x0800);
    lw_sh_t *b = bound(1, 0x0800);
    send_to(a, MacB, "from a to b");
    CHILD_CHECK(receive(b) == "from a to b");
    send_to(b, MacA, "and back");
    CHILD_CHECK(receive(a) == "and back");

    /* The carrier follows the interface: taking the peer down is seen here. */
    dl_notify_req_t nr = {DL_NOTIFY_REQ, DL_NOTE_LINK_UP | DL_NOTE_LINK_DOWN, 0};
    struct strbuf c = {0, sizeof(nr), (char *)&nr};
    CHILD_CHECK(lw_sh_putmsg(a, &c, nullptr, 0, 0, nullptr) == 0);
    // Three messages are expected in this order: the acknowledgement, the present state as a link
    // up although nothing has changed, and a link down once lwb is taken down.
    CHILD_CHECK(next_msg(a).first == DL_NOTIFY_ACK);
    CHILD_CHECK(next_msg(a) == std::make_pair((uint32_t)DL_NOTIFY_IND, (uint32_t)DL_NOTE_LINK_UP));
    CHILD_CHECK(sh("ip link set lwb down") == 0);
    CHILD_CHECK(next_msg(a) ==
                std::make_pair((uint32_t)DL_NOTIFY_IND, (uint32_t)DL_NOTE_LINK_DOWN));

    // Teardown runs the setup backwards: streams, znd, linkset, the backend and last lw itself.
    lw_sh_close(a);
    lw_sh_close(b);
    lw_run();
    CHILD_CHECK(lw_modunload("znd") == 0);
    CHILD_CHECK(lw_modunload("linkset") == 0);
    lwbe_stop();
    lw_halt();
    child_exit(0, nullptr);
}

TEST(ZndAfPacket, FramesCrossAVethPairBothWays)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: AF_PACKET sockets and network namespaces";
    if (access("/usr/sbin/ip", X_OK) != 0 && access("/sbin/ip", X_OK) != 0 &&
        access("/usr/bin/ip", X_OK) != 0)
        GTEST_SKIP() << "needs the ip command (iproute2) to make the veth pair";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        Report_fd = fds[1];
        run_child();
    }
    // Closed before the read: while the parent held a write end, a child that ended without
    // writing would give no end of file and the read would block for ever.
    close(fds[1]);
    char why[512] = {0};
    ssize_t n = read(fds[0], why, sizeof(why) - 1);
    (void)n;
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died: " << why;
    if (WEXITSTATUS(status) == SKIP)
        GTEST_SKIP() << why;
    EXPECT_EQ(WEXITSTATUS(status), 0) << why;
}

} // namespace
