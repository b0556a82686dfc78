/* The LLaMA-family runtime: GGUF model files of the supported architectures,
 * their parameter records, process set-up, capabilities and the log callback.
 * Plain C so that any host can include it. */
#ifndef LLAMA_H
#define LLAMA_H

#include "ggml.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LLAMA_API __attribute__((visibility("default")))

/* Largest number of CUDA devices: the length of a tensor split. */
#define LLAMA_MAX_DEVICES 16

/* A loaded model and a context over it (created by later entry points). */
struct llama_model;
struct llama_context;

typedef int32_t llama_token;

/* ------------------------------------------------------------------------
 * Enumerations stored in or read from model files
 * ------------------------------------------------------------------------ */

/* Whole-model weight type; the values are stored in "general.file_type". */
enum llama_ftype {
    LLAMA_FTYPE_ALL_F32              = 0,
    LLAMA_FTYPE_MOSTLY_F16           = 1,
    LLAMA_FTYPE_MOSTLY_Q4_0          = 2,
    LLAMA_FTYPE_MOSTLY_Q4_1          = 3,
    LLAMA_FTYPE_MOSTLY_Q4_1_SOME_F16 = 4,
    /* 5 and 6 are retired */
    LLAMA_FTYPE_MOSTLY_Q8_0          = 7,
    LLAMA_FTYPE_MOSTLY_Q5_0          = 8,
    LLAMA_FTYPE_MOSTLY_Q5_1          = 9,
    LLAMA_FTYPE_MOSTLY_Q2_K          = 10,
    LLAMA_FTYPE_MOSTLY_Q3_K_S        = 11,
    LLAMA_FTYPE_MOSTLY_Q3_K_M        = 12,
    LLAMA_FTYPE_MOSTLY_Q3_K_L        = 13,
    LLAMA_FTYPE_MOSTLY_Q4_K_S        = 14,
    LLAMA_FTYPE_MOSTLY_Q4_K_M        = 15,
    LLAMA_FTYPE_MOSTLY_Q5_K_S        = 16,
    LLAMA_FTYPE_MOSTLY_Q5_K_M        = 17,
    LLAMA_FTYPE_MOSTLY_Q6_K          = 18,

    LLAMA_FTYPE_GUESSED = 1024 /* bit: inferred from the tensors, not stored in the file */
};

enum llama_rope_scaling_type {
    LLAMA_ROPE_SCALING_UNSPECIFIED = -1,
    LLAMA_ROPE_SCALING_NONE        = 0,
    LLAMA_ROPE_SCALING_LINEAR      = 1,
    LLAMA_ROPE_SCALING_YARN        = 2,
    LLAMA_ROPE_SCALING_MAX_VALUE   = LLAMA_ROPE_SCALING_YARN
};

/* ------------------------------------------------------------------------
 * Parameter records (passed by value; start from the *_default_params)
 * ------------------------------------------------------------------------ */

/* progress runs from 0.0 to 1.0 while tensor data loads. */
typedef void (*llama_progress_callback)(float progress, void* user_data);

struct llama_model_params {
    int32_t      n_gpu_layers; /* layers to offload to the GPU */
    int32_t      main_gpu;     /* main CUDA device */
    const float* tensor_split; /* LLAMA_MAX_DEVICES row fractions, or NULL for the default */

    llama_progress_callback progress_callback; /* NULL: a line of dots */
    void* progress_callback_user_data;

    bool vocab_only; /* load the vocabulary only */
    bool use_mmap;   /* map the model file instead of reading it */
    bool use_mlock;  /* keep the model's memory resident */
};

struct llama_context_params {
    uint32_t seed;            /* 0xFFFFFFFF: seed from the current time */
    uint32_t n_ctx;           /* 0: the model's trained context length */
    uint32_t n_batch;         /* largest batch decoded at once */
    uint32_t n_threads;       /* threads for single-token decodes */
    uint32_t n_threads_batch; /* threads for batches */
    int8_t   rope_scaling_type; /* enum llama_rope_scaling_type; -1: the model's */

