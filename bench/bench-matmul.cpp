// Matrix products through the graph executor: a single-token product
// (4096 x 4096 weights times one activation row), reported as weight bytes
// per second against the memory read bandwidth, and a batched product (512
// activation rows), reported as FLOP/s against the FMA peak; F32 and F16
// weights (and Q4_K where this build has it), on one thread and on all.
#include "bench-common.h"

#include "ggml.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr int kDim = 4096;
constexpr int kBatch = 512;
// mat-vec products per run, each with its own weights, so that the weights
// come from memory rather than from the last-level cache
constexpr int kMatVecWeights = 4;

struct Bench {
    ggml_context* ctx = nullptr;
    ggml_cgraph* graph = nullptr;
    size_t weight_bytes = 0;
    double flops = 0;
};

// Random values in [-1, 1], converted row by row to the tensor's type.
void fill(ggml_tensor* t, std::mt19937& gen) {
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> row(t->ne[0]);
    const ggml_from_float_t from_float = ggml_internal_get_type_traits(t->type).from_float;
    for (int64_t r = 0; r < ggml_nrows(t); ++r) {
        for (float& v : row) v = dist(gen);
        char* dst = (char*)t->data + r * t->nb[1];
        if (t->type == GGML_TYPE_F32) {
            memcpy(dst, row.data(), row.size() * sizeof(float));
        } else {
            from_float(row.data(), dst, (int)row.size());
        }
    }
}

Bench build(ggml_type type, int n_weights, int rows) {
    Bench b;
    const size_t wbytes = (size_t)kDim * kDim / ggml_blck_size(type) * ggml_type_size(type);
    const size_t mem = n_weights * (wbytes + (size_t)kDim * rows * 8 + 3 * ggml_tensor_overhead()) +
                       ggml_graph_overhead() + (1 << 20);
    b.ctx = ggml_init({mem, nullptr, false});
    b.graph = ggml_new_graph(b.ctx);
    std::mt19937 gen(1);
    for (int i = 0; i < n_weights; ++i) {
        ggml_tensor* w = ggml_new_tensor_2d(b.ctx, type, kDim, kDim);
        ggml_tensor* x = ggml_new_tensor_2d(b.ctx, GGML_TYPE_F32, kDim, rows);
        fill(w, gen);
        fill(x, gen);
        ggml_build_forward_expand(b.graph, ggml_mul_mat(b.ctx, w, x));
        b.weight_bytes += wbytes;
        b.flops += 2.0 * kDim * kDim * rows;
    }
    return b;
}

double run_seconds(Bench& b, int n_threads, int runs) {
    ggml_cplan plan = ggml_graph_plan(b.graph, n_threads);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    return hostlm_bench::best_seconds(runs, [&] { ggml_graph_compute(b.graph, &plan); });
}

} // namespace

int main() {
    const int all = hostlm_bench::default_threads();
    const int thread_counts[] = {1, all};

    printf("matrix products of %d x %d weights through the graph executor\n", kDim, kDim);
    for (int nt : thread_counts) {
        const double bw = hostlm_bench::read_bandwidth(size_t(1) << 28, nt);
        const double peak = hostlm_bench::fma_peak(nt);
        printf("\n%d thread%s: read bandwidth %.1f GB/s, FMA peak %.1f GFLOP/s\n", nt, nt == 1 ? "" : "s",
               bw * 1e-9, peak * 1e-9);
        for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q4_K}) {
            if (ggml_internal_get_type_traits(type).vec_dot == nullptr) continue;
            Bench mv = build(type, kMatVecWeights, 1);
            const double t_mv = run_seconds(mv, nt, 10);
            const double rate = mv.weight_bytes / t_mv;
            printf("  %s mat-vec (1 row):     %8.3f ms  %6.1f GB/s of weights = %.2f x read bandwidth\n",
                   ggml_type_name(type), t_mv * 1e3 / kMatVecWeights, rate * 1e-9, rate / bw);
            ggml_free(mv.ctx);

            Bench mm = build(type, 1, kBatch);
            const double t_mm = run_seconds(mm, nt, nt == 1 ? 2 : 5);
            const double fl = mm.flops / t_mm;
            printf("  %s batched (%d rows): %8.1f ms  %6.1f GFLOP/s = %.2f x FMA peak\n", ggml_type_name(type),
                   kBatch, t_mm * 1e3, fl * 1e-9, fl / peak);
            ggml_free(mm.ctx);
        }
    }
    return 0;
}
