// Requests that reuse what the model already holds, on the shipped model:
// fast-forward over the previous context (only the rest of the prompt is
// evaluated, and the tokens are those of a fresh decode), and the context
// shift that drops a middle stretch from the cache (checked against the same
// cache operations done by hand on a context of its own).
#include "generate-fixture.h"

#include <algorithm>
#include <string>

namespace {

using host_test::DirectDecoder;
using host_test::generated_ids;
using host_test::host_tokens;

class GenerateReuse : public host_test::GenerateTest {
protected:
    void SetUp() override {
        GenerateTest::SetUp();
        ASSERT_TRUE(load(host_test::tiny_model_path()));
    }
};

// Tokens the fast-forward reuses: the common prefix of what the state holds
// and the prompt, leaving the last prompt token when there are two or more.
size_t expected_reuse(const std::vector<int>& held, const std::vector<int>& prompt) {
    size_t n = 0;
    while (n < held.size() && n < prompt.size() && held[n] == prompt[n]) {
        if (++n + 1 >= prompt.size()) break;
    }
    return n;
}

// What the model's state holds after a request: every context token but
// the last drawn one, which was never evaluated.
std::vector<int> held_tokens() {
    return std::vector<int>(driver::context_tokens.begin(),
                            driver::context_tokens.begin() + driver::n_past);
}

TEST_F(GenerateReuse, FastForwardEvaluatesOnlyTheRest) {
    DirectDecoder direct(host_test::tiny_model_path());
    ASSERT_TRUE(direct.ok());
    const std::string first(run(greedy("You may", 16)).text);
    const std::vector<int> first_context(driver::context_tokens.begin(), driver::context_tokens.end());

    struct Case {
        const char* what;
        std::string prompt;
        int         evaluated; // prompt tokens evaluated; -1: what the reuse leaves
    } cases[] = {
        {"the previous prompt, its output and new text: the whole context is reused but for the "
         "drawn token the state never held",
         "You may" + first + " and", -1},
        {"the same prompt again: its last token is evaluated again", "You may" + first + " and", 1},
        {"a prompt that differs after BOS: BOS alone is reused", "The Library", -1},
        {"BOS alone, equal to the context's first: evaluated again for fresh logits", "", 1},
        {"a prompt that differs from its first token on", "may You", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<int> held   = held_tokens();
        const std::vector<int> prompt = host_tokens(c.prompt);
        const size_t           reused = expected_reuse(held, prompt);
        const generation_outputs r    = run_verbose(greedy(c.prompt.c_str(), 16));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(evaluated_prompt_tokens(), c.evaluated >= 0 ? c.evaluated : (int)(prompt.size() - reused))
            << printed_;
        EXPECT_EQ(generated_ids(prompt.size()), direct.greedy(prompt, 16)) << "the tokens of a fresh decode";
        EXPECT_EQ(std::string(r.text), stream_text());
    }

    // The first case is the one that matters: the prompt repeats every token
    // the previous request left in the context, the last drawn one included.
    const std::vector<int> repeat = host_tokens("You may" + first + " and");
    ASSERT_GE(repeat.size(), first_context.size());
    EXPECT_TRUE(std::equal(first_context.begin(), first_context.end(), repeat.begin()))
        << "the repeated text no longer tokenizes to the context: choose another prompt";
}

TEST_F(GenerateReuse, KeptContextAcrossABudgetOfZero) {
    run(greedy("You may", 8));
    const std::vector<int> before = held_tokens();
    const generation_outputs r    = run(greedy("You may", 0));
    EXPECT_EQ(r.status, 1);
    // Nothing was evaluated: what stays is what was reused.
    EXPECT_EQ(driver::context_tokens, std::vector<int>(before.begin(), before.begin() + 2));

    DirectDecoder direct(host_test::tiny_model_path());
    run(greedy("You may", 8));
    EXPECT_EQ(generated_ids(3), direct.greedy({1, 395, 396}, 8));
}

class GenerateShift : public host_test::GenerateTest {};

TEST_F(GenerateShift, DropsTheMissingStretchFromTheCache) {
    const std::string path = host_test::tiny_model_path();
    ASSERT_TRUE(load(path, 512, 8, 512, /*context_shift*/ true));

    // A + B + C, then A + C + D: B (about 40 tokens) falls out, C (about 200)
    // is long enough to keep, D is new.
    const std::string a = "You may";
    std::string       b, c;
    for (int i = 0; i < 8; ++i) b += " the Library is free software";
    for (int i = 0; i < 25; ++i) c += " you can redistribute it and modify it";
    const std::string d = " under the terms of the GNU General Public License as published by the Free";

    // A segment's tokens as they follow A (alone, its first word would get
    // the marker of a text's start).
    auto segment = [&a](const std::string& text) {
        const std::vector<int> head = host_tokens(a);
        std::vector<int>       t    = host_tokens(a + text);
        EXPECT_TRUE(std::equal(head.begin(), head.end(), t.begin()));
        t.erase(t.begin(), t.begin() + (std::ptrdiff_t)head.size());
        return t;
    };
    const std::vector<int> ta = host_tokens(a), tb = segment(b), tc = segment(c), td = segment(d);
    std::vector<int>       t1 = ta, t2 = ta;
    t1.insert(t1.end(), tb.begin(), tb.end());
    t1.insert(t1.end(), tc.begin(), tc.end());
    t2.insert(t2.end(), tc.begin(), tc.end());
    t2.insert(t2.end(), td.begin(), td.end());
    ASSERT_EQ(host_tokens(a + b + c), t1) << "the segments must tokenize on their own";
    ASSERT_EQ(host_tokens(a + c + d), t2);
    // The shift needs c/40 + 200 = 212 new prompt tokens and a shared run above 156.
    ASSERT_GE(tc.size() + td.size(), 212u);
    ASSERT_GT(tc.size(), 156u);
    ASSERT_LE(t1.size() + 8, 512u);

    const generation_outputs r1 = run(greedy((a + b + c).c_str(), 8));
    ASSERT_EQ(r1.status, 1);
    const std::vector<int> gen1 = generated_ids(t1.size());
    EXPECT_EQ(printed_.find("[Context Shifting"), std::string::npos);

    const generation_outputs r2 = run_verbose(greedy((a + c + d).c_str(), 8));
    ASSERT_EQ(r2.status, 1);
    const std::string message = "\n[Context Shifting: Erased " + std::to_string(tb.size()) +
                                " tokens at position " + std::to_string(ta.size() + 1) + "]";
    EXPECT_NE(printed_.find(message), std::string::npos) << printed_;

    // After the shift the state holds A + C and the first request's output:
    // only D is evaluated (and whatever of it the output happened to repeat).
    std::vector<int> shifted = ta;
    shifted.insert(shifted.end(), tc.begin(), tc.end());
    shifted.insert(shifted.end(), gen1.begin(), gen1.end() - 1);
    const size_t reused = expected_reuse(shifted, t2);
    EXPECT_GE(reused, ta.size() + tc.size());
    EXPECT_EQ(evaluated_prompt_tokens(), (int)(t2.size() - reused)) << "the kept tokens are not evaluated again";
    EXPECT_EQ(std::vector<int>(driver::context_tokens.begin(), driver::context_tokens.begin() + (ptrdiff_t)t2.size()),
              t2);

    // The same cache operations by hand: the first request, the stretch
    // removed and the cells behind it moved down, then the rest decoded.
    DirectDecoder direct(path);
    ASSERT_TRUE(direct.ok());
    EXPECT_EQ(direct.greedy(t1, 8), gen1);
    const llama_pos keep = (llama_pos)ta.size(), found = (llama_pos)(ta.size() + tb.size());
    llama_kv_cache_seq_rm(direct.ctx(), 0, keep, found);
    llama_kv_cache_seq_shift(direct.ctx(), 0, found, -1, keep - found);
    llama_kv_cache_seq_rm(direct.ctx(), 0, (llama_pos)reused, -1);
    const std::vector<int> rest(t2.begin() + (ptrdiff_t)reused, t2.end());
    EXPECT_EQ(generated_ids(t2.size()), direct.greedy(rest, 8, (llama_pos)reused));
}

TEST_F(GenerateShift, OffByDefault) {
    ASSERT_TRUE(load(host_test::tiny_model_path()));
    std::string c;
    for (int i = 0; i < 25; ++i) c += " you can redistribute it and modify it";
    run(greedy(("You may the Library is free software" + c).c_str(), 4));
    run_verbose(greedy(("You may" + c + " under the terms").c_str(), 4));
    EXPECT_EQ(printed_.find("[Context Shifting"), std::string::npos);
    EXPECT_GT(evaluated_prompt_tokens(), 200) << "without the shift the rest is evaluated again";
}

} // namespace
