/*
 * Data Link Provider Interface, version 2, with the platform's notification
 * extension (DL_NOTIFY_REQ, DL_NOTIFY_ACK, DL_NOTIFY_IND, DL_NOTE_*).
 *
 * Primitives are arrays of 32-bit words in the machine's byte order; the
 * first word is the primitive.  The layouts and numbers are the standard
 * ones, pinned by the static_asserts at the end.  The aggregation extension
 * (DL_AGGR_REQ, DL_AGGR_IND, DL_UNAGGR_REQ) is not here: it belongs to the
 * system's shared headers.  Safe to include from user-level code.
 */
#ifndef _SYS_DLPI_H
#define _SYS_DLPI_H

#include <sys/ktypes.h>

/* Defines the messages a data link user and a provider exchange: numbers for primitives, errors,
   states and options, then a struct for each message layout, a union over them and size macros. A
   primitive's struct opens with dl_primitive, so a receiver reads that word through union
   DL_primitives and then picks the member that matches it. Addresses, QoS records and statistics
   lie outside the fixed structs; a length and an offset, counted in bytes from the start of the
   primitive, say where in the message they are. Requests are answered by a primitive of their own
   or by the shared DL_OK_ACK and DL_ERROR_ACK, which name the request they answer. */
#define DL_VERSION_2 0x02

/* Primitives. */
#define DL_INFO_REQ        0x00
/* The suffix gives the direction: REQ and RES go from the user to the provider, while ACK, IND and
   CON come back up. All of them share one number space, so the first word alone identifies a
   message. */
#define DL_BIND_REQ        0x01
#define DL_UNBIND_REQ      0x02
#define DL_INFO_ACK        0x03
#define DL_BIND_ACK        0x04
#define DL_ERROR_ACK       0x05
/* Positive answer for requests that have no data to return, such as attach, unbind or enabling a
   multicast address. A bind is answered by DL_BIND_ACK instead, because the user needs the bound
   address. */
#define DL_OK_ACK          0x06
#define DL_UNITDATA_REQ    0x07
#define DL_UNITDATA_IND    0x08
/* Reports that an earlier DL_UNITDATA_REQ could not be sent. Datagrams get no positive
   acknowledgement, so hearing nothing after a send does not prove delivery. */
#define DL_UDERROR_IND     0x09
#define DL_UDQOS_REQ       0x0a
#define DL_ATTACH_REQ      0x0b
#define DL_DETACH_REQ      0x0c
#define DL_CONNECT_REQ     0x0d
#define DL_CONNECT_IND     0x0e
#define DL_CONNECT_RES     0x0f
#define DL_CONNECT_CON     0x10
#define DL_TOKEN_REQ       0x11
#define DL_TOKEN_ACK       0x12
#define DL_DISCONNECT_REQ  0x13
#define DL_DISCONNECT_IND  0x14
#define DL_SUBS_UNBIND_REQ 0x15
/* 0x16 is not assigned */
#define DL_RESET_REQ               0x17
#define DL_RESET_IND               0x18
#define DL_RESET_RES               0x19
#define DL_RESET_CON               0x1a
#define DL_SUBS_BIND_REQ           0x1b
#define DL_SUBS_BIND_ACK           0x1c
#define DL_ENABMULTI_REQ           0x1d
#define DL_DISABMULTI_REQ          0x1e
#define DL_PROMISCON_REQ           0x1f
#define DL_PROMISCOFF_REQ          0x20
#define DL_DATA_ACK_REQ            0x21
#define DL_DATA_ACK_IND            0x22
#define DL_DATA_ACK_STATUS_IND     0x23
#define DL_REPLY_REQ               0x24
#define DL_REPLY_IND               0x25
#define DL_REPLY_STATUS_IND        0x26
#define DL_REPLY_UPDATE_REQ        0x27
#define DL_REPLY_UPDATE_STATUS_IND 0x28
#define DL_XID_REQ                 0x29
#define DL_XID_IND                 0x2a
#define DL_XID_RES                 0x2b
#define DL_XID_CON                 0x2c
#define DL_TEST_REQ                0x2d
#define DL_TEST_IND                0x2e
#define DL_TEST_RES                0x2f
#define DL_TEST_CON                0x30
#define DL_PHYS_ADDR_REQ           0x31
#define DL_PHYS_ADDR_ACK           0x32
#define DL_SET_PHYS_ADDR_REQ       0x33
#define DL_GET_STATISTICS_REQ      0x34
#define DL_GET_STATISTICS_ACK      0x35

/* Notification extension. */
#define DL_NOTIFY_REQ 0x100
/* The extension is numbered from 0x100, well above the last standard primitive, 0x35, so the two
   sets cannot collide. */
#define DL_NOTIFY_ACK 0x101
#define DL_NOTIFY_IND 0x102

/* Notifications (bit set of DL_NOTIFY_REQ/ACK, one value in DL_NOTIFY_IND). */
#define DL_NOTE_PHYS_ADDR        0x0001 /* dl_data: DL_CURR_PHYS_ADDR; the address follows */
/* Each value is a separate bit, so several can be asked for at once: DL_NOTE_LINK_DOWN |
   DL_NOTE_LINK_UP is 0x0018. A new notification needs an unused bit, not the next integer. */
#define DL_NOTE_PROMISC_ON_PHYS  0x0002
#define DL_NOTE_PROMISC_OFF_PHYS 0x0004
#define DL_NOTE_LINK_DOWN        0x0008
#define DL_NOTE_LINK_UP          0x0010
#define DL_NOTE_AGGR_AVAIL       0x0020 /* aggregation extension */
#define DL_NOTE_AGGR_UNAVAIL     0x0040 /* aggregation extension */
#define DL_NOTE_SDU_SIZE         0x0080 /* dl_data: the new maximum SDU */
#define DL_NOTE_SPEED            0x0100 /* dl_data: the new speed */

