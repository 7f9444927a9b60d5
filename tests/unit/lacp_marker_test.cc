/*
 * The marker responder: a valid Marker PDU from the recorded partner comes
 * back as the Marker Response, everything else is refused with its note.
 */
#include "lacp_fixture.h"

namespace lacptest
{
namespace
{

// Each test builds a Marker PDU with marker(), hands it to a port, and looks at what take()
// returns and what console() logged. heard_port() supplies a port that already knows its partner,
// so a marker from port 21 and the default partner_view system passes the requester checks.
// responses() then picks the answers out of everything else the port sent. Both take() and
// console() are called once before the step under test, so that set-up traffic and notes do not
// count.
class LacpMarkerTest : public LacpTest
{
  protected:
    /* A running port whose partner (partner_view defaults) has been heard. */
    aggr_port_t *heard_port()
    {
        aggregator *a = add_aggr(1, MAC_A);
        aggr_port_t *p = add_port(a, "znd", 0);
        lacp_on(p);
        hear(p, partner_view{});
        take(p);
        return p;
    }

    /* A Marker PDU from the requester port and system, 110 bytes as 802.3ad pads it. */
    static std::vector<uint8_t> marker(uint16_t port, const mac_t &system)
    {
        // Bytes 2 to 17 are the marker TLV, whose length of 16 includes its own type and length
        // bytes. Bytes 16 to 19 stay zero: the pad and the terminator.
        std::vector<uint8_t> b(110, 0);
        b[0] = 2;
        b[1] = 1;
        b[2] = 1;
        b[3] = 16;
        // The port goes high byte first: 21 becomes 0 and 21, so a test can change the port
        // through byte 5 alone.
        b[4] = (uint8_t)(port >> 8);
        b[5] = (uint8_t)port;
        memcpy(&b[6], system.data(), 6);
        const uint8_t xid[4] = {0xde, 0xad, 0xbe, 0xef};
        memcpy(&b[12], xid, 4);
        // Each byte holds its own offset, 20 to 109, so a response that shifts or clears this area
        // differs from the request.
        for (size_t i = 20; i < b.size(); i++)
            b[i] = (uint8_t)i; /* the reserved bytes come back as they were */
        return b;
    }

