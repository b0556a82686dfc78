// Convolutions turned into dot products of packed rows: the unfolding and
// product stages, the single-node 1-d and 2-d forms, the transposed
// convolutions, the pools, and the half-precision product they share.
#include "cpu/kernels.h"
#include "cpu/vec.h"

#include <float.h>

namespace {

// Reads one element through all four strides, so the source may be permuted. The last two indices
// default to 0 for tensors used as matrices or volumes.
inline float f32_at(const struct ggml_tensor* t, int64_t i0, int64_t i1, int64_t i2 = 0, int64_t i3 = 0) {
    return *(const float*)((const char*)t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3]);
}

// Returns the half as stored, without widening it, so weights that are only rearranged keep their
// exact bits.
inline ggml_fp16_t f16_at(const struct ggml_tensor* t, int64_t i0, int64_t i1, int64_t i2 = 0, int64_t i3 = 0) {
    return *(const ggml_fp16_t*)((const char*)t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] +
                                 i3 * t->nb[3]);
}

// Element size of a convolution kernel of F16 or F32; other types fail.
size_t kernel_elem(const struct ggml_tensor* src0) {
    // The size also scales the work buffer checks of the callers, because the signal is stored
    // there in the same type as the kernel.
    if (src0->type == GGML_TYPE_F16) return sizeof(ggml_fp16_t);
    if (src0->type == GGML_TYPE_F32) return sizeof(float);
    GGML_ASSERT(false);
    return 0;
}

// The 2-d kernels take F16 weights only; F32 weights fail as well.
void require_f16_kernel(const struct ggml_tensor* src0) {
    if (src0->type == GGML_TYPE_F32) {
        GGML_ASSERT(false);
    } else if (src0->type != GGML_TYPE_F16) {
        GGML_ASSERT(false);
    }
}

