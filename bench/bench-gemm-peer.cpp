// Batched matrix products (prompt processing: 512 activation rows) of the
// shapes of a 4096-wide model, through the graph executor, against OpenBLAS
// cblas_sgemm on the same shapes and thread count in the same run (when the
// build found it), and against the FMA peak. Then the thread-scaling table of
// one product, and the fixed costs around the products: the activation
// conversion of the INIT pass (one thread) and the thread start per call.
//
// Usage: bench-gemm-peer [threads [type ...]]   (default: 8 threads; f32 f16
//        q4_0 q8_0 q4_K)
#include "bench-common.h"

#include "ggml.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#if defined(HOSTLM_HAVE_OPENBLAS)
#include <cblas.h>
#endif

namespace {

constexpr int kBatch = 512;
// distinct weight rows made per tensor; the rest repeat them, so that
// quantizing a 45-million-value tensor takes no longer than the products
constexpr int kDistinctRows = 64;

// Things to time against each other: on a shared machine whose cores other
// work comes and goes on, each round runs every contender once, and each
// keeps its best time, so that all are measured in the same conditions.
struct Contender {
    std::string name;
    std::function<void()> run;
    double settle = 0; // seconds of pause after each run (see BlasProduct)
    double best = 1e30;
};

// Rounds until about `budget` seconds have passed (at least 3, at most 15),
// after one warm-up run of each.
void race(std::vector<Contender>& cs, double budget) {
    const int64_t t0 = ggml_time_us();
    double settle = 0;
    for (Contender& c : cs) c.run(), settle += c.settle;
    const double warm = std::max(1e-6, (ggml_time_us() - t0) * 1e-6 + settle);
    const int rounds = std::min(15, std::max(3, (int)(budget / warm)));
    for (int r = 0; r < rounds; ++r) {
        for (Contender& c : cs) {
            const int64_t t = ggml_time_us();
            c.run();
            c.best = std::min(c.best, (ggml_time_us() - t) * 1e-6);
            if (c.settle > 0) std::this_thread::sleep_for(std::chrono::duration<double>(c.settle));
        }
    }
}

struct Shape {
    const char* what;
    int64_t k; // row length (ne00)
    int64_t m; // weight rows (ne01)
};

const Shape kShapes[] = {
    {"attention 4096 x 4096", 4096, 4096},
    {"up/gate 11008 x 4096", 4096, 11008},
    {"down 4096 x 11008", 11008, 4096},
};

struct Product {
    ggml_context* ctx = nullptr;
    ggml_cgraph* graph = nullptr;
    ggml_tensor* x = nullptr;
    double flops = 0;
};

void fill_rows(ggml_tensor* t, std::mt19937& gen) {
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    const int64_t n = t->ne[0];
    const int64_t rows = ggml_nrows(t);
    const int64_t distinct = std::min<int64_t>(rows, kDistinctRows);
    std::vector<float> v(n);
    for (int64_t r = 0; r < distinct; ++r) {
        for (float& f : v) f = dist(gen);
        char* dst = (char*)t->data + r * t->nb[1];
        if (t->type == GGML_TYPE_F32) {
            memcpy(dst, v.data(), n * sizeof(float));
        } else {
            ggml_internal_get_type_traits(t->type).from_float(v.data(), dst, (int)n);
        }
    }
    for (int64_t r = distinct; r < rows; ++r) {
        memcpy((char*)t->data + r * t->nb[1], (char*)t->data + (r % distinct) * t->nb[1], t->nb[1]);
    }
}

Product make_product(ggml_type type, const Shape& s, int rows) {
    Product p;
    const size_t wbytes = (size_t)(s.k / ggml_blck_size(type) * ggml_type_size(type)) * s.m;
    const size_t mem = wbytes + (size_t)s.k * rows * 4 + (size_t)s.m * rows * 4 +
                       4 * ggml_tensor_overhead() + ggml_graph_overhead() + (1 << 20);
    p.ctx = ggml_init({mem, nullptr, false});
    std::mt19937 gen(1);
    ggml_tensor* w = ggml_new_tensor_2d(p.ctx, type, s.k, s.m);
    p.x = ggml_new_tensor_2d(p.ctx, GGML_TYPE_F32, s.k, rows);
    fill_rows(w, gen);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (int64_t i = 0; i < ggml_nelements(p.x); ++i) ((float*)p.x->data)[i] = dist(gen);
    p.graph = ggml_new_graph(p.ctx);
    ggml_build_forward_expand(p.graph, ggml_mul_mat(p.ctx, w, p.x));
    p.flops = 2.0 * s.k * s.m * rows;
    return p;
}

// A contender computing the product's graph with n_threads.
Contender graph_contender(const std::string& name, Product& p, int n_threads) {
    auto plan = std::make_shared<ggml_cplan>(ggml_graph_plan(p.graph, n_threads));
    auto work = std::make_shared<std::vector<uint8_t>>(plan->work_size);
    plan->work_data = work->data();
    ggml_cgraph* graph = p.graph;
    return {name, [plan, work, graph] { ggml_graph_compute(graph, plan.get()); }};
}

// Seconds of the INIT pass's work: every activation row converted to the
// weight type's dot partner on one thread; 0 when none is needed.
double conversion_seconds(Product& p, ggml_type type) {
    const ggml_type dot_type = ggml_internal_get_type_traits(type).vec_dot_type;
    if (dot_type == GGML_TYPE_F32) return 0;
    const ggml_from_float_t from_float = ggml_internal_get_type_traits(dot_type).from_float;
    const int64_t k = p.x->ne[0];
    std::vector<uint8_t> out((size_t)(k / ggml_blck_size(dot_type) * ggml_type_size(dot_type)) *
                             p.x->ne[1]);
    const size_t row = out.size() / p.x->ne[1];
    return hostlm_bench::best_seconds(5, [&] {
        for (int64_t r = 0; r < p.x->ne[1]; ++r) {
            from_float((const float*)p.x->data + r * k, out.data() + r * row, (int)k);
        }
    });
}

#if defined(HOSTLM_HAVE_OPENBLAS)
// C (rows x m) = X (rows x k) times W (m x k) transposed: the product's layout.
// OpenBLAS's threads spin for a while after a call (about 2^28 cycles by
// default), which would take cores from whatever runs next: its contenders
// pause for kBlasSettle after each run.
const double kBlasSettle = 0.25;

struct BlasProduct {
    std::vector<float> w, x, c;
    int rows, m, k;
    BlasProduct(const Shape& s, int rows_) : w((size_t)s.k * s.m), x((size_t)s.k * rows_), c((size_t)s.m * rows_),
                                              rows(rows_), m((int)s.m), k((int)s.k) {
        std::mt19937 gen(2);
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        for (float& f : w) f = dist(gen);
        for (float& f : x) f = dist(gen);
    }
    void run(int n_threads) {
        openblas_set_num_threads(n_threads);
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, m, k, 1.0f, x.data(), k, w.data(), k, 0.0f,
                    c.data(), m);
    }
};
#endif

