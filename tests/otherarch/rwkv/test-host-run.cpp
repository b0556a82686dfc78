// RWKV through the C host program: a version-101 file with its vocabulary
// beside it (--exe-dir) continues a prompt greedily with the oracle's ids,
// a quantized output generates too, a world-sized model reads the world
// file, and a missing vocabulary file fails the load with its line.
#include "rwkv-fixture.h"

#include "arch-reference.h"
#include "otherarch.h"
#include "vocab-sources.h"

#include <algorithm>

namespace {

using hostlm_test::CommandResult;

// hostlm-run on a model with its side files in dir; its output and errors
// together (the library's load lines go to standard error).
CommandResult hostlm_run(const std::string& model, const std::string& dir, const std::string& args) {
    return hostlm_test::run_command("'" + std::string(HOSTLM_RUN) + "' -t 2 -m '" + model + "' --exe-dir '" + dir +
                                    "' " + args + " 2>&1");
}

// A model of n_vocab tokens whose texts are GPT-2's first n_vocab, written
// with its plain vocabulary file into dir.
struct HostModel {
    hostlm_test::TempDir     dir;
    std::string              path;
    std::vector<std::string> texts;

    explicit HostModel(uint32_t n_vocab) {
        mkmodel::RwkvSpec spec = rwkv_test::small_spec();
        spec.n_vocab           = n_vocab;
        spec.seed              = 11;
        path                   = rwkv_test::write_model(dir, spec);
        texts                  = mkmodel::gpt_vocab_texts(n_vocab);
        mkmodel::write_rwkv_vocab(dir.file("rwkv_vocab.embd"), texts, false);
    }
};

TEST(RwkvHostRun, GreedyContinuationIsTheOracles) {
    HostModel m(300);
    const std::string prompt = "The";
    // the prompt's tokens as the host's tokenizer finds them
    gpt_vocab vocab;
    for (size_t i = 0; i < m.texts.size(); ++i) {
        vocab.token_to_id[m.texts[i]]      = (int32_t)i;
        vocab.id_to_token[(int32_t)i] = m.texts[i];
    }
    std::vector<int> tokens;
    for (int32_t id : gpt_tokenize(vocab, prompt)) tokens.push_back(id);
    ASSERT_FALSE(tokens.empty());

    // the oracle's greedy continuation of 8 tokens (token 0 would end it)
    rwkv_test::Context ctx = rwkv_test::load_quietly(m.path);
    ASSERT_NE(ctx, nullptr);
    const arch_test::RwkvTensors tensors = [&](const std::string& name) -> const ggml_tensor* {
        return ggml_get_tensor(ctx->instance->ctx.ctx, name.c_str());
    };
    std::string want;
    for (int step = 0; step < 8; ++step) {
        const arch_test::Vec last = arch_test::rwkv_reference_logits(tensors, 2, tokens).back();
        const int next = (int)(std::max_element(last.begin(), last.end()) - last.begin());
        if (next == 0) break;
        tokens.push_back(next);
        want += m.texts[(size_t)next];
    }

    const CommandResult r = hostlm_run(m.path, m.dir.path(), "-p '" + prompt + "' -n 8 --temp 0 --rep-pen 1");
    EXPECT_EQ(r.status, 0) << r.out;
    // after the load's lines: the prompt, then the continuation
    EXPECT_NE(r.out.find(prompt + want), std::string::npos) << "want " << prompt + want << "\n" << r.out;
    EXPECT_NE(r.out.find("\nRWKV Vocab: 300\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Identified as RWKV model: (ver 301)"), std::string::npos) << r.out;
}

TEST(RwkvHostRun, QuantizedOutputGenerates) {
    HostModel m(300);
    const std::string q = m.dir.file("q5_1.bin");
    rwkv_set_print_errors(nullptr, false);
    ASSERT_TRUE(rwkv_quantize_model_file(m.path.c_str(), q.c_str(), "Q5_1"));
    rwkv_set_print_errors(nullptr, true);
    const CommandResult r = hostlm_run(q, m.dir.path(), "-p 'The' -n 4 --temp 0 --rep-pen 1");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\nRWKV Vocab: 300\n"), std::string::npos) << r.out;
}

TEST(RwkvHostRun, WorldVocabularyAndMissingFiles) {
    hostlm_test::TempDir dir;
    mkmodel::RwkvSpec    spec = rwkv_test::small_spec();
    spec.n_vocab              = 65536;
    spec.n_layer              = 1;
    const std::string path    = rwkv_test::write_model(dir, spec);
    // without its file the load fails, naming it
    CommandResult r = hostlm_run(path, dir.path(), "-p 'a' -n 1");
    EXPECT_NE(r.status, 0);
    // in the directory --exe-dir named, not the program's
    EXPECT_NE(r.out.find("\nError: cannot read RWKV vocabulary file " + dir.path() + "/rwkv_world_vocab.embd (it " +
                         "must be in " + dir.path() + "/, the directory the host names for side files)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("/rwkv_world_vocab.embd\nUnable to open RWKV world vocab file"), std::string::npos)
        << r.out;

    std::vector<std::string> texts = mkmodel::gpt_vocab_texts(65536);
    mkmodel::write_rwkv_world_vocab(dir.file("rwkv_world_vocab.embd"), texts, false);
    r = hostlm_run(path, dir.path(), "-p 'a' -n 2 --temp 0 --rep-pen 1");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\nUsing WORLD TOKENIZER"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nRWKV Vocab: 65536\n"), std::string::npos) << r.out;
}

} // namespace
