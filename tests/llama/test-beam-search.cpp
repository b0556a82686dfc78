// Beam search over a toy causal model: one beam is greedy decoding, wider
// beams find a more probable text than greedy, what the callback sees at
// each step, ended beams, and the search without steps.
#include "sampling.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

namespace {

using History = std::vector<llama_token>;
using Model   = std::function<std::vector<float>(const History&)>;

// A causal model behind the decoding interface: the logits after a decode
// are a function of the whole history up to the last token decoded, so a
// beam decoded at the wrong position reads the wrong logits.
class ToyDecoder : public llama_beam_decoder {
public:
    ToyDecoder(int32_t n_vocab, Model model, History prompt)
        : n_vocab_(n_vocab), model_(std::move(model)), history(std::move(prompt)) {
        current_ = model_(history); // the caller decoded the prompt
    }

    void decode(llama_token* tokens, int32_t n_tokens, int32_t pos) override {
        EXPECT_GE(pos, 0);
        EXPECT_LE((size_t)pos, history.size()) << "decodes continue the committed text";
        history.resize((size_t)pos);
        history.insert(history.end(), tokens, tokens + n_tokens);
        current_ = model_(history);
        n_decodes++;
    }
    const float* logits() override { return current_.data(); }
    int32_t      n_vocab() override { return n_vocab_; }

private:
    int32_t n_vocab_;
    Model   model_;

public:
    History history; // the tokens decoded so far, prompt first
    int     n_decodes = 0;

private:
    std::vector<float> current_;
};

// Seeded noise as a function of the history.
Model random_model(int32_t n_vocab, uint32_t seed) {
    return [n_vocab, seed](const History& history) {
        std::seed_seq         seq(history.begin(), history.end());
        std::vector<uint32_t> mixed(1);
        seq.generate(mixed.begin(), mixed.end());
        std::mt19937                    rng(mixed[0] ^ seed);
        std::normal_distribution<float> normal(0.0f, 2.0f);
        std::vector<float>              logits(n_vocab);
        for (float& l : logits) l = normal(rng);
        return logits;
    };
}

// What the callback saw, call by call.
struct Call {
    std::vector<History> beams;
    std::vector<float>   p;
    size_t               common_prefix_length;
    bool                 last_call;
};

struct Recorder {
    std::vector<Call> calls;
    History           committed; // the common prefixes, in order
    // Runs on the views before they are copied back.
    std::function<void(llama_beams_state&)> edit;

    static void callback(void* data, llama_beams_state state) {
        auto* self = static_cast<Recorder*>(data);
        Call  call{{}, {}, state.common_prefix_length, state.last_call};
        for (size_t i = 0; i < state.n_beams; ++i) {
            const llama_beam_view& v = state.beam_views[i];
            call.beams.emplace_back(v.tokens, v.tokens + v.n_tokens);
            call.p.push_back(v.p);
        }
        if (state.n_beams > 0) {
            const llama_beam_view& first = state.beam_views[0];
            self->committed.insert(self->committed.end(), first.tokens,
                                   first.tokens + state.common_prefix_length);
        }
        self->calls.push_back(call);
        if (self->edit) self->edit(state);
    }
};

History greedy(int32_t n_vocab, const Model& model, History history, int n) {
    History out;
    for (int i = 0; i < n; ++i) {
        const std::vector<float> logits = model(history);
        const llama_token        best =
            (llama_token)(std::max_element(logits.begin(), logits.begin() + n_vocab) -
                          logits.begin());
        out.push_back(best);
        history.push_back(best);
    }
    return out;
}

TEST(BeamSearch, OneBeamIsGreedyDecoding) {
    const int32_t n_vocab = 50;
    const History prompt  = {3, 1, 4};
    for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("model seed " + std::to_string(seed));
        const Model model = random_model(n_vocab, seed);
        ToyDecoder  decoder(n_vocab, model, prompt);
        Recorder    rec;

        llama_model   m;
        llama_context ctx(m, 0);
        llama_beam_search_run(&ctx, decoder, &Recorder::callback, &rec, 1, (int32_t)prompt.size(),
                              12);

        EXPECT_EQ(rec.committed, greedy(n_vocab, model, prompt, 12));
        // Each step reports the one beam; its token is the common prefix.
        ASSERT_EQ(rec.calls.size(), 13u);
        for (size_t i = 0; i < rec.calls.size(); ++i) {
            EXPECT_EQ(rec.calls[i].beams.size(), 1u);
            EXPECT_EQ(rec.calls[i].common_prefix_length, i == 0 ? 0u : 1u);
            EXPECT_EQ(rec.calls[i].last_call, i + 1 == rec.calls.size());
        }
        // The commits were decoded once each, after the prompt.
        History expected_history = prompt;
        expected_history.insert(expected_history.end(), rec.committed.begin(),
                                rec.committed.end() - 1);
        EXPECT_EQ(decoder.history, expected_history);
        EXPECT_EQ(ctx.timings.n_sample, 1) << "one count per search";
    }
}

