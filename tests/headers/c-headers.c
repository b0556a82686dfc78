/* Compiles every public header as C11 and links against the shared library. */
#include "ggml.h"
#include "ggml-cuda.h"

int main(void) {
    struct ggml_init_params params = {1024, NULL, false};
    struct ggml_context* ctx = ggml_init(params);
    if (ctx == NULL) return 1;
    struct ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    const int ok = t != NULL && ggml_nelements(t) == 4;
    ggml_free(ctx);
    return ok ? 0 : 1;
}
