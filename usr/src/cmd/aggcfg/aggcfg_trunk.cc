/*
 * Head-instance mode: the command table, the option handlers that fill the
 * trunk request from the words, and the dispatch that runs it.
 */
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <lwuser.h>

#include "aggcfg.h"
#include "aggcfg_trunk.h"

// Turns the words of one command line into a single trunk request and hands it to the driver.
// tr_eachopt looks up each word in trunkcmds and calls its handler, and the handlers fill the
// shared request tr, the name tr_devname and the flags below. Words are taken from left to right,
// so a later one can overwrite what an earlier one stored. tr_verify_tr then checks the combined
// result before tr_exchange, or tr_release_unplumb for a release, takes over. tr_init_defaults has
// to run before any of this.
int Cmd_flag;
int Setupflag;
int Setflag_member;
int Setflag_links;
int Setconfig;
// Sets how strict tr_verify_tr is: 2 skips its checks, 1 enforces the link limits of the device
// type on a setup, and 0 insists on a member list where the type needs one.
int Special_flag;
int aggcfg_trunksize;
int aggcfg_memsize;
int aggcfg_head = -1;
char aggcfg_memlist[TR_MEMLISTSZ];
int stat_type = 1;
int stat_interval;
tr_postfunc_t trunk_postfunc;

static void tr_setup(const struct trunkcmd *, const char *);
static void tr_setdevice(const struct trunkcmd *, const char *);
static void tr_setlinks(const struct trunkcmd *, const char *);
static void tr_setmembers(const struct trunkcmd *, const char *);
static void tr_setpolicy(const struct trunkcmd *, const char *);
static void tr_setflag(const struct trunkcmd *, const char *);
static void tr_stats(const struct trunkcmd *, const char *);
static void tr_setstype(const struct trunkcmd *, const char *);
static void tr_setinterval(const struct trunkcmd *, const char *);
static void tr_release(const struct trunkcmd *, const char *);
static void tr_conf(const struct trunkcmd *, const char *);
static void tr_policy(const struct trunkcmd *, const char *);
static void tr_debug(const struct trunkcmd *, const char *);
static void tr_hash(const struct trunkcmd *, const char *);
static void tr_setmac(const struct trunkcmd *, const char *);
static void tr_setip(const struct trunkcmd *, const char *);
static void tr_settcp(const struct trunkcmd *, const char *);
static void tr_setudp(const struct trunkcmd *, const char *);
static void tr_setdrv(const struct trunkcmd *, const char *);

// An option row keeps the "=" in its text because tr_findcmd compares the key including that sign.
// Its command is 0 and it has no display, since it just adds to the request of a sub-command. The
// null row ends the searches and has to stay last.
const struct trunkcmd trunkcmds[] = {
    {"-setup", TR_CMD_SETUP, TR_ARG_NEXT, tr_setup, tr_prmembers, 0},
    {"device=", 0, TR_ARG_NONE, tr_setdevice, nullptr, 0},
    {"links=", 0, TR_ARG_NONE, tr_setlinks, nullptr, 0},
    {"members=", 0, TR_ARG_NONE, tr_setmembers, nullptr, 0},
    {"policy=", 0, TR_ARG_NONE, tr_setpolicy, nullptr, 0},
    {"flag=", 0, TR_ARG_NONE, tr_setflag, nullptr, 0},
    {"-stats", TR_CMD_STATS, TR_ARG_NEXT, tr_stats, tr_prstats, 0},
    {"type=", 0, TR_ARG_NONE, tr_setstype, nullptr, 0},
    {"interval=", 0, TR_ARG_NONE, tr_setinterval, nullptr, 0},
    {"-release", TR_CMD_RELEASE, TR_ARG_NEXT, tr_release, tr_ifdown, 0},
    {"-conf", TR_CMD_CONF, TR_ARG_NEXT_OR_ALL, tr_conf, tr_prconf, 1},
    {"-policy", TR_CMD_POLICY, TR_ARG_NEXT_OR_ALL, tr_policy, tr_prpolicy, 1},
    {"-check", TR_CMD_CHECK, TR_ARG_NEXT, tr_debug, nullptr, 1},
    {"-hash", TR_CMD_HASH, TR_ARG_NEXT, tr_hash, tr_prhash, 0},
    {"mac=", 0, TR_ARG_NONE, tr_setmac, nullptr, 0},
    {"ip=", 0, TR_ARG_NONE, tr_setip, nullptr, 0},
    {"tcp=", 0, TR_ARG_NONE, tr_settcp, nullptr, 0},
    {"udp=", 0, TR_ARG_NONE, tr_setudp, nullptr, 0},
    {"-run", TR_CMD_RUN, TR_ARG_NONE, tr_run, nullptr, 0},
    {"-setdrv", TR_CMD_SETDRV, TR_ARG_NEXT, tr_setdrv, tr_prlinks, 0},
    {nullptr, 0, 0, nullptr, nullptr, 0},
};

