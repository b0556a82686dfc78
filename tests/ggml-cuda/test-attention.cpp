// Soft-max, the causal mask, ALiBi and rotary embeddings through the CUDA
// backend's dispatch against the CPU backend on the same tensors. Built for
// the host walker on a fake device and for a real device.
#include "op-parity.h"

#include <algorithm>
#include <string>

namespace {

#ifdef HOSTLM_CUDA_EMU
// TEST_F expands the macro before it makes the suite's name, so the one source gives the suite
// AttentionOps in the host walker's build and GpuAttentionOps in the other.
#define OPS AttentionOps
#else
#define OPS GpuAttentionOps
#endif

constexpr double float_eps = FLT_EPSILON;
// Half precision keeps 11 significant bits, so rounding a normal value to half moves it by at most
// 2^-11 of itself.
constexpr double half_eps  = 1.0 / 2048;

class OPS : public cuda_test::OpParity {
protected:
    // The CPU's soft-max reads e^(x - max) from a half table (input and
    // output rounded) and sums in double: each weight's relative error, and
    // the sum's, follow from the rounding of x - max.
    static std::vector<double> soft_max_tolerance(const std::vector<float>& x, int64_t ncols,
                                                  const std::vector<float>& want) {
        // One absolute bound per weight. For five equal values every weight is 0.2 and d is 0:
        // sum_error comes to 1/2048, and the bound to 0.2 × 3/2048 + 2^-24, about 0.00029.
        std::vector<double> tol(x.size());
        for (size_t r = 0; r * ncols < x.size(); ++r) {
            const float* row = x.data() + r * ncols;
            const float  max = *std::max_element(row, row + ncols);
            double       sum_error = 0.0;
            for (int64_t i = 0; i < ncols; ++i) {
                // In a masked place x - max is -inf, or NaN when the whole row is -inf. Either
                // would spoil the sum for the row's other weights, so the place adds nothing.
                if (std::isinf(row[i])) continue;
                sum_error += want[r * ncols + i] * (half_eps + half_eps * std::fabs(row[i] - max));
            }
            for (int64_t i = 0; i < ncols; ++i) {
                const double p = want[r * ncols + i];
                const double d = std::isinf(row[i]) ? 0.0 : std::fabs(row[i] - max);
                // The relative terms vanish with p. The last term, 2^-24, is the smallest step of
                // a half and leaves room where the table's output rounds to 0.
                tol[r * ncols + i] = p * (2 * half_eps + half_eps * d) + p * sum_error + 1.0 / (1 << 24);
            }
        }
        return tol;
    }

    // The vector's length must equal ne[2] of the tensor to be rotated, as ggml takes one position
    // for each index of that dimension.
    ggml_tensor* positions(const std::vector<float>& p) {
        return tensor_of(GGML_TYPE_I32, {(int64_t)p.size()}, p);
    }
};

TEST_F(OPS, SoftMaxOfRows) {
    const float inf = INFINITY;
    const struct {
        const char*        what;
        int64_t            ncols, nrows;
        std::vector<float> values; // empty: seeded
    } cases[] = {
        {"a row shorter than a warp", 7, 3, {}},
        {"a row per lane", 32, 2, {}},
        {"rows of many values per lane", 1000, 3, {}},
        {"equal values: 1/ncols each", 5, 1, {2.5f, 2.5f, 2.5f, 2.5f, 2.5f}},
        {"masked places weigh 0", 4, 1, {1.0f, -inf, 0.5f, -inf}},
        // no weight anywhere: zeros rather than 0/0
        {"a row all -inf", 4, 2, {-inf, -inf, -inf, -inf, 0.0f, 1.0f, 2.0f, 3.0f}},
    };
    hostlm_test::Rng rng(31);
    SCOPED_TRACE(rng.seed_text());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The seeded rows are drawn from one generator in the order of the cases, so adding or
        // moving a seeded case changes the values of those after it.
        ggml_tensor* x = c.values.empty() ? random(GGML_TYPE_F32, {c.ncols, c.nrows}, rng, 3.0f)
                                          : tensor_of(GGML_TYPE_F32, {c.ncols, c.nrows}, c.values);
        const std::vector<float> v((const float*)x->data, (const float*)x->data + ggml_nelements(x));
        const results r = both({x}, [](ggml_context* ctx, const inputs& t) { return ggml_soft_max(ctx, t[0]); });
        const std::vector<double> tol = soft_max_tolerance(v, c.ncols, r.cpu);
        expect_close(r, [&](size_t i, float) { return tol[i]; });
        // Seeded rows have no closed form and end with the comparison against the CPU. The literal
        // rows are also checked for their exact weights.
        if (c.values.empty()) continue;
        for (size_t i = 0; i < v.size(); ++i) {
            // This covers the row that is all -inf as well: its four weights must be 0, where a
            // plain division by the sum would give NaN.
            if (std::isinf(v[i])) {
                EXPECT_EQ(r.gpu[i], 0.0f) << i;
            }
            // A first value of 2.5 picks out the case of equal values; among the literal cases no
            // other starts with it, and the seeded ones have already left the loop.
            if (v[0] == 2.5f) {
                EXPECT_FLOAT_EQ(r.gpu[i], 1.0f / 5) << i;
            }
        }
    }
}

