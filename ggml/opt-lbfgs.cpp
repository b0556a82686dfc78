// Limited-memory BFGS over the flat vector of all parameters, with a
// backtracking line search under the Armijo, Wolfe or strong Wolfe
// conditions.
#include "opt-impl.h"

#include "cpu/vec.h"

#include <math.h>

namespace {

const float kShrink = 0.5f;
const float kGrow   = 2.1f;

// The parameter vectors count their elements in an int, as the vector
// primitives do: nx stays below 2^31.
float dot(int n, const float* x, const float* y) {
    float s;
    ggml_vec_dot_f32_f32(n, &s, x, y);
    return s;
}

void copy(int n, float* y, const float* x) {
    for (int i = 0; i < n; ++i) y[i] = x[i];
}

// y += x * v
void mad(int n, float* y, const float* x, float v) {
    for (int i = 0; i < n; ++i) y[i] += x[i] * v;
}

void scale(int n, float* y, float v) {
    for (int i = 0; i < n; ++i) y[i] *= v;
}

void neg(int n, float* y, const float* x) {
    for (int i = 0; i < n; ++i) y[i] = -x[i];
}

void sub(int n, float* z, const float* x, const float* y) {
    for (int i = 0; i < n; ++i) z[i] = x[i] - y[i];
}

// Parameters to and from the flat vector, through the element access so
// that parameters of any plain type work.
void gather(const struct ggml_opt_param_list& list, float* x) {
    int64_t i = 0;
    for (int p = 0; p < list.np; ++p) {
        const int64_t ne = ggml_nelements(list.ps[p]);
        for (int64_t j = 0; j < ne; ++j) x[i++] = ggml_get_f32_1d(list.ps[p], (int)j);
    }
}

void scatter(const struct ggml_opt_param_list& list, const float* x) {
    int64_t i = 0;
    for (int p = 0; p < list.np; ++p) {
        const int64_t ne = ggml_nelements(list.ps[p]);
        for (int64_t j = 0; j < ne; ++j) ggml_set_f32_1d(list.ps[p], (int)j, x[i++]);
    }
}

// Loss and gradient at x; false when the callback cancelled. L-BFGS has no
// schedule, so the callback sees a scratch value.
bool evaluate_at(const struct ggml_opt_eval& eval, const float* x, float* g, float* fx) {
    scatter(*eval.params, x);
    return ggml_opt_evaluate(&eval, g, NULL, fx);
}

// Backtracking from xp along d: returns the positive trial count with x, fx
// and g at the accepted point, or a negative line-search code. *cancelled
// tells a cancel apart from a result.
int ggml_opt_line_search(const struct ggml_opt_settings& params, const struct ggml_opt_eval& eval,
                         int nx, float* x, float* fx, float* g, const float* d, float* step,
                         const float* xp, bool* cancelled) {
    int count = 0;
    *cancelled = false;

    if (*step <= 0.0f) {
        return GGML_LS_STATUS_BAD_PARAMS;
    }

    const float dginit = dot(nx, g, d);
    if (0.0f < dginit) {
        return GGML_LS_STATUS_FAILED; // d does not descend
    }

    const float finit  = *fx;
    const float dgtest = params.lbfgs.ftol * dginit;

    while (true) {
        copy(nx, x, xp);
        mad(nx, x, d, *step);
        if (!evaluate_at(eval, x, g, fx)) {
            *cancelled = true;
            return 0;
        }
        ++count;

        float width;
        if (*fx > finit + (*step) * dgtest) {
            width = kShrink; // not enough decrease
        } else {
            if (params.lbfgs.linesearch == GGML_LS_ARMIJO) {
                return count;
            }
            const float dg = dot(nx, g, d);
            if (dg < params.lbfgs.wolfe * dginit) {
                width = kGrow; // still steep: step further
            } else {
                if (params.lbfgs.linesearch == GGML_LS_WOLFE) {
                    return count;
                }
                if (dg > -params.lbfgs.wolfe * dginit) {
                    width = kShrink; // strong Wolfe: overshot the flat point
                } else {
                    return count;
                }
            }
        }

        if (*step < params.lbfgs.min_step) {
            return GGML_LS_STATUS_MIN_STEP;
        }
        if (*step > params.lbfgs.max_step) {
            return GGML_LS_STATUS_MAX_STEP;
        }
        if (params.lbfgs.max_linesearch <= count) {
            return GGML_LS_STATUS_MAX_ITER;
        }
        *step *= width;
    }
}

} // namespace

