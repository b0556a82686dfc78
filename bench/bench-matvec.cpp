// Quantized matrix-vector products at the shapes of a 7B model's layers: one
// activation row, quantized to the weight type's vec_dot_type, against every
// weight row, the rows split across threads. Figures are weight bytes per
// second, as a share of the read bandwidth at the same thread count, and the
// AVX2 form over the scalar form of each dot product.
//
// Usage: bench-matvec [type name ...]   (default: every type of the variants list)
#include "bench-common.h"

#include "quant/vec-dot.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Workers that stay alive across runs and spin between them, so that a run
// costs what the kernel costs and not a thread start-up.
class Pool {
public:
    explicit Pool(int n) : n_(n) {
        for (int i = 1; i < n; ++i) threads_.emplace_back([this, i] { work(i); });
    }
    ~Pool() {
        stop_ = true;
        generation_.fetch_add(1);
        for (auto& t : threads_) t.join();
    }
    int size() const { return n_; }

    // Runs fn(ith, nth) on every thread; the caller is thread 0.
    void run(const std::function<void(int, int)>& fn) {
        job_ = &fn;
        done_.store(0);
        generation_.fetch_add(1, std::memory_order_release);
        fn(0, n_);
        for (int spins = 0; done_.load(std::memory_order_acquire) != n_ - 1; ++spins) relax(spins);
    }

private:
    // Spin briefly, then give the processor to whoever else wants it.
    static void relax(int spins) {
        if (spins < 4096) {
            __builtin_ia32_pause();
        } else {
            std::this_thread::yield();
        }
    }

    void work(int ith) {
        uint64_t seen = 0;
        for (;;) {
            uint64_t g;
            for (int spins = 0; (g = generation_.load(std::memory_order_acquire)) == seen;
                 ++spins) {
                relax(spins);
            }
            seen = g;
            if (stop_) return;
            (*job_)(ith, n_);
            done_.fetch_add(1, std::memory_order_release);
        }
    }

    int n_;
    std::vector<std::thread> threads_;
    std::atomic<uint64_t> generation_{0};
    std::atomic<int> done_{0};
    std::atomic<bool> stop_{false};
    const std::function<void(int, int)>* job_ = nullptr;
};

size_t last_level_cache_bytes() {
    // sysfs first: virtual machines often report a made-up figure to sysconf
    if (FILE* f = fopen("/sys/devices/system/cpu/cpu0/cache/index3/size", "r")) {
        unsigned kib = 0;
        const int got = fscanf(f, "%uK", &kib);
        fclose(f);
        if (got == 1 && kib > 0) return (size_t)kib * 1024;
    }
    const long v = sysconf(_SC_LEVEL3_CACHE_SIZE);
    return v > 0 ? (size_t)v : size_t(32) << 20;
}

// A fast, seeded source of values in [-1, 1).
struct XorShift {
    uint64_t s = 0x9E3779B97F4A7C15ull;
    float next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return (float)(int32_t)(s >> 32) * 0x1p-31f;
    }
};

// One weight matrix in `copies` copies back to back; runs cycle through the
// copies so that the weights stream from memory, not from the cache.
struct Weights {
    int rows = 0, cols = 0, copies = 0;
    size_t row_bytes = 0, matrix_bytes = 0;
    uint8_t* data = nullptr;

    Weights(ggml_type type, int rows_, int cols_, size_t min_total) : rows(rows_), cols(cols_) {
        row_bytes = ggml_type_size(type) * (size_t)(cols / ggml_blck_size(type));
        matrix_bytes = row_bytes * rows;
        copies = (int)std::max<size_t>(1, (min_total + matrix_bytes - 1) / matrix_bytes);
        const size_t total = (matrix_bytes * copies + 4095) / 4096 * 4096;
        data = static_cast<uint8_t*>(aligned_alloc(4096, total));
        const ggml_from_float_t quantize = ggml_internal_get_type_traits(type).from_float;
        XorShift rng;
        std::vector<float> row(cols);
        for (int r = 0; r < rows; ++r) {
            for (float& x : row) x = rng.next();
            quantize(row.data(), data + r * row_bytes, cols);
        }
        for (int c = 1; c < copies; ++c) memcpy(data + c * matrix_bytes, data, matrix_bytes);
    }
    ~Weights() { free(data); }
    Weights(const Weights&) = delete;
    Weights& operator=(const Weights&) = delete;
    const uint8_t* copy(int c) const { return data + (size_t)c * matrix_bytes; }
};

