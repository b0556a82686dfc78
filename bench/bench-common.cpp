/*
 * Measures how fast the machine can read memory and do multiply-adds, and provides the threads and
 * the background load that benchmarks need. Both rates divide a known amount of work by the
 * shortest time best_seconds finds. The bandwidth passes run on a Workers group that stays alive
 * between them, while fma_peak starts and joins its threads inside each timed call. Results are
 * folded into atomics so that the compiler can't drop the work. Competitor starts the running
 * executable again as a child process, which is meant to end up in burn and loop over fma_peak
 * until it is killed.
 */
#include "bench-common.h"

#include "cpu/thread-group.h"
#include "ggml.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#if defined(HOSTLM_AVX2)
#include <immintrin.h>
#endif

namespace hostlm_bench {

double best_seconds(int runs, const std::function<void()>& fn) {
    fn();
    // Larger than any real time, so the first timed run replaces it; with runs at 0 it is what the
    // caller gets. The minimum is kept because interruptions can only make a run longer.
    double best = 1e30;
    for (int r = 0; r < runs; ++r) {
        const int64_t t0 = ggml_time_us();
        fn();
        best = std::min(best, (ggml_time_us() - t0) * 1e-6);
    }
    return best;
}

// hardware_concurrency may return 0 when the count is unknown.
int default_threads() { return (int)std::max(1u, std::thread::hardware_concurrency()); }

namespace {

// Shared by all reading threads, hence atomic; each adds its result once per pass, so contention
// here does not weigh on the reads.
std::atomic<uint64_t> g_sink{0};

constexpr int kStreams = 4;

// Reads n bytes (a multiple of 64 * kStreams) as kStreams streams side by
// side, each a quarter of the span, fetching each stream 512 bytes ahead:
// the way the several-row kernels read four weight rows at once.
uint64_t read_streams(const uint8_t* p, size_t n) {
    // For n = 1024 each stream covers 256 bytes, four steps of 64. The aligned loads below need p
    // on a 32-byte boundary.
    const size_t per = n / kStreams;
#if defined(HOSTLM_AVX2)
    __m256i acc[kStreams];
    for (int s = 0; s < kStreams; ++s) acc[s] = _mm256_setzero_si256();
    for (size_t i = 0; i < per; i += 64) {
        for (int s = 0; s < kStreams; ++s) {
            const uint8_t* q = p + s * per + i;
            // Near the end of a stream this points past it, which is harmless: a prefetch never
            // faults.
            _mm_prefetch((const char*)q + 512, _MM_HINT_T0);
            const __m256i v = _mm256_xor_si256(_mm256_load_si256((const __m256i*)q),
                                               _mm256_load_si256((const __m256i*)(q + 32)));
            acc[s] = _mm256_xor_si256(acc[s], v);
        }
    }
    __m256i all = acc[0];
    for (int s = 1; s < kStreams; ++s) all = _mm256_xor_si256(all, acc[s]);
    uint64_t lanes[4];
    _mm256_storeu_si256((__m256i*)lanes, all);
    return lanes[0] ^ lanes[1] ^ lanes[2] ^ lanes[3];
#else
    uint64_t acc[kStreams] = {};
    for (size_t i = 0; i < per; i += 8) {
        for (int s = 0; s < kStreams; ++s) {
            uint64_t v;
            memcpy(&v, p + s * per + i, 8);
            acc[s] ^= v;
        }
    }
    return acc[0] ^ acc[1] ^ acc[2] ^ acc[3];
#endif
}

} // namespace

Workers::Workers(int n) : n_(n) {
    int rc = 0;
    group_ = ggml_thread_group_acquire(n, &rc);
    // Aborting here means every constructed Workers has a usable group, so run and the destructor
    // need no check.
    if (rc != 0) {
        fprintf(stderr, "cannot start %d threads (error %d)\n", n, rc);
        abort();
    }
}

Workers::~Workers() { ggml_thread_group_release(group_); }

void Workers::run(const std::function<void(int)>& fn) {
    // The group takes a plain function pointer and a void pointer, so fn travels as the argument
    // and a lambda without captures calls it. The const_cast only fits the parameter type; the
    // lambda restores the const.
    ggml_thread_group_run(
        group_, n_, [](void* arg, int ith) { (*static_cast<const std::function<void(int)>*>(arg))(ith); },
        const_cast<std::function<void(int)>*>(&fn), GGML_RUN_EVERY_THREAD);
}

double read_bandwidth(size_t bytes, int n_threads, int runs) {
    Workers workers(n_threads);
    // Rounded down so that every stream is whole 64-byte blocks: 2^30 bytes on 6 threads give
    // 178956800 each. n_threads must be at least 1. The result is computed from this rounded size,
    // not from bytes.
    const size_t per = bytes / n_threads / (64 * kStreams) * (64 * kStreams);
    uint8_t* buf = static_cast<uint8_t*>(aligned_alloc(4096, per * n_threads + 4096));
    // first touch from the threads that will read, so pages spread as in use
    workers.run([&](int ith) { memset(buf + ith * per, ith + 1, per); });
    const std::function<void(int)> read = [&](int ith) { g_sink ^= read_streams(buf + ith * per, per); };
    const double s = best_seconds(runs, [&] { workers.run(read); });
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
        // Each step pulls a value toward about 1e-7 / 1e-6 = 0.1, so the chains neither overflow
        // nor sink into slow denormals however long they run.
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
    // Two operations on 8 lanes in 10 chains, 20 million times: 3.2e9 per thread. The scalar
    // branch has no lanes and comes to 4e8.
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

Competitor::Competitor() {
    pid_ = fork();
    if (pid_ == 0) {
        setsid();
        prctl(PR_SET_PDEATHSIG, SIGKILL); // never outlives the benchmark
        execl("/proc/self/exe", "bench", "--burn", (char*)nullptr);
        // Reached only if execl fails. _exit skips the exit handlers and stdio buffers copied from
        // the parent, which would otherwise run or print twice.
        _exit(127);
    }
    usleep(300 * 1000); // let it take the cores
}

Competitor::~Competitor() {
    // After a failed fork pid_ is -1, and kill with -1 would signal every process the user may
    // signal.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        // Reaps the child, so no zombie is left and its load is gone when the destructor returns.
        waitpid(pid_, nullptr, 0);
    }
}

int burn() {
    // The default action of SIGALRM ends the whole process, which is the way out of the endless
    // loops below if no kill arrives.
    alarm(600);
    const int n = default_threads();
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
        threads.emplace_back([] {
            while (true) fma_peak(1);
        });
    }
    for (auto& t : threads) t.join();
    return 0;
}

} // namespace hostlm_bench