// Seconds of one graph computation whose only node is a tiny product that
// every thread takes part in: the cost of starting and joining the threads.
double thread_start_seconds(int n_threads) {
    ggml_context* ctx = ggml_init({16 << 20, nullptr, false});
    ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 32, 64);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 32, 1);
    memset(w->data, 0, ggml_nbytes(w));
    memset(x->data, 0, ggml_nbytes(x));
    ggml_cgraph* g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, ggml_mul_mat(ctx, w, x));
    ggml_cplan plan = ggml_graph_plan(g, n_threads);
    std::vector<uint8_t> work(plan.work_size + 1);
    plan.work_data = work.data();
    const double s = hostlm_bench::best_seconds(50, [&] { ggml_graph_compute(g, &plan); });
    ggml_free(ctx);
    return s;
}

// Slowest over fastest finish of n_threads threads doing the same FMA work,
// worst of three rounds: 1.0 when every thread has a core of its own; more
// when cores are shared with other work, which then holds up every product
// whose rows are split evenly over the threads.
double thread_spread(int n_threads) {
    double worst = 1;
    for (int round = 0; round < 3; ++round) {
        std::vector<double> end(n_threads);
        const int64_t t0 = ggml_time_us();
        std::vector<std::thread> threads;
        for (int t = 0; t < n_threads; ++t) {
            threads.emplace_back([&end, t, t0] {
                volatile float v = 1.0f;
                float a[8];
                for (int k = 0; k < 8; ++k) a[k] = v + k;
                for (int i = 0; i < 10000000; ++i)
                    for (int k = 0; k < 8; ++k) a[k] = fmaf(a[k], 0.999999f, 1e-7f);
                v = a[0] + a[7];
                end[t] = (double)(ggml_time_us() - t0);
            });
        }
        for (std::thread& th : threads) th.join();
        worst = std::max(worst, *std::max_element(end.begin(), end.end()) / *std::min_element(end.begin(), end.end()));
    }
    return worst;
}

