/*
 * lwctl's pieces:
 *   lwctl.cc           the command line and the verbs that ask the host
 *   lwctl_lacp.cc      the LACP view, read from spmux's kstats
 *   lwctl_save.cc      the running aggregations as an aggcfg -run file
 *   lwctl_timeline.cc  the SVG picture of the ports' states over time
 *   lwctl_why.cc       what a refusal of the host means, and the way out
 *   lwctl_spread.cc    how an aggregation's transmits spread, from linkset's kstat
 *   lwctl_capture.cc   a NIC's frames as a pcap file
 * Every view is built as a JSON object first (the schema of docs/host.md);
 * its text is written from that object.
 */
#ifndef LWCTL_H
#define LWCTL_H

#include <stdint.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

using lwctl_json = nlohmann::ordered_json;

namespace CLI
{
class App;
}

/* lwctl capture (lwctl_capture.cc): the verb's words, and running it (the exit status). */
struct lwctl_capture_args {
    std::string nic, file;
    uint64_t count = 0;
};
CLI::App *lwctl_capture_verb(CLI::App &app, lwctl_capture_args *a);
int lwctl_capture(const lwctl_capture_args &a);

/* Says there is no host at the socket and exits 1. */
[[noreturn]] void lwctl_no_host(void);

/*
 * The message of a verb the host refused with error (what: its NIC or other
 * object, or ""), without "lwctl: ": the thing it could not act on and the way out.
 */
std::string lwctl_why(const std::string &verb, const std::string &what, int error);
/* "no NIC <nic> on this machine (its NICs)" when the machine has no such NIC, else "". */
std::string lwctl_unknown_nic(const std::string &nic);

/*
 * The LACP view of every port of an aggregation with LACP on (nic empty) or
 * of one NIC.  0, or an errno with *why saying what failed (ENOENT: no such
 * port; EHOSTDOWN: no host).
 */
int lwctl_lacp_gather(const std::string &nic, lwctl_json *out, std::string *why);
std::string lwctl_lacp_text(const lwctl_json &view);

/*
 * The spread view of aggregation key: two reads interval_s apart (one when
 * 0).  0, or an errno with *why (ENOENT: no such aggregation).
 */
int lwctl_spread_gather(int key, double interval_s, lwctl_json *out, std::string *why);
std::string lwctl_spread_text(const lwctl_json &view);

/* Writes the running aggregations as an aggcfg -run file (stdout for "" or "-"); the exit status.
 */
int lwctl_save(const std::string &file);

/* A console line of the host: its start, its time, its text without the newline. */
struct lwctl_line {
    uint64_t pos;
    bool timed;
    int64_t lbolt, sec;
    int32_t usec;
    std::string text;
};
/* The console from position from on, cut into lines; false when no host answers. */
bool lwctl_console_lines(uint64_t from, uint64_t *first, uint64_t *end,
                         std::vector<lwctl_line> *lines);

/*
 * The timeline picture: one lane per port of the LACP view, the changes of
 * lwctl's own console notes (cable pulls, plugs, link and speed changes).
 */
std::string lwctl_timeline_svg(const lwctl_json &lacp, const std::vector<lwctl_line> &console);

#endif /* LWCTL_H */