// After the member requirement come the minimum, default and maximum link counts. The searches
// stop at the null name, so new types go before it.
const struct trunk_type trunk_types[] = {
    {"zna", 1, 2, 4, 16},
    {"znb", 1, 2, 4, 16},
    {nullptr, 0, 0, 0, 0},
};

/* A word that does not fit the record's buffers is a usage error. */
[[noreturn]] static void tr_toolong(const char *word)
{
    fprintf(stderr, "word too long(%s)\n", word);
    tr_usage();
}

static void tr_setinst(int inst)
{
    tr.trq_inst = inst;
    tr_ppa = inst;
}

// Gives the handlers a known starting request. The sub-command flags, such as Setupflag and
// Special_flag, are not reset here.
void tr_init_defaults(void)
{
    strcpy(tr_devname, "zna");
    tr.trq_policy = 1;
    tr.trq_flag = 0;
    tr.trq_inst = 0;
    tr.trq_links = 0;
    tr.trq_cmd = 255;
    // -1 marks an unused slot, as 0 is a valid instance; tr_prmembers skips such slots.
    for (int i = 0; i < TR_MAXMEMBERS; i++)
        tr.trq_members[i] = -1;
    aggcfg_memsize = 0;
    aggcfg_trunksize = 0;
}

/*
 * Walks a value list.  Items are separated by ",", but the value's last
 * character is never a separator, so a trailing "," stays in the last item.
 * Returns 1 with the next item copied into item (and *lastp set for the last
 * one), or 0 when the list is used up.
 */
static int tr_nextitem(const char **cursor, const char *end, char *item, int *lastp)
{
    const char *p = *cursor;

    // After the last item the cursor stands at end + 1, which ends the walk here. An empty value,
    // with p equal to end, would still yield one empty item, so the callers refuse it beforehand.
    if (p == nullptr || p > end)
        return 0;
    const char *sep = p;
    // Stopping at end - 1 keeps the last character from being taken as a separator. For "0,1," the
    // first call returns "0", and the second stops on the final comma, treats it as the end and
    // returns "1,".
    while (sep < end - 1 && *sep != ',')
        sep++;
    int last = !(sep < end - 1 && *sep == ',');
    if (last)
        sep = end;
    size_t len = (size_t)(sep - p);
    if (len >= TR_ITEMSZ)
        tr_toolong(p);
    memcpy(item, p, len);
    item[len] = '\0';
    *lastp = last;
    *cursor = last ? end + 1 : sep + 1;
    return 1;
}

/* The invalid-item messages show the whole value, or the last item alone. */
static const char *tr_shown(const char *value, const char *item, int last)
{
    return last ? item : value;
}

// Fills the member slots from a comma list and records their number in aggcfg_memsize. An empty
// list, an odd count or more than TR_MAXMEMBERS items is refused.
void getmembers(const char *text)
{
    char item[TR_ITEMSZ];
    int count = 0;
    int last;

    if (text == nullptr || *text == '\0')
        fail(0, "getmembers: members not specified.\n");
    const char *cursor = text;
    const char *end = text + strlen(text);
    while (tr_nextitem(&cursor, end, item, &last)) {
        // Tested before the store, so a list of exactly TR_MAXMEMBERS items passes and one more is
        // refused before it is written behind the array.
        if (count == TR_MAXMEMBERS)
            fail(0, "getmembers:too many members %d(max %d)\n", count + 1, TR_MAXMEMBERS);
        /* Every item, the last included, names its instance whole. */
        tr.trq_members[count++] = getvalue(item);
    }
    if (count % 2 != 0)
        fail(0, "getmembers: invalid member count %d\n", count);
    tr_dup_members(count, tr.trq_members);
    // Clearing the count makes tr_check_head search the list instead of accepting an earlier
    // "links=". For "links=2 members=0,1" trq_links ends as 0, while aggcfg_trunksize and
    // aggcfg_memsize are both 2 and agree in tr_verify_tr.
    tr.trq_links = 0;
    aggcfg_memsize = count;
}

