// v2 model loading and context creation: size classes and the unknown
// class's warning, the feed-forward width, the memory report, the legacy
// notices, vocabulary-only loads, the GPU offload rule, the progress dots,
// and the refusals that end in a null context.
#include "v2-fixture.h"

using hostlm_test::TempDir;
using v2_test::has;
using v2_test::load;
using v2_test::small_params;
using v2_test::write_file;

namespace {

// The hyper-parameter words of a "ggmf" or "ggjt" file, by index from the
// file start ("ggml" has no version word: one less).
enum : uint32_t { W_N_VOCAB = 2, W_N_EMBD, W_N_MULT, W_N_HEAD, W_N_LAYER, W_N_ROT, W_FTYPE };

mkmodel::LlamaFileSpec spec_with(int format, std::vector<std::pair<uint32_t, uint32_t>> words = {}) {
    mkmodel::LlamaFileSpec s;
    s.format          = format;
    s.edits.set_words = std::move(words);
    return s;
}

llama_v2_context_params vocab_only() {
    llama_v2_context_params p = small_params();
    p.vocab_only = true;
    return p;
}

// The class follows the layer count alone; any other count is sized as 7B
// with a warning. Only the header word changes: the loads are vocab_only.
TEST(LlamaV2Model, SizeClasses) {
    TempDir dir;
    const struct {
        uint32_t    n_layer;
        e_model2    type;
        const char* name;
    } cases[] = {
        {26, LLAMA_V2_MODEL_UNKNOWN, "UNKNOWN"}, // catches a missing default class
        {32, LLAMA_V2_MODEL_7B, "7B"},
        {40, LLAMA_V2_MODEL_13B, "13B"},
        {60, LLAMA_V2_MODEL_30B, "30B"},
        {80, LLAMA_V2_MODEL_65B, "65B"},
    };
    const std::string warning = "\nWARNING: NON-STANDARD LLAMA FILE DETECTED. DEFAULT TO 7B SIZE.\n";
    for (const auto& c : cases) {
        const std::string path = write_file(dir, spec_with(3, {{W_N_LAYER, c.n_layer}}));
        auto r = load(path, vocab_only());
        ASSERT_NE(r.ctx, nullptr) << r.err;
        EXPECT_EQ(r.ctx->model.type, c.type) << c.n_layer;
        EXPECT_TRUE(has(r.err, std::string("llama_v2_model_load_internal: model size = ") + c.name + "\n")) << r.err;
        EXPECT_EQ(has(r.out, warning), c.type == LLAMA_V2_MODEL_UNKNOWN) << c.n_layer;
    }
    // the unknown class takes the 7B sizes
    for (auto* table : {llama_v2_mem_req_eval, llama_v2_mem_req_scratch0, llama_v2_mem_req_scratch1,
                        llama_v2_mem_req_kv_self}) {
        EXPECT_EQ(table(LLAMA_V2_MODEL_UNKNOWN), table(LLAMA_V2_MODEL_7B));
    }
    EXPECT_EQ(llama_v2_mem_req_kv_self(LLAMA_V2_MODEL_65B), 5368709120u);
    EXPECT_EQ(llama_v2_mem_req_eval(LLAMA_V2_MODEL_30B), 1342177280u);
}

TEST(LlamaV2Model, FeedForwardWidth) {
    const struct {
        uint32_t n_embd, n_mult, n_ff;
    } cases[] = {{4096, 256, 11008}, {5120, 256, 13824}, {6656, 256, 17920}, {8192, 256, 22016}, {64, 4, 172}};
    for (const auto& c : cases) {
        llama_v2_hparams hp;
        hp.n_embd = c.n_embd;
        hp.n_mult = c.n_mult;
        EXPECT_EQ(llama_v2_n_ff(hp), c.n_ff) << c.n_embd;
    }
}

// The report's lines in order; a full load adds the sizes, a vocabulary-only
// one stops before them and makes no cache.
TEST(LlamaV2Model, ReportAndVocabularyOnly) {
    TempDir dir;
    const std::string path = write_file(dir, spec_with(3));
    const std::vector<std::string> lines = {
        "format     = ggjt v1 (pre #1405)\n", "n_vocab    = 320\n", "n_ctx      = 64\n",
        "n_embd     = 64\n",  "n_mult     = 4\n",  "n_head     = 4\n", "n_layer    = 2\n",
        "n_rot      = 16\n",  "ftype      = 0 (all F32)\n", "n_ff       = 172\n", "n_parts    = 1\n",
        "model size = UNKNOWN\n"};
    auto full = load(path, small_params());
    ASSERT_NE(full.ctx, nullptr) << full.err;
    size_t at = 0;
    for (const std::string& l : lines) {
        const size_t found = full.err.find("llama_v2_model_load_internal: " + l, at);
        ASSERT_NE(found, std::string::npos) << l << full.err;
        at = found;
    }
    EXPECT_TRUE(has(full.err, "llama_v2_model_load_internal: ggml ctx size =   0.01 MB\n")) << full.err;
    EXPECT_TRUE(has(full.err, "(+ 1026.00 MB per state)\n")) << full.err;
    EXPECT_TRUE(has(full.err, "llama_v2_init_from_file: kv self size  =    0.03 MB\n")) << full.err;
    EXPECT_NE(full.ctx->model.kv_self.ctx, nullptr);

    auto vocab = load(path, vocab_only());
    ASSERT_NE(vocab.ctx, nullptr) << vocab.err;
    EXPECT_TRUE(has(vocab.err, "llama_v2_model_load_internal: n_ff       = 172\n"));
    EXPECT_FALSE(has(vocab.err, "ggml ctx size")) << vocab.err;
    EXPECT_FALSE(has(vocab.err, "mem required")) << vocab.err;
    EXPECT_FALSE(has(vocab.err, "kv self size")) << vocab.err;
    EXPECT_EQ(vocab.ctx->model.kv_self.ctx, nullptr) << "no cache";
    EXPECT_EQ(llama_v2_n_vocab(vocab.ctx.get()), 320);
}

// A "ggml" file of 32001 tokens is taken for GPT4ALL v1: 32000 entries are
// read and the last id is an empty piece the context still counts.
TEST(LlamaV2Model, Gpt4allVocabulary) {
    TempDir dir;
    mkmodel::LlamaFileSpec spec;
    spec.format        = 1;
    spec.vocab         = mkmodel::LegacyVocab::Llama2;
    spec.n_vocab       = 32001;
    spec.vocab_entries = 32000;
    auto r = load(write_file(dir, spec), small_params());
    ASSERT_NE(r.ctx, nullptr) << r.err;
    EXPECT_TRUE(has(r.out, "!! WARNING: Model appears to be GPT4ALL v1 model, triggering compatibility fix !!"));
    EXPECT_EQ(llama_v2_n_vocab(r.ctx.get()), 32001);
    EXPECT_STREQ(llama_v2_token_to_str(r.ctx.get(), 32000), "");
    EXPECT_EQ(llama_v2_token_to_str(r.ctx.get(), 32001), nullptr);
    EXPECT_EQ(v2_test::eval(r.ctx.get(), {1, 32000}, 0), 0) << "the padded id has its embedding row";
}

// An F32 cache doubles the per-state figure; the cache buffer holds both
// halves of every layer and position, and 2 MiB more.
TEST(LlamaV2Model, F32CacheOfA7BClass) {
    TempDir dir;
    mkmodel::LlamaFileSpec spec;
    spec.format  = 3;
    spec.n_embd  = 32;
    spec.n_head  = 2;
    spec.n_layer = 32;
    llama_v2_context_params p = small_params();
    p.n_ctx  = 512;
    p.f16_kv = false;
    auto r = load(write_file(dir, spec), p);
    ASSERT_NE(r.ctx, nullptr) << r.err;
    EXPECT_EQ(r.ctx->model.type, LLAMA_V2_MODEL_7B);
    EXPECT_TRUE(has(r.err, "(+ 2052.00 MB per state)\n")) << r.err;
    EXPECT_EQ(r.ctx->model.kv_self.buf.size, 2u * 32 * 32 * 512 * 4 + 2097152);
    EXPECT_EQ(r.ctx->model.kv_self.k->type, GGML_V2_TYPE_F32);
}

// The notices only say which generation's compatibility changes apply.
TEST(LlamaV2Model, LegacyNotices) {
    TempDir dir;
    const std::string v1 = "\nLegacy LLAMA GGJT v1 compatability changes triggered.\n";
    const std::string v2 = "\nLegacy LLAMA GGJT v2 compatability changes triggered.\n";
    const struct {
        int      format;
        uint32_t ftype;
        bool     first, second;
    } cases[] = {
        {2, 2, true, true},   // "ggmf" Q4_0: both
        {2, 7, false, true},  // "ggmf" Q8_0: only the second
        {2, 1, false, false}, // "ggmf" F16: none
        {1, 3, true, true},   // "ggml" Q4_1: both (its ftype word is one earlier)
        {4, 3, false, true},  // "ggjt" v2 Q4_1: only the second
        {4, 8, false, false}, // "ggjt" v2 Q5_0: none
        {5, 2, false, false}, // "ggjt" v3: none
    };
    for (const auto& c : cases) {
        const uint32_t word = c.format == 1 ? W_FTYPE - 1 : W_FTYPE;
        auto r = load(write_file(dir, spec_with(c.format, {{word, c.ftype}})), vocab_only());
        ASSERT_NE(r.ctx, nullptr) << r.err;
        EXPECT_EQ(has(r.out, v1), c.first) << c.format << " " << c.ftype;
        EXPECT_EQ(has(r.out, v2), c.second) << c.format << " " << c.ftype;
    }
}

// The ftype word is a number until it is known: a value the names lack
// prints as unknown (and an enumeration never holds it).
TEST(LlamaV2Model, FtypeWordsWithoutAName) {
    TempDir dir;
    const struct {
        uint32_t    ftype;
        const char* name;
    } cases[] = {
        {9, "mostly Q5_1"},                    // the last name
        {10, "unknown, may not work"},         // just past it
        {128, "unknown, may not work"},        // past the enumeration's range
        {0xffffffff, "unknown, may not work"}, // the largest word
    };
    for (const auto& c : cases) {
        auto r = load(write_file(dir, spec_with(3, {{W_FTYPE, c.ftype}})), vocab_only());
        ASSERT_NE(r.ctx, nullptr) << r.err;
        EXPECT_TRUE(has(r.err, "llama_v2_model_load_internal: ftype      = " + std::to_string(c.ftype) + " (" +
                                   c.name + ")\n"))
            << r.err;
    }
}

// Only the new nibble order offloads, and only to a device that exists:
// without one nothing moves, with one warning.
TEST(LlamaV2Model, OffloadRule) {
    TempDir dir;
    const std::string path = write_file(dir, spec_with(4));
    const struct {
        bool        unshuffled;
        int         n_gpu_layers;
        const char* err;     // expected on standard error, or ""
        const char* out;     // expected on standard output, or ""
        bool        offload_lines;
    } cases[] = {
        {true, 35, "llama_v2_model_load_internal: no usable GPU: n_gpu_layers = 35 ignored, all layers stay "
                   "on the CPU\n", "", true},
        {true, 0, "", "", true}, // the report says 0 layers and 0 MB
        {false, 10, "", "\n[WARNING: Old format does not support GPU offloading! It will be deactivated!]\n", false},
        {false, 0, "", "", false},
    };
    for (const auto& c : cases) {
        SetQuantsUnshuffled(c.unshuffled);
        llama_v2_context_params p = small_params();
        p.n_gpu_layers = c.n_gpu_layers;
        auto r = load(path, p);
        SetQuantsUnshuffled(0);
        ASSERT_NE(r.ctx, nullptr) << r.err;
        if (*c.err) {
            EXPECT_TRUE(has(r.err, c.err)) << r.err;
        }
        EXPECT_EQ(has(r.err, "no usable GPU"), *c.err != 0) << c.n_gpu_layers;
        if (*c.out) {
            EXPECT_TRUE(has(r.out, c.out)) << r.out;
        }
        EXPECT_EQ(has(r.out, "Old format does not support GPU"), *c.out != 0);
        EXPECT_EQ(has(r.err, "llama_v2_model_load_internal: [old cublas] offloading 0 layers to GPU\n"),
                  c.offload_lines) << r.err;
        EXPECT_EQ(has(r.err, "llama_v2_model_load_internal: [old cublas] total VRAM used: 0 MB\n"), c.offload_lines);
        EXPECT_FALSE(has(r.err, "offloading output layer"));
        for (const auto& layer : r.ctx->model.layers) EXPECT_EQ(layer.wq->backend, GGML_V2_BACKEND_CPU);
    }
}

// Q4_2 and Q4_3 have kernels in the old nibble order only, and products
// read whole blocks: files the kernels cannot take are refused at load
// instead of aborting their first evaluation.
TEST(LlamaV2Model, TypesTheNibbleOrderCannotCompute) {
    TempDir dir;
    mkmodel::LlamaFileSpec spec = spec_with(3);
    spec.edits.reshape_tensors = {{"layers.0.attention.wq.weight", (ggml_type)GGML_V2_TYPE_Q4_2, {64, 64}}};
    const std::string path = write_file(dir, spec);
    {
        auto r = load(path, small_params());
        ASSERT_NE(r.ctx, nullptr) << r.err;
        EXPECT_EQ(r.ctx->model.layers[0].wq->type, GGML_V2_TYPE_Q4_2);
        EXPECT_EQ(v2_test::eval(r.ctx.get(), {1, 2}, 0), 0);
    }
    SetQuantsUnshuffled(1);
    auto r = load(path, small_params());
    SetQuantsUnshuffled(0);
    EXPECT_EQ(r.ctx, nullptr);
    EXPECT_TRUE(has(r.err, "error loading model: rozud.evo: tensor 'layers.0.attention.wq.weight' is q4_2, which "
                           "the new nibble order cannot compute\n"))
        << r.err;

    // rows of 48 values are whole Q4_2 blocks, but not whole blocks of the
    // Q8_0 activations its products take
    mkmodel::LlamaFileSpec narrow = spec_with(3);
    narrow.n_embd = 48;
    narrow.edits.reshape_tensors = {{"layers.0.attention.wq.weight", (ggml_type)GGML_V2_TYPE_Q4_2, {48, 48}}};
    auto n = load(write_file(dir, narrow, "narrow.bin"), small_params());
    EXPECT_EQ(n.ctx, nullptr);
    EXPECT_TRUE(has(n.err, "error loading model: rozud.evo: tensor 'layers.0.attention.wq.weight': rows of 48 "
                           "values are no whole q8_0 blocks\n"))
        << n.err;
}

// The default dots: one per percent point when reading, none when the
// kernel maps the file (and nothing is locked).
TEST(LlamaV2Model, ProgressDots) {
    TempDir dir;
    const std::string path = write_file(dir, spec_with(3));
    auto read = load(path, small_params(false));
    ASSERT_NE(read.ctx, nullptr);
    const size_t dots = std::count(read.err.begin(), read.err.end(), '.');
    EXPECT_TRUE(has(read.err, std::string(10, '.'))) << read.err;
    EXPECT_TRUE(has(read.err, ".\n")) << "the step to 100 ends the line";
    EXPECT_GE(dots, 100u);

    auto mapped = load(path, small_params(true));
    ASSERT_NE(mapped.ctx, nullptr);
    EXPECT_FALSE(has(mapped.err, "..")) << mapped.err;

    // a caller's callback: never called with mapping and no lock, else ends at 1
    std::vector<float> seen;
    auto record = [](float p, void* user) { static_cast<std::vector<float>*>(user)->push_back(p); };
    for (bool use_mmap : {true, false}) {
        seen.clear();
        llama_v2_context_params p = small_params(use_mmap);
        p.progress_callback           = record;
        p.progress_callback_user_data = &seen;
        ASSERT_NE(v2_test::init(path, p), nullptr);
        if (use_mmap) {
            EXPECT_TRUE(seen.empty());
        } else {
            ASSERT_FALSE(seen.empty());
            EXPECT_EQ(seen.back(), 1.0f);
            EXPECT_EQ(seen.front(), 0.0f);
        }
    }
}

// A small file whose first record claims 8 GiB of data is refused before
// the weights' buffer is sized: read, where that buffer takes the data, as
// mapped, where nothing reads them.
TEST(LlamaV2Model, ClaimedDataMustLieInTheFile) {
    TempDir dir;
    const std::string path  = write_file(dir, spec_with(3));
    std::string       bytes = hostlm_test::read_file(path);
    // tok_embeddings {64, 320} as {64, 2^25} F32: its ne1 word
    const uint32_t ne1 = 1u << 25;
    memcpy(&bytes[v2_test::first_record(bytes) + 16], &ne1, 4);
    hostlm_test::write_file(path, bytes);
    for (const bool mapped : {true, false}) {
        auto r = load(path, small_params(mapped));
        EXPECT_EQ(r.ctx, nullptr) << mapped;
        EXPECT_TRUE(has(r.err, "error loading model: rozud.evo: tensor 'tok_embeddings.weight' data is not within "
                               "the file bounds\n"))
            << r.err;
        EXPECT_FALSE(has(r.err, "ggml ctx size")) << r.err;
    }
}

// A failed load prints why and gives no context; each row is a file or a
// setting the runtime must refuse rather than divide by, or crash on.
TEST(LlamaV2Model, FailedLoads) {
    TempDir dir;
    mkmodel::LlamaFileSpec two_parts;
    two_parts.format  = 3;
    two_parts.n_parts = 2;
    const std::string parted = write_file(dir, two_parts, "parted.bin");
    std::remove((parted + ".1").c_str());

    const struct {
        std::string             path;
        llama_v2_context_params params;
        const char*             message;
    } cases[] = {
        // the second part of a split model is missing
        {parted, small_params(), "parted.bin.1"},
        // n_mult 0: the feed-forward width divides by it
        {write_file(dir, spec_with(3, {{W_N_MULT, 0}}), "mult.bin"), small_params(),
         "error loading model: rozud.evo: n_embd 64, n_mult 0, n_head 4: none of them may be 0\n"},
        // n_head 0: the head size divides by it
        {write_file(dir, spec_with(3, {{W_N_HEAD, 0}}), "head.bin"), small_params(),
         "error loading model: rozud.evo: n_embd 64, n_mult 4, n_head 0: none of them may be 0\n"},
        // heads that do not split the embedding cannot be reshaped
        {write_file(dir, spec_with(3, {{W_N_HEAD, 3}}), "split.bin"), small_params(),
         "error loading model: rozud.evo: n_embd 64 is not a multiple of n_head 3\n"},
        // an odd head size: the rotary positions turn pairs of values
        {write_file(dir, spec_with(3, {{W_N_HEAD, 64}}), "odd.bin"), small_params(),
         "error loading model: rozud.evo: the head size n_embd / n_head = 1 is odd\n"},
        // 39 nodes a layer and 5 more pass the graph's 4096 above 104 layers:
        // refused before the cache is sized by the count
        {write_file(dir, spec_with(3, {{W_N_LAYER, 105}}), "layers.bin"), small_params(),
         "error loading model: rozud.evo: n_layer 105 is more than the 104 layers the evaluation graph holds\n"},
        // the graph repeats norm weights, which the library does for F32 alone
        {write_file(dir,
                    [] {
                        mkmodel::LlamaFileSpec s = spec_with(3);
                        s.edits.reshape_tensors = {{"layers.1.ffn_norm.weight", GGML_TYPE_F16, {64}}};
                        return s;
                    }(),
                    "norm.bin"),
         small_params(), "error loading model: rozud.evo: tensor 'layers.1.ffn_norm.weight' is f16; norm weights are F32\n"},
        {write_file(dir, spec_with(3), "ok.bin"),
         [] {
             llama_v2_context_params p = small_params();
             p.n_ctx = 0;
             return p;
         }(),
         "llama_v2_init_from_file: n_ctx = 0: the context needs at least one position\n"},
    };
    for (const auto& c : cases) {
        auto r = load(c.path, c.params);
        EXPECT_EQ(r.ctx, nullptr) << c.message;
        EXPECT_TRUE(has(r.err, c.message)) << r.err;
        if (c.params.n_ctx > 0) {
            EXPECT_TRUE(has(r.err, "llama_v2_init_from_file: failed to load model\n")) << r.err;
        }
    }
}

} // namespace
