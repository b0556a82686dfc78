// The model load entry end to end: the real model and mkmodel models of every
// architecture in both data modes against the file's own bytes, the failure
// table, the progress callback and dots, vocabulary-only loads, the metadata
// summary, host-memory fallbacks and locks, and allocation failure.
#include "model-fixture.h"
#include "ggml-cuda.h"

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sys/resource.h>
#include <unistd.h>

using hostlm_test::TempDir;
using llama_test::LogCapture;
using mkmodel::ModelSpec;
using model_test::FileTensors;
using model_test::load;
using model_test::params_with;

namespace {

const char* mode_name(bool use_mmap) { return use_mmap ? "mmap" : "read"; }

// Every named tensor holds the file's bytes, and the list is the file's.
void expect_file_data(const llama_model& model, const std::string& path) {
    FileTensors file(path);
    ASSERT_TRUE(file.ok());
    LogCapture quiet;
    llama_model_loader ml(path, false);
    ASSERT_EQ(model.named_tensors.size(), (size_t)ml.n_tensors);
    for (int i = 0; i < ml.n_tensors; ++i) {
        const auto& entry = model.named_tensors[i];
        SCOPED_TRACE(entry.first);
        EXPECT_EQ(entry.first, ml.get_tensor_name(i)); // file order
        EXPECT_TRUE(file.same_data(entry.second));
    }
}

TEST(ModelLoad, RealModelBothModes) {
    const std::string path = llama_test::tiny_model_path();
    for (bool use_mmap : {true, false}) {
        SCOPED_TRACE(mode_name(use_mmap));
        model_test::LoadResult r = load(path, params_with(use_mmap));
        ASSERT_NE(r.model, nullptr) << r.log;
        const llama_model& m = *r.model;
        EXPECT_EQ(m.arch, LLM_ARCH_LLAMA);
        EXPECT_EQ(m.layers.size(), 5u);
        EXPECT_EQ(llama_n_vocab(&m), 512);
        EXPECT_EQ(llama_n_embd(&m), 64);
        EXPECT_EQ(llama_n_ctx_train(&m), 256);
        EXPECT_EQ(llama_vocab_type(&m), VOCAB_TYPE_SPM);
        EXPECT_EQ(llama_model_size(&m), 292800u * 4);
        EXPECT_EQ(llama_model_n_params(&m), 292800u);
        EXPECT_EQ(m.mapping != nullptr, use_mmap);
        EXPECT_GT(m.t_start_us, 0);
        EXPECT_GE(m.t_load_us, 0);
        // grouped-query attention: 8 heads over 4 key/value heads
        EXPECT_EQ(m.layers[4].attn_k->ne[1], 32);
        EXPECT_EQ(llama_get_model_tensor(r.model.get(), "blk.4.attn_k.weight"), m.layers[4].attn_k);
        EXPECT_EQ(llama_get_model_tensor(r.model.get(), "blk.5.attn_k.weight"), nullptr);
        if (use_mmap) {
            // mapped weights are the file itself; the arena holds records only
            LogCapture quiet;
            llama_model_loader ml(path, true);
            EXPECT_EQ((const uint8_t*)m.token_embd->data,
                      (const uint8_t*)m.mapping->addr + ml.file_offset("token_embd.weight"));
            EXPECT_EQ(m.buf.size, 48 * ggml_tensor_overhead());
        }
        expect_file_data(m, path);
        for (const auto& it : m.named_tensors) EXPECT_EQ(it.second->backend, GGML_BACKEND_CPU);
    }
}

// Every architecture with a tensor list loads in both modes and frees; the
// created tensors are the file's, with the file's bytes.
TEST(ModelLoad, EveryArchitecture) {
    struct Row {
        const char* arch;
        bool        attn_norm_2; // falcon's optional pair
    } rows[] = {
        {"llama", false},    {"refact", false}, {"baichuan", false}, {"falcon", false},
        {"falcon", true},    {"starcoder", false}, {"bloom", false}, {"persimmon", false},
        {"mpt", false},
    };
    TempDir dir;
    for (const Row& row : rows) {
        ModelSpec spec;
        spec.arch               = row.arch;
        spec.falcon_attn_norm_2 = row.attn_norm_2;
        spec.n_head_kv          = spec.arch == "llama" ? 2 : 0; // grouped-query shapes too
        if (spec.arch == "baichuan") spec.n_layer = 32; // the 7B graph form
        if (spec.arch == "persimmon") spec.n_head = 1; // heads of 64, as its q/k norms
        const std::string path = llama_test::write_model(dir, spec);
        for (bool use_mmap : {true, false}) {
            SCOPED_TRACE(std::string(row.arch) + (row.attn_norm_2 ? " +attn_norm_2 " : " ") +
                         mode_name(use_mmap));
            model_test::LoadResult r = load(path, params_with(use_mmap));
            ASSERT_NE(r.model, nullptr) << r.log;
            EXPECT_EQ(r.model->named_tensors.size(), mkmodel::model_tensors(spec).size());
            EXPECT_EQ(r.model->layers.size(), spec.n_layer);
            expect_file_data(*r.model, path);
            EXPECT_NE(r.model->token_embd, nullptr);
            EXPECT_NE(r.model->output, nullptr);
            EXPECT_EQ(r.model->layers[1].attn_norm_2 != nullptr, row.attn_norm_2);
            EXPECT_EQ(r.model->layers[1].attn_norm_2_b != nullptr, row.attn_norm_2);
        }
    }
}

// One broken file per row: the load returns NULL after logging the cause.
TEST(ModelLoad, FailureTable) {
    using Edit = std::function<void(ModelSpec&)>;
    struct Row {
        const char* what;
        Edit        edit;
        std::string want;
    } rows[] = {
        // a file tensor the architecture does not use: counted, not created
        {"one tensor too many", [](ModelSpec& s) { s.add_tensors = {{"blk.0.extra.weight", GGML_TYPE_F32, {64}}}; },
         "done_getting_tensors: wrong number of tensors; expected 22, got 21"},
        {"missing tensor", [](ModelSpec& s) { s.omit_tensors = {"blk.1.ffn_up.weight"}; },
         "create_tensor: tensor 'blk.1.ffn_up.weight' not found"},
        // expected lists the checked dimensions, got all four of the file
        {"wrong shape", [](ModelSpec& s) { s.reshape_tensors = {{"token_embd.weight", GGML_TYPE_F32, {64, 321}}}; },
         "create_tensor: tensor 'token_embd.weight' has wrong shape; expected    64,   320, got    64,   321,     1,     1"},
        {"wrong first dimension", [](ModelSpec& s) { s.reshape_tensors = {{"blk.0.attn_k.weight", GGML_TYPE_F32, {32, 64}}}; },
         "create_tensor: tensor 'blk.0.attn_k.weight' has wrong shape; expected    64,    64, got    32,    64,     1,     1"},
        // types the graph's kernels cannot take: the first decode would stop
        // at an assertion
        {"a norm weight in f16", [](ModelSpec& s) { s.reshape_tensors = {{"blk.0.attn_norm.weight", GGML_TYPE_F16, {64}}}; },
         "create_tensor: tensor 'blk.0.attn_norm.weight' has type f16; a vector must be f32"},
        {"a matrix of bytes", [](ModelSpec& s) { s.reshape_tensors = {{"blk.1.attn_q.weight", GGML_TYPE_I8, {64, 64}}}; },
         "create_tensor: tensor 'blk.1.attn_q.weight' has type i8; a matrix needs a type with a dot product"},
        // a block count the file cannot back fails at the first missing layer,
        // without making room for four billion layers first
        {"block count beyond the file", [](ModelSpec& s) { s.set_keys = {{"llama.block_count", GGUF_TYPE_UINT32, GGUF_TYPE_COUNT, "4000000000"}}; },
         "create_tensor: tensor 'blk.2.attn_norm.weight' not found"},
        {"architecture without a tensor list", [](ModelSpec& s) { s.arch = "gptneox"; },
         "unknown architecture"},
        {"falcon pair without its bias", [](ModelSpec& s) { s.arch = "falcon"; s.falcon_attn_norm_2 = true; s.omit_tensors = {"blk.1.attn_norm_2.bias"}; },
         "create_tensor: tensor 'blk.1.attn_norm_2.bias' not found"},
        {"metadata error stops before tensors", [](ModelSpec& s) { s.omit_keys = {"llama.context_length"}; },
         "key not found in model: llama.context_length"},
    };
    TempDir dir;
    for (const Row& r : rows) {
        ModelSpec spec;
        r.edit(spec);
        const std::string path = llama_test::write_model(dir, spec);
        for (bool use_mmap : {true, false}) {
            SCOPED_TRACE(std::string(r.what) + " " + mode_name(use_mmap));
            model_test::LoadResult res = load(path, params_with(use_mmap));
            EXPECT_EQ(res.model, nullptr);
            EXPECT_EQ(res.error, r.want) << res.log;
        }
    }
}

// A file cut inside its last tensor never has its data touched: mapped
// loading must not fault on the missing page, reading must not read short.
TEST(ModelLoad, TruncatedInsideLastTensor) {
    TempDir dir;
    const std::string good = llama_test::write_model(dir, ModelSpec{}, "good.gguf");
    const auto size = std::filesystem::file_size(good);
    // cut by more than a page, so that a mapping would miss whole pages
    const std::string cut = dir.file("cut.gguf");
    std::filesystem::copy_file(good, cut);
    std::filesystem::resize_file(cut, size - 5000);
    for (bool use_mmap : {true, false}) {
        SCOPED_TRACE(mode_name(use_mmap));
        model_test::LoadResult r = load(cut, params_with(use_mmap));
        EXPECT_EQ(r.model, nullptr);
        EXPECT_EQ(r.error.rfind(cut + ": tensor 'blk.1.ffn_up.weight' data (32768 bytes at file offset ", 0), 0u)
            << r.log;
        EXPECT_NE(r.error.find("lies outside the file (" + std::to_string(size - 5000) + " bytes)"),
                  std::string::npos);
    }
    model_test::LoadResult missing = load(dir.file("none.gguf"), params_with(true));
    EXPECT_EQ(missing.model, nullptr);
    EXPECT_EQ(missing.error, "failed to open " + dir.file("none.gguf") + ": No such file or directory");
}

TEST(ModelLoad, ProgressCallback) {
    TempDir dir;
    const std::string path = llama_test::write_model(dir, ModelSpec{});
    for (bool use_mmap : {true, false}) {
        SCOPED_TRACE(mode_name(use_mmap));
        std::vector<float> seen;
        llama_model_params params = params_with(use_mmap);
        params.progress_callback = [](float p, void* user) {
            static_cast<std::vector<float>*>(user)->push_back(p);
        };
        params.progress_callback_user_data = &seen;
        model_test::LoadResult r = load(path, params);
        ASSERT_NE(r.model, nullptr);

        // one call per tensor before its data, then 1.0 once
        const auto& tensors = r.model->named_tensors;
        ASSERT_EQ(seen.size(), tensors.size() + 1);
        size_t total = 0;
        for (const auto& it : tensors) total += ggml_nbytes(it.second);
        size_t done = 0;
        for (size_t i = 0; i < tensors.size(); ++i) {
            EXPECT_EQ(seen[i], done * (1.0f / total)) << "call " << i;
            EXPECT_LT(seen[i], 1.0f);
            done += ggml_nbytes(tensors[i].second);
        }
        EXPECT_EQ(seen.front(), 0.0f);
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
        EXPECT_EQ(seen.back(), 1.0f);
    }
}

// Empty tensors (a feed-forward width of 0) load in both modes, with no data
// to read, and the progress reaches 1.0 only in the final call although the
// last tensors add no bytes.
TEST(ModelLoad, EmptyTrailingTensors) {
    TempDir dir;
    ModelSpec spec;
    spec.set_keys        = {{"llama.feed_forward_length", GGUF_TYPE_UINT32, GGUF_TYPE_COUNT, "0"}};
    spec.reshape_tensors = {{"blk.0.ffn_gate.weight", GGML_TYPE_F32, {64, 0}},
                            {"blk.0.ffn_down.weight", GGML_TYPE_F32, {0, 64}},
                            {"blk.0.ffn_up.weight", GGML_TYPE_F32, {64, 0}},
                            {"blk.1.ffn_gate.weight", GGML_TYPE_F32, {64, 0}},
                            {"blk.1.ffn_down.weight", GGML_TYPE_F32, {0, 64}},
                            {"blk.1.ffn_up.weight", GGML_TYPE_F32, {64, 0}}};
    const std::string path = llama_test::write_model(dir, spec);
    for (bool use_mmap : {true, false}) {
        SCOPED_TRACE(mode_name(use_mmap));
        std::vector<float> seen;
        llama_model_params params = params_with(use_mmap);
        params.progress_callback = [](float p, void* user) {
            static_cast<std::vector<float>*>(user)->push_back(p);
        };
        params.progress_callback_user_data = &seen;
        model_test::LoadResult r = load(path, params);
        ASSERT_NE(r.model, nullptr) << r.log;
        EXPECT_EQ(ggml_nbytes(r.model->layers[1].ffn_up), 0u);
        ASSERT_EQ(seen.size(), r.model->named_tensors.size() + 1);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 1.0f), 1);
        EXPECT_EQ(seen.back(), 1.0f);
        EXPECT_GT(seen[seen.size() - 2], 0.999f);
    }
}

