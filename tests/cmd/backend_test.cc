// The frame backends: cables inside one host, cables over datagram sockets,
// carrier at both ends, the delivery context, and the refusals.
#include "backend.h"
#include "ring.h"
#include "segment_fixture.h"
#include "shape.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <string>
#include <vector>

namespace
{

struct Nic {
    const char *driver;
    int instance;
    const char *backend;
    int link_up;
};

lwnic_conf_t conf_of(const Nic &n)
{
    lwnic_conf_t nc{};
    snprintf(nc.nc_driver, sizeof(nc.nc_driver), "%s", n.driver);
    nc.nc_instance = n.instance;
    nc.nc_mac[0] = 2;
    nc.nc_mac[5] = (uint8_t)n.instance;
    nc.nc_speed = 1000;
    nc.nc_mtu = 1500;
    nc.nc_link_up = n.link_up;
    snprintf(nc.nc_backend, sizeof(nc.nc_backend), "%s", n.backend);
    return nc;
}

// What a driver instance saw through its callbacks.
struct Seen {
    std::vector<std::vector<uint8_t>> frames;
    std::vector<std::vector<uint8_t>> segs; /* large segments handed over whole */
    std::vector<uint16_t> mss;
    std::vector<int> links;
    std::vector<uint64_t> speeds;
    lwbe_endpoint_t *ep = nullptr;
};

void seen_rx(void *arg, const uint8_t *f, size_t len)
{
    static_cast<Seen *>(arg)->frames.emplace_back(f, f + len);
}
void seen_link(void *arg, int up)
{
    static_cast<Seen *>(arg)->links.push_back(up);
}
void seen_speed(void *arg, uint64_t mbps)
{
    static_cast<Seen *>(arg)->speeds.push_back(mbps);
}
void seen_rx_seg(void *arg, const lwseg_t *sg, const uint8_t *f, size_t len)
{
    static_cast<Seen *>(arg)->segs.emplace_back(f, f + len);
    static_cast<Seen *>(arg)->mss.push_back(sg->sg_mss);
}
const lwbe_client_ops_t Seen_ops = {seen_rx, seen_link, seen_speed, nullptr, nullptr};
const lwbe_client_ops_t Seen_seg_ops = {seen_rx, seen_link, seen_speed, nullptr, seen_rx_seg};

std::vector<uint8_t> frame(uint8_t tag, size_t len = 60)
{
    std::vector<uint8_t> f(len, tag);
    f[12] = 0x88;
    f[13] = 0x09;
    return f;
}

class BackendTest : public ::testing::Test
{
  protected:
    void TearDown() override { lwbe_stop(); }

    // Adds the NICs, starts without a thread and attaches a recorder to each
    // (the last with ops_last, and arg_last with its endpoint in *ep_last when
    // given); the first is shaped to shape_kbps when not 0.
    void start(const std::vector<Nic> &nics, const lwbe_client_ops_t *ops_last = &Seen_ops,
               uint64_t shape_kbps = 0, void *arg_last = nullptr,
               lwbe_endpoint_t **ep_last = nullptr)
    {
        for (const Nic &n : nics) {
            lwnic_conf_t nc = conf_of(n);
            if (&n == &nics[0])
                nc.nc_shape_kbps = shape_kbps;
            ASSERT_EQ(lwnic_add(&nc), 0) << n.driver << n.instance;
        }
        const char *why = nullptr;
        ASSERT_EQ(lwbe_start(0, &why), 0) << (why ? why : "");
        seen.resize(nics.size());
        for (size_t i = 0; i < nics.size(); i++) {
            bool last = i + 1 == nics.size();
            const lwbe_client_ops_t *ops = last ? ops_last : &Seen_ops;
            void *arg = last && arg_last != nullptr ? arg_last : &seen[i];
            lwbe_endpoint_t **ep = last && ep_last != nullptr ? ep_last : &seen[i].ep;
            ASSERT_EQ(lwbe_attach(nics[i].driver, nics[i].instance, ops, arg, ep), 0);
        }
        lwbe_drain();
        for (Seen &s : seen)
            s.links.clear(); // the carrier at attach is read, not called back
    }

    int send(size_t i, const std::vector<uint8_t> &f)
    {
        return lwbe_transmit(seen[i].ep, f.data(), f.size());
    }

