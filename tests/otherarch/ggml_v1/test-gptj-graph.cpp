// One layer of the oldest GPT-J evaluation graph in tensor library v1: rows
// gathered from a Q4_0 embedding, normalisation, Q4_0 and F16 products, the
// rotary embedding of queries and of the keys in an F16 memory, the scaled
// and masked soft-max, the transposed values, copies into and out of the
// memory, GELU, the residual sums and the output head, against a
// double-precision evaluation written here that rounds where the kernels
// do (activations quantized or halved before a product, the half tables).
#include "kernel-fixture.h"

using namespace v1_test;

namespace {

// The sizes depend on each other: kHead * kHeadDim must equal kEmbd (2 * 32 = 64), kPast + kTokens
// must fit in kCtx (5 of 8), and kRot must be even and at most kHeadDim, as rotate() works on
// pairs inside one head.
constexpr int kVocab = 16, kEmbd = 64, kHead = 2, kHeadDim = 32, kFF = 128, kCtx = 8;
constexpr int kPast = 2, kTokens = 3, kRot = 16;

// The value is narrowed to float first and to half second, the same two roundings a float
// activation meets in the graph, before it goes back to double.
double half(double x) { return ggml_v1_fp16_to_fp32(ggml_v1_fp32_to_fp16((float)x)); }

// A weight [K, n_out] of type, and its values as the kernels read them.
struct Matrix {
    ggml_v1_tensor* t;
    ggml_v1_type type;
    int K, n_out;
    // Holds the weights after their storage rounding, so the reference shares the graph's weight
    // error and only differences in the arithmetic remain.
    std::vector<double> w; // [n_out][K]

    // Any type other than F16 takes the Q4_0 branch. Each row is drawn, stored in the tensor and
    // read back into v before it goes to w.
    Matrix(ggml_v1_context* ctx, hostlm_test::Rng& rng, ggml_v1_type type_, int K_, int n_out_, float scale)
        : t(tensor(ctx, type_, {K_, n_out_})), type(type_), K(K_), n_out(n_out_), w((size_t)K_ * n_out_) {
        for (int r = 0; r < n_out; ++r) {
            std::vector<float> v = rng.uniform_vector(K, -scale, scale);
            // Rows are found through nb[1], the stride in bytes, because a quantized row has no
            // whole number of bytes per element to multiply by.
            char* row = (char*)t->data + (size_t)r * t->nb[1];
            if (type == GGML_V1_TYPE_F16) {
                for (int i = 0; i < K; ++i) ((ggml_v1_fp16_t*)row)[i] = ggml_v1_fp32_to_fp16(v[i]);
                // Read back from the tensor, not kept from the draw: the rounded value is the one
                // the kernel multiplies with.
                for (int i = 0; i < K; ++i) v[i] = ggml_v1_fp16_to_fp32(((ggml_v1_fp16_t*)row)[i]);
            } else {
                ggml_v1_quantize_row_q4_0(v.data(), row, K);
                ggml_v1_dequantize_row_q4_0(row, v.data(), K);
            }
            std::copy(v.begin(), v.end(), w.begin() + (size_t)r * K);
        }
    }

