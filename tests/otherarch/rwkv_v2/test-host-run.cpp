// Version-100 RWKV files through the C host program, their vocabulary
// beside them (--exe-dir): detected as 300, the old runtime's buffer line,
// the same greedy continuation as the same weights in a version-101 file,
// and a quantized file generates too.
#include "rwkv-v2-fixture.h"

#include "vocab-sources.h"

namespace {

using hostlm_test::CommandResult;

// hostlm-run on a model with its side files in dir; its output and errors
// together (the library's load lines go to standard error).
CommandResult hostlm_run(const std::string& model, const std::string& dir, const std::string& args) {
    return hostlm_test::run_command("'" + std::string(HOSTLM_RUN) + "' -t 2 -m '" + model + "' --exe-dir '" + dir +
                                    "' " + args + " 2>&1");
}

// The text hostlm-run printed after the prompt, up to the end of its line.
std::string continuation(const std::string& out, const std::string& prompt) {
    const size_t at = out.rfind("\n" + prompt);
    if (at == std::string::npos) return "";
    const size_t from = at + 1 + prompt.size();
    return out.substr(from, out.find('\n', from) - from);
}

TEST(RwkvV2HostRun, GreedyIdsAreTheCurrentRuntimes) {
    hostlm_test::TempDir dir;
    mkmodel::RwkvSpec spec = rwkv_v2_test::small_spec();
    spec.n_vocab = 300;
    spec.seed    = 11;
    mkmodel::write_rwkv_vocab(dir.file("rwkv_vocab.embd"), mkmodel::gpt_vocab_texts(300), false);
    const std::string v100 = rwkv_v2_test::write_model(dir, spec, "v100.bin");
    spec.format = 301;
    const std::string v101 = rwkv_v2_test::write_model(dir, spec, "v101.bin");

    const std::string prompt = "The";
    const std::string args = "-p '" + prompt + "' -n 8 --temp 0 --rep-pen 1";
    const CommandResult old = hostlm_run(v100, dir.path(), args);
    const CommandResult cur = hostlm_run(v101, dir.path(), args);
    ASSERT_EQ(old.status, 0) << old.out;
    ASSERT_EQ(cur.status, 0) << cur.out;
    EXPECT_NE(old.out.find("Identified as RWKV model: (ver 300)"), std::string::npos) << old.out;
    // 2 layers of 32: 320 state floats; 300 logits
    EXPECT_NE(old.out.find("\nRWKV old Init: State Buffer:1792, Logit Buffer:1712\n"), std::string::npos) << old.out;
    EXPECT_NE(old.out.find("\nRWKV Vocab: 300\n"), std::string::npos) << old.out;
    const std::string want = continuation(cur.out, prompt);
    ASSERT_FALSE(want.empty()) << cur.out;
    EXPECT_EQ(continuation(old.out, prompt), want) << old.out;
}

TEST(RwkvV2HostRun, QuantizedFileGenerates) {
    hostlm_test::TempDir dir;
    mkmodel::RwkvSpec spec = rwkv_v2_test::small_spec();
    spec.n_vocab = 300;
    spec.wtype   = GGML_TYPE_Q5_1;
    mkmodel::write_rwkv_vocab(dir.file("rwkv_vocab.embd"), mkmodel::gpt_vocab_texts(300), false);
    const std::string path = rwkv_v2_test::write_model(dir, spec);
    const CommandResult r = hostlm_run(path, dir.path(), "-p 'The' -n 4 --temp 0 --rep-pen 1");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Identified as RWKV model: (ver 300)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nRWKV Vocab: 300\n"), std::string::npos) << r.out;
}

} // namespace
