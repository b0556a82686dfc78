// Matrix products on the GPU: which path computes a node, the driver over
// devices, column chunks and streams, the cuBLAS host with the type
// converters it uses, and the F16 single-column products.
#include "convert-kernels.h"
#include "cuda-impl.h"
#include "ggml/quant/blocks.h"
#include "mul-mat-f16-kernels.h"
#include "mul-mat-q.h"

#include <algorithm>
#include <climits>

namespace {

// The column chunk of a product split over several devices.
constexpr int64_t split_column_chunk = 128;
// Single-column products need rows of a multiple of this many values for
// the mat-vec kernels.
constexpr int64_t dmmv_x = 32;

} // namespace

// Minimum over the devices that are given rows, so that one older card sets the path for a whole
// split product. If no device has rows the result stays INT_MAX, which passes each "at least" test
// made on it in the path choice.
int ggml_cuda_min_compute_capability() {
    int min_compute_capability = INT_MAX;
    for (int id = 0; id < g_device_count; ++id) {
        if (ggml_cuda_device_has_rows(id)) {
            min_compute_capability = std::min(min_compute_capability, g_compute_capabilities[id]);
        }
    }
    return min_compute_capability;
}

// Chooses from types, shapes, strides and backends alone; no tensor data is read. The order of the
// tests is part of the logic: the two F16 single-column cases go first because they need strides
// the later paths do not ask about, and F32 leaves before the test for served types, so what
// remains after that is F16 or quantized.
ggml_cuda_mul_mat_path ggml_cuda_mul_mat_path_of(const ggml_tensor* src0, const ggml_tensor* src1,
                                                 const ggml_tensor* dst, int min_compute_capability,
                                                 bool mul_mat_q) {
    // A src0 split over devices fails this test. Both F16 single-column products assert that they
    // never get one, since they run on the main device only.
    const bool all_on_device = src0->backend == GGML_BACKEND_GPU &&
                               src1->backend == GGML_BACKEND_GPU && dst->backend == GGML_BACKEND_GPU;
    const bool one_column = src1->ne[1] == 1;
    const bool f16        = src0->type == GGML_TYPE_F16;
    // Tested before the noncontiguous case, which excludes a permuted src0.
    if (all_on_device && f16 && ggml_is_permuted(src0) && ggml_is_permuted(src1) && one_column) {
        return ggml_cuda_mul_mat_path::f16_permuted;
    }
    if (all_on_device && f16 && !ggml_is_contiguous(src0) && !ggml_is_permuted(src0) &&
        !ggml_is_transposed(src1) && one_column) {
        return ggml_cuda_mul_mat_path::f16_noncontiguous;
    }
    if (src0->type == GGML_TYPE_F32) return ggml_cuda_mul_mat_path::cublas;
    if (!ggml_cuda_serves_type(src0->type)) return ggml_cuda_mul_mat_path::none;
    // F32 has already returned, so anything that is not F16 is a quantized format here. F16 never
    // uses integer dots, whatever the device.
    const bool quantized = src0->type != GGML_TYPE_F16;
    const bool integer_dots = quantized && min_compute_capability >= ggml_cuda_cc_pascal;
    // A row of 4096 values passes (4096 % 32 == 0). A row of 4100 leaves 4 over and falls through:
    // with integer dots it then ends in the tiled kernels, since a single column is not a wide
    // batch, and otherwise in cuBLAS.
    if (one_column && src0->ne[0] % dmmv_x == 0) {
        return integer_dots ? ggml_cuda_mul_mat_path::quantized_vec
                            : ggml_cuda_mul_mat_path::dequantize_vec;
    }
    // Takes the F16 products that the mat-vec test let through and the quantized ones on devices
    // below Pascal.
    if (!integer_dots) return ggml_cuda_mul_mat_path::cublas;
    // from 7.0 wide batches go to cuBLAS unless the tiled kernels are forced
    if (min_compute_capability >= ggml_cuda_cc_volta && src1->ne[1] > 32 && !mul_mat_q) {
        return ggml_cuda_mul_mat_path::cublas;
    }
    return ggml_cuda_mul_mat_path::tiled;
}

// Rounds up to the next multiple of the padding P and keeps an exact multiple as it is. For ne10 =
// 2P + 3 the remainder is 3, so the result is 2P + 3 - 3 + P = 3P.
int64_t ggml_cuda_padded_row_size(int64_t ne10) {
    return ne10 % MATRIX_ROW_PADDING == 0 ? ne10
                                          : ne10 - ne10 % MATRIX_ROW_PADDING + MATRIX_ROW_PADDING;
}

// Half-open range [low, high) of src0 rows that a device computes. A src0 that is not split
// belongs wholly to the main device; the others get {0, 0}, and the driver reads equal bounds as
// "takes no part".
ggml_cuda_row_range ggml_cuda_mul_mat_rows(const ggml_tensor* src0, int id) {
    const int64_t ne01 = src0->ne[1];
    if (src0->backend == GGML_BACKEND_GPU_SPLIT) {
        return ggml_cuda_split_rows(ne01, ggml_cuda_row_rounding(src0->type), id, g_device_count,
                                    g_tensor_split);
    }
    if (id != g_main_device) return {0, 0};
    return {0, ne01};
}

