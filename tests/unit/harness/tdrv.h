/*
 * tdrv: a scriptable DLPI test driver for unit tests.
 *
 * Module "tdrv" (load it with lwt::load_attach(&tdrv_module)), a D_MP
 * driver with a style-2 clone node /dev/tdrv and a non-clone node /dev/tdrv0
 * (minor 0).  Its streams can be linked beneath a multiplexor.  Every message
 * that arrives on a tdrv write queue is recorded (Str::got) and offered to
 * the test's script; what the script does not take gets the default answer
 * of a well-behaved Ethernet provider, given at once from the put procedure:
 *
 *   DL_INFO_REQ        DL_INFO_ACK (M_PCPROTO) from config()
 *   DL_ATTACH_REQ      DL_OK_ACK (PPA below config().nppa, unattached) or DL_ERROR_ACK
 *   DL_DETACH_REQ      DL_OK_ACK
 *   DL_BIND_REQ        DL_BIND_ACK with the SAP and the MAC address
 *   DL_UNBIND_REQ      DL_OK_ACK
 *   DL_NOTIFY_REQ      DL_NOTIFY_ACK granting (wanted & config().notes)
 *   DL_ENABMULTI_REQ, DL_DISABMULTI_REQ, DL_PROMISCON_REQ, DL_PROMISCOFF_REQ,
 *   DL_SET_PHYS_ADDR_REQ  DL_OK_ACK
 *   DL_PHYS_ADDR_REQ   DL_PHYS_ADDR_ACK with the MAC address
 *   DL_UNITDATA_REQ, M_DATA  recorded only (see below for queueing)
 *   other primitives   DL_ERROR_ACK DL_BADPRIM
 *   M_IOCTL            M_IOCNAK EINVAL
 *   M_FLUSH            the usual turn-around
 * With config().auto_answer false nothing is answered (only recorded).
 * With config().queue_data, M_DATA goes on the write queue instead, and the
 * service procedure takes it off only while config().drain is set: a driver
 * that applies flow control.  Upwards, receive() passes a message through
 * the driver's read put procedure; with config().rq_flow it respects flow
 * control (canputnext, else putq; the read service procedure sends on what it
 * can when back-enabled).
 */
#ifndef LW_TEST_TDRV_H
#define LW_TEST_TDRV_H

#include <cstdint>
#include <functional>
#include <vector>

#include <sys/dlpi.h>
#include <sys/modctl.h>
#include <sys/stream.h>

extern const struct lw_module tdrv_module;

namespace tdrv
{

/* A copy of a message that reached the driver. */
struct Msg {
    uint8_t type = 0;
    std::vector<uint8_t> ctl;  /* the first block */
    std::vector<uint8_t> data; /* the other blocks, concatenated */
    uint32_t prim() const;     /* first word of ctl, ~0u when shorter */
    int ioc_cmd() const;       /* for M_IOCTL */
};

/* One open stream of tdrv. */
struct Str {
    queue_t *rq = nullptr;
    minor_t minor = 0;
    int ppa = -1; /* attached PPA */
    uint32_t state = DL_UNATTACHED;
    uint32_t sap = 0;
    std::vector<Msg> got; /* every message received on the write side, in order */
    int closed = 0;
    int rsrv_runs = 0; /* read service procedure runs */
};

struct Config {
    uint32_t max_sdu = 1500;
    uint32_t min_sdu = 0;
    uint32_t style = DL_STYLE2;
    uint32_t mac_type = DL_ETHER;
    uint8_t mac[6] = {0x02, 0x00, 0x00, 0x0a, 0x0b, 0x0c};
    uint32_t notes = 0x179; /* notifications granted */
    int nppa = 4;           /* PPAs 0 .. nppa-1 exist */
    bool auto_answer = true;
    bool queue_data = false;
    bool drain = false;
    bool rq_flow = false;
    size_t wq_hiwat = 0; /* non-zero: write queue water marks set at open */
    size_t wq_lowat = 0;
};
Config &config();

/*
 * Called with each message arriving on a write queue (after it is
 * recorded).  Return true when the script took the message: it owns it then
 * (answer it with reply(), or free it).
 */
using Script = std::function<bool(Str &s, mblk_t *mp)>;
void set_script(Script fn);

/* Streams in open order (closed ones stay, with closed set). */
std::vector<Str *> streams();
Str *last(); /* the most recently opened */
int opens();

/* Sends a message up the stream (as the driver's interrupt path would). */
void send_up(Str &s, mblk_t *mp);
/* Hands a message to the driver's read put procedure (see rq_flow). */
void receive(Str &s, mblk_t *mp);
/* Answers up the stream (qreply on the write queue). */
void reply(Str &s, mblk_t *mp);
/* Runs the service procedure of the write queue again (after changing drain). */
void kick(Str &s);

/* Builders of the messages a provider sends up (NULL only when allocb failures are injected). */
mblk_t *ok_ack(uint32_t prim);
mblk_t *error_ack(uint32_t prim, uint32_t dl_errno, uint32_t unix_errno = 0);
mblk_t *info_ack(uint32_t state);
mblk_t *notify_ack(uint32_t notes);
mblk_t *notify_ind(uint32_t note, uint32_t data = 0, const uint8_t *addr = nullptr, int alen = 0);
/* DL_UNITDATA_IND followed by the frame as an M_DATA block. */
mblk_t *unitdata_ind(const uint8_t dst[6], const uint8_t src[6], uint16_t sap, const void *frame,
                     size_t len);
/* Turns an M_IOCTL into its answer: ack with data (len bytes) or nak with an error. */
mblk_t *ioc_ack(mblk_t *ioctl, const void *data, size_t len, int rval = 0);
mblk_t *ioc_nak(mblk_t *ioctl, int error);

/* Forgets every stream and the script; the harness calls it at boot and finish. */
void reset();

} // namespace tdrv

#endif /* LW_TEST_TDRV_H */
