// Tensors on fake devices: row padding, split row ranges and their rounding,
// weight uploads whole and split, their release, graph placement in the
// scratch buffer, in a source's memory or in memory of their own, the record
// ring, and the three shapes of a row block copy.
#include "fake-machine.h"

#include <cstring>
#include <vector>

namespace {

using cuda_test::device;

constexpr size_t MB = size_t(1) << 20;

// The padding is the number of values missing up to the next multiple of 512, sized in the
// tensor's own type. For Q4_0 with 4000 values, 4000 % 512 is 416, so 96 values are missing; that
// is three blocks of 32 values at 18 bytes, 54 bytes. A type with larger blocks follows the same
// path: 256 missing Q4_K values are one block of 144 bytes.
TEST(RowPadding, EndsTheLastRowOnWholeTiles) {
    const struct {
        ggml_type type;
        int64_t   ne0;
        size_t    bytes;
    } cases[] = {
        {GGML_TYPE_Q4_0, 4096, 0},   // a multiple of 512 values needs none
        {GGML_TYPE_Q4_0, 4000, 54},  // 96 values of 18 / 32 bytes
        {GGML_TYPE_F32, 100, 1648},  // plain floats are padded too: 412 × 4
        {GGML_TYPE_F16, 513, 1022},  // one past a tile: a whole tile less one value
        {GGML_TYPE_Q4_K, 256, 144},  // half a tile of K blocks: one block
        {GGML_TYPE_Q8_0, 544, 510},  // 480 values of 34 / 32 bytes
    };
    // The trace names the type and row length, since the six cases share one expectation and a
    // bare byte count would not tell which one failed.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(ggml_type_name(c.type)) + " ne0 " + std::to_string(c.ne0));
        EXPECT_EQ(ggml_cuda_row_padding(c.type, c.ne0), c.bytes);
    }
}

TEST(SplitRows, BoundariesRoundDownToTheRounding) {
    const struct {
        int64_t             nrows, rounding;
        std::vector<float>  split;
        // Two entries per device, with each high equal to the following low. The ranges therefore
        // cover the tensor without gaps or overlap, and an empty range shows up as two equal
        // numbers.
        std::vector<int64_t> bounds; // device i holds bounds[2i] .. bounds[2i + 1] - 1
    } cases[] = {
        // three quarters, on a boundary of 128
        {4096, 128, {0.0f, 0.75f}, {0, 3072, 3072, 4096}},
        // 3000 rounds down to 2944
        {4000, 128, {0.0f, 0.75f}, {0, 2944, 2944, 4000}},
        // a device whose share is empty holds nothing
        {4000, 64, {0.0f, 0.0f}, {0, 0, 0, 4000}},
        // the last device takes the rows past the last boundary
        {100, 64, {0.0f, 0.5f, 0.9f}, {0, 0, 0, 64, 64, 100}},
        // nrows × 1.0 in single precision is 2^24 + 4: a boundary never lies
        // past the tensor, so the last device is empty rather than reversed
        {16777219, 1, {0.0f, 0.5f, 1.0f}, {0, 8388610, 8388610, 16777219, 16777219, 16777219}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.nrows) + " rows over " + std::to_string(c.split.size()) +
                     " devices");
        // Each device's range is computed on its own from the shared fractions, so neighbours
        // agree on a boundary only because both round it the same way.
        for (int id = 0; id < (int)c.split.size(); ++id) {
            const ggml_cuda_row_range r =
                ggml_cuda_split_rows(c.nrows, c.rounding, id, (int)c.split.size(), c.split.data());
            EXPECT_EQ(r.low, c.bounds[2 * id]) << "device " << id;
            EXPECT_EQ(r.high, c.bounds[2 * id + 1]) << "device " << id;
        }
    }
}

// Weights and graph tensors on a machine of two devices.
class Placement : public cuda_test::FakeMachine {
protected:
    // The baseline is read after the machine has started, so memory the start-up itself holds does
    // not count as a leak in expect_released. Tests that create a scratch buffer have to free it
    // themselves before such a comparison could hold.
    void SetUp() override {
        FakeMachine::SetUp();
        start({device("A"), device("B")});
        in_use_[0] = cuda_fake::bytes_in_use(0);
        in_use_[1] = cuda_fake::bytes_in_use(1);
    }

