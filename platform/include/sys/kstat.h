/*
 * Kernel statistics.
 *
 * Kernel side: a driver creates a kstat (kstat_create), fills the names of a
 * named kstat (kstat_named_init), publishes it (kstat_install) and keeps its
 * values current, directly in ks_data or in ks_update, which a reader's
 * snapshot calls with KSTAT_READ first.  kstat_delete withdraws it; a module
 * that unloads with a kstat still installed is reported like a leak.
 *
 * The same record types are used at user level (kstat_lookup, kstat_read,
 * kstat_data_lookup of platform/user), which reaches the kernel through the
 * snapshot calls of <lw/kstat.h>.  Safe to include from user-level code.
 */
#ifndef _SYS_KSTAT_H
#define _SYS_KSTAT_H

#include <sys/ktypes.h>
#include <sys/lwmod.h>

#define KSTAT_STRLEN 31

typedef int kid_t;

/* ks_type */
#define KSTAT_TYPE_RAW   0
#define KSTAT_TYPE_NAMED 1
#define KSTAT_TYPE_INTR  2
#define KSTAT_TYPE_IO    3
#define KSTAT_TYPE_TIMER 4

/* ks_flags */
#define KSTAT_FLAG_VIRTUAL    0x01 /* ks_data supplied by the creator */
#define KSTAT_FLAG_VAR_SIZE   0x02
#define KSTAT_FLAG_WRITABLE   0x04
#define KSTAT_FLAG_PERSISTENT 0x08
#define KSTAT_FLAG_DORMANT    0x10
#define KSTAT_FLAG_INVALID    0x20

/* ks_update rw argument */
#define KSTAT_READ  0
#define KSTAT_WRITE 1

/* data_type of a named statistic */
#define KSTAT_DATA_CHAR   0
#define KSTAT_DATA_INT32  1
#define KSTAT_DATA_UINT32 2
#define KSTAT_DATA_INT64  3
#define KSTAT_DATA_UINT64 4
#define KSTAT_DATA_LONG   KSTAT_DATA_INT64
#define KSTAT_DATA_ULONG  KSTAT_DATA_UINT64
#define KSTAT_DATA_STRING 9

typedef struct kstat_named {
    char name[KSTAT_STRLEN]; /* NUL-terminated */
    uchar_t data_type;       /* KSTAT_DATA_* */
    union {
        char c[16];
        int32_t i32;
        uint32_t ui32;
        struct {
            union {
                char *ptr;
                char __pad[8];
            } addr;
            uint32_t len;
        } str;
        int64_t i64;
        uint64_t ui64;
        long l;
        ulong_t ul;
    } value;
} kstat_named_t;
static_assert(sizeof(kstat_named_t) == 48);

struct kmutex;

typedef struct kstat {
    hrtime_t ks_crtime;           /* creation time (gethrtime) */
    struct kstat *ks_next;        /* user level: next on the chain */
    kid_t ks_kid;                 /* unique id */
    char ks_module[KSTAT_STRLEN]; /* provider module, e.g. "znd" */
    uchar_t ks_resv;
    int ks_instance;                             /* provider instance */
    char ks_name[KSTAT_STRLEN];                  /* e.g. "znd0" */
    uchar_t ks_type;                             /* KSTAT_TYPE_* */
    char ks_class[KSTAT_STRLEN];                 /* e.g. "net" */
    uchar_t ks_flags;                            /* KSTAT_FLAG_* */
    void *ks_data;                               /* the statistics (kstat_named_t[] for NAMED) */
    uint_t ks_ndata;                             /* number of entries */
    size_t ks_data_size;                         /* bytes of ks_data */
    hrtime_t ks_snaptime;                        /* time of the last snapshot */
    int (*ks_update)(struct kstat *ksp, int rw); /* refresh ks_data; 0 or an errno */
    void *ks_private;                            /* for ks_update */
    int (*ks_snapshot)(struct kstat *ksp, void *buf, int rw);
    struct kmutex *ks_lock; /* held around ks_update and the copy, when set */
} kstat_t;

#define KSTAT_NAMED_PTR(ksp) ((kstat_named_t *)(ksp)->ks_data)

/* Kernel side. */
kstat_t *lw_kstat_create(const char *module, int instance, const char *name, const char *ks_class,
                         uchar_t type, uint_t ndata, uchar_t ks_flag, const char *owner);
static inline kstat_t *kstat_create(const char *module, int instance, const char *name,
                                    const char *ks_class, uchar_t type, uint_t ndata,
                                    uchar_t ks_flag)
{
    return lw_kstat_create(module, instance, name, ks_class, type, ndata, ks_flag, LW_MODCTX);
}
void kstat_install(kstat_t *ksp);
void kstat_delete(kstat_t *ksp);
void kstat_named_init(kstat_named_t *knp, const char *name, uchar_t data_type);

#endif /* _SYS_KSTAT_H */
