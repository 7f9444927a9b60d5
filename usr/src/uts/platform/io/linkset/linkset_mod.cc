/*
 * linkset module linkage: a miscellaneous module that aggregation-capable NIC
 * drivers link against.  It cannot be unloaded while an aggregation record
 * is live.
 */
#include <sys/modctl.h>

#include "linkset_impl.h"

extern const struct lw_module linkset_module;

namespace linkset
{

static struct modlmisc modlmisc = {&mod_miscops, "Link Aggregation Module v1.37"};

static struct modlinkage modlinkage = {MODREV_1, {&modlmisc, NULL, NULL, NULL}};

int _init(void)
{
    /*
     * The globals start from their load-time values: a module loaded again
     * in the same process would otherwise find what the last kernel left.
     */
    aggr_policy = LINKSET_POLICY_MAC;
    trunk_version = LINKSET_OPS_VERSION;
    tr_version = 0;
    linkset_tx_fail = 0;
    linksetListp = NULL;
    linksetDelListp = NULL;
    linkseti_msg_init();
    linkseti_rx_init();
    (void)linkseti_registry_init();
    int rc = mod_install(&modlinkage);
    if (rc != 0) {
        (void)linkseti_registry_fini();
        linkseti_msg_fini();
    }
    return rc;
}

int _fini(void)
{
    if (linkseti_registry_fini() != 0)
        return -1;
    int rc = mod_remove(&modlinkage);
    if (rc != 0) {
        /* Still loaded: give it back a registry instead of leaving it without one. */
        (void)linkseti_registry_init();
        return rc;
    }
    linkseti_msg_fini();
    return 0;
}

int _info(struct modinfo *modinfop)
{
    return mod_info(&modlinkage, modinfop);
}

} // namespace linkset

const struct lw_module linkset_module = {"linkset", linkset::_init, linkset::_fini, linkset::_info};
