/*
 * The backends at the speed of their wires: frames a second through one NIC
 * of the backend layer, sender to receiver, beside the floor of the same
 * wire driven plainly in the same run.
 *
 *   socket cable  two NICs at the two ends of one socket cable in this
 *                 process (the reader thread reads, the delivery context
 *                 hands each frame to a counting driver), frames sent one a
 *                 call and in batches; floor: a sender and a receiver thread
 *                 on a connected Unix datagram socket pair, send() and recv()
 *                 of the same datagrams.
 *   afpacket      two NICs on the two ends of a veth pair in a network
 *                 namespace of this process's own; floor: a raw AF_PACKET
 *                 sender on one end and a raw AF_PACKET receiver on the other.
 *                 Needs root; skipped with a note otherwise.
 *
 * Frames of 64 and 1500 bytes; each figure is the median of 5 runs of 0.5 s.
 * The heap allocations made while the NIC runs are counted (operator new of
 * this binary) and shown per frame received.
 */
#include "backend.h"
#include "floor.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace
{

std::atomic<uint64_t> Allocs{0};

} // namespace

void *operator new(size_t n)
{
    Allocs.fetch_add(1, std::memory_order_relaxed);
    void *p = malloc(n ? n : 1);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}
void operator delete(void *p) noexcept
{
    free(p);
}
void operator delete(void *p, size_t) noexcept
{
    free(p);
}

namespace
{

const int Reps = 5;
const double Window = 0.5; /* seconds per run */

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::vector<uint8_t> test_frame(size_t len)
{
    std::vector<uint8_t> f(len, 0x5a);
    const uint8_t dst[6] = {0x02, 0, 0, 0, 0xbb, 1}, src[6] = {0x02, 0, 0, 0, 0xaa, 1};
    memcpy(f.data(), dst, 6);
    memcpy(f.data() + 6, src, 6);
    f[12] = 0x08;
    f[13] = 0x00;
    return f;
}

std::atomic<uint64_t> Received{0};

void count_rx(void *, const uint8_t *, size_t)
{
    Received.fetch_add(1, std::memory_order_relaxed);
}
void ignore_rx(void *, const uint8_t *, size_t) {}
const lwbe_client_ops_t Count_ops = {count_rx, nullptr, nullptr, nullptr, nullptr};
const lwbe_client_ops_t Ignore_ops = {ignore_rx, nullptr, nullptr, nullptr, nullptr};

lwnic_conf_t nic(int inst, const std::string &backend)
{
    lwnic_conf_t nc{};
    snprintf(nc.nc_driver, sizeof(nc.nc_driver), "bnic");
    nc.nc_instance = inst;
    nc.nc_mac[0] = 2;
    nc.nc_mac[5] = (uint8_t)inst;
    nc.nc_speed = 10000;
    nc.nc_mtu = 1500;
    nc.nc_link_up = 1;
    snprintf(nc.nc_backend, sizeof(nc.nc_backend), "%s", backend.c_str());
    return nc;
}

struct nic_result {
    double fps;
    double allocs_per_frame;
};

/*
 * One run through the backend layer: NIC 0 sends for a window, NIC 1's driver
 * counts.  batch 1 sends one frame a call, more uses lwbe_transmitv.
 */
nic_result run_backend(const std::string &be0, const std::string &be1, size_t len, int batch)
{
    lwnic_conf_t a = nic(0, be0), b = nic(1, be1);
    const char *why = nullptr;
    if (lwnic_add(&a) != 0 || lwnic_add(&b) != 0 || lwbe_start(LWBE_DRIVE_THREAD, &why) != 0) {
        fprintf(stderr, "bench_wire: cannot start the NICs: %s\n", why ? why : "");
        exit(1);
    }
    lwbe_endpoint_t *ep0, *ep1;
    lwbe_attach("bnic", 0, &Ignore_ops, nullptr, &ep0);
    lwbe_attach("bnic", 1, &Count_ops, nullptr, &ep1);
    for (int i = 0; i < 2000 && !(lwbe_carrier(ep0) && lwbe_carrier(ep1)); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    std::vector<uint8_t> f = test_frame(len);
    std::vector<lwbe_frame_t> v(batch, lwbe_frame_t{f.data(), f.size()});
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            int n = batch == 1 ? (lwbe_transmit(ep0, f.data(), f.size()) == 0)
                               : lwbe_transmitv(ep0, v.data(), batch);
            if (n < batch)
                sched_yield(); /* the wire is full: let the reader catch up */
        }
    });
    /* Steady state: past the start, then one window. */
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    uint64_t r0 = Received.load(), a0 = Allocs.load();
    Clock::time_point t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(Window));
    uint64_t r1 = Received.load(), a1 = Allocs.load();
    double dt = seconds_since(t0);
    stop = true;
    sender.join();
    lwbe_detach(ep0);
    lwbe_detach(ep1);
    lwbe_stop();
    uint64_t got = r1 - r0;
    return {got / dt, got ? (double)(a1 - a0) / (double)got : 0};
}

