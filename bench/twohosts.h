/*
 * What the two-host benchmarks share: host A is the benchmark's own process,
 * host B an lwhost child of it.  Included by one source of each benchmark
 * binary: it defines the binary's malloc counter.
 */
#ifndef LW_BENCH_TWOHOSTS_H
#define LW_BENCH_TWOHOSTS_H

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

/* Every heap allocation of this process, operator new included (it calls malloc). */
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
}

inline std::atomic<uint64_t> Allocs{0};

extern "C" void *malloc(size_t n)
{
    Allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
extern "C" void *calloc(size_t n, size_t k)
{
    Allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, k);
}
extern "C" void *realloc(void *p, size_t n)
{
    Allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
extern "C" void free(void *p)
{
    __libc_free(p);
}

namespace
{

pid_t B_pid; /* host B while it runs: stopped by its pid when this process dies */

[[noreturn]] void die(const std::string &why)
{
    fprintf(stderr, "%s: %s\n", program_invocation_short_name, why.c_str());
    exit(1);
}

void kill_b()
{
    if (B_pid > 0)
        kill(B_pid, SIGTERM);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

/* A command against a host's socket: its output, standard error included. */
std::string host_cmd(const std::string &sock, const std::string &cmd, int *status = nullptr)
{
    std::string full = "LINKWEAVE_HOST=" + sock + " " + cmd + " 2>&1";
    FILE *p = popen(full.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while (p != nullptr && (n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    int rc = p != nullptr ? pclose(p) : -1;
    if (status != nullptr)
        *status = rc;
    return out;
}

/* Host B: an lwhost in the foreground of a child that dies with us; returns once it serves. */
pid_t start_b(const std::string &dir, const std::string &conf)
{
    std::string path = dir + "/b.conf";
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr)
        die("cannot write " + path);
    fputs(conf.c_str(), f);
    fclose(f);
    int pfd[2];
    if (pipe(pfd) < 0)
        die("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        dup2(pfd[1], 3);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        execl(LW_BIN_LWHOST, "lwhost", "-F", "-r", "3", path.c_str(), (char *)nullptr);
        _exit(127);
    }
    close(pfd[1]);
    char buf[256] = {0};
    ssize_t r = read(pfd[0], buf, sizeof(buf) - 1);
    close(pfd[0]);
    if (r <= 0 || strncmp(buf, "ready", 5) != 0)
        die(std::string("host B did not start: ") + buf);
    B_pid = pid;
    return pid;
}

/* Links of the host's aggregation that collect and distribute. */
int links_ready(const std::string &sock)
{
    std::string out = host_cmd(sock, LW_BIN_AGGCFG " -conf lacp");
    int ok = 0;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t eol = out.find('\n', pos);
        std::string line =
            out.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
        pos = eol == std::string::npos ? out.size() : eol + 1;
        char w[10][32];
        if (line.compare(0, 3, "znd") == 0 &&
            sscanf(line.c_str(), "%31s %31s %31s %31s %31s %31s %31s %31s %31s %31s", w[0], w[1],
                   w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9]) == 10 &&
            strcmp(w[3], "syn") == 0 && strcmp(w[6], "enb") == 0)
            ok++;
    }
    return ok;
}

} // namespace

#endif /* LW_BENCH_TWOHOSTS_H */
