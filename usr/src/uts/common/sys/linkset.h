/*
 * linkset: the link distribution module that aggregation-capable NIC drivers
 * call on their control, transmit and receive paths.
 *
 * A driver registers each link it places in an aggregation under the
 * aggregation key and keeps the returned record (linkset_t) as a handle; it
 * never looks inside.  linkset owns every record.  The driver hands each
 * outgoing data message to linkset_get_dev, each received one to
 * linkset_get_str, and each AGGR_IOC_DRIVER ioctl to linkset_ioc.
 *
 * Lock rules a driver must keep: the operations called with a linkset lock
 * held (tx, tx_multidata, mc_add, mc_del, activate, set_qos) must not call
 * back into linkset for the same record; notify is called with no linkset
 * lock held but must not register or unregister links of the same record;
 * rx_deliver is called with no linkset lock held.
 */
#ifndef _SYS_LINKSET_H
#define _SYS_LINKSET_H

#include <stddef.h>
#include <stdint.h>

struct msgb;
struct queue;
typedef struct msgb mblk_t;
typedef struct queue queue_t;

typedef struct linkset_s linkset_t; /* "linkset" is the module's namespace */

/* The interface version of linkset_ops that this module accepts. */
inline constexpr uint32_t LINKSET_OPS_VERSION = 5;

/* Events passed to notify (the DLPI notification codes). */
inline constexpr int32_t LINKSET_NOTE_LINK_DOWN = 0x008; /* the active set became empty */
inline constexpr int32_t LINKSET_NOTE_LINK_UP = 0x010;   /* a link was added to the active set */

/*
 * The driver's operations record, 112 bytes, native byte order.  The driver
 * fills one per link and passes its address to linkset_reg_dev, which copies
 * all of it: the driver may reuse or free its own record at once.  Every
 * call passes back the device handle the link was registered with.
 */
struct linkset_ops {
    /*
     * Send an ordinary message on this link.  Called by linkset_get_dev with
     * the record lock held as reader and the active-set lock held.  Must be
     * present (a link without it is never chosen).  The message is the
     * operation's from the call on; the result is not looked at.
     */
    int (*tx)(void *dev, void *txarg, mblk_t *mp);
    /*
     * Hand a received message to an upper stream (the handle the driver
     * registered with linkset_reg_sap or linkset_reg_mcaddr).  Called by
     * linkset_get_str with no linkset lock held, through the first registered
     * link's record.  May be absent: nothing is then delivered by linkset.
     * The message is the operation's from the call on.  flag and arg are
     * what the driver passed to linkset_get_str.
     */
    void (*rx_deliver)(void *upper, mblk_t *mp, int flag, void *arg);
    void *reserved1; /* never called */
    /*
     * Enable (mc_add) or disable (mc_del) a 6-byte multicast address on this
     * link because another link of the aggregation enabled or disabled it.
     * Called with the record lock held and this link's lock held.  May be
     * absent.  The address is only borrowed for the call.
     */
    void (*mc_add)(void *dev, const uint8_t *addr);
    void (*mc_del)(void *dev, const uint8_t *addr);
    /*
     * The link became active (collecting and distributing) in the
     * aggregation of this key.  Called with the record lock held as writer
     * and this link's lock held.  May be absent.
     */
    void (*activate)(void *dev, int32_t key);
    /*
     * Another link of the aggregation set a QoS value.  Called with the record
     * lock held as writer and this link's lock held.  May be absent.
     */
    void (*set_qos)(void *dev, int32_t value);
    /*
     * LINKSET_NOTE_LINK_UP after every addition to the active set,
     * LINKSET_NOTE_LINK_DOWN when the active set becomes empty; every
     * registered link is told.  Called with no linkset lock held; must not
     * register or unregister links of the same record.  May be absent.
     */
    void (*notify)(void *dev, int32_t event);
    /* As tx, for an M_MULTIDATA message.  Must be present. */
    int (*tx_multidata)(void *dev, void *txarg, mblk_t *mp);
    void *reserved2;     /* never called */
    uint8_t mac_addr[6]; /* the link's own MAC address */
    uint8_t pad[2];
    uint32_t port; /* the link's port number: its device instance */
    uint32_t reserved3;
    uint32_t version; /* LINKSET_OPS_VERSION */
    uint8_t reserved4[12];
};

static_assert(sizeof(void *) == 8, "linkset_ops has 8-byte code addresses");
static_assert(sizeof(linkset_ops) == 112);
static_assert(offsetof(linkset_ops, tx) == 0);
static_assert(offsetof(linkset_ops, rx_deliver) == 8);
static_assert(offsetof(linkset_ops, reserved1) == 16);
static_assert(offsetof(linkset_ops, mc_add) == 24);
static_assert(offsetof(linkset_ops, mc_del) == 32);
static_assert(offsetof(linkset_ops, activate) == 40);
static_assert(offsetof(linkset_ops, set_qos) == 48);
static_assert(offsetof(linkset_ops, notify) == 56);
static_assert(offsetof(linkset_ops, tx_multidata) == 64);
static_assert(offsetof(linkset_ops, reserved2) == 72);
static_assert(offsetof(linkset_ops, mac_addr) == 80);
static_assert(offsetof(linkset_ops, port) == 88);
static_assert(offsetof(linkset_ops, version) == 96);

