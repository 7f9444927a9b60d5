/*
 * Large TCP segments: one frame that stands for the MTU frames it is cut into.
 *
 * A large segment is a whole Ethernet frame (or an IP packet, l3off 0) whose
 * TCP payload is longer than one frame of its wire carries: it goes as
 * sg_mss-byte pieces, each with the segment's headers made its own (IP total
 * length, identification and header checksum; TCP sequence number, flags
 * and checksum).  Wires between hosts carry a segment whole where they can;
 * whoever cannot take it whole cuts it here, so what every observer sees is
 * the same MTU frames.
 *
 * A segment's TCP checksum is partial (LWSEG_F_PARTIAL): its field holds only
 * the pseudo-header's sum, as the sender left it for the hardware; the pieces
 * are completed when they are cut.  LWSEG_F_VALID: the data was checked by
 * whoever made it (a local stack); a receiver need not check it again.
 */
#ifndef LW_BACKEND_LWSEG_H
#define LW_BACKEND_LWSEG_H

#include <stddef.h>
#include <stdint.h>

enum {
    LWSEG_TCPV4 = 1,
    LWSEG_TCPV6 = 2,
};
enum {
    LWSEG_F_PARTIAL = 0x01,
    LWSEG_F_VALID = 0x02,
};
enum {
    LWSEG_ETHER = 14,                           /* destination, source, type */
    LWSEG_FRAME_MAX = LWSEG_ETHER + 40 + 65535, /* the longest IPv6 packet, framed */
    LWSEG_PIECES_MAX = 1024,                    /* pieces of one segment at most */
};

typedef struct lwseg {
    uint16_t sg_mss;  /* TCP payload of each piece but the last */
    uint8_t sg_type;  /* LWSEG_TCPV4, LWSEG_TCPV6 */
    uint8_t sg_flags; /* LWSEG_F_* */
} lwseg_t;

/* Where a segment's headers lie (offsets from the start given to lwseg_parse). */
typedef struct lwseg_layout {
    size_t sl_l3;  /* the IP header */
    size_t sl_l4;  /* the TCP header */
    size_t sl_hdr; /* the payload: the length of all the headers */
    size_t sl_len; /* the whole */
    int sl_pieces; /* how many pieces it is cut into */
} lwseg_layout_t;

/*
 * Checks a segment of len bytes whose IP header starts at l3off and fills
 * *sl.  0, or EINVAL when it is not a TCP segment of sg's type with whole
 * headers, its IP length disagrees with len, sg_mss is 0 or larger than
 * mss_max, or it has more than LWSEG_PIECES_MAX pieces.
 */
int lwseg_parse(const lwseg_t *sg, const uint8_t *p, size_t len, size_t l3off, size_t mss_max,
                lwseg_layout_t *sl);

/*
 * Writes the headers of piece i (sl->sl_hdr bytes) to out from the segment's
 * headers at tpl: its lengths, identification, sequence number and flags
 * (FIN and PSH on the last piece only, CWR on the first only), the IP header
 * checksum, and the pseudo-header sum in the TCP checksum field (partial).
 * Returns the piece's payload length.
 */
size_t lwseg_piece_header(const lwseg_t *sg, const lwseg_layout_t *sl, const uint8_t *tpl, int i,
                          uint8_t *out);

/*
 * Completes a partial TCP checksum: hdr holds the headers (l4 the offset of
 * TCP in it, hdrlen their length), payload the plen bytes after them.
 */
void lwseg_finish(uint8_t *hdr, size_t l4, size_t hdrlen, const uint8_t *payload, size_t plen);

/* The Internet checksum's 32-bit sum of len bytes, added to sum. */
uint32_t lwseg_sum(const uint8_t *p, size_t len, uint32_t sum);
uint16_t lwseg_fold(uint32_t sum);

/*
 * Cuts a framed segment (l3 at LWSEG_ETHER) into complete frames, written
 * one after the other to out (room bytes); v[0..] point at them.  Returns how
 * many, or -1 when it does not parse (mss_max as lwseg_parse), more than max
 * frames or room would be needed.
 */
int lwseg_split(const lwseg_t *sg, const uint8_t *frame, size_t len, size_t mss_max, uint8_t *out,
                size_t room, const uint8_t **v, size_t *vlen, int max);

#endif /* LW_BACKEND_LWSEG_H */
