/*
 * lwctl spread: how an aggregation's transmits spread over its active links,
 * read from linkset's kstat "spread<key>": each link's share of the frames
 * and bytes it sent since it registered and over the last interval (two
 * reads that far apart), the distinct flows and the distinct values of the
 * policy's hash it carried over the last sketch period or two, and a
 * one-line verdict when one link carries more than twice its fair share.
 */
#include "lwctl.h"

#include "lwuser.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <cmath>

namespace
{

// Bounds the loop in read_sample whatever count the kstat reports, so the highest link prefix
// built is "l15_".
constexpr int MAXLINKS = 16; /* entries of the kstat: linkset's table */

/* The policies of linkset, as aggcfg -policy names them. */
std::string policy_name(int64_t p)
{
    switch (p) {
    case 0:
        return "PASS THROUGH";
    case 1:
        return "MAC ADDRESS";
    case 2:
        return "ROUND ROBIN";
    case 3:
        return "IP DESTINATION ADDRESS";
    case 4:
        return "IP SOURCE and DESTINATION ADDRESSES";
    case 5:
        return "IP SOURCE and DESTINATION ADDRESSES and PORTS";
    case 99:
        return "FAILOVER";
    default:
        // An unlisted number is shown as a MAC policy with the number kept, which agrees with the
        // default case of verdict, where such a policy is also treated as hashing MAC addresses.
        return "MAC ADDRESS (policy " + std::to_string(p) + " is not one of linkset's)";
    }
}

// Null when the kstat has no statistic of that name. num accepts that null, but a caller that
// reads the value itself has to test for it.
kstat_named_t *named(kstat_t *ksp, const std::string &name)
{
    return static_cast<kstat_named_t *>(kstat_data_lookup(ksp, name.c_str()));
}

// Joins a link's prefix to a field, so "l0_" and "frames" look up "l0_frames". A longer result
// would be cut to KSTAT_STRLEN - 1 characters.
kstat_named_t *named(kstat_t *ksp, const char *prefix, const char *name)
{
    char full[KSTAT_STRLEN];
    snprintf(full, sizeof(full), "%s%s", prefix, name);
    return named(ksp, full);
}

// Widens a statistic to 64 bits by its recorded type. A missing one counts as 0, so callers cannot
// tell absent from zero.
uint64_t num(kstat_named_t *kn)
{
    if (kn == nullptr)
        return 0;
    switch (kn->data_type) {
    case KSTAT_DATA_INT32:
        // Sign-extended first, so that -1 survives the trip through uint64_t and comes back as -1
        // when read_sample casts it to a signed type.
        return (uint64_t)(int64_t)kn->value.i32;
    case KSTAT_DATA_UINT32:
        return kn->value.ui32;
    default:
        return kn->value.ui64;
    }
}

/* One read of the kstat: policy, period and the active links in their order. */
struct sample {
    int64_t policy = 0;
    uint64_t period_ms = 0;
    struct link {
        std::string name;
        int64_t port;
        uint64_t frames, bytes, flows, hashes;
    };
    std::vector<link> links;
};

// Returns 0, or an errno with *why set. The kstat handle is closed on every path once it has been
// opened.
int read_sample(int key, sample *s, std::string *why)
{
    // Cleared so that a failed open which sets no errno is reported as EIO and not as some earlier
    // call's error.
    errno = 0;
    kstat_ctl_t *kc = kstat_open();
    if (kc == nullptr) {
        int error = errno != 0 ? errno : EIO;
        *why = std::string("kstat open: ") + strerror(error);
        return error;
    }
    std::string ksname = "spread" + std::to_string(key);
    // The key is both the instance and part of the name: key 1 is looked up as instance 1,
    // "spread1". The casts are there because libkstat takes non-const strings.
    kstat_t *ksp = kstat_lookup(kc, const_cast<char *>("linkset"), key, ksname.data());
    if (ksp == nullptr) {
        kstat_close(kc);
        *why = "no aggregation of key " + std::to_string(key) + " in linkset";
        return ENOENT;
    }
    if (kstat_read(kc, ksp, nullptr) == -1) {
        // Taken before kstat_close, which may change errno.
        int error = errno != 0 ? errno : EIO;
        *why = "kstat read of " + ksname + ": " + strerror(error);
        kstat_close(kc);
        return error;
    }
    // The low 32 bits are read as signed, so the result is the same whether the kstat holds the
    // policy as a signed or an unsigned 32-bit value.
    s->policy = (int64_t)(int32_t)num(named(ksp, "policy"));
    s->period_ms = num(named(ksp, "period_ms"));
    uint64_t n = num(named(ksp, "links"));
    // The second sample of lwctl_spread_gather starts as a copy of the first; without this its
    // links would be appended to the old ones.
    s->links.clear();
    for (uint64_t i = 0; i < n && i < MAXLINKS; i++) {
        char p[16];
        snprintf(p, sizeof(p), "l%u_", (unsigned)i);
        kstat_named_t *kn = named(ksp, p, "name");
        sample::link l;
        // The name is a fixed array that may be full with no terminating null, so its length is
        // bounded by the array's size.
        l.name = kn != nullptr ? std::string(kn->value.c, strnlen(kn->value.c, sizeof(kn->value.c)))
                               : "";
        l.port = (int64_t)(int32_t)num(named(ksp, p, "port"));
        l.frames = num(named(ksp, p, "frames"));
        l.bytes = num(named(ksp, p, "bytes"));
        l.flows = num(named(ksp, p, "flows"));
        l.hashes = num(named(ksp, p, "hashes"));
        s->links.push_back(l);
    }
    // The sample holds copies of the names and numbers, so it stays valid after the close.
    kstat_close(kc);
    return 0;
}

// A whole of 0, as in an interval without traffic, gives a share of 0 instead of a division by
// zero.
double share(uint64_t part, uint64_t whole)
{
    return whole == 0 ? 0.0 : (double)part / (double)whole;
}

/*
 * One link above twice its fair share (with two links, above 90 %: twice a
 * half is all of it): the busiest link and the shares judged, or -1.
 */
int busiest(const lwctl_json &links, const char *which)
{
    size_t n = links.size();
    if (n < 2)
        return -1;
    // The limit is 0.9 for two links, about 0.67 for three and 0.5 for four. Without the cap two
    // links would have a limit of 1.0, which no share can exceed.
    double limit = std::min(2.0 / (double)n, 0.9);
    int top = -1;
    double best = 0;
    for (size_t i = 0; i < n; i++) {
        double s = links[i][which]["frames_share"].get<double>();
        // The strict comparison keeps the first of equal links, and leaves top at -1 when no link
        // sent a frame.
        if (s > best) {
            best = s;
            top = (int)i;
        }
    }
    // A share exactly at the limit is still accepted: with four links, 50 % gives -1 and 51 %
    // gives the link.
    return best > limit ? top : -1;
}

/* What to say of an aggregation whose busiest link carries too much; "" when none does. */
std::string verdict(const lwctl_json &view)
{
    // Reads the view that lwctl_spread_gather has filled. The order of the tests below matters:
    // causes that hold whatever the hash does come first, and the hash counts are consulted last.
    const lwctl_json &links = view["links"];
    int64_t policy = view["policy"].get<int64_t>();
    if (policy == 0 && links.size() >= 2)
        return "policy 0 passes every frame to its own driver's link: linkset spreads nothing; "
               "try policy 4 or 5";
    /* The last interval when it carried frames, else everything since the start. */
    const char *which = view["interval"]["frames"].get<uint64_t>() != 0 ? "interval" : "total";
    int top = busiest(links, which);
    if (top < 0)
        return "";
    const lwctl_json &l = links[(size_t)top];
    std::string link = l["link"].get<std::string>();
    // These counts cover the sketch period, not the interval whose share is quoted, so the two may
    // describe slightly different traffic.
    uint64_t flows = l["flows"].get<uint64_t>(), hashes = l["hashes"].get<uint64_t>();
    char pct[16];
    snprintf(pct, sizeof(pct), "%.0f %%", 100 * l[which]["frames_share"].get<double>());
    std::string head = link + " carries " + pct + " of the frames: ";
    // Tested before the flow counts, because under failover one link carrying everything is the
    // expected state.
    if (policy == 99)
        return head + "policy 99 is failover: the head link carries everything while it is up";
    if (flows <= 1)
        return head + "one flow carries them, and a flow stays on one link under every policy "
                      "but round robin";
    if (policy == 2)
        return head + "round robin sends frames in turn: its frames differ in size";
    // Several flows but at most one hash value: the policy cannot tell these flows apart, so they
    // go to the same link. The advice names a policy that hashes more of the frame.
    if (hashes <= 1) {
        switch (policy) {
        case 3:
            return head + "policy 3 hashes the IP destination; every frame here has the same one: "
                          "try policy 4 or 5";
        case 4:
            return head + "policy 4 hashes IP addresses; every frame here has the same pair: "
                          "try policy 5";
        case 5:
            return head + "policy 5 hashes addresses and ports; these flows hash alike";
        default:
            return head + "policy " + std::to_string(policy) +
                   " hashes MAC addresses; every frame here has the same pair: try policy 4 or 5";
        }
    }
    // The hash does vary here, but its values land unevenly. Policy 5 already hashes the ports, so
    // for it only more flows are suggested.
    return head + std::to_string(hashes) + " hash values of " + std::to_string(flows) +
           " flows fall on it more than on the others" +
           (policy == 5 ? std::string(": more flows spread better")
                        : std::string(": try policy 5, which hashes the ports too"));
}

// Up to 100 % this is seven characters wide, " 50.0 %" or "100.0 %", to fit the %7s columns of the
// table.
std::string pc(double s)
{
    char b[16];
    snprintf(b, sizeof(b), "%5.1f %%", 100 * s);
    return b;
}

} // namespace

