// The driver's sampling chain: one logits row to one token id. The grammar
// filter first, then a mirostat picker or the request's sampler order, and
// a draw with the request's own generator (never a runtime context's).
#include "host-impl.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

void sample_top_a(llama_token_data_array* candidates, float a, size_t min_keep) {
    if (a <= 0.0f || candidates->size <= 1) return;
    // Besides filling in p, this sorts best first; the loop below relies on that order to stop at
    // the first candidate under the threshold.
    llama_sample_softmax(nullptr, candidates);
    const float p0        = candidates->data[0].p;
    const float threshold = a * p0 * p0;
    // Happens when a * p0 exceeds 1, where even the best candidate falls short. SampleLogits
    // passes min_keep 1, so its list is never emptied here.
    if (min_keep == 0 && threshold > p0) {
        candidates->size = 0;
        return;
    }
    for (size_t i = 1; i < candidates->size; ++i) {
        if (candidates->data[i].p < threshold && i >= min_keep) {
            candidates->size = i;
            return;
        }
    }
}

// Penalizes each candidate whose id occurs in the last n recent tokens, n being the smallest of
// context size, history length and range. Negative sizes count as 0, which leaves the candidates
// alone, as does a penalty of 1.
void sample_rep_pen(int n_ctx, int rep_pen_range, float rep_pen, llama_token_data_array* candidates) {
    const std::vector<int32_t>& recent = driver::recent_tokens;
    const size_t n = std::min({(size_t)std::max(n_ctx, 0), recent.size(),
                               (size_t)std::max(rep_pen_range, 0)});
    if (n == 0 || rep_pen == 1.0f) return;
    const int32_t* window = recent.data() + (recent.size() - n);
    const float    r      = 1.0f / rep_pen;
    for (size_t i = 0; i < candidates->size; ++i) {
        llama_token_data& c = candidates->data[i];
        if (std::find(window, window + n, c.id) == window + n) continue;
        // The sign decides the operation so that a penalty above 1 always lowers the logit: at
        // 1.25, a logit of 2 becomes 1.6 and one of -2 becomes -2.5. Dividing the negative one
        // would raise it.
        c.logit = c.logit <= 0.0f ? c.logit * rep_pen : c.logit * r; // once, however often
    }
    // The logits have moved, so an earlier sort no longer holds; without this a later softmax or
    // top-k could trust a stale order.
    candidates->sorted = false;
}

void sample_temperature(llama_token_data_array* candidates, float temp) {
    if (temp <= 0.0f) {
        // Greedy: sharpen, then keep the best alone.
        llama_sample_temperature(nullptr, candidates, 0.00390625f);
        // With one candidate left, samplers later in the order cannot change the pick, and neither
        // can the generator.
        llama_sample_top_k(nullptr, candidates, 1, 1);
    } else {
        llama_sample_temperature(nullptr, candidates, temp);
    }
}

// Softmax runs again here, so p is renormalized over whatever the earlier steps kept. The
// candidates stay in that state for the mirostat pickers, which read the drawn token's p
// afterwards.
int sample_token(llama_token_data_array* candidates, std::mt19937& rng) {
    if (candidates->size == 0) return 0;
    llama_sample_softmax(nullptr, candidates);
    driver::top_picks.clear();

    std::vector<float> weights(candidates->size);
    double             total = 0.0;
    for (size_t i = 0; i < candidates->size; ++i) {
        weights[i] = candidates->data[i].p;
        if (std::isfinite(weights[i]) && weights[i] > 0.0f) total += weights[i];
    }
    // Every candidate rejected (no distribution): the first one.
    size_t drawn = 0;
    // discrete_distribution needs a positive sum of weights, hence the test; it scales the weights
    // itself. With no usable weight, index 0 stands and the generator does not advance.
    if (total > 0.0) {
        std::discrete_distribution<size_t> dist(weights.begin(), weights.end());
        drawn = dist(rng);
    }

    // The drawn candidate goes first, then the rest of the top four: drawing index 2 gives 2, 0,
    // 1, 3, while drawing index 7 gives five entries, 7, 0, 1, 2, 3.
    if (driver::debug_mode == 1) {
        driver::top_picks.push_back(candidates->data[drawn]);
        for (size_t i = 0; i < 4 && i < candidates->size; ++i) {
            if (i != drawn) driver::top_picks.push_back(candidates->data[i]);
        }
    }
    return candidates->data[drawn].id;
}

namespace {

float p_of(const llama_token_data_array* candidates, int id) {
    for (size_t i = 0; i < candidates->size; ++i) {
        if (candidates->data[i].id == id) return candidates->data[i].p;
    }
    return 0.0f;
}

} // namespace

