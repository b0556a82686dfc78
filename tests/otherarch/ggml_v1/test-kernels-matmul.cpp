// v1's matrix product: both strategies for every weight type against a
// double-precision reference, through the executor on 1, 3 and 8 threads;
// the share of each thread, short 4-bit rows, and the checks.
#include "kernel-fixture.h"

#include <sys/mman.h>
#include <unistd.h>

using namespace v1_test;

namespace {

enum class Strategy { kRows, kColumns };

// A weight of the logical shape [K, n_out, planes] (element (k, i0, i2)
// multiplies activation (k, i1, i2)) stored as type: contiguous for the row
// strategy, as the transposed view of an [n_out, K, planes] tensor for the
// column strategy. w holds the logical values as the kernel sees them
// (rounded to half, or dequantized).
struct Weight {
    ggml_v1_tensor* t;
    std::vector<double> w; // [i2][i0][k]
};

Weight make_weight(ggml_v1_context* ctx, hostlm_test::Rng& rng, ggml_v1_type type, Strategy s, int K, int n_out,
                   int planes) {
    const bool rows = s == Strategy::kRows;
    // the stored tensor's rows: K long for the row strategy, n_out long otherwise
    const int len = rows ? K : n_out, nrows = rows ? n_out : K;
    ggml_v1_tensor* stored = tensor(ctx, type, {len, nrows, planes});
    std::vector<float> stored_values((size_t)len * nrows * planes);
    for (int r = 0; r < nrows * planes; ++r) {
        std::vector<float> v = rng.uniform_vector(len, -1, 1);
        char* row = (char*)stored->data + (size_t)r * stored->nb[1];
        switch (type) {
            case GGML_V1_TYPE_F32: memcpy(row, v.data(), len * sizeof(float)); break;
            case GGML_V1_TYPE_F16:
                for (int i = 0; i < len; ++i) {
                    ((ggml_v1_fp16_t*)row)[i] = ggml_v1_fp32_to_fp16(v[i]);
                    v[i] = ggml_v1_fp16_to_fp32(((ggml_v1_fp16_t*)row)[i]);
                }
                break;
            case GGML_V1_TYPE_Q4_0: ggml_v1_quantize_row_q4_0(v.data(), row, len); ggml_v1_dequantize_row_q4_0(row, v.data(), len); break;
            case GGML_V1_TYPE_Q4_1: ggml_v1_quantize_row_q4_1(v.data(), row, len); ggml_v1_dequantize_row_q4_1(row, v.data(), len); break;
            default: ADD_FAILURE();
        }
        std::copy(v.begin(), v.end(), stored_values.begin() + (size_t)r * len);
    }
    Weight out{rows ? stored : ggml_v1_transpose(ctx, stored), std::vector<double>((size_t)K * n_out * planes)};
    for (int i2 = 0; i2 < planes; ++i2) {
        for (int i0 = 0; i0 < n_out; ++i0) {
            for (int k = 0; k < K; ++k) {
                const size_t at = rows ? ((size_t)i2 * n_out + i0) * K + k : ((size_t)i2 * K + k) * n_out + i0;
                out.w[((size_t)i2 * n_out + i0) * K + k] = stored_values[at];
            }
        }
    }
    return out;
}

// The activations as the row strategy sees them: rounded to half for F16
// weights, quantized like the weights for 4-bit ones.
std::vector<double> seen_activations(const ggml_v1_tensor* x, ggml_v1_type type, Strategy s) {
    const int K = x->ne[0], n = ggml_v1_nrows(x);
    std::vector<double> out((size_t)K * n);
    for (int r = 0; r < n; ++r) {
        std::vector<float> v(ggml_v1_row_f32(x, r), ggml_v1_row_f32(x, r) + K);
        if (s == Strategy::kRows && type == GGML_V1_TYPE_F16) {
            for (float& e : v) e = ggml_v1_fp16_to_fp32(ggml_v1_fp32_to_fp16(e));
        } else if (s == Strategy::kRows && (type == GGML_V1_TYPE_Q4_0 || type == GGML_V1_TYPE_Q4_1)) {
            std::vector<uint8_t> q(ggml_v1_row_size(type, K));
            if (type == GGML_V1_TYPE_Q4_0) {
                ggml_v1_quantize_row_q4_0(v.data(), q.data(), K);
                ggml_v1_dequantize_row_q4_0(q.data(), v.data(), K);
            } else {
                ggml_v1_quantize_row_q4_1(v.data(), q.data(), K);
                ggml_v1_dequantize_row_q4_1(q.data(), v.data(), K);
            }
        }
        std::copy(v.begin(), v.end(), out.begin() + (size_t)r * K);
    }
    return out;
}

struct ProductCase {
    const char* what;
    ggml_v1_type type;
    Strategy strategy;
};

TEST(V1KernelsMulMat, EveryTypeAndStrategyMatchesTheReference) {
    const ProductCase cases[] = {
        // the dot product per weight row against each column
        {"F32 rows", GGML_V1_TYPE_F32, Strategy::kRows},
        // activations converted to half once, in INIT
        {"F16 rows", GGML_V1_TYPE_F16, Strategy::kRows},
        // activations quantized row by row into the work buffer
        {"Q4_0 rows", GGML_V1_TYPE_Q4_0, Strategy::kRows},
        {"Q4_1 rows", GGML_V1_TYPE_Q4_1, Strategy::kRows},
        // partial results per thread added up in FINALIZE
        {"F32 columns", GGML_V1_TYPE_F32, Strategy::kColumns},
        // partial sums held in half precision
        {"F16 columns", GGML_V1_TYPE_F16, Strategy::kColumns},
        // weight columns dequantized block by block
        {"Q4_0 columns", GGML_V1_TYPE_Q4_0, Strategy::kColumns},
        {"Q4_1 columns", GGML_V1_TYPE_Q4_1, Strategy::kColumns},
    };
    const int K = 96, n_out = 64, n_cols = 5, planes = 2;
    for (const ProductCase& c : cases) {
        for (int n_threads : {1, 3, 8}) {
            SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(n_threads) + " threads");
            Context ctx(kPoolSize);
            hostlm_test::Rng rng(21);
            SCOPED_TRACE(rng.seed_text());
            const Weight w = make_weight(ctx, rng, c.type, c.strategy, K, n_out, planes);
            ggml_v1_tensor* x = random_f32(ctx, rng, {K, n_cols, planes}, -1, 1);
            ggml_v1_tensor* y = ggml_v1_mul_mat(ctx, w.t, x);
            auto g = graph_of(y, n_threads);
            ggml_v1_graph_compute(ctx, g.get());

            const std::vector<double> a = seen_activations(x, c.type, c.strategy);
            // half-precision partial sums round once per addition
            const double eps = c.type == GGML_V1_TYPE_F16 && c.strategy == Strategy::kColumns ? 1.0 / 2048 : 1.0 / (1 << 23);
            for (int i2 = 0; i2 < planes; ++i2) {
                for (int i1 = 0; i1 < n_cols; ++i1) {
                    for (int i0 = 0; i0 < n_out; ++i0) {
                        double want = 0, abs_sum = 0;
                        for (int k = 0; k < K; ++k) {
                            const double t = w.w[((size_t)i2 * n_out + i0) * K + k] * a[((size_t)i2 * n_cols + i1) * K + k];
                            want += t;
                            abs_sum += std::fabs(t);
                        }
                        const float got = ggml_v1_get_f32_1d(y, (i2 * n_cols + i1) * n_out + i0);
                        ASSERT_NEAR(got, want, hostlm_test::sum_tolerance(abs_sum, eps, 8))
                            << "element (" << i0 << ", " << i1 << ", " << i2 << ")";
                    }
                }
            }
        }
    }
}

