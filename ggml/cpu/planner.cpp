// Graph planning: each node's task count and the work buffer the graph needs.
#include "cpu/kernels.h"
#include "ggml-cuda.h"

namespace {

// Walks the graph once, choosing for each node how many tasks run it and how much scratch memory
// it wants. The nodes share a single work buffer, so its size is the largest request, not the
// total, plus room to keep the threads' parts on separate cache lines. Task counts have to suit
// the kernels: some assert that they are task 0, and others leave the work to it. The returned
// plan carries no memory; the caller must supply work_size bytes in work_data before running it.
const size_t CACHE_LINE_SIZE = 64;

// Bytes of src1 converted to the weight type's dot-product partner.
size_t converted_size(const struct ggml_tensor* node) {
    const struct ggml_tensor* src0 = node->src[0];
    const struct ggml_tensor* src1 = node->src[1];
    const enum ggml_type vec_dot_type = ggml_internal_get_type_traits(src0->type).vec_dot_type;
    // With matching types src1 can be read as it is and needs no scratch.
    if (src1->type == vec_dot_type) return 0;
    // Multiplying before dividing keeps the result exact for whole blocks: with 32 elements to a
    // block of 34 bytes, 64 elements take 34 * 64 / 32 = 68 bytes.
    return ggml_type_size(vec_dot_type) * ggml_nelements(src1) / ggml_blck_size(vec_dot_type);
}

size_t conv_elem(const struct ggml_tensor* src0) {
    if (src0->type == GGML_TYPE_F16) return sizeof(ggml_fp16_t);
    if (src0->type == GGML_TYPE_F32) return sizeof(float);
    GGML_ASSERT(false);
    return 0;
}

} // namespace

struct ggml_cplan ggml_graph_plan(const struct ggml_cgraph* cgraph, int n_threads) {
    // Zero or a negative count selects the default, which also keeps n_threads - 1 from going
    // below zero in the padding sums.
    if (n_threads <= 0) {
        n_threads = GGML_DEFAULT_N_THREADS;
    }

    struct ggml_cplan cplan;
    memset(&cplan, 0, sizeof(cplan));

    size_t work_size = 0;
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        struct ggml_tensor* node = cgraph->nodes[i];
        const struct ggml_tensor* src0 = node->src[0];
        const struct ggml_tensor* src1 = node->src[1];
        // Cases that set neither value get one task and no scratch.
        int n_tasks = 1;
        size_t cur = 0;

