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

void tr_linkset_stats(int argc, char **argv)
{
    /* By position in the reply, not by link name: 0 before the first pass. */
    static tr_linkstats prev[AGGR_MAXLINKS];
    static tr_linkstats cur[AGGR_MAXLINKS];
    aggr_conf_reply conf;
    char name[AGGR_DEVNAMELEN + 12];
    char module[AGGR_DEVNAMELEN + 1];
    tr_statsum sum;
    double thput = 0.0;
    double peak = 0.0;
    int have_prev = 0;
    int one_done = 0;
    int interval = 0;
    int type = 1;
    kstat_ctl_t *kc;
    int fd;

    for (int w = 0; w < argc; w++) {
        if (strncmp(argv[w], "interval=", 9) == 0) {
            interval = getvalue(argv[w] + 9);
        } else if (strncmp(argv[w], "type=", 5) == 0) {
            type = getvalue(argv[w] + 5);
        } else {
            fprintf(stderr, "%s: unrecognized option\n", cmdname);
            tr_usage();
        }
    }
    if (type != 2)
        type = 1;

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

    memset(prev, 0, sizeof(prev));
    memset(&sum, 0, sizeof(sum));
    for (;;) {
        int n = 0;

        memset(&conf, 0, sizeof(conf));
        conf.cmd = AGGR_IOC_GETCONF;
        tr_init(&conf);
        conf.key = aggr_key;
        conf.more = 1;
        if (tr_linkset_ioctl(fd, &conf) < 0) {
            tr_perror(nullptr, "ioctl failed");
            if (!one_done)
                exit(1);
        } else {
            n = tr_nlinks(conf.count);
        }
        if (n == 0) {
            /* Nothing to show: the first pass ends the command, a later one waits. */
            if (!one_done)
                exit(1);
            tr_stats_sleep(interval);
            continue;
        }

        if (type == 2)
            tr_prshead2();
        else
            tr_prshead1();
        for (int j = 0; j < n; j++) {
            memset(module, 0, sizeof(module));
            memcpy(module, conf.device[j], strnlen(conf.device[j], AGGR_DEVNAMELEN));
            tr_read_link(kc, module, conf.instance[j], &cur[j]);
            sum.ss_ipackets += cur[j].ls_ipackets - prev[j].ls_ipackets;
            sum.ss_opackets += cur[j].ls_opackets - prev[j].ls_opackets;
            sum.ss_rbytes += cur[j].ls_rbytes - prev[j].ls_rbytes;
            sum.ss_obytes += cur[j].ls_obytes - prev[j].ls_obytes;
        }
        if (interval != 0 && have_prev) {
            uint64_t mbits = ((sum.ss_obytes + sum.ss_rbytes) * 8) >> 20;

            thput = static_cast<double>(mbits / static_cast<uint64_t>(interval));
        }
        printf("\n");

        for (int j = 0; j < n; j++) {
            tr_linkname(name, sizeof(name), conf.device[j], AGGR_DEVNAMELEN, conf.instance[j]);
            tr_prstatrow(name, type, &cur[j], &prev[j], &sum);
            if (type == 1) {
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

        if (interval != 0) {
            if (thput != 0.0 && have_prev) {
                printf("%34.34s", "\n(Aggregate Throughput(Mb/sec):");
                printf("%9.2f", thput);
                printf("(New Peak)");
                printf("%9.2f", peak);
                printf("(Past Peak)");
                printf("%7.2f", peak == 0.0 ? 100.0 : thput / peak * 100.0);
                printf("%s(New/Past))\n", "%");
            }
            fflush(stdout);
            if (peak < thput)
                peak = thput;
            have_prev = 1;
        }

        memset(&sum, 0, sizeof(sum));
        one_done = 1;
        printf("\n");
        if (interval == 0)
            break;
        tr_stats_sleep(interval);
    }
    kstat_close(kc);
    lw_close(fd);
}
