// What the CUDA units of the backend share: the device tables, the failure
// reports, device switching and peer access, the device buffers (buffer
// pools, stream-ordered pools, the scratch buffer), the device records of
// tensors and the operation driver. The runtime is reached only through
// cuda_rt (runtime.h).
#pragma once

#include "runtime.h"
#include "settings.h"

#include <cstddef>
#include <cstdint>

#define GGML_CUDA_MAX_STREAMS 8
#define MAX_CUDA_BUFFERS      256

// Capabilities the kernels choose by: the q8_1 integer dots from 6.1 (also
// the tiled kernels' smaller tiles), the larger tiles from 7.0.
constexpr int ggml_cuda_cc_pascal = 610;
constexpr int ggml_cuda_cc_volta  = 700;

// ---------------------------------------------------------------------------
// Device tables, one slot per usable device (compute capability 7.5 and
// above, in the runtime's order); set by ggml_init_cublas and never released.

extern bool           g_cuda_ready;
// Per slot: 100 × major + 10 × minor (7.5 is 750).
extern int            g_compute_capabilities[GGML_CUDA_MAX_DEVICES];
// Per slot: the runtime's number of the device (they differ when a device
// below 7.5 is left out).
extern int            g_cuda_device_ids[GGML_CUDA_MAX_DEVICES];
// Per slot: eight non-blocking streams; stream 0 takes all single-device work.
extern cudaStream_t   g_cuda_streams[GGML_CUDA_MAX_DEVICES][GGML_CUDA_MAX_STREAMS];
extern cublasHandle_t g_cublas_handles[GGML_CUDA_MAX_DEVICES];
// Per slot: the default memory pool, or null when the device has none.
extern cudaMemPool_t  g_cuda_mem_pools[GGML_CUDA_MAX_DEVICES];
extern bool           g_peer_access_on;

// ---------------------------------------------------------------------------
// Failures of the runtime and of cuBLAS print what failed, the unit and the
// line, and end the process with status 1.

[[noreturn]] void ggml_cuda_fail(cudaError_t error, const char* unit, int line);
[[noreturn]] void ggml_cublas_fail(cublasStatus_t status, const char* unit, int line);

#define CUDA_CHECK(call)                                                        \
    do {                                                                        \
        const cudaError_t cuda_check_error_ = (call);                           \
        if (cuda_check_error_ != cudaSuccess) {                                 \
            ggml_cuda_fail(cuda_check_error_, GGML_CUDA_SOURCE, __LINE__);      \
        }                                                                       \
    } while (0)

#define CUBLAS_CHECK(call)                                                      \
    do {                                                                        \
        const cublasStatus_t cublas_check_status_ = (call);                     \
        if (cublas_check_status_ != CUBLAS_STATUS_SUCCESS) {                    \
            ggml_cublas_fail(cublas_check_status_, GGML_CUDA_SOURCE, __LINE__); \
        }                                                                       \
    } while (0)

// For a call whose failure is ignored: the runtime keeps the error as the
// thread's last error, where the next launch check would find it.
void ggml_cuda_ignore_error(cudaError_t error);

// ---------------------------------------------------------------------------
// Devices

// The usable devices the runtime has now, quietly; 0 when it cannot count
// them. ggml_cuda_get_device_count answers this (device-count.cpp).
int ggml_cuda_count_devices();
// The same count with a warning from `caller` for each device left out, and
// the runtime's number of the first usable device in first_device (left as
// it is when there is none); the v2 CUDA units start with it.
int ggml_cuda_count_devices_warning(const char* caller, int* first_device);
// Makes a slot's device current; calls the runtime only when it changes.
cudaError_t ggml_cuda_set_device(int device);
// The slot of the current device (a CUDA failure when the query fails).
int ggml_cuda_get_device();
// Peer access between the main device and the others: on for products of
// at most 128 src1 columns, off above.
void ggml_cuda_set_peer_access(int n_tokens);

// ---------------------------------------------------------------------------
// Device buffers

struct cuda_pool_entry {
    void*  ptr;  // device pointer
    size_t size; // bytes actually allocated; {null, 0} is an empty entry
};

