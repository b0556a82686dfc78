// Element-wise binary kernels: ADD (with row broadcast, half and quantized
// operands), ADD1, ACC, SUB, MUL (with row broadcast) and DIV.
#include "cpu/kernels.h"

namespace {

// Row number -> (i1, i2, i3) over sizes ne1, ne2.
inline void row_index(int64_t ir, int64_t ne1, int64_t ne2, int64_t* i1, int64_t* i2, int64_t* i3) {
    *i3 = ir / (ne2 * ne1);
    *i2 = (ir - *i3 * ne2 * ne1) / ne1;
    *i1 = ir - *i3 * ne2 * ne1 - *i2 * ne1;
}

// Gives the byte address of the start of row (i1, i2, i3) from the tensor's own strides, so rows
// may be spaced apart or permuted. The caller casts the result to the element type and checks
// nb[0] itself where it steps through a row.
inline char* row_ptr(const struct ggml_tensor* t, int64_t i1, int64_t i2, int64_t i3) {
    return (char*)t->data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

// The quantized formats that ADD and ADD1 take as src0. Q8_1 is not listed: ADD stops on it at
// once, while ADD1 names it separately and leaves the refusal to the conversion check in
// add1_q_f32.
bool is_add_quantized(enum ggml_type type) {
    switch (type) {
        case GGML_TYPE_Q4_0: case GGML_TYPE_Q4_1: case GGML_TYPE_Q5_0: case GGML_TYPE_Q5_1:
        case GGML_TYPE_Q8_0: case GGML_TYPE_Q2_K: case GGML_TYPE_Q3_K: case GGML_TYPE_Q4_K:
        case GGML_TYPE_Q5_K: case GGML_TYPE_Q6_K:
            return true;
        default:
            return false;
    }
}

// Adds F32 rows, with the rows of src1 repeated over src0. The shape check runs in every pass, the
// sums only in COMPUTE, because there is nothing to prepare or to finish. dst may share src0's
// memory, since each element is read before it is written.
void add_f32(ggml_params_t params, ggml_src_t src0, ggml_src_t src1, struct ggml_tensor* dst) {
    GGML_ASSERT(ggml_can_repeat_rows(src1, src0) && ggml_are_same_shape(src0, dst));
    if (params->type != GGML_TASK_COMPUTE) return;
    // Unpacks sizes and strides into locals: ne00.. and nb00.. belong to src0, ne10.. and nb10..
    // to src1, ne0.. and nb0.. to dst. Note that nb1 is dst's row stride while nb10 is src1's
    // element stride.
    GGML_TENSOR_BINARY_OP_LOCALS

    GGML_ASSERT(nb0 == sizeof(float));
    // dst and src0 must hold adjacent floats, as both are indexed directly below; src1 has no such
    // condition and gets a strided loop when needed.
    GGML_ASSERT(nb00 == sizeof(float));

    // A row may be cut between tasks here because no element depends on another. One row of 100
    // floats on 4 tasks gives per = 32, so the tasks take [0, 32), [32, 64), [64, 96) and [96,
    // 100).
    const struct ggml_task_share share = ggml_task_elements(ggml_nrows(src0), ne00, params->ith, params->nth);
    for (int64_t ir = share.ir0; ir < share.ir1; ++ir) {
        int64_t i01, i02, i03;
        row_index(ir, ne01, ne02, &i01, &i02, &i03);
        float* d = (float*)row_ptr(dst, i01, i02, i03);
        const float* a = (const float*)row_ptr(src0, i01, i02, i03);
        // The remainders do the broadcast: with ne11 = 3, row 7 of src0 is paired with row 1 of
        // src1, and with ne11 = 1 every row is paired with row 0.
        const char* b = row_ptr(src1, i01 % ne11, i02 % ne12, i03 % ne13);
        // Adjacent floats get a plainly indexed loop, which a compiler can vectorize. The other
        // branch steps nb10 bytes per element, as for a transposed src1.
        if (nb10 == sizeof(float)) {
            const float* bf = (const float*)b;
            for (int64_t i = share.i0; i < share.i1; ++i) d[i] = a[i] + bf[i];
        } else {
            for (int64_t i = share.i0; i < share.i1; ++i) d[i] = a[i] + *(const float*)(b + i * nb10);
        }
    }
}

// Adds two half-precision tensors of equal shape, without row broadcast. Each pair is widened to
// float, added, and rounded to half once, so the sum itself is formed in single precision.
void add_f16_f16(ggml_params_t params, ggml_src_t src0, ggml_src_t src1, struct ggml_tensor* dst) {
    GGML_ASSERT(ggml_are_same_shape(src0, src1) && ggml_are_same_shape(src0, dst));
    if (params->type != GGML_TASK_COMPUTE) return;
    GGML_TENSOR_BINARY_OP_LOCALS

    GGML_ASSERT(src0->type == GGML_TYPE_F16);
    GGML_ASSERT(src1->type == GGML_TYPE_F16);
    GGML_ASSERT(dst->type == GGML_TYPE_F16);
    GGML_ASSERT(nb0 == sizeof(ggml_fp16_t));
    GGML_ASSERT(nb00 == sizeof(ggml_fp16_t));
    // Unlike add_f32 there is no strided loop for src1, so its halves must be adjacent.
    if (nb10 != sizeof(ggml_fp16_t)) GGML_ASSERT(false);

    int64_t ir0, ir1;
    // Work is divided in whole rows here: this task handles rows [ir0, ir1) and writes all ne0
    // elements of each.
    ggml_task_rows(ggml_nrows(dst), params->ith, params->nth, &ir0, &ir1);
    for (int64_t ir = ir0; ir < ir1; ++ir) {
        int64_t i1, i2, i3;
        row_index(ir, ne1, ne2, &i1, &i2, &i3);
        ggml_fp16_t* d = (ggml_fp16_t*)row_ptr(dst, i1, i2, i3);
        const ggml_fp16_t* a = (const ggml_fp16_t*)row_ptr(src0, i1, i2, i3);
        const ggml_fp16_t* b = (const ggml_fp16_t*)row_ptr(src1, i1, i2, i3);
        for (int64_t i = 0; i < ne0; ++i) {
            d[i] = GGML_FP32_TO_FP16(GGML_FP16_TO_FP32(a[i]) + GGML_FP16_TO_FP32(b[i]));
        }
    }
}

// Adds F32 values to half-precision ones. The type of dst decides what is kept: an F32 dst stores
// the float sum as it is, an F16 dst stores it rounded back to half.
void add_f16_f32(ggml_params_t params, ggml_src_t src0, ggml_src_t src1, struct ggml_tensor* dst) {
    GGML_ASSERT(ggml_are_same_shape(src0, src1) && ggml_are_same_shape(src0, dst));
    if (params->type != GGML_TASK_COMPUTE) return;
    GGML_TENSOR_BINARY_OP_LOCALS

    GGML_ASSERT(src0->type == GGML_TYPE_F16);
    GGML_ASSERT(src1->type == GGML_TYPE_F32);
    // The choice also fixes the element stride that dst must have, so the pointer casts in the
    // loop agree with the storage.
    const bool dst_f32 = dst->type == GGML_TYPE_F32;
    if (dst_f32) {
        GGML_ASSERT(nb0 == sizeof(float));
    } else {
        GGML_ASSERT(dst->type == GGML_TYPE_F16);
        GGML_ASSERT(nb0 == sizeof(ggml_fp16_t));
    }
    GGML_ASSERT(nb00 == sizeof(ggml_fp16_t));
    if (nb10 != sizeof(float)) GGML_ASSERT(false);

    int64_t ir0, ir1;
    ggml_task_rows(ggml_nrows(dst), params->ith, params->nth, &ir0, &ir1);
    for (int64_t ir = ir0; ir < ir1; ++ir) {
        int64_t i1, i2, i3;
        row_index(ir, ne1, ne2, &i1, &i2, &i3);
        const ggml_fp16_t* a = (const ggml_fp16_t*)row_ptr(src0, i1, i2, i3);
        const float* b = (const float*)row_ptr(src1, i1, i2, i3);
        if (dst_f32) {
            float* d = (float*)row_ptr(dst, i1, i2, i3);
            for (int64_t i = 0; i < ne0; ++i) d[i] = GGML_FP16_TO_FP32(a[i]) + b[i];
        } else {
            ggml_fp16_t* d = (ggml_fp16_t*)row_ptr(dst, i1, i2, i3);
            for (int64_t i = 0; i < ne0; ++i) d[i] = GGML_FP32_TO_FP16(GGML_FP16_TO_FP32(a[i]) + b[i]);
        }
    }
}

// Dequantize a row, add, requantize (or store the floats for an F32 dst).
void add_q_f32(ggml_params_t params, ggml_src_t src0, ggml_src_t src1, struct ggml_tensor* dst) {
    // The operands must match in shape, as rows are paired by the same index without wrapping.
    GGML_ASSERT(ggml_are_same_shape(src0, src1) && ggml_are_same_shape(src0, dst));
    if (params->type != GGML_TASK_COMPUTE) return;
    GGML_TENSOR_BINARY_OP_LOCALS

    const enum ggml_type type = src0->type;
    const ggml_type_traits_t src_traits = ggml_internal_get_type_traits(type);
    // Looked up for dst's type, not src0's, so the result may be stored in another format than the
    // source. A NULL here selects the plain copy at the end of the loop.
    const ggml_from_float_t from_float = ggml_internal_get_type_traits(dst->type).from_float;

    // For a block format this is the size of one whole block, not of one element: it says that the
    // blocks of a row are adjacent.
    GGML_ASSERT(nb00 == ggml_type_size(type));
    GGML_ASSERT(nb10 == sizeof(float));
    // The strides of dst must not decrease from one dimension to the next, which rules out a
    // transposed or permuted dst; the converter writes each row as one run of blocks.
    GGML_ASSERT(nb0 <= nb1);
    GGML_ASSERT(nb1 <= nb2);
    GGML_ASSERT(nb2 <= nb3);
    GGML_ASSERT(ggml_is_quantized(src0->type));
    GGML_ASSERT(src1->type == GGML_TYPE_F32);
    if (src_traits.to_float == NULL) GGML_ASSERT(false);

    // A private row for this task, so tasks can decode at the same time. With ne00 = 4096, task 2
    // starts at float 2 * (4096 + 16) = 8224 of the work buffer.
    float* wdata = ggml_task_scratch(params, ne00);
    int64_t ir0, ir1;
    ggml_task_rows(ggml_nrows(src0), params->ith, params->nth, &ir0, &ir1);
    for (int64_t ir = ir0; ir < ir1; ++ir) {
        int64_t i1, i2, i3;
        row_index(ir, ne01, ne02, &i1, &i2, &i3);
        // The row is decoded completely before anything is written to dst, so dst may be the same
        // memory as src0 when both have the same layout.
        src_traits.to_float(row_ptr(src0, i1, i2, i3), wdata, (int)ne00);
        const float* b = (const float*)row_ptr(src1, i1, i2, i3);
        for (int64_t i = 0; i < ne00; ++i) wdata[i] += b[i];
        char* d = row_ptr(dst, i1, i2, i3);
        if (from_float) {
            from_float(wdata, d, (int)ne00);
        } else {
            memcpy(d, wdata, ne0 * nb0);
        }
    }
}

// Reads a one-element tensor as a float. Anything that is not F16 is read as F32, so callers must
// have limited the type to these two first.
float scalar_value(ggml_src_t t) {
    return t->type == GGML_TYPE_F16 ? GGML_FP16_TO_FP32(*(const ggml_fp16_t*)t->data)
                                    : *(const float*)t->data;
}

// Adds the single value of src1 to each element of src0. The value is read once before the loop,
// and the rows are then independent of each other.
void add1_f32(ggml_params_t params, ggml_src_t src0, ggml_src_t src1, struct ggml_tensor* dst) {
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    GGML_ASSERT(ggml_is_scalar(src1));
    if (params->type != GGML_TASK_COMPUTE) return;
    // This variant unpacks src0 and dst only; src1 is a scalar, so its sizes and strides are not
    // needed.
    GGML_TENSOR_UNARY_OP_LOCALS

    GGML_ASSERT(nb0 == sizeof(float));
    GGML_ASSERT(nb00 == sizeof(float));

    const float v = *(const float*)src1->data;
    int64_t ir0, ir1;
    ggml_task_rows(ggml_nrows(dst), params->ith, params->nth, &ir0, &ir1);
    for (int64_t ir = ir0; ir < ir1; ++ir) {
        int64_t i1, i2, i3;
        row_index(ir, ne1, ne2, &i1, &i2, &i3);
        float* d = (float*)row_ptr(dst, i1, i2, i3);
        const float* a = (const float*)row_ptr(src0, i1, i2, i3);
        for (int64_t i = 0; i < ne0; ++i) d[i] = a[i] + v;
    }
}

// The half-precision form of add1_f32: the scalar may be F16 or F32, and the sum is formed in
// float before it is rounded to half.
void add1_f16(ggml_params_t params, ggml_src_t src0, ggml_src_t src1, struct ggml_tensor* dst) {
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    GGML_ASSERT(ggml_is_scalar(src1));
    if (params->type != GGML_TASK_COMPUTE) return;
    GGML_TENSOR_UNARY_OP_LOCALS

    GGML_ASSERT(src0->type == GGML_TYPE_F16);
    if (src1->type == GGML_TYPE_F16) {
        GGML_ASSERT(src1->type == GGML_TYPE_F16);
    } else {
        GGML_ASSERT(src1->type == GGML_TYPE_F32);
    }
    GGML_ASSERT(dst->type == GGML_TYPE_F16);
    GGML_ASSERT(nb0 == sizeof(ggml_fp16_t));
    GGML_ASSERT(nb00 == sizeof(ggml_fp16_t));

    // Widened once here, so the loop need not know which of the two types the scalar has.
    const float v = scalar_value(src1);
    int64_t ir0, ir1;
    ggml_task_rows(ggml_nrows(dst), params->ith, params->nth, &ir0, &ir1);
    for (int64_t ir = ir0; ir < ir1; ++ir) {
        int64_t i1, i2, i3;
        row_index(ir, ne1, ne2, &i1, &i2, &i3);
        ggml_fp16_t* d = (ggml_fp16_t*)row_ptr(dst, i1, i2, i3);
        const ggml_fp16_t* a = (const ggml_fp16_t*)row_ptr(src0, i1, i2, i3);
        for (int64_t i = 0; i < ne0; ++i) d[i] = GGML_FP32_TO_FP16(GGML_FP16_TO_FP32(a[i]) + v);
    }
}

// Adds a scalar to a quantized tensor by decoding a row into private scratch, adding there and
// encoding the row again. The whole row is requantized, so stored values can also shift by
// rounding.
void add1_q_f32(ggml_params_t params, ggml_src_t src0, ggml_src_t src1, struct ggml_tensor* dst) {
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    GGML_ASSERT(ggml_is_scalar(src1));
    if (params->type != GGML_TASK_COMPUTE) return;
    GGML_TENSOR_UNARY_OP_LOCALS

    const enum ggml_type type = src0->type;
    const ggml_type_traits_t traits = ggml_internal_get_type_traits(type);

    GGML_ASSERT(nb00 == ggml_type_size(type));
    GGML_ASSERT(nb0 <= nb1);
    GGML_ASSERT(nb1 <= nb2);
    GGML_ASSERT(nb2 <= nb3);
    GGML_ASSERT(ggml_is_quantized(src0->type));
    // Source and result share one format, which is why a single set of traits serves both the
    // decoding and the encoding.
    GGML_ASSERT(dst->type == src0->type);
    GGML_ASSERT(src1->type == GGML_TYPE_F32);
    // Q8_1 exists only as a matrix-product operand: it cannot be read back
    if (traits.to_float == NULL || traits.from_float == NULL) GGML_ASSERT(false);

    const float v = *(const float*)src1->data;
    float* wdata = ggml_task_scratch(params, ne0);
    int64_t ir0, ir1;
    ggml_task_rows(ggml_nrows(src0), params->ith, params->nth, &ir0, &ir1);
    for (int64_t ir = ir0; ir < ir1; ++ir) {
        int64_t i1, i2, i3;
        row_index(ir, ne01, ne02, &i1, &i2, &i3);
        traits.to_float(row_ptr(src0, i1, i2, i3), wdata, (int)ne0);
        for (int64_t i = 0; i < ne0; ++i) wdata[i] += v;
        traits.from_float(wdata, row_ptr(dst, i1, i2, i3), (int)ne0);
    }
}

} // namespace

// Picks the kernel by the type of src0 and, for halves, by that of src1. It is entered in every
// pass; the kernels themselves return early outside COMPUTE.
void ggml_compute_add(ggml_params_t params, ggml_src_t src0, ggml_src_t src1, struct ggml_tensor* dst) {
    switch (src0->type) {
        case GGML_TYPE_F32:
            add_f32(params, src0, src1, dst);
            break;
        case GGML_TYPE_F16:
            if (src1->type == GGML_TYPE_F16) {
                add_f16_f16(params, src0, src1, dst);
            } else if (src1->type == GGML_TYPE_F32) {
                add_f16_f32(params, src0, src1, dst);
            } else {
                GGML_ASSERT(false);
            }
            break;
        default:
            // Only the type of src0 is tested here; add_q_f32 then insists that src1 is F32.
            if (!is_add_quantized(src0->type)) GGML_ASSERT(false);
            add_q_f32(params, src0, src1, dst);
            break;
    }
}

// Selects by the type of src0, like ggml_compute_add. The F16 case limits the scalar to F16 or F32
// first, which scalar_value relies on.
void ggml_compute_add1(ggml_params_t params, ggml_src_t src0, ggml_src_t src1, struct ggml_tensor* dst) {
    switch (src0->type) {
        case GGML_TYPE_F32:
            add1_f32(params, src0, src1, dst);
            break;
        case GGML_TYPE_F16:
            if (src1->type != GGML_TYPE_F16 && src1->type != GGML_TYPE_F32) GGML_ASSERT(false);
            add1_f16(params, src0, src1, dst);
            break;
        default:
            if (!is_add_quantized(src0->type) && src0->type != GGML_TYPE_Q8_1) GGML_ASSERT(false);
            add1_q_f32(params, src0, src1, dst);
            break;
    }
}

// Adds src1 into a strided window of src0 and leaves the rest of src0 unchanged in dst. The INIT
// pass copies src0 to dst, then the COMPUTE tasks overwrite only the window.
void ggml_compute_acc(ggml_params_t params, ggml_src_t src0, ggml_src_t src1, struct ggml_tensor* dst) {
    if (src0->type != GGML_TYPE_F32) GGML_ASSERT(false);
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    GGML_ASSERT(ggml_is_contiguous(dst) && ggml_is_contiguous(src0));

    // window strides in bytes; elements inside the window are adjacent
    const struct ggml_window_params w = ggml_get_window_params(dst);
    // In this function nb1, nb2 and nb3 are the window's strides from the op parameters, not dst's
    // own strides as in the other kernels.
    const size_t nb1 = w.nb1, nb2 = w.nb2, nb3 = w.nb3, offset = w.offset;
    // Must stand before the COMPUTE test, because the copy is made in the INIT pass, which returns
    // on the next line.
    ggml_window_init(params, src0, dst, w.inplace);
    if (params->type != GGML_TASK_COMPUTE) return;

    // The sizes are unpacked one set at a time because the usual binary macro would declare nb1 to
    // nb3 again as the strides of dst.
    GGML_TENSOR_LOCALS(int64_t, ne1, src1, ne)
    GGML_TENSOR_LOCALS(size_t, nb1, src1, nb)
    GGML_TENSOR_LOCALS(size_t, nb0, src0, nb)
    const size_t nb0 = ggml_element_size(src0);

    // the last element of the window must end inside dst (and src0)
    GGML_ASSERT(offset + (ne10 == 0 ? 0 : ne10-1)*nb0 + (ne11 == 0 ? 0 : ne11-1)*nb1 + (ne12 == 0 ? 0 : ne12-1)*nb2 + (ne13 == 0 ? 0 : ne13-1)*nb3 + nb0 <= ggml_nbytes(dst));
    // Bounds the region by src0's own strides. An empty dimension counts as zero steps instead of
    // minus one. With offset 16, a window of 4 by 2 floats and nb01 = 32, the sum is 16 + 12 + 32
    // + 4, so src0 needs at least 64 bytes.
    GGML_ASSERT(offset + (ne10 == 0 ? 0 : ne10-1)*nb00 + (ne11 == 0 ? 0 : ne11-1)*nb01 + (ne12 == 0 ? 0 : ne12-1)*nb02 + (ne13 == 0 ? 0 : ne13-1)*nb03 + nb00 <= ggml_nbytes(src0));
    GGML_ASSERT(nb10 == sizeof(float));

    int64_t ir0, ir1;
    // The rows of src1 are divided, not those of dst, since the elements outside the window
    // already have their final value.
    ggml_task_rows(ggml_nrows(src1), params->ith, params->nth, &ir0, &ir1);
    for (int64_t ir = ir0; ir < ir1; ++ir) {
        int64_t i1, i2, i3;
        row_index(ir, ne11, ne12, &i1, &i2, &i3);
        // One offset serves dst and src0, as both are packed and equal in shape. With nb1 = 32,
        // nb2 = 128 and offset 16, row (1, 2, 0) starts at byte 32 + 256 + 16 = 304.
        const size_t offs = i3 * nb3 + i2 * nb2 + i1 * nb1 + offset;
        float* d = (float*)((char*)dst->data + offs);
        const float* a = (const float*)((const char*)src0->data + offs);
        const float* b = (const float*)((const char*)src1->data + i1 * nb11 + i2 * nb12 + i3 * nb13);
        for (int64_t i = 0; i < ne10; ++i) d[i] = a[i] + b[i];
    }
}

namespace {

// Shared loop of SUB and DIV, with the operation passed in as a lambda. Task 0 does the whole node
// and the other tasks return at once. src1 is read at dst's row index, without the wrapping that
// ADD and MUL use.
template <typename Op>
void sub_div_f32(ggml_params_t params, ggml_src_t src0, ggml_src_t src1, struct ggml_tensor* dst, Op op) {
    if (params->type != GGML_TASK_COMPUTE || params->ith != 0) return;
    GGML_TENSOR_BINARY_OP_LOCALS

    GGML_ASSERT(nb0 == sizeof(float));
    GGML_ASSERT(nb00 == sizeof(float));

    const int64_t nr = ggml_nrows(dst);
    for (int64_t ir = 0; ir < nr; ++ir) {
        int64_t i1, i2, i3;
        row_index(ir, ne1, ne2, &i1, &i2, &i3);
        float* d = (float*)row_ptr(dst, i1, i2, i3);
        const float* a = (const float*)row_ptr(src0, i1, i2, i3);
        const char* b = row_ptr(src1, i1, i2, i3);
        if (nb10 == sizeof(float)) {
            const float* bf = (const float*)b;
            for (int64_t i = 0; i < ne0; ++i) d[i] = op(a[i], bf[i]);
        } else {
            for (int64_t i = 0; i < ne0; ++i) d[i] = op(a[i], *(const float*)(b + i * nb10));
        }
    }
}

} // namespace

void ggml_compute_sub(ggml_params_t params, ggml_src_t src0, ggml_src_t src1, struct ggml_tensor* dst) {
    if (src0->type != GGML_TYPE_F32) GGML_ASSERT(false);
    sub_div_f32(params, src0, src1, dst, [](float a, float b) { return a - b; });
}

// Division follows the floating-point rules: a zero divisor gives an infinity or a NaN and does
// not stop the run.
void ggml_compute_div(ggml_params_t params, ggml_src_t src0, ggml_src_t src1, struct ggml_tensor* dst) {
    if (src0->type != GGML_TYPE_F32) GGML_ASSERT(false);
    sub_div_f32(params, src0, src1, dst, [](float a, float b) { return a / b; });
}

// Multiplies F32 rows element by element, with the rows of src1 repeated as in add_f32. A src1 of
// a single row thus scales every row of src0 by the same factors.
void ggml_compute_mul(ggml_params_t params, ggml_src_t src0, ggml_src_t src1, struct ggml_tensor* dst) {
    GGML_ASSERT(src1->type == GGML_TYPE_F32 && "only f32 src1 supported for now");
    if (src0->type != GGML_TYPE_F32) GGML_ASSERT(false);
    GGML_ASSERT(ggml_can_repeat_rows(src1, src0) && ggml_are_same_shape(src0, dst));
    if (params->type != GGML_TASK_COMPUTE) return;
    GGML_TENSOR_BINARY_OP_LOCALS

    GGML_ASSERT(nb0 == sizeof(float));
    GGML_ASSERT(nb00 == sizeof(float));
    // Only rows are repeated, never elements within a row, so both row lengths must agree.
    GGML_ASSERT(ne00 == ne10);

    // Cut within rows when there are fewer rows than tasks, so a single row still gives work to
    // several tasks.
    const struct ggml_task_share share = ggml_task_elements(ggml_nrows(src0), ne00, params->ith, params->nth);
    for (int64_t ir = share.ir0; ir < share.ir1; ++ir) {
        int64_t i01, i02, i03;
        row_index(ir, ne01, ne02, &i01, &i02, &i03);
        float* d = (float*)row_ptr(dst, i01, i02, i03);
        const float* a = (const float*)row_ptr(src0, i01, i02, i03);
        const char* b = row_ptr(src1, i01 % ne11, i02 % ne12, i03 % ne13);
        if (nb10 == sizeof(float)) {
            const float* bf = (const float*)b;
            for (int64_t i = share.i0; i < share.i1; ++i) d[i] = a[i] * bf[i];
        } else {
            for (int64_t i = share.i0; i < share.i1; ++i) d[i] = a[i] * *(const float*)(b + i * nb10);
        }
    }
}
