// The v1 graph executor: the calling thread walks the nodes and runs every
// INIT pass and every single-task node; n_threads - 1 workers, started and
// joined in each call, share the COMPUTE and FINALIZE passes of the nodes
// with more than one task. Calling thread and workers meet in two
// handshakes on n_ready, has_work and stop, spinning in between.
#include "cpu/ggml_v1-cpu.h"

#include <new>
#include <pthread.h>

namespace {

// The first half of both handshakes: the last of all n threads to arrive
// takes the published work back; everyone waits for that.
void arrive(ggml_v1_compute_state_shared* shared) {
    if (shared->n_ready.fetch_add(1) == shared->n_threads - 1) {
        shared->has_work.store(false);
    }
    while (shared->has_work.load()) {
    }
}

// Hands pass type of node to every worker and releases them.
void publish(ggml_v1_compute_state_shared* shared, ggml_v1_compute_state* workers,
             enum ggml_v1_task_type type, struct ggml_v1_tensor* node, size_t wsize, void* wdata) {
    arrive(shared);
    for (int j = 1; j < shared->n_threads; ++j) {
        workers[j - 1].params = {type, j, node->n_tasks, wsize, wdata};
        workers[j - 1].node = node;
    }
    shared->n_ready.fetch_sub(1);
    while (shared->n_ready.load() > 0) {
    }
    shared->has_work.store(true);
}

// Returns once every worker has finished the published pass.
void wait_for_workers(ggml_v1_compute_state_shared* shared) {
    arrive(shared);
    shared->n_ready.fetch_sub(1);
    while (shared->n_ready.load() != 0) {
    }
}

} // namespace

void* ggml_v1_graph_compute_thread(void* arg) {
    ggml_v1_compute_state* state = (ggml_v1_compute_state*)arg;
    ggml_v1_compute_state_shared* shared = state->shared;
    const int n_threads = shared->n_threads;

    while (true) {
        if (shared->n_ready.fetch_add(1) == n_threads - 1) {
            shared->has_work.exchange(false);
        } else {
            while (shared->has_work.load()) {
                if (shared->stop.load()) return NULL;
            }
        }
        shared->n_ready.fetch_sub(1);

        // released by has_work; stop wins whether or not work came with it
        while (true) {
            const bool has_work = shared->has_work.load();
            if (shared->stop.load()) return NULL;
            if (has_work) break;
        }

        if (state->node == NULL) return NULL;
        if (state->params.ith < state->params.nth) {
            ggml_v1_compute_forward(&state->params, state->node);
        }
        state->node = NULL;
    }
}

void ggml_v1_graph_compute(struct ggml_v1_context* ctx, struct ggml_v1_cgraph* cgraph) {
    ggml_v1_graph_prepare(ctx, cgraph);
    const int n = cgraph->n_threads;
    const size_t wsize = cgraph->work != NULL ? ggml_v1_nbytes(cgraph->work) : 0;
    void* const wdata = cgraph->work != NULL ? cgraph->work->data : NULL;

    ggml_v1_compute_state_shared shared;
    shared.spin = 0;
    shared.n_threads = n;

    ggml_v1_compute_state* workers = NULL;
    if (n > 1) {
        workers = new (std::nothrow) ggml_v1_compute_state[n - 1];
        GGML_V1_ASSERT(workers != NULL);
        shared.has_work.store(true);
        for (int j = 1; j < n; ++j) {
            ggml_v1_compute_state* w = &workers[j - 1];
            w->params = {GGML_V1_TASK_COMPUTE, j, n, wsize, wdata};
            w->node = NULL;
            w->shared = &shared;
            const int rc = pthread_create(&w->thrd, NULL, ggml_v1_graph_compute_thread, w);
            GGML_V1_ASSERT(rc == 0);
        }
    }

    for (int i = 0; i < cgraph->n_nodes; ++i) {
        struct ggml_v1_tensor* node = cgraph->nodes[i];
        const int n_tasks = node->n_tasks;

        struct ggml_v1_compute_params params = {GGML_V1_TASK_INIT, 0, n_tasks, wsize, wdata};
        ggml_v1_compute_forward(&params, node);

        if (n_tasks > 1) publish(&shared, workers, GGML_V1_TASK_COMPUTE, node, wsize, wdata);
        params.type = GGML_V1_TASK_COMPUTE;
        ggml_v1_compute_forward(&params, node);

        if (n_tasks > 1) {
            wait_for_workers(&shared);
            publish(&shared, workers, GGML_V1_TASK_FINALIZE, node, wsize, wdata);
        }
        params.type = GGML_V1_TASK_FINALIZE;
        ggml_v1_compute_forward(&params, node);
        if (n_tasks > 1) wait_for_workers(&shared);

        node->perf_runs++;
    }

    if (n > 1) {
        shared.stop.store(true);
        shared.has_work.store(true);
        for (int j = 1; j < n; ++j) {
            const int rc = pthread_join(workers[j - 1].thrd, NULL);
            GGML_V1_ASSERT(rc == 0);
        }
        delete[] workers;
    }

    cgraph->perf_runs++;
}
