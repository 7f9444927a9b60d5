/*
 * aggcfg: the command front end.
 *
 * One invocation runs one command line (or, through -run, one file of them).
 * The front end decides whether the words name a key-mode aggregation of
 * spmux or a head-instance trunk of the older drivers, parses the key-mode
 * sub-command and its key, and calls the sub-command's handler.  It also owns
 * the usage text, the version banner and the defaults every key-mode request
 * starts from.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <lwuser.h>

#include "aggcfg.h"
#include "aggcfg_byteorder.h"

const char *cmdname = "aggcfg";
int tr_device_no = TR_MODE_UNDECIDED;
int cmd_arg_index = 0;
int aggr_key = 0;
int tr_members[AGGR_MAXLINKS];
int tr_size = 0;
int Gmux_ids[AGGR_MAXLINKS];

/* How a key-mode sub-command word takes its key. */
enum tr_keyuse {
    TR_KEY_REQUIRED, /* missing: "key not specified" */
    TR_KEY_OPTIONAL, /* missing: the handler gets no words and says what is missing */
    TR_KEY_NONE,     /* the word stands alone */
    TR_KEY_NEVER,    /* the words after the sub-command go to the handler as they are */
};

struct tr_cmd_opt {
    const char *to_word;
    enum tr_keyuse to_key;
};

/* Searched in this order, exactly; the index is the sub-command code (tr_opt). */
static const struct tr_cmd_opt tr_cmd_opts[TR_NOPTS] = {
    {"-setup", TR_KEY_REQUIRED}, {"-stats", TR_KEY_REQUIRED}, {"-release", TR_KEY_REQUIRED},
    {"-conf", TR_KEY_NEVER},     {"-run", TR_KEY_NONE},       {"-policy", TR_KEY_NONE},
    {"-hash", TR_KEY_REQUIRED},  {"-add", TR_KEY_OPTIONAL},   {"-rem", TR_KEY_OPTIONAL},
    {"-mod", TR_KEY_OPTIONAL},
};

#ifndef AGGCFG_NO_MAIN
int main(int argc, char **argv)
{
    if (argc > 0 && argv[0] != nullptr)
        cmdname = argv[0];
    if (argc < 2)
        tr_usage();
    if (strstr(argv[1], "-version") != nullptr) {
        printf("%s version v1.17", cmdname);
        exit(0);
    }
    if (strstr(argv[1], "-run") != nullptr)
        tr_run(argc - 1, argv + 1);
    else
        tr_process_args(argc - 1, argv + 1);
    return 0;
}
#endif

/*
 * The emulated machine's architecture name, always terminated.  Both the
 * mode decision and the usage text need it, and neither can go on without.
 */
static void tr_arch(char *arch)
{
    memset(arch, 0, TR_ARCHLEN);
    if (lw_sysinfo(SI_ARCHITECTURE, arch, TR_ARCHLEN) < 0) {
        fprintf(stderr, "%s: can not find system information\n", cmdname);
        exit(1);
    }
    arch[TR_ARCHLEN - 1] = '\0';
}

void tr_process_args(int argc, char **argv)
{
    if (argc < 1)
        tr_usage();
    tr_device_no = tr_which_device(argc, argv);
    switch (tr_device_no) {
    case TR_MODE_HEAD:
        tr_init_defaults();
        tr_eachopt(argc, argv);
        break;
    case TR_MODE_KEY:
        tr_linkset_eachopt(argc, argv);
        break;
    default:
        /*
         * Neither mode is named: show the head-instance trunks first.  That
         * parser returns at once for the words only key mode knows.
         */
        tr_eachopt(argc, argv);
        tr_linkset_eachopt(argc, argv);
        break;
    }
}

/*
 * A device= word names the mode by its driver; a word that mentions lacp
 * exists only in key mode; -stats and -hash are head-instance words when
 * their key is followed by a device= word.
 */
int tr_which_device(int argc, char **argv)
{
    char arch[TR_ARCHLEN];
    int result = TR_MODE_UNDECIDED;

    tr_arch(arch);
    if (strstr(arch, TR_ARCH_KEYONLY) != nullptr)
        return TR_MODE_KEY;

    for (int i = 0; i < argc; i++) {
        const char *word = argv[i];
        int left = argc - i;

        if (strstr(word, "device=") != nullptr) {
            const char *drv = strchr(word, '=') + 1;
            int want =
                strcmp(drv, "zna") == 0 || strcmp(drv, "znb") == 0 ? TR_MODE_HEAD : TR_MODE_KEY;

            if (result != TR_MODE_UNDECIDED && result != want) {
                printf("%s: syntax mismatch\n", cmdname);
                fflush(stdout);
                tr_usage();
            }
            result = want;
        }
        if (strstr(word, "lacp") != nullptr)
            return TR_MODE_KEY;
        if (strstr(word, "-stats") != nullptr) {
            if (left == 2)
                return TR_MODE_KEY;
            if (left > 2) {
                if (strstr(argv[i + 2], "device=") == nullptr)
                    return TR_MODE_KEY;
                result = TR_MODE_HEAD;
            }
        }
        if (strstr(word, "-hash") != nullptr) {
            if (left < 3)
                tr_usage();
            if (strstr(argv[i + 2], "device=") == nullptr)
                return TR_MODE_KEY;
            result = TR_MODE_HEAD;
        }
    }
    return result;
}

