/*
 * aggcfg's front end in-process: the mode decision of each architecture,
 * the key-mode parser and dispatch, the usage text.
 *
 * The machine is a transport of the test's own that knows only its
 * architecture name and has no devices, so every open of a node fails.
 */
#include <errno.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <lwproto.h>
#include <lwtransport.h>

#include "aggcfg.h"
#include "aggcfg_child.h"

namespace
{

/* The architecture the machine reports; empty: sysinfo fails. */
std::string Arch;

int arch_only_machine(void *, uint32_t op, const uint8_t *, size_t, lw_reply *rep)
{
    rep->rp_payload.clear();
    if (op == LWP_SYSINFO && !Arch.empty()) {
        lwp_writer w;

        w.put_str(Arch);
        rep->rp_result = static_cast<int32_t>(Arch.size() + 1);
        rep->rp_error = 0;
        rep->rp_payload = w.w_buf;
        return 0;
    }
    rep->rp_result = -1;
    rep->rp_error = op == LWP_OPEN ? ENOENT : EINVAL;
    return 0;
}

/* The usage text as the operator sees it on a machine of the architecture. */
std::string usage_text(bool sparc)
{
    const char *c = "aggcfg";
    std::string u = "Usage: ";

    u += std::string("\t") + c +
         " -setup <key> device=<dev1> members=<instance,...>\n"
         "\t\t[ { device=<dev2> members=<instnace,...> }... ]\n"
         "\t\t[ policy=<policy-no> ]\n"
         "\t\t[ mac=<a:b:c:d:e:f> ]\n"
         "\t\t[ lacp=<A|a|P|p|O|o> [ ptimer=<0|1> ] ]\n";
    u += sparc ? std::string("\t") + c +
                     " -setup <head-inst> device=<zna | znb> members=<instance,...>\n"
                     "\t\t[ policy=<policy-no> ]\n\n"
               : "\n";
    u += std::string("\t") + c + " -stats <key>\n\t\t[ type=<1|2> ] [ interval=<number> ]\n";
    u += sparc ? std::string("\t") + c +
                     " -stats <head-inst> device=<zna | znb>\n"
                     "\t\t[ type=<1|2> ] [ interval=<number> ]\n\n"
               : "\n";
    u += std::string("\t") + c + " -release <key>\n";
    u += sparc ? std::string("\t") + c + " -release <head-inst> device=<zna | znb>\n\n" : "\n";
    u += std::string("\t") + c +
         " -add <key>\n"
         "\t\tdevice=<dev1> members=<instance,...>\n"
         "\t\t[ { device=dev2> members=<instnace,...> }... ]\n\n";
    u += std::string("\t") + c +
         " -rem <key>\n"
         "\t\tdevice=<dev1> members=<instance,...>\n"
         "\t\t[ { device=<dev2> members=<instnace,...> }... ]\n\n";
    u += std::string("\t") + c +
         " -mod <key>\n"
         "\t\t[ policy=<policy-no> ]\n"
         "\t\t[ lacp=<A|a|P|p|O|o> ] [ ptimer=<0|1> ]\n\n";
    u += std::string("\t") + c + " -conf [ <lacp> ]\n";
    u += std::string("\t") + c + " -conf\n\n";
    u += std::string("\t") + c + " -run [ <file> ]\n";
    u += std::string("\t") + c + " -run\n\n";
    u += std::string("\t") + c + " -policy\n\n";
    u += std::string("\t") + c +
         " -hash <key>\n"
         "\t\t{ [ mac=dest-mac-address> ] |\n"
         "\t\t[ ip=dest-ip-address ] |\n"
         "\t\t[ ip=src-ip-addr/dest-ip-addr ] }\n";
    if (sparc)
        u += std::string("\t") + c +
             " -hash <head-inst> device=<znb | zna>\n"
             "\t\t{ [ mac=dest-mac-address> ] |\n"
             "\t\t[ ip=dest-ip-address ] |\n"
             "\t\t[ ip=src-ip-addr/dest-ip-addr ] }\n";
    return u;
}

/* Words as the command line gives them: writable and ended by a null. */
struct words {
    std::vector<std::string> w_text;
    std::vector<char *> w_argv;

    words(std::initializer_list<const char *> list) : w_text(list.begin(), list.end()) { link(); }
    words(const words &o) : w_text(o.w_text) { link(); }
    words &operator=(const words &) = delete;
    void link()
    {
        for (std::string &s : w_text)
            w_argv.push_back(s.data());
        w_argv.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(w_text.size()); }
    char **argv() { return w_argv.data(); }
};

class AggcfgFront : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        lw_set_transport(arch_only_machine, nullptr, &saved_fn, &saved_arg);
        cmdname = "aggcfg";
        Arch = "sparc";
    }
    void TearDown() override { lw_set_transport(saved_fn, saved_arg); }

    /* The mode of the words printed on stdout, or how the decision ended the command. */
    child_result which(words w)
    {
        return run_child([&] { printf("%d", tr_which_device(w.argc(), w.argv())); });
    }

    child_result process(words w)
    {
        return run_child([&] { tr_process_args(w.argc(), w.argv()); });
    }

    lw_call_fn saved_fn = nullptr;
    void *saved_arg = nullptr;
};

