// Single-column matrix products: the q8_1 conversion of activations, the
// quantized mat-vec host (integer dot products with the converted column)
// and the dequantize-and-multiply host (float products with the column as
// it is). Both hosts compute rows row_low .. row_high - 1 of one plane.
#include "cuda-impl.h"
#include "dequantize-mul-mat-vec-kernels.h"
#include "ggml/quant/blocks.h"
#include "mul-mat-vec-q-kernels.h"
#include "quantize-q8_1-kernels.h"

// Shapes the conversion of ky columns: a column per grid row, a thread per value. The padded
// length sets the width, so the padding gets threads too.
cuda_rt::launch_config ggml_cuda_quantize_q8_1_config(int64_t kx_padded, int64_t ky,
                                                      cudaStream_t stream) {
    // Rounds up, so that a remainder of even one value gets a thread block of its own.
    const unsigned blocks =
        (unsigned)((kx_padded + CUDA_QUANTIZE_BLOCK_SIZE - 1) / CUDA_QUANTIZE_BLOCK_SIZE);
    return {dim3(blocks, (unsigned)ky, 1), dim3(CUDA_QUANTIZE_BLOCK_SIZE, 1, 1), 0, stream};
}

// The division comes first and drops a remainder, so kx_padded has to be a multiple of QK8_1 for
// the size to cover the column. A length of 4 × QK8_1 gives four block records.
size_t ggml_cuda_q8_1_row_bytes(int64_t kx_padded) {
    return (size_t)kx_padded / QK8_1 * sizeof(ggml_cuda::block_q8_1);
}

// Passes the launch's error back instead of checking it, so the caller has to. The kernel receives
// both kx and kx_padded, which lets it tell values from padding; ky reaches it through the grid
// alone.
cudaError_t quantize_row_q8_1_cuda(const float* x, void* vy, int kx, int ky, int kx_padded,
                                   cudaStream_t stream) {
    return ggml_cuda::launch_quantize_q8_1(ggml_cuda_quantize_q8_1_config(kx_padded, ky, stream),
                                           x, vy, kx, kx_padded);
}

// One block of 32 threads, a single warp, per row: 7 rows give 7 blocks.
cuda_rt::launch_config ggml_cuda_mul_mat_vec_q_config(int64_t nrows, cudaStream_t stream) {
    return {dim3((unsigned)nrows, 1, 1), dim3(32, 1, 1), 0, stream};
}

cuda_rt::launch_config ggml_cuda_dequantize_mul_mat_vec_config(enum ggml_type type, int64_t nrows,
                                                               cudaStream_t stream) {
    // Q2_K's blocks take two rows, one per warp
    if (type == GGML_TYPE_Q2_K) {
        // Rounding up keeps the last row of an odd count: 7 rows give 4 blocks, whose 8 warps
        // include one without a row. The host therefore still passes the true nrows to the kernel.
        return {dim3((unsigned)((nrows + 1) / 2), 1, 1), dim3(32, 2, 1), 0, stream};
    }
    return ggml_cuda_mul_mat_vec_q_config(nrows, stream);
}

// Multiplies a slice of src0 by one q8_1 column. It has the same parameter list as the other op
// hosts here and in the tiled product, which is why several parameters go unused; the column is
// read from src1_ddq_i, so it must have been converted beforehand.
void ggml_cuda_op_mul_mat_vec_q(const ggml_tensor* src0, const ggml_tensor* src1, ggml_tensor* dst,
                                const char* src0_dd_i, const float* src1_ddf_i,
                                const char* src1_ddq_i, float* dst_dd_i, int64_t row_low,
                                int64_t row_high, int64_t src1_ncols,
                                int64_t src1_padded_row_size, const cudaStream_t& stream) {
    (void)src1;
    (void)dst;
    (void)src1_ddf_i;
    (void)src1_ncols;
    (void)src1_padded_row_size;
    const int ncols = (int)src0->ne[0];
    // The row bounds give a count and nothing else: rows 100 to 356 make 256. The pointers reach
    // the kernel unshifted, so src0_dd_i and dst_dd_i must already address the slice's first row.
    const int nrows = (int)(row_high - row_low);
    const cuda_rt::launch_config config = ggml_cuda_mul_mat_vec_q_config(nrows, stream);

    // These launchers share one signature, so the switch merely picks a pointer and the launch and
    // its error check stand once, at the end.
    cudaError_t (*launch)(const cuda_rt::launch_config&, const void*, const void*, float*, int, int);
    switch (src0->type) {
        case GGML_TYPE_Q4_0:
            // A row must consist of whole blocks of its format, since the kernel walks it block by
            // block. The cases below check the same for their own block length, which is QK_K for
            // the K formats.
            GGML_ASSERT(ncols % QK4_0 == 0);
            launch = ggml_cuda::launch_mul_mat_vec_q4_0_q8_1;
            break;
        case GGML_TYPE_Q4_1:
            GGML_ASSERT(ncols % QK4_1 == 0);
            launch = ggml_cuda::launch_mul_mat_vec_q4_1_q8_1;
            break;
        case GGML_TYPE_Q5_0:
            GGML_ASSERT(ncols % QK5_0 == 0);
            launch = ggml_cuda::launch_mul_mat_vec_q5_0_q8_1;
            break;
        case GGML_TYPE_Q5_1:
            GGML_ASSERT(ncols % QK5_1 == 0);
            launch = ggml_cuda::launch_mul_mat_vec_q5_1_q8_1;
            break;
        case GGML_TYPE_Q8_0:
            GGML_ASSERT(ncols % QK8_0 == 0);
            launch = ggml_cuda::launch_mul_mat_vec_q8_0_q8_1;
            break;
        case GGML_TYPE_Q2_K:
            GGML_ASSERT(ncols % QK_K == 0);
            launch = ggml_cuda::launch_mul_mat_vec_q2_K_q8_1;
            break;
        case GGML_TYPE_Q3_K:
            GGML_ASSERT(ncols % QK_K == 0);
            launch = ggml_cuda::launch_mul_mat_vec_q3_K_q8_1;
            break;
        case GGML_TYPE_Q4_K:
            GGML_ASSERT(ncols % QK_K == 0);
            launch = ggml_cuda::launch_mul_mat_vec_q4_K_q8_1;
            break;
        case GGML_TYPE_Q5_K:
            GGML_ASSERT(ncols % QK_K == 0);
            launch = ggml_cuda::launch_mul_mat_vec_q5_K_q8_1;
            break;
        case GGML_TYPE_Q6_K:
            GGML_ASSERT(ncols % QK_K == 0);
            launch = ggml_cuda::launch_mul_mat_vec_q6_K_q8_1;
            break;
        // F16 ends up here as well: it has no integer kernel and belongs to the dequantizing host
        // below.
        default: GGML_ASSERT(false);
    }
    CUDA_CHECK(launch(config, src0_dd_i, src1_ddq_i, dst_dd_i, ncols, nrows));
}