int packet_socket(const char *ifname)
{
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd < 0)
        return -1;
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = (int)if_nametoindex(ifname);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sll), sizeof(sll)) < 0) {
        close(fd);
        return -1;
    }
    timeval tv{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return fd;
}

double run_plain_packet(size_t len)
{
    int tx = packet_socket("lwbA"), rx = packet_socket("lwbB");
    if (tx < 0 || rx < 0) {
        perror("bench_wire: packet socket");
        exit(1);
    }
    double fps = run_plain(tx, rx, len, 0, Window);
    close(tx);
    close(rx);
    return fps;
}

/* A network namespace of this process's own with a veth pair lwbA-lwbB. */
bool make_veth(std::string *why)
{
    if (geteuid() != 0) {
        *why = "not root";
        return false;
    }
    if (unshare(CLONE_NEWNET) < 0) {
        *why = std::string("no network namespace: ") + strerror(errno);
        return false;
    }
    if (system("ip link add lwbA type veth peer name lwbB && ip link set lwbA up && "
               "ip link set lwbB up") != 0) {
        *why = "cannot make the veth pair";
        return false;
    }
    /* The carrier of a fresh veth comes a moment after it is up. */
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return true;
}

void row(const char *what, size_t len, double fps, double floor, double allocs)
{
    printf("%-34s %5zu  %10.0f  %10.0f  %5.2f  %8.3f\n", what, len, fps, floor, fps / floor,
           allocs);
}

} // namespace

int main()
{
    char dir[] = "/tmp/lwbench.XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        perror("bench_wire: mkdtemp");
        return 1;
    }
    std::string a = std::string("socket:a:") + dir + "/c",
                b = std::string("socket:b:") + dir + "/c";
    printf("bench_wire: frames/s received, median of %d runs of %.1f s; %u CPUs\n", Reps, Window,
           std::thread::hardware_concurrency());
    printf("%-34s %5s  %10s  %10s  %5s  %8s\n", "path", "bytes", "frames/s", "floor", "ratio",
           "allocs/fr");
    for (size_t len : {(size_t)64, (size_t)1500}) {
        std::vector<double> one, many, floor, alloc1, allocn;
        for (int r = 0; r < Reps; r++) {
            nic_result x = run_backend(a, b, len, 1);
            nic_result y = run_backend(a, b, len, LWBE_BATCH);
            one.push_back(x.fps);
            alloc1.push_back(x.allocs_per_frame);
            many.push_back(y.fps);
            allocn.push_back(y.allocs_per_frame);
            floor.push_back(run_plain_unix(len, Window));
        }
        double fl = median(floor);
        row("socket cable, one frame a call", len, median(one), fl, median(alloc1));
        row("socket cable, batches of 64", len, median(many), fl, median(allocn));
    }
    std::string unlinkc = std::string(dir) + "/c.a";
    unlink(unlinkc.c_str());
    unlinkc = std::string(dir) + "/c.b";
    unlink(unlinkc.c_str());
    rmdir(dir);

    std::string why;
    if (!make_veth(&why)) {
        printf("afpacket: skipped (%s)\n", why.c_str());
        return 0;
    }
    for (size_t len : {(size_t)64, (size_t)1500}) {
        std::vector<double> one, many, floor, alloc1, allocn;
        for (int r = 0; r < Reps; r++) {
            nic_result x = run_backend("afpacket:lwbA", "afpacket:lwbB", len, 1);
            nic_result y = run_backend("afpacket:lwbA", "afpacket:lwbB", len, LWBE_BATCH);
            one.push_back(x.fps);
            alloc1.push_back(x.allocs_per_frame);
            many.push_back(y.fps);
            allocn.push_back(y.allocs_per_frame);
            floor.push_back(run_plain_packet(len));
        }
        double fl = median(floor);
        row("afpacket on a veth, one a call", len, median(one), fl, median(alloc1));
        row("afpacket on a veth, batches of 64", len, median(many), fl, median(allocn));
    }
    return 0;
}
