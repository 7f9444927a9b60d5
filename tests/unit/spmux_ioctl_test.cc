/*
 * spmux control interface: the privilege rule, the record checks, the
 * one-request gate and its parking, the link ioctls, GETMUXID and
 * CONTROL_STREAM with the driver's answer.
 */
#include <regex>

#include "spmux_fixture.h"

namespace
{

using namespace spmux;

/* Size of the record each sub-command carries. */
int record_len(int32_t cmd)
{
    switch (cmd) {
    case AGGR_IOC_GETCONF:
        return sizeof(aggr_conf_reply);
    case AGGR_IOC_GETLACP:
        return sizeof(aggr_lacp_reply);
    case AGGR_IOC_GETHASH:
        return sizeof(aggr_hash_reply);
    default:
        // Numbers without a handler, such as 12, also get the length of aggr_req, so a loop over
        // commands can use this for each value it tries.
        return sizeof(aggr_req);
    }
}

/* A zeroed record of the largest size with the sub-command and the command's defaults. */
struct any_record {
    // The members overlap at offset 0, so the address of the record can be passed whatever the
    // command, with record_len() giving the length that goes with it.
    union {
        aggr_req req;
        aggr_conf_reply conf;
        aggr_lacp_reply lacp;
        aggr_hash_reply hash;
    };
    explicit any_record(int32_t cmd)
    {
        // This has to come before the assignment to req, which fills only the first
        // sizeof(aggr_req) bytes. The tail of the longer reply types would otherwise reach spmux
        // as stack garbage.
        memset((void *)this, 0, sizeof(*this));
        req = SpmuxTest::request(cmd);
    }
};

std::string hex_line(const char *fmt, int v)
{
    char buf[128];
    snprintf(buf, sizeof(buf), fmt, v);
    return buf;
}

// All four fields are checked because they are not cleared together in every case: closing the
// stream of a parked request clears ioc_stream while ioc_busy stays 1.
bool gate_free()
{
    return ioc_info.ioc_busy == 0 && ioc_info.ioc_mp == nullptr && ioc_info.ioc_cmd_pending == 0 &&
           ioc_info.ioc_stream == nullptr;
}

TEST_F(SpmuxTest, OnlyQueriesAreOpenToEveryUser)
{
    lw_sh_t *ctl = open_ctl(user);
    // The range runs past the commands that have a handler. Number 12 has none and gives a
    // privileged caller EINVAL, so the EPERM expected here shows that privilege is judged before
    // the command is looked up.
    for (int32_t cmd = 1; cmd <= 12; cmd++) {
        SCOPED_TRACE(cmd);
        any_record rec(cmd);
        int err = aggr_ioc(ctl, &rec, record_len(cmd), user);
        switch (cmd) {
        case AGGR_IOC_GETMUXID:
            EXPECT_EQ(err, 0);
            break;
        case AGGR_IOC_GETCONF:
        case AGGR_IOC_GETLACP:
        case AGGR_IOC_GETHASH:
            /* Answered by the query's own handler, not by the privilege rule. */
            EXPECT_NE(err, EPERM);
            break;
        default:
            EXPECT_EQ(err, EPERM);
            break;
        }
        // Checked inside the loop, since a refusal that kept the gate would make the next command
        // fail with EBUSY and hide its real result.
        EXPECT_TRUE(gate_free());
    }

    /* The link ioctls need privilege too; a privileged link afterwards works. */
    lwt::Stream lower;
    int muxid;
    ASSERT_EQ(lower.open("/dev/tdrv"), 0);
    // A refused link must leave no port record behind. The lower stream was not taken over, so the
    // test still closes it itself.
    EXPECT_EQ(lw_sh_link(ctl, lower.sh(), 1, user, nullptr, &muxid), EPERM);
    lower.close();
    EXPECT_EQ(Pending_portlstp, nullptr);
    // The same control stream, opened by an ordinary user, now carries a privileged link.
    // Privilege therefore goes with the credential of each request and not with that of the open.
    muxid = plink(ctl);
    EXPECT_EQ(lw_sh_unlink(ctl, muxid, 1, user, nullptr), EPERM);
    EXPECT_EQ(count(Pending_portlstp), 1);
}

TEST_F(SpmuxTest, ShortRecordsAreRefusedBeforeTheyAreRead)
{
    lw_sh_t *ctl = open_ctl();
    struct {
        int32_t cmd;
        int len;
    } cases[] = {
        {AGGR_IOC_GETMUXID, 2},  {AGGR_IOC_GETMUXID, 371}, {AGGR_IOC_CONTROL_STREAM, 619},
        {AGGR_IOC_GETCONF, 620}, {AGGR_IOC_GETLACP, 736},  {AGGR_IOC_GETHASH, 467},
    };
    // Most lengths are chosen close to a limit: 371 is one byte short of GETMUXID's 372 and 467
    // one short of GETHASH's 468. The 736 bytes refused for GETLACP would be enough for a GETCONF
    // reply, so each command has to be held to its own size. A length of 2 does not even cover the
    // command number.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.cmd) + "/" + std::to_string(c.len));
        any_record rec(c.cmd);
        EXPECT_EQ(aggr_ioc(ctl, &rec, c.len), EINVAL);
        EXPECT_TRUE(gate_free());
    }
    /* No data at all. */
    EXPECT_EQ(aggr_ioc(ctl, nullptr, 0), EINVAL);
    EXPECT_TRUE(gate_free());