    // The record hangs off the tensor as an untyped pointer. The cast keeps null as null, so a
    // caller has to know that the tensor was placed before it dereferences the result.
    static ggml_tensor_extra_gpu* extra(const ggml_tensor* t) {
        return static_cast<ggml_tensor_extra_gpu*>(t->extra);
    }
    // Bytes of device `id`'s memory once its work is done.
    static std::vector<uint8_t> read(int id, const void* device_ptr, size_t size) {
        std::vector<uint8_t> bytes(size);
        // Synchronizing waits for the current device, so the device is selected first. Uploads may
        // still be queued on a stream, and reading before the wait could return old bytes. The
        // selected device stays current after the call.
        EXPECT_EQ(ggml_cuda_set_device(id), cudaSuccess);
        EXPECT_EQ(cuda_rt::device_synchronize(), cudaSuccess);
        EXPECT_EQ(cuda_rt::memcpy(bytes.data(), device_ptr, size, cudaMemcpyDeviceToHost), cudaSuccess);
        return bytes;
    }
    static std::vector<uint8_t> bytes_of(const void* p, size_t size) {
        return std::vector<uint8_t>((const uint8_t*)p, (const uint8_t*)p + size);
    }
    // Nothing is left on either device.
    void expect_released() const {
        // Compares against the amounts noted in SetUp rather than against zero.
        EXPECT_EQ(cuda_fake::bytes_in_use(0), in_use_[0]);
        EXPECT_EQ(cuda_fake::bytes_in_use(1), in_use_[1]);
    }

    // Bytes held on each device right after start-up, indexed by device.
    size_t in_use_[2] = {0, 0};
};

// The rounding depends on the type and on the highest compute capability among the devices whose
// share is not empty. A share runs from a device's own fraction to the next one's, so a split1 of
// 1.0 empties device 1 and 0.0 empties device 0. For the K types Q2_K to Q5_K, as for Q4_0 and
// Q4_1, the step from 64 to 128 rows comes at 700.
TEST_F(Placement, RowRoundingFollowsTheDevicesThatHoldRows) {
    const struct {
        ggml_type type;
        int       cc0, cc1;
        float     split1;  // where device 1's share begins
        int64_t   rounding;
    } cases[] = {
        {GGML_TYPE_F32, 750, 750, 0.5f, 1},
        {GGML_TYPE_F16, 610, 610, 0.5f, 1},
        {GGML_TYPE_Q4_0, 750, 610, 0.5f, 128}, // the largest capability counts
        {GGML_TYPE_Q4_K, 610, 610, 0.5f, 64},  // below 7.0
        {GGML_TYPE_Q2_K, 610, 700, 0.5f, 128},
        {GGML_TYPE_Q4_1, 610, 750, 1.0f, 64},  // device 1 holds no rows: its 7.5 does not count
        {GGML_TYPE_Q3_K, 750, 610, 0.0f, 64},  // nor does device 0's
        {GGML_TYPE_Q5_K, 700, 700, 0.5f, 128},
        {GGML_TYPE_Q5_0, 750, 750, 0.5f, 64},  // the 64-row types whatever the device
        {GGML_TYPE_Q5_1, 750, 750, 0.5f, 64},
        {GGML_TYPE_Q8_0, 750, 750, 0.5f, 64},
        {GGML_TYPE_Q6_K, 750, 750, 0.5f, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(ggml_type_name(c.type)) + " on " + std::to_string(c.cc0) + "/" +
                     std::to_string(c.cc1) + " from " + std::to_string(c.split1));
        // Each case overwrites all three globals, so no case depends on the values the previous
        // one left behind.
        g_compute_capabilities[0] = c.cc0;
        g_compute_capabilities[1] = c.cc1;
        g_tensor_split[1]         = c.split1;
        EXPECT_EQ(ggml_cuda_row_rounding(c.type), c.rounding);
    }
    // Types without a rounding stop at an assertion instead of falling back to a default. The
    // death checks run in a child process, so this fixture's state survives them.
    EXPECT_DEATH(ggml_cuda_row_rounding(GGML_TYPE_I32), cuda_test::assert_regex("false"));
    EXPECT_DEATH(ggml_cuda_row_rounding(GGML_TYPE_Q8_K), cuda_test::assert_regex("false"));
}

