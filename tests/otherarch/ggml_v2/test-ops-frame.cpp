// What every constructor of tensor library v2 shares: the operation tables,
// when a result becomes a gradient node, where parameter tensors and
// gradients go, and how a full arena or a missing operand stops.
#include "v2-fixture.h"

using namespace v2_test;

namespace {

// Builds single nodes and inspects their records; nothing is computed. The tests follow a node
// through its creation: the tables that name its operation, the decision whether it gets a
// gradient, the order in which result, parameter tensor and gradient enter the arena, and the
// values stored in the parameter tensor. Several of them switch a scratch buffer on, because
// parameters must stay out of it. The death test then shrinks the arena so that creation fails at
// one chosen step after another.
TEST(V2OpTables, NamesAndSymbols) {
    const struct {
        ggml_v2_op op;
        const char* name;
        const char* symbol;
    } rows[] = {
        {GGML_V2_OP_NONE, "NONE", "none"},
        {GGML_V2_OP_ACC, "ACC", "view(x,nb,offset)+=y->x"},
        {GGML_V2_OP_SQRT, "SQRT",
         "\xe2\x88\x9a"
         "x"},
        {GGML_V2_OP_SUM_ROWS, "SUM_ROWS",
         "\xce\xa3"
         "x_k"},
        {GGML_V2_OP_MEAN, "MEAN",
         "\xce\xa3"
         "x/n"},
        {GGML_V2_OP_MUL_MAT, "MUL_MAT", "X*Y"},
        {GGML_V2_OP_SET, "SET", "y-\\>view(x)"},
        {GGML_V2_OP_CPY, "CPY", "x-\\>y"},
        {GGML_V2_OP_DIAG_MASK_ZERO, "DIAG_MASK_ZERO", "diag_mask_zero(x)"},
        {GGML_V2_OP_MAP_BINARY, "MAP_BINARY", "f(x,y)"},
    };
    // Both tables are indexed by the enum value, so an operation added to the enum without its
    // entry at the same position in each table shifts the later names and symbols. The rows sample
    // values from the first to the last to notice that.
    for (const auto& r : rows) {
        EXPECT_STREQ(ggml_v2_op_names[r.op], r.name);
        EXPECT_STREQ(ggml_v2_op_symbols[r.op], r.symbol) << r.name;
    }
    // The last operation is pinned to its number, and the count is one more because numbering
    // starts at 0. Adding an operation means changing these two lines along with the tables.
    EXPECT_EQ(GGML_V2_OP_MAP_BINARY, 49);
    EXPECT_EQ(GGML_V2_OP_COUNT, 50);
}

// Operands of the table: t carries a gradient, u does not.
struct Operands {
    ggml_v2_tensor* t; // F32 {8, 4}, with gradient
    ggml_v2_tensor* u; // F32 {8, 4}
    ggml_v2_tensor* one; // F32 {1}
};

// Serves as a function with the signature that map_unary takes. The tests store and compare its
// address and never run it.
void identity(int n, float* dst, const float* src) {
    for (int i = 0; i < n; ++i) dst[i] = src[i];
}

TEST(V2GradientMarking, Table) {
    // A row gives a constructor call and whether its result must carry a gradient. The rows are
    // grouped by the rule they follow, and a rule is told apart from its neighbours by tracking
    // only b or by using the in-place form.
    const struct {
        const char* what;
        ggml_v2_tensor* (*build)(ggml_v2_context* ctx, const Operands& o);
        bool gradient;
    } cases[] = {
        // binary rule: not in place, and a or b has a gradient
        {"add of a tracked a",
         [](ggml_v2_context* c, const Operands& o) { return ggml_v2_add(c, o.t, o.u); }, true},
        {"add where only b is tracked",
         [](ggml_v2_context* c, const Operands& o) { return ggml_v2_add(c, o.u, o.t); }, true},
        {"add of untracked operands",
         [](ggml_v2_context* c, const Operands& o) { return ggml_v2_add(c, o.u, o.u); }, false},
        {"add in place",
         [](ggml_v2_context* c, const Operands& o) { return ggml_v2_add_inplace(c, o.t, o.u); },
         false},
        {"scale in place",
         [](ggml_v2_context* c, const Operands& o) { return ggml_v2_scale_inplace(c, o.t, o.one); },
         false},
        {"set_2d in place",
         [](ggml_v2_context* c, const Operands& o) {
             // 32 is the row stride in bytes, 8 F32 values of 4 bytes, and the offset is 0, so u
             // covers t exactly.
             return ggml_v2_set_2d_inplace(c, o.t, o.u, 32, 0);
         },
         false},
        {"cpy where only the destination is tracked",
         [](ggml_v2_context* c, const Operands& o) { return ggml_v2_cpy(c, o.u, o.t); }, true},
        {"map_binary in place",
         [](ggml_v2_context* c, const Operands& o) {
             // A null function is enough here, as the node is built but not executed.
             return ggml_v2_map_binary_inplace_f32(c, o.t, o.u, nullptr);
         },
         false},
        // unary rule: not in place, and a has a gradient
        {"silu", [](ggml_v2_context* c, const Operands& o) { return ggml_v2_silu(c, o.t); }, true},
        {"silu in place",
         [](ggml_v2_context* c, const Operands& o) { return ggml_v2_silu_inplace(c, o.t); }, false},
        {"rope in place",
         [](ggml_v2_context* c, const Operands& o) {
             // The numbers are n_past 0, n_dims 8 and mode 0; the eight dimensions match the row
             // length of t.
             return ggml_v2_rope_inplace(c, o.t, 0, 8, 0);
         },
         false},
        {"map_unary",
         [](ggml_v2_context* c, const Operands& o) {
             return ggml_v2_map_unary_f32(c, o.t, identity);
         },
         true},
        // a has a gradient, also in place
        {"diag_mask_inf in place",
         [](ggml_v2_context* c, const Operands& o) {
             // Unlike the in-place rows above, this one keeps a gradient; the in-place flag does
             // not enter the decision for the masks and soft_max.
             return ggml_v2_diag_mask_inf_inplace(c, o.t, 0);
         },
         true},
        {"diag_mask_zero in place",
         [](ggml_v2_context* c, const Operands& o) {
             return ggml_v2_diag_mask_zero_inplace(c, o.t, 1);
         },
         true},
        {"soft_max in place",
         [](ggml_v2_context* c, const Operands& o) { return ggml_v2_soft_max_inplace(c, o.t); },
         true},
        // only a counts
        {"repeat where only b is tracked",
         [](ggml_v2_context* c, const Operands& o) { return ggml_v2_repeat(c, o.one, o.t); },
         false},
        {"reshape where only b is tracked",
         [](ggml_v2_context* c, const Operands& o) { return ggml_v2_reshape(c, o.u, o.t); }, false},
        {"rms_norm_back where only b is tracked",
         [](ggml_v2_context* c, const Operands& o) { return ggml_v2_rms_norm_back(c, o.u, o.t); },
         false},
        {"sum_rows of a tracked a",
         [](ggml_v2_context* c, const Operands& o) { return ggml_v2_sum_rows(c, o.t); }, true},
        {"view of a tracked a",
         [](ggml_v2_context* c, const Operands& o) { return ggml_v2_view_1d(c, o.t, 4, 0); }, true},
        // a or b, no in-place form
        {"silu_back where only b is tracked",
         [](ggml_v2_context* c, const Operands& o) { return ggml_v2_silu_back(c, o.u, o.t); },
         true},
        {"mul_mat where only b is tracked",
         [](ggml_v2_context* c, const Operands& o) { return ggml_v2_mul_mat(c, o.u, o.t); }, true},
        // never
        {"norm in place of a tracked a",
         [](ggml_v2_context* c, const Operands& o) { return ggml_v2_norm_inplace(c, o.t); }, false},
        {"mean of an untracked a",
         [](ggml_v2_context* c, const Operands& o) { return ggml_v2_mean(c, o.u); }, false},
        {"alibi of an untracked a",
         [](ggml_v2_context* c, const Operands& o) { return ggml_v2_alibi(c, o.u, 0, 4); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh context for each row keeps one row's tensors from using up the arena of the
        // next. With no_alloc the results have no data, which the checks do not need.
        Context ctx(kArenaSize, nullptr, true);
        const Operands o  = {param(ctx, f32(ctx, {8, 4})), f32(ctx, {8, 4}), f32(ctx, {1})};
        ggml_v2_tensor* r = c.build(ctx, o);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->grad != nullptr, c.gradient);
        if (r->grad != nullptr) {
            // The gradient is a plain tensor in the result's shape and type, with no operation of
            // its own until a backward pass is built.
            EXPECT_TRUE(ggml_v2_are_same_shape(r->grad, r));
            EXPECT_EQ(r->grad->type, r->type);
            EXPECT_EQ(r->grad->op, GGML_V2_OP_NONE);
        }
    }
}

// The result, then its parameter tensor, then the gradient; a view node with
// a gradient keeps its offset, a permute node its axes.
TEST(V2GradientMarking, CreationOrderAndBackwardNotes) {
    Context ctx(kArenaSize, nullptr, true);
    // The distance between two neighbouring records when no data lies between them: one object
    // header plus one tensor record.
    const size_t object = GGML_V2_OBJECT_SIZE + sizeof(ggml_v2_tensor);
    ggml_v2_tensor* a   = param(ctx, f32(ctx, {8, 2, 4}));

    ggml_v2_tensor* r = ggml_v2_rope(ctx, a, 3, 8, 0);
    ASSERT_NE(r->grad, nullptr);
    char* const base = reinterpret_cast<char*>(r);
    EXPECT_EQ(reinterpret_cast<char*>(r->src1), base + object);
    // The three I32 parameters take 12 bytes, padded to 16. They take arena space even in this
    // no_alloc context, while the result before them takes none for its data.
    EXPECT_EQ(reinterpret_cast<char*>(r->grad), base + 2 * object + 16)
        << "behind the parameter tensor and its 12 data bytes";

    ggml_v2_tensor* v = ggml_v2_view_2d(ctx, a, 4, 2, 32, 24);
    size_t offset     = 0;
    // padding is a char array, so the offset is copied out by memcpy instead of being read through
    // a size_t pointer.
    std::memcpy(&offset, v->padding, sizeof(offset));
    EXPECT_EQ(offset, 24u);
    ggml_v2_tensor* p = ggml_v2_permute(ctx, a, 2, 0, 1, 3);
    // One byte per axis, in the order in which the axes were passed to permute.
    EXPECT_EQ(std::vector<int>(p->padding, p->padding + 4), (std::vector<int>{2, 0, 1, 3}));

    // The same kind of view on an untracked tensor, with a nonzero offset of 16 so that a stored
    // offset could not be mistaken for untouched padding.
    ggml_v2_tensor* w = ggml_v2_view_2d(ctx, f32(ctx, {8, 2}), 4, 2, 32, 16);
    for (char c : w->padding) EXPECT_EQ(c, 0) << "nothing noted without a gradient";
}

// Parameter tensors hold their values in the arena even while a scratch is
// active (scratch reuse must not overwrite them) and in a no_alloc context.
TEST(V2Parameters, LieInTheArena) {
    // The expected address for the map_unary row, held in a variable of the same pointer type as
    // the value read back.
    void (*const unary)(int, float*, const float*) = identity;
    const struct {
        const char* what;
        ggml_v2_tensor* (*build)(ggml_v2_context* ctx, ggml_v2_tensor* a);
        int slot; // 1: src1, 2: opt[0], 3: opt[1]
        // Expected I32 contents in order. An empty list marks the row that holds a function
        // pointer, which is compared as an address instead.
        std::vector<int32_t> words;
    } cases[] = {
        {"rope: n_past, n_dims, mode",
         [](ggml_v2_context* c, ggml_v2_tensor* a) { return ggml_v2_rope(c, a, 5, 8, 2); },
         1,
         {5, 8, 2}},
        {"diag_mask_inf: n_past, inplace",
         [](ggml_v2_context* c, ggml_v2_tensor* a) {
             return ggml_v2_diag_mask_inf_inplace(c, a, 3);
         },
         1,
         {3, 1}},
        {"alibi: n_past, n_head",
         [](ggml_v2_context* c, ggml_v2_tensor* a) { return ggml_v2_alibi(c, a, 2, 8); },
         1,
         {2, 8}},
        {"set_2d in place: the region and inplace",
         [](ggml_v2_context* c, ggml_v2_tensor* a) {
             // The stored words are the strides nb1, nb2 and nb3, the offset and the in-place
             // flag. For a of {8, 8} F32 a row is 32 bytes and a plane 32 * 8 = 256, and with no
             // third extent nb3 is 256 too.
             return ggml_v2_set_2d_inplace(c, a, f32(c, {2, 2}), 32, 8);
         },
         2,
         {32, 256, 256, 8, 1}},
        {"set_2d: inplace 0",
         [](ggml_v2_context* c, ggml_v2_tensor* a) {
             return ggml_v2_set_2d(c, a, f32(c, {2, 2}), 32, 8);
         },
         2,
         {32, 256, 256, 8, 0}},
        {"acc: offsets truncated to 32 bits",
         [](ggml_v2_context* c, ggml_v2_tensor* a) {
             // 2^32 + 4 does not fit into an I32 word; the low 32 bits remain, so the expected
             // offset is 4.
             return ggml_v2_acc(c, a, f32(c, {2}), 32, 256, 256, (size_t(1) << 32) + 4);
         },
         2,
         {32, 256, 256, 4, 0}},
        {"flash_attn: the masked flag",
         [](ggml_v2_context* c, ggml_v2_tensor* a) {
             // The flag goes to opt[1], because opt[0] already holds the third operand.
             return ggml_v2_flash_attn(c, a, a, f32(c, {8, 8}), true);
         },
         3,
         {1}},
        {"map_unary: the function pointer",
         [](ggml_v2_context* c, ggml_v2_tensor* a) {
             return ggml_v2_map_unary_f32(c, a, identity);
         },
         2,
         {}},
    };
    alignas(16) static char scratch[4096];
    // The two situations in which ordinary tensor data would not land in the arena: no_alloc gives
    // it no memory, and an active scratch takes it. The scratch is also set in the no_alloc round.
    for (bool no_alloc : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (no_alloc ? ", no_alloc" : ", scratch active"));
            Context ctx(kArenaSize, nullptr, no_alloc);
            // Created before the scratch is set, so the operand itself lies in the arena.
            ggml_v2_tensor* a = f32(ctx, {8, 8});
            ggml_v2_set_scratch(ctx, {0, sizeof(scratch), scratch});
            ggml_v2_tensor* r = c.build(ctx, a);
            // Finds the parameter tensor by slot; the constructors put it in different places,
            // depending on how many operands they have.
            ggml_v2_tensor* p = c.slot == 1 ? r->src1 : c.slot == 2 ? r->opt[0] : r->opt[1];
            ASSERT_NE(p, nullptr);
            ASSERT_NE(p->data, nullptr);
            // p + 1 is the first byte after the tensor record. Data placed in the scratch would
            // have an address inside the static buffer instead.
            EXPECT_EQ(p->data, reinterpret_cast<char*>(p + 1)) << "right behind its record";
            EXPECT_EQ(p->type, GGML_V2_TYPE_I32);
            if (!c.words.empty()) {
                EXPECT_EQ(words(p), c.words);
            } else {
                void (*stored)(int, float*, const float*) = nullptr;
                // The tensor is typed I32, but its bytes are those of a pointer, so they are
                // copied into a variable of the right type before comparing.
                std::memcpy(&stored, p->data, sizeof(stored));
                EXPECT_EQ(stored, unary);
            }
        }
    }
}

