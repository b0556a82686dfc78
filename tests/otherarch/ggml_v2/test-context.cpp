// Contexts of tensor library v2: slots, arenas, the object list, scratch
// placement and its messages, views, and the checks of tensor creation.
#include "v2-fixture.h"

#include <cstddef>

using namespace v2_test;

namespace {

TEST(V2Context, RecordLayoutIsFixed) {
    // runtimes of this generation read and write these fields directly
    EXPECT_EQ(sizeof(ggml_v2_tensor), 224u);
    // Header and record sizes, 32 and 224, are both multiples of 16, so data placed right behind a
    // record keeps the arena's alignment.
    EXPECT_EQ(sizeof(ggml_v2_object), 32u);
    // The extents and strides are four 8-byte values each: ne fills bytes 16 to 47, nb 48 to 79,
    // and op follows at 80.
    EXPECT_EQ(offsetof(ggml_v2_tensor, ne), 16u);
    EXPECT_EQ(offsetof(ggml_v2_tensor, nb), 48u);
    EXPECT_EQ(offsetof(ggml_v2_tensor, op), 80u);
    EXPECT_EQ(offsetof(ggml_v2_tensor, grad), 88u);
    EXPECT_EQ(offsetof(ggml_v2_tensor, opt), 112u);
    EXPECT_EQ(offsetof(ggml_v2_tensor, n_tasks), 144u);
    EXPECT_EQ(offsetof(ggml_v2_tensor, data), 168u);
    EXPECT_EQ(offsetof(ggml_v2_tensor, name), 176u);
    EXPECT_EQ(offsetof(ggml_v2_tensor, padding), 208u);
    EXPECT_EQ(offsetof(ggml_v2_cgraph, nodes), 32u);
    EXPECT_EQ(sizeof(ggml_v2_cgraph), 98360u);
}

TEST(V2Context, ArenaSizeIsRoundedUpTo16) {
    // The tensor named in first_fit must fill the rounded arena exactly: three floats are 12 bytes
    // padded to 16, and 32 + 224 + 16 = 272. Without the rounding, the rows asking for 257 and 264
    // bytes would fail.
    const struct {
        size_t requested;
        bool caller_buffer;
        size_t first_fit; // the largest F32 tensor the arena takes: 32 + 224 + data
        const char* what;
    } cases[] = {
        {272, false, 3, "exactly one header, record and 16 data bytes"},
        {257, false, 3, "257 rounds up to 272"},
        {256, false, 0, "256 holds the record of an empty tensor only"},
        {264, true, 3, "a caller buffer is taken to hold the rounded size"},
    };
    // Holds 272 bytes, not 264, because the context uses the rounded size of a caller's buffer and
    // writes up to its end.
    alignas(16) static char buffer[272];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Context ctx(c.requested, c.caller_buffer ? buffer : nullptr);
        ASSERT_NE(ctx.get(), nullptr);
        // The refused tensor prints a message; capturing it keeps the test output quiet.
        testing::internal::CaptureStdout();
        EXPECT_NE(ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, c.first_fit), nullptr);
        EXPECT_EQ(ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 1), nullptr) << "full";
        testing::internal::GetCapturedStdout();
    }
}

// Slots are shared by the whole process, so this test relies on earlier ones having freed all of
// theirs.
TEST(V2Context, SixtyFourSlotsAndReuse) {
    std::vector<ggml_v2_context*> ctxs;
    for (int i = 0; i < GGML_V2_MAX_CONTEXTS; ++i) {
        ggml_v2_context* ctx = ggml_v2_init({64, nullptr, false});
        ASSERT_NE(ctx, nullptr) << "slot " << i;
        ctxs.push_back(ctx);
    }
    EXPECT_EQ(ggml_v2_init({64, nullptr, false}), nullptr) << "the 65th is refused";

    // The higher slot is freed first, so taking slot 10 next shows that the lowest index wins and
    // not the most recently or the earliest freed one.
    ggml_v2_free(ctxs[40]);
    ggml_v2_free(ctxs[10]);
    ggml_v2_context* again = ggml_v2_init({64, nullptr, false});
    EXPECT_EQ(again, ctxs[10]) << "the lowest free slot is taken";
    // The entry is borrowed for the second new context, which must land in slot 40, and then
    // restored. Each live context is thus listed once for the final loop.
    ctxs[10] = ggml_v2_init({64, nullptr, false});
    EXPECT_EQ(ctxs[10], ctxs[40]);
    ctxs[10] = again;

    int not_a_context = 0;
    ggml_v2_free(reinterpret_cast<ggml_v2_context*>(&not_a_context)); // matches no slot
    ggml_v2_free(nullptr);
    // Still refused, so neither of the two frees above released a slot.
    EXPECT_EQ(ggml_v2_init({64, nullptr, false}), nullptr);

    // Leaving any of these open would starve the later tests of slots.
    for (ggml_v2_context* ctx : ctxs) ggml_v2_free(ctx);
}

