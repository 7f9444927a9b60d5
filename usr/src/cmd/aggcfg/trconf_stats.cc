/*
 * aggcfg key mode: the statistics display (-stats <key> [type=] [interval=]).
 *
 * spmux is asked only for the links of the aggregation (GETCONF by key);
 * their counters come from the kernel statistics of each link's driver,
 * named after the link.  With an interval the display repeats until the
 * process is ended from outside; each pass after the first shows the
 * counters' increase since the last one.
 */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <lwuser.h>

#include "aggcfg.h"
#include "trconf.h"

/* The counters of one link, as last read. */
struct tr_linkstats {
    uint64_t ls_ipackets;
    uint64_t ls_opackets;
    uint64_t ls_rbytes;
    uint64_t ls_obytes;
    uint32_t ls_ierrors;
    uint32_t ls_oerrors;
    uint32_t ls_collisions;
    uint32_t ls_crc;
};

/* Sums over the links of one pass of the four counters that make the shares. */
struct tr_statsum {
    uint64_t ss_ipackets;
    uint64_t ss_opackets;
    uint64_t ss_rbytes;
    uint64_t ss_obytes;
};

kstat_named_t *get_kstat_val(kstat_ctl_t *kc, const char *module, int instance, const char *name)
{
    char ksname[KSTAT_STRLEN];
    kstat_named_t *kn;
    kstat_t *ksp;

    snprintf(ksname, sizeof(ksname), "%s%d", module, instance);
    ksp = kstat_lookup(kc, module, instance, ksname);
    if (ksp == nullptr) {
        tr_perror(nullptr, "kstat lookup failed");
        kstat_close(kc);
        exit(1);
    }
    if (kstat_read(kc, ksp, nullptr) == -1) {
        tr_perror(nullptr, "kstat read failed");
        kstat_close(kc);
        return nullptr;
    }
    kn = static_cast<kstat_named_t *>(kstat_data_lookup(ksp, name));
    if (kn == nullptr) {
        fprintf(stderr, "%s: kstat %s has no %s\n", cmdname, ksname, name);
        kstat_close(kc);
        return nullptr;
    }
    return kn;
}

/*
 * A statistic every link must have.  Without it the display cannot go on,
 * and ends as a failed lookup does (get_kstat_val has said why).
 */
static kstat_named_t *tr_kstat_must(kstat_ctl_t *kc, const char *module, int instance,
                                    const char *name)
{
    kstat_named_t *kn = get_kstat_val(kc, module, instance, name);

    if (kn == nullptr)
        exit(1);
    return kn;
}

static void tr_read_link(kstat_ctl_t *kc, const char *module, int instance, tr_linkstats *ls)
{
    ls->ls_ipackets = tr_kstat_must(kc, module, instance, "ipackets64")->value.ui64;
    ls->ls_ierrors = tr_kstat_must(kc, module, instance, "ierrors")->value.ui32;
    ls->ls_opackets = tr_kstat_must(kc, module, instance, "opackets64")->value.ui64;
    ls->ls_oerrors = tr_kstat_must(kc, module, instance, "oerrors")->value.ui32;
    /* These drivers count no collisions and need not name the statistic. */
    if (strstr(module, "znk") != nullptr)
        ls->ls_collisions = 0;
    else
        ls->ls_collisions = tr_kstat_must(kc, module, instance, "collisions")->value.ui32;
    ls->ls_crc = tr_kstat_must(kc, module, instance, "crc_err")->value.ui32;
    ls->ls_rbytes = tr_kstat_must(kc, module, instance, "rbytes64")->value.ui64;
    ls->ls_obytes = tr_kstat_must(kc, module, instance, "obytes64")->value.ui64;
}

static double tr_share(uint64_t part, uint64_t sum)
{
    return sum == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(sum) * 100.0;
}