    // A well-formed request must still get through after the row of refusals.
    int32_t muxid;
    EXPECT_EQ(getmuxid(ctl, "znd", 0, &muxid), 0);
}

TEST_F(SpmuxTest, SubcommandsWithoutHandlerAreAnsweredAndFreeTheGate)
{
    lw_sh_t *ctl = open_ctl();
    // The notice about an unknown command appears at level 9 and not at 8, which the end of this
    // test checks. It prints the number as unsigned hex, so 12 shows as c and -1 as ffffffff.
    spmux_debug = 9;
    struct {
        int32_t cmd;
        int err;
        const char *console;
    } cases[] = {
        {0, EINVAL, "NOTICE: unknown AGGR_IOC ioctl 0\n"},
        {12, EINVAL, "NOTICE: unknown AGGR_IOC ioctl c\n"},
        {-1, EINVAL, "NOTICE: unknown AGGR_IOC ioctl ffffffff\n"},
        {AGGR_IOC_GETPOLICYARR, ENOTSUP, ""},
    };
    // GETPOLICYARR is a known number with no support behind it: it gets ENOTSUP and no notice,
    // which keeps it apart from the unknown ones.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cmd);
        aggr_req r = request(c.cmd);
        EXPECT_EQ(aggr_ioc(ctl, &r, sizeof(r)), c.err);
        EXPECT_EQ(console(), c.console);
        EXPECT_TRUE(gate_free());
    }
    spmux_debug = 8;
    aggr_req r = request(12);
    EXPECT_EQ(aggr_ioc(ctl, &r, sizeof(r)), EINVAL);
    EXPECT_EQ(console(), "");
    // Put back to 0 so that debugging messages do not turn up in later comparisons of the exact
    // console text.
    spmux_debug = 0;
}

TEST_F(SpmuxTest, UnknownStreamsIoctlIsRefused)
{
    lw_sh_t *ctl = open_ctl();
    spmux_debug = 9;
    // No data is attached, so the refusal can rest on the ioctl number alone. The same request
    // from an ordinary user gives EPERM instead of EINVAL, so here too privilege is judged first.
    struct strioctl sio = {0x5399, INFTIM, 0, nullptr};
    int rval;
    EXPECT_EQ(lw_sh_strioctl(ctl, &sio, 0, root, nullptr, &rval), EINVAL);
    EXPECT_EQ(console(), "NOTICE: I_UNKNOWN: 5399\n");
    EXPECT_EQ(lw_sh_strioctl(ctl, &sio, 0, user, nullptr, &rval), EPERM);
    spmux_debug = 0;
}

TEST_F(SpmuxTest, LinkMakesAPendingPortAndUnlinkFreesIt)
{
    lw_sh_t *ctl = open_ctl();
    spmux_debug = 8;
    tdrv::Str *drv;
    int muxid = plink(ctl, &drv);
    EXPECT_EQ(console(), hex_line("aggr_ioc_link: index = 0x%x\n", muxid));

    ASSERT_EQ(count(Pending_portlstp), 1);
    aggr_port_t *port = Pending_portlstp;
    EXPECT_EQ(port->muxid, muxid);
    // A new port has neither name nor instance. Both are filled in later, when a request claims
    // the port, and -1 marks the instance as not set.
    EXPECT_EQ(port->instance, -1);
    EXPECT_STREQ(port->devname, "");
    EXPECT_EQ(port->state, PORT_UNATTACHED);
    EXPECT_EQ(port->aggr, nullptr);
    // Both queues of the lower pair lead to the port record. That is how a message arriving from
    // the driver can be traced to its port.
    EXPECT_EQ(RD(port->lower_wq)->q_ptr, port);
    EXPECT_EQ(WR(port->lower_wq)->q_ptr, port);
    // The control stream's own record remembers its latest link, by queue and by muxid.
    // CONTROL_STREAM has no muxid to go by and claims the port through this memory.
    EXPECT_EQ(Strlstp->link_wq, port->lower_wq);
    EXPECT_EQ(Strlstp->link_muxid, muxid);

    /* A second link is appended behind the first. */
    int muxid2 = plink(ctl);
    ASSERT_EQ(count(Pending_portlstp), 2);
    EXPECT_EQ(Pending_portlstp->next->muxid, muxid2);
    // Reading the console also empties it. A bare call like this one drops earlier messages so
    // that the next comparison sees only its own.
    console();

    /* Any control stream may undo a persistent link. */
    spmux_debug = 9;
    lw_sh_t *other = open_ctl();
    EXPECT_EQ(lw_sh_unlink(other, muxid2, 1, root, nullptr), 0);
    EXPECT_EQ(console(), hex_line("aggr_ioc_unlink: muxid=0x%x\n", muxid2));
    EXPECT_EQ(count(Pending_portlstp), 1);
    /* The linking stream's last link is forgotten with it. */
    EXPECT_EQ(Strlstp->link_wq, nullptr);
    spmux_debug = 0;
}

