/*
 * aggcfg head-instance mode against the zna and znb drivers: the exchange,
 * the drivers' replies and refusals, and the displays, on the real binary
 * against a host.  Each test has a host of its own, so trunks start empty.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdarg.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"

namespace
{

/* printf into a string: the expected displays are built from the formats they use. */
std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof(buf), f, ap);
    va_end(ap);
    return buf;
}

const char Confhead[] = "\n%-7.7s %-9.9s %-6.6s %-10.10s %-19.19s %-7.7s %-8.8s %s\n";
const char Confrow[] = "%-7s %-9s %-6s %-10s %-19s %-7s %-8s %s\n";

std::string conf_heading()
{
    return fmt(Confhead, "Name", "Head", "Policy", "DEV Type", "Original-Mac-Addr", "Speed",
               "Duplex", "Link") +
           "\n";
}

std::string members(const char *drv, int head, std::vector<int> list)
{
    std::string s = fmt("\n%s trunk members:", drv);
    for (int m : list)
        s += fmt("\n    %s%d", drv, m) + (m == head ? " (head)" : "");
    return s + "\n";
}

class TrunkDrivers : public ::testing::Test
{
  protected:
    void boot(const std::string &config)
    {
        host = new LwHost(config, "trunkdrv");
        ASSERT_TRUE(host->started()) << host->start_error();
        cmd = lw_bin("aggcfg");
    }
    void TearDown() override { delete host; }

    lw_run_result aggcfg(std::vector<std::string> words)
    {
        words.insert(words.begin(), "aggcfg");
        return host->run(words);
    }
    /* A command that must succeed; its standard output. */
    std::string ok(std::vector<std::string> words)
    {
        lw_run_result r = aggcfg(words);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }

    LwHost *host = nullptr;
    std::string cmd;
};

