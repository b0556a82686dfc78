// The graph executor of tensor library v2: the task count and work-buffer
// need of every node, the one work buffer kept in the graph, and the walk
// of the nodes through their three passes. The caller is thread 0 and runs
// every INIT pass and every single-task node; the workers of one call take
// the other shares of the multi-task passes.
#include "kernels.h"
#include "ggml_v2-cuda.h"
#include "quant/ggml_v2-quants.h"

#include <atomic>
#include <immintrin.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Task counts and work-buffer needs

struct node_plan {
    int    n_tasks;
    size_t need; // bytes of work buffer
};

// Rounds n up to a multiple of m, in the 32-bit arithmetic of the sizes.
int round_up(int n, int m) { return (n + m - 1) / m * m; }

node_plan plan_mul_mat(struct ggml_v2_tensor* node, int n_threads) {
    const struct ggml_v2_tensor* src0 = node->src0;
    const struct ggml_v2_tensor* src1 = node->src1;
    // the GPU unit takes the product on thread 0, with a buffer of its own size
    if (ggml_v2_cuda_can_mul_mat(src0, src1, node)) {
        return {1, ggml_v2_cuda_mul_mat_get_wsize(src0, src1, node)};
    }
    if (src0->type == GGML_V2_TYPE_F16 && src1->type == GGML_V2_TYPE_F32) {
        // src1 converted to half precision
        return {n_threads, sizeof(ggml_v2_fp16_t) * (size_t)ggml_v2_nelements(src1)};
    }
    if (src0->type == GGML_V2_TYPE_F32 && src1->type == GGML_V2_TYPE_F32) {
        return {n_threads, 0};
    }
    if (ggml_v2_is_quantized(src0->type) && src1->type == GGML_V2_TYPE_F32) {
        // src1 converted to the blocks the weight type's dot product reads
        const enum ggml_v2_type vdt = ggml_v2_active_quantize_fns(src0->type).vec_dot_type;
        return {n_threads, GGML_V2_TYPE_SIZE[vdt] * (size_t)ggml_v2_nelements(src1) /
                               (size_t)GGML_V2_BLCK_SIZE[vdt]};
    }
    GGML_V2_ASSERT(false);
    return {n_threads, 0};
}

// The kernel and the padded signal, re-laid with the channels innermost.
node_plan plan_conv_1d(const struct ggml_v2_tensor* node, int n_threads) {
    GGML_V2_ASSERT(node->src0->ne[3] == 1);
    GGML_V2_ASSERT(node->src1->ne[2] == 1);
    GGML_V2_ASSERT(node->src1->ne[3] == 1);
    const int nk  = (int)node->src0->ne[0];
    const int ew0 = round_up((int)node->src0->ne[1], 32);
    const size_t elements = (size_t)(nk * ew0) * (size_t)node->src0->ne[2] +
                            (size_t)(2 * (nk / 2) + node->src1->ne[0]) * (size_t)ew0;
    if (node->src0->type == GGML_V2_TYPE_F16 && node->src1->type == GGML_V2_TYPE_F32) {
        return {n_threads, sizeof(ggml_v2_fp16_t) * elements};
    }
    if (node->src0->type == GGML_V2_TYPE_F32 && node->src1->type == GGML_V2_TYPE_F32) {
        return {n_threads, sizeof(float) * elements};
    }
    GGML_V2_ASSERT(false);
    return {n_threads, 0};
}

bool is_f32_or_f16(enum ggml_v2_type type) {
    return type == GGML_V2_TYPE_F32 || type == GGML_V2_TYPE_F16;
}

// One float row of ne floats per thread, for the kernels that convert
// quantized rows through floats.
size_t float_rows(bool quantized, int64_t ne, int n_threads) {
    return quantized ? sizeof(float) * (size_t)ne * (size_t)n_threads : 0;
}