    // this . a, with a as the product sees it: quantized to Q4_0 or halved
    std::vector<double> times(const std::vector<double>& a) const {
        // The argument must hold K values. They become floats first, as the graph's activations
        // are, and the rounding below then starts from the same input.
        std::vector<float> seen(a.begin(), a.end());
        if (type == GGML_V1_TYPE_F16) {
            for (float& e : seen) e = (float)half(e);
        } else {
            // The whole vector is packed as one row and unpacked again, so seen ends up with the
            // quantization error that the product meets.
            std::vector<uint8_t> q(ggml_v1_row_size(type, K));
            ggml_v1_quantize_row_q4_0(seen.data(), q.data(), K);
            ggml_v1_dequantize_row_q4_0(q.data(), seen.data(), K);
        }
        // Products are summed in double, so the rounding of inputs is modelled but the kernels'
        // float summation is not. The tolerance of the test absorbs that part.
        std::vector<double> out(n_out, 0.0);
        for (int r = 0; r < n_out; ++r) {
            for (int i = 0; i < K; ++i) out[r] += w[(size_t)r * K + i] * seen[i];
        }
        return out;
    }
};

// Flattens a tensor of any shape in the order of its one-dimensional index and widens each element
// to double.
std::vector<double> column(const ggml_v1_tensor* t) {
    std::vector<double> v((size_t)ggml_v1_nelements(t));
    for (size_t i = 0; i < v.size(); ++i) v[i] = ggml_v1_get_f32_1d(t, (int)i);
    return v;
}

// (x - mean) / sqrt(var + eps) * g + b
std::vector<double> layer_norm(const std::vector<double>& x, const std::vector<double>& g, const std::vector<double>& b) {
    // Covers three steps of the graph at once: the norm node, the product with the repeated gain
    // and the sum with the repeated bias. g and b need at least as many elements as x.
    double mean = 0, var = 0;
    for (double e : x) mean += e;
    mean /= (double)x.size();
    for (double e : x) var += (e - mean) * (e - mean);
    // The variance divides by the count, not by the count less one: for {1, 3} the mean is 2, the
    // squares sum to 2 and the variance is 1. The 1e-5 keeps the root above zero when all elements
    // are equal.
    const double scale = 1.0 / std::sqrt(var / (double)x.size() + 1e-5);
    std::vector<double> y(x.size());
    for (size_t i = 0; i < x.size(); ++i) y[i] = (x[i] - mean) * scale * g[i] + b[i];
    return y;
}

// The pairs below kRot of every head turned to position p.
void rotate(double* head, int p) {
    // head points at the kHeadDim values of one head, and those from kRot on stay as they are. The
    // angle falls with the pair: at position 2 it is 2 for i0 = 0 and 2 * 10000^(-8/16) = 0.02 for
    // i0 = 8.
    for (int i0 = 0; i0 < kRot; i0 += 2) {
        const double theta = p * std::pow(10000.0, -(double)i0 / kRot);
        // Both old values are read before either is overwritten, since each result needs the two
        // of them.
        const double x0 = head[i0], x1 = head[i0 + 1];
        head[i0] = x0 * std::cos(theta) - x1 * std::sin(theta);
        head[i0 + 1] = x0 * std::sin(theta) + x1 * std::cos(theta);
    }
}

// a is taken by value and returned, so calls can be nested without changing the caller's vector. b
// must be at least as long as a.
std::vector<double> plus(std::vector<double> a, const std::vector<double>& b) {
    for (size_t i = 0; i < a.size(); ++i) a[i] += b[i];
    return a;
}

// Holds the weights twice, as tensors for build() and as rounded doubles for reference(), so the
// two evaluations start from identical numbers.
struct Model {
    ggml_v1_tensor* wte; // Q4_0 [kEmbd, kVocab]
    std::vector<double> wte_values;
    ggml_v1_tensor *ln_g, *ln_b, *lnf_g, *lnf_b, *fc_b, *proj_b, *head_b;
    Matrix wq, wk, wv, wo, fc, proj, head;
    // Both are flat: position p starts at element p * kEmbd, so the first new one, position 2,
    // starts at 128. The graph writes into them even through a const Model, since only the
    // pointers are const.
    ggml_v1_tensor *memory_k, *memory_v; // F16, kCtx positions

