/*
 * linkset side of the driver information ioctl AGGR_IOC_DRIVER, and the small
 * accessors drivers use beside it.
 */
#include <string.h>

#include <sys/cmn_err.h>
#include <sys/strsun.h>
#include <sys/aggr_info.h>

#include "linkset_impl.h"

/* AGGR_SET_POLICY_TYPE: the policy actually applied. */
static uint32_t linkseti_apply_policy(linkset_t *lsp, uint32_t p)
{
    uint32_t applied;

    // The comparison is unsigned, so a negative number sent by the caller is out of range as well.
    // 3 is applied as 3, while 7 falls through to the last branch and becomes aggr_policy.
    if (p <= (uint32_t)LINKSET_POLICY_IPPORTS) {
        applied = p;
    } else if (p == (uint32_t)LINKSET_POLICY_FAILOVER) {
        cmn_err(CE_NOTE, "Policy 99 is a special policy for Switch-server layer 2 failover ONLY");
        // The record lock covers just the read of the count, so no message is logged with it held.
        rw_enter(&lsp->lock, RW_READER);
        uint32_t links = lsp->link_count;
        rw_exit(&lsp->lock);
        if (links == 2) {
            applied = p;
        } else {
            cmn_err(CE_NOTE, "Policy 99 is valid ONLY when 2(Max) links are aggregated. Please "
                             "re-aggregate with 2 (MAX) links only");
            applied = aggr_policy;
        }
    } else {
        linkset_error_msg(lsp,
                          "linkset_ioc: Policy %d not within supported range(0 - 5), Using "
                          "default Policy %d",
                          (int)p, (int)aggr_policy);
        applied = aggr_policy;
    }
    linkseti_st(lsp->policy, (int32_t)applied);
    return applied;
}

/* AGGR_SET_COLL_DIST_TYPE: 0 on success, else the refusal's errno. */
static int linkseti_coll_dist(linkset_t *lsp, void *dev, int32_t port, uint32_t on, int32_t key)
{
    // Writer mode is what linkset_update_active_link asserts, and it may drop and retake this lock
    // to run the links' notify functions.
    rw_enter(&lsp->lock, RW_WRITER);
    // Any non-zero word is passed on as exactly 1, because linkset_update_active_link adds only
    // for 1 and would take 2 as a removal.
    if (on != 0) {
        (void)linkset_update_active_link(lsp, dev, port, 1);
        // Looked up only after the update: the lock may have been dropped for notify, and an
        // unregistration in that window moves the last link into the freed slot. The update's own
        // result is ignored, so a link that was already active still gets its activate call.
        int slot = linkseti_find_link(lsp, dev);
        if (slot < 0) {
            rw_exit(&lsp->lock);
            linkset_error_msg(lsp, "linkset_ioc: Cannot find dev ptr");
            return EINVAL;
        }
        linkset_link_t *lp = &lsp->linkset_links[slot];
        if (lp->ops->activate != NULL) {
            // The record lock stays held through activate, so the driver must not call back into
            // linkset for this record; the callout mark lets debug builds catch that.
            mutex_enter(&lsp->link_locks[slot]);
            const linkset_t *prev = linkseti_callout_begin(lsp);
            lp->ops->activate(lp->dev, key);
            linkseti_callout_end(prev);
            mutex_exit(&lsp->link_locks[slot]);
        }
    } else {
        (void)linkset_update_active_link(lsp, dev, port, 0);
    }
    rw_exit(&lsp->lock);
    return 0;
}

/*
 * AGGR_SET_HEAD_TYPE.  Only a registered link can head the aggregation, so
 * that the head never names a device that has gone.
 */
static int linkseti_set_head(linkset_t *lsp, void *dev)
{
    // No device means nothing to change, and the request still succeeds.
    if (dev == NULL)
        return 0;
    rw_enter(&lsp->lock, RW_WRITER);
    int slot = linkseti_find_link(lsp, dev);
    // Stored before the lock is released, so an unregistration cannot remove the link between the
    // lookup and the store; one that comes later moves the head on itself.
    if (slot >= 0)
        linkseti_st(lsp->trunk_head, dev);
    rw_exit(&lsp->lock);
    if (slot < 0) {
        linkset_error_msg(lsp, "linkset_ioc: Cannot find dev ptr");
        return EINVAL;
    }
    return 0;
}

