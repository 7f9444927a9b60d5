/*
 * Displays of the machine for the control tool: a NIC's counters (the
 * wire's, then the driver's kstat of the instance) or a TAP device's, an
 * aggregation's (the kstat linkset keeps of its lost frames), and the
 * machine's status with its NICs and TAP devices.
 * Each is gathered once as a JSON object (the schema lwctl --json prints, in
 * docs/host.md); the text display is written from the same object, so the
 * two cannot say different things.
 */
#include "host.h"
#include "lwtap.h"

#include <lw/kstat.h>

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <nlohmann/json.hpp>

namespace
{

using json = nlohmann::ordered_json;

// Joins driver and instance with nothing between them, so driver "e1000" with instance 0 gives
// "e10000". Such a name cannot be split back with certainty, which is why find_nic builds each
// NIC's name and compares it whole.
std::string nic_name(const lwnic_conf_t *nc)
{
    return std::string(nc->nc_driver) + std::to_string(nc->nc_instance);
}

// Octets are written in hex without leading zeros: 00:0c:29:01:02:03 becomes "0:c:29:1:2:3". The
// longest text is 17 characters, well inside the buffer.
std::string mac_text(const uint8_t *m)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%x:%x:%x:%x:%x:%x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return buf;
}

// Adds its four keys straight to the caller's object, not to a nested one. state_text reads the
// same four, so it works on a counters object and on a NIC's entry in the status alike; a key
// renamed here must be renamed there.
void put_state(json *j, const lwbe_state_t &st)
{
    (*j)["carrier"] = st.bs_carrier != 0;
    (*j)["link_up"] = st.bs_link_up != 0;
    (*j)["plugged"] = st.bs_plugged != 0;
    (*j)["speed"] = st.bs_speed;
}

// The four keys must already have been set by put_state. The text has no newline, because callers
// place it inside a longer line.
std::string state_text(const json &j)
{
    char buf[128];
    snprintf(buf, sizeof(buf), "carrier %s link %s cable %s speed %" PRIu64,
             j["carrier"].get<bool>() ? "up" : "down", j["link_up"].get<bool>() ? "up" : "down",
             j["plugged"].get<bool>() ? "plugged" : "pulled", j["speed"].get<uint64_t>());
    return buf;
}

/* The named statistics of a kstat; null when there is none. */
json named_kstat(const char *module, int instance, const std::string &name)
{
    kid_t kid;
    // A failed lookup gives a JSON null and not an error, so each caller decides: an aggregation
    // without its kstat is ENOENT, while a NIC is still shown without one.
    if (lw_kstat_lookup(module, instance, name.c_str(), &kid) != 0)
        return nullptr;
    // The snapshot gets a fixed 16384 bytes and is not tried again with the size in needed. Any
    // failure of the snapshot gives null, just as a kstat of another type does.
    std::vector<uint8_t> buf(16384);
    lw_kstat_hdr h;
    size_t needed;
    if (lw_kstat_snapshot(kid, &h, buf.data(), buf.size(), &needed) != 0 ||
        h.ks_type != KSTAT_TYPE_NAMED)
        return nullptr;
    json ks = {{"module", h.ks_module}, {"instance", h.ks_instance}, {"name", h.ks_name}};
    json values = json::object();
    const kstat_named_t *kn = reinterpret_cast<const kstat_named_t *>(buf.data());
    // The loop stops at the smaller of two counts: the whole records that fit in the data size,
    // and the number the header claims. With data for 10 records and ks_ndata 12, only 10 are
    // read, so no record is taken from beyond the data.
    size_t n = h.ks_data_size / sizeof(kstat_named_t);
    for (size_t i = 0; i < n && i < h.ks_ndata; i++) {
        switch (kn[i].data_type) {
        case KSTAT_DATA_INT32:
            values[kn[i].name] = kn[i].value.i32;
            break;
        case KSTAT_DATA_UINT32:
            values[kn[i].name] = kn[i].value.ui32;
            break;
        case KSTAT_DATA_INT64:
            values[kn[i].name] = kn[i].value.i64;
            break;
        case KSTAT_DATA_UINT64:
            values[kn[i].name] = kn[i].value.ui64;
            break;
        // A statistic of any other type is left out without an error, so the object may hold fewer
        // entries than the kstat.
        default:
            break;
        }
    }
    ks["values"] = values;
    return ks;
}

/* The driver's kstat of the NIC. */
json nic_kstat(const lwnic_conf_t *nc)
{
    return named_kstat(nc->nc_driver, nc->nc_instance, nic_name(nc));
}

