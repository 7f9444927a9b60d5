// What an operator watches a running aggregation with: lwctl capture read
// back by tshark, and the metrics endpoint scraped over loopback, on the two
// hosts of the end-to-end tests (four socket cables, virtual clocks).
#include "e2e.h"

#include "host.h"
#include "lwinproc.h"
#include "lwproto.h"
#include "lwtransport.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>

namespace
{

using namespace e2e;

const char Tshark[] = "/usr/bin/tshark";
const char Promtool[] = "/usr/bin/promtool";

bool have(const char *path)
{
    return access(path, X_OK) == 0;
}

/* The 24 bytes of a pcap file's header: lwctl writes them once the host captures. */
std::string read_pcap_header(int fd)
{
    std::string h;
    char buf[24];
    while (h.size() < sizeof(buf)) {
        ssize_t n = read(fd, buf, sizeof(buf) - h.size());
        if (n <= 0)
            break;
        h.append(buf, (size_t)n);
    }
    return h;
}

/* Each frame of a pcap file tshark reads, as the fields asked for, one line each. */
std::vector<std::string> tshark_fields(const std::string &file, const std::vector<std::string> &f)
{
    std::vector<std::string> argv = {Tshark, "-n", "-r", file, "-T", "fields", "-E", "separator=,"};
    for (const std::string &x : f) {
        argv.push_back("-e");
        argv.push_back(x);
    }
    lw_run_result r = lw_run(argv, {});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

std::string write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

/* A scrape: every sample by its series ("name{labels}"). */
std::map<std::string, double> samples_of(const std::string &text)
{
    std::map<std::string, double> m;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        size_t sp = line.rfind(' ');
        m[line.substr(0, sp)] = atof(line.c_str() + sp + 1);
    }
    return m;
}

class Observed : public TwoHosts
{
  protected:
    void SetUp() override
    {
        dir = lw_temp_dir("obs");
        ASSERT_FALSE(dir.empty());
        /* Port 0: a free port, which lwctl status names. */
        a = std::make_unique<LwHost>(conf("a") + "metrics 0\n", "hosta");
        ASSERT_TRUE(a->started()) << a->start_error();
        b = std::make_unique<LwHost>(conf("b") + "metrics 127.0.0.1:0\n", "hostb");
        ASSERT_TRUE(b->started()) << b->start_error();
    }

    /* "127.0.0.1:PORT" of a host's endpoint, from lwctl status --json. */
    std::string metrics_address(char h) const
    {
        lw_run_result r = host(h).ctl({"status", "--json"});
        nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
        if (j.is_discarded() || !j["metrics"].is_string())
            return "";
        return j["metrics"].get<std::string>();
    }

    /* GET /metrics of a host; checked with promtool where it is installed. */
    std::string scrape(char h) const
    {
        std::string addr = metrics_address(h);
        size_t colon = addr.rfind(':');
        if (colon == std::string::npos) {
            ADD_FAILURE() << "host " << h << " names no metrics address";
            return "";
        }
        httplib::Client cli(addr.substr(0, colon), atoi(addr.c_str() + colon + 1));
        auto res = cli.Get("/metrics");
        if (!res) {
            ADD_FAILURE() << "no answer from " << addr;
            return "";
        }
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->get_header_value("Content-Type").rfind("text/plain; version=0.0.4", 0), 0u);
        if (have(Promtool)) {
            lw_run_result p = lw_run({Promtool, "check", "metrics"}, {}, res->body);
            EXPECT_EQ(p.status, 0) << p.out << p.err;
        }
        return res->body;
    }
};

