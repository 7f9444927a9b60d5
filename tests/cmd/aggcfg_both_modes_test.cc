/*
 * On a sparc machine "-conf" alone shows every trunk of the older drivers
 * first (head-instance mode, over every device type) and then every
 * aggregation of spmux (key mode), in one invocation.
 */
#include "aggcfg_key.h"

#include <stdio.h>

namespace
{

using keytest::conf_block;

class BothModes : public keytest::KeyCmd
{
};

TEST_F(BothModes, ConfAloneShowsTrunksThenAggregations)
{
    // Two instances of each driver: the zna pair becomes a trunk and the znd pair an aggregation.
    // Only znd is given addresses, and their "d" byte keeps the two groups apart in the output.
    boot("arch sparc\n"
         "nic zna 0\nnic zna 1\n"
         "nic znd 0 mac=2:0:0:d:0:0 speed=1000\nnic znd 1 mac=2:0:0:d:0:1 speed=1000\n");
    ok({"-setup", "0", "device=zna", "members=0,1"});
    ok({"-setup", "5", "device=znd", "members=0,1"});

    char line[256];
    std::string trunk;
    snprintf(line, sizeof(line), "\n%-7.7s %-9.9s %-6.6s %-10.10s %-19.19s %-7.7s %-8.8s %s\n",
             "Name", "Head", "Policy", "DEV Type", "Original-Mac-Addr", "Speed", "Duplex", "Link");
    // The heading ends its own line, so this second newline makes the blank line before the rows.
    trunk += std::string(line) + "\n";
    const char *row = "%-7s %-9s %-6s %-10s %-19s %-7s %-8s %s\n";
    snprintf(line, sizeof(line), row, "zna0", "zna0", "1", "zna-pci", "2:0:0:0:0:0", "1000", "Full",
             "UP");
    trunk += line;
    // The second member repeats the head zna0 but has a blank in the policy column, which only the
    // head's row fills.
    snprintf(line, sizeof(line), row, "zna1", "zna0", " ", "zna-pci", "2:0:0:0:0:1", "1000", "Full",
             "UP");
    trunk += std::string(line) + "\n";

    const std::string agg =
        conf_block(5, 1, "2:0:0:d:0:0",
                   {"znd0    2:0:0:d:0:0         1000    full     up    enb    ",
                    "znd1    2:0:0:d:0:1         1000    full     up    enb    "}) +
        "\n";

    std::string out = ok({"-conf"});
    ASSERT_GE(out.size(), trunk.size()) << out;
    // The trunk text must open the output and the aggregation text must close it, which pins their
    // order.
    EXPECT_EQ(out.substr(0, trunk.size()), trunk) << out;
    EXPECT_TRUE(out.ends_with(agg)) << out;

    ok({"-release", "5"});
    // The key alone releases an aggregation of spmux; the trunk needs its device word, which
    // selects head-instance mode.
    ok({"-release", "0", "device=zna"});
}

} // namespace
