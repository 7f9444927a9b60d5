// Locks and condition variables: reader/writer downgrade, waits on the
// deterministic kernel, and the debug ownership checks.
#include "harness.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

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
    // Starting at -1 tells a thread that never stored a result from a try that was refused, which
    // gives 0.
    int reader = -1, writer = -1;
    std::thread other([&] {
        reader = rw_tryenter(&rw, RW_READER);
        // The read hold has to go before the write try, or that try would be up against this
        // thread's own hold as well as the downgraded one.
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
    // The try comes from a second thread because the owner trying again would test recursion, not
    // exclusion. It is expected to get 0, so there is no hold to give back.
    std::thread t([&] { other_got = mutex_tryenter(&m); });
    t.join();
    EXPECT_EQ(0, other_got);
    mutex_exit(&m);
    mutex_destroy(&m);
}

/* Waits (really, briefly) until another thread has had time to block in a lock. */
void let_it_block()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

/* Spins until a writer waits for rw: new readers are then refused. */
void until_writer_waits(krwlock_t *rw)
{
    // The caller must hold rw as reader. That hold keeps the writer queued, and with a writer
    // inside, the try would fail at once and prove nothing. The loop also relies on rw_tryenter
    // refusing a thread that already reads, although rw_enter lets it in again.
    while (rw_tryenter(rw, RW_READER)) {
        rw_exit(rw);
        std::this_thread::yield();
    }
}

TEST_F(SyncTest, WaitingWriterGoesBeforeLaterReadersButNotBeforeAReaderAgain)
{
    krwlock_t rw;
    rw_init(&rw, "test rw", RW_DRIVER, nullptr);
    std::mutex om;
    std::string order;
    // The string has its own mutex: if rw let the later reader in early, it could append at the
    // same moment as the main thread.
    auto note = [&](char c) {
        std::lock_guard<std::mutex> g(om);
        order += c;
    };
    rw_enter(&rw, RW_READER);
    std::thread w([&] {
        rw_enter(&rw, RW_WRITER);
        note('W');
        rw_exit(&rw);
    });
    until_writer_waits(&rw);
    std::thread r([&] {
        rw_enter(&rw, RW_READER);
        note('R');
        rw_exit(&rw);
    });
    // Gives R time to queue behind W. If R had not tried yet, the order could come out as 1WR even
    // from a lock that lets readers overtake a waiting writer.
    let_it_block();
    /* This thread already reads: a waiting writer does not hold it back. */
    rw_enter(&rw, RW_READER);
    // Drops only the second hold. The first still keeps W out, so '1' is recorded before the last
    // rw_exit hands the lock over.
    rw_exit(&rw);
    note('1');
    rw_exit(&rw);
    w.join();
    r.join();
    EXPECT_EQ("1WR", order);
    EXPECT_FALSE(rw_lock_held(&rw));
    rw_destroy(&rw);
}

TEST_F(SyncTest, DowngradeWakesWaitingReadersAndKeepsAWaitingWriterOut)
{
    krwlock_t rw;
    rw_init(&rw, "test rw", RW_DRIVER, nullptr);
    /* Readers waiting for the writer get in as soon as it becomes a reader. */
    rw_enter(&rw, RW_WRITER);
    // Atomic because the three readers may be inside the lock together, so rw does not serialise
    // their increments.
    std::atomic<int> in{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; i++)
        readers.emplace_back([&] {
            rw_enter(&rw, RW_READER);
            in++;
            rw_exit(&rw);
        });
    let_it_block();
    EXPECT_EQ(0, in.load());
    rw_downgrade(&rw);
    for (auto &t : readers)
        t.join();
    EXPECT_EQ(3, in.load());
    // The readers have all left by now, so the hold seen here is this thread's own, kept through
    // the downgrade.
    EXPECT_TRUE(rw_read_locked(&rw));

    /* A writer waiting while the lock is downgraded stays out until the read hold goes. */
    rw_exit(&rw);
    rw_enter(&rw, RW_WRITER);
    std::atomic<bool> wrote{false};
    std::thread w([&] {
        rw_enter(&rw, RW_WRITER);
        wrote = true;
        rw_exit(&rw);
    });
    // until_writer_waits would not do here: the lock is held for writing, so a reader's try fails
    // whether or not w is queued yet.
    let_it_block();
    rw_downgrade(&rw);
    // A second pause, so that a writer wrongly woken by the downgrade has time to set wrote before
    // the check.
    let_it_block();
    EXPECT_FALSE(wrote.load());
    EXPECT_FALSE(rw_write_held(&rw));
    rw_exit(&rw);
    w.join();
    EXPECT_TRUE(wrote.load());
    rw_destroy(&rw);
}

TEST_F(SyncTest, TryUpgradeOnlyForTheSoleReaderWithNoWriterWaiting)
{
    krwlock_t rw;
    rw_init(&rw, "test rw", RW_DRIVER, nullptr);
    rw_enter(&rw, RW_READER);

    /* Another reader: not sole. */
    std::atomic<int> step{0};
    std::thread other([&] {
        rw_enter(&rw, RW_READER);
        step = 1;
        // Step works as a handshake: 1 says the second reader is in, 2 lets it leave. The upgrade
        // is thus tried while two readers surely hold the lock.
        while (step.load() != 2)
            std::this_thread::yield();
        rw_exit(&rw);
    });
    while (step.load() != 1)
        std::this_thread::yield();
    EXPECT_EQ(0, rw_tryupgrade(&rw));
    step = 2;
    other.join();

    /* A writer waits: it has the lock next, not the reader that would upgrade. */
    std::thread w([&] {
        rw_enter(&rw, RW_WRITER);
        rw_exit(&rw);
    });
    until_writer_waits(&rw);
    EXPECT_EQ(0, rw_tryupgrade(&rw));
    // A refused upgrade leaves the read hold as it was, so the caller still owes one rw_exit, and
    // w gets in only after it.
    EXPECT_TRUE(rw_read_locked(&rw));
    rw_exit(&rw);
    w.join();

    /* Sole reader, nobody waiting: it becomes the writer and keeps readers out. */
    rw_enter(&rw, RW_READER);
    ASSERT_EQ(1, rw_tryupgrade(&rw));
    EXPECT_TRUE(rw_write_held(&rw));
    int reader = -1;
    std::thread r([&] { reader = rw_tryenter(&rw, RW_READER); });
    r.join();
    EXPECT_EQ(0, reader);
    rw_exit(&rw);
    EXPECT_FALSE(rw_lock_held(&rw));
    rw_destroy(&rw);
}

/*
 * Threads hammering one lock: every increment made under it survives (the
 * mutex excludes, spinning or sleeping) and nobody sleeps for ever (no
 * wake-up of the reader lock is lost).
 */
TEST_F(SyncTest, ContendedLocksExcludeAndAlwaysWake)
{
    kmutex_t m;
    krwlock_t rw;
    mutex_init(&m, "test mutex", MUTEX_DRIVER, nullptr);
    rw_init(&rw, "test rw", RW_DRIVER, nullptr);
    const int threads = 4, rounds = 20000;
    // Plain longs on purpose: only the locks protect them, so a failure to exclude can show up as
    // a lost increment in the totals.
    long counted = 0, written = 0;
    std::atomic<int> torn{0};
    std::vector<std::thread> v;
    for (int t = 0; t < threads; t++)
        v.emplace_back([&, t] {
            for (int i = 0; i < rounds; i++) {
                mutex_enter(&m);
                counted++;
                mutex_exit(&m);
                // Each thread writes in one round of eight, and t shifts which one: thread 0 at i
                // = 0, 8, ..., thread 1 at i = 7, 15, .... As 20000 is a multiple of 8, that is
                // 2500 writes per thread whatever the shift, 10000 in all.
                if ((i + t) % 8 == 0) {
                    rw_enter(&rw, RW_WRITER);
                    long w0 = written;
                    written = w0 + 1;
                    rw_exit(&rw);
                } else {
                    rw_enter(&rw, RW_READER);
                    long a = written;
                    if (a != written)
                        torn++;
                    rw_exit(&rw);
                }
            }
        });
    for (auto &t : v)
        t.join();
    EXPECT_EQ((long)threads * rounds, counted);
    EXPECT_EQ((long)threads * rounds / 8, written);
    EXPECT_EQ(0, torn.load());
    EXPECT_FALSE(rw_lock_held(&rw));
    rw_destroy(&rw);
    mutex_destroy(&m);
}

// What a waiter shares with wake(): m guards flag, and flag records that the signal was sent. The
// test must initialise m and cv before handing the record over.
struct Waker {
    kmutex_t m;
    kcondvar_t cv;
    bool flag = false;
};

// Takes a void pointer so that it can serve both as a timeout callout and as deferred work. It
// enters the mutex itself, so it can finish only once the waiter has released m inside its wait.
void wake(void *arg)
{
    Waker *w = static_cast<Waker *>(arg);
    mutex_enter(&w->m);
    // Set under the mutex and before the signal, so a waiter that tests flag with m held either
    // sees it or is already waiting.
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
    // The wait returns with the mutex held again even when it times out, which is why the next
    // wait needs no new mutex_enter.
    EXPECT_EQ(-1, cv_reltimedwait(&w.cv, &w.m, 50)) << "nobody signals it";
    EXPECT_EQ(50, lw_now());
    /* A callout due before the deadline signals it: the wait ends then. */
    timeout(wake, &w, 20);
    // The clock stands at 50, so the callout is due at 70 and the deadline is 150. The wait must
    // end at 70 with a positive result, not run on to 150.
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
    // No other thread exists to signal, so the test finishes only if cv_wait itself runs this
    // queued call.
    lw_defer(wake, &w, nullptr);
    mutex_enter(&w.m);
    // Testing flag first also covers work that ran before the wait: the signal would be gone, but
    // flag would keep the thread from sleeping.
    while (!w.flag)
        cv_wait(&w.cv, &w.m);
    mutex_exit(&w.m);
    cv_destroy(&w.cv);
    mutex_destroy(&w.m);
}

#ifdef LW_DEBUG
// Each misuse runs in the child process of a death test, so the aborted kernel state never reaches
// the next case. The message is matched as a regular expression against what the child prints to
// its error output.
TEST(SyncDeathTest, DebugBuildsCatchLockMisuse)
{
    struct Case {
        const char *name;
        // A plain function pointer, so the lambdas in the table cannot capture anything and each
        // declares its own locks.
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
             // This first pass establishes the order alpha, then beta. Both are released before
             // the reverse pass, so one thread alone could not deadlock here: it is the order that
             // gets caught, not a real block.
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
             // This test has no fixture to boot the kernel, so the case does it before waiting.
             lw_boot(nullptr);
             mutex_init(&m, "m", MUTEX_DRIVER, nullptr);
             cv_init(&cv, "lonely", CV_DRIVER, nullptr);
             // With the mutex properly held, the ownership check passes. No work is queued and no
             // callout is set, so nothing is left that could signal.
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