// A capture of A's znd0 while the two hosts set up LACP: read back by tshark,
// it holds the LACPDUs both sides sent on that cable, stamped with A's
// virtual clock; -c ends it by itself after that many frames.
TEST_F(Observed, CaptureOfAnLacpExchangeShowsBothSides)
{
    if (!have(Tshark))
        GTEST_SKIP() << "needs tshark (scripts/deps.sh test)";
    lw_child cap = a->start({"lwctl", "capture", "znd0", "-w", "-", "-c", "6"});
    std::string head = read_pcap_header(cap.out);
    ASSERT_EQ(head.size(), 24u) << "lwctl capture wrote no pcap header";
    setup_both({"lacp=a"});
    ASSERT_GE(converge(NLINKS, 600), 0);
    lw_run_result r = lw_finish(&cap);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "lwctl: capture znd0: capturing to standard output\n"
                     "lwctl: capture znd0: 6 frames, 0 dropped\n");

    std::string file = write_file(dir + "/lacp.pcap", head + r.out);
    std::vector<std::string> frames =
        tshark_fields(file, {"eth.src", "slow.subtype", "lacp.actor.sysid", "frame.time_epoch"});
    ASSERT_EQ(frames.size(), 6u);
    std::set<std::string> senders;
    for (const std::string &f : frames) {
        std::vector<std::string> w;
        std::istringstream in(f);
        std::string x;
        while (std::getline(in, x, ','))
            w.push_back(x);
        ASSERT_EQ(w.size(), 4u) << f;
        EXPECT_EQ(w[1], "0x01") << "not an LACPDU: " << f;
        senders.insert(w[2]);
        // The hosts' epoch (2026-12-24) plus at most the few seconds they ran.
        double t = atof(w[3].c_str());
        EXPECT_GE(t, 1797897600.0) << f;
        EXPECT_LT(t, 1797897600.0 + 10) << f;
    }
    EXPECT_EQ(senders, (std::set<std::string>{"02:00:00:00:0a:01", "02:00:00:00:0b:01"}));
}