// A row of 4000 Q4_0 values takes 125 blocks of 18 bytes, 2250 bytes, so the three rows take 6750.
// The 54 padding bytes follow the last row only; the rows before it stay tightly packed.
TEST_F(Placement, WholeUploadLandsOnTheMainDeviceWithZeroPadding) {
    g_main_device = 1;
    hostlm_test::Context ctx(64 * 1024);
    ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_Q4_0, 4000, 3);
    hostlm_test::Rng rng(3);
    // Random bytes are enough, since the upload copies blocks without interpreting them, and they
    // make a shifted or truncated copy visible where a constant fill would not.
    for (size_t i = 0; i < ggml_nbytes(w); ++i) ((uint8_t*)w->data)[i] = (uint8_t)rng.uniform_int(0, 255);
    w->backend = GGML_BACKEND_GPU;
    // Noted before the upload so that the check afterwards can prove the host pointer was not
    // redirected to device memory.
    void*     data   = w->data;
    const int events = cuda_fake::calls("event_create_with_flags");

    ggml_cuda_transform_tensor(w->data, w);
    ASSERT_NE(w->extra, nullptr);
    EXPECT_EQ(w->data, data); // the host data stays where it was
    EXPECT_EQ(w->backend, GGML_BACKEND_GPU);
    EXPECT_EQ(extra(w)->data_device[0], nullptr);
    void* on1 = extra(w)->data_device[1];
    ASSERT_TRUE(cuda_fake::is_allocation(on1));
    const size_t size = ggml_nbytes(w);
    // Reads past the tensor's own size to take in the padding, which must be zero: it is part of
    // the allocation but has no counterpart in the host data.
    const std::vector<uint8_t> got = read(1, on1, size + 54);
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + size), bytes_of(data, size));
    EXPECT_EQ(std::vector<uint8_t>(got.begin() + size, got.end()), std::vector<uint8_t>(54, 0));
    EXPECT_EQ(cuda_fake::calls("event_create_with_flags"), events); // a whole tensor has none

    // Freeing also clears the tensor's record pointer, and that is what makes the second call
    // below harmless rather than a double release.
    ggml_cuda_free_data(w);
    EXPECT_EQ(w->extra, nullptr);
    expect_released();
    ggml_cuda_free_data(w); // a tensor without a record is left alone
}

