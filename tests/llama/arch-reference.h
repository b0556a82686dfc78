// Naive forward passes in double precision, written from the formulas: the
// fused-projection architectures (Falcon, StarCoder, Bloom, MPT, Persimmon): layer norms, GELU or squared relu, NeoX RoPE over whole or
// half heads, learned positions, ALiBi, the clamp. Like the tensor library
// it takes GELU and the soft-max exponentials through half precision (a half
// input, a half result), so only the tables' rounding is shared. And RWKV:
// token shift, time mixing with its weighted key-value recurrence, channel
// mixing with the squared relu, over a recurrent state.
#pragma once

#include "context-fixture.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace arch_test {

using context_test::half_round;
using context_test::matvec;
using context_test::weights;

using Vec = std::vector<double>;

// The library's GELU table entry for x: the tanh form in float at the half
// input, rounded to half.
inline double gelu_half(double x) {
    const float h     = ggml_fp16_to_fp32(ggml_fp32_to_fp16((float)x));
    const float inner = fmaf(h * h, 0.044715f, 1.0f);
    const float g     = 0.5f * h * (1.0f + tanhf(0.7978846f * h * inner));
    return ggml_fp16_to_fp32(ggml_fp32_to_fp16(g));
}

// Zero mean and unit variance over x[from, from + n), then weight and bias
// (each optional, n values).
inline void layer_norm(Vec& x, size_t from, size_t n, const ggml_tensor* weight,
                       const ggml_tensor* bias, double eps) {
    double mean = 0.0;
    for (size_t i = 0; i < n; ++i) mean += x[from + i];
    mean /= (double)n;
    double var = 0.0;
    for (size_t i = 0; i < n; ++i) var += (x[from + i] - mean) * (x[from + i] - mean);
    var /= (double)n;
    const double scale = 1.0 / std::sqrt(var + eps);
    const Vec w = weight ? weights(weight) : Vec(n, 1.0);
    const Vec b = bias ? weights(bias) : Vec(n, 0.0);
    for (size_t i = 0; i < n; ++i) x[from + i] = (x[from + i] - mean) * scale * w[i] + b[i];
}

inline Vec layer_norm(Vec x, const ggml_tensor* weight, const ggml_tensor* bias, double eps) {
    layer_norm(x, 0, x.size(), weight, bias, eps);
    return x;
}

inline Vec add(Vec a, const Vec& b) {
    for (size_t i = 0; i < a.size(); ++i) a[i] += b[i];
    return a;
}

inline Vec plus_bias(Vec a, const ggml_tensor* bias) {
    return bias ? add(std::move(a), weights(bias)) : a;
}

// NeoX rotation of x[from, from + n_dims): value i pairs with i + n_dims/2,
// at the angle pos * base^(-2i/n_dims).
inline void rope_neox(Vec& x, size_t from, int n_dims, int pos, double base) {
    const int half = n_dims / 2;
    for (int i = 0; i < half; ++i) {
        const double theta = pos * std::pow(base, -2.0 * i / n_dims);
        double& x0 = x[from + i];
        double& x1 = x[from + i + half];
        const double a = x0, b = x1;
        x0 = a * std::cos(theta) - b * std::sin(theta);
        x1 = a * std::sin(theta) + b * std::cos(theta);
    }
}

// Causal attention of every token over itself and the tokens before it,
// query head h reading key head h / (n_head / n_head_kv). The keys sit in
// cache cells 0, 1, ... in token order; ALiBi (bias > 0) adds the cell index
// times the head's slope. f16_cache: the weights are rounded to half on
// their way into the product with the values.
inline std::vector<Vec> attention(const std::vector<Vec>& q, const std::vector<Vec>& k,
                                  const std::vector<Vec>& v, int n_head, int n_head_kv,
                                  int head_dim, double alibi_bias, bool f16_cache) {
    const size_t n     = q.size();
    const int    group = n_head / n_head_kv;
    std::vector<Vec> out(n, Vec((size_t)n_head * head_dim, 0.0));
    for (size_t t = 0; t < n; ++t) {
        for (int hq = 0; hq < n_head; ++hq) {
            const int hk = hq / group;
            Vec score(t + 1);
            double max_s = -INFINITY;
            for (size_t s = 0; s <= t; ++s) {
                double dot = 0.0;
                for (int e = 0; e < head_dim; ++e) {
                    dot += q[t][(size_t)hq * head_dim + e] * k[s][(size_t)hk * head_dim + e];
                }
                score[s] = dot / std::sqrt((double)head_dim);
                if (alibi_bias > 0.0) {
                    score[s] += (double)s * context_test::alibi_slope(hq, n_head, alibi_bias);
                }
                max_s = std::max(max_s, score[s]);
            }
            double sum = 0.0;
            for (double& s : score) {
                s = half_round(std::exp(half_round(s - max_s, true)), true);
                sum += s;
            }
            for (size_t s = 0; s <= t; ++s) {
                const double p = half_round(score[s] / sum, f16_cache);
                for (int e = 0; e < head_dim; ++e) {
                    out[t][(size_t)hq * head_dim + e] += p * v[s][(size_t)hk * head_dim + e];
                }
            }
        }
    }
    return out;
}

