// Kernels of tensor library v1 that are not built yet (copies, the
// convolutions and fused attention): each ends the process with
// a message naming itself, rather than leaving a node uncomputed. This file
// goes when they are written.
#include "cpu/ggml_v1-cpu.h"

#include <stdio.h>
#include <stdlib.h>

namespace {

[[noreturn]] void not_built(const char* kernel) {
    fflush(stdout);
    fprintf(stderr, "%s: this kernel of tensor library v1 is not built yet\n", kernel);
    abort();
}

} // namespace

void ggml_v1_compute_forward_dup_f16(ggml_v1_params_t, ggml_v1_src_t, struct ggml_v1_tensor*) {
    not_built(__func__);
}
void ggml_v1_compute_forward_dup_f32(ggml_v1_params_t, ggml_v1_src_t, struct ggml_v1_tensor*) {
    not_built(__func__);
}
void ggml_v1_compute_forward_conv_1d_1s(ggml_v1_params_t, ggml_v1_src_t, ggml_v1_src_t, struct ggml_v1_tensor*) {
    not_built(__func__);
}
void ggml_v1_compute_forward_conv_1d_2s(ggml_v1_params_t, ggml_v1_src_t, ggml_v1_src_t, struct ggml_v1_tensor*) {
    not_built(__func__);
}
void ggml_v1_compute_forward_flash_attn_f32(ggml_v1_params_t, ggml_v1_src_t, ggml_v1_src_t, ggml_v1_src_t, bool,
                                            struct ggml_v1_tensor*) {
    not_built(__func__);
}
void ggml_v1_compute_forward_flash_attn_f16(ggml_v1_params_t, ggml_v1_src_t, ggml_v1_src_t, ggml_v1_src_t, bool,
                                            struct ggml_v1_tensor*) {
    not_built(__func__);
}
