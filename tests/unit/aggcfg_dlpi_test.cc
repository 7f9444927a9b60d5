/*
 * aggcfg's DLPI request builders and acknowledgement readers, and its
 * strioctl and AGGR_IOC senders, against a scripted peer.
 *
 * The peer stands where the machine's stream head is, behind the user-level
 * calls: it records every message and ioctl the command sends and answers
 * each getmsg with the next message of its script, exactly as given
 * (priority, control and data parts, MORECTL/MOREDATA), so that every
 * answer a provider could give, short or malformed, can be put before the
 * readers.
 */
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sys/dlpi.h>
#include <lwproto.h>
#include <lwtransport.h>

#include "aggcfg.h"
#include "aggcfg_child.h"
#include "dlcommon.h"

namespace
{

// Drives aggcfg's DLPI and ioctl routines through a replaced transport function, with no kernel
// behind it. A test queues answers in Peer.script, calls a routine, and compares its return value,
// the buffer it filled or the calls recorded in Peer.log. scripted_machine connects the two: it
// decodes each call, records it, and takes the next answer off the script. Peer and the command's
// flags are globals shared by the tests, so the fixture resets them before each one. Routines
// expected to exit run in run_child, and their messages are compared word for word.
typedef std::vector<uint8_t> bytes;

/* A message as getmsg returns it; result -1: getmsg fails with error. */
struct scripted {
    // Zero for a message read whole, or MORECTL and MOREDATA bits for a part left behind.
    int result;
    int flags;
    // Kept apart from ctl because an absent part and an empty one are different answers: the
    // command sees length -1 for the first and 0 for the second.
    bool has_ctl;
    bytes ctl;
    bool has_data;
    bytes data;
    int error;
    bool alarm_rings; /* SIGALRM arrives while getmsg waits */
};

/* What the command sent. */
struct sent {
    // The LWP_ code of the call. Fields that do not belong to that call stay zero or empty.
    uint32_t op;
    int flags;    /* putmsg */
    bool has_ctl; /* putmsg */
    bytes ctl;    /* putmsg: control part; ioctl: the data */
    bool has_data;
    bytes data;
    int cmd;    /* ioctl */
    int timout; /* ioctl */
    int room;   /* getmsg: control maxlen */
};

// Answers are taken from the front of script and calls are appended to log. By default putmsg
// succeeds, and an ioctl returns 0 with an empty reply.
struct peer {
    std::deque<scripted> script;
    std::vector<sent> log;
    // An errno value; while it is not zero each putmsg fails with it, though it is logged first.
    int putmsg_error = 0;
    int ioctl_result = 0;
    bytes ioctl_reply;
};

peer Peer;

// Lays the values out one after another in the host's byte order, as the command's own structures
// hold them: words({DL_ATTACH_REQ, 3}) gives 8 bytes, with the PPA at offset 4.
bytes words(std::initializer_list<uint32_t> w)
{
    bytes b(4 * w.size());
    size_t i = 0;

    for (uint32_t v : w)
        memcpy(&b[4 * i++], &v, 4);
    return b;
}

// Takes the next byte string from the request. The reader moves forward with each call, so the
// parts have to be fetched in the order they were written, control before data.
bytes get_part(lwp_reader &r, bool *present)
{
    size_t len;
    const uint8_t *p = r.get_bytes(&len, present);

    return *present ? bytes(p, p + len) : bytes();
}

void fail_reply(lw_reply *rep, int error)
{
    rep->rp_result = -1;
    rep->rp_error = static_cast<uint32_t>(error);
}

// Returns 0 even when the call fails; a failure travels in rp_result and rp_error, which
// fail_reply sets.
int scripted_machine(void *, uint32_t op, const uint8_t *req, size_t len, lw_reply *rep)
{
    lwp_reader r(req, len);
    lwp_writer w;
    sent s{};

    s.op = op;
    rep->rp_result = 0;
    rep->rp_error = 0;
    switch (op) {
    case LWP_SYSINFO:
        w.put_str("sparc");
        // Five letters and the terminating null.
        rep->rp_result = 6;
        break;
    case LWP_PUTMSG:
        // The first word is not needed here, but it must be read so that the next one is the
        // flags.
        r.get_i32();
        s.flags = r.get_i32();
        s.ctl = get_part(r, &s.has_ctl);
        s.data = get_part(r, &s.has_data);
        Peer.log.push_back(s);
        if (Peer.putmsg_error != 0)
            fail_reply(rep, Peer.putmsg_error);
        break;
    case LWP_GETMSG: {
        r.get_i32();
        s.room = r.get_i32();
        Peer.log.push_back(s);
        // A reader that asks for more messages than the test scripted gets ETIME instead of
        // waiting for ever.
        if (Peer.script.empty()) {
            fail_reply(rep, ETIME);
            break;
        }
        // Copied before pop_front, which destroys the element at the front.
        scripted m = Peer.script.front();
        Peer.script.pop_front();
        // raise returns only after the handler has run, so the command has already seen the alarm
        // when this answer reaches it.
        if (m.alarm_rings)
            raise(SIGALRM);
        if (m.result < 0) {
            fail_reply(rep, m.error);
            break;
        }
        // The payload is written in a fixed order: flags, control part, data part. An absent part
        // still takes its place through put_none, or the data would be read as control.
        rep->rp_result = m.result;
        w.put_i32(m.flags);
        if (m.has_ctl)
            w.put_bytes(m.ctl.data(), m.ctl.size());
        else
            w.put_none();
        if (m.has_data)
            w.put_bytes(m.data.data(), m.data.size());
        else
            w.put_none();
        break;
    }
    case LWP_IOCTL_STR: {
        bool present;
        r.get_i32();
        s.cmd = r.get_i32();
        s.timout = r.get_i32();
        s.ctl = get_part(r, &present);
        Peer.log.push_back(s);
        rep->rp_result = Peer.ioctl_result;
        // A failed ioctl carries no reply bytes, so the case leaves before they are written.
        if (Peer.ioctl_result < 0) {
            fail_reply(rep, EINVAL);
            break;
        }
        w.put_bytes(Peer.ioctl_reply.data(), Peer.ioctl_reply.size());
        break;
    }
    // An operation that the tests do not plan for fails visibly with ENOSYS.
    default:
        fail_reply(rep, ENOSYS);
        break;
    }
    // Failing cases leave before writing to w, so their payload is empty.
    rep->rp_payload = w.w_buf;
    return 0;
}

/* An acknowledgement as a provider sends it: M_PCPROTO unless told otherwise. */
scripted ack(bytes ctl, int flags = RS_HIPRI)
{
    // Result 0 means that nothing was left behind; there is no data part and no alarm.
    return scripted{0, flags, true, ctl, false, {}, 0, false};
}

// Nothing opens this descriptor. The peer discards the number, and the builders are checked to
// return it.
const int Fd = LW_FD_BASE + 3;

// Puts scripted_machine in place of the current transport for the length of one test, and keeps
// the earlier function and argument so that TearDown can restore them.
class AggcfgDlpi : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        lw_set_transport(scripted_machine, nullptr, &saved_fn, &saved_arg);
        // Assigning a new peer empties the script and the log and clears the forced errors, so
        // nothing carries over from an earlier test.
        Peer = peer();
        cmdname = "aggcfg";
        Cflag = Dflag = ppa_use = 0;
    }
    void TearDown() override
    {
        lw_set_transport(saved_fn, saved_arg);
        Cflag = Dflag = ppa_use = 0;
    }

    lw_call_fn saved_fn = nullptr;
    void *saved_arg = nullptr;
};