    float    rope_freq_base;   /* 0: the model's trained base */
    float    rope_freq_scale;  /* 0: the model's trained scale */
    float    yarn_ext_factor;  /* negative: derived from the scaling type */
    float    yarn_attn_factor;
    float    yarn_beta_fast;
    float    yarn_beta_slow;
    uint32_t yarn_orig_ctx;    /* 0: the model's original context */

    bool mul_mat_q;  /* quantized matrix-multiplication kernels */
    bool f16_kv;     /* F16 key/value cache */
    bool logits_all; /* logits for every token of a batch */
    bool embedding;  /* keep the final embedding */
};

struct llama_model_quantize_params {
    int32_t          nthread; /* <= 0: the hardware thread count */
    enum llama_ftype ftype;   /* the file type to produce */
    bool allow_requantize;
    bool quantize_output_tensor;
    bool only_copy;
    bool pure;
};

LLAMA_API struct llama_model_params          llama_model_default_params(void);
LLAMA_API struct llama_context_params        llama_context_default_params(void);
LLAMA_API struct llama_model_quantize_params llama_model_quantize_default_params(void);

/* ------------------------------------------------------------------------
 * Process set-up and capabilities
 * ------------------------------------------------------------------------ */

/* Call once before anything else; numa discovers the machine's NUMA nodes. */
LLAMA_API void llama_backend_init(bool numa);
LLAMA_API void llama_backend_free(void);

/* Monotonic clock in microseconds. */
LLAMA_API int64_t llama_time_us(void);

LLAMA_API int  llama_max_devices(void);
LLAMA_API bool llama_mmap_supported(void);
LLAMA_API bool llama_mlock_supported(void);

/* ------------------------------------------------------------------------
 * Logging
 * ------------------------------------------------------------------------ */

enum llama_log_level {
    LLAMA_LOG_LEVEL_ERROR = 2,
    LLAMA_LOG_LEVEL_WARN  = 3,
    LLAMA_LOG_LEVEL_INFO  = 4
};

/* text is a whole message with its own line ends, valid during the call. */
typedef void (*llama_log_callback)(enum llama_log_level level, const char* text,
                                   void* user_data);

/* NULL restores the default, which writes to standard error. Set it before
 * other threads log: the pair is not locked. */
LLAMA_API void llama_log_set(llama_log_callback log_callback, void* user_data);

/* ------------------------------------------------------------------------
 * Vocabulary, tokenizer and token text
 * ------------------------------------------------------------------------ */

enum vocab_type {
    VOCAB_TYPE_SPM = 0, /* SentencePiece-style: scores, U+2581 word marker, byte fallback */
    VOCAB_TYPE_BPE = 1  /* byte-level BPE: texts under the byte-to-Unicode map, merges */
};

/* The values are stored in "tokenizer.ggml.token_type". */
enum token_type {
    TOKEN_TYPE_UNDEFINED    = 0,
    TOKEN_TYPE_NORMAL       = 1,
    TOKEN_TYPE_UNKNOWN      = 2,
    TOKEN_TYPE_CONTROL      = 3,
    TOKEN_TYPE_USER_DEFINED = 4,
    TOKEN_TYPE_UNUSED       = 5,
    TOKEN_TYPE_BYTE         = 6 /* text "<0xHH>" */
};

/* Token ids are not checked here: 0 <= token < the vocabulary size. The text
 * stays valid while the model lives. */
LLAMA_API const char*     llama_token_get_text(const struct llama_model* model, llama_token token);
LLAMA_API float           llama_token_get_score(const struct llama_model* model, llama_token token);
LLAMA_API enum token_type llama_token_get_type(const struct llama_model* model, llama_token token);

/* Special tokens; -1 means none. */
LLAMA_API llama_token llama_token_bos(const struct llama_model* model);
LLAMA_API llama_token llama_token_eos(const struct llama_model* model);
LLAMA_API llama_token llama_token_nl(const struct llama_model* model);
/* Infill tokens (fixed ids). */
LLAMA_API llama_token llama_token_prefix(const struct llama_model* model);
LLAMA_API llama_token llama_token_middle(const struct llama_model* model);
LLAMA_API llama_token llama_token_suffix(const struct llama_model* model);
LLAMA_API llama_token llama_token_eot(const struct llama_model* model);

