// The matrix-vector side of MUL_MAT (fewer than four activation rows per
// slice): at every thread count, claiming chunks of weight rows or taking
// blocks of them, reading neighbouring rows or runs of rows apart, each
// result has the bits of the one-row dot product of the
// type-traits table; the claim counters stay out of the activations; results
// land at dst's own strides.
#include "transformer-fixture.h"

#include <cmath>

using namespace hostlm_test;

namespace {

class MatVec : public testing::Test {
protected:
    Context ctx_{256 << 20};
};

// dst of mul_mat(w, x) computed one element at a time with the traits'
// vec_dot on activation rows converted by the partner's from_float: the
// floats the kernel must give whatever its split.
std::vector<float> one_row_products(const ggml_tensor* w, const ggml_tensor* x) {
    const ggml_type_traits_t t = ggml_internal_get_type_traits(w->type);
    const ggml_type partner = t.vec_dot_type;
    const int64_t k = x->ne[0];
    std::vector<uint8_t> row(ggml_type_size(partner) * (size_t)(k / ggml_blck_size(partner)));
    std::vector<float> out;
    for (int64_t i3 = 0; i3 < x->ne[3]; ++i3)
    for (int64_t i2 = 0; i2 < x->ne[2]; ++i2)
    for (int64_t i1 = 0; i1 < x->ne[1]; ++i1) {
        const float* xr = (const float*)((const char*)x->data + i1 * x->nb[1] + i2 * x->nb[2] + i3 * x->nb[3]);
        if (partner == GGML_TYPE_F32) {
            memcpy(row.data(), xr, row.size());
        } else {
            ggml_internal_get_type_traits(partner).from_float(xr, row.data(), (int)k);
        }
        const char* ws = (const char*)w->data + i2 / (x->ne[2] / w->ne[2]) * w->nb[2] + i3 / (x->ne[3] / w->ne[3]) * w->nb[3];
        for (int64_t i0 = 0; i0 < w->ne[1]; ++i0) {
            float s = NAN;
            t.vec_dot((int)k, &s, ws + i0 * w->nb[1], row.data());
            out.push_back(s);
        }
    }
    return out;
}

void expect_same_bits(const std::vector<float>& got, const std::vector<float>& want) {
    ASSERT_EQ(got.size(), want.size());
    int differ = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        if (memcmp(&got[i], &want[i], sizeof(float)) != 0 && differ++ < 5) {
            ADD_FAILURE() << "element " << i << ": " << got[i] << " vs " << want[i];
        }
    }
    EXPECT_EQ(differ, 0);
}

struct Case {
    const char* what;
    ggml_type type;
    int64_t ne00, ne01, ne02, ne03; // weight
    int64_t ne11, ne12, ne13;       // activations (ne10 = ne00)
    bool interleaved = false;       // the weight slices are a view whose rows
                                    // hold every slice, as the key cache's heads
};

