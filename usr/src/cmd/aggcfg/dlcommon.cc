/*
 * aggcfg: DLPI version 2 request builders, acknowledgement readers, name
 * tables and printers.
 *
 * Primitives are 32-bit words in the machine's native byte order, laid out
 * as <sys/dlpi.h> defines them; every field is read and written here at the
 * offset of its structure member, never through a cast of the buffer.
 */
#include <ctype.h>
#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sys/dlpi.h>
#include <lwuser.h>

#include "aggcfg.h"
#include "aggcfg_byteorder.h"
#include "dlcommon.h"

/* The sizes the readers check against and the builders send. */
static_assert(sizeof(dl_info_ack_t) == 76);
static_assert(sizeof(dl_attach_req_t) == 8);
static_assert(sizeof(dl_ok_ack_t) == 8);
static_assert(sizeof(dl_error_ack_t) == 16);
static_assert(sizeof(dl_enabmulti_req_t) == 12);
static_assert(sizeof(dl_disabmulti_req_t) == 12);
static_assert(sizeof(dl_promiscon_req_t) == 8);
static_assert(sizeof(dl_promiscoff_req_t) == 8);
static_assert(sizeof(dl_notify_req_t) == 12);
static_assert(sizeof(dl_notify_ack_t) == 8);
static_assert(sizeof(dl_phys_addr_req_t) == 8);
static_assert(sizeof(dl_phys_addr_ack_t) == 12);
static_assert(sizeof(dl_set_phys_addr_req_t) == 12);
static_assert(sizeof(dl_bind_req_t) == 20);
static_assert(sizeof(dl_bind_ack_t) == 24);
static_assert(sizeof(dl_unitdata_req_t) == 20);
static_assert(sizeof(dl_unitdata_ind_t) == 24);
static_assert(sizeof(dl_uderror_ind_t) == 20);
static_assert(sizeof(dl_udqos_req_t) == 12);
static_assert(sizeof(dl_subs_bind_req_t) == 16);
static_assert(sizeof(dl_subs_bind_ack_t) == 12);
static_assert(sizeof(dl_subs_unbind_req_t) == 12);
// The two mode fields are 16 bits wide and share one word, at bytes 12 and 14, so dlbindreq and
// printdlbindreq must use the 16-bit accessors for them. A 32-bit access at 12 would take in both.
static_assert(offsetof(dl_bind_req_t, dl_service_mode) == 12);
static_assert(offsetof(dl_bind_req_t, dl_conn_mgmt) == 14);
static_assert(offsetof(dl_bind_req_t, dl_xidtest_flg) == 16);
// dl_priority is a nested pair of words: its minimum lies at byte 12 and its maximum at 16, which
// fills the 20-byte fixed part. The destination address follows directly.
static_assert(offsetof(dl_unitdata_req_t, dl_priority) == 12);

// MAXDLBUF counts 32-bit words, because the builders declare their buffers as uint32_t arrays.
// This is the same size in bytes.
#define DLBUFBYTES (MAXDLBUF * 4)

/*
 * Error exits.
 */

void err(const char *fmt, ...)
{
    // Takes a printf format without a newline, which is added here. It never returns, and
    // expecting depends on that: it has no return statement after its last call.
    va_list ap;

    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fprintf(stderr, "\n");
    exit(1);
}

// perror reads errno, so the caller must reach this with the failing call's errno still intact;
// strgetmsg puts it back first for that reason.
void syserr(const char *s)
{
    perror(s);
    exit(1);
}

/*
 * The acknowledgement did not come: the provider is stuck or gone.  The
 * handler only notes it; the getmsg it cuts short fails with EINTR and
 * strgetmsg ends the command from ordinary code, where the exit's undo of
 * the links can still talk to the machine.
 */
static volatile sig_atomic_t Dl_timedout;

void sigalrm(int)
{
    Dl_timedout = 1;
}

/*
 * Request builders.
 */

static void dlsend(int fd, const char *ctl, int ctllen, const unsigned char *data, int datalen,
                   int flags, const char *what)
{
    // strbuf is filled in the order maxlen, len, buf. putmsg takes the size from len and does not
    // use maxlen, so 0 will do there. The casts only satisfy the non-const member; putmsg does not
    // write to the buffer.
    struct strbuf c = {0, ctllen, const_cast<char *>(ctl)};
    struct strbuf d = {0, datalen, reinterpret_cast<char *>(const_cast<unsigned char *>(data))};

    // A null data pointer sends no data part at all, which is different from a data part of length
    // 0. RS_HIPRI in flags makes a high-priority message, 0 a normal one. Failure ends the
    // command, so a builder that returns has sent its request.
    if (putmsg(fd, &c, data != nullptr ? &d : nullptr, flags) < 0)
        syserr(what);
}

/* An address must fit the control buffer behind the primitive's fixed part. */
static void dlcheckaddr(const char *who, int length, size_t fixed)
{
    // The sign is tested first, because a negative length cast to size_t would become huge.
    // Comparing against the room left, with fixed below the buffer size, avoids an addition. With
    // a fixed part of 12, the longest address accepted is DLBUFBYTES - 12.
    if (length < 0 || static_cast<size_t>(length) > DLBUFBYTES - fixed)
        err("%s:  address length %d does not fit the control buffer", who, length);
}

// DL_INFO_REQ is the one request here sent at high priority. The answer is read separately with
// dlinfoack. Like the other builders it returns fd, and only when putmsg succeeded.
int dlinforeq(int fd)
{
    uint32_t buf[MAXDLBUF];
    char *p = reinterpret_cast<char *>(buf);

    memset(p, 0, sizeof(dl_info_req_t));
    rec_put32(p, offsetof(dl_info_req_t, dl_primitive), DL_INFO_REQ);
    dlsend(fd, p, sizeof(dl_info_req_t), nullptr, 0, RS_HIPRI, "dlinforeq:  putmsg");
    return fd;
}

// Sends the request without waiting. The caller must then read the answer with dlokack, as
// tr_attachdev does for each PPA it tries; otherwise the acknowledgement would meet the next
// reader.
int dlattachreq(int fd, uint32_t ppa)
{
    uint32_t buf[MAXDLBUF];
    char *p = reinterpret_cast<char *>(buf);

    memset(p, 0, sizeof(dl_attach_req_t));
    rec_put32(p, offsetof(dl_attach_req_t, dl_primitive), DL_ATTACH_REQ);
    rec_put32(p, offsetof(dl_attach_req_t, dl_ppa), ppa);
    dlsend(fd, p, sizeof(dl_attach_req_t), nullptr, 0, 0, "dlattachreq:  putmsg");
    return fd;
}

