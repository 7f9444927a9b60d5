/*
 * lwtraffic: frames of many flows sent through one NIC's DLPI stream of an
 * emulated machine, and counted on the stream of a NIC of another one.
 *
 *   frame.cc   the frame of a flow: IPv4, UDP and lwtraffic's own header
 *   dl.cc      the DLPI stream: open, attach, bind, multicast, send, receive
 *   count.cc   what arrived, per flow and per arriving link, and the reports
 *   lwtraffic.cc  the command line, the sender and the receiver
 */
#ifndef LWTRAFFIC_H
#define LWTRAFFIC_H

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

enum {
    LWT_MAXFLOWS = 64,
    LWT_ETHER_HDR = 14, /* the driver's Ethernet header in front of what DLPI carries */
    LWT_SAP = 0x0800,
    LWT_UDP_PORT = 7077,   /* the destination port of every flow */
    LWT_SPORT_BASE = 49152 /* the source port of flow i is LWT_SPORT_BASE + i */
};

/* One flow: its destination MAC address and its IPv4 addresses (host byte order). */
struct lwt_flow {
    uint8_t f_mac[6];
    uint32_t f_src;
    uint32_t f_dst;
};

/*
 * frame.cc.  What DLPI carries after the Ethernet header: an IPv4 header, a
 * UDP header and lwtraffic's header; an end frame adds the sent count of
 * every flow of the run.
 */
/* A stop frame ends a receiver at once, whatever run it belongs to (lwtraffic stop). */
enum lwt_kind { LWT_DATA = 1, LWT_END = 2, LWT_STOP = 3 };

struct lwt_hdr {
    uint32_t h_run;    /* the sender's run: frames of another run are not counted */
    uint16_t h_flow;   /* flow index */
    uint16_t h_nflows; /* flows of the run */
    uint8_t h_kind;    /* lwt_kind */
    uint32_t h_seq;    /* data: frame number within the flow, from 0 */
    uint32_t h_src;    /* the IPv4 addresses of the packet */
    uint32_t h_dst;
    const uint8_t *h_sent; /* end: h_nflows sent counts (lwt_end_sent reads them) */
};

/* The smallest packet (data frame without padding); the frame is this plus the Ethernet header. */
size_t lwt_min_packet(void);
/* The size of an end frame's packet for nflows flows. */
size_t lwt_end_packet(uint16_t nflows);
/*
 * Writes one packet of len bytes (at least lwt_min_packet(); an end frame
 * lwt_end_packet()) into buf, zero-filled first.  sent: the end frame's counts.
 */
void lwt_build(uint8_t *buf, size_t len, const lwt_flow *f, uint32_t run, uint16_t flow,
               uint16_t nflows, lwt_kind kind, uint32_t seq, const uint32_t *sent);
/* Reads a received packet: 0 and *h, or -1 when it is not one of lwtraffic's. */
int lwt_parse(const uint8_t *buf, size_t len, lwt_hdr *h);
uint32_t lwt_end_sent(const lwt_hdr *h, uint16_t flow);

/* dl.cc: a DLPI stream of the machine. */
struct lwt_dl {
    int d_fd;
    std::string d_driver; /* "znd" */
    int d_ppa;
    uint8_t d_mac[6]; /* the stream's address (DL_INFO_ACK) */
    uint32_t d_max_sdu;
};
/* Splits "znd0" into driver and instance; false when it is not such a name. */
bool lwt_nic_name(const std::string &nic, std::string *driver, int *ppa);
/*
 * Opens the NIC's stream (its own node, or the driver's node and
 * DL_ATTACH_REQ), binds it to sap and reads its address.  0, or an errno
 * with *why saying which step failed.
 */
int lwt_dl_open(const std::string &nic, uint32_t sap, lwt_dl *dl, std::string *why);
int lwt_dl_enabmulti(lwt_dl *dl, const uint8_t mac[6], std::string *why);
/* Asks the driver to name the arriving link of each frame (ZND_IOC_RXLINK). */
int lwt_dl_rxlink(lwt_dl *dl);
/*
 * Frames go in batches of up to LWT_BATCH, each batch one call of the
 * machine: lwt_dl_send queues a frame (sending the batch once it is full),
 * lwt_dl_flush sends what is queued.  0, or the errno of the frame that failed.
 */
enum { LWT_BATCH = 64 };
int lwt_dl_send(lwt_dl *dl, const uint8_t dst[6], const uint8_t *data, size_t len);
int lwt_dl_flush(lwt_dl *dl);

struct lwt_ind {
    uint8_t i_dst[6];
    uint8_t i_src[6];
    int i_link; /* the arriving instance, -1 when the driver did not say */
    const uint8_t *i_data;
    size_t i_len;
};
/*
 * Waits for the next messages, up to n (at most LWT_BATCH) of those already
 * there: the DL_UNITDATA_INDs among them go to inds[0..k) (their data valid
 * until the next call), others are skipped.  k (0 when none was one), or -1
 * with errno when the stream failed.
 */
int lwt_dl_recv(lwt_dl *dl, lwt_ind *inds, int n);

/* count.cc: what a receiver saw. */
struct lwt_flowcount {
    bool c_seen;
    uint8_t c_mac[6];
    uint32_t c_src, c_dst;
    uint64_t c_arrived; /* distinct frames */
    uint64_t c_dup;     /* a frame number seen again */
    std::vector<uint8_t> c_have;
    std::map<int, uint64_t> c_links; /* arriving instance -> frames */
    bool c_end;                      /* its own end frame arrived */
};

struct lwt_count {
    bool n_run_known;
    uint32_t n_run;
    uint16_t n_nflows;
    bool n_sent_known; /* an end frame gave the sent counts */
    uint32_t n_sent[LWT_MAXFLOWS];
    lwt_flowcount n_flow[LWT_MAXFLOWS];
    uint16_t n_ends;  /* flows whose end frame arrived */
    uint64_t n_other; /* frames that are not of the run */
    std::map<int, uint64_t> n_links;
    /* The run's data frames and their bytes (with the Ethernet header), for the rate. */
    uint64_t n_frames, n_bytes;
    /* The first and the latest batch's time (microseconds) and the counts then. */
    bool n_stamped;
    int64_t n_t0, n_t1;
    uint64_t n_frames0, n_bytes0, n_frames1, n_bytes1;
};

void lwt_count_init(lwt_count *n);
/* Counts one indication; true once every flow's end frame, or a stop frame, has arrived. */
bool lwt_count_add(lwt_count *n, const lwt_ind *ind);
/*
 * A batch was counted at now_us (microseconds of the machine's clock): the
 * rate is what came after the first batch over the time since it.
 */
void lwt_count_stamp(lwt_count *n, int64_t now_us);
/* The receiver's report; driver names the links. */
std::string lwt_count_report(const lwt_count *n, const std::string &driver);
/* The sender's report. */
std::string lwt_sent_report(const std::vector<lwt_flow> &flows, const std::vector<uint32_t> &sent,
                            const lwt_dl *dl, size_t frame, const std::string &nic);

/* Texts of addresses: MAC as %x:%x:..., IPv4 dotted. */
std::string lwt_mac_text(const uint8_t mac[6]);
std::string lwt_ip_text(uint32_t ip);
bool lwt_mac_parse(const std::string &s, uint8_t mac[6]);
bool lwt_ip_parse(const std::string &s, uint32_t *ip);

#endif /* LWTRAFFIC_H */
