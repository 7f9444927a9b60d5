/*
 * Credentials.
 *
 * A cred_t says who made a request.  The kernel never frees one while it runs:
 * lw_cred() returns one shared record per (uid, gid, privileged) triple, so a
 * pointer kept in a parked M_IOCTL stays valid.  `cr_priv` is the privilege
 * that drv_priv() tests; the host sets it for root and for the user who
 * started the host, tests choose it.
 */
#ifndef _SYS_CRED_H
#define _SYS_CRED_H

#include <sys/ktypes.h>

typedef struct cred {
    uid_t cr_uid;      /* effective user */
    gid_t cr_gid;      /* effective group */
    uid_t cr_ruid;     /* real user */
    gid_t cr_rgid;     /* real group */
    boolean_t cr_priv; /* may do privileged operations (drv_priv) */
} cred_t;

/* The kernel's own credentials (uid 0, privileged): M_IOCTLs built by mkiocb carry them. */
extern cred_t *kcred;

/* The shared credentials record for a caller; never NULL, never freed before lw_halt(). */
cred_t *lw_cred(uid_t uid, gid_t gid, boolean_t privileged);

static inline uid_t crgetuid(const cred_t *cr)
{
    return cr->cr_uid;
}
static inline gid_t crgetgid(const cred_t *cr)
{
    return cr->cr_gid;
}
static inline uid_t crgetruid(const cred_t *cr)
{
    return cr->cr_ruid;
}
static inline gid_t crgetrgid(const cred_t *cr)
{
    return cr->cr_rgid;
}

#endif /* _SYS_CRED_H */
