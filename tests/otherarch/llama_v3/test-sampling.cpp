// The legacy LLaMA samplers, one table per behaviour with a column per
// generation (v3, v2): softmax, the cuts and their boundaries, temperature,
// the penalties, the pickers on empty and one-candidate lists, Mirostat 2,
// the timing rule of each generation's policy on a counting clock, the v3
// guidance against a log-softmax computed here, and greedy and seeded loops
// on the trained model.
#include "v3-fixture.h"

#include "otherarch/llama_v2/v2-fixture.h"

#include "llama/sampling-core.h"

#include <cfloat>
#include <cmath>
#include <iterator>
#include <string>
#include <vector>

using hostlm_test::TempDir;

namespace {

// A test-owned candidate list, copied into a generation's own records for
// each call and back.
struct Cand {
    int32_t id;
    float   logit, p;
};
struct List {
    std::vector<Cand> c;
    bool              sorted = false;

    std::vector<int32_t> ids() const {
        std::vector<int32_t> out;
        for (const Cand& x : c) out.push_back(x.id);
        return out;
    }
};

// ids 0 .. n-1 with these logits.
List list_of(const std::vector<float>& logits) {
    List l;
    for (size_t i = 0; i < logits.size(); ++i) l.c.push_back({(int32_t)i, logits[i], 0.0f});
    return l;
}
List probabilities(const std::vector<float>& probs) {
    std::vector<float> logits;
    for (float p : probs) logits.push_back(std::log(p));
    return list_of(logits);
}

// An empty list has no records at all: data is null, so a read faults.
template <class Data, class Array, class F> auto through(List& l, F f) {
    std::vector<Data> d;
    for (const Cand& x : l.c) d.push_back({x.id, x.logit, x.p});
    Array a{d.empty() ? nullptr : d.data(), d.size(), l.sorted};
    auto  result = f(&a);
    l.c.clear();
    for (size_t i = 0; i < a.size; ++i) l.c.push_back({a.data[i].id, a.data[i].logit, a.data[i].p});
    l.sorted = a.sorted;
    return result;
}

// One generation's samplers over List; ctx is that generation's context
// (null where a sampler takes none).
struct Column {
    const char* name;
    void (*softmax)(void* ctx, List&);
    void (*top_k)(List&, int k, size_t min_keep);
    void (*top_p)(void* ctx, List&, float p, size_t min_keep);
    void (*tail_free)(List&, float z, size_t min_keep);
    void (*typical)(List&, float p, size_t min_keep);
    void (*temperature)(List&, float temp);
    void (*repetition)(List&, const std::vector<int32_t>& last, float penalty);
    void (*frequency_presence)(List&, const std::vector<int32_t>& last, float freq, float presence);
    int32_t (*greedy)(void* ctx, List&);
    int32_t (*draw)(void* ctx, List&);
    int32_t (*mirostat)(void* ctx, List&, float tau, float eta, int m, float* mu);
    int32_t (*mirostat_v2)(void* ctx, List&, float tau, float eta, float* mu);
};

// The column of generation G (v3, v2): every entry calls llama_G_sample_*.
#define SAMPLER_COLUMN(G)                                                                          \
    Column {                                                                                       \
        #G,                                                                                        \
        [](void* ctx, List& l) {                                                                   \
            through<llama_##G##_token_data, llama_##G##_token_data_array>(l, [&](auto* a) {        \
                llama_##G##_sample_softmax((llama_##G##_context*)ctx, a);                          \
                return 0;                                                                          \
            });                                                                                    \
        },                                                                                         \
        [](List& l, int k, size_t min_keep) {                                                      \
            through<llama_##G##_token_data, llama_##G##_token_data_array>(l, [&](auto* a) {        \
                llama_##G##_sample_top_k(nullptr, a, k, min_keep);                                 \
                return 0;                                                                          \
            });                                                                                    \
        },                                                                                         \
        [](void* ctx, List& l, float p, size_t min_keep) {                                         \
            through<llama_##G##_token_data, llama_##G##_token_data_array>(l, [&](auto* a) {        \
                llama_##G##_sample_top_p((llama_##G##_context*)ctx, a, p, min_keep);               \
                return 0;                                                                          \
            });                                                                                    \
        },                                                                                         \
        [](List& l, float z, size_t min_keep) {                                                    \
            through<llama_##G##_token_data, llama_##G##_token_data_array>(l, [&](auto* a) {        \
                llama_##G##_sample_tail_free(nullptr, a, z, min_keep);                             \
                return 0;                                                                          \
            });                                                                                    \
        },                                                                                         \
        [](List& l, float p, size_t min_keep) {                                                    \
            through<llama_##G##_token_data, llama_##G##_token_data_array>(l, [&](auto* a) {        \
                llama_##G##_sample_typical(nullptr, a, p, min_keep);                               \
                return 0;                                                                          \
            });                                                                                    \
        },                                                                                         \
        [](List& l, float temp) {                                                                  \
            through<llama_##G##_token_data, llama_##G##_token_data_array>(l, [&](auto* a) {        \
                llama_##G##_sample_temperature(nullptr, a, temp);                                  \
                return 0;                                                                          \
            });                                                                                    \
        },                                                                                         \
        [](List& l, const std::vector<int32_t>& last, float penalty) {                             \
            through<llama_##G##_token_data, llama_##G##_token_data_array>(l, [&](auto* a) {        \
                llama_##G##_sample_repetition_penalty(nullptr, a, last.data(), last.size(),        \
                                                      penalty);                                    \
                return 0;                                                                          \
            });                                                                                    \
        },                                                                                         \
        [](List& l, const std::vector<int32_t>& last, float freq, float presence) {                \
            through<llama_##G##_token_data, llama_##G##_token_data_array>(l, [&](auto* a) {        \
                llama_##G##_sample_frequency_and_presence_penalties(nullptr, a, last.data(),       \
                                                                    last.size(), freq, presence);  \
                return 0;                                                                          \
            });                                                                                    \
        },                                                                                         \
        [](void* ctx, List& l) {                                                                   \
            return through<llama_##G##_token_data, llama_##G##_token_data_array>(l, [&](auto* a) { \
                return llama_##G##_sample_token_greedy((llama_##G##_context*)ctx, a);              \
            });                                                                                    \
        },                                                                                         \
        [](void* ctx, List& l) {                                                                   \
            return through<llama_##G##_token_data, llama_##G##_token_data_array>(l, [&](auto* a) { \
                return llama_##G##_sample_token((llama_##G##_context*)ctx, a);                     \
            });                                                                                    \
        },                                                                                         \
        [](void* ctx, List& l, float tau, float eta, int m, float* mu) {                           \
            return through<llama_##G##_token_data, llama_##G##_token_data_array>(l, [&](auto* a) { \
                return llama_##G##_sample_token_mirostat((llama_##G##_context*)ctx, a, tau, eta,   \
                                                         m, mu);                                   \
            });                                                                                    \
        },                                                                                         \
        [](void* ctx, List& l, float tau, float eta, float* mu) {                                  \
            return through<llama_##G##_token_data, llama_##G##_token_data_array>(l, [&](auto* a) { \
                return llama_##G##_sample_token_mirostat_v2((llama_##G##_context*)ctx, a, tau,     \
                                                            eta, mu);                              \
            });                                                                                    \
        },                                                                                         \
    }

