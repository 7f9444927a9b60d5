/*
 * aggcfg -setup, -add, -rem and -mod on the real binary against a host:
 * the links the operator names become an aggregation of spmux (seen through
 * -conf), every refusal says why with the command's own text, and a refused
 * command leaves no link of its own beneath the multiplexor.
 */
#include <algorithm>
#include <sstream>

#include "aggcfg_key.h"

namespace
{

using keytest::conf_block;
using keytest::setup_text;

/* The words of a row of the -conf lacp table. */
std::vector<std::string> lacp_row(const std::string &conf, const std::string &link)
{
    std::istringstream in(conf);
    std::string line;
    bool table = false;
    while (std::getline(in, line)) {
        if (line.rfind("Name   Pri", 0) == 0)
            table = true;
        if (table && line.rfind(link + " ", 0) == 0) {
            std::istringstream w(line);
            std::vector<std::string> words;
            std::string word;
            while (w >> word)
                words.push_back(word);
            return words;
        }
    }
    return {};
}

/* The LACP mode and timeout columns of a link. */
std::string lacp_mode_timeout(const std::string &conf, const std::string &link)
{
    std::vector<std::string> w = lacp_row(conf, link);
    return w.size() == 10 ? w[4] + " " + w[5] : "no row for " + link + " in:\n" + conf;
}

class KeySetup : public keytest::KeyCmd
{
};

/* Factory addresses: znd<N> 02:00:00:0d:00:<N>, znh<N> 02:00:00:0e:00:<N>. */
std::string nics(int znd, int znh = 0)
{
    std::string s;
    char line[64];
    for (int i = 0; i < znd; i++) {
        snprintf(line, sizeof(line), "nic znd %d mac=2:0:0:d:0:%x\n", i, i);
        s += line;
    }
    for (int i = 0; i < znh; i++) {
        snprintf(line, sizeof(line), "nic znh %d mac=2:0:0:e:0:%x\n", i, i);
        s += line;
    }
    return s;
}

const std::string Znd0Row = "znd0    2:0:0:d:0:0         1000    full     up    enb    ";
const std::string Znd1Row = "znd1    2:0:0:d:0:1         1000    full     up    enb    ";

TEST_F(KeySetup, SetupReportsItsLinksAndConfShowsThem)
{
    boot(nics(2));
    EXPECT_EQ(ok({"-setup", "5", "device=znd", "members=0,1"}), setup_text(5, {"znd0", "znd1"}));
    EXPECT_EQ(ok({"-conf"}), conf_block(5, 1, "2:0:0:d:0:0", {Znd0Row, Znd1Row}) + "\n");
}

TEST_F(KeySetup, TwoDeviceGroupsOfDifferentDriversShareAnInstanceNumber)
{
    boot(nics(1, 1));
    EXPECT_EQ(ok({"-setup", "5", "device=znd", "members=0", "device=znh", "members=0"}),
              setup_text(5, {"znd0", "znh0"}));
    std::string znh0 = "znh0    2:0:0:e:0:0         1000    full     up    enb    ";
    EXPECT_EQ(ok({"-conf"}), conf_block(5, 1, "2:0:0:d:0:0", {Znd0Row, znh0}) + "\n");
}

TEST_F(KeySetup, KeyLimit)
{
    boot(nics(1));
    lw_run_result r = ag({"-setup", "4096", "device=znd", "members=0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, cmd + ": key value(4096) exceeds limit(4095)\n");
    EXPECT_EQ(ok({"-setup", "4095", "device=znd", "members=0"}), setup_text(4095, {"znd0"}));
}

/* Word errors that end the command before anything is linked. */
TEST_F(KeySetup, WordErrorsBeforeAnyLink)
{
    boot(nics(2));
    std::string many = "members=0";
    for (int i = 1; i < 17; i++)
        many += "," + std::to_string(i);
    const struct {
        std::vector<std::string> words;
        int status;
        std::string err;
    } cases[] = {
        {{"-setup", "5"}, 1, usage_after("device not specified")},
        {{"-add"}, 1, usage_after("device not specified")},
        {{"-rem", "5"}, 1, usage_after("device not specified")},
        {{"-mod", "5"}, 1, usage_after("")},
        {{"-setup", "5", "policy=2", "device=znd", "members=0"},
         1,
         usage_after("missing device option")},
        {{"-setup", "5", "device=znd"}, 1, usage_after("member option not specified")},
        {{"-setup", "5", "device=znd", "policy=2"}, 1, usage_after("member option not specified")},
        {{"-setup", "5", "device=znd", "members="}, 1, usage_after("members missing .")},
        /* A comma at the end stays with the last token, which is not a number. */
        {{"-setup", "5", "device=znd", "members=1,"}, 1, usage_after("")},
        {{"-setup", "5", "device=znd", "members=0,0"},
         2,
         "duplicate members(0)\n" + cmd + ": invalid members(duplicate members found)\n"},
        {{"-setup", "5", "device=znd", many},
         2,
         cmd + ": getmembers:too many members 17(max 16)\n\n"},
        /* A driver name names a node under /dev/ and fits its 16-byte slot, or is refused. */
        {{"-setup", "5", "device=../znd", "members=0"},
         1,
         usage_after("invalid device name \"../znd\"")},
        {{"-setup", "5", "device=abcdefghijklmnop", "members=0"},
         1,
         usage_after("invalid device name \"abcdefghijklmnop\"")},
        /* An interface name must fit the 16 bytes IP names it with. */
        {{"-setup", "5", "device=abcdefghijklm", "members=123"},
         1,
         cmd + ": interface name abcdefghijklm123 too long(max 15)\n"},
    };
    for (const auto &c : cases) {
        std::string what;
        for (const std::string &w : c.words)
            what += w + " ";
        SCOPED_TRACE(what);
        int first = next_muxid();
        lw_run_result r = ag(c.words);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(next_muxid(), first + 1) << "the command made a link";
    }
    EXPECT_EQ(ok({"-conf"}), "\n");
}

/*
 * Errors met once the first members are linked: the command undoes its
 * links before it ends, whichever way it ends.
 */
TEST_F(KeySetup, ErrorsAfterLinkingUndoTheLinks)
{
    boot(nics(3, 1));
    const struct {
        std::vector<std::string> words;
        int linked; /* links made before the error */
        int status;
        std::string err;
    } cases[] = {
        {{"-setup", "5", "device=znd", "members=0,1", "ptimer=1"},
         2,
         1,
         usage_after("unexpected option \"ptimer=1\"")},
        {{"-setup", "5", "device=znd", "members=0", "lacp="},
         1,
         1,
         usage_after("invalid lacp mode")},
        {{"-setup", "5", "device=znd", "members=0", "lacp=ab"},
         1,
         1,
         usage_after("invalid lacp mode")},
        {{"-setup", "5", "device=znd", "members=0", "lacp=x"},
         1,
         1,
         usage_after("invalid lacp mode")},
        {{"-setup", "5", "device=znd", "members=0", "lacp=a", "ptimer=2"},
         1,
         1,
         usage_after("invalid periodic timer value")},
        {{"-setup", "5", "device=znd", "members=0", "lacp=a", "ptimer=01"},
         1,
         1,
         usage_after("invalid ptimer value")},
        {{"-setup", "5", "device=znd", "members=0", "policy=1", "policy=2"},
         1,
         1,
         usage_after("multiple policy options")},
        {{"-setup", "5", "device=znd", "members=0", "policy=x"}, 1, 1, usage_after("")},
        {{"-setup", "5", "device=znd", "members=0", "mac=2:0:0:0:0"},
         1,
         1,
         usage_after("invalid mac address")},
        /* A later group's list is read once the earlier group is linked. */
        {{"-setup", "5", "device=znd", "members=0,1", "device=znh", "members=0,0"},
         2,
         2,
         "duplicate members(0)\n" + cmd + ": invalid members(duplicate members found)\n"},
        {{"-add", "5", "device=znd", "members=0", "device=znh"},
         1,
         1,
         usage_after("member option not specified")},
        /* The second member's node does not exist: the first is undone with it. */
        {{"-setup", "5", "device=znd", "members=2,7"},
         1,
         1,
         cmd + ": attach failed for device /dev/znd with ppa 7\n"},
        /* A request the multiplexor refuses: -add to an aggregation that does not exist. */
        {{"-add", "5", "device=znd", "members=0,1"},
         2,
         1,
         cmd + ": ioctl failed: Invalid argument\n"},
    };
    for (const auto &c : cases) {
        std::string what;
        for (const std::string &w : c.words)
            what += w + " ";
        SCOPED_TRACE(what);
        int first = next_muxid();
        lw_run_result r = ag(c.words);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(next_muxid(), first + c.linked + 1) << "not as many links made as expected";
        EXPECT_EQ(still_linked(first, c.linked), 0) << "a link was left beneath spmux";
    }
    EXPECT_EQ(ok({"-conf"}), "\n");
}

/* Instances are taken whole: 2,300 is not 2 and 44. */
TEST_F(KeySetup, EveryInstanceOfAListIsTakenWhole)
{
    std::string conf = nics(3) + "nic znd 44\n";
    boot(conf);
    for (const char *list : {"members=300,2", "members=2,300"}) {
        SCOPED_TRACE(list);
        int first = next_muxid();
        lw_run_result r = ag({"-setup", "5", "device=znd", list});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, cmd + ": attach failed for device /dev/znd with ppa 300\n");
        EXPECT_EQ(still_linked(first, 1), 0);
    }
    EXPECT_EQ(ok({"-conf"}), "\n");
}

/* Sixteen links fit one request; the seventeenth is refused before it is made. */
TEST_F(KeySetup, SeventeenLinksOverTwoGroups)
{
    boot(nics(10, 7));
    int first = next_muxid();
    lw_run_result r = ag({"-setup", "5", "device=znd", "members=0,1,2,3,4,5,6,7,8,9", "device=znh",
                          "members=0,1,2,3,4,5,6"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, cmd + ": too many links 17(max 16)\n");
    EXPECT_EQ(next_muxid(), first + 10 + 1) << "the second group was linked";
    EXPECT_EQ(still_linked(first, 10), 0);

    /* Sixteen do: the report lists them in the multiplexor's order. */
    std::string out = ok({"-setup", "5", "device=znd", "members=0,1,2,3,4,5,6,7,8,9", "device=znh",
                          "members=0,1,2,3,4,5"});
    std::vector<std::string> links;
    for (int i = 0; i < 10; i++)
        links.push_back("\tznd" + std::to_string(i));
    for (int i = 0; i < 6; i++)
        links.push_back("\tznh" + std::to_string(i));
    std::istringstream in(out);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 16u + 3) << out;
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], "Aggregation (key) : 5");
    EXPECT_EQ(lines.back(), "");
    std::vector<std::string> got(lines.begin() + 2, lines.end() - 1);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, links);
}

