/*
 * linkset receive delivery: the upper streams registered by SAP and by
 * multicast address, and linkset_get_str, which hands a received frame to
 * them through the rx_deliver operation of the aggregation's first link.
 */
#include <string.h>

#include <sys/cmn_err.h>
#include <sys/kmem.h>
#include <sys/ddi.h>
#include <sys/strsun.h>

#include "linkset_impl.h"

/* Deliveries collected on the stack; more than this take a no-sleep array. */
enum { LINKSET_RX_BATCH = 32 };

static const uint8_t Ether_broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

int linkseti_sap_class(uint32_t sap)
{
    switch (sap) {
    case LINKSET_SAP_IP:
        return 0;
    case LINKSET_SAP_IPV6:
        return 1;
    case LINKSET_SAP_ARP:
        return 2;
    case LINKSET_SAP_0200:
        return 3;
    case LINKSET_SAP_RARP:
        return 4;
    default:
        return 5;
    }
}

/* IEEE 802.3 CRC-32 of the address, reflected; the bucket is its top 8 bits. */
uint32_t linkseti_crc32_mchash(const uint8_t *addr)
{
    uint32_t crc = 0xffffffffu;

    for (int i = 0; i < 6; i++) {
        crc ^= addr[i];
        for (int b = 0; b < 8; b++)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return (~crc) >> 24;
}

/* Frees the SAP lists and the multicast table of a record being freed. */
void linkseti_free_registries(linkset_t *lsp)
{
    for (int c = 0; c < LINKSET_NSAPCLASS; c++) {
        while (lsp->sap_lists[c] != NULL) {
            linkset_sapreg_t *r = lsp->sap_lists[c];
            lsp->sap_lists[c] = r->next;
            kmem_free(r, sizeof(*r));
        }
    }
    if (lsp->mc_table == NULL)
        return;
    for (int b = 0; b < LINKSET_MC_NBUCKETS; b++) {
        linkset_mcbucket_t *bp = &lsp->mc_table[b];
        if (bp->addrs == NULL)
            continue;
        for (uint32_t i = 0; i < bp->count; i++) {
            while (bp->addrs[i].regs != NULL) {
                linkset_mcreg_t *r = bp->addrs[i].regs;
                bp->addrs[i].regs = r->next;
                kmem_free(r, sizeof(*r));
            }
        }
        kmem_free(bp->addrs, bp->room * sizeof(linkset_mcaddr_t));
    }
    kmem_free(lsp->mc_table, LINKSET_MC_NBUCKETS * sizeof(linkset_mcbucket_t));
    lsp->mc_table = NULL;
    lsp->mc_buckets = 0;
}

linkset_t *linkset_reg_sap(linkset_t *lsp, void *upper, uint32_t sap)
{
    if (!linkseti_valid(lsp) || upper == NULL)
        return NULL;
    linkseti_check_entry(lsp, "linkset_reg_sap");
    linkset_sapreg_t *r = (linkset_sapreg_t *)kmem_zalloc(sizeof(*r), KM_NOSLEEP);
    if (r == NULL)
        return NULL;
    r->sap = sap;
    r->upper = upper;

    rw_enter(&lsp->lock, RW_WRITER);
    linkset_sapreg_t **pp = &lsp->sap_lists[linkseti_sap_class(sap)];
    while (*pp != NULL)
        pp = &(*pp)->next;
    *pp = r;
    rw_exit(&lsp->lock);
    return lsp;
}

int linkset_unreg_sap(linkset_t *lsp, void *upper, uint32_t sap)
{
    if (!linkseti_valid(lsp) || upper == NULL)
        return LINKSET_BADREC;
    linkseti_check_entry(lsp, "linkset_unreg_sap");

    linkset_sapreg_t *found = NULL;
    rw_enter(&lsp->lock, RW_WRITER);
    for (linkset_sapreg_t **pp = &lsp->sap_lists[linkseti_sap_class(sap)]; *pp != NULL;
         pp = &(*pp)->next) {
        if ((*pp)->upper == upper && (*pp)->sap == sap) {
            found = *pp;
            *pp = found->next;
            break;
        }
    }
    rw_exit(&lsp->lock);
    if (found != NULL)
        kmem_free(found, sizeof(*found));
    return LINKSET_OK;
}

static linkset_mcaddr_t *linkseti_mc_find(linkset_mcbucket_t *bp, const uint8_t *addr)
{
    for (uint32_t i = 0; i < bp->count; i++) {
        if (memcmp(bp->addrs[i].addr, addr, 6) == 0)
            return &bp->addrs[i];
    }
    return NULL;
}

/*
 * Every link of a record holds exactly the addresses registered on the
 * record, from its registration to its unregistration: one mc_add when an
 * address is first registered (or the link joins), one mc_del when the
 * address's last registration goes (or the link leaves).  The registering
 * link is told like the others: what the driver enables on its own for its
 * stream is its own business, counted apart.
 */

/* Calls mc_add or mc_del on the link in slot i, under its link lock; record lock held. */
static void linkseti_mc_call(linkset_t *lsp, uint32_t i, const uint8_t *addr, int add)
{
    linkset_link_t *lp = &lsp->linkset_links[i];
    void (*fn)(void *, const uint8_t *) = add ? lp->ops->mc_add : lp->ops->mc_del;

    if (fn == NULL)
        return;
    mutex_enter(&lsp->link_locks[i]);
    const linkset_t *prev = linkseti_callout_begin(lsp);
    fn(lp->dev, addr);
    linkseti_callout_end(prev);
    mutex_exit(&lsp->link_locks[i]);
}

/* One address to every registered link.  The record lock is held (writer, or reader). */
static void linkseti_mc_fanout(linkset_t *lsp, const uint8_t *addr, int add)
{
    linkseti_assert_held(lsp, add ? "mc_add" : "mc_del");
    for (uint32_t i = 0; i < lsp->link_count; i++)
        linkseti_mc_call(lsp, i, addr, add);
}

void linkseti_mc_link(linkset_t *lsp, uint32_t slot, int add)
{
    linkseti_assert_writer(lsp, add ? "mc_add" : "mc_del");
    if (lsp->mc_table == NULL)
        return;
    for (int b = 0; b < LINKSET_MC_NBUCKETS; b++) {
        const linkset_mcbucket_t *bp = &lsp->mc_table[b];
        for (uint32_t i = 0; bp->addrs != NULL && i < bp->count; i++)
            linkseti_mc_call(lsp, slot, bp->addrs[i].addr, add);
    }
}

/*
 * Register a multicast address: 0, or ENOMEM when the registration could not
 * be recorded (nothing is then changed).
 */
int linkset_reg_mcaddr(linkset_t *lsp, void *dev, void *upper, const uint8_t *addr, uint32_t sap)
{
    if (!linkseti_valid(lsp) || addr == NULL)
        return 0;
    linkseti_check_entry(lsp, "linkset_reg_mcaddr");
    linkset_mcreg_t *reg = (linkset_mcreg_t *)kmem_zalloc(sizeof(*reg), KM_NOSLEEP);
    if (reg == NULL)
        return ENOMEM;
    reg->dev = dev;
    reg->upper = upper;
    reg->sap = sap;

    rw_enter(&lsp->lock, RW_WRITER);
    int new_table = 0;
    if (lsp->mc_table == NULL) {
        lsp->mc_table = (linkset_mcbucket_t *)kmem_zalloc(
            LINKSET_MC_NBUCKETS * sizeof(linkset_mcbucket_t), KM_NOSLEEP);
        if (lsp->mc_table == NULL)
            goto nomem;
        new_table = 1;
    }
    {
        linkset_mcbucket_t *bp = &lsp->mc_table[linkseti_crc32_mchash(addr)];
        linkset_mcaddr_t *ap = bp->addrs != NULL ? linkseti_mc_find(bp, addr) : NULL;
        int new_addr = ap == NULL;
        if (new_addr) {
            if (bp->addrs == NULL || bp->count == bp->room) {
                uint32_t room = bp->room + LINKSET_MC_GROW;
                linkset_mcaddr_t *na =
                    (linkset_mcaddr_t *)kmem_zalloc(room * sizeof(linkset_mcaddr_t), KM_NOSLEEP);
                if (na == NULL)
                    goto nomem;
                if (bp->addrs != NULL) {
                    memcpy(na, bp->addrs, bp->count * sizeof(linkset_mcaddr_t));
                    kmem_free(bp->addrs, bp->room * sizeof(linkset_mcaddr_t));
                } else {
                    lsp->mc_buckets++;
                }
                bp->addrs = na;
                bp->room = room;
            }
            ap = &bp->addrs[bp->count++];
            memcpy(ap->addr, addr, 6);
        }
        ap->refcnt++;
        linkset_mcreg_t **pp = &ap->regs;
        while (*pp != NULL)
            pp = &(*pp)->next;
        *pp = reg;
        if (new_addr)
            linkseti_mc_fanout(lsp, addr, 1);
    }
    rw_exit(&lsp->lock);
    return 0;

nomem:
    if (new_table) {
        kmem_free(lsp->mc_table, LINKSET_MC_NBUCKETS * sizeof(linkset_mcbucket_t));
        lsp->mc_table = NULL;
    }
    rw_exit(&lsp->lock);
    kmem_free(reg, sizeof(*reg));
    return ENOMEM;
}

int linkset_unreg_mcaddr(linkset_t *lsp, void *, void *upper, const uint8_t *addr)
{
    /* The registration is found by its upper stream; every link is told alike. */
    if (!linkseti_valid(lsp) || addr == NULL)
        return 0;
    linkseti_check_entry(lsp, "linkset_unreg_mcaddr");

    uint8_t a[6];
    memcpy(a, addr, 6);
    rw_enter(&lsp->lock, RW_WRITER);
    linkset_mcbucket_t *bp =
        lsp->mc_table != NULL ? &lsp->mc_table[linkseti_crc32_mchash(a)] : NULL;
    linkset_mcaddr_t *ap = bp != NULL && bp->addrs != NULL ? linkseti_mc_find(bp, a) : NULL;
    linkset_mcreg_t *found = NULL;
    if (ap != NULL) {
        for (linkset_mcreg_t **pp = &ap->regs; *pp != NULL; pp = &(*pp)->next) {
            if ((*pp)->upper == upper) {
                found = *pp;
                *pp = found->next;
                break;
            }
        }
    }
    if (found == NULL) {
        rw_exit(&lsp->lock);
        return 0;
    }
    kmem_free(found, sizeof(*found));
    if (--ap->refcnt > 0) {
        rw_exit(&lsp->lock);
        return 0;
    }

    /* The last registration went: the address leaves the table. */
    if (bp->count == 1) {
        kmem_free(bp->addrs, bp->room * sizeof(linkset_mcaddr_t));
        bp->addrs = NULL;
        bp->count = 0;
        bp->room = 0;
        if (--lsp->mc_buckets == 0) {
            kmem_free(lsp->mc_table, LINKSET_MC_NBUCKETS * sizeof(linkset_mcbucket_t));
            lsp->mc_table = NULL;
        }
    } else {
        *ap = bp->addrs[bp->count - 1];
        memset(&bp->addrs[bp->count - 1], 0, sizeof(linkset_mcaddr_t));
        bp->count--;
    }
    rw_downgrade(&lsp->lock);
    linkseti_mc_fanout(lsp, a, 0);
    rw_exit(&lsp->lock);
    return 0;
}

/*
 * A console note that a partner can trigger with every frame it sends is
 * written at most once a second.  Each keeps lbolt + 1 of its last writing
 * (0: never).
 */
static clock_t Note_nobucket;
static clock_t Note_noaddr;
static clock_t Note_nosap;

static void linkseti_rx_note(clock_t *last, const char *text)
{
    clock_t now = ddi_get_lbolt();
    clock_t prev = linkseti_ld(*last);

    if (prev != 0 && now - (prev - 1) < hz)
        return;
    linkseti_st(*last, now + 1);
    cmn_err(CE_NOTE, "%s", text);
}

void linkseti_rx_init(void)
{
    Note_nobucket = Note_noaddr = Note_nosap = 0;
}

/* Gives each upper stream its own copy of mp. */
static void linkseti_deliver_copies(linkset_t *lsp, void (*deliver)(void *, mblk_t *, int, void *),
                                    void *const *uppers, uint32_t n, mblk_t *mp, int group,
                                    void *arg)
{
    for (uint32_t i = 0; i < n; i++) {
        mblk_t *cp = dupmsg(mp);
        if (cp == NULL) {
            linkset_error_msg(lsp, "linkset:get_str: failed dupmsg");
            continue;
        }
        deliver(uppers[i], cp, group, arg);
    }
}

/*
 * The upper streams for a group frame, collected under the record lock into
 * uppers (room entries) or, when more match, into a no-sleep array returned
 * in *bigp.  Returns the number collected, or -1 when the array could not be
 * had.
 */
template <typename Reg, typename Match>
static int linkseti_collect(Reg *list, Match match, void **uppers, uint32_t room, void ***bigp,
                            uint32_t *bigsz)
{
    uint32_t n = 0;
    for (Reg *r = list; r != NULL; r = r->next)
        n += match(r) ? 1 : 0;
    void **out = uppers;
    if (n > room) {
        out = (void **)kmem_alloc(n * sizeof(void *), KM_NOSLEEP);
        if (out == NULL)
            return -1;
        *bigp = out;
        *bigsz = n * sizeof(void *);
    }
    uint32_t i = 0;
    for (Reg *r = list; r != NULL; r = r->next) {
        if (match(r))
            out[i++] = r->upper;
    }
    return (int)n;
}

/* The rx_deliver of the aggregation's first link. */
typedef void (*linkset_deliver_fn)(void *, mblk_t *, int, void *);

/*
 * The three kinds of destination.  Each is entered with the record lock held
 * as reader, reads the registries, releases the lock before any delivery,
 * and returns linkset_get_str's result.
 */

/* A group address other than broadcast: always consumed. */
static int linkseti_rx_multicast(linkset_t *lsp, linkset_deliver_fn deliver, uint32_t sap,
                                 const uint8_t *dst, mblk_t *mp, int group, void *arg)
{
    void *uppers[LINKSET_RX_BATCH];
    void **big = NULL;
    uint32_t bigsz = 0;

    if (lsp->mc_table == NULL) {
        rw_exit(&lsp->lock);
        linkseti_rx_note(&Note_nobucket, "Mcast Address has no bucket list\n");
        freemsg(mp);
        return LINKSET_RX_TAKEN;
    }
    linkset_mcbucket_t *bp = &lsp->mc_table[linkseti_crc32_mchash(dst)];
    if (bp->addrs == NULL) {
        rw_exit(&lsp->lock);
        freemsg(mp);
        return LINKSET_RX_TAKEN;
    }
    linkset_mcaddr_t *ap = linkseti_mc_find(bp, dst);
    if (ap == NULL) {
        rw_exit(&lsp->lock);
        linkseti_rx_note(&Note_noaddr, "Mcast Address list has no addr match");
        freemsg(mp);
        return LINKSET_RX_TAKEN;
    }
    int n = linkseti_collect(
        ap->regs, [sap](const linkset_mcreg_t *r) { return r->sap == sap; }, uppers,
        LINKSET_RX_BATCH, &big, &bigsz);
    rw_exit(&lsp->lock);
    if (n == 0) {
        linkseti_rx_note(&Note_nosap, "Mcast Address list has no sap matching\n");
    } else if (n > 0) {
        linkseti_deliver_copies(lsp, deliver, big != NULL ? big : uppers, (uint32_t)n, mp, group,
                                arg);
    } else {
        linkset_error_msg(lsp, "linkset:get_str: failed dupmsg");
    }
    if (big != NULL)
        kmem_free(big, bigsz);
    freemsg(mp);
    return LINKSET_RX_TAKEN;
}

/* Broadcast: a copy to every stream of the SAP; the caller keeps the frame. */
static int linkseti_rx_broadcast(linkset_t *lsp, linkset_deliver_fn deliver, uint32_t sap,
                                 mblk_t *mp, int group, void *arg)
{
    void *uppers[LINKSET_RX_BATCH];
    void **big = NULL;
    uint32_t bigsz = 0;

    int n = linkseti_collect(
        lsp->sap_lists[linkseti_sap_class(sap)],
        [sap](const linkset_sapreg_t *r) { return r->sap == sap; }, uppers, LINKSET_RX_BATCH, &big,
        &bigsz);
    rw_exit(&lsp->lock);
    if (n < 0) {
        linkset_error_msg(lsp, "linkset:get_str: failed dupmsg");
        return LINKSET_RX_KEPT;
    }
    linkseti_deliver_copies(lsp, deliver, big != NULL ? big : uppers, (uint32_t)n, mp, group, arg);
    if (big != NULL)
        kmem_free(big, bigsz);
    return n > 0 ? LINKSET_RX_COPIED : LINKSET_RX_KEPT;
}

/* Unicast: the first stream of the class; class 5 also matches the SAP. */
static int linkseti_rx_unicast(linkset_t *lsp, linkset_deliver_fn deliver, uint32_t sap, mblk_t *mp,
                               int group, void *arg)
{
    void *upper = NULL;
    int other = linkseti_sap_class(sap) == LINKSET_NSAPCLASS - 1;

    for (linkset_sapreg_t *r = lsp->sap_lists[linkseti_sap_class(sap)]; r != NULL; r = r->next) {
        if (!other || r->sap == sap) {
            upper = r->upper;
            break;
        }
    }
    rw_exit(&lsp->lock);
    if (upper == NULL)
        return LINKSET_RX_KEPT;
    deliver(upper, mp, group, arg);
    return LINKSET_RX_TAKEN;
}

int linkset_get_str(linkset_t *lsp, uint32_t sap, mblk_t *mp, int group, void *arg)
{
    return linkset_get_str_link(lsp, NULL, sap, mp, group, arg);
}

static int linkseti_collecting(const linkset_t *lsp, const void *dev)
{
    for (uint32_t i = 0; i < lsp->active_count; i++) {
        if (lsp->active_links[i].dev == dev)
            return 1;
    }
    return 0;
}

int linkset_get_str_link(linkset_t *lsp, void *dev, uint32_t sap, mblk_t *mp, int group, void *arg)
{
    uint8_t dst[6];

    if (!linkseti_valid(lsp))
        return LINKSET_RX_KEPT;
    linkseti_check_entry(lsp, "linkset_get_str");

    rw_enter(&lsp->lock, RW_READER);
    /*
     * The collector takes frames only from links that collect: the active
     * set, which changes only under the record lock as writer.  A frame of
     * any other link is the caller's to drop.
     */
    if (dev != NULL && !linkseti_collecting(lsp, dev)) {
        rw_exit(&lsp->lock);
        linkseti_count(lsp->rx_notcollecting);
        return LINKSET_RX_NOTCOLL;
    }
    if (linkseti_ld(lsp->policy) == LINKSET_POLICY_FAILOVER && lsp->active_count == 2) {
        rw_exit(&lsp->lock);
        return LINKSET_RX_KEPT;
    }
    /*
     * The delivery function is copied now: the first link may unregister,
     * and its operations copy go, once the lock is released.
     */
    linkset_deliver_fn deliver =
        lsp->link_count != 0 ? lsp->linkset_links[0].ops->rx_deliver : NULL;
    if (deliver == NULL) {
        rw_exit(&lsp->lock);
        return LINKSET_RX_KEPT;
    }

    if (group && MBLKL(mp) >= sizeof(dst)) {
        memcpy(dst, mp->b_rptr, sizeof(dst));
        if (memcmp(dst, Ether_broadcast, sizeof(dst)) == 0)
            return linkseti_rx_broadcast(lsp, deliver, sap, mp, group, arg);
        if ((dst[0] & 1) != 0)
            return linkseti_rx_multicast(lsp, deliver, sap, dst, mp, group, arg);
    }
    return linkseti_rx_unicast(lsp, deliver, sap, mp, group, arg);
}
