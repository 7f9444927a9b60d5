/*
 * aggcfg: key-mode sub-commands, which configure and query the aggregations
 * of spmux through its AGGR_IOC control ioctl on /dev/spmux.
 *
 * This file holds the sub-commands that change aggregations: -setup, -add,
 * -rem and -mod (one handler, tr_linkset_setup) and -release, and what the
 * key-mode files share.  The queries are in trconf_query.cc and
 * trconf_stats.cc.
 *
 * A setup or an add links every member's driver stream persistently beneath
 * the multiplexor before it sends the request that names the links; until
 * the multiplexor has taken them, the links are the command's to undo.
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <net/if.h>
#include <netinet/ether.h>
#include <sys/sockio.h>

#include <lwuser.h>

#include "aggcfg.h"
#include "aggcfg_byteorder.h"
#include "dlcommon.h"
#include "trconf.h"

int tr_req_len(int cmd)
{
    /* The command sends no GETMUXID or CONTROL_STREAM request. */
    if (cmd == AGGR_IOC_GETMUXID || cmd == AGGR_IOC_CONTROL_STREAM)
        return 0;
    return (int)aggr_ioc_reclen(cmd);
}

/*
 * spmux rewrites the record in place; the request may wait for the member
 * streams (a setup brings every link up), so it has no time limit.
 */
int tr_linkset_ioctl(int fd, void *req)
{
    struct strioctl sioc;
    int32_t cmd = (int32_t)rec_get32(req, offsetof(aggr_req, cmd));
    int len = tr_req_len(cmd);
    if (len == 0) {
        errno = EINVAL;
        return -1;
    }
    sioc.ic_cmd = AGGR_IOC;
    sioc.ic_timout = INFTIM;
    sioc.ic_len = len;
    sioc.ic_dp = static_cast<char *>(req);
    return lw_ioctl(fd, I_STR, &sioc);
}

void tr_perror(const char *path, const char *text)
{
    int saved = errno;

    if (path != nullptr)
        fprintf(stderr, "%s: %s ", cmdname, path);
    else
        fprintf(stderr, "%s: ", cmdname);
    errno = saved;
    perror(text);
}

int tr_open_report(const char *path)
{
    int fd = lw_open(path, O_RDWR);

    if (fd < 0)
        tr_perror(path, "open failed");
    return fd;
}

int tr_linkname(char *buf, size_t size, const char *dev, size_t len, int inst)
{
    int n = snprintf(buf, size, "%.*s%d", static_cast<int>(strnlen(dev, len)), dev, inst);

    return n < 0 || static_cast<size_t>(n) >= size ? -1 : 0;
}

/*
 * SIGINT is ignored from the moment a changing request is about to go out:
 * an interrupted command must not leave the links half handed over.  It
 * stays ignored for the rest of the process (and of a -run).
 */
static void tr_ignore_sigint(void)
{
    struct sigaction sa;

    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGABRT);
    sigaddset(&sa.sa_mask, SIGQUIT);
    sigaddset(&sa.sa_mask, SIGTSTP);
    sa.sa_flags = 0;
    sigaction(SIGINT, &sa, nullptr);
}

/*
 * The interface name of a link, as IP knows it: "%s%d" within an ifreq's
 * name.  Returns 0, or -1 after saying that the name does not fit.
 */
static int tr_ifname(char name[LIFNAMSIZ], const char *dev, size_t len, int inst)
{
    if (tr_linkname(name, LIFNAMSIZ, dev, len, inst) != 0 || strlen(name) >= IFNAMSIZ) {
        fprintf(stderr, "%s: interface name %s too long(max %d)\n", cmdname, name, IFNAMSIZ - 1);
        return -1;
    }
    return 0;
}

/* Is IPv4 (on /dev/ip) or IPv6 (on /dev/ip6) plumbed on the interface? */
static int tr_ip_plumbed(int ipfd, const char *name)
{
    struct ifreq ifr;

    if (ipfd < 0)
        return 0;
    memset(&ifr, 0, sizeof(ifr));
    memcpy(ifr.ifr_name, name, strnlen(name, IFNAMSIZ - 1));
    return lw_ioctl(ipfd, SIOCGIFFLAGS, &ifr) >= 0;
}