/* "trunk<key>": the aggregation's key, or -1. */
int trunk_key(const std::string &name)
{
    // At least one and at most four characters may follow "trunk", so the key stays at or below
    // 9999 and the sum below cannot overflow.
    if (name.compare(0, 5, "trunk") != 0 || name.size() == 5 || name.size() > 9)
        return -1;
    int key = 0;
    for (size_t i = 5; i < name.size(); i++) {
        if (name[i] < '0' || name[i] > '9')
            return -1;
        key = key * 10 + (name[i] - '0');
    }
    // Turning the key back into text refuses leading zeros: "trunk7" gives 7, but "trunk07" gives
    // 7, whose text "7" differs from "07", and so -1. Each key thus has one accepted spelling.
    return std::to_string(key) == name.substr(5) ? key : -1;
}

// Declared ahead because kstat_text uses it before its definition.
void add_line(std::string *text, const std::string &name, const json &v);

// Appends to the text and does not clear it, so it can follow the wire's lines. The kstat must not
// be null: the caller checks that first. Values come out in the kstat's own order, since
// ordered_json keeps the order of insertion.
void kstat_text(std::string *text, const json &ks)
{
    *text += "kstat " + ks["module"].get<std::string>() + ":" +
             std::to_string(ks["instance"].get<int>()) + ":" + ks["name"].get<std::string>() + "\n";
    for (auto &[name, v] : ks["values"].items())
        add_line(text, name, v);
}

// What find_nic needs during a walk: the name sought, and the place for its answer. The caller
// sets found to null beforehand, and null afterwards means no NIC matched.
struct find_arg {
    const std::string *name;
    const lwnic_conf_t *found;
};

void find_nic(void *arg, const lwnic_conf_t *nc)
{
    auto *fa = static_cast<find_arg *>(arg);
    if (nic_name(nc) == *fa->name)
        fa->found = nc;
}

// Callback for lwnic_walk; arg is the JSON array that gets one object per NIC.
void status_nic(void *arg, const lwnic_conf_t *nc)
{
    auto *nics = static_cast<json *>(arg);
    std::string name = nic_name(nc);
    // Zeroed first because the result of the call below is not checked. A state that is not filled
    // in then reads as carrier down, link down, cable pulled and speed 0, and the NIC still
    // appears in the list.
    lwbe_state_t st{};
    lwbe_get_state(name.c_str(), &st);
    json j = {{"name", name},
              {"driver", nc->nc_driver},
              {"instance", nc->nc_instance},
              {"mac", mac_text(nc->nc_mac)},
              {"mtu", nc->nc_mtu},
              {"backend", nc->nc_backend}};
    put_state(&j, st);
    nics->push_back(j);
}

void add_line(std::string *text, const std::string &name, const json &v)
{
    *text += "  " + name + " " + v.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// Used for both the status list and a TAP device's counters, so the two show the same fields. An
// empty netns becomes JSON null, which tap_line prints as "-".
json tap_json(const lwtap_info_t *ti)
{
    return {{"name", ti->ti_name},
            {"ifname", ti->ti_ifname},
            {"netns", ti->ti_netns[0] != '\0' ? json(ti->ti_netns) : json(nullptr)},
            {"mac", mac_text(ti->ti_mac)},
            {"mtu", ti->ti_mtu},
            {"carrier", ti->ti_carrier != 0}};
}

std::string tap_line(const json &t)
{
    return "tap " + t["name"].get<std::string>() + " if " + t["ifname"].get<std::string>() +
           " netns " + (t["netns"].is_null() ? std::string("-") : t["netns"].get<std::string>()) +
           " mac " + t["mac"].get<std::string>() + " mtu " +
           std::to_string(t["mtu"].get<uint32_t>()) + " carrier " +
           (t["carrier"].get<bool>() ? "up" : "down") + "\n";
}

void status_tap(void *arg, const lwtap_info_t *ti)
{
    static_cast<json *>(arg)->push_back(tap_json(ti));
}

} // namespace

