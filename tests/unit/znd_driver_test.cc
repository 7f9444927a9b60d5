/*
 * znd, znh: the DLPI dialogue spmux has with a member, the notifications a
 * driver owes it, the information ioctl's privilege, and frames from an upper
 * stream of one NIC over a cable to an upper stream of the other, plainly
 * and through linkset.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include <lw/kernel.h>
#include <lw/kstat.h>
#include <lw/strhead.h>
#include <sys/dlpi.h>
#include <sys/kerrno.h>
#include <sys/aggr_info.h>
#include <sys/dlpi_aggr.h>
#include <sys/linkset.h>

#include "backend.h"
#include "ring.h"
#include "segment_fixture.h"
#include "znd_ctl.h"
#include "znd_ioc.h"

extern const struct lw_module linkset_module;

namespace
{

// One NIC to configure, with its own MTU. The backend string decides what it is plugged into: NICs
// that name the same cable hear each other.
struct nic {
    const char *driver;
    int instance;
    const char *backend;
    uint32_t mtu;
    std::vector<std::pair<const char *, const char *>> opts;
};

// The addresses boot() gives to znd instances 0 and 1, used as destinations and for comparing
// sources.
const uint8_t Mac0[6] = {2, 0, 0, 0xd, 0, 0};
const uint8_t Mac1[6] = {2, 0, 0, 0xd, 0, 1};

/* One message read from a stream: its control part and its data. */
struct reply {
    std::vector<uint8_t> ctl;
    std::vector<uint8_t> data;
    uint32_t prim() const
    {
        // A control part of fewer than 4 bytes, and so also an empty reply, yields 0xffffffff. The
        // tests use this value to recognise that a stream has nothing more to read.
        uint32_t p = 0xffffffff;
        if (ctl.size() >= 4)
            memcpy(&p, ctl.data(), 4);
        return p;
    }
    uint32_t word(size_t off) const
    {
        // off is a byte offset into the control part. The word is copied out because the byte
        // vector promises no alignment for it, and an offset past the end gives 0 rather than a
        // read beyond the buffer.
        uint32_t w = 0;
        if (off + 4 <= ctl.size())
            memcpy(&w, &ctl[off], 4);
        return w;
    }
};

class ZndTest : public ::testing::Test
{
  protected:
    void boot(const std::vector<nic> &nics)
    {
        ASSERT_EQ(lw_boot(nullptr), 0);
        for (const auto &n : nics) {
            lwnic_conf_t nc;
            memset(&nc, 0, sizeof(nc));
            snprintf(nc.nc_driver, sizeof(nc.nc_driver), "%s", n.driver);
            nc.nc_instance = n.instance;
            memcpy(nc.nc_mac, n.instance == 0 ? Mac0 : Mac1, 6);
            nc.nc_mac[3] = n.driver[2] == 'd' ? 0xd : 0xe;
            nc.nc_speed = 1000;
            nc.nc_mtu = n.mtu;
            nc.nc_link_up = 1;
            snprintf(nc.nc_backend, sizeof(nc.nc_backend), "%s", n.backend);
            for (const auto &o : n.opts) {
                snprintf(nc.nc_opts[nc.nc_nopts].no_key, LWBE_OPTKEYSZ, "%s", o.first);
                snprintf(nc.nc_opts[nc.nc_nopts].no_value, LWBE_OPTVALSZ, "%s", o.second);
                nc.nc_nopts++;
            }
            ASSERT_EQ(lwnic_add(&nc), 0);
        }
        const char *why = nullptr;
        ASSERT_EQ(lwbe_start(LWBE_DRIVE_CALLER, &why), 0) << (why ? why : "");
        ASSERT_EQ(lw_modload(&linkset_module), 0);
        ASSERT_EQ(lw_modload(&znd_module), 0);
        ASSERT_EQ(lw_modload(&znh_module), 0);
        /* A NIC of another name is the test's own: it attaches to its wire itself. */
        for (const auto &n : nics) {
            if (strncmp(n.driver, "zn", 2) == 0) {
                ASSERT_EQ(lw_attach(n.driver, n.instance), 0);
            }
        }
        booted = true;
    }

    /* Two znd NICs on one cable. */
    void boot_pair(std::vector<std::pair<const char *, const char *>> opts0 = {})
    {
        // The options go to znd0 alone; znd1 keeps the defaults and acts as the ordinary far end.
        boot({{"znd", 0, "cable:c0", 1500, opts0}, {"znd", 1, "cable:c0", 1500, {}}});
    }

    void TearDown() override
    {
        if (!booted)
            return;
        // Closing can queue work, so lw_run finishes it before the drivers are unloaded. linkset
        // goes last, the reverse of the loading order, and its unload also checks that no member
        // is still registered. Blocks still allocated after that count as leaks.
        for (lw_sh_t *sh : streams)
            lw_sh_close(sh);
        lw_run();
        EXPECT_EQ(lw_modunload("znd"), 0);
        EXPECT_EQ(lw_modunload("znh"), 0);
        EXPECT_EQ(lw_modunload("linkset"), 0);
        lwbe_stop();
        EXPECT_EQ(lw_mblk_outstanding(), 0u);
        lw_halt();
    }

    lw_sh_t *open(const char *path, cred_t *cr = kcred)
    {
        lw_sh_t *sh = nullptr;
        EXPECT_EQ(lw_sh_open(path, LW_FREAD | LW_FWRITE, cr, &sh), 0) << path;
        // Recorded for TearDown, which closes the streams; tests must not close them on their own.
        if (sh != nullptr)
            streams.push_back(sh);
        return sh;
    }

    void put(lw_sh_t *sh, const void *ctl, size_t len, const std::vector<uint8_t> &data = {})
    {
        struct strbuf c = {0, (int)len, (char *)ctl};
        struct strbuf d = {0, (int)data.size(), (char *)data.data()};
        // Without data the message is sent with no data part at all, which is different from a
        // data part of length 0.
        EXPECT_EQ(lw_sh_putmsg(sh, &c, data.empty() ? nullptr : &d, 0, 0, nullptr), 0);
    }

