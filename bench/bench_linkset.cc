/*
 * The transmit choice of linkset: nanoseconds per packet of linkset_get_dev
 * for policies 1 to 4 over 1, 2, 4 and 16 active links, on one thread and
 * on four threads sending through one aggregation, beside the floor of the
 * design: the record lock (reader) and the active lock taken around an empty
 * body.
 *
 * The driver's tx only counts and leaves the message to the benchmark, which
 * sends the same frame again: what is measured is the choice, not the
 * allocator.
 */
#include <benchmark/benchmark.h>

#include <string.h>

#include <atomic>
#include <vector>

#include <lw/kernel.h>
#include <sys/kerrno.h>
#include <sys/stream.h>
#include <sys/linkset.h>

#include "linkset_impl.h"

extern const struct lw_module linkset_module;

namespace
{

const int Policies[] = {1, 2, 3, 4};
const int Counts[] = {1, 2, 4, 16};

struct counting_link {
    alignas(64) std::atomic<uint64_t> sent{0};
};

counting_link Links[4][4][16];
linkset_t *Records[4][4];

int count_tx(void *dev, void *, mblk_t *)
{
    static_cast<counting_link *>(dev)->sent.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

int index_of(const int *table, int v)
{
    for (int i = 0; i < 4; i++)
        if (table[i] == v)
            return i;
    return 0;
}

/* One aggregation per (policy, link count), made once before the benchmarks run. */
int make_records()
{
    for (int p = 0; p < 4; p++) {
        for (int c = 0; c < 4; c++) {
            linkset_t *lsp = nullptr;
            for (int i = 0; i < Counts[c]; i++) {
                linkset_ops_t ops;
                memset(&ops, 0, sizeof(ops));
                ops.tx = count_tx;
                ops.tx_multidata = count_tx;
                ops.port = (uint32_t)i;
                ops.version = LINKSET_OPS_VERSION;
                lsp = linkset_reg_dev(p * 100 + c, "bench", &Links[p][c][i], &ops);
                if (lsp == nullptr)
                    return ENOMEM;
            }
            if (lsp == nullptr)
                return EINVAL;
            linkseti_st(lsp->policy, (int32_t)Policies[p]);
            for (int i = 0; i < Counts[c]; i++)
                linkset_update_active_links(lsp, &Links[p][c][i], i, 1);
            Records[p][c] = lsp;
        }
    }
    return 0;
}

/* An Ethernet and IPv4 frame; the flow varies with n so that every link is used. */
mblk_t *frame(int n)
{
    mblk_t *mp = allocb(64, BPRI_MED);
    uint8_t *f = mp->b_wptr;
    memset(f, 0, 64);
    const uint8_t dst[6] = {2, 0, 0, 0, 0, (uint8_t)n}, src[6] = {2, 0, 0, 0, 1, 0};
    memcpy(f, dst, 6);
    memcpy(f + 6, src, 6);
    f[12] = 0x08;
    f[14] = 0x45;
    f[14 + 12] = 10;
    f[14 + 15] = (uint8_t)(n * 3);
    f[14 + 16] = 10;
    f[14 + 19] = (uint8_t)n;
    mp->b_wptr += 64;
    return mp;
}

void BM_get_dev(benchmark::State &state)
{
    linkset_t *lsp =
        Records[index_of(Policies, (int)state.range(0))][index_of(Counts, (int)state.range(1))];
    std::vector<mblk_t *> msgs;
    for (int i = 0; i < 16; i++)
        msgs.push_back(frame(i + 16 * state.thread_index()));
    size_t n = 0;
    for (auto _ : state) {
        int r = linkset_get_dev(lsp, nullptr, msgs[n++ & 15]);
        benchmark::DoNotOptimize(r);
    }
    for (mblk_t *mp : msgs)
        freemsg(mp);
    state.SetItemsProcessed(state.iterations());
}

/* The locks of the choice around nothing: what the design cannot go below. */
void BM_lock_floor(benchmark::State &state)
{
    linkset_t *lsp = Records[0][index_of(Counts, (int)state.range(0))];
    for (auto _ : state) {
        rw_enter(&lsp->lock, RW_READER);
        mutex_enter(&lsp->active_lock);
        benchmark::ClobberMemory();
        mutex_exit(&lsp->active_lock);
        rw_exit(&lsp->lock);
    }
    state.SetItemsProcessed(state.iterations());
}

void policy_args(benchmark::internal::Benchmark *b)
{
    for (int p : Policies)
        for (int c : Counts)
            b->Args({p, c});
}

BENCHMARK(BM_get_dev)->Apply(policy_args)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_lock_floor)->Arg(2)->Threads(1)->Threads(4)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    struct lw_boot_opts opts;
    memset(&opts, 0, sizeof(opts));
    opts.sched = LW_SCHED_THREADED;
    opts.clock = LW_CLOCK_REAL;
    if (lw_boot(&opts) != 0 || lw_modload(&linkset_module) != 0 || make_records() != 0)
        return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    lw_halt();
    return 0;
}
