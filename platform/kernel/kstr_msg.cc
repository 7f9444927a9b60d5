/*
 * kstr_putmsg, kstr_getmsg: the control part of a DLPI dialogue from kernel
 * code, on a stream it opened with kstr_open and has not linked yet.
 */
#include <sys/kstr.h>
#include <sys/kerrno.h>
#include <sys/stropts.h>

#include <lw/strhead.h>

int kstr_putmsg(vnode_t *vp, const void *ctl, int len, int flags)
{
    if (ctl == nullptr || len <= 0)
        return EINVAL;
    struct strbuf c = {0, len, (char *)ctl};
    return lw_sh_putmsg(vp, &c, nullptr, flags, 0, nullptr);
}

int kstr_getmsg(vnode_t *vp, void *buf, int room, int *lenp, clock_t timeout)
{
    struct strbuf c = {room, 0, (char *)buf};
    int flags = RS_HIPRI, more = 0;
    int r = lw_sh_getmsg(vp, &c, nullptr, &flags, &more, 0, timeout, nullptr);
    if (r != 0)
        return r;
    if (more != 0) {
        /* What did not fit is not the caller's: take it off the head. */
        char rest[256];
        struct strbuf d = {(int)sizeof(rest), 0, rest};
        struct strbuf c2 = {(int)sizeof(rest), 0, rest};
        for (int i = 0; i < 64 && more != 0; i++) {
            flags = RS_HIPRI;
            if (lw_sh_getmsg(vp, &c2, &d, &flags, &more, 1, 0, nullptr) != 0)
                break;
        }
    }
    *lenp = c.len;
    return 0;
}
