// The one road from an operation to its CPU kernel, the executor's pass
// tables, and the kernels of the custom-function operations.
#include "cpu/kernels.h"

namespace {

// Operations with an INIT or FINALIZE pass; every other pass is never called.
constexpr bool op_has_init(enum ggml_op op) {
    // The executor asks this once for each node before handing its tasks out, and an operation
    // left out gets no INIT call at all. A kernel that prepares shared data in that pass must
    // therefore be listed here, or its COMPUTE tasks start without the preparation. The pass runs
    // on one thread with ith 0, before any other thread can see the node.
    switch (op) {
        case GGML_OP_ACC: case GGML_OP_MUL_MAT: case GGML_OP_OUT_PROD: case GGML_OP_SET:
        case GGML_OP_GET_ROWS_BACK: case GGML_OP_DIAG_MASK_INF: case GGML_OP_DIAG_MASK_ZERO:
        case GGML_OP_CONV_1D: case GGML_OP_CONV_1D_STAGE_0: case GGML_OP_CONV_1D_STAGE_1:
        case GGML_OP_CONV_TRANSPOSE_1D: case GGML_OP_CONV_2D: case GGML_OP_CONV_2D_STAGE_0:
        case GGML_OP_CONV_2D_STAGE_1: case GGML_OP_CONV_TRANSPOSE_2D: case GGML_OP_FLASH_ATTN_BACK:
        case GGML_OP_ADD_REL_POS: case GGML_OP_CROSS_ENTROPY_LOSS:
            return true;
        default:
            return false;
    }
}

// Gets a callback back out of the parameter bytes of a node. F must be the very pointer type that
// was stored when the node was built, as nothing here can tell one from another.
template <typename F>
F stored_fun(const struct ggml_tensor* t) {
    // Copying the bytes, instead of casting op_params to a pointer to F, keeps clear of the
    // alignment and aliasing rules, since the field is not declared as a function pointer.
    F fun;
    memcpy(&fun, t->op_params, sizeof(fun));
    return fun;
}

// Applies the node's callback row by row: each call gets the row length, the output row and the
// input row. Only task 0 does so and covers the whole tensor; the others return at once, but the
// executor still counts them as finished.
void compute_map_unary(ggml_params_t params, ggml_src_t src0, struct ggml_tensor* dst) {
    // The type and shape checks come before the early return, so a wrong node stops the program
    // whichever task meets it first.
    if (src0->type != GGML_TYPE_F32) GGML_ASSERT(false);
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    // Without the test of ith each task would run the callback over all rows, with several threads
    // writing the same output.
    if (params->type != GGML_TASK_COMPUTE || params->ith != 0) return;
    const ggml_unary_op_f32_t fun = stored_fun<ggml_unary_op_f32_t>(dst);
    // Rows of all higher dimensions are counted together and reached by nb[1] alone. With ne = {4,
    // 3, 2, 1} there are 6 rows, and row 3, the first of the second plane, is looked for at 3 *
    // nb[1]; this holds only if the planes follow each other without gaps.
    const int64_t nr = ggml_nrows(src0);
    for (int64_t i = 0; i < nr; ++i) {
        fun((int)src0->ne[0], (float*)((char*)dst->data + i * dst->nb[1]),
            (const float*)((const char*)src0->data + i * src0->nb[1]));
    }
}

// Works like compute_map_unary with a second input. The number of rows and their length come from
// src0, while each tensor steps by its own nb[1], so the three may have different row strides.
void compute_map_binary(ggml_params_t params, ggml_src_t src0, ggml_src_t src1, struct ggml_tensor* dst) {
    if (src0->type != GGML_TYPE_F32) GGML_ASSERT(false);
    if (params->type != GGML_TASK_COMPUTE || params->ith != 0) return;
    const ggml_binary_op_f32_t fun = stored_fun<ggml_binary_op_f32_t>(dst);
    const int64_t nr = ggml_nrows(src0);
    for (int64_t i = 0; i < nr; ++i) {
        fun((int)src0->ne[0], (float*)((char*)dst->data + i * dst->nb[1]),
            (const float*)((const char*)src0->data + i * src0->nb[1]),
            (const float*)((const char*)src1->data + i * src1->nb[1]));
    }
}

// Serves two families of callbacks. The F32 forms store a bare function pointer and take no task
// index, so they run once, on task 0. The others store a struct with the function and its userdata
// and are called by every task, so the callback has to divide the work itself.
void compute_map_custom(ggml_params_t params, struct ggml_tensor* dst) {
    if (params->type != GGML_TASK_COMPUTE) return;
    // The sources are only loaded here, not read through: b and c may be NULL for a form that
    // takes fewer inputs, since each case passes on just those its callback expects.
    const struct ggml_tensor* a = dst->src[0];
    const struct ggml_tensor* b = dst->src[1];
    const struct ggml_tensor* c = dst->src[2];
    switch (dst->op) {
        case GGML_OP_MAP_CUSTOM1_F32:
            if (params->ith == 0) stored_fun<ggml_custom1_op_f32_t>(dst)(dst, a);
            break;
        case GGML_OP_MAP_CUSTOM2_F32:
            if (params->ith == 0) stored_fun<ggml_custom2_op_f32_t>(dst)(dst, a, b);
            break;
        case GGML_OP_MAP_CUSTOM3_F32:
            if (params->ith == 0) stored_fun<ggml_custom3_op_f32_t>(dst)(dst, a, b, c);
            break;
        case GGML_OP_MAP_CUSTOM1: {
            struct ggml_map_custom1_op_params p;
            memcpy(&p, dst->op_params, sizeof(p));
            // With nth = 4 the callback is called once for each ith from 0 to 3, possibly at the
            // same time, and all calls get the same userdata pointer. The index names a task, not
            // a thread: one thread may run several tasks in turn, so the callback must not tie ith
            // to thread-local state.
            p.fun(dst, a, params->ith, params->nth, p.userdata);
            break;
        }
        case GGML_OP_MAP_CUSTOM2: {
            struct ggml_map_custom2_op_params p;
            memcpy(&p, dst->op_params, sizeof(p));
            p.fun(dst, a, b, params->ith, params->nth, p.userdata);
            break;
        }
        case GGML_OP_MAP_CUSTOM3: {
            struct ggml_map_custom3_op_params p;
            memcpy(&p, dst->op_params, sizeof(p));
            p.fun(dst, a, b, c, params->ith, params->nth, p.userdata);
            break;
        }
        default:
            // Reached only when ggml_compute_forward sends an operation here that has no case
            // above, so a new custom form needs a case in both switches.
            GGML_ASSERT(false);
    }
}

// The masked flag of the fused attention nodes, 0 or 1.
bool masked_flag(const struct ggml_tensor* tensor) {
    // The flag is kept as an integer in the first parameter slot. It is checked before it becomes
    // a bool, as a conversion would quietly turn a stray value such as 7 into true.
    const int32_t t = ggml_get_op_params_i32(tensor, 0);
    GGML_ASSERT(t == 0 || t == 1);
    return t == 1;
}

} // namespace

