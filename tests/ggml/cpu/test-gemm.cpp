// Blocked matrix products against the row dot products, bit for bit: every
// variant called directly on the edge shapes of its tiles and blocks, then
// MUL_MAT nodes that take the blocked road (strided, permuted and broadcast
// operands, result views, several threads) against dot products of the
// converted rows, and the row road taken when no scratch is free.
#include "transformer-fixture.h"

#include "cpu/gemm.h"
#include "cpu/vec.h"
#include "quant/k-quants.h"
#include "quant/quants.h"

using namespace hostlm_test;

namespace {

// One signature for all row dot products, with untyped rows, so that float and quantized kernels
// can sit in the same table.
typedef void (*row_dot_t)(int n, float* s, const void* x, const void* y);

// The float kernels take typed pointers and so do not fit row_dot_t; these wrappers only cast. The
// quantized kernels already have the signature and go into the table directly.
void dot_f32_scalar(int n, float* s, const void* x, const void* y) {
    ggml_vec_dot_f32_f32_scalar(n, s, (const float*)x, (const float*)y);
}
void dot_f16_scalar(int n, float* s, const void* x, const void* y) {
    ggml_vec_dot_f16_f16_scalar(n, s, (const ggml_fp16_t*)x, (const ggml_fp16_t*)y);
}
#if defined(HOSTLM_AVX2)
void dot_f32_avx2(int n, float* s, const void* x, const void* y) {
    ggml_vec_dot_f32_f32_avx2(n, s, (const float*)x, (const float*)y);
}
void dot_f16_avx2(int n, float* s, const void* x, const void* y) {
    ggml_vec_dot_f16_f16_avx2(n, s, (const ggml_fp16_t*)x, (const ggml_fp16_t*)y);
}
#endif

// A blocked form and the row dot product whose bits it must give.
struct Variant {
    const char* name;
    ggml_type type;
    ggml_gemm_t gemm;
    row_dot_t dot;
};

// Each blocked form is paired with the dot product of its own instruction set. Float sums added up
// in another order need not round alike, so a scalar form could not be held to the bits of an AVX2
// dot product.
std::vector<Variant> variants() {
    std::vector<Variant> v = {
        {"f32 scalar", GGML_TYPE_F32, ggml_gemm_f32_scalar, dot_f32_scalar},
        {"f16 scalar", GGML_TYPE_F16, ggml_gemm_f16_scalar, dot_f16_scalar},
        {"q4_0 scalar", GGML_TYPE_Q4_0, ggml_gemm_q4_0_q8_0_scalar, ggml_vec_dot_q4_0_q8_0_scalar},
        {"q4_1 scalar", GGML_TYPE_Q4_1, ggml_gemm_q4_1_q8_1_scalar, ggml_vec_dot_q4_1_q8_1_scalar},
        {"q5_0 scalar", GGML_TYPE_Q5_0, ggml_gemm_q5_0_q8_0_scalar, ggml_vec_dot_q5_0_q8_0_scalar},
        {"q5_1 scalar", GGML_TYPE_Q5_1, ggml_gemm_q5_1_q8_1_scalar, ggml_vec_dot_q5_1_q8_1_scalar},
        {"q8_0 scalar", GGML_TYPE_Q8_0, ggml_gemm_q8_0_q8_0_scalar, ggml_vec_dot_q8_0_q8_0_scalar},
        {"q4_K scalar", GGML_TYPE_Q4_K, ggml_gemm_q4_K_q8_K_scalar, ggml_vec_dot_q4_K_q8_K_scalar},
        {"q5_K scalar", GGML_TYPE_Q5_K, ggml_gemm_q5_K_q8_K_scalar, ggml_vec_dot_q5_K_q8_K_scalar},
        {"q6_K scalar", GGML_TYPE_Q6_K, ggml_gemm_q6_K_q8_K_scalar, ggml_vec_dot_q6_K_q8_K_scalar},
    };
#if defined(HOSTLM_AVX2)
    v.push_back({"f32 avx2", GGML_TYPE_F32, ggml_gemm_f32_avx2, dot_f32_avx2});
    v.push_back({"f16 avx2", GGML_TYPE_F16, ggml_gemm_f16_avx2, dot_f16_avx2});
    v.push_back({"q4_0 avx2", GGML_TYPE_Q4_0, ggml_gemm_q4_0_q8_0_avx2, ggml_vec_dot_q4_0_q8_0_avx2});
    v.push_back({"q4_1 avx2", GGML_TYPE_Q4_1, ggml_gemm_q4_1_q8_1_avx2, ggml_vec_dot_q4_1_q8_1_avx2});
    v.push_back({"q5_0 avx2", GGML_TYPE_Q5_0, ggml_gemm_q5_0_q8_0_avx2, ggml_vec_dot_q5_0_q8_0_avx2});
    v.push_back({"q5_1 avx2", GGML_TYPE_Q5_1, ggml_gemm_q5_1_q8_1_avx2, ggml_vec_dot_q5_1_q8_1_avx2});
    v.push_back({"q8_0 avx2", GGML_TYPE_Q8_0, ggml_gemm_q8_0_q8_0_avx2, ggml_vec_dot_q8_0_q8_0_avx2});
    v.push_back({"q4_K avx2", GGML_TYPE_Q4_K, ggml_gemm_q4_K_q8_K_avx2, ggml_vec_dot_q4_K_q8_K_avx2});
    v.push_back({"q5_K avx2", GGML_TYPE_Q5_K, ggml_gemm_q5_K_q8_K_avx2, ggml_vec_dot_q5_K_q8_K_avx2});
    v.push_back({"q6_K avx2", GGML_TYPE_Q6_K, ggml_gemm_q6_K_q8_K_avx2, ggml_vec_dot_q6_K_q8_K_avx2});
#endif
    return v;
}

// Divides before multiplying, so n must be a whole number of blocks or the partial one is dropped.
// For F32 a block is one element: 33 values take 132 bytes.
size_t row_bytes(ggml_type type, int n) { return (size_t)n / ggml_blck_size(type) * ggml_type_size(type); }

// Rows of `type` made from random floats, `stride` bytes apart, starting
// `offset` bytes into the buffer.
std::vector<uint8_t> random_rows(Rng& rng, ggml_type type, int n, int rows, size_t stride, size_t offset) {
    // The buffer also holds the gap after the last row. Bytes no row covers keep the filler 0xEE,
    // so a kernel that reads into a gap picks up values that do not belong to the row.
    std::vector<uint8_t> buf(offset + stride * rows, 0xEE);
    for (int r = 0; r < rows; ++r) {
        const std::vector<float> v = rng.normal_vector(n);
        uint8_t* dst = buf.data() + offset + r * stride;
        // F32 needs no conversion and is copied; other types, including the dot partners of the
        // quantized weights, go through their own from_float.
        if (type == GGML_TYPE_F32) {
            memcpy(dst, v.data(), n * sizeof(float));
        } else {
            ggml_internal_get_type_traits(type).from_float(v.data(), dst, n);
        }
    }
    return buf;
}

// Bytes of the widest field of a row's elements or blocks.
size_t least_alignment(ggml_type type) {
    switch (type) {
        case GGML_TYPE_F32: case GGML_TYPE_Q8_1: case GGML_TYPE_Q8_K: return 4;
        default: return 2;
    }
}

// n is the length of every row, nx the number of weight rows and ny the number of activation rows.
// The result is ny rows of nx floats.
struct Shape {
    const char* what;
    int n, nx, ny;
};

// Shapes around the float forms' register tiles (MR x NR), blocks (MC, NC)
// and element blocks (KB, in steps of 32).
const int MR = GGML_GEMM_MR, NR = GGML_GEMM_NR, MC = GGML_GEMM_MC, NC = GGML_GEMM_NC, KB = GGML_GEMM_KB;
// Float rows have no block size to respect, so n may be any length: 96 + 7 is three steps of 32
// and a tail of seven elements.
const Shape kFloatShapes[] = {
    {"fewer than 32 elements: tails only", 31, MR + 1, NR + 1},
    {"one step and one tail element", 33, MR, NR},
    {"single rows", 64, 1, 1},
    {"short tiles on both edges", 96 + 7, 2 * MR + 2, 3 * NR - 1},
    {"exactly one element block", KB, MR, NR},
    {"a second, partial element block and a tail", KB + 64 + 5, MR + 2, NR + 3},
    {"a second weight block of one row", 160, MC + 1, 2 * NR},
    {"a second activation block with a short tile", 200, MR + 1, NC + 3},
    {"blocks on all three edges", KB + 32 + 1, MC + MR + 1, NC + NR + 1},
};

// The quantized forms read rows in place, in tiles of 2 x 4, with weight
// blocks of about 192 KiB (85 rows of 4096 values).
const Shape kQuantShapes[] = {
    {"one block", 256, 1, 1},
    {"short tiles on both edges", 512, 3, 7},
    {"full tiles", 1024, 4, 8},
    {"more than one weight block", 4096, 90, 5},
};

// Each variant fills a whole result matrix in one call, then every cell is computed again with the
// paired dot product on the same two rows. Since the reference reads the same converted bytes,
// quantization error plays no part and the bits must be equal.
TEST(Gemm, EveryVariantGivesTheRowDotProductBits) {
    Context ctx(16); // half-precision tables
    Rng rng(41);
    SCOPED_TRACE(rng.seed_text());
    // Rounding up to a 64-byte boundary moves the pointer by at most 63 bytes, so the spare 64
    // leave the full scratch size behind it. The same memory serves all variants and shapes, so a
    // form also meets what earlier calls left there.
    std::vector<uint8_t> scratch_mem(GGML_GEMM_SCRATCH_BYTES + 64);
    void* scratch = (void*)(((uintptr_t)scratch_mem.data() + 63) & ~(uintptr_t)63);

    for (const Variant& v : variants()) {
        const bool quantized = ggml_is_quantized(v.type);
        // Activation rows are stored in the type the weight's dot product expects, which can
        // differ from the weight type: Q4_0 weights are multiplied with Q8_0 rows.
        const ggml_type dot_type = ggml_internal_get_type_traits(v.type).vec_dot_type;
        const Shape* shapes = quantized ? kQuantShapes : kFloatShapes;
        const size_t count = quantized ? std::size(kQuantShapes) : std::size(kFloatShapes);
        for (size_t c = 0; c < count; ++c) {
            const Shape& s = shapes[c];
            SCOPED_TRACE(std::string(v.name) + ": " + s.what);
            // rows farther apart than their bytes, at the least alignment
            // their fields allow, off any vector alignment
            const size_t xs = row_bytes(v.type, s.n) + 36, ys = row_bytes(dot_type, s.n) + 20;
            const size_t x_off = least_alignment(v.type), y_off = least_alignment(dot_type);
            const std::vector<uint8_t> x = random_rows(rng, v.type, s.n, s.nx, xs, x_off);
            const std::vector<uint8_t> y = random_rows(rng, dot_type, s.n, s.ny, ys, y_off);
            // result rows with room on both sides for canaries
            const size_t ds = (s.nx + 8) * sizeof(float);
            // Every result row is laid out as four canaries, nx results and four canaries. With nx
            // = 3 a row takes 11 floats and its results are at 4 to 6, which is why the kernel
            // gets d.data() + 4 and a stride of nx + 8 floats.
            std::vector<float> d((size_t)s.ny * (s.nx + 8), 12345.0f);
            v.gemm(s.n, s.nx, s.ny, x.data() + x_off, xs, y.data() + y_off, ys, d.data() + 4, ds, scratch);

            int wrong = 0, outside = 0;
            for (int j = 0; j < s.ny; ++j) {
                const float* dj = d.data() + (size_t)j * (s.nx + 8);
                for (int i = 0; i < s.nx; ++i) {
                    float want;
                    v.dot(s.n, &want, x.data() + x_off + i * xs, y.data() + y_off + j * ys);
                    // memcmp makes this a test of bits, not of closeness: zeros of opposite sign
                    // differ and identical NaNs match. All mismatches are counted, but only the
                    // first three are printed.
                    if (memcmp(&want, &dj[4 + i], sizeof(float)) != 0 && wrong++ < 3) {
                        ADD_FAILURE() << "result (" << i << ", " << j << ") is " << dj[4 + i] << ", the row dot "
                                      << want;
                    }
                }
                // Adds one for every canary changed to the left or right of this row, so a tile
                // that stores its full width at a short edge is noticed.
                for (int i = 0; i < 4; ++i) outside += (dj[i] != 12345.0f) + (dj[4 + s.nx + i] != 12345.0f);
            }
            EXPECT_EQ(wrong, 0);
            EXPECT_EQ(outside, 0) << "floats beside the result rows were written";
        }
    }
}

// ---------------------------------------------------------------------------
// Through MUL_MAT nodes

// What the row road computes: every activation row converted to the weight
// type's dot partner as the INIT pass does, then the traits' dot product.
std::vector<float> row_road(const ggml_tensor* w, const ggml_tensor* x) {
    const ggml_type_traits_t tr = ggml_internal_get_type_traits(w->type);
    const int64_t k = w->ne[0];
    const size_t row = row_bytes(tr.vec_dot_type, (int)k);
    // Room for one converted activation row, overwritten for each new row and used against all
    // weight rows before that happens.
    std::vector<uint8_t> conv(row);
    std::vector<float> out;
    // The number of activation slices that share a weight slice. With 4 slices against 2 the ratio
    // is 2, so slices 0 and 1 use weight slice 0, and 2 and 3 use slice 1. The activation counts
    // must be multiples of the weight counts.
    const int64_t r2 = x->ne[2] / w->ne[2], r3 = x->ne[3] / w->ne[3];
    for (int64_t i3 = 0; i3 < x->ne[3]; ++i3)
    for (int64_t i2 = 0; i2 < x->ne[2]; ++i2)
    for (int64_t i1 = 0; i1 < x->ne[1]; ++i1) {
        // Rows are found through the byte strides, so a permuted view works as long as the
        // elements within a row stay adjacent.
        const float* xr = (const float*)((const char*)x->data + i1 * x->nb[1] + i2 * x->nb[2] + i3 * x->nb[3]);
        const void* yr = xr;
        if (tr.vec_dot_type != GGML_TYPE_F32) {
            ggml_internal_get_type_traits(tr.vec_dot_type).from_float(xr, conv.data(), (int)k);
            yr = conv.data();
        }
        for (int64_t i0 = 0; i0 < w->ne[1]; ++i0) {
            const char* wr = (const char*)w->data + i0 * w->nb[1] + (i2 / r2) * w->nb[2] + (i3 / r3) * w->nb[3];
            float s;
            tr.vec_dot((int)k, &s, wr, yr);
            // Weight rows vary fastest, then activation rows, then the two slice dimensions. This
            // is the flat order in which values() reads the node's result, so the two vectors can
            // be compared directly.
            out.push_back(s);
        }
    }
    return out;
}

// The sizes are compared first, which keeps memcmp from reading past the shorter vector.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

class GemmNode : public testing::Test {
protected:
    // The loops take the tensors for all types and cases from this one context and give nothing
    // back in between, so added cases need more room here.
    Context ctx_{256 << 20};
};

TEST_F(GemmNode, MatchesTheRowRoadForEveryBlockedType) {
    ggml_context* ctx = ctx_;
    Rng rng(43);
    SCOPED_TRACE(rng.seed_text());
    struct Case {
        const char* what;
        int64_t ne00, ne01, ne02, ne03; // weight (ne00 rounded up to whole blocks)
        int64_t ne11, ne12, ne13;       // activations
        bool permuted;                  // activations as a permuted view
    } cases[] = {
        {"a prompt batch: the weight rows are divided", 288, 100, 1, 1, 37, 1, 1, false},
        {"more activation rows than weight rows: they are divided", 256, 9, 1, 1, 60, 1, 1, false},
        {"task rows cross planes; broadcast over both slice dimensions", 64, 7, 2, 1, 13, 4, 3, false},
        {"permuted activations, read through their strides", 96, 11, 3, 1, 17, 3, 1, true},
        {"element blocks and weight blocks beyond one", GGML_GEMM_KB + 96, GGML_GEMM_MC + 5, 1, 1, 20, 1, 1, false},
        {"more blocks of weight rows than tasks, which they claim", 64, 1000, 1, 1, 9, 1, 1, false},
    };
    for (int t = 0; t < GGML_TYPE_COUNT; ++t) {
        const ggml_type type = (ggml_type)t;
        // Enum values without a usable type have a block size of 0. Testing that first keeps them
        // out of the lookup and out of the division by blck below; types with no blocked form are
        // skipped as well.
        if (ggml_blck_size(type) == 0 || ggml_gemm_for(type).fn == nullptr) continue;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(ggml_type_name(type)) + ": " + c.what);
            const int64_t blck = ggml_blck_size(type);
            // Rounds up to whole blocks: 288 stays 288 with blocks of 32 but becomes 512 with
            // blocks of 256.
            const int64_t k = (c.ne00 + blck - 1) / blck * blck;
            ASSERT_GE(c.ne11, ggml_gemm_for(type).min_rows) << "the case must take the blocked road";
            ggml_tensor* w = tensor_of(ctx, type, {k, c.ne01, c.ne02, c.ne03},
                                       rng.normal_vector(k * c.ne01 * c.ne02 * c.ne03));
            ggml_tensor* x;
            if (c.permuted) {
                // [k, ne12, ne11] seen as [k, ne11, ne12]
                x = ggml_permute(ctx, random_f32(ctx, rng, {k, c.ne12, c.ne11, c.ne13}, -1, 1), 0, 2, 1, 3);
                // Confirms that the view really has permuted strides; a contiguous tensor would
                // turn this into a repeat of the plain cases.
                ASSERT_FALSE(ggml_is_contiguous(x));
            } else {
                x = random_f32(ctx, rng, {k, c.ne11, c.ne12, c.ne13}, -1, 1);
            }
            ggml_tensor* y = ggml_mul_mat(ctx, w, x);
            // The reference depends only on w and x, so it is computed once and serves all thread
            // counts.
            const std::vector<float> want = row_road(w, x);
            for (int threads : {1, 3, 8}) {
                // Wipes the result of the previous round, so that rows a thread division leaves
                // out cannot pass on old values.
                memset(y->data, 0xCD, ggml_nbytes(y));
                ASSERT_EQ(compute_graph(y, threads), GGML_EXIT_SUCCESS);
                EXPECT_TRUE(same_bits(values(y), want)) << threads << " threads";
            }
        }
    }
}

