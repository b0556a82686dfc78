// Rotary position embedding of tensor library v2: the positions of the rows
// in both modes, both pair walks, half precision, the way back, and the
// checks, against a reference written from the definition.
#include "cpu-fixture.h"

using namespace v2_test;

namespace {

// Checks the rotary embedding by comparing the kernel with a plain reference that turns pairs of
// values by an angle shrinking from pair to pair. The reference covers adjacent pairs and the neox
// pairing, and the case table gives the position expected for the index along dimension 2. Half
// precision is measured against the F32 kernel instead, and the backward kernel by undoing a
// forward pass. The remaining tests cover position zero, a zero n_dims and the assertions on
// malformed nodes.
class V2Rope : public testing::Test {
  protected:
    Context ctx_{16 << 20};
};

// The expected rotation of one row of n values at position p.
std::vector<float> rotated(const std::vector<float>& x, int p, int n_dims, bool neox) {
    // This is 10000^(-2 / n_dims): 0.1 for n_dims 8, so position 5 turns its pairs by 5, 0.5, 0.05
    // and 0.005, and 0.01 for n_dims 4.
    const float theta_scale = expf((float)(-2.0 * log(10000.0)) / (float)n_dims);
    // Starting from a copy leaves the values outside the turned pairs as they were.
    std::vector<float> y = x;
    const int n = (int)x.size();
    float theta = (float)p;
    // Reads come from x and writes go to y, so a pair is never built from a half-turned one. The
    // order of the calls still matters, since each call shrinks theta for the next.
    auto turn = [&](int i, int j) {
        const float c = cosf(theta), s = sinf(theta);
        theta *= theta_scale;
        y[i] = x[i] * c - x[j] * s;
        y[j] = x[i] * s + x[j] * c;
    };
    if (!neox) {
        // The walk covers the whole row whatever n_dims is, which then affects only the angle
        // step. It needs an even n, or i + 1 would pass the end.
        for (int i = 0; i < n; i += 2) turn(i, i + 1);
    } else {
        // The integer division drops an incomplete block: 10 values with n_dims 4 give two blocks,
        // and elements 8 and 9 keep their values. Theta is not reset between blocks.
        for (int ib = 0; ib < n / n_dims; ++ib)
            for (int ic = 0; ic < n_dims; ic += 2) {
                // In block 1 with n_dims 4, ic = 2 gives i = 4 + 1 = 5, which is paired with 7.
                const int i = ib * n_dims + ic / 2;
                turn(i, i + n_dims / 2);
            }
    }
    return y;
}

// Row r of dimension 2, rows of n values.
std::vector<float> row(const std::vector<float>& v, int n, int r) {
    return std::vector<float>(v.begin() + r * n, v.begin() + (r + 1) * n);
}

void expect_close(const std::vector<float>& got, const std::vector<float>& want,
                  const std::string& what) {
    // A size mismatch leaves this function at once, so the loop cannot index past the end of want.
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) {
        // The bound is absolute near zero and grows with the size of the expected value.
        EXPECT_NEAR(got[i], want[i], 1e-5f * (1 + fabsf(want[i]))) << what << ", element " << i;
    }
}

struct RopeCase {
    const char* what;
    int n; // row length
    // Bit 1 of mode makes positions absolute, with n_past as the number of leading rows to skip.
    // Bit 2 selects the neox pairing.
    int n_past, n_dims, mode;
    std::vector<int> positions; // of the 3 rows of dimension 2; -1: left as it was
};

TEST_F(V2Rope, PositionsAndWalks) {
    const RopeCase cases[] = {
        {"mode 0 counts from n_past", 8, 5, 8, 0, {5, 6, 7}},
        {"mode 1 skips the rows before n_past", 8, 1, 8, 1, {-1, 1, 2}},
        {"n_dims below the row still turns the whole row in pairs", 8, 0, 4, 0, {0, 1, 2}},
        {"neox pairs i with i + n_dims/2", 8, 2, 8, 2, {2, 3, 4}},
        {"neox over two blocks continues the angles", 8, 0, 4, 2, {0, 1, 2}},
        {"neox leaves what follows the last whole block", 10, 1, 4, 2, {1, 2, 3}},
    };
    hostlm_test::Rng rng(11);
    SCOPED_TRACE(rng.seed_text());
    for (const RopeCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Dimension 1 has length 1, so the flat row number equals the index in dimension 2 that
        // sets the position.
        ggml_v2_tensor* x = random_f32(ctx_, rng, {c.n, 1, 3});
        // The input is saved first because the in-place rope overwrites x.
        const std::vector<float> in = values(x);
        ggml_v2_tensor* r = ggml_v2_rope_inplace(ctx_, x, c.n_past, c.n_dims, c.mode);
        const std::vector<float> out = computed(ctx_, r, 2);
        for (int i2 = 0; i2 < 3; ++i2) {
            const std::vector<float> src = row(in, c.n, i2);
            const int p = c.positions[i2];
            expect_close(row(out, c.n, i2),
                         p < 0 ? src : rotated(src, p, c.n_dims, (c.mode & 2) != 0),
                         "row " + std::to_string(i2));
        }
    }
}