static int tr_ip6_plumbed(int ip6fd, const char *name)
{
    struct lifreq lifr;

    if (ip6fd < 0)
        return 0;
    memset(&lifr, 0, sizeof(lifr));
    memcpy(lifr.lifr_name, name, strnlen(name, LIFNAMSIZ - 1));
    return lw_ioctl(ip6fd, SIOCGLIFFLAGS, &lifr) >= 0;
}

/*
 * Takes IPv4 or IPv6 off an interface with the machine's interface
 * configuration program, started with an argument vector (no shell reads the
 * name).  Its result is not looked at: the link is already out of the
 * aggregation.
 */
static void tr_unplumb(const char *name, int inet6)
{
    char prog[] = "/sbin/ifconfig";
    char family[] = "inet6";
    char unplumb[] = "unplumb";
    char ifname[LIFNAMSIZ];
    char *argv[5];
    int n = 0;

    /* Names were checked to fit when the command line was read. */
    snprintf(ifname, sizeof(ifname), "%.*s", (int)sizeof(ifname) - 1, name);
    argv[n++] = prog;
    argv[n++] = ifname;
    if (inet6)
        argv[n++] = family;
    argv[n++] = unplumb;
    argv[n] = nullptr;
    /* The program writes on the same files: what is ours goes first. */
    fflush(nullptr);
    lw_spawn(prog, argv);
}

/*
 * Setup, add, remove and modify.
 */

/* The driver named by the device= word of the group being linked. */
static const char *Tr_devname = "";

/*
 * Links this command made beneath the multiplexor that no aggregation holds
 * yet: the first Tr_nlinked entries of Gmux_ids, unlinked on Tr_spmux_fd.
 * Every way out before the request succeeded (the failure exit, the usage
 * text, fail(), a DLPI error) unlinks them, so that a refused command leaves
 * nothing behind under the multiplexor.
 */
static int Tr_nlinked;
static int Tr_spmux_fd = -1;
static int Tr_undo_registered;

static void tr_unlink_collected(void)
{
    for (int i = 0; i < Tr_nlinked; i++) {
        if (lw_ioctl(Tr_spmux_fd, I_PUNLINK, Gmux_ids[i]) < 0)
            tr_perror(nullptr, "UNLINK failed.");
    }
    Tr_nlinked = 0;
}

/* Runs at exit: the usage text and fail() end the process from elsewhere. */
static void tr_unlink_at_exit(void)
{
    if (Tr_nlinked > 0 && Tr_spmux_fd >= 0)
        tr_unlink_collected();
}

/* The failure exit of a setup, add, remove or modify: status 1. */
[[noreturn]] static void tr_setup_failed(int code)
{
    if (code != TR_OPT_REM)
        tr_unlink_collected();
    if (Tr_spmux_fd >= 0)
        lw_close(Tr_spmux_fd);
    Tr_spmux_fd = -1;
    exit(1);
}

/*
 * Attaches a style-2 stream to its instance.  A refusal is the caller's to
 * report, so the acknowledgement is read in quiet-mismatch mode, for this
 * attach only.
 */
static int tr_attach(int fd, int inst)
{
    static uint32_t ack[DLCTLMAX / sizeof(uint32_t)];
    int cflag = Cflag, dflag = Dflag, ppa = ppa_use;
    int rc;

    Cflag = Dflag = ppa_use = 1;
    dlattachreq(fd, static_cast<uint32_t>(inst));
    rc = dlokack(fd, reinterpret_cast<char *>(ack));
    Cflag = cflag;
    Dflag = dflag;
    ppa_use = ppa;
    return rc;
}

