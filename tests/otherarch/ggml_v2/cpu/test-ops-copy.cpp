// Tensor library v2's copies, additions and window writes: conversions in
// row-major order between layouts and types, block formats written in the
// active nibble order and re-quantized by the additions, and the window
// checks that keep ACC and SET inside their tensors.
#include "cpu-fixture.h"
#include "../v2-quant-support.h"

namespace {

using namespace v2_test;

class V2Copy : public v2_quant_test::V2Quant {};

// The rows of x (of n values) quantized by the active order's run-time
// quantizer of type, end to end.
std::vector<uint8_t> quantized_rows(ggml_v2_type type, const std::vector<float>& x, int n) {
    std::vector<uint8_t> out;
    for (size_t r = 0; r < x.size() / n; ++r) {
        const std::vector<uint8_t> q = v2_quant_test::quantize(
            GGML_V2_QUANTIZE_FN(type, quantize_row), type,
            std::vector<float>(x.begin() + r * n, x.begin() + (r + 1) * n));
        out.insert(out.end(), q.begin(), q.end());
    }
    return out;
}

std::vector<float> dequantized(const ggml_v2_tensor* t) {
    std::vector<float> v((size_t)ggml_v2_nelements(t));
    GGML_V2_QUANTIZE_FN(t->type, dequantize_row)(t->data, v.data(), (int)v.size());
    return v;
}

TEST_F(V2Copy, FloatsBetweenLayoutsAndTypes) {
    hostlm_test::Rng rng(31);
    SCOPED_TRACE(rng.seed_text());
    for (int n_threads : {1, 3}) {
        SCOPED_TRACE("threads " + std::to_string(n_threads));
        Context ctx(1 << 20);

        // F32 into a contiguous F16 of another shape: row-major order
        const std::vector<float> a = rng.uniform_vector(6 * 4);
        ggml_v2_tensor* h = tensor(ctx, GGML_V2_TYPE_F16, {8, 3});
        EXPECT_EQ(computed(ctx, ggml_v2_cpy(ctx, values_f32(ctx, {6, 4}, a), h), n_threads),
                  rounded_to_half(a));

        // a permuted F16 view into F32: element by element through the view
        const std::vector<float> b = rounded_to_half(rng.uniform_vector(4 * 5 * 3));
        ggml_v2_tensor* src = values_f16(ctx, {4, 5, 3}, b);
        ggml_v2_tensor* view = ggml_v2_transpose(ctx, src);
        ggml_v2_tensor* out = ggml_v2_cpy(ctx, view, f32(ctx, {5, 4, 3}));
        const std::vector<float> got = computed(ctx, out, n_threads);
        for (int i2 = 0; i2 < 3; ++i2)
        for (int i1 = 0; i1 < 4; ++i1)
        for (int i0 = 0; i0 < 5; ++i0) {
            EXPECT_EQ(got[(i2 * 4 + i1) * 5 + i0], b[(i2 * 5 + i0) * 4 + i1]);
        }

        // F32 into a transposed F16 view: dst written through its strides
        const std::vector<float> c = rounded_to_half(rng.uniform_vector(3 * 4));
        ggml_v2_tensor* dst = tensor(ctx, GGML_V2_TYPE_F16, {4, 3});
        compute(ctx, ggml_v2_cpy(ctx, values_f32(ctx, {3, 4}, c), ggml_v2_transpose(ctx, dst)),
                n_threads);
        const std::vector<float> d = values(dst);
        for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 4; ++j) EXPECT_EQ(d[i * 4 + j], c[j * 3 + i]);

        // a CONT of a transposed F32 matrix
        const std::vector<float> e = rng.uniform_vector(3 * 2);
        const std::vector<float> t = computed(ctx, ggml_v2_cont(ctx, ggml_v2_transpose(ctx, values_f32(ctx, {3, 2}, e))), n_threads);
        EXPECT_EQ(t, (std::vector<float>{e[0], e[3], e[1], e[4], e[2], e[5]}));

        // F32 rows of a permuted view [4, 1, 3] into an F32 matrix [4, 3]:
        // rows of one length but tensors of other shapes (a GPT-NeoX graph
        // of one head), row after row in order and never past dst's end
        const std::vector<float> g = rng.uniform_vector(4 * 3);
        ggml_v2_tensor* heads = ggml_v2_permute(ctx, values_f32(ctx, {4, 3, 1}, g), 0, 2, 1, 3);
        EXPECT_EQ(computed(ctx, ggml_v2_cpy(ctx, heads, f32(ctx, {4, 3})), n_threads), g);
    }
}

