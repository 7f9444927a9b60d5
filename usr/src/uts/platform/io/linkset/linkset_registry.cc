/*
 * linkset registry: the live and retired lists of aggregation records, the
 * registration of links, the active link set and the module's messages.
 */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <sys/cmn_err.h>
#include <sys/kmem.h>

#include "linkset_impl.h"

uint32_t aggr_policy = LINKSET_POLICY_MAC;
uint32_t trunk_version = LINKSET_OPS_VERSION;
uint32_t tr_version = 0;
uint32_t linkset_tx_fail = 0;
uint32_t linkset_aggr_allocated = 0;
uint32_t linkset_retired_allocated = 0;
uintptr_t linkset_handle = 0;

kmutex_t linksetList_lock;
linkset_list_t *linksetListp;
linkset_list_t *linksetDelListp;

/* Serialises the one formatting buffer of linkset_error_msg. */
static kmutex_t Linkset_msg_lock;
static char Linkset_msgbuf[256];

#ifdef LW_DEBUG
thread_local const linkset_t *Linkset_callout;

void linkseti_lock_fault(const linkset_t *lsp, const char *fn, const char *rule)
{
    cmn_err(CE_PANIC, "linkset: %s on trunk(%d): %s", fn, lsp->key, rule);
}

void linkseti_check_entry(const linkset_t *lsp, const char *fn)
{
    if (lsp != nullptr && Linkset_callout == lsp)
        cmn_err(CE_PANIC, "linkset: %s called back from a driver operation of trunk(%d)", fn,
                lsp->key);
}
#endif

void linkseti_msg_init(void)
{
    mutex_init(&Linkset_msg_lock, NULL, MUTEX_DRIVER, NULL);
}

void linkseti_msg_fini(void)
{
    mutex_destroy(&Linkset_msg_lock);
}

void linkset_error_msg(linkset_t *lsp, const char *fmt, ...)
{
    va_list ap;

    mutex_enter(&Linkset_msg_lock);
    va_start(ap, fmt);
    vsnprintf(Linkset_msgbuf, sizeof(Linkset_msgbuf), fmt, ap);
    va_end(ap);
    if (lsp != NULL)
        cmn_err(CE_CONT, "trunk(%d) %s\n", lsp->key, Linkset_msgbuf);
    else
        cmn_err(CE_CONT, "trunk %s\n", Linkset_msgbuf);
    mutex_exit(&Linkset_msg_lock);
}

int linkseti_valid(const linkset_t *lsp)
{
    return lsp != NULL && lsp->magic == LINKSET_MAGIC;
}

/* The slot of a registered device, or -1.  Record lock held. */
int linkseti_find_link(const linkset_t *lsp, const void *dev)
{
    for (uint32_t i = 0; i < lsp->link_count; i++) {
        if (lsp->linkset_links[i].dev == dev)
            return (int)i;
    }
    return -1;
}

static int linkseti_find_active(const linkset_t *lsp, const void *dev)
{
    for (uint32_t i = 0; i < lsp->active_count; i++) {
        if (lsp->active_links[i].dev == dev)
            return (int)i;
    }
    return -1;
}

static linkset_list_t *linkseti_list_create(void)
{
    linkset_list_t *lp = (linkset_list_t *)kmem_zalloc(sizeof(*lp), KM_SLEEP);

    rw_init(&lp->lock, NULL, RW_DRIVER, NULL);
    return lp;
}

static void linkseti_list_destroy(linkset_list_t *lp)
{
    rw_destroy(&lp->lock);
    kmem_free(lp, sizeof(*lp));
}

/*
 * Frees a record's memory and everything hanging off it: the operations
 * copies of links still registered, the SAP registrations and the multicast
 * table.  The record is on no list.
 */
void linkseti_destroy(linkset_t *lsp)
{
    for (uint32_t i = 0; i < lsp->link_count; i++) {
        if (lsp->linkset_links[i].ops != NULL)
            kmem_free(lsp->linkset_links[i].ops, sizeof(linkset_ops_t));
    }
    linkseti_free_registries(lsp);
    linkseti_kstat_delete(lsp);
    for (int i = 0; i < LINKSET_MAXLINKS; i++)
        mutex_destroy(&lsp->link_locks[i]);
    linkseti_active_destroy(lsp);
    mutex_destroy(&lsp->spread_lock);
    rw_destroy(&lsp->lock);
    lsp->magic = 0;
    kmem_free(lsp, sizeof(*lsp));
}

