// Multiplexor links: I_LINK/I_PLINK, their undoing, and kernel streams.
#include "harness.h"
#include "tdrv.h"
#include "tmux.h"

#include <sys/kstr.h>
#include <sys/sunddi.h>

namespace
{

// Checks what happens to a stream while it is linked beneath the tmux multiplexor and after the
// link is undone. The tests open a control stream on /dev/tmux and lower streams on /dev/tdrv,
// link them with link() or plink(), and undo the link by its muxid, by MUXID_ALL or by closing the
// control stream. Results are read from two sides: return values at the stream heads, and what the
// drivers recorded in tmux::state() and tdrv::last(). Both drivers are attached after the base
// SetUp, before a test opens its first stream.
class LinkTest : public lwt::Kernel
{
  protected:
    void SetUp() override
    {
        lwt::Kernel::SetUp();
        ASSERT_EQ(0, lwt::load_attach(&tdrv_module));
        ASSERT_EQ(0, lwt::load_attach(&tmux_module));
    }
};

TEST_F(LinkTest, PersistentLinkOutlivesItsDescriptorsAndAnotherControlStreamUndoesIt)
{
    // Declared outside the block because it must outlive both descriptors: it is all that is left
    // to name the link by.
    int muxid = 0;
    {
        lwt::Stream ctl, lower;
        ASSERT_EQ(0, ctl.open("/dev/tmux"));
        ASSERT_EQ(0, lower.open("/dev/tdrv"));
        ASSERT_EQ(0, ctl.plink(lower, &muxid));
        EXPECT_TRUE(lw_sh_linked(lower.sh()));
        // Asserted, not just expected, since the next lines index links[0].
        ASSERT_EQ(1u, tmux::state().links.size());
        EXPECT_EQ(muxid, tmux::state().links[0].l_index);
        EXPECT_EQ(nullptr, tmux::state().links[0].l_qtop) << "a persistent link has no top queue";
    } /* both descriptors closed */
    EXPECT_EQ(0, tdrv::last()->closed) << "the link holds the lower stream";
    EXPECT_EQ(1u, tmux::state().links.size());

    lwt::Stream other;
    ASSERT_EQ(0, other.open("/dev/tmux"));
    // The link was made through ctl, which is closed. Undoing it drops the last hold on the lower
    // stream, so tdrv's close has run by the time this returns.
    ASSERT_EQ(0, other.punlink(muxid));
    EXPECT_TRUE(tmux::state().links.empty());
    EXPECT_EQ(1, tdrv::last()->closed) << "nobody holds the lower stream any more";
    EXPECT_EQ(EINVAL, other.punlink(muxid)) << "already undone";
}

TEST_F(LinkTest, ClosingAControlStreamUnlinksItsLinksWhateverTheDriverSays)
{
    lwt::Stream ctl, lower;
    ASSERT_EQ(0, ctl.open("/dev/tmux"));
    ASSERT_EQ(0, lower.open("/dev/tdrv"));
    int muxid = 0;
    ASSERT_EQ(0, ctl.link(lower, &muxid));
    // The test does not reset this before ctl.close(), so the close has to succeed in spite of it.
    tmux::state().unlink_error = EBUSY;
    ASSERT_EQ(EBUSY, ctl.unlink(muxid)) << "an explicit unlink the driver refuses stays linked";
    EXPECT_TRUE(lw_sh_linked(lower.sh()));
    ASSERT_EQ(0, ctl.close());
    EXPECT_FALSE(lw_sh_linked(lower.sh()));
    auto &cmds = tmux::state().ioctls;
    // The first I_UNLINK is the refused explicit one; the second comes from the close, for the
    // link still standing.
    EXPECT_EQ(std::vector<int>({I_LINK, I_UNLINK, I_UNLINK}), cmds);
    /* The lower stream is a stream of its own again. */
    ASSERT_EQ(0, lower.putmsg(nullptr, -1, "x", 1));
    // A control length of -1 means no control part, so the byte arrives as plain M_DATA.
    EXPECT_EQ(M_DATA, tdrv::last()->got.back().type);
}

TEST_F(LinkTest, ClosingAControlStreamLeavesPersistentLinks)
{
    lwt::Stream ctl, lower;
    ASSERT_EQ(0, ctl.open("/dev/tmux"));
    ASSERT_EQ(0, lower.open("/dev/tdrv"));
    int muxid = 0;
    ASSERT_EQ(0, ctl.plink(lower, &muxid));
    // With both descriptors closed, the persistent link alone keeps the lower stream.
    ASSERT_EQ(0, lower.close());
    ASSERT_EQ(0, ctl.close());
    EXPECT_EQ(1u, tmux::state().links.size());
    lwt::Stream again;
    ASSERT_EQ(0, again.open("/dev/tmux"));
    EXPECT_EQ(0, again.punlink(MUXID_ALL));
    EXPECT_TRUE(tmux::state().links.empty());
}

TEST_F(LinkTest, RefusedLinkGivesTheStreamBack)
{
    tmux::state().link_error = ENOSR;
    lwt::Stream ctl, lower;
    ASSERT_EQ(0, ctl.open("/dev/tmux"));
    ASSERT_EQ(0, lower.open("/dev/tdrv"));
    int muxid = -1;
    EXPECT_EQ(ENOSR, ctl.plink(lower, &muxid));
    EXPECT_FALSE(lw_sh_linked(lower.sh()));
    // A linked stream refuses putmsg with EINVAL, so an answered DL_INFO_REQ shows that the stream
    // head is back in use in both directions.
    dl_info_req_t req = {DL_INFO_REQ};
    ASSERT_EQ(0, lower.putmsg(&req, sizeof req, nullptr, -1, RS_HIPRI));
    EXPECT_EQ((uint32_t)DL_INFO_ACK, lower.getmsg().prim());
}

TEST_F(LinkTest, LinkRulesAreEnforced)
{
    lwt::Stream ctl, a, b, notmux;
    ASSERT_EQ(0, ctl.open("/dev/tmux"));
    ASSERT_EQ(0, a.open("/dev/tdrv"));
    ASSERT_EQ(0, b.open("/dev/tdrv"));
    ASSERT_EQ(0, notmux.open("/dev/tdrv"));
    int id1 = 0, id2 = 0, x = 0;
    EXPECT_EQ(EINVAL, notmux.plink(a, &x)) << "tdrv is no multiplexor";
    EXPECT_EQ(EINVAL, ctl.plink(ctl, &x)) << "a stream beneath itself";
    // One link of each kind, a by I_PLINK and b by I_LINK, so that the mismatched undo calls below
    // have a valid muxid of the wrong kind.
    ASSERT_EQ(0, ctl.plink(a, &id1));
    EXPECT_EQ(EINVAL, ctl.link(a, &x)) << "already linked";
    EXPECT_EQ(EINVAL, a.putmsg(nullptr, -1, "x", 1)) << "a linked stream takes no messages";
    ASSERT_EQ(0, ctl.link(b, &id2));
    EXPECT_NE(id1, id2);
    EXPECT_EQ(EINVAL, ctl.unlink(id1)) << "I_UNLINK does not undo an I_PLINK";
    EXPECT_EQ(EINVAL, ctl.punlink(id2)) << "I_PUNLINK does not undo an I_LINK";
    EXPECT_EQ(EINVAL, ctl.punlink(id2 + 100));
    // It takes both calls to empty the list: b goes with I_UNLINK and a with I_PUNLINK.
    EXPECT_EQ(0, ctl.unlink(MUXID_ALL));
    EXPECT_EQ(0, ctl.punlink(MUXID_ALL));
    EXPECT_TRUE(tmux::state().links.empty());
}

TEST_F(LinkTest, LinkIoctlsCarryTheCallersCredentials)
{
    lwt::Stream ctl, lower;
    ASSERT_EQ(0, ctl.open("/dev/tmux", lwt::user_cred()));
    ASSERT_EQ(0, lower.open("/dev/tdrv"));
    int muxid = 0;
    ASSERT_EQ(0, ctl.plink(lower, &muxid));
    ASSERT_EQ(0, ctl.punlink(muxid, lwt::root_cred()));
    // The plink names no credentials and counts as unprivileged, like the open; the punlink brings
    // root's. So privilege goes by the call, not by who opened the stream.
    EXPECT_EQ(std::vector<bool>({false, true}), tmux::state().ioctl_priv);
}

TEST_F(LinkTest, KernelStreamsUnlinkFromInsideThePerimeter)
{
    /* The way a multiplexor unlinks one of its own lower streams from a put procedure. */
    lwt::Stream ctl, lower;
    ASSERT_EQ(0, ctl.open("/dev/tmux"));
    ASSERT_EQ(0, lower.open("/dev/tdrv"));
    int muxid = 0;
    ASSERT_EQ(0, ctl.plink(lower, &muxid));
    lower.close();
    // Starting at -1 keeps a callback that never ran, or returned early, from passing as success.
    int ropen = -1, runlink = -1, rclose = -1;
    tmux::state().on_ctl = [&](queue_t *) {
        major_t maj = ddi_name_to_major("tmux");
        vnode_t *vp = nullptr;
        int fd = -1;
        // Opens tmux itself, so the open, the unlink and the close all enter the perimeter this
        // thread already holds.
        ropen = kstr_open(maj, 0, &vp, &fd);
        if (ropen != 0)
            return;
        runlink = kstr_unplink(vp, muxid);
        rclose = kstr_close(vp, fd);
    };
    uint32_t run = tmux::TMUX_RUN;
    ASSERT_EQ(0, ctl.putmsg(&run, 4, nullptr, -1));
    EXPECT_EQ(0, ropen);
    EXPECT_EQ(0, runlink);
    EXPECT_EQ(0, rclose);
    EXPECT_TRUE(tmux::state().links.empty());
    // The descriptor was closed before, so the unlink inside the callback released the last hold.
    EXPECT_EQ(1, tdrv::last()->closed);
    EXPECT_EQ(1, tmux::state().closes) << "the kernel stream was closed";
    /*
     * The holder cannot wait for itself: its open, the I_PUNLINK and its close
     * were queued on the perimeter and run by the holder inside each call, in order.
     */
    EXPECT_EQ(3, tmux::state().nested);
}

} // namespace
