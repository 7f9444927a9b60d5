/*
 * Head-instance mode: the displays of the drivers' replies, and the "-run"
 * sub-command of a configuration line.
 */
#include <errno.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <lwuser.h>

#include "aggcfg.h"
#include "aggcfg_byteorder.h"
#include "aggcfg_trunk.h"

// Prints the replies of the trunk drivers and runs the default configuration script for "-run".
// The displays receive the filled request, cap the entry count of the reply at the size of the
// array they read, and name devices by the shared tr_devname. tr_prconf asks the driver a second
// time for link states, and tr_prstats repeats its request while an interval is set. tr_cdisplay
// and tr_pdisplay keep a table heading from being printed again when several devices are shown in
// one run.
int tr_cdisplay;
struct trunk_conf_ent *conflist;

const char *const tr_policy_string[11] = {
    "NONE",
    "MAC ADDRESS",
    "ROUND ROBIN",
    "IP DESTINATION ADDRESS",
    "IP SOURCE and DESTINATION ADDRESSES",
    "TCP SOURCE PORT",
    "UDP SOURCE PORT",
    "TCP SOURCE and DESTINATION PORTS",
    "UDP SOURCE and DESTINATION PORTS",
    "IP SOURCE ADDRESS",
    "BAD",
};

// Indexed by tcf_model; tr_prconf maps values outside 1 to 6 to entry 0.
const char *const net_tr_model[8] = {
    "unknown", "znm-sbus", "znm-pci", "zna-sbus", "zna-pci", "znb-sbus", "znb-pci", "unknown",
};

// Writes no leading zeros, as in 8:0:20:1:2:3. text needs 18 bytes for the longest form and is
// returned so that the call can stand inside a printf.
char *tr_etherprn(const uint8_t *ea, char *text)
{
    sprintf(text, "%x:%x:%x:%x:%x:%x", ea[0], ea[1], ea[2], ea[3], ea[4], ea[5]);
    return text;
}

char *tr_inet_ntoa(const uint8_t *ia, char *text)
{
    sprintf(text, "%d.%d.%d.%d", ia[0], ia[1], ia[2], ia[3]);
    return text;
}

/* The probe addresses hold the first byte in the most significant position. */
static char *tr_ipprn(uint32_t addr, char *text)
{
    uint8_t ia[4];

    net32_put(ia, addr);
    return tr_inet_ntoa(ia, text);
}

void tr_prmembers(struct trunk_req *trp)
{
    if (trp->trq_links == 0)
        return;
    printf("\n%s trunk members:", tr_devname);
    /* A reply may claim more links than there are member slots. */
    int n = trp->trq_links > TR_MAXMEMBERS ? TR_MAXMEMBERS : trp->trq_links;
    for (int i = 0; i < n; i++) {
        if (trp->trq_members[i] == -1)
            continue;
        printf("\n    %s%d", tr_devname, trp->trq_members[i]);
        if (trp->trq_members[i] == trp->trq_inst)
            printf(" (head)");
    }
    printf("\n");
}

void tr_prlinks(struct trunk_req *trp)
{
    if (trp->trq_links == 0)
        return;
    printf("\nMaximum links set for device %s is %d\n", tr_devname, trp->trq_links);
    printf("\n");
}

// Prints the policy numbers from tpr_low to tpr_high with their names, so a range of 1 to 2 gives
// "1 (MAC ADDRESS)" and "2 (ROUND ROBIN)". A reply with a count below 2 prints nothing.
void tr_prpolicy(struct trunk_req *trp)
{
    if (trp->trq_count < 2)
        return;
    if (!tr_pdisplay) {
        printf("\n%-10.10s %-14.14s\n", "DEV Name", "Policy Type");
        printf("\n");
        tr_pdisplay = 1;
    }
    printf("%-10.10s ", tr_devname);
    printf("\n");
    unsigned low = trp->trq_data.trd_range.tpr_low;
    unsigned high = trp->trq_data.trd_range.tpr_high;
    // The bound of 5 also keeps the index inside tr_policy_string, however large the reported
    // upper end is.
    for (unsigned v = low; v <= high && v < 5; v++)
        printf("           %d (%s)\n", v, tr_policy_string[v]);
    printf("\n");
}

