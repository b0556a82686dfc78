// Tensor library v2's matrix products and float dot products: every weight
// type in both nibble orders against a double-precision reference, the
// same bytes on every thread count, the activation blocks each order
// converts to, and the kernels' stops.
#include "cpu-fixture.h"
#include "otherarch/ggml_v2/cpu/vec.h"
#include "../v2-quant-support.h"

namespace {

using namespace v2_test;
using v2_quant_test::O;

// ---------------------------------------------------------------------------
// Dot products

double dot_reference(const std::vector<float>& x, const std::vector<float>& y, double* abs_sum) {
    double s = 0, a = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        s += (double)x[i] * y[i];
        a += fabs((double)x[i] * y[i]);
    }
    *abs_sum = a;
    return s;
}

std::vector<ggml_v2_fp16_t> halves(const std::vector<float>& v) {
    std::vector<ggml_v2_fp16_t> h(v.size());
    for (size_t i = 0; i < v.size(); ++i) h[i] = ggml_v2_fp32_to_fp16(v[i]);
    return h;
}

std::vector<float> widened(const std::vector<ggml_v2_fp16_t>& h) {
    std::vector<float> v(h.size());
    for (size_t i = 0; i < h.size(); ++i) v[i] = ggml_v2_fp16_to_fp32(h[i]);
    return v;
}

uint32_t bits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

// Sizes around the step of 32: below (the remainder alone), equal, above,
// multiples; the AVX2 form gives the scalar form's bits.
TEST(V2VecDot, FloatAndHalfAgainstAReference) {
    Context ctx(64); // the half tables
    hostlm_test::Rng rng(11);
    SCOPED_TRACE(rng.seed_text());
    for (int n : {0, 1, 7, 31, 32, 33, 63, 64, 96, 100, 257}) {
        SCOPED_TRACE("n = " + std::to_string(n));
        const std::vector<float> x = rng.uniform_vector(n), y = rng.uniform_vector(n);
        double abs_sum;
        float s32 = 0, s32_scalar = 0;
        ggml_v2_vec_dot_f32(n, &s32, x.data(), y.data());
        ggml_v2_vec_dot_f32_scalar(n, &s32_scalar, x.data(), y.data());
        EXPECT_EQ(bits(s32), bits(s32_scalar));
        double want = dot_reference(x, y, &abs_sum);
        EXPECT_NEAR(s32, want, hostlm_test::sum_tolerance(abs_sum, FLT_EPSILON));

        const std::vector<ggml_v2_fp16_t> hx = halves(x), hy = halves(y);
        float s16 = 0, s16_scalar = 0;
        ggml_v2_vec_dot_f16(n, &s16, hx.data(), hy.data());
        ggml_v2_vec_dot_f16_scalar(n, &s16_scalar, hx.data(), hy.data());
        EXPECT_EQ(bits(s16), bits(s16_scalar));
        want = dot_reference(widened(hx), widened(hy), &abs_sum);
        EXPECT_NEAR(s16, want, hostlm_test::sum_tolerance(abs_sum, FLT_EPSILON));
    }
}

// Below 32 only the remainder runs: the float sum in index order.
TEST(V2VecDot, BelowOneStepTheProductsAreAddedInOrder) {
    hostlm_test::Rng rng(12);
    SCOPED_TRACE(rng.seed_text());
    const std::vector<float> x = rng.uniform_vector(31), y = rng.uniform_vector(31);
    float want = 0.0f;
    for (int i = 0; i < 31; ++i) want += x[i] * y[i];
    float s;
    ggml_v2_vec_dot_f32(31, &s, x.data(), y.data());
    EXPECT_EQ(bits(s), bits(want));
}

// ---------------------------------------------------------------------------
// MUL_MAT

struct WeightCase {
    const char* what;
    ggml_v2_type type;
    O order;
};

// Puts the nibble order back after each test.
class V2MulMat : public v2_quant_test::V2Quant {};

// A weight tensor of type from the values w (ne0 x ne1 x ne2, rows of ne0),
// quantized row by row with the active order's run-time quantizer.
ggml_v2_tensor* weights(ggml_v2_context* ctx, ggml_v2_type type, int64_t ne0, int64_t ne1,
                        int64_t ne2, const std::vector<float>& w) {
    ggml_v2_tensor* t = tensor(ctx, type, {ne0, ne1, ne2});
    for (int64_t r = 0; r < ne1 * ne2; ++r) {
        char* row = (char*)t->data + r * t->nb[1];
        const float* x = w.data() + r * ne0;
        if (type == GGML_V2_TYPE_F32) {
            memcpy(row, x, ne0 * sizeof(float));
        } else if (type == GGML_V2_TYPE_F16) {
            for (int64_t i = 0; i < ne0; ++i) ((ggml_v2_fp16_t*)row)[i] = ggml_v2_fp32_to_fp16(x[i]);
        } else {
            GGML_V2_QUANTIZE_FN(type, quantize_row)(x, row, (int)ne0);
        }
    }
    return t;
}

