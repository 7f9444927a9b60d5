/*
 * The metrics endpoint: the machine's counters and LACP state in the
 * Prometheus text format, served over HTTP on the address of the
 * configuration's "metrics" statement (GET /metrics).
 *
 * Every scrape reads the machine afresh, the way lwctl's views do: each NIC's
 * wire counters and state from the backend layer, the driver's kstat of the
 * NIC, the kstat linkset keeps of each aggregation's lost frames, and the
 * LACP kstats spmux keeps for each port (<sys/aggr_lacpstat.h>).  Labels:
 * host (the machine's name), nic, aggregation (the key).
 *
 * The server runs on a thread of its own with a small pool for requests; it
 * is stopped before the machine halts.
 */
#include "host.h"

#include <lw/kstat.h>
#include <sys/aggr_lacpstat.h>

#include <arpa/inet.h>
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include <map>
#include <memory>
#include <thread>

#include <httplib.h>

namespace
{

/* One metric family, whose samples follow its HELP and TYPE lines. */
struct family {
    // Key that scrape::add finds the family by, and the name written on its HELP, TYPE and sample
    // lines. Each entry needs a name of its own: with a repeated one the index map would hold
    // fewer entries than the table, and s_samples, sized from the map, would be too short for the
    // last index.
    const char *f_name;
    const char *f_type;
    const char *f_help;
};

/* The families in the order they are written. */
family Families[] = {
    {"linkweave_nic_carrier", "gauge", "1 when the NIC has carrier."},
    {"linkweave_nic_link_up", "gauge", "1 when this end's link is up."},
    {"linkweave_nic_cable_plugged", "gauge", "1 when the NIC's cable is plugged."},
    {"linkweave_nic_speed_bytes_per_second", "gauge", "The NIC's link speed."},
    {"linkweave_nic_wire_tx_frames_total", "counter", "Frames the NIC handed to its wire."},
    {"linkweave_nic_wire_tx_bytes_total", "counter", "Bytes the NIC handed to its wire."},
    {"linkweave_nic_wire_rx_frames_total", "counter", "Frames the wire gave the NIC's driver."},
    {"linkweave_nic_wire_rx_bytes_total", "counter", "Bytes the wire gave the NIC's driver."},
    {"linkweave_nic_wire_drops_total", "counter",
     "Frames lost at the wire: tx refused (no carrier, bad length, wire full), rx lost (no "
     "carrier, no driver, queue full)."},
    {"linkweave_nic_rx_frames_total", "counter", "Frames the driver received (kstat ipackets64)."},
    {"linkweave_nic_tx_frames_total", "counter", "Frames the driver sent (kstat opackets64)."},
    {"linkweave_nic_rx_bytes_total", "counter", "Bytes the driver received (kstat rbytes64)."},
    {"linkweave_nic_tx_bytes_total", "counter", "Bytes the driver sent (kstat obytes64)."},
    {"linkweave_nic_rx_errors_total", "counter", "Receive errors (kstat ierrors)."},
    {"linkweave_nic_tx_errors_total", "counter", "Transmit errors (kstat oerrors)."},
    {"linkweave_nic_collisions_total", "counter", "Collisions (kstat collisions)."},
    {"linkweave_nic_crc_errors_total", "counter", "CRC errors (kstat crc_err)."},
    {"linkweave_nic_drops_total", "counter",
     "Frames the driver dropped, by cause (kstat norcvbuf, nolink, notcollecting)."},
    {"linkweave_aggregation_drops_total", "counter",
     "Frames an aggregation lost, by cause (linkset kstat trunk<key>)."},
    {"linkweave_lacp_actor_state", "gauge", "The actor state byte the port sends."},
    {"linkweave_lacp_partner_state", "gauge", "The partner state byte the port heard."},
    {"linkweave_lacp_actor_state_bit", "gauge", "One bit of the actor state byte."},
    {"linkweave_lacp_partner_state_bit", "gauge", "One bit of the partner state byte."},
    {"linkweave_lacp_selected", "gauge", "Selection: 0 unselected, 1 selected, 2 standby."},
    {"linkweave_lacp_collecting_distributing", "gauge",
     "1 when the port's mux machine is collecting and distributing."},
    {"linkweave_lacp_mux_state", "gauge",
     "Mux machine: 0 detached, 1 waiting, 2 attached, 3 collecting_distributing."},
    {"linkweave_lacp_rx_state", "gauge",
     "Receive machine: 0 initialize, 1 port_disabled, 2 lacp_disabled, 3 expired, 4 defaulted, "
     "5 current."},
    {"linkweave_lacp_partner_key", "gauge", "The partner's key as heard."},
    {"linkweave_lacp_partner_port", "gauge", "The partner's port number as heard."},
    {"linkweave_lacp_seconds_since_lacpdu", "gauge",
     "Seconds of the machine's clock since the port's last LACPDU (absent before the first)."},
    {"linkweave_lacp_lacpdus_rx_total", "counter", "LACPDUs received."},
    {"linkweave_lacp_lacpdus_tx_total", "counter", "LACPDUs sent."},
    {"linkweave_lacp_markers_rx_total", "counter", "Marker PDUs received."},
    {"linkweave_lacp_marker_responses_tx_total", "counter", "Marker Responses sent."},
    {"linkweave_lacp_unknown_rx_total", "counter", "Slow-protocol frames of another subtype."},
    {"linkweave_lacp_illegal_rx_total", "counter", "LACPDUs and Marker PDUs of a bad layout."},
    {"linkweave_lacp_coll_dist_entered_total", "counter",
     "Entries to collecting and distributing."},
    {"linkweave_lacp_expired_total", "counter", "Times the partner's information ran out."},
    {"linkweave_lacp_defaulted_total", "counter", "Entries to the defaulted state."},
};

/* The driver kstat names and where they go; a cause label for the drops. */
const struct {
    // Name as it stands in the driver's kstat. A driver that lacks it gets no sample for it,
    // rather than a zero.
    const char *k_stat;
    const char *k_family;
    // Null when the family takes no cause label. The entries that share linkweave_nic_drops_total
    // need different causes, or one NIC would write the same series several times in a scrape.
    const char *k_cause;
} Nic_kstats[] = {
    {"ipackets64", "linkweave_nic_rx_frames_total", nullptr},
    {"opackets64", "linkweave_nic_tx_frames_total", nullptr},
    {"rbytes64", "linkweave_nic_rx_bytes_total", nullptr},
    {"obytes64", "linkweave_nic_tx_bytes_total", nullptr},
    {"ierrors", "linkweave_nic_rx_errors_total", nullptr},
    {"oerrors", "linkweave_nic_tx_errors_total", nullptr},
    {"collisions", "linkweave_nic_collisions_total", nullptr},
    {"crc_err", "linkweave_nic_crc_errors_total", nullptr},
    {"norcvbuf", "linkweave_nic_drops_total", "norcvbuf"},
    {"nolink", "linkweave_nic_drops_total", "nolink"},
    {"notcollecting", "linkweave_nic_drops_total", "notcollecting"},
};

/* The LACP counters of a port and their families. */
const struct {
    // Looked up in the port's kstat by lacp_metrics; unlike the NIC table's entries, a counter
    // missing there is written as 0.
    const char *l_stat;
    const char *l_family;
} Lacp_counters[] = {
    {AGGR_LS_LACPDUS_RX, "linkweave_lacp_lacpdus_rx_total"},
    {AGGR_LS_LACPDUS_TX, "linkweave_lacp_lacpdus_tx_total"},
    {AGGR_LS_MARKERS_RX, "linkweave_lacp_markers_rx_total"},
    {AGGR_LS_MARKER_RESP_TX, "linkweave_lacp_marker_responses_tx_total"},
    {AGGR_LS_UNKNOWN_RX, "linkweave_lacp_unknown_rx_total"},
    {AGGR_LS_ILLEGAL_RX, "linkweave_lacp_illegal_rx_total"},
    {AGGR_LS_COLL_DIST_COUNT, "linkweave_lacp_coll_dist_entered_total"},
    {AGGR_LS_EXPIRED_COUNT, "linkweave_lacp_expired_total"},
    {AGGR_LS_DEFAULTED_COUNT, "linkweave_lacp_defaulted_total"},
};

// Indexed by bit number, lowest bit first: entry i names the bit that (state >> i) & 1 takes out
// in lacp_metrics, so the order must not change.
const char *const Bit_names[] = {"active",     "short_timeout", "aggregatable", "in_sync",
                                 "collecting", "distributing",  "defaulted",    "expired"};

/* A scrape in progress: the families' samples. */
struct scrape {
    // Family name to its position in Families, which is also its position in s_samples.
    std::map<std::string, size_t> s_index;
    // Finished text lines, one string per family. Samples arrive NIC by NIC and port by port, but
    // the format wants a family's lines together, so they are gathered here and joined at the end.
    std::vector<std::string> s_samples;
    std::string s_host; /* the host label, escaped */