/* Errors (dl_errno). */
#define DL_BADSAP        0x00
/* DL_BADSAP is 0, so a zero dl_errno is a real error and cannot be used as a test for success.
   Success or failure is told by the primitive that arrives, DL_OK_ACK or DL_ERROR_ACK. */
#define DL_BADADDR       0x01
#define DL_ACCESS        0x02
#define DL_OUTSTATE      0x03
#define DL_SYSERR        0x04 /* see dl_unix_errno */
#define DL_BADCORR       0x05
#define DL_BADDATA       0x06
#define DL_UNSUPPORTED   0x07 /* primitive known but not supported */
#define DL_BADPPA        0x08
#define DL_BADPRIM       0x09
#define DL_BADQOSPARAM   0x0a
#define DL_BADQOSTYPE    0x0b
#define DL_BADTOKEN      0x0c
#define DL_BOUND         0x0d
#define DL_INITFAILED    0x0e
#define DL_NOADDR        0x0f
#define DL_NOTINIT       0x10
#define DL_UNDELIVERABLE 0x11
#define DL_NOTSUPPORTED  0x12 /* primitive not known */
#define DL_TOOMANY       0x13
#define DL_NOTENAB       0x14
#define DL_BUSY          0x15
#define DL_NOAUTO        0x16
#define DL_NOXIDAUTO     0x17
#define DL_NOTESTAUTO    0x18
#define DL_XIDAUTO       0x19
#define DL_TESTAUTO      0x1a
#define DL_PENDING       0x1b

/* Media types (dl_mac_type). */
#define DL_CSMACD   0x00
#define DL_TPB      0x01
#define DL_TPR      0x02
#define DL_METRO    0x03
#define DL_ETHER    0x04
#define DL_HDLC     0x05
#define DL_CHAR     0x06
#define DL_CTCA     0x07
#define DL_FDDI     0x08
#define DL_OTHER    0x09
#define DL_FRAME    0x0a
#define DL_MPFRAME  0x0b
#define DL_ASYNC    0x0c
#define DL_IPX25    0x0d
#define DL_LOOP     0x0e
/* The numbering jumps from 0x0e to 0x10; the values travel in dl_mac_type, so the gap must not be
   closed by renumbering. */
#define DL_FC       0x10
#define DL_ATM      0x11
#define DL_IPATM    0x12
#define DL_X25      0x13
#define DL_ISDN     0x14
#define DL_HIPPI    0x15
#define DL_100VG    0x16
#define DL_100VGTPR 0x17
#define DL_ETH_CSMA 0x18
#define DL_100BT    0x19

/* Provider states (dl_current_state). */
#define DL_UNBOUND            0x00
#define DL_BIND_PENDING       0x01
#define DL_UNBIND_PENDING     0x02
#define DL_IDLE               0x03
/* The state numbers do not follow the life of a stream. A style 2 stream goes from DL_UNATTACHED
   (4) through attach to DL_UNBOUND (0) and through bind to DL_IDLE (3), so compare states for
   equality, not with < or >. A zeroed state field reads as DL_UNBOUND, which for a style 2
   provider already means attached. */
#define DL_UNATTACHED         0x04
#define DL_ATTACH_PENDING     0x05
#define DL_DETACH_PENDING     0x06
#define DL_UDQOS_PENDING      0x07
#define DL_OUTCON_PENDING     0x08
#define DL_INCON_PENDING      0x09
#define DL_CONN_RES_PENDING   0x0a
#define DL_DATAXFER           0x0b
#define DL_USER_RESET_PENDING 0x0c
#define DL_PROV_RESET_PENDING 0x0d
#define DL_RESET_RES_PENDING  0x0e
#define DL_DISCON8_PENDING    0x0f
#define DL_DISCON9_PENDING    0x10
#define DL_DISCON11_PENDING   0x11
#define DL_DISCON12_PENDING   0x12
#define DL_DISCON13_PENDING   0x13
#define DL_SUBS_BIND_PND      0x14

/* Service modes. */
#define DL_CODLS  0x01 /* connection-oriented */
/* The modes are bits because a provider may offer several in its DL_INFO_ACK: 0x03 means both
   connection-oriented and connectionless. Test them with &. A bind request names the one mode the
   stream will use. */
#define DL_CLDLS  0x02 /* connectionless */
#define DL_ACLDLS 0x04 /* acknowledged connectionless */

/* Provider styles. */
#define DL_STYLE1 0x0500 /* PPA implicit in the open */
/* A style 2 stream belongs to no device until the attach succeeds, so the attach must come before
   the bind. */
#define DL_STYLE2 0x0501 /* PPA chosen by DL_ATTACH_REQ */

/* Promiscuous levels. */
#define DL_PROMISC_PHYS  0x01
#define DL_PROMISC_SAP   0x02
/* These are levels, not bits: DL_PROMISC_MULTI is 3, yet it does not mean PHYS and SAP together.
   Compare with ==, since a test such as level & DL_PROMISC_PHYS would also match MULTI. */
#define DL_PROMISC_MULTI 0x03

/* Address types of DL_PHYS_ADDR_REQ, and dl_data of DL_NOTE_PHYS_ADDR. */
#define DL_FACT_PHYS_ADDR 0x01
/* The factory address is the one the hardware came with; the current one is in use now and can
   differ after a DL_SET_PHYS_ADDR_REQ. */
