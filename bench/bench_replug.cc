/*
 * A link re-plugged under TCP load against Open vSwitch: what it costs when
 * we distribute on the returning link, beside what it costs when the
 * switch's bond does, in the same run on the same link.
 *
 * A host of ours with two znd NICs on veths (afpacket) whose peers are the
 * switch's LACP bond (active, fast, balance-tcp); our aggregation hashes
 * ports (policy 5); IP is plumbed and its TAP device lives in a namespace of
 * its own.  iperf3 runs two sessions at once between that namespace and an
 * address on the switch's bridge, 8 connections each, each way:
 *
 *   ours   from our namespace to the bridge: our side chooses when the
 *          returning link carries data again, the switch collects it;
 *   OVS    from the bridge to our namespace (iperf3 -R): the switch's bond
 *          chooses, we collect.
 *
 * The veth of link 1 is pulled and plugged again Replugs times.  dumpcap
 * records the bridge, the bond's ends and our TAP device (headers only);
 * per re-plug and direction:
 *
 *   early    our data segments on link 1 after the plug and before the
 *            switch's first LACPDU there with Expired clear (before it heard
 *            us again, when it still pictures the link as before the pull);
 *   lost     data segments that crossed link 1's veth in the 2 s after the
 *            plug, never reached the receiving end (the bridge for ours, our
 *            TAP for the switch's) and were sent again by TCP;
 *   gap      the longest time a connection that crossed link 1 after the
 *            plug went without data arriving at the receiving end in those
 *            2 s (ms);
 *   retx     segments TCP sent again in those 2 s, on any link;
 *
 * and the same in a steady window of 2 s before the first pull: the floor
 * the switch's own losses under load set.
 *
 * LW_BENCH_KEEP=1 keeps the captures and the switch's logs.
 *
 * Needs root, Open vSwitch, iperf3, dumpcap, tshark and /dev/net/tun; says
 * why and skips otherwise.  Everything runs in the sandbox of ovs_partner.h.
 */
#include "tap_host.h"

#include <stdio.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

