#include "bench-common.h"

#include "ggml.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#if defined(HOSTLM_AVX2)
#include <immintrin.h>
#endif

namespace hostlm_bench {

double best_seconds(int runs, const std::function<void()>& fn) {
    fn();
    double best = 1e30;
    for (int r = 0; r < runs; ++r) {
        const int64_t t0 = ggml_time_us();
        fn();
        best = std::min(best, (ggml_time_us() - t0) * 1e-6);
    }
    return best;
}

int default_threads() { return (int)std::max(1u, std::thread::hardware_concurrency()); }

namespace {

std::atomic<uint64_t> g_sink{0};

uint64_t read_chunk(const uint8_t* p, size_t n) {
#if defined(HOSTLM_AVX2)
    __m256i acc0 = _mm256_setzero_si256(), acc1 = acc0, acc2 = acc0, acc3 = acc0;
    size_t i = 0;
    for (; i + 128 <= n; i += 128) {
        acc0 = _mm256_xor_si256(acc0, _mm256_load_si256((const __m256i*)(p + i)));
        acc1 = _mm256_xor_si256(acc1, _mm256_load_si256((const __m256i*)(p + i + 32)));
        acc2 = _mm256_xor_si256(acc2, _mm256_load_si256((const __m256i*)(p + i + 64)));
        acc3 = _mm256_xor_si256(acc3, _mm256_load_si256((const __m256i*)(p + i + 96)));
    }
    const __m256i acc = _mm256_xor_si256(_mm256_xor_si256(acc0, acc1), _mm256_xor_si256(acc2, acc3));
    uint64_t lanes[4];
    _mm256_storeu_si256((__m256i*)lanes, acc);
    return lanes[0] ^ lanes[1] ^ lanes[2] ^ lanes[3];
#else
    uint64_t acc = 0;
    for (size_t i = 0; i + 8 <= n; i += 8) {
        uint64_t v;
        memcpy(&v, p + i, 8);
        acc ^= v;
    }
    return acc;
#endif
}

} // namespace

double read_bandwidth(size_t bytes, int n_threads) {
    bytes = bytes / 4096 * 4096;
    uint8_t* buf = static_cast<uint8_t*>(aligned_alloc(4096, bytes));
    // first touch from the threads that will read, so pages spread as in use
    const size_t per = bytes / n_threads / 128 * 128;
    auto run = [&](bool touch) {
        std::vector<std::thread> threads;
        for (int t = 0; t < n_threads; ++t) {
            threads.emplace_back([&, t] {
                uint8_t* p = buf + t * per;
                if (touch) {
                    memset(p, t + 1, per);
                } else {
                    g_sink ^= read_chunk(p, per);
                }
            });
        }
        for (auto& th : threads) th.join();
    };
    run(true);
    const double s = best_seconds(5, [&] { run(false); });
    free(buf);
    return (double)per * n_threads / s;
}

double fma_peak(int n_threads) {
    const int64_t iters = 20000000;
    std::atomic<float> sink{0};
    auto worker = [&] {
#if defined(HOSTLM_AVX2)
        // ten independent chains hide the FMA latency
        __m256 a[10];
        for (int k = 0; k < 10; ++k) a[k] = _mm256_set1_ps(1.0f + k * 1e-3f);
        const __m256 m = _mm256_set1_ps(0.999999f), c = _mm256_set1_ps(1e-7f);
        for (int64_t i = 0; i < iters; ++i) {
            for (int k = 0; k < 10; ++k) a[k] = _mm256_fmadd_ps(a[k], m, c);
        }
        __m256 s = a[0];
        for (int k = 1; k < 10; ++k) s = _mm256_add_ps(s, a[k]);
        float out[8];
        _mm256_storeu_ps(out, s);
        sink = sink + out[0];
#else
        float a[10];
        for (int k = 0; k < 10; ++k) a[k] = 1.0f + k * 1e-3f;
        for (int64_t i = 0; i < iters; ++i) {
            for (int k = 0; k < 10; ++k) a[k] = a[k] * 0.999999f + 1e-7f;
        }
        sink = sink + a[0];
#endif
    };
#if defined(HOSTLM_AVX2)
    const double flops_per_thread = 2.0 * 8 * 10 * iters;
#else
    const double flops_per_thread = 2.0 * 10 * iters;
#endif
    const double s = best_seconds(3, [&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < n_threads; ++t) threads.emplace_back(worker);
        for (auto& th : threads) th.join();
    });
    return flops_per_thread * n_threads / s;
}

} // namespace hostlm_bench