void tr_linkset_eachopt(int argc, char **argv)
{
    const struct tr_cmd_opt *opt = nullptr;
    int nwords;
    char **words;

    if ((strcmp(argv[0], "-run") == 0 || strcmp(argv[0], "-policy") == 0) && argc > 1) {
        fprintf(stderr, "%s: unrecognized command option\n", cmdname);
        tr_usage();
    }
    for (int i = 0; i < TR_NOPTS; i++) {
        if (strcmp(argv[0], tr_cmd_opts[i].to_word) == 0) {
            cmd_arg_index = i;
            opt = &tr_cmd_opts[i];
            break;
        }
    }
    if (opt == nullptr)
        tr_usage();

    if (argc == 1 || opt->to_key == TR_KEY_NEVER) {
        if (opt->to_key == TR_KEY_REQUIRED) {
            fprintf(stderr, "%s: key not specified\n", cmdname);
            tr_usage();
        }
        nwords = argc - 1;
        words = argv + 1;
    } else {
        aggr_key = getvalue(argv[1]);
        nwords = argc - 2;
        words = argv + 2;
    }

    switch (cmd_arg_index) {
    case TR_OPT_SETUP:
    case TR_OPT_ADD:
    case TR_OPT_REM:
    case TR_OPT_MOD:
        tr_linkset_setup(nwords, words, cmd_arg_index);
        break;
    case TR_OPT_STATS:
        tr_linkset_stats(nwords, words);
        break;
    case TR_OPT_RELEASE:
        tr_linkset_release(nwords, words);
        break;
    case TR_OPT_CONF:
        tr_linkset_conf(nwords, words);
        break;
    case TR_OPT_RUN:
        tr_linkset_run();
        break;
    case TR_OPT_POLICY:
        tr_linkset_policy();
        break;
    case TR_OPT_HASH:
        tr_linkset_hash(nwords, words);
        break;
    }
}

/* A "-run" met among key-mode words (a line of a file): nothing to do. */
void tr_linkset_run(void) {}

void tr_usage(void)
{
    char arch[TR_ARCHLEN];
    int sparc;

    tr_arch(arch);
    sparc = strstr(arch, TR_ARCH_SPARC) != nullptr;

    fprintf(stderr, "Usage: ");
    fprintf(stderr,
            "\t%s -setup <key> device=<dev1> members=<instance,...>\n"
            "\t\t[ { device=<dev2> members=<instnace,...> }... ]\n"
            "\t\t[ policy=<policy-no> ]\n"
            "\t\t[ mac=<a:b:c:d:e:f> ]\n"
            "\t\t[ lacp=<A|a|P|p|O|o> [ ptimer=<0|1> ] ]\n",
            cmdname);
    if (sparc)
        fprintf(stderr,
                "\t%s -setup <head-inst> device=<zna | znb> members=<instance,...>\n"
                "\t\t[ policy=<policy-no> ]\n\n",
                cmdname);
    else
        fprintf(stderr, "\n");
    fprintf(stderr, "\t%s -stats <key>\n\t\t[ type=<1|2> ] [ interval=<number> ]\n", cmdname);
    if (sparc)
        fprintf(stderr,
                "\t%s -stats <head-inst> device=<zna | znb>\n"
                "\t\t[ type=<1|2> ] [ interval=<number> ]\n\n",
                cmdname);
    else
        fprintf(stderr, "\n");
    fprintf(stderr, "\t%s -release <key>\n", cmdname);
    if (sparc)
        fprintf(stderr, "\t%s -release <head-inst> device=<zna | znb>\n\n", cmdname);
    else
        fprintf(stderr, "\n");
    fprintf(stderr,
            "\t%s -add <key>\n"
            "\t\tdevice=<dev1> members=<instance,...>\n"
            "\t\t[ { device=dev2> members=<instnace,...> }... ]\n\n",
            cmdname);
    fprintf(stderr,
            "\t%s -rem <key>\n"
            "\t\tdevice=<dev1> members=<instance,...>\n"
            "\t\t[ { device=<dev2> members=<instnace,...> }... ]\n\n",
            cmdname);
    fprintf(stderr,
            "\t%s -mod <key>\n"
            "\t\t[ policy=<policy-no> ]\n"
            "\t\t[ lacp=<A|a|P|p|O|o> ] [ ptimer=<0|1> ]\n\n",
            cmdname);
    fprintf(stderr, "\t%s -conf [ <lacp> ]\n", cmdname);
    fprintf(stderr, "\t%s -conf\n\n", cmdname);
    fprintf(stderr, "\t%s -run [ <file> ]\n", cmdname);
    fprintf(stderr, "\t%s -run\n\n", cmdname);
    fprintf(stderr, "\t%s -policy\n\n", cmdname);
    fprintf(stderr,
            "\t%s -hash <key>\n"
            "\t\t{ [ mac=dest-mac-address> ] |\n"
            "\t\t[ ip=dest-ip-address ] |\n"
            "\t\t[ ip=src-ip-addr/dest-ip-addr ] }\n",
            cmdname);
    if (sparc)
        fprintf(stderr,
                "\t%s -hash <head-inst> device=<znb | zna>\n"
                "\t\t{ [ mac=dest-mac-address> ] |\n"
                "\t\t[ ip=dest-ip-address ] |\n"
                "\t\t[ ip=src-ip-addr/dest-ip-addr ] }\n",
                cmdname);
    exit(1);
}

