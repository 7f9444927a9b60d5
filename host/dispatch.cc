/*
 * One request of the host protocol (lwproto.h), decoded and carried out on
 * behalf of a process.  A request whose payload does not read exactly as its
 * operation says is refused with EINVAL before anything is done.
 */
#include "host.h"
#include "lwproto.h"

#include <errno.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <nlohmann/json.hpp>

#include <mutex>

namespace
{

/* The server sets and clears the hook while workers may be carrying out a stop. */
std::mutex Stop_lock;
// Null until lwh_set_stop_hook gives one, and lwh_request_stop then answers ENOTSUP. Read and
// written only with Stop_lock held.
void (*Stop_hook)(void *);
// Changed under the same hold of the lock as the hook, so a hook is never called with the argument
// of another.
void *Stop_arg;

/* sysinfo commands the machine answers. */
enum { SI_SYSNAME = 1, SI_HOSTNAME = 2, SI_ARCH = 6 };

// Builds the reply of one request. A handler writes its payload into w, then ends with exactly one
// of ok, fail or result; nothing reaches the reply's payload before ok.
struct reply_builder {
    lw_reply *rep;
    lwp_writer w;

    // Must come after the last write to w: the swap hands the finished buffer to the reply without
    // copying, and anything written later would not be sent.
    void ok(int32_t result)
    {
        rep->rp_result = result;
        rep->rp_error = 0;
        rep->rp_payload.swap(w.w_buf);
    }
    // Sends no payload, even if part of one was already written to w. An error of 0 is turned into
    // EIO, so a failed reply never carries an error number that means success.
    void fail(int error)
    {
        rep->rp_result = -1;
        rep->rp_error = (uint32_t)(error != 0 ? error : EIO);
        rep->rp_payload.clear();
    }
    // For calls that return an errno: value counts only when error is 0, so callers may pass a
    // variable the failed call never set to anything useful.
    void result(int error, int32_t value)
    {
        if (error != 0)
            fail(error);
        else
            ok(value);
    }
};

// Does not copy the bytes: the part carries the pointer the reader gave, its length, and whether
// the part was present, since an absent part differs from an empty one. A bad read shows up later,
// when the handler checks r.done().
lwh_part get_part(lwp_reader &r)
{
    lwh_part part;
    part.bytes = r.get_bytes(&part.len, &part.present);
    return part;
}

/*
 * What lwctl does to a NIC is noted on the console before it is done, so
 * that the system's own reactions follow their cause; a NIC the machine does
 * not have gets no note (the request then fails).
 */
void note_change(const std::string &nic, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
void note_change(const std::string &nic, const char *fmt, ...)
{
    // Only asks whether the NIC exists; the state itself is not used.
    lwbe_state_t st;
    if (lwbe_get_state(nic.c_str(), &st) != 0)
        return;
    char what[128];
    va_list ap;
    va_start(ap, fmt);
    // A note longer than 127 characters is cut, not overrun.
    vsnprintf(what, sizeof(what), fmt, ap);
    va_end(ap);
    lwh_console_note("%s: %s (lwctl)\n", nic.c_str(), what);
}

/* Work on the wires lands before the reply, so the caller sees its effect. */
void settle_after(int error)
{
    if (error == 0)
        lwh_settle();
}

// Writes an absent part differently from an empty one, so that a message without a control part
// can be told from one whose control part has no bytes.
void put_part(lwp_writer &w, bool present, const std::vector<uint8_t> &bytes)
{
    if (present)
        w.put_bytes(bytes.data(), bytes.size());
    else
        w.put_none();
}

using handler = void (*)(lwh_proc *p, lwp_reader &r, reply_builder &b);

void op_open(lwh_proc *p, lwp_reader &r, reply_builder &b)
{
    int oflag = r.get_i32();
    std::string path = r.get_str(4096);
    // A path with a NUL inside is refused because code that takes it as a C string would see only
    // what comes before the NUL, and so a different path.
    if (!r.done() || path.empty() || memchr(path.data(), '\0', path.size()) != nullptr)
        return b.fail(EINVAL);
    int fd = -1;
    int error = lwh_p_open(p, path, oflag, &fd);
    b.result(error, fd);
}

void op_close(lwh_proc *p, lwp_reader &r, reply_builder &b)
{
    int fd = r.get_i32();
    if (!r.done())
        return b.fail(EINVAL);
    b.result(lwh_p_close(p, fd), 0);
}

// The request carries the data to send and then room, the most the caller accepts back. Room is
// checked to lie between 0 and LWP_PART_MAX before the cast to size_t, where a negative number
// would become a huge one.
void op_ioctl_str(lwh_proc *p, lwp_reader &r, reply_builder &b)
{
    int fd = r.get_i32();
    int cmd = r.get_i32();
    int timout = r.get_i32();
    lwh_part in = get_part(r);
    int room = r.get_i32();
    if (!r.done() || room < 0 || room > LWP_PART_MAX)
        return b.fail(EINVAL);
    // Copied because the call takes one vector for both directions: it goes in with the request's
    // data, and what it holds afterwards is the reply's payload.
    std::vector<uint8_t> data(in.bytes, in.bytes + in.len);
    int rval = 0;
    int error = lwh_p_strioctl(p, fd, cmd, timout, &data, (size_t)room, &rval);
    if (error != 0)
        return b.fail(error);
    b.w.put_bytes(data.data(), data.size());
    b.ok(rval);
}

void op_ioctl_int(lwh_proc *p, lwp_reader &r, reply_builder &b)
{
    int fd = r.get_i32();
    int request = r.get_i32();
    int arg = r.get_i32();
    if (!r.done())
        return b.fail(EINVAL);
    int rval = 0;
    int error = lwh_p_ioctl_int(p, fd, request, arg, &rval);
    b.result(error, rval);
}

void op_ioctl_buf(lwh_proc *p, lwp_reader &r, reply_builder &b)
{
    int fd = r.get_i32();
    int request = r.get_i32();
    lwh_part rec = get_part(r);
    // The record itself is required here, unlike in op_ioctl_str, which does not look at whether
    // its part was present.
    if (!r.done() || !rec.present)
        return b.fail(EINVAL);
    std::vector<uint8_t> data(rec.bytes, rec.bytes + rec.len);
    int rval = 0;
    int error = lwh_p_ioctl_rec(p, fd, request, &data, &rval);
    if (error != 0)
        return b.fail(error);
    b.w.put_bytes(data.data(), data.size());
    b.ok(rval);
}

void op_putmsg(lwh_proc *p, lwp_reader &r, reply_builder &b)
{
    int fd = r.get_i32();
    int flags = r.get_i32();
    lwh_part ctl = get_part(r);
    lwh_part data = get_part(r);
    if (!r.done())
        return b.fail(EINVAL);
    // The parts go down still pointing at the bytes the reader gave, with no copy made here.
    b.result(lwh_p_putmsg(p, fd, ctl, data, flags), 0);
}

void op_getmsg(lwh_proc *p, lwp_reader &r, reply_builder &b)
{
    int fd = r.get_i32();
    int cmax = r.get_i32();
    int dmax = r.get_i32();
    int flags = r.get_i32();
    // Only the upper limits are checked. Negative sizes are let through to lwh_p_getmsg.
    if (!r.done() || cmax > LWP_PART_MAX || dmax > LWP_PART_MAX)
        return b.fail(EINVAL);
    std::vector<uint8_t> ctl, data;
    bool cpresent = false, dpresent = false;
    int more = 0;
    int error =
        lwh_p_getmsg(p, fd, cmax, dmax, &flags, &cpresent, &ctl, &dpresent, &data, &more, false);
    if (error != 0)
        return b.fail(error);
    // The payload is the flags as the call left them, then the control part, then the data part.
    // What is left of the message travels in the result, not in the payload.
    b.w.put_i32(flags);
    put_part(b.w, cpresent, ctl);
    put_part(b.w, dpresent, data);
    b.ok(more);
}

void op_putmsgv(lwh_proc *p, lwp_reader &r, reply_builder &b)
{
    int fd = r.get_i32();
    uint32_t n = r.get_u32();
    if (r.r_bad || n == 0 || n > LWP_MSGV_MAX)
        return b.fail(EINVAL);
    /* The whole batch reads right before any of it goes. */
    struct msg {
        int flags;
        lwh_part ctl, data;
    };
    std::vector<msg> msgs(n);
    for (msg &m : msgs) {
        m.flags = r.get_i32();
        m.ctl = get_part(r);
        m.data = get_part(r);
    }
    if (!r.done())
        return b.fail(EINVAL);
    int32_t put = 0;
    int error = 0;
    /* The frames of a batch leave for the wires together. */
    lwbe_tx_begin();
    for (const msg &m : msgs) {
        error = lwh_p_putmsg(p, fd, m.ctl, m.data, m.flags);
        if (error != 0)
            break;
        put++;
    }
    lwbe_tx_end();
    if (error != 0 && put == 0)
        return b.fail(error);
    if (error != 0)
        b.w.put_i32(error);
    b.ok(put);
}

void op_getmsgv(lwh_proc *p, lwp_reader &r, reply_builder &b)
{
    int fd = r.get_i32();
    uint32_t n = r.get_u32();
    int cmax = r.get_i32();
    int dmax = r.get_i32();
    int flags_in = r.get_i32();
    if (!r.done() || n == 0 || n > LWP_MSGV_MAX || cmax > LWP_PART_MAX || dmax > LWP_PART_MAX)
        return b.fail(EINVAL);
    /* No more than the reply can carry. */
    size_t each = 16 + (size_t)(cmax > 0 ? cmax : 0) + (size_t)(dmax > 0 ? dmax : 0);
    size_t room = (LWP_PAYLOAD_MAX - 64) / each;
    // At least one message is always tried, even when the worst case of a single one is larger
    // than the room worked out here.
    if (n > room)
        n = room > 0 ? (uint32_t)room : 1;
    std::vector<uint8_t> ctl, data;
    int32_t got = 0;
    for (uint32_t k = 0; k < n; k++) {
        // The flags are both input and output of the call, so each message starts again from the
        // caller's value and not from what the previous message returned.
        int flags = flags_in, more = 0;
        bool cpresent = false, dpresent = false;
        // The last argument is false for the first message and true for the others. An error on a
        // later message ends the batch and keeps what was already got.
        int error = lwh_p_getmsg(p, fd, cmax, dmax, &flags, &cpresent, &ctl, &dpresent, &data,
                                 &more, k > 0);
        if (error != 0) {
            if (got == 0)
                return b.fail(error);
            break; /* EAGAIN: the rest is for a later call */
        }
        b.w.put_i32(flags);
        b.w.put_i32(more);
        put_part(b.w, cpresent, ctl);
        put_part(b.w, dpresent, data);
        got++;
        /* A message left in part, or a hung-up stream (nothing in it): the batch ends there. */
        if (more != 0 || (ctl.empty() && data.empty()))
            break;
    }
    b.ok(got);
}

void op_sysinfo(lwh_proc *, lwp_reader &r, reply_builder &b)
{
    int command = r.get_i32();
    if (!r.done())
        return b.fail(EINVAL);
    const lwh_conf *hc = lwh_machine_conf();
    std::string text;
    if (command == SI_ARCH)
        text = hc->c_arch;
    else if (command == SI_HOSTNAME)
        text = hc->c_name;
    else if (command == SI_SYSNAME)
        text = "Linkweave";
    else
        return b.fail(EINVAL);
    b.w.put_str(text);
    // The result counts the terminating NUL, as sysinfo does: "Linkweave" has 9 characters and
    // gives 10.
    b.ok((int32_t)text.size() + 1);
}

void op_kstat_chain(lwh_proc *, lwp_reader &r, reply_builder &b)
{
    // This request has no fields, so done() holds only when the payload is empty. The other
    // handlers without fields check in the same way.
    if (!r.done())
        return b.fail(EINVAL);
    int id = 0;
    // The call writes to the payload directly. If it fails, result goes through fail and whatever
    // was written is dropped.
    int error = lwh_kstat_chain(&b.w, &id);
    b.result(error, id);
}

void op_kstat_read(lwh_proc *, lwp_reader &r, reply_builder &b)
{
    int kid = r.get_i32();
    if (!r.done())
        return b.fail(EINVAL);
    b.result(lwh_kstat_read(kid, &b.w), 0);
}

void op_time(lwh_proc *, lwp_reader &r, reply_builder &b)
{
    if (!r.done())
        return b.fail(EINVAL);
    int64_t sec, usec;
    lwh_time(&sec, &usec);
    b.w.put_i64(sec);
    b.w.put_i64(usec);
    b.ok(0);
}

void op_sleep(lwh_proc *p, lwp_reader &r, reply_builder &b)
{
    int seconds = r.get_i32();
    if (!r.done() || seconds < 0)
        return b.fail(EINVAL);
    b.result(lwh_p_sleep(p, (int64_t)seconds * LWP_HZ), 0);
}

void op_nap(lwh_proc *p, lwp_reader &r, reply_builder &b)
{
    int ticks = r.get_i32();
    if (!r.done() || ticks < 0)
        return b.fail(EINVAL);
    b.result(lwh_p_sleep(p, ticks), 0);
}

/*
 * The server acts on a cancel as soon as it arrives (server.cc); in its turn
 * it has nothing left to do.
 */
void op_cancel(lwh_proc *, lwp_reader &r, reply_builder &b)
{
    // Read and thrown away, only so that done() can tell whether the payload has the right form.
    r.get_u32();
    if (!r.done())
        return b.fail(EINVAL);
    b.ok(0);
}

void op_advance(lwh_proc *, lwp_reader &r, reply_builder &b)
{
    int64_t ticks = r.get_i64();
    if (!r.done())
        return b.fail(EINVAL);
    // A well-formed request for too many ticks gets ERANGE, which the client can tell from the
    // EINVAL of a malformed one.
    if (ticks > LWP_ADVANCE_MAX)
        return b.fail(ERANGE);
    b.result(lwh_advance(ticks), 0);
}

/*
 * The verbs on one NIC's wire: the NIC's name, then the verb's own fields,
 * which fn reads (EINVAL when they do not read right) before it acts.
 */
void nic_verb(lwp_reader &r, reply_builder &b, int (*fn)(const std::string &nic, lwp_reader &r))
{
    // The name is not checked here: if it read badly, done() fails inside fn, which must therefore
    // test it before acting. The verbs pass lambdas that capture nothing, since only those convert
    // to a plain function pointer.
    std::string nic = r.get_str(64);
    int error = fn(nic, r);
    settle_after(error);
    b.result(error, 0);
}

void op_pull(lwh_proc *, lwp_reader &r, reply_builder &b)
{
    nic_verb(r, b, [](const std::string &nic, lwp_reader &rd) {
        if (!rd.done())
            return EINVAL;
        // Comes after the payload check, so a malformed request leaves no note, and before the
        // pull, so the note precedes whatever the system prints about it.
        note_change(nic, "cable pulled");
        return lwbe_pull(nic.c_str());
    });
}

void op_plug(lwh_proc *, lwp_reader &r, reply_builder &b)
{
    nic_verb(r, b, [](const std::string &nic, lwp_reader &rd) {
        if (!rd.done())
            return EINVAL;
        note_change(nic, "cable plugged");
        return lwbe_plug(nic.c_str());
    });
}

void op_link(lwh_proc *, lwp_reader &r, reply_builder &b)
{
    nic_verb(r, b, [](const std::string &nic, lwp_reader &rd) {
        int up = rd.get_i32();
        if (!rd.done())
            return EINVAL;
        // Any value other than 0 means up, both in the note and in the call.
        note_change(nic, "link %s", up != 0 ? "up" : "down");
        return lwbe_set_link(nic.c_str(), up != 0);
    });
}

void op_speed(lwh_proc *, lwp_reader &r, reply_builder &b)
{
    nic_verb(r, b, [](const std::string &nic, lwp_reader &rd) {
        uint64_t mbps = rd.get_u64();
        if (!rd.done())
            return EINVAL;
        /* Refused before the console says it happened. */
        if (mbps > LWBE_SPEED_MAX)
            return ERANGE;
        note_change(nic, "speed %" PRIu64 " Mb/s", mbps);
        return lwbe_set_speed(nic.c_str(), mbps);
    });
}

void op_inject(lwh_proc *, lwp_reader &r, reply_builder &b)
{
    nic_verb(r, b, [](const std::string &nic, lwp_reader &rd) {
        lwh_part frame = get_part(rd);
        // A frame part must be present; its length is left for lwbe_inject to judge.
        if (!rd.done() || !frame.present)
            return EINVAL;
        return lwbe_inject(nic.c_str(), frame.bytes, frame.len);
    });
}

void op_console(lwh_proc *, lwp_reader &r, reply_builder &b)
{
    uint64_t from = r.get_u64();
    if (!r.done())
        return b.fail(EINVAL);
    uint64_t first, end;
    std::string text = lwh_console_since(from, &first, &end);
    /* The reply must fit: the newest text is what matters. */
    if (text.size() > LWP_PAYLOAD_MAX - 64) {
        size_t cut = text.size() - (LWP_PAYLOAD_MAX - 64);
        text.erase(0, cut);
        // The position moves with the text, so first still names the first byte sent. With room
        // for 1000 bytes, a text of 1200 starting at 5000 loses 200, and first becomes 5200.
        first += cut;
    }
    b.w.put_u64(first);
    b.w.put_u64(end);
    b.w.put_str(text);
    b.ok(0);
}

/* The console and where each of its lines starts, with the machine's time of it. */
void op_console_lines(lwh_proc *, lwp_reader &r, reply_builder &b)
{
    uint64_t from = r.get_u64();
    if (!r.done())
        return b.fail(EINVAL);
    uint64_t first, end;
    std::string text = lwh_console_since(from, &first, &end);
    /* The reply must fit: the newest lines are what matter, so whole old ones go. */
    const size_t room = LWP_PAYLOAD_MAX - 64, per_line = 28;
    std::vector<lwh_console_line> lines = lwh_console_lines(first, end);
    size_t k = 0;
    while (text.size() + per_line * (lines.size() - k) > room) {
        // The oldest kept line ends where the next one starts, or at end when it is the last.
        // Dropping it removes its text and, by moving k, its record, so the two stay in step. With
        // lines at 100 and 140, the first drop erases 40 bytes and moves first to 140.
        uint64_t to = k + 1 < lines.size() ? lines[k + 1].cl_pos : end;
        text.erase(0, (size_t)(to - first));
        first = to;
        k++;
    }
    b.w.put_u64(first);
    b.w.put_u64(end);
    // The count goes before the records, so the client knows where they stop and the text begins.
    b.w.put_u32((uint32_t)(lines.size() - k));
    for (size_t i = k; i < lines.size(); i++) {
        b.w.put_u64(lines[i].cl_pos);
        b.w.put_i64(lines[i].cl_tick);
        b.w.put_i64(lines[i].cl_sec);
        b.w.put_i32(lines[i].cl_usec);
    }
    b.w.put_str(text);
    b.ok(0);
}

/*
 * A view as JSON text.  A byte that is not UTF-8 (the configuration refuses
 * them, but a view must not trust where its strings came from) becomes U+FFFD
 * instead of throwing.
 */
std::string json_text(const nlohmann::ordered_json &j)
{
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void op_counters_json(lwh_proc *, lwp_reader &r, reply_builder &b)
{
    std::string nic = r.get_str(64);
    if (!r.done())
        return b.fail(EINVAL);
    nlohmann::ordered_json j;
    int error = lwh_ctl_counters_json(nic, &j);
    if (error != 0)
        return b.fail(error);
    b.w.put_str(json_text(j));
    b.ok(0);
}

void op_status_json(lwh_proc *, lwp_reader &r, reply_builder &b)
{
    if (!r.done())
        return b.fail(EINVAL);
    b.w.put_str(json_text(lwh_ctl_status_json()));
    b.ok(0);
}

void op_counters(lwh_proc *, lwp_reader &r, reply_builder &b)
{
    std::string nic = r.get_str(64);
    if (!r.done())
        return b.fail(EINVAL);
    std::string text;
    int error = lwh_ctl_counters(nic, &text);
    if (error != 0)
        return b.fail(error);
    b.w.put_str(text);
    b.ok(0);
}

void op_status(lwh_proc *, lwp_reader &r, reply_builder &b)
{
    if (!r.done())
        return b.fail(EINVAL);
    b.w.put_str(lwh_ctl_status());
    b.ok(0);
}

void op_settle(lwh_proc *, lwp_reader &r, reply_builder &b)
{
    if (!r.done())
        return b.fail(EINVAL);
    b.result(lwh_settle(), 0);
}

void op_capture(lwh_proc *p, lwp_reader &r, reply_builder &b)
{
    std::string nic = r.get_str(64);
    uint64_t count = r.get_u64();
    if (!r.done())
        return b.fail(EINVAL);
    int id = 0;
    int error = lwh_capture_open(p, nic, count, &id);
    b.result(error, id);
}

void op_capture_read(lwh_proc *p, lwp_reader &r, reply_builder &b)
{
    int id = r.get_i32();
    if (!r.done())
        return b.fail(EINVAL);
    int32_t n = 0;
    int error = lwh_capture_read(p, id, lwh_proc_stop_flag(p), &b.w, &n);
    b.result(error, n);
}

void op_stop(lwh_proc *, lwp_reader &r, reply_builder &b)
{
    if (!r.done())
        return b.fail(EINVAL);
    // lwh_request_stop has released Stop_lock by the time it returns, so the cancel below runs
    // without it. With no hook set the stop fails with ENOTSUP, and a running advance is left
    // alone.
    int error = lwh_request_stop();
    /* An advance that another client started ends now, not when it reaches its time. */
    if (error == 0)
        lwh_advance_cancel();
    b.result(error, 0);
}

/*
 * Every operation of the protocol.  What the control tool does to the
 * machine needs privilege; looking at it does not.
 */
struct operation {
    uint32_t o_op;
    bool o_privileged;
    handler o_fn;
};

const operation Operations[] = {
    {LWP_OPEN, false, op_open},
    {LWP_CLOSE, false, op_close},
    {LWP_IOCTL_STR, false, op_ioctl_str},
    {LWP_IOCTL_INT, false, op_ioctl_int},
    {LWP_IOCTL_BUF, false, op_ioctl_buf},
    {LWP_PUTMSG, false, op_putmsg},
    {LWP_GETMSG, false, op_getmsg},
    {LWP_PUTMSGV, false, op_putmsgv},
    {LWP_GETMSGV, false, op_getmsgv},
    {LWP_SYSINFO, false, op_sysinfo},
    {LWP_KSTAT_CHAIN, false, op_kstat_chain},
    {LWP_KSTAT_READ, false, op_kstat_read},
    {LWP_TIME, false, op_time},
    {LWP_SLEEP, false, op_sleep},
    {LWP_NAP, false, op_nap},
    {LWP_CANCEL, false, op_cancel},
    {LWP_CTL_ADVANCE, true, op_advance},
    {LWP_CTL_PULL, true, op_pull},
    {LWP_CTL_PLUG, true, op_plug},
    {LWP_CTL_LINK, true, op_link},
    {LWP_CTL_SPEED, true, op_speed},
    {LWP_CTL_CONSOLE, false, op_console},
    {LWP_CTL_COUNTERS, false, op_counters},
    {LWP_CTL_INJECT, true, op_inject},
    {LWP_CTL_STOP, true, op_stop},
    {LWP_CTL_STATUS, false, op_status},
    {LWP_CTL_SETTLE, true, op_settle},
    {LWP_CTL_COUNTERS_JSON, false, op_counters_json},
    {LWP_CTL_STATUS_JSON, false, op_status_json},
    {LWP_CTL_CONSOLE_LINES, false, op_console_lines},
    /* The frames of a NIC are other people's data. */
    {LWP_CTL_CAPTURE, true, op_capture},
    {LWP_CTL_CAPTURE_READ, true, op_capture_read},
};

// Searches the table from the start and gives null for a number that is not in it.
const operation *find_operation(uint32_t op)
{
    for (const operation &o : Operations) {
        if (o.o_op == op)
            return &o;
    }
    return nullptr;
}

} // namespace

// Looks up the operation, then checks privilege, and only then lets the handler read the payload.
// An unknown operation is thus EPROTO for everyone, and a caller without privilege gets EPERM
// whatever the payload holds. The reply is complete when this returns.
void lwh_dispatch(lwh_proc *p, uint32_t op, const uint8_t *req, size_t len, lw_reply *rep)
{
    lwp_reader r(req, len);
    reply_builder b{rep, {}};
    const operation *o = find_operation(op);
    if (o == nullptr)
        return b.fail(EPROTO);
    if (o->o_privileged && !lwh_proc_privileged(p))
        return b.fail(EPERM);
    o->o_fn(p, r, b);
}

// Passing a null fn clears the hook. Because a stop holds the lock while the hook runs, this waits
// for it, and once it returns the old hook is neither running nor about to be called.
void lwh_set_stop_hook(void (*fn)(void *arg), void *arg)
{
    std::lock_guard<std::mutex> g(Stop_lock);
    Stop_hook = fn;
    Stop_arg = arg;
}

int lwh_request_stop(void)
{
    std::lock_guard<std::mutex> g(Stop_lock);
    if (Stop_hook == nullptr)
        return ENOTSUP;
    // Called with Stop_lock held, so the hook must not call lwh_set_stop_hook or lwh_request_stop
    // itself: the mutex is not recursive. A slow hook also holds up both of these in other
    // threads.
    Stop_hook(Stop_arg);
    return 0;
}