// After the prompt: A 0.5, B 0.4; after A everything is flat; after B, C is
// likely. Greedy takes A then the first of a flat row (0.5 * 0.25); two
// beams find B C (0.4 * 0.9).
std::vector<float> logs(std::vector<float> probs) {
    for (float& p : probs) p = std::log(p);
    return probs;
}

const llama_token A = 0, B = 1, C = 2, D = 3;

Model detour_model(size_t prompt_size) {
    return [prompt_size](const History& h) {
        const History rest(h.begin() + (ptrdiff_t)prompt_size, h.end());
        if (rest.empty()) return logs({0.5f, 0.4f, 0.05f, 0.05f});
        if (rest.back() == B) return logs({0.04f, 0.03f, 0.9f, 0.03f});
        return logs({0.25f, 0.25f, 0.25f, 0.25f});
    };
}

TEST(BeamSearch, TwoBeamsFindTheMoreProbableText) {
    const History prompt = {7};
    const Model   model  = detour_model(prompt.size());
    EXPECT_EQ(greedy(4, model, prompt, 2), (History{A, A}));

    ToyDecoder decoder(4, model, prompt);
    Recorder   rec;
    llama_beam_search_run(nullptr, decoder, &Recorder::callback, &rec, 2, 1, 2);
    EXPECT_EQ(rec.committed, (History{B, C}));

    ASSERT_EQ(rec.calls.size(), 3u);
    // First step: one beam, no tokens.
    EXPECT_EQ(rec.calls[0].beams, (std::vector<History>{{}}));
    EXPECT_EQ(rec.calls[0].p, (std::vector<float>{1.0f}));
    EXPECT_EQ(rec.calls[0].common_prefix_length, 0u);
    // Second: two beams of one token each, renormalised, no common prefix.
    std::vector<History> second = rec.calls[1].beams;
    std::sort(second.begin(), second.end());
    EXPECT_EQ(second, (std::vector<History>{{A}, {B}}));
    EXPECT_NEAR(rec.calls[1].p[0] + rec.calls[1].p[1], 1.0f, 4 * FLT_EPSILON);
    EXPECT_EQ(rec.calls[1].common_prefix_length, 0u);
    // The last call: the best beam alone, its tokens the common prefix.
    EXPECT_TRUE(rec.calls[2].last_call);
    EXPECT_EQ(rec.calls[2].beams, (std::vector<History>{{B, C}}));
    EXPECT_EQ(rec.calls[2].common_prefix_length, 2u);
    // Each beam was decoded at the same position after the prompt, and
    // nothing after the last step.
    ASSERT_EQ(decoder.history.size(), 2u);
    EXPECT_EQ(decoder.history[0], 7);
    EXPECT_EQ(decoder.n_decodes, 2);
}

TEST(BeamSearch, CommonPrefixIsCommittedOnce) {
    // Every beam goes through B first when B is all but certain at the
    // start: the next call has B as common prefix of both beams.
    const History prompt = {7};
    const Model   model  = [](const History& h) {
        if (h.size() == 1) return logs({0.001f, 0.997f, 0.001f, 0.001f});
        return logs({0.4f, 0.3f, 0.2f, 0.1f});
    };
    ToyDecoder decoder(4, model, prompt);
    Recorder   rec;
    llama_beam_search_run(nullptr, decoder, &Recorder::callback, &rec, 2, 1, 3);
    ASSERT_GE(rec.calls.size(), 3u);
    EXPECT_EQ(rec.calls[2].common_prefix_length, 1u);
    for (const History& beam : rec.calls[2].beams) {
        ASSERT_EQ(beam.size(), 2u);
        EXPECT_EQ(beam[0], B);
    }
    EXPECT_EQ(rec.committed.front(), B);
    EXPECT_EQ(decoder.history[1], B) << "committed at the first position after the prompt";
}

