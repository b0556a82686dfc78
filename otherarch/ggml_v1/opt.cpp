// v1's optimizer: Adam and L-BFGS with a backtracking line search over the
// flat vector of all parameters. Every evaluation computes the backward
// graph, which yields f and every gradient. The working vectors and the
// work buffer are made in the context before the first evaluation, so that
// a context without room for them ends the run with a result, not midway.
#include "cpu/ggml_v1-cpu.h"

#include <initializer_list>
#include <math.h>
#include <new>
#include <stdio.h>

namespace {

const char* const kOpt = "ggml_v1_opt";

// The parameters of gf in node order, and their element count in all.
struct ParamList {
    int np = 0;
    int nx = 0;
    struct ggml_v1_tensor* ps[GGML_V1_MAX_PARAMS];
};

void collect_params(const struct ggml_v1_cgraph* gf, ParamList* list) {
    for (int i = 0; i < gf->n_nodes; ++i) {
        if (gf->nodes[i]->is_param) {
            const int np = list->np;
            GGML_V1_ASSERT(np < GGML_V1_MAX_PARAMS);
            list->ps[list->np++] = gf->nodes[i];
            list->nx += ggml_v1_nelements(gf->nodes[i]);
        }
    }
}

void get_params(const ParamList& list, float* x) {
    int i = 0;
    for (int p = 0; p < list.np; ++p) {
        const int ne = ggml_v1_nelements(list.ps[p]);
        for (int j = 0; j < ne; ++j) x[i++] = ggml_v1_get_f32_1d(list.ps[p], j);
    }
}

void set_params(const ParamList& list, const float* x) {
    int i = 0;
    for (int p = 0; p < list.np; ++p) {
        const int ne = ggml_v1_nelements(list.ps[p]);
        for (int j = 0; j < ne; ++j) ggml_v1_set_f32_1d(list.ps[p], j, x[i++]);
    }
}

void get_grads(const ParamList& list, float* g) {
    int i = 0;
    for (int p = 0; p < list.np; ++p) {
        const int ne = ggml_v1_nelements(list.ps[p]);
        for (int j = 0; j < ne; ++j) g[i++] = ggml_v1_get_f32_1d(list.ps[p]->grad, j);
    }
}

// The data of a new F32 vector of n elements in ctx, or NULL (with the
// context's message) when it has no room.
float* new_vector(struct ggml_v1_context* ctx, int n) {
    struct ggml_v1_tensor* t = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, n);
    return t != NULL ? (float*)t->data : NULL;
}

// The graphs of one run and what an evaluation needs.
struct Run {
    struct ggml_v1_context* ctx;
    struct ggml_v1_cgraph* gf;
    struct ggml_v1_cgraph* gb;
    struct ggml_v1_tensor* f;
    ParamList list;

    // Both graphs' thread count, and the parameters.
    void begin(const struct ggml_v1_opt_params& params) {
        gf->n_threads = params.n_threads;
        gb->n_threads = params.n_threads;
        collect_params(gf, &list);
    }

    // Vectors of nx floats; false when the context has no room for one.
    bool vectors(std::initializer_list<float**> out) {
        for (float** p : out) {
            *p = new_vector(ctx, list.nx);
            if (*p == NULL) return false;
        }
        return true;
    }

    // The ring of the last n values of f, NULL for none.
    bool ring(int n, float** pf) {
        *pf = n > 0 ? new_vector(ctx, n) : NULL;
        return n == 0 || *pf != NULL;
    }

    // The work buffer the backward graph needs, made now; false when the
    // context has no room for it.
    bool reserve_work() {
        const size_t need = ggml_v1_graph_work_need(gb);
        if (need == 0 || gb->work != NULL) return true;
        const size_t size = ggml_v1_work_buffer_size(need, gb->n_threads);
        if (size > INT32_MAX) return false;
        gb->work = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_I8, (int)size);
        if (gb->work == NULL) return false;
        gb->work_size = size;
        return true;
    }

    // f and its gradient at the parameters' current values.
    float evaluate(float* g) {
        ggml_v1_graph_reset(gf);
        ggml_v1_set_f32(f->grad, 1.0f);
        ggml_v1_graph_compute(ctx, gb);
        get_grads(list, g);
        return ggml_v1_get_f32_1d(f, 0);
    }
};

float dot(int n, const float* x, const float* y) {
    float s;
    ggml_v1_vec_dot_f32(n, &s, x, y);
    return s;
}

float norm(int n, const float* x) { return sqrtf(dot(n, x, x)); }

