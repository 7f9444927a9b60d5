/*
 * linkset entered from several threads at once, as drivers' transmit,
 * receive and ioctl paths do: transmit choices on one aggregation while a
 * link leaves and rejoins the active set, the hash query reads the cursor,
 * the spread kstat is read (and turns its sketches over), and the
 * aggregation address and head are read and written.  Every message is
 * accounted for, every transmit finds its link in the active set while it
 * runs, and the spread counts add up to what the links sent; a
 * ThreadSanitizer build checks that nothing races.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

#include <lw/kernel.h>
#include <lw/kstat.h>
#include <sys/kstat.h>
#include <sys/stream.h>
#include <sys/aggr_info.h>
#include <sys/linkset.h>

#include "linkset_impl.h"

extern const struct lw_module linkset_module;

namespace
{

struct counting_link {
    std::atomic<uint64_t> sent{0};
};

linkset_t *Record;
std::atomic<uint64_t> Not_active{0};

/* The active set does not change under a transmit: its link is in it throughout. */
int count_and_free(void *dev, void *, mblk_t *mp)
{
    bool found = false;
    for (uint32_t i = 0; i < Record->active_count; i++)
        found = found || Record->active_links[i].dev == dev;
    if (!found)
        Not_active.fetch_add(1);
    static_cast<counting_link *>(dev)->sent.fetch_add(1, std::memory_order_relaxed);
    freemsg(mp);
    return 0;
}

/* The frames the spread kstat counts over the active links. */
uint64_t spread_frames(int key)
{
    char name[KSTAT_STRLEN];
    snprintf(name, sizeof(name), "spread%d", key);
    kid_t kid;
    if (lw_kstat_lookup("linkset", key, name, &kid) != 0)
        return 0;
    std::vector<kstat_named_t> kn(200);
    size_t need = 0;
    if (lw_kstat_snapshot(kid, nullptr, kn.data(), kn.size() * sizeof(kn[0]), &need) != 0)
        return 0;
    uint64_t frames = 0;
    for (size_t i = 0; i < need / sizeof(kn[0]); i++) {
        if (strstr(kn[i].name, "_frames") != nullptr)
            frames += kn[i].value.ui64;
    }
    return frames;
}

mblk_t *frame(int n)
{
    mblk_t *mp = allocb(64, BPRI_MED);
    memset(mp->b_wptr, 0, 64);
    mp->b_wptr[5] = (uint8_t)n;
    mp->b_wptr[12] = 0x08;
    mp->b_wptr[14] = 0x45;
    mp->b_wptr[14 + 19] = (uint8_t)(n * 7);
    mp->b_wptr += 64;
    return mp;
}

TEST(LinksetRace, TransmitWhileTheActiveSetAndTheSettingsChange)
{
    struct lw_boot_opts opts;
    memset(&opts, 0, sizeof(opts));
    opts.sched = LW_SCHED_THREADED;
    ASSERT_EQ(lw_boot(&opts), 0);
    ASSERT_EQ(lw_modload(&linkset_module), 0);

    counting_link links[4];
    linkset_t *lsp = nullptr;
    for (int i = 0; i < 4; i++) {
        linkset_ops_t ops;
        memset(&ops, 0, sizeof(ops));
        ops.tx = count_and_free;
        ops.tx_multidata = count_and_free;
        ops.port = (uint32_t)i;
        ops.version = LINKSET_OPS_VERSION;
        lsp = linkset_reg_dev(1, "race", &links[i], &ops);
        ASSERT_NE(lsp, nullptr);
        linkset_update_active_links(lsp, &links[i], i, 1);
    }
    linkseti_st(lsp->policy, LINKSET_POLICY_RR);
    Record = lsp;

    enum { SENDERS = 3, PER_SENDER = 20000 };
    std::atomic<uint64_t> self{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < SENDERS; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < PER_SENDER; i++) {
                mblk_t *mp = frame(i + t);
                if (linkset_get_dev(lsp, nullptr, mp) == LINKSET_TX_SELF) {
                    self.fetch_add(1);
                    freemsg(mp);
                }
            }
        });
    }
    /* The control paths: a link flaps, the hash query and the accessors run. */
    std::thread control([&] {
        uint8_t mac[6] = {2, 0, 0, 0, 0, 0};
        for (int i = 0; !done.load(); i++) {
            linkset_update_active_links(lsp, &links[3], 3, i & 1);
            uint8_t q[AGGR_HASH_INFO_LEN];
            memset(q, 0, sizeof(q));
            (void)linkset_gethash(lsp, q);
            mac[5] = (uint8_t)i;
            linkset_set_mac_addr(lsp, mac);
            (void)linkset_get_trunkhead(lsp);
            (void)spread_frames(1);
            linkseti_st(lsp->policy, (i & 2) ? LINKSET_POLICY_IPPORTS : LINKSET_POLICY_RR);
        }
    });
    for (auto &t : threads)
        t.join();
    done = true;
    control.join();

    uint64_t sent = 0;
    for (auto &l : links)
        sent += l.sent.load();
    /* Each message went through a link, came back to its sender, or was dropped (none here). */
    EXPECT_EQ(sent + self.load(), (uint64_t)SENDERS * PER_SENDER);
    EXPECT_EQ(self.load(), (uint64_t)linkset_tx_fail);
    EXPECT_GT(links[0].sent.load(), 0u);
    EXPECT_EQ(Not_active.load(), 0u);
    /* With every link back in the active set the spread counts all that was sent. */
    linkset_update_active_links(lsp, &links[3], 3, 1);
    EXPECT_EQ(spread_frames(1), sent);

    for (auto &l : links)
        EXPECT_EQ(linkset_unreg_dev(lsp, &l), 0);
    EXPECT_EQ(lw_modunload("linkset"), 0);
    EXPECT_EQ(lw_mblk_outstanding(), 0u);
    lw_halt();
}

} // namespace
