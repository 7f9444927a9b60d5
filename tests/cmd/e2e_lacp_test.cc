// The life of an LACP aggregation between two hosts, as an operator sees it:
// setup on both, the protocol converging, the displays, which link carries
// which flow, the statistics, links removed and added back, the LACP mode
// changed, and the release.  Every clock here is virtual; the times in the
// comments are virtual times.
#include "e2e.h"

#include <algorithm>
#include <regex>

namespace
{

using namespace e2e;

const lacp_state Converged = {true, "act", true, false, false};
const lacp_state Unheard = {false, "act", false, true, true}; /* no LACPDU yet */

// Lines of a console that are notices or warnings, but for the NICs' carrier
// notes: the links come up as the other host's cable ends appear, in no fixed
// order.
std::vector<std::string> notes_of(const std::string &console)
{
    static const std::regex carrier("NOTICE: znd[0-9]+: link (up, [0-9]+ Mb/s|down)");
    std::vector<std::string> v;
    std::istringstream in(console);
    std::string line;
    while (std::getline(in, line)) {
        if (std::regex_match(line, carrier))
            continue;
        if (line.compare(0, 7, "NOTICE:") == 0 || line.compare(0, 8, "WARNING:") == 0)
            v.push_back(line);
    }
    return v;
}

// Setup, convergence within the protocol's time, the displays on both sides,
// -hash against what B received, -stats shares, -rem and -add, release.
TEST_F(TwoHosts, LacpAggregationFromSetupToRelease)
{
    setup_both({"lacp=a"});
    // Before any LACPDU: every link up, neither collecting nor distributing,
    // its partner the administrative default, expired.
    EXPECT_EQ(ok('a', {"-conf", "lacp"}), conf_lacp_text('a', 1, {1, 0, 2, 3}, false, Unheard));

    // The first LACPDUs leave after a second (the fast periodic time); the
    // ports select the partner, wait the wait-while time (2 s) and then both
    // sides collect and distribute: 3.00 s after the setup, not earlier.
    int64_t took = converge(NLINKS, 600);
    EXPECT_EQ(took, 300) << "converged after " << took << " ticks";
    RecordProperty("convergence_ticks", std::to_string(took));
    EXPECT_EQ(ok('a', {"-conf", "lacp"}), conf_lacp_text('a', 1, {1, 0, 2, 3}, true, Converged));
    EXPECT_EQ(ok('b', {"-conf", "lacp"}), conf_lacp_text('b', 1, {1, 0, 2, 3}, true, Converged));
    EXPECT_EQ(ok('a', {"-conf"}), conf_block(1, 1, "2:0:0:0:a:1",
                                             {conf_row("znd1", "2:0:0:0:a:1", 1000, true, true),
                                              conf_row("znd0", "2:0:0:0:a:0", 1000, true, true),
                                              conf_row("znd2", "2:0:0:0:a:2", 1000, true, true),
                                              conf_row("znd3", "2:0:0:0:a:3", 1000, true, true)}) +
                                      "\n");
    // A set up first: its first LACPDUs knew no partner yet, and B says so
    // once per link.  A heard B only after B had heard A.
    EXPECT_EQ(notes_of(a->console()), std::vector<std::string>{});
    // (The links' frames reach B in no fixed order.)
    std::vector<std::string> partner_key0;
    for (int i = 0; i < NLINKS; i++)
        partner_key0.push_back(fmt("NOTICE: trunk link (znd%d): Partner Key=0: Please configure "
                                   "valid key value on switch.",
                                   i));
    std::vector<std::string> notes = notes_of(b->console());
    std::sort(notes.begin(), notes.end());
    EXPECT_EQ(notes, partner_key0);

    // Policy 1 hashes the last bytes of the two MAC addresses: between these
    // two hosts that is one pair, so one link carries everything.
    receiver rx = start_receiver();
    std::string hash = ok('a', {"-hash", "1", "mac=2:0:0:0:b:1"});
    std::string link = hash_link(hash);
    EXPECT_EQ(hash, fmt("\n%-6.6s %-8.6s %-19.19s %-19.19s %-17.17s\n", "Name", "Policy",
                        "Dest MAC Address", "Our MAC Address", "Link to Transmit") +
                        fmt("%-6s %-8d %-19s %-19s %-17d\n", link.c_str(), 1, "2:0:0:0:b:1",
                            "2:0:0:0:a:1", atoi(link.c_str() + 3)));
    std::map<std::string, std::pair<long, long>> a0 = stats('a'), b0 = stats('b');
    send(rx, {"count=6", "size=200"});
    rx_report rep = finish(rx);
    ASSERT_EQ(rep.flows.size(), 1u) << rep.text;
    EXPECT_EQ(rep.flows[0].links, (std::map<std::string, long>{{link, 6}})) << rep.text;
    EXPECT_EQ(rep.lost, 0);

    // -stats: the frames (the flow's 6 and its end frame) are on the sending
    // link of A and the receiving link of B, and nowhere else: the clock did
    // not move, so no LACPDU either.  B's znd0 also counts the frame that
    // stopped the receiver.
    std::map<std::string, std::pair<long, long>> a1 = stats('a'), b1 = stats('b');
    for (int i = 0; i < NLINKS; i++) {
        std::string l = "znd" + std::to_string(i);
        SCOPED_TRACE(l);
        EXPECT_EQ(a1[l].second - a0[l].second, l == link ? 7 : 0);
        EXPECT_EQ(b1[l].first - b0[l].first, (l == link ? 7 : 0) + (l == "znd0" ? 1 : 0));
        EXPECT_EQ(a1[l].first, a0[l].first);
    }
    // The shares are of all packets so far, LACPDUs included: type 2 shows
    // the bytes too, and every column adds up to 100.
    lw_run_result st = aggcfg('b', {"-stats", "1", "type=2"});
    EXPECT_EQ(st.status, 0) << st.err;
    // The date line is the machine's time of day: its epoch and the virtual time since boot.
    time_t tod = 1797897600 + now / 100;
    EXPECT_EQ(st.err, std::string(ctime(&tod) + 4));
    double share[4] = {0, 0, 0, 0};
    long ipk = 0;
    std::vector<std::vector<std::string>> rows = rows_of(st.out, 9);
    ASSERT_EQ(rows.size(), 4u) << st.out;
    for (const auto &r : rows) {
        ipk += atol(r[1].c_str());
        for (int k = 0; k < 4; k++)
            share[k] += atof(r[5 + k].c_str());
    }
    for (const auto &r : rows)
        EXPECT_EQ(r[5], fmt("%.2f", 100.0 * atol(r[1].c_str()) / ipk)) << st.out;
    for (double s : share)
        EXPECT_NEAR(s, 100.0, 0.03) << st.out;

    // -rem of one link on both sides: it leaves at once; the three others
    // carry on.  The link whose address the aggregation uses cannot be
    // removed this way (it is released with the aggregation).
    lw_run_result rem = aggcfg('a', {"-rem", "1", "device=znd", "members=1"});
    EXPECT_EQ(rem.status, 1);
    for (char h : {'a', 'b'})
        EXPECT_EQ(ok(h, {"-rem", "1", "device=znd", "members=3"}), "");
    EXPECT_EQ(ok('a', {"-conf", "lacp"}), conf_lacp_text('a', 1, {1, 0, 2}, true, Converged));
    EXPECT_EQ(collecting('b'), 3);

    // Back with -add: the link joins a live aggregation in a second (its
    // first LACPDU exchange; the aggregator is already attached).
    for (char h : {'a', 'b'})
        EXPECT_EQ(ok(h, {"-add", "1", "device=znd", "members=3"}), "");
    EXPECT_EQ(collecting('a'), 3);
    took = converge(NLINKS, 400);
    EXPECT_GT(took, 0);
    EXPECT_LE(took, 300);
    EXPECT_EQ(ok('a', {"-conf", "lacp"}), conf_lacp_text('a', 1, {1, 0, 2, 3}, true, Converged));

    // Release on both: nothing is left, and the NICs have their own
    // addresses again.
    for (char h : {'a', 'b'})
        EXPECT_EQ(ok(h, {"-release", "1"}), "");
    EXPECT_EQ(ok('a', {"-conf"}), "\n");
    EXPECT_EQ(ok('b', {"-conf", "lacp"}), "\n");
    receiver plain = start_receiver({}, "2:0:0:0:b:0");
    send(plain, {"count=5"});
    rep = finish(plain);
    EXPECT_EQ(rep.links, (std::map<std::string, long>{{"znd0", 5}})) << rep.text;
}

// Traffic spreads over the links as the policy says, and -hash names the
// link each flow arrives on.  Policy 1 needs many MAC addresses: the flows go
// to group addresses that B's receiver enables.
TEST_F(TwoHosts, PoliciesSpreadTrafficAsTheHashSays)
{
    setup_both({"lacp=a"});
    ASSERT_EQ(converge(NLINKS, 600), 300);
    struct {
        int policy;
        std::vector<std::string> flows; /* lwtraffic words */
        const char *hash_head;          /* the heading after Name and Policy */
    } cases[] = {
        {1, {"flows=8", "mac=1:0:5e:0:1:0", "vary=mac"}, nullptr},
        {2, {"flows=8"}, "%-17.17s\n"},
        {3, {"flows=8", "vary=dst"}, "%-19.19s %-17.17s\n"},
        {4, {"flows=8", "vary=src"}, "%-19.19s %-19.19s %-17.17s\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("policy " + std::to_string(c.policy));
        // A changed policy restarts LACP on A's links: they are back within
        // the protocol's time (about a second: the next LACPDUs).  Policy 1
        // is the one in force already: nothing restarts.
        EXPECT_EQ(ok('a', {"-mod", "1", "policy=" + std::to_string(c.policy)}), "");
        int64_t back = converge(NLINKS, 300);
        EXPECT_EQ(back == 0, c.policy == 1) << back;
        EXPECT_GE(back, 0);
        EXPECT_LE(back, 300);

        std::vector<std::string> groups;
        for (int i = 0; c.policy == 1 && i < 8; i++)
            groups.push_back(fmt("group=1:0:5e:0:1:%x", i));
        receiver rx = start_receiver(groups);
        std::vector<std::string> want(8);
        for (int f = 0; f < 8; f++) {
            // Policy 3 flows differ in their destination, policy 4 flows in their source.
            if (c.policy == 3)
                want[f] = hash_link(ok('a', {"-hash", "1", fmt("ip=10.0.1.%d", f + 1)}));
            else if (c.policy == 4)
                want[f] = hash_link(ok('a', {"-hash", "1", fmt("ip=10.0.0.%d/10.0.1.1", f + 1)}));
        }
        if (c.policy == 4) {
            EXPECT_EQ(
                ok('a', {"-hash", "1", "ip=10.0.0.1/10.0.1.1"}),
                "hash: src ip 10.0.0.1 dest ip 10.0.1.1\n" +
                    fmt("\n%-6.6s %-8.6s ", "Name", "Policy") +
                    fmt(c.hash_head, "Source IP Address", "Dest IP Address", "Link to Transmit") +
                    fmt("%-6s %-8d %-19s %-19s %-17d\n", want[0].c_str(), 4, "10.0.0.1", "10.0.1.1",
                        atoi(want[0].c_str() + 3)));
        }
        if (c.policy == 2) {
            // Round robin: -hash names the link the next frame takes.
            std::string next = ok('a', {"-hash", "1", "mac=2:0:0:0:b:1"});
            EXPECT_EQ(next, fmt("\n%-6.6s %-8.6s ", "Name", "Policy") +
                                fmt(c.hash_head, "Link to Transmit") +
                                fmt("%-6s %-8d %-17d\n", hash_link(next).c_str(), 2,
                                    atoi(hash_link(next).c_str() + 3)));
        }
        std::vector<std::string> words = c.flows;
        words.push_back("count=2");
        send(rx, words);
        rx_report rep = finish(rx);
        ASSERT_EQ(rep.flows.size(), 8u) << rep.text;
        EXPECT_EQ(rep.lost, 0) << rep.text;
        EXPECT_EQ(rep.links.size(), 4u) << rep.text;
        for (int f = 0; f < 8; f++) {
            SCOPED_TRACE("flow " + std::to_string(f));
            const rx_flow &fl = rep.flows[f];
            if (c.policy == 2) {
                // 16 frames in turn over four links: four on each.
                EXPECT_EQ(rep.links, (std::map<std::string, long>{
                                         {"znd0", 4}, {"znd1", 4}, {"znd2", 4}, {"znd3", 4}}));
                continue;
            }
            ASSERT_EQ(fl.links.size(), 1u) << "a hashed flow keeps to one link\n" << rep.text;
            if (c.policy == 1) {
                // The hash is the last address bytes XORed: flows 4 apart
                // share a link, four in a row take four links.
                EXPECT_EQ(fl.mac, fmt("1:0:5e:0:1:%x", f));
                EXPECT_EQ(fl.links, rep.flows[f % 4].links);
            } else {
                EXPECT_EQ(fl.links.begin()->first, want[f]) << rep.text;
            }
        }
    }
}

// -mod of the LACP mode: passive against active still forms the
// aggregation; two passive ends let it lapse; off makes it static; active on
// both forms it again in the protocol's time.
TEST_F(TwoHosts, LacpModeActivePassiveOffAndBack)
{
    setup_both({"lacp=a"});
    ASSERT_EQ(converge(NLINKS, 600), 300);

    // A passive: its links restart and answer B's LACPDUs.
    EXPECT_EQ(ok('a', {"-mod", "1", "lacp=p"}), "");
    int64_t t = converge(NLINKS, 400);
    EXPECT_GT(t, 0);
    EXPECT_LE(t, 300);
    EXPECT_EQ(ok('a', {"-conf", "lacp"}),
              conf_lacp_text('a', 1, {1, 0, 2, 3}, true, {true, "pas", true, false, false}));

    // Both passive: nobody sends LACPDUs any more, the partners' information
    // expires (3 s, the short timeout) and the links stop collecting: A's
    // after 3 s, B's, which restarted and heard A once more, after 6 s.
    EXPECT_EQ(ok('b', {"-mod", "1", "lacp=p"}), "");
    step(590);
    EXPECT_EQ(collecting('a'), 0);
    EXPECT_EQ(collecting('b'), NLINKS);
    step(10);
    EXPECT_EQ(collecting('a'), 0);
    EXPECT_EQ(collecting('b'), 0);
    EXPECT_EQ(enabled('a'), 0);
    EXPECT_EQ(enabled('b'), 0);
    // With no link to send on, A's linkset drops what its driver gives it.
    receiver rx = start_receiver();
    send(rx, {"flows=4", "count=2"});
    rx_report rep = finish(rx);
    EXPECT_EQ(rep.arrived, 0) << rep.text;

    // One active end is enough again.
    EXPECT_EQ(ok('a', {"-mod", "1", "lacp=a"}), "");
    t = converge(NLINKS, 600);
    EXPECT_GT(t, 0);
    EXPECT_LE(t, 300);

    // Off on both: a static aggregation; the drivers collect and distribute
    // at once, without LACPDUs.
    for (char h : {'a', 'b'})
        EXPECT_EQ(ok(h, {"-mod", "1", "lacp=o"}), "");
    EXPECT_EQ(enabled('a'), NLINKS);
    EXPECT_EQ(enabled('b'), NLINKS);
    EXPECT_EQ(collecting('a'), 0);
    lw_run_result before = b->ctl({"counters", "znd2"});
    step(500);
    EXPECT_EQ(b->ctl({"counters", "znd2"}).out, before.out) << "an LACPDU went out with LACP off";
    // (Policy 1: between these two addresses every frame takes one link.)
    rx = start_receiver();
    send(rx, {"flows=2", "count=3"});
    rep = finish(rx);
    EXPECT_EQ(rep.arrived, 6) << rep.text;

    // Active on both: the protocol's time again.
    for (char h : {'a', 'b'})
        EXPECT_EQ(ok(h, {"-mod", "1", "lacp=a"}), "");
    t = converge(NLINKS, 600);
    EXPECT_GT(t, 0);
    EXPECT_LE(t, 300);
    for (char h : {'a', 'b'})
        EXPECT_EQ(ok(h, {"-release", "1"}), "");
}

} // namespace

namespace
{

// The other end of every socket cable stops with host B: A's console says
// each link down once, and nothing else; the LACP links expire quietly (the
// carrier is down, so the silence is no partner's fault).
TEST_F(TwoHosts, TheFarHostStoppingIsSaidOncePerLink)
{
    setup_both({"lacp=a"});
    ASSERT_GE(converge(NLINKS, 600), 0);
    uint64_t mark = a->console_mark();
    EXPECT_EQ(b->stop(), 0);
    b.reset();
    a->advance("10s");
    std::string said = a->console_since(mark);
    int down = 0;
    for (int i = 0; i < NLINKS; i++) {
        std::string line = fmt("NOTICE: znd%d: link down\n", i);
        size_t at = said.find(line);
        EXPECT_NE(at, std::string::npos) << said;
        EXPECT_EQ(said.find(line, at + 1), std::string::npos) << said;
        down += at != std::string::npos;
    }
    EXPECT_EQ(notes_of(said), std::vector<std::string>{}) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), down) << said;
}

} // namespace
