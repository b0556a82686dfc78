/* The legacy LLaMA runtime v2: "ggml", "ggmf" and "ggjt" version 1 and 2
 * model files, multi-part ones included, on tensor library v2, with its own
 * loader, evaluation, tokenizers and interface, named apart so that it lives
 * beside the other runtimes. Plain C, with the C++ forms at the end. */
#ifndef LLAMA_V2_H
#define LLAMA_V2_H

#include "ggml_v2.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LLAMA_V2_API __attribute__((visibility("default")))

struct llama_v2_context;

typedef int32_t llama_v2_token;

/* Loading progress from 0 to 1. */
typedef void (*llama_v2_progress_callback)(float progress, void* ctx);

/* The dominant weight format of a file (its header's ftype word). */
enum llama_v2_ftype {
    LLAMA_V2_FTYPE_ALL_F32              = 0,
    LLAMA_V2_FTYPE_MOSTLY_F16           = 1,
    LLAMA_V2_FTYPE_MOSTLY_Q4_0          = 2,
    LLAMA_V2_FTYPE_MOSTLY_Q4_1          = 3,
    LLAMA_V2_FTYPE_MOSTLY_Q4_1_SOME_F16 = 4,
    LLAMA_V2_FTYPE_MOSTLY_Q4_2          = 5,
    LLAMA_V2_FTYPE_MOSTLY_Q4_3          = 6,
    LLAMA_V2_FTYPE_MOSTLY_Q8_0          = 7,
    LLAMA_V2_FTYPE_MOSTLY_Q5_0          = 8,
    LLAMA_V2_FTYPE_MOSTLY_Q5_1          = 9,
};

/* Settings of model loading and context creation, by value. */
struct llama_v2_context_params {
    int32_t n_ctx;        /* context length: KV cache positions */
    int32_t n_gpu_layers; /* layers offloaded (new nibble order only); above n_layer also the output */
    int32_t seed;         /* negative: from the clock */

    bool f16_kv;     /* KV cache in F16 (else F32) */
    bool logits_all; /* keep the logits of every token of a batch */
    bool vocab_only; /* vocabulary and hyper-parameters only */
    bool use_mmap;   /* map the file when every tensor's data is 4-byte aligned */
    bool use_mlock;
    bool embedding;  /* keep the final-norm embedding of the last token */

    /* NULL: dots on standard error, one per percent point */
    llama_v2_progress_callback progress_callback;
    void*                      progress_callback_user_data;
};

/* ------------------------------------------------------------------------
 * Set-up, capabilities
 * ------------------------------------------------------------------------ */

LLAMA_V2_API struct llama_v2_context_params llama_v2_context_default_params(void);

LLAMA_V2_API bool llama_v2_mmap_supported(void);
LLAMA_V2_API bool llama_v2_mlock_supported(void);

/* ------------------------------------------------------------------------
 * Contexts
 * ------------------------------------------------------------------------ */

/* Loads the model of path_model (and its parts path_model.1, ...) and makes
 * a context over it; NULL after printing why. */
LLAMA_V2_API struct llama_v2_context* llama_v2_init_from_file(const char* path_model,
                                                              struct llama_v2_context_params params);
/* NULL does nothing. Weights moved to a GPU stay there until the process ends. */
LLAMA_V2_API void llama_v2_free(struct llama_v2_context* ctx);

/* Applies a "ggla" adapter to the context's weights; 0 on success. */
LLAMA_V2_API int llama_v2_apply_lora_from_file(struct llama_v2_context* ctx, const char* path_lora,
                                               const char* path_base_model, int n_threads);

LLAMA_V2_API int  llama_v2_get_kv_cache_token_count(const struct llama_v2_context* ctx);
/* A negative seed takes the current time. */
LLAMA_V2_API void llama_v2_set_rng_seed(struct llama_v2_context* ctx, int seed);

/* State blobs and session files, as in the v3 runtime: copy leaves the
 * logits area past its filled part as dst held it; set returns 0 for a
 * blob that does not fit the context; false after printing why. */
