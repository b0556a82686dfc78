// The one road from a v2 node to its CPU kernel: one branch per operation
// value, with the few checks the dispatcher makes itself before any kernel
// runs (in every pass, so a bad node stops in INIT already).
#include "kernels.h"

namespace {

// The caller's row function, stored in the two words of opt[0].
template <typename Fn>
Fn stored_function(const struct ggml_v2_tensor* params) {
    Fn fun;
    // Copies the pointer's bytes out of the tensor data, which needs neither a function-pointer
    // type nor matching alignment there. params must exist and hold at least sizeof(fun) bytes.
    memcpy(&fun, params->data, sizeof(fun));
    return fun;
}

// The type of src0 alone picks the kernel. That of src1 is not looked at here; plan_mul_mat in the
// executor has already asserted on pairings it cannot size.
void mul_mat(ggml_v2_params_t params, ggml_v2_src_t src0, ggml_v2_src_t src1,
             struct ggml_v2_tensor* dst) {
    switch (src0->type) {
        case GGML_V2_TYPE_F32:
            ggml_v2_compute_forward_mul_mat_f32(params, src0, src1, dst);
            break;
        case GGML_V2_TYPE_F16:
            ggml_v2_compute_forward_mul_mat_f16_f32(params, src0, src1, dst);
            break;
        case GGML_V2_TYPE_Q4_0:
        case GGML_V2_TYPE_Q4_1:
        case GGML_V2_TYPE_Q4_2:
        case GGML_V2_TYPE_Q4_3:
        case GGML_V2_TYPE_Q5_0:
        case GGML_V2_TYPE_Q5_1:
        case GGML_V2_TYPE_Q8_0:
        case GGML_V2_TYPE_Q8_1:
        case GGML_V2_TYPE_Q8_1B:
            ggml_v2_compute_forward_mul_mat_q_f32(params, src0, src1, dst);
            break;
        default:
            GGML_V2_ASSERT(false);
    }
}

// The masked flag is checked before q's type is looked at.
void flash_attn(ggml_v2_params_t params, struct ggml_v2_tensor* node) {
    // The flag travels as a number in the tensor opt[1]; values other than 0 and 1 stop here, so a
    // stray number is not taken for true.
    const int32_t t = ggml_v2_get_i32_1d(node->opt[1], 0);
    GGML_V2_ASSERT(t == 0 || t == 1);
    const bool masked = t != 0;
    switch (node->src0->type) {
        case GGML_V2_TYPE_F32:
            ggml_v2_compute_forward_flash_attn_f32(params, node->src0, node->src1, node->opt[0],
                                                   masked, node);
            break;
        case GGML_V2_TYPE_F16:
            ggml_v2_compute_forward_flash_attn_f16(params, node->src0, node->src1, node->opt[0],
                                                   masked, node);
            break;
        default:
            GGML_V2_ASSERT(false);
    }
}

// Decided by b0's type, not a's.
void flash_ff(ggml_v2_params_t params, struct ggml_v2_tensor* node) {
    switch (node->src1->type) {
        case GGML_V2_TYPE_F16:
            ggml_v2_compute_forward_flash_ff_f16(params, node->src0, node->src1, node->opt[0],
                                                 node->opt[1], node->opt[2], node);
            break;
        case GGML_V2_TYPE_F32:
            GGML_V2_ASSERT(false);
            break;
        default:
            GGML_V2_ASSERT(false);
    }
}

// Serves both mask operations, which differ only in the value passed to the kernel. The data of
// src1 has to hold 32-bit integers, since it is cast to them whatever its type says.
void diag_mask(ggml_v2_params_t params, struct ggml_v2_tensor* node, float value) {
    if (node->src0->type != GGML_V2_TYPE_F32) GGML_V2_ASSERT(false);
    ggml_v2_compute_forward_diag_mask_f32(params, node->src0, (const int32_t*)node->src1->data,
                                          node, value);
}

} // namespace