node_plan plan_node(struct ggml_v2_tensor* node, int n_threads) {
    const int T = n_threads;
    const struct ggml_v2_tensor* src0 = node->src0;
    const struct ggml_v2_tensor* src1 = node->src1;
    switch ((int)node->op) {
        case GGML_V2_OP_DUP:
        case GGML_V2_OP_CPY:
            return {T, float_rows(ggml_v2_is_quantized(node->type), src0->ne[0], T)};
        case GGML_V2_OP_ADD:
        case GGML_V2_OP_ADD1:
            return {T, float_rows(ggml_v2_is_quantized(src0->type), src0->ne[0], T)};
        case GGML_V2_OP_ACC:
            return {T, float_rows(ggml_v2_is_quantized(src0->type), src1->ne[0], T)};
        case GGML_V2_OP_MUL:
        case GGML_V2_OP_GELU:
        case GGML_V2_OP_SILU:
        case GGML_V2_OP_SILU_BACK:
        case GGML_V2_OP_NORM:
        case GGML_V2_OP_RMS_NORM:
        case GGML_V2_OP_RMS_NORM_BACK:
        case GGML_V2_OP_SCALE:
        case GGML_V2_OP_DIAG_MASK_INF:
        case GGML_V2_OP_SOFT_MAX:
        case GGML_V2_OP_ROPE:
        case GGML_V2_OP_ROPE_BACK:
            return {T, 0};
        case GGML_V2_OP_MUL_MAT: return plan_mul_mat(node, T);
        case GGML_V2_OP_CONV_1D_1S:
        case GGML_V2_OP_CONV_1D_2S: return plan_conv_1d(node, T);
        case GGML_V2_OP_FLASH_ATTN:
            // one row of scores per thread
            return {T, is_f32_or_f16(src1->type)
                           ? 2 * sizeof(float) * (size_t)round_up((int)src1->ne[1], 4) * (size_t)T
                           : 0};
        case GGML_V2_OP_FLASH_FF:
            return {T, is_f32_or_f16(src1->type)
                           ? 2 * sizeof(float) * (size_t)src1->ne[1] * (size_t)T
                           : 0};
        case GGML_V2_OP_COUNT: GGML_V2_ASSERT(false); return {1, 0};
        default:
            // NONE, the single-task kernels, the view operations, and values
            // past the last operation (which the dispatcher skips)
            return {1, 0};
    }
}

// Sets every node's n_tasks; returns the largest need of all nodes.
size_t plan_graph(struct ggml_v2_cgraph* cgraph, int n_threads) {
    size_t need = 0;
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        struct ggml_v2_tensor* node = cgraph->nodes[i];
        const node_plan p = plan_node(node, n_threads);
        node->n_tasks = p.n_tasks;
        if (p.need > need) need = p.need;
    }
    return need;
}

int graph_threads(const struct ggml_v2_cgraph* cgraph) {
    // a count below one would leave every kernel dividing by zero
    return cgraph->n_threads > 1 ? cgraph->n_threads : 1;
}

// The buffer of a need, with 64 bytes of slack per extra thread so that
// per-thread slices can lie on cache lines of their own.
size_t work_size(size_t need, int n_threads) {
    return need == 0 ? 0 : need + 64 * (size_t)(n_threads - 1);
}

// The graph's buffer: made once; a kept one must still hold the need.
void ensure_work_buffer(struct ggml_v2_context* ctx, struct ggml_v2_cgraph* cgraph, size_t need,
                        int n_threads) {
    if (cgraph->work != NULL) {
        if (cgraph->work_size < need) GGML_V2_ASSERT(false);
        return;
    }
    if (need == 0) return;
    const size_t size = work_size(need, n_threads);
    struct ggml_v2_tensor* work = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I8, (int64_t)size);
    if (work == NULL) {
        fflush(stdout);
        fprintf(stderr,
                "ggml_v2_graph_compute: cannot create the work buffer of %zu bytes: the "
                "context is full\n",
                size);
        abort();
    }
    cgraph->work_size = size;
    cgraph->work      = work;
}

// ---------------------------------------------------------------------------
// Threads of one call

struct ggml_v2_compute_state_shared {
    int spin; // unused
    int n_threads;

    std::atomic<int>  n_ready{0}; // threads arrived at the current rendezvous
    std::atomic<bool> has_work{false};
    std::atomic<bool> stop{false};
};

struct ggml_v2_compute_state {
    pthread_t thrd;

    struct ggml_v2_compute_params params; // of the pass to run next
    struct ggml_v2_tensor*        node;   // to run next; NULL when none

    struct ggml_v2_compute_state_shared* shared;
};

// Every thread, thread 0 included, adds itself; the last one clears
// has_work, which lets the others on. A worker waiting here also leaves
// when the call stops.
bool arrive(ggml_v2_compute_state_shared* shared, bool worker) {
    if (shared->n_ready.fetch_add(1) == shared->n_threads - 1) {
        shared->has_work.exchange(false);
        return true;
    }
    while (shared->has_work.load()) {
        _mm_pause();
        if (worker && shared->stop.load()) return false;
    }
    return true;
}

