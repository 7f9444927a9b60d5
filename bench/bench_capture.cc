/*
 * What a capture tap costs a NIC's transmit path: nanoseconds per frame of
 * lwbe_transmit to a "none" wire (the layer's own work, no system call),
 * with no capture on the NIC (the path every frame takes: one relaxed load)
 * and with a tap that only counts (the hook's own cost, before any copy).
 * Frames of 64 and 1500 bytes.
 */
#include "backend.h"

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>

#include <atomic>

namespace
{

std::atomic<uint64_t> Tapped{0};

void count_tap(void *, lwbe_endpoint_t *, int, const uint8_t *, size_t)
{
    Tapped.fetch_add(1, std::memory_order_relaxed);
}

void ignore_rx(void *, const uint8_t *, size_t) {}
const lwbe_client_ops_t Ignore_ops = {ignore_rx, nullptr, nullptr, nullptr, nullptr};

/* One NIC on a "none" wire, its driver attached; tapped or not. */
lwbe_endpoint_t *start_nic(bool tapped)
{
    lwnic_conf_t nc;
    memset(&nc, 0, sizeof(nc));
    strcpy(nc.nc_driver, "bnic");
    nc.nc_speed = 1000;
    nc.nc_mtu = 1500;
    nc.nc_link_up = 1;
    strcpy(nc.nc_backend, "none");
    const char *why = nullptr;
    lwbe_endpoint_t *ep = nullptr;
    lwbe_set_tap(count_tap, nullptr);
    if (lwnic_add(&nc) != 0 || lwbe_start(LWBE_DRIVE_CALLER, &why) != 0 ||
        lwbe_attach("bnic", 0, &Ignore_ops, nullptr, &ep) != 0) {
        fprintf(stderr, "bench_capture: cannot start the NIC: %s\n", why ? why : "");
        exit(1);
    }
    if (tapped)
        lwbe_tap_nic("bnic0", 1);
    return ep;
}

void BM_transmit(benchmark::State &state)
{
    bool tapped = state.range(1) != 0;
    lwbe_endpoint_t *ep = start_nic(tapped);
    std::vector<uint8_t> f((size_t)state.range(0), 0x5a);
    Tapped = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(lwbe_transmit(ep, f.data(), f.size()));
    if (tapped && Tapped.load() < (uint64_t)state.iterations())
        state.SkipWithError("the tap missed frames");
    state.SetLabel(tapped ? "tapped" : "no capture");
    lwbe_detach(ep);
    lwbe_stop();
}

} // namespace

BENCHMARK(BM_transmit)->ArgsProduct({{64, 1500}, {0, 1}});
BENCHMARK_MAIN();
