/*
 * The host's Unix socket.  One thread, the loop, waits on every connection
 * with epoll and reads requests as they arrive; a whole request goes to a
 * worker of a pool, which carries out the call (it may block: a getmsg, a
 * sleep, an ioctl waiting on a driver) and writes the reply.  An idle
 * connection costs a descriptor and its buffer, no thread: the pool grows
 * only with the calls that are running at once.
 *
 * While a connection is in a call the loop still reads what it sends: a
 * client interrupted in a call sends LWP_CANCEL for it, which the loop acts
 * on at once (the call's waits fail), and the request is answered in its
 * turn after the call's own reply.  Other requests that come during a call
 * wait for it; the loop stops reading once two whole requests' worth is
 * waiting.  When the client goes away the loop cancels the call, which then
 * fails and lets the worker close what the process held.
 *
 * What clients can make the host hold is bounded.  A worker is a thread: an
 * unprivileged user has at most c_calls_per_user calls running at once, all
 * unprivileged users together c_calls; one more is answered EAGAIN at once,
 * as is a call for which no thread can be started.  Requests read and not
 * yet handled take at most c_buffer bytes in all (a client with less than
 * IN_SMALL waiting is always read, so that small calls go on); beyond it a
 * client is not read until bytes are freed.  Workers beyond IDLE_KEEP that
 * have nothing to do end, and freed buffers are given back to the system.
 *
 * A stop cancels every call and gives the callers STOP_GRACE to read why;
 * then every client's socket is shut down, which ends a reply that waits for
 * a client that does not read.
 *
 * At most c_clients clients are served at once.  One more, or one that comes
 * while the host has no descriptor left, is accepted and refused at once with
 * a reply of sequence 0 and error EUSERS: the listening socket never stays
 * readable with nobody taking from it.  A spare descriptor kept for that
 * makes the refusal possible at the descriptor limit too.
 *
 * A lock file next to the socket ("<socket>.lock", flock) says that a live
 * host owns the path: a second host refuses to start, and a socket file left
 * by a host that died is replaced.
 */
#include "host.h"
#include "lwproto.h"

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace
{

enum conn_state {
    C_IDLE,    /* the loop reads its next request */
    C_CALL,    /* a worker owns it: a call runs, or requests wait in c_in */
    C_CLOSING, /* a worker is to close it */
};

/* Bytes read ahead of the requests being handled; a whole request always fits. */
constexpr size_t IN_CAP = 2 * (LWP_REQ_HDRLEN + (size_t)LWP_PAYLOAD_MAX);
/* A client with less than this waiting is read whatever the others hold. */
constexpr size_t IN_SMALL = 4096;
/* Idle workers kept for the next calls; more end. */
constexpr int IDLE_KEEP = 8;
/* Freed buffer bytes after which the memory is given back. */
constexpr size_t TRIM_AFTER = 1 << 20;
/* How long a stopping host waits for callers to read why their calls failed. */
constexpr auto STOP_GRACE = std::chrono::milliseconds(500);

/*
 * One client.  Everything but c_fd and c_proc is guarded by the server's
 * s_lock; those two are set once and given up under it when the connection
 * closes, and nobody uses them once c_state is C_CLOSING.
 */
struct conn {
    int c_fd = -1;
    lwh_proc *c_proc = nullptr;
    std::vector<uint8_t> c_in; /* bytes read and not yet handled */
    size_t c_scan = 0;         /* c_in up to here was looked at for cancels (a request's end) */
    conn_state c_state = C_IDLE;
    bool c_cancelled = false;
    bool c_running = false; /* a call of sequence c_seq runs */
    uint32_t c_seq = 0;
    bool c_cancel_set = false; /* the client gave up the call of sequence c_cancel_seq */
    uint32_t c_cancel_seq = 0;
    bool c_paused = false;  /* c_in is full: not read until a request is taken */
    bool c_starved = false; /* all clients' bytes reached c_buffer: not read until freed */
    bool c_counted = false; /* its worker counts in its user's calls */
    uid_t c_uid = 0;
    bool c_priv = false; /* the caller is privileged: its calls are not bounded */
};

/* epoll tags of the server's own descriptors; a connection's tag is its address. */
enum : uint64_t { TAG_LISTEN = 1, TAG_STOP = 2, TAG_SIGNAL = 3 };

thread_local bool Stop_after_reply;

} // namespace

