// Matrix products of tensor library v2: dst[i0, i1] = src0 row i0 . src1 row
// i1 per plane, for F32, F16 and block-format weights. The F16 and quantized
// kernels convert src1 once, in INIT, into the work buffer; every kernel
// shares src0's rows in COMPUTE and first offers the product to the GPU unit
// of the active nibble order.
#include "kernels.h"
#include "cpu/vec.h"
#include "quant/ggml_v2-quants.h"
#include "ggml_v2-cuda.h"
#include "ggml_v2-cuda-legacy.h"

namespace {

// True when the GPU takes the product: then only thread 0 of COMPUTE acts.
bool gpu_hand_off(ggml_v2_params_t params, ggml_v2_src_t src0, ggml_v2_src_t src1,
                  struct ggml_v2_tensor* dst) {
    if (!ggml_v2_cuda_can_mul_mat(src0, src1, dst)) return false;
    if (params->type == GGML_V2_TASK_COMPUTE && params->ith == 0) {
        if (quants_unshuffled) {
            ggml_v2_cuda_mul_mat(src0, src1, dst, params->wdata, params->wsize);
        } else {
            ggml_v2_cuda_mul_mat_legacy(src0, src1, dst, params->wdata, params->wsize);
        }
    }
    return true;
}

// The COMPUTE walk over this task's src0 rows: dot(row, ir's plane, ic) is
// called for every column ic with the row and where its result goes.
template <typename Dot>
void walk_rows(ggml_v2_params_t params, ggml_v2_src_t src0, ggml_v2_src_t src1,
               struct ggml_v2_tensor* dst, Dot dot) {
    const int64_t ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne11 = src1->ne[1];
    int64_t ir0, ir1;
    ggml_v2_task_rows(params, ne01 * ne02 * ne03, &ir0, &ir1);
    for (int64_t ir = ir0; ir < ir1; ++ir) {
        const ggml_v2_row_index r(ir, ne01, ne02);
        const char* row = ggml_v2_row(src0, r.i1, r.i2, r.i3);
        char* out = (char*)dst->data + r.i1 * (int64_t)dst->nb[0] + r.i2 * (int64_t)dst->nb[2] +
                    r.i3 * (int64_t)dst->nb[3];
        for (int64_t ic = 0; ic < ne11; ++ic) dot(row, r.i2, r.i3, ic, out);
    }
}

// f(row, k) for every row of src1 in the order i13, i12, i11, k counting them.
template <typename F> void for_src1_rows(ggml_v2_src_t src1, F f) {
    int64_t k = 0;
    for (int64_t i13 = 0; i13 < src1->ne[3]; ++i13)
    for (int64_t i12 = 0; i12 < src1->ne[2]; ++i12)
    for (int64_t i11 = 0; i11 < src1->ne[1]; ++i11) f(ggml_v2_row(src1, i11, i12, i13), k++);
}

// The checks the F16 and quantized kernels share, on the 32-bit strides.
void check_dst(ggml_v2_src_t src0, ggml_v2_src_t src1, const struct ggml_v2_tensor* dst) {
    const int64_t ne01 = src0->ne[1];
    const int64_t ne11 = src1->ne[1];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1];
    const int nb0 = (int)dst->nb[0];
    GGML_V2_ASSERT(nb0 == sizeof(float));
    ggml_v2_assert_dst_order(dst);
    GGML_V2_ASSERT(ne0 == ne01);
    GGML_V2_ASSERT(ne1 == ne11);
}

void check_planes(ggml_v2_src_t src0, ggml_v2_src_t src1, const struct ggml_v2_tensor* dst) {
    const int64_t ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t ne2 = dst->ne[2], ne3 = dst->ne[3];
    GGML_V2_ASSERT(ne02 == ne12);
    GGML_V2_ASSERT(ne03 == ne13);
    GGML_V2_ASSERT(ne2 == ne12);
    GGML_V2_ASSERT(ne3 == ne13);
}

} // namespace

void ggml_v2_compute_forward_mul_mat_f32(ggml_v2_params_t params, ggml_v2_src_t src0,
                                         ggml_v2_src_t src1, struct ggml_v2_tensor* dst) {
    if (gpu_hand_off(params, src0, src1, dst)) return;
    if (params->type != GGML_V2_TASK_COMPUTE) return;

    const int n = (int)src0->ne[0];
    const int64_t nb1 = (int64_t)dst->nb[1];
    walk_rows(params, src0, src1, dst,
              [&](const char* row, int64_t i02, int64_t i03, int64_t ic, char* out) {
                  ggml_v2_vec_dot_f32(n, (float*)(out + ic * nb1), (const float*)row,
                                      (const float*)ggml_v2_row(src1, ic, i02, i03));
              });
}

