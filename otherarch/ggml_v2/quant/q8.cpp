// Tensor library v2's 8-bit formats in plain C++: q8_0 (a weight and an
// activation format, the same in both orders) and the activation format
// q8_1b with a sum per half block. The scalar forms of the run-time
// quantizers and of the dot product give the bits of the AVX2 forms; q8_1 is
// the current library's block, quantized by its functions.
#include "quant/ggml_v2-quants.h"

#include "ggml/quant/quant-rules.h"

using namespace ggml_quant;

namespace {

// d times the integer sums of codes 0-15 and 16-31, where the block has them.
inline void store_sums(block_v2_q8_0&, float, int, int) {}
inline void store_sums(block_v2_q8_1b& b, float d, int sum0, int sum1) {
    b.s0 = (float)sum0 * d;
    b.s1 = (float)sum1 * d;
}

// d = amax / 127 for the largest magnitude amax, id = 127 / amax; the
// reference takes id = 0 where d is 0, the run-time form where amax is 0.
template <typename Block, int8_t (*code)(float), bool reference>
void quantize_q8(const float* x, void* vy, int k) {
    Block* y = static_cast<Block*>(vy);
    for (int i = 0; i < k / QK8_0; ++i, x += QK8_0) {
        const float amax = absmax<QK8_0>(x);
        const float d = amax * kInv127;
        const float id = (reference ? d != 0.0f : amax != 0.0f) ? 127.0f / amax : 0.0f;
        y[i].d = d;
        int sum[2] = {0, 0};
        for (int j = 0; j < QK8_0; ++j) {
            y[i].qs[j] = code(x[j] * id);
            sum[j / 16] += y[i].qs[j];
        }
        store_sums(y[i], d, sum[0], sum[1]);
    }
}

} // namespace

void ggml_v2_quantize_row_q8_0_reference(const float* x, void* y, int k) {
    quantize_q8<block_v2_q8_0, round_away_i8, true>(x, y, k);
}
void ggml_v2_quantize_row_q8_1b_reference(const float* x, void* y, int k) {
    quantize_q8<block_v2_q8_1b, round_away_i8, true>(x, y, k);
}
void ggml_v2_quantize_row_q8_0_scalar(const float* x, void* y, int k) {
    quantize_q8<block_v2_q8_0, round_even_saturate, false>(x, y, k);
}
void ggml_v2_quantize_row_q8_1b_scalar(const float* x, void* y, int k) {
    quantize_q8<block_v2_q8_1b, round_even_saturate, false>(x, y, k);
}

void ggml_v2_dequantize_row_q8_0(const void* vx, float* y, int k) {
    const block_v2_q8_0* x = static_cast<const block_v2_q8_0*>(vx);
    for (int i = 0; i < k / QK8_0; ++i, y += QK8_0) {
        for (int j = 0; j < QK8_0; ++j) y[j] = (float)x[i].qs[j] * x[i].d;
    }
}

void ggml_v2_vec_dot_q8_0_q8_0_scalar(int n, float* s, const void* vx, const void* vy) {
    const block_v2_q8_0* x = static_cast<const block_v2_q8_0*>(vx);
    const block_v2_q8_0* y = static_cast<const block_v2_q8_0*>(vy);
    DotLanes lanes;
    for (int i = 0; i < n / QK8_0; ++i) {
        const int8_t* qs = x[i].qs;
        lanes.add_block(x[i].d * y[i].d, [qs](int j) { return (int)qs[j]; }, y[i].qs);
    }
    *s = lanes.sum();
}
