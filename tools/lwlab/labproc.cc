/*
 * The programs a lab runs.  lwhost, lwctl, aggcfg and the machine's ifconfig
 * are the ones installed beside lwlab (bin/, sbin/, lib/linkweave/sbin/), else
 * the ones of the build lwlab comes from; LINKWEAVE_AGGCFG and LINKWEAVE_SBIN
 * name others, as they do for lwhost.  Every program runs from an argument
 * vector, never through a shell.
 */
#include "lab.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

// Finds the programs, runs them to completion with their output captured, and tells whether a
// started host still lives. lab_program yields a path or an empty string; lab_run turns an
// argument vector into a status and a text, and reports a failure to start in that same result.
// lab_read_pid and lab_host_alive go together: the number in a pid file proves nothing until the
// process behind it is matched with the host's configuration path. lab_parallel spreads such work
// over a few threads.
extern char **environ;

namespace
{

bool executable(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Directory of the running binary, independent of the working directory and argv[0]; empty when
// the link cannot be read.
std::string self_dir()
{
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0)
        return "";
    std::string dir(exe, (size_t)n);
    return dir.substr(0, dir.rfind('/'));
}

// Searches PATH, then the system directories, which a user's PATH may lack. With PATH=/opt/bin the
// order is /opt/bin, /usr/sbin, /sbin, /usr/bin, /bin. Empty entries, which a shell takes as the
// current directory, are skipped.
std::string on_path(const std::string &name)
{
    const char *p = getenv("PATH");
    std::istringstream in(std::string(p != nullptr ? p : "") + ":/usr/sbin:/sbin:/usr/bin:/bin");
    std::string d;
    while (std::getline(in, d, ':')) {
        if (!d.empty() && executable(d + "/" + name))
            return d + "/" + name;
    }
    return "";
}

} // namespace

// An override from the environment is returned unchecked, so a wrong one shows only when the
// program is run. Otherwise the first executable candidate wins, and other names go to on_path.
// Callers must handle an empty result.
std::string lab_program(const std::string &name)
{
    std::string dir = self_dir();
    std::vector<std::string> tries;
    if (name == "aggcfg") {
        const char *env = getenv("LINKWEAVE_AGGCFG");
        if (env != nullptr && env[0] != '\0')
            return env;
        tries = {dir + "/../sbin/aggcfg", dir + "/aggcfg", LWLAB_AGGCFG_BUILT};
    } else if (name == "ifconfig") {
        const char *env = getenv("LINKWEAVE_SBIN");
        if (env != nullptr && env[0] != '\0')
            return std::string(env) + "/ifconfig";
        tries = {dir + "/../lib/linkweave/sbin/ifconfig", LWLAB_SBIN_BUILT "/ifconfig"};
    } else if (name == "lwhost") {
        tries = {dir + "/lwhost", LWLAB_LWHOST_BUILT};
    } else if (name == "lwctl") {
        tries = {dir + "/lwctl", LWLAB_LWCTL_BUILT};
    } else {
        return on_path(name);
    }
    for (const std::string &p : tries) {
        if (executable(p))
            return p;
    }
    return "";
}

