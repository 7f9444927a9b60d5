/*
 * Running a program of the emulated machine: with an argument vector, never
 * through a shell, so that no word of the vector can change what runs.  The
 * child inherits the environment, and with it LINKWEAVE_HOST: it talks to the
 * same machine over a connection of its own.
 */
#include "lwuser.h"
#include "lwtransport.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

#ifndef LW_SBIN_DIR
#define LW_SBIN_DIR "/usr/local/lib/linkweave/sbin"
#endif

namespace
{

/*
 * The machine's programs of an installed Linkweave sit in lib/linkweave/sbin
 * beside the bin and sbin directory of the program that runs; a program of a
 * build finds them in the build's directory.
 */
std::string sbin_dir()
{
    const char *dir = getenv("LINKWEAVE_SBIN");
    if (dir != nullptr && dir[0] != '\0')
        return dir;
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n > 0) {
        std::string self(exe, (size_t)n);
        std::string installed = self.substr(0, self.rfind('/')) + "/../lib/linkweave/sbin";
        struct stat st;
        if (stat(installed.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return installed;
    }
    return LW_SBIN_DIR;
}

std::mutex Programs_lock;
std::map<std::string, int (*)(int, char **)> Programs;

} // namespace

void lw_register_program(const char *path, int (*main)(int argc, char **argv))
{
    std::lock_guard<std::mutex> g(Programs_lock);
    if (main == nullptr)
        Programs.erase(path);
    else
        Programs[path] = main;
}

std::string lw_program_path(const char *path)
{
    const char *name = nullptr;
    if (strncmp(path, "/sbin/", 6) == 0)
        name = path + 6;
    else if (strncmp(path, "/usr/sbin/", 10) == 0)
        name = path + 10;
    if (name == nullptr || name[0] == '\0' || strchr(name, '/') != nullptr ||
        strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return std::string();
    return sbin_dir() + "/" + name;
}

int lw_spawn(const char *path, char *const argv[])
{
    if (path == nullptr || argv == nullptr || argv[0] == nullptr) {
        errno = EINVAL;
        return -1;
    }
    int (*inproc)(int, char **) = nullptr;
    {
        std::lock_guard<std::mutex> g(Programs_lock);
        auto it = Programs.find(path);
        if (it != Programs.end())
            inproc = it->second;
    }
    if (inproc != nullptr) {
        int argc = 0;
        while (argv[argc] != nullptr)
            argc++;
        int status = inproc(argc, const_cast<char **>(argv));
        return (status & 0xff) << 8; /* as wait(2) reports a normal exit */
    }

    std::string real = lw_program_path(path);
    struct stat st;
    if (real.empty() || stat(real.c_str(), &st) < 0 || !S_ISREG(st.st_mode)) {
        errno = ENOENT;
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        execv(real.c_str(), argv);
        _exit(127); /* as system(3) reports a program that could not run */
    }
    int status;
    for (;;) {
        if (waitpid(pid, &status, 0) >= 0)
            return status;
        if (errno != EINTR)
            return -1;
    }
}
