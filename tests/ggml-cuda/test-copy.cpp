// Copies, repeats and row gathering through the CUDA backend's dispatch,
// against the CPU backend on the same tensors, bit for bit. Built for the
// host walker on a fake device and for a real device (backend-fixture.h).
#include "backend-fixture.h"

#include <climits>
#include <functional>
#include <string>
#include <vector>

namespace {

using cuda_test::BackendOps;

#ifdef HOSTLM_CUDA_EMU
// The suite name is all that differs here between the two builds: the same test bodies run as
// CopyOps on the fake device and as GpuCopyOps on a real one.
#define OPS CopyOps
#else
#define OPS GpuCopyOps
#endif

// Each comparison in this suite takes its expected bytes from on_cpu while the operands are still
// plain host tensors, and only then uploads them and builds a second node for the backend.
// Uploading first would leave the reference run with device operands, and the result would be
// compared with itself.
class OPS : public BackendOps {
protected:
    // The CPU's result of the same operation on host tensors.
    static std::vector<uint8_t> on_cpu(ggml_tensor* result) {
        // This is EXPECT and not ASSERT because gtest's ASSERT macros return without a value and
        // cannot be used in a function that returns one. After a failed graph the bytes are still
        // returned, and the caller's comparison goes ahead.
        EXPECT_EQ(hostlm_test::compute_graph(result, 2), GGML_EXIT_SUCCESS);
        return host_bytes(result);
    }
    // Writes straight into t->data, so the context must allocate tensor memory itself. The result
    // stays on the host until a test uploads it, which is how one index list serves both host and
    // device placements.
    static ggml_tensor* indices(ggml_context* ctx, const std::vector<int32_t>& rows) {
        ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, (int64_t)rows.size());
        memcpy(t->data, rows.data(), rows.size() * sizeof(int32_t));
        return t;
    }
};

TEST_F(OPS, CopiesFollowLogicalOrderAcrossShapes) {
    // A copy pairs elements by their position in logical order, so the two shapes need only hold
    // the same number of elements: 6*4 = 8*3 = 24, and 33*5*2 = 10*33 = 330. In the transposed
    // case the base is 5 x 7, so the source becomes 7 x 5 and its neighbours in a row lie 5
    // floats, or 20 bytes, apart.
    const struct {
        const char* what;
        int64_t     ne[3];    // source; a transposed source swaps ne[0] and ne[1]
        bool        transposed;
        ggml_type   type;     // destination
        int64_t     dst_ne[3];
    } cases[] = {
        {"same type, other shape", {6, 4, 1}, false, GGML_TYPE_F32, {8, 3, 1}},
        {"to half precision, rounding", {6, 4, 1}, false, GGML_TYPE_F16, {3, 8, 1}},
        {"from elements apart", {5, 7, 1}, true, GGML_TYPE_F16, {5, 7, 1}},
        {"planes into one row", {4, 3, 2}, false, GGML_TYPE_F32, {24, 1, 1}},
        {"more than one block of threads", {33, 5, 2}, false, GGML_TYPE_F16, {10, 33, 1}},
    };
    hostlm_test::Rng     rng(11);
    ggml_context* ctx = context();
    SCOPED_TRACE(rng.seed_text());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ggml_tensor* base = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.ne[0], c.ne[1], c.ne[2]);
        fill(base, rng, 300.0f); // values with bits below half precision
        ggml_tensor* src = c.transposed ? ggml_transpose(ctx, base) : base;
        ggml_tensor* cpu_dst = ggml_new_tensor_3d(ctx, c.type, c.dst_ne[0], c.dst_ne[1], c.dst_ne[2]);
        // ggml_cpy returns a view of its destination, so the bytes read from the result are those
        // of cpu_dst. For the same reason the device run below can read gpu_dst and not the node.
        const std::vector<uint8_t> want = on_cpu(ggml_cpy(ctx, src, cpu_dst));

        // ggml_dup_tensor copies type and shape but no values, so the data has to be copied over
        // before the upload. The separate tensor leaves base on the host.
        ggml_tensor* gpu_base = ggml_dup_tensor(ctx, base);
        memcpy(gpu_base->data, base->data, ggml_nbytes(base));
        upload(gpu_base);
        ggml_tensor* gpu_src = gpu_base;
        if (c.transposed) {
            // The view is made from the uploaded tensor and goes through share, not upload: it has
            // no storage of its own, and its strides only make sense over the memory of gpu_base.
            gpu_src = ggml_transpose(ctx, gpu_base);
            share(gpu_src);
        }
        ggml_tensor* gpu_dst = ggml_new_tensor_3d(ctx, c.type, c.dst_ne[0], c.dst_ne[1], c.dst_ne[2]);
        place(gpu_dst);
        ASSERT_TRUE(compute(ggml_cpy(ctx, gpu_src, gpu_dst)));
        EXPECT_EQ(device_bytes(gpu_dst), want);
    }
}