TEST_F(AggcfgDlpi, BuildersSendOnePrimitiveEach)
{
    const unsigned char group[] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x02};
    const unsigned char data[] = {'a', 'b', 'c'};
    auto addrprim = [&](uint32_t prim) {
        // Primitive, address length and address offset make three words, 12 bytes, so the address
        // starts at offset 12 and the whole request is 18 bytes.
        bytes b = words({prim, 6, 12});
        b.insert(b.end(), group, group + 6);
        return b;
    };
    // The fourth word is a placeholder for two 16-bit fields: the service mode goes to bytes 12
    // and 13, the connection management value to 14 and 15. Copying them separately gives the
    // right layout in either byte order.
    bytes bind = words({DL_BIND_REQ, 0x8809, 2, 0, 1});
    uint16_t mode = DL_CLDLS, mgmt = 7;
    memcpy(&bind[12], &mode, 2);
    memcpy(&bind[14], &mgmt, 2);
    // Five words come before the address here, hence offset 20 and a control part of 26 bytes. The
    // last two words are the priority range, 1 and -1.
    bytes unitdata = words({DL_UNITDATA_REQ, 6, 20, 1, static_cast<uint32_t>(-1)});
    unitdata.insert(unitdata.end(), group, group + 6);

    struct {
        const char *what;
        std::function<int()> send;
        // Of these requests only DL_INFO_REQ goes out at high priority; the others are ordinary
        // messages with flags 0.
        int flags;
        bytes ctl;
        bool has_data;
        bytes data;
    } cases[] = {
        {"info", [] { return dlinforeq(Fd); }, RS_HIPRI, words({DL_INFO_REQ}), false, {}},
        {"attach", [] { return dlattachreq(Fd, 3); }, 0, words({DL_ATTACH_REQ, 3}), false, {}},
        {"detach", [] { return dldetachreq(Fd); }, 0, words({DL_DETACH_REQ}), false, {}},
        {"unbind", [] { return dlunbindreq(Fd); }, 0, words({DL_UNBIND_REQ}), false, {}},
        {"promiscon",
         [] { return dlpromisconreq(Fd, DL_PROMISC_SAP); },
         0,
         words({DL_PROMISCON_REQ, DL_PROMISC_SAP}),
         false,
         {}},
        {"promiscoff",
         [] { return dlpromiscoff(Fd, DL_PROMISC_MULTI); },
         0,
         words({DL_PROMISCOFF_REQ, DL_PROMISC_MULTI}),
         false,
         {}},
        {"notify",
         [] { return dlnotifyreq(Fd, DL_NOTE_LINK_UP | DL_NOTE_LINK_DOWN, 9); },
         0,
         words({DL_NOTIFY_REQ, DL_NOTE_LINK_UP | DL_NOTE_LINK_DOWN, 9}),
         false,
         {}},
        {"physaddr",
         [] { return dlphysaddrreq(Fd, DL_FACT_PHYS_ADDR); },
         0,
         words({DL_PHYS_ADDR_REQ, DL_FACT_PHYS_ADDR}),
         false,
         {}},
        {"bind", [] { return dlbindreq(Fd, 0x8809, 2, DL_CLDLS, 7, 1); }, 0, bind, false, {}},
        {"enabmulti",
         [&] { return dlenabmultireq(Fd, group, 6); },
         0,
         addrprim(DL_ENABMULTI_REQ),
         false,
         {}},
        {"disabmulti",
         [&] { return dldisabmultireq(Fd, group, 6); },
         0,
         addrprim(DL_DISABMULTI_REQ),
         false,
         {}},
        {"setphysaddr",
         [&] { return dlsetphysaddrreq(Fd, group, 6); },
         0,
         addrprim(DL_SET_PHYS_ADDR_REQ),
         false,
         {}},
        {"unitdata", [&] { return dlunitdatareq(Fd, group, 6, 1, -1, data, 3); }, 0, unitdata, true,
         bytes(data, data + 3)},
    };

    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        Peer.log.clear();
        // A builder returns the descriptor it was given, not 0.
        EXPECT_EQ(c.send(), Fd);
        ASSERT_EQ(Peer.log.size(), 1u);
        EXPECT_EQ(Peer.log[0].op, LWP_PUTMSG);
        EXPECT_EQ(Peer.log[0].flags, c.flags);
        EXPECT_TRUE(Peer.log[0].has_ctl);
        EXPECT_EQ(Peer.log[0].ctl, c.ctl);
        EXPECT_EQ(Peer.log[0].has_data, c.has_data);
        EXPECT_EQ(Peer.log[0].data, c.data);
    }
}

