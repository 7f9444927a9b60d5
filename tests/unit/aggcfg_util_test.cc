/*
 * aggcfg's utilities (getvalue, fail, tr_zalloc, tr_dup_members) and the
 * request defaults of tr_init.
 */
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include "aggcfg.h"
#include "aggcfg_child.h"

namespace
{

// Runs the utilities with chosen input and compares their results byte for byte. Calls that may
// end the process go through run_child, so the parent can check the exit status and the captured
// output; cmdname is set beforehand because it starts every expected error line. For tr_init,
// expected_common builds the shared part of a wanted record, a test lays its sub-command's bytes
// over it, and expect_init compares that with what tr_init really wrote.
TEST(AggcfgGetvalue, DecimalText)
{
    struct {
        const char *text;
        int value;
    } cases[] = {
        {"", 0}, {"0", 0}, {"12", 12}, {"0007", 7}, {"4095", 4095}, {"2147483647", INT32_MAX},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(getvalue(c.text), c.value);
    }
}

/*
 * Beyond 32 bits nothing wraps back into range: every such number is
 * refused, showing the value a 32-bit word holds (INT32_MIN from 2^32 on).
 */
TEST(AggcfgGetvalue, BeyondTheSigned32BitRangeIsRefused)
{
    // The low words of 4294967296 and 4294967297 are 0 and 1, which would pass as good numbers if
    // the value merely wrapped, so both must be refused. 4294967295 still fits in 32 bits and
    // shows as -1.
    struct {
        const char *text;
        const char *shown;
    } cases[] = {
        {"2147483648", "-2147483648"}, {"4294967295", "-1"},
        {"4294967296", "-2147483648"}, {"4294967297", "-2147483648"},
        {"6442450944", "-2147483648"}, {"99999999999999999999999999999999999999", "-2147483648"},
    };

    cmdname = "aggcfg";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        child_result r = run_child([&] { getvalue(c.text); });
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, std::string("aggcfg: getvalue: invalid vlaue ") + c.shown + "\n\n");
        EXPECT_EQ(r.out, "");
    }
}

TEST(AggcfgFail, MessageWithAndWithoutTheSystemError)
{
    cmdname = "aggcfg";
    child_result r = run_child([] {
        // errno is set inside the child, right before the call, so nothing run_child does can
        // change it first.
        errno = ENOENT;
        fail(1, "open(): can't open %s%s", "/dev/", "zna");
    });
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "aggcfg: open(): can't open /dev/zna: No such file or directory\n");

    // errno is set here too, to show that a first argument of 0 keeps the system text out. The
    // format's own newline and the one fail adds make the two at the end.
    r = run_child([] {
        errno = ENOENT;
        fail(0, "getmembers:too many members %d(max %d)\n", 17, 16);
    });
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "aggcfg: getmembers:too many members 17(max 16)\n\n");
    EXPECT_EQ(r.out, "");
}

TEST(AggcfgZalloc, ZeroFilledAndFreedFirstWhenAsked)
{
    void *p = nullptr;

    tr_zalloc(&p, 256, 0);
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 256; i++)
        ASSERT_EQ(static_cast<unsigned char *>(p)[i], 0) << "byte " << i;
    // Dirties the block, so that memory handed out again without being cleared would show in the
    // next loop.
    memset(p, 0x5a, 256);
    /* The old block is freed (a sanitizer build sees a leak otherwise). */
    tr_zalloc(&p, 16, 1);
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 16; i++)
        ASSERT_EQ(static_cast<unsigned char *>(p)[i], 0) << "byte " << i;
    free(p);

    // p still holds the address just freed; with 1 as the last argument tr_zalloc would free it a
    // second time.
    p = nullptr;
    tr_zalloc(&p, 0, 1);
    EXPECT_NE(p, nullptr) << "a zero size still succeeds";
    free(p);
}

TEST(AggcfgDupMembers, ListsWithoutRepeatsReturn)
{
    const std::vector<std::vector<int>> lists = {
        {}, {5}, {0, 1, 2, 3}, {3, 2, 1, 0}, {300, 2, 44}, {-1, 0, 1},
    };

    for (const auto &l : lists) {
        // Status 0 with no error text means the call returned, as a repeat would have ended the
        // child with 2. The list with -1 shows that a negative entry is compared like the others.
        child_result r = run_child([&] { tr_dup_members(static_cast<int>(l.size()), l.data()); });
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
    }
}

TEST(AggcfgDupMembers, EveryRepeatIsReportedThenFail)
{
    // One line is due for each equal pair, not for each repeated value: {1, 1, 1} has the pairs
    // 0-1, 0-2 and 1-2, hence three lines. They all come before the closing message.
    struct {
        std::vector<int> members;
        const char *lines;
    } cases[] = {
        {{0, 1, 1, 2}, "duplicate members(1)\n"},
        {{0, 0}, "duplicate members(0)\n"},
        {{2, 7, 0, 7}, "duplicate members(7)\n"},
        /* The third 1 meets both earlier ones. */
        {{1, 1, 1}, "duplicate members(1)\nduplicate members(1)\nduplicate members(1)\n"},
        {{4, 3, 4, 3}, "duplicate members(4)\nduplicate members(3)\n"},
    };

    cmdname = "aggcfg";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lines);
        child_result r = run_child(
            [&] { tr_dup_members(static_cast<int>(c.members.size()), c.members.data()); });
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err,
                  std::string(c.lines) + "aggcfg: invalid members(duplicate members found)\n");
        EXPECT_EQ(r.out, "");
    }
}