// Per slot: up to 256 freed buffers kept for reuse.
extern cuda_pool_entry g_cuda_buffer_pool[GGML_CUDA_MAX_DEVICES][MAX_CUDA_BUFFERS];

// From the device's memory pool on `stream` (exactly `size` bytes) or, when
// it has none, from the buffer pool of the current device, which callers
// make `device` first. `actual_size` receives the bytes to pass back.
void* ggml_cuda_pool_malloc(size_t size, size_t* actual_size, int device, cudaStream_t stream);
void  ggml_cuda_pool_free(void* ptr, size_t actual_size, int device, cudaStream_t stream);

// The buffer pool of the current device: the best-fitting cached buffer, or a
// new one 5 % larger than asked, in 256-byte granules.
void* ggml_cuda_buffer_pool_malloc(size_t size, size_t* actual_size);
void  ggml_cuda_buffer_pool_free(void* ptr, size_t size);

// Pinned host memory, or null after a warning that names the runtime's
// error; the error is not left behind for the next launch check.
void* ggml_cuda_malloc_pinned(size_t size);

// The scratch buffer on the main device (null until a placement needs it)
// and the next free byte in it.
extern void*  g_scratch_buffer;
extern size_t g_scratch_offset;

// ---------------------------------------------------------------------------
// Tensors on the device

// Device rows of uploaded weights end padded with zeros to a multiple of this
// many values; the matrix kernels read whole padded rows.
#define MATRIX_ROW_PADDING   512
#define CUDA_EXTRA_RING_SIZE 16384

// The device record behind a GPU tensor's extra: per device slot its data on
// that device (null where the device holds none; a tensor that is not split
// uses only the main device's slot) and, for split weights, an event per
// stream of every device that holds rows.
struct ggml_tensor_extra_gpu {
    void*       data_device[GGML_CUDA_MAX_DEVICES];
    cudaEvent_t events[GGML_CUDA_MAX_DEVICES][GGML_CUDA_MAX_STREAMS];
};

// Records handed out in turn and reused after CUDA_EXTRA_RING_SIZE more, for
// tensors that live one graph evaluation; allocated on first use.
struct ggml_cuda_extra_ring {
    ggml_tensor_extra_gpu* records = nullptr;
    size_t                 next    = 0;
};
// A zeroed record of the ring: valid until 16384 more are taken, which one
// graph evaluation never reaches. Never passed to ggml_cuda_free_data.
ggml_tensor_extra_gpu* ggml_cuda_ring_take(ggml_cuda_extra_ring* ring);
void                   ggml_cuda_ring_release(ggml_cuda_extra_ring* ring);
// The record of the ring the graph placement uses.
ggml_tensor_extra_gpu* ggml_cuda_ring_extra();

inline bool ggml_cuda_on_device(const ggml_tensor* tensor) {
    return tensor->backend == GGML_BACKEND_GPU || tensor->backend == GGML_BACKEND_GPU_SPLIT;
}

// The main device's copy of a tensor's data.
inline void* ggml_cuda_main_data(const ggml_tensor* tensor) {
    return static_cast<const ggml_tensor_extra_gpu*>(tensor->extra)->data_device[g_main_device];
}

// Rows between the columns of a product's dst share on device id: the main
// device's dst holds every row, another device's part only its own.
inline int64_t ggml_cuda_dst_rows(const ggml_tensor* dst, int id, int64_t row_diff) {
    return dst->backend == GGML_BACKEND_GPU && id == g_main_device ? dst->ne[0] : row_diff;
}

// Whether device `id`'s share of split rows is not empty.
inline bool ggml_cuda_device_has_rows(int id) {
    const float end = id + 1 < g_device_count ? g_tensor_split[id + 1] : 1.0f;
    return g_tensor_split[id] < end;
}

// Granularity of split row boundaries for a type (1, 64 or 128), so that an
// upload and the products over it agree on every device's rows; assertion
// "false" for a type the kernels do not serve.
int64_t ggml_cuda_row_rounding(enum ggml_type type);

struct ggml_cuda_row_range {
    int64_t low, high; // rows low .. high - 1
};