TEST_F(OPS, CausalMask) {
    hostlm_test::Rng rng(32);
    SCOPED_TRACE(rng.seed_text());
    // two stacked 4 × 6 matrices with n_past 2: row r keeps columns 0 .. 2 + r
    ggml_tensor*  x = random(GGML_TYPE_F32, {6, 4, 2}, rng);
    const float*  v = (const float*)x->data;
    const results r = both({x}, [](ggml_context* ctx, const inputs& t) { return ggml_diag_mask_inf(ctx, t[0], 2); });
    for (int64_t i = 0; i < 48; ++i) {
        // The row counts within its matrix, so the mask starts again in the second one. For i = 34
        // the column is 4 and the row 5 % 4 = 1: 4 > 3, masked; i = 33, in column 3, is kept.
        const int64_t col = i % 6, row = i / 6 % 4;
        const bool    masked = col > 2 + row;
        SCOPED_TRACE("row " + std::to_string(i / 6) + ", column " + std::to_string(col));
        EXPECT_EQ(r.cpu[i] == -INFINITY, masked) << "the CPU's mask";
        // the GPU's stand-in for -inf: the value less 2^31
        EXPECT_EQ(r.gpu[i], masked ? v[i] - 2147483648.0f : v[i]);
    }

    // and after the soft-max that follows, the masked places weigh 0 on both
    const results s = both({x}, [](ggml_context* ctx, const inputs& t) {
        // The returned soft-max is the node that both() is given to run. On the GPU pass the mask
        // it reads must therefore be placed and computed here first; on the CPU pass it is reached
        // as the soft-max's source.
        ggml_tensor* masked = ggml_diag_mask_inf(ctx, t[0], 2);
        if (t[0]->backend == GGML_BACKEND_GPU) {
            place(masked);
            EXPECT_TRUE(compute(masked));
        }
        return ggml_soft_max(ctx, masked);
    });
    // The tolerance must see the masked input. From the bare values a masked place could supply
    // the row's maximum, and every distance from the maximum would be wrong.
    std::vector<float> masked_input(v, v + 48);
    for (int64_t i = 0; i < 48; ++i) {
        if (i % 6 > 2 + i / 6 % 4) masked_input[i] = -INFINITY;
    }
    const std::vector<double> tol = soft_max_tolerance(masked_input, 6, s.cpu);
    expect_close(s, [&](size_t i, float) { return tol[i]; });
}

TEST_F(OPS, AlibiSlopesPerHead) {
    // 12 heads: the largest power of two below is 8; heads 0 .. 7 take m0 to
    // the powers 1 .. 8, heads 8 .. 11 m1 to the powers 1, 3, 5, 7
    const int    n_head = 12;
    const float  max_bias = 8.0f;
    // All zeros, so that the output is the bias alone and can be held against the closed form
    // below.
    ggml_tensor* x = tensor_of(GGML_TYPE_F32, {40, 3, n_head}, std::vector<float>(40 * 3 * n_head, 0.0f));
    const results r = both({x}, [&](ggml_context* ctx, const inputs& t) { return ggml_alibi(ctx, t[0], 0, n_head, max_bias); });
    // With max_bias 8 and 8 as the power of two, m0 is 2^(-8/8) = 0.5 and m1 is 2^(-4/8), the root
    // of 0.5.
    const double m0 = 0.5, m1 = std::sqrt(0.5);
    for (int h = 0; h < n_head; ++h) {
        // Head 9, for example, takes m1 to the power 2 × 1 + 1 = 3, about 0.354, which makes its
        // bias in column 39 about 13.8.
        const double slope = h < 8 ? std::pow(m0, h + 1) : std::pow(m1, 2 * (h - 8) + 1);
        for (int64_t row = 0; row < 3; ++row) {
            for (int64_t col = 0; col < 40; ++col) {
                const size_t i = (size_t)((h * 3 + row) * 40 + col);
                // The bound scales with the bias and is 0 in column 0, where the result has to be
                // exactly 0.
                ASSERT_NEAR(r.gpu[i], col * slope, 8 * float_eps * col * slope) << "head " << h << ", column " << col;
            }
        }
    }
    expect_close(r, [](size_t, float want) { return 8 * float_eps * std::fabs(want); });
}

