// The product probe of tensor library v2, linked around its dispatcher
// (-Wl,--wrap=ggml_v2_compute_forward): after a MUL_MAT node with block
// weights has run, its result is checked against the weights' values, read
// in the nibble order the process flag names, times the activations as
// their Q8_0, Q8_1 or Q8_1B partner holds them, all decoded here from the
// block layouts.
#include "support/product-check.h"

#include "ggml_v2.h"

#include <cmath>
#include <cstring>
#include <string>

extern "C" void __real_ggml_v2_compute_forward(const struct ggml_v2_compute_params* params,
                                               struct ggml_v2_tensor* node);

namespace {

using product_check::Values;

float f32(const uint8_t* p) {
    float v;
    memcpy(&v, p, 4);
    return v;
}
float f16(const uint8_t* p) { return ggml_v2_fp16_to_fp32((ggml_v2_fp16_t)(p[0] | (p[1] << 8))); }
uint32_t u32(const uint8_t* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// Where a block's fields sit: scale, offset (-1: none), fifth bits (-1:
// none), codes; half or float scales; values per block.
struct Layout {
    int  d, m, qh, qs;
    bool half;
    int  qk;
};

bool layout_of(ggml_v2_type type, Layout* l) {
    switch (type) {
        case GGML_V2_TYPE_Q4_0: *l = {0, -1, -1, 4, false, 32}; return true;
        case GGML_V2_TYPE_Q4_1: *l = {0, 4, -1, 8, false, 32}; return true;
        case GGML_V2_TYPE_Q4_2: *l = {0, -1, -1, 2, true, 16}; return true;
        case GGML_V2_TYPE_Q4_3: *l = {0, 2, -1, 4, true, 16}; return true;
        case GGML_V2_TYPE_Q5_0: *l = {0, -1, 2, 6, true, 32}; return true;
        case GGML_V2_TYPE_Q5_1: *l = {0, 2, 4, 8, true, 32}; return true;
        case GGML_V2_TYPE_Q8_0: *l = {0, -1, -1, 4, false, 32}; return true;
        default: return false;
    }
}

// The activation format of a weight format's dot product in each order.
const char* partner_name(ggml_v2_type type, bool unshuffled) {
    switch (type) {
        case GGML_V2_TYPE_Q4_1:
        case GGML_V2_TYPE_Q5_1: return unshuffled ? "q8_1" : "q8_1b";
        case GGML_V2_TYPE_Q4_3: return "q8_1b";
        default: return "q8_0";
    }
}

// Code i of a block: the new order keeps codes i and i + qk/2 in byte i,
// the old one codes 2j and 2j + 1 in byte j; bit 4 is bit i of qh.
int code_at(const Layout& l, bool unshuffled, const uint8_t* block, int i) {
    const uint8_t* qs = block + l.qs;
    const int half = l.qk / 2;
    const int nibble = unshuffled ? (i < half ? qs[i] & 15 : qs[i - half] >> 4) : (i % 2 == 0 ? qs[i / 2] & 15 : qs[i / 2] >> 4);
    const int fifth = l.qh >= 0 ? (int)((u32(block + l.qh) >> i) & 1) : 0;
    return nibble | fifth << 4;
}

Values weight_values(ggml_v2_type type, bool unshuffled, const uint8_t* row, int64_t n) {
    Layout l;
    layout_of(type, &l);
    const size_t bytes = ggml_v2_type_size(type);
    Values v((size_t)n);
    for (int64_t i = 0; i < n; ++i) {
        const uint8_t* block = row + (i / l.qk) * bytes;
        const int      j     = (int)(i % l.qk);
        const double   d     = l.half ? f16(block + l.d) : f32(block + l.d);
        const double   m     = l.m < 0 ? 0.0 : l.half ? f16(block + l.m) : f32(block + l.m);
        switch (type) {
            case GGML_V2_TYPE_Q8_0: v.set((size_t)i, (int8_t)block[l.qs + j] * d); break;
            case GGML_V2_TYPE_Q4_0:
            case GGML_V2_TYPE_Q4_2: v.set((size_t)i, (code_at(l, unshuffled, block, j) - 8) * d); break;
            case GGML_V2_TYPE_Q5_0: v.set((size_t)i, (code_at(l, unshuffled, block, j) - 16) * d); break;
            default: v.set((size_t)i, code_at(l, unshuffled, block, j) * d, m); break;
        }
    }
    return v;
}

// Q8_0, Q8_1 and Q8_1B hold the same codes, rint(x * 127 / amax) saturated,
// with the float scale amax * 0.007874016 per 32 values; the sums of the
// last two only carry the offset term.
Values activation_values(const float* x, int64_t n) {
    Values v((size_t)n);
    for (int64_t b = 0; b < n / 32; ++b) {
        const float* xb   = x + 32 * b;
        float        amax = 0.0f;
        for (int i = 0; i < 32; ++i) amax = std::fmax(amax, std::fabs(xb[i]));
        const float d  = amax * 0.007874016f;
        const float id = amax != 0.0f ? 127.0f / amax : 0.0f;
        for (int i = 0; i < 32; ++i) {
            const float q = std::fmax(-128.0f, std::fmin(127.0f, std::nearbyint(xb[i] * id)));
            v.set((size_t)(32 * b + i), (double)q * d);
        }
    }
    return v;
}

void check_node(const struct ggml_v2_tensor* node) {
    const struct ggml_v2_tensor* w = node->src0;
    const struct ggml_v2_tensor* a = node->src1;
    if (w->ne[2] != 1 || w->ne[3] != 1 || a->type != GGML_V2_TYPE_F32) {
        product_check::fail(std::string("a v2 product the probe does not take: ") + ggml_v2_type_name(w->type) +
                            " weights of " + std::to_string(w->ne[2] * w->ne[3]) + " planes");
        return;
    }
    const bool         unshuffled = GetQuantsUnshuffled() != 0;
    const ggml_v2_type type       = w->type;
    product_check::Product pr;
    pr.format = std::string(ggml_v2_type_name(type)) + (unshuffled ? " (new order)" : " (old order)") + " x " +
                partner_name(type, unshuffled);
    pr.n    = w->ne[0];
    pr.rows = w->ne[1];
    pr.cols = a->ne[1] * a->ne[2] * a->ne[3];
    // per activation block: the scale product and one fused multiply-add
    // into its lane; the offset term's rounded sums (two for Q8_1B) and its
    // own accumulator; three levels of lane sums and the last addition
    pr.depth      = (int)(pr.n / 32) + 7;
    pr.weight_row = [=](int64_t r) {
        return weight_values(type, unshuffled, (const uint8_t*)w->data + r * w->nb[1], w->ne[0]);
    };
    auto where = [=](int64_t c, const size_t* nb) {
        const int64_t i1 = c % a->ne[1], i2 = (c / a->ne[1]) % a->ne[2], i3 = c / (a->ne[1] * a->ne[2]);
        return i1 * nb[1] + i2 * nb[2] + i3 * nb[3];
    };
    pr.activation_row = [=](int64_t c) {
        return activation_values((const float*)((const char*)a->data + where(c, a->nb)), a->ne[0]);
    };
    pr.result = [=](int64_t r, int64_t c) {
        return (double)*(const float*)((const char*)node->data + where(c, node->nb) + r * node->nb[0]);
    };
    product_check::check(pr);
}

} // namespace

// The result is complete once the FINALIZE pass begins (the executor waits
// for every COMPUTE task first); the probe checks it after that pass.
extern "C" void __wrap_ggml_v2_compute_forward(const struct ggml_v2_compute_params* params,
                                               struct ggml_v2_tensor* node) {
    __real_ggml_v2_compute_forward(params, node);
    if (node->op != GGML_V2_OP_MUL_MAT || params->type != GGML_V2_TASK_FINALIZE || !product_check::armed()) return;
    Layout l;
    if (!layout_of(node->src0->type, &l)) return;
    if (params->nth != 1) {
        product_check::fail("a v2 product of " + std::to_string(params->nth) + " tasks: evaluate with one thread");
        return;
    }
    check_node(node);
}
