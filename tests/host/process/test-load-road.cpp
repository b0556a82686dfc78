// load_model end to end over crafted legacy headers and written files:
// family lines, forced formats, retry chains, the warm-up checks that answer
// "retry", the OpenCL environment, the context cap and the settings copied
// from the record.
#include "host-fixture.h"
#include "legacy-writer.h"
#include "vocab-sources.h"

#include <cmath>
#include <cstdlib>

namespace {

using host_test::Capture;
using host_test::count_of;
using host_test::write_words;

constexpr uint32_t GGML = 0x67676d6c;

const std::vector<uint32_t> k_gptj_100 = {GGML, 50400, 2048, 4096, 16, 28, 64, 1};
const std::vector<uint32_t> k_neox_405 = {GGML, 50432, 2048, 4096, 32, 16, 32, 1, 1};
const std::vector<uint32_t> k_mpt      = {GGML, 4096, 2048};

class LoadRoad : public testing::Test {
protected:
    // Loads with these inputs; keeps what was printed.
    bool load_with(const load_model_inputs& in) {
        Capture cap(true);
        const bool ok = load_model(in);
        out_          = cap.out();
        err_          = cap.err();
        return ok;
    }

    // Loads a file of these header words.
    bool load(const std::vector<uint32_t>& words, load_model_inputs in) {
        const std::string path = dir_.file("model.bin");
        write_words(path, words);
        in.model_filename = path.c_str();
        return load_with(in);
    }
    bool load(const std::vector<uint32_t>& words) { return load(words, host_test::load_inputs("")); }

    // Loads a written model file; keeps what was printed.
    bool load_file(const std::string& path, int32_t forced_format = 0) {
        load_model_inputs in = host_test::load_inputs(path);
        in.forced_format     = forced_format;
        return load_with(in);
    }

