// The optimizer's settings and state, its entry points with the graph dumps
// written after a run, and what both methods share: the parameter list,
// the work buffer and the gradient evaluation.
#include "opt-impl.h"

#include <string.h>

// Minimises a scalar tensor f by one of two methods, whose run functions do the iterating while
// this code supplies their settings, state and shared tools. Control passes from ggml_opt, which
// finds a context and sets up an empty state, to ggml_opt_resume, which builds the forward and
// backward graphs, and on to ggml_opt_resume_g, which picks the method by type and then dumps the
// graphs. The parameter list lays the parameters end to end as one flat vector, and the gradient
// evaluation fills g in that same order. Tensors, graph records and work buffer come from ggml
// contexts, which need room for them.
struct ggml_opt_settings ggml_opt_default_params(enum ggml_opt_kind type) {
    struct ggml_opt_settings result;
    // Whatever the switch leaves unset stays zero, including the other method's settings. A type
    // that matches no case comes back with only the type filled in.
    memset(&result, 0, sizeof(result));
    result.type = type;

    switch (type) {
        case GGML_OPT_KIND_ADAM:
            result.n_threads               = 1;
            // With past at 0, ggml_opt_init allocates no pf tensor and ggml_opt_state_ready does
            // not ask for one.
            result.past                    = 0;
            result.delta                   = 1e-5f;
            result.max_no_improvement      = 100;
            // Both dumps are on by default, so a caller that wants no printout and no dot files
            // has to clear these two flags.
            result.print_forward_graph     = true;
            result.print_backward_graph    = true;
            result.n_gradient_accumulation = 1;

            result.adam.n_iter         = 10000;
            result.adam.sched          = 1.000f;
            result.adam.decay          = 0.0f;
            result.adam.decay_min_ndim = 2;
            result.adam.alpha          = 0.001f;
            result.adam.beta1          = 0.9f;
            result.adam.beta2          = 0.999f;
            result.adam.eps            = 1e-8f;
            result.adam.eps_f          = 1e-5f;
            result.adam.eps_g          = 1e-3f;
            result.adam.gclip          = 0.0f;
            break;
        case GGML_OPT_KIND_LBFGS:
            result.n_threads               = 1;
            result.past                    = 0;
            result.delta                   = 1e-5f;
            result.max_no_improvement      = 0;
            result.print_forward_graph     = true;
            result.print_backward_graph    = true;
            result.n_gradient_accumulation = 1;

            result.lbfgs.m              = 6;
            result.lbfgs.n_iter         = 100;
            result.lbfgs.max_linesearch = 20;
            result.lbfgs.eps            = 1e-5f;
            result.lbfgs.ftol           = 1e-4f;
            result.lbfgs.wolfe          = 0.9f;
            result.lbfgs.min_step       = 1e-20f;
            result.lbfgs.max_step       = 1e+20f;
            result.lbfgs.linesearch     = GGML_LS_WOLFE;
            break;
    }
    return result;
}

// ---------------------------------------------------------------------------
// State

namespace {

// An n1 of 0 selects a one-dimensional tensor. A failed allocation is passed on as NULL rather
// than reported, and ggml_opt_state_ready finds it later.
struct ggml_tensor* new_zeroed_f32(struct ggml_context* ctx, int64_t n0, int64_t n1 = 0) {
    struct ggml_tensor* t = n1 > 0 ? ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n0, n1)
                                   : ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n0);
    if (t != NULL && t->data != NULL) {
        memset(t->data, 0, ggml_nbytes(t));
    }
    return t;
}

// An empty tensor counts as present even without data, because a state set up with nx = 0, as in
// ggml_opt, has nothing to store.
bool holds_data(const struct ggml_tensor* t) {
    return t != NULL && (t->data != NULL || ggml_nelements(t) == 0);
}

} // namespace

