/*
 * linkset internals: the aggregation record, the registry lists and the
 * functions the parts of the module share.  Drivers see only <sys/linkset.h>.
 *
 * Lock order: linksetList_lock, then a list lock, then a record lock, then a
 * link lock or the active lock.  The active lock is never held while a link
 * lock is taken, and notify and rx_deliver are called with no linkset lock
 * held.  The record lock guards every field of the record unless a field says
 * otherwise.
 *
 * The active lock is spread over LINKSET_TXSLOTS reader/writer locks, each on
 * cache lines of its own: a transmit holds its thread's slot as reader and no
 * other linkset lock, so transmits on different CPUs neither exclude each
 * other nor move a line between them; an active-set change holds the record
 * lock as writer and every slot as writer, so the active set never changes
 * under a transmit.  A link's tx therefore must not enter linkset, for this
 * record or another: a change waiting for its slot holds its record lock.
 * The backends never deliver from inside a transmit, so a driver's tx does
 * not.
 */
#ifndef _LINKSET_IMPL_H
#define _LINKSET_IMPL_H

#include <atomic>

#include <sys/ktypes.h>
#include <sys/stream.h>
#include <sys/ksynch.h>
#include <sys/linkset.h>

inline constexpr int LINKSET_MAXLINKS = 16;
inline constexpr uint8_t LINKSET_MAGIC = 5;
inline constexpr uint32_t LINKSET_RETIRED_MAX = 16; /* retired records kept before freeing */
inline constexpr int LINKSET_NAMELEN = 16;          /* record name: the driver name */
inline constexpr int LINKSET_LINKNAMELEN = 28;      /* link and active entry names */

inline constexpr int32_t LINKSET_POLICY_PASSTHRU = 0;
inline constexpr int32_t LINKSET_POLICY_MAC = 1;
inline constexpr int32_t LINKSET_POLICY_RR = 2;
inline constexpr int32_t LINKSET_POLICY_IPDST = 3;
inline constexpr int32_t LINKSET_POLICY_IPSRCDST = 4;
inline constexpr int32_t LINKSET_POLICY_IPPORTS = 5;
inline constexpr int32_t LINKSET_POLICY_FAILOVER = 99;

/* SAP classes of the upper-stream registry. */
inline constexpr int LINKSET_NSAPCLASS = 6;
inline constexpr uint32_t LINKSET_SAP_IP = 0x0800;
inline constexpr uint32_t LINKSET_SAP_IPV6 = 0x86dd;
inline constexpr uint32_t LINKSET_SAP_ARP = 0x0806;
inline constexpr uint32_t LINKSET_SAP_0200 = 0x0200;
inline constexpr uint32_t LINKSET_SAP_RARP = 0x8035;

/* Multicast table: 256 buckets by the top 8 bits of the address's CRC-32. */
inline constexpr int LINKSET_MC_NBUCKETS = 256;
inline constexpr uint32_t LINKSET_MC_GROW = 16;

typedef struct linkset_list {
    linkset_t *head;
    linkset_t *tail;
    uint32_t count;
    krwlock_t lock; /* guards head, tail, count and the records' next/prev */
} linkset_list_t;

/* A registered link (linkset_links) or an active one (active_links). */
typedef struct linkset_link {
    char name[LINKSET_LINKNAMELEN]; /* the driver name */
    int32_t port;                   /* from the operations record */
    void *dev;                      /* the driver's device handle; NULL: free slot */
    linkset_ops_t *ops;             /* the module's own copy */
    uint32_t sidx; /* its transmit counters and sketches: LINKSET_MAXLINKS of each */
    /*
     * Registered links only: set by the unregistration before it drops the
     * locks to notify, so that nothing adds the link to the active set
     * again while its slot and operations are on their way out.
     */
    int leaving;
} linkset_link_t;

/* An upper stream registered for a SAP. */
typedef struct linkset_sapreg {
    uint32_t sap;
    void *upper;
    struct linkset_sapreg *next;
} linkset_sapreg_t;

/* One registration of a multicast address. */
typedef struct linkset_mcreg {
    void *dev;   /* the registering link */
    void *upper; /* the upper stream */
    uint32_t sap;
    struct linkset_mcreg *next;
} linkset_mcreg_t;

typedef struct linkset_mcaddr {
    uint8_t addr[6];
    uint32_t refcnt;       /* registrations on regs */
    linkset_mcreg_t *regs; /* in registration order */
} linkset_mcaddr_t;

