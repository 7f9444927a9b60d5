/*
 * zna, znb: the driver options of an instance (key=value in the host's NIC
 * configuration), which make the instance misbehave where a test needs it.
 *
 *   refuse=<cmd>[,<cmd>...]  refuse these requests (status 1 with error texts)
 *   nak=<cmd>[,<cmd>...]     fail the TRUNK_IOC of these requests (EIO)
 *   errtext=<a>[|<b>...]     the texts of a refusal asked for by refuse=
 *   noconfirm=1              zna: do not confirm a registration with 251
 *   statcount=<n>            answer n as the count of a statistics reply
 *   hashcount=<n>            answer n as the count of a hash reply
 *   hashtype=<n>             answer n as the probe type of a hash reply
 *   setuplinks=<n>           answer n as the links of a setup reply
 *   policyrange=<lo>-<hi>    the policy range answered (1-4 by default)
 *   duplex=half              the link runs half duplex
 *   trace=1                  write every TRUNK_IOC request to the console
 *
 * The command names are setup, release, conf, stats, hash, policy, setdrv,
 * register, unregister and linkstat.
 */
#include <stdlib.h>
#include <string.h>

#include "zna.h"

namespace ZN_DRIVER
{

static const struct {
    const char *name;
    uint8_t cmd;
} Zn_cmdnames[] = {
    {"setup", TR_CMD_SETUP},       {"release", TR_CMD_RELEASE},   {"conf", TR_CMD_CONF},
    {"stats", TR_CMD_STATS},       {"hash", TR_CMD_HASH},         {"policy", TR_CMD_POLICY},
    {"setdrv", TR_CMD_SETDRV},     {"register", TR_CMD_REGISTER}, {"unregister", TR_CMD_UNREGISTER},
    {"linkstat", TR_CMD_LINKSTAT},
};

/* The bits of a comma-separated list of command names; unknown names are ignored. */
static uint32_t zn_cmdset(const char *list)
{
    uint32_t set = 0;

    while (list != nullptr && *list != '\0') {
        const char *comma = strchr(list, ',');
        size_t len = comma != nullptr ? (size_t)(comma - list) : strlen(list);

        for (const auto &cn : Zn_cmdnames)
            if (strlen(cn.name) == len && strncmp(cn.name, list, len) == 0)
                set |= 1u << zn_cmdbit(cn.cmd);
        list = comma != nullptr ? comma + 1 : nullptr;
    }
    return set;
}

static int zn_intopt(const lwnic_conf_t *nc, const char *key, int def)
{
    const char *v = nc != nullptr ? lwnic_option(nc, key) : nullptr;

    return v != nullptr ? atoi(v) : def;
}

void zn_quirks_init(struct zn_quirks *zq, const lwnic_conf_t *nc)
{
    const char *v;

    memset(zq, 0, sizeof(*zq));
    zq->zq_statcount = zn_intopt(nc, "statcount", -1);
    zq->zq_hashcount = zn_intopt(nc, "hashcount", -1);
    zq->zq_hashtype = zn_intopt(nc, "hashtype", -1);
    zq->zq_setuplinks = zn_intopt(nc, "setuplinks", -1);
    zq->zq_noconfirm = zn_intopt(nc, "noconfirm", 0);
    zq->zq_trace = zn_intopt(nc, "trace", 0);
    zq->zq_polmin = TR_MINPOLICY;
    zq->zq_polmax = TR_MAXPOLICY;
    if (nc == nullptr)
        return;
    zq->zq_refuse = zn_cmdset(lwnic_option(nc, "refuse"));
    zq->zq_nak = zn_cmdset(lwnic_option(nc, "nak"));
    if ((v = lwnic_option(nc, "errtext")) != nullptr)
        strncpy(zq->zq_errtext, v, sizeof(zq->zq_errtext) - 1);
    if ((v = lwnic_option(nc, "policyrange")) != nullptr) {
        const char *dash = strchr(v, '-');
        zq->zq_polmin = atoi(v);
        zq->zq_polmax = dash != nullptr ? atoi(dash + 1) : zq->zq_polmin;
    }
    if ((v = lwnic_option(nc, "duplex")) != nullptr)
        zq->zq_halfduplex = strcmp(v, "half") == 0;
}

} /* namespace ZN_DRIVER */