// Prints one row per probe with its link. The policy in the request selects the address columns,
// so the heading switch and the row switch have to be changed together.
void tr_prhash(struct trunk_req *trp)
{
    char name[TR_DEVNAMESZ + 12];
    char head[TR_DEVNAMESZ + 12];
    char a1[32];
    char a2[32];

    if (trp->trq_count == 0) {
        printf("tr_prhash : count is 0\n");
        return;
    }
    // The count comes from the reply, so it is held between 0 and the array size before it drives
    // the loop.
    int n = trp->trq_count > TR_MAXHASH ? TR_MAXHASH : trp->trq_count;
    if (n < 0)
        n = 0;
    int p = trp->trq_policy;

    printf("\n%-6.6s %-6.6s %-6.6s ", "Name", "head", "Policy");
    switch (p) {
    case TR_PROBE_MAC:
        printf("%-19.19s %-19.19s %-17.17s\n", "Dest MAC Address", "Our MAC Address",
               "Link to Transmit");
        break;
    case TR_PROBE_RR:
        printf("%-17.17s\n", "Link to Transmit");
        break;
    case TR_PROBE_IPDST:
        printf("%-19.19s %-17.17s\n", "Dest IP Address", "Link to Transmit");
        break;
    case TR_PROBE_IPSD:
        printf("%-19.19s %-19.19s %-17.17s\n", "Source IP Address", "Dest IP Address",
               "Link to Transmit");
        break;
    case TR_PROBE_TCPSRC:
        printf("%-19.19s %-17.17s\n", "TCP Source Port", "Link to Transmit");
        break;
    case TR_PROBE_UDPSRC:
        printf("%-19.19s %-17.17s\n", "UDP Source Port", "Link to Transmit");
        break;
    default:
        return;
    }
    printf("\n");
    snprintf(head, sizeof(head), "%s%d", tr_devname, trp->trq_inst);
    for (int i = 0; i < n; i++) {
        const struct trunk_hash_ent *he = &trp->trq_data.trd_hash[i];
        char pol[12];

        snprintf(name, sizeof(name), "%s%d", tr_devname, he->thr_link);
        snprintf(pol, sizeof(pol), "%d", p);
        printf("%-6s %-6s %-6s ", name, head, pol);
        switch (p) {
        case TR_PROBE_MAC:
            printf("%-19s ", tr_etherprn(he->thr_destmac, a1));
            printf("%-19s ", tr_etherprn(he->thr_ourmac, a2));
            break;
        case TR_PROBE_IPDST:
            printf("%-19s ", tr_ipprn(he->thr_dstip, a1));
            break;
        case TR_PROBE_IPSD:
            printf("%-19s ", tr_ipprn(he->thr_srcip, a1));
            printf("%-19s ", tr_ipprn(he->thr_dstip, a2));
            break;
        case TR_PROBE_TCPSRC:
        case TR_PROBE_UDPSRC:
            snprintf(a1, sizeof(a1), "%u", he->thr_port);
            printf("%-19s ", a1);
            break;
        default:
            break;
        }
        snprintf(a1, sizeof(a1), "%d", he->thr_link);
        printf("%-17s\n", a1);
    }
    printf("\n");
}

/* Orders the first n entries by ascending instance; a new entry goes first among equals. */
void tr_conf_init(struct trunk_conf_ent *out, const struct trunk_conf_ent *in, int n)
{
    // Inserts each entry into the sorted front part of out: instances 3, 1, 2 become 3, then 1 3,
    // then 1 2 3. out needs room for n entries and must not overlap in.
    for (int i = 0; i < n; i++) {
        int j = 0;
        while (j < i && out[j].tcf_inst < in[i].tcf_inst)
            j++;
        memmove(&out[j + 1], &out[j], (size_t)(i - j) * sizeof(out[0]));
        out[j] = in[i];
    }
}

