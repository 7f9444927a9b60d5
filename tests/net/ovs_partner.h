/*
 * Open vSwitch as the partner of a host's links, for network tests.
 *
 * Sandbox moves the test's thread into a network namespace and a process
 * namespace of its own.  Every process the test starts from then on (hosts,
 * commands, the switch, captures) runs in both; the process namespace's first
 * process ends with the test, whatever ends the test, and the kernel then ends
 * every process left in it, so the network namespace and its veths go too.
 *
 * OvsPartner starts ovsdb-server and ovs-vswitchd there, with their run,
 * database and log directories in the test's scratch directory, a bridge on
 * the userspace datapath (no kernel module) and a bond of veth ends with LACP
 * active and fast; the other end of each veth is for a host's NIC
 * ("backend=afpacket:" + host_end(i)).  The bridge's internal port is a
 * Linux interface in the sandbox that a test may give an address.
 *
 * Capture records frames on interfaces with dumpcap; frames() reads them back
 * with tshark, one row of fields per frame.
 *
 * Every wait here is for a process, or a short poll of something that
 * happens on the real clock.
 */
#ifndef LW_NET_OVS_PARTNER_H
#define LW_NET_OVS_PARTNER_H

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace ovs
{

/* Seconds of the real clock (the clock of capture time stamps). */
inline double now()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

inline void pause_ms(int ms)
{
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000};
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR)
        continue;
}

/* The path of a program on PATH (or the usual system directories); empty when none. */
inline std::string program(const std::string &name)
{
    std::string path = getenv("PATH") != nullptr ? getenv("PATH") : "";
    path += ":/usr/sbin:/sbin:/usr/bin:/bin";
    std::istringstream in(path);
    std::string d;
    while (std::getline(in, d, ':')) {
        std::string p = d + "/" + name;
        if (!d.empty() && access(p.c_str(), X_OK) == 0)
            return p;
    }
    return "";
}

/* Runs a system program by name with extra environment entries. */
inline lw_run_result sys(std::vector<std::string> argv, const std::vector<std::string> &env = {})
{
    std::string p = program(argv[0]);
    if (p.empty())
        return {127, "", argv[0] + ": not found"};
    argv[0] = p;
    return lw_run(argv, env);
}

inline std::string file_text(const std::string &path)
{
    std::ifstream f(path);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline bool write_file(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    close(fd);
    return ok;
}

/*
 * A program started in the background with its standard output and error
 * in a file, never waited for by anyone but its owner.
 */
inline pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                   const std::string &log)
{
    std::string path = program(argv[0]);
    if (path.empty())
        return -1;
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    int nul = open("/dev/null", O_RDONLY);
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (nul < 0 || out < 0)
        _exit(126);
    dup2(nul, 0);
    dup2(out, 1);
    dup2(out, 2);
    closefrom(3);
    for (const std::string &e : env)
        putenv(strdup(e.c_str()));
    std::vector<char *> av;
    av.push_back(strdup(path.c_str()));
    for (size_t i = 1; i < argv.size(); i++)
        av.push_back(strdup(argv[i].c_str()));
    av.push_back(nullptr);
    execv(av[0], av.data());
    _exit(127);
}

/* Ends a process started by spawn: the signal, then the wait; its wait status. */
inline int end_process(pid_t *pid, int sig)
{
    int st = -1;
    if (*pid <= 0)
        return st;
    kill(*pid, sig);
    while (waitpid(*pid, &st, 0) < 0 && errno == EINTR)
        continue;
    *pid = -1;
    return st;
}

