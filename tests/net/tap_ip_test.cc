// IP traffic of Linux programs through an aggregation: the key's interface
// plumbed on each host is a TAP device in a network namespace of its own,
// and ping, ARP, IPv6 neighbour discovery and iperf3 go through it.
//
// Two hosts with four socket cables and an LACP aggregation on both; and
// one host against Open vSwitch, whose bond is the partner and whose bridge
// port holds the far address.  Everything runs in the sandbox of
// ovs_partner.h; the namespaces of the TAP devices are held by processes of
// the sandbox, so whatever ends the test ends them, and their devices, too.
// The real clock: every wait is a short poll with a bound.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <sched.h>
#include <sys/socket.h>

#include <set>

#include "tap_host.h"

namespace
{

using namespace tapnet;

class TapPair : public ::testing::Test
{
  protected:
    ovs::Sandbox sandbox; // first made, last gone
    std::string dir;
    TapHost a, b;

    void SetUp() override
    {
        if (!sandbox.ok())
            GTEST_SKIP() << sandbox.why();
        std::string why = missing_tools();
        if (!why.empty())
            GTEST_SKIP() << why;
        dir = lw_temp_dir("tappair");
        for (TapHost *th : {&a, &b}) {
            std::string end = th == &a ? "a" : "b";
            std::string nics;
            for (int i = 0; i < 4; i++)
                nics += "nic znd " + std::to_string(i) + " mac=2:0:0:0:" + end + ":" +
                        std::to_string(i) + " backend=socket:" + end + ":" + dir + "/c" +
                        std::to_string(i) + "\n";
            why = make_tap_host(th, "host" + end, nics, tag() + end);
            ASSERT_EQ(why, "");
        }
        ASSERT_TRUE(wait_for(15, [this] { return a.lacp_ready(4) && b.lacp_ready(4); }))
            << "LACP did not converge";
        for (TapHost *th : {&a, &b})
            ASSERT_TRUE(wait_for(5, [th] {
                return th->tap_line().find("carrier up") != std::string::npos;
            })) << th->tap_line();
        a.addr = "10.77.0.1";
        b.addr = "10.77.0.2";
        ASSERT_TRUE(tap_up(a, a.addr + "/24") && tap_up(b, b.addr + "/24"));
    }

    void TearDown() override
    {
        for (TapHost *th : {&a, &b}) {
            if (th->host == nullptr || !th->host->started())
                continue;
            std::string console = th->host->console();
            if (HasFailure())
                std::cerr << "console of " << th->tap << ":\n" << console;
            for (const std::string &l : lines(console))
                EXPECT_EQ(l.find("WARNING"), std::string::npos) << l;
            EXPECT_EQ(th->host->stop(), 0);
        }
        if (!dir.empty())
            lw_remove_dir(dir);
    }

    // B's TAP address in A's namespace: B's aggregation address, EUI-64.
    static std::string link_local_of_b() { return "fe80::ff:fe00:b01"; }