// Marks the line as a setup, which turns on the link and member checks of tr_verify_tr, and
// remembers the instance as the head that the member list has to contain.
static void tr_setup(const struct trunkcmd *tc, const char *value)
{
    Setupflag = 1;
    tr.trq_cmd = tc->tc_cmd;
    tr_setinst(getvalue(value));
    aggcfg_head = tr.trq_inst;
    trunk_postfunc = tc->tc_postfunc;
}

static void tr_setdevice(const struct trunkcmd *, const char *value)
{
    if (strlen(value) >= TR_DEVNAMESZ)
        tr_toolong(value);
    strcpy(tr_devname, value);
}

static void tr_setlinks(const struct trunkcmd *, const char *value)
{
    printf("tr_setlinks \n");
    tr.trq_links = (uint8_t)(getvalue(value) % 256);
    printf("tr_setlinks: tr_trsize is %d\n", tr.trq_links);
    // Kept apart from trq_links, because a later "members=" clears that field and tr_verify_tr
    // still has to compare the two counts.
    aggcfg_trunksize = tr.trq_links;
    Setflag_links = 1;
}

static void tr_setmembers(const struct trunkcmd *, const char *value)
{
    snprintf(aggcfg_memlist, sizeof(aggcfg_memlist), "%s", value);
    getmembers(value);
    Setflag_member = 1;
}

static void tr_setpolicy(const struct trunkcmd *, const char *value)
{
    tr.trq_policy = (uint8_t)(getvalue(value) % 256);
    if (tr.trq_policy < TR_MINPOLICY || tr.trq_policy > TR_MAXPOLICY)
        fail(0, "Incorrect Linkweave policy(%d) (policy numbers: %d - %d)\n", tr.trq_policy,
             TR_MINPOLICY, TR_MAXPOLICY);
}

static void tr_setflag(const struct trunkcmd *, const char *value)
{
    tr.trq_flag = (uint8_t)(getvalue(value) % 256);
    Special_flag = tr.trq_flag;
}

static void tr_stats(const struct trunkcmd *tc, const char *value)
{
    tr.trq_cmd = tc->tc_cmd;
    tr_setinst(getvalue(value));
    trunk_postfunc = tc->tc_postfunc;
}

static void tr_setstype(const struct trunkcmd *, const char *value)
{
    stat_type = getvalue(value);
    if (stat_type != 1 && stat_type != 2)
        fail(0, "Incorrect show statistics type(%d) (type numbers: 1, 2)", stat_type);
}

static void tr_setinterval(const struct trunkcmd *, const char *value)
{
    stat_interval = getvalue(value);
    // Zero means a single sample to tr_prstats, so an explicit "interval=0" becomes one second and
    // still repeats.
    if (stat_interval == 0) {
        fprintf(stderr, "interval defaulting to 1 second");
        stat_interval = 1;
    }
}

static void tr_release(const struct trunkcmd *tc, const char *value)
{
    tr.trq_cmd = tc->tc_cmd;
    tr_setinst(getvalue(value));
    trunk_postfunc = tc->tc_postfunc;
}

/* "-conf", "-policy" and "-check": queries that relax the sanity check. */
static void tr_query(const struct trunkcmd *tc, const char *value)
{
    // With 2 tr_verify_tr returns at once, so a query needs neither a known device name nor
    // members.
    Special_flag = 2;
    if (value != nullptr)
        tr_setinst(getvalue(value));
    tr.trq_cmd = tc->tc_cmd;
    trunk_postfunc = tc->tc_postfunc;
}

static void tr_conf(const struct trunkcmd *tc, const char *value)
{
    tr_query(tc, value);
}

static void tr_policy(const struct trunkcmd *tc, const char *value)
{
    tr_query(tc, value);
}

static void tr_debug(const struct trunkcmd *tc, const char *value)
{
    tr_query(tc, value);
}

