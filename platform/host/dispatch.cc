/*
 * One request of the host protocol (lwproto.h), decoded and carried out on
 * behalf of a process.  A request whose payload does not read exactly as its
 * operation says is refused with EINVAL before anything is done.
 */
#include "host.h"
#include "lwproto.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <inttypes.h>
#include <string.h>

#include <nlohmann/json.hpp>

namespace
{

// lwh_set_stop_hook fills these two in and lwh_request_stop uses them; while the hook is null, a
// stop request is answered with ENOTSUP.
void (*Stop_hook)(void *);
void *Stop_arg;

/* sysinfo commands the machine answers. */
enum { SI_SYSNAME = 1, SI_HOSTNAME = 2, SI_ARCH = 6 };

// Handlers write their payload into w as they go, but it reaches the reply only through ok(). A
// handler may therefore write part of an answer and still fail: fail() leaves the reply's payload
// empty.
struct reply_builder {
    lw_reply *rep;
    lwp_writer w;

    void ok(int32_t result)
    {
        rep->rp_result = result;
        rep->rp_error = 0;
        // The swap hands the buffer over without copying and leaves the reply's old payload in w,
        // so ok() is meant to end a request, with nothing written afterwards.
        rep->rp_payload.swap(w.w_buf);
    }
    void fail(int error)
    {
        rep->rp_result = -1;
        // A result of -1 must come with a non-zero error, so an error of 0 is sent as EIO.
        rep->rp_error = (uint32_t)(error != 0 ? error : EIO);
        rep->rp_payload.clear();
    }
    // The error wins: value is looked at only when error is 0, so callers may pass a variable that
    // the failed call never set.
    void result(int error, int32_t value)
    {
        if (error != 0)
            fail(error);
        else
            ok(value);
    }
};

/* What the control tool does to the machine needs privilege; looking does not. */
bool changes_machine(uint32_t op)
{
    // An operation not listed here is open to unprivileged processes, so a new one that alters the
    // machine has to be added to the list.
    switch (op) {
    case LWP_CTL_ADVANCE:
    case LWP_CTL_PULL:
    case LWP_CTL_PLUG:
    case LWP_CTL_LINK:
    case LWP_CTL_SPEED:
    case LWP_CTL_INJECT:
    case LWP_CTL_STOP:
    case LWP_CTL_SETTLE:
        return true;
    default:
        return false;
    }
}

lwh_part get_part(lwp_reader &r)
{
    lwh_part part;
    part.bytes = r.get_bytes(&part.len, &part.present);
    return part;
}

/*
 * What lwctl does to a NIC is noted on the console before it is done, so
 * that the system's own reactions follow the cause; a NIC the machine does
 * not have gets no note (the request then fails).
 */
void note_change(const std::string &nic, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
void note_change(const std::string &nic, const char *fmt, ...)
{
    lwbe_state_t st;
    // The state is fetched only to learn whether the NIC exists; its contents are not used.
    if (lwbe_get_state(nic.c_str(), &st) != 0)
        return;
    char what[128];
    va_list ap;
    va_start(ap, fmt);
    // Text beyond 127 characters is cut off, leaving room for the terminating NUL.
    vsnprintf(what, sizeof(what), fmt, ap);
    va_end(ap);
    lwh_console_note("%s: %s (lwctl)\n", nic.c_str(), what);
}

/* Work on the wires lands before the reply, so the caller sees its effect. */
void settle_after(int error)
{
    // The result of lwh_settle is dropped here, so the reply tells how the change itself went.
    if (error == 0)
        lwh_settle();
}

void do_request(lwh_proc *p, uint32_t op, lwp_reader &r, reply_builder &b)
{
    // This comes before any field is read, so an unprivileged caller gets EPERM even when its
    // payload is malformed.
    if (changes_machine(op) && !lwh_proc_privileged(p))
        return b.fail(EPERM);
    // Each case reads its fields in the order they are sent, then tests r.done(), and only then
    // acts on them. Keep that order in new cases: the reads are not checked one by one.
    switch (op) {
    case LWP_OPEN: {
        int oflag = r.get_i32();
        std::string path = r.get_str(4096);
        // The path arrives with a length, so it could hold a NUL in the middle; a C string made
        // from it would end there and name another file.
        if (!r.done() || path.empty() || memchr(path.data(), '\0', path.size()) != nullptr)
            return b.fail(EINVAL);
        int fd = -1;
        int error = lwh_p_open(p, path, oflag, &fd);
        return b.result(error, fd);
    }
    case LWP_CLOSE: {
        int fd = r.get_i32();
        if (!r.done())
            return b.fail(EINVAL);
        return b.result(lwh_p_close(p, fd), 0);
    }
    case LWP_IOCTL_STR: {
        int fd = r.get_i32();
        int cmd = r.get_i32();
        int timout = r.get_i32();
        lwh_part in = get_part(r);
        int room = r.get_i32();
        // A negative room has to be stopped here, because the cast to size_t below would turn it
        // into a huge size.
        if (!r.done() || room < 0 || room > LWP_PART_MAX)
            return b.fail(EINVAL);
        // One vector serves both ways: it holds the caller's data going in and the answer's data
        // when the call returns.
        std::vector<uint8_t> data(in.bytes, in.bytes + in.len);
        int rval = 0;
        int error = lwh_p_strioctl(p, fd, cmd, timout, &data, (size_t)room, &rval);
        if (error != 0)
            return b.fail(error);
        b.w.put_bytes(data.data(), data.size());
        return b.ok(rval);
    }
    case LWP_IOCTL_INT: {
        int fd = r.get_i32();
        int request = r.get_i32();
        int arg = r.get_i32();
        if (!r.done())
            return b.fail(EINVAL);
        int rval = 0;
        int error = lwh_p_ioctl_int(p, fd, request, arg, &rval);
        return b.result(error, rval);
    }
    case LWP_IOCTL_BUF: {
        int fd = r.get_i32();
        int request = r.get_i32();
        lwh_part rec = get_part(r);
        // The record must be present, whereas LWP_IOCTL_STR accepts a request without data. Its
        // length is left for lwh_p_ioctl_rec to judge.
        if (!r.done() || !rec.present)
            return b.fail(EINVAL);
        std::vector<uint8_t> data(rec.bytes, rec.bytes + rec.len);
        int rval = 0;
        int error = lwh_p_ioctl_rec(p, fd, request, &data, &rval);
        if (error != 0)
            return b.fail(error);
        b.w.put_bytes(data.data(), data.size());
        return b.ok(rval);
    }
    case LWP_PUTMSG: {
        int fd = r.get_i32();
        int flags = r.get_i32();
        lwh_part ctl = get_part(r);
        lwh_part data = get_part(r);
        if (!r.done())
            return b.fail(EINVAL);
        // The parts are passed whole, with their present flags, so a missing part can still be
        // told from an empty one.
        return b.result(lwh_p_putmsg(p, fd, ctl, data, flags), 0);
    }
    case LWP_GETMSG: {
        int fd = r.get_i32();
        int cmax = r.get_i32();
        int dmax = r.get_i32();
        int flags = r.get_i32();
        // Only the upper limits are tested. A negative maximum passes through, as getmsg uses -1
        // to leave a part unread.
        if (!r.done() || cmax > LWP_PART_MAX || dmax > LWP_PART_MAX)
            return b.fail(EINVAL);
        std::vector<uint8_t> ctl, data;
        bool cpresent = false, dpresent = false;
        int more = 0;
        // flags goes in as the caller's request and is sent back below with whatever value the
        // call left in it.
        int error =
            lwh_p_getmsg(p, fd, cmax, dmax, &flags, &cpresent, &ctl, &dpresent, &data, &more);
        if (error != 0)
            return b.fail(error);
        b.w.put_i32(flags);
        // A missing part is written with put_none and an empty one with put_bytes of size 0, which
        // keeps the two apart for the caller.
        if (cpresent)
            b.w.put_bytes(ctl.data(), ctl.size());
        else
            b.w.put_none();
        if (dpresent)
            b.w.put_bytes(data.data(), data.size());
        else
            b.w.put_none();
        return b.ok(more);
    }
    case LWP_SYSINFO: {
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
        // The result counts the terminating NUL: a text of 9 characters gives 10.
        return b.ok((int32_t)text.size() + 1);
    }
    case LWP_KSTAT_CHAIN: {
        if (!r.done())
            return b.fail(EINVAL);
        int id = 0;
        // The chain is written straight into the reply's writer. If the call fails halfway,
        // result() goes through fail() and the partial output is not sent.
        int error = lwh_kstat_chain(&b.w, &id);
        return b.result(error, id);
    }
    case LWP_KSTAT_READ: {
        int kid = r.get_i32();
        if (!r.done())
            return b.fail(EINVAL);
        return b.result(lwh_kstat_read(kid, &b.w), 0);
    }
    case LWP_TIME: {
        if (!r.done())
            return b.fail(EINVAL);
        int64_t sec, usec;
        lwh_time(&sec, &usec);
        b.w.put_i64(sec);
        b.w.put_i64(usec);
        return b.ok(0);
    }
    case LWP_SLEEP: {
        int seconds = r.get_i32();
        if (!r.done() || seconds < 0)
            return b.fail(EINVAL);
        return b.result(lwh_p_sleep(p, seconds), 0);
    }
    case LWP_CTL_ADVANCE: {
        int64_t ticks = r.get_i64();
        if (!r.done())
            return b.fail(EINVAL);
        return b.result(lwh_advance(ticks), 0);
    }
    case LWP_CTL_PULL:
    case LWP_CTL_PLUG: {
        std::string nic = r.get_str(64);
        if (!r.done())
            return b.fail(EINVAL);
        note_change(nic, "cable %s", op == LWP_CTL_PULL ? "pulled" : "plugged");
        int error = op == LWP_CTL_PULL ? lwbe_pull(nic.c_str()) : lwbe_plug(nic.c_str());
        settle_after(error);
        return b.result(error, 0);
    }
    case LWP_CTL_LINK: {
        std::string nic = r.get_str(64);
        int up = r.get_i32();
        if (!r.done())
            return b.fail(EINVAL);
        // Any non-zero value counts as up, both in the note and in the call.
        note_change(nic, "link %s", up != 0 ? "up" : "down");
        int error = lwbe_set_link(nic.c_str(), up != 0);
        settle_after(error);
        return b.result(error, 0);
    }
    case LWP_CTL_SPEED: {
        std::string nic = r.get_str(64);
        uint64_t mbps = r.get_u64();
        if (!r.done())
            return b.fail(EINVAL);
        note_change(nic, "speed %" PRIu64 " Mb/s", mbps);
        int error = lwbe_set_speed(nic.c_str(), mbps);
        settle_after(error);
        return b.result(error, 0);
    }
    case LWP_CTL_INJECT: {
        std::string nic = r.get_str(64);
        lwh_part frame = get_part(r);
        if (!r.done() || !frame.present)
            return b.fail(EINVAL);
        // Unlike the cable, link and speed operations, an injected frame gets no console note.
        int error = lwbe_inject(nic.c_str(), frame.bytes, frame.len);
        settle_after(error);
        return b.result(error, 0);
    }
    case LWP_CTL_CONSOLE: {
        uint64_t from = r.get_u64();
        if (!r.done())
            return b.fail(EINVAL);
        uint64_t first, end;
        std::string text = lwh_console_since(from, &first, &end);
        /* The reply must fit: the newest text is what matters. */
        if (text.size() > LWP_PAYLOAD_MAX - 64) {
            size_t cut = text.size() - (LWP_PAYLOAD_MAX - 64);
            // The oldest bytes go, and first moves by the same amount so that it still gives the
            // position of the first byte sent. With 10 bytes too many, 10 are erased and first
            // grows by 10. The cut may fall inside a line.
            text.erase(0, cut);
            first += cut;
        }
        b.w.put_u64(first);
        b.w.put_u64(end);
        b.w.put_str(text);
        return b.ok(0);
    }
    case LWP_CTL_CONSOLE_LINES: {
        uint64_t from = r.get_u64();
        if (!r.done())
            return b.fail(EINVAL);
        uint64_t first, end;
        std::string text = lwh_console_since(from, &first, &end);
        /* The reply must fit: the newest lines are what matter, so whole old ones go. */
        const size_t room = LWP_PAYLOAD_MAX - 64, per_line = 28;
        std::vector<lwh_console_line> lines = lwh_console_lines(first, end);
        size_t k = 0;
        // k counts the lines dropped so far; the sum is the remaining text plus 28 bytes for each
        // remaining line. With room for 150, 100 bytes in 3 lines need 184; dropping a first line
        // of 40 bytes leaves 60 + 56 = 116, which fits.
        while (text.size() + per_line * (lines.size() - k) > room) {
            // A line ends where the next begins; the last one ends at end.
            uint64_t to = k + 1 < lines.size() ? lines[k + 1].cl_pos : end;
            text.erase(0, (size_t)(to - first));
            first = to;
            k++;
        }
        b.w.put_u64(first);
        b.w.put_u64(end);
        // The count goes ahead of the records because the text follows them directly, and the
        // reader must know where they stop.
        b.w.put_u32((uint32_t)(lines.size() - k));
        for (const lwh_console_line &l :
             std::vector<lwh_console_line>(lines.begin() + k, lines.end())) {
            // These four fields take 8 + 8 + 8 + 4 = 28 bytes, the per_line used above; a field
            // added here must be added there too.
            b.w.put_u64(l.cl_pos);
            b.w.put_i64(l.cl_tick);
            b.w.put_i64(l.cl_sec);
            b.w.put_i32(l.cl_usec);
        }
        b.w.put_str(text);
        return b.ok(0);
    }
    case LWP_CTL_COUNTERS_JSON: {
        std::string nic = r.get_str(64);
        if (!r.done())
            return b.fail(EINVAL);
        // ordered_json keeps keys in the order of insertion, so the output follows the order in
        // which lwh_ctl_counters_json adds them.
        nlohmann::ordered_json j;
        int error = lwh_ctl_counters_json(nic, &j);
        if (error != 0)
            return b.fail(error);
        b.w.put_str(j.dump());
        return b.ok(0);
    }
    case LWP_CTL_STATUS_JSON: {
        if (!r.done())
            return b.fail(EINVAL);
        b.w.put_str(lwh_ctl_status_json().dump());
        return b.ok(0);
    }
    case LWP_CTL_COUNTERS: {
        std::string nic = r.get_str(64);
        if (!r.done())
            return b.fail(EINVAL);
        std::string text;
        int error = lwh_ctl_counters(nic, &text);
        if (error != 0)
            return b.fail(error);
        b.w.put_str(text);
        return b.ok(0);
    }
    case LWP_CTL_STATUS: {
        if (!r.done())
            return b.fail(EINVAL);
        b.w.put_str(lwh_ctl_status());
        return b.ok(0);
    }
    case LWP_CTL_SETTLE: {
        if (!r.done())
            return b.fail(EINVAL);
        // Here the caller asked for the settling itself, so its result is returned, not dropped as
        // in settle_after.
        return b.result(lwh_settle(), 0);
    }
    case LWP_CTL_STOP: {
        if (!r.done())
            return b.fail(EINVAL);
        // The hook runs inside this call, before the reply is filled in, so it has to return for
        // the caller to get an answer.
        return b.result(lwh_request_stop(), 0);
    }
    default:
        // An unknown operation gets EPROTO, which sets it apart from a known one with a bad
        // payload (EINVAL).
        return b.fail(EPROTO);
    }
}

} // namespace

// Each return path of do_request passes through ok() or fail(), so rep has its result, error and
// payload all set when this returns.
void lwh_dispatch(lwh_proc *p, uint32_t op, const uint8_t *req, size_t len, lw_reply *rep)
{
    lwp_reader r(req, len);
    reply_builder b{rep, {}};
    do_request(p, op, r, b);
}

void lwh_set_stop_hook(void (*fn)(void *arg), void *arg)
{
    // A null fn removes the hook. arg is kept as given and handed to fn on each stop request, so
    // it must stay usable while the hook is set.
    Stop_hook = fn;
    Stop_arg = arg;
}

int lwh_request_stop(void)
{
    if (Stop_hook == nullptr)
        return ENOTSUP;
    // The hook returns nothing, so 0 means only that it was called.
    Stop_hook(Stop_arg);
    return 0;
}