    // Keeps the frames whose first data byte is 2, the marker subtype. LACPDUs start with 1 and
    // can turn up in the same take(), and requests to the driver have another primitive. The empty
    // test must come before data[0] is read.
    static std::vector<sent_msg> responses(std::vector<sent_msg> v)
    {
        std::vector<sent_msg> r;
        for (auto &m : v)
            if (m.prim == DL_UNITDATA_REQ && !m.data.empty() && m.data[0] == 2)
                r.push_back(m);
        return r;
    }
};

TEST_F(LacpMarkerTest, ValidMarkerFromThePartnerIsEchoedAsTheResponse)
{
    aggr_port_t *p = heard_port();
    std::vector<uint8_t> in = marker(21, partner_view{}.system);
    deliver(p, in);

    std::vector<sent_msg> r = responses(take(p));
    ASSERT_EQ(r.size(), 1u);
    std::vector<uint8_t> want = in;
    // Only the TLV type changes, from 1 to 2. The requester's port, system, transaction bytes and
    // reserved bytes must all come back as sent.
    want[2] = 2;
    EXPECT_EQ(r[0].data, want);
    const uint8_t dest[8] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x02, 0x88, 0x09};
    // The size is asserted first because the compare reads bytes 20 to 27: the slow protocols
    // multicast address, then SAP 0x8809 high byte first.
    ASSERT_EQ(r[0].proto.size(), 34u);
    EXPECT_EQ(memcmp(r[0].proto.data() + 20, dest, 8), 0);
}

/* The response is 110 bytes whatever the request's length: a longer one cut, a shorter padded. */
TEST_F(LacpMarkerTest, ResponseIsAlwaysTheMarkerPduSize)
{
    aggr_port_t *p = heard_port();
    for (size_t len : {(size_t)116, (size_t)60, (size_t)20}) {
        SCOPED_TRACE(len);
        std::vector<uint8_t> in = marker(21, partner_view{}.system);
        // Only the 116-byte case grows, by six 0xaa bytes that must not appear in the response.
        // The other two are cut, and 20 bytes is still enough to be answered.
        in.resize(len, 0xaa);
        deliver(p, in);
        std::vector<sent_msg> r = responses(take(p));
        ASSERT_EQ(r.size(), 1u);
        std::vector<uint8_t> want = in;
        // The expected padding is zero: for the 20-byte request, bytes 20 to 109.
        want.resize(110, 0);
        want[2] = 2;
        EXPECT_EQ(r[0].data, want);
    }
}

TEST_F(LacpMarkerTest, RefusedMarkersGiveTheirNoteAndNoResponse)
{
    const mac_t partner = partner_view{}.system;
    const mac_t other = {0x02, 0xaa, 0, 0, 0, 0x0f};
    // Each case spoils one byte of a valid marker, so exactly one check can fail. Type 2 has a
    // note of its own, apart from other wrong types. A wrong version is refused here, while
    // valid_lacp_pdu only notes it in an LACPDU.
    struct {
        const char *what;
        size_t offset;
        uint8_t value;
        const char *note;
    } cases[] = {
        {"version", 1, 2,
         "NOTICE: trunk link (znd0): Malformed MARKER PDU: version = 2 does not match s/w "
         "version 1\n"},
        {"a response", 2, 2,
         "NOTICE: trunk link (znd0): MARKER RESPONSE PDU:  MARKER TLV = 2 - We don't send out "
         "info type!\n"},
        {"TLV type", 2, 7, "NOTICE: trunk link (znd0): Malformed MARKER PDU:  MARKER TLV = 7 \n"},
        {"length", 3, 15,
         "NOTICE: trunk link (znd0): Malformed MARKER PDU:  MARKER length = 15 \n"},
        {"port", 5, 9,
         "NOTICE: trunk link (znd0): MARKER PDU:  MARKER Port 9 not equal to Partner port 21\n"},
        {"system", 11, other[5],
         "NOTICE: trunk link (znd0): MARKER PDU:  MARKER MAC 2:aa:0:0:0:f not equal to Partner "
         "MAC 2:aa:0:0:0:1\n"},
    };
    aggr_port_t *p = heard_port();
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> b = marker(21, partner);
        b[c.offset] = c.value;
        // Empties the log, so the compare below sees the note of this delivery alone.
        console();
        deliver(p, b);
        EXPECT_EQ(console(), c.note);
        EXPECT_TRUE(responses(take(p)).empty());
    }
}

/* Before any LACPDU the partner is all zero: only a requester port 0 gets to the system check. */
TEST_F(LacpMarkerTest, DefaultPartnerRefusesByPortThenBySystem)
{
    // heard_port() is not used here because it would record a partner.
    aggregator *a = add_aggr(1, MAC_A);
    aggr_port_t *p = add_port(a, "znd", 0);
    lacp_on(p);
    take(p);
    console();
    // The system is wrong too, since the recorded one is all zero, yet only the port note appears:
    // the port is compared first.
    deliver(p, marker(5, partner_view{}.system));
    EXPECT_EQ(console(), "NOTICE: trunk link (znd0): MARKER PDU:  MARKER Port 5 not equal to "
                         "Partner port 0\n");
    deliver(p, marker(0, partner_view{}.system));
    EXPECT_EQ(console(), "NOTICE: trunk link (znd0): MARKER PDU:  MARKER MAC 2:aa:0:0:0:1 not "
                         "equal to Partner MAC 0:0:0:0:0:0\n");
    EXPECT_TRUE(responses(take(p)).empty());
}

