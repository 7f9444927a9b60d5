/*
 * aggcfg -hash and -policy on the real binary against a host.
 *
 * -hash asks which link of an aggregation would send a flow; the answer is
 * linkset's, by the aggregation's policy, over the active links in their
 * order (znd0, then znd1 here): a MAC hash is the last byte of the
 * destination XOR the last byte of the aggregation's address, an IPv4 hash
 * the XOR of the address bytes, each modulo the two active links.
 */
#include "aggcfg_key.h"

namespace
{

class KeyHash : public keytest::KeyCmd
{
  protected:
    void SetUp() override { boot("nic znd 0 mac=2:0:0:d:0:0\nnic znd 1 mac=2:0:0:d:0:1\n"); }

    /*
     * Aggregation 5 of znd0 and znd1 with a policy.  znd1 joins once znd0 is
     * active, so that the active links are znd0, then znd1.
     */
    void aggregation(int policy)
    {
        ok({"-setup", "5", "device=znd", "members=0", "policy=" + std::to_string(policy)});
        ASSERT_EQ(host->ctl({"settle"}).status, 0);
        ok({"-add", "5", "device=znd", "members=1"});
        ASSERT_EQ(host->ctl({"settle"}).status, 0);
    }
};

const std::string Head = "\nName   Policy   ";

TEST_F(KeyHash, MacAddressPolicy)
{
    aggregation(1);
    const std::string head = Head + "Dest MAC Address    Our MAC Address     Link to Transmit \n";
    /* 5 XOR 0 is odd: the second link; 4 XOR 0 even: the first. */
    EXPECT_EQ(ok({"-hash", "5", "mac=2:0:0:0:0:5"}),
              head + "znd1   1        2:0:0:0:0:5         2:0:0:d:0:0         1                \n");
    /* The address is shown as typed. */
    EXPECT_EQ(ok({"-hash", "5", "mac=02:00:00:00:00:04", "ignored"}),
              head + "znd0   1        02:00:00:00:00:04   2:0:0:d:0:0         0                \n");

    lw_run_result r = ag({"-hash", "5", "mac=2:0:0:0:5"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, cmd + ": invalid mac address\n");
    EXPECT_EQ(r.err, usage_after(""));

    /* No destination: linkset cannot hash it, and the request is refused. */
    r = ag({"-hash", "5"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, cmd + ": ioctl failed: Invalid argument\n");
}

TEST_F(KeyHash, IpDestinationPolicy)
{
    aggregation(3);
    const std::string head = Head + "Dest IP Address     Link to Transmit \n";
    const struct {
        const char *word;
        std::string out;
    } cases[] = {
        /* 10^0^0^1 = 11: the second link. */
        {"ip=10.0.0.1", head + "znd1   3        10.0.0.1            1                \n"},
        {"ip=10.0.0.2", head + "znd0   3        10.0.0.2            0                \n"},
        /* The destination after the slash; the source is only shown. */
        {"ip=10.0.0.3/10.0.0.2", "hash: src ip 10.0.0.3 dest ip 10.0.0.2\n" + head +
                                     "znd0   3        10.0.0.2            0                \n"},
        /* IPv6: fe^80^00^00 = 0x7e, even. */
        {"ip=fe80::1", head + "znd0   3        fe80::1             0                \n"},
        /* fe^80^01^00 = 0x7f, odd (byte 7 is the last of the first four groups). */
        {"ip=fe80:0:0:1::", head + "znd1   3        fe80:0:0:1::        1                \n"},
        /* A host name is looked up: the loopback address, 127.0.0.1 or ::1, both even. */
        {"ip=localhost", head + "znd0   3        localhost           0                \n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(ok({"-hash", "5", c.word}), c.out);
    }

    /* Starts like a number but is not an address: no name is looked up. */
    lw_run_result r = ag({"-hash", "5", "ip=1.2.3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, cmd + ": IP address 1.2.3 not recognized\n");
}

TEST_F(KeyHash, IpSourceAndDestinationPolicy)
{
    aggregation(4);
    const std::string head = Head + "Source IP Address   Dest IP Address     Link to Transmit \n";
    /* 11 ^ 8 = 3: the second link; 11 ^ 9 = 2: the first. */
    EXPECT_EQ(ok({"-hash", "5", "ip=10.0.0.1/10.0.0.2"}),
              "hash: src ip 10.0.0.1 dest ip 10.0.0.2\n" + head +
                  "znd1   4        10.0.0.1            10.0.0.2            1                \n");
    EXPECT_EQ(ok({"-hash", "5", "ip=10.0.0.1/10.0.0.3"}),
              "hash: src ip 10.0.0.1 dest ip 10.0.0.3\n" + head +
                  "znd0   4        10.0.0.1            10.0.0.3            0                \n");
    /* A destination alone has no source for this policy: refused. */
    lw_run_result r = ag({"-hash", "5", "ip=10.0.0.1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, cmd + ": ioctl failed: Invalid argument\n");
}

/*
 * The ports' hash joins policy 4's (3): ports 1 and 0 hash to 121, 3 ^ 121
 * even, the first link; 512 and 0 to 98, 3 ^ 98 odd, the second.
 */
TEST_F(KeyHash, IpAddressesAndPortsPolicy)
{
    aggregation(5);
    const std::string head =
        Head + "Source IP Address   Dest IP Address     Ports         Link to Transmit \n";
    const std::string said = "hash: src ip 10.0.0.1 dest ip 10.0.0.2\n";
    const struct {
        std::vector<std::string> words;
        std::string row;
    } cases[] = {
        {{"ip=10.0.0.1/10.0.0.2"},
         "znd1   5        10.0.0.1            10.0.0.2            0/0           1                "
         "\n"},
        {{"ip=10.0.0.1/10.0.0.2", "port=1/0"},
         "znd0   5        10.0.0.1            10.0.0.2            1/0           0                "
         "\n"},
        {{"ip=10.0.0.1/10.0.0.2", "port=512/0"},
         "znd1   5        10.0.0.1            10.0.0.2            512/0         1                "
         "\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"-hash", "5"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        SCOPED_TRACE(args.back());
        EXPECT_EQ(ok(args), said + head + c.row);
    }
    for (const char *bad : {"port=1", "port=70000/1", "port=1/x", "port=/1"}) {
        SCOPED_TRACE(bad);
        lw_run_result r = ag({"-hash", "5", "ip=10.0.0.1/10.0.0.2", bad});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err,
                  cmd + ": invalid port " + bad + ": want port=SPORT/DPORT, each 0 to 65535\n");
    }
}

TEST_F(KeyHash, RoundRobinShowsOnlyTheLink)
{
    aggregation(2);
    /* No word is needed: the link round robin uses next, the first while nothing was sent. */
    EXPECT_EQ(ok({"-hash", "5"}), Head + "Link to Transmit \nznd0   2        0                \n");
    EXPECT_EQ(ok({"-hash", "5", "ip=10.0.0.1"}),
              Head + "Link to Transmit \nznd0   2        0                \n");
}

TEST_F(KeyHash, RefusedQueries)
{
    /* Pass-through does not spread traffic; key 6 has no aggregation. */
    aggregation(0);
    for (const char *key : {"5", "6"}) {
        SCOPED_TRACE(key);
        lw_run_result r = ag({"-hash", key, "mac=2:0:0:0:0:5"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, cmd + ": ioctl failed: Invalid argument\n");
    }
}

class KeyPolicy : public keytest::KeyCmd
{
};

std::string policy_list(const std::string &drv)
{
    return drv + std::string(10 - drv.size(), ' ') + "\n" +
           "           0 (PASS THROUGH)\n"
           "           1 (MAC ADDRESS)\n"
           "           2 (ROUND ROBIN)\n"
           "           3 (IP DESTINATION ADDRESS)\n"
           "           4 (IP SOURCE and DESTINATION ADDRESSES)\n"
           "           5 (IP SOURCE and DESTINATION ADDRESSES and PORTS)\n";
}

const std::string PolicyHead = "\nDEV Name   Policy Type   \n\n";

TEST_F(KeyPolicy, InstalledDrivers)
{
    boot("nic znd 0\n");
    EXPECT_EQ(ok({"-policy"}), PolicyHead + policy_list("znd"));
}

TEST_F(KeyPolicy, BothDrivers)
{
    boot("nic znd 0\nnic znh 0\n");
    EXPECT_EQ(ok({"-policy"}), PolicyHead + policy_list("znd") + policy_list("znh"));
}

TEST_F(KeyPolicy, NoDriverShowsNothing)
{
    boot("");
    EXPECT_EQ(ok({"-policy"}), "");
}

/*
 * On sparc -policy alone runs the head-instance display first: the one
 * heading of the invocation comes with it, key mode adds its lists.
 */
TEST_F(KeyPolicy, OneHeadingWhenBothModesShowPolicies)
{
    boot("arch sparc\nnic zna 0\nnic znd 0\n");
    std::string out = ok({"-policy"});
    EXPECT_EQ(out.find("DEV Name"), out.rfind("DEV Name")) << out;
    ASSERT_NE(out.find("DEV Name"), std::string::npos) << out;
    EXPECT_LT(out.find("DEV Name"), out.find("zna")) << out;
    EXPECT_TRUE(out.ends_with("\n" + policy_list("znd"))) << out;
}

} // namespace