const Column kV3 = SAMPLER_COLUMN(v3);
const Column kV2 = SAMPLER_COLUMN(v2);

// The columns in the order of the tables' expectations.
const Column* const kColumns[] = {&kV3, &kV2};
constexpr size_t    kV3Column  = 0;

// A "ggjt" v2 file of a small seeded model.
mkmodel::LlamaFileSpec v2_spec() {
    mkmodel::LlamaFileSpec spec;
    spec.format = 4;
    return spec;
}

// A context of each generation over a small seeded model, for the samplers
// that count or draw.
struct Contexts {
    TempDir             dir;
    v3_test::ContextPtr v3 = v3_test::init(v3_test::write_file(dir, {}), v3_test::small_params());
    v2_test::ContextPtr v2 = v2_test::init(v2_test::write_file(dir, v2_spec(), "v2.bin"), v2_test::small_params());

    void*    of(size_t column) const { return column == kV3Column ? (void*)v3.get() : (void*)v2.get(); }
    int32_t* n_sample(size_t column) const { return column == kV3Column ? &v3->n_sample : &v2->n_sample; }
};

TEST(LegacySamplers, Softmax) {
    for (const Column* g : kColumns) {
        SCOPED_TRACE(g->name);
        List l = list_of({0.0f, 2.0f, 1.0f});
        g->softmax(nullptr, l);
        EXPECT_EQ(l.ids(), (std::vector<int32_t>{1, 2, 0}));
        EXPECT_TRUE(l.sorted);
        const float expected[] = {0.665241f, 0.244728f, 0.090031f};
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(l.c[i].p, expected[i], 4 * FLT_EPSILON);

        // Marked sorted: trusted, not reordered, the first logit taken as the maximum.
        List lie = list_of({0.0f, 2.0f});
        lie.sorted = true;
        g->softmax(nullptr, lie);
        EXPECT_EQ(lie.ids(), (std::vector<int32_t>{0, 1}));
        EXPECT_EQ(lie.c[0].p, 1.0f / (1.0f + std::exp(2.0f)));

        // An empty list (null data) is not read.
        List none;
        g->softmax(nullptr, none);
        EXPECT_TRUE(none.c.empty());
    }
}