class Sandbox
{
  public:
    Sandbox()
    {
        if (geteuid() != 0) {
            why_ = "needs root: network namespaces, veth pairs and AF_PACKET sockets";
            return;
        }
        home_net_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        home_pid_ = open("/proc/self/ns/pid_for_children", O_RDONLY | O_CLOEXEC);
        if (home_net_ < 0 || home_pid_ < 0) {
            why_ = "cannot read this process's namespaces (/proc/self/ns)";
            return;
        }
        if (unshare(CLONE_NEWNET | CLONE_NEWPID) != 0) {
            why_ = std::string("cannot make network and process namespaces (unshare: ") +
                   strerror(errno) + ")";
            return;
        }
        moved_ = true;
        /*
         * LeakSanitizer reads /proc/<pid>/task, and /proc is the machine's,
         * not the process namespace's: in a sanitizer build the programs
         * started here would fail at exit.  The kernel's own leak checks
         * (a host's exit status) still hold.
         */
        std::string asan = getenv("ASAN_OPTIONS") != nullptr ? getenv("ASAN_OPTIONS") : "";
        setenv("ASAN_OPTIONS", (asan.empty() ? "" : asan + ":").append("detect_leaks=0").c_str(),
               1);
        /*
         * The first child is the process namespace's init.  It waits on a
         * pipe that only this process holds, so it ends when the test does
         * (or when the destructor closes the pipe), and the kernel takes
         * every other process of the namespace with it.
         */
        int p[2];
        if (pipe2(p, O_CLOEXEC) < 0) {
            why_ = "pipe failed";
            return;
        }
        init_ = fork();
        if (init_ == 0) {
            close(p[1]);
            signal(SIGCHLD, SIG_IGN); /* orphans of the namespace are reaped */
            char c;
            while (read(p[0], &c, 1) < 0 && errno == EINTR)
                continue;
            _exit(0);
        }
        close(p[0]);
        hold_ = p[1];
        if (init_ < 0) {
            why_ = "fork failed";
            return;
        }
        if (sys({"ip", "link", "set", "lo", "up"}).status != 0) {
            why_ = "needs the ip command (iproute2) in a network namespace";
            return;
        }
        /* No IPv6 chatter from the kernel on the test's interfaces. */
        write_file("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1");
        write_file("/proc/sys/net/ipv6/conf/all/disable_ipv6", "1");
        ok_ = true;
    }

    ~Sandbox()
    {
        if (hold_ >= 0)
            close(hold_);
        if (init_ > 0)
            end_process(&init_, SIGKILL);
        if (moved_) {
            setns(home_net_, CLONE_NEWNET);
            setns(home_pid_, CLONE_NEWPID);
        }
        if (home_net_ >= 0)
            close(home_net_);
        if (home_pid_ >= 0)
            close(home_pid_);
    }

    Sandbox(const Sandbox &) = delete;
    Sandbox &operator=(const Sandbox &) = delete;

    bool ok() const { return ok_; }
    const std::string &why() const { return why_; }

    /* A veth pair in the sandbox, both ends up. */
    static std::string add_veth(const std::string &a, const std::string &b)
    {
        lw_run_result r = sys({"ip", "link", "add", a, "type", "veth", "peer", "name", b});
        if (r.status != 0)
            return "cannot make a veth pair: " + r.err;
        for (const std::string &end : {a, b}) {
            r = sys({"ip", "link", "set", end, "up"});
            if (r.status != 0)
                return "cannot set " + end + " up: " + r.err;
        }
        return "";
    }

  private:
    int home_net_ = -1, home_pid_ = -1, hold_ = -1;
    pid_t init_ = -1;
    bool moved_ = false, ok_ = false;
    std::string why_;
};

/* One member of the bond as ovs-appctl lacp/show shows it. */
struct ovs_member {
    std::string status; /* "current attached", "expired attached", ... */
    bool may_enable = false;
    std::map<std::string, std::string> actor, partner; /* "sys_id" -> "aa:bb:..", "state" -> ".." */

    bool has(const std::string &words, const std::string &word) const
    {
        std::istringstream in(words);
        std::string w;
        while (in >> w) {
            if (w == word)
                return true;
        }
        return false;
    }
    /* Collecting and distributing on this member, in sync with a partner it hears. */
    bool distributing() const
    {
        const std::string &st = actor.count("state") ? actor.at("state") : "";
        return has(status, "current") && has(status, "attached") && may_enable &&
               has(st, "synchronized") && has(st, "collecting") && has(st, "distributing");
    }
};

class OvsPartner
{
  public:
    /*
     * A switch with a bond of n links in the sandbox; dir is the test's
     * scratch directory.  Check started() (error() says why not).
     */
    OvsPartner(const std::string &dir, int n) : dir_(dir)
    {
        std::string tag = "lw" + std::to_string(getpid());
        bridge_ = tag + "br";
        for (int i = 0; i < n; i++) {
            bond_.push_back(tag + "o" + std::to_string(i));
            host_.push_back(tag + "h" + std::to_string(i));
        }
        error_ = start();
    }

    ~OvsPartner()
    {
        end_process(&vswitchd_, SIGTERM);
        end_process(&ovsdb_, SIGTERM);
    }

    OvsPartner(const OvsPartner &) = delete;
    OvsPartner &operator=(const OvsPartner &) = delete;

    /* Why the machine cannot run the switch at all, or empty. */
    static std::string missing()
    {
        for (const char *p :
             {"ovsdb-tool", "ovsdb-server", "ovs-vswitchd", "ovs-vsctl", "ovs-appctl"}) {
            if (program(p).empty())
                return std::string("needs Open vSwitch (") + p + " not found)";
        }
        if (schema().empty())
            return "needs Open vSwitch (vswitch.ovsschema not found)";
        return "";
    }