// Logits rows (n_vocab each) of tokens at positions pos_0, pos_0 + 1, ... of
// one sequence in a fresh cache, for a model of the five architectures.
// f16_cache: the half-precision cache's roundings, of the queries, keys and
// values and of the attention weights on their way into the products.
inline std::vector<Vec> reference_logits(const llama_model& model,
                                         const std::vector<llama_token>& tokens, int pos_0 = 0,
                                         bool f16_cache = false) {
    const double freq_base = 10000.0;
    const llama_hparams& hp = model.hparams;
    const int n_embd = (int)hp.n_embd, n_head = (int)hp.n_head, n_head_kv = (int)hp.n_head_kv;
    const int d     = n_embd / n_head;
    const int n_gqa = d * n_head_kv;
    const double eps = hp.f_norm_eps;
    const size_t n   = tokens.size();
    const llm_arch arch = model.arch;

    const Vec embd = weights(model.token_embd);
    std::vector<Vec> x(n);
    for (size_t t = 0; t < n; ++t) {
        x[t].assign(embd.begin() + (size_t)tokens[t] * n_embd,
                    embd.begin() + (size_t)(tokens[t] + 1) * n_embd);
        if (arch == LLM_ARCH_STARCODER) {
            const Vec table = weights(model.position_embd);
            const int p = pos_0 + (int)t;
            for (int e = 0; e < n_embd; ++e) x[t][e] += table[(size_t)p * n_embd + e];
        }
        if (arch == LLM_ARCH_BLOOM) {
            x[t] = layer_norm(x[t], model.token_embd_norm, model.token_embd_norm_b, eps);
        }
    }

    double alibi = -1.0;
    if (arch == LLM_ARCH_BLOOM) alibi = 8.0;
    if (arch == LLM_ARCH_MPT) alibi = hp.f_max_alibi_bias;

    for (const llama_layer& layer : model.layers) {
        std::vector<Vec> q(n), k(n), v(n), ffn_in(n);
        for (size_t t = 0; t < n; ++t) {
            const int pos = pos_0 + (int)t;
            const Vec a = layer_norm(x[t], layer.attn_norm, layer.attn_norm_b, eps);
            ffn_in[t]   = a;
            Vec proj_in = a;
            if (layer.attn_norm_2 != nullptr) {
                proj_in = layer_norm(x[t], layer.attn_norm_2, layer.attn_norm_2_b, eps);
            }
            Vec qkv = plus_bias(matvec(layer.attn_qkv, proj_in), layer.attn_qkv_b);
            if (arch == LLM_ARCH_MPT && hp.f_clamp_kqv > 0.0f) {
                for (double& e : qkv) e = std::min<double>(std::max<double>(e, -hp.f_clamp_kqv), hp.f_clamp_kqv);
            }

            if (arch == LLM_ARCH_PERSIMMON) {
                // per head: its query, key and value; the query and key
                // normalised per head, then their first halves rotated
                q[t].assign((size_t)n_embd, 0.0);
                k[t].assign((size_t)n_embd, 0.0);
                v[t].assign((size_t)n_embd, 0.0);
                for (int h = 0; h < n_head; ++h) {
                    for (int e = 0; e < d; ++e) {
                        q[t][(size_t)h * d + e] = qkv[(size_t)h * 3 * d + e];
                        k[t][(size_t)h * d + e] = qkv[(size_t)h * 3 * d + d + e];
                        v[t][(size_t)h * d + e] = qkv[(size_t)h * 3 * d + 2 * d + e];
                    }
                    layer_norm(q[t], (size_t)h * d, (size_t)d, layer.attn_q_norm,
                               layer.attn_q_norm_b, eps);
                    layer_norm(k[t], (size_t)h * d, (size_t)d, layer.attn_k_norm,
                               layer.attn_k_norm_b, eps);
                    rope_neox(q[t], (size_t)h * d, d / 2, pos, freq_base);
                    rope_neox(k[t], (size_t)h * d, d / 2, pos, freq_base);
                }
                continue;
            }

            q[t].assign(qkv.begin(), qkv.begin() + n_embd);
            k[t].assign(qkv.begin() + n_embd, qkv.begin() + n_embd + n_gqa);
            v[t].assign(qkv.begin() + n_embd + n_gqa, qkv.begin() + n_embd + 2 * n_gqa);
            if (arch == LLM_ARCH_FALCON) {
                for (int h = 0; h < n_head; ++h) rope_neox(q[t], (size_t)h * d, d, pos, freq_base);
                for (int h = 0; h < n_head_kv; ++h) rope_neox(k[t], (size_t)h * d, d, pos, freq_base);
            }
        }

        for (size_t t = 0; t < n; ++t) {
            for (Vec* part : {&q[t], &k[t], &v[t]}) {
                for (double& e : *part) e = half_round(e, f16_cache);
            }
        }
        const std::vector<Vec> attn = attention(q, k, v, n_head, n_head_kv, d, alibi, f16_cache);

        for (size_t t = 0; t < n; ++t) {
            const Vec o = plus_bias(matvec(layer.attn_output, attn[t]), layer.attn_output_b);
            if (arch == LLM_ARCH_FALCON) {
                // the feed-forward network beside attention, from the first norm
                Vec up = matvec(layer.ffn_up, ffn_in[t]);
                for (double& e : up) e = gelu_half(e);
                x[t] = add(add(matvec(layer.ffn_down, up), o), x[t]);
                continue;
            }
            const Vec x1 = add(o, x[t]);
            const Vec h  = layer_norm(x1, layer.ffn_norm, layer.ffn_norm_b, eps);
            Vec up = plus_bias(matvec(layer.ffn_up, h), layer.ffn_up_b);
            for (double& e : up) {
                if (arch == LLM_ARCH_PERSIMMON) {
                    e = e > 0.0 ? e * e : 0.0;
                } else {
                    e = gelu_half(e);
                }
            }
            x[t] = add(plus_bias(matvec(layer.ffn_down, up), layer.ffn_down_b), x1);
        }
    }

    std::vector<Vec> logits(n);
    for (size_t t = 0; t < n; ++t) {
        logits[t] = matvec(model.output, layer_norm(x[t], model.output_norm, model.output_norm_b, eps));
    }
    return logits;
}