// The cuts over p = 0.5, 0.3, 0.15, 0.05 (ids 0 .. 3), kept counts per column.
TEST(LegacySamplers, Cuts) {
    enum class Cut { top_k, top_p, tail_free, typical };
    const struct {
        const char* what;
        Cut         cut;
        float       param;
        size_t      min_keep;
        size_t      kept[2]; // v3, v2
    } rows[] = {
        // top-p: v3 keeps the candidate at which the sum reaches p; v2 cuts
        // before the one at which it passes p, which may leave nothing.
        {"top-p 0.9", Cut::top_p, 0.9f, 1, {3, 2}},
        {"top-p 0.9, min_keep 4", Cut::top_p, 0.9f, 4, {4, 4}},
        {"top-p 0.4", Cut::top_p, 0.4f, 1, {1, 1}},
        {"top-p 0.4, min_keep 0", Cut::top_p, 0.4f, 0, {1, 0}},
        {"top-p 1 changes nothing", Cut::top_p, 1.0f, 1, {4, 4}},
        // top-k is clamped to min_keep and the list.
        {"top-k 0, min_keep 1", Cut::top_k, 0.0f, 1, {1, 1}},
        {"top-k above the list", Cut::top_k, 9.0f, 1, {4, 4}},
        // typical: min_keep 0 and 1 alike.
        {"typical 0.5", Cut::typical, 0.5f, 1, {2, 2}},
        {"typical 0.5, min_keep 0", Cut::typical, 0.5f, 0, {2, 2}},
        // tail-free: second differences 0.05, 0.05 -> 0.5 each; passes 0.6 at i = 1.
        {"tail-free 0.6", Cut::tail_free, 0.6f, 1, {1, 1}},
        {"tail-free 1 changes nothing", Cut::tail_free, 1.0f, 1, {4, 4}},
    };
    for (size_t col = 0; col < std::size(kColumns); ++col) {
        const Column* g = kColumns[col];
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(g->name) + ": " + row.what);
            List l = probabilities({0.5f, 0.3f, 0.15f, 0.05f});
            switch (row.cut) {
                case Cut::top_k: g->top_k(l, (int)row.param, row.min_keep); break;
                case Cut::top_p: g->top_p(nullptr, l, row.param, row.min_keep); break;
                case Cut::tail_free: g->tail_free(l, row.param, row.min_keep); break;
                case Cut::typical: g->typical(l, row.param, row.min_keep); break;
            }
            EXPECT_EQ(l.c.size(), row.kept[col]);
        }
    }
}

