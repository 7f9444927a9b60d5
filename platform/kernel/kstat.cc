/*
 * Named kstats, kernel side, and the snapshot calls that readers outside the
 * kernel use (<lw/kstat.h>).
 */
#include "kern.h"

#include <sys/kstat.h>
#include <lw/kstat.h>
#include <sys/ksynch.h>

#include <cstdlib>
#include <cstring>

namespace lwk
{
namespace
{

// Keeps a table of named statistics that modules publish and outside readers copy out. A record is
// created unseen, becomes visible to list, lookup and snapshot once installed, and leaves the
// table on delete. A snapshot does not hold Ksmu while the update callback runs; it raises busy
// instead, and kstat_delete waits for that to fall. Chain_id moves when the visible set changes,
// which lets a reader tell that its list is stale. The kstat_t must stay the first member, since
// ks_of casts one pointer to the other.
struct KS {
    kstat_t ks;
    Module *owner;
    bool installed = false;
    bool own_data = false;
    int busy = 0; /* snapshots in progress */
};

host::Mutex Ksmu; /* guards the table, chain id and the modules' kstat counts */
host::CondVar Kscv;
std::map<kid_t, KS *> Kstats;
kid_t Next_kid = 1;
kid_t Chain_id = 1;

KS *ks_of(kstat_t *ksp)
{
    return reinterpret_cast<KS *>(ksp);
}

void fill_hdr(const kstat_t *ks, struct lw_kstat_hdr *h)
{
    std::memset(h, 0, sizeof *h);
    h->ks_kid = ks->ks_kid;
    std::memcpy(h->ks_module, ks->ks_module, KSTAT_STRLEN);
    h->ks_instance = ks->ks_instance;
    std::memcpy(h->ks_name, ks->ks_name, KSTAT_STRLEN);
    std::memcpy(h->ks_class, ks->ks_class, KSTAT_STRLEN);
    h->ks_type = ks->ks_type;
    h->ks_flags = ks->ks_flags;
    h->ks_ndata = ks->ks_ndata;
    h->ks_data_size = ks->ks_data_size;
    h->ks_crtime = ks->ks_crtime;
    h->ks_snaptime = ks->ks_snaptime;
}

void copy_name(char *dst, const char *src)
{
    std::snprintf(dst, KSTAT_STRLEN, "%s", src != nullptr ? src : "");
}

} // namespace

int kstat_count_owner(Module *m)
{
    std::lock_guard<host::Mutex> g(Ksmu);
    return m->kstats;
}

void kstat_free_all()
{
    std::lock_guard<host::Mutex> g(Ksmu);
    for (auto &e : Kstats) {
        if (e.second->own_data)
            std::free(e.second->ks.ks_data);
        delete e.second;
    }
    Kstats.clear();
    // Ids start over while Chain_id keeps rising, so a reader can still notice that an id it
    // remembers may now mean another kstat.
    Next_kid = 1;
    Chain_id++;
}

} // namespace lwk

using namespace lwk;

kstat_t *lw_kstat_create(const char *module, int instance, const char *name, const char *ks_class,
                         uchar_t type, uint_t ndata, uchar_t ks_flag, const char *owner)
{
    if (module == nullptr || name == nullptr || type > KSTAT_TYPE_TIMER)
        return nullptr;
    KS *k = new KS();
    std::memset(&k->ks, 0, sizeof k->ks);
    k->owner = charge_module(owner);
    kstat_t *ks = &k->ks;
    ks->ks_crtime = gethrtime();
    copy_name(ks->ks_module, module);
    copy_name(ks->ks_name, name);
    copy_name(ks->ks_class, ks_class);
    ks->ks_instance = instance;
    ks->ks_type = type;
    ks->ks_flags = ks_flag;
    ks->ks_ndata = ndata;
    size_t size;
    // ndata counts records, except for RAW, where it is the size in bytes. The default case takes
    // 64 bytes a record, so ndata 2 gives 128.
    switch (type) {
    case KSTAT_TYPE_NAMED:
        size = ndata * sizeof(kstat_named_t);
        break;
    case KSTAT_TYPE_RAW:
        size = ndata;
        break;
    default:
        size = ndata * 8 * sizeof(uint64_t);
        break;
    }
    ks->ks_data_size = size;
    // A virtual kstat gets no buffer here and own_data stays false, so deletion leaves its ks_data
    // alone.
    if (!(ks_flag & KSTAT_FLAG_VIRTUAL) && size > 0) {
        ks->ks_data = std::calloc(1, size);
        k->own_data = true;
    }
    std::lock_guard<host::Mutex> g(Ksmu);
    ks->ks_kid = Next_kid++;
    Kstats[ks->ks_kid] = k;
    if (k->owner != nullptr)
        k->owner->kstats++;
    return ks;
}