    hostlm_test::TempDir dir_;
    std::string          out_, err_;
};

std::string line(const char* verb, const char* family, int format) {
    return std::string("\n---\n") + verb + " as " + family + " model: (ver " + std::to_string(format) +
           ")\nAttempting to Load...\n---\n";
}

// NeoX files whose records hold F32 data where the header announces other
// weights: every loader answers 2 on it and the host walks its chain; the
// 400 loader reads a 405 file's par_res word as its ftype and fails, which
// ends the chain.
mkmodel::GptSpec neox_file(int format) {
    mkmodel::GptSpec s;
    s.format  = format; // n_vocab 50304: no GPT-2 count
    s.n_embd  = 64;
    s.n_head  = 4;
    s.n_ctx   = 32;
    return s;
}

TEST_F(LoadRoad, NeoxSizeMismatchWalksTheChain) {
    const struct {
        int              format;
        uint32_t         ftype; // the header word, F32 records after it
        std::vector<int> tried;
        size_t           retries;
        const char*      what;
    } cases[] = {
        {401, 2, {401, 402, 400}, 3, "Q4_0 announced: detected as 401"},
        {405, 1, {405, 404, 400}, 2, "F16 announced: detected as 405"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mkmodel::GptSpec s = neox_file(c.format);
        s.ftype = c.ftype;
        const std::string path = dir_.file("neox.bin");
        mkmodel::write_gpt_model(s, path);
        EXPECT_FALSE(load_file(path));
        size_t at = out_.find(line("Identified", "GPT-NEO-X", c.tried[0]));
        EXPECT_NE(at, std::string::npos) << out_;
        for (size_t i = 1; i < c.tried.size(); ++i) {
            const size_t next = out_.find(line("Retrying", "GPT-NEO-X", c.tried[i]), at);
            EXPECT_NE(next, std::string::npos) << c.tried[i];
            at = next;
        }
        EXPECT_EQ(count_of(out_, "Attempting to Load..."), c.tried.size());
        EXPECT_EQ(count_of(out_, "\nIncorrect Tensor Size Detected! Retrying GPT-NeoX model loading..."), c.retries);
        // a chain that ends in 2 ends quietly; a last answer of 0 says so
        EXPECT_EQ(err_.find("gpttype_load_model: failed to load model from '") != std::string::npos,
                  c.retries < c.tried.size());
        EXPECT_EQ(driver::neox_ctx_v2.ctx, nullptr) << "each retry released its arena";
        EXPECT_EQ(driver::neox_ctx_v3.ctx, nullptr);
    }
}

// GPT-J files written in one layout, read along the chain 100, 103, 102,
// 101: a transposed fc_in answers 2, NaN logits send the load on.
mkmodel::GptSpec gptj_file(int format) {
    mkmodel::GptSpec s;
    s.format  = format; // n_vocab 50400: detection's GPT-J count
    s.n_embd  = 64;
    s.n_head  = 2; // the v1 library's heads hold multiples of 32 values
    s.n_ctx   = 32;
    return s;
}

std::vector<std::string> gptj_loads(const std::string& out) {
    std::vector<std::string> loads;
    for (size_t at = out.find(": loading model from"); at != std::string::npos;
         at = out.find(": loading model from", at + 1)) {
        const size_t from = out.rfind('\n', at);
        loads.push_back(out.substr(from == std::string::npos ? 0 : from + 1,
                                   at - (from == std::string::npos ? 0 : from + 1)));
    }
    return loads;
}

TEST_F(LoadRoad, GptjChainUsesEachGeneration) {
    // a 101 file (detected as 100) whose logits are all NaN
    mkmodel::GptSpec s = gptj_file(101);
    s.edits.set_values = {{"lm_head.bias", NAN}};
    const std::string path = dir_.file("gptj-nan.bin");
    mkmodel::write_gpt_model(s, path);
    EXPECT_FALSE(load_file(path));
    EXPECT_EQ(gptj_loads(out_), (std::vector<std::string>{"legacy_gptj_model_load", "gptj_v2_model_load",
                                                          "gptj_v2_model_load", "legacy_gptj_model_load"}));
    EXPECT_EQ(count_of(out_, "\nFound a transposed tensor. This could be an older or newer model. "
                             "Retrying load..."), 1u);
    EXPECT_EQ(count_of(out_, "\nTensor Transposition Detected! Retrying GPT-J model loading..."), 1u);
    EXPECT_EQ(count_of(out_, "\nBad Logits detected! Retrying GPT-J model loading..."), 3u);
    for (int f : {103, 102, 101}) EXPECT_NE(out_.find(line("Retrying", "GPT-J", f)), std::string::npos) << f;
    EXPECT_EQ(driver::gptj_ctx_v1.ctx, nullptr);
    EXPECT_EQ(driver::gptj_ctx_v2.ctx, nullptr);
}

// A header claiming more layers than the graph of its generation holds
// (its tensors left out, which the loader zeroes) is refused by the loader
// of the detected format: the chain ends there, not at the warm-up's abort.
TEST_F(LoadRoad, LayersBeyondTheGraphEndTheChain) {
    const struct {
        int         format; // detected: the family's usual vocabulary, ftype 2000
        uint32_t    layers;
        const char* family;
        const char* loader;
        const char* why;
    } cases[] = {
        {104, 420, "GPT-J", "gptj_model_load", "n_layer = 420, the evaluation graph holds at most 419 layers"},
        {405, 322, "GPT-NEO-X", "gpt_neox_model_load",
         "n_layer = 322, the evaluation graph holds at most 321 layers"},
    };
    for (const auto& c : cases) {
        mkmodel::GptSpec s;
        s.format  = c.format;
        s.n_embd  = 16;
        s.n_head  = 2;
        s.n_ctx   = 16;
        s.n_layer = c.layers;
        for (const mkmodel::TensorSpec& t : mkmodel::gpt_tensors(s)) s.edits.omit_tensors.push_back(t.name);
        const std::string path = dir_.file("layers.bin");
        mkmodel::write_gpt_model(s, path);
        EXPECT_FALSE(load_file(path)) << c.format;
        EXPECT_NE(out_.find(line("Identified", c.family, c.format)), std::string::npos) << out_;
        EXPECT_EQ(count_of(out_, "Attempting to Load..."), 1u) << c.format;
        EXPECT_NE(err_.find(std::string(c.loader) + ": invalid model file '" + path + "' (" + c.why),
                  std::string::npos) << err_;
        EXPECT_NE(err_.find("gpttype_load_model: failed to load model from '" + path + "'"), std::string::npos);
        EXPECT_NE(out_.find("Cannot load '" + path + "': no " + c.family + " loader took it (last tried: ver " +
                            std::to_string(c.format) + ")."),
                  std::string::npos)
            << out_;
    }
}

// A GPT-2 file of v2 layouts whose header says F16 is detected as 200: the
// v1 loader finds the fused attention transposed and the chain goes on to
// 202, which loads it and generates.
TEST_F(LoadRoad, Gpt2TransposedV1FileWalksTo202) {
    mkmodel::GptSpec s;
    s.format  = 201; // n_vocab 50257: detection's GPT-2 count
    s.n_embd  = 64;
    s.n_head  = 2;
    s.n_ctx   = 32;
    s.wtype   = GGML_TYPE_F16;
    s.ftype   = 1;
    s.lm_head = false; // the v1 loader knows none
    const std::string path = dir_.file("gpt2.bin");
    mkmodel::write_gpt_model(s, path);
    ASSERT_TRUE(load_file(path)) << err_;
    EXPECT_NE(out_.find(line("Identified", "GPT-2", 200)), std::string::npos) << out_;
    EXPECT_NE(out_.find(line("Retrying", "GPT-2", 202)), std::string::npos);
    EXPECT_EQ(count_of(out_, "\nTensor Transposition Detected! Retrying GPT-2 model loading..."), 1u);
    EXPECT_EQ(driver::file_format, FF_GPT2_3);
    EXPECT_EQ(driver::n_vocab, 50257);
    EXPECT_EQ(driver::gpt2_ctx_v1.ctx, nullptr);
    EXPECT_NE(driver::gpt2_ctx_v2.ctx, nullptr);
    EXPECT_GT(driver::mem_per_token, 0u) << "the warm-up ran";
}

// "ggjt" version 3 files go to the legacy runtime v3, which the host gives
// neither a grouped-query factor nor an RMS epsilon.
TEST_F(LoadRoad, LlamaV3Files) {
    const struct {
        mkmodel::LlamaFileSpec spec;
        bool                   loads;
        const char*            message; // on standard error
        const char*            what;
    } cases[] = {
        {{}, true, "llama_v3_model_load_internal: format     = ggjt v3 (latest)", "a seeded F32 file"},
        {[] {
             mkmodel::LlamaFileSpec s;
             s.n_head_kv = 2; // heads kept: the host's n_gqa of 1 expects them repeated
             return s;
         }(),
         false, "has wrong shape; expected    64 x    64, got    64 x    32", "grouped-query heads kept"},
        {[] {
             mkmodel::LlamaFileSpec s;
             s.edits.type_codes = {{"layers.1.attention.wo.weight", 4}};
             return s;
         }(),
         false, "error loading model: unrecognized tensor type 4", "a retired tensor type"},
        {[] {
             mkmodel::LlamaFileSpec s;
             s.edits.cut_at = 200000; // inside the first layer's data
             return s;
         }(),
         false, "run past the end of the file", "a cut file"},
    };
    for (const auto& c : cases) {
        const std::string path = dir_.file("model.bin");
        mkmodel::write_llama_file(c.spec, path);
        EXPECT_EQ(load_file(path), c.loads) << c.what << err_;
        EXPECT_NE(out_.find(line("Identified", "LLAMA", 5)), std::string::npos) << c.what;
        EXPECT_NE(err_.find(c.message), std::string::npos) << c.what << err_;
        if (c.loads) {
            EXPECT_EQ(driver::file_format, FF_LLAMA_5) << c.what;
            EXPECT_EQ(driver::n_vocab, 320) << c.what;
            // the warm-up evaluated its four tokens from position 0
            EXPECT_EQ(llama_v3_get_kv_cache_token_count(driver::llama_ctx_v3), 4) << c.what;
        } else {
            EXPECT_NE(err_.find("gpttype_load_model: error: failed to load model '" + path + "'"),
                      std::string::npos) << c.what;
        }
    }
}

// "ggml", "ggmf" and "ggjt" version 1 and 2 files go to the legacy runtime
// v2, the new nibble order set for version 2 alone before it loads.
TEST_F(LoadRoad, LlamaV2Files) {
    const struct {
        int         format;
        bool        unshuffled;
        const char* version; // the loader's format line
    } cases[] = {
        {1, false, "'ggml' (old version with low tokenizer quality and no mmap support)"},
        {2, false, "ggmf v1 (old version with no mmap support)"},
        {3, false, "ggjt v1 (pre #1405)"},
        {4, true, "ggjt v2 (pre #1508)"},
    };
    for (const auto& c : cases) {
        mkmodel::LlamaFileSpec spec;
        spec.format = c.format;
        // detection takes "ggml" files of about 32,000 tokens for LLaMA
        if (c.format == 1) spec.vocab = mkmodel::LegacyVocab::Llama2;
        const std::string path = dir_.file("model.bin");
        mkmodel::write_llama_file(spec, path);
        ASSERT_TRUE(load_file(path)) << c.format << err_;
        EXPECT_NE(out_.find(line("Identified", "LLAMA", c.format)), std::string::npos) << c.format;
        EXPECT_NE(out_.find("Warning: Your model may be an OUTDATED format (ver " + std::to_string(c.format) + ")"),
                  std::string::npos) << c.format;
        EXPECT_NE(err_.find(std::string("llama_v2_model_load_internal: format     = ") + c.version + "\n"),
                  std::string::npos) << err_;
        EXPECT_EQ(driver::file_format, (FileFormat)c.format);
        EXPECT_EQ(GetQuantsUnshuffled(), c.unshuffled ? 1 : 0) << c.format;
        EXPECT_EQ(driver::n_vocab, c.format == 1 ? 32000 : 320);
        // the warm-up evaluated its four tokens from position 0
        EXPECT_EQ(llama_v2_get_kv_cache_token_count(driver::llama_ctx_v2), 4) << c.format;
    }
    SetQuantsUnshuffled(0);

    // a file the runtime refuses: a null context, the host's line
    mkmodel::LlamaFileSpec cut;
    cut.format        = 3;
    cut.edits.cut_at  = 200000;
    const std::string path = dir_.file("cut.bin");
    mkmodel::write_llama_file(cut, path);
    EXPECT_FALSE(load_file(path));
    EXPECT_NE(err_.find("llama_v2_init_from_file: failed to load model\n"), std::string::npos) << err_;
    EXPECT_NE(err_.find("gpttype_load_model: error: failed to load model '" + path + "'"), std::string::npos);
}

// MPT files are detected by a width of 4096 or 7168; smaller ones load under
// the forced format. A failed load is final: MPT has no retry chain.
TEST_F(LoadRoad, MptLoadsForcedAndFailsWithoutRetry) {
    mkmodel::GptSpec s;
    s.format  = 500;
    s.n_embd  = 64;
    s.n_head  = 4;
    s.n_ctx   = 32;
    const std::string path = dir_.file("mpt.bin");
    mkmodel::write_gpt_model(s, path);
    ASSERT_TRUE(load_file(path, FF_MPT_1)) << err_;
    EXPECT_EQ(driver::file_format, FF_MPT_1);
    EXPECT_EQ(driver::n_vocab, 50432);
    EXPECT_GT(driver::mem_per_token, 0u) << "the warm-up ran";
    ggml_free(driver::mpt_ctx_v3.ctx);
    driver::mpt_ctx_v3.ctx = nullptr;

    EXPECT_FALSE(load(k_mpt)); // a header cut after two words
    EXPECT_NE(out_.find(line("Identified", "MPT", 500)), std::string::npos);
    EXPECT_EQ(count_of(out_, "Attempting to Load..."), 1u);
    EXPECT_NE(err_.find("gpttype_load_model: failed to load model from"), std::string::npos);
}

// A load asking for context 0 takes the file's own; a format that holds
// none is refused before its loader runs (it built contexts of no position
// that evaluated nothing, or failed deep in the loader).
TEST_F(LoadRoad, ContextZeroIsTheFilesOwn) {
    mkmodel::GptSpec mpt;
    mpt.format = 500;
    mpt.n_embd = 64;
    mpt.n_head = 4;
    mpt.n_ctx  = 32; // max_seq_len
    mkmodel::write_gpt_model(mpt, dir_.file("mpt.bin"));
    mkmodel::write_llama_file({}, dir_.file("llama.bin"));
    mkmodel::RwkvSpec rwkv;
    mkmodel::write_rwkv_model(rwkv, dir_.file("rwkv.bin"));
    const struct {
        const char* file;
        int         forced;
        int32_t     n_ctx; // the driver's context after the load; 0: refused
        const char* family;
    } cases[] = {
        {"mpt.bin", FF_MPT_1, 32, "MPT"}, // took min(0, max_seq_len) and refused the file
        {"llama.bin", 0, 0, "LLAMA"},
        {"rwkv.bin", 0, 0, "RWKV"},
    };
    for (const auto& c : cases) {
        load_model_inputs in  = host_test::load_inputs(dir_.file(c.file));
        in.forced_format      = c.forced;
        in.max_context_length = 0;
        const bool loaded     = load_with(in);
        EXPECT_EQ(loaded, c.n_ctx > 0) << c.file << out_ << err_;
        if (c.n_ctx > 0) {
            EXPECT_EQ(driver::loaded_n_ctx, c.n_ctx) << c.file;
        } else {
            EXPECT_NE(out_.find(std::string("\nCannot load with a context size of 0 tokens: a ") + c.family +
                                " file of this format holds no context size of its own; give one.\n"),
                      std::string::npos)
                << out_;
            EXPECT_EQ(count_of(out_, "Attempting to Load..."), 1u) << c.file;
        }
    }
}

TEST_F(LoadRoad, HeaderOnlyRwkvFilesFailTheLoad) {
    const struct {
        std::vector<uint32_t> words;
        const char*           family;
        int                   format;
        const char*           message;
    } cases[] = {
        {{0x67676d66, 101}, "RWKV", 301, "gpttype_load_model: error: failed to load model '"},
        {{0x67676d66, 100}, "RWKV", 300, "gpttype_load_model: error: failed to load model '"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(load(c.words)) << c.format;
        EXPECT_NE(out_.find(line("Identified", c.family, c.format)), std::string::npos) << c.format;
        EXPECT_NE(err_.find(c.message), std::string::npos) << c.format << err_;
    }
}

TEST_F(LoadRoad, UnknownModel) {
    EXPECT_FALSE(load({0x01020304, 5, 6}));
    EXPECT_NE(out_.find(line("Identified", "LLAMA", 0)), std::string::npos);
    EXPECT_NE(out_.find("\nUnknown Model, cannot load.\n"), std::string::npos);

    load_model_inputs in = host_test::load_inputs("");
    Capture           cap(true);
    in.model_filename = nullptr; // a null path is the empty path
    const bool ok = load_model(in);
    cap.finish();
    EXPECT_FALSE(ok);
    EXPECT_NE(cap.err().find("check_file_format: failed to open ''"), std::string::npos);
}

TEST_F(LoadRoad, SaysWhyAFileIsNoModel) {
    hostlm_test::TempDir dir;
    host_test::write_bytes(dir.file("empty.bin"), "");
    host_test::write_bytes(dir.file("notes.txt"), "Dear diary,\n\tno model here");
    host_test::write_bytes(dir.file("short.bin"), std::string("\x01\"", 2));
    const struct {
        std::string path;
        std::string reason;
        const char* what;
    } cases[] = {
        {dir.file("missing.gguf"), "cannot open it (No such file or directory)", "no such file"},
        {dir.path(), "cannot open it (Is a directory)", "a directory"},
        {dir.file("empty.bin"), "the file is empty", "an empty file"},
        {"/dev/null", "the file is empty", "a device with nothing to read"},
        {dir.file("notes.txt"), "not a model file (it begins with \"Dear dia\")", "a text file"},
        {dir.file("short.bin"), "not a model file (it begins with \"\\x01\\x22\")",
         "bytes escaped, quotes too; shorter than a magic"},
    };
    for (const auto& c : cases) {
        load_model_inputs in = host_test::load_inputs(c.path);
        Capture           cap(true);
        const bool        ok = load_model(in);
        cap.finish();
        EXPECT_FALSE(ok) << c.what;
        // The Part's lines stay; the reason follows them.
        const std::string& out = cap.out();
        const size_t unknown = out.find("\nUnknown Model, cannot load.\n");
        EXPECT_NE(unknown, std::string::npos) << c.what << "\n" << out;
        EXPECT_NE(out.find("Cannot load '" + c.path + "': " + c.reason + ".\n", unknown), std::string::npos)
            << c.what << "\n" << out;
    }

    // A known magic that detection could not read has no reason to add.
    host_test::write_bytes(dir.file("broken.gguf"), "GGUF\x03");
    load_model_inputs in = host_test::load_inputs(dir.file("broken.gguf"));
    Capture           cap(true);
    EXPECT_FALSE(load_model(in));
    EXPECT_EQ(cap.out().find("Cannot load"), std::string::npos) << cap.out();
}

TEST_F(LoadRoad, ForcedFormat) {
    load_model_inputs in = host_test::load_inputs("");
    in.forced_format     = 5;
    EXPECT_FALSE(load(k_gptj_100, in));
    EXPECT_NE(out_.find("\nWARNING: FILE FORMAT FORCED TO VER 5\nIf incorrect, loading may fail or "
                        "crash.\n"),
              std::string::npos);
    EXPECT_NE(out_.find(line("Identified", "LLAMA", 5)), std::string::npos);
    // the v3 loader read the GPT-J header as LLaMA hyper-parameters
    EXPECT_NE(err_.find("error loading model: n_vocab 50400 is more than the 0 bytes left in the file"),
              std::string::npos) << err_;

    in.forced_format = 9999; // no such format
    EXPECT_FALSE(load(k_gptj_100, in));
    EXPECT_NE(out_.find(line("Identified", "LLAMA", 9999)), std::string::npos);
    EXPECT_NE(out_.find("\nUnknown Model, cannot load.\n"), std::string::npos);
}

TEST_F(LoadRoad, OpenClEnvironment) {
    const struct {
        int32_t     selector;
        const char *configured, *platform, *device;
    } cases[] = {
        {123, "1", "2", "3"},
        {0, "0", "0", "0"},
        {-15, "0", "-1", "-5"},
        {7, "1", "0", "7"},
    };
    for (const auto& c : cases) {
        load_model_inputs in      = host_test::load_inputs("");
        in.opencl_device_selector = c.selector;
        load({0x01020304}, in);
        EXPECT_STREQ(getenv("GGML_OPENCL_CONFIGURED"), c.configured) << c.selector;
        EXPECT_STREQ(getenv("GGML_OPENCL_PLATFORM"), c.platform) << c.selector;
        EXPECT_STREQ(getenv("GGML_OPENCL_DEVICE"), c.device) << c.selector;
        EXPECT_EQ(platformenv, std::string("GGML_OPENCL_PLATFORM=") + c.platform);
        EXPECT_EQ(deviceenv, std::string("GGML_OPENCL_DEVICE=") + c.device);
    }
}

TEST_F(LoadRoad, SettingsFromTheRecord) {
    load_model_inputs in  = host_test::load_inputs("");
    in.max_context_length = 32768;
    in.threads            = 3;
    in.blas_threads       = 5;
    in.batch_size         = 16;
    in.blas_batch_size    = -1;
    in.f16_kv             = false;
    in.debug_mode         = -1;
    in.use_smart_context  = true;
    in.executable_path    = "/opt/host/";
    in.lora_filename      = nullptr;
    const char* banned[]  = {"", "foo", nullptr, "bar"};
    for (int i = 0; i < 4; ++i) in.banned_strings[i] = banned[i];

    EXPECT_FALSE(load(k_neox_405, in));
    EXPECT_NE(out_.find("Warning: Only GGUF models can use max context above 16k. Max context "
                        "lowered to 16k.\n"),
              std::string::npos);
    EXPECT_NE(out_.find("Using automatic RoPE scaling (scale:1.000, base:200000.0)\n"),
              std::string::npos);
    EXPECT_NE(out_.find("System Info: "), std::string::npos);
    EXPECT_EQ(driver::host_settings.n_ctx, 16384);
    EXPECT_EQ(driver::neox_ctx_v3.hparams.n_ctx, 16384);
    EXPECT_EQ(driver::gptj_ctx_v1.hparams.n_ctx, 16384);
    EXPECT_EQ(driver::mpt_ctx_v3.hparams.n_ctx, 16384);
    EXPECT_EQ(driver::neox_ctx_v3.hparams.rope_freq_base, 200000.0f);
    EXPECT_EQ(driver::gptj_ctx_v3.hparams.rope_freq_base, 200000.0f);
    EXPECT_EQ(driver::gptj_ctx_v2.hparams.rope_freq_base, 10000.0f) << "only the current library's";
    EXPECT_EQ(driver::threads, 3);
    EXPECT_EQ(driver::host_settings.n_threads, 3);
    EXPECT_EQ(driver::blas_threads, 5);
    EXPECT_EQ(driver::host_settings.n_threads_batch, 5);
    EXPECT_EQ(driver::batch_size, 16);
    EXPECT_EQ(driver::host_settings.n_batch, 16);
    EXPECT_EQ(driver::blas_batch_size, 8) << "0 or less means 8";
    EXPECT_FALSE(driver::host_settings.memory_f16);
    EXPECT_EQ(driver::debug_mode, -1);
    EXPECT_TRUE(driver::use_smart_context);
    EXPECT_EQ(executable_path, "/opt/host/");
    EXPECT_EQ(lora_filename, "");
    EXPECT_EQ(driver::banned_token_strings, (std::vector<std::string>{"foo", "bar"}));
    EXPECT_EQ(GetQuantsUnshuffled(), 0);
}

TEST_F(LoadRoad, GptjBadLogitsRetry) {
    // 100: a NaN first logit sends the load on to 103, whose loader then
    // meets the 100 layout's transposed fc_in.
    mkmodel::GptSpec s = gptj_file(100);
    s.edits.set_values = {{"lm_head.bias", NAN, -1}};
    const std::string path = dir_.file("gptj-100-nan.bin");
    mkmodel::write_gpt_model(s, path);
    // the loaded model's context takes the lowest free slot
    ggml_v1_context* lowest = ggml_v1_init({1024, nullptr});
    ASSERT_NE(lowest, nullptr);
    ggml_v1_free(lowest);
    EXPECT_FALSE(load_file(path));
    EXPECT_EQ(count_of(out_, "\nBad Logits detected! Retrying GPT-J model loading..."), 1u);
    EXPECT_NE(out_.find(line("Retrying", "GPT-J", 103)), std::string::npos);
    EXPECT_EQ(count_of(out_, "\nTensor Transposition Detected! Retrying GPT-J model loading..."), 3u);
    EXPECT_EQ(driver::gptj_ctx_v1.ctx, nullptr);
    // freed before the retry: its slot is the first free one again
    ggml_v1_context* again = ggml_v1_init({1024, nullptr});
    EXPECT_EQ(again, lowest);
    ggml_v1_free(again);
}

TEST_F(LoadRoad, GptjTwoRunCheck) {
    const struct {
        std::vector<mkmodel::SetValues> values;
        uint32_t                        n_vocab; // 0: GPT-J's; else forced to 103
        bool                            retried;
        bool                            size_line;
        const char*                     what;
    } cases[] = {
        // every logit 0 whatever the input: the two warm-ups agree
        {{{"lm_head.weight", 0.0f, -1}, {"lm_head.bias", 0.0f, -1}}, 0, true, false,
         "zero weights: the same logits, bad"},
        {{}, 0, false, false, "seeded weights: different logits, loaded"},
        // the second warm-up's ids are past a 4-token vocabulary: it fails
        // and leaves the first logits
        {{}, 4, false, true, "four logits or fewer: the size line"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mkmodel::GptSpec s = gptj_file(103); // ftype 1000: detected as 103
        s.n_vocab          = c.n_vocab;
        s.edits.set_values = c.values;
        const std::string path = dir_.file("gptj-103.bin");
        mkmodel::write_gpt_model(s, path);
        ggml_v2_context* lowest = ggml_v2_init({16, nullptr, false});
        ggml_v2_free(lowest);
        const bool ok = load_file(path, c.n_vocab ? FF_GPTJ_4 : 0);
        EXPECT_EQ(ok, !c.retried);
        EXPECT_EQ(driver::file_format, c.retried ? FF_GPTJ_2 : FF_GPTJ_4);
        // the chain ends at 101, whose v1 loader takes no ftype of 1000
        EXPECT_EQ(err_.find("(bad f16 value 1000)") != std::string::npos, c.retried);
        // 103 and then 102 see the same logits twice
        EXPECT_EQ(count_of(out_, "Bad Logits detected!"), c.retried ? 2u : 0u);
        EXPECT_EQ(count_of(out_, "\nError: Logit array sizes are bad!\n"), c.size_line ? 1u : 0u);
        // the rejected model's v2 context is freed; a loaded one keeps it
        EXPECT_EQ(driver::gptj_ctx_v2.ctx == nullptr, c.retried);
        ggml_v2_context* next = ggml_v2_init({16, nullptr, false});
        EXPECT_EQ(next == lowest, c.retried) << "its slot is free again";
        ggml_v2_free(next);
        if (driver::gptj_ctx_v2.ctx) ggml_v2_free(driver::gptj_ctx_v2.ctx);
        driver::gptj_ctx_v2.ctx = nullptr;
        if (driver::gptj_ctx_v1.ctx) ggml_v1_free(driver::gptj_ctx_v1.ctx);
        driver::gptj_ctx_v1.ctx = nullptr;
    }
}

// A 401 file whose only signal is the final norm's bias through one row of
// embed_out: the probe's most likely token after "1 2 3 4 5 6 7" decides
// between the old RedPajama layout (402) and 401.
TEST_F(LoadRoad, NeoxParallelResidualProbe) {
    const struct {
        const char* text; // of the token the model picks
        bool        retried;
    } cases[] = {
        {" 8", true},
        {" 9", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        mkmodel::GptSpec s = neox_file(401);
        s.n_vocab = 96;
        s.wtype   = GGML_TYPE_Q4_0; // ftype 2: detection's 401
        s.vocab   = {"1", " 2", " 3", " 4", " 5", " 6", " 7", " 8", " 9"};
        for (uint32_t i = (uint32_t)s.vocab.size(); i < s.n_vocab; ++i) s.vocab.push_back("t" + std::to_string(i));
        const int64_t pick = c.text[1] - '1';
        s.edits.set_values = {{"gpt_neox.final_layer_norm.weight", 0.0f},
                              {"gpt_neox.final_layer_norm.bias", 1.0f},
                              {"embed_out.weight", 0.0f},
                              {"embed_out.weight", 1.0f, pick}};
        const std::string path = dir_.file("neox-401.bin");
        mkmodel::write_gpt_model(s, path);
        ASSERT_TRUE(load_file(path)) << err_;
        EXPECT_NE(out_.find(line("Identified", "GPT-NEO-X", 401)), std::string::npos);
        EXPECT_EQ(count_of(out_, "Old RedPajama NeoX Detected! Switching to new format! "
                                 "(use_parallel_residual=False)"),
                  c.retried ? 1u : 0u);
        EXPECT_EQ(driver::file_format, c.retried ? FF_NEOX_3 : FF_NEOX_2);
        EXPECT_EQ(driver::neox_ctx_v2.hparams.par_res, c.retried ? 0 : 1) << "402 is sequential";
        EXPECT_NE(driver::neox_ctx_v2.ctx, nullptr);
        ggml_v2_free(driver::neox_ctx_v2.ctx);
        driver::neox_ctx_v2.ctx = nullptr;
        driver::vocab = gpt_vocab{};
    }
}

// The buffers the load gave the context, and the contexts themselves.
template <typename Context>
void release_buffers(Context* ctx) {
    if (ctx == nullptr) return;
    free(ctx->state_out);
    free(ctx->logits_out);
    ctx->state_out = ctx->logits_out = nullptr;
}

void release_rwkv() {
    release_buffers(driver::rwkv_ctx_v3);
    release_buffers(driver::rwkv_ctx_v2);
    rwkv_free(driver::rwkv_ctx_v3);
    driver::rwkv_ctx_v3 = nullptr;
    rwkv_v2_free(driver::rwkv_ctx_v2);
    driver::rwkv_ctx_v2 = nullptr;
    rwkv_vocab.clear(); // the readers only ever append
}

// The buffer pointers the load set in the format's context.
template <typename Context>
void expect_buffers(const Context* ctx, const char* what) {
    ASSERT_NE(ctx, nullptr) << what;
    EXPECT_EQ(ctx->state_in, nullptr) << what;
    EXPECT_NE(ctx->state_out, nullptr) << what;
    EXPECT_NE(ctx->logits_out, nullptr) << what;
}

// RWKV loads: version 101 and version 100 files written for their
// runtimes; the vocabulary files in a temporary directory named as the host
// program's.
class LoadRoadRwkv : public LoadRoad {
protected:
    void TearDown() override { release_rwkv(); }

    // Loads path with exe_.path() as the executable path.
    bool load_rwkv(const std::string& path) {
        exe_path_            = exe_.path() + "/";
        load_model_inputs in = host_test::load_inputs(path);
        in.executable_path   = exe_path_.c_str();
        return load_with(in);
    }
    std::string rwkv_file(int format, uint32_t n_vocab) {
        mkmodel::RwkvSpec s;
        s.format  = format;
        s.n_vocab = n_vocab;
        s.n_embed = 32;
        s.n_layer = 1;
        const std::string path = dir_.file(format == 301 ? "rwkv.bin" : "rwkv-100.bin");
        mkmodel::write_rwkv_model(s, path);
        return path;
    }
    std::string rwkv_101(uint32_t n_vocab) { return rwkv_file(301, n_vocab); }
    std::string rwkv_100(uint32_t n_vocab) { return rwkv_file(300, n_vocab); }

    hostlm_test::TempDir exe_;
    std::string          exe_path_;
};

TEST_F(LoadRoadRwkv, ChoosesTheVocabularyAndGivesBuffers) {
    const std::vector<std::string> texts = {"a", "b", "a"}; // a repeated text keeps the last id

    const struct {
        uint32_t    version;
        size_t      n_vocab;
        bool        world;
        const char* init_line;
        const char* what;
    } cases[] = {
        {101, 65536, true, "\nRWKV Init: State Buffer:%lu, Logit Buffer:%lu\n",
         "301 with more than 60000 tokens: the world vocabulary"},
        {101, 50277, false, "\nRWKV Init: State Buffer:%lu, Logit Buffer:%lu\n",
         "301 with 50277 tokens: the standard one"},
        {100, 65536, false, "\nRWKV old Init: State Buffer:%lu, Logit Buffer:%lu\n",
         "300: always the standard one"},
    };
    for (const auto& c : cases) {
        mkmodel::write_rwkv_vocab(exe_.file("rwkv_vocab.embd"), texts, false);
        mkmodel::write_rwkv_world_vocab(exe_.file("rwkv_world_vocab.embd"), texts, false);
        driver::vocab = gpt_vocab{};
        EXPECT_TRUE(load_rwkv(c.version == 101 ? rwkv_101((uint32_t)c.n_vocab) : rwkv_100((uint32_t)c.n_vocab)))
            << c.what << out_;

        const std::string reading = c.world ? "\nReading world vocab from " : "\nReading vocab from ";
        EXPECT_EQ(count_of(out_, reading + exe_path_), 1u) << c.what << out_;
        EXPECT_EQ(count_of(out_, "\nUsing WORLD TOKENIZER"), c.world ? 1u : 0u) << c.what;
        EXPECT_EQ(count_of(out_, "\nDetected Vocab: " + std::to_string(c.n_vocab)), c.version == 101 ? 1u : 0u)
            << c.what;
        const size_t state = 32 * 1 * 5;
        char init[128];
        snprintf(init, sizeof init, c.init_line, (unsigned long)state * 4 + 512, (unsigned long)c.n_vocab * 4 + 512);
        EXPECT_NE(out_.find(init), std::string::npos) << c.what << out_;
        // the world file leaves token 0 out: its reader puts a placeholder there
        const size_t count = 3;
        EXPECT_NE(out_.find("\nRWKV Vocab: " + std::to_string(count) + "\n"), std::string::npos) << c.what;
        EXPECT_EQ(driver::n_vocab, (int32_t)count) << c.what;
        EXPECT_EQ(driver::vocab.token_to_id["a"], (int32_t)count - 1) << c.what;
        EXPECT_EQ(driver::batch_size, 1) << c.what;
        ASSERT_EQ(driver::logits.size(), count) << c.what;
        // the warm-up's logits of token 0, as many as the vocabulary has
        const float* warm_up = nullptr;
        if (c.version == 100) {
            expect_buffers(driver::rwkv_ctx_v2, c.what);
            warm_up = driver::rwkv_ctx_v2->logits_out;
        } else {
            expect_buffers(driver::rwkv_ctx_v3, c.what);
            warm_up = driver::rwkv_ctx_v3->logits_out;
        }
        for (size_t i = 0; i < count; ++i) EXPECT_EQ(driver::logits[i], warm_up[i]) << c.what;
        release_rwkv();
    }
}

TEST_F(LoadRoadRwkv, MissingVocabularyFileFailsTheLoad) {
    const struct {
        bool        v101;
        uint32_t    n_vocab;
        const char* file;
        const char* what;
    } cases[] = {
        {true, 50277, "rwkv_vocab.embd", "301: the standard file"},
        {true, 65536, "rwkv_world_vocab.embd", "301 above 60000 tokens: the world file"},
        {false, 50277, "rwkv_vocab.embd", "300: the standard file"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(load_rwkv(c.v101 ? rwkv_101(c.n_vocab) : rwkv_100(c.n_vocab))) << c.what;
        const std::string line = "\nError: cannot read RWKV vocabulary file " + exe_path_ + c.file + " (it must be in " +
                                 exe_path_ + ", the directory the host names for side files)\n";
        EXPECT_EQ(count_of(out_, line), 1u) << c.what << out_;
        // the reader's own message comes first
        EXPECT_NE(out_.find("Unable to open RWKV"), std::string::npos) << c.what;
        // the failed load keeps neither runtime's context
        EXPECT_EQ(driver::rwkv_ctx_v3, nullptr) << c.what;
        EXPECT_EQ(driver::rwkv_ctx_v2, nullptr) << c.what;
        release_rwkv();
    }
}

TEST_F(LoadRoadRwkv, CopiesNoMoreLogitsThanTheContextHas) {
    // A vocabulary file longer than the model's two logits: the row is the
    // model's two, both copied, and the texts past them go unused.
    mkmodel::write_rwkv_vocab(exe_.file("rwkv_vocab.embd"), {"a", "b", "c", "d"}, false);
    driver::logits.assign(9, 7.0f);
    EXPECT_TRUE(load_rwkv(rwkv_100(2))) << out_;
    EXPECT_NE(out_.find("\nRWKV old Init: State Buffer:1152, Logit Buffer:520\n"), std::string::npos) << out_;
    EXPECT_NE(out_.find("\nRWKV Vocab: 4\n\nWarning: the RWKV vocabulary file holds 4 texts, the model 2 "
                        "tokens; the texts past 2 are unused.\n"),
              std::string::npos)
        << out_;
    EXPECT_EQ(driver::n_vocab, 2);
    ASSERT_EQ(driver::logits.size(), 2u);
    ASSERT_NE(driver::rwkv_ctx_v2, nullptr);
    EXPECT_EQ(driver::logits[0], driver::rwkv_ctx_v2->logits_out[0]);
    EXPECT_EQ(driver::logits[1], driver::rwkv_ctx_v2->logits_out[1]);
}

TEST_F(LoadRoad, NibbleOrderFlag) {
    const std::string gptj_103 = dir_.file("gptj-103.bin");
    mkmodel::write_gpt_model(gptj_file(103), gptj_103);
    EXPECT_TRUE(load_file(gptj_103));
    EXPECT_EQ(GetQuantsUnshuffled(), 1);
    ggml_v2_free(driver::gptj_ctx_v2.ctx);
    driver::gptj_ctx_v2.ctx = nullptr;
    EXPECT_FALSE(load(k_gptj_100)) << "a header alone";
    EXPECT_EQ(GetQuantsUnshuffled(), 0) << "every load starts from the old order";
}

} // namespace