TEST_F(OPS, ContiguousCopiesOfAPermutedTensor) {
    hostlm_test::Rng rng(12);
    SCOPED_TRACE(rng.seed_text());
    ggml_context* ctx = context();
    ggml_tensor* base = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 3, 4, 5);
    fill(base, rng);
    // ggml_permute says where each source dimension goes: 3 x 4 x 5 with (2, 0, 1, 3) becomes 4 x
    // 5 x 3. Stepping along the new first dimension moves 12 bytes and along the third only 4, so
    // a flat copy of the memory would give the wrong order.
    const std::vector<uint8_t> want = on_cpu(ggml_cont(ctx, ggml_permute(ctx, base, 2, 0, 1, 3)));

    upload(base);
    ggml_tensor* permuted = ggml_permute(ctx, base, 2, 0, 1, 3);
    share(permuted);
    // Both operations write a contiguous tensor of the permuted shape, so one expected result
    // serves for both.
    for (ggml_op op : {GGML_OP_CONT, GGML_OP_DUP}) {
        SCOPED_TRACE(ggml_op_name(op));
        ggml_tensor* node = op == GGML_OP_CONT ? ggml_cont(ctx, permuted) : ggml_dup(ctx, permuted);
        place(node);
        ASSERT_TRUE(compute(node));
        EXPECT_EQ(device_bytes(node), want);
    }
}

TEST_F(OPS, CopyOfOtherTypesAborts) {
    ggml_context* ctx = context();
    // The values are left unset because the case is about the pair of types alone. Half to single
    // precision is refused, although the opposite direction is covered by the shape test above.
    ggml_tensor* src = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, 8);
    ggml_tensor* dst = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8);
    upload(src);
    place(dst);
    ggml_tensor* node = ggml_cpy(ctx, src, dst);
    // EXPECT_DEATH runs the statement in a child process, so the abort does not take the test
    // program with it. The message must appear on stderr before the assertion text.
    EXPECT_DEATH(compute(node), hostlm_test::regex_escape(
                                    "ggml_cuda_cpy: unsupported type combination (f16 to f32)\n") +
                                    ".*" + hostlm_test::assert_regex("false"));
}

TEST_F(OPS, RepeatsTileTheSource) {
    // Each destination dimension is a whole multiple of the source's, as ggml_repeat demands: 2 x
    // 3 x 1 into 4 x 6 x 2 repeats twice along each of the three. At least one side is on the
    // device in each case, which is what makes the backend take the node.
    const struct {
        const char* what;
        int64_t     ne[3], dst_ne[3];
        bool        src_on_device, dst_on_device;
    } cases[] = {
        {"a row into three rows", {4, 1, 1}, {4, 3, 1}, true, true},
        {"every dimension, staged from the host", {2, 3, 1}, {4, 6, 2}, false, true},
        {"into host memory", {3, 2, 2}, {6, 2, 4}, true, false},
    };
    hostlm_test::Rng     rng(13);
    ggml_context* ctx = context();
    SCOPED_TRACE(rng.seed_text());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ggml_tensor* src = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.ne[0], c.ne[1], c.ne[2]);
        fill(src, rng);
        // Only the dimensions of this tensor are used, so it is never filled. It serves both the
        // CPU node and the device node.
        ggml_tensor* shape = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.dst_ne[0], c.dst_ne[1], c.dst_ne[2]);
        const std::vector<uint8_t> want = on_cpu(ggml_repeat(ctx, src, shape));

        if (c.src_on_device) upload(src);
        ggml_tensor* node = ggml_repeat(ctx, src, shape);
        if (c.dst_on_device) place(node);
        ASSERT_TRUE(compute(node));
        // A host result is read right after compute returns, with no wait here, so the backend
        // must have finished the copy back by then.
        EXPECT_EQ(c.dst_on_device ? device_bytes(node) : host_bytes(node), want);
    }
}