    // Members are initialised in the order of their declaration, and most of them draw from rng.
    // Moving a member therefore changes the weights that a given seed produces.
    Model(ggml_v1_context* ctx, hostlm_test::Rng& rng)
        : wte(tensor(ctx, GGML_V1_TYPE_Q4_0, {kEmbd, kVocab})), wte_values((size_t)kEmbd * kVocab),
          ln_g(random_f32(ctx, rng, {kEmbd}, 0.5f, 1.5f)), ln_b(random_f32(ctx, rng, {kEmbd}, -0.2f, 0.2f)),
          lnf_g(random_f32(ctx, rng, {kEmbd}, 0.5f, 1.5f)), lnf_b(random_f32(ctx, rng, {kEmbd}, -0.2f, 0.2f)),
          fc_b(random_f32(ctx, rng, {kFF}, -0.1f, 0.1f)), proj_b(random_f32(ctx, rng, {kEmbd}, -0.1f, 0.1f)),
          head_b(random_f32(ctx, rng, {kVocab}, -0.1f, 0.1f)),
          wq(ctx, rng, GGML_V1_TYPE_Q4_0, kEmbd, kEmbd, 0.3f), wk(ctx, rng, GGML_V1_TYPE_Q4_0, kEmbd, kEmbd, 0.3f),
          wv(ctx, rng, GGML_V1_TYPE_Q4_0, kEmbd, kEmbd, 0.3f), wo(ctx, rng, GGML_V1_TYPE_F16, kEmbd, kEmbd, 0.2f),
          fc(ctx, rng, GGML_V1_TYPE_Q4_0, kEmbd, kFF, 0.2f), proj(ctx, rng, GGML_V1_TYPE_F16, kFF, kEmbd, 0.2f),
          head(ctx, rng, GGML_V1_TYPE_F16, kEmbd, kVocab, 0.3f),
          memory_k(tensor(ctx, GGML_V1_TYPE_F16, {kEmbd * kCtx})), memory_v(tensor(ctx, GGML_V1_TYPE_F16, {kEmbd * kCtx})) {
        // The embedding gets the same treatment as a Matrix row: pack, unpack, keep the unpacked
        // values. No product is taken with it, only rows are looked up.
        for (int r = 0; r < kVocab; ++r) {
            std::vector<float> v = rng.uniform_vector(kEmbd, -1, 1);
            char* row = (char*)wte->data + (size_t)r * wte->nb[1];
            ggml_v1_quantize_row_q4_0(v.data(), row, kEmbd);
            ggml_v1_dequantize_row_q4_0(row, v.data(), kEmbd);
            std::copy(v.begin(), v.end(), wte_values.begin() + (size_t)r * kEmbd);
        }
        // the earlier positions' keys (already turned) and values
        for (int i = 0; i < kEmbd * kCtx; ++i) {
            // Elements 0 to 127 are random and the rest 0. The test relies on those zeros at its
            // end, where a nonzero first element of position kPast shows that the graph wrote
            // there.
            ggml_v1_set_f32_1d(memory_k, i, i < kEmbd * kPast ? rng.uniform(-1, 1) : 0.0f);
            ggml_v1_set_f32_1d(memory_v, i, i < kEmbd * kPast ? rng.uniform(-1, 1) : 0.0f);
        }
    }
};

// The graph of the oldest GPT-J runtime for one layer; returns the logits.
ggml_v1_tensor* build(ggml_v1_context* ctx, ggml_v1_cgraph* gf, const Model& m, const std::vector<int32_t>& tokens) {
    const int N = (int)tokens.size();
    // One row per token, giving [kEmbd, N]. Kept under this name up to the residual sum, which
    // needs the rows before normalisation.
    ggml_v1_tensor* inpL = ggml_v1_get_rows(ctx, m.wte, i32_of(ctx, tokens));

    ggml_v1_tensor* cur = ggml_v1_norm(ctx, inpL);
    // The gain and the bias have kEmbd elements, so repeat spreads them over all N rows before the
    // elementwise operations.
    cur = ggml_v1_add(ctx, ggml_v1_mul(ctx, ggml_v1_repeat(ctx, m.ln_g, cur), cur), ggml_v1_repeat(ctx, m.ln_b, cur));
    // The normalised rows feed the attention and the feed-forward part alike; this layer has no
    // second normalisation between the two.
    ggml_v1_tensor* inpSA = cur;

    ggml_v1_tensor* Qcur = ggml_v1_mul_mat(ctx, m.wq.t, cur);
    ggml_v1_tensor* Kcur = ggml_v1_mul_mat(ctx, m.wk.t, cur);
    ggml_v1_tensor* Vcur = ggml_v1_mul_mat(ctx, m.wv.t, cur);

    // the new keys and values into the memory, first
    const size_t es = ggml_v1_element_size(m.memory_k);
    // Offsets count bytes: with 2-byte elements the view starts at 2 * 64 * 2 = 256, just behind
    // the kPast earlier positions, and spans 3 * 64 = 192 elements.
    ggml_v1_tensor* k = ggml_v1_view_1d(ctx, m.memory_k, N * kEmbd, es * kEmbd * kPast);
    ggml_v1_tensor* v = ggml_v1_view_1d(ctx, m.memory_v, N * kEmbd, es * kEmbd * kPast);
    // The views read further down refer to the memory and not to these copies, so nothing
    // reachable from the logits leads here. Without expanding them into the graph now, the copies
    // would be missing from it and the attention would read stale positions.
    ggml_v1_build_forward_expand(gf, ggml_v1_cpy(ctx, Kcur, k));
    ggml_v1_build_forward_expand(gf, ggml_v1_cpy(ctx, Vcur, v));

    // The copy into a fresh 3-D tensor splits each row into heads. After the turn at positions
    // kPast onwards, the permute swaps heads and tokens: [32, 2, 3] becomes [32, 3, 2], so the
    // product runs per head.
    ggml_v1_tensor* Q = ggml_v1_permute(
        ctx, ggml_v1_rope(ctx, ggml_v1_cpy(ctx, Qcur, ggml_v1_new_tensor_3d(ctx, GGML_V1_TYPE_F32, kHeadDim, kHead, N)),
                          kPast, kRot, 0),
        0, 2, 1, 3);
    // mode 1 turns the new positions of the memory in place
    ggml_v1_tensor* K = ggml_v1_permute(
        ctx,
        ggml_v1_rope(ctx,
                     ggml_v1_reshape_3d(ctx, ggml_v1_view_1d(ctx, m.memory_k, (kPast + N) * kEmbd, 0), kHeadDim, kHead,
                                        kPast + N),
                     kPast, kRot, 1),
        0, 2, 1, 3);
    // [5, 3, 2]: for each head, one row per new token with a score for each of the five remembered
    // positions.
    ggml_v1_tensor* KQ = ggml_v1_mul_mat(ctx, K, Q);
    ggml_v1_tensor* KQ_scaled = ggml_v1_scale(ctx, KQ, ggml_v1_new_f32(ctx, 1.0f / std::sqrt((float)kHeadDim)));
    // With kPast = 2, token t keeps the scores of positions 0 to 2 + t, which is 3, 4 and 5 of the
    // five. The others become minus infinity before the soft-max and so get weight 0.
    ggml_v1_tensor* KQ_soft_max = ggml_v1_soft_max(ctx, ggml_v1_diag_mask_inf(ctx, KQ_scaled, kPast));
    // the values transposed: one row per feature, the positions along it
    ggml_v1_tensor* V_trans = ggml_v1_permute(
        ctx, ggml_v1_reshape_3d(ctx, ggml_v1_view_1d(ctx, m.memory_v, (kPast + N) * kEmbd, 0), kHeadDim, kHead, kPast + N),
        1, 2, 0, 3);
    // The transposed values are [5, 32, 2] and the weights [5, 3, 2], so the product sums over
    // positions and gives [32, 3, 2]. The permute puts the two heads of a token next to each other
    // again.
    ggml_v1_tensor* KQV_merged = ggml_v1_permute(ctx, ggml_v1_mul_mat(ctx, V_trans, KQ_soft_max), 0, 2, 1, 3);
    // The permuted tensor is not contiguous in memory; copying it lays the heads of each token out
    // as one row of kEmbd values.
    cur = ggml_v1_cpy(ctx, KQV_merged, ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, kEmbd, N));
    cur = ggml_v1_mul_mat(ctx, m.wo.t, cur);

