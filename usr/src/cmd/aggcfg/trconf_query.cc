/*
 * aggcfg key mode: the queries that change nothing.
 *
 * -conf [lacp] walks every aggregation of spmux with GETCONF (and GETLACP)
 * and shows its links; -hash asks which link of an aggregation would send a
 * given flow; -policy lists the policies of the installed drivers from a
 * table of the command's own.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/ether.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <lwuser.h>

#include "aggcfg.h"
#include "trconf.h"

/* An Ethernet address as ether_ntoa writes it: 2:0:0:a:b:c. */
static const char *tr_macstr(const uint8_t *mac, char *buf)
{
    struct ether_addr ea;

    memcpy(ea.ether_addr_octet, mac, sizeof(ea.ether_addr_octet));
    return ether_ntoa_r(&ea, buf);
}

/* "/dev/spmux" for a query; a failure ends the command. */
static int tr_open_spmux(void)
{
    int fd = tr_open_report(TR_SPMUX_PATH);

    if (fd < 0)
        exit(1);
    return fd;
}

static void tr_query(int fd, void *req)
{
    if (tr_linkset_ioctl(fd, req) < 0) {
        tr_perror(nullptr, "ioctl failed");
        exit(1);
    }
}

/*
 * Configuration display.
 */

void tr_prtconf_hdr(void)
{
    printf("%-7.7s %-19.19s %-7.7s %-8.8s %-4.4s %-6.6s\n", "Name", "Original-Mac-Addr", "Speed",
           "Duplex", "Link", "Status");
    printf("%-7.7s %-19.19s %-7.7s %-8.8s %-4.4s %-6.6s\n", "----", "-----------------", "-----",
           "------", "----", "------");
}

void tr_prt_lacp_hdr(void)
{
    printf("\n%-6.6s %-7.7s %-8.8s %-5.5s %-5.5s %-8.8s %-10.10s %-4.4s %-6.6s %-9.9s\n", "Name",
           "Pri", "Prt/Pri", "sync", "mode", "timeout", "coll/dist", "cfg", "state", "delay(us)");
    printf("%-6.6s %-7.7s %-8.8s %-5.5s %-5.5s %-8.8s %-10.10s %-4.4s %-6.6s %-9.9s\n", "----",
           "---", "-------", "----", "----", "-------", "---------", "---", "-----", "---------");
}

static void tr_prtconf(const aggr_conf_reply *conf)
{
    char name[AGGR_DEVNAMELEN + 12];
    char mac[24];

    printf("\nKey: %d; Policy: %d;\nAggr MAC address: %s\n", conf->key, conf->policy,
           tr_macstr(conf->mac, mac));
    tr_prtconf_hdr();
    for (int i = 0; i < tr_nlinks(conf->count); i++) {
        tr_linkname(name, sizeof(name), conf->device[i], AGGR_DEVNAMELEN, conf->instance[i]);
        printf("%-8s", name);
        printf("%-20s", tr_macstr(conf->link_mac[i], mac));
        printf("%-8d", static_cast<int>(conf->speed[i] / 1000));
        printf("%-9s", conf->available[i] != 0 ? "full" : "half");
        printf("%-6s", conf->link_up[i] != 0 ? "up" : "down");
        if (conf->coll_dist[i] != 0)
            printf("%-7.7s", "enb");
        else
            printf("%s", "dis");
        printf("\n");
    }
}

static const char *tr_lacp_modestr(int32_t mode)
{
    switch (mode) {
    case AGGR_LACP_OFF:
        return "off";
    case AGGR_LACP_ACTIVE:
        return "act";
    case AGGR_LACP_PASSIVE:
        return "pas";
    default:
        return "n/a";
    }
}

