// The GPT-family evaluations' shared memory scheme: working-buffer growth,
// scratch buffers, argument checks, the last row's logits and the
// current generation's graph-compute helper.
#include "eval-support.h"

#include "llama/context.h" // llama_graph_compute_helper

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The extra is 0 because the scaled_1_1 branch does not read it.
const gpt_growth_rule k_gpt_growth_v1           = {gpt_growth_rule::scaled_1_1, 0, ""};
// Under the doubled rule the extra is added on top of the threshold that triggers growth, so a
// buffer that has just grown has slack for somewhat longer calls.
const gpt_growth_rule k_gpt_growth_v2           = {gpt_growth_rule::doubled, 268435456, ""};
const gpt_growth_rule k_gpt_growth_neox_v2      = {gpt_growth_rule::doubled, 310378496, ""};
const gpt_growth_rule k_gpt_growth_current      = {gpt_growth_rule::scaled_1_2, 335544320,
                                                   ". Try reducing batch size."};
const gpt_growth_rule k_gpt_growth_neox_current = {gpt_growth_rule::scaled_1_2, 377487360,
                                                   ". Try reducing batch size."};

namespace {

constexpr size_t k_headroom = 67108864; // 64 MiB

// a·b, or false when it does not fit.
bool mul_fits(size_t a, size_t b, size_t* out) { return !__builtin_mul_overflow(a, b, out); }

} // namespace

size_t gpt_grown_size(const gpt_growth_rule& rule, size_t size, size_t mem_per_token, size_t n) {
    size_t need = 0;
    // SIZE_MAX stands for a size that cannot be had. gpt_work_buffer::reserve turns it into a
    // failure without calling malloc.
    if (!mul_fits(mem_per_token, n, &need)) return SIZE_MAX;
    switch (rule.kind) {
    case gpt_growth_rule::scaled_1_1:
        if (size >= need) return size;
        return (size_t)(1.1 * (double)need);
    case gpt_growth_rule::doubled: {
        size_t test = 0;
        // The limit is found by subtracting from SIZE_MAX, since adding first could wrap round to
        // a small number and pass.
        if (!mul_fits(need, 2, &test) || test > SIZE_MAX - k_headroom - rule.extra) return SIZE_MAX;
        test += k_headroom;
        if (size >= test) return size;
        // With 1 MiB per token, 200 tokens and a 256 MiB buffer, test is 464 MiB and
        // k_gpt_growth_v2 gives 720 MiB. Calls of up to 328 tokens then fit without growing again.
        return test + rule.extra;
    }
    case gpt_growth_rule::scaled_1_2: {
        size_t test = 0;
        if (!mul_fits(need, 2, &test) || test > SIZE_MAX - k_headroom) return SIZE_MAX;
        if (size >= test + k_headroom) return size;
        // The target grows more slowly than the threshold. With 1 MiB per token and
        // k_gpt_growth_current, 200 tokens cross 464 MiB and ask for 560, but 600 tokens cross
        // 1264 MiB and ask for only 1040.
        const double grown = 1.2 * (double)need + (double)rule.extra;
        // The constant rounds to 2 to the 64th as a double. Converting a value that large to
        // size_t would be undefined, so it is caught before the cast.
        if (grown >= 18446744073709551615.0) return SIZE_MAX;
        const size_t to = (size_t)grown;
        // Keeps the buffer from shrinking. After the 600-token call a second one is again under
        // its 1264 MiB threshold and asks for the same 1040, so the current size is returned and
        // no reallocation follows.
        return to > size ? to : size;
    }
    }
    return size;
}

bool gpt_work_buffer::reserve(const gpt_growth_rule& rule, size_t mem_per_token, size_t n,
                              const char* func) {
    // On the first call the rule starts from the initial size, so a large first request with a
    // known mem_per_token is met by one allocation instead of two.
    size_t want = data == nullptr ? k_gpt_work_initial : size;
    // A mem_per_token of 0 means there is no measurement to scale by, so the size stays as it is.
    if (mem_per_token > 0) want = gpt_grown_size(rule, want, mem_per_token, n);
    // The null check matters on the first call, when there is nothing to keep even if want were
    // equal to size.
    if (data != nullptr && want == size) return true;
    // Contents need not survive, so the old memory goes only once the new
    // one is had.
    void* fresh = want == SIZE_MAX ? nullptr : malloc(want);
    if (fresh == nullptr) {
        fprintf(stderr, "%s: failed to allocate %zu bytes%s\n", func, want, rule.failure_tail);
        return false;
    }
    // Pointers into the old memory are dead from here on, so reserve has to come before the call's
    // context is created over the buffer.
    free(data);
    data = fresh;
    size = want;
    return true;
}