#define DL_CURR_PHYS_ADDR 0x02

/* dl_xidtest_flg */
#define DL_AUTO_XID  0x01
/* These two are bits and may be combined (0x03) to have the provider answer both XID and TEST
   frames itself, without passing them to the user. */
#define DL_AUTO_TEST 0x02

/* dl_subs_bind_class */
#define DL_PEER_BIND         0x01
#define DL_HIERARCHICAL_BIND 0x02

/* XID/TEST dl_flag */
#define DL_POLL_FINAL 0x01

/* Originators and reasons of disconnects and resets. */
#define DL_PROVIDER                      0x0700
#define DL_USER                          0x0701
/* The high byte separates the families: 0x07 for who started it, 0x08 for connect and disconnect
   reasons, 0x09 for reset reasons. */
#define DL_CONREJ_DEST_UNKNOWN           0x0800
#define DL_CONREJ_DEST_UNREACH_PERMANENT 0x0801
#define DL_CONREJ_DEST_UNREACH_TRANSIENT 0x0802
#define DL_CONREJ_QOS_UNAVAIL_PERMANENT  0x0803
#define DL_CONREJ_QOS_UNAVAIL_TRANSIENT  0x0804
#define DL_CONREJ_PERMANENT_COND         0x0805
#define DL_CONREJ_TRANSIENT_COND         0x0806
#define DL_DISC_ABNORMAL_CONDITION       0x0807
#define DL_DISC_NORMAL_CONDITION         0x0808
#define DL_DISC_PERMANENT_CONDITION      0x0809
#define DL_DISC_TRANSIENT_CONDITION      0x080a
#define DL_DISC_UNSPECIFIED              0x080b
#define DL_RESET_FLOW_CONTROL            0x0900
#define DL_RESET_LINK_ERROR              0x0901
#define DL_RESET_RESYNCH                 0x0902

/* Acknowledged connectionless service classes and status. */
#define DL_RQST_RSP   0x01
#define DL_RQST_NORSP 0x02
/* A status word holds two results: the low four bits tell how the command fared and the high four
   how the response did. For 0x55, the command mask gives 0x05 (DL_CMD_UE) and the response mask
   gives 0x50 (DL_RSP_UE). Mask before comparing, because both halves use 0 for OK. */
#define DL_CMD_MASK   0x0f
#define DL_CMD_OK     0x00
#define DL_CMD_RS     0x01
#define DL_CMD_UE     0x05
#define DL_CMD_PE     0x06
#define DL_CMD_IP     0x07
#define DL_CMD_UN     0x09
#define DL_CMD_IT     0x0f
#define DL_RSP_MASK   0xf0
#define DL_RSP_OK     0x00
#define DL_RSP_RS     0x10
#define DL_RSP_NE     0x30
#define DL_RSP_NR     0x40
#define DL_RSP_UE     0x50
#define DL_RSP_IP     0x70
#define DL_RSP_UN     0x90
#define DL_RSP_IT     0xf0

/* Quality of service. */
#define DL_QOS_CO_RANGE1 0x0101
/* The value goes in dl_qos_type, the first word of a QoS record, and tells the reader which of the
   four layouts follows. CO is for connection-oriented service and CL for connectionless; RANGE
   layouts carry pairs of bounds, SEL layouts carry single chosen values. */
#define DL_QOS_CO_SEL1   0x0102
#define DL_QOS_CL_RANGE1 0x0103
#define DL_QOS_CL_SEL1   0x0104
#define DL_NONE          0x0b01
#define DL_MONITOR       0x0b02
#define DL_MAXIMUM       0x0b03
/* The two markers are negative so that they cannot be mistaken for a real quantity; this is why
   the QoS parameters are t_scalar_t, which is signed. Read through an unsigned type, -1 would look
   like 0xffffffff. */
#define DL_UNKNOWN       (-1)
#define DL_QOS_DONT_CARE (-2)

typedef struct {
    t_scalar_t dl_min;
    t_scalar_t dl_max;
} dl_priority_t;
/* A wanted value and the worst one still acceptable. For throughput the accepted value is the
   lower of the two, for transit delay the higher. Both names are the same C type, so the compiler
   will not notice one being used for the other. */
typedef struct {
    t_scalar_t dl_target_value;
    t_scalar_t dl_accept_value;
} dl_through_t, dl_transdelay_t;
typedef struct {
    t_scalar_t dl_min;
    t_scalar_t dl_max;
} dl_protect_t;
typedef struct {
    t_scalar_t dl_disc_prob;
    t_scalar_t dl_reset_prob;
} dl_resilience_t;

/* With its nested pairs this record takes 64 bytes: one word of type, four pairs for throughput
   and delay, two pairs for priority and protection, one word of residual error and a final pair
   for resilience. The receive and transmit directions are described separately. */
typedef struct {
    t_uscalar_t dl_qos_type;
    dl_through_t dl_rcv_throughput;
    dl_transdelay_t dl_rcv_trans_delay;
    dl_through_t dl_xmt_throughput;
    dl_transdelay_t dl_xmt_trans_delay;
    dl_priority_t dl_priority;
    dl_protect_t dl_protection;
    t_scalar_t dl_residual_error;
    dl_resilience_t dl_resilience;
} dl_qos_co_range1_t;
/* The selected form of the record above: each range shrinks to one word, which brings it down to
   40 bytes. Resilience stays a pair because it holds two different probabilities, not two bounds. */
