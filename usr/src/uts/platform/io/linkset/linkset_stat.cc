/*
 * linkset statistics, as named kstats of module "linkset", instance the key:
 *
 * "trunk<key>": what an aggregation lost, by cause.  The counters live in the
 * record and move only on the paths that drop a frame.
 *
 * "spread<key>": how its transmits spread over the active links: for each
 * active entry the link's name and port, the frames and bytes it sent since
 * it registered (the transmit slots' counts added up), and from the sketches
 * of the last period or two the distinct flows it carried and the distinct
 * values of the policy's hash among them.  A read turns the sketch period
 * over once LINKSET_SPREAD_TICKS have passed.
 *
 * A reader's snapshot copies the values out.
 */
#include <stdio.h>
#include <string.h>

#include <bit>
#include <cmath>

#include <sys/ddi.h>
#include <sys/kstat.h>

#include "linkset_impl.h"

enum { LS_KS_NOLINK, LS_KS_NOTCOLL, LS_KS_NORCVBUF, LS_KS_COUNT };

static const char *const Linkset_ks_names[LS_KS_COUNT] = {"nolink", "notcollecting", "norcvbuf"};

/* The spread kstat: two values of the record, then LS_SP_PER for each active entry. */
enum { LS_SP_POLICY, LS_SP_LINKS, LS_SP_PERIOD, LS_SP_HEAD };
enum { LS_SP_NAME, LS_SP_PORT, LS_SP_FRAMES, LS_SP_BYTES, LS_SP_FLOWS, LS_SP_HASHES, LS_SP_PER };
inline constexpr int LS_SP_COUNT = LS_SP_HEAD + LS_SP_PER * LINKSET_MAXLINKS;

static const char *const Linkset_sp_head[LS_SP_HEAD] = {"policy", "links", "period_ms"};
static const char *const Linkset_sp_names[LS_SP_PER] = {"name",  "port",  "frames",
                                                        "bytes", "flows", "hashes"};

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

static uint32_t linkseti_bits(const uint64_t *words, int n, const uint64_t *more)
{
    uint32_t c = 0;
    for (int i = 0; i < n; i++)
        c += (uint32_t)std::popcount(std::atomic_ref<uint64_t>(const_cast<uint64_t &>(words[i]))
                                         .load(std::memory_order_relaxed) |
                                     std::atomic_ref<uint64_t>(const_cast<uint64_t &>(more[i]))
                                         .load(std::memory_order_relaxed));
    return c;
}

/* Distinct values behind `set` bits of m, by linear counting: m ln(m / zeros). */
static uint64_t linkseti_estimate(uint32_t set, uint32_t m)
{
    if (set == 0)
        return 0;
    if (set >= m)
        set = m - 1; /* a full map says "at least this many" */
    return (uint64_t)std::llround((double)m * std::log((double)m / (double)(m - set)));
}

static void linkseti_sketch_zero(linkset_sketch_t *sk)
{
    for (uint64_t &w : sk->flows)
        linkseti_st(w, (uint64_t)0);
    for (uint64_t &w : sk->hashes)
        linkseti_st(w, (uint64_t)0);
}

static int linkseti_spread_update(kstat_t *ksp, int rw)
{
    if (rw != KSTAT_READ)
        return EACCES;
    linkset_t *lsp = (linkset_t *)ksp->ks_private;
    kstat_named_t *kn = (kstat_named_t *)ksp->ks_data;

    /*
     * The period turns over: the older sketch is cleared and becomes the
     * current one.  A transmit that read the index before the turn sets its
     * bits in the period just ended, which still counts.
     */
    clock_t now = ddi_get_lbolt();
    uint32_t cur = linkseti_ld(lsp->sketch_cur) & 1;
    if (now - lsp->sketch_start >= LINKSET_SPREAD_TICKS) {
        for (int s = 0; s < LINKSET_MAXLINKS; s++)
            linkseti_sketch_zero(&lsp->sketch[cur ^ 1][s]);
        linkseti_st(lsp->sketch_cur, cur ^ 1);
        lsp->sketch_start = now;
    }

    rw_enter(&lsp->lock, RW_READER);
    uint32_t n = lsp->active_count;
    kn[LS_SP_POLICY].value.i32 = linkseti_ld(lsp->policy);
    kn[LS_SP_LINKS].value.ui32 = n;
    kn[LS_SP_PERIOD].value.ui32 = (uint32_t)drv_hztousec(LINKSET_SPREAD_TICKS) / 1000;
    for (uint32_t i = 0; i < (uint32_t)LINKSET_MAXLINKS; i++) {
        kstat_named_t *e = &kn[LS_SP_HEAD + LS_SP_PER * i];
        memset(e[LS_SP_NAME].value.c, 0, sizeof(e[LS_SP_NAME].value.c));
        e[LS_SP_PORT].value.i32 = -1;
        for (int k = LS_SP_FRAMES; k < LS_SP_PER; k++)
            e[k].value.ui64 = 0;
        if (i >= n)
            continue;
        const linkset_link_t *ap = &lsp->active_links[i];
        uint32_t s = ap->sidx % LINKSET_MAXLINKS;
        strncpy(e[LS_SP_NAME].value.c, ap->name, sizeof(e[LS_SP_NAME].value.c) - 1);
        e[LS_SP_PORT].value.i32 = ap->port;
        for (int t = 0; t < LINKSET_TXSLOTS; t++) {
            e[LS_SP_FRAMES].value.ui64 += linkseti_ld(lsp->active_lock[t].frames[s]);
            e[LS_SP_BYTES].value.ui64 += linkseti_ld(lsp->active_lock[t].bytes[s]);
        }
        const linkset_sketch_t *a = &lsp->sketch[0][s], *b = &lsp->sketch[1][s];
        e[LS_SP_FLOWS].value.ui64 = linkseti_estimate(
            linkseti_bits(a->flows, LINKSET_FLOWBITS / 64, b->flows), LINKSET_FLOWBITS);
        /* The hash values are 0 to 255: one bit each, counted exactly. */
        e[LS_SP_HASHES].value.ui64 = linkseti_bits(a->hashes, LINKSET_HASHBITS / 64, b->hashes);
    }
    rw_exit(&lsp->lock);
    return 0;
}

