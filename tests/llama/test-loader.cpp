// The GGUF model loader over the real model and over broken fixtures: key
// reading with the type rule, the architecture reader, tensor bounds, the
// file type and version names, and the load message.
#include "llama-fixture.h"
#include "ggml/gguf-fixture.h"

#include <filesystem>
#include <functional>

using hostlm_test::TempDir;
using llama_test::load_meta;
using llama_test::LogCapture;
using mkmodel::ModelSpec;

namespace {

// The loader is built directly here, without the architecture reader that load_meta adds, so these
// checks cover just what the constructor leaves behind. The sizes agree with each other: 292800
// elements of 4 bytes are 1171200 bytes, and with the 14080 bytes before the data section they
// give the file size of 1185280.
TEST(Loader, RealModel) {
    const std::string path = llama_test::tiny_model_path();
    LogCapture log;
    llama_model_loader ml(path, true);
    // The whole captured log is compared, not searched, so one extra line from the constructor
    // fails the test. The capture has to exist before the loader is built.
    EXPECT_EQ(log.all(), "llama_model_loader: loaded meta data with 17 key-value pairs and 48 tensors from " +
                             path + " (version GGUF V3 (latest))\n");
    EXPECT_EQ(log.messages.at(0).first, LLAMA_LOG_LEVEL_INFO);
    EXPECT_EQ(ml.n_kv, 17);
    EXPECT_EQ(ml.n_tensors, 48);
    EXPECT_EQ(ml.n_created, 0);
    EXPECT_EQ(ml.n_elements, 292800);
    EXPECT_EQ(ml.n_bytes, 292800u * 4);
    EXPECT_TRUE(ml.use_mmap);
    EXPECT_EQ(ml.file_version, 3u);
    EXPECT_EQ(ml.file.size, 1185280u);
    // Asking for mmap at construction is only recorded: use_mmap is true, yet no mapping exists
    // and no tensor has been created at this point.
    EXPECT_EQ(ml.mapping, nullptr);
    // the file stores no file type: guessed from its F32 tensors
    EXPECT_EQ(ml.ftype, LLAMA_FTYPE_ALL_F32 | LLAMA_FTYPE_GUESSED);
    EXPECT_EQ(llama_ftype_to_name(ml.ftype), "all F32 (guessed)");
    EXPECT_EQ(ml.get_arch_name(), "llama");

    // Block numbers start at 0, so with five blocks blk.4 is the last one and blk.5 is the first
    // name that must not be found. A lookup that fails gives a null pointer, which is why the
    // ASSERT comes before the shape is read.
    const ggml_tensor* t = ml.find_tensor_meta("blk.4.ffn_down.weight");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->ne[0], 172);
    EXPECT_EQ(t->ne[1], 64);
    EXPECT_EQ(t->data, nullptr); // no data is read
    EXPECT_EQ(ml.find_tensor_meta("blk.5.ffn_down.weight"), nullptr);
    // token_embd is the first tensor; the data section starts behind the meta part
    EXPECT_EQ(ml.file_offset("token_embd.weight"), 14080u);
    // Offsets count from the start of the file, not from the data section. Behind this one 1171200
    // - 1040128 = 131072 bytes remain, which is what 512 x 64 F32 values take, so this tensor ends
    // exactly at the end of the file.
    EXPECT_EQ(ml.file_offset("output.weight"), 14080u + 1040128u);
    // The text of the exception is checked as well as its type, so the call sits in a try block.
    // ADD_FAILURE is reached when nothing is thrown; without it a lookup that silently succeeds
    // would pass.
    try {
        ml.file_offset("nope");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "file_offset: tensor 'nope' not found in the file");
    }
}

