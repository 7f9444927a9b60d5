/*
 * ip: received TCP segments of one flow that arrived together, coalesced
 * into one large segment before they are written to the TAP device, so that
 * Linux takes one segment where the wire carried many frames.
 *
 * A run is consecutive DL_UNITDATA_INDs of one flow (the same addresses,
 * the same IP and TCP headers but for lengths, identification, checksums and
 * sequence number), in order (each starts where the one before ended), every
 * one but the last as long as the first and without PSH, and only ACK (and
 * PSH) set.  Each one's TCP checksum is checked as it joins: the segment
 * that comes of them is marked checked (LWSEG_F_VALID), its TCP checksum the
 * pseudo-header's sum of the whole, for Linux to complete if it sends it on.
 */
#include <string.h>

#include <sys/dlpi.h>
#include <sys/stream.h>
#include <sys/strsun.h>

#include "ip_impl.h"
#include "lwseg.h"

namespace ip
{

namespace
{

enum { ETHER_TYPE_IP = 0x0800, ETHER_TYPE_IPV6 = 0x86dd, TCP_ACK = 0x10, TCP_PSH = 0x08 };

/* What a run looks at in one segment. */
struct ipc_seg {
    const uint8_t *ip;
    size_t iphl;
    const uint8_t *tcp;
    size_t tcphl;
    size_t plen;
    uint32_t seq;
    int v6;
};

uint16_t get16(const uint8_t *p)
{
    return (uint16_t)(p[0] << 8 | p[1]);
}

/* The SAP of an indication's destination DLSAP (address, then SAP). */
int ipc_sap(const mblk_t *mp, uint32_t *sap)
{
    dl_unitdata_ind_t ui;
    if (MBLKL(mp) < sizeof(ui))
        return 0;
    memcpy(&ui, mp->b_rptr, sizeof(ui));
    if (ui.dl_primitive != DL_UNITDATA_IND || ui.dl_dest_addr_length != 8 ||
        (size_t)ui.dl_dest_addr_offset + 8 > MBLKL(mp))
        return 0;
    *sap = get16(mp->b_rptr + ui.dl_dest_addr_offset + 6);
    return 1;
}

/* A TCP data segment, in one block, that a run may hold. */
int ipc_parse(const mblk_t *mp, ipc_seg *s)
{
    uint32_t sap;
    const mblk_t *bp = mp->b_cont;
    if (DB_TYPE(mp) != M_PROTO || !ipc_sap(mp, &sap) || bp == nullptr || bp->b_cont != nullptr ||
        DB_TYPE(bp) != M_DATA || DB_LSOMSS(bp) != 0)
        return 0;
    const uint8_t *ip = bp->b_rptr;
    size_t len = MBLKL(bp);
    memset(s, 0, sizeof(*s));
    if (sap == ETHER_TYPE_IP) {
        /* No options, no fragment, exactly the block (no padding). */
        if (len < 40 || ip[0] != 0x45 || get16(ip + 2) != len || (get16(ip + 6) & 0x3fff) != 0 ||
            ip[9] != 6)
            return 0;
        s->iphl = 20;
    } else if (sap == ETHER_TYPE_IPV6) {
        if (len < 60 || ip[0] >> 4 != 6 || ip[6] != 6 || get16(ip + 4) + 40u != len)
            return 0;
        s->iphl = 40;
        s->v6 = 1;
    } else {
        return 0;
    }
    s->ip = ip;
    s->tcp = ip + s->iphl;
    s->tcphl = (size_t)(s->tcp[12] >> 4) * 4;
    if (s->tcphl < 20 || s->iphl + s->tcphl >= len)
        return 0;
    uint8_t flags = s->tcp[13];
    if ((flags & ~(TCP_ACK | TCP_PSH)) != 0 || (flags & TCP_ACK) == 0)
        return 0;
    s->plen = len - s->iphl - s->tcphl;
    s->seq = (uint32_t)get16(s->tcp + 4) << 16 | get16(s->tcp + 6);
    return 1;
}

/* The TCP checksum of a segment verifies. */
int ipc_csum_ok(const ipc_seg *s)
{
    size_t tcplen = s->tcphl + s->plen;
    uint32_t sum = s->v6 ? lwseg_sum(s->ip + 8, 32, 0) : lwseg_sum(s->ip + 12, 8, 0);
    sum += 6 + (uint32_t)(tcplen >> 16) + (uint32_t)(tcplen & 0xffff);
    return lwseg_fold(lwseg_sum(s->tcp, tcplen, sum)) == 0xffff;
}

/* The headers of b are a's but for what differs between the pieces of one segment. */
int ipc_same_flow(const ipc_seg *a, const ipc_seg *b)
{
    if (a->v6 != b->v6 || a->tcphl != b->tcphl)
        return 0;
    if (a->v6 ? memcmp(a->ip, b->ip, 4) != 0 || memcmp(a->ip + 6, b->ip + 6, 34) != 0
              : memcmp(a->ip, b->ip, 2) != 0 || memcmp(a->ip + 6, b->ip + 6, 4) != 0 ||
                    memcmp(a->ip + 12, b->ip + 12, 8) != 0)
        return 0;
    /* Ports; acknowledgement, offset, window; urgent pointer and options. */
    return memcmp(a->tcp, b->tcp, 4) == 0 && memcmp(a->tcp + 8, b->tcp + 8, 5) == 0 &&
           memcmp(a->tcp + 14, b->tcp + 14, 2) == 0 &&
           memcmp(a->tcp + 18, b->tcp + 18, a->tcphl - 18) == 0;
}

} // namespace

int ip_coalesce_candidate(const mblk_t *mp)
{
    ipc_seg s;
    return ipc_parse(mp, &s);
}

int ip_coalesce_follows(mblk_t *const *run, int n, const mblk_t *mp)
{
    ipc_seg first, prev, next;
    if (!ipc_parse(run[0], &first) || !ipc_parse(run[n - 1], &prev) || !ipc_parse(mp, &next))
        return 0;
    if (MBLKL(run[0]) != MBLKL(mp) || memcmp(run[0]->b_rptr, mp->b_rptr, MBLKL(mp)) != 0)
        return 0;
    size_t total =
        first.iphl * (first.v6 ? 0 : 1) + first.tcphl + first.plen * (size_t)n + next.plen;
    if (!ipc_same_flow(&first, &next) || next.seq != prev.seq + (uint32_t)prev.plen ||
        prev.plen != first.plen || (prev.tcp[13] & TCP_PSH) != 0 || next.plen > first.plen ||
        total > 65535)
        return 0;
    return (n > 1 || ipc_csum_ok(&first)) && ipc_csum_ok(&next);
}

mblk_t *ip_coalesce(mblk_t **run, int n)
{
    if (n == 1)
        return run[0];
    ipc_seg first, last;
    if (!ipc_parse(run[0], &first) || !ipc_parse(run[n - 1], &last))
        return nullptr;
    size_t hdr = first.iphl + first.tcphl;
    size_t payload = first.plen * (size_t)(n - 1) + last.plen;
    mblk_t *dp = allocb(hdr + payload, BPRI_MED);
    if (dp == nullptr)
        return nullptr;
    uint8_t *ip = dp->b_wptr;
    memcpy(ip, first.ip, hdr);
    dp->b_wptr += hdr;
    for (int i = 0; i < n; i++) {
        const mblk_t *bp = run[i]->b_cont;
        memcpy(dp->b_wptr, bp->b_rptr + hdr, MBLKL(bp) - hdr);
        dp->b_wptr += MBLKL(bp) - hdr;
    }
    uint8_t *tcp = ip + first.iphl;
    size_t tcplen = first.tcphl + payload;
    if (first.v6) {
        ip[4] = (uint8_t)(tcplen >> 8);
        ip[5] = (uint8_t)tcplen;
    } else {
        size_t tot = hdr + payload;
        ip[2] = (uint8_t)(tot >> 8);
        ip[3] = (uint8_t)tot;
        ip[10] = ip[11] = 0;
        uint16_t c = (uint16_t)~lwseg_fold(lwseg_sum(ip, first.iphl, 0));
        ip[10] = (uint8_t)(c >> 8);
        ip[11] = (uint8_t)c;
    }
    tcp[13] |= last.tcp[13] & TCP_PSH;
    uint32_t ps = first.v6 ? lwseg_sum(ip + 8, 32, 0) : lwseg_sum(ip + 12, 8, 0);
    uint16_t partial = lwseg_fold(ps + 6 + (uint32_t)(tcplen >> 16) + (uint32_t)(tcplen & 0xffff));
    tcp[16] = (uint8_t)(partial >> 8);
    tcp[17] = (uint8_t)partial;
    DB_LSOMSS(dp) = (unsigned short)first.plen;
    DB_LSOTYPE(dp) = first.v6 ? LWSEG_TCPV6 : LWSEG_TCPV4;
    DB_CKSUMFLAGS(dp) = LWSEG_F_PARTIAL | LWSEG_F_VALID;
    mblk_t *mp = run[0];
    freemsg(mp->b_cont);
    mp->b_cont = dp;
    for (int i = 1; i < n; i++)
        freemsg(run[i]);
    return mp;
}

} // namespace ip