// Turns mu, the current surprise limit in bits, into a top-k size through a fitted Zipf exponent,
// draws, then moves mu by the gap between tau and the token's actual surprise.
int sample_token_mirostat(int n_vocab, llama_token_data_array* candidates, std::mt19937& rng, float tau,
                          float eta, int m, float* mu) {
    if (candidates->size == 0) return 0;
    const float N = (float)n_vocab;
    llama_sample_softmax(nullptr, candidates);

    // Estimate the Zipf exponent from the head of the distribution.
    float        sum_ti_bi = 0.0f, sum_ti_sq = 0.0f;
    // The fit compares neighbours i and i + 1, so it uses at most m - 1 pairs and stops one short
    // of the end. The size - 1 cannot wrap, as an empty list has already returned.
    const size_t last      = std::min((size_t)std::max(m - 1, 0), candidates->size - 1);
    for (size_t i = 0; i < last; ++i) {
        const float t_i = logf((float)(i + 2) / (float)(i + 1));
        const float b_i = logf(candidates->data[i].p / candidates->data[i + 1].p);
        sum_ti_bi += t_i * b_i;
        sum_ti_sq += t_i * t_i;
    }
    // Least-squares slope through the origin: if p falls as 1 / rank^s, each b_i equals s * t_i
    // and the quotient gives back s.
    const float s       = sum_ti_bi / sum_ti_sq;
    const float epsilon = s - 1.0f;
    float       k       = powf((epsilon * powf(2.0f, *mu)) / (1.0f - powf(N, -epsilon)), 1.0f / s);
    // A head too short for the estimate (one candidate) gives no number:
    // keep the conversion to an integer defined.
    if (!(k >= 1.0f)) k = 1.0f;
    // Also catches an infinite k. The cast below then drops the fraction, so 37.9 keeps 37
    // candidates.
    if (k > (float)candidates->size) k = (float)candidates->size;

    llama_sample_top_k(nullptr, candidates, (int32_t)k, 1);
    const int x = sample_token(candidates, rng);
    *mu         = *mu + eta * (log2f(p_of(candidates, x)) + tau);
    return x;
}

// Needs no Zipf fit: it drops the candidates whose own surprise exceeds mu. With mu = 10 the cut
// falls at p = 2^-10, about 0.001.
int sample_token_mirostat_v2(llama_token_data_array* candidates, std::mt19937& rng, float tau,
                             float eta, float* mu) {
    if (candidates->size == 0) return 0;
    llama_sample_softmax(nullptr, candidates);
    for (size_t i = 0; i < candidates->size; ++i) {
        if (-log2f(candidates->data[i].p) > *mu) {
            // The list is sorted, so all after the first failure fail too. The best candidate
            // stays even if it exceeds mu itself.
            candidates->size = i == 0 ? 1 : i;
            break;
        }
    }
    llama_sample_softmax(nullptr, candidates);
    // The update below uses p among the survivors. With tau 5, eta 0.1 and p = 0.125 the surprise
    // is 3 bits, so mu rises from 10 to 10.2 and the next cut is looser.
    const int x = sample_token(candidates, rng);
    *mu         = *mu - eta * (-log2f(p_of(candidates, x)) - tau);
    return x;
}

int SampleLogits(const float* logits, int n_ctx, int n_vocab, int rep_pen_range, float rep_pen,
                 float top_k, float top_a, float top_p, float min_p, float typical_p, float tfs,
                 float temp, std::mt19937& rng, int mirostat, float mirostat_tau, float mirostat_eta,
                 const std::vector<samplers>& sampler_order, llama_grammar* grammar) {
    std::vector<llama_token_data> data;
    data.reserve(n_vocab > 0 ? (size_t)n_vocab : 0);
    // The index is the token id, so logits must hold at least n_vocab values. The array below is a
    // view of this vector; samplers shrink its size and reorder it in place.
    for (int i = 0; i < n_vocab; ++i) data.push_back({i, logits[i], 0.0f});
    llama_token_data_array candidates = {data.data(), data.size(), false};
    if (candidates.size == 0) return 0;

    // Filtering comes while the whole vocabulary is still present; after a cut, the few tokens
    // left might all be ones the grammar rejects.
    if (grammar != nullptr) sample_grammar(driver::file_format, n_vocab, &candidates, grammar);

    if (mirostat == 1 || mirostat == 2) {
        // One mu for the process: set by the first mirostat draw, then carried on.
        static const bool mu_set = (driver::mirostat_mu = 2.0f * mirostat_tau, true);
        (void)mu_set;
        // Mirostat replaces the truncating samplers: sampler_order, top_k, top_p and the others
        // are ignored, and just the penalty and temperature run, in this fixed order.
        sample_rep_pen(n_ctx, rep_pen_range, rep_pen, &candidates);
        sample_temperature(&candidates, temp);
        if (mirostat == 1) {
            return sample_token_mirostat(n_vocab, &candidates, rng, mirostat_tau, mirostat_eta, 100,
                                         &driver::mirostat_mu);
        }
        return sample_token_mirostat_v2(&candidates, rng, mirostat_tau, mirostat_eta,
                                        &driver::mirostat_mu);
    }

    // The order is the caller's, and a sampler missing from it does not run: without SAMPLER_TEMP,
    // even a temp of 0 does not make the draw greedy. An empty order draws from the plain softmax.
    for (samplers s : sampler_order) {
        switch (s) {
        case SAMPLER_TOP_K: llama_sample_top_k(nullptr, &candidates, (int32_t)top_k, 1); break;
        case SAMPLER_TOP_A: sample_top_a(&candidates, top_a, 1); break;
        case SAMPLER_TOP_P:
            // min_p has no entry of its own in the order; it runs right after top_p, on what that
            // left.
            llama_sample_top_p(nullptr, &candidates, top_p, 1);
            llama_sample_min_p(nullptr, &candidates, min_p, 1);
            break;
        case SAMPLER_TFS: llama_sample_tail_free(nullptr, &candidates, tfs, 1); break;
        case SAMPLER_TYPICAL: llama_sample_typical(nullptr, &candidates, typical_p, 1); break;
        case SAMPLER_TEMP: sample_temperature(&candidates, temp); break;
        case SAMPLER_REP_PEN: sample_rep_pen(n_ctx, rep_pen_range, rep_pen, &candidates); break;
        default: printf("\nSampleLogits: Unknown Sampler : %d", (int)s); break;
        }
    }
    return sample_token(&candidates, rng);
}