// Arena sizes come from model files: one that cannot be had is refused with
// a message, and its slot stays free.
TEST(V2Context, ArenaThatCannotBeAllocated) {
    // With 64-bit sizes, adding 15 to this value wraps to 6, which rounds down to an arena of 0
    // bytes. The request must be refused before that arithmetic.
    std::vector<size_t> sizes = {SIZE_MAX - 8}; // rounding up to 16 would wrap
#if !defined(__SANITIZE_ADDRESS__) // the sanitizer's allocator aborts instead of failing
    // This one rounds without wrapping, so here it is the allocation itself that fails.
    sizes.push_back(size_t(1) << 62);
#endif
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        // Opened and closed at once just to learn which slot the next context will get.
        ggml_v2_context* lowest = ggml_v2_init({64, nullptr, false});
        ggml_v2_free(lowest);
        testing::internal::CaptureStderr();
        EXPECT_EQ(ggml_v2_init({size, nullptr, false}), nullptr);
        // The message gives the size as requested, before any rounding.
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "ggml_v2_init: cannot allocate an arena of " + std::to_string(size) +
                      " bytes\n");
        Context next(64);
        EXPECT_EQ(next.get(), lowest) << "the refused context gave its slot back";
    }
}

// A second free of the same context must not release its arena again.
TEST(V2Context, FreeingTwiceReleasesOnce) {
    ggml_v2_context* ctx = ggml_v2_init({1024, nullptr, false});
    ASSERT_NE(ctx, nullptr);
    ggml_v2_free(ctx);
    // Both frees must come before the next init. The slot's address is reused, so a stale free
    // after it would hit the new context.
    ggml_v2_free(ctx);
    // the slot is free once, and a fresh arena serves the next context
    ggml_v2_context* next = ggml_v2_init({1024, nullptr, false});
    // The same slot means the same pointer, so a context pointer does not tell one use of a slot
    // from the next.
    ASSERT_EQ(next, ctx);
    EXPECT_NE(ggml_v2_new_tensor_1d(next, GGML_V2_TYPE_F32, 16), nullptr);
    ggml_v2_free(next);
}

TEST(V2Context, TensorPlacementInTheArena) {
    Context ctx(1024);
    EXPECT_EQ(ggml_v2_used_mem(ctx), 0u);
    ggml_v2_tensor* t = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 3);
    ASSERT_NE(t, nullptr);
    // 32 + 224 + 16 = 272: twelve bytes of floats are padded to 16.
    EXPECT_EQ(ggml_v2_used_mem(ctx), 32u + sizeof(ggml_v2_tensor) + 16u);

    // The object header lies directly in front of the tensor record, so stepping back by its size
    // finds it.
    const ggml_v2_object* obj = reinterpret_cast<const ggml_v2_object*>(
        reinterpret_cast<const char*>(t) - GGML_V2_OBJECT_SIZE);
    // Offsets count from the start of the arena and point past the header, at the record.
    EXPECT_EQ(obj->offs, 32u) << "the record right behind the first header";
    EXPECT_EQ(obj->size, sizeof(ggml_v2_tensor) + 16u) << "record and padded data";
    EXPECT_EQ(obj->next, nullptr);
    EXPECT_EQ(static_cast<char*>(t->data), reinterpret_cast<char*>(t + 1));

    EXPECT_EQ(t->backend, GGML_V2_BACKEND_CPU);
    EXPECT_EQ(t->op, GGML_V2_OP_NONE);
    EXPECT_EQ(t->ne[1], 1);
    // Name and padding are checked because the record lies in raw arena memory and must not carry
    // over old bytes.
    EXPECT_STREQ(t->name, "");
    for (char c : t->padding) EXPECT_EQ(c, 0);

    ggml_v2_tensor* u = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_Q4_0, 64, 2);
    ASSERT_NE(u, nullptr);
    // The header looked at before is read again: its next was null and is filled in when the
    // second tensor is made.
    EXPECT_EQ(reinterpret_cast<const char*>(obj->next),
              reinterpret_cast<const char*>(u) - GGML_V2_OBJECT_SIZE)
        << "objects are linked in creation order";
    // A row of 64 elements is two blocks of 32, or 40 bytes, and two rows make 80, which needs no
    // padding.
    EXPECT_EQ(ggml_v2_used_mem(ctx), 272u + 32u + sizeof(ggml_v2_tensor) + 80u)
        << "two Q4_0 rows of two 20-byte blocks";
}