static void tr_prtlacp(const aggr_lacp_reply *lr)
{
    char name[AGGR_DEVNAMELEN + 12];
    int n = tr_nlinks(lr->count);

    if (n == 0)
        return;
    tr_prt_lacp_hdr();
    for (int i = 0; i < n; i++) {
        tr_linkname(name, sizeof(name), lr->device[i], AGGR_DEVNAMELEN, lr->instance[i]);
        printf("%-7.7s", name);
        printf("%-9d", lr->sys_priority);
        printf("%d/%-7d", lr->instance[i], lr->port_priority[i]);
        printf("%-5.5s", lr->synchronization[i] != 0 ? "syn" : "no");
        printf("%-7.7s", tr_lacp_modestr(lr->lacp_mode));
        printf("%-10.10s", lr->periodic_timer[i] == AGGR_PERIODIC_SLOW ? "long" : "short");
        printf("%-9.9s", lr->collecting[i] != 0 ? "enb" : "dis");
        printf("%-6.6s", lr->defaulted[i] != 0 ? "adm" : "dyn");
        printf("%-8.8s", lr->expired[i] != 0 ? "exp" : "act");
        printf("%d\n", lr->coll_max_delay);
    }
}

/*
 * Both walks rest on the multiplexor's per-stream cursors, which visit the
 * aggregations in the same order: the LACP table after a link table is that
 * aggregation's.  A walk visits each key once at most, so it ends even if a
 * reply kept saying that more follows.
 */
void tr_linkset_conf(int argc, char **argv)
{
    aggr_conf_reply conf;
    aggr_lacp_reply lr;
    int lacp = 0;
    int fd;

    if (argc > 0) {
        if (strcmp(argv[0], "lacp") != 0)
            tr_usage();
        lacp = 1;
    }
    fd = tr_open_spmux();
    for (int step = 0; step <= TR_MAXKEY; step++) {
        memset(&conf, 0, sizeof(conf));
        conf.cmd = AGGR_IOC_GETCONF;
        tr_init(&conf);
        conf.more = 1;
        tr_query(fd, &conf);
        if (conf.count != 0)
            tr_prtconf(&conf);
        if (lacp) {
            memset(&lr, 0, sizeof(lr));
            lr.cmd = AGGR_IOC_GETLACP;
            tr_init(&lr);
            lr.more = 1;
            tr_query(fd, &lr);
            tr_prtlacp(&lr);
        }
        printf("\n");
        if (conf.more == 0)
            break;
    }
    lw_close(fd);
}

/*
 * Hash query.
 */

int tr_ipaddr_pton(const char *text, aggr_ipaddr *rec)
{
    struct addrinfo *ai = nullptr;
    int rc;

    if (inet_pton(AF_INET6, text, rec->addr) == 1) {
        rec->family = AGGR_AF_INET6;
        return 0;
    }
    if (inet_pton(AF_INET, text, rec->addr) == 1) {
        rec->family = AGGR_AF_INET;
        return 0;
    }
    /* A text that starts like a number is a mistyped address, not a host name. */
    if (text[0] >= '0' && text[0] <= '9') {
        fprintf(stderr, "%s: IP address %s not recognized\n", cmdname, text);
        exit(1);
    }
    rc = getaddrinfo(text, nullptr, nullptr, &ai);
    if (rc != 0) {
        fprintf(stderr, "%s: hostname resolution failed. errno  %d\n", cmdname, rc);
        exit(1);
    }
    if (ai->ai_family == AF_INET6) {
        const struct sockaddr_in6 *sin6 = reinterpret_cast<const sockaddr_in6 *>(ai->ai_addr);

        rec->family = AGGR_AF_INET6;
        memcpy(rec->addr, &sin6->sin6_addr, 16);
    } else if (ai->ai_family == AF_INET) {
        const struct sockaddr_in *sin = reinterpret_cast<const sockaddr_in *>(ai->ai_addr);

        rec->family = AGGR_AF_INET;
        memcpy(rec->addr, &sin->sin_addr, 4);
    } else {
        fprintf(stderr, "%s: IP address %s not recognized\n", cmdname, text);
        exit(1);
    }
    freeaddrinfo(ai);
    return 0;
}

