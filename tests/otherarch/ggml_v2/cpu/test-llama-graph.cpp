// One layer of a legacy-LLaMA-shaped model built in tensor library v2 the
// way the legacy runtimes build it (embeddings gathered from Q4_0 rows,
// RMS norms, Q4_0 products, rotary embedding, keys and values copied into
// F16 caches and read back through permuted views, masked softmax, the
// SiLU feed-forward block), against a double-precision reference written
// here, in both nibble orders and on several thread counts.
#include "cpu-fixture.h"
#include "../v2-quant-support.h"

namespace {

using namespace v2_test;

// Computes the logits of three tokens twice, once as a tensor graph and once with plain loops in
// double, and compares them. Weights links the two sides: q4_0 quantizes a matrix into a tensor
// and writes the decoded values back into the vector it came from. So build_layer has to run
// before reference_logits reads the same Weights, and each run starts from its own copy of the
// unrounded base. The reference has no caches; it rounds keys and values to half precision where
// the graph stores them as F16.
constexpr int kEmbd = 64, kHead = 4, kHeadDim = kEmbd / kHead, kFF = 96, kVocab = 16, kCtx = 8;
const std::vector<int32_t> kTokens = {3, 11, 7};
constexpr int kN = 3;

// Matrices are flat, one row of inputs per output: the weight from input k to output o is at o *
// in + k. The three norm vectors stay plain floats and are not changed by building the graph.
struct Weights {
    std::vector<float> tok, norm_att, wq, wk, wv, wo, norm_ff, w1, w2, w3, norm_out, output;
};

// A Q4_0 tensor of `rows` rows of `in` values from w, and w as its blocks hold it.
ggml_v2_tensor* q4_0(ggml_v2_context* ctx, std::vector<float>& w, int in, int rows) {
    ggml_v2_tensor* t = tensor(ctx, GGML_V2_TYPE_Q4_0, {in, rows});
    for (int r = 0; r < rows; ++r) {
        // Rows are stepped by nb[1] in bytes, because 64 values take only 2 blocks of 20 bytes.
        // The row length has to be a whole number of blocks of 32, as 64 and 96 are.
        char* row = (char*)t->data + r * t->nb[1];
        // The macro picks the functions of the nibble order active now, so the order has to be set
        // before the weights are made.
        GGML_V2_QUANTIZE_FN(GGML_V2_TYPE_Q4_0, quantize_row)(w.data() + r * in, row, in);
        GGML_V2_QUANTIZE_FN(GGML_V2_TYPE_Q4_0, dequantize_row)(row, w.data() + r * in, in);
    }
    return t;
}

// x (N rows of in) times w (out rows of in): N rows of out.
std::vector<double> product(const std::vector<float>& w, const std::vector<double>& x, int in, int out) {
    std::vector<double> y((size_t)kN * out);
    for (int t = 0; t < kN; ++t)
    for (int o = 0; o < out; ++o) {
        double s = 0;
        for (int k = 0; k < in; ++k) s += (double)w[o * in + k] * x[t * in + k];
        y[t * out + o] = s;
    }
    return y;
}

// Divides by the root of the mean square without subtracting a mean, then applies one gain per
// channel, the same at all positions.
std::vector<double> rms_norm(const std::vector<double>& x, const std::vector<float>& g) {
    std::vector<double> y(x.size());
    for (int t = 0; t < kN; ++t) {
        double ss = 0;
        for (int i = 0; i < kEmbd; ++i) ss += x[t * kEmbd + i] * x[t * kEmbd + i];
        // The small term keeps a row of zeros finite: the scale becomes 1 / sqrt(1e-6) = 1000 and
        // the row stays zero.
        const double scale = 1.0 / sqrt(ss / kEmbd + 1e-6);
        for (int i = 0; i < kEmbd; ++i) y[t * kEmbd + i] = x[t * kEmbd + i] * scale * g[i];
    }
    return y;
}

// Adjacent pairs of every head turned by position * 10000^(-2j / head size).
void rope(std::vector<double>& x) {
    for (int t = 0; t < kN; ++t)
    for (int h = 0; h < kHead; ++h)
    for (int j = 0; j < kHeadDim / 2; ++j) {
        // Position 0 is not turned at all. With heads of 16, pair j = 4 has the factor
        // 10000^(-0.5) = 0.01, so position 2 turns it by 0.02.
        const double theta = t * pow(10000.0, -2.0 * j / kHeadDim);
        double* p = &x[t * kEmbd + h * kHeadDim + 2 * j];
        // Both values are copied first, since p[0] is overwritten before p[1] is worked out from
        // the old pair.
        const double a = p[0], b = p[1];
        p[0] = a * cos(theta) - b * sin(theta);
        p[1] = a * sin(theta) + b * cos(theta);
    }
}

double half(double v) { return ggml_v2_fp16_to_fp32(ggml_v2_fp32_to_fp16((float)v)); }

std::vector<double> reference_logits(const Weights& w) {
    std::vector<double> x((size_t)kN * kEmbd);
    for (int t = 0; t < kN; ++t)
        for (int i = 0; i < kEmbd; ++i) x[t * kEmbd + i] = w.tok[kTokens[t] * kEmbd + i];

    const std::vector<double> cur = rms_norm(x, w.norm_att);
    std::vector<double> q = product(w.wq, cur, kEmbd, kEmbd), k = product(w.wk, cur, kEmbd, kEmbd);
    const std::vector<double> v = product(w.wv, cur, kEmbd, kEmbd);
    rope(q);
    rope(k);
    std::vector<double> att((size_t)kN * kEmbd, 0.0);
    for (int h = 0; h < kHead; ++h)
    for (int t = 0; t < kN; ++t) {
        // The causal mask is the loop bound: position t has scores for 0 to t only, so token 0
        // attends to itself with weight 1.
        std::vector<double> s(t + 1);
        double max = -INFINITY, sum = 0;
        for (int j = 0; j <= t; ++j) {
            double d = 0;
            for (int c = 0; c < kHeadDim; ++c) {
                // Only the key is rounded, since the graph's query does not pass through a cache.
                d += half(k[j * kEmbd + h * kHeadDim + c]) * q[t * kEmbd + h * kHeadDim + c];
            }
            s[j] = d / sqrt((double)kHeadDim);
            max = std::max(max, s[j]);
        }
        // Taking off the maximum makes the largest term exp(0) = 1, so nothing overflows and sum
        // is at least 1. The inner assignment also stores the exponential back into s.
        for (double& e : s) sum += e = exp(e - max);
        for (int c = 0; c < kHeadDim; ++c) {
            double o = 0;
            for (int j = 0; j <= t; ++j) o += s[j] / sum * half(v[j * kEmbd + h * kHeadDim + c]);
            att[t * kEmbd + h * kHeadDim + c] = o;
        }
    }
    std::vector<double> h1 = product(w.wo, att, kEmbd, kEmbd);
    for (size_t i = 0; i < h1.size(); ++i) h1[i] += x[i];

    const std::vector<double> f = rms_norm(h1, w.norm_ff);
    std::vector<double> a = product(w.w1, f, kEmbd, kFF);
    const std::vector<double> b = product(w.w3, f, kEmbd, kFF);
    // SiLU of the w1 product, written as a / (1 + exp(-a)), then gated by the w3 product.
    for (size_t i = 0; i < a.size(); ++i) a[i] = a[i] / (1 + exp(-a[i])) * b[i];
    std::vector<double> h2 = product(w.w2, a, kFF, kEmbd);
    for (size_t i = 0; i < h2.size(); ++i) h2[i] += h1[i];

    return product(w.output, rms_norm(h2, w.norm_out), kEmbd, kVocab);
}

// The layer as the legacy runtimes write it into gf: x * repeat(norm) after
// each RMS norm, caches of n_ctx positions written first, V read
// transposed. Returns the logits.
ggml_v2_tensor* build_layer(ggml_v2_context* ctx, ggml_v2_cgraph* gf, Weights& w) {
    auto norm = [&](ggml_v2_tensor* x, const std::vector<float>& g) {
        ggml_v2_tensor* gt = values_f32(ctx, {kEmbd}, g);
        return ggml_v2_mul(ctx, ggml_v2_rms_norm(ctx, x), ggml_v2_repeat(ctx, gt, x));
    };
    ggml_v2_tensor* tok = q4_0(ctx, w.tok, kEmbd, kVocab);
    ggml_v2_tensor* wq = q4_0(ctx, w.wq, kEmbd, kEmbd);
    ggml_v2_tensor* wk = q4_0(ctx, w.wk, kEmbd, kEmbd);
    ggml_v2_tensor* wv = q4_0(ctx, w.wv, kEmbd, kEmbd);
    ggml_v2_tensor* wo = q4_0(ctx, w.wo, kEmbd, kEmbd);
    ggml_v2_tensor* w1 = q4_0(ctx, w.w1, kEmbd, kFF);
    ggml_v2_tensor* w2 = q4_0(ctx, w.w2, kFF, kEmbd);
    ggml_v2_tensor* w3 = q4_0(ctx, w.w3, kEmbd, kFF);
    ggml_v2_tensor* out = q4_0(ctx, w.output, kEmbd, kVocab);
    ggml_v2_tensor* k_cache = tensor(ctx, GGML_V2_TYPE_F16, {kEmbd * kCtx});
    ggml_v2_tensor* v_cache = tensor(ctx, GGML_V2_TYPE_F16, {kEmbd * kCtx});

    ggml_v2_tensor* x = ggml_v2_get_rows(ctx, tok, values_i32(ctx, kTokens));
    ggml_v2_tensor* cur = norm(x, w.norm_att);
    // The reshape to 16 x 4 x 3 puts the position in the third dimension, where the rotary step
    // looks for it; the past count is 0, so positions start at 0 as in the reference.
    ggml_v2_tensor* Qcur = ggml_v2_rope_inplace(ctx, ggml_v2_reshape_3d(ctx, ggml_v2_mul_mat(ctx, wq, cur), kHeadDim, kHead, kN), 0, kHeadDim, 0);
    ggml_v2_tensor* Kcur = ggml_v2_rope_inplace(ctx, ggml_v2_reshape_3d(ctx, ggml_v2_mul_mat(ctx, wk, cur), kHeadDim, kHead, kN), 0, kHeadDim, 0);
    ggml_v2_tensor* Vcur = ggml_v2_mul_mat(ctx, wv, cur);
    // K and V below read the caches through new views that have no link to these copies. Entering
    // the copies into gf now is what puts the writes ahead of the reads.
    ggml_v2_build_forward_expand(gf, ggml_v2_cpy(ctx, Kcur, ggml_v2_view_1d(ctx, k_cache, kN * kEmbd, 0)));
    ggml_v2_build_forward_expand(gf, ggml_v2_cpy(ctx, Vcur, ggml_v2_view_1d(ctx, v_cache, kN * kEmbd, 0)));

    ggml_v2_tensor* Q = ggml_v2_permute(ctx, Qcur, 0, 2, 1, 3);
    ggml_v2_tensor* K = ggml_v2_permute(ctx, ggml_v2_reshape_3d(ctx, ggml_v2_view_1d(ctx, k_cache, kN * kEmbd, 0), kHeadDim, kHead, kN), 0, 2, 1, 3);
    // Gives 3 x 3 x 4, with the key position along a row, so the softmax normalizes over keys for
    // one query and head.
    ggml_v2_tensor* KQ = ggml_v2_mul_mat(ctx, K, Q);
    // The factor is 1 / sqrt(16) = 0.25. From here to the softmax the steps work in KQ's own
    // memory.
    ggml_v2_tensor* KQ_scaled = ggml_v2_scale_inplace(ctx, KQ, ggml_v2_new_f32(ctx, 1.0f / sqrtf((float)kHeadDim)));
    ggml_v2_tensor* KQ_soft_max = ggml_v2_soft_max_inplace(ctx, ggml_v2_diag_mask_inf_inplace(ctx, KQ_scaled, 0));
    // The axes go from 16 x 4 x 3 to 3 x 16 x 4, so a row holds one channel over the three
    // positions, ready for a dot product with a row of attention weights.
    ggml_v2_tensor* V = ggml_v2_permute(ctx, ggml_v2_reshape_3d(ctx, ggml_v2_view_1d(ctx, v_cache, kN * kEmbd, 0), kHeadDim, kHead, kN), 1, 2, 0, 3);
    ggml_v2_tensor* V_trans = ggml_v2_cpy(ctx, V, tensor(ctx, GGML_V2_TYPE_F16, {kN, kHeadDim, kHead}));
    ggml_v2_tensor* KQV = ggml_v2_mul_mat(ctx, V_trans, KQ_soft_max);
    // Back to 16 x 4 x 3, then copied in row-major order into 64 x 3, which lays a token's four
    // heads side by side.
    ggml_v2_tensor* merged = ggml_v2_cpy(ctx, ggml_v2_permute(ctx, KQV, 0, 2, 1, 3), f32(ctx, {kEmbd, kN}));
    ggml_v2_tensor* h1 = ggml_v2_add(ctx, ggml_v2_mul_mat(ctx, wo, merged), x);

    ggml_v2_tensor* f = norm(h1, w.norm_ff);
    ggml_v2_tensor* a = ggml_v2_mul(ctx, ggml_v2_silu(ctx, ggml_v2_mul_mat(ctx, w1, f)), ggml_v2_mul_mat(ctx, w3, f));
    ggml_v2_tensor* h2 = ggml_v2_add(ctx, ggml_v2_mul_mat(ctx, w2, a), h1);
    ggml_v2_tensor* logits = ggml_v2_mul_mat(ctx, out, norm(h2, w.norm_out));
    ggml_v2_build_forward_expand(gf, logits);
    return logits;
}

class V2LlamaGraph : public v2_quant_test::V2Quant {};

TEST_F(V2LlamaGraph, OneLayerMatchesTheReference) {
    hostlm_test::Rng rng(61);
    SCOPED_TRACE(rng.seed_text());
    Weights base;
    base.tok = rng.uniform_vector(kEmbd * kVocab);
    base.norm_att = rng.uniform_vector(kEmbd, 0.5f, 1.5f);
    for (std::vector<float>* m : {&base.wq, &base.wk, &base.wv, &base.wo}) *m = rng.uniform_vector(kEmbd * kEmbd, -0.3f, 0.3f);
    base.norm_ff = rng.uniform_vector(kEmbd, 0.5f, 1.5f);
    base.w1 = rng.uniform_vector(kEmbd * kFF, -0.3f, 0.3f);
    base.w2 = rng.uniform_vector(kFF * kEmbd, -0.3f, 0.3f);
    base.w3 = rng.uniform_vector(kEmbd * kFF, -0.3f, 0.3f);
    base.norm_out = rng.uniform_vector(kEmbd, 0.5f, 1.5f);
    base.output = rng.uniform_vector(kEmbd * kVocab, -0.3f, 0.3f);

    for (bool unshuffled : {false, true}) {
        SCOPED_TRACE(unshuffled ? "unshuffled" : "shuffled");
        // Has to come before build_layer, which quantizes in this order, and stay in force while
        // the graph is computed.
        SetQuantsUnshuffled(unshuffled);
        for (int n_threads : {1, 4}) {
            SCOPED_TRACE("threads " + std::to_string(n_threads));
            Context ctx(4 << 20);
            Weights w = base; // rounded to what the blocks hold as they are made
            std::unique_ptr<ggml_v2_cgraph> g = new_graph();
            ggml_v2_tensor* logits = build_layer(ctx, g.get(), w);
            ASSERT_EQ(logits->ne[0], kVocab);
            ASSERT_EQ(logits->ne[1], kN);
            g->n_threads = n_threads;
            ggml_v2_graph_compute(ctx, g.get());
            const std::vector<double> want = reference_logits(w);
            const std::vector<float> got = values(logits);
            double scale = 0;
            // The tolerance is 3% of the largest reference logit, so one that is close to zero is
            // not held to a bound relative to itself; a largest value of 2 allows 0.06.
            for (double v : want) scale = std::max(scale, fabs(v));
            for (size_t i = 0; i < want.size(); ++i) {
                // 8-bit activations in every product, the half tables
                EXPECT_NEAR(got[i], want[i], 0.03 * scale) << "logit " << i;
            }
        }
    }
}

} // namespace
