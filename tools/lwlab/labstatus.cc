/*
 * lwlab status: each host of the lab as it is now (running, dead: its pid
 * file names a process that is gone, or down: never started or stopped), with
 * the LACP of a running host's ports (lwctl lacp), and the namespaces and
 * VXLAN devices of the file.
 */
#include "lab.h"

#include <stdio.h>
#include <unistd.h>

using json = nlohmann::ordered_json;

namespace
{

/* What a running host's ports say: how many run LACP, how many distribute. */
json lacp_of(const lab &l, const lab_host &h)
{
    std::string lwctl = lab_program("lwctl");
    // Without a path the bare name is passed on, so a missing lwctl comes back as a nonzero status
    // like any other failure.
    lab_result r =
        lab_run({lwctl.empty() ? "lwctl" : lwctl, "-s", lab_host_socket(l, h), "--json", "lacp"});
    // The last argument makes parse return a discarded value instead of throwing, as the output
    // may be an error message rather than JSON. The null returned below means no usable answer,
    // which differs from zero ports.
    json v = json::parse(r.r_out, nullptr, false);
    if (r.r_status != 0 || v.is_discarded() || !v.contains("ports"))
        return nullptr;
    int ports = 0, dist = 0;
    uint64_t expired = 0;
    for (const auto &p : v["ports"]) {
        ports++;
        dist += p["mux_state"] == "collecting_distributing";
        expired += p["counters"].value("expired", 0);
    }
    return {{"ports", ports}, {"distributing", dist}, {"expired", expired}};
}

} // namespace

// Builds JSON values first and prints either form from them. The exit status is 0 only when every
// host runs; a missing namespace or VXLAN device is shown but does not change it.
int lab_status(const lab &l, const lab_opts &o)
{
    json hosts = json::array();
    // One slot per host lets the threads store results without a lock, and appending them
    // afterwards keeps the order of the lab file.
    std::vector<json> each(l.l_hosts.size());
    lab_parallel(l.l_hosts.size(), 16, [&](size_t i) {
        const lab_host &h = l.l_hosts[i];
        pid_t pid = lab_read_pid(l.l_dir + "/" + h.h_name + ".pid");
        bool alive = lab_host_alive(pid, l.l_dir + "/" + h.h_name + ".conf");
        // A valid pid with no live host behind it gives "dead"; no valid pid, read as -1, gives
        // "down".
        json j = {{"name", h.h_name}, {"state", alive ? "running" : pid > 0 ? "dead" : "down"}};
        j["pid"] = pid > 0 ? json(pid) : json(nullptr);
        j["socket"] = lab_host_socket(l, h);
        j["nics"] = h.h_nics.size();
        // Only a live host is asked, since lwctl needs its socket answered.
        j["lacp"] = alive ? lacp_of(l, h) : json(nullptr);
        each[i] = j;
    });
    int running = 0;
    for (json &j : each) {
        running += j["state"] == "running";
        hosts.push_back(j);
    }
    json ns = json::array(), vx = json::array();
    for (const lab_netns &n : l.l_namespaces)
        ns.push_back({{"name", n.ns_name},
                      {"present", access(("/run/netns/" + n.ns_name).c_str(), F_OK) == 0}});
    for (const lab_vxlan &v : l.l_vxlans)
        vx.push_back({{"name", v.v_name}, {"present", lab_link_exists(v.v_name)}});
    if (o.o_json) {
        json out = {{"lab", l.l_name},
                    {"dir", l.l_dir},
                    {"hosts", hosts},
                    {"namespaces", ns},
                    {"vxlan", vx}};
        printf("%s\n", out.dump(2).c_str());
    } else {
        printf("lab %s (%s): %zu hosts, %d running\n", l.l_name.c_str(), l.l_dir.c_str(),
               l.l_hosts.size(), running);
        for (const json &j : hosts) {
            std::string line =
                "host " + j["name"].get<std::string>() + " " + j["state"].get<std::string>();
            if (!j["pid"].is_null())
                line += std::string(j["state"] == "running" ? " pid " : " (was pid ") +
                        std::to_string(j["pid"].get<int>()) + (j["state"] == "running" ? "" : ")");
            line += ", " + std::to_string(j["nics"].get<size_t>()) + " nics";
            const json &a = j["lacp"];
            // The value is null for a host that is not running or gave no usable answer, and a
            // host may have no LACP ports; the line then leaves LACP out. Three of four
            // distributing prints "LACP 3/4 ports distributing".
            if (a.is_object() && a["ports"].get<int>() > 0)
                line += ", LACP " + std::to_string(a["distributing"].get<int>()) + "/" +
                        std::to_string(a["ports"].get<int>()) + " ports distributing";
            if (j["state"] == "dead")
                line += "; its console: " + j["socket"].get<std::string>() + ".log";
            printf("%s\n", line.c_str());
        }
        for (const json &n : ns)
            printf("namespace %s %s\n", n["name"].get<std::string>().c_str(),
                   n["present"].get<bool>() ? "present" : "missing");
        for (const json &v : vx)
            printf("vxlan %s %s\n", v["name"].get<std::string>().c_str(),
                   v["present"].get<bool>() ? "present" : "missing");
    }
    // The comparison takes in each host of the file, so a lab without hosts gives 0.
    return running == (int)l.l_hosts.size() ? 0 : 1;
}
