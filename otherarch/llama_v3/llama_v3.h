/* The legacy LLaMA runtime v3: "ggjt" model files (versions other than 1
 * and 2) on the current tensor library, with its own loader, evaluation,
 * tokenizer and interface, named apart so that it lives beside the current
 * runtime. Plain C, with two C++ forms at the end. */
#ifndef LLAMA_V3_H
#define LLAMA_V3_H

#include "ggml.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LLAMA_V3_API __attribute__((visibility("default")))

/* Largest number of CUDA devices: the length of a tensor split. */
#define LLAMA_V3_MAX_DEVICES 16

/* A seed of this value takes the current time. */
#define LLAMA_V3_DEFAULT_SEED 0xFFFFFFFF

struct llama_v3_model;
struct llama_v3_context;

typedef int32_t llama_v3_token;

/* Levels handed to the log callback. */
enum llama_v3_log_level {
    LLAMA_V3_LOG_LEVEL_ERROR = 2,
    LLAMA_V3_LOG_LEVEL_WARN  = 3,
    LLAMA_V3_LOG_LEVEL_INFO  = 4,
};

/* Receives each message whole; text is valid for the call only. */
typedef void (*llama_v3_log_callback)(enum llama_v3_log_level level, const char* text,
                                      void* user_data);

/* Loading progress from 0 to 1. */
typedef void (*llama_v3_progress_callback)(float progress, void* user_data);

/* The dominant weight format of a file (its header's ftype word). */
enum llama_v3_ftype {
    LLAMA_V3_FTYPE_ALL_F32              = 0,
    LLAMA_V3_FTYPE_MOSTLY_F16           = 1,
    LLAMA_V3_FTYPE_MOSTLY_Q4_0          = 2,
    LLAMA_V3_FTYPE_MOSTLY_Q4_1          = 3,
    LLAMA_V3_FTYPE_MOSTLY_Q4_1_SOME_F16 = 4,
    /* 5 and 6 are retired */
    LLAMA_V3_FTYPE_MOSTLY_Q8_0          = 7,
    LLAMA_V3_FTYPE_MOSTLY_Q5_0          = 8,
    LLAMA_V3_FTYPE_MOSTLY_Q5_1          = 9,
    LLAMA_V3_FTYPE_MOSTLY_Q2_K          = 10,
    LLAMA_V3_FTYPE_MOSTLY_Q3_K_S        = 11,
    LLAMA_V3_FTYPE_MOSTLY_Q3_K_M        = 12,
    LLAMA_V3_FTYPE_MOSTLY_Q3_K_L        = 13,
    LLAMA_V3_FTYPE_MOSTLY_Q4_K_S        = 14,
    LLAMA_V3_FTYPE_MOSTLY_Q4_K_M        = 15,
    LLAMA_V3_FTYPE_MOSTLY_Q5_K_S        = 16,
    LLAMA_V3_FTYPE_MOSTLY_Q5_K_M        = 17,
    LLAMA_V3_FTYPE_MOSTLY_Q6_K          = 18,
};

/* Settings of model loading and context creation, by value. */
struct llama_v3_context_params {
    uint32_t seed;         /* LLAMA_V3_DEFAULT_SEED: from the clock */
    int32_t  n_ctx;        /* context length: KV cache positions */
    int32_t  n_batch;      /* batch size the buffers are sized for */
    int32_t  n_gqa;        /* grouped-query factor n_head / n_head_kv */
    float    rms_norm_eps;
    int32_t  n_gpu_layers; /* n_layer: all layers, + 1 norm and output, + 2 V cache, + 3 K cache */
    int32_t  main_gpu;
    const float* tensor_split; /* LLAMA_V3_MAX_DEVICES proportions, or NULL */

    float rope_freq_base;
    float rope_freq_scale;

    llama_v3_progress_callback progress_callback;
    void*                      progress_callback_user_data;

    bool low_vram;   /* no GPU scratch buffer; the norm stays on the CPU */
    bool mul_mat_q;  /* quantized matrix-multiplication kernels on the GPU */
    bool f16_kv;     /* KV cache in F16 (else F32) */
    bool logits_all; /* keep the logits of every token of a batch */
    bool vocab_only; /* vocabulary and hyper-parameters only */
    bool use_mmap;
    bool use_mlock;
    bool embedding;  /* keep the final-norm embedding of the last token */
};