    // Starts from the normalised input and not from the attention result: the two branches run
    // side by side and meet in the sum below.
    ggml_v1_tensor* ff = ggml_v1_mul_mat(ctx, m.fc.t, inpSA);
    ff = ggml_v1_gelu(ctx, ggml_v1_add(ctx, ggml_v1_repeat(ctx, m.fc_b, ff), ff));
    ff = ggml_v1_mul_mat(ctx, m.proj.t, ff);
    ff = ggml_v1_add(ctx, ggml_v1_repeat(ctx, m.proj_b, ff), ff);

    // The residual is the embedding row as it was before normalisation.
    inpL = ggml_v1_add(ctx, ggml_v1_add(ctx, cur, ff), inpL);

    cur = ggml_v1_norm(ctx, inpL);
    cur = ggml_v1_add(ctx, ggml_v1_mul(ctx, ggml_v1_repeat(ctx, m.lnf_g, cur), cur), ggml_v1_repeat(ctx, m.lnf_b, cur));
    ggml_v1_tensor* logits = ggml_v1_mul_mat(ctx, m.head.t, cur);
    logits = ggml_v1_add(ctx, ggml_v1_repeat(ctx, m.head_b, logits), logits);
    // Adds whatever the logits reach that is not in the graph yet. The tensor returned holds
    // results only after the graph has been computed.
    ggml_v1_build_forward_expand(gf, logits);
    return logits;
}

