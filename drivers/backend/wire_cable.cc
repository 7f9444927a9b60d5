/*
 * Wires inside one host: "none", connected to nothing that answers, and
 * "cable:<name>", a simulated cable whose two ends are the two NICs that name
 * it.  A cable is one object: pulling it at either end takes the carrier down
 * at both, plugging it at either end brings both back.
 */
#include "backend.h"

#include <errno.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

namespace
{

int none_open(lwbe_endpoint_t *ep, const char *arg, const char **why)
{
    if (arg[0] != '\0') {
        *why = "\"none\" takes no argument";
        return EINVAL;
    }
    lwbe_set_wire(ep, 1);
    return 0;
}

int none_transmit(lwbe_endpoint_t *, const uint8_t *, size_t)
{
    return 0; /* on the wire, and nobody listens */
}

void none_close(lwbe_endpoint_t *) {}

struct cable {
    std::string c_name;
    lwbe_endpoint_t *c_end[2];
    int c_plugged;
};

/* Guards every cable's ends and state; never held across a backend-layer call that waits. */
std::mutex Cable_lock;
std::vector<cable *> Cables;

cable *cable_of(lwbe_endpoint_t *ep)
{
    return static_cast<cable *>(lwbe_private(ep));
}

/* Reports the cable's state to both ends; Cable_lock held (lwbe_set_wire only queues). */
void cable_report_locked(cable *c)
{
    int up = c->c_plugged && c->c_end[0] != nullptr && c->c_end[1] != nullptr;
    for (lwbe_endpoint_t *ep : c->c_end) {
        if (ep != nullptr)
            lwbe_set_wire(ep, up);
    }
}

int cable_open(lwbe_endpoint_t *ep, const char *arg, const char **why)
{
    if (arg[0] == '\0') {
        *why = "a cable needs a name";
        return EINVAL;
    }
    std::lock_guard<std::mutex> g(Cable_lock);
    cable *c = nullptr;
    for (cable *k : Cables) {
        if (k->c_name == arg)
            c = k;
    }
    if (c == nullptr) {
        c = new cable{arg, {ep, nullptr}, 1};
        Cables.push_back(c);
    } else if (c->c_end[1] == nullptr && c->c_end[0] != nullptr) {
        c->c_end[1] = ep;
    } else {
        *why = "the cable already has two ends";
        return EEXIST;
    }
    lwbe_set_private(ep, c);
    cable_report_locked(c);
    return 0;
}

int cable_transmit(lwbe_endpoint_t *ep, const uint8_t *frame, size_t len)
{
    lwbe_endpoint_t *peer;
    {
        std::lock_guard<std::mutex> g(Cable_lock);
        cable *c = cable_of(ep);
        peer = c->c_end[0] == ep ? c->c_end[1] : c->c_end[0];
        if (peer == nullptr || !c->c_plugged)
            return ENOLINK;
    }
    /* Queued for the delivery context at the other end, never delivered here. */
    lwbe_deliver(peer, frame, len);
    return 0;
}

int cable_transmitv(lwbe_endpoint_t *ep, const lwbe_frame_t *v, int n, int *error)
{
    lwbe_endpoint_t *peer;
    {
        std::lock_guard<std::mutex> g(Cable_lock);
        cable *c = cable_of(ep);
        peer = c->c_end[0] == ep ? c->c_end[1] : c->c_end[0];
        if (peer == nullptr || !c->c_plugged) {
            *error = ENOLINK;
            return 0;
        }
    }
    lwbe_deliverv(peer, v, n);
    return n;
}

int cable_set_plugged(lwbe_endpoint_t *ep, int plugged)
{
    std::lock_guard<std::mutex> g(Cable_lock);
    cable *c = cable_of(ep);
    c->c_plugged = plugged ? 1 : 0;
    cable_report_locked(c);
    return 0;
}

int cable_plugged(lwbe_endpoint_t *ep)
{
    std::lock_guard<std::mutex> g(Cable_lock);
    return cable_of(ep)->c_plugged;
}

void cable_close(lwbe_endpoint_t *ep)
{
    std::lock_guard<std::mutex> g(Cable_lock);
    cable *c = cable_of(ep);
    if (c == nullptr)
        return;
    for (auto &end : c->c_end) {
        if (end == ep)
            end = nullptr;
    }
    lwbe_set_private(ep, nullptr);
    if (c->c_end[0] == nullptr && c->c_end[1] == nullptr) {
        for (auto it = Cables.begin(); it != Cables.end(); ++it) {
            if (*it == c) {
                Cables.erase(it);
                break;
            }
        }
        delete c;
    } else {
        cable_report_locked(c);
    }
}

} // namespace

extern const lwbe_ops_t Lwbe_none_ops = {
    "none",     none_open, none_transmit, nullptr, nullptr, nullptr,
    none_close, nullptr,   "none",        nullptr, nullptr,
};

extern const lwbe_ops_t Lwbe_cable_ops = {
    "cable",     cable_open,      cable_transmit, nullptr, cable_set_plugged, cable_plugged,
    cable_close, cable_transmitv, "cable:<name>", nullptr, nullptr,
};