// The same marker that gets a response in the first test is only traced at this level: no response
// leaves and no NOTICE is logged.
TEST_F(LacpMarkerTest, AtDebugLevelNineOnlyTheTrace)
{
    aggr_port_t *p = heard_port();
    spmux_debug = 9;
    console();
    deliver(p, marker(21, partner_view{}.system));
    std::string out = console();
    EXPECT_NE(out.find("trunk link: (znd0): MARKER PDU received:\n"), std::string::npos);
    EXPECT_EQ(out.find("NOTICE"), std::string::npos);
    EXPECT_TRUE(responses(take(p)).empty());
}

TEST_F(LacpMarkerTest, PortWithoutLacpDropsSilently)
{
    aggr_port_t *p = heard_port();
    lacp_off(p);
    // Switching LACP off sends requests to the driver. They are taken here because the last check
    // wants no message of any kind, not just no response.
    take(p);
    console();
    deliver(p, marker(21, partner_view{}.system));
    EXPECT_EQ(console(), "");
    EXPECT_TRUE(take(p).empty());
}

/* The responder reads nothing past the data, and never changes a block another holder shares. */
TEST_F(LacpMarkerTest, ShortOrSharedMarkersAreHandledSafely)
{
    aggr_port_t *p = heard_port();
    std::vector<uint8_t> in = marker(21, partner_view{}.system);

    // One byte less than the shortest marker answered in the size test. The block is built by hand
    // and passed straight to receive_marker_pdu, so its data ends exactly at byte 19.
    mblk_t *shortmp = allocb(19, BPRI_HI);
    ASSERT_NE(shortmp, nullptr);
    memcpy(shortmp->b_wptr, in.data(), 19);
    shortmp->b_wptr += 19;
    receive_marker_pdu(p, shortmp);
    EXPECT_TRUE(take(p).empty());

    mblk_t *mp = allocb(in.size(), BPRI_HI);
    ASSERT_NE(mp, nullptr);
    memcpy(mp->b_wptr, in.data(), in.size());
    mp->b_wptr += in.size();
    // dupmsg makes a second message over the same data block. Writing the response type in place
    // would therefore show through other.
    mblk_t *other = dupmsg(mp);
    ASSERT_NE(other, nullptr);
    receive_marker_pdu(p, mp);
    EXPECT_EQ(other->b_rptr[2], 1); /* the other holder's copy is untouched */
    // Only the duplicate is freed here. The messages given to receive_marker_pdu are not used
    // again by the test.
    freemsg(other);
    std::vector<sent_msg> r = responses(take(p));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].data[2], 2);
}

/*
 * No memory at any allocation a Marker Response makes (the response's block
 * for a short request, the DL_UNITDATA_REQ): no response, none counted.
 */
TEST_F(LacpMarkerTest, NoMemoryAtAnyPointCountsOnlyWhatLeft)
{
    aggr_port_t *p = heard_port();
    const uint64_t &counted = p->lacp_stats.ls_count[LACP_CNT_MARKER_RESP_TX];
    std::vector<uint8_t> in = marker(21, partner_view{}.system);
    in.resize(60); /* shorter than the response: a block of its own */
    int skip = 0;
    for (;; skip++) {
        SCOPED_TRACE(skip);
        uint64_t before = counted;
        mblk_t *mp = unitdata_ind(in);
        ASSERT_NE(mp, nullptr);
        lw_allocb_fail_after(skip, 1);
        putnext(Cap_rq[link_of(p)], mp);
        lw_run();
        bool hit = lw_alloc_fail_pending() == 0;
        lw_allocb_fail_next(0);
        size_t out = responses(take(p)).size();
        EXPECT_EQ(counted - before, out);
        EXPECT_EQ(out, hit ? 0u : 1u);
        if (!hit || skip > 10)
            break;
    }
    EXPECT_EQ(skip, 2);
}

} // namespace
} // namespace lacptest
