/*
 * The kernel's calls to Linux (hostcalls.h) that are not inline there:
 * timed waits, clocks, sleeping and the terminal.
 */
#include "hostcalls.h"

#include <sys/time.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace lwk::host
{

// Wraps POSIX threads, the C++ clocks and standard error for the kernel, with conditions
// initialised on the monotonic clock so that their timed waits take the same kind of absolute time
// that mono_ns returns and do not shift when the time of day is set.
void raw_init(RawCond *c)
{
    pthread_condattr_t a;
    pthread_condattr_init(&a);
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    pthread_cond_init(c, &a);
    pthread_condattr_destroy(&a);
}

int raw_timedwait(RawCond *c, RawMutex *m, int64_t abs_mono_ns)
{
    struct timespec ts;
    // Splits the deadline: 2500000000 ns becomes 2 s and 500000000 ns, which keeps tv_nsec below
    // one second.
    ts.tv_sec = abs_mono_ns / 1000000000;
    ts.tv_nsec = abs_mono_ns % 1000000000;
    return pthread_cond_timedwait(c, m, &ts);
}

int64_t mono_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

time_t wall_time()
{
    return std::time(nullptr);
}

void wall_time_us(int64_t *sec, int64_t *usec)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    *sec = tv.tv_sec;
    *usec = tv.tv_usec;
}

void sleep_ns(int64_t ns)
{
    std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
}

void console_write(const char *text)
{
    std::fputs(text, stderr);
}

void abort_process()
{
    std::abort();
}

} // namespace lwk::host