/* DL_ENABMULTI_REQ and DL_DISABMULTI_REQ share one layout. */
static int dlmultireq(int fd, uint32_t prim, const unsigned char *addrp, int length,
                      const char *who, const char *what)
{
    // The address goes straight behind the fixed part and the offset field points there. For a
    // 6-byte address the offset is 12, the length 6, and the control part 18 bytes.
    uint32_t buf[MAXDLBUF];
    char *p = reinterpret_cast<char *>(buf);
    // The size and offsets of the enable request serve for the disable request too; the assertions
    // above hold both to 12 bytes.
    const size_t fixed = sizeof(dl_enabmulti_req_t);

    // Must come before the copy below, which would otherwise run past the stack buffer or take a
    // negative length as a huge one.
    dlcheckaddr(who, length, fixed);
    memset(p, 0, fixed);
    rec_put32(p, offsetof(dl_enabmulti_req_t, dl_primitive), prim);
    rec_put32(p, offsetof(dl_enabmulti_req_t, dl_addr_length), static_cast<uint32_t>(length));
    rec_put32(p, offsetof(dl_enabmulti_req_t, dl_addr_offset), fixed);
    memcpy(p + fixed, addrp, static_cast<size_t>(length));
    dlsend(fd, p, static_cast<int>(fixed) + length, nullptr, 0, 0, what);
    return fd;
}

// The first text names the function when the address length is refused, the second is the perror
// prefix when putmsg fails.
int dlenabmultireq(int fd, const unsigned char *addrp, int length)
{
    return dlmultireq(fd, DL_ENABMULTI_REQ, addrp, length, "dlenabmultireq",
                      "dlenabmultireq:  putmsg");
}

int dldisabmultireq(int fd, const unsigned char *addrp, int length)
{
    return dlmultireq(fd, DL_DISABMULTI_REQ, addrp, length, "dldisabmultireq",
                      "dldisabmultireq:  putmsg");
}

// The level goes out unchecked; it is for the provider to accept or refuse it in its
// acknowledgement.
int dlpromisconreq(int fd, uint32_t level)
{
    uint32_t buf[MAXDLBUF];
    char *p = reinterpret_cast<char *>(buf);

    memset(p, 0, sizeof(dl_promiscon_req_t));
    rec_put32(p, offsetof(dl_promiscon_req_t, dl_primitive), DL_PROMISCON_REQ);
    rec_put32(p, offsetof(dl_promiscon_req_t, dl_level), level);
    dlsend(fd, p, sizeof(dl_promiscon_req_t), nullptr, 0, 0, "dlpromiscon:  putmsg");
    return fd;
}

int dlpromiscoff(int fd, uint32_t level)
{
    uint32_t buf[MAXDLBUF];
    char *p = reinterpret_cast<char *>(buf);

    memset(p, 0, sizeof(dl_promiscoff_req_t));
    rec_put32(p, offsetof(dl_promiscoff_req_t, dl_primitive), DL_PROMISCOFF_REQ);
    rec_put32(p, offsetof(dl_promiscoff_req_t, dl_level), level);
    dlsend(fd, p, sizeof(dl_promiscoff_req_t), nullptr, 0, 0, "dlpromiscoff:  putmsg");
    return fd;
}

// The answer to this request is DL_NOTIFY_ACK, so it is read with dlnotifyack and not with
// dlokack.
int dlnotifyreq(int fd, uint32_t notifications, uint32_t timelimit)
{
    uint32_t buf[MAXDLBUF];
    char *p = reinterpret_cast<char *>(buf);

    memset(p, 0, sizeof(dl_notify_req_t));
    rec_put32(p, offsetof(dl_notify_req_t, dl_primitive), DL_NOTIFY_REQ);
    rec_put32(p, offsetof(dl_notify_req_t, dl_notifications), notifications);
    rec_put32(p, offsetof(dl_notify_req_t, dl_timelimit), timelimit);
    dlsend(fd, p, sizeof(dl_notify_req_t), nullptr, 0, 0, "dlnotifyreq:  putmsg");
    return fd;
}

// addrtype selects which address is wanted, such as DL_FACT_PHYS_ADDR or DL_CURR_PHYS_ADDR. The
// answer is read with dlphysaddrack.
int dlphysaddrreq(int fd, uint32_t addrtype)
{
    uint32_t buf[MAXDLBUF];
    char *p = reinterpret_cast<char *>(buf);

    memset(p, 0, sizeof(dl_phys_addr_req_t));
    rec_put32(p, offsetof(dl_phys_addr_req_t, dl_primitive), DL_PHYS_ADDR_REQ);
    rec_put32(p, offsetof(dl_phys_addr_req_t, dl_addr_type), addrtype);
    dlsend(fd, p, sizeof(dl_phys_addr_req_t), nullptr, 0, 0, "dlphysaddrreq:  putmsg");
    return fd;
}

int dlsetphysaddrreq(int fd, const unsigned char *addrp, int length)
{
    uint32_t buf[MAXDLBUF];
    char *p = reinterpret_cast<char *>(buf);
    // Same arrangement as in dlmultireq: 12 fixed bytes, then the address, so a 6-byte address
    // makes an 18-byte control part.
    const size_t fixed = sizeof(dl_set_phys_addr_req_t);

    // The length check has to precede the memcpy into the stack buffer.
    dlcheckaddr("dlsetphysaddrreq", length, fixed);
    memset(p, 0, fixed);
    rec_put32(p, offsetof(dl_set_phys_addr_req_t, dl_primitive), DL_SET_PHYS_ADDR_REQ);
    rec_put32(p, offsetof(dl_set_phys_addr_req_t, dl_addr_length), static_cast<uint32_t>(length));
    rec_put32(p, offsetof(dl_set_phys_addr_req_t, dl_addr_offset), fixed);
    memcpy(p + fixed, addrp, static_cast<size_t>(length));
    dlsend(fd, p, static_cast<int>(fixed) + length, nullptr, 0, 0, "dlsetphysaddrreq:  putmsg");
    return fd;
}

// Undoes dlattachreq. DLPI accepts it only on a stream that is attached but not bound, so
// dlunbindreq must come first on a bound one.
int dldetachreq(int fd)
{
    uint32_t buf[MAXDLBUF];
    char *p = reinterpret_cast<char *>(buf);

    memset(p, 0, sizeof(dl_detach_req_t));
    rec_put32(p, offsetof(dl_detach_req_t, dl_primitive), DL_DETACH_REQ);
    dlsend(fd, p, sizeof(dl_detach_req_t), nullptr, 0, 0, "dldetachreq:  putmsg");
    return fd;
}

