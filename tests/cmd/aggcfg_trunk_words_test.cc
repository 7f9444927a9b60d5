/*
 * aggcfg head-instance mode: the words of a command line, their values and
 * the sanity check, on the real binary against a host with zna instances.
 * Every case here ends before (or at) the first request to the driver.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace
{

const char Config[] = "nic zna 0 trace=1\n"
                      "nic zna 1 trace=1\n"
                      "nic zna 2 trace=1\n"
                      "nic zna 3 trace=1\n"
                      "nic znb 0\n";

class TrunkWords : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { host = new LwHost(Config, "trunkwords"); }
    static void TearDownTestSuite()
    {
        delete host;
        host = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(host->started()) << host->start_error();
        cmd = lw_bin("aggcfg");
    }

    lw_run_result aggcfg(std::vector<std::string> words)
    {
        words.insert(words.begin(), "aggcfg");
        return host->run(words);
    }

    static LwHost *host;
    std::string cmd;
};
LwHost *TrunkWords::host = nullptr;

std::string repeat_list(int n, int from = 0)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += (i ? "," : "") + std::to_string(from + i);
    return s;
}

/* Value errors end through fail(): the command name, the message, status 2. */
TEST_F(TrunkWords, ValueErrorsFail)
{
    struct {
        std::vector<std::string> words;
        std::string err; /* after "<command>: " */
    } cases[] = {
        {{"-setup", "0", "device=zna", "members=0,1,2"}, "getmembers: invalid member count 3\n\n"},
        {{"-setup", "4", "device=zna", "members=0,1,2,3"},
         "head instance(4) was not in members(0,1,2,3)\n\n"},
        {{"-setup", "0", "device=zna", "members=" + repeat_list(17)},
         "getmembers:too many members 17(max 16)\n\n"},
        {{"-setup", "0", "device=zna", "members=0,1", "policy=0"},
         "Incorrect Linkweave policy(0) (policy numbers: 1 - 4)\n\n"},
        {{"-setup", "0", "device=zna", "members=0,1", "policy=5"},
         "Incorrect Linkweave policy(5) (policy numbers: 1 - 4)\n\n"},
        {{"device=zna"}, "tr_no_arg: No linkweave command specified.\n\n"},
        {{"device=zna", "members=0,1"}, "No linkweave sub-command specified.\n\n"},
        {{"-stats", "0", "device=zna", "type=3"},
         "Incorrect show statistics type(3) (type numbers: 1, 2)\n"},
        {{"-hash", "0", "device=zna", "mac=1:2:3"}, "tr_setmac:invalid mac address(1:2:3)\n\n"},
        /* An item before the last "," shows the whole value. */
        {{"-hash", "0", "device=zna", "mac=1:2,2:0:0:0:0:1"},
         "tr_setmac:invalid mac address(1:2,2:0:0:0:0:1)\n\n"},
        {{"-hash", "0", "device=zna",
          "mac=1:0:0:0:0:1,2:0:0:0:0:1,3:0:0:0:0:1,4:0:0:0:0:1,"
          "5:0:0:0:0:1,6:0:0:0:0:1,7:0:0:0:0:1,8:0:0:0:0:1,9:0:0:0:0:1"},
         "tr_setmac:too many mac addresses9(max 8)\n\n"},
        {{"-hash", "0", "device=zna", "ip=300.1.1.1"}, "tr_setip: invalid ip(300.1.1.1)\n\n"},
        {{"-hash", "0", "device=zna", "ip=1.2.3.4/"}, "tr_get_sd_ip:invalid ip\n\n"},
        {{"-hash", "0", "device=zna", "ip=255.255.255.255"},
         "tr_setip: invalid ip(255.255.255.255)\n\n"},
        {{"-hash", "0", "device=zna", "tcp=" + repeat_list(9, 100)},
         "tr_setport:too many ports 9(max 8)\n\n"},
    };
    for (const auto &c : cases) {
        std::string line;
        for (const auto &w : c.words)
            line += w + " ";
        SCOPED_TRACE(line);
        lw_run_result r = aggcfg(c.words);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, cmd + ": " + c.err);
    }
}

