/*
 * aggcfg's DLPI routines against a driver: the scriptable test driver tdrv
 * in a machine of the test's own process, reached through the user-level
 * calls as the command reaches any driver.  What the routines rely on of the
 * stream head is seen here: M_PCPROTO read back as RS_HIPRI, M_PROTO as
 * ordinary, a data part left behind as MOREDATA.
 */
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include <lw/kernel.h>
#include <sys/dlpi.h>
#include <sys/stream.h>
#include <fcntl.h>
#include <lwinproc.h>
#include <lwuser.h>

#include "aggcfg.h"
#include "aggcfg_child.h"
#include "dlcommon.h"
#include "harness/tdrv.h"

namespace
{

// Runs aggcfg's DLPI request and acknowledgement routines over a real stream to the tdrv module,
// in a machine started afresh for each test. A test sends a request on fd, reads the reply with
// the matching reader, and then looks in tdrv::last() for what the driver received. Where the
// driver's own reply will not do, answer() installs a script that takes over one primitive, with
// prim_msg() building the replacement. Calls expected to end the command, or whose printed text
// matters, go through run_child, which gives back the exit status and both output streams.
class AggcfgDlpiDriver : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::string err;

        // Each step needs the one before it: the module loads into a running machine, the attach
        // needs the module, and the open needs the attached device. A failed ASSERT leaves SetUp
        // at once and the test body does not run.
        ASSERT_EQ(lw_inproc_start("arch sparc\nmodules\n", &err), 0) << err;
        tdrv::reset();
        ASSERT_EQ(lw_modload(&tdrv_module), 0);
        ASSERT_EQ(lw_attach("tdrv", 0), 0);
        cmdname = "aggcfg";
        // With these three at zero an unexpected acknowledgement is loud: the reader prints it and
        // exits.
        Cflag = Dflag = ppa_use = 0;
        fd = lw_open("/dev/tdrv", O_RDWR);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override
    {
        Cflag = Dflag = ppa_use = 0;
        lw_inproc_new_process();
        // From here SetUp is undone in reverse: detach, then unload, then stop the machine.
        tdrv::reset();
        EXPECT_EQ(lw_detach("tdrv", 0), 0);
        EXPECT_EQ(lw_modunload("tdrv"), 0);
        EXPECT_EQ(lw_inproc_stop(), 0) << "the kernel found leaks";
    }

    /* The next primitive of the kind is answered with what make() builds. */
    static void answer(uint32_t prim, std::function<mblk_t *()> make)
    {
        // prim and make are captured by value because the script runs after answer() has returned,
        // when references to its parameters would dangle.
        tdrv::set_script([prim, make](tdrv::Str &s, mblk_t *mp) {
            // The bytes of the first block are wrapped in a Msg only to use its prim(). For any
            // other primitive the script returns false with the message neither freed nor changed.
            if (tdrv::Msg{mp->b_datap->db_type, std::vector<uint8_t>(mp->b_rptr, mp->b_wptr), {}}
                    .prim() != prim)
                return false;
            // The reply is a new message from make(), so the request is not reused and has to be
            // freed here.
            freemsg(mp);
            tdrv::reply(s, make());
            return true;
        });
    }

    /* A control part of len bytes, its first word prim, as type. */
    static mblk_t *prim_msg(uint32_t prim, size_t len, uint8_t type)
    {
        mblk_t *mp = allocb(len, BPRI_HI);

        memset(mp->b_wptr, 0, len);
        // A two-byte message has no room for the primitive: copying four bytes would run past len,
        // so such a message stays all zero.
        if (len >= sizeof(prim))
            memcpy(mp->b_wptr, &prim, sizeof(prim));
        mp->b_wptr += len;
        // allocb hands out an M_DATA block; without this type the reader would find a data part
        // and no control part.
        mp->b_datap->db_type = type;
        return mp;
    }

    int fd = -1;
};

TEST_F(AggcfgDlpiDriver, AttachAcknowledged)
{
    alignas(4) char buf[DLCTLMAX];

    dlattachreq(fd, 2);
    EXPECT_EQ(dlokack(fd, buf), 0);
    ASSERT_NE(tdrv::last(), nullptr);
    // The driver's own record shows that the PPA arrived, which the acknowledgement alone would
    // not prove.
    EXPECT_EQ(tdrv::last()->ppa, 2);
    ASSERT_EQ(tdrv::last()->got.size(), 1u);
    EXPECT_EQ(tdrv::last()->got[0].type, M_PROTO);
    EXPECT_EQ(tdrv::last()->got[0].prim(), static_cast<uint32_t>(DL_ATTACH_REQ));
}

