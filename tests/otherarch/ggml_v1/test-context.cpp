// Contexts of tensor library v1: slots, arena and scratch placement with
// their messages, tensor records and strides, sizes, the object listing,
// the timers and the feature flags.
#include "v1-fixture.h"

#include <cstdint>
#include <string>
#include <vector>

using namespace v1_test;

// Huge arenas must fail as allocations do without a sanitizer: with NULL.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
    // AddressSanitizer calls this hook by name at startup, hence the C linkage and the default
    // visibility. Without the option an oversized malloc ends the process, and the test that asks
    // for SIZE_MAX / 2 bytes could not see a null result.
    return "allocator_may_return_null=1";
}

namespace {

// Arena use in these tests is counted per object as a 32-byte header, this record, and the data
// rounded up to 16 bytes, unless the data lives elsewhere.
constexpr size_t kRecord = sizeof(ggml_v1_tensor);

// fn is a plain function pointer, so a lambda passed here cannot capture anything and gets the
// context as its argument. The flush pushes buffered output into the capture before it is read.
std::string captured_stdout(void (*fn)(ggml_v1_context*), ggml_v1_context* ctx) {
    testing::internal::CaptureStdout();
    fn(ctx);
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

TEST(V1Context, TypeTables) {
    struct Case {
        ggml_v1_type type;
        int blck;
        // Bytes of one block, not of one element; sizef is this divided by blck, so 20 / 32 =
        // 0.625 for Q4_0.
        size_t size;
        float sizef;
    };
    const Case cases[] = {
        {GGML_V1_TYPE_Q4_0, 32, 20, 0.625f}, // one float scale and 16 code bytes per 32
        {GGML_V1_TYPE_Q4_1, 32, 24, 0.75f},  // scale and minimum
        {GGML_V1_TYPE_I8, 1, 1, 1.0f},
        {GGML_V1_TYPE_I16, 1, 2, 2.0f},
        {GGML_V1_TYPE_I32, 1, 4, 4.0f},
        {GGML_V1_TYPE_F16, 1, 2, 2.0f},
        {GGML_V1_TYPE_F32, 1, 4, 4.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(ggml_v1_blck_size(c.type), c.blck);
        EXPECT_EQ(ggml_v1_type_size(c.type), c.size);
        EXPECT_EQ(ggml_v1_type_sizef(c.type), c.sizef);
        // The exported arrays are indexed by the enum value and must agree with the functions. The
        // fixed values below catch a reordering of the enum.
        EXPECT_EQ(GGML_V1_TYPE_SIZE[c.type], c.size);
        EXPECT_EQ(GGML_V1_BLCK_SIZE[c.type], c.blck);
    }
    EXPECT_EQ(GGML_V1_TYPE_Q4_0, 0);
    EXPECT_EQ(GGML_V1_TYPE_F32, 6);
    // The arena offsets expected throughout these tests include one such header per object.
    EXPECT_EQ(sizeof(ggml_v1_object), (size_t)GGML_V1_OBJECT_SIZE);
}

TEST(V1ContextDeathTest, TypeOutOfRange) {
    // COUNT is the first value past the valid types. The cast to unsigned in the assertion turns a
    // negative type into a large number, so one comparison covers both ends.
    EXPECT_DEATH(ggml_v1_type_size(GGML_V1_TYPE_COUNT),
                 assert_regex("(unsigned) type < GGML_V1_TYPE_COUNT"));
    Context ctx(4096);
    EXPECT_DEATH(ggml_v1_new_tensor_1d(ctx, (ggml_v1_type)9, 4),
                 assert_regex("(unsigned) type < GGML_V1_TYPE_COUNT"));
    // All extents are valid, so the number of dimensions alone is what fails.
    const int32_t ne[5] = {1, 1, 1, 1, 1};
    EXPECT_DEATH(ggml_v1_new_tensor(ctx, GGML_V1_TYPE_F32, 5, ne),
                 assert_regex("n_dims >= 1 && n_dims <= GGML_V1_MAX_DIMS"));
}

TEST(V1Context, UsedMemoryAndPlacement) {
    Context ctx(4096);
    ASSERT_NE(ctx.get(), nullptr);
    EXPECT_EQ(ggml_v1_used_mem(ctx), 0u);

    ggml_v1_tensor* t = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, 10);
    ASSERT_NE(t, nullptr);
    // 10 floats take 40 bytes, and rounding to 48 keeps the next header on a 16-byte boundary.
    EXPECT_EQ(ggml_v1_used_mem(ctx), 32 + kRecord + 48) << "40 data bytes rounded up to 16";
    char* arena = (char*)ctx.get()->mem_buffer;
    EXPECT_EQ((char*)t, arena + 32) << "the record right behind the first header";
    EXPECT_EQ((char*)t->data, arena + 32 + kRecord) << "the data right behind the record";
    EXPECT_EQ(t->op, GGML_V1_OP_NONE);
    EXPECT_EQ(t->grad, nullptr);
    EXPECT_EQ(t->n_dims, 1);
    EXPECT_EQ(t->ne[1], 1);
    EXPECT_EQ(t->ne[3], 1);

    ggml_v1_tensor* u = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_I8, 3);
    // The 3 bytes of u do not matter here: its place follows from the padded end of t plus one
    // header.
    EXPECT_EQ((char*)u, arena + 32 + kRecord + 48 + 32) << "the next header at the end of the last";
    EXPECT_EQ(ctx.get()->n_objects, 2);
    // With two objects the list is a single link from the first to the last.
    EXPECT_EQ(ctx.get()->objects_begin->next, ctx.get()->objects_end);
}

TEST(V1Context, StridesAndSizes) {
    struct Case {
        ggml_v1_type type;
        std::vector<int32_t> ne;
        size_t nb[4];
        size_t nbytes;
        const char* what;
    };
    // Strides grow by whole blocks: 33 elements of Q4_0 give 33 / 32 = 1 block, so nb[1] stays 20.
    // The byte count multiplies first instead: 66 elements x 20 / 32 = 41.25, cut to 41.
    const Case cases[] = {
        {GGML_V1_TYPE_F32, {5}, {4, 20, 20, 20}, 20, "plain"},
        {GGML_V1_TYPE_F16, {3, 2, 4}, {2, 6, 12, 48}, 48, "three dimensions"},
        {GGML_V1_TYPE_Q4_0, {64, 3}, {20, 40, 120, 120}, 120, "nb[0] is one 32-element block"},
        {GGML_V1_TYPE_Q4_0, {33, 2}, {20, 20, 40, 40}, 41,
         "a partial block is dropped from the row; nbytes counts elements"},
        {GGML_V1_TYPE_Q4_1, {32, 1, 1, 2}, {24, 24, 24, 24}, 48, "four dimensions"},
        {GGML_V1_TYPE_I16, {2, 2, 2, 2}, {2, 4, 8, 16}, 32, "all extents"},
    };
    Context ctx(1 << 16);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ggml_v1_tensor* t = ggml_v1_new_tensor(ctx, c.type, (int)c.ne.size(), c.ne.data());
        ASSERT_NE(t, nullptr);
        // Dimensions beyond those given have extent 1, so their strides repeat the size of the
        // whole tensor.
        for (int i = 0; i < 4; ++i) EXPECT_EQ(t->nb[i], c.nb[i]) << "dimension " << i;
        EXPECT_EQ(ggml_v1_nbytes(t), c.nbytes);
        EXPECT_EQ(ggml_v1_element_size(t), ggml_v1_type_size(c.type));
        EXPECT_TRUE(ggml_v1_is_contiguous(t));
    }

