// The in-process transport: a command's code in the test's own process
// against a machine booted there, through the same dispatcher as the socket.
#include "backend.h"
#include "lwinproc.h"
#include "lwtransport.h"
#include "lwuser.h"
#include "zecho.h"

#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/sockio.h>

#include <errno.h>
#include <fcntl.h>

namespace
{

// Boots a machine inside the test process and calls the user-level library directly: opens,
// ioctls, kstats, spawned programs and sleep. SetUp starts the machine with one zecho and one znd
// NIC, and TearDown stops it, so no state passes from one test to the next. Descriptors of the
// machine and ordinary files go through the same lw_ calls, and the tests check that the two are
// told apart.
class Inproc : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::string err;
        ASSERT_EQ(lw_inproc_start("arch i386\nmodule zmux\n"
                                  "nic zecho 0 mac=2:0:0:0:0:2a mtu=9000\n"
                                  "nic znd 0 notify=0x1f style1=1\n",
                                  &err),
                  0)
            << err;
    }
    // A nonzero result fails the test that has just run, even if its body passed.
    void TearDown() override { EXPECT_EQ(lw_inproc_stop(), 0) << "kernel leaks"; }

    int str_ioctl(int fd, int cmd, int arg = 0)
    {
        // The timeout of -1 means wait without limit. The argument is a local copy, so data
        // written back into it is lost to the caller, who sees only the return value.
        struct strioctl sio = {cmd, -1, (int)sizeof(arg), (char *)&arg};
        return lw_ioctl(fd, I_STR, &sio);
    }
};

TEST_F(Inproc, DevicesLinksKstatsAndSysinfoAsOverTheSocket)
{
    char arch[16];
    // The count includes the terminating NUL: four characters of "i386" plus one.
    EXPECT_EQ(lw_sysinfo(SI_ARCHITECTURE, arch, sizeof(arch)), 5);
    EXPECT_STREQ(arch, "i386");

    int m = lw_open("/dev/zmux", O_RDWR);
    int e = lw_open("/dev/zecho0", O_RDWR);
    ASSERT_TRUE(lw_is_machine_fd(m) && lw_is_machine_fd(e));
    // A persistent link outlives the descriptor it was made through, so both streams can be closed
    // below. The returned id is then what is needed to remove it.
    int muxid = lw_ioctl(m, I_PLINK, e);
    EXPECT_GT(muxid, 0);
    EXPECT_EQ(lw_close(e), 0);
    EXPECT_EQ(lw_close(m), 0);
    EXPECT_EQ(lw_close(m), -1);
    EXPECT_EQ(errno, EBADF);

    // A new process finds the persistent link and removes it.
    lw_inproc_new_process();
    m = lw_open("/dev/zmux", O_RDWR);
    EXPECT_EQ(str_ioctl(m, ZMUX_IOC_LINKS), 1);
    EXPECT_EQ(lw_ioctl(m, I_PUNLINK, muxid), 0);
    EXPECT_EQ(str_ioctl(m, ZMUX_IOC_LINKS), 0);
    // The id died with the link, so a second removal must fail and not hit something else.
    EXPECT_EQ(lw_ioctl(m, I_PUNLINK, muxid), -1);
    EXPECT_EQ(errno, EINVAL);

    kstat_ctl_t *kc = kstat_open();
    ASSERT_NE(kc, nullptr);
    kstat_t *ksp = kstat_lookup(kc, "zecho", 0, "zecho0");
    ASSERT_NE(ksp, nullptr);
    // The values have to be read in before kstat_data_lookup can find a named one.
    ASSERT_NE(kstat_read(kc, ksp, nullptr), -1);
    kstat_named_t *kn = (kstat_named_t *)kstat_data_lookup(ksp, "crc_err");
    ASSERT_NE(kn, nullptr);
    EXPECT_EQ(kn->data_type, KSTAT_DATA_UINT32);
    EXPECT_EQ(kstat_data_lookup(ksp, "nonesuch"), nullptr);
    // The null name matches any name, so it is instance 5 that does not exist.
    EXPECT_EQ(kstat_lookup(kc, "zecho", 5, nullptr), nullptr);
    EXPECT_EQ(errno, ENOENT);
    kstat_close(kc);
}