// The record may be uninitialised, as it is in ggml_opt, since its fields are written before they
// are read. The tensors come from the caller's ctx, or from a new pool kept in opt->ctx when ctx
// is NULL. Nothing is returned on failure; the tensors that could not be made stay NULL.
void ggml_opt_init(struct ggml_context* ctx, struct ggml_opt_state* opt,
                   struct ggml_opt_settings params, int64_t nx) {
    opt->ctx              = ctx;
    opt->params           = params;
    opt->iter             = 0;
    opt->nx               = nx;
    opt->just_initialized = true;
    // Clearing both parts leaves the pointers of the method not chosen at NULL, so
    // ggml_opt_state_ready can test both pf pointers whatever the type is.
    memset(&opt->adam, 0, sizeof(opt->adam));
    memset(&opt->lbfgs, 0, sizeof(opt->lbfgs));

    const size_t o    = ggml_tensor_overhead();
    const int64_t past = params.past;
    if (opt->ctx == NULL) {
        // exactly the state's tensors: one header, record and padding each
        size_t size = 0;
        switch (params.type) {
            case GGML_OPT_KIND_ADAM:
                // Three vectors of nx floats: nx = 1000 needs 12000 bytes of data, three overheads
                // and 48 bytes of padding.
                size = 3 * 16 + 3 * o + sizeof(float) * nx * 3;
                break;
            case GGML_OPT_KIND_LBFGS: {
                const int64_t m = params.lbfgs.m;
                // Five vectors of nx, two of m and two nx by m matrices; with m = 6 that is 17 *
                // nx + 12 floats. A tensor added to the allocations below must be added here too,
                // or the pool runs out.
                size = 9 * 16 + 9 * o + sizeof(float) * (5 * nx + 2 * m + 2 * nx * m);
                break;
            }
        }
        if (past > 0) size += 16 + o + sizeof(float) * past;
        struct ggml_init_params ctx_params = {size, NULL, false};
        opt->ctx = ggml_init(ctx_params);
        if (opt->ctx == NULL) return; // the run reports the missing state
    }
    ctx = opt->ctx;

    switch (params.type) {
        case GGML_OPT_KIND_ADAM:
            opt->adam.g = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, nx); // filled by every evaluation
            opt->adam.m = new_zeroed_f32(ctx, nx);
            opt->adam.v = new_zeroed_f32(ctx, nx);
            opt->adam.pf = past > 0 ? new_zeroed_f32(ctx, past) : NULL;
            break;
        case GGML_OPT_KIND_LBFGS: {
            const int64_t m = params.lbfgs.m;
            opt->lbfgs.x    = new_zeroed_f32(ctx, nx);
            opt->lbfgs.xp   = new_zeroed_f32(ctx, nx);
            opt->lbfgs.g    = new_zeroed_f32(ctx, nx);
            opt->lbfgs.gp   = new_zeroed_f32(ctx, nx);
            opt->lbfgs.d    = new_zeroed_f32(ctx, nx);
            opt->lbfgs.pf   = past > 0 ? new_zeroed_f32(ctx, past) : NULL;
            opt->lbfgs.lmal = new_zeroed_f32(ctx, m);
            opt->lbfgs.lmys = new_zeroed_f32(ctx, m);
            // The first dimension is nx, so each of the m rows is one contiguous vector as long as
            // the parameters.
            opt->lbfgs.lms  = new_zeroed_f32(ctx, nx, m);
            opt->lbfgs.lmy  = new_zeroed_f32(ctx, nx, m);
            break;
        }
    }
}

