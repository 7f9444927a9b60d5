/*
 * Module linkage, drivers, instances, minor nodes, properties and soft state.
 */
#include "kern.h"

#include <sys/kstat.h>

#include <cstring>

namespace lwk
{

// Keeps the tables that tie a module to its driver, the driver to its instances, and instances to
// their minor nodes and properties. lw_modload sets K.loading and runs the module's init, which
// calls mod_install to register the driver; lw_attach then creates an instance, and lw_detach,
// mod_remove and lw_modunload take things down again. The tables are guarded by K.mu, which is
// released before any driver or module entry point runs, because those entry points call back into
// functions here that lock it. Code run for a module is bracketed by ModCtx, and allocations made
// here are charged to cur_module.
void module_charges(Module *m, size_t *bytes, size_t *allocs); /* kmem.cc */

namespace
{

struct Prop {
    enum { INT, STRING, BYTES } kind;
    int64_t ival = 0;
    std::string sval;
    std::vector<uchar_t> bytes;
};
/* Properties by (driver, instance), set before attach; guarded by K.mu. */
std::map<std::pair<std::string, int>, std::map<std::string, Prop>> Props;

host::Mutex Loadmu; /* one module load or unload at a time */

// Goes from name to major to driver. A name keeps its major after its driver is unregistered, so
// the second lookup can fail although the first succeeded. The caller holds K.mu.
Driver *driver_by_name_locked(const char *name)
{
    auto it = K.majors.find(name);
    if (it == K.majors.end())
        return nullptr;
    auto d = K.drivers.find(it->second);
    return d == K.drivers.end() ? nullptr : d->second;
}

// A null name drops every node of the instance. A given name is dropped only if it belongs to dip,
// so one instance cannot remove another's node.
void remove_nodes_locked(dev_info_t *dip, const char *name)
{
    for (auto it = K.nodes.begin(); it != K.nodes.end();) {
        if (it->second.dip == dip && (name == nullptr || it->first == name))
            it = K.nodes.erase(it);
        else
            ++it;
    }
}

// The pointer is used after K.mu is released. Map entries stay in place while others are added,
// but setting the same property again overwrites the entry being read, which is why properties are
// to be set before attach.
const Prop *prop_find(dev_info_t *dip, const char *name)
{
    std::lock_guard<host::Mutex> g(K.mu);
    auto it = Props.find(std::make_pair(dip->name, dip->instance));
    if (it == Props.end())
        return nullptr;
    auto p = it->second.find(name);
    return p == it->second.end() ? nullptr : &p->second;
}

// Frees the instances without calling devo_detach, so any detaching must be done beforehand. The
// entry in K.majors is left alone, which lets a reloaded module get its old major back. The caller
// holds K.mu.
void unregister_driver_locked(Module *m)
{
    Driver *d = m->drv;
    if (d == nullptr)
        return;
    for (auto &e : d->instances) {
        remove_nodes_locked(e.second, nullptr);
        delete e.second;
    }
    K.drivers.erase(d->major);
    delete d;
    m->drv = nullptr;
}

// The driver need not be loaded or even known yet. Setting a name again replaces both its value
// and its kind.
int prop_set(const char *driver, int instance, const char *name, Prop p)
{
    if (driver == nullptr || name == nullptr)
        return EINVAL;
    std::lock_guard<host::Mutex> g(K.mu);
    Props[std::make_pair(std::string(driver), instance)][name] = std::move(p);
    return 0;
}

} // namespace

// Creates the record on first use, so a module can be named before it is loaded. The map holds
// owning pointers, so the returned address stays the same as other modules are added, and
// unloading does not remove the record.
Module *module_get(const char *name)
{
    std::lock_guard<host::Mutex> g(K.modmu);
    auto it = K.modules.find(name);
    if (it != K.modules.end())
        return it->second.get();
    auto m = std::make_unique<Module>();
    m->name = name;
    Module *p = m.get();
    K.modules.emplace(name, std::move(m));
    return p;
}

// Null means no module is charged: either no context was entered or the innermost one was entered
// with a null name.
Module *cur_module()
{
    return T.modctx.empty() ? nullptr : T.modctx.back();
}

Module *charge_module(const char *name)
{
    return name != nullptr ? module_get(name) : cur_module();
}

// "/dev/foo" and "foo" find the same node. The outputs are written only on success.
int sh_node_lookup(const char *path, Driver **dp, minor_t *minorp, bool *clonep)
{
    if (path == nullptr)
        return EINVAL;
    if (std::strncmp(path, "/dev/", 5) == 0)
        path += 5;
    std::lock_guard<host::Mutex> g(K.mu);
    auto it = K.nodes.find(path);
    if (it == K.nodes.end())
        return ENOENT;
    *dp = it->second.dip->drv;
    *minorp = it->second.minor;
    *clonep = it->second.clone;
    return 0;
}

// Takes no lock, so nothing else may be using these tables while it runs. Instances go before the
// driver that lists them.
void ddi_free_all()
{
    for (auto &e : K.drivers) {
        Driver *d = e.second;
        for (auto &i : d->instances)
            delete i.second;
        delete d;
    }
    K.drivers.clear();
    K.nodes.clear();
    K.majors.clear();
    Props.clear();
}

} // namespace lwk

