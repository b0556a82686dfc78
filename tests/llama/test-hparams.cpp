// The hyper-parameter reader: every architecture's keys, size classes, the
// RoPE settings, the rotary-dimension check and the record's byte layout.
#include "llama-fixture.h"

#include <cmath>
#include <cstring>
#include <functional>

using hostlm_test::TempDir;
using llama_test::load_meta;
using mkmodel::KeyValue;
using mkmodel::ModelSpec;

namespace {

// The value travels as decimal text beside its GGUF type. The third field holds GGUF_TYPE_COUNT in
// each entry this file builds, strings and bools included; none of them is an array.
KeyValue u32_key(const std::string& key, uint32_t v) {
    return {key, GGUF_TYPE_UINT32, GGUF_TYPE_COUNT, std::to_string(v)};
}
// Nine significant digits bring a finite 32-bit float back unchanged, so the tests below can
// compare what was read with EXPECT_EQ instead of a tolerance.
KeyValue f32_key(const std::string& key, float v) {
    return {key, GGUF_TYPE_FLOAT32, GGUF_TYPE_COUNT, format("%.9g", v)};
}

// Every architecture's small default model reads with its own keys.
TEST(Hparams, EveryArchitecture) {
    struct Row {
        const char* arch;
        llm_arch    want;
        // A row with 0 here and in the next field expects both epsilons to stay at zero after a
        // successful read.
        float       norm_eps;     // layer-norm epsilon read, or 0
        float       norm_rms_eps; // RMS-norm epsilon read, or 0
    } rows[] = {
        {"llama", LLM_ARCH_LLAMA, 0, 1e-5f},       {"baichuan", LLM_ARCH_BAICHUAN, 0, 1e-5f},
        {"refact", LLM_ARCH_REFACT, 0, 1e-5f},     {"falcon", LLM_ARCH_FALCON, 1e-5f, 0},
        {"mpt", LLM_ARCH_MPT, 1e-5f, 0},           {"starcoder", LLM_ARCH_STARCODER, 1e-5f, 0},
        {"persimmon", LLM_ARCH_PERSIMMON, 1e-5f, 0}, {"bloom", LLM_ARCH_BLOOM, 1e-5f, 0},
        // recognised names without keys of their own
        {"gpt2", LLM_ARCH_GPT2, 0, 0},             {"gptj", LLM_ARCH_GPTJ, 0, 0},
        {"gptneox", LLM_ARCH_GPTNEOX, 0, 0},
    };
    TempDir dir;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.arch);
        ModelSpec spec;
        // Each setting differs from what a fallback would give. With 4 heads, for example, a
        // reader that ignored the key-value head count and reused the head count would report 4,
        // not 2.
        spec.arch      = r.arch;
        spec.n_ff      = 96;
        spec.n_layer   = 3;
        spec.n_head_kv = 2;
        const llama_test::Loaded l = load_meta(llama_test::write_model(dir, spec));
        // ASSERT leaves the whole test at the first model that fails to load, because the fields
        // below mean nothing without a successful read. The EXPECT checks let the remaining rows
        // run.
        ASSERT_EQ(l.error, "");
        const llama_hparams& hp = l.model.hparams;
        EXPECT_EQ(l.model.arch, r.want);
        EXPECT_EQ(l.model.name, "mkmodel");
        EXPECT_EQ(hp.n_vocab, 320u);
        EXPECT_EQ(hp.n_ctx_train, 128u);
        EXPECT_EQ(hp.n_embd, 64u);
        EXPECT_EQ(hp.n_ff, 96u);
        EXPECT_EQ(hp.n_head, 4u);
        EXPECT_EQ(hp.n_head_kv, 2u);
        EXPECT_EQ(hp.n_layer, 3u);
        // The rotary dimension is the width of one head: 64 / 4 = 16.
        EXPECT_EQ(hp.n_rot, 16u);
        EXPECT_EQ(hp.f_norm_eps, r.norm_eps);
        EXPECT_EQ(hp.f_norm_rms_eps, r.norm_rms_eps);
        // Only MPT reads a largest ALiBi bias here, 8 by default. For the other architectures the
        // field has to stay 0, and the clamp is 0 for all of them, MPT included.
        EXPECT_EQ(hp.f_max_alibi_bias, r.want == LLM_ARCH_MPT ? 8.0f : 0.0f);
        EXPECT_EQ(hp.f_clamp_kqv, 0.0f);
        // Three layers match no size class, so the type stays unknown without making the load
        // fail.
        EXPECT_EQ(l.model.type, MODEL_UNKNOWN);
        EXPECT_FALSE(hp.vocab_only);
    }
}