LLAMA_V2_API size_t llama_v2_get_state_size(const struct llama_v2_context* ctx);
LLAMA_V2_API size_t llama_v2_copy_state_data(struct llama_v2_context* ctx, uint8_t* dst);
LLAMA_V2_API size_t llama_v2_set_state_data(struct llama_v2_context* ctx, const uint8_t* src);
LLAMA_V2_API bool llama_v2_load_session_file(struct llama_v2_context* ctx, const char* path_session,
                                             llama_v2_token* tokens_out, size_t n_token_capacity,
                                             size_t* n_token_count_out);
LLAMA_V2_API bool llama_v2_save_session_file(struct llama_v2_context* ctx, const char* path_session,
                                             const llama_v2_token* tokens, size_t n_token_count);

/* Writes fname_inp's F32 or F16 weight matrices as tensor-library-v2 blocks
 * of ftype (new nibble order) to the "ggjt" v3 file fname_out; nthread of 0
 * or less takes the hardware threads. 0 on success, 1 after printing why
 * (a partial output may be left). */
LLAMA_V2_API int llama_v2_model_quantize(const char* fname_inp, const char* fname_out,
                                         enum llama_v2_ftype ftype, int nthread);

/* ------------------------------------------------------------------------
 * Evaluation
 * ------------------------------------------------------------------------ */

/* Evaluates n_tokens ids at positions n_past on; 0 on success, 1 after
 * printing "failed to eval" (arguments it cannot take included). */
LLAMA_V2_API int llama_v2_eval(struct llama_v2_context* ctx, const llama_v2_token* tokens, int n_tokens,
                               int n_past, int n_threads);

/* ------------------------------------------------------------------------
 * Accessors
 * ------------------------------------------------------------------------ */

LLAMA_V2_API int llama_v2_n_vocab(const struct llama_v2_context* ctx);
LLAMA_V2_API int llama_v2_n_ctx(const struct llama_v2_context* ctx);
LLAMA_V2_API int llama_v2_n_embd(const struct llama_v2_context* ctx);

/* n_vocab floats (n_vocab per token of the last batch with logits_all). */
LLAMA_V2_API float* llama_v2_get_logits(struct llama_v2_context* ctx);
/* n_embd floats of the last token, when the context keeps them. */
LLAMA_V2_API float* llama_v2_get_embeddings(struct llama_v2_context* ctx);

LLAMA_V2_API llama_v2_token llama_v2_token_bos(void); /* 1 */
LLAMA_V2_API llama_v2_token llama_v2_token_eos(void); /* 2 */
LLAMA_V2_API llama_v2_token llama_v2_token_nl(void);  /* 13 */

/* ------------------------------------------------------------------------
 * Tokenizers
 * ------------------------------------------------------------------------ */

/* The merge tokenizer: writes the ids of text and returns their count, or
 * minus the count when n_max_tokens is smaller (nothing written then). An
 * empty text gives no ids, BOS included. */
LLAMA_V2_API int llama_v2_tokenize(struct llama_v2_context* ctx, const char* text, llama_v2_token* tokens,
                                   int n_max_tokens, bool add_bos);
/* The longest-match tokenizer of "ggml" files, the same way; an empty text
 * gives [1] with add_bos. */
LLAMA_V2_API int legacy_llama_v2_tokenize(struct llama_v2_context* ctx, const char* text,
                                          llama_v2_token* tokens, int n_max_tokens, bool add_bos);

/* The token's text, owned by the context; NULL for an id outside the vocabulary. */
LLAMA_V2_API const char* llama_v2_token_to_str(const struct llama_v2_context* ctx, llama_v2_token token);

/* ------------------------------------------------------------------------
 * Samplers
 * ------------------------------------------------------------------------ */

/* One candidate: p is meaningful after a softmax. */
typedef struct llama_v2_token_data {
    llama_v2_token id;
    float          logit;
    float          p;
} llama_v2_token_data;

/* The caller's candidates: the samplers reorder data in place and lower size
 * to shorten the list; sorted means descending by logit. */
