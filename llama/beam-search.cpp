// Beam search: keeps the n_beams most probable continuations, commits the
// tokens all beams share (decoding them once) and reports the beams to the
// caller's callback after every step. Decoding goes through the
// llama_beam_decoder interface.
#include "sampling.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace {

struct llama_beam {
    std::vector<llama_token> tokens; // not yet committed
    float                    p;      // relative to the other beams
    bool                     eob;    // ended; no longer extended

    // Drops the first n tokens (committed).
    void shift_tokens(size_t n) {
        if (n > 0) {
            tokens.erase(tokens.begin(), tokens.begin() + (ptrdiff_t)n);
        }
    }
};

// For the min-heaps: the smallest p at the front.
bool beam_p_greater(const llama_beam& a, const llama_beam& b) {
    return a.p > b.p;
}

// The context's logits over the vocabulary and their softmax normaliser.
struct logit_info {
    const float* logits;
    int32_t      n_vocab;
    float        max_l;
    float        normalizer; // 1 / sum of exp(logit - max)

    explicit logit_info(llama_beam_decoder& decoder)
        : logits(decoder.logits()), n_vocab(decoder.n_vocab()), max_l(-INFINITY) {
        for (int32_t i = 0; i < n_vocab; ++i) {
            max_l = std::max(max_l, logits[i]);
        }
        float s[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        for (int32_t i = 0; i < n_vocab; ++i) {
            s[i % 4] += std::exp(logits[i] - max_l);
        }
        normalizer = 1.0f / ((s[0] + s[1]) + (s[2] + s[3]));
    }

    float probability_from_logit(float logit) const { return std::exp(logit - max_l) * normalizer; }

    // The k highest logits, in min-heap order (not sorted): a later token
    // replaces the front only with a strictly greater logit.
    std::vector<llama_token_data> top_k(size_t k) const {
        const auto greater = [](const llama_token_data& a, const llama_token_data& b) {
            return a.logit > b.logit;
        };
        std::vector<llama_token_data> heap;
        k = std::min(k, (size_t)n_vocab);
        heap.reserve(k);
        llama_token id = 0;
        for (; (size_t)id < k; ++id) {
            heap.push_back({id, logits[id], 0.0f});
        }
        std::make_heap(heap.begin(), heap.end(), greater);
        for (; id < n_vocab; ++id) {
            if (heap.front().logit < logits[id]) {
                std::pop_heap(heap.begin(), heap.end(), greater);
                heap.back() = {id, logits[id], 0.0f};
                std::push_heap(heap.begin(), heap.end(), greater);
            }
        }
        return heap;
    }
};

struct llama_beam_search_data {
    llama_beam_decoder&          decoder;
    size_t                       n_beams;
    int32_t                      n_past;
    int32_t                      n_predict;
    std::vector<llama_beam>      beams;
    std::vector<llama_beam>      next_beams; // a min-heap by p while a step builds it
    size_t                       common_prefix_length = 0;
    std::vector<llama_beam_view> beam_views;

    llama_beam_search_data(llama_beam_decoder& decoder, size_t n_beams, int32_t n_past,
                           int32_t n_predict)
        : decoder(decoder), n_beams(n_beams), n_past(n_past), n_predict(n_predict),
          beam_views(n_beams) {
        beams.reserve(n_beams);
        next_beams.reserve(n_beams);
    }

    void decode(std::vector<llama_token>& tokens, size_t n_tokens) {
        decoder.decode(tokens.data(), (int32_t)n_tokens, n_past);
    }

    // Extends one beam into next_beams by its most probable next tokens; an
    // ended beam competes unextended.
    void fill_next_beams_by_top_probabilities(llama_beam& beam) {
        if (beam.eob) {
            if (next_beams.size() < n_beams) {
                next_beams.push_back(std::move(beam));
                if (next_beams.size() == n_beams) {
                    std::make_heap(next_beams.begin(), next_beams.end(), beam_p_greater);
                }
            } else if (next_beams.front().p < beam.p) {
                std::pop_heap(next_beams.begin(), next_beams.end(), beam_p_greater);
                next_beams.back() = std::move(beam);
                std::push_heap(next_beams.begin(), next_beams.end(), beam_p_greater);
            }
            return;
        }

        // A beam without tokens uses the logits already there.
        if (!beam.tokens.empty()) {
            decode(beam.tokens, beam.tokens.size());
        }
        const logit_info                    info(decoder);
        const std::vector<llama_token_data> next_tokens = info.top_k(n_beams);

        auto candidate = [&](size_t j) {
            llama_beam next = beam;
            next.tokens.push_back(next_tokens[j].id);
            next.p *= info.probability_from_logit(next_tokens[j].logit);
            return next;
        };

        size_t j = 0;
        if (next_beams.size() < n_beams) {
            for (; next_beams.size() < n_beams && j < next_tokens.size(); ++j) {
                next_beams.push_back(candidate(j));
            }
            if (next_beams.size() == n_beams) {
                std::make_heap(next_beams.begin(), next_beams.end(), beam_p_greater);
            }
        } else {
            // Placeholders (p 0, left from the step before last) go first.
            for (; next_beams.front().p == 0.0f && j < next_tokens.size(); ++j) {
                std::pop_heap(next_beams.begin(), next_beams.end(), beam_p_greater);
                next_beams.back() = candidate(j);
                std::push_heap(next_beams.begin(), next_beams.end(), beam_p_greater);
            }
        }
        if (next_beams.size() < n_beams) {
            return; // not yet a heap: every candidate was taken
        }
        for (; j < next_tokens.size(); ++j) {
            const float next_p = beam.p * info.probability_from_logit(next_tokens[j].logit);
            if (next_beams.front().p < next_p) {
                std::pop_heap(next_beams.begin(), next_beams.end(), beam_p_greater);
                next_beams.back() = candidate(j);
                std::push_heap(next_beams.begin(), next_beams.end(), beam_p_greater);
            }
        }
    }

