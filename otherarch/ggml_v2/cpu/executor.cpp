// The graph executor of tensor library v2: the task count and work-buffer
// need of every node, the one work buffer kept in the graph, and the walk
// of the nodes through their three passes. The caller is thread 0 and runs
// every INIT pass and every single-task node. The COMPUTE and FINALIZE
// passes of a multi-task node go to as many threads of a parked thread
// group as the node keeps busy, each share to the thread that claims it
// first; a node too small to share (or a pass with nothing to do) has its
// shares run by the caller in turn. Every share runs once with its own ith,
// so results do not depend on which thread ran it.
#include "kernels.h"
#include "ggml_v2-cuda.h"
#include "quant/ggml_v2-quants.h"

#include "ggml/cpu/thread-group.h"

#include <atomic>
#include <stdio.h>
#include <stdlib.h>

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

// A computation ran on fewer threads than it was worth.
std::atomic<bool> g_warned_short{false};

// Threads worth handing a multi-task node to, at most n_threads: its bytes
// and what computing them costs, as for the current library's nodes. The
// products that work through their own loops (convolutions, the fused
// attention and feed-forward blocks) get every thread.
int threads_worth(const struct ggml_v2_tensor* node, int n_threads) {
    size_t bytes = ggml_v2_nbytes(node);
    const struct ggml_v2_tensor* srcs[2 + GGML_V2_MAX_OPT] = {node->src0, node->src1};
    for (int j = 0; j < GGML_V2_MAX_OPT; ++j) srcs[2 + j] = node->opt[j];
    for (const struct ggml_v2_tensor* src : srcs) {
        if (src != NULL) bytes += ggml_v2_nbytes(src);
    }
    const size_t elements = (size_t)ggml_v2_nelements(node);
    switch ((int)node->op) {
        case GGML_V2_OP_MUL_MAT: bytes += elements * (size_t)node->src0->ne[0] / 4; break;
        case GGML_V2_OP_ROPE:
            // a sine or cosine per element of one row per position
            bytes += elements / (size_t)(node->ne[1] > 0 ? node->ne[1] : 1) * GGML_CPU_COST_SINE;
            break;
        case GGML_V2_OP_ROPE_BACK: bytes += elements * GGML_CPU_COST_SINE; break;
        case GGML_V2_OP_GELU:
        case GGML_V2_OP_SILU:
        case GGML_V2_OP_SILU_BACK:
        case GGML_V2_OP_SOFT_MAX: bytes += elements * GGML_CPU_COST_EXP; break;
        case GGML_V2_OP_CONV_1D_1S:
        case GGML_V2_OP_CONV_1D_2S:
        case GGML_V2_OP_FLASH_ATTN:
        case GGML_V2_OP_FLASH_FF: return n_threads;
        default: break;
    }
    return ggml_cpu_threads_worth(bytes, n_threads);
}

// Threads worth starting: as many as the graph's largest node is worth.
int threads_worth_starting(const struct ggml_v2_cgraph* cgraph, int n_threads) {
    int most = 1;
    for (int i = 0; i < cgraph->n_nodes && most < n_threads; ++i) {
        const struct ggml_v2_tensor* node = cgraph->nodes[i];
        if (node->n_tasks <= 1) continue;
        const int worth = threads_worth(node, n_threads);
        if (worth > most) most = worth;
    }
    return most;
}

// What the walk on thread 0 hands the threads that run a pass's shares:
// the pass under way.
struct ggml_v2_compute_state_shared {
    struct ggml_v2_cgraph* cgraph;
    struct ggml_v2_tensor* node;
    enum ggml_v2_task_type type;
    int n_threads; // the graph's
};

void set_params(struct ggml_v2_compute_params* params, enum ggml_v2_task_type type, int ith,
                int nth, const struct ggml_v2_cgraph* cgraph) {
    params->type  = type;
    params->ith   = ith;
    params->nth   = nth;
    params->wsize = cgraph->work != NULL ? ggml_v2_nbytes(cgraph->work) : 0;
    params->wdata = cgraph->work != NULL ? cgraph->work->data : NULL;
}

// Share ith of the pass handed out.
void ggml_v2_graph_compute_thread(void* arg, int ith) {
    const ggml_v2_compute_state_shared* shared = static_cast<ggml_v2_compute_state_shared*>(arg);
    struct ggml_v2_compute_params params;
    set_params(&params, shared->type, ith, shared->node->n_tasks, shared->cgraph);
    if (params.ith < params.nth) ggml_v2_compute_forward(&params, shared->node);
}

// Runs pass `type` of node: its n_tasks shares on up to `takers` threads.
void run_pass(ggml_v2_compute_state_shared* shared, struct ggml_cpu_relay* relay, struct ggml_v2_tensor* node,
              enum ggml_v2_task_type type, int takers) {
    shared->node = node;
    shared->type = type;
    ggml_cpu_relay_pass(relay, node->n_tasks, takers, ggml_v2_graph_compute_thread, shared);
}

void walk(struct ggml_cpu_relay* relay, void* arg) {
    ggml_v2_compute_state_shared* shared = static_cast<ggml_v2_compute_state_shared*>(arg);
    struct ggml_v2_cgraph* cgraph = shared->cgraph;
    struct ggml_v2_compute_params params;
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        struct ggml_v2_tensor* node = cgraph->nodes[i];
        set_params(&params, GGML_V2_TASK_INIT, 0, node->n_tasks, cgraph);
        ggml_v2_compute_forward(&params, node);
        const int takers = node->n_tasks > 1 ? threads_worth(node, shared->n_threads) : 1;
        run_pass(shared, relay, node, GGML_V2_TASK_COMPUTE, takers);
        // no kernel works in FINALIZE: its shares return at once, on thread 0
        run_pass(shared, relay, node, GGML_V2_TASK_FINALIZE, 1);
        node->perf_runs++;
    }
}

} // namespace

size_t ggml_v2_graph_work_size(struct ggml_v2_cgraph* cgraph) {
    const int n_threads = graph_threads(cgraph);
    return work_size(plan_graph(cgraph, n_threads), n_threads);
}

void ggml_v2_graph_compute(struct ggml_v2_context* ctx, struct ggml_v2_cgraph* cgraph) {
    const int n_threads = graph_threads(cgraph);

    const size_t need = plan_graph(cgraph, n_threads);
    ensure_work_buffer(ctx, cgraph, need, n_threads);

    int n_run = threads_worth_starting(cgraph, n_threads);
    struct ggml_thread_group* group = NULL;
    if (n_run > 1) group = ggml_thread_group_acquire_for("ggml_v2_graph_compute", &n_run, &g_warned_short);

    ggml_v2_compute_state_shared shared;
    shared.cgraph    = cgraph;
    shared.node      = NULL;
    shared.type      = GGML_V2_TASK_COMPUTE;
    shared.n_threads = n_threads;
    ggml_cpu_relay_run(group, n_run, walk, &shared);
    if (group != NULL) ggml_thread_group_release(group);

    cgraph->perf_runs++;
}