TEST(Loader, RealModelHyperParameters) {
    // load_meta turns an exception into the error string. An empty string therefore has to be
    // asserted first, since the hyper-parameters mean something only after a complete read.
    llama_test::Loaded r = load_meta(llama_test::tiny_model_path());
    ASSERT_EQ(r.error, "");
    const llama_hparams& hp = r.model.hparams;
    EXPECT_EQ(r.model.arch, LLM_ARCH_LLAMA);
    EXPECT_EQ(r.model.name, "tiny-trained-demo");
    EXPECT_EQ(hp.n_vocab, 512u);
    EXPECT_EQ(hp.n_ctx_train, 256u);
    EXPECT_EQ(hp.n_embd, 64u);
    EXPECT_EQ(hp.n_layer, 5u);
    EXPECT_EQ(hp.n_head, 8u);
    EXPECT_EQ(hp.n_head_kv, 4u);
    EXPECT_EQ(hp.n_ff, 172u);
    // The rotary dimension is the size of one head: n_embd / n_head = 64 / 8 = 8.
    EXPECT_EQ(hp.n_rot, 8u);
    EXPECT_EQ(hp.f_norm_rms_eps, 1e-5f);
    EXPECT_EQ(hp.rope_freq_base_train, 10000.0f);
    EXPECT_EQ(hp.rope_freq_scale_train, 1.0f);
    EXPECT_EQ(hp.rope_scaling_type_train, LLAMA_ROPE_SCALING_LINEAR);
    EXPECT_FALSE(hp.rope_finetuned);
    EXPECT_EQ(hp.n_yarn_orig_ctx, 256u);
    // A model whose size matches no named type still loads: MODEL_UNKNOWN is a valid result and
    // comes with no error.
    EXPECT_EQ(r.model.type, MODEL_UNKNOWN);
    EXPECT_EQ(r.model.ftype, LLAMA_FTYPE_ALL_F32 | LLAMA_FTYPE_GUESSED);
}

