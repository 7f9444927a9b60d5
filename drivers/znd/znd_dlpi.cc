/*
 * znd, znh: the write side of a stream: the DLPI requests (with the
 * aggregation and notification extensions), unit data, the driver
 * information ioctl and flushing.
 *
 * A request is handled with the driver's locks and answered after they are
 * dropped.  Replies go up through the stream's read queue, behind what is
 * already queued there, so that a DL_NOTIFY_ACK leaves before the
 * indications that follow it.  Acknowledgements and indications are all
 * high priority, so they keep that order among themselves.
 */
#include <string.h>

#include <sys/byteorder.h>
#include <sys/cmn_err.h>
#include <sys/ddi.h>
#include <sys/dlpi.h>
#include <sys/dlpi_aggr.h>
#include <sys/multidata.h>
#include <sys/strsun.h>
#include <sys/aggr_info.h>

#include "znd.h"
#include "znd_ioc.h"

namespace ZND_DRIVER
{

static const uint8_t Znd_brdcst[ZND_ADDRL] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

static int znd_is_data_sap(uint32_t sap)
{
    return sap != ZND_SLOW_SAP;
}

// Turns the request into its own acknowledgement. A null result means there is no message to send,
// and znd_wput then queues nothing. The request's contents are gone afterwards, so handlers copy
// out what they still need before they call this.
static mblk_t *znd_okack(mblk_t *mp, t_uscalar_t prim)
{
    if ((mp = mreuse(mp, sizeof(dl_ok_ack_t), M_PCPROTO)) == nullptr)
        return nullptr;
    dl_ok_ack_t *ok = (dl_ok_ack_t *)mp->b_rptr;
    ok->dl_primitive = DL_OK_ACK;
    ok->dl_correct_primitive = prim;
    return mp;
}

static mblk_t *znd_errack(mblk_t *mp, t_uscalar_t prim, t_uscalar_t err, t_uscalar_t uerr)
{
    if ((mp = mreuse(mp, sizeof(dl_error_ack_t), M_PCPROTO)) == nullptr)
        return nullptr;
    dl_error_ack_t *ea = (dl_error_ack_t *)mp->b_rptr;
    ea->dl_primitive = DL_ERROR_ACK;
    ea->dl_error_primitive = prim;
    ea->dl_errno = err;
    ea->dl_unix_errno = uerr;
    return mp;
}

/* The address of a request at (offset, length), or NULL when it is not inside mp. */
static const uint8_t *znd_req_addr(const mblk_t *mp, t_uscalar_t off, t_uscalar_t len,
                                   t_uscalar_t want)
{
    // The length must match exactly. The sum is done in size_t so that a huge 32-bit offset cannot
    // wrap round to a small one. In a block of 26 bytes, offset 20 with length 6 ends at 26 and
    // passes; offset 21 ends at 27 and is refused.
    if (len != want || off > MBLKL(mp) || (size_t)off + len > MBLKL(mp))
        return nullptr;
    return mp->b_rptr + off;
}

/* The DLSAP address of a stream: its instance's address and the bound SAP. */
static void znd_dlsap(const struct znd_str *zs, uint8_t *addr)
{
    // An unattached stream gets an address of zeros, still followed by its SAP in network byte
    // order: SAP 0x0800 is written as 08 00.
    memset(addr, 0, ZND_DLSAPL);
    if (zs->zs_inst != nullptr)
        memcpy(addr, zs->zs_inst->zi_mac, ZND_ADDRL);
    be16_put(addr + ZND_ADDRL, (uint16_t)zs->zs_sap);
}

// Works from a snapshot taken under zd_lock, since linkset must be called without it. The caller
// holds zd_ctl, which keeps the SAP and the address list from changing meanwhile. Withdrawing
// passes the same SAP and addresses again, so it has to run before zs_sap is cleared. Registering
// returns ENOMEM on failure; withdrawing returns 0.
int znd_str_register(struct znd_str *zs, linkset_t *lsp, int on)
{
    struct znd_drv *zd = zs->zs_drv;
    uint8_t multi[ZND_MAXMULTI][ZND_ADDRL];

    mutex_enter(&zd->zd_lock);
    struct znd_inst *zi = zs->zs_inst;
    uint32_t sap = zs->zs_sap;
    uint32_t n = zs->zs_nmulti;
    memcpy(multi, zs->zs_multi, sizeof(multi));
    mutex_exit(&zd->zd_lock);

    if (on) {
        if (linkset_reg_sap(lsp, zs, sap) == nullptr)
            return ENOMEM;
        for (uint32_t i = 0; i < n; i++) {
            if (linkset_reg_mcaddr(lsp, zi, zs, multi[i], sap) != 0) {
                // Undoes the registrations made so far, newest first, so that a failure leaves
                // nothing behind. If the third address (i = 2) fails, addresses 1 and 0 are
                // withdrawn and then the SAP.
                while (i-- > 0)
                    (void)linkset_unreg_mcaddr(lsp, zi, zs, multi[i]);
                (void)linkset_unreg_sap(lsp, zs, sap);
                return ENOMEM;
            }
        }
    } else {
        for (uint32_t i = 0; i < n; i++)
            (void)linkset_unreg_mcaddr(lsp, zi, zs, multi[i]);
        (void)linkset_unreg_sap(lsp, zs, sap);
    }
    mutex_enter(&zd->zd_lock);
    // The link state is read on both sides of the change of zs_reg, because that field decides
    // whose state the stream sees. With the carrier up and the aggregation still without an active
    // link, joining takes it from up to down, and a stream granted that note is told.
    int was = znd_str_link(zs);
    zs->zs_reg = on ? lsp : nullptr;
    /* Its link state is now the aggregation's, or its own again. */
    uint32_t note = znd_str_link(zs) ? DL_NOTE_LINK_UP : DL_NOTE_LINK_DOWN;
    if (znd_str_link(zs) != was && (zs->zs_notes & note) != 0) {
        mblk_t *mp = znd_notify_ind(zi, note);
        if (mp != nullptr)
            znd_putup(zs, mp);
    }
    mutex_exit(&zd->zd_lock);
    return 0;
}

/* zd_ctl held. */
void znd_unaggr(struct znd_inst *zi)
{
    struct znd_drv *zd = zi->zi_drv;
    // One entry per slot of the stream table is enough, as each stream is taken at most once.
    struct znd_str *regs[ZND_MAXSTR];
    int n = 0;

    mutex_enter(&zd->zd_lock);
    linkset_t *lsp = zi->zi_lsp;
    if (lsp == nullptr) {
        mutex_exit(&zd->zd_lock);
        return;
    }
    for (int m = 0; m < ZND_MAXSTR; m++) {
        struct znd_str *zs = zd->zd_str[m];
        if (zs != nullptr && zs->zs_inst == zi && zs->zs_reg == lsp)
            regs[n++] = zs;
    }
    mutex_exit(&zd->zd_lock);

    // Runs without zd_lock, which znd_str_register takes itself. The pointers stay good because
    // closing a stream needs zd_ctl too. The streams are withdrawn first, then the device, and
    // zi_lsp is cleared last, so the record is known to the instance for as long as anything is
    // registered with it.
    for (int i = 0; i < n; i++)
        (void)znd_str_register(regs[i], lsp, 0);
    (void)linkset_unreg_dev(lsp, zi);
    mutex_enter(&zd->zd_lock);
    // Stored atomically, although zd_lock is held, because znd_xmit and znd_be_rx read the field
    // without the lock.
    znd_st(zi->zi_lsp, (linkset_t *)nullptr);
    zi->zi_key = -1;
    zi->zi_aggr_str = nullptr;
    mutex_exit(&zd->zd_lock);
}

static mblk_t *znd_inforeq(struct znd_str *zs, mblk_t *mp)
{
    struct znd_drv *zd = zs->zs_drv;
    size_t size = sizeof(dl_info_ack_t) + ZND_DLSAPL + ZND_ADDRL;

    if ((mp = mreuse(mp, size, M_PCPROTO)) == nullptr)
        return nullptr;
    dl_info_ack_t *ia = (dl_info_ack_t *)mp->b_rptr;
    mutex_enter(&zd->zd_lock);
    ia->dl_primitive = DL_INFO_ACK;
    // Before an attach there is no instance to ask, so the usual Ethernet size is reported.
    ia->dl_max_sdu = zs->zs_inst != nullptr ? zs->zs_inst->zi_mtu : 1500;
    ia->dl_min_sdu = 1;
    ia->dl_addr_length = ZND_DLSAPL;
    ia->dl_mac_type = DL_ETHER;
    ia->dl_current_state = zs->zs_state;
    // In DLPI a negative length says that the SAP follows the physical address, which is how
    // znd_dlsap lays it out.
    ia->dl_sap_length = -ZND_SAPL;
    ia->dl_service_mode = DL_CLDLS;
    ia->dl_provider_style = (t_uscalar_t)zs->zs_style;
    ia->dl_version = DL_VERSION_2;
    ia->dl_addr_offset = sizeof(*ia);
    znd_dlsap(zs, mp->b_rptr + sizeof(*ia));
    mutex_exit(&zd->zd_lock);
    ia->dl_brdcst_addr_length = ZND_ADDRL;
    ia->dl_brdcst_addr_offset = sizeof(*ia) + ZND_DLSAPL;
    memcpy(mp->b_rptr + ia->dl_brdcst_addr_offset, Znd_brdcst, ZND_ADDRL);
    return mp;
}

static mblk_t *znd_attachreq(struct znd_str *zs, mblk_t *mp)
{
    struct znd_drv *zd = zs->zs_drv;

    if (MBLKL(mp) < sizeof(dl_attach_req_t))
        return znd_errack(mp, DL_ATTACH_REQ, DL_BADPRIM, 0);
    // Read before the message is reused for the answer.
    t_uscalar_t ppa = ((dl_attach_req_t *)mp->b_rptr)->dl_ppa;
    mutex_enter(&zd->zd_lock);
    if (zs->zs_style != DL_STYLE2 || zs->zs_state != DL_UNATTACHED) {
        mutex_exit(&zd->zd_lock);
        return znd_errack(mp, DL_ATTACH_REQ, DL_OUTSTATE, 0);
    }
    // The bound is checked before the table is indexed; as the number is unsigned, one test covers
    // it. An unused slot gives the same DL_BADPPA as a number out of range.
    struct znd_inst *zi = ppa < ZND_MAXINST ? zd->zd_inst[ppa] : nullptr;
    if (zi != nullptr) {
        zs->zs_inst = zi;
        zs->zs_state = DL_UNBOUND;
    }
    mutex_exit(&zd->zd_lock);
    if (zi == nullptr)
        return znd_errack(mp, DL_ATTACH_REQ, DL_BADPPA, 0);
    return znd_okack(mp, DL_ATTACH_REQ);
}

static mblk_t *znd_detachreq(struct znd_str *zs, mblk_t *mp)
{
    struct znd_drv *zd = zs->zs_drv;

    mutex_enter(&zd->zd_lock);
    // The state is tested before zs_inst is followed, since an unattached stream has none. The
    // stream that placed the instance in an aggregation has to send DL_UNAGGR_REQ first; otherwise
    // zi_aggr_str would point at a stream no longer attached.
    if (zs->zs_style != DL_STYLE2 || zs->zs_state != DL_UNBOUND || zs->zs_inst->zi_aggr_str == zs) {
        mutex_exit(&zd->zd_lock);
        return znd_errack(mp, DL_DETACH_REQ, DL_OUTSTATE, 0);
    }
    // Gives back the filter references this stream took in znd_multireq. Nothing is withdrawn from
    // linkset here: an unbound stream has no registration.
    for (uint32_t i = 0; i < zs->zs_nmulti; i++)
        znd_filter_del(zs->zs_inst, zs->zs_multi[i]);
    zs->zs_nmulti = 0;
    zs->zs_inst = nullptr;
    zs->zs_notes = 0;
    zs->zs_state = DL_UNATTACHED;
    mutex_exit(&zd->zd_lock);
    return znd_okack(mp, DL_DETACH_REQ);
}

static mblk_t *znd_bindreq(struct znd_str *zs, mblk_t *mp)
{
    struct znd_drv *zd = zs->zs_drv;

    if (MBLKL(mp) < sizeof(dl_bind_req_t))
        return znd_errack(mp, DL_BIND_REQ, DL_BADPRIM, 0);
    dl_bind_req_t br;
    memcpy(&br, mp->b_rptr, sizeof(br));
    if (br.dl_service_mode != DL_CLDLS)
        return znd_errack(mp, DL_BIND_REQ, DL_UNSUPPORTED, 0);
    if (br.dl_sap > 0xffff)
        return znd_errack(mp, DL_BIND_REQ, DL_BADSAP, 0);
    /* The slow protocols speak for the NIC to its partner: LACP, markers. */
    if (!znd_is_data_sap(br.dl_sap) && !zs->zs_priv)
        return znd_errack(mp, DL_BIND_REQ, DL_ACCESS, 0);

    mutex_enter(&zd->zd_lock);
    if (zs->zs_state != DL_UNBOUND) {
        mutex_exit(&zd->zd_lock);
        return znd_errack(mp, DL_BIND_REQ, DL_OUTSTATE, 0);
    }
    zs->zs_sap = br.dl_sap;
    zs->zs_state = DL_IDLE;
    linkset_t *lsp = zs->zs_inst->zi_lsp;
    mutex_exit(&zd->zd_lock);

    /* A data stream of an aggregated instance receives through linkset. */
    if (lsp != nullptr && znd_is_data_sap(br.dl_sap) && znd_str_register(zs, lsp, 1) != 0) {
        mutex_enter(&zd->zd_lock);
        zs->zs_state = DL_UNBOUND;
        zs->zs_sap = 0;
        mutex_exit(&zd->zd_lock);
        return znd_errack(mp, DL_BIND_REQ, DL_SYSERR, ENOMEM);
    }

    size_t size = sizeof(dl_bind_ack_t) + ZND_DLSAPL;
    if ((mp = mreuse(mp, size, M_PCPROTO)) == nullptr)
        return nullptr;
    dl_bind_ack_t *ba = (dl_bind_ack_t *)mp->b_rptr;
    ba->dl_primitive = DL_BIND_ACK;
    ba->dl_sap = br.dl_sap;
    ba->dl_addr_length = ZND_DLSAPL;
    ba->dl_addr_offset = sizeof(*ba);
    mutex_enter(&zd->zd_lock);
    znd_dlsap(zs, mp->b_rptr + sizeof(*ba));
    mutex_exit(&zd->zd_lock);
    return mp;
}

static mblk_t *znd_unbindreq(struct znd_str *zs, mblk_t *mp)
{
    struct znd_drv *zd = zs->zs_drv;

    mutex_enter(&zd->zd_lock);
    if (zs->zs_state != DL_IDLE) {
        mutex_exit(&zd->zd_lock);
        return znd_errack(mp, DL_UNBIND_REQ, DL_OUTSTATE, 0);
    }
    linkset_t *reg = zs->zs_reg;
    mutex_exit(&zd->zd_lock);
    // Withdrawn while the SAP is still set, because znd_str_register names it to linkset. The
    // multicast addresses stay in the stream's list and are registered again by a later bind.
    if (reg != nullptr)
        (void)znd_str_register(zs, reg, 0);
    mutex_enter(&zd->zd_lock);
    zs->zs_state = DL_UNBOUND;
    zs->zs_sap = 0;
    mutex_exit(&zd->zd_lock);
    return znd_okack(mp, DL_UNBIND_REQ);
}

/*
 * DL_NOTIFY_REQ: the grant is what was asked for and the instance offers.
 * The acknowledgement is queued first, then the current state of every
 * granted event, so that the user starts from the truth.
 */
static mblk_t *znd_notifyreq(struct znd_str *zs, mblk_t *mp)
{
    struct znd_drv *zd = zs->zs_drv;

    // The time limit is not used, so a request that ends just before that field is accepted.
    if (MBLKL(mp) < offsetof(dl_notify_req_t, dl_timelimit))
        return znd_errack(mp, DL_NOTIFY_REQ, DL_BADPRIM, 0);
    uint32_t want;
    memcpy(&want, mp->b_rptr + offsetof(dl_notify_req_t, dl_notifications), sizeof(want));
    mutex_enter(&zd->zd_lock);
    if (zs->zs_inst == nullptr) {
        mutex_exit(&zd->zd_lock);
        return znd_errack(mp, DL_NOTIFY_REQ, DL_OUTSTATE, 0);
    }
    // The new grant replaces the old one. Asking for bits 0x3 where the instance offers 0x1 grants
    // 0x1, and asking for 0 turns the notices off.
    uint32_t granted = want & zs->zs_inst->zi_notes;
    mutex_exit(&zd->zd_lock);

    if ((mp = mreuse(mp, sizeof(dl_notify_ack_t), M_PCPROTO)) == nullptr)
        return nullptr;
    dl_notify_ack_t *na = (dl_notify_ack_t *)mp->b_rptr;
    na->dl_primitive = DL_NOTIFY_ACK;
    na->dl_notifications = granted;
    // Grant, acknowledgement and current state go in under one hold of the lock. If it were
    // dropped between them, a link event could queue its indication ahead of the acknowledgement.
    mutex_enter(&zd->zd_lock);
    zs->zs_notes = granted;
    znd_putup(zs, mp);
    znd_notify_stream(zs, granted);
    mutex_exit(&zd->zd_lock);
    // Null because the answer is already queued; znd_wput must not send another.
    return nullptr;
}

/* DL_AGGR_REQ: the instance joins the aggregation of the key through linkset. */
static mblk_t *znd_aggrreq(struct znd_str *zs, mblk_t *mp)
{
    struct znd_drv *zd = zs->zs_drv;
    struct znd_str *regs[ZND_MAXSTR];
    int n = 0;

    if (MBLKL(mp) < sizeof(dl_aggr_req_t))
        return znd_errack(mp, DL_AGGR_REQ, DL_BADPRIM, 0);
    if (!zs->zs_priv)
        return znd_errack(mp, DL_AGGR_REQ, DL_ACCESS, 0);
    dl_aggr_req_t ar;
    memcpy(&ar, mp->b_rptr, sizeof(ar));
    const uint8_t *addr = znd_req_addr(mp, ar.dl_addr_offset, ar.dl_addr_length, ZND_ADDRL);
    if (addr == nullptr)
        return znd_errack(mp, DL_AGGR_REQ, DL_BADADDR, 0);
    uint8_t aggr_mac[ZND_ADDRL];
    memcpy(aggr_mac, addr, ZND_ADDRL);

    mutex_enter(&zd->zd_lock);
    struct znd_inst *zi = zs->zs_inst;
    if (zi == nullptr || zi->zi_lsp != nullptr || !zi->zi_aggr_avail) {
        mutex_exit(&zd->zd_lock);
        return znd_errack(mp, DL_AGGR_REQ, DL_OUTSTATE, 0);
    }
    if (ar.dl_port != (t_uscalar_t)zi->zi_inst) {
        mutex_exit(&zd->zd_lock);
        return znd_errack(mp, DL_AGGR_REQ, DL_BADPPA, 0);
    }
    linkset_ops_t ops;
    znd_linkset_ops(zi, &ops);
    mutex_exit(&zd->zd_lock);

    linkset_t *lsp = linkset_reg_dev((int32_t)ar.dl_key, zd->zd_name, zi, &ops);
    if (lsp == nullptr)
        return znd_errack(mp, DL_AGGR_REQ, DL_SYSERR, EINVAL);
    if (memcmp(aggr_mac, "\0\0\0\0\0\0", ZND_ADDRL) != 0)
        linkset_set_mac_addr(lsp, aggr_mac);

    mutex_enter(&zd->zd_lock);
    znd_st(zi->zi_lsp, lsp);
    zi->zi_key = (int32_t)ar.dl_key;
    zi->zi_aggr_str = zs;
    /*
     * linkset tells a link only of later changes of the active set: one that
     * joins an aggregation already carrying takes what its other links were
     * last told (links of another driver are not seen: then the next notice).
     */
    zi->zi_aggr_up = 0;
    for (struct znd_inst *other : zd->zd_inst) {
        if (other != nullptr && other != zi && other->zi_lsp == lsp && other->zi_aggr_up)
            zi->zi_aggr_up = 1;
    }
    for (int m = 0; m < ZND_MAXSTR; m++) {
        struct znd_str *s = zd->zd_str[m];
        if (s != nullptr && s->zs_inst == zi && s->zs_state == DL_IDLE &&
            znd_is_data_sap(s->zs_sap) && s->zs_reg == nullptr)
            regs[n++] = s;
    }
    mutex_exit(&zd->zd_lock);
    for (int i = 0; i < n; i++) {
        if (znd_str_register(regs[i], lsp, 1) != 0)
            cmn_err(CE_WARN, "%s%d: no memory to register a stream with trunk(%d)\n", zd->zd_name,
                    zi->zi_inst, (int)ar.dl_key);
    }

    mblk_t *ind = allocb(DL_AGGR_IND_SIZE, BPRI_HI);
    if (ind != nullptr) {
        /* Behind its acknowledgement, not overtaken by later ones. */
        DB_TYPE(ind) = M_PCPROTO;
        memset(ind->b_rptr, 0, DL_AGGR_IND_SIZE);
        dl_aggr_ind_t ai = {DL_AGGR_IND, ar.dl_key, (uint32_t)zi->zi_inst, DL_AGGR_ADDR_LENGTH,
                            DL_AGGR_ADDR_OFFSET};
        memcpy(ind->b_rptr, &ai, sizeof(ai));
        memcpy(ind->b_rptr + DL_AGGR_ADDR_OFFSET, aggr_mac, ZND_ADDRL);
        ind->b_wptr = ind->b_rptr + DL_AGGR_IND_SIZE;
    }
    mp = znd_okack(mp, DL_AGGR_REQ);
    mutex_enter(&zd->zd_lock);
    if (mp != nullptr)
        znd_putup(zs, mp);
    if (ind != nullptr)
        znd_putup(zs, ind);
    mutex_exit(&zd->zd_lock);
    return nullptr;
}

static mblk_t *znd_unaggrreq(struct znd_str *zs, mblk_t *mp)
{
    struct znd_drv *zd = zs->zs_drv;

    if (!zs->zs_priv)
        return znd_errack(mp, DL_UNAGGR_REQ, DL_ACCESS, 0);
    mutex_enter(&zd->zd_lock);
    struct znd_inst *zi = zs->zs_inst;
    int joined = zi != nullptr && zi->zi_lsp != nullptr;
    mutex_exit(&zd->zd_lock);
    if (!joined)
        return znd_errack(mp, DL_UNAGGR_REQ, DL_OUTSTATE, 0);
    znd_unaggr(zi);
    return znd_okack(mp, DL_UNAGGR_REQ);
}

static mblk_t *znd_setphysreq(struct znd_str *zs, mblk_t *mp)
{
    struct znd_drv *zd = zs->zs_drv;

    if (MBLKL(mp) < sizeof(dl_set_phys_addr_req_t))
        return znd_errack(mp, DL_SET_PHYS_ADDR_REQ, DL_BADPRIM, 0);
    dl_set_phys_addr_req_t sr;
    memcpy(&sr, mp->b_rptr, sizeof(sr));
    const uint8_t *addr = znd_req_addr(mp, sr.dl_addr_offset, sr.dl_addr_length, ZND_ADDRL);
    // A station address must not have the group bit set: a first byte of 0x01 is refused, 0x02 is
    // accepted.
    if (addr == nullptr || (addr[0] & 1) != 0)
        return znd_errack(mp, DL_SET_PHYS_ADDR_REQ, DL_BADADDR, 0);
    if (!zs->zs_priv)
        return znd_errack(mp, DL_SET_PHYS_ADDR_REQ, DL_ACCESS, 0);
    uint8_t mac[ZND_ADDRL];
    memcpy(mac, addr, ZND_ADDRL);

    mutex_enter(&zd->zd_lock);
    struct znd_inst *zi = zs->zs_inst;
    if (zi == nullptr) {
        mutex_exit(&zd->zd_lock);
        return znd_errack(mp, DL_SET_PHYS_ADDR_REQ, DL_OUTSTATE, 0);
    }
    // zi_factory is left alone, so znd_unitdata keeps sending slow-protocol frames from the
    // configured address.
    int changed = memcmp(zi->zi_mac, mac, ZND_ADDRL) != 0;
    memcpy(zi->zi_mac, mac, ZND_ADDRL);
    linkset_t *lsp = zi->zi_lsp;
    mutex_exit(&zd->zd_lock);
    /* A member takes the aggregation's address: linkset's copy follows. */
    if (lsp != nullptr)
        linkset_set_mac_addr(lsp, mac);

    mp = znd_okack(mp, DL_SET_PHYS_ADDR_REQ);
    mutex_enter(&zd->zd_lock);
    if (mp != nullptr)
        znd_putup(zs, mp);
    // The acknowledgement is already queued, so the requester sees it before the notice. Setting
    // the address the instance already has is acknowledged without any notice.
    if (changed)
        znd_notify_all(zi, DL_NOTE_PHYS_ADDR);
    mutex_exit(&zd->zd_lock);
    return nullptr;
}

static mblk_t *znd_multireq(struct znd_str *zs, mblk_t *mp, t_uscalar_t prim)
{
    struct znd_drv *zd = zs->zs_drv;

    if (MBLKL(mp) < sizeof(dl_enabmulti_req_t))
        return znd_errack(mp, prim, DL_BADPRIM, 0);
    // Enabling and disabling share this code: both requests carry the address offset and length in
    // the same places.
    dl_enabmulti_req_t er;
    memcpy(&er, mp->b_rptr, sizeof(er));
    const uint8_t *a = znd_req_addr(mp, er.dl_addr_offset, er.dl_addr_length, ZND_ADDRL);
    if (a == nullptr || (a[0] & 1) == 0)
        return znd_errack(mp, prim, DL_BADADDR, 0);
    uint8_t addr[ZND_ADDRL];
    memcpy(addr, a, ZND_ADDRL);

    mutex_enter(&zd->zd_lock);
    struct znd_inst *zi = zs->zs_inst;
    if (zi == nullptr) {
        mutex_exit(&zd->zd_lock);
        return znd_errack(mp, prim, DL_OUTSTATE, 0);
    }
    uint32_t i;
    for (i = 0; i < zs->zs_nmulti; i++) {
        if (memcmp(zs->zs_multi[i], addr, ZND_ADDRL) == 0)
            break;
    }
    linkset_t *reg = zs->zs_reg;
    uint32_t sap = zs->zs_sap;
    if (prim == DL_ENABMULTI_REQ) {
        // Enabling an address twice succeeds but takes no second filter reference, so one
        // DL_DISABMULTI_REQ is enough to drop it.
        if (i < zs->zs_nmulti) {
            mutex_exit(&zd->zd_lock);
            return znd_okack(mp, prim);
        }
        if (zs->zs_nmulti == ZND_MAXMULTI) {
            mutex_exit(&zd->zd_lock);
            return znd_errack(mp, prim, DL_TOOMANY, 0);
        }
        mutex_exit(&zd->zd_lock);
        // linkset goes first, as it is the step that can fail: on an error the stream's list and
        // the filter are still untouched. An unregistered stream skips it, and its addresses are
        // registered when it binds in, or its instance joins, an aggregation.
        if (reg != nullptr && linkset_reg_mcaddr(reg, zi, zs, addr, sap) != 0)
            return znd_errack(mp, prim, DL_SYSERR, ENOMEM);
        mutex_enter(&zd->zd_lock);
        memcpy(zs->zs_multi[zs->zs_nmulti++], addr, ZND_ADDRL);
        znd_filter_add(zi, addr);
        mutex_exit(&zd->zd_lock);
        return znd_okack(mp, prim);
    }
    if (i == zs->zs_nmulti) {
        mutex_exit(&zd->zd_lock);
        return znd_errack(mp, prim, DL_NOTENAB, 0);
    }
    // The last entry fills the gap, so the list stays dense but loses its order: removing A from
    // A, B, C leaves C, B.
    memcpy(zs->zs_multi[i], zs->zs_multi[zs->zs_nmulti - 1], ZND_ADDRL);
    zs->zs_nmulti--;
    znd_filter_del(zi, addr);
    mutex_exit(&zd->zd_lock);
    if (reg != nullptr)
        (void)linkset_unreg_mcaddr(reg, zi, zs, addr);
    return znd_okack(mp, prim);
}

/* DL_UNITDATA_REQ: an Ethernet frame to the destination DLSAP. */
static void znd_unitdata(struct znd_str *zs, mblk_t *mp)
{
    struct znd_drv *zd = zs->zs_drv;
    dl_unitdata_req_t ur;
    uint8_t dst[ZND_ADDRL], src[ZND_ADDRL], factory[ZND_ADDRL];

    if (MBLKL(mp) < sizeof(ur)) {
        freemsg(mp);
        return;
    }
    memcpy(&ur, mp->b_rptr, sizeof(ur));
    mutex_enter(&zd->zd_lock);
    struct znd_inst *zi = zs->zs_inst;
    uint32_t sap = zs->zs_sap;
    int ok = zs->zs_state == DL_IDLE && zi != nullptr;
    uint32_t mtu = 0;
    if (ok) {
        memcpy(src, zi->zi_mac, ZND_ADDRL);
        memcpy(factory, zi->zi_factory, ZND_ADDRL);
        mtu = zi->zi_mtu;
    }
    mutex_exit(&zd->zd_lock);
    if (!ok) {
        freemsg(mp);
        return;
    }
    /* More than the largest SDU is not sent: counted, like any frame the wire refuses. */
    if (mp->b_cont != nullptr && msgdsize(mp->b_cont) > mtu) {
        znd_count(zi->zi_cnt.zc_oerrors);
        freemsg(mp);
        return;
    }
    const uint8_t *a;
    if ((a = znd_req_addr(mp, ur.dl_dest_addr_offset, ur.dl_dest_addr_length, ZND_DLSAPL)) !=
        nullptr) {
        sap = be16_get(a + ZND_ADDRL);
    } else if ((a = znd_req_addr(mp, ur.dl_dest_addr_offset, ur.dl_dest_addr_length, ZND_ADDRL)) ==
               nullptr) {
        znd_count(zi->zi_cnt.zc_oerrors);
        freemsg(mp);
        return;
    }
    if (sap == ZND_SLOW_SAP && !zs->zs_priv) {
        /* Only a privileged stream speaks LACP or markers to the partner. */
        mp = znd_errack(mp, DL_UNITDATA_REQ, DL_ACCESS, 0);
        if (mp != nullptr) {
            mutex_enter(&zd->zd_lock);
            znd_putup(zs, mp);
            mutex_exit(&zd->zd_lock);
        }
        return;
    }
    memcpy(dst, a, ZND_ADDRL);
    /*
     * IEEE 802.3 has slow-protocol frames leave from the NIC's own address,
     * also while the NIC carries its aggregation's address for data.
     */
    if (sap == ZND_SLOW_SAP)
        memcpy(src, factory, ZND_ADDRL);

    mblk_t *fr;
    mblk_t *dp = mp->b_cont;
    if (dp != nullptr && dp->b_cont == nullptr && DB_TYPE(dp) == M_DATA && DB_REF(dp) == 1 &&
        MBLKHEAD(dp) >= ZND_HDRL) {
        /* The data left room for the header in front of it: the frame is built in place. */
        mp->b_cont = nullptr;
        freeb(mp);
        fr = dp;
        fr->b_rptr -= ZND_HDRL;
    } else {
        size_t dlen = dp != nullptr ? msgdsize(dp) : 0;
        fr = allocb(ZND_HDRL + dlen, BPRI_MED);
        if (fr == nullptr) {
            znd_count(zi->zi_cnt.zc_oerrors);
            freemsg(mp);
            return;
        }
        fr->b_wptr += ZND_HDRL;
        for (mblk_t *bp = dp; bp != nullptr; bp = bp->b_cont) {
            if (DB_TYPE(bp) != M_DATA)
                continue;
            memcpy(fr->b_wptr, bp->b_rptr, MBLKL(bp));
            fr->b_wptr += MBLKL(bp);
        }
        freemsg(mp);
    }
    memcpy(fr->b_rptr, dst, ZND_ADDRL);
    memcpy(fr->b_rptr + ZND_ADDRL, src, ZND_ADDRL);
    be16_put(fr->b_rptr + 12, (uint16_t)sap);

    /* Slow-protocol frames leave on this member's own link, never through linkset. */
    if (sap == ZND_SLOW_SAP)
        (void)znd_send(zi, fr);
    else
        znd_xmit(zi, fr);
}

/*
 * An M_MULTIDATA of the stream's SAP: the packets of one destination, which
 * the driver frames (the multidata's destination attribute names it).
 */
static void znd_multidata(struct znd_str *zs, mblk_t *mp)
{
    struct znd_drv *zd = zs->zs_drv;
    multidata_t *mmd = mmd_getmultidata(mp);
    pattrinfo_t pa = {PATTR_DSTADDRSAP, 0, nullptr};
    mutex_enter(&zd->zd_lock);
    struct znd_inst *zi = zs->zs_inst;
    uint32_t sap = zs->zs_sap;
    int ok = zs->zs_state == DL_IDLE && zi != nullptr;
    mutex_exit(&zd->zd_lock);
    /* Its type is the stream's own, and never the slow protocols'. */
    if (ok &&
        (mmd == nullptr || mmd_getpattr(mmd, nullptr, &pa) == nullptr || pa.len < 2 + ZND_DLSAPL ||
         be16_get((const uint8_t *)pa.buf + 2 + ZND_ADDRL) != sap || sap == ZND_SLOW_SAP)) {
        znd_count(zi->zi_cnt.zc_oerrors);
        ok = 0;
    }
    if (!ok) {
        freemsg(mp);
        return;
    }
    znd_xmit(zi, mp);
}

/*
 * The stream's switches, an int each, 1 on and 0 off: ZND_IOC_RXLINK names
 * the arriving instance in each DL_UNITDATA_IND, ZND_IOC_LSO takes large
 * segments whole rather than their frames.
 */
static void znd_ioc_switch(queue_t *wq, struct znd_str *zs, mblk_t *mp, int *sw)
{
    struct iocblk *iocp = (struct iocblk *)mp->b_rptr;
    int on;

    if (iocp->ioc_count != sizeof(on) || mp->b_cont == nullptr || MBLKL(mp->b_cont) < sizeof(on)) {
        miocnak(wq, mp, 0, EINVAL);
        return;
    }
    memcpy(&on, mp->b_cont->b_rptr, sizeof(on));
    mutex_enter(&zs->zs_drv->zd_lock);
    *sw = on != 0;
    mutex_exit(&zs->zs_drv->zd_lock);
    miocack(wq, mp, 0, 0);
}

static void znd_ioctl(queue_t *wq, struct znd_str *zs, mblk_t *mp)
{
    struct znd_drv *zd = zs->zs_drv;
    struct iocblk *iocp = (struct iocblk *)mp->b_rptr;

    if (MBLKL(mp) >= sizeof(*iocp) &&
        (iocp->ioc_cmd == ZND_IOC_RXLINK || iocp->ioc_cmd == ZND_IOC_LSO)) {
        znd_ioc_switch(wq, zs, mp, iocp->ioc_cmd == ZND_IOC_LSO ? &zs->zs_lso : &zs->zs_rxlink);
        return;
    }
    if (MBLKL(mp) < sizeof(*iocp) || iocp->ioc_cmd != AGGR_IOC_DRIVER) {
        miocnak(wq, mp, 0, EINVAL);
        return;
    }
    /* The information ioctl changes the aggregation: kernel callers and privileged users. */
    if (iocp->ioc_cr == nullptr || drv_priv(iocp->ioc_cr) != 0) {
        miocnak(wq, mp, 0, EPERM);
        return;
    }
    mutex_enter(&zd->zd_lock);
    struct znd_inst *zi = zs->zs_inst;
    linkset_t *lsp = zi != nullptr ? zi->zi_lsp : nullptr;
    int32_t port = zi != nullptr ? zi->zi_inst : 0;
    mutex_exit(&zd->zd_lock);
    linkset_ioc(lsp, zi, port, wq, mp);
}

static mblk_t *znd_proto(struct znd_str *zs, mblk_t *mp)
{
    struct znd_drv *zd = zs->zs_drv;
    t_uscalar_t prim;
    mblk_t *reply;

    if (MBLKL(mp) < sizeof(prim)) {
        freemsg(mp);
        return nullptr;
    }
    // Copied rather than read in place, so the message needs no particular alignment.
    memcpy(&prim, mp->b_rptr, sizeof(prim));
    // Data is handled before zd_ctl is taken, so that sending does not wait for control requests.
    if (prim == DL_UNITDATA_REQ) {
        znd_unitdata(zs, mp);
        return nullptr;
    }
    mutex_enter(&zd->zd_ctl);
    switch (prim) {
    case DL_INFO_REQ:
        reply = znd_inforeq(zs, mp);
        break;
    case DL_ATTACH_REQ:
        reply = znd_attachreq(zs, mp);
        break;
    case DL_DETACH_REQ:
        reply = znd_detachreq(zs, mp);
        break;
    case DL_BIND_REQ:
        reply = znd_bindreq(zs, mp);
        break;
    case DL_UNBIND_REQ:
        reply = znd_unbindreq(zs, mp);
        break;
    case DL_NOTIFY_REQ:
        reply = znd_notifyreq(zs, mp);
        break;
    case DL_AGGR_REQ:
        reply = znd_aggrreq(zs, mp);
        break;
    case DL_UNAGGR_REQ:
        reply = znd_unaggrreq(zs, mp);
        break;
    case DL_SET_PHYS_ADDR_REQ:
        reply = znd_setphysreq(zs, mp);
        break;
    case DL_ENABMULTI_REQ:
    case DL_DISABMULTI_REQ:
        reply = znd_multireq(zs, mp, prim);
        break;
    default:
        reply = znd_errack(mp, prim, DL_NOTSUPPORTED, 0);
        break;
    }
    // The reply is queued by znd_wput after this lock is dropped. A null reply means that the
    // handler queued its own or had no message to send.
    mutex_exit(&zd->zd_ctl);
    return reply;
}

/* Whether the wires a stream sends on take frames now: an aggregation's, every member's.  zd_lock
 * held. */
static int znd_tx_room_locked(struct znd_str *zs)
{
    struct znd_drv *zd = zs->zs_drv;
    struct znd_inst *zi = zs->zs_inst;

    if (zi == nullptr)
        return 1;
    linkset_t *lsp = znd_ld(zi->zi_lsp);
    if (lsp == nullptr)
        return lwbe_tx_room(zi->zi_ep);
    for (int i = 0; i < ZND_MAXINST; i++) {
        struct znd_inst *m = zd->zd_inst[i];
        if (m != nullptr && znd_ld(m->zi_lsp) == lsp && !lwbe_tx_room(m->zi_ep))
            return 0;
    }
    return 1;
}

static int znd_is_unitdata(const mblk_t *mp)
{
    t_uscalar_t prim;

    if (DB_TYPE(mp) != M_PROTO || MBLKL(mp) < sizeof(prim))
        return 0;
    memcpy(&prim, mp->b_rptr, sizeof(prim));
    return prim == DL_UNITDATA_REQ;
}

/*
 * Data behind data that waits, or for a full wire, waits in the write
 * queue; what this thread sent before it goes to the wire first.  1 when mp
 * was queued.
 */
static int znd_tx_queue(queue_t *wq, struct znd_str *zs, mblk_t *mp)
{
    struct znd_drv *zd = zs->zs_drv;

    mutex_enter(&zd->zd_lock);
    int room = znd_tx_room_locked(zs);
    int hold = zs->zs_txq || !room;
    if (hold)
        zs->zs_txq = 1;
    mutex_exit(&zd->zd_lock);
    if (!hold)
        return 0;
    lwbe_tx_flush();
    if (putq(wq, mp) == 0)
        freemsg(mp);
    else if (room)
        qenable(wq); /* nothing else would: the wire is not full */
    return 1;
}

int znd_wsrv(queue_t *wq)
{
    struct znd_str *zs = (struct znd_str *)wq->q_ptr;
    struct znd_drv *zd = zs->zs_drv;
    mblk_t *mp;

    while ((mp = getq(wq)) != nullptr) {
        mutex_enter(&zd->zd_lock);
        int room = znd_tx_room_locked(zs);
        mutex_exit(&zd->zd_lock);
        if (!room) {
            putbq(wq, mp); /* znd_tx_room enables the queue */
            return 0;
        }
        znd_unitdata(zs, mp);
    }
    mutex_enter(&zd->zd_lock);
    if (qsize(wq) == 0)
        zs->zs_txq = 0;
    mutex_exit(&zd->zd_lock);
    return 0;
}

void znd_tx_room(struct znd_inst *zi)
{
    struct znd_drv *zd = zi->zi_drv;

    mutex_enter(&zd->zd_lock);
    for (int m = 0; m < ZND_MAXSTR; m++) {
        struct znd_str *zs = zd->zd_str[m];
        if (zs == nullptr || !zs->zs_txq || zs->zs_inst == nullptr || zs->zs_rq == nullptr)
            continue;
        linkset_t *lsp = znd_ld(zi->zi_lsp);
        if (zs->zs_inst == zi || (lsp != nullptr && znd_ld(zs->zs_inst->zi_lsp) == lsp))
            qenable(WR(zs->zs_rq));
    }
    mutex_exit(&zd->zd_lock);
}

int znd_wput(queue_t *wq, mblk_t *mp)
{
    struct znd_str *zs = (struct znd_str *)wq->q_ptr;
    struct znd_drv *zd = zs->zs_drv;

    switch (DB_TYPE(mp)) {
    case M_PROTO:
    case M_PCPROTO:
        if (znd_is_unitdata(mp) && znd_tx_queue(wq, zs, mp))
            break;
        if ((mp = znd_proto(zs, mp)) != nullptr) {
            mutex_enter(&zd->zd_lock);
            znd_putup(zs, mp);
            mutex_exit(&zd->zd_lock);
        }
        break;
    case M_MULTIDATA:
        znd_multidata(zs, mp);
        break;
    case M_IOCTL:
        znd_ioctl(wq, zs, mp);
        break;
    case M_FLUSH:
        if (*mp->b_rptr & FLUSHW) {
            flushq(wq, FLUSHDATA);
            mutex_enter(&zd->zd_lock);
            zs->zs_txq = qsize(wq) != 0;
            mutex_exit(&zd->zd_lock);
        }
        if (*mp->b_rptr & FLUSHR) {
            flushq(RD(wq), FLUSHDATA);
            *mp->b_rptr &= ~FLUSHW;
            qreply(wq, mp);
        } else {
            freemsg(mp);
        }
        break;
    default:
        freemsg(mp);
        break;
    }
    return 0;
}

} // namespace ZND_DRIVER
