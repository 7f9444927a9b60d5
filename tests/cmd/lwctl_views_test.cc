// What an operator reads from lwctl: every view as JSON, checked field by
// field against the machine it describes, and the console with the
// machine's time and lwctl's own changes noted on it.
#include "harness.h"
#include "host.h"
#include "lwproto.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace
{

using json = nlohmann::json;

// Starts small machines with two zecho NICs, changes them through lwctl, and compares what the
// views then print with values worked out by hand. The clock is virtual, so a case moves it by a
// set amount and can expect exact times and ticks. The console case takes a mark first and reads
// from it, which leaves the boot lines out. One case skips the lwctl program and dispatches
// requests in process, because it needs a configuration that the parser would refuse.
const char Two_nics[] = "nic zecho 0 mac=2:0:0:0:0:1 backend=cable:c0\n"
                        "nic zecho 1 mac=2:0:0:0:0:2 speed=100 backend=cable:c0\n";

// Parses without exceptions, so output that is not JSON fails the case with the text shown instead
// of ending the whole test program.
json json_of(const lw_run_result &r)
{
    EXPECT_EQ(r.status, 0) << r.err;
    json j = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.out;
    return j;
}

TEST(LwctlJson, StatusDescribesTheMachineAndEveryNic)
{
    LwHost host(Two_nics);
    ASSERT_TRUE(host.started()) << host.start_error();
    host.advance("1500ms");
    // Both NICs are on cable c0, yet the change must show on zecho1 alone: the table below expects
    // carrier and link_up false there and true on zecho0.
    ASSERT_EQ(host.ctl({"link", "zecho1", "down"}).status, 0);
    json j = json_of(host.ctl({"status", "--json"}));
    EXPECT_EQ(j["host"], "lwhost");
    EXPECT_EQ(j["clock"], "virtual");
    // lbolt counts 100 ticks a second, so 1500 ms is 150. The machine boots at 2000-01-01 00:00:00
    // UTC, which is 946684800, so the time is now one second and 500000 microseconds later.
    EXPECT_EQ(j["lbolt"], 150);
    EXPECT_EQ(j["time"]["sec"], 946684801);
    EXPECT_EQ(j["time"]["usec"], 500000);
    EXPECT_EQ(j["arch"], "sparc");
    EXPECT_EQ(j["sleeping"], 0);
    EXPECT_EQ(j["sleeping_until"], json::array());
    ASSERT_EQ(j["nics"].size(), 2u);
    struct {
        const char *name, *mac;
        int instance;
        bool carrier, link_up;
        int speed;
    } nics[] = {{"zecho0", "2:0:0:0:0:1", 0, true, true, 1000},
                {"zecho1", "2:0:0:0:0:2", 1, false, false, 100}};
    for (size_t i = 0; i < 2; i++) {
        SCOPED_TRACE(nics[i].name);
        const json &n = j["nics"][i];
        EXPECT_EQ(n["name"], nics[i].name);
        EXPECT_EQ(n["driver"], "zecho");
        EXPECT_EQ(n["instance"], nics[i].instance);
        EXPECT_EQ(n["mac"], nics[i].mac);
        EXPECT_EQ(n["mtu"], 1500);
        EXPECT_EQ(n["backend"], "cable:c0");
        EXPECT_EQ(n["carrier"], nics[i].carrier);
        EXPECT_EQ(n["link_up"], nics[i].link_up);
        EXPECT_EQ(n["plugged"], true);
        EXPECT_EQ(n["speed"], nics[i].speed);
    }
    EXPECT_EQ(j["taps"], json::array());
    // Both flags place --json: after the verb, or before it.
    EXPECT_EQ(json_of(host.ctl({"--json", "status"})), j);
}

TEST(LwctlJson, CountersOfTheWireAndTheDriversKstat)
{
    LwHost host(Two_nics);
    ASSERT_TRUE(host.started()) << host.start_error();
    // The header is 12 bytes of addresses, broadcast and then the source, followed by the two-byte
    // type 9000 and one byte of data. That makes 6 + 6 + 2 + 1 = 15 bytes, the count expected
    // below both on the wire and in the kstat; a short frame is counted without padding.
    ASSERT_EQ(host.ctl({"inject", "zecho1", "ffffffffffff020000000009", "9000", "00"}).status, 0);
    json j = json_of(host.ctl({"counters", "zecho1", "--json"}));
    EXPECT_EQ(j["nic"], "zecho1");
    EXPECT_EQ(j["carrier"], true);
    EXPECT_EQ(j["speed"], 100);
    json wire = {{"tx_frames", 0}, {"tx_bytes", 0},  {"tx_drops", 0},
                 {"rx_frames", 1}, {"rx_bytes", 15}, {"rx_drops", 0}};
    // Comparing whole objects also catches a counter that is missing or one that was added.
    EXPECT_EQ(j["wire"], wire);
    EXPECT_EQ(j["kstat"]["module"], "zecho");
    EXPECT_EQ(j["kstat"]["instance"], 1);
    EXPECT_EQ(j["kstat"]["name"], "zecho1");
    json values = {{"ipackets64", 1}, {"opackets64", 0}, {"rbytes64", 15},  {"obytes64", 0},
                   {"ierrors", 0},    {"oerrors", 0},    {"collisions", 0}, {"crc_err", 0}};
    EXPECT_EQ(j["kstat"]["values"], values);

    lw_run_result r = host.ctl({"counters", "zecho7", "--json"});
    EXPECT_EQ(r.status, 1);
    // Even with --json a failure leaves standard output empty, so a script never parses an error
    // as a view.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "lwctl: counters: no NIC or TAP device zecho7 on this machine (zecho0 "
                     "zecho1); trunk<key> names an aggregation\n");
}

