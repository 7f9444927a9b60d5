// A client that binds a NIC and never reads, against a live host: the NIC
// drops and counts what the stream cannot hold, and `lwctl counters` says
// how many.
#include "harness.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>

#include <nlohmann/json.hpp>
#include <string>

namespace
{

/* The value of one "  name value" line of a counters display, or -1. */
long counter(const std::string &text, const std::string &name)
{
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key;
        long value;
        if (words >> key >> value && key == name)
            return value;
    }
    return -1;
}

TEST(Flow, AClientThatNeverReadsCostsBoundedFramesThatTheNicCounts)
{
    if (lw_bin("lwtraffic").empty())
        GTEST_SKIP() << "lwtraffic is not built";
    LwHost host("nic znd 0 mac=2:0:0:0:0:1 backend=cable:c0\n"
                "nic znd 1 mac=2:0:0:0:0:2 backend=cable:c0 style1=1\n");
    ASSERT_TRUE(host.started()) << host.start_error();
    // Bound, then asleep on the virtual clock that nobody moves: it never reads.
    lw_child idle =
        host.start({"lwprobe", "open", "e", "/dev/znd1", "bind", "e", "0x0800", "sleep", "1000"});
    std::string line = lw_read_line(&idle);
    ASSERT_EQ(line, "bound 0x0800");

    const long n = 12000;
    lw_run_result sent = host.run({"lwtraffic", "send", "znd0", "mac=2:0:0:0:0:2",
                                   "count=" + std::to_string(n), "size=1400"});
    EXPECT_EQ(sent.status, 0) << sent.err;
    host.ctl({"settle"});
    lw_run_result c = host.ctl({"counters", "znd1"});
    ASSERT_EQ(c.status, 0) << c.err;
    long heard = counter(c.out, "ipackets64"), dropped = counter(c.out, "norcvbuf");
    EXPECT_EQ(heard, counter(c.out, "rx_frames")) << c.out;
    // The stream holds what its read queue (1 MiB) and its head (256 KiB)
    // take, about 900 such frames, and the wire what it keeps for the held
    // stream (LWBE_KEEP_BYTES, about 5800); the rest is dropped and counted.
    EXPECT_GT(dropped, 0) << c.out;
    EXPECT_LE(heard - dropped, 920 + 5850) << c.out;
    EXPECT_EQ(counter(c.out, "rx_drops"), 0) << "what the wire cannot keep, its driver counts";

    kill(idle.pid, SIGTERM);
    lw_finish(&idle);
    EXPECT_EQ(host.stop(), 0);
}

// A sender at full speed against a receiver on another host: the wire
// between them holds the sender back (its write queue) and the receiving NIC
// holds its wire while the receiver's stream is full, so nothing is lost.
TEST(Flow, AFastSenderLosesNothingToAReceiverOfAnotherHost)
{
    if (lw_bin("lwtraffic").empty())
        GTEST_SKIP() << "lwtraffic is not built";
    char tmpl[] = "/tmp/lwflow.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    LwHost a("clock real\nnic znd 0 mac=2:0:0:0:a:0 backend=socket:a:" + dir + "/c0\n", "a");
    LwHost b("clock real\nnic znd 0 mac=2:0:0:0:b:0 backend=socket:b:" + dir + "/c0\n", "b");
    ASSERT_TRUE(a.started()) << a.start_error();
    ASSERT_TRUE(b.started()) << b.start_error();
    lw_child rx = b.start({"lwtraffic", "recv", "znd0"});
    std::string line = lw_read_line(&rx);
    ASSERT_EQ(line, "receiving on znd0 (2:0:0:0:b:0), sap 0x800");
    lw_run_result sent = a.run(
        {"lwtraffic", "send", "znd0", "mac=2:0:0:0:b:0", "flows=4", "count=5000", "size=1514"});
    EXPECT_EQ(sent.status, 0) << sent.err;
    lw_run_result got = lw_finish(&rx);
    EXPECT_NE(got.out.find("total: sent 20000 arrived 20000 lost 0"), std::string::npos) << got.out;
    for (const LwHost *h : {&a, &b}) {
        std::string c = h->ctl({"counters", "znd0"}).out;
        EXPECT_EQ(counter(c, "tx_drops"), 0) << c;
        EXPECT_EQ(counter(c, "rx_drops"), 0) << c;
        EXPECT_EQ(counter(c, "norcvbuf"), 0) << c;
    }
    EXPECT_EQ(a.stop(), 0);
    EXPECT_EQ(b.stop(), 0);
    unlink((dir + "/c0.a").c_str());
    unlink((dir + "/c0.b").c_str());
    rmdir(dir.c_str());
}

