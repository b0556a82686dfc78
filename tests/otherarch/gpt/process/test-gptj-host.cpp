// GPT-J files end to end through the host: load_model picks the generation
// by the file's code, and generate's greedy tokens are the GPT-J oracle's on
// the same weights. The host's models live for the process: its own
// executable.
#include "../gptj-fixture.h"
#include "process/generate-fixture.h"

#include <algorithm>

namespace {

using host_test::GenerateTest;

// F16 weights, the GPT-2 vocabulary padded to GPT-J's 50400.
mkmodel::GptSpec host_spec(int format) {
    mkmodel::GptSpec s = gptj_test::small_spec(format);
    s.n_vocab          = 0;
    s.n_ctx            = 64;
    s.wtype            = GGML_TYPE_F16;
    s.seed             = 1;
    return s;
}

class GptjHost : public GenerateTest {
protected:
    // The oracle's greedy continuation of `prompt` over the weights of a
    // current-generation file written with the same seed: ids, then text.
    std::vector<int32_t> oracle_greedy(const std::vector<int32_t>& prompt, int n) {
        const std::string path = dir_.file("oracle.bin");
        mkmodel::write_gpt_model(host_spec(104), path);
        gptj_test::Loaded l;
        l.load(path, 104, 0, 64);
        EXPECT_EQ(l.result, 1);
        const arch_test::GptjWeights w = gptj_test::oracle_weights(l.v3);
        std::vector<int> seq(prompt.begin(), prompt.end());
        std::vector<int32_t> out;
        for (int i = 0; i < n; ++i) {
            arch_test::Vec row = arch_test::gptj_reference_logits(w, seq).back();
            row[50256] = -1e30; // the request forbids the end of text
            std::vector<size_t> order(row.size());
            for (size_t k = 0; k < order.size(); ++k) order[k] = k;
            std::partial_sort(order.begin(), order.begin() + 2, order.end(),
                              [&](size_t a, size_t b) { return row[a] > row[b]; });
            // a clear top-1: the graph's rounding cannot swap the first two
            EXPECT_GT(row[order[0]] - row[order[1]], 1e-2 * std::fabs(row[order[0]])) << "step " << i;
            out.push_back((int32_t)order[0]);
            seq.push_back((int)order[0]);
        }
        return out;
    }

    hostlm_test::TempDir dir_;
};

TEST_F(GptjHost, EveryCodeGivesTheOraclesGreedyTokens) {
    const struct {
        int         written; // file layout
        int32_t     forced;  // 0: detection's code
        FileFormat  loaded;
        const char* what;
    } cases[] = {
        {100, 0, FF_GPTJ_1, "100: v1, transposed matrices"},
        {102, FF_GPTJ_3, FF_GPTJ_3, "102: v2 (F16 files say 100 without a forced code)"},
        {103, 0, FF_GPTJ_4, "103: v2, ftype 1001"},
        {104, 0, FF_GPTJ_5, "104: the current library"},
    };
    const std::string prompt = "Hello world";
    std::vector<int32_t> expect_ids;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir_.file("gptj.bin");
        mkmodel::write_gpt_model(host_spec(c.written), path);
        load_model_inputs in  = host_test::load_inputs(path);
        in.max_context_length = 64;
        in.forced_format      = c.forced;
        {
            host_test::Capture quiet(true);
            ASSERT_TRUE(load_model(in)) << quiet.out() << quiet.err();
        }
        EXPECT_EQ(driver::file_format, c.loaded);
        const std::vector<int32_t> prompt_ids = gpt_tokenize(driver::vocab, prompt);
        ASSERT_EQ(prompt_ids, (std::vector<int32_t>{15496, 995}));
        if (expect_ids.empty()) expect_ids = oracle_greedy(prompt_ids, 6);
        std::string expect_text;
        for (int32_t id : expect_ids) expect_text += driver::vocab.id_to_token[id];

        const generation_outputs r = run(greedy(prompt.c_str(), 6, 64));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(std::string(r.text), expect_text) << printed_;
    }
}