using namespace lwk;

// mod_install and mod_info recognise a linkage by the address of these objects, not by their
// contents, so each must stay a single global object.
struct mod_ops mod_driverops = {1};
struct mod_ops mod_miscops = {2};

// Works only while K.loading is set, that is from within a module's init or fini. An error can
// come after an earlier linkage has already registered a driver; lw_modload removes that driver
// when init passes the failure on.
int mod_install(struct modlinkage *modlp)
{
    Module *m = K.loading;
    if (m == nullptr || modlp == nullptr || modlp->ml_rev != MODREV_1)
        return EINVAL;
    std::lock_guard<host::Mutex> g(K.mu);
    for (int i = 0; i < 4 && modlp->ml_linkage[i] != nullptr; i++) {
        // The kind of linkage is not known yet, so only its first member, the ops pointer that
        // both kinds begin with, is read before the cast.
        struct mod_ops *ops = *static_cast<struct mod_ops **>(modlp->ml_linkage[i]);
        if (ops == &mod_miscops) {
            m->misc = true;
            continue;
        }
        if (ops != &mod_driverops)
            return EINVAL;
        struct modldrv *md = static_cast<struct modldrv *>(modlp->ml_linkage[i]);
        struct dev_ops *dops = md->drv_dev_ops;
        if (dops == nullptr || dops->devo_rev != DEVO_REV || dops->devo_cb_ops == nullptr ||
            dops->devo_cb_ops->cb_str == nullptr ||
            dops->devo_cb_ops->cb_str->st_rdinit == nullptr ||
            dops->devo_cb_ops->cb_str->st_wrinit == nullptr)
            return EINVAL;
        // A module can register one driver at most.
        if (m->drv != nullptr)
            return EEXIST;
        // A module that was loaded before keeps its major, so device numbers built from it still
        // name the same driver after a reload.
        auto mj = K.majors.find(m->name);
        major_t major;
        if (mj != K.majors.end()) {
            major = mj->second;
        } else {
            major = K.next_major++;
            K.majors[m->name] = major;
        }
        Driver *d = new Driver();
        d->mod = m;
        d->major = major;
        d->ops = dops;
        d->str = dops->devo_cb_ops->cb_str;
        d->cb_flag = dops->devo_cb_ops->cb_flag;
        K.drivers[major] = d;
        m->drv = d;
        /* One exclusive perimeter per module for every inner-perimeter flavour. */
        m->has_perim =
            (d->cb_flag & (D_MTPERMOD | D_MTQPAIR | D_MTPERQ)) != 0 || (d->cb_flag & D_MP) == 0;
    }
    return 0;
}