TEST_F(AggcfgDlpi, UnitdataWithoutDataSendsAnEmptyDataPart)
{
    const unsigned char addr[] = {1, 2};

    // The length says 5 but the pointer is null: nothing may be read through it, and the data part
    // must still be present, with length zero.
    dlunitdatareq(Fd, addr, 2, 0, 0, nullptr, 5);
    ASSERT_EQ(Peer.log.size(), 1u);
    EXPECT_TRUE(Peer.log[0].has_data);
    EXPECT_TRUE(Peer.log[0].data.empty());
}

/* The whole control buffer is the limit: the address may fill it, not pass it. */
TEST_F(AggcfgDlpi, AddressesLongerThanTheControlBufferAreRefused)
{
    static unsigned char big[4 * MAXDLBUF];
    // The three-word header takes 12 bytes of the 32768, which leaves 32756 for the address.
    const int room = 4 * MAXDLBUF - 12;

    dlenabmultireq(Fd, big, room);
    ASSERT_EQ(Peer.log.size(), 1u);
    // The exact fit goes out: 12 + 32756 = 32768 bytes.
    EXPECT_EQ(Peer.log[0].ctl.size(), 4u * MAXDLBUF);

    // Lengths outside the range on either side: one byte too many, a negative one and a very large
    // one. dlunitdatareq has a header of 20 bytes, so its limit is 32748, and room - 7 = 32749 is
    // the first length it refuses.
    struct {
        const char *what;
        std::function<void()> send;
        const char *message;
    } cases[] = {
        {"enabmulti", [&] { dlenabmultireq(Fd, big, room + 1); },
         "dlenabmultireq:  address length 32757 does not fit the control buffer\n"},
        {"disabmulti", [&] { dldisabmultireq(Fd, big, -1); },
         "dldisabmultireq:  address length -1 does not fit the control buffer\n"},
        {"setphysaddr", [&] { dlsetphysaddrreq(Fd, big, 1 << 20); },
         "dlsetphysaddrreq:  address length 1048576 does not fit the control buffer\n"},
        {"unitdata", [&] { dlunitdatareq(Fd, big, room - 7, 0, 0, nullptr, 0); },
         "dlunitdatareq:  address length 32749 does not fit the control buffer\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        Peer.log.clear();
        child_result r = run_child(c.send);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.message);
        EXPECT_TRUE(Peer.log.empty());
    }
}