    // The leading tokens that every beam shares.
    size_t find_common_prefix_length() const {
        size_t length = beams.empty() ? 0 : beams[0].tokens.size();
        for (size_t i = 1; i < beams.size(); ++i) {
            length = std::min(length, beams[i].tokens.size());
            for (size_t j = 0; j < length; ++j) {
                if (beams[0].tokens[j] != beams[i].tokens[j]) {
                    length = j;
                    break;
                }
            }
        }
        return length;
    }

    llama_beams_state get_beams_state(bool last_call) {
        for (size_t i = 0; i < beams.size(); ++i) {
            beam_views[i] = {beams[i].tokens.data(), beams[i].tokens.size(), beams[i].p,
                             beams[i].eob};
        }
        return {beam_views.data(), beams.size(), common_prefix_length, last_call};
    }

    // The callback may have changed p and eob.
    void update_beams_from_beam_views() {
        for (size_t i = 0; i < beams.size(); ++i) {
            beams[i].p   = beam_views[i].p;
            beams[i].eob = beam_views[i].eob;
        }
    }

    // The highest p; among equal ones an ended beam, else the first.
    size_t top_beam_index() const {
        const auto it = std::max_element(beams.begin(), beams.end(),
                                         [](const llama_beam& a, const llama_beam& b) {
                                             return a.p < b.p || (a.p == b.p && !a.eob && b.eob);
                                         });
        return (size_t)(it - beams.begin());
    }

    void renormalize_beam_probabilities() {
        float sum = 0.0f;
        for (const auto& beam : beams) {
            sum += beam.p;
        }
        const float inv = 1.0f / sum;
        for (auto& beam : beams) {
            beam.p *= inv;
        }
    }

    // Keeps only the beam at top_beam_idx, at the front.
    void collapse_beams(size_t top_beam_idx) {
        if (beams.empty()) {
            beams.push_back({{}, 0.0f, false});
            return;
        }
        if (top_beam_idx != 0) {
            std::swap(beams[0], beams[top_beam_idx]);
        }
        beams.resize(1);
    }

    void loop(llama_beam_search_callback_fn_t callback, void* callback_data) {
        beams.push_back({{}, 1.0f, false});
        const auto not_eob = [](const llama_beam& beam) { return !beam.eob; };
        for (int32_t i = 0; i < n_predict && std::any_of(beams.begin(), beams.end(), not_eob) &&
                            !beams[top_beam_index()].eob;
             ++i) {
            common_prefix_length = find_common_prefix_length();
            callback(callback_data, get_beams_state(false));
            update_beams_from_beam_views();
            if (common_prefix_length > 0) {
                decode(beams[0].tokens, common_prefix_length);
                n_past += (int32_t)common_prefix_length;
            }
            for (auto& beam : next_beams) {
                beam.p = 0.0f;
            }
            for (auto& beam : beams) {
                beam.shift_tokens(common_prefix_length);
                fill_next_beams_by_top_probabilities(beam);
            }
            beams.swap(next_beams);
            renormalize_beam_probabilities();
        }
        collapse_beams(top_beam_index());
        common_prefix_length = find_common_prefix_length();
        callback(callback_data, get_beams_state(true));
    }
};

} // namespace

void llama_beam_search_run(llama_context* ctx, llama_beam_decoder& decoder,
                           llama_beam_search_callback_fn_t callback, void* callback_data,
                           size_t n_beams, int32_t n_past, int32_t n_predict) {
    const int64_t t_start_us = ggml_time_us();

    // The search needs 1 <= n_beams <= n_vocab.
    n_beams = std::max<size_t>(1, std::min(n_beams, (size_t)std::max(decoder.n_vocab(), 1)));

    llama_beam_search_data beam_search(decoder, n_beams, n_past, n_predict);
    beam_search.loop(callback, callback_data);

    if (ctx) {
        llama_add_sample_time(ctx, t_start_us);
        ctx->timings.n_sample++;
    }
}
