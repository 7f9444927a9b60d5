/*
 * Driver-private ioctls of a znd/znh stream, for user programs (I_STR).
 *
 * ZND_IOC_RXLINK (data: one int, 1 on, 0 off): while on, every
 * DL_UNITDATA_IND the stream receives says which instance's link the frame
 * arrived on.  In an aggregation the frames of all members reach the one
 * stream that linkset delivers to, so this is the only place that knows.  The
 * instance follows the source address in the control part: at
 * dl_src_addr_offset + dl_src_addr_length, ZND_RXLINK_LEN bytes, most
 * significant byte first.
 *
 * ZND_IOC_LSO (data: one int, 1 on, 0 off): while on, a large TCP segment
 * that a socket cable carried whole goes up the stream whole, in one
 * DL_UNITDATA_IND, its data block carrying the segment's piece size, kind and
 * checksum state (DB_LSOMSS, DB_LSOTYPE, DB_CKSUMFLAGS: the values of
 * lwseg.h).  Off, the stream gets the MTU frames the segment stands for.
 */
#ifndef ZND_IOC_H
#define ZND_IOC_H

#define ZND_IOC        (('Z' << 16) | ('N' << 8))
#define ZND_IOC_RXLINK (ZND_IOC | 1)
#define ZND_IOC_LSO    (ZND_IOC | 2)

enum { ZND_RXLINK_LEN = 4 };

#endif /* ZND_IOC_H */
