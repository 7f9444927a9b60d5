/*
 * The DLPI stream of a NIC, through the machine's user-level calls.  Every
 * request waits for its acknowledgement; a driver answers without time
 * passing, so no wait has a time limit (on a virtual clock none could end).
 */
#include "lwtraffic.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include <lwuser.h>
#include <sys/dlpi.h>

#include "znd_ioc.h"

namespace
{

enum { CTLMAX = 512, DATAMAX = 65536, DLSAPL = 8 };

// One buffer seen as each acknowledgement; the union gives the bytes the alignment that the
// structures need, so replies are read in place.
union ctlbuf {
    t_uscalar_t prim;
    dl_ok_ack_t ok;
    dl_error_ack_t err;
    dl_info_ack_t info;
    dl_unitdata_ind_t ind;
    uint8_t b[CTLMAX];
};

// Shared by all streams and overwritten by each getmsg in get_ack. What a caller wants from an
// acknowledgement it must take out before the next request.
ctlbuf Ctl;
uint8_t Data[DATAMAX];

// The null data part makes this a message of control bytes only. The cast drops const because
// strbuf has a plain char pointer for both directions. Returns 0 or the errno value.
int put_ctl(int fd, const void *req, size_t len, int flags)
{
    struct strbuf c = {0, (int)len, (char *)req};
    return putmsg(fd, &c, nullptr, flags) < 0 ? errno : 0;
}

/* The acknowledgement of a request: 0 when it is want, else why not. */
int get_ack(int fd, t_uscalar_t want, const char *step, std::string *why)
{
    for (;;) {
        struct strbuf c = {CTLMAX, 0, (char *)Ctl.b};
        // A data buffer is passed although no answer needs one: with a null pointer getmsg would
        // leave the data of a passing frame on the queue.
        struct strbuf d = {DATAMAX, 0, (char *)Data};
        // Set anew in each round, as getmsg writes the kind of message it took into it; 0 asks for
        // the next message of either priority.
        int flags = 0;
        if (getmsg(fd, &c, &d, &flags) < 0) {
            *why = std::string(step) + ": " + strerror(errno);
            return errno;
        }
        // A message without a control part has length -1 and, like one too short to hold a
        // primitive, cannot be an answer.
        if (c.len < (int)sizeof(t_uscalar_t))
            continue;
        /* Frames or notifications ahead of the answer are not for us. */
        if (Ctl.prim == DL_UNITDATA_IND || Ctl.prim == DL_NOTIFY_IND)
            continue;
        if (Ctl.prim == want)
            return 0;
        if (Ctl.prim == DL_ERROR_ACK && c.len >= (int)sizeof(dl_error_ack_t)) {
            *why = std::string(step) + ": refused, DLPI error " + std::to_string(Ctl.err.dl_errno);
            if (Ctl.err.dl_unix_errno != 0)
                *why += std::string(" (") + strerror((int)Ctl.err.dl_unix_errno) + ")";
            // Falls back to EPROTO when the driver gives no system error, so that a refusal is
            // never returned as 0.
            return Ctl.err.dl_unix_errno != 0 ? (int)Ctl.err.dl_unix_errno : EPROTO;
        }
        *why = std::string(step) + ": unexpected DLPI primitive " + std::to_string(Ctl.prim);
        return EPROTO;
    }
}

} // namespace

// Splits letters from a number of one to five digits: "znd12" gives "znd" and 12, while "znd" and
// "12" are refused. The digit limit keeps the number within an int for atoi. The outputs are left
// alone on failure.
bool lwt_nic_name(const std::string &nic, std::string *driver, int *ppa)
{
    size_t i = 0;
    while (i < nic.size() && isalpha((unsigned char)nic[i]))
        i++;
    if (i == 0 || i == nic.size() || nic.size() - i > 5)
        return false;
    for (size_t k = i; k < nic.size(); k++) {
        if (!isdigit((unsigned char)nic[k]))
            return false;
    }
    *driver = nic.substr(0, i);
    *ppa = atoi(nic.c_str() + i);
    return true;
}