// The function pointer of a mapped node survives a scratch buffer reused by
// later tensors of the same graph.
TEST(V2Parameters, FunctionPointerSurvivesScratchReuse) {
    // 1024 bytes are exactly the 256 F32 values written below, so the refill overwrites the whole
    // buffer and a pointer kept anywhere in it would be lost.
    alignas(16) static char scratch[1024];
    Context ctx(kArenaSize);
    ggml_v2_set_scratch(ctx, {0, sizeof(scratch), scratch});
    ggml_v2_tensor* x = f32(ctx, {4});
    ggml_v2_tensor* m = ggml_v2_map_unary_f32(ctx, x, identity);
    // the next layer starts the scratch over and fills it
    ggml_v2_set_scratch(ctx, {0, sizeof(scratch), scratch});
    // x and the data of m are overwritten here as well, which is what scratch reuse means; the
    // parameter tensor alone must survive.
    ggml_v2_set_f32(f32(ctx, {256}), -1.0f);
    void (*stored)(int, float*, const float*) = nullptr;
    std::memcpy(&stored, m->opt[0]->data, sizeof(stored));
    EXPECT_EQ(stored, &identity);
    // Detaches the static buffer, so that later tensors of this context would go to the arena
    // again.
    ggml_v2_set_scratch(ctx, {0, 0, nullptr});
}

