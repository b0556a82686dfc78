// What the v1 executor settles before any node is computed: the thread
// count, how many threads each operation may use, and the work buffer, sized
// by the largest need of the graph's nodes.
#include "cpu/ggml_v1-cpu.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>

namespace {

int up32(int x) { return (x + 31) & ~31; }
int up4(int x) { return (x + 3) & ~3; }

int n_tasks_of(enum ggml_v1_op op, int n_threads) {
    switch (op) {
        case GGML_V1_OP_NONE: case GGML_V1_OP_DUP: case GGML_V1_OP_SUB: case GGML_V1_OP_MUL:
        case GGML_V1_OP_DIV: case GGML_V1_OP_SQR: case GGML_V1_OP_SQRT: case GGML_V1_OP_SUM:
        case GGML_V1_OP_MEAN: case GGML_V1_OP_REPEAT: case GGML_V1_OP_ABS: case GGML_V1_OP_SGN:
        case GGML_V1_OP_NEG: case GGML_V1_OP_STEP: case GGML_V1_OP_RELU: case GGML_V1_OP_CPY:
        case GGML_V1_OP_RESHAPE: case GGML_V1_OP_VIEW: case GGML_V1_OP_PERMUTE:
        case GGML_V1_OP_TRANSPOSE: case GGML_V1_OP_GET_ROWS: case GGML_V1_OP_DIAG_MASK_INF:
        case GGML_V1_OP_ROPE:
            return 1;
        case GGML_V1_OP_ADD: case GGML_V1_OP_GELU: case GGML_V1_OP_NORM: case GGML_V1_OP_SCALE:
        case GGML_V1_OP_SOFT_MAX: case GGML_V1_OP_MUL_MAT: case GGML_V1_OP_CONV_1D_1S:
        case GGML_V1_OP_CONV_1D_2S: case GGML_V1_OP_FLASH_ATTN: case GGML_V1_OP_FLASH_FF:
            return n_threads;
        case GGML_V1_OP_COUNT:
        default:
            GGML_V1_ASSERT(false);
    }
}

// A transposed src0 is multiplied column by column into one partial result
// per thread; otherwise the activations are converted once for all rows.
size_t mul_mat_need(const struct ggml_v1_tensor* node) {
    const struct ggml_v1_tensor* src0 = node->src0;
    const struct ggml_v1_tensor* src1 = node->src1;
    if (src0->nb[1] < src0->nb[0]) return ggml_v1_nbytes(node) * (size_t)node->n_tasks;
    if (src1->type == GGML_V1_TYPE_F32) {
        const size_t n1 = (size_t)ggml_v1_nelements(src1);
        switch (src0->type) {
            case GGML_V1_TYPE_F16:  return sizeof(ggml_v1_fp16_t) * n1;
            case GGML_V1_TYPE_F32:  return 0;
            case GGML_V1_TYPE_Q4_0: return GGML_V1_TYPE_SIZE[GGML_V1_TYPE_Q4_0] * n1 / GGML_V1_BLCK_SIZE[GGML_V1_TYPE_Q4_0];
            case GGML_V1_TYPE_Q4_1: return GGML_V1_TYPE_SIZE[GGML_V1_TYPE_Q4_1] * n1 / GGML_V1_BLCK_SIZE[GGML_V1_TYPE_Q4_1];
            default: break;
        }
    }
    GGML_V1_ASSERT(false);
}

// Every kernel and signal row padded to a multiple of 32 channels.
size_t conv_need(const struct ggml_v1_tensor* node) {
    GGML_V1_ASSERT(node->src0->ne[3] == 1);
    GGML_V1_ASSERT(node->src1->ne[2] == 1);
    GGML_V1_ASSERT(node->src1->ne[3] == 1);

    const struct ggml_v1_tensor* src0 = node->src0;
    const struct ggml_v1_tensor* src1 = node->src1;
    const int nk = src0->ne[0];
    const int32_t entries = (int32_t)((uint32_t)nk * (uint32_t)up32(src0->ne[1]) * (uint32_t)src0->ne[2] +
                                      (uint32_t)(2 * (nk / 2) + src1->ne[0]) * (uint32_t)up32(src1->ne[1]));
    if (src1->type == GGML_V1_TYPE_F32) {
        if (src0->type == GGML_V1_TYPE_F16) return sizeof(ggml_v1_fp16_t) * (size_t)entries;
        if (src0->type == GGML_V1_TYPE_F32) return sizeof(float) * (size_t)entries;
    }
    GGML_V1_ASSERT(false);
}

// Two floats per score (or per hidden value) for each thread.
size_t row_scratch_need(const struct ggml_v1_tensor* weights, int m, int n_threads) {
    if (weights->type != GGML_V1_TYPE_F32 && weights->type != GGML_V1_TYPE_F16) return 0;
    return 2 * sizeof(float) * (size_t)m * (size_t)n_threads;
}

size_t work_need(const struct ggml_v1_tensor* node, int n_threads) {
    switch (node->op) {
        case GGML_V1_OP_MUL_MAT:    return mul_mat_need(node);
        case GGML_V1_OP_CONV_1D_1S:
        case GGML_V1_OP_CONV_1D_2S: return conv_need(node);
        case GGML_V1_OP_FLASH_ATTN: return row_scratch_need(node->src1, up4(node->src1->ne[1]), n_threads);
        case GGML_V1_OP_FLASH_FF:   return row_scratch_need(node->src1, node->src1->ne[1], n_threads);
        default:                    return 0;
    }
}

// The work buffer, kept from an earlier call when it is large enough.
void provide_work(struct ggml_v1_context* ctx, struct ggml_v1_cgraph* cgraph, size_t need, int n) {
    if (cgraph->work != NULL) {
        if (cgraph->work_size < need) GGML_V1_ASSERT(false);
        return;
    }
    if (need == 0) return;

    const size_t work_size = ggml_v1_work_buffer_size(need, n);
    if (work_size > INT_MAX) {
        fflush(stdout);
        fprintf(stderr, "%s: a work buffer of %zu bytes is beyond what v1 supports (at most %d)\n",
                "ggml_v1_graph_compute", work_size, INT_MAX);
        abort();
    }
    struct ggml_v1_tensor* work = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_I8, (int)work_size);
    if (work == NULL) {
        // kernels that need it must not run without it
        fflush(stdout);
        fprintf(stderr, "%s: cannot create the work buffer of %zu bytes: the context is full\n",
                "ggml_v1_graph_compute", work_size);
        abort();
    }
    cgraph->work_size = work_size;
    cgraph->work = work;
}

} // namespace

size_t ggml_v1_graph_work_need(struct ggml_v1_cgraph* cgraph) {
    if (cgraph->n_threads <= 0) cgraph->n_threads = 8;
    const int n = cgraph->n_threads;

    size_t need = 0;
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        struct ggml_v1_tensor* node = cgraph->nodes[i];
        node->n_tasks = n_tasks_of(node->op, n);
        const size_t bytes = work_need(node, n);
        if (bytes > need) need = bytes;
    }
    return need;
}

size_t ggml_v1_work_buffer_size(size_t need, int n_threads) {
    // a slice of need / n bytes per thread, and a cache line between two
    return need + GGML_V1_CACHE_LINE_SIZE * (size_t)(n_threads - 1);
}

void ggml_v1_graph_prepare(struct ggml_v1_context* ctx, struct ggml_v1_cgraph* cgraph) {
    const size_t need = ggml_v1_graph_work_need(cgraph);
    provide_work(ctx, cgraph, need, cgraph->n_threads);
}