/* Unlinks the first linked members of the group being linked; -1. */
static int tr_undo_streams(int linked)
{
    int fd = lw_open(TR_SPMUX_PATH, O_RDWR);

    if (fd < 0) {
        /* What stays linked is the failure exit's to undo. */
        tr_perror(TR_SPMUX_PATH, "open failed");
        return -1;
    }
    for (int j = 0; j < linked; j++) {
        if (lw_ioctl(fd, I_PUNLINK, Gmux_ids[tr_size + j]) < 0)
            perror("PUNLINK failed");
    }
    lw_close(fd);
    Tr_nlinked = tr_size;
    return -1;
}

int tr_setup_spmux_streams(int count)
{
    char path[sizeof("/dev/") + AGGR_DEVNAMELEN + 12];

    for (int i = 0; i < count; i++) {
        int inst = tr_members[i];
        int memfd, ctlfd, muxid;

        /* The instance's own node needs no attach; else the driver's node does. */
        snprintf(path, sizeof(path), "/dev/%s%d", Tr_devname, inst);
        memfd = lw_open(path, O_RDWR);
        if (memfd < 0) {
            snprintf(path, sizeof(path), "/dev/%s", Tr_devname);
            memfd = tr_open_report(path);
            if (memfd < 0)
                return tr_undo_streams(i);
            if (tr_attach(memfd, inst) != 0) {
                fprintf(stderr, "%s: attach failed for device %s with ppa %d\n", cmdname, path,
                        inst);
                lw_close(memfd);
                return tr_undo_streams(i);
            }
        }
        /* A control stream of its own for every member. */
        ctlfd = tr_open_report(TR_SPMUX_PATH);
        if (ctlfd < 0) {
            lw_close(memfd);
            return tr_undo_streams(i);
        }
        muxid = lw_ioctl(ctlfd, I_PLINK, memfd);
        Gmux_ids[tr_size + i] = muxid;
        if (muxid < 0) {
            fprintf(stderr, "%s: PLINK failed for device %s%d\n", cmdname, Tr_devname, inst);
            lw_close(memfd);
            lw_close(ctlfd);
            return tr_undo_streams(i);
        }
        Tr_nlinked = tr_size + i + 1;
        /* The persistent link outlives both descriptors. */
        lw_close(memfd);
        lw_close(ctlfd);
    }
    return 0;
}

static void tr_store_member(int *n, const char *token)
{
    if (*n == AGGR_MAXLINKS)
        fail(0, "getmembers:too many members %d(max %d)\n", AGGR_MAXLINKS + 1, AGGR_MAXLINKS);
    /* Every instance is kept whole: a cut one would name another link. */
    tr_members[(*n)++] = getvalue(token);
}

int tr_getmembers(const char *text)
{
    size_t len = strlen(text);
    void *mem = nullptr;
    char *copy, *token;
    int n = 0;

    if (len == 0) {
        fprintf(stderr, "%s: members missing .\n", cmdname);
        tr_usage();
    }
    tr_zalloc(&mem, len + 1, 0);
    copy = static_cast<char *>(mem);
    memcpy(copy, text, len + 1);
    /* A comma in the last position is part of the last token (which then fails). */
    token = copy;
    for (size_t i = 0; i + 1 < len; i++) {
        if (copy[i] != ',')
            continue;
        copy[i] = '\0';
        tr_store_member(&n, token);
        token = copy + i + 1;
    }
    tr_store_member(&n, token);
    free(mem);
    tr_dup_members(n, tr_members);
    return n;
}

/* The text after the first "=" of an option word. */
static const char *tr_value(const char *word)
{
    return strchr(word, '=') + 1;
}

static int32_t tr_lacp_mode(const char *value)
{
    if (strlen(value) == 1) {
        switch (value[0]) {
        case 'A':
        case 'a':
            return AGGR_LACP_ACTIVE;
        case 'P':
        case 'p':
            return AGGR_LACP_PASSIVE;
        case 'O':
        case 'o':
            return AGGR_LACP_OFF;
        default:
            break;
        }
    }
    fprintf(stderr, "%s: invalid lacp mode\n", cmdname);
    tr_usage();
}

