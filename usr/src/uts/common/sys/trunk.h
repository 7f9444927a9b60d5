/*
 * TRUNK_IOC: the control record of the older trunking drivers (zna, znb).
 *
 * A trunk of these drivers is named by the instance of its head link.  The
 * command sends one trunk_req as the data of an I_STR ioctl whose command is
 * TRUNK_IOC; the driver rewrites the same record as its reply.  The record is
 * in the host's native byte order and has one fixed layout of 1312 bytes.
 */
#ifndef _SYS_TRUNK_H
#define _SYS_TRUNK_H

#include <stddef.h>
#include <stdint.h>

#define TRUNK_IOC   0x60201AE1
#define TRUNK_MAGIC 0x120

/* Command codes (trq_cmd). */
#define TR_CMD_CHECK      0 /* in the command table only, never sent */
#define TR_CMD_SETUP      1
#define TR_CMD_RELEASE    2
#define TR_CMD_CONF       3
#define TR_CMD_STATS      4
#define TR_CMD_HASH       5
#define TR_CMD_POLICY     6
#define TR_CMD_RUN        7 /* in the command table only, never sent */
#define TR_CMD_SETDRV     250
#define TR_CMD_REGISTER   251
#define TR_CMD_UNREGISTER 252
#define TR_CMD_LINKSTAT   254

/* A zna driver confirms a registration by answering trq_inst with this. */
#define TR_REGISTERED 251

#define TR_MAXMEMBERS 16
#define TR_DATASIZE   1224
#define TR_MAXHASH    8  /* probe entries of one hash request */
#define TR_MAXCONF    32 /* configuration entries the command reads */
#define TR_MAXSTATS   17 /* statistics entries that fit trq_data */
#define TR_AGGREGATE  -1 /* instance of the trunk's aggregate statistics entry */
#define TR_MINPOLICY  1
#define TR_MAXPOLICY  4

/* Hash probe types (trq_policy of a TR_CMD_HASH request). */
#define TR_PROBE_MAC    1
#define TR_PROBE_RR     2
#define TR_PROBE_IPDST  3
#define TR_PROBE_IPSD   4
#define TR_PROBE_TCPSRC 5
#define TR_PROBE_UDPSRC 6

/* Link state bits of a configuration entry (TR_CMD_LINKSTAT reply). */
#define TR_LINK_UP   0x01
#define TR_LINK_FDX  0x02
#define TR_LINK_100  0x04
#define TR_LINK_1000 0x08

/* Hash probe entry: the request fields by probe type, the answer in thr_link. */
struct trunk_hash_ent {
    uint8_t thr_ourmac[6];  /* reply: MAC address of the sending side */
    uint8_t thr_destmac[6]; /* TR_PROBE_MAC */
    uint32_t thr_srcip;     /* TR_PROBE_IPSD; first byte most significant */
    uint32_t thr_dstip;     /* TR_PROBE_IPDST, TR_PROBE_IPSD */
    uint16_t thr_port;      /* TR_PROBE_TCPSRC, TR_PROBE_UDPSRC */
    uint8_t thr_pad[2];
    int32_t thr_link; /* reply: instance of the link that would transmit */
};

/* Configuration entry: replies to TR_CMD_CONF and TR_CMD_LINKSTAT. */
struct trunk_conf_ent {
    uint8_t tcf_mac[6]; /* the device's factory address */
    uint8_t tcf_pad1[2];
    int32_t tcf_inst;
    uint8_t tcf_model;  /* index into the command's model names, 1 to 6 */
    uint8_t tcf_member; /* non-zero: the device belongs to a trunk */
    uint8_t tcf_pad2[2];
    int32_t tcf_head;
    uint8_t tcf_policy;
    uint8_t tcf_linkstate; /* TR_LINK_* */
    uint8_t tcf_pad3[6];
};

/* Statistics entry: reply to TR_CMD_STATS; counters since the driver started them. */
struct trunk_stats_ent {
    uint8_t tst_pad1[8];
    int32_t tst_inst; /* TR_AGGREGATE for the trunk's aggregate entry */
    uint8_t tst_pad2[4];
    uint64_t tst_ipackets;
    uint64_t tst_ierrors;
    uint64_t tst_opackets;
    uint64_t tst_oerrors;
    uint32_t tst_collisions;
    uint32_t tst_crc;
    uint64_t tst_rbytes;
    uint64_t tst_obytes;
};

