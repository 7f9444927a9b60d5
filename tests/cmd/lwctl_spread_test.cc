// lwctl spread on a host whose aggregation sends: the shares of the links,
// the flows each carried, and the verdict when one link carries the lot.
#include "e2e.h"

#include <nlohmann/json.hpp>

namespace
{

using e2e::TwoHosts;

// Sends numbered flows from host A over a four-link static aggregation and reads back how lwctl
// says the links shared them. send_flows has to come before spread_json: it configures both hosts,
// sends the traffic and settles, so that the counters are complete when they are read. The policy
// and the varied header field decide the outcome, which is one busy link in the first case and
// flows on all four in the second. The last case asks for a key that it never set up and needs no
// traffic.
class Spread : public TwoHosts
{
  protected:
    /* Static aggregations of the four links, the policy on A, and frames of 8 flows. */
    void send_flows(int policy, const std::vector<std::string> &words)
    {
        for (char h : {'a', 'b'})
            EXPECT_EQ(ok(h, {"-setup", "1", "device=znd", "members=0,1,2,3",
                             "policy=" + std::to_string(policy)}),
                      "\nAggregation (key) : 1\n\tznd1\n\tznd0\n\tznd2\n\tznd3\n\n");
        settle();
        std::vector<std::string> argv = {"lwtraffic",       "send",    "znd0",
                                         "mac=2:0:0:0:b:1", "flows=8", "count=20"};
        argv.insert(argv.end(), words.begin(), words.end());
        lw_run_result r = a->run(argv);
        ASSERT_EQ(r.status, 0) << r.err;
        settle();
    }

    nlohmann::json spread_json()
    {
        lw_run_result r = a->ctl({"spread", "-i", "0", "1", "--json"});
        EXPECT_EQ(r.status, 0) << r.err;
        // With exceptions turned off, bad JSON gives a discarded value instead of a throw, so a
        // caller checks is_discarded() before it indexes the result.
        return nlohmann::json::parse(r.out, nullptr, false);
    }
};

TEST_F(Spread, OneMacPairOnOneLinkIsSaid)
{
    // The flows differ in a field that policy 1 does not hash, so all eight get the same hash and
    // share a link.
    send_flows(1, {"vary=dst"});
    nlohmann::json v = spread_json();
    ASSERT_FALSE(v.is_discarded());
    EXPECT_EQ(v["key"], 1);
    EXPECT_EQ(v["policy"], 1);
    ASSERT_EQ(v["links"].size(), 4u);
    /* 8 flows x 20 frames and each flow's end frame, all on one link. */
    EXPECT_EQ(v["total"]["frames"], 168);
    std::string busy;
    for (const auto &l : v["links"]) {
        if (l["total"]["frames"] == 0) {
            EXPECT_EQ(l["flows"], 0);
            continue;
        }
        // busy is still empty at the first link that sent, so a second one fails here with its own
        // counters printed.
        EXPECT_TRUE(busy.empty()) << "a second link sent: " << l.dump();
        busy = l["link"];
        EXPECT_EQ(l["total"]["frames_share"], 1.0);
        EXPECT_EQ(l["flows"], 8) << l.dump();
        EXPECT_EQ(l["hashes"], 1);
    }
    EXPECT_EQ(v["verdict"], busy + " carries 100 % of the frames: policy 1 hashes MAC addresses; "
                                   "every frame here has the same pair: try policy 4 or 5");

    lw_run_result text = a->ctl({"spread", "-i", "0", "1"});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out.rfind("aggregation 1: policy 1 (MAC ADDRESS), 4 active links\n", 0), 0u)
        << text.out;
    EXPECT_NE(text.out.find("\nverdict: " + v["verdict"].get<std::string>() + "\n"),
              std::string::npos)
        << text.out;
}

TEST_F(Spread, FlowsOverEveryLinkNeedNoVerdict)
{
    send_flows(4, {"vary=src"});
    nlohmann::json v = spread_json();
    ASSERT_FALSE(v.is_discarded());
    uint64_t flows = 0;
    for (const auto &l : v["links"]) {
        EXPECT_GT(l["total"]["frames"], 0) << l.dump();
        // The fair share of four links is 0.25, and twice that is the 0.5 above which a verdict
        // would be due.
        EXPECT_LE(l["total"]["frames_share"].get<double>(), 0.5) << l.dump();
        flows += l["flows"].get<uint64_t>();
    }
    // The sum also shows that no flow was split: one seen on two links would be counted on both
    // and make it 9.
    EXPECT_EQ(flows, 8u);
    EXPECT_TRUE(v["verdict"].is_null()) << v.dump();
    lw_run_result text = a->ctl({"spread", "-i", "0", "1"});
    EXPECT_NE(text.out.find("\nverdict: no link carries more than twice its fair share\n"),
              std::string::npos)
        << text.out;
}

TEST_F(Spread, NoSuchAggregation)
{
    lw_run_result r = a->ctl({"spread", "7"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "lwctl: spread 7: no aggregation of key 7 in linkset\n");
}

} // namespace
