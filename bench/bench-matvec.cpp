// Quantized matrix-vector products at the shapes of a LLaMA model's layers
// (n_embd 4096, the 7B model, unless --embd says otherwise): one activation row, quantized to the weight type's vec_dot_type, against every
// weight row, the rows split across threads. Figures are weight bytes per
// second (GB/s), as a share of the read bandwidth at the same thread count
// ("of bw") and of a plain streaming read of the same weights in the same run
// ("of str"), for the MUL_MAT node's own passes (several-row dot products,
// chunks of rows claimed by the tasks), the one-row vec_dot and the scalar
// vec_dot.
//
// Usage: bench-matvec [--threads a,b,..] [--embd N] [type name ...]   (default: every type
// of the variants list at 1, 4, 8 and all threads; shapes N x N, N x n_ff and n_ff x N)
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

// Loads every byte of a row and combines them, computing nothing else: the
// streaming read that a product of these weights could at best achieve.
float stream_row(const uint8_t* p, size_t bytes) {
    uint64_t acc = 0;
    size_t i = 0;
#if defined(HOSTLM_AVX2)
    __m256i v = _mm256_setzero_si256();
    for (; i + 32 <= bytes; i += 32)
        v = _mm256_xor_si256(v, _mm256_loadu_si256((const __m256i*)(p + i)));
    acc = (uint64_t)_mm256_extract_epi64(v, 0) ^ (uint64_t)_mm256_extract_epi64(v, 3);
#endif
    for (; i + 8 <= bytes; i += 8) {
        uint64_t x;
        memcpy(&x, p + i, 8);
        acc ^= x;
    }
    return (float)(acc & 1);
}

// One way of going through the weights: before(weights) runs on the caller
// ahead of each product, run(ith, nth, weights) on every thread of the pool.
struct Job {
    std::function<void(const uint8_t*)> before;
    std::function<void(int, int, const uint8_t*)> run;
};

// Weight bytes per second of each job: the median product over `sweeps`
// passes through all copies (after one warm-up pass). The jobs take turns
// product by product, each on a different copy, so that all of them see the
// same moments of a shared machine and every product still reads weights
// that left the cache long ago; the median keeps a thread descheduled by
// another process from spoiling more than one sample.
std::vector<double> product_rates(const Weights& w, hostlm_bench::Workers& pool, int sweeps,
                                  const std::vector<Job>& jobs) {
    const int n_jobs = (int)jobs.size();
    const uint8_t* weights = nullptr;
    const Job* job = nullptr;
    const std::function<void(int)> on_thread = [&](int ith) { job->run(ith, pool.size(), weights); };
    std::vector<std::vector<double>> seconds(n_jobs);
    for (int sweep = 0; sweep <= sweeps; ++sweep) {
        for (int c = 0; c < w.copies; ++c) {
            for (int k = 0; k < n_jobs; ++k) {
                job = &jobs[k];
                weights = w.copy((c + k * w.copies / n_jobs) % w.copies);
                const auto t0 = std::chrono::steady_clock::now();
                job->before(weights);
                pool.run(on_thread);
                const auto t1 = std::chrono::steady_clock::now();
                if (sweep > 0) seconds[k].push_back(std::chrono::duration<double>(t1 - t0).count());
            }
        }
    }
    std::vector<double> rates;
    for (std::vector<double>& t : seconds) {
        std::nth_element(t.begin(), t.begin() + t.size() / 2, t.end());
        rates.push_back((double)w.matrix_bytes / t[t.size() / 2]);
    }
    return rates;
}

// Activations of one product: a row of floats and its vec_dot_type form,
// quantized once per product as the matrix kernel does.
struct Activation {
    ggml_from_float_t quantize;
    std::vector<float> x;
    std::vector<uint8_t> q;
    Activation(ggml_type type, int cols)
        : quantize(ggml_internal_get_type_traits(type).from_float),
          x(cols),
          q(ggml_type_size(type) * (size_t)(cols / ggml_blck_size(type))) {
        XorShift rng;
        for (float& v : x) v = rng.next();
    }
};

// Each thread takes one block of consecutive rows and runs rows(first row,
// row bytes, out, count) on it.
using RowsFn = std::function<void(const uint8_t*, size_t, float*, int)>;
Job block_job(const Weights& w, std::vector<float>& out, std::function<void()> before, RowsFn rows) {
    return {[before](const uint8_t*) { before(); },
            [&w, &out, rows](int ith, int nth, const uint8_t* weights) {
                const int dr = (w.rows + nth - 1) / nth;
                const int r0 = std::min(w.rows, dr * ith);
                const int r1 = std::min(w.rows, dr * ith + dr);
                rows(weights + r0 * w.row_bytes, w.row_bytes, &out[r0], r1 - r0);
            }};
}

Job matvec_job(const Weights& w, std::vector<float>& out, ggml_vec_dot_t dot, Activation& act, int cols) {
    return block_job(w, out, [&act, cols] { act.quantize(act.x.data(), act.q.data(), cols); },
                     [&act, dot, cols](const uint8_t* row, size_t bytes, float* o, int n) {
                         for (int r = 0; r < n; ++r) dot(cols, o + r, row + r * bytes, act.q.data());
                     });
}

Job stream_job(const Weights& w, std::vector<float>& out) {
    return block_job(w, out, [] {}, [](const uint8_t* row, size_t bytes, float* o, int n) {
        for (int r = 0; r < n; ++r) o[r] = stream_row(row + r * bytes, bytes);
    });
}

