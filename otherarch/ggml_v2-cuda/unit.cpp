// The v2 CUDA unit of the unshuffled nibble order: its start and buffer
// pool, which products the GPU takes, the product's three paths, weight
// uploads and pinned host memory.
#include "v2-cuda-unit.h"

#include "ggml-cuda/cuda-impl.h"
#include "v2-dequantize-kernels.h"

#include <cstdio>
#include <cstdlib>

#undef GGML_V2_SOURCE
// Decides which products the GPU takes and runs them on this unit's own state, g_unit. A caller
// asks ggml_v2_cuda_can_mul_mat, provides the work bytes, then calls ggml_v2_cuda_mul_mat, which
// starts the unit if needed and enters the shared mul_mat; that comes back to mul_mat_q for
// weights that must be expanded. There, weights and activations move on two streams joined by an
// event before the multiply. Weights moved by ggml_v2_cuda_transform_tensor are later read in
// place, without another upload.
#define GGML_V2_SOURCE "otherarch/ggml_v2-cuda"

namespace ggml_v2_cuda {

using namespace ggml_v2_gpu;

pool_entry g_pool[k_max_cuda_buffers] = {};
// The members not listed keep their defaults, so handle is null and the unit counts as not started
// until start has run.
unit_state g_unit{"ggml_v2_init_cublas", GGML_V2_SOURCE, g_pool, k_max_cuda_buffers};

void* ggml_v2_cuda_pool_malloc(size_t size, size_t* actual_size) {
    return pool_malloc(g_unit, size, actual_size);
}

void ggml_v2_cuda_pool_free(void* ptr, size_t size) { pool_free(g_unit, ptr, size); }

cudaError_t ggml_v2_cuda_copy_slice_2d(void* dst, const ggml_v2_tensor* src, int64_t i3, int64_t i2,
                                       cudaStream_t stream) {
    return copy_slice_2d(dst, src, i3, i2, stream);
}

namespace {

// A format's two kernels: the row dequantizer into floats and the fused
// matrix-vector product.
struct format_kernels {
    cudaError_t (*to_fp32)(const cuda_rt::launch_config&, const void*, float*, int);
    cudaError_t (*mul_mat_vec)(const cuda_rt::launch_config&, const void*, const float*, float*,
                               int);
};

// Null for a type the unit does not serve (q4_2 and q4_3 have no
// unshuffled form).
const format_kernels* kernels_of(enum ggml_v2_type type) {
    // Static, because the function returns pointers to these tables and callers use them after it
    // has returned.
    static const format_kernels f16 = {launch_dequantize_block_f16, launch_dequantize_mul_mat_vec_f16};
    static const format_kernels q4_0 = {launch_dequantize_block_q4_0,
                                        launch_dequantize_mul_mat_vec_q4_0};
    static const format_kernels q4_1 = {launch_dequantize_block_q4_1,
                                        launch_dequantize_mul_mat_vec_q4_1};
    static const format_kernels q5_0 = {launch_dequantize_block_q5_0,
                                        launch_dequantize_mul_mat_vec_q5_0};
    static const format_kernels q5_1 = {launch_dequantize_block_q5_1,
                                        launch_dequantize_mul_mat_vec_q5_1};
    static const format_kernels q8_0 = {launch_dequantize_block_q8_0,
                                        launch_dequantize_mul_mat_vec_q8_0};
    switch (type) {
    case GGML_V2_TYPE_F16: return &f16;
    case GGML_V2_TYPE_Q4_0: return &q4_0;
    case GGML_V2_TYPE_Q4_1: return &q4_1;
    case GGML_V2_TYPE_Q5_0: return &q5_0;
    case GGML_V2_TYPE_Q5_1: return &q5_1;
    case GGML_V2_TYPE_Q8_0: return &q8_0;
    default: return nullptr;
    }
}

void dequantize_row_cuda(const format_kernels& f, const void* vx, float* y, int k, cudaStream_t stream) {
    // Rounds up so that a short tail still gets a thread block: if the block size were 256, k =
    // 1000 would give (1000 + 255) / 256 = 4 blocks.
    const int blocks = (k + CUDA_DEQUANTIZE_BLOCK_SIZE - 1) / CUDA_DEQUANTIZE_BLOCK_SIZE;
    GGML_V2_CUDA_CHECK(f.to_fp32({dim3(blocks), dim3(CUDA_DEQUANTIZE_BLOCK_SIZE), 0, stream}, vx,
                                 y, k));
}

void dequantize_mul_mat_vec_cuda(const format_kernels& f, const void* vx, const float* y,
                                 float* dst, int ncols, int nrows, cudaStream_t stream) {
    // A row has to split into whole steps of the thread block's width; any remainder stops here,
    // before the launch.
    GGML_V2_ASSERT(ncols % CUDA_DMMV_BLOCK_SIZE == 0);
    // The grid is nrows, one thread block for each row of the matrix.
    GGML_V2_CUDA_CHECK(f.mul_mat_vec({dim3(nrows), dim3(CUDA_DMMV_BLOCK_SIZE), 0, stream}, vx, y,
                                     dst, ncols));
}

// Quantized weights (or halves when src1 travels as floats) expanded on the
// GPU: one activation column goes through the fused matrix-vector kernel,
// more through floats and a GEMM.
void mul_mat_q(const ggml_v2_tensor* src0, const ggml_v2_tensor* src1, ggml_v2_tensor* dst) {
    // A type without kernels gives null and stops at the assertion, before any buffer is taken
    // from the pool.
    const format_kernels* kernels      = kernels_of(src0->type);
    const auto            to_fp32_cuda = kernels != nullptr ? kernels->to_fp32 : nullptr;
    GGML_V2_ASSERT(to_fp32_cuda != nullptr);
    if (src0->backend != GGML_V2_BACKEND_CPU && src0->backend != GGML_V2_BACKEND_GPU) {
        GGML_V2_ASSERT(false);
    }

    const mul_mat_shape s(src0, src1);
    const int64_t       planes = s.ne02 * s.ne03;
    const size_t        q_sz   = (size_t)s.x_ne * ggml_v2_type_size(src0->type) /
                                 (size_t)ggml_v2_blck_size(src0->type);
    const bool          vec    = s.ne11 == 1;
    // the float weights only where a GEMM needs them
    pool_buffer d_X(g_unit, vec ? 0 : sizeof(float) * (size_t)(s.x_ne * planes));
    pool_buffer d_Y(g_unit, sizeof(float) * (size_t)(s.y_ne * planes));
    pool_buffer d_D(g_unit, sizeof(float) * (size_t)(s.d_ne * planes));
    // Weights already on the device need no upload buffer, since src0_plane then returns their own
    // address and leaves the slot alone.
    pool_buffer d_Q(g_unit, src0->backend == GGML_V2_BACKEND_GPU ? 0 : q_sz * (size_t)planes);
    for (int64_t i03 = 0; i03 < s.ne03; ++i03) {
        for (int64_t i02 = 0; i02 < s.ne02; ++i02) {
            const int64_t i       = i03 * s.ne02 + i02;
            cudaStream_t  main    = g_unit.main_streams[i % k_streams];
            cudaStream_t  weights = g_unit.weight_streams[i % k_streams];
            // Plane 64 records event 0 again. That does not disturb plane 0, because a queued wait
            // refers to the record that was current when the wait was issued.
            cudaEvent_t   ready   = g_unit.events[i % k_events];
            const void*   q = src0_plane(g_unit, src0, s, i03, i02, d_Q.as<char>(i * q_sz), weights);
            float*        y = d_Y.as<float>(i * s.y_ne);
            float*        d = d_D.as<float>(i * s.d_ne);
            if (vec) {
                // Recorded behind the weight upload, so the event fires when the plane has
                // arrived. The activations are queued on the other stream and need not wait for
                // it.
                GGML_V2_CUDA_CHECK(cuda_rt::event_record(ready, weights));
                GGML_V2_CUDA_CHECK(copy_slice_2d(y, src1, i03, i02, main));
                // Holds back the main stream on the device, not the host thread, which goes on to
                // queue the next planes.
                GGML_V2_CUDA_CHECK(cuda_rt::stream_wait_event(main, ready, 0));
                dequantize_mul_mat_vec_cuda(*kernels, q, y, d, (int)s.ne00, (int)s.ne01, main);
            } else {
                float* x = d_X.as<float>(i * s.x_ne);
                dequantize_row_cuda(*kernels, q, x, (int)s.x_ne, weights);
                // Has to follow the expansion on the same stream; recorded earlier, it would let
                // the GEMM read floats that are not written yet.
                GGML_V2_CUDA_CHECK(cuda_rt::event_record(ready, weights));
                GGML_V2_CUDA_CHECK(copy_slice_2d(y, src1, i03, i02, main));
                GGML_V2_CUDA_CHECK(cuda_rt::stream_wait_event(main, ready, 0));
                sgemm(g_unit, main, s, x, y, d);
            }
            GGML_V2_CUDA_CHECK(cuda_rt::memcpy_async(dst_plane(dst, i03, i02), d,
                                                     sizeof(float) * (size_t)s.d_ne,
                                                     cudaMemcpyDeviceToHost, main));
        }
    }
    // The pool buffers are released on return, so all queued work must have finished by then.
    GGML_V2_CUDA_CHECK(cuda_rt::device_synchronize());
}

} // namespace

} // namespace ggml_v2_cuda

