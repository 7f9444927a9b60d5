/*
 * linkset transmit choice: which active link sends a packet (linkset_get_dev),
 * and the same choice computed on the addresses of a hash query
 * (linkset_gethash).  The choice allocates nothing, reads only bytes it has
 * checked are there, and holds only its thread's slot of the active lock; it
 * counts what each link sends for the spread kstat.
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
    IPV4_FRAG_OFF = 6, /* flags and fragment offset */
    IPV4_PROTO_OFF = 9,
    IPV4_SRC_OFF = 12,
    IPV4_DST_OFF = 16,
    IPV6_HDR_LEN = 40,
    IPV6_NEXT_OFF = 6,
    IPV6_SRC_OFF = 8,
    IPV6_DST_OFF = 24,
    L4_PORTS_LEN = 4, /* source and destination port, first in TCP, UDP and SCTP */
};

inline constexpr uint16_t ETHERTYPE_IP = 0x0800;
inline constexpr uint16_t ETHERTYPE_IPV6 = 0x86dd;
inline constexpr uint16_t ETHERTYPE_VLAN = 0x8100;
inline constexpr uint16_t IPV4_OFFMASK = 0x1fff;
inline constexpr uint8_t IPPROTO_TCP_NUM = 6;
inline constexpr uint8_t IPPROTO_UDP_NUM = 17;
inline constexpr uint8_t IPPROTO_SCTP_NUM = 132;

/* The IPv6 address bytes that take part in a hash. */
static const int Ipv6_hash_bytes[4] = {0, 1, 7, 14};

static size_t linkseti_msglen(const mblk_t *mp)
{
    size_t n = 0;
    for (; mp != NULL; mp = mp->b_cont)
        n += MBLKL(mp);
    return n;
}

/* Copies up to len bytes of the message from offset off into buf: the count copied. */
static size_t linkseti_copyout(const mblk_t *mp, size_t off, uint8_t *buf, size_t len)
{
    size_t got = 0;
    for (; mp != NULL && got < len; mp = mp->b_cont) {
        size_t n = MBLKL(mp);
        if (off >= n) {
            off -= n;
            continue;
        }
        size_t take = n - off < len - got ? n - off : len - got;
        memcpy(buf + got, mp->b_rptr + off, take);
        got += take;
        off = 0;
    }
    return got;
}

/*
 * The IP header of a message, with the bytes available from it in *availp,
 * or NULL.  A header that starts in one block and goes on in the next (a
 * first block that ends inside the Ethernet or the IP header) is gathered
 * into buf, with the ports behind it.  The caller checks that what it reads
 * fits in *availp.
 */
const uint8_t *linkseti_getip(const mblk_t *mp, uint8_t buf[LINKSET_IPHDR_GATHER], size_t *availp)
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
    size_t total = linkseti_msglen(mp);
    if (total < LINKSET_IP_MINMSG)
        return NULL;
    uint8_t tb[2];
    if (linkseti_copyout(mp, ETHER_TYPE_OFF, tb, sizeof(tb)) != sizeof(tb))
        return NULL;
    uint16_t type = be16_get(tb);
    size_t off;
    if (type == ETHERTYPE_IP || type == ETHERTYPE_IPV6)
        off = ETHER_HDR_LEN;
    else if (type == ETHERTYPE_VLAN)
        off = ETHER_VLAN_HDR_LEN;
    else
        return NULL;
    if (off >= total)
        return NULL;
    size_t want = total - off < LINKSET_IPHDR_GATHER ? total - off : LINKSET_IPHDR_GATHER;
    /* The block the header starts in, and the header's offset in it. */
    const mblk_t *bp = mp;
    size_t boff = off;
    while (bp != NULL && boff >= MBLKL(bp)) {
        boff -= MBLKL(bp);
        bp = bp->b_cont;
    }
    if (bp == NULL)
        return NULL;
    if (MBLKL(bp) - boff >= want) {
        *availp = MBLKL(bp) - boff;
        return bp->b_rptr + boff;
    }
    *availp = linkseti_copyout(mp, off, buf, want);
    return buf;
}

