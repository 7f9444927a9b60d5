/*
 * aggcfg's front end on the real binary against a host: the version banner,
 * the usage text, the choice between key mode and head-instance mode on an
 * i386 and on a sparc machine, and the refusals of the front end.
 *
 * Head-instance mode shows itself through its attach of the head instance:
 * the hosts have no zna or znb instance at the PPAs used here, so the driver
 * refuses the attach and the command dumps the DL_ERROR_ACK it got.
 */
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aggcfg_key.h"
#include "harness.h"

namespace
{

LwHost *Sparc;
LwHost *I386;
std::string Cmd; /* argv[0] as the harness runs it: the first word of every message */

/* The usage text with the command's path, as each architecture prints it. */
std::string usage_text(bool sparc)
{
    return keytest::usage_text(Cmd, sparc);
}

lw_run_result aggcfg(const LwHost *host, std::vector<std::string> args)
{
    args.insert(args.begin(), "aggcfg");
    return host->run(args);
}

/* The words reached head-instance mode, which attached a PPA the driver has not. */
void expect_head_mode_attach(const lw_run_result &r)
{
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "DL_ERROR_ACK:  error_primitive DL_ATTACH_REQ errno DL_BADPPA unix_errno 0\n");
    EXPECT_EQ(r.err, "expected DL_OK_ACK got DL_ERROR_ACK\n");
}

/*
 * The words reached a key-mode handler, seen by what it says on that
 * machine: err is its message after the command name.
 */
void expect_key_mode(const lw_run_result &r, int status, const std::string &out,
                     const std::string &err)
{
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, err.empty() ? "" : Cmd + ": " + err);
}

/* A key-mode request that spmux refused: no such aggregation, or a link it cannot aggregate. */
void expect_key_refused(const lw_run_result &r, const std::string &why = "Invalid argument")
{
    expect_key_mode(r, 1, "", "ioctl failed: " + why + "\n");
}

/* Key mode with a driver the machine does not have. */
void expect_key_no_driver(const lw_run_result &r, const std::string &drv)
{
    expect_key_mode(r, 1, "", "/dev/" + drv + " open failed: No such file or directory\n");
}

void expect_usage(const lw_run_result &r, bool sparc, const std::string &before = "")
{
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, before + usage_text(sparc));
}

class AggcfgFrontCmd : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        Cmd = lw_bin("aggcfg");
        Sparc = new LwHost("arch sparc\nnic zna 0\nnic znb 0\nnic znd 0\nnic znd 1\n", "sparc");
        I386 = new LwHost("arch i386\nnic znd 0\nnic znd 1\n", "i386");
    }
    static void TearDownTestSuite()
    {
        delete Sparc;
        delete I386;
        Sparc = I386 = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(Sparc->started()) << Sparc->start_error();
        ASSERT_TRUE(I386->started()) << I386->start_error();
    }
};

TEST_F(AggcfgFrontCmd, NoArgumentsPrintTheUsageText)
{
    lw_run_result r = aggcfg(Sparc, {});
    expect_usage(r, true);
    EXPECT_EQ(r.out, "");
    r = aggcfg(I386, {});
    expect_usage(r, false);
    EXPECT_EQ(r.out, "");
}

TEST_F(AggcfgFrontCmd, VersionBannerWithoutLineEnd)
{
    const std::vector<std::vector<std::string>> lines = {
        {"-version"},
        {"x-versionx"},
        {"-version", "-setup", "1", "device=zna"},
        {"--versions", "more", "words"},
    };

    for (const auto &w : lines) {
        SCOPED_TRACE(w[0] + " and " + std::to_string(w.size() - 1) + " words");
        lw_run_result r = aggcfg(Sparc, w);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, Cmd + " version v1.17");
        EXPECT_EQ(r.err, "");
    }
}

/* -hash needs its key and one more word everywhere but on i386. */
TEST_F(AggcfgFrontCmd, HashWithOnlyAKey)
{
    expect_usage(aggcfg(Sparc, {"-hash", "5"}), true);
    expect_key_refused(aggcfg(I386, {"-hash", "5"}));
}

TEST_F(AggcfgFrontCmd, DeviceWordsChooseTheMode)
{
    lw_run_result r = aggcfg(Sparc, {"-setup", "1", "device=znd", "members=0,1"});
    expect_key_mode(r, 0, "\nAggregation (key) : 1\n\tznd1\n\tznd0\n\n", "");
    expect_key_mode(aggcfg(Sparc, {"-release", "1"}), 0, "", "");
    expect_head_mode_attach(aggcfg(Sparc, {"-setup", "6", "device=zna", "members=6,7"}));
    expect_head_mode_attach(aggcfg(Sparc, {"-setup", "6", "device=znb", "members=6,7"}));
    /* On i386 there is only key mode, whatever the driver. */
    expect_key_no_driver(aggcfg(I386, {"-setup", "6", "device=zna", "members=6,7"}), "zna");
}

