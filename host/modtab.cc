/*
 * The modules linked into the host, by name.  Each one's library is linked
 * into lwhostcore (CMakeLists.txt here); to add a module, link its library
 * there and add a line here.  A NIC driver's line also names its option
 * table and how many instances it takes, which the configuration is checked
 * against (config.cc).
 */
#include "host.h"

#include <sys/modctl.h>

#include <string.h>

extern const struct lw_module linkset_module;
extern const struct lw_module spmux_module;
extern const struct lw_module znd_module;
extern const struct lw_module znh_module;
extern const struct lw_module zna_module;
extern const struct lw_module znb_module;
extern const struct lw_module ip_module;
extern const struct lw_module zecho_module;
extern const struct lw_module zmux_module;

extern const char *const znd_nic_options[];
extern const char *const znh_nic_options[];
extern const char *const zna_nic_options[];
extern const char *const znb_nic_options[];
extern const char *const zecho_nic_options[];
extern const int znd_nic_instances;
extern const int znh_nic_instances;
extern const int zna_nic_instances;
extern const int znb_nic_instances;
extern const int zecho_nic_instances;

const lwh_module Lwh_modules[] = {
    {"linkset", &linkset_module, nullptr, nullptr},
    {"spmux", &spmux_module, nullptr, nullptr},
    {"znd", &znd_module, znd_nic_options, &znd_nic_instances},
    {"znh", &znh_module, znh_nic_options, &znh_nic_instances},
    {"zna", &zna_module, zna_nic_options, &zna_nic_instances},
    {"znb", &znb_module, znb_nic_options, &znb_nic_instances},
    {"ip", &ip_module, nullptr, nullptr},
    {"zecho", &zecho_module, zecho_nic_options, &zecho_nic_instances},
    {"zmux", &zmux_module, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

const lwh_module *lwh_module_entry(const char *name)
{
    for (const lwh_module *m = Lwh_modules; m->m_name != nullptr; m++) {
        if (strcmp(m->m_name, name) == 0)
            return m;
    }
    return nullptr;
}

const struct lw_module *lwh_module_find(const char *name)
{
    const lwh_module *m = lwh_module_entry(name);
    return m != nullptr ? m->m_desc : nullptr;
}
