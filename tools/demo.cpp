// A small program over the public interface: creates a context, tensors and a
// view, fills and reads them, and prints what the library sees.
#include "ggml.h"

#include <cstdio>

int main() {
    ggml_init_params params = {16 * 1024 * 1024, nullptr, false};
    ggml_context* ctx = ggml_init(params);
    if (!ctx) {
        fprintf(stderr, "hostlm-demo: no context\n");
        return 1;
    }

    ggml_tensor* m = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 4, 3);
    ggml_set_name(m, "m");
    for (int i = 0; i < 12; ++i) ggml_set_f32_1d(m, i, 0.5f * i);
    ggml_tensor* row = ggml_view_tensor(ctx, m);

    printf("tensor %s: type %s, %lld x %lld, %zu bytes\n", m->name, ggml_type_name(m->type),
           (long long)m->ne[0], (long long)m->ne[1], ggml_nbytes(m));
    printf("view %s reads element 5 as %g\n", row->name, ggml_get_f32_1d(row, 5));
    printf("pool: %zu of %zu bytes used\n", ggml_used_mem(ctx), ggml_get_mem_size(ctx));
    printf("build: AVX2 %d, FMA %d, F16C %d, CUDA %d\n", ggml_cpu_has_avx2(), ggml_cpu_has_fma(),
           ggml_cpu_has_f16c(), ggml_cpu_has_cublas());

    ggml_free(ctx);
    return 0;
}