// The MUL_MAT node itself: its INIT pass (the activation's conversion) on the
// caller, its COMPUTE pass on every thread, with a work buffer of the size
// the planner gives it.
struct MulMat {
    ggml_context* ctx;
    ggml_tensor* node;
    std::vector<uint8_t> work;
    MulMat(ggml_type type, int rows, int cols, int n_threads) {
        ctx = ggml_init({4 * ggml_tensor_overhead() + (size_t)cols * 8 + (size_t)rows * 4 + (1 << 16), nullptr, true});
        ggml_tensor* w = ggml_new_tensor_2d(ctx, type, cols, rows);
        ggml_tensor* x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, cols);
        node = ggml_mul_mat(ctx, w, x);
        x->data = new float[cols];
        node->data = new float[rows];
        XorShift rng;
        for (int i = 0; i < cols; ++i) ((float*)x->data)[i] = rng.next();
        const ggml_type partner = ggml_internal_get_type_traits(type).vec_dot_type;
        const size_t converted = partner == GGML_TYPE_F32 ? 0 : ggml_type_size(partner) * cols / ggml_blck_size(partner);
        work.resize(converted == 0 ? 0 : converted + 64 * (n_threads - 1));
    }
    ~MulMat() {
        delete[] (float*)node->src[1]->data;
        delete[] (float*)node->data;
        ggml_free(ctx);
    }
    MulMat(const MulMat&) = delete;
    MulMat& operator=(const MulMat&) = delete;

    Job job(int n_threads) {
        return {[this, n_threads](const uint8_t* weights) {
                    node->src[0]->data = const_cast<uint8_t*>(weights);
                    ggml_compute_params p = {GGML_TASK_INIT, 0, n_threads, work.size(), work.data()};
                    ggml_compute_forward(&p, node);
                },
                [this](int ith, int nth, const uint8_t*) {
                    ggml_compute_params p = {GGML_TASK_COMPUTE, ith, nth, work.size(), work.data()};
                    ggml_compute_forward(&p, node);
                }};
    }
};

bool wanted(const ggml_vec_dot_variant& v, const std::vector<std::string>& names) {
    return names.empty() || std::find(names.begin(), names.end(), ggml_type_name(v.type)) != names.end();
}

} // namespace

int main(int argc, char** argv) {
    // the first context fills the half-precision table the scalar forms read
    ggml_init_params params = {16, nullptr, false};
    ggml_context* ctx = ggml_init(params);

    const int all = hostlm_bench::default_threads();
    std::vector<int> thread_counts = {1, 4, 8, all};
    std::vector<std::string> names;
    int n_embd = 4096;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--embd" && i + 1 < argc) {
            n_embd = atoi(argv[++i]);
        } else if (std::string(argv[i]) == "--threads" && i + 1 < argc) {
            thread_counts.clear();
            for (const char* p = argv[++i]; *p;) {
                thread_counts.push_back(atoi(p));
                while (*p && *p != ',') ++p;
                if (*p == ',') ++p;
            }
        } else {
            names.push_back(argv[i]);
        }
    }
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
        "\nlast-level cache %zu MiB; each matrix cycles through copies of at least 8x that,\n"
        "so its weights stream from memory. One activation row; the median product of\n"
        "several passes.\n\n",
        llc >> 20);
    printf(
        "\"stream\" reads the same weights with the same threads and row split,\n"
        "computing nothing: what a product could at best reach at that moment.\n\n");
    printf(
        "\"mul_mat\" is the MUL_MAT node's own passes (conversion of the activation, then\n"
        "the several-row dot products with tasks claiming chunks of rows); \"one\" the\n"
        "one-row vec_dot of this build and \"scalar\" the scalar one, each thread on one\n"
        "block of rows. \"of bw\" is the share of the read bandwidth, \"of str\" of the stream.\n\n");
    printf("%-5s %6s %6s %6s %3s %7s | %7s %6s %6s | %7s %6s | %7s %6s\n", "type", "cols", "rows", "MB", "thr",
           "stream", "mul_mat", "of bw", "of str", "one", "of bw", "scalar", "of bw");

    // the LLaMA rule: 2/3 of 4 n_embd, rounded up to a multiple of 256
    const int n_ff = (8 * n_embd / 3 + 255) / 256 * 256;
    const int shapes[][2] = {{n_embd, n_embd}, {n_embd, n_ff}, {n_ff, n_embd}}; // columns, rows
    for (const ggml_vec_dot_variant& v : ggml_vec_dot_variants) {
        if (!wanted(v, names)) continue;
        for (const auto& shape : shapes) {
            const int cols = shape[0], rows = shape[1];
            if (cols % ggml_blck_size(v.type) != 0) continue;
            Weights w(v.type, rows, cols, 8 * llc);
            Activation act(v.vec_dot_type, cols);
            std::vector<float> out(rows);
            for (size_t ti = 0; ti < thread_counts.size(); ++ti) {
                const int n = thread_counts[ti];
                hostlm_bench::Workers pool(n);
                MulMat mm(v.type, rows, cols, n);
                const double bw = bandwidth[ti];
                const std::vector<Job> jobs = {stream_job(w, out), mm.job(n),
                                               matvec_job(w, out, ggml_vec_dot_picked(v), act, cols),
                                               matvec_job(w, out, v.scalar, act, cols)};
                const std::vector<double> r = product_rates(w, pool, 3, jobs);
                const double stream = r[0], node = r[1], one = r[2], scalar = r[3];
                printf("%-5s %6d %6d %6.1f %3d %7.2f | %7.2f %6.2f %6.2f | %7.2f %6.2f | %7.2f %6.2f\n",
                       ggml_type_name(v.type), cols, rows, w.matrix_bytes * 1e-6, n, stream * 1e-9, node * 1e-9,
                       node / bw, node / stream, one * 1e-9, one / bw, scalar * 1e-9, scalar / bw);
                fflush(stdout);
            }
        }
    }
    ggml_free(ctx);
    return 0;
}