/* Times in milliseconds; the counts are at least 1. */
struct llama_v3_timings {
    double t_start_ms;
    double t_end_ms;
    double t_load_ms;
    double t_sample_ms;
    double t_p_eval_ms;
    double t_eval_ms;

    int32_t n_sample;
    int32_t n_p_eval;
    int32_t n_eval;
};

/* ------------------------------------------------------------------------
 * Set-up, capabilities, logging
 * ------------------------------------------------------------------------ */

LLAMA_V3_API struct llama_v3_context_params llama_v3_context_default_params(void);

LLAMA_V3_API int  llama_v3_max_devices(void);
LLAMA_V3_API bool llama_v3_mmap_supported(void);
LLAMA_V3_API bool llama_v3_mlock_supported(void);

/* Buffer multiplier for large batches: 1 up to 512, 2 up to 1024, else 4. */
LLAMA_V3_API int get_blas_batch_mul3(int n_batch);

/* Runs the tensor library's one-time set-up (and NUMA discovery). */
LLAMA_V3_API void llama_v3_backend_init(bool numa);
LLAMA_V3_API void llama_v3_backend_free(void);

LLAMA_V3_API int64_t llama_v3_time_us(void);

/* The ftype's name, "unknown, may not work" for other values. */
LLAMA_V3_API const char* llama_v3_ftype_name(enum llama_v3_ftype ftype);

/* NULL restores the default callback (standard error). Not synchronised
 * with logging on other threads. */
LLAMA_V3_API void llama_v3_log_set(llama_v3_log_callback log_callback, void* user_data);

/* ------------------------------------------------------------------------
 * Models and contexts
 * ------------------------------------------------------------------------ */

/* NULL after logging why. */
LLAMA_V3_API struct llama_v3_model* llama_v3_load_model_from_file(
    const char* path_model, struct llama_v3_context_params params);
/* NULL does nothing. */
LLAMA_V3_API void llama_v3_free_model(struct llama_v3_model* model);

/* A context over a model that must outlive it; NULL after logging why. */
LLAMA_V3_API struct llama_v3_context* llama_v3_new_context_with_model(
    struct llama_v3_model* model, struct llama_v3_context_params params);
/* Loads the model and a context that owns it (freed with the context). */
LLAMA_V3_API struct llama_v3_context* llama_v3_init_from_file(
    const char* path_model, struct llama_v3_context_params params);
/* Frees the context, and its model when the context owns it; NULL does nothing. */
LLAMA_V3_API void llama_v3_free(struct llama_v3_context* ctx);

/* Applies a "ggla" adapter to the context's weights in place (a base model
 * path may be NULL); 0 on success, 1 after logging why. */
LLAMA_V3_API int llama_v3_apply_lora_from_file(struct llama_v3_context* ctx, const char* path_lora,
                                               const char* path_base_model, int n_threads);
/* The same for a model directly; 1 after logging why. */
LLAMA_V3_API int llama_v3_model_apply_lora_from_file(struct llama_v3_model* model, const char* path_lora,
                                                     const char* path_base_model, int n_threads);

LLAMA_V3_API int  llama_v3_get_kv_cache_token_count(const struct llama_v3_context* ctx);
LLAMA_V3_API void llama_v3_set_rng_seed(struct llama_v3_context* ctx, uint32_t seed);

/* State blobs: the generator, logits, embedding and filled cache positions.
 * The size bounds every blob of the context; copy writes one into dst (of
 * that size) and returns its bytes; set restores one and returns the bytes
 * read, 0 when the blob does not fit the context (nothing changes then). */
LLAMA_V3_API size_t llama_v3_get_state_size(const struct llama_v3_context* ctx);
LLAMA_V3_API size_t llama_v3_copy_state_data(struct llama_v3_context* ctx, uint8_t* dst);
LLAMA_V3_API size_t llama_v3_set_state_data(struct llama_v3_context* ctx, const uint8_t* src);

/* Session files: the tokens that made the state, then its blob; false after
 * logging why. Loading needs the same model loaded with the same settings. */
