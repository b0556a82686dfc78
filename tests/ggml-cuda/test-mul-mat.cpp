// Matrix products on fake machines: the path a node takes, the devices'
// rows and the driver's column chunks.
#include "fake-machine.h"

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

using cuda_test::device;
using path = ggml_cuda_mul_mat_path;

// Two fake devices between which a split tensor's rows can be shared. The tests on this fixture
// call planning functions and compare their answers; they launch no kernel.
class MulMatPlan : public cuda_test::FakeMachine {
protected:
    void SetUp() override {
        FakeMachine::SetUp();
        start({device("A"), device("B")});
    }
    // shares starting at these fractions
    static void split(float a, float b) {
        // Each entry is where a device's share begins; it ends where the next one begins, and the
        // last share ends at the last row. (0, 0.5) gives halves, (0, 0) leaves device 0 empty and
        // (1, 1) leaves both empty.
        g_tensor_split[0] = a;
        g_tensor_split[1] = b;
    }
};

void put_all(ggml_backend_type where, std::initializer_list<ggml_tensor*> ts) {
    for (ggml_tensor* t : ts) t->backend = where;
}

TEST_F(MulMatPlan, ChoosesThePathOfEachProduct) {
    // These tensors are headers without data: the 4096 x 4096 Q4_0 table alone would need 9437184
    // bytes, far more than the context's 1 MiB.
    hostlm_test::Context ctx(1 << 20, nullptr, true);
    const auto t = [&](ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2 = 1) {
        return ggml_new_tensor_3d(ctx, type, ne0, ne1, ne2);
    };
    // keys and queries of attention: permuted, one column per head
    ggml_tensor* k_perm  = ggml_permute(ctx, t(GGML_TYPE_F16, 64, 8, 32), 0, 2, 1, 3);
    // The permutation swaps dimensions 1 and 2: 64 x 8 x 1 becomes 64 x 1 x 8, one column for each
    // of 8 heads, and the F16 keys become 64 x 32 x 8.
    ggml_tensor* q_perm  = ggml_permute(ctx, t(GGML_TYPE_F32, 64, 8, 1), 0, 2, 1, 3);
    ggml_tensor* q_flat  = t(GGML_TYPE_F32, 64, 1, 8);
    // a view of every other row: neither contiguous nor permuted
    ggml_tensor* big_f16 = t(GGML_TYPE_F16, 64, 32, 8);
    // Doubling the row stride keeps 16 of the 32 rows. The strides still grow from dimension to
    // dimension, so the view does not count as permuted, but the gaps between its rows make it
    // non-contiguous.
    ggml_tensor* strided = ggml_view_3d(ctx, big_f16, 64, 16, 8, big_f16->nb[1] * 2,
                                        big_f16->nb[2], 0);
    // 48 is not a multiple of 32, so unlike the rows of 64 above this one cannot fall back to the
    // mat-vec kernel and goes to cuBLAS; 4100 = 128 * 32 + 4 fails the same way.
    ggml_tensor* f16_odd_perm = ggml_permute(ctx, t(GGML_TYPE_F16, 48, 8, 32), 0, 2, 1, 3);
    ggml_tensor* q_odd        = t(GGML_TYPE_F32, 48, 1, 8);
    ggml_tensor* f16_4100     = t(GGML_TYPE_F16, 4100, 64);
    ggml_tensor* col_4100     = t(GGML_TYPE_F32, 4100, 1);
    ggml_tensor* f16_4096     = t(GGML_TYPE_F16, 4096, 64);
    ggml_tensor* f32_4096     = t(GGML_TYPE_F32, 4096, 64);
    ggml_tensor* q4_0         = t(GGML_TYPE_Q4_0, 4096, 4096);
    ggml_tensor* q4_K         = t(GGML_TYPE_Q4_K, 4096, 4096);
    ggml_tensor* q6_k         = t(GGML_TYPE_Q6_K, 4096, 64);
    ggml_tensor* q8_1         = t(GGML_TYPE_Q8_1, 4096, 64);
    ggml_tensor* i32          = t(GGML_TYPE_I32, 4096, 64);
    ggml_tensor* col          = t(GGML_TYPE_F32, 4096, 1);
    ggml_tensor* cols2        = t(GGML_TYPE_F32, 4096, 2);
    ggml_tensor* cols32       = t(GGML_TYPE_F32, 4096, 32);
    ggml_tensor* cols33       = t(GGML_TYPE_F32, 4096, 33);
    // One dst serves every case, whatever the shapes of its sources; the cases differ in src0,
    // src1, the capability and the forcing flag.
    ggml_tensor* dst          = t(GGML_TYPE_F32, 64, 1);

    // cc is the lowest capability among the devices holding rows, 610 standing for 6.1, and mmq
    // forces the tiled kernels. Two limits show in the table: a quantized single column takes
    // integer dots at 610 but not at 600, and at 750 more than 32 columns leave the tiled kernels
    // for cuBLAS.
    const struct {
        const char*  what;
        ggml_tensor *src0, *src1;
        int          cc;
        bool         mmq;
        path         expected;
    } cases[] = {
        {"single-column F16, both permuted", k_perm, q_perm, 750, false, path::f16_permuted},
        {"only src0 non-contiguous", strided, q_flat, 750, false, path::f16_noncontiguous},
        // the nc path reads a permuted src0 wrongly: it goes on to the driver
        {"src0 permuted alone, rows of 32", k_perm, q_flat, 750, false, path::dequantize_vec},
        {"src0 permuted alone, rows of 48", f16_odd_perm, q_odd, 750, false, path::cublas},
        {"a row of 4100 cannot take the mat-vec", f16_4100, col_4100, 750, false, path::cublas},
        {"F16 with one column", f16_4096, col, 750, false, path::dequantize_vec},
        {"F16 with 2 columns", f16_4096, cols2, 750, false, path::cublas},
        {"F32 always cuBLAS", f32_4096, col, 750, false, path::cublas},
        {"Q4_0 one column on 6.1", q4_0, col, 610, false, path::quantized_vec},
        {"Q4_0 one column on 6.0: no integer dots", q4_0, col, 600, false, path::dequantize_vec},
        {"Q6_K one column on 6.1", q6_k, col, 610, false, path::quantized_vec},
        {"Q6_K one column on 6.0", q6_k, col, 600, false, path::dequantize_vec},
        {"Q4_0 32 columns on 7.5 are tiled", q4_0, cols32, 750, false, path::tiled},
        {"Q4_0 33 columns on 7.5 go to cuBLAS", q4_0, cols33, 750, false, path::cublas},
        {"... unless the tiled kernels are forced", q4_0, cols33, 750, true, path::tiled},
        {"below 7.0 wide batches stay tiled", q4_0, cols33, 610, false, path::tiled},
        {"Q4_0 2 columns on 6.0", q4_0, cols2, 600, false, path::cublas},
        {"no device holds rows", q4_0, cols2, INT_MAX, false, path::tiled},
        {"a K type one column on 6.1", q4_K, col, 610, false, path::quantized_vec},
        {"a K type 33 columns on 7.5", q4_K, cols33, 750, false, path::cublas},
        {"Q8_1 has no path", q8_1, col, 750, false, path::none},
        {"an integer src0 has none", i32, col, 750, false, path::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        put_all(GGML_BACKEND_GPU, {c.src0, c.src1, dst});
        EXPECT_EQ(ggml_cuda_mul_mat_path_of(c.src0, c.src1, dst, c.cc, c.mmq), c.expected);
    }
    // the F16 special layouts need every tensor on the device
    put_all(GGML_BACKEND_CPU, {dst});
    // The sources keep their GPU marks from the loop, so dst alone decides here. Both products
    // have one column and rows of 64, a multiple of 32, so they land on the dequantizing mat-vec.
    EXPECT_EQ(ggml_cuda_mul_mat_path_of(k_perm, q_perm, dst, 750, false), path::dequantize_vec);
    EXPECT_EQ(ggml_cuda_mul_mat_path_of(strided, q_flat, dst, 750, false), path::dequantize_vec);
}

TEST_F(MulMatPlan, LowestCapabilityCountsOnlyDevicesWithRows) {
    // With the lower value on device 0, the loss of its share shows: the answer is 610 while it
    // holds half the rows and 860 once device 1 holds them all.
    g_compute_capabilities[0] = 610; // fake values: such devices are not usable
    g_compute_capabilities[1] = 860;
    split(0.0f, 0.5f);
    EXPECT_EQ(ggml_cuda_min_compute_capability(), 610);
    // device 0's share is empty
    split(0.0f, 0.0f);
    EXPECT_EQ(ggml_cuda_min_compute_capability(), 860);
    // neither holds rows
    split(1.0f, 1.0f);
    // The minimum over no devices is INT_MAX, which passes every at-least test on the capability;
    // the path table covers that value with its case where no device holds rows.
    EXPECT_EQ(ggml_cuda_min_compute_capability(), INT_MAX);
}

TEST_F(MulMatPlan, GivesEachDeviceItsRows) {
    hostlm_test::Context ctx(1 << 16, nullptr, true);
    // Ranges are half open, and in a split device 1 starts where device 0 ends. For 4000 rows of
    // Q4_K, 2000 / 128 = 15.6, so the boundary is 15 * 128 = 1920, while the last range still ends
    // at 4000, which is no multiple of 128 either.
    const struct {
        const char*       what;
        ggml_type         type;
        int64_t           rows;
        ggml_backend_type backend;
        float             split1;
        int               main_device;
        ggml_cuda_row_range rows0, rows1;
    } cases[] = {
        {"halves of a split", GGML_TYPE_Q4_K, 4096, GGML_BACKEND_GPU_SPLIT, 0.5f, 0,
         {0, 2048}, {2048, 4096}},
        // 2000 rounds down to the row tile of 128
        {"a boundary on whole tiles", GGML_TYPE_Q4_K, 4000, GGML_BACKEND_GPU_SPLIT, 0.5f, 0,
         {0, 1920}, {1920, 4000}},
        {"F16 rows are not rounded", GGML_TYPE_F16, 4000, GGML_BACKEND_GPU_SPLIT, 0.5f, 0,
         {0, 2000}, {2000, 4000}},
        {"an empty share", GGML_TYPE_Q4_K, 4096, GGML_BACKEND_GPU_SPLIT, 0.0f, 0, {0, 0},
         {0, 4096}},
        {"not split: the main device alone", GGML_TYPE_Q4_K, 4096, GGML_BACKEND_GPU, 0.5f, 1,
         {0, 0}, {0, 4096}},
        {"a host src0 too", GGML_TYPE_F32, 100, GGML_BACKEND_CPU, 0.5f, 0, {0, 100}, {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ggml_tensor* src0 = ggml_new_tensor_2d(ctx, c.type, 256, c.rows);
        src0->backend     = c.backend;
        split(0.0f, c.split1);
        // Set for each case, as the one with main device 1 would otherwise leave its value to the
        // next, where device 0 has to get all 100 rows.
        g_main_device                 = c.main_device;
        const ggml_cuda_row_range r0 = ggml_cuda_mul_mat_rows(src0, 0);
        const ggml_cuda_row_range r1 = ggml_cuda_mul_mat_rows(src0, 1);
        EXPECT_EQ(r0.low, c.rows0.low);
        EXPECT_EQ(r0.high, c.rows0.high);
        EXPECT_EQ(r1.low, c.rows1.low);
        EXPECT_EQ(r1.high, c.rows1.high);
    }
}

TEST_F(MulMatPlan, ChunksColumnsOverStreams) {
    const struct {
        const char* what;
        bool        split;
        int         devices;
        int64_t     ne11;
        int64_t     stride;
        int         streams;
    } cases[] = {
        {"300 columns over two devices: 128, 128, 44", true, 2, 300, 128, 3},
        {"one chunk", true, 2, 64, 128, 1},
        {"more chunks than streams", true, 2, 2048, 128, 8},
        {"split over one device: all at once", true, 1, 300, 300, 1},
        {"not split", false, 2, 300, 300, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Only a split over several devices is chunked. The chunks number ne11 / 128 rounded up
        // and the streams are capped at 8: 300 columns need 3, while 2048 make 16 chunks that have
        // to share 8 streams. The stride stays 128 even when the one chunk holds just 64 columns.
        const ggml_cuda_column_chunks chunks = ggml_cuda_column_chunks_of(c.split, c.devices, c.ne11);
        EXPECT_EQ(chunks.stride, c.stride);
        EXPECT_EQ(chunks.streams, c.streams);
    }
}

TEST(MulMatPadding, RoundsSrc1RowsToThePadding) {
    EXPECT_EQ(ggml_cuda_padded_row_size(512), 512);
    EXPECT_EQ(ggml_cuda_padded_row_size(4096), 4096);
    EXPECT_EQ(ggml_cuda_padded_row_size(4100), 4608);
    EXPECT_EQ(ggml_cuda_padded_row_size(32), 512);
}

TEST_F(MulMatPlan, TakesProductsSomePathServes) {
    hostlm_test::Context ctx(1 << 16, nullptr, true);
    const auto product = [&](ggml_type type, int64_t k, int64_t rows, int64_t cols) {
        return ggml_mul_mat(ctx, ggml_new_tensor_2d(ctx, type, k, rows),
                            ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k, cols));
    };
    ggml_tensor* big    = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 64);
    // Its operands are F32 and 64 x 64, sizes with which a product would be taken, so only the
    // node's operation can rule it out.
    ggml_tensor* concat = ggml_concat(ctx, big, big);
    // Columns, rows and row length each need at least 32: the first case has exactly 32 of all
    // three, and the three cases with 31 each fall short in one.
    const struct {
        const char*  what;
        ggml_tensor* node;
        bool         taken;
    } cases[] = {
        {"F32 of 32 × 32 × 32", product(GGML_TYPE_F32, 32, 32, 32), true},
        {"F16", product(GGML_TYPE_F16, 64, 64, 64), true},
        {"Q4_0", product(GGML_TYPE_Q4_0, 64, 64, 64), true},
        {"Q8_0", product(GGML_TYPE_Q8_0, 64, 64, 64), true},
        {"Q2_K", product(GGML_TYPE_Q2_K, 256, 64, 64), true},
        {"Q6_K", product(GGML_TYPE_Q6_K, 256, 64, 64), true},
        {"31 columns", product(GGML_TYPE_F32, 64, 64, 31), false},
        {"31 rows", product(GGML_TYPE_F32, 64, 31, 64), false},
        {"rows of 31 values", product(GGML_TYPE_F32, 31, 64, 64), false},
        // no device path serves these: they stay with the CPU kernels
        {"Q8_1", product(GGML_TYPE_Q8_1, 64, 64, 64), false},
        {"Q8_K", product(GGML_TYPE_Q8_K, 256, 64, 64), false},
        {"I32", product(GGML_TYPE_I32, 64, 64, 64), false},
        // the planner asks for concatenations too
        {"a large CONCAT", concat, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ggml_cuda_can_mul_mat(c.node->src[0], c.node->src[1], c.node), c.taken);
    }
    // without a device nothing goes to a GPU
    g_device_count = 0;
    // Case 0 was taken in the loop, so the device count alone changes the answer.
    EXPECT_FALSE(ggml_cuda_can_mul_mat(cases[0].node->src[0], cases[0].node->src[1], cases[0].node));
}

// ---------------------------------------------------------------------------
// Single-column products: their launches and routes on a fake 7.5 device

class MatVecLaunch : public cuda_test::FakeMachine {
protected:
    void SetUp() override {
        FakeMachine::SetUp();
        start({device("Walker")});
    }
    // The kernel launches queued since the last call.
    static std::vector<cuda_fake::op> launches() {
        // take_ops empties the queue, so a call whose result is dropped serves to forget earlier
        // launches. Copies and fills go through the same queue and are filtered out by the start
        // of their names.
        std::vector<cuda_fake::op> kernels;
        for (const cuda_fake::op& o : cuda_fake::take_ops()) {
            if (o.name.rfind("memcpy", 0) != 0 && o.name.rfind("memset", 0) != 0) kernels.push_back(o);
        }
        return kernels;
    }
    // Runs an op host over nrows rows of a weight of ncols values on device
    // buffers, dst with one float beyond the rows; the answer is dst.
    static std::vector<float> run(ggml_cuda_op_mul_mat_t op, ggml_type type, int64_t ncols,
                                  int64_t nrows) {
        hostlm_test::Context ctx(1 << 16, nullptr, true);
        ggml_tensor* src0 = ggml_new_tensor_2d(ctx, type, ncols, nrows);
        ggml_tensor* src1 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ncols, 1);
        ggml_tensor* dst  = ggml_mul_mat(ctx, src0, src1);
        const int64_t padded = ggml_cuda_padded_row_size(ncols);
        void *w = nullptr, *x = nullptr, *q = nullptr, *d = nullptr;
        EXPECT_EQ(cuda_rt::malloc(&w, ggml_nbytes(src0)), cudaSuccess);
        EXPECT_EQ(cuda_rt::malloc(&x, padded * sizeof(float)), cudaSuccess);
        EXPECT_EQ(cuda_rt::malloc(&q, ggml_cuda_q8_1_row_bytes(padded)), cudaSuccess);
        // The extra float is not filled here, so it still holds the machine's fill afterwards
        // unless a kernel writes past its rows.
        EXPECT_EQ(cuda_rt::malloc(&d, (nrows + 1) * sizeof(float)), cudaSuccess);
        const cudaStream_t stream = g_cuda_streams[0][0];
        EXPECT_EQ(cuda_rt::memset_async(w, 0, ggml_nbytes(src0), stream), cudaSuccess);
        EXPECT_EQ(cuda_rt::memset_async(x, 0, padded * sizeof(float), stream), cudaSuccess);
        EXPECT_EQ(quantize_row_q8_1_cuda((const float*)x, q, (int)ncols, 1, (int)padded, stream),
                  cudaSuccess);
        // Drops the conversion's launch, so that the caller's next launches() lists only what op
        // queued.
        launches();
        op(src0, src1, dst, (const char*)w, (const float*)x, (const char*)q, (float*)d, 0, nrows, 1,
           padded, stream);
        std::vector<float> out((size_t)nrows + 1);
        // op puts its kernel on the stream; the wait makes sure the rows are written before they
        // are copied out and the buffers are freed.
        EXPECT_EQ(cuda_rt::device_synchronize(), cudaSuccess);
        EXPECT_EQ(cuda_rt::memcpy(out.data(), d, out.size() * sizeof(float), cudaMemcpyDeviceToHost),
                  cudaSuccess);
        for (void* p : {w, x, q, d}) EXPECT_EQ(cuda_rt::free(p), cudaSuccess);
        return out;
    }
};

TEST_F(MatVecLaunch, LaunchesAWarpPerRow) {
    // The grid has a block per row, except for Q2_K on floats with two rows a block: (11 + 1) / 2
    // = 6 blocks. Those cover 12 rows, so the kernel has to leave the twelfth alone, and the float
    // kept beyond the rows shows whether it did.
    const struct {
        const char*            what;
        ggml_cuda_op_mul_mat_t op;
        ggml_type              type;
        int64_t                ncols, nrows;
        const char*            kernel;
        unsigned               blocks, block_x, block_y;
    } cases[] = {
        {"11008 rows: 11008 blocks of 32 threads", ggml_cuda_op_mul_mat_vec_q, GGML_TYPE_Q4_0, 32,
         11008, "mul_mat_vec_q4_0_q8_1", 11008, 32, 1},
        {"the same on the float column", ggml_cuda_op_dequantize_mul_mat_vec, GGML_TYPE_Q4_0, 32,
         11008, "dequantize_mul_mat_vec_q4_0", 11008, 32, 1},
        // the second row of the last block is past the slice
        {"Q2_K: 11 rows in 6 blocks of 32 x 2", ggml_cuda_op_dequantize_mul_mat_vec,
         GGML_TYPE_Q2_K, 256, 11, "dequantize_mul_mat_vec_q2_k", 6, 32, 2},
        {"Q2_K's integer dots take a block a row", ggml_cuda_op_mul_mat_vec_q, GGML_TYPE_Q2_K, 256,
         11, "mul_mat_vec_q2_K_q8_1", 11, 32, 1},
        // no row bound: exactly one block a row
        {"Q5_K", ggml_cuda_op_dequantize_mul_mat_vec, GGML_TYPE_Q5_K, 256, 11,
         "dequantize_mul_mat_vec_q5_k", 11, 32, 1},
        {"F16", ggml_cuda_op_dequantize_mul_mat_vec, GGML_TYPE_F16, 4096, 3,
         "dequantize_mul_mat_vec_f16", 3, 32, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<float> out = run(c.op, c.type, c.ncols, c.nrows);
        const std::vector<cuda_fake::op> ops = launches();
        ASSERT_EQ(ops.size(), 1u);
        EXPECT_EQ(ops[0].name, c.kernel);
        EXPECT_EQ(ops[0].grid.x, c.blocks);
        EXPECT_EQ(ops[0].grid.y, 1u);
        EXPECT_EQ(ops[0].block.x, c.block_x);
        EXPECT_EQ(ops[0].block.y, c.block_y);
        EXPECT_EQ(ops[0].bytes, 0u);
        // zero weights give zero rows; the float past them keeps the
        // machine's fill
        for (int64_t r = 0; r < c.nrows; ++r) ASSERT_EQ(out[r], 0.0f) << "row " << r;
        // As a float this pattern is a NaN, which compares unequal even to itself, so the bits are
        // compared instead.
        uint32_t bits;
        memcpy(&bits, &out[c.nrows], sizeof(bits));
        EXPECT_EQ(bits, 0xFFFFFFFFu);
    }
}

TEST_F(MatVecLaunch, ConvertsInBlocksOf256Values) {
    // 4608 padded values / 256 = 18 blocks across, with one line of the grid for each of the 3
    // rows. Padded sizes are multiples of 512, so the division leaves no remainder.
    const cuda_rt::launch_config c = ggml_cuda_quantize_q8_1_config(4608, 3, nullptr);
    EXPECT_EQ(c.grid.x, 18u);
    EXPECT_EQ(c.grid.y, 3u);
    EXPECT_EQ(c.block.x, 256u);
    EXPECT_EQ(c.shared_bytes, 0u);
    EXPECT_EQ(ggml_cuda_q8_1_row_bytes(4096), 128u * 36);
}

// The driver's single-column routes: by the lowest capability of the
// devices holding rows (a fake one below 6.1 here), and F16 always on floats.
TEST_F(MatVecLaunch, RoutesSingleColumns) {
    // kernels lists the expected launches in order; the conversion has to precede the integer
    // product that reads its blocks.
    const struct {
        const char* what;
        ggml_type   type;
        int         cc;
        std::vector<std::string> kernels;
    } cases[] = {
        {"Q4_0 on 7.5: the column to q8_1, then integer dots", GGML_TYPE_Q4_0, 750,
         {"quantize_q8_1", "mul_mat_vec_q4_0_q8_1"}},
        {"Q8_0 on 6.1", GGML_TYPE_Q8_0, 610, {"quantize_q8_1", "mul_mat_vec_q8_0_q8_1"}},
        {"Q4_0 on 6.0: no integer dots", GGML_TYPE_Q4_0, 600, {"dequantize_mul_mat_vec_q4_0"}},
        {"F16 on 7.5", GGML_TYPE_F16, 750, {"dequantize_mul_mat_vec_f16"}},
        {"Q4_K on 7.5", GGML_TYPE_Q4_K, 750, {"quantize_q8_1", "mul_mat_vec_q4_K_q8_1"}},
        {"Q6_K on 6.0", GGML_TYPE_Q6_K, 600, {"dequantize_mul_mat_vec_q6_k"}},
        {"Q2_K on 6.0: two rows a block", GGML_TYPE_Q2_K, 600, {"dequantize_mul_mat_vec_q2_k"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_compute_capabilities[0] = c.cc;
        // Unlike the contexts above, this one holds data, since the column is read from host
        // memory and the result is checked there.
        hostlm_test::Context ctx(4 << 20);
        ggml_tensor* w = ggml_new_tensor_2d(ctx, c.type, 256, 32);
        // Zero bytes mean a zero scale in the quantized types here and 0.0 in F16, so each row's
        // product with the column of ones must be 0 on either route.
        memset(w->data, 0, ggml_nbytes(w));
        w->backend = GGML_BACKEND_GPU;
        ggml_cuda_transform_tensor(w->data, w);
        ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 256, 1);
        for (int i = 0; i < 256; ++i) ((float*)x->data)[i] = 1.0f;
        ggml_tensor* node = ggml_mul_mat(ctx, w, x);
        launches();
        ggml_compute_params params = {};
        params.type                = GGML_TASK_COMPUTE;
        params.nth                 = 1;
        // One column is fewer than the 32 that a product of host tensors needs to be taken, yet
        // this one must be: its weight lies on the device.
        ASSERT_TRUE(ggml_cuda_compute_forward(&params, node));
        std::vector<std::string> names;
        for (const cuda_fake::op& o : launches()) names.push_back(o.name);
        EXPECT_EQ(names, c.kernels);
        for (int i = 0; i < 32; ++i) ASSERT_EQ(((float*)node->data)[i], 0.0f) << "row " << i;
        ggml_cuda_free_data(w);
    }
}

TEST_F(MatVecLaunch, StopsOnRowsAndTypesItCannotServe) {
    // assertion is the text of the check that must stop the host. 4000 = 15 * 256 + 160 and 4100 =
    // 128 * 32 + 4 fail the row checks; "false" is the unconditional one for types without a
    // kernel.
    const struct {
        const char*            what;
        ggml_cuda_op_mul_mat_t op;
        ggml_type              type;
        int64_t                ncols;
        const char*            assertion;
    } cases[] = {
        {"a Q6_K row of 4000", ggml_cuda_op_mul_mat_vec_q, GGML_TYPE_Q6_K, 4000, "ncols % QK_K == 0"},
        {"a Q4_K row of 4000", ggml_cuda_op_dequantize_mul_mat_vec, GGML_TYPE_Q4_K, 4000,
         "ncols % QK_K == 0"},
        {"an F16 row of 4100", ggml_cuda_op_dequantize_mul_mat_vec, GGML_TYPE_F16, 4100,
         "ncols % GGML_CUDA_DMMV_X == 0"},
        {"a Q8_1 src0", ggml_cuda_op_mul_mat_vec_q, GGML_TYPE_Q8_1, 4096, "false"},
        {"a Q8_K src0", ggml_cuda_op_mul_mat_vec_q, GGML_TYPE_Q8_K, 4096, "false"},
        {"a Q8_1 src0 on floats", ggml_cuda_op_dequantize_mul_mat_vec, GGML_TYPE_Q8_1, 4096, "false"},
        {"a Q8_K src0 on floats", ggml_cuda_op_dequantize_mul_mat_vec, GGML_TYPE_Q8_K, 4096, "false"},
        {"F32 has no mat-vec kernel", ggml_cuda_op_dequantize_mul_mat_vec, GGML_TYPE_F32, 4096, "false"},
    };
    hostlm_test::Context ctx(1 << 16, nullptr, true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Created with 4096 values a row, which the block size of every type here divides; the
        // length under test is written into the headers afterwards.
        ggml_tensor* src0 = ggml_new_tensor_2d(ctx, c.type, 4096, 4);
        ggml_tensor* src1 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4096, 1);
        ggml_tensor* dst  = ggml_mul_mat(ctx, src0, src1);
        // rows the tensor library itself would refuse for the type
        src0->ne[0] = src1->ne[0] = c.ncols;
        // The buffers are null, so the assertion has to fire before any of them is used: another
        // kind of crash would not print the expected text. Each death happens in a child process,
        // so the loop goes on.
        EXPECT_DEATH(c.op(src0, src1, dst, nullptr, nullptr, nullptr, nullptr, 0, 4, 1, 4608,
                          g_cuda_streams[0][0]),
                     cuda_test::assert_regex(c.assertion));
    }
}

// The CPU planner gives a product the GPU takes one task and converts
// nothing for it; the others keep every thread and their converted src1.
TEST_F(MulMatPlan, PlannerLeavesProductsTheGpuTakesToOneTask) {
    hostlm_test::Context ctx(4 << 20, nullptr, true);
    // For Q4_0 the CPU kernels need src1 converted, and that takes work memory; the F32 operands
    // of the concatenation need none.
    const auto product = [&](int64_t cols) {
        return ggml_mul_mat(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_Q4_0, 64, 64),
                            ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, cols));
    };
    ggml_tensor* big = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 64);
    const struct {
        const char*  what;
        ggml_tensor* node;
        int          tasks;
        bool         converts;
    } cases[] = {
        {"a product the GPU takes", product(64), 1, false},
        {"31 columns stay with the CPU", product(31), 4, true},
        {"a concatenation", ggml_concat(ctx, big, big), 4, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each graph holds a single operation, its sources being leaves, so the planned work size
        // speaks for that node alone.
        ggml_cgraph* gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, c.node);
        const ggml_cplan plan = ggml_graph_plan(gf, 4);
        ASSERT_EQ(gf->nodes[gf->n_nodes - 1], c.node);
        EXPECT_EQ(plan.n_tasks[gf->n_nodes - 1], c.tasks);
        EXPECT_EQ(plan.work_size > 0, c.converts);
    }
}

} // namespace