// Detaches all instances and then drops the driver. If one instance refuses, the result is EBUSY
// and the driver stays, but instances detached before it are already gone. A driver without
// devo_detach counts as willing here, unlike in lw_detach.
int mod_remove(struct modlinkage *modlp)
{
    Module *m = K.loading;
    if (m == nullptr || modlp == nullptr)
        return EINVAL;
    std::vector<dev_info_t *> dips;
    {
        std::lock_guard<host::Mutex> g(K.mu);
        // A module with no driver, such as a misc one, has nothing to remove and succeeds.
        if (m->drv == nullptr)
            return 0;
        if (driver_busy_locked(m->drv))
            return EBUSY;
        // The loop below works from a copy because it erases from the instance map and runs with
        // K.mu released between steps.
        for (auto &e : m->drv->instances)
            dips.push_back(e.second);
    }
    for (dev_info_t *dip : dips) {
        int r;
        {
            ModCtx c(m);
            r = m->drv->ops->devo_detach != nullptr ? m->drv->ops->devo_detach(dip, DDI_DETACH)
                                                    : DDI_SUCCESS;
        }
        if (r != DDI_SUCCESS)
            return EBUSY;
        std::lock_guard<host::Mutex> g(K.mu);
        remove_nodes_locked(dip, nullptr);
        m->drv->instances.erase(dip->instance);
        delete dip;
    }
    std::lock_guard<host::Mutex> g(K.mu);
    unregister_driver_locked(m);
    return 0;
}

// Returns 1 on success and 0 on failure, the reverse of the errno style used by mod_install. The
// module is the one being loaded or unloaded, or else the current context; with neither, the name
// stays empty.
int mod_info(struct modlinkage *modlp, struct modinfo *modinfop)
{
    if (modlp == nullptr || modinfop == nullptr)
        return 0;
    std::memset(modinfop, 0, sizeof *modinfop);
    modinfop->mi_rev = modlp->ml_rev;
    Module *m = K.loading != nullptr ? K.loading : cur_module();
    if (m != nullptr)
        std::snprintf(modinfop->mi_name, sizeof modinfop->mi_name, "%s", m->name.c_str());
    for (int i = 0; i < 4 && i < MODMAXLINK && modlp->ml_linkage[i] != nullptr; i++) {
        struct mod_ops *ops = *static_cast<struct mod_ops **>(modlp->ml_linkage[i]);
        const char *info = "";
        // For a driver linkage this becomes its major once registered; -1 stands for a misc
        // linkage or a driver not yet installed.
        int p0 = -1;
        if (ops == &mod_driverops) {
            info = static_cast<struct modldrv *>(modlp->ml_linkage[i])->drv_linkinfo;
            std::lock_guard<host::Mutex> g(K.mu);
            if (m != nullptr && m->drv != nullptr)
                p0 = (int)m->drv->major;
        } else if (ops == &mod_miscops) {
            info = static_cast<struct modlmisc *>(modlp->ml_linkage[i])->misc_linkinfo;
        }
        std::snprintf(modinfop->mi_msinfo[i].msi_linkinfo, MODMAXLINKINFOLEN, "%s",
                      info != nullptr ? info : "");
        modinfop->mi_msinfo[i].msi_p0 = p0;
    }
    return 1;
}

// Loadmu is held throughout, so K.loading has one user at a time, and init must not load or unload
// another module. The descriptor is kept by pointer and its fini is called at unload, so it must
// outlive the loaded module. A failed load leaves the record behind with loaded still false, so it
// can be tried again.
int lw_modload(const struct lw_module *mod)
{
    if (mod == nullptr || mod->name == nullptr || mod->init == nullptr)
        return EINVAL;
    std::lock_guard<host::Mutex> lg(Loadmu);
    Module *m = module_get(mod->name);
    {
        std::lock_guard<host::Mutex> g(K.mu);
        if (m->loaded)
            return EEXIST;
        m->desc = mod;
    }
    K.loading = m;
    int r;
    {
        ModCtx c(m);
        r = mod->init();
    }
    K.loading = nullptr;
    std::lock_guard<host::Mutex> g(K.mu);
    if (r != 0) {
        // Init may have failed after mod_install succeeded; without this the driver would stay
        // reachable for a module that is not loaded.
        unregister_driver_locked(m);
        return r;
    }
    static uint64_t next_load_seq;
    m->loaded = true;
    m->ever_loaded = true;
    m->load_seq = ++next_load_seq;
    return 0;
}

