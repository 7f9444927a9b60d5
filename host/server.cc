/*
 * The host's Unix socket.  Each connection is one client process with a
 * thread of its own, so a client blocked in an ioctl or a getmsg holds only
 * its own thread.  A watcher thread looks after the connections that are in
 * a call: when such a client goes away (its socket hangs up) the watcher
 * cancels the call, which then fails and lets the thread close what the
 * process held.
 *
 * A lock file next to the socket ("<socket>.lock", flock) says that a live
 * host owns the path: a second host refuses to start, and a socket file left
 * by a host that died is replaced.
 */
#include "host.h"
#include "lwproto.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace
{

/* One client.  The flags are guarded by the server's s_lock. */
struct conn {
    int c_fd;
    lwh_proc *c_proc;
    std::thread c_thread;
    bool c_in_call = false;
    bool c_cancelled = false;
    bool c_done = false;
};

thread_local bool Stop_after_reply;

} // namespace

struct lwh_server {
    std::string s_path;
    int s_listen = -1;
    int s_lockfd = -1;
    int s_wake = -1;   /* eventfd: the watcher's set changed, or stop */
    int s_stopfd = -1; /* eventfd: a client asked the host to stop */
    std::mutex s_lock; /* guards s_conns, s_stopping and every conn's flags */
    std::list<std::shared_ptr<conn>> s_conns;
    bool s_stopping = false;
    std::thread s_watcher;
};