struct lwh_server {
    std::string s_path;
    int s_listen = -1;
    int s_lockfd = -1;
    int s_stopfd = -1; /* eventfd: a client asked the host to stop */
    int s_epoll = -1;
    int s_spare = -1;                  /* a descriptor to give up when there is none left */
    size_t s_max = 0;                  /* clients served at once */
    int s_calls_max = 0;               /* unprivileged calls running at once */
    int s_user_max = 0;                /* one unprivileged user's */
    size_t s_buffer_max = 0;           /* bytes of requests held for all clients */
    std::mutex s_lock;                 /* guards everything below and every conn's state */
    std::condition_variable s_work_cv; /* a job for the workers, or they end */
    std::condition_variable s_gone_cv; /* a connection was closed */
    std::list<std::unique_ptr<conn>> s_conns;
    std::vector<std::unique_ptr<conn>> s_dead; /* closed; freed by the loop between waits */
    std::deque<conn *> s_jobs;
    std::list<std::thread> s_workers;
    std::vector<std::thread> s_ended;  /* workers that ended; joined by the loop */
    int s_idle = 0;                    /* workers waiting for a job */
    int s_calls = 0;                   /* unprivileged calls running */
    std::map<uid_t, int> s_user_calls; /* by user */
    size_t s_buffered = 0;             /* memory of every c_in (its capacity) */
    std::vector<conn *> s_starved;     /* not read until s_buffered falls */
    size_t s_freed = 0;                /* buffer bytes freed since memory was last given back */
    bool s_stopping = false;
    bool s_workers_end = false;
    bool s_listen_paused = false;
};

