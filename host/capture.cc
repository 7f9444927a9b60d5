/*
 * Captures of a NIC's frames for lwctl capture.
 *
 * The backend layer hands every frame that crosses a tapped NIC's boundary
 * with its wire to capture_tap (backend.h says which frames those are).  The
 * tap stamps it with the machine's clock and copies it into the ring of each
 * capture of that NIC: one buffer per capture, allocated when it opens.  A
 * frame that finds the ring full is dropped from the capture and counted;
 * the NIC's path never waits for a reader.
 *
 * A capture belongs to the process (the client connection) that opened it.
 * The client takes what the ring holds with one read call after another
 * (LWP_CTL_CAPTURE_READ), each answer bounded by the protocol's payload; a
 * read waits a little for the first record, and ends early when the client
 * gives the call up or the host stops.  The capture ends with its process.
 *
 * Capture_lock guards the list and every ring's head; the one reader of a
 * capture copies its records out without the lock (a ring's writers only
 * write into free space) and releases them under it.
 */
#include "host.h"
#include "lwproto.h"
#include "ring.h"

#include <errno.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace
{

enum {
    CAPTURE_RING = 2 << 20,  /* bytes of records a capture holds for a slow reader */
    CAPTURE_MAX = 16,        /* captures at once on the machine */
    CAPTURE_SNAPLEN = 65535, /* bytes kept of a frame; a longer one keeps its length */
    READ_ROOM = LWP_PAYLOAD_MAX - 4096
};

/* How long a read waits for a first record, and how often it looks whether it should stop. */
constexpr auto Read_wait = std::chrono::seconds(1);
constexpr auto Read_look = std::chrono::milliseconds(50);

struct capture {
    int c_id;
    lwh_proc *c_owner;
    std::string c_nic;
    uint64_t c_limit; /* frames to take; 0: no end */
    uint64_t c_taken = 0;
    uint64_t c_dropped = 0;
    lwr_ring c_ring{};
    bool c_waiting = false; /* a read waits on c_cv */
    std::condition_variable c_cv;
};

std::mutex Capture_lock;
std::vector<std::unique_ptr<capture>> Captures;
int Capture_next_id = 1;

/*
 * A record: the time in rr_value (microseconds since 1970), the direction in
 * rr_type; its data the frame's whole length (4 bytes, host order), then the
 * bytes kept of the frame.
 */
void capture_tap(void *, lwbe_endpoint_t *ep, int dir, const uint8_t *frame, size_t len)
{
    size_t kept = len < (size_t)CAPTURE_SNAPLEN ? len : (size_t)CAPTURE_SNAPLEN;
    int64_t sec, usec;
    lwh_time(&sec, &usec);
    const char *nic = lwbe_name(ep);
    std::lock_guard<std::mutex> g(Capture_lock);
    for (auto &c : Captures) {
        if (c->c_nic != nic || (c->c_limit != 0 && c->c_taken >= c->c_limit))
            continue;
        lwr_rec *rec = lwr_put(&c->c_ring, 4 + kept);
        if (rec == nullptr) {
            c->c_dropped++;
            continue;
        }
        rec->rr_value = (uint64_t)sec * 1000000u + (uint64_t)usec;
        rec->rr_type = (uint16_t)dir;
        uint32_t whole = (uint32_t)len;
        memcpy(lwr_data(rec), &whole, 4);
        memcpy(lwr_data(rec) + 4, frame, kept);
        c->c_taken++;
        if (c->c_waiting)
            c->c_cv.notify_one();
    }
}

capture *find_locked(lwh_proc *p, int id)
{
    for (auto &c : Captures) {
        if (c->c_id == id && c->c_owner == p)
            return c.get();
    }
    return nullptr;
}

} // namespace

void lwh_capture_install(void)
{
    lwbe_set_tap(capture_tap, nullptr);
}