TEST_F(AggcfgDlpi, RefusedPutmsgEndsTheCommand)
{
    // Stays set for all three calls below, each of which has to exit under its own message prefix.
    Peer.putmsg_error = ENXIO;
    child_result r = run_child([] { dlattachreq(Fd, 0); });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "dlattachreq:  putmsg: No such device or address\n");
    r = run_child([] { dlinforeq(Fd); });
    EXPECT_EQ(r.err, "dlinforeq:  putmsg: No such device or address\n");
    r = run_child([] { dlpromisconreq(Fd, 1); });
    EXPECT_EQ(r.err, "dlpromiscon:  putmsg: No such device or address\n");
}

TEST_F(AggcfgDlpi, ReadersAcceptTheirAcknowledgement)
{
    alignas(4) char buf[DLCTLMAX];
    // Only the primitive is filled in; with the other fields zero, the right length and primitive
    // are enough for dlinfoack.
    bytes info(sizeof(dl_info_ack_t), 0);
    uint32_t prim = DL_INFO_ACK;
    memcpy(&info[0], &prim, 4);

    struct {
        const char *what;
        int (*read)(int, char *);
        scripted m;
    } cases[] = {
        {"info", dlinfoack, ack(info)},
        {"ok", dlokack, ack(words({DL_OK_ACK, DL_ATTACH_REQ}))},
        {"error", dlerrorack, ack(words({DL_ERROR_ACK, DL_BIND_REQ, DL_BADSAP, 0}))},
        {"bind", dlbindack, ack(words({DL_BIND_ACK, 0x8809, 0, 0, 0, 0}))},
        {"physaddr", dlphysaddrack, ack(words({DL_PHYS_ADDR_ACK, 0, 12}))},
        {"notify", dlnotifyack, ack(words({DL_NOTIFY_ACK, 0x1f}))},
        /* The alarm rings as the answer comes: the answer counts. */
        {"ok, alarm at the answer",
         dlokack,
         {0, RS_HIPRI, true, words({DL_OK_ACK, DL_ATTACH_REQ}), false, {}, 0, true}},
        /* A provider may answer DL_NOTIFY_REQ at ordinary priority. */
        {"notify, ordinary priority", dlnotifyack, ack(words({DL_NOTIFY_ACK, 0x1f}), 0)},
    };

    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        Peer.log.clear();
        Peer.script.push_back(c.m);
        // Cleared so that bytes left by the case before cannot satisfy the comparison below.
        memset(buf, 0, sizeof(buf));
        EXPECT_EQ(c.read(Fd, buf), 0);
        EXPECT_EQ(memcmp(buf, c.m.ctl.data(), c.m.ctl.size()), 0);
        ASSERT_EQ(Peer.log.size(), 1u);
        EXPECT_EQ(Peer.log[0].op, LWP_GETMSG);
        EXPECT_EQ(Peer.log[0].room, DLCTLMAX);
        /* The time limit covers the wait only. */
        EXPECT_EQ(alarm(0), 0u);
    }
}

