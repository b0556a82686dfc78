// Candidate samplers and token pickers: the cuts on a known distribution and
// their boundaries, the flags they set, penalties, guidance, log-softmax, the
// draw on the context's generator and both Mirostat variants.
#include "sampling.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

// A candidate list the test owns: ids 0 .. n-1 in the given order.
struct Candidates {
    std::vector<llama_token_data> data;
    llama_token_data_array        array;

    explicit Candidates(const std::vector<float>&       logits,
                        const std::vector<llama_token>& ids = {}) {
        for (size_t i = 0; i < logits.size(); ++i) {
            const llama_token id = ids.empty() ? (llama_token)i : ids[i];
            data.push_back({id, logits[i], 0.0f});
        }
        array = {data.data(), data.size(), false};
    }
    Candidates(const Candidates& other) : data(other.data), array(other.array) {
        array.data = data.data();
    }
    Candidates& operator=(const Candidates&) = delete;

    llama_token_data_array* operator->() { return &array; }
    llama_token_data_array* get() { return &array; }

    std::vector<llama_token> ids() const {
        std::vector<llama_token> out;
        for (size_t i = 0; i < array.size; ++i) out.push_back(array.data[i].id);
        return out;
    }
    float p_sum() const {
        float s = 0.0f;
        for (size_t i = 0; i < array.size; ++i) s += array.data[i].p;
        return s;
    }
};

std::vector<float> log_of(const std::vector<float>& probs) {
    std::vector<float> logits;
    for (float p : probs) logits.push_back(std::log(p));
    return logits;
}

// Probabilities 0.5, 0.3, 0.2 for ids 0, 1, 2, stored out of order.
Candidates half_tenths_fifth() {
    return Candidates(log_of({0.2f, 0.5f, 0.3f}), {2, 0, 1});
}

// A model record whose vocabulary has n entries (only its size is read here).
struct ModelOfSize {
    llama_model model;
    explicit ModelOfSize(size_t n) { model.vocab.id_to_token.resize(n); }
};

TEST(Softmax, SortsAndNormalises) {
    Candidates c({1.0f, 3.0f, 2.0f, -1.0f});
    llama_sample_softmax(nullptr, c.get());
    EXPECT_TRUE(c->sorted);
    EXPECT_EQ(c.ids(), (std::vector<llama_token>{1, 2, 0, 3}));

    double s = 0.0;
    for (int i = 0; i < 4; ++i) s += std::exp((double)c.data[i].logit - 3.0);
    for (int i = 0; i < 4; ++i) {
        const double expected = std::exp((double)c.data[i].logit - 3.0) / s;
        EXPECT_NEAR(c.data[i].p, expected, hostlm_test::sum_tolerance(1.0, FLT_EPSILON, 8.0));
    }
    EXPECT_NEAR(c.p_sum(), 1.0f, hostlm_test::sum_tolerance(4.0, FLT_EPSILON));
}

TEST(Softmax, TrustsTheSortedFlag) {
    // Marked sorted but not: no re-sort, and the first logit serves as the
    // maximum (its p is 1/s, the others exp(logit - first)/s).
    Candidates c({0.0f, 1.0f});
    c->sorted = true;
    llama_sample_softmax(nullptr, c.get());
    EXPECT_EQ(c.ids(), (std::vector<llama_token>{0, 1}));
    const float s = 1.0f + std::exp(1.0f);
    EXPECT_FLOAT_EQ(c.data[0].p, 1.0f / s);
    EXPECT_FLOAT_EQ(c.data[1].p, std::exp(1.0f) / s);
}

