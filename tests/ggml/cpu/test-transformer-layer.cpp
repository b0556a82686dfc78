// One decoder layer of a LLaMA-style model as a graph (embedding gather,
// RMS norm, attention over an F16 key/value cache with rotary positions and
// a causal mask, SiLU feed-forward) against a double-precision reference
// that stores in half precision where the graph does.
#include "transformer-fixture.h"

#include "cpu/cpu-impl.h"

using namespace hostlm_test;

namespace {

constexpr int E = 64;      // embedding
constexpr int H = 4;       // heads
// Rotation works on pairs inside a head, so D must be even and E a multiple of H; here 64 / 4 =
// 16, which is 8 pairs per head.
constexpr int D = E / H;   // head dimension
constexpr int F = 96;      // feed-forward
constexpr int V = 50;      // vocabulary
constexpr int N = 5;       // new tokens
constexpr int P = 3;       // tokens already in the cache
constexpr int C = 16;      // cache positions
// Must stay below C: the new tokens have to fit in the cache, and the test also reads one element
// at position KV, which is 8 of 16.
constexpr int KV = P + N;  // positions attended to
constexpr float kEps = 1e-5f;

using Mat = std::vector<std::vector<double>>; // [row][column]

// Narrows to float before half, so the value is rounded twice, as a float activation of the graph
// is.
double f16(double x) { return round_f16((float)x); }

// rows x weights^T for a weight of [in, out] floats; half_input rounds the
// activations first, as a product with F16 weights does.
Mat product(const Mat& x, const std::vector<float>& w, int in, int out, bool half_input) {
    Mat y(x.size(), std::vector<double>(out, 0.0));
    for (size_t t = 0; t < x.size(); ++t)
    for (int o = 0; o < out; ++o) {
        double s = 0;
        // Weights of one output lie together, so output o starts at o * in. Only the activation is
        // rounded here; callers pass F16 weights that were already rounded.
        for (int i = 0; i < in; ++i) s += (double)w[o * in + i] * (half_input ? f16(x[t][i]) : x[t][i]);
        y[t][o] = s;
    }
    return y;
}

// Divides each row by its root mean square, then scales by g. kEps is added to the mean inside the
// root, so an all-zero row stays zero instead of dividing by zero. A row {3, 4} has mean square
// 12.5, so r is about 0.283 and the row becomes about {0.85, 1.13} before g.
Mat rms_norm_mul(const Mat& x, const std::vector<float>& g) {
    Mat y = x;
    for (auto& row : y) {
        double s = 0;
        for (double v : row) s += v * v;
        const double r = 1.0 / std::sqrt(s / row.size() + kEps);
        for (size_t i = 0; i < row.size(); ++i) row[i] *= r * g[i];
    }
    return y;
}

// Normal-mode rotation of each head's pairs at position p.
void rotate(std::vector<double>& row, int p) {
    for (int h = 0; h < H; ++h)
    for (int k = 0; k < D / 2; ++k) {
        // Pair 0 turns by p radians and later pairs more slowly: with D = 16, k = 4 gives
        // 10000^-0.5 = 0.01, so position 3 turns that pair by 0.03.
        const double theta = p * std::pow(10000.0, -2.0 * k / D);
        double& a = row[h * D + 2 * k];
        double& b = row[h * D + 2 * k + 1];
        // a and b refer into the row, so both old values are saved before a is overwritten; b
        // still needs the old a.
        const double a0 = a, b0 = b;
        a = a0 * std::cos(theta) - b0 * std::sin(theta);
        b = a0 * std::sin(theta) + b0 * std::cos(theta);
    }
}

// Inputs shared by the graph and the reference. Matrices are flat with the input index running
// fastest; k_past and v_past cover all C positions, not just the P used ones.
struct Layer {
    std::vector<float> emb, attn_norm, ffn_norm, wq, wk, wv, wo, w1, w2, w3, k_past, v_past;
    std::vector<int32_t> tokens;
};

// Recomputes the layer in double and rounds to half only where the graph meets an F16 tensor or a
// half-precision table. Rounding elsewhere, or leaving one out, would add a difference that is not
// the kernels' error.
Mat reference(const Layer& L) {
    Mat x(N, std::vector<double>(E));
    for (int t = 0; t < N; ++t)
        for (int e = 0; e < E; ++e) x[t][e] = L.emb[L.tokens[t] * E + e];

    const Mat cur = rms_norm_mul(x, L.attn_norm);
    Mat q = product(cur, L.wq, E, E, true); // F16 weights
    Mat k = product(cur, L.wk, E, E, false);
    const Mat v = product(cur, L.wv, E, E, false);
    // Queries and keys are rotated by absolute position, 3 to 7 here, so that they line up with
    // the cached keys; values are not rotated.
    for (int t = 0; t < N; ++t) {
        rotate(q[t], P + t);
        rotate(k[t], P + t);
    }

    // the cache holds halves: [position][element] for keys, [element][position] for values
    Mat kc(KV, std::vector<double>(E)), vc(E, std::vector<double>(KV));
    // Cached entries are already halves, while new ones are rounded as the copy into the F16 cache
    // does. A value row has pitch C, not KV, hence e * C + j.
    for (int j = 0; j < KV; ++j)
    for (int e = 0; e < E; ++e) {
        kc[j][e] = j < P ? L.k_past[j * E + e] : f16(k[j - P][e]);
        vc[e][j] = j < P ? L.v_past[e * C + j] : f16(v[j - P][e]);
    }

    Mat attn(N, std::vector<double>(E));
    for (int h = 0; h < H; ++h)
    for (int t = 0; t < N; ++t) {
        // scores of the half-precision query, scaled by 1/sqrt(D), causally masked
        std::vector<double> s(KV);
        // Position 0 is visible to every token, so the maximum ends up finite and subtracting it
        // leaves masked scores at minus infinity rather than NaN.
        double mx = -INFINITY;
        for (int j = 0; j < KV; ++j) {
            double d = 0;
            for (int i = 0; i < D; ++i) d += f16(q[t][h * D + i]) * kc[j][h * D + i];
            // Token t sees positions up to P + t: the first new token sees 0 to 3, the last sees
            // all 8.
            s[j] = j > P + t ? -INFINITY : d / std::sqrt((double)D);
            mx = std::max(mx, s[j]);
        }
        // the kernel's exponential: a half-precision table at half(s - max)
        double sum = 0;
        for (int j = 0; j < KV; ++j) {
            s[j] = ggml_fp16_to_fp32(ggml_table_exp_f16[ggml_fp32_to_fp16((float)(s[j] - mx))]);
            sum += s[j];
        }
        for (int i = 0; i < D; ++i) {
            double o = 0;
            // The values are F16, so the product rounds its other operand, the attention weights,
            // to half.
            for (int j = 0; j < KV; ++j) o += vc[h * D + i][j] * f16(s[j] / sum);
            attn[t][h * D + i] = o;
        }
    }

    Mat out = product(attn, L.wo, E, E, false);
    for (int t = 0; t < N; ++t)
        for (int e = 0; e < E; ++e) out[t][e] += x[t][e];

    const Mat h2 = rms_norm_mul(out, L.ffn_norm);
    const Mat g = product(h2, L.w1, E, F, false);
    const Mat u = product(h2, L.w3, E, F, false);
    Mat m(N, std::vector<double>(F));
    for (int t = 0; t < N; ++t)
    for (int i = 0; i < F; ++i) {
        const double silu = ggml_fp16_to_fp32(ggml_table_silu_f16[ggml_fp32_to_fp16((float)g[t][i])]);
        m[t][i] = silu * u[t][i];
    }
    Mat y = product(m, L.w2, F, E, true); // F16 weights
    for (int t = 0; t < N; ++t)
        for (int e = 0; e < E; ++e) y[t][e] += out[t][e];
    return y;
}

TEST(TransformerLayer, MatchesADoublePrecisionReference) {
    Context ctx(32 << 20);
    Rng rng(41);
    SCOPED_TRACE(rng.seed_text());

    Layer L;
    // 1 / sqrt(64) = 0.125, which keeps sums over 64 inputs at a moderate size.
    const float ws = 1.0f / std::sqrt((float)E);
    // Data for F16 tensors is rounded up front, so the tensor and the reference start from
    // identical numbers.
    L.emb = rounded_f16(rng.uniform_vector(E * V, -1, 1));
    L.attn_norm = rng.uniform_vector(E, 0.5f, 1.5f);
    L.ffn_norm = rng.uniform_vector(E, 0.5f, 1.5f);
    L.wq = rounded_f16(rng.uniform_vector(E * E, -2 * ws, 2 * ws));
    L.wk = rng.uniform_vector(E * E, -2 * ws, 2 * ws);
    L.wv = rng.uniform_vector(E * E, -ws, ws);
    L.wo = rng.uniform_vector(E * E, -ws, ws);
    L.w1 = rng.uniform_vector(E * F, -ws, ws);
    L.w3 = rng.uniform_vector(E * F, -ws, ws);
    L.w2 = rounded_f16(rng.uniform_vector(F * E, -ws, ws));
    // Positions from P on are filled with random values too, so reading a slot before its new key
    // or value is written would change the result.
    L.k_past = rounded_f16(rng.uniform_vector(E * C, -1, 1));
    L.v_past = rounded_f16(rng.uniform_vector(E * C, -1, 1));
    for (int t = 0; t < N; ++t) L.tokens.push_back(rng.uniform_int(0, V - 1));

    ggml_tensor* emb = tensor_of(ctx, GGML_TYPE_F16, {E, V}, L.emb);
    ggml_tensor* attn_norm = tensor_f32(ctx, {E}, L.attn_norm);
    ggml_tensor* ffn_norm = tensor_f32(ctx, {E}, L.ffn_norm);
    // Extents are {in, out}, innermost first, which matches the w[o * in + i] indexing of the
    // reference.
    ggml_tensor* wq = tensor_of(ctx, GGML_TYPE_F16, {E, E}, L.wq);
    ggml_tensor* wk = tensor_f32(ctx, {E, E}, L.wk);
    ggml_tensor* wv = tensor_f32(ctx, {E, E}, L.wv);
    ggml_tensor* wo = tensor_f32(ctx, {E, E}, L.wo);
    ggml_tensor* w1 = tensor_f32(ctx, {E, F}, L.w1);
    ggml_tensor* w3 = tensor_f32(ctx, {E, F}, L.w3);
    ggml_tensor* w2 = tensor_of(ctx, GGML_TYPE_F16, {F, E}, L.w2);
    ggml_tensor* k_cache = tensor_of(ctx, GGML_TYPE_F16, {E * C}, L.k_past);
    ggml_tensor* v_cache = tensor_of(ctx, GGML_TYPE_F16, {E * C}, L.v_past);
    ggml_tensor* tokens = tensor_i32(ctx, L.tokens);
    std::vector<int32_t> pv;
    for (int t = 0; t < N; ++t) pv.push_back(P + t);
    ggml_tensor* pos = tensor_i32(ctx, pv);
    const size_t h2 = sizeof(ggml_fp16_t);

    std::unique_ptr<ggml_cgraph> gf = new_graph();
    ggml_tensor* x = ggml_get_rows(ctx, emb, tokens);
    ggml_tensor* cur = ggml_mul(ctx, ggml_rms_norm(ctx, x, kEps), attn_norm);
    // Rotating in place is possible because the product is a fresh tensor that nothing else reads;
    // cur itself is used three times and must stay intact.
    ggml_tensor* q = ggml_rope_inplace(ctx, ggml_reshape_3d(ctx, ggml_mul_mat(ctx, wq, cur), D, H, N), pos, D, 0, 0);
    ggml_tensor* k = ggml_rope_inplace(ctx, ggml_reshape_3d(ctx, ggml_mul_mat(ctx, wk, cur), D, H, N), pos, D, 0, 0);
    ggml_tensor* v = ggml_mul_mat(ctx, wv, cur);
    // new keys after the P cached ones; new values as columns P.. of the [E, C] value matrix
    ggml_build_forward_expand(gf.get(), ggml_cpy(ctx, k, ggml_view_1d(ctx, k_cache, N * E, (size_t)P * E * h2)));
    ggml_build_forward_expand(gf.get(), ggml_cpy(ctx, ggml_transpose(ctx, v),
                                                 ggml_view_2d(ctx, v_cache, N, E, C * h2, P * h2)));

    // These views depend on the cache tensor, not on the copy nodes. The copies run first only
    // because they were expanded into the graph earlier, so that order must be kept. The permute
    // turns [D, H, KV] into [D, KV, H], giving one key matrix per head.
    ggml_tensor* keys = ggml_permute(ctx, ggml_reshape_3d(ctx, ggml_view_1d(ctx, k_cache, KV * E, 0), D, H, KV),
                                     0, 2, 1, 3);
    ggml_tensor* kq = ggml_mul_mat(ctx, keys, ggml_permute(ctx, q, 0, 2, 1, 3));
    kq = ggml_scale_inplace(ctx, kq, ggml_new_f32(ctx, 1.0f / std::sqrt((float)D)));
    kq = ggml_soft_max_inplace(ctx, ggml_diag_mask_inf_inplace(ctx, kq, P));
    // The cache already stores values by element, so no permute is needed. Rows are C * 2 = 32
    // bytes apart and heads 16 * 32 = 512, although only the first KV columns are seen.
    ggml_tensor* vals = ggml_view_3d(ctx, v_cache, KV, D, H, C * h2, (size_t)C * D * h2, 0);
    // The product is [D, N, H]; swapping the last two dimensions puts a token's heads side by
    // side, and ggml_cont_2d then makes them contiguous as [E, N].
    ggml_tensor* kqv = ggml_permute(ctx, ggml_mul_mat(ctx, vals, kq), 0, 2, 1, 3);
    ggml_tensor* attn = ggml_mul_mat(ctx, wo, ggml_cont_2d(ctx, kqv, E, N));
    ggml_tensor* ff_in = ggml_add(ctx, attn, x);
    ggml_tensor* y = ggml_mul(ctx, ggml_rms_norm(ctx, ff_in, kEps), ffn_norm);
    ggml_tensor* m = ggml_mul(ctx, ggml_silu(ctx, ggml_mul_mat(ctx, w1, y)), ggml_mul_mat(ctx, w3, y));
    ggml_tensor* out = ggml_add(ctx, ggml_mul_mat(ctx, w2, m), ff_in);
    ggml_build_forward_expand(gf.get(), out);

    ASSERT_EQ(compute_graph(gf.get(), 4), GGML_EXIT_SUCCESS);
    const std::vector<float> got = values(out);
    const Mat want = reference(L);

    // The bound scales with the largest output of the layer, not with each element, so outputs
    // near zero are not held to their own relative error.
    double max_err = 0, max_abs = 0;
    for (int t = 0; t < N; ++t)
    for (int e = 0; e < E; ++e) {
        max_err = std::max(max_err, std::fabs(got[t * E + e] - want[t][e]));
        max_abs = std::max(max_abs, std::fabs(want[t][e]));
    }
    EXPECT_LE(max_err, 1e-4 * max_abs) << "largest error " << max_err << " of values up to " << max_abs;

    // the cache now holds the new keys and values at their places
    const std::vector<float> kc = values(k_cache);
    EXPECT_EQ(std::vector<float>(kc.begin(), kc.begin() + P * E), std::vector<float>(L.k_past.begin(), L.k_past.begin() + P * E));
    // Index 8 * 64 = 512 is the first element of the first position after the new tokens.
    EXPECT_EQ(kc[KV * E], L.k_past[KV * E]) << "positions past the new tokens stay";

    // the whole layer gives the same bits on any number of threads
    const std::vector<uint8_t> want_bytes = bytes(out);
    // The graph can be run again because the copies rewrite the same cache slots with the same
    // values and leave the past alone. 15 threads are more than the 5 token rows.
    for (int n : {1, 15}) {
        // Clears the previous result, so that a run which writes nothing cannot pass on old bytes.
        memset(out->data, 0, ggml_nbytes(out));
        ASSERT_EQ(compute_graph(gf.get(), n), GGML_EXIT_SUCCESS);
        EXPECT_EQ(bytes(out), want_bytes) << n << " threads";
    }
}

} // namespace
