// DUP, CPY and CONT: every source layout into every destination layout for
// F32 and F16, rounding to nearest even, strided cache views, quantizing
// copies through from_float, work-buffer sizing and the unsupported pairs.
#include "transformer-fixture.h"

using namespace hostlm_test;

namespace {

class Copy : public testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so tensors never carry over between tests.
    // Within one test they add up: the layout test alone puts the tensors of 64 combinations in
    // here.
    Context ctx_{64 << 20};
};

// The value is exactly representable as a half, so it reads back unchanged from F16 tensors too,
// and it lies far outside the -4 to 4 range of the random sources, so a copied element can't pass
// for it.
const float kCanary = -777.0f;

// A [6, 4, 3] source of `type` in one of four layouts.
ggml_tensor* make_source(ggml_context* ctx, Rng& rng, ggml_type type, int layout) {
    // The element count is the product of exactly three extents, so every shape passed in must
    // have three entries.
    auto make = [&](std::vector<int64_t> ne) {
        const int64_t n = ne[0] * ne[1] * ne[2];
        return tensor_of(ctx, type, ne, rng.uniform_vector(n, -4, 4));
    };
    switch (layout) {
        case 0: return make({6, 4, 3});                                     // contiguous
        // Swapping dimensions 1 and 2 turns [6, 3, 4] into [6, 4, 3]. Neighbouring rows of the
        // result are then 18 elements apart in memory, while the 6 elements of a row stay
        // adjacent.
        case 1: return ggml_permute(ctx, make({6, 3, 4}), 0, 2, 1, 3);      // packed rows, strided rows
        // Here the elements of a row are themselves 4 apart, so no row can be moved as one block.
        case 2: return ggml_transpose(ctx, make({4, 6, 3}));                // elements strided
        default: {                                                          // rows padded to 8
            ggml_tensor* base = make({8, 4, 3});
            return ggml_view_3d(ctx, base, 6, 4, 3, base->nb[1], base->nb[2], 0);
        }
    }
}

// A destination of 72 elements of `type`, and the tensor that holds it.
struct Dest {
    // The copy writes through the view, while the backing tensor also covers the gaps around it.
    // For the two layouts without gaps both pointers name the same tensor.
    ggml_tensor* view;
    ggml_tensor* backing;
};

Dest make_dest(ggml_context* ctx, ggml_type type, int layout) {
    auto filled = [&](std::vector<int64_t> ne) {
        ggml_tensor* t = ggml_new_tensor(ctx, type, (int)ne.size(), ne.data());
        // Filling through the float setter stores the canary in the tensor's own type, so F32 and
        // F16 destinations can be checked with the same constant.
        for (int64_t i = 0; i < ggml_nelements(t); ++i) ggml_set_f32_1d(t, (int)i, kCanary);
        return t;
    };
    switch (layout) {
        case 0: { ggml_tensor* t = filled({6, 4, 3}); return {t, t}; }     // same shape
        // The 72 elements are kept but the rows are twice as long, so two source rows have to land
        // in one destination row.
        case 1: { ggml_tensor* t = filled({12, 2, 3}); return {t, t}; }    // other shape
        case 2: {                                                           // same shape, rows 9 apart
            ggml_tensor* b = filled({9, 4, 3});
            return {ggml_view_3d(ctx, b, 6, 4, 3, b->nb[1], b->nb[2], 0), b};
        }
        default: {                                                          // rows of 9, 15 apart
            ggml_tensor* b = filled({15, 8});
            // The view starts one element in, leaving 1 canary before and 5 after the 9 elements
            // of each row. Source rows of 6 straddle destination rows: the second one puts 3
            // elements in row 0 and 3 in row 1.
            return {ggml_view_2d(ctx, b, 9, 8, b->nb[1], b->nb[0]), b};
        }
    }
}

// Only narrowing changes values. Widening F16 to F32 is exact, and rounding values that already
// are halves gives them back, so one rule covers all four type pairs.
std::vector<float> converted(ggml_type type, std::vector<float> v) {
    return type == GGML_TYPE_F16 ? rounded_f16(v) : v;
}