// The stopping tests both methods share, over the values of f so far.
struct Progress {
    const struct ggml_v1_opt_params& params;
    float* pf; // the ring of the last delta_window values, or NULL
    float best;
    int stall = 0;

    Progress(const struct ggml_v1_opt_params& p, float* ring, float f0) : params(p), pf(ring), best(f0) {
        if (pf != NULL) pf[0] = f0;
    }

    // f hardly changed against the value delta_window iterations back (the
    // ring then takes fx), or max_stall iterations passed without a new best.
    bool settled(int k, float fx) {
        const int dw = params.delta_window;
        if (pf != NULL) {
            if (k >= dw && fabsf((pf[k % dw] - fx) / fx) < params.delta_tolerance) return true;
            pf[k % dw] = fx;
        }
        if (params.max_stall > 0) {
            if (fx < best) {
                best = fx;
                stall = 0;
            } else if (++stall >= params.max_stall) {
                return true;
            }
        }
        return false;
    }
};

bool delta_window_valid(const struct ggml_v1_opt_params& params) {
    if (params.delta_window >= 0) return true;
    fflush(stdout);
    fprintf(stderr, "%s: delta_window %d (at least 0)\n", kOpt, params.delta_window);
    return false;
}

enum ggml_v1_opt_result adam(Run& run, const struct ggml_v1_opt_params& params) {
    GGML_V1_ASSERT(ggml_v1_is_scalar(run.f));
    if (!delta_window_valid(params)) return GGML_V1_OPT_RESULT_FAILED;
    run.begin(params);
    const int nx = run.list.nx;
    const int dw = params.delta_window;

    float *x, *g, *g2, *m, *v, *mh, *vh, *pf;
    if (!run.vectors({&x, &g, &g2, &m, &v, &mh, &vh}) || !run.ring(dw, &pf) || !run.reserve_work()) {
        return GGML_V1_OPT_RESULT_NO_CONTEXT;
    }
    for (int i = 0; i < nx; ++i) m[i] = v[i] = 0.0f;
    get_params(run.list, x);

    float fx_prev = run.evaluate(g);
    if (!isfinite(fx_prev)) return GGML_V1_OPT_RESULT_FAILED;
    Progress progress(params, pf, fx_prev);

    const float alpha = params.adam_alpha, beta1 = params.adam_beta1, beta2 = params.adam_beta2;
    for (int t = 0; t < params.adam_iterations; ++t) {
        const float beta1h = alpha / (1.0f - powf(beta1, (float)(t + 1)));
        const float beta2h = 1.0f / (1.0f - powf(beta2, (float)(t + 1)));
        for (int i = 0; i < nx; ++i) {
            g2[i] = g[i] * g[i];
            m[i] = beta1 * m[i] + (1.0f - beta1) * g[i];
            v[i] = beta2 * v[i] + (1.0f - beta2) * g2[i];
            mh[i] = m[i] * beta1h;
            vh[i] = sqrtf(v[i] * beta2h) + params.adam_eps;
            x[i] = x[i] - mh[i] / vh[i];
        }
        set_params(run.list, x);

        const float fx = run.evaluate(g);
        if (!isfinite(fx)) return GGML_V1_OPT_RESULT_FAILED; // no test below could order it

        // the difference's magnitude over f itself: a negative f stops at once
        if (fabsf(fx - fx_prev) / fx < params.adam_eps_f) return GGML_V1_OPT_RESULT_OK;

        if (progress.settled(t, fx)) return GGML_V1_OPT_RESULT_OK;
        fx_prev = fx;
    }
    return GGML_V1_OPT_RESULT_NOT_CONVERGED;
}

// ---------------------------------------------------------------------------
// L-BFGS

