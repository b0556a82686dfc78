// The backend and buffer interface: buffer records and their optional slots,
// the CPU backend's buffers, bounded transfers, copies between backends by
// each of their three routes, and graph computation with a growing work
// buffer and with plans.
#include "backend-fixture.h"

#include <cstdint>
#include <string>

namespace {

using namespace backend_test;
using hostlm_test::assert_regex;

// ---------------------------------------------------------------------------
// The CPU backend record

TEST(BackendCpu, NameAlignmentAndDefaults) {
    Backend cpu(ggml_backend_cpu_init());
    ASSERT_NE(cpu, nullptr);
    EXPECT_STREQ(ggml_backend_name(cpu.get()), "CPU");
    EXPECT_EQ(ggml_backend_get_alignment(cpu.get()), 64u);
    EXPECT_TRUE(ggml_backend_is_cpu(cpu.get()));
    // The thread count and work buffer are read straight from the backend's state. The work buffer
    // starts as null with size 0 because the first graph that needs one creates it.
    EXPECT_EQ(cpu_state(cpu.get())->n_threads, 4);
    EXPECT_EQ(cpu_state(cpu.get())->work_data, nullptr);
    EXPECT_EQ(cpu_state(cpu.get())->work_size, 0u);

    ggml_backend_cpu_set_n_threads(cpu.get(), 7);
    EXPECT_EQ(cpu_state(cpu.get())->n_threads, 7);

    // This node is only asked about, not computed, so the tensors need a shape and an operation
    // but no data.
    hostlm_test::Context ctx(kPoolSize, nullptr, true);
    ggml_tensor* node = ggml_sqr(ctx, ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4));
    EXPECT_TRUE(ggml_backend_supports_op(cpu.get(), node));
    ggml_backend_synchronize(cpu.get()); // nothing is ever queued
}

// Stands in for the CPU's get_name slot, so the copied record differs from the CPU table in the
// slots that were changed and not in its state.
const char* other_name(ggml_backend_t) { return "OTHER"; }

// A backend of another kind: the CPU table with its own name and no
// supports_op.
TEST(BackendCpu, OtherBackendsAreNotCpu) {
    Backend cpu(ggml_backend_cpu_init());
    // A plain struct copy: it still points to the state that cpu owns. It is therefore used only
    // while cpu lives, and it is not freed itself.
    ggml_backend other = *cpu;
    other.iface.get_name    = other_name;
    other.iface.supports_op = nullptr;
    EXPECT_FALSE(ggml_backend_is_cpu(&other));
    EXPECT_STREQ(ggml_backend_name(&other), "OTHER");

    hostlm_test::Context ctx(kPoolSize, nullptr, true);
    ggml_tensor* node = ggml_sqr(ctx, ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4));
    EXPECT_FALSE(ggml_backend_supports_op(&other, node)) << "an empty slot promises nothing";

    // The thread count is written into CPU-specific state, so the call asserts the kind of backend
    // first. EXPECT_DEATH runs the call in a child process, so the abort does not end the test
    // run.
    EXPECT_DEATH(ggml_backend_cpu_set_n_threads(&other, 2),
                 assert_regex("ggml_backend_is_cpu(backend_cpu)"));
}

// ---------------------------------------------------------------------------
// Buffers

TEST(BackendBuffer, CpuBufferHasSlackForAlignment) {
    Backend cpu(ggml_backend_cpu_init());
    Buffer buffer(ggml_backend_alloc_buffer(cpu.get(), 1000));
    ASSERT_NE(buffer, nullptr);
    // The reported size includes the slack: 1000 requested bytes plus 64 gives 1064. Code that
    // compares this size with its own request must allow for the difference.
    EXPECT_EQ(ggml_backend_buffer_get_size(buffer.get()), 1064u);
    EXPECT_NE(ggml_backend_buffer_get_base(buffer.get()), nullptr);
    EXPECT_EQ(ggml_backend_buffer_get_alignment(buffer.get()), 64u);
    EXPECT_EQ(buffer->backend, cpu.get());

    hostlm_test::Context ctx(kPoolSize, nullptr, true);
    ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 10, 3);
    // Without a size slot of its own, the buffer falls back to the tensor's byte count, here 10 *
    // 3 * 2 = 60 bytes with no padding added.
    EXPECT_EQ(ggml_backend_buffer_get_alloc_size(buffer.get(), t), ggml_nbytes(t));
    // the empty tensor slots do nothing
    ggml_backend_buffer_init_tensor(buffer.get(), t);
    ggml_backend_buffer_free_tensor(buffer.get(), t);

    // the whole size is usable: the buffer's memory is written end to end
    std::memset(ggml_backend_buffer_get_base(buffer.get()), 0x5a, 1064);
}

