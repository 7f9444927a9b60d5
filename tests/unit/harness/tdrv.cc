/*
 * tdrv, the scriptable DLPI test driver (tdrv.h).
 */
#include "tdrv.h"

#include "drvskel.h"

#include <cstring>
#include <memory>

#include <sys/cmn_err.h>
#include <sys/conf.h>
#include <sys/ddi.h>
#include <sys/kmem.h>
#include <sys/strsun.h>
#include <sys/sunddi.h>

namespace tdrv
{
namespace
{

// Plays a network driver whose behaviour a test sets through a configuration and an optional
// script. Each message written down is recorded in the stream's Str, offered to the script, and
// only then handled by default: queued, freed, refused or answered with a DLPI acknowledgement.
// Upward traffic is built by the message makers and sent with send_up, receive or reply.
// Configuration, script and stream records are global and last until reset, which must run while
// no stream is open.
Config Cfg;
Script Scr;
// Held by pointer so that a Str keeps its address while the vector grows, as tdrv_priv and tests
// point to it. Closed streams stay listed, so their records can still be read.
std::vector<std::unique_ptr<Str>> All;

/* Per-stream kernel record (kmem, so leaks of the driver itself show). */
struct tdrv_priv {
    Str *s;
};

// Returns a zeroed message whose write pointer is already past len bytes, so builders set only the
// fields that are not 0. A failed allocation gives null, which they pass on.
mblk_t *mk(uint32_t type, size_t len)
{
    mblk_t *mp = allocb(len, BPRI_HI);
    if (mp == nullptr)
        return nullptr;
    mp->b_datap->db_type = (unsigned char)type;
    std::memset(mp->b_wptr, 0, len);
    mp->b_wptr += len;
    return mp;
}

void record(Str &s, mblk_t *mp)
{
    Msg m;
    m.type = mp->b_datap->db_type;
    // The first block goes to ctl whatever the message type, so a plain M_DATA message has its
    // first block there and only the continuation blocks in data.
    m.ctl.assign(mp->b_rptr, mp->b_wptr);
    for (mblk_t *bp = mp->b_cont; bp != nullptr; bp = bp->b_cont)
        m.data.insert(m.data.end(), bp->b_rptr, bp->b_wptr);
    s.got.push_back(std::move(m));
}

mblk_t *addr_ack(uint32_t prim, size_t fixed, uint32_t len_off, const uint8_t *addr, size_t alen,
                 uint32_t type)
{
    mblk_t *mp = mk(type, fixed + alen);
    if (mp == nullptr)
        return nullptr;
    uint32_t *w = reinterpret_cast<uint32_t *>(mp->b_rptr);
    w[0] = prim;
    // len_off is the byte offset of the length word, and the offset word follows it. For the bind
    // acknowledgement, 8 makes w[2] the length 8 and w[3] the fixed size, where the address is
    // copied.
    w[len_off / 4] = (uint32_t)alen;
    w[len_off / 4 + 1] = (uint32_t)fixed;
    std::memcpy(mp->b_rptr + fixed, addr, alen);
    return mp;
}

void answer_proto(Str &s, queue_t *wq, mblk_t *mp)
{
    // Too short to hold a primitive number, so there is nothing to answer.
    if (MBLKL(mp) < 4) {
        freemsg(mp);
        return;
    }
    union DL_primitives *dl = reinterpret_cast<union DL_primitives *>(mp->b_rptr);
    uint32_t prim = dl->dl_primitive;
    mblk_t *ans = nullptr;
    switch (prim) {
    case DL_INFO_REQ:
        ans = info_ack(s.state);
        break;
    case DL_ATTACH_REQ:
        // The state is tested before the PPA, so a second attach gets DL_OUTSTATE even with a bad
        // number. With nppa 2, PPAs 0 and 1 attach and 2 gets DL_BADPPA.
        if (MBLKL(mp) < DL_ATTACH_REQ_SIZE || s.state != DL_UNATTACHED) {
            ans = error_ack(prim, DL_OUTSTATE);
        } else if ((int)dl->attach_req.dl_ppa >= Cfg.nppa) {
            ans = error_ack(prim, DL_BADPPA);
        } else {
            s.ppa = (int)dl->attach_req.dl_ppa;
            s.state = DL_UNBOUND;
            ans = ok_ack(prim);
        }
        break;
    // Detach is granted in whatever state the stream is, as are bind and unbind below; only attach
    // checks the order.
    case DL_DETACH_REQ:
        s.ppa = -1;
        s.state = DL_UNATTACHED;
        ans = ok_ack(prim);
        break;
    case DL_BIND_REQ: {
        // The SAP is the second word, so a request under 8 bytes has none and binds to 0.
        s.sap = MBLKL(mp) >= 8 ? dl->bind_req.dl_sap : 0;
        s.state = DL_IDLE;
        uint8_t addr[8];
        std::memcpy(addr, Cfg.mac, 6);
        // The bound address is the MAC followed by the SAP, high byte first: SAP 0x0800 adds 08
        // and 00.
        addr[6] = (uint8_t)(s.sap >> 8);
        addr[7] = (uint8_t)s.sap;
        ans = addr_ack(DL_BIND_ACK, DL_BIND_ACK_SIZE, 8, addr, 8, M_PCPROTO);
        if (ans != nullptr)
            reinterpret_cast<dl_bind_ack_t *>(ans->b_rptr)->dl_sap = s.sap;
        break;
    }
    case DL_UNBIND_REQ:
        s.state = DL_UNBOUND;
        ans = ok_ack(prim);
        break;
    case DL_NOTIFY_REQ:
        // Grants only the notifications that were both asked for and configured; a request too
        // short to name some gets 0.
        ans = notify_ack(MBLKL(mp) >= 8 ? (dl->notify_req.dl_notifications & Cfg.notes) : 0);
        break;
    case DL_ENABMULTI_REQ:
    case DL_DISABMULTI_REQ:
    case DL_PROMISCON_REQ:
    case DL_PROMISCOFF_REQ:
    case DL_SET_PHYS_ADDR_REQ:
        // Acknowledged without effect: a new physical address, for one, does not change Cfg.mac,
        // which later replies still report.
        ans = ok_ack(prim);
        break;
    case DL_PHYS_ADDR_REQ:
        ans = addr_ack(DL_PHYS_ADDR_ACK, DL_PHYS_ADDR_ACK_SIZE, 4, Cfg.mac, 6, M_PCPROTO);
        break;
    // A frame sent down gets no reply; tdrv_wput has already recorded it for the test.
    case DL_UNITDATA_REQ:
        break;
    default:
        ans = error_ack(prim, DL_BADPRIM);
        break;
    }
    // Freed only now because dl points into the message. ans is null when no reply is due or its
    // allocation failed, and nothing is sent then.
    freemsg(mp);
    if (ans != nullptr)
        qreply(wq, ans);
}

int tdrv_wput(queue_t *wq, mblk_t *mp)
{
    tdrv_priv *p = static_cast<tdrv_priv *>(wq->q_ptr);
    Str &s = *p->s;
    // Recorded first, since the script or the default handling may free or change the message.
    record(s, mp);
    // A script that returns true has taken the message over and must free it or pass it on. One
    // that returns false must leave it intact, as the code below still uses it.
    if (Scr && Scr(s, mp))
        return 0;
    switch (mp->b_datap->db_type) {
    case M_FLUSH:
        lw_skel_flush(wq, mp);
        return 0;
    case M_DATA:
        // Queued frames stay until tdrv_wsrv runs with drain set, which lets a test fill the queue
        // and hold back the sender.
        if (Cfg.queue_data) {
            putq(wq, mp);
            return 0;
        }
        freemsg(mp);
        return 0;
    case M_PROTO:
    case M_PCPROTO:
        // With auto_answer off the request is only recorded and dropped, so the test can reply
        // later or let the sender time out.
        if (!Cfg.auto_answer) {
            freemsg(mp);
            return 0;
        }
        answer_proto(s, wq, mp);
        return 0;
    case M_IOCTL:
        if (!Cfg.auto_answer) {
            freemsg(mp);
            return 0;
        }
        miocnak(wq, mp, 0, EINVAL);
        return 0;
    default:
        freemsg(mp);
        return 0;
    }
}

int tdrv_wsrv(queue_t *wq)
{
    // Leaves the messages queued; after setting drain a test calls kick to have this run again.
    if (!Cfg.drain)
        return 0;
    mblk_t *mp;
    while ((mp = getq(wq)) != nullptr)
        freemsg(mp);
    return 0;
}

int tdrv_rput(queue_t *rq, mblk_t *mp)
{
    // Once a message is queued, later ones queue behind it even if there is room above again,
    // otherwise they would overtake it.
    if (Cfg.rq_flow && (rq->q_first != nullptr || !canputnext(rq))) {
        putq(rq, mp);
        return 0;
    }
    putnext(rq, mp);
    return 0;
}

int tdrv_rsrv(queue_t *rq)
{
    tdrv_priv *p = static_cast<tdrv_priv *>(rq->q_ptr);
    p->s->rsrv_runs++;
    mblk_t *mp;
    while ((mp = getq(rq)) != nullptr) {
        // putbq puts the message back at the head, which keeps the order. The failed canputnext
        // also makes STREAMS schedule this procedure again when the queue above drains.
        if (!canputnext(rq)) {
            putbq(rq, mp);
            return 0;
        }
        putnext(rq, mp);
    }
    return 0;
}

bool minor_in_use(minor_t minor)
{
    // Closed streams remain in All, so they are skipped here and their minors can be used again.
    for (auto &s : All)
        if (!s->closed && s->minor == minor)
            return true;
    return false;
}

int tdrv_open(queue_t *rq, dev_t *devp, int, int sflag, cred_t *)
{
    // The private record is set on the first open, so finding one means the stream already exists
    // and needs no second Str.
    if (rq->q_ptr != nullptr)
        return 0; /* reopen of /dev/tdrv0 */
    // KM_NOSLEEP lets an injected allocation failure reach this path. Nothing has been set up yet,
    // so ENOMEM needs no undoing.
    tdrv_priv *p = static_cast<tdrv_priv *>(kmem_zalloc(sizeof *p, KM_NOSLEEP));
    if (p == nullptr)
        return ENOMEM;
    minor_t minor = getminor(*devp);
    if (sflag == CLONEOPEN) {
        /* The lowest minor from 1 that no open stream has. */
        minor = 1;
        // With minors 1 and 3 open this stops at 2. Starting from 1 leaves 0 to /dev/tdrv0.
        while (minor_in_use(minor))
            minor++;
        *devp = makedevice(getmajor(*devp), minor);
    }
    All.push_back(std::make_unique<Str>());
    Str *s = All.back().get();
    s->rq = rq;
    s->minor = minor;
    p->s = s;
    rq->q_ptr = WR(rq)->q_ptr = p;
    // A high-water mark of 0 means not configured and leaves both marks of the queue as they were.
    if (Cfg.wq_hiwat != 0) {
        WR(rq)->q_hiwat = Cfg.wq_hiwat;
        WR(rq)->q_lowat = Cfg.wq_lowat;
    }
    // Last, because from here on the put and service procedures can run, and they read q_ptr.
    qprocson(rq);
    return 0;
}

int tdrv_close(queue_t *rq, int, cred_t *)
{
    // First, so that no put or service procedure can still be using the record freed below.
    qprocsoff(rq);
    tdrv_priv *p = static_cast<tdrv_priv *>(rq->q_ptr);
    p->s->closed++;
    // A closed stream has no queue any more; send_up, receive, reply and kick must not be called
    // with it.
    p->s->rq = nullptr;
    rq->q_ptr = WR(rq)->q_ptr = nullptr;
    kmem_free(p, sizeof *p);
    return 0;
}

lw_skel Tdrv = {.sk_name = "tdrv",
                .sk_desc = "DLPI test driver",
                .sk_id = 0x7464,
                .sk_wput = tdrv_wput,
                .sk_wsrv = tdrv_wsrv,
                .sk_rput = tdrv_rput,
                .sk_rsrv = tdrv_rsrv,
                .sk_open = tdrv_open,
                .sk_close = tdrv_close,
                .sk_nodes = {{"tdrv", 0, CLONE_DEV, DDI_NT_NET}, {"tdrv0", 0, 0, DDI_NT_NET}}};

} // namespace

uint32_t Msg::prim() const
{
    if (ctl.size() < 4)
        return ~0u;
    uint32_t p;
    std::memcpy(&p, ctl.data(), 4);
    return p;
}

int Msg::ioc_cmd() const
{
    // Checks the type and the size before copying, so -1 stands for a message that is not a
    // complete ioctl.
    if (type != M_IOCTL || ctl.size() < sizeof(struct iocblk))
        return -1;
    struct iocblk ioc;
    std::memcpy(&ioc, ctl.data(), sizeof ioc);
    return ioc.ioc_cmd;
}

Config &config()
{
    return Cfg;
}

void set_script(Script fn)
{
    Scr = std::move(fn);
}

std::vector<Str *> streams()
{
    std::vector<Str *> v;
    for (auto &s : All)
        v.push_back(s.get());
    return v;
}

Str *last()
{
    // The most recent open, even if that stream has since been closed.
    return All.empty() ? nullptr : All.back().get();
}

int opens()
{
    // Closed streams count too, but a reopen of /dev/tdrv0 does not, since it adds no Str.
    return (int)All.size();
}

void send_up(Str &s, mblk_t *mp)
{
    // Hands the message straight to the module above, past tdrv_rput and its flow control.
    putnext(s.rq, mp);
}

void receive(Str &s, mblk_t *mp)
{
    // Enters through the driver's own read side, so tdrv_rput may queue the message when rq_flow
    // is set.
    put(s.rq, mp);
}

void reply(Str &s, mblk_t *mp)
{
    qreply(WR(s.rq), mp);
}

void kick(Str &s)
{
    qenable(WR(s.rq));
}

mblk_t *ok_ack(uint32_t prim)
{
    mblk_t *mp = mk(M_PCPROTO, DL_OK_ACK_SIZE);
    if (mp == nullptr)
        return nullptr;
    dl_ok_ack_t *a = reinterpret_cast<dl_ok_ack_t *>(mp->b_rptr);
    a->dl_primitive = DL_OK_ACK;
    a->dl_correct_primitive = prim;
    return mp;
}

mblk_t *error_ack(uint32_t prim, uint32_t dl_errno, uint32_t unix_errno)
{
    mblk_t *mp = mk(M_PCPROTO, DL_ERROR_ACK_SIZE);
    if (mp == nullptr)
        return nullptr;
    dl_error_ack_t *a = reinterpret_cast<dl_error_ack_t *>(mp->b_rptr);
    a->dl_primitive = DL_ERROR_ACK;
    a->dl_error_primitive = prim;
    a->dl_errno = dl_errno;
    a->dl_unix_errno = unix_errno;
    return mp;
}

mblk_t *info_ack(uint32_t state)
{
    // Two addresses follow the fixed part: 8 bytes of MAC and SAP, then the 6-byte broadcast
    // address. The two SAP bytes stay 0 from mk.
    const size_t alen = 8, blen = 6;
    mblk_t *mp = mk(M_PCPROTO, DL_INFO_ACK_SIZE + alen + blen);
    if (mp == nullptr)
        return nullptr;
    dl_info_ack_t *a = reinterpret_cast<dl_info_ack_t *>(mp->b_rptr);
    a->dl_primitive = DL_INFO_ACK;
    a->dl_max_sdu = Cfg.max_sdu;
    a->dl_min_sdu = Cfg.min_sdu;
    a->dl_addr_length = alen;
    a->dl_mac_type = Cfg.mac_type;
    a->dl_current_state = state;
    // Negative means the SAP comes after the physical address, and 2 is its length in bytes.
    a->dl_sap_length = -2;
    a->dl_service_mode = DL_CLDLS;
    a->dl_provider_style = Cfg.style;
    a->dl_addr_offset = DL_INFO_ACK_SIZE;
    a->dl_version = DL_VERSION_2;
    a->dl_brdcst_addr_length = blen;
    a->dl_brdcst_addr_offset = DL_INFO_ACK_SIZE + alen;
    std::memcpy(mp->b_rptr + DL_INFO_ACK_SIZE, Cfg.mac, 6);
    std::memset(mp->b_rptr + DL_INFO_ACK_SIZE + alen, 0xff, blen);
    return mp;
}

mblk_t *notify_ack(uint32_t notes)
{
    mblk_t *mp = mk(M_PROTO, DL_NOTIFY_ACK_SIZE);
    if (mp == nullptr)
        return nullptr;
    dl_notify_ack_t *a = reinterpret_cast<dl_notify_ack_t *>(mp->b_rptr);
    a->dl_primitive = DL_NOTIFY_ACK;
    a->dl_notifications = notes;
    return mp;
}

mblk_t *notify_ind(uint32_t note, uint32_t data, const uint8_t *addr, int alen)
{
    // With alen 0 or less no room is added, and the address length and offset stay 0.
    mblk_t *mp = mk(M_PROTO, DL_NOTIFY_IND_SIZE + (alen > 0 ? alen : 0));
    if (mp == nullptr)
        return nullptr;
    dl_notify_ind_t *a = reinterpret_cast<dl_notify_ind_t *>(mp->b_rptr);
    a->dl_primitive = DL_NOTIFY_IND;
    a->dl_notification = note;
    a->dl_data = data;
    if (alen > 0) {
        a->dl_addr_length = (uint32_t)alen;
        a->dl_addr_offset = DL_NOTIFY_IND_SIZE;
        std::memcpy(mp->b_rptr + DL_NOTIFY_IND_SIZE, addr, (size_t)alen);
    }
    return mp;
}

mblk_t *unitdata_ind(const uint8_t dst[6], const uint8_t src[6], uint16_t sap, const void *frame,
                     size_t len)
{
    // The 16 bytes hold two 8-byte addresses, destination then source, both ending in the same
    // SAP.
    mblk_t *mp = mk(M_PROTO, DL_UNITDATA_IND_SIZE + 16);
    if (mp == nullptr)
        return nullptr;
    dl_unitdata_ind_t *u = reinterpret_cast<dl_unitdata_ind_t *>(mp->b_rptr);
    u->dl_primitive = DL_UNITDATA_IND;
    u->dl_dest_addr_length = 8;
    u->dl_dest_addr_offset = DL_UNITDATA_IND_SIZE;
    u->dl_src_addr_length = 8;
    u->dl_src_addr_offset = DL_UNITDATA_IND_SIZE + 8;
    // The lowest bit of the first octet marks a group address: set in 01 and ff, clear in 02.
    u->dl_group_address = (dst[0] & 1) != 0;
    uint8_t *p = mp->b_rptr + DL_UNITDATA_IND_SIZE;
    std::memcpy(p, dst, 6);
    p[6] = (uint8_t)(sap >> 8);
    p[7] = (uint8_t)sap;
    std::memcpy(p + 8, src, 6);
    p[14] = (uint8_t)(sap >> 8);
    p[15] = (uint8_t)sap;
    mblk_t *dp = allocb(len, BPRI_MED);
    if (dp == nullptr) {
        // The header is freed as well, so the caller gets either the whole message or null.
        freemsg(mp);
        return nullptr;
    }
    if (len > 0)
        std::memcpy(dp->b_wptr, frame, len);
    dp->b_wptr += len;
    mp->b_cont = dp;
    return mp;
}

mblk_t *ioc_ack(mblk_t *ioctl, const void *data, size_t len, int rval)
{
    struct iocblk *ioc = reinterpret_cast<struct iocblk *>(ioctl->b_rptr);
    // The request itself becomes the reply, so its old data must go before the returned data is
    // attached.
    freemsg(ioctl->b_cont);
    ioctl->b_cont = nullptr;
    if (len > 0) {
        mblk_t *dp = allocb(len, BPRI_MED);
        if (dp != nullptr) {
            std::memcpy(dp->b_wptr, data, len);
            dp->b_wptr += len;
            ioctl->b_cont = dp;
        }
    }
    ioctl->b_datap->db_type = M_IOCACK;
    ioc->ioc_count = len;
    ioc->ioc_error = 0;
    ioc->ioc_rval = rval;
    return ioctl;
}

mblk_t *ioc_nak(mblk_t *ioctl, int error)
{
    struct iocblk *ioc = reinterpret_cast<struct iocblk *>(ioctl->b_rptr);
    // Also reuses the request; data attached to it stays in place, with ioc_count 0 saying that
    // none is returned.
    ioctl->b_datap->db_type = M_IOCNAK;
    ioc->ioc_count = 0;
    ioc->ioc_error = error;
    return ioctl;
}

void reset()
{
    // Destroys the Str objects, so pointers got from streams or last are invalid from here on.
    All.clear();
    Scr = nullptr;
    Cfg = Config();
}

} // namespace tdrv

// A const object at namespace scope is local to its source file by default; extern makes it
// visible to the tests that load it.
extern const struct lw_module tdrv_module = lw_skel_module<&tdrv::Tdrv>();