typedef struct {
    t_uscalar_t dl_qos_type;
    t_scalar_t dl_rcv_throughput;
    t_scalar_t dl_rcv_trans_delay;
    t_scalar_t dl_xmt_throughput;
    t_scalar_t dl_xmt_trans_delay;
    t_scalar_t dl_priority;
    t_scalar_t dl_protection;
    t_scalar_t dl_residual_error;
    dl_resilience_t dl_resilience;
} dl_qos_co_sel1_t;
/* Connectionless service has no connection to reset or drop and no negotiated throughput, so those
   fields are absent and one transit delay covers both directions. The record is 32 bytes; the
   selected form below is 20. */
typedef struct {
    t_uscalar_t dl_qos_type;
    dl_transdelay_t dl_trans_delay;
    dl_priority_t dl_priority;
    dl_protect_t dl_protection;
    t_scalar_t dl_residual_error;
} dl_qos_cl_range1_t;
typedef struct {
    t_uscalar_t dl_qos_type;
    t_scalar_t dl_trans_delay;
    t_scalar_t dl_priority;
    t_scalar_t dl_protection;
    t_scalar_t dl_residual_error;
} dl_qos_cl_sel1_t;

/* Local management primitives. */
typedef struct {
    t_uscalar_t dl_primitive;
} dl_info_req_t;
/* Answer to DL_INFO_REQ, which may be sent in any stable state. Up to four variable parts can
   follow the 76 fixed bytes: the address, the QoS values, the QoS ranges and the broadcast
   address. Each has its own length, and a length of 0 means that the part is absent and its offset
   must not be used. */
typedef struct {
    t_uscalar_t dl_primitive;
    t_uscalar_t dl_max_sdu;
    t_uscalar_t dl_min_sdu;
    /* Length of the whole DLSAP address, physical address and SAP together. Its offset comes much
       later in the record, in dl_addr_offset, not in the next word. */
    t_uscalar_t dl_addr_length;
    t_uscalar_t dl_mac_type;
    t_uscalar_t dl_reserved;
    t_uscalar_t dl_current_state;
    /* Signed because the sign gives the order of the parts: positive means the SAP comes before
       the physical address, negative means it comes after. With dl_addr_length 8 and dl_sap_length
       -2, the first 6 bytes are the physical address and the last 2 the SAP. Take the absolute
       value before using it as a size. */
    t_scalar_t dl_sap_length;
    t_uscalar_t dl_service_mode;
    /* The current or default QoS values; the next pair, dl_qos_range_length and
       dl_qos_range_offset, locates the ranges the provider can support. */
    t_uscalar_t dl_qos_length;
    t_uscalar_t dl_qos_offset;
    t_uscalar_t dl_qos_range_length;
    t_uscalar_t dl_qos_range_offset;
    t_uscalar_t dl_provider_style;
    t_uscalar_t dl_addr_offset;
    t_uscalar_t dl_version;
    t_uscalar_t dl_brdcst_addr_length;
    t_uscalar_t dl_brdcst_addr_offset;
    t_uscalar_t dl_growth;
} dl_info_ack_t;
typedef struct {
    t_uscalar_t dl_primitive;
    t_uscalar_t dl_ppa;
} dl_attach_req_t;
typedef struct {
    t_uscalar_t dl_primitive;
} dl_detach_req_t;
typedef struct {
    t_uscalar_t dl_primitive;
    t_uscalar_t dl_sap;
    /* How many connect indications may be outstanding on a listening stream; 0 for a stream that
       does not listen, which includes connectionless use. */
    t_uscalar_t dl_max_conind;
    /* This field and dl_conn_mgmt are 16 bits each and share the fourth word, at byte offsets 12
       and 14. Widening either to a full word would move dl_xidtest_flg and break the 20-byte
       layout. */
    ushort_t dl_service_mode;
    ushort_t dl_conn_mgmt;
    t_uscalar_t dl_xidtest_flg;
} dl_bind_req_t;
/* The address located by this record is the full one the stream is now bound to. Users should take
   the SAP and address from here instead of assuming that they equal what was requested. */
typedef struct {
    t_uscalar_t dl_primitive;
    t_uscalar_t dl_sap;
    t_uscalar_t dl_addr_length;
    t_uscalar_t dl_addr_offset;
    t_uscalar_t dl_max_conind;
    t_uscalar_t dl_xidtest_flg;
} dl_bind_ack_t;
/* In the subsequent-bind records the offset comes before the length, the reverse of the address
   pairs elsewhere. Code that fills both kinds must go by member name, not by position. */
typedef struct {
    t_uscalar_t dl_primitive;
    t_uscalar_t dl_subs_sap_offset;
    t_uscalar_t dl_subs_sap_length;
    t_uscalar_t dl_subs_bind_class;
} dl_subs_bind_req_t;
typedef struct {
    t_uscalar_t dl_primitive;
    t_uscalar_t dl_subs_sap_offset;
    t_uscalar_t dl_subs_sap_length;
} dl_subs_bind_ack_t;
typedef struct {
    t_uscalar_t dl_primitive;
    t_uscalar_t dl_subs_sap_offset;
    t_uscalar_t dl_subs_sap_length;
} dl_subs_unbind_req_t;
typedef struct {
    t_uscalar_t dl_primitive;
} dl_unbind_req_t;
/* dl_correct_primitive repeats the number of the request that succeeded, so a user waiting on a
   bind or attach sequence can match the answer to its step. */