// One broken file per row; each load stops with its message.
TEST(LoaderErrors, Fixtures) {
    // Each edit makes one change to a fresh default spec, so the message can be traced to that
    // change. The limits follow from the spec's 4 heads: head_count_kv is tried at 0 and 8, on
    // both sides of 1 to 4, and an n_rot of 8 is refused because 64 / 4 gives 16. In the bloom row
    // only the architecture value changes, so the reader looks for bloom.* keys while the file
    // holds llama.* ones.
    struct Row {
        const char* what;
        std::function<void(ModelSpec&)> edit;
        std::string want;
    } rows[] = {
        {"no architecture key", [](ModelSpec& s) { s.omit_keys = {"general.architecture"}; },
         "unknown model architecture: ''"},
        {"architecture stored as u32", [](ModelSpec& s) { s.retype_keys = {{"general.architecture", GGUF_TYPE_UINT32}}; },
         "key general.architecture has wrong type: u32"},
        {"architecture name compared exactly", [](ModelSpec& s) { s.set_keys = {{"general.architecture", GGUF_TYPE_STRING, GGUF_TYPE_COUNT, "LLaMA"}}; },
         "unknown model architecture: 'LLaMA'"},
        {"name not a string", [](ModelSpec& s) { s.retype_keys = {{"general.name", GGUF_TYPE_UINT32}}; },
         "key general.name has wrong type: u32"},
        {"no token list", [](ModelSpec& s) { s.vocab = mkmodel::Vocab::None; },
         "key not found in model: tokenizer.ggml.tokens"},
        {"token list not an array", [](ModelSpec& s) { s.retype_keys = {{"tokenizer.ggml.tokens", GGUF_TYPE_UINT32}}; },
         "key tokenizer.ggml.tokens has wrong type: u32"},
        {"no context length", [](ModelSpec& s) { s.omit_keys = {"llama.context_length"}; },
         "key not found in model: llama.context_length"},
        {"context length as u64", [](ModelSpec& s) { s.retype_keys = {{"llama.context_length", GGUF_TYPE_UINT64}}; },
         "key llama.context_length has wrong type: u64"},
        {"no block count", [](ModelSpec& s) { s.omit_keys = {"llama.block_count"}; },
         "key not found in model: llama.block_count"},
        {"head_count_kv signed", [](ModelSpec& s) { s.n_head_kv = 2; s.retype_keys = {{"llama.attention.head_count_kv", GGUF_TYPE_INT32}}; },
         "key llama.attention.head_count_kv has wrong type: i32"},
        {"finetuned flag not a bool", [](ModelSpec& s) { s.set_keys = {{"llama.rope.scaling.finetuned", GGUF_TYPE_UINT8, GGUF_TYPE_COUNT, "1"}}; },
         "key llama.rope.scaling.finetuned has wrong type: u8"},
        {"freq base as f64", [](ModelSpec& s) { s.retype_keys = {{"llama.rope.freq_base", GGUF_TYPE_FLOAT64}}; },
         "key llama.rope.freq_base has wrong type: f64"},
        {"head count 0 would divide by zero", [](ModelSpec& s) { s.set_keys = {{"llama.attention.head_count", GGUF_TYPE_UINT32, GGUF_TYPE_COUNT, "0"}}; },
         "invalid llama.attention.head_count: 0 (at least 1)"},
        {"head_count_kv 0", [](ModelSpec& s) { s.set_keys = {{"llama.attention.head_count_kv", GGUF_TYPE_UINT32, GGUF_TYPE_COUNT, "0"}}; },
         "invalid llama.attention.head_count_kv: 0 (1 to llama.attention.head_count = 4)"},
        {"head_count_kv above head_count", [](ModelSpec& s) { s.set_keys = {{"llama.attention.head_count_kv", GGUF_TYPE_UINT32, GGUF_TYPE_COUNT, "8"}}; },
         "invalid llama.attention.head_count_kv: 8 (1 to llama.attention.head_count = 4)"},
        {"unknown RoPE scaling type", [](ModelSpec& s) { s.set_keys = {{"llama.rope.scaling.type", GGUF_TYPE_STRING, GGUF_TYPE_COUNT, "dynamic"}}; },
         "unknown RoPE scaling type in llama.rope.scaling.type: 'dynamic' (none, linear or yarn)"},
        {"rotary dimension of llama", [](ModelSpec& s) { s.n_rot = 8; },
         "invalid n_rot: 8, expected 16"},
        {"no RMS epsilon", [](ModelSpec& s) { s.omit_keys = {"llama.attention.layer_norm_rms_epsilon"}; },
         "key not found in model: llama.attention.layer_norm_rms_epsilon"},
        {"falcon without layer-norm epsilon", [](ModelSpec& s) { s.arch = "falcon"; s.omit_keys = {"falcon.attention.layer_norm_epsilon"}; },
         "key not found in model: falcon.attention.layer_norm_epsilon"},
        {"mpt without ALiBi bias", [](ModelSpec& s) { s.arch = "mpt"; s.omit_keys = {"mpt.attention.max_alibi_bias"}; },
         "key not found in model: mpt.attention.max_alibi_bias"},
        {"mpt clamp as u32", [](ModelSpec& s) { s.arch = "mpt"; s.set_keys = {{"mpt.attention.clamp_kqv", GGUF_TYPE_UINT32, GGUF_TYPE_COUNT, "8"}}; },
         "key mpt.attention.clamp_kqv has wrong type: u32"},
        {"keys of another architecture", [](ModelSpec& s) { s.set_keys = {{"general.architecture", GGUF_TYPE_STRING, GGUF_TYPE_COUNT, "bloom"}}; },
         "key not found in model: bloom.context_length"},
    };
    TempDir dir;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ModelSpec spec;
        r.edit(spec);
        // The spec is new in each pass, so no edit leaks into the next row. The file goes under
        // write_model's default name in the shared directory, and each row is loaded before the
        // next one is written.
        const llama_test::Loaded l = load_meta(llama_test::write_model(dir, spec));
        EXPECT_EQ(l.error, r.want);
    }
}

