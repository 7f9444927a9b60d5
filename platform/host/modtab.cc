/*
 * The modules linked into the host, by name.  A module comes in when its
 * library target exists (LWHOST_MODULES in this directory's CMakeLists.txt):
 * the build then defines LWH_HAVE_<name>.  To add one, add it to that list
 * and a line here.
 */
#include "host.h"

#include <sys/modctl.h>

#include <string.h>

#define LWH_MODULE(name) extern const struct lw_module name##_module;

#ifdef LWH_HAVE_linkset
LWH_MODULE(linkset)
#endif
#ifdef LWH_HAVE_spmux
LWH_MODULE(spmux)
#endif
#ifdef LWH_HAVE_znd
LWH_MODULE(znd)
#endif
#ifdef LWH_HAVE_znh
LWH_MODULE(znh)
#endif
#ifdef LWH_HAVE_zna
LWH_MODULE(zna)
#endif
#ifdef LWH_HAVE_znb
LWH_MODULE(znb)
#endif
#ifdef LWH_HAVE_ip
LWH_MODULE(ip)
#endif
#ifdef LWH_HAVE_zecho
LWH_MODULE(zecho)
#endif
#ifdef LWH_HAVE_zmux
LWH_MODULE(zmux)
#endif

const lwh_module Lwh_modules[] = {
#ifdef LWH_HAVE_linkset
    {"linkset", &linkset_module},
#endif
#ifdef LWH_HAVE_spmux
    {"spmux", &spmux_module},
#endif
#ifdef LWH_HAVE_znd
    {"znd", &znd_module},
#endif
#ifdef LWH_HAVE_znh
    {"znh", &znh_module},
#endif
#ifdef LWH_HAVE_zna
    {"zna", &zna_module},
#endif
#ifdef LWH_HAVE_znb
    {"znb", &znb_module},
#endif
#ifdef LWH_HAVE_ip
    {"ip", &ip_module},
#endif
#ifdef LWH_HAVE_zecho
    {"zecho", &zecho_module},
#endif
#ifdef LWH_HAVE_zmux
    {"zmux", &zmux_module},
#endif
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
