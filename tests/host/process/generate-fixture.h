// Helpers of the request tests: a fixture that loads a model through
// load_model and runs quiet requests, greedy request records, and a direct
// decoder on a context of its own to compare the driver's tokens with.
#pragma once

#include "host-fixture.h"

#include "common.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace host_test {

// Decodes on its own context of the model file, greedily (the largest logit,
// the end of sequence lowered as a request that forbids it does).
class DirectDecoder {
public:
    explicit DirectDecoder(const std::string& path, int n_ctx = 512) {
        Capture quiet(true);
        model_ = llama_load_model_from_file(path.c_str(), llama_model_default_params());
        llama_context_params cp = llama_context_default_params();
        cp.n_ctx                = (uint32_t)n_ctx;
        ctx_                    = model_ ? llama_new_context_with_model(model_, cp) : nullptr;
    }
    ~DirectDecoder() {
        llama_free(ctx_);
        llama_free_model(model_);
    }
    DirectDecoder(const DirectDecoder&)            = delete;
    DirectDecoder& operator=(const DirectDecoder&) = delete;

    llama_context* ctx() { return ctx_; }
    bool           ok() const { return ctx_ != nullptr; }

    // Evaluates tokens at positions pos, pos + 1, ...
    bool decode(std::vector<llama_token> tokens, llama_pos pos) {
        return llama_decode(ctx_, llama_batch_get_one(tokens.data(), (int32_t)tokens.size(), pos, 0)) == 0;
    }

    // The greedy choice from the last logits.
    llama_token next() {
        const int   n_vocab = llama_n_vocab(model_);
        float*      row     = llama_get_logits(ctx_);
        const float m       = *std::min_element(row, row + n_vocab);
        const llama_token eos = llama_token_eos(model_);
        if (eos >= 0) row[eos] = m < 0 ? m - 8 : 0;
        return (llama_token)(std::max_element(row, row + n_vocab) - row);
    }

    // n greedy tokens after evaluating prompt at pos (what the cache held
    // from pos on is dropped first), the last one drawn but not evaluated,
    // as the driver does.
    std::vector<llama_token> greedy(const std::vector<llama_token>& prompt, int n, llama_pos pos = 0) {
        llama_kv_cache_seq_rm(ctx_, 0, pos, -1);
        std::vector<llama_token> out;
        std::vector<llama_token> batch = prompt;
        for (int i = 0; i < n; ++i) {
            if (!decode(batch, pos)) break;
            pos += (llama_pos)batch.size();
            out.push_back(next());
            batch = {out.back()};
        }
        return out;
    }

    std::string text_of(const std::vector<llama_token>& ids) {
        std::string s;
        for (llama_token t : ids) s += llama_token_to_piece(ctx_, t);
        return s;
    }

private:
    llama_model*   model_ = nullptr;
    llama_context* ctx_   = nullptr;
};

// The ids the driver generated in its last request: what context_tokens
// gained after the prompt tokens (the last one drawn but not evaluated).
inline std::vector<int> generated_ids(size_t n_prompt_tokens) {
    const std::vector<int32_t>& k = driver::context_tokens;
    if (k.size() < n_prompt_tokens) return {};
    return std::vector<int>(k.begin() + (std::ptrdiff_t)n_prompt_tokens, k.end());
}

inline std::vector<int> host_tokens(const std::string& text) {
    std::vector<int> t;
    driver::tokenize_for_format(text, t, driver::file_format);
    return t;
}

class GenerateTest : public testing::Test {
protected:
    // Loads the shipped model unless a test loads another first.
    void SetUp() override { out_.reset(new generation_outputs); }

    bool load(const std::string& path, int n_ctx = 512, int batch = 8, int blas_batch = 512,
              bool context_shift = false) {
        load_model_inputs in  = load_inputs(path);
        in.max_context_length = n_ctx;
        in.batch_size         = batch;
        in.blas_batch_size    = blas_batch;
        in.use_context_shift  = context_shift;
        in.debug_mode         = -1;
        Capture quiet(true);
        return load_model(in);
    }

    // A greedy request of n tokens with every sampler neutral.
    static generation_inputs greedy(const char* prompt, int n, int n_ctx = 512) {
        generation_inputs g{};
        g.seed               = 1;
        g.prompt             = prompt;
        g.max_context_length = n_ctx;
        g.max_new_tokens     = n;
        g.temperature        = 0.0f;
        g.top_p              = 1.0f;
        g.typical_p          = 1.0f;
        g.tail_free_z        = 1.0f;
        g.repetition_penalty = 1.0f;
        g.repetition_range   = 64;
        g.stream             = true;
        for (auto& s : g.stop_strings) s = "";
        g.grammar = "";
        return g;
    }

    // Runs the request with standard output and error captured into printed_.
    generation_outputs run(const generation_inputs& g) {
        Capture quiet(true);
        const generation_outputs r = generate(g, out_.get());
        printed_                   = quiet.out() + quiet.err();
        return r;
    }

    // The same with the driver's progress lines on.
    generation_outputs run_verbose(const generation_inputs& g) {
        const int32_t saved = driver::debug_mode;
        driver::debug_mode  = 0;
        const generation_outputs r = run(g);
        driver::debug_mode         = saved;
        return r;
    }

    // How many prompt tokens the last verbose request evaluated, from its
    // "Processing Prompt (i / n tokens)" lines; -1 when none was printed.
    int evaluated_prompt_tokens() const {
        // "Processing Prompt [BLAS] (" for long prompts where BLAS is built in
        const size_t at = printed_.rfind("Processing Prompt");
        if (at == std::string::npos) return -1;
        const size_t slash = printed_.find(" / ", at);
        return slash == std::string::npos ? -1 : atoi(printed_.c_str() + slash + 3);
    }

    // Before a poller starts: it must not see an earlier request's stream,
    // output or finished flag, which the next request clears only once it runs.
    static void clear_request_state() {
        std::lock_guard<std::mutex> lock(driver::output_mutex);
        generated_tokens.clear();
        driver::concat_output.clear();
        generation_finished = false;
    }

    static std::string stream_text() {
        std::string s;
        for (int i = 0; i < get_stream_count(); ++i) s += new_token(i);
        return s;
    }

    std::unique_ptr<generation_outputs> out_;
    std::string                         printed_;
};

} // namespace host_test