    std::vector<Seen> seen;
};

TEST_F(BackendTest, CableCarriesFramesBothWaysOnlyWhenDrained)
{
    start({{"znd", 0, "cable:c0", 1}, {"znd", 1, "cable:c0", 1}});
    EXPECT_EQ(lwbe_carrier(seen[0].ep), 1);
    EXPECT_EQ(lwbe_carrier(seen[1].ep), 1);

    ASSERT_EQ(send(0, frame(0xa1)), 0);
    ASSERT_EQ(send(1, frame(0xb1, 1514)), 0);
    // Nothing is delivered inside a transmit.
    EXPECT_TRUE(seen[0].frames.empty());
    EXPECT_TRUE(seen[1].frames.empty());

    EXPECT_EQ(lwbe_drain(), 2);
    ASSERT_EQ(seen[1].frames.size(), 1u);
    EXPECT_EQ(seen[1].frames[0], frame(0xa1));
    ASSERT_EQ(seen[0].frames.size(), 1u);
    EXPECT_EQ(seen[0].frames[0], frame(0xb1, 1514));

    lwbe_counters_t c0{}, c1{};
    ASSERT_EQ(lwbe_get_counters("znd0", &c0), 0);
    ASSERT_EQ(lwbe_get_counters("znd1", &c1), 0);
    EXPECT_EQ(c0.bc_tx_frames, 1u);
    EXPECT_EQ(c0.bc_tx_bytes, 60u);
    EXPECT_EQ(c0.bc_rx_frames, 1u);
    EXPECT_EQ(c0.bc_rx_bytes, 1514u);
    EXPECT_EQ(c1.bc_rx_frames, 1u);
}

TEST_F(BackendTest, PullingACableTakesBothEndsDownAndPluggingBringsThemBack)
{
    start({{"znd", 0, "cable:c0", 1}, {"znd", 1, "cable:c0", 1}});
    ASSERT_EQ(lwbe_pull("znd1"), 0);
    lwbe_drain();
    EXPECT_EQ(seen[0].links, std::vector<int>{0});
    EXPECT_EQ(seen[1].links, std::vector<int>{0});
    EXPECT_EQ(send(0, frame(1)), ENOLINK);

    lwbe_state_t st{};
    ASSERT_EQ(lwbe_get_state("znd0", &st), 0);
    EXPECT_EQ(st.bs_plugged, 0);
    EXPECT_EQ(st.bs_carrier, 0);
    EXPECT_EQ(st.bs_link_up, 1);

    ASSERT_EQ(lwbe_plug("znd0"), 0);
    lwbe_drain();
    EXPECT_EQ(seen[0].links, (std::vector<int>{0, 1}));
    EXPECT_EQ(seen[1].links, (std::vector<int>{0, 1}));
    EXPECT_EQ(send(0, frame(1)), 0);

    lwbe_counters_t c0{};
    lwbe_get_counters("znd0", &c0);
    EXPECT_EQ(c0.bc_tx_drops, 1u);
    EXPECT_EQ(c0.bc_tx_frames, 1u);
}

TEST_F(BackendTest, LinkDownAtOneEndIsOneSided)
{
    start({{"znd", 0, "cable:c0", 1}, {"znd", 1, "cable:c0", 1}});
    ASSERT_EQ(lwbe_set_link("znd0", 0), 0);
    EXPECT_EQ(send(1, frame(7)), 0); // the other end keeps carrier ...
    lwbe_drain();
    EXPECT_EQ(seen[0].links, std::vector<int>{0});
    EXPECT_TRUE(seen[1].links.empty());
    EXPECT_TRUE(seen[0].frames.empty()); // ... and its frames are lost
    EXPECT_EQ(send(0, frame(8)), ENOLINK);

    lwbe_counters_t c0{};
    lwbe_get_counters("znd0", &c0);
    EXPECT_EQ(c0.bc_rx_drops, 1u);

    // A NIC configured with its link down starts without carrier.
    lwbe_stop();
    seen.clear();
    start({{"znd", 0, "cable:c0", 0}, {"znd", 1, "cable:c0", 1}});
    EXPECT_EQ(lwbe_carrier(seen[0].ep), 0);
    ASSERT_EQ(lwbe_set_link("znd0", 1), 0);
    lwbe_drain();
    EXPECT_EQ(seen[0].links, std::vector<int>{1});
}

TEST_F(BackendTest, SpeedChangesReachTheDriverOnce)
{
    start({{"znd", 0, "none", 1}});
    ASSERT_EQ(lwbe_set_speed("znd0", 100), 0);
    ASSERT_EQ(lwbe_set_speed("znd0", 100), 0);
    EXPECT_EQ(lwbe_set_speed("znd0", 0), EINVAL);
    lwbe_drain();
    EXPECT_EQ(seen[0].speeds, std::vector<uint64_t>{100});
    EXPECT_EQ(lwbe_speed(seen[0].ep), 100u);
}

TEST_F(BackendTest, RefusesBadLengthsAndUnknownNics)
{
    start({{"znd", 0, "none", 1}});
    struct {
        size_t len;
        int error;
    } cases[] = {{13, EMSGSIZE}, {14, 0}, {1518, 0}, {1519, EMSGSIZE}, {70000, EMSGSIZE}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.len);
        std::vector<uint8_t> f(c.len, 0);
        EXPECT_EQ(lwbe_transmit(seen[0].ep, f.data(), f.size()), c.error);
        EXPECT_EQ(lwbe_inject("znd0", f.data(), f.size()), c.error);
    }
    EXPECT_EQ(lwbe_pull("znd0"), ENOTSUP);
    EXPECT_EQ(lwbe_pull("znd9"), ENOENT);
    EXPECT_EQ(lwbe_inject("znd9", frame(1).data(), 60), ENOENT);
    EXPECT_EQ(lwbe_drain(), 2); // the two injected frames of good length
    EXPECT_EQ(seen[0].frames.size(), 2u);

    lwbe_endpoint_t *ep;
    EXPECT_EQ(lwbe_attach("znd", 0, &Seen_ops, nullptr, &ep), EBUSY);
    EXPECT_EQ(lwbe_attach("znd", 3, &Seen_ops, nullptr, &ep), ENOENT);
}

TEST_F(BackendTest, ConfigurationErrorsAreRefusedAndNothingStaysOpen)
{
    lwnic_conf_t nc = conf_of({"znd", 0, "wormhole:x", 1});
    EXPECT_EQ(lwnic_add(&nc), EINVAL);
    nc = conf_of({"znd", 0, "cable:c0", 1});
    ASSERT_EQ(lwnic_add(&nc), 0);
    EXPECT_EQ(lwnic_add(&nc), EEXIST);
    for (int i = 1; i <= 2; i++) {
        nc = conf_of({"znd", i, "cable:c0", 1});
        ASSERT_EQ(lwnic_add(&nc), 0);
    }
    const char *why = nullptr;
    EXPECT_EQ(lwbe_start(0, &why), EEXIST);
    ASSERT_NE(why, nullptr);
    EXPECT_STREQ(why, "znd2: backend cable:c0: the cable already has two ends");
}

TEST_F(BackendTest, DetachedNicDropsWhatArrives)
{
    start({{"znd", 0, "cable:c0", 1}, {"znd", 1, "cable:c0", 1}});
    lwbe_detach(seen[1].ep);
    EXPECT_EQ(send(0, frame(3)), 0);
    lwbe_drain();
    EXPECT_TRUE(seen[1].frames.empty());
    lwbe_counters_t c1{};
    lwbe_get_counters("znd1", &c1);
    EXPECT_EQ(c1.bc_rx_drops, 1u);
}