TEST_F(Copy, EveryLayoutIntoEveryLayout) {
    ggml_context* ctx = ctx_;
    Rng rng(5);
    SCOPED_TRACE(rng.seed_text());
    const char* src_names[] = {"contiguous", "permuted rows", "transposed", "padded rows"};
    const char* dst_names[] = {"contiguous", "reshaped", "strided rows", "strided, rows of another length"};
    for (ggml_type st : {GGML_TYPE_F32, GGML_TYPE_F16})
    for (ggml_type dt : {GGML_TYPE_F32, GGML_TYPE_F16})
    for (int sl = 0; sl < 4; ++sl)
    for (int dl = 0; dl < 4; ++dl) {
        SCOPED_TRACE(std::string(ggml_type_name(st)) + " " + src_names[sl] + " into " +
                     ggml_type_name(dt) + " " + dst_names[dl]);
        ggml_tensor* src = make_source(ctx, rng, st, sl);
        const Dest d = make_dest(ctx, dt, dl);
        ggml_tensor* node = ggml_cpy(ctx, src, d.view);
        // The checks below read the destination after this call, so it also has to run the copy.
        // The macro leaves the test if the helper fails fatally.
        ASSERT_NO_FATAL_FAILURE(expect_thread_invariant(node, {4, 15}));
        // Both sides are flattened in element order, which is what lets a [6, 4, 3] source be
        // compared with a destination of another shape.
        EXPECT_EQ(values(d.view), converted(dt, values(src)));
        const std::vector<float> all = values(d.backing);
        // The expected count follows from the backing size: 0 for the two gapless layouts, 108 -
        // 72 = 36 for rows 9 apart and 120 - 72 = 48 for rows 15 apart.
        EXPECT_EQ(std::count(all.begin(), all.end(), kCanary), (long)(all.size() - 72))
            << "elements outside the destination were written";
    }
}

TEST_F(Copy, ContAndDupPackTheirSource) {
    ggml_context* ctx = ctx_;
    Rng rng(6);
    SCOPED_TRACE(rng.seed_text());
    for (int sl = 0; sl < 4; ++sl)
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        ggml_tensor* src = make_source(ctx, rng, type, sl);
        // The 2D variant also changes the shape, 72 elements as 12 x 6, so its result has to
        // follow the source's element order across row boundaries.
        ggml_tensor* nodes[] = {ggml_cont(ctx, src), ggml_dup(ctx, src), ggml_cont_2d(ctx, src, 12, 6)};
        for (ggml_tensor* n : nodes) {
            SCOPED_TRACE(std::string(ggml_op_name(n->op)) + " of layout " + std::to_string(sl));
            ASSERT_EQ(compute_graph(n, 4), GGML_EXIT_SUCCESS);
            EXPECT_TRUE(ggml_is_contiguous(n));
            EXPECT_EQ(n->type, type);
            EXPECT_EQ(values(n), values(src));
        }
    }
}

TEST_F(Copy, FloatsIntoAHalfCacheViewRoundToNearestEven) {
    ggml_context* ctx = ctx_;
    // 2^-11 above 1 is halfway between 1 and the next half: ties go to even
    const float h = 1.0f / 2048;
    // Ties appear at several scales: 1 + 3h lies between 1 + 2h (odd) and 1 + 4h (even), 2049
    // between 2048 and 2050, 2051 between 2050 and 2052. 65520 is halfway between 65504, the
    // largest finite half, and 65536, so it becomes infinity. 1 + h/2 is below the tie, and 1e-8
    // is under half of the smallest subnormal, 2^-24.
    ggml_tensor* src = tensor_f32(ctx, {4, 2}, {1 + h, 1 + 3 * h, -(1 + h), 65520.0f,
                                                1 + h / 2, 2049.0f, 2051.0f, 1e-8f});
    const std::vector<float> want = {1.0f, 1 + 4 * h, -1.0f, INFINITY, 1.0f, 2048.0f, 2052.0f, 0.0f};
    // two cache rows of 8 halves; the copy fills the first 4 of each, at 2 halves in
    ggml_tensor* cache = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 8, 2);
    for (int i = 0; i < 16; ++i) ggml_set_f32_1d(cache, i, kCanary);
    ggml_tensor* view = ggml_view_2d(ctx, cache, 4, 2, cache->nb[1], 2 * sizeof(ggml_fp16_t));
    ASSERT_FALSE(ggml_is_contiguous(view));
    ASSERT_EQ(compute_graph(ggml_cpy(ctx, src, view), 2), GGML_EXIT_SUCCESS);
    EXPECT_EQ(values(view), want);
    EXPECT_EQ(values(cache), (std::vector<float>{kCanary, kCanary, want[0], want[1], want[2], want[3], kCanary, kCanary,
                                                 kCanary, kCanary, want[4], want[5], want[6], want[7], kCanary, kCanary}));

    // the same values through the packed-row path into a contiguous half tensor
    ggml_tensor* flat = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, 8);
    ASSERT_EQ(compute_graph(ggml_cpy(ctx, src, flat), 3), GGML_EXIT_SUCCESS);
    EXPECT_EQ(values(flat), want);
}