// A capture without a count ends on SIGINT, and one more ends when its host
// stops: each leaves a whole pcap file and exits 0.  A file it writes is
// its owner's alone.
TEST_F(Observed, CaptureEndsOnSignalAndOnHostStop)
{
    if (!have(Tshark))
        GTEST_SKIP() << "needs tshark (scripts/deps.sh test)";
    setup_both({"lacp=a"});
    lw_child intr = a->start({"lwctl", "capture", "znd1", "-w", "-"});
    std::string head = read_pcap_header(intr.out);
    ASSERT_EQ(head.size(), 24u);
    lw_child stopped = b->start({"lwctl", "capture", "znd1", "-w", dir + "/b.pcap"});
    EXPECT_EQ(read_line(stopped.err), "lwctl: capture znd1: capturing to " + dir + "/b.pcap");
    step(300);
    kill(intr.pid, SIGINT);
    lw_run_result r = lw_finish(&intr);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> frames =
        tshark_fields(write_file(dir + "/a.pcap", head + r.out), {"slow.subtype"});
    EXPECT_GE(frames.size(), 4u) << "three seconds of LACP on one link, both ways";
    EXPECT_EQ(r.err, "lwctl: capture znd1: capturing to standard output\nlwctl: capture znd1: " +
                         std::to_string(frames.size()) + " frames, 0 dropped\n");

    EXPECT_EQ(b->stop(), 0);
    lw_run_result s = lw_finish(&stopped);
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(s.err.rfind(" dropped; the host stopped\n"), s.err.size() - 27) << s.err;
    struct stat st;
    ASSERT_EQ(stat((dir + "/b.pcap").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_GE(tshark_fields(dir + "/b.pcap", {"slow.subtype"}).size(), 4u);
    b.reset();
}

// The metrics of both hosts while the aggregation runs, and after A's znd2
// lost its cable: the NIC's carrier, the port's LACP state and counters.
TEST_F(Observed, MetricsOfAnAggregationBeforeAndAfterACablePull)
{
    setup_both({"lacp=a"});
    ASSERT_GE(converge(NLINKS, 600), 0);
    for (char h : {'a', 'b'}) {
        std::map<std::string, double> m = samples_of(scrape(h));
        std::string host = std::string("host=\"host") + h + "\"";
        for (int i = 0; i < NLINKS; i++) {
            std::string nic = "nic=\"znd" + std::to_string(i) + "\"";
            std::string port = "{" + host + ",aggregation=\"1\"," + nic;
            EXPECT_EQ(m["linkweave_nic_carrier{" + host + "," + nic + "}"], 1) << h << i;
            EXPECT_EQ(m["linkweave_lacp_collecting_distributing" + port + "}"], 1) << h << i;
            EXPECT_EQ(m["linkweave_lacp_selected" + port + "}"], 1) << h << i;
            EXPECT_EQ(m["linkweave_lacp_actor_state" + port + "}"], 0x3f) << h << i;
            EXPECT_EQ(m["linkweave_lacp_partner_state_bit" + port + ",bit=\"in_sync\"}"], 1);
            EXPECT_GE(m["linkweave_lacp_lacpdus_rx_total" + port + "}"], 2) << h << i;
        }
        EXPECT_EQ(m.count("linkweave_aggregation_drops_total{" + host +
                          ",aggregation=\"1\",cause=\"nolink\"}"),
                  1u);
    }

    act('a', {"pull", "znd2"});
    step(300);
    for (char h : {'a', 'b'}) {
        std::map<std::string, double> m = samples_of(scrape(h));
        std::string host = std::string("host=\"host") + h + "\"";
        for (int i = 0; i < NLINKS; i++) {
            std::string nic = "nic=\"znd" + std::to_string(i) + "\"";
            std::string port = "{" + host + ",aggregation=\"1\"," + nic + "}";
            bool pulled = i == 2;
            EXPECT_EQ(m["linkweave_nic_carrier{" + host + "," + nic + "}"], !pulled) << h << i;
            EXPECT_EQ(m["linkweave_nic_cable_plugged{" + host + "," + nic + "}"], !pulled);
            EXPECT_EQ(m["linkweave_lacp_collecting_distributing" + port], !pulled) << h << i;
        }
    }
    std::map<std::string, double> a1 = samples_of(scrape('a'));
    step(300);
    std::map<std::string, double> a2 = samples_of(scrape('a'));
    auto tx = [](std::map<std::string, double> &m, int i) {
        return m["linkweave_lacp_lacpdus_tx_total{host=\"hosta\",aggregation=\"1\",nic=\"znd" +
                 std::to_string(i) + "\"}"];
    };
    EXPECT_EQ(tx(a2, 2), tx(a1, 2)) << "a port without carrier sends no LACPDU";
    EXPECT_GT(tx(a2, 1), tx(a1, 1));
}

// An address already taken stops the host from starting, and says which, with
// the statement's file and line.
TEST_F(Observed, MetricsAddressInUseIsRefused)
{
    std::string addr = metrics_address('a');
    ASSERT_FALSE(addr.empty());
    LwHost c("name hostc\nmetrics " + addr + "\n", "hostc");
    EXPECT_FALSE(c.started());
    /* The harness's own three lines come first, then the name. */
    EXPECT_NE(c.start_error().find("host.conf:5: metrics " + addr + ": Address already in use"),
              std::string::npos)
        << c.start_error();
}

// The metrics statement: where it listens, and each mistake with its line.
TEST(MetricsStatement, ReadsAddressAndPortAndNamesBadLines)
{
    const struct {
        const char *word;
        const char *addr;
        int port;
    } good[] = {
        {"9464", "127.0.0.1", 9464},
        {"0.0.0.0:9100", "0.0.0.0", 9100},
        {"[::1]:0", "::1", 0},
    };
    for (const auto &g : good) {
        lwh_conf hc;
        std::string err;
        EXPECT_EQ(lwh_conf_parse(std::string("metrics ") + g.word + "\n", "h.conf", &hc, &err), 0)
            << g.word << ": " << err;
        EXPECT_EQ(hc.c_metrics_addr, g.addr);
        EXPECT_EQ(hc.c_metrics_port, g.port);
    }
    const struct {
        const char *line;
        const char *why;
    } bad[] = {
        {"metrics", "metrics takes [ADDR:]PORT"},
        {"metrics 1 2", "metrics takes [ADDR:]PORT"},
        {"metrics localhost:9464", "bad metrics address \"localhost:9464\""},
        {"metrics ::1:9464", "bad metrics address \"::1:9464\""},
        {"metrics 127.0.0.1:65536", "bad metrics port \"65536\""},
        {"metrics 127.0.0.1:-1", "bad metrics port \"-1\""},
        {"metrics 127.0.0.1:", "bad metrics port \"\""},
    };
    for (const auto &x : bad) {
        lwh_conf hc;
        std::string err;
        EXPECT_EQ(lwh_conf_parse(std::string("name h\n") + x.line + "\n", "h.conf", &hc, &err),
                  EINVAL)
            << x.line;
        EXPECT_EQ(err.rfind(std::string("h.conf:2: ") + x.why, 0), 0u) << x.line << ": " << err;
    }
}

/* One capture request in-process; the reply. */
lw_reply call(uint32_t op, const lwp_writer &w)
{
    lw_reply rep{};
    EXPECT_EQ(lw_call(op, w.w_buf.data(), w.w_buf.size(), &rep), 0);
    return rep;
}

// A reader slower than the NIC loses records, never frames of the NIC: a
// capture holds what its ring holds, counts the rest as dropped, and takes
// frames again once read.  A read answers within the protocol's payload.
TEST(CaptureRing, DropsAndCountsWhatASlowReaderCannotHold)
{
    std::string err;
    ASSERT_EQ(lw_inproc_start("nic znd 0\n", &err), 0) << err;
    lwp_writer open;
    open.put_str("znd0");
    open.put_u64(0);
    lw_reply rep = call(LWP_CTL_CAPTURE, open);
    ASSERT_EQ(rep.rp_result, 1) << strerror((int)rep.rp_error);
    lwp_writer read;
    read.put_i32(rep.rp_result);

    std::vector<uint8_t> frame(1514, 0x5a);
    frame[12] = 0x08, frame[13] = 0x00;
    auto inject = [&](int n) {
        for (int i = 0; i < n; i++) {
            frame[14] = (uint8_t)i;
            lwp_writer w;
            w.put_str("znd0");
            w.put_bytes(frame.data(), frame.size());
            ASSERT_EQ(call(LWP_CTL_INJECT, w).rp_result, 0);
        }
    };
    /* Far more than the ring holds. */
    const int sent = 2000;
    inject(sent);
    lwbe_counters_t bc;
    ASSERT_EQ(lwbe_get_counters("znd0", &bc), 0);
    EXPECT_EQ(bc.bc_rx_frames, (uint64_t)sent) << "the NIC lost nothing to its capture";

    uint64_t got = 0, dropped = 0;
    int reads = 0;
    for (; got + dropped < (uint64_t)sent && reads < 10; reads++) {
        rep = call(LWP_CTL_CAPTURE_READ, read);
        ASSERT_GE(rep.rp_result, 0) << strerror((int)rep.rp_error);
        EXPECT_LE(rep.rp_payload.size(), (size_t)LWP_PAYLOAD_MAX);
        lwp_reader r(rep.rp_payload.data(), rep.rp_payload.size());
        EXPECT_EQ(r.get_u32(), 0u);
        dropped = r.get_u64();
        uint32_t n = r.get_u32();
        EXPECT_EQ(n, (uint32_t)rep.rp_result);
        for (uint32_t i = 0; i < n; i++) {
            r.get_i64();
            r.get_i32();
            EXPECT_EQ(r.get_i32(), LWBE_TAP_RX);
            EXPECT_EQ(r.get_u32(), frame.size());
            size_t len;
            bool present;
            const uint8_t *f = r.get_bytes(&len, &present, 65535);
            ASSERT_EQ(len, frame.size());
            EXPECT_EQ(f[14], (uint8_t)(got + i)) << "records in the order the frames came";
        }
        EXPECT_TRUE(r.done());
        got += n;
    }
    EXPECT_GT(reads, 1) << "one read carried more than a payload may";
    EXPECT_GT(dropped, 0u);
    EXPECT_GT(got, (uint64_t)sent / 2);
    EXPECT_EQ(got + dropped, (uint64_t)sent);

    /* Read empty, the ring takes frames again. */
    inject(3);
    rep = call(LWP_CTL_CAPTURE_READ, read);
    EXPECT_EQ(rep.rp_result, 3);
    EXPECT_EQ(lw_inproc_stop(), 0);
}

} // namespace
