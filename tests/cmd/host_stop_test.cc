// A host stopped with everything its users configured still up gives it back
// first (aggregations released through spmux, interfaces unplumbed, streams
// closed) and halts with no leak: exit status 0, no WARNING on its console.
#include "harness.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace
{

TEST(HostStop, WithAggregationsInterfacesAndStreamsUpExitsCleanly)
{
    if (lw_bin("aggcfg").empty())
        GTEST_SKIP() << "aggcfg is not built";
    // Keys 1 and 2 face each other over two in-host cables.
    LwHost host("nic znd 0 backend=cable:c0\nnic znd 1 backend=cable:c1\n"
                "nic znd 2 backend=cable:c0\nnic znd 3 backend=cable:c1\n"
                "nic zecho 0\n");
    ASSERT_TRUE(host.started()) << host.start_error();
    for (const char *key : {"1", "2"}) {
        lw_run_result r = host.run({"aggcfg", "-setup", key, "device=znd",
                                    key[0] == '1' ? "members=0,1" : "members=2,3", "lacp=a"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    host.advance("5s");
    lw_run_result conf = host.run({"aggcfg", "-conf"});
    EXPECT_NE(conf.out.find("Key: 2;"), std::string::npos) << conf.out;
    lw_run_result ifc = host.run({"ifconfig", "zecho0", "plumb", "up"});
    ASSERT_EQ(ifc.status, 0) << ifc.err;
    // A reader with its stream open when the host goes.
    lw_child rx = host.start({"lwtraffic", "recv", "znd0"});

    std::string log = host.dir() + "/console.log";
    EXPECT_EQ(host.stop(), 0);
    lw_finish(&rx);
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("halting"), std::string::npos) << text.str();
    EXPECT_EQ(text.str().find("WARNING"), std::string::npos) << text.str();
}

} // namespace
