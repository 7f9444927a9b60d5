// A static aggregation (LACP off) between two hosts: the links carry traffic
// as soon as they are set up, a pulled cable and a slower link are handled by
// the drivers' own notifications, and a fault at the far end only goes
// unnoticed, since no protocol watches the link.
#include "e2e.h"

namespace
{

using namespace e2e;

const lacp_state Off = {false, "off", false, false, false};

TEST_F(TwoHosts, StaticAggregationWithoutLacp)
{
    // Without a lacp= word the aggregation is static; lacp=o says the same.
    EXPECT_EQ(ok('a', {"-setup", "1", "device=znd", "members=0,1,2,3", "policy=3"}),
              "\nAggregation (key) : 1\n\tznd1\n\tznd0\n\tznd2\n\tznd3\n\n");
    EXPECT_EQ(ok('b', {"-setup", "1", "device=znd", "members=0,1,2,3", "policy=3", "lacp=o"}),
              "\nAggregation (key) : 1\n\tznd1\n\tznd0\n\tznd2\n\tznd3\n\n");
    // At once, with no time passing: every link collects and distributes.
    settle();
    EXPECT_EQ(ok('a', {"-conf", "lacp"}), conf_lacp_text('a', 3, {1, 0, 2, 3}, true, Off));
    EXPECT_EQ(ok('b', {"-conf", "lacp"}), conf_lacp_text('b', 3, {1, 0, 2, 3}, true, Off));

    std::string flow_link[8];
    for (int f = 0; f < 8; f++)
        flow_link[f] = hash_link(ok('a', {"-hash", "1", fmt("ip=10.0.1.%d", f + 1)}));
    receiver rx = start_receiver();
    send(rx, {"flows=8", "vary=dst", "count=2"});
    rx_report rep = finish(rx);
    EXPECT_EQ(rep.lost, 0) << rep.text;
    EXPECT_EQ(rep.links.size(), 4u) << rep.text;
    for (int f = 0; f < 8; f++)
        EXPECT_EQ(rep.flows[f].links, (std::map<std::string, long>{{flow_link[f], 2}}))
            << "flow " << f << "\n"
            << rep.text;
    // No LACPDU goes out, however long the links run.
    std::string before = a->ctl({"counters", "znd0"}).out;
    step(500);
    EXPECT_EQ(a->ctl({"counters", "znd0"}).out, before);

    // A pulled cable: out at both ends at once, nothing lost; plugged back:
    // in again at once, with no protocol to wait for.
    const std::string pulled = flow_link[0];
    rx = start_receiver();
    paced_sender tx = start_paced(rx, {"flows=8", "vary=dst", "burst=1"});
    EXPECT_EQ(burst(tx), "burst 1: sent 8");
    act('a', {"pull", pulled});
    EXPECT_EQ(enabled('a'), 3);
    EXPECT_EQ(enabled('b'), 3);
    step(100);
    EXPECT_EQ(burst(tx), "burst 2: sent 16");
    act('a', {"plug", pulled});
    EXPECT_EQ(enabled('a'), NLINKS);
    EXPECT_EQ(enabled('b'), NLINKS);
    step(100);
    EXPECT_EQ(burst(tx), "burst 3: sent 24");

    // A fault at B's end only: A still has carrier and goes on sending on
    // the link; what it sends there is lost for as long as the fault lasts.
    const std::string faulty = flow_link[1];
    int on_faulty = 0;
    for (const std::string &l : flow_link)
        on_faulty += l == faulty;
    act('b', {"link", faulty, "down"});
    EXPECT_EQ(enabled('b'), 3);
    for (int s = 4; s <= 8; s++) {
        step(100);
        EXPECT_EQ(burst(tx), fmt("burst %d: sent %d", s, 8 * s));
    }
    EXPECT_EQ(enabled('a'), NLINKS) << "A cannot know of a fault at the far end";
    EXPECT_EQ(end(tx), 0);
    rep = finish(rx);
    EXPECT_EQ(rep.sent, 64);
    EXPECT_EQ(rep.lost, 5L * on_faulty) << rep.text;
    act('b', {"link", faulty, "up"});
    EXPECT_EQ(enabled('b'), NLINKS);

    // A slower link leaves the transmit set; back at speed it returns.
    act('a', {"speed", "znd3", "100"});
    EXPECT_EQ(enabled('a'), 3);
    act('a', {"speed", "znd3", "1000"});
    EXPECT_EQ(enabled('a'), NLINKS);

    // A sender with a rate: two frames of each flow a second of the
    // machine's clock, for three seconds; it is done only once three seconds
    // have passed.
    rx = start_receiver();
    lw_child rated = a->start({"lwtraffic", "send", "znd0", "mac=" + rx.mac, "flows=4", "vary=dst",
                               "rate=2", "time=3", "verbose"});
    // Its clock starts when it first sleeps: the steps come after that.
    for (int i = 0; i < 500 && a->ctl({"status"}).out.find("\nsleeping 1\n") == std::string::npos;
         i++)
        usleep(10000);
    step(100);
    EXPECT_EQ(read_line(rated.out), "second 1: sent 8");
    step(190);
    EXPECT_FALSE(lw_exited(&rated)) << "the sender ended before its three seconds";
    // Each sleep begins when the sender has sent its frames, a little after
    // the clock's step: the end comes within a few more steps.
    for (int64_t t = 0; t < 300 && !lw_exited(&rated); t += STEP)
        step(STEP);
    lw_run_result sent = lw_finish(&rated);
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(sent.out.substr(0, sent.out.find("flow")), "second 2: sent 16\nsecond 3: sent 24\n");
    rep = finish(rx);
    EXPECT_EQ(rep.sent, 24);
    EXPECT_EQ(rep.lost, 0) << rep.text;

    // -rem and -add of a link, release.
    for (char h : {'a', 'b'})
        EXPECT_EQ(ok(h, {"-rem", "1", "device=znd", "members=2"}), "");
    EXPECT_EQ(ok('a', {"-conf", "lacp"}), conf_lacp_text('a', 3, {1, 0, 3}, true, Off));
    for (char h : {'a', 'b'})
        EXPECT_EQ(ok(h, {"-add", "1", "device=znd", "members=2"}), "");
    settle();
    EXPECT_EQ(ok('a', {"-conf", "lacp"}), conf_lacp_text('a', 3, {1, 0, 3, 2}, true, Off));
    for (char h : {'a', 'b'})
        EXPECT_EQ(ok(h, {"-release", "1"}), "");
    EXPECT_EQ(ok('a', {"-conf"}), "\n");
}

} // namespace
