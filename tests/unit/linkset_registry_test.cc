/*
 * linkset registry: registration limits and refusals, the dense link and
 * active tables, the failover head rule, notify fan-out, retirement and
 * unloading.
 */
#include "linkset_fixture.h"

namespace lstest
{
namespace
{

using RegistryTest = LinksetTest;

// Seventeen doubles are made up front because linkset keeps their addresses. Registrations under
// one key share one record, so each of the first sixteen returns the same pointer. The seventeenth
// returns null and leaves the count at 16.
TEST_F(RegistryTest, SeventeenthRegistrationIsRefused)
{
    make_links(17);
    linkset_t *lsp = reg(7, 0);
    ASSERT_NE(lsp, nullptr);
    for (int i = 1; i < 16; i++)
        ASSERT_EQ(reg(7, i), lsp);
    EXPECT_EQ(reg(7, 16), nullptr);
    EXPECT_EQ(lsp->link_count, 16u);
    EXPECT_EQ(console(), "trunk(7) reg_dev: Reached Max Linkset Links Count..\n");
}

TEST_F(RegistryTest, SameDeviceTwiceIsRefused)
{
    make_links(1);
    linkset_t *lsp = reg(3, 0);
    ASSERT_NE(lsp, nullptr);
    linkset_ops_t ops = fake_ops(10);
    // The device pointer identifies a link, so the second attempt is refused although its ops
    // block is a new one. The refusal must not disturb the first registration, which is why the
    // count is checked last.
    EXPECT_EQ(linkset_reg_dev(3, "fake", &links[0], &ops), nullptr);
    char want[128];
    snprintf(want, sizeof(want), "trunk(3) reg_dev: Link %p is already in an aggregation\n",
             (void *)&links[0]);
    EXPECT_EQ(console(), want);
    EXPECT_EQ(lsp->link_count, 1u);
}

// The advice depends on which side of the accepted version the number falls: a lower one asks for
// a newer device driver, a higher one for newer linkweave software.
TEST_F(RegistryTest, WrongVersionsAreRefusedWithTheirAdvice)
{
    struct {
        uint32_t version;
        const char *text;
    } cases[] = {
        {4, "trunk(2) reg_dev: Wrong Software Version: 4\n"
            "trunk(2) Update device driver s/w to latest patch rev\n"},
        {6, "trunk(2) reg_dev: Wrong Software Version: 6\n"
            "trunk(2) Update linkweave software to latest patch version\n"},
    };
    make_links(1);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.version);
        lw_console_clear();
        EXPECT_EQ(reg(2, 0, c.version), nullptr);
        EXPECT_EQ(console(), c.text);
    }
    /* The records the refusals created went: the module unloads (TearDown). */
    EXPECT_EQ(linksetListp->count, 0u);
}

// The link table has no holes, so entries 0 to link_count - 1 are in use. With ports 10, 20 and
// 30, removing 20 leaves 10 and 30, and the old last slot is cleared.
TEST_F(RegistryTest, UnregisteringTheMiddleLinkMovesTheLastIntoItsSlot)
{
    make_links(3);
    linkset_t *lsp = reg(1, 0);
    reg(1, 1);
    reg(1, 2);
    // Taken before the removal to show that the ops pointer moves along with its link instead of
    // staying behind with the slot.
    linkset_ops_t *ops_c = lsp->linkset_links[2].ops;
    unreg(lsp, 1);
    ASSERT_EQ(lsp->link_count, 2u);
    EXPECT_EQ(lsp->linkset_links[0].dev, &links[0]);
    EXPECT_EQ(lsp->linkset_links[1].dev, &links[2]);
    EXPECT_EQ(lsp->linkset_links[1].port, 30);
    EXPECT_EQ(lsp->linkset_links[1].ops, ops_c);
    EXPECT_EQ(lsp->linkset_links[2].dev, nullptr);
}

// The active table is kept dense in the same way: ports 10, 20, 30 become 10, 30 and an empty
// entry. Device, port and name must move together, or entry 1 would describe a mixture of two
// links.
TEST_F(RegistryTest, RemovingTheMiddleActiveLinkKeepsTheOthersWhole)
{
    linkset_t *lsp = aggregation(1, 3, 1);
    ASSERT_EQ(lsp->active_count, 3u);
    EXPECT_EQ(linkset_update_active_links(lsp, &links[1], 20, 0), 0);
    ASSERT_EQ(lsp->active_count, 2u);
    EXPECT_EQ(lsp->active_links[0].dev, &links[0]);
    EXPECT_EQ(lsp->active_links[0].port, 10);
    EXPECT_EQ(lsp->active_links[1].dev, &links[2]);
    EXPECT_EQ(lsp->active_links[1].port, 30);
    EXPECT_STREQ(lsp->active_links[1].name, "fake");
    EXPECT_EQ(lsp->active_links[2].dev, nullptr);
}

