/*
 * The in-process test harness: a deterministic kernel on the virtual clock
 * for each test, streams opened as a chosen user, the kernel run and time
 * moved on demand, the console, injected allocation failures, and the
 * checks made when a test ends.
 *
 * Use it as a fixture (class Kernel) or call boot()/finish() from your own.
 * finish() closes the streams still open through lwt::Stream, unloads in
 * reverse order the modules loaded through lwt::load (each must unload with
 * nothing outstanding), checks that no message block, memory or callout is
 * left, and halts the kernel.  A blocking call that can never complete fails
 * the test with the kernel's message (and returns EDEADLK).
 */
#ifndef LW_TEST_HARNESS_H
#define LW_TEST_HARNESS_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <lw/kernel.h>
#include <lw/strhead.h>
#include <sys/kerrno.h>
#include <sys/stream.h>

namespace lwt
{

/* uid 0, privileged / an ordinary user, not privileged. */
cred_t *root_cred();
cred_t *user_cred(uid_t uid = 1000);

/* Boots a deterministic kernel on the virtual clock with the harness's hooks. */
void boot();
/* The end-of-test checks, then lw_halt (see above). */
void finish();

/* Loads a module; finish() unloads it.  Returns lw_modload's result. */
int load(const struct lw_module *mod);
/* Loads and attaches instance 0 of a driver. */
int load_attach(const struct lw_module *mod, int instance = 0);
/* Unloads now (and forgets it for finish()); returns lw_modunload's result. */
int unload(const char *name);

/* lw_run: runs queued work until none is left; returns how many items ran. */
int run();
/* Moves the virtual clock forward, firing due callouts in order. */
void advance(clock_t ticks);
inline void advance_sec(int s)
{
    advance((clock_t)s * 100);
}

std::string console();
void console_clear();
/* Occurrences of text in the console. */
int console_count(const std::string &text);

/* The next n KM_NOSLEEP allocations / message-block allocations fail. */
void fail_kmem(int n);
void fail_allocb(int n);

/* How many blocking calls got stuck during the test (each also failed it). */
int stuck_count();
/* Tests that expect a stuck call: the next n stuck reports do not fail the test. */
void expect_stuck(int n);

/* A received message. */
struct Msg {
    int rc = 0;    /* getmsg's result */
    int flags = 0; /* RS_HIPRI when high priority */
    int more = 0;  /* MORECTL / MOREDATA */
    bool has_ctl = false, has_data = false;
    std::vector<uint8_t> ctl, data;
    uint32_t prim() const; /* first word of the control part, or ~0u */
};

/* An open stream, closed when destroyed (unless released). */
class Stream
{
  public:
    Stream() = default;
    ~Stream();
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;

    /* lw_sh_open as cr; 0 or the errno. */
    int open(const char *path, cred_t *cr = root_cred());
    int close();
    /* Forget the stream without closing it (the test closed it another way). */
    void release();

    lw_sh_t *sh() const { return sh_; }
    bool is_open() const { return sh_ != nullptr; }
    minor_t minor() const;
    cred_t *cred() const { return cr_; }

    /*
     * I_STR: sends len bytes of buf, gets at most bufsize bytes back into buf
     * (*rlen: how many).  cr NULL: the opener's.  Returns 0 or the errno.
     */
    int ioctl(int cmd, void *buf, int len, int bufsize, int *rlen = nullptr, int timout = INFTIM,
              cred_t *cr = nullptr, int *rval = nullptr);
    int plink(Stream &lower, int *muxid, cred_t *cr = nullptr);
    int link(Stream &lower, int *muxid, cred_t *cr = nullptr);
    int punlink(int muxid, cred_t *cr = nullptr);
    int unlink(int muxid, cred_t *cr = nullptr);

    /* putmsg; a length of -1 leaves that part out. */
    int putmsg(const void *ctl, int ctllen, const void *data, int datalen, int flags = 0,
               bool nonblock = false);
    /* getmsg; flags RS_HIPRI for high priority only.  Non-blocking by default. */
    Msg getmsg(int flags = 0, int ctlmax = 8192, int datamax = 65536, bool nonblock = true);
    bool readable() const;

  private:
    lw_sh_t *sh_ = nullptr;
    lw_sh_t *sh_save_ = nullptr;
    cred_t *cr_ = nullptr;
};

/* An ioctl started now and collected later (move time in between). */
class AsyncIoctl
{
  public:
    AsyncIoctl(Stream &s, int cmd, const void *data, int len, int timout = INFTIM,
               cred_t *cr = nullptr);
    ~AsyncIoctl();
    AsyncIoctl(const AsyncIoctl &) = delete;
    AsyncIoctl &operator=(const AsyncIoctl &) = delete;
    bool done() const;
    /* The result (EINPROGRESS while not done); data returned into *out. */
    int result(std::vector<uint8_t> *out = nullptr, int *rval = nullptr);

  private:
    lw_ioc_t *ioc_;
};

/* The fixture: boot() in SetUp, finish() in TearDown. */
class Kernel : public ::testing::Test
{
  protected:
    void SetUp() override { boot(); }
    void TearDown() override { finish(); }
};

} // namespace lwt

#endif /* LW_TEST_HARNESS_H */
