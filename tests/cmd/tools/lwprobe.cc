/*
 * lwprobe: a client program of the emulated machine for the command tests.
 * It runs the steps on its command line in order, with the user-level calls,
 * and prints what each one gives:
 *
 *   open NAME PATH            open a device node, remember it as NAME
 *   close NAME
 *   plink CTL LOWER           I_PLINK LOWER beneath CTL     -> "muxid N"
 *   link CTL LOWER            I_LINK                        -> "muxid N"
 *   punlink CTL MUXID         I_PUNLINK (MUXID may be -1: all)
 *   ioctl NAME CMD [INT]      I_STR with an int of data     -> "ioctl R [INT]"
 *   bind NAME SAP             DL_BIND_REQ, waits for its ack -> "bound SAP"
 *   aggr NAME KEY PORT        DL_AGGR_REQ, waits for its ack -> "aggr ok"
 *   unaggr NAME PORT          DL_UNAGGR_REQ, waits for its ack -> "unaggr ok"
 *   info NAME                 DL_INFO_REQ, not waited for
 *   reply NAME                getmsg of one DLPI reply       -> "reply ok", its error or
 *                             "reply PRIM" (hex) of any other
 *   send NAME MAC HEX         DL_UNITDATA_REQ to MAC with the payload HEX
 *   recv NAME                 getmsg of one DL_UNITDATA_IND -> "from MAC HEX"
 *   kstat MOD INST NAME STAT  a named statistic             -> "STAT VALUE"
 *   ifflags IF [inet6]        SIOCGIFFLAGS on /dev/ip (32-byte ifreq), or
 *                             SIOCGLIFFLAGS on /dev/ip6      -> "flags HEX"
 *   arch                      sysinfo(SI_ARCHITECTURE)      -> the name
 *   sleep N                   lw_sleep on the machine's clock
 *   time                      the machine's time of day     -> seconds
 *   spawn PATH ARG...         lw_spawn, up to the word ";"  -> "status N"
 *   hang                      waits for ever (to be killed in a call)
 *
 * A DL_ERROR_ACK to a request that waits for its answer is printed as "STEP
 * error DLERR ERRNO" (hex, decimal) and the steps go on.  A failed step
 * prints "lwprobe: STEP: <error text>" on standard error and ends with
 * status 1.
 */
#include "lwuser.h"

#include <net/if.h>
#include <sys/dlpi.h>
#include <sys/dlpi_aggr.h>
#include <sys/sockio.h>

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

