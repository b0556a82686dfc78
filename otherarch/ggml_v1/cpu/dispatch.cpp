// The one road from a v1 node to its kernel: the operation picks the kernel,
// the type of the deciding operand its variant. A type no kernel serves ends
// the process with "false", in every pass.
#include "cpu/ggml_v1-cpu.h"

namespace {

bool is_f32(ggml_v1_src_t t) { return t->type == GGML_V1_TYPE_F32; }

// The kernels that serve only F32 operands: the type is checked before the
// kernel sees the node.
void f32_only(ggml_v1_src_t src0) {
    // The type test stands outside the macro, so the process ends with the same text, "false", as
    // in the default branches below, whichever type was refused.
    if (!is_f32(src0)) GGML_V1_ASSERT(false);
}

// Only the source type picks the variant; node's own type is not looked at here and reaches the
// kernel with node. A 4-bit source matches neither case and ends the process.
void dup(ggml_v1_params_t params, ggml_v1_src_t src0, struct ggml_v1_tensor* node) {
    switch (src0->type) {
        case GGML_V1_TYPE_F16: ggml_v1_compute_forward_dup_f16(params, src0, node); break;
        case GGML_V1_TYPE_F32: ggml_v1_compute_forward_dup_f32(params, src0, node); break;
        default:               GGML_V1_ASSERT(false);
    }
}

} // namespace

