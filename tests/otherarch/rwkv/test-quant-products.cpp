// Quantized RWKV evaluations product by product: every product with block
// weights of a sequence and of single tokens, against the weights' values
// times the activations as the Q8_0 or Q8_1 blocks of the run-time
// quantizer hold them, within the rounding of the float sums. The logits'
// 5% check against the F32 model (test-eval.cpp) cannot see a fault of the
// activation quantizer; this one sees a code or a scale off by one step.
#include "rwkv-fixture.h"

#include "support/product-check.h"

namespace {

using rwkv_test::load_quietly;

// Rows of two and four blocks, so that a block left out or misplaced shows.
mkmodel::RwkvSpec spec_of(ggml_type type) {
    mkmodel::RwkvSpec s = rwkv_test::small_spec();
    s.n_embed = 64;
    s.n_ffn   = 128;
    s.wtype   = type;
    return s;
}

TEST(RwkvQuantProducts, EveryProductWithinItsRounding) {
    const struct {
        ggml_type   type;
        const char* format;
        const char* what;
    } cases[] = {
        {GGML_TYPE_Q4_0, "q4_0 x q8_0", "signed 4-bit weights, the Q8_0 scale stored as half"},
        {GGML_TYPE_Q4_1, "q4_1 x q8_1", "offset weights: the Q8_1 sums carry the offset term"},
        {GGML_TYPE_Q5_0, "q5_0 x q8_0", "the fifth bits of the weights"},
        {GGML_TYPE_Q5_1, "q5_1 x q8_1", "offset 5-bit weights"},
        {GGML_TYPE_Q8_0, "q8_0 x q8_0", "8-bit codes on both sides"},
    };
    hostlm_test::TempDir dir;
    const std::vector<uint32_t> sequence = {3, 17, 0, 39, 17, 8};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const mkmodel::RwkvSpec s   = spec_of(c.type);
        rwkv_test::Context      ctx = load_quietly(rwkv_test::write_model(dir, s), 1);
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(ctx->instance->model.layers[0].att_key->type, c.type);
        std::vector<float> state(rwkv_get_state_len(ctx.get())), logits(rwkv_get_logits_len(ctx.get()));

        product_check::Probe probe;
        ASSERT_TRUE(rwkv_eval_sequence(ctx.get(), 1, sequence.data(), sequence.size(), nullptr, state.data(),
                                       logits.data()));
        for (uint32_t token : {5u, 21u}) {
            ASSERT_TRUE(rwkv_eval(ctx.get(), 1, token, state.data(), state.data(), logits.data()));
        }
        const product_check::Report r = probe.report();
        EXPECT_EQ(r.n_failures, 0) << r.summary();
        // seven matrices a layer; the head stays F16
        EXPECT_EQ(r.products.size(), 1u) << r.summary();
        EXPECT_EQ(r.products.count(c.format), 1u) << r.summary();
        EXPECT_EQ(r.total(), 3 * 7 * (int64_t)s.n_layer) << r.summary();
        EXPECT_GT(r.batched, 0) << r.summary();
        EXPECT_GT(r.single, 0) << r.summary();
    }
}

} // namespace