// The rows device `id` of `device_count` holds of a tensor of `nrows` rows
// split at the fractions `split`: boundaries at nrows × split (in single
// precision, truncated) rounded down to `rounding`, the last device up to
// nrows; never outside 0 .. nrows, so a rounded product cannot reach past
// the tensor.
ggml_cuda_row_range ggml_cuda_split_rows(int64_t nrows, int64_t rounding, int id,
                                         int device_count, const float* split);

// Bytes of zeros after the last device row of a tensor with rows of ne0
// values, so that it ends on a multiple of MATRIX_ROW_PADDING values.
size_t ggml_cuda_row_padding(enum ggml_type type, int64_t ne0);

// Where the graph placement (ggml_cuda_assign_buffers and its variants) puts
// a tensor once its sources are placed.
enum class ggml_cuda_placement {
    later,            // marked GPU only: ggml_cuda_assign_scratch_offset places it
    source,           // in its source's memory: a view, or computed in place
    copy_destination, // a copy, in the memory of the tensor it copies into
    scratch,          // the next free bytes of the scratch buffer
    own,              // device memory of its own, zeroed
};
ggml_cuda_placement ggml_cuda_placement_of(const ggml_tensor* tensor, bool scratch,
                                           bool force_inplace, bool no_alloc);

// How ggml_cuda_cpy_tensor_2d moves a block of rows.
enum class ggml_cuda_copy_shape {
    whole,    // rows end to end: one copy
    rows,     // rows apart: one 2-D copy
    elements, // elements apart: a 2-D copy per row
};
ggml_cuda_copy_shape ggml_cuda_copy_shape_of(const ggml_tensor* src);

// Copies rows i1_low .. i1_high - 1 of plane (i2, i3) of src (host data, or
// the current device's copy) to the contiguous device buffer dst on stream;
// the answer is the runtime's. A split source is copied whole only.
cudaError_t ggml_cuda_cpy_tensor_2d(void* dst, const ggml_tensor* src, int64_t i3, int64_t i2,
                                    int64_t i1_low, int64_t i1_high, cudaStream_t stream);

// ---------------------------------------------------------------------------
// The operation driver

// An operation on the main device: dd pointers are the main device's copies
// of the tensors' data (src1_dd null when the node has no src1 or src1 stays
// on the host). An operand the driver staged from the host holds its rows of
// ne[0] values end to end. The host queues its work on the stream and does
// not wait for it.
typedef void (*ggml_cuda_op_host_t)(const ggml_tensor* src0, const ggml_tensor* src1,
                                    ggml_tensor* dst, const float* src0_dd, const float* src1_dd,
                                    float* dst_dd, const cudaStream_t& stream);

// Stages host operands on the main device, runs op on its stream 0 and
// copies a host result back; the result is in place when it returns.
void ggml_cuda_run_op(const ggml_tensor* src0, const ggml_tensor* src1, ggml_tensor* dst,
                      ggml_cuda_op_host_t op);

// Byte strides of an operand as an op host reads it: its own on the device,
// those of its rows end to end when the driver staged it.
void ggml_cuda_operand_strides(const ggml_tensor* tensor, size_t nb[4]);

// Copies src0's elements into src1's layout on the main device (F32 to F32
// or F16); dst is not used.
void ggml_cuda_cpy(const ggml_tensor* src0, const ggml_tensor* src1, ggml_tensor* dst);

// Op hosts of the structural operations.
void ggml_cuda_op_repeat(const ggml_tensor* src0, const ggml_tensor* src1, ggml_tensor* dst,
                         const float* src0_dd, const float* src1_dd, float* dst_dd,
                         const cudaStream_t& stream);
void ggml_cuda_op_get_rows(const ggml_tensor* src0, const ggml_tensor* src1, ggml_tensor* dst,
                           const float* src0_dd, const float* src1_dd, float* dst_dd,
                           const cudaStream_t& stream);

// Op hosts of the element-wise and normalisation operations (elementwise.cpp)
// and of the row-wise pieces of attention (attention.cpp).
#define GGML_CUDA_OP_HOST(name)                                                              \
    void name(const ggml_tensor* src0, const ggml_tensor* src1, ggml_tensor* dst,            \
              const float* src0_dd, const float* src1_dd, float* dst_dd,                     \
              const cudaStream_t& stream)