// SIZE_MAX - 10 plus the 64 bytes of slack would wrap to 53, a size that malloc could easily
// satisfy. The caller must get a null pointer instead of a tiny buffer that claims to be huge.
TEST(BackendBuffer, ImpossibleSizeIsReported) {
    Backend cpu(ggml_backend_cpu_init());
    EXPECT_EQ(ggml_backend_alloc_buffer(cpu.get(), SIZE_MAX - 10), nullptr)
        << "size + 64 would wrap";
}

// Freeing a buffer over caller memory leaves the memory alone (a stack array
// here: freeing it would abort).
TEST(BackendBuffer, BufferFromPointerKeepsCallerMemory) {
    // The array is larger than the 200 bytes handed over below, so a size taken from anything but
    // the argument would show up.
    alignas(64) uint8_t memory[256];
    Backend cpu(ggml_backend_cpu_init());
    const struct {
        ggml_backend_t backend;
        const char* what;
    } cases[] = {
        {nullptr, "no backend, as the allocator over caller memory makes it"},
        {cpu.get(), "with a backend, so the buffer has an alignment"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ggml_backend_buffer_t buffer = ggml_backend_cpu_buffer_from_ptr(c.backend, memory, 200);
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(ggml_backend_buffer_get_base(buffer), memory);
        EXPECT_EQ(ggml_backend_buffer_get_size(buffer), 200u) << "no slack over caller memory";
        EXPECT_EQ(buffer->backend, c.backend);
        // Freeing has to work for both cases, so it may not depend on the buffer having a backend.
        ggml_backend_buffer_free(buffer);
    }
    // Writing after both frees checks that the array still belongs to this function.
    memory[0] = 1; // still ours
}

// A buffer kind that pads every tensor and counts its slot calls.
struct SlotCounts {
    int free_buffer = 0, init_tensor = 0, free_tensor = 0;
};
// The slot functions below ignore their buffer argument and count here, so a test has to reset
// this before it makes a buffer.
SlotCounts g_slots;
// Its size must match the 4096 bytes the test passes for the buffer, because the allocator hands
// out addresses in this array up to that limit.
alignas(64) uint8_t g_padded_memory[4096];

void* padded_base(ggml_backend_buffer_t) { return g_padded_memory; }
// The extra 100 bytes are deliberately no multiple of 64, so the buffer's padding and the
// allocator's rounding can be told apart in the expected offsets.
size_t padded_size(ggml_backend_buffer_t, ggml_tensor* t) { return ggml_nbytes(t) + 100; }
void padded_init(ggml_backend_buffer_t, ggml_tensor*) { g_slots.init_tensor++; }
void padded_free_tensor(ggml_backend_buffer_t, ggml_tensor*) { g_slots.free_tensor++; }
void padded_free(ggml_backend_buffer_t) { g_slots.free_buffer++; }

TEST(BackendBuffer, SlotsAreCalledWhenPresent) {
    g_slots = SlotCounts{};
    Backend cpu(ggml_backend_cpu_init());
    // The initialisers are positional: free, base, allocation size, tensor init, tensor free.
    // Reordering the fields of the interface would silently pair the two tensor slots, which share
    // a signature, with the wrong functions.
    const ggml_backend_buffer_i iface = {padded_free, padded_base, padded_size, padded_init,
                                         padded_free_tensor};
    int context = 0;
    ggml_backend_buffer_t buffer = ggml_backend_buffer_init(cpu.get(), iface, &context, 4096);
    ASSERT_NE(buffer, nullptr);
    // The context pointer is stored as given; the test's slots do not read it, so the address of
    // any local will do.
    EXPECT_EQ(buffer->context, &context);
    EXPECT_EQ(ggml_backend_buffer_get_base(buffer), g_padded_memory);

    hostlm_test::Context ctx(kPoolSize, nullptr, true);
    ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8);
    ggml_tensor* u = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8);
    // Eight floats take 32 bytes, and the slot adds 100, which gives 132. This is the raw answer,
    // before the allocator rounds it.
    EXPECT_EQ(ggml_backend_buffer_get_alloc_size(buffer, t), 132u);

    // the allocator pads what the buffer asks for to the backend's 64 bytes,
    // and tells the buffer about placements and releases
    {
        // The inner scope destroys the allocator before the free count is checked, which is what
        // shows that the buffer outlives it.
        Allocr alloc(ggml_allocr_new_from_buffer(buffer));
        ggml_allocr_alloc(alloc.get(), t);
        ggml_allocr_alloc(alloc.get(), u);
        EXPECT_EQ(t->data, g_padded_memory);
        // The 132 bytes for t are rounded up to the next multiple of 64, which is 192, so u starts
        // there. Two such blocks give the maximum of 384 below.
        EXPECT_EQ((uint8_t*)u->data, g_padded_memory + 192);
        EXPECT_EQ(ggml_allocr_max_size(alloc.get()), 384u);
        EXPECT_EQ(g_slots.init_tensor, 2);
        // Only t is released, so the count is 1 although two tensors were placed.
        ggml_allocr_release_tensor(alloc.get(), t);
        EXPECT_EQ(g_slots.free_tensor, 1);
    }
    EXPECT_EQ(g_slots.free_buffer, 0) << "the allocator does not own this buffer";

    ggml_backend_buffer_free(buffer);
    EXPECT_EQ(g_slots.free_buffer, 1);
}

