/*
 * aggcfg key mode: what the files of the key-mode sub-commands share.
 *
 * trconf.cc        -setup, -add, -rem, -mod and -release, and the helpers below
 * trconf_query.cc  -conf, -hash and -policy
 * trconf_stats.cc  -stats
 */
#ifndef AGGCFG_TRCONF_H
#define AGGCFG_TRCONF_H

#include <stddef.h>
#include <stdint.h>

#include <sys/aggr.h>

#include <lwuser.h>

/* Highest aggregation key. */
inline constexpr int TR_MAXKEY = 4095;

/* The multiplexor's node, opened afresh by every sub-command. */
#define TR_SPMUX_PATH "/dev/spmux"

/*
 * "cmdname: " (and "path " when path is given), then perror(text): the
 * report of a failed system call.  errno is the one the call left.
 */
void tr_perror(const char *path, const char *text);

/* lw_open of path read-write; on failure the "open failed" report, -1. */
int tr_open_report(const char *path);

/*
 * Number of link entries of a reply that may be read: a reply names at most
 * AGGR_MAXLINKS links, whatever its count says.
 */
static inline int tr_nlinks(uint32_t count)
{
    return count > (uint32_t)AGGR_MAXLINKS ? AGGR_MAXLINKS : (int)count;
}

/*
 * A link's name "%s%d" from a driver name field of len bytes (not always
 * terminated) and an instance, into buf of size bytes.  Returns 0, or -1
 * when the name does not fit (buf then holds as much as fits).
 */
int tr_linkname(char *buf, size_t size, const char *dev, size_t len, int inst);

/*
 * Setup (trconf.cc).  tr_getmembers parses a members= list into tr_members
 * and returns its length; tr_setup_spmux_streams links that many members of
 * the current device= driver beneath spmux, into Gmux_ids from tr_size on,
 * and returns 0, or -1 after undoing what it linked.
 */
int tr_getmembers(const char *text);
int tr_setup_spmux_streams(int count);

/* Displays (trconf_query.cc). */
void tr_prtconf_hdr(void);
void tr_prt_lacp_hdr(void);

/* An IPv6 or IPv4 literal, or a host name, into a hash query's address record. */
int tr_ipaddr_pton(const char *text, aggr_ipaddr *rec);

/* The policies the znd and znh drivers offer, ended by -1, and the names of policies. */
extern const int znd_policies[];
extern const char *const znd_policy_str[11];

/*
 * Statistics (trconf_stats.cc): the named statistic of the kstat "%s%d" of a
 * module and instance.  A kstat that does not exist ends the command; one
 * that cannot be read or lacks the statistic closes kc and gives nothing.
 */
kstat_named_t *get_kstat_val(kstat_ctl_t *kc, const char *module, int instance, const char *name);

#endif /* AGGCFG_TRCONF_H */
