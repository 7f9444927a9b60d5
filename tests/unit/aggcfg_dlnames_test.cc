/*
 * aggcfg's DLPI name tables, address conversions and printers: the parts of
 * the DLPI routines that work on buffers alone.
 */
#include <stdint.h>
#include <string.h>

#include <gtest/gtest.h>

#include <sys/dlpi.h>

#include "aggcfg.h"
#include "aggcfg_child.h"
#include "dlcommon.h"

namespace
{

// These tests pin the exact text and bytes that aggcfg's DLPI helpers give for fixed input. Name
// tables and conversions that return are called directly, with a name_case pairing a table
// function with a code and its text; calls that print or end the process go through run_child,
// which hands back the exit status and both outputs. For the printers, a test lays out a message
// in a zeroed rxbuf and compares what printdlprim wrote. The expected strings include spacing and
// newlines, so a change of wording in the helpers needs the same change here.
struct name_case {
    const char *(*table)(uint32_t);
    uint32_t code;
    const char *name;
};

// dlstyle takes a signed code and so does not fit the function pointer in name_case; this wrapper
// gives it the common signature.
const char *style_of(uint32_t code)
{
    return dlstyle(static_cast<int32_t>(code));
}

TEST(AggcfgDlNames, KnownAndUnknownCodes)
{
    // Known codes stand beside gaps and values past the end of a table. An unknown code is shown
    // in hex, so 21 gives 0x15. In dlservicemode the code 3 is the bits of DL_CODLS and DL_CLDLS
    // together, and both names are printed.
    const name_case cases[] = {
        {dlprim, DL_INFO_REQ, "DL_INFO_REQ"},
        {dlprim, DL_OK_ACK, "DL_OK_ACK"},
        {dlprim, DL_DISCONNECT_IND, "DL_DISCONNECT_IND"},
        {dlprim, DL_SUBS_BIND_ACK, "DL_SUBS_BIND_ACK"},
        /* Named neither: 21 (DL_SUBS_UNBIND_REQ) and 22, nor anything past 28. */
        {dlprim, 21, "unknown primitive 0x15"},
        {dlprim, 22, "unknown primitive 0x16"},
        {dlprim, DL_ENABMULTI_REQ, "unknown primitive 0x1d"},
        {dlprim, DL_NOTIFY_ACK, "unknown primitive 0x101"},
        {dlstate, DL_UNBOUND, "DL_UNBOUND"},
        {dlstate, DL_SUBS_BIND_PND, "DL_SUBS_BIND_PND"},
        {dlstate, 21, "unknown state 0x15"},
        {dlerrno, DL_BADSAP, "DL_BADSAP"},
        {dlerrno, DL_BADPPA, "DL_BADPPA"},
        {dlerrno, DL_PENDING, "DL_PENDING"},
        {dlerrno, 28, "unknown dlpi errno 0x1c"},
        {dlpromisclevel, DL_PROMISC_PHYS, "DL_PROMISC_PHYS"},
        {dlpromisclevel, DL_PROMISC_MULTI, "DL_PROMISC_MULTI"},
        {dlpromisclevel, 0, "unknown promisc level 0x0"},
        {dlservicemode, DL_CODLS, "DL_CODLS"},
        {dlservicemode, DL_CLDLS, "DL_CLDLS"},
        {dlservicemode, 3, "DL_CODLS|DL_CLDLS"},
        {dlservicemode, DL_ACLDLS, "unknown provider service mode 0x4"},
        {style_of, DL_STYLE1, "DL_STYLE1"},
        {style_of, 0x501, "DL_STYLE2"},
        {style_of, 0x502, "unknown provider style 0x502"},
        {dlmactype, DL_CSMACD, "DL_CSMACD"},
        {dlmactype, 4, "DL_ETHER"},
        {dlmactype, DL_100BT, "DL_100BT"},
        {dlmactype, 8, "unknown media type 0x8"},
        {dlmactype, 15, "unknown media type 0xf"},
        {dlmactype, 26, "unknown media type 0x1a"},
    };

    for (const name_case &c : cases) {
        SCOPED_TRACE(c.name);
        // The text is compared before the next lookup, since the text for an unknown code may not
        // outlive it.
        EXPECT_STREQ(c.table(c.code), c.name);
    }
}

TEST(AggcfgDlNames, UnknownTextIsOverwrittenByTheNextCall)
{
    // Both calls return the same storage, so after the second one first no longer reads 0x1d. A
    // caller that needs two unknown names at once has to copy the first.
    const char *first = dlprim(0x1d);
    const char *second = dlprim(0x1e);

    EXPECT_EQ(first, second);
    EXPECT_STREQ(second, "unknown primitive 0x1e");
}

TEST(AggcfgDlAddr, AddrToString)
{
    const unsigned char mac[] = {0x02, 0x00, 0x00, 0x0a, 0x0b, 0x0c};
    const unsigned char ff[] = {0xff};
    // Three characters a byte cover two hex digits and a colon, which gives 19 for six bytes. The
    // longest text, ff:ff:ff:ff:ff:ff, needs 18 with its terminator.
    char text[3 * sizeof(mac) + 1];

    // The fill leaves no zero byte behind, so the first comparison holds only if addrtostring
    // writes the terminator itself.
    memset(text, 'x', sizeof(text));
    addrtostring(mac, sizeof(mac), text);
    EXPECT_STREQ(text, "2:0:0:a:b:c");
    addrtostring(ff, 1, text);
    EXPECT_STREQ(text, "ff");
    // A length of 0 must still write the terminator, or the text would remain the "ff" of the call
    // before.
    addrtostring(mac, 0, text);
    EXPECT_STREQ(text, "");
}

TEST(AggcfgDlAddr, StringToAddrRoundTrip)
{
    const unsigned char mac[] = {0x02, 0x00, 0x00, 0x0a, 0x0b, 0x0c};
    unsigned char buf[8];

    // The fill shows how far stringtoaddr writes: six pieces go into buf[0] to buf[5], and buf[6]
    // has to keep its 0xee.
    memset(buf, 0xee, sizeof(buf));
    ASSERT_EQ(stringtoaddr("2:0:0:a:b:c", buf, sizeof(buf)), 6);
    EXPECT_EQ(memcmp(buf, mac, sizeof(mac)), 0);
    EXPECT_EQ(buf[6], 0xee) << "a byte past the pieces was written";
    // Hex digits of either case are taken, and a piece is judged by its value and not its length:
    // 00ff has four digits but fits in one byte.
    EXPECT_EQ(stringtoaddr("FF:00ff", buf, sizeof(buf)), 2);
    EXPECT_EQ(buf[0], 0xff);
    EXPECT_EQ(buf[1], 0xff);
    // An empty string is valid and gives no bytes, whereas an empty piece beside a colon is
    // refused in the next test.
    EXPECT_EQ(stringtoaddr("", buf, sizeof(buf)), 0);
}

TEST(AggcfgDlAddr, StringToAddrRefusals)
{
    // Each text is refused for its own reason: 2:100:0 has a piece above 0xff, zz is not hex, 1::2
    // and 1:2: have an empty piece, 0x1 carries a prefix, and 1:2:3 has three pieces for a room of
    // 2. Only the last gets the message about too many bytes.
    struct {
        const char *text;
        int room;
        const char *message;
    } cases[] = {
        {"2:100:0", 8, "stringtoaddr:  invalid input string:  2:100:0\n"},
        {"zz", 8, "stringtoaddr:  invalid input string:  zz\n"},
        {"1::2", 8, "stringtoaddr:  invalid input string:  1::2\n"},
        {"1:2:", 8, "stringtoaddr:  invalid input string:  1:2:\n"},
        {"0x1", 8, "stringtoaddr:  invalid input string:  0x1\n"},
        {"1:2:3", 2, "stringtoaddr:  more than 2 bytes in input string:  1:2:3\n"},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // A refusal ends the process instead of returning an error, so it has to happen in a
        // child. If stringtoaddr returned, the status would be 0 and the check for 1 would fail.
        child_result r = run_child([&] {
            unsigned char buf[8];
            stringtoaddr(c.text, buf, c.room);
        });
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(r.out, "");
    }
}

/* A received primitive as the readers leave it: a DLCTLMAX buffer, 32-bit aligned. */
struct rxbuf {
    alignas(4) char b[DLCTLMAX];