TEST_F(RegistryTest, AddingAnUnregisteredOrActiveLinkChangesNothing)
{
    linkset_t *lsp = aggregation(1, 1, 1);
    fake_link stranger;
    // linkset_update_active_link expects its caller to hold the record lock as writer, while
    // linkset_update_active_links is called without it.
    rw_enter(&lsp->lock, RW_WRITER);
    EXPECT_EQ(linkset_update_active_link(lsp, &stranger, 0, 1), LINKSET_REFUSED);
    // A link that is already active is refused silently, so the one console line below belongs to
    // the stranger.
    EXPECT_EQ(linkset_update_active_link(lsp, &links[0], 10, 1), LINKSET_REFUSED);
    rw_exit(&lsp->lock);
    EXPECT_EQ(lsp->active_count, 1u);
    EXPECT_EQ(console(),
              "trunk(1) update_act_links: Cannot find this link in linkset link structure\n");
    EXPECT_EQ(linkset_update_active_links(nullptr, &links[0], 10, 1), LINKSET_BADREC);
}

// Link 1 joins first and would keep entry 0 if order of joining decided. Under the failover policy
// the head takes entry 0 when it joins, and link 1 moves to entry 1 with its port 20.
TEST_F(RegistryTest, FailoverHeadBecomesActiveEntryZero)
{
    make_links(2);
    linkset_t *lsp = reg(4, 0); /* link 0 is the head: first registered */
    reg(4, 1);
    linkseti_st(lsp->policy, LINKSET_POLICY_FAILOVER);
    linkset_update_active_links(lsp, &links[1], 20, 1);
    linkset_update_active_links(lsp, &links[0], 10, 1);
    EXPECT_EQ(lsp->active_links[0].dev, &links[0]);
    EXPECT_EQ(lsp->active_links[1].dev, &links[1]);
    EXPECT_EQ(lsp->active_links[1].port, 20);
}

TEST_F(RegistryTest, EveryLinkHearsTheSetBecomeEmptyAndActiveAgain)
{
    make_links(2);
    linkset_t *lsp = reg(5, 0);
    reg(5, 1);
    linkset_update_active_links(lsp, &links[0], 10, 1);
    linkset_update_active_links(lsp, &links[1], 20, 1);
    linkset_update_active_links(lsp, &links[0], 10, 0); /* one left: no word */
    linkset_update_active_links(lsp, &links[1], 20, 0); /* empty */
    linkset_update_active_links(lsp, &links[1], 20, 1);
    // Each join sends 16, even when the set was already active; 8 is sent only when the last
    // active link leaves. Every registered link hears the same sequence, including the one that
    // caused it.
    const std::vector<int32_t> want = {16, 16, 8, 16};
    EXPECT_EQ(links[0].notes, want);
    EXPECT_EQ(links[1].notes, want);
}

/* A link whose driver turns it on again when it hears the set became empty. */
linkset_t *Rejoin_record;
// The notify callback receives just the device and the event, so the record and the link to rejoin
// are passed through these globals.
void *Rejoin_dev;
// The update call takes the record lock itself, so this works only if notify is called with that
// lock dropped. Port 10 is the port link 0 registered with.
void rejoin_notify(void *dev, int32_t ev)
{
    fake_notify(dev, ev);
    if (ev == LINKSET_NOTE_LINK_DOWN && dev == Rejoin_dev)
        linkset_update_active_links(Rejoin_record, dev, 10, 1);
}

// The danger is an active entry for a device that has gone. Removing link 0 empties the set, the
// notify asks for it back in the middle of the unregistration, and linkset must turn that request
// down.
TEST_F(RegistryTest, LinkTurnedOnWhileItUnregistersStaysOutOfTheActiveSet)
{
    make_links(2);
    linkset_ops_t ops = fake_ops(10);
    ops.notify = rejoin_notify;
    // Registered directly because reg offers no way to replace notify. The link is therefore
    // absent from regs, and the test has to unregister it itself.
    linkset_t *lsp = linkset_reg_dev(5, "fake", &links[0], &ops);
    ASSERT_NE(lsp, nullptr);
    reg(5, 1);
    Rejoin_record = lsp;
    Rejoin_dev = &links[0];
    linkset_update_active_links(lsp, &links[0], 10, 1);

    /* The set empties, the notify runs with the locks dropped and asks for link 0 again. */
    EXPECT_EQ(linkset_unreg_dev(lsp, &links[0]), 0);
    Rejoin_dev = nullptr;
    EXPECT_EQ(lsp->active_count, 0u);
    EXPECT_EQ(lsp->active_links[0].dev, nullptr);
    // 16 came when link 0 joined and 8 when the set emptied. A further 16 would mean that the
    // rejoin had succeeded.
    EXPECT_EQ(links[1].notes, (std::vector<int32_t>{16, 8}));

    /* Nothing is sent on the link that went: with no active link the frame is dropped. */
    EXPECT_EQ(sent_to(lsp, msg(ether(Bcast, {2, 0, 0, 0, 0, 1}, 0x0800))), -1);
    EXPECT_TRUE(links[0].sent.empty());
}

