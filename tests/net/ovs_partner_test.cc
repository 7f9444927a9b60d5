// An LACP aggregation against Open vSwitch, a partner written by others, on
// the real clock: a host's znd NICs bound to veth ends whose peers are a bond
// of the switch (LACP active, fast).  Everything runs in a sandbox of the
// test's own (ovs_partner.h); dumpcap records the bond's ends throughout, and
// tshark reads back every frame at the end.
//
// Times are real: a first LACPDU one second after the setup, the 2-second
// wait-while, a short timeout of 3 s.  The bounds below allow for a loaded
// machine; the times measured are written to the test's output.
#include "ovs_partner.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>

namespace
{

using ovs::now;

// Slack on every real-clock bound, for a loaded machine.
constexpr double SLACK = 0.6;
constexpr int POLL_MS = 20;
constexpr int NFLOWS = 8;
constexpr int COUNT = 20;

// One of our links as aggcfg -conf lacp shows it.
struct our_link {
    bool up = false, enb = false;       // -conf: Link up, Status enb
    std::string sync, coll, cfg, state; // the LACP row
    bool distributing() const { return up && enb && sync == "syn" && coll == "enb"; }
};

std::vector<std::string> words(const std::string &line)
{
    std::istringstream w(line);
    std::vector<std::string> f;
    std::string word;
    while (w >> word)
        f.push_back(word);
    return f;
}

std::string mac_of_instance(int i)
{
    char b[32];
    snprintf(b, sizeof(b), "02:00:00:00:0a:%02x", i);
    return b;
}

class OvsPartnerTest : public ::testing::TestWithParam<int>
{
  protected:
    ovs::Sandbox sandbox; // first made, last gone
    std::string dir;
    std::unique_ptr<ovs::OvsPartner> sw;
    std::unique_ptr<ovs::Capture> cap;
    std::unique_ptr<LwHost> host;
    int n = GetParam();

    void SetUp() override
    {
        if (!sandbox.ok())
            GTEST_SKIP() << sandbox.why();
        std::string why = ovs::OvsPartner::missing();
        if (!why.empty())
            GTEST_SKIP() << why;
        if (lw_bin("aggcfg").empty())
            GTEST_SKIP() << "aggcfg is not built";
        setenv("LW_BIN_LWTRAFFIC", LW_LWTRAFFIC, 0);
        dir = lw_temp_dir("ovs");
        ASSERT_FALSE(dir.empty());
        sw = std::make_unique<ovs::OvsPartner>(dir, n);
        ASSERT_TRUE(sw->started()) << sw->error();
        std::vector<std::string> ends;
        for (int i = 0; i < n; i++)
            ends.push_back(sw->bond_end(i));
        cap = std::make_unique<ovs::Capture>(dir, ends);
        ASSERT_TRUE(cap->started()) << cap->error();
        std::string conf = "name hosta\nclock real\n";
        for (int i = 0; i < n; i++)
            conf += "nic znd " + std::to_string(i) + " mac=2:0:0:0:a:" + std::to_string(i) +
                    " backend=afpacket:" + sw->host_end(i) + "\n";
        host = std::make_unique<LwHost>(conf, "ovshost");
        ASSERT_TRUE(host->started()) << host->start_error();
    }

    void TearDown() override
    {
        if (host != nullptr && host->started()) {
            std::string console = host->console();
            if (HasFailure())
                std::cerr << "console of the host:\n" << console;
            for (const std::string &line : lines(console))
                EXPECT_EQ(line.find("WARNING"), std::string::npos) << line;
        }
        if (HasFailure() && sw != nullptr)
            std::cerr << "the switch's LACP:\n" << sw->appctl({"lacp/show"}).out;
        host.reset();
        cap.reset();
        sw.reset();
        if (!HasFailure())
            lw_remove_dir(dir);
        else if (!dir.empty())
            std::cerr << "the switch's logs and the capture are kept in " << dir << "\n";
    }

    static std::vector<std::string> lines(const std::string &text)
    {
        std::vector<std::string> v;
        std::istringstream in(text);
        std::string l;
        while (std::getline(in, l))
            v.push_back(l);
        return v;
    }

    std::string link(int i) const { return "znd" + std::to_string(i); }

    std::string aggcfg(const std::vector<std::string> &args) const
    {
        std::vector<std::string> argv = {"aggcfg"};
        argv.insert(argv.end(), args.begin(), args.end());
        lw_run_result r = host->run(argv);
        EXPECT_EQ(r.status, 0) << "aggcfg " << args[0] << ": " << r.err;
        return r.out;
    }

