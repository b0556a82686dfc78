// The model quantizer: every file type on an F32 fixture (tensor types,
// bytes against a direct quantization, the output loads), the k-quant
// mixture rules per tensor and layer, fallbacks, the parameter switches,
// thread invariance, metadata and alignment, and the failure table.
#include "model-fixture.h"
#include "quantize.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>

using hostlm_test::TempDir;
using llama_test::LogCapture;
using mkmodel::ModelSpec;
using model_test::FileTensors;

namespace {

// Keeps the log beside the status, so that a failed status check can print the reason the
// quantizer gave.
struct RunResult {
    uint32_t    status;
    std::string log;
};

// The capture is in place before the library call and is read before it goes out of scope, so the
// returned string holds that run's log. The parameters come in by value: the C function gets the
// address of this copy, and a record the caller reuses stays as it was.
RunResult quantize(const std::string& in, const std::string& out, llama_model_quantize_params p) {
    LogCapture log;
    const uint32_t status = llama_model_quantize(in.c_str(), out.c_str(), &p);
    return {status, log.all()};
}

// Starts from the library defaults so that a test states just what it changes. The default of 4
// threads replaces the library's 0, so tests that do not name a count run with the work shared
// between threads.
llama_model_quantize_params params_for(llama_ftype ftype, int nthread = 4) {
    llama_model_quantize_params p = llama_model_quantize_default_params();
    p.ftype   = ftype;
    p.nthread = nthread;
    return p;
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, so a comparison of two results needs its own check that something was read.
std::string file_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The name-to-type map of a GGUF file's tensors.
std::map<std::string, ggml_type> tensor_types(const std::string& path) {
    std::map<std::string, ggml_type> types;
    ggml_context* meta = nullptr;
    // The first field asks for tensor records without their data, and the second makes the reader
    // create a ggml context holding those records. That context belongs to this function and is
    // released separately from the GGUF context.
    gguf_read_params params = {true, &meta};
    gguf_context* gguf = gguf_init_from_file(path.c_str(), params);
    // An unreadable file gives an empty map instead of a test failure; callers check the
    // quantizer's status before they look at types.
    if (gguf == nullptr) return types;
    for (int i = 0; i < gguf_get_n_tensors(gguf); ++i) {
        // The GGUF context knows the names in file order, while the type is read from the ggml
        // record, so the name links the two.
        const ggml_tensor* t = ggml_get_tensor(meta, gguf_get_tensor_name(gguf, i));
        types[t->name] = t->type;
    }
    // The names were copied into the map's string keys, so the map stays valid once both contexts
    // are gone.
    gguf_free(gguf);
    ggml_free(meta);
    return types;
}

// Reads one unsigned key of a GGUF file. UINT32_MAX stands for an unreadable file, a missing key
// and a key of another type alike, so a comparison with the expected number also proves that the
// key exists and has the right type.
uint32_t u32_key(const std::string& path, const char* key) {
    gguf_read_params params = {true, nullptr};
    gguf_context* gguf = gguf_init_from_file(path.c_str(), params);
    EXPECT_NE(gguf, nullptr);
    if (gguf == nullptr) return UINT32_MAX;
    const int kid = gguf_find_key(gguf, key);
    uint32_t v = UINT32_MAX;
    // The type is checked first because the getter may be called just for a key that really holds
    // a 32-bit unsigned value.
    if (kid >= 0 && gguf_get_kv_type(gguf, kid) == GGUF_TYPE_UINT32) v = gguf_get_val_u32(gguf, kid);
    gguf_free(gguf);
    return v;
}

// Every output tensor is either the input's bytes (same type) or exactly
// what one call of ggml_quantize_chunk makes of the input's floats.
void expect_tensors_from(const std::string& in, const std::string& out) {
    // The reference result comes from one call over the whole tensor, while the quantizer works in
    // chunks and threads. Equal bytes therefore show that the split leaves no trace. A failed
    // ASSERT in this helper returns from the helper, not from the test that called it.
    FileTensors src(in);
    FileTensors dst(out);
    ASSERT_TRUE(src.ok() && dst.ok());
    for (const auto& it : tensor_types(out)) {
        SCOPED_TRACE(it.first);
        const ggml_tensor* a = src.get(it.first);
        const ggml_tensor* b = dst.get(it.first);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        ASSERT_TRUE(ggml_are_same_shape(a, b));
        // Equal types mean the quantizer had nothing to convert, as for the norm vectors, so the
        // data must be the same bytes.
        if (a->type == b->type) {
            EXPECT_TRUE(src.same_data(b));
            continue;
        }
        // A tensor that changed type can be checked here just from F32. Tests with F16 or
        // quantized input use this helper where types stay the same, or build their own reference.
        ASSERT_EQ(a->type, GGML_TYPE_F32);
        std::vector<uint8_t> want(ggml_nbytes(b));
        int64_t hist[16] = {};
        const size_t n = ggml_quantize_chunk(b->type, (const float*)a->data, want.data(), 0,
                                             (int)ggml_nelements(a), hist);
        // The byte count is compared before memcmp, so the comparison below covers the whole
        // tensor and no more.
        ASSERT_EQ(n, ggml_nbytes(b));
        EXPECT_EQ(memcmp(want.data(), b->data, n), 0);
    }
}

// A llama fixture whose matrices have rows of 256 values, so that no
// k-quant needs a fallback.
ModelSpec wide_llama() {
    // Both sizes matter because they are row lengths: ffn_down has rows of n_ff values and the
    // other layer matrices rows of n_embd. With 256 each row is exactly one k-quant block.
    ModelSpec spec;
    spec.n_embd = 256;
    spec.n_ff   = 256;
    return spec;
}

// The quantizer puts this name before its own log lines. The closing failure message carries
// llama_model_quantize instead, and the fallback notice get_k_quant_type, so the prefix tells
// which stage wrote a line.
const char* const kF = "llama_model_quantize_internal";

} // namespace

// The mixture rules tensor by tensor on a 2-layer model: layer 0 is not an
// extra-precision layer of 2 (use_more_bits(0, 2) is false), layer 1 is.
TEST(Quantize, EveryFileTypeOnTwoLayers) {
    using T = ggml_type;
    // One expected type per kind of tensor for one file type. The two-element arrays are indexed
    // by layer: for Q4_K_M, attn_v is {Q4_K, Q6_K}, so layer 0 keeps the base type and layer 1 is
    // raised. The types are written out, not computed, so that the test does not repeat the rules
    // it checks.
    struct Row {
        llama_ftype ftype;
        T base;       // every other matrix (attn_q, attn_k, token_embd)
        T attn_v[2];  // per layer
        T ffn_down[2];
        T attn_output;
        T ffn_up;     // and ffn_gate
        T output;
    } rows[] = {
        // F32 to F32 copies; the output rule still picks Q6_K
        {LLAMA_FTYPE_ALL_F32, GGML_TYPE_F32, {GGML_TYPE_F32, GGML_TYPE_F32}, {GGML_TYPE_F32, GGML_TYPE_F32}, GGML_TYPE_F32, GGML_TYPE_F32, GGML_TYPE_Q6_K},
        {LLAMA_FTYPE_MOSTLY_F16, GGML_TYPE_F16, {GGML_TYPE_F16, GGML_TYPE_F16}, {GGML_TYPE_F16, GGML_TYPE_F16}, GGML_TYPE_F16, GGML_TYPE_F16, GGML_TYPE_Q6_K},
        {LLAMA_FTYPE_MOSTLY_Q4_0, GGML_TYPE_Q4_0, {GGML_TYPE_Q4_0, GGML_TYPE_Q4_0}, {GGML_TYPE_Q4_0, GGML_TYPE_Q4_0}, GGML_TYPE_Q4_0, GGML_TYPE_Q4_0, GGML_TYPE_Q6_K},
        {LLAMA_FTYPE_MOSTLY_Q4_1, GGML_TYPE_Q4_1, {GGML_TYPE_Q4_1, GGML_TYPE_Q4_1}, {GGML_TYPE_Q4_1, GGML_TYPE_Q4_1}, GGML_TYPE_Q4_1, GGML_TYPE_Q4_1, GGML_TYPE_Q6_K},
        // only the Q8_0 target keeps the output at Q8_0
        {LLAMA_FTYPE_MOSTLY_Q8_0, GGML_TYPE_Q8_0, {GGML_TYPE_Q8_0, GGML_TYPE_Q8_0}, {GGML_TYPE_Q8_0, GGML_TYPE_Q8_0}, GGML_TYPE_Q8_0, GGML_TYPE_Q8_0, GGML_TYPE_Q8_0},
        {LLAMA_FTYPE_MOSTLY_Q5_0, GGML_TYPE_Q5_0, {GGML_TYPE_Q5_0, GGML_TYPE_Q5_0}, {GGML_TYPE_Q5_0, GGML_TYPE_Q5_0}, GGML_TYPE_Q5_0, GGML_TYPE_Q5_0, GGML_TYPE_Q6_K},
        {LLAMA_FTYPE_MOSTLY_Q5_1, GGML_TYPE_Q5_1, {GGML_TYPE_Q5_1, GGML_TYPE_Q5_1}, {GGML_TYPE_Q5_1, GGML_TYPE_Q5_1}, GGML_TYPE_Q5_1, GGML_TYPE_Q5_1, GGML_TYPE_Q6_K},
        // Q2_K raises values, ffn_down, attn_output, gate and up to Q3_K
        {LLAMA_FTYPE_MOSTLY_Q2_K, GGML_TYPE_Q2_K, {GGML_TYPE_Q3_K, GGML_TYPE_Q3_K}, {GGML_TYPE_Q3_K, GGML_TYPE_Q3_K}, GGML_TYPE_Q3_K, GGML_TYPE_Q3_K, GGML_TYPE_Q6_K},
        {LLAMA_FTYPE_MOSTLY_Q3_K_S, GGML_TYPE_Q3_K, {GGML_TYPE_Q3_K, GGML_TYPE_Q3_K}, {GGML_TYPE_Q3_K, GGML_TYPE_Q3_K}, GGML_TYPE_Q3_K, GGML_TYPE_Q3_K, GGML_TYPE_Q6_K},
        // the first two values and ffn_down layers get Q5_K
        {LLAMA_FTYPE_MOSTLY_Q3_K_M, GGML_TYPE_Q3_K, {GGML_TYPE_Q5_K, GGML_TYPE_Q5_K}, {GGML_TYPE_Q5_K, GGML_TYPE_Q5_K}, GGML_TYPE_Q4_K, GGML_TYPE_Q3_K, GGML_TYPE_Q6_K},
        {LLAMA_FTYPE_MOSTLY_Q3_K_L, GGML_TYPE_Q3_K, {GGML_TYPE_Q5_K, GGML_TYPE_Q5_K}, {GGML_TYPE_Q5_K, GGML_TYPE_Q5_K}, GGML_TYPE_Q5_K, GGML_TYPE_Q3_K, GGML_TYPE_Q6_K},
        {LLAMA_FTYPE_MOSTLY_Q4_K_S, GGML_TYPE_Q4_K, {GGML_TYPE_Q5_K, GGML_TYPE_Q5_K}, {GGML_TYPE_Q5_K, GGML_TYPE_Q5_K}, GGML_TYPE_Q4_K, GGML_TYPE_Q4_K, GGML_TYPE_Q6_K},
        // extra bits on layer 1 only
        {LLAMA_FTYPE_MOSTLY_Q4_K_M, GGML_TYPE_Q4_K, {GGML_TYPE_Q4_K, GGML_TYPE_Q6_K}, {GGML_TYPE_Q4_K, GGML_TYPE_Q6_K}, GGML_TYPE_Q4_K, GGML_TYPE_Q4_K, GGML_TYPE_Q6_K},
        {LLAMA_FTYPE_MOSTLY_Q5_K_S, GGML_TYPE_Q5_K, {GGML_TYPE_Q5_K, GGML_TYPE_Q5_K}, {GGML_TYPE_Q5_K, GGML_TYPE_Q5_K}, GGML_TYPE_Q5_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K},
        {LLAMA_FTYPE_MOSTLY_Q5_K_M, GGML_TYPE_Q5_K, {GGML_TYPE_Q5_K, GGML_TYPE_Q6_K}, {GGML_TYPE_Q5_K, GGML_TYPE_Q6_K}, GGML_TYPE_Q5_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K},
        {LLAMA_FTYPE_MOSTLY_Q6_K, GGML_TYPE_Q6_K, {GGML_TYPE_Q6_K, GGML_TYPE_Q6_K}, {GGML_TYPE_Q6_K, GGML_TYPE_Q6_K}, GGML_TYPE_Q6_K, GGML_TYPE_Q6_K, GGML_TYPE_Q6_K},
    };
    // One input serves all rows, and the file type number in the output name keeps the results
    // apart.
    TempDir dir;
    const std::string in = llama_test::write_model(dir, wide_llama(), "in.gguf");
    for (const Row& r : rows) {
        SCOPED_TRACE("ftype " + std::to_string((int)r.ftype));
        const std::string out = dir.file("out-" + std::to_string((int)r.ftype) + ".gguf");
        const RunResult res = quantize(in, out, params_for(r.ftype));
        // The run has to stop here on failure, since everything below reads the file that was just
        // written.
        ASSERT_EQ(res.status, 0u) << res.log;

        std::map<std::string, ggml_type> types = tensor_types(out);
        EXPECT_EQ(types["token_embd.weight"], r.base);
        EXPECT_EQ(types["output.weight"], r.output);
        EXPECT_EQ(types["output_norm.weight"], GGML_TYPE_F32); // vectors are never quantized
        for (int il = 0; il < 2; ++il) {
            const std::string b = "blk." + std::to_string(il) + ".";
            // Queries and keys have no rule of their own, so they show the plain base type of the
            // file type.
            EXPECT_EQ(types[b + "attn_q.weight"], r.base);
            EXPECT_EQ(types[b + "attn_k.weight"], r.base);
            EXPECT_EQ(types[b + "attn_v.weight"], r.attn_v[il]) << b;
            EXPECT_EQ(types[b + "ffn_down.weight"], r.ffn_down[il]) << b;
            EXPECT_EQ(types[b + "attn_output.weight"], r.attn_output);
            EXPECT_EQ(types[b + "ffn_up.weight"], r.ffn_up);
            EXPECT_EQ(types[b + "ffn_gate.weight"], r.ffn_up);
            EXPECT_EQ(types[b + "attn_norm.weight"], GGML_TYPE_F32);
        }
        // The types above say which format was chosen; this says that the bytes in that format are
        // the right ones.
        expect_tensors_from(in, out);
        EXPECT_EQ(u32_key(out, "general.file_type"), (uint32_t)r.ftype);
        EXPECT_EQ(u32_key(out, "general.quantization_version"), 2u);
        // The fixture is sized so that no fallback is needed. A warning here would mean that some
        // row length stopped being a multiple of 256.
        EXPECT_EQ(res.log.find("WARNING"), std::string::npos) << res.log;

        // the output is a model the runtime loads
        model_test::LoadResult loaded = model_test::load(out, model_test::params_with(true));
        ASSERT_NE(loaded.model, nullptr) << loaded.log;
        // The loaded model reports the file type that was asked for, although its tensors may be a
        // mixture: a Q4_K_M file also holds Q6_K matrices and F32 vectors.
        EXPECT_EQ(loaded.model->ftype, r.ftype);
    }
}

// A llama model of n_layer layers with only the ruled matrices (values,
// ffn_down, output, embedding), shrunk: the quantizer loads no weights, so
// the shapes need not fit the hyper-parameters.
ModelSpec ruled_only(uint32_t n_layer, uint32_t n_head_kv) {
    // Serves the tests that need many layers. One row is a single k-quant block, which keeps an
    // 80-layer file small and still avoids any fallback.
    ModelSpec spec;
    spec.n_layer   = n_layer;
    spec.n_head_kv = n_head_kv;
    spec.reshape_tensors = {{"token_embd.weight", GGML_TYPE_F32, {256, 2}},
                            {"output.weight", GGML_TYPE_F32, {256, 2}}};
    for (uint32_t il = 0; il < n_layer; ++il) {
        const std::string b = "blk." + std::to_string(il) + ".";
        // These matrices are left out of the file, so looking up their types in the output would
        // tell nothing. The remaining layer matrices are the two whose type depends on the layer
        // position.
        for (const char* t : {"attn_q", "attn_k", "attn_output", "ffn_gate", "ffn_up"}) {
            spec.omit_tensors.push_back(b + t + ".weight");
        }
        spec.reshape_tensors.push_back({b + "attn_v.weight", GGML_TYPE_F32, {256, 2}});
        spec.reshape_tensors.push_back({b + "ffn_down.weight", GGML_TYPE_F32, {256, 2}});
    }
    return spec;
}

// The per-layer choices of Q4_K_M on 32 layers.
TEST(Quantize, FileType15PerLayerOn32Layers) {
    TempDir dir;
    const std::string in  = llama_test::write_model(dir, ruled_only(32, 0), "in.gguf");
    const std::string out = dir.file("out.gguf");
    const RunResult res = quantize(in, out, params_for(LLAMA_FTYPE_MOSTLY_Q4_K_M));
    ASSERT_EQ(res.status, 0u) << res.log;

    // the first and last eighth, and every third layer between them
    const std::set<int> extra = {0, 1, 2, 3, 6, 9, 12, 15, 18, 21, 24, 27, 28, 29, 30, 31};
    std::map<std::string, ggml_type> types = tensor_types(out);
    for (int il = 0; il < 32; ++il) {
        const std::string b = "blk." + std::to_string(il) + ".";
        // An eighth of 32 is 4, so layers 0 to 3 and 28 to 31 are raised. Between them a layer is
        // raised when (il - 4) % 3 is 2: layer 6 gives 2 and gets Q6_K, layer 7 gives 0 and keeps
        // Q4_K.
        const ggml_type want = extra.count(il) ? GGML_TYPE_Q6_K : GGML_TYPE_Q4_K;
        EXPECT_EQ(types[b + "attn_v.weight"], want) << b;
        EXPECT_EQ(types[b + "ffn_down.weight"], want) << b;
    }
    // Neither of these depends on a layer: the output has its fixed choice and the embedding takes
    // the base type.
    EXPECT_EQ(types["output.weight"], GGML_TYPE_Q6_K);
    EXPECT_EQ(types["token_embd.weight"], GGML_TYPE_Q4_K);
    expect_tensors_from(in, out);
}

// Q3_K_M on a 70B model (80 layers, grouped-query attention): every value
// matrix gets Q5_K; ffn_down keeps its own rule.
TEST(Quantize, FileType12On70B) {
    TempDir dir;
    // Both arguments are needed to get the 70B type: the layer count, and a number of key/value
    // heads below the number of attention heads.
    const std::string in  = llama_test::write_model(dir, ruled_only(80, 2), "in.gguf");
    const std::string out = dir.file("out.gguf");
    const RunResult res = quantize(in, out, params_for(LLAMA_FTYPE_MOSTLY_Q3_K_M));
    ASSERT_EQ(res.status, 0u) << res.log;
    std::map<std::string, ggml_type> types = tensor_types(out);
    for (int il = 0; il < 80; ++il) {
        const std::string b = "blk." + std::to_string(il) + ".";
        // From layer 2 on, Q3_K_M by itself would choose Q4_K for values, so these layers show the
        // 70B rule at work. Layers 0 and 1 have Q5_K already.
        EXPECT_EQ(types[b + "attn_v.weight"], GGML_TYPE_Q5_K) << b;
        // The 70B rule does not touch ffn_down: layers 0 and 1 get Q5_K and layers 2 to 79 get
        // Q4_K.
        EXPECT_EQ(types[b + "ffn_down.weight"], il < 2 ? GGML_TYPE_Q5_K : GGML_TYPE_Q4_K) << b;
    }
}

// The rule table itself, one tensor at a time on a fresh state.
TEST(Quantize, KQuantRuleTable) {
    // The inputs of one call to get_k_quant_type and the type it must return. The position comes
    // from i and n and not from the tensor name: blk.5.attn_v.weight with i = 1 counts as the
    // second value matrix and gets Q5_K under Q3_K_M, and with i = 2 the same name gets Q4_K.
    struct Row {
        llm_arch    arch;
        e_model     type;
        llama_ftype ftype;
        const char* name;
        int64_t     ne0;
        int         i, n; // layer position and count of the tensor's kind
        ggml_type   want;
        const char* why;
        // The k-quant that the rules chose before the row length ruled it out, as the log spells
        // it. Null means that no fallback and no log text are expected.
        const char* before_fallback = nullptr;
    } rows[] = {
        {LLM_ARCH_LLAMA, MODEL_7B, LLAMA_FTYPE_MOSTLY_Q4_K_M, "output.weight", 256, 0, 0, GGML_TYPE_Q6_K, "output"},
        {LLM_ARCH_LLAMA, MODEL_7B, LLAMA_FTYPE_MOSTLY_Q4_K_M, "output.weight", 4000, 0, 0, GGML_TYPE_Q8_0, "output rows not k-quant blocks"},
        {LLM_ARCH_FALCON, MODEL_7B, LLAMA_FTYPE_MOSTLY_Q4_K_M, "output.weight", 256, 0, 0, GGML_TYPE_Q8_0, "falcon output"},
        {LLM_ARCH_LLAMA, MODEL_7B, LLAMA_FTYPE_MOSTLY_Q8_0, "output.weight", 256, 0, 0, GGML_TYPE_Q8_0, "Q8_0 target keeps Q8_0"},
        {LLM_ARCH_LLAMA, MODEL_7B, LLAMA_FTYPE_MOSTLY_Q3_K_M, "blk.5.attn_v.weight", 256, 1, 32, GGML_TYPE_Q5_K, "Q3_K_M first two values"},
        {LLM_ARCH_LLAMA, MODEL_7B, LLAMA_FTYPE_MOSTLY_Q3_K_M, "blk.5.attn_v.weight", 256, 2, 32, GGML_TYPE_Q4_K, "Q3_K_M later values"},
        {LLM_ARCH_LLAMA, MODEL_70B, LLAMA_FTYPE_MOSTLY_Q3_K_M, "blk.5.attn_v.weight", 256, 40, 80, GGML_TYPE_Q5_K, "70B raises Q4_K values"},
        {LLM_ARCH_LLAMA, MODEL_70B, LLAMA_FTYPE_MOSTLY_Q3_K_S, "blk.5.attn_v.weight", 256, 40, 80, GGML_TYPE_Q5_K, "70B raises Q3_K values"},
        {LLM_ARCH_LLAMA, MODEL_70B, LLAMA_FTYPE_MOSTLY_Q6_K, "blk.5.attn_v.weight", 256, 40, 80, GGML_TYPE_Q6_K, "70B leaves Q6_K"},
        {LLM_ARCH_LLAMA, MODEL_7B, LLAMA_FTYPE_MOSTLY_Q4_K_S, "blk.3.attn_v.weight", 256, 3, 32, GGML_TYPE_Q5_K, "Q4_K_S first four values"},
        {LLM_ARCH_LLAMA, MODEL_7B, LLAMA_FTYPE_MOSTLY_Q4_K_S, "blk.4.attn_v.weight", 256, 4, 32, GGML_TYPE_Q4_K, "Q4_K_S fifth value"},
        {LLM_ARCH_LLAMA, MODEL_7B, LLAMA_FTYPE_MOSTLY_Q5_K_M, "blk.6.attn_v.weight", 256, 6, 32, GGML_TYPE_Q6_K, "Q5_K_M more bits"},
        {LLM_ARCH_LLAMA, MODEL_7B, LLAMA_FTYPE_MOSTLY_Q5_K_M, "blk.7.attn_v.weight", 256, 7, 32, GGML_TYPE_Q5_K, "Q5_K_M base"},
        {LLM_ARCH_FALCON, MODEL_7B, LLAMA_FTYPE_MOSTLY_Q3_K_M, "blk.6.ffn_down.weight", 256, 6, 32, GGML_TYPE_Q4_K, "falcon Q3_K_M ffn_down more bits"},
        {LLM_ARCH_FALCON, MODEL_7B, LLAMA_FTYPE_MOSTLY_Q3_K_M, "blk.7.ffn_down.weight", 256, 7, 32, GGML_TYPE_Q3_K, "falcon Q3_K_M ffn_down"},
        {LLM_ARCH_FALCON, MODEL_7B, LLAMA_FTYPE_MOSTLY_Q3_K_L, "blk.7.ffn_down.weight", 256, 7, 32, GGML_TYPE_Q4_K, "falcon Q3_K_L ffn_down"},
        {LLM_ARCH_FALCON, MODEL_7B, LLAMA_FTYPE_MOSTLY_Q4_K_S, "blk.1.ffn_down.weight", 256, 1, 32, GGML_TYPE_Q4_K, "falcon Q4_K_S no raise"},
        {LLM_ARCH_FALCON, MODEL_7B, LLAMA_FTYPE_MOSTLY_Q4_K_M, "blk.1.ffn_down.weight", 256, 1, 32, GGML_TYPE_Q6_K, "falcon Q4_K_M first two"},
        {LLM_ARCH_FALCON, MODEL_7B, LLAMA_FTYPE_MOSTLY_Q4_K_M, "blk.6.ffn_down.weight", 256, 6, 32, GGML_TYPE_Q5_K, "falcon Q4_K_M more bits"},
        {LLM_ARCH_FALCON, MODEL_7B, LLAMA_FTYPE_MOSTLY_Q4_K_M, "blk.7.ffn_down.weight", 256, 7, 32, GGML_TYPE_Q4_K, "falcon Q4_K_M base"},
        {LLM_ARCH_FALCON, MODEL_7B, LLAMA_FTYPE_MOSTLY_Q3_K_L, "blk.0.attn_output.weight", 256, 0, 0, GGML_TYPE_Q4_K, "falcon attn_output Q3_K_L"},
        {LLM_ARCH_FALCON, MODEL_7B, LLAMA_FTYPE_MOSTLY_Q2_K, "blk.0.attn_output.weight", 256, 0, 0, GGML_TYPE_Q2_K, "falcon attn_output Q2_K"},
        {LLM_ARCH_FALCON, MODEL_7B, LLAMA_FTYPE_MOSTLY_Q4_K_M, "blk.0.attn_qkv.weight", 256, 0, 32, GGML_TYPE_Q5_K, "qkv Q4_K_M"},
        {LLM_ARCH_MPT, MODEL_7B, LLAMA_FTYPE_MOSTLY_Q5_K_M, "blk.0.attn_qkv.weight", 256, 9, 32, GGML_TYPE_Q6_K, "qkv Q5_K_M"},
        {LLM_ARCH_MPT, MODEL_7B, LLAMA_FTYPE_MOSTLY_Q3_K_L, "blk.0.attn_qkv.weight", 256, 9, 32, GGML_TYPE_Q4_K, "qkv Q3_K_L"},
        {LLM_ARCH_LLAMA, MODEL_7B, LLAMA_FTYPE_MOSTLY_Q4_K_M, "blk.0.ffn_gate.weight", 256, 0, 0, GGML_TYPE_Q4_K, "gate base"},
        // a 4000-column k-quant choice falls back to its 32-element partner
        {LLM_ARCH_LLAMA, MODEL_7B, LLAMA_FTYPE_MOSTLY_Q4_K_S, "blk.0.attn_q.weight", 4000, 0, 0, GGML_TYPE_Q5_0, "fallback Q4_K", "q4_K"},
        {LLM_ARCH_LLAMA, MODEL_7B, LLAMA_FTYPE_MOSTLY_Q2_K, "blk.0.attn_q.weight", 4000, 0, 0, GGML_TYPE_Q4_0, "fallback Q2_K", "q2_K"},
        {LLM_ARCH_LLAMA, MODEL_7B, LLAMA_FTYPE_MOSTLY_Q2_K, "blk.0.ffn_up.weight", 4000, 0, 0, GGML_TYPE_Q4_1, "fallback Q3_K", "q3_K"},
        {LLM_ARCH_LLAMA, MODEL_7B, LLAMA_FTYPE_MOSTLY_Q5_K_S, "blk.0.attn_q.weight", 4000, 0, 0, GGML_TYPE_Q5_1, "fallback Q5_K", "q5_K"},
        {LLM_ARCH_LLAMA, MODEL_7B, LLAMA_FTYPE_MOSTLY_Q6_K, "blk.0.attn_q.weight", 4000, 0, 0, GGML_TYPE_Q8_0, "fallback Q6_K", "q6_K"},
        {LLM_ARCH_LLAMA, MODEL_7B, LLAMA_FTYPE_MOSTLY_Q5_1, "blk.0.attn_q.weight", 4000, 0, 0, GGML_TYPE_Q5_1, "no fallback outside k-quants"},
    };
    // The pool has 65536 bytes, while the data of one 4000 x 4 F32 tensor would take 64000. It is
    // meant for tensor records alone, because the rules look at names and shapes and not at
    // values.
    hostlm_test::Context ctx(1 << 16, nullptr, true);
    // Indexed by file type number: Q4_K_M is 15, and entry 15 is Q4_K. The small, medium and large
    // variants share a base type and differ in the rules alone. Entries 4 to 6 are holes in the
    // numbering that no row uses; GGML_TYPE_COUNT keeps the later entries at their index.
    const ggml_type base_of[] = {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q4_0, GGML_TYPE_Q4_1,
                                 GGML_TYPE_COUNT, GGML_TYPE_COUNT, GGML_TYPE_COUNT, GGML_TYPE_Q8_0,
                                 GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q2_K, GGML_TYPE_Q3_K,
                                 GGML_TYPE_Q3_K, GGML_TYPE_Q3_K, GGML_TYPE_Q4_K, GGML_TYPE_Q4_K,
                                 GGML_TYPE_Q5_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        // Model and state are made anew for each row, so that neither a fallback count nor a layer
        // position carries over from the row before.
        llama_model model;
        model.arch = r.arch;
        model.type = r.type;
        quantize_state qs(model);
        // Both pairs of counters get the same numbers. The tensor's name decides which pair a rule
        // reads, so a row need not say whether it is about values or ffn_down.
        qs.i_attention_wv = qs.i_feed_forward_w2 = r.i;
        qs.n_attention_wv = qs.n_feed_forward_w2 = r.n;
        ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, r.ne0, 4);
        ggml_set_name(t, r.name);
        LogCapture log;
        EXPECT_EQ(get_k_quant_type(qs, base_of[r.ftype], t, r.ftype), r.want);
        // An output matrix with 4000 columns gets Q8_0 from its own rule, so it counts as no
        // fallback, unlike the attn_q rows of the same width.
        EXPECT_EQ(qs.n_fallback, r.before_fallback ? 1 : 0);
        if (r.before_fallback) {
            // The message names the type after the mixture rules: ffn_up under Q2_K is first
            // raised to Q3_K, so the log says q3_K and the result is Q4_1, not the Q4_0 that
            // attn_q gets. 4000 is 15 blocks of 256 with 160 values left over, but exactly 125
            // blocks of 32.
            EXPECT_EQ(log.all(), format("\n\nget_k_quant_type : tensor cols 4000 x 4 are not "
                                        "divisible by 256, required for %s - using fallback "
                                        "quantization %s\n",
                                        r.before_fallback, ggml_type_name(r.want)));
        } else {
            // A choice without a fallback must be silent, which also holds for the output rule and
            // for types outside the k-quants.
            EXPECT_EQ(log.all(), "");
        }
    }
}