/* A column of a hash row: the text as typed, or a blank when none was given. */
static void tr_hashcol(const char *text, int last)
{
    printf(last ? "%-19s" : "%-19s ", text != nullptr ? text : " ");
}

/* What -hash was asked about: each text as typed, null when not given. */
struct tr_hash_args {
    const char *dmac;
    const char *dst;
    const char *src;
    uint16_t sport, dport;
};

/* A port number of "port=": decimal, 0 to 65535; anything else ends the command. */
static uint16_t tr_port_number(const char *text, const char *word)
{
    char *end = nullptr;
    unsigned long v;

    if (text[0] < '0' || text[0] > '9' || (v = strtoul(text, &end, 10)) > 65535 ||
        (*end != '\0' && *end != '/')) {
        fprintf(stderr, "%s: invalid port %s: want port=SPORT/DPORT, each 0 to 65535\n", cmdname,
                word);
        exit(1);
    }
    return static_cast<uint16_t>(v);
}

/* "port=SPORT/DPORT", a word of its own after the address word. */
static void tr_hash_ports(int argc, char **argv, tr_hash_args *args)
{
    for (int i = 1; i < argc; i++) {
        if (strncmp(argv[i], "port=", 5) != 0)
            continue;
        const char *text = argv[i] + 5;
        const char *slash = strchr(text, '/');
        if (slash == nullptr) {
            fprintf(stderr, "%s: invalid port %s: want port=SPORT/DPORT, each 0 to 65535\n",
                    cmdname, argv[i]);
            exit(1);
        }
        args->sport = tr_port_number(text, argv[i]);
        args->dport = tr_port_number(slash + 1, argv[i]);
    }
}

/*
 * "mac=ADDR", "ip=DST" or "ip=SRC/DST"; the word is cut at the slash.  Under
 * policy 5 a further word "port=SPORT/DPORT" gives the ports.
 */
static void tr_hash_parse(int argc, char **argv, tr_hash_args *args)
{
    char *word;
    char *slash;

    args->dmac = args->dst = args->src = nullptr;
    args->sport = args->dport = 0;
    if (argc <= 0)
        return;
    tr_hash_ports(argc, argv, args);
    word = argv[0];
    if (strncmp(word, "mac=", 4) == 0)
        args->dmac = strchr(word, '=') + 1;
    if (strstr(word, "ip=") != nullptr) {
        slash = strchr(word, '/');
        if (slash != nullptr) {
            args->dst = slash + 1;
            *slash = '\0';
            args->src = strchr(word, '=') + 1;
            printf("hash: src ip %s dest ip %s\n", args->src, args->dst);
        } else {
            args->dst = strchr(word, '=') + 1;
        }
    }
}

static void tr_hash_request(aggr_hash_reply *hr, const tr_hash_args *args)
{
    memset(hr, 0, sizeof(*hr));
    hr->cmd = AGGR_IOC_GETHASH;
    tr_init(hr);
    hr->key = aggr_key;
    hr->count = 1;
    if (args->dmac != nullptr) {
        struct ether_addr ea;

        if (ether_aton_r(args->dmac, &ea) == nullptr) {
            printf("%s: invalid mac address\n", cmdname);
            tr_usage();
        }
        memcpy(hr->dst_mac, ea.ether_addr_octet, sizeof(hr->dst_mac));
    }
    if (args->dst != nullptr) {
        tr_ipaddr_pton(args->dst, &hr->dst_addr);
        if (args->src != nullptr)
            tr_ipaddr_pton(args->src, &hr->src_addr);
    }
    hr->src_addr.port = args->sport;
    hr->dst_addr.port = args->dport;
}

