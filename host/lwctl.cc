/*
 * lwctl: what is done to an emulated machine rather than through it, and
 * what an operator looks at on it.
 *
 *   lwctl [-s socket] [--json] verb [arguments]
 *
 * The host is the one LINKWEAVE_HOST names (or the default) unless -s says.
 * Exit status 0 when done, 1 when the host refused or could not be reached,
 * 2 for a bad command line.  See docs/host.md for the verbs and the schema of
 * every --json view.
 */
#include "lwctl.h"

#include "backend.h"
#include "lwproto.h"
#include "lwtransport.h"

#include <ctype.h>
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>

#include <CLI/CLI.hpp>

namespace
{

// Printed whole in place of the text CLI11 would generate: to stdout when help is asked for, to
// stderr after a bad command line. Nothing derives it from add_verbs, so a change to the verbs
// there has to be repeated here.
const char Usage[] =
    "usage: lwctl [-s socket] [--json] verb [arguments]\n"
    "  advance <time>          move a virtual clock: 3s, 250ms, 2m, 10t (ticks)\n"
    "  settle                  deliver queued frames and run queued work\n"
    "  pull <nic>              pull the nic's cable (both ends lose carrier)\n"
    "  plug <nic>              plug it back\n"
    "  link <nic> up|down      bring this end's link up or down\n"
    "  speed <nic> <Mb/s>      change the nic's link speed\n"
    "  inject <nic> <hex>      hand the nic a frame as if it came off the wire\n"
    "  counters <nic>          the nic's wire counters and kstat\n"
    "  counters trunk<key>     the frames the aggregation lost, by cause\n"
    "  console [-m] [-t] [-f pos]\n"
    "                          the console (-m: only its end position; -t: each line\n"
    "                          with the machine's time)\n"
    "  status                  the machine, its clock and nics\n"
    "  lacp [<nic>]            LACP of every port (or one): partner, actor, counters,\n"
    "                          history\n"
    "  timeline [-o file] [<nic>...]\n"
    "                          an SVG picture of the ports' LACP states over time\n"
    "  save [<file>]           the running aggregations as an aggcfg -run file\n"
    "  spread [-i s] <key>     each active link's share of the aggregation's frames and\n"
    "                          bytes, since the start and over the last s seconds (1),\n"
    "                          its recent flows, and what is wrong when one link has too\n"
    "                          much\n"
    "  capture <nic> [-w file|-] [-c count]\n"
    "                          what the nic sends and receives, as pcap (to a file, or\n"
    "                          with -w - to a pipe: lwctl capture znd0 -w - | tshark -r -)\n"
    "  stop                    stop the host\n"
    "  --json                  status, counters, console, lacp and spread as JSON\n";

// Set once in main from lw_host_path(), before a verb runs. The functions here use it for their
// messages; lw_call is not given a path.
std::string Path;

} // namespace

[[noreturn]] void lwctl_no_host(void)
{
    /* The transport has said why already (permission, no host, too many clients). */
    if (!lw_transport_said_why())
        fprintf(stderr, "lwctl: no host answers at %s\n", Path.c_str());
    exit(1);
}

