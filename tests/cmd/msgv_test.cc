// Many messages in one call: lw_putmsgv and lw_getmsgv over a live host's
// socket, between two zecho NICs on one cable.
#include "harness.h"
#include "lwproto.h"
#include "lwuser.h"

#include <gtest/gtest.h>

#include <sys/dlpi.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// Sends batches of numbered frames from a stream on zecho0 to one on zecho1 and checks which
// numbers arrive, in what order and in batches of what size. SetUp starts the host, points the
// library at its socket and binds both streams. build then prepares a batch, lw_putmsgv sends it,
// and take, or a loop of lw_getmsgv, collects it. The host is settled between sending and
// receiving, so the batch sizes depend on what is queued and not on timing.
const uint8_t Mac1[6] = {2, 0, 0, 0, 0, 2};

class Msgv : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        host_ = std::make_unique<LwHost>("nic zecho 0 mac=2:0:0:0:0:1 backend=cable:c0\n"
                                         "nic zecho 1 mac=2:0:0:0:0:2 backend=cable:c0\n");
        ASSERT_TRUE(host_->started()) << host_->start_error();
        // The variable tells the library which host to talk to, so it has to be set before the
        // first lw_open below.
        setenv("LINKWEAVE_HOST", host_->socket().c_str(), 1);
        tx_ = bound("/dev/zecho0", O_RDWR);
        // The receiving stream does not block, so a read with nothing queued fails with EAGAIN;
        // that is how the loops below know they are done.
        rx_ = bound("/dev/zecho1", O_RDWR | O_NONBLOCK);
    }
    void TearDown() override
    {
        // The streams are closed while the host still runs, because closing goes through its
        // socket.
        lw_close(tx_);
        lw_close(rx_);
        EXPECT_EQ(host_->stop(), 0);
    }

    int bound(const char *path, int oflag)
    {
        int fd = lw_open(path, oflag);
        EXPECT_GE(fd, 0) << path;
        dl_bind_req_t br;
        memset(&br, 0, sizeof(br));
        br.dl_primitive = DL_BIND_REQ;
        br.dl_sap = 0x0800;
        // A strbuf is maxlen, len, buf. A message being sent uses len and a buffer being filled
        // uses maxlen, so the unused one is 0 in each case.
        strbuf c = {0, (int)sizeof(br), (char *)&br};
        EXPECT_EQ(putmsg(fd, &c, nullptr, 0), 0);
        // The union gives the bytes the alignment of a primitive and lets the first word of the
        // reply be read without a cast.
        union {
            t_uscalar_t prim;
            uint8_t b[256];
        } ack;
        strbuf a = {(int)sizeof(ack), 0, (char *)ack.b};
        int flags = 0;
        // The acknowledgement has to be queued before getmsg, or the stream that does not block
        // could fail with EAGAIN.
        host_->ctl({"settle"});
        EXPECT_EQ(getmsg(fd, &a, nullptr, &flags), 0);
        EXPECT_EQ(ack.prim, (t_uscalar_t)DL_BIND_ACK) << path;
        return fd;
    }

    // The frames of one batch: a DL_UNITDATA_REQ to zecho1 each, numbered in their data.
    struct frames {
        uint8_t req[sizeof(dl_unitdata_req_t) + 8];
        uint8_t data[200][60];
        strbuf c[200], d[200];
        lw_msg m[200];
    };
    void build(frames *f, int n, int first)
    {
        memset(f->req, 0, sizeof(f->req));
        dl_unitdata_req_t *ud = (dl_unitdata_req_t *)f->req;
        // The destination is 8 bytes long and follows the request directly. The MAC fills the
        // first six, and the last two stay zero from the memset.
        ud->dl_primitive = DL_UNITDATA_REQ;
        ud->dl_dest_addr_length = 8;
        ud->dl_dest_addr_offset = sizeof(*ud);
        memcpy(f->req + sizeof(*ud), Mac1, 6);
        for (int k = 0; k < n; k++) {
            memset(f->data[k], 0, sizeof(f->data[k]));
            // The number takes two bytes, high byte first: 150 is stored as 0 and 150, and 300
            // would be 1 and 44. The readers put it together again with a shift.
            f->data[k][0] = (uint8_t)((first + k) >> 8);
            f->data[k][1] = (uint8_t)(first + k);
            // All messages of a batch share one control part, since every frame has the same
            // destination. The message array points into the structure itself, so the structure
            // must not be copied or moved while it is in use.
            f->c[k] = {0, (int)sizeof(f->req), (char *)f->req};
            f->d[k] = {0, (int)sizeof(f->data[k]), (char *)f->data[k]};
            f->m[k] = {&f->c[k], &f->d[k], 0, 0};
        }
    }

    // Takes what has arrived, in batches of up to n; the frames' numbers in order.
    std::vector<int> take(int n, std::vector<int> *sizes)
    {
        host_->ctl({"settle"});
        std::vector<int> seen;
        static uint8_t ctl[200][64], data[200][256];
        strbuf c[200], d[200];
        lw_msg m[200];
        for (;;) {
            // The buffers are set up again before each call, because a receive overwrites the
            // lengths and flags. n may be at most 200, the size of the arrays.
            for (int k = 0; k < n; k++) {
                c[k] = {(int)sizeof(ctl[k]), 0, (char *)ctl[k]};
                d[k] = {(int)sizeof(data[k]), 0, (char *)data[k]};
                m[k] = {&c[k], &d[k], 0, 0};
            }
            int got = lw_getmsgv(rx_, m, n);
            if (got < 0) {
                EXPECT_EQ(errno, EAGAIN); // nothing more there, and the stream does not wait
                return seen;
            }
            // Sizes are added to the caller's vector, which the caller clears between two uses.
            sizes->push_back(got);
            for (int k = 0; k < got; k++) {
                EXPECT_EQ(((dl_unitdata_ind_t *)ctl[k])->dl_primitive,
                          (t_uscalar_t)DL_UNITDATA_IND);
                EXPECT_EQ(m[k].m_more, 0);
                seen.push_back(data[k][0] << 8 | data[k][1]);
            }
        }
    }

    std::unique_ptr<LwHost> host_;
    int tx_ = -1, rx_ = -1;
};

