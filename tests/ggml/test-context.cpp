// Contexts, pools, tensor records, views, names and walks.
#include "ggml-impl.h"
#include "support/support.h"

#include <string>
#include <vector>

using hostlm_test::assert_regex;
using hostlm_test::Context;

namespace {

// The tensor library's assertions name it as "ggml", wherever the check is.
std::string ggml_assert(const std::string& condition) {
    return hostlm_test::assert_regex_unit(condition, "GGML_ASSERT", "ggml");
}

// The record size is a contract: pools are budgeted as a count of tensors times the overhead,
// which is the 32-byte object header plus the 352-byte record, 384. The name field runs from 264
// to 328, so it holds 63 characters and a terminator. Adding or reordering a field breaks these
// numbers.
TEST(Context, RecordSizesAreFixed) {
    EXPECT_EQ(sizeof(ggml_tensor), 352u);
    EXPECT_EQ(sizeof(ggml_object), 32u);
    EXPECT_EQ(ggml_tensor_overhead(), 384u);
    EXPECT_EQ(offsetof(ggml_tensor, ne), 24u);
    EXPECT_EQ(offsetof(ggml_tensor, op_params), 92u);
    EXPECT_EQ(offsetof(ggml_tensor, data), 256u);
    EXPECT_EQ(offsetof(ggml_tensor, name), 264u);
    EXPECT_EQ(offsetof(ggml_tensor, extra), 328u);
}

TEST(Context, PoolSizeRules) {
    struct Case {
        size_t mem_size;
        bool caller_buffer;
        size_t expected;
        const char* what;
    };
    // Rounding applies only to a pool the library allocates: 1000 becomes 63 * 16 = 1008. A
    // caller's buffer cannot be made longer, so its size is taken as given.
    const Case cases[] = {
        {0, false, 16, "zero size gets a 16-byte owned pool"},
        {0, true, 16, "zero size with a caller buffer uses 16 bytes of it"},
        {1000, true, 1000, "a caller buffer keeps its size"},
        {1000, false, 1008, "an allocated pool is rounded up to 16"},
    };
    // A caller's pool must start on a 16-byte boundary or ggml_init asserts, hence the alignas.
    // 1024 bytes cover the largest caller case, 1000.
    alignas(16) static char buffer[1024];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Context ctx(c.mem_size, c.caller_buffer ? buffer : nullptr);
        ASSERT_NE(ctx.get(), nullptr);
        EXPECT_EQ(ggml_get_mem_size(ctx), c.expected);
        // Comparing two booleans checks both directions: the pool is the caller's buffer exactly
        // when one was passed.
        EXPECT_EQ(ggml_get_mem_buffer(ctx) == buffer, c.caller_buffer);
        EXPECT_EQ(ggml_used_mem(ctx), 0u);
    }
}

// The context table belongs to the process, so this test can fill it only if no other context is
// alive. A context leaked by an earlier test in the same run would make the loop fail before its
// end.
TEST(Context, SixtyFourSlotsAndReuse) {
    std::vector<ggml_context*> ctxs;
    for (int i = 0; i < GGML_MAX_CONTEXTS; ++i) {
        ggml_context* ctx = ggml_init({64, nullptr, false});
        ASSERT_NE(ctx, nullptr) << "slot " << i;
        ctxs.push_back(ctx);
    }
    // With the table full, ggml_init reports the refusal by returning null and does not abort.
    EXPECT_EQ(ggml_init({64, nullptr, false}), nullptr);

    ggml_context* freed = ctxs[10];
    ggml_free(freed);
    ggml_context* again = ggml_init({64, nullptr, false});
    EXPECT_EQ(again, freed) << "the freed slot is taken first";
    ctxs[10] = again;

    // ggml_free must find its argument in the table by address. The refused init that follows
    // shows that the unknown pointer released no slot.
    int not_a_context = 0;
    ggml_free(reinterpret_cast<ggml_context*>(&not_a_context)); // ignored
    EXPECT_EQ(ggml_init({64, nullptr, false}), nullptr);

    // The slots have to be given back, or later tests in this process could not create a context.
    for (ggml_context* ctx : ctxs) ggml_free(ctx);
}

TEST(Context, TensorPlacementInPool) {
    Context ctx(1024);
    ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 3);
    ASSERT_NE(t, nullptr);
    char* pool = static_cast<char*>(ggml_get_mem_buffer(ctx));
    EXPECT_EQ(reinterpret_cast<char*>(t), pool + 32) << "record right behind the first header";
    EXPECT_EQ(static_cast<char*>(t->data), pool + 32 + 352) << "data right behind the record";
    // 32 for the header, 352 for the record and 12 bytes of floats rounded up to 16 make 400.
    EXPECT_EQ(ggml_used_mem(ctx), 400u);
    EXPECT_EQ(t->backend, GGML_BACKEND_CPU);
    EXPECT_EQ(t->op, GGML_OP_NONE);
    EXPECT_EQ(t->n_dims, 1);
    EXPECT_EQ(t->ne[1], 1);
    EXPECT_STREQ(t->name, "");
}

