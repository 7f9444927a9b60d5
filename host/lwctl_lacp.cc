/*
 * lwctl lacp: the LACP of each port as spmux publishes it (the kstats of
 * <sys/aggr_lacpstat.h>): the partner as heard, our actor as sent on the
 * wire, the time since the last LACPDU, the counters and the history.
 */
#include "lwctl.h"

#include "lwproto.h"
#include "lwuser.h"

#include <sys/aggr_lacpstat.h>

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

namespace
{

// The position in each of these tables is the number the kstat carries, so the order is part of
// the data: an rx state of 5 prints as "current". An entry put in the middle would rename all the
// states after it.
const char *const Rx_names[] = {"initialize", "port_disabled", "lacp_disabled",
                                "expired",    "defaulted",     "current"};
const char *const Mux_names[] = {"detached", "waiting", "attached", "collecting_distributing"};
const char *const Sel_names[] = {"unselected", "selected", "standby"};
const char *const Churn_names[] = {"monitoring", "no_churn", "churned"}; /* AGGR_LH_CHURN_* */
const char *const What_names[] = {"?", "rx", "mux", "selected", "actor", "partner"};
/* The state bits, lowest first, as words. */
const char *const Bit_names[] = {"active",     "short_timeout", "aggregatable", "in_sync",
                                 "collecting", "distributing",  "defaulted",    "expired"};

// N comes from the table's own length, so a value beyond it becomes text instead of a read past
// the end: a mux state of 4 gives "unknown(4)".
template <size_t N> std::string name_of(const char *const (&names)[N], uint64_t v)
{
    return v < N ? names[v] : "unknown(" + std::to_string(v) + ")";
}

// Keeps the raw byte beside its words. 0x3d has bits 0, 2, 3, 4 and 5 set, which gives active,
// aggregatable, in_sync, collecting and distributing. A bit above the eighth stays in "byte" but
// gets no word.
lwctl_json state_of(uint64_t byte)
{
    lwctl_json bits = lwctl_json::array();
    for (int i = 0; i < 8; i++) {
        if ((byte >> i) & 1)
            bits.push_back(Bit_names[i]);
    }
    return {{"byte", byte}, {"bits", bits}};
}

/* A named value of the kstat: a number, or the text of a STRING. */
bool named_u64(kstat_t *ksp, const char *name, uint64_t *v)
{
    auto *kn = static_cast<kstat_named_t *>(kstat_data_lookup(ksp, name));
    if (kn == nullptr)
        return false;
    // The kstat says how wide each value is, and reading another member of the union could pick up
    // bytes that were never set. On a false return *v is left as it was, which num in port_of
    // relies on for its zero.
    switch (kn->data_type) {
    // Sign-extended, so a negative 32-bit value becomes a very large unsigned one: -1 turns into
    // all ones.
    case KSTAT_DATA_INT32:
        *v = (uint64_t)(int64_t)kn->value.i32;
        return true;
    case KSTAT_DATA_UINT32:
        *v = kn->value.ui32;
        return true;
    case KSTAT_DATA_INT64:
    case KSTAT_DATA_UINT64:
        *v = kn->value.ui64;
        return true;
    default:
        return false;
    }
}

// A missing name and a value that is not text both give "", so a caller cannot tell them apart.
// The result is a copy and outlives the kstat's data.
std::string named_str(kstat_t *ksp, const char *name)
{
    auto *kn = static_cast<kstat_named_t *>(kstat_data_lookup(ksp, name));
    if (kn == nullptr)
        return "";
    if (kn->data_type == KSTAT_DATA_STRING && kn->value.str.addr.ptr != nullptr)
        return kn->value.str.addr.ptr;
    // A CHAR value is a fixed array that may be full with no terminating NUL, hence the bounded
    // length.
    if (kn->data_type == KSTAT_DATA_CHAR)
        return std::string(kn->value.c, strnlen(kn->value.c, sizeof(kn->value.c)));
    return "";
}

// These names are also the keys of "counters" in the JSON, and lwctl_lacp_text looks its numbers
// up by the same macros. One that it prints must stay in this list, as a lookup in a const object
// requires the key to exist.
const char *const Counter_names[] = {
    AGGR_LS_LACPDUS_RX,      AGGR_LS_LACPDUS_TX,  AGGR_LS_MARKERS_RX,      AGGR_LS_MARKER_RESP_TX,
    AGGR_LS_UNKNOWN_RX,      AGGR_LS_ILLEGAL_RX,  AGGR_LS_COLL_DIST_COUNT, AGGR_LS_EXPIRED_COUNT,
    AGGR_LS_DEFAULTED_COUNT, AGGR_LS_ACTOR_CHURN, AGGR_LS_PARTNER_CHURN};

/* One port from its two kstats; false with *why when one cannot be read. */
bool port_of(kstat_ctl_t *kc, kstat_t *named, kstat_t *hist, lwctl_json *port, std::string *why)
{
    // This read fills the data that all the lookups below search, so it has to come first.
    if (kstat_read(kc, named, nullptr) == -1) {
        *why = std::string("kstat read of ") + named->ks_name + ": " + strerror(errno);
        return false;
    }
    // get and num differ in what a missing value becomes: get gives null, which the text shows as
    // "?", while num gives 0, for places that need a number to index a table, test bits or count.
    auto get = [&](const char *name) -> lwctl_json {
        uint64_t v;
        if (named_u64(named, name, &v))
            return v;
        return nullptr;
    };
    auto num = [&](const char *name) -> uint64_t {
        uint64_t v = 0;
        named_u64(named, name, &v);
        return v;
    };
    lwctl_json p = {{"nic", named->ks_name}, {"key", get(AGGR_LS_KEY)}};
    p["rx_state"] = name_of(Rx_names, num(AGGR_LS_RX_STATE));
    p["mux_state"] = name_of(Mux_names, num(AGGR_LS_MUX_STATE));
    p["selected"] = name_of(Sel_names, num(AGGR_LS_SELECTED));
    p["actor"] = {{"system_priority", get(AGGR_LS_ACTOR_SYS_PRI)},
                  {"key", get(AGGR_LS_ACTOR_KEY)},
                  {"port_priority", get(AGGR_LS_ACTOR_PORT_PRI)},
                  {"port", get(AGGR_LS_ACTOR_PORT)},
                  {"state", state_of(num(AGGR_LS_ACTOR_STATE))}};
    p["partner"] = {{"system", named_str(named, AGGR_LS_PARTNER_SYSTEM)},
                    {"system_priority", get(AGGR_LS_PARTNER_SYS_PRI)},
                    {"key", get(AGGR_LS_PARTNER_KEY)},
                    {"port_priority", get(AGGR_LS_PARTNER_PORT_PRI)},
                    {"port", get(AGGR_LS_PARTNER_PORT)},
                    {"state", state_of(num(AGGR_LS_PARTNER_STATE))}};
    // Both ticks come from the same read, so their difference belongs to one moment. A last tick
    // of 0 stands for no LACPDU heard and becomes null, not an age: now 5000 and last 4750 give
    // 250, but last 0 gives null.
    uint64_t now = num(AGGR_LS_NOW_TICK), last = num(AGGR_LS_LAST_RX_TICK);
    p["now_tick"] = now;
    p["last_lacpdu_tick"] = last != 0 ? lwctl_json(last) : lwctl_json(nullptr);
    p["ticks_since_last_lacpdu"] = last != 0 ? lwctl_json(now - last) : lwctl_json(nullptr);
    lwctl_json counters = lwctl_json::object();
    for (const char *c : Counter_names)
        counters[c] = num(c);
    p["counters"] = counters;
    p["churn"] = {{"actor",
                   {{"state", name_of(Churn_names, num(AGGR_LS_ACTOR_CHURN_ST))},
                    {"count", num(AGGR_LS_ACTOR_CHURN)}}},
                  {"partner",
                   {{"state", name_of(Churn_names, num(AGGR_LS_PARTNER_CHURN_ST))},
                    {"count", num(AGGR_LS_PARTNER_CHURN)}}}};

    lwctl_json history = lwctl_json::array();
    // A port without a history kstat is no error; its "history" is an empty array.
    if (hist != nullptr) {
        if (kstat_read(kc, hist, nullptr) == -1) {
            *why = std::string("kstat read of ") + hist->ks_name + " history: " + strerror(errno);
            return false;
        }
        // Bounded both by the bytes present and by the record count the kstat states: room for 64
        // records with ks_ndata at 10 reads 10.
        size_t n = hist->ks_data_size / sizeof(aggr_lacphist_t);
        if (hist->ks_ndata < n)
            n = hist->ks_ndata;
        for (size_t i = 0; i < n; i++) {
            aggr_lacphist_t h;
            // Copied out by bytes, so nothing depends on how the untyped buffer is aligned.
            memcpy(&h, static_cast<const uint8_t *>(hist->ks_data) + i * sizeof(h), sizeof(h));
            // The two state bytes stay plain numbers here, unlike "state" under actor and partner;
            // the text expands them with state_of when it prints them.
            history.push_back({{"tick", h.lh_tick},
                               {"time", {{"sec", h.lh_tod_sec}, {"usec", h.lh_tod_usec}}},
                               {"what", name_of(What_names, h.lh_what)},
                               {"rx_state", name_of(Rx_names, h.lh_rx_state)},
                               {"mux_state", name_of(Mux_names, h.lh_mux_state)},
                               {"selected", name_of(Sel_names, h.lh_selected)},
                               {"actor_state", h.lh_actor_state},
                               {"partner_state", h.lh_partner_state}});
        }
    }
    // The port is handed over only when complete: both failure returns above leave *port
    // untouched.
    p["history"] = history;
    *port = std::move(p);
    return true;
}

bool is_class(const kstat_t *ksp, const char *cls)
{
    return strcmp(ksp->ks_module, AGGR_LACPSTAT_MODULE) == 0 && strcmp(ksp->ks_class, cls) == 0;
}

// Takes an object made by state_of: byte 0x05 reads "0x05 active aggregatable", and byte 0 reads
// "0x00 none".
std::string bits_text(const lwctl_json &state)
{
    char hex[8];
    snprintf(hex, sizeof(hex), "0x%02x", state["byte"].get<unsigned>());
    std::string t = hex;
    if (state["bits"].empty())
        t += " none";
    for (const auto &b : state["bits"]) {
        t += ' ';
        t += b.get<std::string>();
    }
    return t;
}

// The counterpart of get in port_of: its null, a value the kstat did not have, prints as "?".
std::string num_text(const lwctl_json &v)
{
    return v.is_null() ? "?" : v.dump();
}

} // namespace

