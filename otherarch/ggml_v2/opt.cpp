// The optimizer of tensor library v2: Adam and L-BFGS with a backtracking
// line search over the flat vector of every trainable parameter, each loss
// evaluation one computation of the backward graph. A loss that is not
// finite ends a run with GGML_V2_OPT_RESULT_FAILED, and a context without
// room for the run's tensors with GGML_V2_OPT_RESULT_NO_CONTEXT.
#include "ggml_v2-impl.h"
#include "cpu/vec.h"

#include <math.h>
#include <stdio.h>

#include <vector>

struct ggml_v2_opt_params ggml_v2_opt_default_params(enum ggml_v2_opt_kind kind) {
    struct ggml_v2_opt_params p;
    memset(&p, 0, sizeof(p));
    p.type                = kind;
    p.n_threads           = 1;
    p.delta_window        = 0;
    p.delta_tolerance     = 1e-5f;
    p.dump_forward_graph  = true;
    p.dump_backward_graph = true;
    switch (kind) {
        case GGML_V2_OPT_KIND_ADAM:
            p.max_stall       = 100;
            p.adam_iterations = 10000;
            p.adam_alpha      = 0.001f;
            p.adam_beta1      = 0.9f;
            p.adam_beta2      = 0.999f;
            p.adam_eps        = 1e-8f;
            p.adam_eps_f      = 1e-5f;
            p.adam_eps_g      = 1e-3f;
            break;
        case GGML_V2_OPT_KIND_LBFGS:
            p.max_stall            = 0;
            p.lbfgs_history        = 6;
            p.lbfgs_iterations     = 100;
            p.lbfgs_max_line_steps = 20;
            p.lbfgs_eps            = 1e-5f;
            p.lbfgs_ftol           = 1e-4f;
            p.lbfgs_wolfe          = 0.9f;
            p.lbfgs_min_step       = 1e-20f;
            p.lbfgs_max_step       = 1e20f;
            p.lbfgs_line_search    = GGML_V2_LS_WOLFE;
            break;
    }
    return p;
}

namespace {

// ---------------------------------------------------------------------------
// Vectors of nx floats; nx stays below 2^31, as the dot product counts.

float dot(int n, const float* x, const float* y) {
    float s;
    ggml_v2_vec_dot_f32(n, &s, x, y);
    return s;
}

float norm(int n, const float* x) { return sqrtf(dot(n, x, x)); }

void copy(int n, float* y, const float* x) { memcpy(y, x, (size_t)n * sizeof(float)); }

// y += x * v
void mad(int n, float* y, const float* x, float v) {
    for (int i = 0; i < n; ++i) y[i] += x[i] * v;
}

void neg(int n, float* y, const float* x) {
    for (int i = 0; i < n; ++i) y[i] = -x[i];
}

void sub(int n, float* z, const float* x, const float* y) {
    for (int i = 0; i < n; ++i) z[i] = x[i] - y[i];
}

// ---------------------------------------------------------------------------
// One run: the parameters, the graphs and the loss evaluation

struct Run {
    struct ggml_v2_context* ctx;
    struct ggml_v2_tensor* f;
    struct ggml_v2_cgraph* gf;
    struct ggml_v2_cgraph* gb;
    int np;
    int nx;
    struct ggml_v2_tensor* ps[GGML_V2_MAX_PARAMS];
};

// The trainable nodes of gf, in node order.
void collect_params(Run* run) {
    run->np = 0;
    int64_t nx = 0;
    for (int i = 0; i < run->gf->n_nodes; ++i) {
        struct ggml_v2_tensor* node = run->gf->nodes[i];
        if (!node->is_param) continue;
        const int np = run->np;
        GGML_V2_ASSERT(np < GGML_V2_MAX_PARAMS);
        run->ps[run->np++] = node;
        nx += ggml_v2_nelements(node);
    }
    run->nx = (int)nx;
}

// A working vector in the run's context; NULL when it has no room (or
// gives tensors no data).
float* new_vector(struct ggml_v2_context* ctx, int64_t n) {
    struct ggml_v2_tensor* t = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, n);
    if (t == NULL || t->data == NULL) return NULL;
    memset(t->data, 0, ggml_v2_nbytes(t));
    return (float*)t->data;
}

// The backward graph's work buffer, made here so that a full context is a
// result rather than the executor's stop.
bool reserve_work(Run* run) {
    const size_t size = ggml_v2_graph_work_size(run->gb);
    if (size == 0 || run->gb->work != NULL) return true;
    struct ggml_v2_tensor* work = ggml_v2_new_tensor_1d(run->ctx, GGML_V2_TYPE_I8, (int64_t)size);
    if (work == NULL || work->data == NULL) return false;
    run->gb->work      = work;
    run->gb->work_size = size;
    return true;
}