// Rows of 64 quantize into 2 blocks each in the order the flag selects,
// from F32 directly and from F16 through the thread's float row.
TEST_F(V2Copy, IntoBlocksInTheActiveOrder) {
    hostlm_test::Rng rng(32);
    SCOPED_TRACE(rng.seed_text());
    const std::vector<float> a = rounded_to_half(rng.uniform_vector(64 * 5));
    for (bool unshuffled : {false, true}) {
        SCOPED_TRACE(unshuffled ? "unshuffled" : "shuffled");
        SetQuantsUnshuffled(unshuffled);
        const std::vector<uint8_t> want = quantized_rows(GGML_V2_TYPE_Q4_0, a, 64);
        ASSERT_EQ(want.size(), 5u * 2 * 20);
        for (int n_threads : {1, 3}) {
            Context ctx(1 << 20);
            ggml_v2_tensor* q = tensor(ctx, GGML_V2_TYPE_Q4_0, {64, 5});
            compute(ctx, ggml_v2_cpy(ctx, values_f32(ctx, {64, 5}, a), q), n_threads);
            EXPECT_EQ(bytes(q), want) << "from f32, threads " << n_threads;

            ggml_v2_tensor* qh = tensor(ctx, GGML_V2_TYPE_Q4_0, {64, 5});
            compute(ctx, ggml_v2_cpy(ctx, values_f16(ctx, {64, 5}, a), qh), n_threads);
            EXPECT_EQ(bytes(qh), want) << "from f16, threads " << n_threads;

            // two contiguous Q4_0 tensors: block by block
            ggml_v2_tensor* copy = tensor(ctx, GGML_V2_TYPE_Q4_0, {64, 5});
            compute(ctx, ggml_v2_cpy(ctx, q, copy), n_threads);
            EXPECT_EQ(bytes(copy), want);
        }
    }
}

// ADD and ADD1 of block rows: dequantized, added and quantized again.
TEST_F(V2Copy, AdditionsOfBlockRowsRequantize) {
    hostlm_test::Rng rng(33);
    SCOPED_TRACE(rng.seed_text());
    for (bool unshuffled : {false, true}) {
        SCOPED_TRACE(unshuffled ? "unshuffled" : "shuffled");
        SetQuantsUnshuffled(unshuffled);
        Context ctx(1 << 20);
        ggml_v2_tensor* w = tensor(ctx, GGML_V2_TYPE_Q4_0, {64, 3});
        const std::vector<uint8_t> wq = quantized_rows(GGML_V2_TYPE_Q4_0, rng.uniform_vector(64 * 3), 64);
        memcpy(w->data, wq.data(), wq.size());
        const std::vector<float> b = rng.uniform_vector(64 * 3);

        std::vector<float> sum = dequantized(w), plus = dequantized(w);
        for (size_t i = 0; i < sum.size(); ++i) {
            sum[i] += b[i];
            plus[i] += 0.25f;
        }
        ggml_v2_tensor* add = ggml_v2_add(ctx, w, values_f32(ctx, {64, 3}, b));
        compute(ctx, add, 3);
        EXPECT_EQ(add->type, GGML_V2_TYPE_Q4_0);
        EXPECT_EQ(bytes(add), quantized_rows(GGML_V2_TYPE_Q4_0, sum, 64));

        ggml_v2_tensor* add1 = ggml_v2_add1(ctx, w, values_f32(ctx, {1}, {0.25f}));
        compute(ctx, add1, 2);
        EXPECT_EQ(bytes(add1), quantized_rows(GGML_V2_TYPE_Q4_0, plus, 64));
    }
}

TEST_F(V2Copy, HalfAdditions) {
    Context ctx(1 << 20);
    const std::vector<float> a = {1.5f, -2.0f, 0.25f, 8.0f, 3.0f, -1.0f};
    ggml_v2_tensor* h = values_f16(ctx, {3, 2}, a);
    ggml_v2_tensor* hb = values_f16(ctx, {3, 2}, {1, 1, 1, 1, 1, 1});
    EXPECT_EQ(computed(ctx, ggml_v2_add(ctx, h, hb), 2),
              (std::vector<float>{2.5f, -1.0f, 1.25f, 9.0f, 4.0f, 0.0f}));
    EXPECT_EQ(computed(ctx, ggml_v2_add(ctx, h, values_f32(ctx, {3, 2}, {0, 0, 0, 0, 0, 0.5f}))),
              (std::vector<float>{1.5f, -2.0f, 0.25f, 8.0f, 3.0f, -0.5f}));
    EXPECT_EQ(computed(ctx, ggml_v2_add1(ctx, h, values_f16(ctx, {1}, {-1.0f})), 2),
              (std::vector<float>{0.5f, -3.0f, -0.75f, 7.0f, 2.0f, -2.0f}));
}