// Takes one or two samples, derives the interval's counts, builds the JSON view and lets verdict
// judge it. On a failed read it returns the errno and leaves *out untouched.
int lwctl_spread_gather(int key, double interval_s, lwctl_json *out, std::string *why)
{
    sample a, b;
    int error = read_sample(key, &a, why);
    if (error != 0)
        return error;
    // Without an interval the single read serves as both samples.
    b = a;
    if (interval_s > 0) {
        usleep((useconds_t)std::llround(interval_s * 1e6));
        error = read_sample(key, &b, why);
        if (error != 0)
            return error;
    }
    uint64_t tf = 0, tb = 0, df = 0, db = 0;
    std::vector<uint64_t> dfr(b.links.size()), dby(b.links.size());
    for (size_t i = 0; i < b.links.size(); i++) {
        /* The same link in the first read, if it was active then. */
        dfr[i] = b.links[i].frames;
        // A link with no match in the first read keeps its full counters as the interval's, since
        // it became active in between.
        dby[i] = b.links[i].bytes;
        for (const auto &o : a.links) {
            // Matched by name and port, not by index, because links may join, leave or change
            // places between the reads.
            if (o.name == b.links[i].name && o.port == b.links[i].port && interval_s > 0) {
                // Keeps the unsigned subtraction from wrapping when a counter went down: 1000
                // before and 40 now gives 40 - 40 = 0.
                dfr[i] = b.links[i].frames - std::min(o.frames, b.links[i].frames);
                dby[i] = b.links[i].bytes - std::min(o.bytes, b.links[i].bytes);
            }
        }
        // With a single read there is no interval, so the full counters set above must not pass
        // for one.
        if (interval_s <= 0)
            dfr[i] = dby[i] = 0;
        // The totals are sums over the links of the second read; one that left in between is not
        // counted.
        tf += b.links[i].frames;
        tb += b.links[i].bytes;
        df += dfr[i];
        db += dby[i];
    }
    lwctl_json links = lwctl_json::array();
    for (size_t i = 0; i < b.links.size(); i++) {
        const auto &l = b.links[i];
        links.push_back({{"link", l.name + std::to_string(l.port)},
                         {"total",
                          {{"frames", l.frames},
                           {"bytes", l.bytes},
                           {"frames_share", share(l.frames, tf)},
                           {"bytes_share", share(l.bytes, tb)}}},
                         {"interval",
                          {{"frames", dfr[i]},
                           {"bytes", dby[i]},
                           {"frames_share", share(dfr[i], df)},
                           {"bytes_share", share(dby[i], db)}}},
                         {"flows", l.flows},
                         {"hashes", l.hashes}});
    }
    *out = {{"key", key},
            {"policy", b.policy},
            {"policy_name", policy_name(b.policy)},
            {"interval_s", interval_s},
            {"sketch_period_ms", b.period_ms},
            {"total", {{"frames", tf}, {"bytes", tb}}},
            {"interval", {{"frames", df}, {"bytes", db}}},
            {"links", links}};
    // Runs only after *out is filled, as verdict reads the policy, totals and links from it. An
    // empty answer is stored as JSON null, which lwctl_spread_text tests for.
    std::string v = verdict(*out);
    (*out)["verdict"] = v.empty() ? lwctl_json(nullptr) : lwctl_json(v);
    return 0;
}

