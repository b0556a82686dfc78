// Shape predicates used by the kernels until the constructors land with theirs.
#pragma once
#include "ggml.h"
static inline bool ggml_is_scalar(const struct ggml_tensor* t) {
    return t->ne[0] == 1 && t->ne[1] == 1 && t->ne[2] == 1 && t->ne[3] == 1;
}
static inline bool ggml_can_repeat(const struct ggml_tensor* t0, const struct ggml_tensor* t1) {
    return t1->ne[0] % t0->ne[0] == 0 && t1->ne[1] % t0->ne[1] == 0 &&
           t1->ne[2] % t0->ne[2] == 0 && t1->ne[3] % t0->ne[3] == 0;
}
static inline bool ggml_can_repeat_rows(const struct ggml_tensor* t0, const struct ggml_tensor* t1) {
    return t0->ne[0] == t1->ne[0] && ggml_can_repeat(t0, t1);
}