typedef struct linkset_mcbucket {
    uint32_t count;          /* addresses in use */
    uint32_t room;           /* entries allocated, a multiple of LINKSET_MC_GROW */
    linkset_mcaddr_t *addrs; /* NULL while the bucket is empty */
} linkset_mcbucket_t;

/*
 * Transmit counting: frames and bytes per link, and two sketches of what a
 * link carried over the last spread period or two: a bitmap of the flows'
 * hashes (distinct flows, by linear counting) and a bitmap of the policy's
 * hash values (distinct values the policy could spread).  A bit is set only
 * when it is clear, so after the first frames of a flow the line is only
 * read.  The reader of the spread kstat turns the periods over.
 */
inline constexpr int LINKSET_TXSLOTS = 16;
inline constexpr int LINKSET_FLOWBITS = 1024;
inline constexpr int LINKSET_HASHBITS = 256;
inline constexpr clock_t LINKSET_SPREAD_TICKS = 500; /* a sketch's period: 5 s */

typedef struct linkset_sketch {
    uint64_t flows[LINKSET_FLOWBITS / 64];
    uint64_t hashes[LINKSET_HASHBITS / 64];
} linkset_sketch_t;

/* One slot of the active lock with the counts of the transmits that hold it. */
typedef struct linkset_txslot {
    krwlock_t lock;
    uint64_t frames[LINKSET_MAXLINKS]; /* relaxed atomics, by stat index */
    uint64_t bytes[LINKSET_MAXLINKS];
    uint8_t pad[64]; /* the next slot's lock starts on another line */
} linkset_txslot_t;

/*
 * The aggregation record.  policy, rr_cursor and trunk_head are also read
 * without the record lock (the hash query, the information ioctl), so every
 * access to them is a relaxed atomic one (linkseti_ld/linkseti_st).
 */
struct linkset_s {
    linkset_t *next;
    linkset_t *prev;
    linkset_list_t *list; /* the list the record is on; written under both locks */
    krwlock_t lock;       /* the record lock */
    uint8_t magic;        /* LINKSET_MAGIC while the memory is a record */
    char name[LINKSET_NAMELEN];
    int32_t key;
    uint8_t mac[6]; /* aggregation MAC address; bytes accessed atomically */
    int32_t policy; /* atomic */
    linkset_sapreg_t *sap_lists[LINKSET_NSAPCLASS];
    linkset_mcbucket_t *mc_table; /* LINKSET_MC_NBUCKETS buckets, or NULL */
    int32_t mc_buckets;           /* non-empty buckets */
    uint32_t link_count;
    linkset_link_t linkset_links[LINKSET_MAXLINKS];
    /*
     * Held around the calls into a link that linkset makes under the record
     * lock (activate, mc_add, mc_del, set_qos) and while its registered entry
     * changes.  Transmits (tx, tx_multidata) run under their slot of the
     * active lock and take no link lock; notify is called with no lock.
     */
    kmutex_t link_locks[LINKSET_MAXLINKS];
    linkset_link_t active_links[LINKSET_MAXLINKS];
    uint32_t active_count;
    /*
     * Fields read by every transmit are above; what transmits write is below,
     * each on lines of its own.
     */
    uint8_t pad0[64];
    int32_t rr_cursor; /* atomic; advanced by one compare-and-swap per round-robin transmit */
    uint8_t pad1[64];
    linkset_txslot_t active_lock[LINKSET_TXSLOTS]; /* guards active_links, active_count */
    uint32_t sidx_used; /* stat indices of registered links, a bit each */
    /*
     * Sketches by stat index and period: the transmit path sets bits in the
     * period sketch_cur names (relaxed atomics); the spread reader clears
     * the other one and turns over every LINKSET_SPREAD_TICKS.
     */
    linkset_sketch_t sketch[2][LINKSET_MAXLINKS];
    uint32_t sketch_cur;  /* atomic */
    clock_t sketch_start; /* lbolt when sketch_cur began; spread_lock guards it */
    kmutex_t spread_lock; /* the spread kstat's lock: its reads and the turn-over */
    void *trunk_head;     /* atomic; a registered link's device or NULL */
    /*
     * Frames the aggregation lost, by cause (relaxed atomics, counted on the
     * drop paths only), published as the record's kstat from its creation
     * to its retirement.
     */
    uint64_t tx_nolink;        /* to send, with no link in the active set */
    uint64_t rx_notcollecting; /* received on a link that is not collecting */
    uint64_t rx_norcvbuf;      /* for an upper stream that took no more */
    struct kstat *ksp;         /* written before the record is listed, deleted after it leaves */
    struct kstat *spread_ksp;  /* the transmit spread; the same life */
};

