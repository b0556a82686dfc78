/* Compiles every public header as C11 and links against the shared library. */
#include "ggml.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cuda.h"
#include "ggml_v1.h"
#include "ggml_v2.h"
#include "ggml_v2-cuda.h"
#include "ggml_v2-cuda-legacy.h"
#include "gguf.h"
#include "hostlm.h"
#include "llama.h"
#include "llama_v2.h"
#include "llama_v3.h"
#include "rwkv.h"

#include <string.h>

/* Runs one smoke check per library generation and folds each result into ok, which becomes the
   exit status: 0 when everything held, 1 otherwise. The && chains stop at the first failure, so
   later checked calls are skipped, while the init and free calls between them still run. */
int main(void) {
    struct ggml_init_params params = {1024, NULL, false};
    struct ggml_context* ctx = ggml_init(params);
    if (ctx == NULL) return 1;
    struct ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    struct gguf_context* g = gguf_init_empty();
    struct llama_context_params cparams = llama_context_default_params();
    /* The expected 32 is the 24-byte header of an empty GGUF file (magic, version, two 64-bit
       counts) padded to the default alignment of 32. */
    int ok = t != NULL && ggml_nelements(t) == 4 && g != NULL && gguf_get_meta_size(g) == 32 &&
             cparams.n_ctx == 512 && llama_max_devices() == LLAMA_MAX_DEVICES &&
             sizeof(struct generation_outputs) == 24580;

    ggml_backend_t cpu = ggml_backend_cpu_init();
    struct ggml_allocr* measure = ggml_allocr_new_measure(32);
    ok = ok && cpu != NULL && strcmp(ggml_backend_name(cpu), "CPU") == 0 && measure != NULL &&
         ggml_allocr_is_measure(measure);
    ggml_allocr_free(measure);

    /* the legacy generation v2 beside the current one */
    struct ggml_v2_init_params v2_params = {1024, NULL, false};
    struct ggml_v2_context* v2 = ggml_v2_init(v2_params);
    struct ggml_v2_tensor* v2_t = v2 ? ggml_v2_new_tensor_1d(v2, GGML_V2_TYPE_Q4_2, 32) : NULL;
    /* 256 has its low eight bits clear and must read back as 0 below; a conversion to bool would
       give 1. */
    SetQuantsUnshuffled(256);
    ok = ok && v2_t != NULL && ggml_v2_nbytes(v2_t) == 20 && GetQuantsUnshuffled() == 0 &&
         sizeof(struct ggml_v2_tensor) == 224;
    /* a model writer's road: one q4_0 block of zeros, d = -0 and codes 8 */
    float v2_src[32] = {0};
    unsigned char v2_block[20];
    int64_t v2_hist[16] = {0};
    /* The chunk call comes first because it fills v2_block, which has no initial value. Byte 3 is
       the sign byte of the little-endian scale, byte 4 packs two codes of 8, and all 32 values
       land in histogram bin 8. */
    ok = ok && ggml_v2_quantize_chunk(GGML_V2_TYPE_Q4_0, v2_src, v2_block, 0, 32, v2_hist) == 20 &&
         v2_block[3] == 0x80 && v2_block[4] == 0x88 && v2_hist[8] == 32 &&
         ggml_v2_internal_get_quantize_fn(GGML_V2_TYPE_Q4_0).vec_dot_type == GGML_V2_TYPE_Q8_0;
    ggml_v2_free(v2);
    ggml_backend_free(cpu);

    struct ggml_v1_init_params v1_params = {4096, NULL};
    struct ggml_v1_context* v1 = ggml_v1_init(v1_params);
    struct ggml_v1_tensor* v1_t = v1 ? ggml_v1_new_tensor_2d(v1, GGML_V1_TYPE_Q4_0, 64, 2) : NULL;
    /* 64 x 2 values make 4 blocks of 32, at 20 bytes each: 80. The type is read before the context
       that owns the tensor is freed. */
    ok = ok && v1_t != NULL && ggml_v1_nbytes(v1_t) == 80 && v1_t->type == GGML_V1_TYPE_Q4_0;
    ggml_v1_free(v1);

    struct llama_v3_context_params v3 = llama_v3_context_default_params();
    ok = ok && v3.n_ctx == 512 && v3.seed == LLAMA_V3_DEFAULT_SEED &&
         llama_v3_max_devices() == LLAMA_V3_MAX_DEVICES && llama_v3_token_eos() == 2;

    struct llama_v2_context_params lv2 = llama_v2_context_default_params();
    ok = ok && lv2.n_ctx == 512 && lv2.seed == -1 && lv2.progress_callback == NULL &&
         llama_v2_token_nl() == 13;

    /* the RWKV runtime's tables and its thread's error record */
    rwkv_set_print_errors(NULL, false);
    /* Order matters here: the failed load sets the error, the first read returns and clears it,
       and the second must then find 0. Printing is off meanwhile so the deliberate failure stays
       quiet. */
    ok = ok && rwkv_type_from_string("Q5_1") == 8 && rwkv_type_to_ggml[8] == GGML_TYPE_Q5_1 &&
         strcmp(rwkv_type_to_string[RWKV_TYPE_COUNT], "unknown") == 0 &&
         rwkv_init_from_file("/nonexistent/model.bin", 1) == NULL && !rwkv_get_print_errors(NULL) &&
         rwkv_get_last_error(NULL) == (RWKV_ERR_FILE | RWKV_ERR_FILE_OPEN) && rwkv_get_last_error(NULL) == 0;
    rwkv_set_print_errors(NULL, true);

    gguf_free(g);
    ggml_free(ctx);
    return ok ? 0 : 1;
}
