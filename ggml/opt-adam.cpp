// Adam with decoupled weight decay (AdamW), gradient-norm clipping, a
// schedule multiplier, gradient accumulation and three stopping rules.
#include "opt-impl.h"

#include <math.h>

// Each step uses the gradient that the previous evaluation left in g, updates the parameter
// tensors in place and evaluates again, so n_iter full steps cost n_iter + 1 evaluations. The
// stopping rules return early with OK.
enum ggml_opt_status ggml_opt_run_adam(struct ggml_context* ctx, struct ggml_opt_state* opt,
                                       struct ggml_opt_settings params, struct ggml_tensor* f,
                                       struct ggml_cgraph* gf, struct ggml_cgraph* gb,
                                       ggml_opt_step_callback callback, void* callback_data) {
    GGML_ASSERT(ggml_is_scalar(f));

    struct ggml_opt_param_list list;
    ggml_opt_collect_params(gf, &list);
    const int64_t nx = list.nx;

    // The moments hold one value per parameter element and the loss history one per remembered
    // step, so a change in nx or past makes the old state unusable.
    if (opt->params.type != params.type || opt->nx != nx || opt->params.past != params.past) {
        // moments back to zero; the bias corrections go on from iter
        const int iter = opt->iter;
        ggml_opt_init(opt->ctx, opt, params, nx);
        opt->iter = iter;
    }
    if (!ggml_opt_state_ready(opt)) {
        return GGML_OPT_STATUS_NO_CONTEXT;
    }

    const float alpha  = params.adam.alpha;
    const float beta1  = params.adam.beta1;
    const float beta2  = params.adam.beta2;
    const float eps    = params.adam.eps;
    const float gclip  = params.adam.gclip;
    const int   decay_min_ndim = params.adam.decay_min_ndim;
    // Decay is scaled by the learning rate here and by sched in the loop, and it shrinks the
    // parameter directly instead of being added to the gradient.
    const float decay  = params.adam.decay * alpha;
    // A setting of 0 or less counts as a single evaluation per step.
    const int   n_accum = params.n_gradient_accumulation > 1 ? params.n_gradient_accumulation : 1;
    // A local copy whose address goes to ggml_opt_evaluate, so the callback can change the
    // multiplier used by the next step.
    float sched = params.adam.sched;

    struct ggml_cplan cplan = ggml_graph_plan(gb, params.n_threads);
    if (!ggml_opt_reserve_work(ctx, &cplan)) {
        return GGML_OPT_STATUS_NO_CONTEXT;
    }
    // the gradients the backward pass counts as zero are read as values by
    // some rules, and a parameter that f does not reach keeps its own
    ggml_graph_reset(gf);

    const struct ggml_opt_eval eval = {f, gb, &cplan, &list, n_accum, 1.0f / (float)n_accum,
                                       callback, callback_data};

    float* g  = (float*)opt->adam.g->data;
    float* m  = (float*)opt->adam.m->data;
    float* v  = (float*)opt->adam.v->data;
    float* pf = params.past > 0 ? (float*)opt->adam.pf->data : NULL;

    float fx;
    if (!ggml_opt_evaluate(&eval, g, &sched, &fx)) {
        return GGML_OPT_STATUS_CANCELLED;
    }
    if (!isfinite(fx)) {
        return GGML_OPT_STATUS_FAILED;
    }

    opt->adam.fx_prev = fx;
    opt->adam.fx_best = fx;
    if (pf != NULL) {
        pf[opt->iter % params.past] = fx;
    }
    opt->loss_before = fx;
    opt->loss_after  = fx;
    if (opt->just_initialized) {
        opt->adam.n_no_improvement = 0;
        opt->just_initialized = false;
    }

    // Kept apart because the loop overwrites opt->iter.
    const int iter0 = opt->iter;
    for (int t = 0; t < params.adam.n_iter; ++t) {
        // Counting from 1 matters: at 0 both bias corrections below would divide by 1 - 1 = 0.
        opt->iter = iter0 + t + 1;

        // The factor stays 1 when clipping is off or the norm is within the limit. With gclip = 1
        // and a norm of 4, the gradient is scaled by 0.25.
        float gnorm = 1.0f;
        if (gclip > 0.0f) {
            double sum = 0.0;
            for (int64_t i = 0; i < nx; ++i) {
                sum += (double)(g[i] * g[i]);
            }
            const double norm = sqrt(sum);
            if (norm > (double)gclip) {
                gnorm = (float)((double)gclip / norm);
            }
        }

        // bias corrections of the two moments
        const float beta1h = alpha * sched / (1.0f - powf(beta1, (float)opt->iter));
        // At iter 1 with beta2 = 0.999 and v starting at zero, v is 0.001 * g^2 and this factor is
        // about 1000, which restores g^2.
        const float beta2h = 1.0f / (1.0f - powf(beta2, (float)opt->iter));

        int64_t i = 0;
        for (int p = 0; p < list.np; ++p) {
            struct ggml_tensor* param = list.ps[p];
            const int64_t ne = ggml_nelements(param);
            // With decay_min_ndim = 2, for example, 1-d parameters are not decayed.
            const float p_decay = (param->n_dims >= decay_min_ndim ? decay : 0.0f) * sched;
            // j restarts for each parameter while i runs on through the flat g, m and v, so the
            // list order must stay the same between steps.
            for (int64_t j = 0; j < ne; ++j, ++i) {
                float x = ggml_get_f32_1d(param, (int)j);
                const float gi = g[i] * gnorm;
                m[i] = m[i] * beta1 + gi * (1.0f - beta1);
                v[i] = v[i] * beta2 + gi * gi * (1.0f - beta2);
                const float mh = m[i] * beta1h;
                const float vh = sqrtf(v[i] * beta2h) + eps;
                x = x * (1.0f - p_decay) - mh / vh;
                ggml_set_f32_1d(param, (int)j, x);
            }
        }

        if (!ggml_opt_evaluate(&eval, g, &sched, &fx)) {
            return GGML_OPT_STATUS_CANCELLED;
        }
        opt->loss_after = fx;
        if (!isfinite(fx)) {
            return GGML_OPT_STATUS_FAILED; // rather than a ratio that never orders
        }

        // relative change of the loss, by |fx| so that negative losses work;
        // 0/0 (a loss that stays exactly 0) counts as converged
        const float change = fabsf(fx - opt->adam.fx_prev) / fabsf(fx);
        if (!(change >= params.adam.eps_f)) {
            return GGML_OPT_STATUS_OK;
        }

        if (pf != NULL) {
            // The slot is read before it is overwritten, so it holds the loss from past steps
            // earlier. Starting at iter0 = 0 with past = 3, the first comparison comes at t = 3,
            // against the loss stored at t = 0.
            const int slot = (iter0 + t) % params.past;
            if (params.past <= iter0 + t) {
                const float rate = (pf[slot] - fx) / fx;
                if (fabsf(rate) < params.delta) {
                    return GGML_OPT_STATUS_OK;
                }
            }
            pf[slot] = fx;
        }

        if (params.max_no_improvement > 0) {
            // An equal loss counts as no improvement.
            if (fx < opt->adam.fx_best) {
                opt->adam.fx_best = fx;
                opt->adam.n_no_improvement = 0;
            } else {
                ++opt->adam.n_no_improvement;
                if (opt->adam.n_no_improvement >= params.max_no_improvement) {
                    return GGML_OPT_STATUS_OK;
                }
            }
        }

        opt->adam.fx_prev = fx;
    }

    // The step limit was reached before a stopping rule applied.
    return GGML_OPT_STATUS_NOT_CONVERGED;
}