    bool started() const { return error_.empty(); }
    const std::string &error() const { return error_; }
    int links() const { return (int)bond_.size(); }
    /* The veth end of link i in the bond, and its peer for a host's NIC. */
    const std::string &bond_end(int i) const { return bond_[i]; }
    const std::string &host_end(int i) const { return host_[i]; }
    /* The bridge's name, also its internal port's Linux interface. */
    const std::string &bridge() const { return bridge_; }
    pid_t switch_pid() const { return vswitchd_; }

    /* An interface's address ("aa:bb:cc:dd:ee:ff"); /sys shows another namespace's. */
    static std::string mac_of(const std::string &ifname)
    {
        std::string out = sys({"ip", "-o", "link", "show", "dev", ifname}).out;
        size_t at = out.find("link/ether ");
        return at == std::string::npos ? "" : out.substr(at + 11, 17);
    }

    lw_run_result vsctl(std::vector<std::string> args) const
    {
        args.insert(args.begin(), {"ovs-vsctl", "--db=unix:" + db_sock(), "--timeout=20"});
        return sys(args, env());
    }

    lw_run_result appctl(std::vector<std::string> args) const
    {
        args.insert(args.begin(), {"ovs-appctl", "-t", dir_ + "/ovs-vswitchd.ctl"});
        return sys(args, env());
    }

    /* The bond's members as lacp/show gives them; empty when the switch does not answer. */
    std::map<std::string, ovs_member> lacp_show() const
    {
        std::map<std::string, ovs_member> m;
        lw_run_result r = appctl({"lacp/show", "bond0"});
        if (r.status != 0)
            return m;
        std::istringstream in(r.out);
        std::string line;
        ovs_member *cur = nullptr;
        while (std::getline(in, line)) {
            size_t b = line.find_first_not_of(' ');
            if (b == std::string::npos)
                continue;
            line = line.substr(b);
            if (line.compare(0, 8, "member: ") == 0) {
                size_t colon = line.find(':', 8);
                cur = &m[line.substr(8, colon - 8)];
                cur->status = colon == std::string::npos ? "" : line.substr(colon + 1);
                continue;
            }
            if (cur == nullptr)
                continue;
            size_t colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            std::string key = line.substr(0, colon);
            std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : "";
            if (key == "may_enable")
                cur->may_enable = value == "true";
            else if (key.compare(0, 6, "actor ") == 0)
                cur->actor[key.substr(6)] = value;
            else if (key.compare(0, 8, "partner ") == 0)
                cur->partner[key.substr(8)] = value;
        }
        return m;
    }

    /* The switch dies at once: no LACPDU leaves it any more, its ports keep carrier. */
    void kill_switch() { end_process(&vswitchd_, SIGKILL); }

    std::vector<std::string> env() const
    {
        return {"OVS_RUNDIR=" + dir_, "OVS_DBDIR=" + dir_, "OVS_LOGDIR=" + dir_,
                "OVS_SYSCONFDIR=" + dir_, "OVS_PKGDATADIR=" + schema_dir()};
    }

  private:
    std::string dir_, bridge_, error_;
    std::vector<std::string> bond_, host_;
    pid_t ovsdb_ = -1, vswitchd_ = -1;

    std::string db_sock() const { return dir_ + "/db.sock"; }

    static std::string schema()
    {
        for (const char *p : {"/usr/share/openvswitch/vswitch.ovsschema",
                              "/usr/local/share/openvswitch/vswitch.ovsschema"}) {
            if (access(p, R_OK) == 0)
                return p;
        }
        return "";
    }
    static std::string schema_dir()
    {
        std::string s = schema();
        return s.substr(0, s.rfind('/'));
    }

    /* The daemon's log, for a failure's report. */
    std::string log_tail(const std::string &name) const
    {
        std::string t = file_text(dir_ + "/" + name + ".log");
        return t.size() > 2000 ? t.substr(t.size() - 2000) : t;
    }

