/*
 * aggcfg -run files: the command's own code runs the file's lines, in this
 * process, against a machine booted here (key mode and, on this SPARC
 * machine, head-instance mode with zna and znb), through the host's
 * dispatcher as one client process.
 *
 * The command ends itself with exit(): in this target exit() (and the
 * atexit hooks the command registers) are wrapped at link time, so that an
 * exit runs the hooks and comes back here, as the command's process would
 * end.  A display that never ends by itself (an interval) is ended after a
 * minute of the machine's time, as an operator's interrupt would end it.
 * Then the process goes, what it left behind on purpose is undone, and the
 * machine must halt clean.  Files the command left open (the -run file of a
 * command that exits from within it) are closed, as a process's end closes
 * them; fopen and fclose are wrapped to know them.
 *
 * The command frees nothing before it exits, by design: this target runs
 * without the process's own leak check (__asan_default_options); the kernel's check
 * of every module's memory at the halt is what counts.
 */
#include "fuzz_machine.h"

#include "lwtransport.h"
#include "lwuser.h"

#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "aggcfg.h"

int lw_ifconfig_main(int argc, char **argv);

extern "C" {
void __real_exit(int status) __attribute__((noreturn));
int __real_atexit(void (*fn)(void));
void __wrap_exit(int status) __attribute__((noreturn));
int __wrap_atexit(void (*fn)(void));
FILE *__real_fopen(const char *path, const char *mode);
int __real_fclose(FILE *f);
FILE *__wrap_fopen(const char *path, const char *mode);
int __wrap_fclose(FILE *f);
}

namespace
{

const char Config[] = "arch sparc\n"
                      "nic znd 0 mac=2:0:0:d:0:0 backend=cable:c0 style1=1\n"
                      "nic znd 1 mac=2:0:0:d:0:1 backend=cable:c1\n"
                      "nic znd 2 mac=2:0:0:d:0:2 backend=cable:c0\n"
                      "nic zna 0 mac=2:0:0:a:0:0 backend=cable:c2\n"
                      "nic zna 1 mac=2:0:0:a:0:1 backend=cable:c2\n"
                      "nic znb 0 mac=2:0:0:b:0:0 backend=none\n";

bool In_run;
sigjmp_buf Run_end;
void (*Hooks[8])(void);
int Nhooks;
lwh_proc *Proc;
int Slept;                     /* seconds of the machine's time the command slept */
std::vector<FILE *> Run_files; /* opened by the command and not closed yet */

void run_hooks()
{
    for (int i = Nhooks - 1; i >= 0; i--)
        Hooks[i]();
}

/* The command's calls reach the machine as one client's; a long display is cut. */
int transport(void *, uint32_t op, const uint8_t *req, size_t len, lw_reply *rep)
{
    if (op == LWP_SLEEP && len == 4) {
        Slept += (int)lwp_get32(req);
        if (Slept > 60)
            siglongjmp(Run_end, 2);
    }
    lwh_dispatch(Proc, op, req, len, rep);
    return 0;
}

std::string input_path()
{
    char buf[64];
    snprintf(buf, sizeof(buf), "/tmp/lw-fuzz-run-%d.sh", (int)getpid());
    return buf;
}

} // namespace

extern "C" void __wrap_exit(int status)
{
    if (!In_run)
        __real_exit(status);
    /* The hooks run once, as at a real exit; one that exits again ends here too. */
    In_run = false;
    run_hooks();
    siglongjmp(Run_end, 1);
}

extern "C" int __wrap_atexit(void (*fn)(void))
{
    if (!In_run)
        return __real_atexit(fn);
    for (int i = 0; i < Nhooks; i++) {
        if (Hooks[i] == fn)
            return 0;
    }
    if (Nhooks == (int)(sizeof(Hooks) / sizeof(Hooks[0])))
        abort();
    Hooks[Nhooks++] = fn;
    return 0;
}

extern "C" FILE *__wrap_fopen(const char *path, const char *mode)
{
    FILE *f = __real_fopen(path, mode);
    if (f != nullptr && In_run)
        Run_files.push_back(f);
    return f;
}

extern "C" int __wrap_fclose(FILE *f)
{
    for (auto it = Run_files.begin(); it != Run_files.end(); ++it) {
        if (*it == f) {
            Run_files.erase(it);
            break;
        }
    }
    return __real_fclose(f);
}

/* The process's own leak check is off for this target (see above). */
extern "C" const char *__asan_default_options(void)
{
    return "detect_leaks=0";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string path = input_path();
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr)
        abort();
    fwrite(data, 1, size, f);
    fclose(f);

    fz_boot(Config);
    Proc = lwh_proc_create(0, 0, getpid());
    lw_set_transport(transport, nullptr);
    lw_register_program("/sbin/ifconfig", lw_ifconfig_main);
    Slept = 0;

    static char arg0[] = "aggcfg", arg1[] = "-run";
    static char arg2[64];
    snprintf(arg2, sizeof(arg2), "%s", path.c_str());
    static char *argv[] = {arg0, arg1, arg2, nullptr};
    cmdname = arg0;
    if (sigsetjmp(Run_end, 1) == 0) {
        In_run = true;
        tr_run(2, argv + 1); /* as main hands it over */
        In_run = false;
        run_hooks(); /* the command's return from main is an exit too */
    }
    In_run = false;
    fflush(nullptr);
    /* What the process's end would close. */
    for (FILE *rf : Run_files)
        __real_fclose(rf);
    Run_files.clear();

    lw_register_program("/sbin/ifconfig", nullptr);
    lw_set_transport(nullptr, nullptr);
    lwh_proc_destroy(Proc);
    Proc = nullptr;
    unlink(path.c_str());
    fz_release_all();
    fz_halt();
    return 0;
}
