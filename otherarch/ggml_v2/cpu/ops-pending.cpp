// Kernels of tensor library v2 that this build does not compute yet: the
// general copies, the window writes, the products, the convolutions and the
// fused attention and feed-forward blocks. Each stops naming the operation.
#include "kernels.h"

// Gives every listed kernel a body that passes dst->op and the type of its first source to
// ggml_v2_kernel_missing and does nothing else. The task parameters are left unnamed and unread,
// so the report is made in whichever pass and thread calls the kernel, INIT included. No function
// here reads tensor data or writes to dst, and none depends on another.
void ggml_v2_compute_forward_dup(ggml_v2_params_t, ggml_v2_src_t src0,
                                 struct ggml_v2_tensor* dst) {
    ggml_v2_kernel_missing(dst->op, src0->type);
}

void ggml_v2_compute_forward_acc_f32(ggml_v2_params_t, ggml_v2_src_t src0, ggml_v2_src_t,
                                     ggml_v2_src_t, struct ggml_v2_tensor* dst) {
    ggml_v2_kernel_missing(dst->op, src0->type);
}

void ggml_v2_compute_forward_set_f32(ggml_v2_params_t, ggml_v2_src_t src0, ggml_v2_src_t,
                                     ggml_v2_src_t, struct ggml_v2_tensor* dst) {
    ggml_v2_kernel_missing(dst->op, src0->type);
}

// ops-matmul.cpp defines a function with this same signature, and a program can link only one
// definition of it.
void ggml_v2_compute_forward_mul_mat_f32(ggml_v2_params_t, ggml_v2_src_t src0, ggml_v2_src_t,
                                         struct ggml_v2_tensor* dst) {
    ggml_v2_kernel_missing(dst->op, src0->type);
}

void ggml_v2_compute_forward_mul_mat_f16_f32(ggml_v2_params_t, ggml_v2_src_t src0,
                                             ggml_v2_src_t, struct ggml_v2_tensor* dst) {
    ggml_v2_kernel_missing(dst->op, src0->type);
}

// For block-format weights the type of src0 tells which format was asked for; the type of src1 is
// not reported.
void ggml_v2_compute_forward_mul_mat_q_f32(ggml_v2_params_t, ggml_v2_src_t src0, ggml_v2_src_t,
                                           struct ggml_v2_tensor* dst) {
    ggml_v2_kernel_missing(dst->op, src0->type);
}

void ggml_v2_compute_forward_conv_1d_1s(ggml_v2_params_t, ggml_v2_src_t src0, ggml_v2_src_t,
                                        struct ggml_v2_tensor* dst) {
    ggml_v2_kernel_missing(dst->op, src0->type);
}

void ggml_v2_compute_forward_conv_1d_2s(ggml_v2_params_t, ggml_v2_src_t src0, ggml_v2_src_t,
                                        struct ggml_v2_tensor* dst) {
    ggml_v2_kernel_missing(dst->op, src0->type);
}

// The type reported is that of q; k, v and the mask flag are ignored.
void ggml_v2_compute_forward_flash_attn_f32(ggml_v2_params_t, ggml_v2_src_t q, ggml_v2_src_t,
                                            ggml_v2_src_t, bool, struct ggml_v2_tensor* dst) {
    ggml_v2_kernel_missing(dst->op, q->type);
}

void ggml_v2_compute_forward_flash_attn_f16(ggml_v2_params_t, ggml_v2_src_t q, ggml_v2_src_t,
                                            ggml_v2_src_t, bool, struct ggml_v2_tensor* dst) {
    ggml_v2_kernel_missing(dst->op, q->type);
}

// The type passed on is that of the input a, not of the weights or biases.
void ggml_v2_compute_forward_flash_ff_f16(ggml_v2_params_t, ggml_v2_src_t a, ggml_v2_src_t,
                                          ggml_v2_src_t, ggml_v2_src_t, ggml_v2_src_t,
                                          struct ggml_v2_tensor* dst) {
    ggml_v2_kernel_missing(dst->op, a->type);
}
