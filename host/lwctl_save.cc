/*
 * lwctl save: the running aggregations of the machine written as a file of
 * aggcfg command lines, one -setup per aggregation, that aggcfg -run (or the
 * host's "aggcfg-run" statement at boot) sets up again.  The records are
 * those aggcfg -conf lacp reads from /dev/spmux.
 */
#include "lwctl.h"

#include "lwtransport.h"
#include "lwuser.h"

#include <sys/aggr.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <map>

namespace
{

/* The defaults aggcfg's tr_init gives a query: no key, no link selected. */
template <typename R> void query_init(R *r, int32_t cmd, int32_t key)
{
    memset(r, 0, sizeof(*r));
    r->cmd = cmd;
    r->version = AGGR_VERSION;
    r->key = key;
    for (int i = 0; i < AGGR_MAXLINKS; i++)
        r->instance[i] = -1;
}

int query(int fd, void *rec, size_t len)
{
    struct strioctl si;
    si.ic_cmd = AGGR_IOC;
    si.ic_timout = -1;
    si.ic_len = (int)len;
    si.ic_dp = (char *)rec;
    return lw_ioctl(fd, I_STR, &si) < 0 ? errno : 0;
}

std::string mac_text(const uint8_t *m)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%x:%x:%x:%x:%x:%x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return buf;
}

/* One -setup line for an aggregation, from its configuration and LACP records. */
std::string setup_line(const aggr_conf_reply &c, const aggr_lacp_reply &l)
{
    std::string line = "aggcfg -setup " + std::to_string(c.key);
    /* Links by driver, in the order reported: the words aggcfg -setup takes. */
    std::vector<std::pair<std::string, std::string>> groups;
    int head = -1;
    uint32_t n = c.count < (uint32_t)AGGR_MAXLINKS ? c.count : (uint32_t)AGGR_MAXLINKS;
    for (uint32_t i = 0; i < n; i++) {
        std::string dev(c.device[i], strnlen(c.device[i], AGGR_DEVNAMELEN));
        auto g = groups.begin();
        while (g != groups.end() && g->first != dev)
            g++;
        if (g == groups.end()) {
            groups.push_back({dev, ""});
            g = groups.end() - 1;
        }
        if (!g->second.empty())
            g->second += ',';
        g->second += std::to_string(c.instance[i]);
        if (c.instance[i] == c.key && head < 0)
            head = (int)i;
    }
    for (auto &[dev, members] : groups)
        line += " device=" + dev + " members=" + members;
    line += " policy=" + std::to_string(c.policy);
    /* Without mac= a setup takes the address of the link whose instance is the key, else the
     * first one's. */
    if (head < 0)
        head = 0;
    if (n == 0 || memcmp(c.mac, c.link_mac[head], 6) != 0)
        line += " mac=" + mac_text(c.mac);
    switch (l.lacp_mode) {
    case AGGR_LACP_ACTIVE:
        line += " lacp=a";
        break;
    case AGGR_LACP_PASSIVE:
        line += " lacp=p";
        break;
    default:
        line += " lacp=o";
        break;
    }
    if (l.lacp_mode != AGGR_LACP_OFF && n != 0)
        line += l.periodic_timer[0] == AGGR_PERIODIC_SLOW ? " ptimer=1" : " ptimer=0";
    return line + "\n";
}

} // namespace

int lwctl_save(const std::string &file)
{
    int fd = lw_open("/dev/spmux", O_RDWR);
    if (fd < 0) {
        if (errno == EHOSTDOWN)
            lwctl_no_host();
        fprintf(stderr, "lwctl: save: /dev/spmux: %s\n", strerror(errno));
        return 1;
    }
    std::vector<aggr_conf_reply> confs;
    /* A walk visits each key once at most, so it ends even if "more" kept coming back. */
    for (int step = 0; step <= 4095; step++) {
        aggr_conf_reply c;
        query_init(&c, AGGR_IOC_GETCONF, -1);
        c.more = 1;
        int error = query(fd, &c, sizeof(c));
        if (error != 0) {
            fprintf(stderr, "lwctl: save: AGGR_IOC_GETCONF: %s\n", strerror(error));
            return 1;
        }
        if (c.count != 0)
            confs.push_back(c);
        if (c.more == 0)
            break;
    }
    std::string text = "# The aggregations of this machine, as lwctl save found them.\n";
    /* The walk comes newest first: set up oldest first, they are listed as now. */
    for (auto it = confs.rbegin(); it != confs.rend(); ++it) {
        const aggr_conf_reply &c = *it;
        aggr_lacp_reply l;
        query_init(&l, AGGR_IOC_GETLACP, c.key);
        int error = query(fd, &l, sizeof(l));
        if (error != 0) {
            fprintf(stderr, "lwctl: save: AGGR_IOC_GETLACP of key %d: %s\n", c.key,
                    strerror(error));
            return 1;
        }
        text += setup_line(c, l);
    }
    lw_close(fd);
    if (file.empty() || file == "-") {
        fputs(text.c_str(), stdout);
        return 0;
    }
    std::ofstream f(file, std::ios::trunc);
    f << text;
    f.close();
    if (!f) {
        fprintf(stderr, "lwctl: save: %s: %s\n", file.c_str(), strerror(errno != 0 ? errno : EIO));
        return 1;
    }
    return 0;
}
