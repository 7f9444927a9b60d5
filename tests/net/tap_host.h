/*
 * A host whose aggregation's plumbed interface is a TAP device in a network
 * namespace of its own, for network tests and benchmarks that run Linux
 * programs (ping, iperf3) through it.  Used inside the sandbox of
 * ovs_partner.h: the namespaces are held by processes of the sandbox, so
 * whatever ends the sandbox ends them, and their devices, too.
 */
#ifndef LW_NET_TAP_HOST_H
#define LW_NET_TAP_HOST_H

#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <functional>
#include <memory>

#include "ovs_partner.h"

namespace tapnet
{

using ovs::now;
using ovs::pause_ms;

inline std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> v;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l))
        v.push_back(l);
    return v;
}

inline std::vector<std::string> words(const std::string &line)
{
    std::vector<std::string> w;
    std::istringstream in(line);
    std::string x;
    while (in >> x)
        w.push_back(x);
    return w;
}

// lw_start takes a path, not a name.
inline std::vector<std::string> pathed(std::vector<std::string> argv)
{
    argv[0] = ovs::program(argv[0]);
    return argv;
}

inline bool wait_for(double limit, const std::function<bool()> &done)
{
    for (double end = now() + limit; now() < end; pause_ms(100)) {
        if (done())
            return true;
    }
    return done();
}

// "N received" of ping's summary.
inline int received(const std::string &out)
{
    size_t at = out.find(" received");
    if (at == std::string::npos)
        return -1;
    size_t b = out.rfind(' ', at - 1);
    return atoi(out.c_str() + b + 1);
}

// A network namespace held by a process of the sandbox.
class Netns
{
  public:
    Netns()
    {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(p[0]);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            char ok = unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
            (void)!write(p[1], &ok, 1);
            close(p[1]);
            for (;;)
                pause();
        }
        close(p[1]);
        char ok = 'n';
        if (pid_ > 0 && read(p[0], &ok, 1) == 1 && ok == 'y')
            path_ = "/proc/" + std::to_string(pid_) + "/ns/net";
        close(p[0]);
        if (!path_.empty())
            run({"ip", "link", "set", "lo", "up"});
    }
    ~Netns() { ovs::end_process(&pid_, SIGKILL); }
    Netns(const Netns &) = delete;
    Netns &operator=(const Netns &) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string &path() const { return path_; }
    std::vector<std::string> in(std::vector<std::string> argv) const
    {
        argv.insert(argv.begin(), {"nsenter", "--net=" + path_});
        return argv;
    }
    lw_run_result run(std::vector<std::string> argv) const { return ovs::sys(in(argv)); }

  private:
    pid_t pid_ = -1;
    std::string path_;
};

inline std::string missing_tools()
{
    if (access("/dev/net/tun", R_OK | W_OK) != 0)
        return "needs /dev/net/tun";
    for (const char *p : {"ip", "nsenter", "ping", "iperf3"}) {
        if (ovs::program(p).empty())
            return std::string("needs ") + p;
    }
    if (lw_bin("aggcfg").empty())
        return "aggcfg is not built";
    return "";
}

// What the hosts of these tests share: a host whose key 1 aggregates znd0..3
// with IP plumbed on znd1 (both families), its TAP in a namespace.
struct TapHost {
    std::unique_ptr<Netns> ns;
    std::unique_ptr<LwHost> host;
    std::string tap; // the Linux device: prefix + "znd1"
    std::string addr;