using namespace ggml_v2_cuda;

void ggml_v2_init_cublas(void) { start(g_unit); }

bool ggml_v2_cuda_can_mul_mat(const struct ggml_v2_tensor* src0, const struct ggml_v2_tensor* src1,
                              struct ggml_v2_tensor* dst) {
    // neither unit starts without a usable device: the CPU computes all
    if (ggml_v2_cuda_get_device_count() == 0) return false;
    const bool types = (src0->type == GGML_V2_TYPE_F32 || src0->type == GGML_V2_TYPE_F16 ||
                        ggml_v2_is_quantized(src0->type)) &&
                       src1->type == GGML_V2_TYPE_F32 && dst->type == GGML_V2_TYPE_F32;
    // A product of 4096-value rows with a 512 by 1 result is not large, since dst->ne[1] is 1.
    const bool large = src1->ne[0] >= 32 && dst->ne[0] >= 32 && dst->ne[1] >= 32;
    // Weights on the device are taken at any size, because their data is a device address that the
    // CPU path cannot read.
    return types && (large || src0->backend == GGML_V2_BACKEND_GPU);
}

bool ggml_v2_cuda_mul_mat_use_f16(const struct ggml_v2_tensor* src0, const struct ggml_v2_tensor* src1,
                                  struct ggml_v2_tensor*) {
    return use_f16(src0, src1);
}

