// Softmax, row gathering, ALiBi and the mapped functions of tensor library
// v2: the half-table exponential, rows that are all -inf, indices outside
// the source, the slopes of the heads, and the caller's row functions.
#include "cpu-fixture.h"
#include "quant/ggml_v2-quants.h"

using namespace v2_test;

namespace {

// Checks kernels that work row by row: softmax, row gathering, the ALiBi bias and functions
// supplied by the caller. Expected softmax weights are built from the same half-precision
// exponential table the kernel uses, so they can be compared exactly. Gathering is tried on F32,
// F16 and quantized sources, the last against the dequantizer of the matching nibble order. That
// order is process-wide state, so the test that loops over the formats saves and restores it. The
// last test expects assertions on bad types, shapes and indices.
class V2Rows : public testing::Test {
  protected:
    Context ctx_{16 << 20};
};

float table_exp(float x) {
    // The 16 bits of the rounded argument are the table index. Both the argument and the stored
    // result are halves, so the result differs slightly from expf.
    return ggml_v2_fp16_to_fp32(ggml_v2_table_exp_f16[ggml_v2_fp32_to_fp16(x)]);
}

TEST_F(V2Rows, SoftMaxValues) {
    ggml_v2_context* ctx = ctx_;
    auto T = [&](std::initializer_list<int64_t> ne, std::vector<float> v) {
        return values_f32(ctx, ne, v);
    };
    // Kept in double because the expected total 1 + e1 is formed in double before its reciprocal
    // is narrowed to float.
    const double e1 = table_exp(-1.0f);
    struct Case {
        const char* what;
        ggml_v2_tensor* node;
        std::vector<float> want;
    };
    // Exponents are taken relative to the row's maximum. The row (0, 1, -inf) becomes (-1, 0,
    // -inf), so its weights are e1 / (1 + e1), 1 / (1 + e1) and 0. A row of -inf only has no
    // finite maximum to work from and must still give zeros.
    const Case cases[] = {
        {"one element", ggml_v2_soft_max(ctx, T({1}, {-3})), {1}},
        {"a -inf element gets no weight", ggml_v2_soft_max(ctx, T({3}, {0, -kInf, 0})), {0.5f, 0, 0.5f}},
        {"a row of -inf only is zeros, not NaN",
         ggml_v2_soft_max(ctx, T({3, 2}, {-kInf, -kInf, -kInf, 0, 1, -kInf})),
         {0, 0, 0, (float)(table_exp(-1.0f) * (float)(1.0 / (1.0 + e1))),
          (float)(1.0 / (1.0 + e1)), 0}},
        {"the table's e^-1, not the exact one", ggml_v2_soft_max(ctx, T({2}, {0, -1})),
         {(float)(1.0 / (1.0 + e1)), (float)e1 * (float)(1.0 / (1.0 + e1))}},
    };
    for (const Case& c : cases) {
        // Exact equality holds because the expectations narrow the reciprocal to float before
        // multiplying, and another order of rounding could change the last bit.
        EXPECT_EQ(computed(ctx, c.node, 3), c.want) << c.what;
    }
    EXPECT_NE(e1, (double)expf(-1.0f)) << "the half value nearest 0.3679";
    // Halves between 0.25 and 0.5 are 2^-12 apart, about 0.00024, so rounding e^-1 moves it by at
    // most about 0.00012, inside this bound.
    EXPECT_NEAR(e1, 0.3679, 2e-4);
}

TEST_F(V2Rows, GetRows) {
    ggml_v2_tensor* f = values_f32(ctx_, {2, 3}, {0, 1, 10, 11, 20, 21});
    // These values are exact in half precision, so the gathered rows can be compared without a
    // tolerance.
    ggml_v2_tensor* h = values_f16(ctx_, {2, 3}, {0.5f, 1, 1.5f, 2, 2.5f, 3});
    // Index 2 appears twice and out of order: the result follows the index list, and a source row
    // may be copied more than once.
    ggml_v2_tensor* idx = values_i32(ctx_, {2, 0, 2});
    EXPECT_EQ(computed(ctx_, ggml_v2_get_rows(ctx_, f, idx)),
              (std::vector<float>{20, 21, 0, 1, 20, 21}));
    EXPECT_EQ(computed(ctx_, ggml_v2_get_rows(ctx_, h, idx)),
              (std::vector<float>{2.5f, 3, 0.5f, 1, 2.5f, 3}));
    // no index: nothing to write
    compute(ctx_, ggml_v2_get_rows(ctx_, f, values_i32(ctx_, {})));
}

// Quantized rows come back as the dequantizer of the active table gives
// them, in either nibble order, for every block format that has one.
TEST_F(V2Rows, GetRowsOfQuantizedRows) {
    // The flag outlives this test, so it is read here and put back at the end.
    const int saved = GetQuantsUnshuffled();
    hostlm_test::Rng rng(17);
    SCOPED_TRACE(rng.seed_text());
    // A row of 64 values is a whole number of blocks for block lengths 16 and 32, so no block
    // spans two rows.
    const int nc = 64;
    const std::vector<int32_t> rows = {2, 0, 2};
    for (const ggml_v2_quantize_variant& v : ggml_v2_quantize_variants) {
        // A variant without a dequantizer has nothing to gather with or to compare against.
        if (v.dequantize_row == nullptr) continue;
        SCOPED_TRACE(v.name);
        // The flag has to match the variant before the node is computed, because the kernel takes
        // its dequantizer from the table active at that time.
        SetQuantsUnshuffled(v.order == ggml_v2_order::unshuffled);
        ggml_v2_tensor* q = tensor(ctx_, v.type, {nc, 3});
        const std::vector<float> x = rng.normal_vector(3 * nc);
        // The three rows are quantized in one call, which relies on them lying back to back in q.
        v.quantize_row_reference(x.data(), q->data, 3 * nc);
        std::vector<float> want;
        for (const int32_t r : rows) {
            std::vector<float> row(nc);
            // The expectation calls the variant's dequantizer directly on the source row, without
            // going through the kernel.
            v.dequantize_row(ggml_v2_flat_row(q, r), row.data(), nc);
            want.insert(want.end(), row.begin(), row.end());
        }
        EXPECT_EQ(computed(ctx_, ggml_v2_get_rows(ctx_, q, values_i32(ctx_, rows))), want);
    }
    SetQuantsUnshuffled(saved);
}

// ALiBi with 12 heads: h = 8, so heads 0-7 have slopes 2^-1 .. 2^-8 and
// heads 8-11 the odd powers 2^-0.5, 2^-1.5, ...; position i adds i * slope.
TEST_F(V2Rows, AlibiSlopesOfTheHeads) {
    // Heads lie along dimension 2 with two positions each, so head k owns elements 2k and 2k + 1.
    ggml_v2_tensor* a = values_f32(ctx_, {2, 1, 12}, std::vector<float>(24, 1.0f));
    compute(ctx_, ggml_v2_alibi(ctx_, a, 0, 12));
    // The result is read from the source tensor, because the biases are added in place.
    const std::vector<float> v = values(a);
    for (int k = 0; k < 12; ++k) {
        // The second branch continues with half-integer exponents: k = 8 gives -0.5 and k = 11
        // gives -0.5 * 7 = -3.5.
        const float slope = k < 8 ? powf(2.0f, -(float)(k + 1)) : powf(2.0f, -0.5f * (float)(2 * (k - 8) + 1));
        EXPECT_EQ(v[2 * k], 1.0f) << "position 0 of head " << k;
        EXPECT_EQ(v[2 * k + 1], 1.0f + slope) << "head " << k;
    }
    EXPECT_EQ(v[2 * 7 + 1], 1.0f + 1.0f / 256) << "head 7: 2^-8";
    EXPECT_EQ(v[2 * 11 + 1], 1.0f + powf(2.0f, -3.5f)) << "head 11: 2^-3.5";
}

// An F16 source takes the same biases, rounded back to half where it lies.
TEST_F(V2Rows, AlibiOfHalfValues) {
    ggml_v2_tensor* f = values_f32(ctx_, {4, 1, 8}, std::vector<float>(32, 0.25f));
    ggml_v2_tensor* h = values_f16(ctx_, {4, 1, 8}, std::vector<float>(32, 0.25f));
    compute(ctx_, ggml_v2_alibi(ctx_, f, 0, 8));
    compute(ctx_, ggml_v2_alibi(ctx_, h, 0, 8));
    const std::vector<float> vf = values(f), vh = values(h);
    EXPECT_EQ(std::vector<float>(vf.begin(), vf.begin() + 4),
              (std::vector<float>{0.25f, 0.75f, 1.25f, 1.75f}))
        << "8 heads: head 0 adds 0, 0.5, 1, 1.5";
    for (size_t i = 0; i < vf.size(); ++i) {
        // The F32 result rounded to half is the reference for the F16 tensor, so both runs must
        // start from the same 0.25.
        EXPECT_EQ(vh[i], ggml_v2_fp16_to_fp32(ggml_v2_fp32_to_fp16(vf[i]))) << i;
    }
}

void plus_one(int n, float* dst, const float* src) {
    // The destination comes before the source in the callback's arguments, and n is the number of
    // floats to handle.
    for (int i = 0; i < n; ++i) dst[i] = src[i] + 1;
}

void times(int n, float* dst, const float* a, const float* b) {
    for (int i = 0; i < n; ++i) dst[i] = a[i] * b[i];
}

TEST_F(V2Rows, MappedFunctions) {
    ggml_v2_tensor* a = values_f32(ctx_, {2, 2}, {1, 2, 3, 4});
    ggml_v2_tensor* b = values_f32(ctx_, {2, 2}, {2, 2, 3, 3});
    EXPECT_EQ(computed(ctx_, ggml_v2_map_unary_f32(ctx_, a, plus_one)),
              (std::vector<float>{2, 3, 4, 5}));
    EXPECT_EQ(computed(ctx_, ggml_v2_map_binary_f32(ctx_, a, b, times)),
              (std::vector<float>{2, 4, 9, 12}));
}

TEST_F(V2Rows, Checks) {
    const DeathCase cases[] = {
        {"get_rows of an I32 matrix, in INIT already",
         [](ggml_v2_context* c) {
             ggml_v2_tensor* m = ggml_v2_get_rows(c, f32(c, {2, 3}), values_i32(c, {0}));
             // The source is swapped after the node is built, so that the kernel's own type check
             // meets the I32 data.
             m->src0 = tensor(c, GGML_V2_TYPE_I32, {2, 3});
             run_pass(m, GGML_V2_TASK_INIT);
         },
         "false"},
        // indices must name rows of src0: no read outside it
        // q4_2 blocks exist in the shuffled order only: no dequantizer to call
        {"get_rows of q4_2 blocks under the unshuffled order, in INIT already",
         [](ggml_v2_context* c) {
             // The order is set before the node runs, because the assertion depends on which table
             // is active.
             SetQuantsUnshuffled(1);
             run_pass(ggml_v2_get_rows(c, tensor(c, GGML_V2_TYPE_Q4_2, {32, 2}), values_i32(c, {0})),
                      GGML_V2_TASK_INIT);
         },
         "ggml_v2_active_quantize_fns(q4_2).dequantize_row != NULL (unshuffled order)"},
        {"get_rows past the last row",
         [](ggml_v2_context* c) {
             // The source has rows 0 to 2, so index 0 passes and 3 is the first one out of range.
             run_node(ggml_v2_get_rows(c, f32(c, {2, 3}), values_i32(c, {0, 3})));
         },
         "r >= 0 && r < ne01"},
        {"get_rows of a negative index",
         [](ggml_v2_context* c) {
             run_node(ggml_v2_get_rows(c, f32(c, {2, 3}), values_i32(c, {-1})));
         },
         "r >= 0 && r < ne01"},
        {"soft_max of a transposed view",
         [](ggml_v2_context* c) {
             run_pass(ggml_v2_soft_max(c, ggml_v2_transpose(c, f32(c, {2, 3}))),
                      GGML_V2_TASK_INIT);
         },
         "ggml_v2_is_contiguous(src0)"},
        {"alibi of I32 values",
         [](ggml_v2_context* c) {
             ggml_v2_tensor* a = ggml_v2_alibi(c, f32(c, {2, 2}), 0, 2);
             a->src0 = tensor(c, GGML_V2_TYPE_I32, {2, 2});
             run_pass(a, GGML_V2_TASK_INIT);
         },
         "false"},
        {"map_unary into another shape",
         [](ggml_v2_context* c) {
             ggml_v2_tensor* m = ggml_v2_map_unary_f32(c, f32(c, {2, 2}), plus_one);
             m->ne[1] = 1;
             run_pass(m, GGML_V2_TASK_INIT);
         },
         "ggml_v2_are_same_shape(src0, dst)"},
    };
    expect_deaths(cases);
}

} // namespace
