/*
 * The command harness (harness.h).
 */
#include "harness.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace
{

// Starts programs as child processes, captures what they print and how they end, and keeps an
// lwhost alive for the length of a test. Both lw_run and lw_start fork and pass through
// exec_child; drain_pipes then collects the output, and wait_for reaps the child and turns its
// wait status into one number. LwHost forks its host itself, learns over a pipe whether it came
// up, and sends its later commands through lw_run or lw_start with its own environment entries. A
// child is reaped once, and its stored pid is then reset so that no later call signals or waits
// for it again.
struct bin_entry {
    const char *name;
    const char *path;
};

const bin_entry Bins[] = {
    {"lwhost", LW_BIN_LWHOST},     {"lwctl", LW_BIN_LWCTL},   {"lwprobe", LW_BIN_LWPROBE},
    {"ifconfig", LW_BIN_IFCONFIG}, {"aggcfg", LW_BIN_AGGCFG}, {"lwtraffic", LW_BIN_LWTRAFFIC},
    {"lwlab", LW_BIN_LWLAB},
};

// Folds a wait status into one number as a shell does: exit 3 gives 3, and death by SIGKILL (9)
// gives 137. A program that itself exits with 137 looks the same.
int status_of(int st)
{
    if (WIFEXITED(st))
        return WEXITSTATUS(st);
    if (WIFSIGNALED(st))
        return 128 + WTERMSIG(st);
    return -1;
}

int wait_for(pid_t pid)
{
    int st;
    while (waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status_of(st);
}

/* Every descriptor above 2 except keep is closed in a child before exec. */
void close_from_3(int keep)
{
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return;
    // The numbers are gathered first and closed after the scan, because closing while reading
    // would change the directory being read. The scan's own descriptor is left out, since closedir
    // ends it; "." and ".." become 0 in atoi and fall under the fd > 2 test.
    std::vector<int> fds;
    while (struct dirent *e = readdir(d)) {
        int fd = atoi(e->d_name);
        if (fd > 2 && fd != keep && fd != dirfd(d))
            fds.push_back(fd);
    }
    closedir(d);
    for (int fd : fds)
        close(fd);
}

} // namespace

// The environment wins over the built-in table: "lwctl" is looked up as LW_BIN_LWCTL, and a
// variable set to nothing counts as unset.
std::string lw_bin(const std::string &name)
{
    std::string var = "LW_BIN_" + name;
    for (char &c : var)
        c = (char)toupper((unsigned char)c);
    const char *env = getenv(var.c_str());
    if (env != nullptr && env[0] != '\0')
        return env;
    for (const bin_entry &b : Bins) {
        if (name == b.name)
            return b.path;
    }
    return std::string();
}

void lw_wait_host_gone(const std::string &socket)
{
    // Without O_CREAT a missing lock file means there is nothing to wait for. Otherwise flock
    // blocks until the holder lets go, and closing the descriptor gives the lock straight back.
    int fd = open((socket + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return;
    while (flock(fd, LOCK_EX) < 0 && errno == EINTR)
        continue;
    close(fd);
}

std::string lw_temp_dir(const std::string &tag)
{
    std::string tmpl = "/tmp/lw-" + tag + ".XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable, NUL-terminated copy. Failure
    // gives an empty string, which lw_remove_dir ignores.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        return std::string();
    return buf.data();
}

void lw_remove_dir(const std::string &dir)
{
    if (dir.empty())
        return;
    DIR *d = opendir(dir.c_str());
    if (d != nullptr) {
        while (struct dirent *e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                unlink((dir + "/" + e->d_name).c_str());
        }
        closedir(d);
    }
    rmdir(dir.c_str());
}

namespace
{

std::string resolve(const std::string &argv0)
{
    return argv0.find('/') == std::string::npos ? lw_bin(argv0) : argv0;
}

/* In the child: the descriptors, the environment, the identity, then exec. */
[[noreturn]] void exec_child(const std::vector<std::string> &argv,
                             const std::vector<std::string> &env, int in, int out, int err,
                             uid_t uid, gid_t gid)
{
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    close_from_3(-1);
    // These entries are added to the inherited environment and replace variables of the same name.
    // putenv keeps the pointer it is given, hence the strdup.
    for (const std::string &e : env)
        putenv(strdup(e.c_str()));
    // The group has to change first: once setuid has given up root, setgid would be refused.
    if (gid != (gid_t)-1 && setgid(gid) < 0)
        _exit(126);
    if (uid != (uid_t)-1 && setuid(uid) < 0)
        _exit(126);
    std::vector<char *> av;
    for (const std::string &a : argv)
        av.push_back(strdup(a.c_str()));
    // The name is resolved after the environment is set, so an LW_BIN_ entry passed in env also
    // picks the binary. A name holding a slash is taken as a path.
    av[0] = strdup(resolve(argv[0]).c_str());
    av.push_back(nullptr);
    execv(av[0], av.data());
    // _exit leaves the test's exit handlers and buffered output, copied by fork, untouched. 127
    // tells a failed exec from 126, a refused identity.
    _exit(127);
}

/* Reads both pipes to their end. */
void drain_pipes(int out, int err, lw_run_result *res)
{
    // Both pipes are polled together, because a child blocked on a full standard error would never
    // finish its standard output. A negative descriptor counts as already ended.
    pollfd pfd[2];
    bool open_[2] = {out >= 0, err >= 0};
    int fds[2] = {out, err};
    while (open_[0] || open_[1]) {
        int n = 0;
        int which[2];
        for (int k = 0; k < 2; k++) {
            if (open_[k]) {
                pfd[n] = {fds[k], POLLIN, 0};
                // Maps the packed poll slot back to its stream: once standard output has ended,
                // slot 0 holds standard error and which[0] is 1.
                which[n++] = k;
            }
        }
        if (poll(pfd, n, -1) < 0 && errno != EINTR)
            break;
        for (int k = 0; k < n; k++) {
            if (pfd[k].revents == 0)
                continue;
            char buf[4096];
            ssize_t r = read(pfd[k].fd, buf, sizeof(buf));
            if (r > 0)
                (which[k] == 0 ? res->out : res->err).append(buf, (size_t)r);
            else
                open_[which[k]] = false;
        }
    }
}

} // namespace

lw_child lw_start(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                  uid_t uid, gid_t gid)
{
    lw_child c;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) < 0 || pipe2(err, O_CLOEXEC) < 0)
        return c;
    pid_t pid = fork();
    if (pid < 0)
        return c;
    if (pid == 0) {
        int nul = open("/dev/null", O_RDONLY);
        exec_child(argv, env, nul, out[1], err[1], uid, gid);
    }
    // The parent must drop its write ends, or the reads would never see the end of the output.
    close(out[1]);
    close(err[1]);
    c.pid = pid;
    c.out = out[0];
    c.err = err[0];
    return c;
}

bool lw_exited(lw_child *c)
{
    if (c->pid <= 0)
        return true;
    int st;
    pid_t r = waitpid(c->pid, &st, WNOHANG);
    if (r != c->pid)
        return false;
    c->status = status_of(st);
    // The child is reaped here, so its pid may be reused; 0 keeps lw_finish from waiting for it.
    // The output stays in the pipes for lw_finish to collect.
    c->pid = 0;
    return true;
}

std::string lw_read_line(lw_child *c)
{
    // One byte at a time, so that nothing past the newline is taken from what lw_finish reads
    // later.
    std::string line;
    char ch;
    while (read(c->out, &ch, 1) == 1 && ch != '\n')
        line += ch;
    return line;
}

lw_run_result lw_finish(lw_child *c)
{
    lw_run_result res{-1, "", ""};
    // Draining comes before waiting: a child with more output than a pipe holds could not exit
    // until someone reads it.
    drain_pipes(c->out, c->err, &res);
    if (c->out >= 0)
        close(c->out);
    if (c->err >= 0)
        close(c->err);
    c->out = c->err = -1;
    if (c->pid > 0) {
        c->status = wait_for(c->pid);
        c->pid = 0;
    }
    res.status = c->status;
    return res;
}

lw_run_result lw_run(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                     const std::string &input, uid_t uid, gid_t gid)
{
    lw_run_result res{-1, "", ""};
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) < 0 || pipe2(out, O_CLOEXEC) < 0 || pipe2(err, O_CLOEXEC) < 0)
        return res;
    pid_t pid = fork();
    if (pid < 0)
        return res;
    if (pid == 0)
        exec_child(argv, env, in[0], out[1], err[1], uid, gid);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    /* The input is small: it fits the pipe, and the child reads it when it likes. */
    signal(SIGPIPE, SIG_IGN);
    if (!input.empty()) {
        ssize_t w = write(in[1], input.data(), input.size());
        (void)w;
    }
    // Closing gives the child end of file on its standard input, even when input is empty.
    close(in[1]);
    drain_pipes(out[0], err[0], &res);
    close(out[0]);
    close(err[0]);
    res.status = wait_for(pid);
    return res;
}