/*
 * tr_init on a record full of a marker byte: exactly the bytes of its
 * sub-command's defaults change, and nothing else.
 */
struct record {
    std::vector<unsigned char> b;

    record(size_t len, int32_t cmd) : b(len, 0xa5) { put32(0, cmd); }
    // Copies in host byte order at a raw byte offset; the offset plus the width must stay within
    // len, as nothing checks it.
    void put32(size_t off, int32_t v) { memcpy(&b[off], &v, sizeof(v)); }
    void put16(size_t off, uint16_t v) { memcpy(&b[off], &v, sizeof(v)); }
    void zero(size_t off, size_t n) { memset(&b[off], 0, n); }
};

record expected_common(size_t len, int32_t cmd)
{
    record r(len, cmd);

    r.put32(4, 4);
    r.put32(8, -1);
    r.zero(12, 32);
    r.put32(44, 0);
    // Sixteen words fill bytes 48 to 111, and sixteen 16-byte slots follow from 112 to 367. Only
    // the first byte of a slot is cleared: for i = 15 these are the word at 108 and the byte at
    // 352.
    for (int i = 0; i < 16; i++) {
        r.put32(48 + 4 * i, -1);
        r.b[112 + 16 * i] = 0;
    }
    return r;
}

void expect_init(const record &want)
{
    record got(want.b.size(), 0);

    // tr_init picks the defaults by the sub-command, so only those four bytes are copied; the rest
    // keeps the marker and shows what tr_init writes.
    memcpy(&got.b[0], &want.b[0], 4);
    tr_init(got.b.data());
    for (size_t i = 0; i < want.b.size(); i++)
        ASSERT_EQ(got.b[i], want.b[i]) << "byte " << i;
}

TEST(AggcfgInit, ChangeRequestsOfSubCommandsOneToFive)
{
    for (int32_t cmd = AGGR_IOC_SETAGGR; cmd <= AGGR_IOC_SETUNAGGR; cmd++) {
        SCOPED_TRACE(cmd);
        record want = expected_common(sizeof(aggr_req), cmd);

        // Bytes 368 to 431, and those from 458 on, are left out on purpose: they must still hold
        // the marker.
        want.zero(432, 6);
        want.put16(438, 0xffff);
        want.put32(440, -1);
        want.put32(444, -1);
        want.put32(448, -1);
        want.put32(452, -1);
        want.put16(456, 0);
        expect_init(want);
    }
}

TEST(AggcfgInit, QueryRequests)
{
    record conf = expected_common(sizeof(aggr_conf_reply), AGGR_IOC_GETCONF);
    conf.put32(624, -1);
    // The two cleared runs touch, covering 628 to 729; bytes 730 and 731 keep the marker before
    // the word at 732.
    conf.zero(628, 6);
    conf.zero(634, 96);
    conf.put32(732, 0);
    expect_init(conf);

    record lacp = expected_common(sizeof(aggr_lacp_reply), AGGR_IOC_GETLACP);
    lacp.put32(376, 0);
    expect_init(lacp);

    record hash = expected_common(sizeof(aggr_hash_reply), AGGR_IOC_GETHASH);
    hash.zero(368, 6);
    hash.zero(374, 6);
    hash.zero(380, 4);
    hash.zero(400, 4);
    hash.put32(432, 0);
    hash.b[436] = 0;
    expect_init(hash);
}

TEST(AggcfgInit, OtherSubCommandsGetTheCommonPartOnly)
{
    expect_init(expected_common(sizeof(aggr_req), AGGR_IOC_GETMUXID));
    expect_init(expected_common(sizeof(aggr_req), AGGR_IOC_CONTROL_STREAM));
}

TEST(AggcfgInit, RecordLengthsOfTheSubCommands)
{
    for (int cmd = AGGR_IOC_SETAGGR; cmd <= AGGR_IOC_SETUNAGGR; cmd++)
        EXPECT_EQ(tr_req_len(cmd), 620);
    EXPECT_EQ(tr_req_len(AGGR_IOC_GETCONF), 736);
    EXPECT_EQ(tr_req_len(AGGR_IOC_GETLACP), 900);
    EXPECT_EQ(tr_req_len(AGGR_IOC_GETHASH), 468);
    // A sub-command without a record of its own, or an unknown number such as 12, has length 0.
    EXPECT_EQ(tr_req_len(AGGR_IOC_GETMUXID), 0);
    EXPECT_EQ(tr_req_len(12), 0);
}

} // namespace
