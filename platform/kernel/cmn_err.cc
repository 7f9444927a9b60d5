/*
 * cmn_err and the console: every message is kept in a buffer that tests and
 * the host read, optionally echoed to stderr and handed to the host's hook.
 * Also the kernel's loud failures: panic and "a blocking call can never
 * complete".
 */
#include "kern.h"

#include <sys/cmn_err.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace lwk
{
namespace
{

/* The console keeps at most this much; older text is dropped first. */
constexpr size_t CONSOLE_MAX = 4u << 20;

host::Mutex Cmu; /* guards the buffer and the hook (leaf lock) */
std::string Console;
lw_console_hook_t Chook = nullptr;
void *Chook_arg = nullptr;
bool Cecho = false;

// The hook and its argument are copied under Cmu but called after the lock is released, so a hook
// can itself call cmn_err or lw_console_read, both of which take Cmu.
void console_write(int level, const char *text, bool to_log, bool to_term)
{
    lw_console_hook_t hook;
    void *arg;
    {
        std::lock_guard<host::Mutex> g(Cmu);
        if (to_log) {
            Console += text;
            // Going over the limit cuts the text back to half of it, so the costly shift of the
            // buffer is not repeated on the next message. At 4194305 bytes, 2097153 are erased
            // from the front and the newest 2097152 stay.
            if (Console.size() > CONSOLE_MAX)
                Console.erase(0, Console.size() - CONSOLE_MAX / 2);
        }
        hook = Chook;
        arg = Chook_arg;
        if (Cecho && to_term)
            host::console_write(text);
    }
    // Text that is kept out of the log is kept from the hook as well.
    if (hook != nullptr && to_log)
        hook(level, text, arg);
}

} // namespace

void console_reset()
{
    std::lock_guard<host::Mutex> g(Cmu);
    Console.clear();
}

// Leaves through host::abort_process even when the panic hook returns. The hook gets the bare
// message, without the "panic: " prefix and newline that the console line carries, cut to 1023
// characters.
void kpanic(const char *fmt, ...)
{
    char msg[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    std::string line = std::string("panic: ") + msg + "\n";
    // Terminal output is off here because the next call writes the line whatever the echo setting
    // is; with echo on it would otherwise appear twice.
    console_write(CE_PANIC, line.c_str(), true, false);
    host::console_write(line.c_str());
    if (K.panic_hook != nullptr)
        K.panic_hook(msg, K.panic_arg);
    host::abort_process();
}

void kstuck(const char *what)
{
    char msg[512];
    clock_t next = lw_next_callout();
    if (next >= 0)
        std::snprintf(msg, sizeof msg,
                      "%s can never complete: the kernel is quiescent and its answer has not "
                      "come (lbolt %ld; next callout due at %ld: move time to get there)",
                      what, (long)lw_now(), (long)next);
    else
        std::snprintf(msg, sizeof msg,
                      "%s can never complete: the kernel is quiescent, no callout is pending "
                      "and its answer has not come",
                      what);
    // With a hook installed this function returns, so callers must cope with coming back from it;
    // without one it ends in kpanic.
    if (K.stuck_hook != nullptr) {
        K.stuck_hook(msg, K.stuck_arg);
        return;
    }
    kpanic("%s", msg);
}

} // namespace lwk

using namespace lwk;

// A leading '!' or '^' is looked for after formatting and stripped before the level prefix goes
// on, so "!disk" at CE_WARN is logged as "WARNING: disk" and not echoed.
void vcmn_err(int level, const char *fmt, va_list ap)
{
    char buf[2048];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    const char *text = buf;
    bool to_log = true, to_term = true;
    /* '!' : log only; '^' : terminal only. */
    if (*text == '!') {
        to_term = false;
        text++;
    } else if (*text == '^') {
        to_log = false;
        text++;
    }
    switch (level) {
    case CE_CONT:
        console_write(level, text, to_log, to_term);
        break;
    case CE_NOTE:
        console_write(level, (std::string("NOTICE: ") + text).c_str(), to_log, to_term);
        break;
    case CE_WARN:
        console_write(level, (std::string("WARNING: ") + text).c_str(), to_log, to_term);
        break;
    // No break is needed, since kpanic does not come back. The '!' and '^' routing has no effect
    // on a panic.
    case CE_PANIC:
        kpanic("%s", text);
    case CE_IGNORE:
        break;
    default:
        console_write(level, text, to_log, to_term);
        break;
    }
}

void cmn_err(int level, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vcmn_err(level, fmt, ap);
    va_end(ap);
}

void panic(const char *fmt, ...)
{
    char msg[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    kpanic("%s", msg);
}

// Copies from the oldest text and consumes nothing. The result is the full length held, not the
// number copied: with 10 bytes held and len 4, buf gets 3 bytes and a NUL and 10 is returned. A
// null buf just asks for the size.
size_t lw_console_read(char *buf, size_t len)
{
    std::lock_guard<host::Mutex> g(Cmu);
    if (buf != nullptr && len > 0) {
        size_t n = Console.size() < len - 1 ? Console.size() : len - 1;
        std::memcpy(buf, Console.data(), n);
        buf[n] = '\0';
    }
    return Console.size();
}

void lw_console_clear(void)
{
    console_reset();
}

void lw_console_set_hook(lw_console_hook_t hook, void *arg)
{
    std::lock_guard<host::Mutex> g(Cmu);
    Chook = hook;
    Chook_arg = arg;
}

void lw_console_set_echo(int on)
{
    std::lock_guard<host::Mutex> g(Cmu);
    Cecho = on != 0;
}

void lw_set_panic_hook(lw_fail_hook_t hook, void *arg)
{
    K.panic_hook = hook;
    K.panic_arg = arg;
}

void lw_set_stuck_hook(lw_fail_hook_t hook, void *arg)
{
    K.stuck_hook = hook;
    K.stuck_arg = arg;
}