TEST(V2Context, StridesOfEveryKind) {
    const struct {
        ggml_v2_type type;
        std::vector<int64_t> ne;
        size_t nb[4];
        size_t nbytes;
    } cases[] = {
        {GGML_V2_TYPE_F32, {5}, {4, 20, 20, 20}, 20},
        {GGML_V2_TYPE_F16, {3, 2, 4}, {2, 6, 12, 48}, 48},
        {GGML_V2_TYPE_Q4_2, {32, 3}, {10, 20, 60, 60}, 60},
        {GGML_V2_TYPE_Q8_1B, {64, 1, 1, 2}, {44, 88, 88, 88}, 176},
        {GGML_V2_TYPE_I8, {2, 2, 2, 2}, {1, 2, 4, 8}, 16},
    };
    Context ctx(1 << 16);
    for (const auto& c : cases) {
        SCOPED_TRACE(ggml_v2_type_name(c.type));
        // Only the extents given are passed; the missing ones count as 1, which is why the later
        // strides repeat.
        ggml_v2_tensor* t = ggml_v2_new_tensor(ctx, c.type, (int)c.ne.size(), c.ne.data());
        ASSERT_NE(t, nullptr);
        // nb[0] is the size of one block, not of one element, and nb[1] the bytes of a row. For
        // Q4_2, 32 elements are two blocks of 16 at 10 bytes each, so nb[1] is 20, and three rows
        // make 60.
        for (int i = 0; i < 4; ++i) EXPECT_EQ(t->nb[i], c.nb[i]) << "nb[" << i << "]";
        EXPECT_EQ(ggml_v2_nbytes(t), c.nbytes);
        EXPECT_TRUE(ggml_v2_is_contiguous(t));
    }
}

TEST(V2Context, NoAllocTensorsHaveNoData) {
    Context ctx(1024, nullptr, true);
    // Its 40000 bytes of data would never fit the 1024-byte arena, so success shows that no room
    // is asked for them.
    ggml_v2_tensor* t = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 100, 100);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->data, nullptr);
    EXPECT_EQ(ggml_v2_used_mem(ctx), 32u + sizeof(ggml_v2_tensor)) << "header and record only";

    // with a scratch the data points at its offset, which does not move
    alignas(16) static char scratch[64];
    ggml_v2_set_scratch(ctx, {16, sizeof(scratch), scratch});
    ggml_v2_tensor* u = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 8);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->data, scratch + 16);
    // The offset stays at 16 although a tensor was placed there, so a second tensor made this way
    // would get the same address.
    EXPECT_EQ(ggml_v2_set_scratch(ctx, {0, 0, nullptr}), 16u);
}