        switch (node->op) {
            case GGML_OP_DUP:
            case GGML_OP_CPY:
                n_tasks = n_threads;
                if (ggml_is_quantized(node->type)) {
                    // an F16 source is widened one source row at a time, and
                    // its rows may be longer than the destination's
                    const int64_t n = node->ne[0] > src0->ne[0] ? node->ne[0] : src0->ne[0];
                    // One float row for each task: with 4 tasks, a 32-element destination row and
                    // a 64-element source row, this is 4 * 64 * 4 = 1024 bytes.
                    cur = sizeof(float) * n * n_tasks;
                }
                break;
            case GGML_OP_ADD:
            case GGML_OP_ADD1:
            case GGML_OP_OUT_PROD:
                n_tasks = n_threads;
                // A quantized src0 gets one row of floats per task, so that tasks need not share a
                // row; other types ask for nothing.
                if (ggml_is_quantized(src0->type)) cur = sizeof(float) * src0->ne[0] * n_tasks;
                break;
            case GGML_OP_ACC:
                n_tasks = n_threads;
                if (ggml_is_quantized(src0->type)) cur = sizeof(float) * src1->ne[0] * n_tasks;
                break;
            case GGML_OP_MUL_MAT:
            case GGML_OP_CONCAT:
                // A node the GPU accepts needs one CPU task and no conversion buffer. This must be
                // asked with the same three tensors that will be executed.
                if (ggml_cuda_can_mul_mat(src0, src1, node)) {
                    n_tasks = 1;
                } else {
                    n_tasks = n_threads;
                    cur = converted_size(node);
                }
                break;
            // These ops are divided among all threads but request no work memory.
            case GGML_OP_MUL: case GGML_OP_SILU_BACK: case GGML_OP_NORM: case GGML_OP_RMS_NORM:
            case GGML_OP_RMS_NORM_BACK: case GGML_OP_GROUP_NORM: case GGML_OP_DIAG_MASK_INF:
            case GGML_OP_DIAG_MASK_ZERO: case GGML_OP_SOFT_MAX: case GGML_OP_SOFT_MAX_BACK:
            case GGML_OP_ROPE: case GGML_OP_ROPE_BACK: case GGML_OP_CONV_1D_STAGE_0:
            case GGML_OP_CONV_1D_STAGE_1: case GGML_OP_CONV_2D_STAGE_0: case GGML_OP_CONV_2D_STAGE_1:
            case GGML_OP_UPSCALE: case GGML_OP_ADD_REL_POS: case GGML_OP_CROSS_ENTROPY_LOSS_BACK:
                n_tasks = n_threads;
                break;
            case GGML_OP_UNARY:
                // Keep this list in step with unary_table: functions with a table split their
                // elements, while the others return at once on any task but 0.
                switch (ggml_get_unary_op(node)) {
                    case GGML_UNARY_OP_GELU:
                    case GGML_UNARY_OP_GELU_QUICK:
                    case GGML_UNARY_OP_SILU:
                        n_tasks = n_threads;
                        break;
                    default:
                        n_tasks = 1;
                        break;
                }
                break;
            case GGML_OP_CONV_1D:
            case GGML_OP_CONV_TRANSPOSE_1D: {
                n_tasks = n_threads;
                GGML_ASSERT(node->src[0]->ne[3] == 1);
                GGML_ASSERT(node->src[1]->ne[2] == 1);
                GGML_ASSERT(node->src[1]->ne[3] == 1);
                // The kernel tensor's element type sets the scratch element size, and anything but
                // F16 or F32 aborts here during planning.
                const size_t es = conv_elem(src0);
                if (src1->type != GGML_TYPE_F32) GGML_ASSERT(false);
                if (node->op == GGML_OP_CONV_1D) {
                    cur = src0->ne[0] * src0->ne[1] * node->ne[0] * node->ne[1] * es;
                } else {
                    // Room for the kernel followed by the input, both counted in the kernel's
                    // element size, even though the input is F32.
                    cur = (src0->ne[0] * src0->ne[1] * src0->ne[2] + src1->ne[0] * src1->ne[1]) * es;
                }
                break;
            }
            case GGML_OP_CONV_2D:
                n_tasks = n_threads;
                // Scratch depends on the type pair: an F16 kernel is charged kernel volume times
                // output positions and batches, an F32 one a single input volume. Other pairs
                // abort.
                if (src0->type == GGML_TYPE_F16 && src1->type == GGML_TYPE_F32) {
                    cur = sizeof(ggml_fp16_t) * src0->ne[0] * src0->ne[1] * src0->ne[2] *
                          node->ne[0] * node->ne[1] * node->ne[3];
                } else if (src0->type == GGML_TYPE_F32 && src1->type == GGML_TYPE_F32) {
                    cur = sizeof(float) * src1->ne[0] * src1->ne[1] * src1->ne[2];
                } else {
                    GGML_ASSERT(false);
                }
                break;
            case GGML_OP_CONV_TRANSPOSE_2D:
                n_tasks = n_threads;
                // the permuted kernel, then the permuted image of every batch
                cur = sizeof(ggml_fp16_t) * (src0->ne[0] * src0->ne[1] * src0->ne[2] * src0->ne[3] +
                                             src1->ne[0] * src1->ne[1] * src1->ne[2] * src1->ne[3]);
                break;
            case GGML_OP_FLASH_ATTN:
                n_tasks = n_threads;
                if (src1->type == GGML_TYPE_F32 || src1->type == GGML_TYPE_F16) {
                    // Rounds the row length up to a multiple of 4, so 5 becomes (5 + 3) / 4 * 4 =
                    // 8.
                    const int64_t r = (src1->ne[1] + 3) / 4 * 4;
                    cur = 2 * sizeof(float) * r * n_tasks;
                }
                break;
            case GGML_OP_FLASH_FF:
                n_tasks = n_threads;
                if (src1->type == GGML_TYPE_F32 || src1->type == GGML_TYPE_F16) {
                    cur = 2 * sizeof(float) * src1->ne[1] * n_tasks;
                }
                break;
            case GGML_OP_FLASH_ATTN_BACK:
                n_tasks = n_threads;
                if (src1->type == GGML_TYPE_F32 || src1->type == GGML_TYPE_F16) {
                    const int64_t M  = src1->ne[1];
                    const int64_t r  = (M + 3) / 4 * 4;
                    const int64_t dm = src0->ne[0] > r ? src0->ne[0] : r;
                    // dm is the larger of the src0 row length and the rounded M, so one row size
                    // suits both uses.
                    cur = 4 * sizeof(float) * dm * n_tasks;
                    // two score rows per task, 16 floats apart; below 8 columns
                    // the formula above falls short of that
                    const size_t need = sizeof(float) * ((2 * n_tasks - 1) * (dm + 16) + M);
                    const size_t pad  = CACHE_LINE_SIZE * (n_threads - 1);
                    // The padding is added after the loop, so it is taken off here. With dm = M =
                    // 4 and 2 threads, cur is 128, need is 4 * (3 * 20 + 4) = 256 and pad is 64;
                    // cur becomes 192 and the final size is 256 again. The test also ensures that
                    // need - pad cannot wrap below zero.
                    if (need > cur + pad) cur = need - pad;
                }
                break;
            case GGML_OP_CROSS_ENTROPY_LOSS:
                n_tasks = n_threads;
                // One row plus one extra element for each task.
                cur = ggml_type_size(node->type) * (src0->ne[0] + 1) * n_tasks;
                break;
            case GGML_OP_MAP_CUSTOM1:
            case GGML_OP_MAP_CUSTOM2:
            case GGML_OP_MAP_CUSTOM3: {
                const int requested = ggml_get_op_params_i32(node, 2);
                // The marker value means all threads, and a larger request is cut down to what
                // exists: 8 tasks on 4 threads become 4.
                n_tasks = requested == GGML_N_TASKS_MAX || requested > n_threads ? n_threads : requested;
                break;
            }
            // COUNT closes the enum and is no operation, so meeting it means a corrupt node.
            case GGML_OP_COUNT:
                GGML_ASSERT(false);
                break;
            // Ops not listed above run as one task. LOG, DIAG, REPEAT and GET_ROWS_BACK depend on
            // this, since their kernels assert ith == 0; moving them to a threaded case would
            // abort.
            default:
                n_tasks = 1;
                break;
        }

        cplan.n_tasks[i] = n_tasks;
        // Nodes run one after another and reuse the buffer, so the maximum is enough.
        if (cur > work_size) work_size = cur;
    }

    if (work_size > 0) {
        // One cache line for each thread after the first, so 4 threads add 192 bytes. A graph that
        // needs no scratch keeps a size of 0, and no buffer is required.
        work_size += CACHE_LINE_SIZE * (n_threads - 1);
    }
    cplan.n_threads = n_threads;
    cplan.work_size = work_size;
    cplan.work_data = NULL;
    return cplan;
}