void gather(const Run& run, float* x) {
    int i = 0;
    for (int p = 0; p < run.np; ++p) {
        const int ne = (int)ggml_v2_nelements(run.ps[p]);
        for (int j = 0; j < ne; ++j) x[i++] = ggml_v2_get_f32_1d(run.ps[p], j);
    }
}

void scatter(const Run& run, const float* x) {
    int i = 0;
    for (int p = 0; p < run.np; ++p) {
        const int ne = (int)ggml_v2_nelements(run.ps[p]);
        for (int j = 0; j < ne; ++j) ggml_v2_set_f32_1d(run.ps[p], j, x[i++]);
    }
}

// The loss at the parameters' current values, and its gradient into g.
float evaluate(const Run& run, float* g) {
    ggml_v2_graph_reset(run.gf);
    ggml_v2_set_f32(run.f->grad, 1.0f);
    ggml_v2_graph_compute(run.ctx, run.gb);
    int i = 0;
    for (int p = 0; p < run.np; ++p) {
        const struct ggml_v2_tensor* grad = run.ps[p]->grad;
        const int ne = (int)ggml_v2_nelements(grad);
        for (int j = 0; j < ne; ++j) g[i++] = ggml_v2_get_f32_1d(grad, j);
    }
    return ggml_v2_get_f32_1d(run.f, 0);
}

// Settings the methods cannot run with; a message says which.
bool settings_usable(const struct ggml_v2_opt_params& params) {
    if (params.delta_window < 0) {
        fprintf(stderr, "ggml_v2_opt: delta_window %d is negative (0 disables the delta test)\n",
                params.delta_window);
        return false;
    }
    if (params.type == GGML_V2_OPT_KIND_LBFGS && params.lbfgs_history < 1) {
        fprintf(stderr, "ggml_v2_opt: lbfgs_history %d is below 1\n", params.lbfgs_history);
        return false;
    }
    return true;
}

// The delta test over the ring of the last delta_window values: true when
// fx changed by less than the tolerance since the value in slot k's place.
bool delta_met(const struct ggml_v2_opt_params& params, float* pf, int k, float fx) {
    if (pf == NULL) return false;
    const int slot = k % params.delta_window;
    const bool met = k >= params.delta_window &&
                     fabsf((pf[slot] - fx) / fx) < params.delta_tolerance;
    pf[slot] = fx;
    return met;
}

// ---------------------------------------------------------------------------
// Adam

enum ggml_v2_opt_result run_adam(Run* run, const struct ggml_v2_opt_params& params) {
    const struct ggml_v2_tensor* f = run->f;
    GGML_V2_ASSERT(ggml_v2_is_scalar(f));
    run->gf->n_threads = params.n_threads;
    run->gb->n_threads = params.n_threads;
    collect_params(run);
    const int nx = run->nx;

    float* x  = new_vector(run->ctx, nx);
    float* g  = new_vector(run->ctx, nx);
    float* g2 = new_vector(run->ctx, nx);
    float* m  = new_vector(run->ctx, nx);
    float* v  = new_vector(run->ctx, nx);
    float* mh = new_vector(run->ctx, nx);
    float* vh = new_vector(run->ctx, nx);
    float* pf = params.delta_window > 0 ? new_vector(run->ctx, params.delta_window) : NULL;
    if (!x || !g || !g2 || !m || !v || !mh || !vh || (params.delta_window > 0 && !pf) ||
        !reserve_work(run)) {
        return GGML_V2_OPT_RESULT_NO_CONTEXT;
    }

    gather(*run, x);
    float fx = evaluate(*run, g);
    if (!isfinite(fx)) return GGML_V2_OPT_RESULT_FAILED;
    float fx_prev = fx, best = fx;
    if (pf != NULL) pf[0] = fx;
    int stall = 0;