TEST_F(MatVec, EverySplitGivesTheOneRowProducts) {
    ggml_context* ctx = ctx_;
    Rng rng(21);
    SCOPED_TRACE(rng.seed_text());
    const Case cases[] = {
        // 28 rows of 2304 bytes per chunk: 11 chunks, claimed by up to 8 tasks,
        // split in blocks at 15
        {"decode: many weight rows, tasks claim chunks of them", GGML_TYPE_Q4_0, 4096, 300, 1, 1, 1, 1, 1},
        {"k-quant rows, not a multiple of the 4-row groups", GGML_TYPE_Q4_K, 1024, 1003, 1, 1, 1, 1, 1},
        {"rows read as four runs apart, rows left over after the runs", GGML_TYPE_Q5_0, 512, 203, 1, 1, 1, 1, 1},
        {"F16 slices, each shared by two activation slices", GGML_TYPE_F16, 128, 300, 4, 1, 1, 8, 1},
        {"attention keys: heads interleaved in each cache row, read across the heads", GGML_TYPE_F16, 128, 300, 4,
         1, 1, 8, 1, true},
        {"interleaved slices, chunks of rows claimed", GGML_TYPE_Q8_0, 256, 900, 2, 1, 1, 2, 1, true},
        {"three activation rows go through each chunk", GGML_TYPE_Q8_0, 512, 500, 1, 1, 3, 1, 1},
        {"fewer weight rows than tasks: idle tasks write nothing", GGML_TYPE_Q4_0, 64, 3, 1, 1, 1, 1, 1},
        {"F32 weights read the activations in place: blocks only", GGML_TYPE_F32, 100, 50, 1, 1, 2, 1, 1},
        {"broadcast over dimension 3", GGML_TYPE_Q5_1, 64, 40, 1, 2, 1, 3, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ggml_tensor* w = nullptr;
        if (c.interleaved) {
            // rows of ne02 slices side by side, one more slice wide, and a slice
            // further in, so that neither end of the view is the matrix's end
            ggml_tensor* m = tensor_of(ctx, c.type, {c.ne00 * (c.ne02 + 1), c.ne01 + 1},
                                       rng.uniform_vector(c.ne00 * (c.ne02 + 1) * (c.ne01 + 1)));
            const size_t slice = ggml_type_size(c.type) * (size_t)(c.ne00 / ggml_blck_size(c.type));
            w = ggml_view_3d(ctx, m, c.ne00, c.ne01, c.ne02, m->nb[1], slice, slice);
        } else {
            w = tensor_of(ctx, c.type, {c.ne00, c.ne01, c.ne02, c.ne03},
                          rng.uniform_vector(c.ne00 * c.ne01 * c.ne02 * c.ne03));
        }
        ggml_tensor* x = random_f32(ctx, rng, {c.ne00, c.ne11, c.ne12, c.ne13}, -1, 1);
        ggml_tensor* y = ggml_mul_mat(ctx, w, x);
        ASSERT_NO_FATAL_FAILURE(expect_thread_invariant(y, {2, 3, 8, 15}));
        expect_same_bits(values(y), one_row_products(w, x));
    }
}

// The passes of one node called by hand, the tasks one after another: the
// first claims every item, the others find none left.
TEST_F(MatVec, TasksOneAfterAnotherCoverEveryItemOnce) {
    ggml_context* ctx = ctx_;
    Rng rng(23);
    SCOPED_TRACE(rng.seed_text());
    ggml_tensor* w = tensor_of(ctx, GGML_TYPE_Q4_0, {4096, 200}, rng.uniform_vector(4096 * 200));
    ggml_tensor* x = random_f32(ctx, rng, {4096, 1}, -1, 1);
    ggml_tensor* y = ggml_mul_mat(ctx, w, x);
    const std::vector<float> want = one_row_products(w, x);
    const size_t converted = 4096 / 32 * 34;
    const int nth = 4;
    struct Buffer {
        const char* what;
        int counters; // room behind the activations for this many (-1: the plan's slack)
        bool backwards; // the last task first
    } buffers[] = {
        {"the plan's slack holds a counter per task: the first task takes every range", -1, false},
        {"the last task first: its own range, then the others' from the first", -1, true},
        {"room for a counter per task and no more", nth, true},
        {"room for one counter only: every item claimed through it", 1, true},
        {"no room for a counter: blocks of items", 0, false},
    };
    for (const Buffer& b : buffers) {
        SCOPED_TRACE(b.what);
        GuardedBuffer work(converted + 64 * nth);
        // the counters start at the first cache line behind the activations
        const uintptr_t base = (uintptr_t)work.data();
        const size_t line = (((base + converted + 63) & ~(uintptr_t)63) - base);
        const size_t size = b.counters < 0 ? converted + 64 * (nth - 1)
                            : b.counters == 0 ? converted
                                              : line + sizeof(int64_t) * b.counters;
        memset(y->data, 0xFF, ggml_nbytes(y)); // NaN
        ggml_compute_params p = {GGML_TASK_INIT, 0, nth, size, work.data()};
        ggml_compute_forward(&p, y);
        const std::vector<uint8_t> activations(work.data(), work.data() + converted);
        p.type = GGML_TASK_COMPUTE;
        for (int k = 0; k < nth; ++k) {
            p.ith = b.backwards ? nth - 1 - k : k;
            ggml_compute_forward(&p, y);
        }
        expect_same_bits(values(y), want);
        EXPECT_TRUE(std::equal(activations.begin(), activations.end(), work.data()))
            << "the converted activations changed while the tasks ran";
        EXPECT_TRUE(work.guards_intact());
    }
}

TEST_F(MatVec, WritesAResultViewAtItsOwnStrides) {
    ggml_context* ctx = ctx_;
    Rng rng(29);
    SCOPED_TRACE(rng.seed_text());
    ggml_tensor* w = tensor_of(ctx, GGML_TYPE_Q4_K, {256, 9}, rng.uniform_vector(256 * 9));
    ggml_tensor* x = random_f32(ctx, rng, {256, 2, 2}, -1, 1);
    ggml_tensor* y = ggml_mul_mat(ctx, w, x);
    const std::vector<float> want = one_row_products(w, x);

    // the result lives inside a larger matrix: rows 12 floats apart, slices 40
    const float canary = 12345.0f;
    ggml_tensor* big = tensor_f32(ctx, {12, 8}, std::vector<float>(12 * 8, canary));
    y->data = big->data;
    y->nb[1] = 12 * sizeof(float);
    y->nb[2] = 40 * sizeof(float);
    y->nb[3] = y->nb[2] * 2;
    ASSERT_EQ(compute_graph(y, 4), GGML_EXIT_SUCCESS);

    expect_same_bits(values(y), want);
    std::vector<bool> inside(12 * 8, false);
    for (int i2 = 0; i2 < 2; ++i2)
    for (int i1 = 0; i1 < 2; ++i1)
    for (int i0 = 0; i0 < 9; ++i0) inside[i0 + 12 * i1 + 40 * i2] = true;
    const float* b = (const float*)big->data;
    int touched = 0;
    for (int i = 0; i < 12 * 8; ++i) touched += !inside[i] && b[i] != canary;
    EXPECT_EQ(touched, 0) << "floats outside the view were written";
}

} // namespace