// Sets defaults that "mac=", "ip=", "tcp=" and "udp=" replace with their own probe type and count.
// Those options have to follow "-hash" on the line, since this handler overwrites trq_policy and
// trq_links.
static void tr_hash(const struct trunkcmd *tc, const char *value)
{
    Special_flag = 2;
    tr.trq_cmd = tc->tc_cmd;
    /* One probe of round-robin type unless an address list follows. */
    tr.trq_policy = TR_PROBE_RR;
    tr.trq_links = 1;
    if (value != nullptr)
        tr_setinst(getvalue(value));
    trunk_postfunc = tc->tc_postfunc;
}

static void tr_setmac(const struct trunkcmd *, const char *value)
{
    char item[TR_ITEMSZ];
    int count = 0;
    int last;

    if (value == nullptr || *value == '\0')
        fail(0, "tr_setmac:mac address not specified.\n");
    const char *cursor = value;
    const char *end = value + strlen(value);
    while (tr_nextitem(&cursor, end, item, &last)) {
        if (count == TR_MAXHASH)
            fail(0, "tr_setmac:too many mac addresses%d(max %d)\n", count + 1, TR_MAXHASH);
        if (tr_ether_aton(tr.trq_data.trd_hash[count].thr_destmac, item) == nullptr)
            fail(0, "tr_setmac:invalid mac address(%s)\n", tr_shown(value, item, last));
        count++;
    }
    tr.trq_links = (uint8_t)count;
    tr.trq_policy = TR_PROBE_MAC;
}

static uint32_t tr_ipitem(const char *value, const char *text, const char *item, int last)
{
    uint32_t addr = tr_inet_addr(text);

    if (addr == 0xffffffffu)
        fail(0, "tr_setip: invalid ip(%s)\n", tr_shown(value, item, last));
    return addr;
}

static void tr_setip(const struct trunkcmd *, const char *value)
{
    char item[TR_ITEMSZ];
    int count = 0;
    int last;

    if (value == nullptr || *value == '\0')
        fail(0, "tr_setip:ip address not specified.\n");
    int pairs = strchr(value, '/') != nullptr;
    const char *cursor = value;
    const char *end = value + strlen(value);
    while (tr_nextitem(&cursor, end, item, &last)) {
        struct trunk_hash_ent *he;

        if (count == TR_MAXHASH)
            fail(0, "tr_setip:too many ip %d(max %d)\n", count + 1, TR_MAXHASH);
        he = &tr.trq_data.trd_hash[count];
        if (pairs) {
            char src[TR_ADDRSZ] = {0};
            char dst[TR_ADDRSZ] = {0};

            tr_get_sd_ip(item, src, dst);
            he->thr_srcip = tr_ipitem(value, src, item, last);
            he->thr_dstip = tr_ipitem(value, dst, item, last);
        } else {
            he->thr_dstip = tr_ipitem(value, item, item, last);
        }
        count++;
    }
    tr.trq_links = (uint8_t)count;
    tr.trq_policy = pairs ? TR_PROBE_IPSD : TR_PROBE_IPDST;
}

// Shared by "tcp=" and "udp=", which differ just in the probe type they set before the call.
static void tr_setport(const char *value)
{
    char item[TR_ITEMSZ];
    int count = 0;
    int last;

    if (value == nullptr || *value == '\0')
        fail(0, "tr_setport: port number not specified.\n");
    const char *cursor = value;
    const char *end = value + strlen(value);
    while (tr_nextitem(&cursor, end, item, &last)) {
        if (count == TR_MAXHASH)
            fail(0, "tr_setport:too many ports %d(max %d)\n", count + 1, TR_MAXHASH);
        tr.trq_data.trd_hash[count++].thr_port = (uint16_t)strtoul(item, nullptr, 10);
    }
    tr.trq_links = (uint8_t)count;
}

static void tr_settcp(const struct trunkcmd *, const char *value)
{
    tr.trq_policy = TR_PROBE_TCPSRC;
    tr_setport(value);
}

static void tr_setudp(const struct trunkcmd *, const char *value)
{
    tr.trq_policy = TR_PROBE_UDPSRC;
    tr_setport(value);
}

static void tr_setdrv(const struct trunkcmd *tc, const char *value)
{
    Setconfig = 1;
    tr_setinst(getvalue(value));
    tr.trq_cmd = tc->tc_cmd;
    trunk_postfunc = tc->tc_postfunc;
}