    // Fields that a test does not set are zero, and the expected texts rely on it, as with
    // qos_length 0 in InfoAck.
    rxbuf() { memset(b, 0, sizeof(b)); }
    // Values are stored in host byte order. Neither put nor bytes checks the offset, so callers
    // have to stay within DLCTLMAX.
    void put(size_t off, uint32_t v) { memcpy(b + off, &v, sizeof(v)); }
    void bytes(size_t off, const unsigned char *p, size_t n) { memcpy(b + off, p, n); }
};

// Gives the standard output of printdlprim. If the child ends with another status than 0, the
// calling test fails and shows the child's error text, but goes on.
std::string printed(const rxbuf &buf)
{
    child_result r = run_child([&] { printdlprim(buf.b); });
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

TEST(AggcfgDlPrint, InfoAck)
{
    const unsigned char addr[] = {0x02, 0x00, 0x00, 0x0a, 0x0b, 0x0c, 0x88, 0x09};
    const unsigned char bcast[] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    rxbuf m;

    m.put(offsetof(dl_info_ack_t, dl_primitive), DL_INFO_ACK);
    m.put(offsetof(dl_info_ack_t, dl_max_sdu), 1500);
    m.put(offsetof(dl_info_ack_t, dl_min_sdu), 0);
    m.put(offsetof(dl_info_ack_t, dl_addr_length), sizeof(addr));
    m.put(offsetof(dl_info_ack_t, dl_mac_type), DL_ETHER);
    m.put(offsetof(dl_info_ack_t, dl_current_state), DL_IDLE);
    // In DLPI a negative SAP length means that the SAP follows the physical address. Here -2 fits
    // the 8 bytes of addr: six of MAC, then 88 09. The cast only suits put, and the printer shows
    // the value signed again.
    m.put(offsetof(dl_info_ack_t, dl_sap_length), static_cast<uint32_t>(-2));
    m.put(offsetof(dl_info_ack_t, dl_service_mode), DL_CLDLS);
    m.put(offsetof(dl_info_ack_t, dl_provider_style), DL_STYLE2);
    // The addresses lie straight behind the fixed part of 76 bytes: addr takes 76 to 83 and bcast
    // 84 to 89, which gives the offsets 76 and 84 in the text.
    m.put(offsetof(dl_info_ack_t, dl_addr_offset), sizeof(dl_info_ack_t));
    m.put(offsetof(dl_info_ack_t, dl_version), DL_VERSION_2);
    m.put(offsetof(dl_info_ack_t, dl_brdcst_addr_length), sizeof(bcast));
    m.put(offsetof(dl_info_ack_t, dl_brdcst_addr_offset), sizeof(dl_info_ack_t) + sizeof(addr));
    m.bytes(sizeof(dl_info_ack_t), addr, sizeof(addr));
    m.bytes(sizeof(dl_info_ack_t) + sizeof(addr), bcast, sizeof(bcast));

    EXPECT_EQ(printed(m), "DL_INFO_ACK:  max_sdu 1500 min_sdu 0\n"
                          "addr_length 8 mac_type DL_ETHER current_state DL_IDLE\n"
                          "sap_length -2 service_mode DL_CLDLS qos_length 0\n"
                          "qos_offset 0 qos_range_length 0 qos_range_offset 0\n"
                          "provider_style DL_STYLE2 addr_offset 76 version 2\n"
                          "brdcst_addr_length 6 brdcst_addr_offset 84\n"
                          "addr 2:0:0:a:b:c:88:9\n"
                          "brdcst_addr ff:ff:ff:ff:ff:ff\n");
}

TEST(AggcfgDlPrint, AcknowledgementsAndRequests)
{
    struct {
        const char *what;
        // Words left out of a row are zero. The loop below stores all six at offsets 0 to 20,
        // which works because the fields printed for these primitives are all 32 bits wide.
        uint32_t words[6];
        const char *text;
    } cases[] = {
        {"error ack",
         {DL_ERROR_ACK, DL_ATTACH_REQ, DL_BADPPA, 0},
         "DL_ERROR_ACK:  error_primitive DL_ATTACH_REQ errno DL_BADPPA unix_errno 0\n"},
        {"ok ack", {DL_OK_ACK, DL_ATTACH_REQ}, "DL_OK_ACK:  correct_primitive DL_ATTACH_REQ\n"},
        {"attach", {DL_ATTACH_REQ, 3}, "DL_ATTACH_REQ:  ppa 3\n"},
        {"detach", {DL_DETACH_REQ}, "DL_DETACH_REQ\n"},
        {"info req", {DL_INFO_REQ}, "DL_INFO_REQ\n"},
        {"unbind", {DL_UNBIND_REQ}, "DL_UNBIND_REQ\n"},
        {"promiscon",
         {DL_PROMISCON_REQ, DL_PROMISC_SAP},
         "DL_PROMISCON_REQ:  level DL_PROMISC_SAP\n"},
        {"promiscoff",
         {DL_PROMISCOFF_REQ, 9},
         "DL_PROMISCOFF_REQ:  level unknown promisc level 0x9\n"},
        {"phys addr req",
         {DL_PHYS_ADDR_REQ, DL_CURR_PHYS_ADDR},
         "DL_PHYS_ADDR_REQ:  addr_type 0x2\n"},
        {"udqos", {DL_UDQOS_REQ, 8, 12}, "DL_UDQOS_REQ:  qos_length 8 qos_offset 12\n"},
        {"notify req",
         {DL_NOTIFY_REQ, DL_NOTE_LINK_UP | DL_NOTE_SPEED, 7},
         "DL_NOTIFY_REQ:  notifications 0x110 timelimit 7\n"},
        {"notify ack", {DL_NOTIFY_ACK, 0x7f}, "DL_NOTIFY_ACK:  notifications 0x7f\n"},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        rxbuf m;

        for (size_t i = 0; i < 6; i++)
            m.put(4 * i, c.words[i]);
        EXPECT_EQ(printed(m), c.text);
    }
}

TEST(AggcfgDlPrint, BindPrimitives)
{
    const unsigned char sap[] = {0x88, 0x09};
    rxbuf req;
    rxbuf ack;

    req.put(offsetof(dl_bind_req_t, dl_primitive), DL_BIND_REQ);
    // The sap is printed in decimal, so 0x8809 appears as 34825, while xidtest_flg is printed in
    // hex.
    req.put(offsetof(dl_bind_req_t, dl_sap), 0x8809);
    // These two fields are 16 bits wide and are copied as such; put would store four bytes and run
    // over into the field that follows.
    uint16_t mode = DL_CLDLS;
    uint16_t mgmt = 1;
    memcpy(req.b + offsetof(dl_bind_req_t, dl_service_mode), &mode, sizeof(mode));
    memcpy(req.b + offsetof(dl_bind_req_t, dl_conn_mgmt), &mgmt, sizeof(mgmt));
    req.put(offsetof(dl_bind_req_t, dl_xidtest_flg), DL_AUTO_TEST);
    EXPECT_EQ(printed(req), "DL_BIND_REQ:  sap 34825 max_conind 0\n"
                            "service_mode DL_CLDLS conn_mgmt 1 xidtest_flg 0x2\n");

    ack.put(offsetof(dl_bind_ack_t, dl_primitive), DL_BIND_ACK);
    ack.put(offsetof(dl_bind_ack_t, dl_sap), 0x8809);
    ack.put(offsetof(dl_bind_ack_t, dl_addr_length), sizeof(sap));
    // The address starts behind the 24 bytes of the acknowledgement, and its bytes 88 09 print as
    // 88:9, without the leading zero.
    ack.put(offsetof(dl_bind_ack_t, dl_addr_offset), sizeof(dl_bind_ack_t));
    ack.bytes(sizeof(dl_bind_ack_t), sap, sizeof(sap));
    EXPECT_EQ(printed(ack), "DL_BIND_ACK:  sap 34825 addr_length 2 addr_offset 24\n"
                            "max_conind 0 xidtest_flg 0x0\n"
                            "addr 88:9\n");
}

TEST(AggcfgDlPrint, AddressPrimitives)
{
    const unsigned char group[] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x02};
    const unsigned char src[] = {0x02, 0x00, 0x00, 0x0a, 0x0b, 0x0c};
    // These four share one layout: the length at 4, the offset at 8 and the address from 12 on.
    // The name printed for DL_ENABMULTI_REQ cannot come from dlprim, which reports that code as
    // unknown.
    struct {
        uint32_t prim;
        const char *name;
    } addrprims[] = {
        {DL_ENABMULTI_REQ, "DL_ENABMULTI_REQ"},
        {DL_DISABMULTI_REQ, "DL_DISABMULTI_REQ"},
        {DL_PHYS_ADDR_ACK, "DL_PHYS_ADDR_ACK"},
        {DL_SET_PHYS_ADDR_REQ, "DL_SET_PHYS_ADDR_REQ"},
    };

    for (const auto &a : addrprims) {
        SCOPED_TRACE(a.name);
        rxbuf m;

        m.put(0, a.prim);
        m.put(4, sizeof(group));
        m.put(8, 12);
        m.bytes(12, group, sizeof(group));
        EXPECT_EQ(printed(m),
                  std::string(a.name) + ":  addr_length 6 addr_offset 12\naddr 1:80:c2:0:0:2\n");
    }

    rxbuf ind;
    ind.put(offsetof(dl_unitdata_ind_t, dl_primitive), DL_UNITDATA_IND);
    ind.put(offsetof(dl_unitdata_ind_t, dl_dest_addr_length), sizeof(group));
    // The destination takes bytes 24 to 29, so the source starts at 30. Both ranges must stay
    // apart for the two printed addresses to differ.
    ind.put(offsetof(dl_unitdata_ind_t, dl_dest_addr_offset), 24);
    ind.put(offsetof(dl_unitdata_ind_t, dl_src_addr_length), sizeof(src));
    ind.put(offsetof(dl_unitdata_ind_t, dl_src_addr_offset), 30);
    ind.put(offsetof(dl_unitdata_ind_t, dl_group_address), 1);
    ind.bytes(24, group, sizeof(group));
    ind.bytes(30, src, sizeof(src));
    EXPECT_EQ(printed(ind), "DL_UNITDATA_IND:  dest_addr_length 6 dest_addr_offset 24\n"
                            "src_addr_length 6 src_addr_offset 30\n"
                            "group_address 0x1\n"
                            "dest 1:80:c2:0:0:2\n"
                            "src 2:0:0:a:b:c\n");

    rxbuf req;
    req.put(offsetof(dl_unitdata_req_t, dl_primitive), DL_UNITDATA_REQ);
    req.put(offsetof(dl_unitdata_req_t, dl_dest_addr_length), sizeof(group));
    req.put(offsetof(dl_unitdata_req_t, dl_dest_addr_offset), 20);
    // dl_priority is a structure inside the request, so the place of each bound is the sum of two
    // offsets.
    req.put(offsetof(dl_unitdata_req_t, dl_priority) + offsetof(dl_priority_t, dl_min), 1);
    req.put(offsetof(dl_unitdata_req_t, dl_priority) + offsetof(dl_priority_t, dl_max), 7);
    req.bytes(20, group, sizeof(group));
    EXPECT_EQ(printed(req), "DL_UNITDATA_REQ:  dest_addr_length 6 dest_addr_offset 20\n"
                            "dl_priority.min 1 dl_priority.max 7\n"
                            "addr 1:80:c2:0:0:2\n");

    rxbuf uderr;
    uderr.put(offsetof(dl_uderror_ind_t, dl_primitive), DL_UDERROR_IND);
    uderr.put(offsetof(dl_uderror_ind_t, dl_dest_addr_length), sizeof(group));
    uderr.put(offsetof(dl_uderror_ind_t, dl_dest_addr_offset), 20);
    // The two error fields are printed differently: dl_unix_errno as the plain number 5, dl_errno
    // by its name.
    uderr.put(offsetof(dl_uderror_ind_t, dl_unix_errno), 5);
    uderr.put(offsetof(dl_uderror_ind_t, dl_errno), DL_UNDELIVERABLE);
    uderr.bytes(20, group, sizeof(group));
    EXPECT_EQ(printed(uderr), "DL_UDERROR_IND:  dest_addr_length 6 dest_addr_offset 20\n"
                              "unix_errno 5 errno DL_UNDELIVERABLE\n"
                              "addr 1:80:c2:0:0:2\n");
}

TEST(AggcfgDlPrint, SubsBindPrimitives)
{
    const unsigned char snap[] = {0x00, 0x00, 0x0c, 0x20, 0x00};
    struct {
        uint32_t prim;
        // The request's line says sub_sap_len where the other two say sub_sap_length; the
        // comparison is exact, so the difference has to stay.
        const char *head;
    } subs[] = {
        {DL_SUBS_BIND_REQ, "DL_SUBS_BIND_REQ:  subs_sap_offset 16 sub_sap_len 5\n"},
        {DL_SUBS_BIND_ACK, "DL_SUBS_BIND_ACK:  subs_sap_offset 16 sub_sap_length 5\n"},
        {DL_SUBS_UNBIND_REQ, "DL_SUBS_UNBIND_REQ:  subs_sap_offset 16 sub_sap_length 5\n"},
    };

    for (const auto &s : subs) {
        SCOPED_TRACE(s.head);
        rxbuf m;

        m.put(0, s.prim);
        // Here the offset comes before the length, the reverse of the address primitives above.
        // The sap starts at 16, and bytes 12 to 15 stay zero.
        m.put(4, 16);
        m.put(8, sizeof(snap));
        m.bytes(16, snap, sizeof(snap));
        EXPECT_EQ(printed(m), std::string(s.head) + "sap 0:0:c:20:0\n");
    }
}

/* An address outside the buffer is described, never read. */
TEST(AggcfgDlPrint, AddressBeyondTheBufferIsNotRead)
{
    rxbuf m;

    m.put(offsetof(dl_bind_ack_t, dl_primitive), DL_BIND_ACK);
    m.put(offsetof(dl_bind_ack_t, dl_addr_length), 6);
    // The buffer holds 8192 bytes, so 6 bytes from 8188 would end at 8194, two past its end. The
    // first four would still fit, yet none of them is printed.
    m.put(offsetof(dl_bind_ack_t, dl_addr_offset), DLCTLMAX - 4);
    EXPECT_EQ(printed(m), "DL_BIND_ACK:  sap 0 addr_length 6 addr_offset 8188\n"
                          "max_conind 0 xidtest_flg 0x0\n"
                          "addr (offset 8188 length 6 beyond the message)\n");

    // Added in 32 bits, 24 and 0xffffffff wrap round to 23 and would seem to fit, so the range
    // check has to withstand overflow. The same length is printed as -1 among the fields and as
    // 4294967295 in the refusal.
    m.put(offsetof(dl_bind_ack_t, dl_addr_length), 0xffffffff);
    m.put(offsetof(dl_bind_ack_t, dl_addr_offset), 24);
    EXPECT_EQ(printed(m), "DL_BIND_ACK:  sap 0 addr_length -1 addr_offset 24\n"
                          "max_conind 0 xidtest_flg 0x0\n"
                          "addr (offset 24 length 4294967295 beyond the message)\n");
}

TEST(AggcfgDlPrint, UnknownPrimitiveEndsTheCommand)
{
    rxbuf m;

    m.put(0, DL_CONNECT_REQ);
    // run_child is called directly because printed expects status 0, while printdlprim ends the
    // process with 1 for a primitive it cannot print. The message goes to standard error alone.
    child_result r = run_child([&] { printdlprim(m.b); });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "printdlprim:  unknown primitive type 0xd\n");
}

} // namespace