typedef struct llama_v2_token_data_array {
    llama_v2_token_data* data;
    size_t               size;
    bool                 sorted;
} llama_v2_token_data_array;

/* Each adds its time to the context's sampling time (NULL: not counted);
 * the pickers count their token and need a context. A picker returns -1 for
 * an empty list, which a top-p cut with min_keep 0 may leave. */
LLAMA_V2_API void llama_v2_sample_softmax(struct llama_v2_context* ctx,
                                          llama_v2_token_data_array* candidates);
LLAMA_V2_API void llama_v2_sample_top_k(struct llama_v2_context* ctx,
                                        llama_v2_token_data_array* candidates, int k,
                                        size_t min_keep);
/* Cuts before the candidate at which the sum passes p. */
LLAMA_V2_API void llama_v2_sample_top_p(struct llama_v2_context* ctx,
                                        llama_v2_token_data_array* candidates, float p,
                                        size_t min_keep);
LLAMA_V2_API void llama_v2_sample_tail_free(struct llama_v2_context* ctx,
                                            llama_v2_token_data_array* candidates, float z,
                                            size_t min_keep);
LLAMA_V2_API void llama_v2_sample_typical(struct llama_v2_context* ctx,
                                          llama_v2_token_data_array* candidates, float p,
                                          size_t min_keep);
LLAMA_V2_API void llama_v2_sample_temperature(struct llama_v2_context* ctx,
                                              llama_v2_token_data_array* candidates, float temp);
LLAMA_V2_API void llama_v2_sample_repetition_penalty(struct llama_v2_context* ctx,
                                                     llama_v2_token_data_array* candidates,
                                                     const llama_v2_token* last_tokens,
                                                     size_t last_tokens_size, float penalty);
LLAMA_V2_API void llama_v2_sample_frequency_and_presence_penalties(
    struct llama_v2_context* ctx, llama_v2_token_data_array* candidates,
    const llama_v2_token* last_tokens, size_t last_tokens_size, float alpha_frequency,
    float alpha_presence);

/* mu is the caller's, typically started at 2 * tau. */
LLAMA_V2_API llama_v2_token llama_v2_sample_token_mirostat(struct llama_v2_context* ctx,
                                                           llama_v2_token_data_array* candidates,
                                                           float tau, float eta, int m, float* mu);
LLAMA_V2_API llama_v2_token llama_v2_sample_token_mirostat_v2(
    struct llama_v2_context* ctx, llama_v2_token_data_array* candidates, float tau, float eta,
    float* mu);
LLAMA_V2_API llama_v2_token llama_v2_sample_token_greedy(struct llama_v2_context* ctx,
                                                         llama_v2_token_data_array* candidates);
LLAMA_V2_API llama_v2_token llama_v2_sample_token(struct llama_v2_context* ctx,
                                                  llama_v2_token_data_array* candidates);

/* ------------------------------------------------------------------------
 * Timings and system information
 * ------------------------------------------------------------------------ */

LLAMA_V2_API void llama_v2_print_timings(struct llama_v2_context* ctx);
LLAMA_V2_API void llama_v2_reset_timings(struct llama_v2_context* ctx);

/* The build's CPU features; one process-wide text, valid until the next call. */
LLAMA_V2_API const char* llama_v2_print_system_info(void);

#ifdef __cplusplus
}

#include <string>
#include <utility>
#include <vector>

/* The ids of a byte string, all of them. */
LLAMA_V2_API std::vector<llama_v2_token> llama_v2_tokenize(struct llama_v2_context* ctx,
                                                           const std::string& text, bool add_bos);
LLAMA_V2_API std::vector<llama_v2_token> legacy_llama_v2_tokenize(struct llama_v2_context* ctx,
                                                                  const std::string& text, bool add_bos);

/* The model's tensors by name, in file order. The list belongs to the context. */
LLAMA_V2_API std::vector<std::pair<std::string, struct ggml_v2_tensor*>>&
llama_v2_internal_get_tensor_map(struct llama_v2_context* ctx);
#endif

#endif /* LLAMA_V2_H */
