/*
 * What the host's tests may ask of a znd/znh instance beyond DLPI: change
 * whether the link can be aggregated (as a switch port's configuration
 * would), and read what linkset told the instance.
 */
#ifndef ZND_CTL_H
#define ZND_CTL_H

#include <stdint.h>

struct lw_module;

/* What linkset told an instance through its operations. */
struct znd_linkinfo {
    int32_t zl_key;        /* aggregation key while aggregated, -1 otherwise */
    int32_t zl_active_key; /* key of the last activate, -1 before any */
    int32_t zl_qos;        /* last set_qos value */
    int32_t zl_last_note;  /* last notify event, 0 before any */
    uint32_t zl_activations;
    uint32_t zl_qos_calls;
    uint32_t zl_notes_up;   /* notify LINKSET_NOTE_LINK_UP */
    uint32_t zl_notes_down; /* notify LINKSET_NOTE_LINK_DOWN */
};

#define ZND_CTL_DECLARE(drv)                                                                       \
    namespace drv                                                                                  \
    {                                                                                              \
    /* 0, or ENXIO when the instance is not attached. */                                           \
    int znd_set_aggr_avail(int instance, int avail);                                               \
    int znd_get_linkinfo(int instance, struct znd_linkinfo *out);                                  \
    }

ZND_CTL_DECLARE(znd)
ZND_CTL_DECLARE(znh)

extern const struct lw_module znd_module;
extern const struct lw_module znh_module;

#endif /* ZND_CTL_H */