// The table follows the boundary through the rounding of 128 rows that Q4_0 gets on these devices.
// With 4000 rows and a fraction of 1.0, the product 4000 is cut to 31 × 128 = 3968, so device 1
// still receives 32 rows although its nominal share is nothing.
TEST_F(Placement, SplitUploadGivesEachDeviceItsRows) {
    const struct {
        int64_t nrows;
        float   split1;
        int64_t boundary; // first row of device 1
    } cases[] = {
        {4096, 0.75f, 3072},
        {4000, 0.75f, 2944}, // 3000 rounds down to 128
        {4000, 0.0f, 0},     // device 0's share is empty: no memory, no events
        {4000, 1.0f, 3968},  // the rounding leaves device 1 the rest
    };
    // One context serves all four cases and is not reset between them, so it has to hold four
    // tensors. Each is about 72 KB: up to 4096 rows of 18 bytes.
    hostlm_test::Context ctx(4 * MB);
    hostlm_test::Rng     rng(5);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.nrows) + " rows split at " + std::to_string(c.split1));
        g_tensor_split[1] = c.split1;
        const int events_before = cuda_fake::calls("event_create_with_flags");
        ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_Q4_0, 32, c.nrows);
        for (size_t i = 0; i < ggml_nbytes(w); ++i) ((uint8_t*)w->data)[i] = (uint8_t)rng.uniform_int(0, 255);
        w->backend = GGML_BACKEND_GPU_SPLIT;
        ggml_cuda_transform_tensor(w->data, w);

        // Half-open row ranges. Device 1 starts exactly where device 0 stops, so both are derived
        // from the single boundary of the case.
        const int64_t rows[2][2] = {{0, c.boundary}, {c.boundary, c.nrows}};
        // A row of 32 values lacks 480 to reach 512, which is 15 blocks of 18 bytes, 270 bytes.
        // Each device that holds rows gets this padding after its own last row, not just the one
        // with the tensor's end.
        const size_t  padding    = 480 * 18 / 32;
        int           holding    = 0;
        for (int id = 0; id < 2; ++id) {
            SCOPED_TRACE("device " + std::to_string(id));
            const size_t size = (size_t)(rows[id][1] - rows[id][0]) * w->nb[1];
            // An empty share still has a slot in the record, but both its memory and its events
            // must be null, so code that walks the devices can tell that there is nothing to wait
            // for.
            if (size == 0) {
                EXPECT_EQ(extra(w)->data_device[id], nullptr);
                for (cudaEvent_t e : extra(w)->events[id]) EXPECT_EQ(e, nullptr);
                continue;
            }
            ++holding;
            const std::vector<uint8_t> got = read(id, extra(w)->data_device[id], size + padding);
            // The device's memory begins at its own first row, not at row 0 of the tensor. For a
            // boundary of 2944 the expected bytes start 2944 × 18 = 52992 into the host data.
            EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + size),
                      bytes_of((const char*)w->data + rows[id][0] * w->nb[1], size));
            EXPECT_EQ(std::vector<uint8_t>(got.begin() + size, got.end()), std::vector<uint8_t>(padding, 0));
            for (cudaEvent_t e : extra(w)->events[id]) EXPECT_NE(e, nullptr);
        }
        // Eight events belong to each device that holds rows, so an uneven split creates 16 and a
        // fully empty share leaves 8. The release below must destroy the same number.
        EXPECT_EQ(cuda_fake::calls("event_create_with_flags") - events_before, 8 * holding);

        const int destroyed_before = cuda_fake::calls("event_destroy");
        ggml_cuda_free_data(w);
        EXPECT_EQ(cuda_fake::calls("event_destroy") - destroyed_before, 8 * holding);
        expect_released();
    }
}

// A new tensor is marked as living on the host, and the upload accepts only the whole and the
// split device markings. The marking therefore has to be set before the call.
TEST_F(Placement, UploadOfAHostTensorIsRefused) {
    hostlm_test::Context ctx(64 * 1024);
    ggml_tensor* w = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8);
    EXPECT_DEATH(ggml_cuda_transform_tensor(w->data, w), cuda_test::assert_regex("false"));
}

TEST_F(Placement, CopyToDeviceRefreshesAPlacedTensor) {
    hostlm_test::Context ctx(64 * 1024);
    ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 5, 2);
    ggml_cuda_assign_buffers_no_scratch(t);
    ASSERT_EQ(t->backend, GGML_BACKEND_GPU);
    // memory of its own starts zeroed
    EXPECT_EQ(read(0, ggml_cuda_main_data(t), ggml_nbytes(t)), std::vector<uint8_t>(ggml_nbytes(t), 0));
    // Placement left the host pointer valid, so the test can write new values there and push them
    // to memory that already exists. Nothing is allocated by the refresh.
    for (int i = 0; i < 10; ++i) ((float*)t->data)[i] = 1.5f * i;
    ggml_cuda_copy_to_device(t);
    EXPECT_EQ(read(0, ggml_cuda_main_data(t), ggml_nbytes(t)), bytes_of(t->data, ggml_nbytes(t)));
    ggml_cuda_free_data(t);
    expect_released();

    ggml_tensor* host = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    EXPECT_DEATH(ggml_cuda_copy_to_device(host),
                 cuda_test::assert_regex("tensor->backend == GGML_BACKEND_GPU"));
    // A transposed view has strides out of order, so its bytes are not one run. It is marked as a
    // device tensor by hand so that the first precondition passes and the contiguity check is the
    // one that stops it.
    ggml_tensor* tr = ggml_transpose(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 2));
    tr->backend     = GGML_BACKEND_GPU;
    EXPECT_DEATH(ggml_cuda_copy_to_device(tr), cuda_test::assert_regex("ggml_is_contiguous(tensor)"));
}