TEST(BackendBuffer, AlignmentNeedsABackend) {
    alignas(64) uint8_t memory[64];
    ggml_backend_buffer_t buffer = ggml_backend_cpu_buffer_from_ptr(nullptr, memory, 64);
    // A buffer without a backend can be created, but an allocator takes its alignment from the
    // backend and so refuses to start on one.
    EXPECT_DEATH(ggml_allocr_new_from_buffer(buffer), assert_regex("buffer->backend != NULL"));
    // The failed assertion happened in the child process, so the parent still owns the buffer and
    // has to free it.
    ggml_backend_buffer_free(buffer);
}

// All slots and the backend are empty here, yet the message names get_base: a buffer without an
// address to report is rejected at creation, not at first use.
TEST(BackendBuffer, BaseIsRequired) {
    const ggml_backend_buffer_i iface = {nullptr, nullptr, nullptr, nullptr, nullptr};
    EXPECT_DEATH(ggml_backend_buffer_init(nullptr, iface, nullptr, 16),
                 assert_regex("iface.get_base != NULL"));
}

// ---------------------------------------------------------------------------
// Transfers

TEST(BackendTransfer, SetAndGetAtOffsets) {
    CpuPlace place;
    ggml_tensor* t = place.tensor(GGML_TYPE_F32, 16);
    ASSERT_NE(t->data, nullptr);
    EXPECT_EQ(t->buffer, place.buffer.get());
    // A tensor holds no backend of its own; it is found through the tensor's buffer, which is why
    // the buffer is checked first.
    EXPECT_EQ(ggml_get_backend(t), place.backend.get());

    std::vector<float> in(16);
    for (int i = 0; i < 16; ++i) in[i] = 0.5f * i - 3.0f;
    ggml_backend_tensor_set(t, in.data(), 0, 64);
    EXPECT_EQ(read_f32(t), in);

    // a partial write at an offset, up to exactly the end
    const float tail[3] = {100.0f, 200.0f, 300.0f};
    // Offset 52 plus 12 bytes ends exactly at 64, so this replaces elements 13 to 15 and leaves
    // element 12 alone.
    ggml_backend_tensor_set_async(t, tail, 52, sizeof(tail));
    // An asynchronous write may still be pending on a backend that queues work, so the general
    // order is write, synchronize, then read.
    ggml_backend_synchronize(place.backend.get());
    float out[4] = {};
    // Reading from byte 48 returns elements 12 to 15. The first one must still be the old value,
    // 0.5 * 12 - 3 = 3, which shows that the partial write did not start too early.
    ggml_backend_tensor_get(t, out, 48, sizeof(out));
    EXPECT_EQ(out[0], in[12]);
    EXPECT_EQ(out[1], 100.0f);
    EXPECT_EQ(out[3], 300.0f);
    // The result is read without a synchronize because the CPU backend has finished the copy when
    // the call returns. Code meant for other backends cannot rely on that.
    ggml_backend_tensor_get_async(t, out, 0, 4);
    EXPECT_EQ(out[0], in[0]);

    // empty transfers at the very end are in bounds
    ggml_backend_tensor_set(t, in.data(), 64, 0);
    ggml_backend_tensor_get(t, out, 64, 0);
}