TEST(V1KernelsMulMat, TransposedWeightTakesTheColumnsAndMatchesItsCopy) {
    Context ctx(kPoolSize);
    hostlm_test::Rng rng(4);
    SCOPED_TRACE(rng.seed_text());
    ggml_v1_tensor* w = random_f32(ctx, rng, {24, 40}); // the transpose is 40 long, 24 out
    ggml_v1_tensor* wt = ggml_v1_transpose(ctx, w);
    ggml_v1_tensor* copy = f32(ctx, {40, 24});
    for (int i = 0; i < 40; ++i) {
        for (int j = 0; j < 24; ++j) ggml_v1_row_f32(copy, j)[i] = ggml_v1_row_f32(w, i)[j];
    }
    ggml_v1_tensor* x = random_f32(ctx, rng, {40, 3});

    ggml_v1_tensor* by_columns = ggml_v1_mul_mat(ctx, wt, x);
    auto g = graph_of(by_columns, 3);
    ggml_v1_graph_compute(ctx, g.get());
    // one partial result of the node's size per thread, a cache line apart
    EXPECT_EQ(g->work_size, ggml_v1_nbytes(by_columns) * 3 + 2 * 64);

    ggml_v1_tensor* by_rows = ggml_v1_mul_mat(ctx, copy, x);
    auto g2 = graph_of(by_rows, 3);
    ggml_v1_graph_compute(ctx, g2.get());
    EXPECT_EQ(g2->work, nullptr) << "F32 rows need no work buffer";

    const std::vector<float> a = values(by_columns), b = values(by_rows);
    for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-5f) << i;
}