static int32_t tr_ptimer(const char *value)
{
    if (strlen(value) != 1) {
        fprintf(stderr, "%s: invalid ptimer value\n", cmdname);
        tr_usage();
    }
    if (value[0] == '0')
        return AGGR_PERIODIC_FAST;
    if (value[0] == '1')
        return AGGR_PERIODIC_SLOW;
    fprintf(stderr, "%s: invalid periodic timer value\n", cmdname);
    tr_usage();
}

static int32_t tr_setup_cmd(int code)
{
    switch (code) {
    case TR_OPT_ADD:
        return AGGR_IOC_ADDAGGR;
    case TR_OPT_REM:
        return AGGR_IOC_REMAGGR;
    case TR_OPT_MOD:
        return AGGR_IOC_MODAGGR;
    default:
        return AGGR_IOC_SETAGGR;
    }
}

/*
 * The device groups of -setup, -add and -rem: links them (setup and add) and
 * collects them into the request.  Returns the index of the first word after
 * the last group.
 */
static int tr_setup_groups(aggr_req *req, int argc, char **argv, int code)
{
    char name[LIFNAMSIZ];
    int w = 0;

    while (w < argc) {
        const char *dev;
        int n;

        if (strncmp(argv[w], "device=", 7) != 0) {
            if (tr_size == 0) {
                fprintf(stderr, "%s: missing device option\n", cmdname);
                tr_usage();
            }
            break;
        }
        dev = tr_value(argv[w]);
        if (w + 1 >= argc || strncmp(argv[w + 1], "members=", 8) != 0) {
            fprintf(stderr, "%s: member option not specified\n", cmdname);
            tr_usage();
        }
        /* The name fills a 16-byte slot and becomes a node under /dev/, nothing else. */
        if (strlen(dev) >= AGGR_DEVNAMELEN || strchr(dev, '/') != nullptr) {
            fprintf(stderr, "%s: invalid device name \"%s\"\n", cmdname, dev);
            tr_usage();
        }
        n = tr_getmembers(tr_value(argv[w + 1]));
        w += 2;

        /* The request and Gmux_ids have room for AGGR_MAXLINKS links in all. */
        if (tr_size + n > AGGR_MAXLINKS) {
            fprintf(stderr, "%s: too many links %d(max %d)\n", cmdname, tr_size + n, AGGR_MAXLINKS);
            tr_setup_failed(code);
        }
        for (int k = 0; k < n; k++) {
            if (tr_ifname(name, dev, AGGR_DEVNAMELEN, tr_members[k]) != 0)
                tr_setup_failed(code);
        }

        Tr_devname = dev;
        if ((code == TR_OPT_SETUP || code == TR_OPT_ADD) && tr_setup_spmux_streams(n) != 0)
            tr_setup_failed(code);

        for (int k = 0; k < n; k++) {
            int i = tr_size + k;

            memset(req->device[i], 0, AGGR_DEVNAMELEN);
            memcpy(req->device[i], dev, strlen(dev));
            req->instance[i] = tr_members[k];
        }
        tr_size += n;
    }
    return w;
}

/*
 * IP must not be plumbed on a link that joins an aggregation; on a link that
 * leaves one it is noted, to be unplumbed once the link is out.  Without
 * both IP devices nothing is tested.
 */
static void tr_setup_iptest(const aggr_req *req, int code, char ip4[][IFNAMSIZ],
                            char ip6[][IFNAMSIZ])
{
    static const char plumbed[] = "%s: command failed\n \tIP stream plumbed on member %s\n"
                                  "\tPlease unplumb and execute the command again\n\n";
    char name[LIFNAMSIZ];
    int ipfd = lw_open("/dev/ip", O_RDWR);
    int ip6fd = lw_open("/dev/ip6", O_RDWR);
    int joining = code == TR_OPT_SETUP || code == TR_OPT_ADD;
    int refused = 0;

    if (ipfd >= 0 && ip6fd >= 0) {
        for (int i = 0; i < tr_size && !refused; i++) {
            /* The name was checked when its group was read. */
            tr_linkname(name, sizeof(name), req->device[i], AGGR_DEVNAMELEN, req->instance[i]);
            if (tr_ip_plumbed(ipfd, name)) {
                strcpy(ip4[i], name);
                refused = joining;
            }
            if (!refused && tr_ip6_plumbed(ip6fd, name)) {
                strcpy(ip6[i], name);
                refused = joining;
            }
            if (refused)
                fprintf(stderr, plumbed, cmdname, name);
        }
    }
    if (ipfd >= 0)
        lw_close(ipfd);
    if (ip6fd >= 0)
        lw_close(ip6fd);
    if (refused)
        tr_setup_failed(code);
}

