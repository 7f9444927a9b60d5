/*
 * The TAP side of the IP layer's interfaces (lwtap.h): Linux TAP devices,
 * one thread that watches them, their counters.
 *
 * Tap_lock guards the configuration, the device list and each device's
 * displayed state.  Tap_cb_lock is held by the thread while it calls a
 * device's tco_ready; lwtap_close takes it after the device left the list,
 * so once it returns no callback of that device runs.  Order: Tap_cb_lock,
 * then Tap_lock.  Neither is held across a read or write of a device.
 */
#include "lwtap.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

// Made by lwtap_open and destroyed by tap_free. The members up to t_arg are set before the device
// joins Tap_devs and stay fixed until it is freed, so they are read without Tap_lock.
struct lwtap {
    char t_name[LWTAP_NAMESZ];
    char t_ifname[LWTAP_NAMESZ];
    int t_fd;  /* the TAP device, non-blocking */
    int t_ctl; /* a socket in the device's namespace: MTU */
    int t_mc;  /* the namespace's link-layer multicast table, or -1 */
    const lwtap_client_ops_t *t_ops;
    void *t_arg;

    /* Relaxed atomics: the reader and writers are kernel threads. */
    std::atomic<uint64_t> t_in_frames, t_in_bytes, t_in_drops;
    std::atomic<uint64_t> t_out_frames, t_out_bytes, t_out_drops;

    /* Guarded by Tap_lock. */
    uint8_t t_mac[6];
    uint32_t t_mtu;
    int t_carrier;
    uint8_t t_mcaddr[LWTAP_MCMAX][6];
    int t_nmc;
    // Moves on with each change of t_mcaddr, so a caller of lwtap_mcast can compare generations
    // instead of lists.
    uint32_t t_mcgen;
};