TEST_F(AggcfgFrontCmd, DevicesOfBothModesInOneLine)
{
    lw_run_result r =
        aggcfg(Sparc, {"-setup", "1", "device=zna", "members=0", "device=znd", "members=1"});
    expect_usage(r, true);
    EXPECT_EQ(r.out, Cmd + ": syntax mismatch\n");

    r = aggcfg(I386, {"-setup", "1", "device=zna", "members=0", "device=znd", "members=1"});
    expect_key_no_driver(r, "zna");
}

TEST_F(AggcfgFrontCmd, LacpWordMeansKeyMode)
{
    /* zna links beneath spmux, but cannot be aggregated. */
    expect_key_refused(aggcfg(Sparc, {"-setup", "1", "device=zna", "members=0", "lacp=a"}),
                       "Input/output error");
    expect_key_mode(aggcfg(Sparc, {"-conf", "lacp"}), 0, "\n", "");
}

TEST_F(AggcfgFrontCmd, StatsWords)
{
    expect_key_refused(aggcfg(Sparc, {"-stats", "4"}));
    expect_head_mode_attach(aggcfg(Sparc, {"-stats", "4", "device=znb"}));
    expect_key_refused(aggcfg(Sparc, {"-stats", "4", "interval=2"}));
}

TEST_F(AggcfgFrontCmd, KeyNotSpecified)
{
    for (const char *sub : {"-setup", "-stats", "-release", "-hash"}) {
        SCOPED_TRACE(sub);
        lw_run_result r = aggcfg(I386, {sub});
        expect_usage(r, false, Cmd + ": key not specified\n");
        EXPECT_EQ(r.out, "");
    }
    /* Alone on sparc, -setup is a head-instance word that lacks its value. */
    expect_usage(aggcfg(Sparc, {"-setup"}), true,
                 Cmd + ":arguments required for sub-command -setup\n");
    /* -add without a key reaches the setup handler, which finds no words. */
    expect_usage(aggcfg(I386, {"-add"}), false, Cmd + ": device not specified\n");
}

TEST_F(AggcfgFrontCmd, PolicyTakesNoWords)
{
    expect_usage(aggcfg(I386, {"-policy", "x"}), false, Cmd + ": unrecognized command option\n");
    /* On sparc the head-instance parser reads x as a head instance first. */
    expect_usage(aggcfg(Sparc, {"-policy", "x"}), true);
}

TEST_F(AggcfgFrontCmd, ConfWithAWord)
{
    /* The display takes only the word lacp. */
    expect_usage(aggcfg(I386, {"-conf", "3"}), false);
    /*
     * On sparc the undecided words go to the head-instance parser first, and
     * without its defaults: no device= word leaves the device name empty.
     */
    lw_run_result r = aggcfg(Sparc, {"-conf", "3"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, Cmd + ": open(): can't open /dev/: No such file or directory\n");
}

TEST_F(AggcfgFrontCmd, KeyWords)
{
    expect_usage(aggcfg(I386, {"-setup", "1x", "device=znd", "members=0"}), false);
    expect_usage(aggcfg(I386, {"-setup", "-1", "device=znd", "members=0"}), false);

    lw_run_result r = aggcfg(I386, {"-setup", "", "device=znd", "members=0"});
    expect_key_mode(r, 0, "\nAggregation (key) : 0\n\tznd0\n\n", "");
    expect_key_mode(aggcfg(I386, {"-release", "0"}), 0, "", "");

    r = aggcfg(I386, {"-setup", "99999999999", "device=znd", "members=0"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, Cmd + ": getvalue: invalid vlaue -2147483648\n\n");
}

TEST_F(AggcfgFrontCmd, UnknownSubCommandWord)
{
    lw_run_result r = aggcfg(I386, {"-frobnicate", "1"});
    expect_usage(r, false);
    EXPECT_EQ(r.out, "");
    /* On sparc the head-instance parser names the word first. */
    expect_usage(aggcfg(Sparc, {"-frobnicate", "1"}), true, "invalid sub-command (-frobnicate).\n");
}

TEST_F(AggcfgFrontCmd, DuplicateMembers)
{
    lw_run_result r = aggcfg(Sparc, {"-setup", "0", "device=zna", "members=0,1,1,2"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "duplicate members(1)\n" + Cmd + ": invalid members(duplicate members found)\n");
}

} // namespace