// Returns the column stride and the number of streams in use. Without a real split one chunk
// covers all columns on one stream. With a split, ne11 = 300 gives (300 + 127) / 128 = 3 chunks,
// each on its own stream if there are that many. More chunks than GGML_CUDA_MAX_STREAMS share
// streams, so the second field counts streams, not chunks.
ggml_cuda_column_chunks ggml_cuda_column_chunks_of(bool split, int device_count, int64_t ne11) {
    if (!split || device_count <= 1) return {ne11, 1};
    const int64_t chunks = (ne11 + split_column_chunk - 1) / split_column_chunk;
    return {split_column_chunk, (int)std::min<int64_t>(chunks, GGML_CUDA_MAX_STREAMS)};
}

// ---------------------------------------------------------------------------
// Type converters

namespace {

// Launchers are template arguments, not run-time ones, so each instantiated converter is a plain
// function that fits the to_fp16_cuda_t and to_fp32_cuda_t pointers.
template <typename dst_t>
using convert_launcher = cudaError_t (*)(const cuda_rt::launch_config&, const void*, dst_t*, int);
// No value count here: the number of super-blocks reaches the kernel only as the grid size.
template <typename dst_t>
using convert_k_launcher = cudaError_t (*)(const cuda_rt::launch_config&, const void*, dst_t*);

// Two values a thread: 256 threads a block, ceil(k / 256) blocks.
template <typename dst_t, convert_launcher<dst_t> launch>
cudaError_t convert_row(const void* x, dst_t* y, int k, cudaStream_t stream) {
    // The block count rounds up so that a tail is not lost: k = 1000 gives (1000 + 255) / 256 = 4
    // blocks. The grid can therefore hold more threads than there are values, and k is passed on
    // to the kernel as well.
    const int threads = CUDA_DEQUANTIZE_BLOCK_SIZE;
    return launch({dim3((unsigned)((k + threads - 1) / threads)), dim3(threads), 0, stream}, x, y,
                  k);
}

// A thread block per super-block.
template <typename dst_t, convert_k_launcher<dst_t> launch, int threads>
cudaError_t convert_row_k(const void* x, dst_t* y, int k, cudaStream_t stream) {
    // The division drops any remainder, so k must be a multiple of QK_K; values past the last full
    // super-block would not be converted.
    return launch({dim3((unsigned)(k / QK_K)), dim3(threads), 0, stream}, x, y);
}

// The result of the half-precision product back to floats.
constexpr to_fp32_cuda_t convert_fp16_to_fp32_cuda =
    convert_row<float, ggml_cuda::launch_convert_fp16_to_fp32>;

// Q4_K has a thread count of its own; the other K formats share one. The count given here becomes
// the block size of the launch.
constexpr int k_threads    = CUDA_DEQUANTIZE_K_THREADS;
constexpr int q4_K_threads = CUDA_DEQUANTIZE_Q4_K_THREADS;

} // namespace

// The type name is pasted into the launcher's name, so a new format needs launchers named
// launch_dequantize_<type>_f16 and launch_dequantize_<type>_f32 before it can be added to the two
// switches below.
#define TO_HALF(type)  convert_row<ggml_fp16_t, ggml_cuda::launch_dequantize_##type##_f16>
#define TO_FLOAT(type) convert_row<float, ggml_cuda::launch_dequantize_##type##_f32>
#define TO_HALF_K(type, threads) \
    convert_row_k<ggml_fp16_t, ggml_cuda::launch_dequantize_##type##_f16, threads>
#define TO_FLOAT_K(type, threads) \
    convert_row_k<float, ggml_cuda::launch_dequantize_##type##_f32, threads>

// Gives nullptr for a type without a converter, and F16 itself is one of these: callers test for
// F16 first and use such data in place. The F32 entry is what converts src1 for the half-precision
// product.
to_fp16_cuda_t ggml_get_to_fp16_cuda(enum ggml_type type) {
    switch (type) {
        case GGML_TYPE_F32: return convert_row<ggml_fp16_t, ggml_cuda::launch_convert_fp32_to_fp16>;
        case GGML_TYPE_Q4_0: return TO_HALF(q4_0);
        case GGML_TYPE_Q4_1: return TO_HALF(q4_1);
        case GGML_TYPE_Q5_0: return TO_HALF(q5_0);
        case GGML_TYPE_Q5_1: return TO_HALF(q5_1);
        case GGML_TYPE_Q8_0: return TO_HALF(q8_0);
        case GGML_TYPE_Q2_K: return TO_HALF_K(q2_K, k_threads);
        case GGML_TYPE_Q3_K: return TO_HALF_K(q3_K, k_threads);
        case GGML_TYPE_Q4_K: return TO_HALF_K(q4_K, q4_K_threads);
        case GGML_TYPE_Q5_K: return TO_HALF_K(q5_K, k_threads);
        case GGML_TYPE_Q6_K: return TO_HALF_K(q6_K, k_threads);
        default: return nullptr;
    }
}

// Counterpart for floats, where F32 is the type without an entry and must be handled by the
// caller.
to_fp32_cuda_t ggml_get_to_fp32_cuda(enum ggml_type type) {
    switch (type) {
        case GGML_TYPE_F16: return convert_fp16_to_fp32_cuda;
        case GGML_TYPE_Q4_0: return TO_FLOAT(q4_0);
        case GGML_TYPE_Q4_1: return TO_FLOAT(q4_1);
        case GGML_TYPE_Q5_0: return TO_FLOAT(q5_0);
        case GGML_TYPE_Q5_1: return TO_FLOAT(q5_1);
        case GGML_TYPE_Q8_0: return TO_FLOAT(q8_0);
        case GGML_TYPE_Q2_K: return TO_FLOAT_K(q2_K, k_threads);
        case GGML_TYPE_Q3_K: return TO_FLOAT_K(q3_K, k_threads);
        case GGML_TYPE_Q4_K: return TO_FLOAT_K(q4_K, q4_K_threads);
        case GGML_TYPE_Q5_K: return TO_FLOAT_K(q5_K, k_threads);
        case GGML_TYPE_Q6_K: return TO_FLOAT_K(q6_K, k_threads);
        default: return nullptr;
    }
}