/* Policy range: reply to TR_CMD_POLICY. */
struct trunk_policy_range {
    uint8_t tpr_low;
    uint8_t tpr_high;
};

struct trunk_req {
    int32_t trq_magic; /* TRUNK_MAGIC, written before every ioctl */
    uint8_t trq_cmd;   /* TR_CMD_* */
    uint8_t trq_pad1[3];
    int32_t trq_inst;   /* head instance; 251 in a zna register reply */
    uint8_t trq_links;  /* links of a setup, max links, probe count; members in a setup reply */
    uint8_t trq_policy; /* policy 1 to 4 of a setup; probe type of a hash request */
    uint8_t trq_flag;
    uint8_t trq_pad2;
    int32_t trq_members[TR_MAXMEMBERS]; /* -1 for an empty slot */
    uint8_t trq_status;                 /* reply: 0 success, else error texts in trq_data */
    uint8_t trq_pad3[3];
    int32_t trq_count; /* reply: entries in trq_data, or bytes of error text */
    union {
        char trd_text[TR_DATASIZE]; /* texts, each ended by a zero byte */
        struct trunk_hash_ent trd_hash[TR_MAXHASH];
        struct trunk_conf_ent trd_conf[TR_MAXCONF];
        struct trunk_stats_ent trd_stats[TR_MAXSTATS];
        struct trunk_policy_range trd_range;
    } trq_data;
};

static_assert(sizeof(struct trunk_hash_ent) == 28);
static_assert(offsetof(struct trunk_hash_ent, thr_destmac) == 6);
static_assert(offsetof(struct trunk_hash_ent, thr_srcip) == 12);
static_assert(offsetof(struct trunk_hash_ent, thr_dstip) == 16);
static_assert(offsetof(struct trunk_hash_ent, thr_port) == 20);
static_assert(offsetof(struct trunk_hash_ent, thr_link) == 24);

static_assert(sizeof(struct trunk_conf_ent) == 28);
static_assert(offsetof(struct trunk_conf_ent, tcf_inst) == 8);
static_assert(offsetof(struct trunk_conf_ent, tcf_model) == 12);
static_assert(offsetof(struct trunk_conf_ent, tcf_member) == 13);
static_assert(offsetof(struct trunk_conf_ent, tcf_head) == 16);
static_assert(offsetof(struct trunk_conf_ent, tcf_policy) == 20);
static_assert(offsetof(struct trunk_conf_ent, tcf_linkstate) == 21);

static_assert(sizeof(struct trunk_stats_ent) == 72);
static_assert(offsetof(struct trunk_stats_ent, tst_inst) == 8);
static_assert(offsetof(struct trunk_stats_ent, tst_ipackets) == 16);
static_assert(offsetof(struct trunk_stats_ent, tst_ierrors) == 24);
static_assert(offsetof(struct trunk_stats_ent, tst_opackets) == 32);
static_assert(offsetof(struct trunk_stats_ent, tst_oerrors) == 40);
static_assert(offsetof(struct trunk_stats_ent, tst_collisions) == 48);
static_assert(offsetof(struct trunk_stats_ent, tst_crc) == 52);
static_assert(offsetof(struct trunk_stats_ent, tst_rbytes) == 56);
static_assert(offsetof(struct trunk_stats_ent, tst_obytes) == 64);

static_assert(sizeof(struct trunk_policy_range) == 2);

static_assert(sizeof(struct trunk_req) == 1312);
static_assert(offsetof(struct trunk_req, trq_cmd) == 4);
static_assert(offsetof(struct trunk_req, trq_inst) == 8);
static_assert(offsetof(struct trunk_req, trq_links) == 12);
static_assert(offsetof(struct trunk_req, trq_policy) == 13);
static_assert(offsetof(struct trunk_req, trq_flag) == 14);
static_assert(offsetof(struct trunk_req, trq_members) == 16);
static_assert(offsetof(struct trunk_req, trq_status) == 80);
static_assert(offsetof(struct trunk_req, trq_count) == 84);
static_assert(offsetof(struct trunk_req, trq_data) == 88);
static_assert(sizeof(((struct trunk_req *)0)->trq_data) == TR_DATASIZE);
static_assert(TR_MAXHASH * sizeof(struct trunk_hash_ent) <= TR_DATASIZE);
static_assert(TR_MAXCONF * sizeof(struct trunk_conf_ent) <= TR_DATASIZE);
static_assert(TR_MAXSTATS * sizeof(struct trunk_stats_ent) == TR_DATASIZE);

#endif /* _SYS_TRUNK_H */