#ifdef HOSTLM_CUDA_EMU
TEST_F(OPS, CopyOfNothingLaunchesNothing) {
    ggml_context* ctx = context();
    // 4 x 0 and 0 x 4 both hold zero elements, so ggml_cpy accepts the pair although the shapes
    // differ.
    ggml_tensor*  src = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 0);
    ggml_tensor*  dst = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 0, 4);
    upload(src);
    place(dst);
    // Drops whatever the upload and placement queued, so that the check below sees only the
    // operations of the copy itself.
    cuda_fake::take_ops();
    // a grid of no blocks would be a failed launch
    ASSERT_TRUE(compute(ggml_cpy(ctx, src, dst)));
    EXPECT_TRUE(cuda_fake::take_ops().empty());
}

TEST_F(OPS, RepeatQueuesACopyPerRowAndRepetition) {
    ggml_context* ctx = context();
    // The source is left unfilled because this test looks at the queued operations and not at the
    // values.
    ggml_tensor* src = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    upload(src);
    ggml_tensor* node = ggml_repeat(ctx, src, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 3));
    place(node);
    cuda_fake::take_ops();
    ASSERT_TRUE(compute(node));
    const std::vector<cuda_fake::op> ops = cuda_fake::take_ops();
    // One source row repeated three times gives three copies, each of 4 floats * 4 bytes = 16
    // bytes. The repeat is thus built from runtime copies between device addresses on stream 0,
    // not from a kernel launch.
    ASSERT_EQ(ops.size(), 3u);
    for (const cuda_fake::op& o : ops) {
        EXPECT_EQ(o.name, "memcpy_async");
        EXPECT_EQ(o.bytes, 16u);
        EXPECT_EQ(o.kind, cudaMemcpyDeviceToDevice);
        EXPECT_EQ(o.stream, 0);
    }
}
#endif

TEST_F(OPS, GatheredRowsEqualTheCpus) {
    // The quantized widths are multiples of 32, the number of values in one block of these
    // formats: 1056 is 33 blocks, 64 is two and 96 is three. A width that is not a multiple could
    // not be stored.
    const struct {
        ggml_type type;
        int64_t   ncols;
    } tables[] = {
        {GGML_TYPE_F32, 33},   // an odd row: its last value alone
        {GGML_TYPE_F32, 1025}, // three blocks of threads, the last nearly idle
        {GGML_TYPE_F16, 7},
        {GGML_TYPE_F16, 512},  // exactly one block of threads
        {GGML_TYPE_Q4_0, 1056},
        {GGML_TYPE_Q4_1, 64},
        {GGML_TYPE_Q5_0, 1056},
        {GGML_TYPE_Q5_1, 96},
        {GGML_TYPE_Q8_0, 1056},
    };
    const struct {
        const char* what;
        bool        rows_on_device, dst_on_device;
    } placements[] = {
        {"host indices, device result", false, true},
        {"device indices, device result", true, true},
        {"host result: ready when the call returns", false, false},
    };
    // The list is out of order, names row 2 twice and skips row 3, so the result must follow the
    // indices and not the table. A duplicate index yields the row twice.
    const std::vector<int32_t> rows = {4, 0, 2, 2, 1};
    hostlm_test::Rng     rng(14);
    ggml_context* ctx = context();
    SCOPED_TRACE(rng.seed_text());
    for (const auto& t : tables) {
        for (const auto& p : placements) {
            SCOPED_TRACE(std::string(ggml_type_name(t.type)) + " × " + std::to_string(t.ncols) + ", " +
                         p.what);
            // A new table is drawn for each pairing, because upload changes where the tensor lives
            // and the CPU reference needs it on the host.
            ggml_tensor* x   = table(ctx, t.type, t.ncols, 5, rng);
            ggml_tensor* idx = indices(ctx, rows);
            const std::vector<uint8_t> want = on_cpu(ggml_get_rows(ctx, x, idx));

            upload(x);
            if (p.rows_on_device) upload(idx);
            ggml_tensor* node = ggml_get_rows(ctx, x, idx);
            if (p.dst_on_device) place(node);
#ifdef HOSTLM_CUDA_EMU
            // The fake's counter runs on across cases, so only the difference from this reading
            // means anything. A host result must cost exactly one device-wide wait.
            const int syncs = cuda_fake::calls("device_synchronize");
#endif
            ASSERT_TRUE(compute(node));
            if (p.dst_on_device) {
                EXPECT_EQ(device_bytes(node), want);
            } else {
                EXPECT_EQ(host_bytes(node), want);
#ifdef HOSTLM_CUDA_EMU
                EXPECT_EQ(cuda_fake::calls("device_synchronize"), syncs + 1);
#endif
            }
        }
    }
}