TEST(BackendTransfer, OutOfBoundsAndUnallocated) {
    CpuPlace place;
    ggml_tensor* t = place.tensor(GGML_TYPE_F32, 16); // 64 bytes
    std::vector<uint8_t> bytes(128);

    const struct {
        // Both fields are size_t, so a bounds check that simply adds them can wrap. SIZE_MAX - 1
        // plus 4 gives 2, and 8 plus SIZE_MAX - 4 gives 3; both would look as if they fit in 64
        // bytes.
        size_t offset, size;
        const char* what;
    } cases[] = {
        {1, 64, "one byte past the end"},
        {0, 65, "longer than the tensor"},
        {65, 0, "an empty transfer behind the end"},
        {SIZE_MAX - 1, 4, "offset + size wraps around to a small number"},
        {8, SIZE_MAX - 4, "size alone wraps the sum"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_DEATH(ggml_backend_tensor_set(t, bytes.data(), c.offset, c.size),
                     "tensor write out of bounds");
        EXPECT_DEATH(ggml_backend_tensor_get(t, bytes.data(), c.offset, c.size),
                     "tensor read out of bounds");
    }

    // Built directly in the context and not through the place, so it gets no address. The transfer
    // itself is in bounds, which leaves the missing address as the reason to stop.
    ggml_tensor* unplaced = ggml_new_tensor_1d(place.ctx, GGML_TYPE_F32, 4);
    unplaced->buffer = place.buffer.get(); // a backend, but no address yet
    EXPECT_DEATH(ggml_backend_tensor_set(unplaced, bytes.data(), 0, 4), "tensor not allocated");
    EXPECT_DEATH(ggml_backend_tensor_get(unplaced, bytes.data(), 0, 4), "tensor not allocated");

    // This tensor has neither a buffer nor an address, and the message is about the backend, so
    // that check comes before the one for the address.
    ggml_tensor* outside = ggml_new_tensor_1d(place.ctx, GGML_TYPE_F32, 4);
    EXPECT_DEATH(ggml_backend_tensor_set(outside, bytes.data(), 0, 4), "tensor has no backend");
}

// ---------------------------------------------------------------------------
// Copies: the destination's backend pulls, else the source's pushes, else the
// bytes go through host memory.

struct RouteCounts {
    // The order is from, to, get, set, and the expected counts in the table are written in it: {1,
    // 0, 1, 0} means one pull and one download.
    int from = 0, to = 0, get = 0, set = 0;
};
RouteCounts g_route;
// Kept apart from the counting records on purpose: forwarding through b's own table would call the
// counting slot again and never end.
ggml_backend_i g_cpu_iface; // the CPU table the counting slots forward to

// The CPU's pull fetches the bytes with a read from the source tensor, and that read goes through
// the source backend's table. One pull therefore also raises the get count.
void count_from(ggml_backend_t b, ggml_tensor* src, ggml_tensor* dst) {
    g_route.from++;
    g_cpu_iface.cpy_tensor_from(b, src, dst);
}
// The mirror image of the pull: the CPU's push writes to the destination tensor through the
// destination backend's table, so one push also raises the set count.
void count_to(ggml_backend_t b, ggml_tensor* src, ggml_tensor* dst) {
    g_route.to++;
    g_cpu_iface.cpy_tensor_to(b, src, dst);
}
void count_get(ggml_backend_t b, const ggml_tensor* t, void* data, size_t offset, size_t size) {
    g_route.get++;
    g_cpu_iface.get_tensor_async(b, t, data, offset, size);
}
void count_set(ggml_backend_t b, ggml_tensor* t, const void* data, size_t offset, size_t size) {
    g_route.set++;
    g_cpu_iface.set_tensor_async(b, t, data, offset, size);
}

// A CPU-like backend record whose copy slots may be empty; it borrows the
// state of a real CPU backend and is never freed through its table.
ggml_backend counting_backend(ggml_backend_t cpu, bool has_from, bool has_to) {
    // The slots that are not replaced, buffer allocation among them, remain those of the CPU.
    ggml_backend b = *cpu;
    b.iface.cpy_tensor_from  = has_from ? count_from : nullptr;
    b.iface.cpy_tensor_to    = has_to ? count_to : nullptr;
    b.iface.get_tensor_async = count_get;
    b.iface.set_tensor_async = count_set;
    return b;
}

TEST(BackendCopy, RoutesBetweenBackends) {
    Backend cpu(ggml_backend_cpu_init());
    // The forwarding table has to be filled before the first copy, since the counting slots call
    // through it.
    g_cpu_iface = cpu->iface;

    const struct {
        // Only dst_from and src_to can decide the route. The other two flags are varied to show
        // that they have no influence: in the last case src could pull and dst could push, but
        // both work in the wrong direction for this copy.
        bool src_from, src_to, dst_from, dst_to;
        RouteCounts expected;
        const char* what;
    } cases[] = {
        {true, true, true, true, {1, 0, 1, 0}, "dst pulls; its pull downloads from src"},
        {false, true, true, false, {1, 0, 1, 0}, "dst pulls even when src could push"},
        {true, true, false, true, {0, 1, 0, 1}, "src pushes when dst cannot pull"},
        {true, false, false, true, {0, 0, 1, 1}, "neither: through host memory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The records are declared before the buffers and allocators that point to them, so they
        // are destroyed last. Changing this order would leave the buffers with a dangling backend.
        ggml_backend src_backend = counting_backend(cpu.get(), c.src_from, c.src_to);
        ggml_backend dst_backend = counting_backend(cpu.get(), c.dst_from, c.dst_to);
        Buffer src_buffer(ggml_backend_alloc_buffer(&src_backend, 4096));
        Buffer dst_buffer(ggml_backend_alloc_buffer(&dst_backend, 4096));
        Allocr src_alloc(ggml_allocr_new_from_buffer(src_buffer.get()));
        Allocr dst_alloc(ggml_allocr_new_from_buffer(dst_buffer.get()));

        hostlm_test::Context ctx(kPoolSize, nullptr, true);
        ggml_tensor* src = ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 7, 3);
        ggml_tensor* dst = ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 7, 3);
        // Each tensor is placed by the allocator of its own buffer, which ties it to the matching
        // backend record; the copy finds its route through that link.
        ggml_allocr_alloc(src_alloc.get(), src);
        ggml_allocr_alloc(dst_alloc.get(), dst);
        for (int i = 0; i < 21; ++i) ((int32_t*)src->data)[i] = 1000 + i;
        // Clearing the destination makes sure that equal contents can come only from the copy.
        // Both fills write to memory directly and so do not touch the counters.
        std::memset(dst->data, 0, ggml_nbytes(dst));

        // Reset right before the copy, so the counts leave out the setup and the previous case.
        g_route = RouteCounts{};
        ggml_backend_tensor_copy(src, dst);
        EXPECT_EQ(std::memcmp(src->data, dst->data, ggml_nbytes(src)), 0);
        EXPECT_EQ(g_route.from, c.expected.from);
        EXPECT_EQ(g_route.to, c.expected.to);
        EXPECT_EQ(g_route.get, c.expected.get);
        EXPECT_EQ(g_route.set, c.expected.set);
    }
}