template <typename T> inline T linkseti_ld(T &x)
{
    return std::atomic_ref<T>(x).load(std::memory_order_relaxed);
}

template <typename T> inline void linkseti_st(T &x, T v)
{
    std::atomic_ref<T>(x).store(v, std::memory_order_relaxed);
}

/* Module globals shared by the parts of the module. */
extern kmutex_t linksetList_lock;
extern linkset_list_t *linksetListp;
extern linkset_list_t *linksetDelListp;

/* Registry (linkset_registry.cc). */
linkset_t *linkseti_alloc(int32_t key, const char *name);
void linkseti_free(linkset_t *lsp);
void linkseti_destroy(linkset_t *lsp);
int linkseti_find_link(const linkset_t *lsp, const void *dev);
int linkseti_valid(const linkset_t *lsp);
int linkseti_registry_init(void);
int linkseti_registry_fini(void);

/* Message function set-up (linkset_registry.cc). */
void linkseti_msg_init(void);
void linkseti_msg_fini(void);

/* The record's kstats, lost frames and spread (linkset_stat.cc); no linkset lock held. */
void linkseti_kstat_create(linkset_t *lsp);
void linkseti_kstat_delete(linkset_t *lsp);
/* A new link's counters and sketches start at zero.  Record lock held as writer. */
void linkseti_stat_clear(linkset_t *lsp, uint32_t sidx);

/*
 * The active lock (linkset_tx.cc).  A transmit reads under its thread's
 * slot; an active-set change, with the record lock held as writer, holds
 * every slot.
 */
void linkseti_active_init(linkset_t *lsp);
void linkseti_active_destroy(linkset_t *lsp);
linkset_txslot_t *linkseti_active_read(linkset_t *lsp);
void linkseti_active_enter(linkset_t *lsp);
void linkseti_active_exit(linkset_t *lsp);
inline void linkseti_count(uint64_t &c)
{
    std::atomic_ref<uint64_t>(c).fetch_add(1, std::memory_order_relaxed);
}

/* Transmit choice and hashing (linkset_tx.cc). */
inline constexpr size_t LINKSET_IPHDR_GATHER = 64; /* an IPv4 header with options and the ports */
const uint8_t *linkseti_getip(const mblk_t *mp, uint8_t buf[LINKSET_IPHDR_GATHER], size_t *availp);
int linkset_gethash(linkset_t *lsp, uint8_t *payload);

/* Receive delivery (linkset_rx.cc). */
uint32_t linkseti_crc32_mchash(const uint8_t *addr);
int linkseti_sap_class(uint32_t sap);
void linkseti_free_registries(linkset_t *lsp);
void linkseti_rx_init(void);
/*
 * Every registered multicast address to (add) or from the link in slot: a
 * link joining or leaving.  Record lock held as writer.
 */
void linkseti_mc_link(linkset_t *lsp, uint32_t slot, int add);

/*
 * Debug builds check the no-callback rule: an operation that linkset calls
 * with its locks held (tx, tx_multidata, mc_add, mc_del, activate, set_qos)
 * must not call back into linkset for the same record.
 */
#ifdef LW_DEBUG
/* A lock rule broken: the kernel stops with the message. */
void linkseti_lock_fault(const linkset_t *lsp, const char *fn, const char *rule);
inline void linkseti_assert_writer(linkset_t *lsp, const char *fn)
{
    if (!rw_write_held(&lsp->lock))
        linkseti_lock_fault(lsp, fn, "the record lock is not held as writer");
}
inline void linkseti_assert_held(linkset_t *lsp, const char *fn)
{
    if (!rw_lock_held(&lsp->lock))
        linkseti_lock_fault(lsp, fn, "the record lock is not held");
}
extern thread_local const linkset_t *Linkset_callout;
void linkseti_check_entry(const linkset_t *lsp, const char *fn);
inline const linkset_t *linkseti_callout_begin(const linkset_t *lsp)
{
    const linkset_t *prev = Linkset_callout;
    Linkset_callout = lsp;
    return prev;
}
inline void linkseti_callout_end(const linkset_t *prev)
{
    Linkset_callout = prev;
}
#else
inline void linkseti_assert_writer(linkset_t *, const char *) {}
inline void linkseti_assert_held(linkset_t *, const char *) {}
inline void linkseti_check_entry(const linkset_t *, const char *) {}
inline const linkset_t *linkseti_callout_begin(const linkset_t *)
{
    return nullptr;
}
inline void linkseti_callout_end(const linkset_t *) {}
#endif

#endif /* _LINKSET_IMPL_H */