// Files the reader or the loader's own checks refuse: nothing is read out
// of bounds and the message names the cause.
TEST(LoaderErrors, DamagedFiles) {
    TempDir dir;
    ModelSpec spec;
    const std::string good = llama_test::write_model(dir, spec, "good.gguf");
    const auto size = std::filesystem::file_size(good);

    // tensor data cut short: the last tensor reaches past the end
    const std::string cut = dir.file("cut.gguf");
    std::filesystem::copy_file(good, cut);
    // One byte is enough because the last tensor ends at the end of the file. Its 32768 bytes are
    // 64 x 128 F32 values.
    std::filesystem::resize_file(cut, size - 1);
    std::string err = load_meta(cut).error;
    // rfind with position 0 tests whether the message starts with this text. The number that
    // follows, the file offset, depends on the length of the meta part and is left open; the next
    // check picks up the rest of the message.
    EXPECT_EQ(err.rfind(cut + ": tensor 'blk.1.ffn_up.weight' data (32768 bytes at file offset ", 0), 0u) << err;
    EXPECT_NE(err.find(") lies outside the file (" + std::to_string(size - 1) + " bytes)"), std::string::npos) << err;

    // not a GGUF file at all
    const std::string junk = dir.file("junk.gguf");
    { FILE* f = fopen(junk.c_str(), "wb"); fputs("not a model", f); fclose(f); }
    // The capture must start before the load and end after it. The captured text is dropped, which
    // keeps the expected complaint out of the test output.
    testing::internal::CaptureStderr(); // the reader's own line
    err = load_meta(junk).error;
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "llama_model_loader: failed to load model from " + junk + "\n");

    const std::string missing = dir.file("missing.gguf");
    EXPECT_EQ(load_meta(missing).error, "failed to open " + missing + ": No such file or directory");
}