// The weights as the kernel sees them.
std::vector<float> stored(const ggml_v2_tensor* t) {
    if (!ggml_v2_is_quantized(t->type)) return values(t);
    const int64_t n = t->ne[0];
    std::vector<float> v((size_t)ggml_v2_nelements(t));
    for (int64_t r = 0; r < ggml_v2_nrows(t); ++r) {
        GGML_V2_QUANTIZE_FN(t->type, dequantize_row)((const char*)t->data + r * t->nb[1],
                                                      v.data() + r * n, (int)n);
    }
    return v;
}

TEST_F(V2MulMat, EveryWeightTypeInBothOrders) {
    const WeightCase cases[] = {
        // the float kernels, with a remainder past the steps of 32
        {"f32", GGML_V2_TYPE_F32, O::unshuffled},
        {"f16", GGML_V2_TYPE_F16, O::shuffled},
        // each block format in each order it has: activations in the
        // vec_dot_type blocks of that order
        {"q4_0 unshuffled", GGML_V2_TYPE_Q4_0, O::unshuffled},
        {"q4_0 shuffled", GGML_V2_TYPE_Q4_0, O::shuffled},
        {"q4_1 unshuffled (q8_1)", GGML_V2_TYPE_Q4_1, O::unshuffled},
        {"q4_1 shuffled (q8_1b)", GGML_V2_TYPE_Q4_1, O::shuffled},
        {"q4_2, shuffled only", GGML_V2_TYPE_Q4_2, O::shuffled},
        {"q4_3, shuffled only", GGML_V2_TYPE_Q4_3, O::shuffled},
        {"q5_0 unshuffled", GGML_V2_TYPE_Q5_0, O::unshuffled},
        {"q5_0 shuffled", GGML_V2_TYPE_Q5_0, O::shuffled},
        {"q5_1 unshuffled", GGML_V2_TYPE_Q5_1, O::unshuffled},
        {"q5_1 shuffled", GGML_V2_TYPE_Q5_1, O::shuffled},
        {"q8_0 unshuffled", GGML_V2_TYPE_Q8_0, O::unshuffled},
        {"q8_0 shuffled", GGML_V2_TYPE_Q8_0, O::shuffled},
    };
    hostlm_test::Rng rng(21);
    SCOPED_TRACE(rng.seed_text());
    for (const WeightCase& c : cases) {
        SCOPED_TRACE(c.what);
        SetQuantsUnshuffled(c.order == O::unshuffled);
        const bool quantized = ggml_v2_is_quantized(c.type);
        // 5 rows: fewer than 8 threads; two planes
        const int64_t K = quantized ? 96 : 70, R = 5, C = 3, P = 2;
        const std::vector<float> w = rng.uniform_vector(K * R * P);
        const std::vector<float> a = rng.uniform_vector(K * C * P);

        std::vector<uint8_t> first;
        for (int n_threads : {1, 3, 8}) {
            SCOPED_TRACE("threads " + std::to_string(n_threads));
            Context ctx(1 << 20);
            ggml_v2_tensor* src0 = weights(ctx, c.type, K, R, P, w);
            ggml_v2_tensor* src1 = values_f32(ctx, {K, C, P}, a);
            ggml_v2_tensor* dst = ggml_v2_mul_mat(ctx, src0, src1);
            compute(ctx, dst, n_threads);

            const std::vector<float> ws = stored(src0), got = values(dst);
            for (int64_t p = 0; p < P; ++p)
            for (int64_t ic = 0; ic < C; ++ic)
            for (int64_t r = 0; r < R; ++r) {
                double want = 0, abs_sum = 0;
                for (int64_t k = 0; k < K; ++k) {
                    const double t = (double)ws[(p * R + r) * K + k] * a[(p * C + ic) * K + k];
                    want += t;
                    abs_sum += fabs(t);
                }
                // activations in 8-bit blocks lose up to half a step of 127
                const double tol = quantized ? abs_sum / 127.0 + 1e-5
                                             : hostlm_test::sum_tolerance(abs_sum, c.type == GGML_V2_TYPE_F16 ? 1.0 / 1024 : FLT_EPSILON);
                EXPECT_NEAR(got[(p * C + ic) * R + r], want, tol) << "row " << r << " column " << ic;
            }
            if (first.empty()) {
                first = bytes(dst);
            } else {
                EXPECT_EQ(bytes(dst), first) << "another thread count, other bytes";
            }
        }
    }
}

