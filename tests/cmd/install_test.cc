// make install, staged: this build installed into a temporary DESTDIR, and
// the installed programs run from there (the machine's programs found beside
// them), their manual pages shown by man, their completion loaded by bash.
#include "harness.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace
{

bool is_file(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

class Install : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        dest_ = lw_temp_dir("install");
        prefix_ = dest_ + "/opt/lw";
        lw_run_result r = lw_run({LW_CMAKE, "--install", LW_BUILD_DIR, "--prefix", "/opt/lw"},
                                 {"DESTDIR=" + dest_});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    void TearDown() override { lw_remove_dir(dest_); }

    std::string dest_, prefix_;
};

TEST_F(Install, EverythingInItsPlace)
{
    for (const char *f :
         {"bin/lwhost", "bin/lwctl", "bin/lwtraffic", "sbin/aggcfg", "lib/linkweave/sbin/ifconfig",
          "share/man/man8/aggcfg.8", "share/man/man1/lwhost.1", "share/man/man1/lwctl.1",
          "share/man/man1/lwtraffic.1", "share/doc/linkweave/operator-guide.md",
          "share/doc/linkweave/host.md", "share/doc/linkweave/README.md",
          "share/bash-completion/completions/aggcfg", "share/bash-completion/completions/lwctl",
          "bin/lwlab", "share/man/man1/lwlab.1", "share/doc/linkweave/labs.md",
          "share/doc/linkweave/examples/demo.yaml", "share/bash-completion/completions/lwlab"})
        EXPECT_TRUE(is_file(prefix_ + "/" + f)) << f;
}

TEST_F(Install, TheInstalledProgramsRunAMachine)
{
    std::string dir = lw_temp_dir("installed");
    std::string sock = dir + "/h.sock";
    {
        std::ofstream f(dir + "/h.conf");
        f << "socket " << sock << "\nclock virtual\nnic znd 0\nnic znd 1\n";
    }
    // Nothing of the build on the way: only what was installed.
    std::vector<std::string> env = {"LINKWEAVE_HOST=" + sock,
                                    "LW_BIN_AGGCFG=", "PATH=/usr/bin:/bin"};
    lw_run_result r = lw_run({prefix_ + "/bin/lwhost", dir + "/h.conf"}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    r = lw_run({prefix_ + "/sbin/aggcfg", "-setup", "1", "device=znd", "members=0,1"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\nAggregation (key) : 1\n\tznd1\n\tznd0\n\n");
    // A link removed with IP plumbed is unplumbed by the machine's /sbin/ifconfig: the
    // installed one, beside the installed programs.
    r = lw_run({prefix_ + "/lib/linkweave/sbin/ifconfig", "znd0", "plumb"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    r = lw_run({prefix_ + "/sbin/aggcfg", "-rem", "1", "device=znd", "members=0"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    r = lw_run({prefix_ + "/lib/linkweave/sbin/ifconfig", "-a"}, env);
    EXPECT_EQ(r.out.find("znd0"), std::string::npos) << r.out;
    r = lw_run({prefix_ + "/sbin/aggcfg", "-conf"}, env);
    EXPECT_EQ(r.out.find("znd0 "), std::string::npos) << r.out;
    r = lw_run({prefix_ + "/bin/lwctl", "lacp"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    r = lw_run({prefix_ + "/bin/lwtraffic", "-h"}, env);
    EXPECT_EQ(r.status, 0);
    r = lw_run({prefix_ + "/bin/lwctl", "stop"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    lw_wait_host_gone(sock);
    lw_remove_dir(dir);
}

TEST_F(Install, ManShowsEveryPage)
{
    for (const char *page : {"aggcfg", "lwhost", "lwctl", "lwtraffic", "lwlab"}) {
        SCOPED_TRACE(page);
        lw_run_result r =
            lw_run({"/usr/bin/man", page}, {"MANPATH=" + prefix_ + "/share/man", "MANPAGER=cat",
                                            "PAGER=cat", "MANWIDTH=100"});
        EXPECT_EQ(r.status, 0) << r.err;
        std::string upper = page;
        for (char &c : upper)
            c = (char)toupper((unsigned char)c);
        EXPECT_EQ(r.out.find(upper), 0u) << r.out.substr(0, 200);
        EXPECT_NE(r.out.find("NAME"), std::string::npos);
        EXPECT_NE(r.out.find("EXAMPLES"), std::string::npos);
    }
}

/* What bash completes for the words of a line, with the installed completion loaded. */
std::string complete(const std::string &prefix, const std::string &cmd, const std::string &line)
{
    std::string script = "source " + prefix + "/share/bash-completion/completions/" + cmd +
                         "\nCOMP_LINE='" + line + "'\nread -ra COMP_WORDS <<< \"$COMP_LINE\"\n" +
                         "[[ $COMP_LINE == *' ' ]] && COMP_WORDS+=('')\n" +
                         "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n_" + cmd +
                         "\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
    return lw_run({"/bin/bash", "-c", script}, {"PATH=/usr/bin:/bin"}).out;
}

TEST_F(Install, BashCompletesSubCommandsKeywordsAndVerbs)
{
    struct {
        const char *cmd, *line, *want;
    } cases[] = {
        {"aggcfg", "aggcfg -s", "-setup\n-stats\n"},
        {"aggcfg", "aggcfg -setup 1 ", "device=\nmembers=\npolicy=\nmac=\nlacp=\nptimer=\n"},
        {"aggcfg", "aggcfg -setup 1 lacp=", "lacp=a\nlacp=p\nlacp=o\n"},
        {"aggcfg", "aggcfg -conf ", "lacp\n"},
        {"aggcfg", "aggcfg -mod 3 p", "policy=\nptimer=\n"},
        {"lwctl", "lwctl co", "counters\nconsole\n"},
        {"lwctl", "lwctl -s /tmp/x.sock ti", "timeline\n"},
        {"lwctl", "lwctl link znd0 ", "up\ndown\n"},
        {"lwctl", "lwctl console -", "-m\n-t\n-f\n--json\n"},
        {"lwlab", "lwlab --json s", "status\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(complete(prefix_, c.cmd, c.line), c.want);
    }
}

} // namespace
