/*
 * spmux: creating aggregations, adding links and changing parameters, with
 * the real znd driver under the links: validation, the link order and the
 * aggregation's address, what the drivers are told, the MODAGGR waits, and
 * the rollback of a setup whose links cannot all be brought up.
 */
#include "spmux_aggr_fixture.h"

namespace
{

using aggrtest::count;
using aggrtest::sent;

// The request lists instance 3 before 7, yet 7 must come out first because its instance number
// equals the key. The ports are then walked through port_next, so 7 has to be followed by 3.
TEST_F(AggrTest, KeyLinkBecomesFirstPortAndLendsItsAddress)
{
    boot();
    ASSERT_EQ(setaggr(7, {3, 7}), 0);

    spmux::aggregator *a = aggr(7);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(a->port_first, nullptr);
    EXPECT_EQ(a->port_first->instance, 7);
    EXPECT_EQ(a->port_first->port_next->instance, 3);
    EXPECT_EQ(a->port_count, 2u);
    uint8_t mac7[6];
    aggrtest::mac_of(7, mac7);
    EXPECT_EQ(memcmp(a->mac, mac7, 6), 0) << "the aggregation takes znd7's address";
    for (spmux::aggr_port_t *p = a->port_first; p != nullptr; p = p->port_next) {
        EXPECT_EQ(p->state, spmux::PORT_AGGREGATED) << "znd" << p->instance;
        EXPECT_EQ(p->sap, 0x8809u);
    }
    EXPECT_EQ(a->first_new_port, nullptr) << "cleared when the request was answered";
    // Both links named in the request have moved off the pending list, so nothing may remain on
    // it.
    EXPECT_EQ(spmux::Pending_portlstp, nullptr);

    /* The driver joined both instances to trunk(7). */
    for (int inst : {3, 7}) {
        // The driver is asked directly, so the join is proved from its own record and not only
        // from the port states that spmux keeps.
        znd_linkinfo li;
        ASSERT_EQ(znd::znd_get_linkinfo(inst, &li), 0);
        EXPECT_EQ(li.zl_key, 7) << "znd" << inst;
    }
}

TEST_F(AggrTest, AddressAskedForIsKeptAndAllOnesAsksForNone)
{
    boot();
    const uint8_t want[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    // The lambda edits the prepared record just before it is sent, which lets a test change one
    // field and leave the rest at the defaults.
    ASSERT_EQ(setaggr(1, {1}, [&](aggr_req &r) { memcpy(r.mac, want, 6); }), 0);
    EXPECT_EQ(memcmp(aggr(1)->mac, want, 6), 0);

    /* All ones is no address: the first port lends its own. */
    ASSERT_EQ(setaggr(2, {2}, [](aggr_req &r) { memset(r.mac, 0xff, 6); }), 0);
    uint8_t mac2[6];
    aggrtest::mac_of(2, mac2);
    EXPECT_EQ(memcmp(aggr(2)->mac, mac2, 6), 0);
}

/* A refused request changes nothing and leaves the gate free. */
struct refusal {
    // Label handed to SCOPED_TRACE, so that a failure inside the shared loop names its case.
    const char *what;
    int32_t cmd;
    // Change made to the valid base request. It may be empty, in which case the request goes out
    // as built.
    std::function<void(aggr_req &)> tweak;
    int error;
    // Text that must occur somewhere in the console output. It may be only the start of a message
    // when the rest, such as a mux id, is known only at run time.
    const char *message;
};

TEST_F(AggrTest, ValidationRefusals)
{
    boot(aggrtest::nics_upto(17));
    // With the debug level at 0, the refusal messages must still be printed.
    spmux::spmux_debug = 0;
    /* An aggregation of policy 99 with its two links, one of plain policy, and a spare link. */
    ASSERT_EQ(setaggr(9, {9, 10}, [](aggr_req &r) { r.policy = 99; }), 0);
    // Aggregation 1 owns znd1 and serves the cases that need an existing key, an instance already
    // in use or a MODAGGR target. Aggregation 9 is already at the two links its policy permits, so
    // a single further link is one too many.
    ASSERT_EQ(setaggr(1, {1}), 0);
    link(2);
    link(3);
    console();

    const std::vector<refusal> cases = {
        {"key 4096", AGGR_IOC_SETAGGR, [](aggr_req &r) { r.key = 4096; }, EINVAL,
         "NOTICE: trunk: AGGR_IOC_SETAGGR: Invalid Key Value = 4096\n"},
        {"no key, no name", AGGR_IOC_SETAGGR, [](aggr_req &r) { r.key = -1; }, ENOTSUP,
         "NOTICE: trunk: AGGR_IOC_SETAGGR: No key and no name string handle was given\n"},
        {"no key, a name", AGGR_IOC_SETAGGR,
         [](aggr_req &r) {
             // A name alone does not replace the key. The error is ENOTSUP as without a name, but
             // the message differs and prints the key as trunk(-1).
             r.key = -1;
             strcpy(r.name, "trunk-a");
         },
         ENOTSUP,
         "NOTICE: trunk(-1): AGGR_IOC_SETAGGR: Unsupported option to specify aggregation by a "
         "name string\n"},
        {"17 links", AGGR_IOC_SETAGGR, [](aggr_req &r) { r.count = 17; }, EINVAL,
         "NOTICE: trunk(5): AGGR_IOC_SETAGGR: aggr_count value =17 greater than 16\n"},
        {"version 3", AGGR_IOC_SETAGGR, [](aggr_req &r) { r.version = 3; }, EINVAL,
         "WARNING: AGGR_IOC_SETAGGR: Invalid version = 3\n"},
        {"policy 17", AGGR_IOC_SETAGGR, [](aggr_req &r) { r.policy = 17; }, EINVAL,
         "NOTICE: trunk(5): AGGR_IOC_SETAGGR: Invalid policy 17\n"},
        {"LACP mode 3", AGGR_IOC_SETAGGR, [](aggr_req &r) { r.lacp_mode = 3; }, EINVAL,
         "NOTICE: trunk(5): AGGR_IOC_SETAGGR: Invalid LACP mode = 3\n"},
        {"timer 2", AGGR_IOC_SETAGGR, [](aggr_req &r) { r.periodic_timer = 2; }, EINVAL,
         "NOTICE: trunk(5): AGGR_IOC_SETAGGR: Invalid Periodic Timer =2\n"},
        {"policy 99 with LACP", AGGR_IOC_SETAGGR,
         [](aggr_req &r) {
             // Mode 1 is accepted with other policies, so it is the combination with policy 99
             // that is refused here.
             r.policy = 99;
             r.lacp_mode = 1;
         },
         EINVAL, "NOTICE: trunk(5): AGGR_IOC_SETAGGR: Invalid LACP mode = 1 for policy 99!\n"},
        {"policy 99 with 3 links", AGGR_IOC_SETAGGR,
         [](aggr_req &r) {
             // Only the count is raised, and slot 2 is never filled in by the loop below. The
             // expected message therefore also shows that the policy's limit is checked before the
             // individual links are looked at.
             r.policy = 99;
             r.count = 3;
         },
         EINVAL, "NOTICE: trunk(5): AGGR_IOC_SETAGGR: Only 2 links permitted for policy 99.\n"},
        {"existing key", AGGR_IOC_SETAGGR, [](aggr_req &r) { r.key = 1; }, EINVAL,
         "NOTICE: trunk(1): Aggregation already exists.\n"},
        {"ADDAGGR to no aggregation",
         AGGR_IOC_ADDAGGR,
         {},
         EINVAL,
         "NOTICE: trunk(5): Aggregation does not exist.\n"},
        {"MODAGGR of no aggregation", AGGR_IOC_MODAGGR, [](aggr_req &r) { r.count = 0; }, EINVAL,
         "NOTICE: trunk(5): Aggregation does not exist.\n"},
        {"MODAGGR naming links", AGGR_IOC_MODAGGR, [](aggr_req &r) { r.key = 1; }, EINVAL,
         "NOTICE: trunk(1): AGGR_IOC_MODAGGR: aggr_count value =1 not equal to zero\n"},
        {"a third link for policy 99", AGGR_IOC_ADDAGGR, [](aggr_req &r) { r.key = 9; }, EINVAL,
         "NOTICE: trunk(9): AGGR_IOC_ADDAGGR: Only 2 links permitted for policy 99.\n"},
        {"MODAGGR of policy 99", AGGR_IOC_MODAGGR,
         [](aggr_req &r) {
             // The key exists and the count is 0, as MODAGGR demands, so the policy 99 of
             // aggregation 9 is the only thing left to object to.
             r.key = 9;
             r.count = 0;
             r.policy = 2;
         },
         EINVAL,
         "NOTICE: trunk(9): AGGR_IOC_MODAGGR: Cannot modify any parameters for policy 99.\n"},
        {"MODAGGR to policy 99", AGGR_IOC_MODAGGR,
         [](aggr_req &r) {
             // The opposite direction: aggregation 1 has a plain policy and is asked to take 99,
             // which is refused with the same text.
             r.key = 1;
             r.count = 0;
             r.policy = 99;
         },
         EINVAL,
         "NOTICE: trunk(1): AGGR_IOC_MODAGGR: Cannot modify any parameters for policy 99.\n"},
        {"the same instance twice", AGGR_IOC_SETAGGR,
         [](aggr_req &r) {
             // Slot 1 becomes instance 2 again but keeps the mux id of znd3, so only the instance
             // is doubled.
             r.count = 2;
             r.instance[1] = r.instance[0];
         },
         EINVAL, "NOTICE: trunk link (znd2): AGGR_IOC_SETAGGR: device instance named twice\n"},
        {"the same mux id twice", AGGR_IOC_SETAGGR,
         [](aggr_req &r) {
             // Here the instances stay 2 and 3 while both slots carry the mux id of znd2, so the
             // check on mux ids must catch it by itself.
             r.count = 2;
             r.muxid[1] = r.muxid[0];
         },
         EINVAL, "NOTICE: trunk(5): AGGR_IOC_SETAGGR: muxid "},
        {"an instance of another aggregation", AGGR_IOC_SETAGGR,
         [](aggr_req &r) { r.instance[0] = 1; }, EINVAL,
         "NOTICE: trunk link (znd1): device instance in use on aggregation 1\n"},
        {"no links", AGGR_IOC_SETAGGR, [](aggr_req &r) { r.count = 0; }, EINVAL,
         "NOTICE: trunk(5): AGGR_IOC_SETAGGR: No links given\n"},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.what);
        // Key 5 is used by no aggregation, so unless a tweak changes it, an aggregation 5 found
        // afterwards could only come from a request that should have been refused.
        aggr_req r = request(c.cmd, 5);
        add(r, 2);
        add(r, 3);
        // Both pending links are written into slots 0 and 1, then the count goes back to 1. A
        // tweak can thus raise it to 2 and find a valid second link already in place.
        r.count = 1;
        // The later slots get distinct numbers, for example instance and mux id 103 in slot 3, so
        // that no accidental duplicate among them can become the reason for a refusal.
        for (int i = 3; i < AGGR_MAXLINKS; i++) {
            r.instance[i] = 100 + i;
            snprintf(r.device[i], sizeof(r.device[i]), "znd");
            r.muxid[i] = 100 + i;
        }
        // Calling an empty std::function throws, and the plain ADDAGGR case has no tweak.
        if (c.tweak)
            c.tweak(r);
        int len = sizeof(r);
        EXPECT_EQ(ioc(&r, len), c.error);
        std::string con = console();
        EXPECT_NE(con.find(c.message), std::string::npos) << con;
        EXPECT_EQ(spmux::ioc_info.ioc_busy, 0);
        EXPECT_EQ(aggr(5), nullptr);
        // The cases share links 2 and 3, so each one depends on the refusals before it having left
        // both pending.
        EXPECT_EQ(length(spmux::Pending_portlstp), 2) << "the spare links are still pending";
    }
    /* A record shorter than its layout. */
    aggr_req r = request(AGGR_IOC_SETAGGR, 5);
    // A wrong length gives EIO, unlike the EINVAL of a bad field, and the message names no trunk.
    EXPECT_EQ(ioc(&r, 100), EIO);
    EXPECT_NE(console().find("NOTICE: AGGR_IOC_SETAGGR: Invalid ioctl length = 100\n"),
              std::string::npos);
}

TEST_F(AggrTest, InstanceOfAnotherAggregationIsRefusedBeforeAnythingChanges)
{
    boot();
    ASSERT_EQ(setaggr(1, {3}), 0);
    // Linking znd3 a second time replaces the entry in muxids, so the member's mux id has to be
    // saved first.
    int old3 = muxids[3];
    /* A second stream of the same instance, and a fresh link. */
    link(3);
    link(7);
    console();

    // The fresh znd7 is listed before the offending znd3. If ports were made while the list was
    // still being checked, znd7 would already have one, which the last check of this test rules
    // out.
    EXPECT_EQ(setaggr(2, {7, 3}), EINVAL);
    EXPECT_EQ(console(), "NOTICE: trunk link (znd3): device instance in use on aggregation 1\n");
    EXPECT_EQ(aggr(2), nullptr);
    EXPECT_EQ(length(spmux::Pending_portlstp), 2);
    EXPECT_EQ(aggr(1)->port_count, 1u);
    EXPECT_EQ(port(3)->muxid, old3);
    EXPECT_EQ(port(7), nullptr);
}

TEST_F(AggrTest, PolicyMessageOnlyWhenThePolicyIsNotTheDefault)
{
    boot();
    // The driver information messages are counted from the debug output, so the level has to be
    // raised before the request.
    spmux::spmux_debug = 9;
    ASSERT_EQ(setaggr(1, {1, 2}, [](aggr_req &r) { r.policy = 1; }), 0);
    EXPECT_EQ(count(console(), "AGGR_SET_POLICY_TYPE"), 0);

    ASSERT_EQ(setaggr(2, {5, 6}, [](aggr_req &r) { r.policy = 2; }), 0);
    std::string con = console();
    // One message serves both links. It goes through znd5, the first of the two, and znd6 gets
    // none.
    EXPECT_EQ(count(con, "AGGR_SET_POLICY_TYPE"), 1) << con;
    EXPECT_EQ(count(con, "AGGR_SETINFO_IOCTL: (znd5) AGGR_SET_POLICY_TYPE 2\n"), 1);
    EXPECT_EQ(aggr(2)->policy, 2) << "the driver's answer confirms it";
}

TEST_F(AggrTest, SetupTellsEveryLinkItsVersionAddressDelayAndStartsCollecting)
{
    boot();
    spmux::spmux_debug = 9;
    ASSERT_EQ(setaggr(4, {4, 5}), 0);
    std::string con = console();
    /* Bring-up, one request at a time, then DL_AGGR_REQ and the address. */
    const std::vector<std::string> expect = {"DL_INFO_REQ", "DL_BIND_REQ", "DL_NOTIFY_REQ",
                                             "DL_AGGR_REQ", "DL_SET_PHYS_ADDR_REQ"};
    // The whole list is compared, so a repeated, missing or additional request fails as well as a
    // wrong order.
    EXPECT_EQ(sent(con, "znd4"), expect);
    EXPECT_EQ(sent(con, "znd5"), expect);
    /* DL_AGGR_REQ goes to znd5 only when znd4's was acknowledged. */
    EXPECT_LT(con.find("DL_OK_ACK for DL_AGGR_REQ"), con.find("DL_AGGR_REQ (259) for znd5"));
    for (spmux::aggr_port_t *p = aggr(4)->port_first; p != nullptr; p = p->port_next)
        EXPECT_EQ(p->coll_dist, 1) << "znd" << p->instance << " collects and distributes";
}

TEST_F(AggrTest, AddaggrJoinsTheNewLinksAtTheEnd)
{
    boot(aggrtest::nics_upto(17));
    // The aggregation starts out active with the 30 second timer, which gives the added links
    // something to inherit that differs from the default.
    ASSERT_EQ(setaggr(1, {1},
                      [](aggr_req &r) {
                          r.lacp_mode = 1;
                          r.periodic_timer = 30;
                      }),
              0);
    ASSERT_EQ(addaggr(1, {2, 3}), 0);
    spmux::aggregator *a = aggr(1);
    std::vector<int> order;
    // The walk collects the link order as it checks each port. In the admin state, bit 0x01 is
    // LACP activity and 0x02 is the short timeout, so a masked value of 0x01 means active with the
    // long timeout.
    for (spmux::aggr_port_t *p = a->port_first; p != nullptr; p = p->port_next) {
        order.push_back(p->instance);
        EXPECT_EQ(p->state, spmux::PORT_AGGREGATED);
        /* The new links take the aggregation's mode and timer. */
        EXPECT_EQ(p->actor_admin_state & 0x03, 0x01) << "znd" << p->instance;
        EXPECT_EQ(p->lacp_running, 1);
    }
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(a->port_count, 3u);

    /* No aggregation ever holds more than 16 links. */
    std::vector<int> more;
    // Instances 4 to 16 are 13 links. With the 3 already there they make exactly 16, so this
    // request must still succeed.
    for (int i = 4; i <= 16; i++)
        more.push_back(i);
    EXPECT_EQ(addaggr(1, more), 0);
    EXPECT_EQ(a->port_count, 16u);
    console();
    // A properly linked and unused instance, so that only the count, 16 + 1 = 17, can be the
    // reason for the refusal.
    link(0);
    EXPECT_EQ(addaggr(1, {0}), EINVAL);
    EXPECT_EQ(console(),
              "NOTICE: trunk(1): AGGR_IOC_ADDAGGR: 17 links would exceed the limit of 16 per "
              "aggregation\n");
    EXPECT_EQ(a->port_count, 16u);
}

/* MODAGGR: what each change does, and how long the put procedure waits. */
struct modcase {
    const char *what;
    // LACP mode the aggregation is created with.
    int32_t lacp_from;
    // Mode asked for by MODAGGR, where -1 leaves the mode as it is.
    int32_t lacp_to;
    // Policy asked for, where -1 again means no change.
    int32_t policy_to;
    // How far the clock must move during the ioctl, exactly.
    clock_t ticks;
    int policy_sent;
    // Number of lacp_on trace lines over both links, so 2 means one for each link.
    int lacp_on_calls;
};

TEST_F(AggrTest, ModaggrCases)
{
    // In these cases the 100 ticks are spent only when a policy is sent to an aggregation that had
    // LACP off. Going from active to off sends the policy without a wait, and going from active to
    // passive does not call lacp_on, as LACP was already on.
    const std::vector<modcase> cases = {
        {"LACP off to active, new policy", 0, 1, 2, 100, 1, 2},
        {"LACP off to active, same policy", 0, 1, -1, 0, 0, 2},
        {"static, new policy", 0, -1, 3, 100, 1, 0},
        {"LACP off again, new policy", 1, 0, 2, 0, 1, 0},
        {"active to passive", 1, 2, -1, 0, 0, 0},
        {"nothing changes", 0, 0, 1, 0, 0, 0},
    };
    boot(aggrtest::nics_upto(14));
    spmux::spmux_debug = 9;
    int key = 1;
    for (const modcase &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets an aggregation of its own with links 2 * key and 2 * key + 1: key 1 takes
        // 2 and 3, and key 6 takes 12 and 13. No case can inherit the mode or policy left by
        // another.
        ASSERT_EQ(
            setaggr(key, {2 * key, 2 * key + 1}, [&](aggr_req &r) { r.lacp_mode = c.lacp_from; }),
            0);
        // Creating the aggregation prints policy and LACP lines of its own, which must not enter
        // the counts for MODAGGR.
        console();
        aggr_req r = request(AGGR_IOC_MODAGGR, key);
        r.lacp_mode = c.lacp_to;
        r.policy = c.policy_to;
        clock_t t0 = lw_now();
        EXPECT_EQ(ioc(&r), 0);
        EXPECT_EQ(lw_now() - t0, c.ticks);
        std::string con = console();
        EXPECT_EQ(count(con, "AGGR_SET_POLICY_TYPE"), c.policy_sent) << con;
        EXPECT_EQ(count(con, "lacp_on:"), c.lacp_on_calls);
        // With -1 there is no requested mode to compare against.
        if (c.lacp_to != -1) {
            EXPECT_EQ(aggr(key)->lacp_mode, c.lacp_to);
        }
        key++;
    }
}

TEST_F(AggrTest, ModaggrOffToActiveStopsCollectingSendsPolicyWaitsThenStartsLacp)
{
    boot();
    ASSERT_EQ(setaggr(1, {3, 4}), 0);
    spmux::spmux_debug = 9;
    console();
    aggr_req r = request(AGGR_IOC_MODAGGR, 1);
    r.lacp_mode = 1;
    r.policy = 2;
    clock_t t0 = lw_now();
    ASSERT_EQ(ioc(&r), 0);
    EXPECT_EQ(lw_now() - t0, 100) << "10 x the collector max delay of 10";
    std::string con = console();
    // Each find gives the position of the first occurrence in the trace, so comparing positions
    // compares the times at which things happened.
    size_t off3 = con.find("AGGR_SET_COLL_DIST_TYPE: (znd3) DISABLED");
    size_t off4 = con.find("AGGR_SET_COLL_DIST_TYPE: (znd4) DISABLED");
    size_t policy = con.find("AGGR_SETINFO_IOCTL: (znd3) AGGR_SET_POLICY_TYPE 2");
    size_t on3 = con.find("lacp_on:(znd3)");
    size_t on4 = con.find("lacp_on:(znd4)");
    // npos is the largest size_t value, so a missing lacp_on line would satisfy the "comes later"
    // comparisons below. These checks exclude that first.
    ASSERT_NE(off3, std::string::npos) << con;
    ASSERT_NE(off4, std::string::npos);
    ASSERT_NE(policy, std::string::npos);
    ASSERT_NE(on3, std::string::npos);
    ASSERT_NE(on4, std::string::npos);
    // Taking the later of the two stops and, below, the earlier of the two starts puts the policy
    // between the whole groups: both links are off before it is sent, and neither starts LACP
    // until afterwards.
    EXPECT_LT(std::max(off3, off4), policy);
    EXPECT_LT(policy, std::min(on3, on4));
    EXPECT_EQ(port(3)->actor_oper_state & 0x01, 0x01) << "LACP_Activity set";
    EXPECT_EQ(port(4)->lacp_running, 1);
}

TEST_F(AggrTest, NotificationsWithoutSpeedMakeTheSetupFail)
{
    // znd3 offers notifications 0x79, while spmux asks for 0x179, so bit 0x100 is missing. znd2
    // has no such setting and could be aggregated.
    boot({{2}, {3, 1500, 1, 1000, {{"notify", "0x079"}}}});
    EXPECT_EQ(setaggr(1, {2, 3}), EIO);
    std::string con = console();
    EXPECT_EQ(count(con, "NOTICE: trunk link (znd3): DL_NOTIFY_ACK: Aggregation capability not "
                         "supported: Notifications = 0x79 \n"),
              1)
        << con;
    EXPECT_EQ(aggr(1), nullptr);
    EXPECT_EQ(spmux::Portlstp, nullptr);
    // The sound link znd2 is taken down together with znd3, because a setup succeeds for all its
    // links or for none.
    EXPECT_EQ(length(spmux::Deleted_portlstp), 2) << "both links wait to be unlinked";
    EXPECT_EQ(ctl.punlink(muxids[2]), 0);
    EXPECT_EQ(ctl.punlink(muxids[3]), 0);
}

TEST_F(AggrTest, MtuMismatchUnbindsBothLinks)
{
    // znd3 is listed first and sets the aggregation's MTU at 1500, so it is znd4 with 9000 that
    // gets reported.
    boot({{3, 1500}, {4, 9000}});
    spmux::spmux_debug = 9;
    EXPECT_EQ(setaggr(1, {3, 4}), EIO);
    std::string con = console();
    EXPECT_EQ(count(con, "NOTICE: trunk link (znd4): DL_INFO_ACK: MTU 9000 does not match "
                         "aggregation MTU 1500\n"),
              1)
        << con;
    for (const char *l : {"znd3", "znd4"}) {
        // Both links must go through the same shutdown, one unbind and then a detach as the last
        // request, including znd3, whose own MTU was acceptable.
        std::vector<std::string> s = sent(con, l);
        EXPECT_EQ(count(con, std::string("DL_UNBIND_REQ (2) for ") + l), 1) << l;
        EXPECT_EQ(s.back(), "DL_DETACH_REQ") << l;
    }
    EXPECT_EQ(aggr(1), nullptr);
    EXPECT_EQ(length(spmux::Deleted_portlstp), 2);
}

TEST_F(AggrTest, RefusedAggregationRollsBackTheNewLinks)
{
    /* znd4 cannot be aggregated now: its DL_AGGR_REQ is refused after znd3's succeeded. */
    boot({{3}, {4, 1500, 1, 1000, {{"aggr", "0"}}}});
    spmux::spmux_debug = 9;
    EXPECT_EQ(setaggr(1, {3, 4}), EIO);
    std::string con = console();
    EXPECT_NE(con.find("NOTICE: trunk link (znd4): DL_ERROR_ACK for DL_AGGR_REQ(259), errno 3, "
                       "unix 0\n"),
              std::string::npos)
        << con;
    /* znd3 leaves its aggregation and gets its own address back before it goes down. */
    std::vector<std::string> s3 = sent(con, "znd3");
    const std::vector<std::string> tail = {"DL_UNAGGR_REQ", "DL_SET_PHYS_ADDR_REQ", "DL_UNBIND_REQ",
                                           "DL_DETACH_REQ"};
    // Stops the test if the list is too short, since stepping back four entries from its end would
    // then be undefined.
    ASSERT_GE(s3.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(s3.end() - 4, s3.end()), tail);
    EXPECT_EQ(aggr(1), nullptr);
    znd_linkinfo li;
    // Read from the driver, so the UNAGGR request is seen to have taken effect and not merely to
    // have been sent.
    ASSERT_EQ(znd::znd_get_linkinfo(3, &li), 0);
    EXPECT_EQ(li.zl_key, -1) << "znd3 left trunk(1)";

    /* ADDAGGR rolls back only its own links. */
    EXPECT_EQ(ctl.punlink(muxids[3]), 0);
    EXPECT_EQ(ctl.punlink(muxids[4]), 0);
    link(3);
    link(4);
    ASSERT_EQ(setaggr(2, {3}), 0);
    // znd4 still refuses to be aggregated, so this fails like the setup above, but now beside a
    // member that was already working.
    EXPECT_EQ(addaggr(2, {4}), EIO);
    ASSERT_NE(aggr(2), nullptr);
    EXPECT_EQ(aggr(2)->port_count, 1u);
    EXPECT_EQ(port(3)->state, spmux::PORT_AGGREGATED);
    // The mark for the first new link must be gone after the rollback too, or it would refer to a
    // port that is no longer in the aggregation.
    EXPECT_EQ(aggr(2)->first_new_port, nullptr);
}

TEST_F(AggrTest, MuxIdNotPendingRemovesThePortsMadeSoFar)
{
    boot();
    link(3);
    aggr_req r = request(AGGR_IOC_SETAGGR, 1);
    add(r, 3);
    // Slot 1 is written by hand so that it can carry mux id 999, for which no link was made. The
    // instance itself is free and raises no objection.
    r.instance[1] = 4;
    snprintf(r.device[1], sizeof(r.device[1]), "znd");
    r.muxid[1] = 999;
    r.count = 2;
    // This gets past the checks that answer EINVAL and fails only while the ports are being made,
    // hence EIO.
    EXPECT_EQ(ioc(&r), EIO);
    EXPECT_NE(console().find("WARNING: trunk link (znd4): aggr_create_port: Port structure not "
                             "found for device instance.\n"),
              std::string::npos);
    EXPECT_EQ(aggr(1), nullptr);
    // znd3's port had already been made when slot 1 failed. It moves to the deleted list and does
    // not return to the pending one.
    EXPECT_EQ(length(spmux::Deleted_portlstp), 1);
}

} // namespace