// The decision needs no devices: it reads the tensor's op, the backend marks of its sources and
// the three flags, and returns a placement without changing anything.
TEST(PlacementOf, FollowsTheFlagsAndTheSources) {
    hostlm_test::Context ctx(64 * 1024);
    ggml_tensor* gpu = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8);
    ggml_tensor* cpu = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8);
    gpu->backend     = GGML_BACKEND_GPU;
    ggml_tensor* view_of_gpu = ggml_view_1d(ctx, gpu, 4, 8);
    ggml_tensor* view_of_cpu = ggml_view_1d(ctx, cpu, 4, 8);
    ggml_tensor* scaled      = ggml_scale(ctx, gpu, ggml_new_f32(ctx, 2.0f));
    ggml_tensor* in_place    = ggml_scale_inplace(ctx, gpu, ggml_new_f32(ctx, 2.0f));
    ggml_tensor* copy        = ggml_cpy(ctx, gpu, cpu);
    ggml_tensor* host_scaled = ggml_scale(ctx, cpu, ggml_new_f32(ctx, 2.0f));

    using P = ggml_cuda_placement;
    // The order of the checks shows in pairs of cases. A pending evaluation wins over everything,
    // and a view or in-place result stays on a device source even when scratch is requested.
    // Forcing in place has an effect only when the source is on the device; with a host source the
    // result gets memory of its own.
    const struct {
        const char*  what;
        ggml_tensor* t;
        bool         scratch, force_inplace, no_alloc;
        P            want;
    } cases[] = {
        {"marked only, placed at evaluation", scaled, true, false, true, P::later},
        {"a view of a device tensor", view_of_gpu, true, false, false, P::source},
        {"an in-place result", in_place, true, false, false, P::source},
        {"forced in place", scaled, false, true, false, P::source},
        {"a copy writes into its destination", copy, true, false, false, P::copy_destination},
        {"a result in the scratch buffer", scaled, true, false, false, P::scratch},
        {"a view of a host tensor gets memory", view_of_cpu, true, false, false, P::scratch},
        {"a result of its own", scaled, false, false, false, P::own},
        {"forced in place on a host source", host_scaled, false, true, false, P::own},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ggml_cuda_placement_of(c.t, c.scratch, c.force_inplace, c.no_alloc), c.want);
    }
}

// With no scratch size set, all three entry points return early. The chain of a view and its
// source is checked as well as the result, because marking would otherwise travel up through the
// view.
TEST_F(Placement, WithoutScratchSizeScratchEntriesChangeNothing) {
    hostlm_test::Context ctx(64 * 1024);
    ggml_tensor* a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8);
    ggml_tensor* v = ggml_view_1d(ctx, a, 4, 0);
    ggml_tensor* t = ggml_scale(ctx, v, ggml_new_f32(ctx, 2.0f));
    ggml_cuda_assign_buffers(t);
    ggml_cuda_assign_buffers_no_alloc(t);
    ggml_cuda_assign_scratch_offset(t, 0);
    for (const ggml_tensor* x : {a, v, t}) {
        EXPECT_EQ(x->backend, GGML_BACKEND_CPU);
        EXPECT_EQ(x->extra, nullptr);
    }
    EXPECT_EQ(g_scratch_buffer, nullptr);
}

// The scratch buffer hands out space by moving an offset. After the first 60 MB only 40 MB remain,
// so the second tensor wraps to the start and overlaps the first. The third then fills 60 to 100
// MB exactly, which shows that a perfect fit does not wrap. Callers must be finished with earlier
// results before the offset comes round again.
TEST_F(Placement, ScratchTensorsStartOverWhenTheyDoNotFit) {
    ggml_cuda_set_scratch_size(100 * MB);
    // The context allocates no tensor data, otherwise tensors of 60 MB could not be created in 64
    // KB.
    hostlm_test::Context ctx(64 * 1024, nullptr, true);
    ggml_tensor* first  = ggml_new_tensor_1d(ctx, GGML_TYPE_I8, 60 * MB);
    ggml_tensor* second = ggml_new_tensor_1d(ctx, GGML_TYPE_I8, 60 * MB);
    ggml_tensor* third  = ggml_new_tensor_1d(ctx, GGML_TYPE_I8, 40 * MB);
    // Counted after the size is set, because the buffer itself is allocated by the first placement
    // that needs it.
    const int    mallocs = cuda_fake::calls("malloc");
    ggml_cuda_assign_buffers(first);
    ASSERT_NE(g_scratch_buffer, nullptr);
    EXPECT_EQ(ggml_cuda_main_data(first), g_scratch_buffer);
    ggml_cuda_assign_buffers(second);
    EXPECT_EQ(ggml_cuda_main_data(second), g_scratch_buffer);
    ggml_cuda_assign_buffers(third); // it fits after the second
    EXPECT_EQ(ggml_cuda_main_data(third), (char*)g_scratch_buffer + 60 * MB);
    EXPECT_EQ(g_scratch_offset, 100 * MB);
    EXPECT_EQ(cuda_fake::calls("malloc") - mallocs, 1); // one scratch buffer

    // Wrapping cannot help a tensor larger than the whole buffer, so this is an assertion and not
    // another restart.
    ggml_tensor* too_big = ggml_new_tensor_1d(ctx, GGML_TYPE_I8, 101 * MB);
    EXPECT_DEATH(ggml_cuda_assign_buffers(too_big), cuda_test::assert_regex("size <= g_scratch_size"));
    ggml_cuda_free_scratch();
}

