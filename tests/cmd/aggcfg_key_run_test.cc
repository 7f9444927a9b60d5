/*
 * aggcfg -run on the real binary against a host: a file of command lines
 * run in one process, line by line, with its comments, blanks and line
 * errors, ended by the first line whose sub-command ends the process.
 */
#include <fstream>

#include "aggcfg_key.h"

namespace
{

using keytest::conf_block;
using keytest::setup_text;

const std::string Banner = "Configuring Linkweave devices\n\n";

class KeyRun : public keytest::KeyCmd
{
  protected:
    std::string dir;

    void SetUp() override
    {
        boot("nic znd 0 mac=2:0:0:d:0:0\nnic znd 1 mac=2:0:0:d:0:1\nnic znd 2 mac=2:0:0:d:0:2\n");
        dir = lw_temp_dir("run");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override
    {
        if (!dir.empty())
            lw_remove_dir(dir);
    }

    /* A configuration file of the test's own with text in it. */
    std::string file(const std::string &text, const std::string &name = "aggcfg.sh") const
    {
        std::string path = dir + "/" + name;
        std::ofstream(path) << text;
        return path;
    }

    std::string line_error(const std::string &path, int line) const
    {
        return path + ": Line " + std::to_string(line) + ": error in configuration file\n";
    }

    std::string znd_row(int i) const
    {
        return "znd" + std::to_string(i) + "    2:0:0:d:0:" + std::to_string(i) +
               "         1000    full     up    enb    ";
    }
};

/* Comments, blank lines and blanks between words; the setup is line 3, the display line 5. */
TEST_F(KeyRun, CommentsBlankLinesAndWords)
{
    std::string path = file("# Linkweave start-up\n"
                            "\n"
                            "aggcfg  -setup 1   device=znd members=0,1 # the two ports\n"
                            "   \n"
                            "/usr/sbin/aggcfg -conf\n");
    lw_run_result r = ag({"-run", path, "ignored"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    /* The link whose instance is the key comes first and lends its address. */
    EXPECT_EQ(r.out, Banner + setup_text(1, {"znd1", "znd0"}) +
                         conf_block(1, 1, "2:0:0:d:0:1", {znd_row(1), znd_row(0)}) + "\n");
}

/*
 * A first word without "aggcfg" is a line error and the run goes on; a
 * tab is part of a word; the last line, without its newline, is not run.
 */
TEST_F(KeyRun, LineErrorsAndTheLastLine)
{
    std::string path = file("setup -conf\n"
                            "aggcfg -setup 1 device=znd members=0\n"
                            "aggcfg -setup\t2 device=znd members=1\n"
                            "aggcfg -setup 3 device=znd members=2");
    lw_run_result r = ag({"-run", path});
    EXPECT_EQ(r.status, 1);
    /* Line 3 is -setup with the key "\t2": not a number. */
    EXPECT_EQ(r.err, line_error(path, 1) + usage_after(""));
    EXPECT_EQ(r.out, Banner + setup_text(1, {"znd0"}));

    path = file("aggcfg -setup 3 device=znd members=2\naggcfg -conf", "last.sh");
    r = ag({"-run", path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, Banner + setup_text(3, {"znd2"}));
}

/* The command name alone (a tab joins the next word to it) ends the run with the usage text. */
TEST_F(KeyRun, CommandNameAloneEndsTheRun)
{
    for (const char *line : {"aggcfg\n", "aggcfg\t-conf\n", "aggcfg # no words\n"}) {
        SCOPED_TRACE(line);
        std::string path = file(std::string(line) + "aggcfg -setup 1 device=znd members=0\n");
        lw_run_result r = ag({"-run", path});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, Banner);
        EXPECT_EQ(r.err, line_error(path, 1) + usage_after(""));
    }
    EXPECT_EQ(ok({"-conf"}), "\n");
}

/* A failing line ends the run: here IP is plumbed on the member of line 2. */
TEST_F(KeyRun, AFailingLineEndsTheRun)
{
    ASSERT_EQ(host->run({"ifconfig", "znd1", "plumb"}).status, 0);
    std::string path = file("aggcfg -setup 1 device=znd members=0\n"
                            "aggcfg -setup 2 device=znd members=1\n"
                            "aggcfg -setup 3 device=znd members=2\n");
    lw_run_result r = ag({"-run", path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, Banner + setup_text(1, {"znd0"}));
    EXPECT_EQ(r.err, cmd + ": command failed\n \tIP stream plumbed on member znd1\n"
                           "\tPlease unplumb and execute the command again\n\n");
    EXPECT_EQ(ok({"-conf"}), conf_block(1, 1, "2:0:0:d:0:0", {znd_row(0)}) + "\n");
}

/* State that lives as long as the process: the policy heading comes once in a run. */
TEST_F(KeyRun, OnePolicyHeadingInARun)
{
    std::string path = file("aggcfg -policy\naggcfg -policy\n");
    std::string list = "znd       \n"
                       "           0 (PASS THROUGH)\n"
                       "           1 (MAC ADDRESS)\n"
                       "           2 (ROUND ROBIN)\n"
                       "           3 (IP DESTINATION ADDRESS)\n"
                       "           4 (IP SOURCE and DESTINATION ADDRESSES)\n"
                       "           5 (IP SOURCE and DESTINATION ADDRESSES and PORTS)\n";
    EXPECT_EQ(ok({"-run", path}), Banner + "\nDEV Name   Policy Type   \n\n" + list + list);
}

TEST_F(KeyRun, FilesThatDoNotOpen)
{
    const std::string def = "/etc/opt/ZEDUzeru/linkweave/bin/aggcfg.sh";
    if (access(def.c_str(), F_OK) == 0)
        GTEST_SKIP() << def << " exists on this machine";
    lw_run_result r = ag({"-run"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, cmd + ": " + def + " open failed\n");

    r = ag({"-run", dir + "/none.sh"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, cmd + ": " + dir + "/none.sh open failed\n");
}

/*
 * What does not fit the runner is refused with the line error, and the run
 * goes on: more than 32 words, a word of more than 255 characters, a line
 * that would run this file again.  A path of more than 255 characters runs
 * nothing.
 */
TEST_F(KeyRun, WhatDoesNotFitTheRunner)
{
    std::string words32 = "aggcfg -conf";
    for (int i = 2; i < 32; i++)
        words32 += " lacp";
    std::string path = file(words32 + " lacp\n" + /* 33 words */
                            "aggcfg -setup 1 device=znd members=" + std::string(250, '0') +
                            "0,1\n" +                               /* 286 chars */
                            "aggcfg -run " + dir + "/aggcfg.sh\n" + /* itself */
                            "aggcfg -setup 1 device=znd members=" + std::string(220, '0') + "0\n" +
                            words32 + "\n"); /* 32 words */
    lw_run_result r = ag({"-run", path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, line_error(path, 1) + line_error(path, 2) + line_error(path, 3));
    std::string lacp =
        "\nName   Pri     Prt/Pri  sync  mode  timeout  coll/dist  cfg  state  "
        "delay(us)\n"
        "----   ---     -------  ----  ----  -------  ---------  ---  -----  "
        "---------\n"
        "znd0   4096     0/4096   no   off    short     dis      dyn   act     100\n";
    EXPECT_EQ(r.out, Banner + setup_text(1, {"znd0"}) +
                         conf_block(1, 1, "2:0:0:d:0:0", {znd_row(0)}) + lacp + "\n");

    std::string longpath = dir + "/" + std::string(256, 'x');
    r = ag({"-run", longpath});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, line_error(longpath, 0));
}

} // namespace