// Q4_1 reads its activations as 44-byte q8_1b blocks in the shuffled order
// and as 40-byte q8_1 blocks in the unshuffled: the INIT pass writes them
// and the executor sizes the buffer for them.
TEST_F(V2MulMat, Q4_1ActivationBlocksFollowTheOrder) {
    hostlm_test::Rng rng(22);
    SCOPED_TRACE(rng.seed_text());
    const std::vector<float> a = rng.uniform_vector(64 * 3);
    for (bool unshuffled : {false, true}) {
        SCOPED_TRACE(unshuffled ? "unshuffled" : "shuffled");
        SetQuantsUnshuffled(unshuffled);
        const ggml_v2_type vdt = unshuffled ? GGML_V2_TYPE_Q8_1 : GGML_V2_TYPE_Q8_1B;
        const size_t block = unshuffled ? 40 : 44;
        EXPECT_EQ(ggml_v2_type_size(vdt), block);

        Context ctx(1 << 20);
        ggml_v2_tensor* src0 = weights(ctx, GGML_V2_TYPE_Q4_1, 64, 2, 1, rng.uniform_vector(128));
        ggml_v2_tensor* src1 = values_f32(ctx, {64, 3}, a);
        std::unique_ptr<ggml_v2_cgraph> g = compute(ctx, ggml_v2_mul_mat(ctx, src0, src1), 2);
        ASSERT_NE(g->work, nullptr);
        EXPECT_EQ(g->work_size, 3 * 2 * block + 64);
        // the buffer starts with the activation rows, as the row quantizer makes them
        for (int r = 0; r < 3; ++r) {
            const std::vector<uint8_t> want = v2_quant_test::quantize(
                GGML_V2_QUANTIZE_FN(vdt, quantize_row), vdt,
                std::vector<float>(a.begin() + 64 * r, a.begin() + 64 * (r + 1)));
            const uint8_t* w = (const uint8_t*)g->work->data + r * 2 * block;
            EXPECT_EQ(std::vector<uint8_t>(w, w + 2 * block), want) << "row " << r;
        }
    }
}

TEST_F(V2MulMat, Stops) {
    const DeathCase cases[] = {
        {"half weights into a dst whose elements lie 8 bytes apart",
         [](ggml_v2_context* c) {
             ggml_v2_tensor* m = ggml_v2_mul_mat(c, tensor(c, GGML_V2_TYPE_F16, {32, 2}), f32(c, {32, 3}));
             m->nb[0] = 8;
             run_pass(m, GGML_V2_TASK_INIT);
         },
         "nb0 == sizeof(float)"},
        {"block weights whose first stride is not one block",
         [](ggml_v2_context* c) {
             ggml_v2_tensor* m = ggml_v2_mul_mat(c, tensor(c, GGML_V2_TYPE_Q4_0, {64, 2}), f32(c, {64, 3}));
             m->src0->nb[0] = 40;
             run_pass(m, GGML_V2_TASK_INIT);
         },
         "nb00 == (int) GGML_V2_TYPE_SIZE[type]"},
        {"half weights with too small a work buffer",
         [](ggml_v2_context* c) {
             run_pass(ggml_v2_mul_mat(c, tensor(c, GGML_V2_TYPE_F16, {32, 2}), f32(c, {32, 3})),
                      GGML_V2_TASK_INIT);
         },
         "id*sizeof(ggml_v2_fp16_t) <= params->wsize"},
        // no dot product in the table: stopped before anything is called
        {"q8_1 weights",
         [](ggml_v2_context* c) {
             SetQuantsUnshuffled(1);
             run_pass(ggml_v2_mul_mat(c, tensor(c, GGML_V2_TYPE_Q8_1, {64, 2}), f32(c, {64, 3})),
                      GGML_V2_TASK_INIT);
         },
         "ggml_v2_active_quantize_fns(q8_1).vec_dot != NULL (unshuffled order)"},
        {"q4_2 weights in the unshuffled order",
         [](ggml_v2_context* c) {
             SetQuantsUnshuffled(1);
             run_pass(ggml_v2_mul_mat(c, tensor(c, GGML_V2_TYPE_Q4_2, {64, 2}), f32(c, {64, 3})),
                      GGML_V2_TASK_COMPUTE);
         },
         "ggml_v2_active_quantize_fns(q4_2).quantize_row_dot != NULL (unshuffled order)"},
    };
    expect_deaths(cases);
}

} // namespace