/*
 * The IPv4 text forms of inet_addr: one to four parts, each decimal, octal
 * (leading 0) or hexadecimal (leading 0x), the last part filling the
 * remaining bytes.  Invalid text gives all ones.
 */
uint32_t tr_inet_addr(const char *text)
{
    uint32_t parts[4];
    int nparts = 0;
    const char *p = text;

    if (p == nullptr)
        return 0xffffffffu;
    for (;;) {
        // Wider than the result, so that a part beyond 32 bits is caught by the range test below
        // before it can wrap.
        uint64_t val = 0;
        unsigned base = 10;
        int digits = 0;

        if (!isdigit((unsigned char)*p))
            return 0xffffffffu;
        // The leading 0 counts as a digit itself, so a plain "0" is a complete part.
        if (*p == '0') {
            p++;
            digits = 1;
            base = 8;
            if (*p == 'x' || *p == 'X') {
                p++;
                base = 16;
            }
        }
        for (;; p++) {
            unsigned d;

            if (isdigit((unsigned char)*p))
                d = (unsigned)(*p - '0');
            else if (base == 16 && isxdigit((unsigned char)*p))
                d = (unsigned)(tolower((unsigned char)*p) - 'a' + 10);
            else
                break;
            // An 8 or 9 in an octal part stops the scan here, and the test after the outer loop
            // then rejects the text, as with "08".
            if (d >= base)
                break;
            val = val * base + d;
            if (val > 0xffffffffu)
                return 0xffffffffu;
            digits++;
        }
        if (digits == 0)
            return 0xffffffffu;
        parts[nparts++] = (uint32_t)val;
        if (*p != '.')
            break;
        // A part followed by a dot fills one byte, so it may not exceed 255. The count test
        // refuses a fifth part before it could be stored behind parts[3].
        if (val > 255 || nparts == 4)
            return 0xffffffffu;
        p++;
    }
    if (*p != '\0' && !isspace((unsigned char)*p))
        return 0xffffffffu;

    // Limits of the last part, indexed by the number of parts before it: after one, two or three
    // leading bytes, 24, 16 or 8 bits are left.
    static const uint32_t lastmax[4] = {0xffffffffu, 0xffffffu, 0xffffu, 0xffu};
    uint32_t addr = 0;
    if (parts[nparts - 1] > lastmax[nparts - 1])
        return 0xffffffffu;
    // Leading parts go in from the top byte down. "10.1.2" gives 10 << 24, 1 << 16 and 2 in the
    // low 16 bits, that is 0x0a010002.
    for (int i = 0; i < nparts - 1; i++)
        addr |= parts[i] << (24 - 8 * i);
    return addr | parts[nparts - 1];
}

// Reads six hexadecimal groups separated by colons, of one or more digits each, and returns ea, or
// null on bad text. Groups are stored as they are read, so ea may be partly written when null
// comes back.
uint8_t *tr_ether_aton(uint8_t *ea, const char *text)
{
    const char *p = text;

    if (ea == nullptr || p == nullptr)
        return nullptr;
    while (isspace((unsigned char)*p))
        p++;
    for (int i = 0; i < 6; i++) {
        unsigned v = 0;
        int digits = 0;

        if (i > 0 && *p++ != ':')
            return nullptr;
        while (isxdigit((unsigned char)*p)) {
            unsigned d = isdigit((unsigned char)*p)
                             ? (unsigned)(*p - '0')
                             : (unsigned)(tolower((unsigned char)*p) - 'a' + 10);
            v = (v * 16 + d) % 256;
            digits++;
            p++;
        }
        if (digits == 0)
            return nullptr;
        ea[i] = (uint8_t)v;
    }
    return ea;
}

// Splits a pair at the first slash. Both buffers need TR_ADDRSZ bytes, and the caller has to zero
// src, because the text before the slash is copied without a terminator.
void tr_get_sd_ip(const char *text, char *src, char *dst)
{
    const char *slash = strchr(text, '/');

    if (slash == nullptr || slash[1] == '\0')
        fail(0, "tr_get_sd_ip:invalid ip\n");
    size_t slen = (size_t)(slash - text);
    if (slen >= TR_ADDRSZ || strlen(slash + 1) >= TR_ADDRSZ)
        tr_toolong(text);
    memcpy(src, text, slen);
    strcpy(dst, slash + 1);
}