// Renders a view made by lwctl_spread_gather; it reads no kstat itself.
std::string lwctl_spread_text(const lwctl_json &view)
{
    std::string s;
    char line[256];
    const lwctl_json &links = view["links"];
    double interval = view["interval_s"].get<double>();
    snprintf(line, sizeof(line), "aggregation %d: policy %d (%s), %zu active link%s\n",
             view["key"].get<int>(), (int)view["policy"].get<int64_t>(),
             view["policy_name"].get<std::string>().c_str(), links.size(),
             links.size() == 1 ? "" : "s");
    s += line;
    if (interval > 0) {
        // The 34 characters of a group heading span the three columns under it: 11 + 1 + 7 + 1 +
        // 14.
        snprintf(line, sizeof(line), "%-6s %-34s %-34s %s\n", "", "since start",
                 ("last " + lwctl_json(interval).dump() + " s").c_str(), "recently");
        s += line;
        snprintf(line, sizeof(line), "%-6s %11s %7s %14s  %11s %7s %14s  %6s %6s\n", "link",
                 "frames", "share", "bytes", "frames", "share", "bytes", "flows", "hashes");
    } else {
        snprintf(line, sizeof(line), "%-6s %-34s %s\n", "", "since start", "recently");
        s += line;
        snprintf(line, sizeof(line), "%-6s %11s %7s %14s  %6s %6s\n", "link", "frames", "share",
                 "bytes", "flows", "hashes");
    }
    s += line;
    for (const auto &l : links) {
        const lwctl_json &t = l["total"], &d = l["interval"];
        std::string name = l["link"].get<std::string>();
        snprintf(line, sizeof(line), "%-6s %11llu %7s %14llu  ", name.c_str(),
                 (unsigned long long)t["frames"].get<uint64_t>(),
                 pc(t["frames_share"].get<double>()).c_str(),
                 (unsigned long long)t["bytes"].get<uint64_t>());
        s += line;
        // Must follow the same condition as the header above, or the flows and hashes would slip
        // under the wrong headings.
        if (interval > 0) {
            snprintf(line, sizeof(line), "%11llu %7s %14llu  ",
                     (unsigned long long)d["frames"].get<uint64_t>(),
                     pc(d["frames_share"].get<double>()).c_str(),
                     (unsigned long long)d["bytes"].get<uint64_t>());
            s += line;
        }
        snprintf(line, sizeof(line), "%6llu %6llu\n",
                 (unsigned long long)l["flows"].get<uint64_t>(),
                 (unsigned long long)l["hashes"].get<uint64_t>());
        s += line;
    }
    // A null verdict is put into words only with two links or more; a lone link has no share to
    // compare.
    if (view["verdict"].is_string())
        s += "verdict: " + view["verdict"].get<std::string>() + "\n";
    else if (links.size() >= 2)
        s += "verdict: no link carries more than twice its fair share\n";
    return s;
}
