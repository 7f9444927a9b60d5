// Locks and condition variables: reader/writer downgrade, waits on the
// deterministic kernel, and the debug ownership checks.
#include "harness.h"

#include <thread>

#include <sys/ddi.h>
#include <sys/ksynch.h>

namespace
{

using SyncTest = lwt::Kernel;

TEST_F(SyncTest, DowngradedWriterLetsReadersInButNotWriters)
{
    krwlock_t rw;
    rw_init(&rw, "test rw", RW_DRIVER, nullptr);
    rw_enter(&rw, RW_WRITER);
    EXPECT_TRUE(rw_write_held(&rw));
    rw_downgrade(&rw);
    EXPECT_FALSE(rw_write_held(&rw));
    EXPECT_TRUE(rw_read_locked(&rw));
    int reader = -1, writer = -1;
    std::thread other([&] {
        reader = rw_tryenter(&rw, RW_READER);
        if (reader)
            rw_exit(&rw);
        writer = rw_tryenter(&rw, RW_WRITER);
    });
    other.join();
    EXPECT_EQ(1, reader);
    EXPECT_EQ(0, writer);
    rw_exit(&rw);
    EXPECT_FALSE(rw_lock_held(&rw));
    rw_destroy(&rw);
}

TEST_F(SyncTest, MutexOwnership)
{
    kmutex_t m;
    mutex_init(&m, "test mutex", MUTEX_DRIVER, nullptr);
    EXPECT_FALSE(mutex_owned(&m));
    mutex_enter(&m);
    EXPECT_TRUE(mutex_owned(&m));
    int other_got = -1;
    std::thread t([&] { other_got = mutex_tryenter(&m); });
    t.join();
    EXPECT_EQ(0, other_got);
    mutex_exit(&m);
    mutex_destroy(&m);
}

struct Waker {
    kmutex_t m;
    kcondvar_t cv;
    bool flag = false;
};

void wake(void *arg)
{
    Waker *w = static_cast<Waker *>(arg);
    mutex_enter(&w->m);
    w->flag = true;
    cv_signal(&w->cv);
    mutex_exit(&w->m);
}

TEST_F(SyncTest, TimedWaitOnTheDeterministicKernelLetsTimePassToItsDeadline)
{
    Waker w;
    mutex_init(&w.m, nullptr, MUTEX_DRIVER, nullptr);
    cv_init(&w.cv, nullptr, CV_DRIVER, nullptr);
    mutex_enter(&w.m);
    EXPECT_EQ(-1, cv_reltimedwait(&w.cv, &w.m, 50)) << "nobody signals it";
    EXPECT_EQ(50, lw_now());
    /* A callout due before the deadline signals it: the wait ends then. */
    timeout(wake, &w, 20);
    clock_t r = cv_reltimedwait(&w.cv, &w.m, 100);
    EXPECT_GT(r, 0);
    EXPECT_TRUE(w.flag);
    EXPECT_EQ(70, lw_now());
    mutex_exit(&w.m);
    cv_destroy(&w.cv);
    mutex_destroy(&w.m);
}

TEST_F(SyncTest, WaitRunsQueuedWorkThatSignals)
{
    Waker w;
    mutex_init(&w.m, nullptr, MUTEX_DRIVER, nullptr);
    cv_init(&w.cv, nullptr, CV_DRIVER, nullptr);
    lw_defer(wake, &w, nullptr);
    mutex_enter(&w.m);
    while (!w.flag)
        cv_wait(&w.cv, &w.m);
    mutex_exit(&w.m);
    cv_destroy(&w.cv);
    mutex_destroy(&w.m);
}

#ifdef LW_DEBUG
TEST(SyncDeathTest, DebugBuildsCatchLockMisuse)
{
    struct Case {
        const char *name;
        void (*misuse)();
        const char *message;
    } cases[] = {
        {"exit by a non-owner",
         [] {
             static kmutex_t m;
             mutex_init(&m, "victim", MUTEX_DRIVER, nullptr);
             mutex_exit(&m);
         },
         "mutex_exit: mutex victim is not held"},
        {"recursive enter",
         [] {
             static kmutex_t m;
             mutex_init(&m, "victim", MUTEX_DRIVER, nullptr);
             mutex_enter(&m);
             mutex_enter(&m);
         },
         "recursive entry of mutex victim"},
        {"cv_wait without the mutex",
         [] {
             static kmutex_t m;
             static kcondvar_t cv;
             mutex_init(&m, "victim", MUTEX_DRIVER, nullptr);
             cv_init(&cv, nullptr, CV_DRIVER, nullptr);
             cv_wait(&cv, &m);
         },
         "cv_wait: mutex victim is not held"},
        {"rw_exit of a lock not held",
         [] {
             static krwlock_t rw;
             rw_init(&rw, "victim", RW_DRIVER, nullptr);
             rw_exit(&rw);
         },
         "rw_exit: lock victim is not held"},
        {"lock order inversion",
         [] {
             static kmutex_t a, b;
             mutex_init(&a, "alpha", MUTEX_DRIVER, nullptr);
             mutex_init(&b, "beta", MUTEX_DRIVER, nullptr);
             mutex_enter(&a);
             mutex_enter(&b);
             mutex_exit(&b);
             mutex_exit(&a);
             mutex_enter(&b);
             mutex_enter(&a);
         },
         "lock order: alpha taken while holding beta"},
        {"cv_wait nobody can signal",
         [] {
             static kmutex_t m;
             static kcondvar_t cv;
             lw_boot(nullptr);
             mutex_init(&m, "m", MUTEX_DRIVER, nullptr);
             cv_init(&cv, "lonely", CV_DRIVER, nullptr);
             mutex_enter(&m);
             cv_wait(&cv, &m);
         },
         "cv_wait on lonely can never be woken"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(c.misuse(), c.message);
    }
}
#endif

} // namespace