    std::string aggcfg(const std::vector<std::string> &args) const
    {
        std::vector<std::string> argv = {"aggcfg"};
        argv.insert(argv.end(), args.begin(), args.end());
        lw_run_result r = host->run(argv);
        EXPECT_EQ(r.status, 0) << "aggcfg " << args[0] << ": " << r.err;
        return r.out;
    }
    // Every link of key 1 in sync, collecting and distributing.
    bool lacp_ready(int links) const
    {
        int n = 0;
        for (const std::string &l : lines(host->run({"aggcfg", "-conf", "lacp"}).out)) {
            std::vector<std::string> f = words(l);
            if (f.size() == 10 && f[0].compare(0, 3, "znd") == 0 && f[3] == "syn" && f[6] == "enb")
                n++;
        }
        return n == links;
    }
    std::string tap_line() const
    {
        for (const std::string &l : lines(host->ctl({"status"}).out)) {
            if (l.compare(0, 4 + tap.size(), "tap " + tap) == 0)
                return l;
        }
        return "";
    }
    std::map<std::string, uint64_t> counters() const
    {
        std::map<std::string, uint64_t> m;
        for (const std::string &l : lines(host->ctl({"counters", tap}).out)) {
            std::vector<std::string> f = words(l);
            if (f.size() == 2)
                m[f[0]] = strtoull(f[1].c_str(), nullptr, 10);
        }
        return m;
    }
    // Opkts per link of key 1 (-stats).
    std::map<std::string, uint64_t> opkts() const
    {
        std::map<std::string, uint64_t> m;
        for (const std::string &l : lines(aggcfg({"-stats", "1"}))) {
            std::vector<std::string> f = words(l);
            if (f.size() >= 4 && f[0].compare(0, 3, "znd") == 0)
                m[f[0]] = strtoull(f[3].c_str(), nullptr, 10);
        }
        return m;
    }
    lw_run_result sh(std::vector<std::string> argv) const { return ns->run(argv); }
};

inline std::string tag()
{
    return "l" + std::to_string(getpid() % 10000000);
}

// Makes the namespace and the host, sets up key 1 over members and plumbs ifname.
inline std::string make_tap_host(TapHost *th, const std::string &name, const std::string &nics,
                                 const std::string &prefix, const std::string &members = "0,1,2,3",
                                 const std::string &ifname = "znd1", bool plumb = true)
{
    th->ns = std::make_unique<Netns>();
    if (!th->ns->ok())
        return "cannot make a network namespace";
    th->tap = prefix + ifname;
    std::string conf =
        "name " + name + "\nclock real\ntap " + prefix + " netns " + th->ns->path() + "\n" + nics;
    th->host = std::make_unique<LwHost>(conf, name);
    if (!th->host->started())
        return "host " + name + ": " + th->host->start_error();
    th->aggcfg({"-setup", "1", "device=znd", "members=" + members, "lacp=a"});
    for (const char *fam : {"inet", "inet6"}) {
        if (!plumb)
            break;
        lw_run_result r = th->host->run({"ifconfig", ifname, fam, "plumb"});
        if (r.status != 0)
            return "ifconfig " + ifname + " " + fam + " plumb: " + r.err;
    }
    return "";
}

inline bool tap_up(const TapHost &th, const std::string &cidr)
{
    return th.sh({"ip", "addr", "add", cidr, "dev", th.tap}).status == 0 &&
           th.sh({"ip", "link", "set", th.tap, "up"}).status == 0;
}

// Whether the namespace's neighbour table holds addr on dev with a link address.
inline bool neighbour_known(const TapHost &th, const std::string &addr, const std::string &dev)
{
    std::string out = th.sh({"ip", "neigh", "show", addr, "dev", dev}).out;
    return out.find("lladdr") != std::string::npos && out.find("FAILED") == std::string::npos;
}

// Pings until the neighbour is known (the first lookup may take a second or
// more), so that a count of replies afterwards is exact.
inline bool resolve_neighbour(const TapHost &th, const std::string &addr, const std::string &dev,
                              const std::string &target)
{
    bool v6 = addr.find(':') != std::string::npos;
    return wait_for(15, [&] {
        if (neighbour_known(th, addr, dev))
            return true;
        std::vector<std::string> argv = {"ping", "-c", "1", "-W", "1", target};
        if (v6)
            argv.insert(argv.begin() + 1, "-6");
        th.sh(argv);
        return neighbour_known(th, addr, dev);
    });
}

} // namespace tapnet

#endif /* LW_NET_TAP_HOST_H */
