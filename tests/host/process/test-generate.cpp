// Requests through generate on the shipped model: greedy output against a
// direct decode, streaming, stop sequences, a grammar that ends in the
// end-of-sequence token, seeds, a zero budget and an abort from another
// thread. Under CTest every test runs in a process of its own.
#include "host-fixture.h"

#include "common.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <thread>

namespace {

using host_test::Capture;

class Generate : public testing::Test {
protected:
    void SetUp() override {
        const std::string path = host_test::tiny_model_path();
        load_model_inputs in   = host_test::load_inputs(path);
        in.debug_mode          = -1;
        Capture quiet(true);
        ASSERT_TRUE(load_model(in));
        out_.reset(new generation_outputs);
    }

    // A greedy request of n tokens with every sampler neutral.
    static generation_inputs greedy(const char* prompt, int n) {
        generation_inputs g{};
        g.seed               = 1;
        g.prompt             = prompt;
        g.max_context_length = 512;
        g.max_new_tokens     = n;
        g.temperature        = 0.0f;
        g.top_p              = 1.0f;
        g.typical_p          = 1.0f;
        g.tail_free_z        = 1.0f;
        g.repetition_penalty = 1.0f;
        g.repetition_range   = 64;
        g.stream             = true;
        for (auto& s : g.stop_strings) s = "";
        g.grammar = "";
        return g;
    }

    generation_outputs run(const generation_inputs& g) {
        Capture quiet(true);
        const generation_outputs r = generate(g, out_.get());
        printed_                   = quiet.out();
        return r;
    }

    std::string stream_text() {
        std::string s;
        for (int i = 0; i < get_stream_count(); ++i) s += new_token(i);
        return s;
    }

    std::unique_ptr<generation_outputs> out_;
    std::string                         printed_;
};

// The greedy continuation decoded directly on a context of its own, with
// the end-of-sequence logit lowered as a request that forbids it does.
std::string direct_greedy(const std::string& prompt, int n) {
    llama_model_params mp = llama_model_default_params();
    Capture            quiet(true);
    llama_model*       model = llama_load_model_from_file(host_test::tiny_model_path().c_str(), mp);
    llama_context_params cp  = llama_context_default_params();
    cp.n_ctx                 = 512;
    llama_context* ctx       = llama_new_context_with_model(model, cp);
    std::vector<llama_token> tokens = llama_tokenize(ctx, prompt, true, true);
    std::string              text;
    const int                n_vocab = llama_n_vocab(model);
    llama_pos                pos     = 0;
    for (int i = 0; i < n; ++i) {
        if (llama_decode(ctx, llama_batch_get_one(tokens.data(), (int32_t)tokens.size(), pos, 0)) != 0) break;
        pos += (llama_pos)tokens.size();
        float*      row = llama_get_logits(ctx);
        const float m   = *std::min_element(row, row + n_vocab);
        row[llama_token_eos(model)] = m < 0 ? m - 8 : 0;
        const llama_token next = (llama_token)(std::max_element(row, row + n_vocab) - row);
        text += llama_token_to_piece(ctx, next);
        tokens = {next};
    }
    llama_free(ctx);
    llama_free_model(model);
    return text;
}

TEST_F(Generate, GreedyMatchesADirectDecode) {
    const generation_outputs r = run(greedy("You may", 24));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(std::string(r.text), direct_greedy("You may", 24));
    EXPECT_EQ(std::string(out_->text), std::string(r.text));
    EXPECT_EQ(get_stream_count(), 24);
    EXPECT_EQ(stream_text(), std::string(r.text));
    EXPECT_EQ(std::string(get_pending_output()), std::string(r.text));
    EXPECT_TRUE(has_finished());
    EXPECT_EQ(get_last_stop_reason(), STOP_REASON_OUT_OF_TOKENS);
    EXPECT_EQ(get_last_token_count(), 24);
    EXPECT_NE(printed_.find("\nContextLimit: 28/512, Processing:"), std::string::npos) << printed_;
    EXPECT_EQ(printed_.find("Generating ("), std::string::npos) << "quiet mode prints no progress";

    // The same request again gives the same text: nothing of the last one leaks in.
    EXPECT_EQ(std::string(run(greedy("You may", 24)).text), std::string(r.text));
    EXPECT_EQ(get_stream_count(), 24);
}

TEST_F(Generate, StopSequence) {
    const std::string full = direct_greedy("You may", 24);
    ASSERT_GT(full.size(), 16u);
    const std::string stop = full.substr(8, 4);
    generation_inputs g    = greedy("You may", 24);
    g.stop_strings[3]      = stop.c_str(); // slots before it are empty
    const generation_outputs r = run(g);
    const std::string        text(r.text);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(get_last_stop_reason(), STOP_REASON_STOP_SEQUENCE);
    EXPECT_NE(text.find(stop), std::string::npos) << "the output keeps the stop sequence";
    EXPECT_EQ(full.compare(0, text.size(), text), 0) << "it stopped early on the same road";
    EXPECT_LT(get_last_token_count(), 24);
    EXPECT_EQ(get_last_token_count(), get_stream_count());
}

TEST_F(Generate, GrammarEndsWithTheEndOfSequence) {
    generation_inputs g = greedy("You may", 24);
    g.grammar           = "root ::= \"ab\" [.]";
    g.allow_eos_token   = true;
    const generation_outputs r = run(g);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(std::string(r.text), "ab.");
    EXPECT_EQ(get_last_stop_reason(), STOP_REASON_EOS_TOKEN);
    EXPECT_LT(get_last_token_count(), 24);
}

TEST_F(Generate, Seeds) {
    generation_inputs g = greedy("The Library", 24);
    g.temperature       = 0.9f;
    g.seed              = 42;
    const std::string first(run(g).text);
    EXPECT_EQ(std::string(run(g).text), first) << "the same seed draws the same tokens";
    EXPECT_EQ(driver::host_settings.seed, 42);
    g.seed = 0;
    run(g);
    EXPECT_NE(driver::host_settings.seed, 0) << "seed 0 takes the clock";
}

TEST_F(Generate, ZeroBudget) {
    const generation_outputs r = run(greedy("You may", 0));
    EXPECT_EQ(r.status, 1);
    EXPECT_STREQ(r.text, "");
    EXPECT_EQ(get_last_token_count(), 0);
    EXPECT_NE(printed_.find("\nContextLimit: 0/512"), std::string::npos) << printed_;
}

TEST_F(Generate, AbortFromAnotherThread) {
    generation_inputs g = greedy("You may", 440);
    std::atomic<bool> aborted{false};
    // The poller must not see an earlier request's finished flag.
    generation_finished = false;
    std::thread       poller([&] {
        while (!has_finished()) {
            if (get_stream_count() >= 3) {
                aborted = abort_generate();
                return;
            }
        }
    });
    const generation_outputs r = run(g);
    poller.join();
    ASSERT_TRUE(aborted.load());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(get_last_stop_reason(), STOP_REASON_OUT_OF_TOKENS);
    EXPECT_LT(get_last_token_count(), 440);
    EXPECT_GE(get_last_token_count(), 3);
    // The pass under way when the abort came still delivers its token, which
    // the budget left at the abort does not count.
    EXPECT_GE(get_last_token_count(), get_stream_count() - 1);
    EXPECT_LE(get_last_token_count(), get_stream_count());
}

} // namespace