bool gpt_scratch_pair::reserve(size_t bytes0, size_t bytes1, const char* func) {
    // Once both buffers exist, the sizes passed in are ignored, even if they are larger.
    if (data0 != nullptr && data1 != nullptr) return true;
    if (data0 == nullptr) data0 = malloc(bytes0);
    if (data1 == nullptr) data1 = malloc(bytes1);
    if (data0 == nullptr || data1 == nullptr) {
        fprintf(stderr, "%s: failed to allocate %zu bytes. Try reducing batch size.\n", func,
                data0 == nullptr ? bytes0 : bytes1);
        return false;
    }
    size0 = bytes0;
    size1 = bytes1;
    return true;
}

void gpt_scratch_pair::use0(ggml_context* ctx) const { ggml_set_scratch(ctx, {0, size0, data0}); }
void gpt_scratch_pair::use1(ggml_context* ctx) const { ggml_set_scratch(ctx, {0, size1, data1}); }
void gpt_scratch_pair::off(ggml_context* ctx) { ggml_set_scratch(ctx, {0, 0, nullptr}); }

size_t gptj_scr0_bytes(int32_t n_ctx) { return n_ctx <= 8192 ? 536870912u : 1073741824u; }
size_t gptj_scr1_bytes() { return 536870912u; }

size_t gpt2_scr0_bytes(int32_t n_ctx, int32_t n_embd) {
    // The bound is exclusive here: a width of 2400 still gets the smaller sizes, whereas
    // mpt_scr0_bytes counts 7168 itself as large.
    const bool wide = n_embd > 2400;
    if (n_ctx <= 8192) return wide ? 536870912u : 268435456u;
    return wide ? 1073741824u : 536870912u;
}
size_t gpt2_scr1_bytes(int32_t n_embd) { return n_embd > 2400 ? 536870912u : 268435456u; }

size_t mpt_scr0_bytes(int32_t n_ctx, int32_t d_model) {
    // Held as size_t because the largest result, 4 GiB, is one more than a 32-bit unsigned value
    // can hold.
    const size_t gib = 1073741824u;
    const size_t base = d_model >= 7168 ? 2 * gib : gib;
    return n_ctx > 8192 ? 2 * base : base;
}
size_t mpt_scr1_bytes(int32_t d_model) { return d_model >= 7168 ? 2147483648u : 1073741824u; }

bool gpt_eval_args_ok(const char* func, int n_past, const std::vector<int32_t>& tokens,
                      int32_t n_vocab, int32_t n_ctx) {
    const size_t n = tokens.size();
    if (n == 0) {
        fprintf(stderr, "%s: no tokens to evaluate\n", func);
        return false;
    }
    // The sum is taken in 64 bits so that a large n_past cannot wrap. With n_ctx = 2048 and n_past
    // = 2000, 48 tokens fit and 49 are refused.
    if (n_past < 0 || n_ctx <= 0 || (int64_t)n_past + (int64_t)n > (int64_t)n_ctx) {
        fprintf(stderr, "%s: %zu tokens at n_past = %d do not fit the cache of %d positions\n", func, n,
                n_past, n_ctx);
        return false;
    }
    for (int32_t id : tokens) {
        if (id < 0 || id >= n_vocab) {
            fprintf(stderr, "%s: token id %d is outside the vocabulary of %d tokens\n", func, id,
                    n_vocab);
            return false;
        }
    }
    return true;
}

void gpt_last_logits(const float* rows, int32_t n_vocab, size_t n, std::vector<float>& out) {
    out.resize((size_t)n_vocab);
    // n must be at least 1, or n - 1 wraps; gpt_eval_args_ok refuses an empty batch beforehand.
    // With 50000 tokens in the vocabulary and n = 3, the copy starts at float 100000.
    memcpy(out.data(), rows + (size_t)n_vocab * (n - 1), sizeof(float) * (size_t)n_vocab);
}

namespace {
std::vector<uint8_t>& work_area() {
    // Made on first use and kept for the life of the process, so its storage is reused from one
    // graph to the next. Two graphs computed at once would write over each other here.
    static std::vector<uint8_t> area;
    return area;
}
} // namespace

void mrwk_graph_compute_helper(ggml_cgraph* graph, int n_threads) {
    llama_graph_compute_helper(work_area(), graph, n_threads);
}

// The reference is to the live area, not a copy, so its contents and size change with the next
// graph computed.
const std::vector<uint8_t>& mrwk_graph_work_area() { return work_area(); }