// Called for INIT, COMPUTE and FINALIZE alike, and possibly by several threads at once, each with
// a different ith. It keeps no state and hands params on unread, so acting on the pass and the
// share is up to the kernel.
void ggml_v2_compute_forward(const struct ggml_v2_compute_params* params,
                             struct ggml_v2_tensor* node) {
    // Either may be null for operations with fewer inputs; the pointers are just copied here, and
    // each branch uses the ones it needs.
    ggml_v2_src_t src0 = node->src0;
    ggml_v2_src_t src1 = node->src1;

    // Values past GGML_V2_OP_COUNT are no operation of this library: skipped.
    switch ((int)node->op) {
        case GGML_V2_OP_NONE: break;
        case GGML_V2_OP_DUP: ggml_v2_compute_forward_dup(params, src0, node); break;
        case GGML_V2_OP_ADD: ggml_v2_compute_forward_add(params, src0, src1, node); break;
        case GGML_V2_OP_ADD1: ggml_v2_compute_forward_add1(params, src0, src1, node); break;
        case GGML_V2_OP_ACC:
            if (src0->type != GGML_V2_TYPE_F32) GGML_V2_ASSERT(false);
            ggml_v2_compute_forward_acc_f32(params, src0, src1, node->opt[0], node);
            break;
        case GGML_V2_OP_SUB: ggml_v2_compute_forward_sub(params, src0, src1, node); break;
        case GGML_V2_OP_MUL: ggml_v2_compute_forward_mul(params, src0, src1, node); break;
        case GGML_V2_OP_DIV: ggml_v2_compute_forward_div(params, src0, src1, node); break;
        // The kernel gets no selector of its own; node->op tells it which of the eight operations
        // is meant.
        case GGML_V2_OP_SQR:
        case GGML_V2_OP_SQRT:
        case GGML_V2_OP_LOG:
        case GGML_V2_OP_ABS:
        case GGML_V2_OP_SGN:
        case GGML_V2_OP_NEG:
        case GGML_V2_OP_STEP:
        case GGML_V2_OP_RELU: ggml_v2_compute_forward_unary(params, src0, node); break;
        case GGML_V2_OP_SUM: ggml_v2_compute_forward_sum(params, src0, node); break;
        case GGML_V2_OP_SUM_ROWS: ggml_v2_compute_forward_sum_rows(params, src0, node); break;
        case GGML_V2_OP_MEAN: ggml_v2_compute_forward_mean(params, src0, node); break;
        case GGML_V2_OP_REPEAT: ggml_v2_compute_forward_repeat(params, src0, node); break;
        case GGML_V2_OP_GELU:
        case GGML_V2_OP_SILU: ggml_v2_compute_forward_activation(params, src0, node); break;
        case GGML_V2_OP_SILU_BACK:
            ggml_v2_compute_forward_silu_back_f32(params, src0, src1, node);
            break;
        case GGML_V2_OP_NORM: ggml_v2_compute_forward_norm(params, src0, node); break;
        case GGML_V2_OP_RMS_NORM: ggml_v2_compute_forward_rms_norm(params, src0, node); break;
        case GGML_V2_OP_RMS_NORM_BACK:
            ggml_v2_compute_forward_rms_norm_back_f32(params, src0, src1, node);
            break;
        // Products planned for the GPU unit take this branch too, with a single task; there is no
        // separate route for them here.
        case GGML_V2_OP_MUL_MAT: mul_mat(params, src0, src1, node); break;
        case GGML_V2_OP_SCALE: ggml_v2_compute_forward_scale(params, src0, src1, node); break;
        case GGML_V2_OP_SET:
            ggml_v2_compute_forward_set_f32(params, src0, src1, node->opt[0], node);
            break;
        // The destination is node itself, so a copy needs src0 only. plan_node lets CPY and DUP
        // use all threads but leaves CONT at one task.
        case GGML_V2_OP_CPY:
        case GGML_V2_OP_CONT: ggml_v2_compute_forward_dup(params, src0, node); break;
        // No kernel runs: such a node describes data that already exists, so its data pointer and
        // strides must be right before the graph is computed.
        case GGML_V2_OP_RESHAPE:
        case GGML_V2_OP_VIEW:
        case GGML_V2_OP_PERMUTE:
        case GGML_V2_OP_TRANSPOSE: break;
        case GGML_V2_OP_GET_ROWS: ggml_v2_compute_forward_get_rows(params, src0, src1, node); break;
        case GGML_V2_OP_GET_ROWS_BACK:
            ggml_v2_compute_forward_get_rows_back(params, src0, src1, node->opt[0], node);
            break;
        case GGML_V2_OP_DIAG: ggml_v2_compute_forward_diag(params, src0, node); break;
        // Minus infinity makes a masked score vanish in a later soft max, since exp(-infinity) is
        // 0. plan_node shares this variant among threads but gives the zero variant one task.
        case GGML_V2_OP_DIAG_MASK_INF: diag_mask(params, node, -INFINITY); break;
        case GGML_V2_OP_DIAG_MASK_ZERO: diag_mask(params, node, 0.0f); break;
        case GGML_V2_OP_SOFT_MAX: ggml_v2_compute_forward_soft_max(params, src0, node); break;
        case GGML_V2_OP_ROPE: ggml_v2_compute_forward_rope(params, src0, src1, node); break;
        case GGML_V2_OP_ROPE_BACK:
            ggml_v2_compute_forward_rope_back(params, src0, src1, node);
            break;
        case GGML_V2_OP_ALIBI: ggml_v2_compute_forward_alibi(params, src0, src1, node); break;
        case GGML_V2_OP_CONV_1D_1S:
            ggml_v2_compute_forward_conv_1d_1s(params, src0, src1, node);
            break;
        case GGML_V2_OP_CONV_1D_2S:
            ggml_v2_compute_forward_conv_1d_2s(params, src0, src1, node);
            break;
        case GGML_V2_OP_FLASH_ATTN: flash_attn(params, node); break;
        case GGML_V2_OP_FLASH_FF: flash_ff(params, node); break;
        // The pointer is read again in every pass, so the function must stay loaded until the
        // graph has been computed. plan_node gives map nodes one task, so they are not split among
        // threads.
        case GGML_V2_OP_MAP_UNARY:
            ggml_v2_compute_forward_map_unary(params, src0, node,
                                              stored_function<ggml_v2_map_unary_fn>(node->opt[0]));
            break;
        case GGML_V2_OP_MAP_BINARY:
            ggml_v2_compute_forward_map_binary(
                params, src0, src1, node, stored_function<ggml_v2_map_binary_fn>(node->opt[0]));
            break;
        // The enum's end marker is an error, unlike larger values. plan_node asserts on it as
        // well, before any node of the graph is computed.
        case GGML_V2_OP_COUNT: GGML_V2_ASSERT(false); break;
        // A new operation without a branch above also ends here and is silently not computed. It
        // needs an entry in plan_node too if it is to use several tasks or a work buffer.
        default: break;
    }
}
