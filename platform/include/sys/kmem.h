/*
 * Kernel memory.
 *
 * kmem_free must be given the size that was allocated; a different size is a
 * fault and panics.  Every allocation is charged to a module (<sys/lwmod.h>);
 * unloading a module with memory still charged to it is reported as a leak
 * (lw_modunload, <lw/kernel.h>).  KM_SLEEP never fails.  KM_NOSLEEP may
 * return NULL; tests make the next N no-sleep allocations fail with
 * lw_kmem_fail_next().
 */
#ifndef _SYS_KMEM_H
#define _SYS_KMEM_H

#include <sys/ktypes.h>
#include <sys/lwmod.h>

#define KM_SLEEP   0x0000
#define KM_NOSLEEP 0x0001

void *lw_kmem_alloc(size_t size, int kmflag, int zero, const char *module);

static inline void *kmem_alloc(size_t size, int kmflag)
{
    return lw_kmem_alloc(size, kmflag, 0, LW_MODCTX);
}
static inline void *kmem_zalloc(size_t size, int kmflag)
{
    return lw_kmem_alloc(size, kmflag, 1, LW_MODCTX);
}
void kmem_free(void *buf, size_t size);

#endif /* _SYS_KMEM_H */