namespace
{

/*
 * The kernel undoes a link made with I_LINK when its control stream closes,
 * whatever spmux answers, and closes the lower stream: such a link never
 * becomes a member, and it goes with its control stream.
 */
TEST_F(AggrTest, LinkMadeWithILinkIsRefusedAsAMemberAndGoesWithItsControlStream)
{
    boot();
    // The link needs a control stream of its own, because closing that stream is what undoes it,
    // and the fixture's stream has to stay open.
    lwt::Stream c2;
    ASSERT_EQ(c2.open("/dev/spmux"), 0);
    lwt::Stream lower;
    ASSERT_EQ(lower.open("/dev/znd"), 0);
    // Attaches the lower stream to unit 0 before it is linked, so that spmux knows the link as
    // znd0.
    dl_attach_req_t ar = {DL_ATTACH_REQ, 0};
    ASSERT_EQ(lower.putmsg(&ar, sizeof(ar), nullptr, -1), 0);
    ASSERT_EQ(lower.getmsg(0, 8192, 65536, false).prim(), (uint32_t)DL_OK_ACK);
    int muxid = -1;
    ASSERT_EQ(c2.link(lower, &muxid), 0);
    // A linked stream stays open beneath the multiplexor after its own descriptor is closed, so
    // the link outlives this call.
    lower.close();
    link(1);

    aggr_req r = request(AGGR_IOC_SETAGGR, 1);
    r.instance[0] = 0;
    r.muxid[0] = muxid;
    snprintf(r.device[0], sizeof(r.device[0]), "znd");
    // The count is set before add is called, because add appends behind it: the I_LINK link stays
    // in slot 0 and the persistent znd1 goes into slot 1.
    r.count = 1;
    add(r, 1);
    EXPECT_EQ(c2.ioctl(AGGR_IOC, &r, sizeof(r), sizeof(r)), EINVAL);
    EXPECT_EQ(count(console(), "NOTICE: trunk link (znd0): AGGR_IOC_SETAGGR: link not made with "
                               "I_PLINK (muxid:" +
                                   std::to_string(muxid) + ")\n"),
              1);
    EXPECT_EQ(aggr(1), nullptr) << "refused before anything was made";
    // The valid znd1 was named in the same request and must still be pending, next to the refused
    // link.
    EXPECT_EQ(length(spmux::Pending_portlstp), 2);

    /* As a control stream too. */
    aggr_req cs = request(AGGR_IOC_CONTROL_STREAM);
    snprintf(cs.device[0], sizeof(cs.device[0]), "znd");
    // The same link is turned down here with EIO, not EINVAL, and no port may have reached the
    // port list.
    ASSERT_EQ(c2.ioctl(AGGR_IOC, &cs, sizeof(cs), sizeof(cs)), EIO);
    EXPECT_EQ(length(spmux::Portlstp), 0);

    /* Closing its control stream undoes the link and frees the port; the other stays. */
    c2.close();
    lwt::run();
    EXPECT_EQ(length(spmux::Pending_portlstp), 1);
    // The port that is left must be the persistent one, which its mux id proves.
    EXPECT_EQ(spmux::Pending_portlstp->muxid, muxids[1]);
    // The remaining link and key 1 are both still usable after the refusal and the close.
    ASSERT_EQ(setaggr(1, {1}), 0);
}

} // namespace
