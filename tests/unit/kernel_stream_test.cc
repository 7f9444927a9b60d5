// Stream heads: clone and non-clone opens, I_STR ioctls, putmsg/getmsg.
#include "harness.h"
#include "tdrv.h"

#include <cstring>

#include <sys/dlpi.h>
#include <sys/ddi.h>
#include <sys/strsun.h>

namespace
{

// Checks the stream head from the caller's side: opens and minors, I_STR ioctls, putmsg, getmsg
// and hangup. tdrv stands at the other end. A test either installs a script that gets the messages
// coming down and answers or withholds them, or sends messages up itself with tdrv::send_up, and
// then compares what the caller received. Time passes on the virtual clock, and a wait that
// nothing can end is reported as EDEADLK, so no test depends on real time.
class StreamTest : public lwt::Kernel
{
  protected:
    void SetUp() override
    {
        lwt::Kernel::SetUp();
        ASSERT_EQ(0, lwt::load_attach(&tdrv_module));
    }
};

TEST_F(StreamTest, CloneOpensGetTheirOwnMinorsAndFreedOnesAreReused)
{
    lwt::Stream a, b, c;
    ASSERT_EQ(0, a.open("/dev/tdrv"));
    ASSERT_EQ(0, b.open("/dev/tdrv"));
    ASSERT_EQ(0, c.open("tdrv"));
    EXPECT_EQ(1u, a.minor());
    EXPECT_EQ(2u, b.minor());
    EXPECT_EQ(3u, c.minor());
    ASSERT_EQ(0, b.close());
    lwt::Stream d;
    ASSERT_EQ(0, d.open("/dev/tdrv"));
    // The minor b gave back is handed out again, rather than 4.
    EXPECT_EQ(2u, d.minor());
    // Clone opens share nothing, so the driver's open ran for each of the four.
    EXPECT_EQ(4, tdrv::opens());
}

TEST_F(StreamTest, NonCloneOpenOfAnOpenDeviceSharesItsStream)
{
    lwt::Stream a, b;
    ASSERT_EQ(0, a.open("/dev/tdrv0"));
    ASSERT_EQ(0, b.open("/dev/tdrv0"));
    // Both descriptors have one stream head, so the driver saw a single open and is closed only
    // with the last descriptor.
    EXPECT_EQ(a.sh(), b.sh());
    EXPECT_EQ(1, tdrv::opens());
    ASSERT_EQ(0, a.close());
    EXPECT_EQ(0, tdrv::last()->closed) << "the other descriptor still holds the stream";
    ASSERT_EQ(0, b.close());
    EXPECT_EQ(1, tdrv::last()->closed);
}

TEST_F(StreamTest, OpenOfAMissingNodeFails)
{
    lwt::Stream s;
    EXPECT_EQ(ENOENT, s.open("/dev/nothere"));
}

TEST_F(StreamTest, AnInjectedNoSleepFailureReachesTheOpener)
{
    lwt::Stream s;
    // One failure is planned: it hits the first open, and the second shows that the failed one
    // left nothing in the way.
    lwt::fail_kmem(1);
    EXPECT_EQ(ENOMEM, s.open("/dev/tdrv"));
    EXPECT_EQ(0, s.open("/dev/tdrv"));
}

TEST_F(StreamTest, IoctlRefusedWithAnErrnoGivesThatErrno)
{
    // The script returns true for a message it has taken over and false for one it leaves alone.
    // Once it returns true, the answer is its own business.
    tdrv::set_script([](tdrv::Str &s, mblk_t *mp) {
        if (mp->b_datap->db_type != M_IOCTL)
            return false;
        tdrv::reply(s, tdrv::ioc_nak(mp, EPERM));
        return true;
    });
    lwt::Stream s;
    ASSERT_EQ(0, s.open("/dev/tdrv"));
    char buf[16] = "request";
    // Set to -1 so that the 0 checked below must have been written by the ioctl.
    int rlen = -1;
    EXPECT_EQ(EPERM, s.ioctl(0x1234, buf, 8, sizeof buf, &rlen));
    EXPECT_EQ(0, rlen);
}

TEST_F(StreamTest, IoctlCarriesCallerCredentialsAndDataBothWays)
{
    // Both start at the opposite of what is expected, so the checks fail if the script never runs.
    bool priv = true;
    uid_t uid = 0;
    std::string got;
    tdrv::set_script([&](tdrv::Str &s, mblk_t *mp) {
        if (mp->b_datap->db_type != M_IOCTL)
            return false;
        struct iocblk *ioc = reinterpret_cast<struct iocblk *>(mp->b_rptr);
        priv = drv_priv(ioc->ioc_cr) == 0;
        uid = crgetuid(ioc->ioc_cr);
        // Taken by ioc_count, not up to a null byte, because the null is part of the data sent.
        got.assign(reinterpret_cast<char *>(mp->b_cont->b_rptr), ioc->ioc_count);
        tdrv::reply(s, tdrv::ioc_ack(mp, "answer!", 8, 7));
        return true;
    });
    lwt::Stream s;
    ASSERT_EQ(0, s.open("/dev/tdrv", lwt::user_cred(1234)));
    char buf[32] = "question";
    int rlen = 0, rval = 0;
    // Sends 9 bytes, the 8 letters and their null, and offers the whole buffer for the answer. The
    // answer's 8 bytes overwrite the question in place, and the 7 given to ioc_ack comes back in
    // rval.
    ASSERT_EQ(0, s.ioctl(0x1234, buf, 9, sizeof buf, &rlen, INFTIM, nullptr, &rval));
    EXPECT_FALSE(priv);
    EXPECT_EQ(1234u, uid);
    EXPECT_EQ(std::string("question", 9), got);
    EXPECT_EQ(8, rlen);
    EXPECT_STREQ("answer!", buf);
    EXPECT_EQ(7, rval);
}

TEST_F(StreamTest, ReplyLongerThanTheRoomIsCutToTheRoom)
{
    tdrv::set_script([](tdrv::Str &s, mblk_t *mp) {
        if (mp->b_datap->db_type != M_IOCTL)
            return false;
        tdrv::reply(s, tdrv::ioc_ack(mp, "0123456789", 10));
        return true;
    });
    lwt::Stream s;
    ASSERT_EQ(0, s.open("/dev/tdrv"));
    char buf[8] = {};
    int rlen = 0;
    // Sends nothing and offers 4 bytes of an 8-byte buffer. Of the 10 answered, "0123" arrives,
    // and buf[4] would show a write beyond the room.
    ASSERT_EQ(0, s.ioctl(1, buf, 0, 4, &rlen));
    EXPECT_EQ(4, rlen);
    EXPECT_EQ(0, std::memcmp(buf, "0123", 4));
    EXPECT_EQ(0, buf[4]);
}

TEST_F(StreamTest, IoctlTimesOutOnTheVirtualClockAndALateAnswerIsDropped)
{
    std::vector<mblk_t *> held;
    tdrv::set_script([&](tdrv::Str &, mblk_t *mp) {
        if (mp->b_datap->db_type != M_IOCTL)
            return false;
        // The script keeps the request, so the ioctl stays unanswered until the test replies.
        held.push_back(mp);
        return true;
    });
    lwt::Stream s;
    ASSERT_EQ(0, s.open("/dev/tdrv"));
    // Issued asynchronously, so that the test can move the clock while the ioctl waits.
    lwt::AsyncIoctl ioc(s, 0x42, nullptr, 0, 2);
    lwt::advance(199);
    EXPECT_FALSE(ioc.done()) << "2 seconds are 200 ticks";
    lwt::advance(1);
    ASSERT_TRUE(ioc.done());
    EXPECT_EQ(ETIME, ioc.result());
    ASSERT_EQ(1u, held.size());
    // The caller has already been given ETIME, so nobody waits for this answer and the stream head
    // has to free it.
    tdrv::reply(*tdrv::last(), tdrv::ioc_ack(held[0], nullptr, 0));
    EXPECT_EQ(0u, lw_mblk_outstanding()) << "the late answer is freed";
}

TEST_F(StreamTest, OneIoctlAtATimeTheSecondWaitsForTheFirstAnswer)
{
    std::vector<mblk_t *> held;
    tdrv::set_script([&](tdrv::Str &, mblk_t *mp) {
        if (mp->b_datap->db_type != M_IOCTL)
            return false;
        held.push_back(mp);
        return true;
    });
    lwt::Stream s;
    ASSERT_EQ(0, s.open("/dev/tdrv"));
    lwt::AsyncIoctl first(s, 1, nullptr, 0);
    lwt::AsyncIoctl second(s, 2, nullptr, 0);
    ASSERT_EQ(1u, held.size()) << "the second ioctl must not reach the driver yet";
    tdrv::reply(*tdrv::last(), tdrv::ioc_nak(held[0], EIO));
    EXPECT_EQ(EIO, first.result());
    // The answer to the first ioctl let the second one through to the driver, where it waits in
    // turn.
    ASSERT_EQ(2u, held.size());
    EXPECT_FALSE(second.done());
    tdrv::reply(*tdrv::last(), tdrv::ioc_ack(held[1], "ok", 2));
    std::vector<uint8_t> out;
    EXPECT_EQ(0, second.result(&out));
    EXPECT_EQ(2u, out.size());
}

TEST_F(StreamTest, BlockingIoctlThatCanNeverBeAnsweredFailsInsteadOfHanging)
{
    // With no answer from the driver and no timeout on the ioctl, nothing can ever end the wait.
    tdrv::config().auto_answer = false;
    lwt::Stream s;
    ASSERT_EQ(0, s.open("/dev/tdrv"));
    // Announced before the call, so that the one stuck wait counts as expected.
    lwt::expect_stuck(1);
    EXPECT_EQ(EDEADLK, s.ioctl(1, nullptr, 0, 0));
    EXPECT_EQ(1, lwt::stuck_count());
}

TEST_F(StreamTest, PutmsgBuildsProtoAndDataBlocks)
{
    lwt::Stream s;
    ASSERT_EQ(0, s.open("/dev/tdrv"));
    dl_unitdata_req_t req = {};
    req.dl_primitive = DL_UNITDATA_REQ;
    ASSERT_EQ(0, s.putmsg(&req, sizeof req, "frame", 5));
    ASSERT_EQ(0, s.putmsg(nullptr, -1, "raw", 3));
    dl_info_req_t info = {DL_INFO_REQ};
    ASSERT_EQ(0, s.putmsg(&info, sizeof info, nullptr, -1, RS_HIPRI));
    EXPECT_EQ(EINVAL, s.putmsg(nullptr, -1, "x", 1, RS_HIPRI))
        << "high priority needs a control part";
    auto &got = tdrv::last()->got;
    // Three, not four: the refused putmsg never reached the driver. This is asserted because the
    // entries are indexed below.
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ(M_PROTO, got[0].type);
    EXPECT_EQ((uint32_t)DL_UNITDATA_REQ, got[0].prim());
    EXPECT_EQ(std::vector<uint8_t>({'f', 'r', 'a', 'm', 'e'}), got[0].data);
    EXPECT_EQ(M_DATA, got[1].type);
    EXPECT_EQ(M_PCPROTO, got[2].type);
}

TEST_F(StreamTest, GetmsgReportsHighPriorityAndLeavesWhatDoesNotFit)
{
    lwt::Stream s;
    ASSERT_EQ(0, s.open("/dev/tdrv"));
    tdrv::Str &d = *tdrv::last();
    uint8_t dst[6] = {1, 2, 3, 4, 5, 6}, src[6] = {7, 8, 9, 10, 11, 12};
    tdrv::send_up(d, tdrv::unitdata_ind(dst, src, 0x8809, "0123456789", 10));
    tdrv::send_up(d, tdrv::ok_ack(DL_BIND_REQ));

    /* The acknowledgement is high priority: it is read first, and alone with RS_HIPRI. */
    lwt::Msg m = s.getmsg(RS_HIPRI);
    ASSERT_EQ(0, m.rc);
    EXPECT_EQ(RS_HIPRI, m.flags);
    EXPECT_EQ((uint32_t)DL_OK_ACK, m.prim());
    EXPECT_FALSE(m.has_data);
    // The data message is still waiting, but a read with RS_HIPRI passes over it.
    EXPECT_EQ(EAGAIN, s.getmsg(RS_HIPRI).rc);

    /* 4 bytes of control and 3 of data: the rest stays for the next getmsg. */
    m = s.getmsg(0, 4, 3);
    ASSERT_EQ(0, m.rc);
    EXPECT_EQ(0, m.flags);
    EXPECT_EQ(MORECTL | MOREDATA, m.more);
    EXPECT_EQ((uint32_t)DL_UNITDATA_IND, m.prim());
    EXPECT_EQ(std::vector<uint8_t>({'0', '1', '2'}), m.data);
    m = s.getmsg(0, 8192, 100);
    ASSERT_EQ(0, m.rc);
    EXPECT_EQ(0, m.more);
    // The control part has 16 bytes behind the fixed header; the 4 already read are missing from
    // its front.
    EXPECT_EQ(DL_UNITDATA_IND_SIZE + 16 - 4, m.ctl.size());
    EXPECT_EQ(std::vector<uint8_t>({'3', '4', '5', '6', '7', '8', '9'}), m.data);
    EXPECT_EQ(EAGAIN, s.getmsg().rc);
}

TEST_F(StreamTest, GetmsgOfDataWithoutControlSaysNoControlPart)
{
    lwt::Stream s;
    ASSERT_EQ(0, s.open("/dev/tdrv"));
    // allocb gives an M_DATA block, so this message has no control part at all.
    mblk_t *mp = allocb(3, BPRI_MED);
    std::memcpy(mp->b_wptr, "abc", 3);
    mp->b_wptr += 3;
    tdrv::send_up(*tdrv::last(), mp);
    lwt::Msg m = s.getmsg();
    ASSERT_EQ(0, m.rc);
    EXPECT_FALSE(m.has_ctl);
    EXPECT_TRUE(m.has_data);
    EXPECT_EQ(3u, m.data.size());
}

TEST_F(StreamTest, BlockingGetmsgOnAQuietStreamFailsInsteadOfHanging)
{
    lwt::Stream s;
    ASSERT_EQ(0, s.open("/dev/tdrv"));
    lwt::expect_stuck(1);
    // The last argument asks for a blocking read; with nothing queued and nobody to send, it ends
    // in EDEADLK.
    EXPECT_EQ(EDEADLK, s.getmsg(0, 8192, 8192, false).rc);
}

TEST_F(StreamTest, HangupEndsReadsAndRefusesWrites)
{
    lwt::Stream s;
    ASSERT_EQ(0, s.open("/dev/tdrv"));
    mblk_t *mp = allocb(0, BPRI_HI);
    mp->b_datap->db_type = M_HANGUP;
    tdrv::send_up(*tdrv::last(), mp);
    // A blocking read as well, yet it returns at once: after a hangup the result is 0 with both
    // parts empty, not an error.
    lwt::Msg m = s.getmsg(0, 16, 16, false);
    EXPECT_EQ(0, m.rc);
    EXPECT_TRUE(m.ctl.empty() && m.data.empty());
    EXPECT_EQ(ENXIO, s.putmsg(nullptr, -1, "x", 1));
}

} // namespace