    // a Q4_0 row of 33 elements takes one block: 20 bytes, no more
    const size_t before = ggml_v1_used_mem(ctx);
    // The arena is charged by rows: 4 x 20 = 80 bytes, already a multiple of 16. Counting elements
    // as ggml_v1_nbytes does would give 132 x 20 / 32 = 82.
    ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_Q4_0, 33, 4);
    EXPECT_EQ(ggml_v1_used_mem(ctx) - before, 32 + kRecord + 80);
}

TEST(V1Context, ElementCountsAreThirtyTwoBit) {
    Context ctx(4096);
    char bytes[4];
    const int32_t ne[2] = {65536, 65537};
    // Passing a data pointer keeps the arena cost to the record, so such extents fit into 4096
    // bytes. The 4 bytes behind the pointer are far too few and must not be accessed through t.
    ggml_v1_tensor* t = ggml_v1_new_tensor_impl(ctx, GGML_V1_TYPE_F32, 2, ne, bytes);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(ggml_v1_nelements(t), 65536) << "2^32 + 65536 wraps to 65536";
    // The row count multiplies only the extents after the first, so 65537 does not overflow. The
    // byte count starts from the wrapped element count and is 262144.
    EXPECT_EQ(ggml_v1_nrows(t), 65537);
    EXPECT_EQ(ggml_v1_nbytes(t), 4u * 65536);
}