GGML_CUDA_OP_HOST(ggml_cuda_op_add);
GGML_CUDA_OP_HOST(ggml_cuda_op_mul);
GGML_CUDA_OP_HOST(ggml_cuda_op_scale);
GGML_CUDA_OP_HOST(ggml_cuda_op_clamp);
GGML_CUDA_OP_HOST(ggml_cuda_op_gelu);
GGML_CUDA_OP_HOST(ggml_cuda_op_silu);
GGML_CUDA_OP_HOST(ggml_cuda_op_norm);
GGML_CUDA_OP_HOST(ggml_cuda_op_rms_norm);
GGML_CUDA_OP_HOST(ggml_cuda_op_soft_max);
GGML_CUDA_OP_HOST(ggml_cuda_op_diag_mask_inf);
GGML_CUDA_OP_HOST(ggml_cuda_op_alibi);
GGML_CUDA_OP_HOST(ggml_cuda_op_rope);
// The type check of op hosts that read and write floats only.
void ggml_cuda_assert_f32(const ggml_tensor* src0, const ggml_tensor* dst);

// What the dispatch runs for a node it takes, with (src[0], src[1], node).
typedef void (*ggml_cuda_func_t)(const ggml_tensor* src0, const ggml_tensor* src1,
                                 ggml_tensor* dst);

// The function that computes this node on the GPU, or null when the CPU must:
// nodes without an operand on the device are declined (but for products
// ggml_cuda_can_mul_mat accepts), and so are operations the backend lacks.
ggml_cuda_func_t ggml_cuda_take(ggml_tensor* node);

// ---------------------------------------------------------------------------
// Matrix products

// The ways ggml_cuda_mul_mat computes a product.
enum class ggml_cuda_mul_mat_path {
    f16_permuted,      // one column, both operands permuted: mul_mat_p021_f16_f32
    f16_noncontiguous, // one column of a non-contiguous F16 src0: mul_mat_vec_nc_f16_f32
    quantized_vec,     // the driver: q8_1 mat-vec
    dequantize_vec,    // the driver: dequantize-and-multiply mat-vec
    tiled,             // the driver: tiled quantized product
    cublas,            // the driver: cuBLAS
    none,              // a src0 type no path serves
};

// The lowest capability among the devices that hold a non-empty share of
// split rows; INT_MAX when none does.
int ggml_cuda_min_compute_capability();

ggml_cuda_mul_mat_path ggml_cuda_mul_mat_path_of(const ggml_tensor* src0, const ggml_tensor* src1,
                                                 const ggml_tensor* dst, int min_compute_capability,
                                                 bool mul_mat_q);

// src1 rows handed to the q8_1 paths: ne10 rounded up to MATRIX_ROW_PADDING.
int64_t ggml_cuda_padded_row_size(int64_t ne10);

// The rows device `id` computes of src0 in a product, empty when it takes
// no part: all rows on the main device, or its share when src0 is split.
ggml_cuda_row_range ggml_cuda_mul_mat_rows(const ggml_tensor* src0, int id);

// How the driver walks src1's columns: chunks of `stride` columns, chunk k
// on stream k mod 8 of every device when src0 is split over several
// devices, else all columns at once on stream 0.
struct ggml_cuda_column_chunks {
    int64_t stride;
    int     streams; // streams a device uses, each with an event to wait on
};
ggml_cuda_column_chunks ggml_cuda_column_chunks_of(bool split, int device_count, int64_t ne11);

// Converters of k consecutive values of a type into halves or floats, on
// the stream; null for a type without one. They answer the launch's error.
// k is a whole number of the type's blocks.
typedef cudaError_t (*to_fp16_cuda_t)(const void* x, ggml_fp16_t* y, int k, cudaStream_t stream);
typedef cudaError_t (*to_fp32_cuda_t)(const void* x, float* y, int k, cudaStream_t stream);
to_fp16_cuda_t ggml_get_to_fp16_cuda(enum ggml_type type);
to_fp32_cuda_t ggml_get_to_fp32_cuda(enum ggml_type type);

