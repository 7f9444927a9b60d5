/*
 * The emulated kernel's calls to Linux, all in one place: threads, clocks,
 * locks and console writes.  Every other file of platform/kernel reaches the
 * host system only through this header (memory comes from the C++
 * allocator, which never blocks for long and is not listed).  Each call says
 * whether it may block the calling thread, so that a reader can tell which
 * kernel calls may sleep.
 *
 * Only platform/kernel includes this.
 */
#ifndef LW_HOSTCALLS_H
#define LW_HOSTCALLS_H

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <thread>

#include <pthread.h>

namespace lwk::host
{

/*
 * Threads.  thread_start never blocks; joining (Thread::join) blocks until
 * the thread has returned.  self names the calling thread (never blocks).
 */
using Thread = std::thread;
using ThreadId = std::thread::id;
template <typename Fn> inline Thread thread_start(Fn fn)
{
    return std::thread(fn);
}
inline ThreadId self()
{
    return std::this_thread::get_id();
}

/*
 * The kernel's own locks (K.mu and the leaf locks of memory, messages, the
 * console and kstats): lock may block while another thread holds it.
 * CondVar::wait blocks until notified; wait_for and wait_until also end
 * when their time passes.  notify_* never block.
 */
using Mutex = std::mutex;
using CondVar = std::condition_variable;

/*
 * What kmutex_t, krwlock_t and kcondvar_t sleep on (POSIX threads).
 * raw_lock blocks while another thread holds the mutex; raw_trylock and
 * raw_unlock never block.  raw_wait blocks until signalled (or spuriously)
 * with the mutex dropped; raw_timedwait also ends at abs_mono_ns on the
 * monotonic clock (ETIMEDOUT).  Signal and broadcast never block.
 */
using RawMutex = pthread_mutex_t;
using RawCond = pthread_cond_t;
inline void raw_init(RawMutex *m)
{
    pthread_mutex_init(m, nullptr);
}
inline void raw_destroy(RawMutex *m)
{
    pthread_mutex_destroy(m);
}
inline void raw_lock(RawMutex *m)
{
    pthread_mutex_lock(m);
}
inline bool raw_trylock(RawMutex *m)
{
    return pthread_mutex_trylock(m) == 0;
}
inline void raw_unlock(RawMutex *m)
{
    pthread_mutex_unlock(m);
}
void raw_init(RawCond *c); /* timed waits on the monotonic clock */
inline void raw_destroy(RawCond *c)
{
    pthread_cond_destroy(c);
}
inline void raw_wait(RawCond *c, RawMutex *m)
{
    pthread_cond_wait(c, m);
}
int raw_timedwait(RawCond *c, RawMutex *m, int64_t abs_mono_ns);
inline void raw_signal(RawCond *c)
{
    pthread_cond_signal(c);
}
inline void raw_broadcast(RawCond *c)
{
    pthread_cond_broadcast(c);
}

/* A pause for a spinning thread (a CPU hint; never blocks). */
inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

/*
 * Clocks; none blocks.  mono_ns: the monotonic clock (lbolt on the real
 * clock, timed waits); wall_time: the time of day, in seconds and in
 * microseconds.
 */
int64_t mono_ns();
time_t wall_time();
void wall_time_us(int64_t *sec, int64_t *usec);

/* Sleeps the calling thread for ns nanoseconds (blocks). */
void sleep_ns(int64_t ns);

/* Writes text to the terminal (standard error); may block on the terminal. */
void console_write(const char *text);

/* Ends the process after a panic (never returns). */
[[noreturn]] void abort_process();

} // namespace lwk::host

#endif /* LW_HOSTCALLS_H */