TEST_F(GemmNode, ATokenAloneEqualsTheSameTokenInsideABatch) {
    ggml_context* ctx = ctx_;
    Rng rng(47);
    SCOPED_TRACE(rng.seed_text());
    for (int t = 0; t < GGML_TYPE_COUNT; ++t) {
        const ggml_type type = (ggml_type)t;
        if (ggml_blck_size(type) == 0 || ggml_gemm_for(type).fn == nullptr) continue;
        SCOPED_TRACE(ggml_type_name(type));
        // The float types get 17 extra elements to bring in the tail code. Quantized rows must be
        // whole blocks and stay at 512.
        const int64_t k = 512 + (type == GGML_TYPE_F32 || type == GGML_TYPE_F16 ? 17 : 0);
        ggml_tensor* w = tensor_of(ctx, type, {k, 64}, rng.normal_vector(k * 64));
        ggml_tensor* batch = random_f32(ctx, rng, {k, 24}, -1, 1);
        // A view of row 13 shares the batch's memory, so both products read identical input. One
        // has 24 activation rows and the other a single one, so they may take different roads
        // depending on the type's min_rows.
        ggml_tensor* alone = ggml_view_2d(ctx, batch, k, 1, batch->nb[1], 13 * batch->nb[1]);
        ggml_tensor* y_batch = ggml_mul_mat(ctx, w, batch);
        ggml_tensor* y_alone = ggml_mul_mat(ctx, w, alone);
        ASSERT_EQ(compute_graph(y_batch, 4), GGML_EXIT_SUCCESS);
        ASSERT_EQ(compute_graph(y_alone, 4), GGML_EXIT_SUCCESS);
        const std::vector<float> b = values(y_batch), a = values(y_alone);
        // Each activation row yields 64 results, one per weight row, so those of row 13 are at 832
        // to 895 of the batch.
        EXPECT_TRUE(same_bits(std::vector<float>(b.begin() + 13 * 64, b.begin() + 14 * 64), a));
    }
}