// The layer count picks the class, but two counts need a second value. A llama model with 80
// layers is split by its heads: 64 heads over 8 key-value heads is 70B, equal counts are 65B. A
// bloom model with 30 layers is split by embedding width: 2560 is 3B and 4096 is 7B.
TEST(Hparams, SizeClasses) {
    struct Row {
        const char* arch;
        uint32_t    n_layer;
        uint32_t    n_head;
        uint32_t    n_head_kv; // 0: key absent
        // Each width divides evenly by the row's head count, for example 8192 / 64 = 128 and 64 /
        // 4 = 16.
        uint32_t    n_embd;
        e_model     want;
    } rows[] = {
        {"llama", 26, 4, 0, 64, MODEL_3B},
        {"llama", 32, 4, 0, 64, MODEL_7B},
        {"llama", 40, 4, 0, 64, MODEL_13B},
        {"llama", 48, 4, 0, 64, MODEL_34B},
        {"llama", 60, 4, 0, 64, MODEL_30B},
        {"llama", 80, 64, 8, 8192, MODEL_70B}, // grouped-query attention
        {"llama", 80, 64, 0, 8192, MODEL_65B}, // head_count_kv absent: equal
        {"llama", 80, 64, 64, 8192, MODEL_65B},
        {"llama", 33, 4, 0, 64, MODEL_UNKNOWN},
        {"falcon", 32, 4, 0, 64, MODEL_7B},
        {"falcon", 60, 4, 0, 64, MODEL_40B},
        {"baichuan", 32, 4, 0, 64, MODEL_7B},
        {"baichuan", 40, 4, 0, 64, MODEL_13B},
        {"mpt", 32, 4, 0, 64, MODEL_7B},
        {"mpt", 48, 4, 0, 64, MODEL_30B},
        {"starcoder", 24, 4, 0, 64, MODEL_1B},
        {"starcoder", 36, 4, 0, 64, MODEL_3B},
        {"starcoder", 40, 4, 0, 64, MODEL_15B},
        {"starcoder", 42, 4, 0, 64, MODEL_7B},
        {"persimmon", 36, 4, 0, 64, MODEL_8B},
        {"refact", 32, 4, 0, 64, MODEL_1B},
        {"refact", 40, 4, 0, 64, MODEL_UNKNOWN},
        {"bloom", 24, 4, 0, 64, MODEL_1B},
        {"bloom", 30, 4, 0, 2560, MODEL_3B},
        {"bloom", 30, 4, 0, 4096, MODEL_7B},
        {"bloom", 30, 4, 0, 3072, MODEL_UNKNOWN}, // keeps the type it had
        {"gptneox", 32, 4, 0, 64, MODEL_UNKNOWN},
    };
    TempDir dir;
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.arch) + " " + std::to_string(r.n_layer));
        // the class depends on metadata only: a small model with the keys set
        ModelSpec spec;
        spec.arch = r.arch;
        // Keys carry the architecture as a prefix, as in "falcon.block_count", so one table can
        // serve them all.
        const std::string p = spec.arch + ".";
        spec.set_keys = {u32_key(p + "block_count", r.n_layer), u32_key(p + "attention.head_count", r.n_head),
                         u32_key(p + "embedding_length", r.n_embd)};
        // Zero means the key is not set, rather than set to 0. That is how the second 80-layer
        // llama row reaches the fallback to equal head counts.
        if (r.n_head_kv) spec.set_keys.push_back(u32_key(p + "attention.head_count_kv", r.n_head_kv));
        const llama_test::Loaded l = load_meta(llama_test::write_model(dir, spec));
        ASSERT_EQ(l.error, "");
        EXPECT_EQ(l.model.type, r.want);
    }
    EXPECT_STREQ(llama_model_type_to_name(MODEL_70B), "70B");
    EXPECT_STREQ(llama_model_type_to_name(MODEL_UNKNOWN), "?B");
    // A number without a name of its own gives the same text as the unknown type, so the result
    // can be printed without a null check.
    EXPECT_STREQ(llama_model_type_to_name((e_model)12), "?B");
}