TEST_F(Inproc, NicConfigurationReachesTheDriverSide)
{
    const lwnic_conf_t *nc = lwnic_lookup("zecho", 0);
    ASSERT_NE(nc, nullptr);
    // MAC and MTU come from the configuration in SetUp; speed 1000 and backend "none" are not
    // given there and so check the defaults.
    EXPECT_EQ(nc->nc_mac[5], 0x2a);
    EXPECT_EQ(nc->nc_mtu, 9000u);
    EXPECT_EQ(nc->nc_speed, 1000u);
    EXPECT_STREQ(nc->nc_backend, "none");
    EXPECT_EQ(lwnic_option(nc, "mtu"), nullptr); // the host's own keys are not options
    nc = lwnic_lookup("znd", 0);
    ASSERT_NE(nc, nullptr);
    EXPECT_STREQ(lwnic_option(nc, "notify"), "0x1f");
    EXPECT_STREQ(lwnic_option(nc, "style1"), "1");
}

TEST_F(Inproc, StrioctlCopiesBackNoMoreThanTheCallerSent)
{
    int e = lw_open("/dev/zecho0", O_RDWR);
    char buf[8] = "abcdefg";
    // Only 3 of the 8 bytes are offered. The echo may write back "abc" and nothing more, so the
    // text behind it, "defg", has to survive.
    struct strioctl sio = {ZECHO_IOC_ECHO, -1, 3, buf};
    EXPECT_EQ(lw_ioctl(e, I_STR, &sio), 3);
    EXPECT_EQ(sio.ic_len, 3);
    EXPECT_STREQ(buf, "abcdefg");
    // A negative length is refused before it can be taken for a size.
    sio = {ZECHO_IOC_ECHO, -1, -1, buf};
    EXPECT_EQ(lw_ioctl(e, I_STR, &sio), -1);
    EXPECT_EQ(errno, EINVAL);
    // Real files are not streams of the machine.
    int f = lw_open("/proc/self/status", O_RDONLY);
    ASSERT_GE(f, 0);
    EXPECT_FALSE(lw_is_machine_fd(f));
    EXPECT_EQ(lw_ioctl(f, I_STR, &sio), -1);
    EXPECT_EQ(errno, ENOTTY);
    // On a descriptor that is not a stream putmsg reports ENOSTR, whereas the ioctl above reports
    // ENOTTY.
    struct strbuf c = {0, 0, nullptr};
    EXPECT_EQ(putmsg(f, &c, nullptr, 0), -1);
    EXPECT_EQ(errno, ENOSTR);
    EXPECT_EQ(lw_close(f), 0);
    lw_close(e);
}

TEST_F(Inproc, InterfaceProgramRunsInProcessAndSleepMovesTheVirtualClock)
{
    char *plumb[] = {(char *)"ifconfig", (char *)"zecho0", (char *)"plumb", nullptr};
    EXPECT_EQ(lw_spawn("/sbin/ifconfig", plumb), 0);
    int ip = lw_open("/dev/ip", O_RDWR);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strcpy(ifr.ifr_name, "zecho0");
    EXPECT_EQ(lw_ioctl(ip, SIOCGIFFLAGS, &ifr), 0);
    // ifr_flags is a signed short, so the cast keeps a set top bit from turning into a negative
    // int. The value 842 lacks the lowest bit because the interface is plumbed but not up.
    EXPECT_EQ((unsigned short)ifr.ifr_flags, 0x842);
    lw_close(ip);
    char *again[] = {(char *)"ifconfig", (char *)"zecho0", (char *)"plumb", nullptr};
    // The result has the form of a wait status, with the exit code in the second byte: exit 1
    // gives 256. A program that does not exist gives -1 instead, as checked next.
    EXPECT_EQ(lw_spawn("/sbin/ifconfig", again), 1 << 8);
    char *none[] = {(char *)"frobnicate", nullptr};
    EXPECT_EQ(lw_spawn("/sbin/frobnicate", none), -1);

    time_t t0 = lw_time(nullptr);
    EXPECT_EQ(lw_sleep(3), 0u);
    // Exactly three seconds, without tolerance: the sleep itself moves the virtual clock, and
    // nothing else does.
    EXPECT_EQ(lw_time(nullptr), t0 + 3);
}

} // namespace