TEST_F(AggcfgDlpi, ReadersRefuseShortOrOrdinaryAcknowledgements)
{
    bytes info75(75, 0);
    uint32_t prim = DL_INFO_ACK;
    memcpy(&info75[0], &prim, 4);
    // 76 bytes is the full length, so the ordinary-priority case built from it can fail only on
    // its priority.
    bytes info76 = info75;
    info76.push_back(0);
    // Six words are 24 bytes, a complete DL_BIND_ACK; dropping one byte leaves 23.
    bytes bind23 = words({DL_BIND_ACK, 0, 0, 0, 0, 0});
    bind23.pop_back();

    struct {
        const char *what;
        int (*read)(int, char *);
        scripted m;
        const char *message;
    } cases[] = {
        {"info 75", dlinfoack, ack(info75), "dlinfoack:  response ctl.len too short:  75\n"},
        {"info ordinary", dlinfoack, ack(info76, 0), "dlinfoack:  DL_INFO_ACK was not M_PCPROTO\n"},
        {"ok 4", dlokack, ack(words({DL_OK_ACK})), "dlokack:  response ctl.len too short:  4\n"},
        {"ok ordinary", dlokack, ack(words({DL_OK_ACK, DL_ATTACH_REQ}), 0),
         "dlokack:  DL_OK_ACK was not M_PCPROTO\n"},
        {"error 12", dlerrorack, ack(words({DL_ERROR_ACK, 0, 0})),
         "dlerrorack:  response ctl.len too short:  12\n"},
        {"error ordinary", dlerrorack, ack(words({DL_ERROR_ACK, 0, 0, 0}), 0),
         "dlerrorack:  DL_OK_ACK was not M_PCPROTO\n"},
        /* The bind and physical address readers look at the priority first. */
        {"bind 23 ordinary", dlbindack, ack(bind23, 0),
         "dlbindack:  DL_OK_ACK was not M_PCPROTO\n"},
        {"bind 23", dlbindack, ack(bind23), "dlbindack:  short response ctl.len:  23\n"},
        {"physaddr 8 ordinary", dlphysaddrack, ack(words({DL_PHYS_ADDR_ACK, 0}), 0),
         "dlbindack:  DL_OK_ACK was not M_PCPROTO\n"},
        {"physaddr 8", dlphysaddrack, ack(words({DL_PHYS_ADDR_ACK, 0})),
         "dlphysaddrack:  short response ctl.len:  8\n"},
        {"notify 4", dlnotifyack, ack(words({DL_NOTIFY_ACK}), 0),
         "dlnotifyack:  short response ctl.len:  4\n"},
    };

    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // assign replaces the whole script, so exactly one message is waiting whatever the
        // previous case left.
        Peer.script.assign(1, c.m);
        child_result r = run_child([&] {
            alignas(4) char buf[DLCTLMAX];
            c.read(Fd, buf);
        });
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.message);
        // A short or ordinary acknowledgement is not printed, unlike a loud mismatch, which shows
        // the answer on stdout.
        EXPECT_EQ(r.out, "");
    }
}

/* A refused attach: DL_ERROR_ACK where DL_OK_ACK was expected. */
scripted refused_attach()
{
    // The words after the primitive are the request that failed, the DLPI error and the UNIX
    // error.
    return ack(words({DL_ERROR_ACK, DL_ATTACH_REQ, DL_BADPPA, 0}));
}

