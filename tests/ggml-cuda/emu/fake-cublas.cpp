// The fake cuBLAS: handles, math mode and stream, and naive column-major
// products whose arguments are checked as the library checks them and whose
// operands must lie inside device memory of the handle's device. Sums are
// formed in double; a half result is rounded once.
#include "fake-state.h"

#include <cuda_fp16.h>

#include <algorithm>

using namespace cuda_fake;

namespace {

// The guard is declared in the caller's own scope, so the lock is held until the entry returns;
// the macro must stand as a statement of its own, not under an if. An injected code ends the call
// before its arguments are looked at.
#define FAKE_BLAS_ENTRY(call)                                  \
    std::lock_guard<std::recursive_mutex> guard_(lock());      \
    if (const int injected_ = injected(call)) return (cublasStatus_t)injected_

bool valid_op(cublasOperation_t op) { return op == CUBLAS_OP_N || op == CUBLAS_OP_T || op == CUBLAS_OP_C; }

// Elements a column-major operand of rows × cols with leading dimension ld spans.
size_t elements_spanned(int rows, int cols, int ld) {
    // Without this, cols - 1 would wrap to a huge size_t for an empty operand.
    if (rows == 0 || cols == 0) return 0;
    // The last column counts only its rows, not the full ld: 3 × 4 with ld 5 spans 5 * 3 + 3 = 18
    // elements, not 20.
    return (size_t)ld * (size_t)(cols - 1) + (size_t)rows;
}

// Anything but half counts as 4 bytes, which holds because blas_gemm_ex lets only half and float
// through.
size_t type_size(cudaDataType t) { return t == CUDA_R_16F ? 2 : 4; }

double load(const void* p, cudaDataType t, size_t i) {
    if (t == CUDA_R_16F) return __half2float(((const __half*)p)[i]);
    return ((const float*)p)[i];
}

void store(void* p, cudaDataType t, size_t i, double v) {
    if (t == CUDA_R_16F) {
        ((__half*)p)[i] = __float2half((float)v);
    } else {
        ((float*)p)[i] = (float)v;
    }
}

// What both product entries reduce their arguments to. The scalars are already widened to double,
// so gemm need not know how they were passed. Both entries fill it by position, so reordering
// fields of one type would compile and mix them up.
struct gemm_args {
    const char*       name;
    cublasHandle_t    handle;
    cublasOperation_t transa, transb;
    int               m, n, k;
    double            alpha, beta;
    const void*       A;
    cudaDataType      Atype;
    int               lda;
    const void*       B;
    cudaDataType      Btype;
    int               ldb;
    void*             C;
    cudaDataType      Ctype;
    int               ldc;
};

// Checks first, then notes the accesses on the stream, then computes at once on the calling
// thread; only the clocks make it look asynchronous. The caller holds the lock.
cublasStatus_t gemm(const gemm_args& g) {
    if (g.handle == nullptr) return CUBLAS_STATUS_NOT_INITIALIZED;
    // The elements are real, so a conjugate transpose is a plain transpose.
    const bool ta = g.transa != CUBLAS_OP_N, tb = g.transb != CUBLAS_OP_N;
    // A leading dimension must hold a column as stored: with m = 2, k = 5 and A transposed, A is 5
    // × 2 and lda must be at least 5. Even an empty operand needs 1.
    if (!valid_op(g.transa) || !valid_op(g.transb) || g.m < 0 || g.n < 0 || g.k < 0 ||
        g.lda < std::max(1, ta ? g.k : g.m) || g.ldb < std::max(1, tb ? g.n : g.k) ||
        g.ldc < std::max(1, g.m)) {
        return CUBLAS_STATUS_INVALID_VALUE;
    }
    if (g.handle->device != current_device()) {
        violation(std::string(g.name) + " with a handle of device " + std::to_string(g.handle->device) +
                  " while device " + std::to_string(current_device()) + " is current");
        return CUBLAS_STATUS_EXECUTION_FAILED;
    }
    CUstream_st* s = resolve(g.handle->stream);
    // The tick has to come before the accesses below, since C's write is stored under it.
    enqueue(s);

    // a column-major operand of rows × cols with leading dimension ld
    struct operand {
        const void*  ptr;
        int          rows, cols, ld;
        cudaDataType type;
        bool         write;
        const char*  what;
    };
    // Shapes as stored, before any transposition.
    const operand operands[] = {
        {g.A, ta ? g.k : g.m, ta ? g.m : g.k, g.lda, g.Atype, false, "A"},
        {g.B, tb ? g.n : g.k, tb ? g.k : g.n, g.ldb, g.Btype, false, "B"},
        {g.C, g.m, g.n, g.ldc, g.Ctype, true, "C"},
    };
    for (const operand& o : operands) {
        const size_t bytes = elements_spanned(o.rows, o.cols, o.ld) * type_size(o.type);
        // An empty operand is not looked up, so its pointer may be null.
        if (bytes == 0) continue;
        allocation* a = find(o.ptr, bytes);
        // A negative device marks pinned host memory, which is accepted from every device.
        if (a == nullptr || (a->device >= 0 && a->device != s->device)) {
            violation(std::string(g.name) + ": " + o.what + " (" + std::to_string(bytes) + " bytes at " +
                      pointer_text(o.ptr) + ") is not inside device memory of device " +
                      std::to_string(s->device));
            return CUBLAS_STATUS_INVALID_VALUE;
        }
        const size_t es = type_size(o.type);
        // The gaps between columns stay out of the region: m = 2, ldc = 8 and n = 3 in float give
        // three runs of 8 bytes, 32 apart, so work on other rows of the same buffer does not
        // clash.
        access(s, *a,
               region{(size_t)((const char*)o.ptr - a->base), (size_t)o.rows * es, (size_t)o.ld * es,
                      (size_t)o.cols},
               o.write, g.name);
    }

    for (int j = 0; j < g.n; ++j) {
        for (int i = 0; i < g.m; ++i) {
            double sum = 0.0;
            for (int l = 0; l < g.k; ++l) {
                // With lda 4, i = 2 and l = 1, the transposed A reads element 1 + 2 * 4 = 9 and
                // the plain one 2 + 1 * 4 = 6. The casts keep the products out of int.
                const size_t ai = ta ? (size_t)l + (size_t)i * g.lda : (size_t)i + (size_t)l * g.lda;
                const size_t bi = tb ? (size_t)j + (size_t)l * g.ldb : (size_t)l + (size_t)j * g.ldb;
                sum += load(g.A, g.Atype, ai) * load(g.B, g.Btype, bi);
            }
            const size_t ci = (size_t)i + (size_t)j * g.ldc;
            // beta 0 ignores what C held, NaN included
            double v = g.alpha * sum;
            if (g.beta != 0.0) v += g.beta * load(g.C, g.Ctype, ci);
            store(g.C, g.Ctype, ci, v);
        }
    }
    op o;
    o.name   = g.name;
    o.device = s->device;
    o.stream = s->ordinal;
    o.grid   = dim3((unsigned)g.m, (unsigned)g.n, (unsigned)g.k);
    // Only a product that ran is recorded, with m, n and k as its grid.
    record(o);
    return CUBLAS_STATUS_SUCCESS;
}

} // namespace