#undef TO_HALF
#undef TO_FLOAT
#undef TO_HALF_K
#undef TO_FLOAT_K

namespace {

// A buffer of a device's pool, for one call.
struct device_buffer {
    // These three describe one allocation together: the pool fills in size when it hands out the
    // memory, and the same size and device must go back with the pointer.
    void*  ptr  = nullptr;
    size_t size = 0;
    int    device = 0;

    // Remembers the device for give_back. A second take before a give_back would lose the first
    // pointer. There is no destructor, so each buffer taken has to be given back explicitly.
    void* take(size_t bytes, int id, cudaStream_t stream) {
        device = id;
        ptr    = ggml_cuda_pool_malloc(bytes, &size, id, stream);
        return ptr;
    }
    // Does nothing for a buffer that was never taken, so callers can give back all their buffers
    // without tracking which ones a case needed.
    void give_back(cudaStream_t stream) {
        if (ptr != nullptr) ggml_cuda_pool_free(ptr, size, device, stream);
        ptr = nullptr;
    }
};

} // namespace

// ---------------------------------------------------------------------------
// The cuBLAS host

void ggml_cuda_op_mul_mat_cublas(const ggml_tensor* src0, const ggml_tensor* src1, ggml_tensor* dst,
                                 const char* src0_dd_i, const float* src1_ddf_i,
                                 const char* src1_ddq_i, float* dst_dd_i, int64_t row_low,
                                 int64_t row_high, int64_t src1_ncols,
                                 int64_t src1_padded_row_size, const cudaStream_t& stream) {
    (void)src1_ddq_i;
    (void)src1_padded_row_size;
    // All three pointers are already offset to the plane and column chunk of this call and refer
    // to memory of the current device. src1 is read as floats here, never in its q8_1 form.
    GGML_ASSERT(src0_dd_i != nullptr);
    GGML_ASSERT(src1_ddf_i != nullptr);
    GGML_ASSERT(dst_dd_i != nullptr);

    const int64_t ne00     = src0->ne[0];
    const int64_t ne10     = src1->ne[0];
    const int64_t row_diff = row_high - row_low;
    const int     id       = ggml_cuda_get_device();
    // Distance between result columns in values. It depends on the device because the driver
    // passes the main device a pointer into the full dst, but another device a buffer only
    // row_diff rows high.
    const int64_t ldc      = ggml_cuda_dst_rows(dst, id, row_diff);
    const cublasHandle_t handle = g_cublas_handles[id];

    // The half-precision route needs all rows of src0 on this device. The result then has no gaps
    // between its columns, and the flat conversion of n_result values at the end fills dst
    // correctly. A device with only a part of the rows takes the float route below.
    if (g_compute_capabilities[id] >= ggml_cuda_cc_volta && src0->type != GGML_TYPE_F32 &&
        ggml_is_contiguous(src0) && row_diff == src0->ne[1]) {
        device_buffer src0_buf, src1_buf, dst_buf;
        const ggml_fp16_t* src0_h = (const ggml_fp16_t*)src0_dd_i;
        if (src0->type != GGML_TYPE_F16) {
            const to_fp16_cuda_t to_fp16_cuda = ggml_get_to_fp16_cuda(src0->type);
            GGML_ASSERT(to_fp16_cuda != nullptr);
            // The converters take an int, so although the product is computed in 64 bits it has to
            // fit one. The same holds for the other counts passed to them below.
            const int64_t k = row_diff * ne00;
            auto* buf = (ggml_fp16_t*)src0_buf.take(k * sizeof(ggml_fp16_t), id, stream);
            CUDA_CHECK(to_fp16_cuda(src0_dd_i, buf, (int)k, stream));
            src0_h = buf;
        }
        const ggml_fp16_t* src1_h = (const ggml_fp16_t*)src1_ddf_i;
        // Only the columns of this chunk are converted, into a buffer that lives for this call.
        if (src1->type != GGML_TYPE_F16) {
            const to_fp16_cuda_t to_fp16_cuda = ggml_get_to_fp16_cuda(src1->type);
            GGML_ASSERT(to_fp16_cuda != nullptr);
            const int64_t k = src1_ncols * ne10;
            auto* buf = (ggml_fp16_t*)src1_buf.take(k * sizeof(ggml_fp16_t), id, stream);
            CUDA_CHECK(to_fp16_cuda(src1_ddf_i, buf, (int)k, stream));
            src1_h = buf;
        }
        const int64_t n_result = row_diff * src1_ncols;
        // The product is written in halves first, because dst holds floats and cannot receive them
        // directly.
        auto* result = (ggml_fp16_t*)dst_buf.take(n_result * sizeof(ggml_fp16_t), id, stream);

        // cuBLAS reads the two scalars in the compute type, which is half precision for this call;
        // pointers to floats would be misread.
        const ggml_fp16_t alpha = ggml_fp32_to_fp16(1.0f);
        const ggml_fp16_t beta  = ggml_fp32_to_fp16(0.0f);
        // The handle belongs to the device and is shared by all its streams, so the stream must be
        // set before each product. Otherwise the product would be queued on whichever stream used
        // the handle last.
        CUBLAS_CHECK(cuda_rt::blas_set_stream(handle, stream));
        // cuBLAS is column-major, so a ggml row of ne00 values is one of its columns. With src0
        // transposed the shapes are (row_diff x ne10) * (ne10 x src1_ncols): 100 rows of 4096
        // values times 8 columns of 4096 gives 100 x 8.
        CUBLAS_CHECK(cuda_rt::blas_gemm_ex(
            handle, CUBLAS_OP_T, CUBLAS_OP_N, (int)row_diff, (int)src1_ncols, (int)ne10, &alpha,
            src0_h, CUDA_R_16F, (int)ne00, src1_h, CUDA_R_16F, (int)ne10, &beta, result,
            CUDA_R_16F, (int)ldc, CUBLAS_COMPUTE_16F, CUBLAS_GEMM_DEFAULT_TENSOR_OP));
        CUDA_CHECK(convert_fp16_to_fp32_cuda(result, dst_dd_i, (int)n_result, stream));
        // The GPU work may still be queued at this point, which is why the stream that uses the
        // memory is passed along with each buffer.
        dst_buf.give_back(stream);
        src0_buf.give_back(stream);
        src1_buf.give_back(stream);
        return;
    }

    device_buffer src0_buf;
    const float*  src0_f = (const float*)src0_dd_i;
    // An F32 src0 is used in place; src0_buf then stays empty and giving it back has no effect.
    if (src0->type != GGML_TYPE_F32) {
        const to_fp32_cuda_t to_fp32_cuda = ggml_get_to_fp32_cuda(src0->type);
        GGML_ASSERT(to_fp32_cuda != nullptr);
        const int64_t k   = row_diff * ne00;
        auto*         buf = (float*)src0_buf.take(k * sizeof(float), id, stream);
        CUDA_CHECK(to_fp32_cuda(src0_dd_i, buf, (int)k, stream));
        src0_f = buf;
    }
    const float alpha = 1.0f;
    const float beta  = 0.0f;
    CUBLAS_CHECK(cuda_rt::blas_set_stream(handle, stream));
    // Same layout as the half-precision call, but written straight into dst with ldc as column
    // distance, so it also works where this device's rows are a band within a taller dst.
    CUBLAS_CHECK(cuda_rt::blas_sgemm(handle, CUBLAS_OP_T, CUBLAS_OP_N, (int)row_diff,
                                     (int)src1_ncols, (int)ne10, &alpha, src0_f, (int)ne00,
                                     src1_ddf_i, (int)ne10, &beta, dst_dd_i, (int)ldc));
    src0_buf.give_back(stream);
}

