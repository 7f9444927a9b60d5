/*
 * What lwctl says when the host refuses a verb: the thing it could not act
 * on, and what the operator can do instead, rather than the bare errno text.
 * The machine's NICs are asked for again (the status view) to name them.
 */
#include "lwctl.h"

#include "backend.h"
#include "lwproto.h"
#include "lwtransport.h"

#include <errno.h>
#include <string.h>

namespace
{

/* The machine's status view, or null when it cannot be had. */
lwctl_json status_view()
{
    // Both a call that failed and a result of -1 from the host give null, so the callers have one
    // case to handle.
    lw_reply rep;
    if (lw_call(LWP_CTL_STATUS_JSON, nullptr, 0, &rep) != 0 || rep.rp_result == -1)
        return nullptr;
    lwp_reader r(rep.rp_payload.data(), rep.rp_payload.size());
    std::string text = r.get_str(LWP_PAYLOAD_MAX);
    // Parsed with exceptions off: bad text yields a discarded value, which the next line turns
    // into null, as it does JSON that is not an object.
    lwctl_json j = lwctl_json::parse(text, nullptr, false);
    return j.is_discarded() || !j.is_object() ? lwctl_json(nullptr) : j;
}

/* " (znd0 znd1 ...)": the names in the status view's list, or " (it has none)". */
std::string names_in(const lwctl_json &status, const char *list)
{
    std::string names;
    if (status.is_object() && status.contains(list)) {
        for (const lwctl_json &n : status[list]) {
            // An entry without a string name is passed over, so reading the name below cannot
            // throw.
            if (!n.contains("name") || !n["name"].is_string())
                continue;
            if (!names.empty())
                names += ' ';
            names += n["name"].get<std::string>();
        }
    }
    return names.empty() ? " (it has none)" : " (" + names + ")";
}

/* The backend of a NIC as the status view gives it, or "". */
std::string backend_of(const lwctl_json &status, const std::string &nic)
{
    // A null view from status_view ends here, before it is indexed.
    if (!status.is_object() || !status.contains("nics"))
        return "";
    for (const lwctl_json &n : status["nics"]) {
        if (n.value("name", "") == nic)
            return n.value("backend", "");
    }
    return "";
}

// True for "trunk" followed by digits only: "trunk12" passes, "trunk" fails on its length, and
// "trunk1a" fails because one digit is found where two characters remain.
bool is_trunk(const std::string &name)
{
    return name.compare(0, 5, "trunk") == 0 && name.size() > 5 &&
           strspn(name.c_str() + 5, "0123456789") == name.size() - 5;
}

/* A verb that acts on one NIC's wire. */
bool nic_verb(const std::string &verb)
{
    // "counters" is left out because it also takes TAP devices and aggregations; lwctl_why words
    // that case separately.
    return verb == "pull" || verb == "plug" || verb == "link" || verb == "speed" ||
           verb == "inject";
}

} // namespace

// Empty both when the NIC exists and when the status view cannot be had, so an empty answer does
// not prove that the NIC is there.
std::string lwctl_unknown_nic(const std::string &nic)
{
    lwctl_json st = status_view();
    if (!st.is_object() || !st.contains("nics"))
        return "";
    for (const lwctl_json &n : st["nics"]) {
        if (n.value("name", "") == nic)
            return "";
    }
    return "no NIC " + nic + " on this machine" + names_in(st, "nics");
}

// Picks a message by errno first and verb second. A pair without a message of its own breaks out
// of the switch and gets strerror at the end.
std::string lwctl_why(const std::string &verb, const std::string &what, int error)
{
    // Gives "pull znd0: " with an object and "stop: " without one.
    std::string head = verb + (what.empty() ? "" : " " + what) + ": ";
    switch (error) {
    case EPERM:
    case EACCES:
        return head + "permission denied: changing the machine needs a privileged user (root, "
                      "the user who started the host, or one of its \"privileged\" statement)";
    case ENOENT:
        // Has to precede the general counters case, which would accept any name. substr(5) drops
        // "trunk", so "trunk3" is reported as aggregation 3.
        if (verb == "counters" && is_trunk(what))
            return "counters: no aggregation " + what.substr(5) +
                   " on this machine (aggcfg -conf lists them)";
        if (verb == "counters") {
            lwctl_json st = status_view();
            return "counters: no NIC or TAP device " + what + " on this machine" +
                   names_in(st, "nics") + "; trunk<key> names an aggregation";
        }
        // The status view is requested only in the branches that print from it; the other messages
        // cost no further call to the host.
        if (nic_verb(verb))
            return verb + ": no NIC " + what + " on this machine" + names_in(status_view(), "nics");
        break;
    case ENOTSUP:
        if (verb == "advance")
            return "advance: the clock of this machine is real: advance works on a virtual clock "
                   "(clock virtual)";
        // The backend's name comes from a fresh status view, and the parentheses stay empty when
        // that view does not give it.
        if (verb == "pull" || verb == "plug")
            return head + "its backend (" + backend_of(status_view(), what) + ") has no cable to " +
                   verb + ": a cable: or socket: backend has one";
        if (verb == "stop")
            return "stop: this host is not stopped through its socket (end its process)";
        break;
    case ENXIO:
        if (verb == "pull" || verb == "plug")
            return head + "its wire is not open";
        // For verbs other than pull and plug; lwh_settle, for one, returns ENXIO when no machine
        // is running.
        return head + "the machine is not running";
    // lwh_advance returns this when it is cancelled partway, so the clock may already have moved
    // some of the distance.
    case ECANCELED:
        return head + "the host is stopping";
    case ERANGE:
        if (verb == "speed")
            return head + "more than a NIC reports (at most " +
                   std::to_string((unsigned)LWBE_SPEED_MAX) + " Mb/s)";
        if (verb == "advance")
            return head + "longer than one advance may move (" +
                   std::to_string(LWP_ADVANCE_MAX / 100) + "s)";
        // The limit is divided by 100 to be shown in seconds; a fraction would be dropped.
        break;
    case EMSGSIZE:
        // With an MTU of 1500 the longest frame accepted by this rule is 1518 bytes.
        if (verb == "inject")
            return head + "a frame is 14 bytes up to the NIC's MTU + 18 (lwctl status shows the "
                          "MTU)";
        break;
    case ENOLINK:
        if (verb == "inject")
            return head + what + " has no carrier (lwctl plug " + what + ", lwctl link " + what +
                   " up)";
        break;
    case ENOBUFS:
        if (verb == "inject")
            return head + "the queue of frames to deliver is full (lwctl settle delivers them)";
        break;
    default:
        break;
    }
    // Reached by unlisted errnos and by listed ones whose verb has no special text, so the caller
    // gets a message in either case.
    return head + strerror(error);
}
