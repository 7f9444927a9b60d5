/*
 * The kinds of wire the host knows.  A new kind defines its lwbe_ops_t in a
 * file of its own here and adds it to this table.
 */
#include "backend.h"

extern const lwbe_ops_t Lwbe_none_ops;
extern const lwbe_ops_t Lwbe_cable_ops;
extern const lwbe_ops_t Lwbe_socket_ops;
extern const lwbe_ops_t Lwbe_afpacket_ops;

const lwbe_ops_t *const Lwbe_table[] = {
    &Lwbe_none_ops, &Lwbe_cable_ops, &Lwbe_socket_ops, &Lwbe_afpacket_ops, nullptr,
};