    std::map<std::string, our_link> ours() const
    {
        std::map<std::string, our_link> m;
        for (const std::string &l : lines(aggcfg({"-conf", "lacp"}))) {
            std::vector<std::string> f = words(l);
            if (f.empty() || f[0].compare(0, 3, "znd") != 0)
                continue;
            our_link &o = m[f[0]];
            if (f.size() == 6) {
                o.up = f[4] == "up";
                o.enb = f[5] == "enb";
            } else if (f.size() == 10) {
                o.sync = f[3];
                o.coll = f[6];
                o.cfg = f[7];
                o.state = f[8];
            }
        }
        return m;
    }

    // Every link but skip collecting and distributing, on both sides.
    bool all_distributing(int skip = -1) const
    {
        std::map<std::string, our_link> o = ours();
        std::map<std::string, ovs::ovs_member> s = sw->lacp_show();
        for (int i = 0; i < n; i++) {
            if (i == skip)
                continue;
            if (!o[link(i)].distributing() || !s[sw->bond_end(i)].distributing())
                return false;
        }
        return true;
    }

    // Polls until done() holds, at most limit seconds; the time it held, or 0.
    static double wait_for(double limit, const std::function<bool()> &done)
    {
        for (double end = now() + limit; now() < end; ovs::pause_ms(POLL_MS)) {
            if (done())
                return now();
        }
        return 0;
    }

    // "znd<N>" of the link a -hash reply names.
    static std::string hash_link(const std::string &out)
    {
        std::string last;
        for (const std::string &l : lines(out)) {
            std::vector<std::string> f = words(l);
            if (f.size() >= 3 && f[0].compare(0, 3, "znd") == 0)
                last = "znd" + f.back();
        }
        return last;
    }