TEST(Softmax, WholeVocabularyOrders) {
    // Lists as long as a vocabulary take another sort than short ones: the
    // same orders, with ties, both signs of zero, -inf (rejected by a
    // grammar) and negative values.
    hostlm_test::Rng rng(321);
    SCOPED_TRACE(rng.seed_text());
    for (size_t n : {size_t(1023), size_t(1024), size_t(32000)}) {
        SCOPED_TRACE(n);
        std::vector<float> logits = rng.normal_vector(n, 0.0f, 4.0f);
        for (size_t i = 0; i < n; i += 7) logits[i] = (float)(int)logits[i]; // ties
        logits[1]                   = -0.0f;
        logits[2]                   = 0.0f;
        logits[3]                   = -INFINITY;
        logits[4]                   = -INFINITY;
        std::vector<float> expected = logits;
        std::sort(expected.begin(), expected.end(), std::greater<float>());

        Candidates soft(logits);
        llama_sample_softmax(nullptr, soft.get());
        Candidates all(logits);
        llama_sample_top_k(nullptr, all.get(), (int32_t)n, 1);
        for (size_t i = 0; i < n; ++i) {
            ASSERT_EQ(soft.data[i].logit, expected[i]) << i;
            ASSERT_EQ(all.data[i].logit, expected[i]) << i;
            ASSERT_EQ(logits[soft.data[i].id], soft.data[i].logit) << "records move whole";
        }
        EXPECT_NEAR(soft.p_sum(), 1.0f, hostlm_test::sum_tolerance((double)n, FLT_EPSILON));
        EXPECT_EQ(soft.data[n - 1].p, 0.0f);

        // Typical's positions ascend by score: |ln p + H|.
        Candidates typical(logits);
        llama_sample_typical(nullptr, typical.get(), 0.999f, 1);
        double entropy = 0.0;
        for (size_t i = 0; i < n; ++i) {
            if (soft.data[i].p > 0.0f) entropy -= soft.data[i].p * std::log(soft.data[i].p);
        }
        for (size_t i = 1; i < typical->size; ++i) {
            const float a = std::fabs(std::log(typical.data[i - 1].p) + (float)entropy);
            const float b = std::fabs(std::log(typical.data[i].p) + (float)entropy);
            ASSERT_LE(a, b + 1e-4f) << i;
        }
    }
}

TEST(SamplerDeathTest, SoftmaxOfAnEmptyList) {
    Candidates c({});
    EXPECT_DEATH(llama_sample_softmax(nullptr, c.get()),
                 hostlm_test::assert_regex("candidates->size > 0"));
}

enum class Cut { top_k, top_p, min_p, tail_free, typical };

void cut(Cut kind, llama_token_data_array* a, float param, size_t min_keep) {
    switch (kind) {
        case Cut::top_k: llama_sample_top_k(nullptr, a, (int32_t)param, min_keep); break;
        case Cut::top_p: llama_sample_top_p(nullptr, a, param, min_keep); break;
        case Cut::min_p: llama_sample_min_p(nullptr, a, param, min_keep); break;
        case Cut::tail_free: llama_sample_tail_free(nullptr, a, param, min_keep); break;
        case Cut::typical: llama_sample_typical(nullptr, a, param, min_keep); break;
    }
}