int lwh_capture_open(lwh_proc *p, const std::string &nic, uint64_t count, int *id)
{
    lwbe_state_t st;
    if (lwbe_get_state(nic.c_str(), &st) != 0)
        return ENOENT;
    auto c = std::make_unique<capture>();
    c->c_owner = p;
    c->c_nic = nic;
    c->c_limit = count;
    if (lwr_init(&c->c_ring, CAPTURE_RING) != 0)
        return ENOMEM;
    {
        std::lock_guard<std::mutex> g(Capture_lock);
        if (Captures.size() >= CAPTURE_MAX) {
            lwr_fini(&c->c_ring);
            return EBUSY;
        }
        c->c_id = Capture_next_id++;
        *id = c->c_id;
        Captures.push_back(std::move(c));
    }
    lwbe_tap_nic(nic.c_str(), 1);
    return 0;
}

/*
 * The answer: u32 flags (LWP_CAPTURE_ENDED), u64 frames dropped so far,
 * u32 n, then n x (i64 seconds, i32 microseconds, i32 direction, u32 length,
 * bytes frame).
 */
int lwh_capture_read(lwh_proc *p, int id, const std::atomic<bool> *stop, lwp_writer *w, int32_t *n)
{
    std::unique_lock<std::mutex> g(Capture_lock);
    capture *c = find_locked(p, id);
    if (c == nullptr)
        return ENOENT;
    /* With one thread for the whole machine nothing can arrive while this one waits. */
    auto until = std::chrono::steady_clock::now() +
                 (lwh_machine_threaded() ? Read_wait : std::chrono::seconds(0));
    bool ended = false;
    while (lwr_empty(&c->c_ring)) {
        ended = c->c_limit != 0 && c->c_taken >= c->c_limit;
        if (ended || std::chrono::steady_clock::now() >= until)
            break;
        if (stop->load())
            return ECANCELED;
        c->c_waiting = true;
        c->c_cv.wait_for(g, Read_look);
        c->c_waiting = false;
    }
    uint64_t pos = c->c_ring.r_tail, end = c->c_ring.r_head;
    uint64_t dropped = c->c_dropped;
    g.unlock();

    /* The reply's records; the count goes in front once it is known. */
    lwp_writer body;
    uint32_t k = 0;
    uint64_t upto = pos;
    size_t room = READ_ROOM;
    lwr_rec *rec;
    while ((rec = lwr_at(&c->c_ring, &pos, end)) != nullptr) {
        size_t need = 28 + (size_t)rec->rr_len;
        if (need > room)
            break;
        room -= need;
        body.put_i64((int64_t)(rec->rr_value / 1000000u));
        body.put_i32((int32_t)(rec->rr_value % 1000000u));
        uint32_t whole;
        memcpy(&whole, lwr_data(rec), 4);
        body.put_i32(rec->rr_type);
        body.put_u32(whole);
        body.put_bytes(lwr_data(rec) + 4, rec->rr_len - 4);
        upto = pos;
        k++;
    }

    g.lock();
    lwr_release(&c->c_ring, upto, k);
    if (!ended)
        ended = c->c_limit != 0 && c->c_taken >= c->c_limit && lwr_empty(&c->c_ring);
    g.unlock();
    w->put_u32(ended ? LWP_CAPTURE_ENDED : 0);
    w->put_u64(dropped);
    w->put_u32(k);
    w->w_buf.insert(w->w_buf.end(), body.w_buf.begin(), body.w_buf.end());
    *n = (int32_t)k;
    return 0;
}

void lwh_capture_close_proc(lwh_proc *p)
{
    std::vector<std::unique_ptr<capture>> gone;
    {
        std::lock_guard<std::mutex> g(Capture_lock);
        for (auto it = Captures.begin(); it != Captures.end();) {
            if ((*it)->c_owner == p) {
                gone.push_back(std::move(*it));
                it = Captures.erase(it);
            } else {
                ++it;
            }
        }
    }
    /* Out of the list under the lock: no tap touches them any more. */
    for (auto &c : gone) {
        lwbe_tap_nic(c->c_nic.c_str(), 0);
        lwr_fini(&c->c_ring);
    }
}