// ---------------------------------------------------------------------------
// The driver

void ggml_cuda_op_mul_mat(const ggml_tensor* src0, const ggml_tensor* src1, ggml_tensor* dst,
                          ggml_cuda_op_mul_mat_t op, bool convert_src1_to_q8_1) {
    // Works in stages: give each device its row range and buffers, let the main device's
    // preparation finish, queue the column chunks on each device's streams, then join the streams
    // and return the buffers.
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1];

    GGML_ASSERT(ne03 == ne13);
    ggml_cuda_set_peer_access((int)ne11);
    GGML_ASSERT(dst->backend != GGML_BACKEND_GPU_SPLIT);
    GGML_ASSERT(src1->backend != GGML_BACKEND_GPU_SPLIT);
    // src0 planes may be repeated over src1: with ne02 = 2 and ne12 = 8, r2 is 4, so src1 planes 0
    // to 3 use src0 plane 0 and planes 4 to 7 use plane 1.
    GGML_ASSERT(ne12 >= ne02 && ne12 % ne02 == 0);
    const int64_t r2 = ne12 / ne02;

    const bool src0_on_device = ggml_cuda_on_device(src0);
    const bool split          = src0->backend == GGML_BACKEND_GPU_SPLIT;
    // Together with ne03 == ne13 these three asserts leave a split product a single plane, so the
    // plane loop below runs once per chunk and each chunk records its event once.
    GGML_ASSERT(!(split && ne02 > 1));
    GGML_ASSERT(!(split && ne03 > 1));
    GGML_ASSERT(!(split && ne02 < ne12));

    const bool    src0_is_contiguous   = ggml_is_contiguous(src0);
    const bool    src1_is_contiguous   = ggml_is_contiguous(src1);
    const int64_t src1_padded_row_size = ggml_cuda_padded_row_size(ne10);
    const int64_t nrows1               = ggml_nrows(src1);
    const size_t  q8_1_row_bytes       = ggml_cuda_q8_1_row_bytes(src1_padded_row_size);
    // Multiplied before dividing, because a block format can take a fraction of a byte per value.
    const size_t  src0_row_bytes   = (size_t)ne00 * ggml_type_size(src0->type) /
                                   ggml_blck_size(src0->type);
    const size_t  src0_plane_bytes = (size_t)ne01 * src0_row_bytes;

    // Needed only for the events of a split product. It is null otherwise, and each use below is
    // guarded by split, spread or waits.
    ggml_tensor_extra_gpu* src0_extra =
        split ? static_cast<ggml_tensor_extra_gpu*>(src0->extra) : nullptr;
    const ggml_tensor_extra_gpu* src1_extra =
        src1->backend == GGML_BACKEND_GPU ? static_cast<ggml_tensor_extra_gpu*>(src1->extra)
                                          : nullptr;
    const ggml_tensor_extra_gpu* dst_extra =
        dst->backend == GGML_BACKEND_GPU ? static_cast<ggml_tensor_extra_gpu*>(dst->extra)
                                         : nullptr;

    // What one device keeps across the stages. A data pointer refers either to the tensor's own
    // memory on that device or to the buffer of the same purpose; an untaken buffer is what marks
    // the first case when the buffers go back.
    struct device_share {
        ggml_cuda_row_range rows{0, 0};
        bool                part = false;
        char*               src0_dd = nullptr;
        float*              src1_ddf = nullptr;
        char*               src1_ddq = nullptr;
        float*              dst_dd = nullptr;
        bool                prepares_src1 = false; // the others copy its q8_1 src1
        device_buffer       src0_buf, src1_buf, q8_1_buf, dst_buf;
    };
    device_share shares[GGML_CUDA_MAX_DEVICES];

    for (int id = 0; id < g_device_count; ++id) {
        device_share& s = shares[id];
        s.rows          = ggml_cuda_mul_mat_rows(src0, id);
        s.part          = s.rows.low != s.rows.high;

        const bool src1_on_device = src1_extra != nullptr && id == g_main_device;
        const bool dst_on_device  = dst_extra != nullptr && id == g_main_device;
        // a src1 in place is converted on the main device, whether it holds
        // rows or not
        s.prepares_src1 = convert_src1_to_q8_1 && src1_on_device && src1_is_contiguous;
        if (!s.part && !s.prepares_src1) continue;
        CUDA_CHECK(ggml_cuda_set_device(id));
        const cudaStream_t stream = g_cuda_streams[id][0];

        if (!s.part) {
            // no rows: only the q8_1 src1 the others copy
        } else if (src0_on_device && src0_is_contiguous) {
            // src0 is already on this device without gaps and is read in place, so nothing is
            // staged for it later.
            s.src0_dd = (char*)static_cast<ggml_tensor_extra_gpu*>(src0->extra)->data_device[id];
        } else {
            // the q8_1 kernels read the last row padded, as an upload leaves it:
            // zeros after the last staged row
            const size_t staged  = (size_t)(ne02 * ne03 - 1) * src0_plane_bytes +
                                  (size_t)(s.rows.high - s.rows.low) * src0_row_bytes;
            // Only the products on a q8_1 src1 ask for padding; the float paths get none.
            const size_t padding = convert_src1_to_q8_1 ? ggml_cuda_row_padding(src0->type, ne00) : 0;
            // The larger of the two sizes is taken because a src0 with gaps or reordered strides
            // need not span the same number of bytes as its packed copy.
            s.src0_dd = (char*)s.src0_buf.take(std::max(ggml_nbytes(src0), staged) + padding, id, stream);
            if (padding > 0) CUDA_CHECK(cuda_rt::memset_async(s.src0_dd + staged, 0, padding, stream));
        }
        // A buffer is sized for the whole of src1 even if the device fills it chunk by chunk, so
        // the same column offset is valid on all devices.
        s.src1_ddf = src1_on_device && src1_is_contiguous
                         ? (float*)src1_extra->data_device[id]
                         : (float*)s.src1_buf.take(ggml_nbytes(src1), id, stream);
        if (convert_src1_to_q8_1) {
            s.src1_ddq = (char*)s.q8_1_buf.take(nrows1 * q8_1_row_bytes, id, stream);
            // a src1 in place is converted whole, once; the other devices
            // copy their chunks of it
            if (s.prepares_src1) {
                CUDA_CHECK(quantize_row_q8_1_cuda(s.src1_ddf, s.src1_ddq, (int)ne10, (int)nrows1,
                                                  (int)src1_padded_row_size, stream));
            }
        }
        // A main device that only converts src1 stops here: it computes no rows and needs no room
        // for a result.
        if (!s.part) continue;
        if (dst_on_device) {
            s.dst_dd = (float*)dst_extra->data_device[id];
        } else {
            // A split device stores only its own rows: 40 rows by 8 columns take 40 * 8 * 4 = 1280
            // bytes. Without a split the buffer covers all planes of dst.
            const size_t bytes = split ? (size_t)(s.rows.high - s.rows.low) * ne1 * sizeof(float)
                                       : ggml_nbytes(dst);
            s.dst_dd = (float*)s.dst_buf.take(bytes, id, stream);
        }
    }

    // the other devices read what the main device prepared only after it
    const bool  spread      = split && g_device_count > 1;
    // This slot keeps marking the end of the preparation for the whole call, because the chunk
    // loop does not record an event for stream 0 of the main device.
    cudaEvent_t input_event = spread ? src0_extra->events[g_main_device][0] : nullptr;
    if (spread) {
        CUDA_CHECK(ggml_cuda_set_device(g_main_device));
        // a main device without rows has no events: its work so far is
        // waited for here instead
        if (input_event != nullptr) {
            CUDA_CHECK(cuda_rt::event_record(input_event, g_cuda_streams[g_main_device][0]));
        } else {
            // Blocks the host until the preparation is done, so the streams below need no event to
            // wait for.
            CUDA_CHECK(cuda_rt::stream_synchronize(g_cuda_streams[g_main_device][0]));
        }
        // the buffers were taken on each device's stream 0: its other
        // streams start after them
        for (int id = 0; id < g_device_count; ++id) {
            if (id == g_main_device || !shares[id].part) continue;
            CUDA_CHECK(ggml_cuda_set_device(id));
            CUDA_CHECK(cuda_rt::event_record(src0_extra->events[id][0], g_cuda_streams[id][0]));
        }
    }

    const ggml_cuda_column_chunks chunks = ggml_cuda_column_chunks_of(split, g_device_count, ne11);
    for (int64_t src1_col_0 = 0; src1_col_0 < ne11; src1_col_0 += chunks.stride) {
        // Chunks go round the streams in turn. Several chunks on one stream run in order, so the
        // last event recorded in that stream's slot covers all of them.
        const int     is         = split ? (int)((src1_col_0 / chunks.stride) % GGML_CUDA_MAX_STREAMS) : 0;
        // The last chunk takes what is left: 300 columns are cut into 128, 128 and 44.
        const int64_t src1_ncols = std::min(chunks.stride, ne11 - src1_col_0);

        for (int id = 0; id < g_device_count; ++id) {
            device_share& s = shares[id];
            if (!s.part) continue;
            const bool    src1_on_device = src1_extra != nullptr && id == g_main_device;
            const bool    dst_on_device  = dst_extra != nullptr && id == g_main_device;
            const int64_t row_diff       = s.rows.high - s.rows.low;
            // Stream 0 of the main device did the preparation itself and is ordered after it
            // already; each other stream of a split product has to wait.
            const bool    waits          = split && (id != g_main_device || is != 0);

            CUDA_CHECK(ggml_cuda_set_device(id));
            const cudaStream_t stream = g_cuda_streams[id][is];
            if (waits && input_event != nullptr) {
                CUDA_CHECK(cuda_rt::stream_wait_event(stream, input_event, 0));
            }
            if (waits && id != g_main_device && is != 0) {
                // Makes the device's own stream 0 pass the point where the buffers were taken
                // before this stream touches them.
                CUDA_CHECK(cuda_rt::stream_wait_event(stream, src0_extra->events[id][0], 0));
            }

            // One counter runs over both outer dimensions. Copies in device memory are packed, so
            // col is simply the number of src1 rows before this chunk.
            for (int64_t i0 = 0; i0 < ne12 * ne13; ++i0) {
                const int64_t i03 = i0 / ne12;
                const int64_t i02 = i0 % ne12;
                const int64_t col = i0 * ne11 + src1_col_0;

                // i0 / r2 is the src0 plane counted over both outer dimensions. With ne02 = 2,
                // ne12 = 8 and r2 = 4, i0 = 13 is i03 = 1, i02 = 5, and 13 / 4 = 3 equals 1 * 2 +
                // 5 / 4.
                char*  src0_dd_i  = s.src0_dd + (i0 / r2) * src0_plane_bytes;
                float* src1_ddf_i = s.src1_ddf + col * ne10;
                char*  src1_ddq_i = convert_src1_to_q8_1 ? s.src1_ddq + col * q8_1_row_bytes : nullptr;
                // Columns are ne0 values apart in the tensor itself but only row_diff apart in a
                // device's own buffer.
                float* dst_dd_i   = s.dst_dd + (i0 * ne1 + src1_col_0) * (dst_on_device ? ne0 : row_diff);
                // the main device's dst holds all rows
                if (dst->backend == GGML_BACKEND_GPU && id == g_main_device) dst_dd_i += s.rows.low;

                if (src1->backend == GGML_BACKEND_GPU && src1_is_contiguous) {
                    // The main device reads src1 in place; the others fetch only the columns of
                    // this chunk.
                    if (id != g_main_device) {
                        if (convert_src1_to_q8_1) {
                            // Copies the main device's finished conversion instead of repeating
                            // it. The wait at the start of the chunk, or the host's wait before
                            // the loop, guarantees that it is complete.
                            const char* from = shares[g_main_device].src1_ddq + col * q8_1_row_bytes;
                            CUDA_CHECK(cuda_rt::memcpy_async(src1_ddq_i, from, src1_ncols * q8_1_row_bytes,
                                                             cudaMemcpyDeviceToDevice, stream));
                        } else {
                            const float* from =
                                (const float*)src1_extra->data_device[g_main_device] + col * ne10;
                            CUDA_CHECK(cuda_rt::memcpy_async(src1_ddf_i, from,
                                                             src1_ncols * ne10 * sizeof(float),
                                                             cudaMemcpyDeviceToDevice, stream));
                        }
                    }
                } else if (src1->backend == GGML_BACKEND_CPU ||
                           (src1_on_device && !src1_is_contiguous)) {
                    // Packs this chunk into the float buffer, which removes any gaps, so the
                    // kernels can assume dense rows.
                    CUDA_CHECK(ggml_cuda_cpy_tensor_2d(src1_ddf_i, src1, i03, i02, src1_col_0,
                                                       src1_col_0 + src1_ncols, stream));
                } else {
                    // A src1 on the GPU with gaps can be read by the main device only; any other
                    // device that computes rows stops here.
                    GGML_ASSERT(false);
                }

                if (convert_src1_to_q8_1 &&
                    (src1->backend == GGML_BACKEND_CPU || !src1_is_contiguous)) {
                    // Covers exactly the cases where src1 was not converted whole beforehand. It
                    // must follow the copy above, since it reads the floats that copy delivers.
                    CUDA_CHECK(quantize_row_q8_1_cuda(src1_ddf_i, src1_ddq_i, (int)ne10,
                                                      (int)src1_ncols, (int)src1_padded_row_size,
                                                      stream));
                }

                // src0 is staged during the first chunk only, and once per src0 plane: with r2 = 4
                // at i02 = 0 and 4. Later chunks and repeated planes find it in place.
                if (src1_col_0 == 0 && !(src0_on_device && src0_is_contiguous) && i02 % r2 == 0) {
                    CUDA_CHECK(ggml_cuda_cpy_tensor_2d(src0_dd_i, src0, i03, i02 / r2, s.rows.low,
                                                       s.rows.high, stream));
                }

                op(src0, src1, dst, src0_dd_i, src1_ddf_i, src1_ddq_i, dst_dd_i, s.rows.low,
                   s.rows.high, src1_ncols, src1_padded_row_size, stream);
                // The op returns nothing, so a failed launch inside it is picked up here.
                CUDA_CHECK(cuda_rt::get_last_error());

                if (!dst_on_device) {
                    char*          target;
                    cudaMemcpyKind kind;
                    if (dst->backend == GGML_BACKEND_CPU) {
                        target = (char*)dst->data;
                        kind   = cudaMemcpyDeviceToHost;
                    } else if (dst->backend == GGML_BACKEND_GPU) {
                        target = (char*)dst_extra->data_device[g_main_device];
                        kind   = cudaMemcpyDeviceToDevice;
                    } else {
                        GGML_ASSERT(false);
                    }
                    char* plane = target + i02 * dst->nb[2] + i03 * dst->nb[3];
                    // The offsets below count columns in steps of ne0 floats, which is right only
                    // if dst has no gaps between its rows.
                    GGML_ASSERT(dst->nb[1] == ne0 * sizeof(float));
                    if (split) {
                        // Puts this device's band of rows into each full column. For rows 40 to
                        // 100 of ne0 = 100 and a chunk starting at column 128, the copy starts at
                        // (128 * 100 + 40) * 4 = 51360 bytes and writes 240 bytes every 400.
                        CUDA_CHECK(cuda_rt::memcpy_2d_async(
                            plane + (src1_col_0 * ne0 + s.rows.low) * sizeof(float),
                            ne0 * sizeof(float), dst_dd_i, row_diff * sizeof(float),
                            row_diff * sizeof(float), src1_ncols, kind, stream));
                    } else {
                        // Without a split the buffer holds complete columns, so one linear copy is
                        // enough.
                        CUDA_CHECK(cuda_rt::memcpy_async(plane + src1_col_0 * ne0 * sizeof(float),
                                                         dst_dd_i, src1_ncols * ne0 * sizeof(float),
                                                         kind, stream));
                    }
                }

                // Recorded after the copy out, so whoever waits for the event sees the result in
                // dst and not just the finished product.
                if (waits) CUDA_CHECK(cuda_rt::event_record(src0_extra->events[id][is], stream));
            }
        }
    }

    // later work on the main stream sees all of dst; only devices that took
    // part recorded events
    if (spread) {
        CUDA_CHECK(ggml_cuda_set_device(g_main_device));
        for (int id = 0; id < g_device_count; ++id) {
            if (!shares[id].part) continue;
            // There are at least as many chunks as streams counted here, so each of these slots
            // was recorded during this call.
            for (int is = 0; is < chunks.streams; ++is) {
                // the main device's stream 0 is the main stream itself
                if (id == g_main_device && is == 0) continue;
                CUDA_CHECK(cuda_rt::stream_wait_event(g_cuda_streams[g_main_device][0],
                                                      src0_extra->events[id][is], 0));
            }
        }
    }

    // The caller reads a host dst right after returning, and the copies are asynchronous. Waiting
    // for the main device is enough: its stream 0 has just been made to wait for the other
    // devices.
    if (dst->backend == GGML_BACKEND_CPU) {
        CUDA_CHECK(ggml_cuda_set_device(g_main_device));
        CUDA_CHECK(cuda_rt::device_synchronize());
    }

    for (int id = 0; id < g_device_count; ++id) {
        device_share& s = shares[id];
        // Includes a main device that only converted src1. Its q8_1 buffer can go back on stream 0
        // because that stream already waits for the devices that copied from it.
        if (!s.part && !s.prepares_src1) continue;
        CUDA_CHECK(ggml_cuda_set_device(id));
        const cudaStream_t stream = g_cuda_streams[id][0];
        // the buffers go back on stream 0 once the device's other streams
        // are done with them
        if (spread && id != g_main_device) {
            // The main device is left out here since its stream 0 was joined with its other
            // streams above.
            for (int is = 1; is < chunks.streams; ++is) {
                CUDA_CHECK(cuda_rt::stream_wait_event(stream, src0_extra->events[id][is], 0));
            }
        }
        s.src0_buf.give_back(stream);
        s.src1_buf.give_back(stream);
        s.q8_1_buf.give_back(stream);
        s.dst_buf.give_back(stream);
    }
}

