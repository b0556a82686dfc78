// The k-quant dot products with Q8_K: every variant of the variants list
// against an exact sum in double, and the scalar and AVX2 forms against each
// other and against a model of the lane order (bit for bit where the
// accumulation frame is fixed).
#include "test-k-support.h"

#include <cfloat>
#include <cmath>

using hostlm_test::GuardedBuffer;
using hostlm_test::Rng;
using kq_test::Format;
using kq_test::KQuantTest;

namespace {

#if defined(HOSTLM_AVX2)
#define KQ_AVX2(fn) fn
#else
#define KQ_AVX2(fn) nullptr
#endif

struct Variant {
    ggml_type type;
    ggml_type vec_dot_type;
    const char* name;
    ggml_vec_dot_t scalar;
    ggml_vec_dot_t avx2; // NULL in a scalar-only build
};

const Variant kVariants[] = {
#define VEC_DOT_VARIANT(type, vdt, scalar, avx2) {type, vdt, #scalar, scalar, KQ_AVX2(avx2)},
#include "quant/k-vec-dot-variants.inc"
#undef VEC_DOT_VARIANT
};

// A weight row and a Q8_K row of nb super-blocks each.
struct Operands {
    std::vector<uint8_t> x;
    std::vector<block_q8_K> y;
};

// The exact dot product and the sum of |terms| that bounds its float error.
struct Exact {
    double value;
    double abs_terms;
};

Exact exact_dot(const Format& f, const Operands& op) {
    Exact e{0.0, 0.0};
    for (size_t b = 0; b < op.y.size(); ++b) {
        for (int i = 0; i < QK_K; ++i) {
            const kq_test::ValueInfo v = kq_test::decode_value(f.type, op.x.data() + b * f.block_bytes, i);
            const double yv = (double)op.y[b].d * op.y[b].qs[i];
            e.value += v.exact * yv;
            e.abs_terms += v.abs_terms * std::fabs(yv);
        }
    }
    return e;
}

// Tolerance of one float evaluation: each super-block adds a few roundings
// (the combined scales, their products, the accumulation, the lane sums).
double tolerance(const Exact& e, int nb) {
    return hostlm_test::sum_tolerance(e.abs_terms, FLT_EPSILON, nb + 6.0);
}

Operands quantized_gaussian(const Format& f, int nb, Rng& rng) {
    Operands op;
    const std::vector<float> w = rng.normal_vector(nb * QK_K, 0.0f, 0.05f);
    const std::vector<float> a = rng.normal_vector(nb * QK_K, 0.0f, 2.0f);
    op.x.resize(nb * f.block_bytes);
    op.y.resize(nb);
    f.quantize_reference(w.data(), op.x.data(), nb * QK_K);
    quantize_row_q8_K_reference(a.data(), op.y.data(), nb * QK_K);
    return op;
}

// Random weight bytes (every code and scale pattern, scales of both signs)
// with random Q8_K codes over the full -128..127.
Operands random_bytes(const Format& f, int nb, Rng& rng) {
    Operands op;
    op.y.resize(nb);
    for (int b = 0; b < nb; ++b) {
        const std::vector<uint8_t> blk = kq_test::random_block(f, rng);
        op.x.insert(op.x.end(), blk.begin(), blk.end());
        op.y[b].d = rng.uniform(-0.1f, 0.1f);
        for (int i = 0; i < QK_K; ++i) op.y[b].qs[i] = (int8_t)rng.uniform_int(-128, 127);
    }
    return op;
}

// Every weight code and scale at its largest, every Q8_K code at q8: the
// 16-bit pair sums are at their limits.
Operands extremes(const Format& f, int nb, int8_t q8) {
    Operands op;
    op.y.resize(nb);
    for (int b = 0; b < nb; ++b) {
        std::vector<uint8_t> blk(f.block_bytes, 0xff);
        const uint8_t one[2] = {0x00, 0x3c};
        const uint8_t half_[2] = {0x00, 0x38};
        switch (f.type) {
            case GGML_TYPE_Q2_K: memcpy(&blk[80], one, 2); memcpy(&blk[82], half_, 2); break;
            case GGML_TYPE_Q3_K: memcpy(&blk[108], one, 2); std::fill(blk.begin(), blk.begin() + 32, 0); break;
            case GGML_TYPE_Q4_K:
            case GGML_TYPE_Q5_K: memcpy(&blk[0], one, 2); memcpy(&blk[2], half_, 2); break;
            case GGML_TYPE_Q6_K: memcpy(&blk[208], one, 2); std::fill(blk.begin() + 192, blk.begin() + 208, 0x80); break;
            default: break;
        }
        op.x.insert(op.x.end(), blk.begin(), blk.end());
        op.y[b].d = 0.5f;
        for (int i = 0; i < QK_K; ++i) op.y[b].qs[i] = q8;
    }
    for (block_q8_K& y : op.y) {
        for (int g = 0; g < 16; ++g) y.bsums[g] = (int16_t)(16 * q8);
    }
    return op;
}

void fill_bsums(Operands& op) {
    for (block_q8_K& y : op.y) {
        for (int g = 0; g < 16; ++g) {
            int s = 0;
            for (int i = 0; i < 16; ++i) s += y.qs[16 * g + i];
            y.bsums[g] = (int16_t)s;
        }
    }
}

float run(ggml_vec_dot_t fn, int n, const Operands& op) {
    float s = NAN;
    fn(n, &s, op.x.data(), op.y.data());
    return s;
}

TEST_F(KQuantTest, DotMatchesExactSum) {
    Rng rng(41);
    SCOPED_TRACE(rng.seed_text());
    for (const Variant& v : kVariants) {
        const Format& f = kq_test::format(v.type);
        ASSERT_EQ(v.vec_dot_type, GGML_TYPE_Q8_K);
        for (int nb : {1, 2, 3, 8, 16}) {
            struct Data {
                const char* what;
                Operands op;
            };
            std::vector<Data> data;
            data.push_back({"quantized gaussian rows", quantized_gaussian(f, nb, rng)});
            data.push_back({"random bytes", random_bytes(f, nb, rng)});
            data.push_back({"largest codes, q8 -128", extremes(f, nb, -128)});
            data.push_back({"largest codes, q8 127", extremes(f, nb, 127)});
            fill_bsums(data[1].op);
            for (const Data& d : data) {
                SCOPED_TRACE(std::string(v.name) + ", " + d.what + ", super-blocks " + std::to_string(nb));
                const Exact e = exact_dot(f, d.op);
                const double tol = tolerance(e, nb);
                const int n = nb * QK_K;
                EXPECT_NEAR(run(v.scalar, n, d.op), e.value, tol);
                EXPECT_NEAR(run(f.vec_dot, n, d.op), e.value, tol);
                if (v.avx2) {
                    const float s = run(v.scalar, n, d.op), a = run(v.avx2, n, d.op);
                    EXPECT_NEAR(a, e.value, tol);
                    if (f.bit_exact) {
                        EXPECT_EQ(ggml_fp32_bits(a), ggml_fp32_bits(s)) << a << " vs " << s;
                    } else {
                        EXPECT_NEAR(a, s, 2 * tol);
                    }
                }
            }
        }
    }
}

// The accumulation frame of Q3_K and Q6_K, computed here from the stored
// codes: lane k of a super-block adds fp32(d_x) × d_y times the exact sum over
// the values v with (v mod 32) div 4 = k in one fused multiply-add, and the
// lanes end as ((a0 + a4) + (a2 + a6)) + ((a1 + a5) + (a3 + a7)).
float lane_model(const Format& f, const Operands& op) {
    float a[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (size_t b = 0; b < op.y.size(); ++b) {
        const uint8_t* x = op.x.data() + b * f.block_bytes;
        const float D = kq_test::signed_code(f.type, x, 0).d * op.y[b].d;
        int S[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        for (int v = 0; v < QK_K; ++v) {
            const kq_test::SignedCode c = kq_test::signed_code(f.type, x, v);
            S[(v % 32) / 4] += c.scale * c.code * op.y[b].qs[v];
        }
        for (int k = 0; k < 8; ++k) a[k] = std::fma(D, (float)S[k], a[k]);
    }
    const float b0 = a[0] + a[4], b1 = a[1] + a[5], b2 = a[2] + a[6], b3 = a[3] + a[7];
    return (b0 + b2) + (b1 + b3);
}

TEST_F(KQuantTest, DotLaneOrder) {
    // Random rows with super-block scales over six decades of either sign:
    // any other order of the float sums shows in the result's bits.
    Rng rng(45);
    SCOPED_TRACE(rng.seed_text());
    for (const Variant& v : kVariants) {
        const Format& f = kq_test::format(v.type);
        if (!f.bit_exact) continue;
        SCOPED_TRACE(v.name);
        for (int row = 0; row < 300; ++row) {
            const int nb = rng.uniform_int(1, 8);
            Operands op = random_bytes(f, nb, rng);
            for (block_q8_K& y : op.y) {
                y.d = std::pow(10.0f, rng.uniform(-3.0f, 3.0f)) * (rng.uniform_int(0, 1) ? 1.0f : -1.0f);
            }
            const float want = lane_model(f, op);
            for (ggml_vec_dot_t fn : {v.scalar, v.avx2}) {
                if (!fn) continue;
                const float got = run(fn, nb * QK_K, op);
                ASSERT_EQ(ggml_fp32_bits(got), ggml_fp32_bits(want))
                    << (fn == v.scalar ? "scalar" : "avx2") << ", row " << row << ": " << got << " vs " << want;
            }
        }
    }
}

TEST_F(KQuantTest, DotWholeSuperBlocksOnly) {
    Rng rng(42);
    SCOPED_TRACE(rng.seed_text());
    for (const Variant& v : kVariants) {
        const Format& f = kq_test::format(v.type);
        SCOPED_TRACE(v.name);
        const Operands op = quantized_gaussian(f, 2, rng);
        for (ggml_vec_dot_t fn : {v.scalar, v.avx2}) {
            if (!fn) continue;
            EXPECT_EQ(run(fn, 0, op), 0.0f);
            EXPECT_EQ(run(fn, QK_K - 1, op), 0.0f); // n = 255 stores 0
            // the values past the last whole super-block are ignored
            EXPECT_EQ(run(fn, QK_K + 200, op), run(fn, QK_K, op));
        }
    }
}

TEST_F(KQuantTest, DotAtMisalignedAddresses) {
    // rows need only their blocks' own alignment (2 bytes for the weight
    // blocks, 4 for Q8_K), not that of the 32-byte vectors
    Rng rng(43);
    SCOPED_TRACE(rng.seed_text());
    const int nb = 3;
    for (const Variant& v : kVariants) {
        const Format& f = kq_test::format(v.type);
        SCOPED_TRACE(v.name);
        const Operands op = quantized_gaussian(f, nb, rng);
        for (ggml_vec_dot_t fn : {v.scalar, v.avx2}) {
            if (!fn) continue;
            const float want = run(fn, nb * QK_K, op);
            for (size_t misalign : {2, 6, 10, 18}) {
                GuardedBuffer x(op.x.size(), misalign), y(op.y.size() * sizeof(block_q8_K), 2 * misalign);
                memcpy(x.data(), op.x.data(), op.x.size());
                memcpy(y.data(), op.y.data(), op.y.size() * sizeof(block_q8_K));
                float s = NAN;
                fn(nb * QK_K, &s, x.data(), y.data());
                EXPECT_EQ(ggml_fp32_bits(s), ggml_fp32_bits(want)) << "misalign " << misalign;
                EXPECT_TRUE(x.guards_intact() && y.guards_intact());
            }
        }
    }
}

TEST_F(KQuantTest, DotThroughTypeTraits) {
    // the matrix-product road: from_float of the weight type and of its
    // vec_dot_type, then vec_dot; the result is the exact dot product of
    // the two quantized rows
    Rng rng(44);
    SCOPED_TRACE(rng.seed_text());
    const int nb = 16, n = nb * QK_K;
    const std::vector<float> w = rng.normal_vector(n), a = rng.normal_vector(n);
    for (const Format& f : kq_test::formats()) {
        SCOPED_TRACE(f.name);
        const ggml_type_traits_t tr = ggml_internal_get_type_traits(f.type);
        const ggml_type_traits_t act = ggml_internal_get_type_traits(tr.vec_dot_type);
        Operands op;
        op.x.resize(nb * f.block_bytes);
        op.y.resize(nb);
        tr.from_float(w.data(), op.x.data(), n);
        act.from_float(a.data(), op.y.data(), n);
        float s = NAN;
        tr.vec_dot(n, &s, op.x.data(), op.y.data());
        const Exact e = exact_dot(f, op);
        EXPECT_NEAR(s, e.value, tolerance(e, nb));
    }
}

} // namespace