void ggml_v2_compute_forward_mul_mat_f16_f32(ggml_v2_params_t params, ggml_v2_src_t src0,
                                             ggml_v2_src_t src1, struct ggml_v2_tensor* dst) {
    check_planes(src0, src1, dst);
    const int nb00 = (int)src0->nb[0];
    GGML_V2_ASSERT(nb00 == sizeof(ggml_v2_fp16_t));
    check_dst(src0, src1, dst);
    if (gpu_hand_off(params, src0, src1, dst)) return;

    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    ggml_v2_fp16_t* const wdata = (ggml_v2_fp16_t*)params->wdata;
    if (params->type == GGML_V2_TASK_INIT) {
        // src1 in half precision, element (i10, i11, i12, i13) at its flat index
        const size_t id = (size_t)(ne10 * ne11 * ne12 * ne13);
        GGML_V2_ASSERT(id*sizeof(ggml_v2_fp16_t) <= params->wsize);
        const int64_t nb10 = (int64_t)src1->nb[0];
        for_src1_rows(src1, [&](const char* row, int64_t k) {
            ggml_v2_fp16_t* out = wdata + k * ne10;
            for (int64_t i10 = 0; i10 < ne10; ++i10) {
                out[i10] = GGML_V2_FP32_TO_FP16(*(const float*)(row + i10 * nb10));
            }
        });
        return;
    }
    if (params->type != GGML_V2_TASK_COMPUTE) return;

    const int n = (int)src0->ne[0];
    const int64_t ne0 = dst->ne[0];
    walk_rows(params, src0, src1, dst,
              [&](const char* row, int64_t i02, int64_t i03, int64_t ic, char* out) {
                  const ggml_v2_fp16_t* y = wdata + ((i03 * ne12 + i02) * ne11 + ic) * ne10;
                  ggml_v2_vec_dot_f16(n, (float*)out + ic * ne0, (const ggml_v2_fp16_t*)row, y);
              });
}

void ggml_v2_compute_forward_mul_mat_q_f32(ggml_v2_params_t params, ggml_v2_src_t src0,
                                           ggml_v2_src_t src1, struct ggml_v2_tensor* dst) {
    const enum ggml_v2_type type = src0->type;
    const ggml_v2_quantize_row_t quantize_row_dot = GGML_V2_QUANTIZE_FN(type, quantize_row_dot);
    const ggml_v2_vec_dot_t vec_dot = GGML_V2_QUANTIZE_FN(type, vec_dot);
    const enum ggml_v2_type vdt = ggml_v2_active_quantize_fns(type).vec_dot_type;

    check_planes(src0, src1, dst);
    const int nb00 = (int)src0->nb[0];
    const int nb10 = (int)src1->nb[0];
    GGML_V2_ASSERT(nb00 == (int) GGML_V2_TYPE_SIZE[type]);
    GGML_V2_ASSERT(nb10 == sizeof(float));
    check_dst(src0, src1, dst);
    if (gpu_hand_off(params, src0, src1, dst)) return;

    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2];
    const size_t row_size = (size_t)ne10 * GGML_V2_TYPE_SIZE[vdt] / (size_t)GGML_V2_BLCK_SIZE[vdt];
    char* const wdata = (char*)params->wdata;
    if (params->type == GGML_V2_TASK_INIT) {
        for_src1_rows(src1, [&](const char* row, int64_t k) {
            quantize_row_dot((const float*)row, wdata + (size_t)k * row_size, (int)ne10);
        });
        return;
    }
    if (params->type != GGML_V2_TASK_COMPUTE) return;

    const int n = (int)src0->ne[0];
    const int64_t ne0 = dst->ne[0];
    walk_rows(params, src0, src1, dst,
              [&](const char* row, int64_t i02, int64_t i03, int64_t ic, char* out) {
                  const char* y = wdata + (size_t)(i02 * ne11 + i03 * ne12 * ne11 + ic) * row_size;
                  vec_dot(n, (float*)out + ic * ne0, row, y);
              });
}
