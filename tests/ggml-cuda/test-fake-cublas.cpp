// The fake cuBLAS multiplies column-major operands as cuBLAS does, refuses
// the arguments cuBLAS refuses, and reports operands outside device memory.
#include "fake-machine.h"

#include <cuda_fp16.h>

#include <cmath>

namespace {

using cuda_test::device;

// Gives each test two fake devices and one cuBLAS handle. The handle is created before a test can
// switch devices, so it belongs to the device current at set-up; RefusedArguments depends on this
// when it moves to device 1.
class FakeBlas : public cuda_test::FakeMachine {
protected:
    // The order matters: the devices must be installed before a handle can be created on one. A
    // failed ASSERT here makes GoogleTest skip the test body, so no test runs with a null handle.
    void SetUp() override {
        FakeMachine::SetUp();
        cuda_fake::install({device("A"), device("B")});
        ASSERT_EQ(cuda_rt::blas_create(&handle_), CUBLAS_STATUS_SUCCESS);
    }

    // Allocates on the current device, so a test that switches devices must upload first. The
    // checks are EXPECT because ASSERT cannot be used in a function that returns a value.
    template <class T> T* upload(const std::vector<T>& host) {
        void* p = nullptr;
        EXPECT_EQ(cuda_rt::malloc(&p, host.size() * sizeof(T)), cudaSuccess);
        EXPECT_EQ(cuda_rt::memcpy(p, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
        return (T*)p;
    }
    // Products run on the handle's default stream, as no test sets another, so this blocking copy
    // needs no synchronisation call before it.
    template <class T> std::vector<T> download(const T* dev, size_t n) {
        std::vector<T> host(n);
        EXPECT_EQ(cuda_rt::memcpy(host.data(), dev, n * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
        return host;
    }

    cublasHandle_t handle_ = nullptr;
};

// How many products of that name were queued since the last look.
int queued(const std::string& name) {
    // take_ops empties the whole log, so operations of other names are dropped too: a second call
    // counts only what was queued after this one.
    int n = 0;
    for (const cuda_fake::op& o : cuda_fake::take_ops()) n += o.name == name;
    return n;
}

// op(A)(i, l) of a column-major operand.
float at(const std::vector<float>& m, bool trans, int ld, int i, int l) {
    // ld is the distance between stored columns. With trans and ld 9, op(A)(1, 2) is stored at row
    // 2 of column 1, index 2 + 1 * 9 = 11.
    return trans ? m[(size_t)l + (size_t)i * ld] : m[(size_t)i + (size_t)l * ld];
}

TEST_F(FakeBlas, SgemmIsColumnMajor) {
    const struct {
        cublasOperation_t ta, tb;
        int               m, n, k, pad; // leading dimensions are rows + pad
        float             alpha, beta;
    } cases[] = {
        {CUBLAS_OP_N, CUBLAS_OP_N, 5, 3, 7, 0, 1.0f, 0.0f},
        {CUBLAS_OP_T, CUBLAS_OP_N, 5, 3, 7, 2, 1.0f, 0.0f}, // the library's usual form: weights transposed
        {CUBLAS_OP_N, CUBLAS_OP_T, 4, 6, 2, 1, 0.5f, 1.0f}, // beta 1 adds to C
        {CUBLAS_OP_T, CUBLAS_OP_T, 1, 1, 9, 3, -2.0f, 0.0f},
    };
    hostlm_test::Rng rng(7);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.m) + "x" + std::to_string(c.n) + "x" + std::to_string(c.k));
        const bool ta = c.ta != CUBLAS_OP_N, tb = c.tb != CUBLAS_OP_N;
        // A transposed operand is stored with its rows and columns swapped, so its leading
        // dimension starts from the other size. The second case gives lda = 7 + 2, ldb = 7 + 2 and
        // ldc = 5 + 2.
        const int  lda = (ta ? c.k : c.m) + c.pad, ldb = (tb ? c.n : c.k) + c.pad, ldc = c.m + c.pad;
        // Leading dimension times stored columns, padding included: 9 * 5 = 45 floats for A in the
        // second case.
        const std::vector<float> a = rng.uniform_vector((size_t)lda * (ta ? c.m : c.k));
        const std::vector<float> b = rng.uniform_vector((size_t)ldb * (tb ? c.k : c.n));
        // The host keeps C as it was before the product, both for the beta term and to check the
        // padding rows.
        const std::vector<float> c0 = rng.uniform_vector((size_t)ldc * c.n);
        float* da = upload(a);
        float* db = upload(b);
        float* dc = upload(c0);
        ASSERT_EQ(cuda_rt::blas_sgemm(handle_, c.ta, c.tb, c.m, c.n, c.k, &c.alpha, da, lda, db, ldb, &c.beta,
                                      dc, ldc),
                  CUBLAS_STATUS_SUCCESS);
        const std::vector<float> got = download(dc, c0.size());
        for (int j = 0; j < c.n; ++j) {
            for (int i = 0; i < c.m; ++i) {
                // The reference is summed in double, so its own rounding is negligible beside that
                // of the float product.
                double sum = 0, sum_abs = 0;
                for (int l = 0; l < c.k; ++l) {
                    const double term = (double)at(a, ta, lda, i, l) * at(b, tb, ldb, l, j);
                    sum += term;
                    sum_abs += std::fabs(term);
                }
                const double want = c.alpha * sum + c.beta * c0[(size_t)i + (size_t)j * ldc];
                // The tolerance follows the sum of absolute terms, since terms that cancel leave a
                // small result but not a small rounding error. The added 1 keeps it above zero
                // when the terms are tiny.
                EXPECT_NEAR(got[(size_t)i + (size_t)j * ldc], want,
                            hostlm_test::sum_tolerance(std::fabs(c.alpha) * sum_abs + 1, 1.2e-7))
                    << i << ", " << j;
            }
            // the padding rows of C are left alone
            for (int i = c.m; i < ldc; ++i) EXPECT_EQ(got[(size_t)i + (size_t)j * ldc], c0[(size_t)i + (size_t)j * ldc]);
        }
    }
    EXPECT_EQ(queued("sgemm"), 4);
}

// Zero times NaN is NaN, so 2 * 3 = 6 comes out only if C is not read at all when beta is 0.
TEST_F(FakeBlas, BetaZeroIgnoresWhatCHeld) {
    float* a = upload(std::vector<float>{2.0f});
    float* b = upload(std::vector<float>{3.0f});
    float* c = upload(std::vector<float>{NAN});
    const float one = 1.0f, zero = 0.0f;
    ASSERT_EQ(cuda_rt::blas_sgemm(handle_, CUBLAS_OP_N, CUBLAS_OP_N, 1, 1, 1, &one, a, 1, b, 1, &zero, c, 1),
              CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(download(c, 1)[0], 6.0f);
}

TEST_F(FakeBlas, GemmExInHalves) {
    // 2 x 2 times 2 x 1, all in halves; exact in half precision
    std::vector<__half> a = {__float2half(1.0f), __float2half(3.0f), __float2half(2.0f), __float2half(4.0f)};
    // Column-major order makes the rows of A above (1, 2) and (3, 4); B is a single column.
    std::vector<__half> b = {__float2half(0.5f), __float2half(0.25f)};
    std::vector<__half> c = {__float2half(0.0f), __float2half(0.0f)};
    __half* da = upload(a);
    __half* db = upload(b);
    __half* dc = upload(c);
    const __half one = __float2half(1.0f), zero = __float2half(0.0f);
    ASSERT_EQ(cuda_rt::blas_gemm_ex(handle_, CUBLAS_OP_N, CUBLAS_OP_N, 2, 1, 2, &one, da, CUDA_R_16F, 2, db,
                                    CUDA_R_16F, 2, &zero, dc, CUDA_R_16F, 2, CUBLAS_COMPUTE_16F,
                                    CUBLAS_GEMM_DEFAULT_TENSOR_OP),
              CUBLAS_STATUS_SUCCESS);
    const std::vector<__half> got = download(dc, 2);
    EXPECT_EQ(__half2float(got[0]), 1.0f); // 1 × 0.5 + 2 × 0.25
    EXPECT_EQ(__half2float(got[1]), 2.5f); // 3 × 0.5 + 4 × 0.25
    // Counted before the refused call below, so the one product is the accepted one.
    EXPECT_EQ(queued("gemm_ex"), 1);
    // half operands into a float product with half scalars is no cuBLAS form
    EXPECT_EQ(cuda_rt::blas_gemm_ex(handle_, CUBLAS_OP_N, CUBLAS_OP_N, 2, 1, 2, &one, da, CUDA_R_16F, 2, db,
                                    CUDA_R_16F, 2, &zero, dc, CUDA_R_32F, 2, CUBLAS_COMPUTE_16F,
                                    CUBLAS_GEMM_DEFAULT),
              CUBLAS_STATUS_NOT_SUPPORTED);
}

// Bad sizes only return a status, while operands that reach outside device memory must also be
// reported as a violation; the table checks the two separately.
TEST_F(FakeBlas, RefusedArguments) {
    float* a = upload(std::vector<float>(12, 1.0f));
    // Left unset because only its address matters: the call that gets it must be refused.
    float  host[12];
    const float one = 1.0f;
    const struct {
        int          m, n, k, lda, ldb, ldc;
        const float* b;
        cublasStatus_t want;
        bool           violation;
    } cases[] = {
        {3, 4, 1, 3, 1, 3, a, CUBLAS_STATUS_SUCCESS, false},
        {3, 4, 1, 2, 1, 3, a, CUBLAS_STATUS_INVALID_VALUE, false}, // lda below m
        {3, 4, 1, 3, 1, 2, a, CUBLAS_STATUS_INVALID_VALUE, false}, // ldc below m
        {-1, 4, 1, 3, 1, 3, a, CUBLAS_STATUS_INVALID_VALUE, false},
        {3, 4, 5, 3, 5, 3, a, CUBLAS_STATUS_INVALID_VALUE, true},  // A spans 15 floats of its 12
        {3, 4, 1, 3, 1, 3, host, CUBLAS_STATUS_INVALID_VALUE, true}, // B in host memory
    };
    for (const auto& c : cases) {
        // A fresh C for each case, 3 rows by 4 columns; with beta 1 an accepted product would add
        // to what an earlier one left.
        float* dc = upload(std::vector<float>(12, 0.0f));
        EXPECT_EQ(cuda_rt::blas_sgemm(handle_, CUBLAS_OP_N, CUBLAS_OP_N, c.m, c.n, c.k, &one, a, c.lda, c.b,
                                      c.ldb, &one, dc, c.ldc),
                  c.want);
        // Taking the violations clears them, so each case answers only for its own.
        EXPECT_EQ(!cuda_fake::take_violations().empty(), c.violation);
    }
    // a handle is used on its own device
    ASSERT_EQ(cuda_rt::set_device(1), cudaSuccess);
    float* dc = nullptr;
    // The expected status differs from the INVALID_VALUE of the bad operands above, which ties the
    // refusal to the handle's device and not to the null C.
    EXPECT_EQ(cuda_rt::blas_sgemm(handle_, CUBLAS_OP_N, CUBLAS_OP_N, 1, 1, 1, &one, a, 1, a, 1, &one, dc, 1),
              CUBLAS_STATUS_EXECUTION_FAILED);
    EXPECT_FALSE(cuda_fake::take_violations().empty());
}

} // namespace
