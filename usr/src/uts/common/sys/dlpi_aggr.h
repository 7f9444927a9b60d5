/*
 * The DLPI aggregation extension exchanged between spmux and an
 * aggregation-capable NIC driver: DL_AGGR_REQ asks the driver to place a link
 * in an aggregation, DL_UNAGGR_REQ to take it out again, and DL_AGGR_IND tells
 * which key and port the driver has taken the link into.  The driver answers
 * the two requests with DL_OK_ACK or DL_ERROR_ACK naming the request.
 *
 * The two notifications DL_NOTE_AGGR_AVAIL and DL_NOTE_AGGR_UNAVAIL extend the
 * DL_NOTIFY_IND events of the platform's DLPI.
 *
 * Words are 32-bit in the machine's byte order, offsets count from the start
 * of the M_PROTO block.  Includes nothing of the kernel.
 */
#ifndef _SYS_DLPI_AGGR_H
#define _SYS_DLPI_AGGR_H

#include <stddef.h>
#include <stdint.h>

#ifndef DL_AGGR_REQ
#define DL_AGGR_REQ 0x103 /* spmux to driver: join an aggregation */
#endif
#ifndef DL_AGGR_IND
#define DL_AGGR_IND 0x104 /* driver to spmux: the link joined */
#endif
#ifndef DL_UNAGGR_REQ
#define DL_UNAGGR_REQ 0x105 /* spmux to driver: leave the aggregation */
#endif

#ifndef DL_NOTE_AGGR_AVAIL
#define DL_NOTE_AGGR_AVAIL 0x0020 /* the driver can aggregate the link now */
#endif
#ifndef DL_NOTE_AGGR_UNAVAIL
#define DL_NOTE_AGGR_UNAVAIL 0x0040 /* the driver cannot aggregate the link now */
#endif

/*
 * DL_AGGR_REQ and DL_UNAGGR_REQ (dl_aggr_req_t), and DL_AGGR_IND
 * (dl_aggr_ind_t, the same words).  The 6-byte address follows the five
 * words, at dl_addr_offset 20: the aggregation MAC address in DL_AGGR_REQ and
 * DL_AGGR_IND, the port's own MAC address in DL_UNAGGR_REQ.  A whole
 * primitive is DL_AGGR_REQ_SIZE bytes.
 */
struct dl_aggr_req_t {
    uint32_t dl_primitive;   /* DL_AGGR_REQ or DL_UNAGGR_REQ */
    uint32_t dl_key;         /* aggregation key, 0 to 4095 */
    uint32_t dl_port;        /* the port's device instance */
    uint32_t dl_addr_length; /* 6 */
    uint32_t dl_addr_offset; /* 20 */
};

struct dl_aggr_ind_t {
    uint32_t dl_primitive;   /* DL_AGGR_IND */
    uint32_t dl_key;         /* key the link was taken into */
    uint32_t dl_port;        /* instance the link was taken into */
    uint32_t dl_addr_length; /* 6 */
    uint32_t dl_addr_offset; /* 20 */
};

inline constexpr uint32_t DL_AGGR_ADDR_LENGTH = 6;
inline constexpr uint32_t DL_AGGR_ADDR_OFFSET = 20;
inline constexpr uint32_t DL_AGGR_REQ_SIZE = DL_AGGR_ADDR_OFFSET + DL_AGGR_ADDR_LENGTH;
inline constexpr uint32_t DL_AGGR_IND_SIZE = DL_AGGR_REQ_SIZE;

static_assert(sizeof(dl_aggr_req_t) == DL_AGGR_ADDR_OFFSET);
static_assert(offsetof(dl_aggr_req_t, dl_primitive) == 0);
static_assert(offsetof(dl_aggr_req_t, dl_key) == 4);
static_assert(offsetof(dl_aggr_req_t, dl_port) == 8);
static_assert(offsetof(dl_aggr_req_t, dl_addr_length) == 12);
static_assert(offsetof(dl_aggr_req_t, dl_addr_offset) == 16);
static_assert(sizeof(dl_aggr_ind_t) == sizeof(dl_aggr_req_t));
static_assert(offsetof(dl_aggr_ind_t, dl_key) == offsetof(dl_aggr_req_t, dl_key));
static_assert(offsetof(dl_aggr_ind_t, dl_port) == offsetof(dl_aggr_req_t, dl_port));
static_assert(DL_AGGR_REQ_SIZE == 26);

/* The notifications an aggregation-capable driver must grant. */
inline constexpr uint32_t DL_AGGR_NOTES = 0x179;

/*
 * The IEEE 802.3 slow-protocols group address and ethertype.  One definition
 * for every module of the machine (spmux, linkset and the drivers).
 */
inline constexpr uint8_t slow_multicast_addr[6] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x02};
inline constexpr uint32_t SLOW_PROTO_SAP = 0x8809;

#endif /* _SYS_DLPI_AGGR_H */