TEST_F(V2Rope, PositionZeroCopiesTheRow) {
    // Both rows lie at index 0 of dimension 2 and so share position 0. The angle is 0 for each
    // pair, with cosine 1 and sine 0, which allows an exact comparison.
    ggml_v2_tensor* x = values_f32(ctx_, {4, 2}, {1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(computed(ctx_, ggml_v2_rope(ctx_, x, 0, 4, 0)), values(x));
}

// The half form reads through the table, turns in float and rounds back.
TEST_F(V2Rope, HalfPrecision) {
    hostlm_test::Rng rng(12);
    SCOPED_TRACE(rng.seed_text());
    ggml_v2_tensor* x = random_f32(ctx_, rng, {8, 2, 3});
    std::vector<float> in = values(x);
    // Rounding the input to half first gives the F16 and F32 runs identical starting values, so
    // they can differ only by the final rounding.
    for (float& v : in) v = ggml_v2_fp16_to_fp32(ggml_v2_fp32_to_fp16(v));
    ggml_v2_tensor* h = values_f16(ctx_, {8, 2, 3}, in);
    for (int mode : {0, 2}) {
        const std::vector<float> got = computed(ctx_, ggml_v2_rope(ctx_, h, 3, 8, mode), 3);
        const std::vector<float> want = computed(ctx_, ggml_v2_rope(ctx_, values_f32(ctx_, {8, 2, 3}, in), 3, 8, mode));
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i], ggml_v2_fp16_to_fp32(ggml_v2_fp32_to_fp16(want[i])))
                << "mode " << mode << ", element " << i;
        }
    }
}

TEST_F(V2Rope, BackwardUndoesForward) {
    hostlm_test::Rng rng(13);
    SCOPED_TRACE(rng.seed_text());
    // (absolute positions skip and leave rows before n_past: none here)
    for (int mode : {0, 1, 2, 3}) {
        // Modes 0 and 2 start at position 2. Modes 1 and 3 use 0, so that no row is skipped.
        const int n_past = (mode & 1) == 0 ? 2 : 0;
        ggml_v2_tensor* x = random_f32(ctx_, rng, {16, 3, 4});
        ggml_v2_tensor* y = ggml_v2_rope(ctx_, x, n_past, 8, mode);
        ggml_v2_tensor* back = ggml_v2_rope_back(ctx_, y, n_past, 8, mode);
        // Two rotations leave rounding errors, hence the tolerance.
        expect_close(computed(ctx_, back, 3), values(x), "mode " + std::to_string(mode));
    }
}

TEST_F(V2Rope, Checks) {
    const DeathCase cases[] = {
        {"an odd n_dims",
         [](ggml_v2_context* c) { run_pass(ggml_v2_rope(c, f32(c, {8, 2}), 0, 3, 0), GGML_V2_TASK_COMPUTE); },
         "n_dims % 2 == 0"},
        {"n_dims beyond the row",
         [](ggml_v2_context* c) { run_pass(ggml_v2_rope(c, f32(c, {8, 2}), 0, 10, 0), GGML_V2_TASK_COMPUTE); },
         "n_dims <= ne0"},
        {"an I32 parameter tensor of other length",
         [](ggml_v2_context* c) {
             // The node is built correctly and then given two parameters instead of three, which
             // the kernel must refuse before it reads them.
             ggml_v2_tensor* r = ggml_v2_rope(c, f32(c, {8, 2}), 0, 8, 0);
             r->src1 = values_i32(c, {0, 8});
             run_pass(r, GGML_V2_TASK_INIT);
         },
         "ggml_v2_nelements(src1) == 3"},
        {"spaced-out F32 elements",
         [](ggml_v2_context* c) {
             run_pass(ggml_v2_rope(c, ggml_v2_transpose(c, f32(c, {4, 4})), 0, 4, 0),
                      GGML_V2_TASK_COMPUTE);
         },
         "nb00 == sizeof(float)"},
        // the last pair of an odd row would reach one element past it
        {"an odd row without the neox bit",
         [](ggml_v2_context* c) { run_pass(ggml_v2_rope(c, f32(c, {7, 1}), 0, 6, 0), GGML_V2_TASK_COMPUTE); },
         "ne0 % 2 == 0"},
        {"an odd row on the way back",
         [](ggml_v2_context* c) { run_pass(ggml_v2_rope_back(c, f32(c, {7, 1}), 0, 6, 0), GGML_V2_TASK_COMPUTE); },
         "ne0 % 2 == 0"},
        {"an I32 source",
         [](ggml_v2_context* c) {
             ggml_v2_tensor* r = ggml_v2_rope(c, f32(c, {8, 2}), 0, 8, 0);
             r->src0 = tensor(c, GGML_V2_TYPE_I32, {8, 2});
             run_pass(r, GGML_V2_TASK_INIT);
         },
         "false"},
    };
    expect_deaths(cases);
}

// n_dims 0 with the neox bit: no block to turn, rather than a division by 0.
TEST_F(V2Rope, NeoxWithoutDimensionsLeavesTheRow) {
    // The helper rotated cannot supply the expectation here, because its n / n_dims would divide
    // by zero.
    ggml_v2_tensor* x = values_f32(ctx_, {4, 1}, {1, 2, 3, 4});
    EXPECT_EQ(computed(ctx_, ggml_v2_rope_inplace(ctx_, x, 3, 0, 2)),
              (std::vector<float>{1, 2, 3, 4}));
}

} // namespace