// Works in two steps: the first reply is sorted into conflist, then a second request brings the
// link states, which are sorted into state. trp has to be the request that tr_setioctl fills,
// since the second reply is read from it; conflist is therefore copied before that call.
void tr_prconf(struct trunk_req *trp)
{
    /* The link states, ordered as conflist; kept like conflist until the next display. */
    static struct trunk_conf_ent *state;
    char name[TR_DEVNAMESZ + 12];
    char head[TR_DEVNAMESZ + 12];
    char pol[12];
    char mac[20];
    int n = trp->trq_count;

    if (n == 0)
        return;
    if (n < 0)
        fail(0, "no linkweave configuration");
    if (n > TR_MAXCONF)
        n = TR_MAXCONF;
    tr_zalloc((void **)&conflist, (size_t)n * sizeof(*conflist), 1);
    tr_conf_init(conflist, trp->trq_data.trd_conf, n);

    int members = 0;
    for (int i = 0; i < n; i++)
        if (conflist[i].tcf_member)
            members++;
    if (members == 0)
        return;

    if (!tr_setioctl(TR_CMD_LINKSTAT))
        return;
    tr_zalloc((void **)&state, (size_t)n * sizeof(*state), 1);
    // Row i below pairs conflist[i] with state[i], which holds only while both replies list the
    // same n instances.
    tr_conf_init(state, trp->trq_data.trd_conf, n);

    if (!tr_cdisplay) {
        printf("\n%-7.7s %-9.9s %-6.6s %-10.10s %-19.19s %-7.7s %-8.8s %s\n", "Name", "Head",
               "Policy", "DEV Type", "Original-Mac-Addr", "Speed", "Duplex", "Link");
        tr_cdisplay = 1;
    }
    printf("\n");
    for (int i = 0; i < n; i++) {
        const struct trunk_conf_ent *ce = &conflist[i];
        uint8_t ls = state[i].tcf_linkstate;
        const char *speed = " ";
        const char *duplex = " ";
        const char *link = "Down";

        if (!ce->tcf_member)
            continue;
        snprintf(name, sizeof(name), "%s%d", tr_devname, ce->tcf_inst);
        snprintf(head, sizeof(head), "%s%d", tr_devname, ce->tcf_head);
        // The policy is printed just on the head's own row; the other members get a blank.
        if (ce->tcf_inst == ce->tcf_head)
            snprintf(pol, sizeof(pol), "%d", ce->tcf_policy);
        else
            snprintf(pol, sizeof(pol), " ");
        if (ls & TR_LINK_UP) {
            link = "UP";
            // The faster flag wins, and a link that is up with neither flag shows 10. A link that
            // is down keeps blank speed and duplex.
            speed = (ls & TR_LINK_1000) ? "1000" : (ls & TR_LINK_100) ? "100" : "10";
            duplex = (ls & TR_LINK_FDX) ? "Full" : "Half";
        }
        int model = ce->tcf_model >= 1 && ce->tcf_model <= 6 ? ce->tcf_model : 0;
        printf("%-7s %-9s %-6s %-10s %-19s %-7s %-8s %s\n", name, head, pol, net_tr_model[model],
               tr_etherprn(ce->tcf_mac, mac), speed, duplex, link);
    }
    printf("\n");
}

// A percentage, 12.5 for 25 of 200. An empty total gives 0, so an idle interval does not divide by
// zero.
static double tr_share(uint64_t part, uint64_t total)
{
    return total == 0 ? 0.0 : (double)part / (double)total * 100.0;
}