TEST_F(SpmuxTest, UnlinkOfAPortSpmuxDoesNotKnow)
{
    lw_sh_t *ctl = open_ctl();
    // No link has this muxid, so there is nothing to undo.
    EXPECT_EQ(lw_sh_unlink(ctl, 99, 1, root, nullptr), EINVAL);

    /* A link whose record went missing is refused by spmux itself. */
    int muxid = plink(ctl);
    aggr_port_t *port = Pending_portlstp;
    // Taking the record off the list while the link itself stays makes the unlink reach spmux,
    // whose search then finds nothing.
    Pending_portlstp = nullptr;
    console();
    EXPECT_EQ(lw_sh_unlink(ctl, muxid, 1, root, nullptr), EINVAL);
    EXPECT_EQ(console(), "WARNING: trunk: Port structure not found for I_PUNLINK muxid =  " +
                             std::to_string(muxid) + ".\n");
    // The port goes back on its list so that the fixture finds the link and its record in
    // agreement when it tears down.
    Pending_portlstp = port;
}

TEST_F(SpmuxTest, GetmuxidSearchesActiveThenRemovedPorts)
{
    lw_sh_t *ctl = open_ctl();
    int pending_muxid = plink(ctl);
    int32_t muxid;
    int len;

    /* Pending links are not searched. */
    EXPECT_EQ(getmuxid(ctl, "", -1, &muxid, user, &len), 0);
    EXPECT_EQ(muxid, 0);
    EXPECT_EQ(len, 372);

    ASSERT_EQ(control_stream(ctl, "znd"), 0);
    // Claiming the link moved its port to the active list under the name znd, still with instance
    // -1, so that pair is what finds it.
    EXPECT_EQ(getmuxid(ctl, "znd", -1, &muxid, user, &len), 0);
    EXPECT_EQ(muxid, pending_muxid);
    EXPECT_EQ(len, 372);

    /* A removed port, as a removal leaves it. */
    int removed_muxid = plink(ctl);
    // The first link has been claimed, so the head of the pending list is the second one. It is
    // moved to the removed list by hand. The active port znd-1 does not match znd4, so the search
    // has to go on to the removed ports to answer.
    aggr_port_t *port = Pending_portlstp;
    Pending_portlstp = nullptr;
    strcpy(port->devname, "znd");
    port->instance = 4;
    Deleted_portlstp = port;
    spmux_debug = 9;
    EXPECT_EQ(getmuxid(ctl, "znd", 4, &muxid), 0);
    EXPECT_EQ(muxid, removed_muxid);
    char want[128];
    snprintf(want, sizeof(want),
             "AGGR_IOC_GETMUXID for (znd4)\nAGGR_IOC_GETMUXID (znd4)  Deleted_portlst muxid=0x%x\n",
             removed_muxid);
    EXPECT_EQ(console(), want);
    spmux_debug = 0;

    /* A device name without terminator is read as its first 15 characters. */
    aggr_req r = request(AGGR_IOC_GETMUXID);
    // All bytes of the name are filled, leaving no terminator. Instance 4 does exist on the
    // removed list, so it is the name that must fail to match, and the request still ends normally
    // with muxid 0.
    memset(r.device[0], 'x', sizeof(r.device[0]));
    r.instance[0] = 4;
    EXPECT_EQ(aggr_ioc(ctl, &r, sizeof(r), user), 0);
    EXPECT_EQ(r.muxid[0], 0);
}