// Backtracking from xp along d with the step: x = xp + step * d until the
// decrease (and, for the Wolfe tests, the curvature) is enough. Leaves x,
// *fx and g at the last point tried.
enum ggml_v1_opt_result line_search(Run& run, const struct ggml_v1_opt_params& params, int nx, float* x,
                                    float* fx, float* g, const float* d, float* step, const float* xp) {
    if (*step <= 0.0f) return GGML_V1_LS_RESULT_BAD_STEP;
    const float dginit = dot(nx, g, d);
    if (dginit > 0.0f) return GGML_V1_LS_RESULT_NOT_DESCENT;

    const float finit = *fx;
    const float dgtest = params.lbfgs_ftol * dginit;
    for (int count = 1;; ++count) {
        for (int i = 0; i < nx; ++i) x[i] = xp[i] + *step * d[i];
        set_params(run.list, x);
        *fx = run.evaluate(g);

        float width;
        if (*fx > finit + *step * dgtest) {
            width = 0.5f; // not enough decrease
        } else if (params.lbfgs_line_search == GGML_V1_LS_ARMIJO) {
            return GGML_V1_OPT_RESULT_OK;
        } else if (dot(nx, g, d) < params.lbfgs_wolfe * dginit) {
            width = 2.1f; // still steep: go further
        } else {
            return GGML_V1_OPT_RESULT_OK;
        }

        if (*step < params.lbfgs_min_step) return GGML_V1_LS_RESULT_STEP_TOO_SMALL;
        if (*step > params.lbfgs_max_step) return GGML_V1_LS_RESULT_STEP_TOO_LARGE;
        if (count >= params.lbfgs_max_line_steps) return GGML_V1_LS_RESULT_TOO_MANY_STEPS;
        *step *= width;
    }
}

struct Correction {
    float alpha, ys;
    float* s;
    float* y;
};

enum ggml_v1_opt_result ggml_v1_opt_lbfgs(Run& run, const struct ggml_v1_opt_params& params) {
    if (params.lbfgs_line_search == GGML_V1_LS_WOLFE || params.lbfgs_line_search == GGML_V1_LS_WOLFE_TOO) {
        if (params.lbfgs_wolfe <= params.lbfgs_ftol || 1.0f <= params.lbfgs_wolfe) return GGML_V1_OPT_RESULT_BAD_WOLFE;
    }
    const int m = params.lbfgs_history;
    if (m < 1) {
        // the corrections are kept in a ring of m entries
        fflush(stdout);
        fprintf(stderr, "%s: lbfgs_history %d (at least 1)\n", kOpt, m);
        return GGML_V1_OPT_RESULT_FAILED;
    }
    if (!delta_window_valid(params)) return GGML_V1_OPT_RESULT_FAILED;

    run.begin(params);
    const int nx = run.list.nx;
    const int dw = params.delta_window;

    float *x, *xp, *g, *gp, *d, *pf;
    bool room = run.vectors({&x, &xp, &g, &gp, &d}) && run.ring(dw, &pf);
    Correction* const lm = room ? new (std::nothrow) Correction[m] : NULL;
    room = room && lm != NULL;
    for (int i = 0; room && i < m; ++i) {
        lm[i].alpha = lm[i].ys = 0.0f;
        room = run.vectors({&lm[i].s, &lm[i].y});
    }
    if (!room || !run.reserve_work()) {
        delete[] lm;
        return GGML_V1_OPT_RESULT_NO_CONTEXT;
    }
    struct Free {
        Correction* p;
        ~Free() { delete[] p; }
    } free_lm{lm};

    get_params(run.list, x);
    float fx = run.evaluate(g);
    if (!isfinite(fx)) return GGML_V1_OPT_RESULT_FAILED;
    Progress progress(params, pf, fx);

    for (int i = 0; i < nx; ++i) d[i] = -g[i];
    float xnorm = fmaxf(norm(nx, x), 1.0f);
    float gnorm = norm(nx, g);
    if (gnorm / xnorm <= params.lbfgs_eps) return GGML_V1_OPT_RESULT_OK;

    float step = 1.0f / norm(nx, d);
    int k = 1, end = 0;
    while (true) {
        for (int i = 0; i < nx; ++i) {
            xp[i] = x[i];
            gp[i] = g[i];
        }
        const enum ggml_v1_opt_result ls = line_search(run, params, nx, x, &fx, g, d, &step, xp);
        if (ls < 0) {
            // back to the last accepted point; the parameters keep the last trial
            for (int i = 0; i < nx; ++i) {
                x[i] = xp[i];
                g[i] = gp[i];
            }
            return ls;
        }
        if (!isfinite(fx)) return GGML_V1_OPT_RESULT_FAILED; // a NaN passes every test of the search

        xnorm = fmaxf(norm(nx, x), 1.0f);
        gnorm = norm(nx, g);
        if (gnorm / xnorm <= params.lbfgs_eps) return GGML_V1_OPT_RESULT_OK;

        if (progress.settled(k, fx)) return GGML_V1_OPT_RESULT_OK;

        if (params.lbfgs_iterations != 0 && k >= params.lbfgs_iterations) return GGML_V1_OPT_RESULT_NOT_CONVERGED;

        // the newest correction pair
        for (int i = 0; i < nx; ++i) {
            lm[end].s[i] = x[i] - xp[i];
            lm[end].y[i] = g[i] - gp[i];
        }
        const float ys = dot(nx, lm[end].y, lm[end].s);
        const float yy = dot(nx, lm[end].y, lm[end].y);
        lm[end].ys = ys;

        const int bound = m < k ? m : k;
        ++k;
        end = (end + 1) % m;

        // two-loop recursion: d = -H g from the stored pairs
        for (int i = 0; i < nx; ++i) d[i] = -g[i];
        int j = end;
        for (int b = 0; b < bound; ++b) {
            j = (j + m - 1) % m;
            lm[j].alpha = dot(nx, lm[j].s, d) / lm[j].ys;
            for (int i = 0; i < nx; ++i) d[i] -= lm[j].alpha * lm[j].y[i];
        }
        for (int i = 0; i < nx; ++i) d[i] *= ys / yy;
        for (int b = 0; b < bound; ++b) {
            const float beta = dot(nx, lm[j].y, d) / lm[j].ys;
            for (int i = 0; i < nx; ++i) d[i] += (lm[j].alpha - beta) * lm[j].s[i];
            j = (j + 1) % m;
        }
        step = 1.0f;
    }
}

} // namespace