namespace
{

/* Sends a request; says why it failed and exits 1 when it did. */
lw_reply request(const char *verb, const std::string &what, uint32_t op, const lwp_writer &w)
{
    lw_reply rep;
    // A nonzero return means the exchange with the host failed. A request the host answered but
    // refused comes back as 0 with rp_result -1 and the reason in rp_error, tested last. A caller
    // that gets a reply back can therefore take it as a success.
    int error = lw_call(op, w.w_buf.data(), w.w_buf.size(), &rep);
    // Kept apart from the other transport errors because lwctl_no_host would say that no host
    // answers, which hides the real cause. Linux holds a socket path in 108 bytes, one of them the
    // ending NUL.
    if (error == ENAMETOOLONG) {
        fprintf(stderr, "lwctl: the socket path %s is too long (at most 107 bytes)\n",
                Path.c_str());
        exit(1);
    }
    if (error != 0)
        lwctl_no_host();
    if (rep.rp_result == -1) {
        fprintf(stderr, "lwctl: %s\n", lwctl_why(verb, what, (int)rep.rp_error).c_str());
        exit(1);
    }
    return rep;
}

// Does not return, so callers need no else after it. It also serves failures found on this side,
// such as a reply that does not decode or an output file that cannot be written.
[[noreturn]] void refused(const std::string &verb, const std::string &why)
{
    fprintf(stderr, "lwctl: %s: %s\n", verb.c_str(), why.c_str());
    exit(1);
}

/*
 * "3s", "250ms", "2m", "10t", or plain seconds; in ticks of 10 ms, rounded
 * up.  *too_long: a time that reads right but is more than one advance may move.
 */
bool parse_time(const char *s, int64_t *ticks, bool *too_long)
{
    *too_long = false;
    char *end;
    // strtoll tells an overflow only through errno and leaves errno alone on success, so an old
    // value must be cleared first.
    errno = 0;
    long long v = strtoll(s, &end, 10);
    // The digit test turns down what strtoll would let through: leading blanks and a sign. From
    // here on v is not negative, and "-3s" is a bad time.
    if (end == s || !isdigit((unsigned char)*s))
        return false;
    std::string unit = end;
    // "3s" is 3 * 100 = 300 ticks and "2m" is 2 * 6000 = 12000. Milliseconds go the other way, ten
    // to a tick: "25ms" is (25 + 9) / 10 = 3 ticks.
    long long per; /* ticks per unit, or units per tick (ms) */
    if (unit == "t" || unit == "ms")
        per = 1;
    else if (unit == "s" || unit.empty())
        per = 100;
    else if (unit == "m")
        per = 6000;
    else
        return false;
    // The limit is converted to the unit given, rather than v to ticks, so that v * per below
    // cannot overflow. The unit was checked before this, so a huge number with an unknown unit is
    // a bad time and not a long one. *ticks stays unset on this path.
    if (errno == ERANGE || v > LWP_ADVANCE_MAX * (unit == "ms" ? 10 : 1) / per) {
        *too_long = true;
        return true;
    }
    *ticks = unit == "ms" ? (v + 9) / 10 : v * per;
    return true;
}

/* Hexadecimal bytes, with ':', '-' or '.' between them if one likes. */
bool parse_hex(const std::vector<std::string> &words, std::vector<uint8_t> *out)
{
    // The digits of all words are joined before they are paired, so the separators need not fall
    // between bytes: "01:80" and "c2" give 0180c2, and so do "018" and "0c2". The bytes are
    // appended to *out, which is not cleared.
    std::string digits;
    for (const std::string &w : words) {
        for (char c : w) {
            if (c == ':' || c == '-' || c == '.')
                continue;
            if (!isxdigit((unsigned char)c))
                return false;
            digits += c;
        }
    }
    // No digits at all, or half a byte left over, is not a frame.
    if (digits.empty() || digits.size() % 2 != 0)
        return false;
    for (size_t i = 0; i < digits.size(); i += 2)
        out->push_back((uint8_t)strtoul(digits.substr(i, 2).c_str(), nullptr, 16));
    return true;
}

// A payload that is not exactly one string gives an empty text. json_of turns that down, since an
// empty text is not JSON.
std::string text_of(const lw_reply &rep)
{
    lwp_reader r(rep.rp_payload.data(), rep.rp_payload.size());
    std::string text = r.get_str(LWP_PAYLOAD_MAX);
    return r.done() ? text : std::string();
}

// The replace handler is needed because the library's default throws on a string that is not
// UTF-8.
void print_json(const lwctl_json &j)
{
    /* The console's text may hold any byte: one that is not UTF-8 shows as U+FFFD. */
    fputs((j.dump(2, ' ', false, lwctl_json::error_handler_t::replace) + "\n").c_str(), stdout);
}

/* A JSON reply of the host, checked to be one. */
lwctl_json json_of(const char *verb, const lw_reply &rep)
{
    // The last argument turns exceptions off: text that does not parse gives a discarded value,
    // tested next. An array or a bare number is refused too, as the views are objects.
    lwctl_json j = lwctl_json::parse(text_of(rep), nullptr, false);
    if (j.is_discarded() || !j.is_object())
        refused(verb, "a reply this tool cannot read");
    return j;
}

int do_console(bool mark, bool times, bool as_json, uint64_t from)
{
    std::vector<lwctl_line> lines;
    uint64_t first, end;
    // With -m the request starts from the highest possible position, since just the end is printed
    // and the lines are not wanted.
    if (!lwctl_console_lines(mark ? UINT64_MAX : from, &first, &end, &lines))
        lwctl_no_host();
    if (mark) {
        if (as_json)
            print_json({{"end", end}});
        else
            printf("%" PRIu64 "\n", end);
        return 0;
    }
    if (as_json) {
        lwctl_json arr = lwctl_json::array();
        for (const lwctl_line &l : lines) {
            lwctl_json jl = {{"pos", l.pos}};
            if (l.timed) {
                jl["lbolt"] = l.lbolt;
                jl["time"] = {{"sec", l.sec}, {"usec", l.usec}};
            } else {
                // A line whose start time is unknown keeps both keys, as null, so a reader of the
                // JSON finds the same keys in each line.
                jl["lbolt"] = nullptr;
                jl["time"] = nullptr;
            }
            jl["text"] = l.text;
            arr.push_back(jl);
        }
        print_json({{"first", first}, {"end", end}, {"lines", arr}});
        return 0;
    }
    std::string out;
    for (size_t i = 0; i < lines.size(); i++) {
        const lwctl_line &l = lines[i];
        if (times && l.timed)
            out += lwp_console_stamp(l.lbolt, l.sec, l.usec);
        out += l.text;
        /* The last line may still be open: its newline has not come. */
        uint64_t next = i + 1 < lines.size() ? lines[i + 1].pos : end;
        // lwctl_console_lines took the newline off, so its presence is worked out from the
        // positions. A line "abc" at 100 followed by one at 104 spans 4 bytes, more than its 3 of
        // text, and gets its newline back. If the text ends at 103, the line is still open and
        // gets none.
        if (next - l.pos > l.text.size())
            out += "\n";
    }
    // fwrite with a length, because console text may hold NUL bytes, where fputs would stop.
    fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}

// An empty name or "-" means stdout. Otherwise the file is replaced, and a failure ends the
// program under the verb's name.
int write_out(const std::string &file, const std::string &text, const char *verb)
{
    if (file.empty() || file == "-") {
        fwrite(text.data(), 1, text.size(), stdout);
        return 0;
    }
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f << text;
    // Closed before the test, because buffered text may reach the disk only now and a full disk
    // would show no sooner. The stream need not set errno when it fails, hence the EIO fallback
    // below.
    f.close();
    if (!f)
        refused(verb, file + ": " + strerror(errno != 0 ? errno : EIO));
    return 0;
}

} // namespace

