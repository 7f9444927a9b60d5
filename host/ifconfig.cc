/*
 * ifconfig: the emulated machine's interface configuration program.
 *
 *   ifconfig -a
 *   ifconfig <interface> [inet | inet6] [plumb | unplumb | up | down]...
 *
 * It acts on the IP layer's table of interfaces through /dev/ip (IPv4) and
 * /dev/ip6 (IPv6).  Plumbing checks first that the interface's device is
 * there: its own node /dev/<interface>, or the driver's node /dev/<driver>
 * with a DL_ATTACH_REQ of the instance.  With no operation it shows the
 * interface.  Status 0 when every operation succeeded, 1 otherwise; the
 * operations stop at the first that fails.
 */
#include "lwuser.h"
#include "lwip.h"

#include <net/if.h>
#include <sys/dlpi.h>
#include <sys/sockio.h>

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

// Checks the whole command line before opening an IP node, then runs the operation words in order
// on that one descriptor. An operation first reads the interface's flags, and the read doubles as
// the test for being plumbed: plumb needs it to fail, the others need it to succeed. The -a form
// instead asks both IP nodes for their tables. The helpers print their own messages where they
// fail, except the flag reader, which leaves errno to its caller.
int lw_ifconfig_main(int argc, char **argv);

namespace
{

const char Usage[] = "usage: ifconfig -a | <interface> [inet | inet6] "
                     "[plumb | unplumb | up | down]...\n";

// The order here is the order of the names in the output. A bit without an entry still shows in
// the hexadecimal value.
const struct {
    uint64_t flag;
    const char *name;
} Flag_names[] = {
    {IFF_UP, "UP"},
    {IFF_BROADCAST, "BROADCAST"},
    {IFF_DEBUG, "DEBUG"},
    {IFF_LOOPBACK, "LOOPBACK"},
    {IFF_POINTOPOINT, "POINTOPOINT"},
    {IFF_RUNNING, "RUNNING"},
    {IFF_NOARP, "NOARP"},
    {IFF_PROMISC, "PROMISC"},
    {IFF_MULTICAST, "MULTICAST"},
    {IFF_IPV4, "IPv4"},
    {IFF_IPV6, "IPv6"},
};

void show(const char *name, uint64_t flags)
{
    // UP and RUNNING together print as "flags=41<UP,RUNNING>"; with no known flag the brackets
    // stay empty.
    std::string names;
    for (auto &f : Flag_names) {
        if (flags & f.flag) {
            if (!names.empty())
                names += ",";
            names += f.name;
        }
    }
    printf("%s: flags=%llx<%s>\n", name, (unsigned long long)flags, names.c_str());
}

int open_ip(bool v6)
{
    const char *path = v6 ? "/dev/ip6" : "/dev/ip";
    int fd = lw_open(path, O_RDWR);
    if (fd < 0)
        fprintf(stderr, "ifconfig: %s: %s\n", path, strerror(errno));
    // A negative result has already been reported, so callers only set their status.
    return fd;
}

/* The interface's device answers: its own node, or the driver's node and an attach. */
bool device_exists(const char *name)
{
    std::string own = std::string("/dev/") + name;
    int fd = lw_open(own.c_str(), O_RDWR);
    if (fd >= 0) {
        // Opening the node is proof enough; the descriptor is not used further.
        lw_close(fd);
        return true;
    }
    size_t n = strlen(name);
    size_t d = n;
    // Walks back over the trailing digits: "znd12" has n = 5 and ends with d = 3, so the driver is
    // "znd" and the instance 12.
    while (d > 0 && name[d - 1] >= '0' && name[d - 1] <= '9')
        d--;
    // All digits leaves no driver name, and no trailing digit leaves no instance to attach.
    if (d == 0 || d == n)
        return false;
    std::string drv = std::string("/dev/") + std::string(name, d);
    fd = lw_open(drv.c_str(), O_RDWR);
    if (fd < 0)
        return false;
    dl_attach_req_t req;
    req.dl_primitive = DL_ATTACH_REQ;
    req.dl_ppa = (t_uscalar_t)strtoul(name + d, nullptr, 10);
    struct strbuf ctl = {0, (int)sizeof(req), (char *)&req};
    bool ok = false;
    if (putmsg(fd, &ctl, nullptr, 0) == 0) {
        // The union aligns the buffer for a 32-bit word, so the primitive at the start of the
        // reply can be read in place.
        union {
            uint32_t prim;
            char buf[256];
        } ack;
        struct strbuf rc = {(int)sizeof(ack), 0, ack.buf};
        int flags = 0;
        // A successful putmsg says only that the request was sent; whether the instance exists is
        // in the reply. Anything but DL_OK_ACK, or a reply too short to hold the primitive, counts
        // as no device.
        ok = getmsg(fd, &rc, nullptr, &flags) >= 0 && rc.len >= 4 && ack.prim == DL_OK_ACK;
    }
    lw_close(fd);
    return ok;
}

// Writes *flags only on success. On failure errno is still that of the ioctl, which callers pass
// to why().
bool get_flags(int fd, const char *name, uint64_t *flags)
{
    struct lifreq lifr;
    memset(&lifr, 0, sizeof(lifr));
    snprintf(lifr.lifr_name, sizeof(lifr.lifr_name), "%s", name);
    if (lw_ioctl(fd, SIOCGLIFFLAGS, &lifr) < 0)
        return false;
    *flags = lifr.lifr_flags;
    return true;
}

/* An interface name: letters, then the instance's digits ("znd0"). */
bool name_ok(const char *name)
{
    size_t i = 0;
    // "znd0" passes, while "znd", "0" and "znd0x" fail. The cast matters because isalpha is
    // undefined for negative char values.
    while (isalpha((unsigned char)name[i]) || name[i] == '_')
        i++;
    if (i == 0 || name[i] == '\0')
        return false;
    while (isdigit((unsigned char)name[i]))
        i++;
    return name[i] == '\0';
}

const char *why(int error)
{
    return error == ENXIO ? "interface not plumbed" : strerror(error);
}

/* One operation on one interface; false after saying why it failed. */
bool operate(int fd, const char *name, const char *op)
{
    struct lifreq lifr;
    memset(&lifr, 0, sizeof(lifr));
    snprintf(lifr.lifr_name, sizeof(lifr.lifr_name), "%s", name);
    uint64_t flags;
    if (strcmp(op, "plumb") == 0) {
        if (get_flags(fd, name, &flags)) {
            fprintf(stderr, "ifconfig: plumb: %s: interface already plumbed\n", name);
            return false;
        }
        if (!device_exists(name)) {
            fprintf(stderr, "ifconfig: plumb: %s: no such device\n", name);
            return false;
        }
        if (lw_ioctl(fd, SIOCSLIFNAME, &lifr) < 0) {
            fprintf(stderr, "ifconfig: plumb: %s: %s\n", name, strerror(errno));
            return false;
        }
        return true;
    }
    // The remaining operations need a plumbed interface, and up and down also need its present
    // flags as their starting point.
    if (!get_flags(fd, name, &flags)) {
        fprintf(stderr, "ifconfig: %s: %s: %s\n", op, name, why(errno));
        return false;
    }
    if (strcmp(op, "unplumb") == 0) {
        if (lw_ioctl(fd, SIOCLIFREMOVEIF, &lifr) < 0) {
            fprintf(stderr, "ifconfig: unplumb: %s: %s\n", name, strerror(errno));
            return false;
        }
        return true;
    }
    // The request carries the whole flag word, so the flags just read are sent back with only
    // IFF_UP changed. Any word other than "up" means down here, which holds because
    // lw_ifconfig_main admits no others.
    lifr.lifr_flags = strcmp(op, "up") == 0 ? flags | IFF_UP : flags & ~IFF_UP;
    if (lw_ioctl(fd, SIOCSLIFFLAGS, &lifr) < 0) {
        fprintf(stderr, "ifconfig: %s: %s: %s\n", op, name, strerror(errno));
        return false;
    }
    return true;
}

int show_all()
{
    int status = 0;
    for (int v6 = 0; v6 < 2; v6++) {
        int fd = open_ip(v6 != 0);
        if (fd < 0) {
            status = 1;
            // A node that cannot be opened does not keep the other table from being shown, but the
            // status stays 1.
            continue;
        }
        // Static keeps the table off the stack; two calls at once would share it.
        static struct lwip_ifent ents[LWIP_MAXIF];
        struct strioctl sio = {LWIP_IOC_LIST, -1, (int)sizeof(ents), (char *)ents};
        if (lw_ioctl(fd, I_STR, &sio) < 0) {
            fprintf(stderr, "ifconfig: %s: %s\n", v6 ? "/dev/ip6" : "/dev/ip", strerror(errno));
            status = 1;
        } else {
            // I_STR leaves the length of the answer in ic_len, so the division gives the number of
            // entries returned rather than the room offered.
            for (int i = 0; i < sio.ic_len / (int)sizeof(ents[0]); i++)
                show(ents[i].ie_name, ents[i].ie_flags);
        }
        lw_close(fd);
    }
    return status;
}

} // namespace

