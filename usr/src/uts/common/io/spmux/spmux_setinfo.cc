/*
 * spmux: the sender of the driver information messages (AGGR_IOC_DRIVER).
 * Each message is an M_IOCTL whose one data block holds the information
 * header and the payload of its type; the network driver hands it to its
 * linkset record, and the answer comes back up the same lower stream
 * (spmux_inforeply.cc).  Sending never waits for that answer.
 */
#include <string.h>

#include "spmux.h"

namespace spmux
{

uint_t Aggr_sent_ioc_id;

int aggr_setinfo_ioctl(queue_t *wq, uint32_t cmd, uint32_t type, const char *devname, uint32_t key,
                       uint32_t port, uint16_t version, const void *data)
{
    int32_t len = aggr_info_payload_len(type);
    aggr_info_hdr hdr;
    mblk_t *dp;

    if (len < 0) {
        cmn_err(CE_WARN, "trunk(%d): Unsupported AGGR_SETINFO ioctl type 0x%x\n", (int)key, type);
        return ENOTSUP;
    }
    if (type == AGGR_SET_POLICY_TYPE && spmux_debug >= 9 && data != NULL)
        cmn_err(CE_CONT, "AGGR_SETINFO_IOCTL: (%s%d) AGGR_SET_POLICY_TYPE %d\n", devname, (int)port,
                (int32_t)aggr_info_word_get((const uint8_t *)data));

    dp = allocb(AGGR_INFO_HDR_SIZE + (size_t)len, BPRI_HI);
    if (dp == NULL)
        return ENOMEM;
    memset(dp->b_wptr, 0, AGGR_INFO_HDR_SIZE + (size_t)len);
    memset(&hdr, 0, sizeof(hdr));
    hdr.cmd = cmd;
    memcpy(hdr.dev_name, devname, strnlen(devname, sizeof(hdr.dev_name)));
    hdr.aggr_key = key;
    hdr.aggr_port = port;
    hdr.version = version;
    hdr.type = (uint16_t)type;
    hdr.length = (uint32_t)len;
    hdr.offset = AGGR_INFO_HDR_SIZE;
    aggr_info_hdr_put(dp->b_wptr, &hdr);
    if (len > 0 && data != NULL)
        memcpy(dp->b_wptr + AGGR_INFO_HDR_SIZE, data, (size_t)len);
    dp->b_wptr += AGGR_INFO_HDR_SIZE + (size_t)len;
    return aggr_send_ioctl(wq, dp, AGGR_IOC_DRIVER, AGGR_INFO_HDR_SIZE + (size_t)len);
}

int aggr_send_ioctl(queue_t *wq, mblk_t *dp, int cmd, size_t count)
{
    struct iocblk *iocp;
    mblk_t *mp;

    if (dp == NULL)
        return EINVAL;
    mp = mkiocb((uint_t)cmd);
    if (mp == NULL) {
        freemsg(dp);
        return ENOMEM;
    }
    iocp = (struct iocblk *)mp->b_rptr;
    iocp->ioc_count = count;
    mp->b_cont = dp;
    Aggr_sent_ioc_id = iocp->ioc_id;
    putnext(wq, mp);
    return 0;
}

} // namespace spmux