    /* The next message on the stream; an empty reply when there is none. */
    reply get(lw_sh_t *sh)
    {
        lw_run();
        reply r;
        if (!lw_sh_readable(sh))
            return r;
        uint8_t cbuf[512];
        std::vector<uint8_t> dbuf(LWSEG_FRAME_MAX);
        struct strbuf c = {sizeof(cbuf), 0, (char *)cbuf};
        struct strbuf d = {(int)dbuf.size(), 0, (char *)dbuf.data()};
        int flags = 0, more = 0;
        EXPECT_EQ(lw_sh_getmsg(sh, &c, &d, &flags, &more, 1, -1, nullptr), 0);
        if (c.len > 0)
            r.ctl.assign(cbuf, cbuf + c.len);
        if (d.len > 0)
            r.data.assign(dbuf.begin(), dbuf.begin() + d.len);
        return r;
    }

    /* Sends a request and returns the primitive of its answer. */
    uint32_t request(lw_sh_t *sh, const void *req, size_t len)
    {
        // The result is simply the next message on the stream. Earlier notices or indications have
        // to be read first, or one of them is taken for the answer; that is why tests call get()
        // after an accepted DL_AGGR_REQ.
        put(sh, req, len);
        return get(sh).prim();
    }

    lw_sh_t *attached(const char *path, uint32_t ppa)
    {
        lw_sh_t *sh = open(path);
        dl_attach_req_t ar = {DL_ATTACH_REQ, ppa};
        EXPECT_EQ(request(sh, &ar, sizeof(ar)), (uint32_t)DL_OK_ACK);
        return sh;
    }

    lw_sh_t *bound(const char *path, uint32_t ppa, uint32_t sap)
    {
        // DLPI requires the attach before the bind. The SAP selects which frames the stream is
        // given: 0x0800 for data streams here, 0x8809 for the streams that control a member.
        lw_sh_t *sh = attached(path, ppa);
        dl_bind_req_t br;
        memset(&br, 0, sizeof(br));
        br.dl_primitive = DL_BIND_REQ;
        br.dl_sap = sap;
        br.dl_service_mode = DL_CLDLS;
        EXPECT_EQ(request(sh, &br, sizeof(br)), (uint32_t)DL_BIND_ACK);
        return sh;
    }

    uint32_t aggr(lw_sh_t *sh, uint32_t prim, uint32_t key, uint32_t port, const uint8_t *mac)
    {
        // Serves both DL_AGGR_REQ and DL_UNAGGR_REQ, which share this layout: the fixed part, then
        // the 6 address bytes at DL_AGGR_ADDR_OFFSET.
        uint8_t b[DL_AGGR_REQ_SIZE];
        dl_aggr_req_t ar = {prim, key, port, DL_AGGR_ADDR_LENGTH, DL_AGGR_ADDR_OFFSET};
        memcpy(b, &ar, sizeof(ar));
        memcpy(b + DL_AGGR_ADDR_OFFSET, mac, 6);
        return request(sh, b, sizeof(b));
    }

    int info_ioc(lw_sh_t *sh, uint16_t type, uint32_t key, uint32_t port, std::vector<uint8_t> pl,
                 cred_t *cr = kcred)
    {
        aggr_info_hdr h;
        memset(&h, 0, sizeof(h));
        h.cmd = AGGR_IOC_SETINFO;
        strcpy(h.dev_name, "znd");
        h.aggr_key = key;
        h.aggr_port = port;
        h.version = 4;
        h.type = type;
        h.length = (uint32_t)pl.size();
        // The payload follows the header directly, so its offset is the header's size. The ioctl
        // length covers both, as the payload is appended to the same buffer.
        h.offset = AGGR_INFO_HDR_SIZE;
        std::vector<uint8_t> b(AGGR_INFO_HDR_SIZE);
        aggr_info_hdr_put(b.data(), &h);
        b.insert(b.end(), pl.begin(), pl.end());
        struct strioctl sio = {AGGR_IOC_DRIVER, INFTIM, (int)b.size(), (char *)b.data()};
        int rval = 0;
        return lw_sh_strioctl(sh, &sio, b.size(), cr, nullptr, &rval);
    }

    /* DL_ENABMULTI_REQ or DL_DISABMULTI_REQ of addr; the answer's primitive. */
    uint32_t multireq(lw_sh_t *sh, uint32_t prim, const uint8_t *addr)
    {
        // The 6 address bytes come straight after the fixed part, and the offset field says so.
        // The disable request has the same layout, so the primitive is the one thing that changes.
        uint8_t b[sizeof(dl_enabmulti_req_t) + 6];
        dl_enabmulti_req_t er = {prim, 6, sizeof(er)};
        memcpy(b, &er, sizeof(er));
        memcpy(b + sizeof(er), addr, 6);
        return request(sh, b, sizeof(b));
    }

    /* DL_UNITDATA_REQ of data to dst with the given SAP. */
    void unitdata(lw_sh_t *sh, const uint8_t *dst, uint16_t sap, const std::vector<uint8_t> &data)
    {
        uint8_t b[sizeof(dl_unitdata_req_t) + 8];
        memset(b, 0, sizeof(b));
        dl_unitdata_req_t ur;
        memset(&ur, 0, sizeof(ur));
        ur.dl_primitive = DL_UNITDATA_REQ;
        // The destination is 8 bytes: 6 of address and 2 of SAP, high byte first. For 0x0800 the
        // last two are 08 and 00.
        ur.dl_dest_addr_length = 8;
        ur.dl_dest_addr_offset = sizeof(ur);
        memcpy(b, &ur, sizeof(ur));
        memcpy(b + sizeof(ur), dst, 6);
        b[sizeof(ur) + 6] = (uint8_t)(sap >> 8);
        b[sizeof(ur) + 7] = (uint8_t)sap;
        put(sh, b, sizeof(b), data);
    }