TEST_F(OPS, AlibiOfMoreRowsThanAGridHolds) {
    hostlm_test::Rng rng(33);
    SCOPED_TRACE(rng.seed_text());
    // 80000 rows in two heads: the second head begins inside the grid and
    // ends past it
    ggml_tensor*  x = random(GGML_TYPE_F32, {2, 40000, 2}, rng);
    const results r = both({x}, [](ggml_context* ctx, const inputs& t) { return ggml_alibi(ctx, t[0], 0, 2, 8.0f); });
    expect_close(r, [](size_t, float want) { return 8 * float_eps * std::fabs(want) + 1e-30; });
}

// Rotations: the angle's relative error grows with the pair index on the
// CPU (a product per pair) and is a few units of a powf on the GPU.
double rope_tolerance(const std::vector<float>& row, float want, float max_position, double mscale,
                      bool half) {
    double max_abs = 0.0;
    for (float x : row) max_abs = std::max(max_abs, (double)std::fabs(x));
    // The angle's absolute error. For a row of 64 and a largest position of 31 it is (31 × (32 +
    // 8) + 8) × 2^-23, about 0.00015.
    const double angle = max_position * (row.size() / 2 + 8) * float_eps + 8 * float_eps;
    // A rotated value is x cos - y sin, so an error in the angle moves it by at most |x| + |y|
    // times that error, hence twice the row's largest value. Storing as half adds one more
    // rounding.
    return 2 * max_abs * mscale * angle + (half ? half_eps * std::fabs(want) : 0.0) + 1e-30;
}

// ne[2] also sets how many positions a case gets, and n_dims may be smaller than ne[0]. The
// placement goes to both() unchanged.
struct rope_case {
    const char* what;
    ggml_type   type;
    int64_t     ne[3];
    int         n_dims, mode;
    float       freq_base, freq_scale, ext_factor, attn_factor;
    cuda_test::placement where;
};