// ---------------------------------------------------------------------------
// The product of a node

namespace {

// One block of 32 threads per result row, one grid layer per src1 plane. Rows beyond the y limit
// fold into x: one row more than CUDA_MUL_MAT_F16_MAX_GRID_Y gives 2 folds. The grid can then have
// more cells than rows, so the launchers are also given ne01. ne01 must be above zero, as it ends
// up as a divisor.
cuda_rt::launch_config f16_vec_config(int64_t ne01, int64_t ne12, cudaStream_t stream) {
    const int64_t rows_y = std::min<int64_t>(ne01, CUDA_MUL_MAT_F16_MAX_GRID_Y);
    const int64_t folds  = (ne01 + rows_y - 1) / rows_y;
    return {dim3((unsigned)folds, (unsigned)rows_y, (unsigned)ne12), dim3(32, 1, 1), 0, stream};
}

// Runs on the main device directly, without the driver, since all three tensors lie there.
void mul_mat_f16_permuted(const ggml_tensor* src0, const ggml_tensor* src1, ggml_tensor* dst) {
    GGML_ASSERT(ggml_is_permuted(src0) && ggml_is_permuted(src1));
    GGML_ASSERT(src0->backend != GGML_BACKEND_GPU_SPLIT);
    // With src0 permuted, these orderings leave only nb[1] > nb[2], that is dimensions 1 and 2
    // swapped. The kernel receives extents but no strides, so any other permutation would be read
    // wrongly.
    GGML_ASSERT(src0->nb[0] <= src0->nb[1] && src0->nb[2] <= src0->nb[3]);
    GGML_ASSERT(src1->nb[0] <= src1->nb[1] && src1->nb[2] <= src1->nb[3]);
    GGML_ASSERT(src0->type == GGML_TYPE_F16);
    GGML_ASSERT(src1->type == GGML_TYPE_F32);

    CUDA_CHECK(ggml_cuda_set_device(g_main_device));
    const cudaStream_t stream = g_cuda_streams[g_main_device][0];
    ggml_cuda_ignore_error(ggml_cuda::launch_mul_mat_p021_f16_f32(
        f16_vec_config(src0->ne[1], src1->ne[2], stream),
        (const ggml_fp16_t*)ggml_cuda_main_data(src0), (const float*)ggml_cuda_main_data(src1),
        (float*)ggml_cuda_main_data(dst), (int)src0->ne[0], (int)src0->ne[1], (int)src0->ne[2],
        (int)src1->ne[2]));
}

// Handles a src0 with gaps between rows or planes, so unlike the permuted product it passes
// strides to the kernel.
void mul_mat_f16_noncontiguous(const ggml_tensor* src0, const ggml_tensor* src1, ggml_tensor* dst) {
    GGML_ASSERT(!ggml_is_transposed(src0));
    GGML_ASSERT(!ggml_is_transposed(src1));
    GGML_ASSERT(!ggml_is_permuted(src0));
    GGML_ASSERT(src0->backend != GGML_BACKEND_GPU_SPLIT);
    GGML_ASSERT(src0->type == GGML_TYPE_F16);
    GGML_ASSERT(src1->type == GGML_TYPE_F32);

    CUDA_CHECK(ggml_cuda_set_device(g_main_device));
    const cudaStream_t stream = g_cuda_streams[g_main_device][0];
    // Strides go from bytes to F16 values by halving: nb[1] = 8192 is 4096 values. The last
    // argument is how many src1 planes share one src0 plane, as r2 in the driver.
    ggml_cuda_ignore_error(ggml_cuda::launch_mul_mat_vec_nc_f16_f32(
        f16_vec_config(src0->ne[1], src1->ne[2], stream),
        (const ggml_fp16_t*)ggml_cuda_main_data(src0), (const float*)ggml_cuda_main_data(src1),
        (float*)ggml_cuda_main_data(dst), (int)src0->ne[0], (int)src0->ne[1],
        (int)(src0->nb[1] / 2), (int)(src0->nb[2] / 2), (int)(src1->ne[2] / src0->ne[2])));
}

} // namespace