TEST_F(TrunkWords, DuplicateMembers)
{
    lw_run_result r = aggcfg({"-setup", "0", "device=zna", "members=0,1,1,2"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "duplicate members(1)\n" + cmd + ": invalid members(duplicate members found)\n");
}

/* Word errors and failed sanity checks end in the usage text, status 1. */
TEST_F(TrunkWords, WordErrorsEndInTheUsageText)
{
    const std::string links4 = "tr_setlinks \ntr_setlinks: tr_trsize is 4\n";
    struct {
        std::vector<std::string> words;
        std::string out;
        std::string err; /* what comes before the usage text */
    } cases[] = {
        {{"-setup", "0", "device=zna", "links=4", "members=0,1"},
         links4,
         "Links specified (4) does not match member count(2)\n"
         "Sanity Check Failed on device /dev/zna\n"},
        {{"-setup", "0", "device=zna", "flag=1", "links=20"},
         "tr_setlinks \ntr_setlinks: tr_trsize is 20\n",
         "Invalid links(20) specified on device zna(max 16/min 2 links)\n"
         "Sanity Check Failed on device /dev/zna\n"},
        {{"-setup", "0", "device=zna", "links=8"},
         "tr_setlinks \ntr_setlinks: tr_trsize is 8\n",
         "members must be entered for device zna\nSanity Check Failed on device /dev/zna\n"},
        /* No "device=" word: the parser runs without its defaults. */
        {{"-setup", "0", "members=0,1"},
         "",
         cmd + ": device  not supported.\nSanity Check Failed on device /dev/\n"},
        /* device=zna is taken as the instance of -conf, and is no number. */
        {{"-conf", "device=zna"}, "", ""},
        /* -check has no display. */
        {{"-check", "0", "device=zna"}, "", ""},
        {{"-setup", "0", "device=zna", "zna"}, "", "invalid argument(zna)\n"},
        {{"-setup", "0", "device=zna", "links="}, "", "invalid sub-command(links=)\n"},
        {{"-setup", "0", "device=zna", "speed=3"}, "", "invalid sub-command (speed=3).\n"},
        {{"-stats", "0", "device=zna", "-bogus"}, "", "invalid sub-command (-bogus).\n"},
        {{"device=zna", "-setup"}, "", cmd + ":arguments required for sub-command -setup\n"},
        /* Words that do not fit the record are refused. */
        {{"-setup", "0", "device=zna", "members=" + std::string(120, '1')},
         "",
         "word too long(" + std::string(120, '1') + ")\n"},
        {{"-setup", "0", "device=zna", std::string(40, 'k') + "=1"},
         "",
         "word too long(" + std::string(40, 'k') + "=1)\n"},
    };
    for (const auto &c : cases) {
        std::string line;
        for (const auto &w : c.words)
            line += w + " ";
        SCOPED_TRACE(line);
        lw_run_result r = aggcfg(c.words);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err.substr(0, c.err.size() + 7), c.err + "Usage: ");
    }
}

/* Messages that come before the driver is asked, which then refuses. */
TEST_F(TrunkWords, IntervalZeroDefaultsToOneSecond)
{
    lw_run_result r = aggcfg({"-stats", "1", "device=zna", "interval=0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "interval defaulting to 1 second" + cmd + ":zna1: not the head of a trunk\n");
}

/* "-release" with two words is key mode's: head-instance mode sends nothing. */
TEST_F(TrunkWords, ReleaseWithTwoWordsFallsThrough)
{
    uint64_t mark = host->console_mark();
    lw_run_result r = aggcfg({"-release", "3"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(host->console_since(mark).find("TRUNK_IOC"), std::string::npos);
    r = aggcfg({"-release", "3", "device=zna"});
    EXPECT_NE(host->console_since(mark).find("zna3: TRUNK_IOC 2 for zna3\n"), std::string::npos);
}

} // namespace