TEST(V1Context, SixtyFourSlotsAndReuse) {
    std::vector<ggml_v1_context*> ctxs;
    for (int i = 0; i < GGML_V1_MAX_CONTEXTS; ++i) {
        // The contexts hold no tensors, so 64 bytes each are enough: the test is about slots, not
        // memory.
        ggml_v1_context* ctx = ggml_v1_init({64, nullptr});
        ASSERT_NE(ctx, nullptr) << "slot " << i;
        ctxs.push_back(ctx);
    }
    EXPECT_EQ(ggml_v1_init({64, nullptr}), nullptr) << "the 65th";

    // All the other slots are taken, so the next init can only return this one.
    ggml_v1_free(ctxs[10]);
    ggml_v1_context* again = ggml_v1_init({64, nullptr});
    EXPECT_EQ(again, ctxs[10]) << "the freed slot is taken again";

    int not_a_context = 0;
    ggml_v1_free(reinterpret_cast<ggml_v1_context*>(&not_a_context)); // matches no slot
    ggml_v1_free(nullptr);
    // A null result proves that all 64 slots are still in use after the two calls above.
    EXPECT_EQ(ggml_v1_init({64, nullptr}), nullptr) << "neither freed a slot";

    // The entry at index 10 is valid again because the slot was reused at the same address. Slots
    // are shared by the whole process, so one left taken here would be lacking in later tests.
    for (ggml_v1_context* ctx : ctxs) ggml_v1_free(ctx);
}

// Without the check the slot kept a missing arena and the first tensor was
// written through it.
TEST(V1Context, FailedArenaLeavesTheSlotFree) {
    // This failure is reported on stderr, while a full arena or scratch is reported on stdout, so
    // the two need different captures.
    testing::internal::CaptureStderr();
    ggml_v1_context* huge = ggml_v1_init({SIZE_MAX / 2, nullptr});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(huge, nullptr);
    EXPECT_NE(err.find("ggml_v1_init: cannot allocate a memory pool of"), std::string::npos) << err;

    std::vector<ggml_v1_context*> ctxs;
    // Filling all 64 slots shows that the failed init did not hold on to one.
    for (int i = 0; i < GGML_V1_MAX_CONTEXTS; ++i) {
        ctxs.push_back(ggml_v1_init({64, nullptr}));
        EXPECT_NE(ctxs.back(), nullptr) << "slot " << i << " is still free";
    }
    for (ggml_v1_context* ctx : ctxs) ggml_v1_free(ctx);
}

// Freeing twice released the arena twice (a double free under ASan).
TEST(V1Context, FreeingTwiceReleasesOnce) {
    ggml_v1_context* ctx = ggml_v1_init({1024, nullptr});
    ASSERT_NE(ctx, nullptr);
    ggml_v1_free(ctx);
    // The second call must find the slot unused and do nothing.
    ggml_v1_free(ctx);
    ggml_v1_context* again = ggml_v1_init({1024, nullptr});
    EXPECT_EQ(again, ctx);
    // The reused slot needs a working arena of its own, not the pointer released before.
    EXPECT_NE(ggml_v1_new_tensor_1d(again, GGML_V1_TYPE_F32, 4), nullptr);
    ggml_v1_free(again);
}