typedef struct {
    t_uscalar_t dl_primitive;
    t_uscalar_t dl_correct_primitive;
} dl_ok_ack_t;
typedef struct {
    t_uscalar_t dl_primitive;
    t_uscalar_t dl_error_primitive;
    t_uscalar_t dl_errno;
    /* Meaningful when dl_errno is DL_SYSERR; for the other DLPI errors it carries no system error
       and is conventionally 0. */
    t_uscalar_t dl_unix_errno;
} dl_error_ack_t;
/* The multicast address follows the fixed part. For a 6-byte Ethernet address placed directly
   after it, dl_addr_offset is 12 and the message is 18 bytes long. A provider has to check offset
   plus length against the message size before reading it. */
typedef struct {
    t_uscalar_t dl_primitive;
    t_uscalar_t dl_addr_length;
    t_uscalar_t dl_addr_offset;
} dl_enabmulti_req_t;
typedef struct {
    t_uscalar_t dl_primitive;
    t_uscalar_t dl_addr_length;
    t_uscalar_t dl_addr_offset;
} dl_disabmulti_req_t;
typedef struct {
    t_uscalar_t dl_primitive;
    t_uscalar_t dl_level;
} dl_promiscon_req_t;
/* Must name a level that was switched on before on the same stream; each level is turned off on
   its own. */
typedef struct {
    t_uscalar_t dl_primitive;
    t_uscalar_t dl_level;
} dl_promiscoff_req_t;
typedef struct {
    t_uscalar_t dl_primitive;
    t_uscalar_t dl_addr_type;
} dl_phys_addr_req_t;
typedef struct {
    t_uscalar_t dl_primitive;
    t_uscalar_t dl_addr_length;
    t_uscalar_t dl_addr_offset;
} dl_phys_addr_ack_t;
typedef struct {
    t_uscalar_t dl_primitive;
    t_uscalar_t dl_addr_length;
    t_uscalar_t dl_addr_offset;
} dl_set_phys_addr_req_t;
typedef struct {
    t_uscalar_t dl_primitive;
} dl_get_statistics_req_t;
/* The layout of the statistics is left to the provider; this record just says where they are and
   how long. */
typedef struct {
    t_uscalar_t dl_primitive;
    t_uscalar_t dl_stat_length;
    t_uscalar_t dl_stat_offset;
} dl_get_statistics_ack_t;

/* Connectionless data transfer. */
typedef struct {
    t_uscalar_t dl_primitive;
    t_uscalar_t dl_dest_addr_length;
    t_uscalar_t dl_dest_addr_offset;
    /* A pair of bounds, so it takes two words and makes the fixed part 20 bytes. The acknowledged
       service below uses a single word for its priority. */
    dl_priority_t dl_priority;
} dl_unitdata_req_t;
/* Carries both addresses after 24 fixed bytes. With two 8-byte addresses packed in order, the
   destination is at offset 24, the source at 32, and the message is 40 bytes long. The payload
   travels in the data blocks linked behind and is not counted here. */
typedef struct {
    t_uscalar_t dl_primitive;
    t_uscalar_t dl_dest_addr_length;
    t_uscalar_t dl_dest_addr_offset;
    t_uscalar_t dl_src_addr_length;
    t_uscalar_t dl_src_addr_offset;
    /* Nonzero when the frame was sent to a multicast or broadcast address, zero when it was sent
       to this station's own. */
    t_uscalar_t dl_group_address;
} dl_unitdata_ind_t;
typedef struct {
    t_uscalar_t dl_primitive;
    t_uscalar_t dl_dest_addr_length;
    t_uscalar_t dl_dest_addr_offset;
    /* The two error words stand in the opposite order to dl_error_ack_t: here the system error
       comes first, at offset 12, and the DLPI error second, at 16. Copying them as a block from
       one record to the other would swap their meaning. */
    t_uscalar_t dl_unix_errno;
    t_uscalar_t dl_errno;
} dl_uderror_ind_t;
/* Locates a QoS record of the DL_QOS_CL_SEL1 layout, which then applies to later datagrams on the
   stream. */
typedef struct {
    t_uscalar_t dl_primitive;
    t_uscalar_t dl_qos_length;
    t_uscalar_t dl_qos_offset;
} dl_udqos_req_t;

/* Connection-mode service. */
typedef struct {
    t_uscalar_t dl_primitive;
    t_uscalar_t dl_dest_addr_length;
    t_uscalar_t dl_dest_addr_offset;
    t_uscalar_t dl_qos_length;
    t_uscalar_t dl_qos_offset;
    t_uscalar_t dl_growth;
} dl_connect_req_t;
typedef struct {
    t_uscalar_t dl_primitive;
    /* Identifies this incoming call while it waits for an answer. The user returns it in
       DL_CONNECT_RES to accept or in DL_DISCONNECT_REQ to refuse, which is how several pending
       calls are kept apart. */
    t_uscalar_t dl_correlation;
    t_uscalar_t dl_called_addr_length;
    t_uscalar_t dl_called_addr_offset;
    t_uscalar_t dl_calling_addr_length;
    t_uscalar_t dl_calling_addr_offset;
    t_uscalar_t dl_qos_length;
    t_uscalar_t dl_qos_offset;
    t_uscalar_t dl_growth;
} dl_connect_ind_t;
typedef struct {
    t_uscalar_t dl_primitive;
    t_uscalar_t dl_correlation;
    /* Names the stream that takes over the connection, by the token that stream got from
       DL_TOKEN_ACK; 0 means the listening stream accepts the call itself. */
    t_uscalar_t dl_resp_token;
    t_uscalar_t dl_qos_length;
    t_uscalar_t dl_qos_offset;
    t_uscalar_t dl_growth;
} dl_connect_res_t;
typedef struct {
    t_uscalar_t dl_primitive;
    t_uscalar_t dl_resp_addr_length;
    t_uscalar_t dl_resp_addr_offset;
    t_uscalar_t dl_qos_length;
    t_uscalar_t dl_qos_offset;
    t_uscalar_t dl_growth;
} dl_connect_con_t;
typedef struct {
    t_uscalar_t dl_primitive;
} dl_token_req_t;
typedef struct {
    t_uscalar_t dl_primitive;
    t_uscalar_t dl_token;
} dl_token_ack_t;
typedef struct {
    t_uscalar_t dl_primitive;
    t_uscalar_t dl_reason;
    /* Nonzero refuses the pending connect indication with that number; 0 applies to the stream's
       own connection or connection attempt. */
    t_uscalar_t dl_correlation;
} dl_disconnect_req_t;
typedef struct {
    t_uscalar_t dl_primitive;
    t_uscalar_t dl_originator;
    t_uscalar_t dl_reason;
    t_uscalar_t dl_correlation;
} dl_disconnect_ind_t;
typedef struct {
    t_uscalar_t dl_primitive;
} dl_reset_req_t;
typedef struct {
    t_uscalar_t dl_primitive;
    t_uscalar_t dl_originator;
    t_uscalar_t dl_reason;
} dl_reset_ind_t;
/* The user's answer to a DL_RESET_IND. A reset that the user itself asked for is completed by
   DL_RESET_CON instead. */