/* Creates the two empty lists; called when none exist. */
int linkseti_registry_init(void)
{
    mutex_init(&linksetList_lock, NULL, MUTEX_DRIVER, NULL);
    mutex_enter(&linksetList_lock);
    linksetListp = linkseti_list_create();
    linksetDelListp = linkseti_list_create();
    linkset_aggr_allocated = 1;
    linkset_retired_allocated = 1;
    mutex_exit(&linksetList_lock);
    return 0;
}

/*
 * Releases the registry for unloading: refused (-1) while a record is live.
 * Retired records are freed, then the headers.
 */
int linkseti_registry_fini(void)
{
    mutex_enter(&linksetList_lock);
    if (linksetListp != NULL) {
        rw_enter(&linksetListp->lock, RW_WRITER);
        uint32_t live = linksetListp->count;
        rw_exit(&linksetListp->lock);
        if (live != 0) {
            mutex_exit(&linksetList_lock);
            linkset_error_msg(NULL, "_fini: %d linksets still active: Cannot Unload", (int)live);
            return -1;
        }
    }
    if (linksetDelListp != NULL) {
        rw_enter(&linksetDelListp->lock, RW_WRITER);
        while (linksetDelListp->head != NULL) {
            linkset_t *lsp = linksetDelListp->head;
            linksetDelListp->head = lsp->next;
            linksetDelListp->count--;
            linkseti_destroy(lsp);
        }
        linksetDelListp->tail = NULL;
        rw_exit(&linksetDelListp->lock);
    }
    if ((linksetListp == NULL || linksetListp->count == 0) &&
        (linksetDelListp == NULL || linksetDelListp->count == 0)) {
        linkset_aggr_allocated = 0;
        linkset_retired_allocated = 0;
    }
    if (linkset_aggr_allocated == 0 && linksetListp != NULL) {
        linkseti_list_destroy(linksetListp);
        linksetListp = NULL;
    }
    if (linkset_retired_allocated == 0 && linksetDelListp != NULL) {
        linkseti_list_destroy(linksetDelListp);
        linksetDelListp = NULL;
    }
    uint32_t live_flag = linkset_aggr_allocated;
    uint32_t del_flag = linkset_retired_allocated;
    mutex_exit(&linksetList_lock);
    if (live_flag != 0) {
        linkset_error_msg(NULL, "_fini: List failed %d", (int)live_flag);
        return -1;
    }
    if (del_flag != 0) {
        linkset_error_msg(NULL, "_fini: DelList failed %d", (int)del_flag);
        return -1;
    }
    mutex_destroy(&linksetList_lock);
    return 0;
}

/*
 * Find or create the live record of a key.  linksetList_lock is held for the
 * whole search so that unloading cannot release the headers under it.
 */
linkset_t *linkseti_alloc(int32_t key, const char *name)
{
    linkset_t *lsp;

    mutex_enter(&linksetList_lock);
    if (linkset_aggr_allocated == 0 || linkset_retired_allocated == 0) {
        mutex_exit(&linksetList_lock);
        linkset_error_msg(NULL, "linkset_alloc: List structure Not allocated");
        return NULL;
    }

    /* Lazy freeing: the oldest retired record goes once more than 16 wait. */
    rw_enter(&linksetDelListp->lock, RW_WRITER);
    if (linksetDelListp->count > LINKSET_RETIRED_MAX) {
        linkset_t *old = linksetDelListp->tail;
        linksetDelListp->tail = old->prev;
        if (old->prev != NULL)
            old->prev->next = NULL;
        else
            linksetDelListp->head = NULL;
        linksetDelListp->count--;
        linkseti_destroy(old);
    }
    rw_exit(&linksetDelListp->lock);

    rw_enter(&linksetListp->lock, RW_WRITER);
    for (lsp = linksetListp->head; lsp != NULL; lsp = lsp->next) {
        if (lsp->key == key)
            break;
    }
    if (lsp == NULL) {
        lsp = (linkset_t *)kmem_zalloc(sizeof(*lsp), KM_NOSLEEP);
        if (lsp != NULL) {
            rw_init(&lsp->lock, NULL, RW_DRIVER, NULL);
            linkseti_active_init(lsp);
            mutex_init(&lsp->spread_lock, NULL, MUTEX_DRIVER, NULL);
            for (int i = 0; i < LINKSET_MAXLINKS; i++)
                mutex_init(&lsp->link_locks[i], NULL, MUTEX_DRIVER, NULL);
            lsp->magic = LINKSET_MAGIC;
            strncpy(lsp->name, name != NULL ? name : "", LINKSET_NAMELEN - 1);
            lsp->key = key;
            lsp->policy = (int32_t)aggr_policy;
            linkseti_kstat_create(lsp);
            lsp->list = linksetListp;
            lsp->prev = linksetListp->tail;
            if (linksetListp->tail != NULL)
                linksetListp->tail->next = lsp;
            else
                linksetListp->head = lsp;
            linksetListp->tail = lsp;
            linksetListp->count++;
        }
    }
    rw_exit(&linksetListp->lock);
    mutex_exit(&linksetList_lock);
    return lsp;
}