// The callback ends every beam whose last token is D.
void end_at_d(llama_beams_state& state) {
    for (size_t i = 0; i < state.n_beams; ++i) {
        llama_beam_view& v = state.beam_views[i];
        if (v.n_tokens > 0 && v.tokens[v.n_tokens - 1] == D) v.eob = true;
    }
}

TEST(BeamSearch, AnEndedTopBeamStopsTheSearch) {
    // D is likely at the start: the beam ended at the second step stays on
    // top after that step, so the search collapses to it at once, however
    // many steps were allowed.
    const Model model = [](const History&) { return logs({0.2f, 0.1f, 0.1f, 0.6f}); };
    ToyDecoder  decoder(4, model, {7});
    Recorder    rec;
    rec.edit = end_at_d;
    llama_beam_search_run(nullptr, decoder, &Recorder::callback, &rec, 2, 1, 50);

    ASSERT_EQ(rec.calls.size(), 3u);
    EXPECT_TRUE(rec.calls[2].last_call);
    EXPECT_EQ(rec.calls[2].beams, (std::vector<History>{{D}}));
    EXPECT_EQ(rec.calls[2].common_prefix_length, 1u);
    EXPECT_EQ(rec.committed, (History{D}));
}

TEST(BeamSearch, AnEndedBeamCompetesInLaterSteps) {
    // D ends a beam at 0.3 of the start; A B A B ... is more probable, so the
    // ended beam stays second, carried unextended, until the steps run out.
    const Model model = [](const History& h) {
        if (h.size() == 1) return logs({0.6f, 0.05f, 0.05f, 0.3f});
        if (h.back() == A) return logs({0.01f, 0.97f, 0.01f, 0.01f});
        return logs({0.97f, 0.01f, 0.01f, 0.01f});
    };
    ToyDecoder decoder(4, model, {7});
    Recorder   rec;
    rec.edit = end_at_d;
    llama_beam_search_run(nullptr, decoder, &Recorder::callback, &rec, 2, 1, 5);

    ASSERT_EQ(rec.calls.size(), 6u);
    for (size_t i = 2; i < 5; ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        const auto& beams = rec.calls[i].beams;
        EXPECT_NE(std::find(beams.begin(), beams.end(), History{D}), beams.end());
    }
    EXPECT_EQ(rec.calls[5].beams, (std::vector<History>{{A, B, A, B, A}}));
    EXPECT_EQ(rec.committed, (History{A, B, A, B, A}));
}

TEST(BeamSearch, NoStepsStillMakesTheLastCall) {
    ToyDecoder decoder(4, random_model(4, 9), {1});
    Recorder   rec;
    llama_beam_search_run(nullptr, decoder, &Recorder::callback, &rec, 3, 1, 0);
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_TRUE(rec.calls[0].last_call);
    EXPECT_EQ(rec.calls[0].beams, (std::vector<History>{{}}));
    EXPECT_EQ(rec.calls[0].p, (std::vector<float>{1.0f}));
    EXPECT_EQ(decoder.n_decodes, 0);
}

TEST(BeamSearch, BeamCountIsClampedToTheVocabulary) {
    // More beams than tokens, or none: the search runs with 1 ... n_vocab.
    for (size_t n_beams : {size_t(0), size_t(9)}) {
        SCOPED_TRACE(n_beams);
        ToyDecoder decoder(3, random_model(3, 4), {1});
        Recorder   rec;
        llama_beam_search_run(nullptr, decoder, &Recorder::callback, &rec, n_beams, 1, 3);
        ASSERT_EQ(rec.calls.size(), 4u);
        EXPECT_EQ(rec.calls[1].beams.size(), n_beams == 0 ? 1u : 3u);
        EXPECT_EQ(rec.committed.size(), 3u);
    }
}

} // namespace