/* Tokenizes text_len bytes of text (zero bytes included). With add_bos the
 * BOS token comes first; with special the texts of special tokens become
 * their ids. Returns the number of ids written, or minus the number needed
 * (nothing written) when n_max_tokens is too small; 0, with an error logged,
 * when the text cannot be tokenized (invalid UTF-8 for a BPE vocabulary, a
 * byte without a token). */
LLAMA_API int llama_tokenize(const struct llama_model* model, const char* text, int text_len,
                             llama_token* tokens, int n_max_tokens, bool add_bos, bool special);

/* Writes the token's bytes (no terminating zero) and returns their number;
 * minus the number, with nothing written, when they exceed length; 0 for an
 * id out of range, a token without text, or (logged) a text that does not
 * decode. */
LLAMA_API int llama_token_to_piece(const struct llama_model* model, llama_token token, char* buf,
                                   int length);

/* ------------------------------------------------------------------------
 * Models: load and free, accessors and description
 * ------------------------------------------------------------------------ */

/* Loads a GGUF model file; NULL, with the reason logged, when it cannot be
 * loaded. Without a usable GPU every tensor stays on the CPU. */
LLAMA_API struct llama_model* llama_load_model_from_file(const char* path_model,
                                                         struct llama_model_params params);
/* Contexts over the model must be freed first. NULL is allowed. */
LLAMA_API void llama_free_model(struct llama_model* model);

LLAMA_API enum vocab_type llama_vocab_type(const struct llama_model* model);
LLAMA_API int   llama_n_vocab(const struct llama_model* model);
LLAMA_API int   llama_n_ctx_train(const struct llama_model* model);
LLAMA_API int   llama_n_embd(const struct llama_model* model);
LLAMA_API float llama_rope_freq_scale_train(const struct llama_model* model);

/* "arch size-class file-type" into buf, snprintf-style: at most buf_size
 * bytes with the terminating zero; returns the whole text's length. */
LLAMA_API int llama_model_desc(const struct llama_model* model, char* buf, size_t buf_size);

/* Bytes and elements of all weight tensors (0 for a vocabulary-only model). */
LLAMA_API uint64_t llama_model_size(const struct llama_model* model);
LLAMA_API uint64_t llama_model_n_params(const struct llama_model* model);

/* The weight tensor of that file name, or NULL. */
LLAMA_API struct ggml_tensor* llama_get_model_tensor(struct llama_model* model, const char* name);

/* ------------------------------------------------------------------------
 * Batches
 * ------------------------------------------------------------------------ */

typedef int32_t llama_pos;
typedef int32_t llama_seq_id;

/* The unit of work of a decode. Exactly one of token and embd is set. A null
 * pos means all_pos_0 + i * all_pos_1; a null seq_id (with n_seq_id) means
 * the one id all_seq_id; a null logits leaves the choice to the context. */
typedef struct llama_batch {
    int32_t n_tokens;

    llama_token*   token;
    float*         embd; /* n_tokens * n_embd */
    llama_pos*     pos;
    int32_t*       n_seq_id;
    llama_seq_id** seq_id;
    int8_t*        logits;

    llama_pos    all_pos_0;
    llama_pos    all_pos_1;
    llama_seq_id all_seq_id;
} llama_batch;

/* A batch over the caller's tokens at positions pos_0, pos_0 + 1, ... of one
 * sequence; it owns nothing. */
LLAMA_API struct llama_batch llama_batch_get_one(llama_token* tokens, int32_t n_tokens,
                                                 llama_pos pos_0, llama_seq_id seq_id);

/* Arrays for n_tokens entries, uninitialised: embd floats per entry when embd
 * is non-zero, else token ids; n_seq_max sequence ids per entry. n_tokens of
 * the result is 0. Every array is NULL when memory runs out. Free it with
 * llama_batch_free. */
LLAMA_API struct llama_batch llama_batch_init(int32_t n_tokens, int32_t embd, int32_t n_seq_max);
LLAMA_API void llama_batch_free(struct llama_batch batch);