// Without a callback the entry prints a dot per new whole percentage and
// ends the line once.
TEST(ModelLoad, DefaultProgressDots) {
    TempDir dir;
    const std::string path = llama_test::write_model(dir, ModelSpec{});
    LogCapture log;
    model_test::ModelPtr model(llama_load_model_from_file(path.c_str(), params_with(false)));
    ASSERT_NE(model, nullptr);
    std::string dots;
    for (const auto& m : log.messages) {
        if (m.second == "." || m.second == "\n") dots += m.second;
    }
    // the percentages reached before each tensor, then 100
    std::set<unsigned> reached;
    size_t total = 0, done = 0;
    for (const auto& it : model->named_tensors) total += ggml_nbytes(it.second);
    for (const auto& it : model->named_tensors) {
        const unsigned pct = (unsigned)(100 * (done * (1.0f / total)));
        if (pct > 0) reached.insert(pct);
        done += ggml_nbytes(it.second);
    }
    EXPECT_EQ(dots, std::string(reached.size() + 1, '.') + "\n");
}

TEST(ModelLoad, DefaultProgressCallbackSteps) {
    LogCapture log;
    unsigned counter = 0;
    llama_default_progress_callback(0.0f, &counter);    // 0 is not above the counter
    llama_default_progress_callback(0.0099f, &counter); // still 0 %
    EXPECT_EQ(log.all(), "");
    llama_default_progress_callback(0.5f, &counter); // one dot however far it jumps
    EXPECT_EQ(log.all(), ".");
    EXPECT_EQ(counter, 50u);
    llama_default_progress_callback(0.5f, &counter);
    EXPECT_EQ(log.all(), ".");
    llama_default_progress_callback(1.0f, &counter);
    EXPECT_EQ(log.all(), "..\n");
    EXPECT_EQ(counter, 100u);

    // everything in one step: one dot and the line end
    LogCapture one;
    unsigned fresh = 0;
    llama_default_progress_callback(0.0f, &fresh);
    llama_default_progress_callback(1.0f, &fresh);
    EXPECT_EQ(one.all(), ".\n");
}