/*
 * The ports' part of policy 5's hash, 0 to 255: the top byte of the two ports
 * (source in the high half) times 2654435761, modulo 2^32.  Every bit of
 * either port moves the byte's low bits, which pick the link: a connecting
 * host's source ports are often all even, which a fold of the port bytes
 * would leave on half of the links.  No ports (0 and 0) add nothing.
 */
static inline int linkseti_port_hash(uint16_t sport, uint16_t dport)
{
    uint32_t x = (((uint32_t)sport << 16) | dport) * 2654435761u;
    return (int)(x >> 24);
}

/* What the hashes of one packet are made of, found in one pass over its headers. */
struct linkseti_hdrs {
    int ipdst;     /* IP destination hash, -1: no whole IP header */
    int ipsrcdst;  /* IP source and destination hash */
    int ports;     /* the ports' hash, -1: no ports to hash (policy 4's hash then) */
    uint32_t flow; /* the flow's addresses, protocol and ports mixed: for the sketch */
};

static inline uint32_t linkseti_mix(uint32_t h, uint32_t v)
{
    h ^= v;
    h *= 0x9e3779b1u;
    return h ^ (h >> 15);
}

/* The ports of a TCP, UDP or SCTP header at l4, or false. */
static bool linkseti_ports(const uint8_t *ip, size_t avail, size_t l4, uint8_t proto,
                           uint16_t *sport, uint16_t *dport)
{
    if (proto != IPPROTO_TCP_NUM && proto != IPPROTO_UDP_NUM && proto != IPPROTO_SCTP_NUM)
        return false;
    if (avail < l4 + L4_PORTS_LEN)
        return false;
    *sport = be16_get(ip + l4);
    *dport = be16_get(ip + l4 + 2);
    return true;
}