std::vector<int> numbers(int first, int n)
{
    std::vector<int> v;
    for (int k = 0; k < n; k++)
        v.push_back(first + k);
    return v;
}

TEST_F(Msgv, ABatchGoesInOrderAndComesBackInBatchesOfWhatIsThere)
{
    static frames f;
    build(&f, 150, 0);
    EXPECT_EQ(lw_putmsgv(tx_, f.m, 150), 150);
    std::vector<int> sizes;
    EXPECT_EQ(take(64, &sizes), numbers(0, 150));
    // 150 messages read up to 64 at a time are 64 + 64 + 22: the last batch returns what is there
    // and does not wait to be filled.
    EXPECT_EQ(sizes, (std::vector<int>{64, 64, 22}));

    // A single message is a batch of one.
    build(&f, 1, 7);
    EXPECT_EQ(lw_putmsgv(tx_, f.m, 1), 1);
    sizes.clear();
    EXPECT_EQ(take(64, &sizes), numbers(7, 1));
}

// A message too long for its buffers ends its batch with MOREDATA (or
// MORECTL), and the next call takes the rest of it, then what follows; a
// batch whose buffers are larger than one reply carries comes in parts.
TEST_F(Msgv, APartMessageEndsItsBatchAndBigBuffersSplitIt)
{
    static frames f;
    build(&f, 6, 0);
    ASSERT_EQ(lw_putmsgv(tx_, f.m, 6), 6);
    host_->ctl({"settle"});
    static uint8_t ctl[8][64], data[8][256];
    strbuf c[8], d[8];
    lw_msg m[8];
    auto arm = [&](int n, int clen, int dlen) {
        for (int k = 0; k < n; k++) {
            c[k] = {clen, 0, (char *)ctl[k]};
            d[k] = {dlen, 0, (char *)data[k]};
            m[k] = {&c[k], &d[k], 0, 0};
        }
    };
    // Each row makes one part of the buffer too small: 20 bytes for the 60 of data, or 8 bytes for
    // the control part. first_len is the part that fits.
    struct {
        const char *what;
        int clen, dlen, more, first_len;
    } cuts[] = {
        {"data cut", 64, 20, MOREDATA, 20},
        {"control cut", 8, 256, MORECTL, 8},
    };
    int seq = 0;
    for (const auto &cut : cuts) {
        SCOPED_TRACE(cut.what);
        arm(8, cut.clen, cut.dlen);
        ASSERT_EQ(lw_getmsgv(rx_, m, 8), 1) << "the batch ends at the cut message";
        // Tested as a bit, since m_more can carry MORECTL and MOREDATA together.
        EXPECT_EQ(m[0].m_more & cut.more, cut.more);
        EXPECT_EQ(cut.more == MOREDATA ? d[0].len : c[0].len, cut.first_len);
        if (cut.more == MOREDATA) {
            EXPECT_EQ(data[0][0] << 8 | data[0][1], seq);
        }
        // The rest of it comes first, then the next messages whole.
        arm(8, 64, 256);
        // The first entry is the rest of the cut message and the second is the next whole one. The
        // first cut thus uses up frames 0 and 1, and the second starts at frame 2.
        int got = lw_getmsgv(rx_, m, 2);
        ASSERT_GE(got, 1);
        if (cut.more == MOREDATA) {
            EXPECT_EQ(d[0].len, 60 - 20);
            EXPECT_EQ(m[0].m_more, 0);
        }
        seq++;
        for (int k = 1; k < got; k++, seq++)
            EXPECT_EQ(data[k][0] << 8 | data[k][1], seq);
    }

    // Buffers of 256 KiB each: a reply carries three of them, so eight come in three calls.
    build(&f, 8, 100);
    ASSERT_EQ(lw_putmsgv(tx_, f.m, 8), 8);
    host_->ctl({"settle"});
    // Empties the stream of the two frames still left from the first six and of the eight just
    // sent, so that the counts below start from nothing.
    for (;;) {
        arm(8, 64, 256);
        if (lw_getmsgv(rx_, m, 8) < 0)
            break; // what the first part left
    }
    build(&f, 8, 200);
    ASSERT_EQ(lw_putmsgv(tx_, f.m, 8), 8);
    host_->ctl({"settle"});
    static std::vector<uint8_t> big(8 * (size_t)LWP_PART_MAX);
    std::vector<int> sizes, order;
    for (;;) {
        for (int k = 0; k < 8; k++) {
            c[k] = {64, 0, (char *)ctl[k]};
            d[k] = {(int)LWP_PART_MAX, 0, (char *)big.data() + (size_t)k * LWP_PART_MAX};
            m[k] = {&c[k], &d[k], 0, 0};
        }
        int got = lw_getmsgv(rx_, m, 8);
        if (got < 0)
            break;
        sizes.push_back(got);
        for (int k = 0; k < got; k++) {
            const uint8_t *p = big.data() + (size_t)k * LWP_PART_MAX;
            order.push_back(p[0] << 8 | p[1]);
        }
    }
    // The frames have just 60 bytes of data; it is the room offered, not the data, that limits a
    // reply. Eight buffers therefore come back as 3 + 3 + 2, still in order.
    EXPECT_EQ(sizes, (std::vector<int>{3, 3, 2}));
    EXPECT_EQ(order, numbers(200, 8));
}

