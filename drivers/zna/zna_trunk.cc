/*
 * zna, znb: the trunks the driver forms itself and the TRUNK_IOC requests
 * that configure and query them.
 *
 * A trunk is headed by one instance, which holds the member list, the policy
 * and the flag; every member (the head included) points back at its head.
 * Every function here runs with zn_lock held.
 */
#include <stdarg.h>
#include <stdio.h>

#include <sys/byteorder.h>
#include <sys/cmn_err.h>
#include <sys/ddi.h>

#include "zna.h"

namespace ZN_DRIVER
{

/* Bits of zq_refuse and zq_nak, one per command code. */
int zn_cmdbit(uint8_t cmd)
{
    // The result is a bit number for the 1u << shift in zn_trunk_ioc, so it has to stay below 32.
    // The first six codes serve as their own bit number; the others are mapped to 7 and up. Codes
    // not listed here share bit 11, so one mask bit covers all unknown requests.
    switch (cmd) {
    case TR_CMD_SETUP:
    case TR_CMD_RELEASE:
    case TR_CMD_CONF:
    case TR_CMD_STATS:
    case TR_CMD_HASH:
    case TR_CMD_POLICY:
        return cmd;
    case TR_CMD_SETDRV:
        return 7;
    case TR_CMD_REGISTER:
        return 8;
    case TR_CMD_UNREGISTER:
        return 9;
    case TR_CMD_LINKSTAT:
        return 10;
    default:
        return 11;
    }
}

static struct zn_inst *zn_lookup(struct zn_drv *zd, int inst)
{
    // The range test comes before the array access because the number comes straight from a
    // request. It also turns -1, the mark for no trunk, into a null result. A slot within range
    // can be empty, so a request's number needs the null check in either case.
    if (inst < 0 || inst >= ZN_MAXINST)
        return nullptr;
    return zd->zn_inst[inst];
}

/* Appends one zero-ended text to the error texts of a refusal. */
static void zn_addtext(struct trunk_req *rq, const char *text, size_t len)
{
    // trq_count doubles as the write position: it counts the bytes used so far, ending zeros
    // included. Adding "ab" and then "c" stores the first at offset 0 with count 3, and the second
    // at offset 3 with count 5.
    size_t off = (size_t)rq->trq_count;

    // A text that does not fit together with its zero byte is dropped whole and the count stays as
    // it was, so the reply never holds a half text. A shorter text added afterwards may still fit.
    if (off + len + 1 > TR_DATASIZE)
        return;
    memcpy(rq->trq_data.trd_text + off, text, len);
    rq->trq_data.trd_text[off + len] = '\0';
    rq->trq_count = (int32_t)(off + len + 1);
}

/* Refuses a request: status 1 and the texts, each ended by a zero byte. */
static void zn_refuse(struct trunk_req *rq, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
static void zn_refuse(struct trunk_req *rq, const char *fmt, ...)
{
    char text[ZN_TEXTSZ];
    va_list ap;

    // This wipes the request's data area before the text is formatted, so an argument must not
    // point into trq_data. Plain numbers such as trq_inst are passed by value and survive.
    memset(&rq->trq_data, 0, sizeof(rq->trq_data));
    rq->trq_count = 0;
    rq->trq_status = 1;
    va_start(ap, fmt);
    int len = vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    if (len < 0)
        len = 0;
    // vsnprintf returns the length the whole text would have had, which can exceed the buffer, so
    // the stored length is measured again. A longer text goes out cut to ZN_TEXTSZ - 1 characters.
    zn_addtext(rq, text, strnlen(text, sizeof(text)));
}

/* A refusal a test asked for: the texts of the errtext option, or one of ours. */
static void zn_refuse_quirk(struct zn_drv *zd, struct zn_inst *zi, struct trunk_req *rq)
{
    const char *p = zi->zi_quirks.zq_errtext;

    if (*p == '\0') {
        zn_refuse(rq, "%s%d: request %d refused", zd->zn_name, zi->zi_inst, rq->trq_cmd);
        return;
    }
    memset(&rq->trq_data, 0, sizeof(rq->trq_data));
    rq->trq_count = 0;
    rq->trq_status = 1;
    // Splits the option at each bar and adds the pieces in order. "a|b" becomes two texts with a
    // count of 4; "a||b" keeps the empty piece between the bars and gives 5. The last piece has no
    // bar after it and ends the loop.
    for (;;) {
        const char *bar = strchr(p, '|');
        size_t len = bar != nullptr ? (size_t)(bar - p) : strlen(p);

        zn_addtext(rq, p, len);
        if (bar == nullptr)
            break;
        p = bar + 1;
    }
}

static void zn_leave_trunk(struct zn_drv *zd, struct zn_inst *head)
{
    // The head is in its own member list, so this loop also frees the head. It has to run before
    // zi_nmembers is cleared, since that count bounds it. Old entries stay in zi_members but are
    // out of reach once the count is 0.
    for (int i = 0; i < head->zi_nmembers; i++) {
        struct zn_inst *m = zn_lookup(zd, head->zi_members[i]);
        if (m != nullptr)
            m->zi_head = -1;
    }
    head->zi_nmembers = 0;
    head->zi_policy = 0;
    head->zi_flag = 0;
}

/* The head of a trunk, or none (with the refusal written) when inst heads none. */
static struct zn_inst *zn_trunk_head(struct zn_drv *zd, struct trunk_req *rq)
{
    struct zn_inst *head = zn_lookup(zd, rq->trq_inst);

    if (head == nullptr) {
        zn_refuse(rq, "%s%d: no such instance", zd->zn_name, rq->trq_inst);
        return nullptr;
    }
    // A head points at itself, a plain member points at another instance, and an instance outside
    // any trunk holds -1, so one comparison sorts out all three. Callers return at once on null,
    // which leaves the refusal written here as the reply.
    if (head->zi_head != head->zi_inst || head->zi_nmembers == 0) {
        zn_refuse(rq, "%s%d: not the head of a trunk", zd->zn_name, rq->trq_inst);
        return nullptr;
    }
    return head;
}

static void zn_setup(struct zn_drv *zd, struct zn_inst *zi, struct trunk_req *rq)
{
    // All checks are made on this local list before any instance is touched, so a refused setup
    // leaves every instance as it was. The head is the instance named in the request; zi is the
    // stream's own instance and supplies just the test option at the end.
    int list[ZN_MAXLINKS];
    int n = 0;
    int headinst = rq->trq_inst;
    struct zn_inst *head = zn_lookup(zd, headinst);

    if (head == nullptr) {
        zn_refuse(rq, "%s%d: no such instance", zd->zn_name, headinst);
        return;
    }
    if (rq->trq_policy < TR_MINPOLICY || rq->trq_policy > TR_MAXPOLICY) {
        zn_refuse(rq, "%s: policy %d not supported (%d - %d)", zd->zn_name, rq->trq_policy,
                  TR_MINPOLICY, TR_MAXPOLICY);
        return;
    }
    // Unused slots hold -1 and may lie anywhere: members 2, -1, 3 give the list 2, 3. The order is
    // kept and later decides which index zn_pick maps to which link.
    for (int i = 0; i < TR_MAXMEMBERS; i++)
        if (rq->trq_members[i] != -1)
            list[n++] = rq->trq_members[i];
    if (n == 0) {
        /* A links count without members: the head and the instances after it. */
        if (rq->trq_links > ZN_MAXLINKS) {
            zn_refuse(rq, "%s: %d links is more than %d", zd->zn_name, rq->trq_links, ZN_MAXLINKS);
            return;
        }
        // With head 4 and a links count of 2 the list becomes 4, 5. Whether those instances exist
        // is found out by the loop further down.
        for (n = 0; n < rq->trq_links; n++)
            list[n] = headinst + n;
    }
    // This also catches a request with neither members nor a links count, where n is still 0. The
    // upper limit belongs to the head and can be changed with TR_CMD_SETDRV.
    if (n < 2 || n > head->zi_maxlinks) {
        zn_refuse(rq, "%s%d: a trunk has 2 to %d links, not %d", zd->zn_name, headinst,
                  head->zi_maxlinks, n);
        return;
    }
    int has_head = 0;
    for (int i = 0; i < n; i++) {
        struct zn_inst *m = zn_lookup(zd, list[i]);

        if (m == nullptr) {
            zn_refuse(rq, "%s%d: no such instance", zd->zn_name, list[i]);
            return;
        }
        if (m->zi_head != -1) {
            zn_refuse(rq, "%s%d: already in the trunk of %s%d", zd->zn_name, list[i], zd->zn_name,
                      m->zi_head);
            return;
        }
        // Duplicates need their own search: zi_head is not set until the whole list has passed, so
        // the test above cannot notice an instance listed twice.
        for (int j = 0; j < i; j++) {
            if (list[j] == list[i]) {
                zn_refuse(rq, "%s%d: given twice", zd->zn_name, list[i]);
                return;
            }
        }
        if (list[i] == headinst)
            has_head = 1;
    }
    // The head must be a member because zn_trunk_head recognises it by its zi_head pointing at
    // itself, which is set for listed instances alone.
    if (!has_head) {
        zn_refuse(rq, "%s%d: the head is not a member", zd->zn_name, headinst);
        return;
    }

    // From here on nothing can fail. Each lookup succeeded in the checks above and zn_lock is
    // still held, so the results need no null test.
    for (int i = 0; i < n; i++) {
        zn_lookup(zd, list[i])->zi_head = headinst;
        head->zi_members[i] = list[i];
    }
    head->zi_nmembers = n;
    head->zi_policy = rq->trq_policy;
    head->zi_flag = rq->trq_flag;
    // Round robin starts again at the first candidate, whatever an earlier trunk of this head left
    // in the counter.
    head->zi_rr = 0;

    // The reply carries the list really used, packed to the front with -1 behind it, so a caller
    // that gave just a count learns the members.
    rq->trq_links = (uint8_t)n;
    for (int i = 0; i < TR_MAXMEMBERS; i++)
        rq->trq_members[i] = i < n ? list[i] : -1;
    if (zi->zi_quirks.zq_setuplinks >= 0)
        rq->trq_links = (uint8_t)zi->zi_quirks.zq_setuplinks;
}

static void zn_release(struct zn_drv *zd, struct trunk_req *rq)
{
    struct zn_inst *head = zn_trunk_head(zd, rq);

    if (head != nullptr)
        zn_leave_trunk(zd, head);
}

static uint8_t zn_linkstate(struct zn_inst *zi)
{
    uint8_t ls = 0;

    // Without a wire or carrier the state is 0, with no speed or duplex bits either.
    if (zi->zi_ep == nullptr || !lwbe_carrier(zi->zi_ep))
        return 0;
    ls |= TR_LINK_UP;
    if (!zi->zi_quirks.zq_halfduplex)
        ls |= TR_LINK_FDX;
    uint64_t speed = lwbe_speed(zi->zi_ep);
    // The speed bits are classes, not exact rates: 2500 is reported as TR_LINK_1000, and anything
    // under 100 sets no speed bit.
    if (speed >= 1000)
        ls |= TR_LINK_1000;
    else if (speed >= 100)
        ls |= TR_LINK_100;
    return ls;
}

/* Configuration entries of every instance, in the order they attached. */
static void zn_conf(struct zn_drv *zd, struct trunk_req *rq, int linkstate)
{
    int n = 0;

    memset(&rq->trq_data, 0, sizeof(rq->trq_data));
    // zn_order holds instance numbers, not pointers. The instance named in the request plays no
    // part, and entries beyond TR_MAXCONF are left out, so the count tells how many were written.
    for (int k = 0; k < zd->zn_ninst && n < TR_MAXCONF; k++) {
        struct zn_inst *zi = zn_lookup(zd, zd->zn_order[k]);
        if (zi == NULL)
            continue;
        struct trunk_conf_ent *ce = &rq->trq_data.trd_conf[n++];

        memcpy(ce->tcf_mac, zi->zi_mac, ZN_ADDRL);
        ce->tcf_inst = zi->zi_inst;
        ce->tcf_model = zd->zn_model;
        ce->tcf_member = zi->zi_head != -1;
        ce->tcf_head = zi->zi_head;
        // The policy is kept at the head alone, so a member's entry fetches it from there. Outside
        // a trunk the field keeps the zero from the memset, as tcf_linkstate does for a plain
        // TR_CMD_CONF.
        if (zi->zi_head != -1)
            ce->tcf_policy = zn_lookup(zd, zi->zi_head)->zi_policy;
        if (linkstate)
            ce->tcf_linkstate = zn_linkstate(zi);
    }
    rq->trq_count = n;
}

static void zn_statent(struct trunk_stats_ent *se, int inst, const struct zn_counters *c)
{
    se->tst_inst = inst;
    se->tst_ipackets = c->zc_ipackets;
    se->tst_ierrors = c->zc_ierrors;
    se->tst_opackets = c->zc_opackets;
    se->tst_oerrors = c->zc_oerrors;
    se->tst_collisions = c->zc_collisions;
    se->tst_crc = c->zc_crc;
    se->tst_rbytes = c->zc_rbytes;
    se->tst_obytes = c->zc_obytes;
}

/* One entry per member, then the aggregate entry: the members' sums. */
static void zn_stats(struct zn_drv *zd, struct zn_inst *zi, struct trunk_req *rq)
{
    struct zn_inst *head = zn_trunk_head(zd, rq);
    struct zn_counters sum;
    int n = 0;

    if (head == nullptr)
        return;
    memset(&rq->trq_data, 0, sizeof(rq->trq_data));
    memset(&sum, 0, sizeof(sum));
    for (int i = 0; i < head->zi_nmembers; i++) {
        struct zn_inst *m = zn_lookup(zd, head->zi_members[i]);
        const struct zn_counters *c = &m->zi_cnt;

        zn_statent(&rq->trq_data.trd_stats[n++], m->zi_inst, c);
        sum.zc_ipackets += c->zc_ipackets;
        sum.zc_ierrors += c->zc_ierrors;
        sum.zc_opackets += c->zc_opackets;
        sum.zc_oerrors += c->zc_oerrors;
        sum.zc_collisions += c->zc_collisions;
        sum.zc_crc += c->zc_crc;
        sum.zc_rbytes += c->zc_rbytes;
        sum.zc_obytes += c->zc_obytes;
    }
    // The aggregate follows the last member: a trunk of two fills entries 0 and 1, puts the sums
    // in entry 2 and reports a count of 3.
    zn_statent(&rq->trq_data.trd_stats[n++], TR_AGGREGATE, &sum);
    rq->trq_count = n;
    // Just the reported count is replaced; the entries stay as written. A negative option value
    // leaves the true count.
    if (zi->zi_quirks.zq_statcount >= 0)
        rq->trq_count = zi->zi_quirks.zq_statcount;
}

static uint32_t zn_fold(uint32_t v)
{
    // The low byte becomes the XOR of all four bytes, so every part of an address influences the
    // link. 0x0a000001 gives 0x0a0a0a0b, whose low byte is 0x0a ^ 0x01. The upper bits are not
    // masked off and take part when the number of links is no power of two.
    return (v >> 24) ^ (v >> 16) ^ (v >> 8) ^ v;
}

/* The member of a trunk that a flow with these fields goes to. */
static struct zn_inst *zn_pick(struct zn_drv *zd, struct zn_inst *head, const uint8_t *dmac,
                               uint32_t src, uint32_t dst)
{
    struct zn_inst *up[ZN_MAXLINKS];
    int n = 0;
    uint32_t h = 0;

    /* Links with carrier carry the traffic; without any, all of them are candidates. */
    for (int i = 0; i < head->zi_nmembers; i++) {
        struct zn_inst *m = zn_lookup(zd, head->zi_members[i]);
        if (m->zi_ep != nullptr && lwbe_carrier(m->zi_ep))
            up[n++] = m;
    }
    // This also keeps n from being 0 in the modulo below, given a head with at least one member;
    // zn_setup accepts no fewer than two.
    if (n == 0) {
        for (int i = 0; i < head->zi_nmembers; i++)
            up[n++] = zn_lookup(zd, head->zi_members[i]);
    }
    switch (head->zi_policy) {
    case 1:
        for (int i = 0; i < ZN_ADDRL; i++)
            h ^= dmac[i];
        break;
    case 2:
        // The counter moves on with each call, so a TR_CMD_HASH query under this policy shifts the
        // link of the next frame too.
        h = head->zi_rr++;
        break;
    case 3:
        h = zn_fold(dst);
        break;
    default:
        // The XOR is the same with source and destination swapped, so both directions of a flow
        // map to the same index. Equal or zero addresses give 0, the first candidate.
        h = zn_fold(src ^ dst);
        break;
    }
    // With h = 7 and three candidates the index is 1. When a link gains or loses carrier n
    // changes, and existing flows may move to another member.
    return up[h % (uint32_t)n];
}

static void zn_hash(struct zn_drv *zd, struct zn_inst *zi, struct trunk_req *rq)
{
    struct zn_inst *head = zn_trunk_head(zd, rq);

    if (head == nullptr)
        return;
    // For this request trq_links is the number of entries to resolve. The answers go into the same
    // entries the addresses are read from, so the data area must not be cleared first as it is for
    // statistics.
    int n = rq->trq_links > TR_MAXHASH ? TR_MAXHASH : rq->trq_links;
    for (int i = 0; i < n; i++) {
        struct trunk_hash_ent *he = &rq->trq_data.trd_hash[i];
        struct zn_inst *m = zn_pick(zd, head, he->thr_destmac, he->thr_srcip, he->thr_dstip);

        memcpy(he->thr_ourmac, m->zi_mac, ZN_ADDRL);
        he->thr_link = m->zi_inst;
    }
    rq->trq_count = n;
    if (zi->zi_quirks.zq_hashcount >= 0)
        rq->trq_count = zi->zi_quirks.zq_hashcount;
    if (zi->zi_quirks.zq_hashtype >= 0)
        rq->trq_policy = (uint8_t)zi->zi_quirks.zq_hashtype;
}

struct zn_inst *zn_trunk_txlink(struct zn_drv *zd, struct zn_inst *zi, const uint8_t *frame,
                                size_t len)
{
    // An instance outside a trunk sends on its own link. A member of a trunk, head or not, has its
    // frames spread over the whole trunk.
    if (zi->zi_head == -1)
        return zi;
    struct zn_inst *head = zn_lookup(zd, zi->zi_head);
    uint32_t src = 0;
    uint32_t dst = 0;

    /* IPv4 addresses of an IPv4 frame, for the IP policies. */
    if (len >= 34 && frame[12] == 0x08 && frame[13] == 0x00) {
        // The offsets are the 14-byte Ethernet header plus 12 and 16 bytes into the IPv4 header,
        // and 34 is both headers without options. Other frames, VLAN-tagged ones included, keep
        // zero addresses and go to the first candidate under the IP policies.
        src = be32_get(frame + 26);
        dst = be32_get(frame + 30);
    }
    return zn_pick(zd, head, frame, src, dst);
}

int zn_trunk_ioc(struct zn_drv *zd, struct zn_str *zs, struct trunk_req *rq)
{
    struct zn_inst *zi = zs->zs_inst;
    // Two instances matter here: the test options come from the stream's instance, while trq_inst
    // names the one the request is about. A refusal still returns 0 and is seen in trq_status; a
    // nonzero return comes from zq_nak alone.
    uint32_t bit = 1u << zn_cmdbit(rq->trq_cmd);

    if (zi->zi_quirks.zq_trace &&
        (rq->trq_cmd == TR_CMD_REGISTER || rq->trq_cmd == TR_CMD_UNREGISTER))
        cmn_err(CE_CONT, "%s%d: TRUNK_IOC %d\n", zd->zn_name, zi->zi_inst, rq->trq_cmd);
    else if (zi->zi_quirks.zq_trace)
        cmn_err(CE_CONT, "%s%d: TRUNK_IOC %d for %s%d\n", zd->zn_name, zi->zi_inst, rq->trq_cmd,
                zd->zn_name, rq->trq_inst);

    // This is tested before zq_refuse and wins when both bits are set. Either way the request is
    // not carried out, so trunks and registration stay unchanged.
    if (zi->zi_quirks.zq_nak & bit)
        return EIO;
    if (zi->zi_quirks.zq_refuse & bit) {
        zn_refuse_quirk(zd, zi, rq);
        return 0;
    }
    // Success is assumed first; zn_refuse sets the status to 1 if a handler turns the request
    // down.
    rq->trq_status = 0;
    switch (rq->trq_cmd) {
    case TR_CMD_REGISTER:
        // The registration counts even when it is not confirmed. Confirming means overwriting
        // trq_inst in the reply with TR_REGISTERED.
        zs->zs_registered = 1;
        if (zd->zn_confirm && !zi->zi_quirks.zq_noconfirm)
            rq->trq_inst = TR_REGISTERED;
        break;
    case TR_CMD_UNREGISTER:
        /* Also after a registration the caller did not see confirmed. */
        zs->zs_registered = 0;
        break;
    case TR_CMD_SETUP:
        zn_setup(zd, zi, rq);
        break;
    case TR_CMD_RELEASE:
        zn_release(zd, rq);
        break;
    case TR_CMD_CONF:
        zn_conf(zd, rq, 0);
        break;
    case TR_CMD_LINKSTAT:
        zn_conf(zd, rq, 1);
        break;
    case TR_CMD_STATS:
        zn_stats(zd, zi, rq);
        break;
    case TR_CMD_HASH:
        zn_hash(zd, zi, rq);
        break;
    case TR_CMD_POLICY:
        // The range reported comes from the options of the stream's instance, not from the limits
        // zn_setup checks, so the two can differ.
        rq->trq_count = 2;
        rq->trq_data.trd_range.tpr_low = (uint8_t)zi->zi_quirks.zq_polmin;
        rq->trq_data.trd_range.tpr_high = (uint8_t)zi->zi_quirks.zq_polmax;
        break;
    case TR_CMD_SETDRV: {
        struct zn_inst *target = zn_lookup(zd, rq->trq_inst);

        if (target == nullptr) {
            zn_refuse(rq, "%s%d: no such instance", zd->zn_name, rq->trq_inst);
            break;
        }
        if (rq->trq_links < 2 || rq->trq_links > ZN_MAXLINKS) {
            zn_refuse(rq, "%s%d: maximum links %d not in 2 - %d", zd->zn_name, rq->trq_inst,
                      rq->trq_links, ZN_MAXLINKS);
            break;
        }
        // The new limit is consulted by later setups of this head; a trunk already formed keeps
        // its members.
        target->zi_maxlinks = rq->trq_links;
        break;
    }
    default:
        zn_refuse(rq, "%s: unknown request %d", zd->zn_name, rq->trq_cmd);
        break;
    }
    return 0;
}

} /* namespace ZN_DRIVER */