enum ggml_opt_status ggml_opt_run_lbfgs(struct ggml_context* ctx, struct ggml_opt_state* opt,
                                        struct ggml_opt_settings params, struct ggml_tensor* f,
                                        struct ggml_cgraph* gf, struct ggml_cgraph* gb,
                                        ggml_opt_step_callback callback, void* callback_data) {
    if (params.lbfgs.linesearch == GGML_LS_WOLFE ||
        params.lbfgs.linesearch == GGML_LS_STRONG_WOLFE) {
        if (params.lbfgs.wolfe <= params.lbfgs.ftol || 1.0f <= params.lbfgs.wolfe) {
            return GGML_OPT_STATUS_BAD_WOLFE;
        }
    }

    const int m = params.lbfgs.m;
    if (m < 1) {
        return GGML_OPT_STATUS_FAILED; // no room for a single correction
    }

    struct ggml_opt_param_list list;
    ggml_opt_collect_params(gf, &list);
    const int nx = (int)list.nx;

    if (opt->params.type != params.type || opt->nx != nx || opt->params.past != params.past ||
        opt->params.lbfgs.m != m) {
        const int iter = opt->iter;
        ggml_opt_init(ctx, opt, params, nx);
        opt->iter = iter;
    }
    if (!ggml_opt_state_ready(opt)) {
        return GGML_OPT_STATUS_NO_CONTEXT;
    }

    struct ggml_cplan cplan = ggml_graph_plan(gb, params.n_threads);
    if (!ggml_opt_reserve_work(ctx, &cplan)) {
        return GGML_OPT_STATUS_NO_CONTEXT;
    }
    // see the Adam run: the gradients counted as zero must hold zeros
    ggml_graph_reset(gf);

    const int n_accum = params.n_gradient_accumulation > 1 ? params.n_gradient_accumulation : 1;
    const struct ggml_opt_eval eval = {f, gb, &cplan, &list, n_accum, 1.0f / (float)n_accum,
                                       callback, callback_data};

    float* x  = (float*)opt->lbfgs.x->data;
    float* xp = (float*)opt->lbfgs.xp->data;
    float* g  = (float*)opt->lbfgs.g->data;
    float* gp = (float*)opt->lbfgs.gp->data;
    float* d  = (float*)opt->lbfgs.d->data;
    float* pf = params.past > 0 ? (float*)opt->lbfgs.pf->data : NULL;

    float* lmal = (float*)opt->lbfgs.lmal->data;
    float* lmys = (float*)opt->lbfgs.lmys->data;
    float* lms  = (float*)opt->lbfgs.lms->data;
    float* lmy  = (float*)opt->lbfgs.lmy->data;

    gather(list, x);

    float fx;
    if (!evaluate_at(eval, x, g, &fx)) {
        return GGML_OPT_STATUS_CANCELLED;
    }
    if (!isfinite(fx)) {
        return GGML_OPT_STATUS_FAILED;
    }
    opt->loss_before = fx;
    opt->loss_after  = fx;

    neg(nx, d, g);

    // |g| / max(1, |x|): already at a stationary point?
    float xnorm = sqrtf(dot(nx, x, x));
    float gnorm = sqrtf(dot(nx, g, g));
    if (xnorm < 1.0f) xnorm = 1.0f;
    if (gnorm / xnorm <= params.lbfgs.eps) {
        return GGML_OPT_STATUS_OK;
    }

    if (opt->just_initialized) {
        if (pf != NULL) pf[0] = fx;
        opt->lbfgs.fx_best = fx;
        opt->lbfgs.step = 1.0f / sqrtf(dot(nx, d, d));
        opt->lbfgs.j = 0;
        opt->lbfgs.k = 1;
        opt->lbfgs.end = 0;
        opt->lbfgs.n_no_improvement = 0;
        opt->just_initialized = false;
    }

    float* fx_best = &opt->lbfgs.fx_best;
    float* step    = &opt->lbfgs.step;
    int* j   = &opt->lbfgs.j;
    int* k   = &opt->lbfgs.k;
    int* end = &opt->lbfgs.end;
    int* n_no_improvement = &opt->lbfgs.n_no_improvement;

    int it = 0;
    while (true) {
        copy(nx, xp, x);
        copy(nx, gp, g);

        bool cancelled;
        const int ls = ggml_opt_line_search(params, eval, nx, x, &fx, g, d, step, xp, &cancelled);
        if (cancelled) {
            return GGML_OPT_STATUS_CANCELLED;
        }
        if (ls < 0) {
            // back to the last accepted point; the parameter tensors keep
            // the last trial's values
            copy(nx, x, xp);
            copy(nx, g, gp);
            return (enum ggml_opt_status)ls;
        }
        if (!isfinite(fx)) {
            return GGML_OPT_STATUS_FAILED; // a NaN loss passes every test of the search
        }

        opt->loss_after = fx;

        xnorm = sqrtf(dot(nx, x, x));
        gnorm = sqrtf(dot(nx, g, g));
        if (xnorm < 1.0f) xnorm = 1.0f;
        if (gnorm / xnorm <= params.lbfgs.eps) {
            return GGML_OPT_STATUS_OK;
        }

        if (pf != NULL) {
            if (params.past <= *k) {
                const float rate = (pf[*k % params.past] - fx) / fx;
                if (fabsf(rate) < params.delta) {
                    return GGML_OPT_STATUS_OK;
                }
            }
            pf[*k % params.past] = fx;
        }

        if (params.max_no_improvement > 0) {
            if (fx < *fx_best) {
                *fx_best = fx;
                *n_no_improvement = 0;
            } else {
                ++*n_no_improvement;
                if (*n_no_improvement >= params.max_no_improvement) {
                    return GGML_OPT_STATUS_OK;
                }
            }
        }

        if (params.lbfgs.n_iter != 0 && params.lbfgs.n_iter <= it) {
            return GGML_OPT_STATUS_NOT_CONVERGED;
        }

        // the newest correction pair s = x - xp, y = g - gp in column end
        float* s_end = lms + (size_t)*end * nx;
        float* y_end = lmy + (size_t)*end * nx;
        sub(nx, s_end, x, xp);
        sub(nx, y_end, g, gp);
        const float ys = dot(nx, y_end, s_end);
        const float yy = dot(nx, y_end, y_end);
        lmys[*end] = ys;

        const int bound = m <= *k ? m : *k;
        ++*k;
        ++it;
        *end = (*end + 1) % m;

        // two-loop recursion: d = -H g with the stored pairs
        neg(nx, d, g);
        *j = *end;
        for (int i = 0; i < bound; ++i) {
            *j = (*j + m - 1) % m;
            lmal[*j] = dot(nx, lms + (size_t)*j * nx, d) / lmys[*j];
            mad(nx, d, lmy + (size_t)*j * nx, -lmal[*j]);
        }
        scale(nx, d, ys / yy);
        for (int i = 0; i < bound; ++i) {
            const float beta = dot(nx, lmy + (size_t)*j * nx, d) / lmys[*j];
            mad(nx, d, lms + (size_t)*j * nx, lmal[*j] - beta);
            *j = (*j + 1) % m;
        }

        *step = 1.0f;
    }
}
