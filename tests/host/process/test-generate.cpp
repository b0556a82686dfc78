// Requests through generate on the shipped model: the reference greedy
// continuation, the default sampler order, streaming read from a second
// thread, stop sequences (inside a token's text, two at once), a
// grammar that ends in the end of sequence or in a dead end, seeds, top-k
// past the vocabulary, budgets that do not fit the context, the sampler count and request context
// clamps, the repetition window, ids outside the vocabulary, the batch bound of the context, an
// output longer than the result field, and aborts from another thread.
// Under CTest every test runs in a process of its own.
#include "generate-fixture.h"

#include "grammar.h"
#include "model-writer.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <thread>

namespace {

using host_test::DirectDecoder;
using host_test::generated_ids;
using host_test::host_tokens;

class Generate : public host_test::GenerateTest {
protected:
    void SetUp() override {
        GenerateTest::SetUp();
        ASSERT_TRUE(load(host_test::tiny_model_path()));
    }
};

TEST_F(Generate, ReferenceContinuation) {
    // Special texts are recognised in host prompts; the start of the text
    // still gets its space marker, as the reference tokenization has it.
    const std::vector<int> expected = {13,  365, 372, 429, 265, 369, 409, 289, 348, 285, 277, 432,
                                       441, 443, 449, 325, 283, 330, 346, 329, 261, 406, 440, 432,
                                       293, 471, 302, 315, 13,  307, 314, 425, 277, 346, 449, 313,
                                       285, 441, 340, 335, 458, 429, 402, 269, 315, 265, 443, 429};
    ASSERT_EQ(host_tokens("You may"), (std::vector<int>{1, 395, 396}));
    struct Case {
        const char* what;
        float       temperature;
        int         top_k;
        int         sampler_count; // 0: the default order
    } cases[] = {
        {"temperature 0 takes the best", 0.0f, 0, 0},
        {"top-k 1 leaves the best alone at any temperature", 0.8f, 1, 0},
        {"top-k 1 then temperature, as a request orders them", 1.5f, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        generation_inputs g = greedy("You may", 48);
        g.temperature       = c.temperature;
        g.top_k             = c.top_k;
        g.sampler_count     = c.sampler_count;
        g.sampler_order[0]  = SAMPLER_TOP_K;
        g.sampler_order[1]  = SAMPLER_TEMP;
        const generation_outputs r = run(g);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(generated_ids(3), expected);
        EXPECT_EQ(get_last_token_count(), 48);
        EXPECT_EQ(std::string(r.text),
                  "\n distribute the Document in any medium, either it is applies) or that\n "
                  "received it, you must make sure that theme");
    }
}

TEST_F(Generate, DefaultSamplerOrder) {
    // Every sampler active: a request without an order samples as the
    // order 6, 0, 1, 3, 4, 2, 5 does, and each swap of two neighbours in it
    // draws other tokens with the same seed.
    generation_inputs g  = greedy("You may", 32);
    g.seed               = 7;
    g.temperature        = 0.7f;
    g.top_k              = 12;
    g.top_a              = 0.1f;
    g.top_p              = 0.9f;
    g.tail_free_z        = 0.9f;
    g.typical_p          = 0.8f;
    g.repetition_penalty = 1.3f;
    const std::string by_default(run(g).text);

    const struct {
        std::vector<int> order;
        bool             same;
        const char*      what;
    } rows[] = {
        {{6, 0, 1, 3, 4, 2, 5}, true, "the default order written out"},
        {{0, 6, 1, 3, 4, 2, 5}, false, "top-k before the repetition penalty"},
        {{6, 0, 1, 4, 3, 2, 5}, false, "typical before tail-free"},
        {{6, 0, 1, 3, 4, 5, 2}, false, "temperature before top-p"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        g.sampler_count = (int)row.order.size();
        for (size_t i = 0; i < row.order.size(); ++i) g.sampler_order[i] = row.order[i];
        const std::string text(run(g).text);
        if (row.same) {
            EXPECT_EQ(text, by_default);
        } else {
            EXPECT_NE(text, by_default);
        }
    }
}

TEST_F(Generate, GreedyMatchesADirectDecode) {
    DirectDecoder direct(host_test::tiny_model_path());
    ASSERT_TRUE(direct.ok());
    const std::string expected = direct.text_of(direct.greedy(host_tokens("You may"), 24));

    const generation_outputs r = run(greedy("You may", 24));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(std::string(r.text), expected);
    EXPECT_EQ(std::string(out_->text), std::string(r.text));
    EXPECT_EQ(get_stream_count(), 24);
    EXPECT_EQ(stream_text(), std::string(r.text));
    EXPECT_EQ(std::string(get_pending_output()), std::string(r.text));
    EXPECT_TRUE(has_finished());
    EXPECT_EQ(get_last_stop_reason(), STOP_REASON_OUT_OF_TOKENS);
    EXPECT_EQ(get_last_token_count(), 24);
    EXPECT_NE(printed_.find("\nContextLimit: 27/512, Processing:"), std::string::npos) << printed_;
    EXPECT_EQ(printed_.find("Generating ("), std::string::npos) << "quiet mode prints no progress";
}

TEST_F(Generate, TimingLine) {
    run(greedy("You may", 6));
    const std::string& p = printed_;
    const size_t       at = p.find("\nContextLimit: 9/512, Processing:");
    ASSERT_NE(at, std::string::npos) << p;
    // "...Processing:%.2fs (%.1fms/T), Generation:%.2fs (%.1fms/T), Total:%.2fs (%.2fT/s)"
    float      ps, pms, gs, gms, ts, tps;
    const int  n = sscanf(p.c_str() + at, "\nContextLimit: 9/512, Processing:%fs (%fms/T), "
                                         "Generation:%fs (%fms/T), Total:%fs (%fT/s)",
                          &ps, &pms, &gs, &gms, &ts, &tps);
    EXPECT_EQ(n, 6) << p.substr(at);
    EXPECT_GE(ps, 0.0f);
    EXPECT_GE(tps, 0.0f);
    EXPECT_EQ(get_last_token_count(), 6);
}

TEST_F(Generate, StreamingReadFromASecondThread) {
    generation_inputs g = greedy("You may", 64);
    std::string       streamed, last_pending;
    bool              pending_grew_as_a_prefix = true;
    clear_request_state();
    std::thread poller([&] {
        int seen = 0;
        for (;;) {
            const bool finished = has_finished();
            for (const int n = get_stream_count(); seen < n; ++seen) streamed += new_token(seen);
            const std::string pending = get_pending_output();
            if (pending.compare(0, last_pending.size(), last_pending) != 0) pending_grew_as_a_prefix = false;
            last_pending = pending;
            if (finished) return;
            std::this_thread::yield();
        }
    });
    const generation_outputs r = run(g);
    poller.join();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(streamed, std::string(r.text)) << "the stream concatenates to the result";
    EXPECT_EQ(last_pending, std::string(r.text));
    EXPECT_TRUE(pending_grew_as_a_prefix);
    EXPECT_EQ(get_stream_count(), 64);

    g.stream = false;
    run(g);
    EXPECT_EQ(get_stream_count(), 0) << "nothing is queued without streaming";
}

TEST_F(Generate, PendingOutputStaysUntilTheNextRead) {
    const std::string first(run(greedy("You may", 8)).text);
    const char*       held = get_pending_output();
    ASSERT_EQ(std::string(held), first);
    // A host thread may still be reading it when the next request starts.
    const std::string second(run(greedy("The Library", 8)).text);
    EXPECT_EQ(std::string(held), first) << "only the next read replaces the text";
    EXPECT_EQ(std::string(get_pending_output()), second);
}

TEST_F(Generate, StopSequence) {
    DirectDecoder direct(host_test::tiny_model_path());
    const std::string full = direct.text_of(direct.greedy(host_tokens("You may"), 24));
    ASSERT_GT(full.size(), 16u);
    const std::string stop = full.substr(8, 4);
    generation_inputs g    = greedy("You may", 24);
    g.stop_strings[3]      = stop.c_str(); // slots before it are empty
    g.stop_strings[9]      = "never in this text";
    const generation_outputs r = run(g);
    const std::string        text(r.text);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(get_last_stop_reason(), STOP_REASON_STOP_SEQUENCE);
    EXPECT_NE(text.find(stop), std::string::npos) << "the output keeps the stop sequence";
    EXPECT_EQ(full.compare(0, text.size(), text), 0) << "it stopped early on the same road";
    EXPECT_LT(get_last_token_count(), 24);
    EXPECT_EQ(get_last_token_count(), get_stream_count());
}

TEST_F(Generate, StopSequencesAnywhereInTheOutput) {
    // The greedy continuation's tokens: "\n", " dis", "tribut", "e", " the",
    // " D", "ocument", ...
    struct Stop {
        int         slot;
        const char* text;
    };
    const struct {
        std::vector<Stop> stops;
        const char*       text;     // the result
        int               tokens;   // generated
        const char*       reported; // the stop sequence the request names
        const char*       what;
    } rows[] = {
        {{{0, "trib"}}, "\n distribut", 3, "trib",
         "inside one token's text: found there, and the rest of that token kept"},
        {{{2, "cum"}, {5, "Docu"}}, "\n distribute the Document", 7, "cum",
         "two found by the same token: the first slot is named"},
        {{{2, "Docu"}, {5, "cum"}}, "\n distribute the Document", 7, "Docu",
         "the same two in the other slots"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        generation_inputs g = greedy("You may", 24);
        for (const Stop& stop : row.stops) g.stop_strings[stop.slot] = stop.text;
        const generation_outputs r = run_verbose(g);
        EXPECT_EQ(std::string(r.text), row.text);
        EXPECT_EQ(get_last_stop_reason(), STOP_REASON_STOP_SEQUENCE);
        EXPECT_EQ(get_last_token_count(), row.tokens);
        EXPECT_EQ(get_stream_count(), row.tokens);
        const std::string named = std::string("\n(Stop sequence triggered: <") + row.reported + ">)";
        EXPECT_NE(printed_.find(named), std::string::npos) << printed_;
        EXPECT_EQ(printed_.find("(Stop sequence triggered"), printed_.rfind("(Stop sequence triggered"))
            << "one stop sequence is named";
    }
}

TEST_F(Generate, GrammarEndsTheRequest) {
    struct Case {
        const char* what;
        const char* grammar;
        const char* text;   // the result
        int         reason; // get_last_stop_reason
    } cases[] = {
        {"a complete grammar lets the end of sequence through", "root ::= \"ab\" [.]", "ab.",
         STOP_REASON_EOS_TOKEN},
        // No token text can begin with code point 0: after "ab" the filter
        // refuses every candidate, and the request ends with what it has.
        {"a grammar with nothing left to match ends like an end of sequence", "root ::= \"ab\" [\\x00]",
         "ab", STOP_REASON_EOS_TOKEN},
        {"refused from the first token on: an empty result", "root ::= [\\x00]", "",
         STOP_REASON_EOS_TOKEN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        generation_inputs g = greedy("You may", 24);
        g.grammar           = c.grammar;
        g.allow_eos_token   = true;
        const generation_outputs r = run(g);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(std::string(r.text), c.text);
        EXPECT_EQ(get_last_stop_reason(), c.reason);
        EXPECT_TRUE(has_finished());
        EXPECT_LT(get_last_token_count(), 24);
        ASSERT_NE(grammar, nullptr);
        EXPECT_FALSE(grammar->stacks.empty()) << "the grammar keeps a stack";
    }
    // The dead end also holds when the end of sequence is not allowed.
    generation_inputs g = greedy("You may", 24);
    g.grammar           = "root ::= \"ab\" [\\x00]";
    const generation_outputs r = run(g);
    EXPECT_EQ(std::string(r.text), "ab");
    EXPECT_EQ(get_last_stop_reason(), STOP_REASON_EOS_TOKEN);
    EXPECT_EQ(get_last_token_count(), get_stream_count());
}

TEST_F(Generate, GrammarPastItsLimitsEndsTheRequest) {
    // Each "a" doubles the parse positions (a "b" or a "c" is owed for it):
    // after 12 of them there are 8192, and a 13th would need more than the
    // engine keeps. The shipped vocabulary has no piece of two "a"s.
    generation_inputs g = greedy("You may", 16);
    g.grammar           = "root ::= \"a\" root \"b\" | \"a\" root \"c\"";
    const generation_outputs r = run(g);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(std::string(r.text), std::string(12, 'a'));
    EXPECT_EQ(get_last_stop_reason(), STOP_REASON_EOS_TOKEN);
    EXPECT_EQ(host_test::count_of(printed_, "the grammar needs more than 8192 parse positions"), 1u) << printed_;
}

TEST_F(Generate, Seeds) {
    generation_inputs g = greedy("The Library", 24);
    g.temperature       = 0.9f;
    g.seed              = 42;
    const std::string first(run(g).text);
    EXPECT_EQ(std::string(run(g).text), first) << "the same seed draws the same tokens";
    EXPECT_EQ(driver::host_settings.seed, 42);
    for (int seed : {0, -1}) {
        g.seed = seed;
        run(g);
        EXPECT_NE(driver::host_settings.seed, seed) << "seeds 0 and -1 take the clock";
    }
}

TEST_F(Generate, TopKPastTheVocabulary) {
    // Sampled, so that keeping one candidate shows: top-k 0 keeps the whole
    // vocabulary, and so must every larger k.
    generation_inputs g = greedy("The Library", 24);
    g.temperature       = 1.0f;
    g.seed              = 11;
    g.top_k             = 0;
    const std::string whole(run(g).text);
    g.top_k = 1;
    ASSERT_NE(std::string(run(g).text), whole);
    const struct {
        int32_t     top_k;
        const char* what;
    } rows[] = {
        {llama_n_vocab(llama_get_model(driver::llama_ctx_v4)), "the vocabulary itself"},
        {llama_n_vocab(llama_get_model(driver::llama_ctx_v4)) + 1, "one past it"},
        {INT_MAX, "converted to float it no longer fits an int (it became k = 1)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        g.top_k = row.top_k;
        EXPECT_EQ(std::string(run(g).text), whole);
    }
}

TEST_F(Generate, ZeroBudget) {
    const generation_outputs r = run(greedy("You may", 0));
    EXPECT_EQ(r.status, 1);
    EXPECT_STREQ(r.text, "");
    EXPECT_EQ(get_last_token_count(), 0);
    EXPECT_NE(printed_.find("\nContextLimit: 0/512"), std::string::npos) << printed_;
}

TEST_F(Generate, BudgetsThatDoNotFitTheContext) {
    // A prompt of 3 tokens in a request context of 64.
    struct Case {
        const char* what;
        int         budget;
        int         generated;  // get_last_token_count
        size_t      context;    // context_tokens after the request
    } cases[] = {
        {"fits: nothing is trimmed", 61, 61, 64},
        {"one over: the first prompt token goes, BOS comes back", 62, 62, 64},
        {"budget one below the context: one prompt token stays", 63, 63, 64},
        {"budget equal to the context: cut to what one prompt token leaves", 64, 63, 64},
        {"budget far above the context", 5000, 63, 64},
    };
    DirectDecoder direct(host_test::tiny_model_path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const generation_outputs r = run(greedy("You may", c.budget, 64));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(get_last_token_count(), c.generated);
        EXPECT_EQ(driver::context_tokens.size(), c.context);
        ASSERT_FALSE(driver::context_tokens.empty());
        EXPECT_EQ(driver::context_tokens[0], 1) << "the kept prompt starts with BOS";
        if (c.budget > 60) {
            const size_t kept = driver::context_tokens.size() - (size_t)c.generated;
            EXPECT_EQ(kept, (size_t)std::max(1, 64 - c.budget));
        }
    }
    // The one-token prompt is BOS alone, and what follows it is what BOS alone gives.
    run(greedy("You may", 5000, 64));
    const std::vector<int> got = generated_ids(1);
    EXPECT_EQ(got, direct.greedy({1}, 63));

    const generation_outputs r = run(greedy("You may", -3, 64));
    EXPECT_EQ(r.status, 1);
    EXPECT_STREQ(r.text, "");
    EXPECT_EQ(get_last_token_count(), 0) << "a negative budget is an empty one";
}

TEST_F(Generate, SamplerCountAboveSevenIsClamped) {
    generation_inputs g = greedy("You may", 8);
    for (int& code : g.sampler_order) code = SAMPLER_TEMP;
    for (int count : {8, 100, INT32_MAX}) {
        // Unclamped, the slot after the seventh is the count itself: an
        // unknown sampler code, or memory beyond the record.
        g.sampler_count            = count;
        const generation_outputs r = run(g);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(printed_.find("Unknown Sampler"), std::string::npos) << printed_;
        EXPECT_EQ(get_last_token_count(), 8);
    }
}

TEST_F(Generate, RequestContextClampedToTheLoadedOne) {
    DirectDecoder direct(host_test::tiny_model_path());
    // 600 tokens of prompt: in a request context of 4096 nothing would be
    // trimmed, and the loaded 512 cells could not hold it.
    std::string long_prompt = "You may";
    for (int i = 0; i < 150; ++i) long_prompt += " copy the Program";
    const size_t n_prompt = host_tokens(long_prompt).size();
    ASSERT_GT(n_prompt, 512u);

    const generation_outputs r = run(greedy(long_prompt.c_str(), 16, 4096));
    EXPECT_EQ(r.status, 1) << printed_;
    EXPECT_NE(printed_.find("\nWarning: the request's context of 4096 tokens exceeds the loaded "
                            "context; using 512."),
              std::string::npos)
        << printed_;
    EXPECT_NE(printed_.find("\nContextLimit: 512/512,"), std::string::npos) << printed_;
    EXPECT_EQ(get_last_token_count(), 16);
    EXPECT_EQ(driver::host_settings.n_ctx, 512);

    // The same as trimming to the loaded size by hand.
    std::vector<int> kept = host_tokens(long_prompt);
    kept.erase(kept.begin(), kept.end() - (512 - 16));
    kept[0] = 1;
    EXPECT_EQ(generated_ids(512 - 16), direct.greedy(kept, 16));
}

TEST_F(Generate, RequestNamingNoContextTakesTheLoadedOne) {
    // A context of 0 or less holds no token: the request generated nothing.
    for (const int32_t asked : {0, -5}) {
        const generation_outputs r = run(greedy("You may", 8, asked));
        EXPECT_EQ(r.status, 1) << asked << printed_;
        EXPECT_EQ(get_last_token_count(), 8) << asked;
        EXPECT_EQ(driver::host_settings.n_ctx, 512) << asked;
        EXPECT_EQ(printed_.find("Warning: the request's context"), std::string::npos) << printed_;
    }
}

TEST_F(Generate, RepetitionWindowCappedAtTheContext) {
    // The window sizes recent_tokens: INT32_MAX would ask for 8.6 GB.
    generation_inputs g = greedy("You may", 2, 64);
    g.repetition_range  = 100000;
    const generation_outputs r = run(g);
    EXPECT_EQ(r.status, 1) << printed_;
    EXPECT_EQ(driver::host_settings.repeat_last_n, 64);
    EXPECT_EQ(driver::recent_tokens.size(), 64u);
}

TEST_F(Generate, IdsOutsideTheVocabularyAreSkipped) {
    // Banned ids outlive a load: a model with a smaller vocabulary than the
    // one they were found in must not see them written.
    driver::banned_token_ids = {-7, 512, 1 << 30, 13};
    const generation_outputs r = run(greedy("You may", 24));
    EXPECT_EQ(r.status, 1);
    for (int id : generated_ids(4)) EXPECT_NE(id, 13) << "the banned id inside the vocabulary";
    driver::banned_token_ids.clear();
}

TEST_F(Generate, BannedStrings) {
    load_model_inputs in = host_test::load_inputs(host_test::tiny_model_path());
    in.debug_mode        = -1;
    in.banned_strings[2] = "the";
    {
        host_test::Capture quiet(true);
        ASSERT_TRUE(load_model(in));
    }
    const generation_outputs r = run(greedy("You may", 24));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(printed_.find("\n[First Run] Banning 1 token sequences..."), std::string::npos);
    ASSERT_FALSE(driver::banned_token_ids.empty());
    for (int id : generated_ids(4)) {
        EXPECT_EQ(driver::token_text_for_format(id, FF_LLAMA_GGUF).find("the"), std::string::npos);
    }
    run(greedy("You may", 4));
    EXPECT_EQ(printed_.find("[First Run]"), std::string::npos) << "the scan runs once";
}

TEST_F(Generate, AbortFromAnotherThread) {
    // Each count of aborts: a second one used to count the spent budget as
    // unused, so the request reported its whole budget as generated.
    for (int aborts : {1, 2}) {
        SCOPED_TRACE(aborts);
        generation_inputs g = greedy("You may", 440);
        std::atomic<bool> aborted{false};
        clear_request_state();
        std::thread poller([&] {
            while (!has_finished()) {
                if (get_stream_count() >= 3) {
                    bool all = true;
                    for (int i = 0; i < aborts; ++i) all = abort_generate() && all;
                    aborted = all;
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
        // The pass under way when the abort came still delivers its token,
        // which the budget left at the abort does not count.
        EXPECT_GE(get_last_token_count(), get_stream_count() - 1);
        EXPECT_LE(get_last_token_count(), get_stream_count());
        EXPECT_EQ(std::string(r.text), stream_text());
    }
}

// Models written for one test: a vocabulary or batch the shipped model lacks.
class GenerateOther : public host_test::GenerateTest {
protected:
    std::string write(mkmodel::ModelSpec spec) {
        const std::string path = dir_.file("model.gguf");
        mkmodel::write_model(spec, path);
        return path;
    }
    hostlm_test::TempDir dir_;
};

TEST_F(GenerateOther, BatchNeverExceedsTheContextBatch) {
    // The context takes 4 tokens per decode; the load's batch size is 16 and
    // a short prompt (under 32 tokens) is fed with it.
    const std::string path = host_test::tiny_model_path();
    ASSERT_TRUE(load(path, 512, 16, 4));
    const std::string prompt = "You may copy and distribute the Program";
    ASSERT_GT(host_tokens(prompt).size(), 4u);
    ASSERT_LT(host_tokens(prompt).size(), 32u);
    const generation_outputs r = run_verbose(greedy(prompt.c_str(), 12));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(get_last_token_count(), 12);

    DirectDecoder direct(path);
    EXPECT_EQ(std::string(r.text), direct.text_of(direct.greedy(host_tokens(prompt), 12)));
}

TEST_F(GenerateOther, EndOfSequenceOutsideTheVocabulary) {
    mkmodel::ModelSpec spec;
    // All bits set reads as -1: no end-of-sequence token at all.
    spec.set_keys.push_back({"tokenizer.ggml.eos_token_id", GGUF_TYPE_UINT32, GGUF_TYPE_COUNT, "4294967295"});
    ASSERT_TRUE(load(write(spec)));
    ASSERT_EQ(driver::eos_token_for_format(FF_LLAMA_GGUF, driver::n_vocab), -1);
    for (bool allow : {false, true}) {
        generation_inputs g = greedy("ab", 16);
        g.allow_eos_token   = allow;
        const generation_outputs r = run(g);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(get_last_token_count(), 16);
        EXPECT_EQ(get_last_stop_reason(), STOP_REASON_OUT_OF_TOKENS);
    }
}

TEST_F(GenerateOther, OutputLongerThanTheResultIsCut) {
    // Pieces of 100 to 160 "x" and a grammar of x's only: a few hundred
    // tokens make well over 24,576 bytes.
    mkmodel::ModelSpec spec;
    spec.n_ctx                 = 1024;
    mkmodel::VocabData v       = mkmodel::make_vocab(spec);
    std::string        joined;
    for (size_t i = 0; i < v.tokens.size(); ++i) {
        if (i >= 259) v.tokens[i] = std::string(100 + (i - 259), 'x');
        joined += (i ? "," : "") + v.tokens[i];
    }
    spec.set_keys.push_back({"tokenizer.ggml.tokens", GGUF_TYPE_ARRAY, GGUF_TYPE_STRING, joined});
    ASSERT_TRUE(load(write(spec), 1024));

    generation_inputs g = greedy("x", 400, 1024);
    g.temperature       = 1.0f;
    g.grammar           = "root ::= [x]+";
    // The record in a guarded buffer: nothing may be written past its field.
    hostlm_test::GuardedBuffer buf(sizeof(generation_outputs));
    generation_outputs*        out = reinterpret_cast<generation_outputs*>(buf.data());
    host_test::Capture         quiet(true);
    const generation_outputs   r = generate(g, out);
    quiet.finish();
    const std::string whole = get_pending_output();
    ASSERT_GE(whole.size(), 30000u) << "the output must outgrow the field";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(strlen(r.text), 24575u);
    EXPECT_EQ(r.text[24575], '\0');
    EXPECT_EQ(std::string(out->text), whole.substr(0, 24575));
    EXPECT_TRUE(buf.guards_intact());
}

} // namespace