// The same tensor needs 400 bytes in all, so 400 is the smallest pool that takes it.
TEST(Context, PoolExactFitAndOneByteShort) {
    {
        Context ctx(400, nullptr);
        EXPECT_NE(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 3), nullptr);
    }
    alignas(16) static char buffer[400];
    // The pool must be a caller's buffer here: an allocated one would be rounded up from 399 to
    // 400 and the tensor would fit.
    Context ctx(399, buffer);
    testing::internal::CaptureStdout();
    // The payload is 352 + 12 = 364, rounded up to 368. The message therefore shows a need below
    // the 399 available, although the 32-byte header takes the total to 400.
    ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 3);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(out,
              "ggml_new_object: not enough space in the context's memory pool "
              "(needed 368, available 399)\n")
        << "the needed figure is the end of the payload, without the header";
    EXPECT_EQ(ggml_used_mem(ctx), 0u) << "a refused object leaves the pool unchanged";
}

TEST(Context, StridesAndSizes) {
    struct Case {
        ggml_type type;
        std::vector<int64_t> ne;
        size_t nb[4];
        size_t nbytes;
    };
    // nb[0] is the size of one element, or of one block for a quantized type, and each further
    // stride is the size of the whole dimension below. A Q4_0 block packs 32 elements into 18
    // bytes, so a row of 64 is two blocks or 36 bytes, and three rows make 108. Unused dimensions
    // have extent 1 and repeat the stride before them.
    const Case cases[] = {
        {GGML_TYPE_F32, {5}, {4, 20, 20, 20}, 20},
        {GGML_TYPE_F16, {3, 2, 4}, {2, 6, 12, 48}, 48},
        {GGML_TYPE_Q4_0, {64, 3}, {18, 36, 108, 108}, 108},
        {GGML_TYPE_I8, {2, 2, 2, 2}, {1, 2, 4, 8}, 16},
    };
    Context ctx(1 << 16);
    for (const Case& c : cases) {
        SCOPED_TRACE(ggml_type_name(c.type));
        ggml_tensor* t = ggml_new_tensor(ctx, c.type, (int)c.ne.size(), c.ne.data());
        ASSERT_NE(t, nullptr);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(t->nb[i], c.nb[i]) << "dimension " << i;
        EXPECT_EQ(ggml_nbytes(t), c.nbytes);
        EXPECT_EQ(ggml_nbytes_pad(t), (c.nbytes + 15) / 16 * 16);
        EXPECT_TRUE(ggml_is_contiguous(t));
    }
    ggml_tensor* q = ggml_new_tensor_2d(ctx, GGML_TYPE_Q4_0, 64, 8);
    // Eight rows split three ways give a largest share of three rows, and 3 * 36 = 108 bytes.
    EXPECT_EQ(ggml_nbytes_split(q, 3), 108u);
    EXPECT_EQ(ggml_nelements(q), 512);
    EXPECT_EQ(ggml_nrows(q), 8);
}

TEST(Context, NoAllocTensorsHaveNoData) {
    Context ctx(4096, nullptr, true);
    ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->data, nullptr);
    // Only the header and the record are charged to the pool, 32 + 352, whatever the tensor's
    // shape.
    EXPECT_EQ(ggml_used_mem(ctx), 384u);
    EXPECT_TRUE(ggml_get_no_alloc(ctx));
    // The flag is looked up when a tensor is created, so one context can hold tensors with and
    // without data.
    ggml_set_no_alloc(ctx, false);
    ggml_tensor* u = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
    EXPECT_NE(u->data, nullptr);
}

TEST(Context, ViewsReferToTheOwner) {
    Context ctx(1 << 14);
    ggml_tensor* a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 16);
    ggml_set_name(a, "a");
    const int64_t ne8 = 8, ne4 = 4;
    // The last argument is a byte offset into the source, not an element index. Eight floats at
    // byte 16 end at byte 48 of the owner's 64.
    ggml_tensor* v1 = ggml_new_tensor_impl(ctx, GGML_TYPE_F32, 1, &ne8, a, 16);
    ggml_tensor* v2 = ggml_new_tensor_impl(ctx, GGML_TYPE_F32, 1, &ne4, v1, 8);
    EXPECT_EQ(v1->view_src, a);
    EXPECT_EQ(v2->view_src, a) << "a view of a view refers to the owner";
    // Offsets add up along the chain, 16 + 8, because the stored offset is relative to the owner
    // and not to v1.
    EXPECT_EQ(v2->view_offs, 24u);
    EXPECT_EQ(static_cast<char*>(v2->data), static_cast<char*>(a->data) + 24);

    ggml_tensor* w = ggml_view_tensor(ctx, a);
    EXPECT_STREQ(w->name, "a (view)");
    EXPECT_EQ(w->data, a->data);
    EXPECT_EQ(w->view_src, a);

    // a view of an unallocated tensor gets its address later
    Context lazy(1 << 12, nullptr, true);
    ggml_tensor* b = ggml_new_tensor_1d(lazy, GGML_TYPE_F32, 16);
    ggml_tensor* vb = ggml_new_tensor_impl(lazy, GGML_TYPE_F32, 1, &ne8, b, 16);
    // The base address is null, so the offset of 16 must not be added to it: the result would look
    // like a valid pointer.
    EXPECT_EQ(vb->data, nullptr);
}

