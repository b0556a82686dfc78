// What the two v2 CUDA units share: failures, the device count, a unit's
// start and buffer pool, the slice copy, and the f32 and f16 products.
#include "v2-cuda-impl.h"

#include "ggml-cuda/cuda-impl.h"

#include <cstdio>
#include <cstdlib>

// Every report here is on behalf of the unit passed in.
#undef GGML_V2_SOURCE
// Runs the host side of GPU products for whichever unit_state the caller passes in. A product
// enters at mul_mat, which picks a path by src0's type; the f32 and f16 paths take pool buffers,
// queue upload, multiply and download of each plane on one of the unit's streams, then wait once
// for the device. start must have succeeded before that, since the paths use its streams and
// cuBLAS handle. Device count and number are process-wide, while streams, handle and pool belong
// to a unit. This macro expands at each check, so a function using one needs a unit_state named
// unit in scope.
#define GGML_V2_SOURCE unit.source

namespace ggml_v2_gpu {

void fail_cuda(cudaError_t error, const char* unit, int line) {
    fprintf(stderr, "CUDA error %d at %s:%d: %s\n", (int)error, unit, line,
            cuda_rt::get_error_string(error));
    exit(1);
}

void fail_cublas(cublasStatus_t status, const char* unit, int line) {
    fprintf(stderr, "cuBLAS error %d at %s:%d\n", (int)status, unit, line);
    exit(1);
}

// With -1 as the mark for not counted, 0 is a valid remembered answer, and a machine without a
// usable device is not searched again.
int g_usable_devices = -1;
int g_unit_device    = 0;

int usable_devices(const char* caller) {
    if (g_usable_devices < 0) {
        // The count also fills g_unit_device, so code that reads the device number has to run
        // after a call of this function.
        g_usable_devices = ggml_cuda_count_devices_warning(caller, &g_unit_device);
    }
    return g_usable_devices;
}

void use_unit_device(const unit_state& unit) {
    // a first device below 7.5 is left out of the count, and the kernels
    // would not run on it
    GGML_V2_CUDA_CHECK(cuda_rt::set_device(g_unit_device));
}

bool start(unit_state& unit) {
    // without a driver stream creation would fail and end the process
    if (usable_devices(unit.start_name) == 0) return false;
    // Comes before the early return below because a later call may arrive on a thread whose
    // current device is a different one.
    use_unit_device(unit);
    if (unit.handle != nullptr) return true;
    for (int i = 0; i < k_streams; ++i) {
        // Two streams per index let the weights of a plane move and expand while its activations
        // upload; an event joins them where a product needs both.
        GGML_V2_CUDA_CHECK(
            cuda_rt::stream_create_with_flags(&unit.main_streams[i], cudaStreamNonBlocking));
        GGML_V2_CUDA_CHECK(
            cuda_rt::stream_create_with_flags(&unit.weight_streams[i], cudaStreamNonBlocking));
    }
    for (cudaEvent_t& event : unit.events) {
        // The events only order streams and are not used to measure time, so timing is switched
        // off.
        GGML_V2_CUDA_CHECK(cuda_rt::event_create_with_flags(&event, cudaEventDisableTiming));
    }
    // The handle stays in a local until its math mode is set. unit.handle is the mark of a started
    // unit, so it becomes non-null last, when streams, events and handle are all ready.
    cublasHandle_t handle = nullptr;
    GGML_V2_CUBLAS_CHECK(cuda_rt::blas_create(&handle));
    // Lets cuBLAS use tensor cores for float products, at reduced mantissa precision.
    GGML_V2_CUBLAS_CHECK(cuda_rt::blas_set_math_mode(handle, CUBLAS_TF32_TENSOR_OP_MATH));
    unit.handle = handle;
    return true;
}

// ---------------------------------------------------------------------------
// Buffer pool

namespace {

// Spins without yielding: the pool is held only across a scan or a free.
class pool_guard {
public:
    explicit pool_guard(std::atomic<bool>& lock) : lock_(lock) {
        // The acquire pairs with the release in the destructor, so the entries written by the last
        // holder are visible to the next one.
        while (lock_.exchange(true, std::memory_order_acquire)) {
        }
    }
    ~pool_guard() { lock_.store(false, std::memory_order_release); }
    // A copy would release the lock a second time, possibly while another thread holds it.
    pool_guard(const pool_guard&)            = delete;
    pool_guard& operator=(const pool_guard&) = delete;

private:
    std::atomic<bool>& lock_;
};

} // namespace

// First fit, not best fit: with free buffers of 4096 and 1024 bytes in that order, a request for
// 1000 takes the first and reports 4096.
void* pool_malloc(unit_state& unit, size_t size, size_t* actual_size) {
    {
        // The guard's scope ends before the device allocation further down, so other threads do
        // not spin while the runtime allocates.
        pool_guard guard(unit.pool_lock);
        for (int i = 0; i < unit.pool_capacity; ++i) {
            pool_entry& e = unit.pool[i];
            if (e.ptr != nullptr && e.size >= size) {
                void* ptr    = e.ptr;
                *actual_size = e.size;
                // Emptied while the lock is held, so no second caller can take the same buffer.
                e            = {nullptr, 0};
                return ptr;
            }
        }
    }
    void* ptr = nullptr;
    GGML_V2_CUDA_CHECK(cuda_rt::malloc(&ptr, size));
    *actual_size = size;
    return ptr;
}

// size has to be the actual_size that pool_malloc reported. Passing the smaller requested size
// would make later searches overlook a buffer that fits.
void pool_free(unit_state& unit, void* ptr, size_t size) {
    {
        pool_guard guard(unit.pool_lock);
        for (int i = 0; i < unit.pool_capacity; ++i) {
            pool_entry& e = unit.pool[i];
            if (e.ptr == nullptr) {
                e = {ptr, size};
                return;
            }
        }
    }
    // Reached only when no entry was empty. The process goes on, and the buffer is given back to
    // the runtime instead of being kept for reuse.
    fprintf(stderr, "WARNING: cuda buffer pool full, increase MAX_CUDA_BUFFERS\n");
    GGML_V2_CUDA_CHECK(cuda_rt::free(ptr));
}

// ---------------------------------------------------------------------------
// Slice copy

cudaError_t copy_slice_2d(void* dst, const ggml_v2_tensor* src, int64_t i3, int64_t i2,
                          cudaStream_t stream) {
    const int64_t ne0 = src->ne[0], ne1 = src->ne[1];
    const size_t  nb0 = src->nb[0], nb1 = src->nb[1];
    const size_t  ts  = ggml_v2_type_size(src->type);
    const size_t  bs  = (size_t)ggml_v2_blck_size(src->type);
    // Bytes of one packed row, counted in blocks: 64 values of a type with 20-byte blocks of 32
    // values take 64 * 20 / 32 = 40 bytes.
    const size_t  row = (size_t)ne0 * ts / bs;
    const char*   x   = (const char*)src->data + i3 * (int64_t)src->nb[3] + i2 * (int64_t)src->nb[2];
    if (nb0 == ts && nb1 == row) {
        // The copy is only queued, so the host plane has to stay valid and unchanged until the
        // caller has synchronised.
        return cuda_rt::memcpy_async(dst, x, (size_t)ne1 * row, cudaMemcpyHostToDevice, stream);
    }
    if (nb0 == ts) {
        // The destination pitch equals the row size, which closes the gaps that nb1 leaves between
        // the source rows.
        return cuda_rt::memcpy_2d_async(dst, row, x, nb1, row, (size_t)ne1,
                                        cudaMemcpyHostToDevice, stream);
    }
    // elements apart: ne0 elements of ts / bs bytes per row
    for (int64_t i1 = 0; i1 < ne1; ++i1) {
        // Each element is treated as a row of its own, with nb0 as source pitch: floats 16 bytes
        // apart on the host land 4 bytes apart on the device.
        const cudaError_t err = cuda_rt::memcpy_2d_async(
            (char*)dst + (size_t)i1 * row, ts / bs, x + i1 * (int64_t)nb1, nb0, ts / bs,
            (size_t)ne0, cudaMemcpyHostToDevice, stream);
        if (err != cudaSuccess) return err;
    }
    return cudaSuccess;
}

// ---------------------------------------------------------------------------
// Products

mul_mat_shape::mul_mat_shape(const ggml_v2_tensor* src0, const ggml_v2_tensor* src1)
    : ne00(src0->ne[0]), ne01(src0->ne[1]), ne02(src0->ne[2]), ne03(src0->ne[3]),
      ne10(src1->ne[0]), ne11(src1->ne[1]), x_ne(ne00 * ne01), y_ne(ne10 * ne11),
      d_ne(ne01 * ne11) {}

// Only the plane strides are used. The products write a plane's results as one run, so rows inside
// a plane of dst must be packed.
float* dst_plane(ggml_v2_tensor* dst, int64_t i03, int64_t i02) {
    return (float*)((char*)dst->data + i02 * (int64_t)dst->nb[2] + i03 * (int64_t)dst->nb[3]);
}

// src0's bytes stand on both sides and cancel, leaving src1 to decide: 1000 packed floats compare
// 2000 bytes with 4000 and travel as halves.
bool use_f16(const ggml_v2_tensor* src0, const ggml_v2_tensor* src1) {
    const size_t src0_bytes = ggml_v2_nbytes(src0);
    return src0_bytes + 2 * (size_t)ggml_v2_nelements(src1) < src0_bytes + ggml_v2_nbytes(src1);
}

// cuBLAS is column-major, so a tensor row is a matrix column: X is ne00 by ne01 and is transposed,
// Y is ne10 by ne11. This needs ne00 == ne10; with both 4096, ne01 = 512 and ne11 = 8, the result
// is 512 by 8.
void sgemm(unit_state& unit, cudaStream_t stream, const mul_mat_shape& s, const float* d_X,
           const float* d_Y, float* d_D) {
    // With beta 0 the old contents of d_D are not read, so a recycled pool buffer needs no
    // clearing.
    const float alpha = 1.0f, beta = 0.0f;
    // The handle has one current stream. Without this call the product could be queued on another
    // plane's stream, out of order with its own copies.
    GGML_V2_CUBLAS_CHECK(cuda_rt::blas_set_stream(unit.handle, stream));
    GGML_V2_CUBLAS_CHECK(cuda_rt::blas_sgemm(unit.handle, CUBLAS_OP_T, CUBLAS_OP_N, (int)s.ne01,
                                             (int)s.ne11, (int)s.ne10, &alpha, d_X, (int)s.ne00,
                                             d_Y, (int)s.ne10, &beta, d_D, (int)s.ne01));
}

namespace {

// src1's plane (i03, i02) as halves at y, row by row or element by element
// where it is not packed.
void src1_to_f16(const ggml_v2_tensor* src1, int64_t i03, int64_t i02, ggml_v2_fp16_t* y) {
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1];
    const size_t  nb10 = src1->nb[0], nb11 = src1->nb[1];
    const char*   x = (const char*)src1->data + i03 * (int64_t)src1->nb[3] + i02 * (int64_t)src1->nb[2];
    if (nb10 == sizeof(float)) {
        if (nb11 == (size_t)ne10 * sizeof(float)) {
            ggml_v2_fp32_to_fp16_row((const float*)x, y, (size_t)(ne10 * ne11));
            return;
        }
        // Strides are followed only on the source side; y is packed in every case, as the single
        // upload of a plane expects.
        for (int64_t i11 = 0; i11 < ne11; ++i11) {
            ggml_v2_fp32_to_fp16_row((const float*)(x + i11 * (int64_t)nb11), y + i11 * ne10,
                                     (size_t)ne10);
        }
        return;
    }
    for (int64_t i11 = 0; i11 < ne11; ++i11) {
        for (int64_t i10 = 0; i10 < ne10; ++i10) {
            y[i11 * ne10 + i10] =
                ggml_v2_fp32_to_fp16(*(const float*)(x + i11 * (int64_t)nb11 + i10 * (int64_t)nb10));
        }
    }
}

} // namespace