bool lwctl_console_lines(uint64_t from, uint64_t *first, uint64_t *end,
                         std::vector<lwctl_line> *lines)
{
    // The reply holds the first and end positions, a count, that many line marks and then the text
    // from first to end. Failures exit inside request or refused, so this function returns with
    // true or not at all.
    lwp_writer w;
    w.put_u64(from);
    lw_reply rep = request("console", "", LWP_CTL_CONSOLE_LINES, w);
    lwp_reader r(rep.rp_payload.data(), rep.rp_payload.size());
    *first = r.get_u64();
    *end = r.get_u64();
    uint32_t n = r.get_u32();
    // 28 is the size of one mark as read below: 8 bytes each for position, lbolt and seconds, 4
    // for microseconds. A count that could not fit in a payload is refused before marks is
    // allocated from it.
    if (n > LWP_PAYLOAD_MAX / 28)
        refused("console", "a reply this tool cannot read");
    std::vector<lwctl_line> marks(n);
    for (lwctl_line &m : marks) {
        m.pos = r.get_u64();
        m.timed = true;
        m.lbolt = r.get_i64();
        m.sec = r.get_i64();
        m.usec = r.get_i32();
    }
    std::string text = r.get_str(LWP_PAYLOAD_MAX);
    // The reads above are not checked one by one; this test stands for all of them and must come
    // before the positions are used to cut the text.
    if (!r.done())
        refused("console", "a reply this tool cannot read");
    /* Text before the first line start belongs to a line that began earlier. */
    if (marks.empty() || marks[0].pos > *first) {
        // With *first 100 and the first mark at 120, this entry takes bytes 100 to 119. It is
        // untimed, because the line's start, and the time that went with it, lie before the text
        // received.
        lwctl_line head{*first, false, 0, 0, 0, {}};
        marks.insert(marks.begin(), head);
    }
    lines->clear();
    for (size_t i = 0; i < marks.size(); i++) {
        // A line runs up to the start of the next one, the last up to *end.
        uint64_t a = marks[i].pos, b = i + 1 < marks.size() ? marks[i + 1].pos : *end;
        // Positions must rise and stay within the text. One below *first would wrap the unsigned
        // subtraction below into a huge offset, and substr throws on an offset past the end.
        if (a < *first || b > *end || a > b)
            refused("console", "a reply this tool cannot read");
        lwctl_line l = marks[i];
        l.text = text.substr((size_t)(a - *first), (size_t)(b - a));
        if (!l.text.empty() && l.text.back() == '\n')
            l.text.pop_back();
        // Drops a last entry that has no bytes, as when nothing was written after *first. A blank
        // line is kept: its newline makes b - a equal to 1.
        if (a == b && i + 1 == marks.size())
            continue;
        lines->push_back(l);
    }
    return true;
}