size_t ggml_v2_cuda_mul_mat_get_wsize(const struct ggml_v2_tensor* src0,
                                      const struct ggml_v2_tensor* src1, struct ggml_v2_tensor* dst) {
    // For a packed src1 of 4096 by 8 floats this asks for 65536 bytes. src0's type plays no part,
    // so paths that leave wdata alone get the same answer.
    return ggml_v2_cuda_mul_mat_use_f16(src0, src1, dst) ? 2 * (size_t)ggml_v2_nelements(src1) : 0;
}

void ggml_v2_cuda_mul_mat(const struct ggml_v2_tensor* src0, const struct ggml_v2_tensor* src1,
                          struct ggml_v2_tensor* dst, void* wdata, size_t) {
    GGML_V2_ASSERT(ggml_v2_cuda_can_mul_mat(src0, src1, dst));
    // the flag may have changed since the first ggml_v2_init started the other unit
    start(g_unit);
    mul_mat(g_unit, src0, src1, dst, wdata, mul_mat_q);
}

void ggml_v2_cuda_transform_tensor(struct ggml_v2_tensor* tensor) {
    // without a device the tensor stays on the host
    if (!start(g_unit)) return;
    const size_t size = (size_t)ggml_v2_nelements(tensor) * ggml_v2_type_size(tensor->type) /
                        (size_t)ggml_v2_blck_size(tensor->type);
    size_t actual = 0;
    // Held by plain pointer and not by a pool_buffer, which would return it to the pool at the end
    // of this function while the tensor still uses it.
    void*  data   = ggml_v2_cuda_pool_malloc(size, &actual);
    GGML_V2_CUDA_CHECK(ggml_v2_cuda_copy_slice_2d(data, tensor, 0, 0, g_unit.weight_streams[0]));
    // The upload reads the host data, so it must be finished before the tensor lets go of that
    // address.
    GGML_V2_CUDA_CHECK(cuda_rt::device_synchronize());
    tensor->data    = data;
    // Changes together with data: src0_plane goes by backend to decide whether data is a device
    // address.
    tensor->backend = GGML_V2_BACKEND_GPU;
}

void* ggml_v2_cuda_host_malloc(size_t size) {
    // nothing to pin for without a device: callers use ordinary memory
    if (ggml_v2_cuda_get_device_count() == 0) return nullptr;
    // Only the presence of the variable counts, so setting it to 0 also turns pinning off.
    if (getenv("GGML_V2_CUDA_NO_PINNED") != nullptr) return nullptr;
    // The allocation may come from a thread that has not yet selected the unit's device.
    use_unit_device(g_unit);
    return ggml_cuda_malloc_pinned(size);
}

void ggml_v2_cuda_host_free(void* ptr) {
    // only ggml_v2_cuda_host_malloc's pointers come here, and it gives none
    // without a device
    if (ptr == nullptr || ggml_v2_cuda_get_device_count() == 0) return;
    GGML_V2_CUDA_CHECK(cuda_rt::free_host(ptr));
}

int ggml_v2_cuda_get_device_count(void) { return usable_devices(g_unit.start_name); }
