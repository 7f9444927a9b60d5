/*
 * spmux frame: clone opens, module unload, the upper write side, and the
 * routing of what a network driver sends up a linked stream.
 */
#include <regex>

#include "spmux_fixture.h"

namespace
{

using namespace spmux;

// Reads the number the open assigned from the device the stream head holds, since the path
// /dev/spmux is the same for each clone open.
minor_t minor_of(lw_sh_t *sh)
{
    return getminor(lw_sh_dev(sh));
}

TEST_F(SpmuxTest, CloneOpensTakeTheLowestFreeMinor)
{
    lw_sh_t *a = open_ctl();
    lw_sh_t *b = open_ctl();
    lw_sh_t *c = open_ctl();
    EXPECT_EQ(minor_of(a), 0u);
    EXPECT_EQ(minor_of(b), 1u);
    EXPECT_EQ(minor_of(c), 2u);

    // Closing the middle one of three streams leaves 0 and 2 in use. The next open must fill the
    // hole at 1 instead of going on to 3, and the one after it must skip 2 and take 3.
    close_sh(b);
    lw_sh_t *d = open_ctl();
    EXPECT_EQ(minor_of(d), 1u);
    lw_sh_t *e = open_ctl();
    EXPECT_EQ(minor_of(e), 3u);

    /* Strlstp stays sorted by minor. */
    std::vector<minor_t> minors;
    // Minor 1 was reopened after 2, so a list that merely appended new records would read 0, 2, 1,
    // 3 here.
    for (aggr_stream *s = Strlstp; s != nullptr; s = s->next)
        minors.push_back(s->minor);
    EXPECT_EQ(minors, (std::vector<minor_t>{0, 1, 2, 3}));
}

TEST_F(SpmuxTest, CloneOpenWithoutMemoryFails)
{
    lwt::Stream s;
    // Armed right before the open, so that the failure lands in the open and not in the setup.
    lwt::fail_kmem(1);
    EXPECT_EQ(s.open("/dev/spmux"), ENOMEM);
    // No other stream is open in this test, so an empty list shows that the failed open left no
    // half-made record behind.
    EXPECT_EQ(Strlstp, nullptr);
    /* The failure took no minor number. */
    EXPECT_EQ(minor_of(open_ctl()), 0u);
}

TEST_F(SpmuxTest, NonCloneOpenIsRefused)
{
    lw_sh_t *a = open_ctl();
    vnode_t *vp = nullptr;
    // Names minor 5 outright instead of going through the clone device, and must be refused even
    // though 5 is free.
    EXPECT_EQ(kstr_open(ddi_name_to_major("spmux"), 5, &vp, nullptr), EINVAL);
    /* Only the clone open made a record. */
    ASSERT_NE(Strlstp, nullptr);
    // The one record must be the clone open's own: its read queue is set and its minor is the one
    // the stream head reports.
    EXPECT_EQ(Strlstp->rq != nullptr && minor_of(a) == Strlstp->minor, true);
    EXPECT_EQ(Strlstp->next, nullptr);
}

// Walks through the two things that hold the module, first an open stream and then a linked port
// with no stream open. Each must refuse the unload by itself.
TEST_F(SpmuxTest, FiniRefusedWhileARegistryHoldsARecord)
{
    lw_sh_t *ctl = open_ctl();
    EXPECT_EQ(lw_modunload("spmux"), EBUSY);
    EXPECT_TRUE(lw_modloaded("spmux"));

    // The link is persistent, so it outlives the closing of ctl and leaves its port on the pending
    // list.
    int muxid = plink(ctl);
    close_sh(ctl);
    /* The pending port alone keeps the module. */
    EXPECT_EQ(lw_modunload("spmux"), EBUSY);

    /* Nor will the instance detach. */
    EXPECT_EQ(lw_detach("spmux", 0), EBUSY);
    EXPECT_NE(lw_devinfo("spmux", 0), nullptr);

    // The stream that made the link is closed, so a second control stream undoes it by mux
    // identifier. The flag 1 asks for a persistent unlink, matching the way plink made the link.
    lw_sh_t *other = open_ctl();
    EXPECT_EQ(lw_sh_unlink(other, muxid, 1, root, nullptr), 0);
    close_sh(other);
    // The unlink must also take the port off the list, or the unload at teardown would be refused
    // just as it was above.
    EXPECT_EQ(Pending_portlstp, nullptr);
    /* The fixture's teardown unloads it now. */
}

TEST_F(SpmuxTest, TracesFollowTheDebugLevel)
{
    // One below the level used for the close: the open must print nothing at 9, while spmux_close
    // must print its trace at 10.
    spmux_debug = 9;
    lw_sh_t *ctl = open_ctl();
    EXPECT_EQ(console(), "");
    spmux_debug = 10;
    close_sh(ctl);
    std::string out = console();
    // The queue addresses differ from run to run, so only their form is checked. regex_match needs
    // the whole text to fit, so an extra line would fail the test too.
    EXPECT_TRUE(std::regex_match(out, std::regex("spmux_close: rq=0x[0-9a-f]+ wq=0x[0-9a-f]+\n")))
        << out;
    spmux_debug = 0;
}

TEST_F(SpmuxTest, DataFromBelowNeverGoesUp)
{
    lw_sh_t *ctl = open_ctl();
    tdrv::Str *drv;
    plink(ctl, &drv);
    // Counted after the link is made, so that blocks still held by the link are not taken for a
    // leak.
    size_t before = lw_mblk_outstanding();

    static const uint8_t data[64] = {1, 2, 3};
    tdrv::send_up(*drv, spmtest::block(M_DATA, data, sizeof(data)));
    // Lets queued work finish before the checks; the count could otherwise be taken while the
    // message is still in flight.
    lw_run();
    EXPECT_FALSE(lw_sh_readable(ctl));
    EXPECT_EQ(lw_mblk_outstanding(), before);
    EXPECT_EQ(console(), "");
}

TEST_F(SpmuxTest, OtherMessagesFromBelowAreFreed)
{
    lw_sh_t *ctl = open_ctl();
    tdrv::Str *drv;
    plink(ctl, &drv);
    size_t before = lw_mblk_outstanding();

    // None of these may reach the control stream: an M_ERROR or M_HANGUP passed up would put the
    // control stream's head in error or hangup because of one lower link.
    static const uint8_t flushr[1] = {FLUSHR};
    static const uint8_t err[2] = {EIO, EIO};
    static const uint8_t ctlbytes[4] = {1, 2, 3, 4};
    tdrv::send_up(*drv, spmtest::block(M_FLUSH, flushr, sizeof(flushr)));
    tdrv::send_up(*drv, spmtest::block(M_ERROR, err, sizeof(err)));
    tdrv::send_up(*drv, spmtest::block(M_HANGUP, nullptr, 0));
    tdrv::send_up(*drv, spmtest::block(M_CTL, ctlbytes, sizeof(ctlbytes)));
    lw_run();
    EXPECT_EQ(lw_mblk_outstanding(), before);
    EXPECT_FALSE(lw_sh_readable(ctl));
    /* Nothing was turned around to the driver. */
    for (const tdrv::Msg &m : drv->got)
        EXPECT_NE(m.type, M_FLUSH);
    EXPECT_EQ(console(), "");
}

/* Frames of unknown subtype or too short for their handler are discarded without harm. */
TEST_F(SpmuxTest, SlowProtocolFramesThatAreNotHandled)
{
    lw_sh_t *ctl = open_ctl();
    tdrv::Str *drv;
    plink(ctl, &drv);
    // A port that is linked but not yet in an aggregation has not been told its device here, so
    // the test fills in the name and instance that the messages print as (znd3).
    Pending_portlstp->instance = 3;
    strcpy(Pending_portlstp->devname, "znd");
    size_t before = lw_mblk_outstanding();

    // The first byte is the slow protocol subtype: 1 is LACP, 2 is the marker protocol, and 3
    // stands for one spmux does not handle.
    static const uint8_t unknown[60] = {3};
    static const uint8_t short_lacp[20] = {1};
    static const uint8_t short_marker[10] = {2};
    // A null frame gives a message with no continuation block, while a length of 0 with a frame
    // gives a block that is present but empty; the two are reported differently. The unknown
    // subtype is announced even at level 0, but a missing frame is silent at 0 and traced at 6.
    struct {
        const char *name;
        const uint8_t *frame;
        size_t len;
        int debug;
        const char *console;
    } cases[] = {
        {"unknown subtype", unknown, sizeof(unknown), 0,
         "NOTICE: trunk link: (znd3): Unknown Slow Protocol type 3\n"},
        {"no frame data", nullptr, 0, 0, ""},
        {"no frame data, traced", nullptr, 0, 6,
         "spmux_lrput: DL_UNITDATA_IND without frame data discarded\n"},
        {"empty frame", unknown, 0, 6, "spmux_lrput:(znd3): empty slow protocol frame discarded\n"},
        {"short marker", short_marker, sizeof(short_marker), 6,
         "spmux_lrput:(znd3): short slow protocol frame (type 2, 10 bytes) discarded\n"},
        {"short LACPDU on a port without LACP", short_lacp, sizeof(short_lacp), 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        spmux_debug = c.debug;
        tdrv::send_up(*drv, spmtest::unitdata_ind(c.frame, c.len));
        lw_run();
        // console() also empties the captured text, so each case is compared with its own output
        // alone.
        EXPECT_EQ(console(), c.console);
        EXPECT_EQ(lw_mblk_outstanding(), before);
    }
    spmux_debug = 0;
    EXPECT_FALSE(lw_sh_readable(ctl));
}

TEST_F(SpmuxTest, LowerStreamWithoutPortRecord)
{
    lw_sh_t *ctl = open_ctl();
    tdrv::Str *drv;
    plink(ctl, &drv);
    aggr_port_t *port = Pending_portlstp;
    // lower_wq is the write queue, and RD gives the read queue beside it, where messages from the
    // driver arrive. Without q_ptr they have no port to be handled for, and must be freed
    // silently.
    RD(port->lower_wq)->q_ptr = nullptr;
    size_t before = lw_mblk_outstanding();

    static const uint8_t lacpdu[110] = {1, 1};
    uint32_t on = 1;
    tdrv::send_up(*drv, spmtest::unitdata_ind(lacpdu, sizeof(lacpdu)));
    tdrv::send_up(*drv, spmtest::info_reply(true, AGGR_IOC_DRIVER, AGGR_IOC_SETINFO,
                                            AGGR_SET_COLL_DIST_TYPE, 40, &on, 4));
    tdrv::send_up(*drv, spmtest::info_reply(false, AGGR_IOC_DRIVER, AGGR_IOC_SETINFO,
                                            AGGR_SET_CONTROL_STREAM_TYPE, 40));
    lw_run();
    EXPECT_EQ(lw_mblk_outstanding(), before);
    EXPECT_EQ(console(), "");
    // Put back before the teardown unlinks the stream, so that the link is taken down in the state
    // in which it was made.
    RD(port->lower_wq)->q_ptr = port;
}

TEST_F(SpmuxTest, DlpiMessageTooShortForItsPrimitive)
{
    lw_sh_t *ctl = open_ctl();
    tdrv::Str *drv;
    plink(ctl, &drv);
    size_t before = lw_mblk_outstanding();
    // Two bytes cannot hold the four-byte dl_primitive that starts a DLPI message, so the length
    // has to be checked before the primitive is read.
    static const uint8_t two[2] = {0, 8};
    tdrv::send_up(*drv, spmtest::block(M_PCPROTO, two, sizeof(two)));
    lw_run();
    EXPECT_EQ(lw_mblk_outstanding(), before);
    EXPECT_FALSE(lw_sh_readable(ctl));
}

TEST_F(SpmuxTest, UpperFlushAndStrayMessages)
{
    lw_sh_t *ctl = open_ctl();
    size_t before = lw_mblk_outstanding();

    EXPECT_EQ(lw_sh_flush(ctl, FLUSHW), 0);
    lw_run();
    EXPECT_EQ(console(), "");

    static const char ctlbytes[8] = {0};
    // Sent as the control part, these bytes become an M_PROTO message, type 1, and with RS_HIPRI
    // an M_PCPROTO, type 131. The flush before them must pass without a warning.
    struct strbuf sb = {sizeof(ctlbytes), sizeof(ctlbytes), (char *)ctlbytes};
    EXPECT_EQ(lw_sh_putmsg(ctl, &sb, nullptr, 0, 0, nullptr), 0);
    EXPECT_EQ(lw_sh_putmsg(ctl, &sb, nullptr, RS_HIPRI, 0, nullptr), 0);
    lw_run();
    std::string out = console();
    EXPECT_TRUE(std::regex_match(
        out, std::regex("WARNING: spmux_uwput: wq=0x[0-9a-f]+ message of type 1 not handled!\n"
                        "WARNING: spmux_uwput: wq=0x[0-9a-f]+ message of type 131 not handled!\n")))
        << out;
    EXPECT_EQ(lw_mblk_outstanding(), before);
    EXPECT_FALSE(lw_sh_readable(ctl));
}

/* Driver information replies that only leave a trace or a warning. */
TEST_F(SpmuxTest, InformationRepliesReportedOrDropped)
{
    lw_sh_t *ctl = open_ctl();
    tdrv::Str *drv;
    plink(ctl, &drv);
    aggr_port_t *port = Pending_portlstp;
    port->instance = 2;
    strcpy(port->devname, "znd");
    size_t before = lw_mblk_outstanding();

    // Replies are sent without a payload, so the offset is just a header field: 40 is accepted for
    // a setting, while 44 is reported as a bad size. The foreign ioctl 0x1234 appears in decimal,
    // as 4660.
    struct {
        const char *name;
        bool ack;
        int cmd;
        uint32_t hcmd;
        uint16_t type;
        uint32_t offset;
        const char *console;
    } cases[] = {
        {"head refused", false, AGGR_IOC_DRIVER, AGGR_IOC_SETINFO, AGGR_SET_HEAD_TYPE, 40,
         "WARNING: trunk link (znd2): AGGR_SET_HEAD_TYPE failed!\n"},
        {"head acknowledged", true, AGGR_IOC_DRIVER, AGGR_IOC_SETINFO, AGGR_SET_HEAD_TYPE, 40, ""},
        {"version refused", false, AGGR_IOC_DRIVER, AGGR_IOC_SETINFO, AGGR_SET_VERSION_TYPE, 40,
         "WARNING: trunk link (znd2): Linkweave Version incompatible with device driver. "
         "Please apply patches\n"},
        {"version acknowledged", true, AGGR_IOC_DRIVER, AGGR_IOC_SETINFO, AGGR_SET_VERSION_TYPE, 40,
         ""},
        {"another ioctl", true, 0x1234, AGGR_IOC_SETINFO, AGGR_SET_HEAD_TYPE, 40,
         "spmux_lrput: unsupported IOCTL cmd (4660) != AGGR_IOC_DRIVER\n"},
        {"setting with a bad offset", false, AGGR_IOC_DRIVER, AGGR_IOC_SETINFO, AGGR_SET_HEAD_TYPE,
         44, "WARNING: spmux_lrput: AGGR_IOC_SETINFO size=44\n"},
        {"query with a bad offset", true, AGGR_IOC_DRIVER, AGGR_IOC_GETINFO,
         AGGR_GET_HASH_PORT_TYPE, 0, "WARNING: spmux_lrput: AGGR_IOC_GETINFO size=0\n"},
        {"bad header command", false, AGGR_IOC_DRIVER, 18, AGGR_SET_HEAD_TYPE, 40,
         "spmux_lrput: bad ioctl=18\n"},
        {"control stream reply on a member", true, AGGR_IOC_DRIVER, AGGR_IOC_SETINFO,
         AGGR_SET_CONTROL_STREAM_TYPE, 40,
         "spmux_lrput: AGGR_SET_CONTROL_STREAM_TYPE ioctl returned on PPA 2\n"},
        {"unknown type", false, AGGR_IOC_DRIVER, AGGR_IOC_SETINFO, 99, 40, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tdrv::send_up(*drv, spmtest::info_reply(c.ack, c.cmd, c.hcmd, c.type, c.offset));
        lw_run();
        EXPECT_EQ(console(), c.console);
        EXPECT_EQ(lw_mblk_outstanding(), before);
        // No request is waiting for these replies, so none of them may leave the gate taken.
        EXPECT_EQ(ioc_info.ioc_busy, 0);
    }
    EXPECT_FALSE(lw_sh_readable(ctl));
}

TEST_F(SpmuxTest, CollectorDistributorStateFromTheDriver)
{
    lw_sh_t *ctl = open_ctl();
    tdrv::Str *drv;
    plink(ctl, &drv);
    aggr_port_t *port = Pending_portlstp;
    port->instance = 1;
    strcpy(port->devname, "znd");
    // High enough for the ENABLED and DISABLED lines, which are checked along with the field.
    spmux_debug = 9;

    uint32_t on = 1, off = 0;
    tdrv::send_up(*drv, spmtest::info_reply(true, AGGR_IOC_DRIVER, AGGR_IOC_SETINFO,
                                            AGGR_SET_COLL_DIST_TYPE, 40, &on, 4));
    lw_run();
    EXPECT_EQ(port->coll_dist, 1);
    EXPECT_EQ(console(), "trunk link (znd1): ENABLED\n");

    /* A refusal still carries the state the driver kept. */
    tdrv::send_up(*drv, spmtest::info_reply(false, AGGR_IOC_DRIVER, AGGR_IOC_SETINFO,
                                            AGGR_SET_COLL_DIST_TYPE, 40, &off, 4));
    lw_run();
    EXPECT_EQ(port->coll_dist, 0);
    EXPECT_EQ(console(), "trunk link (znd1): DISABLED\n");

    /* A reply without its payload word changes nothing. */
    port->coll_dist = 5;
    // The port is preset to 5, which is neither state, so a write of 0 or 1 by mistake would show.
    // This reply has a header but a payload length of 0.
    tdrv::send_up(*drv, spmtest::info_reply(true, AGGR_IOC_DRIVER, AGGR_IOC_SETINFO,
                                            AGGR_SET_COLL_DIST_TYPE, 40));
    lw_run();
    EXPECT_EQ(port->coll_dist, 5);
    EXPECT_EQ(console(), "");
    spmux_debug = 0;
}

TEST_F(SpmuxTest, PolicyFromTheDriverGoesToTheAggregation)
{
    lw_sh_t *ctl = open_ctl();
    tdrv::Str *drv;
    plink(ctl, &drv);
    aggr_port_t *port = Pending_portlstp;
    // A stand-alone record on the stack, zeroed but for its lock and policy. It starts with policy
    // 2, so that the driver's answer of 1 shows as a change.
    aggregator ag;
    memset((void *)&ag, 0, sizeof(ag));
    mutex_init(&ag.aggr_lock, nullptr, MUTEX_DRIVER, nullptr);
    ag.policy = 2;
    port->aggr = &ag;

    uint32_t applied = 1;
    tdrv::send_up(*drv, spmtest::info_reply(true, AGGR_IOC_DRIVER, AGGR_IOC_SETINFO,
                                            AGGR_SET_POLICY_TYPE, 40, &applied, 4));
    lw_run();
    EXPECT_EQ(ag.policy, 1);
    // The port must let go of the record before its lock is destroyed and the function returns,
    // since the link lives on until teardown. It also sets up the next case, a port with no
    // aggregation.
    port->aggr = nullptr;
    mutex_destroy(&ag.aggr_lock);

    /* Without an aggregation the reply is dropped. */
    tdrv::send_up(*drv, spmtest::info_reply(true, AGGR_IOC_DRIVER, AGGR_IOC_SETINFO,
                                            AGGR_SET_POLICY_TYPE, 40, &applied, 4));
    lw_run();
    EXPECT_EQ(console(), "");
}

TEST_F(SpmuxTest, SharedHelpers)
{
    // Bytes below 16 print as a single digit: 0x0a gives a, and 0x01 gives 1.
    static const uint8_t mac[6] = {0x00, 0x0a, 0xff, 0x10, 0x01, 0xc2};
    EXPECT_STREQ(ether_print(mac), "0:a:ff:10:1:c2");
    // The caller supplies this buffer, unlike with ether_print. The broadcast address gives the
    // longest text, 17 characters and the terminator, which must fit.
    char buf[ETHER_PRINT_LEN];
    EXPECT_STREQ(ether_sprint(etherbroadcastaddr, buf), "ff:ff:ff:ff:ff:ff");

    // Commands run from 1 to 11 with a gap at 6. The gap, and 0 and 12 just outside the range,
    // must give the unknown text.
    struct {
        int32_t cmd;
        const char *name;
    } names[] = {
        {1, "AGGR_IOC_SETAGGR"},        {2, "AGGR_IOC_ADDAGGR"},
        {3, "AGGR_IOC_REMAGGR"},        {4, "AGGR_IOC_MODAGGR"},
        {5, "AGGR_IOC_SETUNAGGR"},      {6, "<unknown aggr command>"},
        {7, "AGGR_IOC_CONTROL_STREAM"}, {8, "AGGR_IOC_GETCONF"},
        {9, "AGGR_IOC_GETLACP"},        {10, "AGGR_IOC_GETHASH"},
        {11, "AGGR_IOC_GETPOLICYARR"},  {0, "<unknown aggr command>"},
        {12, "<unknown aggr command>"},
    };
    for (const auto &n : names)
        EXPECT_STREQ(aggr_cmd_str(n.cmd), n.name) << n.cmd;
}

} // namespace
