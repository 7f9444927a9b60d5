/*
 * lwctl: what is done to an emulated machine rather than through it.
 *
 *   lwctl [-s socket] verb [arguments]
 *
 * The host is the one LINKWEAVE_HOST names (or the default) unless -s says.
 * Exit status 0 when done, 1 when the host refused or could not be reached,
 * 2 for a bad command line.  See docs/host.md for the verbs.
 */
#include "lwproto.h"
#include "lwtransport.h"

#include <ctype.h>
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace
{

const char Usage[] = "usage: lwctl [-s socket] verb [arguments]\n"
                     "  advance <time>          move a virtual clock: 3s, 250ms, 2m, 10t (ticks)\n"
                     "  settle                  deliver queued frames and run queued work\n"
                     "  pull <nic>              pull the nic's cable (both ends lose carrier)\n"
                     "  plug <nic>              plug it back\n"
                     "  link <nic> up|down      bring this end's link up or down\n"
                     "  speed <nic> <Mb/s>      change the nic's link speed\n"
                     "  inject <nic> <hex>      hand the nic a frame as if it came off the wire\n"
                     "  counters <nic>          the nic's wire counters and kstat\n"
                     "  console [-m] [-f pos]   the console (-m: only its end position)\n"
                     "  status                  the machine, its clock and nics\n"
                     "  stop                    stop the host\n";

[[noreturn]] void usage()
{
    fputs(Usage, stderr);
    exit(2);
}

std::string Path;

/* Sends a request; says why it failed and exits 1 when it did. */
lw_reply request(const char *verb, const std::string &what, uint32_t op, const lwp_writer &w)
{
    lw_reply rep;
    int error = lw_call(op, w.w_buf.data(), w.w_buf.size(), &rep);
    if (error != 0) {
        fprintf(stderr, "lwctl: no host answers at %s\n", Path.c_str());
        exit(1);
    }
    if (rep.rp_result == -1) {
        if (what.empty())
            fprintf(stderr, "lwctl: %s: %s\n", verb, strerror((int)rep.rp_error));
        else
            fprintf(stderr, "lwctl: %s %s: %s\n", verb, what.c_str(), strerror((int)rep.rp_error));
        exit(1);
    }
    return rep;
}

/*
 * "3s", "250ms", "2m", "10t", or plain seconds; in ticks of 10 ms, rounded
 * up.  *too_long: a time that reads right but is more than one advance may move.
 */
bool parse_time(const char *s, int64_t *ticks, bool *too_long)
{
    *too_long = false;
    char *end;
    errno = 0;
    long long v = strtoll(s, &end, 10);
    if (end == s || !isdigit((unsigned char)*s))
        return false;
    std::string unit = end;
    long long per; /* ticks per unit, or units per tick (ms) */
    if (unit == "t" || unit == "ms")
        per = 1;
    else if (unit == "s" || unit.empty())
        per = 100;
    else if (unit == "m")
        per = 6000;
    else
        return false;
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
    if (digits.empty() || digits.size() % 2 != 0)
        return false;
    for (size_t i = 0; i < digits.size(); i += 2)
        out->push_back((uint8_t)strtoul(digits.substr(i, 2).c_str(), nullptr, 16));
    return true;
}

std::string text_of(const lw_reply &rep)
{
    lwp_reader r(rep.rp_payload.data(), rep.rp_payload.size());
    std::string text = r.get_str(LWP_PAYLOAD_MAX);
    return r.done() ? text : std::string();
}

} // namespace

int main(int argc, char **argv)
{
    int i = 1;
    if (i + 1 < argc && strcmp(argv[i], "-s") == 0) {
        setenv("LINKWEAVE_HOST", argv[i + 1], 1);
        i += 2;
    }
    if (i >= argc)
        usage();
    Path = lw_host_path();
    std::string verb = argv[i++];
    std::vector<std::string> args(argv + i, argv + argc);
    lwp_writer w;

    if (verb == "advance") {
        int64_t ticks;
        bool too_long;
        if (args.size() != 1 || !parse_time(args[0].c_str(), &ticks, &too_long))
            usage();
        if (too_long) {
            fprintf(stderr, "lwctl: advance %s: longer than one advance may move (%llds)\n",
                    args[0].c_str(), (long long)(LWP_ADVANCE_MAX / 100));
            return 1;
        }
        w.put_i64(ticks);
        request("advance", "", LWP_CTL_ADVANCE, w);
    } else if (verb == "settle") {
        if (!args.empty())
            usage();
        request("settle", "", LWP_CTL_SETTLE, w);
    } else if (verb == "pull" || verb == "plug") {
        if (args.size() != 1)
            usage();
        w.put_str(args[0]);
        request(verb.c_str(), args[0], verb == "pull" ? LWP_CTL_PULL : LWP_CTL_PLUG, w);
    } else if (verb == "link") {
        if (args.size() != 2 || (args[1] != "up" && args[1] != "down"))
            usage();
        w.put_str(args[0]);
        w.put_i32(args[1] == "up");
        request("link", args[0], LWP_CTL_LINK, w);
    } else if (verb == "speed") {
        if (args.size() != 2 || !isdigit((unsigned char)args[1][0]))
            usage();
        char *end;
        unsigned long long mbps = strtoull(args[1].c_str(), &end, 10);
        if (*end != '\0' || mbps == 0)
            usage();
        w.put_str(args[0]);
        w.put_u64(mbps);
        request("speed", args[0], LWP_CTL_SPEED, w);
    } else if (verb == "inject") {
        std::vector<uint8_t> frame;
        if (args.size() < 2 || !parse_hex({args.begin() + 1, args.end()}, &frame))
            usage();
        w.put_str(args[0]);
        w.put_bytes(frame.data(), frame.size());
        request("inject", args[0], LWP_CTL_INJECT, w);
    } else if (verb == "counters") {
        if (args.size() != 1)
            usage();
        w.put_str(args[0]);
        fputs(text_of(request("counters", args[0], LWP_CTL_COUNTERS, w)).c_str(), stdout);
    } else if (verb == "console") {
        bool mark = false;
        uint64_t from = 0;
        for (size_t k = 0; k < args.size(); k++) {
            char *end;
            if (args[k] == "-m") {
                mark = true;
            } else if (args[k] == "-f" && k + 1 < args.size()) {
                from = strtoull(args[++k].c_str(), &end, 10);
                if (*end != '\0')
                    usage();
            } else {
                usage();
            }
        }
        w.put_u64(mark ? UINT64_MAX : from);
        lw_reply rep = request("console", "", LWP_CTL_CONSOLE, w);
        lwp_reader r(rep.rp_payload.data(), rep.rp_payload.size());
        (void)r.get_u64();
        uint64_t end = r.get_u64();
        std::string text = r.get_str(LWP_PAYLOAD_MAX);
        if (!r.done()) {
            fprintf(stderr, "lwctl: console: a reply this tool cannot read\n");
            return 1;
        }
        if (mark)
            printf("%" PRIu64 "\n", end);
        else
            fwrite(text.data(), 1, text.size(), stdout);
    } else if (verb == "status") {
        if (!args.empty())
            usage();
        fputs(text_of(request("status", "", LWP_CTL_STATUS, w)).c_str(), stdout);
    } else if (verb == "stop") {
        if (!args.empty())
            usage();
        request("stop", "", LWP_CTL_STOP, w);
    } else {
        usage();
    }
    return 0;
}