TEST(ContextDeathTest, ViewPastItsSource) {
    Context ctx(1 << 12);
    ggml_tensor* a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    const int64_t ne = 4;
    // Four floats are 16 bytes, and starting at byte 4 they would end at 20, past the 16 bytes of
    // the source.
    EXPECT_DEATH(ggml_new_tensor_impl(ctx, GGML_TYPE_F32, 1, &ne, a, 4),
                 ggml_assert("view_src == NULL || data_size + view_offs <= ggml_nbytes(view_src)"));
}

TEST(ContextDeathTest, RetiredTypesAndSizesThatWrap) {
    Context ctx(1 << 12);
    const int64_t ne[2]   = {32, 2};
    const char*   type_ok = "type >= 0 && type < GGML_TYPE_COUNT && ggml_blck_size(type) > 0";
    // block size 0: the row check divided by it (SIGFPE)
    EXPECT_DEATH(ggml_new_tensor(ctx, (ggml_type)4, 2, ne), ggml_assert(type_ok));
    EXPECT_DEATH(ggml_new_tensor(ctx, (ggml_type)5, 2, ne), ggml_assert(type_ok));
    EXPECT_DEATH(ggml_new_tensor(ctx, GGML_TYPE_COUNT, 2, ne), ggml_assert(type_ok));
    // 2^62 x 2^62 floats wrapped to a small size that the pool would give
    Context lazy(1 << 12, nullptr, true);
    // With no_alloc set only the record goes into the pool, so running out of space could not stop
    // this call. The size check has to do it alone.
    EXPECT_DEATH(ggml_new_tensor_2d(lazy, GGML_TYPE_F32, (int64_t)1 << 62, (int64_t)1 << 62),
                 ggml_assert("size_fits"));
    // A negative extent is caught by the same check as an overflowing one.
    EXPECT_DEATH(ggml_new_tensor_2d(lazy, GGML_TYPE_F32, 4, -1), ggml_assert("size_fits"));
}

TEST(ContextDeathTest, MisalignedCallerPoolAndUnaryOfOtherOp) {
    alignas(16) static char buffer[256];
    // The 128 bytes at offset 4 lie within the buffer, so the alignment is the only thing wrong
    // with this pool.
    EXPECT_DEATH(ggml_init({128, buffer + 4, false}),
                 ggml_assert("((uintptr_t) (ctx->mem_buffer))%GGML_MEM_ALIGN == 0"));
    Context ctx(1024);
    ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
    // A freshly created tensor has op GGML_OP_NONE, and the unary operation is defined only for
    // GGML_OP_UNARY.
    EXPECT_DEATH(ggml_get_unary_op(t), ggml_assert("tensor->op == GGML_OP_UNARY"));
}

TEST(Context, Names) {
    Context ctx(4096);
    ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
    const std::string long_name(100, 'x');
    ggml_set_name(t, long_name.c_str());
    EXPECT_EQ(std::string(ggml_get_name(t)), std::string(63, 'x'));
    // The cut is made on the formatted result, so the "-7" behind 100 characters is lost. Names
    // that differ only past the 63rd character become equal.
    ggml_format_name(t, "%s-%d", long_name.c_str(), 7);
    EXPECT_EQ(std::string(t->name), std::string(63, 'x'));
    // A shorter name fully replaces a longer one, with nothing left of the earlier text.
    ggml_format_name(t, "blk.%d.attn", 3);
    EXPECT_STREQ(t->name, "blk.3.attn");
}