TEST(V2Parameters, NamedOnes) {
    Context ctx(kArenaSize, nullptr, true);
    ggml_v2_tensor* a = f32(ctx, {8, 8});
    // The name lists the stored words in order: n_past first, then the in-place flag. In the same
    // way rope_back names its three words.
    EXPECT_STREQ(ggml_v2_diag_mask_zero(ctx, a, 1)->src1->name, "n_past, inplace");
    EXPECT_STREQ(ggml_v2_rope_back(ctx, a, 1, 8, 0)->src1->name, "n_past, n_dims, mode");
    EXPECT_STREQ(ggml_v2_diag_mask_inf(ctx, a, 1)->src1->name, "");
    EXPECT_STREQ(ggml_v2_rope(ctx, a, 1, 8, 0)->src1->name, "");
}

// A constructor whose result, parameters or gradient cannot be made stops
// with a message naming the operation, and never writes through NULL.
TEST(V2FrameDeath, FullArenaNamesTheOperation) {
    // Without data, an F32 tensor costs exactly this much arena, so the arena size decides at
    // which creation step a constructor runs out.
    const size_t object = GGML_V2_OBJECT_SIZE + sizeof(ggml_v2_tensor);
    const struct {
        const char* what;
        size_t room; // objects the arena holds besides the operand
        void (*call)(ggml_v2_context* ctx, ggml_v2_tensor* a);
        const char* message;
    } cases[] = {
        {"no room for the result", 0,
         [](ggml_v2_context* c, ggml_v2_tensor* a) { ggml_v2_add(c, a, a); },
         "ggml_v2: cannot create the result of operation ADD: the context or its scratch buffer "
         "is full"},
        {"no room for the parameters", 1,
         [](ggml_v2_context* c, ggml_v2_tensor* a) { ggml_v2_rope(c, a, 0, 4, 0); },
         "cannot create the parameter tensor of operation ROPE"},
        {"no room for the gradient", 2, // a's own gradient and the result
         [](ggml_v2_context* c, ggml_v2_tensor* a) {
             ggml_v2_set_param(c, a);
             // set_param uses the first spare object and the SQR result the second; the gradient
             // that a tracked operand calls for finds no room.
             ggml_v2_sqr(c, a);
         },
         "cannot create the gradient of operation SQR"},
        {"an operand whose creation failed", 0,
         [](ggml_v2_context* c, ggml_v2_tensor* a) { ggml_v2_mul_mat(c, a, f32(c, {4})); },
         "ggml_v2: an operand of operation MUL_MAT is NULL: its creation failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The context is built inside the statement, so it lives in the child process that dies.
        // The message is escaped because EXPECT_DEATH matches it as a regular expression.
        EXPECT_DEATH(
            {
                // a no_alloc arena: each object takes its header and record
                Context ctx((1 + c.room) * object, nullptr, true);
                c.call(ctx, f32(ctx, {4}));
            },
            hostlm_test::regex_escape(c.message));
    }
}

} // namespace