// A 4000-column matrix under Q4_K_S: Q5_0 with both warning lines, counted
// in the closing warning; the log lines of the run around it.
TEST(Quantize, FallbackAndLogLines) {
    ModelSpec spec = wide_llama();
    // The matrix has 8000 floats, or 32000 bytes, logged as 0.03 MB. As Q5_0 it is 250 blocks of
    // 22 bytes, or 5500 bytes, which rounds to the 0.01 MB expected further down.
    spec.reshape_tensors = {{"blk.0.attn_output.weight", GGML_TYPE_F32, {4000, 2}}};
    TempDir dir;
    const std::string in  = llama_test::write_model(dir, spec, "in.gguf");
    const std::string out = dir.file("out.gguf");
    const RunResult res = quantize(in, out, params_for(LLAMA_FTYPE_MOSTLY_Q4_K_S));
    ASSERT_EQ(res.status, 0u) << res.log;
    // Q4_K_S has no rule that raises attn_output, so the choice was Q4_K, whose partner with
    // 32-element blocks is Q5_0.
    EXPECT_EQ(tensor_types(out)["blk.0.attn_output.weight"], GGML_TYPE_Q5_0);
    expect_tensors_from(in, out);

    // This is the notice for the single tensor, written when its type is chosen. The summary with
    // the count follows after the last tensor; its 16 are seven matrices in each of two layers,
    // the embedding and the output.
    EXPECT_NE(res.log.find("tensor cols 4000 x 2 are not divisible by 256, required for q4_K - "
                           "using fallback quantization q5_0\n"),
              std::string::npos);
    // 16 matrices: the output (Q6_K), 14 more k-quants and the one fallback
    EXPECT_NE(res.log.find(std::string(kF) + ": WARNING: 1 of 16 tensor(s) incompatible with "
                           "k-quants and required fallback quantization\n"),
              std::string::npos)
        << res.log;
    // Just the label is compared, because the size depends on how many bytes the keys and tensor
    // records take.
    EXPECT_NE(res.log.find(std::string(kF) + ": meta size = "), std::string::npos);
    // the k-quants keep no histogram
    EXPECT_NE(res.log.find(format("[   1/  21] %36s - [  256,   320,     1,     1], type =    f32, "
                                  "quantizing to q4_K .. size =     0.31 MB ->     0.04 MB | hist: \n",
                                  "token_embd.weight")),
              std::string::npos)
        << res.log;
    // A vector is copied, so its line ends after the size: 256 floats are 1024 bytes, printed as
    // 0.001 MB. The embedding before it is 327680 bytes as F32, or 0.31 MB, and 320 blocks of 144
    // bytes as Q4_K, or 0.04 MB.
    EXPECT_NE(res.log.find(format("[   2/  21] %36s - [  256,     1,     1,     1], type =    f32, "
                                  "size =    0.001 MB\n",
                                  "output_norm.weight")),
              std::string::npos);
    // the 32-element formats count their codes
    EXPECT_NE(res.log.find("quantizing to q5_0 .. size =     0.03 MB ->     0.01 MB | hist: 0."),
              std::string::npos);
    EXPECT_NE(res.log.find(std::string(kF) + ": model size  = "), std::string::npos);
    EXPECT_NE(res.log.find(std::string(kF) + ": quant size  = "), std::string::npos);
    // As k-quants add no counts, the totals in this closing line come from the one Q5_0 tensor.
    // Without the reshaped matrix there would be nothing to sum up.
    EXPECT_NE(res.log.find(std::string(kF) + ": hist: "), std::string::npos);
}