// Every cutting sampler on 0.5, 0.3, 0.2 (stored as ids 2, 0, 1).
TEST(CuttingSamplers, OnHalfThreeTenthsFifth) {
    struct Row {
        const char*              what;
        Cut                      kind;
        float                    param;
        size_t                   min_keep;
        std::vector<llama_token> ids; // kept, in list order
    };
    const std::vector<llama_token> unchanged = {2, 0, 1};
    const Row                      rows[]    = {
                                // top-p stops where the sum reaches p: 0.5 is reached by the first.
        {"top-p 0.5", Cut::top_p, 0.5f, 1, {0}},
        {"top-p 0.5, min_keep 2", Cut::top_p, 0.5f, 2, {0, 1}},
        {"top-p 0.1, min_keep 0", Cut::top_p, 0.1f, 0, {0}},
        {"top-p 1 is a no-op", Cut::top_p, 1.0f, 1, unchanged},
        // typical: scores 0.34, 0.17, 0.58; the sum must exceed p.
        {"typical 0.5", Cut::typical, 0.5f, 1, {1, 0}},
        {"typical 0.2", Cut::typical, 0.2f, 1, {1}},
        {"typical 0.2, min_keep 3", Cut::typical, 0.2f, 3, {1, 0, 2}},
        {"typical 1 is a no-op", Cut::typical, 1.0f, 1, unchanged},
        // tail-free: one second difference, normalised to 1.
        {"tail-free 0.95, min_keep 0 empties", Cut::tail_free, 0.95f, 0, {}},
        {"tail-free 0.95, min_keep 1 keeps all", Cut::tail_free, 0.95f, 1, {0, 1, 2}},
        {"tail-free 1 is a no-op", Cut::tail_free, 1.0f, 1, unchanged},
        // min-p: the threshold is p times 0.5.
        {"min-p 0.5", Cut::min_p, 0.5f, 1, {0, 1}},
        {"min-p 0.7", Cut::min_p, 0.7f, 1, {0}},
        {"min-p 0.7, min_keep 2", Cut::min_p, 0.7f, 2, {0, 1}},
        {"min-p 0 is a no-op", Cut::min_p, 0.0f, 1, unchanged},
        // top-k: at least min_keep, at most the list.
        {"top-k 2", Cut::top_k, 2, 1, {0, 1}},
        {"top-k 0, min_keep 1 keeps the best", Cut::top_k, 0, 1, {0}},
        {"top-k -3, min_keep 1 keeps the best", Cut::top_k, -3, 1, {0}},
        {"top-k 0, min_keep 0 empties", Cut::top_k, 0, 0, {}},
        {"top-k 1, min_keep 2", Cut::top_k, 1, 2, {0, 1}},
        {"top-k beyond the list sorts all", Cut::top_k, 10, 1, {0, 1, 2}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Candidates c = half_tenths_fifth();
        cut(row.kind, c.get(), row.param, row.min_keep);
        EXPECT_EQ(c.ids(), row.ids);
        if (row.ids == unchanged) {
            // Not even the probabilities were filled.
            EXPECT_FALSE(c->sorted);
            EXPECT_EQ(c.data[0].p, 0.0f);
        }
    }
}

TEST(CuttingSamplers, TopPReachingAndTypicalExceeding) {
    // Two equal logits: exactly 0.5 each. Reaching p = 0.5 is enough for
    // top-p; typical needs more than 0.5 and keeps both.
    Candidates top_p({0.0f, 0.0f});
    llama_sample_top_p(nullptr, top_p.get(), 0.5f, 1);
    EXPECT_EQ(top_p->size, 1u);

    Candidates typical({0.0f, 0.0f});
    llama_sample_typical(nullptr, typical.get(), 0.5f, 1);
    EXPECT_EQ(typical->size, 2u);
}

TEST(CuttingSamplers, MinPKeepsACandidateExactlyAtTheThreshold) {
    // p = 0.5, 0.5, 0.0...: with min-p 1 the threshold is 0.5 exactly.
    Candidates at({0.0f, 0.0f, -30.0f});
    llama_sample_min_p(nullptr, at.get(), 1.0f, 1);
    EXPECT_EQ(at->size, 2u);

    Candidates above({0.0f, 0.0f, -30.0f});
    llama_sample_min_p(nullptr, above.get(), std::nextafter(1.0f, 2.0f), 1);
    EXPECT_EQ(above->size, 1u);

    // One candidate stays one; an empty list stays empty without a softmax.
    Candidates one({3.0f});
    llama_sample_min_p(nullptr, one.get(), 0.9f, 0);
    EXPECT_EQ(one->size, 1u);
    Candidates none({});
    llama_sample_min_p(nullptr, none.get(), 0.9f, 0);
    EXPECT_EQ(none->size, 0u);
}

TEST(CuttingSamplers, TopKOnAListMarkedSortedOnlyTruncates) {
    Candidates c({1.0f, 5.0f, 3.0f});
    c->sorted = true; // a lie
    llama_sample_top_k(nullptr, c.get(), 2, 1);
    EXPECT_EQ(c.ids(), (std::vector<llama_token>{0, 1}));

    // A heap selection of the best k of a longer unsorted list, in order.
    hostlm_test::Rng rng(11);
    SCOPED_TRACE(rng.seed_text());
    std::vector<float> logits = rng.uniform_vector(200, -5.0f, 5.0f);
    Candidates         big(logits);
    llama_sample_top_k(nullptr, big.get(), 7, 1);
    std::vector<float> sorted = logits;
    std::sort(sorted.begin(), sorted.end(), std::greater<float>());
    ASSERT_EQ(big->size, 7u);
    for (size_t i = 0; i < 7; ++i) EXPECT_EQ(big.data[i].logit, sorted[i]);
}

TEST(CuttingSamplers, TailFree) {
    // A flat list: second differences all 0, so each of the n - 2 weighs
    // 1/4; the sum passes 0.6 at i = 2, which goes with all after it.
    Candidates flat(std::vector<float>(6, 0.0f));
    llama_sample_tail_free(nullptr, flat.get(), 0.6f, 1);
    EXPECT_EQ(flat->size, 2u);
    // The sum must pass z, not reach it: 0.5 exactly at i = 1 does not cut there.
    Candidates reaching(std::vector<float>(6, 0.0f));
    llama_sample_tail_free(nullptr, reaching.get(), 0.5f, 1);
    EXPECT_EQ(reaching->size, 2u);

    // 0.5, 0.25, 0.15, 0.1: second differences 0.15, 0.05 -> 0.75, 0.25.
    const std::vector<float> probs = {0.5f, 0.25f, 0.15f, 0.1f};
    Candidates               a(log_of(probs));
    llama_sample_tail_free(nullptr, a.get(), 0.5f, 0);
    EXPECT_EQ(a->size, 0u) << "passes at i = 0 with min_keep 0";
    Candidates b(log_of(probs));
    llama_sample_tail_free(nullptr, b.get(), 0.8f, 1);
    EXPECT_EQ(b->size, 1u) << "passes at i = 1";
    Candidates two(log_of({0.6f, 0.4f}));
    llama_sample_tail_free(nullptr, two.get(), 0.1f, 0);
    EXPECT_EQ(two->size, 2u) << "two candidates are left alone";
}

TEST(CuttingSamplers, TypicalOrderCarriesIntoTopP) {
    // Typical leaves 0.3, 0.5, 0.2 with sorted still set; top-p's softmax
    // keeps that order, so its cut at 0.5 keeps two, 0.3 first.
    Candidates c = half_tenths_fifth();
    llama_sample_typical(nullptr, c.get(), 0.99f, 1);
    EXPECT_EQ(c.ids(), (std::vector<llama_token>{1, 0, 2}));
    EXPECT_TRUE(c->sorted);
    llama_sample_top_p(nullptr, c.get(), 0.5f, 1);
    EXPECT_EQ(c.ids(), (std::vector<llama_token>{1, 0}));
}

TEST(Temperature, DividesLogitsUnderBothNames) {
    Candidates a({1.0f, -2.0f, 4.0f});
    a->sorted = true;
    llama_sample_temp(nullptr, a.get(), 0.5f);
    Candidates b({1.0f, -2.0f, 4.0f});
    llama_sample_temperature(nullptr, b.get(), 0.5f);
    const float expected[] = {2.0f, -4.0f, 8.0f};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(a.data[i].logit, expected[i]);
        EXPECT_EQ(b.data[i].logit, expected[i]);
    }
    EXPECT_TRUE(a->sorted) << "left as it was";
}