TEST_F(Copy, SameTypeBlocksMoveAsBytes) {
    ggml_context* ctx = ctx_;
    struct Case {
        const char* what;
        ggml_type type;
        std::vector<int64_t> src, dst;
    } cases[] = {
        {"F32 [4096, 8] into F32 [32768] on 4 threads", GGML_TYPE_F32, {4096, 8}, {32768}},
        {"Q4_0 of 8192 elements on 3 threads: 86, 86 and 84 blocks", GGML_TYPE_Q4_0, {8192}, {256, 32}},
        {"I32 tensors copy as bytes too", GGML_TYPE_I32, {10, 3}, {30}},
    };
    for (const Case& c : cases) {
        ggml_tensor* a = ggml_new_tensor(ctx, c.type, (int)c.src.size(), c.src.data());
        ggml_tensor* b = ggml_new_tensor(ctx, c.type, (int)c.dst.size(), c.dst.data());
        uint8_t* p = (uint8_t*)a->data;
        // The multiplier is odd, so any 256 consecutive bytes are all different and a chunk that
        // lands at a wrong offset shows up unless it is off by a multiple of 256.
        for (size_t i = 0; i < ggml_nbytes(a); ++i) p[i] = (uint8_t)(i * 131 + 7);
        memset(b->data, 0, ggml_nbytes(b));
        ASSERT_EQ(compute_graph(ggml_cpy(ctx, a, b), c.type == GGML_TYPE_Q4_0 ? 3 : 4), GGML_EXIT_SUCCESS);
        EXPECT_EQ(bytes(b), bytes(a)) << c.what;
    }
}

TEST_F(Copy, QuantizingCopiesGoThroughTheDestinationsFromFloat) {
    ggml_context* ctx = ctx_;
    Rng rng(8);
    SCOPED_TRACE(rng.seed_text());
    int ran = 0;
    for (ggml_type type : {GGML_TYPE_Q4_0, GGML_TYPE_Q8_0, GGML_TYPE_Q5_1, GGML_TYPE_Q4_K, GGML_TYPE_Q8_K}) {
        const ggml_from_float_t from_float = ggml_internal_get_type_traits(type).from_float;
        // Types without a quantizer are passed over, and the counter lets the test report itself
        // as skipped instead of passing with nothing compared.
        if (from_float == nullptr) continue;
        ++ran;
        SCOPED_TRACE(ggml_type_name(type));
        const std::vector<float> v = rng.uniform_vector(4096 * 2, -3, 3);
        // F32 rows directly; F16 rows widened in each task's own buffer first
        for (ggml_type st : {GGML_TYPE_F32, GGML_TYPE_F16}) {
            ggml_tensor* src = tensor_of(ctx, st, {4096, 2}, v);
            // The reference starts from the values as stored. For an F16 source they are already
            // rounded, and quantizing the original floats could give other bytes.
            const std::vector<float> seen = floats_of(src);
            std::vector<uint8_t> want(2 * 4096 / ggml_blck_size(type) * ggml_type_size(type));
            // Each row is quantized by its own call, and row 1 starts halfway through the expected
            // bytes. The 4096 elements of a row divide evenly into blocks of each listed type.
            for (int r = 0; r < 2; ++r) from_float(seen.data() + r * 4096, want.data() + r * want.size() / 2, 4096);
            ggml_tensor* dst = ggml_new_tensor_2d(ctx, type, 4096, 2);
            ASSERT_EQ(compute_graph(ggml_cpy(ctx, src, dst), 4), GGML_EXIT_SUCCESS);
            EXPECT_EQ(bytes(dst), want) << "from " << ggml_type_name(st);
        }
    }
    if (ran == 0) GTEST_SKIP() << "no quantized type has a from_float in this build";
}