/* ------------------------------------------------------------------------
 * LoRA, state, sessions and quantization
 * ------------------------------------------------------------------------ */

/* Adds the adapter's products s * A^T B (s = alpha * scale / r) into the
 * model's weights, pair by pair; with path_base_model the sums are taken over
 * that file's (unquantized) weights and copied into the model's. The model's
 * host weights must be writable: load it without mmap. Returns 0, or 1 with
 * the reason logged; pairs applied before a failure stay applied. */
LLAMA_API int llama_model_apply_lora_from_file(struct llama_model* model, const char* path_lora,
                                               float scale, const char* path_base_model,
                                               int n_threads);
/* The same on the context's model. */
LLAMA_API int llama_apply_lora_from_file(struct llama_context* ctx, const char* path_lora,
                                         float scale, const char* path_base_model,
                                         int n_threads);

/* An upper bound, in bytes, of the state blob of the context as it is now:
 * random generator, logits, embedding, KV cache and its cells. */
LLAMA_API size_t llama_get_state_size(const struct llama_context* ctx);
/* Writes the blob to dst, which must hold llama_get_state_size(ctx) bytes;
 * returns the bytes written. */
LLAMA_API size_t llama_copy_state_data(struct llama_context* ctx, uint8_t* dst);
/* Restores a blob written by llama_copy_state_data into a context of the
 * same model and settings; returns the bytes read. A blob that does not fit
 * the context, or is corrupt, changes nothing and gives 0 (logged). No read
 * goes past llama_get_state_size(ctx) bytes of src, so a blob whose cells
 * hold more sequence ids than that leaves room for (a nearly full cache
 * restored into a new context) is refused too; session files carry their
 * length and are not bound this way. */
LLAMA_API size_t llama_set_state_data(struct llama_context* ctx, const uint8_t* src);

/* Writes the prompt tokens and the state blob to a session file; false
 * (logged) when it cannot be written. */
LLAMA_API bool llama_save_session_file(struct llama_context* ctx, const char* path_session,
                                       const llama_token* tokens, size_t n_token_count);
/* Reads a session file of this model: its tokens into tokens_out (room for
 * n_token_capacity), their number into *n_token_count_out, and the state
 * into the context. False (logged) on any failure; the context is then
 * unchanged, though tokens_out may have been written. */
LLAMA_API bool llama_load_session_file(struct llama_context* ctx, const char* path_session,
                                       llama_token* tokens_out, size_t n_token_capacity,
                                       size_t* n_token_count_out);

/* Writes a copy of the GGUF model fname_inp to fname_out with its weight
 * matrices converted for params->ftype. Returns 0, or 1 with the reason
 * logged (a partly written output may remain). */
LLAMA_API uint32_t llama_model_quantize(const char* fname_inp, const char* fname_out,
                                        const struct llama_model_quantize_params* params);

/* ------------------------------------------------------------------------
 * Timings and system information
 * ------------------------------------------------------------------------ */