// A successful bind is answered by DL_BIND_ACK, which carries the bound address, so the caller
// reads it with dlbindack rather than dlokack.
int dlbindreq(int fd, uint32_t sap, uint32_t max_conind, uint16_t service_mode, uint16_t conn_mgmt,
              uint32_t xidtest)
{
    uint32_t buf[MAXDLBUF];
    char *p = reinterpret_cast<char *>(buf);

    memset(p, 0, sizeof(dl_bind_req_t));
    rec_put32(p, offsetof(dl_bind_req_t, dl_primitive), DL_BIND_REQ);
    rec_put32(p, offsetof(dl_bind_req_t, dl_sap), sap);
    rec_put32(p, offsetof(dl_bind_req_t, dl_max_conind), max_conind);
    // These two must be 16-bit stores: each fills half of the word at byte 12, and a wider store
    // would overwrite its neighbour.
    rec_put16(p, offsetof(dl_bind_req_t, dl_service_mode), service_mode);
    rec_put16(p, offsetof(dl_bind_req_t, dl_conn_mgmt), conn_mgmt);
    rec_put32(p, offsetof(dl_bind_req_t, dl_xidtest_flg), xidtest);
    dlsend(fd, p, sizeof(dl_bind_req_t), nullptr, 0, 0, "dlbindreq:  putmsg");
    return fd;
}

// The destination address travels in the control part and the payload in the data part. A
// successful send has no acknowledgement in DLPI, so the caller must not wait for one; a failure
// may come later as DL_UDERROR_IND.
int dlunitdatareq(int fd, const unsigned char *addrp, int addrlen, int32_t minpri, int32_t maxpri,
                  const unsigned char *datap, int datalen)
{
    uint32_t buf[MAXDLBUF];
    char *p = reinterpret_cast<char *>(buf);
    const size_t fixed = sizeof(dl_unitdata_req_t);
    // Base of the nested priority pair. The member offsets within dl_priority_t are added to it,
    // giving bytes 12 and 16.
    const size_t pri = offsetof(dl_unitdata_req_t, dl_priority);
    // Something non-null to point at when there is no payload, since dlsend leaves the data part
    // out altogether for a null pointer. The byte itself is not sent, because the length passed
    // with it is 0.
    static const unsigned char nodata[1] = {0};

    dlcheckaddr("dlunitdatareq", addrlen, fixed);
    memset(p, 0, fixed);
    rec_put32(p, offsetof(dl_unitdata_req_t, dl_primitive), DL_UNITDATA_REQ);
    rec_put32(p, offsetof(dl_unitdata_req_t, dl_dest_addr_length), static_cast<uint32_t>(addrlen));
    rec_put32(p, offsetof(dl_unitdata_req_t, dl_dest_addr_offset), fixed);
    // The priorities are signed; the cast keeps their bits, and printdlunitdatareq turns them back
    // with i32, so -1 is stored as 0xffffffff and shown as -1.
    rec_put32(p, pri + offsetof(dl_priority_t, dl_min), static_cast<uint32_t>(minpri));
    rec_put32(p, pri + offsetof(dl_priority_t, dl_max), static_cast<uint32_t>(maxpri));
    memcpy(p + fixed, addrp, static_cast<size_t>(addrlen));
    /* The data part is always sent, empty when there is no data. */
    dlsend(fd, p, static_cast<int>(fixed) + addrlen, datap != nullptr ? datap : nodata,
           datap != nullptr ? datalen : 0, 0, "dlunitdatareq:  putmsg");
    return fd;
}

// Acknowledged with DL_OK_ACK, so dlokack reads the answer.
int dlunbindreq(int fd)
{
    uint32_t buf[MAXDLBUF];
    char *p = reinterpret_cast<char *>(buf);

    memset(p, 0, sizeof(dl_unbind_req_t));
    rec_put32(p, offsetof(dl_unbind_req_t, dl_primitive), DL_UNBIND_REQ);
    dlsend(fd, p, sizeof(dl_unbind_req_t), nullptr, 0, 0, "dlunbindreq:  putmsg");
    return fd;
}

/*
 * Acknowledgement readers.
 */

void strgetmsg(int fd, struct strbuf *ctlp, struct strbuf *datap, int *flagsp, const char *caller)
{
    static char errmsg[128];
    struct sigaction sa;
    int rc;

    /* No SA_RESTART: the alarm must end the wait. */
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = sigalrm;
    sigemptyset(&sa.sa_mask);
    // The previous action is not saved, so SIGALRM stays with sigalrm after this function returns.
    sigaction(SIGALRM, &sa, nullptr);
    // Cleared before the alarm is set: clearing it afterwards could wipe out a timeout that had
    // already been noted.
    Dl_timedout = 0;
    // alarm counts in seconds, and a process has just one, so this replaces an alarm that was
    // already pending.
    alarm(MAXWAIT);

    *flagsp = 0;
    // With flags at 0, getmsg takes the next message of either priority and then stores RS_HIPRI
    // or 0 to say which it was. dlreadack checks that value.
    rc = getmsg(fd, ctlp, datap, flagsp);
    // Saved at once, because the calls that follow may change errno before it is examined.
    int error = errno;
    // Cancelled on success and failure alike, so that the alarm cannot cut short some later,
    // unrelated call.
    alarm(0);
    // EINTR alone does not prove a timeout, since another signal can interrupt the wait as well.
    // Without the flag it is reported below as an ordinary getmsg failure.
    if (rc < 0 && error == EINTR && Dl_timedout)
        err("sigalrm:  TIMEOUT");
    if (rc < 0) {
        snprintf(errmsg, sizeof(errmsg), "%s:  getmsg", caller);
        // snprintf may have altered errno, and syserr prints whatever it holds now.
        errno = error;
        syserr(errmsg);
    }

    // A non-negative result carries bits for what was left on the queue. The rest of a cut message
    // would be handed to the next reader as if it were a new one, so each case ends the command.
    // The test for both bits comes first; otherwise the MORECTL test would catch that case.
    if ((rc & (MORECTL | MOREDATA)) == (MORECTL | MOREDATA))
        err("%s:  MORECTL|MOREDATA", caller);
    if ((rc & MORECTL) != 0)
        err("%s:  MORECTL", caller);
    if ((rc & MOREDATA) != 0)
        err("%s:  MOREDATA", caller);
    // getmsg sets len to -1 when a message has no control part. The cast keeps the comparison
    // signed: -1 is less than 4, whereas against an unsigned size it would pass as a huge number.
    // From here on the primitive word can be read.
    if (ctlp->len < static_cast<int>(sizeof(uint32_t)))
        err("getmsg:  control portion length < sizeof (long):  %d", ctlp->len);
}

// Returns 0 on a match and 1 on a mismatch the caller may carry on from. Other mismatches print
// the message received and end the command.
int expecting(uint32_t prim, const char *bufp)
{
    char expected[80];
    // Each DLPI message begins with its primitive, so the dl_ok_ack_t offset serves for whatever
    // has arrived.
    uint32_t got = rec_get32(bufp, offsetof(dl_ok_ack_t, dl_primitive));

    /* The name tables reuse their buffers. */
    snprintf(expected, sizeof(expected), "%s", dlprim(prim));
    if (got == prim)
        return 0;
    // The quiet case needs ppa_use and at least one of the two flags. The unexpected message has
    // already been taken off the stream and stays in bufp. This is what lets tr_attachdev go on to
    // the next PPA after a refusal.
    if ((Cflag != 0 || Dflag != 0) && ppa_use != 0)
        return 1;
    // The message goes to standard output in full, the summary below to standard error.
    printdlprim(bufp);
    err("expected %s got %s", expected, dlprim(got));
}