void set_params(struct ggml_v2_compute_params* params, enum ggml_v2_task_type type, int ith,
                int nth, const struct ggml_v2_cgraph* cgraph) {
    params->type  = type;
    params->ith   = ith;
    params->nth   = nth;
    params->wsize = cgraph->work != NULL ? ggml_v2_nbytes(cgraph->work) : 0;
    params->wdata = cgraph->work != NULL ? cgraph->work->data : NULL;
}

// Thread 0 hands pass `type` of node to the workers, which are all waiting
// for it once the rendezvous has passed.
void launch(ggml_v2_compute_state_shared* shared, ggml_v2_compute_state* workers,
            enum ggml_v2_task_type type, struct ggml_v2_tensor* node,
            const struct ggml_v2_cgraph* cgraph) {
    arrive(shared, false);
    for (int j = 0; j < shared->n_threads - 1; ++j) {
        set_params(&workers[j].params, type, j + 1, node->n_tasks, cgraph);
        workers[j].node = node;
    }
    shared->n_ready.fetch_sub(1);
    while (shared->n_ready.load() > 0) _mm_pause();
    shared->has_work.exchange(true);
}

// Thread 0, after its own share: until every worker has run its share.
void wait_for_workers(ggml_v2_compute_state_shared* shared) {
    arrive(shared, false);
    shared->n_ready.fetch_sub(1);
    while (shared->n_ready.load() != 0) _mm_pause();
}

int ggml_v2_graph_compute_thread(ggml_v2_compute_state* state) {
    ggml_v2_compute_state_shared* const shared = state->shared;
    while (true) {
        if (!arrive(shared, true)) return 0;
        shared->n_ready.fetch_sub(1);
        while (!shared->has_work.load()) {
            _mm_pause();
            if (shared->stop.load()) return 0;
        }
        if (shared->stop.load()) return 0;
        if (state->node == NULL) return 0;
        if (state->params.ith < state->params.nth) {
            ggml_v2_compute_forward(&state->params, state->node);
        }
        state->node = NULL;
    }
}

void* thread_main(void* arg) {
    ggml_v2_graph_compute_thread(static_cast<ggml_v2_compute_state*>(arg));
    return NULL;
}

} // namespace

size_t ggml_v2_graph_work_size(struct ggml_v2_cgraph* cgraph) {
    const int n_threads = graph_threads(cgraph);
    return work_size(plan_graph(cgraph, n_threads), n_threads);
}

void ggml_v2_graph_compute(struct ggml_v2_context* ctx, struct ggml_v2_cgraph* cgraph) {
    const int n_threads = graph_threads(cgraph);

    ggml_v2_compute_state_shared shared;
    shared.spin      = 0;
    shared.n_threads = n_threads;

    std::vector<ggml_v2_compute_state> workers((size_t)(n_threads - 1));
    if (n_threads > 1) {
        shared.has_work.exchange(true);
        for (int j = 0; j < n_threads - 1; ++j) {
            workers[j].node   = NULL;
            workers[j].shared = &shared;
            set_params(&workers[j].params, GGML_V2_TASK_COMPUTE, j + 1, n_threads, cgraph);
            const int rc = pthread_create(&workers[j].thrd, NULL, thread_main, &workers[j]);
            GGML_V2_ASSERT(rc == 0);
        }
    }

    const size_t need = plan_graph(cgraph, n_threads);
    ensure_work_buffer(ctx, cgraph, need, n_threads);

    struct ggml_v2_compute_params params;
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        struct ggml_v2_tensor* node = cgraph->nodes[i];
        const bool shared_passes = node->n_tasks > 1;

        set_params(&params, GGML_V2_TASK_INIT, 0, node->n_tasks, cgraph);
        ggml_v2_compute_forward(&params, node);

        if (shared_passes) launch(&shared, workers.data(), GGML_V2_TASK_COMPUTE, node, cgraph);
        params.type = GGML_V2_TASK_COMPUTE;
        ggml_v2_compute_forward(&params, node);
        if (shared_passes) wait_for_workers(&shared);

        if (shared_passes) launch(&shared, workers.data(), GGML_V2_TASK_FINALIZE, node, cgraph);
        params.type = GGML_V2_TASK_FINALIZE;
        ggml_v2_compute_forward(&params, node);
        if (shared_passes) wait_for_workers(&shared);

        node->perf_runs++;
    }

    if (n_threads > 1) {
        shared.stop.exchange(true);
        shared.has_work.exchange(true);
        for (int j = 0; j < n_threads - 1; ++j) {
            const int rc = pthread_join(workers[j].thrd, NULL);
            GGML_V2_ASSERT(rc == 0);
        }
    }

    cgraph->perf_runs++;
}