/* A context's timings in milliseconds; counts are at least 1. */
struct llama_timings {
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

/* The build's processor features, "AVX = 1 | AVX2 = 1 | ... | VSX = 0 | ";
 * one buffer rebuilt on every call (calls must not overlap). */
LLAMA_API const char* llama_print_system_info(void);

/* ------------------------------------------------------------------------
 * Context, KV cache and decoding
 * ------------------------------------------------------------------------ */

/* A context over the model (which must outlive it): its settings, KV cache,
 * random generator and compute memory. NULL, with the reason logged, when
 * the model has no graph or the memory cannot be had. */
LLAMA_API struct llama_context* llama_new_context_with_model(struct llama_model* model,
                                                             struct llama_context_params params);
/* NULL is allowed; the model is not freed. */
LLAMA_API void llama_free(struct llama_context* ctx);

LLAMA_API const struct llama_model* llama_get_model(const struct llama_context* ctx);
LLAMA_API int llama_n_ctx(const struct llama_context* ctx);

/* 0xFFFFFFFF: seed from the current time. */
LLAMA_API void llama_set_rng_seed(struct llama_context* ctx, uint32_t seed);

/* Sequence operations on the cache. p0 < 0 means 0 and p1 < 0 the largest
 * position; a negative seq_id in llama_kv_cache_seq_rm means every sequence.
 * Slots are only marked: their keys and values stay until overwritten. */
LLAMA_API void llama_kv_cache_clear(struct llama_context* ctx);
/* Removes seq_id from the slots with positions in [p0, p1). */
LLAMA_API void llama_kv_cache_seq_rm(struct llama_context* ctx, llama_seq_id seq_id, llama_pos p0,
                                     llama_pos p1);
/* Adds seq_id_dst to the slots of seq_id_src with positions in [p0, p1). */
LLAMA_API void llama_kv_cache_seq_cp(struct llama_context* ctx, llama_seq_id seq_id_src,
                                     llama_seq_id seq_id_dst, llama_pos p0, llama_pos p1);
/* Keeps only seq_id. */
LLAMA_API void llama_kv_cache_seq_keep(struct llama_context* ctx, llama_seq_id seq_id);
/* Moves the positions of seq_id in [p0, p1) by delta; slots moved below 0
 * are freed. The next decode re-rotates the moved keys. */
LLAMA_API void llama_kv_cache_seq_shift(struct llama_context* ctx, llama_seq_id seq_id,
                                        llama_pos p0, llama_pos p1, llama_pos delta);
/* The slot where the next free-slot search starts (not a count of used slots). */
LLAMA_API int llama_get_kv_cache_token_count(const struct llama_context* ctx);
/* Prints every slot's position and delta to standard output. */
LLAMA_API void printcache(struct llama_context* ctx);

/* Decodes a batch into the cache: 0 on success, 1 when the cache has no
 * room for it (nothing changed), negative (logged) for a batch that cannot
 * be decoded: no tokens, or a token id outside [0, n_vocab). */
LLAMA_API int32_t llama_decode(struct llama_context* ctx, struct llama_batch batch);
/* Frees every slot at position n_past or later, then decodes the tokens (or
 * n_tokens embeddings of n_embd floats) at positions n_past onward of
 * sequence 0. */
LLAMA_API int32_t llama_eval(struct llama_context* ctx, llama_token* tokens, int32_t n_tokens,
                             int n_past);
LLAMA_API int32_t llama_eval_embd(struct llama_context* ctx, float* embd, int32_t n_tokens,
                                  int n_past);

/* Threads for batches of fewer than 32 tokens, and for larger ones. */
LLAMA_API void llama_set_n_threads(struct llama_context* ctx, uint32_t n_threads,
                                   uint32_t n_threads_batch);

/* Logits of the last decode: rows of n_vocab floats, one per batch entry
 * when the context keeps all logits or the batch flagged entries, else one
 * for the last entry. Row i is not bounds-checked. */
LLAMA_API float* llama_get_logits(struct llama_context* ctx);
LLAMA_API float* llama_get_logits_ith(struct llama_context* ctx, int32_t i);
/* The final-norm output (n_embd floats) of the last batch entry, or NULL
 * when the context was created without embeddings. */
LLAMA_API float* llama_get_embeddings(struct llama_context* ctx);

/* Timings of the context: the record, its report at info level, and a
 * restart of the counters (the load time stays). */
LLAMA_API struct llama_timings llama_get_timings(struct llama_context* ctx);
LLAMA_API void llama_print_timings(struct llama_context* ctx);
LLAMA_API void llama_reset_timings(struct llama_context* ctx);
/* The timings as the YAML block of a run dump. */
LLAMA_API void llama_dump_timing_info_yaml(FILE* stream, const struct llama_context* ctx);

/* ------------------------------------------------------------------------
 * Sampling, grammar and beam search
 *
 * Samplers change a candidate list in place; pickers choose a token from it.
 * When given a context, each adds its time to the context's sampling time;
 * the pickers also count the tokens they pick. A NULL context is allowed
 * where noted.
 * ------------------------------------------------------------------------ */

typedef struct llama_token_data {
    llama_token id;
    float       logit;
    float       p; /* probability; meaningful after a softmax */
} llama_token_data;

/* The caller owns data. Samplers only shrink size. sorted means descending
 * logits; it is trusted, never checked. */
typedef struct llama_token_data_array {
    llama_token_data* data;
    size_t            size;
    bool              sorted;
} llama_token_data_array;

/* Sorts by logit (unless sorted) and fills p. The list must not be empty.
 * ctx may be NULL in every sampler except the guidance sampler. */
LLAMA_API void llama_sample_softmax(struct llama_context* ctx, llama_token_data_array* candidates);

/* The cutting samplers keep at least min_keep candidates. */
LLAMA_API void llama_sample_top_k(struct llama_context* ctx, llama_token_data_array* candidates,
                                  int32_t k, size_t min_keep);
/* The shortest head whose probability mass reaches p; p >= 1 changes nothing. */
LLAMA_API void llama_sample_top_p(struct llama_context* ctx, llama_token_data_array* candidates,
                                  float p, size_t min_keep);
/* Drops candidates below p times the best probability; p <= 0 changes nothing. */
LLAMA_API void llama_sample_min_p(struct llama_context* ctx, llama_token_data_array* candidates,
                                  float p, size_t min_keep);
/* Tail-free sampling; z >= 1 changes nothing. */
LLAMA_API void llama_sample_tail_free(struct llama_context* ctx,
                                      llama_token_data_array* candidates, float z,
                                      size_t min_keep);
/* Locally typical sampling: leaves the kept candidates in typicality order
 * with sorted unchanged. p >= 1 changes nothing. */
LLAMA_API void llama_sample_typical(struct llama_context* ctx, llama_token_data_array* candidates,
                                    float p, size_t min_keep);
/* Divides every logit by temp (two names for one operation). */
LLAMA_API void llama_sample_temp(struct llama_context* ctx, llama_token_data_array* candidates,
                                 float temp);
LLAMA_API void llama_sample_temperature(struct llama_context* ctx,
                                        llama_token_data_array* candidates, float temp);

/* For every candidate among the last_tokens_size last tokens (c times): a
 * logit <= 0 is multiplied by penalty_repeat, a positive one divided by it,
 * then c * penalty_freq and penalty_present are subtracted. Clears sorted,
 * unless the penalties are 1, 0, 0 or there are no last tokens. */
LLAMA_API void llama_sample_repetition_penalties(struct llama_context* ctx,
                                                 llama_token_data_array* candidates,
                                                 const llama_token* last_tokens,
                                                 size_t last_tokens_size, float penalty_repeat,
                                                 float penalty_freq, float penalty_present);

/* Classifier-free guidance: blends the candidates' log-probabilities with
 * those of guidance_ctx's logits by scale. The list must hold one unsorted
 * candidate per vocabulary entry, in id order; ctx is required. The guidance
 * context's logits are overwritten with their log-probabilities. */
LLAMA_API void llama_sample_classifier_free_guidance(struct llama_context* ctx,
                                                     llama_token_data_array* candidates,
                                                     struct llama_context* guidance_ctx,
                                                     float scale);

/* The first candidate of the highest logit; the list is left as it is. ctx
 * may be NULL. */
LLAMA_API llama_token llama_sample_token_greedy(struct llama_context* ctx,
                                                llama_token_data_array* candidates);
/* A draw from the softmax probabilities on the context's generator. */
LLAMA_API llama_token llama_sample_token(struct llama_context* ctx,
                                         llama_token_data_array* candidates);
/* Mirostat: tau is the target surprise in bits, eta the learning rate, m the
 * leading candidates that estimate the Zipf exponent (version 1). mu is the
 * caller's running value (start it at 2 * tau); each pick updates it. The
 * list is left cut and renormalised. ctx is required. */
LLAMA_API llama_token llama_sample_token_mirostat(struct llama_context* ctx,
                                                  llama_token_data_array* candidates, float tau,
                                                  float eta, int32_t m, float* mu);
LLAMA_API llama_token llama_sample_token_mirostat_v2(struct llama_context* ctx,
                                                     llama_token_data_array* candidates,
                                                     float tau, float eta, float* mu);

/* Grammar elements. A rule is alternates separated by ALT and closed by END;
 * a character set is CHAR or CHAR_NOT, an optional RNG_UPPER, then CHAR_ALT
 * items with their optional RNG_UPPER. */
enum llama_gretype {
    LLAMA_GRETYPE_END            = 0, /* end of the rule */
    LLAMA_GRETYPE_ALT            = 1, /* start of the next alternate */
    LLAMA_GRETYPE_RULE_REF       = 2, /* value: rule id */
    LLAMA_GRETYPE_CHAR           = 3, /* value: code point starting a set */
    LLAMA_GRETYPE_CHAR_NOT       = 4, /* value: code point starting a negated set */
    LLAMA_GRETYPE_CHAR_RNG_UPPER = 5, /* value: upper bound of a range */
    LLAMA_GRETYPE_CHAR_ALT       = 6  /* value: a further code point of the set */
};

typedef struct llama_grammar_element {
    enum llama_gretype type;
    uint32_t           value;
} llama_grammar_element;

struct llama_grammar;

/* A grammar over copies of n_rules rule arrays (each read up to its END),
 * starting at rule start_rule_index. NULL, with the reason logged, when a
 * reference names a missing rule, the start rule is missing, or a rule can
 * reach itself before matching a character (left recursion). */
LLAMA_API struct llama_grammar* llama_grammar_init(const llama_grammar_element** rules,
                                                   size_t n_rules, size_t start_rule_index);
/* NULL is ignored. */
LLAMA_API void                  llama_grammar_free(struct llama_grammar* grammar);
LLAMA_API struct llama_grammar* llama_grammar_copy(const struct llama_grammar* grammar);

/* Sets the logit of every candidate the grammar cannot take next to
 * -infinity: end-of-sequence unless the grammar is complete, empty texts,
 * texts no parse position accepts. ctx is required. */
LLAMA_API void llama_sample_grammar(struct llama_context* ctx, llama_token_data_array* candidates,
                                    const struct llama_grammar* grammar);
/* Advances the grammar over the token's text. Returns false, with the
 * grammar unchanged and the reason logged, for a token the grammar does not
 * allow (end-of-sequence before it is complete, or a text no parse position
 * takes; after a filter that rejected every candidate, any pick is such a
 * token): the caller ends the generation or picks again. ctx is required. */
LLAMA_API bool llama_grammar_accept_token(struct llama_context* ctx,
                                          struct llama_grammar* grammar, llama_token token);

/* Beam search: one beam as the callback sees it. The callback may change p
 * and eob (ending the beam); tokens are the beam's uncommitted tokens. */
typedef struct llama_beam_view {
    const llama_token* tokens;
    size_t             n_tokens;
    float              p;   /* relative to the other beams */
    bool               eob; /* the beam has ended */
} llama_beam_view;

/* The leading common_prefix_length tokens are shared by every beam: after
 * the callback returns they are committed (decoded once) and removed from
 * the beams, so the callback takes them now. last_call marks the final call,
 * with the one best beam. */
typedef struct llama_beams_state {
    llama_beam_view* beam_views;
    size_t           n_beams;
    size_t           common_prefix_length;
    bool             last_call;
} llama_beams_state;

typedef void (*llama_beam_search_callback_fn_t)(void* callback_data, llama_beams_state state);

/* Keeps the n_beams most probable continuations of sequence 0 for up to
 * n_predict steps, decoding committed tokens into ctx from n_past on. The
 * context's logits must be those of the prompt's last token. */
LLAMA_API void llama_beam_search(struct llama_context* ctx, llama_beam_search_callback_fn_t callback,
                                 void* callback_data, size_t n_beams, int32_t n_past,
                                 int32_t n_predict);

#ifdef __cplusplus
}

#include <string>
#include <utility>
#include <vector>

/* For tools written against the runtime's own types (C++ only): the model's
 * tensors by name, in file order. The list belongs to the model. */
LLAMA_API const std::vector<std::pair<std::string, struct ggml_tensor*>>&
llama_internal_get_tensor_map(struct llama_context* ctx);
#endif

#endif /* LLAMA_H */