/* What a reader expects and how it says that the answer is wrong. */
struct dlack {
    const char *da_name;  /* the caller text of strgetmsg */
    uint32_t da_prim;     /* the acknowledgement expected */
    int da_minlen;        /* shortest control part accepted */
    const char *da_short; /* too short, with the length */
    const char *da_notpc; /* not M_PCPROTO; none: any priority will do */
    bool da_pcfirst;      /* priority checked before length */
    int da_quiet;         /* result of a quiet mismatch */
};

// The minimum is the 76-byte fixed part. Addresses behind it make a real answer longer.
static const struct dlack Dlinfoack = {"dlinfoack",
                                       DL_INFO_ACK,
                                       sizeof(dl_info_ack_t),
                                       "dlinfoack:  response ctl.len too short:  %d",
                                       "dlinfoack:  DL_INFO_ACK was not M_PCPROTO",
                                       false,
                                       -1};
// A quiet mismatch gives 1 here and -1 in the other rows, so callers should test against 0 and not
// for a negative result.
static const struct dlack Dlokack = {"dlokack",
                                     DL_OK_ACK,
                                     sizeof(dl_ok_ack_t),
                                     "dlokack:  response ctl.len too short:  %d",
                                     "dlokack:  DL_OK_ACK was not M_PCPROTO",
                                     false,
                                     1};
static const struct dlack Dlerrorack = {"dlerrorack",
                                        DL_ERROR_ACK,
                                        sizeof(dl_error_ack_t),
                                        "dlerrorack:  response ctl.len too short:  %d",
                                        "dlerrorack:  DL_OK_ACK was not M_PCPROTO",
                                        false,
                                        -1};
// Here priority is judged before length. A 20-byte DL_BIND_ACK at normal priority is reported for
// its priority; a DL_INFO_ACK that is both short and at normal priority is reported as short.
static const struct dlack Dlbindack = {"dlbindack",
                                       DL_BIND_ACK,
                                       sizeof(dl_bind_ack_t),
                                       "dlbindack:  short response ctl.len:  %d",
                                       "dlbindack:  DL_OK_ACK was not M_PCPROTO",
                                       true,
                                       -1};
/* The platform's providers may send DL_NOTIFY_ACK at either priority. */
static const struct dlack Dlnotifyack = {"dlnotifyack",
                                         DL_NOTIFY_ACK,
                                         sizeof(dl_notify_ack_t),
                                         "dlnotifyack:  short response ctl.len:  %d",
                                         nullptr,
                                         false,
                                         -1};
static const struct dlack Dlphysaddrack = {"dlphysaddrack",
                                           DL_PHYS_ADDR_ACK,
                                           sizeof(dl_phys_addr_ack_t),
                                           "dlphysaddrack:  short response ctl.len:  %d",
                                           "dlbindack:  DL_OK_ACK was not M_PCPROTO",
                                           true,
                                           -1};

// Common body of the six readers. bufp must have room for DLCTLMAX bytes. It returns 0 for a good
// answer and da_quiet for a tolerated mismatch; a timeout, a malformed answer or another mismatch
// does not return.
static int dlreadack(int fd, char *bufp, const struct dlack *a)
{
    struct strbuf ctl;
    int flags;
    bool notpc;

    // A control part longer than this comes back with MORECTL set, and strgetmsg then ends the
    // command, so an answer is never accepted in pieces.
    ctl.maxlen = DLCTLMAX;
    ctl.len = 0;
    ctl.buf = bufp;
    // No data buffer is given, because acknowledgements consist of a control part only.
    strgetmsg(fd, &ctl, nullptr, &flags, a->da_name);
    // The type is checked before length and priority. A refusal such as the 16-byte DL_ERROR_ACK
    // in place of a 24-byte DL_BIND_ACK is thus named as the wrong primitive and not reported as a
    // short one.
    if (expecting(a->da_prim, bufp) != 0)
        return a->da_quiet;

    // A null text in the row switches the priority check off, as for DL_NOTIFY_ACK.
    notpc = a->da_notpc != nullptr && flags != RS_HIPRI;
    if (a->da_pcfirst && notpc)
        err("%s", a->da_notpc);
    // A minimum rather than an exact size: a DL_BIND_ACK of 24 bytes followed by an 8-byte address
    // is 32 bytes long and passes.
    if (ctl.len < a->da_minlen)
        err(a->da_short, ctl.len);
    if (notpc)
        err("%s", a->da_notpc);
    return 0;
}

int dlinfoack(int fd, char *bufp)
{
    return dlreadack(fd, bufp, &Dlinfoack);
}

// Returns 0 when the request was acknowledged and 1 on a quiet mismatch, typically a DL_ERROR_ACK.
// In that case bufp still holds the refusal.
int dlokack(int fd, char *bufp)
{
    return dlreadack(fd, bufp, &Dlokack);
}

// For a caller that expects a refusal: here DL_ERROR_ACK is the match and DL_OK_ACK the mismatch.
int dlerrorack(int fd, char *bufp)
{
    return dlreadack(fd, bufp, &Dlerrorack);
}

int dlbindack(int fd, char *bufp)
{
    return dlreadack(fd, bufp, &Dlbindack);
}

int dlnotifyack(int fd, char *bufp)
{
    return dlreadack(fd, bufp, &Dlnotifyack);
}

// On success the address lies in bufp at dl_addr_offset, for dl_addr_length bytes. Neither field
// has been checked against the received length here.
int dlphysaddrack(int fd, char *bufp)
{
    return dlreadack(fd, bufp, &Dlphysaddrack);
}

/*
 * Name tables.
 */

struct dlname {
    // Codes are held unsigned, so signed constants and fields are cast before they are compared.
    uint32_t dn_code;
    const char *dn_name;
};

// The # operator takes its argument before macro expansion, so DLNAME(DL_IDLE) yields the value of
// DL_IDLE together with the text "DL_IDLE". Code and name cannot drift apart.
#define DLNAME(code)                                                                               \
    {                                                                                              \
        static_cast<uint32_t>(code), #code                                                         \
    }

// Searched by value from the front, so the order of rows has no effect as long as the codes
// differ.
static const struct dlname Dlprims[] = {
    DLNAME(DL_INFO_REQ),    DLNAME(DL_BIND_REQ),       DLNAME(DL_UNBIND_REQ),
    DLNAME(DL_INFO_ACK),    DLNAME(DL_BIND_ACK),       DLNAME(DL_ERROR_ACK),
    DLNAME(DL_OK_ACK),      DLNAME(DL_UNITDATA_REQ),   DLNAME(DL_UNITDATA_IND),
    DLNAME(DL_UDERROR_IND), DLNAME(DL_UDQOS_REQ),      DLNAME(DL_ATTACH_REQ),
    DLNAME(DL_DETACH_REQ),  DLNAME(DL_CONNECT_REQ),    DLNAME(DL_CONNECT_IND),
    DLNAME(DL_CONNECT_RES), DLNAME(DL_CONNECT_CON),    DLNAME(DL_TOKEN_REQ),
    DLNAME(DL_TOKEN_ACK),   DLNAME(DL_DISCONNECT_REQ), DLNAME(DL_DISCONNECT_IND),
    DLNAME(DL_RESET_REQ),   DLNAME(DL_RESET_IND),      DLNAME(DL_RESET_RES),
    DLNAME(DL_RESET_CON),   DLNAME(DL_SUBS_BIND_REQ),  DLNAME(DL_SUBS_BIND_ACK),
};