TEST_F(Copy, HalfIntoQuantizedPlansRowsOfTheLongerSide) {
    ggml_context* ctx = ctx_;
    struct Case {
        const char* what;
        std::vector<int64_t> src, dst;
        int64_t row; // floats per task
    } cases[] = {
        {"source rows longer than destination rows", {512, 4}, {256, 8}, 512},
        {"destination rows longer than source rows", {256, 8}, {512, 4}, 512},
    };
    for (ggml_type type : {GGML_TYPE_Q8_0, GGML_TYPE_Q4_K})
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(ggml_type_name(type)) + ": " + c.what);
        ggml_tensor* a = ggml_new_tensor(ctx, GGML_TYPE_F16, (int)c.src.size(), c.src.data());
        ggml_tensor* b = ggml_new_tensor(ctx, type, (int)c.dst.size(), c.dst.data());
        memset(a->data, 0, ggml_nbytes(a));
        std::unique_ptr<ggml_cgraph> g = new_graph();
        ggml_build_forward_expand(g.get(), ggml_cpy(ctx, a, b));
        ggml_cplan plan = ggml_graph_plan(g.get(), 4);
        // Four tasks with 512 floats each take 8192 bytes, and 3 times 64 brings the plan to 8384.
        // Sizing by the source row alone would give only 4288 in the second case.
        EXPECT_EQ(plan.work_size, sizeof(float) * c.row * 4 + 64 * 3);
        if (ggml_internal_get_type_traits(type).from_float == nullptr) continue;
        // every task's widened row stays inside the planned buffer
        GuardedBuffer work(plan.work_size);
        // The caller supplies the work memory, so it has to be attached between planning and
        // computing. Its size is exactly the planned one, which puts the guards right at the
        // limit.
        plan.work_data = work.data();
        ASSERT_EQ(ggml_graph_compute(g.get(), &plan), GGML_EXIT_SUCCESS);
        EXPECT_TRUE(work.guards_intact());
    }
}

TEST_F(Copy, RejectsUnsupportedPairs) {
    ggml_context* ctx = ctx_;
    struct Case {
        const char* what;
        ggml_type src, dst;
        std::vector<int64_t> sne, dne;
        const char* check;
    } cases[] = {
        {"a quantized source is never dequantized", GGML_TYPE_Q4_0, GGML_TYPE_F32, {64}, {64}, "false"},
        {"an integer source only moves as bytes", GGML_TYPE_I32, GGML_TYPE_F32, {8}, {8}, "false"},
        {"source rows must fill whole blocks", GGML_TYPE_F32, GGML_TYPE_Q4_0, {16, 2}, {32},
         "ne00 % ggml_blck_size(dtype) == 0"},
    };
    for (const Case& c : cases) {
        ggml_tensor* a = ggml_new_tensor(ctx, c.src, (int)c.sne.size(), c.sne.data());
        ggml_tensor* b = ggml_new_tensor(ctx, c.dst, (int)c.dne.size(), c.dne.data());
        // The death test runs the statement in a child process, so the abort doesn't end the loop
        // and the remaining cases still run.
        EXPECT_DEATH(compute_graph(ggml_cpy(ctx, a, b), 1), assert_regex(c.check)) << c.what;
    }
    // F32 into a strided view of a quantized tensor has no element path
    ggml_tensor* q = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, 64, 4);
    // The view takes 32 of the 64 columns but keeps the full row stride, so its rows aren't
    // adjacent in memory.
    ggml_tensor* qv = ggml_view_2d(ctx, q, 32, 4, q->nb[1], 0);
    EXPECT_DEATH(compute_graph(ggml_cpy(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 32, 4), qv), 1),
                 assert_regex("false"));
}

} // namespace