namespace
{

using namespace tapnet;

const int Replugs = 5;
const int Conns = 8;
const double Off_secs = 1.0;    /* pulled this long */
const double Settle_secs = 2.0; /* after both sides distribute again, until the next pull */
const double Window = 2.0;      /* the gap is looked for this long after the plug */
const char Fwd_port[] = "5701", Rev_port[] = "5702";
const char Rate[] = "3M"; /* per connection: the captures keep up on a loaded machine */

[[noreturn]] void die(const std::string &why)
{
    fprintf(stderr, "bench_replug: %s\n", why.c_str());
    exit(1);
}

struct seg {
    double t;
    std::string ifname;
    int sport, dport;
    uint64_t seq;
    int ipid;
};

/* Data segments of one iperf3 session, wherever they were recorded. */
std::vector<seg> segments(const ovs::Capture &cap, const std::string &port)
{
    std::vector<seg> v;
    for (const auto &r : cap.frames("tcp.len > 0 && tcp.port == " + port,
                                    {"frame.time_epoch", "frame.interface_name", "tcp.srcport",
                                     "tcp.dstport", "tcp.seq_raw", "ip.id"}))
        v.push_back({atof(r[0].c_str()), r[1], atoi(r[2].c_str()), atoi(r[3].c_str()),
                     strtoull(r[4].c_str(), nullptr, 10), (int)strtol(r[5].c_str(), nullptr, 0)});
    return v;
}

struct cost {
    int early = 0; /* sent on the link before the switch's first LACPDU there without Expired */
    int lost = 0, retx = 0;
    double gap_ms = 0;
};

/* The longest time without an arrival in [from, to] of the connections on; ms. */
double longest_gap(const std::map<int, std::vector<std::pair<double, bool>>> &at,
                   const std::set<int> &on, double from, double to)
{
    double gap = 0;
    for (int port : on) {
        auto it = at.find(port);
        if (it == at.end())
            continue;
        double last = from;
        for (const auto &[t, unused] : it->second) {
            if (t < from || t > to)
                continue;
            gap = std::max(gap, (t - last) * 1000);
            last = t;
        }
    }
    return gap;
}

/*
 * One direction: segs cross link on the way to the receiving interface rx;
 * a connection is named by its port on our side (the source when
 * client_is_src).  A segment is lost when it never reached rx and its
 * sender sent it again (the same sequence number under another IP id): a
 * frame the capture alone missed is not.  The gap counts the connections
 * that crossed link in the interval.
 */
std::vector<cost> costs(const std::vector<seg> &segs, const std::string &link,
                        const std::string &rx, bool client_is_src, const std::vector<double> &up,
                        const std::vector<double> &down, cost *steady, double steady_from,
                        double steady_to)
{
    using key = std::tuple<int, uint64_t, int>;
    auto conn = [client_is_src](const seg &s) { return client_is_src ? s.sport : s.dport; };
    std::set<key> arrived;
    std::map<int, std::vector<std::pair<double, bool>>> at; /* arrivals at rx */
    std::map<std::pair<int, uint64_t>, std::vector<std::pair<double, int>>> sent; /* t, IP id */
    for (const seg &s : segs) {
        sent[{s.sport, s.seq}].push_back({s.t, s.ipid});
        if (s.ifname != rx)
            continue;
        arrived.insert({s.sport, s.seq, s.ipid});
        at[conn(s)].push_back({s.t, false});
    }
    /* Sent again later under another IP id. */
    auto again = [&](const seg &s) {
        for (const auto &[t, id] : sent[{s.sport, s.seq}])
            if (t > s.t && id != s.ipid)
                return true;
        return false;
    };
    /* Retransmissions (first seen) in [from, to). */
    auto retransmits = [&](double from, double to) {
        int n = 0;
        for (const auto &[k, v] : sent) {
            std::set<int> ids;
            for (const auto &[t, id] : v)
                if (ids.insert(id).second && ids.size() > 1 && t >= from && t < to)
                    n++;
        }
        return n;
    };
    auto crossing = [&](double from, double to) {
        std::set<int> on;
        for (const seg &s : segs)
            if (s.ifname == link && s.t >= from && s.t < to)
                on.insert(conn(s));
        return on;
    };
    auto lost = [&](double from, double to) {
        int n = 0;
        for (const seg &s : segs)
            n += s.ifname == link && s.t >= from && s.t < to &&
                 !arrived.count({s.sport, s.seq, s.ipid}) && again(s);
        return n;
    };
    std::vector<cost> out(up.size());
    for (size_t r = 0; r < up.size(); r++) {
        double end = r + 1 < down.size() ? down[r + 1] : 1e18;
        out[r].lost = lost(up[r], up[r] + Window);
        out[r].gap_ms = longest_gap(at, crossing(up[r], end), up[r], up[r] + Window);
        out[r].retx = retransmits(up[r], up[r] + Window);
    }
    steady->lost = lost(steady_from, steady_to);
    steady->gap_ms = longest_gap(at, crossing(steady_from, steady_to), steady_from, steady_to);
    steady->retx = retransmits(steady_from, steady_to);
    return out;
}

std::string why_not()
{
    std::string why = missing_tools();
    if (why.empty())
        why = ovs::OvsPartner::missing();
    if (why.empty() && (ovs::program("dumpcap").empty() || ovs::program("tshark").empty()))
        why = "needs dumpcap and tshark";
    return why;
}

} // namespace