TEST_F(SpmuxTest, ControlStreamClaimsTheLastLink)
{
    lw_sh_t *ctl = open_ctl();
    tdrv::Str *drv;
    int muxid = plink(ctl, &drv);
    plink(open_ctl()); /* a link of another stream is not the one claimed */

    // Two ports are pending at this point. The claim has to pick the one linked through ctl, which
    // the muxid below confirms, and leave the other pending.
    EXPECT_EQ(control_stream(ctl, "znd"), 0);
    ASSERT_EQ(count(Portlstp), 1);
    aggr_port_t *port = Portlstp;
    EXPECT_EQ(port->muxid, muxid);
    EXPECT_STREQ(port->devname, "znd");
    EXPECT_EQ(port->instance, -1);
    EXPECT_EQ(count(Pending_portlstp), 1);

    /* The driver was told, with key 0 and port 0. */
    ASSERT_EQ(spmtest::infos(drv).size(), 1u);
    const aggr_info_hdr h = spmtest::infos(drv)[0];
    EXPECT_EQ(h.cmd, AGGR_IOC_SETINFO);
    EXPECT_EQ(h.type, AGGR_SET_CONTROL_STREAM_TYPE);
    EXPECT_STREQ(h.dev_name, "znd");
    EXPECT_EQ(h.aggr_key, 0u);
    EXPECT_EQ(h.aggr_port, 0u);
    EXPECT_EQ(h.version, 4);
    EXPECT_EQ(h.length, 0u);
    EXPECT_EQ(h.offset, 40u);

    /* A port serving as control stream cannot be unlinked. */
    console();
    EXPECT_EQ(lw_sh_unlink(ctl, muxid, 1, root, nullptr), EBUSY);
    // The message ends in a pointer that differs from run to run, so it is matched as a pattern.
    // In znd-1 the name is followed directly by the instance, which is -1.
    EXPECT_TRUE(std::regex_match(
        console(), std::regex("WARNING: aggr_ioc_unlink: port \\(znd-1\\) found on Active Port "
                              "List portp=0x[0-9a-f]+\n")));
}

TEST_F(SpmuxTest, SecondControlStreamForADriverIsRefused)
{
    lw_sh_t *ctl = open_ctl();
    plink(ctl);
    ASSERT_EQ(control_stream(ctl, "znd"), 0);

    lw_sh_t *ctl2 = open_ctl();
    plink(ctl2);
    console();
    // The second stream has a pending link of its own, so the refusal can come only from the name
    // znd being taken. Its port stays pending, and the claim for znh below uses that same port.
    EXPECT_EQ(control_stream(ctl2, "znd"), EIO);
    EXPECT_EQ(console(), "NOTICE: AGGR_IOC_CONTROL_STREAM: Control stream already exists. \n");
    EXPECT_EQ(count(Pending_portlstp), 1);

    /* The gate is free: the next request is not refused as busy. */
    int32_t muxid;
    EXPECT_EQ(getmuxid(ctl2, "znd", 0, &muxid), 0);
    /* Another driver gets its own. */
    EXPECT_EQ(control_stream(ctl2, "znh"), 0);
    EXPECT_EQ(count(Portlstp), 2);
}

TEST_F(SpmuxTest, ControlStreamNeedsALinkOfItsOwnStream)
{
    lw_sh_t *ctl = open_ctl();
    EXPECT_EQ(control_stream(ctl, "znd"), EIO);
    EXPECT_EQ(console(),
              "WARNING: AGGR_IOC_CONTROL_STREAM: Port structure not found for device znd.\n");

    /* Once its last link is undone, there is nothing to claim either. */
    int muxid = plink(ctl);
    // The stream must forget its last link when that link is undone. A stale queue pointer kept
    // there would let the next claim reach a port that is already freed.
    ASSERT_EQ(lw_sh_unlink(ctl, muxid, 1, root, nullptr), 0);
    EXPECT_EQ(control_stream(ctl, "znd"), EIO);
    EXPECT_TRUE(gate_free());
}

TEST_F(SpmuxTest, RefusedControlStreamReturnsItsPortToPending)
{
    lw_sh_t *ctl = open_ctl();
    int muxid = plink(ctl);

    spmtest::Reply_mode = spmtest::REPLY_NAK;
    spmtest::Reply_error = ENXIO;
    EXPECT_EQ(control_stream(ctl, "znd"), ENXIO);
    // The port is made active before the driver has answered, so a refusal has to undo that: off
    // the active list, back to pending, with its name cleared.
    EXPECT_EQ(Portlstp, nullptr);
    ASSERT_EQ(count(Pending_portlstp), 1);
    EXPECT_STREQ(Pending_portlstp->devname, "");

    /* A refusal that names no error still fails. */
    spmtest::Reply_error = 0;
    // This second attempt gets as far as the driver only because the first refusal gave the port
    // back. Error 0 in a refusal is turned into EIO, since passing it on would look like success.
    EXPECT_EQ(control_stream(ctl, "znd"), EIO);
    EXPECT_EQ(Portlstp, nullptr);

    // An active port would be refused with EBUSY, so a successful unlink also shows that the port
    // really left the active list.
    EXPECT_EQ(lw_sh_unlink(ctl, muxid, 1, root, nullptr), 0);
    EXPECT_EQ(Pending_portlstp, nullptr);
}