namespace
{

void stop_hook(void *)
{
    Stop_after_reply = true;
}

void poke(int fd)
{
    uint64_t one = 1;
    ssize_t n = write(fd, &one, sizeof(one));
    (void)n;
}

/* Writes one reply, header and payload in one go; false when the client is gone. */
bool send_reply(int fd, uint32_t seq, const lw_reply &rep)
{
    uint8_t h[LWP_REP_HDRLEN];
    lwp_put_rep_header(h, seq, rep.rp_result, rep.rp_error, (uint32_t)rep.rp_payload.size());
    return lwp_write2_full(fd, h, sizeof(h), rep.rp_payload.data(), rep.rp_payload.size()) == 0;
}

/* A short answer that must not block the loop: the socket has room for it or it is lost. */
void send_error_nowait(int fd, uint32_t seq, int error)
{
    uint8_t h[LWP_REP_HDRLEN];
    lwp_put_rep_header(h, seq, -1, (uint32_t)error, 0);
    ssize_t n = send(fd, h, sizeof(h), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)n;
}

void watch(lwh_server *sv, conn *c, uint32_t events)
{
    epoll_event ev{};
    ev.events = events | EPOLLONESHOT;
    ev.data.u64 = (uint64_t)(uintptr_t)c;
    epoll_ctl(sv->s_epoll, EPOLL_CTL_MOD, c->c_fd, &ev);
}

/* s_lock held.  Read while there is room, and watched for a hang-up always. */
void rearm(lwh_server *sv, conn *c)
{
    c->c_paused = c->c_in.size() >= IN_CAP;
    watch(sv, c, c->c_paused || c->c_starved ? EPOLLRDHUP : EPOLLIN | EPOLLRDHUP);
}

/* s_lock held.  c_in's memory went from old bytes to what it holds now. */
void account(lwh_server *sv, size_t old, const conn *c)
{
    sv->s_buffered = sv->s_buffered - old + c->c_in.capacity();
}

/* A buffer left mostly empty by the request that went keeps only what is still in it. */
void shrink(conn *c)
{
    if (c->c_in.capacity() > 65536 && c->c_in.size() < c->c_in.capacity() / 4)
        std::vector<uint8_t>(c->c_in.begin(), c->c_in.end()).swap(c->c_in);
}

/* s_lock held.  Clients left unread for want of room are read again once there is some. */
void feed_starved(lwh_server *sv)
{
    if (sv->s_buffered >= sv->s_buffer_max)
        return;
    for (conn *c : sv->s_starved) {
        c->c_starved = false;
        if (c->c_state != C_CLOSING)
            rearm(sv, c);
    }
    sv->s_starved.clear();
}

/* No lock held.  Freed buffers go back to the system once there is enough of them. */
void give_back(lwh_server *sv, size_t bytes)
{
    if (bytes < 65536)
        return;
    {
        std::lock_guard<std::mutex> g(sv->s_lock);
        sv->s_freed += bytes;
        if (sv->s_freed < TRIM_AFTER)
            return;
        sv->s_freed = 0;
    }
    malloc_trim(0);
}

/* s_lock held.  Whether a worker may take another call of this client's user. */
bool count_call(lwh_server *sv, conn *c)
{
    if (c->c_priv)
        return true;
    auto it = sv->s_user_calls.find(c->c_uid);
    int mine = it != sv->s_user_calls.end() ? it->second : 0;
    if (mine >= sv->s_user_max || sv->s_calls >= sv->s_calls_max)
        return false;
    sv->s_user_calls[c->c_uid] = mine + 1;
    sv->s_calls++;
    c->c_counted = true;
    return true;
}

/* s_lock held.  The client's worker is done with it. */
void uncount_call(lwh_server *sv, conn *c)
{
    if (!c->c_counted)
        return;
    c->c_counted = false;
    sv->s_calls--;
    auto it = sv->s_user_calls.find(c->c_uid);
    if (--it->second == 0)
        sv->s_user_calls.erase(it);
}

void worker_main(lwh_server *sv);

/*
 * s_lock held.  An idle worker takes the job (one that is done with its call
 * counts as idle already: it comes for the next job at once); with none
 * left, a new worker starts.  False when none can: a call's job is taken
 * back, a closing one waits for the next worker that is free.
 */
bool queue_job(lwh_server *sv, conn *c)
{
    sv->s_jobs.push_back(c);
    if (sv->s_jobs.size() <= (size_t)sv->s_idle) {
        sv->s_work_cv.notify_one();
        return true;
    }
    try {
        sv->s_workers.emplace_back(worker_main, sv);
        return true;
    } catch (const std::system_error &) {
        /* The host's user has as many threads as it may (RLIMIT_NPROC), or no memory for one. */
        if (c->c_state != C_CLOSING)
            sv->s_jobs.pop_back();
        return false;
    }
}

enum req_check { REQ_PARTIAL, REQ_WHOLE, REQ_BAD };

/* Whether c_in starts with a whole request; a header that cannot be trusted is bad. */
req_check check_request(const conn *c, uint32_t *seq, int *error)
{
    if (c->c_in.size() < LWP_REQ_HDRLEN)
        return REQ_PARTIAL;
    const uint8_t *h = c->c_in.data();
    *seq = lwp_get32(h + LWP_REQ_OFF_SEQ);
    if (lwp_get32(h + LWP_REQ_OFF_MAGIC) != LWP_REQ_MAGIC) {
        *error = EPROTO;
        return REQ_BAD;
    }
    uint32_t len = lwp_get32(h + LWP_REQ_OFF_LEN);
    if (len > LWP_PAYLOAD_MAX) {
        *error = EMSGSIZE;
        return REQ_BAD;
    }
    return c->c_in.size() >= LWP_REQ_HDRLEN + (size_t)len ? REQ_WHOLE : REQ_PARTIAL;
}

/*
 * s_lock held.  The whole request at the front of c_in is answered with
 * error at once, without a worker; false when the answer could not be
 * written whole (the client is then to go).
 */
bool refuse_request(lwh_server *sv, conn *c, uint32_t seq, int error)
{
    size_t old = c->c_in.capacity();
    size_t whole = LWP_REQ_HDRLEN + lwp_get32(c->c_in.data() + LWP_REQ_OFF_LEN);
    c->c_in.erase(c->c_in.begin(), c->c_in.begin() + (ptrdiff_t)whole);
    c->c_scan = c->c_scan >= whole ? c->c_scan - whole : 0;
    shrink(c);
    account(sv, old, c);
    feed_starved(sv);
    uint8_t h[LWP_REP_HDRLEN];
    lwp_put_rep_header(h, seq, -1, (uint32_t)error, 0);
    return send(c->c_fd, h, sizeof(h), MSG_NOSIGNAL | MSG_DONTWAIT) == (ssize_t)sizeof(h);
}

/*
 * s_lock held.  Looks at the whole requests read since the last look: a
 * cancel of the call that runs ends its waits now; one of a call not started
 * yet is kept for when it starts.  A header that cannot be trusted ends the
 * look (the worker refuses it when it gets there).
 */
void scan_cancels(conn *c)
{
    for (;;) {
        size_t left = c->c_in.size() - c->c_scan;
        if (left < LWP_REQ_HDRLEN)
            return;
        const uint8_t *h = c->c_in.data() + c->c_scan;
        uint32_t len = lwp_get32(h + LWP_REQ_OFF_LEN);
        if (lwp_get32(h + LWP_REQ_OFF_MAGIC) != LWP_REQ_MAGIC || len > LWP_PAYLOAD_MAX ||
            left < LWP_REQ_HDRLEN + (size_t)len)
            return;
        if (lwp_get32(h + LWP_REQ_OFF_OP) == LWP_CANCEL && len == 4) {
            c->c_cancel_set = true;
            c->c_cancel_seq = lwp_get32(h + LWP_REQ_HDRLEN);
            if (c->c_running && c->c_seq == c->c_cancel_seq)
                lwh_proc_interrupt(c->c_proc);
        }
        c->c_scan += LWP_REQ_HDRLEN + (size_t)len;
    }
}

/*
 * The process ends with its connection: close what it held, then the
 * descriptor, at once.  The loop may still hold an event of this connection
 * from its last wait: the record stays, marked closing, until the loop next
 * waits.
 */
void close_conn(lwh_server *sv, conn *c)
{
    lwh_proc *p;
    int fd;
    {
        /* Closing: the loop and end_all leave its descriptor and process alone from now on. */
        std::lock_guard<std::mutex> g(sv->s_lock);
        c->c_state = C_CLOSING;
        p = c->c_proc;
        fd = c->c_fd;
        c->c_proc = nullptr;
        c->c_fd = -1;
    }
    lwh_proc_destroy(p);
    epoll_ctl(sv->s_epoll, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    size_t freed;
    {
        std::lock_guard<std::mutex> g(sv->s_lock);
        uncount_call(sv, c);
        for (auto it = sv->s_starved.begin(); it != sv->s_starved.end(); ++it) {
            if (*it == c) {
                sv->s_starved.erase(it);
                break;
            }
        }
        size_t old = c->c_in.capacity();
        freed = old;
        std::vector<uint8_t>().swap(c->c_in);
        account(sv, old, c);
        feed_starved(sv);
    }
    give_back(sv, freed);
    bool last;
    {
        std::lock_guard<std::mutex> g(sv->s_lock);
        for (auto it = sv->s_conns.begin(); it != sv->s_conns.end(); ++it) {
            if (it->get() == c) {
                sv->s_dead.push_back(std::move(*it));
                sv->s_conns.erase(it);
                break;
            }
        }
        /* A client slot or a descriptor is free again: take new clients. */
        if (sv->s_listen_paused && !sv->s_stopping) {
            sv->s_listen_paused = false;
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = TAG_LISTEN;
            epoll_ctl(sv->s_epoll, EPOLL_CTL_MOD, sv->s_listen, &ev);
        }
        last = sv->s_conns.empty() && !sv->s_stopping;
        sv->s_gone_cv.notify_all();
    }
    /* The last client went: what the clients' processes and calls took goes back too. */
    if (last)
        malloc_trim(0);
}

/* The buffer of the request being carried out; given back when the calls end. */
struct req_buffer {
    lwh_server *rb_sv;
    std::vector<uint8_t> rb_req;
    ~req_buffer()
    {
        size_t bytes = rb_req.capacity();
        std::vector<uint8_t>().swap(rb_req);
        give_back(rb_sv, bytes);
    }
};

/* Carries out the requests waiting in c_in; true when the connection goes on. */
bool run_calls(lwh_server *sv, conn *c)
{
    req_buffer rb{sv, {}};
    std::vector<uint8_t> &req = rb.rb_req;
    for (bool first = true;; first = false) {
        uint32_t seq = 0;
        int error = 0;
        size_t idle_freed = SIZE_MAX;
        {
            std::lock_guard<std::mutex> g(sv->s_lock);
            if (!first && (c->c_cancelled || sv->s_stopping))
                return false; /* the client hung up during the call, or the host stops */
            /* A call that starts while the host stops is cancelled at once. */
            if (sv->s_stopping && !c->c_cancelled) {
                c->c_cancelled = true;
                lwh_proc_cancel(c->c_proc);
            }
            req_check rc = check_request(c, &seq, &error);
            if (rc == REQ_PARTIAL) {
                size_t freed = 0;
                if (c->c_in.empty() && c->c_in.capacity() > 65536) {
                    size_t old = c->c_in.capacity();
                    freed += old;
                    std::vector<uint8_t>().swap(c->c_in); /* an idle client keeps no large buffer */
                    account(sv, old, c);
                    feed_starved(sv);
                }
                c->c_state = C_IDLE;
                uncount_call(sv, c);
                sv->s_idle++; /* before the loop can hand out this client's next request */
                if (c->c_paused)
                    rearm(sv, c);
                idle_freed = freed;
            }
            if (rc == REQ_WHOLE) {
                /* The request leaves c_in, which the loop goes on filling. */
                size_t old = c->c_in.capacity();
                size_t whole = LWP_REQ_HDRLEN + lwp_get32(c->c_in.data() + LWP_REQ_OFF_LEN);
                if (whole == c->c_in.size()) {
                    req.swap(c->c_in);
                    c->c_in.clear();
                } else {
                    req.assign(c->c_in.begin(), c->c_in.begin() + (ptrdiff_t)whole);
                    c->c_in.erase(c->c_in.begin(), c->c_in.begin() + (ptrdiff_t)whole);
                }
                shrink(c);
                account(sv, old, c);
                feed_starved(sv);
                c->c_scan = c->c_scan >= whole ? c->c_scan - whole : 0;
                if (c->c_paused)
                    rearm(sv, c);
                c->c_running = true;
                c->c_seq = seq;
                if (c->c_cancel_set && c->c_cancel_seq == seq)
                    lwh_proc_interrupt(c->c_proc); /* given up before it started */
            }
        }
        if (idle_freed != SIZE_MAX) {
            /* Idle now: the client is the loop's again. */
            give_back(sv, idle_freed);
            return true;
        }
        if (error != 0) {
            lw_reply rep{-1, (uint32_t)error, {}};
            send_reply(c->c_fd, seq, rep);
            return false;
        }
        const uint8_t *h = req.data();
        uint32_t op = lwp_get32(h + LWP_REQ_OFF_OP);
        uint32_t len = lwp_get32(h + LWP_REQ_OFF_LEN);
        lw_reply rep;
        Stop_after_reply = false;
        lwh_dispatch(c->c_proc, op, h + LWP_REQ_HDRLEN, len, &rep);
        {
            std::lock_guard<std::mutex> g(sv->s_lock);
            c->c_running = false;
        }
        lwh_proc_call_done(c->c_proc);
        bool sent = send_reply(c->c_fd, seq, rep);
        if (Stop_after_reply)
            poke(sv->s_stopfd);
        if (!sent)
            return false;
    }
}

/* s_lock held.  The calling worker ends: the loop joins it. */
void retire(lwh_server *sv)
{
    std::thread::id me = std::this_thread::get_id();
    for (auto it = sv->s_workers.begin(); it != sv->s_workers.end(); ++it) {
        if (it->get_id() == me) {
            sv->s_ended.push_back(std::move(*it));
            sv->s_workers.erase(it);
            return;
        }
    }
}

/* A worker counts itself in s_idle whenever it runs no job. */
void worker_main(lwh_server *sv)
{
    std::unique_lock<std::mutex> g(sv->s_lock);
    sv->s_idle++;
    for (;;) {
        /* Threads come back once the calls that needed them are over. */
        if (sv->s_idle > IDLE_KEEP && sv->s_jobs.empty() && !sv->s_workers_end) {
            sv->s_idle--;
            retire(sv);
            return;
        }
        while (sv->s_jobs.empty() && !sv->s_workers_end)
            sv->s_work_cv.wait(g);
        if (sv->s_jobs.empty()) {
            sv->s_idle--;
            return;
        }
        conn *c = sv->s_jobs.front();
        sv->s_jobs.pop_front();
        sv->s_idle--;
        bool closing = c->c_state == C_CLOSING;
        g.unlock();
        /* run_calls counts us idle again when the client stays. */
        bool stays = !closing && run_calls(sv, c);
        if (!stays)
            close_conn(sv, c);
        g.lock();
        if (!stays)
            sv->s_idle++;
    }
}

/*
 * The loop: reads what a client sent.  An idle client's whole request goes
 * to a worker; during a call, what comes waits in c_in (a cancel acts now).
 * The read holds s_lock, so that a worker cannot close the connection under
 * it; it never blocks.
 */
void conn_event(lwh_server *sv, conn *c, uint32_t events)
{
    std::lock_guard<std::mutex> g(sv->s_lock);
    if (c->c_state == C_CLOSING)
        return;
    bool gone = (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
    uint8_t buf[65536];
    size_t old = c->c_in.capacity();
    while (!gone && c->c_in.size() < IN_CAP) {
        size_t room = IN_CAP - c->c_in.size();
        size_t held = sv->s_buffered + (c->c_in.capacity() - old);
        size_t budget = held < sv->s_buffer_max ? sv->s_buffer_max - held : 0;
        if (c->c_in.size() < IN_SMALL && budget < IN_SMALL - c->c_in.size())
            budget = IN_SMALL - c->c_in.size();
        if (budget == 0) {
            /* Every client together holds all there may be: this one waits for room. */
            if (!c->c_starved)
                sv->s_starved.push_back(c);
            c->c_starved = true;
            break;
        }
        room = std::min({room, budget, sizeof(buf)});
        ssize_t n = recv(c->c_fd, buf, room, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n <= 0) {
            gone = true;
            break;
        }
        c->c_in.insert(c->c_in.end(), buf, buf + n);
        /* A large request takes what it needs, not twice that. */
        if (c->c_in.size() >= LWP_REQ_HDRLEN) {
            size_t whole = LWP_REQ_HDRLEN + (size_t)lwp_get32(c->c_in.data() + LWP_REQ_OFF_LEN);
            size_t cap = c->c_in.capacity();
            size_t now = sv->s_buffered + (cap - old);
            if (whole <= IN_CAP && whole > cap && now + (whole - cap) <= sv->s_buffer_max)
                c->c_in.reserve(whole);
        }
    }
    account(sv, old, c);
    scan_cancels(c);
    if (c->c_state == C_CALL) {
        if (gone) {
            /* Under s_lock: a process in a call is not destroyed under our feet. */
            if (!c->c_cancelled) {
                c->c_cancelled = true;
                lwh_proc_cancel(c->c_proc);
            }
            return;
        }
        rearm(sv, c);
        return;
    }
    for (;;) {
        uint32_t seq = 0;
        int error = 0;
        req_check rc = gone ? REQ_PARTIAL : check_request(c, &seq, &error);
        if (rc == REQ_BAD) {
            /* After a header that cannot be trusted the next request cannot be found. */
            send_error_nowait(c->c_fd, seq, error);
            gone = true;
        }
        if (gone) {
            c->c_state = C_CLOSING;
            queue_job(sv, c);
            return;
        }
        if (rc == REQ_PARTIAL) {
            rearm(sv, c);
            return;
        }
        /* A call holds a thread: within the user's share, and only when one can be had. */
        if (count_call(sv, c)) {
            c->c_state = C_CALL;
            if (queue_job(sv, c)) {
                rearm(sv, c);
                return;
            }
            c->c_state = C_IDLE;
            uncount_call(sv, c);
        }
        if (!refuse_request(sv, c, seq, EAGAIN))
            gone = true;
    }
}

/* Accepts a client to refuse it: it reads why at its first call. */
void refuse(int fd)
{
    send_error_nowait(fd, 0, EUSERS);
    close(fd);
}

void accept_clients(lwh_server *sv)
{
    for (;;) {
        int fd = accept4(sv->s_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0 && errno == EINTR)
            continue;
        if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
            /* No descriptor left: give up the spare one to take and refuse the client. */
            if (sv->s_spare >= 0) {
                close(sv->s_spare);
                sv->s_spare = -1;
                fd = accept4(sv->s_listen, nullptr, nullptr, SOCK_CLOEXEC);
                int error = errno;
                if (fd >= 0)
                    refuse(fd);
                sv->s_spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
                if (fd >= 0)
                    continue;
                if (error != EMFILE && error != ENFILE)
                    return; /* nobody else waits */
            }
            /* Not even that: stop listening until a connection closes. */
            std::lock_guard<std::mutex> g(sv->s_lock);
            sv->s_listen_paused = true;
            epoll_event ev{};
            ev.data.u64 = TAG_LISTEN;
            epoll_ctl(sv->s_epoll, EPOLL_CTL_MOD, sv->s_listen, &ev);
            return;
        }
        if (fd < 0)
            return; /* EAGAIN: no one else waits; anything else: the client gave up */
        struct ucred uc;
        socklen_t ulen = sizeof(uc);
        std::unique_lock<std::mutex> g(sv->s_lock);
        if (sv->s_conns.size() >= sv->s_max) {
            g.unlock();
            refuse(fd);
            continue;
        }
        g.unlock();
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &uc, &ulen) < 0) {
            close(fd);
            continue;
        }
        auto c = std::make_unique<conn>();
        c->c_fd = fd;
        c->c_proc = lwh_proc_create(uc.uid, uc.gid, uc.pid);
        c->c_uid = uc.uid;
        c->c_priv = lwh_proc_privileged(c->c_proc);
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
        ev.data.u64 = (uint64_t)(uintptr_t)c.get();
        g.lock();
        if (epoll_ctl(sv->s_epoll, EPOLL_CTL_ADD, fd, &ev) < 0) {
            g.unlock();
            lwh_proc_destroy(c->c_proc);
            close(fd);
            continue;
        }
        sv->s_conns.push_back(std::move(c));
    }
}