LwHost::LwHost(const std::string &config, const std::string &tag)
{
    dir_ = lw_temp_dir(tag);
    if (dir_.empty()) {
        error_ = "no temporary directory";
        return;
    }
    socket_ = dir_ + "/host.sock";
    std::string conf = dir_ + "/host.conf";
    {
        // The inner scope closes the stream, so the configuration is on disk before the host is
        // forked.
        std::ofstream f(conf);
        f << "socket " << socket_ << "\nconsole " << dir_ << "/console.log\nclock virtual\n"
          << config << "\n";
    }
    int ready[2];
    if (pipe(ready) < 0) {
        error_ = "pipe failed";
        return;
    }
    std::string host = lw_bin("lwhost");
    std::string errlog = dir_ + "/host.err";
    pid_t pid = fork();
    if (pid < 0) {
        error_ = "fork failed";
        return;
    }
    if (pid == 0) {
        close(ready[0]);
        int nul = open("/dev/null", O_RDONLY);
        int elog = open(errlog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(nul, 0);
        dup2(elog, 1);
        dup2(elog, 2);
        // The ready pipe is made without close-on-exec and its write end is spared here, since the
        // host reports on that descriptor number.
        close_from_3(ready[1]);
        std::string rfd = std::to_string(ready[1]);
        execl(host.c_str(), host.c_str(), "-F", "-r", rfd.c_str(), "-c", conf.c_str(),
              (char *)nullptr);
        _exit(127);
    }
    close(ready[1]);
    std::string verdict;
    char buf[512];
    ssize_t n;
    // Reads until the write end is closed everywhere, so a host that dies early ends the loop too,
    // with an empty verdict.
    while ((n = read(ready[0], buf, sizeof(buf))) > 0)
        verdict.append(buf, (size_t)n);
    close(ready[0]);
    if (verdict == "ready\n") {
        // Set only after the exact verdict "ready\n"; started() and the destructor's checks rest
        // on it.
        pid_ = pid;
        return;
    }
    error_ = verdict.empty() ? "the host ended before it served" : verdict;
    wait_for(pid);
}

LwHost::~LwHost()
{
    /* A host must end cleanly: status 0, nothing on its standard error. */
    if (pid_ > 0) {
        int st = terminate();
        std::ifstream f(dir_ + "/host.err");
        std::string err((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        EXPECT_EQ(st, 0) << "the host did not end cleanly:\n" << err;
        EXPECT_EQ(err, "") << "the host wrote on its standard error";
    }
    lw_remove_dir(dir_);
}

std::vector<std::string> LwHost::env() const
{
    return {"LINKWEAVE_HOST=" + socket_, std::string("LINKWEAVE_SBIN=") + LW_SBIN_DIR};
}

lw_run_result LwHost::run(const std::vector<std::string> &argv, const std::string &input) const
{
    return lw_run(argv, env(), input);
}

lw_run_result LwHost::run_as(uid_t uid, gid_t gid, const std::vector<std::string> &argv) const
{
    return lw_run(argv, env(), "", uid, gid);
}

lw_child LwHost::start(const std::vector<std::string> &argv) const
{
    return lw_start(argv, env());
}

lw_run_result LwHost::ctl(const std::vector<std::string> &args) const
{
    std::vector<std::string> argv{"lwctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
}

void LwHost::advance(const std::string &time) const
{
    lw_run_result r = ctl({"advance", time});
    EXPECT_EQ(r.status, 0) << "lwctl advance " << time << ": " << r.err;
}

std::string LwHost::console() const
{
    return ctl({"console"}).out;
}

uint64_t LwHost::console_mark() const
{
    return strtoull(ctl({"console", "-m"}).out.c_str(), nullptr, 10);
}

std::string LwHost::console_since(uint64_t mark) const
{
    return ctl({"console", "-f", std::to_string(mark)}).out;
}

int LwHost::stop()
{
    if (pid_ <= 0)
        return -1;
    // A refused stop falls back to SIGTERM, so the host is still ended and reaped.
    lw_run_result r = ctl({"stop"});
    if (r.status != 0)
        return terminate();
    return wait();
}

int LwHost::terminate()
{
    if (pid_ <= 0)
        return -1;
    kill(pid_, SIGTERM);
    return wait();
}

int LwHost::wait()
{
    if (pid_ <= 0)
        return -1;
    int st = wait_for(pid_);
    // Marks the host as gone: further stop, terminate or wait calls return -1, and the destructor
    // skips its checks.
    pid_ = -1;
    return st;
}