// Hand-built files for what the writer cannot make.
TEST(LoaderErrors, HandBuiltTensorInfos) {
    using gguf_test::Bytes;
    TempDir dir;
    // The tensor is always four F32 values, 16 bytes, while data_bytes sets the real size of the
    // data section, so the two can disagree. With a one-letter name the meta part is 24 bytes of
    // header, 45 of key and 33 of tensor info, 102 in all, which pad(32) brings to 128.
    auto one_tensor = [](const std::string& name, uint64_t offset, size_t data_bytes) {
        Bytes b;
        b.header(3, 1, 1).kv_str("general.architecture", "llama");
        b.info(name, {4}, GGML_TYPE_F32, offset).pad(32).zeros(data_bytes);
        return b.data;
    };
    // Each row breaks one rule. Offset 4 would still fit, as 4 + 16 is below 64, so alignment
    // alone refuses it. Offset 1024 is aligned, but 128 + 1024 lies past the 192-byte file. A name
    // of 64 bytes leaves no room for the terminating zero in a 64-byte field.
    struct Row {
        const char*          what;
        std::vector<uint8_t> bytes;
        std::string          want; // after "PATH: "
    } rows[] = {
        {"offset not aligned", one_tensor("t", 4, 64),
         "tensor 't' data offset 4 is not a multiple of the alignment 32"},
        {"offset beyond the file", one_tensor("t", 1024, 64),
         "tensor 't' data (16 bytes at file offset 128 + 1024) lies outside the file (192 bytes)"},
        {"name the tensor record cannot hold", one_tensor(std::string(64, 'n'), 0, 16),
         "tensor 0: name of 64 bytes (at most 63)"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string path = gguf_test::write_file(dir, "hand.gguf", r.bytes);
        EXPECT_EQ(load_meta(path).error, path + ": " + r.want);
    }
    // the same layout with a valid tensor loads as far as the architecture
    const std::string ok = gguf_test::write_file(dir, "ok.gguf", one_tensor("t", 0, 16));
    // This is the control for the rows above: the builder's layout passes the tensor checks, so
    // those refusals come from the changed value. It also fixes the reading order, as the token
    // list is asked for before the context length, which is missing here too.
    EXPECT_EQ(load_meta(ok).error, "key not found in model: tokenizer.ggml.tokens");
}

TEST(Loader, VersionNames) {
    struct Row {
        uint32_t    version;
        const char* name;
    } rows[] = {
        {2, "GGUF V2"},
        {3, "GGUF V3 (latest)"},
        {4, "unknown"}, // read with the version-3 layout
    };
    TempDir dir;
    for (const Row& r : rows) {
        ModelSpec spec;
        spec.gguf_version = r.version;
        const std::string path = llama_test::write_model(dir, spec);
        // The capture is created anew for each version, so a name logged for an earlier row cannot
        // satisfy the search. Version 4 has no name but must still load and keep its number in
        // file_version.
        LogCapture log;
        llama_model_loader ml(path, false);
        EXPECT_EQ(ml.file_version, r.version);
        EXPECT_NE(log.all().find(std::string("(version ") + r.name + ")\n"), std::string::npos) << log.all();
    }
    // These two versions are checked by calling the function directly, with no file behind them.
    EXPECT_STREQ(file_version_name(1), "GGUF V1 (support until nov 2023)");
    EXPECT_STREQ(file_version_name(0), "unknown");
}

// Leaving out the token embedding leaves this gpt2 spec with no tensors at all. A file with keys
// alone has to load without error, with all three totals at zero and no division or lookup
// depending on a first tensor.
TEST(Loader, ZeroTensors) {
    TempDir dir;
    ModelSpec spec;
    spec.arch         = "gpt2";
    spec.omit_tensors = {"token_embd.weight"};
    // With -2 the loader finds no usable stored type and has to guess. There is nothing to count
    // here, so the guess ends at its fallback, F32.
    spec.file_type    = -2;
    const llama_test::Loaded r = load_meta(llama_test::write_model(dir, spec));
    EXPECT_EQ(r.error, "");
    ASSERT_TRUE(r.ml);
    EXPECT_EQ(r.ml->n_tensors, 0);
    EXPECT_EQ(r.ml->n_elements, 0);
    EXPECT_EQ(r.ml->n_bytes, 0u);
    EXPECT_EQ(r.ml->ftype, LLAMA_FTYPE_ALL_F32 | LLAMA_FTYPE_GUESSED);
}

TEST(Loader, FileType) {
    // A stored type is kept as it is, even one without a name, and carries no guessed flag. A
    // value out of range or a key of another type leads to a guess from the tensors, not to an
    // error, unlike the keys in LoaderErrors.
    struct Row {
        const char* what;
        std::function<void(ModelSpec&)> edit;
        int         ftype;
        const char* name;
    } rows[] = {
        {"stored", [](ModelSpec& s) { s.file_type = 15; }, 15, "mostly Q4_K - Medium"},
        {"stored, without a name", [](ModelSpec& s) { s.file_type = 5; }, 5, "unknown, may not work"},
        // no llama_ftype can hold it (found by the model-load fuzzer)
        {"stored beyond every file type: guessed", [](ModelSpec& s) { s.file_type = 838860801; },
         LLAMA_FTYPE_ALL_F32 | LLAMA_FTYPE_GUESSED, "all F32 (guessed)"},
        {"guessed from F16 matrices", [](ModelSpec& s) { s.file_type = -2; s.wtype = GGML_TYPE_F16; },
         LLAMA_FTYPE_MOSTLY_F16 | LLAMA_FTYPE_GUESSED, "mostly F16 (guessed)"},
        {"guessed from F32", [](ModelSpec& s) { s.file_type = -2; },
         LLAMA_FTYPE_ALL_F32 | LLAMA_FTYPE_GUESSED, "all F32 (guessed)"},
        {"stored with another type: guessed",
         [](ModelSpec& s) { s.wtype = GGML_TYPE_F16; s.retype_keys = {{"general.file_type", GGUF_TYPE_INT32}}; },
         LLAMA_FTYPE_MOSTLY_F16 | LLAMA_FTYPE_GUESSED, "mostly F16 (guessed)"},
    };
    TempDir dir;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ModelSpec spec;
        r.edit(spec);
        const llama_test::Loaded l = load_meta(llama_test::write_model(dir, spec));
        // This must be an ASSERT because the next line dereferences l.ml. It ends the whole test,
        // so the rows after a failed load are not tried.
        ASSERT_EQ(l.error, "");
        EXPECT_EQ(l.ml->ftype, r.ftype);
        EXPECT_EQ(l.model.ftype, r.ftype); // copied by the hyper-parameter reader
        EXPECT_EQ(llama_ftype_to_name(l.model.ftype), r.name);
    }
}

