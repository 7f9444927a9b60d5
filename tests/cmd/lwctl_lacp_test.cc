// lwctl lacp and lwctl timeline on one host whose two aggregations face each
// other (znd0-znd2 and znd1-znd3 cabled): the view shows each port as its
// partner sends it, the counters of both ends agree, and the timeline holds
// a lane per port with the states it went through.
#include "harness.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

namespace
{

using json = nlohmann::json;

const char Facing[] = "nic znd 0 mac=2:0:0:0:a:0 backend=cable:c0\n"
                      "nic znd 1 mac=2:0:0:0:a:1 backend=cable:c1\n"
                      "nic znd 2 mac=2:0:0:0:b:0 backend=cable:c0\n"
                      "nic znd 3 mac=2:0:0:0:b:1 backend=cable:c1\n";

/* Key 1 on znd0 and znd1, key 2 on znd2 and znd3, both LACP active; 4 s on. */
void setup(const LwHost &host)
{
    for (auto members : {"0,1", "2,3"}) {
        std::string key = members[0] == '0' ? "1" : "2";
        lw_run_result r = host.run(
            {"aggcfg", "-setup", key, "device=znd", std::string("members=") + members, "lacp=a"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    host.advance("4s");
}

json lacp_json(const LwHost &host, const std::vector<std::string> &extra = {})
{
    std::vector<std::string> args = {"lacp", "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    lw_run_result r = host.ctl(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return json::parse(r.out, nullptr, false);
}

TEST(LwctlLacp, EachPortAsItsPartnerHearsIt)
{
    LwHost host(Facing);
    ASSERT_TRUE(host.started()) << host.start_error();
    setup(host);
    json view = lacp_json(host);
    ASSERT_EQ(view["ports"].size(), 4u) << view.dump(2);
    std::map<std::string, json> port;
    for (const json &p : view["ports"])
        port[p["nic"]] = p;
    const char *pairs[][2] = {
        {"znd0", "znd2"}, {"znd1", "znd3"}, {"znd2", "znd0"}, {"znd3", "znd1"}};
    for (auto &pr : pairs) {
        SCOPED_TRACE(pr[0]);
        const json &p = port[pr[0]], &far = port[pr[1]];
        EXPECT_EQ(p["key"], pr[0][3] < '2' ? 1 : 2);
        EXPECT_EQ(p["rx_state"], "current");
        EXPECT_EQ(p["mux_state"], "collecting_distributing");
        EXPECT_EQ(p["selected"], "selected");
        // What the partner is heard to be is what the far end sends.
        for (const char *f : {"system_priority", "key", "port_priority", "port", "state"})
            EXPECT_EQ(p["partner"][f], far["actor"][f]) << f;
        EXPECT_EQ(p["partner"]["system"], pr[1][3] < '2' ? "2:0:0:0:a:1" : "2:0:0:0:b:0");
        // The operational key on the wire is not the command's key.
        EXPECT_NE(p["actor"]["key"], p["key"]);
        EXPECT_EQ(p["actor"]["state"]["byte"], 0x3f);
        EXPECT_EQ(p["actor"]["state"]["bits"], json({"active", "short_timeout", "aggregatable",
                                                     "in_sync", "collecting", "distributing"}));
        // Every LACPDU one end sent, the other received.
        EXPECT_EQ(p["counters"]["lacpdus_rx"], far["counters"]["lacpdus_tx"]);
        EXPECT_EQ(p["counters"]["coll_dist_entered"], 1);
        EXPECT_EQ(p["counters"]["expired"], 0);
        EXPECT_EQ(p["counters"]["illegal_rx"], 0);
        EXPECT_EQ(p["churn"], json({{"actor", {{"state", "no_churn"}, {"count", 0}}},
                                    {"partner", {{"state", "no_churn"}, {"count", 0}}}}));
        EXPECT_EQ(p["now_tick"], 400);
        EXPECT_EQ(p["ticks_since_last_lacpdu"].get<int64_t>(),
                  400 - p["last_lacpdu_tick"].get<int64_t>());
        // The history ends in the state shown, at times the clock passed.
        const json &h = p["history"];
        ASSERT_FALSE(h.empty());
        EXPECT_EQ(h.back()["mux_state"], "collecting_distributing");
        for (size_t i = 1; i < h.size(); i++)
            EXPECT_LE(h[i - 1]["tick"].get<int64_t>(), h[i]["tick"].get<int64_t>());
        EXPECT_EQ(h[0]["time"]["sec"], 946684800);
    }

    // One NIC alone, and the same port in text.
    json one = lacp_json(host, {"znd1"});
    ASSERT_EQ(one["ports"].size(), 1u);
    EXPECT_EQ(one["ports"][0], port["znd1"]);
    lw_run_result r = host.ctl({"lacp", "znd1"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::istringstream text(r.out);
    std::string line;
    std::vector<std::string> lines;
    while (std::getline(text, line))
        lines.push_back(line);
    ASSERT_GE(lines.size(), 8u) << r.out;
    EXPECT_EQ(lines[0], "znd1: key 1, rx current, mux collecting_distributing, selected");
    EXPECT_EQ(lines[1], "  partner  system 2:0:0:0:b:0 priority 4096, key " +
                            port["znd3"]["actor"]["key"].dump() + ", port " +
                            port["znd3"]["actor"]["port"].dump() +
                            " priority 4096, state 0x3f active short_timeout aggregatable "
                            "in_sync collecting distributing");
    EXPECT_EQ(lines[4], "  LACPDUs rx " + port["znd1"]["counters"]["lacpdus_rx"].dump() + " tx " +
                            port["znd1"]["counters"]["lacpdus_tx"].dump() +
                            ", markers rx 0, marker responses tx 0, unknown rx 0, illegal rx 0");
    EXPECT_EQ(lines[6], "  churn    actor no_churn (churned 0 times), partner no_churn (churned 0 "
                        "times)");
    EXPECT_EQ(lines.size(), 8 + port["znd1"]["history"].size());

    r = host.ctl({"lacp", "znd9"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "lwctl: lacp: no NIC znd9 on this machine (znd0 znd1 znd2 znd3)\n");
}

TEST(LwctlLacp, NoAggregationNoPorts)
{
    LwHost host(Facing);
    ASSERT_TRUE(host.started()) << host.start_error();
    EXPECT_EQ(lacp_json(host), json({{"ports", json::array()}}));
    EXPECT_EQ(host.ctl({"lacp"}).out, "no port of an aggregation runs LACP\n");
    // A NIC of the machine that is no port, and one the machine does not have.
    lw_run_result r = host.ctl({"lacp", "znd1"});
    EXPECT_EQ(r.err, "lwctl: lacp znd1: not a port of an aggregation with LACP on\n");
    r = host.ctl({"timeline", "znd1", "eth0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.substr(0, 37), "lwctl: timeline: no NIC eth0 on this ");
}

/* The elements of an SVG with their attributes, in document order; checks the tags nest. */
struct element {
    std::string name;
    std::map<std::string, std::string> attr;
};

std::vector<element> parse_svg(const std::string &svg)
{
    std::vector<element> out;
    std::vector<std::string> open;
    static const std::regex tag("<(/?)([a-zA-Z?][\\w:-]*)([^>]*?)(/?)>");
    static const std::regex attr("([\\w:-]+)=\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), tag); it != std::sregex_iterator();
         ++it) {
        const std::smatch &m = *it;
        std::string name = m[2];
        if (name[0] == '?')
            continue;
        if (m[1].length() != 0) {
            EXPECT_FALSE(open.empty()) << "</" << name << "> closes nothing";
            if (!open.empty()) {
                EXPECT_EQ(open.back(), name);
                open.pop_back();
            }
            continue;
        }
        element e{name, {}};
        std::string a = m[3];
        for (auto at = std::sregex_iterator(a.begin(), a.end(), attr); at != std::sregex_iterator();
             ++at)
            e.attr[(*at)[1]] = (*at)[2];
        out.push_back(e);
        if (m[4].length() == 0)
            open.push_back(name);
    }
    EXPECT_TRUE(open.empty()) << "unclosed <" << (open.empty() ? "" : open.back()) << ">";
    return out;
}

TEST(LwctlTimeline, LanesTransitionsAndTheCablePull)
{
    LwHost host(Facing);
    ASSERT_TRUE(host.started()) << host.start_error();
    setup(host);
    ASSERT_EQ(host.ctl({"pull", "znd1"}).status, 0);
    host.advance("4s");
    std::string file = host.dir() + "/timeline.svg";
    lw_run_result r = host.ctl({"timeline", "-o", file});
    ASSERT_EQ(r.status, 0) << r.err;
    std::ifstream f(file);
    std::stringstream ss;
    ss << f.rdbuf();
    std::vector<element> svg = parse_svg(ss.str());
    ASSERT_FALSE(svg.empty());
    EXPECT_EQ(svg[0].name, "svg");
    EXPECT_EQ(svg[0].attr["xmlns"], "http://www.w3.org/2000/svg");

    // A lane per port, in order, each with its mux spans in time order.
    std::vector<std::string> lanes;
    std::map<std::string, std::vector<std::string>> mux, bands;
    std::string lane;
    std::vector<element> events;
    for (const element &e : svg) {
        if (e.name == "g" && e.attr.count("data-nic") != 0) {
            lane = e.attr.at("data-nic");
            lanes.push_back(lane);
        } else if (e.name == "g") {
            lane.clear();
        }
        auto cls = e.attr.find("class");
        if (cls == e.attr.end())
            continue;
        std::string span = e.attr.count("data-state") != 0
                               ? e.attr.at("data-state") + " " + e.attr.at("data-from") + "-" +
                                     e.attr.at("data-to")
                               : "";
        if (cls->second == "mux")
            mux[lane].push_back(span);
        else if (cls->second == "rx")
            bands[lane].push_back(span);
        else if (cls->second == "event")
            events.push_back(e);
    }
    EXPECT_EQ(lanes, (std::vector<std::string>{"znd0", "znd1", "znd2", "znd3"}));
    // znd1 came up like every port, then fell back to attached when its cable went at 4 s.
    EXPECT_EQ(mux["znd1"],
              (std::vector<std::string>{"detached 0-100", "waiting 100-300", "attached 300-300",
                                        "collecting_distributing 300-400", "attached 400-800"}));
    EXPECT_EQ(mux["znd0"],
              (std::vector<std::string>{"detached 0-100", "waiting 100-300", "attached 300-300",
                                        "collecting_distributing 300-800"}));
    // Expired from the start until the first LACPDU.
    EXPECT_EQ(bands["znd0"], (std::vector<std::string>{"expired 0-100"}));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].attr["data-kind"], "pull");
    EXPECT_EQ(events[0].attr["data-nic"], "znd1");
    EXPECT_EQ(events[0].attr["data-tick"], "400");

    // Only the lanes asked for.
    r = host.ctl({"timeline", "znd3", "znd0"});
    EXPECT_EQ(r.status, 0) << r.err;
    lanes.clear();
    for (const element &e : parse_svg(r.out)) {
        if (e.name == "g" && e.attr.count("data-nic") != 0)
            lanes.push_back(e.attr.at("data-nic"));
    }
    EXPECT_EQ(lanes, (std::vector<std::string>{"znd3", "znd0"}));
}

} // namespace