TEST(V2Context, ScratchPlacement) {
    Context ctx(4096);
    alignas(16) static char scratch[256];
    // The call returns the offset of the scratch it replaces, which lets a caller see how much of
    // it was used.
    EXPECT_EQ(ggml_v2_set_scratch(ctx, {0, sizeof(scratch), scratch}), 0u) << "none was active";

    ggml_v2_tensor* a = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 5);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->data, scratch);
    EXPECT_EQ(ggml_v2_used_mem(ctx), 32u + sizeof(ggml_v2_tensor)) << "the record alone";
    ggml_v2_tensor* b = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 1);
    // This tensor takes 16 padded bytes, moving the offset to 48, where the tensor made after the
    // save and load must continue.
    EXPECT_EQ(b->data, scratch + 32) << "20 bytes padded to 32";

    // set aside: the arena takes the data; brought back: the offset goes on
    ggml_v2_scratch_save(ctx);
    ggml_v2_tensor* c = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 1);
    // While the scratch is set aside, the data goes behind the record in the arena as usual.
    EXPECT_EQ(c->data, reinterpret_cast<char*>(c + 1));
    ggml_v2_scratch_load(ctx);
    ggml_v2_tensor* d = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 1);
    EXPECT_EQ(d->data, scratch + 48);

    // Three tensors in the scratch: 32 + 16 + 16 bytes. The one made in between took none of it.
    EXPECT_EQ(ggml_v2_set_scratch(ctx, {0, 0, nullptr}), 64u) << "the previous offset";
    ggml_v2_tensor* e = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 1);
    EXPECT_EQ(e->data, reinterpret_cast<char*>(e + 1)) << "a scratch without data is off";
}

TEST(V2Context, FullScratchAndArenaAreReported) {
    alignas(16) static char scratch[64];
    {
        Context ctx(4096);
        // Starting at offset 16 leaves 48 of the 64 bytes.
        ggml_v2_set_scratch(ctx, {16, sizeof(scratch), scratch});
        const size_t used = ggml_v2_used_mem(ctx);
        testing::internal::CaptureStdout();
        EXPECT_EQ(ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 13), nullptr) << "52 -> 64 bytes";
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "ggml_v2_new_tensor_impl: not enough space in the scratch memory\n");
        // A tensor refused by the scratch must not leave a record behind in the arena either.
        EXPECT_EQ(ggml_v2_used_mem(ctx), used);
        // Twelve floats are 48 bytes, and 16 + 48 = 64 fills the scratch exactly; the limit itself
        // is allowed.
        ggml_v2_tensor* t = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 12);
        ASSERT_NE(t, nullptr) << "a smaller one still fits";
        EXPECT_EQ(t->data, scratch + 16) << "the refused one moved nothing";
        EXPECT_EQ(ggml_v2_set_scratch(ctx, {0, 0, nullptr}), 64u);
    }
    {
        // the scratch has room, the arena not even for the record
        Context ctx(240);
        // The data would go to the scratch, so the arena needs only header and record, 256 bytes,
        // and has 240.
        ggml_v2_set_scratch(ctx, {0, sizeof(scratch), scratch});
        testing::internal::CaptureStdout();
        EXPECT_EQ(ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 4), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "ggml_v2_new_tensor_impl: not enough space in the context's memory pool "
                  "(needed 256, available 240)\n");
        // The arena check comes before the scratch offset moves, or the failed tensor would have
        // cost 16 bytes of scratch.
        EXPECT_EQ(ggml_v2_set_scratch(ctx, {0, 0, nullptr}), 0u) << "the offset did not move";
    }
    {
        Context ctx(512);
        ASSERT_NE(ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 1), nullptr);
        testing::internal::CaptureStdout();
        EXPECT_EQ(ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 1), nullptr);
        // The first object ends at 272 and the second needs another 272, giving 544. The number
        // reported is the arena size that would be enough, not the missing amount.
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "ggml_v2_new_tensor_impl: not enough space in the context's memory pool "
                  "(needed 544, available 512)\n")
            << "the end of the new object, header included";
        EXPECT_EQ(ggml_v2_used_mem(ctx), 272u);
    }
}