namespace
{

std::map<std::string, int> Fds;

[[noreturn]] void fail(const char *step)
{
    fprintf(stderr, "lwprobe: %s: %s\n", step, strerror(errno));
    exit(1);
}

[[noreturn]] void bad(const char *what)
{
    fprintf(stderr, "lwprobe: %s\n", what);
    exit(2);
}

int fd_of(const std::string &name)
{
    auto it = Fds.find(name);
    if (it == Fds.end())
        bad(("no descriptor named " + name).c_str());
    return it->second;
}

long num(const char *s)
{
    char *end;
    long v = strtol(s, &end, 0);
    if (*end != '\0')
        bad((std::string("not a number: ") + s).c_str());
    return v;
}

std::string hex(const uint8_t *p, size_t n)
{
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    return s;
}

std::vector<uint8_t> unhex(const char *s)
{
    std::vector<uint8_t> v;
    size_t n = strlen(s);
    if (n % 2 != 0)
        bad("odd number of hex digits");
    for (size_t i = 0; i < n; i += 2) {
        char b[3] = {s[i], s[i + 1], 0};
        v.push_back((uint8_t)strtoul(b, nullptr, 16));
    }
    return v;
}

/* Reads one message into buf; returns its control length. */
int get_one(int fd, uint8_t *ctl, int cmax, uint8_t *data, int dmax, int *dlen)
{
    struct strbuf c = {cmax, 0, (char *)ctl};
    struct strbuf d = {dmax, 0, (char *)data};
    int flags = 0;
    if (getmsg(fd, &c, &d, &flags) < 0)
        return -1;
    *dlen = d.len;
    return c.len;
}

/*
 * Reads the answer to a request: prints "STEP ok" for the DL_OK_ACK wanted,
 * "STEP error DLERR ERRNO" for a DL_ERROR_ACK, "STEP PRIM" for anything when
 * want is 0; returns the primitive.
 */
uint32_t answer(int fd, const std::string &step, uint32_t want)
{
    union {
        uint32_t prim;
        dl_error_ack_t ea;
        uint8_t b[512];
    } ack;
    int dlen;
    if (get_one(fd, ack.b, sizeof(ack), nullptr, -1, &dlen) < 4)
        fail(step.c_str());
    if (ack.prim == DL_ERROR_ACK)
        printf("%s error 0x%x %u\n", step.c_str(), (unsigned)ack.ea.dl_errno,
               (unsigned)ack.ea.dl_unix_errno);
    else if (ack.prim == want && want == DL_OK_ACK)
        printf("%s ok\n", step.c_str());
    else if (ack.prim != want && want == 0)
        printf("%s 0x%x\n", step.c_str(), (unsigned)ack.prim);
    else if (ack.prim != want)
        bad((step + ": not acknowledged").c_str());
    return ack.prim;
}

/* DL_AGGR_REQ or DL_UNAGGR_REQ of a port, with no address of its own. */
void aggr_req(int fd, const std::string &step, uint32_t prim, long key, long port)
{
    uint8_t req[DL_AGGR_REQ_SIZE];
    memset(req, 0, sizeof(req));
    dl_aggr_req_t ar = {prim, (uint32_t)key, (uint32_t)port, DL_AGGR_ADDR_LENGTH,
                        DL_AGGR_ADDR_OFFSET};
    memcpy(req, &ar, sizeof(ar));
    struct strbuf c = {0, (int)sizeof(req), (char *)req};
    if (putmsg(fd, &c, nullptr, 0) < 0)
        fail(step.c_str());
    /* A link taken in is told so after its acknowledgement. */
    if (answer(fd, step, DL_OK_ACK) == DL_OK_ACK && prim == DL_AGGR_REQ)
        answer(fd, step, DL_AGGR_IND);
}

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    for (int i = 1; i < argc;) {
        std::string step = argv[i++];
        auto need = [&](int n) {
            if (i + n > argc)
                bad((step + ": missing arguments").c_str());
        };
        if (step == "open") {
            need(2);
            int fd = lw_open(argv[i + 1], O_RDWR);
            if (fd < 0)
                fail("open");
            Fds[argv[i]] = fd;
            i += 2;
        } else if (step == "close") {
            need(1);
            if (lw_close(fd_of(argv[i])) < 0)
                fail("close");
            Fds.erase(argv[i++]);
        } else if (step == "plink" || step == "link") {
            need(2);
            int id =
                lw_ioctl(fd_of(argv[i]), step == "plink" ? I_PLINK : I_LINK, fd_of(argv[i + 1]));
            if (id < 0)
                fail(step.c_str());
            printf("muxid %d\n", id);
            i += 2;
        } else if (step == "punlink") {
            need(2);
            if (lw_ioctl(fd_of(argv[i]), I_PUNLINK, (int)num(argv[i + 1])) < 0)
                fail("punlink");
            i += 2;
        } else if (step == "ioctl") {
            need(2);
            int fd = fd_of(argv[i]);
            int cmd = (int)num(argv[i + 1]);
            i += 2;
            int arg = 0;
            bool has_arg = i < argc && (isdigit((unsigned char)argv[i][0]) || argv[i][0] == '-');
            if (has_arg)
                arg = (int)num(argv[i++]);
            struct strioctl sio = {cmd, -1, has_arg ? (int)sizeof(arg) : 0, (char *)&arg};
            int r = lw_ioctl(fd, I_STR, &sio);
            if (r < 0)
                fail("ioctl");
            if (sio.ic_len >= (int)sizeof(arg))
                printf("ioctl %d %d\n", r, arg);
            else
                printf("ioctl %d\n", r);
        } else if (step == "bind") {
            need(2);
            int fd = fd_of(argv[i]);
            dl_bind_req_t br;
            memset(&br, 0, sizeof(br));
            br.dl_primitive = DL_BIND_REQ;
            br.dl_sap = (t_uscalar_t)num(argv[i + 1]);
            br.dl_service_mode = DL_CLDLS;
            struct strbuf c = {0, (int)sizeof(br), (char *)&br};
            if (putmsg(fd, &c, nullptr, 0) < 0)
                fail("bind");
            if (answer(fd, "bind", DL_BIND_ACK) == DL_BIND_ACK)
                printf("bound %s\n", argv[i + 1]);
            i += 2;
        } else if (step == "aggr") {
            need(3);
            aggr_req(fd_of(argv[i]), step, DL_AGGR_REQ, num(argv[i + 1]), num(argv[i + 2]));
            i += 3;
        } else if (step == "unaggr") {
            need(2);
            aggr_req(fd_of(argv[i]), step, DL_UNAGGR_REQ, 0, num(argv[i + 1]));
            i += 2;
        } else if (step == "info") {
            need(1);
            dl_info_req_t ir = {DL_INFO_REQ};
            struct strbuf c = {0, (int)sizeof(ir), (char *)&ir};
            if (putmsg(fd_of(argv[i++]), &c, nullptr, 0) < 0)
                fail("info");
        } else if (step == "reply") {
            need(1);
            int fd = fd_of(argv[i++]);
            if (answer(fd, step, 0) == DL_OK_ACK)
                printf("reply ok\n");
        } else if (step == "send") {
            need(3);
            int fd = fd_of(argv[i]);
            std::vector<uint8_t> mac = unhex(argv[i + 1]);
            std::vector<uint8_t> payload = unhex(argv[i + 2]);
            uint8_t req[sizeof(dl_unitdata_req_t) + 8];
            memset(req, 0, sizeof(req));
            dl_unitdata_req_t *ud = (dl_unitdata_req_t *)req;
            ud->dl_primitive = DL_UNITDATA_REQ;
            ud->dl_dest_addr_length = (t_uscalar_t)mac.size();
            ud->dl_dest_addr_offset = sizeof(*ud);
            memcpy(req + sizeof(*ud), mac.data(), mac.size() < 8 ? mac.size() : 8);
            struct strbuf c = {0, (int)(sizeof(*ud) + mac.size()), (char *)req};
            struct strbuf d = {0, (int)payload.size(), (char *)payload.data()};
            if (putmsg(fd, &c, &d, 0) < 0)
                fail("send");
            i += 3;
        } else if (step == "recv") {
            need(1);
            union {
                uint32_t prim;
                uint8_t b[512];
            } ind;
            static uint8_t data[65536];
            int dlen = 0;
            if (get_one(fd_of(argv[i]), ind.b, sizeof(ind), data, sizeof(data), &dlen) < 4)
                fail("recv");
            if (ind.prim != DL_UNITDATA_IND)
                bad("recv: not a DL_UNITDATA_IND");
            dl_unitdata_ind_t *ui = (dl_unitdata_ind_t *)ind.b;
            printf("from %s %s\n", hex(ind.b + ui->dl_src_addr_offset, 6).c_str(),
                   hex(data, dlen > 0 ? (size_t)dlen : 0).c_str());
            i += 1;
        } else if (step == "kstat") {
            need(4);
            kstat_ctl_t *kc = kstat_open();
            if (kc == nullptr)
                fail("kstat");
            kstat_t *ksp = kstat_lookup(kc, argv[i], (int)num(argv[i + 1]), argv[i + 2]);
            if (ksp == nullptr || kstat_read(kc, ksp, nullptr) < 0)
                fail("kstat");
            kstat_named_t *kn = (kstat_named_t *)kstat_data_lookup(ksp, argv[i + 3]);
            if (kn == nullptr)
                fail("kstat");
            uint64_t v = kn->data_type == KSTAT_DATA_UINT64 || kn->data_type == KSTAT_DATA_INT64
                             ? kn->value.ui64
                             : kn->value.ui32;
            printf("%s %" PRIu64 "\n", argv[i + 3], v);
            kstat_close(kc);
            i += 4;
        } else if (step == "ifflags") {
            need(1);
            const char *name = argv[i++];
            bool v6 = i < argc && strcmp(argv[i], "inet6") == 0;
            if (v6)
                i++;
            int fd = lw_open(v6 ? "/dev/ip6" : "/dev/ip", O_RDWR);
            if (fd < 0)
                fail("ifflags");
            unsigned long long flags;
            if (v6) {
                struct lifreq lifr;
                memset(&lifr, 0, sizeof(lifr));
                snprintf(lifr.lifr_name, sizeof(lifr.lifr_name), "%s", name);
                if (lw_ioctl(fd, SIOCGLIFFLAGS, &lifr) < 0)
                    fail("ifflags");
                flags = lifr.lifr_flags;
            } else {
                struct ifreq ifr;
                memset(&ifr, 0, sizeof(ifr));
                snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", name);
                if (lw_ioctl(fd, SIOCGIFFLAGS, &ifr) < 0)
                    fail("ifflags");
                flags = (unsigned short)ifr.ifr_flags;
            }
            printf("flags %llx\n", flags);
            lw_close(fd);
        } else if (step == "arch") {
            char buf[16];
            if (lw_sysinfo(SI_ARCHITECTURE, buf, sizeof(buf)) < 0)
                fail("arch");
            printf("%s\n", buf);
        } else if (step == "sleep") {
            need(1);
            if (lw_sleep((unsigned)num(argv[i++])) != 0)
                fail("sleep");
        } else if (step == "time") {
            time_t t = lw_time(nullptr);
            if (t == (time_t)-1)
                fail("time");
            printf("%lld\n", (long long)t);
        } else if (step == "spawn") {
            need(1);
            std::vector<char *> av;
            const char *path = argv[i];
            while (i < argc && strcmp(argv[i], ";") != 0)
                av.push_back(argv[i++]);
            if (i < argc)
                i++;
            av.push_back(nullptr);
            int st = lw_spawn(path, av.data());
            if (st < 0)
                fail("spawn");
            printf("status %d\n", st >> 8);
        } else if (step == "hang") {
            /* A getmsg on a stream nobody writes to. */
            int fd = lw_open("/dev/zmux", O_RDWR);
            if (fd < 0)
                fail("hang");
            printf("hanging\n");
            uint8_t b[64];
            int dlen;
            get_one(fd, b, sizeof(b), nullptr, -1, &dlen);
            fail("hang");
        } else {
            bad(("unknown step " + step).c_str());
        }
    }
    return 0;
}