/*
 * Request defaults.  The four records share their first 368 bytes (the
 * GETHASH record leaves instance[] and device[] uninterpreted there), so the
 * part every sub-command fills is written at the offsets of aggr_req; the
 * rest at the offsets of the sub-command's own record.  Native byte order,
 * as the driver on the same machine reads it.
 */
static_assert(offsetof(aggr_conf_reply, instance) == offsetof(aggr_req, instance));
static_assert(offsetof(aggr_conf_reply, device) == offsetof(aggr_req, device));
static_assert(offsetof(aggr_lacp_reply, instance) == offsetof(aggr_req, instance));
static_assert(offsetof(aggr_lacp_reply, device) == offsetof(aggr_req, device));
static_assert(offsetof(aggr_hash_reply, unused1) == offsetof(aggr_req, instance));
static_assert(sizeof(aggr_hash_reply::unused1) ==
              offsetof(aggr_req, muxid) - offsetof(aggr_req, instance));

void tr_init(void *req)
{
    char *rec = static_cast<char *>(req);
    int32_t cmd = (int32_t)rec_get32(rec, offsetof(aggr_req, cmd));

    rec_put32(rec, offsetof(aggr_req, version), AGGR_VERSION);
    rec_put32(rec, offsetof(aggr_req, key), AGGR_UNSET);
    memset(rec + offsetof(aggr_req, name), 0, AGGR_NAMELEN);
    rec_put32(rec, offsetof(aggr_req, count), 0);
    for (int i = 0; i < AGGR_MAXLINKS; i++) {
        rec_put32(rec, offsetof(aggr_req, instance) + i * sizeof(int32_t), AGGR_UNSET);
        rec[offsetof(aggr_req, device) + i * AGGR_DEVNAMELEN] = '\0';
    }

    switch (cmd) {
    case AGGR_IOC_SETAGGR:
    case AGGR_IOC_ADDAGGR:
    case AGGR_IOC_REMAGGR:
    case AGGR_IOC_MODAGGR:
    case AGGR_IOC_SETUNAGGR:
        memset(rec + offsetof(aggr_req, mac), 0, sizeof(aggr_req::mac));
        rec_put16(rec, offsetof(aggr_req, sys_priority), AGGR_SYSPRI_UNSET);
        rec_put32(rec, offsetof(aggr_req, policy), AGGR_UNSET);
        rec_put32(rec, offsetof(aggr_req, lacp_mode), AGGR_UNSET);
        rec_put32(rec, offsetof(aggr_req, reserved), AGGR_UNSET);
        rec_put32(rec, offsetof(aggr_req, periodic_timer), AGGR_UNSET);
        rec_put16(rec, offsetof(aggr_req, error), 0);
        break;
    case AGGR_IOC_GETCONF:
        rec_put32(rec, offsetof(aggr_conf_reply, policy), AGGR_UNSET);
        memset(rec + offsetof(aggr_conf_reply, mac), 0, sizeof(aggr_conf_reply::mac));
        memset(rec + offsetof(aggr_conf_reply, link_mac), 0, sizeof(aggr_conf_reply::link_mac));
        rec_put32(rec, offsetof(aggr_conf_reply, more), 0);
        break;
    case AGGR_IOC_GETLACP:
        rec_put32(rec, offsetof(aggr_lacp_reply, lacp_mode), AGGR_LACP_OFF);
        break;
    case AGGR_IOC_GETHASH:
        memset(rec + offsetof(aggr_hash_reply, src_mac), 0, sizeof(aggr_hash_reply::src_mac));
        memset(rec + offsetof(aggr_hash_reply, dst_mac), 0, sizeof(aggr_hash_reply::dst_mac));
        /* The family and the two bytes after it; the address is the caller's. */
        memset(rec + offsetof(aggr_hash_reply, src_addr), 0, 4);
        memset(rec + offsetof(aggr_hash_reply, dst_addr), 0, 4);
        rec_put32(rec, offsetof(aggr_hash_reply, link), 0);
        rec[offsetof(aggr_hash_reply, link_name)] = '\0';
        break;
    default:
        break;
    }
}