    // An iperf3 transfer from A to B: the client's JSON report.
    nlohmann::json iperf(int seconds, int port, const std::string &to,
                         const std::function<void()> &during = nullptr)
    {
        pid_t srv = ovs::spawn(b.ns->in({"iperf3", "-s", "-1", "-p", std::to_string(port)}), {},
                               dir + "/iperf3-s.log");
        EXPECT_TRUE(wait_for(5, [&] {
            return b.sh({"ss", "-ltn", "sport = :" + std::to_string(port)}).out.find("LISTEN") !=
                   std::string::npos;
        }));
        lw_child c = lw_start(pathed(a.ns->in({"iperf3", "-c", to, "-p", std::to_string(port), "-t",
                                               std::to_string(seconds), "-J"})),
                              {});
        if (during)
            during();
        lw_run_result r = lw_finish(&c);
        ovs::end_process(&srv, SIGTERM);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << r.out;
        return j;
    }
};

// Both ways with no loss; ARP learns B's aggregation address; IPv6 finds its
// neighbour by multicast and pings link-local; the device's counters move.
TEST_F(TapPair, PingArpAndIpv6LinkLocal)
{
    lw_run_result r = a.sh({"ping", "-c", "5", "-i", "0.2", "-W", "2", b.addr});
    EXPECT_EQ(received(r.out), 5) << r.out << r.err;
    r = b.sh({"ping", "-c", "5", "-i", "0.2", "-W", "2", a.addr});
    EXPECT_EQ(received(r.out), 5) << r.out << r.err;

    r = a.sh({"ip", "neigh", "show", b.addr, "dev", a.tap});
    EXPECT_NE(r.out.find("02:00:00:00:0b:01"), std::string::npos) << r.out;

    // Duplicate address detection keeps new addresses tentative for a while;
    // then A finds B by a solicitation to its multicast group.
    for (TapHost *th : {&a, &b})
        EXPECT_TRUE(wait_for(10, [th] {
            return th->sh({"ip", "-6", "addr", "show", "dev", th->tap, "tentative"}).out.empty();
        })) << th->sh({"ip", "-6", "addr", "show", "dev", th->tap}).out;
    std::string ll = link_local_of_b() + "%" + a.tap;
    ASSERT_TRUE(resolve_neighbour(a, link_local_of_b(), a.tap, ll))
        << a.sh({"ip", "-6", "neigh"}).out;
    r = a.sh({"ip", "-6", "neigh", "show", link_local_of_b(), "dev", a.tap});
    EXPECT_NE(r.out.find("02:00:00:00:0b:01"), std::string::npos) << r.out;
    r = a.sh({"ping", "-6", "-c", "3", "-i", "0.3", "-W", "2", ll});
    EXPECT_EQ(received(r.out), 3) << r.out << r.err;

    std::map<std::string, uint64_t> c = a.counters();
    EXPECT_GE(c["in_frames"], 13u);
    EXPECT_GE(c["out_frames"], 13u);
    EXPECT_EQ(c["out_drops"], 0u);
    EXPECT_NE(a.tap_line().find(" mac 2:0:0:0:a:1 mtu 1500 carrier up"), std::string::npos)
        << a.tap_line();
}

// A transfer completes, and another completes while the cable that carries
// it is pulled: the connection moves to the links left, losing at most what
// was on its way.
TEST_F(TapPair, TcpTransferSurvivesAPulledCable)
{
    nlohmann::json j = iperf(3, 5301, b.addr);
    EXPECT_GT(j["end"]["sum_received"]["bytes"].get<double>(), 1e6) << j.dump();

    std::string pulled;
    double pulled_at = 0;
    j = iperf(6, 5302, b.addr, [&] {
        // The flow's link is the one whose Opkts grow.
        pause_ms(1500);
        std::map<std::string, uint64_t> o0 = a.opkts();
        pause_ms(500);
        std::map<std::string, uint64_t> o1 = a.opkts();
        uint64_t best = 0;
        for (auto &[l, n] : o1) {
            if (n - o0[l] > best) {
                best = n - o0[l];
                pulled = l;
            }
        }
        ASSERT_FALSE(pulled.empty());
        EXPECT_EQ(a.host->ctl({"pull", pulled}).status, 0);
        pulled_at = 2;
    });
    ASSERT_FALSE(j.is_discarded());
    EXPECT_GT(j["end"]["sum_received"]["bytes"].get<double>(), 1e6) << j.dump();
    // Every second after the pull moved data: the connection went on.
    for (auto &iv : j["intervals"]) {
        double start = iv["sum"]["start"].get<double>();
        if (start > pulled_at + 1) {
            EXPECT_GT(iv["sum"]["bytes"].get<double>(), 0) << "second " << start;
        }
    }
    std::map<std::string, uint64_t> o = a.opkts();
    pause_ms(500);
    EXPECT_EQ(a.opkts()[pulled], o[pulled]) << pulled << " sent with its cable pulled";
    EXPECT_EQ(a.host->ctl({"plug", pulled}).status, 0);
}

// Policy 4 hashes IP addresses: connections to many addresses of B spread
// over the links that -hash names, each of which carries its share.
TEST_F(TapPair, Policy4SpreadsConnectionsOverTheLinks)
{
    a.aggcfg({"-mod", "1", "policy=4"});
    b.aggcfg({"-mod", "1", "policy=4"});
    const int flows = 12;
    std::map<std::string, int> predicted;
    for (int i = 0; i < flows; i++) {
        std::string dst = "10.77.0." + std::to_string(10 + i);
        ASSERT_EQ(b.sh({"ip", "addr", "add", dst + "/24", "dev", b.tap}).status, 0);
        std::string out = a.aggcfg({"-hash", "1", "ip=" + a.addr + "/" + dst});
        std::string link;
        for (const std::string &l : lines(out)) {
            std::vector<std::string> f = words(l);
            if (f.size() >= 3 && f[0].compare(0, 3, "znd") == 0)
                link = "znd" + f.back();
        }
        ASSERT_FALSE(link.empty()) << out;
        predicted[link]++;
    }
    ASSERT_GE(predicted.size(), 3u) << "the addresses should hash onto at least 3 links";

    std::vector<pid_t> servers;
    for (int i = 0; i < flows; i++)
        servers.push_back(
            ovs::spawn(b.ns->in({"iperf3", "-s", "-1", "-p", std::to_string(5400 + i)}), {},
                       dir + "/iperf3-s" + std::to_string(i) + ".log"));
    ASSERT_TRUE(wait_for(5, [&] {
        return lines(b.sh({"ss", "-ltn", "sport >= :5400 and sport < :5420"}).out).size() >=
               (size_t)flows + 1;
    }));
    std::map<std::string, uint64_t> before = a.opkts();
    std::vector<lw_child> clients;
    for (int i = 0; i < flows; i++)
        clients.push_back(
            lw_start(pathed(a.ns->in({"iperf3", "-c", "10.77.0." + std::to_string(10 + i), "-p",
                                      std::to_string(5400 + i), "-t", "2"})),
                     {}));
    for (lw_child &c : clients) {
        lw_run_result r = lw_finish(&c);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    for (pid_t &s : servers)
        ovs::end_process(&s, SIGTERM);
    std::map<std::string, uint64_t> after = a.opkts();
    for (auto &[link, n] : predicted) {
        // A two-second TCP flow sends hundreds of segments even on a loaded machine.
        EXPECT_GE(after[link] - before[link], 100u * n)
            << link << " carried " << after[link] - before[link] << " frames for " << n << " flows";
    }
    for (auto &[link, n] : after) {
        if (predicted.count(link) == 0) {
            EXPECT_LT(n - before[link], 500u) << link << " should carry only acknowledgements";
        }
    }
}

// A packet socket on a device of a namespace, made inside it (the socket
// stays bound to the device when the test goes back to its own): its
// descriptor, or -1.
extern "C" unsigned int if_nametoindex(const char *);
int packet_socket(const std::string &ns, const std::string &dev)
{
    int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int nsfd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    int fd = -1;
    if (home >= 0 && nsfd >= 0 && setns(nsfd, CLONE_NEWNET) == 0) {
        fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
        sockaddr_ll sll{};
        sll.sll_family = AF_PACKET;
        sll.sll_protocol = htons(ETH_P_ALL);
        sll.sll_ifindex = (int)if_nametoindex(dev.c_str());
        if (fd >= 0 && bind(fd, (sockaddr *)&sll, sizeof(sll)) != 0) {
            close(fd);
            fd = -1;
        }
        if (setns(home, CLONE_NEWNET) != 0)
            abort(); /* the test cannot go on in another namespace */
    }
    if (home >= 0)
        close(home);
    if (nsfd >= 0)
        close(nsfd);
    return fd;
}

// Frames Linux sends on the TAP device that the interface cannot carry (more
// than its largest SDU after the header, less than the family's shortest
// packet) are dropped and counted; the rest reach B's Linux.
TEST_F(TapPair, TapInputBeyondTheSduOrBelowTheFamilysMinimumIsDroppedAndCounted)
{
    // Linux would not send more than its MTU: let it, as a hostile stack could.
    ASSERT_EQ(a.sh({"ip", "link", "set", a.tap, "mtu", "1600"}).status, 0);
    int tx = packet_socket(a.ns->path(), a.tap), rx = packet_socket(b.ns->path(), b.tap);
    ASSERT_GE(tx, 0);
    ASSERT_GE(rx, 0);
    struct {
        uint16_t type;
        size_t len; // the whole frame
        bool goes;
    } cases[] = {
        {0x0800, 14 + 1500, true}, {0x0800, 14 + 1501, false}, {0x0800, 14 + 1504, false},
        {0x0800, 14 + 20, true},   {0x0800, 14 + 19, false},   {0x0800, 14, false},
        {0x0806, 14 + 28, true},   {0x0806, 14 + 27, false},   {0x86dd, 14 + 40, true},
        {0x86dd, 14 + 39, false},  {0x86dd, 14 + 1501, false},
    };
    std::map<std::string, uint64_t> before = a.counters();
    int bad = 0;
    for (size_t i = 0; i < std::size(cases); i++) {
        std::vector<uint8_t> f(cases[i].len, 0);
        memset(f.data(), 0xff, 6); // broadcast: B's host hands it to its TAP device
        f[6] = 2, f[11] = 0x77;
        f[12] = (uint8_t)(cases[i].type >> 8);
        f[13] = (uint8_t)cases[i].type;
        // A mark where the shortest has room: the index after the header.
        if (f.size() > 17)
            f[14] = 0xa0 | (uint8_t)i, f[15] = 0x5a, f[16] = 0xc3, f[17] = 0x3c;
        ASSERT_EQ(send(tx, f.data(), f.size(), 0), (ssize_t)f.size())
            << i << ": " << strerror(errno);
        bad += !cases[i].goes;
    }
    // What reaches B's device with the mark (its source is A's interface now).
    std::set<size_t> arrived;
    double end = now() + 2;
    while (now() < end) {
        uint8_t buf[2048];
        ssize_t n = recv(rx, buf, sizeof(buf), MSG_DONTWAIT);
        if (n < 0) {
            pause_ms(20);
            continue;
        }
        if (n > 17 && (buf[14] & 0xf0) == 0xa0 && buf[15] == 0x5a && buf[16] == 0xc3 &&
            buf[17] == 0x3c)
            arrived.insert(buf[14] & 0x0f);
    }
    close(tx);
    close(rx);
    for (size_t i = 0; i < std::size(cases); i++) {
        EXPECT_EQ(arrived.count(i) == 1, cases[i].goes && cases[i].len > 17)
            << "frame " << i << " of type " << std::hex << cases[i].type << std::dec << ", "
            << cases[i].len << " bytes";
    }
    std::map<std::string, uint64_t> after = a.counters();
    EXPECT_EQ(after["in_drops"] - before["in_drops"], (uint64_t)bad);
}

// Policy 5 hashes the ports too: eight connections between one pair of
// addresses spread over the links, and lwctl spread finds nothing to say.
TEST_F(TapPair, Policy5SpreadsTheConnectionsOfOneAddressPair)
{
    a.aggcfg({"-mod", "1", "policy=5"});
    b.aggcfg({"-mod", "1", "policy=5"});
    ASSERT_TRUE(wait_for(15, [this] { return a.lacp_ready(4) && b.lacp_ready(4); }));
    pid_t srv =
        ovs::spawn(b.ns->in({"iperf3", "-s", "-1", "-p", "5460"}), {}, dir + "/iperf3-s.log");
    ASSERT_TRUE(wait_for(5, [&] {
        return b.sh({"ss", "-ltn", "sport = :5460"}).out.find("LISTEN") != std::string::npos;
    }));
    std::map<std::string, uint64_t> before = a.opkts();
    // The client's ports are 50000 to 50007 (--cport), which policy 5 puts on every link; the
    // ports Linux would pick (even, with random gaps) leave a link of four without any of the
    // eight connections about four times in ten, as eight balls in four bins do.
    lw_child c = lw_start(pathed(a.ns->in({"iperf3", "-c", b.addr, "-p", "5460", "-P", "8",
                                           "--cport", "50000", "-t", "2", "-J"})),
                          {});
    lw_run_result r = lw_finish(&c);
    ovs::end_process(&srv, SIGTERM);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::map<std::string, uint64_t> after = a.opkts();
    int used = 0;
    for (auto &[link, n] : after) {
        // A two-second TCP connection sends hundreds of segments even on a loaded machine.
        if (n - before[link] >= 100)
            used++;
    }
    EXPECT_EQ(used, 4) << r.out;
    lw_run_result sp = a.host->ctl({"spread", "-i", "0", "1"});
    EXPECT_EQ(sp.status, 0) << sp.err;
    EXPECT_NE(sp.out.find("policy 5 (IP SOURCE and DESTINATION ADDRESSES and PORTS)"),
              std::string::npos)
        << sp.out;
}

// Refusals leave nothing: a namespace that does not exist, a name in use;
// the device goes with the last family unplumbed.
TEST(TapRefusal, PlumbRefusedLeavesNothingAndUnplumbRemovesTheDevice)
{
    ovs::Sandbox sandbox;
    if (!sandbox.ok())
        GTEST_SKIP() << sandbox.why();
    std::string why = missing_tools();
    if (!why.empty())
        GTEST_SKIP() << why;
    Netns ns;
    ASSERT_TRUE(ns.ok());
    std::string prefix = tag() + "r";

    {
        LwHost h("clock real\ntap " + prefix + " netns /proc/0/ns/net\nnic znd 0\n", "refusal");
        ASSERT_TRUE(h.started()) << h.start_error();
        lw_run_result r = h.run({"ifconfig", "znd0", "plumb"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "ifconfig: plumb: znd0: No such file or directory\n");
        EXPECT_NE(h.console().find(
                      "WARNING: ip: znd0: cannot make its TAP device: no such network namespace\n"),
                  std::string::npos)
            << h.console();
        EXPECT_EQ(h.run({"ifconfig", "-a"}).out, "");
        EXPECT_EQ(h.ctl({"status"}).out.find("\ntap "), std::string::npos);
        EXPECT_EQ(h.stop(), 0);
    }

    LwHost h("clock real\ntap " + prefix + " netns " + ns.path() + "\nnic znd 0\nnic znd 1\n",
             "inuse");
    ASSERT_TRUE(h.started()) << h.start_error();
    ASSERT_EQ(
        ns.run({"ip", "link", "add", prefix + "znd0", "type", "veth", "peer", "name", prefix + "p"})
            .status,
        0);
    lw_run_result r = h.run({"ifconfig", "znd0", "plumb"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ifconfig: plumb: znd0: File exists\n");
    EXPECT_NE(h.console().find("ip: znd0: cannot make its TAP device: a Linux interface of that "
                               "name exists\n"),
              std::string::npos);
    EXPECT_EQ(h.run({"ifconfig", "-a"}).out, "");
    EXPECT_EQ(ns.run({"ip", "link", "show", prefix + "znd0"}).status, 0)
        << "the interface in the way stays";

    // Both families on znd1: the device exists until the second is unplumbed.
    std::string dev = prefix + "znd1";
    EXPECT_EQ(h.run({"ifconfig", "znd1", "plumb"}).status, 0);
    EXPECT_EQ(h.run({"ifconfig", "znd1", "inet6", "plumb"}).status, 0);
    EXPECT_EQ(h.run({"ifconfig", "-a"}).out,
              "znd1: flags=1000842<BROADCAST,RUNNING,MULTICAST,IPv4>\n"
              "znd1: flags=2000840<RUNNING,MULTICAST,IPv6>\n");
    r = ns.run({"ip", "-o", "link", "show", dev});
    EXPECT_NE(r.out.find("link/ether 02:00:00:00:00:01"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(h.run({"ifconfig", "znd1", "unplumb"}).status, 0);
    EXPECT_EQ(ns.run({"ip", "link", "show", dev}).status, 0);
    EXPECT_EQ(h.run({"ifconfig", "znd1", "inet6", "unplumb"}).status, 0);
    EXPECT_NE(ns.run({"ip", "link", "show", dev}).status, 0) << "the device outlived its plumbing";
    EXPECT_EQ(h.ctl({"status"}).out.find("\ntap "), std::string::npos);
    EXPECT_EQ(h.stop(), 0);
}

// A link that joins an aggregation which already carries sees the
// aggregation's link state at once: IP plumbed on it has carrier, also when
// the link never becomes active itself (its far end is not aggregated), and
// carries over the active links.
TEST(TapJoin, ALinkJoiningAnActiveAggregationHasItsCarrier)
{
    ovs::Sandbox sandbox;
    if (!sandbox.ok())
        GTEST_SKIP() << sandbox.why();
    std::string why = missing_tools();
    if (!why.empty())
        GTEST_SKIP() << why;
    std::string dir = lw_temp_dir("tapjoin");
    TapHost a, b;
    for (TapHost *th : {&a, &b}) {
        std::string end = th == &a ? "a" : "b";
        std::string nics;
        for (int i = 0; i < 4; i++)
            nics += "nic znd " + std::to_string(i) + " mac=2:0:0:0:" + end + ":" +
                    std::to_string(i) + " backend=socket:" + end + ":" + dir + "/c" +
                    std::to_string(i) + "\n";
        // Key 1 over znd0..2 on both; A's znd3 joins later, B's stays out.
        ASSERT_EQ(make_tap_host(th, "join" + end, nics, tag() + "j" + end, "0,1,2",
                                th == &a ? "znd3" : "znd1", th == &b),
                  "");
    }
    ASSERT_TRUE(wait_for(15, [&] { return a.lacp_ready(3) && b.lacp_ready(3); }));
    a.aggcfg({"-add", "1", "device=znd", "members=3"});
    pause_ms(1500);
    for (const char *fam : {"inet", "inet6"})
        ASSERT_EQ(a.host->run({"ifconfig", "znd3", fam, "plumb"}).status, 0);
    ASSERT_TRUE(tap_up(a, "10.79.0.1/24") && tap_up(b, "10.79.0.2/24"));
    auto carrier = [&a] {
        return a.tap_line().find(" carrier up") != std::string::npos &&
               a.sh({"ip", "-o", "link", "show", a.tap}).out.find("LOWER_UP") != std::string::npos;
    };
    ASSERT_TRUE(wait_for(3, carrier)) << a.tap_line();
    // Longer than a LACP exchange: without B's end, znd3 never becomes active.
    for (double end = now() + 2; now() < end; pause_ms(100))
        ASSERT_TRUE(carrier()) << a.tap_line();
    EXPECT_FALSE(a.lacp_ready(4));
    lw_run_result r = a.sh({"ping", "-c", "3", "-i", "0.2", "-w", "10", "10.79.0.2"});
    EXPECT_EQ(received(r.out), 3) << r.out << r.err;

    for (TapHost *th : {&a, &b}) {
        if (HasFailure())
            std::cerr << "console of " << th->tap << ":\n" << th->host->console();
        EXPECT_EQ(th->host->stop(), 0);
    }
    if (!HasFailure())
        lw_remove_dir(dir);
}

// Our TAP's namespace reaches an address on the switch's bridge through the
// bond: ping and a TCP transfer.
TEST(TapOvs, PingAndTcpToTheSwitchsBridgeThroughTheBond)
{
    ovs::Sandbox sandbox;
    if (!sandbox.ok())
        GTEST_SKIP() << sandbox.why();
    std::string why = missing_tools();
    if (why.empty())
        why = ovs::OvsPartner::missing();
    if (!why.empty())
        GTEST_SKIP() << why;
    std::string dir = lw_temp_dir("tapovs");
    ovs::OvsPartner sw(dir, 4);
    ASSERT_TRUE(sw.started()) << sw.error();
    // Traffic over every member, hashed by the switch as we hash ours.
    ASSERT_EQ(sw.vsctl({"set", "port", "bond0", "bond_mode=balance-tcp"}).status, 0);
    std::string nics;
    for (int i = 0; i < 4; i++)
        nics += "nic znd " + std::to_string(i) + " mac=2:0:0:0:a:" + std::to_string(i) +
                " backend=afpacket:" + sw.host_end(i) + "\n";
    TapHost a;
    ASSERT_EQ(make_tap_host(&a, "ovshost", nics, tag() + "o"), "");
    EXPECT_TRUE(wait_for(15, [&] {
        std::map<std::string, ovs::ovs_member> m = sw.lacp_show();
        int n = 0;
        for (int i = 0; i < 4; i++)
            n += m[sw.bond_end(i)].distributing();
        return a.lacp_ready(4) && n == 4;
    })) << sw.appctl({"lacp/show"}).out;
    ASSERT_TRUE(wait_for(5, [&] { return a.tap_line().find("carrier up") != std::string::npos; }));
    ASSERT_TRUE(tap_up(a, "10.78.0.1/24"));
    // The switch picks its bridge's address as ports come; pinned, ARP's answer stays true.
    ASSERT_EQ(
        sw.vsctl({"set", "bridge", sw.bridge(), "other-config:hwaddr=02:00:00:00:0c:01"}).status,
        0);
    ASSERT_TRUE(wait_for(5, [&] {
        return ovs::OvsPartner::mac_of(sw.bridge()) == "02:00:00:00:0c:01";
    })) << ovs::OvsPartner::mac_of(sw.bridge());
    // The host ends of the veths live in the sandbox too: only the bridge answers for its address.
    ASSERT_TRUE(ovs::write_file("/proc/sys/net/ipv4/conf/all/arp_ignore", "1"));
    ASSERT_EQ(ovs::sys({"ip", "addr", "add", "10.78.0.2/24", "dev", sw.bridge()}).status, 0);
    ASSERT_EQ(ovs::sys({"ip", "link", "set", sw.bridge(), "up"}).status, 0);

    // The first lookup goes while the switch learns where we are: after it, no loss.
    ASSERT_TRUE(resolve_neighbour(a, "10.78.0.2", a.tap, "10.78.0.2"))
        << a.sh({"ip", "neigh"}).out << sw.appctl({"dpctl/dump-flows"}).out;
    EXPECT_NE(a.sh({"ip", "neigh", "show", "10.78.0.2"}).out.find("02:00:00:00:0c:01"),
              std::string::npos)
        << a.sh({"ip", "neigh"}).out;
    lw_run_result r = a.sh({"ping", "-c", "5", "-i", "0.2", "-W", "2", "10.78.0.2"});
    ASSERT_EQ(received(r.out), 5) << r.out << r.err << a.sh({"ip", "neigh"}).out
                                  << a.host->ctl({"counters", a.tap}).out
                                  << a.aggcfg({"-stats", "1"}) << ovs::sys({"ip", "-o", "link"}).out
                                  << sw.appctl({"dpctl/dump-flows"}).out;

    pid_t srv = ovs::spawn({"iperf3", "-s", "-1", "-p", "5501", "-B", "10.78.0.2"}, {},
                           dir + "/iperf3-s.log");
    EXPECT_TRUE(wait_for(5, [&] {
        return ovs::sys({"ss", "-ltn", "sport = :5501"}).out.find("LISTEN") != std::string::npos;
    }));
    r = a.sh({"iperf3", "-c", "10.78.0.2", "-p", "5501", "-t", "3", "-J"});
    ovs::end_process(&srv, SIGTERM);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.out;
    EXPECT_GT(j["end"]["sum_received"]["bytes"].get<double>(), 1e6) << j.dump();

    if (HasFailure())
        std::cerr << "console:\n" << a.host->console();
    EXPECT_EQ(a.host->stop(), 0);
    if (!HasFailure())
        lw_remove_dir(dir);
}

} // namespace

namespace
{

// A link of two comes back under TCP load in both directions: our data
// reaches the switch on it again only once the switch has heard us since
// (its LACPDU there has Expired clear); until then the switch still
// pictures the link as it was before the pull, and stops at nothing that
// arrives there.
TEST(TapOvs, ReturningLinkCarriesDataOnlyOnceTheSwitchHeardUs)
{
    ovs::Sandbox sandbox;
    if (!sandbox.ok())
        GTEST_SKIP() << sandbox.why();
    std::string why = missing_tools();
    if (why.empty())
        why = ovs::OvsPartner::missing();
    if (why.empty() && (ovs::program("dumpcap").empty() || ovs::program("tshark").empty()))
        why = "needs dumpcap and tshark";
    if (!why.empty())
        GTEST_SKIP() << why;
    std::string dir = lw_temp_dir("tapreplug");
    ovs::OvsPartner sw(dir, 2);
    ASSERT_TRUE(sw.started()) << sw.error();
    ASSERT_EQ(sw.vsctl({"set", "port", "bond0", "bond_mode=balance-tcp", "--", "set", "bridge",
                        sw.bridge(), "other-config:hwaddr=02:00:00:00:0c:01"})
                  .status,
              0);
    std::string nics;
    for (int i = 0; i < 2; i++)
        nics += "nic znd " + std::to_string(i) + " mac=2:0:0:0:a:" + std::to_string(i) +
                " backend=afpacket:" + sw.host_end(i) + "\n";
    TapHost a;
    ASSERT_EQ(make_tap_host(&a, "replughost", nics, tag() + "p", "0,1"), "");
    a.aggcfg({"-mod", "1", "policy=5"}); // connections spread by their ports
    auto both_distribute = [&] {
        std::map<std::string, ovs::ovs_member> m = sw.lacp_show();
        return a.lacp_ready(2) && m[sw.bond_end(0)].distributing() &&
               m[sw.bond_end(1)].distributing();
    };
    ASSERT_TRUE(wait_for(15, both_distribute)) << sw.appctl({"lacp/show"}).out;
    ASSERT_TRUE(wait_for(5, [&] { return a.tap_line().find("carrier up") != std::string::npos; }));
    ASSERT_TRUE(tap_up(a, "10.75.0.1/24"));
    ASSERT_TRUE(ovs::write_file("/proc/sys/net/ipv4/conf/all/arp_ignore", "1"));
    ASSERT_EQ(ovs::sys({"ip", "addr", "add", "10.75.0.2/24", "dev", sw.bridge()}).status, 0);
    ASSERT_EQ(ovs::sys({"ip", "link", "set", sw.bridge(), "up"}).status, 0);
    ASSERT_TRUE(resolve_neighbour(a, "10.75.0.2", a.tap, "10.75.0.2"));

    ovs::Capture cap(dir, {sw.bond_end(1)}, "", "link1", 96);
    ASSERT_TRUE(cap.started()) << cap.error();
    pid_t srv = ovs::spawn({"iperf3", "-s", "-1", "-p", "5511", "-B", "10.75.0.2"}, {},
                           dir + "/iperf3-s.log");
    ASSERT_TRUE(wait_for(5, [&] {
        return ovs::sys({"ss", "-ltn", "sport = :5511"}).out.find("LISTEN") != std::string::npos;
    }));
    lw_child cli = lw_start(pathed(a.ns->in({"iperf3", "-c", "10.75.0.2", "-p", "5511", "-t", "30",
                                             "-b", "2M", "-P", "8", "--cport", "50000"})),
                            {});
    pause_ms(1000);
    ASSERT_EQ(ovs::sys({"ip", "link", "set", sw.host_end(1), "down"}).status, 0);
    double t_down = now();
    pause_ms(500);
    ASSERT_EQ(ovs::sys({"ip", "link", "set", sw.host_end(1), "up"}).status, 0);
    double t_up = now();
    EXPECT_TRUE(wait_for(5, both_distribute)) << sw.appctl({"lacp/show"}).out;
    pause_ms(1000);
    kill(cli.pid, SIGTERM);
    lw_finish(&cli);
    ovs::end_process(&srv, SIGTERM);
    cap.stop();

    std::string sw_mac = ovs::OvsPartner::mac_of(sw.bond_end(1));
    double heard = 0; // the switch's first LACPDU after the plug with Expired clear
    for (const auto &r : cap.frames("lacp", {"frame.time_epoch", "eth.src", "lacp.actor.state"})) {
        double t = atof(r[0].c_str());
        if (r[1] == sw_mac && t >= t_up && !(strtol(r[2].c_str(), nullptr, 0) & 0x80)) {
            heard = t;
            break;
        }
    }
    ASSERT_GT(heard, 0) << "the switch never heard us again on " << sw.bond_end(1);
    int before = 0, early = 0, after = 0;
    double first_early = 0;
    for (const auto &r : cap.frames("tcp.len > 0 && tcp.dstport == 5511", {"frame.time_epoch"})) {
        double t = atof(r[0].c_str());
        before += t < t_down;
        after += t >= heard;
        if (t >= t_up && t < heard && early++ == 0)
            first_early = t;
    }
    // Without data on the link before the pull and after, the check proves nothing.
    ASSERT_GT(before, 0) << "no connection was on the link";
    EXPECT_GT(after, 0) << "no connection came back to the link";
    EXPECT_EQ(early, 0) << "data " << (first_early - t_up) * 1000
                        << " ms after the plug, the switch heard us " << (heard - t_up) * 1000
                        << " ms after it";

    if (HasFailure())
        std::cerr << "console:\n" << a.host->console();
    EXPECT_EQ(a.host->stop(), 0);
    if (!HasFailure())
        lw_remove_dir(dir);
}

} // namespace