// Boundaries where the columns part: a sum exactly at p, a flat tail.
TEST(LegacySamplers, CutBoundaries) {
    for (size_t col = 0; col < std::size(kColumns); ++col) {
        const Column* g = kColumns[col];
        SCOPED_TRACE(g->name);
        // Two candidates of exactly 0.5: v3 stops on reaching p; v2's test
        // is strict, so the first position does not cut.
        List equal = list_of({0.0f, 0.0f});
        g->top_p(nullptr, equal, 0.5f, 0);
        EXPECT_EQ(equal.c.size(), 1u);

        // Six equal candidates: every second difference is 0. v3 weighs
        // each 1/4 and cuts where the sum passes 0.6; v2 divides by the
        // zero sum, no weight passes and all stay.
        const size_t flat_kept[] = {2, 6}; // v3, v2
        List         flat        = list_of(std::vector<float>(6, 0.0f));
        g->tail_free(flat, 0.6f, 1);
        EXPECT_EQ(flat.c.size(), flat_kept[col]);

        // Two candidates are left to tail-free as they are, unsorted.
        List two = list_of({0.0f, 1.0f});
        g->tail_free(two, 0.1f, 0);
        EXPECT_EQ(two.ids(), (std::vector<int32_t>{0, 1}));
        EXPECT_FALSE(two.sorted);

        // Typical's survivors come in shifted-score order with sorted still set.
        List t = probabilities({0.5f, 0.3f, 0.2f});
        g->typical(t, 0.5f, 1);
        EXPECT_EQ(t.ids(), (std::vector<int32_t>{1, 0}));
        EXPECT_TRUE(t.sorted);
    }
}

TEST(LegacySamplers, TemperatureAndPenalties) {
    for (const Column* g : kColumns) {
        SCOPED_TRACE(g->name);
        List t = list_of({1.0f, -2.0f});
        t.sorted = true;
        g->temperature(t, 0.5f);
        EXPECT_EQ(t.c[0].logit, 2.0f);
        EXPECT_EQ(t.c[1].logit, -4.0f);
        EXPECT_TRUE(t.sorted) << "temperature leaves the flag";

        // ids 0 .. 3; id 0 and 1 repeated (id 1 three times), 2 and 3 not.
        const std::vector<int32_t> last = {1, 0, 1, 1};
        const struct {
            const char* what;
            float       repeat, freq, presence; // repeat 0: frequency and presence
            float       logits[4];
            bool        sorted; // the flag afterwards
        } rows[] = {
            // A repeated id is penalised once, towards less likely on both sides of zero.
            {"repetition 1.5", 1.5f, 0, 0, {2.0f, -4.5f, 0.0f, -1.0f}, false},
            {"repetition 1 changes nothing", 1.0f, 0, 0, {3.0f, -3.0f, 0.0f, -1.0f}, true},
            {"repetition NaN changes nothing", NAN, 0, 0, {3.0f, -3.0f, 0.0f, -1.0f}, true},
            // 0.5 per occurrence and 1.0 once: seen once -> -1.5, three times -> -2.5.
            {"frequency 0.5, presence 1", 0, 0.5f, 1.0f, {1.5f, -5.5f, 0.0f, -1.0f}, false},
            {"both 0 change nothing", 0, 0.0f, 0.0f, {3.0f, -3.0f, 0.0f, -1.0f}, true},
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(row.what);
            List l = list_of({3.0f, -3.0f, 0.0f, -1.0f});
            l.sorted = true;
            if (row.repeat != 0.0f) {
                g->repetition(l, last, row.repeat);
            } else {
                g->frequency_presence(l, last, row.freq, row.presence);
            }
            for (int i = 0; i < 4; ++i) EXPECT_EQ(l.c[i].logit, row.logits[i]) << i;
            EXPECT_EQ(l.sorted, row.sorted);
        }
        // Seen twice with frequency 0.5 and presence 1.0: logit - 2.0.
        List twice = list_of({0.5f});
        g->frequency_presence(twice, {0, 0}, 0.5f, 1.0f);
        EXPECT_EQ(twice.c[0].logit, -1.5f);
        // No history: nothing to do.
        List none = list_of({3.0f});
        g->repetition(none, {}, 1.5f);
        EXPECT_EQ(none.c[0].logit, 3.0f);
    }
}

