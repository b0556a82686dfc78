// Shared by the context, cache and decode tests: contexts that free
// themselves, quiet model and context creation, greedy decoding, and a
// naive forward pass in double precision written from the formulas of the
// LLaMA-form layers (RMS norm, RoPE or ALiBi, grouped-query attention,
// gated SiLU) as the reference for the decode graphs. Like the tensor
// library, it takes SiLU and the soft-max exponentials at half precision
// (their tables map a half input to a half result).
#pragma once

#include "model-fixture.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace context_test {

struct ContextFree {
    void operator()(llama_context* ctx) const { llama_free(ctx); }
};
using ContextPtr = std::unique_ptr<llama_context, ContextFree>;

// Loads without printing progress dots or the metadata summary.
inline model_test::ModelPtr load_model(const std::string& path) {
    return std::move(model_test::load(path, model_test::params_with(true)).model);
}

// A small context: F32 cache unless asked otherwise, fixed seed.
inline llama_context_params small_params(uint32_t n_ctx = 64, bool f16_kv = false) {
    llama_context_params p = llama_context_default_params();
    p.seed            = 1234;
    p.n_ctx           = n_ctx;
    p.n_batch         = n_ctx;
    p.n_threads       = 2;
    p.n_threads_batch = 2;
    p.f16_kv          = f16_kv;
    return p;
}

inline ContextPtr new_context(llama_model* model, const llama_context_params& params,
                              std::string* log = nullptr) {
    llama_test::LogCapture capture;
    ContextPtr ctx(llama_new_context_with_model(model, params));
    if (log != nullptr) *log = capture.all();
    return ctx;
}

// Decodes quietly; returns llama_decode's result.
inline int decode(llama_context* ctx, const llama_batch& batch, std::string* log = nullptr) {
    llama_test::LogCapture capture;
    const int ret = llama_decode(ctx, batch);
    if (log != nullptr) *log = capture.all();
    return ret;
}

inline int argmax(const float* row, int n) {
    return (int)(std::max_element(row, row + n) - row);
}

// A batch of one sequence that owns its arrays.
struct Batch {
    llama_batch batch;

    Batch(int32_t capacity, int32_t n_seq_max = 1) : batch(llama_batch_init(capacity, 0, n_seq_max)) {}
    ~Batch() { llama_batch_free(batch); }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    void add(llama_token token, llama_pos pos, std::vector<llama_seq_id> seqs, bool logits) {
        const int32_t i   = batch.n_tokens++;
        batch.token[i]    = token;
        batch.pos[i]      = pos;
        batch.n_seq_id[i] = (int32_t)seqs.size();
        for (size_t s = 0; s < seqs.size(); ++s) batch.seq_id[i][s] = seqs[s];
        batch.logits[i] = logits ? 1 : 0;
    }
};

// ---------------------------------------------------------------------------
// Reference forward pass

enum class Positions { Rope, Alibi };

struct ReferenceOptions {
    Positions positions = Positions::Rope;
    // The half-precision cache's roundings: queries, keys, values and the
    // attention weights go through F16 on their way into the products.
    bool  f16_cache  = false;
    float freq_base  = 10000.0f;
    float alibi_bias = 8.0f;
};

inline double half_round(double x, bool on) {
    return on ? (double)ggml_fp16_to_fp32(ggml_fp32_to_fp16((float)x)) : x;
}

// SiLU through the library's table: a half input, a half result.
inline double silu_half(double x) {
    const double h = half_round(x, true);
    return half_round(h / (1.0 + std::exp(-h)), true);
}

// The weight tensor as doubles (F32 or F16 files).
inline std::vector<double> weights(const ggml_tensor* t) {
    std::vector<double> w((size_t)ggml_nelements(t));
    for (size_t i = 0; i < w.size(); ++i) {
        w[i] = t->type == GGML_TYPE_F16 ? ggml_fp16_to_fp32(((const ggml_fp16_t*)t->data)[i])
                                        : ((const float*)t->data)[i];
    }
    return w;
}

