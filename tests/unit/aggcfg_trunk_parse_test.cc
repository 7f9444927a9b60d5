/*
 * Head-instance mode: the address parsers, the display of replies that the
 * drivers cannot be made to send, and the guard of "-run".
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "aggcfg.h"
#include "aggcfg_trunk.h"
#include "aggcfg_child.h"

namespace
{

TEST(TrInetAddr, PosixForms)
{
    struct {
        const char *text;
        uint32_t addr;
    } cases[] = {
        {"10.0.0.1", 0x0a000001u},
        {"1.2.3.4 trailing", 0x01020304u}, /* white space ends the address */
        {"1.2.3", 0x01020003u},            /* the last part fills two bytes */
        {"1.2.65535", 0x0102ffffu},
        {"1.16777215", 0x01ffffffu},
        {"3232235777", 0xc0a80101u}, /* one part: the whole address */
        {"0x7f.1", 0x7f000001u},     /* hexadecimal */
        {"010.0.0.1", 0x08000001u},  /* octal */
        {"0", 0u},
        {"", 0xffffffffu},
        {"1.2.3.4.5", 0xffffffffu}, /* a fourth "." */
        {"256.1.1.1", 0xffffffffu}, /* a part before "." above 255 */
        {"1.2.3.256", 0xffffffffu},
        {"1.2.65536", 0xffffffffu},
        {"1.16777216", 0xffffffffu},
        {"08.1.1.1", 0xffffffffu}, /* 8 is no octal digit: the part ends before it */
        {"1.2.3.4x", 0xffffffffu},
        {"1..2", 0xffffffffu},
        {"a.b.c.d", 0xffffffffu},
        {"4294967296", 0xffffffffu},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tr_inet_addr(c.text), c.addr);
    }
}

TEST(TrEtherAton, SixNumbersModulo256)
{
    uint8_t ea[6];

    ASSERT_EQ(tr_ether_aton(ea, "  2:0:0:a:B:c,rest"), ea);
    EXPECT_EQ(memcmp(ea, "\x02\x00\x00\x0a\x0b\x0c", 6), 0);
    ASSERT_EQ(tr_ether_aton(ea, "102:0:0:0:0:1ff"), ea);
    EXPECT_EQ(ea[0], 0x02);
    EXPECT_EQ(ea[5], 0xff);
    EXPECT_EQ(tr_ether_aton(ea, "2:0:0:1:2"), nullptr);
    EXPECT_EQ(tr_ether_aton(ea, "2:0:0:1:2:"), nullptr);
    EXPECT_EQ(tr_ether_aton(ea, "x:0:0:1:2:3"), nullptr);
    EXPECT_EQ(tr_ether_aton(nullptr, "2:0:0:1:2:3"), nullptr);
}

TEST(TrEtherprn, NoLeadingZeros)
{
    char text[20];
    const uint8_t ea[6] = {0x02, 0x00, 0x00, 0x0a, 0x0b, 0x0c};
    const uint8_t ia[4] = {10, 0, 0, 1};

    EXPECT_STREQ(tr_etherprn(ea, text), "2:0:0:a:b:c");
    EXPECT_STREQ(tr_inet_ntoa(ia, text), "10.0.0.1");
}

/* A setup reply that claims more links than there are member slots. */
TEST(TrPrmembers, ClaimedLinksBoundedBySlots)
{
    child_result r = run_child([] {
        strcpy(tr_devname, "zna");
        memset(&tr, 0, sizeof(tr));
        tr.trq_inst = 0;
        tr.trq_links = 200;
        for (int i = 0; i < TR_MAXMEMBERS; i++)
            tr.trq_members[i] = i;
        tr_prmembers(&tr);
    });
    ASSERT_EQ(r.status, 0);
    std::string want = "\nzna trunk members:\n    zna0 (head)";
    for (int i = 1; i < TR_MAXMEMBERS; i++)
        want += "\n    zna" + std::to_string(i);
    EXPECT_EQ(r.out, want + "\n");
}

/* Texts are walked within the count and the data area, whatever the count says. */
TEST(TrErrors, BoundedByCountAndDataArea)
{
    child_result r = run_child([] {
        static struct trunk_req rq;
        memset(&rq.trq_data, 'x', sizeof(rq.trq_data));
        memcpy(rq.trq_data.trd_text, "one\0two", 8);
        rq.trq_count = 8;
        tr_errors(&rq);
        memset(&rq.trq_data, 'y', sizeof(rq.trq_data));
        rq.trq_count = 100000; /* no zero byte, a count beyond the record */
        tr_errors(&rq);
    });
    ASSERT_EQ(r.status, 0);
    std::string want = "aggcfg:one\naggcfg:two\naggcfg:" + std::string(TR_DATASIZE, 'y') + "\n";
    EXPECT_EQ(r.err, want);
}

/* The headings both modes share; the second line has no line end of its own. */
TEST(TrPrshead, BothTypes)
{
    child_result r = run_child([] {
        tr_prshead1();
        printf("|");
        tr_prshead2();
    });
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(
        r.out,
        "Name   Ipkts        Ierrs  Opkts        Oerrs  Collis  Crc     %Ipkts  %Opkts\n"
        "----   -----        -----  -----        -----  ------  ---     ------  ------|"
        "Name  Ipkts       Opkts       Ibytes      Obytes        %Ipkts  %Opkts %Ibytes %Obytes\n"
        "----  -----       -----       ------      ------        ------  ------ ------- -------");
}

/* "-run" runs the default file through the shell; a file that runs "-run" again is refused. */
TEST(TrRunRecurses, LinesThatRunItAgain)
{
    struct {
        const char *text;
        int recurses;
    } cases[] = {
        {"aggcfg -conf\n# aggcfg -run\n", 0},
        {"/usr/sbin/aggcfg -run\n", 1},
        {"  aggcfg\t-run /etc/other\n", 1},
        {"echo -run\n", 0},
        {"aggcfg -setup 0 device=zna members=0,1 # -run\n", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        char path[] = "/tmp/aggcfg_runXXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, c.text, strlen(c.text)), (ssize_t)strlen(c.text));
        close(fd);
        EXPECT_EQ(tr_run_recurses(path), c.recurses);
        unlink(path);
    }
    EXPECT_EQ(tr_run_recurses("/nonexistent/aggcfg.sh"), 0);
}

} // namespace
