/*
 * Head-instance mode: the TRUNK_IOC exchange with a zna or znb driver.
 *
 * One sub-command is: open the driver's style-2 node, attach an instance,
 * register, send the request, show the reply, unregister.  The driver
 * rewrites the record in place.
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <net/if.h>
#include <sys/sockio.h>

#include <lwuser.h>

#include "aggcfg.h"
#include "aggcfg_trunk.h"
#include "dlcommon.h"

struct trunk_req tr;
struct trunk_req tr_reg;
char tr_devname[TR_DEVNAMESZ];
int tr_ppa;
int Ignore_err;
struct strioctl sioc;
int tr_fd = -1;
char tr_device[5 + TR_DEVNAMESZ];
static uint32_t buf[8192]; /* DLPI acknowledgements */

/*
 * SIGINT while registered ends the registration and the process.  The
 * handler only notes the interrupt: the exchange with the driver is not
 * async-signal-safe, so the main flow unregisters at its next safe point
 * (after an ioctl or a sleep returns).
 */
static volatile sig_atomic_t tr_intr;
static int tr_registered;
static struct sigaction tr_oldint;

void tr_abort(int)
{
    tr_intr = 1;
}

void tr_abort_check(void)
{
    if (!tr_intr || !tr_registered)
        return;
    tr_unregister();
    exit(0);
}

static void tr_setsioc(struct trunk_req *trp)
{
    sioc.ic_cmd = TRUNK_IOC;
    sioc.ic_timout = -1;
    sioc.ic_len = sizeof(struct trunk_req);
    sioc.ic_dp = (char *)trp;
}

int tr_opendev(int, const char *name)
{
    snprintf(tr_device, sizeof(tr_device), "%s%s", "/dev/", name);
    tr_fd = lw_open(tr_device, O_RDWR);
    return tr_fd < 0 ? 1 : 0;
}

void tr_closedev(void)
{
    if (tr_fd >= 0)
        lw_close(tr_fd);
    tr_fd = -1;
}

void tr_attachdev(int attempts)
{
    for (int i = 0; i < attempts; i++) {
        dlattachreq(tr_fd, (uint32_t)tr_ppa);
        if (dlokack(tr_fd, (char *)buf) == 0)
            return;
        /* A quiet mismatch: that PPA is not there, try the next one. */
        tr_ppa++;
    }
    exit(1);
}

int tr_ioctl(struct trunk_req *trp)
{
    trp->trq_count = 0;
    trp->trq_status = 0;
    if (lw_ioctl(tr_fd, I_STR, &sioc) < 0) {
        if (Ignore_err)
            return 0;
        fail(1, "ioctl(): TRUNK_IOC ioctl failed on %s", tr_devname);
    }
    return 1;
}

void tr_errors(const struct trunk_req *trp)
{
    const char *text = trp->trq_data.trd_text;
    int count = trp->trq_count;

    /* The driver's count is trusted only within the data area. */
    if (count > TR_DATASIZE)
        count = TR_DATASIZE;
    for (int off = 0; off < count;) {
        size_t len = strnlen(text + off, (size_t)(count - off));

        fprintf(stderr, "%s:%.*s\n", cmdname, (int)len, text + off);
        off += (int)len + 1;
    }
}

int tr_register(void)
{
    tr_reg.trq_magic = TRUNK_MAGIC;
    tr_reg.trq_cmd = TR_CMD_REGISTER;
    tr_setsioc(&tr_reg);
    tr_ioctl(&tr_reg);
    if (tr_reg.trq_status != 0) {
        if (Ignore_err)
            return 0;
        tr_errors(&tr_reg);
        exit(1);
    }
    if (strcmp(tr_devname, "zna") == 0 && tr_reg.trq_inst != TR_REGISTERED) {
        tr_unregister();
        fprintf(stderr, "\naggcfg: failed to register on device %s(check driver)\n\n", tr_devname);
        return 1;
    }

    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = tr_abort;
    sigemptyset(&sa.sa_mask);
    /* No SA_RESTART: a sleep or a wait for the driver returns to notice it. */
    sigaction(SIGINT, &sa, &tr_oldint);
    tr_registered = 1;
    return 1;
}

void tr_unregister(void)
{
    tr_reg.trq_magic = TRUNK_MAGIC;
    tr_reg.trq_cmd = TR_CMD_UNREGISTER;
    tr_setsioc(&tr_reg);
    tr_ioctl(&tr_reg);
    if (tr_registered) {
        tr_registered = 0;
        sigaction(SIGINT, &tr_oldint, nullptr);
    }
    if (tr_reg.trq_status != 0) {
        tr_errors(&tr_reg);
        exit(1);
    }
}

int tr_setioctl(uint8_t cmd)
{
    tr.trq_magic = TRUNK_MAGIC;
    tr.trq_cmd = cmd;
    tr_setsioc(&tr);
    fflush(stderr);
    tr_ioctl(&tr);
    tr_abort_check();
    if (tr.trq_status == 0)
        return 1;
    if (Ignore_err)
        return 0;
    tr_errors(&tr);
    tr_unregister();
    exit(1);
}

void tr_ifdown(struct trunk_req *trp)
{
    char name[TR_DEVNAMESZ + 12];
    struct ifreq ifr;

    int fd = lw_open("/dev/ip", O_RDWR);
    if (fd < 0)
        return;
    snprintf(name, sizeof(name), "%s%d", tr_devname, trp->trq_inst);
    memset(&ifr, 0, sizeof(ifr));
    /* A name that does not fit an interface name cannot be plumbed. */
    memcpy(ifr.ifr_name, name, strnlen(name, sizeof(ifr.ifr_name) - 1));
    if (lw_ioctl(fd, SIOCGIFFLAGS, &ifr) < 0)
        return;
    char prog[] = "ifconfig";
    char down[] = "down";
    char unplumb[] = "unplumb";
    char *argv[] = {prog, name, down, unplumb, nullptr};
    lw_spawn("/sbin/ifconfig", argv);
}

void tr_release_unplumb(struct trunk_req *trp)
{
    tr_ifdown(trp);
    if (tr_opendev(trp->trq_inst, tr_devname) != 0)
        fail(1, "open(): can't open %s%s", "/dev/", tr_devname);
    tr_attachdev(1);
    tr_register();
    tr_setioctl(TR_CMD_RELEASE);
    tr_unregister();
    if (tr_intr)
        exit(0);
}

void tr_exchange(void)
{
    tr_attachdev(1);
    tr_register();
    tr_setioctl(tr.trq_cmd);
    if (trunk_postfunc != nullptr)
        trunk_postfunc(&tr);
    tr_unregister();
    /* An interrupt that came while unregistering still ends the command. */
    if (tr_intr)
        exit(0);
}
