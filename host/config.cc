/*
 * The host's configuration: one statement per line, words separated by
 * blanks, "#" to the end of the line a comment.  See docs/host.md.
 */
#include "host.h"
#include "lwtap.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>

namespace
{

// Splits at any run of white space, so tabs and a trailing carriage return vanish and no word is
// ever empty. There is no quoting: a value cannot hold a blank. A blank line gives an empty
// vector, which lwh_conf_parse skips.
std::vector<std::string> words_of(const std::string &line)
{
    std::vector<std::string> w;
    std::istringstream in(line);
    std::string word;
    while (in >> word)
        w.push_back(word);
    return w;
}

/* A decimal (or 0x) number in [min, max]. */
bool get_number(const std::string &s, long long min, long long max, long long *out)
{
    // strtoll would turn an empty string into 0 with end at the terminator, which passes the
    // checks below. Callers can pass one: "mtu=" has an empty value, and get_speed strips "G" down
    // to nothing.
    if (s.empty())
        return false;
    char *end;
    // strtoll sets errno on overflow but leaves it alone on success, so a value left by an earlier
    // call must be cleared first.
    errno = 0;
    // Base 0 takes the radix from the prefix: "0x10" is 16 and "010" is 8.
    long long v = strtoll(s.c_str(), &end, 0);
    // The test of *end refuses trailing characters, such as "15x". *out is written only on
    // success, so a refused number leaves the caller's value as it was.
    if (errno != 0 || *end != '\0' || v < min || v > max)
        return false;
    *out = v;
    return true;
}

/* Six hexadecimal bytes separated by colons, one or two digits each. */
bool get_mac(const std::string &s, uint8_t mac[6])
{
    const char *p = s.c_str();
    for (int i = 0; i < 6; i++) {
        int n = 0, v = 0;
        // At most two digits are taken per byte, so v stays within 255 and the cast below loses
        // nothing. "1f" gives 1 * 16 + 15 = 31. A third digit is left in place and fails the colon
        // test.
        while (n < 2 && isxdigit((unsigned char)*p)) {
            v = v * 16 + (isdigit((unsigned char)*p) ? *p - '0' : tolower(*p) - 'a' + 10);
            p++;
            n++;
        }
        if (n == 0)
            return false;
        mac[i] = (uint8_t)v;
        // A colon must follow each of the first five bytes but not the sixth. Bytes already stored
        // stay in mac when a later one is refused, so the caller has to discard it on failure.
        if (i < 5 && *p++ != ':')
            return false;
    }
    // Anything left after the sixth byte, even a colon, refuses the address.
    return *p == '\0';
}

/* A speed in Mb/s: "1000", "100M", "10G"; at most LWBE_SPEED_MAX for a NIC's speed. */
bool get_speed(const std::string &s, uint64_t *mbps)
{
    std::string digits = s;
    uint64_t mult = 1;
    // Only the last character is looked at for a unit. "10G" becomes "10" with mult 1000, so
    // 10000; "100M" and "100" both give 100. With the number capped at 1000000000, the product
    // fits easily in 64 bits.
    if (!digits.empty() && (digits.back() == 'G' || digits.back() == 'g')) {
        mult = 1000;
        digits.pop_back();
    } else if (!digits.empty() && (digits.back() == 'M' || digits.back() == 'm')) {
        digits.pop_back();
    }
    long long v;
    if (!get_number(digits, 1, 1000000000, &v))
        return false;
    *mbps = (uint64_t)v * mult;
    return true;
}

/* A wire's rate: "off", "speed" (the NIC's speed), or kb/s with "500k", "200M", "1G". */
bool get_shape(const std::string &s, lwnic_conf_t *nc)
{
    // Both fields are cleared first, so that a later shape= on the same line fully replaces an
    // earlier one. "off" is simply this cleared state.
    nc->nc_shape_kbps = 0;
    nc->nc_shape_speed = 0;
    if (s == "off")
        return true;
    if (s == "speed") {
        nc->nc_shape_speed = 1;
        return true;
    }
    // k has to be handled here because get_speed knows only M and G. "500k" is stored as 500
    // without any scaling.
    if (!s.empty() && (s.back() == 'k' || s.back() == 'K')) {
        long long v;
        if (!get_number(s.substr(0, s.size() - 1), 1, 1000000000, &v))
            return false;
        nc->nc_shape_kbps = (uint64_t)v;
        return true;
    }
    // Without a k the rate is read in Mb/s, also when it has no suffix: "200M" and "200" both
    // become 200000 kb/s.
    uint64_t mbps;
    if (!get_speed(s, &mbps))
        return false;
    nc->nc_shape_kbps = mbps * 1000;
    return true;
}

// Refuses text that does not fit instead of cutting it short; size counts the terminating NUL, so
// a buffer of 16 takes 15 characters. On refusal dst is untouched.
bool copy_text(char *dst, size_t size, const std::string &src)
{
    if (src.size() >= size)
        return false;
    memcpy(dst, src.c_str(), src.size() + 1);
    return true;
}

/* The names of the modules the host has, the NIC drivers only if nics. */
std::string module_names(bool nics)
{
    std::string names;
    for (const lwh_module *m = Lwh_modules; m->m_name != nullptr; m++) {
        if (!nics || m->m_nic_options != nullptr)
            names += std::string(names.empty() ? "" : " ") + m->m_name;
    }
    return names;
}

/* A backend of a kind the host has; why names the kinds and how each is written. */
bool backend_ok(const std::string &value, std::string *why)
{
    size_t colon = value.find(':');
    std::string kind = value.substr(0, colon);
    std::string forms;
    for (int i = 0; Lwbe_table[i] != nullptr; i++) {
        if (kind == Lwbe_table[i]->bo_kind)
            return true;
        forms += std::string(i == 0 ? "" : ", ") + Lwbe_table[i]->bo_form;
    }
    *why = "unknown backend \"" + value + "\" (backends: " + forms + ")";
    return false;
}

// The first character must be a letter, the others letters or underscores.
bool driver_name_ok(const std::string &s)
{
    if (s.empty() || s.size() >= LWBE_NAMESZ || !isalpha((unsigned char)s[0]))
        return false;
    for (char c : s) {
        if (!isalpha((unsigned char)c) && c != '_')
            return false;
    }
    return true;
}

/* The keys parse_nic reads itself; the rest are the driver's options. */
const char *const Nic_keys[] = {"mac", "speed", "mtu", "link", "backend", "shape"};

/*
 * An option the NIC's driver does not read is refused, naming the ones it
 * does (parse_nic has refused a driver the host does not have).
 */
bool driver_option_ok(const char *driver, const std::string &key, std::string *why)
{
    // With no module entry there is no option list to check against, so the option is let through
    // here.
    const lwh_module *m = lwh_module_entry(driver);
    if (m == nullptr)
        return true;
    std::string known;
    for (const char *k : Nic_keys)
        known += std::string(known.empty() ? "" : " ") + k;
    // m_nic_options is a list ended by a null pointer; a null list means the driver has no options
    // of its own. The names passed on the way are gathered in known, which is therefore complete
    // by the time the key is refused.
    for (const char *const *o = m->m_nic_options; o != nullptr && *o != nullptr; o++) {
        if (key == *o)
            return true;
        known += std::string(" ") + *o;
    }
    *why = "unknown option \"" + key + "\" of a " + driver + " NIC (known: " + known + ")";
    return false;
}

/* "nic <driver> <instance> key=value ..." */
bool parse_nic(const std::vector<std::string> &w, lwnic_conf_t *nc, std::string *why)
{
    memset(nc, 0, sizeof(*nc));
    if (w.size() < 3) {
        *why = "nic needs a driver and an instance";
        return false;
    }
    /* Letters only: the NIC is named "%s%d", so a digit would blur the two. */
    if (!driver_name_ok(w[1])) {
        *why = "bad driver name \"" + w[1] + "\"";
        return false;
    }
    const lwh_module *m = lwh_module_entry(w[1].c_str());
    if (m == nullptr || m->m_nic_options == nullptr) {
        *why = "unknown NIC driver \"" + w[1] + "\" (this host has: " + module_names(true) + ")";
        return false;
    }
    copy_text(nc->nc_driver, sizeof(nc->nc_driver), w[1]);
    long long inst;
    int ninst = m->m_nic_instances != nullptr ? *m->m_nic_instances : 65536;
    if (!get_number(w[2], 0, 65535, &inst)) {
        *why = "bad instance \"" + w[2] + "\"";
        return false;
    }
    /* The driver's instance table is indexed by instance: it bounds the NICs of the driver too. */
    if (inst >= ninst) {
        *why = "a " + w[1] + " NIC's instance is 0 to " + std::to_string(ninst - 1) + " (the " +
               std::to_string(ninst) + " NICs a " + w[1] + " driver takes), not " + w[2];
        return false;
    }
    nc->nc_instance = (int)inst;
    /* Defaults: a locally administered address from the instance, gigabit, 1500. */
    nc->nc_mac[0] = 0x02;
    nc->nc_mac[4] = (uint8_t)(inst >> 8);
    nc->nc_mac[5] = (uint8_t)inst;
    nc->nc_speed = 1000;
    nc->nc_mtu = 1500;
    nc->nc_link_up = 1;
    strcpy(nc->nc_backend, "none");
    for (size_t i = 3; i < w.size(); i++) {
        size_t eq = w[i].find('=');
        if (eq == std::string::npos || eq == 0) {
            *why = "expected key=value, got \"" + w[i] + "\"";
            return false;
        }
        std::string key = w[i].substr(0, eq), value = w[i].substr(eq + 1);
        long long v;
        if (key == "mac") {
            if (!get_mac(value, nc->nc_mac)) {
                *why = "bad MAC address \"" + value + "\"";
                return false;
            }
        } else if (key == "speed") {
            if (!get_speed(value, &nc->nc_speed)) {
                *why = "bad speed \"" + value + "\"";
                return false;
            }
            if (nc->nc_speed > LWBE_SPEED_MAX) {
                *why = "speed " + value + " is more than a NIC reports (at most " +
                       std::to_string((unsigned)LWBE_SPEED_MAX) + " Mb/s)";
                return false;
            }
        } else if (key == "shape") {
            if (!get_shape(value, nc)) {
                *why = "shape is off, speed or a rate, not \"" + value + "\"";
                return false;
            }
        } else if (key == "mtu") {
            if (!get_number(value, 68, LWBE_FRAME_MAX - LWBE_HDRLEN - LWBE_VLANLEN, &v)) {
                *why = "bad MTU \"" + value + "\"";
                return false;
            }
            nc->nc_mtu = (uint32_t)v;
        } else if (key == "link") {
            if (value != "up" && value != "down") {
                *why = "link is up or down, not \"" + value + "\"";
                return false;
            }
            nc->nc_link_up = value == "up";
        } else if (key == "backend") {
            if (value.empty() || !copy_text(nc->nc_backend, sizeof(nc->nc_backend), value)) {
                *why = "bad backend \"" + value + "\"";
                return false;
            }
            if (!backend_ok(value, why))
                return false;
        } else {
            /* Anything else is the driver's to read. */
            if (!driver_option_ok(nc->nc_driver, key, why))
                return false;
            if (nc->nc_nopts == LWBE_OPTS) {
                *why = "too many driver options";
                return false;
            }
            lwnic_opt_t *o = &nc->nc_opts[nc->nc_nopts];
            if (!copy_text(o->no_key, sizeof(o->no_key), key) ||
                !copy_text(o->no_value, sizeof(o->no_value), value)) {
                *why = "driver option too long: \"" + w[i] + "\"";
                return false;
            }
            nc->nc_nopts++;
        }
    }
    return true;
}

/*
 * The statements.  Each parser gets the line's words (the statement's name
 * first) and says why it refuses them.
 */
typedef bool statement_fn(const std::vector<std::string> &w, lwh_conf *hc, std::string *why);

/* A statement of one word after its name. */
bool one(const std::vector<std::string> &w, const char *what, std::string *why)
{
    // w includes the statement's name, so two words mean one argument. Since words are never
    // empty, a caller may use w[1] without testing for that.
    if (w.size() != 2) {
        *why = w[0] + " takes " + what;
        return false;
    }
    return true;
}

/* A statement of one number in [min, max]; refusal says what the number is. */
bool one_number(const std::vector<std::string> &w, const char *what, long long min, long long max,
                const char *refusal, long long *v, std::string *why)
{
    // refusal replaces whatever one() wrote to *why, so a wrong word count and a number out of
    // range give the same message.
    if (!one(w, what, why) || !get_number(w[1], min, max, v)) {
        *why = refusal;
        return false;
    }
    return true;
}

bool st_name(const std::vector<std::string> &w, lwh_conf *hc, std::string *why)
{
    if (!one(w, "one word", why))
        return false;
    hc->c_name = w[1];
    return true;
}

bool st_socket(const std::vector<std::string> &w, lwh_conf *hc, std::string *why)
{
    if (!one(w, "a path", why))
        return false;
    hc->c_socket = w[1];
    return true;
}

bool st_socket_mode(const std::vector<std::string> &w, lwh_conf *hc, std::string *why)
{
    if (!one(w, "an octal mode", why))
        return false;
    char *end;
    unsigned long m = strtoul(w[1].c_str(), &end, 8);
    // The upper limit keeps out the set-id and sticky bits, and the mask demands both owner bits:
    // 0660 & 0600 is 0600 and passes, while 0440 & 0600 is 0400 and is refused.
    if (*end != '\0' || m > 0777 || (m & 0600) != 0600) {
        *why = "socket-mode is an octal mode that keeps the owner's rw (e.g. 0660)";
        return false;
    }
    hc->c_socket_mode = (unsigned)m;
    return true;
}

bool st_clock(const std::vector<std::string> &w, lwh_conf *hc, std::string *why)
{
    if (!one(w, "virtual or real", why))
        return false;
    if (w[1] != "virtual" && w[1] != "real") {
        *why = "clock is virtual or real";
        return false;
    }
    hc->c_virtual = w[1] == "virtual";
    return true;
}

bool st_arch(const std::vector<std::string> &w, lwh_conf *hc, std::string *why)
{
    if (!one(w, "a name", why))
        return false;
    hc->c_arch = w[1];
    return true;
}

bool st_console(const std::vector<std::string> &w, lwh_conf *hc, std::string *why)
{
    if (!one(w, "a path, or none", why))
        return false;
    hc->c_console = w[1];
    return true;
}

bool st_ring(const std::vector<std::string> &w, lwh_conf *hc, std::string *why)
{
    long long v;
    if (!one_number(w, "a size", 4096, 1 << 28, "ring is a size in bytes, 4096 to 268435456", &v,
                    why))
        return false;
    hc->c_ring = (size_t)v;
    return true;
}

bool st_console_size(const std::vector<std::string> &w, lwh_conf *hc, std::string *why)
{
    long long v;
    if (!one_number(w, "a size", 4096, 1LL << 40, "console-size is a size in bytes, 4096 or more",
                    &v, why))
        return false;
    hc->c_console_size = (uint64_t)v;
    return true;
}

bool st_clients(const std::vector<std::string> &w, lwh_conf *hc, std::string *why)
{
    long long v;
    if (!one_number(w, "a number", 1, 65536, "clients is 1 to 65536", &v, why))
        return false;
    hc->c_clients = (int)v;
    return true;
}

bool st_calls(const std::vector<std::string> &w, lwh_conf *hc, std::string *why)
{
    long long v;
    if (!one_number(w, "a number", 1, 65536, "calls is 1 to 65536", &v, why))
        return false;
    hc->c_calls = (int)v;
    return true;
}

bool st_calls_per_user(const std::vector<std::string> &w, lwh_conf *hc, std::string *why)
{
    long long v;
    if (!one_number(w, "a number", 1, 65536, "calls-per-user is 1 to 65536", &v, why))
        return false;
    hc->c_calls_per_user = (int)v;
    return true;
}

bool st_buffer(const std::vector<std::string> &w, lwh_conf *hc, std::string *why)
{
    long long v;
    if (!one_number(w, "a size", 4 << 20, 1LL << 36,
                    "buffer is a size in bytes, 4194304 to 68719476736", &v, why))
        return false;
    hc->c_buffer = (size_t)v;
    return true;
}

bool st_privileged(const std::vector<std::string> &w, lwh_conf *hc, std::string *why)
{
    long long v;
    // The flag tells a list that was given but is empty from a statement that was not given at
    // all. Clearing the list makes a second privileged statement replace the first instead of
    // adding to it.
    hc->c_privileged_set = true;
    hc->c_privileged.clear();
    if (w.size() == 2 && w[1] == "none")
        return true;
    for (size_t i = 1; i < w.size(); i++) {
        if (!get_number(w[i], 0, 0x7fffffff, &v)) {
            *why = "privileged takes user ids, or none";
            return false;
        }
        hc->c_privileged.push_back((uid_t)v);
    }
    return true;
}

bool module_known(const std::string &name, std::string *why)
{
    if (lwh_module_entry(name.c_str()) != nullptr)
        return true;
    *why = "module " + name + " is not built into this host (it has: " + module_names(false) + ")";
    return false;
}

bool st_modules(const std::vector<std::string> &w, lwh_conf *hc, std::string *why)
{
    for (size_t i = 1; i < w.size(); i++) {
        if (!module_known(w[i], why))
            return false;
        for (size_t k = 1; k < i; k++) {
            if (w[k] == w[i]) {
                *why = "modules names " + w[i] + " twice";
                return false;
            }
        }
    }
    hc->c_modules_set = true;
    hc->c_modules.assign(w.begin() + 1, w.end());
    return true;
}

bool st_module(const std::vector<std::string> &w, lwh_conf *hc, std::string *why)
{
    if (!one(w, "a module name", why) || !module_known(w[1], why))
        return false;
    auto first = hc->c_lines.find("module " + w[1]);
    if (first != hc->c_lines.end()) {
        *why =
            "module " + w[1] + " given twice (first on line " + std::to_string(first->second) + ")";
        return false;
    }
    hc->c_extra_modules.push_back(w[1]);
    return true;
}

bool st_workers(const std::vector<std::string> &w, lwh_conf *hc, std::string *why)
{
    long long v;
    if (!one_number(w, "a number", 1, 64, "workers is 1 to 64", &v, why))
        return false;
    hc->c_workers = (int)v;
    return true;
}

bool st_epoch(const std::vector<std::string> &w, lwh_conf *hc, std::string *why)
{
    long long v;
    if (!one_number(w, "seconds", 0, 1LL << 40, "epoch is seconds since 1970", &v, why))
        return false;
    hc->c_epoch = v;
    return true;
}

bool st_aggcfg_run(const std::vector<std::string> &w, lwh_conf *hc, std::string *why)
{
    if (!one(w, "the path of an aggcfg -run file", why))
        return false;
    hc->c_aggcfg_run = w[1];
    return true;
}

/* "tap PREFIX [netns NAME]" */
bool st_tap(const std::vector<std::string> &w, lwh_conf *hc, std::string *why)
{
    // Either two words or exactly four with "netns" third; "tap lw netns" has three and is
    // refused.
    if (w.size() != 2 && !(w.size() == 4 && w[2] == "netns")) {
        *why = "tap takes a device name prefix, then optionally netns and a namespace";
        return false;
    }
    const std::string &p = w[1];
    bool ok = !p.empty() && p.size() <= LWTAP_PREFIXMAX;
    for (char c : p)
        ok = ok && (isalnum((unsigned char)c) || c == '-' || c == '_' || c == '.');
    if (!ok) {
        *why = "bad tap prefix \"" + p + "\" (1 to 10 letters, digits, - _ .)";
        return false;
    }
    // Words are never empty, so an empty ns means that no namespace was given. A leading "/" marks
    // a path, taken as it stands. Anything else is a single name and may not contain a slash or be
    // "." or "..", which would lead to some other directory entry than a namespace's.
    std::string ns = w.size() == 4 ? w[3] : "";
    if (!ns.empty() && ns[0] != '/' &&
        (ns.find('/') != std::string::npos || ns == "." || ns == ".." || ns.size() > 200)) {
        *why = "bad network namespace \"" + ns + "\" (a name of /run/netns, or a path)";
        return false;
    }
    hc->c_tap_prefix = p;
    hc->c_tap_netns = ns;
    return true;
}

/* "metrics [ADDR:]PORT": ADDR an IPv4 address or [an IPv6 one]; loopback when not given. */
bool st_metrics(const std::vector<std::string> &w, lwh_conf *hc, std::string *why)
{
    const char *form = "metrics takes [ADDR:]PORT (e.g. 9464, 127.0.0.1:9464, [::1]:9464)";
    if (w.size() != 2) {
        *why = form;
        return false;
    }
    std::string addr = "127.0.0.1", port = w[1];
    size_t colon = w[1].rfind(':');
    if (colon != std::string::npos) {
        addr = w[1].substr(0, colon);
        port = w[1].substr(colon + 1);
        if (addr.size() > 2 && addr.front() == '[' && addr.back() == ']')
            addr = addr.substr(1, addr.size() - 2);
        else if (addr.find(':') != std::string::npos)
            addr.clear(); /* an IPv6 address goes in brackets */
    }
    unsigned char bin[16];
    bool v6 = addr.find(':') != std::string::npos;
    if (addr.empty() || inet_pton(v6 ? AF_INET6 : AF_INET, addr.c_str(), bin) != 1) {
        *why = "bad metrics address \"" + w[1] + "\": " + form;
        return false;
    }
    long long v;
    if (!get_number(port, 0, 65535, &v) || !isdigit((unsigned char)port[0])) {
        *why = "bad metrics port \"" + port + "\" (0 to 65535; 0: any free port)";
        return false;
    }
    hc->c_metrics_addr = addr;
    hc->c_metrics_port = (int)v;
    return true;
}

bool st_nic(const std::vector<std::string> &w, lwh_conf *hc, std::string *why)
{
    lwnic_conf_t nc;
    if (!parse_nic(w, &nc, why))
        return false;
    // Compares the parsed instance and not its spelling, so instances "1" and "0x1" of one driver
    // count as the same NIC. nc joins the list only after this, so a refused line leaves c_nics
    // unchanged.
    for (const lwnic_conf_t &o : hc->c_nics) {
        if (strcmp(o.nc_driver, nc.nc_driver) == 0 && o.nc_instance == nc.nc_instance) {
            *why = "nic " + w[1] + w[2] + " given twice";
            return false;
        }
    }
    hc->c_nics.push_back(nc);
    return true;
}

const struct statement {
    const char *name;
    statement_fn *parse;
} Statements[] = {
    {"name", st_name},
    {"socket", st_socket},
    {"socket-mode", st_socket_mode},
    {"clock", st_clock},
    {"arch", st_arch},
    {"console", st_console},
    {"ring", st_ring},
    {"console-size", st_console_size},
    {"clients", st_clients},
    {"calls", st_calls},
    {"calls-per-user", st_calls_per_user},
    {"buffer", st_buffer},
    {"privileged", st_privileged},
    {"modules", st_modules},
    {"module", st_module},
    {"workers", st_workers},
    {"epoch", st_epoch},
    {"aggcfg-run", st_aggcfg_run},
    {"tap", st_tap},
    {"metrics", st_metrics},
    {"nic", st_nic},
};

/* Whether s is UTF-8 text: what a JSON view of the machine can carry. */
bool utf8_ok(const std::string &s)
{
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = (unsigned char)s[i];
        int more = c < 0x80             ? 0
                   : (c & 0xe0) == 0xc0 ? 1
                   : (c & 0xf0) == 0xe0 ? 2
                   : (c & 0xf8) == 0xf0 ? 3
                                        : -1;
        if (more < 0 || i + (size_t)more >= s.size())
            return false;
        uint32_t cp = more == 0 ? c : c & (0x3f >> more);
        for (int k = 1; k <= more; k++) {
            unsigned char d = (unsigned char)s[i + k];
            if ((d & 0xc0) != 0x80)
                return false;
            cp = cp << 6 | (d & 0x3f);
        }
        /* Overlong forms, surrogates and beyond U+10FFFF are not UTF-8. */
        static const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
        if (cp < least[more] || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff)
            return false;
        i += (size_t)more + 1;
    }
    return true;
}