// ---------------------------------------------------------------------------
// RWKV

// A tensor of the model by its file name ("emb.weight", "blocks.0.ln1.weight").
using RwkvTensors = std::function<const ggml_tensor*(const std::string&)>;

// The logits row after each token of a sequence, from a fresh state (aa, bb
// zero, pp the most negative exponent) of n_layer layers.
inline std::vector<Vec> rwkv_reference_logits(const RwkvTensors& tensor, int n_layer,
                                              const std::vector<int>& tokens) {
    const double eps = 1e-5;
    auto w = [&](const std::string& name) { return weights(tensor(name)); };
    auto ln = [&](const Vec& x, const std::string& prefix) {
        return layer_norm(x, tensor(prefix + ".weight"), tensor(prefix + ".bias"), eps);
    };
    auto mix = [](const Vec& x, const Vec& prev, const Vec& m) {
        Vec out(x.size());
        for (size_t i = 0; i < x.size(); ++i) out[i] = x[i] * m[i] + prev[i] * (1.0 - m[i]);
        return out;
    };
    auto sigmoid = [](Vec v) {
        for (double& e : v) e = 1.0 / (1.0 + std::exp(-e));
        return v;
    };

    const ggml_tensor* emb = tensor("emb.weight");
    const size_t       E   = (size_t)emb->ne[0];
    const Vec          embd = weights(emb);
    struct State {
        Vec ffn_xx, att_xx, aa, bb, pp;
    };
    std::vector<State> state((size_t)n_layer);
    for (State& s : state) {
        s.ffn_xx.assign(E, 0.0);
        s.att_xx.assign(E, 0.0);
        s.aa.assign(E, 0.0);
        s.bb.assign(E, 0.0);
        s.pp.assign(E, -1e30);
    }

    std::vector<Vec> out;
    for (int token : tokens) {
        Vec x(embd.begin() + (size_t)token * E, embd.begin() + (size_t)(token + 1) * E);
        x = ln(x, "blocks.0.ln0");
        for (int l = 0; l < n_layer; ++l) {
            const std::string p = "blocks." + std::to_string(l) + ".";
            State&            s = state[(size_t)l];

            // time mixing
            const Vec xa = ln(x, p + "ln1");
            const Vec r  = sigmoid(matvec(tensor(p + "att.receptance.weight"), mix(xa, s.att_xx, w(p + "att.time_mix_r"))));
            const Vec k  = matvec(tensor(p + "att.key.weight"), mix(xa, s.att_xx, w(p + "att.time_mix_k")));
            const Vec v  = matvec(tensor(p + "att.value.weight"), mix(xa, s.att_xx, w(p + "att.time_mix_v")));
            s.att_xx     = xa;
            const Vec first = w(p + "att.time_first"), decay = w(p + "att.time_decay");
            Vec       rwkv(E);
            for (size_t i = 0; i < E; ++i) {
                double ww = first[i] + k[i];
                double q  = std::max(s.pp[i], ww);
                double e1 = std::exp(s.pp[i] - q), e2 = std::exp(ww - q);
                rwkv[i]   = r[i] * (e1 * s.aa[i] + e2 * v[i]) / (e1 * s.bb[i] + e2);
                ww        = s.pp[i] + decay[i];
                q         = std::max(ww, k[i]);
                e1        = std::exp(ww - q);
                e2        = std::exp(k[i] - q);
                s.aa[i]   = e1 * s.aa[i] + e2 * v[i];
                s.bb[i]   = e1 * s.bb[i] + e2;
                s.pp[i]   = q;
            }
            x = add(x, matvec(tensor(p + "att.output.weight"), rwkv));

            // channel mixing
            const Vec xf = ln(x, p + "ln2");
            const Vec fr = sigmoid(matvec(tensor(p + "ffn.receptance.weight"), mix(xf, s.ffn_xx, w(p + "ffn.time_mix_r"))));
            Vec       fk = matvec(tensor(p + "ffn.key.weight"), mix(xf, s.ffn_xx, w(p + "ffn.time_mix_k")));
            s.ffn_xx     = xf;
            for (double& e : fk) e = e > 0.0 ? e * e : 0.0;
            const Vec fv = matvec(tensor(p + "ffn.value.weight"), fk);
            for (size_t i = 0; i < E; ++i) x[i] += fr[i] * fv[i];
        }
        out.push_back(matvec(tensor("head.weight"), ln(x, "ln_out")));
    }
    return out;
}

} // namespace arch_test