TEST_F(RegistryTest, UnloadIsRefusedWhileARecordLives)
{
    make_links(1);
    linkset_t *lsp = reg(9, 0);
    // Only live records block the unload. Retired ones do not, as other tests unload with records
    // still on the retired list.
    EXPECT_EQ(lw_modunload("linkset"), -1);
    EXPECT_EQ(console(), "trunk _fini: 1 linksets still active: Cannot Unload\n");
    EXPECT_TRUE(lw_modloaded("linkset"));
    unreg(lsp, 0);
}

// The first link registered is the head, and when it leaves the role passes to a link that
// remains.
TEST_F(RegistryTest, HeadPassesOnWhenTheHeadUnregisters)
{
    make_links(2);
    linkset_t *lsp = reg(6, 0);
    reg(6, 1);
    EXPECT_EQ(linkset_get_trunkhead(lsp), &links[0]);
    unreg(lsp, 0);
    EXPECT_EQ(linkset_get_trunkhead(lsp), &links[1]);
    unreg(lsp, 1);
    /* Retired, still readable, and naming no device that has gone. */
    EXPECT_EQ(linkset_get_trunkhead(lsp), nullptr);
    // Losing its last link moves a record to the retired list instead of freeing it, which is why
    // lsp can still be read here.
    EXPECT_EQ(lsp->list, linksetDelListp);
}

// Retiring frees nothing by itself, so seventeen records pile up, newest first and oldest at the
// tail. The next registration frees one, taking the count from 17 to 16 and moving the tail from
// retired[0] to retired[1]. From then on retired[0] must not be read.
TEST_F(RegistryTest, RetiredRecordsAreFreedOneAtATimeBeyondSixteen)
{
    make_links(1);
    std::vector<linkset_t *> retired;
    for (int key = 0; key < 17; key++) {
        linkset_t *lsp = reg(key, 0);
        unreg(lsp, 0);
        retired.push_back(lsp);
    }
    EXPECT_EQ(linksetDelListp->count, 17u);
    EXPECT_EQ(linksetDelListp->tail, retired[0]);
    /* The next registration frees the oldest; a key registers a new record. */
    linkset_t *again = reg(16, 0);
    EXPECT_EQ(linksetDelListp->count, 16u);
    EXPECT_EQ(linksetDelListp->tail, retired[1]);
    // retired[16] had the same key and is still allocated, so its address cannot have been reused:
    // a different pointer proves that the retired record was not revived.
    EXPECT_NE(again, retired[16]);
    EXPECT_EQ(again->list, linksetListp);
}

TEST_F(RegistryTest, UnregisteringWhatIsNotThereIsReported)
{
    make_links(2);
    linkset_t *lsp = reg(8, 0);
    // Link 1 exists as a double but never registered. This refusal is reported, while the null
    // record below returns LINKSET_BADREC without a line of its own.
    EXPECT_EQ(linkset_unreg_dev(lsp, &links[1]), LINKSET_REFUSED);
    EXPECT_EQ(linkset_unreg_dev(nullptr, &links[0]), LINKSET_BADREC);
    EXPECT_EQ(console(), "trunk(8) unreg_dev: Cannot find dev in linkset_links struct\n");
}

#ifdef LW_DEBUG
// With Callback_record set, fake_tx calls linkset_get_dev from inside a transmit, which the debug
// check must stop. EXPECT_DEATH runs the block in a child process, so neither the global nor the
// message exists in the parent, and TearDown can still count messages.
TEST_F(RegistryTest, CallingBackFromTransmitIsCaught)
{
    linkset_t *lsp = aggregation(1, 1, 1);
    expect_clean_unload = false;
    EXPECT_DEATH(
        {
            Callback_record = lsp;
            mblk_t *mp = msg(ether(Bcast, {2, 0, 0, 0, 0, 1}, 0x0800));
            (void)linkset_get_dev(lsp, nullptr, mp);
        },
        "called back from a driver operation");
    expect_clean_unload = true;
}

TEST_F(RegistryTest, ChangingTheActiveSetWithoutTheRecordLockIsCaught)
{
    linkset_t *lsp = aggregation(1, 1, 1);
    // The arguments are valid and only the lock is absent, so the lock check is what ends the
    // child. The parent's active set stays as it was.
    EXPECT_DEATH((void)linkset_update_active_link(lsp, &links[0], 10, 0),
                 "record lock is not held as writer");
}
#endif

} // namespace
} // namespace lstest