int lwctl_lacp_gather(const std::string &nic, lwctl_json *out, std::string *why)
{
    // Cleared so that an error left by an earlier call is not reported as this one's. If the open
    // fails without setting errno, EIO stands in, because returning 0 would mean success.
    errno = 0;
    kstat_ctl_t *kc = kstat_open();
    if (kc == nullptr) {
        int error = errno != 0 ? errno : EIO;
        *why = std::string("kstat open: ") + strerror(error);
        return error;
    }
    // The pairs point into kc's chain, so they are good only until kstat_close.
    std::vector<std::pair<kstat_t *, kstat_t *>> found;
    for (kstat_t *ksp = kc->kc_chain; ksp != nullptr; ksp = ksp->ks_next) {
        if (!is_class(ksp, AGGR_LACPSTAT_CLASS) || (!nic.empty() && nic != ksp->ks_name))
            continue;
        // The history is a kstat of its own, tied to the port by equal name and instance, and may
        // stand anywhere in the chain, hence a full second walk. It stays null when there is none.
        kstat_t *hist = nullptr;
        for (kstat_t *h = kc->kc_chain; h != nullptr; h = h->ks_next) {
            if (is_class(h, AGGR_LACPHIST_CLASS) && strcmp(h->ks_name, ksp->ks_name) == 0 &&
                h->ks_instance == ksp->ks_instance)
                hist = h;
        }
        found.push_back({ksp, hist});
    }
    /* By driver, then instance: the order of -conf does not matter here. */
    std::sort(found.begin(), found.end(), [](const auto &a, const auto &b) {
        // The text before the first digit is compared first, then the instance as a number. ce2
        // and ce10 both give "ce", and instance 2 goes before 10, where comparing the whole names
        // would put ce10 first.
        std::string na = a.first->ks_name, nb = b.first->ks_name;
        std::string da = na.substr(0, na.find_first_of("0123456789"));
        std::string db = nb.substr(0, nb.find_first_of("0123456789"));
        if (da != db)
            return da < db;
        return a.first->ks_instance < b.first->ks_instance;
    });
    lwctl_json ports = lwctl_json::array();
    for (auto &[named, hist] : found) {
        lwctl_json p;
        // One port that cannot be read ends the whole view: *out is not written, and the result is
        // EIO whatever the cause, with the detail in *why.
        if (!port_of(kc, named, hist, &p, why)) {
            kstat_close(kc);
            return EIO;
        }
        ports.push_back(p);
    }
    // The JSON holds copies by now, so the chain can go.
    kstat_close(kc);
    // Finding nothing is an error only when a NIC was asked for. For the whole machine an empty
    // list is a valid view, and lwctl_lacp_text has a sentence for it.
    if (!nic.empty() && ports.empty()) {
        *why = "not a port of an aggregation with LACP on";
        return ENOENT;
    }
    *out = {{"ports", ports}};
    return 0;
}

