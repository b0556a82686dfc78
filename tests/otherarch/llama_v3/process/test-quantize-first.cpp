// The legacy LLaMA quantizers as the first work of a process, before any
// context of their tensor library exists (whose first one fills the
// half-precision tables): each writes the bytes a later run writes.
#include "../quantize-fixture.h"

namespace {

TEST(LegacyQuantizeFirst, WritesWhatALaterRunWrites) {
    // half 1.0 reads 0 until a library's first context
    ASSERT_EQ(ggml_fp16_to_fp32(0x3c00), 0.0f) << "the test runs first in its process";
    ASSERT_EQ(ggml_v2_fp16_to_fp32(0x3c00), 0.0f) << "the test runs first in its process";

    hostlm_test::TempDir dir;
    const std::string    in = quantize_test::write_model(dir, quantize_test::k_quant_spec(1));
    const struct {
        quantize_test::Quantizer q;
        int32_t                  ftype;
        const char*              what;
    } cases[] = {
        // F16 rows widened through the table, and the k-quants' scales read back
        {quantize_test::Quantizer::V3, 15, "v3, Q4_K medium"},
        {quantize_test::Quantizer::V2, 2, "v2, Q4_0 in the new order"},
    };
    std::string first[2];
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(cases[i].what);
        const std::string out = dir.file("first-" + std::to_string(i) + ".bin");
        ASSERT_EQ(quantize_test::quantize(cases[i].q, in, out, cases[i].ftype).result, 0);
        first[i] = hostlm_test::read_file(out);
    }
    ggml_free(ggml_init({0, nullptr, true}));
    ggml_v2_free(ggml_v2_init({0, nullptr, false}));
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(cases[i].what);
        const std::string out = dir.file("later-" + std::to_string(i) + ".bin");
        ASSERT_EQ(quantize_test::quantize(cases[i].q, in, out, cases[i].ftype).result, 0);
        EXPECT_TRUE(hostlm_test::read_file(out) == first[i]) << "the first run's weights differ";
    }
}

} // namespace
