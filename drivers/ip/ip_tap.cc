/*
 * ip: plumbed interfaces as Linux TAP devices (lwtap.h).
 *
 * When the host asks for it, plumbing a family of an interface opens the
 * interface's DLPI streams here, in the kernel: one per SAP of the family
 * (IPv4 0x0800 and ARP 0x0806; IPv6 0x86dd), each attached to the
 * interface's instance through the driver's style-2 node, bound, and linked
 * beneath the IP layer's own multiplexor.  The interface's first family also
 * makes its TAP device.  From then on:
 *
 *  - every DL_UNITDATA_IND of those streams is written to the TAP device as a
 *    whole Ethernet frame (lower read put procedure);
 *  - frames the Linux side sends on the TAP device become DL_UNITDATA_REQ on
 *    the stream of their type.  The TAP side only says that frames wait; it
 *    enables one linked lower write queue (the link's read queue), whose
 *    service procedure reads them, like a NIC's receive interrupt: no Linux
 *    thread ever enters the kernel's streams;
 *  - the device follows the interface: its MAC address the stream's address
 *    (DL_NOTE_PHYS_ADDR), its carrier the stream's link state
 *    (DL_NOTE_LINK_UP/DOWN: for an aggregated link, whether the aggregation
 *    has an active link), its MTU the stream's maximum SDU;
 *  - the link-layer multicast addresses the Linux side joins are enabled on
 *    the stream of their family (DL_ENABMULTI_REQ), so neighbour discovery
 *    and multicast reach it.
 *
 * Large segments.  The device takes checksum and TCP segmentation offloads:
 * a TCP segment Linux hands over whole (up to 64 KB) goes down as one
 * M_MULTIDATA of MTU-sized packets, each with headers of its own, carrying
 * the segment's own headers too (PATTR_LSO), so that the driver sends it in
 * one call and a wire between hosts carries it whole.  The IPv4 and IPv6
 * streams ask their driver for segments whole (ZND_IOC_LSO), and one that
 * arrives is written to the device as one segment for Linux to take apart.
 *
 * Locks.  Ip_plumb_lock makes plumbs and unplumbs one at a time; it is held
 * across the kernel stream calls that open and link the streams, and guards
 * Ip_links.  Ip_rw guards the lower queue pointers of every link: the data
 * paths hold it as readers, linking and unlinking take it as writer.  It is
 * never held across a call into the TAP side that waits (lwtap_open,
 * lwtap_close), nor across the kernel stream calls of plumbing (kstr_*).  The
 * TAP read (ip_tap_in) holds it across putnext to a lower write queue: that
 * is sound only because the drivers below never hand a frame up from inside
 * their write put procedure (what they receive waits on their read queue, and
 * ip_lrput runs later from its service procedure), so no reader takes Ip_rw
 * again inside its own hold, where a waiting writer would stop it.
 */
#include <string.h>

#include <sys/cmn_err.h>
#include <sys/ddi.h>
#include <sys/dlpi.h>
#include <sys/kmem.h>
#include <sys/kstr.h>
#include <sys/ksynch.h>
#include <sys/stream.h>
#include <sys/strsun.h>
#include <sys/sunddi.h>

#include <net/if.h>

#include <sys/multidata.h>

#include "ip_impl.h"
#include "lwseg.h"
#include "lwtap.h"
#include "znd_ioc.h"

namespace ip
{

enum { IP_SLOT_V4 = 0, IP_SLOT_ARP = 1, IP_SLOT_V6 = 2, IP_NSLOT = 3 };
enum {
    IP_LINKS = 64,     /* coupled interfaces */
    IP_RX_BUDGET = 64, /* TAP frames per run of the read queue */
    IP_ETHER_HDR = 14, /* destination, source, type */
    IP_DLSAPL = 8,     /* the driver's DLSAP: address, then the SAP */
    IP_WAIT = 5 * hz,  /* for an acknowledgement of the driver */
    IP_NOTES = DL_NOTE_PHYS_ADDR | DL_NOTE_LINK_UP | DL_NOTE_LINK_DOWN,
};

const uint32_t Ip_slot_sap[IP_NSLOT] = {0x0800, 0x0806, 0x86dd};

struct ip_link;

/* One DLPI stream of a coupled interface. */
struct ip_lower {
    struct ip_link *il_link;
    int il_slot;
    queue_t *il_wq; /* the lower write queue while linked; Ip_rw */
    int il_muxid;
    int il_lso; /* the driver takes large segments (ZND_IOC_LSO): multidata goes down */
};

/* An interface coupled to its TAP device. */
struct ip_link {
    char ik_name[LIFNAMSIZ];
    lwtap_t *ik_tap;
    uint32_t ik_mtu;
    struct ip_lower ik_lower[IP_NSLOT];
    queue_t *ik_readq; /* a linked lower write queue: its service reads the TAP; Ip_rw */