TEST_F(BackendTest, DriverOptionsAndInstancesAreReadBack)
{
    lwnic_conf_t nc = conf_of({"znd", 4, "none", 1});
    nc.nc_nopts = 1;
    snprintf(nc.nc_opts[0].no_key, sizeof(nc.nc_opts[0].no_key), "notify");
    snprintf(nc.nc_opts[0].no_value, sizeof(nc.nc_opts[0].no_value), "0x1f");
    ASSERT_EQ(lwnic_add(&nc), 0);
    nc = conf_of({"znd", 2, "none", 1});
    ASSERT_EQ(lwnic_add(&nc), 0);
    const lwnic_conf_t *got = lwnic_lookup("znd", 4);
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(lwnic_option(got, "notify"), "0x1f");
    EXPECT_EQ(lwnic_option(got, "style1"), nullptr);
    int inst[4];
    ASSERT_EQ(lwnic_instances("znd", inst, 4), 2);
    EXPECT_EQ(inst[0], 4);
    EXPECT_EQ(inst[1], 2);
    EXPECT_EQ(lwnic_instances("znh", inst, 4), 0);
}

int Kicks;
int count_kick(void *)
{
    Kicks++;
    return 0;
}

TEST_F(BackendTest, KickModeKicksOncePerDrainAndDeliversOnlyInTheDrain)
{
    Kicks = 0;
    lwbe_set_kick(count_kick, nullptr);
    for (int i = 0; i < 2; i++) {
        lwnic_conf_t nc = conf_of({"znd", i, "cable:c0", 1});
        ASSERT_EQ(lwnic_add(&nc), 0);
    }
    ASSERT_EQ(lwbe_start(LWBE_DRIVE_KICK, nullptr), 0);
    seen.resize(2);
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(lwbe_attach("znd", i, &Seen_ops, &seen[i], &seen[i].ep), 0);
    lwbe_drain(); // the carrier events of the start
    Kicks = 0;

    EXPECT_EQ(send(0, frame(1)), 0);
    EXPECT_EQ(send(0, frame(2)), 0);
    EXPECT_EQ(Kicks, 1); // one drain arranged for both
    EXPECT_TRUE(seen[1].frames.empty());
    EXPECT_EQ(lwbe_drain(), 2);
    EXPECT_EQ(seen[1].frames.size(), 2u);
    EXPECT_EQ(send(1, frame(3)), 0);
    EXPECT_EQ(Kicks, 2); // the next event after a drain kicks again
    lwbe_drain();
    lwbe_set_kick(nullptr, nullptr);
}

// The delivery thread delivers by itself; the test waits for the callback
// (a condition, not a time).
std::mutex Got_lock;
std::condition_variable Got_cv;
int Got;
void got_rx(void *, const uint8_t *, size_t)
{
    std::lock_guard<std::mutex> g(Got_lock);
    Got++;
    Got_cv.notify_all();
}
const lwbe_client_ops_t Got_ops = {got_rx, nullptr, nullptr, nullptr, nullptr};

TEST_F(BackendTest, DeliveryThreadDeliversWithoutADrain)
{
    for (int i = 0; i < 2; i++) {
        lwnic_conf_t nc = conf_of({"znd", i, "cable:c0", 1});
        ASSERT_EQ(lwnic_add(&nc), 0);
    }
    ASSERT_EQ(lwbe_start(LWBE_DRIVE_THREAD, nullptr), 0);
    lwbe_endpoint_t *ep0, *ep1;
    ASSERT_EQ(lwbe_attach("znd", 0, &Got_ops, nullptr, &ep0), 0);
    ASSERT_EQ(lwbe_attach("znd", 1, &Got_ops, nullptr, &ep1), 0);
    Got = 0;
    auto f = frame(9);
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(lwbe_transmit(ep0, f.data(), f.size()), 0);
    std::unique_lock<std::mutex> g(Got_lock);
    Got_cv.wait(g, [] { return Got == 100; });
    EXPECT_EQ(Got, 100);
    g.unlock();
    lwbe_detach(ep1); // waits for the thread to be out of the callbacks
}

// A cable to "another host": both ends live in this process, but they meet
// only through the datagram sockets.
class SocketCableTest : public BackendTest
{
  protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/lwbe.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        spec_a = "socket:a:" + dir + "/c0";
        spec_b = "socket:b:" + dir + "/c0";
    }
    void TearDown() override
    {
        lwbe_stop();
        unlink((dir + "/c0.a").c_str());
        unlink((dir + "/c0.b").c_str());
        rmdir(dir.c_str());
    }
    void burst(int batch);
    std::string dir, spec_a, spec_b;
};

TEST_F(SocketCableTest, EndsFindEachOtherAndCarryFrames)
{
    start({{"znd", 0, spec_a.c_str(), 1}, {"znd", 1, spec_b.c_str(), 1}});
    EXPECT_EQ(lwbe_carrier(seen[0].ep), 1);
    EXPECT_EQ(lwbe_carrier(seen[1].ep), 1);
    ASSERT_EQ(send(0, frame(0x5a, 1514)), 0);
    ASSERT_EQ(send(1, frame(0xa5)), 0);
    lwbe_drain();
    ASSERT_EQ(seen[1].frames.size(), 1u);
    EXPECT_EQ(seen[1].frames[0], frame(0x5a, 1514));
    ASSERT_EQ(seen[0].frames.size(), 1u);
    EXPECT_EQ(seen[0].frames[0], frame(0xa5));

    // Pulled at one end: both ends lose carrier; plugged again: both have it.
    ASSERT_EQ(lwbe_pull("znd0"), 0);
    lwbe_drain();
    EXPECT_EQ(seen[0].links, std::vector<int>{0});
    EXPECT_EQ(seen[1].links, std::vector<int>{0});
    ASSERT_EQ(lwbe_plug("znd0"), 0);
    lwbe_drain();
    EXPECT_EQ(seen[0].links, (std::vector<int>{0, 1}));
    EXPECT_EQ(seen[1].links, (std::vector<int>{0, 1}));
}

