// The driver's sampling chain: its own samplers (top-a, repetition penalty
// over the recent-token window, temperature with the greedy case), the
// sampler order, the draw with the request's generator, the driver's own
// Mirostat pickers (their cut and mu's update), and mu carried across calls.
#include "host-fixture.h"

#include <cmath>

namespace {

using host_test::Capture;

std::vector<llama_token_data> candidates_of(const std::vector<float>& logits) {
    std::vector<llama_token_data> data;
    for (size_t i = 0; i < logits.size(); ++i) data.push_back({(int)i, logits[i], 0.0f});
    return data;
}

std::vector<float> logits_by_id(const llama_token_data_array& a, size_t n) {
    std::vector<float> out(n, NAN);
    for (size_t i = 0; i < a.size; ++i) out[(size_t)a.data[i].id] = a.data[i].logit;
    return out;
}

TEST(SamplingChain, RepetitionPenalty) {
    driver::recent_tokens = {0, 0, 3, 1, 3, 3};
    std::vector<llama_token_data> data = candidates_of({2.0f, -2.0f, 2.0f, -4.0f, 1.0f});
    llama_token_data_array        a    = {data.data(), data.size(), true};
    sample_rep_pen(512, 64, 2.0f, &a);
    EXPECT_FALSE(a.sorted);
    // 0 (the window's initial zeros count), 1 and 3 are recent; 3 only once.
    EXPECT_EQ(logits_by_id(a, 5), (std::vector<float>{1.0f, -4.0f, 2.0f, -8.0f, 1.0f}));

    // The window is the last min(n_ctx, size, range) entries: range 2 sees 3 and 3.
    data = candidates_of({2.0f, -2.0f, 2.0f, -4.0f, 1.0f});
    a    = {data.data(), data.size(), true};
    sample_rep_pen(512, 2, 0.5f, &a);
    EXPECT_EQ(logits_by_id(a, 5), (std::vector<float>{2.0f, -2.0f, 2.0f, -2.0f, 1.0f}))
        << "a penalty below 1 lifts a negative logit";

    // A zero logit is non-positive: multiplied by the penalty. Only a
    // penalty of 0 tells the sides apart: 0 x 0, not 0 x 1/0.
    data = candidates_of({0.0f, -2.0f, 5.0f});
    a    = {data.data(), data.size(), true};
    sample_rep_pen(512, 64, 0.0f, &a);
    EXPECT_EQ(logits_by_id(a, 3), (std::vector<float>{0.0f, 0.0f, 5.0f}));

    data = candidates_of({2.0f, -2.0f});
    a    = {data.data(), data.size(), true};
    sample_rep_pen(512, 64, 1.0f, &a);
    EXPECT_TRUE(a.sorted) << "a penalty of exactly 1 changes nothing";
    sample_rep_pen(0, 64, 2.0f, &a);
    EXPECT_EQ(logits_by_id(a, 2), (std::vector<float>{2.0f, -2.0f})) << "an empty window";
}

TEST(SamplingChain, TopA) {
    // Probabilities 0.5, 0.25, 0.125, 0.125: a = 1 gives threshold 0.25, which stays.
    std::vector<llama_token_data> data =
        candidates_of({logf(0.5f), logf(0.25f), logf(0.125f), logf(0.125f)});
    llama_token_data_array a = {data.data(), data.size(), false};
    sample_top_a(&a, 1.0f, 1);
    EXPECT_EQ(a.size, 2u);
    sample_top_a(&a, 0.0f, 1);
    EXPECT_EQ(a.size, 2u) << "a <= 0 changes nothing";
    sample_top_a(&a, 100.0f, 2);
    EXPECT_EQ(a.size, 2u) << "min_keep holds";
    sample_top_a(&a, 100.0f, 0);
    EXPECT_EQ(a.size, 0u) << "without min_keep a threshold above p0 empties the list";
}

TEST(SamplingChain, GreedyTemperatureAndOrder) {
    std::mt19937       rng(3);
    std::vector<float> row = {0.5f, 3.0f, 1.0f, 2.9f};
    const std::vector<samplers> only_temp = {SAMPLER_TEMP};
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(SampleLogits(row.data(), 512, 4, 64, 1.0f, 0, 0, 1, 0, 1, 1, 0.0f, rng, 0, 5, 0.1f,
                               only_temp, nullptr),
                  1)
            << "temperature 0 always takes the best";
        EXPECT_EQ(SampleLogits(row.data(), 512, 4, 64, 1.0f, 0, 0, 1, 0, 1, 1, -1.0f, rng, 0, 5, 0.1f,
                               only_temp, nullptr),
                  1);
    }
    std::vector<llama_token_data> data = candidates_of(row);
    llama_token_data_array        a    = {data.data(), data.size(), false};
    sample_temperature(&a, 0.0f);
    EXPECT_EQ(a.size, 1u);

