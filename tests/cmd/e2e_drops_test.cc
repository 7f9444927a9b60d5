// Every frame an aggregation loses is counted where an operator looks: on
// the NIC it was handed to or arrived on (its kstat, in lwctl counters) and
// on the aggregation (lwctl counters trunk<key>, linkset's kstat of it).
#include "e2e.h"

namespace
{

using namespace e2e;

/* The named counters of an lwctl counters display. */
std::map<std::string, long> counters(LwHost &h, const std::string &what)
{
    lw_run_result r = h.ctl({"counters", what});
    EXPECT_EQ(r.status, 0) << what << ": " << r.err;
    std::map<std::string, long> m;
    std::istringstream in(r.out);
    std::string name;
    long v;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream w(line);
        if (line.compare(0, 2, "  ") == 0 && w >> name >> v)
            m[name] = v;
    }
    return m;
}

/* One cause of loss on every NIC of a host, znd0 first. */
std::vector<long> per_nic(LwHost &h, const std::string &cause)
{
    std::vector<long> v;
    for (int i = 0; i < NLINKS; i++)
        v.push_back(counters(h, "znd" + std::to_string(i))[cause]);
    return v;
}

const std::map<std::string, long> None = {{"nolink", 0}, {"norcvbuf", 0}, {"notcollecting", 0}};

// A changed policy restarts LACP on A's links: until they collect and
// distribute again (about a second), what A's stream hands its NIC has no
// link to go on; each such frame is counted once, on znd0 and on trunk1.
TEST_F(TwoHosts, PolicyChangeCountsWhatCouldNotBeSent)
{
    setup_both({"lacp=a"});
    ASSERT_GE(converge(NLINKS, 600), 0);
    EXPECT_EQ(counters(*a, "trunk1"), None);
    receiver rx = start_receiver();
    paced_sender tx = start_paced(rx, {"flows=8", "vary=dst", "burst=1"});
    EXPECT_EQ(burst(tx), "burst 1: sent 8");
    EXPECT_EQ(ok('a', {"-mod", "1", "policy=3"}), "");
    int bursts = 1, down = 0;
    for (; collecting('a') != NLINKS && bursts < 30; bursts++) {
        down++;
        EXPECT_EQ(burst(tx), fmt("burst %d: sent %d", bursts + 1, 8 * (bursts + 1)));
        step(STEP);
    }
    ASSERT_EQ(collecting('a'), NLINKS);
    EXPECT_GT(down, 0);
    EXPECT_EQ(burst(tx), fmt("burst %d: sent %d", bursts + 1, 8 * (bursts + 1)));
    EXPECT_EQ(end(tx), 0);
    rx_report rep = finish(rx);
    EXPECT_EQ(rep.lost, 8L * down) << rep.text;
    EXPECT_EQ(per_nic(*a, "nolink"), (std::vector<long>{8L * down, 0, 0, 0}));
    std::map<std::string, long> lost = None;
    lost["nolink"] = 8L * down;
    EXPECT_EQ(counters(*a, "trunk1"), lost);
    EXPECT_EQ(counters(*b, "trunk1"), None);
}

// A static aggregation facing an LACP one: B's links never hear a partner,
// so they neither collect nor distribute.  What A sends is dropped by B's
// links as they receive it, what B sends has no link to go on.
TEST_F(TwoHosts, StaticAgainstLacpCountsBothDirections)
{
    EXPECT_EQ(ok('a', {"-setup", "1", "device=znd", "members=0,1,2,3"}),
              "\nAggregation (key) : 1\n\tznd1\n\tznd0\n\tznd2\n\tznd3\n\n");
    EXPECT_EQ(ok('b', {"-setup", "1", "device=znd", "members=0,1,2,3", "lacp=a"}),
              "\nAggregation (key) : 1\n\tznd1\n\tznd0\n\tznd2\n\tznd3\n\n");
    step(600);
    EXPECT_EQ(enabled('a'), NLINKS);
    EXPECT_EQ(enabled('b'), 0);

    // A to B: eight flows over A's links by the IP destination, two frames
    // and an end frame each, all on the flow's link.
    EXPECT_EQ(ok('a', {"-mod", "1", "policy=3"}), "");
    std::map<std::string, long> on_link;
    for (int f = 0; f < 8; f++)
        on_link[hash_link(ok('a', {"-hash", "1", fmt("ip=10.0.1.%d", f + 1)}))] += 3;
    receiver rx = start_receiver();
    send(rx, {"flows=8", "vary=dst", "count=2"});
    rx_report rep = finish(rx);
    EXPECT_EQ(rep.arrived, 0) << rep.text;
    std::vector<long> want;
    for (int i = 0; i < NLINKS; i++)
        want.push_back(on_link["znd" + std::to_string(i)]);
    EXPECT_EQ(per_nic(*b, "notcollecting"), want);
    std::map<std::string, long> lost = None;
    lost["notcollecting"] = 24;
    EXPECT_EQ(counters(*b, "trunk1"), lost);

    // B to A: nothing leaves B, neither the five frames nor the end frame.
    lw_child arx = a->start({"lwtraffic", "recv", "znd0"});
    EXPECT_EQ(read_line(arx.out).compare(0, 18, "receiving on znd0 "), 0);
    lw_run_result r = b->run({"lwtraffic", "send", "znd0", "mac=2:0:0:0:a:1", "count=5"});
    EXPECT_EQ(r.status, 0) << r.err;
    settle();
    kill(arx.pid, SIGINT);
    rx_report back = parse_report(lw_finish(&arx).out);
    EXPECT_EQ(back.arrived, 0) << back.text;
    EXPECT_EQ(per_nic(*b, "nolink"), (std::vector<long>{6, 0, 0, 0}));
    lost["nolink"] = 6;
    EXPECT_EQ(counters(*b, "trunk1"), lost);
    EXPECT_EQ(counters(*a, "trunk1"), None);
}

} // namespace
