// Quantized legacy LLaMA v3 evaluations product by product: the outputs of
// the runtime's own quantizer (the 32-value formats and the k-quant mixes),
// and every product with their blocks over a batch and a single token,
// against the weights' values times the activations as the Q8_0, Q8_1 or
// Q8_K blocks of the run-time quantizer hold them, within the rounding of
// the float sums. The quantizer's tests only ask for finite logits; this
// sees a code or a scale off by one step.
#include "quantize-fixture.h"
#include "v3-fixture.h"

#include "support/product-check.h"

#include <set>

namespace {

bool has_partner(ggml_type t) { return t >= GGML_TYPE_Q4_0 && t <= GGML_TYPE_Q6_K && t != GGML_TYPE_Q8_1; }

// The matrices an evaluation multiplies by, as loaded.
std::vector<const ggml_tensor*> matrices(const llama_v3_model& m) {
    std::vector<const ggml_tensor*> out;
    for (const llama_v3_layer& l : m.layers) {
        for (const ggml_tensor* t : {l.wq, l.wk, l.wv, l.wo, l.w1, l.w2, l.w3}) out.push_back(t);
    }
    out.push_back(m.output);
    return out;
}

TEST(LlamaV3QuantProducts, EveryMixsProductsWithinTheirRounding) {
    const struct {
        int32_t     ftype;
        const char* what;
    } cases[] = {
        {2, "Q4_0 x Q8_0: the Q8_0 scale stored as half; the output in Q6_K x Q8_K"},
        {3, "Q4_1 x Q8_1: the offset term through the Q8_1 sums"},
        {7, "Q8_0 x Q8_0"},
        {8, "Q5_0 x Q8_0: the fifth bits"},
        {9, "Q5_1 x Q8_1"},
        {10, "Q2_K beside Q4_K: the Q8_K group sums carry the min terms"},
        {12, "Q3_K beside Q4_K: signed 3-bit codes"},
        {15, "Q4_K medium: Q4_K and Q6_K rows of one model"},
        {17, "Q5_K medium: Q5_K and Q6_K"},
        {18, "Q6_K everywhere"},
    };
    hostlm_test::TempDir dir;
    const std::string    in = quantize_test::write_model(dir, quantize_test::k_quant_spec(2));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = dir.file("q-" + std::to_string(c.ftype) + ".bin");
        ASSERT_EQ(quantize_test::quantize_v3(in, out, c.ftype).result, 0);
        v3_test::ContextPtr ctx = v3_test::init(out, v3_test::small_params());
        ASSERT_NE(ctx, nullptr);
        int64_t               expected = 0;
        std::set<std::string> types;
        for (const ggml_tensor* t : matrices(ctx->model)) {
            if (!has_partner(t->type)) continue;
            expected += 2;
            types.insert(ggml_type_name(t->type));
        }

        product_check::Probe probe;
        ASSERT_EQ(v3_test::eval(ctx.get(), {1, 5, 6, 7, 300, 42}, 0, 1), 0);
        ASSERT_EQ(v3_test::eval(ctx.get(), {9}, 6, 1), 0);
        const product_check::Report r = probe.report();
        EXPECT_EQ(r.n_failures, 0) << r.summary();
        EXPECT_EQ(r.total(), expected) << r.summary();
        std::set<std::string> seen;
        for (const auto& p : r.products) seen.insert(p.first.substr(0, p.first.find(' ')));
        EXPECT_EQ(seen, types) << r.summary();
        EXPECT_GT(r.batched, 0) << r.summary();
        EXPECT_GT(r.single, 0) << r.summary();
    }
}

} // namespace
