// The load road's settings: the RoPE choice (custom, the automatic table,
// a GGUF file's trained length and base).
#include "host-fixture.h"
#include "load-branches.h"

namespace {

using host_test::Capture;

// The inputs of one automatic choice and the base it must give. A base_train of 0 means that the
// file names no trained base.
struct RopeCase {
    FileFormat  format;
    int32_t     n_ctx;
    int32_t     n_ctx_train;
    float       base_train;
    float       expected_base;
    const char* what;
};

TEST(LoadSettings, AutomaticRope) {
    // For GGUF formats the table is entered with e = n_ctx / (n_ctx_train / 2048), in integer
    // steps: 6144 / 2048 = 3 and 8192 / 3 = 2730, which falls in the step up to 3072 and gives
    // 26000. The trained base then replaces a smaller table value. The early exit for short
    // contexts looks at n_ctx and not at e, so 4096 with e = 2048 is still raised to 500000, while
    // n_ctx 2048 stays at 10000.
    const RopeCase cases[] = {
        {FF_LLAMA_GGUF, 2048, 4096, 500000, 10000, "up to 2048: 10000 even with a larger trained base"},
        {FF_LLAMA_GGUF, 1024, 2048, 0, 10000, "small contexts"},
        {FF_LLAMA_GGUF, 8192, 4096, 0, 32000, "trained 4096: e = 8192 / 2 = 4096"},
        {FF_LLAMA_GGUF, 8192, 4096, 50000, 50000, "the trained base when larger"},
        {FF_LLAMA_GGUF, 4096, 4096, 0, 10000, "e = 2048 gives 10000"},
        {FF_LLAMA_GGUF, 4096, 4096, 500000, 500000, "e = 2048, raised to the trained base"},
        {FF_FALCON_GGUF, 8192, 6144, 0, 26000, "factor 3 (integer): e = 2730"},
        {FF_LLAMA_GGUF, 4096, 2048, 0, 32000, "trained 2048 is no factor: e = n_ctx"},
        {FF_LLAMA_GGUF, 32768, 2048, 0, 440000, "above 24576"},
        {FF_LLAMA_GGUF, 24576, 2048, 0, 320000, "at 24576"},
        {FF_NEOX_7, 16384, 8192, 0, 200000, "other formats ignore the trained length"},
        {FF_NEOX_7, 3000, 2048, 0, 26000, "up to 3072"},
        {FF_NEOX_7, 3072, 2048, 0, 26000, "3072 itself"},
        {FF_NEOX_7, 3073, 2048, 0, 32000, "just above 3072"},
        {FF_NEOX_7, 6144, 2048, 0, 54000, "up to 6144"},
        {FF_NEOX_7, 8192, 2048, 0, 82684, "up to 8192"},
        {FF_NEOX_7, 12288, 2048, 0, 140000, "up to 12288"},
        {FF_GPTJ_1, 4096, 2048, 90000, 90000, "any format takes a larger trained base"},
    };
    for (const RopeCase& c : cases) {
        load_model_inputs   in = host_test::load_inputs("x");
        FileFormatExtraMeta meta{c.n_ctx_train, 3, c.base_train};
        Capture             cap;
        const driver::rope_settings rope = driver::choose_rope(in, c.format, meta, c.n_ctx);
        cap.finish();
        EXPECT_EQ(rope.base, c.expected_base) << c.what;
        EXPECT_EQ(rope.scale, 1.0f) << c.what;
        char line[128];
        // The automatic road prints a scale of 1.000 and the chosen base, so the line can be built
        // from the expected value.
        snprintf(line, sizeof line, "Using automatic RoPE scaling (scale:1.000, base:%.1f)\n",
                 c.expected_base);
        EXPECT_EQ(cap.out(), line) << c.what;
    }
}

TEST(LoadSettings, CustomRope) {
    // Custom values must win at any length. At 4096 the automatic choice would give the trained
    // 90000 instead of the 10000 set here.
    for (int32_t n_ctx : {512, 4096, 32768}) {
        load_model_inputs in = host_test::load_inputs("x");
        in.rope_freq_scale   = 0.5f;
        in.rope_freq_base    = 10000.0f;
        Capture cap;
        const driver::rope_settings rope =
            driver::choose_rope(in, FF_LLAMA_GGUF, FileFormatExtraMeta{4096, 3, 90000}, n_ctx);
        cap.finish();
        EXPECT_EQ(rope.scale, 0.5f);
        EXPECT_EQ(rope.base, 10000.0f);
        EXPECT_EQ(cap.out(), "Using Custom RoPE scaling (scale:0.500, base:10000.0).\n");
    }
}

} // namespace