typedef struct {
    t_uscalar_t dl_primitive;
} dl_reset_res_t;
typedef struct {
    t_uscalar_t dl_primitive;
} dl_reset_con_t;

/* Acknowledged connectionless service. */
typedef struct {
    t_uscalar_t dl_primitive;
    /* Chosen by the user and handed back in the matching status indication, so that replies can be
       paired with requests. It occupies the second word, which moves the address fields one word
       further than in dl_unitdata_req_t. */
    t_uscalar_t dl_correlation;
    t_uscalar_t dl_dest_addr_length;
    t_uscalar_t dl_dest_addr_offset;
    t_uscalar_t dl_src_addr_length;
    t_uscalar_t dl_src_addr_offset;
    t_uscalar_t dl_priority;
    t_uscalar_t dl_service_class;
} dl_data_ack_req_t;
typedef struct {
    t_uscalar_t dl_primitive;
    t_uscalar_t dl_dest_addr_length;
    t_uscalar_t dl_dest_addr_offset;
    t_uscalar_t dl_src_addr_length;
    t_uscalar_t dl_src_addr_offset;
    t_uscalar_t dl_priority;
    t_uscalar_t dl_service_class;
} dl_data_ack_ind_t;
typedef struct {
    t_uscalar_t dl_primitive;
    t_uscalar_t dl_correlation;
    /* Holds a command result and a response result together; split it with DL_CMD_MASK and
       DL_RSP_MASK. */
    t_uscalar_t dl_status;
} dl_data_ack_status_ind_t;
typedef struct {
    t_uscalar_t dl_primitive;
    t_uscalar_t dl_correlation;
    t_uscalar_t dl_dest_addr_length;
    t_uscalar_t dl_dest_addr_offset;
    t_uscalar_t dl_src_addr_length;
    t_uscalar_t dl_src_addr_offset;
    t_uscalar_t dl_priority;
    t_uscalar_t dl_service_class;
} dl_reply_req_t;
typedef struct {
    t_uscalar_t dl_primitive;
    t_uscalar_t dl_dest_addr_length;
    t_uscalar_t dl_dest_addr_offset;
    t_uscalar_t dl_src_addr_length;
    t_uscalar_t dl_src_addr_offset;
    t_uscalar_t dl_priority;
    t_uscalar_t dl_service_class;
} dl_reply_ind_t;
typedef struct {
    t_uscalar_t dl_primitive;
    t_uscalar_t dl_correlation;
    t_uscalar_t dl_status;
} dl_reply_status_ind_t;
/* Leaves data with the provider to be returned when a remote station asks for it with a reply
   request, so it has a source address but no destination. */
typedef struct {
    t_uscalar_t dl_primitive;
    t_uscalar_t dl_correlation;
    t_uscalar_t dl_src_addr_length;
    t_uscalar_t dl_src_addr_offset;
} dl_reply_update_req_t;
typedef struct {
    t_uscalar_t dl_primitive;
    t_uscalar_t dl_correlation;
    t_uscalar_t dl_status;
} dl_reply_update_status_ind_t;

/* XID and TEST. */
typedef struct {
    t_uscalar_t dl_primitive;
    t_uscalar_t dl_flag;
    t_uscalar_t dl_dest_addr_length;
    t_uscalar_t dl_dest_addr_offset;
} dl_xid_req_t, dl_test_req_t;
typedef struct {
    t_uscalar_t dl_primitive;
    t_uscalar_t dl_flag;
    t_uscalar_t dl_dest_addr_length;
    t_uscalar_t dl_dest_addr_offset;
    t_uscalar_t dl_src_addr_length;
    t_uscalar_t dl_src_addr_offset;
} dl_xid_ind_t, dl_xid_con_t, dl_test_ind_t, dl_test_con_t;
typedef struct {
    t_uscalar_t dl_primitive;
    t_uscalar_t dl_flag;
} dl_xid_res_t, dl_test_res_t;

