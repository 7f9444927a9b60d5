/*
 * Reading kernel statistics from outside the kernel: the user-level kstat
 * library (kstat_open, kstat_lookup, kstat_read, kstat_data_lookup) is built on
 * these calls, in-process or through the host.
 */
#ifndef _LW_KSTAT_H
#define _LW_KSTAT_H

#include <sys/kstat.h>

/* What identifies an installed kstat. */
struct lw_kstat_hdr {
    kid_t ks_kid;
    char ks_module[KSTAT_STRLEN];
    int ks_instance;
    char ks_name[KSTAT_STRLEN];
    char ks_class[KSTAT_STRLEN];
    uchar_t ks_type;
    uchar_t ks_flags;
    uint_t ks_ndata;
    size_t ks_data_size;
    hrtime_t ks_crtime;
    hrtime_t ks_snaptime;
};

/* Changes whenever a kstat is installed or deleted. */
kid_t lw_kstat_chain_id(void);
/* Copies up to max headers of installed kstats, in kid order; returns how many are installed. */
int lw_kstat_list(struct lw_kstat_hdr *buf, int max);
/* The kid of module/instance/name (NULL / -1 match anything); 0 or ENOENT. */
int lw_kstat_lookup(const char *module, int instance, const char *name, kid_t *kidp);
/*
 * Snapshot: calls ks_update(KSTAT_READ) (under ks_lock when set), then copies
 * the header and ks_data_size bytes of ks_data into buf.  0; ENOENT no such
 * kstat; ENOMEM buf too small (*needed says how much); the update's error.
 */
int lw_kstat_snapshot(kid_t kid, struct lw_kstat_hdr *hdr, void *buf, size_t buflen,
                      size_t *needed);

#endif /* _LW_KSTAT_H */
