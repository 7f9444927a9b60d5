/*
 * aggcfg: key-mode sub-commands, which configure and query the aggregations
 * of spmux through its AGGR_IOC control ioctl on /dev/spmux.
 */
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <lwuser.h>

#include "aggcfg.h"

int tr_req_len(int cmd)
{
    switch (cmd) {
    case AGGR_IOC_SETAGGR:
    case AGGR_IOC_ADDAGGR:
    case AGGR_IOC_REMAGGR:
    case AGGR_IOC_MODAGGR:
    case AGGR_IOC_SETUNAGGR:
        return sizeof(aggr_req);
    case AGGR_IOC_GETCONF:
        return sizeof(aggr_conf_reply);
    case AGGR_IOC_GETLACP:
        return sizeof(aggr_lacp_reply);
    case AGGR_IOC_GETHASH:
        return sizeof(aggr_hash_reply);
    default:
        return 0;
    }
}

/*
 * spmux rewrites the record in place; the request may wait for the member
 * streams (a setup brings every link up), so it has no time limit.
 */
int tr_linkset_ioctl(int fd, void *req)
{
    struct strioctl sioc;
    int32_t cmd;
    int len;

    memcpy(&cmd, static_cast<char *>(req) + offsetof(aggr_req, cmd), sizeof(cmd));
    len = tr_req_len(cmd);
    if (len == 0) {
        errno = EINVAL;
        return -1;
    }
    sioc.ic_cmd = AGGR_IOC;
    sioc.ic_timout = INFTIM;
    sioc.ic_len = len;
    sioc.ic_dp = static_cast<char *>(req);
    return lw_ioctl(fd, I_STR, &sioc);
}