/*
 * Retire a record whose last link went.  The live list lock is taken before
 * the record lock so that the test for links and the unlinking are one step:
 * no registration can slip in between and leave a link on a retired record.
 */
void linkseti_free(linkset_t *lsp)
{
    if (lsp == NULL || lsp->list == NULL || lsp->magic != LINKSET_MAGIC)
        return;

    mutex_enter(&linksetList_lock);
    if (linksetListp == NULL) {
        mutex_exit(&linksetList_lock);
        return;
    }
    linkset_list_t *live = linksetListp;
    rw_enter(&live->lock, RW_WRITER);
    rw_enter(&lsp->lock, RW_WRITER);
    if (lsp->link_count != 0 || lsp->list != live) {
        /* Still used, or already retired by a racing unregistration. */
        rw_exit(&lsp->lock);
        rw_exit(&live->lock);
        mutex_exit(&linksetList_lock);
        return;
    }
    if (live->count == 0) {
        rw_exit(&lsp->lock);
        rw_exit(&live->lock);
        mutex_exit(&linksetList_lock);
        linkset_error_msg(NULL, "linkset_alloc: LinksetListCount is zero..");
        return;
    }
    linkset_t *p;
    for (p = live->head; p != NULL && p != lsp; p = p->next)
        ;
    if (p == NULL) {
        rw_exit(&lsp->lock);
        rw_exit(&live->lock);
        mutex_exit(&linksetList_lock);
        linkset_error_msg(NULL, "linkset_alloc: Cannot find linksetp to free ");
        return;
    }
    if (lsp->prev != NULL)
        lsp->prev->next = lsp->next;
    else
        live->head = lsp->next;
    if (lsp->next != NULL)
        lsp->next->prev = lsp->prev;
    else
        live->tail = lsp->prev;
    live->count--;
    if (live->count == 0)
        live->head = live->tail = NULL;

    linkset_list_t *del = linksetDelListp;
    lsp->list = del;
    lsp->next = lsp->prev = NULL;
    rw_exit(&lsp->lock);
    rw_exit(&live->lock);

    if (del == NULL || linkset_retired_allocated == 0) {
        mutex_exit(&linksetList_lock);
        linkset_error_msg(NULL, "linkset_alloc: Cannot move into deleted list.Not allocated");
        return;
    }
    rw_enter(&del->lock, RW_WRITER);
    lsp->next = del->head;
    if (del->head != NULL)
        del->head->prev = lsp;
    else
        del->tail = lsp;
    del->head = lsp;
    del->count++;
    rw_exit(&del->lock);
    mutex_exit(&linksetList_lock);
    /* A new record of the key publishes its own counters. */
    linkseti_kstat_delete(lsp);
}

/*
 * A refused registration must not leave behind a record it created: an
 * empty record on the live list would keep the module from ever unloading.
 */
static void linkseti_refused(linkset_t *lsp)
{
    rw_enter(&lsp->lock, RW_READER);
    uint32_t links = lsp->link_count;
    rw_exit(&lsp->lock);
    if (links == 0)
        linkseti_free(lsp);
}