// The device plane of src0: its own data in place when it is on the device,
// else the plane copied to `slot` on `stream`.
const void* src0_plane(const unit_state& unit, const ggml_v2_tensor* src0, const mul_mat_shape& s,
                       int64_t i03, int64_t i02, void* slot, cudaStream_t stream) {
    if (src0->backend == GGML_V2_BACKEND_GPU) {
        // Planes on the device are located by their packed size, not by nb. With ne02 = 2, plane
        // (1, 1) starts 3 plane sizes into the data.
        const size_t plane = (size_t)s.x_ne * ggml_v2_type_size(src0->type) /
                             (size_t)ggml_v2_blck_size(src0->type);
        return (const char*)src0->data + (size_t)(i03 * s.ne02 + i02) * plane;
    }
    GGML_V2_CUDA_CHECK(copy_slice_2d(slot, src0, i03, i02, stream));
    return slot;
}

void mul_mat_f32(unit_state& unit, const ggml_v2_tensor* src0, const ggml_v2_tensor* src1,
                 ggml_v2_tensor* dst) {
    const mul_mat_shape s(src0, src1);
    const int64_t       planes = s.ne02 * s.ne03;
    {
        // Each buffer has a separate section for every plane, because planes on different streams
        // may be in work at the same time.
        pool_buffer d_X(unit, sizeof(float) * (size_t)(s.x_ne * planes));
        pool_buffer d_Y(unit, sizeof(float) * (size_t)(s.y_ne * planes));
        pool_buffer d_D(unit, sizeof(float) * (size_t)(s.d_ne * planes));
        for (int64_t i03 = 0; i03 < s.ne03; ++i03) {
            for (int64_t i02 = 0; i02 < s.ne02; ++i02) {
                const int64_t i      = i03 * s.ne02 + i02;
                // All steps of a plane share one stream, which runs them in order, so no event is
                // needed here. Plane 8 queues behind plane 0.
                cudaStream_t  stream = unit.main_streams[i % k_streams];
                const float*  x = (const float*)src0_plane(unit, src0, s, i03, i02,
                                                           d_X.as<float>(i * s.x_ne), stream);
                float* y = d_Y.as<float>(i * s.y_ne);
                float* d = d_D.as<float>(i * s.d_ne);
                GGML_V2_CUDA_CHECK(copy_slice_2d(y, src1, i03, i02, stream));
                sgemm(unit, stream, s, x, y, d);
                GGML_V2_CUDA_CHECK(cuda_rt::memcpy_async(dst_plane(dst, i03, i02), d,
                                                         sizeof(float) * (size_t)s.d_ne,
                                                         cudaMemcpyDeviceToHost, stream));
            }
        }
        // Must come before the buffers go out of scope: their destructors return them to the pool,
        // where another product could take them while queued work still uses them. It also
        // guarantees that dst is filled.
        GGML_V2_CUDA_CHECK(cuda_rt::device_synchronize());
    }
}