TEST(LegacySamplers, Pickers) {
    Contexts ctxs;
    ASSERT_NE(ctxs.v3, nullptr);
    ASSERT_NE(ctxs.v2, nullptr);
    for (size_t col = 0; col < std::size(kColumns); ++col) {
        const Column* g   = kColumns[col];
        void*         ctx = ctxs.of(col);
        SCOPED_TRACE(g->name);
        // Equal greatest logits: the earliest wins.
        List l = list_of({1.0f, 3.0f, 3.0f});
        EXPECT_EQ(g->greedy(nullptr, l), 1);

        // An empty list (null data) gives -1 and is not read.
        List none;
        float mu = 10.0f;
        EXPECT_EQ(g->greedy(ctx, none), -1);
        EXPECT_EQ(g->draw(ctx, none), -1);
        EXPECT_EQ(g->mirostat(ctx, none, 5.0f, 0.1f, 100, &mu), -1);
        EXPECT_EQ(g->mirostat_v2(ctx, none, 5.0f, 0.1f, &mu), -1);
        EXPECT_EQ(mu, 10.0f);

        // Mirostat 2 with mu below the first candidate's surprise (1 bit):
        // the first candidate is returned and the list keeps one.
        List m2 = probabilities({0.5f, 0.3f, 0.2f});
        mu = 0.5f;
        EXPECT_EQ(g->mirostat_v2(ctx, m2, 5.0f, 0.1f, &mu), 0);
        EXPECT_EQ(m2.c.size(), 1u);
        EXPECT_NEAR(mu, 0.5f - 0.1f * (0.0f - 5.0f), 4 * FLT_EPSILON) << "renormalised p of 1";

        // Mirostat with m 1 has no terms for its estimate: the best is kept.
        List m1 = probabilities({0.2f, 0.5f, 0.3f});
        mu = 10.0f;
        EXPECT_EQ(g->mirostat(ctx, m1, 5.0f, 0.1f, 1, &mu), 1);
        EXPECT_EQ(m1.c.size(), 1u);
    }
}

// The pickers that count in the context stop on a null one; each runtime's
// assertion names the runtime as it names itself.
TEST(LegacySamplersDeathTest, NullContextNamesTheRuntime) {
    const char* const prefix[] = {"LLAMA_V3_ASSERT", "LLAMA_V2_ASSERT"};
    const char* const unit[]   = {"./otherarch/llama_v3", "otherarch/llama_v2"};
    for (size_t col = 0; col < std::size(kColumns); ++col) {
        const Column* g = kColumns[col];
        SCOPED_TRACE(g->name);
        const std::string line = hostlm_test::assert_regex_unit("ctx", prefix[col], unit[col]);
        List  l  = list_of({1.0f, 3.0f});
        float mu = 10.0f;
        EXPECT_DEATH(g->draw(nullptr, l), line);
        EXPECT_DEATH(g->mirostat(nullptr, l, 5.0f, 0.1f, 100, &mu), line);
        EXPECT_DEATH(g->mirostat_v2(nullptr, l, 5.0f, 0.1f, &mu), line);
    }
}

// Each picker counts its token once, the composite ones included.
TEST(LegacySamplers, PickersCountOnce) {
    Contexts ctxs;
    for (size_t col = 0; col < std::size(kColumns); ++col) {
        const Column* g   = kColumns[col];
        void*         ctx = ctxs.of(col);
        ASSERT_NE(ctx, nullptr);
        SCOPED_TRACE(g->name);
        int32_t* n_sample = ctxs.n_sample(col);
        const struct {
            const char* what;
            int32_t (*pick)(const Column*, void*);
        } rows[] = {
            {"greedy", [](const Column* c, void* x) { List l = list_of({1, 2}); return c->greedy(x, l); }},
            {"draw", [](const Column* c, void* x) { List l = list_of({1, 2}); return c->draw(x, l); }},
            {"mirostat", [](const Column* c, void* x) { float mu = 10; List l = list_of({1, 2, 0}); return c->mirostat(x, l, 5, 0.1f, 100, &mu); }},
            {"mirostat 2", [](const Column* c, void* x) { float mu = 10; List l = list_of({1, 2, 0}); return c->mirostat_v2(x, l, 5, 0.1f, &mu); }},
        };
        for (const auto& row : rows) {
            const int32_t before = *n_sample;
            EXPECT_GE(row.pick(g, ctx), 0) << row.what;
            EXPECT_EQ(*n_sample, before + 1) << row.what;
        }
    }
}