TEST_F(GemmNode, WritesAResultViewAtItsOwnStrides) {
    ggml_context* ctx = ctx_;
    Rng rng(53);
    SCOPED_TRACE(rng.seed_text());
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_Q4_0}) {
        SCOPED_TRACE(ggml_type_name(type));
        ggml_tensor* w = tensor_of(ctx, type, {64, 9}, rng.normal_vector(64 * 9));
        ggml_tensor* x = random_f32(ctx, rng, {64, 14, 2}, -1, 1);
        ggml_tensor* y = ggml_mul_mat(ctx, w, x);
        const std::vector<float> want = row_road(w, x);
        // rows 12 floats apart, slices 200: a view into a larger matrix
        const float canary = 12345.0f;
        // Each row has 9 results and a gap of 3 floats, and 14 rows fill 168 of a slice's 200. The
        // last result is at 200 + 13 * 12 + 8 = 364, inside the 408 floats allocated.
        ggml_tensor* big = tensor_f32(ctx, {12, 34}, std::vector<float>(12 * 34, canary));
        // The node is pointed at the larger matrix by hand after it is built. Data and strides
        // must be in place before the graph is computed, and values() later reads through the same
        // strides.
        y->data = big->data;
        y->nb[1] = 12 * sizeof(float);
        y->nb[2] = 200 * sizeof(float);
        y->nb[3] = y->nb[2] * 2;
        ASSERT_EQ(compute_graph(y, 3), GGML_EXIT_SUCCESS);
        EXPECT_TRUE(same_bits(values(y), want));
        const float* b = (const float*)big->data;
        int touched = 0;
        for (int i = 0; i < 12 * 34; ++i) {
            // Turns a flat index back into slice, row and column. Index 215 is slice 1, row 1,
            // column 3 and belongs to the result; 170 would be row 14 and 400 slice 2, so both
            // must still hold the canary.
            const int i2 = i / 200, i1 = i % 200 / 12, i0 = i % 200 % 12;
            touched += !(i0 < 9 && i1 < 14 && i2 < 2) && b[i] != canary;
        }
        EXPECT_EQ(touched, 0) << "floats outside the view were written";
    }
}