    /* Delivers what is on the wires and runs what it queued. */
    void wire()
    {
        // Work that runs may put new frames on the wire, so the loop goes on until both are idle.
        // Because of the short circuit, queued work runs only once the wires are empty.
        while (lwbe_drain() > 0 || lw_run() > 0)
            ;
    }

    uint64_t kstat(const char *name, int instance, const char *stat)
    {
        char ksname[32];
        snprintf(ksname, sizeof(ksname), "%s%d", name, instance);
        return kstat_of(name, instance, ksname, stat);
    }

    uint64_t kstat_of(const char *module, int instance, const char *ksname, const char *stat)
    {
        kid_t kid;
        EXPECT_EQ(lw_kstat_lookup(module, instance, ksname, &kid), 0) << module << ":" << ksname;
        struct lw_kstat_hdr hdr;
        kstat_named_t kn[16];
        size_t needed = 0;
        EXPECT_EQ(lw_kstat_snapshot(kid, &hdr, kn, sizeof(kn), &needed), 0);
        // Looks at no more than the 16 entries the buffer has room for. A name that is not found
        // fails the test and returns 0, so a misspelt counter cannot pass as a counter that stayed
        // at zero.
        for (uint_t i = 0; i < hdr.ks_ndata && i < 16; i++) {
            if (strcmp(kn[i].name, stat) == 0)
                return kn[i].data_type == KSTAT_DATA_UINT64 ? kn[i].value.ui64 : kn[i].value.ui32;
        }
        ADD_FAILURE() << "no kstat " << stat;
        return 0;
    }

    /*
     * Sends n frames of len bytes from tx to dst while rx never reads; then
     * reads rx dry.  Returns the frames rx held; the frames dropped are the
     * receiving instance's norcvbuf.
     */
    size_t flood_unread(lw_sh_t *tx, const uint8_t *dst, lw_sh_t *rx, int n, size_t len)
    {
        const std::vector<uint8_t> data(len, 0x5a);
        for (int i = 0; i < n; i++) {
            unitdata(tx, dst, 0x0800, data);
            wire();
        }
        held_blocks = lw_mblk_outstanding();
        /* Reading drains the stream, which lets the wire deliver what it kept. */
        size_t held = 0;
        for (;;) {
            size_t k = 0;
            while (get(rx).prim() == (uint32_t)DL_UNITDATA_IND)
                k++;
            if (k == 0)
                return held;
            held += k;
            wire();
        }
    }

    std::vector<lw_sh_t *> streams;
    size_t held_blocks = 0;
    bool booted = false;
};

/*
 * What an unread stream holds: its DL_UNITDATA_INDs (a 44-byte control
 * block and the data) fill the stream head to the high-water mark znd gives
 * it (256 KiB), then znd's read queue to its own (1 MiB); then the wire keeps
 * what its driver held (LWBE_KEEP_BYTES of frames); every later frame is
 * dropped and counted.
 */
size_t stream_capacity(size_t len)
{
    size_t msg = sizeof(dl_unitdata_ind_t) + 16 + len;
    return ((1 << 18) + msg - 1) / msg + ((1 << 20) + msg - 1) / msg;
}
size_t unread_capacity(size_t len)
{
    return stream_capacity(len) + LWBE_KEEP_BYTES / lwr_span(14 + len);
}

TEST_F(ZndTest, InfoAnswersTheInstanceMtuAndStyle)
{
    // Instance 3 of znh has an MTU of 9000, so the dl_max_sdu read after the attach shows that the
    // answer comes from the instance and not from a driver-wide default.
    boot({{"znd", 0, "none", 1500, {{"style1", "1"}}}, {"znh", 3, "none", 9000, {}}});
    lw_sh_t *sh = open("/dev/znh");
    dl_info_req_t ir = {DL_INFO_REQ};
    put(sh, &ir, sizeof(ir));
    reply r = get(sh);
    ASSERT_EQ(r.prim(), (uint32_t)DL_INFO_ACK);
    EXPECT_EQ(r.word(offsetof(dl_info_ack_t, dl_provider_style)), (uint32_t)DL_STYLE2);
    EXPECT_EQ(r.word(offsetof(dl_info_ack_t, dl_current_state)), (uint32_t)DL_UNATTACHED);

    dl_attach_req_t ar = {DL_ATTACH_REQ, 3};
    EXPECT_EQ(request(sh, &ar, sizeof(ar)), (uint32_t)DL_OK_ACK);
    put(sh, &ir, sizeof(ir));
    EXPECT_EQ(get(sh).word(offsetof(dl_info_ack_t, dl_max_sdu)), 9000u);
    // Instance 4 is not configured. A fresh stream is used because the first one is already
    // attached.
    ar.dl_ppa = 4;
    lw_sh_t *other = open("/dev/znh");
    EXPECT_EQ(request(other, &ar, sizeof(ar)), (uint32_t)DL_ERROR_ACK);

    /* The style-1 node of instance 0 comes attached. */
    lw_sh_t *s1 = open("/dev/znd0");
    // No attach is sent here: the node /dev/znd0 names its instance, so the first answer already
    // reports DL_UNBOUND and that NIC's MTU.
    put(s1, &ir, sizeof(ir));
    r = get(s1);
    EXPECT_EQ(r.word(offsetof(dl_info_ack_t, dl_provider_style)), (uint32_t)DL_STYLE1);
    EXPECT_EQ(r.word(offsetof(dl_info_ack_t, dl_current_state)), (uint32_t)DL_UNBOUND);
    EXPECT_EQ(r.word(offsetof(dl_info_ack_t, dl_max_sdu)), 1500u);
}

