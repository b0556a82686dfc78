/* Compiles every public header as C11 and links against the shared library. */
#include "ggml.h"
#include "ggml-cuda.h"
#include "gguf.h"
#include "llama.h"

int main(void) {
    struct ggml_init_params params = {1024, NULL, false};
    struct ggml_context* ctx = ggml_init(params);
    if (ctx == NULL) return 1;
    struct ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    struct gguf_context* g = gguf_init_empty();
    struct llama_context_params cparams = llama_context_default_params();
    const int ok = t != NULL && ggml_nelements(t) == 4 && g != NULL && gguf_get_meta_size(g) == 32 &&
                   cparams.n_ctx == 512 && llama_max_devices() == LLAMA_MAX_DEVICES;
    gguf_free(g);
    ggml_free(ctx);
    return ok ? 0 : 1;
}
