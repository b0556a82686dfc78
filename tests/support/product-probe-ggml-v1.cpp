// The product probe of tensor library v1, linked around its dispatcher
// (-Wl,--wrap= of ggml_v1_compute_forward's C++ name): after a MUL_MAT node
// with Q4_0 or Q4_1 weights has run, its result is checked against the
// weights' values times the activations as the kernel holds them: quantized
// into the weights' own format for rows along dimension 0, as they are for a
// transposed weight (whose kernel dequantizes the weights instead).
#include "support/product-check.h"

#include "otherarch/ggml_v1/cpu/ggml_v1-cpu.h"

#include <cmath>
#include <cstring>
#include <string>

#define V1_FORWARD _Z23ggml_v1_compute_forwardPK22ggml_v1_compute_paramsP14ggml_v1_tensor
#define V1_PASTE(a, b) a##b
#define V1_NAME(prefix, name) V1_PASTE(prefix, name)

extern "C" void V1_NAME(__real_, V1_FORWARD)(ggml_v1_params_t params, struct ggml_v1_tensor* node);

namespace {

using product_check::Values;

float f32(const uint8_t* p) {
    float v;
    memcpy(&v, p, 4);
    return v;
}

bool is_q4(ggml_v1_type type) { return type == GGML_V1_TYPE_Q4_0 || type == GGML_V1_TYPE_Q4_1; }

// A row of n values keeps its nb = n / 32 scales apart from its codes: Q4_0
// the scales, then 16 bytes a block; Q4_1 the minimums, the scales, then the
// bytes. Byte j of a block holds code 2j (low nibble) and 2j + 1.
Values row_values(ggml_v1_type type, const uint8_t* row, int64_t n) {
    const int64_t nb = n / 32;
    const bool    q1 = type == GGML_V1_TYPE_Q4_1;
    const uint8_t* codes = row + (q1 ? 8 : 4) * nb;
    Values v((size_t)n);
    for (int64_t i = 0; i < nb * 32; ++i) {
        const int64_t b    = i / 32;
        const int     byte = codes[b * 16 + (i % 32) / 2];
        const int     code = i % 2 == 0 ? byte & 15 : byte >> 4;
        if (q1) {
            v.set((size_t)i, code * (double)f32(row + 4 * (nb + b)), f32(row + 4 * b));
        } else {
            v.set((size_t)i, (code - 8) * (double)f32(row + 4 * b));
        }
    }
    return v;
}

// An activation row quantized as the kernel's INIT pass does it, per 32
// values in float: Q4_0 d = amax / 7, codes round(x / d) + 8; Q4_1 d =
// (max - min) / 15, codes round((x - min) / d); halves away from zero, and
// the inverse scale 0 for d = 0.
Values activation_values(ggml_v1_type type, const float* x, int64_t n) {
    Values v((size_t)n);
    for (int64_t b = 0; b < n / 32; ++b) {
        const float* xb = x + 32 * b;
        if (type == GGML_V1_TYPE_Q4_0) {
            float amax = 0.0f;
            for (int i = 0; i < 32; ++i) amax = std::fmax(amax, std::fabs(xb[i]));
            const float d  = amax / 7.0f;
            const float id = d != 0.0f ? 1.0f / d : 0.0f;
            for (int i = 0; i < 32; ++i) v.set((size_t)(32 * b + i), (double)std::round(xb[i] * id) * d);
        } else {
            float mn = xb[0], mx = xb[0];
            for (int i = 1; i < 32; ++i) {
                mn = std::fmin(mn, xb[i]);
                mx = std::fmax(mx, xb[i]);
            }
            const float d  = (mx - mn) / 15.0f;
            const float id = d != 0.0f ? 1.0f / d : 0.0f;
            for (int i = 0; i < 32; ++i) v.set((size_t)(32 * b + i), (double)std::round((xb[i] - mn) * id) * d, mn);
        }
    }
    return v;
}

Values float_values(const float* x, int64_t n) {
    Values v((size_t)n);
    for (int64_t i = 0; i < n; ++i) v.set((size_t)i, x[i]);
    return v;
}

void check_node(const struct ggml_v1_tensor* node) {
    const struct ggml_v1_tensor* w = node->src0;
    const struct ggml_v1_tensor* a = node->src1;
    const ggml_v1_type type       = w->type;
    const bool         transposed = w->nb[1] < w->nb[0];
    const char*        name       = type == GGML_V1_TYPE_Q4_0 ? "q4_0" : "q4_1";
    if (w->ne[2] != 1 || w->ne[3] != 1 || a->type != GGML_V1_TYPE_F32) {
        product_check::fail(std::string("a v1 product the probe does not take: ") + name + " weights of " +
                            std::to_string(w->ne[2] * w->ne[3]) + " planes");
        return;
    }
    product_check::Product pr;
    pr.n    = w->ne[0];
    pr.rows = w->ne[1];
    pr.cols = a->ne[1] * a->ne[2] * a->ne[3];
    auto where = [=](int64_t c, const size_t* nb) {
        const int64_t i1 = c % a->ne[1], i2 = (c / a->ne[1]) % a->ne[2], i3 = c / (a->ne[1] * a->ne[2]);
        return i1 * nb[1] + i2 * nb[2] + i3 * nb[3];
    };
    const int64_t nb = pr.n / 32;
    if (transposed) {
        // stored row k (nb[0] apart) holds weight k of every output row
        std::vector<Values> stored;
        for (int64_t k = 0; k < pr.n; ++k) stored.push_back(row_values(type, (const uint8_t*)w->data + k * w->nb[0], pr.rows));
        pr.format = std::string(name) + " transposed x f32 (v1)";
        // per value: its dequantization, the product and the addition into
        // the running sum of every value before it
        pr.depth      = (int)pr.n + 4;
        pr.weight_row = [stored](int64_t r) {
            Values v(stored.size());
            for (size_t k = 0; k < stored.size(); ++k) {
                v.value[k]     = stored[k].value[(size_t)r];
                v.magnitude[k] = stored[k].magnitude[(size_t)r];
            }
            return v;
        };
        pr.activation_row = [=](int64_t c) {
            return float_values((const float*)((const char*)a->data + where(c, a->nb)), a->ne[0]);
        };
    } else {
        pr.format = std::string(name) + " x " + name + " (v1)";
        // Q4_0: the block's two scales, then one addition per block; Q4_1:
        // both values formed in float, their product, then one addition per
        // value
        pr.depth = type == GGML_V1_TYPE_Q4_0 ? (int)nb + 4 : (int)(32 * nb) + 5;
        pr.weight_row = [=](int64_t r) { return row_values(type, (const uint8_t*)w->data + r * w->nb[1], pr.n); };
        pr.activation_row = [=](int64_t c) {
            return activation_values(type, (const float*)((const char*)a->data + where(c, a->nb)), a->ne[0]);
        };
    }
    pr.result = [=](int64_t r, int64_t c) {
        return (double)*(const float*)((const char*)node->data + where(c, node->nb) + r * node->nb[0]);
    };
    product_check::check(pr);
}

} // namespace

// Every pass runs after the previous one has ended on every thread; the
// result is complete once FINALIZE has run.
extern "C" void V1_NAME(__wrap_, V1_FORWARD)(ggml_v1_params_t params, struct ggml_v1_tensor* node) {
    V1_NAME(__real_, V1_FORWARD)(params, node);
    if (node->op != GGML_V1_OP_MUL_MAT || params->type != GGML_V1_TASK_FINALIZE || !product_check::armed()) return;
    if (!is_q4(node->src0->type)) return;
    if (params->nth != 1) {
        product_check::fail("a v1 product of " + std::to_string(params->nth) + " tasks: evaluate with one thread");
        return;
    }
    check_node(node);
}
