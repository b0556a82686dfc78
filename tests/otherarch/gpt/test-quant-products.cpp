// Quantized GPT-J, GPT-2, GPT-NeoX and MPT evaluations of every tensor
// library generation, product by product: each product with block weights
// of a batch and of a single token, against the weights' values times the
// activations as the kernel's partner blocks hold them (v1: the weights'
// own format, or the floats for a transposed weight; v2 and current: the
// 8-bit formats), within the rounding of the float sums. The logits' checks
// against the float models (test-gptj-quant.cpp, test-gpt2.cpp) allow 3% to
// 35% and cannot see a fault of the activation quantizers; this one sees a
// code or a scale off by one step.
#include "gptj-fixture.h"

#include "otherarch/gpt/gpt2/gpt2-impl.h"
#include "otherarch/gpt/mpt/mpt.h"
#include "otherarch/gpt/neox/neox-impl.h"
#include "support/product-check.h"

namespace {

using gptj_test::captured;
using gptj_test::Printed;

enum class Family { gptj, gpt2, neox, mpt };

Family family_of(int format) {
    if (format < 200) return Family::gptj;
    if (format < 300) return Family::gpt2;
    return format < 500 ? Family::neox : Family::mpt;
}

// Whether tensor library v2 reads the file in the new nibble order.
bool unshuffled(int format) { return format == 103 || format == 202 || format == 403 || format == 404; }

// Matrices with the file's weight type an evaluation multiplies by: per
// layer, then the output matrix.
int64_t products_per_eval(Family f, int64_t n_layer) {
    return (f == Family::gptj ? 6 : 4) * n_layer + 1;
}

const ggml_type k_q4_2 = (ggml_type)GGML_V2_TYPE_Q4_2;
const ggml_type k_q4_3 = (ggml_type)GGML_V2_TYPE_Q4_3;

std::string type_name(ggml_type t) { return t == k_q4_2 ? "q4_2" : t == k_q4_3 ? "q4_3" : ggml_type_name(t); }

// A small model of every family; the v1 library wants heads of 32 values,
// the k-quants rows of 256.
mkmodel::GptSpec spec_of(int format, ggml_type type) {
    const bool k_quant = type >= GGML_TYPE_Q2_K && type <= GGML_TYPE_Q6_K;
    mkmodel::GptSpec s;
    s.format  = format;
    s.n_vocab = 96;
    s.n_ctx   = 32;
    s.n_embd  = k_quant ? 256 : 64;
    s.n_head  = k_quant ? 4 : 2;
    s.n_layer = 2;
    s.n_rot   = 16;
    s.wtype   = type;
    s.seed    = 13;
    // v2's Q4_2 and Q4_3, the slots the current library retired, have the
    // weight codes 5 and 6
    if (type == k_q4_2 || type == k_q4_3) s.ftype = type + 1;
    return s;
}

// The record of each family and generation; loads one file and evaluates
// it with one thread, as the probe wants.
struct Models {
    gpt_vocab         vocab;
    gptj_v1_model     gptj_v1;
    gptj_v2_model     gptj_v2;
    gptj_model        gptj;
    gpt2_v2_model     gpt2_v2;
    gpt2_model        gpt2;
    gpt_neox_v2_model neox_v2;
    gpt_neox_model    neox;
    mpt_model         mpt;
    size_t            mem = 0;

    Models() = default;
    Models(const Models&) = delete;
    ~Models() {
        if (gptj_v1.ctx) ggml_v1_free(gptj_v1.ctx);
        for (ggml_v2_context* c : {gptj_v2.ctx, gpt2_v2.ctx, neox_v2.ctx}) {
            if (c) ggml_v2_free(c);
        }
        for (ggml_context* c : {gptj.ctx, gpt2.ctx, neox.ctx, mpt.ctx}) {
            if (c) ggml_free(c);
        }
    }

    int load(const std::string& path, int format, Printed& printed) {
        gptj_v1.hparams.n_ctx = gptj_v2.hparams.n_ctx = gptj.hparams.n_ctx = 32;
        gpt2_v2.hparams.n_ctx = gpt2.hparams.n_ctx = neox_v2.hparams.n_ctx = neox.hparams.n_ctx = 32;
        mpt.hparams.n_ctx = 32;
        const FileFormat ff = (FileFormat)format;
        return captured(printed, [&] {
            switch (format) {
                case 100:
                case 101: return legacy_gptj_model_load(path, gptj_v1, vocab, ff);
                case 102:
                case 103: return gptj_v2_model_load(path, gptj_v2, vocab, 0);
                case 104: return gptj_model_load(path, gptj, vocab, 0);
                case 201:
                case 202: return gpt2_v2_model_load(path, gpt2_v2, vocab, ff, 0);
                case 203: return gpt2_model_load(path, gpt2, vocab, ff, 0);
                case 405:
                case 406: return gpt_neox_model_load(path, neox, vocab, ff, 0);
                case 500: return mpt_model_load(path, mpt, vocab, 0);
                default: return gpt_neox_v2_model_load(path, neox_v2, vocab, ff);
            }
        });
    }