namespace arch_test {

// GPT-J from its formulas: one layer norm per layer feeding attention and
// the feed-forward network side by side, both added to the layer's input;
// rotary embedding over the first n_rot values of each head, adjacent values
// paired. Matrices are row-major, a row per output. f16_cache: the keys,
// values, queries and attention weights take the half-precision cache's
// roundings, as the tensor library's products with an F16 cache do.
struct GptjWeights {
    int n_vocab = 0, n_embd = 0, n_head = 0, n_layer = 0, n_rot = 0;
    Vec wte, ln_f_g, ln_f_b, lmh_g, lmh_b;
    struct Layer {
        Vec ln_1_g, ln_1_b, q, k, v, out, fc_in, fc_in_b, fc_out, fc_out_b;
    };
    std::vector<Layer> layers;
};

// y = W x for W of `rows` rows of x.size() values.
inline Vec mat_vec(const Vec& w, size_t rows, const Vec& x) {
    Vec y(rows, 0.0);
    for (size_t r = 0; r < rows; ++r) {
        double s = 0.0;
        for (size_t c = 0; c < x.size(); ++c) s += w[r * x.size() + c] * x[c];
        y[r] = s;
    }
    return y;
}

inline Vec layer_norm(Vec x, const Vec& g, const Vec& b, double eps) {
    double mean = 0.0, var = 0.0;
    for (double e : x) mean += e;
    mean /= (double)x.size();
    for (double e : x) var += (e - mean) * (e - mean);
    var /= (double)x.size();
    const double scale = 1.0 / std::sqrt(var + eps);
    for (size_t i = 0; i < x.size(); ++i) x[i] = (x[i] - mean) * scale * g[i] + b[i];
    return x;
}

// Adjacent pairs (2i, 2i + 1) of x[from, from + n_dims) at the angle
// pos · scale · base^(-2i/n_dims).
inline void rope_adjacent(Vec& x, size_t from, int n_dims, int pos, double base, double scale) {
    for (int i = 0; i < n_dims / 2; ++i) {
        const double theta = pos * scale * std::pow(base, -2.0 * i / n_dims);
        double& x0 = x[from + 2 * (size_t)i];
        double& x1 = x[from + 2 * (size_t)i + 1];
        const double a = x0, b = x1;
        x0 = a * std::cos(theta) - b * std::sin(theta);
        x1 = a * std::sin(theta) + b * std::cos(theta);
    }
}

// Logits rows of tokens at positions 0, 1, ... of a fresh cache.
inline std::vector<Vec> gptj_reference_logits(const GptjWeights& w, const std::vector<int>& tokens,
                                              bool f16_cache = true, double freq_base = 10000.0,
                                              double freq_scale = 1.0) {
    const size_t E = (size_t)w.n_embd, n = tokens.size();
    const int    d = w.n_embd / w.n_head;
    const double eps = 1e-5;
    std::vector<Vec> x(n);
    for (size_t t = 0; t < n; ++t) {
        x[t].assign(w.wte.begin() + (long)((size_t)tokens[t] * E),
                    w.wte.begin() + (long)((size_t)(tokens[t] + 1) * E));
    }
    for (const GptjWeights::Layer& l : w.layers) {
        std::vector<Vec> h(n), q(n), k(n), v(n);
        for (size_t t = 0; t < n; ++t) {
            h[t] = layer_norm(x[t], l.ln_1_g, l.ln_1_b, eps);
            q[t] = mat_vec(l.q, E, h[t]);
            k[t] = mat_vec(l.k, E, h[t]);
            v[t] = mat_vec(l.v, E, h[t]);
            for (int hd = 0; hd < w.n_head; ++hd) {
                rope_adjacent(q[t], (size_t)hd * d, w.n_rot, (int)t, freq_base, freq_scale);
                rope_adjacent(k[t], (size_t)hd * d, w.n_rot, (int)t, freq_base, freq_scale);
            }
            for (Vec* part : {&q[t], &k[t], &v[t]}) {
                for (double& e : *part) e = half_round(e, f16_cache);
            }
        }
        const std::vector<Vec> attn = attention(q, k, v, w.n_head, w.n_head, d, -1.0, f16_cache);
        for (size_t t = 0; t < n; ++t) {
            const Vec a = mat_vec(l.out, E, attn[t]);
            Vec up = add(mat_vec(l.fc_in, 4 * E, h[t]), l.fc_in_b);
            for (double& e : up) e = gelu_half(e);
            const Vec f = add(mat_vec(l.fc_out, E, up), l.fc_out_b);
            x[t] = add(add(f, a), x[t]);
        }
    }
    std::vector<Vec> logits(n);
    for (size_t t = 0; t < n; ++t) {
        logits[t] = add(mat_vec(w.lmh_g, (size_t)w.n_vocab, layer_norm(x[t], w.ln_f_g, w.ln_f_b, eps)),
                        w.lmh_b);
    }
    return logits;
}

// GPT-2 from its formulas: learned positions added to the token rows; per
// layer a normed fused projection into queries, keys and values, attention
// and its projection added to the layer's input, then a second norm feeding
// the feed-forward network, added in turn. Matrices are row-major, a row
// per output (the fused one 3 n_embd rows: queries, keys, values).
struct Gpt2Weights {
    int n_vocab = 0, n_embd = 0, n_head = 0, n_layer = 0;
    Vec wte, wpe, ln_f_g, ln_f_b, lm_head;
    struct Layer {
        Vec ln_1_g, ln_1_b, ln_2_g, ln_2_b, attn, attn_b, proj, proj_b, fc, fc_b, fc_proj, fc_proj_b;
    };
    std::vector<Layer> layers;
};

// Logits rows of tokens at positions 0, 1, ... of a fresh cache.
inline std::vector<Vec> gpt2_reference_logits(const Gpt2Weights& w, const std::vector<int>& tokens,
                                              bool f16_cache = true) {
    const size_t E = (size_t)w.n_embd, n = tokens.size();
    const int    d = w.n_embd / w.n_head;
    const double eps = 1e-5;
    std::vector<Vec> x(n);
    for (size_t t = 0; t < n; ++t) {
        x[t].resize(E);
        for (size_t i = 0; i < E; ++i) x[t][i] = w.wte[(size_t)tokens[t] * E + i] + w.wpe[t * E + i];
    }
    for (const Gpt2Weights::Layer& l : w.layers) {
        std::vector<Vec> q(n), k(n), v(n);
        for (size_t t = 0; t < n; ++t) {
            const Vec qkv = add(mat_vec(l.attn, 3 * E, layer_norm(x[t], l.ln_1_g, l.ln_1_b, eps)), l.attn_b);
            q[t].assign(qkv.begin(), qkv.begin() + (long)E);
            k[t].assign(qkv.begin() + (long)E, qkv.begin() + (long)(2 * E));
            v[t].assign(qkv.begin() + (long)(2 * E), qkv.end());
            for (Vec* part : {&q[t], &k[t], &v[t]}) {
                for (double& e : *part) e = half_round(e, f16_cache);
            }
        }
        const std::vector<Vec> attn = attention(q, k, v, w.n_head, w.n_head, d, -1.0, f16_cache);
        for (size_t t = 0; t < n; ++t) {
            const Vec ff_in = add(add(mat_vec(l.proj, E, attn[t]), l.proj_b), x[t]);
            Vec up = add(mat_vec(l.fc, 4 * E, layer_norm(ff_in, l.ln_2_g, l.ln_2_b, eps)), l.fc_b);
            for (double& e : up) e = gelu_half(e);
            x[t] = add(add(mat_vec(l.fc_proj, E, up), l.fc_proj_b), ff_in);
        }
    }
    std::vector<Vec> logits(n);
    for (size_t t = 0; t < n; ++t) {
        logits[t] = mat_vec(w.lm_head, (size_t)w.n_vocab, layer_norm(x[t], w.ln_f_g, w.ln_f_b, eps));
    }
    return logits;
}

// GPT-NeoX from its formulas: per layer a normed fused projection whose
// values come head by head (d queries, d keys, d values), NeoX rotation of
// the first n_rot values of each head's queries and keys, attention and its
// dense projection; then either the parallel residual x + attn + ff(x) or
// the sequential one y = x + attn, y + ff(y), where ff norms its input
// before the GELU network. Matrices are row-major, a row per output.
struct NeoxWeights {
    int  n_vocab = 0, n_embd = 0, n_head = 0, n_layer = 0, n_rot = 0;
    bool par_res = true;
    Vec  embed_in, embed_out, final_g, final_b;
    struct Layer {
        Vec in_g, in_b, qkv, qkv_b, dense, dense_b, post_g, post_b, up, up_b, down, down_b;
    };
    std::vector<Layer> layers;
};

// Logits rows of tokens at positions 0, 1, ... of a fresh cache.
inline std::vector<Vec> neox_reference_logits(const NeoxWeights& w, const std::vector<int>& tokens,
                                              bool f16_cache = true, double freq_base = 10000.0) {
    const size_t E = (size_t)w.n_embd, n = tokens.size();
    const size_t d = E / (size_t)w.n_head;
    const double eps = 1e-5;
    std::vector<Vec> x(n);
    for (size_t t = 0; t < n; ++t) {
        x[t].assign(w.embed_in.begin() + (long)((size_t)tokens[t] * E),
                    w.embed_in.begin() + (long)((size_t)(tokens[t] + 1) * E));
    }
    for (const NeoxWeights::Layer& l : w.layers) {
        auto ff = [&](const Vec& in) {
            Vec up = add(mat_vec(l.up, 4 * E, layer_norm(in, l.post_g, l.post_b, eps)), l.up_b);
            for (double& e : up) e = gelu_half(e);
            return add(mat_vec(l.down, E, up), l.down_b);
        };
        std::vector<Vec> q(n, Vec(E)), k(n, Vec(E)), v(n, Vec(E));
        for (size_t t = 0; t < n; ++t) {
            const Vec qkv = add(mat_vec(l.qkv, 3 * E, layer_norm(x[t], l.in_g, l.in_b, eps)), l.qkv_b);
            for (size_t h = 0; h < (size_t)w.n_head; ++h) {
                for (size_t i = 0; i < d; ++i) {
                    q[t][h * d + i] = qkv[h * 3 * d + i];
                    k[t][h * d + i] = qkv[h * 3 * d + d + i];
                    v[t][h * d + i] = qkv[h * 3 * d + 2 * d + i];
                }
                rope_neox(q[t], h * d, w.n_rot, (int)t, freq_base);
                rope_neox(k[t], h * d, w.n_rot, (int)t, freq_base);
            }
            for (Vec* part : {&q[t], &k[t], &v[t]}) {
                for (double& e : *part) e = half_round(e, f16_cache);
            }
        }
        const std::vector<Vec> attn = attention(q, k, v, w.n_head, w.n_head, (int)d, -1.0, f16_cache);
        for (size_t t = 0; t < n; ++t) {
            const Vec a = add(mat_vec(l.dense, E, attn[t]), l.dense_b);
            if (w.par_res) {
                x[t] = add(add(ff(x[t]), a), x[t]);
            } else {
                const Vec y = add(a, x[t]);
                x[t] = add(ff(y), y);
            }
        }
    }
    std::vector<Vec> logits(n);
    for (size_t t = 0; t < n; ++t) {
        logits[t] = mat_vec(w.embed_out, (size_t)w.n_vocab, layer_norm(x[t], w.final_g, w.final_b, eps));
    }
    return logits;
}

// MPT from its formulas: no positions but ALiBi biases on the scores, norms
// with gains only and no biases anywhere, the fused projection clamped to
// [-clip_qkv, clip_qkv] when clip_qkv > 0, the token rows as output matrix.
struct MptWeights {
    int    n_vocab = 0, n_embd = 0, n_head = 0;
    double alibi_bias_max = 8.0, clip_qkv = 0.0;
    Vec    wte, norm_f;
    struct Layer {
        Vec norm_1, wqkv, out, norm_2, up, down;
    };
    std::vector<Layer> layers;
};

// Logits rows of tokens at positions 0, 1, ... of a fresh cache.
inline std::vector<Vec> mpt_reference_logits(const MptWeights& w, const std::vector<int>& tokens,
                                             bool f16_cache = true) {
    const size_t E = (size_t)w.n_embd, n = tokens.size();
    const int    d = w.n_embd / w.n_head;
    const double eps = 1e-5;
    const Vec    no_bias(E, 0.0);
    std::vector<Vec> x(n);
    for (size_t t = 0; t < n; ++t) {
        x[t].assign(w.wte.begin() + (long)((size_t)tokens[t] * E), w.wte.begin() + (long)((size_t)(tokens[t] + 1) * E));
    }
    for (const MptWeights::Layer& l : w.layers) {
        std::vector<Vec> q(n), k(n), v(n);
        for (size_t t = 0; t < n; ++t) {
            Vec qkv = mat_vec(l.wqkv, 3 * E, layer_norm(x[t], l.norm_1, no_bias, eps));
            if (w.clip_qkv > 0.0) {
                for (double& e : qkv) e = std::min(std::max(e, -w.clip_qkv), w.clip_qkv);
            }
            q[t].assign(qkv.begin(), qkv.begin() + (long)E);
            k[t].assign(qkv.begin() + (long)E, qkv.begin() + (long)(2 * E));
            v[t].assign(qkv.begin() + (long)(2 * E), qkv.end());
            for (Vec* part : {&q[t], &k[t], &v[t]}) {
                for (double& e : *part) e = half_round(e, f16_cache);
            }
        }
        const std::vector<Vec> attn = attention(q, k, v, w.n_head, w.n_head, d, w.alibi_bias_max, f16_cache);
        for (size_t t = 0; t < n; ++t) {
            x[t] = add(x[t], mat_vec(l.out, E, attn[t]));
            Vec up = mat_vec(l.up, 4 * E, layer_norm(x[t], l.norm_2, no_bias, eps));
            for (double& e : up) e = gelu_half(e);
            x[t] = add(x[t], mat_vec(l.down, E, up));
        }
    }
    std::vector<Vec> logits(n);
    for (size_t t = 0; t < n; ++t) {
        logits[t] = mat_vec(w.wte, (size_t)w.n_vocab, layer_norm(x[t], w.norm_f, no_bias, eps));
    }
    return logits;
}

} // namespace arch_test