    // Gives every family an empty sample string. s_host stays empty here and must be set before
    // the first add, since add copies it into each line.
    scrape()
    {
        for (size_t i = 0; i < sizeof(Families) / sizeof(Families[0]); i++)
            s_index[Families[i].f_name] = i;
        s_samples.resize(s_index.size());
    }
    /* labels: the text inside the braces after the host's, each ",name=\"value\"". */
    void add(const char *name, const std::string &labels, uint64_t v)
    {
        auto it = s_index.find(name);
        // A name that is not in Families is dropped without a word, so a new metric needs its
        // entry there as well as the call that adds it.
        if (it == s_index.end())
            return;
        // With host m1 and labels from label("nic", "znd0"), a carrier value of 1 becomes
        // linkweave_nic_carrier{host="m1",nic="znd0"} 1. The host comes first, which is why the
        // other labels can each start with a comma.
        s_samples[it->second] += std::string(name) + "{host=\"" + s_host + "\"" + labels + "} " +
                                 std::to_string(v) + "\n";
    }
};

/* A label value with \, " and newlines escaped. */
std::string esc(const std::string &s)
{
    std::string out;
    for (char c : s) {
        // The backslash goes out first and the character itself follows below, so a"b becomes
        // a\"b. A newline is replaced instead, as a raw one would end the sample line in the
        // middle.
        if (c == '\\' || c == '"')
            out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

// One label in the form scrape::add expects, with its leading comma, so that labels are combined
// by plain concatenation. The value is escaped here and callers pass it raw; the name is written
// as given.
std::string label(const char *name, const std::string &value)
{
    return std::string(",") + name + "=\"" + esc(value) + "\"";
}

/* A named kstat's numeric values by name; false when it cannot be read. */
bool kstat_values(kid_t kid, std::map<std::string, uint64_t> *values)
{
    // The size is fixed: a kstat whose data does not fit fails the snapshot and is reported as
    // unreadable, without the retry with a larger buffer that lwh_kstat_read makes.
    std::vector<uint8_t> buf(16384);
    lw_kstat_hdr h;
    size_t needed;
    if (lw_kstat_snapshot(kid, &h, buf.data(), buf.size(), &needed) != 0 ||
        h.ks_type != KSTAT_TYPE_NAMED)
        return false;
    const kstat_named_t *kn = reinterpret_cast<const kstat_named_t *>(buf.data());
    size_t n = h.ks_data_size / sizeof(kstat_named_t);
    // Bounded both by the records that fit in the data size and by the count in the header, so a
    // disagreement between the two never reads past the data.
    for (size_t i = 0; i < n && i < h.ks_ndata; i++) {
        // The length is capped because a name that fills the whole field has no terminating NUL.
        std::string name(kn[i].name, strnlen(kn[i].name, KSTAT_STRLEN));
        switch (kn[i].data_type) {
        // Widened through int64_t to keep the sign bits: an int32 of -1 is stored as
        // 18446744073709551615, the same as an int64 of -1 read through ui64 below.
        case KSTAT_DATA_INT32:
            (*values)[name] = (uint64_t)(int64_t)kn[i].value.i32;
            break;
        case KSTAT_DATA_UINT32:
            (*values)[name] = kn[i].value.ui32;
            break;
        case KSTAT_DATA_INT64:
        case KSTAT_DATA_UINT64:
            (*values)[name] = kn[i].value.ui64;
            break;
        // Strings and characters have no numeric value; their names stay out of the map, so
        // callers see them as missing.
        default:
            break;
        }
    }
    return true;
}

// Callback of lwnic_walk, called with the scrape as arg. The NIC's name is driver and instance
// joined, such as znd0, and serves as the label, the backend's key and the kstat name.
void nic_metrics(void *arg, const lwnic_conf_t *nc)
{
    scrape *s = static_cast<scrape *>(arg);
    std::string nic = std::string(nc->nc_driver) + std::to_string(nc->nc_instance);
    std::string l = label("nic", nic);
    lwbe_state_t st;
    lwbe_counters_t bc;
    // Both answers are needed before anything is added; if either fails the NIC is left out of the
    // scrape entirely, its kstat counters included.
    if (lwbe_get_state(nic.c_str(), &st) != 0 || lwbe_get_counters(nic.c_str(), &bc) != 0)
        return;
    s->add("linkweave_nic_carrier", l, st.bs_carrier != 0);
    s->add("linkweave_nic_link_up", l, st.bs_link_up != 0);
    s->add("linkweave_nic_cable_plugged", l, st.bs_plugged != 0);
    // A megabit is 125000 bytes, so a bs_speed of 1000 is written as 125000000.
    s->add("linkweave_nic_speed_bytes_per_second", l, st.bs_speed * 125000);
    s->add("linkweave_nic_wire_tx_frames_total", l, bc.bc_tx_frames);
    s->add("linkweave_nic_wire_tx_bytes_total", l, bc.bc_tx_bytes);
    s->add("linkweave_nic_wire_rx_frames_total", l, bc.bc_rx_frames);
    s->add("linkweave_nic_wire_rx_bytes_total", l, bc.bc_rx_bytes);
    s->add("linkweave_nic_wire_drops_total", l + label("direction", "tx"), bc.bc_tx_drops);
    s->add("linkweave_nic_wire_drops_total", l + label("direction", "rx"), bc.bc_rx_drops);

    kid_t kid;
    std::map<std::string, uint64_t> v;
    // The wire samples are already added and stay; a NIC without a readable kstat only lacks the
    // driver's counters.
    if (lw_kstat_lookup(nc->nc_driver, nc->nc_instance, nic.c_str(), &kid) != 0 ||
        !kstat_values(kid, &v))
        return;
    for (const auto &k : Nic_kstats) {
        auto it = v.find(k.k_stat);
        if (it != v.end())
            s->add(k.k_family, k.k_cause != nullptr ? l + label("cause", k.k_cause) : l,
                   it->second);
    }
}

// Takes a header already matched by lwh_metrics_text. The kstat's instance number serves as the
// aggregation label, and a cause the kstat does not carry gets no sample.
void aggregation_metrics(scrape *s, const lw_kstat_hdr &h)
{
    std::map<std::string, uint64_t> v;
    if (!kstat_values(h.ks_kid, &v))
        return;
    std::string l = label("aggregation", std::to_string(h.ks_instance));
    for (const char *cause : {"nolink", "notcollecting", "norcvbuf"}) {
        auto it = v.find(cause);
        if (it != v.end())
            s->add("linkweave_aggregation_drops_total", l + label("cause", cause), it->second);
    }
}

// Works from one snapshot of the port's kstat, so all its samples come from the same reading. The
// kstat's name is the nic label, while the aggregation comes from a value inside the kstat, not
// from the instance as in aggregation_metrics.
void lacp_metrics(scrape *s, const lw_kstat_hdr &h)
{
    std::map<std::string, uint64_t> v;
    if (!kstat_values(h.ks_kid, &v))
        return;
    // A missing statistic reads as 0, so apart from the LACPDU age each LACP family gets its
    // sample even then.
    auto get = [&](const char *name) { return v.count(name) ? v[name] : 0; };
    std::string l = label("aggregation", std::to_string(get(AGGR_LS_KEY))) +
                    label("nic", std::string(h.ks_name, strnlen(h.ks_name, KSTAT_STRLEN)));
    uint64_t actor = get(AGGR_LS_ACTOR_STATE), partner = get(AGGR_LS_PARTNER_STATE);
    s->add("linkweave_lacp_actor_state", l, actor);
    s->add("linkweave_lacp_partner_state", l, partner);
    for (int i = 0; i < 8; i++) {
        // An actor state of 0x3d has bits 0, 2, 3, 4 and 5 set: active, aggregatable, in_sync,
        // collecting and distributing are 1, and short_timeout, defaulted and expired are 0.
        s->add("linkweave_lacp_actor_state_bit", l + label("bit", Bit_names[i]), (actor >> i) & 1);
        s->add("linkweave_lacp_partner_state_bit", l + label("bit", Bit_names[i]),
               (partner >> i) & 1);
    }
    uint64_t mux = get(AGGR_LS_MUX_STATE);
    s->add("linkweave_lacp_selected", l, get(AGGR_LS_SELECTED));
    s->add("linkweave_lacp_collecting_distributing", l, mux == AGGR_LH_MUX_COLL_DIST);
    s->add("linkweave_lacp_mux_state", l, mux);
    s->add("linkweave_lacp_rx_state", l, get(AGGR_LS_RX_STATE));
    s->add("linkweave_lacp_partner_key", l, get(AGGR_LS_PARTNER_KEY));
    s->add("linkweave_lacp_partner_port", l, get(AGGR_LS_PARTNER_PORT));
    uint64_t last = get(AGGR_LS_LAST_RX_TICK), now = get(AGGR_LS_NOW_TICK);
    // A last tick of 0 means none was heard. The second test keeps the unsigned subtraction from
    // wrapping to a huge age. At 100 ticks a second, last 1000 and now 1250 give 2, the fraction
    // being cut off.
    if (last != 0 && now >= last)
        s->add("linkweave_lacp_seconds_since_lacpdu", l, (now - last) / 100);
    for (const auto &c : Lacp_counters)
        s->add(c.l_family, l, get(c.l_stat));
}

struct metrics_server {
    httplib::Server m_http;
    // Runs the accept loop of m_http, so it must be joined before this struct is destroyed.
    std::thread m_thread;
    std::string m_address; /* where it listens, the port as bound */
};

// Set only once the server is listening, and null before a start, after a stop and when metrics
// are off. The request handlers do not use it.
std::unique_ptr<metrics_server> Server;

} // namespace

// Collects everything first, then writes the families in table order. The scrape is local, so two
// requests served at once do not mix their samples.
std::string lwh_metrics_text(void)
{
    scrape s;
    s.s_host = esc(lwh_machine_conf()->c_name);
    lwnic_walk(nic_metrics, &s);
    std::vector<lw_kstat_hdr> hdrs = lwh_kstat_headers();
    int n = (int)hdrs.size();
    for (int i = 0; i < n; i++) {
        // The headers are a list taken earlier; a kstat that is gone by the time its values are
        // read is simply skipped by the function called here.
        const lw_kstat_hdr &h = hdrs[(size_t)i];
        if (strcmp(h.ks_module, "linkset") == 0 && strncmp(h.ks_name, "trunk", 5) == 0)
            aggregation_metrics(&s, h);
        else if (strcmp(h.ks_module, AGGR_LACPSTAT_MODULE) == 0 &&
                 strcmp(h.ks_class, AGGR_LACPSTAT_CLASS) == 0)
            lacp_metrics(&s, h);
    }
    std::string out;
    for (const family &f : Families) {
        // HELP and TYPE are written even for a family that got no samples.
        out += std::string("# HELP ") + f.f_name + " " + f.f_help + "\n";
        out += std::string("# TYPE ") + f.f_name + " " + f.f_type + "\n";
        out += s.s_samples[s.s_index[f.f_name]];
    }
    return out;
}

// Returns 0 when the server listens or is not configured, otherwise an errno value with the
// message in *err. Nothing is left running after a failure, as the thread starts only once the
// port is bound.
int lwh_metrics_start(const lwh_conf *hc, std::string *err)
{
    // A negative port means metrics are off, while 0 asks the system for a free port.
    if (hc->c_metrics_port < 0)
        return 0;
    auto m = std::make_unique<metrics_server>();
    /* Few scrapers, short requests: two threads, and no connection lingers. */
    m->m_http.new_task_queue = [] { return new httplib::ThreadPool(2); };
    /*
     * SO_REUSEADDR (a restart binds at once) but not SO_REUSEPORT, the
     * library's default too: with it a second host could bind the same port and
     * answer half the scrapes.
     */
    m->m_http.set_socket_options([](int sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    // One request per connection, so a client that keeps its connection open cannot hold one of
    // the two threads between scrapes.
    m->m_http.set_keep_alive_max_count(1);
    m->m_http.set_read_timeout(5, 0);
    m->m_http.set_write_timeout(5, 0);
    m->m_http.Get("/metrics", [](const httplib::Request &, httplib::Response &res) {
        // Runs on a pool thread and builds the text anew for each request.
        res.set_content(lwh_metrics_text(), "text/plain; version=0.0.4; charset=utf-8");
    });
    m->m_http.Get("/", [](const httplib::Request &, httplib::Response &res) {
        res.set_content("the metrics are at /metrics\n", "text/plain");
    });
    const std::string &addr = hc->c_metrics_addr;
    // An IPv6 address needs brackets to keep its colons apart from the port's: ::1 with port 9100
    // is shown as [::1]:9100.
    std::string shown = addr.find(':') != std::string::npos ? "[" + addr + "]" : addr;
    int port = hc->c_metrics_port;
    // The library reports a failed bind only by its return value. Clearing errno lets the code
    // below tell a cause set by this attempt from a stale one, with EADDRINUSE as the fallback.
    errno = 0;
    if (port == 0)
        port = m->m_http.bind_to_any_port(addr);
    else if (!m->m_http.bind_to_port(addr, port))
        port = -1;
    if (port <= 0) {
        int error = errno != 0 ? errno : EADDRINUSE;
        *err = lwh_conf_at(hc, "metrics") + "metrics " + shown + ":" +
               std::to_string(hc->c_metrics_port) + ": " + strerror(error);
        return error;
    }
    m->m_address = shown + ":" + std::to_string(port);
    // The thread gets the plain pointer because m is moved into Server below; the move changes the
    // owner, not the object's place, so the pointer stays good until lwh_metrics_stop resets it.
    metrics_server *raw = m.get();
    m->m_thread = std::thread([raw] { raw->m_http.listen_after_bind(); });
    /* A stop before the loop runs would be lost. */
    while (!m->m_http.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Server = std::move(m);
    lwh_console_note("metrics on http://%s/metrics\n", Server->m_address.c_str());
    return 0;
}

// Does nothing when no server runs, so a second call is harmless. The order matters: stop ends the
// accept loop, the join waits for the thread to leave m_http, and only then is the object freed.
void lwh_metrics_stop(void)
{
    if (!Server)
        return;
    Server->m_http.stop();
    if (Server->m_thread.joinable())
        Server->m_thread.join();
    Server.reset();
}

// Empty when no server runs. With a configured port of 0 this gives the port the system chose.
std::string lwh_metrics_address(void)
{
    return Server ? Server->m_address : std::string();
}