/* Notification extension. */
typedef struct {
    t_uscalar_t dl_primitive;  /* DL_NOTIFY_REQ */
    /* A set of bits. The acknowledgement returns the set the provider supports, so a user should
       wait only for events present in both words. */
    uint32_t dl_notifications; /* DL_NOTE_* wanted */
    t_uscalar_t dl_timelimit;
} dl_notify_req_t;
typedef struct {
    t_uscalar_t dl_primitive;  /* DL_NOTIFY_ACK */
    uint32_t dl_notifications; /* DL_NOTE_* the provider supports */
} dl_notify_ack_t;
typedef struct {
    t_uscalar_t dl_primitive;   /* DL_NOTIFY_IND */
    /* One event per message, unlike the masks above; two changes at once produce two indications. */
    uint32_t dl_notification;   /* one DL_NOTE_* */
    t_uscalar_t dl_data;        /* speed, SDU size, or DL_CURR_PHYS_ADDR */
    t_uscalar_t dl_addr_length; /* DL_NOTE_PHYS_ADDR: the address */
    t_uscalar_t dl_addr_offset;
} dl_notify_ind_t;

/* An overlay for reading the first word before the kind of message is known. Its size is that of
   the largest member, the 76-byte dl_info_ack_t, while a detach request is just 4 bytes. Check the
   message length against the size of the primitive found, not against sizeof(union DL_primitives),
   and make sure of the first 4 bytes before reading dl_primitive. */
union DL_primitives {
    t_uscalar_t dl_primitive;
    dl_info_req_t info_req;
    dl_info_ack_t info_ack;
    dl_attach_req_t attach_req;
    dl_detach_req_t detach_req;
    dl_bind_req_t bind_req;
    dl_bind_ack_t bind_ack;
    dl_unbind_req_t unbind_req;
    dl_subs_bind_req_t subs_bind_req;
    dl_subs_bind_ack_t subs_bind_ack;
    dl_subs_unbind_req_t subs_unbind_req;
    dl_ok_ack_t ok_ack;
    dl_error_ack_t error_ack;
    dl_connect_req_t connect_req;
    dl_connect_ind_t connect_ind;
    dl_connect_res_t connect_res;
    dl_connect_con_t connect_con;
    dl_token_req_t token_req;
    dl_token_ack_t token_ack;
    dl_disconnect_req_t disconnect_req;
    dl_disconnect_ind_t disconnect_ind;
    dl_reset_req_t reset_req;
    dl_reset_ind_t reset_ind;
    dl_reset_res_t reset_res;
    dl_reset_con_t reset_con;
    dl_unitdata_req_t unitdata_req;
    dl_unitdata_ind_t unitdata_ind;
    dl_uderror_ind_t uderror_ind;
    dl_udqos_req_t udqos_req;
    dl_enabmulti_req_t enabmulti_req;
    dl_disabmulti_req_t disabmulti_req;
    dl_promiscon_req_t promiscon_req;
    dl_promiscoff_req_t promiscoff_req;
    dl_phys_addr_req_t physaddr_req;
    dl_phys_addr_ack_t physaddr_ack;
    dl_set_phys_addr_req_t set_physaddr_req;
    dl_get_statistics_req_t get_statistics_req;
    dl_get_statistics_ack_t get_statistics_ack;
    dl_notify_req_t notify_req;
    dl_notify_ack_t notify_ack;
    dl_notify_ind_t notify_ind;
    dl_data_ack_req_t data_ack_req;
    dl_data_ack_ind_t data_ack_ind;
    dl_data_ack_status_ind_t data_ack_status_ind;
    dl_reply_req_t reply_req;
    dl_reply_ind_t reply_ind;
    dl_reply_status_ind_t reply_status_ind;
    dl_reply_update_req_t reply_update_req;
    dl_reply_update_status_ind_t reply_update_status_ind;
    dl_xid_req_t xid_req;
    dl_xid_ind_t xid_ind;
    dl_xid_res_t xid_res;
    dl_xid_con_t xid_con;
    dl_test_req_t test_req;
    dl_test_ind_t test_ind;
    dl_test_res_t test_res;
    dl_test_con_t test_con;
};

/* The sizes cover the fixed part alone. A sender adds the variable parts when allocating: a
   DL_UNITDATA_REQ with an 8-byte address needs 20 + 8 = 28 bytes. The values are of type size_t,
   so a negative signed length compared with them would turn into a huge number. */