linkset_t *linkset_reg_dev(int32_t key, const char *name, void *dev, const linkset_ops_t *ops)
{
    linkset_t *lsp;

    if (dev == NULL || ops == NULL) {
        linkset_error_msg(NULL, "reg_dev: No device or operations given");
        return NULL;
    }
    for (;;) {
        lsp = linkseti_alloc(key, name);
        if (lsp == NULL || lsp->magic != LINKSET_MAGIC) {
            linkset_error_msg(lsp, "reg_dev: Allocation failed");
            return NULL;
        }
        linkseti_check_entry(lsp, "linkset_reg_dev");
        if (ops->version != LINKSET_OPS_VERSION) {
            linkset_error_msg(lsp, "reg_dev: Wrong Software Version: %d", (int)ops->version);
            linkset_error_msg(lsp, ops->version < LINKSET_OPS_VERSION
                                       ? "Update device driver s/w to latest patch rev"
                                       : "Update linkweave software to latest patch version");
            linkseti_refused(lsp);
            return NULL;
        }
        rw_enter(&lsp->lock, RW_WRITER);
        if (lsp->list == linksetListp)
            break;
        /* Retired between the search and the lock: look again. */
        rw_exit(&lsp->lock);
    }

    if (linkseti_find_link(lsp, dev) >= 0) {
        rw_exit(&lsp->lock);
        linkset_error_msg(lsp, "reg_dev: Link %p is already in an aggregation", dev);
        return NULL;
    }
    if (lsp->link_count == 0)
        memset(lsp->linkset_links, 0, sizeof(lsp->linkset_links));
    int slot = -1;
    for (int i = 0; i < LINKSET_MAXLINKS; i++) {
        if (lsp->linkset_links[i].dev == NULL) {
            slot = i;
            break;
        }
    }
    if (slot < 0) {
        rw_exit(&lsp->lock);
        linkset_error_msg(lsp, "reg_dev: Reached Max Linkset Links Count..");
        return NULL;
    }
    linkset_ops_t *copy = (linkset_ops_t *)kmem_alloc(sizeof(*copy), KM_NOSLEEP);
    if (copy == NULL) {
        rw_exit(&lsp->lock);
        linkset_error_msg(lsp, "reg_dev: Allocation failed");
        linkseti_refused(lsp);
        return NULL;
    }
    memcpy(copy, ops, sizeof(*copy));

    mutex_enter(&lsp->link_locks[slot]);
    linkset_link_t *lp = &lsp->linkset_links[slot];
    memset(lp->name, 0, sizeof(lp->name));
    strncpy(lp->name, name != NULL ? name : "", sizeof(lp->name) - 1);
    lp->port = (int32_t)copy->port;
    lp->dev = dev;
    lp->ops = copy;
    /* A free stat index: there are as many as slots, and this slot was free. */
    lp->sidx = 0;
    while ((lsp->sidx_used & (1u << lp->sidx)) != 0)
        lp->sidx++;
    lsp->sidx_used |= 1u << lp->sidx;
    linkseti_stat_clear(lsp, lp->sidx);
    lsp->link_count++;
    mutex_exit(&lsp->link_locks[slot]);
    /* The new link hears the group addresses already registered on the record. */
    linkseti_mc_link(lsp, (uint32_t)slot, 1);
    if (lsp->link_count == 1)
        linkseti_st(lsp->trunk_head, dev);
    rw_exit(&lsp->lock);
    return lsp;
}

int linkset_unreg_dev(linkset_t *lsp, void *dev)
{
    if (!linkseti_valid(lsp))
        return LINKSET_BADREC;
    linkseti_check_entry(lsp, "linkset_unreg_dev");

    rw_enter(&lsp->lock, RW_WRITER);
    if (lsp->link_count == 0) {
        rw_exit(&lsp->lock);
        linkset_error_msg(lsp, "linkset_unreg_dev: No Links under linkset to unregister");
        return LINKSET_REFUSED;
    }
    int slot = linkseti_find_link(lsp, dev);
    if (slot < 0) {
        rw_exit(&lsp->lock);
        linkset_error_msg(lsp, "unreg_dev: Cannot find dev in linkset_links struct");
        return LINKSET_REFUSED;
    }

    /*
     * May drop and retake the record lock to notify the links; an add for
     * this device in that window is refused, so it is not active after.
     */
    lsp->linkset_links[slot].leaving = 1;
    (void)linkset_update_active_link(lsp, dev, lsp->linkset_links[slot].port, 0);

    /* Find the slot again: the table may have changed while the lock was dropped. */
    slot = linkseti_find_link(lsp, dev);
    if (slot < 0) {
        rw_exit(&lsp->lock);
        return LINKSET_REFUSED;
    }
    /* The link gives back every group address the record gave it. */
    linkseti_mc_link(lsp, (uint32_t)slot, 0);
    mutex_enter(&lsp->link_locks[slot]);
    linkset_ops_t *ops = lsp->linkset_links[slot].ops;
    /* No transmit counts for it any more: it left the active set above. */
    lsp->sidx_used &= ~(1u << lsp->linkset_links[slot].sidx);
    uint32_t last = lsp->link_count - 1;
    if ((uint32_t)slot != last)
        lsp->linkset_links[slot] = lsp->linkset_links[last];
    memset(&lsp->linkset_links[last], 0, sizeof(lsp->linkset_links[last]));
    lsp->link_count--;
    mutex_exit(&lsp->link_locks[slot]);
    kmem_free(ops, sizeof(*ops));

    /* The head must always be a registered link: the next one takes over. */
    if (linkseti_ld(lsp->trunk_head) == dev)
        linkseti_st(lsp->trunk_head, lsp->link_count != 0 ? lsp->linkset_links[0].dev : nullptr);
    uint32_t left = lsp->link_count;
    rw_exit(&lsp->lock);

    if (left == 0)
        linkseti_free(lsp);
    return LINKSET_OK;
}