// ---------------------------------------------------------------------------
// The timing rule, on a clock that advances by 1 at every reading: what each
// generation's policy adds to t_sample_us.

int64_t g_ticks = 0;
int64_t counting_clock() { return ++g_ticks; }

using Meter  = llama_sampling::meter;
using Policy = llama_sampling::policy;
using V3List = llama_v3_token_data_array;

TEST(LegacySamplers, TimingRule) {
    const Policy* policies[] = {&llama_sampling::k_policy_current, &llama_sampling::k_policy_v2};
    const struct {
        const char* what;
        void (*run)(const Meter&, V3List*, const Policy&);
        int64_t added[2]; // v3 (the current policy), v2
    } rows[] = {
        // v3: softmax counts its own interval, then the cut its own; v2's
        // interval also covers the softmax, counted twice.
        {"top-p", [](const Meter& m, V3List* a, const Policy& p) { llama_sampling::top_p(m, a, 0.5f, 1, p); }, {2, 4}},
        // A softmax called by another sampler counts nothing itself.
        {"tail-free", [](const Meter& m, V3List* a, const Policy& p) { llama_sampling::tail_free(m, a, 0.5f, 1, p); }, {1, 2}},
        {"typical", [](const Meter& m, V3List* a, const Policy& p) { llama_sampling::typical(m, a, 0.5f, 1, p); }, {1, 2}},
        // v2's first interval ends after the second softmax, covering it.
        {"mirostat 2", [](const Meter& m, V3List* a, const Policy& p) { float mu = 10; llama_sampling::mirostat_v2(m, a, 5, 0.1f, &mu, p); }, {8, 10}},
        // The softmax inside and the top-k are quiet: three intervals.
        {"mirostat", [](const Meter& m, V3List* a, const Policy&) { float mu = 10; llama_sampling::mirostat(m, a, 5, 0.1f, 100, &mu); }, {6, 6}},
        {"softmax", [](const Meter& m, V3List* a, const Policy&) { llama_sampling::softmax(m, a); }, {1, 1}},
        // p >= 1 returns before any clock reading.
        {"top-p 1", [](const Meter& m, V3List* a, const Policy& p) { llama_sampling::top_p(m, a, 1.0f, 1, p); }, {0, 0}},
    };
    std::mt19937 rng(3);
    for (const auto& row : rows) {
        for (size_t col = 0; col < 2; ++col) {
            SCOPED_TRACE(std::string(row.what) + (col == 0 ? ", v3" : ", v2"));
            std::vector<llama_v3_token_data> d = {{0, 0.0f, 0}, {1, 1.0f, 0}, {2, 2.0f, 0}, {3, 0.5f, 0}};
            V3List  a           = {d.data(), d.size(), false};
            int64_t t_sample_us = 0;
            int32_t n_sample    = 0;
            Meter   m;
            m.clock_us    = counting_clock;
            m.t_sample_us = &t_sample_us;
            m.n_sample    = &n_sample;
            m.rng         = &rng;
            m.n_vocab     = 4;
            row.run(m, &a, *policies[col]);
            EXPECT_EQ(t_sample_us, row.added[col]);
        }
    }
}

// ---------------------------------------------------------------------------
// Classifier-free guidance (v3 only)

// ln softmax in double precision.
std::vector<double> log_softmax_ref(const std::vector<float>& x) {
    double m = x[0];
    for (float v : x) m = std::max(m, (double)v);
    double s = 0.0;
    for (float v : x) s += std::exp(v - m);
    std::vector<double> out;
    for (float v : x) out.push_back(v - m - std::log(s));
    return out;
}