static const struct dlname Dlstates[] = {
    DLNAME(DL_UNBOUND),
    DLNAME(DL_BIND_PENDING),
    DLNAME(DL_UNBIND_PENDING),
    DLNAME(DL_IDLE),
    DLNAME(DL_UNATTACHED),
    DLNAME(DL_ATTACH_PENDING),
    DLNAME(DL_DETACH_PENDING),
    DLNAME(DL_UDQOS_PENDING),
    DLNAME(DL_OUTCON_PENDING),
    DLNAME(DL_INCON_PENDING),
    DLNAME(DL_CONN_RES_PENDING),
    DLNAME(DL_DATAXFER),
    DLNAME(DL_USER_RESET_PENDING),
    DLNAME(DL_PROV_RESET_PENDING),
    DLNAME(DL_RESET_RES_PENDING),
    DLNAME(DL_DISCON8_PENDING),
    DLNAME(DL_DISCON9_PENDING),
    DLNAME(DL_DISCON11_PENDING),
    DLNAME(DL_DISCON12_PENDING),
    DLNAME(DL_DISCON13_PENDING),
    DLNAME(DL_SUBS_BIND_PND),
};

static const struct dlname Dlerrnos[] = {
    DLNAME(DL_BADSAP),       DLNAME(DL_BADADDR),     DLNAME(DL_ACCESS),
    DLNAME(DL_OUTSTATE),     DLNAME(DL_SYSERR),      DLNAME(DL_BADCORR),
    DLNAME(DL_BADDATA),      DLNAME(DL_UNSUPPORTED), DLNAME(DL_BADPPA),
    DLNAME(DL_BADPRIM),      DLNAME(DL_BADQOSPARAM), DLNAME(DL_BADQOSTYPE),
    DLNAME(DL_BADTOKEN),     DLNAME(DL_BOUND),       DLNAME(DL_INITFAILED),
    DLNAME(DL_NOADDR),       DLNAME(DL_NOTINIT),     DLNAME(DL_UNDELIVERABLE),
    DLNAME(DL_NOTSUPPORTED), DLNAME(DL_TOOMANY),     DLNAME(DL_NOTENAB),
    DLNAME(DL_BUSY),         DLNAME(DL_NOAUTO),      DLNAME(DL_NOXIDAUTO),
    DLNAME(DL_NOTESTAUTO),   DLNAME(DL_XIDAUTO),     DLNAME(DL_TESTAUTO),
    DLNAME(DL_PENDING),
};

static const struct dlname Dlpromisclevels[] = {
    DLNAME(DL_PROMISC_PHYS),
    DLNAME(DL_PROMISC_SAP),
    DLNAME(DL_PROMISC_MULTI),
};

// The modes are bits, but the search compares whole values, so the combination needs a row of its
// own. With DL_CODLS as 1 and DL_CLDLS as 2, a provider offering both reports 3 and matches the
// third row.
static const struct dlname Dlservicemodes[] = {
    DLNAME(DL_CODLS),
    DLNAME(DL_CLDLS),
    {DL_CODLS | DL_CLDLS, "DL_CODLS|DL_CLDLS"},
};

static const struct dlname Dlstyles[] = {
    DLNAME(DL_STYLE1),
    DLNAME(DL_STYLE2),
};

static const struct dlname Dlmactypes[] = {
    DLNAME(DL_CSMACD), DLNAME(DL_TPB),      DLNAME(DL_TPR),      DLNAME(DL_METRO),
    DLNAME(DL_ETHER),  DLNAME(DL_HDLC),     DLNAME(DL_CHAR),     DLNAME(DL_CTCA),
    DLNAME(DL_OTHER),  DLNAME(DL_FRAME),    DLNAME(DL_MPFRAME),  DLNAME(DL_ASYNC),
    DLNAME(DL_IPX25),  DLNAME(DL_LOOP),     DLNAME(DL_FC),       DLNAME(DL_ATM),
    DLNAME(DL_IPATM),  DLNAME(DL_X25),      DLNAME(DL_ISDN),     DLNAME(DL_HIPPI),
    DLNAME(DL_100VG),  DLNAME(DL_100VGTPR), DLNAME(DL_ETH_CSMA), DLNAME(DL_100BT),
};

#undef DLNAME

// The array is taken by reference so that its row count is deduced; a table can grow without a
// size to maintain. Returns either the constant name or the caller's buffer, so the result must
// not be freed.
template <size_t N>
static const char *dlname_of(const struct dlname (&tab)[N], uint32_t code, char *unknown,
                             size_t len, const char *fmt)
{
    for (size_t i = 0; i < N; i++) {
        if (tab[i].dn_code == code)
            return tab[i].dn_name;
    }
    // fmt must consume exactly one unsigned int. A code missing from the table is no error; its
    // hex value becomes part of the text.
    snprintf(unknown, len, fmt, code);
    return unknown;
}

// The text for an unknown code lives in a static buffer that the next unknown code overwrites. Two
// results of this function therefore cannot be used together without a copy, which is why
// expecting makes one.
const char *dlprim(uint32_t prim)
{
    static char unknown[80];

    return dlname_of(Dlprims, prim, unknown, sizeof(unknown), "unknown primitive 0x%x");
}

// Each lookup function has its own buffer, so dlstate and dlmactype can appear in one printf, as
// in printdlinfoack, even when both codes are unknown.
const char *dlstate(uint32_t state)
{
    static char unknown[80];

    return dlname_of(Dlstates, state, unknown, sizeof(unknown), "unknown state 0x%x");
}

const char *dlerrno(uint32_t error)
{
    static char unknown[80];

    return dlname_of(Dlerrnos, error, unknown, sizeof(unknown), "unknown dlpi errno 0x%x");
}

const char *dlpromisclevel(uint32_t level)
{
    static char unknown[80];

    return dlname_of(Dlpromisclevels, level, unknown, sizeof(unknown),
                     "unknown promisc level 0x%x");
}

const char *dlservicemode(uint32_t mode)
{
    static char unknown[80];

    return dlname_of(Dlservicemodes, mode, unknown, sizeof(unknown),
                     "unknown provider service mode 0x%x");
}

// The style field is signed in DLPI, hence the parameter type; the cast matches it to the unsigned
// codes of the table.
const char *dlstyle(int32_t style)
{
    static char unknown[80];

    return dlname_of(Dlstyles, static_cast<uint32_t>(style), unknown, sizeof(unknown),
                     "unknown provider style 0x%x");
}

