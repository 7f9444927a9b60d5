/*
 * Types shared by the DDI/DKI headers.
 */
#ifndef _SYS_DDITYPES_H
#define _SYS_DDITYPES_H

#include <sys/ktypes.h>

/* One attached (or attaching) instance of a driver; opaque. */
typedef struct dev_info dev_info_t;

/* Results of DDI calls and of attach/detach/getinfo. */
#define DDI_SUCCESS 0
#define DDI_FAILURE (-1)

typedef enum { DDI_ATTACH = 0, DDI_RESUME = 1, DDI_PM_RESUME = 2 } ddi_attach_cmd_t;
typedef enum {
    DDI_DETACH = 0,
    DDI_SUSPEND = 1,
    DDI_PM_SUSPEND = 2,
    DDI_HOTPLUG_DETACH = 3
} ddi_detach_cmd_t;
typedef enum { DDI_INFO_DEVT2DEVINFO = 0, DDI_INFO_DEVT2INSTANCE = 1 } ddi_info_cmd_t;
typedef enum { DDI_RESET_FORCE = 0 } ddi_reset_cmd_t;
typedef enum {
    PROP_LEN = 0,
    PROP_LEN_AND_VAL_BUF = 1,
    PROP_LEN_AND_VAL_ALLOC = 2,
    PROP_EXISTS = 3
} ddi_prop_op_t;

#endif /* _SYS_DDITYPES_H */