// Every console line carries the machine's time: in -t, in --json and in the log.
TEST(LwctlConsole, LinesWithTheMachinesTimeAndLwctlsChanges)
{
    LwHost host(Two_nics);
    ASSERT_TRUE(host.started()) << host.start_error();
    // The mark is a position in the console text, taken before any change, so reading from it
    // gives just the lines that the commands below add.
    uint64_t mark = host.console_mark();
    host.advance("2s");
    ASSERT_EQ(host.ctl({"pull", "zecho0"}).status, 0);
    host.advance("250ms");
    ASSERT_EQ(host.ctl({"plug", "zecho1"}).status, 0);
    ASSERT_EQ(host.ctl({"link", "zecho1", "down"}).status, 0);
    ASSERT_EQ(host.ctl({"speed", "zecho0", "10"}).status, 0);
    EXPECT_EQ(host.ctl({"pull", "zecho9"}).status, 1); // no such NIC: no note

    lw_run_result r = host.ctl({"console", "-t", "-f", std::to_string(mark)});
    EXPECT_EQ(r.status, 0) << r.err;
    // Ticks are 200 after 2 s and 225 after 250 ms more. The last three lines share one time
    // because the clock is not advanced between their commands.
    EXPECT_EQ(r.out,
              "[2000-01-01 00:00:02.000000 lbolt 200] lwhost: zecho0: cable pulled (lwctl)\n"
              "[2000-01-01 00:00:02.250000 lbolt 225] lwhost: zecho1: cable plugged (lwctl)\n"
              "[2000-01-01 00:00:02.250000 lbolt 225] lwhost: zecho1: link down (lwctl)\n"
              "[2000-01-01 00:00:02.250000 lbolt 225] lwhost: zecho0: speed 10 Mb/s (lwctl)\n");

    // The log has the same lines, each with its time, from the boot on.
    std::string all = host.ctl({"console", "-t"}).out;
    std::ifstream f(host.dir() + "/console.log");
    std::stringstream log;
    log << f.rdbuf();
    EXPECT_EQ(log.str(), all);
    EXPECT_EQ(all.rfind("[2000-01-01 00:00:00.000000 lbolt 0] lwhost: lwhost: booted", 0), 0u);

    json j = json_of(host.ctl({"console", "--json", "-f", std::to_string(mark)}));
    EXPECT_EQ(j["first"], mark);
    EXPECT_EQ(j["end"], host.console_mark());
    ASSERT_EQ(j["lines"].size(), 4u);
    const json &l0 = j["lines"][0];
    EXPECT_EQ(l0["pos"], mark);
    EXPECT_EQ(l0["lbolt"], 200);
    EXPECT_EQ(l0["time"]["sec"], 946684802);
    EXPECT_EQ(l0["time"]["usec"], 0);
    EXPECT_EQ(l0["text"], "lwhost: zecho0: cable pulled (lwctl)");
    // Positions count the bytes of the text and its newline, not the time shown by -t. The first
    // line is 36 characters long, so the second begins at mark + 37.
    EXPECT_EQ(j["lines"][1]["pos"], mark + l0["text"].get<std::string>().size() + 1);
    EXPECT_EQ(j["lines"][3]["lbolt"], 225);

    // With -m the answer is the end position alone, the same number that console_mark() returns.
    json m = json_of(host.ctl({"console", "-m", "--json"}));
    EXPECT_EQ(m, json({{"end", host.console_mark()}}));

    // Starting inside a line: the piece has no time of its own.
    j = json_of(host.ctl({"console", "--json", "-f", std::to_string(mark + 3)}));
    // Three bytes past the mark skips "lwh", so the first piece begins with "ost:".
    EXPECT_EQ(j["lines"][0]["text"], "ost: zecho0: cable pulled (lwctl)");
    EXPECT_TRUE(j["lines"][0]["lbolt"].is_null());
    EXPECT_EQ(host.ctl({"console", "-t", "-f", std::to_string(mark + 3)}).out.substr(0, 12),
              "ost: zecho0:");
}

