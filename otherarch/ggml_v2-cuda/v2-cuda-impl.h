// What the two CUDA units of tensor library v2 share: their failure reports,
// the device count, the state each unit keeps (streams, events, cuBLAS
// handle, buffer pool) and its start, the slice copy, and the f32 and f16
// products, which both units compute alike. Each unit's own code lives in
// its namespace; the runtime is reached only through cuda_rt.
#pragma once

#include "ggml-cuda/runtime.h"
#include "ggml_v2.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace ggml_v2_gpu {

// Failures print what failed, the unit and the line, and end the process
// with status 1. The unit is GGML_V2_SOURCE, as in the assertions: each
// unit's file names its unit after its includes, the shared code the unit
// it runs for.
[[noreturn]] void fail_cuda(cudaError_t error, const char* unit, int line);
[[noreturn]] void fail_cublas(cublasStatus_t status, const char* unit, int line);

#define GGML_V2_CUDA_CHECK(call)                                                    \
    do {                                                                            \
        const cudaError_t v2_cuda_check_error_ = (call);                            \
        if (v2_cuda_check_error_ != cudaSuccess) {                                  \
            ggml_v2_gpu::fail_cuda(v2_cuda_check_error_, GGML_V2_SOURCE, __LINE__); \
        }                                                                           \
    } while (0)

#define GGML_V2_CUBLAS_CHECK(call)                                                        \
    do {                                                                                  \
        const cublasStatus_t v2_cublas_check_status_ = (call);                            \
        if (v2_cublas_check_status_ != CUBLAS_STATUS_SUCCESS) {                           \
            ggml_v2_gpu::fail_cublas(v2_cublas_check_status_, GGML_V2_SOURCE, __LINE__); \
        }                                                                                 \
    } while (0)

// The usable devices (compute capability 7.5 and above), counted once per
// process: the first caller's name heads a warning for each device left
// out. -1 until counted.
extern int g_usable_devices;
int usable_devices(const char* caller);
// The runtime's number of the first usable device, on which both units
// work; found by the count.
extern int g_unit_device;

constexpr int k_streams = 8;  // slice i uses main and weight stream i % 8
constexpr int k_events  = 64; // and event i % 64

struct pool_entry {
    void*  ptr;  // device buffer; {null, 0} is an empty entry
    size_t size; // its bytes
};

// One unit's process-wide state, created by its start and never destroyed;
// everything belongs to the first usable device.
struct unit_state {
    const char*       start_name;          // the unit's start function, for its warnings
    const char*       source;              // the unit's name in its failure reports
    pool_entry*       pool;                // the unit's buffer pool
    int               pool_capacity;
    cublasHandle_t    handle = nullptr;    // non-null: the unit has started
    cudaStream_t      main_streams[k_streams]   = {};
    cudaStream_t      weight_streams[k_streams] = {};
    cudaEvent_t       events[k_events]          = {};
    std::atomic<bool> pool_lock{false};
};

// Makes the units' device current on the calling thread (the runtime's
// current device is per thread); a failure is reported for `unit`.
void use_unit_device(const unit_state& unit);

// Starts the unit once: streams, events and a handle in TF32 tensor-op
// math, on the first usable device, which every call makes current. Without
// a usable device nothing starts and the answer is false.
bool start(unit_state& unit);

// A freed buffer at least `size` bytes large, the first in pool order (its
// whole size in actual_size), or a new one of exactly `size` bytes.
void* pool_malloc(unit_state& unit, size_t size, size_t* actual_size);
// Parks the buffer in the first empty entry; a full pool frees it.
void  pool_free(unit_state& unit, void* ptr, size_t size);

// Queues a copy of plane (i3, i2) of a host tensor, ne0 × ne1 elements, into
// the packed device buffer dst on stream: one copy when the rows are packed,
// one 2-D copy when only the elements are, one per row otherwise. The
// answer is the first failing copy's error.
cudaError_t copy_slice_2d(void* dst, const ggml_v2_tensor* src, int64_t i3, int64_t i2,
                          cudaStream_t stream);

// Whether src1 travels as halves: fewer bytes than as floats.
bool use_f16(const ggml_v2_tensor* src0, const ggml_v2_tensor* src1);

// dst = src0ᵀ · src1 per plane with float (f32 path) or half weights and
// src1 converted to halves in wdata (f16 path); src0 is read in place when
// it is on the device. They return when dst holds the result.
void mul_mat_f32(unit_state& unit, const ggml_v2_tensor* src0, const ggml_v2_tensor* src1,
                 ggml_v2_tensor* dst);
void mul_mat_f16(unit_state& unit, const ggml_v2_tensor* src0, const ggml_v2_tensor* src1,
                 ggml_v2_tensor* dst, void* wdata);

// The path by src0's type, as both units choose it: f32; f16 when src1
// travels as halves; the unit's quantized path for the block formats and
// for halves otherwise; assertion "false" for any other type.
typedef void (*mul_mat_q_t)(const ggml_v2_tensor* src0, const ggml_v2_tensor* src1,
                            ggml_v2_tensor* dst);
void mul_mat(unit_state& unit, const ggml_v2_tensor* src0, const ggml_v2_tensor* src1,
             ggml_v2_tensor* dst, void* wdata, mul_mat_q_t mul_mat_q);

// The shape every product of both units shares: planes i = i03 · ne02 +
// i02 of ne01 × ne00 weights and ne11 × ne10 activations.
struct mul_mat_shape {
    int64_t ne00, ne01, ne02, ne03, ne10, ne11;
    int64_t x_ne, y_ne, d_ne; // values per plane of src0, src1 and dst
    explicit mul_mat_shape(const ggml_v2_tensor* src0, const ggml_v2_tensor* src1);
};

// Plane (i03, i02) of dst, where its ne01 × ne11 results go on the host.
float* dst_plane(ggml_v2_tensor* dst, int64_t i03, int64_t i02);

// A pool buffer for one product, back in the pool when the product ends
// (after its final synchronisation).
class pool_buffer {
public:
    // no buffer for 0 bytes
    pool_buffer(unit_state& unit, size_t bytes) : unit_(unit) {
        if (bytes > 0) ptr_ = pool_malloc(unit, bytes, &size_);
    }
    ~pool_buffer() {
        if (ptr_ != nullptr) pool_free(unit_, ptr_, size_);
    }
    pool_buffer(const pool_buffer&)            = delete;
    pool_buffer& operator=(const pool_buffer&) = delete;

    template <typename T> T* as(size_t offset_elements = 0) const {
        return static_cast<T*>(ptr_) + offset_elements;
    }

private:
    unit_state& unit_;
    void*       ptr_  = nullptr;
    size_t      size_ = 0;
};

// The device plane (i03, i02) of src0: its own data in place when it is on
// the device, else the plane copied into `slot` on `stream`.
const void* src0_plane(const unit_state& unit, const ggml_v2_tensor* src0, const mul_mat_shape& s,
                       int64_t i03, int64_t i02, void* slot, cudaStream_t stream);

// d_D = d_Xᵀ · d_Y for one plane on `stream`, all in floats.
void sgemm(unit_state& unit, cudaStream_t stream, const mul_mat_shape& s, const float* d_X,
           const float* d_Y, float* d_D);

} // namespace ggml_v2_gpu
