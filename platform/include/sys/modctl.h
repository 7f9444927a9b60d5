/*
 * Module linkage.
 *
 * Every module, driver or misc module, is compiled into the one process, so
 * its _init, _fini and _info cannot be global symbols.  Each module puts them
 * in a C++ namespace named after the module and exports one descriptor:
 *
 *     namespace spmux {
 *     int _init(void) { ...; return mod_install(&modlinkage); }
 *     int _fini(void) { ...; return mod_remove(&modlinkage); }
 *     int _info(struct modinfo *modinfop) { return mod_info(&modlinkage, modinfop); }
 *     }
 *     extern const struct lw_module spmux_module = {"spmux", spmux::_init, spmux::_fini,
 *                                                    spmux::_info};
 *
 * (declare it first: `extern const struct lw_module spmux_module;`).
 *
 * The kernel loads a module from its descriptor (lw_modload, <lw/kernel.h>),
 * which calls _init; _init calls mod_install.  mod_install of a driver
 * (modldrv) registers its dev_ops under the module's name, which becomes its
 * major number (ddi_name_to_major); instances are attached afterwards as the
 * loader asks (lw_attach).  mod_install of a misc module (modlmisc) only
 * records it.  A misc module's exported functions (linkset_*) are plain global
 * functions that other modules call directly.  lw_modunload calls _fini;
 * mod_remove of a driver fails with EBUSY while one of its streams is open or
 * linked, and detaches every attached instance first (a refused detach keeps
 * the module loaded, EBUSY).  After a successful _fini the kernel checks that
 * nothing is left charged to the module (memory, kstats, callouts).
 */
#ifndef _SYS_MODCTL_H
#define _SYS_MODCTL_H

#include <sys/ktypes.h>
#include <sys/conf.h>

#define MODREV_1          1
#define MODMAXNAMELEN     32
#define MODMAXLINKINFOLEN 32
#define MODMAXLINK        10

/* The kind of a linkage entry (mod_driverops, mod_miscops); opaque. */
struct mod_ops {
    int mo_kind;
};
extern struct mod_ops mod_driverops;
extern struct mod_ops mod_miscops;

/* A driver module. */
struct modldrv {
    struct mod_ops *drv_modops; /* &mod_driverops */
    const char *drv_linkinfo;   /* description, e.g. "Linkweave Slow Proto MUX v1.39" */
    struct dev_ops *drv_dev_ops;
};

/* A miscellaneous module (exports functions only). */
struct modlmisc {
    struct mod_ops *misc_modops; /* &mod_miscops */
    const char *misc_linkinfo;
};

/* Revision and a NULL-terminated list of modldrv/modlmisc. */
struct modlinkage {
    int ml_rev; /* MODREV_1 */
    void *ml_linkage[4];
};

struct modspecific_info {
    char msi_linkinfo[MODMAXLINKINFOLEN];
    int msi_p0; /* major number of a driver, -1 otherwise */
};

struct modinfo {
    int mi_info;
    int mi_state;
    int mi_id;
    int mi_rev;
    char mi_name[MODMAXNAMELEN];
    struct modspecific_info mi_msinfo[MODMAXLINK];
};

/* Called from _init / _fini / _info. 0 or an errno; mod_info: non-zero on success. */
int mod_install(struct modlinkage *modlp);
int mod_remove(struct modlinkage *modlp);
int mod_info(struct modlinkage *modlp, struct modinfo *modinfop);

/* What the kernel loads: the module's name and its three entry points. */
struct lw_module {
    const char *name; /* module name: the driver name and major for a driver */
    int (*init)(void);
    int (*fini)(void);
    int (*info)(struct modinfo *modinfop);
};

#endif /* _SYS_MODCTL_H */