// Brings a stream to the point where frames can pass: open, attach if the driver's node was used,
// bind, then ask for address and frame size. Each step relies on the acknowledgement of the one
// before. Returns 0, or an error number with the failed step in *why.
int lwt_dl_open(const std::string &nic, uint32_t sap, lwt_dl *dl, std::string *why)
{
    if (!lwt_nic_name(nic, &dl->d_driver, &dl->d_ppa)) {
        *why = "\"" + nic + "\" is not a NIC name such as znd0";
        return EINVAL;
    }
    int error;
    /* The instance's own node needs no attach; the driver's node does. */
    std::string own = "/dev/" + nic, node = "/dev/" + dl->d_driver;
    dl->d_fd = lw_open(own.c_str(), O_RDWR);
    if (dl->d_fd < 0) {
        dl->d_fd = lw_open(node.c_str(), O_RDWR);
        if (dl->d_fd < 0) {
            error = errno;
            *why = "open " + node + ": " + strerror(error);
            return error;
        }
        // The driver's node stands for no particular instance, so the stream must be tied to one
        // by its number before a bind can succeed.
        dl_attach_req_t ar = {DL_ATTACH_REQ, (t_uscalar_t)dl->d_ppa};
        if ((error = put_ctl(dl->d_fd, &ar, sizeof(ar), 0)) != 0) {
            *why = std::string("attach: ") + strerror(error);
            return error;
        }
        if ((error = get_ack(dl->d_fd, DL_OK_ACK, "attach", why)) != 0)
            return error;
    }
    dl_bind_req_t br;
    memset(&br, 0, sizeof(br));
    br.dl_primitive = DL_BIND_REQ;
    br.dl_sap = sap;
    // Connectionless service: each frame is a message of its own with its destination, as
    // build_req writes it and parse_ind reads it.
    br.dl_service_mode = DL_CLDLS;
    if ((error = put_ctl(dl->d_fd, &br, sizeof(br), 0)) != 0) {
        *why = std::string("bind: ") + strerror(error);
        return error;
    }
    if ((error = get_ack(dl->d_fd, DL_BIND_ACK, "bind", why)) != 0)
        return error;
    dl_info_req_t ir = {DL_INFO_REQ};
    // DLPI defines the information request as a high-priority message, hence RS_HIPRI here and 0
    // for the other requests.
    if ((error = put_ctl(dl->d_fd, &ir, sizeof(ir), RS_HIPRI)) != 0) {
        *why = std::string("info: ") + strerror(error);
        return error;
    }
    if ((error = get_ack(dl->d_fd, DL_INFO_ACK, "info", why)) != 0)
        return error;
    // Refers into Ctl, so it holds only until the next get_ack.
    const dl_info_ack_t &ia = Ctl.info;
    memset(dl->d_mac, 0, sizeof(dl->d_mac));
    // The address stays all zeroes when the acknowledgement has none of at least six bytes, or
    // places it beyond the buffer.
    if (ia.dl_addr_length >= 6 && ia.dl_addr_offset + 6 <= CTLMAX)
        memcpy(dl->d_mac, Ctl.b + ia.dl_addr_offset, 6);
    dl->d_max_sdu = ia.dl_max_sdu;
    return 0;
}

int lwt_dl_enabmulti(lwt_dl *dl, const uint8_t mac[6], std::string *why)
{
    // The address follows the structure directly and the offset field says so. The request is put
    // together with memcpy because a byte array need not be aligned for the structure.
    uint8_t req[sizeof(dl_enabmulti_req_t) + 6];
    dl_enabmulti_req_t em = {DL_ENABMULTI_REQ, 6, sizeof(dl_enabmulti_req_t)};
    memcpy(req, &em, sizeof(em));
    memcpy(req + sizeof(em), mac, 6);
    int error = put_ctl(dl->d_fd, req, sizeof(req), 0);
    if (error != 0) {
        *why = std::string("enable multicast: ") + strerror(error);
        return error;
    }
    return get_ack(dl->d_fd, DL_OK_ACK, ("enable multicast " + lwt_mac_text(mac)).c_str(), why);
}