// A rated sender spreads each second's frames over the ticks of the
// machine's clock; the receiver reports the rate they came at.
TEST(Flow, ARatedSenderSendsEvenlyThroughTheSecond)
{
    if (lw_bin("lwtraffic").empty())
        GTEST_SKIP() << "lwtraffic is not built";
    LwHost host("nic znd 0 mac=2:0:0:0:0:1 backend=cable:c0\n"
                "nic znd 1 mac=2:0:0:0:0:2 backend=cable:c0\n");
    ASSERT_TRUE(host.started()) << host.start_error();
    lw_child rx = host.start({"lwtraffic", "recv", "znd1"});
    std::string line = lw_read_line(&rx);
    ASSERT_EQ(line, "receiving on znd1 (2:0:0:0:0:2), sap 0x800");
    lw_child tx = host.start(
        {"lwtraffic", "send", "znd0", "mac=2:0:0:0:0:2", "flows=2", "rate=150", "time=1"});
    // The sender has sent what is due by lbolt and sleeps for the next tick.
    auto asleep_after = [&host](int64_t lbolt) {
        for (int i = 0; i < 5000; i++) {
            auto st = nlohmann::json::parse(host.ctl({"status", "--json"}).out, nullptr, false);
            if (!st.is_discarded() && !st["sleeping_until"].empty() &&
                st["sleeping_until"][0].get<int64_t>() > lbolt)
                return true;
            usleep(1000);
        }
        return false;
    };
    ASSERT_TRUE(asleep_after(0));

    // 150 frames of each flow a second: 3 frames every tick of two, none in one burst.
    auto arrived = [&host] {
        host.ctl({"settle"});
        return counter(host.ctl({"counters", "znd1"}).out, "rx_frames");
    };
    std::vector<long> per_tick;
    long before = arrived();
    EXPECT_EQ(before, 2) << "the first tick's frames leave at once";
    for (int t = 1; t <= 20; t++) {
        host.advance("1t");
        ASSERT_TRUE(asleep_after(t));
        long now = arrived();
        per_tick.push_back(now - before);
        before = now;
    }
    for (int t = 0; t < 20; t++)
        EXPECT_EQ(per_tick[t], (t % 2 == 0 ? 4 : 2)) << "tick " << t + 1;
    // A sender that finds the clock moved on sends what it owes at once.
    host.advance("79t");
    ASSERT_TRUE(asleep_after(99));
    EXPECT_EQ(arrived(), 300);
    host.advance("1t");
    lw_run_result sent = lw_finish(&tx);
    EXPECT_EQ(sent.status, 0) << sent.err;
    lw_run_result got = lw_finish(&rx);
    EXPECT_NE(got.out.find("total: sent 300 arrived 300 lost 0"), std::string::npos) << got.out;
    // 298 frames of 128 bytes after the first tick's, over 0.99 s: 301 frames/s,
    // 0.31 Mb/s (the receiver may read a tick's frames a tick late).
    double fps = 0, mbps = 0, secs = 0;
    size_t at = got.out.find("rate: ");
    ASSERT_NE(at, std::string::npos) << got.out;
    ASSERT_EQ(
        sscanf(got.out.c_str() + at, "rate: %lf frames/s %lf Mb/s over %lf s", &fps, &mbps, &secs),
        3)
        << got.out;
    EXPECT_NEAR(fps, 301, 6) << got.out;
    EXPECT_NEAR(mbps, 0.3, 0.05) << got.out;
    EXPECT_NEAR(secs, 0.99, 0.02) << got.out;
    EXPECT_EQ(host.stop(), 0);
}

} // namespace
