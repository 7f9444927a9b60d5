// What a machine user without privilege cannot do through a NIC's own
// streams, on a host whose socket is open to everyone: take a member out of
// its aggregation or put a link into one, bind or send the slow protocols,
// form a trunk; what a privileged caller still can; that a member's LACPDUs
// reach the multiplexor whoever bound the slow protocols first; and that the
// frames no stream takes are counted.
#include "harness.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace
{

const char Nics[] = "module zmux\n"
                    "nic znd 0 mac=2:0:0:d:0:0 backend=cable:c0 style1=1\n"
                    "nic znd 1 mac=2:0:0:d:0:1 backend=cable:c1 style1=1\n"
                    "nic znd 2 mac=2:0:0:d:0:2 backend=cable:c0 style1=1\n"
                    "nic znd 3 mac=2:0:0:d:0:3 backend=cable:c1 style1=1\n"
                    "nic znd 4 mac=2:0:0:d:0:4 style1=1\n"
                    "nic zna 0\n"
                    "nic zna 1\n";

// Every line of `aggcfg -conf lacp` for the ports named, with its sync word.
bool all_in_sync(const std::string &conf, const std::vector<int> &ports)
{
    for (int p : ports) {
        std::string head =
            "znd" + std::to_string(p) + "   4096     " + std::to_string(p) + "/4096   ";
        size_t at = conf.find(head);
        if (at == std::string::npos || conf.compare(at + head.size(), 3, "syn") != 0)
            return false;
    }
    return true;
}

// Two LACP aggregations cabled to each other: 1 of znd0 and znd1, 2 of znd2 and znd3.
void setup_pair(const LwHost &host)
{
    for (const char *spec : {"1 members=0,1", "2 members=2,3"}) {
        std::string s = spec;
        lw_run_result r =
            host.run({"aggcfg", "-setup", s.substr(0, 1), "device=znd", s.substr(2), "lacp=a"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    host.advance("5s");
}

// As root the stranger is nobody; otherwise the host names root alone privileged and the
// test itself is the stranger (then what needs a privileged caller is not tried).
class NicPrivilege : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        root_ = geteuid() == 0;
        host_ = std::make_unique<LwHost>(std::string(Nics) + "socket-mode 0666\n" +
                                         (root_ ? "" : "privileged 0\n"));
        ASSERT_TRUE(host_->started()) << host_->start_error();
        chmod(host_->dir().c_str(), 0755);
    }
    lw_run_result stranger(const std::vector<std::string> &argv) const
    {
        return root_ ? host_->run_as(65534, 65534, argv) : host_->run(argv);
    }

    bool root_ = false;
    std::unique_ptr<LwHost> host_;
};

TEST_F(NicPrivilege, StrangersAreRefusedWhatChangesAnAggregationOrSpeaksForItAndAdminsAreNot)
{
    if (root_)
        setup_pair(*host_);
    struct step {
        std::vector<std::string> probe;
        std::string refused;    // what the stranger gets
        std::string privileged; // what root gets, on a NIC of no aggregation
    };
    const step steps[] = {
        {{"open", "s", "/dev/znd0", "unaggr", "s", "0"}, "unaggr error 0x2 0\n", ""},
        {{"open", "s", "/dev/znd1", "aggr", "s", "7", "1"}, "aggr error 0x2 0\n", ""},
        {{"open", "s", "/dev/znd4", "bind", "s", "0x8809", "aggr", "s", "9", "4", "unaggr", "s",
          "4"},
         "bind error 0x2 0\naggr error 0x2 0\nunaggr error 0x2 0\n",
         "bound 0x8809\naggr ok\nunaggr ok\n"},
        // An LACPDU named in the destination of a stream bound to IPv4; the DL_INFO_REQ
        // behind it is answered in any case.
        {{"open", "s", "/dev/znd4", "bind", "s", "0x800", "send", "s", "0180c20000028809", "0101",
          "info", "s", "reply", "s", "kstat", "znd", "4", "znd4", "opackets64"},
         "bound 0x800\nreply error 0x2 0\nopackets64 0\n",
         "bound 0x800\nreply 0x3\nopackets64 1\n"},
    };
    for (const step &st : steps) {
        std::vector<std::string> argv = {"lwprobe"};
        argv.insert(argv.end(), st.probe.begin(), st.probe.end());
        if (!st.refused.empty()) {
            lw_run_result r = stranger(argv);
            EXPECT_EQ(r.out, st.refused) << st.probe[2] << ": " << r.err;
        }
        if (root_ && !st.privileged.empty()) {
            lw_run_result r = host_->run(argv);
            EXPECT_EQ(r.out, st.privileged) << st.probe[2] << ": " << r.err;
        }
    }

    // The driver-formed trunks: forming one is refused, looking is not.
    lw_run_result r = stranger({"aggcfg", "-setup", "0", "device=zna", "members=0,1"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("TRUNK_IOC ioctl failed on zna: Operation not permitted"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(stranger({"aggcfg", "-conf", "0", "device=zna"}).status, 0);
    if (!root_)
        return;
    // Nothing the stranger tried reached the aggregations: every port still in sync.
    host_->advance("3s");
    r = host_->run({"aggcfg", "-conf", "lacp"});
    EXPECT_TRUE(all_in_sync(r.out, {0, 1, 2, 3})) << r.out;
    r = host_->run({"aggcfg", "-setup", "0", "device=zna", "members=0,1"});
    EXPECT_EQ(r.status, 0) << r.err;
}

// A privileged program holds the slow protocols of znd0 from before the aggregation:
// znd0's LACPDUs still reach the aggregation, which converges.
TEST(NicSlowProtocols, AMembersLacpdusReachTheMultiplexorWhoeverBoundFirst)
{
    LwHost host(Nics);
    ASSERT_TRUE(host.started()) << host.start_error();
    lw_child holder =
        host.start({"lwprobe", "open", "s", "/dev/znd0", "bind", "s", "0x8809", "hang"});
    std::string seen;
    char buf[256];
    while (seen.find("hanging\n") == std::string::npos) {
        ssize_t n = read(holder.out, buf, sizeof(buf));
        ASSERT_GT(n, 0) << seen;
        seen.append(buf, (size_t)n);
    }
    EXPECT_EQ(seen, "bound 0x8809\nhanging\n");
    setup_pair(host);
    lw_run_result r = host.run({"aggcfg", "-conf", "lacp"});
    EXPECT_TRUE(all_in_sync(r.out, {0, 1, 2, 3})) << r.out;
    kill(holder.pid, SIGKILL);
    lw_finish(&holder);
}

// znd0 leaves aggregation 1 with -rem: its partner's LACPDUs and a frame of a type nobody is
// bound to are counted as what no stream took; the member's own LACPDUs are not.
TEST(NicCounters, FramesNoStreamTakesAreCountedAfterRem)
{
    LwHost host(Nics);
    ASSERT_TRUE(host.started()) << host.start_error();
    setup_pair(host);
    auto unknowns = [&](int inst) {
        std::string n = std::to_string(inst);
        lw_run_result r = host.run({"lwprobe", "kstat", "znd", n, "znd" + n, "unknowns"});
        EXPECT_EQ(r.status, 0) << r.err;
        return std::stoull(r.out.substr(r.out.find(' ') + 1));
    };
    EXPECT_EQ(unknowns(0), 0u);
    EXPECT_EQ(unknowns(1), 0u);

    lw_run_result r = host.run({"aggcfg", "-rem", "1", "device=znd", "members=0"});
    ASSERT_EQ(r.status, 0) << r.err;
    host.advance("3s");
    uint64_t lacpdus = unknowns(0);
    EXPECT_GT(lacpdus, 0u) << "znd2 goes on sending to znd0";
    EXPECT_EQ(unknowns(1), 0u);
    // An IPv4 frame for znd0's own address.
    ASSERT_EQ(host.ctl({"inject", "znd0", "0200000d00000200000d00020800450000140000"}).status, 0);
    EXPECT_EQ(unknowns(0), lacpdus + 1);
}

} // namespace
