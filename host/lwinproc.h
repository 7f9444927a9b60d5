/*
 * A machine in the test's own process.
 *
 * lw_inproc_start boots a machine from a configuration text with the
 * deterministic scheduler (one thread, virtual clock: <lw/kernel.h>) and
 * points the user-level calls (lwuser.h) at it: the same requests as over
 * the socket go to the host's dispatcher directly, on behalf of one process
 * with the test's own credentials.  /sbin/ifconfig runs in-process too.
 * Nothing of libc is replaced: only code that calls lw_open, lw_ioctl,
 * putmsg, ... reaches the machine.
 */
#ifndef LW_INPROC_H
#define LW_INPROC_H

#include <string>

/* 0, or an errno with *err saying what failed. */
int lw_inproc_start(const std::string &config, std::string *err);
/*
 * Closes what the process left open, halts the machine and puts the socket
 * transport back.  Returns the number of leaks the kernel found.
 */
int lw_inproc_stop(void);
/*
 * Ends the current process as a client going away does (its descriptors are
 * closed, persistent links stay) and starts a fresh one, as the next command
 * would be.
 */
void lw_inproc_new_process(void);

#endif /* LW_INPROC_H */
