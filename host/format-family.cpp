// The per-format records of the driver: for each runtime family and
// generation its loader, evaluation call, logits row, tokenizer, token
// texts, end-of-sequence id and context size, over the runtime handles and
// family records the load road filled. A runtime that holds no loaded
// context gives no tokens, empty texts and failed evaluations.
#include "format-family.h"

#include "context-reuse.h"
#include "load-branches.h"

#include "common.h"
#include "vocab.h"

#include <algorithm>
#include <cstdio>

namespace driver {

// Maps each file format code to a record of function pointers and flags, so the driver can load,
// tokenize, evaluate and read logits without knowing the runtime. Builder functions fill the
// records, and format_family_of builds them once and picks one by code. The functions keep no
// state of their own: they read the shared handles, vocab, logits, n_past and context_tokens at
// call time, so a load must fill these before the other calls give results. Starting at the
// unknown record keeps this pointer usable before any load.
const format_family* family = &format_family_of(FF_UNKNOWN);

namespace {

// ---------------------------------------------------------------------------
// Shared pieces

// The GPT-style tokenizer over `vocab` (GPT families, RWKV, unknown formats).
std::vector<int> tokenize_gpt(const std::string& s) {
    // Reads the shared vocab at call time, so the result depends on the load that filled it last.
    const std::vector<gpt_vocab::id> ids = gpt_tokenize(vocab, s);
    return std::vector<int>(ids.begin(), ids.end());
}

std::string vocab_text(int id) { return vocab.id_to_token[id]; } // a missing id gains an empty entry

// The pointer leads into the shared vector, so it holds only until a later evaluation resizes it.
// The count is the vector's present size, not n_vocab.
float* vector_logits(size_t* n) {
    *n = logits.size();
    return logits.data();
}

// A negative n_vocab must not reach the cast: -1 would turn into the largest size_t and be
// reported as a row length.
size_t vocab_rows() { return n_vocab > 0 ? (size_t)n_vocab : 0; }

int32_t eos_none(int32_t) { return 0; }
// A count of 50257 or 50400 gives 50256, and 50256 gives 0. A negative count such as -1 becomes
// 4294967295 and so also gives 50256.
int32_t eos_gpt(int32_t n) { return (uint32_t)n >= 50257 ? 50256 : 0; } // compared as unsigned
// The v2 records use this too. The id comes from the v3 runtime without a context, so it can be
// asked for at any time.
int32_t eos_legacy_llama(int32_t) { return llama_v3_token_eos(); }

int32_t loaded_context() { return loaded_n_ctx; }

// Families without a runtime for the code.
ModelLoadResult load_unknown(const load_context&) {
    printf("\nUnknown Model, cannot load.\n");
    return FAIL;
}
// The false is reported like a failed evaluation of a real runtime, so callers need no special
// case for unknown formats.
bool eval_none(const eval_call&) {
    printf("\nCannot find eval function\n");
    return false;
}

int32_t batch_of(const eval_call& c) { return (int32_t)c.tokens.size(); }

// A GPT-family record; the caller sets load and evaluate.
format_family gpt_family(const char* name, int32_t (*eos)(int32_t), bool blas) {
    format_family f;
    f.name           = name;
    f.logits         = vector_logits;
    f.tokenize       = tokenize_gpt;
    f.token_text     = vocab_text;
    f.eos            = eos;
    f.context_size   = loaded_context;
    // rwkv_family starts from this record and sets the flag back to false.
    f.own_context    = true;
    f.blas_batches   = blas;
    f.blas_batch_cap = 256;
    return f;
}

// ---------------------------------------------------------------------------
// Legacy LLaMA runtimes v2 (1-4) and v3 (5)

// The two runtimes offer the same calls, each over a context of its own.
template <typename Context, Context** handle,
          int (*eval)(Context*, const int32_t*, int, int, int), float* (*get_logits)(Context*),
          const char* (*to_str)(const Context*, int32_t)>
struct legacy_llama_calls {
    // The template takes the address of the global handle, not its value, so a context loaded
    // after the records were built is seen. The runtime answers 0 for success, which becomes true
    // here.
    static bool evaluate(const eval_call& c) {
        return *handle != nullptr && eval(*handle, c.tokens.data(), batch_of(c), c.n_past, c.n_threads) == 0;
    }
    // The count is set even when there is no context, so a caller must test the pointer and not
    // rely on n being 0.
    static float* logits(size_t* n) {
        *n = vocab_rows();
        return *handle ? get_logits(*handle) : nullptr;
    }
    static std::string token_text(int id) { return text_of(*handle ? to_str(*handle, id) : nullptr); }
};
using llama_v2_calls = legacy_llama_calls<llama_v2_context, &llama_ctx_v2, llama_v2_eval,
                                          llama_v2_get_logits, llama_v2_token_to_str>;
using llama_v3_calls = legacy_llama_calls<llama_v3_context, &llama_ctx_v3, llama_v3_eval,
                                          llama_v3_get_logits, llama_v3_token_to_str>;

std::vector<int> tokenize_llama_v2_oldest(const std::string& s) {
    // Format 1 shares the v2 context with formats 2 to 4 but needs its own tokenizer call, which
    // is why it has a separate record.
    return llama_ctx_v2 ? legacy_llama_v2_tokenize(llama_ctx_v2, s, true) : std::vector<int>();
}
std::vector<int> tokenize_llama_v2(const std::string& s) {
    return llama_ctx_v2 ? llama_v2_tokenize(llama_ctx_v2, s, true) : std::vector<int>();
}
std::vector<int> tokenize_llama_v3(const std::string& s) {
    return llama_ctx_v3 ? llama_v3_tokenize(llama_ctx_v3, s, true) : std::vector<int>();
}

// Calls fixes the runtime, while loader and tokenizer are passed in, so two records can share one
// runtime and differ only in how they tokenize.
template <typename Calls>
format_family legacy_llama(ModelLoadResult (*load)(const load_context&),
                           std::vector<int> (*tokenize)(const std::string&)) {
    format_family f;
    f.load         = load;
    f.evaluate     = Calls::evaluate;
    f.logits       = Calls::logits;
    f.tokenize     = tokenize;
    f.token_text   = Calls::token_text;
    f.eos          = eos_legacy_llama;
    f.context_size = loaded_context;
    f.blas_batches = true;
    return f;
}

// ---------------------------------------------------------------------------
// The current LLaMA runtime (GGUF: 6, 600)

// The request's thread counts go to the context, which takes the batch
// count for batches of 32 tokens or more.
bool eval_gguf(const eval_call& c) {
    if (llama_ctx_v4 == nullptr) return false;
    // Set before every decode because the counts belong to the request, while the context outlives
    // it.
    llama_set_n_threads(llama_ctx_v4, (uint32_t)c.n_threads, (uint32_t)c.n_threads_batch);
    // The batch only points at c.tokens, begins at position n_past and belongs to sequence 0, the
    // same one that shift_gguf and cut_gguf edit. Any nonzero answer counts as failure, including
    // the positive one for a cache without a free slot.
    return llama_decode(llama_ctx_v4, llama_batch_get_one(c.tokens.data(), batch_of(c), c.n_past, 0)) == 0;
}
float* logits_gguf(size_t* n) {
    *n = vocab_rows();
    return llama_ctx_v4 ? llama_get_logits(llama_ctx_v4) : nullptr;
}
std::vector<int> tokenize_gguf(const std::string& s) {
    return llama_ctx_v4 ? llama_tokenize(llama_ctx_v4, s, true, true) : std::vector<int>();
}
std::string text_gguf(int id) {
    if (llama_ctx_v4 == nullptr) return std::string();
    const llama_model* model = llama_get_model(llama_ctx_v4);
    // Valid ids run from 0 to the model's own vocabulary size less one. Others give an empty text
    // before the model is asked.
    if (id < 0 || id >= llama_n_vocab(model)) return std::string();
    return llama_token_to_piece_string(model, id);
}
int32_t eos_gguf(int32_t) { return llama_ctx_v4 ? llama_token_eos(llama_get_model(llama_ctx_v4)) : 0; }
// The context's own size is preferred, since it is what the cache really has; the recorded size
// serves only while no context exists.
int32_t context_gguf() { return llama_ctx_v4 ? (int32_t)llama_n_ctx(llama_ctx_v4) : loaded_n_ctx; }
// The context was made with blas_batch_size as its batch size.
int32_t max_batch_gguf() { return std::max(1, blas_batch_size); }
void shift_gguf(std::vector<int>& prompt, int32_t budget, int32_t n_ctx) {
    // Passing the shared context_tokens lets the list and the cache lose the same stretch, so
    // entry i stays at position i. The prompt is not changed. With n_ctx 2048, nothing moves
    // unless at least 251 prompt tokens follow the common beginning (2048 / 40 + 200).
    if (llama_ctx_v4) PurgeMissingTokens(llama_ctx_v4, context_tokens, prompt, budget, n_ctx);
}
void cut_gguf(int32_t from) {
    // The end of -1 means no upper bound: a cut from 10 keeps positions 0 to 9. The caller has to
    // shorten context_tokens to match.
    if (llama_ctx_v4) llama_kv_cache_seq_rm(llama_ctx_v4, 0, from, -1);
}

// These are the only records built here with a shift and a cut, because both work by editing the
// cache of this runtime by position.
format_family gguf_family(const char* name) {
    format_family f;
    f.name          = name;
    f.load          = load_llama_gguf;
    f.evaluate      = eval_gguf;
    f.logits        = logits_gguf;
    f.tokenize      = tokenize_gguf;
    f.token_text    = text_gguf;
    f.eos           = eos_gguf;
    f.context_size  = context_gguf;
    f.gguf          = true;
    f.own_context   = true;
    f.blas_batches  = true;
    f.max_batch     = max_batch_gguf;
    f.shift_context = shift_gguf;
    f.cut_cache     = cut_gguf;
    return f;
}

// ---------------------------------------------------------------------------
// RWKV (300: file version 100, 301: version 101)

// After an evaluation: the logits into `logits` (never more than the context
// holds), and the next evaluation continues from this state.
template <typename Context>
void after_rwkv_eval(Context* ctx, size_t logits_count) {
    // Bounded by both sizes, so the loop neither reads past the context's buffer nor copies rows
    // without a vocabulary entry.
    const size_t n = std::min(rwkv_vocab.size(), logits_count);
    // Grows but never shrinks, so entries from n on keep their earlier values and still count in
    // what vector_logits reports.
    if (logits.size() < n) logits.resize(n);
    for (size_t i = 0; i < n; ++i) logits[i] = ctx->logits_out[i];
    // From here on input and output are the same buffer, so each evaluation advances the state in
    // place.
    ctx->state_in = ctx->state_out;
}

// A prompt the reuse used up evaluates the last context token again to get
// logits; a fresh context starts from no state.
template <typename Context>
void resume_rwkv(Context* ctx, std::vector<int>& prompt) {
    if (ctx == nullptr) return;
    // n_past must already hold the reuse count for this request. At 0 nothing is kept, and a null
    // input state makes the runtime begin afresh.
    if (n_past == 0) {
        ctx->state_in = nullptr;
        return;
    }
    ctx->state_in = ctx->state_out;
    if (prompt.empty() && !context_tokens.empty()) {
        // The token moves from one list to the other so that it is not recorded twice: context 5,
        // 8, 9 with an empty prompt becomes context 5, 8 and prompt 9.
        prompt.push_back(context_tokens.back());
        context_tokens.pop_back();
    }
}

bool eval_rwkv_v2(const eval_call& c) {
    rwkv_v2_context* ctx = rwkv_ctx_v2;
    if (ctx == nullptr || c.tokens.empty()) return false;
    // One token per call: only tokens[0] is evaluated, and the position is carried by the state,
    // not by n_past.
    const bool ok = rwkv_v2_eval(ctx, c.tokens[0], ctx->state_in, ctx->state_out, ctx->logits_out);
    if (ok) after_rwkv_eval(ctx, rwkv_v2_get_logits_buffer_element_count(ctx));
    return ok;
}
bool eval_rwkv(const eval_call& c) {
    rwkv_context* ctx = rwkv_ctx_v3;
    if (ctx == nullptr || c.tokens.empty()) return false;
    // Early prompt tokens only advance the state.
    float*     out = c.logits ? ctx->logits_out : nullptr;
    // With a null output the buffer keeps the values of an earlier evaluation, and those are
    // copied afterwards. The shared logits therefore belong to this token only if the call asked
    // for them.
    const bool ok  = rwkv_eval(ctx, c.n_threads, c.tokens[0], ctx->state_in, ctx->state_out, out);
    if (ok) after_rwkv_eval(ctx, rwkv_get_logits_buffer_element_count(ctx));
    return ok;
}

format_family rwkv_family(bool v2) {
    format_family f = gpt_family("RWKV", eos_none, false);
    f.own_context   = false;
    f.load          = load_rwkv;
    f.evaluate      = v2 ? eval_rwkv_v2 : eval_rwkv;
    // Neither lambda captures anything, so both convert to one function pointer type. Each reads
    // its handle when called, not when the record is built.
    f.resume        = v2 ? [](std::vector<int>& p) { resume_rwkv(rwkv_ctx_v2, p); }
                         : [](std::vector<int>& p) { resume_rwkv(rwkv_ctx_v3, p); };
    return f;
}

// ---------------------------------------------------------------------------
// GPT families: the current library's evaluations ask for scratch buffers.

bool eval_gptj_v1(const eval_call& c) {
    // This call serves formats 1 and 2, so it passes file_format on to tell them apart; the global
    // must match the loaded model.
    return legacy_gptj_eval(gptj_ctx_v1, c.n_threads, c.n_past, c.tokens, logits, mem_per_token, file_format);
}
bool eval_gptj_v2(const eval_call& c) {
    return gptj_v2_eval(gptj_ctx_v2, c.n_threads, c.n_past, c.tokens, logits, mem_per_token);
}
bool eval_gptj(const eval_call& c) {
    return gptj_eval(gptj_ctx_v3, c.n_threads, c.n_past, c.tokens, logits, mem_per_token, true);
}
bool eval_gpt2_v1(const eval_call& c) {
    // Only one format uses this call, so the code is a constant here, unlike in eval_gpt2_v2,
    // which serves two.
    return legacy_gpt2_eval(gpt2_ctx_v1, c.n_threads, c.n_past, c.tokens, logits, mem_per_token, FF_GPT2_1);
}
bool eval_gpt2_v2(const eval_call& c) {
    return gpt2_v2_eval(gpt2_ctx_v2, c.n_threads, c.n_past, c.tokens, logits, mem_per_token, file_format);
}
bool eval_gpt2(const eval_call& c) {
    return gpt2_eval(gpt2_ctx_v3, c.n_threads, c.n_past, c.tokens, logits, mem_per_token, true);
}
bool eval_neox_v2(const eval_call& c) {
    return gpt_neox_v2_eval(neox_ctx_v2, c.n_threads, c.n_past, c.tokens, logits, mem_per_token);
}
bool eval_neox(const eval_call& c) {
    return gpt_neox_eval(neox_ctx_v3, c.n_threads, c.n_past, c.tokens, logits, mem_per_token, true);
}
bool eval_mpt(const eval_call& c) {
    // The argument order differs from the other families: an extra flag stands before
    // mem_per_token, and the last true is the scratch request.
    return mpt_eval(mpt_ctx_v3, c.n_threads, c.n_past, c.tokens, logits, false, mem_per_token, true);
}

format_family gpt_row(const char* name, int32_t (*eos)(int32_t), bool blas,
                      ModelLoadResult (*load)(const load_context&), bool (*eval)(const eval_call&)) {
    format_family f = gpt_family(name, eos, blas);
    f.load          = load;
    f.evaluate      = eval;
    return f;
}

format_family unknown_family() {
    // Built on the GPT record so that tokenizing, texts and logits have functions to call even
    // when no model was recognised.
    format_family f = gpt_family("LLAMA", eos_none, false);
    f.load     = load_unknown;
    f.evaluate = eval_none;
    return f;
}

} // namespace

// The static records are all built at the first call and live until the program ends, so callers
// may keep the address of the result, as family does. Building them touches no runtime, which lets
// this run during static initialization.
const format_family& format_family_of(FileFormat format) {
    static const format_family unknown        = unknown_family();
    static const format_family llama_v2_first =
        legacy_llama<llama_v2_calls>(load_llama_v2, tokenize_llama_v2_oldest);
    static const format_family llama_v2    = legacy_llama<llama_v2_calls>(load_llama_v2, tokenize_llama_v2);
    static const format_family llama_v3    = legacy_llama<llama_v3_calls>(load_llama_v3, tokenize_llama_v3);
    static const format_family llama_gguf     = gguf_family("LLAMA");
    static const format_family falcon_gguf    = gguf_family("FALCON");
    static const format_family rwkv_v2        = rwkv_family(true);
    static const format_family rwkv           = rwkv_family(false);
    // The oldest GPT-J and GPT-2 generations never take BLAS batches.
    static const format_family gptj_v1 = gpt_row("GPT-J", eos_gpt, false, load_gptj, eval_gptj_v1);
    static const format_family gptj_v2 = gpt_row("GPT-J", eos_gpt, true, load_gptj, eval_gptj_v2);
    static const format_family gptj    = gpt_row("GPT-J", eos_gpt, true, load_gptj, eval_gptj);
    static const format_family gpt2_v1 = gpt_row("GPT-2", eos_gpt, false, load_gpt2, eval_gpt2_v1);
    static const format_family gpt2_v2 = gpt_row("GPT-2", eos_gpt, true, load_gpt2, eval_gpt2_v2);
    static const format_family gpt2    = gpt_row("GPT-2", eos_gpt, true, load_gpt2, eval_gpt2);
    static const format_family neox_v2 = gpt_row("GPT-NEO-X", eos_none, true, load_neox, eval_neox_v2);
    static const format_family neox    = gpt_row("GPT-NEO-X", eos_none, true, load_neox, eval_neox);
    static const format_family mpt     = gpt_row("MPT", eos_none, true, load_mpt, eval_mpt);

    switch (format) {
    case FF_LLAMA_1: return llama_v2_first;
    case FF_LLAMA_2:
    case FF_LLAMA_3:
    case FF_LLAMA_4: return llama_v2;
    case FF_LLAMA_5: return llama_v3;
    case FF_LLAMA_GGUF: return llama_gguf;
    case FF_FALCON_GGUF: return falcon_gguf;
    case FF_RWKV_1: return rwkv_v2;
    case FF_RWKV_2: return rwkv;
    // check_file_format itself never answers FF_GPTJ_2, FF_NEOX_1 or FF_NEOX_3; the cases serve
    // callers that pass these codes.
    case FF_GPTJ_1:
    case FF_GPTJ_2: return gptj_v1;
    // A GPT-J file with ftype 1001 is detected as FF_GPTJ_4 and one with ftype 2 as FF_GPTJ_3;
    // both evaluate through the v2 library.
    case FF_GPTJ_3:
    case FF_GPTJ_4: return gptj_v2;
    case FF_GPTJ_5: return gptj;
    case FF_GPT2_1: return gpt2_v1;
    case FF_GPT2_2:
    case FF_GPT2_3: return gpt2_v2;
    case FF_GPT2_4: return gpt2;
    case FF_NEOX_1:
    case FF_NEOX_2:
    case FF_NEOX_3:
    case FF_NEOX_4:
    case FF_NEOX_5: return neox_v2;
    case FF_NEOX_6:
    case FF_NEOX_7: return neox;
    case FF_MPT_1: return mpt;
    // Takes FF_UNKNOWN and every code not listed, so the caller always gets a complete record
    // whose load fails, never a null.
    default: return unknown;
    }
}

} // namespace driver
