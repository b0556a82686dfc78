// v3 model loading: size classes with the 70B and 34B patches, the derived
// feed-forward width, the report, vocabulary-only loads, the outdated-format
// notices, and the placement of weights and cache with and without a GPU.
#include "v3-fixture.h"

#include "support/doubles/cuda-devices.h"

using hostlm_test::TempDir;
using v3_test::load;
using v3_test::small_params;
using v3_test::write_file;

namespace {

// The hyper-parameter words of a "ggjt" file: index from the file start.
enum : uint32_t { W_N_VOCAB = 2, W_N_EMBD, W_N_MULT, W_N_HEAD, W_N_LAYER, W_N_ROT, W_FTYPE };

// Loads small model files made for each test and compares the model, its log and the captured
// output streams with fixed expectations. The usual path is to write a file into a TempDir, adjust
// the parameters, load, then check the result. The helper here overwrites chosen 32-bit header
// words and leaves the tensors alone, so a tiny file can claim 80 layers; files edited this way
// are loaded with vocab_only, since header and tensors need not agree. The remaining tests load
// the tensors too, and look at their shapes, their backend or the logits they produce. A stream
// capture has to start before the load and be collected after it.
mkmodel::LlamaFileSpec header_words(std::vector<std::pair<uint32_t, uint32_t>> words) {
    mkmodel::LlamaFileSpec s;
    s.edits.set_words = std::move(words);
    return s;
}

// A plain substring search over the whole log. The expected texts mostly carry their closing
// newline to pin the end of the line: "n_ff       = 172\n" does not match a report of 1720.
bool has(const std::string& log, const std::string& line) { return log.find(line) != std::string::npos; }

// Size classes from the layer count, loaded vocab_only: only the header
// words are changed, the tensors stay those of a small model.
TEST(LlamaV3ModelLoad, SizeClasses) {
    TempDir dir;
    // The width starts as 2 * (4 * n_embd) / 3 in integers, is scaled by ffn_mult and rounded up
    // to a multiple of n_mult. An n_embd of 64 gives 170, then 172 with n_mult 4. An n_embd of
    // 8192 gives 21845, which becomes 22016 with n_mult 256 or 5504; scaled by 1.3 it is 28398,
    // which becomes 28672 with n_mult 4096 and 28416 with 256. Rows that change n_head or n_embd
    // also set n_rot to n_embd / n_head, as in 8192 / 64 = 128.
    const struct {
        std::vector<std::pair<uint32_t, uint32_t>> words;
        // What the caller passes, not what the loader ends up with: the 34B row and the first 70B
        // row pass 1 and still come out with a factor of 8.
        int         n_gqa;
        e_model3    type;
        // The heads divided by the factor in force after patching: 4 / 2 = 2 for the 13B row, 8 /
        // 8 = 1 for 34B and 64 / 8 = 8 for 70B.
        uint32_t    n_head_kv;
        const char* n_ff;  // the report's line
        const char* patch; // on standard error, or ""
        const char* what;
    } cases[] = {
        {{{W_N_LAYER, 22}}, 1, LLAMA_V3_MODEL_7B, 4, "n_ff       = 172\n", "", "22 layers: below 32"},
        {{{W_N_LAYER, 32}}, 1, LLAMA_V3_MODEL_7B, 4, "n_ff       = 172\n", "", "32 layers"},
        {{{W_N_LAYER, 26}}, 1, LLAMA_V3_MODEL_3B, 4, "n_ff       = 172\n", "", "26 layers"},
        {{{W_N_LAYER, 40}}, 2, LLAMA_V3_MODEL_13B, 2, "n_ff       = 172\n", "", "40 layers, the caller's n_gqa"},
        {{{W_N_LAYER, 60}}, 1, LLAMA_V3_MODEL_30B, 4, "n_ff       = 172\n", "", "60 layers"},
        {{{W_N_LAYER, 48}, {W_N_HEAD, 8}, {W_N_ROT, 8}}, 1, LLAMA_V3_MODEL_34B, 1, "n_ff       = 172\n",
         "llama_v3_model_load_internal: Applying MRWK Patch for 34B model, setting GQA to 8\n",
         "48 layers: n_gqa 8 whatever the caller gave"},
        {{{W_N_LAYER, 80}, {W_N_EMBD, 8192}, {W_N_MULT, 4096}, {W_N_HEAD, 64}, {W_N_ROT, 128}}, 1,
         LLAMA_V3_MODEL_70B, 8, "n_ff       = 28672\n",
         "llama_v3_model_load_internal: Applying MRWK Patch for 70B model, setting GQA to 8\n",
         "80 layers with n_mult 4096: 70B, ffn_mult 1.3"},
        {{{W_N_LAYER, 80}, {W_N_EMBD, 8192}, {W_N_MULT, 256}, {W_N_HEAD, 64}, {W_N_ROT, 128}}, 1,
         LLAMA_V3_MODEL_65B, 64, "n_ff       = 22016\n", "", "80 layers with n_mult 256: a first 65B"},
        {{{W_N_LAYER, 80}, {W_N_EMBD, 8192}, {W_N_MULT, 5504}, {W_N_HEAD, 64}, {W_N_ROT, 128}}, 1,
         LLAMA_V3_MODEL_65B, 64, "n_ff       = 22016\n", "", "80 layers with n_mult 5504: 65B"},
        {{{W_N_LAYER, 80}, {W_N_EMBD, 8192}, {W_N_MULT, 256}, {W_N_HEAD, 64}, {W_N_ROT, 128}}, 8,
         LLAMA_V3_MODEL_70B, 8, "n_ff       = 28416\n", "", "80 layers, the caller's n_gqa 8: 70B"},
        {{{W_N_LAYER, 32}, {W_N_EMBD, 4096}, {W_N_MULT, 256}, {W_N_HEAD, 32}, {W_N_ROT, 128}}, 1,
         LLAMA_V3_MODEL_7B, 32, "n_ff       = 11008\n", "", "the 7B shape"},
    };
    for (const auto& c : cases) {
        const std::string path = write_file(dir, header_words(c.words));
        llama_v3_context_params p = small_params();
        // Needed for these files: a full load would compare tensors of the small model with shapes
        // derived from the edited header and fail before the size class could be checked.
        p.vocab_only = true;
        p.n_gqa      = c.n_gqa;
        // The patch notices go to standard error while the rest of the report goes to the log, so
        // the two are collected separately. The capture spans just the load, which keeps the
        // test's own messages out of it.
        testing::internal::CaptureStderr();
        const v3_test::LoadResult r = load(path, p);
        const std::string err = testing::internal::GetCapturedStderr();
        // Has to be an ASSERT, as the checks below dereference the model. A failed load therefore
        // ends the whole table, with the row's label and the log in the message.
        ASSERT_NE(r.model, nullptr) << c.what << r.log;
        EXPECT_EQ(r.model->type, c.type) << c.what;
        EXPECT_EQ(r.model->hparams.n_head_kv, c.n_head_kv) << c.what;
        // 1.3f and 1.0f are compared exactly, which works because the factor is a stored constant
        // and not the result of arithmetic. A 70B reached through the caller's n_gqa of 8 has to
        // get the same 1.3 as one recognised from n_mult 4096.
        EXPECT_EQ(r.model->hparams.ffn_mult, c.type == LLAMA_V3_MODEL_70B ? 1.3f : 1.0f) << c.what;
        EXPECT_TRUE(has(r.log, std::string("llama_v3_model_load_internal: ") + c.n_ff)) << c.what << r.log;
        // Compared as a whole, unlike the log: a further line on standard error fails the row as
        // well as a missing one. The 70B row whose caller already gives 8 expects no patch notice.
        EXPECT_EQ(err, c.patch) << c.what;
        // Checked in both directions. The 34B row also ends with a factor of 8 and must not print
        // the 70B warning.
        EXPECT_EQ(has(r.log, "llama_v3_model_load_internal: warning: assuming 70B model based on GQA == 8\n"),
                  c.type == LLAMA_V3_MODEL_70B) << c.what;
        // vocab_only: the vocabulary and hyper-parameters, no tensors
        EXPECT_EQ(r.model->ctx, nullptr) << c.what;
        EXPECT_TRUE(r.model->tensors_by_name.empty()) << c.what;
        // No row edits the vocabulary word, so the count stays that of the small file whatever
        // size class the header claims.
        EXPECT_EQ(llama_v3_n_vocab_from_model(r.model.get()), 320) << c.what;
    }
}

// The caller's grouped-query factor must divide the heads; a wrong one is
// a load error, never a division by zero or an assertion.
TEST(LlamaV3ModelLoad, CallerGqa) {
    TempDir dir;
    const std::string path = write_file(dir, {});
    // The default file has 4 heads over an n_embd of 64. Zero cannot be used as a modulus at all,
    // and with signed operands 4 % -2 is 0, so a divisibility test alone would let the negative
    // factor pass. A factor of 4 does divide the heads, but then the keys should be 64 / 4 = 16
    // wide and the file holds 64, so the shape check is what refuses it.
    const struct {
        int         n_gqa;
        const char* error;
        const char* what;
    } cases[] = {
        {0, "n_gqa 0 does not divide n_head 4 (hparams.n_head % n_gqa == 0)", "zero"},
        {-2, "n_gqa -2 does not divide n_head 4 (hparams.n_head % n_gqa == 0)", "negative"},
        {3, "n_gqa 3 does not divide n_head 4 (hparams.n_head % n_gqa == 0)", "not a divisor"},
        {4, "rozud.evo: tensor 'layers.0.attention.wk.weight' has wrong shape; expected    64 x    16, got    64 x    64",
         "a divisor the file's KV heads do not have"},
    };
    for (const auto& c : cases) {
        // vocab_only is left as small_params sets it, because the last row's error comes from
        // comparing a tensor's shape and needs the tensors to be examined.
        llama_v3_context_params p = small_params();
        p.n_gqa = c.n_gqa;
        const v3_test::LoadResult r = load(path, p);
        EXPECT_EQ(r.model, nullptr) << c.what;
        // The whole error text is compared, so the message must name the factor as the caller gave
        // it, sign included.
        EXPECT_EQ(r.error, c.error) << c.what;
    }
}

// Loads a model of 5 layers with 8 heads and a grouped-query factor of 2, and checks the full
// report line by line, in order.
TEST(LlamaV3ModelLoad, Report) {
    TempDir dir;
    const std::string path = v3_test::write_tiny(dir);
    const v3_test::LoadResult r = load(path, v3_test::tiny_params());
    ASSERT_NE(r.model, nullptr) << r.log;
    // Some values are derived: n_head_kv is 8 / 2 = 4, and the 8 in "0/8 layers" is the 5 layers
    // plus the output step and the two cache halves. The cache holds 32 x 64 x 5 = 10240 values of
    // 2 bytes for keys and as many for values, 40960 bytes in all, printed as 0.04 MB. The first
    // entry has no newline because the path follows it.
    const char* lines[] = {
        "rozud.evo: loading model from " ,
        "llama_v3_model_load_internal: format     = ggjt v3 (latest)\n",
        "llama_v3_model_load_internal: n_vocab    = 512\n",
        "llama_v3_model_load_internal: n_ctx      = 64\n",
        "llama_v3_model_load_internal: n_embd     = 64\n",
        "llama_v3_model_load_internal: n_mult     = 4\n",
        "llama_v3_model_load_internal: n_head     = 8\n",
        "llama_v3_model_load_internal: n_head_kv  = 4\n",
        "llama_v3_model_load_internal: n_layer    = 5\n",
        "llama_v3_model_load_internal: n_rot      = 8\n",
        "llama_v3_model_load_internal: n_gqa      = 2\n",
        "llama_v3_model_load_internal: rnorm_eps  = 1.0e-05\n",
        "llama_v3_model_load_internal: n_ff       = 172\n",
        "llama_v3_model_load_internal: freq_base  = 10000.0\n",
        "llama_v3_model_load_internal: freq_scale = 1\n",
        "llama_v3_model_load_internal: ftype      = 0 (all F32)\n",
        "llama_v3_model_load_internal: model size = 7B\n",
        "llama_v3_model_load_internal: ggml ctx size =    0.02 MB\n",
        // 1.1 MiB mapped, and the 7B buffers: 164 + 64 / 16 MiB, 224 MiB and 20 MiB;
        // an F16 cache of 32 values per position, 64 positions and 5 layers
        "llama_v3_model_load_internal: mem required  =  413.14 MB (+    0.04 MB per state)\n",
        "llama_v3_model_load_internal: offloading 0 repeating layers to GPU\n",
        "llama_v3_model_load_internal: offloaded 0/8 layers to GPU\n",
        "llama_v3_model_load_internal: total VRAM used: 0 MB\n",
    };
    // Each search starts where the previous line was found, so a line printed too early counts as
    // missing. After a miss the position stays put, and the remaining lines are still checked
    // against the last one found.
    size_t at = 0;
    for (const char* line : lines) {
        const size_t next = r.log.find(line, at);
        EXPECT_NE(next, std::string::npos) << "in order: " << line << r.log;
        if (next != std::string::npos) at = next;
    }
    EXPECT_FALSE(has(r.log, "using CUDA")) << "no device";
    char desc[64];
    // The return value is the length of the text without its terminator: "LLaMA 7B all F32" has 16
    // characters.
    EXPECT_EQ(llama_v3_model_type(r.model.get(), desc, sizeof desc), 16);
    EXPECT_STREQ(desc, "LLaMA 7B all F32");
}

// Files of the first "ggjt" generations holding 4-bit or 8-bit data load
// with a notice on standard output: their data is read as today's blocks.
TEST(LlamaV3ModelLoad, OutdatedFormatNotices) {
    TempDir dir;
    const char* k1405 = "\nthis format is no longer supported (see format change 1405)";
    const char* k1508 = "\nthis format is no longer supported (see format change 1508)";
    // The format number selects the container: 2 is ggmf v1, and 3, 4 and 5 are ggjt v1, v2 and
    // v3. Which notice appears depends on the format together with the ftype, so a format 3 file
    // can give both, one or neither. When both are due, 1405 comes first, and the text has no
    // newline at its end.
    const struct {
        int         format;
        uint32_t    ftype;
        std::string out;
        const char* what;
    } cases[] = {
        {3, 2, std::string(k1405) + k1508, "ggjt v1, mostly Q4_0: both"},
        {3, 7, k1508, "ggjt v1, mostly Q8_0: only the later change"},
        {3, 1, "", "ggjt v1, mostly F16: neither"},
        {2, 10, k1405, "ggmf v1, mostly Q2_K"},
        {4, 3, k1508, "ggjt v2, mostly Q4_1"},
        {4, 8, "", "ggjt v2, mostly Q5_0"},
        {5, 2, "", "ggjt v3, mostly Q4_0"},
    };
    for (const auto& c : cases) {
        mkmodel::LlamaFileSpec s;
        s.format = c.format;
        s.ftype  = c.ftype;
        const std::string path = write_file(dir, s);
        llama_v3_context_params p = small_params();
        p.vocab_only = true;
        testing::internal::CaptureStdout();
        const v3_test::LoadResult r = load(path, p);
        // The notices may still sit in the C stdio buffer; flushing puts them into the captured
        // stream before it is compared. The comparison is exact, so other output during the load
        // would fail the row too.
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.what;
        // A notice does not stop the load: the model must exist in each row, including those that
        // say the format is no longer supported.
        EXPECT_NE(r.model, nullptr) << c.what;
    }
}

TEST(LlamaV3ModelLoad, ModelTypeIsSnprintf) {
    TempDir dir;
    llama_v3_context_params p = small_params();
    p.vocab_only = true;
    const v3_test::LoadResult r = load(write_file(dir, header_words({{W_FTYPE, 2}})), p);
    ASSERT_NE(r.model, nullptr);
    // "LLaMA 7B mostly Q4_0" is 20 characters: 7 of them fit with the terminator
    char buf[8];
    // Filling the buffer first means a terminator at buf[7] can only come from the call. The
    // return value stays the full 20, from which a caller can tell that 8 bytes were too few.
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(llama_v3_model_type(r.model.get(), buf, sizeof buf), 20);
    EXPECT_STREQ(buf, "LLaMA 7");
}

// The ftype word is a number until it is known: a value the names lack
// prints as unknown in the report and the description (and an enumeration
// never holds it).
TEST(LlamaV3ModelLoad, FtypeWordsWithoutAName) {
    TempDir dir;
    llama_v3_context_params p = small_params();
    p.vocab_only = true;
    const struct {
        uint32_t    ftype;
        const char* name;
    } cases[] = {
        {18, "mostly Q6_K"},                   // the last name
        {5, "unknown, may not work"},          // a gap among the names
        {19, "unknown, may not work"},         // just past them
        {128, "unknown, may not work"},        // past the enumeration's range
        {0xffffffff, "unknown, may not work"}, // the largest word
    };
    for (const auto& c : cases) {
        // Only the header word changes, so the same small file serves for each value. The load has
        // to succeed for unnamed words too; they affect just the text.
        const v3_test::LoadResult r = load(write_file(dir, header_words({{W_FTYPE, c.ftype}})), p);
        ASSERT_NE(r.model, nullptr) << c.ftype;
        // to_string works on the unsigned word, so 0xffffffff is expected as 4294967295 and a
        // report that printed it as -1 would fail.
        EXPECT_TRUE(has(r.log, "llama_v3_model_load_internal: ftype      = " + std::to_string(c.ftype) + " (" +
                                   c.name + ")\n"))
            << r.log;
        // Large enough for the longest text here, "LLaMA 7B unknown, may not work" with 30
        // characters, so truncation plays no part.
        char desc[64];
        llama_v3_model_type(r.model.get(), desc, sizeof desc);
        EXPECT_EQ(std::string(desc), std::string("LLaMA 7B ") + c.name);
    }
}

// Without a device every tensor and the cache stay on the CPU, and the
// report says so; a requested count is named as ignored.
TEST(LlamaV3ModelLoad, NoGpuKeepsEverythingOnTheCpu) {
    TempDir dir;
    const std::string path = write_file(dir, {});
    llama_v3_context_params p = small_params();
    // The file has 2 layers, so 5 is the full count of n_layer + 3 and asks for the layers, the
    // norm and output, and both cache halves. All of it has to be turned down.
    p.n_gpu_layers = 5;
    const v3_test::LoadResult r = load(path, p);
    ASSERT_NE(r.model, nullptr);
    EXPECT_TRUE(has(r.log, "llama_v3_model_load_internal: no usable GPU: n_gpu_layers = 5 ignored, all "
                           "layers stay on the CPU\n"));
    EXPECT_TRUE(has(r.log, "offloading 0 repeating layers to GPU\n"));
    EXPECT_TRUE(has(r.log, "offloaded 0/5 layers to GPU\n"));
    EXPECT_TRUE(has(r.log, "total VRAM used: 0 MB\n"));
    EXPECT_FALSE(has(r.log, "offloading v cache")) << r.log;
    // The model must hold the effective count, not the requested 5, so that code reading it later
    // does not act on layers that were never moved.
    EXPECT_EQ(r.model->n_gpu_layers, 0);
    for (const auto& t : r.model->tensors_by_name) EXPECT_EQ(t.second->backend, GGML_BACKEND_CPU) << t.first;
}

// With a device (the stand-in's host copies): the top layers, then the norm
// and output, then the V and K caches, as the count rises.
TEST(LlamaV3ModelLoad, GpuPlacementAndReport) {
    TempDir dir;
    const std::string path = write_file(dir, {});
    // Declared before the loop so that it outlives the models: each is released at the end of its
    // iteration, while the device still exists.
    cuda_double::ScopedDevices gpu(1);
    // With 2 layers, counts 1 and 2 move layers from the top, 3 adds the norm and output, 4 the V
    // cache and 5 the K cache. With low_vram a count of 5 is held to 3 because the caches stay
    // behind. The output then still moves while the norm remains on the CPU.
    const struct {
        int         n_gpu_layers;
        bool        low_vram;
        const char* offloaded;
        std::vector<const char*> lines;     // present
        std::vector<const char*> not_lines; // absent
        int         gpu_layers;             // layers whose tensors are on the GPU
        enum ggml_backend_type norm, output;
        const char* what;
    } cases[] = {
        {0, false, "offloaded 0/5 layers to GPU\n", {"offloading 0 repeating layers to GPU\n"},
         {"allocating batch_size", "offloading non-repeating"}, 0, GGML_BACKEND_CPU, GGML_BACKEND_CPU,
         "none: no scratch line"},
        {1, false, "offloaded 1/5 layers to GPU\n",
         {"offloading 1 repeating layers to GPU\n",
          "allocating batch_size x (512 kB + n_ctx x 128 B) = 260 MB VRAM for the scratch buffer\n"},
         {"offloading non-repeating"}, 1, GGML_BACKEND_CPU, GGML_BACKEND_CPU, "the top layer"},
        {3, false, "offloaded 3/5 layers to GPU\n",
         {"offloading non-repeating layers to GPU\n"}, {"offloading v cache"}, 2, GGML_BACKEND_GPU,
         GGML_BACKEND_GPU_SPLIT, "n_layer + 1: norm and output"},
        {5, false, "offloaded 5/5 layers to GPU\n",
         {"offloading v cache to GPU\n", "offloading k cache to GPU\n"}, {}, 2, GGML_BACKEND_GPU,
         GGML_BACKEND_GPU_SPLIT, "n_layer + 3: both cache halves"},
        {5, true, "offloaded 3/5 layers to GPU\n",
         {"not allocating a VRAM scratch buffer due to low VRAM option\n",
          "cannot offload v cache to GPU due to low VRAM option\n",
          "cannot offload k cache to GPU due to low VRAM option\n"},
         {"allocating batch_size"}, 2, GGML_BACKEND_CPU, GGML_BACKEND_GPU_SPLIT,
         "low VRAM: the norm stays, no cache"},
    };
    for (const auto& c : cases) {
        llama_v3_context_params p = small_params();
        p.n_gpu_layers = c.n_gpu_layers;
        p.low_vram     = c.low_vram;
        const v3_test::LoadResult r = load(path, p);
        ASSERT_NE(r.model, nullptr) << c.what;
        EXPECT_TRUE(has(r.log, "llama_v3_model_load_internal: using CUDA for GPU acceleration\n")) << c.what;
        EXPECT_TRUE(has(r.log, c.offloaded)) << c.what << r.log;
        for (const char* l : c.lines) EXPECT_TRUE(has(r.log, l)) << c.what << ": " << l << r.log;
        for (const char* l : c.not_lines) EXPECT_FALSE(has(r.log, l)) << c.what << ": " << l;
        EXPECT_EQ(r.model->norm->backend, c.norm) << c.what;
        EXPECT_EQ(r.model->output->backend, c.output) << c.what;
        EXPECT_EQ(r.model->tok_embeddings->backend, GGML_BACKEND_CPU) << c.what;
        for (int il = 0; il < 2; ++il) {
            // Offloading starts at the last layer: with gpu_layers 1 the limit is 2 - 1 = 1, so
            // layer 1 is on the GPU and layer 0 is not. With 0 the limit is 2 and neither layer
            // passes.
            const bool on_gpu = il >= 2 - c.gpu_layers;
            // Two tensors stand for the layer because they are placed differently: matrices such
            // as wq are split across devices, while the norm vectors sit whole on one.
            EXPECT_EQ(r.model->layers[il].wq->backend, on_gpu ? GGML_BACKEND_GPU_SPLIT : GGML_BACKEND_CPU)
                << c.what << " layer " << il;
            EXPECT_EQ(r.model->layers[il].ffn_norm->backend, on_gpu ? GGML_BACKEND_GPU : GGML_BACKEND_CPU)
                << c.what << " layer " << il;
        }
    }
}

// The same logits whether the weights are mapped, read or locked.
TEST(LlamaV3ModelLoad, PlacementKeepsTheLogits) {
    TempDir dir;
    const std::string path = write_file(dir, {});
    const std::vector<llama_v3_token> prompt = {1, 17, 42, 99};
    // Builds a fresh context for each variant and returns a copy of the logits, since the
    // runtime's array belongs to the context, which is released on return. The checks are EXPECTs
    // because an ASSERT cannot be used in a function that returns a value; the explicit test for
    // null takes its place.
    auto logits_of = [&](llama_v3_context_params p) {
        v3_test::ContextPtr ctx = v3_test::init(path, p);
        EXPECT_NE(ctx, nullptr);
        if (!ctx) return std::vector<float>();
        EXPECT_EQ(v3_test::eval(ctx.get(), prompt, 0), 0);
        const float* l = llama_v3_get_logits(ctx.get());
        return std::vector<float>(l, l + llama_v3_n_vocab(ctx.get()));
    };
    const std::vector<float> ref = logits_of(small_params(true));
    // Stops here if the reference run failed. Otherwise empty results would compare equal to one
    // another and the test would pass without having evaluated anything.
    ASSERT_EQ(ref.size(), 320u);
    // Exact equality without tolerance: the way the weights reach memory must not change a single
    // value.
    EXPECT_EQ(logits_of(small_params(false)), ref) << "read";
    llama_v3_context_params p = small_params(true);
    p.use_mlock = true;
    testing::internal::CaptureStderr(); // a lock limit only warns
    EXPECT_EQ(logits_of(p), ref) << "mapped and locked";
    testing::internal::GetCapturedStderr();
}

} // namespace
