// v1's fused attention in single and half precision: which keys the causal
// mask lets each query see, the weights against a double-precision
// soft-max, the rows of each thread, and the checks.
#include "kernel-fixture.h"

using namespace v1_test;

namespace {

// q [D, N, H], k [D, M, H], v [M, D, H] (one row per output feature).
struct Attention {
    ggml_v1_tensor *q, *k, *v, *node;
    // Draws q, k and v from rng in that order, so a seed fixes all three. The node is only built
    // here; nothing is computed until run(), so a test may still overwrite an operand in between.
    Attention(ggml_v1_context* ctx, ggml_v1_type type, int D, int N, int M, int H, bool masked,
              hostlm_test::Rng& rng) {
        // ne must hold exactly three sizes, as the element count reads all three without looking
        // at the list's length. The draws are floats; for F16 the tensor keeps them rounded to
        // half.
        auto make = [&](std::initializer_list<int32_t> ne) {
            std::vector<float> x((size_t)ne.begin()[0] * ne.begin()[1] * ne.begin()[2]);
            for (float& e : x) e = rng.uniform(-1, 1);
            return type == GGML_V1_TYPE_F16 ? f16_of(ctx, ne, x) : f32_of(ctx, ne, x);
        };
        q = make({D, N, H});
        k = make({D, M, H});
        v = make({M, D, H});
        node = ggml_v1_flash_attn(ctx, q, k, v, masked);
    }
};

// Goes through the graph executor rather than a single pass, so the node's rows are split over
// n_threads. The result comes back as floats, D per query, queries within heads.
std::vector<float> run(ggml_v1_context* ctx, ggml_v1_tensor* node, int n_threads) {
    auto g = graph_of(node, n_threads);
    ggml_v1_graph_compute(ctx, g.get());
    return values(node);
}

// v one-hot: output feature f is the weight of key f.
void one_hot_values(ggml_v1_tensor* v) {
    // Row f spans all M keys, so sum over j of w[j] * v[f][j] collapses to w[f]. Every key needs
    // its own feature: with D below M the weights of the last keys would not show up in the
    // output.
    const int M = v->ne[0], D = v->ne[1];
    for (int f = 0; f < D; ++f) {
        for (int j = 0; j < M; ++j) ggml_v1_set_f32_1d(v, f * M + j, f == j ? 1.0f : 0.0f);
    }
}

TEST(V1KernelsFlashAttn, TheMaskLetsEachQuerySeeItsPast) {
    for (ggml_v1_type type : {GGML_V1_TYPE_F32, GGML_V1_TYPE_F16}) {
        for (bool masked : {true, false}) {
            SCOPED_TRACE(std::string(type == GGML_V1_TYPE_F16 ? "F16" : "F32") + (masked ? ", masked" : ", unmasked"));
            Context ctx(kPoolSize);
            hostlm_test::Rng rng(3);
            // D equals M so that each key's weight has an output feature, and N equals M so that
            // query iq sees exactly keys 0 to iq when masked.
            const int D = 4, N = 4, M = 4; // no earlier positions
            Attention a(ctx, type, D, N, M, 1, masked, rng);
            // Must come before run(), which reads v; the random values from the constructor are
            // replaced.
            one_hot_values(a.v);
            const std::vector<float> out = run(ctx, a.node, 2);
            for (int iq = 0; iq < N; ++iq) {
                double sum = 0;
                for (int j = 0; j < M; ++j) {
                    const float w = out[iq * D + j];
                    sum += w;
                    // A masked key has to weigh exactly 0, not just very little: query 1 may weigh
                    // keys 0 and 1, while keys 2 and 3 must give 0.
                    if (masked && j > iq) {
                        EXPECT_EQ(w, 0.0f) << "query " << iq << " sees key " << j;
                    } else {
                        EXPECT_GT(w, 0.0f) << "query " << iq << " misses key " << j;
                    }
                }
                EXPECT_NEAR(sum, 1.0, 4e-3) << "query " << iq;
            }
            // the first query sees its own key alone, with weight 1
            if (masked) {
                EXPECT_EQ(out[0], 1.0f);
            }
        }
    }
}

TEST(V1KernelsFlashAttn, MatchesADoublePrecisionSoftMax) {
    struct Case {
        const char* what;
        ggml_v1_type type;
        int D, N, M, H, threads;
        bool masked;
    };
    const Case cases[] = {
        // two earlier positions; M = 6 pads the score row to 8
        {"F32, masked, 2 past", GGML_V1_TYPE_F32, 32, 4, 6, 2, 3, true},
        {"F16, masked, 2 past", GGML_V1_TYPE_F16, 32, 4, 6, 2, 3, true},
        // an odd key count, more threads than query rows
        {"F16, unmasked, odd M", GGML_V1_TYPE_F16, 40, 3, 7, 1, 8, false},
        {"F32, one query over 9 keys", GGML_V1_TYPE_F32, 8, 1, 9, 3, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Context ctx(kPoolSize);
        hostlm_test::Rng rng(17);
        SCOPED_TRACE(rng.seed_text());
        Attention a(ctx, c.type, c.D, c.N, c.M, c.H, c.masked, rng);
        const std::vector<float> out = run(ctx, a.node, c.threads);
        // The operands are read back from the tensors, so in F16 the reference starts from the
        // same rounded values as the kernel and only the kernel's own error is compared.
        const std::vector<float> q = values(a.q), k = values(a.k), v = values(a.v);
        const int P = c.M - c.N;
        for (int h = 0; h < c.H; ++h) {
            for (int iq = 0; iq < c.N; ++iq) {
                std::vector<double> w(c.M, 0.0);
                double max = -INFINITY, total = 0;
                // With N = 4 and M = 6, P is 2: query 0 sees 3 keys and query 3 sees 2 + 3 + 1 =
                // 6, all of them. The count cannot pass M, because the last query gives P + N.
                const int seen = c.masked ? P + iq + 1 : c.M;
                for (int j = 0; j < seen; ++j) {
                    double s = 0;
                    for (int d = 0; d < c.D; ++d) s += (double)q[(h * c.N + iq) * c.D + d] * k[(h * c.M + j) * c.D + d];
                    w[j] = s / std::sqrt((double)c.D);
                    max = std::max(max, w[j]);
                }
                // Subtracting the largest score makes the greatest exponential exactly 1, so
                // nothing overflows and total is at least 1 when the weights are divided by it.
                for (int j = 0; j < seen; ++j) total += w[j] = std::exp(w[j] - max);
                for (int f = 0; f < c.D; ++f) {
                    // abs_sum adds up the magnitudes of the terms. Values of both signs can cancel
                    // to a want near 0 while each term keeps its rounding error, so the tolerance
                    // follows abs_sum instead of want.
                    double want = 0, abs_sum = 0;
                    for (int j = 0; j < seen; ++j) {
                        want += w[j] / total * v[(h * c.D + f) * c.M + j];
                        abs_sum += std::fabs(w[j] / total * v[(h * c.D + f) * c.M + j]);
                    }
                    // exp through the half table, and half-precision weights in F16
                    EXPECT_NEAR(out[(h * c.N + iq) * c.D + f], want, 4e-3 * abs_sum + 1e-6)
                        << "head " << h << " query " << iq << " feature " << f;
                }
            }
        }
    }
}

TEST(V1KernelsFlashAttnDeathTest, Checks) {
    const DeathCase cases[] = {
        {"fewer keys than queries",
         [](ggml_v1_context* ctx) {
             // N = 3 queries over M = 2 keys gives P = -1.
             run_pass(ggml_v1_flash_attn(ctx, f32(ctx, {4, 3}), f32(ctx, {4, 2}), f32(ctx, {2, 4}), true),
                      GGML_V1_TASK_INIT);
         },
         "P >= 0"},
        {"values with the wrong feature count",
         [](ggml_v1_context* ctx) {
             // v has the right M = 2 but holds 3 feature rows where D is 4.
             run_pass(ggml_v1_flash_attn(ctx, f32(ctx, {4, 2}), f32(ctx, {4, 2}), f32(ctx, {2, 3}), false),
                      GGML_V1_TASK_COMPUTE);
         },
         "nev1 == D"},
        {"a transposed F32 query",
         [](ggml_v1_context* ctx) {
             // The transposed shape is {4, 2}, as a valid query would have, so only the stride is
             // wrong: neighbouring elements lie 2 * 4 = 8 bytes apart instead of 4.
             ggml_v1_tensor* q = ggml_v1_transpose(ctx, f32(ctx, {2, 4}));
             run_pass(ggml_v1_flash_attn(ctx, q, f32(ctx, {4, 2}), f32(ctx, {2, 4}), false), GGML_V1_TASK_INIT);
         },
         "nbq0 == sizeof(float)"},
        {"a transposed F16 key",
         [](ggml_v1_context* ctx) {
             ggml_v1_tensor* k = ggml_v1_transpose(ctx, tensor(ctx, GGML_V1_TYPE_F16, {2, 4}));
             // With the INIT and COMPUTE cases above, this FINALIZE pass shows that the checks are
             // not confined to the pass that does the arithmetic.
             run_pass(ggml_v1_flash_attn(ctx, tensor(ctx, GGML_V1_TYPE_F16, {4, 2}), k, tensor(ctx, GGML_V1_TYPE_F16, {2, 4}),
                                         false),
                      GGML_V1_TASK_FINALIZE);
         },
         "nbk0 == sizeof(ggml_v1_fp16_t)"},
    };
    run_death_cases(cases);
}

} // namespace
