/*
 * How the user-level calls reach a machine.
 *
 * Every call of lwuser.h is encoded as one request of the host protocol
 * (lwproto.h) and handed to the current transport, which brings back the
 * reply.  The default transport is a Unix stream socket to an lwhost: the path
 * in LINKWEAVE_HOST, or lw_default_host_path().  A test that runs a command's
 * code in the same process as a kernel installs another transport with
 * lw_set_transport() (see lwinproc.h), which hands the same requests to the
 * host's dispatcher directly.  Nothing is interposed on libc: only code that
 * calls lw_open, lw_ioctl, putmsg, ... reaches the machine.
 *
 * Signals.  A call waits for the machine's answer.  A signal caught by a
 * handler installed without SA_RESTART ends a call that waits on the
 * machine's streams or clock (getmsg, putmsg, I_STR, sleep) with EINTR, as a
 * slow system call would: the library asks the host to cancel the call
 * (LWP_CANCEL) and reads its answer, so the connection serves the next call
 * (a call that was done already keeps its result).  Other calls, and every
 * call under a handler with SA_RESTART, go on waiting.  A signal that ends
 * the process ends its connection, and the host then cancels the call and
 * closes the process's descriptors.
 *
 * Descriptors.  A descriptor of the machine is returned to the caller as
 * LW_FD_BASE plus the host's number for it, so that it can never be taken for
 * a real descriptor of the process (lw_open of a path outside /dev/ returns a
 * real one).
 */
#ifndef LW_TRANSPORT_H
#define LW_TRANSPORT_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

constexpr int LW_FD_BASE = 1 << 28;

static inline bool lw_is_machine_fd(int fd)
{
    return fd >= LW_FD_BASE;
}

/* A reply as the transport brings it back. */
struct lw_reply {
    int32_t rp_result;
    uint32_t rp_error; /* Linux errno when rp_result is -1 */
    std::vector<uint8_t> rp_payload;
};

/*
 * Carries one request.  Returns 0 with *rep filled, or an errno when the
 * machine could not be reached (the call then fails with that errno).
 */
typedef int (*lw_call_fn)(void *arg, uint32_t op, const uint8_t *req, size_t len, lw_reply *rep);

/* Installs a transport; fn NULL goes back to the socket. Returns the previous one. */
void lw_set_transport(lw_call_fn fn, void *arg, lw_call_fn *oldfn = nullptr,
                      void **oldarg = nullptr);

/* Sends one request through the current transport (used by lwctl too). */
int lw_call(uint32_t op, const uint8_t *req, size_t len, lw_reply *rep);
/*
 * Whether the socket transport has told the operator (on standard error,
 * once per process) why the host cannot be reached: a tool then adds nothing.
 */
bool lw_transport_said_why(void);

/*
 * The socket path of the host a client talks to: LINKWEAVE_HOST when set
 * (and not empty), else lw_default_host_path().
 */
std::string lw_host_path(void);

/* "/tmp/linkweave-<uid>/host.sock": the host of this user when nothing says otherwise. */
std::string lw_default_host_path(void);

/*
 * Programs of the emulated machine run in-process (tests): while one is
 * registered for a path, lw_spawn of that path calls it instead of starting a
 * process.  main returns the exit status.  main NULL removes the entry.
 */
void lw_register_program(const char *path, int (*main)(int argc, char **argv));

/*
 * The real program that lw_spawn starts for a path of the emulated machine:
 * "/sbin/NAME" and "/usr/sbin/NAME" are NAME in LINKWEAVE_SBIN (when set), in
 * ../lib/linkweave/sbin from the running program's directory (an installed
 * Linkweave), or in the build's directory of the machine's programs.  Empty when the path is
 * not one of the machine's programs.
 */
std::string lw_program_path(const char *path);

#endif /* LW_TRANSPORT_H */