TEST(V1Context, CallerArenaIsKept) {
    // The alignment matters because offsets in the arena are rounded relative to its start, so a
    // misaligned buffer would misalign every record. Static storage makes the buffer outlive the
    // context.
    alignas(16) static char buffer[1024];
    {
        Context ctx(sizeof(buffer), buffer);
        ASSERT_NE(ctx.get(), nullptr);
        EXPECT_EQ(ctx.get()->mem_buffer, (void*)buffer);
        EXPECT_FALSE(ctx.get()->mem_buffer_owned);
        ggml_v1_tensor* t = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, 1);
        EXPECT_EQ((char*)t, buffer + 32);
    } // freeing leaves the static buffer alone
    // No buffer is passed, so the context allocates one and has to release it. 16 bytes could not
    // hold a tensor, but creating the context needs none.
    Context owned(16);
    EXPECT_TRUE(owned.get()->mem_buffer_owned);
    EXPECT_EQ(owned.get()->mem_size, 16u) << "the size as given, not rounded";
}

TEST(V1Context, ArenaFullIsReportedAndChangesNothing) {
    // Three floats are 12 bytes, padded to 16. The padding counts, which is why one byte less
    // fails although the floats themselves would still fit.
    const size_t fits = 32 + kRecord + 16;
    struct Case {
        size_t mem_size;
        bool created;
        const char* what;
    };
    const Case cases[] = {
        {fits, true, "exactly the header, the record and 16 data bytes"},
        {fits - 1, false, "one byte short"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Context ctx(c.mem_size);
        testing::internal::CaptureStdout();
        ggml_v1_tensor* t = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, 3);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(t != nullptr, c.created);
        if (c.created) {
            EXPECT_EQ(out, "");
            EXPECT_EQ(ggml_v1_used_mem(ctx), fits);
        } else {
            // The message gives the end offset the arena would need, header and padding included,
            // against the size passed to init.
            EXPECT_EQ(out, "ggml_v1_new_tensor_impl: not enough space in the context's memory "
                           "pool (needed " + std::to_string(fits) + ", available " +
                               std::to_string(c.mem_size) + ")\n");
            // The check has to come before the object is linked in, so that a caller can go on
            // using the context after a null result.
            EXPECT_EQ(ggml_v1_used_mem(ctx), 0u);
            EXPECT_EQ(ctx.get()->n_objects, 0);
        }
    }
}

// Extents whose byte count does not fit a size_t: the saturated count fails
// the arena check instead of wrapping to a small allocation.
TEST(V1Context, AbsurdExtentsFailTheArenaCheck) {
    Context ctx(1 << 16);
    struct Case {
        std::vector<int32_t> ne;
        const char* what;
    };
    // 18446744073709551615 is 2^64 - 1, the saturated count. INT32_MAX cubed is about 2^93. In the
    // last case the zero extent would make the product 0 and the tensor appear to fit, so a
    // negative extent has to win over an empty one.
    const Case cases[] = {
        {{INT32_MAX, INT32_MAX, INT32_MAX}, "the product passes 2^64"},
        {{-32, 4}, "a negative row length"},
        {{8, -1}, "a negative extent"},
        {{-32, 0}, "a negative extent beside an empty one"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStdout();
        ggml_v1_tensor* t = ggml_v1_new_tensor(ctx, GGML_V1_TYPE_F32, (int)c.ne.size(), c.ne.data());
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(t, nullptr);
        EXPECT_NE(out.find("(needed 18446744073709551615, available 65536)"), std::string::npos) << out;
        // Nothing is left behind by a failure, which is what lets all the cases share one context.
        EXPECT_EQ(ggml_v1_used_mem(ctx), 0u);
    }
}

TEST(V1Context, ScratchPlacement) {
    Context ctx(1 << 14);
    std::vector<char> scratch_bytes(256);
    // The first member is the offset to start from, then come the size and the buffer. The call
    // returns the offset reached in the scratch it replaces.
    EXPECT_EQ(ggml_v1_set_scratch(ctx, {0, scratch_bytes.size(), scratch_bytes.data()}), 0u)
        << "no scratch was active";

    // The 40 data bytes go to the scratch and are rounded to 48 there too, so only header and
    // record are charged to the arena.
    ggml_v1_tensor* a = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, 10);
    EXPECT_EQ(a->data, (void*)scratch_bytes.data());
    EXPECT_EQ(ggml_v1_used_mem(ctx), 32 + kRecord) << "only the record in the arena";
    EXPECT_EQ(ctx.get()->scratch.offs, 48u);

    // scalars always go to the arena and leave the scratch as it was
    ggml_v1_tensor* s = ggml_v1_new_f32(ctx, 1.5f);
    ggml_v1_tensor* i = ggml_v1_new_i32(ctx, -7);
    EXPECT_EQ((char*)s->data, (char*)s + kRecord);
    EXPECT_EQ((char*)i->data, (char*)i + kRecord);
    EXPECT_EQ(ggml_v1_get_f32_1d(s, 0), 1.5f);
    EXPECT_EQ(ggml_v1_get_i32_1d(i, 0), -7);
    EXPECT_EQ(ctx.get()->scratch.offs, 48u);
    EXPECT_EQ(ctx.get()->scratch.data, (void*)scratch_bytes.data()) << "still active";

    // a tensor over caller data goes to the arena without touching the scratch
    float own[4];
    const int32_t ne4 = 4;
    ggml_v1_tensor* v = ggml_v1_new_tensor_impl(ctx, GGML_V1_TYPE_F32, 1, &ne4, own);
    EXPECT_EQ(v->data, (void*)own);
    EXPECT_EQ(ctx.get()->scratch.offs, 48u);

    // The next data starts at the padded offset 48, and 5 bytes round up to 16, so the offset ends
    // at 64.
    ggml_v1_tensor* b = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_I8, 5);
    EXPECT_EQ(b->data, (void*)(scratch_bytes.data() + 48));
    // A null buffer switches the scratch off. The returned 64 is how a caller learns how much was
    // used.
    EXPECT_EQ(ggml_v1_set_scratch(ctx, {0, 0, nullptr}), 64u) << "the offset reached";

    ggml_v1_tensor* c = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, 2);
    EXPECT_EQ((char*)c->data, (char*)c + kRecord) << "scratch switched off";
    EXPECT_EQ(ggml_v1_set_scratch(ctx, {0, 0, nullptr}), 0u) << "none was active";
}