// Tells whether the head is among the listed members. A link count in the request is accepted
// without a search, as with "links=" and no list.
int tr_check_head(void)
{
    if (tr.trq_links != 0)
        return 1;
    for (int i = 0; i < aggcfg_memsize && i < TR_MAXMEMBERS; i++)
        if (tr.trq_members[i] == aggcfg_head)
            return 1;
    return 0;
}

// Checks the collected options against the row of the device type and fills in counts that were
// left out. Returns 0 when the request may go on, or 1 after printing the reason; a head outside
// the member list goes to fail.
int tr_verify_tr(struct trunk_req *trp)
{
    const struct trunk_type *tt;

    if (Special_flag == 2)
        return 0;
    for (tt = trunk_types; tt->tt_name != nullptr; tt++)
        if (strcmp(tt->tt_name, tr_devname) == 0)
            break;
    if (tt->tt_name == nullptr) {
        fprintf(stderr, "%s: device %s not supported.\n", cmdname, tr_devname);
        return 1;
    }
    if (!Setupflag) {
        // A "-setdrv" without "links=" gets the type's maximum, so for zna trq_links becomes 16.
        // Other commands that are not setups pass with their counts unchanged.
        if (Setconfig && !Setflag_links &&
            (aggcfg_trunksize == 0 || aggcfg_trunksize > tt->tt_maxlinks)) {
            aggcfg_trunksize = tt->tt_maxlinks;
            trp->trq_links = (uint8_t)tt->tt_maxlinks;
        }
        return 0;
    }
    if (tt->tt_needmembers && !tr_check_head())
        fail(0, "head instance(%d) was not in members(%s)\n", aggcfg_head, aggcfg_memlist);
    if (aggcfg_trunksize == 0 && aggcfg_memsize == 0) {
        aggcfg_trunksize = aggcfg_memsize = tt->tt_deflinks;
        trp->trq_links = (uint8_t)tt->tt_deflinks;
    } else if (aggcfg_trunksize == 0) {
        // The missing count is taken from the other one: "members=0,1" alone gives 2 for both.
        // When both were given they have to be equal.
        aggcfg_trunksize = aggcfg_memsize;
    } else if (aggcfg_memsize == 0) {
        aggcfg_memsize = aggcfg_trunksize;
    } else if (aggcfg_trunksize != aggcfg_memsize) {
        fprintf(stderr, "Links specified (%d) does not match member count(%d)\n", aggcfg_trunksize,
                aggcfg_memsize);
        return 1;
    }
    if (Special_flag == 1 &&
        (aggcfg_trunksize < tt->tt_minlinks || aggcfg_trunksize > tt->tt_maxlinks)) {
        fprintf(stderr, "Invalid links(%d) specified on device %s(max %d/min %d links)\n",
                aggcfg_trunksize, tt->tt_name, tt->tt_maxlinks, tt->tt_minlinks);
        return 1;
    }
    // A count from "links=" satisfies tr_check_head, so this is where "-setup 0 links=2" without a
    // list is refused. With "flag=1" it passes.
    if (tt->tt_needmembers && !Setflag_member && Special_flag == 0) {
        fprintf(stderr, "members must be entered for device %s\n", tt->tt_name);
        return 1;
    }
    return 0;
}

// Runs one query on each device type in turn. A type that cannot be opened or registered is
// skipped, so the others are still shown. tr_devname is set first because the open and the
// displays both use it.
void tr_eachdev(const struct trunkcmd *tc)
{
    Ignore_err = 1;
    for (const struct trunk_type *tt = trunk_types; tt->tt_name != nullptr; tt++) {
        strcpy(tr_devname, tt->tt_name);
        tr_ppa = 0;
        if (tr_opendev(tr_ppa, tr_devname) != 0)
            continue;
        tr_attachdev(TR_MAXPPA);
        if (!tr_register()) {
            tr_closedev();
            continue;
        }
        if (tr_setioctl(tc->tc_cmd) && tc->tc_postfunc != nullptr)
            tc->tc_postfunc(&tr);
        tr_unregister();
        tr_closedev();
    }
}