TEST(Context, WalksSkipOtherObjects) {
    Context ctx(1 << 14);
    ggml_tensor* a = ggml_set_name(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4), "w");
    // The work buffer sits between two tensors in the object list, so a walk that does not check
    // the object type would return it as a tensor.
    ASSERT_NE(ggml_new_object(ctx, GGML_OBJECT_WORK_BUFFER, 100), nullptr);
    ggml_tensor* b = ggml_set_name(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 64), "w");
    ggml_tensor* c = ggml_set_name(ggml_new_tensor_1d(ctx, GGML_TYPE_I8, 3), "c");

    std::vector<ggml_tensor*> seen;
    for (ggml_tensor* t = ggml_get_first_tensor(ctx); t; t = ggml_get_next_tensor(ctx, t)) {
        seen.push_back(t);
    }
    EXPECT_EQ(seen, (std::vector<ggml_tensor*>{a, b, c}));
    EXPECT_EQ(ggml_get_tensor(ctx, "w"), a) << "the earlier of two equal names";
    EXPECT_EQ(ggml_get_tensor(ctx, "c"), c);
    EXPECT_EQ(ggml_get_tensor(ctx, "missing"), nullptr);
    // The largest is b, with 64 floats of 4 bytes. The 100-byte work buffer does not count, and
    // neither do the records.
    EXPECT_EQ(ggml_get_max_tensor_size(ctx), 256u);

    Context empty(64);
    EXPECT_EQ(ggml_get_first_tensor(empty), nullptr);
    EXPECT_EQ(ggml_get_max_tensor_size(empty), 0u);
}

TEST(Context, ScratchBuffers) {
    Context ctx(1 << 12);
    std::vector<char> scratch_mem(100);
    // The struct holds the start offset, the size and the memory. The call returns the offset
    // reached in the scratch buffer it replaces, which is 0 when there was none.
    EXPECT_EQ(ggml_set_scratch(ctx, {0, scratch_mem.size(), scratch_mem.data()}), 0u)
        << "no scratch was installed";
    ggml_tensor* a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 10);
    EXPECT_EQ(a->data, scratch_mem.data());
    EXPECT_EQ(ggml_used_mem(ctx), 384u) << "only the record goes into the pool";
    ggml_tensor* b = ggml_new_tensor_1d(ctx, GGML_TYPE_I8, 3);
    EXPECT_EQ(b->data, scratch_mem.data() + 40);

    testing::internal::CaptureStdout();
    // The first two tensors took 40 and 3 bytes, so 60 more would end at 103. The refused request
    // does not advance the offset, as the 43 returned below shows.
    EXPECT_EQ(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 15), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ggml_new_tensor_impl: not enough space in the scratch memory pool "
              "(needed 103, available 100)\n");

    EXPECT_EQ(ggml_set_scratch(ctx, {0, 0, nullptr}), 43u) << "offsets are not rounded";
    EXPECT_EQ(ggml_set_scratch(ctx, {0, 0, nullptr}), 0u);
    ggml_tensor* c = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
    // Without scratch the data goes back into the pool, directly behind the tensor's own record.
    EXPECT_EQ(c->data, c + 1);
    EXPECT_EQ(a->data, scratch_mem.data()) << "earlier tensors keep their scratch data";
}

TEST(Context, ShapePredicates) {
    Context ctx(1 << 12);
    ggml_tensor* m = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 2);
    EXPECT_FALSE(ggml_is_transposed(m));
    EXPECT_FALSE(ggml_is_permuted(m));

    // The view has a record of its own, so swapping its extents and strides leaves m as it was.
    ggml_tensor* t = ggml_view_tensor(ctx, m);
    // The swap turns extents {3, 2} with strides {4, 12} into {2, 3} with {12, 4}. The first
    // stride is now the larger one, which marks a transpose, and it no longer equals the element
    // size, so the tensor is not contiguous. The same six floats are still covered, 24 bytes.
    std::swap(t->ne[0], t->ne[1]);
    std::swap(t->nb[0], t->nb[1]);
    EXPECT_TRUE(ggml_is_transposed(t));
    EXPECT_TRUE(ggml_is_permuted(t));
    EXPECT_FALSE(ggml_is_contiguous(t));
    EXPECT_EQ(ggml_nbytes(t), ggml_nbytes(m));

    ggml_tensor* n = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 2);
    EXPECT_TRUE(ggml_are_same_shape(m, n));
    EXPECT_FALSE(ggml_are_same_shape(m, t));
}

TEST(Context, PrintObjects) {
    Context ctx(1024);
    ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 3);
    testing::internal::CaptureStdout();
    ggml_print_objects(ctx);
    const std::string out = testing::internal::GetCapturedStdout();
    char expected[256];
    // The addresses change from run to run, so the expected text is built with the same %p
    // conversion. Offset 32 is just past the object's header, and 368 is the record plus 12 data
    // bytes rounded up to 16.
    snprintf(expected, sizeof(expected),
             "ggml_print_objects: objects in context %p:\n"
             " - ggml_object: type = 0, offset = 32, size = 368, next = %p\n"
             "ggml_print_objects: --- end ---\n",
             (void*)ctx.get(), (void*)nullptr);
    EXPECT_EQ(out, expected);
}

} // namespace