// The float counterpart of ggml_cuda_op_mul_mat_vec_q: it reads the unconverted column from
// src1_ddf_i and leaves src1_ddq_i alone, so no q8_1 conversion has to come first. The slice
// pointers must again start at the first row to compute.
void ggml_cuda_op_dequantize_mul_mat_vec(const ggml_tensor* src0, const ggml_tensor* src1,
                                         ggml_tensor* dst, const char* src0_dd_i,
                                         const float* src1_ddf_i, const char* src1_ddq_i,
                                         float* dst_dd_i, int64_t row_low, int64_t row_high,
                                         int64_t src1_ncols, int64_t src1_padded_row_size,
                                         const cudaStream_t& stream) {
    (void)src1;
    (void)dst;
    (void)src1_ddq_i;
    (void)src1_ncols;
    (void)src1_padded_row_size;
    const int ncols = (int)src0->ne[0];
    const int nrows = (int)(row_high - row_low);
    // Unlike the integer host, the shape depends on the type, because Q2_K pairs its rows.
    const cuda_rt::launch_config config =
        ggml_cuda_dequantize_mul_mat_vec_config(src0->type, nrows, stream);

    // The column is a const float* here, so these launchers cannot share the pointer type of the
    // integer host.
    cudaError_t (*launch)(const cuda_rt::launch_config&, const void*, const float*, float*, int, int);
    switch (src0->type) {
        case GGML_TYPE_F16:
            // F16 and the formats up to Q8_0 are checked against GGML_CUDA_DMMV_X rather than a
            // block length of their own; the K formats below need whole blocks of QK_K values.
            GGML_ASSERT(ncols % GGML_CUDA_DMMV_X == 0);
            launch = ggml_cuda::launch_dequantize_mul_mat_vec_f16;
            break;
        case GGML_TYPE_Q4_0:
            GGML_ASSERT(ncols % GGML_CUDA_DMMV_X == 0);
            launch = ggml_cuda::launch_dequantize_mul_mat_vec_q4_0;
            break;
        case GGML_TYPE_Q4_1:
            GGML_ASSERT(ncols % GGML_CUDA_DMMV_X == 0);
            launch = ggml_cuda::launch_dequantize_mul_mat_vec_q4_1;
            break;
        case GGML_TYPE_Q5_0:
            GGML_ASSERT(ncols % GGML_CUDA_DMMV_X == 0);
            launch = ggml_cuda::launch_dequantize_mul_mat_vec_q5_0;
            break;
        case GGML_TYPE_Q5_1:
            GGML_ASSERT(ncols % GGML_CUDA_DMMV_X == 0);
            launch = ggml_cuda::launch_dequantize_mul_mat_vec_q5_1;
            break;
        case GGML_TYPE_Q8_0:
            GGML_ASSERT(ncols % GGML_CUDA_DMMV_X == 0);
            launch = ggml_cuda::launch_dequantize_mul_mat_vec_q8_0;
            break;
        case GGML_TYPE_Q2_K:
            GGML_ASSERT(ncols % QK_K == 0);
            launch = ggml_cuda::launch_dequantize_mul_mat_vec_q2_k;
            break;
        case GGML_TYPE_Q3_K:
            GGML_ASSERT(ncols % QK_K == 0);
            launch = ggml_cuda::launch_dequantize_mul_mat_vec_q3_k;
            break;
        case GGML_TYPE_Q4_K:
            GGML_ASSERT(ncols % QK_K == 0);
            launch = ggml_cuda::launch_dequantize_mul_mat_vec_q4_k;
            break;
        case GGML_TYPE_Q5_K:
            GGML_ASSERT(ncols % QK_K == 0);
            // This launcher takes no nrows and so does not fit the shared pointer type. It is
            // launched and checked on the spot, with the grid alone carrying the row count, and
            // the return skips the common launch below, for which no pointer was set.
            CUDA_CHECK(ggml_cuda::launch_dequantize_mul_mat_vec_q5_k(
                config, src0_dd_i, src1_ddf_i, dst_dd_i, ncols));
            return;
        case GGML_TYPE_Q6_K:
            GGML_ASSERT(ncols % QK_K == 0);
            launch = ggml_cuda::launch_dequantize_mul_mat_vec_q6_k;
            break;
        default: GGML_ASSERT(false);
    }
    // Reached by the formats that set a launcher. For Q2_K, nrows is what tells the kernel that an
    // odd slice's last warp has no row.
    CUDA_CHECK(launch(config, src0_dd_i, src1_ddf_i, dst_dd_i, ncols, nrows));
}