bool ggml_op_has_init(enum ggml_op op) { return op_has_init(op); }

// The executor runs this pass once, after the last COMPUTE task of the node has finished, so it
// can rely on what all tasks have written. An operation that gains a FINALIZE pass must be added
// here, or the pass is skipped.
bool ggml_op_has_finalize(enum ggml_op op) { return op == GGML_OP_CROSS_ENTROPY_LOSS; }

// Runs one pass of one task of a node. The pass and the task index travel in params and are left
// to the kernel, apart from the checks made here, which apply to every pass. Several threads may
// be in here for the same tensor with different ith, so nothing in this function writes to the
// tensor itself.
void ggml_compute_forward(struct ggml_compute_params* params, struct ggml_tensor* tensor) {
    GGML_ASSERT(params);

    struct ggml_tensor* const src0 = tensor->src[0];
    struct ggml_tensor* const src1 = tensor->src[1];
    // A missing source is accepted, because some operations have one input or none; one that is
    // present must be in CPU memory, where the kernels can read it.
    GGML_ASSERT(tensor->src[0] == NULL || tensor->src[0]->backend == GGML_BACKEND_CPU);
    GGML_ASSERT(tensor->src[1] == NULL || tensor->src[1]->backend == GGML_BACKEND_CPU);

    switch (tensor->op) {
        // These nodes have nothing to compute: the reshaping ones only describe the data of their
        // source with other sizes or strides.
        case GGML_OP_NONE:
        case GGML_OP_RESHAPE:
        case GGML_OP_VIEW:
        case GGML_OP_PERMUTE:
        case GGML_OP_TRANSPOSE:
            break;
        // All three write src0 into the memory of the node itself, so one kernel serves them. For
        // a copy that memory is the target's, as the node is a view of it, and src1 need not be
        // passed.
        case GGML_OP_DUP:
        case GGML_OP_CPY:
        case GGML_OP_CONT:
            ggml_compute_dup(params, src0, tensor);
            break;
        case GGML_OP_ADD:      ggml_compute_add(params, src0, src1, tensor); break;
        case GGML_OP_ADD1:     ggml_compute_add1(params, src0, src1, tensor); break;
        case GGML_OP_ACC:      ggml_compute_acc(params, src0, src1, tensor); break;
        case GGML_OP_SUB:      ggml_compute_sub(params, src0, src1, tensor); break;
        case GGML_OP_MUL:      ggml_compute_mul(params, src0, src1, tensor); break;
        case GGML_OP_DIV:      ggml_compute_div(params, src0, src1, tensor); break;
        case GGML_OP_SQR:      ggml_compute_sqr(params, src0, tensor); break;
        case GGML_OP_SQRT:     ggml_compute_sqrt(params, src0, tensor); break;
        case GGML_OP_LOG:      ggml_compute_log(params, src0, tensor); break;
        case GGML_OP_SUM:      ggml_compute_sum(params, src0, tensor); break;
        case GGML_OP_SUM_ROWS: ggml_compute_sum_rows(params, src0, tensor); break;
        case GGML_OP_MEAN:     ggml_compute_mean(params, src0, tensor); break;
        case GGML_OP_ARGMAX:   ggml_compute_argmax(params, src0, tensor); break;
        case GGML_OP_REPEAT:   ggml_compute_repeat(params, src0, tensor); break;
        case GGML_OP_REPEAT_BACK: ggml_compute_repeat_back(params, src0, tensor); break;
        case GGML_OP_CONCAT:   ggml_compute_concat(params, src0, src1, tensor); break;
        case GGML_OP_SILU_BACK: ggml_compute_silu_back(params, src0, src1, tensor); break;
        case GGML_OP_NORM:     ggml_compute_norm(params, src0, tensor); break;
        case GGML_OP_RMS_NORM: ggml_compute_rms_norm(params, src0, tensor); break;
        case GGML_OP_RMS_NORM_BACK: ggml_compute_rms_norm_back(params, src0, src1, tensor); break;
        case GGML_OP_GROUP_NORM: ggml_compute_group_norm(params, src0, tensor); break;
        case GGML_OP_MUL_MAT:  ggml_compute_mul_mat(params, src0, src1, tensor); break;
        case GGML_OP_OUT_PROD: ggml_compute_out_prod(params, src0, src1, tensor); break;
        case GGML_OP_SCALE:    ggml_compute_scale(params, src0, src1, tensor); break;
        case GGML_OP_SET:      ggml_compute_set(params, src0, src1, tensor); break;
        case GGML_OP_GET_ROWS: ggml_compute_get_rows(params, src0, src1, tensor); break;
        case GGML_OP_GET_ROWS_BACK: ggml_compute_get_rows_back(params, src0, src1, tensor); break;
        case GGML_OP_DIAG:     ggml_compute_diag(params, src0, tensor); break;
        // The two mask operations share a kernel and differ only in the fill value. Negative
        // infinity suits scores that go through a softmax afterwards, where exp(-INFINITY) gives a
        // weight of 0.
        case GGML_OP_DIAG_MASK_INF:
            if (src0->type != GGML_TYPE_F32) GGML_ASSERT(false);
            ggml_compute_diag_mask(params, src0, tensor, -INFINITY);
            break;
        case GGML_OP_DIAG_MASK_ZERO:
            if (src0->type != GGML_TYPE_F32) GGML_ASSERT(false);
            ggml_compute_diag_mask(params, src0, tensor, 0.0f);
            break;
        case GGML_OP_SOFT_MAX: ggml_compute_soft_max(params, src0, tensor); break;
        case GGML_OP_SOFT_MAX_BACK: ggml_compute_soft_max_back(params, src0, src1, tensor); break;
        case GGML_OP_ROPE:
            // The kernel is chosen by the type of the values being rotated; a type other than F32
            // or F16 stops the program instead of leaving the output unwritten.
            if (src0->type == GGML_TYPE_F32) {
                ggml_compute_rope_f32(params, src0, src1, tensor);
            } else if (src0->type == GGML_TYPE_F16) {
                ggml_compute_rope_f16(params, src0, src1, tensor);
            } else {
                GGML_ASSERT(false);
            }
            break;
        case GGML_OP_ROPE_BACK: ggml_compute_rope_back(params, src0, src1, tensor); break;
        case GGML_OP_ALIBI:    ggml_compute_alibi(params, src0, tensor); break;
        case GGML_OP_CLAMP:    ggml_compute_clamp(params, src0, tensor); break;
        case GGML_OP_UPSCALE:  ggml_compute_upscale(params, src0, tensor); break;
        case GGML_OP_CONV_1D:  ggml_compute_conv_1d(params, src0, src1, tensor); break;
        case GGML_OP_CONV_1D_STAGE_0: ggml_compute_conv_1d_stage_0(params, src0, src1, tensor); break;
        case GGML_OP_CONV_1D_STAGE_1: ggml_compute_conv_1d_stage_1(params, src0, src1, tensor); break;
        case GGML_OP_CONV_TRANSPOSE_1D: ggml_compute_conv_transpose_1d(params, src0, src1, tensor); break;
        case GGML_OP_CONV_2D:  ggml_compute_conv_2d(params, src0, src1, tensor); break;
        case GGML_OP_CONV_2D_STAGE_0: ggml_compute_conv_2d_stage_0(params, src0, src1, tensor); break;
        case GGML_OP_CONV_2D_STAGE_1: ggml_compute_conv_2d_stage_1(params, src0, src1, tensor); break;
        case GGML_OP_CONV_TRANSPOSE_2D: ggml_compute_conv_transpose_2d(params, src0, src1, tensor); break;
        case GGML_OP_POOL_1D:  ggml_compute_pool_1d(params, src0, tensor); break;
        case GGML_OP_POOL_2D:  ggml_compute_pool_2d(params, src0, tensor); break;
        case GGML_OP_FLASH_ATTN: {
            const bool masked = masked_flag(tensor);
            if (src0->type == GGML_TYPE_F32) {
                ggml_compute_flash_attn_f32(params, src0, src1, tensor->src[2], masked, tensor);
            } else if (src0->type == GGML_TYPE_F16) {
                ggml_compute_flash_attn_f16(params, src0, src1, tensor->src[2], masked, tensor);
            } else {
                GGML_ASSERT(false);
            }
            break;
        }
        case GGML_OP_FLASH_FF:
            // Here the choice hangs on src1, unlike the attention cases, which look at src0. Only
            // F16 has a kernel.
            if (src1->type == GGML_TYPE_F16) {
                ggml_compute_flash_ff_f16(params, src0, src1, tensor->src[2], tensor->src[3], tensor->src[4], tensor);
            } else {
                GGML_ASSERT(false);
            }
            break;
        case GGML_OP_FLASH_ATTN_BACK: {
            const bool masked = masked_flag(tensor);
            if (src0->type == GGML_TYPE_F32) {
                ggml_compute_flash_attn_back_f32(params, src0, src1, tensor->src[2], tensor->src[3], masked, tensor);
            } else {
                GGML_ASSERT(false);
            }
            break;
        }
        case GGML_OP_WIN_PART:   ggml_compute_win_part(params, src0, tensor); break;
        case GGML_OP_WIN_UNPART: ggml_compute_win_unpart(params, src0, tensor); break;
        case GGML_OP_GET_REL_POS: ggml_compute_get_rel_pos(params, src0, tensor); break;
        case GGML_OP_ADD_REL_POS: ggml_compute_add_rel_pos(params, src0, src1, tensor->src[2], tensor); break;
        case GGML_OP_UNARY:    ggml_compute_unary(params, src0, tensor); break;
        case GGML_OP_MAP_UNARY:  compute_map_unary(params, src0, tensor); break;
        case GGML_OP_MAP_BINARY: compute_map_binary(params, src0, src1, tensor); break;
        // The six forms share one call, as compute_map_custom looks at the operation again and
        // takes its sources from the node.
        case GGML_OP_MAP_CUSTOM1_F32:
        case GGML_OP_MAP_CUSTOM2_F32:
        case GGML_OP_MAP_CUSTOM3_F32:
        case GGML_OP_MAP_CUSTOM1:
        case GGML_OP_MAP_CUSTOM2:
        case GGML_OP_MAP_CUSTOM3:
            compute_map_custom(params, tensor);
            break;
        case GGML_OP_CROSS_ENTROPY_LOSS:
            ggml_compute_cross_entropy_loss(params, src0, src1, tensor);
            break;
        case GGML_OP_CROSS_ENTROPY_LOSS_BACK:
            ggml_compute_cross_entropy_loss_back(params, src0, src1, tensor->src[2], tensor);
            break;
        case GGML_OP_COUNT:
            // The count is the end marker of the enum and not an operation, so a node carrying it
            // was never set up properly.
            GGML_ASSERT(false);
            break;
        default:
            // every operation has its case above; values past the count are ignored
            break;
    }
}
