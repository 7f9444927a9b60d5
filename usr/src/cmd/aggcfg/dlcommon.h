/*
 * aggcfg: DLPI version 2 on a data-link provider stream the command opened.
 *
 * One builder per request primitive sends it with putmsg; one reader per
 * acknowledgement waits for it (15 seconds at most) and checks it; name
 * tables and printers turn what was received into text.  Every failure ends
 * the process with status 1, except the quiet mismatch of expecting(), which
 * hands a wrong acknowledgement back to the caller (see Cflag in aggcfg.h).
 */
#ifndef AGGCFG_DLCOMMON_H
#define AGGCFG_DLCOMMON_H

#include <stdint.h>

#include <sys/stropts.h>

/* Words of a builder's control buffer (32768 bytes). */
#define MAXDLBUF 8192
/* Control bytes a reader announces to getmsg; the caller's buffer holds as many. */
#define DLCTLMAX 8192
/* Seconds an acknowledgement may take. */
#define MAXWAIT 15

/* Request builders: each sends one primitive and returns fd. */
int dlinforeq(int fd);
int dlattachreq(int fd, uint32_t ppa);
int dlenabmultireq(int fd, const unsigned char *addrp, int length);
int dldisabmultireq(int fd, const unsigned char *addrp, int length);
int dlpromisconreq(int fd, uint32_t level);
int dlpromiscoff(int fd, uint32_t level);
int dlnotifyreq(int fd, uint32_t notifications, uint32_t timelimit);
int dlphysaddrreq(int fd, uint32_t addrtype);
int dlsetphysaddrreq(int fd, const unsigned char *addrp, int length);
int dldetachreq(int fd);
int dlbindreq(int fd, uint32_t sap, uint32_t max_conind, uint16_t service_mode, uint16_t conn_mgmt,
              uint32_t xidtest);
int dlunitdatareq(int fd, const unsigned char *addrp, int addrlen, int32_t minpri, int32_t maxpri,
                  const unsigned char *datap, int datalen);
int dlunbindreq(int fd);

/*
 * Acknowledgement readers, into the caller's buffer of DLCTLMAX bytes
 * aligned for 32-bit access.  0: the acknowledgement is in the buffer;
 * otherwise the quiet-mismatch result (dlokack 1, the others -1).
 */
int dlinfoack(int fd, char *bufp);
int dlokack(int fd, char *bufp);
int dlerrorack(int fd, char *bufp);
int dlbindack(int fd, char *bufp);
int dlnotifyack(int fd, char *bufp);
int dlphysaddrack(int fd, char *bufp);

/* One message under the time-out; flags on return: RS_HIPRI or 0. */
void strgetmsg(int fd, struct strbuf *ctlp, struct strbuf *datap, int *flagsp, const char *caller);
/* 0: the buffer holds prim; 1: quiet mismatch; otherwise the process ends. */
int expecting(uint32_t prim, const char *bufp);

/* Prints the primitive in a received buffer (DLCTLMAX bytes) on stdout. */
void printdlprim(const char *bufp);

/* Names of DLPI codes; an unknown code gives a text in a buffer of the table's own. */
const char *dlprim(uint32_t prim);
const char *dlstate(uint32_t state);
const char *dlerrno(uint32_t error);
const char *dlpromisclevel(uint32_t level);
const char *dlservicemode(uint32_t mode);
const char *dlstyle(int32_t style);
const char *dlmactype(uint32_t media);

/* "%x:" per byte without the last ":"; s holds 3 * length + 1 bytes. */
void addrtostring(const unsigned char *addr, unsigned long length, char *s);
/*
 * Hexadecimal bytes separated by ":" into buf (room for buflen bytes);
 * returns the number of bytes.  Invalid or too long text ends the process.
 */
int stringtoaddr(const char *sp, unsigned char *buf, int buflen);

/* I_STR; the ioctl's negative result, or the length of the returned data. */
int strioctl(int fd, int cmd, int timout, int len, char *dp);

[[noreturn]] void err(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void syserr(const char *s);
void sigalrm(int sig);

#endif /* AGGCFG_DLCOMMON_H */