TEST_F(AggcfgDlpi, QuietMismatchHandsTheAnswerBack)
{
    // A mismatch is quiet when ppa_use is set together with Cflag or Dflag. Any nonzero value
    // counts as set, as in {2, 0, 3}.
    struct {
        int c, d, ppa;
    } quiet[] = {{1, 1, 1}, {1, 0, 1}, {0, 1, 1}, {2, 0, 3}};

    for (const auto &q : quiet) {
        SCOPED_TRACE(std::to_string(q.c) + std::to_string(q.d) + std::to_string(q.ppa));
        Cflag = q.c;
        Dflag = q.d;
        ppa_use = q.ppa;
        Peer.script.assign(1, refused_attach());
        child_result r = run_child([] {
            alignas(4) char buf[DLCTLMAX];
            // The returned 1 tells the caller of a refusal, where 0 would mean DL_OK_ACK.
            printf("%d", dlokack(Fd, buf));
        });
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "1");
        EXPECT_EQ(r.err, "");
    }

    /* Every other reader answers a quiet mismatch with -1. */
    int (*readers[])(int, char *) = {dlinfoack, dlerrorack, dlbindack, dlnotifyack, dlphysaddrack};
    // The readers are called directly in this loop: a quiet mismatch returns to the caller, so no
    // child is needed.
    Cflag = Dflag = ppa_use = 1;
    for (auto read : readers) {
        alignas(4) char buf[DLCTLMAX];
        // None of the five readers expects DL_OK_ACK. Its 8 bytes are also too few for dlinfoack,
        // which wants 76, so the -1 shows that the primitive is compared before the length.
        Peer.script.assign(1, ack(words({DL_OK_ACK, DL_ATTACH_REQ})));
        EXPECT_EQ(read(Fd, buf), -1);
    }
}