// Reads of this process so far, from the kernel's count.
long long bytes_read_so_far() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = -1;
    while (io >> key >> value) {
        if (key == "rchar:") return value;
    }
    return -1;
}

TEST(ModelLoad, VocabOnlyReadsNoTensorData) {
    TempDir dir;
    ModelSpec spec;
    spec.n_embd = 256; // about 5 MB of weights behind a small metadata part
    spec.n_ff   = 1024;
    const std::string path = llama_test::write_model(dir, spec);
    const auto file_size = std::filesystem::file_size(path);
    for (bool use_mmap : {true, false}) {
        SCOPED_TRACE(mode_name(use_mmap));
        llama_model_params params = params_with(use_mmap);
        params.vocab_only = true;
        const long long before = bytes_read_so_far();
        model_test::LoadResult r = load(path, params);
        const long long after = bytes_read_so_far();
        ASSERT_NE(r.model, nullptr) << r.log;
        const llama_model& m = *r.model;
        EXPECT_NE(r.log.find("llm_load_print_meta: n_vocab          = 320\n"), std::string::npos);
        EXPECT_NE(r.log.find("llama_model_load: vocab only - skipping tensors\n"), std::string::npos);
        EXPECT_EQ(r.log.find("llm_load_tensors"), std::string::npos);
        EXPECT_TRUE(m.hparams.vocab_only);
        EXPECT_EQ(m.ctx, nullptr);
        EXPECT_EQ(m.buf.data, nullptr);
        EXPECT_EQ(m.mapping, nullptr);
        EXPECT_TRUE(m.named_tensors.empty());
        EXPECT_EQ(m.token_embd, nullptr);
        EXPECT_EQ(m.n_gpu_layers, 0);
        EXPECT_EQ(m.t_load_us, 0);
        EXPECT_EQ(m.t_start_us, 0);
        EXPECT_EQ(llama_n_vocab(&m), 320);
        EXPECT_EQ(llama_model_size(&m), 0u);
        EXPECT_EQ(llama_get_model_tensor(r.model.get(), "token_embd.weight"), nullptr);
        if (before >= 0 && after >= 0) {
            // the metadata only: far less than the weights
            EXPECT_LT(after - before, (long long)file_size / 4);
        }
    }
}