bool parse_type(const char* name, ggml_type* out) {
    for (int t = 0; t < GGML_TYPE_COUNT; ++t) {
        if (ggml_blck_size((ggml_type)t) == 0) continue;
        if (strcmp(ggml_type_name((ggml_type)t), name) == 0) {
            *out = (ggml_type)t;
            return true;
        }
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    int n_threads = std::min(8, hostlm_bench::default_threads());
    std::vector<ggml_type> types = {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q4_0, GGML_TYPE_Q8_0,
                                    GGML_TYPE_Q4_K};
    if (argc > 1) n_threads = std::max(1, atoi(argv[1]));
    if (argc > 2) {
        types.clear();
        for (int i = 2; i < argc; ++i) {
            ggml_type t;
            if (!parse_type(argv[i], &t)) {
                fprintf(stderr, "unknown type %s\n", argv[i]);
                return 1;
            }
            types.push_back(t);
        }
    }

    // the first context fills the half-precision tables
    ggml_context* tables = ggml_init({1 << 20, nullptr, false});

    const double peak = hostlm_bench::fma_peak(n_threads);
    printf("MUL_MAT of %d activation rows, %d threads: FMA peak %.0f GFLOP/s, thread spread %.2f\n", kBatch,
           n_threads, peak * 1e-9, thread_spread(n_threads));
#if !defined(HOSTLM_HAVE_OPENBLAS)
    printf("OpenBLAS was not found when this benchmark was built: no peer figures\n");
#endif
    printf("%-22s %-5s | %8s %9s | %9s %6s | %7s | %8s %6s\n", "shape (rows x length)", "type", "ms", "GFLOP/s",
           "OpenBLAS", "ratio", "of peak", "INIT ms", "of ms");
    for (const Shape& s : kShapes) {
        const double flops = 2.0 * s.k * s.m * kBatch;
        std::vector<Product> products;
        std::vector<ggml_type> used;
        std::vector<Contender> cs;
        for (ggml_type type : types) {
            if (ggml_internal_get_type_traits(type).vec_dot == nullptr || s.k % ggml_blck_size(type) != 0) continue;
            products.push_back(make_product(type, s, kBatch));
            used.push_back(type);
        }
        for (size_t i = 0; i < products.size(); ++i) {
            cs.push_back(graph_contender(ggml_type_name(used[i]), products[i], n_threads));
        }
#if defined(HOSTLM_HAVE_OPENBLAS)
        auto blas = std::make_shared<BlasProduct>(s, kBatch);
        cs.push_back({"openblas", [blas, n_threads] { blas->run(n_threads); }, kBlasSettle});
#endif
        race(cs, 3.0);
        const double blas_fl = cs.back().name == "openblas" ? flops / cs.back().best : 0;
        for (size_t i = 0; i < products.size(); ++i) {
            const double sec = cs[i].best;
            const double conv = conversion_seconds(products[i], used[i]);
            const double fl = flops / sec;
            printf("%-22s %-5s | %8.1f %9.1f | ", s.what, ggml_type_name(used[i]), sec * 1e3, fl * 1e-9);
            if (blas_fl > 0) {
                printf("%9.1f %6.2f", blas_fl * 1e-9, fl / blas_fl);
            } else {
                printf("%9s %6s", "-", "-");
            }
            printf(" | %7.2f | %8.2f %5.1f%%\n", fl / peak, conv * 1e3, 100.0 * conv / sec);
            ggml_free(products[i].ctx);
        }
    }

    // thread scaling of the attention-sized product, the thread counts
    // interleaved; OpenBLAS's own scaling beside ours, where it was found
    const Shape& s = kShapes[0];
    const int counts[] = {1, 2, 4, 8};
    printf("\nthread scaling, %s, %d rows: GFLOP/s (speed-up over 1 thread / threads)\n", s.what, kBatch);
    printf("%-8s", "type");
    for (int nt : counts) printf(" | %6d thr        ", nt);
    printf("\n");
    auto scaling_row = [&](const std::string& name, const std::function<std::function<void()>(int)>& at,
                           double settle) {
        std::vector<Contender> cs;
        for (int nt : counts) cs.push_back({name, at(nt), settle});
        race(cs, 4.0);
        printf("%-8s", name.c_str());
        for (size_t i = 0; i < cs.size(); ++i) {
            const double fl = 2.0 * s.k * s.m * kBatch / cs[i].best;
            const double one = 2.0 * s.k * s.m * kBatch / cs[0].best;
            printf(" | %7.1f (%5.2f)  ", fl * 1e-9, fl / one / counts[i]);
        }
        printf("\n");
    };
    for (ggml_type type : types) {
        if (ggml_internal_get_type_traits(type).vec_dot == nullptr) continue;
        Product p = make_product(type, s, kBatch);
        scaling_row(ggml_type_name(type), [&](int nt) { return graph_contender("", p, nt).run; }, 0);
        ggml_free(p.ctx);
    }
#if defined(HOSTLM_HAVE_OPENBLAS)
    {
        auto blas = std::make_shared<BlasProduct>(s, kBatch);
        scaling_row("openblas", [blas](int nt) { return std::function<void()>([blas, nt] { blas->run(nt); }); },
                    kBlasSettle);
    }
#endif

    printf("\nthread spread at the end: %.2f\n", thread_spread(n_threads));
    printf("thread start and join per graph computation:");
    for (int nt : counts) printf("  %d thr %.0f us", nt, thread_start_seconds(nt) * 1e6);
    printf("\n");
    ggml_free(tables);
    return 0;
}