static void tr_prstatrow(const char *name, int type, const tr_linkstats *cur,
                         const tr_linkstats *prev, const tr_statsum *sum)
{
    uint64_t ipk = cur->ls_ipackets - prev->ls_ipackets;
    uint64_t opk = cur->ls_opackets - prev->ls_opackets;
    uint64_t rby = cur->ls_rbytes - prev->ls_rbytes;
    uint64_t oby = cur->ls_obytes - prev->ls_obytes;

    if (type == 2) {
        printf("%-6s", name);
        printf("%-11llu %-11llu %-11llu %-14llu", static_cast<unsigned long long>(ipk),
               static_cast<unsigned long long>(opk), static_cast<unsigned long long>(rby),
               static_cast<unsigned long long>(oby));
        printf("%-8.2f", tr_share(ipk, sum->ss_ipackets));
        printf("%-7.2f", tr_share(opk, sum->ss_opackets));
        printf("%-8.2f", tr_share(rby, sum->ss_rbytes));
        printf("%-8.2f", tr_share(oby, sum->ss_obytes));
        return;
    }
    printf("%-7s", name);
    printf("%-12llu %-6lu %-12llu %-7lu", static_cast<unsigned long long>(ipk),
           static_cast<unsigned long>(static_cast<uint32_t>(cur->ls_ierrors - prev->ls_ierrors)),
           static_cast<unsigned long long>(opk),
           static_cast<unsigned long>(static_cast<uint32_t>(cur->ls_oerrors - prev->ls_oerrors)));
    printf("%-7d %-8d", static_cast<int>(cur->ls_collisions - prev->ls_collisions),
           static_cast<int>(cur->ls_crc - prev->ls_crc));
    printf("%-8.2f", tr_share(ipk, sum->ss_ipackets));
    printf("%-8.2f", tr_share(opk, sum->ss_opackets));
}

/*
 * The wait between two passes.  A machine that cannot be waited on is gone
 * (its requests fail too): the display ends instead of repeating at once,
 * for ever.
 */
static void tr_stats_sleep(int interval)
{
    if (lw_sleep(static_cast<unsigned>(interval)) != 0) {
        tr_perror(nullptr, "sleep failed");
        exit(1);
    }
}

/* What the display is asked for, and what it carries from one pass to the next. */
struct tr_statsrun {
    int sr_interval; /* seconds between passes; 0: one pass */
    int sr_type;     /* 1 or 2: which columns */
    /* By position in the reply, not by link name: 0 before the first pass. */
    tr_linkstats sr_prev[AGGR_MAXLINKS];
    tr_linkstats sr_cur[AGGR_MAXLINKS];
    double sr_thput; /* Mb/s of the last pass that had one before it */
    double sr_peak;
    int sr_have_prev; /* a pass of an interval display has been shown */
    int sr_one_done;  /* a pass has been shown */
};

/* interval=N and type=N; anything else is the command's usage. */
static void tr_stats_args(int argc, char **argv, tr_statsrun *sr)
{
    sr->sr_interval = 0;
    sr->sr_type = 1;
    for (int w = 0; w < argc; w++) {
        if (strncmp(argv[w], "interval=", 9) == 0) {
            sr->sr_interval = getvalue(argv[w] + 9);
        } else if (strncmp(argv[w], "type=", 5) == 0) {
            sr->sr_type = getvalue(argv[w] + 5);
        } else {
            fprintf(stderr, "%s: unrecognized option\n", cmdname);
            tr_usage();
        }
    }
    if (sr->sr_type != 2)
        sr->sr_type = 1;
}

/*
 * The links of the aggregation into *conf; their number, 0 when there is
 * none or spmux refused.  Before the first pass either ends the command.
 */
static int tr_stats_links(int fd, const tr_statsrun *sr, aggr_conf_reply *conf)
{
    int n = 0;

    memset(conf, 0, sizeof(*conf));
    conf->cmd = AGGR_IOC_GETCONF;
    tr_init(conf);
    conf->key = aggr_key;
    conf->more = 1;
    if (tr_linkset_ioctl(fd, conf) < 0) {
        tr_perror(nullptr, "ioctl failed");
        if (!sr->sr_one_done)
            exit(1);
    } else {
        n = tr_nlinks(conf->count);
    }
    if (n == 0 && !sr->sr_one_done)
        exit(1);
    return n;
}