// Checks the chosen method's tensors only. A context that hands out headers without data fails
// here as well, as soon as a tensor has elements.
bool ggml_opt_state_ready(const struct ggml_opt_state* opt) {
    const bool past_ok_adam  = opt->params.past <= 0 || holds_data(opt->adam.pf);
    const bool past_ok_lbfgs = opt->params.past <= 0 || holds_data(opt->lbfgs.pf);
    switch (opt->params.type) {
        case GGML_OPT_KIND_ADAM:
            return holds_data(opt->adam.g) && holds_data(opt->adam.m) && holds_data(opt->adam.v) &&
                   past_ok_adam;
        case GGML_OPT_KIND_LBFGS:
            return holds_data(opt->lbfgs.x) &&
                   holds_data(opt->lbfgs.xp) && holds_data(opt->lbfgs.g) &&
                   holds_data(opt->lbfgs.gp) && holds_data(opt->lbfgs.d) &&
                   holds_data(opt->lbfgs.lmal) && holds_data(opt->lbfgs.lmys) &&
                   holds_data(opt->lbfgs.lms) && holds_data(opt->lbfgs.lmy) && past_ok_lbfgs;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Shared by the methods

void ggml_opt_collect_params(const struct ggml_cgraph* gf, struct ggml_opt_param_list* list) {
    // Graph order defines the flat layout: parameters of 6 and 4 elements give nx = 10, and the
    // second one starts at index 6. ggml_opt_evaluate walks this list, so reordering ps also moves
    // the gradients.
    list->np = 0;
    list->nx = 0;
    for (int i = 0; i < gf->n_nodes; ++i) {
        struct ggml_tensor* node = gf->nodes[i];
        if (node->is_param) {
            const int np = list->np;
            GGML_ASSERT(np < GGML_MAX_PARAMS);
            list->ps[list->np++] = node;
            list->nx += ggml_nelements(node);
        }
    }
}

// work_size must be set before the call. The buffer is an object of ctx, so it lives as long as
// the context and is not freed separately.
bool ggml_opt_reserve_work(struct ggml_context* ctx, struct ggml_cplan* cplan) {
    struct ggml_object* obj = ggml_new_object(ctx, GGML_OBJECT_WORK_BUFFER, cplan->work_size);
    if (obj == NULL) {
        return false; // the pool printed what it lacks
    }
    // The object's offset counts from the start of the pool, hence the added base address.
    cplan->work_data = (uint8_t*)ctx->mem_buffer + obj->offs;
    return true;
}

// Sums gradients and f over n_accum steps and scales both by accum_norm, so four steps with a norm
// of 0.25 give averages. On a cancel it returns false with fx unwritten and g holding only the
// steps done so far; neither is a result then.
bool ggml_opt_evaluate(const struct ggml_opt_eval* e, float* g, float* sched, float* fx) {
    const struct ggml_opt_param_list* list = e->params;
    for (int64_t i = 0; i < list->nx; ++i) {
        g[i] = 0.0f;
    }

    float sum = 0.0f;
    for (int step = 0; step < e->n_accum; ++step) {
        if (e->callback) {
            float scratch = 0.0f;
            bool cancel = false;
            // The callback may change the schedule value through this pointer. A caller that
            // passes NULL for sched still gets a valid target for the write, which is then
            // dropped.
            e->callback(e->callback_data, step, sched != NULL ? sched : &scratch, &cancel);
            if (cancel) {
                return false;
            }
        }
        if (e->f->grad != NULL) {
            ggml_set_f32(e->f->grad, 1.0f); // d f / d f
        }
        // The graph gb has to contain the forward nodes too, as the copy made in ggml_opt_resume
        // does, because f is read below without a forward run of its own.
        ggml_graph_compute(e->gb, e->cplan);

        // parameters of any element type are read through the element access
        int64_t i = 0;
        for (int p = 0; p < list->np; ++p) {
            const struct ggml_tensor* grad = list->ps[p]->grad;
            const int64_t ne = ggml_nelements(grad);
            for (int64_t j = 0; j < ne; ++j) {
                // The index i runs on across parameters and restarts at each step, so the same
                // element adds to the same slot every time.
                g[i++] += ggml_get_f32_1d(grad, (int)j) * e->accum_norm;
            }
        }
        sum += ggml_get_f32_1d(e->f, 0);
    }
    *fx = sum * e->accum_norm;
    return true;
}

// ---------------------------------------------------------------------------
// Entry points

enum ggml_opt_status ggml_opt_resume_g(struct ggml_context* ctx, struct ggml_opt_state* opt,
                                       struct ggml_tensor* f, struct ggml_cgraph* gf,
                                       struct ggml_cgraph* gb, ggml_opt_step_callback callback,
                                       void* callback_data) {
    enum ggml_opt_status result;
    switch (opt->params.type) {
        case GGML_OPT_KIND_ADAM:
            result = ggml_opt_run_adam(ctx, opt, opt->params, f, gf, gb, callback, callback_data);
            break;
        case GGML_OPT_KIND_LBFGS:
            result = ggml_opt_run_lbfgs(ctx, opt, opt->params, f, gf, gb, callback, callback_data);
            break;
        default:
            // Nothing ran, so the dumps are skipped too.
            return GGML_OPT_STATUS_OK;
    }

    // The dumps follow whatever status the method returned. The file names are relative, so the
    // files land in the working directory.
    if (opt->params.print_forward_graph) {
        ggml_graph_print(gf);
        ggml_graph_dump_dot(gf, NULL, "opt-forward.dot");
    }
    if (opt->params.print_backward_graph) {
        ggml_graph_print(gb);
        ggml_graph_dump_dot(gb, gf, "opt-backward.dot");
    }
    return result;
}

enum ggml_opt_status ggml_opt_resume(struct ggml_context* ctx, struct ggml_opt_state* opt,
                                     struct ggml_tensor* f) {
    // the two graph records live in the context, as the data of I32 tensors
    const int64_t n = (int64_t)((sizeof(struct ggml_cgraph) + sizeof(int32_t) - 1) / sizeof(int32_t));
    // The element count is the record size rounded up to whole 32-bit units; a record of 10 bytes
    // would take 3 elements.
    struct ggml_tensor* gfbuf = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n);
    struct ggml_tensor* gbbuf = gfbuf != NULL ? ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n) : NULL;
    // Data can be missing even when the headers exist, if the context does not allocate storage.
    if (gbbuf == NULL || gfbuf->data == NULL || gbbuf->data == NULL) {
        return GGML_OPT_STATUS_NO_CONTEXT;
    }
    struct ggml_cgraph* gf = (struct ggml_cgraph*)gfbuf->data;
    struct ggml_cgraph* gb = (struct ggml_cgraph*)gbbuf->data;

    // ggml_build_forward and ggml_build_backward, built in place rather than
    // through 640 KiB temporaries on the stack
    memset(gf, 0, sizeof(*gf));
    ggml_build_forward_expand(gf, f);
    // The copy belongs between the two expansions: gb then begins with the finished forward graph,
    // and the backward expansion adds the gradient nodes after it.
    memcpy(gb, gf, sizeof(*gb));
    ggml_build_backward_expand(ctx, gf, gb, true);

    return ggml_opt_resume_g(ctx, opt, f, gf, gb, NULL, NULL);
}

enum ggml_opt_status ggml_opt(struct ggml_context* ctx, struct ggml_opt_settings params,
                              struct ggml_tensor* f) {
    bool free_ctx = false;
    if (ctx == NULL) {
        struct ggml_init_params ctx_params = {16 * 1024 * 1024, NULL, false};
        ctx = ggml_init(ctx_params);
        if (ctx == NULL) {
            return GGML_OPT_STATUS_NO_CONTEXT;
        }
        free_ctx = true;
    }

    // the method re-initialises the state for the real element count
    struct ggml_opt_state opt;
    ggml_opt_init(ctx, &opt, params, 0);
    const enum ggml_opt_status result = ggml_opt_resume(ctx, &opt, f);

    // Only a pool made above is freed. The graph records go with it, while a caller's context
    // keeps them.
    if (free_ctx) {
        ggml_free(ctx);
    }
    return result;
}