TEST(RepetitionPenalties, Table) {
    struct Row {
        const char* what;
        float       logit;
        int         count; // occurrences among the last tokens
        float       repeat, freq, present;
        float       expected;
    };
    const Row rows[] = {
        {"positive logit divided", 2.0f, 1, 2.0f, 0.0f, 0.0f, 1.0f},
        {"negative logit multiplied", -2.0f, 1, 2.0f, 0.0f, 0.0f, -4.0f},
        {"zero counts as non-positive", 0.0f, 1, 2.0f, 0.0f, 0.0f, 0.0f},
        // only a penalty of 0 tells the two sides apart: 0 x 0, not 0 x 1/0
        {"zero is multiplied, not divided", 0.0f, 1, 0.0f, 0.0f, 0.0f, 0.0f},
        {"penalty below 1 raises a positive logit", 2.0f, 1, 0.5f, 0.0f, 0.0f, 4.0f},
        {"frequency by count, presence once", 1.0f, 3, 1.0f, 0.5f, 0.25f, 1.0f - 1.5f - 0.25f},
        {"all three", 3.0f, 2, 1.5f, 0.25f, 1.0f, 3.0f * (1.0f / 1.5f) - 0.5f - 1.0f},
        {"absent token unchanged", 2.0f, 0, 2.0f, 1.0f, 1.0f, 2.0f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Candidates               c({row.logit, 7.0f}, {5, 6});
        std::vector<llama_token> last(row.count, 5);
        last.push_back(9); // another token, not a candidate
        llama_sample_repetition_penalties(nullptr, c.get(), last.data(), last.size(), row.repeat,
                                          row.freq, row.present);
        EXPECT_FLOAT_EQ(c.data[0].logit, row.expected);
        EXPECT_EQ(c.data[1].logit, 7.0f) << "id 6 is not among the last tokens";
    }
}

TEST(RepetitionPenalties, SortedFlag) {
    const llama_token last[] = {42};
    // Neutral penalties or no last tokens: nothing happens, sorted stays.
    Candidates neutral({1.0f});
    neutral->sorted = true;
    llama_sample_repetition_penalties(nullptr, neutral.get(), last, 1, 1.0f, 0.0f, 0.0f);
    EXPECT_TRUE(neutral->sorted);
    Candidates none({1.0f});
    none->sorted = true;
    llama_sample_repetition_penalties(nullptr, none.get(), last, 0, 2.0f, 1.0f, 1.0f);
    EXPECT_TRUE(none->sorted);
    // Any other penalty clears it, even when no candidate occurs.
    Candidates other({1.0f});
    other->sorted = true;
    llama_sample_repetition_penalties(nullptr, other.get(), last, 1, 1.1f, 0.0f, 0.0f);
    EXPECT_FALSE(other->sorted);
    EXPECT_EQ(other.data[0].logit, 1.0f);
}

TEST(LogSoftmax, ValuesAndUnderflow) {
    std::vector<float> v = {1.0f, 2.0f, 3.0f};
    log_softmax_in_place(v.data(), v.size());
    double s = 0.0;
    for (float x : v) s += std::exp((double)x);
    EXPECT_NEAR(s, 1.0, hostlm_test::sum_tolerance(3.0, FLT_EPSILON, 8.0));
    const double lse = std::log(std::exp(-2.0) + std::exp(-1.0) + 1.0);
    EXPECT_NEAR(v[2], -lse, hostlm_test::sum_tolerance(lse + 3.0, FLT_EPSILON, 8.0));

    // exp(-200) underflows: -inf, not -200 - log(s).
    std::vector<float> u = {0.0f, -200.0f};
    log_softmax_in_place(u.data(), u.size());
    EXPECT_EQ(u[0], 0.0f);
    EXPECT_TRUE(std::isinf(u[1]) && u[1] < 0.0f);

    float one = 5.0f;
    log_softmax_in_place(&one, 1);
    EXPECT_EQ(one, 0.0f);
}

TEST(Guidance, BlendsLogProbabilities) {
    ModelOfSize   m(3);
    llama_context ctx(m.model, 1);
    llama_context guidance(m.model, 1);
    guidance.logits = {0.5f, -1.0f, 2.0f};

    const std::vector<float> base_logits = {1.0f, 0.0f, -1.0f};
    Candidates               c(base_logits);
    const float              scale = 1.5f;
    llama_sample_classifier_free_guidance(&ctx, c.get(), &guidance, scale);

    auto log_softmax_ref = [](std::vector<double> x) {
        double m = x[0];
        for (double v : x) m = std::max(m, v);
        double s = 0.0;
        for (double v : x) s += std::exp(v - m);
        for (double& v : x) v = v - m - std::log(s);
        return x;
    };
    const auto base  = log_softmax_ref({1.0, 0.0, -1.0});
    const auto guide = log_softmax_ref({0.5, -1.0, 2.0});
    for (int i = 0; i < 3; ++i) {
        const double expected = (base[i] - guide[i]) * scale + guide[i];
        const double terms =
            (std::fabs(base[i]) + std::fabs(guide[i])) * scale + std::fabs(guide[i]) + 4.0;
        EXPECT_NEAR(c.data[i].logit, expected, hostlm_test::sum_tolerance(terms, FLT_EPSILON, 8.0));
        // The guidance context's logits now hold its log-probabilities.
        EXPECT_NEAR(guidance.logits[i], guide[i],
                    hostlm_test::sum_tolerance(4.0, FLT_EPSILON, 8.0));
    }
    EXPECT_FALSE(c->sorted);

    // A second call meets log-probabilities already: a no-op on them, up to rounding.
    Candidates again(base_logits);
    llama_sample_classifier_free_guidance(&ctx, again.get(), &guidance, scale);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(guidance.logits[i], guide[i],
                    hostlm_test::sum_tolerance(8.0, FLT_EPSILON, 8.0));
    }
}