LLAMA_V3_API bool llama_v3_load_session_file(struct llama_v3_context* ctx, const char* path_session,
                                             llama_v3_token* tokens_out, size_t n_token_capacity,
                                             size_t* n_token_count_out);
LLAMA_V3_API bool llama_v3_save_session_file(struct llama_v3_context* ctx, const char* path_session,
                                             const llama_v3_token* tokens, size_t n_token_count);

/* ------------------------------------------------------------------------
 * Evaluation
 * ------------------------------------------------------------------------ */

/* Evaluates n_tokens ids (or rows of n_embd floats) at positions n_past on;
 * 0 on success, 1 after logging "failed to eval" (bad arguments included). */
LLAMA_V3_API int llama_v3_eval(struct llama_v3_context* ctx, const llama_v3_token* tokens,
                               int n_tokens, int n_past, int n_threads);
LLAMA_V3_API int llama_v3_eval_embd(struct llama_v3_context* ctx, const float* embd, int n_tokens,
                                    int n_past, int n_threads);
/* Evaluates the BOS token at position 511 and writes the graph to fname;
 * the context needs at least 512 positions. */
LLAMA_V3_API int llama_v3_eval_export(struct llama_v3_context* ctx, const char* fname);

/* The offload function of tensors that stay on the CPU. */
LLAMA_V3_API void llama_v3_nop(struct ggml_tensor* tensor);

/* ------------------------------------------------------------------------
 * Accessors
 * ------------------------------------------------------------------------ */

LLAMA_V3_API int llama_v3_n_vocab(const struct llama_v3_context* ctx);
LLAMA_V3_API int llama_v3_n_ctx(const struct llama_v3_context* ctx);
LLAMA_V3_API int llama_v3_n_embd(const struct llama_v3_context* ctx);
LLAMA_V3_API int llama_v3_n_vocab_from_model(const struct llama_v3_model* model);
LLAMA_V3_API int llama_v3_n_ctx_from_model(const struct llama_v3_model* model);
LLAMA_V3_API int llama_v3_n_embd_from_model(const struct llama_v3_model* model);

/* "LLaMA <size class> <ftype name>" with snprintf semantics. */
LLAMA_V3_API int llama_v3_model_type(const struct llama_v3_model* model, char* buf, size_t buf_size);

/* The first min(capacity, n_vocab) texts and scores; returns that count. */
LLAMA_V3_API int llama_v3_get_vocab(const struct llama_v3_context* ctx, const char** strings,
                                    float* scores, int capacity);
LLAMA_V3_API int llama_v3_get_vocab_from_model(const struct llama_v3_model* model,
                                               const char** strings, float* scores, int capacity);

/* n_vocab floats (n_vocab per token of the last batch with logits_all). */
LLAMA_V3_API float* llama_v3_get_logits(struct llama_v3_context* ctx);
/* n_embd floats, or NULL when the context keeps no embedding. */
LLAMA_V3_API float* llama_v3_get_embeddings(struct llama_v3_context* ctx);

LLAMA_V3_API llama_v3_token llama_v3_token_bos(void); /* 1 */
LLAMA_V3_API llama_v3_token llama_v3_token_eos(void); /* 2 */
LLAMA_V3_API llama_v3_token llama_v3_token_nl(void);  /* 13 */

/* ------------------------------------------------------------------------
 * Tokenizer
 * ------------------------------------------------------------------------ */

/* Writes the ids of text (no space added in front) and returns their count,
 * or minus the count when n_max_tokens is smaller (nothing written then). */
LLAMA_V3_API int llama_v3_tokenize_with_model(const struct llama_v3_model* model, const char* text,
                                              llama_v3_token* tokens, int n_max_tokens,
                                              bool add_bos);
LLAMA_V3_API int llama_v3_tokenize(struct llama_v3_context* ctx, const char* text,
                                   llama_v3_token* tokens, int n_max_tokens, bool add_bos);

/* The token's text, owned by the model; NULL for an id outside the vocabulary. */
LLAMA_V3_API const char* llama_v3_token_to_str_with_model(const struct llama_v3_model* model,
                                                          llama_v3_token token);
LLAMA_V3_API const char* llama_v3_token_to_str(const struct llama_v3_context* ctx,
                                               llama_v3_token token);