int lw_ifconfig_main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "-a") == 0)
        return show_all();
    // The name must fit lifr_name with its terminator; a longer one would be cut by snprintf and
    // could name another interface.
    if (argc < 2 || argv[1][0] == '-' || strlen(argv[1]) >= LIFNAMSIZ) {
        fputs(Usage, stderr);
        return 1;
    }
    const char *name = argv[1];
    if (!name_ok(name)) {
        fprintf(stderr, "ifconfig: %s: bad interface name\n", name);
        return 1;
    }
    int i = 2;
    bool v6 = false;
    if (i < argc && (strcmp(argv[i], "inet6") == 0 || strcmp(argv[i], "inet") == 0))
        v6 = strcmp(argv[i++], "inet6") == 0;
    // Every word is checked before the first one runs, so a misspelt last operation leaves the
    // interface untouched.
    for (int k = i; k < argc; k++) {
        if (strcmp(argv[k], "plumb") != 0 && strcmp(argv[k], "unplumb") != 0 &&
            strcmp(argv[k], "up") != 0 && strcmp(argv[k], "down") != 0) {
            fprintf(stderr, "ifconfig: %s: unknown operation\n", argv[k]);
            fputs(Usage, stderr);
            return 1;
        }
    }
    int fd = open_ip(v6);
    if (fd < 0)
        return 1;
    int status = 0;
    if (i == argc) {
        uint64_t flags;
        if (get_flags(fd, name, &flags)) {
            show(name, flags);
        } else {
            fprintf(stderr, "ifconfig: %s: %s\n", name, why(errno));
            status = 1;
        }
    }
    for (; i < argc && status == 0; i++) {
        if (!operate(fd, name, argv[i]))
            status = 1;
    }
    lw_close(fd);
    return status;
}

#ifdef LW_IFCONFIG_MAIN
int main(int argc, char **argv)
{
    return lw_ifconfig_main(argc, argv);
}
#endif
