// The command lines of the tools around the system: help on standard
// output, and lwtraffic's receiver reporting however it is ended.
#include "harness.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>
#include <unistd.h>

namespace
{

TEST(Tools, HelpOnStandardOutputWithStatusZero)
{
    struct {
        const char *tool, *head;
    } cases[] = {
        {"lwhost", "usage: lwhost [-F] [-e] [-v] [-s socket] [-r fd] [-c config | config]\n"},
        {"lwctl", "usage: lwctl [-s socket] [--json] verb [arguments]\n"},
        {"lwtraffic", "usage: lwtraffic send <nic> mac=<dest-mac>"},
    };
    for (auto &c : cases) {
        for (const char *flag : {"-h", "--help"}) {
            SCOPED_TRACE(std::string(c.tool) + " " + flag);
            lw_run_result r = lw_run({lw_bin(c.tool), flag}, {});
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            // rfind limited to position 0 can match only at the very start, so this is a prefix
            // test; the lwtraffic entry stops mid-line and leaves the rest of its usage free to
            // change.
            EXPECT_EQ(r.out.rfind(c.head, 0), 0u) << r.out;
        }
    }
}

// A bad command line must give status 2, an empty standard output, and on standard error the
// reason followed at once by the usage.
TEST(Tools, LwhostSaysWhatIsWrongWithItsCommandLine)
{
    struct {
        std::vector<std::string> args;
        const char *why;
    } cases[] = {
        {{"-x", "a.conf"}, "lwhost: The following argument was not expected: -x\n"},
        {{"-c", "a.conf", "b.conf"}, "lwhost: one configuration: -c a.conf or b.conf\n"},
        {{"-F"}, "lwhost: no configuration file named\n"},
        {{}, ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<std::string> argv = {lw_bin("lwhost")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        lw_run_result r = lw_run(argv, {});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.substr(0, strlen(c.why)), c.why);
        // find gives the first match, so the usage may neither come early nor be separated from
        // the reason: for -F it must start at offset 36, and with no arguments, where no reason is
        // given, at 0.
        EXPECT_EQ(r.err.find("usage: lwhost"), strlen(c.why)) << r.err;
    }
}

// Reads one byte at a time so that nothing after the newline is taken from the pipe. The newline
// is dropped; at end of file or on an error the result is whatever came before, perhaps nothing.
std::string read_line(int fd)
{
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n')
        line += c;
    return line;
}

TEST(Tools, LwtrafficReceiverReportsOnSigintAndSigterm)
{
    LwHost host("nic znd 0 backend=cable:c\nnic znd 1 backend=cable:c\n");
    ASSERT_TRUE(host.started()) << host.start_error();
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        lw_child rx = host.start({"lwtraffic", "recv", "znd1"});
        EXPECT_EQ(read_line(rx.out), "receiving on znd1 (2:0:0:0:0:1), sap 0x800");
        kill(rx.pid, sig);
        lw_run_result r = lw_finish(&rx);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // No end frame came, so only the signal ends it, with what it saw.
        EXPECT_EQ(r.out, "flow dst-mac           src-ip          dst-ip              sent  "
                         "arrived     lost  links\n"
                         "link    arrived\n"
                         "total: sent ? arrived 0 lost ? duplicated 0 other 0\n"
                         "rate: -\n");
    }
}

} // namespace