TEST_F(OPS, GatheringMoreRowsThanAGridHolds) {
    ggml_context* ctx = context();
    hostlm_test::Rng     rng(15);
    ggml_tensor*         x = table(ctx, GGML_TYPE_F32, 2, 7, rng);
    // 65538 rows are three more than the 65535 blocks CUDA allows in a grid's y or z dimension.
    // Since 65535 % 7 is 1, the last three rows are table rows 1, 2 and 3, while the first three
    // are 0, 1 and 2. Work that began again at the front of the index list would therefore show up
    // as wrong values.
    std::vector<int32_t> rows(65535 + 3);
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = (int32_t)(i % 7);
    ggml_tensor* idx = indices(ctx, rows);
    const std::vector<uint8_t> want = on_cpu(ggml_get_rows(ctx, x, idx));

    upload(x);
    ggml_tensor* node = ggml_get_rows(ctx, x, idx);
    place(node);
    ASSERT_TRUE(compute(node));
    EXPECT_EQ(device_bytes(node), want);
}

TEST_F(OPS, RowsOutsideTheTable) {
    ggml_context* ctx = context();
    hostlm_test::Rng     rng(16);
    ggml_tensor*         x = table(ctx, GGML_TYPE_Q8_0, 64, 5, rng);
    upload(x);

    // indices on the host are refused before launch, as the CPU refuses them
    for (int32_t bad : {5, -1}) {
        // The table has five rows, so 5 is the first index past its end and -1 the first before
        // its start. The valid 0 ahead of it shows that the whole list is checked, not just the
        // first entry.
        ggml_tensor* node = ggml_get_rows(ctx, x, indices(ctx, {0, bad}));
        place(node);
        EXPECT_DEATH(compute(node), hostlm_test::assert_regex("r >= 0 && r < ne01")) << bad;
    }

    // indices on the device: a zero row, never a read outside the table
    ggml_tensor* idx = indices(ctx, {1, 5, -1, INT_MIN, 4});
    upload(idx);
    ggml_tensor* node = ggml_get_rows(ctx, x, idx);
    place(node);
    ASSERT_TRUE(compute(node));
    const std::vector<uint8_t> got = device_bytes(node);
    const float*               out = (const float*)got.data();
    const auto row = [&](int r) {
        std::vector<float> v(64);
        // Decodes the expected row from x->data, so the test relies on the host bytes still being
        // there after the upload. nb[1] is the size of a row in quantized bytes, not 64 floats.
        ggml_internal_get_type_traits(GGML_TYPE_Q8_0).to_float((const char*)x->data + r * x->nb[1], v.data(), 64);
        return v;
    };
    EXPECT_EQ(std::vector<float>(out, out + 64), row(1));
    // The three bad indices sit between two good ones, so output rows 1 to 3 must be zero while
    // rows 0 and 4 still hold table rows 1 and 4. One bad index must not disturb its neighbours.
    EXPECT_EQ(std::vector<float>(out + 64, out + 4 * 64), std::vector<float>(3 * 64, 0.0f));
    EXPECT_EQ(std::vector<float>(out + 4 * 64, out + 5 * 64), row(4));
}

TEST_F(OPS, GatheringFromKBlocksAborts) {
    ggml_context* ctx = context();
    hostlm_test::Rng     rng(17);
    ggml_tensor*         x = table(ctx, GGML_TYPE_Q4_K, 256, 2, rng);
    upload(x);
    // Row 1 of two is a valid index, which leaves the table's type as the reason for the abort.
    ggml_tensor* node = ggml_get_rows(ctx, x, indices(ctx, {1}));
    place(node);
    EXPECT_DEATH(compute(node), hostlm_test::assert_regex("false"));
}

} // namespace
