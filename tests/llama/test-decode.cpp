// Decoding: logits of mkmodel models of every graph form against the
// reference forward pass, token-by-token against batched decoding, the K
// shift against a fresh decode at the shifted positions, thread-count
// invariance, the decode contract and its failures, the logits and
// embedding outputs, the eval entry points and the timing counters.
#include "context-fixture.h"

using context_test::Batch;
using context_test::ContextPtr;
using context_test::decode;
using context_test::new_context;
using context_test::Positions;
using context_test::ReferenceOptions;
using context_test::relative_error;
using context_test::small_params;
using hostlm_test::TempDir;
using mkmodel::ModelSpec;
using model_test::ModelPtr;

namespace {

ModelPtr write_and_load(const TempDir& dir, const ModelSpec& spec) {
    return context_test::load_model(llama_test::write_model(dir, spec, spec.arch + ".gguf"));
}

std::vector<llama_token> random_tokens(hostlm_test::Rng& rng, int n, int n_vocab) {
    std::vector<llama_token> tokens((size_t)n);
    for (llama_token& t : tokens) t = rng.uniform_int(0, n_vocab - 1);
    return tokens;
}

ModelSpec llama_spec(uint32_t n_head_kv = 0) {
    ModelSpec spec;
    spec.arch      = "llama";
    spec.n_embd    = 64;
    spec.n_head    = 8;
    spec.n_head_kv = n_head_kv;
    spec.n_ff      = 96;
    spec.n_layer   = 2;
    spec.seed      = 7;
    return spec;
}

// ---------------------------------------------------------------------------
// Against the reference

TEST(Decode, LogitsMatchReference) {
    TempDir dir;
    hostlm_test::Rng rng(20231);
    SCOPED_TRACE(rng.seed_text());

    ModelSpec gqa = llama_spec(2);
    ModelSpec refact = llama_spec(4);
    refact.arch = "refact";
    ModelSpec baichuan_7b = llama_spec();
    baichuan_7b.arch    = "baichuan";
    baichuan_7b.n_layer = 32;
    ModelSpec baichuan_13b = baichuan_7b;
    baichuan_13b.n_layer = 40;

    const struct {
        ModelSpec   spec;
        Positions   positions;
        bool        f16_kv;
        const char* what;
    } cases[] = {
        {llama_spec(), Positions::Rope, false, "plain attention, RoPE"},
        {gqa, Positions::Rope, false, "grouped-query attention: 8 query heads over 2 key heads"},
        {refact, Positions::Alibi, false, "Refact: ALiBi, no RoPE, grouped keys"},
        {baichuan_7b, Positions::Rope, false, "Baichuan 7B: the LLaMA form"},
        {baichuan_13b, Positions::Alibi, false, "Baichuan 13B: ALiBi"},
        {gqa, Positions::Rope, true, "half-precision cache: its roundings in the reference too"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ModelPtr model = write_and_load(dir, c.spec);
        ASSERT_NE(model, nullptr);
        llama_context_params params = small_params(64, c.f16_kv);
        params.logits_all = true;
        ContextPtr ctx = new_context(model.get(), params);
        ASSERT_NE(ctx, nullptr);

        std::vector<llama_token> tokens = random_tokens(rng, 13, llama_n_vocab(model.get()));
        ASSERT_EQ(decode(ctx.get(), llama_batch_get_one(tokens.data(), (int32_t)tokens.size(), 0, 0)), 0);

        ReferenceOptions opt;
        opt.positions = c.positions;
        opt.f16_cache = c.f16_kv;
        context_test::expect_rows_match(ctx.get(), context_test::reference_logits(*model, tokens, opt));
    }
}

} // namespace
