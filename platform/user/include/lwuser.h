/*
 * User-level platform calls of the emulated machine.
 *
 * A command (aggcfg, lwtraffic, ifconfig) makes these calls instead of the
 * host's own open/ioctl/... for anything that belongs to the emulated machine.
 * Paths under "/dev/" name the machine's device nodes; any other path is a real
 * file of the Linux host and is opened with the real open(2).  Which machine is
 * reached (an lwhost over its Unix socket, or an in-process kernel in a test)
 * is chosen by the transport, not by the caller.
 *
 * Every call returns what its SVR4 namesake returns: -1 with errno set on
 * failure (errno uses the Linux <errno.h> values).
 */
#ifndef LW_USER_H
#define LW_USER_H

#include <sys/time.h>
#include <sys/types.h>
#include <stdint.h>

#include <sys/stropts.h> /* struct strbuf, struct strioctl, I_STR, I_PLINK, RS_HIPRI ... */
#include <sys/kstat.h>   /* kstat_named_t, KSTAT_DATA_* */

/* Device nodes and files. oflag takes the <fcntl.h> O_* values. */
int lw_open(const char *path, int oflag);
int lw_close(int fd);

/*
 * ioctl on a descriptor.  The third argument depends on the request, as with
 * the SVR4 call: I_STR takes a struct strioctl *; I_LINK and I_PLINK take the
 * int descriptor of the lower stream; I_UNLINK and I_PUNLINK take the int mux
 * identifier (MUXID_ALL allowed); SIOCGIFFLAGS takes a struct ifreq *,
 * SIOCGLIFFLAGS a struct lifreq * (see <net/if.h>, <sys/sockio.h>).
 * Returns the ioctl's return value (I_PLINK: the mux identifier).
 */
int lw_ioctl(int fd, int request, ...);

/* STREAMS messages on a descriptor: flags RS_HIPRI / 0; getmsg may return MORECTL|MOREDATA. */
int putmsg(int fd, const struct strbuf *ctlptr, const struct strbuf *dataptr, int flags);
int getmsg(int fd, struct strbuf *ctlptr, struct strbuf *dataptr, int *flagsp);

/*
 * Many messages in one call to the machine.  lw_putmsgv puts msgs[0..n) in
 * order, each as putmsg would, and returns how many it put: fewer than n
 * when the next one failed (the next call reports why), -1 with errno when
 * the first did.  lw_getmsgv takes up to n messages: it waits for the first
 * as getmsg does, then takes the rest only while they are there, each part
 * up to the smallest maxlen of its kind among msgs; it returns how many it
 * took.  m_flags is putmsg's flags, or getmsg's *flagsp (in: msgs[0]'s for
 * all); m_more gets MORECTL/MOREDATA.  At most 1024 messages a call.
 */
struct lw_msg {
    struct strbuf *m_ctl;
    struct strbuf *m_data;
    int m_flags;
    int m_more;
};
int lw_putmsgv(int fd, const struct lw_msg *msgs, int n);
int lw_getmsgv(int fd, struct lw_msg *msgs, int n);

/* sysinfo(2) of the emulated machine. */
#define SI_ARCHITECTURE 6
long lw_sysinfo(int command, char *buf, long count);

/*
 * Runs a program of the emulated machine (e.g. "/sbin/ifconfig") with an
 * argument vector, never through a shell.  Returns a wait(2)-style status as
 * system(3) does, or -1 when it could not be started.
 */
int lw_spawn(const char *path, char *const argv[]);

/*
 * The machine's clock, for commands that wait between samples: with a
 * virtual clock these follow the host's time, not the Linux host's.
 */
unsigned int lw_sleep(unsigned int seconds);
/* Sleeps ticks of the machine's clock (100 a second): 0, or -1 with errno. */
int lw_nap(int ticks);
time_t lw_time(time_t *tloc);
/* The machine's time of day to the microsecond: 0, or -1 with errno. */
int lw_gettimeofday(struct timeval *tv);

/*
 * Kernel statistics of the emulated machine (user-level kstat library).  The
 * chain is the machine's kstats as kstat_open found them, linked by ks_next.
 */
typedef struct kstat_ctl {
    kid_t kc_chain_id;
    kstat_t *kc_chain;
    int kc_kd;
} kstat_ctl_t;
kstat_ctl_t *kstat_open(void);
kstat_t *kstat_lookup(kstat_ctl_t *kc, const char *module, int instance, const char *name);
int kstat_read(kstat_ctl_t *kc, kstat_t *ksp, void *buf);
void *kstat_data_lookup(kstat_t *ksp, const char *name);
int kstat_close(kstat_ctl_t *kc);

#endif /* LW_USER_H */