// A file of a header and a vocabulary alone, detected as the current
// generation: every weight is zero, so each warm-up gives the same logits
// and the chain walks to the v1 code, which loads. Loaded again and again,
// each load ends the same way: the same attempts, logits of exactly zero,
// the same text. One head or two: with one, the v2 graph copies rows of a
// view into a matrix of other extents, which once wrote past it. (A
// valgrind run of this test finds no value computed from memory that was
// never written: see CMakeLists.txt.)
TEST_F(GptjHost, HeaderOnlyFilesEndTheSameEveryTime) {
    const std::vector<std::string> chain = {"Identified as GPT-J model: (ver 104)", "Retrying as GPT-J model: (ver 102)",
                                            "Retrying as GPT-J model: (ver 101)"};
    const struct {
        uint32_t layers, n_embd, n_head;
    } shapes[] = {{1, 32, 1}, {2, 32, 1}, {20, 32, 1}, {2, 64, 2}};
    for (const auto& shape : shapes) {
        const uint32_t layers = shape.layers;
        SCOPED_TRACE(testing::Message() << layers << " layers, " << shape.n_head << " heads");
        mkmodel::GptSpec s = host_spec(104);
        s.n_vocab          = 300;
        s.n_layer          = layers;
        s.n_embd           = shape.n_embd;
        s.n_head           = shape.n_head; // heads of 32 values, as v1 takes them
        s.ftype            = 1; // F16, which each generation takes
        for (const mkmodel::TensorSpec& t : mkmodel::gpt_tensors(s)) s.edits.omit_tensors.push_back(t.name);
        const std::string path = dir_.file("header-only.bin");
        mkmodel::write_gpt_model(s, path);

        std::string first_text;
        for (int load = 0; load < 3; ++load) {
            load_model_inputs in  = host_test::load_inputs(path);
            in.max_context_length = 64;
            in.forced_format      = FF_GPTJ_5;
            host_test::Capture cap(true);
            const bool loaded = load_model(in);
            cap.finish();
            ASSERT_TRUE(loaded) << cap.out() << cap.err();
            size_t at = 0;
            for (const std::string& attempt : chain) {
                at = cap.out().find(attempt, at);
                EXPECT_NE(at, std::string::npos) << attempt << cap.out();
            }
            EXPECT_EQ(host_test::count_of(cap.out(), "Attempting to Load..."), chain.size());
            EXPECT_EQ(host_test::count_of(cap.err(), "lacks " + std::to_string(5 + 10 * layers) + " tensors, zeroed"),
                      chain.size());
            EXPECT_EQ(driver::file_format, FF_GPTJ_2);
            ASSERT_EQ(driver::logits.size(), 300u);
            EXPECT_EQ(std::count(driver::logits.begin(), driver::logits.end(), 0.0f), 300) << "weights all zero";

            const generation_outputs r = run(greedy("Hello world", 4, 64));
            EXPECT_EQ(r.status, 1) << printed_;
            if (load == 0) first_text = r.text;
            EXPECT_EQ(std::string(r.text), first_text);
        }
    }
}

TEST_F(GptjHost, TransposedRecordLoadsAtTheRetry) {
    // a 101-layout file is detected as 100, whose v1 layout it does not fit
    const std::string path = dir_.file("gptj-101.bin");
    mkmodel::write_gpt_model(host_spec(101), path);
    load_model_inputs in = host_test::load_inputs(path);
    host_test::Capture cap(true);
    EXPECT_TRUE(load_model(in));
    cap.finish();
    EXPECT_NE(cap.out().find("\nFound a transposed tensor. This could be an older or newer model. "
                             "Retrying load..."),
              std::string::npos);
    EXPECT_NE(cap.out().find("Retrying as GPT-J model: (ver 103)"), std::string::npos);
    EXPECT_EQ(driver::file_format, FF_GPTJ_4);
}

TEST_F(GptjHost, PromptPastTheCacheIsTrimmedToIt) {
    const std::string path = dir_.file("gptj.bin");
    mkmodel::write_gpt_model(host_spec(103), path);
    load_model_inputs in  = host_test::load_inputs(path);
    in.max_context_length = 512; // the file's 64 positions bound the cache, and so the requests
    {
        host_test::Capture quiet(true);
        ASSERT_TRUE(load_model(in));
    }
    std::string long_prompt;
    for (int i = 0; i < 70; ++i) long_prompt += " world";
    const generation_outputs r = run(greedy(long_prompt.c_str(), 4, 512));
    EXPECT_EQ(r.status, 1) << printed_;
    EXPECT_EQ(get_last_token_count(), 4);
    EXPECT_EQ(driver::context_tokens.size(), 64u) << "the newest 60 prompt tokens and the 4 drawn";
    EXPECT_EQ(printed_.find("gptj_v2_eval: "), std::string::npos) << "the cache's bound is never reached";
}

} // namespace