TEST(Loader, FileTypeNamesAndGuesses) {
    // The guessed flag is the value 1024 added to the type. The name is looked up without it and
    // the suffix is appended afterwards: 1026 is type 2 plus the flag and gives \"mostly Q4_0
    // (guessed)\". A type without a name gets the suffix too.
    struct Row {
        int         ftype;
        const char* name;
    } rows[] = {
        {0, "all F32"},
        {1, "mostly F16"},
        {4, "mostly Q4_1, some F16"},
        {5, "unknown, may not work"}, // retired
        {11, "mostly Q3_K - Small"},
        {18, "mostly Q6_K"},
        {19, "unknown, may not work"},
        {1024 + 2, "mostly Q4_0 (guessed)"},
        {1024 + 5, "unknown, may not work (guessed)"},
    };
    for (const Row& r : rows) EXPECT_EQ(llama_ftype_to_name((llama_ftype)r.ftype), r.name) << r.ftype;

    // The array is indexed by tensor type and holds how many tensors have it; the largest count
    // decides. Here 7 Q4_K tensors outweigh 3 F32 ones, the usual picture of a quantized model
    // whose small vectors stay F32.
    int counts[GGML_TYPE_COUNT] = {};
    counts[GGML_TYPE_F32]  = 3;
    counts[GGML_TYPE_Q4_K] = 7;
    EXPECT_EQ(llama_ftype_guess(counts), LLAMA_FTYPE_MOSTLY_Q4_K_M | LLAMA_FTYPE_GUESSED);
    counts[GGML_TYPE_Q6_K] = 7; // a tie keeps the first type
    EXPECT_EQ(llama_ftype_guess(counts), LLAMA_FTYPE_MOSTLY_Q4_K_M | LLAMA_FTYPE_GUESSED);
    // I32 tensors match no file type, so even as the largest count they cannot decide the guess,
    // and the result is the F32 fallback.
    int only_i32[GGML_TYPE_COUNT] = {};
    only_i32[GGML_TYPE_I32] = 1;
    EXPECT_EQ(llama_ftype_guess(only_i32), LLAMA_FTYPE_ALL_F32 | LLAMA_FTYPE_GUESSED);
}

TEST(Loader, KeyRule) {
    TempDir dir;
    ModelSpec spec;
    spec.set_keys = {{"test.flag", GGUF_TYPE_BOOL, GGUF_TYPE_COUNT, "true"},
                     {"test.text", GGUF_TYPE_STRING, GGUF_TYPE_COUNT, "hello"}};
    LogCapture quiet;
    llama_model_loader ml(llama_test::write_model(dir, spec), false);
    const gguf_context* ctx = ml.ctx_gguf;

    // The start value 7 is neither zero nor the stored block count of 2, so the test can tell an
    // untouched destination from one that was cleared or filled.
    uint32_t u = 7;
    EXPECT_FALSE(read_key(ctx, "test.absent", u, false)); // optional: destination unchanged
    EXPECT_EQ(u, 7u);
    EXPECT_TRUE(read_key(ctx, "llama.block_count", u, true));
    EXPECT_EQ(u, 2u);
    bool flag = false;
    EXPECT_TRUE(read_key(ctx, "test.flag", flag, true));
    EXPECT_TRUE(flag);
    std::string text;
    EXPECT_TRUE(read_key(ctx, "test.text", text, false));
    EXPECT_EQ(text, "hello");
    float f = 0;
    try {
        // The last argument excuses a missing key and nothing else. A key that exists with the
        // wrong type throws even when it is optional, so a bad value cannot be mistaken for an
        // absent one.
        read_key(ctx, "test.text", f, false); // optional, but present with another type
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "key test.text has wrong type: str");
    }
    // read_key_id applies the same rule but returns the key's index, for values such as arrays
    // that do not fit a single destination. A missing optional key gives -1, so a caller has to
    // test for that before using the index.
    EXPECT_EQ(read_key_id(ctx, "tokenizer.ggml.tokens", GGUF_TYPE_ARRAY, true),
              gguf_find_key(ctx, "tokenizer.ggml.tokens"));
    EXPECT_EQ(read_key_id(ctx, "test.absent", GGUF_TYPE_ARRAY, false), -1);
}

} // namespace