// Answers mp exactly once on every path, with miocack or miocnak on wq. Policy results travel back
// in the request's own data block.
void linkset_ioc(linkset_t *lsp, void *dev, int32_t port, queue_t *wq, mblk_t *mp)
{
    mblk_t *dp = mp->b_cont;
    aggr_info_hdr hdr;

    // The whole header must lie in the first data block, since it is decoded straight from b_rptr.
    if (dp == NULL || MBLKL(dp) < AGGR_INFO_HDR_SIZE) {
        linkset_error_msg(NULL, "linkset_ioc: malformed mblk");
        miocnak(wq, mp, 0, EINVAL);
        return;
    }
    size_t blen = MBLKL(dp);
    aggr_info_hdr_get(dp->b_rptr, &hdr);

    /* The version is taken even before the driver has registered. */
    if (hdr.cmd == AGGR_IOC_SETINFO && hdr.type == AGGR_SET_VERSION_TYPE) {
        // Version 0 leaves the recorded version alone but is still acknowledged.
        if (hdr.version != 0)
            linkseti_st(tr_version, (uint32_t)hdr.version);
        miocack(wq, mp, (int)blen, 0);
        return;
    }
    if (!linkseti_valid(lsp)) {
        miocnak(wq, mp, 0, EINVAL);
        return;
    }
    linkseti_check_entry(lsp, "linkset_ioc");

    /* The payload must lie inside the block and be as long as its type needs. */
    int32_t need = aggr_info_payload_len(hdr.type);
    // Without the clamp, a negative length would turn into a huge unsigned one in the test below;
    // unknown types are refused by the dispatch instead.
    if (need < 0)
        need = 0;
    // The sum is taken in 64 bits so that it cannot wrap: offset 40 with length 0xFFFFFFF0 would
    // come to 24 in 32 bits and pass.
    if (hdr.offset > blen || (uint64_t)hdr.offset + hdr.length > blen ||
        hdr.length < (uint32_t)need || hdr.aggr_port != (uint32_t)port ||
        hdr.aggr_key != (uint32_t)lsp->key) {
        linkset_error_msg(lsp, "linkset_ioc: mblk/port/key mismatch");
        linkset_error_msg(lsp, "linkset_ioc: aggr_port=%d port=%d", (int)hdr.aggr_port, (int)port);
        linkset_error_msg(lsp, "linkset_ioc: aggr_key=%d linkset_key=%d", (int)hdr.aggr_key,
                          (int)lsp->key);
        miocnak(wq, mp, 0, EINVAL);
        return;
    }
    uint8_t *payload = dp->b_rptr + hdr.offset;
    int error = 0;

    if (hdr.cmd == AGGR_IOC_SETINFO) {
        switch (hdr.type) {
        case AGGR_SET_COLL_DIST_TYPE:
            error = linkseti_coll_dist(lsp, dev, port, aggr_info_word_get(payload),
                                       (int32_t)hdr.aggr_key);
            break;
        case AGGR_SET_POLICY_TYPE:
            // The applied policy overwrites the requested one, so the caller learns of a fallback
            // from the reply, not from an error.
            aggr_info_word_put(payload, linkseti_apply_policy(lsp, aggr_info_word_get(payload)));
            break;
        // Accepted and acknowledged without any effect on the record.
        case AGGR_SET_COLLECTOR_MAX_DELAY_TYPE:
        case AGGR_SET_CONTROL_STREAM_TYPE:
            break;
        case AGGR_SET_HEAD_TYPE:
            error = linkseti_set_head(lsp, dev);
            break;
        default:
            error = EINVAL;
            break;
        }
    } else if (hdr.cmd == AGGR_IOC_GETINFO && hdr.type == AGGR_GET_HASH_PORT_TYPE) {
        // Zero from the hash query means failure, the reverse of the errno convention used by the
        // other cases.
        if (linkset_gethash(lsp, payload) == 0)
            error = EINVAL;
    } else {
        error = EINVAL;
    }
    if (error != 0)
        miocnak(wq, mp, 0, error);
    else
        miocack(wq, mp, (int)blen, 0);
}

void linkset_set_qos(linkset_t *lsp, void *dev, int32_t value)
{
    if (!linkseti_valid(lsp))
        return;
    linkseti_check_entry(lsp, "linkset_set_qos");
    rw_enter(&lsp->lock, RW_WRITER);
    // Unregistration keeps the table packed, so the first link_count entries are all the
    // registered links.
    for (uint32_t i = 0; i < lsp->link_count; i++) {
        linkset_link_t *lp = &lsp->linkset_links[i];
        // The link that brought the value is skipped; the others get it if they have the
        // operation.
        if (lp->dev == dev || lp->ops->set_qos == NULL)
            continue;
        mutex_enter(&lsp->link_locks[i]);
        const linkset_t *prev = linkseti_callout_begin(lsp);
        lp->ops->set_qos(lp->dev, value);
        linkseti_callout_end(prev);
        mutex_exit(&lsp->link_locks[i]);
    }
    rw_exit(&lsp->lock);
}

// Returns a pointer into the record, not a copy: later address changes show through it, and it
// lives no longer than the record.
uint8_t *linkset_get_mac_addr(linkset_t *lsp)
{
    return lsp != NULL ? lsp->mac : NULL;
}

/* The stored address is compared without a lock, so its bytes are atomic. */
static int linkseti_mac_equal(linkset_t *lsp, const uint8_t *addr)
{
    for (int i = 0; i < 6; i++) {
        if (linkseti_ld(lsp->mac[i]) != addr[i])
            return 0;
    }
    return 1;
}

void linkset_set_mac_addr(linkset_t *lsp, const uint8_t *addr)
{
    // An unchanged address returns before the callback check and the writer lock, so repeating it
    // never waits for the record.
    if (lsp == NULL || addr == NULL || linkseti_mac_equal(lsp, addr))
        return;
    linkseti_check_entry(lsp, "linkset_set_mac_addr");
    rw_enter(&lsp->lock, RW_WRITER);
    for (int i = 0; i < 6; i++)
        linkseti_st(lsp->mac[i], addr[i]);
    rw_exit(&lsp->lock);
}

void *linkset_get_trunkhead(linkset_t *lsp)
{
    // NULL also when the record has no registered link left.
    return lsp != NULL ? linkseti_ld(lsp->trunk_head) : NULL;
}