    bool eval(int format, int n_past, const std::vector<int32_t>& tokens, std::vector<float>& logits) {
        const FileFormat ff = (FileFormat)format;
        switch (format) {
            case 100:
            case 101: return legacy_gptj_eval(gptj_v1, 1, n_past, tokens, logits, mem, ff);
            case 102:
            case 103: return gptj_v2_eval(gptj_v2, 1, n_past, tokens, logits, mem);
            case 104: return gptj_eval(gptj, 1, n_past, tokens, logits, mem, true);
            case 201:
            case 202: return gpt2_v2_eval(gpt2_v2, 1, n_past, tokens, logits, mem, ff);
            case 203: return gpt2_eval(gpt2, 1, n_past, tokens, logits, mem, true);
            case 405:
            case 406: return gpt_neox_eval(neox, 1, n_past, tokens, logits, mem, true);
            case 500: return mpt_eval(mpt, 1, n_past, tokens, logits, false, mem, true);
            default: return gpt_neox_v2_eval(neox_v2, 1, n_past, tokens, logits, mem);
        }
    }
};

struct Case {
    int         format;
    ggml_type   type;
    const char* what;
};

// Failure lines name a row by what it catches.
void PrintTo(const Case& c, std::ostream* os) { *os << c.format << " " << c.what; }

class GptQuantProducts : public testing::TestWithParam<Case> {
protected:
    void TearDown() override { SetQuantsUnshuffled(0); }
};

TEST_P(GptQuantProducts, EveryProductWithinItsRounding) {
    const Case& c = GetParam();
    SCOPED_TRACE(c.what);
    hostlm_test::TempDir   dir;
    const mkmodel::GptSpec s    = spec_of(c.format, c.type);
    const std::string      path = dir.file("q.bin");
    mkmodel::write_gpt_model(s, path);
    // as the host sets it for the code
    SetQuantsUnshuffled(unshuffled(c.format));
    Models  m;
    Printed printed;
    ASSERT_EQ(m.load(path, c.format, printed), 1) << printed.err;

    std::vector<float>   logits;
    product_check::Probe probe;
    ASSERT_TRUE(m.eval(c.format, 0, {5, 17, 3, 90, 42}, logits));
    ASSERT_TRUE(m.eval(c.format, 5, {7}, logits));
    const product_check::Report r = probe.report();
    EXPECT_EQ(r.n_failures, 0) << r.summary();
    EXPECT_EQ(r.total(), 2 * products_per_eval(family_of(c.format), s.n_layer)) << r.summary();
    for (const auto& p : r.products) EXPECT_EQ(p.first.rfind(type_name(c.type) + " ", 0), 0u) << p.first;
    EXPECT_GT(r.batched, 0) << r.summary();
    EXPECT_GT(r.single, 0) << r.summary();
}

const Case k_cases[] = {
    // v1: activations in the weights' own 4-bit blocks
    {101, GGML_TYPE_Q4_0, "v1 Q4_0: activations quantized to Q4_0 (scale amax / 7)"},
    {101, GGML_TYPE_Q4_1, "v1 Q4_1: activations quantized to Q4_1 (minimum and range / 15)"},
    // code 100 multiplies by transposed attention and fc_in matrices, whose
    // kernel dequantizes the weights and keeps the activations as floats
    {100, GGML_TYPE_Q4_0, "v1 transposed Q4_0 beside Q4_0 x Q4_0"},
    {100, GGML_TYPE_Q4_1, "v1 transposed Q4_1 beside Q4_1 x Q4_1"},
    // v2, old nibble order: Q8_0 and Q8_1B activations
    {102, GGML_TYPE_Q4_0, "v2 old order Q4_0 x Q8_0"},
    {102, GGML_TYPE_Q4_1, "v2 old order Q4_1 x Q8_1B: two half sums"},
    {102, k_q4_2, "v2 Q4_2: two 16-value weight blocks per activation block"},
    {102, k_q4_3, "v2 Q4_3: two offsets per activation block"},
    {102, GGML_TYPE_Q5_1, "v2 old order Q5_1 x Q8_1B"},
    {201, GGML_TYPE_Q5_0, "v2 GPT-2 old order Q5_0"},
    {401, GGML_TYPE_Q8_0, "v2 NeoX old order Q8_0 x Q8_0"},
    // v2, new nibble order: Q8_0 and Q8_1 activations
    {103, GGML_TYPE_Q4_0, "v2 new order Q4_0 x Q8_0"},
    {103, GGML_TYPE_Q4_1, "v2 new order Q4_1 x Q8_1: one sum"},
    {202, GGML_TYPE_Q5_1, "v2 GPT-2 new order Q5_1 x Q8_1"},
    {403, GGML_TYPE_Q5_0, "v2 NeoX new order, parallel residual"},
    {404, GGML_TYPE_Q4_1, "v2 NeoX new order, sequential residual"},
    // current: Q8_0, Q8_1 and Q8_K activations
    {104, GGML_TYPE_Q4_0, "current Q4_0 x Q8_0, the scale stored as half"},
    {104, GGML_TYPE_Q4_1, "current Q4_1 x Q8_1"},
    {104, GGML_TYPE_Q4_K, "current Q4_K x Q8_K"},
    {104, GGML_TYPE_Q6_K, "current Q6_K x Q8_K"},
    {203, GGML_TYPE_Q5_0, "current GPT-2 Q5_0 x Q8_0"},
    {203, GGML_TYPE_Q3_K, "current GPT-2 Q3_K x Q8_K"},
    {405, GGML_TYPE_Q5_1, "current NeoX Q5_1 x Q8_1"},
    {406, GGML_TYPE_Q2_K, "current NeoX sequential Q2_K x Q8_K"},
    {500, GGML_TYPE_Q8_0, "current MPT Q8_0 x Q8_0"},
    {500, GGML_TYPE_Q5_K, "current MPT Q5_K x Q8_K"},
};

INSTANTIATE_TEST_SUITE_P(Generations, GptQuantProducts, testing::ValuesIn(k_cases),
                         [](const testing::TestParamInfo<Case>& info) {
                             return std::to_string(info.param.format) + "_" + type_name(info.param.type);
                         });

} // namespace