// The same layer in double precision: logits[t][vocab].
std::vector<std::vector<double>> reference(const Model& m, const std::vector<int32_t>& tokens) {
    const int N = (int)tokens.size();
    const std::vector<double> ln_g = column(m.ln_g), ln_b = column(m.ln_b), lnf_g = column(m.lnf_g),
                              lnf_b = column(m.lnf_b), fc_b = column(m.fc_b), proj_b = column(m.proj_b),
                              head_b = column(m.head_b);
    // keys and values of every position as the memory holds them
    std::vector<std::vector<double>> K(kPast + N), V(kPast + N);
    // The earlier keys were stored already turned, so they are read as they are and not passed to
    // rotate().
    for (int p = 0; p < kPast; ++p) {
        for (int i = 0; i < kEmbd; ++i) {
            K[p].push_back(ggml_v1_get_f32_1d(m.memory_k, p * kEmbd + i));
            V[p].push_back(ggml_v1_get_f32_1d(m.memory_v, p * kEmbd + i));
        }
    }
    std::vector<std::vector<double>> x(N), a(N), q(N);
    for (int t = 0; t < N; ++t) {
        // Copies the row of this token from the unpacked embedding, so a token must lie in 0 to
        // kVocab - 1.
        x[t].assign(m.wte_values.begin() + (size_t)tokens[t] * kEmbd, m.wte_values.begin() + (size_t)(tokens[t] + 1) * kEmbd);
        a[t] = layer_norm(x[t], ln_g, ln_b);
        q[t] = m.wq.times(a[t]);
        // Position in the whole sequence, not in the batch: the first new token has p = 2, the
        // angle the graph gets from its kPast argument.
        const int p = kPast + t;
        K[p] = m.wk.times(a[t]);
        V[p] = m.wv.times(a[t]);
        for (int h = 0; h < kHead; ++h) {
            // keys turned in the half memory, queries in single precision
            for (int i = 0; i < kHeadDim; ++i) K[p][h * kHeadDim + i] = half(K[p][h * kHeadDim + i]);
            rotate(&K[p][h * kHeadDim], p);
            rotate(&q[t][h * kHeadDim], p);
        }
        // The turned keys go back into F16 memory, hence a second rounding after the one before
        // the turn. The values are never turned and are rounded once.
        for (double& e : K[p]) e = half(e);
        for (double& e : V[p]) e = half(e);
    }

    std::vector<std::vector<double>> logits(N);
    // Computed in float like the factor in the graph, then widened, so both sides scale by the
    // same number.
    const double scale = 1.0f / std::sqrt((float)kHeadDim);
    for (int t = 0; t < N; ++t) {
        std::vector<double> merged(kEmbd, 0.0);
        for (int h = 0; h < kHead; ++h) {
            // Leaving later positions out of the loops equals giving them weight 0. For t = 0
            // three positions take part, for t = 2 all five.
            const int seen = kPast + t + 1; // the mask
            std::vector<double> s(seen);
            double max = -INFINITY, total = 0;
            for (int j = 0; j < seen; ++j) {
                s[j] = 0;
                // The query is halved here because the keys it meets are F16, the same rule
                // times() follows for an F16 matrix.
                for (int i = 0; i < kHeadDim; ++i) s[j] += K[j][h * kHeadDim + i] * half(q[t][h * kHeadDim + i]);
                s[j] *= scale;
                // The maximum is subtracted before the lookup, so the exponents are 0 or below and
                // the largest score is looked up at exactly 0.
                max = std::max(max, s[j]);
            }
            for (int j = 0; j < seen; ++j) {
                // The table is indexed by the bit pattern of the half value. The inner assignment
                // replaces the score by its exponential, and the same value goes into the total.
                total += s[j] = ggml_v1_fp16_to_fp32(ggml_v1_table_exp_f16[ggml_v1_fp32_to_fp16((float)(s[j] - max))]);
            }
            for (int i = 0; i < kHeadDim; ++i) {
                for (int j = 0; j < seen; ++j) merged[h * kHeadDim + i] += s[j] / total * V[j][h * kHeadDim + i];
            }
        }
        const std::vector<double> attn = m.wo.times(merged);
        std::vector<double> hidden = plus(m.fc.times(a[t]), fc_b);
        // Looked up by half bit pattern like the exponential, so the reference shares the table's
        // rounding instead of using the exact function.
        for (double& e : hidden) e = ggml_v1_fp16_to_fp32(ggml_v1_table_gelu_f16[ggml_v1_fp32_to_fp16((float)e)]);
        const std::vector<double> ff = plus(m.proj.times(hidden), proj_b);
        // x[t] is the row before layer_norm, matching the residual in build().
        const std::vector<double> out = plus(plus(attn, ff), x[t]);
        logits[t] = plus(m.head.times(layer_norm(out, lnf_g, lnf_b)), head_b);
    }
    return logits;
}