/* One row of a link entry: the counters' increase since the previous sample. */
static void tr_prstatrow(const struct trunk_stats_ent *cur, const struct trunk_stats_ent *prev,
                         const uint64_t *sum)
{
    char name[TR_DEVNAMESZ + 12];
    // In the first sample prev is all zero, so the row shows the counters as they stand. The
    // printed increases are cut to 32 bits, while the shares use the full differences.
    uint64_t ipk = cur->tst_ipackets - prev->tst_ipackets;
    uint64_t opk = cur->tst_opackets - prev->tst_opackets;
    uint64_t rby = cur->tst_rbytes - prev->tst_rbytes;
    uint64_t oby = cur->tst_obytes - prev->tst_obytes;

    snprintf(name, sizeof(name), "%s%d", tr_devname, cur->tst_inst);
    if (stat_type == 2) {
        printf("%-6s", name);
        printf("%-12lu%-12lu", (unsigned long)(uint32_t)ipk, (unsigned long)(uint32_t)opk);
        printf("%-12lu%-12lu", (unsigned long)(uint32_t)rby, (unsigned long)(uint32_t)oby);
        printf("%8.2f%8.2f%8.2f%8.2f", tr_share(ipk, sum[0]), tr_share(opk, sum[1]),
               tr_share(rby, sum[2]), tr_share(oby, sum[3]));
        printf("\n");
        return;
    }
    printf("%-6s ", name);
    printf("%-12lu %-6lu ", (unsigned long)(uint32_t)ipk,
           (unsigned long)(uint32_t)(cur->tst_ierrors - prev->tst_ierrors));
    printf("%-12lu %-6lu ", (unsigned long)(uint32_t)opk,
           (unsigned long)(uint32_t)(cur->tst_oerrors - prev->tst_oerrors));
    printf("%-7lu %-6lu ", (unsigned long)(uint32_t)(cur->tst_collisions - prev->tst_collisions),
           (unsigned long)(uint32_t)(cur->tst_crc - prev->tst_crc));
    printf("%7.2f ", tr_share(ipk, sum[0]));
    printf("%7.2f", tr_share(opk, sum[1]));
    printf("\n");
}

/* What the throughput line of an interval display carries from one sample to the next. */
struct tr_thput {
    int tt_first;          /* no sample has been taken yet */
    uint64_t tt_peak;      /* the largest increase of one interval */
    uint64_t tt_lasttotal; /* bytes received and sent by the aggregation, last sample */
};

/* The throughput line from the aggregation's entry, once there is a peak to hold it against. */
static void tr_prthput(const struct trunk_stats_ent *agg, struct tr_thput *tt)
{
    uint64_t total = agg->tst_rbytes + agg->tst_obytes;
    if (tt->tt_lasttotal == 0)
        tt->tt_lasttotal = total;
    // The first sample just sets the base: total equals tt_lasttotal, and there is no increase to
    // show yet.
    if (total == tt->tt_lasttotal && tt->tt_first) {
        tt->tt_first = 0;
        return;
    }
    if (total < tt->tt_lasttotal) {
        /* The driver's counters were reset. */
        tt->tt_lasttotal = total;
        return;
    }
    uint64_t delta = total - tt->tt_lasttotal;
    tt->tt_lasttotal = total;
    // Raised before printing, so the current rate never exceeds the peak and the ratio stays at or
    // below 100.
    if (delta > tt->tt_peak)
        tt->tt_peak = delta;
    // Until bytes have moved the peak is 0, and the ratio below would be 0 divided by 0.
    if (tt->tt_peak == 0)
        return;
    // Bytes to megabits per second, with 1024 * 1024 bits to a megabit. An increase of 13107200
    // bytes in 10 seconds gives 10.00, and against a peak of 26214400 bytes the ratio is 50.00.
    // The caller makes sure that stat_interval is not 0.
    double cnew = (double)(delta * 8) / (double)(1024 * 1024) / stat_interval;
    double past = (double)(tt->tt_peak * 8) / (double)(1024 * 1024) / stat_interval;
    printf("%34.34s", "\n(Aggregate Throughput(Mb/sec):");
    printf("%9.2f", cnew);
    printf("%s", "(New Peak)");
    printf("%9.2f", past);
    printf("%s", "(Past Peak)");
    printf("%7.2f%s%s", cnew / past * 100.0, "%", "(New/Past))");
    printf("\n\n");
}

