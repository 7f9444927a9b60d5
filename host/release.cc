/*
 * What a stopping machine gives back before it halts, in the order an
 * operator would: every aggregation is released through spmux's own control
 * path, as aggcfg -release does, and its links unlinked by the mux
 * identifiers the release answers with; then every plumbed interface is
 * unplumbed.  Whatever a module still holds after that is a leak, and the
 * halt reports it.
 */
#include "host.h"
#include "lwip.h"

#include <lw/strhead.h>
#include <sys/aggr.h>
#include <sys/cred.h>
#include <sys/sockio.h>
#include <sys/stropts.h>

#include <fcntl.h>
#include <string.h>

namespace
{

int strioctl(lw_sh_t *sh, cred_t *cr, int cmd, void *rec, int len, int *back)
{
    struct strioctl sio = {cmd, -1, len, static_cast<char *>(rec)};
    int rval = 0;
    int error = lw_sh_strioctl(sh, &sio, (size_t)len, cr, nullptr, &rval);
    if (back != nullptr)
        *back = sio.ic_len;
    return error;
}

/* The key of some aggregation of spmux, or -1 when there is none. */
int first_key(cred_t *cr)
{
    lw_sh_t *sh;
    if (lw_sh_open("/dev/spmux", O_RDWR, cr, &sh) != 0)
        return -1;
    aggr_conf_reply conf;
    memset(&conf, 0, sizeof(conf));
    conf.cmd = AGGR_IOC_GETCONF;
    conf.version = AGGR_VERSION;
    conf.key = AGGR_UNSET;
    for (int &i : conf.instance)
        i = AGGR_UNSET;
    conf.more = 1;
    int key = -1;
    if (strioctl(sh, cr, AGGR_IOC, &conf, sizeof(conf), nullptr) == 0 && conf.count != 0)
        key = conf.key;
    lw_sh_close(sh);
    return key;
}

/* Releases one aggregation; 0 or the error. */
int release(cred_t *cr, int key)
{
    lw_sh_t *sh;
    int error = lw_sh_open("/dev/spmux", O_RDWR, cr, &sh);
    if (error != 0)
        return error;
    aggr_req req;
    memset(&req, 0, sizeof(req));
    req.cmd = AGGR_IOC_SETUNAGGR;
    req.version = AGGR_VERSION;
    req.key = key;
    memset(req.mac, 0xff, sizeof(req.mac));
    req.sys_priority = AGGR_SYSPRI_UNSET;
    req.policy = req.lacp_mode = req.reserved = req.periodic_timer = AGGR_UNSET;
    for (int &i : req.instance)
        i = AGGR_UNSET;
    /* count 0: every link of the aggregation. */
    error = strioctl(sh, cr, AGGR_IOC, &req, sizeof(req), nullptr);
    if (error == 0 && req.error != 0)
        error = EINVAL;
    for (uint32_t i = 0; error == 0 && i < req.count && i < (uint32_t)AGGR_MAXLINKS; i++) {
        int e = lw_sh_unlink(sh, req.muxid[i], 1, cr, nullptr);
        if (e != 0)
            lwh_console_note("trunk(%d): unlink of mux id %d at halt failed: %s\n", key,
                             req.muxid[i], strerror(lw_errno_to_host(e)));
    }
    lw_sh_close(sh);
    return error;
}

void unplumb_all(cred_t *cr, const char *path)
{
    lw_sh_t *sh;
    if (lw_sh_open(path, O_RDWR, cr, &sh) != 0)
        return;
    static struct lwip_ifent ents[LWIP_MAXIF];
    int back = 0;
    if (strioctl(sh, cr, LWIP_IOC_LIST, ents, sizeof(ents), &back) == 0) {
        for (int i = 0; i < back / (int)sizeof(ents[0]); i++) {
            struct lifreq lifr;
            memset(&lifr, 0, sizeof(lifr));
            memcpy(lifr.lifr_name, ents[i].ie_name, sizeof(lifr.lifr_name) - 1);
            int e = strioctl(sh, cr, SIOCLIFREMOVEIF, &lifr, sizeof(lifr), nullptr);
            if (e != 0)
                lwh_console_note("%s: unplumb at halt failed: %s\n", lifr.lifr_name,
                                 strerror(lw_errno_to_host(e)));
        }
    }
    lw_sh_close(sh);
}

} // namespace

void lwh_release_all(void)
{
    cred_t *cr = lw_cred(0, 0, B_TRUE);
    /* Each release takes one key off the list; a refusal ends the round. */
    for (int n = 0; n <= 4096; n++) {
        int key = first_key(cr);
        if (key < 0)
            break;
        int error = release(cr, key);
        if (error != 0) {
            lwh_console_note("trunk(%d): release at halt failed: %s\n", key,
                             strerror(lw_errno_to_host(error)));
            break;
        }
    }
    unplumb_all(cr, "/dev/ip");
    unplumb_all(cr, "/dev/ip6");
}