void add_fd(int ep, int fd, uint64_t tag)
{
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tag;
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
}

/* Every connection ends, its blocked call cancelled; then the workers. */
void end_all(lwh_server *sv)
{
    std::unique_lock<std::mutex> g(sv->s_lock);
    sv->s_stopping = true;
    for (auto &c : sv->s_conns) {
        /* A worker is closing it, its descriptor perhaps already gone and the number reused. */
        if (c->c_state == C_CLOSING)
            continue;
        if (c->c_state == C_CALL) {
            /* The call fails and its caller reads why; a caller that does not read loses it. */
            if (!c->c_cancelled) {
                c->c_cancelled = true;
                lwh_proc_cancel(c->c_proc);
            }
            timeval tv{1, 0};
            setsockopt(c->c_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
            shutdown(c->c_fd, SHUT_RD);
            continue;
        }
        shutdown(c->c_fd, SHUT_RDWR);
        if (c->c_state == C_IDLE) {
            c->c_state = C_CLOSING;
            queue_job(sv, c.get());
        }
    }
    if (!sv->s_gone_cv.wait_for(g, STOP_GRACE, [&] { return sv->s_conns.empty(); })) {
        /* A reply still waits for a client that does not read: it gives up now. */
        for (auto &c : sv->s_conns) {
            if (c->c_state != C_CLOSING)
                shutdown(c->c_fd, SHUT_RDWR);
        }
        sv->s_gone_cv.wait(g, [&] { return sv->s_conns.empty(); });
    }
    sv->s_workers_end = true;
    sv->s_work_cv.notify_all();
    std::list<std::thread> workers;
    workers.swap(sv->s_workers);
    std::vector<std::thread> ended;
    ended.swap(sv->s_ended);
    g.unlock();
    for (auto &t : workers)
        t.join();
    for (auto &t : ended)
        t.join();
    sv->s_dead.clear();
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
    sv->s_max = (size_t)hc->c_clients;
    sv->s_calls_max = hc->c_calls;
    sv->s_user_max = hc->c_calls_per_user;
    sv->s_buffer_max = hc->c_buffer;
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
    sv->s_listen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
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
    if (error == 0) {
        sv->s_stopfd = eventfd(0, EFD_CLOEXEC);
        sv->s_epoll = epoll_create1(EPOLL_CLOEXEC);
        sv->s_spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (sv->s_stopfd < 0 || sv->s_epoll < 0 || sv->s_spare < 0)
            error = errno;
    }
    if (error != 0) {
        *err = sv->s_path + ": " + strerror(error);
        for (int fd : {sv->s_listen, sv->s_stopfd, sv->s_epoll, sv->s_spare}) {
            if (fd >= 0)
                close(fd);
        }
        if (bound)
            unlink(sv->s_path.c_str());
        close(sv->s_lockfd);
        return error;
    }
    *svp = sv.release();
    return 0;
}

void lwh_server_run(lwh_server *sv, int signal_fd)
{
    lwh_set_stop_hook(stop_hook, nullptr);
    add_fd(sv->s_epoll, sv->s_listen, TAG_LISTEN);
    add_fd(sv->s_epoll, sv->s_stopfd, TAG_STOP);
    if (signal_fd >= 0)
        add_fd(sv->s_epoll, signal_fd, TAG_SIGNAL);
    bool stop = false;
    while (!stop) {
        std::vector<std::thread> ended;
        {
            std::lock_guard<std::mutex> g(sv->s_lock);
            sv->s_dead.clear();
            ended.swap(sv->s_ended);
        }
        for (auto &t : ended)
            t.join();
        epoll_event evs[64];
        int n = epoll_wait(sv->s_epoll, evs, 64, -1);
        if (n < 0 && errno != EINTR)
            break;
        for (int i = 0; i < n && !stop; i++) {
            uint64_t tag = evs[i].data.u64;
            if (tag == TAG_STOP) {
                lwh_console_note("stopping at a client's request\n");
                stop = true;
            } else if (tag == TAG_SIGNAL) {
                struct signalfd_siginfo si;
                ssize_t r = read(signal_fd, &si, sizeof(si));
                (void)r;
                lwh_console_note("stopping on signal %u\n", si.ssi_signo);
                stop = true;
            } else if (tag == TAG_LISTEN) {
                accept_clients(sv);
            } else {
                conn_event(sv, (conn *)(uintptr_t)tag, evs[i].events);
            }
        }
    }
    lwh_set_stop_hook(nullptr, nullptr);
    /* An advance in progress ends: the host is going. */
    lwh_advance_cancel();
    /* No new clients; every connection ends, its blocked call cancelled. */
    epoll_ctl(sv->s_epoll, EPOLL_CTL_DEL, sv->s_listen, nullptr);
    close(sv->s_listen);
    sv->s_listen = -1;
    unlink(sv->s_path.c_str());
    end_all(sv);
}

void lwh_server_close(lwh_server *sv)
{
    if (sv->s_listen >= 0) {
        close(sv->s_listen);
        unlink(sv->s_path.c_str());
    }
    for (int fd : {sv->s_stopfd, sv->s_epoll, sv->s_spare}) {
        if (fd >= 0)
            close(fd);
    }
    /* The lock file stays: removing it could let a second host lock a new one too early. */
    close(sv->s_lockfd);
    delete sv;
}
