// Failover of an LACP aggregation between two hosts while traffic flows: a
// cable pulled and plugged back, a fault at one end only, a link that slows
// down.  The sender on A sends one frame of each of 8 flows per burst, a
// burst per second of the virtual clock; policy 3 spreads the flows two to a
// link.
#include "e2e.h"

namespace
{

using namespace e2e;

class Failover : public TwoHosts
{
  protected:
    std::string flow_link[8]; /* the link -hash names for each flow */

    void SetUp() override
    {
        TwoHosts::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        setup_both({"lacp=a", "policy=3"});
        ASSERT_EQ(converge(NLINKS, 600), 300);
        hash_flows();
    }

    void hash_flows()
    {
        for (int f = 0; f < 8; f++)
            flow_link[f] = hash_link(ok('a', {"-hash", "1", fmt("ip=10.0.1.%d", f + 1)}));
    }

    int flows_on(const std::string &link) const
    {
        int n = 0;
        for (const std::string &l : flow_link)
            n += l == link;
        return n;
    }

    /* Whether A's driver distributes on a link (the Status of -conf). */
    bool a_enabled(const std::string &link) const
    {
        for (const auto &r : rows_of(ok('a', {"-conf"}), 6))
            if (r[0] == link)
                return r[4] == "up" && r[5] == "enb";
        return false;
    }
};

// A pulled cable takes the link out at both ends at once: the flows on it
// move to the other links and nothing is lost.  Plugged back, the link
// rejoins after one LACPDU exchange; it takes the last place in the active
// set, so the flows spread anew, as -hash says.
TEST_F(Failover, CablePullLosesNothingAndThePlugBringsTheLinkBack)
{
    const std::string pulled = flow_link[0];
    ASSERT_EQ(flows_on(pulled), 2);
    receiver rx = start_receiver();
    paced_sender tx = start_paced(rx, {"flows=8", "vary=dst", "burst=1"});
    EXPECT_EQ(burst(tx), "burst 1: sent 8");
    step(100);
    EXPECT_EQ(burst(tx), "burst 2: sent 16");

    act('a', {"pull", pulled});
    EXPECT_EQ(collecting('a'), 3);
    EXPECT_EQ(collecting('b'), 3);
    EXPECT_FALSE(a_enabled(pulled));
    // The flow's next link is the one -hash names now, over three links.
    std::string moved = hash_link(ok('a', {"-hash", "1", "ip=10.0.1.1"}));
    EXPECT_NE(moved, pulled);
    for (int s = 3; s <= 5; s++) {
        step(100);
        EXPECT_EQ(burst(tx), fmt("burst %d: sent %d", s, 8 * s));
    }

    act('a', {"plug", pulled});
    int64_t back = converge(NLINKS, 300);
    EXPECT_GT(back, 0);
    EXPECT_LE(back, 100) << "the link took " << back << " ticks to rejoin";
    hash_flows();
    EXPECT_EQ(flows_on(pulled), 2);
    const std::string home = flow_link[0];
    step(100 - back);
    EXPECT_EQ(burst(tx), "burst 6: sent 48");
    EXPECT_EQ(end(tx), 0);
    rx_report rep = finish(rx);
    EXPECT_EQ(rep.sent, 48);
    EXPECT_EQ(rep.lost, 0) << rep.text;
    // Flow 0: two bursts on its link, three on the next one, one where it hashes now.
    std::map<std::string, long> want{{pulled, 2}};
    want[moved] += 3;
    want[home] += 1;
    EXPECT_EQ(rep.flows[0].links, want) << rep.text;
}

// A fault at B's end only (its link down, A keeps carrier): B knows at once,
// A only when its partner's information expires, 3 s (the short timeout)
// after the last LACPDU it heard.  The frames A sends on that link meanwhile
// are lost, and only those.
TEST_F(Failover, OneSidedFaultLosesOnlyWhatTheDetectionTimeAllows)
{
    const std::string faulty = flow_link[1];
    receiver rx = start_receiver();
    paced_sender tx = start_paced(rx, {"flows=8", "vary=dst", "burst=1"});
    EXPECT_EQ(burst(tx), "burst 1: sent 8");

    act('b', {"link", faulty, "down"});
    EXPECT_EQ(collecting('b'), 3);
    EXPECT_TRUE(a_enabled(faulty));
    // One burst a second; the clock in steps of 100 ms until A gives up on the link.
    long expect_lost = 0;
    int64_t detected = -1;
    int bursts = 1;
    for (int64_t t = STEP; t <= 600; t += STEP) {
        step(STEP);
        if (detected < 0 && !a_enabled(faulty))
            detected = t;
        if (t % 100 == 0) {
            if (detected < 0)
                expect_lost += flows_on(faulty);
            bursts++;
            EXPECT_EQ(burst(tx), fmt("burst %d: sent %d", bursts, 8 * bursts));
        }
    }
    RecordProperty("one_sided_detection_ticks", std::to_string(detected));
    EXPECT_GT(detected, 200);
    EXPECT_LE(detected, 300);
    EXPECT_EQ(collecting('a'), 3);
    EXPECT_EQ(end(tx), 0);
    rx_report rep = finish(rx);
    EXPECT_EQ(rep.sent, 8L * bursts);
    EXPECT_EQ(rep.lost, expect_lost) << rep.text;
    EXPECT_GT(expect_lost, 0);
    EXPECT_LE(expect_lost, 3L * flows_on(faulty)) << "more than 3 s of the link's traffic lost";
    // On the faulty link only the burst before the fault arrived.
    EXPECT_EQ(rep.links[faulty], flows_on(faulty)) << rep.text;

    // The link comes back: LACPDUs again, and the link rejoins.
    act('b', {"link", faulty, "up"});
    int64_t back = converge(NLINKS, 400);
    EXPECT_GT(back, 0);
    EXPECT_LE(back, 300);
}

// A link that falls to a lower speed leaves the transmit set of its host
// (the aggregation runs at the speed of its fastest links); at its old speed
// again it is back.
TEST_F(Failover, SlowerLinkLeavesTheTransmitSet)
{
    act('a', {"speed", "znd2", "100"});
    EXPECT_EQ(ok('a', {"-conf"}), conf_block(1, 3, "2:0:0:0:a:1",
                                             {conf_row("znd1", "2:0:0:0:a:1", 1000, true, true),
                                              conf_row("znd0", "2:0:0:0:a:0", 1000, true, true),
                                              conf_row("znd2", "2:0:0:0:a:2", 100, true, false),
                                              conf_row("znd3", "2:0:0:0:a:3", 1000, true, true)}) +
                                      "\n");
    // -hash counts only the links that transmit: none of the flows is on znd2.
    hash_flows();
    EXPECT_EQ(flows_on("znd2"), 0);
    receiver rx = start_receiver();
    /* Four of the flows share a link now: one frame each keeps within the wire's room. */
    send(rx, {"flows=8", "vary=dst", "count=1"});
    rx_report rep = finish(rx);
    EXPECT_EQ(rep.lost, 0) << rep.text;
    EXPECT_EQ(rep.links.count("znd2"), 0u) << rep.text;
    for (int f = 0; f < 8; f++)
        EXPECT_EQ(rep.flows[f].links, (std::map<std::string, long>{{flow_link[f], 1}}))
            << "flow " << f << "\n"
            << rep.text;

    act('a', {"speed", "znd2", "1000"});
    EXPECT_EQ(enabled('a'), NLINKS);
    hash_flows();
    EXPECT_EQ(flows_on("znd2"), 2);
}

} // namespace