int lw_modloaded(const char *name)
{
    std::lock_guard<host::Mutex> g(K.modmu);
    auto it = K.modules.find(name);
    return it != K.modules.end() && it->second->loaded;
}

// Also works after an unload, because the module record and its charges are found by name whether
// or not it is loaded. ENOENT means the name was never seen.
int lw_module_leaks(const char *name, struct lw_leaks *out)
{
    Module *m;
    {
        std::lock_guard<host::Mutex> g(K.modmu);
        auto it = K.modules.find(name);
        if (it == K.modules.end())
            return ENOENT;
        m = it->second.get();
    }
    module_charges(m, &out->kmem_bytes, &out->kmem_allocs);
    out->kstats = kstat_count_owner(m);
    out->callouts = lw_pending_callouts(name);
    return 0;
}

// LW_ELEAK does not mean the unload failed: the module is gone, but it left memory, kstats or
// callouts behind. Any other nonzero result leaves it loaded. A module without fini cannot be
// unloaded and gives EBUSY.
int lw_modunload(const char *name)
{
    std::lock_guard<host::Mutex> lg(Loadmu);
    Module *m;
    {
        std::lock_guard<host::Mutex> g(K.modmu);
        auto it = K.modules.find(name);
        if (it == K.modules.end() || !it->second->loaded)
            return ENOENT;
        m = it->second.get();
    }
    K.loading = m;
    int r;
    {
        ModCtx c(m);
        r = m->desc->fini != nullptr ? m->desc->fini() : EBUSY;
    }
    K.loading = nullptr;
    if (r != 0)
        return r;
    int callouts = 0;
    {
        std::lock_guard<host::Mutex> g(K.mu);
        if (m->drv != nullptr) {
            /* _fini succeeded without mod_remove: the driver cannot stay behind. */
            unregister_driver_locked(m);
        }
        m->loaded = false;
        /* A callout into code that is gone must never fire. */
        for (auto it = K.callouts.begin(); it != K.callouts.end();) {
            Callout *co = it->second;
            if (co->mod == m && co->state == Callout::PENDING) {
                // The pending index is keyed by time and sequence, both read from the callout, so
                // this entry must go before the callout is deleted or it would be left pointing at
                // freed memory.
                K.pending.erase(std::make_pair(co->when, co->seq));
                delete co;
                it = K.callouts.erase(it);
                callouts++;
            } else if (co->mod == m && co->state == Callout::QUEUED) {
                // A queued callout is only marked and stays in the table, unlike a pending one,
                // which is freed on the spot. Both count as left behind by the module.
                co->state = Callout::CANCELLED;
                callouts++;
                ++it;
            } else {
                ++it;
            }
        }
    }
    size_t bytes, allocs;
    module_charges(m, &bytes, &allocs);
    int kstats = kstat_count_owner(m);
    if (bytes == 0 && kstats == 0 && callouts == 0)
        return 0;
    cmn_err(CE_WARN,
            "lw: module %s unloaded with %zu bytes in %zu allocations, %d kstats and %d "
            "callouts outstanding\n",
            name, bytes, allocs, kstats, callouts);
    return LW_ELEAK;
}