/* PPA 9 is not one of tdrv's: the attach is refused with DL_ERROR_ACK. */
TEST_F(AggcfgDlpiDriver, RefusedAttachQuietAndLoud)
{
    // With all three set, dlokack returns 1 for the DL_ERROR_ACK and prints nothing; the "1" in
    // r.out is the child's own printf of that value.
    Cflag = Dflag = ppa_use = 1;
    child_result r = run_child([this] {
        alignas(4) char buf[DLCTLMAX];
        dlattachreq(fd, 9);
        printf("%d", dlokack(fd, buf));
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "1");
    EXPECT_EQ(r.err, "");

    // Clearing ppa_use alone makes the mismatch loud again, although Cflag and Dflag are still 1.
    ppa_use = 0;
    r = run_child([this] {
        alignas(4) char buf[DLCTLMAX];
        dlattachreq(fd, 9);
        dlokack(fd, buf);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "DL_ERROR_ACK:  error_primitive DL_ATTACH_REQ errno DL_BADPPA unix_errno 0\n");
    EXPECT_EQ(r.err, "expected DL_OK_ACK got DL_ERROR_ACK\n");
}

TEST_F(AggcfgDlpiDriver, InfoAcknowledgedAndShown)
{
    alignas(4) char buf[DLCTLMAX];

    dlinforeq(fd);
    ASSERT_EQ(tdrv::last()->got.size(), 1u);
    EXPECT_EQ(tdrv::last()->got[0].type, M_PCPROTO);
    ASSERT_EQ(dlinfoack(fd, buf), 0);

    child_result r = run_child([&] { printdlprim(buf); });
    EXPECT_EQ(r.status, 0) << r.err;
    // rfind with position 0 can match only at the start, so this is a prefix test; the later
    // fields are searched for one by one.
    EXPECT_EQ(r.out.rfind("DL_INFO_ACK:  max_sdu 1500 min_sdu 0\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(" mac_type DL_ETHER "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("provider_style DL_STYLE2 "), std::string::npos) << r.out;
}

TEST_F(AggcfgDlpiDriver, InfoAcknowledgementOneByteShort)
{
    // A full dl_info_ack_t is 19 words, 76 bytes, so 75 is the longest length that must still be
    // refused.
    answer(DL_INFO_REQ, [] { return prim_msg(DL_INFO_ACK, 75, M_PCPROTO); });
    child_result r = run_child([this] {
        alignas(4) char buf[DLCTLMAX];
        dlinforeq(fd);
        dlinfoack(fd, buf);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "dlinfoack:  response ctl.len too short:  75\n");
}

TEST_F(AggcfgDlpiDriver, NotifyAcknowledgedAtEitherPriority)
{
    alignas(4) char buf[DLCTLMAX];
    uint32_t notes;

    dlnotifyreq(fd, DL_NOTE_LINK_UP | DL_NOTE_LINK_DOWN, 0);
    ASSERT_EQ(dlnotifyack(fd, buf), 0);
    memcpy(&notes, buf + offsetof(dl_notify_ack_t, dl_notifications), sizeof(notes));
    EXPECT_EQ(notes, static_cast<uint32_t>(DL_NOTE_LINK_UP | DL_NOTE_LINK_DOWN));

    answer(DL_NOTIFY_REQ, [] {
        mblk_t *mp = tdrv::notify_ack(DL_NOTE_SPEED);
        // Retyped to M_PROTO, the acknowledgement is read back without RS_HIPRI, and dlnotifyack
        // has to accept it all the same.
        mp->b_datap->db_type = M_PROTO;
        return mp;
    });
    dlnotifyreq(fd, DL_NOTE_SPEED, 0);
    ASSERT_EQ(dlnotifyack(fd, buf), 0);
    memcpy(&notes, buf + offsetof(dl_notify_ack_t, dl_notifications), sizeof(notes));
    EXPECT_EQ(notes, static_cast<uint32_t>(DL_NOTE_SPEED));
}

TEST_F(AggcfgDlpiDriver, AcknowledgementsThatCannotBeRead)
{
    struct {
        const char *what;
        std::function<mblk_t *()> make;
        const char *message;
    } cases[] = {
        {"two control bytes", [] { return prim_msg(DL_OK_ACK, 2, M_PCPROTO); },
         "getmsg:  control portion length < sizeof (long):  2\n"},
        {"a data part",
         [] {
             mblk_t *mp = prim_msg(DL_OK_ACK, sizeof(dl_ok_ack_t), M_PCPROTO);
             mblk_t *data = allocb(4, BPRI_HI);
             memset(data->b_wptr, 'd', 4);
             data->b_wptr += 4;
             // Linked through b_cont, the block becomes the data part of the same message, not a
             // second message.
             mp->b_cont = data;
             return mp;
         },
         "dlokack:  MOREDATA\n"},
        {"an ordinary DL_OK_ACK", [] { return prim_msg(DL_OK_ACK, sizeof(dl_ok_ack_t), M_PROTO); },
         "dlokack:  DL_OK_ACK was not M_PCPROTO\n"},
    };

    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        answer(DL_ATTACH_REQ, c.make);
        child_result r = run_child([this] {
            alignas(4) char buf[DLCTLMAX];
            dlattachreq(fd, 0);
            dlokack(fd, buf);
        });
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(AggcfgDlpiDriver, BindAcknowledged)
{
    alignas(4) char buf[DLCTLMAX];
    uint32_t sap;
    uint16_t mode;

    // tdrv is a DL_STYLE2 provider, so a PPA has to be attached before the bind.
    dlattachreq(fd, 0);
    ASSERT_EQ(dlokack(fd, buf), 0);
    dlbindreq(fd, 0x8809, 0, DL_CLDLS, 0, 0);
    ASSERT_EQ(dlbindack(fd, buf), 0);
    memcpy(&sap, buf + offsetof(dl_bind_ack_t, dl_sap), sizeof(sap));
    EXPECT_EQ(sap, 0x8809u);

    // The attach request was recorded first, so the bind request is the last entry.
    const tdrv::Msg &req = tdrv::last()->got.back();
    ASSERT_EQ(req.ctl.size(), sizeof(dl_bind_req_t));
    memcpy(&mode, &req.ctl[offsetof(dl_bind_req_t, dl_service_mode)], sizeof(mode));
    EXPECT_EQ(mode, DL_CLDLS);
    EXPECT_EQ(tdrv::last()->sap, 0x8809u);
}

} // namespace
