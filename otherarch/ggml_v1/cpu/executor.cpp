// The v1 graph executor: the calling thread walks the nodes and runs every
// INIT pass and every single-task node. The COMPUTE and FINALIZE passes of a
// node with more than one task go to as many threads of a parked thread
// group as the node keeps busy, each task to the thread that claims it
// first; a node too small to share (or a pass with nothing to do) has its
// tasks run by the calling thread in turn. Every task runs once with its own
// ith, so results do not depend on which thread ran it.
#include "cpu/ggml_v1-cpu.h"

#include <atomic>

namespace {

// A computation ran on fewer threads than it was worth.
std::atomic<bool> g_warned_short{false};

// Threads worth handing a multi-task node to, at most n_threads: its bytes
// and what computing them costs, as for the current library's nodes. The
// products that work through their own loops (convolutions, the fused
// attention and feed-forward blocks) get every thread.
int threads_worth(const struct ggml_v1_tensor* node, int n_threads) {
    size_t bytes = ggml_v1_nbytes(node);
    const struct ggml_v1_tensor* srcs[2 + GGML_V1_MAX_OPT] = {node->src0, node->src1};
    for (int j = 0; j < GGML_V1_MAX_OPT; ++j) srcs[2 + j] = node->opt[j];
    for (const struct ggml_v1_tensor* src : srcs) {
        if (src != NULL) bytes += ggml_v1_nbytes(src);
    }
    const size_t elements = (size_t)ggml_v1_nelements(node);
    switch (node->op) {
        case GGML_V1_OP_MUL_MAT: bytes += elements * (size_t)node->src0->ne[0] / 4; break;
        case GGML_V1_OP_GELU:
        case GGML_V1_OP_SOFT_MAX: bytes += elements * GGML_CPU_COST_EXP; break;
        case GGML_V1_OP_CONV_1D_1S:
        case GGML_V1_OP_CONV_1D_2S:
        case GGML_V1_OP_FLASH_ATTN:
        case GGML_V1_OP_FLASH_FF: return n_threads;
        default: break;
    }
    return ggml_cpu_threads_worth(bytes, n_threads);
}

// Threads worth starting: as many as the graph's largest node is worth.
int threads_worth_starting(const struct ggml_v1_cgraph* cgraph) {
    int most = 1;
    for (int i = 0; i < cgraph->n_nodes && most < cgraph->n_threads; ++i) {
        const struct ggml_v1_tensor* node = cgraph->nodes[i];
        if (node->n_tasks <= 1) continue;
        const int worth = threads_worth(node, cgraph->n_threads);
        if (worth > most) most = worth;
    }
    return most;
}

// Whether the FINALIZE pass of a node does any work: only a product of a
// transposed src0 sums its partial results there. The others' tasks return
// at once, so the calling thread runs them in turn.
bool finalize_works(const struct ggml_v1_tensor* node) {
    return node->op == GGML_V1_OP_MUL_MAT && node->src0->nb[1] < node->src0->nb[0];
}

// Runs pass type of node: its n_tasks tasks on up to `takers` threads.
void run_pass(ggml_v1_compute_state_shared* shared, struct ggml_cpu_relay* relay, struct ggml_v1_tensor* node,
              enum ggml_v1_task_type type, int takers) {
    shared->params.type = type;
    shared->node = node;
    ggml_cpu_relay_pass(relay, node->n_tasks, takers, ggml_v1_graph_compute_thread, shared);
}

void walk(struct ggml_cpu_relay* relay, void* arg) {
    ggml_v1_compute_state_shared* shared = static_cast<ggml_v1_compute_state_shared*>(arg);
    struct ggml_v1_cgraph* cgraph = shared->cgraph;
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        struct ggml_v1_tensor* node = cgraph->nodes[i];
        shared->params.type = GGML_V1_TASK_INIT;
        shared->params.ith = 0;
        shared->params.nth = node->n_tasks;
        ggml_v1_compute_forward(&shared->params, node);
        const int takers = node->n_tasks > 1 ? threads_worth(node, cgraph->n_threads) : 1;
        run_pass(shared, relay, node, GGML_V1_TASK_COMPUTE, takers);
        run_pass(shared, relay, node, GGML_V1_TASK_FINALIZE, finalize_works(node) ? takers : 1);
        node->perf_runs++;
    }
}

} // namespace

void ggml_v1_graph_compute_thread(void* arg, int ith) {
    const ggml_v1_compute_state_shared* shared = static_cast<const ggml_v1_compute_state_shared*>(arg);
    struct ggml_v1_compute_params params = shared->params;
    params.ith = ith;
    if (params.ith < params.nth) ggml_v1_compute_forward(&params, shared->node);
}

void ggml_v1_graph_compute(struct ggml_v1_context* ctx, struct ggml_v1_cgraph* cgraph) {
    ggml_v1_graph_prepare(ctx, cgraph);

    int n_threads = threads_worth_starting(cgraph);
    struct ggml_thread_group* group = NULL;
    if (n_threads > 1) group = ggml_thread_group_acquire_for("ggml_v1_graph_compute", &n_threads, &g_warned_short);

    ggml_v1_compute_state_shared shared;
    shared.cgraph = cgraph;
    shared.node = NULL;
    shared.params = {GGML_V1_TASK_INIT, 0, 1, cgraph->work != NULL ? ggml_v1_nbytes(cgraph->work) : 0,
                     cgraph->work != NULL ? cgraph->work->data : NULL};
    ggml_cpu_relay_run(group, n_threads, walk, &shared);
    if (group != NULL) ggml_thread_group_release(group);

    cgraph->perf_runs++;
}