// The instance is entered in the table before devo_attach runs, so the driver can look it up
// during attach and a second attach of the same number gets EEXIST. If attach fails, or the driver
// has none, the nodes it made and the instance are removed again and the result is EIO.
int lw_attach(const char *driver, int instance)
{
    Driver *d;
    dev_info_t *dip;
    {
        std::lock_guard<host::Mutex> g(K.mu);
        d = driver_by_name_locked(driver);
        if (d == nullptr)
            return ENXIO;
        if (d->instances.count(instance) != 0)
            return EEXIST;
        dip = new dev_info{d, instance, nullptr, d->mod->name};
        d->instances[instance] = dip;
    }
    int r;
    {
        ModCtx c(d->mod);
        r = d->ops->devo_attach != nullptr ? d->ops->devo_attach(dip, DDI_ATTACH) : DDI_FAILURE;
    }
    if (r == DDI_SUCCESS)
        return 0;
    std::lock_guard<host::Mutex> g(K.mu);
    remove_nodes_locked(dip, nullptr);
    d->instances.erase(instance);
    delete dip;
    return EIO;
}

// Refuses while an open stream belongs to the instance. Streams record a device number rather than
// an instance, so the driver is asked to translate each one, with K.mu released. A driver without
// devo_detach cannot be detached this way.
int lw_detach(const char *driver, int instance)
{
    Driver *d;
    dev_info_t *dip;
    std::vector<dev_t> devs;
    {
        std::lock_guard<host::Mutex> g(K.mu);
        d = driver_by_name_locked(driver);
        if (d == nullptr)
            return ENXIO;
        auto it = d->instances.find(instance);
        if (it == d->instances.end())
            return ENXIO;
        dip = it->second;
        for (lw_sh *st : K.streams)
            if (st->driver == d && !st->closed)
                devs.push_back(st->dev);
        // With a single instance any open stream must be using it, so there is no need to ask the
        // driver.
        if (!devs.empty() && d->instances.size() == 1)
            return EBUSY;
    }
    for (dev_t dev : devs) {
        void *res = nullptr;
        int r = DDI_FAILURE;
        if (d->ops->devo_getinfo != nullptr) {
            ModCtx c(d->mod);
            r = d->ops->devo_getinfo(nullptr, DDI_INFO_DEVT2INSTANCE, (void *)(uintptr_t)dev, &res);
        }
        // When the driver gives no answer, the minor number is taken as the instance: an open
        // minor 1 then blocks detaching instance 1 but not instance 0.
        int inst = r == DDI_SUCCESS ? (int)(intptr_t)res : (int)getminor(dev);
        if (inst == instance)
            return EBUSY;
    }
    int r;
    {
        ModCtx c(d->mod);
        r = d->ops->devo_detach != nullptr ? d->ops->devo_detach(dip, DDI_DETACH) : DDI_FAILURE;
    }
    if (r != DDI_SUCCESS)
        return EBUSY;
    std::lock_guard<host::Mutex> g(K.mu);
    remove_nodes_locked(dip, nullptr);
    d->instances.erase(instance);
    delete dip;
    return 0;
}

dev_info_t *lw_devinfo(const char *driver, int instance)
{
    std::lock_guard<host::Mutex> g(K.mu);
    Driver *d = driver_by_name_locked(driver);
    if (d == nullptr)
        return nullptr;
    auto it = d->instances.find(instance);
    return it == d->instances.end() ? nullptr : it->second;
}

int lw_prop_set_int(const char *driver, int instance, const char *name, int64_t value)
{
    Prop p;
    p.kind = Prop::INT;
    p.ival = value;
    return prop_set(driver, instance, name, std::move(p));
}

// A null value is stored as an empty string, so the property still exists.
int lw_prop_set_string(const char *driver, int instance, const char *name, const char *value)
{
    Prop p;
    p.kind = Prop::STRING;
    p.sval = value != nullptr ? value : "";
    return prop_set(driver, instance, name, std::move(p));
}

int lw_prop_set_bytes(const char *driver, int instance, const char *name, const uchar_t *data,
                      uint_t nelements)
{
    Prop p;
    p.kind = Prop::BYTES;
    p.bytes.assign(data, data + nelements);
    return prop_set(driver, instance, name, std::move(p));
}

// A null name pushes an empty context, which hides the enclosing module and leaves allocations
// charged to nobody until the matching lw_modctx_exit.
void lw_modctx_enter(const char *name)
{
    T.modctx.push_back(name != nullptr ? module_get(name) : nullptr);
}