TEST_F(Msgv, AFailedMessageStopsItsBatchAndTheNextCallSaysWhy)
{
    static frames f;
    build(&f, 5, 0);
    f.m[2].m_ctl = nullptr; // a high-priority message without a control part is refused
    f.m[2].m_flags = RS_HIPRI;
    // The two messages before the bad one are sent and counted, and the error is held back.
    // Calling again from the bad message makes it the first, so now the call fails and sets errno.
    EXPECT_EQ(lw_putmsgv(tx_, f.m, 5), 2);
    EXPECT_EQ(lw_putmsgv(tx_, f.m + 2, 3), -1);
    EXPECT_EQ(errno, EINVAL);
    std::vector<int> sizes;
    // Frames 0 and 1 arrived, and 3 and 4 did not: nothing after the failed message is sent.
    EXPECT_EQ(take(64, &sizes), numbers(0, 2));

    // Both calls must refuse each row in the same way. The array holds 200 messages, so a count of
    // 1025 has to be turned down before any of them is read.
    struct {
        const char *what;
        int fd, n, err;
    } bad[] = {
        {"no messages", tx_, 0, EINVAL},
        {"more than a call carries", tx_, 1025, EINVAL},
        {"not a descriptor of the machine", 0, 1, ENOSTR},
        {"a closed descriptor of the machine", tx_ + 100, 1, EBADF},
    };
    for (const auto &b : bad) {
        // errno is cleared before each call, so a value left by the one before cannot pass the
        // check.
        errno = 0;
        EXPECT_EQ(lw_putmsgv(b.fd, f.m, b.n), -1) << b.what;
        EXPECT_EQ(errno, b.err) << b.what;
        errno = 0;
        EXPECT_EQ(lw_getmsgv(b.fd, f.m, b.n), -1) << b.what;
        EXPECT_EQ(errno, b.err) << b.what;
    }
}

} // namespace
