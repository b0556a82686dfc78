// Fused attention beside the unfused graph (matrix product, scale, causal
// mask, soft-max, matrix product) on the same operands, as FLOP/s against the
// FMA peak and as the fused-over-unfused speed ratio; F32 and F16 operands,
// one thread and all. Then the 2-d convolution through its stages.
#include "bench-common.h"

#include "ggml.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace {

void fill(ggml_tensor* t, std::mt19937& gen) {
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (int64_t i = 0; i < ggml_nelements(t); ++i) {
        const float v = dist(gen);
        if (t->type == GGML_TYPE_F32) {
            ((float*)t->data)[i] = v;
        } else {
            ((ggml_fp16_t*)t->data)[i] = ggml_fp32_to_fp16(v);
        }
    }
}

double run_seconds(ggml_tensor* result, int n_threads, int runs) {
    static std::vector<uint8_t> graph_mem(GGML_GRAPH_SIZE);
    ggml_cgraph* graph = (ggml_cgraph*)graph_mem.data();
    memset(graph, 0, sizeof(*graph));
    ggml_build_forward_expand(graph, result);
    ggml_cplan plan = ggml_graph_plan(graph, n_threads);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    return hostlm_bench::best_seconds(runs, [&] { ggml_graph_compute(graph, &plan); });
}

} // namespace

int main() {
    const int all = hostlm_bench::default_threads();
    const int thread_counts[] = {1, all};
    const int64_t D = 128, N = 64, M = 512, H = 8;
    // two products of D * M per query row and head; masked rows skip the
    // invisible keys in neither count, so the figures compare like with like
    const double flops = 2.0 * 2.0 * D * M * N * H;

    ggml_context* ctx = ggml_init({(size_t)256 << 20, nullptr, false});
    std::mt19937 gen(1);

    std::printf("attention D %lld, %lld queries, %lld keys, %lld heads, causal mask\n", (long long)D, (long long)N,
                (long long)M, (long long)H);
    for (int n_threads : thread_counts) {
        const double peak = hostlm_bench::fma_peak(n_threads);
        for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
            ggml_tensor* q = ggml_new_tensor_3d(ctx, type, D, N, H);
            ggml_tensor* k = ggml_new_tensor_3d(ctx, type, D, M, H);
            ggml_tensor* v = ggml_new_tensor_3d(ctx, type, M, D, H);
            fill(q, gen);
            fill(k, gen);
            fill(v, gen);
            const double fused = run_seconds(ggml_flash_attn(ctx, q, k, v, true), n_threads, 5);
            std::printf("  %-3s %2d threads  fused %7.2f GFLOP/s  %5.1f%% of FMA peak", ggml_type_name(type), n_threads,
                        flops / fused * 1e-9, 100.0 * flops / fused / peak);
            if (type == GGML_TYPE_F32) {
                ggml_tensor* kq = ggml_mul_mat(ctx, k, q);
                kq = ggml_scale(ctx, kq, ggml_new_f32(ctx, 1.0f / std::sqrt((float)D)));
                kq = ggml_diag_mask_inf(ctx, kq, (int)(M - N));
                ggml_tensor* unfused = ggml_mul_mat(ctx, v, ggml_soft_max(ctx, kq));
                const double t = run_seconds(unfused, n_threads, 5);
                std::printf("  unfused %7.2f GFLOP/s  fused/unfused speed %.2f", flops / t * 1e-9, t / fused);
            }
            std::printf("\n");
        }
    }

    // 3 x 3 convolution, 64 to 64 channels over a 64 x 64 image
    const int64_t K = 3, C = 64, W = 64;
    ggml_tensor* kern = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, K, K, C, C);
    ggml_tensor* img = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, W, W, C, 1);
    fill(kern, gen);
    fill(img, gen);
    ggml_tensor* conv = ggml_conv_2d(ctx, kern, img, 1, 1, 1, 1, 1, 1);
    const double conv_flops = 2.0 * K * K * C * C * W * W;
    std::printf("conv_2d 3x3, %lld channels in and out, %lldx%lld image\n", (long long)C, (long long)W, (long long)W);
    for (int n_threads : thread_counts) {
        const double t = run_seconds(conv, n_threads, 5);
        std::printf("  %2d threads  %7.2f GFLOP/s  %5.1f%% of FMA peak\n", n_threads, conv_flops / t * 1e-9,
                    100.0 * conv_flops / t / hostlm_bench::fma_peak(n_threads));
    }
    ggml_free(ctx);
    return 0;
}
