// Flow control: water marks, back-enabling, and a writer held back and woken.
#include "harness.h"
#include "tdrv.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <sys/strsun.h>

namespace
{

mblk_t *data_msg(size_t n, unsigned char type = M_DATA)
{
    mblk_t *mp = allocb(n, BPRI_MED);
    mp->b_datap->db_type = type;
    std::memset(mp->b_wptr, 'x', n);
    mp->b_wptr += n;
    return mp;
}

class FlowTest : public lwt::Kernel
{
  protected:
    void SetUp() override
    {
        lwt::Kernel::SetUp();
        ASSERT_EQ(0, lwt::load_attach(&tdrv_module));
    }
};

TEST_F(FlowTest, HighPriorityMessagesGoAheadOfNormalOnes)
{
    lwt::Stream s;
    ASSERT_EQ(0, s.open("/dev/tdrv"));
    tdrv::Str &d = *tdrv::last();
    tdrv::send_up(d, data_msg(1, M_PROTO));
    tdrv::send_up(d, data_msg(2, M_PCPROTO));
    tdrv::send_up(d, data_msg(3, M_PROTO));
    tdrv::send_up(d, data_msg(4, M_PCPROTO));
    std::vector<size_t> order;
    for (lwt::Msg m = s.getmsg(); m.rc == 0; m = s.getmsg())
        order.push_back(m.ctl.size());
    EXPECT_EQ(std::vector<size_t>({2, 4, 1, 3}), order);
}

TEST_F(FlowTest, ReaderDrainingTheHeadBackEnablesTheDriver)
{
    tdrv::config().rq_flow = true;
    lwt::Stream s;
    ASSERT_EQ(0, s.open("/dev/tdrv"));
    tdrv::Str &d = *tdrv::last();
    /* The stream head holds 5120 bytes (high-water mark) before it is full. */
    for (int i = 0; i < 6; i++)
        tdrv::receive(d, data_msg(1000));
    tdrv::receive(d, data_msg(10)); /* the head is full: this one waits in the driver */
    lwt::run();
    EXPECT_EQ(1, qsize(d.rq));
    int runs = d.rsrv_runs;
    /* Read until the head holds less than its low-water mark (1024). */
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(1000u, s.getmsg().data.size());
    lwt::run();
    EXPECT_EQ(runs, d.rsrv_runs) << "2000 bytes left: above the low-water mark";
    ASSERT_EQ(1000u, s.getmsg().data.size());
    lwt::run();
    EXPECT_EQ(runs + 1, d.rsrv_runs) << "below the low-water mark: back-enabled";
    EXPECT_EQ(0, qsize(d.rq));
    ASSERT_EQ(1000u, s.getmsg().data.size());
    EXPECT_EQ(10u, s.getmsg().data.size());
}

/*
 * A driver that ignores flow control (send_up) still cannot grow an unread
 * head without bound: past four times the high-water mark (20480 bytes)
 * normal messages are dropped and counted; high-priority ones get in.
 */
TEST_F(FlowTest, AnUnreadHeadDropsNormalMessagesPastItsBound)
{
    lwt::Stream s;
    ASSERT_EQ(0, s.open("/dev/tdrv"));
    tdrv::Str &d = *tdrv::last();
    size_t blocks = lw_mblk_outstanding();
    for (int i = 0; i < 40; i++)
        tdrv::send_up(d, data_msg(1000));
    tdrv::send_up(d, data_msg(7, M_PCPROTO));
    EXPECT_EQ(19u, lw_sh_rdropped(s.sh())) << "21 of 1000 bytes reach 20480";
    EXPECT_EQ(blocks + 22, lw_mblk_outstanding());
    EXPECT_EQ(7u, s.getmsg().ctl.size());
    int normal = 0;
    for (lwt::Msg m = s.getmsg(); m.rc == 0; m = s.getmsg())
        normal++;
    EXPECT_EQ(21, normal);
    /* Read dry, the head takes messages again. */
    tdrv::send_up(d, data_msg(1000));
    EXPECT_EQ(1000u, s.getmsg().data.size());
    EXPECT_EQ(19u, lw_sh_rdropped(s.sh()));
}

TEST_F(FlowTest, ClosingAStreamDropsItsScheduledServiceRun)
{
    tdrv::config().rq_flow = true;
    lwt::Stream s;
    ASSERT_EQ(0, s.open("/dev/tdrv"));
    tdrv::Str &d = *tdrv::last();
    for (int i = 0; i < 7; i++)
        tdrv::receive(d, data_msg(1000)); /* the last one waits in the driver, scheduled */
    ASSERT_EQ(1, qsize(d.rq));
    ASSERT_EQ(0, s.close());
    lwt::run();
    EXPECT_EQ(0, d.rsrv_runs) << "no procedure runs on a closed stream";
}

TEST_F(FlowTest, WriterHeldBackByAFullDriverGoesOnWhenItDrains)
{
    tdrv::config().queue_data = true;
    tdrv::config().wq_hiwat = 1000;
    tdrv::config().wq_lowat = 100;
    lwt::Stream s;
    ASSERT_EQ(0, s.open("/dev/tdrv"));
    std::string chunk(600, 'a');
    ASSERT_EQ(0, s.putmsg(nullptr, -1, chunk.data(), 600));
    ASSERT_EQ(0, s.putmsg(nullptr, -1, chunk.data(), 600)); /* 1200 bytes: full */
    EXPECT_EQ(EAGAIN, s.putmsg(nullptr, -1, "x", 1, 0, true));
    EXPECT_EQ(0, s.putmsg(&chunk[0], 4, nullptr, -1, RS_HIPRI, true))
        << "high priority is never held back";
    /* A blocking putmsg runs the kernel while it waits: the driver drains. */
    tdrv::config().drain = true;
    EXPECT_EQ(0, s.putmsg(nullptr, -1, "y", 1));
    EXPECT_EQ(0, lwt::stuck_count());
    EXPECT_EQ(1, qsize(WR(tdrv::last()->rq)));
}

TEST(FlowThreadedTest, BackEnablingWakesABlockedWriter)
{
    struct lw_boot_opts o = {};
    o.sched = LW_SCHED_THREADED;
    ASSERT_EQ(0, lw_boot(&o));
    ASSERT_EQ(0, lw_modload(&tdrv_module));
    ASSERT_EQ(0, lw_attach("tdrv", 0));
    tdrv::config().queue_data = true;
    tdrv::config().wq_hiwat = 1000;
    tdrv::config().wq_lowat = 100;
    lw_sh_t *sh = nullptr;
    ASSERT_EQ(0, lw_sh_open("/dev/tdrv", LW_FREAD | LW_FWRITE, lwt::root_cred(), &sh));
    std::string chunk(1000, 'a');
    struct strbuf d = {0, 1000, chunk.data()};
    ASSERT_EQ(0, lw_sh_putmsg(sh, nullptr, &d, 0, 1, nullptr)); /* full */
    int result = -1;
    std::thread writer([&] { result = lw_sh_putmsg(sh, nullptr, &d, 0, 0, nullptr); });
    while (lw_sh_waiting(sh) == 0)
        std::this_thread::yield();
    tdrv::config().drain = true;
    tdrv::kick(*tdrv::last());
    writer.join();
    EXPECT_EQ(0, result);
    EXPECT_EQ(0, lw_sh_close(sh));
    EXPECT_EQ(0, lw_modunload("tdrv"));
    EXPECT_EQ(0u, lw_mblk_outstanding());
    lw_halt();
    tdrv::reset();
}

TEST(FlowThreadedTest, CancellingAWaitingCallEndsIt)
{
    struct lw_boot_opts o = {};
    o.sched = LW_SCHED_THREADED;
    ASSERT_EQ(0, lw_boot(&o));
    ASSERT_EQ(0, lw_modload(&tdrv_module));
    ASSERT_EQ(0, lw_attach("tdrv", 0));
    lw_sh_t *sh = nullptr;
    ASSERT_EQ(0, lw_sh_open("/dev/tdrv", LW_FREAD | LW_FWRITE, lwt::root_cred(), &sh));
    lw_cancel_t *c = lw_cancel_create();
    int result = -1;
    std::thread reader([&] {
        char buf[64];
        struct strbuf ctl = {64, 0, buf};
        int flags = 0, more = 0;
        result = lw_sh_getmsg(sh, &ctl, nullptr, &flags, &more, 0, -1, c);
    });
    while (lw_sh_waiting(sh) == 0)
        std::this_thread::yield();
    lw_cancel_fire(c);
    reader.join();
    EXPECT_EQ(ECANCELED, result);
    lw_cancel_destroy(c);
    EXPECT_EQ(0, lw_sh_close(sh));
    EXPECT_EQ(0, lw_modunload("tdrv"));
    lw_halt();
    tdrv::reset();
}

// The driver's close frees what its procedures use: a put procedure still
// running on another thread ends before the close goes on.
TEST(FlowThreadedTest, CloseWaitsForAProcedureRunningOnAnotherThread)
{
    struct lw_boot_opts o = {};
    o.sched = LW_SCHED_THREADED;
    ASSERT_EQ(0, lw_boot(&o));
    ASSERT_EQ(0, lw_modload(&tdrv_module));
    ASSERT_EQ(0, lw_attach("tdrv", 0));
    lw_sh_t *sh = nullptr;
    ASSERT_EQ(0, lw_sh_open("/dev/tdrv", LW_FREAD | LW_FWRITE, lwt::root_cred(), &sh));
    std::atomic<int> phase{0}; /* 1: in the put procedure; 2: let it end */
    int closed_while_in_put = -1;
    tdrv::set_script([&](tdrv::Str &s, mblk_t *mp) {
        if (mp->b_datap->db_type != M_DATA)
            return false;
        phase = 1;
        while (phase.load() != 2)
            std::this_thread::yield();
        closed_while_in_put = s.closed;
        freemsg(mp);
        return true;
    });
    std::thread writer([&] {
        struct strbuf d = {0, 3, (char *)"abc"};
        EXPECT_EQ(0, lw_sh_putmsg(sh, nullptr, &d, 0, 0, nullptr));
    });
    while (phase.load() != 1)
        std::this_thread::yield();
    std::atomic<bool> returned{false};
    std::thread closer([&] {
        EXPECT_EQ(0, lw_sh_close(sh));
        returned = true;
    });
    /* Time enough for a close that does not wait to run the driver's close and return. */
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned.load()) << "close returned while a put procedure ran";
    phase = 2;
    writer.join();
    closer.join();
    EXPECT_EQ(0, closed_while_in_put);
    EXPECT_EQ(1, tdrv::last()->closed);
    EXPECT_EQ(0u, lw_mblk_outstanding());
    tdrv::set_script(nullptr);
    EXPECT_EQ(0, lw_modunload("tdrv"));
    lw_halt();
    tdrv::reset();
}

} // namespace