/* The heading names the columns the policy hashes on. */
static void tr_hash_heading(int32_t policy)
{
    printf("\n%-6.6s %-8.6s ", "Name", "Policy");
    switch (policy) {
    case 1:
        printf("%-19.19s %-19.19s %-17.17s\n", "Dest MAC Address", "Our MAC Address",
               "Link to Transmit");
        break;
    case 3:
        printf("%-19.19s %-17.17s\n", "Dest IP Address", "Link to Transmit");
        break;
    case 4:
        printf("%-19.19s %-19.19s %-17.17s\n", "Source IP Address", "Dest IP Address",
               "Link to Transmit");
        break;
    case 5:
        printf("%-19.19s %-19.19s %-13.13s %-17.17s\n", "Source IP Address", "Dest IP Address",
               "Ports", "Link to Transmit");
        break;
    case 6:
        printf("%-19.19s %-17.17s\n", "UDP Source Port", "Link to Transmit");
        break;
    default:
        /* Round robin, and any policy that has no address to show. */
        printf("%-17.17s\n", "Link to Transmit");
        break;
    }
}

static void tr_hash_row(const aggr_hash_reply *hr, const tr_hash_args *args)
{
    char name[sizeof(hr->link_name) + 12];
    char ourmac[24];

    tr_linkname(name, sizeof(name), hr->link_name, sizeof(hr->link_name), hr->link);
    printf("%-6s %-8d ", name, hr->policy);
    fflush(stdout);
    switch (hr->policy) {
    case 1:
        tr_hashcol(args->dmac, 0);
        tr_hashcol(tr_macstr(hr->mac, ourmac), 0);
        break;
    case 3:
        tr_hashcol(args->dst, 0);
        break;
    case 4:
        tr_hashcol(args->src, 0);
        tr_hashcol(args->dst, args->dst == nullptr);
        break;
    case 5: {
        char ports[16];

        snprintf(ports, sizeof(ports), "%u/%u", (unsigned)args->sport, (unsigned)args->dport);
        tr_hashcol(args->src, 0);
        tr_hashcol(args->dst, 0);
        printf("%-13s ", ports);
        break;
    }
    default:
        break;
    }
    printf("%-17d\n", hr->link);
}

void tr_linkset_hash(int argc, char **argv)
{
    aggr_hash_reply hr;
    tr_hash_args args;
    int fd;

    tr_hash_parse(argc, argv, &args);
    tr_hash_request(&hr, &args);
    fd = tr_open_spmux();
    tr_query(fd, &hr);
    if (hr.link == -1) {
        fprintf(stderr, "%s: command failed\n", cmdname);
        exit(1);
    }
    tr_hash_heading(hr.policy);
    tr_hash_row(&hr, &args);
    lw_close(fd);
}

/*
 * Policy list.
 */

const int znd_policies[] = {0, 1, 2, 3, 4, 5, -1};

const char *const znd_policy_str[11] = {
    "PASS THROUGH",
    "MAC ADDRESS",
    "ROUND ROBIN",
    "IP DESTINATION ADDRESS",
    "IP SOURCE and DESTINATION ADDRESSES",
    "IP SOURCE and DESTINATION ADDRESSES and PORTS",
    "UDP SOURCE PORT",
    "TCP SOURCE and DESTINATION PORTS",
    "UDP SOURCE and DESTINATION PORTS",
    "IP SOURCE ADDRESS",
    "BAD",
};

static void tr_prpolicies(const char *drv)
{
    printf("%-10.10s\n", drv);
    for (const int *p = znd_policies; *p >= 0; p++)
        printf("           %d (%s)\n", *p, znd_policy_str[*p]);
}

/* A driver is installed when its node opens. */
void tr_linkset_policy(void)
{
    int znd = lw_open("/dev/znd", O_RDONLY);
    int znh = lw_open("/dev/znh", O_RDONLY);

    if (znd < 0 && znh < 0)
        return;
    if (!tr_pdisplay) {
        printf("\n%-10.10s %-14.14s\n\n", "DEV Name", "Policy Type");
        tr_pdisplay = 1;
    }
    if (znd >= 0) {
        tr_prpolicies("znd");
        lw_close(znd);
    }
    if (znh >= 0) {
        tr_prpolicies("znh");
        lw_close(znh);
    }
}
