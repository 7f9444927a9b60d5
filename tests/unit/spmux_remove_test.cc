/*
 * spmux: taking links out of aggregations and releasing them, with the real
 * znd driver under the links: the refusals, the order of removal, the mux
 * identifiers returned, the pacing between links, the bring-down by provider
 * style, and what can be unlinked when.
 */
#include "spmux_aggr_fixture.h"

namespace
{

using aggrtest::count;
using aggrtest::sent;

TEST_F(AggrTest, RemaggrOfEveryLinkIsRefusedSetunaggrOfThemDeletesTheAggregation)
{
    // REMAGGR may not empty an aggregation, while SETUNAGGR naming the same links releases it
    // whole. The console is drained after the setup so that the exact comparison below sees
    // nothing but the refusal.
    boot();
    ASSERT_EQ(setaggr(1, {3, 4}), 0);
    console();
    EXPECT_EQ(unaggr(AGGR_IOC_REMAGGR, 1, {3, 4}), EINVAL);
    EXPECT_EQ(console(),
              "NOTICE: trunk(1): AGGR_IOC_REMAGGR: All links in aggregation would be removed.\n");
    EXPECT_EQ(aggr(1)->port_count, 2u);

    // The links are named as {4, 3}, and the reply is expected in that order: muxid[0] is znd4's
    // identifier and muxid[1] znd3's. A caller can unlink from the reply alone.
    aggr_req r;
    ASSERT_EQ(unaggr(AGGR_IOC_SETUNAGGR, 1, {4, 3}, &r), 0);
    EXPECT_EQ(aggr(1), nullptr);
    EXPECT_EQ(spmux::Portlstp, nullptr);
    // Released ports leave Portlstp but stay on Deleted_portlstp, since their streams are still
    // linked under the mux until the unlinks at the end of the test.
    EXPECT_EQ(length(spmux::Deleted_portlstp), 2);
    EXPECT_EQ(r.error, 0);
    /* The reply names what to unlink; the links are the driver's own again. */
    std::vector<int> got = {r.muxid[0], r.muxid[1]};
    EXPECT_EQ(got, (std::vector<int>{muxids[4], muxids[3]}));
    for (int inst : {3, 4}) {
        znd_linkinfo li;
        ASSERT_EQ(znd::znd_get_linkinfo(inst, &li), 0);
        EXPECT_EQ(li.zl_key, -1) << "znd" << inst;
    }
    EXPECT_EQ(ctl.punlink(r.muxid[0]), 0);
    EXPECT_EQ(ctl.punlink(r.muxid[1]), 0);
}

TEST_F(AggrTest, LinkHoldingTheAddressGoesLastAndOnlyOnRelease)
{
    // znd3 lends aggregation 3 its address, so it cannot leave while znd4 stays. When both are
    // released the order is rearranged instead: the request says {3, 4}, the reply and the
    // messages say 4, then 3.
    boot();
    ASSERT_EQ(setaggr(3, {3, 4}), 0);
    // At this debug level the console also carries the DLPI requests sent to the links. The order
    // check further down needs them, and the refusal is searched for in the text rather than
    // compared whole.
    spmux::spmux_debug = 9;
    console();
    EXPECT_EQ(unaggr(AGGR_IOC_REMAGGR, 3, {3}), EINVAL);
    std::string con = console();
    EXPECT_NE(con.find("NOTICE: trunk(3): AGGR_IOC_REMAGGR: Cannot remove link with aggregation "
                       "MAC address.\nUse -release option.\n"),
              std::string::npos)
        << con;

    aggr_req r;
    ASSERT_EQ(unaggr(AGGR_IOC_SETUNAGGR, 3, {3, 4}, &r), 0);
    EXPECT_EQ(r.instance[1], 3) << "znd3 lent the address: it is moved to the end";
    EXPECT_EQ(r.muxid[0], muxids[4]);
    EXPECT_EQ(r.muxid[1], muxids[3]);
    con = console();
    EXPECT_LT(con.find("DL_UNAGGR_REQ (261) for znd4"), con.find("DL_UNAGGR_REQ (261) for znd3"));
    EXPECT_EQ(aggr(3), nullptr);
}

TEST_F(AggrTest, CountZeroRemovesEveryLinkLastJoinedFirst)
{
    // Joining one link at a time fixes the order in which they came, 3, 7, 9. An empty list then
    // asks for all of them, and the reply fills in the count, the instances and the identifiers
    // from the last joined back to the first.
    boot();
    ASSERT_EQ(setaggr(1, {3}), 0);
    ASSERT_EQ(addaggr(1, {7}), 0);
    ASSERT_EQ(addaggr(1, {9}), 0);
    aggr_req r;
    clock_t t0 = lw_now();
    ASSERT_EQ(unaggr(AGGR_IOC_SETUNAGGR, 1, {}, &r), 0);
    // Three links have two gaps between them, so 20 ticks are two waits of 10 ticks each. There is
    // no wait after the last link; a third one would make it 30.
    EXPECT_EQ(lw_now() - t0, 20) << "100 ms between the links";
    EXPECT_EQ(r.count, 3u);
    EXPECT_EQ((std::vector<int>{r.instance[0], r.instance[1], r.instance[2]}),
              (std::vector<int>{9, 7, 3}));
    EXPECT_EQ((std::vector<int>{r.muxid[0], r.muxid[1], r.muxid[2]}),
              (std::vector<int>{muxids[9], muxids[7], muxids[3]}));
    EXPECT_EQ(aggr(1), nullptr);
}

TEST_F(AggrTest, RemaggrOfOneLinkKeepsTheRestAndItCanBeUnlinkedAfterwards)
{
    boot();
    spmux::spmux_debug = 9;
    // The lambda alters the request before it is sent. LACP is turned on here so that the removal
    // has something to shut down, which the lacp_off line in the console shows.
    ASSERT_EQ(setaggr(1, {3, 4, 5}, [](aggr_req &r) { r.lacp_mode = 1; }), 0);
    // The same unlink is tried twice: it is busy while znd4 is a member and succeeds at the end of
    // the test, once the link is on the deleted list.
    EXPECT_EQ(ctl.punlink(muxids[4]), EBUSY) << "a member cannot be unlinked";
    /* The last acknowledgements of the setup come in after its answer. */
    lwt::run();
    // Drops the output of the setup, late acknowledgements included. Otherwise sent() would count
    // setup requests to znd3 and znd4 as part of the removal.
    console();

    aggr_req r;
    ASSERT_EQ(unaggr(AGGR_IOC_REMAGGR, 1, {4}, &r), 0);
    std::string con = console();
    EXPECT_EQ(r.muxid[0], muxids[4]);
    EXPECT_NE(con.find("lacp_off:(znd4)"), std::string::npos) << con;
    // The whole teardown of one style-2 member, in order: leave the multicast group, leave the
    // aggregation, set the physical address, then unbind and detach.
    EXPECT_EQ(sent(con, "znd4"),
              (std::vector<std::string>{"DL_DISABMULTI_REQ", "DL_UNAGGR_REQ",
                                        "DL_SET_PHYS_ADDR_REQ", "DL_UNBIND_REQ", "DL_DETACH_REQ"}));
    EXPECT_TRUE(sent(con, "znd3").empty());
    EXPECT_EQ(aggr(1)->port_count, 2u);
    EXPECT_EQ(port(4), nullptr);
    // znd4 stood between the two others on the list, so taking it out must join znd3's port
    // directly to znd5's.
    EXPECT_EQ(port(3)->port_next, port(5));
    EXPECT_EQ(ctl.punlink(muxids[4]), 0);
    EXPECT_EQ(spmux::Deleted_portlstp, nullptr);
}

TEST_F(AggrTest, BringDownFollowsTheProviderStyle)
{
    // znd3 is configured as a style-1 provider and znd4 keeps the defaults. The style checks after
    // the setup make sure that the two bring-downs compared below really differ in style.
    boot({{3, 1500, 1, 1000, {{"style1", "1"}}}, {4}});
    link(3, true);
    ASSERT_EQ(setaggr(1, {3, 4}), 0);
    EXPECT_EQ(port(3)->style, (uint32_t)DL_STYLE1);
    EXPECT_EQ(port(4)->style, (uint32_t)DL_STYLE2);
    spmux::spmux_debug = 9;
    console();
    ASSERT_EQ(unaggr(AGGR_IOC_SETUNAGGR, 1, {}), 0);
    std::string con = console();
    /* A style-1 stream stays attached: its unbind completes it. */
    std::vector<std::string> s3 = sent(con, "znd3");
    std::vector<std::string> s4 = sent(con, "znd4");
    // back() on an empty vector is undefined, so the test stops here if nothing was logged for
    // znd3.
    ASSERT_FALSE(s3.empty());
    ASSERT_FALSE(s4.empty());
    EXPECT_EQ(s3.back(), "DL_UNBIND_REQ");
    EXPECT_EQ(count(con, "DL_DETACH_REQ (12) for znd3"), 0);
    EXPECT_EQ(std::vector<std::string>(s4.end() - 2, s4.end()),
              (std::vector<std::string>{"DL_UNBIND_REQ", "DL_DETACH_REQ"}));
    EXPECT_EQ(aggr(1), nullptr);
    EXPECT_EQ(length(spmux::Deleted_portlstp), 2);
}

TEST_F(AggrTest, RemovalRefusals)
{
    boot();
    ASSERT_EQ(setaggr(1, {3, 4}), 0);
    // znd5 is linked but joins nothing, which gives the third case a link that exists and yet
    // belongs to no aggregation.
    link(5);
    console();
    struct {
        const char *what;
        int32_t cmd;
        int32_t key;
        std::vector<int> insts;
        const char *message;
    } cases[] = {
        {"no aggregation",
         AGGR_IOC_SETUNAGGR,
         2,
         {3},
         "NOTICE: trunk(2): AGGR_IOC_SETUNAGGR: No aggregation\n"},
        {"more links than it has",
         AGGR_IOC_SETUNAGGR,
         1,
         {3, 4, 5},
         "NOTICE: trunk(1): AGGR_IOC_SETUNAGGR: # links to be removed greater than portcount of "
         "2.\n"},
        {"a link of no aggregation",
         AGGR_IOC_REMAGGR,
         1,
         {5},
         "NOTICE: trunk link (znd5): AGGR_IOC_REMAGGR: Invalid device instance.\n"},
        {"a link named twice",
         AGGR_IOC_SETUNAGGR,
         1,
         {4, 4},
         "NOTICE: trunk link (znd4): AGGR_IOC_SETUNAGGR: device instance named twice\n"},
    };
    // A refusal must leave no trace: both links are still members and ioc_busy is back to 0, so
    // the next case starts from the same state. Reading the console in each round also empties it
    // for the next.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(unaggr(c.cmd, c.key, c.insts), EINVAL);
        EXPECT_EQ(console(), c.message);
        EXPECT_EQ(aggr(1)->port_count, 2u);
        EXPECT_EQ(spmux::ioc_info.ioc_busy, 0);
    }
    // 17 is one more than the 16 links a request can name.
    aggr_req r = request(AGGR_IOC_SETUNAGGR, 1);
    r.count = 17;
    EXPECT_EQ(ioc(&r), EINVAL);
    EXPECT_EQ(console(),
              "NOTICE: trunk(1): AGGR_IOC_SETUNAGGR: aggr_count value =17 greater than 16\n");
    // The request still carries the count of 17, yet the answer is about its length and is EIO,
    // not EINVAL: the length is checked before the contents are looked at.
    EXPECT_EQ(ioc(&r, 200), EIO);
    EXPECT_EQ(console(), "WARNING: trunk: AGGR_IOC_SETUNAGGR: Invalid ioctl length = 200\n");

