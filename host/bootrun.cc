/*
 * The "aggcfg-run FILE" statement: once the machine serves, the host runs
 * aggcfg -run FILE against itself, so that the aggregations a file describes
 * (lwctl save writes one) come back with every start.  What the command
 * prints goes to the console, a line at a time, and so does its exit status.
 *
 * The aggcfg that runs: LINKWEAVE_AGGCFG when set, else the one installed
 * beside lwhost (../sbin/aggcfg, or aggcfg in lwhost's own directory), else
 * the one of the build lwhost comes from.
 */
#include "host.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char **environ;

namespace
{

std::thread Runner;
pid_t Child = -1;

bool executable(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string find_aggcfg()
{
    const char *env = getenv("LINKWEAVE_AGGCFG");
    if (env != nullptr && env[0] != '\0')
        return env;
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n > 0) {
        std::string dir(exe, (size_t)n);
        dir.erase(dir.rfind('/'));
        for (const std::string &p : {dir + "/../sbin/aggcfg", dir + "/aggcfg"}) {
            if (executable(p))
                return p;
        }
    }
#ifdef LWH_AGGCFG_BUILT
    if (executable(LWH_AGGCFG_BUILT))
        return LWH_AGGCFG_BUILT;
#endif
    return "";
}

/* Relays the command's output to the console, then says how it ended. */
void relay(int fd, pid_t pid, std::string file)
{
    FILE *f = fdopen(fd, "r");
    char line[1024];
    while (f != nullptr && fgets(line, sizeof(line), f) != nullptr) {
        size_t len = strlen(line);
        if (len > 0 && line[len - 1] == '\n')
            line[--len] = '\0';
        lwh_console_note("aggcfg -run %s: %s\n", file.c_str(), line);
    }
    if (f != nullptr)
        fclose(f);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR)
        continue;
    if (WIFEXITED(st))
        lwh_console_note("aggcfg -run %s: exit status %d\n", file.c_str(), WEXITSTATUS(st));
    else
        lwh_console_note("aggcfg -run %s: ended by signal %d\n", file.c_str(), WTERMSIG(st));
}

} // namespace

void lwh_bootrun_start(const lwh_conf *hc, const std::string &socket)
{
    if (hc->c_aggcfg_run.empty())
        return;
    const std::string &file = hc->c_aggcfg_run;
    std::string aggcfg = find_aggcfg();
    if (aggcfg.empty()) {
        lwh_console_note("aggcfg -run %s: no aggcfg program found (LINKWEAVE_AGGCFG names one)\n",
                         file.c_str());
        return;
    }
    int p[2];
    if (pipe2(p, O_CLOEXEC) < 0) {
        lwh_console_note("aggcfg -run %s: pipe: %s\n", file.c_str(), strerror(errno));
        return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_adddup2(&fa, p[1], 2);
    /* The host blocks and ignores signals the command must take as usual. */
    posix_spawnattr_t sa;
    posix_spawnattr_init(&sa);
    sigset_t none, dfl;
    sigemptyset(&none);
    sigemptyset(&dfl);
    sigaddset(&dfl, SIGPIPE);
    sigaddset(&dfl, SIGINT);
    sigaddset(&dfl, SIGTERM);
    posix_spawnattr_setsigmask(&sa, &none);
    posix_spawnattr_setsigdefault(&sa, &dfl);
    posix_spawnattr_setflags(&sa, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> envs;
    for (char **e = environ; *e != nullptr; e++) {
        if (strncmp(*e, "LINKWEAVE_HOST=", 15) != 0)
            envs.push_back(*e);
    }
    envs.push_back("LINKWEAVE_HOST=" + socket);
    std::vector<char *> envp;
    for (std::string &e : envs)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string name = "aggcfg", run = "-run", path = file;
    char *argv[] = {name.data(), run.data(), path.data(), nullptr};
    pid_t pid;
    int error = posix_spawn(&pid, aggcfg.c_str(), &fa, &sa, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&sa);
    close(p[1]);
    if (error != 0) {
        close(p[0]);
        lwh_console_note("aggcfg -run %s: %s: %s\n", file.c_str(), aggcfg.c_str(), strerror(error));
        return;
    }
    Child = pid;
    Runner = std::thread(relay, p[0], pid, file);
}

void lwh_bootrun_stop(void)
{
    if (!Runner.joinable())
        return;
    /* A run that has not ended (a -stats line with an interval never does) ends with the host. */
    kill(Child, SIGTERM);
    Runner.join();
    Child = -1;
}
