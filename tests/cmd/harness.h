/*
 * The command harness: real binaries against a real lwhost.
 *
 * LwHost starts an lwhost in the foreground from a configuration text, with
 * its socket and console log in a fresh directory and the virtual clock
 * (the text may override both), and waits until it serves.  run() starts a
 * program as a subprocess with LINKWEAVE_HOST pointing at that host and
 * collects its exit status, standard output and standard error; ctl() runs
 * lwctl the same way.  Nothing here sleeps: every wait is for a process or a
 * pipe.
 *
 * Binaries are found by name with lw_bin(): "lwhost", "lwctl", "lwprobe",
 * "ifconfig", "aggcfg", "lwtraffic".  LW_BIN_<NAME> in the
 * environment overrides a path.
 */
#ifndef LW_CMD_HARNESS_H
#define LW_CMD_HARNESS_H

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

struct lw_run_result {
    int status; /* the exit status, or 128 + the signal that ended it */
    std::string out;
    std::string err;
};

/* The path of a built binary; empty for a name the harness does not know. */
std::string lw_bin(const std::string &name);

/*
 * Waits until no host holds the socket (a host started in the background
 * keeps the lock on "<socket>.lock" until its process has ended).
 */
void lw_wait_host_gone(const std::string &socket);

/* A fresh private directory under /tmp, and its removal with what is in it. */
std::string lw_temp_dir(const std::string &tag);
void lw_remove_dir(const std::string &dir);

/*
 * Runs argv (argv[0] a path) with extra environment entries ("NAME=value"),
 * stdin fed from input.  uid/gid other than -1: the child takes them before
 * it runs (needs root).
 */
lw_run_result lw_run(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                     const std::string &input = "", uid_t uid = (uid_t)-1, gid_t gid = (gid_t)-1);

/*
 * A program started without waiting for it: lw_start, then lw_finish to wait
 * and collect its output.  lw_exited looks without waiting.
 */
struct lw_child {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
    int status = -1; /* once it has exited */
};
lw_child lw_start(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                  uid_t uid = (uid_t)-1, gid_t gid = (gid_t)-1);
bool lw_exited(lw_child *c);
lw_run_result lw_finish(lw_child *c);
/* The child's next line of standard output, without its newline (what it says it is ready). */
std::string lw_read_line(lw_child *c);

class LwHost
{
  public:
    /* Starts the host; check started() (start_error() says why not). */
    explicit LwHost(const std::string &config, const std::string &tag = "host");
    ~LwHost();
    LwHost(const LwHost &) = delete;
    LwHost &operator=(const LwHost &) = delete;

    bool started() const { return pid_ > 0; }
    const std::string &start_error() const { return error_; }
    const std::string &socket() const { return socket_; }
    const std::string &dir() const { return dir_; }
    pid_t pid() const { return pid_; }

    /* A program with LINKWEAVE_HOST set to this host (argv[0]: a name for lw_bin, or a path). */
    lw_run_result run(const std::vector<std::string> &argv, const std::string &input = "") const;
    lw_run_result run_as(uid_t uid, gid_t gid, const std::vector<std::string> &argv) const;
    lw_run_result ctl(const std::vector<std::string> &args) const;
    /* A program with LINKWEAVE_HOST set, not waited for. */
    lw_child start(const std::vector<std::string> &argv) const;
    std::vector<std::string> env() const;

    /* lwctl advance; a test failure when refused. */
    void advance(const std::string &time) const;
    /* The console ring since boot, or since a mark. */
    std::string console() const;
    uint64_t console_mark() const;
    std::string console_since(uint64_t mark) const;

    /* lwctl stop, then waits; returns the host's exit status (-1 if not running). */
    int stop();
    /* SIGTERM, then waits; returns the exit status. */
    int terminate();
    /* Waits for the host to end by itself; returns its exit status. */
    int wait();

  private:
    std::string dir_, socket_, error_;
    pid_t pid_ = -1;
};

#endif /* LW_CMD_HARNESS_H */
