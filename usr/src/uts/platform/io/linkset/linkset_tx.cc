/*
 * linkset transmit choice: which active link sends a packet (linkset_get_dev),
 * and the same choice computed on the addresses of a hash query
 * (linkset_gethash).  The choice allocates nothing and reads only bytes it
 * has checked are there.
 */
#include <string.h>

#include <sys/byteorder.h>
#include <sys/cmn_err.h>
#include <sys/strsun.h>
#include <sys/multidata.h>
#include <sys/aggr_info.h>

#include "linkset_impl.h"

/* Frame and header offsets of the hash bytes. */
enum {
    ETHER_DST_LAST = 5,  /* last byte of the destination address */
    ETHER_SRC_LAST = 11, /* last byte of the source address */
    ETHER_TYPE_OFF = 12,
    ETHER_HDR_LEN = 14,
    ETHER_VLAN_HDR_LEN = 18,
    LINKSET_IP_MINMSG = 34, /* an Ethernet header and an IPv4 header */
    IPV4_HDR_LEN = 20,
    IPV4_SRC_OFF = 12,
    IPV4_DST_OFF = 16,
    IPV6_HDR_LEN = 40,
    IPV6_SRC_OFF = 8,
    IPV6_DST_OFF = 24,
};

inline constexpr uint16_t ETHERTYPE_IP = 0x0800;
inline constexpr uint16_t ETHERTYPE_IPV6 = 0x86dd;
inline constexpr uint16_t ETHERTYPE_VLAN = 0x8100;

/* The IPv6 address bytes that take part in a hash. */
static const int Ipv6_hash_bytes[4] = {0, 1, 7, 14};

static size_t linkseti_msglen(const mblk_t *mp)
{
    size_t n = 0;
    for (; mp != NULL; mp = mp->b_cont)
        n += MBLKL(mp);
    return n;
}

/*
 * The IP header of a message, with the bytes available from it in *availp,
 * or NULL.  The caller checks that the header it reads fits in *availp.
 */
const uint8_t *linkseti_getip(const mblk_t *mp, size_t *availp)
{
    *availp = 0;
    if (DB_TYPE(mp) == M_MULTIDATA) {
        multidata_t *mmd = mmd_getmultidata((mblk_t *)mp);
        pdescinfo_t pinfo;
        if (mmd == NULL || mmd_getfirstpdesc(mmd, &pinfo) == NULL)
            return NULL;
        if (pinfo.hdr_rptr == NULL || pinfo.hdr_wptr <= pinfo.hdr_rptr)
            return NULL;
        *availp = (size_t)(pinfo.hdr_wptr - pinfo.hdr_rptr);
        return pinfo.hdr_rptr;
    }
    if (linkseti_msglen(mp) < LINKSET_IP_MINMSG)
        return NULL;
    size_t first = MBLKL(mp);
    if (first < ETHER_HDR_LEN)
        return NULL;
    uint16_t type = be16_get(mp->b_rptr + ETHER_TYPE_OFF);
    size_t off;
    if (type == ETHERTYPE_IP || type == ETHERTYPE_IPV6)
        off = ETHER_HDR_LEN;
    else if (type == ETHERTYPE_VLAN)
        off = ETHER_VLAN_HDR_LEN;
    else
        return NULL;
    if (first < LINKSET_IP_MINMSG && mp->b_cont != NULL) {
        *availp = MBLKL(mp->b_cont);
        return mp->b_cont->b_rptr;
    }
    if (off >= first)
        return NULL;
    *availp = first - off;
    return mp->b_rptr + off;
}

/* The IP hash of policies 3 and 4, or -1 when no whole IP header is there. */
static int linkseti_ip_hash(const mblk_t *mp, int32_t policy)
{
    size_t avail;
    const uint8_t *ip = linkseti_getip(mp, &avail);
    int hash = 0;

    if (ip == NULL || avail == 0)
        return -1;
    switch (ip[0] >> 4) {
    case 4:
        if (avail < IPV4_HDR_LEN)
            return -1;
        for (int i = 0; i < 4; i++)
            hash ^= ip[IPV4_DST_OFF + i];
        if (policy == LINKSET_POLICY_IPSRCDST) {
            for (int i = 0; i < 4; i++)
                hash ^= ip[IPV4_SRC_OFF + i];
        }
        return hash;
    case 6:
        if (avail < IPV6_HDR_LEN)
            return -1;
        for (int b : Ipv6_hash_bytes)
            hash ^= ip[IPV6_DST_OFF + b];
        if (policy == LINKSET_POLICY_IPSRCDST) {
            for (int b : Ipv6_hash_bytes)
                hash ^= ip[IPV6_SRC_OFF + b];
        }
        return hash;
    default:
        return -1;
    }
}