// Expects a view as lwctl_lacp_gather builds it: the lookups are on const objects, so each key
// used here must be present, even if its value is null.
std::string lwctl_lacp_text(const lwctl_json &view)
{
    std::string t;
    // Reused for each line; snprintf cuts a line longer than 511 characters instead of overrunning
    // it.
    char buf[512];
    if (view["ports"].empty())
        return "no port of an aggregation runs LACP\n";
    for (const lwctl_json &p : view["ports"]) {
        const lwctl_json &a = p["actor"], &q = p["partner"];
        snprintf(buf, sizeof(buf), "%s: key %s, rx %s, mux %s, %s\n",
                 p["nic"].get<std::string>().c_str(), num_text(p["key"]).c_str(),
                 p["rx_state"].get<std::string>().c_str(),
                 p["mux_state"].get<std::string>().c_str(),
                 p["selected"].get<std::string>().c_str());
        t += buf;
        snprintf(buf, sizeof(buf),
                 "  partner  system %s priority %s, key %s, port %s priority %s, state %s\n",
                 q["system"].get<std::string>().c_str(), num_text(q["system_priority"]).c_str(),
                 num_text(q["key"]).c_str(), num_text(q["port"]).c_str(),
                 num_text(q["port_priority"]).c_str(), bits_text(q["state"]).c_str());
        t += buf;
        snprintf(buf, sizeof(buf),
                 "  actor    system priority %s, key %s, port %s priority %s, state %s\n",
                 num_text(a["system_priority"]).c_str(), num_text(a["key"]).c_str(),
                 num_text(a["port"]).c_str(), num_text(a["port_priority"]).c_str(),
                 bits_text(a["state"]).c_str());
        t += buf;
        if (p["ticks_since_last_lacpdu"].is_null()) {
            t += "  last LACPDU: none heard\n";
        } else {
            uint64_t ago = p["ticks_since_last_lacpdu"].get<uint64_t>();
            // A tick counts as a hundredth of a second: 250 ticks print as 2.50 s. The two-digit
            // padding keeps 205 ticks at 2.05 and not 2.5.
            snprintf(buf, sizeof(buf), "  last LACPDU: %" PRIu64 ".%02" PRIu64 " s ago\n",
                     ago / 100, ago % 100);
            t += buf;
        }
        const lwctl_json &c = p["counters"];
        // Reading these as integers without a null check works because port_of fills the counters
        // with num, which never gives null.
        auto n = [&](const char *k) { return c[k].get<uint64_t>(); };
        snprintf(buf, sizeof(buf),
                 "  LACPDUs rx %" PRIu64 " tx %" PRIu64 ", markers rx %" PRIu64
                 ", marker responses tx %" PRIu64 ", unknown rx %" PRIu64 ", illegal rx %" PRIu64
                 "\n",
                 n(AGGR_LS_LACPDUS_RX), n(AGGR_LS_LACPDUS_TX), n(AGGR_LS_MARKERS_RX),
                 n(AGGR_LS_MARKER_RESP_TX), n(AGGR_LS_UNKNOWN_RX), n(AGGR_LS_ILLEGAL_RX));
        t += buf;
        snprintf(buf, sizeof(buf),
                 "  entered collecting_distributing %" PRIu64 ", expired %" PRIu64
                 ", defaulted %" PRIu64 "\n",
                 n(AGGR_LS_COLL_DIST_COUNT), n(AGGR_LS_EXPIRED_COUNT), n(AGGR_LS_DEFAULTED_COUNT));
        t += buf;
        const lwctl_json &ch = p["churn"];
        snprintf(buf, sizeof(buf),
                 "  churn    actor %s (churned %" PRIu64 " times), partner %s (churned %" PRIu64
                 " times)\n",
                 ch["actor"]["state"].get<std::string>().c_str(),
                 ch["actor"]["count"].get<uint64_t>(),
                 ch["partner"]["state"].get<std::string>().c_str(),
                 ch["partner"]["count"].get<uint64_t>());
        t += buf;
        t += "  history, oldest first:\n";
        for (const lwctl_json &h : p["history"]) {
            // A history record carries all the states, but only the one named by "what" is
            // printed. With any other "what", value stays empty and the line shows just the stamp
            // and that word.
            std::string what = h["what"].get<std::string>(), value;
            if (what == "rx")
                value = h["rx_state"].get<std::string>();
            else if (what == "mux")
                value = h["mux_state"].get<std::string>();
            else if (what == "selected")
                value = h["selected"].get<std::string>();
            else if (what == "actor")
                value = bits_text(state_of(h["actor_state"].get<uint64_t>()));
            else if (what == "partner")
                value = bits_text(state_of(h["partner_state"].get<uint64_t>()));
            std::string stamp =
                lwp_console_stamp(h["tick"].get<int64_t>(), h["time"]["sec"].get<int64_t>(),
                                  h["time"]["usec"].get<int32_t>());
            stamp.pop_back(); /* its trailing blank */
            snprintf(buf, sizeof(buf), "    %s %-8s %s\n", stamp.c_str(), what.c_str(),
                     value.c_str());
            t += buf;
        }
    }
    return t;
}