TEST_F(SpmuxTest, ControlStreamThatCannotBeSentReturnsItsPort)
{
    lw_sh_t *ctl = open_ctl();
    tdrv::Str *drv;
    plink(ctl, &drv);
    // Counted after the link is made, so that the comparison at the end covers just the blocks of
    // this one request.
    size_t before = lw_mblk_outstanding();

    /* Put the request straight to spmux, so that its own allocation is the one that fails. */
    mblk_t *mp = mkiocb(AGGR_IOC);
    ((struct iocblk *)mp->b_rptr)->ioc_count = sizeof(aggr_req);
    aggr_req r = request(AGGR_IOC_CONTROL_STREAM);
    strcpy(r.device[0], "znd");
    mp->b_cont = spmtest::block(M_DATA, &r, sizeof(r));
    // Armed last. Set any earlier, the failure would strike one of the blocks the test itself
    // allocates for the request.
    lwt::fail_allocb(1);
    put(WR(Strlstp->rq), mp);
    lw_run();

    // Error 12 is ENOMEM. The claim must be undone in full: port back to pending, nothing sent to
    // the driver, gate open and no message block left over.
    EXPECT_EQ(console(), "WARNING: AGGR_SET_CONTROL_STREAM to (znd) failed.  error 12\n");
    EXPECT_EQ(Portlstp, nullptr);
    EXPECT_EQ(count(Pending_portlstp), 1);
    EXPECT_TRUE(spmtest::infos(drv).empty());
    EXPECT_TRUE(gate_free());
    EXPECT_EQ(lw_mblk_outstanding(), before);
}

TEST_F(SpmuxTest, TransparentRequestIsRefused)
{
    lw_sh_t *ctl = open_ctl();
    tdrv::Str *drv;
    plink(ctl, &drv);
    size_t before = lw_mblk_outstanding();

    /* A CONTROL_STREAM record, but as an ioctl whose data spmux would have to copy in. */
    mblk_t *mp = mkiocb(AGGR_IOC);
    ((struct iocblk *)mp->b_rptr)->ioc_count = TRANSPARENT;
    aggr_req r = request(AGGR_IOC_CONTROL_STREAM);
    strcpy(r.device[0], "znd");
    mp->b_cont = spmtest::block(M_DATA, &r, sizeof(r));
    put(WR(Strlstp->rq), mp);
    lw_run();

    EXPECT_EQ(count(Pending_portlstp), 1);
    EXPECT_TRUE(spmtest::infos(drv).empty());
    EXPECT_TRUE(gate_free());
    EXPECT_EQ(lw_mblk_outstanding(), before);
}

TEST_F(SpmuxTest, ParkedRequestHoldsTheGateUntilAnswered)
{
    lw_sh_t *ctl = open_ctl();
    lw_sh_t *other = open_ctl(user);
    plink(ctl);

    spmtest::Reply_mode = spmtest::REPLY_HOLD;
    aggr_req r = request(AGGR_IOC_CONTROL_STREAM);
    strcpy(r.device[0], "znd");
    // This call returns without waiting for the answer. Running the queues then brings the request
    // down to the driver, which keeps it, so the ioctl stays open while the test goes on.
    lw_ioc_t *ioc = lw_sh_strioctl_start(ctl, AGGR_IOC, INFTIM, &r, sizeof(r), root);
    lw_run();
    ASSERT_FALSE(lw_ioc_done(ioc));
    EXPECT_EQ(ioc_info.ioc_cmd_pending, AGGR_IOC_CONTROL_STREAM);

    int32_t muxid;
    // GETMUXID needs no driver and comes from another stream, yet it is refused: the single gate
    // covers all requests and all control streams.
    EXPECT_EQ(getmuxid(other, "znd", -1, &muxid, user), EBUSY);

    spmtest::answer_held(true);
    lw_run();
    ASSERT_TRUE(lw_ioc_done(ioc));
    int len;
    EXPECT_EQ(lw_ioc_result(ioc, &r, sizeof(r), &len, nullptr), 0);
    // A successful claim returns no data, unlike a query.
    EXPECT_EQ(len, 0);
    lw_ioc_free(ioc);
    EXPECT_TRUE(gate_free());
    EXPECT_EQ(getmuxid(other, "znd", -1, &muxid, user), 0);
    EXPECT_EQ(muxid, Portlstp->muxid);
}

