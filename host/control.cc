/*
 * Displays of the machine for the control tool: a NIC's counters (the
 * wire's, then the driver's kstat of the instance) and the machine's status.
 */
#include "host.h"
#include "lwtap.h"

#include <lw/kstat.h>

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

namespace
{

std::string nic_name(const lwnic_conf_t *nc)
{
    return std::string(nc->nc_driver) + std::to_string(nc->nc_instance);
}

std::string mac_text(const uint8_t *m)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%x:%x:%x:%x:%x:%x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return buf;
}

std::string state_text(const lwbe_state_t &st)
{
    char buf[128];
    snprintf(buf, sizeof(buf), "carrier %s link %s cable %s speed %" PRIu64,
             st.bs_carrier ? "up" : "down", st.bs_link_up ? "up" : "down",
             st.bs_plugged ? "plugged" : "pulled", st.bs_speed);
    return buf;
}

void add_line(std::string *text, const char *name, uint64_t v)
{
    char buf[96];
    snprintf(buf, sizeof(buf), "  %s %" PRIu64 "\n", name, v);
    *text += buf;
}

/* The named statistics of the driver's kstat of the NIC, when it has one. */
void add_kstat(std::string *text, const lwnic_conf_t *nc)
{
    std::string name = nic_name(nc);
    kid_t kid;
    if (lw_kstat_lookup(nc->nc_driver, nc->nc_instance, name.c_str(), &kid) != 0)
        return;
    std::vector<uint8_t> buf(16384);
    lw_kstat_hdr h;
    size_t needed;
    if (lw_kstat_snapshot(kid, &h, buf.data(), buf.size(), &needed) != 0 ||
        h.ks_type != KSTAT_TYPE_NAMED)
        return;
    *text += "kstat " + std::string(h.ks_module) + ":" + std::to_string(h.ks_instance) + ":" +
             h.ks_name + "\n";
    const kstat_named_t *kn = reinterpret_cast<const kstat_named_t *>(buf.data());
    size_t n = h.ks_data_size / sizeof(kstat_named_t);
    for (size_t i = 0; i < n && i < h.ks_ndata; i++) {
        switch (kn[i].data_type) {
        case KSTAT_DATA_INT32:
            add_line(text, kn[i].name, (uint64_t)(int64_t)kn[i].value.i32);
            break;
        case KSTAT_DATA_UINT32:
            add_line(text, kn[i].name, kn[i].value.ui32);
            break;
        case KSTAT_DATA_INT64:
        case KSTAT_DATA_UINT64:
            add_line(text, kn[i].name, kn[i].value.ui64);
            break;
        default:
            break;
        }
    }
}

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

void status_nic(void *arg, const lwnic_conf_t *nc)
{
    auto *text = static_cast<std::string *>(arg);
    std::string name = nic_name(nc);
    lwbe_state_t st{};
    lwbe_get_state(name.c_str(), &st);
    *text += "nic " + name + " mac " + mac_text(nc->nc_mac) + " mtu " + std::to_string(nc->nc_mtu) +
             " backend " + nc->nc_backend + " " + state_text(st) + "\n";
}

std::string tap_line(const lwtap_info_t *ti)
{
    return std::string("tap ") + ti->ti_name + " if " + ti->ti_ifname + " netns " +
           (ti->ti_netns[0] != '\0' ? ti->ti_netns : "-") + " mac " + mac_text(ti->ti_mac) +
           " mtu " + std::to_string(ti->ti_mtu) + " carrier " + (ti->ti_carrier ? "up" : "down") +
           "\n";
}

void status_tap(void *arg, const lwtap_info_t *ti)
{
    *static_cast<std::string *>(arg) += tap_line(ti);
}

/* A TAP device's counters: "in" from Linux into the machine, "out" the other way. */
void tap_counters(std::string *text, const lwtap_info_t *ti)
{
    *text = tap_line(ti);
    const lwtap_counters_t &c = ti->ti_counters;
    add_line(text, "in_frames", c.tc_in_frames);
    add_line(text, "in_bytes", c.tc_in_bytes);
    add_line(text, "in_drops", c.tc_in_drops);
    add_line(text, "out_frames", c.tc_out_frames);
    add_line(text, "out_bytes", c.tc_out_bytes);
    add_line(text, "out_drops", c.tc_out_drops);
}

} // namespace

int lwh_ctl_counters(const std::string &nic, std::string *text)
{
    lwtap_info_t ti;
    if (lwtap_lookup(nic.c_str(), &ti) == 0) {
        tap_counters(text, &ti);
        return 0;
    }
    find_arg fa{&nic, nullptr};
    lwnic_walk(find_nic, &fa);
    lwbe_counters_t bc;
    lwbe_state_t st;
    if (fa.found == nullptr || lwbe_get_counters(nic.c_str(), &bc) != 0 ||
        lwbe_get_state(nic.c_str(), &st) != 0)
        return ENOENT;
    *text = "nic " + nic + " " + state_text(st) + "\n";
    add_line(text, "tx_frames", bc.bc_tx_frames);
    add_line(text, "tx_bytes", bc.bc_tx_bytes);
    add_line(text, "tx_drops", bc.bc_tx_drops);
    add_line(text, "rx_frames", bc.bc_rx_frames);
    add_line(text, "rx_bytes", bc.bc_rx_bytes);
    add_line(text, "rx_drops", bc.bc_rx_drops);
    add_kstat(text, fa.found);
    return 0;
}

std::string lwh_ctl_status(void)
{
    const lwh_conf *hc = lwh_machine_conf();
    int64_t sec, usec;
    lwh_time(&sec, &usec);
    char buf[512];
    snprintf(buf, sizeof(buf),
             "host %s\nclock %s lbolt %" PRId64 " time %" PRId64 ".%06" PRId64
             "\narch %s\nsleeping %d\n",
             hc->c_name.c_str(), lwh_clock_virtual() ? "virtual" : "real", lwh_now(), sec, usec,
             hc->c_arch.c_str(), lwh_sleepers());
    std::string text = buf;
    lwnic_walk(status_nic, &text);
    lwtap_walk(status_tap, &text);
    return text;
}