    /* A link that is a member but not aggregated (its driver has not taken it yet). */
    port(4)->state = spmux::PORT_BOUND;
    EXPECT_EQ(unaggr(AGGR_IOC_REMAGGR, 1, {4}), EINVAL);
    EXPECT_EQ(console(),
              "NOTICE: trunk link (znd4): AGGR_IOC_REMAGGR: Device instance not aggregated.\n");
    // znd's own side was not touched, so the state is put back to agree with the driver before the
    // fixture is torn down.
    port(4)->state = spmux::PORT_AGGREGATED;
}

TEST_F(AggrTest, LinksNeverBroughtUpAreRemovedWithoutWaiting)
{
    boot();
    ASSERT_EQ(setaggr(1, {3, 4}), 0);
    /*
     * znd4 as a member that never went up: no prepared bring-down, no
     * request under way.  Nothing will answer for it.
     */
    spmux::aggr_port_t *p = port(4);
    ASSERT_NE(p, nullptr);
    // The port holds these two prepared messages, so they are freed before the pointers are
    // cleared; clearing alone would leak them.
    freemsg(p->unbind_mp);
    freemsg(p->detach_mp);
    p->unbind_mp = p->detach_mp = nullptr;
    p->state = spmux::PORT_UNATTACHED;

    aggr_req r;
    // Waiting for an answer from znd4 would hold up the ioctl, as none is coming. It has to
    // finish, leave both ports on the deleted list and clear ioc_busy.
    ASSERT_EQ(unaggr(AGGR_IOC_SETUNAGGR, 1, {}, &r), 0);
    EXPECT_EQ(aggr(1), nullptr);
    EXPECT_EQ(length(spmux::Deleted_portlstp), 2);
    EXPECT_EQ(spmux::ioc_info.ioc_busy, 0);
}

TEST_F(AggrTest, DoingPlumbingUnlinksRemovedLinksItself)
{
    boot();
    ASSERT_EQ(setaggr(1, {3, 4}), 0);
    // With this flag set, a removal goes on to unlink the stream as well. The deleted list is
    // therefore empty at once, and a later unlink with the returned identifier finds nothing and
    // gets EINVAL.
    spmux::Doing_plumbing = 1;
    aggr_req r;
    ASSERT_EQ(unaggr(AGGR_IOC_REMAGGR, 1, {4}, &r), 0);
    EXPECT_EQ(spmux::Deleted_portlstp, nullptr) << "znd4's stream was unlinked by spmux";
    EXPECT_EQ(ctl.punlink(r.muxid[0]), EINVAL);
    EXPECT_EQ(aggr(1)->port_count, 1u);
}

} // namespace