TEST_F(OPS, RotaryEmbeddingsAgainstTheCpu) {
    const rope_case cases[] = {
        {"plain pairs", GGML_TYPE_F32, {64, 4, 5}, 64, 0, 10000.0f, 1.0f, 0.0f, 1.0f, {}},
        // the angle's exponent takes n_dims, as the CPU's does
        {"fewer rotary dimensions than values", GGML_TYPE_F32, {128, 2, 3}, 64, 0, 10000.0f, 1.0f, 0.0f, 1.0f, {}},
        {"linear scaling", GGML_TYPE_F32, {64, 2, 3}, 64, 0, 10000.0f, 0.25f, 0.0f, 1.0f, {}},
        {"YaRN ramp", GGML_TYPE_F32, {128, 2, 4}, 128, 0, 10000.0f, 0.25f, 1.0f, 1.0f, {}},
        {"NeoX halves", GGML_TYPE_F32, {64, 3, 5}, 64, 2, 10000.0f, 1.0f, 0.0f, 1.0f, {}},
        {"NeoX with YaRN", GGML_TYPE_F32, {64, 2, 3}, 64, 2, 500000.0f, 0.5f, 1.0f, 0.8f, {}},
        // rotated in float, stored as half
        {"half rows", GGML_TYPE_F16, {64, 4, 3}, 64, 0, 10000.0f, 1.0f, 0.0f, 1.0f, {}},
        {"half NeoX rows", GGML_TYPE_F16, {64, 2, 3}, 64, 2, 10000.0f, 1.0f, 0.0f, 1.0f, {}},
        {"positions staged from the host", GGML_TYPE_F32, {64, 2, 3}, 64, 0, 10000.0f, 1.0f, 0.0f, 1.0f, {0b01, true}},
        {"the result copied back", GGML_TYPE_F32, {1030, 1, 2}, 1030, 0, 10000.0f, 1.0f, 0.0f, 1.0f, {0b11, false}},
    };
    hostlm_test::Rng rng(34);
    SCOPED_TRACE(rng.seed_text());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ggml_tensor* x = random(c.type, {c.ne[0], c.ne[1], c.ne[2]}, rng);
        std::vector<float> p;
        // Positions 3, 10, 17 and so on: none is 0, where a rotation changes nothing, and they
        // rise, so p.back() is the largest, as the tolerance needs.
        for (int64_t i = 0; i < c.ne[2]; ++i) p.push_back((float)(7 * i + 3));
        ggml_tensor*  pos = positions(p);
        const results r   = both({x, pos}, [&](ggml_context* ctx, const inputs& t) {
            return ggml_rope_custom(ctx, t[0], t[1], c.n_dims, c.mode, 0, 4096, c.freq_base, c.freq_scale,
                                    c.ext_factor, c.attn_factor, 32.0f, 1.0f);
        }, c.where);
        // YaRN's magnitude factor applies only with an ext_factor: the NeoX case gives 0.8 × (1 +
        // 0.1 × ln 2), about 0.855, while linear scaling stays at 1 despite its freq_scale of
        // 0.25.
        const double mscale = c.attn_factor * (c.ext_factor != 0.0f ? 1.0 + 0.1 * std::log(1.0 / c.freq_scale) : 1.0);
        const std::vector<float> v = floats(x, host_bytes(x));
        expect_close(r, [&](size_t i, float want) {
            // The bound takes the whole row, since a value's partner is its neighbour in plain
            // mode but half a row away in NeoX. Value 200 of rows of 64 lies in row 3, values 192
            // to 255.
            const size_t       row = i / (size_t)c.ne[0];
            std::vector<float> values(v.begin() + row * c.ne[0], v.begin() + (row + 1) * c.ne[0]);
            return rope_tolerance(values, want, p.back(), mscale, c.type == GGML_TYPE_F16);
        });
    }
}

TEST_F(OPS, RotationAtPositionZeroIsTheIdentity) {
    hostlm_test::Rng rng(35);
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        ggml_tensor*  x = random(type, {64, 3, 2}, rng);
        const results r = both({x, positions({0, 0})}, [](ggml_context* ctx, const inputs& t) {
            return ggml_rope(ctx, t[0], t[1], 64, 0, 0);
        });
        // Equality is exact because cos 0 is 1 and sin 0 is 0, and a half widened to float goes
        // back to the same half.
        EXPECT_EQ(r.gpu, floats(x, host_bytes(x))) << ggml_type_name(type);
    }
}

TEST_F(OPS, RotationsTheGpuDoesNotServeAbort) {
    hostlm_test::Rng rng(36);
    // Each condition is the text of the assertion that must fail, so an abort for another reason
    // does not pass. The odd row has an even n_dims of 126, which leaves the row's length as the
    // cause.
    const struct {
        const char*          what;
        std::vector<int64_t> ne;
        int                  n_dims, mode;
        std::string          condition;
    } cases[] = {
        {"an odd row", {127, 2, 3}, 126, 0, "ncols % 2 == 0"},
        {"NeoX over part of a row", {64, 2, 3}, 32, 2,
         "ne00 == n_dims && \"ne00 != n_dims is not implemented for CUDA yet\""},
        {"GLM", {64, 2, 3}, 64, 4, "false"},
        // positions are one per index of dimension 2 of one matrix stack
        {"two stacks", {64, 2, 3, 2}, 64, 0, "src0->ne[3] == 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ggml_tensor* x   = random(GGML_TYPE_F32, c.ne, rng);
        ggml_tensor* pos = positions({0, 1, 2});
        upload(x);
        upload(pos);
        ggml_tensor* node = ggml_rope(context(), x, pos, c.n_dims, c.mode, 0);
        // Everything up to here runs in the test's own process. EXPECT_DEATH runs only the compute
        // in a child, so the abort ends the child and the loop goes on to the next case.
        place(node);
        EXPECT_DEATH(compute(node), hostlm_test::assert_regex(c.condition));
    }
}

} // namespace