/* The notifications of a DL_NOTIFY_IND sequence, as (event, data) pairs. */
std::vector<std::pair<uint32_t, uint32_t>> notes_of(const std::vector<reply> &rs)
{
    // Keeps the order of arrival and skips other primitives. In a DL_NOTIFY_IND the notification
    // is at byte 4 and its data at byte 8.
    std::vector<std::pair<uint32_t, uint32_t>> v;
    for (const auto &r : rs) {
        if (r.prim() == DL_NOTIFY_IND)
            v.push_back({r.word(4), r.word(8)});
    }
    return v;
}

TEST_F(ZndTest, NotifyAckIsFollowedByTheCurrentStateAndEveryChange)
{
    boot_pair();
    lw_sh_t *sh = attached("/dev/znd", 0);
    dl_notify_req_t nr = {DL_NOTIFY_REQ, DL_AGGR_NOTES, 0};
    put(sh, &nr, sizeof(nr));
    reply ack = get(sh);
    ASSERT_EQ(ack.prim(), (uint32_t)DL_NOTIFY_ACK);
    // Word 4 of the acknowledgement is the set of notifications granted, here all that were asked
    // for.
    EXPECT_EQ(ack.word(4), DL_AGGR_NOTES);
    std::vector<reply> inds;
    for (reply r = get(sh); r.prim() != 0xffffffff; r = get(sh))
        inds.push_back(r);
    ASSERT_EQ(inds.size(), 4u);
    // The current state is reported once, without any change having happened. Speeds are in
    // kbit/s, so a NIC of 1000 Mbit/s gives 1000000.
    EXPECT_EQ(notes_of(inds),
              (std::vector<std::pair<uint32_t, uint32_t>>{{DL_NOTE_PHYS_ADDR, DL_CURR_PHYS_ADDR},
                                                          {DL_NOTE_LINK_UP, 0},
                                                          {DL_NOTE_SPEED, 1000000},
                                                          {DL_NOTE_AGGR_AVAIL, 0}}));
    ASSERT_GE(inds[0].ctl.size(), sizeof(dl_notify_ind_t) + 6);
    // Word 16 is the offset of the address within the message, and the size check before it
    // ensures that 6 bytes follow the fixed part.
    EXPECT_EQ(memcmp(&inds[0].ctl[inds[0].word(16)], Mac0, 6), 0);

    /* Changes: the cable pulled, the speed, the aggregation no longer possible. */
    lwbe_pull("znd0");
    wire();
    lwbe_set_speed("znd0", 100);
    wire();
    ASSERT_EQ(znd::znd_set_aggr_avail(0, 0), 0);
    std::vector<reply> later;
    for (reply r = get(sh); r.prim() != 0xffffffff; r = get(sh))
        later.push_back(r);
    EXPECT_EQ(notes_of(later),
              (std::vector<std::pair<uint32_t, uint32_t>>{
                  {DL_NOTE_LINK_DOWN, 0}, {DL_NOTE_SPEED, 100000}, {DL_NOTE_AGGR_UNAVAIL, 0}}));
}

/*
 * Requests sent before the read side ran: every answer comes after the notices
 * queued before it, so the factory address is not reported after the
 * acknowledgement of the address that replaced it.
 */
TEST_F(ZndTest, AnswersKeepTheirPlaceBehindEarlierNotices)
{
    boot_pair();
    // Both requests are put without reading in between. Using request() here would run the queues
    // after the first one, and the situation under test would not arise.
    lw_sh_t *sh = attached("/dev/znd", 0);
    dl_notify_req_t nr = {DL_NOTIFY_REQ, DL_AGGR_NOTES, 0};
    put(sh, &nr, sizeof(nr));
    const uint8_t aggr_mac[6] = {2, 0, 0, 0xd, 0, 7};
    uint8_t b[sizeof(dl_set_phys_addr_req_t) + 6];
    dl_set_phys_addr_req_t sr = {DL_SET_PHYS_ADDR_REQ, 6, sizeof(sr)};
    memcpy(b, &sr, sizeof(sr));
    memcpy(b + sizeof(sr), aggr_mac, 6);
    put(sh, b, sizeof(b));

    std::vector<reply> all;
    for (reply r = get(sh); r.prim() != 0xffffffff; r = get(sh))
        all.push_back(r);
    std::vector<std::pair<uint32_t, uint32_t>> seen;
    std::vector<std::vector<uint8_t>> addrs;
    for (const reply &r : all) {
        // Word 4 differs by message: the note in an indication, the granted set in the
        // DL_NOTIFY_ACK, the acknowledged request in a DL_OK_ACK. A single pair is therefore
        // enough to check the full sequence.
        seen.push_back({r.prim(), r.word(4)}); /* the note, or the primitive answered */
        if (r.prim() == DL_NOTIFY_IND && r.word(4) == DL_NOTE_PHYS_ADDR &&
            r.ctl.size() >= r.word(16) + 6)
            addrs.emplace_back(r.ctl.begin() + r.word(16), r.ctl.begin() + r.word(16) + 6);
    }
    EXPECT_EQ(seen,
              (std::vector<std::pair<uint32_t, uint32_t>>{{DL_NOTIFY_ACK, DL_AGGR_NOTES},
                                                          {DL_NOTIFY_IND, DL_NOTE_PHYS_ADDR},
                                                          {DL_NOTIFY_IND, DL_NOTE_LINK_UP},
                                                          {DL_NOTIFY_IND, DL_NOTE_SPEED},
                                                          {DL_NOTIFY_IND, DL_NOTE_AGGR_AVAIL},
                                                          {DL_OK_ACK, DL_SET_PHYS_ADDR_REQ},
                                                          {DL_NOTIFY_IND, DL_NOTE_PHYS_ADDR}}));
    // The first address notice was queued before the change and carries the factory address; the
    // second, behind the acknowledgement, carries the new one.
    ASSERT_EQ(addrs.size(), 2u);
    EXPECT_EQ(memcmp(addrs[0].data(), Mac0, 6), 0);
    EXPECT_EQ(memcmp(addrs[1].data(), aggr_mac, 6), 0);
}

