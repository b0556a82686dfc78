// Op hosts of the element-wise and row normalisation operations: ADD, MUL,
// SCALE, CLAMP, GELU, SILU, NORM and RMS_NORM. Each checks its types and
// queues one kernel on the driver's stream.
#include "cuda-impl.h"
#include "elementwise-kernels.h"
#include "ggml-impl.h"
#include "norm-kernels.h"

#include <cstdio>

namespace {

// Rounds up so that a partly filled last block still gets launched: 256 elements give (256 + 255)
// / 256 = 1 block, 257 give 2. The threads then outnumber the elements, which is why each launch
// also passes the element count. Zero elements would give zero blocks, so callers return before
// launching.
unsigned int element_blocks(int64_t k) {
    return (unsigned int)((k + CUDA_ELEMENTWISE_BLOCK_SIZE - 1) / CUDA_ELEMENTWISE_BLOCK_SIZE);
}

// A launch of one thread per element of k on the driver's stream.
cuda_rt::launch_config per_element(int64_t k, cudaStream_t stream) {
    return cuda_rt::launch_config{dim3(element_blocks(k)), dim3(CUDA_ELEMENTWISE_BLOCK_SIZE), 0, stream};
}

// ADD and MUL read src1 at element i mod ky for element i of src0: that is
// ggml's repetition when src1's leading dimensions are src0's, the next one
// divides src0's, and the rest are 1.
bool repeats_by_index(const ggml_tensor* src0, const ggml_tensor* src1) {
    // Trailing dimensions of 1 are skipped to find the last one that src1 really has. The loop
    // stops at 0, so a single value is tested on dimension 0 and repeats over any src0.
    int k = GGML_MAX_DIMS - 1;
    while (k > 0 && src1->ne[k] == 1) --k;
    // With src0 of 8 × 6 × 4, a src1 of 8 × 3 stops at k = 1, matches on 8, and 6 % 3 == 0 accepts
    // it. A src1 of 8 × 1 × 4 stops at k = 2 and fails here on 1 against 6, because a plain modulo
    // index can't repeat a middle dimension.
    for (int j = 0; j < k; ++j) {
        if (src1->ne[j] != src0->ne[j]) return false;
    }
    // The size test comes first so that an empty src1 is refused instead of dividing by zero.
    return src1->ne[k] > 0 && src0->ne[k] % src1->ne[k] == 0;
}

// ADD and MUL launchers share this signature, so one host routine serves both.
typedef cudaError_t (*binary_launcher_t)(const cuda_rt::launch_config&, const float* x,
                                         const float* y, float* dst, int kx, int ky);

void binary_f32(binary_launcher_t launch, const ggml_tensor* src0, const ggml_tensor* src1,
                const float* src0_dd, const float* src1_dd, float* dst_dd, cudaStream_t stream) {
    const int64_t kx = ggml_nelements(src0);
    // An empty src0 returns before the shape check, so it is accepted with any src1.
    if (kx == 0) return;
    GGML_ASSERT(repeats_by_index(src0, src1));
    // src1's whole element count is the repeat period. For 8 × 3 over 8 × 6 it is 24, so element
    // 30 of src0 (row 3, column 6) meets element 6 of src1 (row 0, column 6). No strides are
    // passed: the kernel sees flat arrays, and both counts have to fit an int.
    CUDA_CHECK(launch(per_element(kx, stream), src0_dd, src1_dd, dst_dd, (int)kx,
                      (int)ggml_nelements(src1)));
}

typedef cudaError_t (*unary_launcher_t)(const cuda_rt::launch_config&, const float* x, float* dst,
                                        int k);

void unary_f32(unary_launcher_t launch, const ggml_tensor* src0, const ggml_tensor* dst,
               const float* src0_dd, float* dst_dd, cudaStream_t stream) {
    // Types are checked even when there is nothing to compute.
    ggml_cuda_assert_f32(src0, dst);
    const int64_t k = ggml_nelements(src0);
    if (k == 0) return;
    CUDA_CHECK(launch(per_element(k, stream), src0_dd, dst_dd, (int)k));
}

// One block per row: a warp for rows below 1024 values, 32 warps above.
template <class... A, class... B>
void per_row(cudaError_t (*launch_32)(const cuda_rt::launch_config&, A...),
             cudaError_t (*launch_1024)(const cuda_rt::launch_config&, A...),
             const ggml_tensor* src0, cudaStream_t stream, B... args) {
    const int64_t ncols = src0->ne[0];
    const int64_t nrows = ggml_nrows(src0);
    // Checked before the empty-tensor return, so a row length that is not a whole number of warps
    // stops the program even without rows.
    GGML_ASSERT(ncols % WARP_SIZE == 0);
    if (nrows == 0) return;
    // The comparison is strict: 100 rows of 992 values launch 100 blocks of one warp, while rows
    // of exactly 1024 already take the large block.
    const bool one_warp = ncols < 1024;
    const cuda_rt::launch_config config{dim3((unsigned int)nrows), dim3(one_warp ? WARP_SIZE : 1024), 0,
                                        stream};
    // Both launchers must have the same parameter list A for this choice to compile. The arguments
    // have their own pack B, so a float* can still convert to a launcher's const float*.
    CUDA_CHECK((one_warp ? launch_32 : launch_1024)(config, args...));
}

} // namespace