void mul_mat_f16(unit_state& unit, const ggml_v2_tensor* src0, const ggml_v2_tensor* src1,
                 ggml_v2_tensor* dst, void* wdata) {
    const mul_mat_shape s(src0, src1);
    const int64_t       planes = s.ne02 * s.ne03;
    // Needs 2 bytes for each of the y_ne * planes values, all planes at once.
    ggml_v2_fp16_t*     y_host = static_cast<ggml_v2_fp16_t*>(wdata);
    {
        pool_buffer d_X(unit, sizeof(ggml_v2_fp16_t) * (size_t)(s.x_ne * planes));
        pool_buffer d_Y(unit, sizeof(ggml_v2_fp16_t) * (size_t)(s.y_ne * planes));
        pool_buffer d_D(unit, sizeof(float) * (size_t)(s.d_ne * planes));
        const float alpha = 1.0f, beta = 0.0f;
        for (int64_t i03 = 0; i03 < s.ne03; ++i03) {
            for (int64_t i02 = 0; i02 < s.ne02; ++i02) {
                const int64_t i      = i03 * s.ne02 + i02;
                cudaStream_t  stream = unit.main_streams[i % k_streams];
                const void*   x      = src0_plane(unit, src0, s, i03, i02,
                                                  d_X.as<ggml_v2_fp16_t>(i * s.x_ne), stream);
                // A separate stretch of wdata per plane: the queued upload of an earlier plane may
                // still be reading its halves while this one is converted.
                ggml_v2_fp16_t* yh = y_host + i * s.y_ne;
                src1_to_f16(src1, i03, i02, yh);
                ggml_v2_fp16_t* y = d_Y.as<ggml_v2_fp16_t>(i * s.y_ne);
                float*          d = d_D.as<float>(i * s.d_ne);
                GGML_V2_CUDA_CHECK(cuda_rt::memcpy_async(y, yh, sizeof(ggml_v2_fp16_t) * (size_t)s.y_ne,
                                                         cudaMemcpyHostToDevice, stream));
                GGML_V2_CUBLAS_CHECK(cuda_rt::blas_set_stream(unit.handle, stream));
                // Halves go in and floats come out, which sgemm cannot express, so the call names
                // a type for each matrix.
                GGML_V2_CUBLAS_CHECK(cuda_rt::blas_gemm_ex(
                    unit.handle, CUBLAS_OP_T, CUBLAS_OP_N, (int)s.ne01, (int)s.ne11, (int)s.ne10,
                    &alpha, x, CUDA_R_16F, (int)s.ne00, y, CUDA_R_16F, (int)s.ne10, &beta, d,
                    CUDA_R_32F, (int)s.ne01, CUBLAS_COMPUTE_32F_FAST_16F, CUBLAS_GEMM_DEFAULT));
                GGML_V2_CUDA_CHECK(cuda_rt::memcpy_async(dst_plane(dst, i03, i02), d,
                                                         sizeof(float) * (size_t)s.d_ne,
                                                         cudaMemcpyDeviceToHost, stream));
            }
        }
        // Until this returns, uploads may still read wdata and downloads may still write dst, and
        // the pool buffers are in use.
        GGML_V2_CUDA_CHECK(cuda_rt::device_synchronize());
    }
}

// wdata is read only on the f16 path. Halves that fail the use_f16 test fall through to mul_mat_q,
// which expands them to floats like a block format.
void mul_mat(unit_state& unit, const ggml_v2_tensor* src0, const ggml_v2_tensor* src1,
             ggml_v2_tensor* dst, void* wdata, mul_mat_q_t mul_mat_q) {
    if (src0->type == GGML_V2_TYPE_F32) {
        mul_mat_f32(unit, src0, src1, dst);
    } else if (src0->type == GGML_V2_TYPE_F16 && use_f16(src0, src1)) {
        mul_mat_f16(unit, src0, src1, dst, wdata);
    } else if (src0->type == GGML_V2_TYPE_F16 || ggml_v2_is_quantized(src0->type)) {
        // The callback gets no unit, so it has to work on the same one that was passed here.
        mul_mat_q(src0, src1, dst);
    } else {
        GGML_V2_ASSERT(false);
    }
}

} // namespace ggml_v2_gpu