int lwh_ctl_counters_json(const std::string &nic, nlohmann::ordered_json *out)
{
    /* An aggregation: what linkset counts of the frames it lost. */
    int key = trunk_key(nic);
    if (key >= 0) {
        json ks = named_kstat("linkset", key, nic);
        if (ks.is_null())
            return ENOENT;
        *out = {{"aggregation", key}, {"kstat", ks}};
        return 0;
    }
    /* A TAP device's counters: "in" from Linux into the machine, "out" the other way. */
    lwtap_info_t ti;
    if (lwtap_lookup(nic.c_str(), &ti) == 0) {
        const lwtap_counters_t &c = ti.ti_counters;
        json j = {{"tap", tap_json(&ti)}};
        j["counters"] = {{"in_frames", c.tc_in_frames}, {"in_bytes", c.tc_in_bytes},
                         {"in_drops", c.tc_in_drops},   {"out_frames", c.tc_out_frames},
                         {"out_bytes", c.tc_out_bytes}, {"out_drops", c.tc_out_drops}};
        *out = std::move(j);
        return 0;
    }
    find_arg fa{&nic, nullptr};
    lwnic_walk(find_nic, &fa);
    lwbe_counters_t bc;
    lwbe_state_t st;
    if (fa.found == nullptr || lwbe_get_counters(nic.c_str(), &bc) != 0 ||
        lwbe_get_state(nic.c_str(), &st) != 0)
        return ENOENT;
    json j = {{"nic", nic}};
    put_state(&j, st);
    j["wire"] = {{"tx_frames", bc.bc_tx_frames}, {"tx_bytes", bc.bc_tx_bytes},
                 {"tx_drops", bc.bc_tx_drops},   {"rx_frames", bc.bc_rx_frames},
                 {"rx_bytes", bc.bc_rx_bytes},   {"rx_drops", bc.bc_rx_drops}};
    /* Frames waiting for a stream that is full (its driver held the wire). */
    if (bc.bc_rx_kept != 0)
        j["wire"]["rx_kept"] = bc.bc_rx_kept;
    /* A shaped wire: its rate, what waits for it, what its full queue refused. */
    if (bc.bc_shape_kbps != 0) {
        j["wire"]["shape_kbps"] = bc.bc_shape_kbps;
        j["wire"]["shape_queued"] = bc.bc_shape_queued;
        j["wire"]["shape_drops"] = bc.bc_shape_drops;
    }
    j["kstat"] = nic_kstat(fa.found);
    *out = std::move(j);
    return 0;
}

// Tells the three kinds apart by the key that only one of them has: "tap", "aggregation", or
// neither for a NIC. On an error the caller's text is not touched.
int lwh_ctl_counters(const std::string &nic, std::string *text)
{
    json j;
    int error = lwh_ctl_counters_json(nic, &j);
    if (error != 0)
        return error;
    if (j.contains("tap")) {
        *text = tap_line(j["tap"]);
        for (auto &[name, v] : j["counters"].items())
            add_line(text, name, v);
        return 0;
    }
    if (j.contains("aggregation")) {
        // kstat_text only appends, so whatever the caller's string held must go first.
        text->clear();
        kstat_text(text, j["kstat"]);
        return 0;
    }
    *text = "nic " + nic + " " + state_text(j) + "\n";
    for (auto &[name, v] : j["wire"].items())
        add_line(text, name, v);
    if (!j["kstat"].is_null())
        kstat_text(text, j["kstat"]);
    return 0;
}

nlohmann::ordered_json lwh_ctl_status_json(void)
{
    const lwh_conf *hc = lwh_machine_conf();
    int64_t sec, usec;
    lwh_time(&sec, &usec);
    json j = {{"host", hc->c_name},
              {"clock", lwh_clock_virtual() ? "virtual" : "real"},
              {"lbolt", lwh_now()},
              {"time", {{"sec", sec}, {"usec", usec}}},
              {"arch", hc->c_arch},
              {"sleeping", lwh_sleepers()},
              {"sleeping_until", lwh_sleep_deadlines()}};
    json nics = json::array(), taps = json::array();
    lwnic_walk(status_nic, &nics);
    lwtap_walk(status_tap, &taps);
    j["nics"] = nics;
    j["taps"] = taps;
    std::string metrics = lwh_metrics_address();
    j["metrics"] = metrics.empty() ? json(nullptr) : json(metrics);
    return j;
}

std::string lwh_ctl_status(void)
{
    json j = lwh_ctl_status_json();
    char buf[512];
    snprintf(buf, sizeof(buf),
             "host %s\nclock %s lbolt %" PRId64 " time %" PRId64 ".%06" PRId64
             "\narch %s\nsleeping %d\n",
             j["host"].get<std::string>().c_str(), j["clock"].get<std::string>().c_str(),
             j["lbolt"].get<int64_t>(), j["time"]["sec"].get<int64_t>(),
             j["time"]["usec"].get<int64_t>(), j["arch"].get<std::string>().c_str(),
             j["sleeping"].get<int>());
    std::string text = buf;
    for (const json &n : j["nics"]) {
        text += "nic " + n["name"].get<std::string>() + " mac " + n["mac"].get<std::string>() +
                " mtu " + std::to_string(n["mtu"].get<uint32_t>()) + " backend " +
                n["backend"].get<std::string>() + " " + state_text(n) + "\n";
    }
    for (const json &t : j["taps"])
        text += tap_line(t);
    if (!j["metrics"].is_null())
        text += "metrics http://" + j["metrics"].get<std::string>() + "/metrics\n";
    return text;
}
