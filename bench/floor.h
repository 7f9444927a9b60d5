/*
 * The floor of a wire: a plain sender and a plain receiver thread on two
 * connected descriptors, send() and recv() of the same datagram, counted at
 * the receiver over a window after a short start.  hdr bytes of header go
 * before the frame (a socket cable's 8).
 */
#ifndef LW_BENCH_FLOOR_H
#define LW_BENCH_FLOOR_H

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

/*
 * Datagrams of hdr + len bytes from tx to rx, as fast as they go, counted at
 * the receiver: one a call, or batch a call with sendmmsg and recvmmsg.
 */
inline double run_plain(int tx, int rx, size_t len, size_t hdr, double window, int batch = 1)
{
    enum { SLOT = 65536 };
    std::vector<uint8_t> d(hdr + len, 0x5a);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> got{0};
    std::thread receiver([&] {
        std::vector<uint8_t> buf((size_t)batch * SLOT);
        std::vector<mmsghdr> mm(batch);
        std::vector<iovec> iov(batch);
        while (!stop.load(std::memory_order_relaxed)) {
            if (batch == 1) {
                if (recv(rx, buf.data(), buf.size(), 0) > 0)
                    got.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            for (int i = 0; i < batch; i++) {
                iov[i] = {buf.data() + (size_t)i * SLOT, SLOT};
                memset(&mm[i], 0, sizeof(mm[i]));
                mm[i].msg_hdr.msg_iov = &iov[i];
                mm[i].msg_hdr.msg_iovlen = 1;
            }
            int r = recvmmsg(rx, mm.data(), batch, MSG_WAITFORONE, nullptr);
            if (r > 0)
                got.fetch_add((uint64_t)r, std::memory_order_relaxed);
        }
    });
    std::thread sender([&] {
        std::vector<mmsghdr> mm(batch);
        std::vector<iovec> iov(batch);
        for (int i = 0; i < batch; i++) {
            iov[i] = {d.data(), d.size()};
            memset(&mm[i], 0, sizeof(mm[i]));
            mm[i].msg_hdr.msg_iov = &iov[i];
            mm[i].msg_hdr.msg_iovlen = 1;
        }
        while (!stop.load(std::memory_order_relaxed)) {
            int r = batch == 1 ? (int)send(tx, d.data(), d.size(), MSG_DONTWAIT)
                               : sendmmsg(tx, mm.data(), batch, MSG_DONTWAIT);
            if (r < 0)
                sched_yield();
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    uint64_t g0 = got.load();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(window));
    uint64_t g1 = got.load();
    double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    stop = true;
    sender.join();
    /* The receiver may wait in recv: one more datagram wakes it. */
    for (int i = 0; i < 100; i++)
        (void)send(tx, d.data(), d.size(), MSG_DONTWAIT);
    receiver.join();
    return (g1 - g0) / dt;
}

/*
 * Over a connected Unix datagram socket pair, as a socket cable uses; batch
 * datagrams a call (sendmmsg, recvmmsg) when batch is more than one.
 */
inline double run_plain_unix(size_t len, double window, int batch = 1)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) < 0) {
        perror("socketpair");
        exit(1);
    }
    int sz = 4 << 20;
    for (int fd : sv) {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sz, sizeof(sz));
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof(sz));
        timeval tv{0, 100000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    double fps = run_plain(sv[0], sv[1], len, 8, window, batch);
    close(sv[0]);
    close(sv[1]);
    return fps;
}

/* The same pair with batches of 64 datagrams a call, counted at the receiver. */
inline double run_plain_unix_mmsg(size_t len, double window)
{
    return run_plain_unix(len, window, 64);
}

#endif /* LW_BENCH_FLOOR_H */