TEST_F(ZndTest, AShortGrantLeavesOutWhatIsNotGranted)
{
    // The option limits what znd0 grants. The speed note falls outside 0x79, so the four initial
    // indications become three: address, link up and aggregation available.
    boot_pair({{"notify", "0x79"}});
    lw_sh_t *sh = attached("/dev/znd", 0);
    dl_notify_req_t nr = {DL_NOTIFY_REQ, DL_AGGR_NOTES, 0};
    put(sh, &nr, sizeof(nr));
    EXPECT_EQ(get(sh).word(4), 0x79u);
    std::vector<reply> inds;
    for (reply r = get(sh); r.prim() != 0xffffffff; r = get(sh))
        inds.push_back(r);
    for (const auto &n : notes_of(inds))
        EXPECT_NE(n.first, (uint32_t)DL_NOTE_SPEED);
    EXPECT_EQ(inds.size(), 3u);
}

TEST_F(ZndTest, AFrameCrossesTheCableBetweenUpperStreams)
{
    boot_pair();
    lw_sh_t *a = bound("/dev/znd", 0, 0x0800);
    lw_sh_t *b = bound("/dev/znd", 1, 0x0800);
    const std::vector<uint8_t> data = {'h', 'e', 'l', 'l', 'o', 0, 1, 2};
    unitdata(a, Mac1, 0x0800, data);
    wire();
    reply r = get(b);
    ASSERT_EQ(r.prim(), (uint32_t)DL_UNITDATA_IND);
    EXPECT_EQ(r.data, data);
    // The source address has the same 8-byte form as a destination, so the sender's SAP follows
    // the 6 address bytes and begins with 0x08.
    uint32_t src_off = r.word(offsetof(dl_unitdata_ind_t, dl_src_addr_offset));
    ASSERT_LE(src_off + 8, r.ctl.size());
    EXPECT_EQ(memcmp(&r.ctl[src_off], Mac0, 6), 0);
    EXPECT_EQ(r.ctl[src_off + 6], 0x08);
    EXPECT_EQ(kstat("znd", 0, "opackets64"), 1u);
    // Bytes are counted with the 14-byte Ethernet header and without padding: 14 + 8 = 22 on both
    // ends.
    EXPECT_EQ(kstat("znd", 0, "obytes64"), 14u + data.size());
    EXPECT_EQ(kstat("znd", 1, "ipackets64"), 1u);
    EXPECT_EQ(kstat("znd", 1, "rbytes64"), 14u + data.size());
    EXPECT_EQ(kstat("znd", 1, "ierrors"), 0u);

    /* A frame for another address is not heard. */
    const uint8_t stranger[6] = {2, 9, 9, 9, 9, 9};
    // The cable carries this frame to znd1 as well, but the destination is not its address, so the
    // bound stream must stay empty.
    unitdata(a, stranger, 0x0800, data);
    wire();
    EXPECT_EQ(get(b).prim(), 0xffffffffu);
}

/* The largest SDU goes; one byte more is refused and counted, not sent. */
TEST_F(ZndTest, UnitdataBeyondTheLargestSduIsCountedNotSent)
{
    boot_pair();
    lw_sh_t *a = bound("/dev/znd", 0, 0x0800);
    lw_sh_t *b = bound("/dev/znd", 1, 0x0800);
    unitdata(a, Mac1, 0x0800, std::vector<uint8_t>(1501, 0x11));
    unitdata(a, Mac1, 0x0800, std::vector<uint8_t>(1500, 0x22));
    wire();
    reply r = get(b);
    ASSERT_EQ(r.prim(), (uint32_t)DL_UNITDATA_IND);
    EXPECT_EQ(r.data, std::vector<uint8_t>(1500, 0x22));
    EXPECT_EQ(get(b).prim(), 0xffffffffu);
    EXPECT_EQ(kstat("znd", 0, "oerrors"), 1u);
    EXPECT_EQ(kstat("znd", 0, "opackets64"), 1u);
}

TEST_F(ZndTest, AggregatedFramesGoThroughLinksetBothWays)
{
    boot_pair();
    /* Each end is a one-link aggregation of its own, made as spmux makes it. */
    const uint8_t aggr_mac0[6] = {2, 0, 0, 0xa, 0, 1}, aggr_mac1[6] = {2, 0, 0, 0xa, 0, 2};
    // The streams on 0x8809 control the membership; the data streams on 0x0800 are opened after
    // the NICs have joined.
    lw_sh_t *m0 = bound("/dev/znd", 0, 0x8809);
    lw_sh_t *m1 = bound("/dev/znd", 1, 0x8809);
    ASSERT_EQ(aggr(m0, DL_AGGR_REQ, 1, 0, aggr_mac0), (uint32_t)DL_OK_ACK);
    // An accepted request is answered twice, by DL_OK_ACK and then DL_AGGR_IND with the key in
    // word 4. The indication has to be read here so that it is not taken for a later answer.
    reply ind = get(m0);
    ASSERT_EQ(ind.prim(), (uint32_t)DL_AGGR_IND);
    EXPECT_EQ(ind.word(4), 1u);
    ASSERT_EQ(aggr(m1, DL_AGGR_REQ, 2, 1, aggr_mac1), (uint32_t)DL_OK_ACK);
    get(m1);
    lw_sh_t *ip0 = bound("/dev/znd", 0, 0x0800);
    lw_sh_t *ip1 = bound("/dev/znd", 1, 0x0800);

    /* Not yet collecting and distributing: the frame is dropped by linkset. */
    unitdata(ip0, Mac1, 0x0800, {1, 2, 3});
    wire();
    EXPECT_EQ(get(ip1).prim(), 0xffffffffu);
    // The sender's count stays at 0, which shows that the frame was stopped before it left and not
    // lost at the far end.
    EXPECT_EQ(kstat("znd", 0, "opackets64"), 0u);

    // Both ends have to be switched on, each with the key and port it joined with: 1 and 0 for
    // znd0, 2 and 1 for znd1.
    ASSERT_EQ(info_ioc(m0, AGGR_SET_COLL_DIST_TYPE, 1, 0, {1, 0, 0, 0}), 0);
    ASSERT_EQ(info_ioc(m1, AGGR_SET_COLL_DIST_TYPE, 2, 1, {1, 0, 0, 0}), 0);
    struct znd_linkinfo li;
    ASSERT_EQ(znd::znd_get_linkinfo(0, &li), 0);
    EXPECT_EQ(li.zl_key, 1);
    EXPECT_EQ(li.zl_active_key, 1);
    EXPECT_EQ(li.zl_notes_up, 1u);

    unitdata(ip0, Mac1, 0x0800, {1, 2, 3});
    wire();
    reply r = get(ip1);
    ASSERT_EQ(r.prim(), (uint32_t)DL_UNITDATA_IND);
    EXPECT_EQ(r.data, (std::vector<uint8_t>{1, 2, 3}));
    unitdata(ip1, Mac0, 0x0800, {4, 5});
    wire();
    EXPECT_EQ(get(ip0).data, (std::vector<uint8_t>{4, 5}));

    /* Leaving the aggregation unregisters: linkset unloads clean (TearDown). */
    EXPECT_EQ(aggr(m0, DL_UNAGGR_REQ, 1, 0, Mac0), (uint32_t)DL_OK_ACK);
    ASSERT_EQ(znd::znd_get_linkinfo(0, &li), 0);
    EXPECT_EQ(li.zl_key, -1);
}

