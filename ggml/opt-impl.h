// What the two optimizers share: the parameter list of a forward graph, the
// work buffer in the caller's context, and one gradient evaluation.
#pragma once

#include "ggml-impl.h"

// The nodes of gf marked as parameters, in node order, and their element
// count in all.
struct ggml_opt_param_list {
    int np;
    int64_t nx;
    struct ggml_tensor* ps[GGML_MAX_PARAMS];
};

void ggml_opt_collect_params(const struct ggml_cgraph* gf, struct ggml_opt_param_list* list);

// Places the plan's work buffer in ctx as a work-buffer object; false when
// the pool has no room for it.
bool ggml_opt_reserve_work(struct ggml_context* ctx, struct ggml_cplan* cplan);

// True when the state tensors of opt's method exist and hold data.
bool ggml_opt_state_ready(const struct ggml_opt_state* opt);

// One evaluation of the loss and its gradient at the parameters' current
// values, n_accum times with the gradients averaged.
struct ggml_opt_eval {
    struct ggml_tensor* f;
    struct ggml_cgraph* gb;
    struct ggml_cplan* cplan;
    const struct ggml_opt_param_list* params;
    int n_accum;
    float accum_norm; // 1 / n_accum
    ggml_opt_step_callback callback;
    void* callback_data;
};

// Fills g (nx floats) with the averaged gradient and returns the averaged
// loss in *fx. The callback is asked before each accumulation step with
// sched; with sched NULL it sees a scratch value of 0 instead. False when it
// cancelled (g and *fx then incomplete).
bool ggml_opt_evaluate(const struct ggml_opt_eval* e, float* g, float* sched, float* fx);

// The methods, run by ggml_opt_resume_g.
enum ggml_opt_status ggml_opt_run_adam(struct ggml_context* ctx, struct ggml_opt_state* opt,
                                       struct ggml_opt_settings params, struct ggml_tensor* f,
                                       struct ggml_cgraph* gf, struct ggml_cgraph* gb,
                                       ggml_opt_step_callback callback, void* callback_data);
enum ggml_opt_status ggml_opt_run_lbfgs(struct ggml_context* ctx, struct ggml_opt_state* opt,
                                        struct ggml_opt_settings params, struct ggml_tensor* f,
                                        struct ggml_cgraph* gf, struct ggml_cgraph* gb,
                                        ggml_opt_step_callback callback, void* callback_data);