TEST(BackendCopy, OntoItselfAndDifferentLayouts) {
    CpuPlace place;
    ggml_tensor* a = place.tensor(GGML_TYPE_F32, 6, 2);
    for (int i = 0; i < 12; ++i) ((float*)a->data)[i] = (float)i;
    // Source and destination are the same tensor, so the copy has nothing to move and the contents
    // must survive.
    ggml_backend_tensor_copy(a, a);
    EXPECT_EQ(((float*)a->data)[11], 11.0f);

    const struct {
        // Each candidate differs from a in one respect that a byte count would miss: all of them
        // hold 12 elements of 4 bytes, 48 bytes in total. The transposed view even shares a's
        // data, but its strides are 24 and 4 instead of 4 and 24.
        ggml_tensor* other;
        const char* what;
    } cases[] = {
        {place.tensor(GGML_TYPE_I32, 6, 2), "another type of the same size"},
        {place.tensor(GGML_TYPE_F32, 4, 3), "the same element count in another shape"},
        {ggml_transpose(place.ctx, a), "a transposed view: other strides"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_DEATH(ggml_backend_tensor_copy(a, c.other),
                     "cannot copy tensors with different layouts");
    }
}

// ---------------------------------------------------------------------------
// Graph computation

// F16 weights {16, 4} times F32 inputs {16, cols}: the inputs are converted
// to F16 in the work buffer, 2 bytes per element, so the need follows cols.
// Small integers keep every product and sum exact.
struct MatGraph {
    // The constructor writes through the data pointers at once, so ctx must be one that gives its
    // tensors memory. It must also outlive this object, which keeps only pointers to them.
    MatGraph(ggml_context* ctx, int64_t cols) {
        w = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 16, 4);
        x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 16, cols);
        for (int i = 0; i < 64; ++i) {
            ((ggml_fp16_t*)w->data)[i] = ggml_fp32_to_fp16((float)(i % 7 - 3));
        }
        // Inputs lie between -2 and 2 and weights between -3 and 3, so a sum of 16 products stays
        // within 96 in magnitude, which floats hold exactly.
        for (int64_t i = 0; i < ggml_nelements(x); ++i) ((float*)x->data)[i] = (float)(i % 5 - 2);
        out = ggml_mul_mat(ctx, w, x);
        graph = hostlm_test::new_graph();
        ggml_build_forward_expand(graph.get(), out);
    }

    // The expected values are recomputed from the fill formulas, not read from w and x. The check
    // is thus independent of the stored data, but it holds only as long as nobody has changed the
    // inputs.
    bool result_ok() const {
        for (int64_t j = 0; j < x->ne[1]; ++j) {
            for (int64_t i = 0; i < 4; ++i) {
                float sum = 0.0f;
                for (int64_t k = 0; k < 16; ++k) {
                    sum += (float)((i * 16 + k) % 7 - 3) * (float)((j * 16 + k) % 5 - 2);
                }
                // The result has shape {4, cols}, with the weight row as the fast index, hence j *
                // 4 + i. Exact comparison is justified because no step rounds.
                if (((const float*)out->data)[j * 4 + i] != sum) return false;
            }
        }
        return true;
    }

    ggml_tensor *w, *x, *out;
    std::unique_ptr<ggml_cgraph> graph;
};