TEST_F(ZndTest, AFrameHeardOnOneMemberReachesTheStreamOfAnother)
{
    /* znd0 and znd2 form trunk(1); znd1 is the far end of znd0's cable. */
    boot({{"znd", 0, "cable:c0", 1500, {}},
          {"znd", 1, "cable:c0", 1500, {}},
          {"znd", 2, "none", 1500, {}}});
    const uint8_t aggr_mac[6] = {2, 0, 0, 0xa, 0, 1};
    const uint8_t all_hosts[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    lw_sh_t *m0 = bound("/dev/znd", 0, 0x8809);
    lw_sh_t *m2 = bound("/dev/znd", 2, 0x8809);
    ASSERT_EQ(aggr(m0, DL_AGGR_REQ, 1, 0, aggr_mac), (uint32_t)DL_OK_ACK);
    ASSERT_EQ(aggr(m2, DL_AGGR_REQ, 1, 2, aggr_mac), (uint32_t)DL_OK_ACK);
    get(m0);
    get(m2);
    // The data stream is on znd2, which has no cable, so whatever it reads must have come in
    // through znd0.
    lw_sh_t *ip2 = bound("/dev/znd", 2, 0x0800);
    lw_sh_t *far = bound("/dev/znd", 1, 0x0800);

    /* znd0 does not collect yet: what it hears is dropped and counted. */
    unitdata(far, Mac0, 0x0800, {6});
    wire();
    EXPECT_EQ(get(ip2).prim(), 0xffffffffu);
    // The loss is counted on the receiving member. The far end, which is in no aggregation, did
    // send the frame.
    EXPECT_EQ(kstat("znd", 0, "notcollecting"), 1u);
    // Only znd0 is switched on, and that is enough: collecting concerns the member on which a
    // frame arrives, not the one whose stream reads it.
    ASSERT_EQ(info_ioc(m0, AGGR_SET_COLL_DIST_TYPE, 1, 0, {1, 0, 0, 0}), 0);

    /* Unicast to znd0: the data stream of the aggregation is on znd2. */
    unitdata(far, Mac0, 0x0800, {7, 7});
    wire();
    EXPECT_EQ(get(ip2).data, (std::vector<uint8_t>{7, 7}));

    /* A group enabled on znd2 is enabled on znd0 by linkset, and heard there. */
    unitdata(far, all_hosts, 0x0800, {1});
    wire();
    EXPECT_EQ(get(ip2).prim(), 0xffffffffu);
    ASSERT_EQ(multireq(ip2, DL_ENABMULTI_REQ, all_hosts), (uint32_t)DL_OK_ACK);
    unitdata(far, all_hosts, 0x0800, {2});
    wire();
    reply r = get(ip2);
    ASSERT_EQ(r.prim(), (uint32_t)DL_UNITDATA_IND);
    EXPECT_EQ(r.data, (std::vector<uint8_t>{2}));
    EXPECT_EQ(r.word(offsetof(dl_unitdata_ind_t, dl_group_address)), 1u);

    ASSERT_EQ(multireq(ip2, DL_DISABMULTI_REQ, all_hosts), (uint32_t)DL_OK_ACK);
    // The group is no longer enabled, so disabling it a second time is refused.
    EXPECT_EQ(multireq(ip2, DL_DISABMULTI_REQ, all_hosts), (uint32_t)DL_ERROR_ACK);
    unitdata(far, all_hosts, 0x0800, {3});
    wire();
    EXPECT_EQ(get(ip2).prim(), 0xffffffffu);
}

TEST_F(ZndTest, SlowProtocolFramesBypassLinksetAndStartAtTheSubtype)
{
    boot_pair();
    // znd1 is bound but not aggregated, so it receives the PDU as a plain NIC would and shows what
    // was put on the cable.
    lw_sh_t *m0 = bound("/dev/znd", 0, 0x8809);
    lw_sh_t *m1 = bound("/dev/znd", 1, 0x8809);
    const uint8_t aggr_mac[6] = {2, 0, 0, 0xa, 0, 1};
    ASSERT_EQ(aggr(m0, DL_AGGR_REQ, 1, 0, aggr_mac), (uint32_t)DL_OK_ACK);
    get(m0);
    /* No link is active, yet the LACPDU leaves on its member. */
    std::vector<uint8_t> pdu(110, 0);
    pdu[0] = 1; /* subtype LACP */
    pdu[1] = 1;
    unitdata(m0, slow_multicast_addr, 0x8809, pdu);
    wire();
    reply r = get(m1);
    ASSERT_EQ(r.prim(), (uint32_t)DL_UNITDATA_IND);
    // The received data equals the PDU that was sent, so its first byte is the subtype: the
    // Ethernet header has been taken off and nothing else.
    EXPECT_EQ(r.data, pdu);
    EXPECT_EQ(r.word(offsetof(dl_unitdata_ind_t, dl_group_address)), 1u);
}

TEST_F(ZndTest, AggregationRequestIsRefusedWhenLinksetRefuses)
{
    // The option makes znd0 present itself to linkset with a version that linkset does not accept.
    boot_pair({{"version", "4"}});
    lw_sh_t *m0 = bound("/dev/znd", 0, 0x8809);
    const uint8_t aggr_mac[6] = {2, 0, 0, 0xa, 0, 1};
    // The request is built by hand because aggr() returns no more than the primitive, and here
    // word 4, the refused request, is checked as well.
    uint8_t b[DL_AGGR_REQ_SIZE];
    dl_aggr_req_t ar = {DL_AGGR_REQ, 1, 0, DL_AGGR_ADDR_LENGTH, DL_AGGR_ADDR_OFFSET};
    memcpy(b, &ar, sizeof(ar));
    memcpy(b + DL_AGGR_ADDR_OFFSET, aggr_mac, 6);
    put(m0, b, sizeof(b));
    reply r = get(m0);
    ASSERT_EQ(r.prim(), (uint32_t)DL_ERROR_ACK);
    EXPECT_EQ(r.word(4), (uint32_t)DL_AGGR_REQ);
    /* Not aggregated, so there is nothing to leave. */
    EXPECT_EQ(aggr(m0, DL_UNAGGR_REQ, 1, 0, Mac0), (uint32_t)DL_ERROR_ACK);
}

TEST_F(ZndTest, InformationIoctlNeedsPrivilege)
{
    boot_pair();
    lw_sh_t *user = nullptr;
    // An ordinary user may open the node. What is checked is the credential of the ioctl call: the
    // same stream is refused with EPERM for this user and accepted with kcred, and tr_version
    // changes only in the second case.
    cred_t *ordinary = lw_cred(1000, 1000, B_FALSE);
    ASSERT_EQ(lw_sh_open("/dev/znd", LW_FREAD | LW_FWRITE, ordinary, &user), 0);
    streams.push_back(user);
    EXPECT_EQ(info_ioc(user, AGGR_SET_VERSION_TYPE, 0, 0, {}, ordinary), EPERM);
    EXPECT_EQ(tr_version, 0u);
    EXPECT_EQ(info_ioc(user, AGGR_SET_VERSION_TYPE, 0, 0, {}, kcred), 0);
    EXPECT_EQ(tr_version, 4u);
}

/*
 * A reader that never reads holds its wire, then loses frames, not the
 * host's memory; reading again delivers what was kept, then resumes.
 */
TEST_F(ZndTest, AStreamNobodyReadsDropsAndCountsWhatItCannotHold)
{
    boot_pair();
    lw_sh_t *a = bound("/dev/znd", 0, 0x0800);
    lw_sh_t *b = bound("/dev/znd", 1, 0x0800);
    const int n = 8000;
    size_t held = flood_unread(a, Mac1, b, n, 1400);
    EXPECT_EQ(held, unread_capacity(1400));
    EXPECT_LE(held_blocks, 2 * stream_capacity(1400) + 4)
        << "frames beyond the bound must not stay allocated";
    EXPECT_EQ(kstat("znd", 1, "ipackets64"), (uint64_t)n);
    EXPECT_EQ(kstat("znd", 1, "norcvbuf"), n - held);

    unitdata(a, Mac1, 0x0800, {1, 2, 3});
    wire();
    EXPECT_EQ(get(b).data, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(kstat("znd", 1, "norcvbuf"), n - held);
}

/* The same when linkset delivers the frame to the aggregation's stream. */
TEST_F(ZndTest, AnUnreadStreamOfAnAggregationDropsAndCountsToo)
{
    boot_pair();
    const uint8_t aggr_mac0[6] = {2, 0, 0, 0xa, 0, 1}, aggr_mac1[6] = {2, 0, 0, 0xa, 0, 2};
    lw_sh_t *m0 = bound("/dev/znd", 0, 0x8809);
    lw_sh_t *m1 = bound("/dev/znd", 1, 0x8809);
    ASSERT_EQ(aggr(m0, DL_AGGR_REQ, 1, 0, aggr_mac0), (uint32_t)DL_OK_ACK);
    get(m0);
    ASSERT_EQ(aggr(m1, DL_AGGR_REQ, 2, 1, aggr_mac1), (uint32_t)DL_OK_ACK);
    get(m1);
    ASSERT_EQ(info_ioc(m0, AGGR_SET_COLL_DIST_TYPE, 1, 0, {1, 0, 0, 0}), 0);
    ASSERT_EQ(info_ioc(m1, AGGR_SET_COLL_DIST_TYPE, 2, 1, {1, 0, 0, 0}), 0);
    lw_sh_t *ip0 = bound("/dev/znd", 0, 0x0800);
    lw_sh_t *ip1 = bound("/dev/znd", 1, 0x0800);
    const int n = 8000;
    size_t held = flood_unread(ip0, Mac1, ip1, n, 1400);
    EXPECT_EQ(held, unread_capacity(1400));
    EXPECT_EQ(kstat("znd", 1, "norcvbuf"), n - held);
    EXPECT_EQ(kstat_of("linkset", 2, "trunk2", "norcvbuf"), n - held) << "the aggregation's count";
    EXPECT_EQ(aggr(m0, DL_UNAGGR_REQ, 1, 0, Mac0), (uint32_t)DL_OK_ACK);
    EXPECT_EQ(aggr(m1, DL_UNAGGR_REQ, 2, 1, Mac1), (uint32_t)DL_OK_ACK);
}

/*
 * A large segment sent on a socket cable crosses it as one datagram; a plain
 * stream on the far NIC gets the MTU frames it stands for, a stream that
 * takes segments (ZND_IOC_LSO) gets it whole.  Both count the frames.
 */
void seg_ignore(void *, const uint8_t *, size_t) {}
const lwbe_client_ops_t Seg_sender_ops = {seg_ignore, nullptr, nullptr, nullptr, nullptr};

TEST_F(ZndTest, ALargeSegmentCrossesASocketCableWholeAndGoesUpAsItsFramesOrWhole)
{
    char dir[] = "/tmp/lwzseg.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string sa = std::string("socket:a:") + dir + "/c0",
                sb = std::string("socket:b:") + dir + "/c0";
    boot({{"znd", 1, sb.c_str(), 1500, {}}, {"tseg", 0, sa.c_str(), 1500, {}}});
    lwbe_endpoint_t *tx = nullptr;
    ASSERT_EQ(lwbe_attach("tseg", 0, &Seg_sender_ops, nullptr, &tx), 0);
    for (int i = 0; i < 100 && lwbe_carrier(tx) == 0; i++)
        wire();
    ASSERT_EQ(lwbe_carrier(tx), 1);

    segfix::segment s = segfix::make_segment(false, 20000, segfix::ACK | segfix::PSH);
    memcpy(s.frame.data(), Mac1, 6);
    const uint16_t mss = 1448;
    const size_t pieces = (s.payload.size() + mss - 1) / mss;
    lwseg_t sg = {mss, LWSEG_TCPV4, LWSEG_F_PARTIAL};
    lwbe_frame_t whole = {s.frame.data(), s.frame.size()};
    lw_sh_t *rx = bound("/dev/znd", 1, 0x0800);

    ASSERT_EQ(lwbe_transmit_seg(tx, &sg, &whole, 1), 0);
    wire();
    std::vector<std::vector<uint8_t>> got;
    for (reply r = get(rx); r.prim() == (uint32_t)DL_UNITDATA_IND; r = get(rx)) {
        std::vector<uint8_t> f(s.frame.begin(), s.frame.begin() + segfix::ETHER);
        f.insert(f.end(), r.data.begin(), r.data.end());
        got.push_back(f);
    }
    segfix::expect_pieces(s, mss, got);
    uint64_t bytes = pieces * s.hdr + s.payload.size();
    EXPECT_EQ(kstat("znd", 1, "ipackets64"), pieces);
    EXPECT_EQ(kstat("znd", 1, "rbytes64"), bytes);
    lwbe_counters_t bc{};
    ASSERT_EQ(lwbe_get_counters("tseg0", &bc), 0);
    EXPECT_EQ(bc.bc_tx_frames, pieces) << "the sender counts the frames, not the datagram";
    EXPECT_EQ(bc.bc_tx_bytes, bytes);

    int on = 1, rval = 0;
    struct strioctl sio = {ZND_IOC_LSO, INFTIM, sizeof(on), (char *)&on};
    ASSERT_EQ(lw_sh_strioctl(rx, &sio, sizeof(on), kcred, nullptr, &rval), 0);
    ASSERT_EQ(lwbe_transmit_seg(tx, &sg, &whole, 1), 0);
    wire();
    reply r = get(rx);
    ASSERT_EQ(r.prim(), (uint32_t)DL_UNITDATA_IND);
    EXPECT_EQ(r.data, std::vector<uint8_t>(s.frame.begin() + segfix::ETHER, s.frame.end()));
    EXPECT_EQ(get(rx).prim(), 0xffffffffu) << "one indication";
    EXPECT_EQ(kstat("znd", 1, "ipackets64"), 2 * pieces);
    ASSERT_EQ(lwbe_get_counters("znd1", &bc), 0);
    EXPECT_EQ(bc.bc_rx_frames, 2 * pieces);
    lwbe_detach(tx);
    std::string rm = std::string("rm -rf ") + dir;
    EXPECT_EQ(system(rm.c_str()), 0);
}

} // namespace

/*
 * The console says when a carrier goes and comes back, once per change, for
 * znd and znh alike; a cable that flaps fast says so at most ten times a
 * second.
 */
TEST_F(ZndTest, CarrierChangesAreSaidOnTheConsole)
{
    for (const char *drv : {"znd", "znh"}) {
        SCOPED_TRACE(drv);
        boot({{drv, 0, "cable:c0", 1500, {}}, {drv, 1, "cable:c0", 1500, {}}});
        std::string d(drv);
        auto console = [] {
            std::vector<char> buf(1 << 16);
            lw_console_read(buf.data(), buf.size());
            lw_console_clear();
            return std::string(buf.data());
        };
        wire();
        EXPECT_EQ(console(), "");
        lwbe_pull((d + "0").c_str());
        wire();
        EXPECT_EQ(console(), "NOTICE: " + d + "0: link down\nNOTICE: " + d + "1: link down\n");
        lwbe_plug((d + "0").c_str());
        wire();
        EXPECT_EQ(console(), "NOTICE: " + d + "0: link up, 1000 Mb/s\nNOTICE: " + d +
                                 "1: link up, 1000 Mb/s\n");
        lw_advance(100); /* a second on: the budget is whole again */
        for (int i = 0; i < 20; i++) {
            (i % 2 == 0 ? lwbe_pull : lwbe_plug)((d + "0").c_str());
            wire();
        }
        std::string flaps = console();
        EXPECT_EQ(std::count(flaps.begin(), flaps.end(), '\n'), 10) << flaps;
        TearDown();
        booted = false;
        streams.clear();
    }
}