TEST(V1KernelsMulMat, EachThreadTakesItsWeightRows) {
    // 5 weight rows on 8 threads: blocks of one, threads 5 to 7 idle; on 2
    // threads a block of 3 and the shorter rest
    struct Case {
        int nth;
        std::vector<std::set<int>> columns; // dst elements i0 each thread writes
    };
    const Case cases[] = {
        {2, {{0, 1, 2}, {3, 4}}},
        {8, {{0}, {1}, {2}, {3}, {4}, {}, {}, {}}},
    };
    for (ggml_v1_type type : {GGML_V1_TYPE_F32, GGML_V1_TYPE_Q4_0}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(type) + ", " + std::to_string(c.nth) + " threads");
            Context ctx(kPoolSize);
            hostlm_test::Rng rng(2);
            const Weight w = make_weight(ctx, rng, type, Strategy::kRows, 32, 5, 1);
            ggml_v1_tensor* y = ggml_v1_mul_mat(ctx, w.t, random_f32(ctx, rng, {32, 2}));
            std::vector<uint8_t> work(2 * 20 + 64);
            run_pass(y, GGML_V1_TASK_INIT, 0, c.nth, work.data(), work.size());
            for (int ith = 0; ith < c.nth; ++ith) {
                float* d = (float*)y->data;
                for (int i = 0; i < 10; ++i) d[i] = NAN;
                run_pass(y, GGML_V1_TASK_COMPUTE, ith, c.nth, work.data(), work.size());
                std::set<int> written;
                for (int i1 = 0; i1 < 2; ++i1) {
                    for (int i0 = 0; i0 < 5; ++i0) {
                        if (!std::isnan(d[i1 * 5 + i0])) written.insert(i0);
                    }
                }
                EXPECT_EQ(written, c.columns[ith]) << "thread " << ith;
            }
        }
    }
}

TEST(V1KernelsMulMat, ShortFourBitRowsGiveZeros) {
    // 16 elements: no whole block, so every dot product is 0
    for (ggml_v1_type type : {GGML_V1_TYPE_Q4_0, GGML_V1_TYPE_Q4_1}) {
        SCOPED_TRACE(type);
        Context ctx(kPoolSize);
        ggml_v1_tensor* w = tensor(ctx, type, {16, 3});
        memset(w->data, 0x77, ggml_v1_nbytes(w));
        ggml_v1_tensor* x = f32_of(ctx, {16, 2}, std::vector<float>(32, 1.0f));
        ggml_v1_tensor* y = ggml_v1_mul_mat(ctx, w, x);
        for (int i = 0; i < 6; ++i) ((float*)y->data)[i] = NAN;
        auto g = graph_of(y, 2);
        ggml_v1_graph_compute(ctx, g.get());
        EXPECT_EQ(values(y), std::vector<float>(6, 0.0f));
    }
}

