// Quantized version-100 RWKV evaluations product by product: each target of
// the runtime's own quantizer, and every product with its blocks over a few
// tokens against the weights' values (old nibble order) times the
// activations as the Q8_0 or Q8_1B blocks of tensor library v2 hold them,
// within the rounding of the float sums. The logits' checks against the F32
// source (test-eval.cpp, test-rwkv-v2-quantize.cpp) allow 2% to 25% and
// cannot see a fault of the activation quantizer; this one sees a code or a
// scale off by one step.
#include "rwkv-v2-fixture.h"

#include "support/product-check.h"

namespace {

// Rows of two and four activation blocks, so that a block left out or
// misplaced shows.
mkmodel::RwkvSpec spec() {
    mkmodel::RwkvSpec s = rwkv_v2_test::small_spec();
    s.n_embed = 64;
    s.n_ffn   = 128;
    return s;
}

bool quantize(const std::string& in, const std::string& out, const char* target) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool ok = rwkv_v2_quantize_model_file(in.c_str(), out.c_str(), target);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    return ok;
}

TEST(RwkvV2QuantProducts, EveryTargetsProductsWithinTheirRounding) {
    const struct {
        const char* target;
        const char* format;
        const char* what;
    } cases[] = {
        {"Q4_0", "q4_0 (old order) x q8_0", "4-bit pairs of codes per byte, the float Q8_0 scale"},
        {"Q4_1", "q4_1 (old order) x q8_1b", "the offset term through the two half-block sums of Q8_1B"},
        {"Q4_2", "q4_2 (old order) x q8_0", "two 16-value weight blocks for each activation block"},
        {"Q5_0", "q5_0 (old order) x q8_0", "the fifth bits of the weights"},
        {"Q5_1", "q5_1 (old order) x q8_1b", "offset 5-bit weights"},
        {"Q8_0", "q8_0 (old order) x q8_0", "8-bit codes on both sides"},
    };
    hostlm_test::TempDir    dir;
    const mkmodel::RwkvSpec s  = spec();
    const std::string       in = rwkv_v2_test::write_model(dir, s, "f32.bin");
    SetQuantsUnshuffled(0); // as the host sets it for these files
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = dir.file(std::string(c.target) + ".bin");
        ASSERT_TRUE(quantize(in, out, c.target));
        rwkv_v2_test::Context ctx(rwkv_v2_init_from_file(out.c_str(), 1));
        ASSERT_NE(ctx, nullptr);
        std::vector<float> state(rwkv_v2_get_state_buffer_element_count(ctx.get()));
        std::vector<float> logits(rwkv_v2_get_logits_buffer_element_count(ctx.get()));

        product_check::Probe probe;
        const int32_t tokens[] = {3, 17, 39};
        for (size_t i = 0; i < 3; ++i) {
            ASSERT_TRUE(rwkv_v2_eval(ctx.get(), tokens[i], i ? state.data() : nullptr, state.data(), logits.data()));
        }
        const product_check::Report r = probe.report();
        EXPECT_EQ(r.n_failures, 0) << r.summary();
        // seven matrices a layer; emb and head stay F32
        EXPECT_EQ(r.products.size(), 1u) << r.summary();
        EXPECT_EQ(r.products.count(c.format), 1u) << r.summary();
        EXPECT_EQ(r.total(), 3 * 7 * (int64_t)s.n_layer) << r.summary();
    }
}

} // namespace