TEST_F(Placement, MarkingMovesTheViewChainButGivesNoRecord) {
    ggml_cuda_set_scratch_size(MB);
    hostlm_test::Context ctx(64 * 1024);
    ggml_tensor* a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 4);
    ggml_tensor* v = ggml_view_1d(ctx, a, 8, 0);
    ggml_tensor* r = ggml_reshape_2d(ctx, v, 4, 2);
    ggml_tensor* t = ggml_scale(ctx, r, ggml_new_f32(ctx, 2.0f));
    // The mark climbs from the scale through the reshape and the view, and stops at the first
    // tensor that is neither. No memory or record is handed out yet, so the later offset
    // assignment can still decide where the result goes.
    ggml_cuda_assign_buffers_no_alloc(t);
    EXPECT_EQ(t->backend, GGML_BACKEND_GPU);
    EXPECT_EQ(r->backend, GGML_BACKEND_GPU);
    EXPECT_EQ(v->backend, GGML_BACKEND_GPU);
    EXPECT_EQ(a->backend, GGML_BACKEND_CPU); // not a view: stays
    for (const ggml_tensor* x : {a, v, r, t}) EXPECT_EQ(x->extra, nullptr);
    EXPECT_EQ(g_scratch_buffer, nullptr);
}

TEST_F(Placement, ViewsAndCopiesShareTheirMemory) {
    ggml_cuda_set_scratch_size(MB);
    hostlm_test::Context ctx(64 * 1024);
    ggml_tensor* a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 4);
    ggml_tensor* v = ggml_view_1d(ctx, a, 8, 3 * sizeof(float));
    ggml_tensor* t = ggml_scale(ctx, v, ggml_new_f32(ctx, 2.0f));
    a->backend     = GGML_BACKEND_GPU;
    ggml_cuda_transform_tensor(a->data, a);
    // The source must already have its record, since the view's address is computed from it: three
    // floats, 12 bytes, past the start. The view uses no scratch space, which is why the scale
    // placed next lands at offset 0.
    ggml_cuda_assign_buffers(v);
    EXPECT_EQ(ggml_cuda_main_data(v), (char*)ggml_cuda_main_data(a) + 3 * sizeof(float));
    ggml_cuda_assign_buffers(t);
    EXPECT_EQ(ggml_cuda_main_data(t), g_scratch_buffer);

    // the destination of a copy is placed first, whatever its op, and the
    // copy writes into it
    ggml_tensor* dst  = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 4, 4);
    ggml_tensor* copy = ggml_cpy(ctx, a, dst);
    ggml_cuda_assign_buffers(copy);
    EXPECT_EQ(dst->backend, GGML_BACKEND_GPU);
    // The scale before it took 8 floats, 32 bytes, so the destination starts right after. The copy
    // adds no space of its own.
    EXPECT_EQ(ggml_cuda_main_data(dst), (char*)g_scratch_buffer + 8 * sizeof(float));
    EXPECT_EQ(ggml_cuda_main_data(copy), ggml_cuda_main_data(dst));

    // in place on its source, forced
    ggml_tensor* forced = ggml_scale(ctx, a, ggml_new_f32(ctx, 2.0f));
    ggml_cuda_assign_buffers_force_inplace(forced);
    EXPECT_EQ(ggml_cuda_main_data(forced), ggml_cuda_main_data(a));

    // Releasing this one tensor and the scratch buffer is enough: the view, the copy and the
    // forced result borrow their memory from one of the two.
    ggml_cuda_free_data(a);
    ggml_cuda_free_scratch();
}

