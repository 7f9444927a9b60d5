/*
 * spmux: the LACPDU on the wire.  The only code that reads or writes LACPDU
 * bytes; every field at its named offset, in network byte order.
 */
#include <sys/byteorder.h>
#include "lacp.h"

namespace spmux
{

// Decodes one information block, actor or partner: the offsets are relative to p, so lacpdu_decode
// calls it once for each with a different base. The 16-bit fields leave in host order; wire bytes
// 80 00 become 32768. The system is a byte string and the state a single byte, so neither is
// swapped.
static void lacp_info_decode(const uint8_t *p, lacp_info *info)
{
    info->system_priority = be16_get(p + LACP_INFO_SYSTEM_PRIORITY);
    bcopy(p + LACP_INFO_SYSTEM, info->system, sizeof(info->system));
    info->key = be16_get(p + LACP_INFO_KEY);
    info->port_priority = be16_get(p + LACP_INFO_PORT_PRIORITY);
    info->port = be16_get(p + LACP_INFO_PORT);
    info->state = p[LACP_INFO_STATE];
}

// The inverse of lacp_info_decode; a field added to one must be added to the other at the same
// offset. It writes only the named fields, so any gap between them keeps the zeros lacpdu_encode
// put there.
static void lacp_info_encode(uint8_t *p, const lacp_info *info)
{
    be16_put(p + LACP_INFO_SYSTEM_PRIORITY, info->system_priority);
    bcopy(info->system, p + LACP_INFO_SYSTEM, sizeof(info->system));
    be16_put(p + LACP_INFO_KEY, info->key);
    be16_put(p + LACP_INFO_PORT_PRIORITY, info->port_priority);
    be16_put(p + LACP_INFO_PORT, info->port);
    p[LACP_INFO_STATE] = info->state;
}

/* Reads the first LACPDU_DECODE_LEN bytes only: nothing past the terminator length. */
void lacpdu_decode(const uint8_t *buf, lacpdu *pdu)
{
    // Types and lengths are stored as they arrived, even wrong ones, so that valid_lacp_pdu can
    // judge and report them. The information blocks are read at fixed offsets whatever the lengths
    // say, which is why their contents mean something only once the lengths have been checked.
    pdu->subtype = buf[LACPDU_SUBTYPE];
    pdu->version = buf[LACPDU_VERSION];
    pdu->actor_tlv = buf[LACPDU_ACTOR_TLV];
    pdu->actor_len = buf[LACPDU_ACTOR_LEN];
    lacp_info_decode(buf + LACPDU_ACTOR_INFO, &pdu->actor);
    pdu->partner_tlv = buf[LACPDU_PARTNER_TLV];
    pdu->partner_len = buf[LACPDU_PARTNER_LEN];
    lacp_info_decode(buf + LACPDU_PARTNER_INFO, &pdu->partner);
    pdu->collector_tlv = buf[LACPDU_COLLECTOR_TLV];
    pdu->collector_len = buf[LACPDU_COLLECTOR_LEN];
    pdu->collector_max_delay = be16_get(buf + LACPDU_COLLECTOR_MAX_DELAY);
    pdu->terminator_tlv = buf[LACPDU_TERMINATOR_TLV];
    pdu->terminator_len = buf[LACPDU_TERMINATOR_LEN];
}

/* Writes all LACPDU_LEN bytes; reserved fields and the tail are zero. */
void lacpdu_encode(uint8_t *buf, const lacpdu *pdu)
{
    // Has to come before the field writes, which it would otherwise wipe. The buffer must have
    // room for LACPDU_LEN bytes, not just for the fields.
    bzero(buf, LACPDU_LEN);
    buf[LACPDU_SUBTYPE] = pdu->subtype;
    buf[LACPDU_VERSION] = pdu->version;
    buf[LACPDU_ACTOR_TLV] = pdu->actor_tlv;
    buf[LACPDU_ACTOR_LEN] = pdu->actor_len;
    lacp_info_encode(buf + LACPDU_ACTOR_INFO, &pdu->actor);
    buf[LACPDU_PARTNER_TLV] = pdu->partner_tlv;
    buf[LACPDU_PARTNER_LEN] = pdu->partner_len;
    lacp_info_encode(buf + LACPDU_PARTNER_INFO, &pdu->partner);
    buf[LACPDU_COLLECTOR_TLV] = pdu->collector_tlv;
    buf[LACPDU_COLLECTOR_LEN] = pdu->collector_len;
    be16_put(buf + LACPDU_COLLECTOR_MAX_DELAY, pdu->collector_max_delay);
    buf[LACPDU_TERMINATOR_TLV] = pdu->terminator_tlv;
    buf[LACPDU_TERMINATOR_LEN] = pdu->terminator_len;
}

/* The TLV lengths put every field where it is read (what valid_lacp_pdu rejects on). */
bool lacpdu_lengths_ok(const lacpdu *pdu)
{
    // The same four length tests as in valid_lacp_pdu, but without notes and without a port; a
    // change to one belongs in the other too. Version and TLV types have no say here either.
    return pdu->actor_len == LACP_INFO_TLV_LEN && pdu->partner_len == LACP_INFO_TLV_LEN &&
           pdu->collector_len == LACP_COLLECTOR_TLV_LEN && pdu->terminator_len == 0;
}

/*
 * 802.3ad receivers ignore the version and the TLV types of a well-formed
 * LACPDU (a later version must still be understood), so those only give a
 * note; wrong lengths mean the fields are not where we would read them.
 */
int valid_lacp_pdu(aggr_port_t *port, const lacpdu *pdu)
{
    const char *dev = port->devname;
    int inst = port->instance;

    if (pdu->version != LACP_VERSION)
        lacp_partner_note("trunk link (%s%d): Malformed LACPDU: version = %d does not match s/w "
                          "version %d\n",
                          dev, inst, pdu->version, LACP_VERSION);
    if (pdu->actor_tlv != LACP_ACTOR_TLV)
        lacp_partner_note("trunk link (%s%d): Malformed LACPDU:  ACTOR TLV = %d \n", dev, inst,
                          pdu->actor_tlv);
    if (pdu->partner_tlv != LACP_PARTNER_TLV)
        lacp_partner_note("trunk link (%s%d): Malformed LACPDU:  PARTNER TLV = %d \n", dev, inst,
                          pdu->partner_tlv);
    // The first wrong length ends the check, so a rejected LACPDU costs at most four notes:
    // version, actor type, partner type and one length. They share the budget of
    // lacp_partner_note; when that is used up the note is dropped, but the return value stays 0.
    if (pdu->actor_len != LACP_INFO_TLV_LEN) {
        lacp_partner_note("trunk link (%s%d): Malformed LACPDU:  Actor Information Length = %d \n",
                          dev, inst, pdu->actor_len);
        return 0;
    }
    if (pdu->partner_len != LACP_INFO_TLV_LEN) {
        lacp_partner_note(
            "trunk link (%s%d): Malformed LACPDU:  Partner Information Length = %d \n", dev, inst,
            pdu->partner_len);
        return 0;
    }
    if (pdu->collector_len != LACP_COLLECTOR_TLV_LEN) {
        lacp_partner_note("trunk link (%s%d): Malformed LACPDU:  Collector Length = %d \n", dev,
                          inst, pdu->collector_len);
        return 0;
    }
    if (pdu->terminator_len != 0) {
        lacp_partner_note("trunk link (%s%d): Malformed LACPDU:  Terminator Length = %d \n", dev,
                          inst, pdu->terminator_len);
        return 0;
    }
    if (pdu->partner.key == 0)
        lacp_partner_note("trunk link (%s%d): Partner Key=0: Please configure valid key value on "
                          "switch.\n",
                          dev, inst);
    // Reached whenever all four lengths are right, whatever was noted on the way, a zero key
    // included.
    return 1;
}

/* The LACPDU this port sends now, into buf (LACPDU_LEN bytes). */
void fill_lacp_pdu(aggr_port_t *port, uint8_t *buf)
{
    // The aggregation supplies what its ports have in common: system priority, MAC address and
    // collector delay. Everything else comes from the port, whose aggr must therefore be set.
    const aggregator *aggr = port->aggr;
    lacpdu pdu;

    bzero(&pdu, sizeof(pdu));
    pdu.subtype = LACP_SUBTYPE;
    pdu.version = LACP_VERSION;
    pdu.actor_tlv = LACP_ACTOR_TLV;
    pdu.actor_len = LACP_INFO_TLV_LEN;
    pdu.actor.system_priority = aggr->sys_priority;
    bcopy(aggr->mac, pdu.actor.system, sizeof(pdu.actor.system));
    pdu.actor.key = port->actor_oper_key;
    pdu.actor.port_priority = port->actor_port_priority;
    pdu.actor.port = port->actor_port;
    pdu.actor.state = port->actor_oper_state;
    pdu.partner_tlv = LACP_PARTNER_TLV;
    pdu.partner_len = LACP_INFO_TLV_LEN;
    // The partner block echoes what record_PDU or record_Default last stored. The other end can
    // compare it with its own values, just as record_PDU and update_NTT do here with a received
    // LACPDU, and so learn whether we describe it correctly.
    pdu.partner.system_priority = port->partner_oper_system_priority;
    bcopy(port->partner_oper_system, pdu.partner.system, sizeof(pdu.partner.system));
    pdu.partner.key = port->partner_oper_key;
    pdu.partner.port_priority = port->partner_oper_port_priority;
    pdu.partner.port = port->partner_oper_port;
    pdu.partner.state = port->partner_oper_state;
    pdu.collector_tlv = LACP_COLLECTOR_TLV;
    pdu.collector_len = LACP_COLLECTOR_TLV_LEN;
    pdu.collector_max_delay = aggr->coll_max_delay;
    pdu.terminator_tlv = LACP_TERMINATOR_TLV;
    pdu.terminator_len = 0;
    // Up to here all values are in host order; the encoder swaps them and clears the rest of buf.
    // lacp_xmit_sm relies on the full length being written when it sets b_wptr LACPDU_LEN bytes
    // on.
    lacpdu_encode(buf, &pdu);
}

} // namespace spmux
