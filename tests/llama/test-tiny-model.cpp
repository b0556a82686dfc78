// The real model shipped with the sources end to end: tokenizing the prompt,
// greedy decoding of 48 tokens against the known continuation (with either
// cache type, batched or token by token), and its logits against the
// reference forward pass.
#include "context-fixture.h"
#include "context.h"

using context_test::argmax;
using context_test::ContextPtr;
using context_test::new_context;
using context_test::small_params;

namespace {

// The ids the model continues "You may" with when it always takes the
// highest logit.
const std::vector<llama_token> k_continuation = {
    13,  365, 372, 429, 265, 369, 409, 289, 348, 285, 277, 432, 441, 443, 449, 325,
    283, 330, 346, 329, 261, 406, 440, 432, 293, 471, 302, 315, 13,  307, 314, 425,
    277, 346, 449, 313, 285, 441, 340, 335, 458, 429, 402, 269, 315, 265, 443, 429,
};

std::vector<llama_token> tokenize(const llama_model* model, const std::string& text) {
    std::vector<llama_token> ids(text.size() + 8);
    const int n = llama_tokenize(model, text.c_str(), (int)text.size(), ids.data(), (int)ids.size(),
                                 /*add_bos*/ true, /*special*/ false);
    ids.resize(n > 0 ? n : 0);
    return ids;
}

// Decodes the prompt (in one batch, or one token at a time), then n greedy
// tokens, each fed back alone.
std::vector<llama_token> greedy(llama_context* ctx, std::vector<llama_token> prompt, int n,
                                bool prompt_by_token) {
    const int n_vocab = llama_n_vocab(llama_get_model(ctx));
    llama_test::LogCapture quiet;
    if (prompt_by_token) {
        for (size_t i = 0; i < prompt.size(); ++i) {
            if (llama_decode(ctx, llama_batch_get_one(&prompt[i], 1, (llama_pos)i, 0)) != 0) return {};
        }
    } else if (llama_decode(ctx, llama_batch_get_one(prompt.data(), (int32_t)prompt.size(), 0, 0)) != 0) {
        return {};
    }
    std::vector<llama_token> out;
    llama_pos pos = (llama_pos)prompt.size();
    for (int i = 0; i < n; ++i) {
        llama_token next = argmax(llama_get_logits(ctx), n_vocab);
        out.push_back(next);
        if (llama_decode(ctx, llama_batch_get_one(&next, 1, pos++, 0)) != 0) break;
    }
    return out;
}

TEST(TinyModel, PromptTokenizes) {
    model_test::ModelPtr model = context_test::load_model(llama_test::tiny_model_path());
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(tokenize(model.get(), "You may"), (std::vector<llama_token>{1, 395, 396}));
}

TEST(TinyModel, GreedyContinuation) {
    model_test::ModelPtr model = context_test::load_model(llama_test::tiny_model_path());
    ASSERT_NE(model, nullptr);
    const std::vector<llama_token> prompt = tokenize(model.get(), "You may");

    const struct {
        bool        f16_kv;
        bool        prompt_by_token;
        int         n_threads;
        const char* what;
    } cases[] = {
        {true, false, 4, "default half-precision cache, prompt in one batch"},
        {false, false, 4, "F32 cache"},
        {true, true, 1, "prompt token by token on one thread: same cache contents"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        llama_context_params params = small_params(256, c.f16_kv);
        params.n_threads = params.n_threads_batch = (uint32_t)c.n_threads;
        ContextPtr ctx = new_context(model.get(), params);
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(greedy(ctx.get(), prompt, 48, c.prompt_by_token), k_continuation);
    }
}

// A search of one beam keeps the best token at every step: the greedy
// continuation, committed through the context's decoding.
TEST(TinyModel, OneBeamSearchIsGreedy) {
    model_test::ModelPtr model = context_test::load_model(llama_test::tiny_model_path());
    ASSERT_NE(model, nullptr);
    std::vector<llama_token> prompt = tokenize(model.get(), "You may");
    ContextPtr ctx = new_context(model.get(), small_params(256, true));
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(context_test::decode(ctx.get(), llama_batch_get_one(prompt.data(), 3, 0, 0)), 0);

    std::vector<llama_token> out;
    auto collect = [](void* data, llama_beams_state state) {
        auto* tokens = static_cast<std::vector<llama_token>*>(data);
        const llama_beam_view& beam = state.beam_views[0];
        // the committed prefix, or the whole best beam at the end
        const size_t n = state.last_call ? beam.n_tokens : state.common_prefix_length;
        tokens->insert(tokens->end(), beam.tokens, beam.tokens + n);
    };
    llama_test::LogCapture quiet;
    llama_beam_search(ctx.get(), collect, &out, 1, 3, 48);
    EXPECT_EQ(out, k_continuation);
    EXPECT_EQ(ctx->timings.n_sample, 1); // one count per search
}

TEST(TinyModel, GreedyTextDecodes) {
    model_test::ModelPtr model = context_test::load_model(llama_test::tiny_model_path());
    ASSERT_NE(model, nullptr);
    std::string text;
    for (llama_token id : k_continuation) {
        char buf[64];
        const int n = llama_token_to_piece(model.get(), id, buf, sizeof(buf));
        ASSERT_GT(n, 0);
        text.append(buf, (size_t)n);
    }
    EXPECT_EQ(text, "\n distribute the Document in any medium, either it is applies) or that\n "
                    "received it, you must make sure that theme");
}

// The shipped model's logits for its prompt and the start of its
// continuation, against the forward pass written from the formulas: grouped
// query attention (8 heads over 4) with RoPE on a trained model.
TEST(TinyModel, LogitsMatchReference) {
    model_test::ModelPtr model = context_test::load_model(llama_test::tiny_model_path());
    ASSERT_NE(model, nullptr);
    std::vector<llama_token> tokens = tokenize(model.get(), "You may");
    tokens.insert(tokens.end(), k_continuation.begin(), k_continuation.begin() + 13);

    llama_context_params params = small_params(64, false);
    params.logits_all = true;
    ContextPtr ctx = new_context(model.get(), params);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(context_test::decode(ctx.get(), llama_batch_get_one(tokens.data(), (int32_t)tokens.size(), 0, 0)), 0);

    context_test::expect_rows_match(ctx.get(), context_test::reference_logits(*model, tokens, {}));
}

} // namespace