void ggml_cuda_assert_f32(const ggml_tensor* src0, const ggml_tensor* dst) {
    GGML_ASSERT(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
}

// The op hosts share one signature because the dispatch table passes them as template arguments to
// the common driver. For ADD, src0 and dst may be both F32, both F16, or F16 giving F32, while
// src1 is F32 throughout.
void ggml_cuda_op_add(const ggml_tensor* src0, const ggml_tensor* src1, ggml_tensor* dst,
                      const float* src0_dd, const float* src1_dd, float* dst_dd,
                      const cudaStream_t& stream) {
    GGML_ASSERT(src1->type == GGML_TYPE_F32);
    if (src0->type == GGML_TYPE_F32 && dst->type == GGML_TYPE_F32) {
        binary_f32(ggml_cuda::launch_add_f32, src0, src1, src0_dd, src1_dd, dst_dd, stream);
        return;
    }
    const int64_t k = ggml_nelements(src0);
    if (src0->type == GGML_TYPE_F16 && (dst->type == GGML_TYPE_F16 || dst->type == GGML_TYPE_F32)) {
        // no repetition: element i of src0 meets element i of src1
        GGML_ASSERT(ggml_nelements(src1) >= ggml_nelements(src0));
        if (k == 0) return;
        // The driver hands over every buffer as float*; the cast restores the real element type
        // and converts no data.
        const ggml_fp16_t* x = (const ggml_fp16_t*)src0_dd;
        if (dst->type == GGML_TYPE_F16) {
            CUDA_CHECK(ggml_cuda::launch_add_f16_f32_f16(per_element(k, stream), x, src1_dd,
                                                         (ggml_fp16_t*)dst_dd, (int)k));
        } else {
            CUDA_CHECK(ggml_cuda::launch_add_f16_f32_f32(per_element(k, stream), x, src1_dd, dst_dd,
                                                         (int)k));
        }
        return;
    }
    // Any other type pair is printed before the abort, since the assertion alone would not show
    // which types arrived.
    fprintf(stderr, "src0->type: %d  dst->type: %d\n", src0->type, dst->type);
    GGML_ASSERT(false);
}

void ggml_cuda_op_mul(const ggml_tensor* src0, const ggml_tensor* src1, ggml_tensor* dst,
                      const float* src0_dd, const float* src1_dd, float* dst_dd,
                      const cudaStream_t& stream) {
    GGML_ASSERT(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(src1->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    binary_f32(ggml_cuda::launch_mul_f32, src0, src1, src0_dd, src1_dd, dst_dd, stream);
}

void ggml_cuda_op_scale(const ggml_tensor* src0, const ggml_tensor* src1, ggml_tensor* dst,
                        const float* src0_dd, const float*, float* dst_dd,
                        const cudaStream_t& stream) {
    GGML_ASSERT(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(src1->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);

    // the factor is src1's first value; the driver leaves src1 where it is
    float scale = 0.0f;
    // The factor is needed on the host because it goes to the kernel by value, so it must be known
    // when the launch is queued.
    if (src1->backend == GGML_BACKEND_CPU) {
        scale = *(const float*)src1->data;
    } else {
        // a device factor may still be in the making on the stream
        const void* from = src1->extra != nullptr ? ggml_cuda_main_data(src1) : src1->data;
        // Queued on the same stream, the copy runs after earlier work there that may produce the
        // factor. The wait that follows is needed because the copy may still be pending, and scale
        // is a local that the launch reads next.
        CUDA_CHECK(cuda_rt::memcpy_async(&scale, from, sizeof(float), cudaMemcpyDeviceToHost, stream));
        CUDA_CHECK(cuda_rt::stream_synchronize(stream));
    }
    const int64_t k = ggml_nelements(src0);
    if (k == 0) return;
    CUDA_CHECK(ggml_cuda::launch_scale_f32(per_element(k, stream), src0_dd, dst_dd, scale, (int)k));
    CUDA_CHECK(cuda_rt::get_last_error());
}

void ggml_cuda_op_clamp(const ggml_tensor* src0, const ggml_tensor*, ggml_tensor* dst,
                        const float* src0_dd, const float*, float* dst_dd,
                        const cudaStream_t& stream) {
    ggml_cuda_assert_f32(src0, dst);
    // The limits travel in the node's own parameters, minimum in slot 0 and maximum in slot 1, so
    // no second source is used.
    const float   min = ggml_get_op_params_f32(dst, 0);
    const float   max = ggml_get_op_params_f32(dst, 1);
    const int64_t k   = ggml_nelements(src0);
    if (k == 0) return;
    CUDA_CHECK(ggml_cuda::launch_clamp_f32(per_element(k, stream), src0_dd, dst_dd, min, max, (int)k));
    CUDA_CHECK(cuda_rt::get_last_error());
}

void ggml_cuda_op_gelu(const ggml_tensor* src0, const ggml_tensor*, ggml_tensor* dst,
                       const float* src0_dd, const float*, float* dst_dd,
                       const cudaStream_t& stream) {
    unary_f32(ggml_cuda::launch_gelu_f32, src0, dst, src0_dd, dst_dd, stream);
}

void ggml_cuda_op_silu(const ggml_tensor* src0, const ggml_tensor*, ggml_tensor* dst,
                       const float* src0_dd, const float*, float* dst_dd,
                       const cudaStream_t& stream) {
    unary_f32(ggml_cuda::launch_silu_f32, src0, dst, src0_dd, dst_dd, stream);
}

void ggml_cuda_op_norm(const ggml_tensor* src0, const ggml_tensor*, ggml_tensor* dst,
                       const float* src0_dd, const float*, float* dst_dd,
                       const cudaStream_t& stream) {
    ggml_cuda_assert_f32(src0, dst);
    // the node's eps is not used: the GPU keeps 1e-5
    per_row(ggml_cuda::launch_norm_f32_32, ggml_cuda::launch_norm_f32_1024, src0, stream, src0_dd,
            dst_dd, (int)src0->ne[0]);
}

void ggml_cuda_op_rms_norm(const ggml_tensor* src0, const ggml_tensor*, ggml_tensor* dst,
                           const float* src0_dd, const float*, float* dst_dd,
                           const cudaStream_t& stream) {
    ggml_cuda_assert_f32(src0, dst);
    // Unlike NORM, this operation takes its eps from the node, slot 0 of the parameters, and
    // passes it to the kernel as a final argument.
    const float eps = ggml_get_op_params_f32(dst, 0);
    per_row(ggml_cuda::launch_rms_norm_f32_32, ggml_cuda::launch_rms_norm_f32_1024, src0, stream,
            src0_dd, dst_dd, (int)src0->ne[0], eps);
}
