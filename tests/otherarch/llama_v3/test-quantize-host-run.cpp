// The legacy quantizers' outputs through the C host program: the v3 files
// load as the format they are detected as (5), the v2 files as the format
// forced to 4 (the v2 runtime, new nibble order), and each generates.
#include "quantize-fixture.h"

namespace {

using hostlm_test::CommandResult;

CommandResult hostlm_run(const std::string& model, const std::string& args) {
    return hostlm_test::run_command("'" + std::string(HOSTLM_RUN) + "' -t 2 -m '" + model + "' " + args +
                                    " -p 'a' -n 4 --temp 0 --rep-pen 1 2>&1");
}

TEST(LegacyQuantizeHostRun, OutputsLoadAndGenerate) {
    hostlm_test::TempDir dir;
    const std::string in = quantize_test::write_model(dir, quantize_test::k_quant_spec(2));
    struct Case {
        quantize_test::Quantizer q;
        int32_t     ftype;
        const char* args;
        int         format; // the FileFormat the host reports
        bool        loads;
        const char* what;
    };
    const Case cases[] = {
        {quantize_test::Quantizer::V3, 7, "", 5, true, "v3 Q8_0, detected"},
        {quantize_test::Quantizer::V3, 15, "", 5, true, "v3 Q4_K with its Q6_K mixes, detected"},
        {quantize_test::Quantizer::V2, 2, "--forced-format 4", 4, true, "v2 Q4_0, forced to the v2 runtime"},
        {quantize_test::Quantizer::V2, 7, "--forced-format 4", 4, true, "v2 Q8_0, forced to the v2 runtime"},
        {quantize_test::Quantizer::V2, 2, "", 5, false, "v2 Q4_0 left to detection: the v3 runtime refuses it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = dir.file(std::string(quantize_test::name_of(c.q)) + "-" + std::to_string(c.ftype) + ".bin");
        ASSERT_EQ(quantize_test::quantize(c.q, in, out, c.ftype).result, 0);
        const CommandResult r = hostlm_run(out, c.args);
        EXPECT_TRUE(quantize_test::has(r.out, "Identified as LLAMA model: (ver " + std::to_string(c.format) + ")"))
            << r.out;
        if (c.loads) {
            EXPECT_EQ(r.status, 0) << r.out;
            // the prompt's two tokens and the four generated ones
            EXPECT_TRUE(quantize_test::has(r.out, "\nContextLimit: 6/")) << r.out;
        } else {
            EXPECT_NE(r.status, 0) << r.out;
            EXPECT_TRUE(quantize_test::has(r.out, "hostlm-run: could not load " + out)) << r.out;
        }
    }
}

} // namespace