namespace
{

/* The command line: the options, and each verb with its words. */
struct lwctl_args {
    std::string socket;
    bool as_json = false;
    // Shared between verbs, which works because one run takes exactly one verb. mbps_text holds
    // the speed as typed; check_values turns it into mbps.
    std::string nic, time, updown, outfile, file, mbps_text;
    uint64_t mbps = 0, from = 0;
    // The hexadecimal words of inject, or the nics of timeline.
    std::vector<std::string> words;
    bool mark = false, times = false;
    // Owned by the CLI::App in main and usable as long as it lives. After the parse, parsed() on
    // one of these tells whether its verb was given.
    CLI::App *advance, *settle, *pull, *plug, *link, *speed, *inject, *counters, *console;
    CLI::App *status, *lacp, *timeline, *save, *stop;
    CLI::App *spread;
    int key = 0;
    double interval = 1.0;
    CLI::App *capture;
    lwctl_capture_args cap;
};

void add_verbs(CLI::App &app, lwctl_args *a)
{
    // The options are bound to the fields of *a and written during the parse, so *a has to stay in
    // place until then.
    app.add_option("-s", a->socket, "the host's socket");
    app.add_flag("--json", a->as_json, "JSON output");

    a->advance = app.add_subcommand("advance");
    a->advance->add_option("time", a->time)->required();
    a->settle = app.add_subcommand("settle");
    a->pull = app.add_subcommand("pull");
    a->pull->add_option("nic", a->nic)->required();
    a->plug = app.add_subcommand("plug");
    a->plug->add_option("nic", a->nic)->required();
    a->link = app.add_subcommand("link");
    a->link->add_option("nic", a->nic)->required();
    a->link->add_option("state", a->updown)->required()->check(CLI::IsMember({"up", "down"}));
    a->speed = app.add_subcommand("speed");
    a->speed->add_option("nic", a->nic)->required();
    a->speed->add_option("mbps", a->mbps_text)->required();
    a->inject = app.add_subcommand("inject");
    a->inject->add_option("nic", a->nic)->required();
    a->inject->add_option("hex", a->words)->required();
    a->counters = app.add_subcommand("counters");
    a->counters->add_option("nic", a->nic)->required();
    // Declared again on the verbs that have a JSON view, so that --json may stand before or after
    // the verb; both set the same field.
    a->counters->add_flag("--json", a->as_json);
    a->console = app.add_subcommand("console");
    a->console->add_flag("-m", a->mark);
    a->console->add_flag("-t", a->times);
    a->console->add_option("-f", a->from);
    a->console->add_flag("--json", a->as_json);
    a->status = app.add_subcommand("status");
    a->status->add_flag("--json", a->as_json);
    a->lacp = app.add_subcommand("lacp");
    a->lacp->add_option("nic", a->nic);
    a->lacp->add_flag("--json", a->as_json);
    a->timeline = app.add_subcommand("timeline");
    a->timeline->add_option("-o", a->outfile);
    a->timeline->add_option("nic", a->words);
    a->save = app.add_subcommand("save");
    a->save->add_option("file", a->file);
    a->spread = app.add_subcommand("spread");
    a->spread->add_option("key", a->key)->required();
    a->spread->add_option("-i", a->interval)->check(CLI::Range(0.0, 60.0));
    a->spread->add_flag("--json", a->as_json);
    a->stop = app.add_subcommand("stop");
    a->capture = lwctl_capture_verb(app, &a->cap);
}

/* The first word that is not an option of lwctl's own is the verb. */
void check_verb(const CLI::App &app, int argc, char **argv)
{
    // Runs before the parse so that a mistyped verb is named in the message. The word after "-s"
    // is skipped as its value: in "-s /tmp/x status" the verb is "status".
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "-s") {
            i++;
            continue;
        }
        if (a.compare(0, 1, "-") == 0)
            continue;
        // Given a filter, get_subcommands searches the declared verbs rather than the parsed ones,
        // which is why it can be used this early.
        auto named = [&](const CLI::App *sub) { return sub->get_name() == a; };
        if (app.get_subcommands(named).empty())
            throw CLI::ValidationError("unknown verb \"" + a + "\"");
        // Later words are the verb's own arguments and are left to the parser.
        break;
    }
}