// A large segment crosses a socket cable whole, to a driver that takes it
// whole; every other wire, a shaped one and a driver that does not take
// segments get the frames it stands for.  The counters count those frames.
TEST_F(SocketCableTest, ALargeSegmentGoesWholeOnlyWhereTheWireAndTheDriverTakeIt)
{
    segfix::segment s = segfix::make_segment(false, 9000, segfix::ACK | segfix::PSH);
    const uint16_t mss = 1448;
    const size_t pieces = (s.payload.size() + mss - 1) / mss;
    lwseg_t sg = {mss, LWSEG_TCPV4, LWSEG_F_PARTIAL};
    std::string cable = "cable:c0";
    struct {
        const char *what;
        const std::string *a, *b;
        const lwbe_client_ops_t *ops;
        uint64_t shape_kbps;
        bool whole;
    } cases[] = {
        {"socket cable, a driver that takes segments", &spec_a, &spec_b, &Seen_seg_ops, 0, true},
        {"socket cable, a driver that does not", &spec_a, &spec_b, &Seen_ops, 0, false},
        {"socket cable, shaped", &spec_a, &spec_b, &Seen_seg_ops, 1000000, false},
        {"cable inside the host", &cable, &cable, &Seen_seg_ops, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        start({{"znd", 0, c.a->c_str(), 1}, {"znd", 1, c.b->c_str(), 1}}, c.ops, c.shape_kbps);
        // The two pieces of a frame: its headers, then its payload.
        lwbe_frame_t two[2] = {{s.frame.data(), s.hdr}, {s.frame.data() + s.hdr, s.payload.size()}};
        ASSERT_EQ(lwbe_transmit_seg(seen[0].ep, &sg, two, 2), 0);
        for (int i = 0; i < 200 && seen[1].frames.size() + seen[1].segs.size() == 0; i++)
            lwbe_drain();
        for (int i = 0; i < 200 && !c.whole && seen[1].frames.size() < pieces; i++)
            lwbe_drain();
        if (c.whole) {
            ASSERT_EQ(seen[1].segs.size(), 1u);
            EXPECT_EQ(seen[1].segs[0], s.frame);
            EXPECT_EQ(seen[1].mss[0], mss);
            EXPECT_TRUE(seen[1].frames.empty());
        } else {
            EXPECT_TRUE(seen[1].segs.empty());
            segfix::expect_pieces(s, mss, seen[1].frames);
        }
        uint64_t bytes = pieces * s.hdr + s.payload.size();
        lwbe_counters_t c0{}, c1{};
        ASSERT_EQ(lwbe_get_counters("znd0", &c0), 0);
        ASSERT_EQ(lwbe_get_counters("znd1", &c1), 0);
        EXPECT_EQ(c0.bc_tx_frames, pieces);
        EXPECT_EQ(c0.bc_tx_bytes, bytes);
        EXPECT_EQ(c1.bc_rx_frames, pieces);
        EXPECT_EQ(c1.bc_rx_bytes, bytes);
        lwbe_stop();
        seen.clear();
    }
    // Pieces longer than the MTU are refused whole, and counted.
    start({{"znd", 0, spec_a.c_str(), 1}, {"znd", 1, spec_b.c_str(), 1}}, &Seen_seg_ops);
    lwseg_t big = {1500, LWSEG_TCPV4, LWSEG_F_PARTIAL};
    lwbe_frame_t one = {s.frame.data(), s.frame.size()};
    EXPECT_EQ(lwbe_transmit_seg(seen[0].ep, &big, &one, 1), EMSGSIZE);
    lwbe_counters_t c0{};
    ASSERT_EQ(lwbe_get_counters("znd0", &c0), 0);
    EXPECT_EQ(c0.bc_tx_drops, 1u);
    EXPECT_EQ(c0.bc_tx_frames, 0u);
}

// One frame a call, or batches of sendmmsg: a burst is carried whole and in order.
TEST_F(SocketCableTest, ABurstLongerThanTheSocketsQueueArrivesWholeAndInOrder)
{
    for (int batch : {1, 100}) {
        SCOPED_TRACE(batch);
        start({{"znd", 0, spec_a.c_str(), 1}, {"znd", 1, spec_b.c_str(), 1}});
        burst(batch);
        lwbe_stop();
        seen.clear();
    }
}

void SocketCableTest::burst(int batch)
{
    const int n = 1000;
    std::vector<std::vector<uint8_t>> fs;
    for (int i = 0; i < n; i++) {
        fs.push_back(frame((uint8_t)i, 1514));
        fs.back()[14] = (uint8_t)(i >> 8);
    }
    for (int i = 0; i < n; i += batch) {
        std::vector<lwbe_frame_t> v;
        for (int j = i; j < i + batch && j < n; j++)
            v.push_back({fs[j].data(), fs[j].size()});
        ASSERT_EQ(lwbe_transmitv(seen[0].ep, v.data(), (int)v.size()), (int)v.size()) << i;
    }
    while (lwbe_drain() > 0)
        ;
    ASSERT_EQ(seen[1].frames.size(), (size_t)n);
    for (int i = 0; i < n; i++) {
        ASSERT_EQ(seen[1].frames[i][15], (uint8_t)i) << i;
        ASSERT_EQ(seen[1].frames[i][14], (uint8_t)(i >> 8)) << i;
    }
    lwbe_counters_t c0{};
    lwbe_get_counters("znd0", &c0);
    EXPECT_EQ(c0.bc_tx_frames, (uint64_t)n);
    EXPECT_EQ(c0.bc_tx_drops, 0u);
}

TEST_F(SocketCableTest, ForeignDatagramsAreDroppedAndAHeldEndIsRefused)
{
    start({{"znd", 0, spec_a.c_str(), 1}});
    EXPECT_EQ(lwbe_carrier(seen[0].ep), 0); // nobody at the other end yet

    // A stranger writes garbage and a truncated header to our end.
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof(sa.sun_path), "%s/c0.a", dir.c_str());
    const char junk[] = "not a frame at all, just bytes";
    EXPECT_GT(sendto(fd, junk, sizeof(junk), 0, (sockaddr *)&sa, sizeof(sa)), 0);
    EXPECT_GT(sendto(fd, "LWC1", 4, 0, (sockaddr *)&sa, sizeof(sa)), 0);
    close(fd);
    lwbe_drain();
    EXPECT_TRUE(seen[0].frames.empty());
    EXPECT_TRUE(seen[0].links.empty());

    // An end whose socket a live process holds is refused; one left behind
    // by a process that is gone is taken over.
    lwbe_stop();
    seen.clear();
    sockaddr_un sb{};
    sb.sun_family = AF_UNIX;
    snprintf(sb.sun_path, sizeof(sb.sun_path), "%s/c0.b", dir.c_str());
    int holder = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_EQ(bind(holder, (sockaddr *)&sb, sizeof(sb)), 0);
    lwnic_conf_t nc = conf_of({"znd", 1, spec_b.c_str(), 1});
    ASSERT_EQ(lwnic_add(&nc), 0);
    const char *why = nullptr;
    EXPECT_EQ(lwbe_start(0, &why), EADDRINUSE);
    close(holder); // the file stays, nobody behind it
    EXPECT_EQ(lwbe_start(0, &why), 0) << (why ? why : "");
}

