/*
 * aggcfg -conf [lacp] on the real binary against a host: every aggregation
 * of spmux with its links, and with lacp the LACP state of each link, in the
 * display's exact columns, without LACP and with two aggregations of one
 * machine cabled to each other and running LACP.
 */
#include "aggcfg_key.h"

namespace
{

using keytest::conf_block;

const std::string LacpHead =
    "\nName   Pri     Prt/Pri  sync  mode  timeout  coll/dist  cfg  state  "
    "delay(us)\n"
    "----   ---     -------  ----  ----  -------  ---------  ---  -----  "
    "---------\n";

class KeyConf : public keytest::KeyCmd
{
};

TEST_F(KeyConf, NoAggregationIsOneEmptyLine)
{
    boot("nic znd 0\n");
    EXPECT_EQ(ok({"-conf"}), "\n");
    EXPECT_EQ(ok({"-conf", "lacp"}), "\n");
}

/*
 * Speeds are notified in kb/s and shown in Mb/s.  With LACP off every link
 * that is up collects and distributes; one that is down does not.
 */
TEST_F(KeyConf, LinksWithTheirSpeedsAndStates)
{
    boot("nic znd 0 mac=2:0:0:d:0:0 speed=1000\n"
         "nic znd 1 mac=2:0:0:d:0:1 speed=1000\n"
         "nic znd 2 mac=2:0:0:d:0:2 speed=10G\n"
         "nic znd 3 mac=2:0:0:d:0:3 speed=10G\n");
    ok({"-setup", "5", "device=znd", "members=0,1", "policy=2"});
    ok({"-setup", "6", "device=znd", "members=2,3", "mac=2:0:0:0:0:6"});
    ASSERT_EQ(host->ctl({"link", "znd1", "down"}).status, 0);

    const std::string agg6 =
        conf_block(6, 1, "2:0:0:0:0:6",
                   {"znd2    2:0:0:d:0:2         10000   full     up    enb    ",
                    "znd3    2:0:0:d:0:3         10000   full     up    enb    "});
    const std::string agg5 =
        conf_block(5, 2, "2:0:0:d:0:0",
                   {"znd0    2:0:0:d:0:0         1000    full     up    enb    ",
                    "znd1    2:0:0:d:0:1         1000    full     down  dis"});
    EXPECT_EQ(ok({"-conf"}), agg6 + "\n" + agg5 + "\n");

    /* With LACP off: no partner, every state bit clear, the fast periodic time. */
    const std::string lacp6 =
        LacpHead + "znd2   4096     2/4096   no   off    short     dis      dyn   act     100\n"
                   "znd3   4096     3/4096   no   off    short     dis      dyn   act     100\n";
    const std::string lacp5 =
        LacpHead + "znd0   4096     0/4096   no   off    short     dis      dyn   act     100\n"
                   "znd1   4096     1/4096   no   off    short     dis      dyn   act     100\n";
    std::string all = agg6 + lacp6 + "\n" + agg5 + lacp5 + "\n";
    EXPECT_EQ(ok({"-conf", "lacp"}), all);
    /* Words after lacp are not read. */
    EXPECT_EQ(ok({"-conf", "lacp", "extra", "words"}), all);
}

TEST_F(KeyConf, OnlyTheWordLacpFollows)
{
    boot("nic znd 0\n");
    lw_run_result r = ag({"-conf", "3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, usage_after(""));
    r = ag({"-conf", "LACP"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, usage_after(""));
}

TEST_F(KeyConf, NoMultiplexor)
{
    boot("modules linkset znd\nnic znd 0\n");
    lw_run_result r = ag({"-conf"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, cmd + ": /dev/spmux open failed: No such file or directory\n");
}

/*
 * Two aggregations of one machine cabled to each other (znd0-znd2,
 * znd1-znd3), one active with the fast periodic time, one passive with the
 * slow one.  They are set up with the cables pulled: no partner is heard,
 * the links are down and defaulted, and do not collect.  Ten
 * seconds after the cables are plugged each side has its partner: in sync,
 * collecting, its own values.
 */
TEST_F(KeyConf, LacpStateOfTwoAggregationsCabledToEachOther)
{
    boot("nic znd 0 mac=2:0:0:d:0:0 backend=cable:c0\n"
         "nic znd 1 mac=2:0:0:d:0:1 backend=cable:c1\n"
         "nic znd 2 mac=2:0:0:d:0:2 backend=cable:c0\n"
         "nic znd 3 mac=2:0:0:d:0:3 backend=cable:c1\n");
    ASSERT_EQ(host->ctl({"pull", "znd0"}).status, 0);
    ASSERT_EQ(host->ctl({"pull", "znd1"}).status, 0);
    ok({"-setup", "5", "device=znd", "members=0,1", "lacp=a"});
    ok({"-setup", "6", "device=znd", "members=2,3", "lacp=p", "ptimer=1"});

    auto agg = [](int key, const std::string &mac, int a, int b, const char *link) {
        char ra[80], rb[80];
        snprintf(ra, sizeof(ra), "znd%d    2:0:0:d:0:%d         1000    full     %s", a, a, link);
        snprintf(rb, sizeof(rb), "znd%d    2:0:0:d:0:%d         1000    full     %s", b, b, link);
        return conf_block(key, 1, mac, {ra, rb});
    };
    auto lacp = [](int a, int b, const char *state) {
        char ra[120], rb[120];
        snprintf(ra, sizeof(ra), "znd%d   4096     %d/4096   %s\n", a, a, state);
        snprintf(rb, sizeof(rb), "znd%d   4096     %d/4096   %s\n", b, b, state);
        return LacpHead + ra + rb;
    };

    EXPECT_EQ(ok({"-conf", "lacp"}),
              agg(6, "2:0:0:d:0:2", 2, 3, "down  dis") +
                  lacp(2, 3, "no   pas    long      dis      adm   act     100") + "\n" +
                  agg(5, "2:0:0:d:0:0", 0, 1, "down  dis") +
                  lacp(0, 1, "no   act    short     dis      adm   act     100") + "\n");

    ASSERT_EQ(host->ctl({"plug", "znd0"}).status, 0);
    ASSERT_EQ(host->ctl({"plug", "znd1"}).status, 0);
    host->advance("10s");
    EXPECT_EQ(ok({"-conf", "lacp"}),
              agg(6, "2:0:0:d:0:2", 2, 3, "up    enb    ") +
                  lacp(2, 3, "syn  pas    long      enb      dyn   act     100") + "\n" +
                  agg(5, "2:0:0:d:0:0", 0, 1, "up    enb    ") +
                  lacp(0, 1, "syn  act    short     enb      dyn   act     100") + "\n");
}

} // namespace