void lw_modctx_exit(void)
{
    if (!T.modctx.empty())
        T.modctx.pop_back();
}

// Node names are shared by all drivers, so a name taken by another driver fails too. Only
// character nodes are accepted, and the node type argument is ignored. CLONE_DEV in flag is what
// sh_node_lookup later reports as the clone flag.
int ddi_create_minor_node(dev_info_t *dip, const char *name, int spec_type, minor_t minor_num,
                          const char *, int flag)
{
    if (dip == nullptr || name == nullptr || *name == '\0' || spec_type != S_IFCHR)
        return DDI_FAILURE;
    std::lock_guard<host::Mutex> g(K.mu);
    if (K.nodes.count(name) != 0)
        return DDI_FAILURE;
    K.nodes[name] = MinorNode{name, dip, minor_num, (flag & CLONE_DEV) != 0};
    return DDI_SUCCESS;
}

void ddi_remove_minor_node(dev_info_t *dip, const char *name)
{
    std::lock_guard<host::Mutex> g(K.mu);
    remove_nodes_locked(dip, name);
}

int ddi_get_instance(dev_info_t *dip)
{
    return dip->instance;
}

const char *ddi_driver_name(dev_info_t *dip)
{
    return dip->name.c_str();
}

const char *ddi_get_name(dev_info_t *dip)
{
    return dip->name.c_str();
}

// Still answers for a driver that has been unloaded, since majors are kept, whereas
// ddi_major_to_name gives null for it.
major_t ddi_name_to_major(const char *name)
{
    if (name == nullptr)
        return DDI_MAJOR_T_NONE;
    std::lock_guard<host::Mutex> g(K.mu);
    if (std::strcmp(name, "clone") == 0)
        return K.clone_major;
    auto it = K.majors.find(name);
    return it == K.majors.end() ? DDI_MAJOR_T_NONE : it->second;
}

const char *ddi_major_to_name(major_t major)
{
    std::lock_guard<host::Mutex> g(K.mu);
    if (major == K.clone_major)
        return "clone";
    auto it = K.drivers.find(major);
    return it == K.drivers.end() ? nullptr : it->second->mod->name.c_str();
}

void ddi_set_driver_private(dev_info_t *dip, void *data)
{
    dip->priv = data;
}

void *ddi_get_driver_private(dev_info_t *dip)
{
    return dip->priv;
}

void ddi_report_dev(dev_info_t *) {}

int ddi_prop_op(dev_t, dev_info_t *, ddi_prop_op_t, int, char *, caddr_t, int *)
{
    return DDI_PROP_NOT_FOUND;
}

int ddi_prop_exists(dev_t, dev_info_t *dip, uint_t, const char *name)
{
    return prop_find(dip, name) != nullptr;
}

// A property of another kind is treated like a missing one and yields the default.
int64_t ddi_prop_get_int64(dev_t, dev_info_t *dip, uint_t, const char *name, int64_t defvalue)
{
    const Prop *p = prop_find(dip, name);
    if (p == nullptr || p->kind != Prop::INT)
        return defvalue;
    return p->ival;
}

// The cast keeps the low 32 bits, so a stored 4294967297 reads as 1; use ddi_prop_get_int64 for
// wide values.
int ddi_prop_get_int(dev_t match_dev, dev_info_t *dip, uint_t flags, const char *name, int defvalue)
{
    return (int)ddi_prop_get_int64(match_dev, dip, flags, name, defvalue);
}

// The caller gets its own copy, charged to the current module, and must release it with
// ddi_prop_free or it shows up in the module's leak count. A value of "abc" takes 4 bytes with its
// NUL.
int ddi_prop_lookup_string(dev_t, dev_info_t *dip, uint_t, const char *name, char **datap)
{
    const Prop *p = prop_find(dip, name);
    if (p == nullptr || p->kind != Prop::STRING)
        return DDI_PROP_NOT_FOUND;
    char *s = static_cast<char *>(kalloc_track(p->sval.size() + 1, cur_module()));
    std::memcpy(s, p->sval.c_str(), p->sval.size() + 1);
    *datap = s;
    return DDI_PROP_SUCCESS;
}

