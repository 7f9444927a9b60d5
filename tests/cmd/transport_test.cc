// The transport between client processes and the host: descriptors per
// connection, calls that block, callers that die, privilege, and requests
// the host cannot read.
#include "harness.h"
#include "lwproto.h"
#include "lwtransport.h"
#include "zecho.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

namespace
{

const char Config[] = "module zmux\n"
                      "nic zecho 0 mac=2:0:0:0:0:1 backend=cable:c0\n"
                      "nic zecho 1 mac=2:0:0:0:0:2 backend=cable:c0\n";

// One connection spoken to byte by byte, as a client of our own would.
class RawConn
{
  public:
    explicit RawConn(const std::string &path)
    {
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
        if (connect(fd_, (sockaddr *)&sa, sizeof(sa)) < 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~RawConn()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    uint32_t last_seq() const { return seq_; }
    // A request's bytes, numbered as the next one sent, not sent.
    std::vector<uint8_t> encode(uint32_t op, const lwp_writer &w)
    {
        std::vector<uint8_t> b(LWP_REQ_HDRLEN);
        lwp_put_req_header(b.data(), op, ++seq_, (uint32_t)w.w_buf.size());
        b.insert(b.end(), w.w_buf.begin(), w.w_buf.end());
        return b;
    }

    bool send_raw(const void *p, size_t n) { return lwp_write_full(fd_, p, n) == 0; }
    bool send(uint32_t op, const lwp_writer &w, uint32_t len_override = 0,
              uint32_t magic = LWP_REQ_MAGIC)
    {
        uint8_t h[LWP_REQ_HDRLEN];
        lwp_put_req_header(h, op, ++seq_, len_override ? len_override : (uint32_t)w.w_buf.size());
        lwp_put32(h + LWP_REQ_OFF_MAGIC, magic);
        return send_raw(h, sizeof(h)) && send_raw(w.w_buf.data(), w.w_buf.size());
    }
    // Reads one reply; false at the end of the connection.
    bool reply(lw_reply *rep)
    {
        uint8_t r[LWP_REP_HDRLEN];
        if (lwp_read_full(fd_, r, sizeof(r)) < 0)
            return false;
        rep->rp_result = (int32_t)lwp_get32(r + LWP_REP_OFF_RESULT);
        rep->rp_error = lwp_get32(r + LWP_REP_OFF_ERROR);
        rep->rp_payload.resize(lwp_get32(r + LWP_REP_OFF_LEN));
        return rep->rp_payload.empty() ||
               lwp_read_full(fd_, rep->rp_payload.data(), rep->rp_payload.size()) == 0;
    }
    lw_reply call(uint32_t op, const lwp_writer &w)
    {
        lw_reply rep{-2, 0, {}};
        if (!send(op, w) || !reply(&rep))
            rep.rp_result = -2;
        return rep;
    }
    // The calls the tests need, by their meaning.
    lw_reply open(const char *path)
    {
        lwp_writer w;
        w.put_i32(O_RDWR);
        w.put_bytes(path, strlen(path));
        return call(LWP_OPEN, w);
    }
    lw_reply close_fd(int fd)
    {
        lwp_writer w;
        w.put_i32(fd);
        return call(LWP_CLOSE, w);
    }
    lw_reply ioctl(int fd, int cmd, int arg)
    {
        lwp_writer w;
        w.put_i32(fd);
        w.put_i32(cmd);
        w.put_i32(-1);
        w.put_bytes(&arg, sizeof(arg));
        w.put_i32(sizeof(arg));
        return call(LWP_IOCTL_STR, w);
    }

  private:
    int fd_ = -1;
    uint32_t seq_ = 0;
};

// Waits (by asking, not by time) until zecho holds an ioctl, or no longer does.
bool wait_held(RawConn &c, int fd, int want)
{
    for (int i = 0; i < 1000000; i++) {
        lw_reply r = c.ioctl(fd, ZECHO_IOC_HELD, 0);
        if (r.rp_result == want)
            return true;
        if (r.rp_result < 0)
            return false;
    }
    return false;
}

class Transport : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        host_ = std::make_unique<LwHost>(Config);
        ASSERT_TRUE(host_->started()) << host_->start_error();
    }
    std::unique_ptr<LwHost> host_;
};

TEST_F(Transport, DescriptorsBelongToTheirConnection)
{
    RawConn a(host_->socket()), b(host_->socket());
    ASSERT_TRUE(a.ok() && b.ok());
    lw_reply r = a.open("/dev/zecho0");
    ASSERT_EQ(r.rp_result, 0);                     // the first descriptor of a's process
    EXPECT_EQ(b.open("/dev/zecho1").rp_result, 0); // b has its own table

    // a closes b's number 0 only in its own table; b's stream is untouched.
    EXPECT_EQ(a.close_fd(0).rp_result, 0);
    r = a.close_fd(0);
    EXPECT_EQ(r.rp_result, -1);
    EXPECT_EQ(r.rp_error, (uint32_t)EBADF);
    r = b.ioctl(0, ZECHO_IOC_ECHO, 7);
    EXPECT_EQ(r.rp_result, 4);
    r = a.ioctl(3, ZECHO_IOC_ECHO, 7);
    EXPECT_EQ(r.rp_error, (uint32_t)EBADF);
    // Unknown nodes and paths outside the machine's /dev are refused.
    EXPECT_EQ(a.open("/dev/nosuch").rp_error, (uint32_t)ENOENT);
}

TEST_F(Transport, BlockedIoctlIsAnsweredLaterAndStallsNobodyElse)
{
    RawConn a(host_->socket()), b(host_->socket());
    ASSERT_EQ(a.open("/dev/zecho0").rp_result, 0);
    ASSERT_EQ(b.open("/dev/zecho1").rp_result, 0);
    lw_reply held{-2, 0, {}};
    std::thread t([&] { held = a.ioctl(0, ZECHO_IOC_HOLD, 0); });
    ASSERT_TRUE(wait_held(b, 0, 1));
    // b is served while a waits.
    EXPECT_EQ(b.ioctl(0, ZECHO_IOC_ECHO, 1).rp_result, 4);
    lw_reply rel = b.ioctl(0, ZECHO_IOC_RELEASE, 42);
    EXPECT_EQ(rel.rp_result, 1);
    t.join();
    EXPECT_EQ(held.rp_result, 42);
}

lwp_writer getmsg_req(int fd)
{
    lwp_writer w;
    w.put_i32(fd);
    w.put_i32(64);
    w.put_i32(64);
    w.put_i32(0);
    return w;
}

lwp_writer cancel_req(uint32_t seq)
{
    lwp_writer w;
    w.put_u32(seq);
    return w;
}

// An interrupted client gives up its call: the call's answer comes first
// (ECANCELED), then the cancel's, and the connection serves the next call.
TEST_F(Transport, CancelEndsTheCallItNamesAndTheConnectionGoesOn)
{
    RawConn c(host_->socket());
    ASSERT_TRUE(c.ok());
    int fd = c.open("/dev/zecho0").rp_result;
    ASSERT_GE(fd, 0);
    lw_reply rep;

    // While the getmsg waits (nothing ever comes), and before it starts (both in one write).
    for (bool together : {false, true}) {
        SCOPED_TRACE(together ? "cancel sent with the call" : "cancel of a waiting call");
        std::vector<uint8_t> call = c.encode(LWP_GETMSG, getmsg_req(fd));
        uint32_t seq = c.last_seq();
        std::vector<uint8_t> cancel = c.encode(LWP_CANCEL, cancel_req(seq));
        if (together) {
            call.insert(call.end(), cancel.begin(), cancel.end());
            ASSERT_TRUE(c.send_raw(call.data(), call.size()));
        } else {
            ASSERT_TRUE(c.send_raw(call.data(), call.size()));
            ASSERT_TRUE(c.send_raw(cancel.data(), cancel.size()));
        }
        ASSERT_TRUE(c.reply(&rep));
        EXPECT_EQ(rep.rp_result, -1);
        EXPECT_EQ(rep.rp_error, (uint32_t)ECANCELED);
        ASSERT_TRUE(c.reply(&rep));
        EXPECT_EQ(rep.rp_result, 0);
        EXPECT_EQ(c.ioctl(fd, ZECHO_IOC_ECHO, 7).rp_result, 4);
    }

    // A cancel of a call that is over changes nothing, and the next call waits afresh.
    EXPECT_EQ(c.call(LWP_CANCEL, cancel_req(c.last_seq())).rp_result, 0);
    RawConn other(host_->socket());
    int ofd = other.open("/dev/zecho1").rp_result;
    ASSERT_GE(ofd, 0);
    lw_reply held{-2, 0, {}};
    std::thread t([&] { held = c.ioctl(fd, ZECHO_IOC_HOLD, 0); });
    ASSERT_TRUE(wait_held(other, ofd, 1));
    EXPECT_EQ(other.ioctl(ofd, ZECHO_IOC_RELEASE, 42).rp_result, 1);
    t.join();
    EXPECT_EQ(held.rp_result, 42);
}

TEST_F(Transport, ClientThatDiesInACallLeavesNothingBehind)
{
    // A command blocked in an ioctl, killed: its stream closes, the held ioctl with it.
    lw_child c = host_->start({"lwprobe", "open", "e", "/dev/zecho0", "ioctl", "e", "0x5a4502"});
    RawConn watch(host_->socket());
    ASSERT_EQ(watch.open("/dev/zecho1").rp_result, 0);
    ASSERT_TRUE(wait_held(watch, 0, 1));
    kill(c.pid, SIGKILL);
    EXPECT_EQ(lw_finish(&c).status, 128 + SIGKILL);
    EXPECT_TRUE(wait_held(watch, 0, 0));

    // The same for a process blocked in getmsg, and one that dies holding descriptors.
    lw_child g = host_->start({"lwprobe", "hang"});
    std::string line = lw_read_line(&g);
    EXPECT_EQ(line, "hanging");
    kill(g.pid, SIGKILL);
    lw_finish(&g);

    // The host goes on serving, and a new hold is possible.
    RawConn a(host_->socket());
    ASSERT_EQ(a.open("/dev/zecho0").rp_result, 0);
    lw_reply held{-2, 0, {}};
    std::thread t([&] { held = a.ioctl(0, ZECHO_IOC_HOLD, 0); });
    ASSERT_TRUE(wait_held(watch, 0, 1));
    EXPECT_EQ(watch.ioctl(0, ZECHO_IOC_RELEASE, 5).rp_result, 1);
    t.join();
    EXPECT_EQ(held.rp_result, 5);
}

TEST_F(Transport, PersistentLinkOutlivesItsClientAndAnOrdinaryLinkDoesNot)
{
    // One client: open, link persistently, ioctl, read a kstat, exit.
    lw_run_result r =
        host_->run({"lwprobe", "open", "m", "/dev/zmux", "open", "e", "/dev/zecho0", "plink", "m",
                    "e", "ioctl", "m", "0x5a4d01", "kstat", "zecho", "0", "zecho0", "opackets64"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "muxid 1\nioctl 1\nopackets64 0\n");
    // The next client finds the link there, and undoes it.
    r = host_->run({"lwprobe", "open", "m", "/dev/zmux", "ioctl", "m", "0x5a4d01", "punlink", "m",
                    "1", "ioctl", "m", "0x5a4d01"});
    EXPECT_EQ(r.out, "ioctl 1\nioctl 0\n") << r.err;

    // I_LINK belongs to the control stream: gone when the client's descriptors close.
    r = host_->run({"lwprobe", "open", "m", "/dev/zmux", "open", "e", "/dev/zecho1", "link", "m",
                    "e", "ioctl", "m", "0x5a4d01"});
    EXPECT_EQ(r.out, "muxid 2\nioctl 1\n") << r.err;
    r = host_->run({"lwprobe", "open", "m", "/dev/zmux", "ioctl", "m", "0x5a4d01"});
    EXPECT_EQ(r.out, "ioctl 0\n") << r.err;
}

TEST_F(Transport, MalformedRequestsGetErrorReplies)
{
    struct {
        const char *what;
        uint32_t op;
        std::vector<uint8_t> payload;
        uint32_t len; /* 0: the payload's */
        uint32_t magic;
        uint32_t error;
        bool closes; /* the host ends the connection after the reply */
    } cases[] = {
        {"bad magic", LWP_OPEN, {}, 0, 0x12345678, EPROTO, true},
        {"oversized", LWP_OPEN, {}, 0x7fffffff, LWP_REQ_MAGIC, EMSGSIZE, true},
        {"unknown operation", 999, {}, 0, LWP_REQ_MAGIC, EPROTO, false},
        {"truncated open", LWP_OPEN, {0, 0}, 0, LWP_REQ_MAGIC, EINVAL, false},
        {"part longer than the payload",
         LWP_OPEN,
         {0, 0, 0, 2, 0, 0, 0, 9, '/'},
         0,
         LWP_REQ_MAGIC,
         EINVAL,
         false},
        {"trailing bytes", LWP_CLOSE, {0, 0, 0, 0, 1}, 0, LWP_REQ_MAGIC, EINVAL, false},
        {"getmsg asking too much",
         LWP_GETMSG,
         {0, 0, 0, 0, 0x7f, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0},
         0,
         LWP_REQ_MAGIC,
         EINVAL,
         false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        RawConn conn(host_->socket());
        ASSERT_TRUE(conn.ok());
        lwp_writer w;
        w.w_buf = c.payload;
        ASSERT_TRUE(conn.send(c.op, w, c.len, c.magic));
        lw_reply rep{0, 0, {}};
        ASSERT_TRUE(conn.reply(&rep));
        EXPECT_EQ(rep.rp_result, -1);
        EXPECT_EQ(rep.rp_error, c.error);
        lw_reply next{0, 0, {}};
        if (c.closes) {
            EXPECT_FALSE(conn.reply(&next));
        } else {
            EXPECT_EQ(conn.open("/dev/zmux").rp_result, 0); // the connection goes on
        }
    }
    // A client that sends half a header and vanishes changes nothing.
    {
        RawConn half(host_->socket());
        half.send_raw("LWQ", 3);
    }
    EXPECT_EQ(host_->run({"lwprobe", "arch"}).out, "sparc\n");
}

TEST_F(Transport, ManyClientsAtOnceEachGetTheirOwnAnswers)
{
    std::vector<lw_child> kids;
    for (int i = 0; i < 8; i++)
        kids.push_back(host_->start({"lwprobe", "open", "e", i % 2 ? "/dev/zecho1" : "/dev/zecho0",
                                     "ioctl", "e", "0x5a4501", std::to_string(i)}));
    for (int i = 0; i < 8; i++) {
        lw_run_result r = lw_finish(&kids[i]);
        EXPECT_EQ(r.out, "ioctl 4 " + std::to_string(i) + "\n") << r.err;
    }
}

// Privilege comes from the peer's credentials: root and the host's own user
// are privileged.  As root the test runs a command as nobody; otherwise it
// tells the host that only root is privileged, and is itself the stranger.
TEST(TransportPrivilege, UnprivilegedCallersAreRefusedWhatNeedsPrivilege)
{
    bool root = geteuid() == 0;
    LwHost host(std::string(Config) + "socket-mode 0666\n" + (root ? "" : "privileged 0\n"));
    ASSERT_TRUE(host.started()) << host.start_error();
    chmod(host.dir().c_str(), 0755);
    uid_t uid = root ? 65534 : (uid_t)-1;
    gid_t gid = root ? 65534 : (gid_t)-1;

    lw_run_result r =
        host.run_as(uid, gid, {"lwprobe", "open", "e", "/dev/zecho0", "ioctl", "e", "0x5a4504"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "lwprobe: ioctl: Operation not permitted\n");
    r = host.run_as(uid, gid, {"ifconfig", "zecho0", "plumb"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ifconfig: plumb: zecho0: Operation not permitted\n");
    r = host.run_as(uid, gid, {"lwctl", "advance", "1s"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "lwctl: advance: permission denied: changing the machine needs a privileged "
                     "user (root, the user who started the host, or one of its \"privileged\" "
                     "statement)\n");
    // Looking needs no privilege.
    EXPECT_EQ(host.run_as(uid, gid, {"lwprobe", "arch"}).out, "sparc\n");
    if (root) {
        r = host.run({"lwprobe", "open", "e", "/dev/zecho0", "ioctl", "e", "0x5a4504"});
        EXPECT_EQ(r.out, "ioctl 0\n") << r.err;
    }
}

TEST(TransportPrivilege, OwnerOnlySocketKeepsOthersOut)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to be another user";
    LwHost host(Config);
    ASSERT_TRUE(host.started()) << host.start_error();
    chmod(host.dir().c_str(), 0755);
    struct stat st;
    ASSERT_EQ(stat(host.socket().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    lw_run_result r = host.run_as(65534, 65534, {"lwprobe", "arch"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "lwprobe: no way to the host at " + host.socket() +
                         ": permission denied (the host's socket-mode keeps this user out)\n"
                         "lwprobe: arch: Host is down\n");
}

} // namespace
