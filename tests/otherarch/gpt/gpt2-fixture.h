// GPT-2 files written with the project's writer, loaded into fresh records
// of each generation, and the GPT-2 oracle's weights taken from a loaded
// current-generation model (F32 or F16).
#pragma once

#include "gptj-fixture.h"

#include "otherarch/gpt/gpt2/gpt2-impl.h"

namespace gpt2_test {

using gptj_test::captured;
using gptj_test::Printed;

// A small model every generation takes: the v1 library wants heads of a
// multiple of 32 values.
inline mkmodel::GptSpec small_spec(int format) {
    mkmodel::GptSpec s;
    s.format  = format;
    s.n_vocab = 96;
    s.n_ctx   = 32;
    s.n_embd  = 64;
    s.n_head  = 2;
    s.n_layer = 2;
    s.seed    = 11;
    return s;
}

// Loads a file into a fresh record of the generation of `format` (200-203)
// and frees its arena afterwards.
struct Loaded {
    int           result = -1;
    Printed       printed;
    gpt_vocab     vocab;
    gpt2_v1_model v1;
    gpt2_v2_model v2;
    gpt2_model    v3;

    Loaded() = default;
    Loaded(const Loaded&) = delete;
    ~Loaded() {
        if (v1.ctx) ggml_v1_free(v1.ctx);
        if (v2.ctx) ggml_v2_free(v2.ctx);
        if (v3.ctx) ggml_free(v3.ctx);
    }

    void load(const std::string& path, int format, int preset_ctx = 32) {
        v1.hparams.n_ctx = v2.hparams.n_ctx = v3.hparams.n_ctx = preset_ctx;
        result = captured(printed, [&] {
            switch (format) {
            case 200: return legacy_gpt2_model_load(path, v1, vocab, FF_GPT2_1);
            case 201:
            case 202: return gpt2_v2_model_load(path, v2, vocab, (FileFormat)format, 0);
            default: return gpt2_model_load(path, v3, vocab, FF_GPT2_4, 0);
            }
        });
    }

    // The last token's logits of `tokens` in batches of `split` (one batch
    // when 0) from position 0.
    std::vector<float> logits(int format, const std::vector<int32_t>& tokens, size_t split = 0,
                              bool use_scratch = false) {
        std::vector<float> out;
        size_t             mem  = 0;
        const size_t       step = split == 0 ? tokens.size() : split;
        for (size_t at = 0; at < tokens.size(); at += step) {
            const std::vector<int32_t> batch(tokens.begin() + (long)at,
                                             tokens.begin() + (long)std::min(tokens.size(), at + step));
            bool ok = false;
            switch (format) {
            case 200: ok = legacy_gpt2_eval(v1, 2, (int)at, batch, out, mem, FF_GPT2_1); break;
            case 201:
            case 202: ok = gpt2_v2_eval(v2, 2, (int)at, batch, out, mem, (FileFormat)format); break;
            default: ok = gpt2_eval(v3, 2, (int)at, batch, out, mem, use_scratch); break;
            }
            EXPECT_TRUE(ok);
        }
        return out;
    }
};

inline arch_test::Vec values(const ggml_tensor* t) {
    arch_test::Vec v((size_t)ggml_nelements(t));
    for (size_t i = 0; i < v.size(); ++i) {
        v[i] = t->type == GGML_TYPE_F16 ? ggml_fp16_to_fp32(((const ggml_fp16_t*)t->data)[i])
                                        : ((const float*)t->data)[i];
    }
    return v;
}

inline arch_test::Gpt2Weights oracle_weights(const gpt2_model& m) {
    arch_test::Gpt2Weights w;
    w.n_vocab = m.hparams.n_vocab;
    w.n_embd  = m.hparams.n_embd;
    w.n_head  = m.hparams.n_head;
    w.n_layer = m.hparams.n_layer;
    w.wte     = values(m.wte);
    w.wpe     = values(m.wpe);
    w.ln_f_g  = values(m.ln_f_g);
    w.ln_f_b  = values(m.ln_f_b);
    w.lm_head = values(m.lm_head);
    for (const gpt2_layer& l : m.layers) {
        w.layers.push_back({values(l.ln_1_g), values(l.ln_1_b), values(l.ln_2_g), values(l.ln_2_b),
                            values(l.c_attn_attn_w), values(l.c_attn_attn_b), values(l.c_attn_proj_w),
                            values(l.c_attn_proj_b), values(l.c_mlp_fc_w), values(l.c_mlp_fc_b),
                            values(l.c_mlp_proj_w), values(l.c_mlp_proj_b)});
    }
    return w;
}

} // namespace gpt2_test