namespace cuda_rt {

cublasStatus_t blas_create(cublasHandle_t* handle) {
    FAKE_BLAS_ENTRY("blas_create");
    if (!state().driver || state().devices.empty()) return CUBLAS_STATUS_NOT_INITIALIZED;
    auto h    = std::make_unique<cublasContext>();
    h->device = current_device();
    *handle   = h.get();
    // The machine owns the handle and the caller gets a bare pointer, valid until the machine is
    // cleared.
    state().handles.push_back(std::move(h));
    return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t blas_set_math_mode(cublasHandle_t handle, cublasMath_t mode) {
    FAKE_BLAS_ENTRY("blas_set_math_mode");
    if (handle == nullptr) return CUBLAS_STATUS_NOT_INITIALIZED;
    // Kept for math_mode to report; gemm computes the same way in either mode.
    handle->math = mode;
    return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t blas_set_stream(cublasHandle_t handle, cudaStream_t stream) {
    FAKE_BLAS_ENTRY("blas_set_stream");
    if (handle == nullptr) return CUBLAS_STATUS_NOT_INITIALIZED;
    // Stored unresolved: a null stream is turned into the default stream at each product.
    handle->stream = stream;
    return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t blas_sgemm(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb,
                          int m, int n, int k, const float* alpha, const float* A, int lda,
                          const float* B, int ldb, const float* beta, float* C, int ldc) {
    FAKE_BLAS_ENTRY("blas_sgemm");
    return gemm({"sgemm", handle, transa, transb, m, n, k, *alpha, *beta, A, CUDA_R_32F, lda, B,
                 CUDA_R_32F, ldb, C, CUDA_R_32F, ldc});
}

cublasStatus_t blas_gemm_ex(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb,
                            int m, int n, int k, const void* alpha, const void* A, cudaDataType Atype,
                            int lda, const void* B, cudaDataType Btype, int ldb, const void* beta,
                            void* C, cudaDataType Ctype, int ldc, cublasComputeType_t compute_type,
                            cublasGemmAlgo_t algo) {
    FAKE_BLAS_ENTRY("blas_gemm_ex");
    (void)algo;
    const auto is_float = [](cudaDataType t) { return t == CUDA_R_16F || t == CUDA_R_32F; };
    // A and B must share a type, while C may differ: half inputs may give a float result in the
    // 32F modes.
    if (!is_float(Atype) || !is_float(Btype) || !is_float(Ctype) || Atype != Btype) {
        return CUBLAS_STATUS_NOT_SUPPORTED;
    }
    double a = 0.0, b = 0.0;
    switch (compute_type) {
    case CUBLAS_COMPUTE_16F:
        // half inputs and output, half scalars
        if (Atype != CUDA_R_16F || Ctype != CUDA_R_16F) return CUBLAS_STATUS_NOT_SUPPORTED;
        // The compute type, not the matrix type, says what the scalars point to: half matrices
        // under a 32F mode still come with float alpha and beta.
        a = __half2float(*(const __half*)alpha);
        b = __half2float(*(const __half*)beta);
        break;
    case CUBLAS_COMPUTE_32F:
    case CUBLAS_COMPUTE_32F_FAST_16F:
    case CUBLAS_COMPUTE_32F_FAST_TF32:
        if (Atype == CUDA_R_32F && Ctype != CUDA_R_32F) return CUBLAS_STATUS_NOT_SUPPORTED;
        a = *(const float*)alpha;
        b = *(const float*)beta;
        break;
    default: return CUBLAS_STATUS_NOT_SUPPORTED;
    }
    return gemm({"gemm_ex", handle, transa, transb, m, n, k, a, b, A, Atype, lda, B, Btype, ldb, C,
                 Ctype, ldc});
}

} // namespace cuda_rt