TEST_F(SpmuxTest, RepliesThatAreNotTheParkedRequestsChangeNothing)
{
    lw_sh_t *ctl = open_ctl();
    plink(ctl);
    tdrv::Str *drv2;
    plink(open_ctl(), &drv2);

    spmtest::Reply_mode = spmtest::REPLY_HOLD;
    aggr_req r = request(AGGR_IOC_CONTROL_STREAM);
    strcpy(r.device[0], "znd");
    lw_ioc_t *ioc = lw_sh_strioctl_start(ctl, AGGR_IOC, INFTIM, &r, sizeof(r), root);
    lw_run();

    /* A control-stream answer from another lower stream, a hash answer from any. */
    tdrv::send_up(*drv2, spmtest::info_reply(true, AGGR_IOC_DRIVER, AGGR_IOC_SETINFO,
                                             AGGR_SET_CONTROL_STREAM_TYPE, 40));
    aggr_hash_info hi;
    memset(&hi, 0, sizeof(hi));
    tdrv::send_up(*drv2, spmtest::info_reply(true, AGGR_IOC_DRIVER, AGGR_IOC_GETINFO,
                                             AGGR_GET_HASH_PORT_TYPE, 40, &hi, sizeof(hi)));
    lw_run();
    EXPECT_FALSE(lw_ioc_done(ioc));
    EXPECT_EQ(ioc_info.ioc_busy, 1);
    EXPECT_EQ(ioc_info.ioc_cmd_pending, AGGR_IOC_CONTROL_STREAM);

    spmtest::answer_held(true);
    lw_run();
    ASSERT_TRUE(lw_ioc_done(ioc));
    EXPECT_EQ(lw_ioc_result(ioc, &r, sizeof(r), nullptr, nullptr), 0);
    lw_ioc_free(ioc);
    EXPECT_EQ(count(Portlstp), 1);
}

/*
 * A hash query waits for the first port's driver.  The aggregation is made by
 * hand here, the way SETAGGR leaves it, with the link's port as first port.
 */
class SpmuxHashTest : public SpmuxTest
{
  protected:
    // This aggregation belongs to the test object and was not allocated by spmux, so it has to be
    // out of spmux's lists before the base class cleans up.
    aggregator ag;
    tdrv::Str *drv = nullptr;
    lw_sh_t *ctl = nullptr;

    void SetUp() override
    {
        SpmuxTest::SetUp();
        ctl = open_ctl(user);
        plink(ctl, &drv);
        aggr_port_t *port = Pending_portlstp;
        Pending_portlstp = nullptr;
        strcpy(port->devname, "znd");
        port->instance = 2;
        port->aggr = &ag;
        Portlstp = port;
        memset((void *)&ag, 0, sizeof(ag));
        // The lock is set up after the record is cleared, since the memset would wipe an
        // initialized mutex.
        mutex_init(&ag.aggr_lock, nullptr, MUTEX_DRIVER, nullptr);
        ag.key = 1;
        // The policy must not be 0, because a hash query on a pass-through aggregation is refused
        // before it gets to the driver.
        ag.policy = 3;
        memcpy(ag.mac, "\x02\x00\x00\x0a\x0b\x0c", 6);
        ag.port_first = ag.port_last = port;
        ag.port_count = 1;
        Aggrlstp = &ag;
        spmtest::Reply_mode = spmtest::REPLY_HOLD;
    }

    void TearDown() override
    {
        // The order matters: first the aggregation leaves the list and the port lets go of it,
        // then its lock is destroyed. The base class then meets an ordinary active port with no
        // pointer into this object.
        Aggrlstp = nullptr;
        Portlstp->aggr = nullptr;
        mutex_destroy(&ag.aggr_lock);
        SpmuxTest::TearDown();
    }

    /* Starts GETHASH for key 1; the query is then held at the driver. */
    lw_ioc_t *start()
    {
        aggr_hash_reply r;
        memset(&r, 0, sizeof(r));
        r.cmd = AGGR_IOC_GETHASH;
        r.version = AGGR_VERSION;
        r.key = 1;
        // A hash query is refused unless its count is 1.
        r.count = 1;
        lw_ioc_t *ioc = lw_sh_strioctl_start(ctl, AGGR_IOC, INFTIM, &r, sizeof(r), user);
        lw_run();
        EXPECT_FALSE(lw_ioc_done(ioc));
        EXPECT_FALSE(spmtest::Held.empty());
        return ioc;
    }

