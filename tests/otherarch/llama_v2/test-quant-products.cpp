// Quantized legacy LLaMA v2 evaluations product by product: "ggjt" files of
// tensor library v2's blocks in the old nibble order (version 1) and the
// new one (version 2), and every product with their blocks over a batch and
// a single token, against the weights' values times the activations as the
// Q8_0, Q8_1B or Q8_1 blocks hold them, within the rounding of the float
// sums. The other evaluation tests compare the two orders with each other;
// this sees a code or a scale off by one step in either.
#include "v2-fixture.h"

#include "support/product-check.h"

namespace {

using v2_test::eval;
using v2_test::small_params;

TEST(LlamaV2QuantProducts, BothOrdersProductsWithinTheirRounding) {
    const struct {
        int         format;
        ggml_type   type;
        const char* partner;
        const char* what;
    } cases[] = {
        {3, GGML_TYPE_Q4_0, "q8_0", "old order: byte j holds codes 2j and 2j + 1"},
        {3, GGML_TYPE_Q4_1, "q8_1b", "old order offsets through the two half-block sums"},
        {3, GGML_TYPE_Q5_1, "q8_1b", "old order 5-bit offset weights"},
        {4, GGML_TYPE_Q4_0, "q8_0", "new order: byte j holds codes j and j + 16"},
        {4, GGML_TYPE_Q4_1, "q8_1", "new order offsets through the one sum of Q8_1"},
        {4, GGML_TYPE_Q5_0, "q8_0", "the fifth bits"},
        {4, GGML_TYPE_Q8_0, "q8_0", "8-bit codes on both sides"},
    };
    hostlm_test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mkmodel::LlamaFileSpec spec;
        spec.format = c.format;
        spec.wtype  = c.type;
        spec.n_mult = 32; // whole blocks in n_ff
        SetQuantsUnshuffled(c.format == 4); // as the host sets it for the file
        v2_test::LoadResult r = v2_test::load(v2_test::write_file(dir, spec), small_params());
        ASSERT_NE(r.ctx, nullptr) << r.err;
        const std::string format = std::string(ggml_type_name(c.type)) + (c.format == 4 ? " (new order)" : " (old order)") +
                                   " x " + c.partner;

        product_check::Probe probe;
        const int rc_batch = eval(r.ctx.get(), {1, 17, 42, 5, 300}, 0, nullptr, 1);
        const int rc_token = eval(r.ctx.get(), {9}, 5, nullptr, 1);
        const product_check::Report report = probe.report();
        SetQuantsUnshuffled(0);
        ASSERT_EQ(rc_batch, 0);
        ASSERT_EQ(rc_token, 0);
        EXPECT_EQ(report.n_failures, 0) << report.summary();
        // seven matrices a layer and the output, in each evaluation
        EXPECT_EQ(report.products.size(), 1u) << report.summary();
        EXPECT_EQ(report.products.count(format), 1u) << report.summary();
        EXPECT_EQ(report.total(), 2 * (7 * (int64_t)spec.n_layer + 1)) << report.summary();
        EXPECT_GT(report.batched, 0) << report.summary();
        EXPECT_GT(report.single, 0) << report.summary();
    }
}

} // namespace