typedef struct linkset_ops linkset_ops_t;

/* Results of the registry functions. */
inline constexpr int LINKSET_OK = 0;
inline constexpr int LINKSET_REFUSED = 2; /* refused, or not found */
inline constexpr int LINKSET_BADREC = 4;  /* missing or invalid record */

/* Results of linkset_get_dev. */
inline constexpr int LINKSET_TX_TAKEN = 0;  /* sent through a link, or dropped */
inline constexpr int LINKSET_TX_SELF = 255; /* the caller sends it on its own link */
/* linkset_xmit only: dropped (freed), no link in the active set; counted. */
inline constexpr int LINKSET_TX_NOLINK = 1;

/*
 * Results of linkset_get_str.  Only LINKSET_RX_TAKEN consumes the message:
 * with the other two it is still the caller's.
 */
inline constexpr int LINKSET_RX_KEPT = 0;   /* nothing delivered */
inline constexpr int LINKSET_RX_COPIED = 1; /* broadcast: copies went to the registered streams */
inline constexpr int LINKSET_RX_TAKEN = 2;  /* delivered, or a group frame dropped */
/*
 * linkset_get_str_link only: the link the frame arrived on is not collecting
 * (not in the active set); counted, and the message is the caller's to drop.
 */
inline constexpr int LINKSET_RX_NOTCOLL = 3;

/* Control path: links (registry). */
linkset_t *linkset_reg_dev(int32_t key, const char *name, void *dev, const linkset_ops_t *ops);
int linkset_unreg_dev(linkset_t *lsp, void *dev);
int linkset_update_active_links(linkset_t *lsp, void *dev, int32_t port, int on);
/* The caller holds the record lock as writer (linkset internal use and tests). */
int linkset_update_active_link(linkset_t *lsp, void *dev, int32_t port, int on);

/* Control path: upper streams and multicast addresses (receive delivery). */
linkset_t *linkset_reg_sap(linkset_t *lsp, void *upper, uint32_t sap);
int linkset_unreg_sap(linkset_t *lsp, void *upper, uint32_t sap);
int linkset_reg_mcaddr(linkset_t *lsp, void *dev, void *upper, const uint8_t *addr, uint32_t sap);
int linkset_unreg_mcaddr(linkset_t *lsp, void *dev, void *upper, const uint8_t *addr);

/* Data paths. */
int linkset_get_dev(linkset_t *lsp, void *txarg, mblk_t *mp);
int linkset_get_str(linkset_t *lsp, uint32_t sap, mblk_t *mp, int group, void *arg);
/*
 * As linkset_get_dev, and a frame dropped for want of an active link is told
 * from a sent one (LINKSET_TX_NOLINK), so that the driver can count it too.
 */
int linkset_xmit(linkset_t *lsp, void *txarg, mblk_t *mp);
/*
 * As linkset_get_str for a frame that arrived on the registered link dev:
 * LINKSET_RX_NOTCOLL when that link is not collecting.  dev NULL: no check.
 */
int linkset_get_str_link(linkset_t *lsp, void *dev, uint32_t sap, mblk_t *mp, int group, void *arg);
/*
 * The driver dropped a frame that linkset delivered to one of its upper
 * streams because the stream took no more: counted on the aggregation.
 */
void linkset_count_norcvbuf(linkset_t *lsp);

/* The driver information ioctl and its accessors. */
void linkset_ioc(linkset_t *lsp, void *dev, int32_t port, queue_t *wq, mblk_t *mp);
void linkset_set_qos(linkset_t *lsp, void *dev, int32_t value);
uint8_t *linkset_get_mac_addr(linkset_t *lsp);
void linkset_set_mac_addr(linkset_t *lsp, const uint8_t *addr);
void *linkset_get_trunkhead(linkset_t *lsp);

/* The module's console messages: "trunk(%d) " or "trunk " and the text. */
void linkset_error_msg(linkset_t *lsp, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/*
 * Exported globals.  tr_version and linkset_tx_fail change while drivers run:
 * read them with std::atomic_ref<uint32_t>(...).load(std::memory_order_relaxed).
 */
extern uint32_t aggr_policy;               /* default distribution policy, 1 */
extern uint32_t trunk_version;             /* this module's interface version, 5 */
extern uint32_t tr_version;                /* last version given by AGGR_SET_VERSION_TYPE */
extern uint32_t linkset_tx_fail;           /* transmit choices that found no usable link */
extern uint32_t linkset_aggr_allocated;    /* nonzero while the live list exists */
extern uint32_t linkset_retired_allocated; /* nonzero while the retired list exists */
extern uintptr_t linkset_handle;           /* exported, never used */

#endif /* _SYS_LINKSET_H */