TEST(LegacySamplers, GuidanceV3) {
    Contexts ctxs;
    TempDir  dir;
    v3_test::ContextPtr guidance = v3_test::init(v3_test::write_file(dir, {}), v3_test::small_params());
    ASSERT_NE(ctxs.v3, nullptr);
    ASSERT_NE(guidance, nullptr);
    const int n_vocab = llama_v3_n_vocab(ctxs.v3.get());

    hostlm_test::Rng rng(5);
    SCOPED_TRACE(rng.seed_text());
    const std::vector<float> base = rng.uniform_vector(n_vocab, -4.0f, 4.0f);
    const std::vector<float> guide = rng.uniform_vector(n_vocab, -4.0f, 4.0f);
    guidance->logits = guide;

    std::vector<llama_v3_token_data> d;
    for (int i = 0; i < n_vocab; ++i) d.push_back({i, base[i], 0.0f});
    llama_v3_token_data_array a = {d.data(), d.size(), false};
    const float scale = 1.5f;
    llama_v3_sample_classifier_free_guidance(ctxs.v3.get(), &a, guidance.get(), scale);

    const auto lb = log_softmax_ref(base);
    const auto lg = log_softmax_ref(guide);
    for (int i = 0; i < n_vocab; ++i) {
        const double expected = (lb[i] - lg[i]) * scale + lg[i];
        const double terms    = (std::fabs(lb[i]) + std::fabs(lg[i])) * scale + std::fabs(lg[i]) + 16.0;
        ASSERT_NEAR(d[i].logit, expected, hostlm_test::sum_tolerance(terms, FLT_EPSILON, 8.0)) << i;
        // The guidance context's logits are overwritten by their log-softmax.
        ASSERT_NEAR(guidance->logits[i], lg[i], hostlm_test::sum_tolerance(16.0, FLT_EPSILON, 8.0)) << i;
    }

    // Lists that are not the full id-ordered one: an error, nothing changed.
    const struct {
        const char* what;
        void (*spoil)(std::vector<llama_v3_token_data>&, llama_v3_token_data_array&);
    } refused[] = {
        {"shortened", [](std::vector<llama_v3_token_data>&, llama_v3_token_data_array& x) { x.size -= 1; }},
        {"reordered", [](std::vector<llama_v3_token_data>& v, llama_v3_token_data_array&) { std::swap(v[0], v[1]); }},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.what);
        guidance->logits = guide;
        std::vector<llama_v3_token_data> e;
        for (int i = 0; i < n_vocab; ++i) e.push_back({i, base[i], 0.0f});
        llama_v3_token_data_array b = {e.data(), e.size(), false};
        r.spoil(e, b);
        const std::vector<llama_v3_token_data> before = e;
        v3_test::LogCapture log;
        llama_v3_sample_classifier_free_guidance(ctxs.v3.get(), &b, guidance.get(), scale);
        EXPECT_NE(log.all().find("llama_v3_sample_classifier_free_guidance: the candidates must be the "
                                 + std::to_string(n_vocab) + " tokens of the vocabulary in id order\n"),
                  std::string::npos) << log.all();
        ASSERT_EQ(log.messages.size(), 1u);
        EXPECT_EQ(log.messages[0].first, LLAMA_V3_LOG_LEVEL_ERROR);
        for (int i = 0; i < n_vocab; ++i) {
            ASSERT_EQ(e[i].logit, before[i].logit) << i;
            ASSERT_EQ(guidance->logits[i], guide[i]) << i;
        }
    }
}

// ---------------------------------------------------------------------------
// End to end: the trained model as "ggjt" v3 and as "ggjt" v2, evaluated
// token by token through each runtime's own interface.

// What a pick loop calls of one generation.
template <class Ctx, class Array> struct LoopCalls {
    int (*eval)(Ctx*, const int32_t* tokens, int n_tokens, int n_past, int n_threads);
    float* (*logits)(Ctx*);
    int (*n_vocab)(const Ctx*);
    void (*temperature)(Ctx*, Array*, float);
};
const LoopCalls<llama_v3_context, llama_v3_token_data_array> kV3Loop = {
    llama_v3_eval, llama_v3_get_logits, llama_v3_n_vocab, llama_v3_sample_temperature};