static void linkseti_ip_hdrs(const mblk_t *mp, linkseti_hdrs *h)
{
    uint8_t buf[LINKSET_IPHDR_GATHER];
    size_t avail;
    const uint8_t *ip = linkseti_getip(mp, buf, &avail);
    uint16_t sport = 0, dport = 0;
    bool ports = false;
    int dh = 0, sh = 0;

    h->ipdst = h->ipsrcdst = h->ports = -1;
    h->flow = 0;
    if (ip == NULL || avail == 0)
        return;
    switch (ip[0] >> 4) {
    case 4: {
        if (avail < IPV4_HDR_LEN)
            return;
        for (int i = 0; i < 4; i++) {
            dh ^= ip[IPV4_DST_OFF + i];
            sh ^= ip[IPV4_SRC_OFF + i];
        }
        size_t ihl = (size_t)(ip[0] & 0x0f) * 4;
        /* Later fragments carry no ports: a datagram's first fragment does. */
        if (ihl >= IPV4_HDR_LEN && (be16_get(ip + IPV4_FRAG_OFF) & IPV4_OFFMASK) == 0)
            ports = linkseti_ports(ip, avail, ihl, ip[IPV4_PROTO_OFF], &sport, &dport);
        h->flow =
            linkseti_mix(linkseti_mix(be32_get(ip + IPV4_SRC_OFF), be32_get(ip + IPV4_DST_OFF)),
                         ip[IPV4_PROTO_OFF]);
        break;
    }
    case 6:
        if (avail < IPV6_HDR_LEN)
            return;
        for (int b : Ipv6_hash_bytes) {
            dh ^= ip[IPV6_DST_OFF + b];
            sh ^= ip[IPV6_SRC_OFF + b];
        }
        ports = linkseti_ports(ip, avail, IPV6_HDR_LEN, ip[IPV6_NEXT_OFF], &sport, &dport);
        for (int i = 0; i < 32; i += 4)
            h->flow = linkseti_mix(h->flow, be32_get(ip + IPV6_SRC_OFF + i));
        h->flow = linkseti_mix(h->flow, ip[IPV6_NEXT_OFF]);
        break;
    default:
        return;
    }
    h->ipdst = dh;
    h->ipsrcdst = dh ^ sh;
    if (ports) {
        h->ports = linkseti_port_hash(sport, dport);
        h->flow = linkseti_mix(h->flow, ((uint32_t)sport << 16) | dport);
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

/*
 * The active lock.  A thread keeps the slot it was first given, so that the
 * threads of a machine's CPUs spread over the slots.
 */
static std::atomic<uint32_t> Linkset_next_slot;

linkset_txslot_t *linkseti_active_read(linkset_t *lsp)
{
    static thread_local uint32_t slot =
        Linkset_next_slot.fetch_add(1, std::memory_order_relaxed) % LINKSET_TXSLOTS;
    linkset_txslot_t *ts = &lsp->active_lock[slot];
    rw_enter(&ts->lock, RW_READER);
    return ts;
}

void linkseti_active_init(linkset_t *lsp)
{
    for (int i = 0; i < LINKSET_TXSLOTS; i++)
        rw_init(&lsp->active_lock[i].lock, NULL, RW_DRIVER, NULL);
}

void linkseti_active_destroy(linkset_t *lsp)
{
    for (int i = 0; i < LINKSET_TXSLOTS; i++)
        rw_destroy(&lsp->active_lock[i].lock);
}

void linkseti_active_enter(linkset_t *lsp)
{
    for (int i = 0; i < LINKSET_TXSLOTS; i++)
        rw_enter(&lsp->active_lock[i].lock, RW_WRITER);
}

void linkseti_active_exit(linkset_t *lsp)
{
    for (int i = LINKSET_TXSLOTS; i-- > 0;)
        rw_exit(&lsp->active_lock[i].lock);
}

/* Sets a sketch bit, writing the line only when the bit is new. */
static inline void linkseti_sketch_set(uint64_t *words, uint32_t bit)
{
    std::atomic_ref<uint64_t> w(words[bit / 64]);
    uint64_t m = 1ull << (bit % 64);
    if ((w.load(std::memory_order_relaxed) & m) == 0)
        w.fetch_or(m, std::memory_order_relaxed);
}

/* Frames and bytes of a message: a multidata message counts its packets. */
static void linkseti_msgsize(const mblk_t *mp, uint64_t *frames, uint64_t *bytes)
{
    *frames = 1;
    *bytes = linkseti_msglen(mp);
    if (DB_TYPE(mp) != M_MULTIDATA)
        return;
    multidata_t *mmd = mmd_getmultidata((mblk_t *)mp);
    pdescinfo_t pi;
    uint64_t n = 0, b = 0;
    for (pdesc_t *pd = mmd != NULL ? mmd_getfirstpdesc(mmd, &pi) : NULL; pd != NULL;
         pd = mmd_getnextpdesc(pd, &pi)) {
        n++;
        b += (uint64_t)(pi.hdr_wptr - pi.hdr_rptr);
        for (uint_t i = 0; i < pi.pld_cnt; i++)
            b += (uint64_t)(pi.pld_ary[i].pld_wptr - pi.pld_ary[i].pld_rptr);
    }
    if (n != 0) {
        *frames = n;
        *bytes = b;
    }
}

/* What a transmit adds to its link's counters and sketches. */
static void linkseti_tx_count(linkset_t *lsp, linkset_txslot_t *ts, const linkset_link_t *ap,
                              const mblk_t *mp, uint32_t flow, int hash)
{
    uint64_t frames, bytes;
    uint32_t s = ap->sidx % LINKSET_MAXLINKS;
    linkseti_msgsize(mp, &frames, &bytes);
    std::atomic_ref<uint64_t>(ts->frames[s]).fetch_add(frames, std::memory_order_relaxed);
    std::atomic_ref<uint64_t>(ts->bytes[s]).fetch_add(bytes, std::memory_order_relaxed);
    linkset_sketch_t *sk = &lsp->sketch[linkseti_ld(lsp->sketch_cur) & 1][s];
    linkseti_sketch_set(sk->flows, flow % LINKSET_FLOWBITS);
    linkseti_sketch_set(sk->hashes, (uint32_t)hash % LINKSET_HASHBITS);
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

    linkset_txslot_t *ts = linkseti_active_read(lsp);
    uint32_t n = lsp->active_count;
    uint32_t idx = 0;
    if (n == 0) {
        rw_exit(&ts->lock);
        linkseti_count(lsp->tx_nolink);
        freemsg(mp);
        return LINKSET_TX_NOLINK;
    }
    int32_t policy = linkseti_ld(lsp->policy);
    if (policy == LINKSET_POLICY_PASSTHRU && n >= 2) {
        rw_exit(&ts->lock);
        return LINKSET_TX_SELF;
    }
    linkseti_hdrs h;
    linkseti_ip_hdrs(mp, &h);
    int mac = linkseti_mac_hash(lsp, mp);
    if (h.ipsrcdst < 0)
        h.flow = linkseti_mix(0, (uint32_t)(mac + 1));
    int hash = mac;
    switch (policy) {
    case LINKSET_POLICY_RR:
        /* The cursor is left as it was when the set shrank: see below. */
        if (n >= 2) {
            std::atomic_ref<int32_t> c(lsp->rr_cursor);
            int32_t cur = c.load(std::memory_order_relaxed);
            while (!c.compare_exchange_weak(cur, (int32_t)(((uint32_t)cur + 1) % n),
                                            std::memory_order_relaxed))
                ;
            idx = (uint32_t)cur;
        }
        hash = (int)idx;
        break;
    case LINKSET_POLICY_IPDST:
        if (h.ipdst >= 0)
            hash = h.ipdst;
        break;
    case LINKSET_POLICY_IPSRCDST:
        if (h.ipsrcdst >= 0)
            hash = h.ipsrcdst;
        break;
    case LINKSET_POLICY_IPPORTS:
        if (h.ipsrcdst >= 0)
            hash = h.ports >= 0 ? h.ipsrcdst ^ h.ports : h.ipsrcdst;
        break;
    case LINKSET_POLICY_FAILOVER:
        if (n == 2)
            hash = 0;
        break;
    default:
        break;
    }
    if (policy != LINKSET_POLICY_RR && n >= 2)
        idx = hash < 0 ? 0 : linkseti_reduce((uint32_t)hash, n);

    /*
     * A round-robin cursor left beyond a shrunken set points at an empty
     * entry once: that message is the caller's to send.
     */
    const linkset_link_t *ap = idx < LINKSET_MAXLINKS ? &lsp->active_links[idx] : NULL;
    if (ap == NULL || ap->dev == NULL || ap->ops == NULL || ap->ops->tx == NULL ||
        ap->ops->tx_multidata == NULL) {
        std::atomic_ref<uint32_t>(linkset_tx_fail).fetch_add(1, std::memory_order_relaxed);
        rw_exit(&ts->lock);
        return LINKSET_TX_SELF;
    }
    linkseti_tx_count(lsp, ts, ap, mp, h.flow, hash < 0 ? 0 : hash);
    const linkset_t *prev = linkseti_callout_begin(lsp);
    if (DB_TYPE(mp) == M_MULTIDATA)
        (void)ap->ops->tx_multidata(ap->dev, txarg, mp);
    else
        (void)ap->ops->tx(ap->dev, txarg, mp);
    linkseti_callout_end(prev);
    rw_exit(&ts->lock);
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
    case LINKSET_POLICY_IPPORTS: {
        /* Policy 5 adds the ports to policy 4's hash; ports not given are 0. */
        int ports = policy == LINKSET_POLICY_IPPORTS
                        ? linkseti_port_hash(hi->src_addr.port, hi->dst_addr.port)
                        : 0;
        if (hi->src_addr.family == AGGR_AF_INET && hi->dst_addr.family == AGGR_AF_INET) {
            if (linkseti_all(hi->src_addr.addr, 4, 0) || linkseti_all(hi->dst_addr.addr, 4, 0)) {
                linkset_error_msg(lsp, "gethash: Invalid IP address..");
                return -1;
            }
            for (int i = 0; i < 4; i++)
                hash ^= hi->src_addr.addr[i] ^ hi->dst_addr.addr[i];
            return hash ^ ports;
        }
        if (hi->src_addr.family == AGGR_AF_INET6 && hi->dst_addr.family == AGGR_AF_INET6) {
            for (int b : Ipv6_hash_bytes)
                hash ^= hi->src_addr.addr[b] ^ hi->dst_addr.addr[b];
            return hash ^ ports;
        }
        linkset_error_msg(lsp, "gethash: Invalid AF value %d", (int)hi->dst_addr.family);
        linkset_error_msg(lsp, "gethash: Invalid IP address format..");
        return -1;
    }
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