#define DL_INFO_REQ_SIZE                sizeof(dl_info_req_t)
#define DL_INFO_ACK_SIZE                sizeof(dl_info_ack_t)
#define DL_ATTACH_REQ_SIZE              sizeof(dl_attach_req_t)
#define DL_DETACH_REQ_SIZE              sizeof(dl_detach_req_t)
#define DL_BIND_REQ_SIZE                sizeof(dl_bind_req_t)
#define DL_BIND_ACK_SIZE                sizeof(dl_bind_ack_t)
#define DL_UNBIND_REQ_SIZE              sizeof(dl_unbind_req_t)
#define DL_SUBS_BIND_REQ_SIZE           sizeof(dl_subs_bind_req_t)
#define DL_SUBS_BIND_ACK_SIZE           sizeof(dl_subs_bind_ack_t)
#define DL_SUBS_UNBIND_REQ_SIZE         sizeof(dl_subs_unbind_req_t)
#define DL_OK_ACK_SIZE                  sizeof(dl_ok_ack_t)
#define DL_ERROR_ACK_SIZE               sizeof(dl_error_ack_t)
#define DL_CONNECT_REQ_SIZE             sizeof(dl_connect_req_t)
#define DL_CONNECT_IND_SIZE             sizeof(dl_connect_ind_t)
#define DL_CONNECT_RES_SIZE             sizeof(dl_connect_res_t)
#define DL_CONNECT_CON_SIZE             sizeof(dl_connect_con_t)
#define DL_TOKEN_REQ_SIZE               sizeof(dl_token_req_t)
#define DL_TOKEN_ACK_SIZE               sizeof(dl_token_ack_t)
#define DL_DISCONNECT_REQ_SIZE          sizeof(dl_disconnect_req_t)
#define DL_DISCONNECT_IND_SIZE          sizeof(dl_disconnect_ind_t)
#define DL_RESET_REQ_SIZE               sizeof(dl_reset_req_t)
#define DL_RESET_IND_SIZE               sizeof(dl_reset_ind_t)
#define DL_RESET_RES_SIZE               sizeof(dl_reset_res_t)
#define DL_RESET_CON_SIZE               sizeof(dl_reset_con_t)
#define DL_UNITDATA_REQ_SIZE            sizeof(dl_unitdata_req_t)
#define DL_UNITDATA_IND_SIZE            sizeof(dl_unitdata_ind_t)
#define DL_UDERROR_IND_SIZE             sizeof(dl_uderror_ind_t)
#define DL_UDQOS_REQ_SIZE               sizeof(dl_udqos_req_t)
#define DL_ENABMULTI_REQ_SIZE           sizeof(dl_enabmulti_req_t)
#define DL_DISABMULTI_REQ_SIZE          sizeof(dl_disabmulti_req_t)
#define DL_PROMISCON_REQ_SIZE           sizeof(dl_promiscon_req_t)
#define DL_PROMISCOFF_REQ_SIZE          sizeof(dl_promiscoff_req_t)
#define DL_PHYS_ADDR_REQ_SIZE           sizeof(dl_phys_addr_req_t)
#define DL_PHYS_ADDR_ACK_SIZE           sizeof(dl_phys_addr_ack_t)
#define DL_SET_PHYS_ADDR_REQ_SIZE       sizeof(dl_set_phys_addr_req_t)
#define DL_GET_STATISTICS_REQ_SIZE      sizeof(dl_get_statistics_req_t)
#define DL_GET_STATISTICS_ACK_SIZE      sizeof(dl_get_statistics_ack_t)
#define DL_NOTIFY_REQ_SIZE              sizeof(dl_notify_req_t)
#define DL_NOTIFY_ACK_SIZE              sizeof(dl_notify_ack_t)
#define DL_NOTIFY_IND_SIZE              sizeof(dl_notify_ind_t)
#define DL_DATA_ACK_REQ_SIZE            sizeof(dl_data_ack_req_t)
#define DL_DATA_ACK_IND_SIZE            sizeof(dl_data_ack_ind_t)
#define DL_DATA_ACK_STATUS_IND_SIZE     sizeof(dl_data_ack_status_ind_t)
#define DL_REPLY_REQ_SIZE               sizeof(dl_reply_req_t)
#define DL_REPLY_IND_SIZE               sizeof(dl_reply_ind_t)
#define DL_REPLY_STATUS_IND_SIZE        sizeof(dl_reply_status_ind_t)
#define DL_REPLY_UPDATE_REQ_SIZE        sizeof(dl_reply_update_req_t)
#define DL_REPLY_UPDATE_STATUS_IND_SIZE sizeof(dl_reply_update_status_ind_t)
#define DL_XID_REQ_SIZE                 sizeof(dl_xid_req_t)
#define DL_XID_IND_SIZE                 sizeof(dl_xid_ind_t)
#define DL_XID_RES_SIZE                 sizeof(dl_xid_res_t)
#define DL_XID_CON_SIZE                 sizeof(dl_xid_con_t)
#define DL_TEST_REQ_SIZE                sizeof(dl_test_req_t)
#define DL_TEST_IND_SIZE                sizeof(dl_test_ind_t)
#define DL_TEST_RES_SIZE                sizeof(dl_test_res_t)
#define DL_TEST_CON_SIZE                sizeof(dl_test_con_t)

/* The layouts are the standard's, word for word. */
static_assert(sizeof(dl_info_ack_t) == 76);
/* A size check would miss two fields of equal width that were swapped, so some inner offsets are
   pinned as well. Thirteen words precede dl_provider_style, giving 13 * 4 = 52, and seventeen
   precede dl_brdcst_addr_offset, giving 68. */
static_assert(offsetof(dl_info_ack_t, dl_provider_style) == 52);
static_assert(offsetof(dl_info_ack_t, dl_brdcst_addr_offset) == 68);
/* Three words give offset 12 for the first 16-bit field; the two halves fill the fourth word and
   dl_xidtest_flg the fifth, for 20 bytes in all. */
static_assert(sizeof(dl_bind_req_t) == 20 && offsetof(dl_bind_req_t, dl_service_mode) == 12);
static_assert(offsetof(dl_bind_req_t, dl_conn_mgmt) == 14);
static_assert(sizeof(dl_bind_ack_t) == 24);
static_assert(sizeof(dl_ok_ack_t) == 8 && sizeof(dl_error_ack_t) == 16);
static_assert(sizeof(dl_unitdata_req_t) == 20 && offsetof(dl_unitdata_req_t, dl_priority) == 12);
static_assert(sizeof(dl_unitdata_ind_t) == 24);
static_assert(sizeof(dl_enabmulti_req_t) == 12 && sizeof(dl_set_phys_addr_req_t) == 12);
static_assert(sizeof(dl_phys_addr_ack_t) == 12 && sizeof(dl_attach_req_t) == 8);
static_assert(sizeof(dl_notify_req_t) == 12 && sizeof(dl_notify_ack_t) == 8);
/* The address offset is the fifth and last word, so an address placed right behind the record
   starts at byte 20. */
static_assert(sizeof(dl_notify_ind_t) == 20 && offsetof(dl_notify_ind_t, dl_addr_offset) == 16);

#endif /* _SYS_DLPI_H */
