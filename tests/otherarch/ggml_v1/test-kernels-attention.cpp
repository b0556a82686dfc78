// Soft-max, causal mask, rotary embedding and row gathering kernels of
// tensor library v1: values, thread shares and the checks guarding rows.
#include "kernel-fixture.h"

using namespace v1_test;

namespace {

// exp as the kernel takes it: argument and result through half precision.
float half_exp(float x) {
    // The 16 bits of the half serve as the table index, so x is rounded to half before the lookup,
    // and the entry found is a half too. An expected value built from std::exp would miss both
    // roundings.
    return ggml_v1_fp16_to_fp32(ggml_v1_table_exp_f16[ggml_v1_fp32_to_fp16(x)]);
}

TEST(V1KernelsSoftMax, Rows) {
    struct Case {
        const char* what;
        std::vector<float> row;
        std::vector<float> want;
    };
    Context tables(16); // the half tables, before they are read here
    const float inf = INFINITY;
    const float e1 = half_exp(-1.0f);
    // The weights of {3, 2, -inf} are taken relative to the largest score: exp(0) = 1, exp(-1) =
    // e1 of about 0.368, and 0 for the masked one. The sum 1 + e1 is formed in double and its
    // reciprocal narrowed to float, giving about 0.731 and 0.269. The comparison is exact, so the
    // order of these roundings matters.
    const float s = (float)(1.0 / (1.0 + (double)e1));
    const Case cases[] = {
        {"equal scores share the weight", {0, 0}, {0.5f, 0.5f}},
        {"a masked score gets none", {-inf, 0}, {0, 1}},
        // the rule kept from the current library: no weight anywhere
        // instead of 0 * (1 / 0) = NaN
        {"a row masked everywhere stays zeros", {-inf, -inf, -inf}, {0, 0, 0}},
        {"exp comes from the half table", {3, 2, -inf}, {s, e1 * s, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Context ctx(kPoolSize);
        ggml_v1_tensor* a = f32_of(ctx, {(int32_t)c.row.size()}, c.row);
        ggml_v1_tensor* node = ggml_v1_soft_max(ctx, a);
        compute_node(node);
        // The result is read from a, not from node, because soft-max overwrites its operand.
        EXPECT_EQ(values(a), c.want);
    }
}

TEST(V1KernelsSoftMax, ThreadsTakeBlocksOfRows) {
    Context ctx(kPoolSize);
    ggml_v1_tensor* a = f32(ctx, {3, 10});
    ggml_v1_tensor* node = ggml_v1_soft_max(ctx, a);
    // Soft-max of three equal scores turns the 1s into thirds, so a row the thread has worked on
    // differs from one it left alone.
    auto fill = [&] { ggml_v1_set_f32(a, 1.0f); };
    // A block is ceil(10 / 4) = 3 rows and thread ith starts at row 3 * ith, which leaves the last
    // thread row 9 alone.
    const std::vector<std::set<int>> want = {{0, 1, 2}, {3, 4, 5}, {6, 7, 8}, {9}};
    for (int ith = 0; ith < 4; ++ith) EXPECT_EQ(rows_written(node, ith, 4, fill), want[ith]) << ith;
}

TEST(V1KernelsSoftMaxDeathTest, Checks) {
    const DeathCase cases[] = {
        {"a transposed score matrix",
         [](ggml_v1_context* ctx) {
             // The transposed view has its elements 12 bytes apart and its rows 4, so it is not
             // contiguous. The INIT pass is enough to stop it, before any row is touched.
             ggml_v1_tensor* node = ggml_v1_soft_max(ctx, ggml_v1_transpose(ctx, f32(ctx, {3, 2})));
             run_pass(node, GGML_V1_TASK_INIT);
         },
         "ggml_v1_is_contiguous(src0)"},
    };
    run_death_cases(cases);
}

TEST(V1KernelsDiagMask, HidesWhatFollowsNPastPlusRow) {
    Context ctx(kPoolSize);
    // two 5 x 3 matrices
    ggml_v1_tensor* a = f32(ctx, {5, 3, 2});
    ggml_v1_set_f32(a, 1.0f);
    ggml_v1_tensor* node = ggml_v1_diag_mask_inf(ctx, a, 2);
    compute_node(node);
    const float inf = INFINITY;
    // Element i0 of row i1 is hidden when i0 > n_past + i1. With n_past 2, row 0 keeps elements
    // 0..2, row 1 keeps 0..3 and row 2 keeps all five. The second matrix gets the same mask, as
    // the rule does not depend on the plane.
    const std::vector<float> plane = {1, 1, 1, -inf, -inf, 1, 1, 1, 1, -inf, 1, 1, 1, 1, 1};
    std::vector<float> want = plane;
    want.insert(want.end(), plane.begin(), plane.end());
    EXPECT_EQ(values(a), want);

    // n_past at or beyond the row length writes nothing
    ggml_v1_tensor* b = f32(ctx, {3, 2});
    ggml_v1_set_f32(b, 1.0f);
    // Row 0 would hide elements above 3, but its last one is 2, and later rows hide even less.
    compute_node(ggml_v1_diag_mask_inf(ctx, b, 3));
    EXPECT_EQ(values(b), std::vector<float>(6, 1.0f));

    // a matrix without rows has no matrix count to divide out
    compute_node(ggml_v1_diag_mask_inf(ctx, f32(ctx, {4, 0}), 0));
}

// The rotation of the pair (x0, x1) by angle, in double precision.
std::pair<double, double> turned(double x0, double x1, double angle) {
    return {x0 * std::cos(angle) - x1 * std::sin(angle), x0 * std::sin(angle) + x1 * std::cos(angle)};
}

TEST(V1KernelsRope, TurnsPairsByPositionAndFrequency) {
    struct Case {
        const char* what;
        int n_dims, mode;
        int first_plane; // planes below are untouched
        int (*position)(int i2);
    };
    // The position functions of mode 0 repeat this value as the literal 3, and first_plane of the
    // other modes equals it, so all of them have to change together.
    const int n_past = 3;
    const Case cases[] = {
        {"mode 0 turns plane i2 by n_past + i2", 4, 0, 0, [](int i2) { return 3 + i2; }},
        {"mode 1 turns only planes n_past and up, each by its index", 4, 1, 3, [](int i2) { return i2; }},
        {"any non-zero mode acts as mode 1", 4, 5, 3, [](int i2) { return i2; }},
        {"all eight of a row", 8, 0, 0, [](int i2) { return 3 + i2; }},
        {"an odd n_dims below ne0 reaches element n_dims", 5, 0, 0, [](int i2) { return 3 + i2; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (ggml_v1_type type : {GGML_V1_TYPE_F32, GGML_V1_TYPE_F16}) {
            SCOPED_TRACE(type == GGML_V1_TYPE_F32 ? "F32" : "F16");
            Context ctx(kPoolSize);
            hostlm_test::Rng rng(5);
            // rows of 8, 2 rows per plane, 5 planes
            std::vector<float> x(8 * 2 * 5);
            for (float& v : x) v = rng.uniform(-1, 1);
            ggml_v1_tensor* a = type == GGML_V1_TYPE_F32 ? f32_of(ctx, {8, 2, 5}, x) : f16_of(ctx, {8, 2, 5}, x);
            // The input is saved before the node runs, since the rotation overwrites a. Reading it
            // back from the tensor also brings in the rounding to half, so the F16 expectation
            // starts from what the kernel really sees.
            const std::vector<float> in = values(a);
            ggml_v1_tensor* node = ggml_v1_rope(ctx, a, n_past, c.n_dims, c.mode);
            compute_node(node);
            const std::vector<float> out = values(a);
            // A rotated value can reach about 1.41, where neighbouring halves lie 2^-10, about
            // 0.001, apart; the F16 tolerance is two such steps.
            const double tol = type == GGML_V1_TYPE_F32 ? 1e-6 : 2e-3;
            for (int i2 = 0; i2 < 5; ++i2) {
                for (int i1 = 0; i1 < 2; ++i1) {
                    const int row = (i2 * 2 + i1) * 8;
                    for (int i0 = 0; i0 < 8; i0 += 2) {
                        std::pair<double, double> want = {in[row + i0], in[row + i0 + 1]};
                        // The start of the pair is what is compared with n_dims. For n_dims 5 the
                        // pairs start at 0, 2 and 4, so the last one also turns element 5; for
                        // n_dims 4 elements 4..7 stay as they were.
                        if (i2 >= c.first_plane && i0 < c.n_dims) {
                            // The frequency falls with the pair's place in the row: for n_dims 4
                            // it is 1 at i0 = 0 and 10000^(-2/4) = 0.01 at i0 = 2.
                            const double theta = std::pow(10000.0, -(double)i0 / c.n_dims);
                            want = turned(want.first, want.second, c.position(i2) * theta);
                        }
                        EXPECT_NEAR(out[row + i0], want.first, tol) << i2 << "," << i1 << "," << i0;
                        EXPECT_NEAR(out[row + i0 + 1], want.second, tol) << i2 << "," << i1 << "," << i0;
                    }
                }
            }
        }
    }
}

TEST(V1KernelsRope, FourDimsOfEightTurnTheSecondPairByAHundredthOfThePosition) {
    Context ctx(kPoolSize);
    // A pair (1, 0) turned by an angle becomes (cos, sin) of it, so the outputs show the angles
    // directly: 7 for the first pair and 0.07 for the second. The tail 1, 2, 3, 4 lies past n_dims
    // and must come back exactly.
    ggml_v1_tensor* a = f32_of(ctx, {8}, {1, 0, 1, 0, 1, 2, 3, 4});
    compute_node(ggml_v1_rope(ctx, a, 7, 4, 0));
    const std::vector<float> out = values(a);
    const double p = 7.0;
    EXPECT_FLOAT_EQ(out[0], (float)std::cos(p));
    EXPECT_FLOAT_EQ(out[1], (float)std::sin(p));
    EXPECT_FLOAT_EQ(out[2], (float)std::cos(p * 0.01));
    EXPECT_FLOAT_EQ(out[3], (float)std::sin(p * 0.01));
    EXPECT_EQ(std::vector<float>(out.begin() + 4, out.end()), (std::vector<float>{1, 2, 3, 4}));
}

// Each case breaks a different half of the same condition: 6 > 4 fails the bound itself, while 5
// of 5 passes it and fails because pairs start at 0, 2 and 4 and the last would need element 5 of
// a row ending at 4.
TEST(V1KernelsRopeDeathTest, PairsMustEndInsideTheRow) {
    const DeathCase cases[] = {
        {"n_dims above ne0",
         [](ggml_v1_context* ctx) { compute_node(ggml_v1_rope(ctx, f32(ctx, {4, 2}), 0, 6, 0)); },
         "n_dims <= ne0 && (n_dims % 2 == 0 || n_dims < ne0)"},
        {"an odd n_dims equal to ne0: the last pair would reach element ne0",
         [](ggml_v1_context* ctx) { compute_node(ggml_v1_rope(ctx, f32(ctx, {5, 2}), 0, 5, 0)); },
         "n_dims <= ne0 && (n_dims % 2 == 0 || n_dims < ne0)"},
    };
    run_death_cases(cases);
}

TEST(V1KernelsGetRows, GathersAndWidens) {
    Context ctx(kPoolSize);
    // Each value is 10 * row + column, which half precision holds exactly, so one expected vector
    // serves both source types.
    const std::vector<float> m = {0, 1, 2, 10, 11, 12, 20, 21, 22};
    const std::vector<float> want = {20, 21, 22, 0, 1, 2, 20, 21, 22};
    for (bool half : {false, true}) {
        SCOPED_TRACE(half ? "F16" : "F32");
        ggml_v1_tensor* a = half ? f16_of(ctx, {3, 3}, m) : f32_of(ctx, {3, 3}, m);
        // Row 2 is asked for twice and out of order: the result follows the index list, duplicates
        // included.
        ggml_v1_tensor* node = ggml_v1_get_rows(ctx, a, i32_of(ctx, {2, 0, 2}));
        compute_node(node);
        EXPECT_EQ(values(node), want);
    }
}

// A 4-bit row of one block whose codes count 0..15 twice (Q4_0: scale d
// first; Q4_1: minimum m, then d), then a second block of 0x9F bytes.
std::vector<uint8_t> q4_row(ggml_v1_type type, float d, float m) {
    std::vector<uint8_t> row;
    auto put = [&](float f) {
        uint8_t b[4];
        memcpy(b, &f, 4);
        row.insert(row.end(), b, b + 4);
    };
    if (type == GGML_V1_TYPE_Q4_1) {
        put(m);
        put(m);
    }
    // All scales of the row come before all codes, and for Q4_1 all minimums come before the
    // scales. The second block gets 2 * d, so using the first block's scale for it would show.
    put(d);
    put(2 * d);
    // The even element sits in the low four bits and the odd one in the high four: j = 0 gives
    // 0x10, j = 7 gives 0xFE, and j = 8 starts over with 0x10.
    for (int j = 0; j < 16; ++j) row.push_back((uint8_t)(((2 * j + 1) % 16) << 4 | (2 * j) % 16));
    for (int j = 0; j < 16; ++j) row.push_back(0x9F);
    return row;
}

TEST(V1KernelsGetRows, DequantizesFourBitRows) {
    for (ggml_v1_type type : {GGML_V1_TYPE_Q4_0, GGML_V1_TYPE_Q4_1}) {
        SCOPED_TRACE(type == GGML_V1_TYPE_Q4_0 ? "Q4_0" : "Q4_1");
        Context ctx(kPoolSize);
        const float d = 0.5f, m = -1.25f;
        ggml_v1_tensor* a = tensor(ctx, type, {64, 2});
        const std::vector<uint8_t> row0 = q4_row(type, d, m), row1 = q4_row(type, 2 * d, m);
        // The hand-packed size, 40 bytes for Q4_0 and 48 for Q4_1, must equal the tensor's row
        // stride before the copies below rely on it.
        ASSERT_EQ(row0.size(), a->nb[1]);
        memcpy(a->data, row0.data(), row0.size());
        memcpy((char*)a->data + a->nb[1], row1.data(), row1.size());

        ggml_v1_tensor* node = ggml_v1_get_rows(ctx, a, i32_of(ctx, {1, 0}));
        compute_node(node);
        const std::vector<float> got = values(node);
        for (int r = 0; r < 2; ++r) {
            const float dr = r == 0 ? 2 * d : d; // dst row 0 is src row 1
            for (int e = 0; e < 64; ++e) {
                const int q = e < 32 ? e % 16 : (e % 2 == 0 ? 0xF : 0x9);
                const float scale = e < 32 ? dr : 2 * dr;
                // Q4_0 codes are centred on 8, while Q4_1 codes count up from the minimum. Code 3
                // at scale 1 gives (3 - 8) * 1 = -5 for the former and 3 * 1 - 1.25 = 1.75 for the
                // latter.
                const float want = type == GGML_V1_TYPE_Q4_0 ? (float)(q - 8) * scale : std::fma((float)q, scale, m);
                EXPECT_EQ(got[r * 64 + e], want) << "row " << r << " element " << e;
            }
        }
    }

    // the worked example: d 0.5 and first byte 0x9F give 3.5 and 0.5
    Context ctx(kPoolSize);
    ggml_v1_tensor* a = tensor(ctx, GGML_V1_TYPE_Q4_0, {32, 1});
    const float d = 0.5f;
    memcpy(a->data, &d, 4);
    // Code 8 stands for 0 in Q4_0, so filling with 0x88 makes every element 0 until the first byte
    // is replaced.
    memset((char*)a->data + 4, 0x88, 16);
    ((uint8_t*)a->data)[4] = 0x9F;
    ggml_v1_tensor* node = ggml_v1_get_rows(ctx, a, i32_of(ctx, {0}));
    compute_node(node);
    EXPECT_EQ(values(node)[0], 3.5f);
    EXPECT_EQ(values(node)[1], 0.5f);
    EXPECT_EQ(values(node)[2], 0.0f);
}

TEST(V1KernelsGetRowsDeathTest, RowNumbersStayInsideSrc0) {
    const DeathCase cases[] = {
        {"a row number past the last row",
         [](ggml_v1_context* ctx) { compute_node(ggml_v1_get_rows(ctx, f32(ctx, {4, 3}), i32_of(ctx, {0, 3}))); },
         "r >= 0 && r < ne01"},
        {"a negative row number",
         [](ggml_v1_context* ctx) {
             // The quantized source shows that the row check guards this type as well as F32.
             compute_node(ggml_v1_get_rows(ctx, tensor(ctx, GGML_V1_TYPE_Q4_0, {32, 3}), i32_of(ctx, {-1})));
         },
         "r >= 0 && r < ne01"},
    };
    run_death_cases(cases);
}

} // namespace