namespace
{

void poke(int fd)
{
    uint64_t one = 1;
    ssize_t n = write(fd, &one, sizeof(one));
    (void)n;
}

void stop_hook(void *)
{
    Stop_after_reply = true;
}

/* Writes one reply; false when the client is gone. */
bool send_reply(int fd, uint32_t seq, const lw_reply &rep)
{
    uint8_t h[LWP_REP_HDRLEN];
    lwp_put_rep_header(h, seq, rep.rp_result, rep.rp_error, (uint32_t)rep.rp_payload.size());
    return lwp_write_full(fd, h, sizeof(h)) == 0 &&
           lwp_write_full(fd, rep.rp_payload.data(), rep.rp_payload.size()) == 0;
}

bool send_error(int fd, uint32_t seq, int error)
{
    lw_reply rep{-1, (uint32_t)error, {}};
    return send_reply(fd, seq, rep);
}

void set_in_call(lwh_server *sv, conn *c, bool in)
{
    {
        std::lock_guard<std::mutex> g(sv->s_lock);
        c->c_in_call = in;
        /* A call that starts while the host stops is cancelled at once. */
        if (in && sv->s_stopping && !c->c_cancelled) {
            c->c_cancelled = true;
            lwh_proc_cancel(c->c_proc);
        }
    }
    poke(sv->s_wake);
}

void serve_conn(lwh_server *sv, std::shared_ptr<conn> c)
{
    std::vector<uint8_t> payload;
    for (;;) {
        uint8_t h[LWP_REQ_HDRLEN];
        if (lwp_read_full(c->c_fd, h, sizeof(h)) < 0)
            break;
        uint32_t op = lwp_get32(h + LWP_REQ_OFF_OP);
        uint32_t seq = lwp_get32(h + LWP_REQ_OFF_SEQ);
        uint32_t len = lwp_get32(h + LWP_REQ_OFF_LEN);
        /* After a header that cannot be trusted the next request cannot be found. */
        if (lwp_get32(h + LWP_REQ_OFF_MAGIC) != LWP_REQ_MAGIC) {
            send_error(c->c_fd, seq, EPROTO);
            break;
        }
        if (len > LWP_PAYLOAD_MAX) {
            send_error(c->c_fd, seq, EMSGSIZE);
            break;
        }
        payload.resize(len);
        if (len != 0 && lwp_read_full(c->c_fd, payload.data(), len) < 0)
            break;
        lw_reply rep;
        Stop_after_reply = false;
        set_in_call(sv, c.get(), true);
        lwh_dispatch(c->c_proc, op, payload.data(), payload.size(), &rep);
        set_in_call(sv, c.get(), false);
        bool sent = send_reply(c->c_fd, seq, rep);
        if (Stop_after_reply)
            poke(sv->s_stopfd);
        if (!sent)
            break;
        std::lock_guard<std::mutex> g(sv->s_lock);
        if (c->c_cancelled)
            break; /* the client hung up during the call */
    }
    /* The process ends with its connection: close what it held. */
    lwh_proc_destroy(c->c_proc);
    c->c_proc = nullptr;
    /* The client sees the end now; the descriptor goes when the thread is reaped. */
    shutdown(c->c_fd, SHUT_RDWR);
    std::lock_guard<std::mutex> g(sv->s_lock);
    c->c_done = true;
}

/* Cancels the calls of clients that go away in the middle of them. */
void watcher_main(lwh_server *sv)
{
    for (;;) {
        std::vector<pollfd> pfd;
        std::vector<std::shared_ptr<conn>> who;
        pfd.push_back({sv->s_wake, POLLIN, 0});
        {
            std::lock_guard<std::mutex> g(sv->s_lock);
            if (sv->s_stopping)
                return;
            for (auto &c : sv->s_conns) {
                if (c->c_in_call && !c->c_cancelled) {
                    pfd.push_back({c->c_fd, POLLRDHUP, 0});
                    who.push_back(c);
                }
            }
        }
        if (poll(pfd.data(), pfd.size(), -1) < 0 && errno != EINTR)
            return;
        if (pfd[0].revents & POLLIN) {
            uint64_t v;
            ssize_t n = read(sv->s_wake, &v, sizeof(v));
            (void)n;
        }
        std::lock_guard<std::mutex> g(sv->s_lock);
        for (size_t i = 1; i < pfd.size(); i++) {
            conn *c = who[i - 1].get();
            if ((pfd[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0)
                continue;
            /* Under s_lock: a process in a call is not destroyed under our feet. */
            if (c->c_in_call && !c->c_cancelled) {
                c->c_cancelled = true;
                lwh_proc_cancel(c->c_proc);
            }
        }
    }
}

/* Joins the threads of connections that have ended. */
void reap(lwh_server *sv)
{
    std::list<std::shared_ptr<conn>> done;
    {
        std::lock_guard<std::mutex> g(sv->s_lock);
        for (auto it = sv->s_conns.begin(); it != sv->s_conns.end();) {
            if ((*it)->c_done) {
                done.push_back(*it);
                it = sv->s_conns.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto &c : done) {
        c->c_thread.join();
        close(c->c_fd);
    }
}

void accept_one(lwh_server *sv)
{
    int fd = accept4(sv->s_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    struct ucred uc;
    socklen_t ulen = sizeof(uc);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &uc, &ulen) < 0) {
        close(fd);
        return;
    }
    auto c = std::make_shared<conn>();
    c->c_fd = fd;
    c->c_proc = lwh_proc_create(uc.uid, uc.gid, uc.pid);
    std::lock_guard<std::mutex> g(sv->s_lock);
    sv->s_conns.push_back(c);
    c->c_thread = std::thread(serve_conn, sv, c);
}

/* The default directory is the user's own: made private, refused when it is not. */
int check_default_dir(const std::string &path, std::string *err)
{
    std::string dir = path.substr(0, path.rfind('/'));
    if (mkdir(dir.c_str(), 0700) < 0 && errno != EEXIST) {
        int error = errno;
        *err = dir + ": " + strerror(error);
        return error;
    }
    struct stat st;
    if (lstat(dir.c_str(), &st) < 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
        (st.st_mode & 022) != 0) {
        *err = dir + ": not a private directory of this user";
        return EPERM;
    }
    return 0;
}

} // namespace

int lwh_server_open(const lwh_conf *hc, lwh_server **svp, std::string *err)
{
    auto sv = std::make_unique<lwh_server>();
    sv->s_path = hc->c_socket.empty() ? lw_host_path() : hc->c_socket;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (sv->s_path.empty() || sv->s_path.size() >= sizeof(sa.sun_path)) {
        *err = sv->s_path + ": bad socket path";
        return ENAMETOOLONG;
    }
    if (sv->s_path == lw_default_host_path()) {
        int error = check_default_dir(sv->s_path, err);
        if (error != 0)
            return error;
    }
    std::string lock = sv->s_path + ".lock";
    sv->s_lockfd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (sv->s_lockfd < 0) {
        int error = errno;
        *err = lock + ": " + strerror(error);
        return error;
    }
    if (flock(sv->s_lockfd, LOCK_EX | LOCK_NB) < 0) {
        close(sv->s_lockfd);
        *err = "a host is already running on " + sv->s_path;
        return EADDRINUSE;
    }
    /* Whatever socket file is there was left by a host that is gone. */
    unlink(sv->s_path.c_str());
    memcpy(sa.sun_path, sv->s_path.c_str(), sv->s_path.size());
    sv->s_listen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int error = 0;
    bool bound = false;
    if (sv->s_listen < 0) {
        error = errno;
    } else {
        mode_t old = umask(077); /* nobody else connects before the mode is set */
        if (bind(sv->s_listen, (sockaddr *)&sa, sizeof(sa)) < 0)
            error = errno;
        else
            bound = true;
        umask(old);
        if (error == 0 && chmod(sv->s_path.c_str(), hc->c_socket_mode) < 0)
            error = errno;
        if (error == 0 && listen(sv->s_listen, 64) < 0)
            error = errno;
    }
    if (error != 0) {
        *err = sv->s_path + ": " + strerror(error);
        if (sv->s_listen >= 0)
            close(sv->s_listen);
        if (bound)
            unlink(sv->s_path.c_str());
        close(sv->s_lockfd);
        return error;
    }
    sv->s_wake = eventfd(0, EFD_CLOEXEC);
    sv->s_stopfd = eventfd(0, EFD_CLOEXEC);
    *svp = sv.release();
    return 0;
}

void lwh_server_run(lwh_server *sv, int signal_fd)
{
    lwh_set_stop_hook(stop_hook, nullptr);
    sv->s_watcher = std::thread(watcher_main, sv);
    for (;;) {
        pollfd pfd[3] = {
            {sv->s_listen, POLLIN, 0}, {sv->s_stopfd, POLLIN, 0}, {signal_fd, POLLIN, 0}};
        int n = poll(pfd, signal_fd >= 0 ? 3 : 2, -1);
        if (n < 0 && errno != EINTR)
            break;
        reap(sv);
        if (pfd[1].revents & POLLIN) {
            lwh_console_note("stopping at a client's request\n");
            break;
        }
        if (signal_fd >= 0 && (pfd[2].revents & POLLIN)) {
            struct signalfd_siginfo si;
            ssize_t r = read(signal_fd, &si, sizeof(si));
            (void)r;
            lwh_console_note("stopping on signal %u\n", si.ssi_signo);
            break;
        }
        if (pfd[0].revents & POLLIN)
            accept_one(sv);
    }
    lwh_set_stop_hook(nullptr, nullptr);
    /* No new clients; every connection ends, its blocked call cancelled. */
    close(sv->s_listen);
    sv->s_listen = -1;
    unlink(sv->s_path.c_str());
    {
        std::lock_guard<std::mutex> g(sv->s_lock);
        sv->s_stopping = true;
        for (auto &c : sv->s_conns) {
            if (c->c_in_call && !c->c_cancelled) {
                c->c_cancelled = true;
                lwh_proc_cancel(c->c_proc);
            }
            shutdown(c->c_fd, SHUT_RDWR);
        }
    }
    poke(sv->s_wake);
    sv->s_watcher.join();
    for (;;) {
        std::shared_ptr<conn> c;
        {
            std::lock_guard<std::mutex> g(sv->s_lock);
            if (sv->s_conns.empty())
                break;
            c = sv->s_conns.front();
            sv->s_conns.pop_front();
        }
        c->c_thread.join();
        close(c->c_fd);
    }
}

void lwh_server_close(lwh_server *sv)
{
    if (sv->s_listen >= 0) {
        close(sv->s_listen);
        unlink(sv->s_path.c_str());
    }
    if (sv->s_wake >= 0)
        close(sv->s_wake);
    if (sv->s_stopfd >= 0)
        close(sv->s_stopfd);
    /* The lock file stays: removing it could let a second host lock a new one too early. */
    close(sv->s_lockfd);
    delete sv;
}