int main()
{
    signal(SIGPIPE, SIG_IGN);
    ovs::Sandbox sandbox;
    if (!sandbox.ok()) {
        printf("bench_replug: skipped (%s)\n", sandbox.why().c_str());
        return 0;
    }
    std::string why = why_not();
    if (!why.empty()) {
        printf("bench_replug: skipped (%s)\n", why.c_str());
        return 0;
    }
    std::string dir = lw_temp_dir("replug");
    if (dir.empty())
        die("no scratch directory");
    ovs::OvsPartner sw(dir, 2);
    if (!sw.started())
        die(sw.error());
    /* The bridge's address pinned first: the switch's system id follows it. */
    if (sw.vsctl({"set", "port", "bond0", "bond_mode=balance-tcp"}).status != 0 ||
        sw.vsctl({"set", "bridge", sw.bridge(), "other-config:hwaddr=02:00:00:00:0c:01"}).status !=
            0)
        die("cannot make the bond balance-tcp or pin the bridge's address");
    std::string nics;
    for (int i = 0; i < 2; i++)
        nics += "nic znd " + std::to_string(i) + " mac=2:0:0:0:a:" + std::to_string(i) +
                " backend=afpacket:" + sw.host_end(i) + "\n";
    TapHost a;
    why = make_tap_host(&a, "replug", nics, tag() + "r", "0,1");
    if (!why.empty())
        die(why);
    a.aggcfg({"-mod", "1", "policy=5"});
    auto both_distribute = [&] {
        std::map<std::string, ovs::ovs_member> m = sw.lacp_show();
        return a.lacp_ready(2) && m[sw.bond_end(0)].distributing() &&
               m[sw.bond_end(1)].distributing();
    };
    if (!wait_for(15, both_distribute))
        die("LACP did not converge: " + sw.appctl({"lacp/show"}).out);
    if (!wait_for(5, [&] { return a.tap_line().find("carrier up") != std::string::npos; }) ||
        !tap_up(a, "10.76.0.1/24"))
        die("our TAP device: " + a.tap_line());
    if (!ovs::write_file("/proc/sys/net/ipv4/conf/all/arp_ignore", "1") ||
        ovs::sys({"ip", "addr", "add", "10.76.0.2/24", "dev", sw.bridge()}).status != 0 ||
        ovs::sys({"ip", "link", "set", sw.bridge(), "up"}).status != 0)
        die("cannot give the bridge its address");
    if (!wait_for(5, [&] { return ovs::OvsPartner::mac_of(sw.bridge()) == "02:00:00:00:0c:01"; }) ||
        !resolve_neighbour(a, "10.76.0.2", a.tap, "10.76.0.2"))
        die("the bridge's address does not answer");

    /* One recorder per interface: one alone drops frames on a loaded machine. */
    ovs::Capture br_cap(dir, {sw.bridge()}, "", "bridge", 96);
    ovs::Capture link0_cap(dir, {sw.bond_end(0)}, "", "link0", 96);
    ovs::Capture link_cap(dir, {sw.bond_end(1)}, "", "link1", 96);
    ovs::Capture our_cap(dir, {a.tap}, a.ns->path(), "ours", 96);
    for (const ovs::Capture *cp : {&br_cap, &link0_cap, &link_cap, &our_cap})
        if (!cp->started())
            die(cp->error());

    std::vector<pid_t> srv;
    for (const char *port : {Fwd_port, Rev_port})
        srv.push_back(ovs::spawn({"iperf3", "-s", "-1", "-p", port, "-B", "10.76.0.2"}, {},
                                 dir + "/iperf3-s" + port + ".log"));
    if (!wait_for(5, [&] {
            std::string out = ovs::sys({"ss", "-ltn"}).out;
            return out.find(std::string(":") + Fwd_port) != std::string::npos &&
                   out.find(std::string(":") + Rev_port) != std::string::npos;
        }))
        die("iperf3 servers did not listen");
    std::vector<lw_child> cli;
    for (const char *port : {Fwd_port, Rev_port}) {
        std::vector<std::string> argv = {
            "iperf3", "-c", "10.76.0.2",          "-p", port, "-t", "120", "-b",
            Rate,     "-P", std::to_string(Conns)};
        /* Ports one after another: the ones Linux picks can leave a link without any. */
        argv.insert(argv.end(), {"--cport", port == Rev_port ? "50100" : "50000"});
        if (port == Rev_port)
            argv.push_back("-R");
        cli.push_back(lw_start(pathed(a.ns->in(argv)), {}));
    }

    pause_ms(1500);
    double steady_from = now();
    pause_ms((int)(Window * 1000));
    double steady_to = now();
    std::vector<double> up, down, back;
    for (int r = 0; r < Replugs; r++) {
        down.push_back(now());
        if (ovs::sys({"ip", "link", "set", sw.host_end(1), "down"}).status != 0)
            die("cannot pull link 1");
        pause_ms((int)(Off_secs * 1000));
        up.push_back(now());
        if (ovs::sys({"ip", "link", "set", sw.host_end(1), "up"}).status != 0)
            die("cannot plug link 1");
        if (!wait_for(10, both_distribute))
            die("link 1 did not come back: " + sw.appctl({"lacp/show"}).out);
        back.push_back(now() - up.back());
        pause_ms((int)(Settle_secs * 1000));
    }
    pause_ms(500);
    for (lw_child &ch : cli) {
        if (lw_exited(&ch))
            die("iperf3 ended early: " + lw_finish(&ch).err);
        kill(ch.pid, SIGTERM);
        lw_finish(&ch);
    }
    for (pid_t &p : srv)
        ovs::end_process(&p, SIGTERM);
    if (getenv("LW_BENCH_KEEP") != nullptr) {
        std::ofstream f(dir + "/switch-counters.txt");
        for (const std::vector<std::string> &cmd : std::vector<std::vector<std::string>>{
                 {"coverage/show"}, {"dpctl/show", "-s"}, {"bond/show"}, {"lacp/show"}})
            f << sw.appctl(cmd).out << "\n";
    }
    std::vector<seg> fwd, rev;
    for (ovs::Capture *cp : {&br_cap, &link0_cap, &link_cap, &our_cap}) {
        cp->stop();
        for (seg &s : segments(*cp, Fwd_port))
            fwd.push_back(s);
        for (seg &s : segments(*cp, Rev_port))
            rev.push_back(s);
    }
    std::sort(fwd.begin(), fwd.end(), [](const seg &x, const seg &y) { return x.t < y.t; });
    std::sort(rev.begin(), rev.end(), [](const seg &x, const seg &y) { return x.t < y.t; });
    cost steady[2];
    std::vector<cost> c[2] = {
        costs(fwd, sw.bond_end(1), sw.bridge(), true, up, down, &steady[0], steady_from, steady_to),
        costs(rev, sw.bond_end(1), a.tap, false, up, down, &steady[1], steady_from, steady_to)};
    /* The switch has heard us again once its LACPDU on the link has Expired clear. */
    std::string sw_mac = ovs::OvsPartner::mac_of(sw.bond_end(1));
    std::vector<std::pair<double, int>> sw_pdus;
    for (const auto &r :
         link_cap.frames("lacp", {"frame.time_epoch", "eth.src", "lacp.actor.state"}))
        if (r[1] == sw_mac)
            sw_pdus.push_back({atof(r[0].c_str()), (int)strtol(r[2].c_str(), nullptr, 0)});
    for (int r = 0; r < Replugs; r++) {
        double heard = 1e18;
        for (const auto &[t, state] : sw_pdus)
            if (t >= up[r] && !(state & 0x80)) {
                heard = t;
                break;
            }
        for (const seg &s : fwd)
            c[0][r].early += s.ifname == sw.bond_end(1) && s.t >= up[r] && s.t < heard;
    }
    int on_link[2] = {0, 0};
    for (const seg &s : fwd)
        on_link[0] += s.ifname == sw.bond_end(1);
    for (const seg &s : rev)
        on_link[1] += s.ifname == sw.bond_end(1);

    printf("bench_replug: link 1 of 2 pulled for %.1f s and plugged again %d times under iperf3 "
           "(%d connections each way)\n",
           Off_secs, Replugs, Conns);
    printf("data segments over link 1: ours %d, the switch's %d\n", on_link[0], on_link[1]);
    printf("%-8s %9s | %8s %8s %8s %6s | %8s %8s %6s\n", "re-plug", "to both", "early", "our lost",
           "gap ms", "retx", "OVS lost", "gap ms", "retx");
    for (int r = 0; r < Replugs; r++)
        printf("%-8d %8.2fs | %8d %8d %8.2f %6d | %8d %8.2f %6d\n", r + 1, back[r], c[0][r].early,
               c[0][r].lost, c[0][r].gap_ms, c[0][r].retx, c[1][r].lost, c[1][r].gap_ms,
               c[1][r].retx);
    printf("%-8s %9s | %8s %8d %8.2f %6d | %8d %8.2f %6d\n", "steady", "-", "-", steady[0].lost,
           steady[0].gap_ms, steady[0].retx, steady[1].lost, steady[1].gap_ms, steady[1].retx);
    if (getenv("LW_BENCH_KEEP") != nullptr)
        printf("the captures and the switch's logs are kept in %s\n", dir.c_str());
    else
        lw_remove_dir(dir);
    return 0;
}