TEST_F(TrunkDrivers, SetupShowsTheMembersAndTheHead)
{
    boot("nic zna 0\nnic zna 1\nnic zna 2\nnic zna 3\nnic znb 0\nnic znb 1\n");
    lw_run_result r = aggcfg({"-setup", "0", "device=zna", "members=0,1,2,3"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, members("zna", 0, {0, 1, 2, 3}));
    /* znb confirms no registration, and no warning is due. */
    r = aggcfg({"-setup", "1", "device=znb", "members=0,1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, members("znb", 1, {0, 1}));
}

TEST_F(TrunkDrivers, LinksWithoutMembersUnderFlag1)
{
    std::string config;
    for (int i = 0; i < 8; i++)
        config += fmt("nic zna %d\n", i);
    boot(config);
    EXPECT_EQ(ok({"-setup", "0", "device=zna", "flag=1", "links=8"}),
              "tr_setlinks \ntr_setlinks: tr_trsize is 8\n" +
                  members("zna", 0, {0, 1, 2, 3, 4, 5, 6, 7}));
}

/*
 * The configuration display: instances answered 3, 1, 0, 2 are listed in
 * order, the policy only on the head's row, the link state from the second
 * request: 0x0b (up, full, 1000), 0x05 (up, half, 100) and 0x00 (down).
 */
TEST_F(TrunkDrivers, ConfigurationDisplay)
{
    boot("nic zna 3\nnic zna 1 speed=100 duplex=half\nnic zna 0 link=down\nnic zna 2\n"
         "nic zna 4\n");
    /* No trunk yet: not even the heading. */
    EXPECT_EQ(ok({"-conf", "0", "device=zna"}), "");

    ok({"-setup", "1", "device=zna", "members=3,1,0,2", "policy=257"});
    std::string want =
        conf_heading() +
        fmt(Confrow, "zna0", "zna1", " ", "zna-pci", "2:0:0:0:0:0", " ", " ", "Down") +
        fmt(Confrow, "zna1", "zna1", "1", "zna-pci", "2:0:0:0:0:1", "100", "Half", "UP") +
        fmt(Confrow, "zna2", "zna1", " ", "zna-pci", "2:0:0:0:0:2", "1000", "Full", "UP") +
        fmt(Confrow, "zna3", "zna1", " ", "zna-pci", "2:0:0:0:0:3", "1000", "Full", "UP") + "\n";
    EXPECT_EQ(ok({"-conf", "4", "device=zna"}), want);
}

/* "-conf" and "-policy" alone run over every device type, one heading for all. */
TEST_F(TrunkDrivers, AloneOverEveryDevice)
{
    boot("nic zna 0\nnic zna 1\nnic znb 2\nnic znb 3 policyrange=1-9\n");
    ok({"-setup", "0", "device=zna", "members=0,1"});
    ok({"-setup", "3", "device=znb", "members=2,3", "policy=4"});

    std::string conf =
        conf_heading() +
        fmt(Confrow, "zna0", "zna0", "1", "zna-pci", "2:0:0:0:0:0", "1000", "Full", "UP") +
        fmt(Confrow, "zna1", "zna0", " ", "zna-pci", "2:0:0:0:0:1", "1000", "Full", "UP") + "\n" +
        "\n" + fmt(Confrow, "znb2", "znb3", " ", "znb-pci", "2:0:0:0:0:2", "1000", "Full", "UP") +
        fmt(Confrow, "znb3", "znb3", "4", "znb-pci", "2:0:0:0:0:3", "1000", "Full", "UP") + "\n";
    lw_run_result r = aggcfg({"-conf"});
    EXPECT_EQ(r.out.substr(0, conf.size()), conf);

    std::string pol = fmt("\n%-10.10s %-14.14s\n", "DEV Name", "Policy Type") + "\n";
    /* znb answers the range 1 to 9: only 1 to 4 are listed. */
    for (const char *drv : {"zna", "znb"}) {
        pol += fmt("%-10.10s ", drv) + "\n";
        const char *names[] = {"MAC ADDRESS", "ROUND ROBIN", "IP DESTINATION ADDRESS",
                               "IP SOURCE and DESTINATION ADDRESSES"};
        for (int v = 1; v <= 4; v++)
            pol += fmt("           %d (%s)\n", v, names[v - 1]);
        pol += "\n";
    }
    r = aggcfg({"-policy"});
    EXPECT_EQ(r.out.substr(0, pol.size()), pol);
}

TEST_F(TrunkDrivers, HashProbes)
{
    boot("nic zna 0\nnic zna 1\nnic zna 2\nnic zna 3\n"
         "nic zna 4 hashcount=0\nnic zna 5\nnic zna 6 hashtype=7\nnic zna 7\n");
    ok({"-setup", "0", "device=zna", "members=0,1,2,3"});
    ok({"-setup", "4", "device=zna", "members=4,5"});
    ok({"-setup", "6", "device=zna", "members=6,7"});

    /* Policy 1 hashes the destination MAC: the bytes' xor modulo the 4 links. */
    std::string want = fmt("\n%-6.6s %-6.6s %-6.6s ", "Name", "head", "Policy") +
                       fmt("%-19.19s %-19.19s %-17.17s\n", "Dest MAC Address", "Our MAC Address",
                           "Link to Transmit") +
                       "\n" + fmt("%-6s %-6s %-6s ", "zna2", "zna0", "1") +
                       fmt("%-19s %-19s ", "2:0:0:1:2:3", "2:0:0:0:0:2") + fmt("%-17s\n", "2") +
                       fmt("%-6s %-6s %-6s ", "zna1", "zna0", "1") +
                       fmt("%-19s %-19s ", "2:0:0:1:2:4", "2:0:0:0:0:1") + fmt("%-17s\n", "1") +
                       "\n";
    EXPECT_EQ(ok({"-hash", "0", "device=zna", "mac=2:0:0:1:2:3,2:0:0:1:2:4"}), want);

    EXPECT_EQ(ok({"-hash", "4", "device=zna", "ip=10.0.0.1"}), "tr_prhash : count is 0\n");
    /* An unknown probe type leaves the heading's first part alone, its line open. */
    EXPECT_EQ(ok({"-hash", "6", "device=zna", "tcp=80"}),
              fmt("\n%-6.6s %-6.6s %-6.6s ", "Name", "head", "Policy"));
}

/* A reply of 20 statistics entries shows the 17 the record holds. */
TEST_F(TrunkDrivers, StatisticsEntriesBoundedBy17)
{
    std::string config = "nic zna 0 statcount=20\n";
    std::string list = "0";
    for (int i = 1; i < 16; i++) {
        config += fmt("nic zna %d\n", i);
        list += fmt(",%d", i);
    }
    boot(config);
    ok({"-setup", "0", "device=zna", "members=" + list});
    lw_run_result r = aggcfg({"-stats", "0", "device=zna"});
    EXPECT_EQ(r.status, 0);
    int rows = 0;
    for (size_t p = r.out.find("\nzna"); p != std::string::npos; p = r.out.find("\nzna", p + 1))
        rows++;
    /* 16 links; the aggregate entry, the 17th, prints nothing without an interval. */
    EXPECT_EQ(rows, 16);
    EXPECT_EQ(r.out.find("Aggregate"), std::string::npos) << r.out;
}

TEST_F(TrunkDrivers, RefusalsPrintEveryText)
{
    boot("nic zna 0 refuse=setup errtext=first|second trace=1\n"
         "nic zna 1 refuse=setup errtext=one|two|three\nnic zna 2\n");
    uint64_t mark = host->console_mark();
    lw_run_result r = aggcfg({"-setup", "0", "device=zna", "members=0,1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, cmd + ":first\n" + cmd + ":second\n");
    /* Registered, refused, unregistered. */
    EXPECT_EQ(host->console_since(mark), "zna0: TRUNK_IOC 251\n"
                                         "zna0: TRUNK_IOC 1 for zna0\n"
                                         "zna0: TRUNK_IOC 252\n");
    r = aggcfg({"-setup", "1", "device=zna", "members=1,2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, cmd + ":one\n" + cmd + ":two\n" + cmd + ":three\n");
}

/* A zna register reply without 251: a warning, and the command still goes on. */
TEST_F(TrunkDrivers, UnconfirmedRegistration)
{
    boot("nic zna 0 noconfirm=1 trace=1\nnic zna 1\n");
    uint64_t mark = host->console_mark();
    lw_run_result r = aggcfg({"-setup", "0", "device=zna", "members=0,1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "\naggcfg: failed to register on device zna(check driver)\n\n");
    EXPECT_EQ(r.out, members("zna", 0, {0, 1}));
    EXPECT_EQ(host->console_since(mark), "zna0: TRUNK_IOC 251\n"
                                         "zna0: TRUNK_IOC 252\n"
                                         "zna0: TRUNK_IOC 1 for zna0\n"
                                         "zna0: TRUNK_IOC 252\n");
}

TEST_F(TrunkDrivers, MaximumLinks)
{
    boot("nic zna 0\nnic zna 1\nnic zna 2\nnic zna 3\n");
    EXPECT_EQ(ok({"-setdrv", "0", "device=zna"}), "\nMaximum links set for device zna is 16\n\n");
    EXPECT_EQ(ok({"-setdrv", "0", "device=zna", "links=2"}),
              "tr_setlinks \ntr_setlinks: tr_trsize is 2\n"
              "\nMaximum links set for device zna is 2\n\n");
    lw_run_result r = aggcfg({"-setup", "0", "device=zna", "members=0,1,2,3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, cmd + ":zna0: a trunk has 2 to 2 links, not 4\n");
}

/* The release takes IP off the head interface first, when it is plumbed. */
TEST_F(TrunkDrivers, ReleaseUnplumbsThePlumbedHead)
{
    boot("nic zna 0\nnic zna 1\nnic zna 2\nnic zna 3\n");
    ok({"-setup", "2", "device=zna", "members=2,3"});
    ok({"-setup", "0", "device=zna", "members=0,1"});
    lw_run_result r = host->run({"ifconfig", "zna2", "plumb"});
    ASSERT_EQ(r.status, 0) << r.err;

    EXPECT_EQ(ok({"-release", "2", "device=zna"}), "");
    r = host->run({"ifconfig", "zna2"});
    EXPECT_NE(r.status, 0) << "zna2 is still plumbed: " << r.out;
    /* Not plumbed: nothing to take off, the release goes out all the same. */
    EXPECT_EQ(ok({"-release", "0", "device=zna"}), "");
    EXPECT_EQ(ok({"-conf", "0", "device=zna"}), "");
}

/*
 * An interrupt ends the repeating statistics display: the command
 * unregisters and exits 0.  The host runs a real clock here, so that the
 * display's one-second sleeps end without the test moving time.
 */
TEST_F(TrunkDrivers, InterruptedStatisticsUnregister)
{
    boot("clock real\nnic zna 0 trace=1\nnic zna 1\n");
    ok({"-setup", "0", "device=zna", "members=0,1"});
    uint64_t mark = host->console_mark();

    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out[1], 1);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        close(out[0]);
        setenv("LINKWEAVE_HOST", host->socket().c_str(), 1);
        execl(cmd.c_str(), cmd.c_str(), "-stats", "0", "device=zna", "interval=0", (char *)nullptr);
        _exit(127);
    }
    close(out[1]);
    /* The first table is out (two link rows) before the interrupt. */
    std::string text;
    char buf[4096];
    ssize_t n;
    while (text.find("\nzna1 ") == std::string::npos && (n = read(out[0], buf, sizeof(buf))) > 0)
        text.append(buf, (size_t)n);
    ASSERT_NE(text.find("\nzna1 "), std::string::npos) << text;
    kill(pid, SIGINT);
    while ((n = read(out[0], buf, sizeof(buf))) > 0)
        text.append(buf, (size_t)n);
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string console = host->console_since(mark);
    EXPECT_TRUE(console.ends_with("zna0: TRUNK_IOC 4 for zna0\nzna0: TRUNK_IOC 252\n")) << console;
}

} // namespace