const char *dlmactype(uint32_t media)
{
    static char unknown[80];

    return dlname_of(Dlmactypes, media, unknown, sizeof(unknown), "unknown media type 0x%x");
}

/*
 * Addresses.
 */

void addrtostring(const unsigned char *addr, unsigned long length, char *s)
{
    // s must hold 3 * length + 1 bytes: at most two digits and a colon for each byte, and the
    // terminator. Bytes are written without leading zeros, so 08 00 20 becomes "8:0:20".
    char *p = s;

    *p = '\0';
    for (unsigned long i = 0; i < length; i++)
        p += sprintf(p, "%x:", addr[i]);
    // Replaces the colon after the last byte. With length 0 nothing was written, and p[-1] would
    // lie before the buffer.
    if (length > 0)
        p[-1] = '\0';
}

/* The text is not modified: the whole of it is shown when it is refused. */
int stringtoaddr(const char *sp, unsigned char *buf, int buflen)
{
    // Inverse of addrtostring: "8:0:20" stores 08 00 20 in buf and returns 3. Malformed text or
    // too many bytes end the command, so a return value is always a valid count.
    const char *p = sp;
    int n = 0;

    // Empty text is an address of no bytes, not an error; buf is left untouched.
    if (*p == '\0')
        return 0;
    // One turn converts one byte and its separator; the function leaves from inside, at the end of
    // the text.
    for (;;) {
        unsigned int v = 0;
        int digits = 0;

        for (; isxdigit(static_cast<unsigned char>(*p)); p++, digits++) {
            // Letters of either case count from 10: for "2f", v becomes 2 and then 2 * 16 + 15 =
            // 47.
            v = v * 16 + static_cast<unsigned int>(isdigit(static_cast<unsigned char>(*p))
                                                       ? *p - '0'
                                                       : tolower(*p) - 'a' + 10);
            // Tested after each digit, so v cannot get beyond 255 * 16 + 15 and a long run of
            // digits cannot overflow it. Leading zeros are accepted: "008" is 8.
            if (v > 0xff)
                err("stringtoaddr:  invalid input string:  %s", sp);
        }
        // Requiring a digit refuses an empty element, as in "8::20", and a trailing colon, as in
        // "8:". The second test refuses any other separator.
        if (digits == 0 || (*p != ':' && *p != '\0'))
            err("stringtoaddr:  invalid input string:  %s", sp);
        // Checked before the store, so exactly buflen bytes are accepted and one more ends the
        // command.
        if (n >= buflen)
            err("stringtoaddr:  more than %d bytes in input string:  %s", buflen, sp);
        buf[n++] = static_cast<unsigned char>(v);
        if (*p == '\0')
            return n;
        p++;
    }
}

// Sends cmd to the driver inside an I_STR request. dp carries the request out and the reply back,
// so it must have room for both. Returns the reply's length on success and the negative ioctl
// result on failure.
int strioctl(int fd, int cmd, int timout, int len, char *dp)
{
    struct strioctl sioc;
    int rc;

    sioc.ic_cmd = cmd;
    sioc.ic_timout = timout;
    sioc.ic_len = len;
    sioc.ic_dp = dp;
    rc = lw_ioctl(fd, I_STR, &sioc);
    if (rc < 0)
        return rc;
    // The stream head replaces ic_len with the number of bytes returned, which may differ from the
    // len passed in.
    return sioc.ic_len;
}

/*
 * Printers.  A received primitive's addresses are shown only where their
 * offset and length stay inside the control buffer it was read into.
 */

static char Addrtext[2][3 * DLCTLMAX + 1];

// Returns the text in one of two static buffers. slot must be 0 or 1, and a later call with the
// same slot overwrites the text. bufp must be DLCTLMAX bytes long, since that size is the limit
// applied here.
static const char *praddr(const char *bufp, uint32_t off, uint32_t len, int slot)
{
    char *s = Addrtext[slot];

    // Written as a subtraction because off + len could wrap: 0xfffffff0 plus 0x20 gives 0x10 and
    // would pass. Testing off first keeps the subtraction itself from wrapping. A length that
    // passes also fits the text buffer, which allows three characters per byte.
    if (off > DLCTLMAX || len > DLCTLMAX - off) {
        snprintf(s, sizeof(Addrtext[slot]), "(offset %u length %u beyond the message)", off, len);
        return s;
    }
    addrtostring(reinterpret_cast<const unsigned char *>(bufp) + off, len, s);
    return s;
}

// Reads a word as signed for the %d conversions, so 0xffffffff is shown as -1.
static int i32(const char *bufp, size_t off)
{
    return static_cast<int>(rec_get32(bufp, off));
}

// The primitive has no fields to show; the unused parameter is there to fit the dp_print
// signature.
static void printdlinforeq(const char *)
{
    printf("DL_INFO_REQ\n");
}

static void printdlinfoack(const char *b)
{
    printf("DL_INFO_ACK:  max_sdu %d min_sdu %d\n", i32(b, offsetof(dl_info_ack_t, dl_max_sdu)),
           i32(b, offsetof(dl_info_ack_t, dl_min_sdu)));
    printf("addr_length %d mac_type %s current_state %s\n",
           i32(b, offsetof(dl_info_ack_t, dl_addr_length)),
           dlmactype(rec_get32(b, offsetof(dl_info_ack_t, dl_mac_type))),
           dlstate(rec_get32(b, offsetof(dl_info_ack_t, dl_current_state))));
    printf("sap_length %d service_mode %s qos_length %d\n",
           i32(b, offsetof(dl_info_ack_t, dl_sap_length)),
           dlservicemode(rec_get32(b, offsetof(dl_info_ack_t, dl_service_mode))),
           i32(b, offsetof(dl_info_ack_t, dl_qos_length)));
    printf("qos_offset %d qos_range_length %d qos_range_offset %d\n",
           i32(b, offsetof(dl_info_ack_t, dl_qos_offset)),
           i32(b, offsetof(dl_info_ack_t, dl_qos_range_length)),
           i32(b, offsetof(dl_info_ack_t, dl_qos_range_offset)));
    printf("provider_style %s addr_offset %d version %d\n",
           dlstyle(i32(b, offsetof(dl_info_ack_t, dl_provider_style))),
           i32(b, offsetof(dl_info_ack_t, dl_addr_offset)),
           i32(b, offsetof(dl_info_ack_t, dl_version)));
    printf("brdcst_addr_length %d brdcst_addr_offset %d\n",
           i32(b, offsetof(dl_info_ack_t, dl_brdcst_addr_length)),
           i32(b, offsetof(dl_info_ack_t, dl_brdcst_addr_offset)));
    // Both address lines can use slot 0, because the first printf has finished with the text
    // before the second call refills it.
    printf("addr %s\n", praddr(b, rec_get32(b, offsetof(dl_info_ack_t, dl_addr_offset)),
                               rec_get32(b, offsetof(dl_info_ack_t, dl_addr_length)), 0));
    printf("brdcst_addr %s\n",
           praddr(b, rec_get32(b, offsetof(dl_info_ack_t, dl_brdcst_addr_offset)),
                  rec_get32(b, offsetof(dl_info_ack_t, dl_brdcst_addr_length)), 0));
}