    // An unknown code is reported and skipped; top-k 1 twice is still top-k 1.
    Capture cap;
    const int id = SampleLogits(row.data(), 512, 4, 64, 1.0f, 1, 0, 1, 0, 1, 1, 1.0f, rng, 0, 5, 0.1f,
                                {(samplers)9, SAMPLER_TOP_K, SAMPLER_TOP_K}, nullptr);
    cap.finish();
    EXPECT_EQ(id, 1);
    EXPECT_EQ(cap.out(), "\nSampleLogits: Unknown Sampler : 9");
}

TEST(SamplingChain, DrawAndTopPicks) {
    driver::debug_mode = 1;
    // Sorted probabilities 0.4, 0.3, 0.2, 0.1 on ids 3, 1, 0, 2.
    const std::vector<float> logits = {logf(0.2f), logf(0.3f), logf(0.1f), logf(0.4f)};
    bool                     seen   = false;
    for (uint32_t seed = 0; seed < 200 && !seen; ++seed) {
        std::vector<llama_token_data> data = candidates_of(logits);
        llama_token_data_array        a    = {data.data(), data.size(), false};
        std::mt19937                  rng(seed);
        if (sample_token(&a, rng) != 0) continue;
        seen = true; // drawn at sorted position 2: it comes first, then positions 0, 1 and 3
        ASSERT_EQ(driver::top_picks.size(), 4u);
        EXPECT_EQ(driver::top_picks[0].id, 0);
        EXPECT_EQ(driver::top_picks[1].id, 3);
        EXPECT_EQ(driver::top_picks[2].id, 1);
        EXPECT_EQ(driver::top_picks[3].id, 2);
    }
    EXPECT_TRUE(seen);
    driver::debug_mode = 0;

    // The same seed draws the same ids.
    std::vector<int> first, second;
    for (std::vector<int>* out : {&first, &second}) {
        std::mt19937 rng(77);
        for (int i = 0; i < 16; ++i) {
            std::vector<llama_token_data> data = candidates_of(logits);
            llama_token_data_array        a    = {data.data(), data.size(), false};
            out->push_back(sample_token(&a, rng));
        }
    }
    EXPECT_EQ(first, second);
    EXPECT_TRUE(driver::top_picks.empty()) << "filled in debug mode only";

    // Every candidate refused (no distribution): the first one, not a crash.
    const float                   inf  = INFINITY;
    std::vector<llama_token_data> data = candidates_of({-inf, -inf, -inf});
    llama_token_data_array        a    = {data.data(), data.size(), false};
    std::mt19937                  rng(1);
    EXPECT_EQ(sample_token(&a, rng), a.data[0].id);
}

float p_of_id(const llama_token_data_array& a, int id) {
    for (size_t i = 0; i < a.size; ++i) {
        if (a.data[i].id == id) return a.data[i].p;
    }
    return NAN;
}

