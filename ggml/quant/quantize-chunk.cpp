// ggml_quantize_chunk: the one entry through which the model quantizers turn
// a run of floats into the matching part of a tensor of any storable type.
#include "quant/k-quants.h"
#include "quant/quant-rules.h"
#include "quant/quants.h"

using ggml_quant::quantize_run;

size_t ggml_quantize_chunk(enum ggml_type type, const float* src, void* dst, int start, int n,
                           int64_t* hist) {
    // a negative count would be copied as a huge one
    if (n <= 0) return 0;
    switch (type) {
        case GGML_TYPE_F32:
            memcpy(static_cast<float*>(dst) + start, src + start, (size_t)n * sizeof(float));
            return (size_t)n * sizeof(float);
        case GGML_TYPE_F16:
            ggml_fp32_to_fp16_row(src + start, static_cast<ggml_fp16_t*>(dst) + start, n);
            return (size_t)n * sizeof(ggml_fp16_t);
        case GGML_TYPE_Q4_0:
            GGML_ASSERT(start % QK4_0 == 0);
            return quantize_run<block_q4_0, QK4_0>(ggml_quantize_q4_0, src, dst, start, n, hist);
        case GGML_TYPE_Q4_1:
            GGML_ASSERT(start % QK4_1 == 0);
            return quantize_run<block_q4_1, QK4_1>(ggml_quantize_q4_1, src, dst, start, n, hist);
        case GGML_TYPE_Q5_0:
            GGML_ASSERT(start % QK5_0 == 0);
            return quantize_run<block_q5_0, QK5_0>(ggml_quantize_q5_0, src, dst, start, n, hist);
        case GGML_TYPE_Q5_1:
            GGML_ASSERT(start % QK5_1 == 0);
            return quantize_run<block_q5_1, QK5_1>(ggml_quantize_q5_1, src, dst, start, n, hist);
        case GGML_TYPE_Q8_0:
            GGML_ASSERT(start % QK8_0 == 0);
            return quantize_run<block_q8_0, QK8_0>(ggml_quantize_q8_0, src, dst, start, n, hist);
        // the k-quant quantizers ignore hist
        case GGML_TYPE_Q2_K:
            GGML_ASSERT(start % QK_K == 0);
            return quantize_run<block_q2_K, QK_K>(ggml_quantize_q2_K, src, dst, start, n, hist);
        case GGML_TYPE_Q3_K:
            GGML_ASSERT(start % QK_K == 0);
            return quantize_run<block_q3_K, QK_K>(ggml_quantize_q3_K, src, dst, start, n, hist);
        case GGML_TYPE_Q4_K:
            GGML_ASSERT(start % QK_K == 0);
            return quantize_run<block_q4_K, QK_K>(ggml_quantize_q4_K, src, dst, start, n, hist);
        case GGML_TYPE_Q5_K:
            GGML_ASSERT(start % QK_K == 0);
            return quantize_run<block_q5_K, QK_K>(ggml_quantize_q5_K, src, dst, start, n, hist);
        case GGML_TYPE_Q6_K:
            GGML_ASSERT(start % QK_K == 0);
            return quantize_run<block_q6_K, QK_K>(ggml_quantize_q6_K, src, dst, start, n, hist);
        default:
            // Q8_1, Q8_K, the integer types and the retired ids have no converter.
            return 0;
    }
}
