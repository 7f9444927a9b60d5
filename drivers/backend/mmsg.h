/*
 * Batched reads of the wires: n read headers, each over its own buffer (and
 * address slot, when names is not NULL).  recvmmsg changes the lengths, so the
 * headers are made again before every call.
 */
#ifndef LW_BACKEND_MMSG_H
#define LW_BACKEND_MMSG_H

#include <string.h>
#include <sys/socket.h>

static inline void lwbe_rx_headers(struct mmsghdr *mm, struct iovec *iov, uint8_t *bufs,
                                   size_t bufsize, int n, void *names, socklen_t namelen)
{
    for (int i = 0; i < n; i++) {
        iov[i].iov_base = bufs + (size_t)i * bufsize;
        iov[i].iov_len = bufsize;
        memset(&mm[i], 0, sizeof(mm[i]));
        mm[i].msg_hdr.msg_iov = &iov[i];
        mm[i].msg_hdr.msg_iovlen = 1;
        if (names != nullptr) {
            mm[i].msg_hdr.msg_name = (char *)names + (size_t)i * namelen;
            mm[i].msg_hdr.msg_namelen = namelen;
        }
    }
}

#endif /* LW_BACKEND_MMSG_H */
