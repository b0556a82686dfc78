// Tensor library v2's row kernels, every row of its variants list: the dot
// product and the run-time quantizer, AVX2 form against the scalar form in
// the same run. Rows stay in the cache, so the figures compare the kernels'
// own work; each is printed as a speed-up ratio.
//
// Usage: bench-v2-quant [runs]   (default 7: the best of that many)
#include "bench-common.h"

#include "quant/ggml_v2-quants.h"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

constexpr int kValues = 4096; // one model row
constexpr int kRows = 32;     // about 100 KiB of weights: cache-resident

size_t row_bytes(ggml_v2_type type) {
    return ggml_v2_type_size(type) * (size_t)(kValues / ggml_v2_blck_size(type));
}

const ggml_v2_quantize_variant* row_of(ggml_v2_order order, ggml_v2_type type) {
    for (const ggml_v2_quantize_variant& v : ggml_v2_quantize_variants) {
        if (v.order == order && v.type == type) return &v;
    }
    return nullptr;
}

volatile float g_sink;

void report(const char* what, const char* name, double scalar_s, double avx2_s) {
    printf("%-16s %-32s %6.2fx\n", what, name, scalar_s / avx2_s);
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? atoi(argv[1]) : 7;
    ggml_v2_context* ctx = ggml_v2_init({1024, nullptr, false}); // fills the half tables
    std::mt19937 gen(1);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> x((size_t)kValues * kRows);
    for (float& v : x) v = uniform(gen);

    printf("kernel           row                              avx2 over scalar\n");
    for (const ggml_v2_quantize_variant& v : ggml_v2_quantize_variants) {
        if (v.vec_dot_avx2 == nullptr) continue;
        std::vector<uint8_t> w(row_bytes(v.type) * kRows);
        for (int r = 0; r < kRows; ++r) {
            v.quantize_row_reference(&x[(size_t)r * kValues], &w[r * row_bytes(v.type)], kValues);
        }
        std::vector<uint8_t> a(row_bytes(v.vec_dot_type));
        row_of(v.order, v.vec_dot_type)->quantize_row_scalar(x.data(), a.data(), kValues);
        auto pass = [&](ggml_v2_vec_dot_t dot) {
            return hostlm_bench::best_seconds(runs, [&] {
                float s = 0.0f, acc = 0.0f;
                for (int r = 0; r < kRows; ++r) {
                    dot(kValues, &s, &w[r * row_bytes(v.type)], a.data());
                    acc += s;
                }
                g_sink = acc;
            });
        };
        report("vec_dot", v.name, pass(v.vec_dot_scalar), pass(v.vec_dot_avx2));
    }
    for (const ggml_v2_quantize_variant& v : ggml_v2_quantize_variants) {
        if (v.quantize_row_avx2 == nullptr || v.quantize_row_avx2 == v.quantize_row_scalar) continue;
        std::vector<uint8_t> q(row_bytes(v.type) * kRows);
        auto pass = [&](ggml_v2_quantize_row_t quantize) {
            return hostlm_bench::best_seconds(runs, [&] {
                for (int r = 0; r < kRows; ++r) {
                    quantize(&x[(size_t)r * kValues], &q[r * row_bytes(v.type)], kValues);
                }
                g_sink = (float)q[0];
            });
        };
        report("quantize_row", v.name, pass(v.quantize_row_scalar), pass(v.quantize_row_avx2));
    }
    ggml_v2_free(ctx);
    return 0;
}