    /* The driver's answer: the held query with its result fields filled. */
    void answer(int32_t link, const char *name, size_t namelen)
    {
        spmtest::held_ioc h = spmtest::Held.front();
        // The held list is emptied before the message is sent up, because miocack() gives the
        // message away and a leftover entry would point to a block no longer owned here.
        spmtest::Held.clear();
        uint8_t *payload = h.mp->b_cont->b_rptr + AGGR_INFO_HDR_SIZE;
        aggr_hash_info hi;
        // The payload is read out, changed and written back, so the fields not touched here return
        // just as the query sent them.
        aggr_hash_info_get(payload, &hi);
        hi.port = link;
        memset(hi.name, 0, sizeof(hi.name));
        memcpy(hi.name, name, namelen);
        aggr_hash_info_put(payload, &hi);
        miocack(WR(h.s->rq), h.mp, (int)((struct iocblk *)h.mp->b_rptr)->ioc_count, 0);
        lw_run();
    }
};

TEST_F(SpmuxHashTest, DriverAnswerCompletesTheQuery)
{
    lw_ioc_t *ioc = start();
    ASSERT_EQ(spmtest::infos(drv).size(), 1u);
    EXPECT_EQ(spmtest::infos(drv)[0].type, AGGR_GET_HASH_PORT_TYPE);

    answer(3, "znd", 3);
    ASSERT_TRUE(lw_ioc_done(ioc));
    aggr_hash_reply r;
    int len = 0;
    EXPECT_EQ(lw_ioc_result(ioc, &r, sizeof(r), &len, nullptr), 0);
    lw_ioc_free(ioc);
    EXPECT_EQ(len, 468);
    EXPECT_EQ(r.link, 3);
    EXPECT_STREQ(r.link_name, "znd");
    EXPECT_EQ(r.policy, 3);
    EXPECT_EQ(memcmp(r.mac, ag.mac, 6), 0);
    EXPECT_TRUE(gate_free());
}

TEST_F(SpmuxHashTest, LinkNameFromTheDriverIsTerminated)
{
    lw_ioc_t *ioc = start();
    // The first 32 characters are sent with no terminator among them. The reply keeps 31 and ends
    // the name itself, so a caller can use it as a string.
    answer(7, "abcdefghijklmnopqrstuvwxyz0123456", 32);
    aggr_hash_reply r;
    EXPECT_EQ(lw_ioc_result(ioc, &r, sizeof(r), nullptr, nullptr), 0);
    lw_ioc_free(ioc);
    EXPECT_EQ(strlen(r.link_name), 31u);
}

TEST_F(SpmuxHashTest, RefusedOrMalformedAnswerFailsTheQuery)
{
    lw_ioc_t *ioc = start();
    // The driver's own error reaches the caller unchanged.
    spmtest::answer_held(false, ENXIO);
    lw_run();
    ASSERT_TRUE(lw_ioc_done(ioc));
    EXPECT_EQ(lw_ioc_result(ioc, nullptr, 0, nullptr, nullptr), ENXIO);
    lw_ioc_free(ioc);
    EXPECT_TRUE(gate_free());

    /* An answer too short for the query's results. */
    ioc = start();
    static const uint8_t ten[10] = {0};
    mblk_t *rep = spmtest::info_reply(true, AGGR_IOC_DRIVER, AGGR_IOC_GETINFO,
                                      AGGR_GET_HASH_PORT_TYPE, 40, ten, sizeof(ten));
    /* The answer to the question held at the driver. */
    ((struct iocblk *)rep->b_rptr)->ioc_id =
        ((struct iocblk *)spmtest::Held.front().mp->b_rptr)->ioc_id;
    tdrv::send_up(*drv, rep);
    lw_run();
    ASSERT_TRUE(lw_ioc_done(ioc));
    EXPECT_EQ(lw_ioc_result(ioc, nullptr, 0, nullptr, nullptr), EIO);
    lw_ioc_free(ioc);
    EXPECT_EQ(console(),
              "WARNING: spmux_lrput: (znd2) AGGR_GET_HASH_PORT_TYPE reply of 10 bytes\n");
    EXPECT_TRUE(gate_free());
}

/* Answers held query i as the driver would, with link 4 chosen. */
void answer_query(size_t i)
{
    // Takes out just one entry, where the fixture's answer() empties the list, so a test can have
    // two queries held and choose which is answered first.
    spmtest::held_ioc h = spmtest::Held[i];
    spmtest::Held.erase(spmtest::Held.begin() + (long)i);
    uint8_t *payload = h.mp->b_cont->b_rptr + AGGR_INFO_HDR_SIZE;
    aggr_hash_info hi;
    aggr_hash_info_get(payload, &hi);
    hi.port = 4;
    aggr_hash_info_put(payload, &hi);
    miocack(WR(h.s->rq), h.mp, (int)((struct iocblk *)h.mp->b_rptr)->ioc_count, 0);
    lw_run();
}