std::vector<uint8_t> data_frame(int seq, size_t len)
{
    std::vector<uint8_t> f(len, 0);
    f[12] = 0x08;
    f[14] = (uint8_t)(seq >> 8);
    f[15] = (uint8_t)seq;
    return f;
}

// A thread's batch of transmits: frames wait until the batch ends (or a
// NIC's batch is full), then leave in order; refusals are answered at once.
TEST_F(SocketCableTest, ABatchOfTransmitsLeavesTogetherAndInOrder)
{
    start({{"znd", 0, spec_a.c_str(), 1},
           {"znd", 1, spec_b.c_str(), 1},
           {"znd", 2, "cable:c1", 1},
           {"znd", 3, "cable:c1", 1}});
    const int n = 150;
    std::vector<std::vector<uint8_t>> fs;
    for (int i = 0; i < n; i++)
        fs.push_back(data_frame(i, 60 + i));
    lwbe_tx_begin();
    lwbe_tx_begin(); // batches nest: the outer end sends
    for (int i = 0; i < n; i++) {
        ASSERT_EQ(send(0, fs[i]), 0);
        ASSERT_EQ(send(2, fs[i]), 0);
    }
    EXPECT_EQ(send(0, std::vector<uint8_t>(10)), EMSGSIZE);
    lwbe_tx_end();
    lwbe_drain();
    // Two full batches of each NIC went; the rest waits for the end.
    EXPECT_EQ(seen[1].frames.size(), 2u * LWBE_BATCH);
    EXPECT_EQ(seen[3].frames.size(), 2u * LWBE_BATCH);
    lwbe_tx_end();
    while (lwbe_drain() > 0)
        ;
    for (size_t r : {1, 3}) {
        ASSERT_EQ(seen[r].frames.size(), (size_t)n) << r;
        for (int i = 0; i < n; i++)
            ASSERT_EQ(seen[r].frames[i], fs[i]) << r << " " << i;
    }
    lwbe_counters_t c0{};
    ASSERT_EQ(lwbe_get_counters("znd0", &c0), 0);
    EXPECT_EQ(c0.bc_tx_frames, (uint64_t)n);
    EXPECT_EQ(c0.bc_tx_drops, 1u);
}

// A driver whose stream above is full: it holds every data frame while full is set.
struct Holder {
    lwbe_endpoint_t *ep = nullptr;
    bool full = true;
    int refused = 0; // lwbe_rx_hold said no
    std::vector<std::vector<uint8_t>> frames;
};
void holder_rx(void *arg, const uint8_t *f, size_t len)
{
    Holder *h = static_cast<Holder *>(arg);
    if (h->full && lwbe_rx_hold(h->ep) == 0)
        return;
    if (h->full)
        h->refused++;
    h->frames.emplace_back(f, f + len);
}
const lwbe_client_ops_t Holder_ops = {holder_rx, nullptr, nullptr, nullptr, nullptr};

// A held NIC stops reading its socket: the frames wait in the sender's
// socket and backlog, none is lost; its LACPDUs still come through once the
// hold runs out; a resume hands the data out whole and in order.
TEST_F(SocketCableTest, AHeldNicPushesBackOnTheSenderAndLetsSlowProtocolsThrough)
{
    Holder h;
    start({{"znd", 0, spec_a.c_str(), 1}, {"znd", 1, spec_b.c_str(), 1}}, &Holder_ops, 0, &h,
          &h.ep);
    lwbe_endpoint_t *tx = seen[0].ep;

    const int n = 2000;
    std::vector<std::vector<uint8_t>> fs;
    for (int i = 0; i < n; i++)
        fs.push_back(data_frame(i, 1514));
    for (int i = 0; i < n; i += 100) {
        std::vector<lwbe_frame_t> v;
        for (int j = i; j < i + 100; j++)
            v.push_back({fs[j].data(), fs[j].size()});
        ASSERT_EQ(lwbe_transmitv(tx, v.data(), (int)v.size()), 100);
        lwbe_drain();
    }
    auto lacpdu = frame(0x01, 124);
    ASSERT_EQ(lwbe_transmit(tx, lacpdu.data(), lacpdu.size()), 0);
    for (int i = 0; i < 20; i++)
        lwbe_drain();
    lwbe_counters_t c0{}, c1{};
    ASSERT_EQ(lwbe_get_counters("znd0", &c0), 0);
    ASSERT_EQ(lwbe_get_counters("znd1", &c1), 0);
    EXPECT_TRUE(h.frames.empty());
    EXPECT_LT(c1.bc_rx_kept, 1000u)
        << "a held NIC's wire is not read: the rest waits in the socket";
    EXPECT_EQ(c0.bc_tx_drops, 0u);

    // Past the hold the wire is read again: the LACPDU behind the data arrives.
    usleep((LWBE_HOLD_MS + 50) * 1000);
    for (int i = 0; i < 50 && h.frames.empty(); i++)
        lwbe_drain();
    ASSERT_EQ(h.frames.size(), 1u);
    EXPECT_EQ(h.frames[0], lacpdu);

    h.full = false;
    h.frames.clear();
    lwbe_rx_resume(h.ep);
    while (lwbe_drain() > 0)
        ;
    ASSERT_EQ(h.frames.size(), (size_t)n);
    for (int i = 0; i < n; i++)
        ASSERT_EQ(h.frames[i], fs[i]) << i;
    ASSERT_EQ(lwbe_get_counters("znd0", &c0), 0);
    ASSERT_EQ(lwbe_get_counters("znd1", &c1), 0);
    EXPECT_EQ(c0.bc_tx_drops, 0u);
    EXPECT_EQ(c1.bc_rx_drops, 0u);
    EXPECT_EQ(c1.bc_rx_frames, (uint64_t)n + 1);
    EXPECT_EQ(h.refused, 1) << "only the LACPDU may not be held";
}