struct ggml_v1_opt_params ggml_v1_opt_default_params(enum ggml_v1_opt_kind type) {
    struct ggml_v1_opt_params p;
    memset(&p, 0, sizeof(p));
    p.type = type;
    p.n_threads = 1;
    p.delta_window = 0;
    p.delta_tolerance = 1e-5f;
    p.dump_forward_graph = true;
    p.dump_backward_graph = true;
    switch (type) {
        case GGML_V1_OPT_KIND_ADAM:
            p.max_stall = 100;
            p.adam_iterations = 10000;
            p.adam_alpha = 0.001f;
            p.adam_beta1 = 0.9f;
            p.adam_beta2 = 0.999f;
            p.adam_eps = 1e-8f;
            p.adam_eps_f = 1e-5f;
            p.adam_eps_g = 1e-3f;
            break;
        case GGML_V1_OPT_KIND_LBFGS:
            p.max_stall = 0;
            p.lbfgs_history = 6;
            p.lbfgs_iterations = 100;
            p.lbfgs_max_line_steps = 20;
            p.lbfgs_eps = 1e-5f;
            p.lbfgs_ftol = 1e-4f;
            p.lbfgs_wolfe = 0.9f;
            p.lbfgs_min_step = 1e-20f;
            p.lbfgs_max_step = 1e20f;
            p.lbfgs_line_search = GGML_V1_LS_WOLFE;
            break;
    }
    return p;
}

enum ggml_v1_opt_result ggml_v1_opt(struct ggml_v1_context* ctx, struct ggml_v1_opt_params params,
                                    struct ggml_v1_tensor* f) {
    ggml_v1_require(kOpt, f);
    bool own_ctx = false;
    if (ctx == NULL) {
        ctx = ggml_v1_init({16777216, NULL});
        if (ctx == NULL) return GGML_V1_OPT_RESULT_NO_CONTEXT;
        own_ctx = true;
    }

    // the graph records are 100 KB each: on the heap, not the stack
    struct ggml_v1_cgraph* gf = new (std::nothrow) ggml_v1_cgraph;
    struct ggml_v1_cgraph* gb = new (std::nothrow) ggml_v1_cgraph;
    enum ggml_v1_opt_result result = GGML_V1_OPT_RESULT_NO_CONTEXT;
    if (gf != NULL && gb != NULL) {
        *gf = ggml_v1_build_forward(f);
        *gb = ggml_v1_build_backward(ctx, gf, false);

        Run run{ctx, gf, gb, f, ParamList()};
        switch (params.type) {
            case GGML_V1_OPT_KIND_ADAM:  result = adam(run, params); break;
            case GGML_V1_OPT_KIND_LBFGS: result = ggml_v1_opt_lbfgs(run, params); break;
            default:                     result = GGML_V1_OPT_RESULT_OK; break;
        }

        if (params.dump_forward_graph) {
            ggml_v1_graph_print(gf);
            ggml_v1_graph_dump_dot(gf, NULL, "opt-forward.dot");
        }
        if (params.dump_backward_graph) {
            ggml_v1_graph_print(gb);
            ggml_v1_graph_dump_dot(gb, gf, "opt-backward.dot");
        }
    }
    delete gf;
    delete gb;
    if (own_ctx) ggml_v1_free(ctx);
    return result;
}
