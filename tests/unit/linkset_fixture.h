/*
 * Shared ground of the linkset tests: a kernel with linkset loaded, links
 * played by a test double that records every call linkset makes, frame
 * builders, and a small STREAMS driver "lstest" whose streams hand every
 * M_IOCTL to linkset_ioc, so the information ioctl is driven as a driver
 * would drive it.
 */
#ifndef LINKSET_FIXTURE_H
#define LINKSET_FIXTURE_H

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include <lw/kernel.h>
#include <lw/strhead.h>
#include <sys/conf.h>
#include <sys/ddi.h>
#include <sys/kerrno.h>
#include <sys/kmem.h>
#include <sys/modctl.h>
#include <sys/stream.h>
#include <sys/strsun.h>
#include <sys/sunddi.h>
#include <sys/aggr_info.h>
#include <sys/linkset.h>

#include "drvskel.h"
#include "linkset_impl.h"

extern const struct lw_module linkset_module;

namespace lstest
{

/* One link played by the test: what linkset did to it. */
struct fake_link {
    int id = 0;
    std::vector<mblk_t *> sent; /* tx and tx_multidata, in order */
    int multidata_sent = 0;
    std::vector<int32_t> notes;
    std::vector<std::string> mc_added, mc_deleted;
    std::vector<int32_t> activated;
    std::vector<int32_t> qos;
};

/* One upper stream played by the test: the messages rx_deliver gave it. */
struct fake_upper {
    int id = 0;
    std::vector<mblk_t *> got;
};

inline std::string mac_text(const uint8_t *a)
{
    char b[32];
    snprintf(b, sizeof(b), "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    return b;
}

/* A linkset callback that runs while the test wants to catch a call back (debug check). */
inline linkset_t *Callback_record = nullptr;

inline int fake_tx(void *dev, void *, mblk_t *mp)
{
    if (Callback_record != nullptr)
        (void)linkset_get_dev(Callback_record, nullptr, nullptr);
    static_cast<fake_link *>(dev)->sent.push_back(mp);
    return 0;
}
inline int fake_tx_multidata(void *dev, void *, mblk_t *mp)
{
    static_cast<fake_link *>(dev)->sent.push_back(mp);
    static_cast<fake_link *>(dev)->multidata_sent++;
    return 0;
}
inline void fake_rx_deliver(void *upper, mblk_t *mp, int, void *)
{
    static_cast<fake_upper *>(upper)->got.push_back(mp);
}
inline void fake_mc_add(void *dev, const uint8_t *a)
{
    static_cast<fake_link *>(dev)->mc_added.push_back(mac_text(a));
}
inline void fake_mc_del(void *dev, const uint8_t *a)
{
    static_cast<fake_link *>(dev)->mc_deleted.push_back(mac_text(a));
}
inline void fake_activate(void *dev, int32_t key)
{
    static_cast<fake_link *>(dev)->activated.push_back(key);
}
inline void fake_set_qos(void *dev, int32_t v)
{
    static_cast<fake_link *>(dev)->qos.push_back(v);
}
inline void fake_notify(void *dev, int32_t ev)
{
    static_cast<fake_link *>(dev)->notes.push_back(ev);
}

inline linkset_ops_t fake_ops(uint32_t port, uint32_t version = LINKSET_OPS_VERSION)
{
    linkset_ops_t ops;
    memset(&ops, 0, sizeof(ops));
    ops.tx = fake_tx;
    ops.rx_deliver = fake_rx_deliver;
    ops.mc_add = fake_mc_add;
    ops.mc_del = fake_mc_del;
    ops.activate = fake_activate;
    ops.set_qos = fake_set_qos;
    ops.notify = fake_notify;
    ops.tx_multidata = fake_tx_multidata;
    ops.mac_addr[5] = (uint8_t)port;
    ops.port = port;
    ops.version = version;
    return ops;
}

/* A message holding bytes, in one block or split after `split` bytes. */
inline mblk_t *msg(const std::vector<uint8_t> &bytes, size_t split = 0)
{
    size_t first = split != 0 && split < bytes.size() ? split : bytes.size();
    mblk_t *mp = allocb(first > 0 ? first : 1, BPRI_MED);
    memcpy(mp->b_wptr, bytes.data(), first);
    mp->b_wptr += first;
    if (first < bytes.size()) {
        mblk_t *cp = allocb(bytes.size() - first, BPRI_MED);
        memcpy(cp->b_wptr, bytes.data() + first, bytes.size() - first);
        cp->b_wptr += bytes.size() - first;
        mp->b_cont = cp;
    }
    return mp;
}

/* An Ethernet frame: destination, source, type, then payload. */
inline std::vector<uint8_t> ether(std::vector<uint8_t> dst, std::vector<uint8_t> src, uint16_t type,
                                  std::vector<uint8_t> payload = {})
{
    std::vector<uint8_t> f = dst;
    f.insert(f.end(), src.begin(), src.end());
    f.push_back((uint8_t)(type >> 8));
    f.push_back((uint8_t)type);
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

/* An IPv4 header (20 bytes) with the two addresses; the rest zero. */
inline std::vector<uint8_t> ipv4(std::vector<uint8_t> src, std::vector<uint8_t> dst)
{
    std::vector<uint8_t> h(20, 0);
    h[0] = 0x45;
    memcpy(&h[12], src.data(), 4);
    memcpy(&h[16], dst.data(), 4);
    return h;
}

/* An IPv6 header (40 bytes) with the two addresses. */
inline std::vector<uint8_t> ipv6(std::vector<uint8_t> src, std::vector<uint8_t> dst)
{
    std::vector<uint8_t> h(40, 0);
    h[0] = 0x60;
    memcpy(&h[8], src.data(), 16);
    memcpy(&h[24], dst.data(), 16);
    return h;
}

inline const std::vector<uint8_t> Bcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

inline std::string console()
{
    char buf[65536];
    lw_console_read(buf, sizeof(buf));
    return buf;
}

/* The information header of an AGGR_IOC_DRIVER block, with its payload. */
inline std::vector<uint8_t> info_block(uint32_t cmd, uint16_t type, uint32_t key, uint32_t port,
                                       std::vector<uint8_t> payload = {}, uint16_t version = 4)
{
    aggr_info_hdr h;
    memset(&h, 0, sizeof(h));
    h.cmd = cmd;
    strcpy(h.dev_name, "fake");
    h.aggr_key = key;
    h.aggr_port = port;
    h.version = version;
    h.type = type;
    h.length = (uint32_t)payload.size();
    h.offset = AGGR_INFO_HDR_SIZE;
    std::vector<uint8_t> b(AGGR_INFO_HDR_SIZE);
    aggr_info_hdr_put(b.data(), &h);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

inline std::vector<uint8_t> word(uint32_t w)
{
    std::vector<uint8_t> b(4);
    memcpy(b.data(), &w, 4);
    return b;
}

/*
 * The "lstest" driver: every M_IOCTL on its streams goes to linkset_ioc with
 * the record, device and port the test sets here.
 */
inline linkset_t *Ioc_record;
inline void *Ioc_dev;
inline int32_t Ioc_port;

inline int lstest_wput(queue_t *wq, mblk_t *mp)
{
    if (DB_TYPE(mp) == M_IOCTL)
        linkset_ioc(Ioc_record, Ioc_dev, Ioc_port, wq, mp);
    else
        freemsg(mp);
    return 0;
}
inline lw_skel Lstest = {.sk_name = "lstest",
                         .sk_desc = "linkset test driver",
                         .sk_wput = lstest_wput,
                         .sk_nodes = {{"lstest", 0, CLONE_DEV}}};
inline const struct lw_module lstest_module = lw_skel_module<&Lstest>();

/*
 * A kernel with linkset loaded.  At the end of a test every link is
 * unregistered, every message the doubles kept is freed, and linkset must
 * unload with nothing left charged to it.
 */
class LinksetTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(lw_boot(nullptr), 0);
        ASSERT_EQ(lw_modload(&linkset_module), 0);
        lw_console_clear();
        base_mblks = lw_mblk_outstanding();
    }

    /* Unregisters every link and frees what the doubles kept. */
    void reset()
    {
        for (auto &r : regs)
            linkset_unreg_dev(r.first, r.second);
        regs.clear();
        for (auto &l : links)
            for (mblk_t *mp : l.sent)
                freemsg(mp);
        links.clear();
        for (auto &u : uppers)
            for (mblk_t *mp : u.got)
                freemsg(mp);
        uppers.clear();
    }

    void TearDown() override
    {
        if (ioc_sh != nullptr) {
            lw_sh_close(ioc_sh);
            EXPECT_EQ(lw_modunload("lstest"), 0);
        }
        reset();
        if (expect_clean_unload) {
            EXPECT_EQ(lw_modunload("linkset"), 0) << console();
            EXPECT_EQ(lw_mblk_outstanding(), base_mblks);
        }
        lw_halt();
    }

    /* n links the test plays; ports 10, 20, 30, ... */
    void make_links(int n)
    {
        links.resize(n);
        for (int i = 0; i < n; i++)
            links[i].id = i;
    }
    void make_uppers(int n)
    {
        uppers.resize(n);
        for (int i = 0; i < n; i++)
            uppers[i].id = i;
    }

    linkset_t *reg(int32_t key, int i, uint32_t version = LINKSET_OPS_VERSION)
    {
        linkset_ops_t ops = fake_ops((uint32_t)(10 * (i + 1)), version);
        linkset_t *lsp = linkset_reg_dev(key, "fake", &links[i], &ops);
        if (lsp != nullptr)
            regs.push_back({lsp, &links[i]});
        return lsp;
    }
    void unreg(linkset_t *lsp, int i)
    {
        EXPECT_EQ(linkset_unreg_dev(lsp, &links[i]), 0);
        for (size_t k = 0; k < regs.size(); k++) {
            if (regs[k].first == lsp && regs[k].second == &links[i]) {
                regs.erase(regs.begin() + (long)k);
                break;
            }
        }
    }

    /* A record of key with links 0..n-1 registered and all active. */
    linkset_t *aggregation(int32_t key, int n, int32_t policy)
    {
        make_links(n);
        linkset_t *lsp = nullptr;
        for (int i = 0; i < n; i++)
            lsp = reg(key, i);
        linkseti_st(lsp->policy, policy);
        for (int i = 0; i < n; i++)
            linkset_update_active_links(lsp, &links[i], 10 * (i + 1), 1);
        return lsp;
    }

    /* Which link a message went to: the index of the double, or -1. */
    int sent_to(linkset_t *lsp, mblk_t *mp, int *result = nullptr)
    {
        std::vector<size_t> before;
        for (auto &l : links)
            before.push_back(l.sent.size());
        int r = linkset_get_dev(lsp, nullptr, mp);
        if (result != nullptr)
            *result = r;
        for (size_t i = 0; i < links.size(); i++)
            if (links[i].sent.size() != before[i])
                return (int)i;
        if (r == LINKSET_TX_SELF)
            freemsg(mp);
        return -1;
    }

    /* One AGGR_IOC_DRIVER through an lstest stream: the ioctl's error, the reply in *back. */
    int ioc(linkset_t *lsp, void *dev, int32_t port, std::vector<uint8_t> block,
            std::vector<uint8_t> *back = nullptr)
    {
        if (ioc_sh == nullptr) {
            EXPECT_EQ(lw_modload(&lstest_module), 0);
            EXPECT_EQ(lw_attach("lstest", 0), 0);
            EXPECT_EQ(lw_sh_open("/dev/lstest", LW_FREAD | LW_FWRITE, kcred, &ioc_sh), 0);
        }
        Ioc_record = lsp;
        Ioc_dev = dev;
        Ioc_port = port;
        size_t room = block.size() + 128;
        block.resize(room);
        struct strioctl sio = {AGGR_IOC_DRIVER, INFTIM, (int)(room - 128), (char *)block.data()};
        int rval = 0;
        int err = lw_sh_strioctl(ioc_sh, &sio, room, kcred, nullptr, &rval);
        if (back != nullptr) {
            block.resize(sio.ic_len > 0 ? (size_t)sio.ic_len : 0);
            *back = block;
        }
        return err;
    }

    std::vector<fake_link> links;
    std::vector<fake_upper> uppers;
    std::vector<std::pair<linkset_t *, void *>> regs;
    lw_sh_t *ioc_sh = nullptr;
    size_t base_mblks = 0;
    bool expect_clean_unload = true;
};

} // namespace lstest

#endif /* LINKSET_FIXTURE_H */
