// MUL_MAT, the product of weight rows with activation rows for every weight
// type that has a dot product (activations converted once per node to the
// type's dot partner), and OUT_PROD, the outer-product accumulation of
// gradient graphs.
#include "cpu/gemm.h"
#include "cpu/kernels.h"
#include "cpu/vec.h"


namespace {

const int64_t MUL_MAT_TILE = 16;

// Blocks of weight rows that the tasks of a batched product claim: about
// this many per task, in whole multiples of the blocked products' row tiles.
const int64_t MUL_MAT_BLOCKS_PER_TASK = 4;
const int64_t MUL_MAT_BLOCK_ROWS = 48;

} // namespace

void ggml_compute_mul_mat(ggml_params_t params, ggml_src_t src0, ggml_src_t src1, struct ggml_tensor* dst) {
    GGML_TENSOR_BINARY_OP_LOCALS
    const enum ggml_type type = src0->type;

    GGML_ASSERT(ne0 == ne01);
    GGML_ASSERT(ne1 == ne11);
    GGML_ASSERT(ne2 == ne12);
    GGML_ASSERT(ne3 == ne13);
    // src0 rows are packed; its rows and slices may have any stride
    GGML_ASSERT(nb00 == ggml_type_size(type));
    GGML_ASSERT(nb10 == sizeof(float));
    // dst may be a view with wider strides, but not transposed or permuted
    GGML_ASSERT(nb0 == sizeof(float));
    GGML_ASSERT(nb0 <= nb1);
    GGML_ASSERT(nb1 <= nb2);
    GGML_ASSERT(nb2 <= nb3);

    const ggml_vec_dot_t vec_dot = ggml_internal_get_type_traits(type).vec_dot;
    const enum ggml_type vec_dot_type = ggml_internal_get_type_traits(type).vec_dot_type;
    // a weight type without a dot product, or an activation type that cannot
    // be brought to the dot partner, has no product
    if (vec_dot == NULL) GGML_ASSERT(false);
    if (src1->type != GGML_TYPE_F32) GGML_ASSERT(false);
    const bool convert = src1->type != vec_dot_type;
    const ggml_from_float_t from_float = ggml_internal_get_type_traits(vec_dot_type).from_float;
    if (convert && from_float == NULL) GGML_ASSERT(false);

    const size_t row_size = ne10 * ggml_type_size(vec_dot_type) / ggml_blck_size(vec_dot_type);

    if (params->type == GGML_TASK_INIT) {
        if (!convert) return;
        // all activation rows, back to back, once for every task
        GGML_ASSERT(params->wsize >= row_size * ne11 * ne12 * ne13);
        char* wdata = (char*)params->wdata;
        for (int64_t i13 = 0; i13 < ne13; ++i13)
        for (int64_t i12 = 0; i12 < ne12; ++i12)
        for (int64_t i11 = 0; i11 < ne11; ++i11) {
            from_float((const float*)((const char*)src1->data + i11 * nb11 + i12 * nb12 + i13 * nb13),
                       wdata, (int)ne10);
            wdata += row_size;
        }
        // the matrix-vector side's ranges claim through one counter each,
        // the batched side through the first
        int n_counters = 0;
        int64_t* counters = ggml_task_claim_counters_of_tasks(params, row_size * ne11 * ne12 * ne13, &n_counters);
        for (int i = 0; counters != NULL && i < n_counters; ++i) __atomic_store_n(&counters[i], 0, __ATOMIC_RELAXED);
        return;
    }
    if (params->type != GGML_TASK_COMPUTE) return;

    const char* wsrc = convert ? (const char*)params->wdata : (const char*)src1->data;
    // rows of a converted or contiguous src1 are row_size apart
    const bool packed_rows = convert || ggml_is_contiguous(src1);

    if (ne11 < 4) {
        ggml_compute_mul_mat_vec(params, src0, src1, dst, wsrc, row_size, packed_rows, convert);
        return;
    }

    // broadcast: consecutive groups of r2 (r3) src1 slices share a weight slice
    const int64_t r2 = ne12 / ne02;
    const int64_t r3 = ne13 / ne03;

    // split the larger row count over the tasks
    const int64_t nr0 = ne01;
    const int64_t nr1 = ne11 * ne12 * ne13;
    const int nth0 = nr0 > nr1 ? params->nth : 1;
    const int nth1 = nr0 > nr1 ? 1 : params->nth;
    const int ith0 = params->ith % nth0;
    const int ith1 = params->ith / nth0;
    int64_t ir010, ir011, ir110, ir111;
    ggml_task_rows(nr0, ith0, nth0, &ir010, &ir011);
    ggml_task_rows(nr1, ith1, nth1, &ir110, &ir111);

    // Batches go through the type's blocked product where it has one; its
    // results have the bits of the row dot products below, so the choice
    // changes nothing but the speed.
    const ggml_gemm_variant gemm = ggml_gemm_for(type);
    int slot = -1;
    void* scratch = NULL;
    const bool blocked = gemm.fn != NULL && ne11 >= gemm.min_rows &&
                         (!gemm.scratch || (scratch = ggml_gemm_scratch_take(&slot)) != NULL);

    // weight rows [i0a, i0b) against activation rows [i1a, i1b)
    auto run_block = [&](int64_t i0a, int64_t i0b, int64_t i1a, int64_t i1b) {
        if (blocked) {
            const int nx = (int)(i0b - i0a);
            // one call per run of activation rows inside one (i12, i13)
            // plane, which has its own weight slice and strides
            for (int64_t ir1 = i1a; ir1 < i1b;) {
                const int64_t i13 = ir1 / (ne12 * ne11);
                const int64_t i12 = (ir1 - i13 * ne12 * ne11) / ne11;
                const int64_t i11 = ir1 - i13 * ne12 * ne11 - i12 * ne11;
                const int64_t rows = ne11 - i11 < i1b - ir1 ? ne11 - i11 : i1b - ir1;
                const char* x = (const char*)src0->data + (i12 / r2) * nb02 + (i13 / r3) * nb03 + i0a * nb01;
                const char* y = packed_rows ? wsrc + ir1 * row_size : wsrc + i11 * nb11 + i12 * nb12 + i13 * nb13;
                char* d = (char*)dst->data + i11 * nb1 + i12 * nb2 + i13 * nb3 + i0a * sizeof(float);
                gemm.fn((int)ne00, nx, (int)rows, x, nb01, y, packed_rows ? row_size : nb11, (float*)d, nb1,
                        scratch);
                ir1 += rows;
            }
            return;
        }
        float tmp[MUL_MAT_TILE];
        for (int64_t iir1 = i1a; iir1 < i1b; iir1 += MUL_MAT_TILE)
        for (int64_t iir0 = i0a; iir0 < i0b; iir0 += MUL_MAT_TILE) {
            const int64_t end1 = iir1 + MUL_MAT_TILE < i1b ? iir1 + MUL_MAT_TILE : i1b;
            const int64_t end0 = iir0 + MUL_MAT_TILE < i0b ? iir0 + MUL_MAT_TILE : i0b;
            for (int64_t ir1 = iir1; ir1 < end1; ++ir1) {
                const int64_t i13 = ir1 / (ne12 * ne11);
                const int64_t i12 = (ir1 - i13 * ne12 * ne11) / ne11;
                const int64_t i11 = ir1 - i13 * ne12 * ne11 - i12 * ne11;
                const int64_t i03 = i13 / r3;
                const int64_t i02 = i12 / r2;

                const char* x = (const char*)src0->data + i02 * nb02 + i03 * nb03;
                const char* y = packed_rows ? wsrc + ir1 * row_size
                                            : wsrc + i11 * nb11 + i12 * nb12 + i13 * nb13;
                for (int64_t ir0 = iir0; ir0 < end0; ++ir0) {
                    vec_dot((int)ne00, &tmp[ir0 - iir0], x + ir0 * nb01, y);
                }
                memcpy((char*)dst->data + i11 * nb1 + i12 * nb2 + i13 * nb3 + iir0 * sizeof(float), tmp,
                       (end0 - iir0) * sizeof(float));
            }
        }
    };

    // Weight rows split over the tasks go in blocks that tasks claim, about
    // MUL_MAT_BLOCKS_PER_TASK each, when there is a counter; else each task
    // takes its own share.
    int64_t* counter = convert && nth0 > 1 ? ggml_task_claim_counter(params, row_size * ne11 * ne12 * ne13) : NULL;
    if (counter != NULL) {
        int64_t chunk = (nr0 + nth0 * MUL_MAT_BLOCKS_PER_TASK - 1) / (nth0 * MUL_MAT_BLOCKS_PER_TASK);
        chunk = (chunk + MUL_MAT_BLOCK_ROWS - 1) / MUL_MAT_BLOCK_ROWS * MUL_MAT_BLOCK_ROWS;
        const int64_t n_items = (nr0 + chunk - 1) / chunk;
        for (;;) {
            const int64_t item = __atomic_fetch_add(counter, 1, __ATOMIC_RELAXED);
            if (item >= n_items) break;
            const int64_t i0a = item * chunk;
            run_block(i0a, i0a + chunk < nr0 ? i0a + chunk : nr0, 0, nr1);
        }
    } else if (ir010 < ir011 && ir110 < ir111) {
        run_block(ir010, ir011, ir110, ir111);
    }
    if (scratch != NULL) ggml_gemm_scratch_give(slot);
}