    /* Multicast enabled below; ik_mclock. */
    kmutex_t ik_mclock;
    uint8_t ik_mc[LWTAP_MCMAX][6];
    int ik_nmc;
    uint32_t ik_mcgen;
    int ik_mcvalid; /* 0: enable the whole list again (a stream came) */
};

kmutex_t Ip_plumb_lock;
krwlock_t Ip_rw;
struct ip_link *Ip_links[IP_LINKS]; /* Ip_plumb_lock */
struct ip_lower *Ip_linking;        /* the stream being linked now; Ip_plumb_lock */

int ip_tap_on(void)
{
    return lwtap_enabled();
}

void ip_plumb_enter(void)
{
    mutex_enter(&Ip_plumb_lock);
}

void ip_plumb_exit(void)
{
    mutex_exit(&Ip_plumb_lock);
}

/* The TAP side's errno as the kernel's: the values below 35 are the same. */
int ip_kerr(int linux_errno)
{
    return linux_errno > 0 && linux_errno <= 34 ? linux_errno : EIO;
}

int ip_slot_of(uint32_t type)
{
    for (int s = 0; s < IP_NSLOT; s++) {
        if (Ip_slot_sap[s] == type)
            return s;
    }
    return -1;
}

/* The family's slots: IPv4 and ARP, or IPv6. */
int ip_slot_in(int slot, int v6)
{
    return v6 ? slot == IP_SLOT_V6 : slot != IP_SLOT_V6;
}

/* Ip_plumb_lock held. */
struct ip_link *ip_link_find(const char *name)
{
    for (struct ip_link *ik : Ip_links) {
        if (ik != nullptr && strcmp(ik->ik_name, name) == 0)
            return ik;
    }
    return nullptr;
}

/* The TAP side says frames wait: the link's read queue runs soon. */
void ip_tap_ready(void *arg)
{
    struct ip_link *ik = (struct ip_link *)arg;
    rw_enter(&Ip_rw, RW_READER);
    if (ik->ik_readq != nullptr)
        qenable(ik->ik_readq);
    rw_exit(&Ip_rw);
}

const lwtap_client_ops_t Ip_tap_ops = {ip_tap_ready};

/*
 * The offload state of a large segment received whole (bp: its IP packet,
 * one block) for Linux, which takes it apart; NULL when it does not parse
 * (it then goes as it is, and Linux drops what it cannot take).
 */
lwtap_offload_t *ip_seg_offload(mblk_t *bp, lwtap_offload_t *off)
{
    enum { TCP_OFF_FLAGS = 13, TCP_CWR = 0x80, TCP_OFF_CSUM = 16 };
    lwseg_t sg = {DB_LSOMSS(bp), DB_LSOTYPE(bp), DB_CKSUMFLAGS(bp)};
    lwseg_layout_t sl;
    if (bp->b_cont != nullptr || lwseg_parse(&sg, bp->b_rptr, MBLKL(bp), 0, 0xffff, &sl) != 0)
        return nullptr;
    memset(off, 0, sizeof(*off));
    off->to_gso = sg.sg_type == LWSEG_TCPV6 ? LWTAP_GSO_TCPV6 : LWTAP_GSO_TCPV4;
    if (bp->b_rptr[sl.sl_l4 + TCP_OFF_FLAGS] & TCP_CWR)
        off->to_gso |= LWTAP_GSO_ECN;
    off->to_gso_size = sg.sg_mss;
    off->to_hdr_len = (uint16_t)(IP_ETHER_HDR + sl.sl_hdr);
    /* Its checksum is the pseudo-header's sum: Linux completes each piece's. */
    off->to_flags = LWTAP_CSUM_PARTIAL;
    off->to_csum_start = (uint16_t)(IP_ETHER_HDR + sl.sl_l4);
    off->to_csum_offset = TCP_OFF_CSUM;
    return off;
}

/*
 * Kernel to Linux: a received frame, rebuilt from the indication's
 * addresses and written to the TAP device in pieces.  Ip_rw held.
 */
void ip_tap_out(struct ip_link *ik, mblk_t *mp)
{
    dl_unitdata_ind_t ui;
    if (MBLKL(mp) < sizeof(ui)) {
        lwtap_seg_t none = {nullptr, 0};
        (void)lwtap_write(ik->ik_tap, &none, 0, nullptr); /* counted as a drop */
        return;
    }
    memcpy(&ui, mp->b_rptr, sizeof(ui));
    size_t len = MBLKL(mp);
    if (ui.dl_dest_addr_length != IP_DLSAPL || ui.dl_src_addr_length != IP_DLSAPL ||
        (size_t)ui.dl_dest_addr_offset + IP_DLSAPL > len ||
        (size_t)ui.dl_src_addr_offset + IP_DLSAPL > len) {
        lwtap_seg_t none = {nullptr, 0};
        (void)lwtap_write(ik->ik_tap, &none, 0, nullptr);
        return;
    }
    const uint8_t *dst = mp->b_rptr + ui.dl_dest_addr_offset;
    const uint8_t *src = mp->b_rptr + ui.dl_src_addr_offset;
    uint8_t hdr[IP_ETHER_HDR];
    memcpy(hdr, dst, 6);
    memcpy(hdr + 6, src, 6);
    memcpy(hdr + 12, dst + 6, 2); /* the SAP, most significant byte first */

    lwtap_offload_t off, *offp = nullptr;
    if (mp->b_cont != nullptr && DB_LSOMSS(mp->b_cont) != 0)
        offp = ip_seg_offload(mp->b_cont, &off);
    lwtap_seg_t segs[LWTAP_SEGMAX];
    int n = 0;
    segs[n++] = {hdr, sizeof(hdr)};
    bool fits = true;
    for (mblk_t *bp = mp->b_cont; bp != nullptr; bp = bp->b_cont) {
        if (DB_TYPE(bp) != M_DATA || MBLKL(bp) == 0)
            continue;
        if (n == LWTAP_SEGMAX) {
            fits = false;
            break;
        }
        segs[n++] = {bp->b_rptr, MBLKL(bp)};
    }
    if (!fits) {
        /* A chain of many small blocks: one piece. */
        static thread_local uint8_t flat[LWSEG_FRAME_MAX];
        size_t at = 0;
        memcpy(flat, hdr, sizeof(hdr));
        at = sizeof(hdr);
        for (mblk_t *bp = mp->b_cont; bp != nullptr; bp = bp->b_cont) {
            if (DB_TYPE(bp) != M_DATA)
                continue;
            size_t k = MBLKL(bp);
            if (at + k > sizeof(flat))
                break;
            memcpy(flat + at, bp->b_rptr, k);
            at += k;
        }
        segs[0] = {flat, at};
        n = 1;
    }
    (void)lwtap_write(ik->ik_tap, segs, n, offp);
}

/* A notification of one of the link's streams: the device follows it.  Ip_rw held. */
void ip_tap_note(struct ip_link *ik, mblk_t *mp)
{
    dl_notify_ind_t ni;
    if (MBLKL(mp) < sizeof(ni))
        return;
    memcpy(&ni, mp->b_rptr, sizeof(ni));
    switch (ni.dl_notification) {
    case DL_NOTE_PHYS_ADDR:
        if (ni.dl_addr_length >= 6 && (size_t)ni.dl_addr_offset + 6 <= MBLKL(mp))
            (void)lwtap_set_mac(ik->ik_tap, mp->b_rptr + ni.dl_addr_offset);
        break;
    case DL_NOTE_LINK_UP:
        (void)lwtap_set_carrier(ik->ik_tap, 1);
        break;
    case DL_NOTE_LINK_DOWN:
        (void)lwtap_set_carrier(ik->ik_tap, 0);
        break;
    default:
        break;
    }
}

void ip_lower_proto(queue_t *q, mblk_t *mp)
{
    t_uscalar_t prim;
    if (MBLKL(mp) < sizeof(prim))
        return;
    memcpy(&prim, mp->b_rptr, sizeof(prim));
    rw_enter(&Ip_rw, RW_READER);
    struct ip_lower *il = (struct ip_lower *)q->q_ptr;
    if (il != nullptr) {
        if (prim == DL_UNITDATA_IND)
            ip_tap_out(il->il_link, mp);
        else if (prim == DL_NOTIFY_IND)
            ip_tap_note(il->il_link, mp);
        /* Acknowledgements of multicast and notification requests: nothing to do. */
    }
    rw_exit(&Ip_rw);
}

void ip_lower_msg(queue_t *q, mblk_t *mp)
{
    switch (DB_TYPE(mp)) {
    case M_PROTO:
    case M_PCPROTO:
        ip_lower_proto(q, mp);
        freemsg(mp);
        break;
    case M_FLUSH:
        if (*mp->b_rptr & FLUSHW) {
            *mp->b_rptr &= ~FLUSHR;
            qreply(q, mp);
        } else {
            freemsg(mp);
        }
        break;
    default:
        freemsg(mp);
        break;
    }
}

/*
 * TCP data waits for the service procedure, which coalesces what arrived
 * together; anything else goes at once, unless something waits before it.
 */
int ip_lrput(queue_t *q, mblk_t *mp)
{
    if (qsize(q) != 0 || ip_coalesce_candidate(mp))
        (void)putq(q, mp);
    else
        ip_lower_msg(q, mp);
    return 0;
}

/* What waits (and what reached the stream head before the stream was linked). */
int ip_lrsrv(queue_t *q)
{
    enum { IP_RUN_MAX = 64 };
    mblk_t *run[IP_RUN_MAX];
    mblk_t *mp = getq(q);
    while (mp != nullptr) {
        if (!ip_coalesce_candidate(mp)) {
            ip_lower_msg(q, mp);
            mp = getq(q);
            continue;
        }
        int n = 0;
        run[n++] = mp;
        while ((mp = getq(q)) != nullptr && n < IP_RUN_MAX && ip_coalesce_follows(run, n, mp))
            run[n++] = mp;
        mblk_t *one = ip_coalesce(run, n);
        if (one != nullptr) {
            ip_lower_msg(q, one);
        } else {
            for (int i = 0; i < n; i++)
                ip_lower_msg(q, run[i]);
        }
    }
    return 0;
}

int ip_lwput(queue_t *q, mblk_t *mp)
{
    putnext(q, mp);
    return 0;
}

/* Sends a multicast request down the stream of the address's family.  ik_mclock, Ip_rw held. */
void ip_mc_req(struct ip_link *ik, t_uscalar_t prim, const uint8_t *addr)
{
    int slot = addr[0] == 0x33 && addr[1] == 0x33                      ? IP_SLOT_V6
               : addr[0] == 0x01 && addr[1] == 0x00 && addr[2] == 0x5e ? IP_SLOT_V4
                                                                       : -1;
    queue_t *wq = slot >= 0 ? ik->ik_lower[slot].il_wq : nullptr;
    if (wq == nullptr)
        return;
    mblk_t *mp = allocb(sizeof(dl_enabmulti_req_t) + 6, BPRI_MED);
    if (mp == nullptr)
        return; /* the next change of the list tries again */
    DB_TYPE(mp) = M_PROTO;
    dl_enabmulti_req_t er = {prim, 6, sizeof(dl_enabmulti_req_t)};
    memcpy(mp->b_wptr, &er, sizeof(er));
    memcpy(mp->b_wptr + sizeof(er), addr, 6);
    mp->b_wptr += sizeof(er) + 6;
    putnext(wq, mp);
}

bool ip_mc_has(const uint8_t (*list)[6], int n, const uint8_t *addr)
{
    for (int i = 0; i < n; i++) {
        if (memcmp(list[i], addr, 6) == 0)
            return true;
    }
    return false;
}

/* The multicast addresses below follow the Linux side's list.  Ip_rw held. */
void ip_mc_sync(struct ip_link *ik)
{
    uint8_t now[LWTAP_MCMAX][6];
    uint32_t gen;
    int n = lwtap_mcast(ik->ik_tap, now, LWTAP_MCMAX, &gen);
    mutex_enter(&ik->ik_mclock);
    if (!ik->ik_mcvalid || gen != ik->ik_mcgen) {
        for (int i = 0; i < ik->ik_nmc; i++) {
            if (!ip_mc_has(now, n, ik->ik_mc[i]))
                ip_mc_req(ik, DL_DISABMULTI_REQ, ik->ik_mc[i]);
        }
        for (int i = 0; i < n; i++) {
            if (!ik->ik_mcvalid || !ip_mc_has(ik->ik_mc, ik->ik_nmc, now[i]))
                ip_mc_req(ik, DL_ENABMULTI_REQ, now[i]);
        }
        memcpy(ik->ik_mc, now, (size_t)n * 6);
        ik->ik_nmc = n;
        ik->ik_mcgen = gen;
        ik->ik_mcvalid = 1;
    }
    mutex_exit(&ik->ik_mclock);
}

/* The shortest packet of a slot's family: an IPv4 or IPv6 header, an ARP packet. */
const size_t Ip_slot_min[IP_NSLOT] = {20, 28, 40};

/*
 * Completes a checksum Linux left to the device (a frame that is not a
 * segment): the field holds the pseudo-header's sum, the sum from csum_start
 * on takes it in.  0, or EINVAL when the place is not inside the frame.
 */
int ip_csum_complete(uint8_t *frame, size_t len, const lwtap_offload_t *off)
{
    size_t start = off->to_csum_start, at = start + off->to_csum_offset;
    if (start < IP_ETHER_HDR || at + 2 > len)
        return EINVAL;
    uint16_t c = (uint16_t)~lwseg_fold(lwseg_sum(frame + start, len - start, 0));
    if (c == 0)
        c = 0xffff; /* the same sum, and what UDP needs for it */
    frame[at] = (uint8_t)(c >> 8);
    frame[at + 1] = (uint8_t)c;
    return 0;
}

/*
 * A TCP segment Linux handed over whole (frame in dp, the whole Ethernet
 * frame) as one M_MULTIDATA of its MTU-sized packets: the header buffer holds
 * each packet's headers, the payload is dp's.  NULL (dp freed) when it does
 * not parse, its pieces exceed the MTU, or there was no memory.
 */
mblk_t *ip_seg_multidata(struct ip_link *ik, int slot, mblk_t *dp, const lwtap_offload_t *off)
{
    lwseg_t sg = {off->to_gso_size,
                  slot == IP_SLOT_V6 ? (uint8_t)LWSEG_TCPV6 : (uint8_t)LWSEG_TCPV4,
                  LWSEG_F_PARTIAL};
    int kind = off->to_gso & ~LWTAP_GSO_ECN;
    const uint8_t *frame = dp->b_rptr;
    size_t len = MBLKL(dp);
    lwseg_layout_t sl;
    if ((kind != LWTAP_GSO_TCPV4 || slot != IP_SLOT_V4) &&
        (kind != LWTAP_GSO_TCPV6 || slot != IP_SLOT_V6)) {
        freemsg(dp);
        return nullptr;
    }
    /* Each piece is at most an MTU, the whole at most 64 KB and its headers. */
    if (len > LWSEG_FRAME_MAX ||
        lwseg_parse(&sg, frame + IP_ETHER_HDR, len - IP_ETHER_HDR, 0, ik->ik_mtu, &sl) != 0 ||
        sl.sl_hdr + sg.sg_mss > ik->ik_mtu) {
        freemsg(dp);
        return nullptr;
    }
    const uint8_t *tpl = frame + IP_ETHER_HDR;
    mblk_t *hp = allocb((size_t)sl.sl_pieces * sl.sl_hdr, BPRI_MED);
    mblk_t *mmp = nullptr;
    multidata_t *mmd = hp != nullptr ? mmd_alloc(hp, &mmp, KM_NOSLEEP) : nullptr;
    if (mmd == nullptr) {
        freemsg(hp);
        freemsg(dp);
        return nullptr;
    }
    int idx = mmd_addpldbuf(mmd, dp);
    if (idx < 0) {
        freemsg(dp);
        freemsg(mmp);
        return nullptr;
    }
    int err = 0;
    const uint8_t *payload = tpl + sl.sl_hdr;
    for (int i = 0; i < sl.sl_pieces && err == 0; i++) {
        uint8_t *h = hp->b_wptr;
        size_t plen = lwseg_piece_header(&sg, &sl, tpl, i, h);
        hp->b_wptr += sl.sl_hdr;
        pdescinfo_t pdi;
        memset(&pdi, 0, sizeof(pdi));
        pdi.flags = PDESC_HBUF_REF | (plen != 0 ? PDESC_PBUF_REF : 0);
        pdi.hdr_base = hp->b_datap->db_base;
        pdi.hdr_rptr = h;
        pdi.hdr_wptr = h + sl.sl_hdr;
        pdi.hdr_lim = hp->b_datap->db_lim;
        pdi.pld_cnt = plen != 0 ? 1 : 0;
        pdi.pld_ary[0].pld_pbuf_idx = (uint_t)idx;
        pdi.pld_ary[0].pld_rptr = const_cast<uint8_t *>(payload) + (size_t)i * sg.sg_mss;
        pdi.pld_ary[0].pld_wptr = pdi.pld_ary[0].pld_rptr + plen;
        (void)mmd_addpdesc(mmd, &pdi, &err, KM_NOSLEEP);
    }
    /* The destination, as a DLSAP: the address 2 bytes in, the type after it. */
    uint8_t dst[2 + IP_DLSAPL];
    dst[0] = frame[0] & 1;
    dst[1] = IP_DLSAPL;
    memcpy(dst + 2, frame, 6);
    memcpy(dst + 8, frame + 12, 2);
    pattrinfo_t pa = {PATTR_DSTADDRSAP, sizeof(dst), dst};
    /* The segment's own headers; Linux left the pseudo-header's sum of the whole in its TCP
     * checksum. */
    uint8_t lso[sizeof(pattr_lso_t) + 128];
    pattr_lso_t rec = {sg.sg_mss, sg.sg_type, PATTR_LSO_PARTIAL, (uint16_t)sl.sl_hdr, 0};
    memcpy(lso, &rec, sizeof(rec));
    memcpy(lso + sizeof(rec), tpl, sl.sl_hdr);
    pattrinfo_t pl = {PATTR_LSO, (uint_t)(sizeof(rec) + sl.sl_hdr), lso};
    if (err != 0 || sl.sl_hdr > 128 ||
        mmd_addpattr(mmd, nullptr, &pa, B_TRUE, KM_NOSLEEP) == nullptr ||
        mmd_addpattr(mmd, nullptr, &pl, B_TRUE, KM_NOSLEEP) == nullptr) {
        freemsg(mmp);
        return nullptr;
    }
    return mmp;
}

/*
 * A whole frame (in dp, one block) as a DL_UNITDATA_REQ down wq, its data
 * stepping over the Ethernet header, whose room stays in front for the
 * driver to build its frame there.  0, or ENOMEM (dp freed).  Ip_rw held.
 */
int ip_send_frame(queue_t *wq, mblk_t *dp)
{
    mblk_t *cp = allocb(sizeof(dl_unitdata_req_t) + IP_DLSAPL, BPRI_MED);
    if (cp == nullptr) {
        freeb(dp);
        return ENOMEM;
    }
    DB_TYPE(cp) = M_PROTO;
    dl_unitdata_req_t ur;
    memset(&ur, 0, sizeof(ur));
    ur.dl_primitive = DL_UNITDATA_REQ;
    ur.dl_dest_addr_length = IP_DLSAPL;
    ur.dl_dest_addr_offset = sizeof(ur);
    memcpy(cp->b_wptr, &ur, sizeof(ur));
    memcpy(cp->b_wptr + sizeof(ur), dp->b_rptr, 6);
    memcpy(cp->b_wptr + sizeof(ur) + 6, dp->b_rptr + 12, 2);
    cp->b_wptr += sizeof(ur) + IP_DLSAPL;
    dp->b_rptr += IP_ETHER_HDR;
    cp->b_cont = dp;
    putnext(wq, cp);
    return 0;
}

/* A segment as one multidata down wq; consumes dp.  0, or EINVAL / ENOMEM.  Ip_rw held. */
int ip_send_multidata(struct ip_link *ik, int slot, queue_t *wq, mblk_t *dp,
                      const lwtap_offload_t *off)
{
    mblk_t *mmp = ip_seg_multidata(ik, slot, dp, off);
    if (mmp == nullptr)
        return EINVAL;
    putnext(wq, mmp);
    return 0;
}

/* A segment as the frames it stands for, each a DL_UNITDATA_REQ; consumes dp.  Ip_rw held. */
int ip_send_pieces(struct ip_link *ik, queue_t *wq, mblk_t *dp, const lwtap_offload_t *off)
{
    static thread_local uint8_t out[2 * LWSEG_FRAME_MAX + LWSEG_PIECES_MAX * 128];
    static thread_local const uint8_t *v[LWSEG_PIECES_MAX];
    static thread_local size_t vl[LWSEG_PIECES_MAX];
    uint8_t kind = (off->to_gso & ~LWTAP_GSO_ECN) == LWTAP_GSO_TCPV6 ? LWSEG_TCPV6 : LWSEG_TCPV4;
    lwseg_t sg = {off->to_gso_size, kind, LWSEG_F_PARTIAL};
    int n = lwseg_split(&sg, dp->b_rptr, MBLKL(dp), ik->ik_mtu, out, sizeof(out), v, vl,
                        LWSEG_PIECES_MAX);
    freeb(dp);
    if (n <= 0)
        return EINVAL;
    int error = 0;
    for (int i = 0; i < n; i++) {
        /* Each piece is at most an MTU. */
        mblk_t *fp = vl[i] <= ik->ik_mtu + IP_ETHER_HDR ? allocb(vl[i], BPRI_MED) : nullptr;
        if (fp == nullptr) {
            error = ENOMEM;
            continue;
        }
        memcpy(fp->b_wptr, v[i], vl[i]);
        fp->b_wptr += vl[i];
        if (ip_send_frame(wq, fp) != 0)
            error = ENOMEM;
    }
    return error;
}

/*
 * Linux to kernel: reads what the TAP device holds, at most a budget, each
 * frame into a message of its own, and sends it down the stream of its
 * type; a large segment goes as one multidata.  A frame longer than the
 * interface's largest SDU and its header, or shorter than its family's
 * shortest packet, is dropped and counted.  Returns non-zero when the budget
 * ran out (frames may be left).  Ip_rw held.
 */
int ip_tap_in(struct ip_link *ik)
{
    static thread_local uint8_t spill[LWSEG_FRAME_MAX];
    static thread_local uint8_t scratch[IP_ETHER_HDR + 65536];
    size_t room = ik->ik_mtu + IP_ETHER_HDR;
    for (int k = 0; k < IP_RX_BUDGET; k++) {
        mblk_t *dp = allocb(room, BPRI_MED);
        uint8_t *buf = dp != nullptr ? dp->b_wptr : scratch;
        size_t len = 0;
        lwtap_offload_t off;
        int r = lwtap_read(ik->ik_tap, buf, dp != nullptr ? room : sizeof(scratch), spill,
                           sizeof(spill), &len, &off);
        if (r == EMSGSIZE) {
            if (dp != nullptr)
                freeb(dp);
            continue;
        }
        if (r != 0) {
            /* Nothing more (or the device went): watch it again. */
            if (dp != nullptr)
                freeb(dp);
            lwtap_rearm(ik->ik_tap);
            return 0;
        }
        int slot = ip_slot_of((uint32_t)(buf[12] << 8 | buf[13]));
        queue_t *wq = slot >= 0 ? ik->ik_lower[slot].il_wq : nullptr;
        int seg = off.to_gso != LWTAP_GSO_NONE;
        int bad = dp == nullptr || wq == nullptr || len < IP_ETHER_HDR + Ip_slot_min[slot] ||
                  (!seg && len > room);
        if (!bad && len > room) {
            /* A segment: its frame in one block. */
            mblk_t *big = allocb(len, BPRI_MED);
            if (big != nullptr) {
                memcpy(big->b_wptr, buf, room);
                memcpy(big->b_wptr + room, spill, len - room);
                big->b_wptr += len;
            }
            freeb(dp);
            dp = big;
            bad = dp == nullptr;
        } else if (!bad) {
            dp->b_wptr += len;
        }
        if (!bad && !seg && (off.to_flags & LWTAP_CSUM_PARTIAL))
            bad = ip_csum_complete(dp->b_rptr, len, &off) != 0;
        if (!bad && seg) {
            /* A driver that takes no multidata gets the segment's frames. */
            int error = ik->ik_lower[slot].il_lso ? ip_send_multidata(ik, slot, wq, dp, &off)
                                                  : ip_send_pieces(ik, wq, dp, &off);
            if (error != 0)
                lwtap_drop(ik->ik_tap);
            continue;
        }
        if (bad) {
            /* No memory, a type no plumbed family carries, or a size it cannot have. */
            if (dp != nullptr)
                freeb(dp);
            lwtap_drop(ik->ik_tap);
        } else if (ip_send_frame(wq, dp) != 0) {
            lwtap_drop(ik->ik_tap);
        }
    }
    return 1;
}

int ip_lwsrv(queue_t *q)
{
    rw_enter(&Ip_rw, RW_READER);
    struct ip_lower *il = (struct ip_lower *)q->q_ptr;
    struct ip_link *ik = il != nullptr ? il->il_link : nullptr;
    int more = 0;
    if (ik != nullptr && ik->ik_readq == q) {
        ip_mc_sync(ik);
        more = ip_tap_in(ik);
    }
    rw_exit(&Ip_rw);
    /* A full budget: the other queues of the machine run first, then this again. */
    if (more)
        qenable(q);
    return 0;
}

struct module_info Ip_lminfo = {0x4951, "ip", 0, INFPSZ, 65536, 1024};
struct qinit Ip_lrinit = {ip_lrput, ip_lrsrv, nullptr, nullptr, nullptr, &Ip_lminfo, nullptr};
struct qinit Ip_lwinit = {ip_lwput, ip_lwsrv, nullptr, nullptr, nullptr, &Ip_lminfo, nullptr};

/* Picks a linked lower write queue to read the TAP device; Ip_rw held as writer. */
queue_t *ip_pick_readq(struct ip_link *ik)
{
    for (auto &il : ik->ik_lower) {
        if (il.il_wq != nullptr)
            return il.il_wq;
    }
    return nullptr;
}

void ip_mux_ioctl(queue_t *wq, mblk_t *mp)
{
    struct iocblk *ioc = (struct iocblk *)mp->b_rptr;
    struct linkblk lb;
    /* Only the IP layer links streams beneath itself. */
    if (ioc->ioc_cr != kcred || mp->b_cont == nullptr || MBLKL(mp->b_cont) < sizeof(lb)) {
        miocnak(wq, mp, 0, EINVAL);
        return;
    }
    memcpy(&lb, mp->b_cont->b_rptr, sizeof(lb));
    rw_enter(&Ip_rw, RW_WRITER);
    queue_t *kick = nullptr;
    if (ioc->ioc_cmd == I_PLINK) {
        struct ip_lower *il = Ip_linking;
        if (il == nullptr) {
            rw_exit(&Ip_rw);
            miocnak(wq, mp, 0, EINVAL);
            return;
        }
        il->il_wq = lb.l_qbot;
        il->il_muxid = lb.l_index;
        RD(lb.l_qbot)->q_ptr = WR(lb.l_qbot)->q_ptr = il;
        struct ip_link *ik = il->il_link;
        if (ik->ik_readq == nullptr)
            ik->ik_readq = kick = lb.l_qbot;
        mutex_enter(&ik->ik_mclock);
        ik->ik_mcvalid = 0;
        mutex_exit(&ik->ik_mclock);
    } else {
        struct ip_lower *il = (struct ip_lower *)WR(lb.l_qbot)->q_ptr;
        RD(lb.l_qbot)->q_ptr = WR(lb.l_qbot)->q_ptr = nullptr;
        if (il != nullptr) {
            struct ip_link *ik = il->il_link;
            il->il_wq = nullptr;
            il->il_muxid = 0;
            if (ik->ik_readq == lb.l_qbot)
                ik->ik_readq = kick = ip_pick_readq(ik);
        }
    }
    rw_exit(&Ip_rw);
    /* A new reader of the TAP device looks at once: it may have said "ready" to nobody. */
    if (kick != nullptr)
        qenable(kick);
    /*
     * The read side's service runs once now: it takes what came before the
     * link, and from then on each message queued after it found the queue
     * empty schedules it again.
     */
    if (ioc->ioc_cmd == I_PLINK)
        qenable(RD(lb.l_qbot));
    miocack(wq, mp, 0, 0);
}

/* The answer to a request on a stream not linked yet: its primitive, or 0. */
t_uscalar_t ip_dialogue(vnode_t *vp, const void *req, int len, uint8_t *ans, int room, int *alen)
{
    *alen = 0;
    if (kstr_putmsg(vp, req, len, 0) != 0)
        return 0;
    if (kstr_getmsg(vp, ans, room, alen, IP_WAIT) != 0 || *alen < 4)
        return 0;
    t_uscalar_t prim;
    memcpy(&prim, ans, sizeof(prim));
    return prim;
}

/*
 * Attaches and binds a stream just opened; the first stream of a link
 * tells its maximum SDU and address.  Names the refused request in *refused.
 */
static int ip_lower_attach(struct ip_link *ik, int slot, vnode_t *vp, t_uscalar_t ppa, int first,
                           const char **refused)
{
    uint8_t ans[256];
    int alen;
    dl_attach_req_t ar = {DL_ATTACH_REQ, ppa};
    dl_info_req_t ir = {DL_INFO_REQ};
    dl_bind_req_t br;
    memset(&br, 0, sizeof(br));
    br.dl_primitive = DL_BIND_REQ;
    br.dl_sap = Ip_slot_sap[slot];
    br.dl_service_mode = DL_CLDLS;
    if (ip_dialogue(vp, &ar, sizeof(ar), ans, sizeof(ans), &alen) != DL_OK_ACK) {
        *refused = "DL_ATTACH_REQ";
        return ENXIO;
    }
    if (ip_dialogue(vp, &ir, sizeof(ir), ans, sizeof(ans), &alen) != DL_INFO_ACK ||
        alen < (int)sizeof(dl_info_ack_t)) {
        *refused = "DL_INFO_REQ";
        return EIO;
    }
    dl_info_ack_t ia;
    memcpy(&ia, ans, sizeof(ia));
    if (first) {
        ik->ik_mtu = ia.dl_max_sdu;
        (void)lwtap_set_mtu(ik->ik_tap, ia.dl_max_sdu);
        if (ia.dl_addr_length >= 6 && (int)ia.dl_addr_offset + 6 <= alen)
            (void)lwtap_set_mac(ik->ik_tap, ans + ia.dl_addr_offset);
    }
    if (ip_dialogue(vp, &br, sizeof(br), ans, sizeof(ans), &alen) != DL_BIND_ACK) {
        *refused = "DL_BIND_REQ";
        return EIO;
    }
    /* IP takes large segments whole; a driver that cannot say so hands up frames. */
    if (slot != IP_SLOT_ARP) {
        int on = 1, rlen = 0;
        ik->ik_lower[slot].il_lso =
            kstr_ioctl(vp, ZND_IOC_LSO, IP_WAIT, &on, sizeof(on), &rlen) == 0;
    }
    return 0;
}

/* Links the stream under ip's control stream into its slot; the stream is closed either way. */
static int ip_lower_link(struct ip_link *ik, int slot, major_t ipmaj, vnode_t *vp, int fd)
{
    vnode_t *cvp;
    int cfd;
    int error = kstr_open(ipmaj, IP_MINOR_V4, &cvp, &cfd);
    if (error == 0) {
        struct ip_lower *il = &ik->ik_lower[slot];
        int muxid;
        Ip_linking = il;
        error = kstr_plink(cvp, fd, &muxid);
        Ip_linking = nullptr;
        (void)kstr_close(cvp, cfd);
    }
    /* Linked, the stream is the multiplexor's; not linked, this closes it. */
    (void)kstr_close(vp, fd);
    return error;
}

/* Asks the linked stream for the notes ip follows; without a message block it goes without. */
static void ip_lower_notify(struct ip_link *ik, int slot)
{
    mblk_t *mp = allocb(sizeof(dl_notify_req_t), BPRI_HI);
    if (mp == nullptr)
        return;
    DB_TYPE(mp) = M_PROTO;
    dl_notify_req_t nr = {DL_NOTIFY_REQ, IP_NOTES, 0};
    memcpy(mp->b_wptr, &nr, sizeof(nr));
    mp->b_wptr += sizeof(nr);
    rw_enter(&Ip_rw, RW_READER);
    queue_t *wq = ik->ik_lower[slot].il_wq;
    rw_exit(&Ip_rw);
    putnext(wq, mp);
}

/*
 * Opens, attaches, binds and links one DLPI stream of the interface
 * (driver drv, instance ppa); then asks for its notifications.  The first
 * stream of a link tells its maximum SDU and address.  Ip_plumb_lock held.
 */
int ip_lower_open(struct ip_link *ik, int slot, const char *drv, t_uscalar_t ppa, int first)
{
    major_t maj = ddi_name_to_major(drv);
    major_t ipmaj = ddi_name_to_major("ip");
    if (maj == DDI_MAJOR_T_NONE || ipmaj == DDI_MAJOR_T_NONE) {
        cmn_err(CE_WARN, "ip: %s: no driver %s\n", ik->ik_name, drv);
        return ENXIO;
    }
    vnode_t *vp;
    int fd;
    int error = kstr_open(ddi_name_to_major("clone"), maj, &vp, &fd);
    if (error != 0) {
        cmn_err(CE_WARN, "ip: %s: cannot open the %s driver (error %d)\n", ik->ik_name, drv, error);
        return error;
    }
    const char *refused = nullptr;
    error = ip_lower_attach(ik, slot, vp, ppa, first, &refused);
    if (error != 0) {
        cmn_err(CE_WARN, "ip: %s: %s refused by %s\n", ik->ik_name, refused, drv);
        (void)kstr_close(vp, fd);
        return error;
    }
    error = ip_lower_link(ik, slot, ipmaj, vp, fd);
    if (error != 0) {
        cmn_err(CE_WARN, "ip: %s: cannot link its %s stream (error %d)\n", ik->ik_name, drv, error);
        return error;
    }
    ip_lower_notify(ik, slot);
    return 0;
}

/* Unlinks one stream; its close follows.  Ip_plumb_lock held. */
void ip_lower_close(struct ip_link *ik, int slot)
{
    rw_enter(&Ip_rw, RW_READER);
    int linked = ik->ik_lower[slot].il_wq != nullptr;
    int muxid = ik->ik_lower[slot].il_muxid;
    rw_exit(&Ip_rw);
    if (!linked)
        return;
    vnode_t *cvp;
    int cfd;
    int error = kstr_open(ddi_name_to_major("ip"), IP_MINOR_V4, &cvp, &cfd);
    if (error == 0) {
        error = kstr_unplink(cvp, muxid);
        (void)kstr_close(cvp, cfd);
    }
    if (error != 0)
        cmn_err(CE_WARN, "ip: %s: cannot unlink its stream muxid=%d (error %d)\n", ik->ik_name,
                muxid, error);
}

bool ip_link_empty(struct ip_link *ik)
{
    rw_enter(&Ip_rw, RW_READER);
    bool empty = ip_pick_readq(ik) == nullptr;
    rw_exit(&Ip_rw);
    return empty;
}

void ip_link_free(struct ip_link *ik)
{
    for (auto &slot : Ip_links) {
        if (slot == ik)
            slot = nullptr;
    }
    if (ik->ik_tap != nullptr)
        lwtap_close(ik->ik_tap);
    mutex_destroy(&ik->ik_mclock);
    kmem_free(ik, sizeof(*ik));
}

int ip_couple(const char *name, int v6)
{
    /* The interface name is the driver's and the instance: "znd1". */
    char drv[LIFNAMSIZ];
    size_t n = strlen(name), d = n;
    while (d > 0 && name[d - 1] >= '0' && name[d - 1] <= '9')
        d--;
    memcpy(drv, name, d);
    drv[d] = '\0';
    t_uscalar_t ppa = 0;
    for (size_t i = d; i < n; i++)
        ppa = ppa * 10 + (t_uscalar_t)(name[i] - '0');

    struct ip_link *ik = ip_link_find(name);
    int fresh = ik == nullptr;
    if (fresh) {
        struct ip_link **free_slot = nullptr;
        for (auto &slot : Ip_links) {
            if (slot == nullptr) {
                free_slot = &slot;
                break;
            }
        }
        if (free_slot == nullptr)
            return ENOSPC;
        ik = (struct ip_link *)kmem_zalloc(sizeof(*ik), KM_NOSLEEP);
        if (ik == nullptr)
            return ENOMEM;
        memcpy(ik->ik_name, name, n + 1);
        mutex_init(&ik->ik_mclock, "ip mc", MUTEX_DRIVER, nullptr);
        ik->ik_mtu = 1500;
        for (int s = 0; s < IP_NSLOT; s++) {
            ik->ik_lower[s].il_link = ik;
            ik->ik_lower[s].il_slot = s;
        }
        char why[128];
        int error = lwtap_open(name, &Ip_tap_ops, ik, &ik->ik_tap, why, sizeof(why));
        if (error != 0) {
            cmn_err(CE_WARN, "ip: %s: cannot make its TAP device: %s\n", name, why);
            ik->ik_tap = nullptr;
            ip_link_free(ik);
            return ip_kerr(error);
        }
        *free_slot = ik;
    }
    int first = fresh;
    for (int s = 0; s < IP_NSLOT; s++) {
        if (!ip_slot_in(s, v6))
            continue;
        int error = ip_lower_open(ik, s, drv, ppa, first);
        first = 0;
        if (error != 0) {
            for (int t = 0; t < s; t++) {
                if (ip_slot_in(t, v6))
                    ip_lower_close(ik, t);
            }
            if (fresh)
                ip_link_free(ik);
            return error;
        }
    }
    return 0;
}

void ip_uncouple(const char *name, int v6)
{
    struct ip_link *ik = ip_link_find(name);
    if (ik == nullptr)
        return;
    for (int s = 0; s < IP_NSLOT; s++) {
        if (ip_slot_in(s, v6))
            ip_lower_close(ik, s);
    }
    if (ip_link_empty(ik))
        ip_link_free(ik);
}

void ip_tap_init(void)
{
    mutex_init(&Ip_plumb_lock, "ip plumb", MUTEX_DRIVER, nullptr);
    rw_init(&Ip_rw, "ip links", RW_DRIVER, nullptr);
    bzero(Ip_links, sizeof(Ip_links));
    Ip_linking = nullptr;
}

void ip_tap_fini(void)
{
    rw_destroy(&Ip_rw);
    mutex_destroy(&Ip_plumb_lock);
}

} // namespace ip
