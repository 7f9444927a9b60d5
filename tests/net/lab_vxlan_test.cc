// Cables between machines through VXLAN: two network namespaces stand for two
// machines, joined by a veth pair as their underlay.  Each runs a lab of one
// host whose two NICs are cabled through VXLAN devices lwlab makes; LACP
// comes up over the two cables, and ping from a namespace of one lab to one
// of the other crosses both aggregations.  lwlab down removes the devices,
// the namespaces and the hosts.  Everything runs in the sandbox of
// ovs_partner.h.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "tap_host.h"

namespace
{

using namespace tapnet;

// The lab of one machine: host <end> with znd0 and znd1, each on a VXLAN
// cable to the other machine, key 1 over both, IP on znd1 in a namespace.
std::string lab_text(const std::string &dir, char end, const std::string &ns,
                     const std::string &prefix, const std::string &here, const std::string &there)
{
    std::string e(1, end);
    return "name: m" + e + "\ndir: " + dir + "/m" + e + "\nnamespaces: [" + ns +
           "]\n"
           "hosts:\n"
           "  " +
           e +
           ":\n"
           "    nics:\n"
           "      znd0: {mac: \"2:0:0:0:" +
           e +
           ":0\", mtu: 1450}\n"
           "      znd1: {mac: \"2:0:0:0:" +
           e +
           ":1\", mtu: 1450}\n"
           "    aggregations: [\"-setup 1 device=znd members=0,1 lacp=a\"]\n"
           "    tap: {prefix: " +
           prefix + ", netns: " + ns +
           "}\n"
           "    ip: {znd1: 10.98.0." +
           (end == 'a' ? "1" : "2") +
           "/24}\n"
           "cables:\n"
           "  - {end: " +
           e + ":znd0, vxlan: 101, remote: " + there + ", local: " + here +
           ", dev: under}\n"
           "  - {end: " +
           e + ":znd1, vxlan: 102, remote: " + there + ", dev: under}\n";
}

TEST(LabVxlan, LacpOverTwoVxlanCablesAndPingAcrossTheAggregation)
{
    ovs::Sandbox sandbox;
    if (!sandbox.ok())
        GTEST_SKIP() << sandbox.why();
    if (access("/dev/net/tun", R_OK | W_OK) != 0)
        GTEST_SKIP() << "needs /dev/net/tun";
    for (const char *p : {"ip", "nsenter", "ping"}) {
        if (ovs::program(p).empty())
            GTEST_SKIP() << "needs " << p;
    }
    Netns m[2]; // the two machines
    ASSERT_TRUE(m[0].ok() && m[1].ok());
    if (m[0].run({"ip", "link", "add", "probe", "type", "vxlan", "id", "1", "dstport", "4789"})
            .status != 0)
        GTEST_SKIP() << "the kernel makes no VXLAN devices";
    m[0].run({"ip", "link", "del", "probe"});

    // The underlay: a veth pair from one machine to the other.
    ASSERT_EQ(ovs::sys({"ip", "link", "add", "u0", "type", "veth", "peer", "name", "u1"}).status,
              0);
    const char *addr[2] = {"10.97.0.1", "10.97.0.2"};
    for (int i = 0; i < 2; i++) {
        std::string u = "u" + std::to_string(i);
        ASSERT_EQ(ovs::sys({"ip", "link", "set", u, "netns", m[i].path()}).status, 0);
        ASSERT_EQ(m[i].run({"ip", "link", "set", u, "name", "under"}).status, 0);
        ASSERT_EQ(
            m[i].run({"ip", "addr", "add", std::string(addr[i]) + "/24", "dev", "under"}).status,
            0);
        ASSERT_EQ(m[i].run({"ip", "link", "set", "under", "up"}).status, 0);
        ASSERT_EQ(m[i].run({"ip", "link", "set", "lo", "up"}).status, 0);
    }

    std::string dir = lw_temp_dir("labvx"), tag = std::to_string(getpid());
    std::string file[2], ns[2];
    for (int i = 0; i < 2; i++) {
        char end = "ab"[i];
        ns[i] = "lwvx-" + tag + "-" + end;
        file[i] = dir + "/m" + end + ".yaml";
        std::ofstream(file[i]) << lab_text(dir, end, ns[i], "v" + tag + end, addr[i], addr[1 - i]);
    }
    auto lwlab = [&](int i, const std::vector<std::string> &args) {
        std::vector<std::string> argv = {lw_bin("lwlab")};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(file[i]);
        return m[i].run(argv);
    };
    for (int i = 0; i < 2; i++) {
        lw_run_result r = lwlab(i, {"up"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    lw_run_result r = m[0].run({"ip", "-d", "link", "show", "lwvx101"});
    EXPECT_NE(r.out.find("vxlan id 101 remote 10.97.0.2 local 10.97.0.1 dev under"),
              std::string::npos)
        << r.out << r.err;

    auto distributing = [&](int i) {
        lw_run_result s = lwlab(i, {"--json", "status"});
        nlohmann::json j = nlohmann::json::parse(s.out, nullptr, false);
        return !j.is_discarded() && j["hosts"][0]["lacp"].is_object() &&
               j["hosts"][0]["lacp"]["distributing"] == 2;
    };
    EXPECT_TRUE(wait_for(20, [&] { return distributing(0) && distributing(1); }))
        << lwlab(0, {"status"}).out << lwlab(1, {"status"}).out;
    r = lwlab(0, {"status"});
    EXPECT_NE(r.out.find("host a running pid "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(", 2 nics, LACP 2/2 ports distributing\nnamespace " + ns[0] +
                         " present\nvxlan lwvx101 present\nvxlan lwvx102 present\n"),
              std::string::npos)
        << r.out;

    // The first ping may wait for ARP; then none is lost.
    wait_for(10, [&] {
        return received(ovs::sys({"ip", "netns", "exec", ns[0], "ping", "-c", "1", "-W", "1",
                                  "10.98.0.2"})
                            .out) == 1;
    });
    r = ovs::sys(
        {"ip", "netns", "exec", ns[0], "ping", "-c", "3", "-i", "0.2", "-W", "2", "10.98.0.2"});
    EXPECT_EQ(received(r.out), 3) << r.out << r.err;

    for (int i = 0; i < 2; i++) {
        r = lwlab(i, {"down"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string("lab m") + "ab"[i] +
                             ": 1 hosts stopped, 2 VXLAN devices and 1 namespaces removed\n");
        EXPECT_NE(m[i].run({"ip", "link", "show", "lwvx101"}).status, 0);
        EXPECT_NE(access(("/run/netns/" + ns[i]).c_str(), F_OK), 0);
    }
    lw_remove_dir(dir);
}

} // namespace
