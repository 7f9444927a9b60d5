/*
 * The driver information message AGGR_IOC_DRIVER: what spmux tells the NIC
 * driver under a member link, and asks it, through that driver's linkset
 * record.
 *
 * The message is an M_IOCTL whose single data block holds the 40-byte
 * information header and, right behind it, the payload of its type.  It never
 * leaves the machine, so every integer is in the machine's native byte order.
 * spmux builds the bytes and linkset_ioc parses them; both go through the
 * accessors at the end of this file, so the layout lives in one place.
 *
 * Includes nothing of the kernel: kernel code and tests may both use it.
 */
#ifndef _SYS_AGGR_INFO_H
#define _SYS_AGGR_INFO_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <sys/aggr.h> /* aggr_ipaddr, AGGR_AF_INET, AGGR_AF_INET6 */

/* The ioctl command: the bytes 'R', 'T', 2. */
inline constexpr int AGGR_IOC_DRIVER = 0x525402;

/* Header command: a setting or a query. */
inline constexpr uint32_t AGGR_IOC_SETINFO = 16;
inline constexpr uint32_t AGGR_IOC_GETINFO = 17;

/* Information types (header field `type`). */
enum aggr_info_type : uint16_t {
    AGGR_SET_COLL_DIST_TYPE = 1,           /* 4 bytes: nonzero = collect and distribute */
    AGGR_SET_POLICY_TYPE = 2,              /* 4 bytes: distribution policy */
    AGGR_SET_COLLECTOR_MAX_DELAY_TYPE = 3, /* 4 bytes: 16-bit delay in the first two */
    AGGR_SET_CONTROL_STREAM_TYPE = 4,      /* no payload */
    AGGR_SET_RESERVED_TYPE = 5,            /* no payload; never sent */
    AGGR_SET_VERSION_TYPE = 6,             /* no payload; the header's version */
    AGGR_SET_HEAD_TYPE = 7,                /* no payload */
    AGGR_GET_HASH_PORT_TYPE = 258,         /* 88 bytes: aggr_hash_info */
    AGGR_GET_RESERVED_TYPE = 259,          /* 64 bytes; never sent */
};

/* The interface version spmux puts in every message. */
inline constexpr uint16_t AGGR_INFO_VERSION = 4;

/* Information header, 40 bytes. */
struct aggr_info_hdr {
    uint32_t cmd;       /* AGGR_IOC_SETINFO or AGGR_IOC_GETINFO */
    char dev_name[16];  /* driver name of the member, NUL-padded */
    uint32_t aggr_key;  /* aggregation key; 0 for the control-stream type */
    uint32_t aggr_port; /* the member's device instance; 0 for the control-stream type */
    uint16_t version;   /* interface version of the message */
    uint16_t type;      /* aggr_info_type */
    uint32_t length;    /* payload bytes; 0 for header-only types */
    uint32_t offset;    /* payload offset from the start of the header */
};

inline constexpr uint32_t AGGR_INFO_HDR_SIZE = 40;

static_assert(sizeof(aggr_info_hdr) == AGGR_INFO_HDR_SIZE);
static_assert(offsetof(aggr_info_hdr, cmd) == 0);
static_assert(offsetof(aggr_info_hdr, dev_name) == 4);
static_assert(offsetof(aggr_info_hdr, aggr_key) == 20);
static_assert(offsetof(aggr_info_hdr, aggr_port) == 24);
static_assert(offsetof(aggr_info_hdr, version) == 28);
static_assert(offsetof(aggr_info_hdr, type) == 30);
static_assert(offsetof(aggr_info_hdr, length) == 32);
static_assert(offsetof(aggr_info_hdr, offset) == 36);

/* Payload of the four-byte settings (types 1, 2, 3). */
inline constexpr uint32_t AGGR_INFO_WORD_LEN = 4;

/*
 * Hash query payload of AGGR_GET_HASH_PORT_TYPE, 88 bytes.  The sender fills
 * the addresses and sends the results as -1 and ""; the receiver fills the
 * results when it can answer.
 */
struct aggr_hash_info {
    uint8_t src_mac[6];   /* all zero: the aggregation's own address */
    uint8_t dst_mac[6];   /* destination MAC address */
    aggr_ipaddr src_addr; /* source IP address */
    aggr_ipaddr dst_addr; /* destination IP address */
    int32_t port;         /* result: port number of the chosen link */
    char name[32];        /* result: its name, NUL-terminated */
};

inline constexpr uint32_t AGGR_HASH_INFO_LEN = 88;
inline constexpr uint32_t AGGR_GET_RESERVED_LEN = 64;

static_assert(sizeof(aggr_hash_info) == AGGR_HASH_INFO_LEN);
static_assert(offsetof(aggr_hash_info, src_mac) == 0);
static_assert(offsetof(aggr_hash_info, dst_mac) == 6);
static_assert(offsetof(aggr_hash_info, src_addr) == 12);
static_assert(offsetof(aggr_hash_info, dst_addr) == 32);
static_assert(offsetof(aggr_hash_info, port) == 52);
static_assert(offsetof(aggr_hash_info, name) == 56);

/*
 * Payload length of an information type, or -1 for a type that has no
 * length (which the sender refuses).  The sender derives the length from
 * the type; the receiver requires at least this many payload bytes.
 */
inline int32_t aggr_info_payload_len(uint32_t type)
{
    switch (type) {
    case AGGR_SET_COLL_DIST_TYPE:
    case AGGR_SET_POLICY_TYPE:
    case AGGR_SET_COLLECTOR_MAX_DELAY_TYPE:
        return AGGR_INFO_WORD_LEN;
    case AGGR_SET_CONTROL_STREAM_TYPE:
    case AGGR_SET_RESERVED_TYPE:
    case AGGR_SET_VERSION_TYPE:
    case AGGR_SET_HEAD_TYPE:
        return 0;
    case AGGR_GET_HASH_PORT_TYPE:
        return AGGR_HASH_INFO_LEN;
    case AGGR_GET_RESERVED_TYPE:
        return AGGR_GET_RESERVED_LEN;
    default:
        return -1;
    }
}

/*
 * Reading and writing the header and the hash payload.  The bytes of a
 * message block need not be aligned for the structures, so they are copied
 * whole; the structures are laid out exactly as the bytes (native order).
 */
inline void aggr_info_hdr_get(const uint8_t *buf, aggr_info_hdr *hdr)
{
    memcpy(hdr, buf, sizeof(*hdr));
}

inline void aggr_info_hdr_put(uint8_t *buf, const aggr_info_hdr *hdr)
{
    memcpy(buf, hdr, sizeof(*hdr));
}

inline void aggr_hash_info_get(const uint8_t *buf, aggr_hash_info *hi)
{
    memcpy(hi, buf, sizeof(*hi));
}

inline void aggr_hash_info_put(uint8_t *buf, const aggr_hash_info *hi)
{
    memcpy(buf, hi, sizeof(*hi));
}

/* The 32-bit word of the four-byte settings, at the start of the payload. */
inline uint32_t aggr_info_word_get(const uint8_t *payload)
{
    uint32_t w;
    memcpy(&w, payload, sizeof(w));
    return w;
}

inline void aggr_info_word_put(uint8_t *payload, uint32_t w)
{
    memcpy(payload, &w, sizeof(w));
}

#endif /* _SYS_AGGR_INFO_H */