int ddi_prop_lookup_byte_array(dev_t, dev_info_t *dip, uint_t, const char *name, uchar_t **datap,
                               uint_t *nelementsp)
{
    const Prop *p = prop_find(dip, name);
    if (p == nullptr || p->kind != Prop::BYTES)
        return DDI_PROP_NOT_FOUND;
    // The extra byte keeps the request above zero for an empty array; it is not counted in the
    // length returned.
    uchar_t *b = static_cast<uchar_t *>(kalloc_track(p->bytes.size() + 1, cur_module()));
    if (!p->bytes.empty())
        std::memcpy(b, p->bytes.data(), p->bytes.size());
    *datap = b;
    *nelementsp = (uint_t)p->bytes.size();
    return DDI_PROP_SUCCESS;
}

void ddi_prop_free(void *data)
{
    kfree_track(data);
}

/* Soft state: an array of zero-filled records, charged to the module that made it. */
struct soft_state {
    size_t size;
    size_t n;
    void **items;
};

// A size hint of zero becomes one slot, so the array is never empty. The hint is no limit, since
// ddi_soft_state_zalloc grows the array.
int ddi_soft_state_init(void **state_p, size_t size, size_t n_items)
{
    if (state_p == nullptr || size == 0)
        return EINVAL;
    soft_state *ss = static_cast<soft_state *>(kalloc_track(sizeof(soft_state), cur_module()));
    ss->size = size;
    ss->n = n_items > 0 ? n_items : 1;
    ss->items = static_cast<void **>(kalloc_track(ss->n * sizeof(void *), cur_module()));
    *state_p = ss;
    return 0;
}

// Fails if the slot is already in use, leaving its record untouched.
int ddi_soft_state_zalloc(void *state, int item)
{
    soft_state *ss = static_cast<soft_state *>(state);
    if (ss == nullptr || item < 0)
        return DDI_FAILURE;
    if ((size_t)item >= ss->n) {
        // Item 4 in a 4-slot array grows it to 9 slots. Only the pointer array moves, so records
        // already handed out keep their addresses. The slots past the copied ones must start null,
        // which relies on kalloc_track returning zeroed memory.
        size_t n = (size_t)item * 2 + 1;
        void **items = static_cast<void **>(kalloc_track(n * sizeof(void *), cur_module()));
        std::memcpy(items, ss->items, ss->n * sizeof(void *));
        kfree_track(ss->items);
        ss->items = items;
        ss->n = n;
    }
    if (ss->items[item] != nullptr)
        return DDI_FAILURE;
    ss->items[item] = kalloc_track(ss->size, cur_module());
    return DDI_SUCCESS;
}

void *ddi_get_soft_state(void *state, int item)
{
    soft_state *ss = static_cast<soft_state *>(state);
    if (ss == nullptr || item < 0 || (size_t)item >= ss->n)
        return nullptr;
    return ss->items[item];
}

void ddi_soft_state_free(void *state, int item)
{
    soft_state *ss = static_cast<soft_state *>(state);
    if (ss == nullptr || item < 0 || (size_t)item >= ss->n)
        return;
    kfree_track(ss->items[item]);
    // Clearing the slot lets the item be allocated again and keeps ddi_soft_state_fini from
    // freeing the record twice.
    ss->items[item] = nullptr;
}

// Frees records that are still allocated along with the array. The caller's pointer is cleared, so
// a second call does nothing.
void ddi_soft_state_fini(void **state_p)
{
    if (state_p == nullptr || *state_p == nullptr)
        return;
    soft_state *ss = static_cast<soft_state *>(*state_p);
    for (size_t i = 0; i < ss->n; i++)
        kfree_track(ss->items[i]);
    kfree_track(ss->items);
    kfree_track(ss);
    *state_p = nullptr;
}

int nochpoll(dev_t, short, int, short *, struct pollhead **)
{
    return ENXIO;
}