// The unfolded rows of one 2-d image batch, input channels ic0, ic0 + step,
// ... : row (in, oh, ow) of IC*KH*KW halves, kernel-ordered.
void unfold_2d(const struct ggml_tensor* src0, const struct ggml_tensor* src1, const int32_t* op,
               int64_t OW, int64_t OH, ggml_fp16_t* out, int ic0, int step) {
    // The values ending in 0 act along the width and those ending in 1 along the height: strides,
    // then paddings, then dilations.
    const int s0 = op[0], s1 = op[1], p0 = op[2], p1 = op[3], d0 = op[4], d1 = op[5];
    const int64_t N = src1->ne[3], IC = src1->ne[2], IH = src1->ne[1], IW = src1->ne[0];
    const int64_t KH = src0->ne[1], KW = src0->ne[0];
    // The length of one unfolded row, equal to the number of weights in one kernel: 3 channels
    // with a 3 by 3 kernel give 27 halves.
    const int64_t row = IC * KH * KW;
    for (int64_t in = 0; in < N; ++in)
    for (int64_t oh = 0; oh < OH; ++oh)
    for (int64_t ow = 0; ow < OW; ++ow) {
        // Each output position has its own row. With OH = OW = 4 and rows of 27 halves, position
        // oh = 1, ow = 2 of the first image is row 6 and starts at half 162.
        ggml_fp16_t* dst_row = out + (in * OH * OW + oh * OW + ow) * row;
        // Tasks share the rows but each fills only its own channels' parts of them, so no half is
        // written twice. Start 0 with step 1 does all the channels in one call.
        for (int64_t ic = ic0; ic < IC; ic += step) {
            const float* plane = (const float*)((const char*)src1->data + in * src1->nb[3] + ic * src1->nb[2]);
            for (int64_t kh = 0; kh < KH; ++kh) {
                // Maps a kernel row to an image row. With stride 2, padding 1 and dilation 1, oh =
                // 0 and kh = 0 give -1, which lies in the padding, while kh = 1 gives image row 0.
                // The skipped entries rely on the caller having zeroed the output.
                const int64_t ih = oh * s1 + kh * d1 - p1;
                if (ih < 0 || ih >= IH) continue; // padding keeps its zero
                for (int64_t kw = 0; kw < KW; ++kw) {
                    // The same mapping along the width. With stride 1, padding 2 and dilation 2,
                    // the taps 0, 1 and 2 of output column 0 read columns -2, 0 and 2, and the
                    // first is skipped.
                    const int64_t iw = ow * s0 + kw * d0 - p0;
                    if (iw < 0 || iw >= IW) continue;
                    // The order is column, then row, then channel, just as the weights of a packed
                    // kernel lie in memory, so a plain dot product pairs each sample with its
                    // weight.
                    dst_row[ic * KH * KW + kh * KW + kw] = GGML_FP32_TO_FP16(plane[ih * IW + iw]);
                }
            }
        }
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Product of half-precision rows

void ggml_gemm_f16_rows(int64_t m, int64_t n, int64_t k, const ggml_fp16_t* A, const ggml_fp16_t* B,
                        float* P, int ith, int nth) {
    // Starts with the full range on both sides; one of them is then narrowed to this task's share.
    // Since only one side is cut, each entry of P belongs to exactly one task.
    int64_t a0 = 0, a1 = m, b0 = 0, b1 = n;
    // the larger side is divided among the tasks
    if (m > n) {
        // For instance, 64 kernels against 4096 positions divide the positions, while 512 kernels
        // against 100 positions divide the kernels. Equal sides divide the rows of B.
        ggml_task_rows(m, ith, nth, &a0, &a1);
    } else {
        ggml_task_rows(n, ith, nth, &b0, &b1);
    }
    // The products are visited in tiles of 16 by 16 row pairs, so the same few rows of A and B are
    // used repeatedly while they are likely still in cache.
    const int64_t blck = 16;
    for (int64_t jb = b0; jb < b1; jb += blck)
    for (int64_t ib = a0; ib < a1; ib += blck) {
        // Trims the last tile to the share: with a1 = 40, the tile that starts at 32 ends at 40
        // and not at 48.
        const int64_t ie = ib + blck < a1 ? ib + blck : a1;
        const int64_t je = jb + blck < b1 ? jb + blck : b1;
        for (int64_t ii = ib; ii < ie; ++ii)
        for (int64_t jj = jb; jj < je; ++jj) {
            // The index uses the full width n, not the width of the share, so all tasks fill one
            // common matrix. The dot product stores its result instead of adding to it, so P needs
            // no clearing.
            ggml_vec_dot_f16_f16((int)k, &P[ii * n + jj], A + ii * k, B + jj * k);
        }
    }
}

// ---------------------------------------------------------------------------
// 1-d convolution in stages: unfold [N, IC, IL] into [N, OL, IC*K], multiply

void ggml_compute_conv_1d_stage_0(ggml_params_t params, ggml_src_t src0, ggml_src_t src1,
                                  struct ggml_tensor* dst) {
    // Unfolds the signal so that the convolution becomes a matrix product in stage 1. Of the
    // kernel only type and shape matter here; its weights are not read.
    GGML_TENSOR_BINARY_OP_LOCALS
    if (src0->type != GGML_TYPE_F16) GGML_ASSERT(false);
    GGML_ASSERT(src1->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F16);
    GGML_ASSERT(nb00 == sizeof(ggml_fp16_t));
    GGML_ASSERT(nb10 == sizeof(float));
    // the runs are written at flat positions of a packed dst
    GGML_ASSERT(ggml_is_contiguous(dst) && ne0 == ne00 * ne11 && ne2 == ne12);

    // COMPUTE writes only the samples that lie inside the signal, so the padded places must
    // already be zero before any task starts.
    if (params->type == GGML_TASK_INIT) {
        memset(dst->data, 0, ggml_nbytes(dst));
        return;
    }
    if (params->type != GGML_TASK_COMPUTE) return;

    // Stride, padding and dilation, in this order, from the parameters of the node.
    const int32_t s0 = ggml_get_op_params_i32(dst, 0);
    const int32_t p0 = ggml_get_op_params_i32(dst, 1);
    const int32_t d0 = ggml_get_op_params_i32(dst, 2);
    const int64_t N = ne12, IC = ne11, IL = ne10, K = ne00, OL = ne1;

    ggml_fp16_t* out = (ggml_fp16_t*)dst->data;
    for (int64_t in = 0; in < N; ++in)
    for (int64_t iol = 0; iol < OL; ++iol)
    for (int64_t iic = params->ith; iic < IC; iic += params->nth) {
        // The K samples that one channel contributes to one output position. With IC = 2 and K =
        // 3, position 4 of channel 1 in the first batch starts at 4 * 6 + 3 = 27.
        ggml_fp16_t* run = out + in * OL * IC * K + iol * IC * K + iic * K;
        const float* x = (const float*)((const char*)src1->data + in * nb12 + iic * nb11);
        for (int64_t ik = 0; ik < K; ++ik) {
            // The sample under tap ik. With stride 2, padding 1 and dilation 1, position 3 and tap
            // 2 read sample 6 + 2 - 1 = 7, while position 0 and tap 0 give -1 and keep the zero.
            const int64_t iil = iol * s0 + ik * d0 - p0;
            if (iil >= 0 && iil < IL) run[ik] = GGML_FP32_TO_FP16(x[iil]);
        }
    }
}

void ggml_compute_conv_1d_stage_1(ggml_params_t params, ggml_src_t src0, ggml_src_t src1,
                                  struct ggml_tensor* dst) {
    // Multiplies every kernel with every row unfolded by stage 0. The operands are matrices of
    // halves, the result is F32.
    GGML_TENSOR_BINARY_OP_LOCALS
    if (src0->type != GGML_TYPE_F16) GGML_ASSERT(false);
    GGML_ASSERT(src1->type == GGML_TYPE_F16);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    if (params->type != GGML_TASK_COMPUTE) return;
    GGML_ASSERT(nb00 == sizeof(ggml_fp16_t));
    GGML_ASSERT(nb10 == sizeof(ggml_fp16_t));
    GGML_ASSERT(nb0 == sizeof(float));

    // N counts batches, m the kernels and so the output channels, n the output positions, and k
    // the weights of one kernel over all its input channels.
    const int N = (int)ne12;
    const int m = (int)ne02;
    const int n = (int)ne11;
    const int k = (int)(ne01 * ne00);
    // all three operands are read as packed matrices
    GGML_ASSERT(ggml_is_contiguous(src0) && ggml_is_contiguous(src1) && ggml_is_contiguous(dst));
    // The shapes tie both stages together: a row of src1 must be as long as a flattened kernel,
    // and dst must hold n positions for each of m channels in N batches.
    GGML_ASSERT(ne10 == k && ne0 == n && ne1 == m && ne2 == N);

    // The kernels are the same for each batch; only the unfolded rows and the output move on, by n
    // * k halves and m * n floats. Every task visits every batch and takes its share inside it.
    for (int i = 0; i < N; ++i) {
        ggml_gemm_f16_rows(m, n, k, (const ggml_fp16_t*)src0->data,
                           (const ggml_fp16_t*)src1->data + (int64_t)i * n * k,
                           (float*)dst->data + (int64_t)i * m * n, params->ith, params->nth);
    }
}

// ---------------------------------------------------------------------------
// Single-node 1-d convolution, through an unfolded signal in the work buffer

void ggml_compute_conv_1d(ggml_params_t params, ggml_src_t src0, ggml_src_t src1, struct ggml_tensor* dst) {
    // Does both stages in one node: INIT unfolds the signal into the work buffer and COMPUTE takes
    // the dot products. The unfolded signal has the kernel's type, so F32 weights are never
    // rounded to half.
    GGML_TENSOR_BINARY_OP_LOCALS
    GGML_ASSERT(src1->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    const size_t es = kernel_elem(src0);
    if (src0->type == GGML_TYPE_F16) {
        GGML_ASSERT(nb00 == sizeof(ggml_fp16_t));
    } else {
        GGML_ASSERT(nb00 == sizeof(float));
    }
    GGML_ASSERT(nb10 == sizeof(float));
    // the node comes only from graph files: its shapes are checked here, as
    // the products read packed kernel slices and fill whole dst rows
    GGML_ASSERT(ne01 == ne11);
    GGML_ASSERT(ne1 == ne02);
    GGML_ASSERT(nb01 == ne00 * nb00);
    GGML_ASSERT(nb0 == sizeof(float));

    const int32_t s0 = ggml_get_op_params_i32(dst, 0);
    const int32_t p0 = ggml_get_op_params_i32(dst, 1);
    const int32_t d0 = ggml_get_op_params_i32(dst, 2);
    const int64_t K = ne00;
    const int64_t IL = ne10;
    // Samples in one unfolded row: K for each input channel, matching one packed kernel.
    const int64_t ew0 = K * ne01;

    if (params->type == GGML_TASK_INIT) {
        // An empty result has no positions to unfold, so it leaves before the size of the work
        // buffer is checked.
        if (ggml_nelements(dst) == 0) return;
        // One unfolded row per output position. For 100 positions, K = 3 and 80 channels in half
        // precision this is 100 * 240 * 2 = 48000 bytes.
        GGML_ASSERT(params->wsize >= (size_t)(ne0 * ew0) * es);
        // Samples outside the signal are skipped in the loop below and stay zero, which is the
        // padding.
        memset(params->wdata, 0, params->wsize);
        for (int64_t i11 = 0; i11 < ne11; ++i11) {
            const float* x = (const float*)((const char*)src1->data + i11 * nb11);
            for (int64_t i0 = 0; i0 < ne0; ++i0)
            for (int64_t ik = 0; ik < K; ++ik) {
                const int64_t idx = i0 * s0 + ik * d0 - p0;
                if (idx < 0 || idx >= IL) continue;
                // Position first, then channel, then tap. The last two follow the order of the
                // weights in a kernel, so each row can be multiplied by a kernel slice directly.
                const int64_t w = i0 * ew0 + i11 * K + ik;
                if (src0->type == GGML_TYPE_F16) {
                    ((ggml_fp16_t*)params->wdata)[w] = GGML_FP32_TO_FP16(x[idx]);
                } else {
                    ((float*)params->wdata)[w] = x[idx];
                }
            }
        }
        return;
    }
    if (params->type != GGML_TASK_COMPUTE) return;

    const int nr = (int)ne02;
    int64_t ir0, ir1;
    // Divided by output channels: each task writes its own rows of dst and only reads the shared
    // work buffer.
    ggml_task_rows(nr, params->ith, params->nth, &ir0, &ir1);
    for (int i1 = ir0; i1 < ir1; ++i1) {
        float* out = (float*)((char*)dst->data + i1 * nb1);
        const char* kern = (const char*)src0->data + i1 * nb02;
        for (int64_t i0 = 0; i0 < ne0; ++i0) {
            if (src0->type == GGML_TYPE_F16) {
                ggml_vec_dot_f16_f16((int)ew0, &out[i0], (const ggml_fp16_t*)kern,
                                     (const ggml_fp16_t*)params->wdata + i0 * ew0);
            } else {
                ggml_vec_dot_f32_f32((int)ew0, &out[i0], (const float*)kern, (const float*)params->wdata + i0 * ew0);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Transposed 1-d convolution: permuted kernel and signal, then scattered sums

void ggml_compute_conv_transpose_1d(ggml_params_t params, ggml_src_t src0, ggml_src_t src1,
                                    struct ggml_tensor* dst) {
    // Spreads each input sample over the output instead of gathering samples for each output. INIT
    // rearranges kernel and signal so that channels are adjacent and clears dst; COMPUTE adds up
    // the spread products.
    GGML_TENSOR_BINARY_OP_LOCALS
    GGML_ASSERT(src1->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    const size_t es = kernel_elem(src0);
    const bool f16 = src0->type == GGML_TYPE_F16;
    if (f16) {
        GGML_ASSERT(nb00 == sizeof(ggml_fp16_t));
    } else {
        GGML_ASSERT(nb00 == sizeof(float));
    }
    GGML_ASSERT(nb10 == sizeof(float));

    const int32_t s0 = ggml_get_op_params_i32(dst, 0);
    // every position of a dst row is written through its flat index
    GGML_ASSERT(ne02 == ne11 && ne1 == ne01 && ne0 == (ne10 - 1) * s0 + ne00 && nb0 == sizeof(float));

    // The number of weights, and so the element index in the work buffer where the rearranged
    // signal begins.
    const int64_t nk = ne00 * ne01 * ne02;

    if (params->type == GGML_TASK_INIT) {
        // The buffer holds the kernel and then the signal, both in the kernel's element type.
        GGML_ASSERT(params->wsize >= (size_t)(nk + ne10 * ne11) * es);
        memset(params->wdata, 0, params->wsize);
        for (int64_t i02 = 0; i02 < ne02; ++i02)
        for (int64_t i01 = 0; i01 < ne01; ++i01)
        for (int64_t i00 = 0; i00 < ne00; ++i00) {
            // The input channel i02 becomes the fastest index, so all channels of one tap are
            // adjacent for the dot product. With ne00 = 3 and ne02 = 4, weight (2, 1, 3) moves to
            // 12 + 8 + 3 = 23.
            const int64_t w = i01 * ne00 * ne02 + i00 * ne02 + i02;
            if (f16) {
                ((ggml_fp16_t*)params->wdata)[w] = f16_at(src0, i00, i01, i02);
            } else {
                ((float*)params->wdata)[w] = f32_at(src0, i00, i01, i02);
            }
        }
        for (int64_t i11 = 0; i11 < ne11; ++i11)
        for (int64_t i10 = 0; i10 < ne10; ++i10) {
            // The signal is turned in the same way: all ne11 channels of sample 0 come first, then
            // those of sample 1.
            const int64_t w = nk + i10 * ne11 + i11;
            if (f16) {
                ((ggml_fp16_t*)params->wdata)[w] = GGML_FP32_TO_FP16(f32_at(src1, i10, i11));
            } else {
                ((float*)params->wdata)[w] = f32_at(src1, i10, i11);
            }
        }
        // COMPUTE adds into dst, because neighbouring samples can reach the same output, so dst
        // has to start at zero.
        memset(dst->data, 0, ggml_nbytes(dst));
        return;
    }
    if (params->type != GGML_TASK_COMPUTE) return;

    const int nr = (int)ne1;
    int64_t ir0, ir1;
    // Output channels are divided among the tasks. The overlapping sums stay within one row of
    // dst, and a row belongs to one task, so the additions need no locking.
    ggml_task_rows(nr, params->ith, params->nth, &ir0, &ir1);
    for (int i1 = ir0; i1 < ir1; ++i1) {
        float* out = (float*)((char*)dst->data + i1 * nb1);
        for (int64_t i10 = 0; i10 < ne10; ++i10)
        for (int64_t i00 = 0; i00 < ne00; ++i00) {
            float v;
            // Start of the channel vector of tap i00 in the kernel for output channel i1; the next
            // index is the start of the channel vector of sample i10.
            const int64_t wk = i1 * ne02 * ne00 + i00 * ne02;
            const int64_t wx = nk + i10 * ne11;
            if (f16) {
                const ggml_fp16_t* w = (const ggml_fp16_t*)params->wdata;
                ggml_vec_dot_f16_f16((int)ne02, &v, w + wx, w + wk);
            } else {
                const float* w = (const float*)params->wdata;
                ggml_vec_dot_f32_f32((int)ne02, &v, w + wx, w + wk);
            }
            // With stride 2 and 3 taps, sample 1 adds to outputs 2, 3 and 4, and sample 2 to
            // outputs 4, 5 and 6. Output 4 is therefore the sum of two contributions.
            out[i10 * s0 + i00] += v;
        }
    }
}

// ---------------------------------------------------------------------------
// 2-d convolution: unfold into [N, OH, OW, IC*KH*KW] halves, multiply

void ggml_compute_conv_2d_stage_0(ggml_params_t params, ggml_src_t src0, ggml_src_t src1,
                                  struct ggml_tensor* dst) {
    // The 2-d counterpart of the first 1-d stage: it writes one flattened patch per output
    // position. The kernel gives only its type and its sizes.
    GGML_TENSOR_BINARY_OP_LOCALS
    require_f16_kernel(src0);
    GGML_ASSERT(src1->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F16);
    GGML_ASSERT(nb00 == sizeof(ggml_fp16_t));
    GGML_ASSERT(nb10 == sizeof(float));
    // the rows are written at flat positions of a packed dst
    GGML_ASSERT(ggml_is_contiguous(dst) && ne0 == ne00 * ne01 * ne12 && ne3 == ne13);

    // unfold_2d passes over positions outside the image, so their zeros must be in place before
    // COMPUTE.
    if (params->type == GGML_TASK_INIT) {
        memset(dst->data, 0, ggml_nbytes(dst));
        return;
    }
    if (params->type != GGML_TASK_COMPUTE) return;
    // The output width and height are taken from dst's second and third sizes. Passing ith and nth
    // makes each task unfold every nth input channel, starting with its own number.
    unfold_2d(src0, src1, dst->op_params, ne1, ne2, (ggml_fp16_t*)dst->data, params->ith, params->nth);
}

namespace {

// Per batch, dst (ow, oh, oc) = kernel oc · unfolded row (ow, oh).
void conv_2d_products(ggml_params_t params, ggml_src_t src0, const ggml_fp16_t* unfolded,
                      struct ggml_tensor* dst) {
    // The product treats each kernel as one flat row of k weights and each output position as one
    // row of n, so width and height no longer matter.
    const int m = (int)src0->ne[3];
    const int n = (int)(dst->ne[0] * dst->ne[1]);
    const int k = (int)(src0->ne[0] * src0->ne[1] * src0->ne[2]);
    const int N = (int)dst->ne[3];
    for (int i = 0; i < N; ++i) {
        // Each batch reads its own n * k unfolded halves and fills its own m * n floats, while the
        // kernels are reused. Tasks divide the work within a batch.
        ggml_gemm_f16_rows(m, n, k, (const ggml_fp16_t*)src0->data, unfolded + (int64_t)i * n * k,
                           (float*)dst->data + (int64_t)i * m * n, params->ith, params->nth);
    }
}

} // namespace

void ggml_compute_conv_2d_stage_1(ggml_params_t params, ggml_src_t src0, ggml_src_t src1,
                                  struct ggml_tensor* dst) {
    // Multiplies the patches from stage 0 by the kernels. The checks come first, then both
    // operands are handed on as flat matrices.
    GGML_TENSOR_BINARY_OP_LOCALS
    require_f16_kernel(src0);
    GGML_ASSERT(src1->type == GGML_TYPE_F16);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    if (params->type != GGML_TASK_COMPUTE) return;
    GGML_ASSERT(nb00 == sizeof(ggml_fp16_t));
    GGML_ASSERT(nb10 == sizeof(ggml_fp16_t));
    GGML_ASSERT(nb0 == sizeof(float));
    // all three operands are read as packed matrices
    GGML_ASSERT(ggml_is_contiguous(src0) && ggml_is_contiguous(src1) && ggml_is_contiguous(dst));
    // Only the product of output width and height is compared, since the positions are numbered
    // straight through. A patch must be as long as a kernel over all its input channels.
    GGML_ASSERT(ne10 == ne00 * ne01 * ne02 && ne0 * ne1 == ne11 * ne12 && ne2 == ne03 && ne3 == ne13);

    conv_2d_products(params, src0, (const ggml_fp16_t*)src1->data, dst);
}

void ggml_compute_conv_2d(ggml_params_t params, ggml_src_t src0, ggml_src_t src1, struct ggml_tensor* dst) {
    // Joins unfolding and product in one node, with the work buffer in place of the tensor that
    // passes between the two stages.
    GGML_TENSOR_BINARY_OP_LOCALS
    require_f16_kernel(src0);
    GGML_ASSERT(src1->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    GGML_ASSERT(nb00 == sizeof(ggml_fp16_t));
    GGML_ASSERT(nb10 == sizeof(float));
    // the node comes only from graph files: the shapes are checked here, as
    // the product reads a packed kernel and fills a packed dst
    GGML_ASSERT(ggml_is_contiguous(src0) && ggml_is_contiguous(dst));
    GGML_ASSERT(ne02 == ne12 && ne2 == ne03 && ne3 == ne13);

    if (params->type == GGML_TASK_INIT) {
        // Room for one patch per output position and batch. A 3 by 3 kernel with 3 channels and an
        // 8 by 8 output needs 27 * 64 * 2 = 3456 bytes for one image.
        GGML_ASSERT(params->wsize >= sizeof(ggml_fp16_t) * ne00 * ne01 * ne02 * ne0 * ne1 * ne3);
        memset(params->wdata, 0, params->wsize);
        // INIT unfolds all channels in a single call, hence start 0 and step 1. The buffer was
        // cleared just before, as the skipped padding requires.
        unfold_2d(src0, src1, dst->op_params, ne0, ne1, (ggml_fp16_t*)params->wdata, 0, 1);
        return;
    }
    if (params->type != GGML_TASK_COMPUTE) return;
    // Reads the patches that INIT left in the work buffer, so that pass must be complete before
    // any task gets here.
    conv_2d_products(params, src0, (const ggml_fp16_t*)params->wdata, dst);
}

// ---------------------------------------------------------------------------
// Transposed 2-d convolution: channel vectors of kernel and image, scattered
// sums into each output plane, for every batch

void ggml_compute_conv_transpose_2d(ggml_params_t params, ggml_src_t src0, ggml_src_t src1,
                                    struct ggml_tensor* dst) {
    // Spreads each image pixel over a kernel-sized patch of the output. As in the 1-d form, INIT
    // puts the channels side by side and clears dst, and COMPUTE adds up dot products over the
    // channels.
    GGML_TENSOR_BINARY_OP_LOCALS
    GGML_ASSERT(src0->type == GGML_TYPE_F16);
    GGML_ASSERT(src1->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    GGML_ASSERT(nb00 == sizeof(ggml_fp16_t));
    GGML_ASSERT(nb10 == sizeof(float));

    // A single stride that applies to width and height alike.
    const int32_t s = ggml_get_op_params_i32(dst, 0);
    // every position of a dst plane is written through its flat index
    GGML_ASSERT(ggml_is_contiguous(dst) && ne03 == ne12 && ne2 == ne02 && ne3 == ne13 &&
                ne0 == (ne10 - 1) * s + ne00 && ne1 == (ne11 - 1) * s + ne01);

    // The kernel comes first in the work buffer; the images follow from this index, each taking
    // the number of halves computed next.
    const int64_t nk = ne00 * ne01 * ne02 * ne03;
    const int64_t image = ne10 * ne11 * ne12; // halves of one permuted batch

    if (params->type == GGML_TASK_INIT) {
        GGML_ASSERT(params->wsize >= sizeof(ggml_fp16_t) * (nk + image * ne13));
        memset(params->wdata, 0, params->wsize);
        ggml_fp16_t* w = (ggml_fp16_t*)params->wdata;
        for (int64_t i03 = 0; i03 < ne03; ++i03)
        for (int64_t i02 = 0; i02 < ne02; ++i02)
        for (int64_t i01 = 0; i01 < ne01; ++i01)
        for (int64_t i00 = 0; i00 < ne00; ++i00) {
            // The order becomes output channel, row, column, and input channel fastest. Here the
            // third kernel dimension counts output channels and the fourth input channels.
            w[i02 * ne01 * ne00 * ne03 + i01 * ne00 * ne03 + i00 * ne03 + i03] = f16_at(src0, i00, i01, i02, i03);
        }
        for (int64_t i13 = 0; i13 < ne13; ++i13)
        for (int64_t i12 = 0; i12 < ne12; ++i12)
        for (int64_t i11 = 0; i11 < ne11; ++i11)
        for (int64_t i10 = 0; i10 < ne10; ++i10) {
            // Each image gets the same treatment behind the kernel: row, column, then channel, so
            // the vector of one pixel lies in adjacent halves.
            w[nk + i13 * image + i11 * ne10 * ne12 + i10 * ne12 + i12] =
                GGML_FP32_TO_FP16(f32_at(src1, i10, i11, i12, i13));
        }
        // Patches of neighbouring pixels overlap when the kernel is larger than the stride, so the
        // outputs are running sums that must begin at zero.
        memset(dst->data, 0, ggml_nbytes(dst));
        return;
    }
    if (params->type != GGML_TASK_COMPUTE) return;

    const ggml_fp16_t* w = (const ggml_fp16_t*)params->wdata;
    const int np = (int)ne2;
    int64_t ip0, ip1;
    // Each task owns whole output planes in every batch, so overlapping patches are only added up
    // by one task.
    ggml_task_rows(np, params->ith, params->nth, &ip0, &ip1);
    for (int64_t i3 = 0; i3 < ne3; ++i3)
    for (int i2 = ip0; i2 < ip1; ++i2) {
        float* plane = (float*)((char*)dst->data + i2 * nb2 + i3 * nb3);
        const ggml_fp16_t* kern = w + i2 * ne01 * ne00 * ne03;
        const ggml_fp16_t* img = w + nk + i3 * image;
        for (int64_t i11 = 0; i11 < ne11; ++i11)
        for (int64_t i10 = 0; i10 < ne10; ++i10)
        for (int64_t i01 = 0; i01 < ne01; ++i01)
        for (int64_t i00 = 0; i00 < ne00; ++i00) {
            float v;
            // The product of one pixel with one kernel tap, summed over all input channels at
            // once.
            ggml_vec_dot_f16_f16((int)ne03, &v, img + i11 * ne10 * ne12 + i10 * ne12,
                                 kern + i01 * ne00 * ne03 + i00 * ne03);
            // With stride 2 and ne0 = 9, pixel row 1 and kernel row 2 reach output row 4, pixel
            // column 3 and kernel column 0 reach output column 6, and the flat index is 4 * 9 + 6
            // = 42.
            plane[(i11 * s + i01) * ne0 + i10 * s + i00] += v;
        }
    }
}

// ---------------------------------------------------------------------------
// Pools with the window equal to the stride and no padding (one task)

namespace {

// Maximum or average of the k0 x k1 window at x, rows nb1 bytes apart.
float pool_window(int32_t op, const char* x, size_t nb1, int k0, int k1) {
    // The start value depends on the operation: 0 for a sum, and the lowest finite float for a
    // maximum, so that a window of negative values gives its largest value and not 0.
    float r;
    switch (op) {
        case GGML_OP_POOL_AVG: r = 0; break;
        case GGML_OP_POOL_MAX: r = -FLT_MAX; break;
        default: GGML_ASSERT(false); return 0;
    }
    for (int ky = 0; ky < k1; ++ky) {
        const float* row = (const float*)(x + ky * nb1);
        for (int kx = 0; kx < k0; ++kx) {
            if (op == GGML_OP_POOL_AVG) {
                r += row[kx];
            } else {
                r = row[kx] > r ? row[kx] : r;
            }
        }
    }
    // The average divides by the full window size, which is right because no window reaches past
    // the source. The values 1, 2, 3 and 6 in a 2 by 2 window give 12 * 0.25 = 3.
    return op == GGML_OP_POOL_AVG ? r * (1.0f / (float)(k0 * k1)) : r;
}

} // namespace

// Reduces each source row by windows of k0 elements laid end to end. The parameters are the
// operation, window, stride and padding.
void ggml_compute_pool_1d(ggml_params_t params, ggml_src_t src0, struct ggml_tensor* dst) {
    const int32_t op = ggml_get_op_params_i32(dst, 0);
    const int32_t k0 = ggml_get_op_params_i32(dst, 1);
    const int32_t s0 = ggml_get_op_params_i32(dst, 2);
    const int32_t p0 = ggml_get_op_params_i32(dst, 3);
    GGML_ASSERT(p0 == 0);
    // With the stride equal to the window, window i simply begins at element i * k0. A row of 7
    // with k0 = 2 allows 3 outputs, and its last element is not used.
    GGML_ASSERT(k0 == s0);
    if (src0->type != GGML_TYPE_F32) GGML_ASSERT(false);
    // the windows of a dst row lie inside its source row; dst rows are packed
    GGML_ASSERT(k0 > 0 && dst->ne[0] * k0 <= src0->ne[0] && src0->nb[0] == sizeof(float));
    GGML_ASSERT(ggml_is_contiguous(dst) && ggml_nrows(dst) == ggml_nrows(src0));
    // Task 0 computes the whole node; the others have nothing to do.
    if (params->type != GGML_TASK_COMPUTE || params->ith != 0) return;

    const int64_t ne0 = dst->ne[0];
    // Moves on by one packed row for each source row, so the loops must visit the rows in their
    // storage order in dst.
    float* drow = (float*)dst->data;
    for (int64_t i3 = 0; i3 < src0->ne[3]; ++i3)
    for (int64_t i2 = 0; i2 < src0->ne[2]; ++i2)
    for (int64_t i1 = 0; i1 < src0->ne[1]; ++i1, drow += ne0) {
        const char* srow = (const char*)src0->data + i1 * src0->nb[1] + i2 * src0->nb[2] + i3 * src0->nb[3];
        for (int64_t i = 0; i < ne0; ++i) {
            // A window of one row never uses the row stride, so 0 is passed for it. With k0 = 2,
            // output 3 covers source elements 6 and 7.
            drow[i] = pool_window(op, srow + i * k0 * sizeof(float), 0, k0, 1);
        }
    }
}

// The 2-d form reduces each plane by k0 by k1 windows. Its parameters are the operation, then
// window, stride and padding, each with the width before the height.
void ggml_compute_pool_2d(ggml_params_t params, ggml_src_t src0, struct ggml_tensor* dst) {
    const int32_t op = ggml_get_op_params_i32(dst, 0);
    const int32_t k0 = ggml_get_op_params_i32(dst, 1);
    const int32_t k1 = ggml_get_op_params_i32(dst, 2);
    const int32_t s0 = ggml_get_op_params_i32(dst, 3);
    const int32_t s1 = ggml_get_op_params_i32(dst, 4);
    const int32_t p0 = ggml_get_op_params_i32(dst, 5);
    const int32_t p1 = ggml_get_op_params_i32(dst, 6);
    GGML_ASSERT(p0 == 0);
    GGML_ASSERT(p1 == 0);
    // The windows must neither overlap nor leave gaps, which lets the loop find a window from its
    // output position and size alone.
    GGML_ASSERT(k0 == s0);
    GGML_ASSERT(k1 == s1);
    if (src0->type != GGML_TYPE_F32) GGML_ASSERT(false);
    // the windows lie inside each source plane; dst planes are packed
    GGML_ASSERT(k0 > 0 && k1 > 0 && dst->ne[0] * k0 <= src0->ne[0] && dst->ne[1] * k1 <= src0->ne[1]);
    GGML_ASSERT(src0->nb[0] == sizeof(float) && ggml_is_contiguous(dst) &&
                dst->ne[2] * dst->ne[3] == src0->ne[2] * src0->ne[3]);
    if (params->type != GGML_TASK_COMPUTE || params->ith != 0) return;

    const int64_t ow = dst->ne[0], oh = dst->ne[1];
    const size_t nb01 = src0->nb[1];
    // Steps through the packed planes of dst, one for each source plane. The check above compares
    // only the total number of planes.
    float* dplane = (float*)dst->data;
    for (int64_t i3 = 0; i3 < src0->ne[3]; ++i3)
    for (int64_t i2 = 0; i2 < src0->ne[2]; ++i2, dplane += ow * oh) {
        const char* splane = (const char*)src0->data + i2 * src0->nb[2] + i3 * src0->nb[3];
        for (int64_t oy = 0; oy < oh; ++oy)
        for (int64_t ox = 0; ox < ow; ++ox) {
            // The upper left corner of the window. With 2 by 2 windows, output row 1 and column 2
            // start at source row 2 and column 4. Rows are stepped by the source's stride, so they
            // may be spaced apart.
            const char* x = splane + oy * k1 * nb01 + ox * k0 * sizeof(float);
            dplane[oy * ow + ox] = pool_window(op, x, nb01, k0, k1);
        }
    }
}