// A Holder that takes segments: what it took, in order; whole marks a segment.
struct SegHolder : Holder {
    std::vector<bool> whole;
};
void seg_holder_rx(void *arg, const uint8_t *f, size_t len)
{
    SegHolder *h = static_cast<SegHolder *>(arg);
    size_t had = h->frames.size();
    holder_rx(arg, f, len);
    if (h->frames.size() != had)
        h->whole.push_back(false);
}
void seg_holder_rx_seg(void *arg, const lwseg_t *, const uint8_t *f, size_t len)
{
    SegHolder *h = static_cast<SegHolder *>(arg);
    if (h->full && lwbe_rx_hold(h->ep) == 0)
        return;
    h->frames.emplace_back(f, f + len);
    h->whole.push_back(true);
}
const lwbe_client_ops_t Seg_holder_ops = {seg_holder_rx, nullptr, nullptr, nullptr,
                                          seg_holder_rx_seg};

// A segment sent while the sender's socket is full waits whole in its
// backlog, behind the frames sent before it; at a held NIC it is kept whole,
// counted as its frames, and a resume hands it up whole in its place.
TEST_F(SocketCableTest, ASegmentWaitsWholeInTheBacklogAndAtAHeldNic)
{
    SegHolder h;
    start({{"znd", 0, spec_a.c_str(), 1}, {"znd", 1, spec_b.c_str(), 1}}, &Seg_holder_ops, 0, &h,
          &h.ep);
    lwbe_endpoint_t *tx = seen[0].ep;

    segfix::segment s = segfix::make_segment(false, 9000, segfix::ACK | segfix::PSH);
    const uint16_t mss = 1448;
    const size_t pieces = (s.payload.size() + mss - 1) / mss;
    lwseg_t sg = {mss, LWSEG_TCPV4, LWSEG_F_PARTIAL};
    const int before = 1000, after = 10;
    std::vector<std::vector<uint8_t>> fs;
    for (int i = 0; i < before + after; i++)
        fs.push_back(data_frame(i, 1514));
    for (int i = 0; i < before; i += 100) {
        std::vector<lwbe_frame_t> v;
        for (int j = i; j < i + 100; j++)
            v.push_back({fs[j].data(), fs[j].size()});
        ASSERT_EQ(lwbe_transmitv(tx, v.data(), (int)v.size()), 100);
        lwbe_drain();
    }
    lwbe_frame_t two[2] = {{s.frame.data(), s.hdr}, {s.frame.data() + s.hdr, s.payload.size()}};
    ASSERT_EQ(lwbe_transmit_seg(tx, &sg, two, 2), 0);
    for (int i = before; i < before + after; i++)
        ASSERT_EQ(lwbe_transmit(tx, fs[i].data(), fs[i].size()), 0);
    for (int i = 0; i < 20; i++)
        lwbe_drain();
    lwbe_counters_t c1{};
    ASSERT_EQ(lwbe_get_counters("znd1", &c1), 0);
    EXPECT_TRUE(h.frames.empty());
    EXPECT_LT(c1.bc_rx_kept, (uint64_t)before) << "the rest waits in the sender's backlog";

    // Past the hold the wire is read while there is room: the segment is kept whole.
    usleep((LWBE_HOLD_MS + 50) * 1000);
    for (int i = 0; i < 50 && c1.bc_rx_kept < before + pieces + after; i++) {
        lwbe_drain();
        ASSERT_EQ(lwbe_get_counters("znd1", &c1), 0);
    }
    EXPECT_EQ(c1.bc_rx_kept, before + pieces + after) << "a kept segment counts as its frames";
    EXPECT_TRUE(h.frames.empty());

    h.full = false;
    lwbe_rx_resume(h.ep);
    while (lwbe_drain() > 0)
        ;
    ASSERT_EQ(h.frames.size(), (size_t)(before + 1 + after));
    for (int i = 0; i < before + 1 + after; i++) {
        int k = i < before ? i : i - 1;
        ASSERT_EQ(h.whole[i], i == before) << i;
        ASSERT_EQ(h.frames[i], i == before ? s.frame : fs[k]) << i;
    }
    lwbe_counters_t c0{};
    ASSERT_EQ(lwbe_get_counters("znd0", &c0), 0);
    ASSERT_EQ(lwbe_get_counters("znd1", &c1), 0);
    EXPECT_EQ(c0.bc_tx_drops, 0u);
    EXPECT_EQ(c1.bc_rx_drops, 0u);
    EXPECT_EQ(c1.bc_rx_kept, 0u);
    EXPECT_EQ(c1.bc_rx_frames, before + pieces + after);
    EXPECT_EQ(h.refused, 0);
}