/* Outcomes of the decision: a mode, or the usage text (after a mismatch line). */
enum { USAGE = -1, MISMATCH = -2 };

TEST_F(AggcfgFront, ModeDecisionOnEachArchitecture)
{
    struct {
        words w;
        int sparc; /* also any architecture that is not i386 */
        int i386;
    } cases[] = {
        {{"-hash", "5"}, USAGE, TR_MODE_KEY},
        {{"-hash", "5", "ip=10.0.0.1"}, TR_MODE_KEY, TR_MODE_KEY},
        {{"-hash", "5", "device=zna", "ip=10.0.0.1"}, TR_MODE_HEAD, TR_MODE_KEY},
        {{"-setup", "1", "device=znd", "members=0,1"}, TR_MODE_KEY, TR_MODE_KEY},
        {{"-setup", "1", "device=zna", "members=0,1"}, TR_MODE_HEAD, TR_MODE_KEY},
        {{"-setup", "1", "device=znb", "members=0,1"}, TR_MODE_HEAD, TR_MODE_KEY},
        {{"-setup", "1", "device=zna", "members=0", "device=znd", "members=1"},
         MISMATCH,
         TR_MODE_KEY},
        {{"-setup", "1", "device=znd", "members=0", "device=znb", "members=1"},
         MISMATCH,
         TR_MODE_KEY},
        /* lacp decides at once, even after a head-instance device. */
        {{"-setup", "1", "device=zna", "members=0", "lacp=a"}, TR_MODE_KEY, TR_MODE_KEY},
        {{"-conf", "lacp"}, TR_MODE_KEY, TR_MODE_KEY},
        {{"-stats", "4"}, TR_MODE_KEY, TR_MODE_KEY},
        {{"-stats", "4", "device=znb"}, TR_MODE_HEAD, TR_MODE_KEY},
        {{"-stats", "4", "interval=2"}, TR_MODE_KEY, TR_MODE_KEY},
        /* -stats names head-instance mode; a key-mode device then contradicts it. */
        {{"-stats", "4", "device=znd"}, MISMATCH, TR_MODE_KEY},
        {{"-stats"}, TR_MODE_UNDECIDED, TR_MODE_KEY},
        {{"-conf"}, TR_MODE_UNDECIDED, TR_MODE_KEY},
        {{"-conf", "3"}, TR_MODE_UNDECIDED, TR_MODE_KEY},
        {{"-policy", "x"}, TR_MODE_UNDECIDED, TR_MODE_KEY},
        {{"-release", "3"}, TR_MODE_UNDECIDED, TR_MODE_KEY},
        {{"-add"}, TR_MODE_UNDECIDED, TR_MODE_KEY},
        /* Only an exact zna or znb after the first "=" is a head-instance driver. */
        {{"-setup", "1", "device=", "members=0"}, TR_MODE_KEY, TR_MODE_KEY},
        {{"-setup", "1", "device=zna0", "members=0"}, TR_MODE_KEY, TR_MODE_KEY},
        {{"-setup", "1", "xdevice=zna", "members=0"}, TR_MODE_HEAD, TR_MODE_KEY},
    };

    for (const char *arch : {"sparc", "sun4u-sparcv9", "i386", "x86_64"}) {
        bool keyonly = strstr(arch, "i386") != nullptr;
        bool sparc = strstr(arch, "sparc") != nullptr;

        Arch = arch;
        for (auto &c : cases) {
            int want = keyonly ? c.i386 : c.sparc;
            SCOPED_TRACE(std::string(arch) + ": " + c.w.w_text[0] + " ... (" +
                         std::to_string(c.w.argc()) + " words)");
            child_result r = which(c.w);

            if (want >= 0) {
                EXPECT_EQ(r.status, 0);
                EXPECT_EQ(r.out, std::to_string(want));
                EXPECT_EQ(r.err, "");
            } else {
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.out, want == MISMATCH ? "aggcfg: syntax mismatch\n" : "");
                EXPECT_EQ(r.err, usage_text(sparc));
            }
        }
    }
}

TEST_F(AggcfgFront, UsageTextOfEachArchitecture)
{
    for (const char *arch : {"sparc", "i386", "x86_64"}) {
        SCOPED_TRACE(arch);
        Arch = arch;
        child_result r = run_child([] { tr_usage(); });
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, usage_text(strcmp(arch, "sparc") == 0));
    }
}

