// The host as a process: starting from a configuration, refusing what it
// cannot serve, stopping cleanly, and the control tool's verbs.
#include "harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>

namespace
{

// Both NICs sit on the one cable c0, so what happens to the cable at one end shows at the other.
// The MAC addresses are spelled out because the status test compares them literally, and zmux is
// loaded for the test that opens /dev/zmux. The text ends with a newline, so a test can append its
// own statements, as "privileged none" and a third NIC are below.
const char Two_nics[] = "module zmux\n"
                        "nic zecho 0 mac=2:0:0:0:0:1 backend=cable:c0\n"
                        "nic zecho 1 mac=2:0:0:0:0:2 backend=cable:c0\n";

// The user-level library's line when nobody serves the socket.
std::string no_host(const std::string &tool, const std::string &sock)
{
    // Tests compare this text whole, so the wording, the parentheses and the final newline all
    // count. The caller passes the name the tool prints of itself, which for these tools is the
    // first word of its command line.
    return tool + ": no host serves " + sock +
           " (start one with lwhost CONFIG, or set LINKWEAVE_HOST to the socket of one)\n";
}

bool exists(const std::string &path)
{
    struct stat st;
    // lstat looks at the name itself, so a symbolic link that points nowhere still counts as
    // existing. Any failure of lstat reads as absent, not only a missing file.
    return lstat(path.c_str(), &st) == 0;
}

void write_file(const std::string &path, const std::string &text)
{
    // Opening truncates, so a loop may write one case after another to the same path. The stream
    // is closed when the function returns, which puts the whole text in the file before a host is
    // started on it.
    std::ofstream f(path);
    f << text;
}

TEST(Host, AnswersWithItsArchitectureAndStopsCleanly)
{
    // The empty configuration shows the default architecture; the second case shows that the
    // statement changes it.
    struct {
        const char *config;
        const char *arch;
    } cases[] = {{"", "sparc\n"}, {"arch i386\n", "i386\n"}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.arch);
        LwHost host(c.config);
        ASSERT_TRUE(host.started()) << host.start_error();
        lw_run_result r = host.run({"lwprobe", "arch"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.arch);
        EXPECT_EQ(host.stop(), 0);
        // The host object outlives its process, so its socket path can still be asked for. The
        // file has to be gone, and the status call after it must fail with the library's line and
        // nothing more.
        EXPECT_FALSE(exists(host.socket()));
        r = host.ctl({"status"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, no_host("lwctl", host.socket()));
    }
}

// Each tool says once, before its own text, which socket it tried and why it got nowhere.
TEST(Host, EveryToolSaysOnceWhyItFoundNoHostBeforeItsOwnText)
{
    LwHost host("");
    // Starting and stopping a host yields a socket path that is certain to have nobody behind it.
    // The object is kept because its run() is what points each tool at that path.
    ASSERT_TRUE(host.started()) << host.start_error();
    std::string sock = host.socket();
    ASSERT_EQ(host.stop(), 0);
    struct {
        std::vector<std::string> argv;
        // Empty means that the tool adds nothing of its own; the loop then demands that the
        // library's line is the entire error output.
        const char *own; /* the tool's own text, unchanged */
    } cases[] = {
        {{"aggcfg", "-conf"}, ": can not find system information\n"},
        {{"lwctl", "status"}, ""},
        {{"lwtraffic", "recv", "znd0"}, "lwtraffic: znd0: open /dev/znd: Host is down\n"},
        {{"lwtraffic", "send", "znd0", "mac=2:0:0:0:0:1"},
         "lwtraffic: znd0: open /dev/znd: Host is down\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.argv[0]);
        lw_run_result r = host.run(c.argv);
        EXPECT_EQ(r.status, 1);
        std::string line = no_host(c.argv[0], sock);
        // The line must stand at offset 0. The search from offset 1 then finds only a second copy,
        // and the tool's own text is looked for behind the line, which fixes the order of the two.
        EXPECT_EQ(r.err.substr(0, line.size()), line);
        EXPECT_EQ(r.err.find(line, 1), std::string::npos) << "said twice";
        EXPECT_NE(r.err.find(c.own, line.size()), std::string::npos) << r.err;
        // Searching for an empty string succeeds at once, so the check above proves nothing for
        // such a case; the full comparison does the work here.
        if (c.own[0] == '\0') {
            EXPECT_EQ(r.err, line);
        }
    }
}

TEST(Host, SigtermStopsTheHostAndCommandsThenFindNoHost)
{
    LwHost host(Two_nics);
    ASSERT_TRUE(host.started()) << host.start_error();
    // The signal has to lead to the same orderly end as a stop through the control tool: exit
    // status 0 and no socket file left. The probe's error output is then the library's line
    // followed by its own text for the failed open.
    EXPECT_EQ(host.terminate(), 0);
    EXPECT_FALSE(exists(host.socket()));
    lw_run_result r = host.run({"lwprobe", "open", "e", "/dev/zecho0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, no_host("lwprobe", host.socket()) + "lwprobe: open: Host is down\n");
}

TEST(Host, SecondHostOnALiveSocketIsRefusedAndAStaleOneIsTakenOver)
{
    LwHost host("");
    ASSERT_TRUE(host.started()) << host.start_error();
    std::string conf = host.dir() + "/second.conf";
    // Only the socket is shared with the first host. The second gets no console and a virtual
    // clock, so the address in use is the one thing left to refuse.
    write_file(conf, "socket " + host.socket() + "\nconsole none\nclock virtual\n");
    lw_run_result r = lw_run({"lwhost", "-F", "-c", conf}, {});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "lwhost: a host is already running on " + host.socket() + "\n");
    // The first host still serves.
    EXPECT_EQ(host.run({"lwprobe", "arch"}).out, "sparc\n");
    EXPECT_EQ(host.stop(), 0);

    // A socket file whose host died (bound, then abandoned) is no obstacle.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    // bind creates the socket file and close does not remove it, so the path stays with no process
    // listening, as after a host that died. The first host must have been stopped and its file
    // removed before this, or bind would fail because the address is in use.
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", host.socket().c_str());
    ASSERT_EQ(bind(fd, (sockaddr *)&sa, sizeof(sa)), 0);
    close(fd);
    ASSERT_TRUE(exists(host.socket()));
    // In the background the command returns once the host serves.
    lw_run_result started = lw_run({"lwhost", conf}, {});
    // This host was started by the command itself and not through an LwHost, so the tools below
    // have to be told its socket through LINKWEAVE_HOST.
    ASSERT_EQ(started.status, 0) << started.err;
    std::vector<std::string> env{"LINKWEAVE_HOST=" + host.socket()};
    EXPECT_EQ(lw_run({"lwprobe", "arch"}, env).out, "sparc\n");
    EXPECT_EQ(lw_run({"lwctl", "stop"}, env).status, 0);
    // The test holds no child handle for a host that went to the background, so its end is awaited
    // by its socket path.
    lw_wait_host_gone(host.socket());
}

TEST(Host, BadConfigurationsAreRefusedWithTheirLine)
{
    struct {
        const char *text;
        // A printf format whose single %s takes the path of the configuration, so a literal
        // percent sign in a message would have to be doubled. A doubled backslash stands for one
        // printed backslash: the host shows a bad byte as \xff in plain characters.
        const char *err;
    } cases[] = {
        {"frobnicate 1\n", "lwhost: %s:1: unknown statement \"frobnicate\"\n"},
        {"\n# a comment\nclock sometimes\n", "lwhost: %s:3: clock is virtual or real\n"},
        {"nic zecho\n", "lwhost: %s:1: nic needs a driver and an instance\n"},
        {"nic zecho 0 mac=1:2:3\n", "lwhost: %s:1: bad MAC address \"1:2:3\"\n"},
        {"nic zecho 0 link=sideways\n", "lwhost: %s:1: link is up or down, not \"sideways\"\n"},
        {"nic zecho 0\nnic zecho 0\n", "lwhost: %s:2: nic zecho0 given twice\n"},
        {"nic zecho 0 speed=fast\n", "lwhost: %s:1: bad speed \"fast\"\n"},
        {"nic zecho 0 shape=fast\n", "lwhost: %s:1: shape is off, speed or a rate, not \"fast\"\n"},
        {"nic zecho 0 shape=0k\n", "lwhost: %s:1: shape is off, speed or a rate, not \"0k\"\n"},
        {"nic znd 0\nnic znd 1 spede=100\n", "lwhost: %s:2: unknown option \"spede\" of a znd NIC "
                                             "(known: mac speed mtu link backend shape "
                                             "notify style1 aggr version)\n"},
        {"nic zna 0 style1=1\n",
         "lwhost: %s:1: unknown option \"style1\" of a zna NIC (known: mac speed mtu link backend "
         "shape "
         "statcount hashcount hashtype setuplinks noconfirm trace refuse nak errtext policyrange "
         "duplex)\n"},
        {"nic zecho 0 notify=0x1f\n", "lwhost: %s:1: unknown option \"notify\" of a zecho NIC "
                                      "(known: mac speed mtu link backend shape)\n"},
        {"socket-mode 0066\n",
         "lwhost: %s:1: socket-mode is an octal mode that keeps the owner's rw (e.g. 0660)\n"},
        {"tap\n",
         "lwhost: %s:1: tap takes a device name prefix, then optionally netns and a namespace\n"},
        {"tap lw ns a\n",
         "lwhost: %s:1: tap takes a device name prefix, then optionally netns and a namespace\n"},
        {"tap much-too-long\n",
         "lwhost: %s:1: bad tap prefix \"much-too-long\" (1 to 10 letters, digits, - _ .)\n"},
        {"tap lw netns a/b\n",
         "lwhost: %s:1: bad network namespace \"a/b\" (a name of /run/netns, or a path)\n"},
        // What the machine would otherwise refuse only at its start, without a line.
        {"nic znd 0 backend=sokcet:a:/tmp/x\n",
         "lwhost: %s:1: unknown backend \"sokcet:a:/tmp/x\" (backends: none, cable:<name>, "
         "socket:<a|b>:<path>, afpacket:<interface>)\n"},
        {"nic zend 0\n",
         "lwhost: %s:1: unknown NIC driver \"zend\" (this host has: znd znh zna znb zecho)\n"},
        {"nic znd 63\nnic znd 64\n", "lwhost: %s:2: a znd NIC's instance is 0 to 63 (the 64 NICs a "
                                     "znd driver takes), not 64\n"},
        {"nic znd 0 speed=4294967\nnic znd 1 speed=4294968\n",
         "lwhost: %s:2: speed 4294968 is more than a NIC reports (at most 4294967 Mb/s)\n"},
        {"nic znd 0 speed=4295G\n",
         "lwhost: %s:1: speed 4295G is more than a NIC reports (at most 4294967 Mb/s)\n"},
        {"module nosuch\n", "lwhost: %s:1: module nosuch is not built into this host (it has: "
                            "linkset spmux znd znh zna znb ip zecho zmux)\n"},
        {"module zmux\n\nmodule zmux\n",
         "lwhost: %s:3: module zmux given twice (first on line 1)\n"},
        {"modules linkset spmux zmux linkset\n", "lwhost: %s:1: modules names linkset twice\n"},
        {"nic znd 0\nmodules linkset spmux ip\n",
         "lwhost: %s:1: nic znd0: its driver znd is not among the modules (line 2)\n"},
        // A JSON view of the machine carries its name, architecture and backends.
        {"name host\xff\n", "lwhost: %s:1: \"host\\xff\" is not UTF-8 text\n"},
        {"arch \xc3\x28\n", "lwhost: %s:1: \"\\xc3(\" is not UTF-8 text\n"},
        {"nic znd 0 backend=socket:a:/tmp/\xed\xa0\x80\n",
         "lwhost: %s:1: \"backend=socket:a:/tmp/\\xed\\xa0\\x80\" is not UTF-8 text\n"},
    };
    std::string dir = lw_temp_dir("conf");
    std::string conf = dir + "/bad.conf";
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        write_file(conf, c.text);
        // The command is run directly and not through LwHost, which puts statements of its own in
        // front and would shift every line number.
        lw_run_result r = lw_run({"lwhost", "-F", "-c", conf}, {});
        char want[512];
        // snprintf cuts what does not fit, so a message and path longer than 511 characters
        // together would make the comparison fail.
        snprintf(want, sizeof(want), c.err, conf.c_str());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, want);
    }
    lw_remove_dir(dir);
}

TEST(Host, FailuresAtStartAreReportedAndLeaveNothing)
{
    struct {
        const char *text;
        const char *err;
    } cases[] = {
        // The host's own statements come first: the case's lines are 4 on.
        {"nic zecho 0 backend=cable:c\nnic zecho 1 backend=cable:c\nnic zecho 2 backend=cable:c\n",
         "lwhost: %s:6: zecho2: backend cable:c: the cable already has two ends\n"},
        {"nic znd 0 backend=socket:c:/tmp/x\n",
         "lwhost: %s:4: znd0: backend socket:c:/tmp/x: expected socket:<a|b>:<path>\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        LwHost host(c.text);
        EXPECT_FALSE(host.started());
        char want[512];
        snprintf(want, sizeof(want), c.err, (host.dir() + "/host.conf").c_str());
        EXPECT_EQ(host.start_error(), want);
        // A failed start has to clean up as a stop does: no socket file may remain that would
        // suggest a host.
        EXPECT_FALSE(exists(host.socket()));
    }
    // A NIC driver named as a module, with no NIC of its own, loads and attaches nothing.
    LwHost host("module znb\n");
    EXPECT_TRUE(host.started()) << host.start_error();
}

TEST(Host, StartsInTheBackgroundAndReturnsOnceItServes)
{
    std::string dir = lw_temp_dir("bg");
    std::string sock = dir + "/host.sock";
    write_file(dir + "/host.conf",
               "socket " + sock + "\nconsole " + dir + "/console.log\nclock virtual\n" + Two_nics);
    lw_run_result r = lw_run({"lwhost", dir + "/host.conf"}, {});
    ASSERT_EQ(r.status, 0) << r.err;
    // It says where it serves and which process it is.
    std::string said = "lwhost: serving on " + sock + ", pid ";
    // This has to end the test on a mismatch: with a shorter output, the substr that follows would
    // throw for a start beyond the end. The emptiness check serves the same end, since back() and
    // pop_back() need at least one character.
    ASSERT_EQ(r.out.substr(0, said.size()), said);
    std::string pid = r.out.substr(said.size());
    ASSERT_FALSE(pid.empty());
    EXPECT_EQ(pid.back(), '\n');
    pid.pop_back();
    // The kernel separates the arguments in cmdline with NUL bytes, so reading up to the first NUL
    // gives the program's name alone. It shows that the printed pid belongs to the host that
    // stays, not to the command that has returned.
    std::ifstream cmdline("/proc/" + pid + "/cmdline");
    std::string argv0;
    std::getline(cmdline, argv0, '\0');
    EXPECT_NE(argv0.find("lwhost"), std::string::npos) << "pid " << pid;
    std::vector<std::string> env{"LINKWEAVE_HOST=" + sock};
    r = lw_run({"lwprobe", "open", "m", "/dev/zmux", "ioctl", "m", "0x5a4d01"}, env);
    EXPECT_EQ(r.out, "ioctl 0\n") << r.err;
    EXPECT_EQ(lw_run({"lwctl", "stop"}, env).status, 0);
    // The socket file and the log are looked at only after the host has gone; a successful stop
    // command alone is not taken as proof of that.
    lw_wait_host_gone(sock);
    EXPECT_FALSE(exists(sock));
    // Its console went to the log file named in the configuration.
    std::ifstream log(dir + "/console.log");
    std::string first;
    std::getline(log, first);
    // Each line of the log starts with the machine's time.
    EXPECT_EQ(first, "[2000-01-01 00:00:00.000000 lbolt 0] lwhost: lwhost: booted, virtual clock, "
                     "architecture sparc");
    lw_remove_dir(dir);
}

TEST(Lwctl, StatusCountersAndCablesOfOneHost)
{
    LwHost host(Two_nics);
    ASSERT_TRUE(host.started()) << host.start_error();
    const std::string nic0 = "nic zecho0 mac 2:0:0:0:0:1 mtu 1500 backend cable:c0 ";
    const std::string nic1 = "nic zecho1 mac 2:0:0:0:0:2 mtu 1500 backend cable:c0 ";
    const std::string up = "carrier up link up cable plugged speed 1000\n";
    // Nothing advances the clock in this test, so lbolt stays 0 and the time stays at the default
    // epoch, and the whole status output can be compared literally.
    const std::string head =
        "host lwhost\nclock virtual lbolt 0 time 946684800.000000\narch sparc\nsleeping 0\n";
    EXPECT_EQ(host.ctl({"status"}).out, head + nic0 + up + nic1 + up);

    // Pulled at one end: both ends lose carrier.
    EXPECT_EQ(host.ctl({"pull", "zecho1"}).status, 0);
    const std::string pulled = "carrier down link up cable pulled speed 1000\n";
    EXPECT_EQ(host.ctl({"status"}).out, head + nic0 + pulled + nic1 + pulled);
    // The cable was pulled at zecho1 and is plugged at zecho0: its state belongs to the cable, so
    // either end may restore it.
    EXPECT_EQ(host.ctl({"plug", "zecho0"}).status, 0);

    // Link down: this end only.
    EXPECT_EQ(host.ctl({"link", "zecho0", "down"}).status, 0);
    // The speed is changed at the other end meanwhile, to show that neither link state nor speed
    // crosses the cable: zecho0 keeps 1000 and zecho1 keeps its carrier.
    EXPECT_EQ(host.ctl({"speed", "zecho1", "100"}).status, 0);
    EXPECT_EQ(host.ctl({"status"}).out, head + nic0 +
                                            "carrier down link down cable plugged speed 1000\n" +
                                            nic1 + "carrier up link up cable plugged speed 100\n");
    EXPECT_EQ(host.ctl({"link", "zecho0", "up"}).status, 0);

    // An injected frame is counted by the wire and by the driver.
    EXPECT_EQ(host.ctl({"inject", "zecho1", "ffffffffffff020000000009", "9000", "00"}).status, 0);
    // The frame's three arguments are joined: 12 bytes of addresses, 2 of type and 1 of payload
    // make the 15 bytes that both the wire's counters and the driver's kstat must show.
    lw_run_result r = host.ctl({"counters", "zecho1"});
    EXPECT_EQ(r.out, "nic zecho1 carrier up link up cable plugged speed 100\n"
                     "  tx_frames 0\n  tx_bytes 0\n  tx_drops 0\n"
                     "  rx_frames 1\n  rx_bytes 15\n  rx_drops 0\n"
                     "kstat zecho:1:zecho1\n"
                     "  ipackets64 1\n  opackets64 0\n  rbytes64 15\n  obytes64 0\n"
                     "  ierrors 0\n  oerrors 0\n  collisions 0\n  crc_err 0\n");
}

// A refusal names the thing lwctl could not act on and the way out.
TEST(Lwctl, RefusalsAndBadCommandLines)
{
    // zecho2 has no backend and so no cable to pull, and zecho1 is set link down below so that an
    // injection there meets a missing carrier. Both refusals depend on this setup.
    LwHost host(std::string(Two_nics) + "nic zecho 2\n");
    ASSERT_TRUE(host.started()) << host.start_error();
    ASSERT_EQ(host.ctl({"link", "zecho1", "down"}).status, 0);
    // Sixteen bytes, above the 14-byte minimum, so a refusal of this frame comes from the NIC's
    // name or carrier and not from its length.
    const char *frame = "ffffffffffff02000000000108000102";
    struct {
        std::vector<std::string> args;
        // 1 is a well-formed request that could not be carried out, 2 a command line that could
        // not be understood. The loop chooses its comparison by this value.
        int status;
        const char *err;
    } cases[] = {
        {{"pull", "eth0"}, 1, "lwctl: pull: no NIC eth0 on this machine (zecho0 zecho1 zecho2)\n"},
        {{"plug", "eth0"}, 1, "lwctl: plug: no NIC eth0 on this machine (zecho0 zecho1 zecho2)\n"},
        {{"link", "znd0", "up"},
         1,
         "lwctl: link: no NIC znd0 on this machine (zecho0 zecho1 zecho2)\n"},
        {{"speed", "eth0", "100"},
         1,
         "lwctl: speed: no NIC eth0 on this machine (zecho0 zecho1 zecho2)\n"},
        {{"inject", "eth0", frame},
         1,
         "lwctl: inject: no NIC eth0 on this machine (zecho0 zecho1 zecho2)\n"},
        {{"counters", "zecho7"},
         1,
         "lwctl: counters: no NIC or TAP device zecho7 on this machine (zecho0 zecho1 zecho2); "
         "trunk<key> names an aggregation\n"},
        {{"counters", "trunk7"},
         1,
         "lwctl: counters: no aggregation 7 on this machine (aggcfg -conf lists them)\n"},
        {{"pull", "zecho2"},
         1,
         "lwctl: pull zecho2: its backend (none) has no cable to pull: a "
         "cable: or socket: backend has one\n"},
        {{"inject", "zecho0", "0102"},
         1,
         "lwctl: inject zecho0: a frame is 14 bytes up to the "
         "NIC's MTU + 18 (lwctl status shows the MTU)\n"},
        {{"inject", "zecho1", frame},
         1,
         "lwctl: inject zecho1: zecho1 has no carrier (lwctl plug zecho1, lwctl link zecho1 up)\n"},
        {{"advance", "soon"}, 2, "lwctl: advance: bad time \"soon\"\n"},
        {{"inject", "zecho0", "xyz"}, 2, "lwctl: inject: a frame is hexadecimal bytes\n"},
        {{"speed", "zecho0", "-5"},
         2,
         "lwctl: speed: Mb/s is a whole number from 1 to 4294967, not \"-5\"\n"},
        // What DL_NOTE_SPEED cannot carry (kb/s in 32 bits).
        {{"speed", "zecho0", "4294968"},
         2,
         "lwctl: speed: Mb/s is a whole number from 1 to 4294967, not \"4294968\"\n"},
        {{"link", "zecho0"}, 2, "lwctl: state is required\n"},
        {{"frobnicate"}, 2, "lwctl: unknown verb \"frobnicate\"\n"},
        {{}, 2, ""},
    };
    for (auto &c : cases) {
        // The last case has no arguments at all, so args[0] may not be read for it.
        SCOPED_TRACE(c.args.empty() ? "(nothing)" : c.args[0]);
        lw_run_result r = host.ctl(c.args);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 1) {
            EXPECT_EQ(r.err, c.err);
        } else {
            // A bad command line says what is wrong, then how it should read.
            EXPECT_EQ(r.err.substr(0, strlen(c.err)), c.err);
            // The usage text must begin exactly where the message ends. For the empty command line
            // that is offset 0: usage and nothing before it.
            EXPECT_EQ(r.err.find("usage: lwctl"), strlen(c.err)) << r.err;
        }
    }
}

TEST(Lwctl, AdvanceMovesOnlyAVirtualClock)
{
    LwHost host("epoch 1000000\n");
    ASSERT_TRUE(host.started()) << host.start_error();
    EXPECT_EQ(host.run({"lwprobe", "time"}).out, "1000000\n");
    // 2500 ms leaves half a second over, and the 30 ticks do not fill it: the time, shown in whole
    // seconds, reads 1000002. The minute then adds exactly 60.
    host.advance("2500ms");
    host.advance("30t");
    EXPECT_EQ(host.run({"lwprobe", "time"}).out, "1000002\n");
    host.advance("1m");
    EXPECT_EQ(host.run({"lwprobe", "time"}).out, "1000062\n");

    LwHost real("clock real\n");
    ASSERT_TRUE(real.started()) << real.start_error();
    lw_run_result r = real.ctl({"advance", "1s"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "lwctl: advance: the clock of this machine is real: advance works on a "
                     "virtual clock (clock virtual)\n");
}

// Changing the machine needs privilege; a user the socket keeps out hears it once.
TEST(Lwctl, PrivilegeIsNamedAndSaidOnce)
{
    // "none" takes the privilege even from root and from the user who started the host, so the
    // refusal can be seen whoever runs the test.
    LwHost host(std::string(Two_nics) + "privileged none\n");
    ASSERT_TRUE(host.started()) << host.start_error();
    std::string perm = "permission denied: changing the machine needs a privileged user (root, "
                       "the user who started the host, or one of its \"privileged\" statement)\n";
    for (const char *verb : {"pull", "stop"}) {
        SCOPED_TRACE(verb);
        std::vector<std::string> args = {verb};
        // Of the two verbs only pull takes a NIC, and the expected message names the NIC in that
        // case alone.
        if (verb[0] == 'p')
            args.push_back("zecho1");
        lw_run_result r = host.ctl(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err,
                  "lwctl: " + std::string(verb) + (verb[0] == 'p' ? " zecho1" : "") + ": " + perm);
    }
    EXPECT_EQ(host.ctl({"status"}).status, 0);
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to be another user";
    // The other user must be able to reach the socket's directory; otherwise the directory, and
    // not the socket's own mode, would be what keeps it out.
    chmod(host.dir().c_str(), 0755);
    lw_run_result r = host.run_as(65534, 65534, {"lwctl", "status"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "lwctl: no way to the host at " + host.socket() +
                         ": permission denied (the host's socket-mode keeps this user out)\n");
}

TEST(Lwctl, SleepingClientWakesWhenTheVirtualClockPassesItsDeadline)
{
    LwHost host("");
    ASSERT_TRUE(host.started()) << host.start_error();
    lw_child c = host.start({"lwprobe", "sleep", "2", "time"});
    // The clock moves only once the client waits on it (asked, not timed).
    bool waiting = false;
    // An advance made before the client sleeps would push its deadline along: asleep from
    // 946684801, it would wait for 946684803 while the two advances end at 946684802. The newlines
    // around the pattern keep "sleeping 1" from matching a count such as 10.
    for (int i = 0; i < 100000 && !waiting; i++)
        waiting = host.ctl({"status"}).out.find("\nsleeping 1\n") != std::string::npos;
    ASSERT_TRUE(waiting);
    host.advance("1s");
    EXPECT_FALSE(lw_exited(&c)); // one second short of its deadline
    host.advance("1s");
    lw_run_result r = lw_finish(&c);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "946684802\n");
}

TEST(Lwctl, ConsoleMarksAndReads)
{
    LwHost host("");
    ASSERT_TRUE(host.started()) << host.start_error();
    std::string boot = "lwhost: lwhost: booted, virtual clock, architecture sparc\n";
    // The console text read this way has no time stamp, unlike the lines of the log file, and a
    // plain boot writes just this one line.
    EXPECT_EQ(host.console(), boot);
    // A mark is a byte offset into that same text, not a line number: at the end nothing follows
    // it, and offset 10 starts in the middle of a word, at "host: booted".
    EXPECT_EQ(host.console_mark(), boot.size());
    EXPECT_EQ(host.console_since(boot.size()), "");
    EXPECT_EQ(host.console_since(10), boot.substr(10));
}

} // namespace