// Weight bytes per second of one matrix-vector product with `dot`: the
// median over `sweeps` passes through all copies (after one warm-up pass), so
// that a thread descheduled by another process on a shared machine spoils
// one sample, not the figure.
double matvec_rate(const ggml_vec_dot_variant& v, ggml_vec_dot_t dot, const Weights& w, Pool& pool,
                   int sweeps) {
    const ggml_from_float_t quantize_act = ggml_internal_get_type_traits(v.vec_dot_type).from_float;
    const size_t act_bytes =
        ggml_type_size(v.vec_dot_type) * (size_t)(w.cols / ggml_blck_size(v.vec_dot_type));
    std::vector<float> act(w.cols);
    XorShift rng;
    for (float& x : act) x = rng.next();
    std::vector<uint8_t> act_q(act_bytes);
    std::vector<float> out(w.rows);

    const uint8_t* weights = nullptr;
    const std::function<void(int, int)> rows_of_thread = [&](int ith, int nth) {
        const int dr = (w.rows + nth - 1) / nth;
        const int r1 = std::min(w.rows, dr * ith + dr);
        for (int r = dr * ith; r < r1; ++r)
            dot(w.cols, &out[r], weights + r * w.row_bytes, act_q.data());
    };
    std::vector<double> seconds;
    for (int sweep = 0; sweep <= sweeps; ++sweep) {
        for (int c = 0; c < w.copies; ++c) {
            const auto t0 = std::chrono::steady_clock::now();
            quantize_act(act.data(), act_q.data(), w.cols);
            weights = w.copy(c);
            pool.run(rows_of_thread);
            const auto t1 = std::chrono::steady_clock::now();
            if (sweep > 0) seconds.push_back(std::chrono::duration<double>(t1 - t0).count());
        }
    }
    std::nth_element(seconds.begin(), seconds.begin() + seconds.size() / 2, seconds.end());
    return (double)w.matrix_bytes / seconds[seconds.size() / 2];
}

bool wanted(const ggml_vec_dot_variant& v, int argc, char** argv) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == ggml_type_name(v.type)) return true;
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    // the first context fills the half-precision table the scalar forms read
    ggml_init_params params = {16, nullptr, false};
    ggml_context* ctx = ggml_init(params);

    const int all = hostlm_bench::default_threads();
    std::vector<int> thread_counts = {1, 4, 8, all};
    thread_counts.erase(
        std::remove_if(thread_counts.begin(), thread_counts.end(), [&](int t) { return t > all; }),
        thread_counts.end());
    thread_counts.erase(std::unique(thread_counts.begin(), thread_counts.end()),
                        thread_counts.end());

    const size_t llc = last_level_cache_bytes();
    std::vector<double> bandwidth;
    printf("read bandwidth:");
    for (int t : thread_counts) {
        bandwidth.push_back(hostlm_bench::read_bandwidth(size_t(512) << 20, t));
        printf("  %d thr %.1f GB/s", t, bandwidth.back() * 1e-9);
    }
    printf(
        "\nlast-level cache %zu MiB; each matrix cycles through copies of at least 4x that,\n"
        "so its weights stream from memory. Columns 4096, one activation row; the median\n"
        "product of several passes.\n\n",
        llc >> 20);
#if defined(HOSTLM_AVX2)
    printf("%-5s %6s %9s %4s %11s %8s %11s %8s %8s\n", "type", "rows", "MB/matrix", "thr",
           "avx2 GB/s", "of read", "scalar GB/s", "of read", "speed-up");
#else
    printf("%-5s %6s %9s %4s %11s %8s\n", "type", "rows", "MB/matrix", "thr", "scalar GB/s",
           "of read");
#endif

    const int cols = 4096;
    for (const ggml_vec_dot_variant& v : ggml_vec_dot_variants) {
        if (!wanted(v, argc, argv)) continue;
        for (int rows : {4096, 11008}) {
            Weights w(v.type, rows, cols, 4 * llc);
            for (size_t ti = 0; ti < thread_counts.size(); ++ti) {
                Pool pool(thread_counts[ti]);
                const double scalar = matvec_rate(v, v.scalar, w, pool, 1);
                printf("%-5s %6d %9.1f %4d ", ggml_type_name(v.type), rows, w.matrix_bytes * 1e-6,
                       thread_counts[ti]);
#if defined(HOSTLM_AVX2)
                const double avx2 = matvec_rate(v, v.avx2, w, pool, 4);
                printf("%11.2f %8.2f %11.2f %8.2f %8.2f\n", avx2 * 1e-9, avx2 / bandwidth[ti],
                       scalar * 1e-9, scalar / bandwidth[ti], avx2 / scalar);
#else
                printf("%11.2f %8.2f\n", scalar * 1e-9, scalar / bandwidth[ti]);
#endif
                fflush(stdout);
            }
        }
    }
    ggml_free(ctx);
    return 0;
}
