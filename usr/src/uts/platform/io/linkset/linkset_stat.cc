/*
 * linkset statistics: what an aggregation lost, by cause, as a named kstat
 * of module "linkset", instance the key, name "trunk<key>".  The counters
 * live in the record and move only on the paths that drop a frame; a reader's
 * snapshot copies them out.
 */
#include <stdio.h>

#include <sys/kstat.h>

#include "linkset_impl.h"

enum { LS_KS_NOLINK, LS_KS_NOTCOLL, LS_KS_NORCVBUF, LS_KS_COUNT };

static const char *const Linkset_ks_names[LS_KS_COUNT] = {"nolink", "notcollecting", "norcvbuf"};

static int linkseti_kstat_update(kstat_t *ksp, int rw)
{
    if (rw != KSTAT_READ)
        return EACCES;
    linkset_t *lsp = (linkset_t *)ksp->ks_private;
    kstat_named_t *kn = (kstat_named_t *)ksp->ks_data;
    kn[LS_KS_NOLINK].value.ui64 = linkseti_ld(lsp->tx_nolink);
    kn[LS_KS_NOTCOLL].value.ui64 = linkseti_ld(lsp->rx_notcollecting);
    kn[LS_KS_NORCVBUF].value.ui64 = linkseti_ld(lsp->rx_norcvbuf);
    return 0;
}

/* A record without its kstat still counts: only the display is missing. */
void linkseti_kstat_create(linkset_t *lsp)
{
    char name[KSTAT_STRLEN];
    snprintf(name, sizeof(name), "trunk%d", (int)lsp->key);
    kstat_t *ksp = kstat_create("linkset", lsp->key, name, "net", KSTAT_TYPE_NAMED, LS_KS_COUNT, 0);
    if (ksp == NULL)
        return;
    kstat_named_t *kn = (kstat_named_t *)ksp->ks_data;
    for (int i = 0; i < LS_KS_COUNT; i++)
        kstat_named_init(&kn[i], Linkset_ks_names[i], KSTAT_DATA_UINT64);
    ksp->ks_update = linkseti_kstat_update;
    ksp->ks_private = lsp;
    kstat_install(ksp);
    lsp->ksp = ksp;
}

void linkseti_kstat_delete(linkset_t *lsp)
{
    if (lsp->ksp != NULL) {
        kstat_delete(lsp->ksp);
        lsp->ksp = NULL;
    }
}

void linkset_count_norcvbuf(linkset_t *lsp)
{
    if (linkseti_valid(lsp))
        linkseti_count(lsp->rx_norcvbuf);
}
