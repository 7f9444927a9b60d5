/*
 * aggcfg: the utilities that both modes of the command use, and the
 * process-wide flags of the head-instance mode.
 */
#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <lwuser.h>

#include "aggcfg.h"

/*
 * Quiet DLPI mismatch.  The head-instance run over all devices increments
 * Cflag and ppa_use; the key-mode member attach sets all three to 1.
 */
int Cflag = 0;
int Dflag = 0;
int ppa_use = 0;

/*
 * Strict decimal conversion of a number of the command line.  The digits
 * are summed in 64 bits and the sum is held at 2^32 once it passes it, so
 * that no text, however long, wraps around into a value that looks valid.
 * A number beyond INT32_MAX is refused showing the value a 32-bit word
 * holds (negative below 2^32, INT32_MIN from there on).
 */
int getvalue(const char *s)
{
    const uint64_t cap = uint64_t{1} << 32;
    uint64_t v = 0;
    const char *p;

    for (p = s; *p != '\0'; p++) {
        if (*p < '0' || *p > '9')
            tr_usage();
    }
    for (p = s; *p != '\0'; p++) {
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        if (v > cap)
            v = cap;
    }
    if (v > INT32_MAX) {
        int32_t shown = v < cap ? static_cast<int32_t>(static_cast<uint32_t>(v)) : INT32_MIN;
        fail(0, "getvalue: invalid vlaue %d\n", shown);
    }
    return static_cast<int>(v);
}

void fail(int errflag, const char *fmt, ...)
{
    int saved = errno;
    va_list ap;

    fprintf(stderr, "%s: ", cmdname);
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    if (errflag != 0)
        fprintf(stderr, ": %s", strerror(saved));
    fprintf(stderr, "\n");
    exit(2);
}

void tr_zalloc(void **pp, size_t size, int freefirst)
{
    if (freefirst != 0 && *pp != nullptr) {
        free(*pp);
        *pp = nullptr;
    }
    /* A zero size still gets a block of its own, so that success is never null. */
    *pp = calloc(1, size != 0 ? size : 1);
    if (*pp == nullptr)
        fail(1, "malloc failed");
}

/*
 * Insertion sort into a work array; every earlier value equal to the one
 * being inserted is met on its way down and reported, so a value given n
 * times is reported once for each pair it forms with an earlier copy.
 */
void tr_dup_members(int count, const int *members)
{
    void *work = nullptr;
    int *sorted;
    int dups = 0;

    if (count <= 0)
        return;
    tr_zalloc(&work, static_cast<size_t>(count) * sizeof(int), 0);
    sorted = static_cast<int *>(work);
    for (int i = 0; i < count; i++) {
        int v = members[i];
        int j = i;

        while (j > 0 && sorted[j - 1] >= v) {
            if (sorted[j - 1] == v) {
                fprintf(stderr, "duplicate members(%d)\n", v);
                dups++;
            }
            sorted[j] = sorted[j - 1];
            j--;
        }
        sorted[j] = v;
    }
    free(work);
    if (dups != 0)
        fail(0, "invalid members(duplicate members found)");
}

int tr_pdisplay = 0;

/* The machine's date and time, without the weekday, on stderr. */
void tr_pruptime(void)
{
    time_t now = lw_time(nullptr);
    const char *text = ctime(&now);

    if (text != nullptr && strlen(text) > 4)
        fputs(text + 4, stderr);
}

void tr_prshead1(void)
{
    tr_pruptime();
    printf("%-6.6s", "Name");
    printf(" %-12.12s %-6.6s", "Ipkts", "Ierrs");
    printf(" %-12.12s %-6.6s", "Opkts", "Oerrs");
    printf(" %-7.7s %-6.6s", "Collis", "Crc");
    printf(" %7.7s", "%Ipkts");
    printf(" %7.7s\n", "%Opkts");
    printf("%-6.6s", "----");
    printf(" %-12.12s %-6.6s", "-----", "-----");
    printf(" %-12.12s %-6.6s", "-----", "-----");
    printf(" %-7.7s %-6.6s", "------", "---");
    printf(" %7.7s", "------");
    printf(" %7.7s", "------");
}

void tr_prshead2(void)
{
    tr_pruptime();
    printf("%-6.6s", "Name");
    printf("%-12.12s%-12.12s", "Ipkts", "Opkts");
    printf("%-12.12s%-12.12s", "Ibytes", "Obytes");
    printf("%8.8s", "%Ipkts");
    printf("%8.8s", "%Opkts");
    printf("%8.8s", "%Ibytes");
    printf("%8.8s\n", "%Obytes");
    printf("%-6.6s", "----");
    printf("%-12.12s%-12.12s", "-----", "-----");
    printf("%-12.12s%-12.12s", "------", "------");
    printf("%8.8s", "------");
    printf("%8.8s", "------");
    printf("%8.8s", "-------");
    printf("%8.8s", "-------");
}
