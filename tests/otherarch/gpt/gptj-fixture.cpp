// Helpers of the GPT-J tests: file bytes and the oracle's weights.
#include "gptj-fixture.h"

#include "ggml.h"
#include "ggml_v1.h"
#include "ggml_v2.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace {

// The first context of each tensor library starts its GPU side, which in a
// CUDA build reports the devices it found: let that happen before any test
// captures what a loader prints.
class FirstInits : public testing::Environment {
public:
    void SetUp() override {
        ggml_free(ggml_init({0, nullptr, true}));
        ggml_v2_free(ggml_v2_init({0, nullptr, true}));
        ggml_v1_free(ggml_v1_init({0, nullptr}));
    }
};

testing::Environment* const first_inits = testing::AddGlobalTestEnvironment(new FirstInits);

} // namespace

namespace gptj_test {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), (std::streamsize)bytes.size());
}

size_t record_at(const std::string& bytes, const std::string& name, int n_dims) {
    const size_t at = bytes.find(name);
    EXPECT_NE(at, std::string::npos) << name;
    return at - 4 * (3 + (size_t)n_dims);
}

namespace {
// F32 or F16 weights as doubles.
arch_test::Vec values(const ggml_tensor* t) {
    arch_test::Vec v((size_t)ggml_nelements(t));
    for (size_t i = 0; i < v.size(); ++i) {
        v[i] = t->type == GGML_TYPE_F16 ? ggml_fp16_to_fp32(((const ggml_fp16_t*)t->data)[i])
                                        : ((const float*)t->data)[i];
    }
    return v;
}
} // namespace

arch_test::GptjWeights oracle_weights(const gptj_model& m) {
    arch_test::GptjWeights w;
    w.n_vocab = m.hparams.n_vocab;
    w.n_embd  = m.hparams.n_embd;
    w.n_head  = m.hparams.n_head;
    w.n_layer = m.hparams.n_layer;
    w.n_rot   = m.hparams.n_rot;
    w.wte     = values(m.wte);
    w.ln_f_g  = values(m.ln_f_g);
    w.ln_f_b  = values(m.ln_f_b);
    w.lmh_g   = values(m.lmh_g);
    w.lmh_b   = values(m.lmh_b);
    for (const gptj_layer& l : m.layers) {
        w.layers.push_back({values(l.ln_1_g), values(l.ln_1_b), values(l.c_attn_q_proj_w),
                            values(l.c_attn_k_proj_w), values(l.c_attn_v_proj_w),
                            values(l.c_attn_proj_w), values(l.c_mlp_fc_w), values(l.c_mlp_fc_b),
                            values(l.c_mlp_proj_w), values(l.c_mlp_proj_b)});
    }
    return w;
}

} // namespace gptj_test