// A per-device product: rows row_low .. row_high - 1 of the current src0
// plane (src0_dd_i points at row_low) times src1_ncols columns (floats at
// src1_ddf_i; their q8_1 form at src1_ddq_i when the driver converts) into
// dst_dd_i, on the stream.
typedef void (*ggml_cuda_op_mul_mat_t)(const ggml_tensor* src0, const ggml_tensor* src1,
                                       ggml_tensor* dst, const char* src0_dd_i,
                                       const float* src1_ddf_i, const char* src1_ddq_i,
                                       float* dst_dd_i, int64_t row_low, int64_t row_high,
                                       int64_t src1_ncols, int64_t src1_padded_row_size,
                                       const cudaStream_t& stream);

void ggml_cuda_op_mul_mat_cublas(const ggml_tensor* src0, const ggml_tensor* src1, ggml_tensor* dst,
                                 const char* src0_dd_i, const float* src1_ddf_i,
                                 const char* src1_ddq_i, float* dst_dd_i, int64_t row_low,
                                 int64_t row_high, int64_t src1_ncols,
                                 int64_t src1_padded_row_size, const cudaStream_t& stream);

// The single-column hosts: src0's rows times the q8_1 column at src1_ddq_i
// (Q4_0 .. Q6_K), or times the float column at src1_ddf_i (F16 and the same
// weight formats). Assertion "false" for another src0 type.
void ggml_cuda_op_mul_mat_vec_q(const ggml_tensor* src0, const ggml_tensor* src1, ggml_tensor* dst,
                                const char* src0_dd_i, const float* src1_ddf_i,
                                const char* src1_ddq_i, float* dst_dd_i, int64_t row_low,
                                int64_t row_high, int64_t src1_ncols,
                                int64_t src1_padded_row_size, const cudaStream_t& stream);
void ggml_cuda_op_dequantize_mul_mat_vec(const ggml_tensor* src0, const ggml_tensor* src1,
                                         ggml_tensor* dst, const char* src0_dd_i,
                                         const float* src1_ddf_i, const char* src1_ddq_i,
                                         float* dst_dd_i, int64_t row_low, int64_t row_high,
                                         int64_t src1_ncols, int64_t src1_padded_row_size,
                                         const cudaStream_t& stream);
// The tiled host: src0's rows times the src1_ncols q8_1 columns at
// src1_ddq_i, by the tiles of the current device's capability (6.1 and
// above); assertion "false" for a format without tiled kernels.
void ggml_cuda_op_mul_mat_q(const ggml_tensor* src0, const ggml_tensor* src1, ggml_tensor* dst,
                            const char* src0_dd_i, const float* src1_ddf_i, const char* src1_ddq_i,
                            float* dst_dd_i, int64_t row_low, int64_t row_high, int64_t src1_ncols,
                            int64_t src1_padded_row_size, const cudaStream_t& stream);
// The launch shapes of the two hosts' kernels over nrows rows: a warp per
// row (two rows a block for Q2_K's dequantize-mat-vec).
cuda_rt::launch_config ggml_cuda_mul_mat_vec_q_config(int64_t nrows, cudaStream_t stream);
cuda_rt::launch_config ggml_cuda_dequantize_mul_mat_vec_config(enum ggml_type type, int64_t nrows,
                                                               cudaStream_t stream);

// Converts ky rows of kx floats (row i at x + i × kx) into ky rows of
// kx_padded / 32 device q8_1 blocks, zero blocks past kx; the answer is the
// launch's.
cudaError_t quantize_row_q8_1_cuda(const float* x, void* vy, int kx, int ky, int kx_padded,
                                   cudaStream_t stream);
cuda_rt::launch_config ggml_cuda_quantize_q8_1_config(int64_t kx_padded, int64_t ky,
                                                      cudaStream_t stream);
// Bytes of a q8_1 row of kx_padded values.
size_t ggml_cuda_q8_1_row_bytes(int64_t kx_padded);

// Runs op over the devices that hold rows of src0, src1's columns in chunks
// and every plane pair, staging host operands and gathering split rows.
void ggml_cuda_op_mul_mat(const ggml_tensor* src0, const ggml_tensor* src1, ggml_tensor* dst,
                          ggml_cuda_op_mul_mat_t op, bool convert_src1_to_q8_1);

// MUL_MAT on the GPU, by the path ggml_cuda_mul_mat_path_of picks.
void ggml_cuda_mul_mat(const ggml_tensor* src0, const ggml_tensor* src1, ggml_tensor* dst);