static void printdlattachreq(const char *b)
{
    printf("DL_ATTACH_REQ:  ppa %d\n", i32(b, offsetof(dl_attach_req_t, dl_ppa)));
}

static void printdldetachreq(const char *)
{
    printf("DL_DETACH_REQ\n");
}

static void printdlokack(const char *b)
{
    // dl_correct_primitive names the request being acknowledged, not this message.
    printf("DL_OK_ACK:  correct_primitive %s\n",
           dlprim(rec_get32(b, offsetof(dl_ok_ack_t, dl_correct_primitive))));
}

static void printdlerrorack(const char *b)
{
    // dlprim and dlerrno keep separate buffers, so both may be unknown in this one call. In DLPI
    // the unix errno has a meaning when the DLPI errno is DL_SYSERR.
    printf("DL_ERROR_ACK:  error_primitive %s errno %s unix_errno %d\n",
           dlprim(rec_get32(b, offsetof(dl_error_ack_t, dl_error_primitive))),
           dlerrno(rec_get32(b, offsetof(dl_error_ack_t, dl_errno))),
           i32(b, offsetof(dl_error_ack_t, dl_unix_errno)));
}

/* DL_ENABMULTI_REQ, DL_DISABMULTI_REQ, DL_PHYS_ADDR_ACK and DL_SET_PHYS_ADDR_REQ. */
static void printaddrprim(const char *b, const char *name, size_t lenoff, size_t offoff)
{
    // The messages differ in where these two fields lie, so the caller passes the fields' offsets
    // and not their values.
    uint32_t len = rec_get32(b, lenoff);
    uint32_t off = rec_get32(b, offoff);

    // The raw numbers are printed before the address, so they are visible even when praddr refuses
    // them.
    printf("%s:  addr_length %d addr_offset %d\n", name, static_cast<int>(len),
           static_cast<int>(off));
    printf("addr %s\n", praddr(b, off, len, 0));
}

static void printdlenabmultireq(const char *b)
{
    printaddrprim(b, "DL_ENABMULTI_REQ", offsetof(dl_enabmulti_req_t, dl_addr_length),
                  offsetof(dl_enabmulti_req_t, dl_addr_offset));
}

static void printdldisabmultireq(const char *b)
{
    printaddrprim(b, "DL_DISABMULTI_REQ", offsetof(dl_disabmulti_req_t, dl_addr_length),
                  offsetof(dl_disabmulti_req_t, dl_addr_offset));
}

static void printdlpromisconreq(const char *b)
{
    printf("DL_PROMISCON_REQ:  level %s\n",
           dlpromisclevel(rec_get32(b, offsetof(dl_promiscon_req_t, dl_level))));
}

static void printdlpromiscoffreq(const char *b)
{
    printf("DL_PROMISCOFF_REQ:  level %s\n",
           dlpromisclevel(rec_get32(b, offsetof(dl_promiscoff_req_t, dl_level))));
}

static void printdlphysaddrreq(const char *b)
{
    printf("DL_PHYS_ADDR_REQ:  addr_type 0x%x\n",
           rec_get32(b, offsetof(dl_phys_addr_req_t, dl_addr_type)));
}

static void printdlphysaddrack(const char *b)
{
    printaddrprim(b, "DL_PHYS_ADDR_ACK", offsetof(dl_phys_addr_ack_t, dl_addr_length),
                  offsetof(dl_phys_addr_ack_t, dl_addr_offset));
}

static void printdlsetphysaddrreq(const char *b)
{
    printaddrprim(b, "DL_SET_PHYS_ADDR_REQ", offsetof(dl_set_phys_addr_req_t, dl_addr_length),
                  offsetof(dl_set_phys_addr_req_t, dl_addr_offset));
}

static void printdlbindreq(const char *b)
{
    printf("DL_BIND_REQ:  sap %d max_conind %d\n", i32(b, offsetof(dl_bind_req_t, dl_sap)),
           i32(b, offsetof(dl_bind_req_t, dl_max_conind)));
    // The mode and conn_mgmt are read as 16-bit halves, as dlbindreq wrote them. A 32-bit read of
    // the mode would mix in conn_mgmt and match no row of the table.
    printf("service_mode %s conn_mgmt %d xidtest_flg 0x%x\n",
           dlservicemode(rec_get16(b, offsetof(dl_bind_req_t, dl_service_mode))),
           rec_get16(b, offsetof(dl_bind_req_t, dl_conn_mgmt)),
           rec_get32(b, offsetof(dl_bind_req_t, dl_xidtest_flg)));
}

static void printdlbindack(const char *b)
{
    uint32_t len = rec_get32(b, offsetof(dl_bind_ack_t, dl_addr_length));
    uint32_t off = rec_get32(b, offsetof(dl_bind_ack_t, dl_addr_offset));

    printf("DL_BIND_ACK:  sap %d addr_length %d addr_offset %d\n",
           i32(b, offsetof(dl_bind_ack_t, dl_sap)), static_cast<int>(len), static_cast<int>(off));
    printf("max_conind %d xidtest_flg 0x%x\n", i32(b, offsetof(dl_bind_ack_t, dl_max_conind)),
           rec_get32(b, offsetof(dl_bind_ack_t, dl_xidtest_flg)));
    printf("addr %s\n", praddr(b, off, len, 0));
}

static void printdlunbindreq(const char *)
{
    printf("DL_UNBIND_REQ\n");
}

static void printdlsubsbindreq(const char *b)
{
    // The subsequent SAP is a byte string of variable length, located by offset and length like an
    // address, so praddr bounds and formats it in the same colon-separated hex.
    uint32_t off = rec_get32(b, offsetof(dl_subs_bind_req_t, dl_subs_sap_offset));
    uint32_t len = rec_get32(b, offsetof(dl_subs_bind_req_t, dl_subs_sap_length));

    printf("DL_SUBS_BIND_REQ:  subs_sap_offset %d sub_sap_len %d\n", static_cast<int>(off),
           static_cast<int>(len));
    printf("sap %s\n", praddr(b, off, len, 0));
}

static void printdlsubsbindack(const char *b)
{
    uint32_t off = rec_get32(b, offsetof(dl_subs_bind_ack_t, dl_subs_sap_offset));
    uint32_t len = rec_get32(b, offsetof(dl_subs_bind_ack_t, dl_subs_sap_length));

    printf("DL_SUBS_BIND_ACK:  subs_sap_offset %d sub_sap_length %d\n", static_cast<int>(off),
           static_cast<int>(len));
    printf("sap %s\n", praddr(b, off, len, 0));
}

