/*
 * The transmit choice of linkset: nanoseconds per packet of linkset_get_dev
 * for every policy (0 to 5, and 99 on the two links it is meant for) over 1,
 * 2, 4, 8 and 16 active links, on one thread and on four and eight threads
 * sending through one aggregation, beside the floor of the design: a
 * thread's slot of the active lock taken around an empty body.  After the
 * runs a summary gives, from this same run, each case against the floor (one
 * thread) and the throughput of four and eight threads against one thread's.
 *
 * The driver's tx only counts, in a counter of the calling thread, and leaves
 * the message to the benchmark, which sends the same frame again: what is
 * measured is the choice, not the allocator.  The aggregations are taken
 * apart before the kernel halts, so that linkset unloads with nothing held.
 *
 * Writes the plot (SVG) to $LW_BENCH_SVG, or next to this binary.
 */
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <lw/kernel.h>
#include <sys/kerrno.h>
#include <sys/stream.h>
#include <sys/linkset.h>

#include "benchout.h"
#include "linkset_impl.h"

extern const struct lw_module linkset_module;

namespace
{

const int Policies[] = {0, 1, 2, 3, 4, 5, 99};
const int Counts[] = {1, 2, 4, 8, 16};
constexpr int NPOL = 7, NCNT = 5;

struct counting_link {
    int index;
};

counting_link Links[NPOL][NCNT][16];
linkset_t *Records[NPOL][NCNT];

/*
 * The calls of one aggregation overlap on several threads: each thread counts
 * in its own counter, so that the figure is linkset's, not a shared line of
 * the stand-in driver's.
 */
thread_local uint64_t Sent[16];

int count_tx(void *dev, void *, mblk_t *)
{
    Sent[static_cast<counting_link *>(dev)->index]++;
    return 0;
}

int index_of(const int *table, int n, int v)
{
    for (int i = 0; i < n; i++)
        if (table[i] == v)
            return i;
    return 0;
}

/* One aggregation per (policy, link count), made once before the benchmarks run. */
int make_records()
{
    for (int p = 0; p < NPOL; p++) {
        for (int c = 0; c < NCNT; c++) {
            linkset_t *lsp = nullptr;
            for (int i = 0; i < Counts[c]; i++) {
                Links[p][c][i].index = i;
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

/* Takes the aggregations apart: with none left linkset unloads at the halt. */
void drop_records()
{
    for (int p = 0; p < NPOL; p++) {
        for (int c = 0; c < NCNT; c++) {
            if (Records[p][c] == nullptr)
                continue;
            for (int i = Counts[c]; i-- > 0;)
                linkset_unreg_dev(Records[p][c], &Links[p][c][i]);
            Records[p][c] = nullptr;
        }
    }
}

/*
 * An Ethernet, IPv4 and TCP frame; the flow varies with n so that every link
 * is used: the addresses for the MAC and IP policies, the ports for policy 5.
 */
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
    f[14 + 9] = 6;
    f[14 + 12] = 10;
    f[14 + 15] = (uint8_t)(n * 3);
    f[14 + 16] = 10;
    f[14 + 19] = (uint8_t)n;
    f[34] = 0xc0;
    f[35] = (uint8_t)(n * 5);
    f[36] = 0x14;
    f[37] = 0x51;
    mp->b_wptr += 64;
    return mp;
}

void BM_get_dev(benchmark::State &state)
{
    linkset_t *lsp = Records[index_of(Policies, NPOL, (int)state.range(0))]
                            [index_of(Counts, NCNT, (int)state.range(1))];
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

/* The lock of the choice around nothing: what the design cannot go below. */
void BM_lock_floor(benchmark::State &state)
{
    linkset_t *lsp = Records[0][index_of(Counts, NCNT, (int)state.range(0))];
    for (auto _ : state) {
        linkset_txslot_t *ts = linkseti_active_read(lsp);
        benchmark::ClobberMemory();
        rw_exit(&ts->lock);
    }
    state.SetItemsProcessed(state.iterations());
}

/* Policy 99 is for two links; with more it is the MAC hash of policy 1. */
void policy_args(benchmark::internal::Benchmark *b)
{
    for (int p : Policies)
        for (int c : Counts)
            if (p != 99 || c == 2)
                b->Args({p, c});
}

BENCHMARK(BM_get_dev)->Apply(policy_args)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_lock_floor)->Arg(2)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

/*
 * The console report as usual, and the figures kept for the summary: per
 * benchmark and argument list, per thread count, the nanoseconds per packet
 * of all threads together (the median when there are repetitions).
 */
class SummaryReporter : public benchmark::ConsoleReporter
{
  public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        benchmark::ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            if (r.error_occurred || r.iterations == 0)
                continue;
            bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (r.run_type == Run::RT_Aggregate && !median)
                continue;
            std::string key = r.run_name.function_name + "/" + r.run_name.args;
            auto &slot = ns_[key][(int)r.threads];
            if (median || !slot.second)
                slot = {r.GetAdjustedRealTime(), median};
        }
    }

    /* Nanoseconds per packet, or 0 when the case did not run. */
    double ns(const std::string &key, int threads) const
    {
        auto it = ns_.find(key);
        if (it == ns_.end())
            return 0;
        auto jt = it->second.find(threads);
        return jt == it->second.end() ? 0 : jt->second.first;
    }

  private:
    std::map<std::string, std::map<int, std::pair<double, bool>>> ns_;
};

/* Throughput of n threads over one thread's: the inverse ratio of their times. */
double speedup(double one, double n)
{
    return one > 0 && n > 0 ? one / n : 0;
}

void print_summary(const SummaryReporter &rep)
{
    double floor1 = rep.ns("BM_lock_floor/2", 1);
    double floor4 = rep.ns("BM_lock_floor/2", 4);
    double floor8 = rep.ns("BM_lock_floor/2", 8);
    printf("\nlinkset_get_dev against its floor, this run\n");
    printf("floor (a slot of the active lock, empty body): %.1f ns one thread; 4 threads %.2f x, "
           "8 threads %.2f x one thread's throughput\n",
           floor1, speedup(floor1, floor4), speedup(floor1, floor8));
    printf("%-6s %-5s %9s %9s %10s %10s\n", "policy", "links", "1 thr ns", "x floor", "4 thr x1",
           "8 thr x1");
    for (int p : Policies) {
        for (int c : Counts) {
            std::string key = "BM_get_dev/" + std::to_string(p) + "/" + std::to_string(c);
            double one = rep.ns(key, 1);
            if (one == 0)
                continue;
            printf("%-6d %-5d %9.1f %9.2f %10.2f %10.2f\n", p, c, one,
                   floor1 > 0 ? one / floor1 : 0, speedup(one, rep.ns(key, 4)),
                   speedup(one, rep.ns(key, 8)));
        }
    }
}

/*
 * The plot: millions of packets a second of all threads together against
 * the number of links, a line per policy, one panel per thread count.
 */
std::string svg(const SummaryReporter &rep)
{
    const int PW = 300, H = 330, L = 50, T = 50, B = 45, GAP = 30;
    const int threads[] = {1, 4, 8};
    const char *colour[NPOL] = {"#7f8c8d", "#2471a3", "#c0392b", "#27ae60",
                                "#8e44ad", "#d35400", "#16a085"};
    double ymax = 0;
    for (int p : Policies)
        for (int c : Counts)
            if (p != 0)
                for (int t : threads) {
                    double ns =
                        rep.ns("BM_get_dev/" + std::to_string(p) + "/" + std::to_string(c), t);
                    if (ns > 0)
                        ymax = std::max(ymax, 1e3 / ns);
                }
    ymax = ymax * 1.1 + 1;
    int W = L + 3 * (PW + GAP);
    char buf[512];
    std::string s;
    snprintf(buf, sizeof(buf),
             "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" "
             "font-family=\"sans-serif\" font-size=\"12\">\n<rect width=\"100%%\" height=\"100%%\" "
             "fill=\"white\"/>\n<text x=\"%d\" y=\"20\" font-size=\"14\">linkset_get_dev: "
             "millions of packets a second of all threads on one aggregation, against its "
             "links (policy 0, which leaves at once, is in the table only)</text>\n",
             W, H + 40, L - 30);
    s += buf;
    for (int pi = 0; pi < 3; pi++) {
        int x0 = L + pi * (PW + GAP);
        auto x = [&](int i) { return x0 + PW * i / 4.0; };
        auto y = [&](double v) { return T + (H - T - B) * (1 - v / ymax); };
        snprintf(buf, sizeof(buf), "<text x=\"%d\" y=\"%d\">%d thread%s</text>\n", x0, T - 10,
                 threads[pi], threads[pi] == 1 ? "" : "s");
        s += buf;
        for (int k = 0; k <= 5; k++) {
            double v = ymax * k / 5;
            snprintf(buf, sizeof(buf),
                     "<line x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\" stroke=\"#ddd\"/>"
                     "<text x=\"%d\" y=\"%.1f\" text-anchor=\"end\">%.0f</text>\n",
                     x0, y(v), x0 + PW, y(v), x0 - 4, y(v) + 4, v);
            s += buf;
        }
        for (int i = 0; i < NCNT; i++) {
            snprintf(buf, sizeof(buf),
                     "<text x=\"%.1f\" y=\"%d\" text-anchor=\"middle\">%d</text>\n", x(i),
                     H - B + 16, Counts[i]);
            s += buf;
        }
        snprintf(buf, sizeof(buf), "<text x=\"%d\" y=\"%d\" text-anchor=\"middle\">links</text>\n",
                 x0 + PW / 2, H - B + 34);
        s += buf;
        for (int p = 1; p < NPOL; p++) {
            std::string pts;
            for (int i = 0; i < NCNT; i++) {
                double ns = rep.ns("BM_get_dev/" + std::to_string(Policies[p]) + "/" +
                                       std::to_string(Counts[i]),
                                   threads[pi]);
                if (ns <= 0)
                    continue;
                snprintf(buf, sizeof(buf), "%.1f,%.1f ", x(i), y(1e3 / ns));
                pts += buf;
            }
            const char *mark = Policies[p] == 99 ? "<circle r=\"4\" " : "<polyline ";
            if (Policies[p] == 99 && !pts.empty()) {
                double cx, cy;
                sscanf(pts.c_str(), "%lf,%lf", &cx, &cy);
                snprintf(buf, sizeof(buf), "%scx=\"%.1f\" cy=\"%.1f\" fill=\"%s\"/>\n", mark, cx,
                         cy, colour[p]);
            } else {
                snprintf(buf, sizeof(buf),
                         "%sfill=\"none\" stroke=\"%s\" stroke-width=\"2\" points=\"%s\"/>\n", mark,
                         colour[p], pts.c_str());
            }
            s += buf;
        }
    }
    for (int p = 1; p < NPOL; p++) {
        snprintf(buf, sizeof(buf), "<text x=\"%d\" y=\"%d\" fill=\"%s\">policy %d</text>\n",
                 L + 90 * (p - 1), H + 25, colour[p], Policies[p]);
        s += buf;
    }
    s += "</svg>\n";
    return s;
}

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
    SummaryReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    print_summary(rep);
    bench_write_svg("linkset.svg", svg(rep));
    benchmark::Shutdown();
    drop_records();
    lw_halt();
    return 0;
}
