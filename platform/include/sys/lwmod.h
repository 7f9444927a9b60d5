/*
 * Which module the code being compiled belongs to.
 *
 * Every module (driver or misc module) is compiled with
 *     target_compile_definitions(<target> PRIVATE LW_MODNAME="<module name>")
 * (platform/kernel/LwModule.cmake: lw_module_sources(<target> <name>) does it).
 * kmem_alloc/kmem_zalloc then charge the allocation to that module and
 * timeout() gives the callout that module's perimeter, whoever's thread runs
 * the code: a misc module's exported functions (linkset_*) called from a
 * driver still charge linkset.  Code compiled without LW_MODNAME (the kernel
 * itself, tests) is charged to the module whose entry point the kernel is
 * running on this thread (open, close, put, service, callout, attach, detach,
 * _init, _fini), or to the kernel when there is none.
 */
#ifndef _SYS_LWMOD_H
#define _SYS_LWMOD_H

#ifdef LW_MODNAME
#define LW_MODCTX (LW_MODNAME)
#else
#define LW_MODCTX ((const char *)0)
#endif

#endif /* _SYS_LWMOD_H */