int lwt_dl_rxlink(lwt_dl *dl)
{
    int on = 1;
    // The -1 is the time limit of I_STR and means wait without end; 0 would mean the system's
    // default limit.
    struct strioctl sio = {ZND_IOC_RXLINK, -1, (int)sizeof(on), (char *)&on};
    return lw_ioctl(dl->d_fd, I_STR, &sio) < 0 ? errno : 0;
}

namespace
{

/* Frames waiting to go in one call of the machine; their buffers are reused. */
struct tx_slot {
    // Header and destination address in one block: the eight address bytes are six of MAC address
    // and two of SAP.
    uint8_t t_req[sizeof(dl_unitdata_req_t) + DLSAPL];
    std::vector<uint8_t> t_data;
};
tx_slot Tx[LWT_BATCH];
// Number of filled slots. There is one queue for the whole program, not one per stream, so it must
// be flushed before frames are queued for another stream.
int Tx_n;

// Clears the request first, so that the priority fields and any padding go out as zero.
void build_req(uint8_t *req, const uint8_t dst[6])
{
    memset(req, 0, sizeof(dl_unitdata_req_t) + DLSAPL);
    dl_unitdata_req_t ud;
    memset(&ud, 0, sizeof(ud));
    ud.dl_primitive = DL_UNITDATA_REQ;
    ud.dl_dest_addr_length = DLSAPL;
    ud.dl_dest_addr_offset = sizeof(ud);
    memcpy(req, &ud, sizeof(ud));
    /* The DLSAP address: the MAC address, then the SAP most significant byte first. */
    memcpy(req + sizeof(ud), dst, 6);
    req[sizeof(ud) + 6] = (uint8_t)(LWT_SAP >> 8);
    req[sizeof(ud) + 7] = (uint8_t)LWT_SAP;
}

/* Reads one message as a DL_UNITDATA_IND: 1 and *ind, 0 when it is something else. */
int parse_ind(const uint8_t *ctl, int ctl_len, const uint8_t *data, int data_len, lwt_ind *ind)
{
    dl_unitdata_ind_t ui;
    if (ctl_len < (int)sizeof(ui))
        return 0;
    // Copied out because the receive buffers are plain bytes without the alignment of the
    // structure.
    memcpy(&ui, ctl, sizeof(ui));
    if (ui.dl_primitive != DL_UNITDATA_IND)
        return 0;
    size_t clen = (size_t)ctl_len;
    // Offsets and lengths come with the message, so both addresses must lie within the received
    // control bytes before they are copied. The sums are done in size_t.
    if (ui.dl_dest_addr_length < 6 || ui.dl_src_addr_length < 6 ||
        (size_t)ui.dl_dest_addr_offset + ui.dl_dest_addr_length > clen ||
        (size_t)ui.dl_src_addr_offset + ui.dl_src_addr_length > clen)
        return 0;
    memcpy(ind->i_dst, ctl + ui.dl_dest_addr_offset, 6);
    memcpy(ind->i_src, ctl + ui.dl_src_addr_offset, 6);
    // Stands when the message has no room for a link number after the source address; the reports
    // show it as "?".
    ind->i_link = -1;
    // The link number lies right behind the source address, most significant byte first: an
    // address at offset 32 of length 8 puts it at 40, and bytes 0 0 0 2 there mean link 2.
    size_t at = (size_t)ui.dl_src_addr_offset + ui.dl_src_addr_length;
    if (at + ZND_RXLINK_LEN <= clen) {
        const uint8_t *r = ctl + at;
        ind->i_link =
            (int)((uint32_t)r[0] << 24 | (uint32_t)r[1] << 16 | (uint32_t)r[2] << 8 | r[3]);
    }
    ind->i_data = data;
    // A message without a data part has length -1, which becomes an empty frame that lwt_parse
    // will refuse.
    ind->i_len = data_len > 0 ? (size_t)data_len : 0;
    return 1;
}

/* Received messages of one batch; valid until the next call. */
uint8_t Rx_ctl[LWT_BATCH][CTLMAX];
// Each indication's i_data points in here, so a caller must be done with a batch before it
// receives the next.
uint8_t Rx_data[LWT_BATCH][DATAMAX];

} // namespace