TEST(BackendCompute, WorkBufferGrowsOnlyWhenNeeded) {
    hostlm_test::Context ctx(kPoolSize);
    Backend cpu(ggml_backend_cpu_init());
    // Two threads means one extra thread, which accounts for the 64 bytes added to each expected
    // size below.
    ggml_backend_cpu_set_n_threads(cpu.get(), 2);
    cpu_backend_state* state = cpu_state(cpu.get());

    // no work at all: nothing is allocated
    ggml_tensor* x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    ggml_set_f32(x, 3.0f);
    ggml_tensor* sq = ggml_sqr(ctx, x);
    auto plain = hostlm_test::new_graph();
    ggml_build_forward_expand(plain.get(), sq);
    ggml_backend_graph_compute(cpu.get(), plain.get());
    EXPECT_EQ(ggml_get_f32_1d(sq, 3), 9.0f);
    EXPECT_EQ(state->work_data, nullptr);
    EXPECT_EQ(state->work_size, 0u);

    const struct {
        // With 1 column the need is 2 * 16 + 64 = 96 bytes, and with 4 it is 192. The step with 2
        // columns needs only 128 and must leave the 192 in place, so the order of the steps
        // matters.
        int64_t cols;
        size_t expected_size; // kept buffer size after the call
        bool reallocates;
        const char* what;
    } steps[] = {
        {1, 2 * 16 + 64, true, "first need: 2 bytes per input element plus 64 per extra thread"},
        {4, 2 * 64 + 64, true, "a larger need grows the buffer to exactly that size"},
        {2, 2 * 64 + 64, false, "a smaller need keeps the larger buffer"},
        {4, 2 * 64 + 64, false, "the same need again: no new buffer"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        MatGraph g(ctx, s.cols);
        // The need is worked out separately with the same thread count as the backend's. It shows
        // that the third step really asks for less than the buffer that is kept.
        EXPECT_EQ(ggml_graph_plan(g.graph.get(), 2).work_size, 2 * 16 * (size_t)s.cols + 64);
        const void* before = state->work_data;
        ggml_backend_graph_compute(cpu.get(), g.graph.get());
        EXPECT_TRUE(g.result_ok());
        EXPECT_EQ(state->work_size, s.expected_size);
        // Only the kept case compares addresses. After a reallocation the heap may return the same
        // address, so a check that it changed could fail for no reason.
        if (!s.reallocates) {
            EXPECT_EQ(state->work_data, before);
        }
        EXPECT_NE(state->work_data, nullptr);
    }
}

TEST(BackendCompute, PlanKeepsItsOwnGraphCopy) {
    hostlm_test::Context ctx(kPoolSize);
    Backend cpu(ggml_backend_cpu_init());
    ggml_backend_cpu_set_n_threads(cpu.get(), 3);
    MatGraph g(ctx, 3);

    ggml_backend_graph_plan_t plan = ggml_backend_graph_plan_create(cpu.get(), g.graph.get());
    ASSERT_NE(plan, nullptr);
    // The plan is an opaque pointer to callers; this cast is valid because the CPU backend created
    // it.
    const cpu_graph_plan* cpu_plan = static_cast<const cpu_graph_plan*>(plan);
    EXPECT_EQ(cpu_plan->cplan.n_threads, 3);
    // Three columns give 48 input elements of 2 bytes, and three threads add 64 bytes for each of
    // the two extra ones: 96 + 128 = 224.
    EXPECT_EQ(cpu_plan->cplan.work_size, 2 * 48u + 2 * 64u);
    EXPECT_NE(cpu_plan->cplan.work_data, nullptr) << "the plan owns a work buffer";
    EXPECT_EQ(cpu_state(cpu.get())->work_data, nullptr) << "not the backend's";

    // later changes to the caller's record do not reach the plan
    g.graph->n_nodes = 0;
    // Had the plan kept a pointer to the caller's graph, it would now find no nodes to run and
    // leave the output unfilled.
    ggml_backend_graph_plan_compute(cpu.get(), plan);
    EXPECT_TRUE(g.result_ok());

    // the tensors are shared: new inputs show in the next run
    std::memset(g.x->data, 0, ggml_nbytes(g.x));
    // The first output was -1 after the previous run, so a 0 can come only from computing again
    // with the cleared inputs. result_ok would no longer hold from here on.
    ggml_backend_graph_plan_compute(cpu.get(), plan);
    EXPECT_EQ(((float*)g.out->data)[0], 0.0f);
    // Each plan is freed by hand with the backend that made it, and this has to happen before the
    // variable is reused below.
    ggml_backend_graph_plan_free(cpu.get(), plan);

    // a plan without work needs no buffer
    ggml_tensor* x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    ggml_set_f32(x, -2.0f);
    // The factor is itself a one-element tensor, and scaling by it needs no conversion, so the
    // plan asks for no work memory. The result is -2 * 1.5 = -3.
    ggml_tensor* y = ggml_scale(ctx, x, ggml_new_f32(ctx, 1.5f));
    auto graph = hostlm_test::new_graph();
    ggml_build_forward_expand(graph.get(), y);
    plan = ggml_backend_graph_plan_create(cpu.get(), graph.get());
    EXPECT_EQ(static_cast<const cpu_graph_plan*>(plan)->cplan.work_data, nullptr);
    ggml_backend_graph_plan_compute(cpu.get(), plan);
    EXPECT_EQ(ggml_get_f32_1d(y, 2), -3.0f);
    ggml_backend_graph_plan_free(cpu.get(), plan);
}

} // namespace