TEST(Hparams, RopeSettings) {
    struct Row {
        const char* what;
        std::vector<KeyValue> keys;
        // The reciprocal of the stored factor: 4 gives 0.25 and 8 gives 0.125. The factors are
        // powers of two, so the quotients are exact and can be compared with EXPECT_EQ.
        float  freq_scale;
        int    scaling_type;
        float  freq_base;
        // Without its own key this falls back to the training context length, 128 in the default
        // model. The yarn row sets 4096 to tell the two apart.
        uint32_t orig_ctx;
        bool   finetuned;
    } rows[] = {
        {"nothing set: linear, scale 1", {}, 1.0f, LLAMA_ROPE_SCALING_LINEAR, 10000.0f, 128, false},
        {"factor wins over scale_linear",
         {f32_key("llama.rope.scaling.factor", 4.0f), f32_key("llama.rope.scale_linear", 2.0f)},
         0.25f, LLAMA_ROPE_SCALING_LINEAR, 10000.0f, 128, false},
        {"factor 0 falls back to scale_linear",
         {f32_key("llama.rope.scaling.factor", 0.0f), f32_key("llama.rope.scale_linear", 2.0f)},
         0.5f, LLAMA_ROPE_SCALING_LINEAR, 10000.0f, 128, false},
        {"NaN factor is unset", {f32_key("llama.rope.scaling.factor", NAN)}, 1.0f,
         LLAMA_ROPE_SCALING_LINEAR, 10000.0f, 128, false},
        {"yarn with its settings",
         {{"llama.rope.scaling.type", GGUF_TYPE_STRING, GGUF_TYPE_COUNT, "yarn"},
          f32_key("llama.rope.scaling.factor", 8.0f),
          u32_key("llama.rope.scaling.original_context_length", 4096),
          {"llama.rope.scaling.finetuned", GGUF_TYPE_BOOL, GGUF_TYPE_COUNT, "true"},
          f32_key("llama.rope.freq_base", 500000.0f)},
         0.125f, LLAMA_ROPE_SCALING_YARN, 500000.0f, 4096, true},
        {"none", {{"llama.rope.scaling.type", GGUF_TYPE_STRING, GGUF_TYPE_COUNT, "none"}}, 1.0f,
         LLAMA_ROPE_SCALING_NONE, 10000.0f, 128, false},
    };
    TempDir dir;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ModelSpec spec;
        // The spec keeps its default architecture, which is why the keys in the table are spelled
        // with the llama prefix.
        spec.set_keys = r.keys;
        const llama_test::Loaded l = load_meta(llama_test::write_model(dir, spec));
        ASSERT_EQ(l.error, "");
        const llama_hparams& hp = l.model.hparams;
        EXPECT_EQ(hp.rope_freq_scale_train, r.freq_scale);
        EXPECT_EQ(hp.rope_scaling_type_train, r.scaling_type);
        EXPECT_EQ(hp.rope_freq_base_train, r.freq_base);
        EXPECT_EQ(hp.n_yarn_orig_ctx, r.orig_ctx);
        EXPECT_EQ(hp.rope_finetuned, r.finetuned);
    }
}

// The check runs while metadata is read, so a wrong dimension shows up as a load error. Llama and
// falcon demand embedding width / heads; the persimmon and gptneox rows pass with 32 and 16
// although a head is 64 wide.
TEST(Hparams, RotaryDimension) {
    struct Row {
        const char* arch;
        uint32_t    n_rot;
        // Empty when the load must succeed, otherwise the complete message, which names both the
        // value read and the value expected.
        std::string error;
    } rows[] = {
        // 4544 / 71 = 64
        {"falcon", 64, ""},
        {"falcon", 128, "invalid n_rot: 128, expected 64"},
        {"llama", 64, ""},
        {"llama", 32, "invalid n_rot: 32, expected 64"},
        // other architectures take any rotary dimension (persimmon rotates part of a head)
        {"persimmon", 32, ""},
        {"gptneox", 16, ""},
    };
    TempDir dir;
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.arch) + " " + std::to_string(r.n_rot));
        ModelSpec spec;
        spec.arch = r.arch;
        const std::string p = spec.arch + ".";
        spec.set_keys = {u32_key(p + "embedding_length", 4544), u32_key(p + "attention.head_count", 71),
                         u32_key(p + "rope.dimension_count", r.n_rot)};
        const llama_test::Loaded l = load_meta(llama_test::write_model(dir, spec));
        // EXPECT rather than ASSERT, since an error is the wanted outcome of some rows and the
        // later rows must still run.
        EXPECT_EQ(l.error, r.error);
        // The stored dimension is compared only where the row expects a load. There it must be the
        // key's value, not one derived from the heads: persimmon keeps 32, not 64.
        if (r.error.empty()) {
            EXPECT_EQ(l.model.hparams.n_rot, r.n_rot);
        }
    }
}

