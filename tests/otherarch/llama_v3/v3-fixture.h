// Shared by the v3 runtime's tests: legacy files written by the test-model
// writer, a capture of the v3 logger, handles that free themselves, and a
// load through the exported entry with its error message picked out.
#pragma once

#include "llama_v3-impl.h"
#include "legacy-writer.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace v3_test {

// The real model shipped with the sources (GGUF).
inline std::string tiny_model_path() {
    return std::string(HOSTLM_SOURCE_DIR) + "/models/tiny-licenses-f32.gguf";
}

// The README's greedy continuation of [1, 395, 396] by that model.
inline const std::vector<llama_v3_token>& tiny_greedy_ids() {
    static const std::vector<llama_v3_token> ids = {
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

// The shipped model as a "ggjt" v3 F32 file, its KV heads kept (n_gqa 2
// reads them) or repeated for their query heads.
inline std::string write_tiny(const hostlm_test::TempDir& dir, bool repeat_kv_heads = false) {
    mkmodel::LlamaFileSpec spec;
    spec.from_gguf       = tiny_model_path();
    spec.repeat_kv_heads = repeat_kv_heads;
    return write_file(dir, spec, repeat_kv_heads ? "tiny-repeated.bin" : "tiny.bin");
}

// Collects every message of the v3 logger while it lives.
class LogCapture {
public:
    LogCapture() { llama_v3_log_set(&LogCapture::collect, this); }
    ~LogCapture() { llama_v3_log_set(nullptr, nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::pair<llama_v3_log_level, std::string>> messages;

    std::string all() const {
        std::string text;
        for (const auto& m : messages) text += m.second;
        return text;
    }

private:
    static void collect(llama_v3_log_level level, const char* text, void* user_data) {
        static_cast<LogCapture*>(user_data)->messages.push_back({level, text});
    }
};

struct ModelFree {
    void operator()(llama_v3_model* model) const { llama_v3_free_model(model); }
};
struct ContextFree {
    void operator()(llama_v3_context* ctx) const { llama_v3_free(ctx); }
};
using ModelPtr   = std::unique_ptr<llama_v3_model, ModelFree>;
using ContextPtr = std::unique_ptr<llama_v3_context, ContextFree>;

// The defaults with a small context, as most tests want them.
inline llama_v3_context_params small_params(bool use_mmap = true) {
    llama_v3_context_params p = llama_v3_context_default_params();
    p.n_ctx    = 64;
    p.use_mmap = use_mmap;
    return p;
}

// The trained model's own settings: two query heads per KV head, its RMS epsilon.
inline llama_v3_context_params tiny_params(bool use_mmap = true) {
    llama_v3_context_params p = small_params(use_mmap);
    p.n_gqa        = 2;
    p.rms_norm_eps = 1e-5f;
    return p;
}

struct LoadResult {
    ModelPtr    model;
    std::string log;
    std::string error; // the text of "error loading model: %s\n", or empty
};

// Loads through llama_v3_load_model_from_file with the log captured.
inline LoadResult load(const std::string& path, const llama_v3_context_params& params) {
    LoadResult r;
    LogCapture log;
    r.model.reset(llama_v3_load_model_from_file(path.c_str(), params));
    r.log = log.all();
    const std::string prefix = "error loading model: ";
    const size_t at = r.log.find(prefix);
    if (at != std::string::npos) {
        const size_t begin = at + prefix.size();
        const size_t end   = r.log.find("\nllama_v3_load_model_from_file: failed to load model\n", begin);
        r.error = r.log.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    }
    return r;
}

// A context that owns its model, quietly made from a file.
inline ContextPtr init(const std::string& path, const llama_v3_context_params& params) {
    LogCapture quiet;
    return ContextPtr(llama_v3_init_from_file(path.c_str(), params));
}

// Evaluates tokens from n_past quietly; the wrapper's result.
inline int eval(llama_v3_context* ctx, const std::vector<llama_v3_token>& tokens, int n_past,
                int n_threads = 2) {
    LogCapture quiet;
    return llama_v3_eval(ctx, tokens.data(), (int)tokens.size(), n_past, n_threads);
}

// The index of the largest of the first n logits.
inline llama_v3_token argmax(const float* logits, int n) {
    int best = 0;
    for (int i = 1; i < n; ++i) {
        if (logits[i] > logits[best]) best = i;
    }
    return best;
}

} // namespace v3_test