TEST_F(Placement, ScratchOffsetPlacementStaysInsideTheBuffer) {
    ggml_cuda_set_scratch_size(MB);
    hostlm_test::Context ctx(64 * 1024);
    ggml_tensor* a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 256);
    ggml_tensor* v = ggml_view_1d(ctx, a, 16, 64);
    ggml_tensor* t = ggml_scale(ctx, a, ggml_new_f32(ctx, 2.0f));
    a->backend     = GGML_BACKEND_GPU;
    ggml_cuda_transform_tensor(a->data, a);

    // The tensor holds 256 floats, 1024 bytes, and can be placed again at another offset, as the
    // calls below do. This entry sets the address but leaves the backend mark alone.
    ggml_cuda_assign_scratch_offset(t, 4096);
    EXPECT_EQ(ggml_cuda_main_data(t), (char*)g_scratch_buffer + 4096);
    EXPECT_EQ(t->backend, GGML_BACKEND_CPU); // the caller marks it
    ggml_cuda_assign_scratch_offset(v, 4096);
    EXPECT_EQ(ggml_cuda_main_data(v), (char*)ggml_cuda_main_data(a) + 64); // a view stays on its source
    // the last bytes of the buffer, and one past them
    ggml_cuda_assign_scratch_offset(t, MB - 1024);
    EXPECT_EQ(ggml_cuda_main_data(t), (char*)g_scratch_buffer + MB - 1024);
    EXPECT_DEATH(ggml_cuda_assign_scratch_offset(t, MB - 1020),
                 cuda_test::assert_regex("offset <= g_scratch_size && ggml_nbytes(tensor) <= "
                                           "g_scratch_size - offset"));
    // The offset is compared with the size before the subtraction. Without that first test, 1 MB
    // minus 2 MB would wrap to a huge unsigned number and the tensor would seem to fit.
    EXPECT_DEATH(ggml_cuda_assign_scratch_offset(t, 2 * MB), cuda_test::assert_regex(
                     "offset <= g_scratch_size && ggml_nbytes(tensor) <= g_scratch_size - offset"));
    ggml_cuda_free_data(a);
    ggml_cuda_free_scratch();
}

TEST_F(Placement, RingRecordsComeBackZeroedAfterAFullTurn) {
    ggml_tensor_extra_gpu* first = ggml_cuda_ring_extra();
    // Dirties the record so that a reused one that was not cleared would be noticed.
    memset(first, 0xAB, sizeof(*first));
    // Takes the remaining records of the turn, one fewer than the ring's size, so the call after
    // the loop is the first to reuse a record. A pointer from the ring is thus valid for one turn
    // only.
    for (int i = 1; i < CUDA_EXTRA_RING_SIZE; ++i) EXPECT_NE(ggml_cuda_ring_extra(), first);
    ggml_tensor_extra_gpu* again = ggml_cuda_ring_extra();
    EXPECT_EQ(again, first);
    const ggml_tensor_extra_gpu zero{};
    EXPECT_EQ(memcmp(again, &zero, sizeof(zero)), 0);
}