TEST_F(SpmuxHashTest, QueryADriverNeverAnswersFailsAfterFiveSecondsAndFreesTheGate)
{
    lw_ioc_t *ioc = start();
    console();
    // The clock runs at 100 ticks a second, so the limit of 5 seconds is 500 ticks. At 499 the
    // query must still be waiting, and one tick more ends it with ETIME.
    lwt::advance(499);
    EXPECT_FALSE(lw_ioc_done(ioc));
    EXPECT_EQ(ioc_info.ioc_busy, 1);
    lwt::advance(1);
    ASSERT_TRUE(lw_ioc_done(ioc));
    EXPECT_EQ(lw_ioc_result(ioc, nullptr, 0, nullptr, nullptr), ETIME);
    lw_ioc_free(ioc);
    EXPECT_EQ(console(),
              "NOTICE: trunk: AGGR_IOC_GETHASH: no answer from driver znd in 5 seconds\n");
    EXPECT_TRUE(gate_free());

    /* The next query is not refused; the late answer to the first does not complete it. */
    ioc = start();
    // The timeout freed the gate but could not call back the first query, so the driver now holds
    // two. The older is at index 0.
    ASSERT_EQ(spmtest::Held.size(), 2u);
    answer_query(0);
    EXPECT_FALSE(lw_ioc_done(ioc));
    // Index 0 again, because answering the first query moved the second to the front.
    answer_query(0);
    ASSERT_TRUE(lw_ioc_done(ioc));
    aggr_hash_reply r;
    EXPECT_EQ(lw_ioc_result(ioc, &r, sizeof(r), nullptr, nullptr), 0);
    lw_ioc_free(ioc);
    EXPECT_EQ(r.link, 4);
    EXPECT_TRUE(gate_free());
    // An answer has to cancel the query's timer as well. One left running could later fire against
    // a request that has nothing to do with it.
    EXPECT_EQ(lw_pending_callouts("spmux"), 0);
}

TEST_F(SpmuxTest, ControlStreamADriverNeverAnswersFailsAndReturnsItsPort)
{
    lw_sh_t *ctl = open_ctl();
    plink(ctl);
    spmtest::Reply_mode = spmtest::REPLY_HOLD;
    aggr_req r = request(AGGR_IOC_CONTROL_STREAM);
    strcpy(r.device[0], "znd");
    lw_ioc_t *ioc = lw_sh_strioctl_start(ctl, AGGR_IOC, INFTIM, &r, sizeof(r), root);
    lw_run();
    ASSERT_FALSE(lw_ioc_done(ioc));
    console();
    lwt::advance_sec(5);
    ASSERT_TRUE(lw_ioc_done(ioc));
    EXPECT_EQ(lw_ioc_result(ioc, nullptr, 0, nullptr, nullptr), ETIME);
    lw_ioc_free(ioc);
    EXPECT_EQ(console(),
              "NOTICE: trunk: AGGR_IOC_CONTROL_STREAM: no answer from driver znd in 5 seconds\n");
    EXPECT_TRUE(gate_free());
    // The timeout undoes the claim just as a refusal would: the port leaves the active list and is
    // pending again.
    EXPECT_EQ(count(Portlstp), 0);
    EXPECT_EQ(count(Pending_portlstp), 1) << "the port can be unlinked again";

    /* The answer that comes at last changes nothing. */
    spmtest::answer_held(true);
    lw_run();
    EXPECT_EQ(count(Portlstp), 0);
    EXPECT_TRUE(gate_free());
}

TEST_F(SpmuxTest, ParkedRequestOfAClosedStreamIsDropped)
{
    lw_sh_t *ctl = open_ctl();
    plink(ctl);
    size_t before = lw_mblk_outstanding();

    spmtest::Reply_mode = spmtest::REPLY_HOLD;
    aggr_req r = request(AGGR_IOC_CONTROL_STREAM);
    strcpy(r.device[0], "znd");
    lw_ioc_t *ioc = lw_sh_strioctl_start(ctl, AGGR_IOC, INFTIM, &r, sizeof(r), root);
    lw_run();
    ASSERT_FALSE(lw_ioc_done(ioc));
    lw_ioc_free(ioc);
    close_sh(ctl);
    // Closing the stream removes only the requester. The gate stays busy because the driver still
    // has the question, and its answer is what opens the gate.
    EXPECT_EQ(ioc_info.ioc_stream, nullptr);
    EXPECT_EQ(ioc_info.ioc_busy, 1);

    /* A new stream may take the closed one's minor and record: it gets no answer. */
    lw_sh_t *fresh = open_ctl();
    spmtest::answer_held(true);
    lw_run();
    EXPECT_TRUE(gate_free());
    EXPECT_FALSE(lw_sh_readable(fresh));
    // The driver did accept, so the claim takes effect and the port stays active, although nobody
    // is left to be told.
    EXPECT_EQ(count(Portlstp), 1);
    EXPECT_EQ(lw_mblk_outstanding(), before);
}

} // namespace