TEST(Hparams, MptClampAndBias) {
    TempDir dir;
    ModelSpec spec;
    spec.arch           = "mpt";
    // Both values differ from the defaults seen in EveryArchitecture, a clamp of 0 and a bias of
    // 8, so a reader that skipped either key would fail here.
    spec.clamp_kqv      = 6.0f;
    spec.max_alibi_bias = 4.0f;
    const llama_test::Loaded l = load_meta(llama_test::write_model(dir, spec));
    ASSERT_EQ(l.error, "");
    EXPECT_EQ(l.model.hparams.f_clamp_kqv, 6.0f);
    EXPECT_EQ(l.model.hparams.f_max_alibi_bias, 4.0f);
}

TEST(Hparams, NameIsOptional) {
    TempDir dir;
    ModelSpec spec;
    // Leaving the key out must not stop the load. The name becomes a placeholder instead of an
    // empty string.
    spec.omit_keys = {"general.name"};
    const llama_test::Loaded l = load_meta(llama_test::write_model(dir, spec));
    ASSERT_EQ(l.error, "");
    EXPECT_EQ(l.model.name, "n/a");
}

// Session files store the record raw: the layout is a file format.
TEST(Hparams, RecordLayout) {
    llama_hparams hp = {};
    hp.vocab_only              = true;
    // Four different bytes make the byte order visible: 04 has to come first.
    hp.n_vocab                 = 0x01020304;
    hp.n_ff                    = 172;
    hp.f_norm_eps              = 0.5f;
    hp.n_yarn_orig_ctx         = 4096;
    hp.rope_scaling_type_train = LLAMA_ROPE_SCALING_UNSPECIFIED;
    hp.rope_finetuned          = true;
    hp.f_clamp_kqv             = 2.0f;
    hp.f_max_alibi_bias        = 8.0f;

    const auto bytes = llama_hparams_bytes(hp);
    // The last field starts at offset 64 and takes 4 bytes, giving 68 with no padding at the end.
    // ASSERT guards the indexing below, and a changed size would make existing session files
    // unreadable as this record.
    ASSERT_EQ(bytes.size(), 68u);
    // memcpy reads a value at any byte offset without alignment or aliasing trouble.
    auto u32_at = [&](size_t o) { uint32_t v; memcpy(&v, &bytes[o], 4); return v; };
    auto f32_at = [&](size_t o) { float v; memcpy(&v, &bytes[o], 4); return v; };
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[1] | bytes[2] | bytes[3], 0); // padding
    EXPECT_EQ(bytes[4], 0x04);                    // little-endian n_vocab
    EXPECT_EQ(u32_at(4), 0x01020304u);
    EXPECT_EQ(u32_at(32), 172u);
    EXPECT_EQ(f32_at(36), 0.5f);
    EXPECT_EQ(u32_at(52), 4096u);
    // scaling type -1 in bits 0-2, finetuned in bit 3, bits 4-7 clear
    EXPECT_EQ(bytes[56], 0x0F);
    // In three bits -1 is 111, which is 7; the finetuned flag adds 8, giving 15 or 0x0F in the
    // byte before. The rest of the 4-byte unit must be zero so that equal records give equal
    // bytes.
    EXPECT_EQ(bytes[57] | bytes[58] | bytes[59], 0);
    EXPECT_EQ(f32_at(60), 2.0f);
    EXPECT_EQ(f32_at(64), 8.0f);

    hp.rope_scaling_type_train = LLAMA_ROPE_SCALING_YARN;
    hp.rope_finetuned          = false;
    // YARN is 2, or 010, and the cleared flag removes bit 3, leaving 0x02.
    EXPECT_EQ(llama_hparams_bytes(hp)[56], 0x02);
    // the 3-bit field keeps its sign
    hp.rope_scaling_type_train = LLAMA_ROPE_SCALING_UNSPECIFIED;
    // An unsigned 3-bit field would return 7 here, and comparisons with the unspecified value
    // would fail.
    EXPECT_EQ(hp.rope_scaling_type_train, -1);
}

} // namespace