namespace {

bool is_out_prod_quantized(enum ggml_type type) {
    switch (type) {
        case GGML_TYPE_Q4_0: case GGML_TYPE_Q4_1: case GGML_TYPE_Q5_0: case GGML_TYPE_Q5_1:
        case GGML_TYPE_Q8_0: case GGML_TYPE_Q2_K: case GGML_TYPE_Q3_K: case GGML_TYPE_Q4_K:
        case GGML_TYPE_Q5_K: case GGML_TYPE_Q6_K:
            return true;
        default:
            return false;
    }
}

const int64_t OUT_PROD_ROWS  = 16;
const int64_t OUT_PROD_INNER = GGML_VEC_MAD_UNROLL;

} // namespace

void ggml_compute_out_prod(ggml_params_t params, ggml_src_t src0, ggml_src_t src1, struct ggml_tensor* dst) {
    const enum ggml_type type = src0->type;
    const bool quantized = is_out_prod_quantized(type);
    if (type != GGML_TYPE_F32 && !quantized) GGML_ASSERT(false);
    const ggml_to_float_t to_float = ggml_internal_get_type_traits(type).to_float;
    if (quantized && to_float == NULL) GGML_ASSERT(false);

    GGML_TENSOR_BINARY_OP_LOCALS
    GGML_ASSERT(ne02 == ne12);
    GGML_ASSERT(ne03 == ne13);
    GGML_ASSERT(ne2 == ne12);
    GGML_ASSERT(ne3 == ne13);
    if (quantized) {
        GGML_ASSERT(nb00 == ggml_type_size(type));
    } else {
        GGML_ASSERT(nb00 == sizeof(float));
    }
    GGML_ASSERT(nb0 == sizeof(float));
    GGML_ASSERT(ne0 == ne00);
    GGML_ASSERT(ne1 == ne10);

    if (params->type == GGML_TASK_INIT) {
        // the sums accumulate into a cleared dst
        const int n = (int)(ne0 * ne1 * ne2 * ne3);
        if (n > 0) memset(dst->data, 0, (size_t)n * sizeof(float));
        return;
    }
    if (params->type != GGML_TASK_COMPUTE) return;

    int64_t ir0, ir1;
    ggml_task_rows(ne1 * ne2 * ne3, params->ith, params->nth, &ir0, &ir1);

    // dst row ir = sum over i01 of src0 row i01 times src1 element (i1, i01)
    auto row_of = [&](int64_t ir, int64_t* i1, int64_t* i2, int64_t* i3) {
        *i3 = ir / (ne2 * ne1);
        *i2 = (ir - *i3 * ne2 * ne1) / ne1;
        *i1 = ir - *i3 * ne2 * ne1 - *i2 * ne1;
    };

    if (!quantized) {
        for (int64_t bir = ir0; bir < ir1; bir += OUT_PROD_ROWS)
        for (int64_t bi01 = 0; bi01 < ne01; bi01 += OUT_PROD_INNER) {
            const int64_t bir1  = bir + OUT_PROD_ROWS < ir1 ? bir + OUT_PROD_ROWS : ir1;
            const int64_t bne01 = bi01 + OUT_PROD_INNER < ne01 ? bi01 + OUT_PROD_INNER : ne01;
            const int64_t bne01_unroll = bne01 - (bne01 - bi01) % OUT_PROD_INNER;
            for (int64_t ir = bir; ir < bir1; ++ir) {
                int64_t i1, i2, i3;
                row_of(ir, &i1, &i2, &i3);
                float* d = (float*)((char*)dst->data + i1 * nb1 + i2 * nb2 + i3 * nb3);
                const char* s0 = (const char*)src0->data + i2 * nb02 + i3 * nb03;
                const char* s1 = (const char*)src1->data + i1 * nb10 + i2 * nb12 + i3 * nb13;
                int64_t i01 = bi01;
                for (; i01 < bne01_unroll; i01 += OUT_PROD_INNER) {
                    ggml_vec_mad_f32_unroll((int)ne0, (int)nb01, (int)nb11, d,
                                            (const float*)(s0 + i01 * nb01),
                                            (const float*)(s1 + i01 * nb11));
                }
                for (; i01 < bne01; ++i01) {
                    const float* x = (const float*)(s0 + i01 * nb01);
                    const float v = *(const float*)(s1 + i01 * nb11);
                    for (int64_t i0 = 0; i0 < ne0; ++i0) d[i0] = fmaf(x[i0], v, d[i0]);
                }
            }
        }
        return;
    }

    float* buf = ggml_task_scratch(params, ne0);
    for (int64_t ir = ir0; ir < ir1; ++ir) {
        int64_t i1, i2, i3;
        row_of(ir, &i1, &i2, &i3);
        float* d = (float*)((char*)dst->data + i1 * nb1 + i2 * nb2 + i3 * nb3);
        for (int64_t i01 = 0; i01 < ne01; ++i01) {
            to_float((const char*)src0->data + i01 * nb01 + i2 * nb02 + i3 * nb03, buf, (int)ne0);
            const float v = *(const float*)((const char*)src1->data + i1 * nb10 + i01 * nb11 +
                                            i2 * nb12 + i3 * nb13);
            for (int64_t i0 = 0; i0 < ne0; ++i0) d[i0] = fmaf(buf[i0], v, d[i0]);
        }
    }
}