/*
 * The MAC hash, or -1 when the addresses are not there.  A multidata message
 * carries its destination in an attribute and leaves with the aggregation's
 * address as its source; without the attribute there is no hash.
 */
static int linkseti_mac_hash(linkset_t *lsp, const mblk_t *mp)
{
    if (DB_TYPE(mp) == M_MULTIDATA) {
        multidata_t *mmd = mmd_getmultidata((mblk_t *)mp);
        pattrinfo_t pa;
        if (mmd == NULL)
            return -1;
        pa.type = PATTR_DSTADDRSAP;
        if (mmd_getpattr(mmd, NULL, &pa) == NULL || pa.buf == NULL || pa.len < 2 + 6)
            return -1;
        const uint8_t *dst = (const uint8_t *)pa.buf + 2;
        return dst[ETHER_DST_LAST] ^ linkseti_ld(lsp->mac[ETHER_DST_LAST]);
    }
    if (MBLKL(mp) < ETHER_SRC_LAST + 1)
        return -1;
    return mp->b_rptr[ETHER_DST_LAST] ^ mp->b_rptr[ETHER_SRC_LAST];
}

/* hash modulo n, with a mask when n is a power of two. */
static inline uint32_t linkseti_reduce(uint32_t hash, uint32_t n)
{
    return (n & (n - 1)) == 0 ? (hash & (n - 1)) : (hash % n);
}

int linkset_get_dev(linkset_t *lsp, void *txarg, mblk_t *mp)
{
    int r = linkset_xmit(lsp, txarg, mp);
    return r == LINKSET_TX_NOLINK ? LINKSET_TX_TAKEN : r;
}

int linkset_xmit(linkset_t *lsp, void *txarg, mblk_t *mp)
{
    /* No record: the driver is not aggregated and sends the message itself. */
    if (!linkseti_valid(lsp))
        return LINKSET_TX_SELF;
    linkseti_check_entry(lsp, "linkset_get_dev");

    rw_enter(&lsp->lock, RW_READER);
    mutex_enter(&lsp->active_lock);
    uint32_t n = lsp->active_count;
    uint32_t idx = 0;
    if (n == 0) {
        mutex_exit(&lsp->active_lock);
        rw_exit(&lsp->lock);
        linkseti_count(lsp->tx_nolink);
        freemsg(mp);
        return LINKSET_TX_NOLINK;
    }
    if (n >= 2) {
        int32_t policy = linkseti_ld(lsp->policy);
        int hash = -1;
        switch (policy) {
        case LINKSET_POLICY_PASSTHRU:
            mutex_exit(&lsp->active_lock);
            rw_exit(&lsp->lock);
            return LINKSET_TX_SELF;
        case LINKSET_POLICY_RR: {
            /* The cursor is left as it was when the set shrank: see below. */
            uint32_t cur = (uint32_t)linkseti_ld(lsp->rr_cursor);
            idx = cur;
            linkseti_st(lsp->rr_cursor, (int32_t)((cur + 1) % n));
            break;
        }
        case LINKSET_POLICY_IPDST:
        case LINKSET_POLICY_IPSRCDST:
            hash = linkseti_ip_hash(mp, policy);
            if (hash < 0)
                hash = linkseti_mac_hash(lsp, mp);
            idx = hash < 0 ? 0 : linkseti_reduce((uint32_t)hash, n);
            break;
        case LINKSET_POLICY_FAILOVER:
            if (n == 2)
                break;
            [[fallthrough]];
        default:
            hash = linkseti_mac_hash(lsp, mp);
            idx = hash < 0 ? 0 : linkseti_reduce((uint32_t)hash, n);
            break;
        }
    }

    /*
     * A round-robin cursor left beyond a shrunken set points at an empty
     * entry once: that message is the caller's to send.
     */
    const linkset_link_t *ap = idx < LINKSET_MAXLINKS ? &lsp->active_links[idx] : NULL;
    if (ap == NULL || ap->dev == NULL || ap->ops == NULL || ap->ops->tx == NULL ||
        ap->ops->tx_multidata == NULL) {
        std::atomic_ref<uint32_t>(linkset_tx_fail).fetch_add(1, std::memory_order_relaxed);
        mutex_exit(&lsp->active_lock);
        rw_exit(&lsp->lock);
        return LINKSET_TX_SELF;
    }
    const linkset_t *prev = linkseti_callout_begin(lsp);
    if (DB_TYPE(mp) == M_MULTIDATA)
        (void)ap->ops->tx_multidata(ap->dev, txarg, mp);
    else
        (void)ap->ops->tx(ap->dev, txarg, mp);
    linkseti_callout_end(prev);
    mutex_exit(&lsp->active_lock);
    rw_exit(&lsp->lock);
    return LINKSET_TX_TAKEN;
}

