// Headers claiming more layers than the evaluation graph of their
// generation holds: every GPT-family loader refuses them, naming the count
// and the limit, and takes the largest count that fits, whose graph then
// evaluates a batch of two tokens (the batch whose graph has the most nodes).
#include "gptj-fixture.h"

#include <functional>

namespace {

using gptj_test::captured;
using gptj_test::Printed;

// A header and vocabulary of `layers` layers and no tensor records: the
// loaders zero what a file lacks, so the weights cost no file bytes.
mkmodel::GptSpec header_only(int format, uint32_t layers, float clip_qkv) {
    mkmodel::GptSpec s;
    s.format   = format;
    s.n_vocab  = 8;
    s.n_ctx    = 8;
    s.n_embd   = 32; // v1 heads hold multiples of 32 values
    s.n_head   = 1;
    s.n_layer  = layers;
    s.clip_qkv = clip_qkv;
    for (const mkmodel::TensorSpec& t : mkmodel::gpt_tensors(s)) s.edits.omit_tensors.push_back(t.name);
    return s;
}

// One family and generation: its loader and a two-token evaluation over a
// fresh record, released at the end.
struct Road {
    std::function<int(const std::string&)> load;
    std::function<bool()>                  eval;
    std::function<void()>                  release;
};

const std::vector<int32_t> k_two = {1, 2};

template <typename Model, typename Load, typename Eval, typename Release>
Road road(Load load, Eval eval, Release release) {
    auto model = std::make_shared<Model>();
    auto vocab = std::make_shared<gpt_vocab>();
    Road r;
    r.load = [=](const std::string& path) {
        model->hparams.n_ctx = 8;
        return load(path, *model, *vocab);
    };
    r.eval = [=] {
        std::vector<float> logits;
        size_t             mem = 0;
        return eval(*model, logits, mem) && logits.size() == 8;
    };
    r.release = [=] {
        if (model->ctx) release(model->ctx);
        model->ctx = nullptr;
    };
    return r;
}

Road road_of(int format) {
    const FileFormat f = (FileFormat)format;
    switch (format) {
    case 100:
    case 101:
        return road<gptj_v1_model>(
            [f](auto& path, auto& m, auto& v) { return legacy_gptj_model_load(path, m, v, f); },
            [f](auto& m, auto& l, auto& mem) { return legacy_gptj_eval(m, 2, 0, k_two, l, mem, f); },
            ggml_v1_free);
    case 102:
    case 103:
        return road<gptj_v2_model>([](auto& path, auto& m, auto& v) { return gptj_v2_model_load(path, m, v, 0); },
                                   [](auto& m, auto& l, auto& mem) { return gptj_v2_eval(m, 2, 0, k_two, l, mem); },
                                   ggml_v2_free);
    case 104:
        return road<gptj_model>([](auto& path, auto& m, auto& v) { return gptj_model_load(path, m, v, 0); },
                                [](auto& m, auto& l, auto& mem) { return gptj_eval(m, 2, 0, k_two, l, mem, false); },
                                ggml_free);
    case 200:
        return road<gpt2_v1_model>(
            [f](auto& path, auto& m, auto& v) { return legacy_gpt2_model_load(path, m, v, f); },
            [f](auto& m, auto& l, auto& mem) { return legacy_gpt2_eval(m, 2, 0, k_two, l, mem, f); },
            ggml_v1_free);
    case 201:
    case 202:
        return road<gpt2_v2_model>(
            [f](auto& path, auto& m, auto& v) { return gpt2_v2_model_load(path, m, v, f, 0); },
            [f](auto& m, auto& l, auto& mem) { return gpt2_v2_eval(m, 2, 0, k_two, l, mem, f); }, ggml_v2_free);
    case 203:
        return road<gpt2_model>([f](auto& path, auto& m, auto& v) { return gpt2_model_load(path, m, v, f, 0); },
                                [](auto& m, auto& l, auto& mem) { return gpt2_eval(m, 2, 0, k_two, l, mem, false); },
                                ggml_free);
    case 405:
    case 406:
        return road<gpt_neox_model>(
            [f](auto& path, auto& m, auto& v) { return gpt_neox_model_load(path, m, v, f, 0); },
            [](auto& m, auto& l, auto& mem) { return gpt_neox_eval(m, 2, 0, k_two, l, mem, false); }, ggml_free);
    case 500:
        return road<mpt_model>(
            [](auto& path, auto& m, auto& v) { return mpt_model_load(path, m, v, 0); },
            [](auto& m, auto& l, auto& mem) { return mpt_eval(m, 2, 0, k_two, l, false, mem, false); }, ggml_free);
    default: // 400-404
        return road<gpt_neox_v2_model>(
            [f](auto& path, auto& m, auto& v) { return gpt_neox_v2_model_load(path, m, v, f); },
            [](auto& m, auto& l, auto& mem) { return gpt_neox_v2_eval(m, 2, 0, k_two, l, mem); }, ggml_v2_free);
    }
}

TEST(GptLayerLimits, RefusedAboveTheGraphTakenAtIt) {
    hostlm_test::TempDir dir;
    // The limit is (node list - nodes outside the layers) / nodes a layer.
    const struct {
        int         format;
        uint32_t    most;     // layers the graph holds
        float       clip_qkv; // MPT: a positive value adds a clamp to each layer
        const char* field;
    } cases[] = {
        {100, 92, 0, "n_layer"},   // (4096 - 9) / 44: the transposed views of five matrices
        {101, 104, 0, "n_layer"},  // (4096 - 9) / 39
        {102, 104, 0, "n_layer"},  // v2, the same graph
        {103, 104, 0, "n_layer"},  // the other nibble order
        {104, 419, 0, "n_layer"},  // (16384 - 9) / 39
        {200, 81, 0, "n_layer"},   // (4096 - 9) / 50: three transposed views
        {201, 85, 0, "n_layer"},   // (4096 - 9) / 48
        {202, 85, 0, "n_layer"},   // the other nibble order
        {203, 341, 0, "n_layer"},  // (16384 - 9) / 48
        {400, 80, 0, "n_layer"},   // (4096 - 7) / 51
        {402, 80, 0, "n_layer"},   // no parallel residual: as many nodes
        {404, 80, 0, "n_layer"},   // par_res from the header
        {405, 321, 0, "n_layer"},  // (16384 - 7) / 51
        {406, 321, 0, "n_layer"},  // no parallel residual
        {500, 442, 0, "n_layers"}, // (16384 - 5) / 37
        {500, 431, 8, "n_layers"}, // (16384 - 5) / 38 with the clamp
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.format << " with " << c.most << " layers");
        const std::string path = dir.file("layers.bin");

        mkmodel::write_gpt_model(header_only(c.format, c.most + 1, c.clip_qkv), path);
        Road    over = road_of(c.format);
        Printed p;
        EXPECT_EQ(captured(p, [&] { return over.load(path); }), 0);
        const std::string why = std::string(c.field) + " = " + std::to_string(c.most + 1) +
                                ", the evaluation graph holds at most " + std::to_string(c.most) + " layers";
        EXPECT_NE(p.err.find(why), std::string::npos) << p.err;
        // refused before anything was sized by the count
        EXPECT_EQ(p.out.find("ggml ctx size"), std::string::npos) << p.out;
        over.release();

        mkmodel::write_gpt_model(header_only(c.format, c.most, c.clip_qkv), path);
        Road at = road_of(c.format);
        ASSERT_EQ(captured(p, [&] { return at.load(path); }), 1) << p.err;
        EXPECT_TRUE(at.eval());
        at.release();
    }
}

} // namespace
