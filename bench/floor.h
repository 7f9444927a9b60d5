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

inline double run_plain(int tx, int rx, size_t len, size_t hdr, double window)
{
    std::vector<uint8_t> d(hdr + len, 0x5a);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> got{0};
    std::thread receiver([&] {
        std::vector<uint8_t> buf(65536);
        while (!stop.load(std::memory_order_relaxed)) {
            if (recv(rx, buf.data(), buf.size(), 0) > 0)
                got.fetch_add(1, std::memory_order_relaxed);
        }
    });
    std::thread sender([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            if (send(tx, d.data(), d.size(), MSG_DONTWAIT) < 0)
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

/* Over a connected Unix datagram socket pair, as a socket cable uses. */
inline double run_plain_unix(size_t len, double window)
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
    double fps = run_plain(sv[0], sv[1], len, 8, window);
    close(sv[0]);
    close(sv[1]);
    return fps;
}

/*
 * The same pair with batches: sendmmsg and recvmmsg of 64 datagrams a call,
 * counted at the receiver.
 */
inline double run_plain_unix_mmsg(size_t len, double window)
{
    enum { BATCH = 64 };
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
    std::vector<uint8_t> d(8 + len, 0x5a);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> got{0};
    std::thread receiver([&] {
        std::vector<uint8_t> buf((size_t)BATCH * 65536);
        mmsghdr mm[BATCH];
        iovec iov[BATCH];
        while (!stop.load(std::memory_order_relaxed)) {
            for (int i = 0; i < BATCH; i++) {
                iov[i] = {buf.data() + (size_t)i * 65536, 65536};
                memset(&mm[i], 0, sizeof(mm[i]));
                mm[i].msg_hdr.msg_iov = &iov[i];
                mm[i].msg_hdr.msg_iovlen = 1;
            }
            int r = recvmmsg(sv[1], mm, BATCH, MSG_WAITFORONE, nullptr);
            if (r > 0)
                got.fetch_add((uint64_t)r, std::memory_order_relaxed);
        }
    });
    std::thread sender([&] {
        mmsghdr mm[BATCH];
        iovec iov[BATCH];
        for (int i = 0; i < BATCH; i++) {
            iov[i] = {d.data(), d.size()};
            memset(&mm[i], 0, sizeof(mm[i]));
            mm[i].msg_hdr.msg_iov = &iov[i];
            mm[i].msg_hdr.msg_iovlen = 1;
        }
        while (!stop.load(std::memory_order_relaxed)) {
            if (sendmmsg(sv[0], mm, BATCH, MSG_DONTWAIT) < 0)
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
    for (int i = 0; i < 100; i++)
        (void)send(sv[0], d.data(), d.size(), MSG_DONTWAIT);
    receiver.join();
    close(sv[0]);
    close(sv[1]);
    return (g1 - g0) / dt;
}

#endif /* LW_BENCH_FLOOR_H */