TEST(V2Context, ViewTensorSharesDataAndStrides) {
    Context ctx(4096);
    ggml_v2_tensor* a = f32(ctx, {4, 3});
    ggml_v2_tensor* t = ggml_v2_transpose(ctx, a);
    // The source is a transpose on purpose: its strides are out of order, so strides worked out
    // again from the extents would differ from the copied ones.
    ggml_v2_tensor* v = ggml_v2_view_tensor(ctx, t);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->data, a->data);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(v->nb[i], t->nb[i]);
    EXPECT_EQ(v->ne[0], 3);
    // The view is not recorded as an operation, so a graph does not reach the source through it.
    EXPECT_EQ(v->op, GGML_V2_OP_NONE);
    const size_t object = GGML_V2_OBJECT_SIZE + sizeof(ggml_v2_tensor);
    // Three objects of 256 bytes, and only the first has data: 3 * 256 + 48 = 816.
    EXPECT_EQ(ggml_v2_used_mem(ctx), object + 48u + 2 * object) << "views take no data";
}

TEST(V2Context, PrintObjects) {
    // A caller's arena has a known address, so the next pointer in the output can be predicted.
    alignas(16) static char arena[1024];
    Context ctx(sizeof(arena), arena);
    ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 3);
    ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I8, 1);
    char expected[512];
    // Both sizes are 224 + 16, since a single I8 byte is padded to 16 as well. The second header
    // starts at 272, so its record is at 304. The form (nil) is how glibc prints a null pointer.
    snprintf(expected, sizeof(expected),
             "ggml_v2_print_objects: objects in context %p:\n"
             " - ggml_v2_object: offset = 32, size = 240, next = %p\n"
             " - ggml_v2_object: offset = 304, size = 240, next = (nil)\n"
             "ggml_v2_print_objects: --- end ---\n",
             (void*)ctx.get(), (void*)(arena + 272));
    testing::internal::CaptureStdout();
    ggml_v2_print_objects(ctx);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
}

// Extents and types come from model files through the loaders: a value no
// tensor can have stops here instead of sizing a buffer wrongly.
TEST(V2ContextDeath, CreationChecks) {
    // The overflow rows each break a different limit, so dropping one of the bounds lets one of
    // them through.
    const DeathCase cases[] = {
        {"a type past the table",
         [](ggml_v2_context* ctx) { ggml_v2_new_tensor_1d(ctx, (ggml_v2_type)14, 4); },
         "(unsigned)type < GGML_V2_TYPE_COUNT"},
        {"five dimensions",
         [](ggml_v2_context* ctx) {
             const int64_t ne[5] = {1, 1, 1, 1, 1};
             ggml_v2_new_tensor(ctx, GGML_V2_TYPE_F32, 5, ne);
         },
         "n_dims >= 1 && n_dims <= GGML_V2_MAX_DIMS"},
        {"a negative extent",
         [](ggml_v2_context* ctx) {
             // The product would be negative and turn into a huge size once unsigned.
             f32(ctx, {4, -1});
         },
         "extents_fit"},
        {"a byte size past 64 bits",
         [](ggml_v2_context* ctx) {
             // 2^62 elements of 4 bytes are exactly 2^64 bytes, which would wrap to 0 and pass for
             // an empty tensor.
             f32(ctx, {int64_t(1) << 40, int64_t(1) << 22});
         },
         "extents_fit"},
        {"an element count past 63 bits",
         [](ggml_v2_context* ctx) {
             // The count reaches 2^63, one more than int64_t can hold.
             tensor(ctx, GGML_V2_TYPE_Q4_2, {int64_t(1) << 62, 2});
         },
         "extents_fit"},
        {"elements times block bytes past 64 bits, as ggml_v2_nbytes multiplies them",
         [](ggml_v2_context* ctx) { tensor(ctx, GGML_V2_TYPE_Q4_2, {int64_t(1) << 61}); },
         "extents_fit"},
    };
    // In the last row both the count, 2^61, and the true size, 2^57 blocks of 10 bytes, fit.
    // Multiplying the count by 10 before dividing by the block length does not, so that
    // intermediate value is bounded too.
    run_death_cases(cases);
}

TEST(V2ContextDeath, MisalignedCallerArena) {
    alignas(16) static char arena[256];
    // The 64 bytes asked for lie well within the array, so the 8-byte shift is the only thing
    // wrong. The check's text contains parentheses, which a regular expression would read as
    // groups, so it goes through assert_regex.
    EXPECT_DEATH(ggml_v2_init({64, arena + 8, false}),
                 assert_regex("((uintptr_t) (ctx->mem_buffer))%GGML_V2_MEM_ALIGN == 0"));
}

} // namespace
