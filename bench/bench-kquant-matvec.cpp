// Matrix-vector products with k-quant weights, as a model's decoding step
// runs them: the activation row is converted to Q8_K, then the several-row
// dot product over chunks of 32 weight rows that the threads claim. Weights rotate through copies
// larger than the last-level cache, so each product reads from memory; the
// rate is printed against the read bandwidth measured in the same run.
#include "bench-common.h"

#include "quant/k-quants.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#if defined(HOSTLM_AVX2)
#define KQ_AVX2(fn) fn
#else
#define KQ_AVX2(fn) nullptr
#endif

namespace {

struct Variant {
    ggml_type type;
    const char* name;
    ggml_vec_dot_t scalar;
    ggml_vec_dot_t avx2;
};

const Variant kVariants[] = {
#define VEC_DOT_VARIANT(type, vdt, scalar, avx2) {type, #type, scalar, KQ_AVX2(avx2)},
#include "quant/k-vec-dot-variants.inc"
#undef VEC_DOT_VARIANT
};

constexpr int kCols = 4096;
constexpr size_t kPoolBytes = size_t(256) << 20; // well past the last-level cache

struct Matrix {
    size_t row_bytes;
    int rows;
    int copies;
    std::vector<uint8_t> data; // copies x rows x row_bytes
};

// Quantizes a few hundred distinct rows and repeats them; the values do not
// change the speed, and quantizing every row would dominate the run.
Matrix make_matrix(ggml_type type, int rows, std::mt19937& gen) {
    const ggml_type_traits_t t = ggml_internal_get_type_traits(type);
    Matrix m;
    m.row_bytes = kCols / QK_K * t.type_size;
    m.rows = rows;
    const size_t bytes = m.row_bytes * rows;
    m.copies = (int)std::max<size_t>(1, (kPoolBytes + bytes - 1) / bytes);
    m.data.resize(bytes * m.copies);

    const int distinct = 256;
    std::normal_distribution<float> nd(0.0f, 0.02f);
    std::vector<float> w(kCols);
    for (int r = 0; r < distinct; ++r) {
        for (float& v : w) v = nd(gen);
        t.from_float_reference(w.data(), m.data.data() + r * m.row_bytes, kCols);
    }
    for (int r = distinct; r < rows; ++r) {
        memcpy(m.data.data() + r * m.row_bytes, m.data.data() + (r % distinct) * m.row_bytes, m.row_bytes);
    }
    for (int c = 1; c < m.copies; ++c) memcpy(m.data.data() + c * bytes, m.data.data(), bytes);
    return m;
}

// One pass over every copy of the matrix: a mat-vec product per copy, with
// the several-row form of the dot product where one is given.
double time_matvec(const Matrix& m, ggml_vec_dot_t dot, ggml_vec_dot_rows_t rows_dot, hostlm_bench::Workers& pool,
                   const std::vector<float>& act, std::vector<float>& out, int runs) {
    std::vector<block_q8_K> y(kCols / QK_K);
    // threads claim chunks of rows, so that one thread held up by other load
    // on the machine does not hold up the product
    const int chunk = 32;
    std::atomic<int> next{0};
    return hostlm_bench::best_seconds(runs, [&] {
        for (int c = 0; c < m.copies; ++c) {
            const uint8_t* base = m.data.data() + (size_t)c * m.rows * m.row_bytes;
            quantize_row_q8_K(act.data(), y.data(), kCols);
            next.store(0, std::memory_order_relaxed);
            pool.run([&](int) {
                int r0;
                while ((r0 = next.fetch_add(chunk, std::memory_order_relaxed)) < m.rows) {
                    const int r1 = std::min(m.rows, r0 + chunk);
                    if (rows_dot != nullptr) {
                        rows_dot(kCols, &out[r0], base + r0 * m.row_bytes, m.row_bytes, y.data(), r1 - r0);
                    } else {
                        for (int r = r0; r < r1; ++r) dot(kCols, &out[r], base + r * m.row_bytes, y.data());
                    }
                }
            });
        }
    });
}

} // namespace

// Optional argument: run only the types whose name contains it ("Q4_K").
int main(int argc, char** argv) {
    const char* only = argc > 1 ? argv[1] : nullptr;
    ggml_init_params params = {1 << 20, nullptr, false};
    ggml_context* ctx = ggml_init(params); // fills the half-precision table

    const int all = hostlm_bench::default_threads();
    std::vector<int> counts = {1, 4, 8, all};
    counts.erase(std::remove_if(counts.begin(), counts.end(), [&](int n) { return n > all; }), counts.end());
    counts.erase(std::unique(counts.begin(), counts.end()), counts.end());

    // The machine may carry other load that drifts during the run, so each
    // figure is set against the bandwidth measured just before it.
    auto bandwidth = [](int n) { return hostlm_bench::read_bandwidth(size_t(1) << 30, n); };
    printf("weights of %d columns; rate = weight bytes read per second, against the streaming\n"
           "read bandwidth over 1 GiB with as many threads, measured just before\n\n", kCols);
    printf("%-15s %6s %8s %9s %12s %7s\n", "type", "rows", "threads", "GB/s", "read GB/s", "ratio");

    std::mt19937 gen(1234);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    std::vector<float> act(kCols);
    for (float& v : act) v = nd(gen);

    for (const Variant& v : kVariants) {
        if (only && !strstr(v.name, only)) continue;
        for (int rows : {4096, 11008}) {
            const Matrix m = make_matrix(v.type, rows, gen);
            const double bytes = (double)m.row_bytes * m.rows * m.copies;
            std::vector<float> out(rows);
            ggml_vec_dot_t best = v.avx2 ? v.avx2 : v.scalar;
            double t1 = 0.0;
            for (size_t i = 0; i < counts.size(); ++i) {
                const double bw = bandwidth(counts[i]);
                hostlm_bench::Workers pool(counts[i]);
                const double t = time_matvec(m, best, ggml_get_vec_dot_rows(v.type), pool, act, out, 7);
                if (i == 0) t1 = t;
                printf("%-15s %6d %8d %9.2f %12.2f %7.2f\n", v.name, rows, counts[i], bytes / t * 1e-9, bw * 1e-9,
                       bytes / t / bw);
            }
            if (v.avx2 && rows == 4096) {
                hostlm_bench::Workers one(1);
                const double ts = time_matvec(m, v.scalar, nullptr, one, act, out, 2);
                printf("%-15s %6d %8s %9.2f   scalar, one thread: AVX2 is %.1fx faster\n", v.name, rows, "1",
                       bytes / ts * 1e-9, ts / t1);
            }
        }
    }
    ggml_free(ctx);
    return 0;
}
