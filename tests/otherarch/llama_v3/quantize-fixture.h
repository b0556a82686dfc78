// Shared by the legacy quantizers' tests: seeded legacy models whose sides
// suit the k-quants, runs of both quantizers with what they print captured,
// and the types and bytes of an output's tensors as the v3 loader finds them.
#pragma once

#include "llama_v2-impl.h"
#include "llama_v3-impl.h"
#include "legacy-writer.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace quantize_test {

// A "ggjt" v3 model whose matrices have sides of 256: n_embd 256, n_ff
// 768, a vocabulary of n_vocab pieces.
inline mkmodel::LlamaFileSpec k_quant_spec(uint32_t n_layer = 2, uint32_t n_vocab = 512,
                                           ggml_type wtype = GGML_TYPE_F16) {
    mkmodel::LlamaFileSpec spec;
    spec.n_embd  = 256;
    spec.n_mult  = 256;
    spec.n_head  = 4;
    spec.n_layer = n_layer;
    spec.n_vocab = n_vocab;
    spec.wtype   = wtype;
    spec.seed    = 7;
    return spec;
}

inline std::string write_model(const hostlm_test::TempDir& dir, const mkmodel::LlamaFileSpec& spec,
                               const std::string& name = "model.bin") {
    const std::string path = dir.file(name);
    mkmodel::write_llama_file(spec, path);
    return path;
}

// Collects the v3 logger's messages while it lives.
class V3Log {
public:
    V3Log() { llama_v3_log_set(&V3Log::collect, this); }
    ~V3Log() { llama_v3_log_set(nullptr, nullptr); }
    V3Log(const V3Log&) = delete;
    V3Log& operator=(const V3Log&) = delete;

    std::string all;
    std::string warnings;

private:
    static void collect(llama_v3_log_level level, const char* text, void* user_data) {
        V3Log* self = static_cast<V3Log*>(user_data);
        self->all += text;
        if (level == LLAMA_V3_LOG_LEVEL_WARN) self->warnings += text;
    }
};

struct Outcome {
    int         result = -1;
    std::string log; // v3: the logger's text; v2: standard output then standard error
    std::string warnings;
};

inline Outcome quantize_v3(const std::string& in, const std::string& out, int32_t ftype, int nthread = 2,
                       bool allow_requantize = false, bool quantize_output_tensor = true) {
    llama_v3_model_quantize_params params = llama_v3_model_quantize_default_params();
    params.nthread                = nthread;
    // a C caller may pass any value
    memcpy(&params.ftype, &ftype, sizeof(ftype));
    params.allow_requantize       = allow_requantize;
    params.quantize_output_tensor = quantize_output_tensor;
    Outcome r;
    testing::internal::CaptureStdout();
    {
        V3Log log;
        r.result   = llama_v3_model_quantize(in.c_str(), out.c_str(), &params);
        r.log      = log.all;
        r.warnings = log.warnings;
    }
    testing::internal::GetCapturedStdout();
    return r;
}

inline Outcome quantize_v2(const std::string& in, const std::string& out, int32_t ftype, int nthread = 2) {
    llama_v2_ftype code;
    memcpy(&code, &ftype, sizeof(ftype));
    Outcome r;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    r.result = llama_v2_model_quantize(in.c_str(), out.c_str(), code, nthread);
    const std::string err = testing::internal::GetCapturedStderr();
    r.log = testing::internal::GetCapturedStdout() + err;
    return r;
}

// The two quantizers side by side: a test row names one of them.
enum class Quantizer { V3, V2 };

inline const char* name_of(Quantizer q) { return q == Quantizer::V3 ? "v3" : "v2"; }

inline Outcome quantize(Quantizer q, const std::string& in, const std::string& out, int32_t ftype,
                    int nthread = 2) {
    return q == Quantizer::V3 ? quantize_v3(in, out, ftype, nthread) : quantize_v2(in, out, ftype, nthread);
}

// What the v3 loader reads of a file: each tensor's type code and bytes.
struct Tensor {
    uint32_t              type = 0;
    std::vector<uint32_t> ne;
    std::vector<uint8_t>  data;
};

struct FileView {
    uint32_t                      version = 0;
    uint32_t                      ftype   = 0;
    std::vector<std::string>      order;
    std::map<std::string, Tensor> tensors;
};

// The header words and every record of a "ggjt" file, read plainly (the
// data sizes by the block layout given: v2 blocks differ from the current).
inline FileView read_ggjt(const std::string& path, bool v2_blocks) {
    FileView v;
    llama_v3_file f(path.c_str(), "rb");
    EXPECT_EQ(f.read_u32(), 0x67676a74u);
    v.version = f.read_u32();
    uint32_t hp[6];
    for (uint32_t& w : hp) w = f.read_u32();
    v.ftype = f.read_u32();
    for (uint32_t i = 0; i < hp[0]; ++i) {
        f.read_string(f.read_u32());
        float score;
        f.read_raw(&score, sizeof(score));
    }
    while (f.tell() < f.size) {
        Tensor t;
        const uint32_t n_dims = f.read_u32();
        const uint32_t len    = f.read_u32();
        t.type                = f.read_u32();
        t.ne.resize(n_dims);
        f.read_raw(t.ne.data(), 4 * n_dims);
        const std::string name = f.read_string(len);
        f.seek((32 - f.tell() % 32) % 32, SEEK_CUR);
        const size_t size = v2_blocks ? llama_v2_calc_tensor_size(t.ne, (ggml_v2_type)t.type)
                                      : llama_v3_calc_tensor_size(t.ne, (ggml_type)t.type);
        t.data.resize(size);
        f.read_raw(t.data.data(), size);
        v.order.push_back(name);
        v.tensors[name] = std::move(t);
    }
    return v;
}

inline std::string layer(int i, const char* rest) { return "layers." + std::to_string(i) + "." + rest; }

inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

} // namespace quantize_test