// y = W x for a weight of ne0 = x.size() columns and ne1 rows.
inline std::vector<double> matvec(const ggml_tensor* w_t, const std::vector<double>& x) {
    const std::vector<double> w = weights(w_t);
    const size_t cols = (size_t)w_t->ne[0], rows = (size_t)w_t->ne[1];
    std::vector<double> y(rows, 0.0);
    for (size_t r = 0; r < rows; ++r) {
        double s = 0.0;
        for (size_t c = 0; c < cols; ++c) s += w[r * cols + c] * x[c];
        y[r] = s;
    }
    return y;
}

inline std::vector<double> rms_norm(const std::vector<double>& x, const ggml_tensor* weight,
                                    double eps) {
    double ss = 0.0;
    for (double v : x) ss += v * v;
    const double scale = 1.0 / std::sqrt(ss / (double)x.size() + eps);
    std::vector<double> y(x.size());
    const std::vector<double> w = weight ? weights(weight) : std::vector<double>(x.size(), 1.0);
    for (size_t i = 0; i < x.size(); ++i) y[i] = x[i] * scale * w[i];
    return y;
}

// Rotates adjacent pairs of each head by pos * base^(-2i/d).
inline void rope(std::vector<double>& x, int n_heads, int head_dim, int pos, double base) {
    for (int h = 0; h < n_heads; ++h) {
        for (int i = 0; i < head_dim / 2; ++i) {
            const double theta = pos * std::pow(base, -2.0 * i / head_dim);
            double& x0 = x[(size_t)h * head_dim + 2 * i];
            double& x1 = x[(size_t)h * head_dim + 2 * i + 1];
            const double a = x0, b = x1;
            x0 = a * std::cos(theta) - b * std::sin(theta);
            x1 = a * std::sin(theta) + b * std::cos(theta);
        }
    }
}

// The ALiBi slope of head k of n_head.
inline double alibi_slope(int k, int n_head, double bias_max) {
    const int n_floor = 1 << (int)std::floor(std::log2(n_head));
    const double m0 = std::pow(2.0, -bias_max / n_floor);
    const double m1 = std::pow(2.0, -(bias_max / 2.0) / n_floor);
    return k < n_floor ? std::pow(m0, k + 1) : std::pow(m1, 2 * (k - n_floor) + 1);
}