// Rows that are not whole blocks of the target, even after the fallback,
// keep their type: quantizing them would write past the rows.
TEST(Quantize, RowsThatFitNoBlockAreCopied) {
    // 100 values are three blocks of 32 with 4 left over, so this row fits neither block size. 96
    // values fit blocks of 32 but not of 256, which separates the three cases below.
    ModelSpec spec = wide_llama();
    spec.reshape_tensors = {{"blk.0.attn_output.weight", GGML_TYPE_F32, {100, 2}},
                            {"blk.1.attn_output.weight", GGML_TYPE_F32, {96, 2}}};
    TempDir dir;
    const std::string in = llama_test::write_model(dir, spec, "in.gguf");
    // The 100-column matrix stays F32 in each case, so a row gives the expected type just for the
    // 96-column one.
    struct Row {
        llama_ftype ftype;
        bool        pure;
        ggml_type   want_96; // 96 values are three 32-element blocks
        const char* why;
    } rows[] = {
        {LLAMA_FTYPE_MOSTLY_Q4_0, false, GGML_TYPE_Q4_0, "32-element target"},
        {LLAMA_FTYPE_MOSTLY_Q4_K_S, false, GGML_TYPE_Q5_0, "fallback of 32"},
        {LLAMA_FTYPE_MOSTLY_Q4_K_S, true, GGML_TYPE_F32, "pure k-quant: no fallback"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        llama_model_quantize_params p = params_for(r.ftype);
        // With pure set the rule function is skipped, and the fallback is part of it. The target
        // stays Q4_K, and 96 columns do not fill a block of 256.
        p.pure = r.pure;
        const std::string out = dir.file("out.gguf");
        const RunResult res = quantize(in, out, p);
        ASSERT_EQ(res.status, 0u) << res.log;
        std::map<std::string, ggml_type> types = tensor_types(out);
        EXPECT_EQ(types["blk.0.attn_output.weight"], GGML_TYPE_F32);
        EXPECT_EQ(types["blk.1.attn_output.weight"], r.want_96);
        // The divisor is left out of the search text because it differs: 32 for Q4_0 and for the
        // Q5_0 fallback, 256 for pure Q4_K. The prefix matters too, since the fallback notice has
        // similar words under another function name.
        EXPECT_NE(res.log.find(std::string(kF) + ": tensor cols 100 x 2 are not divisible by "),
                  std::string::npos)
            << res.log;
        // The 100-column matrix must come through byte for byte, and the other matrices must still
        // be quantized correctly beside it.
        expect_tensors_from(in, out);
    }
}

// The switches, each against the default run.
TEST(Quantize, ParameterSwitches) {
    TempDir dir;
    ModelSpec f16 = wide_llama();
    f16.wtype = GGML_TYPE_F16;
    const std::string in16 = llama_test::write_model(dir, f16, "in16.gguf");
    const std::string in32 = llama_test::write_model(dir, wide_llama(), "in32.gguf");
    const std::string out  = dir.file("out.gguf");

    using Setup = std::function<void(llama_model_quantize_params&)>;
    // Three tensors are enough to tell the switches apart. The value matrix of layer 1 is one that
    // Q4_K_M raises: it is Q6_K when the mixture rules ran and Q4_K under pure. The output shows
    // its own rule, and attn_q shows the base type.
    struct Row {
        const char* why;
        const std::string* in;
        llama_ftype ftype;
        Setup setup;
        ggml_type want_output, want_matrix, want_value1;
        // The number stored in the output file. It equals the requested type except with
        // only_copy: there the request is Q4_0, which is 2, but the file keeps the 1 of its F16
        // input.
        uint32_t want_file_type;
    } rows[] = {
        {"Q5_1 on F16: output Q6_K, matrices Q5_1", &in16, LLAMA_FTYPE_MOSTLY_Q5_1, [](llama_model_quantize_params&) {},
         GGML_TYPE_Q6_K, GGML_TYPE_Q5_1, GGML_TYPE_Q5_1, 9},
        {"F16 on F16: only the output changes", &in16, LLAMA_FTYPE_MOSTLY_F16, [](llama_model_quantize_params&) {},
         GGML_TYPE_Q6_K, GGML_TYPE_F16, GGML_TYPE_F16, 1},
        {"pure: the output takes the base type too", &in32, LLAMA_FTYPE_MOSTLY_Q4_K_M, [](llama_model_quantize_params& p) { p.pure = true; },
         GGML_TYPE_Q4_K, GGML_TYPE_Q4_K, GGML_TYPE_Q4_K, 15},
        {"output tensor left out", &in32, LLAMA_FTYPE_MOSTLY_Q4_K_M, [](llama_model_quantize_params& p) { p.quantize_output_tensor = false; },
         GGML_TYPE_F32, GGML_TYPE_Q4_K, GGML_TYPE_Q6_K, 15},
        {"only copy: the model's own file type", &in16, LLAMA_FTYPE_MOSTLY_Q4_0, [](llama_model_quantize_params& p) { p.only_copy = true; },
         GGML_TYPE_F16, GGML_TYPE_F16, GGML_TYPE_F16, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        llama_model_quantize_params p = params_for(r.ftype);
        // The change is applied on top of the row's file type and the defaults, so whatever the
        // setup does not touch behaves as in an ordinary run.
        r.setup(p);
        const RunResult res = quantize(*r.in, out, p);
        ASSERT_EQ(res.status, 0u) << res.log;
        std::map<std::string, ggml_type> types = tensor_types(out);
        EXPECT_EQ(types["output.weight"], r.want_output);
        EXPECT_EQ(types["blk.0.attn_q.weight"], r.want_matrix);
        EXPECT_EQ(types["blk.1.attn_v.weight"], r.want_value1);
        // Norm vectors are F32 even in the F16 fixture, and no switch may change that.
        EXPECT_EQ(types["blk.1.ffn_norm.weight"], GGML_TYPE_F32);
        EXPECT_EQ(u32_key(out, "general.file_type"), r.want_file_type);
        // With only_copy the types match throughout, so every tensor is compared byte for byte.
        // The other runs on F16 input change types, which the helper accepts from F32 alone.
        if (p.only_copy) expect_tensors_from(*r.in, out);
    }
}

// Quantized input: refused unless requantizing is allowed, then
// dequantized and quantized again.
TEST(Quantize, Requantize) {
    TempDir dir;
    const std::string in = llama_test::write_model(dir, wide_llama(), "in.gguf");
    const std::string q8 = dir.file("q8.gguf");
    // The quantized input is made by the quantizer itself, so a failure here is one of the plain
    // F32 run and not of requantizing.
    ASSERT_EQ(quantize(in, q8, params_for(LLAMA_FTYPE_MOSTLY_Q8_0)).status, 0u);

    const std::string out = dir.file("out.gguf");
    // allow_requantize is off by default, so the plain parameters must be refused.
    RunResult res = quantize(q8, out, params_for(LLAMA_FTYPE_MOSTLY_Q4_0));
    EXPECT_EQ(res.status, 1u);
    EXPECT_NE(res.log.find("llama_model_quantize: failed to quantize: requantizing from type q8_0 "
                           "is disabled\n"),
              std::string::npos)
        << res.log;

    // The conversion back to floats is shared between threads too. The 256 x 256 matrix is 2048
    // Q8_0 blocks, which 3 does not divide, so the shares are uneven, while one thread takes the
    // undivided path.
    for (int nthread : {1, 3}) {
        SCOPED_TRACE("threads " + std::to_string(nthread));
        llama_model_quantize_params p = params_for(LLAMA_FTYPE_MOSTLY_Q4_0, nthread);
        p.allow_requantize = true;
        res = quantize(q8, out, p);
        ASSERT_EQ(res.status, 0u) << res.log;
        FileTensors src(q8), dst(out);
        const ggml_tensor* a = src.get("blk.0.attn_q.weight");
        const ggml_tensor* b = dst.get("blk.0.attn_q.weight");
        ASSERT_EQ(b->type, GGML_TYPE_Q4_0);
        const int64_t n = ggml_nelements(a);
        std::vector<float> f(n);
        // The reference is built from the Q8_0 data and not from the first F32 file: what Q8_0
        // rounded away is lost, and bytes made from the F32 weights would differ.
        ggml_internal_get_type_traits(GGML_TYPE_Q8_0).to_float(a->data, f.data(), (int)n);
        std::vector<uint8_t> want(ggml_nbytes(b));
        int64_t hist[16] = {};
        ggml_quantize_chunk(GGML_TYPE_Q4_0, f.data(), want.data(), 0, (int)n, hist);
        // A block given to two threads or to none in either step would change these bytes.
        EXPECT_EQ(memcmp(want.data(), b->data, want.size()), 0);
        // the output matrix is Q6_K from Q8_0
        EXPECT_EQ(dst.get("output.weight")->type, GGML_TYPE_Q6_K);
    }
}

// Threads only share out the work: 1 and 8 give the same file (the 256 x
// 256 matrices are four chunks, the embedding five).
TEST(Quantize, ThreadCountGivesSameBytes) {
    // A chunk is 16384 values: 256 x 256 is 65536, or four chunks, and the 256 x 320 embedding is
    // 81920, or five. Eight threads are more than the chunks of any matrix here, so some threads
    // find nothing left to take.
    TempDir dir;
    ModelSpec f16 = wide_llama();
    f16.wtype = GGML_TYPE_F16; // also the threaded conversion
    const std::string in = llama_test::write_model(dir, f16, "in.gguf");
    // One format with blocks of 32 and one k-quant mixture, so both block sizes go through the
    // chunk split.
    for (llama_ftype ftype : {LLAMA_FTYPE_MOSTLY_Q4_1, LLAMA_FTYPE_MOSTLY_Q3_K_M}) {
        SCOPED_TRACE((int)ftype);
        const std::string one = dir.file("one.gguf"), eight = dir.file("eight.gguf");
        ASSERT_EQ(quantize(in, one, params_for(ftype, 1)).status, 0u);
        ASSERT_EQ(quantize(in, eight, params_for(ftype, 8)).status, 0u);
        const std::string a = file_bytes(one), b = file_bytes(eight);
        // Two unreadable files would compare equal as empty strings, so a real size is required
        // first.
        EXPECT_GT(a.size(), 0u);
        // Compared inside EXPECT_TRUE so that a mismatch does not print two whole model files.
        EXPECT_TRUE(a == b);
    }
}

// The output copies every key of the input, the alignment included, and
// pads with that alignment, so that the file reads back.
TEST(Quantize, MetadataAndAlignment) {
    ModelSpec spec = wide_llama();
    // 256 is a multiple of the GGUF default alignment of 32, so a writer that ignored the key
    // would leave offsets that fit 32 but not 256. The file type is stored as a string on purpose,
    // to see that the quantizer writes its number over a value of another type.
    spec.set_keys = {{"general.alignment", GGUF_TYPE_UINT32, GGUF_TYPE_COUNT, "256"},
                     {"general.file_type", GGUF_TYPE_STRING, GGUF_TYPE_COUNT, "mistyped"}};
    TempDir dir;
    const std::string in  = llama_test::write_model(dir, spec, "in.gguf");
    const std::string out = dir.file("out.gguf");
    const RunResult res = quantize(in, out, params_for(LLAMA_FTYPE_MOSTLY_Q4_0));
    ASSERT_EQ(res.status, 0u) << res.log;

    gguf_read_params params = {true, nullptr};
    gguf_context* a = gguf_init_from_file(in.c_str(), params);
    gguf_context* b = gguf_init_from_file(out.c_str(), params);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(gguf_get_alignment(b), 256u);
    for (int i = 0; i < gguf_get_n_tensors(b); ++i) {
        // The reader checks offsets against the alignment it found in the file; this states the
        // result for each tensor directly.
        EXPECT_EQ(gguf_get_tensor_offset(b, i) % 256, 0u);
    }
    // the input's keys in order, then the quantization version
    ASSERT_EQ(gguf_get_n_kv(b), gguf_get_n_kv(a) + 1);
    // The output has one key more, so the loop runs over the input's count. Keeping the order
    // shows that the replaced file type stayed in its place and was not removed and appended.
    for (int i = 0; i < gguf_get_n_kv(a); ++i) EXPECT_STREQ(gguf_get_key(b, i), gguf_get_key(a, i));
    // a file type of another type is replaced in place
    const int kid = gguf_find_key(b, "general.file_type");
    ASSERT_GE(kid, 0);
    EXPECT_EQ(gguf_get_kv_type(b, kid), GGUF_TYPE_UINT32);
    // 2 is the number of LLAMA_FTYPE_MOSTLY_Q4_0, the type this run asked for.
    EXPECT_EQ(gguf_get_val_u32(b, kid), 2u);
    EXPECT_STREQ(gguf_get_key(b, gguf_get_n_kv(b) - 1), "general.quantization_version");
    gguf_free(a);
    gguf_free(b);

    expect_tensors_from(in, out);
    // The file size is a multiple of 256 just when the metadata and the last tensor are padded as
    // well, not merely the gaps between tensors.
    EXPECT_EQ(std::filesystem::file_size(out) % 256, 0u);
}

// Counts that disagree with the layer count are reported and quantized.
TEST(Quantize, StrangeModelWarns) {
    ModelSpec spec = wide_llama();
    // One of the two ffn_down matrices goes missing, which gives two value matrices and one
    // ffn_down for two layers.
    spec.omit_tensors = {"blk.1.ffn_down.weight"};
    TempDir dir;
    const std::string in = llama_test::write_model(dir, spec, "in.gguf");
    const RunResult res = quantize(in, dir.file("out.gguf"), params_for(LLAMA_FTYPE_MOSTLY_Q4_K_M));
    // A count that does not match must not stop the run, so the status is 0 and the log line is
    // the one sign of it.
    EXPECT_EQ(res.status, 0u);
    EXPECT_NE(res.log.find(std::string(kF) + " ============ Strange model: n_attention_wv = 2, "
                           "n_feed_forward_w2 = 1, hparams.n_layer = 2\n"),
              std::string::npos)
        << res.log;
}

// Failures: result 1 with the reason after "failed to quantize: ".
TEST(Quantize, FailureTable) {
    TempDir dir;
    const std::string in = llama_test::write_model(dir, wide_llama(), "in.gguf");
    // This architecture is used for the last row and for the closing check with pure; the other
    // rows take the llama fixture or a missing file.
    ModelSpec gptj;
    gptj.arch = "gptj";
    const std::string in_gptj = llama_test::write_model(dir, gptj, "gptj.gguf");

    // The expected text is what follows the common prefix. Some texts end in a newline because the
    // message brings its own, and the log line adds another after it. The last flag tells an early
    // refusal from a failure in the middle of the tensor loop.
    struct Row {
        const char* why;
        std::string in, out;
        int32_t     ftype; // any int a C caller may pass
        bool        only_copy;
        std::string want;
        bool        tensors_seen; // got as far as the first tensor
    } rows[] = {
        {"retired file type", in, dir.file("o.gguf"), 5, false, "invalid output file type 5\n", false},
        {"retired file type with only_copy", in, dir.file("o.gguf"), 5, true, "invalid output file type 5\n", false},
        {"type above the table", in, dir.file("o.gguf"), 19, false, "invalid output file type 19\n", false},
        {"negative type", in, dir.file("o.gguf"), -1, false, "invalid output file type -1\n", false},
        {"missing input", dir.file("none.gguf"), dir.file("o.gguf"), LLAMA_FTYPE_MOSTLY_Q4_0, false,
         "failed to open " + dir.file("none.gguf") + ": No such file or directory", false},
        {"output in a missing folder", in, dir.file("no/o.gguf"), LLAMA_FTYPE_MOSTLY_Q4_0, false,
         "failed to open " + dir.file("no/o.gguf") + ": No such file or directory", false},
        // writing would truncate the mapped input
        {"output is the input", in, in, LLAMA_FTYPE_MOSTLY_Q4_0, false,
         "output file '" + in + "' is the input file; choose another path", false},
        {"output names the input another way", in, dir.path() + "/./in.gguf", LLAMA_FTYPE_MOSTLY_Q4_0, false,
         "output file '" + dir.path() + "/./in.gguf' is the input file; choose another path", false},
        // gptj's name table has no output matrix
        {"architecture without an output name", in_gptj, dir.file("o.gguf"), LLAMA_FTYPE_MOSTLY_Q4_0, false, "map::at", true},
    };
    // Taken before the first row, so that the check after the loop covers all the runs, above all
    // the two whose output path leads back to the input.
    const std::string input_bytes = file_bytes(in);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        llama_model_quantize_params p = params_for(LLAMA_FTYPE_MOSTLY_Q4_0);
        // The number is copied as raw bytes because a cast to the enum is not defined for values
        // outside its range, such as -1. This is also how such a value arrives from a C caller.
        memcpy(&p.ftype, &r.ftype, sizeof(p.ftype));
        p.only_copy = r.only_copy;
        const RunResult res = quantize(r.in, r.out, p);
        EXPECT_EQ(res.status, 1u);
        EXPECT_NE(res.log.find("llama_model_quantize: failed to quantize: " + r.want + "\n"),
                  std::string::npos)
            << res.log;
        // Progress lines begin with the tensor's number. Bad types and paths must be refused
        // before any such line appears. The missing name shows up just when a tensor's type is
        // chosen, as the text that the standard library gives for a failed map lookup.
        EXPECT_EQ(res.log.find("[   1/") != std::string::npos, r.tensors_seen) << res.log;
    }
    EXPECT_TRUE(file_bytes(in) == input_bytes);

    // with pure the rules, and their name lookup, are skipped
    llama_model_quantize_params p = params_for(LLAMA_FTYPE_MOSTLY_Q4_0);
    // The same input and file type fail in the last row of the table, so this switch alone makes
    // the difference.
    p.pure = true;
    const RunResult res = quantize(in_gptj, dir.file("o.gguf"), p);
    EXPECT_EQ(res.status, 0u) << res.log;
    EXPECT_EQ(tensor_types(dir.file("o.gguf"))["token_embd.weight"], GGML_TYPE_Q4_0);
}

// Quantized models decode close to the F32 model: far closer than a model
// of other weights, and closer the more bits the file type keeps.
TEST(Quantize, DecodesCloseToF32) {
    TempDir dir;
    const std::string in = llama_test::write_model(dir, wide_llama(), "in.gguf");
    // Eight tokens, with ids below the fixture's vocabulary of 320.
    const std::vector<llama_token> tokens = {1, 40, 77, 300, 5, 123, 9, 250};
    // Loads a model, decodes the tokens in one batch and returns the logits of all positions one
    // after another. Failures are reported with EXPECT, because ASSERT returns without a value and
    // cannot be used in a lambda that returns a vector. An empty vector marks a model that did not
    // load.
    auto logits_of = [&](const std::string& path) {
        model_test::ModelPtr m = std::move(model_test::load(path, model_test::params_with(true)).model);
        EXPECT_NE(m, nullptr);
        if (!m) return std::vector<float>();
        llama_context_params p = llama_context_default_params();
        p.n_ctx      = 32;
        p.n_batch    = 32;
        // Without this just the last token's logits would be kept, and the copy below expects one
        // row per token.
        p.logits_all = true;
        LogCapture quiet;
        llama_context* ctx = llama_new_context_with_model(m.get(), p);
        // The batch takes a pointer to non-const tokens, so it gets a copy and the shared list
        // stays constant.
        std::vector<llama_token> batch = tokens;
        EXPECT_EQ(llama_decode(ctx, llama_batch_get_one(batch.data(), (int)batch.size(), 0, 0)), 0);
        const float* rows = llama_get_logits(ctx);
        // The logits belong to the context and must be copied before it is freed. The copy has 320
        // values for each of 8 tokens, 2560 in all.
        std::vector<float> out(rows, rows + (size_t)llama_n_vocab(m.get()) * tokens.size());
        // The context uses the model, so it goes first; the model is released when m leaves the
        // scope.
        llama_free(ctx);
        return out;
    };
    const std::vector<float> ref = logits_of(in);
    ASSERT_FALSE(ref.empty());
    // largest deviation over all rows, relative to the largest logit
    auto error_of = [&](const std::vector<float>& got) {
        // Dividing by the largest reference logit makes runs comparable: a largest deviation of
        // 0.5 against a largest logit of 10 gives 0.05.
        double max_diff = 0, max_ref = 0;
        for (size_t i = 0; i < ref.size(); ++i) {
            max_diff = std::max(max_diff, std::fabs((double)got[i] - ref[i]));
            max_ref  = std::max(max_ref, std::fabs((double)ref[i]));
        }
        return max_diff / max_ref;
    };
    ModelSpec other = wide_llama();
    // A different seed gives other weights in the same shapes, so this error shows how far apart
    // two unrelated models lie. It is the yardstick for the limit below.
    other.seed = 2;
    const double unrelated = error_of(logits_of(llama_test::write_model(dir, other, "other.gguf")));

    std::map<int, double> err;
    // These are the file type numbers in use apart from 0, which is F32. 4 to 6 are missing
    // because they name no type the quantizer accepts.
    for (int ftype : {1, 2, 3, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}) {
        SCOPED_TRACE("ftype " + std::to_string(ftype));
        const std::string out = dir.file("q.gguf");
        ASSERT_EQ(quantize(in, out, params_for((llama_ftype)ftype)).status, 0u);
        const std::vector<float> got = logits_of(out);
        // A failed load gives an empty vector, so the sizes must match before the values are
        // compared index by index.
        ASSERT_EQ(got.size(), ref.size());
        err[ftype] = error_of(got);
        // Half the distance to an unrelated model is a loose limit that even Q2_K has to keep. The
        // finer ordering is left to the chains below.
        EXPECT_LT(err[ftype], unrelated / 2);
    }
    // Q8_0 < Q5_0 < Q4_0 < Q2_K, and Q6_K < Q5_K_M < Q4_K_M < Q3_K_M < Q2_K
    for (const std::vector<int>& chain : {std::vector<int>{7, 8, 2, 10}, std::vector<int>{18, 17, 15, 12, 10}}) {
        // Neighbours are compared in pairs: the first chain checks 7 against 8, 8 against 2 and 2
        // against 10. The less-than is strict, so two types with the same error fail.
        for (size_t i = 0; i + 1 < chain.size(); ++i) {
            EXPECT_LT(err[chain[i]], err[chain[i + 1]]) << chain[i] << " against " << chain[i + 1];
        }
    }
}