// Prints one sample and, with an interval set, keeps repeating the request and printing the
// increase since the sample before. The loop ends when a reply has no entries, and a refused
// repeat exits with status 1.
void tr_prstats(struct trunk_req *trp)
{
    static struct trunk_req prev; /* the previous sample; zero before the first */
    struct tr_thput tt = {1, 0, 0};

    // The static buffer would otherwise still hold the last sample of an earlier call.
    memset(&prev, 0, sizeof(prev));
    int n = trp->trq_count > TR_MAXSTATS ? TR_MAXSTATS : trp->trq_count;
    if (n <= 0)
        return;
    printf("\n");
    for (;;) {
        const struct trunk_stats_ent *cur = trp->trq_data.trd_stats;
        const struct trunk_stats_ent *old = prev.trq_data.trd_stats;
        uint64_t sum[4] = {0, 0, 0, 0};

        if (stat_type == 2)
            tr_prshead2();
        else
            tr_prshead1();
        printf("\n\n");
        // The totals have to be complete before a row is printed, since each share is taken from
        // them. The aggregation's own entry is left out, so the shares refer to the links alone.
        for (int i = 0; i < n; i++) {
            if (cur[i].tst_inst == TR_AGGREGATE)
                continue;
            sum[0] += cur[i].tst_ipackets - old[i].tst_ipackets;
            sum[1] += cur[i].tst_opackets - old[i].tst_opackets;
            sum[2] += cur[i].tst_rbytes - old[i].tst_rbytes;
            sum[3] += cur[i].tst_obytes - old[i].tst_obytes;
        }
        for (int i = 0; i < n; i++) {
            if (cur[i].tst_inst != TR_AGGREGATE) {
                tr_prstatrow(&cur[i], &old[i], sum);
                continue;
            }
            if (stat_interval != 0)
                tr_prthput(&cur[i], &tt);
        }
        if (stat_interval == 0) {
            printf("\n");
            return;
        }
        fflush(stdout);
        // Saved before tr_ioctl replaces the reply in trp. Entry i of the next sample is compared
        // with entry i of this copy.
        prev = *trp;
        /* A second at a time, so that an interrupt ends the display within a second. */
        for (int t = 0; t < stat_interval; t++) {
            lw_sleep(1);
            tr_abort_check();
        }
        tr_ioctl(trp);
        tr_abort_check();
        if (trp->trq_status != 0) {
            /* A refused repeat is reported like a refused request. */
            tr_errors(trp);
            tr_unregister();
            exit(1);
        }
        if (trp->trq_count <= 0)
            return;
        n = trp->trq_count > TR_MAXSTATS ? TR_MAXSTATS : trp->trq_count;
        printf("\n");
    }
}

/*
 * Does the default configuration file hold a line that runs "-run" again?
 * The shell would run that line, which runs this file once more, for ever.
 */
int tr_run_recurses(const char *path)
{
    char line[1024];
    FILE *fp = fopen(path, "r");

    if (fp == nullptr)
        return 0;
    int found = 0;
    while (!found && fgets(line, sizeof(line), fp) != nullptr) {
        // Shell comments are cut off first, so "# aggcfg -run" does not count as a match.
        char *hash = strchr(line, '#');
        if (hash != nullptr)
            *hash = '\0';
        char *save = nullptr;
        char *w1 = strtok_r(line, " \t\r\n;", &save);
        char *w2 = strtok_r(nullptr, " \t\r\n;", &save);
        // Just the first two words are looked at. The first may carry a path, hence the substring
        // test, and the semicolon among the separators lets "aggcfg -run;" match.
        if (w1 != nullptr && w2 != nullptr && strstr(w1, "aggcfg") != nullptr &&
            strstr(w2, "-run") != nullptr)
            found = 1;
    }
    fclose(fp);
    return found;
}

// Waits for the script to finish before returning. A file that would start itself again ends the
// command with status 1 instead.
void tr_run(const struct trunkcmd *, const char *)
{
    const char *path = TR_DEFAULT_CONF;
    char sh[] = "sh";
    char *argv[] = {sh, (char *)path, nullptr};
    pid_t pid;
    int status;

    fflush(stderr);
    if (tr_run_recurses(path)) {
        fprintf(stderr, "%s: %s runs -run again; not run\n", cmdname, path);
        exit(1);
    }
    /* The file is a real file and a shell script; its result is not examined. */
    fflush(stdout);
    // stdout has been flushed by now, so text printed so far comes out ahead of the script's own
    // output.
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) == 0) {
        // A signal can interrupt the wait, so it is repeated until the shell has ended.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
            ;
    }
    fflush(stderr);
    printf("\n\r");
}
