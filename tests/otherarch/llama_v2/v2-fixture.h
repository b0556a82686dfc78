// Shared by the v2 runtime's tests: legacy files written by the test-model
// writer, contexts that free themselves, and loads and evaluations with
// what they print captured.
#pragma once

#include "llama_v2-impl.h"
#include "legacy-writer.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace v2_test {

// The real model shipped with the sources (GGUF).
inline std::string tiny_model_path() {
    return std::string(HOSTLM_SOURCE_DIR) + "/models/tiny-licenses-f32.gguf";
}

// The README's greedy continuation of [1, 395, 396] by that model.
inline const std::vector<llama_v2_token>& tiny_greedy_ids() {
    static const std::vector<llama_v2_token> ids = {
        13,  365, 372, 429, 265, 369, 409, 289, 348, 285, 277, 432, 441, 443, 449, 325,
        283, 330, 346, 329, 261, 406, 440, 432, 293, 471, 302, 315, 13,  307, 314, 425,
        277, 346, 449, 313, 285, 441, 340, 335, 458, 429, 402, 269, 315, 265, 443, 429};
    return ids;
}

// Writes spec to a file of the folder and returns its path.
inline std::string write_file(const hostlm_test::TempDir& dir, const mkmodel::LlamaFileSpec& spec,
                              const std::string& name = "model.bin") {
    const std::string path = dir.file(name);
    mkmodel::write_llama_file(spec, path);
    return path;
}

// The shipped model in a legacy generation, F32, each KV head repeated for
// its query heads (v2 has no grouped-query attention).
inline std::string write_tiny(const hostlm_test::TempDir& dir, int format) {
    mkmodel::LlamaFileSpec spec;
    spec.format          = format;
    spec.from_gguf       = tiny_model_path();
    spec.repeat_kv_heads = true;
    return write_file(dir, spec, "tiny-" + std::to_string(format) + ".bin");
}

struct ContextFree {
    void operator()(llama_v2_context* ctx) const { llama_v2_free(ctx); }
};
using ContextPtr = std::unique_ptr<llama_v2_context, ContextFree>;

// The defaults with a small context, as most tests want them.
inline llama_v2_context_params small_params(bool use_mmap = true) {
    llama_v2_context_params p = llama_v2_context_default_params();
    p.n_ctx    = 64;
    p.use_mmap = use_mmap;
    return p;
}

struct LoadResult {
    ContextPtr  ctx;
    std::string out; // standard output
    std::string err; // standard error
};

// llama_v2_init_from_file with both streams captured.
inline LoadResult load(const std::string& path, const llama_v2_context_params& params) {
    LoadResult r;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    r.ctx.reset(llama_v2_init_from_file(path.c_str(), params));
    r.err = testing::internal::GetCapturedStderr();
    r.out = testing::internal::GetCapturedStdout();
    return r;
}

inline ContextPtr init(const std::string& path, const llama_v2_context_params& params) {
    return load(path, params).ctx;
}

// Evaluates tokens from n_past with standard error captured into *err.
inline int eval(llama_v2_context* ctx, const std::vector<llama_v2_token>& tokens, int n_past,
                std::string* err = nullptr, int n_threads = 2) {
    testing::internal::CaptureStderr();
    const int rc = llama_v2_eval(ctx, tokens.data(), (int)tokens.size(), n_past, n_threads);
    const std::string text = testing::internal::GetCapturedStderr();
    if (err) *err = text;
    return rc;
}

// The index of the largest of the first n logits.
inline llama_v2_token argmax(const float* logits, int n) {
    int best = 0;
    for (int i = 1; i < n; ++i) {
        if (logits[i] > logits[best]) best = i;
    }
    return best;
}

// Greedy continuation of prompt by n tokens, one evaluation per token.
inline std::vector<llama_v2_token> greedy(llama_v2_context* ctx, const std::vector<llama_v2_token>& prompt, int n) {
    std::vector<llama_v2_token> out;
    if (eval(ctx, prompt, 0) != 0) return out;
    int n_past = (int)prompt.size();
    for (int i = 0; i < n; ++i) {
        const llama_v2_token t = argmax(llama_v2_get_logits(ctx), llama_v2_n_vocab(ctx));
        out.push_back(t);
        if (eval(ctx, {t}, n_past++) != 0) break;
    }
    return out;
}

inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The offset of the first tensor record of a synthetic "ggjt" file (its
// n_dims word): past the header and the vocabulary's scored entries.
inline size_t first_record(const std::string& bytes) {
    auto word = [&](size_t at) {
        uint32_t w;
        memcpy(&w, bytes.data() + at, 4);
        return w;
    };
    size_t at = 8 + 28;
    for (uint32_t i = 0; i < word(8); ++i) at += 4 + word(at) + 4;
    return at;
}

} // namespace v2_test
