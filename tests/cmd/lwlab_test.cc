// lwlab: lab files with a mistake each give one line naming it; a lab of 32
// hosts goes up, survives a host's death (status shows it, up restarts it),
// and down leaves no process, socket, file or namespace behind.
#include "harness.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace
{

// Runs the lwlab program on lab files written to a temporary directory and judges it by its output
// and by what it leaves on the system. The first case feeds it one faulty file after another and
// expects one exact line for each. The second takes the 32-host example through up, a killed host,
// and down twice. Running processes are counted from /proc, while pids, states and LACP ports come
// from the JSON status, which is polled because aggregations need time to form. As root the lab
// also gets a network namespace, and the expected texts change with it.
std::string write_lab(const std::string &dir, const std::string &name, const std::string &text)
{
    std::string path = dir + "/" + name;
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before lwlab opens the file.
    std::ofstream(path) << text;
    return path;
}

lw_run_result lwlab(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {lw_bin("lwlab")};
    argv.insert(argv.end(), args.begin(), args.end());
    return lw_run(argv, {});
}

// Two hosts a and b, each with znd0 and znd1; the case adds to it.
const char Base[] = "hosts:\n"                                     // 1
                    "  a:\n"                                       // 2
                    "    nics:\n"                                  // 3
                    "      znd0: {}\n"                             // 4
                    "      znd1: null\n"                           // 5
                    "  b:\n"                                       // 6
                    "    nics: {znd0: {mtu: 9000}, znd1: null}\n"; // 7

TEST(LwlabFile, EachMistakeIsOneLineNamingIt)
{
    std::string dir = lw_temp_dir("labfile");
    const std::string f = dir + "/x.yaml";
    struct {
        const char *text; // after Base, unless it starts with '!'
        const char *want; // what follows "lwlab: FILE:"
    } cases[] = {
        {"cables:\n  - [a:znd0, c:znd0]\n", "9: unknown host \"c\" in a cable (hosts: a b)"},
        {"cables:\n  - [a:znd0, b:znd7]\n", "9: host b has no NIC \"znd7\" (its NICs: znd0 znd1)"},
        {"cables:\n  - [a:znd0, b:znd0]\n  - [b:znd1, a:znd0]\n",
         "10: a:znd0 is cabled twice (also at line 9)"},
        {"cables:\n  - [a:znd0, a:znd0]\n", "9: a:znd0 is cabled twice (also at line 9)"},
        {"cables:\n  - [a:znd0]\n",
         "9: a cable is a pair of ends [host:nic, host:nic], not 1 ends"},
        {"cables:\n  - {end: a:znd0, vxlan: 7, dev: eth0}\n",
         "9: a vxlan cable needs remote (the other machine's address)"},
        {"cables:\n  - {end: a:znd0}\n",
         "9: a cable with one end in the lab needs interface (a Linux interface) or vxlan (a "
         "VNI), one of them"},
        {"cables:\n  - {end: a:znd0, vxlan: 0, remote: 10.1.0.2, dev: eth0}\n",
         "9: vxlan (the VNI) is a number from 1 to 16777215, not \"0\""},
        {"cables:\n  - {end: a:znd0, vxlan: 5, remote: somewhere, dev: eth0}\n",
         "9: remote is an IPv4 or IPv6 address, not \"somewhere\""},
        {"cables:\n  - {end: a:znd0, interface: eth1, remote: 10.1.0.2}\n",
         "9: remote belongs to a vxlan cable"},
        {"cables:\n  a: b\n", "9: cables is a list, not a map"},
        {"  c:\n    clock: real\n", "8: host c has no nics (nics: a map of NIC names such as "
                                    "znd0 to options)"},
        {"  c:\n    nics: [znd0, znd1]\n",
         "9: the nics of host c is a map of NIC names such as znd0 to their options, not a list"},
        {"  c:\n    nics: {znd0: {speed: fast}}\n", "9: NIC znd0: bad speed \"fast\""},
        {"  c:\n    nics: {znd0: {colour: red}}\n",
         "9: NIC znd0: unknown option \"colour\" of a znd NIC (known: mac speed mtu link backend "
         "shape notify style1 aggr version)"},
        {"  c:\n    nics: {znd0: {backend: none}}\n",
         "9: a NIC's wire is its cable: name it in cables, not as backend"},
        {"  c:\n    nics: {eth0: null}\n",
         "9: a NIC is named by its driver and instance, such as znd0 (drivers: znd znh zna znb "
         "zecho), not \"eth0\""},
        {"  c:\n    nics: {znd0: null}\n    clock: [real]\n",
         "10: clock is real or virtual, not a list"},
        {"  c:\n    nics: {znd0: null}\n    colour: red\n",
         "10: unknown key \"colour\" of host c (allowed: clock nics aggregations tap ip config)"},
        {"  c:\n    nics: {znd0: null}\n    aggregations: [\"aggcfg -setup 1\"]\n",
         "10: an aggregation is the words after aggcfg, such as -setup 1 device=znd "
         "members=0,1 lacp=a; not \"aggcfg -setup 1\""},
        {"  c:\n    nics: {znd0: null}\n    config: [\"socket /tmp/x\"]\n",
         "10: the lab writes socket itself (a host's clock, nics and tap are keys of the host)"},
        {"  c:\n    nics: {znd0: null}\n    config: [\"workers 0\"]\n", "10: workers is 1 to 64"},
        {"  c:\n    nics: {znd0: null}\n    ip: {znd0: 10.0.0.1}\n",
         "10: an interface's address is IPv4 or IPv6 with a prefix length (10.0.0.1/24), not "
         "\"10.0.0.1\""},
        {"  c:\n    nics: {znd0: null}\n    ip: {znd0: 10.0.0.1/24}\n",
         "10: an address is given to the interface's TAP device: host c needs tap"},
        {"  a:\n    nics: {znd0: null}\n", "8: a given twice in hosts (also at line 2)"},
        {"hostz: {}\n",
         "8: unknown key \"hostz\" of the lab (allowed: name dir namespaces hosts cables)"},
        {"!name: x\n", "1: the lab has no hosts (hosts: a map of host names to their NICs)"},
        {"!hosts: [a, b]\n", "1: hosts is a map of host names to hosts, not a list"},
        {"!hosts:\n  a b:\n    nics: {znd0: null}\n",
         "2: a host's name is 1 to 32 letters, digits, - _, not \"a b\""},
        {"!hosts: {a: {nics: {znd0: null}}\n", "2: not YAML: end of map flow not found"},
        {"!dir: /tmp/a-directory-whose-name-is-far-too-long-for-the-socket-paths-of-a-lab-of-"
         "hosts-under-it-and-more\nhosts: {a: {nics: {znd0: null}}, b: {nics: {znd0: "
         "null}}}\ncables: [[a:znd0, b:znd0]]\n",
         "1: the lab directory /tmp/a-directory-whose-name-is-far-too-long-for-the-socket-paths-"
         "of-a-lab-of-hosts-under-it-and-more is too long for the socket "
         "/tmp/a-directory-whose-name-is-"
         "far-too-long-for-the-socket-paths-of-a-lab-of-hosts-under-it-and-more/a.znd0.a (at most "
         "107 "
         "bytes; dir names a shorter one)"},
    };
    for (const auto &c : cases) {
        // The '!' is a mark for this test and is stripped, so that it never reaches the YAML.
        std::string text = c.text[0] == '!' ? c.text + 1 : Base + std::string(c.text);
        SCOPED_TRACE(text);
        write_lab(dir, "x.yaml", text);
        lw_run_result r = lwlab({"up", f});
        EXPECT_EQ(r.status, 1);
        // The whole of standard error is compared, so a second message or a missing file name
        // fails the case too.
        EXPECT_EQ(r.err, "lwlab: " + f + ":" + c.want + "\n");
        EXPECT_EQ(r.out, "");
    }
    // Nothing was made for a refused file.
    EXPECT_NE(access(("/tmp/linkweave-" + std::to_string(getuid()) + "/lab-x").c_str(), F_OK), 0);

    // A file that cannot be opened has no line to name, so the message gives the path and the
    // system's reason.
    lw_run_result r = lwlab({"up", dir + "/none.yaml"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "lwlab: " + dir + "/none.yaml: cannot be read: No such file or directory\n");
    r = lwlab({"start", f});
    // An unknown verb is a mistake in the command line and exits with 2, where a refused lab file
    // exits with 1.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
              "lwlab: unknown verb \"start\" (up, down or status)");
    lw_remove_dir(dir);
}

// Processes whose command line names the lab's directory.
int processes_of(const std::string &dir)
{
    int n = 0;
    DIR *d = opendir("/proc");
    for (dirent *e; (e = readdir(d)) != nullptr;) {
        // Entries of /proc that begin with a digit are processes; the others are skipped.
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        // read(2), not a stream: a process ending while it is read fails the read (ESRCH).
        std::string cmd;
        int fd = open((std::string("/proc/") + e->d_name + "/cmdline").c_str(), O_RDONLY);
        char buf[4096];
        // The arguments in cmdline are separated by NUL bytes, and appending by length keeps all
        // of them. Reading on until the end also finds a path that straddles two buffers. A
        // process that has gone before the open leaves cmd empty and is not counted.
        for (ssize_t got; fd >= 0 && (got = read(fd, buf, sizeof(buf))) > 0;)
            cmd.append(buf, (size_t)got);
        if (fd >= 0)
            close(fd);
        // The slash keeps a directory whose name merely begins the same from matching: "/lab/" is
        // not found in "/lab2/". It also leaves out a command that names just the lab file, which
        // lies beside the directory and not in it.
        n += cmd.find(dir + "/") != std::string::npos;
    }
    closedir(d);
    return n;
}

nlohmann::json status_json(const std::string &file)
{
    // The exit status is not checked here, because status exits with 1 when a host is dead and its
    // JSON is still wanted then.
    lw_run_result r = lwlab({"--json", "status", file});
    nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.out << r.err;
    return j;
}

// Ports distributing over the whole lab.
int distributing(const nlohmann::json &st)
{
    int n = 0;
    for (const auto &h : st["hosts"]) {
        // A host without an lacp object, as a dead one may be, adds nothing to the sum instead of
        // failing the lookup.
        if (h["lacp"].is_object())
            n += h["lacp"]["distributing"].get<int>();
    }
    return n;
}

// Tries every 100 ms, so 20 seconds means up to 200 tries and a last one after the final sleep.
// The time that done() itself takes is not counted, so the real wait can be longer.
bool wait_until(double seconds, const std::function<bool()> &done)
{
    for (int i = 0; i < seconds * 10; i++) {
        if (done())
            return true;
        usleep(100000);
    }
    return done();
}

TEST(Lwlab, ThirtyTwoHostsUpDownUpLeaveNothingBehind)
{
    std::string tmp = lw_temp_dir("lab32");
    // The example file is used as it is shipped, which keeps the published example tested as well.
    std::ifstream ex(std::string(LW_SOURCE_DIR) + "/examples/pairs32.yaml");
    std::stringstream text;
    text << ex.rdbuf();
    // The example's lab in a directory of this test; as root, a namespace of its own too.
    std::string ns = "lwlab-" + std::to_string(getpid());
    // These keys go in front of the example's text, at the top level of the map. They keep the
    // lab's sockets and logs inside this test's temporary directory.
    std::string extra = "dir: " + tmp + "/lab\n";
    // Making a network namespace needs root. The pid in its name keeps two runs on one machine
    // apart.
    if (geteuid() == 0)
        extra += "namespaces: [" + ns + "]\n";
    std::string file = write_lab(tmp, "pairs32.yaml", extra + text.str());
    std::string dir = tmp + "/lab";

    lw_run_result r = lwlab({"up", file});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "lab pairs32: 32 started, 0 restarted, 0 already running (" + dir + ")\n");
    EXPECT_EQ(processes_of(dir), 32);
    // 32 hosts with 4 NICs each give 128 ports, and all of them must be distributing. The ports
    // negotiate after up has returned, hence the wait.
    EXPECT_TRUE(wait_until(20, [&] { return distributing(status_json(file)) == 128; }))
        << status_json(file).dump(1);

    // Up again leaves every host as it is.
    nlohmann::json before = status_json(file);
    r = lwlab({"up", file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "lab pairs32: 0 started, 0 restarted, 32 already running (" + dir + ")\n");
    nlohmann::json after = status_json(file);
    for (size_t i = 0; i < 32; i++)
        EXPECT_EQ(after["hosts"][i]["pid"], before["hosts"][i]["pid"]);

    // A host that dies is shown, and up starts it again; its aggregation comes back.
    pid_t victim = after["hosts"][5]["pid"].get<pid_t>();
    // SIGKILL cannot be caught, so the host gets no chance to tidy up, and the later up has to
    // cope with what it left behind.
    ASSERT_EQ(kill(victim, SIGKILL), 0);
    // The hosts are numbered from 0, so index 5 is h05. Its death is polled for, since a signal
    // takes effect a little after kill returns.
    ASSERT_TRUE(wait_until(5, [&] { return status_json(file)["hosts"][5]["state"] == "dead"; }));
    r = lwlab({"status", file});
    // One dead host is enough to make status exit with 1, although the other 31 are running.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("lab pairs32 (" + dir + "): 32 hosts, 31 running\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("host h05 dead (was pid " + std::to_string(victim) +
                         "), 4 nics; its "
                         "console: " +
                         dir + "/h05.sock.log\n"),
              std::string::npos)
        << r.out;
    r = lwlab({"up", file});
    EXPECT_EQ(r.status, 0) << r.err;
    // The notice of the restart goes to standard error and the summary to standard output, so each
    // is looked for in its own stream.
    EXPECT_NE(r.out.find("lwlab: host h05 had died; started again (pid "), std::string::npos);
    EXPECT_NE(r.out.find("lab pairs32: 0 started, 1 restarted, 31 already running"),
              std::string::npos)
        << r.out;
    // The full 128 must come back, which includes the ports at the far ends of the cables of h05.
    EXPECT_TRUE(wait_until(20, [&] { return distributing(status_json(file)) == 128; }));

    // The first round brings the lab up again after its down, which shows that nothing left over
    // stands in the way. The second leaves it down for the check after the loop.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        r = lwlab({"down", file});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "lab pairs32: 32 hosts stopped, 0 VXLAN devices and " +
                             std::string(geteuid() == 0 ? "1 namespaces" : "0 namespaces") +
                             " removed\n");
        EXPECT_EQ(processes_of(dir), 0);
        EXPECT_NE(access(dir.c_str(), F_OK), 0) << "the lab directory (sockets, files) stayed";
        // Without root the namespace was never made, so this holds from the start; as root it
        // shows that down removed it.
        EXPECT_NE(access(("/run/netns/" + ns).c_str(), F_OK), 0);
        if (round == 0) {
            r = lwlab({"up", file});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(processes_of(dir), 32);
            if (geteuid() == 0) {
                EXPECT_EQ(access(("/run/netns/" + ns).c_str(), F_OK), 0);
            }
        }
    }
    // Taking down a lab that is not up just says so, and names the directory it looked in.
    r = lwlab({"down", file});
    EXPECT_EQ(r.out, "lab pairs32 is not up (" + dir + ")\n");
    lw_remove_dir(tmp);
}

} // namespace
