// The machine's interface configuration program and the /dev/ip and
// /dev/ip6 answers it changes, as aggcfg reads them (32-byte ifreq on
// /dev/ip, lifreq on /dev/ip6).
#include "harness.h"

#include <gtest/gtest.h>

namespace
{

// Runs the machine's ifconfig and the flag probe against a fresh host with two zecho NICs and no
// interface plumbed. SetUp boots the host for each test, ifc() puts the program name before the
// arguments and runs the command there, and the host goes away with the fixture. Within a test the
// commands build on one another, because plumbed interfaces and their flags live in the host, not
// in the ifconfig process.
class Ifconfig : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Built here and not in a constructor because ASSERT_TRUE returns from the function it is
        // in, which a constructor does not allow.
        host_ = std::make_unique<LwHost>("nic zecho 0\nnic zecho 1\n");
        ASSERT_TRUE(host_->started()) << host_->start_error();
    }
    lw_run_result ifc(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv{"ifconfig"};
        argv.insert(argv.end(), args.begin(), args.end());
        return host_->run(argv);
    }
    std::unique_ptr<LwHost> host_;
};

TEST_F(Ifconfig, PlumbUpDownUnplumbInBothFamilies)
{
    // The order matters, as each step starts from the state the previous ones left. Without a
    // family the command acts on IPv4: "up" turns flags 1000842 into 1000843 by setting the lowest
    // bit, and "unplumb" leaves the IPv6 interface to be removed on its own.
    struct {
        std::vector<std::string> args;
        int status;
        const char *out;
        const char *err;
    } steps[] = {
        {{"zecho0"}, 1, "", "ifconfig: zecho0: interface not plumbed\n"},
        {{"zecho0", "plumb"}, 0, "", ""},
        {{"zecho0"}, 0, "zecho0: flags=1000842<BROADCAST,RUNNING,MULTICAST,IPv4>\n", ""},
        {{"zecho0", "up"}, 0, "", ""},
        {{"zecho0", "inet6", "plumb", "up"}, 0, "", ""},
        {{"-a"},
         0,
         "zecho0: flags=1000843<UP,BROADCAST,RUNNING,MULTICAST,IPv4>\n"
         "zecho0: flags=2000841<UP,RUNNING,MULTICAST,IPv6>\n",
         ""},
        {{"zecho0", "plumb"}, 1, "", "ifconfig: plumb: zecho0: interface already plumbed\n"},
        {{"zecho0", "down"}, 0, "", ""},
        {{"zecho0", "inet"}, 0, "zecho0: flags=1000842<BROADCAST,RUNNING,MULTICAST,IPv4>\n", ""},
        {{"zecho0", "unplumb"}, 0, "", ""},
        {{"zecho0", "unplumb"}, 1, "", "ifconfig: unplumb: zecho0: interface not plumbed\n"},
        {{"zecho0", "inet6", "unplumb"}, 0, "", ""},
        {{"-a"}, 0, "", ""},
        {{"zecho7", "plumb"}, 1, "", "ifconfig: plumb: zecho7: no such device\n"},
        {{"zecho0", "sideways"},
         1,
         "",
         "ifconfig: sideways: unknown operation\nusage: ifconfig -a | <interface> [inet | inet6] "
         "[plumb | unplumb | up | down]...\n"},
        {{},
         1,
         "",
         "usage: ifconfig -a | <interface> [inet | inet6] [plumb | unplumb | up | down]...\n"},
    };
    for (auto &s : steps) {
        std::string what;
        for (auto &a : s.args)
            what += a + " ";
        SCOPED_TRACE(what);
        lw_run_result r = ifc(s.args);
        // A mismatch does not stop the loop, so one failing step can make later ones fail; look at
        // the first.
        EXPECT_EQ(r.status, s.status);
        EXPECT_EQ(r.out, s.out);
        EXPECT_EQ(r.err, s.err);
    }
}

TEST_F(Ifconfig, FlagQueriesAnswerOnlyForPlumbedInterfaces)
{
    // Only the IPv4 side of zecho1 is plumbed, so the cases cover a plumbed interface, the right
    // name in the wrong family, and a NIC that was never plumbed.
    EXPECT_EQ(ifc({"zecho1", "plumb", "up"}).status, 0);
    struct {
        std::vector<std::string> probe;
        int status;
        const char *out;
    } cases[] = {
        {{"ifflags", "zecho1"}, 0, "flags 843\n"}, // low 16 bits of the ifreq
        {{"ifflags", "zecho1", "inet6"}, 1, ""},   // not plumbed for IPv6
        {{"ifflags", "zecho0"}, 1, ""},
    };
    for (auto &c : cases) {
        std::vector<std::string> argv{"lwprobe"};
        argv.insert(argv.end(), c.probe.begin(), c.probe.end());
        lw_run_result r = host_->run(argv);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        if (c.status != 0) {
            EXPECT_EQ(r.err, "lwprobe: ifflags: No such device or address\n");
        }
    }
    // A command starts the program with an argument vector, never a shell.
    lw_run_result r = host_->run({"lwprobe", "spawn", "/sbin/ifconfig", "zecho1;", "unplumb"});
    // The semicolon stays part of the interface name, which ifconfig then rejects. A shell would
    // have cut the command there and tried to run unplumb by itself.
    EXPECT_EQ(r.out, "status 1\n");
    EXPECT_EQ(r.err, "ifconfig: zecho1;: bad interface name\n");
    r = host_->run(
        {"lwprobe", "spawn", "/sbin/ifconfig", "zecho1", "unplumb", ";", "ifflags", "zecho1"});
    // Here the semicolon is a word of its own and ends the spawned command, so lwprobe goes on to
    // ifflags. That query failing confirms that the unplumb took effect.
    EXPECT_EQ(r.out, "status 0\n");
    EXPECT_EQ(r.err, "lwprobe: ifflags: No such device or address\n");
}

} // namespace