void linkseti_stat_clear(linkset_t *lsp, uint32_t sidx)
{
    linkseti_assert_writer(lsp, "linkseti_stat_clear");
    for (int t = 0; t < LINKSET_TXSLOTS; t++) {
        linkseti_st(lsp->active_lock[t].frames[sidx], (uint64_t)0);
        linkseti_st(lsp->active_lock[t].bytes[sidx], (uint64_t)0);
    }
    linkseti_sketch_zero(&lsp->sketch[0][sidx]);
    linkseti_sketch_zero(&lsp->sketch[1][sidx]);
}

static void linkseti_spread_create(linkset_t *lsp)
{
    char name[KSTAT_STRLEN];
    snprintf(name, sizeof(name), "spread%d", (int)lsp->key);
    kstat_t *ksp = kstat_create("linkset", lsp->key, name, "net", KSTAT_TYPE_NAMED, LS_SP_COUNT, 0);
    if (ksp == NULL)
        return;
    kstat_named_t *kn = (kstat_named_t *)ksp->ks_data;
    kstat_named_init(&kn[LS_SP_POLICY], Linkset_sp_head[LS_SP_POLICY], KSTAT_DATA_INT32);
    kstat_named_init(&kn[LS_SP_LINKS], Linkset_sp_head[LS_SP_LINKS], KSTAT_DATA_UINT32);
    kstat_named_init(&kn[LS_SP_PERIOD], Linkset_sp_head[LS_SP_PERIOD], KSTAT_DATA_UINT32);
    for (int i = 0; i < LINKSET_MAXLINKS; i++) {
        for (int k = 0; k < LS_SP_PER; k++) {
            char n[KSTAT_STRLEN];
            snprintf(n, sizeof(n), "l%d_%s", i, Linkset_sp_names[k]);
            uchar_t type = k == LS_SP_NAME   ? KSTAT_DATA_CHAR
                           : k == LS_SP_PORT ? KSTAT_DATA_INT32
                                             : KSTAT_DATA_UINT64;
            kstat_named_init(&kn[LS_SP_HEAD + LS_SP_PER * i + k], n, type);
        }
    }
    lsp->sketch_start = ddi_get_lbolt();
    ksp->ks_update = linkseti_spread_update;
    ksp->ks_private = lsp;
    ksp->ks_lock = &lsp->spread_lock;
    kstat_install(ksp);
    lsp->spread_ksp = ksp;
}

/* A record without its kstats still counts: only the display is missing. */
void linkseti_kstat_create(linkset_t *lsp)
{
    char name[KSTAT_STRLEN];
    snprintf(name, sizeof(name), "trunk%d", (int)lsp->key);
    kstat_t *ksp = kstat_create("linkset", lsp->key, name, "net", KSTAT_TYPE_NAMED, LS_KS_COUNT, 0);
    if (ksp != NULL) {
        kstat_named_t *kn = (kstat_named_t *)ksp->ks_data;
        for (int i = 0; i < LS_KS_COUNT; i++)
            kstat_named_init(&kn[i], Linkset_ks_names[i], KSTAT_DATA_UINT64);
        ksp->ks_update = linkseti_kstat_update;
        ksp->ks_private = lsp;
        kstat_install(ksp);
        lsp->ksp = ksp;
    }
    linkseti_spread_create(lsp);
}

void linkseti_kstat_delete(linkset_t *lsp)
{
    if (lsp->ksp != NULL) {
        kstat_delete(lsp->ksp);
        lsp->ksp = NULL;
    }
    if (lsp->spread_ksp != NULL) {
        kstat_delete(lsp->spread_ksp);
        lsp->spread_ksp = NULL;
    }
}

void linkset_count_norcvbuf(linkset_t *lsp)
{
    if (linkseti_valid(lsp))
        linkseti_count(lsp->rx_norcvbuf);
}
