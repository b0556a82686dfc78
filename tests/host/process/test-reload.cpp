// A second load_model in one process behaves as a first: for every format,
// a model loaded again after another of its family (with a larger
// vocabulary) generates what it generated when first loaded, and nothing
// of the earlier models is kept (vocabularies, logits, buffers, arenas).
#include "generate-fixture.h"
#include "legacy-writer.h"
#include "vocab-sources.h"

namespace {

using host_test::GenerateTest;

// A small model of `format` with n_vocab tokens, its side files (the RWKV
// vocabulary) beside it in dir.
std::string write_model(const hostlm_test::TempDir& dir, int format, uint32_t n_vocab) {
    const std::string path = dir.file("model-" + std::to_string(format) + ".bin");
    if (format >= FF_LLAMA_1 && format <= FF_LLAMA_5) {
        mkmodel::LlamaFileSpec s;
        s.format  = format;
        s.n_vocab = n_vocab;
        mkmodel::write_llama_file(s, path);
    } else if (format == FF_LLAMA_GGUF) {
        mkmodel::ModelSpec s;
        s.n_vocab = n_vocab;
        mkmodel::write_model(s, path);
    } else if (format == FF_RWKV_1 || format == FF_RWKV_2) {
        mkmodel::RwkvSpec s;
        s.format  = format;
        s.n_vocab = n_vocab;
        mkmodel::write_rwkv_model(s, path);
        mkmodel::write_rwkv_vocab(dir.file("rwkv_vocab.embd"), mkmodel::gpt_vocab_texts(n_vocab), false);
    } else {
        mkmodel::GptSpec s;
        s.format  = format;
        s.n_vocab = n_vocab;
        s.n_embd  = 64;
        s.n_head  = 2; // v1 heads hold multiples of 32 values
        mkmodel::write_gpt_model(s, path);
    }
    return path;
}

class Reload : public GenerateTest {
protected:
    // Loads the file as `format` (whatever detection would say) with side
    // files from its folder, and generates greedily; the text, or "failed".
    std::string load_and_generate(const hostlm_test::TempDir& dir, const std::string& path, int format) {
        load_model_inputs in  = host_test::load_inputs(path);
        in.max_context_length = 64;
        in.forced_format      = format;
        in.debug_mode         = -1;
        const std::string exe = dir.path() + "/";
        in.executable_path    = exe.c_str();
        bool loaded           = false;
        {
            host_test::Capture quiet(true);
            loaded = load_model(in);
        }
        if (!loaded) return "no load";
        const generation_outputs r = run(greedy("Hello world", 6, 64));
        return r.status == 1 ? std::string(r.text) : "failed: " + printed_;
    }
};

TEST_F(Reload, EveryFormatGeneratesAsAtItsFirstLoad) {
    // One row per format; between the two loads of the small model comes one
    // of its family with more tokens, whose ids the small one must not see.
    const int formats[] = {
        FF_LLAMA_1, FF_LLAMA_2, FF_LLAMA_3, FF_LLAMA_4, FF_LLAMA_5, FF_LLAMA_GGUF, // v2, v3, current
        FF_GPTJ_1,  FF_GPTJ_2,  FF_GPTJ_3,  FF_GPTJ_4,  FF_GPTJ_5,                 // three generations
        FF_GPT2_1,  FF_GPT2_2,  FF_GPT2_3,  FF_GPT2_4,                             // three generations
        FF_RWKV_1,  FF_RWKV_2,                                                     // the two runtimes
        FF_NEOX_1,  FF_NEOX_2,  FF_NEOX_3,  FF_NEOX_4, FF_NEOX_5, FF_NEOX_6, FF_NEOX_7,
        FF_MPT_1,
    };
    for (const int format : formats) {
        SCOPED_TRACE(format);
        hostlm_test::TempDir small_dir, large_dir;
        const std::string    small = write_model(small_dir, format, 300);
        const std::string    large = write_model(large_dir, format, 600);

        const std::string first = load_and_generate(small_dir, small, format);
        if (first.find("failed") != std::string::npos || first == "no load") {
            ADD_FAILURE() << first;
            continue;
        }
        const int32_t n_vocab = driver::n_vocab;

        const std::string other = load_and_generate(large_dir, large, format);
        EXPECT_EQ(other.find("failed"), std::string::npos) << other;
        EXPECT_NE(other, "no load");

        EXPECT_EQ(load_and_generate(small_dir, small, format), first);
        EXPECT_EQ(driver::n_vocab, n_vocab);
        EXPECT_EQ(driver::vocab.id_to_token.size(), format <= FF_LLAMA_GGUF ? 0u : (size_t)n_vocab);
    }
}

} // namespace