TEST_F(AggcfgFront, NoArchitectureNoCommand)
{
    Arch.clear();
    for (int usage = 0; usage < 2; usage++) {
        child_result r = usage ? run_child([] { tr_usage(); }) : which({"-conf"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "aggcfg: can not find system information\n");
    }
}

/* The words the front end itself refuses, before any handler runs. */
TEST_F(AggcfgFront, KeyModeRefusals)
{
    struct {
        words w;
        const char *first; /* the line before the usage text */
    } cases[] = {
        {{"-setup"}, "aggcfg: key not specified\n"},
        {{"-stats"}, "aggcfg: key not specified\n"},
        {{"-release"}, "aggcfg: key not specified\n"},
        {{"-policy", "x"}, "aggcfg: unrecognized command option\n"},
        {{"-run", "file"}, "aggcfg: unrecognized command option\n"},
        {{"-setup", "1x", "device=znd", "members=0"}, ""},
        {{"-setup", "-1", "device=znd", "members=0"}, ""},
        {{"-stats", " 4"}, ""},
        {{"-setup", "+4", "device=znd", "members=0"}, ""},
        {{"-unknown"}, ""},
        {{"-Setup", "1"}, ""},
        {{"setup", "1"}, ""},
    };

    Arch = "i386";
    for (auto &c : cases) {
        SCOPED_TRACE(c.w.w_text[0] + " " + (c.w.argc() > 1 ? c.w.w_text[1] : ""));
        child_result r = process(c.w);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string(c.first) + usage_text(false));
    }

    /* -hash alone is refused by the mode decision everywhere but on i386. */
    child_result r = process({"-hash"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "aggcfg: key not specified\n" + usage_text(false));
    Arch = "sparc";
    r = process({"-hash"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, usage_text(true));
}

TEST_F(AggcfgFront, KeyBeyond32BitsFails)
{
    Arch = "i386";
    child_result r = process({"-setup", "4294967297", "device=znd", "members=0"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "aggcfg: getvalue: invalid vlaue -2147483648\n\n");
}

TEST_F(AggcfgFront, RunAmongKeyModeWordsDoesNothing)
{
    Arch = "i386";
    child_result r = process({"-run"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

/*
 * Which handler the words reach, seen by the first thing each handler says
 * on a machine that has no devices: the changing sub-commands and the
 * queries fail to open /dev/spmux (-release first tries the IP devices),
 * -stats finds no kernel statistics, -policy no driver.
 */
TEST_F(AggcfgFront, DispatchReachesTheHandler)
{
    const std::string nospmux = "aggcfg: /dev/spmux open failed: No such file or directory\n";
    const std::string release = "aggcfg: /dev/ip open failed: No such file or directory\n"
                                "aggcfg: /dev/ip6 open failed: No such file or directory\n" +
                                nospmux;
    const std::string nokstat = "aggcfg: kstat open failed: Invalid argument\n";
    struct {
        const char *arch;
        words w;
        int status;
        std::string err;
    } cases[] = {
        {"i386", {"-setup", "5", "device=znd", "members=0,1"}, 1, nospmux},
        /* The key reaches the handler, which checks its limit first. */
        {"i386",
         {"-setup", "4096", "device=znd", "members=0"},
         1,
         "aggcfg: key value(4096) exceeds limit(4095)\n"},
        /* An empty key word is key 0. */
        {"i386", {"-setup", "", "device=znd", "members=0"}, 1, nospmux},
        {"i386", {"-add"}, 1, "aggcfg: device not specified\n" + usage_text(false)},
        {"i386", {"-rem", "7", "device=znd", "members=1"}, 1, nospmux},
        {"i386", {"-mod", "9", "policy=2"}, 1, nospmux},
        {"i386", {"-stats", "4"}, 0, nokstat},
        {"i386", {"-stats", "4", "interval=2"}, 0, nokstat},
        {"i386", {"-release", "3"}, 1, release},
        /* -conf never reads a key: its words go to the display as they are. */
        {"i386", {"-conf", "3"}, 1, usage_text(false)},
        {"i386", {"-conf", "lacp"}, 1, nospmux},
        {"i386", {"-policy"}, 0, ""},
        {"i386", {"-hash", "5"}, 1, nospmux},
        {"sparc", {"-hash", "5", "ip=10.0.0.1"}, 1, nospmux},
        {"sparc", {"-setup", "1", "device=zna", "members=0", "lacp=a"}, 1, nospmux},
        /* Undecided words: the head-instance parser returns for these at once. */
        {"sparc", {"-add"}, 1, "aggcfg: device not specified\n" + usage_text(true)},
        {"sparc", {"-mod", "5", "policy=2"}, 1, nospmux},
        {"sparc", {"-release", "3"}, 1, release},
    };

    for (auto &c : cases) {
        std::string what = c.arch;
        for (int i = 0; i < c.w.argc(); i++)
            what += std::string(" ") + c.w.argv()[i];
        SCOPED_TRACE(what);
        Arch = c.arch;
        child_result r = process(c.w);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

/*
 * Undecided words show the head-instance trunks first: on a machine without
 * zna and znb nodes that run finds no device, and key mode follows.
 */
TEST_F(AggcfgFront, UndecidedWordsRunBothModes)
{
    Arch = "sparc";
    child_result r = process({"-conf"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "aggcfg: /dev/spmux open failed: No such file or directory\n");

    /* On i386 only key mode runs; head-instance words are then key-mode words. */
    Arch = "i386";
    r = process({"-setup", "1", "device=zna", "members=0,1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "aggcfg: /dev/spmux open failed: No such file or directory\n");
}

} // namespace