// The configuration refuses text that is not UTF-8; a machine given such a
// name and backend anyway still answers its JSON views, with U+FFFD for the bytes.
TEST(LwctlJson, ViewsOfBytesThatAreNotUtf8AnswerAndDoNotThrow)
{
    // The bad name and architecture are put straight into the structure, and the NIC line is
    // parsed next. The backend can be overwritten only after that, since the parse is what fills
    // c_nics[0].
    lwh_conf hc;
    hc.c_name = "host\xff";
    hc.c_arch = "\xc3(";
    hc.c_console = "none";
    std::string err;
    ASSERT_EQ(lwh_conf_parse("nic zecho 0\n", "test", &hc, &err), 0) << err;
    strcpy(hc.c_nics[0].nc_backend, "cable:\xfe");
    ASSERT_EQ(lwh_machine_start(&hc, false, &err), 0) << err;
    lwh_proc *p = lwh_proc_create(geteuid(), getegid(), getpid());
    for (uint32_t op : {(uint32_t)LWP_CTL_STATUS_JSON, (uint32_t)LWP_CTL_COUNTERS_JSON}) {
        SCOPED_TRACE(op);
        // The counters request carries a NIC name as its argument, while the status request has an
        // empty body.
        lwp_writer w;
        if (op == LWP_CTL_COUNTERS_JSON)
            w.put_str("zecho0");
        lw_reply rep;
        lwh_dispatch(p, op, w.w_buf.data(), w.w_buf.size(), &rep);
        ASSERT_EQ(rep.rp_result, 0) << rep.rp_error;
        lwp_reader r(rep.rp_payload.data(), rep.rp_payload.size());
        json j = json::parse(r.get_str(LWP_PAYLOAD_MAX), nullptr, false);
        ASSERT_FALSE(j.is_discarded());
        if (op == LWP_CTL_STATUS_JSON) {
            EXPECT_EQ(j["host"], "host\xef\xbf\xbd");
            // The byte c3 opens a two-byte sequence, but "(" cannot continue it. Only the c3 is
            // replaced, and the bracket stays.
            EXPECT_EQ(j["arch"], "\xef\xbf\xbd(");
            EXPECT_EQ(j["nics"][0]["backend"], "cable:\xef\xbf\xbd");
        }
    }
    // The process entry belongs to the running machine, so it goes before the machine is stopped.
    lwh_proc_destroy(p);
    EXPECT_EQ(lwh_machine_stop(), 0);
}

TEST(Lwctl, HelpGoesToStandardOutput)
{
    // Help that was asked for is a success: status 0, nothing on standard error, and the usage
    // line at the very start of the output.
    for (const char *flag : {"-h", "--help"}) {
        SCOPED_TRACE(flag);
        lw_run_result r = lw_run({lw_bin("lwctl"), flag}, {});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.rfind("usage: lwctl [-s socket] [--json] verb [arguments]\n", 0), 0u);
        EXPECT_NE(r.out.find("\n  lacp [<nic>]"), std::string::npos);
    }
}

} // namespace