TEST_F(GemmNode, GoesRowByRowWhenNoScratchIsFree) {
    // If the form needs no scratch, holding all the slots would not push the node off the blocked
    // road and the test would have nothing to show.
    if (!ggml_gemm_for(GGML_TYPE_F16).scratch) GTEST_SKIP() << "this build's F16 form takes no scratch";
    ggml_context* ctx = ctx_;
    Rng rng(59);
    SCOPED_TRACE(rng.seed_text());
    ggml_tensor* w = tensor_of(ctx, GGML_TYPE_F16, {160, 30}, rng.normal_vector(160 * 30));
    ggml_tensor* x = random_f32(ctx, rng, {160, 40}, -1, 1);
    ggml_tensor* y = ggml_mul_mat(ctx, w, x);
    const std::vector<float> want = row_road(w, x);

    // Slots are taken until none is left and remembered so that they can be given back. While they
    // are held, the node finds no scratch.
    std::vector<int> held;
    int slot;
    while (ggml_gemm_scratch_take(&slot) != nullptr) held.push_back(slot);
    // The return code is kept and checked only after the slots are returned. A failing ASSERT
    // leaves the function at once, which would keep the slots from every later test in the
    // process.
    const int rc = compute_graph(y, 4);
    for (int s : held) ggml_gemm_scratch_give(s);
    // An empty list would mean there were no slots to take, and the two runs of this test would
    // not differ.
    EXPECT_FALSE(held.empty());
    ASSERT_EQ(rc, GGML_EXIT_SUCCESS);
    EXPECT_TRUE(same_bits(values(y), want)) << "the row road";

    // every slot is free again and the blocked road is back
    ASSERT_NE(ggml_gemm_scratch_take(&slot), nullptr);
    // The slot taken as a probe goes back before the second run, so that run has all of them
    // available.
    ggml_gemm_scratch_give(slot);
    // The first run left correct values in the result; clearing them makes the second comparison
    // depend on the second run.
    memset(y->data, 0, ggml_nbytes(y));
    ASSERT_EQ(compute_graph(y, 4), GGML_EXIT_SUCCESS);
    EXPECT_TRUE(same_bits(values(y), want)) << "the blocked road";
}

} // namespace