static void printdlsubsunbindreq(const char *b)
{
    uint32_t off = rec_get32(b, offsetof(dl_subs_unbind_req_t, dl_subs_sap_offset));
    uint32_t len = rec_get32(b, offsetof(dl_subs_unbind_req_t, dl_subs_sap_length));

    printf("DL_SUBS_UNBIND_REQ:  subs_sap_offset %d sub_sap_length %d\n", static_cast<int>(off),
           static_cast<int>(len));
    printf("sap %s\n", praddr(b, off, len, 0));
}

static void printdlunitdatareq(const char *b)
{
    const size_t pri = offsetof(dl_unitdata_req_t, dl_priority);
    uint32_t len = rec_get32(b, offsetof(dl_unitdata_req_t, dl_dest_addr_length));
    uint32_t off = rec_get32(b, offsetof(dl_unitdata_req_t, dl_dest_addr_offset));

    printf("DL_UNITDATA_REQ:  dest_addr_length %d dest_addr_offset %d\n", static_cast<int>(len),
           static_cast<int>(off));
    // The two values sit in the nested dl_priority_t, so each offset is the sum of the outer and
    // the inner one.
    printf("dl_priority.min %d dl_priority.max %d\n", i32(b, pri + offsetof(dl_priority_t, dl_min)),
           i32(b, pri + offsetof(dl_priority_t, dl_max)));
    printf("addr %s\n", praddr(b, off, len, 0));
}

static void printdlunitdataind(const char *b)
{
    uint32_t dlen = rec_get32(b, offsetof(dl_unitdata_ind_t, dl_dest_addr_length));
    uint32_t doff = rec_get32(b, offsetof(dl_unitdata_ind_t, dl_dest_addr_offset));
    uint32_t slen = rec_get32(b, offsetof(dl_unitdata_ind_t, dl_src_addr_length));
    uint32_t soff = rec_get32(b, offsetof(dl_unitdata_ind_t, dl_src_addr_offset));

    printf("DL_UNITDATA_IND:  dest_addr_length %d dest_addr_offset %d\n", static_cast<int>(dlen),
           static_cast<int>(doff));
    printf("src_addr_length %d src_addr_offset %d\n", static_cast<int>(slen),
           static_cast<int>(soff));
    // In DLPI a nonzero value marks a destination that is a multicast or broadcast address.
    printf("group_address 0x%x\n", rec_get32(b, offsetof(dl_unitdata_ind_t, dl_group_address)));
    printf("dest %s\n", praddr(b, doff, dlen, 0));
    // The source goes to the second slot, so its text does not overwrite the destination's.
    printf("src %s\n", praddr(b, soff, slen, 1));
}

static void printdluderrorind(const char *b)
{
    uint32_t len = rec_get32(b, offsetof(dl_uderror_ind_t, dl_dest_addr_length));
    uint32_t off = rec_get32(b, offsetof(dl_uderror_ind_t, dl_dest_addr_offset));

    printf("DL_UDERROR_IND:  dest_addr_length %d dest_addr_offset %d\n", static_cast<int>(len),
           static_cast<int>(off));
    printf("unix_errno %d errno %s\n", i32(b, offsetof(dl_uderror_ind_t, dl_unix_errno)),
           dlerrno(rec_get32(b, offsetof(dl_uderror_ind_t, dl_errno))));
    printf("addr %s\n", praddr(b, off, len, 0));
}

static void printdludqosreq(const char *b)
{
    // Gives only the location of the QOS parameters; the parameters themselves are not decoded.
    printf("DL_UDQOS_REQ:  qos_length %d qos_offset %d\n",
           i32(b, offsetof(dl_udqos_req_t, dl_qos_length)),
           i32(b, offsetof(dl_udqos_req_t, dl_qos_offset)));
}

static void printdlnotifyreq(const char *b)
{
    printf("DL_NOTIFY_REQ:  notifications 0x%x timelimit %d\n",
           rec_get32(b, offsetof(dl_notify_req_t, dl_notifications)),
           i32(b, offsetof(dl_notify_req_t, dl_timelimit)));
}

static void printdlnotifyack(const char *b)
{
    printf("DL_NOTIFY_ACK:  notifications 0x%x\n",
           rec_get32(b, offsetof(dl_notify_ack_t, dl_notifications)));
}

// One row of the dispatch table that printdlprim searches.
struct dlprinter {
    uint32_t dp_prim;
    // Receives no length, so the buffer must hold the whole fixed part of the primitive.
    void (*dp_print)(const char *bufp);
};

// A new printer takes effect only once it has a row here. The search goes by code, so the rows can
// stand in any order.
static const struct dlprinter Dlprinters[] = {
    {DL_INFO_REQ, printdlinforeq},
    {DL_INFO_ACK, printdlinfoack},
    {DL_ATTACH_REQ, printdlattachreq},
    {DL_DETACH_REQ, printdldetachreq},
    {DL_OK_ACK, printdlokack},
    {DL_ERROR_ACK, printdlerrorack},
    {DL_ENABMULTI_REQ, printdlenabmultireq},
    {DL_DISABMULTI_REQ, printdldisabmultireq},
    {DL_PROMISCON_REQ, printdlpromisconreq},
    {DL_PROMISCOFF_REQ, printdlpromiscoffreq},
    {DL_PHYS_ADDR_REQ, printdlphysaddrreq},
    {DL_PHYS_ADDR_ACK, printdlphysaddrack},
    {DL_SET_PHYS_ADDR_REQ, printdlsetphysaddrreq},
    {DL_BIND_REQ, printdlbindreq},
    {DL_BIND_ACK, printdlbindack},
    {DL_UNBIND_REQ, printdlunbindreq},
    {DL_SUBS_BIND_REQ, printdlsubsbindreq},
    {DL_SUBS_BIND_ACK, printdlsubsbindack},
    {DL_SUBS_UNBIND_REQ, printdlsubsunbindreq},
    {DL_UNITDATA_REQ, printdlunitdatareq},
    {DL_UNITDATA_IND, printdlunitdataind},
    {DL_UDERROR_IND, printdluderrorind},
    {DL_UDQOS_REQ, printdludqosreq},
    {DL_NOTIFY_REQ, printdlnotifyreq},
    {DL_NOTIFY_ACK, printdlnotifyack},
};

// Picks the printer from the primitive word at the start of bufp. Printers that show an address
// rely on bufp being a DLCTLMAX-sized buffer, the limit praddr applies.
void printdlprim(const char *bufp)
{
    uint32_t prim = rec_get32(bufp, offsetof(dl_ok_ack_t, dl_primitive));

    for (const struct dlprinter &p : Dlprinters) {
        if (p.dp_prim == prim) {
            p.dp_print(bufp);
            return;
        }
    }
    // Ends the command. When expecting called, this text then takes the place of its own "expected
    // ... got ..." message.
    err("printdlprim:  unknown primitive type 0x%x", prim);
}