TEST_F(KeySetup, LacpModeAndPeriodicTimer)
{
    boot(nics(2));
    /* ptimer=1 right after lacp= is the slow periodic time, 30 seconds: "long". */
    ok({"-setup", "5", "device=znd", "members=0", "lacp=a", "ptimer=1"});
    EXPECT_EQ(lacp_mode_timeout(ok({"-conf", "lacp"}), "znd0"), "act long");
    /* -mod takes ptimer= on its own, in any order. */
    EXPECT_EQ(ok({"-mod", "5", "ptimer=0", "lacp=p"}), "");
    EXPECT_EQ(lacp_mode_timeout(ok({"-conf", "lacp"}), "znd0"), "pas short");
    /* Of two lacp= words the last counts. */
    ok({"-setup", "6", "device=znd", "members=1", "lacp=a", "lacp=O"});
    EXPECT_EQ(lacp_mode_timeout(ok({"-conf", "lacp"}), "znd1"), "off short");
}

TEST_F(KeySetup, PolicyAndMacWords)
{
    boot(nics(3));
    ok({"-setup", "5", "device=znd", "members=0", "mac=2:0:0:0:0:9", "policy=3"});
    std::string znd0 = "znd0    2:0:0:d:0:0         1000    full     up    enb    ";
    EXPECT_EQ(ok({"-conf"}), conf_block(5, 3, "2:0:0:0:0:9", {znd0}) + "\n");

    /* -add ignores the words after its groups; -mod has no mac=. */
    EXPECT_EQ(ok({"-add", "5", "device=znd", "members=1", "policy=4"}), "");
    lw_run_result r = ag({"-mod", "5", "mac=2:0:0:0:0:1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, usage_after("unexpected option \"mac=2:0:0:0:0:1\""));
    std::string znd1 = "znd1    2:0:0:d:0:1         1000    full     up    enb    ";
    EXPECT_EQ(ok({"-conf"}), conf_block(5, 3, "2:0:0:0:0:9", {znd0, znd1}) + "\n");

    EXPECT_EQ(ok({"-mod", "5", "policy=2"}), "");
    EXPECT_EQ(ok({"-conf"}), conf_block(5, 2, "2:0:0:0:0:9", {znd0, znd1}) + "\n");
    /* The range of a policy is the multiplexor's to refuse. */
    r = ag({"-mod", "5", "policy=17"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, cmd + ": ioctl failed: Invalid argument\n");
    r = ag({"-mod", "6", "policy=1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, cmd + ": ioctl failed: Invalid argument\n");
}

TEST_F(KeySetup, RemoveLinks)
{
    boot(nics(3));
    ok({"-setup", "5", "device=znd", "members=0,1,2"});
    EXPECT_EQ(ok({"-rem", "5", "device=znd", "members=2"}), "");
    EXPECT_EQ(ok({"-conf"}), conf_block(5, 1, "2:0:0:d:0:0", {Znd0Row, Znd1Row}) + "\n");
    /* The removed link is no longer beneath spmux: it aggregates again. */
    EXPECT_EQ(ok({"-setup", "6", "device=znd", "members=2"}), setup_text(6, {"znd2"}));

    /* A link that was never linked is the multiplexor's to refuse; nothing to undo. */
    lw_run_result r = ag({"-rem", "5", "device=znd", "members=1", "device=znh", "members=1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, cmd + ": ioctl failed: Invalid argument\n");
    /* The walk shows the newest aggregation first. */
    std::string znd2 = "znd2    2:0:0:d:0:2         1000    full     up    enb    ";
    EXPECT_EQ(ok({"-conf"}), conf_block(6, 1, "2:0:0:d:0:2", {znd2}) + "\n" +
                                 conf_block(5, 1, "2:0:0:d:0:0", {Znd0Row, Znd1Row}) + "\n");
}

/*
 * IP plumbed on a member: a setup or an add is refused and undone; a
 * removal takes the link out and then unplumbs both families.
 */
TEST_F(KeySetup, IpPlumbedOnAMember)
{
    boot(nics(3));
    const std::string refused = cmd + ": command failed\n \tIP stream plumbed on member znd1\n"
                                      "\tPlease unplumb and execute the command again\n\n";
    ASSERT_EQ(host->run({"ifconfig", "znd1", "plumb"}).status, 0);

    int first = next_muxid();
    lw_run_result r = ag({"-setup", "5", "device=znd", "members=0,1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, refused);
    EXPECT_EQ(still_linked(first, 2), 0);

    ok({"-setup", "5", "device=znd", "members=0"});
    first = next_muxid();
    r = ag({"-add", "5", "device=znd", "members=2,1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, refused);
    EXPECT_EQ(still_linked(first, 2), 0);

    /* IPv6 alone refuses as well. */
    ASSERT_EQ(host->run({"ifconfig", "znd1", "unplumb"}).status, 0);
    ASSERT_EQ(host->run({"ifconfig", "znd1", "inet6", "plumb"}).status, 0);
    r = ag({"-add", "5", "device=znd", "members=1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, refused);

    /* Plumbed after it joined: -rem removes it, then takes IPv4 and IPv6 off it. */
    ASSERT_EQ(host->run({"ifconfig", "znd1", "inet6", "unplumb"}).status, 0);
    ok({"-add", "5", "device=znd", "members=1,2"});
    ASSERT_EQ(host->run({"ifconfig", "znd1", "plumb"}).status, 0);
    ASSERT_EQ(host->run({"ifconfig", "znd1", "inet6", "plumb"}).status, 0);
    ASSERT_EQ(host->run({"ifconfig", "znd2", "inet6", "plumb"}).status, 0);
    EXPECT_EQ(ok({"-rem", "5", "device=znd", "members=1,2"}), "");
    EXPECT_EQ(host->run({"ifconfig", "-a"}).out, "");
    EXPECT_EQ(ok({"-conf"}), conf_block(5, 1, "2:0:0:d:0:0", {Znd0Row}) + "\n");
}

/* Without /dev/ip nothing is tested: the member joins, and -rem unplumbs nothing. */
TEST_F(KeySetup, NoIpDevice)
{
    boot("modules linkset spmux znd\n" + nics(2));
    EXPECT_EQ(ok({"-setup", "5", "device=znd", "members=0,1"}), setup_text(5, {"znd0", "znd1"}));
    EXPECT_EQ(ok({"-rem", "5", "device=znd", "members=1"}), "");
    EXPECT_EQ(ok({"-conf"}), conf_block(5, 1, "2:0:0:d:0:0", {Znd0Row}) + "\n");
}

TEST_F(KeySetup, NodesThatDoNotOpen)
{
    boot(nics(1));
    /* An empty driver name is not refused by itself: /dev/ is no node. */
    lw_run_result r = ag({"-setup", "5", "device=", "members=0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, cmd + ": /dev/ open failed: No such file or directory\n");
    r = ag({"-setup", "5", "device=znx", "members=0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, cmd + ": /dev/znx open failed: No such file or directory\n");
}

} // namespace