/* A word as the message shows it: bytes that are not printable ASCII as \xNN. */
std::string shown(const std::string &s)
{
    std::string out;
    for (unsigned char c : s) {
        char buf[8];
        if (c >= 0x20 && c < 0x7f)
            out += (char)c;
        else {
            snprintf(buf, sizeof(buf), "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

/* The key of a statement in c_lines, once it was read; empty for the others. */
std::string line_key(const std::vector<std::string> &w, const lwh_conf *hc)
{
    if (w[0] == "nic")
        return "nic " + std::string(hc->c_nics.back().nc_driver) +
               std::to_string(hc->c_nics.back().nc_instance);
    if (w[0] == "module")
        return "module " + w[1];
    if (w[0] == "modules" || w[0] == "tap" || w[0] == "console" || w[0] == "socket" ||
        w[0] == "metrics")
        return w[0];
    return "";
}

/* What only the whole configuration shows: a NIC whose driver "modules" leaves out. */
bool check_whole(const lwh_conf *hc, std::string *why, int *lnum)
{
    if (!hc->c_modules_set)
        return true;
    for (const lwnic_conf_t &nc : hc->c_nics) {
        bool loaded = false;
        for (const std::string &m : hc->c_modules)
            loaded = loaded || m == nc.nc_driver;
        for (const std::string &m : hc->c_extra_modules)
            loaded = loaded || m == nc.nc_driver;
        if (loaded)
            continue;
        std::string name = nc.nc_driver + std::to_string(nc.nc_instance);
        auto nic = hc->c_lines.find("nic " + name), mods = hc->c_lines.find("modules");
        *lnum = nic != hc->c_lines.end() ? nic->second : 0;
        *why = "nic " + name + ": its driver " + nc.nc_driver + " is not among the modules" +
               (mods != hc->c_lines.end() ? " (line " + std::to_string(mods->second) + ")" : "");
        return false;
    }
    return true;
}

bool parse_line(const std::vector<std::string> &w, lwh_conf *hc, std::string *why)
{
    for (const std::string &word : w) {
        if (!utf8_ok(word)) {
            *why = '"';
            *why += shown(word);
            *why += "\" is not UTF-8 text";
            return false;
        }
    }
    for (const statement &st : Statements) {
        if (w[0] == st.name)
            return st.parse(w, hc, why);
    }
    *why = "unknown statement \"" + w[0] + "\"";
    return false;
}

} // namespace

int lwh_conf_parse(const std::string &text, const std::string &origin, lwh_conf *hc,
                   std::string *err)
{
    std::istringstream in(text);
    std::string line;
    int lnum = 0;
    while (std::getline(in, line)) {
        lnum++;
        size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        std::vector<std::string> w = words_of(line);
        if (w.empty())
            continue;
        std::string why;
        if (!parse_line(w, hc, &why)) {
            *err = origin + ":" + std::to_string(lnum) + ": " + why;
            return EINVAL;
        }
        std::string key = line_key(w, hc);
        if (!key.empty())
            hc->c_lines[key] = lnum;
    }
    hc->c_origin = origin;
    std::string why;
    if (!check_whole(hc, &why, &lnum)) {
        *err = origin + ":" + std::to_string(lnum) + ": " + why;
        return EINVAL;
    }
    return 0;
}

std::string lwh_conf_at(const lwh_conf *hc, const std::string &statement)
{
    auto it = hc->c_lines.find(statement);
    if (it == hc->c_lines.end() || hc->c_origin.empty())
        return "";
    return hc->c_origin + ":" + std::to_string(it->second) + ": ";
}

int lwh_conf_load(const char *path, lwh_conf *hc, std::string *err)
{
    std::ifstream f(path);
    if (!f) {
        // The stream itself gives no reason for a failed open, so errno is used, with ENOENT when
        // it is 0. A failure thus cannot return 0, which callers would take for success.
        int error = errno != 0 ? errno : ENOENT;
        *err = std::string(path) + ": " + strerror(error);
        return error;
    }
    std::stringstream ss;
    // The whole text is read before parsing, and the path serves as the origin shown in messages.
    ss << f.rdbuf();
    return lwh_conf_parse(ss.str(), path, hc, err);
}