TEST_F(Placement, RowBlockCopiesTakeTheFewestCopies) {
    hostlm_test::Context ctx(64 * 1024);
    ggml_tensor* base = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 6, 4, 2);
    for (int i = 0; i < 48; ++i) ((float*)base->data)[i] = (float)i;
    // Picks columns 1 to 4 of each six-column row, so rows of 16 bytes lie 24 bytes apart and can
    // no longer be copied as one run.
    ggml_tensor* wide = ggml_view_3d(ctx, base, 4, 4, 2, base->nb[1], base->nb[2], sizeof(float));
    ggml_tensor* tr   = ggml_transpose(ctx, base); // elements 6 floats apart

    using S = ggml_cuda_copy_shape;
    // The expected values follow from the fill, where each float equals its index. In the first
    // case plane 1 starts at 24 and row 1 adds 6, so rows 1 and 2 hold 30 to 41. In the transposed
    // case row 0 walks down a column of the base: 0, 6, 12, 18.
    const struct {
        const char*        what;
        ggml_tensor*       src;
        S                  shape;
        int64_t            i2, low, high;
        const char*        call;
        int                copies;
        std::vector<float> want;
    } cases[] = {
        {"rows end to end: one copy", base, S::whole, 1, 1, 3, "memcpy_async", 1,
         {30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41}},
        {"rows apart: one 2-D copy", wide, S::rows, 0, 2, 4, "memcpy_2d_async", 1,
         {13, 14, 15, 16, 19, 20, 21, 22}},
        {"elements apart: a 2-D copy per row", tr, S::elements, 0, 0, 2, "memcpy_2d_async", 2,
         {0, 6, 12, 18, 1, 7, 13, 19}},
        {"no rows in the element-wise case", tr, S::elements, 0, 1, 1, "", 0, {}},
    };
    cudaStream_t stream = g_cuda_streams[0][0];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ggml_cuda_copy_shape_of(c.src), c.shape);
        float* dst = nullptr;
        ASSERT_EQ(cuda_rt::malloc((void**)&dst, 64 * sizeof(float)), cudaSuccess);
        // Empties the log so that the list taken after the copy holds nothing but the copy's own
        // operations.
        cuda_fake::take_ops();
        EXPECT_EQ(ggml_cuda_cpy_tensor_2d(dst, c.src, 0, c.i2, c.low, c.high, stream), cudaSuccess);
        const std::vector<cuda_fake::op> ops = cuda_fake::take_ops();
        ASSERT_EQ((int)ops.size(), c.copies);
        for (const cuda_fake::op& o : ops) {
            EXPECT_EQ(o.name, c.call);
            EXPECT_EQ(o.kind, cudaMemcpyHostToDevice);
            EXPECT_EQ(o.stream, 0);
        }
        if (!c.want.empty()) {
            std::vector<float> got(c.want.size());
            // The copies are queued on the stream, so the result is complete only after this wait.
            EXPECT_EQ(cuda_rt::stream_synchronize(stream), cudaSuccess);
            EXPECT_EQ(cuda_rt::memcpy(got.data(), dst, got.size() * sizeof(float),
                                      cudaMemcpyDeviceToHost),
                      cudaSuccess);
            EXPECT_EQ(got, c.want);
        }
        cuda_rt::free(dst);
    }
}

TEST_F(Placement, RowBlockCopiesFromTheDevice) {
    hostlm_test::Context ctx(64 * 1024);
    ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 4);
    for (int i = 0; i < 16; ++i) ((float*)w->data)[i] = (float)i;
    w->backend = GGML_BACKEND_GPU_SPLIT;
    // Four rows times 1.0 is 4, and plain floats round to single rows, so no row is left over for
    // device 1.
    g_tensor_split[1] = 1.0f; // all rows on device 0
    ggml_cuda_transform_tensor(w->data, w);
    // The upload works with several devices, so device 0 is selected again before the destination
    // is allocated beside the source.
    ASSERT_EQ(ggml_cuda_set_device(0), cudaSuccess);
    float* dst = nullptr;
    ASSERT_EQ(cuda_rt::malloc((void**)&dst, 16 * sizeof(float)), cudaSuccess);
    // Drops the upload's operations, leaving the device-to-device copy as the single entry to
    // check.
    cuda_fake::take_ops();
    EXPECT_EQ(ggml_cuda_cpy_tensor_2d(dst, w, 0, 0, 0, 4, g_cuda_streams[0][0]), cudaSuccess);
    const std::vector<cuda_fake::op> ops = cuda_fake::take_ops();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].kind, cudaMemcpyDeviceToDevice);
    // a split tensor is copied whole only
    EXPECT_DEATH(ggml_cuda_cpy_tensor_2d(dst, w, 0, 0, 1, 4, g_cuda_streams[0][0]),
                 cuda_test::assert_regex(
                     "src->backend != GGML_BACKEND_GPU_SPLIT || (i1_low == 0 && i1_high == src->ne[1])"));
    cuda_rt::free(dst);
    ggml_cuda_free_data(w);
}

} // namespace
