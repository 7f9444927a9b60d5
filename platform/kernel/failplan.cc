/*
 * The fail plan: which injectable allocations fail.  Each kind (KM_NOSLEEP
 * memory, message blocks made by module code) has one entry: let `skip`
 * allocations of the kind succeed, then fail the next `fail` ones.  Tests arm
 * it through lw_kmem_fail_next/after and lw_allocb_fail_next/after; the
 * allocators ask fail_plan_take at each injectable allocation.
 */
#include "kern.h"

namespace lwk
{
namespace
{

struct FailPlan {
    int skip = 0;
    int fail = 0;
};

host::Mutex Fmu; /* guards the plan (leaf lock) */
FailPlan Plan[FAIL_KINDS];

} // namespace

void fail_plan_arm(FailKind k, int skip, int n)
{
    std::lock_guard<host::Mutex> g(Fmu);
    Plan[k].fail = n < 0 ? 0 : n;
    Plan[k].skip = skip < 0 ? 0 : skip;
}

bool fail_plan_take(FailKind k)
{
    std::lock_guard<host::Mutex> g(Fmu);
    FailPlan &p = Plan[k];
    if (p.fail == 0)
        return false;
    if (p.skip > 0) {
        p.skip--;
        return false;
    }
    p.fail--;
    return true;
}

int fail_plan_pending(FailKind k)
{
    std::lock_guard<host::Mutex> g(Fmu);
    return Plan[k].fail;
}

void fail_plan_reset(FailKind k)
{
    fail_plan_arm(k, 0, 0);
}

} // namespace lwk

using namespace lwk;

void lw_kmem_fail_next(int n)
{
    fail_plan_arm(FAIL_KMEM, 0, n);
}

void lw_kmem_fail_after(int skip, int n)
{
    fail_plan_arm(FAIL_KMEM, skip, n);
}

void lw_allocb_fail_next(int n)
{
    fail_plan_arm(FAIL_MBLK, 0, n);
}

void lw_allocb_fail_after(int skip, int n)
{
    fail_plan_arm(FAIL_MBLK, skip, n);
}

int lw_alloc_fail_pending(void)
{
    return fail_plan_pending(FAIL_KMEM) + fail_plan_pending(FAIL_MBLK);
}