static int linkseti_all(const uint8_t *p, size_t n, uint8_t v)
{
    for (size_t i = 0; i < n; i++) {
        if (p[i] != v)
            return 0;
    }
    return 1;
}

/* The hash of a query, or -1 after the query's refusal message. */
static int linkseti_query_hash(linkset_t *lsp, int32_t policy, const aggr_hash_info *hi)
{
    int hash = 0;

    switch (policy) {
    case LINKSET_POLICY_MAC: {
        uint8_t src[6];
        const uint8_t *dst = hi->dst_mac;
        memcpy(src, hi->src_mac, 6);
        if (linkseti_all(src, 6, 0)) {
            for (int i = 0; i < 6; i++)
                src[i] = linkseti_ld(lsp->mac[i]);
        }
        if (linkseti_all(dst, 6, 0) || linkseti_all(dst, 6, 0xff) || linkseti_all(src, 6, 0) ||
            linkseti_all(src, 6, 0xff) || (dst[0] & 1) != 0) {
            linkset_error_msg(lsp, "gethash: Invalid MAC address..");
            return -1;
        }
        return dst[5] ^ src[5];
    }
    case LINKSET_POLICY_IPDST:
        if (hi->dst_addr.family == AGGR_AF_INET) {
            if (linkseti_all(hi->dst_addr.addr, 4, 0)) {
                linkset_error_msg(lsp, "gethash: Invalid IP Dest. address..");
                return -1;
            }
            for (int i = 0; i < 4; i++)
                hash ^= hi->dst_addr.addr[i];
            return hash;
        }
        if (hi->dst_addr.family == AGGR_AF_INET6) {
            for (int b : Ipv6_hash_bytes)
                hash ^= hi->dst_addr.addr[b];
            return hash;
        }
        linkset_error_msg(lsp, "gethash: Invalid AF value %d", (int)hi->dst_addr.family);
        linkset_error_msg(lsp, "gethash: Invalid IP address format..");
        return -1;
    case LINKSET_POLICY_IPSRCDST:
        if (hi->src_addr.family == AGGR_AF_INET && hi->dst_addr.family == AGGR_AF_INET) {
            if (linkseti_all(hi->src_addr.addr, 4, 0) || linkseti_all(hi->dst_addr.addr, 4, 0)) {
                linkset_error_msg(lsp, "gethash: Invalid IP address..");
                return -1;
            }
            for (int i = 0; i < 4; i++)
                hash ^= hi->src_addr.addr[i] ^ hi->dst_addr.addr[i];
            return hash;
        }
        if (hi->src_addr.family == AGGR_AF_INET6 && hi->dst_addr.family == AGGR_AF_INET6) {
            for (int b : Ipv6_hash_bytes)
                hash ^= hi->src_addr.addr[b] ^ hi->dst_addr.addr[b];
            return hash;
        }
        linkset_error_msg(lsp, "gethash: Invalid AF value %d", (int)hi->dst_addr.family);
        linkset_error_msg(lsp, "gethash: Invalid IP address format..");
        return -1;
    default:
        linkset_error_msg(lsp, "Invalid IP or MAC address");
        return -1;
    }
}

int linkset_gethash(linkset_t *lsp, uint8_t *payload)
{
    aggr_hash_info hi;
    uint32_t idx;

    aggr_hash_info_get(payload, &hi);
    rw_enter(&lsp->lock, RW_READER);
    uint32_t n = lsp->active_count;
    if (n == 0) {
        rw_exit(&lsp->lock);
        linkset_error_msg(lsp, "gethash: Hash cannot be computed on No ActiveLinks");
        return 0;
    }
    int32_t policy = linkseti_ld(lsp->policy);
    switch (policy) {
    case LINKSET_POLICY_PASSTHRU:
        rw_exit(&lsp->lock);
        return 0;
    case LINKSET_POLICY_RR:
        /* The link round robin uses next; the cursor does not move. */
        idx = (uint32_t)linkseti_ld(lsp->rr_cursor) % n;
        break;
    case LINKSET_POLICY_FAILOVER:
        if (n == 2) {
            idx = 0;
            break;
        }
        rw_exit(&lsp->lock);
        linkset_error_msg(lsp, "Invalid IP or MAC address");
        return 0;
    default: {
        int hash = linkseti_query_hash(lsp, policy, &hi);
        if (hash < 0) {
            rw_exit(&lsp->lock);
            return 0;
        }
        idx = (uint32_t)hash % n;
        break;
    }
    }
    const linkset_link_t *ap = &lsp->active_links[idx];
    hi.port = ap->port;
    memset(hi.name, 0, sizeof(hi.name));
    memcpy(hi.name, ap->name, strnlen(ap->name, sizeof(ap->name)));
    rw_exit(&lsp->lock);
    aggr_hash_info_put(payload, &hi);
    return 1;
}
