/*
 * DDI services: instances, minor nodes, properties, soft state.
 *
 * A driver's instance is attached by the host or a test (lw_attach in
 * <lw/kernel.h>), which calls devo_attach(dip, DDI_ATTACH).  Attach creates
 * the device nodes with ddi_create_minor_node: a node named "x" appears as
 * /dev/x.  With CLONE_DEV an open of /dev/x is a clone open: the driver's open
 * gets sflag CLONEOPEN and the minor of the node, and writes the minor it
 * chooses into *devp; without it, the open gets sflag 0 and the node's minor.
 * Properties are set by whoever attaches the instance (lw_prop_set_*) and read
 * by the driver (ddi_prop_*), e.g. a NIC's MAC address or speed.
 */
#ifndef _SYS_SUNDDI_H
#define _SYS_SUNDDI_H

#include <sys/ktypes.h>
#include <sys/kerrno.h>
#include <sys/dditypes.h>
#include <sys/conf.h>
#include <sys/ddi.h>
#include <sys/stat.h> /* S_IFCHR */

/* Node types of ddi_create_minor_node. */
#define DDI_PSEUDO "ddi_pseudo"
#define DDI_NT_NET "ddi_network"

/* ddi_create_minor_node flags. */
#define CLONE_DEV    0x1
#define PRIVONLY_DEV 0x10

/* ddi_name_to_major when the name is not a loaded driver. */
#define DDI_MAJOR_T_NONE ((major_t)-1)

/* Property lookups. */
#define DDI_DEV_T_NONE     ((dev_t)-1)
#define DDI_DEV_T_ANY      ((dev_t)-2)
#define DDI_PROP_DONTPASS  0x0001
#define DDI_PROP_CANSLEEP  0x0004
#define DDI_PROP_SUCCESS   0
#define DDI_PROP_NOT_FOUND 1
#define DDI_PROP_UNDEFINED 2
#define DDI_PROP_NO_MEMORY 3

int ddi_create_minor_node(dev_info_t *dip, const char *name, int spec_type, minor_t minor_num,
                          const char *node_type, int flag);
/* Removes the node of that name, or every node of the instance when name is NULL. */
void ddi_remove_minor_node(dev_info_t *dip, const char *name);

int ddi_get_instance(dev_info_t *dip);
const char *ddi_driver_name(dev_info_t *dip);
const char *ddi_get_name(dev_info_t *dip);
major_t ddi_name_to_major(const char *name);
const char *ddi_major_to_name(major_t major);
void ddi_set_driver_private(dev_info_t *dip, void *data);
void *ddi_get_driver_private(dev_info_t *dip);
void ddi_report_dev(dev_info_t *dip);

/* Properties of an instance (set before attach by lw_prop_set_*). */
int ddi_prop_op(dev_t dev, dev_info_t *dip, ddi_prop_op_t prop_op, int mod_flags, char *name,
                caddr_t valuep, int *lengthp);
int ddi_prop_get_int(dev_t match_dev, dev_info_t *dip, uint_t flags, const char *name,
                     int defvalue);
int64_t ddi_prop_get_int64(dev_t match_dev, dev_info_t *dip, uint_t flags, const char *name,
                           int64_t defvalue);
int ddi_prop_exists(dev_t match_dev, dev_info_t *dip, uint_t flags, const char *name);
/* The copies returned are freed with ddi_prop_free. */
int ddi_prop_lookup_string(dev_t match_dev, dev_info_t *dip, uint_t flags, const char *name,
                           char **datap);
int ddi_prop_lookup_byte_array(dev_t match_dev, dev_info_t *dip, uint_t flags, const char *name,
                               uchar_t **datap, uint_t *nelementsp);
void ddi_prop_free(void *data);

/* Per-instance state records, zero-filled. */
int ddi_soft_state_init(void **state_p, size_t size, size_t n_items);
int ddi_soft_state_zalloc(void *state, int item);
void *ddi_get_soft_state(void *state, int item);
void ddi_soft_state_free(void *state, int item);
void ddi_soft_state_fini(void **state_p);

#endif /* _SYS_SUNDDI_H */
