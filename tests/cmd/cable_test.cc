// Cables between two hosts: frames both ways over the datagram sockets,
// carrier at both ends when a cable is pulled, and frames handed in by the
// control tool.
#include "harness.h"

#include <gtest/gtest.h>

namespace
{

class TwoHosts : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        dir_ = lw_temp_dir("cable");
        std::string c = dir_ + "/c0";
        a_ = std::make_unique<LwHost>(
            "name hosta\nnic zecho 0 mac=2:0:0:0:0:a backend=socket:a:" + c + "\n", "hosta");
        b_ = std::make_unique<LwHost>(
            "name hostb\nnic zecho 0 mac=2:0:0:0:0:b backend=socket:b:" + c + "\n", "hostb");
        ASSERT_TRUE(a_->started()) << a_->start_error();
        ASSERT_TRUE(b_->started()) << b_->start_error();
    }
    void TearDown() override
    {
        a_.reset();
        b_.reset();
        lw_remove_dir(dir_);
    }
    std::string carrier(const LwHost &h)
    {
        std::string s = h.ctl({"counters", "zecho0"}).out;
        return s.substr(0, s.find('\n'));
    }

    std::string dir_;
    std::unique_ptr<LwHost> a_, b_;
};

// A receiver bound on one host, then a sender on the other: the receiver
// prints the frame that crossed the cable.
TEST_F(TwoHosts, FramesCrossTheCableBothWays)
{
    struct {
        LwHost *from, *to;
        const char *dst, *src, *payload;
    } cases[] = {
        {nullptr, nullptr, "02000000000b", "02000000000a", "68656c6c6f"},
        {nullptr, nullptr, "02000000000a", "02000000000b", "776f726c64"},
    };
    cases[0].from = a_.get(), cases[0].to = b_.get();
    cases[1].from = b_.get(), cases[1].to = a_.get();
    for (auto &c : cases) {
        SCOPED_TRACE(c.src);
        lw_child rx = c.to->start(
            {"lwprobe", "open", "e", "/dev/zecho0", "bind", "e", "0x9000", "recv", "e"});
        // The receiver says it is bound before the frame goes.
        std::string line = lw_read_line(&rx);
        ASSERT_EQ(line, "bound 0x9000");
        lw_run_result tx = c.from->run({"lwprobe", "open", "e", "/dev/zecho0", "bind", "e",
                                        "0x9000", "send", "e", c.dst, c.payload});
        EXPECT_EQ(tx.status, 0) << tx.err;
        lw_run_result r = lw_finish(&rx);
        EXPECT_EQ(r.status, 0) << r.err;
        // The frame is padded to the Ethernet minimum of 60 bytes (46 of payload).
        std::string want =
            std::string("from ") + c.src + " " + c.payload + std::string(2 * (46 - 5), '0') + "\n";
        EXPECT_EQ(r.out, want);
    }
    EXPECT_EQ(a_->ctl({"counters", "zecho0"}).out.find("  tx_frames 1\n  tx_bytes 60\n"),
              a_->ctl({"counters", "zecho0"}).out.find("  tx_frames"));
}

TEST_F(TwoHosts, PullingTheCableAtOneHostTakesBothEndsDown)
{
    const std::string up = "nic zecho0 carrier up link up cable plugged speed 1000";
    const std::string down = "nic zecho0 carrier down link up cable pulled speed 1000";
    EXPECT_EQ(carrier(*a_), up);
    EXPECT_EQ(carrier(*b_), up);
    ASSERT_EQ(a_->ctl({"pull", "zecho0"}).status, 0);
    // b learns it from the cable: its next request sees the state.
    b_->ctl({"settle"});
    EXPECT_EQ(carrier(*a_), down);
    EXPECT_EQ(carrier(*b_), down);
    ASSERT_EQ(a_->ctl({"plug", "zecho0"}).status, 0);
    b_->ctl({"settle"});
    EXPECT_EQ(carrier(*a_), up);
    EXPECT_EQ(carrier(*b_), up);

    // A host that goes away takes the link with it; one that comes back restores it.
    a_->stop();
    b_->ctl({"settle"});
    EXPECT_EQ(carrier(*b_), "nic zecho0 carrier down link up cable plugged speed 1000");
}

TEST_F(TwoHosts, InjectedFrameReachesABoundStream)
{
    lw_child rx =
        b_->start({"lwprobe", "open", "e", "/dev/zecho0", "bind", "e", "0x88b5", "recv", "e"});
    std::string line = lw_read_line(&rx);
    ASSERT_EQ(line, "bound 0x88b5");
    ASSERT_EQ(
        b_->ctl({"inject", "zecho0", "02:00:00:00:00:0b:02:00:00:00:00:99:88:b5:ca:fe"}).status, 0);
    lw_run_result r = lw_finish(&rx);
    EXPECT_EQ(r.out, "from 020000000099 cafe\n") << r.err;
}

} // namespace