/* The options of -setup and -mod. */
static void tr_setup_options(aggr_req *req, int argc, char **argv, int code)
{
    int policy_seen = 0;

    for (int w = 0; w < argc; w++) {
        const char *word = argv[w];

        if (strncmp(word, "policy=", 7) == 0) {
            if (policy_seen) {
                fprintf(stderr, "%s: multiple policy options\n", cmdname);
                tr_usage();
            }
            policy_seen = 1;
            /* The range is the multiplexor's to check. */
            req->policy = getvalue(tr_value(word));
        } else if (code == TR_OPT_SETUP && strncmp(word, "mac=", 4) == 0) {
            struct ether_addr ea;

            if (ether_aton_r(tr_value(word), &ea) == nullptr) {
                fprintf(stderr, "%s: invalid mac address\n", cmdname);
                tr_usage();
            }
            memcpy(req->mac, ea.ether_addr_octet, sizeof(req->mac));
        } else if (strncmp(word, "lacp=", 5) == 0) {
            req->lacp_mode = tr_lacp_mode(tr_value(word));
            /* A setup takes its periodic timer only right after lacp=. */
            if (code == TR_OPT_SETUP && w + 1 < argc && strncmp(argv[w + 1], "ptimer=", 7) == 0)
                req->periodic_timer = tr_ptimer(tr_value(argv[++w]));
        } else if (code == TR_OPT_MOD && strncmp(word, "ptimer=", 7) == 0) {
            req->periodic_timer = tr_ptimer(tr_value(word));
        } else {
            fprintf(stderr, "%s: unexpected option \"%s\"\n", cmdname, word);
            tr_usage();
        }
    }
}

/* The key is in range and, but for a modification, links are named. */
static void tr_setup_check(int argc, int code)
{
    if (static_cast<unsigned>(aggr_key) > static_cast<unsigned>(TR_MAXKEY)) {
        fprintf(stderr, "%s: key value(%d) exceeds limit(%d)\n", cmdname, aggr_key, TR_MAXKEY);
        exit(1);
    }
    if (argc == 0) {
        if (code != TR_OPT_MOD)
            fprintf(stderr, "%s: device not specified\n", cmdname);
        tr_usage();
    }
}

/*
 * After the request: a creation shows its links; a removal unlinks the links
 * spmux let go of and unplumbs the interfaces that were on them.
 */
static void tr_setup_done(const aggr_req *req, int code, char ip4[][IFNAMSIZ], char ip6[][IFNAMSIZ])
{
    if (code == TR_OPT_SETUP) {
        char name[AGGR_DEVNAMELEN + 12];

        printf("\nAggregation (key) : %d\n", aggr_key);
        for (int i = 0; i < tr_nlinks(req->count); i++) {
            tr_linkname(name, sizeof(name), req->device[i], AGGR_DEVNAMELEN, req->instance[i]);
            printf("\t%s\n", name);
        }
        printf("\n");
    } else if (code == TR_OPT_REM) {
        for (int i = 0; i < tr_nlinks(req->count); i++) {
            if (lw_ioctl(Tr_spmux_fd, I_PUNLINK, req->muxid[i]) < 0)
                tr_perror(nullptr, "PUNLINK failed");
        }
        for (int i = 0; i < AGGR_MAXLINKS; i++) {
            if (ip4[i][0] != '\0')
                tr_unplumb(ip4[i], 0);
            if (ip6[i][0] != '\0')
                tr_unplumb(ip6[i], 1);
        }
    }
}