// Entered once for INIT on the calling thread, then once per task for COMPUTE and for FINALIZE: a
// node of 4 tasks passes through 1 + 4 + 4 = 9 times. Several threads can be in here with the same
// node, so the function keeps no state and only reads the node itself. As INIT comes first, a
// refused type ends the process before any COMPUTE task of that node starts, though earlier nodes
// have already run.
void ggml_v1_compute_forward(ggml_v1_params_t params, struct ggml_v1_tensor* node) {
    // Only the pointers are fetched here. Not every operation has both operands, so their fields
    // are read only inside the cases that need them.
    struct ggml_v1_tensor* const src0 = node->src0;
    struct ggml_v1_tensor* const src1 = node->src1;

    switch (node->op) {
        // These need cases of their own, or they would reach the default and end the process. No
        // type is checked, so a view of a 4-bit tensor passes.
        case GGML_V1_OP_NONE:
        case GGML_V1_OP_RESHAPE:
        case GGML_V1_OP_VIEW:
        case GGML_V1_OP_PERMUTE:
        case GGML_V1_OP_TRANSPOSE:
            break; // the result shares its operand's data

        case GGML_V1_OP_DUP:
        case GGML_V1_OP_CPY:
            dup(params, src0, node);
            break;

        // From here to SCALE the type of src0 alone is tested; that of src1, where there is one,
        // goes to the kernel unchecked.
        case GGML_V1_OP_ADD:  f32_only(src0); ggml_v1_compute_forward_add(params, src0, src1, node); break;
        case GGML_V1_OP_SUB:  f32_only(src0); ggml_v1_compute_forward_sub(params, src0, src1, node); break;
        case GGML_V1_OP_MUL:  f32_only(src0); ggml_v1_compute_forward_mul(params, src0, src1, node); break;
        case GGML_V1_OP_DIV:  f32_only(src0); ggml_v1_compute_forward_div(params, src0, src1, node); break;
        case GGML_V1_OP_SQR:  f32_only(src0); ggml_v1_compute_forward_sqr(params, src0, node); break;
        case GGML_V1_OP_SQRT: f32_only(src0); ggml_v1_compute_forward_sqrt(params, src0, node); break;
        case GGML_V1_OP_SUM:  f32_only(src0); ggml_v1_compute_forward_sum(params, src0, node); break;
        case GGML_V1_OP_MEAN: f32_only(src0); ggml_v1_compute_forward_mean(params, src0, node); break;
        case GGML_V1_OP_REPEAT: f32_only(src0); ggml_v1_compute_forward_repeat(params, src0, node); break;
        case GGML_V1_OP_ABS:  f32_only(src0); ggml_v1_compute_forward_abs(params, src0, node); break;
        case GGML_V1_OP_SGN:  f32_only(src0); ggml_v1_compute_forward_sgn(params, src0, node); break;
        case GGML_V1_OP_NEG:  f32_only(src0); ggml_v1_compute_forward_neg(params, src0, node); break;
        case GGML_V1_OP_STEP: f32_only(src0); ggml_v1_compute_forward_step(params, src0, node); break;
        case GGML_V1_OP_RELU: f32_only(src0); ggml_v1_compute_forward_relu(params, src0, node); break;
        case GGML_V1_OP_GELU: f32_only(src0); ggml_v1_compute_forward_gelu(params, src0, node); break;
        case GGML_V1_OP_NORM: f32_only(src0); ggml_v1_compute_forward_norm(params, src0, node); break;
        case GGML_V1_OP_SCALE: f32_only(src0); ggml_v1_compute_forward_scale(params, src0, src1, node); break;

        // No type is tested here, so telling the variants apart is left to the kernel. It must be
        // called in every pass: a transposed src0 has its partial results summed in FINALIZE.
        case GGML_V1_OP_MUL_MAT:
            ggml_v1_compute_forward_mul_mat(params, src0, src1, node);
            break;

        case GGML_V1_OP_GET_ROWS:
            // The four types share one kernel, so this list only decides what is let through; a
            // further type needs both an entry here and support in the kernel.
            switch (src0->type) {
                case GGML_V1_TYPE_Q4_0:
                case GGML_V1_TYPE_Q4_1:
                case GGML_V1_TYPE_F16:
                case GGML_V1_TYPE_F32:
                    ggml_v1_compute_forward_get_rows(params, src0, src1, node);
                    break;
                default:
                    GGML_V1_ASSERT(false);
            }
            break;

        case GGML_V1_OP_DIAG_MASK_INF:
            f32_only(src0);
            ggml_v1_compute_forward_diag_mask_inf(params, src0, src1, node);
            break;
        case GGML_V1_OP_SOFT_MAX:
            f32_only(src0);
            ggml_v1_compute_forward_soft_max(params, src0, node);
            break;
        case GGML_V1_OP_ROPE:
            if (src0->type != GGML_V1_TYPE_F16 && !is_f32(src0)) GGML_V1_ASSERT(false);
            ggml_v1_compute_forward_rope(params, src0, src1, node);
            break;

        // Like the matrix product, the convolutions also work outside COMPUTE and are handed over
        // without a type test.
        case GGML_V1_OP_CONV_1D_1S:
            ggml_v1_compute_forward_conv_1d_1s(params, src0, src1, node);
            break;
        case GGML_V1_OP_CONV_1D_2S:
            ggml_v1_compute_forward_conv_1d_2s(params, src0, src1, node);
            break;

        case GGML_V1_OP_FLASH_ATTN: {
            // the flag first: a bad one fails before any type is looked at
            const int32_t t = ggml_v1_get_i32_1d(node->opt[1], 0);
            // Only 0 and 1 pass: 2 or -1 ends the process instead of counting as masked.
            GGML_V1_ASSERT(t == 0 || t == 1);
            const bool masked = t != 0;
            // src0, src1 and opt[0] are the kernel's q, k and v. The type of q alone chooses the
            // variant; k and v are not compared with it here.
            switch (src0->type) {
                case GGML_V1_TYPE_F16:
                    ggml_v1_compute_forward_flash_attn_f16(params, src0, src1, node->opt[0], masked, node);
                    break;
                case GGML_V1_TYPE_F32:
                    ggml_v1_compute_forward_flash_attn_f32(params, src0, src1, node->opt[0], masked, node);
                    break;
                default:
                    GGML_V1_ASSERT(false);
            }
            break;
        }

        // Here src1, the kernel's b0, decides instead of src0. The types of a, b1, c0 and c1 are
        // not tested.
        case GGML_V1_OP_FLASH_FF:
            // half-precision weights only; F32 ones have no kernel
            if (src1->type != GGML_V1_TYPE_F16) GGML_V1_ASSERT(false);
            ggml_v1_compute_forward_flash_ff_f16(params, src0, src1, node->opt[0], node->opt[1],
                                                 node->opt[2], node);
            break;

        // A new operation needs a case above, or its first INIT pass ends the process here.
        case GGML_V1_OP_COUNT:
        default:
            GGML_V1_ASSERT(false);
    }
}