namespace
{

enum { TAP_EVENTS = 64, TAP_MCAST_MS = 200 };

/* The device's virtio net header before every frame, little-endian fields. */
enum {
    VH_OFF_FLAGS = 0,       /* 8 bits: VIRTIO_NET_HDR_F_* */
    VH_OFF_GSO_TYPE = 1,    /* 8 bits: VIRTIO_NET_HDR_GSO_* */
    VH_OFF_HDR_LEN = 2,     /* 16 bits */
    VH_OFF_GSO_SIZE = 4,    /* 16 bits */
    VH_OFF_CSUM_START = 6,  /* 16 bits */
    VH_OFF_CSUM_OFFSET = 8, /* 16 bits */
    VH_LEN = 10
};
enum { VH_F_NEEDS_CSUM = 1, VH_F_DATA_VALID = 2 };
// The GSO byte is copied unchanged in both directions, so these values must equal the wire values.
// The flag bits, by contrast, are translated one by one.
static_assert(LWTAP_GSO_TCPV4 == 1 && LWTAP_GSO_TCPV6 == 4 && LWTAP_GSO_ECN == 0x80,
              "the GSO kinds are the header's");

// The low byte comes first whatever the host's order: bytes b4 05 give 0x05b4, a segment size of
// 1460.
uint16_t vh_get16(const uint8_t *p)
{
    return (uint16_t)(p[0] | p[1] << 8);
}

void vh_put16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

// Flag bits other than the two known ones are dropped, while the GSO byte keeps its ECN mark: 0x81
// stays TCPv4 with ECN.
void vh_decode(const uint8_t *h, lwtap_offload_t *off)
{
    off->to_flags = (uint8_t)(((h[VH_OFF_FLAGS] & VH_F_NEEDS_CSUM) ? LWTAP_CSUM_PARTIAL : 0) |
                              ((h[VH_OFF_FLAGS] & VH_F_DATA_VALID) ? LWTAP_CSUM_VALID : 0));
    off->to_gso = h[VH_OFF_GSO_TYPE];
    off->to_hdr_len = vh_get16(h + VH_OFF_HDR_LEN);
    off->to_gso_size = vh_get16(h + VH_OFF_GSO_SIZE);
    off->to_csum_start = vh_get16(h + VH_OFF_CSUM_START);
    off->to_csum_offset = vh_get16(h + VH_OFF_CSUM_OFFSET);
}

// Fills all VH_LEN bytes of h. With no offload state the header stays zero, which means no flags
// and no segmentation.
void vh_encode(const lwtap_offload_t *off, uint8_t *h)
{
    memset(h, 0, VH_LEN);
    if (off == nullptr)
        return;
    h[VH_OFF_FLAGS] = (uint8_t)(((off->to_flags & LWTAP_CSUM_PARTIAL) ? VH_F_NEEDS_CSUM : 0) |
                                ((off->to_flags & LWTAP_CSUM_VALID) ? VH_F_DATA_VALID : 0));
    h[VH_OFF_GSO_TYPE] = off->to_gso;
    vh_put16(h + VH_OFF_HDR_LEN, off->to_hdr_len);
    vh_put16(h + VH_OFF_GSO_SIZE, off->to_gso_size);
    vh_put16(h + VH_OFF_CSUM_START, off->to_csum_start);
    vh_put16(h + VH_OFF_CSUM_OFFSET, off->to_csum_offset);
}

std::mutex Tap_lock;
std::mutex Tap_cb_lock;
bool Tap_on;
std::string Tap_prefix;
std::string Tap_netns;
// Owns the devices, in the order they were made. A device counts as alive exactly while its
// pointer is in here.
std::vector<lwtap *> Tap_devs;

// Stays -1 until lwtap_start and is -1 again after lwtap_stop; lwtap_open refuses with ENXIO while
// it is negative.
int Tap_epfd = -1;
// An eventfd registered in Tap_epfd with a null data pointer, which tells a wake-up apart from a
// device's event.
int Tap_wakefd = -1;
std::atomic<bool> Tap_stopping;
std::thread Tap_thread;

// The caller holds Tap_lock. The pointer is compared but not followed, so it may belong to a
// device that has been freed.
bool tap_alive_locked(const lwtap *tp)
{
    return std::find(Tap_devs.begin(), Tap_devs.end(), tp) != Tap_devs.end();
}

int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/*
 * Reads the device's link-layer multicast list from the namespace's table
 * ("index name users global address", one address per line in hex); a
 * changed list moves the generation on.  Returns whether it changed.
 */
bool tap_poll_mcast(lwtap *tp)
{
    // A device whose multicast table could not be opened still carries frames; its list simply
    // stays empty.
    if (tp->t_mc < 0)
        return false;
    char buf[8192];
    // Reading at offset 0 each time gets the table afresh from the one open descriptor, which
    // stays tied to the device's namespace.
    ssize_t n = pread(tp->t_mc, buf, sizeof(buf) - 1, 0);
    if (n < 0)
        return false;
    buf[n] = '\0';
    uint8_t addrs[LWTAP_MCMAX][6];
    int na = 0;
    for (char *line = buf; line != nullptr && *line != '\0' && na < LWTAP_MCMAX;) {
        char *next = strchr(line, '\n');
        if (next != nullptr)
            *next++ = '\0';
        int index, users, global;
        char name[64], hex[64];
        // The widths of 63 leave room for the NUL in the 64-byte arrays. The table covers the
        // whole namespace, so lines of other interfaces are skipped, as are addresses that are not
        // 12 hex digits (6 bytes).
        if (sscanf(line, "%d %63s %d %d %63s", &index, name, &users, &global, hex) == 5 &&
            strcmp(name, tp->t_name) == 0 && strlen(hex) == 12) {
            bool ok = true;
            for (int i = 0; i < 6 && ok; i++) {
                // Two digits make one byte: "5e" gives hi 5 and lo 14, so 0x5e. A bad digit ends
                // the loop and leaves na alone, so the next matching line overwrites the partial
                // entry.
                int hi = hexval(hex[2 * i]), lo = hexval(hex[2 * i + 1]);
                ok = hi >= 0 && lo >= 0;
                addrs[na][i] = (uint8_t)(hi << 4 | lo);
            }
            if (ok)
                na++;
        }
        line = next;
    }
    // Parsing ran on local arrays, so the lock covers just the comparison and the copy. The
    // comparison follows the table's order: the same addresses in another order count as a change.
    std::lock_guard<std::mutex> g(Tap_lock);
    if (na == tp->t_nmc && memcmp(addrs, tp->t_mcaddr, (size_t)na * 6) == 0)
        return false;
    memcpy(tp->t_mcaddr, addrs, (size_t)na * 6);
    tp->t_nmc = na;
    tp->t_mcgen++;
    return true;
}

// The monotonic clock keeps the polling interval steady when the wall clock is set. 12 s and
// 345678901 ns give 12345.
int64_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Calls tco_ready of a device that is still there; Tap_cb_lock held. */
void tap_ready_held(lwtap *tp)
{
    {
        // The lock is released before the callback, so tco_ready may reach functions that take
        // Tap_lock. The device cannot be freed in between, because lwtap_close must first get
        // Tap_cb_lock, which the caller holds.
        std::lock_guard<std::mutex> g(Tap_lock);
        if (!tap_alive_locked(tp))
            return;
    }
    tp->t_ops->tco_ready(tp->t_arg);
}

// Each round waits for device events or the next multicast poll, whichever comes first, then makes
// its callbacks under Tap_cb_lock. The loop ends when Tap_stopping is set or epoll_wait fails with
// anything but EINTR.
void tap_thread_main()
{
    epoll_event evs[TAP_EVENTS];
    lwtap *snap[64];
    int64_t next_mc = now_ms();
    while (!Tap_stopping) {
        // Clamped at 0 because a negative timeout would make epoll_wait sleep without limit once
        // the poll is overdue.
        int wait = (int)std::max<int64_t>(0, next_mc - now_ms());
        int n = epoll_wait(Tap_epfd, evs, TAP_EVENTS, wait);
        if (n < 0 && errno != EINTR)
            break;
        if (Tap_stopping)
            break;
        // Taken after the wait, so an idle thread does not hold up lwtap_close. A device may be
        // closed between the wait and this line, which is why tap_ready_held looks it up again.
        std::lock_guard<std::mutex> cb(Tap_cb_lock);
        for (int i = 0; i < n; i++) {
            if (evs[i].data.ptr == nullptr) {
                // Reading resets the eventfd's count; otherwise it would stay readable and
                // epoll_wait would return at once every time.
                uint64_t v;
                (void)!read(Tap_wakefd, &v, sizeof(v));
                continue;
            }
            tap_ready_held(static_cast<lwtap *>(evs[i].data.ptr));
        }
        // Frame events can wake the thread far more often than every TAP_MCAST_MS; the tables are
        // not read again until that time is up.
        if (now_ms() < next_mc)
            continue;
        next_mc = now_ms() + TAP_MCAST_MS;
        /* The devices are removed only with Tap_cb_lock, so the snapshot stays valid. */
        int ns = 0;
        {
            std::lock_guard<std::mutex> g(Tap_lock);
            for (lwtap *tp : Tap_devs) {
                if (ns < (int)(sizeof(snap) / sizeof(snap[0])))
                    snap[ns++] = tp;
            }
        }
        // Runs after Tap_lock is released, since tap_poll_mcast takes that lock itself and a
        // std::mutex cannot be locked twice by one thread.
        for (int i = 0; i < ns; i++) {
            if (tap_poll_mcast(snap[i]))
                snap[i]->t_ops->tco_ready(snap[i]->t_arg);
        }
    }
}

// A prefix of the full 10 characters leaves 5 for the interface's name within Linux's 15.
bool prefix_ok(const char *p)
{
    size_t n = strlen(p);
    if (n == 0 || n > LWTAP_PREFIXMAX)
        return false;
    for (size_t i = 0; i < n; i++) {
        char c = p[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.'))
            return false;
    }
    return true;
}

// Expects a non-empty name: "blue" becomes /run/netns/blue, and an absolute path is used as it is.
std::string netns_path(const std::string &ns)
{
    return ns[0] == '/' ? ns : "/run/netns/" + ns;
}

// With error 0 the descriptors pass to the caller, and mc may still be -1. With any other error
// all three are -1 and why holds a phrase.
struct tap_made {
    int error;
    const char *why;
    int fd, ctl, mc;
};

/*
 * Makes the device; runs on a thread of its own, which enters the namespace
 * and ends there, so no thread of the host ever changes namespace.
 */
void tap_make(const std::string &name, const std::string &netns, tap_made *m)
{
    m->fd = m->ctl = m->mc = -1;
    m->error = 0;
    m->why = nullptr;
    // The error is passed by value, so errno is read before the close calls here can change it.
    auto fail = [m](int error, const char *why) {
        m->error = error;
        m->why = why;
        if (m->fd >= 0)
            close(m->fd);
        if (m->ctl >= 0)
            close(m->ctl);
        if (m->mc >= 0)
            close(m->mc);
        m->fd = m->ctl = m->mc = -1;
    };
    if (!netns.empty()) {
        int nsfd = open(netns_path(netns).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsfd < 0)
            return fail(errno == EACCES ? EPERM : ENOENT, "no such network namespace");
        // Moves just the calling thread. The socket, the TAP device and the proc file below are
        // opened after it, which places them in the namespace.
        int r = setns(nsfd, CLONE_NEWNET);
        int error = errno;
        close(nsfd);
        if (r != 0)
            return error == EPERM ? fail(EPERM, "entering a network namespace needs root")
                                  : fail(ENOENT, "not a network namespace");
    }
    m->ctl = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m->ctl < 0)
        return fail(errno, "no socket in the namespace");
    ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    memcpy(ifr.ifr_name, name.c_str(), name.size() + 1);
    // Success is the refusal here: the name already resolves to an interface. One that appears
    // after this check is caught by IFF_TUN_EXCL below, where TUNSETIFF fails with EBUSY.
    if (ioctl(m->ctl, SIOCGIFINDEX, &ifr) == 0)
        return fail(EEXIST, "a Linux interface of that name exists");
    m->fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (m->fd < 0)
        return errno == ENOENT || errno == ENODEV || errno == ENXIO
                   ? fail(ENOENT, "no /dev/net/tun")
                   : fail(errno == EACCES ? EPERM : errno, "cannot open /dev/net/tun");
    memset(&ifr, 0, sizeof(ifr));
    memcpy(ifr.ifr_name, name.c_str(), name.size() + 1);
    /* IFF_TUN_EXCL is bit 15 of a short field. */
    ifr.ifr_flags = (short)(IFF_TAP | IFF_NO_PI | IFF_TUN_EXCL | IFF_VNET_HDR);
    if (ioctl(m->fd, TUNSETIFF, &ifr) != 0) {
        int error = errno;
        if (error == EPERM)
            return fail(EPERM, "making a TAP device needs root (CAP_NET_ADMIN)");
        if (error == EBUSY || error == EEXIST)
            return fail(EEXIST, "a Linux interface of that name exists");
        return fail(error, "TUNSETIFF refused");
    }
    // The link starts without carrier until lwtap_set_carrier raises it. A kernel that refuses the
    // request does not stop the device from being made.
    int off = 0;
    (void)ioctl(m->fd, TUNSETCARRIER, &off);
    /*
     * Every frame comes and goes behind its virtio net header, little-endian
     * (the host's order where the kernel cannot be told); checksums and TCP
     * segmentation are left to the machine, which carries segments whole.
     */
    int hdrsz = VH_LEN, le = 1;
    // Must succeed: lwtap_read and lwtap_write put exactly VH_LEN bytes ahead of each frame, and
    // any other header size would shift the frame's start.
    if (ioctl(m->fd, TUNSETVNETHDRSZ, &hdrsz) != 0)
        return fail(errno, "TUNSETVNETHDRSZ refused");
    (void)ioctl(m->fd, TUNSETVNETLE, &le);
    unsigned offloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;
    // When the set is refused, all offloads are turned off and the device is kept; Linux then
    // completes checksums and cuts segments itself.
    if (ioctl(m->fd, TUNSETOFFLOAD, offloads) != 0)
        (void)ioctl(m->fd, TUNSETOFFLOAD, 0u);
    /* The proc file stays bound to the namespace it was opened in. */
    m->mc = open("/proc/thread-self/net/dev_mcast", O_RDONLY | O_CLOEXEC);
}

// Closing t_fd is what removes the Linux device, as it was not made persistent. The device must
// have left Tap_devs, with no callback of it still running.
void tap_free(lwtap *tp)
{
    if (tp->t_fd >= 0)
        close(tp->t_fd);
    if (tp->t_ctl >= 0)
        close(tp->t_ctl);
    if (tp->t_mc >= 0)
        close(tp->t_mc);
    delete tp;
}

// The caller holds Tap_lock. Tap_netns holds for every listed device, since lwtap_configure
// refuses changes while any exist. The counters are loaded one at a time, so under traffic they
// may be slightly out of step with each other.
void tap_info_locked(const lwtap *tp, lwtap_info_t *ti)
{
    memset(ti, 0, sizeof(*ti));
    memcpy(ti->ti_name, tp->t_name, sizeof(ti->ti_name));
    memcpy(ti->ti_ifname, tp->t_ifname, sizeof(ti->ti_ifname));
    snprintf(ti->ti_netns, sizeof(ti->ti_netns), "%s", Tap_netns.c_str());
    memcpy(ti->ti_mac, tp->t_mac, 6);
    ti->ti_mtu = tp->t_mtu;
    ti->ti_carrier = tp->t_carrier;
    lwtap_counters_t *c = &ti->ti_counters;
    c->tc_in_frames = tp->t_in_frames.load(std::memory_order_relaxed);
    c->tc_in_bytes = tp->t_in_bytes.load(std::memory_order_relaxed);
    c->tc_in_drops = tp->t_in_drops.load(std::memory_order_relaxed);
    c->tc_out_frames = tp->t_out_frames.load(std::memory_order_relaxed);
    c->tc_out_bytes = tp->t_out_bytes.load(std::memory_order_relaxed);
    c->tc_out_drops = tp->t_out_drops.load(std::memory_order_relaxed);
}

// Relaxed order is enough because no other data is published through the counters.
void count(std::atomic<uint64_t> &c, uint64_t n = 1)
{
    c.fetch_add(n, std::memory_order_relaxed);
}

} // namespace

