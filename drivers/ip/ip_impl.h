/*
 * ip: what the interface table (ip.cc) and the coupling of plumbed
 * interfaces to Linux TAP devices (ip_tap.cc) share.
 */
#ifndef LW_IP_IMPL_H
#define LW_IP_IMPL_H

#include <sys/stream.h>

namespace ip
{

enum { IP_MINOR_V4 = 0, IP_MINOR_V6 = 1, IP_MINOR_BASE = 16 };

/* Non-zero when the host makes a TAP device of every plumbed interface. */
int ip_tap_on(void);
/*
 * Couples the family (v6 0 or 1) of interface name: opens its DLPI streams
 * and, for the interface's first family, its TAP device.  0, or an errno
 * after a console message; nothing of a refused plumb stays.  Called with
 * no lock held, one plumb or unplumb at a time (ip_plumb_enter).
 */
int ip_couple(const char *name, int v6);
/* Undoes the family's coupling; the last family takes the TAP device away. */
void ip_uncouple(const char *name, int v6);
void ip_plumb_enter(void);
void ip_plumb_exit(void);

/* I_PLINK and I_PUNLINK, which only the IP layer itself sends. */
void ip_mux_ioctl(queue_t *wq, mblk_t *mp);

/* The lower side of the multiplexor: the interfaces' DLPI streams. */
extern struct qinit Ip_lrinit;
extern struct qinit Ip_lwinit;

/*
 * ip_coalesce.cc: received TCP segments of one flow made one.  Whether a
 * message (a DL_UNITDATA_IND) may begin a run; whether mp continues the run
 * run[0..n-1]; the run made one message (run[0] when n is 1; NULL, the run
 * untouched, when there was no memory).
 */
int ip_coalesce_candidate(const mblk_t *mp);
int ip_coalesce_follows(mblk_t *const *run, int n, const mblk_t *mp);
mblk_t *ip_coalesce(mblk_t **run, int n);

void ip_tap_init(void);
void ip_tap_fini(void);

} // namespace ip

#endif /* LW_IP_IMPL_H */
