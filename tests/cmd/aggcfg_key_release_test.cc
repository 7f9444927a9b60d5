/*
 * aggcfg -release on the real binary against a host: the aggregation goes,
 * its links leave the multiplexor, and IP comes off exactly the links that
 * had it, by the interface configuration program.
 */
#include "aggcfg_key.h"

namespace
{

using keytest::conf_block;
using keytest::setup_text;

class KeyRelease : public keytest::KeyCmd
{
};

const std::string Nics = "nic znd 0 mac=2:0:0:d:0:0\nnic znd 1 mac=2:0:0:d:0:1\n"
                         "nic znd 2 mac=2:0:0:d:0:2\n";

/*
 * IPv4 on znd0 and IPv6 on znd1 only: the release runs "ifconfig znd0
 * unplumb" and "ifconfig znd1 inet6 unplumb" and nothing else (the program
 * would complain on the shared standard error about an interface that is
 * not plumbed).
 */
TEST_F(KeyRelease, UnlinksAndUnplumbsWhatIsPlumbed)
{
    boot(Nics);
    ok({"-setup", "5", "device=znd", "members=0,1,2"});
    ASSERT_EQ(host->run({"ifconfig", "znd0", "plumb"}).status, 0);
    ASSERT_EQ(host->run({"ifconfig", "znd1", "inet6", "plumb"}).status, 0);

    EXPECT_EQ(ok({"-release", "5"}), "");
    EXPECT_EQ(host->run({"ifconfig", "-a"}).out, "");
    EXPECT_EQ(ok({"-conf"}), "\n");
    /* Out of the multiplexor: the same links make a new aggregation. */
    EXPECT_EQ(ok({"-setup", "6", "device=znd", "members=2,1,0"}),
              setup_text(6, {"znd2", "znd1", "znd0"}));
}

TEST_F(KeyRelease, ReleaseTakesNoWordAfterItsKey)
{
    boot(Nics);
    ok({"-setup", "5", "device=znd", "members=0"});
    lw_run_result r = ag({"-release", "5", "x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, usage_after(""));
    EXPECT_EQ(ok({"-conf"}),
              conf_block(5, 1, "2:0:0:d:0:0",
                         {"znd0    2:0:0:d:0:0         1000    full     up    enb    "}) +
                  "\n");

    r = ag({"-release"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, usage_after("key not specified"));
}

/* No aggregation of that key: the multiplexor refuses, nothing is unlinked. */
TEST_F(KeyRelease, ReleaseOfNothing)
{
    boot(Nics);
    ok({"-setup", "5", "device=znd", "members=0"});
    lw_run_result r = ag({"-release", "7"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, cmd + ": ioctl failed: Invalid argument\n");
    EXPECT_NE(ok({"-conf"}), "\n");
}

/* Without IP the release says so and still releases. */
TEST_F(KeyRelease, WithoutIpDevices)
{
    boot("modules linkset spmux znd\n" + Nics);
    ok({"-setup", "5", "device=znd", "members=0,1"});
    lw_run_result r = ag({"-release", "5"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, cmd + ": /dev/ip open failed: No such file or directory\n" + cmd +
                         ": /dev/ip6 open failed: No such file or directory\n");
    EXPECT_EQ(ok({"-conf"}), "\n");
}

} // namespace