/* The words the command line cannot check alone: a time, a speed, a frame. */
void check_values(lwctl_args *a)
{
    // These results are thrown away; do_advance and run_verb parse the text again. What matters
    // here is that a bad value becomes a ParseError, and so exit status 2, before the host is
    // contacted.
    int64_t ticks;
    bool too_long;
    std::vector<uint8_t> bytes;
    // A time that is too long passes, since it is well formed; do_advance reports it with status 1
    // and without the usage text.
    if (a->advance->parsed() && !parse_time(a->time.c_str(), &ticks, &too_long))
        throw CLI::ValidationError("advance", "bad time \"" + a->time + "\"");
    char *end = nullptr;
    if (a->speed->parsed()) {
        errno = 0;
        a->mbps = strtoull(a->mbps_text.c_str(), &end, 10);
        // strtoull accepts a minus sign and wraps the value, so "-1" would read as a huge number;
        // the first character must be a digit. The test of *end turns down trailing text such as
        // "1000M".
        if (!isdigit((unsigned char)a->mbps_text[0]) || *end != '\0' || errno != 0 ||
            a->mbps == 0 || a->mbps > LWBE_SPEED_MAX)
            throw CLI::ValidationError("speed", "Mb/s is a whole number from 1 to " +
                                                    std::to_string((unsigned)LWBE_SPEED_MAX) +
                                                    ", not \"" + a->mbps_text + "\"");
    }
    if (a->inject->parsed() && !parse_hex(a->words, &bytes))
        throw CLI::ValidationError("inject", "a frame is hexadecimal bytes");
}

int do_advance(const std::string &time)
{
    lwp_writer w;
    int64_t ticks = 0;
    bool too_long;
    // The result can be ignored because check_values has already accepted this text; too_long is
    // what is still open.
    parse_time(time.c_str(), &ticks, &too_long);
    if (too_long) {
        fprintf(stderr, "lwctl: advance %s: longer than one advance may move (%llds)\n",
                time.c_str(), (long long)(LWP_ADVANCE_MAX / 100));
        return 1;
    }
    w.put_i64(ticks);
    request("advance", "", LWP_CTL_ADVANCE, w);
    return 0;
}

int do_lacp(const std::string &nic, bool as_json)
{
    lwctl_json view;
    std::string why;
    int error = lwctl_lacp_gather(nic, &view, &why);
    if (error == EHOSTDOWN)
        lwctl_no_host();
    // When a named nic is not found, lwctl_unknown_nic may have a more exact message. If it
    // returns an empty one, the reason from the gathering is reported below.
    std::string unknown = error == ENOENT && !nic.empty() ? lwctl_unknown_nic(nic) : "";
    if (!unknown.empty())
        refused("lacp", unknown);
    if (error != 0)
        refused(nic.empty() ? "lacp" : "lacp " + nic, why);
    if (as_json)
        print_json(view);
    else
        fputs(lwctl_lacp_text(view).c_str(), stdout);
    return 0;
}

int do_spread(int key, double interval, bool as_json)
{
    lwctl_json view;
    std::string why;
    int error = lwctl_spread_gather(key, interval, &view, &why);
    if (error == EHOSTDOWN)
        lwctl_no_host();
    if (error != 0)
        refused("spread " + std::to_string(key), why);
    if (as_json)
        print_json(view);
    else
        fputs(lwctl_spread_text(view).c_str(), stdout);
    return 0;
}

/* The timeline of every port, or of the ports named, in the order named. */
int do_timeline(const std::vector<std::string> &nics, const std::string &outfile)
{
    lwctl_json view;
    std::string why;
    int error = 0;
    if (nics.empty()) {
        error = lwctl_lacp_gather("", &view, &why);
    } else {
        for (const std::string &n : nics) {
            lwctl_json one;
            error = lwctl_lacp_gather(n, &one, &why);
            if (error != 0)
                break;
            // The first nic's view is kept whole as the base, and each later one adds just its
            // port to the "ports" array, which keeps the order of the command line.
            if (view.is_null())
                view = one;
            else
                view["ports"].push_back(one["ports"][0]);
        }
    }
    if (error == EHOSTDOWN)
        lwctl_no_host();
    // The error does not say which name was at fault, so the names are looked up in order and the
    // first unknown one is reported. Without names the loop does nothing.
    for (size_t i = 0; error == ENOENT && i < nics.size(); i++) {
        std::string unknown = lwctl_unknown_nic(nics[i]);
        if (!unknown.empty())
            refused("timeline", unknown);
    }
    if (error != 0)
        refused("timeline", why);
    std::vector<lwctl_line> lines;
    uint64_t first, end;
    // Position 0 asks for as much of the console as the host still keeps; the picture is drawn
    // from these lines together with the LACP view.
    lwctl_console_lines(0, &first, &end, &lines);
    return write_out(outfile, lwctl_timeline_svg(view, lines), "timeline");
}