    int instance_of_end(const std::string &ifname) const
    {
        for (int i = 0; i < n; i++) {
            if (sw->bond_end(i) == ifname)
                return i;
        }
        return -1;
    }
};

// One LACPDU as tshark reads it.
struct pdu {
    double t;
    std::string ifname, src;
    int len;
    std::vector<std::string> actor, partner; // priority, system, key, port priority, port, state
};

const std::vector<std::string> PduFields = {
    "frame.time_epoch",  "frame.interface_name",       "eth.src",
    "frame.len",         "lacp.actor.sys_priority",    "lacp.actor.sysid",
    "lacp.actor.key",    "lacp.actor.port_priority",   "lacp.actor.port",
    "lacp.actor.state",  "lacp.partner.sys_priority",  "lacp.partner.sysid",
    "lacp.partner.key",  "lacp.partner.port_priority", "lacp.partner.port",
    "lacp.partner.state"};

std::vector<pdu> pdus_of(const ovs::Capture &cap)
{
    std::vector<pdu> v;
    for (const auto &r : cap.frames("lacp", PduFields)) {
        pdu p;
        p.t = atof(r[0].c_str());
        p.ifname = r[1];
        p.src = r[2];
        p.len = atoi(r[3].c_str());
        p.actor.assign(r.begin() + 4, r.begin() + 10);
        p.partner.assign(r.begin() + 10, r.begin() + 16);
        v.push_back(p);
    }
    return v;
}

// The aggregation's life against the switch: it forms within 4 s of the
// setup, carries each flow on the link -hash names, loses exactly the link
// whose veth goes down and takes it back, and expires and defaults the
// partner's information when the switch dies.  Then every frame of ours that
// crossed a veth is checked as tshark decodes it.
TEST_P(OvsPartnerTest, AggregatesWithOpenVSwitch)
{
    std::string members;
    for (int i = 0; i < n; i++)
        members += (i ? "," : "") + std::to_string(i);
    double t_setup = now();
    aggcfg({"-setup", "1", "device=znd", "members=" + members, "policy=3", "lacp=a"});

    // Setup: the first LACPDU after a second, in sync with the switch at the
    // next exchange, the wait-while of 2 s: about 3 s.
    double t_conv = wait_for(10, [&] { return all_distributing(); });
    ASSERT_GT(t_conv, 0) << "never collecting and distributing on every link";
    printf("setup to collecting and distributing on %d links: %.2f s\n", n, t_conv - t_setup);
    RecordProperty("setup_to_distributing_ms", (int)((t_conv - t_setup) * 1000));
    EXPECT_LE(t_conv - t_setup, 4.0);
    EXPECT_EQ(ours()[link(1)].cfg, "dyn");

    // Traffic: policy 3 spreads the flows by IP destination; each must reach
    // the switch on the link -hash names.
    std::string bridge_mac = sw->mac_of(sw->bridge());
    ASSERT_FALSE(bridge_mac.empty());
    std::map<std::string, std::string> want; // destination IP -> link
    for (int f = 0; f < NFLOWS; f++) {
        std::string ip = "10.0.1." + std::to_string(f + 1);
        want[ip] = hash_link(aggcfg({"-hash", "1", "ip=" + ip}));
    }
    lw_run_result snd = host->run({"lwtraffic", "send", "znd0", "mac=" + bridge_mac,
                                   "flows=" + std::to_string(NFLOWS), "vary=dst",
                                   "count=" + std::to_string(COUNT)});
    EXPECT_EQ(snd.status, 0) << snd.err;
    std::set<std::string> used;
    for (const auto &w : want)
        used.insert(w.second);
    EXPECT_GT(used.size(), 1u) << "the flows do not spread; the check would prove little";

    // A veth of one link goes down: that link alone leaves, on both sides,
    // and it comes back when its veth does.
    ovs::pause_ms(2500); // a steady exchange in the capture before anything changes
    int down = n - 1;
    double t_steady_end = now();
    ASSERT_EQ(ovs::sys({"ip", "link", "set", sw->host_end(down), "down"}).status, 0);
    double t_down = now();
    bool others_kept = true;
    double t_left = wait_for(5, [&] {
        std::map<std::string, our_link> o = ours();
        for (int i = 0; i < n; i++)
            others_kept = others_kept && (i == down || o[link(i)].distributing());
        return !o[link(down)].enb;
    });
    ASSERT_GT(t_left, 0) << link(down) << " still distributes without carrier";
    printf("link down to leaving the active set: %.3f s\n", t_left - t_down);
    RecordProperty("down_to_inactive_ms", (int)((t_left - t_down) * 1000));
    EXPECT_LE(t_left - t_down, SLACK);
    EXPECT_FALSE(ours()[link(down)].up);
    EXPECT_TRUE(wait_for(3, [&] { return !sw->lacp_show()[sw->bond_end(down)].distributing(); }))
        << "the switch still distributes on " << sw->bond_end(down);
    EXPECT_TRUE(all_distributing(down));
    EXPECT_TRUE(others_kept) << "another link left with " << link(down);

    ASSERT_EQ(ovs::sys({"ip", "link", "set", sw->host_end(down), "up"}).status, 0);
    double t_up = now();
    double t_back = wait_for(10, [&] { return all_distributing(); });
    ASSERT_GT(t_back, 0) << link(down) << " never rejoined";
    printf("link up to collecting and distributing again: %.2f s\n", t_back - t_up);
    RecordProperty("up_to_distributing_ms", (int)((t_back - t_up) * 1000));
    EXPECT_LE(t_back - t_up, 4.0);

    // The switch dies: no more LACPDUs.  Each port expires 3 s after the
    // last one it heard (short timeout) and defaults 3 s after that.
    ovs::pause_ms(1000);
    sw->kill_switch();
    double t_dead = now(); // reaped: nothing it sent is stamped later
    std::map<int, double> expired, defaulted, before_expired;
    ASSERT_GT(wait_for(12,
                       [&] {
                           std::map<std::string, our_link> o = ours();
                           double t = now();
                           for (int i = 0; i < n; i++) {
                               const our_link &l = o[link(i)];
                               if (l.state == "exp" && !expired.count(i))
                                   expired[i] = t;
                               if (!expired.count(i))
                                   before_expired[i] = t;
                               if (l.cfg == "adm" && !defaulted.count(i))
                                   defaulted[i] = t;
                           }
                           return (int)defaulted.size() == n;
                       }),
              0)
        << "the ports did not default after the switch died";
    for (const auto &[i, l] : ours()) {
        EXPECT_FALSE(l.enb) << i;
        EXPECT_EQ(l.sync, "no") << i;
    }

    cap->stop();
    std::vector<pdu> pdus = pdus_of(*cap);
    ASSERT_FALSE(pdus.empty()) << "the capture holds no LACPDU";
    std::set<std::string> switch_macs;
    for (int i = 0; i < n; i++)
        switch_macs.insert(sw->mac_of(sw->bond_end(i)));

    double worst = 0; // the latest expiry seen, after the last LACPDU heard
    for (int i = 0; i < n; i++) {
        SCOPED_TRACE(link(i));
        // The last LACPDU the switch sent on the link before it died.
        double last = 0;
        for (const pdu &p : pdus) {
            if (p.ifname == sw->bond_end(i) && switch_macs.count(p.src) && p.t < t_dead)
                last = std::max(last, p.t);
        }
        ASSERT_GT(last, 0);
        ASSERT_TRUE(expired.count(i) && defaulted.count(i));
        worst = std::max(worst, expired[i] - last);
        printf("%s: silent partner to expired %.2f s, expired to defaulted %.2f s\n",
               link(i).c_str(), expired[i] - last, defaulted[i] - expired[i]);
        // Never before the deadline; not seen late beyond the slack.
        EXPECT_GE(expired[i] - last, 3.0 - 0.05);
        EXPECT_LE(before_expired[i] - last, 3.0 + SLACK);
        EXPECT_GE(defaulted[i] - before_expired[i], 3.0 - 0.05);
        EXPECT_LE(defaulted[i] - expired[i], 3.0 + SLACK);
    }
    RecordProperty("silent_to_expired_ms", (int)(worst * 1000));

    // Every frame that crossed a veth is the switch's or ours, and ours
    // decode without a warning.
    std::set<std::string> our_macs = {mac_of_instance(1)}; // the aggregation's address
    for (int i = 0; i < n; i++)
        our_macs.insert(mac_of_instance(i));
    int ours_seen = 0;
    for (const auto &r : cap->frames("", {"frame.number", "eth.src", "_ws.expert.severity",
                                          "_ws.expert.message", "_ws.col.Info"})) {
        if (switch_macs.count(r[1]))
            continue;
        ours_seen++;
        EXPECT_TRUE(our_macs.count(r[1])) << "frame " << r[0] << " from " << r[1];
        std::istringstream sev(r[2]);
        std::string s;
        while (std::getline(sev, s, ','))
            EXPECT_LT(strtol(s.c_str(), nullptr, 0), 0x00600000)
                << "frame " << r[0] << " (" << r[4] << "): " << r[3];
    }
    EXPECT_GT(ours_seen, 0);

    // Our LACPDUs: 124-byte frames, from the NIC's own address; while the
    // exchange is steady, the partner information they carry is the
    // switch's last actor information on that link.
    for (int i = 0; i < n; i++) {
        SCOPED_TRACE(link(i));
        const pdu *theirs = nullptr;
        std::set<int> lens;
        std::set<std::string> srcs;
        int mirrored = 0, differ = 0;
        for (const pdu &p : pdus) {
            if (p.ifname != sw->bond_end(i))
                continue;
            if (switch_macs.count(p.src)) {
                theirs = &p;
                continue;
            }
            lens.insert(p.len);
            srcs.insert(p.src);
            if (p.t < t_conv + 1.0 || p.t > t_steady_end || theirs == nullptr)
                continue;
            mirrored++;
            if (p.partner != theirs->actor && differ++ == 0)
                ADD_FAILURE() << "at " << p.t - t_setup << " s our partner information "
                              << ::testing::PrintToString(p.partner) << " is not the switch's "
                              << ::testing::PrintToString(theirs->actor);
        }
        EXPECT_EQ(lens, std::set<int>{124});
        EXPECT_EQ(srcs, std::set<std::string>{mac_of_instance(i)});
        EXPECT_GT(mirrored, 0) << "no LACPDU of ours in the steady exchange";
        EXPECT_EQ(differ, 0) << "of " << mirrored << " LACPDUs";
    }

    // Each flow reached the switch whole, on the link -hash named.
    std::map<std::string, std::map<std::string, int>> arrived; // IP -> link -> frames
    for (const auto &r : cap->frames("udp.dstport == 7077", {"frame.interface_name", "ip.dst"}))
        arrived[r[1]][link(instance_of_end(r[0]))]++;
    for (const auto &[ip, l] : want) {
        SCOPED_TRACE(ip);
        EXPECT_EQ(arrived[ip], (std::map<std::string, int>{{l, COUNT + 1}}));
    }
}

INSTANTIATE_TEST_SUITE_P(Links, OvsPartnerTest, ::testing::Values(2, 4),
                         [](const ::testing::TestParamInfo<int> &p) {
                             return "Bond" + std::to_string(p.param);
                         });

} // namespace
