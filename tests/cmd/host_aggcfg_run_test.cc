// Aggregations that survive a restart: lwctl save writes the running ones as
// an aggcfg -run file, and a host whose configuration says "aggcfg-run FILE"
// runs it once it serves.
#include "harness.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace
{

// Takes aggregations through a save and a restart: one host is set up with aggcfg and saved with
// lwctl, then a second host, given that file in its configuration, must report the same. The other
// test names a file that does not exist and expects the error on the console while the host still
// answers. Both call boot_run_end first, because the host may serve before its boot run is over.
const char Nics[] = "nic znd 0\nnic znd 1\nnic znd 2\nnic znd 3\n";

std::string read_file(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

/* Waits (by asking, not by time) for the boot run's last console line. */
std::string boot_run_end(const LwHost &host)
{
    // The count bounds the wait; if the line never comes, the caller's own checks fail and print
    // the console.
    for (int i = 0; i < 20000; i++) {
        std::string c = host.console();
        size_t p = c.find(": exit status ");
        if (p != std::string::npos)
            return c;
    }
    return host.console();
}

TEST(AggcfgRun, SavedAggregationsComeBackWhenTheHostStartsAgain)
{
    // The saved file needs a directory of its own, as the first host's is removed with it.
    std::string dir = lw_temp_dir("aggrun");
    std::string file = dir + "/aggr.run";
    std::string conf_before;
    {
        LwHost host(Nics);
        ASSERT_TRUE(host.started()) << host.start_error();
        for (std::vector<std::string> cmd :
             {std::vector<std::string>{"aggcfg", "-setup", "1", "device=znd", "members=0,1",
                                       "lacp=p", "ptimer=1", "policy=3"},
              {"aggcfg", "-setup", "3", "device=znd", "members=2,3", "mac=2:0:0:0:9:9"}}) {
            lw_run_result r = host.run(cmd);
            ASSERT_EQ(r.status, 0) << r.err;
        }
        conf_before = host.run({"aggcfg", "-conf", "lacp"}).out;
        lw_run_result r = host.ctl({"save", file});
        EXPECT_EQ(r.status, 0) << r.err;
        // The saved form is not the typed one: members=0,1 returns as 1,0, and aggregation 3 gains
        // policy=1 and lacp=o.
        EXPECT_EQ(read_file(file),
                  "# The aggregations of this machine, as lwctl save found them.\n"
                  "aggcfg -setup 1 device=znd members=1,0 policy=3 lacp=p ptimer=1\n"
                  "aggcfg -setup 3 device=znd members=3,2 policy=1 mac=2:0:0:0:9:9 lacp=o\n");
        // Without a file: on standard output.
        EXPECT_EQ(host.ctl({"save"}).out, read_file(file));
    }

    LwHost again(std::string(Nics) + "aggcfg-run " + file + "\n");
    ASSERT_TRUE(again.started()) << again.start_error();
    std::string console = boot_run_end(again);
    EXPECT_NE(console.find("lwhost: aggcfg -run " + file + ": Configuring Linkweave devices\n"),
              std::string::npos)
        << console;
    EXPECT_NE(console.find("lwhost: aggcfg -run " + file + ": exit status 0\n"), std::string::npos)
        << console;
    EXPECT_EQ(again.run({"aggcfg", "-conf", "lacp"}).out, conf_before) << console;
    lw_remove_dir(dir);
}

TEST(AggcfgRun, AFailingFileIsOnTheConsoleAndTheHostServesOn)
{
    LwHost host(std::string(Nics) + "aggcfg-run /nonexistent/aggr.run\n");
    ASSERT_TRUE(host.started()) << host.start_error();
    std::string console = boot_run_end(host);
    EXPECT_NE(console.find("lwhost: aggcfg -run /nonexistent/aggr.run: aggcfg: "
                           "/nonexistent/aggr.run open failed\n"
                           "lwhost: aggcfg -run /nonexistent/aggr.run: exit status 1\n"),
              std::string::npos)
        << console;
    // The client needs a live host, so status 0 shows that the failed run did not end it.
    EXPECT_EQ(host.run({"aggcfg", "-conf"}).status, 0);
}

} // namespace
