/*
 * The command's one set of accessors for multi-byte fields at a byte offset,
 * at any alignment.  DLPI primitives and the aggregation records (AGGR_IOC)
 * are in the machine's own byte order (rec_*); the probe addresses of the
 * trunking drivers print most significant byte first (net32_put).
 */
#ifndef AGGCFG_BYTEORDER_H
#define AGGCFG_BYTEORDER_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

inline uint32_t rec_get32(const void *buf, size_t off)
{
    uint32_t v;

    memcpy(&v, static_cast<const char *>(buf) + off, sizeof(v));
    return v;
}

inline uint16_t rec_get16(const void *buf, size_t off)
{
    uint16_t v;

    memcpy(&v, static_cast<const char *>(buf) + off, sizeof(v));
    return v;
}

inline void rec_put32(void *buf, size_t off, uint32_t v)
{
    memcpy(static_cast<char *>(buf) + off, &v, sizeof(v));
}

inline void rec_put16(void *buf, size_t off, uint16_t v)
{
    memcpy(static_cast<char *>(buf) + off, &v, sizeof(v));
}

inline void net32_put(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

#endif /* AGGCFG_BYTEORDER_H */