    const float beta1 = params.adam_beta1, beta2 = params.adam_beta2;
    for (int t = 0; t < params.adam_iterations; ++t) {
        // the bias corrections of both moments
        const float c1 = params.adam_alpha / (1.0f - powf(beta1, (float)(t + 1)));
        const float c2 = 1.0f / (1.0f - powf(beta2, (float)(t + 1)));
        for (int i = 0; i < nx; ++i) {
            g2[i] = g[i] * g[i];
            m[i]  = m[i] * beta1 + g[i] * (1.0f - beta1);
            v[i]  = v[i] * beta2 + g2[i] * (1.0f - beta2);
            mh[i] = m[i] * c1;
            vh[i] = sqrtf(v[i] * c2) + params.adam_eps;
            x[i] -= mh[i] / vh[i];
        }
        scatter(*run, x);

        fx = evaluate(*run, g);
        if (!isfinite(fx)) return GGML_V2_OPT_RESULT_FAILED;

        // the sign of fx is kept: a negative loss passes at once
        if (fabsf(fx - fx_prev) / fx < params.adam_eps_f) return GGML_V2_OPT_RESULT_OK;
        if (delta_met(params, pf, t, fx)) return GGML_V2_OPT_RESULT_OK;
        if (params.max_stall > 0) {
            if (best > fx) {
                best  = fx;
                stall = 0;
            } else if (++stall >= params.max_stall) {
                return GGML_V2_OPT_RESULT_OK;
            }
        }
        fx_prev = fx;
    }
    return GGML_V2_OPT_RESULT_NOT_CONVERGED;
}

// ---------------------------------------------------------------------------
// L-BFGS

struct Correction {
    float alpha;
    float ys;
    float* s;
    float* y;
};

// Backtracking from xp along d. Returns the evaluations it took, with x, fx
// and g at the accepted point, or a negative line-search result.
int line_search(const Run& run, const struct ggml_v2_opt_params& params, float* x, float* fx,
                float* g, const float* d, float step, const float* xp) {
    const int nx = run.nx;
    if (step <= 0.0f) return GGML_V2_LS_RESULT_BAD_STEP;
    const float dginit = dot(nx, g, d);
    if (dginit > 0.0f) return GGML_V2_LS_RESULT_NOT_DESCENT;
    const float finit  = *fx;
    const float dgtest = params.lbfgs_ftol * dginit;

    for (int count = 1;; ++count) {
        copy(nx, x, xp);
        mad(nx, x, d, step);
        scatter(run, x);
        *fx = evaluate(run, g);

        float width;
        if (*fx > finit + step * dgtest) {
            width = 0.5f; // not enough decrease
        } else if (params.lbfgs_line_search == GGML_V2_LS_ARMIJO) {
            return count;
        } else if (dot(nx, g, d) < params.lbfgs_wolfe * dginit) {
            width = 2.1f; // still steep: further
        } else {
            return count;
        }

        if (step < params.lbfgs_min_step) return GGML_V2_LS_RESULT_STEP_TOO_SMALL;
        if (step > params.lbfgs_max_step) return GGML_V2_LS_RESULT_STEP_TOO_LARGE;
        if (count >= params.lbfgs_max_line_steps) return GGML_V2_LS_RESULT_TOO_MANY_STEPS;
        step *= width;
    }
}

enum ggml_v2_opt_result run_lbfgs(Run* run, const struct ggml_v2_opt_params& params) {
    if (params.lbfgs_line_search == GGML_V2_LS_WOLFE ||
        params.lbfgs_line_search == GGML_V2_LS_WOLFE_TOO) {
        if (!(params.lbfgs_ftol < params.lbfgs_wolfe && params.lbfgs_wolfe < 1.0f)) {
            return GGML_V2_OPT_RESULT_BAD_WOLFE;
        }
    }
    if (!settings_usable(params)) return GGML_V2_OPT_RESULT_FAILED;

    run->gf->n_threads = params.n_threads;
    run->gb->n_threads = params.n_threads;
    collect_params(run);
    const int nx = run->nx;
    const int m  = params.lbfgs_history;

    float* x  = new_vector(run->ctx, nx);
    float* xp = new_vector(run->ctx, nx);
    float* g  = new_vector(run->ctx, nx);
    float* gp = new_vector(run->ctx, nx);
    float* d  = new_vector(run->ctx, nx);
    float* pf = params.delta_window > 0 ? new_vector(run->ctx, params.delta_window) : NULL;
    bool room = x && xp && g && gp && d && (params.delta_window == 0 || pf);
    std::vector<Correction> history((size_t)m);
    for (Correction& c : history) {
        c = {0.0f, 0.0f, room ? new_vector(run->ctx, nx) : NULL,
             room ? new_vector(run->ctx, nx) : NULL};
        room = room && c.s && c.y;
    }
    if (!room || !reserve_work(run)) return GGML_V2_OPT_RESULT_NO_CONTEXT;

    gather(*run, x);
    float fx = evaluate(*run, g);
    if (!isfinite(fx)) return GGML_V2_OPT_RESULT_FAILED;
    if (pf != NULL) pf[0] = fx;
    float best = fx;
    int stall  = 0;