// Logits rows (n_vocab each) of tokens at positions 0, 1, ... of one
// sequence, every token attending to itself and the tokens before it.
// last_norm, when given, receives the final-norm output of the last token.
inline std::vector<std::vector<double>> reference_logits(const llama_model& model,
                                                         const std::vector<llama_token>& tokens,
                                                         const ReferenceOptions& opt,
                                                         std::vector<double>* last_norm = nullptr) {
    const llama_hparams& hp = model.hparams;
    const int n_embd = (int)hp.n_embd, n_head = (int)hp.n_head, n_head_kv = (int)hp.n_head_kv;
    const int head_dim = n_embd / n_head;
    const int group    = n_head / n_head_kv;
    const size_t n     = tokens.size();
    const bool f16     = opt.f16_cache;

    const std::vector<double> embd = weights(model.token_embd);
    std::vector<std::vector<double>> x(n);
    for (size_t t = 0; t < n; ++t) {
        x[t].assign(embd.begin() + (size_t)tokens[t] * n_embd,
                    embd.begin() + (size_t)(tokens[t] + 1) * n_embd);
    }

    for (const llama_layer& layer : model.layers) {
        std::vector<std::vector<double>> q(n), k(n), v(n);
        for (size_t t = 0; t < n; ++t) {
            const std::vector<double> h = rms_norm(x[t], layer.attn_norm, hp.f_norm_rms_eps);
            q[t] = matvec(layer.attn_q, h);
            k[t] = matvec(layer.attn_k, h);
            v[t] = matvec(layer.attn_v, h);
            if (opt.positions == Positions::Rope) {
                rope(q[t], n_head, head_dim, (int)t, opt.freq_base);
                rope(k[t], n_head_kv, head_dim, (int)t, opt.freq_base);
            }
            for (double& e : q[t]) e = half_round(e, f16);
            for (double& e : k[t]) e = half_round(e, f16);
            for (double& e : v[t]) e = half_round(e, f16);
        }
        std::vector<std::vector<double>> attn(n, std::vector<double>((size_t)n_embd, 0.0));
        for (size_t t = 0; t < n; ++t) {
            for (int hq = 0; hq < n_head; ++hq) {
                const int hk = hq / group;
                std::vector<double> score(t + 1);
                double max_s = -INFINITY;
                for (size_t s = 0; s <= t; ++s) {
                    double dot = 0.0;
                    for (int e = 0; e < head_dim; ++e) {
                        dot += q[t][(size_t)hq * head_dim + e] * k[s][(size_t)hk * head_dim + e];
                    }
                    score[s] = dot / std::sqrt((double)head_dim);
                    if (opt.positions == Positions::Alibi) {
                        score[s] += (double)s * alibi_slope(hq, n_head, opt.alibi_bias);
                    }
                    max_s = std::max(max_s, score[s]);
                }
                double sum = 0.0;
                for (double& s : score) {
                    s = half_round(std::exp(half_round(s - max_s, true)), true);
                    sum += s;
                }
                for (size_t s = 0; s <= t; ++s) {
                    const double p = half_round(score[s] / sum, f16);
                    for (int e = 0; e < head_dim; ++e) {
                        attn[t][(size_t)hq * head_dim + e] += p * v[s][(size_t)hk * head_dim + e];
                    }
                }
            }
        }
        for (size_t t = 0; t < n; ++t) {
            const std::vector<double> o = matvec(layer.attn_output, attn[t]);
            for (int e = 0; e < n_embd; ++e) x[t][e] += o[e];
            const std::vector<double> h = rms_norm(x[t], layer.ffn_norm, hp.f_norm_rms_eps);
            const std::vector<double> up   = matvec(layer.ffn_up, h);
            std::vector<double>       gate = matvec(layer.ffn_gate, h);
            for (size_t i = 0; i < gate.size(); ++i) gate[i] = silu_half(gate[i]) * up[i];
            const std::vector<double> down = matvec(layer.ffn_down, gate);
            for (int e = 0; e < n_embd; ++e) x[t][e] += down[e];
        }
    }

    std::vector<std::vector<double>> logits(n);
    for (size_t t = 0; t < n; ++t) {
        const std::vector<double> norm = rms_norm(x[t], model.output_norm, hp.f_norm_rms_eps);
        logits[t] = matvec(model.output, norm);
        if (last_norm != nullptr && t + 1 == n) *last_norm = norm;
    }
    return logits;
}

// Largest |got - ref| over a row, relative to the row's largest |ref|.
inline double relative_error(const float* got, const std::vector<double>& ref) {
    double max_ref = 0.0, max_diff = 0.0;
    for (size_t i = 0; i < ref.size(); ++i) {
        max_ref  = std::max(max_ref, std::fabs(ref[i]));
        max_diff = std::max(max_diff, std::fabs((double)got[i] - ref[i]));
    }
    return max_diff / std::max(max_ref, 1e-30);
}

// The tables' inputs, computed in float by the library and in double here,
// can fall on either side of a half-way point: the two then differ by one
// half step (2^-11) there, which moves the rows after it by up to about
// 2e-4. Such steps are rare, so the rows' mean error stays near the float
// rounding of the products; faults of the graph (a wrong stride, head,
// mask, position or norm) move every row by 1e-2 or more.
const double k_row_tolerance  = 1e-3;
const double k_mean_tolerance = 1e-4;

// Every row of the context's logits (one per token) against the reference.
inline void expect_rows_match(llama_context* ctx, const std::vector<std::vector<double>>& ref) {
    double sum = 0.0;
    for (size_t t = 0; t < ref.size(); ++t) {
        const double err = relative_error(llama_get_logits_ith(ctx, (int32_t)t), ref[t]);
        EXPECT_LT(err, k_row_tolerance) << "row " << t;
        sum += err;
    }
    EXPECT_LT(sum / (double)ref.size(), k_mean_tolerance);
}

} // namespace context_test