const LoopCalls<llama_v2_context, llama_v2_token_data_array> kV2Loop = {
    llama_v2_eval, llama_v2_get_logits, llama_v2_n_vocab, llama_v2_sample_temperature};

// n tokens after [1, 395, 396], each picked by pick over the full list made
// from the logits (temperature first when temp is not 1).
template <class Data, class Ctx, class Array>
std::vector<int32_t> pick_loop(Ctx* ctx, const LoopCalls<Ctx, Array>& calls, int n, float temp,
                               int32_t (*pick)(Ctx*, Array*)) {
    std::vector<int32_t> out, input = {1, 395, 396};
    const int            n_vocab = calls.n_vocab(ctx);
    int                  n_past  = 0;
    for (int i = 0; i < n; ++i) {
        if (calls.eval(ctx, input.data(), (int)input.size(), n_past, 2) != 0) break;
        n_past += (int)input.size();
        const float*      logits = calls.logits(ctx);
        std::vector<Data> d;
        for (int t = 0; t < n_vocab; ++t) d.push_back({t, logits[t], 0.0f});
        Array a = {d.data(), d.size(), false};
        if (temp != 1.0f) calls.temperature(ctx, &a, temp);
        out.push_back(pick(ctx, &a));
        input = {out.back()};
    }
    return out;
}

TEST(LegacySamplersLoop, GreedyGivesTheReadmeContinuation) {
    TempDir             dir;
    v3_test::ContextPtr v3 = v3_test::init(v3_test::write_tiny(dir), v3_test::tiny_params());
    ASSERT_NE(v3, nullptr);
    EXPECT_EQ(pick_loop<llama_v3_token_data>(v3.get(), kV3Loop, 48, 1.0f, llama_v3_sample_token_greedy),
              v3_test::tiny_greedy_ids());
    EXPECT_EQ(v3->n_sample, 48);

    v2_test::ContextPtr v2 = v2_test::init(v2_test::write_tiny(dir, 4), v2_test::small_params());
    ASSERT_NE(v2, nullptr);
    EXPECT_EQ(pick_loop<llama_v2_token_data>(v2.get(), kV2Loop, 48, 1.0f, llama_v2_sample_token_greedy),
              v2_test::tiny_greedy_ids());
    EXPECT_EQ(v2->n_sample, 48);
}

// A seeded draw repeats exactly; another seed takes another road.
TEST(LegacySamplersLoop, SeededDrawRepeats) {
    TempDir           dir;
    const std::string v3_path = v3_test::write_tiny(dir);
    const std::string v2_path = v2_test::write_tiny(dir, 4);
    auto v3_run = [&](uint32_t seed) {
        v3_test::ContextPtr ctx = v3_test::init(v3_path, v3_test::tiny_params());
        EXPECT_NE(ctx, nullptr);
        if (!ctx) return std::vector<int32_t>();
        llama_v3_set_rng_seed(ctx.get(), seed);
        return pick_loop<llama_v3_token_data>(ctx.get(), kV3Loop, 24, 1.5f, llama_v3_sample_token);
    };
    auto v2_run = [&](int seed) {
        v2_test::ContextPtr ctx = v2_test::init(v2_path, v2_test::small_params());
        EXPECT_NE(ctx, nullptr);
        if (!ctx) return std::vector<int32_t>();
        llama_v2_set_rng_seed(ctx.get(), seed);
        return pick_loop<llama_v2_token_data>(ctx.get(), kV2Loop, 24, 1.5f, llama_v2_sample_token);
    };
    const auto v3_first = v3_run(42);
    ASSERT_EQ(v3_first.size(), 24u);
    EXPECT_EQ(v3_run(42), v3_first);
    EXPECT_NE(v3_run(7), v3_first);
    const auto v2_first = v2_run(42);
    ASSERT_EQ(v2_first.size(), 24u);
    EXPECT_EQ(v2_run(42), v2_first);
    EXPECT_NE(v2_run(7), v2_first);
}

} // namespace