// Mirostat 1 estimates the Zipf exponent s from the first m - 1 ratios of
// neighbouring probabilities and keeps k = (e 2^mu / (1 - N^-e))^(1/s)
// candidates, e = s - 1. The head 0, -1, -4, -7 (then a Zipf tail of
// exponent 2) gives another s, and so another k, for every m.
TEST(SamplingChain, DriverMirostatOneCutsToTheEstimatedK) {
    std::vector<float> logits = {0.0f, -1.0f, -4.0f, -7.0f};
    for (int i = 4; i < 100; ++i) logits.push_back(-7.0f - 2.0f * logf((float)(i + 1) / 4.0f));
    const struct {
        int         m;
        size_t      k;
        const char* what;
    } rows[] = {
        {2, 29, "one ratio: s = 1.44"},
        {3, 8, "two ratios"},
        {4, 5, "three ratios"},
        {100, 6, "the driver's m: 99 ratios"},
        {1, 1, "no ratio: no estimate, the best alone"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<llama_token_data> data = candidates_of(logits);
        llama_token_data_array        a    = {data.data(), data.size(), false};
        std::mt19937                  rng(9);
        float                         mu = 8.0f;
        const int id = sample_token_mirostat(100, &a, rng, 3.0f, 0.25f, row.m, &mu);
        EXPECT_EQ(a.size, row.k);
        EXPECT_LT(id, (int)row.k) << "drawn from the kept head";
        // mu moves against the surprise of the draw, by its renormalised p
        EXPECT_FLOAT_EQ(mu, 8.0f - 0.25f * (-log2f(p_of_id(a, id)) - 3.0f));
    }
}

TEST(SamplingChain, DriverMirostatTwo) {
    // Probabilities 0.5, 0.3, 0.2: surprises 1, 1.74 and 2.32 bits.
    const std::vector<float> logits = {logf(0.5f), logf(0.3f), logf(0.2f)};
    std::mt19937             rng(4);

    // mu 0.5 is below the best's surprise: it alone stays, with p 1, and mu
    // rises by eta x tau.
    std::vector<llama_token_data> data = candidates_of(logits);
    llama_token_data_array        a    = {data.data(), data.size(), false};
    float                         mu   = 0.5f;
    EXPECT_EQ(sample_token_mirostat_v2(&a, rng, 2.0f, 0.25f, &mu), 0);
    EXPECT_EQ(a.size, 1u);
    EXPECT_EQ(mu, 0.5f + 0.25f * 2.0f);

    // mu 1.9 keeps 0.5 and 0.3; a draw whose surprise exceeds tau lowers mu.
    for (int i = 0; i < 8; ++i) {
        data            = candidates_of(logits);
        a               = {data.data(), data.size(), false};
        mu              = 1.9f;
        const int   id  = sample_token_mirostat_v2(&a, rng, 0.5f, 0.25f, &mu);
        const float p   = p_of_id(a, id);
        EXPECT_EQ(a.size, 2u);
        EXPECT_FLOAT_EQ(mu, 1.9f - 0.25f * (-log2f(p) - 0.5f));
        EXPECT_LT(mu, 1.9f) << "renormalised p 0.625 or 0.375: more than half a bit";
    }
}

TEST(SamplingChain, MirostatMuCarriesOver) {
    std::mt19937             rng(5);
    const std::vector<float> row = {1.0f, 2.0f, 3.0f, 0.5f, 0.1f, 2.5f};
    SampleLogits(row.data(), 512, 6, 64, 1.0f, 40, 0, 1, 0, 1, 1, 1.0f, rng, 2, 5.0f, 0.1f, {},
                 nullptr);
    const float mu = driver::mirostat_mu;
    EXPECT_TRUE(std::isfinite(mu));
    EXPECT_NE(mu, 10.0f) << "started at 2 x tau, then moved by the draw";
    // Another tau does not restart it; eta 0 leaves it where it was.
    SampleLogits(row.data(), 512, 6, 64, 1.0f, 40, 0, 1, 0, 1, 1, 1.0f, rng, 1, 1.0f, 0.0f, {},
                 nullptr);
    EXPECT_EQ(driver::mirostat_mu, mu);
    // Mirostat 1 after a greedy temperature sees one candidate: still a defined draw.
    EXPECT_EQ(SampleLogits(row.data(), 512, 6, 64, 1.0f, 40, 0, 1, 0, 1, 1, 0.0f, rng, 1, 5.0f, 0.1f,
                           {}, nullptr),
              2);
}

} // namespace