TEST(V1Context, ScratchFullIsReportedAndChangesNothing) {
    Context ctx(1 << 14);
    std::vector<char> scratch_bytes(64);
    // Starting at 16 of 64 bytes leaves 48, so 13 floats, 52 bytes padded to 64, fail while 12
    // floats fit exactly.
    ggml_v1_set_scratch(ctx, {16, scratch_bytes.size(), scratch_bytes.data()});
    const size_t used = ggml_v1_used_mem(ctx);

    testing::internal::CaptureStdout();
    ggml_v1_tensor* t = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, 13); // 64 bytes after 16
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(out, "ggml_v1_new_tensor_impl: not enough space in the scratch memory\n");
    // An offset advanced before the check would make the 12 floats below fail as well.
    EXPECT_EQ(ctx.get()->scratch.offs, 16u);
    EXPECT_EQ(ggml_v1_used_mem(ctx), used);

    EXPECT_NE(ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, 12), nullptr) << "48 bytes fit";
    EXPECT_EQ(ctx.get()->scratch.offs, 64u);
}

// The record does not fit the arena while the data would fit the scratch:
// the scratch must not move either.
TEST(V1Context, ArenaFullWithScratchMovesNothing) {
    // One byte too small for header and record, while the 16 data bytes would fit the 64-byte
    // scratch. Both limits have to be checked before either offset moves.
    Context ctx(32 + kRecord - 1);
    std::vector<char> scratch_bytes(64);
    ggml_v1_set_scratch(ctx, {0, scratch_bytes.size(), scratch_bytes.data()});
    testing::internal::CaptureStdout();
    EXPECT_EQ(ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, 4), nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("not enough space in the context's memory pool"), std::string::npos);
    EXPECT_EQ(ctx.get()->scratch.offs, 0u);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ggml_v1_new_i32(ctx, 1), nullptr) << "a scalar that does not fit gives NULL";
    testing::internal::GetCapturedStdout();
    // The failing scalar had set the scratch aside, so the way out with NULL must restore it too.
    // Otherwise later tensors would silently go to the arena.
    EXPECT_EQ(ctx.get()->scratch.data, (void*)scratch_bytes.data()) << "the scratch is back";
}

