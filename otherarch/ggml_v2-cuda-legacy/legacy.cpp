// The v2 CUDA unit of the shuffled nibble order: a reduced twin of the
// other unit with state of its own and a 16-entry pool. Its quantized path
// always expands the weights into floats and multiplies by GEMM.
#include "v2-cuda-legacy-unit.h"

#include "ggml_v2-cuda.h"
#include "otherarch/ggml_v2/quant/ggml_v2-blocks.h"
#include "v2-legacy-kernels.h"

#undef GGML_V2_SOURCE
#define GGML_V2_SOURCE "otherarch/ggml_v2-cuda-legacy"

namespace ggml_v2_cuda_legacy {

using namespace ggml_v2_gpu;

pool_entry g_pool[k_max_cuda_buffers] = {};
unit_state g_unit{"ggml_v2_init_cublas_legacy", GGML_V2_SOURCE, g_pool, k_max_cuda_buffers};

void* ggml_v2_cuda_pool_malloc_legacy(size_t size, size_t* actual_size) {
    return pool_malloc(g_unit, size, actual_size);
}

void ggml_v2_cuda_pool_free_legacy(void* ptr, size_t size) { pool_free(g_unit, ptr, size); }

cudaError_t ggml_v2_cuda_copy_slice_2d_legacy(void* dst, const ggml_v2_tensor* src, int64_t i3,
                                              int64_t i2, cudaStream_t stream) {
    return copy_slice_2d(dst, src, i3, i2, stream);
}

// One-thread blocks, each producing the qk values of one block.
template <int qk, cudaError_t (*launch)(const cuda_rt::launch_config&, const void*, float*)>
void dequantize_row_cuda(const void* vx, float* y, int k, cudaStream_t stream) {
    GGML_V2_CUDA_CHECK(launch({dim3(k / qk), dim3(1), 0, stream}, vx, y));
}

to_fp32_cuda_t to_fp32_of(enum ggml_v2_type type) {
    switch (type) {
    case GGML_V2_TYPE_F16: return dequantize_row_cuda<1, launch_convert_fp16_to_fp32>;
    case GGML_V2_TYPE_Q4_0: return dequantize_row_cuda<QK4_0, launch_dequantize_block_q4_0>;
    case GGML_V2_TYPE_Q4_1: return dequantize_row_cuda<QK4_1, launch_dequantize_block_q4_1>;
    case GGML_V2_TYPE_Q4_2: return dequantize_row_cuda<QK4_2, launch_dequantize_block_q4_2>;
    case GGML_V2_TYPE_Q4_3: return dequantize_row_q4_3_cuda;
    case GGML_V2_TYPE_Q5_0: return dequantize_row_cuda<QK5_0, launch_dequantize_block_q5_0>;
    case GGML_V2_TYPE_Q5_1: return dequantize_row_cuda<QK5_1, launch_dequantize_block_q5_1>;
    case GGML_V2_TYPE_Q8_0: return dequantize_row_cuda<QK8_0, launch_dequantize_block_q8_0>;
    default: return nullptr;
    }
}

namespace {

// Every plane: weights copied in block form, expanded on the weight stream,
// then one GEMM on the main stream once the expansion is done.
void mul_mat_q(const ggml_v2_tensor* src0, const ggml_v2_tensor* src1, ggml_v2_tensor* dst) {
    const to_fp32_cuda_t to_fp32_cuda = to_fp32_of(src0->type);
    GGML_V2_ASSERT(to_fp32_cuda != nullptr);

    const mul_mat_shape s(src0, src1);
    const int64_t       planes = s.ne02 * s.ne03;
    const size_t        q_sz   = (size_t)s.x_ne * ggml_v2_type_size(src0->type) /
                                 (size_t)ggml_v2_blck_size(src0->type);
    pool_buffer d_X(g_unit, sizeof(float) * (size_t)(s.x_ne * planes));
    pool_buffer d_Y(g_unit, sizeof(float) * (size_t)(s.y_ne * planes));
    pool_buffer d_D(g_unit, sizeof(float) * (size_t)(s.d_ne * planes));
    pool_buffer d_Q(g_unit, q_sz * (size_t)planes);
    for (int64_t i03 = 0; i03 < s.ne03; ++i03) {
        for (int64_t i02 = 0; i02 < s.ne02; ++i02) {
            const int64_t i       = i03 * s.ne02 + i02;
            cudaStream_t  main    = g_unit.main_streams[i % k_streams];
            cudaStream_t  weights = g_unit.weight_streams[i % k_streams];
            cudaEvent_t   ready   = g_unit.events[i % k_events];
            char*         q       = d_Q.as<char>(i * q_sz);
            float*        x       = d_X.as<float>(i * s.x_ne);
            float*        y       = d_Y.as<float>(i * s.y_ne);
            float*        d       = d_D.as<float>(i * s.d_ne);
            GGML_V2_CUDA_CHECK(copy_slice_2d(q, src0, i03, i02, weights));
            to_fp32_cuda(q, x, (int)s.x_ne, weights);
            GGML_V2_CUDA_CHECK(cuda_rt::event_record(ready, weights));
            GGML_V2_CUDA_CHECK(copy_slice_2d(y, src1, i03, i02, main));
            GGML_V2_CUDA_CHECK(cuda_rt::stream_wait_event(main, ready, 0));
            sgemm(g_unit, main, s, x, y, d);
            GGML_V2_CUDA_CHECK(cuda_rt::memcpy_async(dst_plane(dst, i03, i02), d,
                                                     sizeof(float) * (size_t)s.d_ne,
                                                     cudaMemcpyDeviceToHost, main));
        }
    }
    GGML_V2_CUDA_CHECK(cuda_rt::device_synchronize());
}

} // namespace

} // namespace ggml_v2_cuda_legacy

using namespace ggml_v2_cuda_legacy;

void ggml_v2_init_cublas_legacy(void) { start(g_unit); }

void ggml_v2_cuda_mul_mat_legacy(const struct ggml_v2_tensor* src0,
                                 const struct ggml_v2_tensor* src1, struct ggml_v2_tensor* dst,
                                 void* wdata, size_t) {
    GGML_V2_ASSERT(ggml_v2_cuda_can_mul_mat(src0, src1, dst));
    // this unit reads weights from host memory only: an uploaded tensor
    // holds a device address
    GGML_V2_ASSERT(src0->backend == GGML_V2_BACKEND_CPU);
    // the flag may have changed since the first ggml_v2_init started the other unit
    start(g_unit);
    mul_mat(g_unit, src0, src1, dst, wdata, mul_mat_q);
}

void dequantize_row_q4_3_cuda(const void* vx, float* y, int k, cudaStream_t stream) {
    dequantize_row_cuda<QK4_3, launch_dequantize_block_q4_3>(vx, y, k, stream);
}
