// The v1 graph executor: the calling thread walks the nodes and runs every
// INIT pass and every single-task node; the n_threads - 1 parked workers of
// a thread group share the COMPUTE and FINALIZE passes of the nodes with
// more than one task, each pass handed out and waited for as a whole.
#include "cpu/ggml_v1-cpu.h"

namespace {

// Runs pass type of node on the calling thread and, for a multi-task node,
// on every worker at once.
void run_pass(ggml_v1_compute_state_shared* shared, struct ggml_v1_tensor* node, enum ggml_v1_task_type type) {
    const bool workers = node->n_tasks > 1;
    shared->params.type = type;
    if (workers) {
        shared->node = node;
        ggml_cpu_relay_post(&shared->relay);
    }
    ggml_v1_compute_forward(&shared->params, node);
    if (workers) ggml_cpu_relay_wait(&shared->relay);
}

void walk(void* arg) {
    ggml_v1_compute_state_shared* shared = static_cast<ggml_v1_compute_state_shared*>(arg);
    struct ggml_v1_cgraph* cgraph = shared->cgraph;
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        struct ggml_v1_tensor* node = cgraph->nodes[i];
        shared->params.type = GGML_V1_TASK_INIT;
        shared->params.nth = node->n_tasks;
        ggml_v1_compute_forward(&shared->params, node);
        run_pass(shared, node, GGML_V1_TASK_COMPUTE);
        run_pass(shared, node, GGML_V1_TASK_FINALIZE);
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
    const int n = cgraph->n_threads;

    int rc = 0;
    struct ggml_thread_group* group = ggml_thread_group_acquire(n, &rc);
    GGML_V1_ASSERT(rc == 0);

    ggml_v1_compute_state_shared shared;
    shared.cgraph = cgraph;
    shared.node = NULL;
    shared.params = {GGML_V1_TASK_INIT, 0, 1, cgraph->work != NULL ? ggml_v1_nbytes(cgraph->work) : 0,
                     cgraph->work != NULL ? cgraph->work->data : NULL};
    ggml_cpu_relay_run(group, &shared.relay, n, walk, ggml_v1_graph_compute_thread, &shared);
    ggml_thread_group_release(group);

    cgraph->perf_runs++;
}