TEST(V1Context, DupAndViewTensors) {
    Context ctx(1 << 14);
    ggml_v1_tensor* a = ggml_v1_new_tensor_3d(ctx, GGML_V1_TYPE_F16, 4, 3, 2);
    // The transposed tensor has extents 3, 4, 2 and strides 8, 2, 24 over the data of a.
    ggml_v1_tensor* t = ggml_v1_transpose(ctx, a);

    // Type and extents are copied but neither data nor strides: nb[1] becomes 3 x 2 = 6 where t
    // has 2.
    ggml_v1_tensor* d = ggml_v1_dup_tensor(ctx, t);
    EXPECT_NE(d->data, a->data);
    EXPECT_EQ(d->n_dims, 3);
    EXPECT_EQ(d->ne[0], 3);
    EXPECT_EQ(d->nb[1], 6u) << "strides of a new tensor";

    // The data is shared but the strides are those of a contiguous tensor, so element positions
    // differ from those of t: the view covers the same bytes in another order.
    ggml_v1_tensor* v = ggml_v1_view_tensor(ctx, t);
    EXPECT_EQ(v->data, a->data);
    EXPECT_EQ(v->ne[1], 4);
    EXPECT_EQ(v->nb[0], 2u) << "recomputed, not the transposed ones";
    EXPECT_EQ(v->nb[1], 6u);
    // Four objects exist, a, t, d and v, but only a and d own data: 24 halves, 48 bytes each.
    EXPECT_EQ(ggml_v1_used_mem(ctx), 4 * (32 + kRecord) + 2 * 48) << "a view has no data of its own";
}

TEST(V1Context, ObjectListing) {
    Context ctx(4096);
    ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, 10);
    ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_I8, 1);
    const ggml_v1_object* first = ctx.get()->objects_begin;
    char expected[512];
    // An offset points at the record behind its header, and a size covers the record and padded
    // data without the header. The one I8 element therefore counts as 16. The text (nil) is how
    // glibc prints a null pointer.
    snprintf(expected, sizeof(expected),
             "ggml_v1_print_objects: objects in context %p:\n"
             " - ggml_v1_object: offset = 32, size = %zu, next = %p\n"
             " - ggml_v1_object: offset = %zu, size = %zu, next = (nil)\n"
             "ggml_v1_print_objects: --- end ---\n",
             (void*)ctx.get(), kRecord + 48, (void*)first->next, 32 + kRecord + 48 + 32, kRecord + 16);
    EXPECT_EQ(captured_stdout([](ggml_v1_context* c) { ggml_v1_print_objects(c); }, ctx), expected);
}

TEST(V1Context, TimersAndFeatureFlags) {
    // Comes before the clock is read, since the timers may depend on it. Two readings can fall
    // into the same tick, so the tests accept equal values.
    ggml_v1_time_init();
    const int64_t us0 = ggml_v1_time_us();
    const int64_t ms0 = ggml_v1_time_ms();
    EXPECT_GE(ggml_v1_time_us(), us0);
    EXPECT_GE(ggml_v1_time_ms(), ms0);
    EXPECT_EQ(ggml_v1_cycles_per_ms(), 1000);
    EXPECT_GE(ggml_v1_cycles(), 0);

    const int avx2 = ggml_cpu_has_avx2(); // the build's choice, as the current library reports it
    // The flags describe how each library was compiled, so the comparison holds only if both are
    // built with the same instruction set options.
    EXPECT_EQ(ggml_v1_cpu_has_avx2(), avx2);
    EXPECT_EQ(ggml_v1_cpu_has_avx(), ggml_cpu_has_avx());
    EXPECT_EQ(ggml_v1_cpu_has_fma(), ggml_cpu_has_fma());
    EXPECT_EQ(ggml_v1_cpu_has_f16c(), ggml_cpu_has_f16c());
    EXPECT_EQ(ggml_v1_cpu_has_sse3(), ggml_cpu_has_sse3());
    const int none[] = {ggml_v1_cpu_has_avx512(), ggml_v1_cpu_has_neon(), ggml_v1_cpu_has_arm_fma(),
                        ggml_v1_cpu_has_fp16_va(), ggml_v1_cpu_has_wasm_simd(),
                        ggml_v1_cpu_has_blas(), ggml_v1_cpu_has_vsx()};
    // These are expected to be 0 outright and are not compared with the current library, so a
    // build that turns one of them on in v1 fails here.
    for (int flag : none) EXPECT_EQ(flag, 0);
}

} // namespace