// ACC adds into, SET writes over, a window of 2 rows of 2 starting at
// element 1 of a 4 x 3 tensor; in place the tensor itself, else a copy.
TEST_F(V2Copy, WindowWrites) {
    const std::vector<float> a = {0, 1, 2, 3, 10, 11, 12, 13, 20, 21, 22, 23};
    const std::vector<float> b = {100, 200, 300, 400};
    const size_t nb1 = 4 * sizeof(float), offset = 1 * sizeof(float);
    const std::vector<float> acc = {0, 101, 202, 3, 10, 311, 412, 13, 20, 21, 22, 23};
    const std::vector<float> set = {0, 100, 200, 3, 10, 300, 400, 13, 20, 21, 22, 23};
    for (bool inplace : {false, true}) {
        SCOPED_TRACE(inplace ? "in place" : "a copy");
        Context ctx(1 << 20);
        ggml_v2_tensor* src = values_f32(ctx, {4, 3}, a);
        ggml_v2_tensor* add = values_f32(ctx, {2, 2}, b);
        ggml_v2_tensor* t = inplace ? ggml_v2_acc_inplace(ctx, src, add, nb1, 3 * nb1, 3 * nb1, offset)
                                    : ggml_v2_acc(ctx, src, add, nb1, 3 * nb1, 3 * nb1, offset);
        EXPECT_EQ(computed(ctx, t, 2), acc);
        EXPECT_EQ(values(src), inplace ? acc : a);

        ggml_v2_tensor* src2 = values_f32(ctx, {4, 3}, a);
        ggml_v2_tensor* s = inplace ? ggml_v2_set_inplace(ctx, src2, add, nb1, 3 * nb1, 3 * nb1, offset)
                                    : ggml_v2_set(ctx, src2, add, nb1, 3 * nb1, 3 * nb1, offset);
        EXPECT_EQ(computed(ctx, s), set);
        EXPECT_EQ(values(src2), inplace ? set : a);
    }
}

// A SET of 2 floats into 4: the window may end on dst's last byte; a
// start 1 byte further would write 1 byte past it.
TEST_F(V2Copy, TheWindowHoldsItsLastElement) {
    Context ctx(1 << 20);
    ggml_v2_tensor* s = ggml_v2_set_1d(ctx, values_f32(ctx, {4}, {1, 2, 3, 4}), values_f32(ctx, {2}, {8, 9}), 8);
    EXPECT_EQ(computed(ctx, s), (std::vector<float>{1, 2, 8, 9}));

    const DeathCase cases[] = {
        {"SET 1 byte past the end",
         [](ggml_v2_context* c) {
             compute(c, ggml_v2_set_1d(c, f32(c, {4}), f32(c, {2}), 9));
         },
         "end <= (int64_t)ggml_v2_nbytes(dst)"},
        {"SET one element past the end",
         [](ggml_v2_context* c) {
             compute(c, ggml_v2_set_1d(c, f32(c, {4}), f32(c, {2}), 12));
         },
         "end <= (int64_t)ggml_v2_nbytes(dst)"},
        {"ACC 3 bytes past the end",
         [](ggml_v2_context* c) {
             compute(c, ggml_v2_acc(c, f32(c, {4}), f32(c, {2}), 16, 16, 16, 11));
         },
         "end <= (int64_t)ggml_v2_nbytes(dst)"},
    };
    expect_deaths(cases);
}

TEST_F(V2Copy, Stops) {
    const DeathCase cases[] = {
        {"a block source into another type",
         [](ggml_v2_context* c) {
             compute(c, ggml_v2_cpy(c, tensor(c, GGML_V2_TYPE_Q4_0, {64}), f32(c, {64})));
         },
         "false"},
        {"F32 into blocks through a strided destination",
         [](ggml_v2_context* c) {
             ggml_v2_tensor* q = tensor(c, GGML_V2_TYPE_Q4_0, {64, 4});
             compute(c, ggml_v2_cpy(c, f32(c, {64, 2}), ggml_v2_view_2d(c, q, 64, 2, 2 * q->nb[1], 0)));
         },
         "false"},
        {"ADD1 of Q4_2",
         [](ggml_v2_context* c) {
             compute(c, ggml_v2_add1(c, tensor(c, GGML_V2_TYPE_Q4_2, {32}), ggml_v2_new_f32(c, 1)));
         },
         "false"},
        // no kernels for the type in this order: stopped before a call
        {"ADD of Q4_2 under the unshuffled order",
         [](ggml_v2_context* c) {
             SetQuantsUnshuffled(1);
             compute(c, ggml_v2_add(c, tensor(c, GGML_V2_TYPE_Q4_2, {32}), f32(c, {32})));
         },
         "ggml_v2_active_quantize_fns(q4_2).dequantize_row != NULL (unshuffled order)"},
        {"F32 into Q8_1 blocks under the shuffled order",
         [](ggml_v2_context* c) {
             SetQuantsUnshuffled(0);
             compute(c, ggml_v2_cpy(c, f32(c, {32}), tensor(c, GGML_V2_TYPE_Q8_1, {32})));
         },
         "ggml_v2_active_quantize_fns(q8_1).quantize_row != NULL (shuffled order)"},
        {"ADD of F16 and I32",
         [](ggml_v2_context* c) {
             compute(c, ggml_v2_add(c, tensor(c, GGML_V2_TYPE_F16, {4}), tensor(c, GGML_V2_TYPE_I32, {4})));
         },
         "false"},
    };
    expect_deaths(cases);
}

} // namespace