/* The line after the rows of an interval display: this pass against the peak so far. */
static void tr_stats_thput(tr_statsrun *sr)
{
    if (sr->sr_thput != 0.0 && sr->sr_have_prev) {
        printf("%34.34s", "\n(Aggregate Throughput(Mb/sec):");
        printf("%9.2f", sr->sr_thput);
        printf("(New Peak)");
        printf("%9.2f", sr->sr_peak);
        printf("(Past Peak)");
        printf("%7.2f", sr->sr_peak == 0.0 ? 100.0 : sr->sr_thput / sr->sr_peak * 100.0);
        printf("%s(New/Past))\n", "%");
    }
    fflush(stdout);
    if (sr->sr_peak < sr->sr_thput)
        sr->sr_peak = sr->sr_thput;
    sr->sr_have_prev = 1;
}

/* One pass over the n links of conf: read, show each row, remember for the next. */
static void tr_stats_pass(kstat_ctl_t *kc, const aggr_conf_reply *conf, int n, tr_statsrun *sr)
{
    char name[AGGR_DEVNAMELEN + 12];
    char module[AGGR_DEVNAMELEN + 1];
    tr_linkstats *prev = sr->sr_prev, *cur = sr->sr_cur;
    tr_statsum sum;

    memset(&sum, 0, sizeof(sum));
    if (sr->sr_type == 2)
        tr_prshead2();
    else
        tr_prshead1();
    for (int j = 0; j < n; j++) {
        memset(module, 0, sizeof(module));
        memcpy(module, conf->device[j], strnlen(conf->device[j], AGGR_DEVNAMELEN));
        tr_read_link(kc, module, conf->instance[j], &cur[j]);
        sum.ss_ipackets += cur[j].ls_ipackets - prev[j].ls_ipackets;
        sum.ss_opackets += cur[j].ls_opackets - prev[j].ls_opackets;
        sum.ss_rbytes += cur[j].ls_rbytes - prev[j].ls_rbytes;
        sum.ss_obytes += cur[j].ls_obytes - prev[j].ls_obytes;
    }
    if (sr->sr_interval != 0 && sr->sr_have_prev) {
        uint64_t mbits = ((sum.ss_obytes + sum.ss_rbytes) * 8) >> 20;

        sr->sr_thput = static_cast<double>(mbits / static_cast<uint64_t>(sr->sr_interval));
    }
    printf("\n");

    for (int j = 0; j < n; j++) {
        tr_linkname(name, sizeof(name), conf->device[j], AGGR_DEVNAMELEN, conf->instance[j]);
        tr_prstatrow(name, sr->sr_type, &cur[j], &prev[j], &sum);
        if (sr->sr_type == 1) {
            prev[j].ls_ierrors = cur[j].ls_ierrors;
            prev[j].ls_oerrors = cur[j].ls_oerrors;
            prev[j].ls_collisions = cur[j].ls_collisions;
            prev[j].ls_crc = cur[j].ls_crc;
        }
        prev[j].ls_ipackets = cur[j].ls_ipackets;
        prev[j].ls_opackets = cur[j].ls_opackets;
        prev[j].ls_rbytes = cur[j].ls_rbytes;
        prev[j].ls_obytes = cur[j].ls_obytes;
        printf("\n");
    }
}

void tr_linkset_stats(int argc, char **argv)
{
    static tr_statsrun sr;
    aggr_conf_reply conf;
    kstat_ctl_t *kc;
    int fd;

    memset(&sr, 0, sizeof(sr));
    tr_stats_args(argc, argv, &sr);
    kc = kstat_open();
    if (kc == nullptr) {
        tr_perror(nullptr, "kstat open failed");
        return;
    }
    fd = tr_open_report(TR_SPMUX_PATH);
    if (fd < 0) {
        kstat_close(kc);
        exit(1);
    }
    for (;;) {
        int n = tr_stats_links(fd, &sr, &conf);

        /* Nothing to show after the first pass: wait for the next. */
        if (n > 0) {
            tr_stats_pass(kc, &conf, n, &sr);
            if (sr.sr_interval != 0)
                tr_stats_thput(&sr);
            sr.sr_one_done = 1;
            printf("\n");
        }
        if (sr.sr_interval == 0)
            break;
        tr_stats_sleep(sr.sr_interval);
    }
    kstat_close(kc);
    lw_close(fd);
}