// May be called again to replace the settings while there are no devices. Whether the namespace
// exists is not checked until a device is made.
int lwtap_configure(const char *prefix, const char *netns)
{
    if (prefix == nullptr || !prefix_ok(prefix))
        return EINVAL;
    std::string ns = netns != nullptr ? netns : "";
    // A relative name must be a single path component, so it stays within /run/netns: "blue"
    // passes, "a/b" and ".." do not.
    if (!ns.empty() && ns[0] != '/' &&
        (ns.find('/') != std::string::npos || ns == "." || ns == ".." || ns.size() > 200))
        return EINVAL;
    std::lock_guard<std::mutex> g(Tap_lock);
    if (!Tap_devs.empty())
        return EBUSY;
    Tap_prefix = prefix;
    Tap_netns = ns;
    Tap_on = true;
    return 0;
}

int lwtap_enabled(void)
{
    std::lock_guard<std::mutex> g(Tap_lock);
    return Tap_on;
}

// Returns 0 without doing anything when the TAP side is off or the thread already runs; why is set
// just on failure.
int lwtap_start(const char **why)
{
    if (!lwtap_enabled() || Tap_thread.joinable())
        return 0;
    Tap_epfd = epoll_create1(EPOLL_CLOEXEC);
    Tap_wakefd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (Tap_epfd < 0 || Tap_wakefd < 0) {
        // Saved before lwtap_stop, whose close calls may change errno. That call also forgets the
        // configuration, so lwtap_enabled is 0 after a failed start.
        int error = errno;
        *why = "the TAP side: no epoll or eventfd";
        lwtap_stop();
        return error;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    epoll_ctl(Tap_epfd, EPOLL_CTL_ADD, Tap_wakefd, &ev);
    // Cleared before the thread exists: left set by an earlier lwtap_quiesce, it would end the new
    // thread at once.
    Tap_stopping = false;
    Tap_thread = std::thread(tap_thread_main);
    return 0;
}

// Must not be called from tco_ready, as the thread would then join itself. A second call finds no
// joinable thread and returns.
void lwtap_quiesce(void)
{
    if (!Tap_thread.joinable())
        return;
    // The flag is set before the wake-up, so the woken thread sees it. The eventfd stays readable
    // until read, so a wake-up sent before the thread reaches epoll_wait is not lost.
    Tap_stopping = true;
    uint64_t one = 1;
    (void)!write(Tap_wakefd, &one, sizeof(one));
    Tap_thread.join();
}

// The thread ends first, so nothing watches the devices while they are freed. Device pointers
// still held elsewhere are dangling afterwards.
void lwtap_stop(void)
{
    lwtap_quiesce();
    std::vector<lwtap *> devs;
    {
        std::lock_guard<std::mutex> g(Tap_lock);
        devs.swap(Tap_devs);
        Tap_on = false;
        Tap_prefix.clear();
        Tap_netns.clear();
    }
    for (lwtap *tp : devs)
        tap_free(tp);
    if (Tap_epfd >= 0)
        close(Tap_epfd);
    if (Tap_wakefd >= 0)
        close(Tap_wakefd);
    Tap_epfd = Tap_wakefd = -1;
}

void lwtap_walk(void (*fn)(void *arg, const lwtap_info_t *ti), void *arg)
{
    // The entries are copied under the lock and shown without it, so fn may call functions that
    // take Tap_lock. A device may be gone by the time fn sees its entry.
    std::vector<lwtap_info_t> infos;
    {
        std::lock_guard<std::mutex> g(Tap_lock);
        for (lwtap *tp : Tap_devs) {
            infos.emplace_back();
            tap_info_locked(tp, &infos.back());
        }
    }
    for (auto &ti : infos)
        fn(arg, &ti);
}

int lwtap_lookup(const char *name, lwtap_info_t *ti)
{
    std::lock_guard<std::mutex> g(Tap_lock);
    for (lwtap *tp : Tap_devs) {
        if (strcmp(tp->t_name, name) == 0) {
            tap_info_locked(tp, ti);
            return 0;
        }
    }
    return ENOENT;
}

// Checks the configuration, has a short-lived thread make the device, then lists it and registers
// it with epoll. *tpp is set just on success, and tco_ready may already run before this returns.
int lwtap_open(const char *ifname, const lwtap_client_ops_t *ops, void *arg, lwtap_t **tpp,
               char *why, size_t whysz)
{
    auto say = [why, whysz](const char *text) {
        if (why != nullptr && whysz > 0)
            snprintf(why, whysz, "%s", text);
    };
    if (ops == nullptr || ops->tco_ready == nullptr) {
        say("no callbacks");
        return EINVAL;
    }
    std::string name, netns;
    {
        std::lock_guard<std::mutex> g(Tap_lock);
        if (!Tap_on || Tap_epfd < 0) {
            say("the host has no TAP devices");
            return ENXIO;
        }
        name = Tap_prefix + ifname;
        netns = Tap_netns;
    }
    // Room is needed for the NUL: "lwa" and "znd1" make 7 characters and fit, 15 still fit, 16 are
    // refused.
    if (name.size() >= LWTAP_NAMESZ) {
        say("the device name would be longer than 15 characters");
        return EINVAL;
    }
    tap_made m;
    try {
        // The thread is joined at once, so m can live on this stack and is complete when it is
        // read below.
        std::thread maker(tap_make, name, netns, &m);
        maker.join();
    } catch (const std::system_error &) {
        /* No thread to be had (RLIMIT_NPROC): the plumb is refused, nothing is left. */
        say("no thread to make the device in");
        return EAGAIN;
    }
    if (m.error != 0) {
        say(m.why != nullptr ? m.why : strerror(m.error));
        return m.error;
    }
    // The parentheses zero the whole structure: counters, MAC, carrier and multicast list start at
    // 0.
    lwtap *tp = new lwtap();
    memcpy(tp->t_name, name.c_str(), name.size() + 1);
    snprintf(tp->t_ifname, sizeof(tp->t_ifname), "%s", ifname);
    tp->t_fd = m.fd;
    tp->t_ctl = m.ctl;
    tp->t_mc = m.mc;
    tp->t_ops = ops;
    tp->t_arg = arg;
    tp->t_mtu = 1500;
    {
        // Listed before epoll knows it. The other way round, a first event could find the device
        // not alive and be discarded, and with EPOLLONESHOT no further one would come.
        std::lock_guard<std::mutex> g(Tap_lock);
        Tap_devs.push_back(tp);
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.ptr = tp;
    if (epoll_ctl(Tap_epfd, EPOLL_CTL_ADD, tp->t_fd, &ev) != 0) {
        int error = errno;
        // Undoes everything, listing included; errno was saved above because the cleanup may
        // change it.
        lwtap_close(tp);
        say("epoll refused the device");
        return error;
    }
    *tpp = tp;
    return 0;
}

// Leaving the list comes first, so no new callback can start; then one in progress is waited for,
// and the memory is freed last. A pointer not in the list is ignored. Calling this from tco_ready
// would deadlock, as the thread holds Tap_cb_lock there.
void lwtap_close(lwtap_t *tp)
{
    {
        std::lock_guard<std::mutex> g(Tap_lock);
        auto it = std::find(Tap_devs.begin(), Tap_devs.end(), tp);
        if (it == Tap_devs.end())
            return;
        Tap_devs.erase(it);
    }
    if (Tap_epfd >= 0)
        epoll_ctl(Tap_epfd, EPOLL_CTL_DEL, tp->t_fd, nullptr);
    /* A callback of the device that is running now ends before this does. */
    {
        std::lock_guard<std::mutex> cb(Tap_cb_lock);
    }
    tap_free(tp);
}

// The string belongs to the device and is valid until lwtap_close.
const char *lwtap_name(const lwtap_t *tp)
{
    return tp->t_name;
}

int lwtap_read(lwtap_t *tp, uint8_t *buf, size_t room, uint8_t *spill, size_t spillroom,
               size_t *len, lwtap_offload_t *off)
{
    uint8_t h[VH_LEN];
    iovec iov[3] = {{h, sizeof(h)}, {buf, room}, {spill, spillroom}};
    // One call takes one frame: the header lands in h, and the frame runs from buf on into spill.
    ssize_t n = readv(tp->t_fd, iov, spillroom != 0 ? 3 : 2);
    if (n < 0)
        return errno == EWOULDBLOCK ? EAGAIN : errno;
    size_t got = (size_t)n >= sizeof(h) ? (size_t)n - sizeof(h) : 0;
    // A frame that exactly fills the buffers cannot be told from one cut short, so it is dropped
    // too: with room 1514 and no spill, 1513 bytes are the most accepted. 14 is the Ethernet
    // header's length.
    if (got < 14 || got >= room + spillroom) {
        count(tp->t_in_drops);
        return EMSGSIZE;
    }
    vh_decode(h, off);
    count(tp->t_in_frames);
    count(tp->t_in_bytes, (uint64_t)got);
    *len = got;
    return 0;
}

// The one-shot event is off after it fires, and this turns it on again. A frame that came between
// the EAGAIN and this call is reported at once, since EPOLL_CTL_MOD checks readiness anew.
void lwtap_rearm(lwtap_t *tp)
{
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.ptr = tp;
    epoll_ctl(Tap_epfd, EPOLL_CTL_MOD, tp->t_fd, &ev);
}

// Call it once for a frame that lwtap_read returned with 0. One refused with EMSGSIZE is already
// counted as dropped.
void lwtap_drop(lwtap_t *tp)
{
    /* It was counted in when it was read. */
    tp->t_in_frames.fetch_sub(1, std::memory_order_relaxed);
    count(tp->t_in_drops);
}

int lwtap_write(lwtap_t *tp, const lwtap_seg_t *segs, int n, const lwtap_offload_t *off)
{
    // One entry more than LWTAP_SEGMAX, for the header that goes ahead of the pieces.
    iovec iov[LWTAP_SEGMAX + 1];
    uint8_t h[VH_LEN];
    size_t total = 0;
    if (n < 1 || n > LWTAP_SEGMAX) {
        count(tp->t_out_drops);
        return EINVAL;
    }
    vh_encode(off, h);
    iov[0] = {h, sizeof(h)};
    for (int i = 0; i < n; i++) {
        iov[i + 1].iov_base = const_cast<void *>(segs[i].ts_base);
        iov[i + 1].iov_len = segs[i].ts_len;
        total += segs[i].ts_len;
    }
    ssize_t w = writev(tp->t_fd, iov, n + 1);
    // The count from writev includes the header: for a 60-byte frame it is 70, and 60 is then
    // compared with total. A failure stays at -1 and a short write becomes EIO.
    if (w >= (ssize_t)sizeof(h))
        w -= (ssize_t)sizeof(h);
    if (w < 0 || (size_t)w != total) {
        int error = w < 0 ? errno : EIO;
        count(tp->t_out_drops);
        return error;
    }
    count(tp->t_out_frames);
    count(tp->t_out_bytes, total);
    return 0;
}

int lwtap_set_mac(lwtap_t *tp, const uint8_t mac[6])
{
    ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    memcpy(ifr.ifr_name, tp->t_name, sizeof(tp->t_name));
    ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
    memcpy(ifr.ifr_hwaddr.sa_data, mac, 6);
    if (ioctl(tp->t_fd, SIOCSIFHWADDR, &ifr) != 0)
        return errno;
    // The displayed address changes after Linux has accepted it, so a refusal leaves the old one
    // showing.
    std::lock_guard<std::mutex> g(Tap_lock);
    memcpy(tp->t_mac, mac, 6);
    return 0;
}

int lwtap_set_mtu(lwtap_t *tp, uint32_t mtu)
{
    ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    memcpy(ifr.ifr_name, tp->t_name, sizeof(tp->t_name));
    ifr.ifr_mtu = (int)mtu;
    // The MTU is set by interface name through a plain socket, and t_ctl was opened in the
    // device's namespace, so the name is looked up there.
    if (ioctl(tp->t_ctl, SIOCSIFMTU, &ifr) != 0)
        return errno;
    std::lock_guard<std::mutex> g(Tap_lock);
    tp->t_mtu = mtu;
    return 0;
}

int lwtap_set_carrier(lwtap_t *tp, int up)
{
    // Any non-zero up becomes 1, so the displayed carrier is either 0 or 1.
    int on = up ? 1 : 0;
    if (ioctl(tp->t_fd, TUNSETCARRIER, &on) != 0)
        return errno;
    std::lock_guard<std::mutex> g(Tap_lock);
    tp->t_carrier = on;
    return 0;
}

int lwtap_mcast(lwtap_t *tp, uint8_t (*addrs)[6], int max, uint32_t *gen)
{
    // List and generation are copied under one hold of the lock, so they belong together. With max
    // below the list's length the first max addresses are given, and the return value does not
    // tell that there were more.
    std::lock_guard<std::mutex> g(Tap_lock);
    int n = std::min(max, tp->t_nmc);
    memcpy(addrs, tp->t_mcaddr, (size_t)n * 6);
    *gen = tp->t_mcgen;
    return n;
}
