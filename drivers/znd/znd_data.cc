/*
 * znd, znh: frames in and out, the link events of the wire, the DL_NOTIFY_IND
 * indications, the multicast filter and the operations linkset calls.
 */
#include <string.h>

#include <sys/byteorder.h>
#include <sys/cmn_err.h>
#include <sys/dlpi.h>
#include <sys/dlpi_aggr.h>
#include <sys/multidata.h>
#include <sys/strsun.h>

#include "znd.h"
#include "znd_ioc.h"

namespace ZND_DRIVER
{

/* Traces of what linkset tells an instance; 0: none. */
int znd_debug = 0;

static const uint8_t Znd_brdcst[ZND_ADDRL] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Looks for a live slot that holds the address and counts one more reference there; otherwise it
// takes the first free slot with a count of 1. Streams' own requests and linkset's mc_add share
// these counts, so an address is heard until each add has had its znd_filter_del. The caller holds
// zd_lock, under which znd_be_rx reads the table.
void znd_filter_add(struct znd_inst *zi, const uint8_t *addr)
{
    struct znd_mcfilter *f = &zi->zi_mc;
    int free_slot = -1;

    // The scan goes on past a free slot because the address may sit in a later one. With slot 0
    // free and address B in slot 1 at count 1, adding B must give slot 1 a count of 2; stopping at
    // slot 0 would leave two entries for B.
    for (int i = 0; i < ZND_MAXMULTI * 2; i++) {
        if (f->zm_refs[i] != 0 && memcmp(f->zm_addr[i], addr, ZND_ADDRL) == 0) {
            f->zm_refs[i]++;
            return;
        }
        if (f->zm_refs[i] == 0 && free_slot < 0)
            free_slot = i;
    }
    // There are 64 slots, so two streams with 32 different addresses each fill the table. One more
    // address is then not recorded, and the caller learns of it through the warning alone.
    if (free_slot < 0) {
        cmn_err(CE_WARN, "%s%d: multicast filter full\n", zi->zi_drv->zd_name, zi->zi_inst);
        return;
    }
    memcpy(f->zm_addr[free_slot], addr, ZND_ADDRL);
    f->zm_refs[free_slot] = 1;
}

// Drops one reference. The address bytes stay in the slot: a count of 0 is what marks it free. An
// address that is not in the table changes nothing, which also covers one that znd_filter_add had
// no room for.
void znd_filter_del(struct znd_inst *zi, const uint8_t *addr)
{
    struct znd_mcfilter *f = &zi->zi_mc;

    for (int i = 0; i < ZND_MAXMULTI * 2; i++) {
        if (f->zm_refs[i] != 0 && memcmp(f->zm_addr[i], addr, ZND_ADDRL) == 0) {
            f->zm_refs[i]--;
            return;
        }
    }
}

static int znd_filter_has(const struct znd_inst *zi, const uint8_t *addr)
{
    for (int i = 0; i < ZND_MAXMULTI * 2; i++) {
        // The count is tested as well as the bytes, since a released slot still holds its old
        // address.
        if (zi->zi_mc.zm_refs[i] != 0 && memcmp(zi->zi_mc.zm_addr[i], addr, ZND_ADDRL) == 0)
            return 1;
    }
    return 0;
}

mblk_t *znd_notify_ind(struct znd_inst *zi, uint32_t note)
{
    // The address notice alone carries bytes behind the structure; dl_addr_offset points at them.
    size_t size = sizeof(dl_notify_ind_t) + (note == DL_NOTE_PHYS_ADDR ? ZND_ADDRL : 0);
    mblk_t *mp = allocb(size, BPRI_HI);

    if (mp == nullptr)
        return nullptr;
    /*
     * High priority like the acknowledgements: putq puts those before every
     * normal message, so an M_PROTO notice queued earlier would reach the
     * user after the answer to a later request (the factory address after
     * the DL_SET_PHYS_ADDR_REQ that changed it, the state after DL_AGGR_REQ).
     */
    DB_TYPE(mp) = M_PCPROTO;
    memset(mp->b_rptr, 0, size);
    dl_notify_ind_t *ni = (dl_notify_ind_t *)mp->b_rptr;
    ni->dl_primitive = DL_NOTIFY_IND;
    ni->dl_notification = note;
    switch (note) {
    case DL_NOTE_PHYS_ADDR:
        ni->dl_data = DL_CURR_PHYS_ADDR;
        ni->dl_addr_length = ZND_ADDRL;
        ni->dl_addr_offset = sizeof(*ni);
        memcpy(mp->b_rptr + sizeof(*ni), zi->zi_mac, ZND_ADDRL);
        break;
    case DL_NOTE_SPEED:
        /* In kb/s: 1 Gb/s is 1000000. */
        ni->dl_data = (t_uscalar_t)(zi->zi_speed_mbps * 1000);
        break;
    // For link and aggregation notices the note itself is the message; dl_data and the address
    // fields keep the zeros of the memset.
    default:
        break;
    }
    mp->b_wptr = mp->b_rptr + size;
    return mp;
}

// A stream follows the aggregation exactly while zs_reg is set. The slow-protocols stream of a
// member is not registered with linkset, so it goes on seeing the carrier of its own NIC. The
// stream must be attached: zs_inst is used without a test.
int znd_str_link(const struct znd_str *zs)
{
    return zs->zs_reg != nullptr ? zs->zs_inst->zi_aggr_up : zs->zs_inst->zi_link_up;
}

/* The events that describe an instance to a stream now, in the order a user learns them. */
static uint32_t znd_state_notes(const struct znd_str *zs)
{
    const struct znd_inst *zi = zs->zs_inst;
    return DL_NOTE_PHYS_ADDR | (znd_str_link(zs) ? DL_NOTE_LINK_UP : DL_NOTE_LINK_DOWN) |
           DL_NOTE_SPEED | (zi->zi_aggr_avail ? DL_NOTE_AGGR_AVAIL : DL_NOTE_AGGR_UNAVAIL);
}

void znd_notify_stream(struct znd_str *zs, uint32_t notes)
{
    static const uint32_t order[] = {DL_NOTE_PHYS_ADDR, DL_NOTE_LINK_UP,    DL_NOTE_LINK_DOWN,
                                     DL_NOTE_SPEED,     DL_NOTE_AGGR_AVAIL, DL_NOTE_AGGR_UNAVAIL};
    struct znd_inst *zi = zs->zs_inst;

    // Leaves the events that are true now. A user granted both DL_NOTE_LINK_UP and
    // DL_NOTE_LINK_DOWN gets one of them here, not both.
    notes &= znd_state_notes(zs);
    for (uint32_t note : order) {
        if ((notes & note) == 0)
            continue;
        mblk_t *mp = znd_notify_ind(zi, note);
        if (mp != nullptr)
            znd_putup(zs, mp);
    }
}

// An instance keeps no list of its streams, so the driver's whole table is walked. Each stream
// gets a message of its own, because znd_putup consumes it. Link state goes through
// znd_notify_link instead, since two streams of one instance can see different states.
void znd_notify_all(struct znd_inst *zi, uint32_t note)
{
    struct znd_drv *zd = zi->zi_drv;

    for (int m = 0; m < ZND_MAXSTR; m++) {
        struct znd_str *zs = zd->zd_str[m];
        if (zs == nullptr || zs->zs_inst != zi || (zs->zs_notes & note) == 0)
            continue;
        mblk_t *mp = znd_notify_ind(zi, note);
        if (mp != nullptr)
            znd_putup(zs, mp);
    }
}

// The argument must be 0 or 1, as it is compared with a truth value: 0 picks the streams that
// follow the NIC's carrier (from znd_be_link), 1 those registered with linkset (from
// znd_ls_notify). The caller stores the new state first, because znd_str_link reads it to choose
// the note.
void znd_notify_link(struct znd_inst *zi, int aggregated)
{
    struct znd_drv *zd = zi->zi_drv;

    for (int m = 0; m < ZND_MAXSTR; m++) {
        struct znd_str *zs = zd->zd_str[m];
        if (zs == nullptr || zs->zs_inst != zi || (zs->zs_reg != nullptr) != aggregated)
            continue;
        uint32_t note = znd_str_link(zs) ? DL_NOTE_LINK_UP : DL_NOTE_LINK_DOWN;
        if ((zs->zs_notes & note) == 0)
            continue;
        mblk_t *mp = znd_notify_ind(zi, note);
        if (mp != nullptr)
            znd_putup(zs, mp);
    }
}

/*
 * The console says when the carrier goes or comes back (a cable pulled, the
 * far end of a socket cable stopped), within the driver's budget.  zd_lock
 * held.
 */
static void znd_note_carrier(struct znd_inst *zi, int up)
{
    struct znd_drv *zd = zi->zi_drv;
    clock_t now = ddi_get_lbolt();

    if (now < zd->zd_note_window || now - zd->zd_note_window >= drv_usectohz(1000000)) {
        zd->zd_note_window = now;
        zd->zd_note_count = 0;
    }
    if (zd->zd_note_count >= ZND_CARRIER_NOTES)
        return;
    zd->zd_note_count++;
    if (up)
        cmn_err(CE_NOTE, "%s%d: link up, %llu Mb/s\n", zd->zd_name, zi->zi_inst,
                (unsigned long long)zi->zi_speed_mbps);
    else
        cmn_err(CE_NOTE, "%s%d: link down\n", zd->zd_name, zi->zi_inst);
}

/* The wire's carrier changed (delivery context). */
static void znd_be_link(void *arg, int up)
{
    struct znd_inst *zi = (struct znd_inst *)arg;
    struct znd_drv *zd = zi->zi_drv;

    mutex_enter(&zd->zd_lock);
    up = up != 0;
    if (zi->zi_link_up != up) {
        zi->zi_link_up = up;
        znd_note_carrier(zi, up);
        znd_notify_link(zi, 0);
    }
    mutex_exit(&zd->zd_lock);
}

// The speed is stored before the notices are built, since znd_notify_ind reads it from the
// instance. A repeated report of the same speed tells the streams nothing.
static void znd_be_speed(void *arg, uint64_t mbps)
{
    struct znd_inst *zi = (struct znd_inst *)arg;
    struct znd_drv *zd = zi->zi_drv;

    mutex_enter(&zd->zd_lock);
    if (zi->zi_speed_mbps != mbps) {
        zi->zi_speed_mbps = mbps;
        znd_notify_all(zi, DL_NOTE_SPEED);
    }
    mutex_exit(&zd->zd_lock);
}

int znd_send_multidata(struct znd_inst *zi, mblk_t *mp);

int znd_send(struct znd_inst *zi, mblk_t *mp)
{
    static thread_local uint8_t buf[LWBE_FRAME_MAX];
    const uint8_t *frame;
    size_t len;

    if (DB_TYPE(mp) == M_MULTIDATA)
        return znd_send_multidata(zi, mp);

    if (mp->b_cont == nullptr) {
        frame = mp->b_rptr;
        len = MBLKL(mp);
    } else {
        len = 0;
        for (mblk_t *bp = mp; bp != nullptr; bp = bp->b_cont) {
            size_t n = MBLKL(bp);
            if (len + n > sizeof(buf)) {
                znd_count(zi->zi_cnt.zc_oerrors);
                freemsg(mp);
                return EMSGSIZE;
            }
            memcpy(buf + len, bp->b_rptr, n);
            len += n;
        }
        frame = buf;
    }
    int err = lwbe_transmit(zi->zi_ep, frame, len);
    if (err == 0) {
        znd_count(zi->zi_cnt.zc_opackets);
        znd_count(zi->zi_cnt.zc_obytes, (uint64_t)len);
    } else {
        znd_count(zi->zi_cnt.zc_oerrors);
    }
    freemsg(mp);
    return err;
}

void znd_xmit(struct znd_inst *zi, mblk_t *mp)
{
    // Read once into a local: znd_unaggr may clear the field at any moment, and the test and the
    // call must use the same record.
    linkset_t *lsp = znd_ld(zi->zi_lsp);

    if (lsp != nullptr) {
        int r = linkset_xmit(lsp, zi, mp);
        if (r == LINKSET_TX_NOLINK)
            znd_count(zi->zi_cnt.zc_nolink);
        // With LINKSET_TX_SELF the message is still ours and leaves on the instance's own link.
        // After the other results it must not be touched again.
        if (r != LINKSET_TX_SELF)
            return;
    }
    (void)znd_send(zi, mp);
}

/*
 * The DL_UNITDATA_IND of a received frame (a whole Ethernet frame in one
 * block): the header becomes the two addresses, the data follows.  rxinst
 * not negative: the arriving instance follows the addresses (ZND_IOC_RXLINK).
 * Consumes fr; NULL when there was no memory.
 */
static mblk_t *znd_unitdata_ind(mblk_t *fr, int group, int rxinst)
{
    size_t size = sizeof(dl_unitdata_ind_t) + 2 * ZND_DLSAPL + (rxinst >= 0 ? ZND_RXLINK_LEN : 0);

    // The copies below read the 14 header bytes from this one block.
    if (MBLKL(fr) < ZND_HDRL) {
        freemsg(fr);
        return nullptr;
    }
    mblk_t *mp = allocb(size, BPRI_MED);
    if (mp == nullptr) {
        freemsg(fr);
        return nullptr;
    }
    DB_TYPE(mp) = M_PROTO;
    memset(mp->b_rptr, 0, size);
    dl_unitdata_ind_t *ui = (dl_unitdata_ind_t *)mp->b_rptr;
    ui->dl_primitive = DL_UNITDATA_IND;
    ui->dl_dest_addr_length = ZND_DLSAPL;
    ui->dl_dest_addr_offset = sizeof(*ui);
    ui->dl_src_addr_length = ZND_DLSAPL;
    ui->dl_src_addr_offset = sizeof(*ui) + ZND_DLSAPL;
    ui->dl_group_address = group;
    uint8_t *d = mp->b_rptr + sizeof(*ui);
    // The frame has destination at 0, source at 6 and type at 12. Behind the structure this
    // becomes destination at 0, SAP at 6, source at 8, SAP at 14 and, when asked for, the instance
    // number at 16 in network byte order.
    memcpy(d, fr->b_rptr, ZND_ADDRL);
    memcpy(d + ZND_ADDRL, fr->b_rptr + 12, ZND_SAPL);
    memcpy(d + ZND_DLSAPL, fr->b_rptr + ZND_ADDRL, ZND_ADDRL);
    memcpy(d + ZND_DLSAPL + ZND_ADDRL, fr->b_rptr + 12, ZND_SAPL);
    if (rxinst >= 0) {
        be32_put(d + 2 * ZND_DLSAPL, (uint32_t)rxinst);
    }
    mp->b_wptr = mp->b_rptr + size;
    // The header is cut off only after its fields were copied. Moving b_rptr leaves the shared
    // bytes alone, so other dupmsg references to the same frame still see their header.
    fr->b_rptr += ZND_HDRL;
    mp->b_cont = fr;
    return mp;
}

/*
 * Indicates a received frame up a stream that has room (zd_lock held);
 * consumes fr.  A large segment goes whole to a stream that asked for them
 * (ZND_IOC_LSO), and as the frames it stands for to any other.  ei: the
 * instance whose errors count failures, or NULL.
 */
static void znd_indicate(struct znd_inst *ei, struct znd_str *zs, mblk_t *fr, int group, int rxinst)
{
    if (DB_LSOMSS(fr) != 0 && !zs->zs_lso) {
        static thread_local uint8_t out[2 * LWSEG_FRAME_MAX + LWSEG_PIECES_MAX * 128];
        static thread_local const uint8_t *fv[LWSEG_PIECES_MAX];
        static thread_local size_t fl[LWSEG_PIECES_MAX];
        lwseg_t sg = {DB_LSOMSS(fr), DB_LSOTYPE(fr), DB_CKSUMFLAGS(fr)};
        int n = lwseg_split(&sg, fr->b_rptr, MBLKL(fr), 0xffff, out, sizeof(out), fv, fl,
                            LWSEG_PIECES_MAX);
        freemsg(fr);
        for (int i = 0; i < n; i++) {
            mblk_t *one = allocb(fl[i], BPRI_MED);
            if (one == nullptr) {
                if (ei != nullptr)
                    znd_count(ei->zi_cnt.zc_ierrors);
                continue;
            }
            memcpy(one->b_wptr, fv[i], fl[i]);
            one->b_wptr += fl[i];
            znd_indicate(ei, zs, one, group, rxinst);
        }
        return;
    }
    mblk_t *mp = znd_unitdata_ind(fr, group, rxinst);
    if (mp != nullptr)
        znd_putup(zs, mp);
    else if (ei != nullptr)
        znd_count(ei->zi_cnt.zc_ierrors);
}

/* Sends a received frame up one stream (zd_lock held); consumes fr. */
static void znd_deliver(struct znd_inst *zi, struct znd_str *zs, mblk_t *fr, int group)
{
    if (zs->zs_rq == nullptr || !canput(zs->zs_rq)) {
        (void)znd_hold_or_drop(zi, zs, group, fr);
        freemsg(fr);
        return;
    }
    znd_indicate(zi, zs, fr, group, zs->zs_rxlink ? zi->zi_inst : -1);
}

/*
 * Delivery to the streams bound on the receiving instance itself, when
 * linkset did not deliver: the instance is in no aggregation, in failover
 * mode, or nobody registered for the frame.  zd_lock held; consumes fr.
 */
static void znd_deliver_local(struct znd_inst *zi, uint32_t sap, mblk_t *fr, int group)
{
    struct znd_drv *zd = zi->zi_drv;
    const uint8_t *dst = fr->b_rptr;
    int broadcast = memcmp(dst, Znd_brdcst, ZND_ADDRL) == 0;
    struct znd_str *last = nullptr;

    /* A member's slow protocols go to the stream that placed it, whoever else is bound. */
    struct znd_str *as = zi->zi_aggr_str;
    if (sap == ZND_SLOW_SAP && as != nullptr && as->zs_state == DL_IDLE && as->zs_sap == sap) {
        znd_deliver(zi, as, fr, group);
        return;
    }
    for (int m = 0; m < ZND_MAXSTR; m++) {
        struct znd_str *zs = zd->zd_str[m];
        if (zs == nullptr || zs->zs_inst != zi || zs->zs_state != DL_IDLE || zs->zs_sap != sap)
            continue;
        /* The one slow-protocols stream of the NIC hears its group address. */
        if (sap == ZND_SLOW_SAP) {
            znd_deliver(zi, zs, fr, group);
            return;
        }
        if (group && !broadcast) {
            uint32_t i;
            for (i = 0; i < zs->zs_nmulti; i++) {
                if (memcmp(zs->zs_multi[i], dst, ZND_ADDRL) == 0)
                    break;
            }
            if (i == zs->zs_nmulti)
                continue;
        }
        if (!group) {
            znd_deliver(zi, zs, fr, group);
            return;
        }
        if (last != nullptr) {
            mblk_t *cp = dupmsg(fr);
            if (cp != nullptr)
                znd_deliver(zi, last, cp, group);
            else
                znd_count(zi->zi_cnt.zc_ierrors);
        }
        last = zs;
    }
    if (last != nullptr) {
        znd_deliver(zi, last, fr, group);
    } else {
        uint64_t bytes;
        znd_count(zi->zi_cnt.zc_unknowns, znd_frames_of(fr, &bytes));
        freemsg(fr);
    }
}

/*
 * A frame arrived on the wire (delivery context); sg not NULL: a large
 * segment received whole, counted as the frames it stands for.
 */
static void znd_rx(void *arg, const lwseg_t *sg, const uint8_t *frame, size_t len)
{
    struct znd_inst *zi = (struct znd_inst *)arg;
    struct znd_drv *zd = zi->zi_drv;

    if (len < ZND_HDRL) {
        znd_count(zi->zi_cnt.zc_ierrors);
        return;
    }
    int group = (frame[0] & 1) != 0;
    uint32_t sap = be16_get(frame + 12);

    mutex_enter(&zd->zd_lock);
    int mine = group ? (memcmp(frame, Znd_brdcst, ZND_ADDRL) == 0 || znd_filter_has(zi, frame))
                     : memcmp(frame, zi->zi_mac, ZND_ADDRL) == 0;
    /* The slow-protocols group address needs no enabling to be heard. */
    if (sap == ZND_SLOW_SAP && memcmp(frame, slow_multicast_addr, ZND_ADDRL) == 0)
        mine = 1;
    mutex_exit(&zd->zd_lock);
    if (!mine)
        return;
    lwseg_layout_t sl;
    if (sg != nullptr && lwseg_parse(sg, frame, len, ZND_HDRL, 0xffff, &sl) != 0) {
        znd_count(zi->zi_cnt.zc_ierrors);
        return;
    }
    uint64_t frames = sg != nullptr ? (uint64_t)sl.sl_pieces : 1;
    uint64_t bytes = sg != nullptr ? frames * sl.sl_hdr + (len - sl.sl_hdr) : (uint64_t)len;
    znd_count(zi->zi_cnt.zc_ipackets, frames);
    znd_count(zi->zi_cnt.zc_rbytes, bytes);

    mblk_t *fr = allocb(len, BPRI_MED);
    if (fr == nullptr) {
        znd_count(zi->zi_cnt.zc_ierrors);
        return;
    }
    memcpy(fr->b_wptr, frame, len);
    fr->b_wptr += len;
    if (sg != nullptr) {
        DB_LSOMSS(fr) = sg->sg_mss;
        DB_LSOTYPE(fr) = sg->sg_type;
        DB_CKSUMFLAGS(fr) = sg->sg_flags;
    }

    /* Slow protocols go up this member's own stream only, from the subtype byte on. */
    if (sap == ZND_SLOW_SAP) {
        mutex_enter(&zd->zd_lock);
        znd_deliver_local(zi, sap, fr, group);
        mutex_exit(&zd->zd_lock);
        return;
    }

    linkset_t *lsp = znd_ld(zi->zi_lsp);
    if (lsp != nullptr) {
        int r = linkset_get_str_link(lsp, zi, sap, fr, group, zi);
        if (r == LINKSET_RX_TAKEN)
            return;
        if (r == LINKSET_RX_NOTCOLL) {
            znd_count(zi->zi_cnt.zc_notcoll);
            freemsg(fr);
            return;
        }
        if (r == LINKSET_RX_COPIED) {
            freemsg(fr);
            return;
        }
    }
    mutex_enter(&zd->zd_lock);
    znd_deliver_local(zi, sap, fr, group);
    mutex_exit(&zd->zd_lock);
}

static void znd_be_rx(void *arg, const uint8_t *frame, size_t len)
{
    znd_rx(arg, nullptr, frame, len);
}

static void znd_be_rx_seg(void *arg, const lwseg_t *sg, const uint8_t *frame, size_t len)
{
    znd_rx(arg, sg, frame, len);
}

static void znd_be_tx_room(void *arg)
{
    znd_tx_room((struct znd_inst *)arg);
}

const lwbe_client_ops_t Znd_beops = {znd_be_rx, znd_be_link, znd_be_speed, znd_be_tx_room,
                                     znd_be_rx_seg};

/*
 * linkset's operations.  The device handle is the instance; an upper stream
 * handle is a stream of this driver.
 */
static int znd_ls_tx(void *dev, void *, mblk_t *mp)
{
    return znd_send((struct znd_inst *)dev, mp);
}

static_assert(PATTR_LSO_TCPV4 == LWSEG_TCPV4 && PATTR_LSO_TCPV6 == LWSEG_TCPV6 &&
                  PATTR_LSO_PARTIAL == LWSEG_F_PARTIAL,
              "a segment's attribute and the wire's segment agree");

/*
 * A multidata message (zd_lock not held): its packets, each an IP packet
 * (the descriptor's header, then its payload spans), leave as frames to the
 * destination of its address attribute, from the instance's address, of the
 * attribute's type, all in one call to the wire.  The pieces of one large
 * segment (PATTR_LSO) go as that segment, which the wire carries whole or
 * cuts into the same frames.  Counted as the frames either way.
 */
int znd_send_multidata(struct znd_inst *zi, mblk_t *mp)
{
    enum { ZND_MMD_BUF = 2 * LWSEG_FRAME_MAX + LWSEG_PIECES_MAX * 128 };
    static thread_local uint8_t buf[ZND_MMD_BUF];
    static thread_local lwbe_frame_t v[LWSEG_PIECES_MAX + 1];
    multidata_t *mmd = mmd_getmultidata(mp);
    pattrinfo_t pa = {PATTR_DSTADDRSAP, 0, nullptr};
    pattrinfo_t lso = {PATTR_LSO, 0, nullptr};
    pdescinfo_t pdi;

    if (mmd == nullptr || mmd_getpattr(mmd, nullptr, &pa) == nullptr || pa.len < 2 + ZND_DLSAPL) {
        znd_count(zi->zi_cnt.zc_oerrors);
        freemsg(mp);
        return EINVAL;
    }
    uint8_t eh[ZND_HDRL];
    memcpy(eh, (const uint8_t *)pa.buf + 2, ZND_ADDRL);
    mutex_enter(&zi->zi_drv->zd_lock);
    memcpy(eh + ZND_ADDRL, zi->zi_mac, ZND_ADDRL);
    mutex_exit(&zi->zi_drv->zd_lock);
    memcpy(eh + 12, (const uint8_t *)pa.buf + 2 + ZND_ADDRL, ZND_SAPL);

    int npd = 0, n = 0, err = 0;
    size_t at = 0;
    uint64_t bytes = 0;
    if (mmd_getpattr(mmd, nullptr, &lso) != nullptr && lso.len >= sizeof(pattr_lso_t)) {
        /* The segment: its own headers framed, then every packet's payload in order. */
        pattr_lso_t rec;
        memcpy(&rec, lso.buf, sizeof(rec));
        if (rec.lso_hdrlen > lso.len - sizeof(rec) || rec.lso_hdrlen > 128) {
            err = EINVAL;
        } else {
            memcpy(buf, eh, ZND_HDRL);
            memcpy(buf + ZND_HDRL, (const uint8_t *)lso.buf + sizeof(rec), rec.lso_hdrlen);
            v[n++] = {buf, (size_t)ZND_HDRL + rec.lso_hdrlen};
        }
        for (pdesc_t *pd = mmd_getfirstpdesc(mmd, &pdi); err == 0 && pd != nullptr;
             pd = mmd_getnextpdesc(pd, &pdi)) {
            npd++;
            bytes += ZND_HDRL + (uint64_t)(pdi.hdr_wptr - pdi.hdr_rptr);
            for (uint_t i = 0; i < pdi.pld_cnt && i < MULTIDATA_MAX_PBUFS; i++) {
                size_t k = (size_t)(pdi.pld_ary[i].pld_wptr - pdi.pld_ary[i].pld_rptr);
                if (n == LWSEG_PIECES_MAX + 1) {
                    err = E2BIG;
                    break;
                }
                v[n++] = {pdi.pld_ary[i].pld_rptr, k};
                bytes += k;
            }
        }
        lwseg_t sg = {rec.lso_mss, rec.lso_type, rec.lso_flags};
        if (err == 0)
            err = lwbe_transmit_seg(zi->zi_ep, &sg, v, n);
    } else {
        /* Packets of their own: each framed in the buffer, all in one batch. */
        for (pdesc_t *pd = mmd_getfirstpdesc(mmd, &pdi); pd != nullptr;
             pd = mmd_getnextpdesc(pd, &pdi)) {
            npd++;
            size_t h = pdi.hdr_rptr != nullptr && pdi.hdr_wptr > pdi.hdr_rptr
                           ? (size_t)(pdi.hdr_wptr - pdi.hdr_rptr)
                           : 0;
            size_t len = ZND_HDRL + h;
            for (uint_t i = 0; i < pdi.pld_cnt && i < MULTIDATA_MAX_PBUFS; i++)
                len += (size_t)(pdi.pld_ary[i].pld_wptr - pdi.pld_ary[i].pld_rptr);
            if (n == LWSEG_PIECES_MAX || at + len > sizeof(buf)) {
                err = E2BIG;
                continue;
            }
            uint8_t *f = buf + at;
            memcpy(f, eh, ZND_HDRL);
            if (h != 0)
                memcpy(f + ZND_HDRL, pdi.hdr_rptr, h);
            size_t off = ZND_HDRL + h;
            for (uint_t i = 0; i < pdi.pld_cnt && i < MULTIDATA_MAX_PBUFS; i++) {
                size_t k = (size_t)(pdi.pld_ary[i].pld_wptr - pdi.pld_ary[i].pld_rptr);
                memcpy(f + off, pdi.pld_ary[i].pld_rptr, k);
                off += k;
            }
            v[n++] = {f, len};
            at += len;
            bytes += len;
        }
        int sent = n > 0 ? lwbe_transmitv(zi->zi_ep, v, n) : 0;
        if (sent != npd) {
            znd_count(zi->zi_cnt.zc_oerrors, (uint32_t)(npd - sent));
            npd = sent;
        }
        err = 0;
    }
    if (err == 0) {
        znd_count(zi->zi_cnt.zc_opackets, (uint64_t)npd);
        znd_count(zi->zi_cnt.zc_obytes, bytes);
    } else {
        znd_count(zi->zi_cnt.zc_oerrors, (uint32_t)(npd > 0 ? npd : 1));
    }
    freemsg(mp);
    return err;
}

static int znd_ls_tx_multidata(void *dev, void *, mblk_t *mp)
{
    return znd_send_multidata((struct znd_inst *)dev, mp);
}

static void znd_ls_rx_deliver(void *upper, mblk_t *fr, int flag, void *arg)
{
    struct znd_drv *zd = &Znd_drv;
    struct znd_inst *zi = (struct znd_inst *)arg;

    /* The handle is used only once it is found among the open streams. */
    mutex_enter(&zd->zd_lock);
    struct znd_str *zs = nullptr;
    for (int m = 0; m < ZND_MAXSTR && zs == nullptr; m++) {
        if (zd->zd_str[m] == upper)
            zs = zd->zd_str[m];
    }
    if (zs == nullptr || zs->zs_state != DL_IDLE) {
        mutex_exit(&zd->zd_lock);
        freemsg(fr);
        return;
    }
    if (zs->zs_rq == nullptr || !canput(zs->zs_rq)) {
        /* A frame lost here the aggregation counts too (each it stands for): linkset delivered it.
         */
        struct znd_inst *ri = zi != nullptr ? zi : zs->zs_inst;
        uint64_t bytes;
        if (!znd_hold_or_drop(ri, zs, (fr->b_rptr[0] & 1) != 0, fr) && ri != nullptr)
            for (uint64_t i = znd_frames_of(fr, &bytes); i > 0; i--)
                linkset_count_norcvbuf(znd_ld(ri->zi_lsp));
        mutex_exit(&zd->zd_lock);
        freemsg(fr);
        return;
    }
    int rxinst = zs->zs_rxlink && zi != nullptr ? zi->zi_inst : -1;
    znd_indicate(zi, zs, fr, flag && (fr->b_rptr[0] & 1) != 0, rxinst);
    mutex_exit(&zd->zd_lock);
}

static void znd_ls_mc_add(void *dev, const uint8_t *addr)
{
    struct znd_inst *zi = (struct znd_inst *)dev;
    mutex_enter(&zi->zi_drv->zd_lock);
    znd_filter_add(zi, addr);
    mutex_exit(&zi->zi_drv->zd_lock);
}

static void znd_ls_mc_del(void *dev, const uint8_t *addr)
{
    struct znd_inst *zi = (struct znd_inst *)dev;
    mutex_enter(&zi->zi_drv->zd_lock);
    znd_filter_del(zi, addr);
    mutex_exit(&zi->zi_drv->zd_lock);
}

static void znd_ls_activate(void *dev, int32_t key)
{
    struct znd_inst *zi = (struct znd_inst *)dev;
    mutex_enter(&zi->zi_drv->zd_lock);
    zi->zi_active_key = key;
    zi->zi_activations++;
    mutex_exit(&zi->zi_drv->zd_lock);
    // Printed after the lock is dropped, from the argument and not the field, which another call
    // may have changed by then.
    if (znd_debug > 0)
        cmn_err(CE_CONT, "!%s%d: active in trunk(%d)\n", zi->zi_drv->zd_name, zi->zi_inst, key);
}

static void znd_ls_set_qos(void *dev, int32_t value)
{
    struct znd_inst *zi = (struct znd_inst *)dev;
    mutex_enter(&zi->zi_drv->zd_lock);
    zi->zi_qos = value;
    zi->zi_qos_calls++;
    mutex_exit(&zi->zi_drv->zd_lock);
    if (znd_debug > 0)
        cmn_err(CE_CONT, "!%s%d: qos %d\n", zi->zi_drv->zd_name, zi->zi_inst, value);
}

static void znd_ls_notify(void *dev, int32_t event)
{
    struct znd_inst *zi = (struct znd_inst *)dev;
    mutex_enter(&zi->zi_drv->zd_lock);
    zi->zi_last_note = event;
    if (event == LINKSET_NOTE_LINK_UP)
        zi->zi_notes_up++;
    else if (event == LINKSET_NOTE_LINK_DOWN)
        zi->zi_notes_down++;
    /* The aggregation's data streams learn whether it can carry anything. */
    int up = event == LINKSET_NOTE_LINK_UP;
    // Only a change of state reaches the streams: a second LINK_UP in a row is counted but not
    // announced. Other events leave zi_aggr_up alone.
    if ((event == LINKSET_NOTE_LINK_UP || event == LINKSET_NOTE_LINK_DOWN) &&
        zi->zi_aggr_up != up) {
        zi->zi_aggr_up = up;
        znd_notify_link(zi, 1);
    }
    mutex_exit(&zi->zi_drv->zd_lock);
    if (znd_debug > 0)
        cmn_err(CE_CONT, "!%s%d: aggregation %s\n", zi->zi_drv->zd_name, zi->zi_inst,
                event == LINKSET_NOTE_LINK_UP ? "up" : "down");
}

/* zd_lock held. */
void znd_linkset_ops(struct znd_inst *zi, linkset_ops_t *ops)
{
    // Operations not set below stay null.
    memset(ops, 0, sizeof(*ops));
    ops->tx = znd_ls_tx;
    ops->rx_deliver = znd_ls_rx_deliver;
    ops->mc_add = znd_ls_mc_add;
    ops->mc_del = znd_ls_mc_del;
    ops->activate = znd_ls_activate;
    ops->set_qos = znd_ls_set_qos;
    ops->notify = znd_ls_notify;
    ops->tx_multidata = znd_ls_tx_multidata;
    // This is a copy of the address at the time of joining; znd_setphysreq hands later changes to
    // linkset itself.
    memcpy(ops->mac_addr, zi->zi_mac, ZND_ADDRL);
    ops->port = (uint32_t)zi->zi_inst;
    ops->version = zi->zi_version;
}

} // namespace ZND_DRIVER