TEST(V1KernelsMulMatDeathTest, HalfActivationsAreCheckedBeforeTheyAreWritten) {
    // The work buffer ends where an unreadable page begins: converting the
    // activations into a buffer too small for them must stop with the check
    // rather than write into that page.
    EXPECT_DEATH(
        {
            Context ctx(kPoolSize);
            ggml_v1_tensor* w = tensor(ctx, GGML_V1_TYPE_F16, {64, 4});
            ggml_v1_tensor* y = ggml_v1_mul_mat(ctx, w, f32(ctx, {64, 5})); // 640 bytes of halves
            const long page = sysconf(_SC_PAGESIZE);
            char* map = (char*)mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            mprotect(map + page, page, PROT_NONE);
            const size_t wsize = 320;
            run_pass(y, GGML_V1_TASK_INIT, 0, 1, map + page - wsize, wsize);
        },
        assert_regex("id*sizeof(ggml_v1_fp16_t) <= params->wsize"));
}

TEST(V1KernelsMulMatDeathTest, Checks) {
    const DeathCase cases[] = {
        {"F16 partial sums over 40 outputs, not whole groups of 32",
         [](ggml_v1_context* ctx) {
             ggml_v1_tensor* wt = ggml_v1_transpose(ctx, tensor(ctx, GGML_V1_TYPE_F16, {40, 8}));
             run_pass(ggml_v1_mul_mat(ctx, wt, f32(ctx, {8, 2})), GGML_V1_TASK_INIT);
         },
         "false"},
        {"an F16 weight with neither stride 2",
         [](ggml_v1_context* ctx) {
             // dimensions 0 and 2 swapped: the element stride is a plane's
             ggml_v1_tensor* w = ggml_v1_permute(ctx, tensor(ctx, GGML_V1_TYPE_F16, {4, 3, 8}), 2, 1, 0, 3);
             run_pass(ggml_v1_mul_mat(ctx, w, f32(ctx, {8, 2, 4})), GGML_V1_TASK_INIT);
         },
         "nb00 == sizeof(ggml_v1_fp16_t) || nb01 == sizeof(ggml_v1_fp16_t)"},
        {"a Q4_0 weight with neither stride a block",
         [](ggml_v1_context* ctx) {
             ggml_v1_tensor* w = ggml_v1_permute(ctx, tensor(ctx, GGML_V1_TYPE_Q4_0, {64, 3, 2}), 2, 1, 0, 3);
             run_pass(ggml_v1_mul_mat(ctx, w, f32(ctx, {2, 2, 64})), GGML_V1_TASK_COMPUTE);
         },
         "nb00 == (int) GGML_V1_TYPE_SIZE[GGML_V1_TYPE_Q4_0] || nb01 == (int) GGML_V1_TYPE_SIZE[GGML_V1_TYPE_Q4_0]"},
        {"a result of the wrong width, in FINALIZE too",
         [](ggml_v1_context* ctx) {
             ggml_v1_tensor* y = ggml_v1_mul_mat(ctx, tensor(ctx, GGML_V1_TYPE_Q4_1, {32, 4}), f32(ctx, {32, 2}));
             y->ne[0] = 3;
             run_pass(y, GGML_V1_TASK_FINALIZE);
         },
         "ne0 == ne01"},
        {"an I32 weight",
         [](ggml_v1_context* ctx) {
             run_pass(ggml_v1_mul_mat(ctx, tensor(ctx, GGML_V1_TYPE_I32, {4, 4}), f32(ctx, {4, 2})), GGML_V1_TASK_INIT);
         },
         "false"},
    };
    run_death_cases(cases);
}

} // namespace