TEST(Guidance, TwoUnderflowsBlendToNotANumber) {
    ModelOfSize   m(2);
    llama_context ctx(m.model, 1);
    llama_context guidance(m.model, 1);
    guidance.logits = {0.0f, -200.0f};
    Candidates c({0.0f, -200.0f});
    llama_sample_classifier_free_guidance(&ctx, c.get(), &guidance, 2.0f);
    EXPECT_TRUE(std::isnan(c.data[1].logit));
}

TEST(SamplerDeathTest, GuidancePreconditions) {
    ModelOfSize   m(2);
    llama_context ctx(m.model, 1);
    llama_context guidance(m.model, 1);
    guidance.logits = {0.0f, 0.0f};
    Candidates c({0.0f, 1.0f});
    EXPECT_DEATH(llama_sample_classifier_free_guidance(nullptr, c.get(), &guidance, 1.0f),
                 hostlm_test::assert_regex("ctx"));
    Candidates short_list({0.0f});
    EXPECT_DEATH(llama_sample_classifier_free_guidance(&ctx, short_list.get(), &guidance, 1.0f),
                 hostlm_test::assert_regex("n_vocab == (int)candidates->size"));
    c->sorted = true;
    EXPECT_DEATH(llama_sample_classifier_free_guidance(&ctx, c.get(), &guidance, 1.0f),
                 hostlm_test::assert_regex("!candidates->sorted"));
}