TEST(V1GptjGraph, OneLayerMatchesTheReference) {
    // Distinct tokens, so a row taken for the wrong token changes the result. Their number must
    // equal kTokens, which the shape check below uses.
    const std::vector<int32_t> tokens = {3, 11, 7};
    for (int n_threads : {1, 4}) {
        SCOPED_TRACE(std::to_string(n_threads) + " threads");
        Context ctx(16 * 1024 * 1024);
        // The seed is the same for both thread counts, and the model is built anew for each
        // because computing the graph changes the memory.
        hostlm_test::Rng rng(31);
        SCOPED_TRACE(rng.seed_text());
        const Model m(ctx, rng);
        const std::vector<std::vector<double>> want = reference(m, tokens);

        // On the heap, because the struct carries fixed arrays for thousands of nodes and leaves.
        std::unique_ptr<ggml_v1_cgraph> gf(new ggml_v1_cgraph());
        // Expanding appends behind the counts it finds, so these have to be 0 before build() runs.
        memset(gf.get(), 0, sizeof(*gf));
        gf->n_threads = n_threads;
        ggml_v1_tensor* logits = build(ctx, gf.get(), m, tokens);
        ggml_v1_graph_compute(ctx, gf.get());

        ASSERT_EQ(logits->ne[0], kVocab);
        ASSERT_EQ(logits->ne[1], kTokens);
        for (int t = 0; t < kTokens; ++t) {
            for (int i = 0; i < kVocab; ++i) {
                const double w = want[t][i];
                // Relative for large logits and absolute near 0: the margin is 0.01 for an
                // expected 0 and 0.05 for an expected 4.
                EXPECT_NEAR(ggml_v1_get_f32_1d(logits, t * kVocab + i), w, 1e-2 * (1 + std::fabs(w)))
                    << "token " << t << " logit " << i;
            }
        }
        // the new keys were written and turned in the memory
        EXPECT_NE(ggml_v1_get_f32_1d(m.memory_k, kPast * kEmbd), 0.0f);
    }
}

} // namespace