/* ------------------------------------------------------------------------
 * Samplers
 * ------------------------------------------------------------------------ */

/* One candidate: p is meaningful after a softmax. */
typedef struct llama_v3_token_data {
    llama_v3_token id;
    float          logit;
    float          p;
} llama_v3_token_data;

/* The caller's candidates: the samplers reorder data in place and lower size
 * to shorten the list; sorted means descending by logit. */
typedef struct llama_v3_token_data_array {
    llama_v3_token_data* data;
    size_t               size;
    bool                 sorted;
} llama_v3_token_data_array;

/* Each adds its time to the context's sampling time (NULL: not counted);
 * the pickers count their token and need a context. A picker returns -1 for
 * an empty list. */
LLAMA_V3_API void llama_v3_sample_softmax(struct llama_v3_context* ctx,
                                          llama_v3_token_data_array* candidates);
LLAMA_V3_API void llama_v3_sample_top_k(struct llama_v3_context* ctx,
                                        llama_v3_token_data_array* candidates, int k,
                                        size_t min_keep);
LLAMA_V3_API void llama_v3_sample_top_p(struct llama_v3_context* ctx,
                                        llama_v3_token_data_array* candidates, float p,
                                        size_t min_keep);
LLAMA_V3_API void llama_v3_sample_tail_free(struct llama_v3_context* ctx,
                                            llama_v3_token_data_array* candidates, float z,
                                            size_t min_keep);
LLAMA_V3_API void llama_v3_sample_typical(struct llama_v3_context* ctx,
                                          llama_v3_token_data_array* candidates, float p,
                                          size_t min_keep);
LLAMA_V3_API void llama_v3_sample_temperature(struct llama_v3_context* ctx,
                                              llama_v3_token_data_array* candidates, float temp);
LLAMA_V3_API void llama_v3_sample_repetition_penalty(struct llama_v3_context* ctx,
                                                     llama_v3_token_data_array* candidates,
                                                     const llama_v3_token* last_tokens,
                                                     size_t last_tokens_size, float penalty);
LLAMA_V3_API void llama_v3_sample_frequency_and_presence_penalties(
    struct llama_v3_context* ctx, llama_v3_token_data_array* candidates,
    const llama_v3_token* last_tokens, size_t last_tokens_size, float alpha_frequency,
    float alpha_presence);
/* candidates must be the n_vocab tokens in id order, as made from a logits
 * row (else an error is logged and nothing changes); the guidance context's
 * logits become their log-softmax. */
LLAMA_V3_API void llama_v3_sample_classifier_free_guidance(struct llama_v3_context* ctx,
                                                           llama_v3_token_data_array* candidates,
                                                           struct llama_v3_context* guidance_ctx,
                                                           float scale);

/* mu is the caller's, typically started at 2 * tau. */
LLAMA_V3_API llama_v3_token llama_v3_sample_token_mirostat(struct llama_v3_context* ctx,
                                                           llama_v3_token_data_array* candidates,
                                                           float tau, float eta, int m, float* mu);
LLAMA_V3_API llama_v3_token llama_v3_sample_token_mirostat_v2(
    struct llama_v3_context* ctx, llama_v3_token_data_array* candidates, float tau, float eta,
    float* mu);
LLAMA_V3_API llama_v3_token llama_v3_sample_token_greedy(struct llama_v3_context* ctx,
                                                         llama_v3_token_data_array* candidates);
LLAMA_V3_API llama_v3_token llama_v3_sample_token(struct llama_v3_context* ctx,
                                                  llama_v3_token_data_array* candidates);

/* ------------------------------------------------------------------------
 * Grammar-constrained sampling
 * ------------------------------------------------------------------------ */

enum llama_v3_gretype {
    LLAMA_V3_GRETYPE_END            = 0, /* end of a rule */
    LLAMA_V3_GRETYPE_ALT            = 1, /* start of the next alternate */
    LLAMA_V3_GRETYPE_RULE_REF       = 2, /* value: rule index */
    LLAMA_V3_GRETYPE_CHAR           = 3, /* value: code point starting a set */
    LLAMA_V3_GRETYPE_CHAR_NOT       = 4, /* value: code point starting a negated set */
    LLAMA_V3_GRETYPE_CHAR_RNG_UPPER = 5, /* value: inclusive upper bound of a range */
    LLAMA_V3_GRETYPE_CHAR_ALT       = 6, /* value: a further code point of the set */
};