// Copies the frame into a slot, so the caller may reuse its buffer at once. Nothing leaves until
// the batch is full or lwt_dl_flush is called, so an error may concern frames queued by earlier
// calls, and the last frames need a flush.
int lwt_dl_send(lwt_dl *dl, const uint8_t dst[6], const uint8_t *data, size_t len)
{
    // There is always a free slot here: the call that fills the last one flushes, and that sets
    // Tx_n back to 0.
    tx_slot &t = Tx[Tx_n++];
    build_req(t.t_req, dst);
    t.t_data.assign(data, data + len);
    return Tx_n == LWT_BATCH ? lwt_dl_flush(dl) : 0;
}

int lwt_dl_flush(lwt_dl *dl)
{
    strbuf c[LWT_BATCH], d[LWT_BATCH];
    lw_msg m[LWT_BATCH];
    for (int k = 0; k < Tx_n; k++) {
        c[k] = {0, (int)sizeof(Tx[k].t_req), (char *)Tx[k].t_req};
        d[k] = {0, (int)Tx[k].t_data.size(), (char *)Tx[k].t_data.data()};
        m[k] = {&c[k], &d[k], 0, 0};
    }
    int n = Tx_n, sent = 0;
    // Emptied before sending, so that the queue starts afresh even after an error; frames not yet
    // taken are then dropped, not retried.
    Tx_n = 0;
    while (sent < n) {
        int r = lw_putmsgv(dl->d_fd, m + sent, n - sent);
        if (r < 0)
            return errno;
        // The call may take fewer messages than offered: with 10 waiting and 6 taken, the next
        // round starts at m + 6 with 4 left.
        sent += r;
    }
    return 0;
}

// Returns how many entries of inds are filled, or -1 with errno set. The result can be 0 although
// messages came in, when none of them was a frame. At most LWT_BATCH are read, whatever n asks
// for.
int lwt_dl_recv(lwt_dl *dl, lwt_ind *inds, int n)
{
    strbuf c[LWT_BATCH], d[LWT_BATCH];
    lw_msg m[LWT_BATCH];
    if (n > LWT_BATCH)
        n = LWT_BATCH;
    /* Room for the largest frame the stream carries, so that a batch is many frames. */
    int dmax = dl->d_max_sdu != 0 && dl->d_max_sdu < DATAMAX ? (int)dl->d_max_sdu : DATAMAX;
    for (int k = 0; k < n; k++) {
        c[k] = {CTLMAX, 0, (char *)Rx_ctl[k]};
        d[k] = {dmax, 0, (char *)Rx_data[k]};
        m[k] = {&c[k], &d[k], 0, 0};
    }
    int got = lw_getmsgv(dl->d_fd, m, n);
    if (got < 0)
        return -1;
    // Doubles as the next free entry: a message that is no frame adds 0 and its entry is used
    // again. Of three messages with the second refused, the first and third land in inds[0] and
    // inds[1], and the result is 2.
    int valid = 0;
    for (int k = 0; k < got; k++)
        valid += parse_ind(Rx_ctl[k], c[k].len, Rx_data[k], d[k].len, &inds[valid]);
    return valid;
}