// The metadata summary of a default mkmodel model, line for line.
TEST(ModelLoad, MetaPrint) {
    TempDir dir;
    const std::string path = llama_test::write_model(dir, ModelSpec{});
    model_test::LoadResult r = load(path, params_with(true));
    ASSERT_NE(r.model, nullptr);
    const std::string want =
        "llm_load_print_meta: format           = GGUF V3 (latest)\n"
        "llm_load_print_meta: arch             = llama\n"
        "llm_load_print_meta: vocab type       = SPM\n"
        "llm_load_print_meta: n_vocab          = 320\n"
        "llm_load_print_meta: n_merges         = 0\n"
        "llm_load_print_meta: n_ctx_train      = 128\n"
        "llm_load_print_meta: n_embd           = 64\n"
        "llm_load_print_meta: n_head           = 4\n"
        "llm_load_print_meta: n_head_kv        = 4\n"
        "llm_load_print_meta: n_layer          = 2\n"
        "llm_load_print_meta: n_rot            = 16\n"
        "llm_load_print_meta: n_gqa            = 1\n"
        "llm_load_print_meta: f_norm_eps       = 0.0e+00\n"
        "llm_load_print_meta: f_norm_rms_eps   = 1.0e-05\n"
        "llm_load_print_meta: f_clamp_kqv      = 0.0e+00\n"
        "llm_load_print_meta: f_max_alibi_bias = 0.0e+00\n"
        "llm_load_print_meta: n_ff             = 128\n"
        "llm_load_print_meta: rope scaling     = linear\n"
        "llm_load_print_meta: freq_base_train  = 10000.0\n"
        "llm_load_print_meta: freq_scale_train = 1\n"
        "llm_load_print_meta: n_yarn_orig_ctx  = 128\n"
        "llm_load_print_meta: rope_finetuned   = unknown\n"
        "llm_load_print_meta: model type       = ?B\n"
        "llm_load_print_meta: model ftype      = all F32\n"
        "llm_load_print_meta: model params     = 0.00 B\n"
        "llm_load_print_meta: model size       = 0.47 MiB (32.00 BPW) \n"
        "llm_load_print_meta: general.name   = mkmodel\n"
        "llm_load_print_meta: BOS token = 1 '<s>'\n"
        "llm_load_print_meta: EOS token = 2 '</s>'\n"
        "llm_load_print_meta: UNK token = 0 '<unk>'\n"
        "llm_load_print_meta: LF token  = 13 '<0x0A>'\n";
    EXPECT_NE(r.log.find(want), std::string::npos) << r.log;
    // the summary comes after the vocabulary and before the tensors
    EXPECT_LT(r.log.find("llm_load_vocab"), r.log.find(want));
    EXPECT_GT(r.log.find("llm_load_tensors: ggml ctx size"), r.log.find(want));
}