TEST_F(AggcfgDlpi, LoudMismatchShowsTheAnswerAndEnds)
{
    // The opposite of the quiet table: either ppa_use is zero, or both Cflag and Dflag are.
    struct {
        int c, d, ppa;
    } loud[] = {{0, 0, 0}, {1, 1, 0}, {0, 0, 1}};

    for (const auto &l : loud) {
        SCOPED_TRACE(std::to_string(l.c) + std::to_string(l.d) + std::to_string(l.ppa));
        Cflag = l.c;
        Dflag = l.d;
        ppa_use = l.ppa;
        Peer.script.assign(1, refused_attach());
        child_result r = run_child([] {
            alignas(4) char buf[DLCTLMAX];
            dlokack(Fd, buf);
        });
        EXPECT_EQ(r.status, 1);
        // The answer goes to stdout and the complaint to stderr, so both streams are compared.
        EXPECT_EQ(r.out,
                  "DL_ERROR_ACK:  error_primitive DL_ATTACH_REQ errno DL_BADPPA unix_errno 0\n");
        EXPECT_EQ(r.err, "expected DL_OK_ACK got DL_ERROR_ACK\n");
    }

    /* Both names come from the one table: the expected one is kept apart. */
    Peer.script.assign(1, ack(words({DL_OK_ACK, DL_ATTACH_REQ})));
    // DL_NOTIFY_ACK has no name in the table and appears as its number, 0x101, while the message
    // received is named. The two texts differ, so mixing up the lookups would show.
    child_result r = run_child([] {
        alignas(4) char buf[DLCTLMAX];
        dlnotifyack(Fd, buf);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "DL_OK_ACK:  correct_primitive DL_ATTACH_REQ\n");
    EXPECT_EQ(r.err, "expected unknown primitive 0x101 got DL_OK_ACK\n");
}

TEST_F(AggcfgDlpi, MalformedMessagesEndTheRead)
{
    // These messages are refused for their form, before any acknowledgement is accepted. At least
    // four control bytes are required; 2, 0 and an absent part (-1) all fail that check. The two
    // EINTR cases differ only in whether SIGALRM came first: with it the failure is a timeout,
    // without it an ordinary getmsg error.
    struct {
        const char *what;
        scripted m;
        const char *message;
    } cases[] = {
        {"two control bytes",
         {0, RS_HIPRI, true, {6, 0}, false, {}, 0, false},
         "getmsg:  control portion length < sizeof (long):  2\n"},
        /* An empty M_DATA message: neither part is there. */
        {"no control part",
         {0, 0, false, {}, false, {}, 0, false},
         "getmsg:  control portion length < sizeof (long):  -1\n"},
        {"empty control part",
         {0, RS_HIPRI, true, {}, false, {}, 0, false},
         "getmsg:  control portion length < sizeof (long):  0\n"},
        {"more control",
         {MORECTL, RS_HIPRI, true, words({DL_OK_ACK, 0}), false, {}, 0, false},
         "dlokack:  MORECTL\n"},
        {"more data",
         {MOREDATA, RS_HIPRI, true, words({DL_OK_ACK, 0}), false, {}, 0, false},
         "dlokack:  MOREDATA\n"},
        {"more of both",
         {MORECTL | MOREDATA, RS_HIPRI, true, words({DL_OK_ACK, 0}), false, {}, 0, false},
         "dlokack:  MORECTL|MOREDATA\n"},
        {"getmsg fails",
         {-1, 0, false, {}, false, {}, EBADF, false},
         "dlokack:  getmsg: Bad file descriptor\n"},
        /* The alarm cuts the wait short: the library's getmsg fails with EINTR. */
        {"no answer in time", {-1, 0, false, {}, false, {}, EINTR, true}, "sigalrm:  TIMEOUT\n"},
        {"interrupted by another signal",
         {-1, 0, false, {}, false, {}, EINTR, false},
         "dlokack:  getmsg: Interrupted system call\n"},
    };

    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        Peer.script.assign(1, c.m);
        child_result r = run_child([] {
            alignas(4) char buf[DLCTLMAX];
            dlokack(Fd, buf);
        });
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(AggcfgDlpi, StrioctlReturnsTheLengthOfTheAnswer)
{
    char data[16] = "question";

    Peer.ioctl_result = 0;
    Peer.ioctl_reply = bytes(5, 'x');
    // The request is the eight letters and their null, 9 bytes. The ioctl itself returns 0, so the
    // 5 is the length of the reply.
    EXPECT_EQ(strioctl(Fd, 0x1234, 30, 9, data), 5);
    ASSERT_EQ(Peer.log.size(), 1u);
    EXPECT_EQ(Peer.log[0].cmd, 0x1234);
    EXPECT_EQ(Peer.log[0].timout, 30);
    EXPECT_EQ(Peer.log[0].ctl, bytes("question", "question" + 9));
    // The reply is written over the request in the same buffer, which therefore has to be large
    // enough for both.
    EXPECT_EQ(memcmp(data, "xxxxx", 5), 0);

    Peer.ioctl_result = -1;
    EXPECT_EQ(strioctl(Fd, 0x1234, 30, 9, data), -1);
}

TEST_F(AggcfgDlpi, AggrRequestsGoWithTheirRecordLength)
{
    aggr_conf_reply conf;
    aggr_req req;

    memset(&conf, 0, sizeof(conf));
    conf.cmd = AGGR_IOC_GETCONF;
    Peer.ioctl_reply = bytes(sizeof(conf), 0);
    // Unlike strioctl, success here is 0 and not the length of the reply.
    EXPECT_EQ(tr_linkset_ioctl(Fd, &conf), 0);
    ASSERT_EQ(Peer.log.size(), 1u);
    EXPECT_EQ(Peer.log[0].cmd, AGGR_IOC);
    // A timeout of -1 makes a STREAMS ioctl wait without limit.
    EXPECT_EQ(Peer.log[0].timout, -1);
    EXPECT_EQ(Peer.log[0].ctl.size(), sizeof(aggr_conf_reply));

    memset(&req, 0, sizeof(req));
    req.cmd = AGGR_IOC_GETMUXID;
    // Cleared so that the EINVAL checked below must come from this call.
    errno = 0;
    EXPECT_EQ(tr_linkset_ioctl(Fd, &req), -1);
    EXPECT_EQ(errno, EINVAL);
    // The count is still 1 from the AGGR_IOC_GETCONF request above: the other command is refused
    // before any ioctl is made.
    EXPECT_EQ(Peer.log.size(), 1u) << "a record the command never sends went out";
}

} // namespace