// ---------------------------------------------------------------------------
// Pickers

TEST(Greedy, FirstOfTheHighestLogits) {
    ModelOfSize   m(3);
    llama_context ctx(m.model, 1);
    Candidates    c({2.0f, 5.0f, 5.0f}, {10, 11, 12});
    EXPECT_EQ(llama_sample_token_greedy(&ctx, c.get()), 11);
    EXPECT_EQ(ctx.timings.n_sample, 1);
    // The list is left as it was.
    EXPECT_EQ(c.ids(), (std::vector<llama_token>{10, 11, 12}));
    EXPECT_FALSE(c->sorted);
    EXPECT_EQ(c.data[1].p, 0.0f);
    // Without a context too.
    EXPECT_EQ(llama_sample_token_greedy(nullptr, c.get()), 11);
}

// The uniform double of the standard discrete distribution: two outputs,
// the first the low half of a 64-bit fraction.
double next_uniform(std::mt19937& rng) {
    const double lo = (double)rng();
    const double hi = (double)rng();
    double       u  = (lo + hi * 4294967296.0) / 18446744073709551616.0;
    if (u >= 1.0) u = std::nextafter(1.0, 0.0);
    return u;
}

TEST(Draw, FollowsTheCumulativeWeights) {
    ModelOfSize   m(3);
    llama_context ctx(m.model, 1234);
    std::mt19937  mirror(1234);
    int           seen[3] = {0, 0, 0};
    for (int draw = 0; draw < 300; ++draw) {
        Candidates        c  = half_tenths_fifth();
        const llama_token id = llama_sample_token(&ctx, c.get());

        // Sorted 0.5, 0.3, 0.2: weights normalised in double and accumulated,
        // the last set to 1; the first not below u is drawn.
        const double u      = next_uniform(mirror);
        const double total  = (double)c.data[0].p + (double)c.data[1].p + (double)c.data[2].p;
        const double cum[3] = {c.data[0].p / total, c.data[0].p / total + c.data[1].p / total, 1.0};
        const llama_token expected = c.data[std::lower_bound(cum, cum + 3, u) - cum].id;
        ASSERT_EQ(id, expected) << "draw " << draw << ", u " << u;
        seen[id]++;
    }
    EXPECT_EQ(ctx.timings.n_sample, 300);
    EXPECT_TRUE(ctx.rng == mirror) << "two generator outputs per draw";
    EXPECT_GT(seen[0], seen[1]);
    EXPECT_GT(seen[1], seen[2]);
    EXPECT_GT(seen[2], 0);
}

TEST(Draw, OneCandidateDrawsNothing) {
    ModelOfSize        m(1);
    llama_context      ctx(m.model, 99);
    const std::mt19937 before = ctx.rng;
    Candidates         c({0.3f}, {7});
    EXPECT_EQ(llama_sample_token(&ctx, c.get()), 7);
    EXPECT_TRUE(ctx.rng == before);
    EXPECT_EQ(ctx.timings.n_sample, 1);
}

TEST(Draw, SameSeedSameTokens) {
    ModelOfSize      m(50);
    hostlm_test::Rng rng(5);
    SCOPED_TRACE(rng.seed_text());
    const std::vector<float> logits = rng.normal_vector(50);

    llama_context            a(m.model, 77), b(m.model, 77), other(m.model, 78);
    std::vector<llama_token> from_a, from_b, from_other;
    for (int i = 0; i < 40; ++i) {
        Candidates ca(logits), cb(logits), co(logits);
        from_a.push_back(llama_sample_token(&a, ca.get()));
        from_b.push_back(llama_sample_token(&b, cb.get()));
        from_other.push_back(llama_sample_token(&other, co.get()));
    }
    EXPECT_EQ(from_a, from_b);
    EXPECT_NE(from_a, from_other);
}