/* A view of the host, as text or as JSON. */
void do_view(const char *verb, const std::string &nic, uint32_t text_op, uint32_t json_op,
             bool as_json, const lwp_writer &w)
{
    // Both forms of a view take the same arguments, so the caller fills w once and the choice here
    // is just which operation carries it.
    if (as_json)
        print_json(json_of(verb, request(verb, nic, json_op, w)));
    else
        fputs(text_of(request(verb, nic, text_op, w)).c_str(), stdout);
}

int run_verb(const lwctl_args &a)
{
    // Filled in the order each operation's arguments are sent; settle, status and stop send it
    // empty. Verbs that do not return a helper's status fall through to 0, as request exits by
    // itself on failure.
    lwp_writer w;

    if (a.advance->parsed())
        return do_advance(a.time);
    if (a.settle->parsed()) {
        request("settle", "", LWP_CTL_SETTLE, w);
    } else if (a.pull->parsed() || a.plug->parsed()) {
        w.put_str(a.nic);
        request(a.pull->parsed() ? "pull" : "plug", a.nic,
                a.pull->parsed() ? LWP_CTL_PULL : LWP_CTL_PLUG, w);
    } else if (a.link->parsed()) {
        w.put_str(a.nic);
        // Sent as 1 for up and 0 for down. The parser has already limited the word to these two.
        w.put_i32(a.updown == "up");
        request("link", a.nic, LWP_CTL_LINK, w);
    } else if (a.speed->parsed()) {
        w.put_str(a.nic);
        w.put_u64(a.mbps);
        request("speed", a.nic, LWP_CTL_SPEED, w);
    } else if (a.inject->parsed()) {
        std::vector<uint8_t> frame;
        parse_hex(a.words, &frame);
        w.put_str(a.nic);
        w.put_bytes(frame.data(), frame.size());
        request("inject", a.nic, LWP_CTL_INJECT, w);
    } else if (a.counters->parsed()) {
        w.put_str(a.nic);
        do_view("counters", a.nic, LWP_CTL_COUNTERS, LWP_CTL_COUNTERS_JSON, a.as_json, w);
    } else if (a.console->parsed()) {
        return do_console(a.mark, a.times, a.as_json, a.from);
    } else if (a.status->parsed()) {
        do_view("status", "", LWP_CTL_STATUS, LWP_CTL_STATUS_JSON, a.as_json, w);
    } else if (a.lacp->parsed()) {
        return do_lacp(a.nic, a.as_json);
    } else if (a.timeline->parsed()) {
        return do_timeline(a.words, a.outfile);
    } else if (a.capture->parsed()) {
        return lwctl_capture(a.cap);
    } else if (a.save->parsed()) {
        return lwctl_save(a.file);
    } else if (a.spread->parsed()) {
        return do_spread(a.key, a.interval, a.as_json);
    } else if (a.stop->parsed()) {
        request("stop", "", LWP_CTL_STOP, w);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    CLI::App app{"lwctl"};
    // Exactly one verb: none, or a second one, is a parse error.
    app.require_subcommand(1);
    lwctl_args a;
    add_verbs(app, &a);

    try {
        check_verb(app, argc, argv);
        app.parse(argc, argv);
        check_values(&a);
    } catch (const CLI::CallForHelp &) {
        // CallForHelp is itself a kind of ParseError, so it must be caught first, or asking for
        // help would end with status 2.
        fputs(Usage, stdout);
        return 0;
    } catch (const CLI::ParseError &e) {
        // Without any arguments the usage text says enough, so the parser's message is left out.
        if (argc > 1)
            fprintf(stderr, "lwctl: %s\n", e.what());
        fputs(Usage, stderr);
        return 2;
    }
    // The transport finds the host through this variable, so it must be set before lw_host_path()
    // and the first request. The 1 lets -s win over a value already in the environment.
    if (!a.socket.empty())
        setenv("LINKWEAVE_HOST", a.socket.c_str(), 1);
    Path = lw_host_path();
    return run_verb(a);
}
