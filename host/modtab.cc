/*
 * The modules linked into the host, by name.  Each one's library is linked
 * into lwhostcore (CMakeLists.txt here); to add a module, link its library
 * there and add a line here.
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

const lwh_module Lwh_modules[] = {
    {"linkset", &linkset_module}, {"spmux", &spmux_module}, {"znd", &znd_module},
    {"znh", &znh_module},         {"zna", &zna_module},     {"znb", &znb_module},
    {"ip", &ip_module},           {"zecho", &zecho_module}, {"zmux", &zmux_module},
    {nullptr, nullptr},
};

const struct lw_module *lwh_module_find(const char *name)
{
    for (const lwh_module *m = Lwh_modules; m->m_name != nullptr; m++) {
        if (strcmp(m->m_name, name) == 0)
            return m->m_desc;
    }
    return nullptr;
}