    // already where |g| / max(|x|, 1) is small enough?
    neg(nx, d, g);
    if (norm(nx, g) / fmaxf(norm(nx, x), 1.0f) <= params.lbfgs_eps) return GGML_V2_OPT_RESULT_OK;

    float step = 1.0f / norm(nx, d);
    int k = 1, end = 0;
    while (true) {
        copy(nx, xp, x);
        copy(nx, gp, g);
        const int ls = line_search(*run, params, x, &fx, g, d, step, xp);
        if (ls < 0) {
            // the vectors go back to the last accepted point; the parameter
            // tensors keep the last point tried
            copy(nx, x, xp);
            copy(nx, g, gp);
            return (enum ggml_v2_opt_result)ls;
        }
        // a NaN loss passes every test of the search
        if (!isfinite(fx)) return GGML_V2_OPT_RESULT_FAILED;

        if (norm(nx, g) / fmaxf(norm(nx, x), 1.0f) <= params.lbfgs_eps) {
            return GGML_V2_OPT_RESULT_OK;
        }
        if (delta_met(params, pf, k, fx)) return GGML_V2_OPT_RESULT_OK;
        if (params.max_stall > 0) {
            if (fx < best) {
                best  = fx;
                stall = 0;
            } else if (++stall >= params.max_stall) {
                return GGML_V2_OPT_RESULT_OK;
            }
        }
        if (params.lbfgs_iterations != 0 && k >= params.lbfgs_iterations) {
            return GGML_V2_OPT_RESULT_NOT_CONVERGED;
        }

        // the newest pair s = x - xp, y = g - gp
        Correction& newest = history[(size_t)end];
        sub(nx, newest.s, x, xp);
        sub(nx, newest.y, g, gp);
        newest.ys = dot(nx, newest.y, newest.s);
        const float ys = newest.ys;
        const float yy = dot(nx, newest.y, newest.y);

        const int bound = m < k ? m : k;
        ++k;
        end = (end + 1) % m;

        // two-loop recursion: d = -H g over the stored pairs
        neg(nx, d, g);
        int j = end;
        for (int i = 0; i < bound; ++i) {
            j = (j + m - 1) % m;
            Correction& c = history[(size_t)j];
            c.alpha = dot(nx, c.s, d) / c.ys;
            mad(nx, d, c.y, -c.alpha);
        }
        for (int i = 0; i < nx; ++i) d[i] *= ys / yy;
        for (int i = 0; i < bound; ++i) {
            const Correction& c = history[(size_t)j];
            const float beta = dot(nx, c.y, d) / c.ys;
            mad(nx, d, c.s, c.alpha - beta);
            j = (j + 1) % m;
        }
        step = 1.0f;
    }
}

} // namespace

enum ggml_v2_opt_result ggml_v2_opt(struct ggml_v2_context* ctx, struct ggml_v2_opt_params params,
                                    struct ggml_v2_tensor* f) {
    bool own_ctx = false;
    if (ctx == NULL) {
        struct ggml_v2_init_params init = {16 * 1024 * 1024, NULL, false};
        ctx = ggml_v2_init(init);
        if (ctx == NULL) return GGML_V2_OPT_RESULT_NO_CONTEXT;
        own_ctx = true;
    }

    // 96 KiB records each: on the heap
    std::vector<struct ggml_v2_cgraph> graphs(2);
    struct ggml_v2_cgraph& gf = graphs[0];
    struct ggml_v2_cgraph& gb = graphs[1];
    gf = ggml_v2_build_forward(f);
    gb = ggml_v2_build_backward(ctx, &gf, true);

    Run run = {ctx, f, &gf, &gb, 0, 0, {}};
    enum ggml_v2_opt_result result = GGML_V2_OPT_RESULT_OK;
    switch (params.type) {
        case GGML_V2_OPT_KIND_ADAM:
            result = settings_usable(params) ? run_adam(&run, params) : GGML_V2_OPT_RESULT_FAILED;
            break;
        case GGML_V2_OPT_KIND_LBFGS: result = run_lbfgs(&run, params); break;
        default: break;
    }

    if (params.dump_forward_graph) {
        ggml_v2_graph_print(&gf);
        ggml_v2_graph_dump_dot(&gf, NULL, "opt-forward.dot");
    }
    if (params.dump_backward_graph) {
        ggml_v2_graph_print(&gb);
        ggml_v2_graph_dump_dot(&gb, &gf, "opt-backward.dot");
    }

    if (own_ctx) ggml_v2_free(ctx);
    return result;
}