void kstat_install(kstat_t *ksp)
{
    if (ksp == nullptr)
        return;
    std::lock_guard<host::Mutex> g(Ksmu);
    ks_of(ksp)->installed = true;
    Chain_id++;
}

// The caller must not hold ks_lock or be inside this kstat's ks_update: a snapshot waiting for the
// one or running the other keeps busy raised, and the wait below would not end.
void kstat_delete(kstat_t *ksp)
{
    if (ksp == nullptr)
        return;
    KS *k = ks_of(ksp);
    std::unique_lock<host::Mutex> lk(Ksmu);
    /* A snapshot in progress finishes first. */
    Kscv.wait(lk, [k] { return k->busy == 0; });
    // Ksmu has been held since busy was seen at 0, so no new snapshot can pin the record before it
    // leaves the table.
    Kstats.erase(ksp->ks_kid);
    if (k->owner != nullptr)
        k->owner->kstats--;
    if (k->installed)
        Chain_id++;
    if (k->own_data)
        std::free(ksp->ks_data);
    delete k;
}

void kstat_named_init(kstat_named_t *knp, const char *name, uchar_t data_type)
{
    std::memset(knp, 0, sizeof *knp);
    std::snprintf(knp->name, KSTAT_STRLEN, "%s", name != nullptr ? name : "");
    knp->data_type = data_type;
}

kid_t lw_kstat_chain_id(void)
{
    std::lock_guard<host::Mutex> g(Ksmu);
    return Chain_id;
}

// Returns the number installed, even beyond max: with 5 installed and max 3 it fills 3 headers and
// returns 5. A NULL buf just counts.
int lw_kstat_list(struct lw_kstat_hdr *buf, int max)
{
    std::lock_guard<host::Mutex> g(Ksmu);
    int n = 0;
    for (auto &e : Kstats) {
        if (!e.second->installed)
            continue;
        if (buf != nullptr && n < max)
            fill_hdr(&e.second->ks, &buf[n]);
        n++;
    }
    return n;
}

// A NULL module, a NULL name and instance -1 match anything; of several matches the lowest kid
// wins, since the map is in kid order.
int lw_kstat_lookup(const char *module, int instance, const char *name, kid_t *kidp)
{
    std::lock_guard<host::Mutex> g(Ksmu);
    for (auto &e : Kstats) {
        const kstat_t *ks = &e.second->ks;
        if (!e.second->installed)
            continue;
        if (module != nullptr && std::strcmp(module, ks->ks_module) != 0)
            continue;
        if (instance != -1 && instance != ks->ks_instance)
            continue;
        if (name != nullptr && std::strcmp(name, ks->ks_name) != 0)
            continue;
        if (kidp != nullptr)
            *kidp = ks->ks_kid;
        return 0;
    }
    return ENOENT;
}

int lw_kstat_snapshot(kid_t kid, struct lw_kstat_hdr *hdr, void *buf, size_t buflen, size_t *needed)
{
    KS *k;
    {
        std::lock_guard<host::Mutex> g(Ksmu);
        auto it = Kstats.find(kid);
        if (it == Kstats.end() || !it->second->installed)
            return ENOENT;
        k = it->second;
        k->busy++;
    }
    kstat_t *ks = &k->ks;
    int r = 0;
    if (ks->ks_lock != nullptr)
        mutex_enter(ks->ks_lock);
    if (ks->ks_update != nullptr) {
        ModCtx c(k->owner);
        r = ks->ks_update(ks, KSTAT_READ);
    }
    if (r == 0) {
        ks->ks_snaptime = gethrtime();
        // Read after the update, which may have changed the size. It is set even when the buffer
        // is too small: 96 bytes of data with buflen 64 give ENOMEM and needed 96.
        if (needed != nullptr)
            *needed = ks->ks_data_size;
        if (buflen < ks->ks_data_size) {
            r = ENOMEM;
        } else {
            if (hdr != nullptr)
                fill_hdr(ks, hdr);
            if (ks->ks_data_size > 0 && ks->ks_data != nullptr)
                std::memcpy(buf, ks->ks_data, ks->ks_data_size);
        }
    }
    if (ks->ks_lock != nullptr)
        mutex_exit(ks->ks_lock);
    // Once busy is 0 and this lock is released, a waiting kstat_delete may free k, so nothing may
    // touch it afterwards.
    std::lock_guard<host::Mutex> g(Ksmu);
    k->busy--;
    Kscv.notify_all();
    return r;
}