    std::string start()
    {
        std::string why = missing();
        if (!why.empty())
            return why;
        for (int i = 0; i < links(); i++) {
            why = Sandbox::add_veth(bond_[i], host_[i]);
            if (!why.empty())
                return why;
        }
        lw_run_result r = sys({"ovsdb-tool", "create", dir_ + "/conf.db", schema()}, env());
        if (r.status != 0)
            return "ovsdb-tool create: " + r.err;
        ovsdb_ = spawn({"ovsdb-server", dir_ + "/conf.db", "--remote=punix:" + db_sock(),
                        "--unixctl=" + dir_ + "/ovsdb-server.ctl",
                        "--log-file=" + dir_ + "/ovsdb-server.log"},
                       env(), dir_ + "/ovsdb-server.out");
        /* The server serves once its socket is there. */
        for (int i = 0; i < 500 && access(db_sock().c_str(), F_OK) != 0; i++)
            pause_ms(10);
        r = vsctl({"--no-wait", "init"});
        if (r.status != 0)
            return "ovsdb-server did not serve: " + r.err + log_tail("ovsdb-server");
        vswitchd_ =
            spawn({"ovs-vswitchd", "unix:" + db_sock(), "--unixctl=" + dir_ + "/ovs-vswitchd.ctl",
                   "--log-file=" + dir_ + "/ovs-vswitchd.log"},
                  env(), dir_ + "/ovs-vswitchd.out");
        /* Without --no-wait this returns once the switch has made the bond. */
        std::vector<std::string> args = {
            "add-br", bridge_,    "--",    "set",  "bridge", bridge_, "datapath_type=netdev",
            "--",     "add-bond", bridge_, "bond0"};
        args.insert(args.end(), bond_.begin(), bond_.end());
        args.insert(args.end(), {"lacp=active", "other_config:lacp-time=fast"});
        r = vsctl(args);
        if (r.status != 0)
            return "ovs-vsctl add-bond: " + r.err + log_tail("ovs-vswitchd");
        return "";
    }
};

/* Frames recorded on interfaces of the sandbox. */
class Capture
{
  public:
    /*
     * netns: the path of another network namespace the interfaces are in
     * (nsenter); name: the file's, apart from other captures of the test;
     * snaplen: bytes kept of each frame, 0 for all.  Options before the
     * first interface apply to every interface.
     */
    Capture(const std::string &dir, const std::vector<std::string> &ifs,
            const std::string &netns = "", const std::string &name = "frames", int snaplen = 0)
        : file_(dir + "/" + name + ".pcapng")
    {
        if (program("dumpcap").empty() || program("tshark").empty() ||
            (!netns.empty() && program("nsenter").empty())) {
            error_ = "needs tshark and dumpcap (and nsenter)";
            return;
        }
        std::vector<std::string> argv = {"dumpcap", "-n", "-w", file_};
        if (!netns.empty())
            argv.insert(argv.begin(), {"nsenter", "--net=" + netns, program("dumpcap")});
        if (snaplen > 0) /* headers of a busy link: a larger buffer, so that none is dropped */
            argv.insert(argv.end(), {"-s", std::to_string(snaplen), "-B", "64"});
        for (const std::string &i : ifs)
            argv.insert(argv.end(), {"-i", i});
        std::string log = dir + "/" + name + ".log";
        pid_ = spawn(argv, {}, log);
        /* It names its file once every interface records. */
        for (int i = 0; i < 1000 && file_text(log).find("File: ") == std::string::npos; i++) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            pause_ms(10);
        }
        if (file_text(log).find("File: ") == std::string::npos)
            error_ = "dumpcap did not start: " + file_text(log);
    }

    ~Capture() { stop(); }

    bool started() const { return error_.empty(); }
    const std::string &error() const { return error_; }

    /* Ends the recording; frames still in the kernel's queue are written first. */
    void stop()
    {
        if (pid_ <= 0)
            return;
        pause_ms(200);
        end_process(&pid_, SIGTERM);
    }

    /*
     * The recorded frames that pass filter (a display filter), one row of
     * the named fields each ("" where a frame has no such field).
     */
    std::vector<std::vector<std::string>> frames(const std::string &filter,
                                                 const std::vector<std::string> &fields) const
    {
        std::vector<std::string> argv = {"tshark", "-n",           "-r", file_,
                                         "-T",     "fields",       "-E", "separator=/t",
                                         "-E",     "occurrence=a", "-E", "aggregator=,"};
        if (!filter.empty())
            argv.insert(argv.end(), {"-Y", filter});
        for (const std::string &f : fields)
            argv.insert(argv.end(), {"-e", f});
        lw_run_result r = sys(argv);
        std::vector<std::vector<std::string>> rows;
        std::istringstream in(r.out);
        std::string line;
        while (std::getline(in, line)) {
            std::vector<std::string> row;
            size_t at = 0;
            for (;;) {
                size_t tab = line.find('\t', at);
                row.push_back(line.substr(at, tab == std::string::npos ? tab : tab - at));
                if (tab == std::string::npos)
                    break;
                at = tab + 1;
            }
            row.resize(fields.size());
            rows.push_back(row);
        }
        return rows;
    }

  private:
    std::string file_, error_;
    pid_t pid_ = -1;
};

} // namespace ovs

#endif /* LW_NET_OVS_PARTNER_H */