// Entry point for a matrix product node. The last argument to the driver must match the op: the
// integer kernels read src1 as q8_1, while the dequantizing mat-vec and cuBLAS read it as floats.
void ggml_cuda_mul_mat(const ggml_tensor* src0, const ggml_tensor* src1, ggml_tensor* dst) {
    const ggml_cuda_mul_mat_path path = ggml_cuda_mul_mat_path_of(
        src0, src1, dst, ggml_cuda_min_compute_capability(), g_mul_mat_q);
    switch (path) {
        case ggml_cuda_mul_mat_path::f16_permuted: mul_mat_f16_permuted(src0, src1, dst); return;
        case ggml_cuda_mul_mat_path::f16_noncontiguous:
            mul_mat_f16_noncontiguous(src0, src1, dst);
            return;
        case ggml_cuda_mul_mat_path::quantized_vec:
            ggml_cuda_op_mul_mat(src0, src1, dst, ggml_cuda_op_mul_mat_vec_q, true);
            return;
        case ggml_cuda_mul_mat_path::dequantize_vec:
            ggml_cuda_op_mul_mat(src0, src1, dst, ggml_cuda_op_dequantize_mul_mat_vec, false);
            return;
        case ggml_cuda_mul_mat_path::tiled:
            // every quantized format the backend serves has tiles
            ggml_cuda_op_mul_mat(src0, src1, dst, ggml_cuda_op_mul_mat_q, true);
            return;
        case ggml_cuda_mul_mat_path::cublas:
            ggml_cuda_op_mul_mat(src0, src1, dst, ggml_cuda_op_mul_mat_cublas, false);
            return;
        // A src0 type the backend does not serve is a caller's error and stops here.
        case ggml_cuda_mul_mat_path::none: GGML_ASSERT(false);
    }
}
