/* The current RWKV runtime: RWKV model files (versions 100 and 101) on the
 * current tensor library, evaluation contexts over a shared set of weights,
 * the caller's recurrent-state buffers, error flags and the quantizer.
 * Plain C. */
#ifndef RWKV_H
#define RWKV_H

#include "ggml.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RWKV_API __attribute__((visibility("default")))

/* What failed (low byte) and in which area (second byte); a failure ORs one
 * combined value into the record it reports to. */
enum rwkv_error_flag {
    RWKV_ERR_NONE          = 0,
    RWKV_ERR_ALLOC         = 1,
    RWKV_ERR_FILE_OPEN     = 2,
    RWKV_ERR_FILE_STAT     = 3,
    RWKV_ERR_FILE_READ     = 4,
    RWKV_ERR_FILE_WRITE    = 5,
    RWKV_ERR_FILE_MAGIC    = 6,
    RWKV_ERR_FILE_VERSION  = 7,
    RWKV_ERR_DATA_TYPE     = 8,
    RWKV_ERR_UNSUPPORTED   = 9,
    RWKV_ERR_SHAPE         = 10,
    RWKV_ERR_DIMENSION     = 11,
    RWKV_ERR_DATA          = 13,
    RWKV_ERR_PARAM_MISSING = 14,

    RWKV_ERR_ARGS         = 1 << 8,
    RWKV_ERR_FILE         = 2 << 8,
    RWKV_ERR_MODEL_PARAMS = 4 << 8,
    RWKV_ERR_GRAPH        = 5 << 8,
    RWKV_ERR_CTX          = 6 << 8
};

/* RWKV type indices of the file format; 10 stands for no type. */
#define RWKV_TYPE_COUNT 10

/* Index -> name ("FP32", ..., "unknown"), index -> tensor type (the type
 * count for removed formats and for 10), tensor type -> index. */
RWKV_API extern const char* const     rwkv_type_to_string[RWKV_TYPE_COUNT + 1];
RWKV_API extern const enum ggml_type  rwkv_type_to_ggml[RWKV_TYPE_COUNT + 1];
RWKV_API extern const uint32_t        rwkv_type_from_ggml[GGML_TYPE_COUNT + 1];
/* The index whose name equals name exactly (case matters), else 10. */
RWKV_API uint32_t rwkv_type_from_string(const char* name);

struct rwkv_context;

/* With a context, its switch; with NULL, the calling thread's (failures not
 * tied to a context). Printing is on by default. */
RWKV_API void rwkv_set_print_errors(struct rwkv_context* ctx, bool print_errors);
RWKV_API bool rwkv_get_print_errors(const struct rwkv_context* ctx);
/* The flags recorded since the last call (the context's, or the thread's
 * for NULL); reading clears them. */
RWKV_API uint32_t rwkv_get_last_error(struct rwkv_context* ctx);

/* Loads a model file into a new set of weights and makes the first context
 * over it; NULL on failure, with the thread's flags set. */
RWKV_API struct rwkv_context* rwkv_init_from_file(const char* model_file_path, uint32_t n_threads);
/* Another context over ctx's weights, with its own state and graphs. */
RWKV_API struct rwkv_context* rwkv_clone_context(struct rwkv_context* ctx, uint32_t n_threads);
/* Moves the matrices of up to n_layers layers to the GPU; false when none
 * moved. */
RWKV_API bool rwkv_gpu_offload_layers(struct rwkv_context* ctx, uint32_t n_layers);

/* One token from state_in (NULL: a fresh state) into state_out, and the
 * logits into logits_out unless it is NULL (then the head is not computed).
 * The buffers are the caller's: rwkv_get_state_len and rwkv_get_logits_len
 * floats; state_in and state_out may be the same. On false nothing is
 * written. */
RWKV_API bool rwkv_eval(struct rwkv_context* ctx, uint32_t n_threads, uint32_t token,
                        const float* state_in, float* state_out, float* logits_out);
/* sequence_len tokens in one graph; the logits are the last token's. With
 * NULL tokens it only prepares the graph for that length. */
RWKV_API bool rwkv_eval_sequence(struct rwkv_context* ctx, uint32_t n_threads, const uint32_t* tokens,
                                 size_t sequence_len, const float* state_in, float* state_out,
                                 float* logits_out);
/* Writes a fresh state: per layer 4 n_embed zeros, then n_embed of -1e30. */
RWKV_API void rwkv_init_state(const struct rwkv_context* ctx, float* state);

RWKV_API uint32_t rwkv_get_n_vocab(const struct rwkv_context* ctx);
RWKV_API uint32_t rwkv_get_n_embed(const struct rwkv_context* ctx);
RWKV_API uint32_t rwkv_get_n_layer(const struct rwkv_context* ctx);
/* n_embed x n_layer x 5 */
RWKV_API size_t rwkv_get_state_len(const struct rwkv_context* ctx);
RWKV_API size_t rwkv_get_state_buffer_element_count(const struct rwkv_context* ctx);
/* n_vocab */
RWKV_API size_t rwkv_get_logits_len(const struct rwkv_context* ctx);
RWKV_API size_t rwkv_get_logits_buffer_element_count(const struct rwkv_context* ctx);

/* NULL is ignored; the last context over a set of weights frees them. */
RWKV_API void rwkv_free(struct rwkv_context* ctx);

/* Writes a version-101 copy of an FP32 or FP16 model file whose matrices
 * (all but emb and head) are in the block format named by type_name:
 * "Q4_0", "Q4_1", "Q5_0", "Q5_1" or "Q8_0". */
RWKV_API bool rwkv_quantize_model_file(const char* model_file_path_in, const char* model_file_path_out,
                                       const char* type_name);

/* "AVX=1 AVX2=1 ..." of the build; valid until the next call. */
RWKV_API const char* rwkv_get_system_info_string(void);

#ifdef __cplusplus
}
#endif

#endif /* RWKV_H */