// argv must not be empty. Blocks until the program's output is closed and it has ended. The status
// is its exit code, 127 when it was not found or not spawned, or 128 plus the signal number: one
// ended by SIGKILL (9) gives 137.
lab_result lab_run(const std::vector<std::string> &argv, const std::vector<std::string> &env)
{
    lab_result r;
    std::string path = argv[0].find('/') == std::string::npos ? on_path(argv[0]) : argv[0];
    if (path.empty()) {
        r.r_status = 127;
        r.r_out = argv[0] + ": not found\n";
        return r;
    }
    int p[2];
    // Close-on-exec matters because lab_parallel runs this in several threads: a child spawned by
    // another thread would inherit the write end and hold off the end of file here.
    if (pipe2(p, O_CLOEXEC) < 0) {
        r.r_out = std::string("pipe: ") + strerror(errno) + "\n";
        return r;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_adddup2(&fa, p[1], 2);
    std::vector<std::string> envs;
    for (char **e = environ; *e != nullptr; e++) {
        std::string s = *e;
        bool replaced = false;
        // The comparison includes the '=', so LINKWEAVE_HOST=x replaces LINKWEAVE_HOST=y but not
        // LINKWEAVE_HOST2=y. Entries of env must have the form NAME=value.
        for (const std::string &x : env)
            replaced = replaced || s.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0;
        if (!replaced)
            envs.push_back(s);
    }
    envs.insert(envs.end(), env.begin(), env.end());
    // These pointers refer into envs and args, which must not change from here until the spawn.
    std::vector<char *> envp, av;
    for (std::string &e : envs)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    for (std::string &a : args)
        av.push_back(a.data());
    av.push_back(nullptr);
    /* lwlab ignores SIGPIPE; what it runs takes it as usual. */
    posix_spawnattr_t sa;
    posix_spawnattr_init(&sa);
    sigset_t dfl;
    sigemptyset(&dfl);
    sigaddset(&dfl, SIGPIPE);
    posix_spawnattr_setsigdefault(&sa, &dfl);
    posix_spawnattr_setflags(&sa, POSIX_SPAWN_SETSIGDEF);
    pid_t pid;
    int error = posix_spawn(&pid, path.c_str(), &fa, &sa, av.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&sa);
    // With the parent's write end still open, read would never return 0.
    close(p[1]);
    if (error != 0) {
        close(p[0]);
        r.r_status = 127;
        r.r_out = path + ": " + strerror(error) + "\n";
        return r;
    }
    char buf[4096];
    ssize_t n;
    // Drained before waitpid: a program blocked on a full pipe would never exit.
    while ((n = read(p[0], buf, sizeof(buf))) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        r.r_out.append(buf, (size_t)n);
    }
    close(p[0]);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR)
        continue;
    r.r_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

// Gives -1 for a missing, malformed or out-of-range pid. Values up to 1 are refused because kill
// takes 0 and negative numbers as groups of processes, and 1 is init.
pid_t lab_read_pid(const std::string &path)
{
    std::ifstream f(path);
    long v = -1;
    if (!(f >> v) || v <= 1 || v > 0x7fffffff)
        return -1;
    return (pid_t)v;
}

namespace
{

/* Whether /proc shows this process's pid namespace (a sandbox's may not). */
bool proc_is_ours()
{
    char buf[32];
    ssize_t n = readlink("/proc/self", buf, sizeof(buf) - 1);
    if (n <= 0)
        return false;
    buf[n] = '\0';
    return atoi(buf) == getpid();
}

/* Whether a live host holds the lock next to the socket its configuration names. */
bool socket_held(const std::string &conf)
{
    std::ifstream f(conf);
    std::string line, sock;
    while (std::getline(f, line)) {
        if (line.compare(0, 7, "socket ") == 0)
            sock = line.substr(7);
    }
    int fd = open((sock + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (sock.empty() || fd < 0)
        return false;
    // The shared lock is refused with EWOULDBLOCK while another open file holds an exclusive one.
    // A lock gained here goes with the close.
    bool held = flock(fd, LOCK_SH | LOCK_NB) < 0 && errno == EWOULDBLOCK;
    close(fd);
    return held;
}

/*
 * A /proc file read with read(2): a process that ends while it is read makes
 * read fail (ESRCH), which a stream buffer iterator would throw.
 */
std::string read_proc_file(const std::string &path)
{
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof(buf))) != 0;) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            text.clear();
            break;
        }
        text.append(buf, (size_t)n);
    }
    close(fd);
    return text;
}

} // namespace

// conf must be spelled as it was when the host was started, since it is compared with whole
// arguments. That match tells the host from an unrelated process that was given its pid later.
bool lab_host_alive(pid_t pid, const std::string &conf)
{
    if (pid <= 1)
        return false;
    static const bool ours = proc_is_ours();
    if (!ours)
        return kill(pid, 0) == 0 && socket_held(conf);
    std::string proc = "/proc/" + std::to_string(pid);
    /* A zombie no longer serves; nobody may have reaped it yet. */
    std::ifstream st(proc + "/stat");
    std::string line;
    if (!std::getline(st, line))
        return false;
    // The name in parentheses may itself hold ')' or spaces, so the state is read two places after
    // the last one: 'S' in "42 (lwhost) S 1".
    size_t paren = line.rfind(')');
    if (paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] == 'Z' ||
        line[paren + 2] == 'X')
        return false;
    std::string cmd = read_proc_file(proc + "/cmdline");
    std::vector<std::string> args;
    for (size_t at = 0; at < cmd.size();) {
        size_t z = cmd.find('\0', at);
        if (z == std::string::npos)
            z = cmd.size();
        args.push_back(cmd.substr(at, z - at));
        at = z + 1;
    }
    if (args.empty() || args[0].substr(args[0].rfind('/') + 1) != "lwhost")
        return false;
    return std::find(args.begin(), args.end(), conf) != args.end();
}

// Runs fn once for each index below n and returns when all are done. Calls overlap and their order
// is not fixed, so fn should write only to what belongs to its index. With n 3 and width 16, three
// threads start.
void lab_parallel(size_t n, size_t width, const std::function<void(size_t)> &fn)
{
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (size_t t = 0; t < std::min(n, width); t++)
        pool.emplace_back([&] {
            for (size_t i; (i = next.fetch_add(1)) < n;)
                fn(i);
        });
    for (std::thread &t : pool)
        t.join();
}