// A consumer that stays full: what the wire cannot keep goes to the driver
// with no hold allowed, which drops it; a carrier loss drops what is kept.
TEST_F(BackendTest, AHeldNicKeepsWhatFitsAndDropsTheRestAtItsDriver)
{
    Holder h;
    start({{"znd", 0, "cable:c0", 1}, {"znd", 1, "cable:c0", 1}}, &Holder_ops, 0, &h, &h.ep);
    lwbe_endpoint_t *tx = seen[0].ep;
    const size_t keep = LWBE_KEEP_BYTES / lwr_span(1514);
    auto f = data_frame(0, 1514);
    for (size_t i = 0; i < keep + 10; i++) {
        ASSERT_EQ(lwbe_transmit(tx, f.data(), f.size()), 0);
        lwbe_drain();
    }
    EXPECT_EQ(h.refused, 10);
    EXPECT_EQ(lwbe_rx_hold(h.ep), EINVAL) << "only from inside the NIC's own delivery";
    lwbe_counters_t c1{};
    ASSERT_EQ(lwbe_get_counters("znd1", &c1), 0);
    EXPECT_EQ(c1.bc_rx_kept, keep);
    ASSERT_EQ(lwbe_pull("znd0"), 0);
    lwbe_drain();
    ASSERT_EQ(lwbe_get_counters("znd1", &c1), 0);
    EXPECT_EQ(c1.bc_rx_kept, 0u);
    EXPECT_EQ(c1.bc_rx_drops, keep);
    EXPECT_EQ(c1.bc_rx_frames, 10u);
}

// The ring against a plain queue: records of every size, wrapping many times,
// read in batches of every length, keep their bytes and their order.
TEST(Ring, RecordsKeepBytesAndOrderAcrossWraps)
{
    lwr_ring r;
    ASSERT_EQ(lwr_init(&r, 4096), 0);
    std::deque<std::vector<uint8_t>> model;
    std::mt19937 rnd(7);
    uint8_t tag = 0;
    for (int step = 0; step < 20000; step++) {
        if (rnd() % 3 != 0) {
            size_t len = rnd() % 700;
            lwr_rec *rec = lwr_put(&r, len);
            size_t room = r.r_size - lwr_used(&r);
            if (rec == nullptr) {
                // Refused only when it truly does not fit (a wrap may waste the tail).
                EXPECT_LT(room, lwr_span(len) + r.r_size / 4) << step;
                continue;
            }
            std::vector<uint8_t> bytes(len, ++tag);
            if (len != 0)
                memcpy(lwr_data(rec), bytes.data(), len);
            model.push_back(bytes);
        } else {
            // A consumer reads a batch in place, then releases it at once.
            uint64_t pos = r.r_tail;
            uint32_t n = 0, want = rnd() % 5 + 1;
            lwr_rec *rec;
            while (n < want && (rec = lwr_at(&r, &pos, r.r_head)) != nullptr) {
                ASSERT_FALSE(model.empty()) << step;
                ASSERT_EQ(rec->rr_len, model.front().size()) << step;
                ASSERT_EQ(std::vector<uint8_t>(lwr_data(rec), lwr_data(rec) + rec->rr_len),
                          model.front())
                    << step;
                model.pop_front();
                n++;
            }
            if (n != 0)
                lwr_release(&r, pos, n);
        }
        ASSERT_EQ(r.r_count, model.size()) << step;
    }
    // A reserve is left free for what must not be crowded out.
    lwr_clear(&r);
    while (lwr_put(&r, 100, 1024) != nullptr)
        ;
    EXPECT_GE(r.r_size - lwr_used(&r), 1024u);
    EXPECT_NE(lwr_put(&r, 100), nullptr);
    lwr_fini(&r);
}

// The shaper's schedule on a clock the test moves: whatever is offered, the
// wire carries no more than its rate plus the lead it may run ahead.
TEST(Shaper, CarriesAtMostItsRateAndSavesNoIdleTime)
{
    lwbe_shaper sh;
    ASSERT_EQ(lwsh_init(&sh, 8000000), 0);   // 8 Mb/s: a byte a microsecond
    const size_t len = 1000 - LWSH_OVERHEAD; // a millisecond of wire time
    EXPECT_EQ(lwsh_cost(&sh, len), 1000000u);

    // From idle, the lead's worth goes at once, and then no more.
    uint64_t now = 1000000000;
    int burst = 0;
    while (lwsh_take(&sh, len, now))
        burst++;
    EXPECT_EQ(burst, (int)(LWSH_AHEAD_US / 1000) + 1);

    // Offered without end, for a simulated second in 100 us steps.
    uint64_t start = now, carried = 0;
    for (; now < start + 1000000000; now += 100000) {
        while (lwsh_take(&sh, len, now))
            carried += len + LWSH_OVERHEAD;
    }
    uint64_t limit = 1000000 + 1000000ull * LWSH_AHEAD_US / 1000000 + 1000;
    EXPECT_LE(carried, limit);
    EXPECT_GE(carried, 8000000 / 8 * 99 / 100);

    // A wire idle for a second does not carry two seconds' worth after it.
    now += 1000000000;
    int after = 0;
    while (lwsh_take(&sh, len, now))
        after++;
    EXPECT_EQ(after, burst);
    EXPECT_EQ(lwsh_next(&sh), sh.sh_busy - sh.sh_ahead / 2);
    lwsh_fini(&sh);
}

TEST(Shaper, QueuesUpToItsBoundAndKeepsSlowProtocolsApart)
{
    lwbe_shaper sh;
    ASSERT_EQ(lwsh_init(&sh, 8000000), 0);
    EXPECT_EQ(sh.sh_qmax, (size_t)LWSH_QMIN); // 20 ms of 8 Mb/s is less than the floor
    std::vector<uint8_t> data = frame(1, 1000), slow = frame(2, 124);
    data[12] = 0x08;
    data[13] = 0x00;
    EXPECT_FALSE(lwsh_is_prio(data.data(), data.size()));
    EXPECT_TRUE(lwsh_is_prio(slow.data(), slow.size()));
    int queued = 0;
    while (lwsh_queue(&sh, data.data(), data.size(), false) == 0)
        queued++;
    EXPECT_EQ(queued, (int)(LWSH_QMIN / lwr_span(1000)));
    EXPECT_EQ(lwsh_queue(&sh, data.data(), data.size(), false), ENOBUFS);
    // The data queue is full; the slow-protocol queue is not.
    EXPECT_EQ(lwsh_queue(&sh, slow.data(), slow.size(), true), 0);
    EXPECT_TRUE(lwsh_waiting(&sh));
    lwsh_fini(&sh);
}