int linkset_update_active_links(linkset_t *lsp, void *dev, int32_t port, int on)
{
    if (!linkseti_valid(lsp))
        return LINKSET_BADREC;
    linkseti_check_entry(lsp, "linkset_update_active_links");
    rw_enter(&lsp->lock, RW_WRITER);
    (void)linkset_update_active_link(lsp, dev, port, on);
    rw_exit(&lsp->lock);
    return LINKSET_OK;
}

/*
 * Calls notify(event) on every registered link with both locks dropped.  The
 * devices and functions are taken under the locks first, so nothing read
 * before the drop is read again after it.  Called and returns with the record
 * lock (writer) and the active lock held.
 */
static void linkseti_notify_all(linkset_t *lsp, int32_t event)
{
    void *devs[LINKSET_MAXLINKS];
    void (*fns[LINKSET_MAXLINKS])(void *, int32_t);
    uint32_t n = 0;

    for (uint32_t i = 0; i < lsp->link_count; i++) {
        const linkset_link_t *lp = &lsp->linkset_links[i];
        if (lp->ops != NULL && lp->ops->notify != NULL) {
            devs[n] = lp->dev;
            fns[n] = lp->ops->notify;
            n++;
        }
    }
    if (n == 0)
        return;
    linkseti_active_exit(lsp);
    rw_exit(&lsp->lock);
    for (uint32_t i = 0; i < n; i++)
        fns[i](devs[i], event);
    rw_enter(&lsp->lock, RW_WRITER);
    linkseti_active_enter(lsp);
}

int linkset_update_active_link(linkset_t *lsp, void *dev, int32_t port, int on)
{
    (void)port; /* the entry takes the port of the registered link */

    if (lsp == NULL)
        return LINKSET_BADREC;
    linkseti_assert_writer(lsp, "linkset_update_active_link");

    linkseti_active_enter(lsp);
    if (on == 1) {
        /* The set cannot outgrow its table: a full table is refused below. */
        if (linkseti_find_active(lsp, dev) >= 0) {
            linkseti_active_exit(lsp);
            return LINKSET_REFUSED;
        }
        int slot = -1;
        for (int i = 0; i < LINKSET_MAXLINKS; i++) {
            if (lsp->active_links[i].dev == NULL) {
                slot = i;
                break;
            }
        }
        if (slot < 0) {
            linkseti_active_exit(lsp);
            linkset_error_msg(lsp, "update_act_links: Cannot Add this link");
            linkset_error_msg(lsp, "update_act_links: Max Allowed links Reached");
            return LINKSET_REFUSED;
        }
        /* Checked before the head rule moves an entry: a refusal changes nothing. */
        int li = linkseti_find_link(lsp, dev);
        if (li < 0) {
            linkseti_active_exit(lsp);
            linkset_error_msg(lsp,
                              "update_act_links: Cannot find this link in linkset link structure");
            return LINKSET_REFUSED;
        }
        if (lsp->linkset_links[li].leaving) {
            /* Its unregistration is notifying the links: it goes, it does not come back. */
            linkseti_active_exit(lsp);
            return LINKSET_REFUSED;
        }
        /* Failover keeps the head in active entry 0. */
        if (linkseti_ld(lsp->policy) == LINKSET_POLICY_FAILOVER && lsp->active_count == 1 &&
            dev == linkseti_ld(lsp->trunk_head) && slot > 0) {
            lsp->active_links[slot] = lsp->active_links[slot - 1];
            slot = slot - 1;
        }
        lsp->active_links[slot] = lsp->linkset_links[li];
        lsp->active_links[slot].leaving = 0;
        lsp->active_count++;
        linkseti_notify_all(lsp, LINKSET_NOTE_LINK_UP);
        linkseti_active_exit(lsp);
        return LINKSET_OK;
    }

    int ai = lsp->active_count != 0 ? linkseti_find_active(lsp, dev) : -1;
    if (ai < 0) {
        linkseti_active_exit(lsp);
        return LINKSET_REFUSED;
    }
    uint32_t last = lsp->active_count - 1;
    if ((uint32_t)ai != last)
        lsp->active_links[ai] = lsp->active_links[last];
    memset(&lsp->active_links[last], 0, sizeof(lsp->active_links[last]));
    lsp->active_count--;
    if (lsp->active_count == 0)
        linkseti_notify_all(lsp, LINKSET_NOTE_LINK_DOWN);
    linkseti_active_exit(lsp);
    return LINKSET_OK;
}