// The size line switches to GiB at exactly 1 GiB of tensor bytes.
TEST(ModelLoad, MetaPrintSizeUnits) {
    TempDir dir;
    llama_test::Loaded l = llama_test::load_meta(llama_test::write_model(dir, ModelSpec{}));
    ASSERT_EQ(l.error, "");
    LogCapture quiet;
    llm_load_vocab(*l.ml, l.model);
    struct Row {
        size_t      n_bytes;
        std::string want;
    } rows[] = {
        {1000000000u, "model size       = 953.67 MiB (16.00 BPW) \n"},
        {1073741823u, "model size       = 1024.00 MiB (17.18 BPW) \n"},
        {1073741824u, "model size       = 1.00 GiB (17.18 BPW) \n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.n_bytes);
        l.ml->n_bytes    = row.n_bytes;
        l.ml->n_elements = 500000000;
        LogCapture log;
        llm_load_print_meta(*l.ml, l.model);
        EXPECT_NE(log.all().find(row.want), std::string::npos) << log.all();
        EXPECT_NE(log.all().find("model params     = 0.50 B\n"), std::string::npos);
    }
}

// Special ids without a token of the vocabulary print nothing, whatever
// put them there: the summary never indexes the token list out of range.
TEST(ModelLoad, MetaPrintSkipsIdsOutsideTheVocabulary) {
    TempDir dir;
    llama_test::Loaded l = llama_test::load_meta(llama_test::write_model(dir, ModelSpec{}));
    ASSERT_EQ(l.error, "");
    {
        LogCapture quiet;
        llm_load_vocab(*l.ml, l.model);
    }
    llama_vocab& v = l.model.vocab;
    v.bos_id = 320; // n_vocab: one past the last token
    v.eos_id = 2;
    v.unk_id = -7;
    v.sep_id = 319;
    v.pad_id = INT32_MAX;
    v.nl_id  = INT32_MIN;
    LogCapture log;
    llm_load_print_meta(*l.ml, l.model);
    const std::string all = log.all();
    EXPECT_NE(all.find("llm_load_print_meta: general.name   = mkmodel\n"
                       "llm_load_print_meta: EOS token = 2 '</s>'\n"
                       "llm_load_print_meta: SEP token = 319 '"),
              std::string::npos)
        << all;
    for (const char* label : {"BOS", "UNK", "PAD", "LF"}) {
        EXPECT_EQ(all.find(std::string(label) + " token"), std::string::npos) << label;
    }

    // a two-token vocabulary through the whole entry: its special lines name
    // only tokens it has
    ModelSpec spec;
    spec.set_keys  = {{"tokenizer.ggml.tokens", GGUF_TYPE_ARRAY, GGUF_TYPE_STRING, "<0x0A>,a"}};
    spec.omit_keys = {"tokenizer.ggml.scores", "tokenizer.ggml.token_type"};
    llama_model_params params = params_with(true);
    params.vocab_only = true;
    model_test::LoadResult r = load(llama_test::write_model(dir, spec, "two.gguf"), params);
    ASSERT_NE(r.model, nullptr) << r.log;
    EXPECT_NE(r.log.find("llm_load_print_meta: BOS token = 1 'a'\n"
                         "llm_load_print_meta: UNK token = 0 '<0x0A>'\n"
                         "llm_load_print_meta: LF token  = 0 '<0x0A>'\n"),
              std::string::npos)
        << r.log;
    EXPECT_EQ(r.log.find("EOS token"), std::string::npos);
}

TEST(ModelLoad, FreeNull) { llama_free_model(nullptr); }

// Without pinned memory the weight arena comes from the heap and goes back
// there (the sanitizer build checks the pairing).
TEST(ModelLoad, HeapFallbackForTheArena) {
    TempDir dir;
    const std::string path = llama_test::write_model(dir, ModelSpec{});
    ASSERT_EQ(setenv("GGML_CUDA_NO_PINNED", "1", 1), 0);
    model_test::LoadResult r = load(path, params_with(false));
    unsetenv("GGML_CUDA_NO_PINNED");
    ASSERT_NE(r.model, nullptr) << r.log;
    EXPECT_TRUE(r.model->buf.fallback);
    expect_file_data(*r.model, path);

    // pinned memory needs a device: without one the arena is heap memory too
    model_test::LoadResult pinned = load(path, params_with(false));
    ASSERT_NE(pinned.model, nullptr);
    EXPECT_EQ(pinned.model->buf.fallback, ggml_cuda_get_device_count() == 0);
    expect_file_data(*pinned.model, path);
}

// Locking is best effort: a lock limit only warns and the load goes on.
TEST(ModelLoad, MemoryLock) {
    TempDir dir;
    const std::string path = llama_test::write_model(dir, ModelSpec{});
    for (bool use_mmap : {true, false}) {
        SCOPED_TRACE(mode_name(use_mmap));
        llama_model_params params = params_with(use_mmap);
        params.use_mlock = true;
        testing::internal::CaptureStderr();
        model_test::LoadResult r = load(path, params);
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_NE(r.model, nullptr) << r.log << err;
        const llama_model& m = *r.model;
        EXPECT_EQ(m.buf_lock.addr, m.buf.data);
        if (use_mmap) {
            EXPECT_EQ(m.mapping_lock.addr, m.mapping->addr);
            // all tensors are CPU tensors: the lock grew over all of them
            if (!m.mapping_lock.lock_failed) {
                EXPECT_GT(m.mapping_lock.size, 0u);
            }
        } else {
            EXPECT_EQ(m.mapping_lock.addr, nullptr);
        }
        if (!m.buf_lock.lock_failed) {
            EXPECT_GE(m.buf_lock.size, m.buf.size);
        }
        expect_file_data(m, path);
    }
}

// Memory the process cannot have fails the load; the process lives on.
// Each row runs in a child whose address space is capped at its current
// size plus some headroom.
TEST(ModelLoadDeathTest, AllocationFailureFailsTheLoad) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator cannot run under an address-space cap";
#else
    TempDir dir;
    ModelSpec spec;
    spec.n_embd = 512; // 1 MB per square matrix, about 15 MB of weights
    spec.n_ff   = 512;
    const std::string path = llama_test::write_model(dir, spec);
    size_t arena = 0;
    for (const mkmodel::TensorSpec& t : mkmodel::model_tensors(spec)) {
        size_t n = 4;
        for (int64_t d : t.shape) n *= (size_t)d;
        arena += ggml_tensor_overhead() + (n + 15) / 16 * 16;
    }
    struct Row {
        const char* what;
        size_t      headroom;     // beyond the current size
        int         n_gpu_layers; // on the pretended GPU
        std::string want_prefix;
    } rows[] = {
        // the weight arena itself: read mode holds every weight in it
        {"arena", 4u << 20, 0, "llm_load_tensors: cannot allocate "},
        // the arena fits, the block a GPU matrix is read through does not
        {"staging block", arena + (256u << 10), 1,
         "load_all_data: cannot allocate 1048576 bytes to stage tensor 'blk.1.attn_q.weight'"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto run = [&]() {
            model_test::GpuDevices gpu(row.n_gpu_layers > 0 ? 1 : 0);
            std::ifstream statm("/proc/self/statm");
            size_t pages = 0;
            statm >> pages;
            const rlim_t cap = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + row.headroom;
            rlimit limit = {cap, cap};
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
            model_test::LoadResult r = load(path, params_with(false, row.n_gpu_layers));
            const bool failed_cleanly = r.model == nullptr && r.error.rfind(row.want_prefix, 0) == 0;
            if (!failed_cleanly) fprintf(stderr, "log: %s\n", r.log.c_str());
            _exit(failed_cleanly ? 0 : 1);
        };
        EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
    }
#endif
}

} // namespace