typedef struct llama_v3_grammar_element {
    enum llama_v3_gretype type;
    uint32_t              value;
} llama_v3_grammar_element;

/* An incomplete UTF-8 sequence: the bits so far and the continuation bytes
 * still expected (0: complete, -1: invalid bytes). */
typedef struct llama_v3_partial_utf8 {
    uint32_t value;
    int32_t  n_remain;
} llama_v3_partial_utf8;

struct llama_v3_grammar;

/* A grammar over copies of n_rules element arrays, each read up to its END;
 * NULL, after logging why, for a start rule or a reference outside the
 * rules and for left recursion. */
LLAMA_V3_API struct llama_v3_grammar* llama_v3_grammar_init(const llama_v3_grammar_element** rules,
                                                            size_t n_rules,
                                                            size_t start_rule_index);
/* NULL does nothing. */
LLAMA_V3_API void llama_v3_grammar_free(struct llama_v3_grammar* grammar);

/* Sets the logit of every candidate the grammar cannot take next to
 * -infinity: end of sequence (2) unless the grammar is complete, empty
 * texts, and texts no parse can continue with. */
LLAMA_V3_API void llama_v3_sample_grammar(struct llama_v3_context* ctx,
                                          llama_v3_token_data_array* candidates,
                                          const struct llama_v3_grammar* grammar);
/* Advances the grammar over the token's text; a token the grammar cannot
 * take is logged as an error and leaves it unchanged. */
LLAMA_V3_API void llama_v3_grammar_accept_token(struct llama_v3_context* ctx,
                                                struct llama_v3_grammar* grammar,
                                                llama_v3_token token);

/* ------------------------------------------------------------------------
 * Model quantizer
 * ------------------------------------------------------------------------ */

typedef struct llama_v3_model_quantize_params {
    int32_t             nthread;                /* 0 or less: the hardware threads */
    enum llama_v3_ftype ftype;                  /* target file type */
    bool                allow_requantize;       /* quantized sources may be quantized again */
    bool                quantize_output_tensor; /* "output.weight" too */
} llama_v3_model_quantize_params;

LLAMA_V3_API struct llama_v3_model_quantize_params llama_v3_model_quantize_default_params(void);

/* Writes fname_inp's weight matrices in the target's formats (with the
 * k-quant mixes) to the "ggjt" v3 file fname_out; 0 on success, 1 after
 * logging why (a partial output may be left). */
LLAMA_V3_API int llama_v3_model_quantize(const char* fname_inp, const char* fname_out,
                                         const llama_v3_model_quantize_params* params);

/* ------------------------------------------------------------------------
 * Timings and system information
 * ------------------------------------------------------------------------ */

LLAMA_V3_API struct llama_v3_timings llama_v3_get_timings(struct llama_v3_context* ctx);
LLAMA_V3_API void llama_v3_print_timings(struct llama_v3_context* ctx);
LLAMA_V3_API void llama_v3_reset_timings(struct llama_v3_context* ctx);

/* The build's CPU features; one process-wide text, valid until the next call. */
LLAMA_V3_API const char* llama_v3_print_system_info(void);

#ifdef __cplusplus
}

#include <string>
#include <utility>
#include <vector>

/* The ids of a byte string; the vector form grows until they fit. */
LLAMA_V3_API std::vector<llama_v3_token> llama_v3_tokenize(struct llama_v3_context* ctx,
                                                           const std::string& text, bool add_bos);

/* The code points of a zero-terminated text, continuing partial_start, and a
 * 0 entry; with the incomplete sequence at its end. Invalid bytes give {0}
 * and {0, -1}. */
LLAMA_V3_API std::pair<std::vector<uint32_t>, llama_v3_partial_utf8>
decode_utf8(const char* src, llama_v3_partial_utf8 partial_start);

/* The model's tensors by name, in file order. The list belongs to the model. */
LLAMA_V3_API const std::vector<std::pair<std::string, struct ggml_tensor*>>&
llama_v3_internal_get_tensor_map(struct llama_v3_context* ctx);
#endif

#endif /* LLAMA_V3_H */