// A NIC shaped to a rate: a burst beyond its lead waits, beyond its queue is
// refused and counted; a slow-protocol frame sent behind a full queue still
// goes, ahead of the data; in time everything queued arrives, in order.
TEST_F(BackendTest, ShapedNicQueuesThenDropsAndLetsSlowProtocolsPass)
{
    lwnic_conf_t a = conf_of({"znd", 0, "cable:c0", 1});
    a.nc_shape_kbps = 50000; // 50 Mb/s: the lead is 25 kB, the queue 125 kB
    lwnic_conf_t b = conf_of({"znd", 1, "cable:c0", 1});
    ASSERT_EQ(lwnic_add(&a), 0);
    ASSERT_EQ(lwnic_add(&b), 0);
    ASSERT_EQ(lwbe_start(LWBE_DRIVE_CALLER, nullptr), 0);
    seen.resize(2);
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(lwbe_attach("znd", i, &Seen_ops, &seen[i], &seen[i].ep), 0);

    std::vector<lwbe_frame_t> v;
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < 200; i++) {
        frames.push_back(frame(0, 1514));
        frames.back()[12] = 0x08;
        frames.back()[13] = 0x00;
        frames.back()[14] = (uint8_t)i;
    }
    for (auto &f : frames)
        v.push_back({f.data(), f.size()});
    int taken = lwbe_transmitv(seen[0].ep, v.data(), (int)v.size());
    lwbe_counters_t c{};
    ASSERT_EQ(lwbe_get_counters("znd0", &c), 0);
    EXPECT_EQ(c.bc_shape_kbps, 50000u);
    EXPECT_GT(c.bc_tx_frames, 0u);     // the lead went at once
    EXPECT_LT(c.bc_tx_frames, 40u);    // and only the lead
    EXPECT_GT(c.bc_shape_queued, 50u); // the queue holds the next ones
    EXPECT_EQ(c.bc_shape_drops, (uint64_t)(200 - taken));
    EXPECT_GT(c.bc_shape_drops, 0u); // and refuses beyond its bound
    EXPECT_EQ(c.bc_tx_drops, c.bc_shape_drops);
    EXPECT_EQ(send(0, frames[0]), ENOBUFS);
    EXPECT_EQ(send(0, frame(0x5c, 124)), 0); // slow protocols have their own queue

    // Wait for the wire (real time: about 40 ms at this rate); the drains run the pacing.
    for (int i = 0; i < 2000; i++) {
        lwbe_drain();
        ASSERT_EQ(lwbe_get_counters("znd0", &c), 0);
        if (c.bc_shape_queued == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    lwbe_drain();
    EXPECT_EQ(c.bc_shape_queued, 0u);
    EXPECT_EQ(c.bc_tx_frames, (uint64_t)taken + 1);
    const auto &got = seen[1].frames;
    ASSERT_EQ(got.size(), (size_t)taken + 1);
    size_t slow_at = got.size();
    for (size_t i = 0; i < got.size(); i++) {
        if (got[i][12] == 0x88)
            slow_at = i;
    }
    EXPECT_LT(slow_at, got.size() - 10); // ahead of the data that waited
    int last = -1;
    for (auto &f : got) {
        if (f[12] == 0x88)
            continue;
        EXPECT_GT((int)f[14], last); // the data in its order
        last = f[14];
    }
}

// A wire shaped to its NIC's speed follows the speed; an unshaped one shows no rate.
TEST_F(BackendTest, ShapedToTheSpeedFollowsItsChanges)
{
    lwnic_conf_t a = conf_of({"znd", 0, "none", 1});
    a.nc_shape_speed = 1;
    lwnic_conf_t b = conf_of({"znd", 1, "none", 1});
    ASSERT_EQ(lwnic_add(&a), 0);
    ASSERT_EQ(lwnic_add(&b), 0);
    lwnic_conf_t both = conf_of({"znd", 2, "none", 1});
    both.nc_shape_speed = 1;
    both.nc_shape_kbps = 1000;
    EXPECT_EQ(lwnic_add(&both), EINVAL); // one rate or the other
    ASSERT_EQ(lwbe_start(LWBE_DRIVE_CALLER, nullptr), 0);
    lwbe_counters_t c{};
    ASSERT_EQ(lwbe_get_counters("znd0", &c), 0);
    EXPECT_EQ(c.bc_shape_kbps, 1000000u);
    ASSERT_EQ(lwbe_set_speed("znd0", 100), 0);
    ASSERT_EQ(lwbe_get_counters("znd0", &c), 0);
    EXPECT_EQ(c.bc_shape_kbps, 100000u);
    ASSERT_EQ(lwbe_get_counters("znd1", &c), 0);
    EXPECT_EQ(c.bc_shape_kbps, 0u);
}

// A carrier change is not lost when frames have filled the event queue.
TEST_F(BackendTest, CarrierChangeGetsThroughAFullQueue)
{
    start({{"znd", 0, "none", 1}});
    std::vector<uint8_t> f = frame(3);
    f[12] = 0x08;
    int accepted = 0;
    while (lwbe_inject("znd0", f.data(), f.size()) == 0)
        accepted++;
    EXPECT_GT(accepted, 1000);
    EXPECT_EQ(lwbe_inject("znd0", frame(4).data(), 60), 0); // slow protocols use the reserve
    ASSERT_EQ(lwbe_set_link("znd0", 0), 0);
    while (lwbe_drain() > 0)
        ;
    EXPECT_EQ(seen[0].links, std::vector<int>{0});
    EXPECT_EQ(seen[0].frames.size(), (size_t)accepted + 1);
}

} // namespace