// Handles a line of one word. "-conf" and "-policy" go to every device type and "-run" to its
// handler, while an option on its own, such as "links=2", has not set Cmd_flag and fails.
void tr_no_arg(const struct trunkcmd *tc, const char *value)
{
    tr.trq_inst = 0;
    tr_ppa = 0;
    ppa_use++;
    Cflag++;
    if (!Cmd_flag)
        fail(0, "tr_no_arg: No linkweave command specified.\n");
    if (tc->tc_alldev)
        tr_eachdev(tc);
    else
        tc->tc_func(tc, value);
}

/* Finds the row of a word; a keyword is matched by its text up to "=". */
static const struct trunkcmd *tr_findcmd(const char *word)
{
    char key[TR_DEVNAMESZ];

    if (word[0] == '-') {
        for (const struct trunkcmd *tc = trunkcmds; tc->tc_name != nullptr; tc++) {
            if (strcmp(tc->tc_name, word) == 0) {
                Cmd_flag = 1;
                return tc;
            }
        }
    } else {
        const char *eq = strchr(word, '=');
        if (eq == nullptr) {
            fprintf(stderr, "invalid argument(%s)\n", word);
            tr_usage();
        }
        // An option without a value stops here, so its handler gets at least one character after
        // the "=".
        if (eq[1] == '\0') {
            fprintf(stderr, "invalid sub-command(%s)\n", word);
            tr_usage();
        }
        // The key keeps the "=" to match the table: for "links=4" it is the 6 characters "links=".
        size_t len = (size_t)(eq - word) + 1;
        if (len >= sizeof(key))
            tr_toolong(word);
        memcpy(key, word, len);
        key[len] = '\0';
        for (const struct trunkcmd *tc = trunkcmds; tc->tc_name != nullptr; tc++)
            if (strcmp(tc->tc_name, key) == 0)
                return tc;
    }
    fprintf(stderr, "invalid sub-command (%s).\n", word);
    tr_usage();
}

// Interprets the whole line, checks the result and starts the request. Lines that begin with
// "-add", "-rem" or "-mod", and a "-release" of fewer than three words, return with nothing done.
void tr_eachopt(int argc, char **argv)
{
    if (argc < 1)
        return;
    if (strcmp(argv[0], "-add") == 0 || strcmp(argv[0], "-rem") == 0 ||
        strcmp(argv[0], "-mod") == 0)
        return;
    if (strcmp(argv[0], "-release") == 0 && argc < 3)
        return;

    for (int i = 0; i < argc; i++) {
        const struct trunkcmd *tc = tr_findcmd(argv[i]);
        const char *eq = strchr(argv[i], '=');

        // The next word is the value of this sub-command, and ++i keeps it from being looked up as
        // a word of its own. In "-conf 1" the 1 is consumed here, whereas "-conf" alone goes to
        // tr_no_arg.
        if (tc->tc_argmode == TR_ARG_NEXT ||
            (argc != 1 && eq == nullptr && tc->tc_argmode == TR_ARG_NEXT_OR_ALL)) {
            if (i + 1 >= argc) {
                fprintf(stderr, "%s:arguments required for sub-command %s\n", cmdname, tc->tc_name);
                tr_usage();
            }
            tc->tc_func(tc, argv[++i]);
        } else if (argc == 1) {
            tr_no_arg(tc, eq != nullptr ? eq + 1 : nullptr);
            return;
        } else if (eq != nullptr) {
            tc->tc_func(tc, eq + 1);
        }
        /* Otherwise "-run" among other words: accepted, nothing to do. */
    }

    if (!Cmd_flag)
        fail(0, "No linkweave sub-command specified.\n");
    if (trunk_postfunc == nullptr)
        tr_usage();
    if (tr_verify_tr(&tr)) {
        fprintf(stderr, "Sanity Check Failed on device %s%s\n", "/dev/", tr_devname);
        tr_usage();
    }
    // A release has had its device name checked above but leaves before the open, and tr_exchange
    // is not run for it.
    if (tr.trq_cmd == TR_CMD_RELEASE) {
        tr_release_unplumb(&tr);
        return;
    }
    if (tr_opendev(tr.trq_inst, tr_devname) != 0)
        fail(1, "open(): can't open %s%s", "/dev/", tr_devname);
    tr_exchange();
}
