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

// Installs the build into a temporary directory and checks the result from there: the files
// present, a host and its tools at work, the manual pages and the shell completion. The fixture
// repeats the installation for each test and deletes it afterwards, so a test may change its copy
// freely. Programs are started by their full staged path, with an environment that names only
// system directories or staged ones.
bool is_file(const std::string &path)
{
    struct stat st;
    // The mode is read only when stat succeeded, since st is not filled in otherwise. A symbolic
    // link to a regular file passes, because stat follows it.
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

class Install : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        dest_ = lw_temp_dir("install");
        // DESTDIR is put in front of the prefix, so the files land in dest_/opt/lw although the
        // installation was told /opt/lw. A program that relied on the configured prefix would not
        // find its companions here.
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
    for (const char *f : {"bin/lwhost",
                          "bin/lwctl",
                          "bin/lwtraffic",
                          "sbin/aggcfg",
                          "lib/linkweave/sbin/ifconfig",
                          "share/man/man8/aggcfg.8",
                          "share/man/man1/lwhost.1",
                          "share/man/man1/lwctl.1",
                          "share/man/man1/lwtraffic.1",
                          "share/doc/linkweave/operator-guide.md",
                          "share/doc/linkweave/host.md",
                          "share/doc/linkweave/README.md",
                          "share/doc/linkweave/network-tests.md",
                          "share/bash-completion/completions/aggcfg",
                          "share/bash-completion/completions/lwctl",
                          "bin/lwlab",
                          "share/man/man1/lwlab.1",
                          "share/doc/linkweave/labs.md",
                          "share/doc/linkweave/examples/demo.yaml",
                          "share/bash-completion/completions/lwlab"})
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
    // The guides' "ifconfig znd0 plumb", typed in a shell with the PATH that make install
    // prints: the machine's ifconfig, though Linux's is on the same PATH.
    std::string path = prefix_ + "/lib/linkweave/sbin:" + prefix_ + "/sbin:" + prefix_ +
                       "/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    r = lw_run({"/bin/bash", "-c", "type -P ifconfig aggcfg && ifconfig znd0 plumb"},
               {"LINKWEAVE_HOST=" + sock, "LW_BIN_AGGCFG=", "PATH=" + path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, prefix_ + "/lib/linkweave/sbin/ifconfig\n" + prefix_ + "/sbin/aggcfg\n");
    // A link removed with IP plumbed is unplumbed by the machine's /sbin/ifconfig: the
    // installed one, beside the installed programs.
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

/*
 * COMP_WORDS as bash makes them of a line: split at blanks, and each run of
 * COMP_WORDBREAKS characters a word of its own ("lacp=a" is lacp, =, a).
 */
std::vector<std::string> bash_words(const std::string &line, const std::string &breaks)
{
    std::vector<std::string> words;
    std::string w;
    bool in_breaks = false;
    for (char c : line) {
        if (c == ' ' || c == '\t') {
            if (!w.empty())
                words.push_back(w);
            w.clear();
            continue;
        }
        bool brk = breaks.find(c) != std::string::npos;
        if (!w.empty() && brk != in_breaks) {
            words.push_back(w);
            w.clear();
        }
        in_breaks = brk;
        w += c;
    }
    /* The cursor at the line's end: in the last word, or in a new empty one after a blank. */
    if (!w.empty())
        words.push_back(w);
    else
        words.push_back("");
    return words;
}

/*
 * What bash completes at the end of a line, with the installed completion
 * loaded: COMP_WORDS, COMP_CWORD, COMP_LINE and COMP_POINT set as bash sets
 * them, then the function complete -F named, then COMPREPLY.
 */
std::string complete(const std::string &prefix, const std::string &cmd, const std::string &line,
                     const std::string &breaks = "\"'><=;|&(:")
{
    std::string script = "source " + prefix + "/share/bash-completion/completions/" + cmd + "\n";
    std::string esc; /* inside $'...' */
    for (char c : breaks)
        esc += c == '\'' ? std::string("\\'") : std::string(1, c);
    script += "COMP_WORDBREAKS=$' \\t\\n" + esc + "'\nCOMP_WORDS=(";
    std::vector<std::string> words = bash_words(line, breaks);
    for (const std::string &w : words) {
        std::string q;
        for (char c : w)
            q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        script += "'" + q + "' ";
    }
    script += ")\nCOMP_CWORD=" + std::to_string(words.size() - 1) + "\nCOMP_LINE='" + line +
              "'\nCOMP_POINT=${#COMP_LINE}\n";
    script += "fn=$(complete -p " + cmd + " | sed -n 's/.*-F \\([^ ]*\\) .*/\\1/p')\n";
    script += "\"$fn\" " + cmd + " \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n";
    script += "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
    return lw_run({"/bin/bash", "-c", script}, {"PATH=/usr/bin:/bin"}).out;
}

TEST_F(Install, BashCompletesSubCommandsKeywordsAndValues)
{
    struct {
        const char *cmd, *line, *want;
    } cases[] = {
        {"aggcfg", "aggcfg -s", "-setup\n-stats\n"},
        {"aggcfg", "aggcfg -setup 1 ", "device=\nmembers=\npolicy=\nmac=\nlacp=\nptimer=\n"},
        {"aggcfg", "aggcfg -conf ", "lacp\n"},
        {"aggcfg", "aggcfg -mod 3 p", "policy=\nptimer=\n"},
        // Values after "=", which bash makes a word of its own: only the value is replaced.
        {"aggcfg", "aggcfg -setup 1 lacp=", "a\np\no\n"},
        {"aggcfg", "aggcfg -setup 1 device=z", "znd\nznh\nzna\nznb\n"},
        {"aggcfg", "aggcfg -mod 1 policy=", "0\n1\n2\n3\n4\n5\n"},
        {"aggcfg", "aggcfg -mod 1 policy=4", "4\n"},
        {"aggcfg", "aggcfg -stats 1 type=", "1\n2\n"},
        {"aggcfg", "aggcfg -setup 1 device=znd m", "members=\nmac=\n"},
        {"aggcfg", "aggcfg -setup 1 device=znd members=0,1 lacp=a ptimer=", "0\n1\n"},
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
    // A shell whose COMP_WORDBREAKS leaves "=" in the word replaces the word whole.
    EXPECT_EQ(complete(prefix_, "aggcfg", "aggcfg -setup 1 lacp=", "\"'><;|&(:"),
              "lacp=a\nlacp=p\nlacp=o\n");
}

} // namespace
