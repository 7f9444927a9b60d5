// Perimeters and callouts: queued entry instead of re-entry, callout order,
// cancelled callouts, delay on the virtual clock.
#include "harness.h"
#include "tdrv.h"
#include "tmux.h"

#include <sys/ddi.h>
#include <sys/dlpi.h>

#include <thread>

namespace
{

// Checks that work arriving at a perimeter someone already holds is queued and run later, never
// nested inside the holder, and that callouts keep their order on a clock the test moves by hand.
// SetUp links a tdrv stream beneath a tmux control stream. inside() then runs a test's function in
// tmux's put procedure, where it can arm callouts, let time pass or start a thread while the
// perimeter is held. The order of events is read from tmux::state() and from counters the callouts
// change.
class PerimTest : public lwt::Kernel
{
  protected:
    void SetUp() override
    {
        lwt::Kernel::SetUp();
        ASSERT_EQ(0, lwt::load_attach(&tdrv_module));
        ASSERT_EQ(0, lwt::load_attach(&tmux_module));
        ASSERT_EQ(0, ctl.open("/dev/tmux"));
        ASSERT_EQ(0, lower.open("/dev/tdrv"));
        ASSERT_EQ(0, ctl.plink(lower, &muxid));
    }
    void TearDown() override
    {
        // The link is persistent and would survive the closing of ctl, so it is undone here while
        // the kernel still runs.
        if (ctl.is_open()) {
            EXPECT_EQ(0, ctl.punlink(MUXID_ALL));
        }
        lwt::Kernel::TearDown();
    }
    /* Runs fn inside tmux's perimeter, from its upper write put procedure. */
    void inside(std::function<void(queue_t *)> fn)
    {
        // The function runs in the course of the putmsg below, so callers may capture their locals
        // by reference.
        tmux::state().on_ctl = std::move(fn);
        uint32_t run = tmux::TMUX_RUN;
        ASSERT_EQ(0, ctl.putmsg(&run, 4, nullptr, -1));
    }
    lwt::Stream ctl, lower;
    int muxid = 0;
};

TEST_F(PerimTest, AnswerFromBelowWhilePutProcedureRunsIsQueuedNotNested)
{
    tmux::state().log.clear();
    dl_info_req_t req = {DL_INFO_REQ};
    /* tmux passes it down; tdrv answers up at once, into tmux's lower read side. */
    ASSERT_EQ(0, ctl.putmsg(&req, sizeof req, nullptr, -1, RS_HIPRI));
    EXPECT_EQ(0, tmux::state().nested);
    // A nested answer would put "lrput" before "uwput end".
    EXPECT_EQ(std::vector<std::string>({"uwput", "uwput end", "lrput", "lrput end"}),
              tmux::state().log);
    EXPECT_EQ((uint32_t)DL_INFO_ACK, ctl.getmsg().prim());
}

void count_up(void *arg)
{
    ++*static_cast<int *>(arg);
}

std::vector<int> Fired;
void note(void *arg)
{
    // The argument is the number itself, carried in the pointer and never dereferenced.
    Fired.push_back((int)(intptr_t)arg);
}

TEST_F(PerimTest, CalloutsFireInDeadlineOrderTiesInArmingOrder)
{
    Fired.clear();
    inside([](queue_t *) {
        timeout(note, (void *)3, 30);
        timeout(note, (void *)1, 10);
        timeout(note, (void *)2, 10);
        timeout(note, (void *)4, 31);
    });
    // At tick 9 nothing is due. Tick 10 fires 1 and 2 in arming order, though 3 was armed before
    // them. The last 21 ticks reach 31, which brings 3 at 30 and 4 at 31.
    lwt::advance(9);
    EXPECT_TRUE(Fired.empty());
    lwt::advance(1);
    EXPECT_EQ(std::vector<int>({1, 2}), Fired);
    lwt::advance(21);
    EXPECT_EQ(std::vector<int>({1, 2, 3, 4}), Fired);
}

TEST_F(PerimTest, UntimeoutOfAPendingCalloutReturnsTheTicksLeft)
{
    int n = 0;
    timeout_id_t id = nullptr;
    inside([&](queue_t *) { id = timeout(count_up, &n, 50); });
    lwt::advance(20);
    // Armed for 50 ticks with 20 gone, so 30 are left.
    EXPECT_EQ(30, untimeout(id));
    EXPECT_EQ(-1, untimeout(id)) << "gone";
    lwt::advance(100);
    EXPECT_EQ(0, n);
}

TEST_F(PerimTest, CalloutOfAHeldPerimeterIsQueuedAndOnceCancelledNeverRuns)
{
    int ran = 0, ran_inside = -1;
    clock_t untimeout_result = 99;
    inside([&](queue_t *) {
        timeout_id_t id = timeout(count_up, &ran, 1);
        delay(2); /* time passes; the callout finds the perimeter held and is queued */
        ran_inside = ran;
        untimeout_result = untimeout(id);
    });
    EXPECT_EQ(0, ran_inside) << "a callout never runs inside the perimeter's holder";
    // 0, not -1: the deadline at tick 1 has passed, but the callout was still queued and could be
    // cancelled.
    EXPECT_EQ(0, untimeout_result);
    EXPECT_EQ(0, ran) << "the cancelled callout was dropped";
    EXPECT_EQ(2, lw_now());
}

TEST_F(PerimTest, CalloutQueuedOnAHeldPerimeterRunsWhenTheHolderLeaves)
{
    int ran = 0, ran_inside = -1;
    inside([&](queue_t *) {
        timeout(count_up, &ran, 1);
        delay(5);
        ran_inside = ran;
    });
    EXPECT_EQ(0, ran_inside);
    // No further advance is needed: the queued callout has run by the time inside() returns.
    EXPECT_EQ(1, ran);
}

TEST_F(PerimTest, PutFromAnotherThreadWhileHeldIsQueuedForTheHolder)
{
    size_t log_inside = 0;
    inside([&](queue_t *) {
        std::thread other([&] {
            dl_info_req_t req = {DL_INFO_REQ};
            /* Does not wait for the perimeter: the message is queued on it. */
            EXPECT_EQ(0, ctl.putmsg(&req, sizeof req, nullptr, -1, RS_HIPRI));
        });
        // Joining while the perimeter is held would hang forever if the other thread's putmsg
        // waited for it.
        other.join();
        log_inside = tmux::state().log.size();
    });
    auto &log = tmux::state().log;
    ASSERT_LT(log_inside, log.size());
    // The last entry seen inside is the holder's own start; its "uwput end" and the queued put
    // come later.
    EXPECT_EQ("uwput", log[log_inside - 1]) << "nothing else ran while the holder was inside";
    EXPECT_EQ(0, tmux::state().nested);
    EXPECT_EQ((uint32_t)DL_INFO_ACK, ctl.getmsg().prim()) << "the queued put ran afterwards";
}

} // namespace
