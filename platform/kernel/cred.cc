/*
 * Credentials: one shared record per (uid, gid, privileged), kept until the
 * kernel halts, so a pointer in a parked message never dangles.
 */
#include "kern.h"

#include <tuple>

namespace lwk
{
namespace
{

cred_t Kcred = {0, 0, 0, 0, B_TRUE};
host::Mutex Crmu;
std::map<std::tuple<uid_t, gid_t, bool>, std::unique_ptr<cred_t>> Creds;

} // namespace

void creds_free_all()
{
    std::lock_guard<host::Mutex> g(Crmu);
    Creds.clear();
}

} // namespace lwk

using namespace lwk;

cred_t *kcred = &Kcred;

cred_t *lw_cred(uid_t uid, gid_t gid, boolean_t privileged)
{
    std::lock_guard<host::Mutex> g(Crmu);
    auto key = std::make_tuple(uid, gid, privileged != B_FALSE);
    auto it = Creds.find(key);
    if (it != Creds.end())
        return it->second.get();
    auto cr = std::make_unique<cred_t>();
    cr->cr_uid = cr->cr_ruid = uid;
    cr->cr_gid = cr->cr_rgid = gid;
    cr->cr_priv = privileged ? B_TRUE : B_FALSE;
    cred_t *p = cr.get();
    Creds.emplace(key, std::move(cr));
    return p;
}

int drv_priv(cred_t *cr)
{
    return (cr != nullptr && cr->cr_priv) ? 0 : EPERM;
}
