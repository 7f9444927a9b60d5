/*
 * Kernel messages.
 *
 * cmn_err writes to the console:
 *   CE_CONT  the text as it is (a continuation or a trace);
 *   CE_NOTE  "NOTICE: " and the text;
 *   CE_WARN  "WARNING: " and the text;
 *   CE_PANIC "panic: " and the text, then the kernel stops (the process aborts,
 *            or the panic hook of <lw/kernel.h> is called).
 * As in SVR4, a text that starts with '!' goes only to the log (the console
 * buffer keeps it, the host's terminal does not see it) and '^' only to the
 * terminal; the marker itself is not written.  No newline is added: the
 * caller writes its own "\n".  Tests read the console buffer; the host copies
 * it to its log (lw_console_* in <lw/kernel.h>).
 */
#ifndef _SYS_CMN_ERR_H
#define _SYS_CMN_ERR_H

#include <stdarg.h>

#define CE_CONT   0
#define CE_NOTE   1
#define CE_WARN   2
#define CE_PANIC  3
#define CE_IGNORE 4

void cmn_err(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void vcmn_err(int level, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));
[[noreturn]] void panic(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#endif /* _SYS_CMN_ERR_H */