void tr_linkset_setup(int argc, char **argv, int code)
{
    aggr_req req;
    char ip4[AGGR_MAXLINKS][IFNAMSIZ];
    char ip6[AGGR_MAXLINKS][IFNAMSIZ];
    int w = 0;

    tr_setup_check(argc, code);
    memset(&req, 0, sizeof(req));
    req.cmd = tr_setup_cmd(code);
    tr_init(&req);
    req.key = aggr_key;
    tr_size = 0;
    Tr_nlinked = 0;
    memset(ip4, 0, sizeof(ip4));
    memset(ip6, 0, sizeof(ip6));

    Tr_spmux_fd = tr_open_report(TR_SPMUX_PATH);
    if (Tr_spmux_fd < 0)
        tr_setup_failed(code);
    if (!Tr_undo_registered) {
        atexit(tr_unlink_at_exit);
        Tr_undo_registered = 1;
    }

    if (code != TR_OPT_MOD) {
        w = tr_setup_groups(&req, argc, argv, code);
        for (int i = 0; i < tr_size; i++)
            req.muxid[i] = code == TR_OPT_REM ? 0 : Gmux_ids[i];
        tr_setup_iptest(&req, code, ip4, ip6);
    }
    req.count = static_cast<uint32_t>(tr_size);
    if (code == TR_OPT_SETUP || code == TR_OPT_MOD)
        tr_setup_options(&req, argc - w, argv + w, code);

    tr_ignore_sigint();
    if (tr_linkset_ioctl(Tr_spmux_fd, &req) < 0) {
        tr_perror(nullptr, "ioctl failed");
        tr_setup_failed(code);
    }
    if (req.error != 0) {
        fprintf(stderr, "%s: error received: %.*s\n", cmdname, AGGR_ERRSTRLEN, req.errstr);
        tr_setup_failed(code);
    }
    /* The links are the aggregation's now. */
    Tr_nlinked = 0;

    tr_setup_done(&req, code, ip4, ip6);
    lw_close(Tr_spmux_fd);
    Tr_spmux_fd = -1;
}

/*
 * Release.
 */

void tr_linkset_release(int argc, char **)
{
    aggr_req req;
    char name[LIFNAMSIZ];
    int ipfd, ip6fd, fd, n;

    if (argc > 0)
        tr_usage();
    /* Without an IP device the release still goes; only its unplumbing is left out. */
    ipfd = tr_open_report("/dev/ip");
    ip6fd = tr_open_report("/dev/ip6");
    tr_ignore_sigint();

    memset(&req, 0, sizeof(req));
    req.cmd = AGGR_IOC_SETUNAGGR;
    tr_init(&req);
    req.key = aggr_key;
    /* count 0: every link of the aggregation. */

    fd = tr_open_report(TR_SPMUX_PATH);
    if (fd < 0)
        exit(1);
    if (tr_linkset_ioctl(fd, &req) < 0) {
        tr_perror(nullptr, "ioctl failed");
        lw_close(fd);
        exit(1);
    }
    if (req.error != 0) {
        fprintf(stderr, "%s: release failed: %.*s\n", cmdname, AGGR_ERRSTRLEN, req.errstr);
        lw_close(fd);
        exit(1);
    }

    n = tr_nlinks(req.count);
    for (int i = 0; i < n; i++) {
        if (lw_ioctl(fd, I_PUNLINK, req.muxid[i]) < 0)
            tr_perror(nullptr, "PUNLINK failed");
    }
    /* Out of the multiplexor first, then off IP, by the names it reported. */
    for (int i = 0; i < n; i++) {
        if (tr_ifname(name, req.device[i], AGGR_DEVNAMELEN, req.instance[i]) != 0)
            continue;
        if (tr_ip_plumbed(ipfd, name))
            tr_unplumb(name, 0);
        if (tr_ip6_plumbed(ip6fd, name))
            tr_unplumb(name, 1);
    }

    lw_close(fd);
    if (ipfd >= 0)
        lw_close(ipfd);
    if (ip6fd >= 0)
        lw_close(ip6fd);
}
