/*
 * An AGGR_IOC request record of a sub-command with the command's defaults:
 * no links, every setting left unset, the MAC address unset (all ones).
 * Tests set what they ask for on top.
 */
#ifndef LW_TEST_AGGR_REQUEST_H
#define LW_TEST_AGGR_REQUEST_H

#include <string.h>

#include <sys/aggr.h>

inline aggr_req aggr_request(int32_t cmd, int32_t key = -1)
{
    aggr_req r;
    memset(&r, 0, sizeof(r));
    r.cmd = cmd;
    r.version = AGGR_VERSION;
    r.key = key;
    for (int i = 0; i < AGGR_MAXLINKS; i++)
        r.instance[i] = -1;
    memset(r.mac, 0xff, sizeof(r.mac));
    r.sys_priority = AGGR_SYSPRI_UNSET;
    r.policy = AGGR_UNSET;
    r.lacp_mode = AGGR_UNSET;
    r.reserved = -1;
    r.periodic_timer = AGGR_UNSET;
    return r;
}

#endif /* LW_TEST_AGGR_REQUEST_H */