TEST(PickerDeathTest, DrawNeedsAContext) {
    Candidates c({0.0f, 1.0f});
    EXPECT_DEATH(llama_sample_token(nullptr, c.get()), hostlm_test::assert_regex("ctx"));
    float mu = 10.0f;
    EXPECT_DEATH(llama_sample_token_mirostat(nullptr, c.get(), 5.0f, 0.1f, 100, &mu),
                 hostlm_test::assert_regex("ctx"));
}

// Zipf probabilities with exponent 2 over n candidates.
std::vector<float> zipf2(int n) {
    std::vector<float> logits;
    for (int i = 0; i < n; ++i) logits.push_back(-2.0f * std::log((float)(i + 1)));
    return logits;
}

TEST(Mirostat, VersionOneCutsToTheEstimatedK) {
    // The exponent estimate is 2, so k = (2^mu / (1 - 1/N))^(1/2): with
    // N = 100 and mu = 6, k = 8.04 -> 8.
    ModelOfSize       m(100);
    llama_context     ctx(m.model, 3);
    Candidates        c(zipf2(100));
    float             mu = 6.0f;
    const llama_token id = llama_sample_token_mirostat(&ctx, c.get(), 3.0f, 0.1f, 100, &mu);
    ASSERT_EQ(c->size, 8u);
    EXPECT_NEAR(c.p_sum(), 1.0f, hostlm_test::sum_tolerance(8.0, FLT_EPSILON)) << "renormalised";
    EXPECT_LT(id, 8);
    float p_id = 0.0f;
    for (size_t i = 0; i < c->size; ++i) {
        if (c.data[i].id == id) p_id = c.data[i].p;
    }
    EXPECT_FLOAT_EQ(mu, 6.0f + 0.1f * (std::log2(p_id) + 3.0f));
    EXPECT_EQ(ctx.timings.n_sample, 1);
}

TEST(Mirostat, VersionOneWithMOneTakesTheBest) {
    // No terms: the estimate is not a number and k collapses to one.
    ModelOfSize   m(100);
    llama_context ctx(m.model, 3);
    Candidates    c(zipf2(100));
    float         mu = 6.0f;
    EXPECT_EQ(llama_sample_token_mirostat(&ctx, c.get(), 3.0f, 0.5f, 1, &mu), 0);
    EXPECT_EQ(c->size, 1u);
    EXPECT_FLOAT_EQ(mu, 6.0f + 0.5f * 3.0f);
}

TEST(Mirostat, VersionTwoBelowTheTopSurpriseKeepsTheTop) {
    // The best candidate's surprise is 1 bit; mu 0.5 keeps only it, and mu
    // rises by eta * (log2 1 + tau).
    ModelOfSize   m(3);
    llama_context ctx(m.model, 8);
    Candidates    c  = half_tenths_fifth();
    float         mu = 0.5f;
    EXPECT_EQ(llama_sample_token_mirostat_v2(&ctx, c.get(), 2.0f, 0.25f, &mu), 0);
    EXPECT_EQ(c->size, 1u);
    EXPECT_EQ(c.data[0].p, 1.0f);
    EXPECT_FLOAT_EQ(mu, 0.5f + 0.25f * 2.0f);
    EXPECT_EQ(ctx.timings.n_sample, 1);

    // mu 1.9 keeps 0.5 and 0.3 (surprises 1 and 1.74 bits, 0.2 has 2.32).
    Candidates two = half_tenths_fifth();
    float      mu2 = 1.9f;
    llama_sample_token_mirostat_v2(&ctx, two.get(), 2.0f, 0.25f, &mu2);
    EXPECT_EQ(two.ids(), (std::vector<llama_token>{0, 1}));
    EXPECT_NEAR(two.data[0].p, 0.5f / 0.8f, hostlm_test::sum_tolerance(2.0, FLT_EPSILON, 8.0));
}

TEST(PickerDeathTest, MirostatTwoNeedsAContextForItsDraw) {
    Candidates c  = half_tenths_fifth();
    float      mu = 10.0f;
    EXPECT_DEATH(llama_sample_token_mirostat_v2(nullptr, c.get(), 5.0f, 0.1f, &mu),
                 hostlm_test::assert_regex("ctx"));
}

} // namespace
