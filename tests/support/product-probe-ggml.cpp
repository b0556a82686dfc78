// The product probe of the current tensor library, linked around its
// dispatcher (-Wl,--wrap=ggml_compute_forward): after a MUL_MAT node with
// block-format weights has run, its result is checked against the weights'
// values times the activations as their Q8_0, Q8_1 or Q8_K partner holds
// them, both decoded here from the block layouts.
#include "support/product-check.h"

#include "ggml.h"
#include "ggml/quant/test-k-support.h"

#include <cmath>
#include <cstring>
#include <string>

extern "C" void __real_ggml_compute_forward(struct ggml_compute_params* params, struct ggml_tensor* tensor);

namespace {

using product_check::Values;

double half(const uint8_t* p) { return ggml_fp16_to_fp32((ggml_fp16_t)(p[0] | (p[1] << 8))); }

uint32_t u32(const uint8_t* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

enum class Partner { none, q8_0, q8_1, q8_K };

// The activation format each weight format's dot product takes.
Partner partner_of(ggml_type type) {
    switch (type) {
        case GGML_TYPE_Q4_0:
        case GGML_TYPE_Q5_0:
        case GGML_TYPE_Q8_0: return Partner::q8_0;
        case GGML_TYPE_Q4_1:
        case GGML_TYPE_Q5_1: return Partner::q8_1;
        case GGML_TYPE_Q2_K:
        case GGML_TYPE_Q3_K:
        case GGML_TYPE_Q4_K:
        case GGML_TYPE_Q5_K:
        case GGML_TYPE_Q6_K: return Partner::q8_K;
        default: return Partner::none;
    }
}

const char* partner_name(Partner p) {
    switch (p) {
        case Partner::q8_0: return "q8_0";
        case Partner::q8_1: return "q8_1";
        default: return "q8_K";
    }
}

// A row of n weights, value by value.
Values weight_values(ggml_type type, const uint8_t* row, int64_t n) {
    Values v((size_t)n);
    if (partner_of(type) == Partner::q8_K) {
        for (int64_t i = 0; i < n; ++i) {
            const kq_test::ValueInfo info = kq_test::decode_value(type, row + (i / 256) * ggml_type_size(type), (int)(i % 256));
            v.value[(size_t)i]     = info.exact;
            v.magnitude[(size_t)i] = info.abs_terms;
        }
        return v;
    }
    const size_t bytes = ggml_type_size(type);
    for (int64_t b = 0; b < n / 32; ++b) {
        const uint8_t* x = row + b * bytes;
        for (int j = 0; j < 32; ++j) {
            const size_t i = (size_t)(32 * b + j);
            // 4-bit codes: byte j % 16, low nibble for j < 16
            auto nibble = [&](int qs) { return j < 16 ? x[qs + j] & 15 : x[qs + j - 16] >> 4; };
            auto fifth  = [&](int qh) { return (int)((u32(x + qh) >> j) & 1) << 4; };
            switch (type) {
                case GGML_TYPE_Q4_0: v.set(i, (nibble(2) - 8) * half(x)); break;
                case GGML_TYPE_Q4_1: v.set(i, nibble(4) * half(x), half(x + 2)); break;
                case GGML_TYPE_Q5_0:
                    v.set(i, ((nibble(6) | fifth(2)) - 16) * half(x)); break;
                case GGML_TYPE_Q5_1:
                    v.set(i, (nibble(8) | fifth(4)) * half(x), half(x + 2)); break;
                default: v.set(i, (int8_t)x[2 + j] * half(x)); break; // Q8_0
            }
        }
    }
    return v;
}

// A float activation row as the partner holds it. Q8_0 and Q8_1: per 32
// values d = amax * 0.007874016, codes rint(x * 127 / amax) saturated, d
// stored as half (Q8_0) or float (Q8_1). Q8_K: per 256, the signed extreme
// m, codes min(127, round_half_even(x * (-128 / m))), d = m * -1/128.
Values activation_values(Partner p, const float* x, int64_t n) {
    Values v((size_t)n);
    if (p == Partner::q8_K) {
        for (int64_t b = 0; b < n / 256; ++b) {
            const float* xb = x + 256 * b;
            float amax = 0.0f, max = 0.0f;
            for (int i = 0; i < 256; ++i) {
                if (std::fabs(xb[i]) > amax) {
                    amax = std::fabs(xb[i]);
                    max  = xb[i];
                }
            }
            if (amax == 0.0f) continue;
            const float iscale = -128.0f / max;
            const float d      = max * -0.0078125f;
            for (int i = 0; i < 256; ++i) {
                // the product rounded once: exact in double
                const double q = std::fmin(127.0, std::nearbyint((double)iscale * xb[i]));
                v.set((size_t)(256 * b + i), q * d);
            }
        }
        return v;
    }
    for (int64_t b = 0; b < n / 32; ++b) {
        const float* xb = x + 32 * b;
        float amax = 0.0f;
        for (int i = 0; i < 32; ++i) amax = std::fmax(amax, std::fabs(xb[i]));
        const float d  = amax * 0.007874016f;
        const float id = amax != 0.0f ? 127.0f / amax : 0.0f;
        const double stored = p == Partner::q8_0 ? (double)ggml_fp16_to_fp32(ggml_fp32_to_fp16(d)) : (double)d;
        for (int i = 0; i < 32; ++i) {
            const float q = std::fmax(-128.0f, std::fmin(127.0f, std::nearbyint(xb[i] * id)));
            v.set((size_t)(32 * b + i), q * stored);
        }
    }
    return v;
}

void check_node(const struct ggml_tensor* node) {
    const struct ggml_tensor* w = node->src[0];
    const struct ggml_tensor* a = node->src[1];
    const Partner p = partner_of(w->type);
    if (p == Partner::none) return;
    if (w->ne[2] != 1 || w->ne[3] != 1 || a->type != GGML_TYPE_F32) {
        product_check::fail(std::string("a product the probe does not take: ") + ggml_type_name(w->type) + " weights of " +
                            std::to_string(w->ne[2] * w->ne[3]) + " planes");
        return;
    }
    product_check::Product pr;
    pr.format = std::string(ggml_type_name(w->type)) + " x " + partner_name(p);
    pr.n      = w->ne[0];
    pr.rows   = w->ne[1];
    pr.cols   = a->ne[1] * a->ne[2] * a->ne[3];
    // 32-value blocks: the block's scale product, one fused multiply-add per
    // block into its lane, the offset term's own sum and rounded s, the
    // three levels of the lane reduction. Super-blocks: the integer sum's
    // conversion and its two scale products, one lane step per super-block,
    // the min term, the reduction.
    const int64_t blocks = p == Partner::q8_K ? pr.n / 256 : pr.n / 32;
    pr.depth = (int)blocks + (p == Partner::q8_K ? 8 : 6);
    const ggml_type type = w->type;
    pr.weight_row = [=](int64_t r) { return weight_values(type, (const uint8_t*)w->data + r * w->nb[1], w->ne[0]); };
    auto where = [=](int64_t c, const size_t nb[4]) {
        const int64_t i1 = c % a->ne[1], i2 = (c / a->ne[1]) % a->ne[2], i3 = c / (a->ne[1] * a->ne[2]);
        return i1 * nb[1] + i2 * nb[2] + i3 * nb[3];
    };
    pr.activation_row = [=](int64_t c) {
        return activation_values(p, (const float*)((const char*)a->data + where(c, a->nb)), a->ne[0]);
    };
    pr.result = [=](int64_t r, int64_t c) {
        return (double)*(const float*)((const char*)node->data + where(c, node->nb) + r * node->nb[0]);
    };
    product_check::check(pr);
}

} // namespace

extern "C" void __wrap_ggml_compute_forward(struct ggml_compute_params* params, struct ggml_tensor* tensor) {
    __real_ggml_compute_forward(params, tensor);
    if (tensor->op != GGML_OP_MUL_MAT || params->type != GGML_TASK_COMPUTE || !product_check::armed()) return;
    if (partner_of(tensor->src[0]->type) == Partner::none) return;
    if (params->nth != 1) {
        product_check::fail("a product of " + std::to_string(params->nth) + " tasks: evaluate with one thread");
        return;
    }
    check_node(tensor);
}
