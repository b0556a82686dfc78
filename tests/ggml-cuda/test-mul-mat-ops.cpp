// Matrix products and the type converters through the CUDA backend against
// the CPU backend on the same tensors.
#include "backend-fixture.h"
#include "ggml/quant/blocks.h"

#include <cmath>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace {

using cuda_test::BackendOps;

class MulMat : public BackendOps {
protected:
    // A contiguous host tensor's values as floats.
    static std::vector<float> floats(const ggml_tensor* t) {
        std::vector<float> v((size_t)ggml_nelements(t));
        if (t->type == GGML_TYPE_F32) {
            memcpy(v.data(), t->data, v.size() * sizeof(float));
        } else {
            ggml_internal_get_type_traits(t->type).to_float(t->data, v.data(), (int)v.size());
        }
        return v;
    }
    // A copy of a host tensor with the same bytes.
    ggml_tensor* copy_of(const ggml_tensor* t) {
        ggml_tensor* c = ggml_dup_tensor(context(), t);
        memcpy(c->data, t->data, ggml_nbytes(t));
        return c;
    }
    // Within eps of the sum of |terms| of every dst value: cuBLAS sums in
    // another order, and in half precision on its fast path.
    static void expect_near(const std::vector<float>& got, const std::vector<float>& want,
                            const ggml_tensor* src0, const ggml_tensor* src1, double eps) {
        ASSERT_EQ(got.size(), want.size());
        const std::vector<float> a = floats(src0), b = floats(src1);
        const int64_t k    = src0->ne[0], rows = src0->ne[1], cols = src1->ne[1];
        const int64_t r2   = src1->ne[2] / src0->ne[2];
        for (size_t i = 0; i < got.size(); ++i) {
            const int64_t row = (int64_t)i % rows, col = (int64_t)i / rows % cols;
            const int64_t plane = (int64_t)i / (rows * cols);
            double        abs_terms = 0.0;
            for (int64_t l = 0; l < k; ++l) {
                abs_terms += std::fabs((double)a[((plane / r2) * rows + row) * k + l] *
                                       b[(plane * cols + col) * k + l]);
            }
            ASSERT_NEAR(got[i], want[i], hostlm_test::sum_tolerance(abs_terms, eps))
                << "value " << i;
        }
    }
};

// ---------------------------------------------------------------------------
// Converters

// Random bytes in every field of a K-type row but its units, which are set
// to finite halves: every code and scale bit pattern occurs.
void randomise_k_blocks(ggml_tensor* t, hostlm_test::Rng& rng) {
    uint8_t* p = (uint8_t*)t->data;
    for (size_t i = 0; i < ggml_nbytes(t); ++i) p[i] = (uint8_t)rng.uniform_int(0, 255);
    struct units {
        ggml_type type;
        size_t    d, dmin; // byte offsets; dmin == d when there is no dmin
    };
    const units all[] = {
        {GGML_TYPE_Q2_K, offsetof(block_q2_K, d), offsetof(block_q2_K, dmin)},
        {GGML_TYPE_Q3_K, offsetof(block_q3_K, d), offsetof(block_q3_K, d)},
        {GGML_TYPE_Q4_K, offsetof(block_q4_K, d), offsetof(block_q4_K, dmin)},
        {GGML_TYPE_Q5_K, offsetof(block_q5_K, d), offsetof(block_q5_K, dmin)},
        {GGML_TYPE_Q6_K, offsetof(block_q6_K, d), offsetof(block_q6_K, d)},
    };
    for (const units& u : all) {
        if (u.type != t->type) continue;
        const size_t block = ggml_type_size(t->type);
        for (size_t b = 0; b < ggml_nbytes(t) / block; ++b) {
            for (size_t off : {u.d, u.dmin}) {
                const ggml_fp16_t h = ggml_fp32_to_fp16(rng.uniform(-0.1f, 0.1f));
                memcpy(p + b * block + off, &h, sizeof(h));
            }
        }
    }
}

struct launch_shape {
    dim3 grid, block;
};

// k values converted on the main device, as read back; on the fake device
// the conversion is one launch of this shape.
template <typename dst_t>
std::vector<dst_t> converted(cudaError_t (*convert)(const void*, dst_t*, int, cudaStream_t),
                             const void* dx, int64_t k, const launch_shape& shape) {
    std::vector<dst_t> got((size_t)k);
    void*              dy = nullptr;
    EXPECT_EQ(cuda_rt::malloc(&dy, got.size() * sizeof(dst_t)), cudaSuccess);
#ifdef HOSTLM_CUDA_EMU
    cuda_fake::take_ops();
#endif
    EXPECT_EQ(convert(dx, (dst_t*)dy, (int)k, g_cuda_streams[g_main_device][0]), cudaSuccess);
#ifdef HOSTLM_CUDA_EMU
    const std::vector<cuda_fake::op> ops = cuda_fake::take_ops();
    EXPECT_EQ(ops.size(), 1u);
    if (!ops.empty()) {
        EXPECT_EQ(ops[0].grid.x, shape.grid.x);
        EXPECT_EQ(ops[0].block.x, shape.block.x);
    }
#else
    (void)shape;
#endif
    EXPECT_EQ(cuda_rt::device_synchronize(), cudaSuccess);
    EXPECT_EQ(cuda_rt::memcpy(got.data(), dy, got.size() * sizeof(dst_t), cudaMemcpyDeviceToHost),
              cudaSuccess);
    EXPECT_EQ(cuda_rt::free(dy), cudaSuccess);
    return got;
}

TEST_F(MulMat, ConvertersMatchTheCpuDequantizers) {
    hostlm_test::Rng rng(47);
    const struct {
        ggml_type type;
        int64_t   k;
        bool      random_bytes; // else quantized normal values
        unsigned  blocks, threads;
    } cases[] = {
        {GGML_TYPE_F32, 4096, false, 16, 256},
        {GGML_TYPE_F32, 777, false, 4, 256}, // odd: the last value alone, nothing read past it
        {GGML_TYPE_F16, 4096, false, 16, 256},
        {GGML_TYPE_F16, 777, false, 4, 256},
        // two values a thread: 16 blocks cover 8192, the second half idles
        {GGML_TYPE_Q4_0, 4096, false, 16, 256},
        {GGML_TYPE_Q4_1, 4096, false, 16, 256},
        {GGML_TYPE_Q5_0, 4096, false, 16, 256},
        {GGML_TYPE_Q5_1, 4096, false, 16, 256},
        {GGML_TYPE_Q8_0, 4096, false, 16, 256},
        // a thread block per super-block
        {GGML_TYPE_Q2_K, 4096, false, 16, 64},
        {GGML_TYPE_Q3_K, 4096, false, 16, 64},
        {GGML_TYPE_Q4_K, 4096, false, 16, 32},
        {GGML_TYPE_Q5_K, 4096, false, 16, 64},
        {GGML_TYPE_Q6_K, 4096, false, 16, 64},
        // every bit of codes and scales, high scale bits and fifth bits included
        {GGML_TYPE_Q2_K, 1024, true, 4, 64},
        {GGML_TYPE_Q3_K, 1024, true, 4, 64},
        {GGML_TYPE_Q4_K, 1024, true, 4, 32},
        {GGML_TYPE_Q5_K, 1024, true, 4, 64},
        {GGML_TYPE_Q6_K, 1024, true, 4, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(ggml_type_name(c.type)) + " of " + std::to_string(c.k) +
                     (c.random_bytes ? " from random bytes" : ""));
        ggml_tensor* x = table(context(), c.type, c.k, 1, rng);
        if (c.random_bytes) randomise_k_blocks(x, rng);
        const std::vector<float> want = floats(x);
        void*                    dx   = nullptr;
        ASSERT_EQ(cuda_rt::malloc(&dx, ggml_nbytes(x)), cudaSuccess);
        ASSERT_EQ(cuda_rt::memcpy(dx, x->data, ggml_nbytes(x), cudaMemcpyHostToDevice), cudaSuccess);
        const launch_shape shape{dim3(c.blocks), dim3(c.threads)};
        // the half table: every value rounded to the nearest half
        if (const to_fp16_cuda_t to_fp16 = ggml_get_to_fp16_cuda(c.type)) {
            const std::vector<ggml_fp16_t> got = converted(to_fp16, dx, c.k, shape);
            for (size_t i = 0; i < got.size(); ++i) {
                ASSERT_EQ(got[i], ggml_fp32_to_fp16(want[i])) << "value " << i;
            }
        }
        // the float table: the CPU's values exactly (no contraction on
        // either side)
        if (const to_fp32_cuda_t to_fp32 = ggml_get_to_fp32_cuda(c.type)) {
            const std::vector<float> got = converted(to_fp32, dx, c.k, shape);
            for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << "value " << i;
        }
        EXPECT_EQ(cuda_rt::free(dx), cudaSuccess);
    }
}

// ---------------------------------------------------------------------------
// Products of one device

TEST_F(MulMat, ProductsMatchTheCpu) {
    hostlm_test::Rng rng(4747);
    const struct {
        const char* what;
        ggml_type   type;
        int64_t     k, rows, cols, planes0, planes1;
        bool        weight_on_device;
        double      eps;
    } cases[] = {
        {"all on the host: staged, dst copied back", GGML_TYPE_F32, 64, 48, 40, 1, 1, false, 1e-6},
        {"an F32 weight: Sgemm", GGML_TYPE_F32, 96, 64, 33, 1, 1, true, 1e-6},
        // src1 and the result in halves on 7.5
        {"an F16 weight: GemmEx", GGML_TYPE_F16, 64, 64, 40, 1, 1, true, 2e-3},
        {"a Q4_0 weight: converted to halves", GGML_TYPE_Q4_0, 128, 64, 64, 1, 1, true, 1e-2},
        {"a Q8_0 weight on the host", GGML_TYPE_Q8_0, 64, 32, 40, 1, 1, false, 1e-2},
        {"a Q4_K weight: converted to halves", GGML_TYPE_Q4_K, 256, 64, 40, 1, 1, true, 1e-2},
        {"a Q6_K weight on the host", GGML_TYPE_Q6_K, 256, 32, 33, 1, 1, false, 1e-2},
        // planes 0, 1 of src1 use src0 plane 0; 2, 3 plane 1
        {"src0 planes broadcast over src1's", GGML_TYPE_F32, 64, 32, 40, 2, 4, false, 1e-6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ggml_context* ctx  = context();
        ggml_tensor*  src0 = ggml_new_tensor_3d(ctx, c.type, c.k, c.rows, c.planes0);
        {
            ggml_tensor* rows = table(ctx, c.type, c.k, c.rows * c.planes0, rng);
            memcpy(src0->data, rows->data, ggml_nbytes(src0));
        }
        ggml_tensor* src1 = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.k, c.cols, c.planes1);
        fill(src1, rng);
        const std::vector<float> want = on_cpu(ggml_mul_mat(ctx, src0, src1));

        ggml_tensor* weight = copy_of(src0);
        if (c.weight_on_device) upload(weight);
        ggml_tensor* node = ggml_mul_mat(ctx, weight, src1);
        ASSERT_TRUE(compute(node));
        expect_near(floats(node), want, src0, src1, c.eps);
    }
}

// The F16 single-column paths read device tensors in place.
TEST_F(MulMat, F16SpecialLayoutsMatchTheCpu) {
    hostlm_test::Rng rng(470);
    ggml_context*    ctx = context();
    const auto f16 = [&](int64_t ne0, int64_t ne1, int64_t ne2) {
        ggml_tensor* t = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, ne0, ne1, ne2);
        ggml_tensor* v = table(ctx, GGML_TYPE_F16, ne0 * ne1 * ne2, 1, rng);
        memcpy(t->data, v->data, ggml_nbytes(t));
        return t;
    };
    const auto f32 = [&](int64_t ne0, int64_t ne1, int64_t ne2) {
        ggml_tensor* t = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, ne0, ne1, ne2);
        fill(t, rng);
        return t;
    };
    // keys of 8 heads, 512 positions, shared by 32 query heads: channel c
    // reads key channel c / 4
    ggml_tensor* keys    = f16(64, 8, 512);
    ggml_tensor* queries = f32(64, 32, 1);
    // every other row of a table: neither contiguous nor permuted
    ggml_tensor* table16 = f16(64, 32, 8);
    ggml_tensor* columns = f32(64, 1, 8);
    // 70000 rows: more than a grid's second dimension holds
    ggml_tensor* tall    = f16(32, 140000, 1);
    ggml_tensor* column  = f32(32, 1, 1);

    const auto permuted = [&](ggml_tensor* k, ggml_tensor* q) {
        return ggml_mul_mat(ctx, ggml_permute(ctx, k, 0, 2, 1, 3), ggml_permute(ctx, q, 0, 2, 1, 3));
    };
    const auto strided = [&](ggml_tensor* t, ggml_tensor* y) {
        return ggml_mul_mat(
            ctx, ggml_view_3d(ctx, t, t->ne[0], t->ne[1] / 2, t->ne[2], t->nb[1] * 2, t->nb[2], 0), y);
    };
    const struct {
        const char*  what;
        ggml_tensor *a, *b;
        bool         permute;
    } cases[] = {
        {"both permuted: p021", keys, queries, true},
        {"src0 non-contiguous: nc", table16, columns, false},
        {"70000 rows fold into the grid's first dimension", tall, column, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int    which = c.permute ? 0 : 1;
        ggml_tensor* a     = c.a;
        ggml_tensor* b     = c.b;
        ggml_tensor* cpu_node = which == 0 ? permuted(a, b) : strided(a, b);
        const std::vector<float> want = on_cpu(cpu_node);

        ggml_tensor* da = copy_of(a);
        ggml_tensor* db = copy_of(b);
        upload(da);
        upload(db);
        ggml_tensor* node = which == 0 ? permuted(da, db) : strided(da, db);
        // the views of the uploaded tensors
        for (ggml_tensor* v : {node->src[0], node->src[1]}) {
            if (v == da || v == db) continue;
            v->backend = GGML_BACKEND_GPU;
            share(v);
        }
        node->backend = GGML_BACKEND_GPU;
        place(node);
        ASSERT_TRUE(compute(node));
        const std::vector<uint8_t> bytes = device_bytes(node);
        std::vector<float>         got(want.size());
        memcpy(got.data(), bytes.data(), bytes.size());
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_NEAR(got[i], want[i], 2e-3 * (1.0 + std::fabs(want[i])) * 8) << "value " << i;
        }
    }
}

// A weight split over two devices: each computes its rows in single
// precision and the rows land in their place in every dst column.
struct layer_case;

class SplitMulMat : public MulMat {
protected:
    void expect_layer_matches(const layer_case& c);
    void SetUp() override {
        MulMat::SetUp();
#ifdef HOSTLM_CUDA_EMU
        start({cuda_test::device("A"), cuda_test::device("B")});
#endif
        if (g_device_count < 2) GTEST_SKIP() << "fewer than two CUDA devices";
    }
    void TearDown() override {
        for (ggml_tensor* w : split_) ggml_cuda_free_data(w);
        split_.clear();
        MulMat::TearDown();
    }
    // A copy of a host weight split over the devices by g_tensor_split.
    ggml_tensor* split_copy(const ggml_tensor* t) {
        ggml_tensor* w = copy_of(t);
        w->backend     = GGML_BACKEND_GPU_SPLIT;
        ggml_cuda_transform_tensor(w->data, w);
        split_.push_back(w);
        return w;
    }

private:
    std::vector<ggml_tensor*> split_;
};

TEST_F(SplitMulMat, SplitProductsMatchTheCpu) {
    hostlm_test::Rng rng(4700);
    const struct {
        const char* what;
        ggml_type   type;
        int64_t     k, rows, cols;
        float       split1;
    } cases[] = {
        {"halves, one chunk", GGML_TYPE_F32, 64, 128, 40, 0.5f},
        {"a Q4_0 weight in tiles of 128 rows", GGML_TYPE_Q4_0, 64, 256, 33, 0.5f},
        // 32 columns: the tiled kernels on both devices, each its own rows
        {"Q4_0 through the tiled kernels", GGML_TYPE_Q4_0, 256, 256, 32, 0.5f},
        // 4000 rows: shares of 1984 and 2016 rows, device 1's last tile of
        // 64 partial
        {"Q8_0 through the tiled kernels, a partial last tile", GGML_TYPE_Q8_0, 64, 4000, 32, 0.5f},
        {"a Q5_K weight: floats on both", GGML_TYPE_Q5_K, 256, 256, 40, 0.5f},
        // device 0's share is empty: it takes no part and records no event
        {"an empty share", GGML_TYPE_F32, 64, 64, 40, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_tensor_split[0] = 0.0f;
        g_tensor_split[1] = c.split1;
        ggml_context* ctx  = context();
        ggml_tensor*  src0 = table(ctx, c.type, c.k, c.rows, rng);
        ggml_tensor*  src1 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.k, c.cols);
        fill(src1, rng);
        const std::vector<float> want = on_cpu(ggml_mul_mat(ctx, src0, src1));

        ggml_tensor* node = ggml_mul_mat(ctx, split_copy(src0), src1);
        ASSERT_TRUE(compute(node));
        expect_near(floats(node), want, src0, src1, c.type == GGML_TYPE_F32 ? 1e-6 : 1e-2);
    }
}

// 300 columns over two devices: chunks of 128, 128 and 44 columns on
// streams 0, 1 and 2 of each, and a dst on the main device that its main
// stream may read once the call returns.
TEST_F(SplitMulMat, ChunksOfColumnsRotateOverStreams) {
    hostlm_test::Rng rng(4701);
    g_tensor_split[0] = 0.0f;
    g_tensor_split[1] = 0.5f;
    ggml_context* ctx  = context();
    ggml_tensor*  src0 = table(ctx, GGML_TYPE_F32, 64, 256, rng);
    ggml_tensor*  src1 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 300);
    fill(src1, rng);
    const std::vector<float> want = on_cpu(ggml_mul_mat(ctx, src0, src1));

    ggml_tensor* node = ggml_mul_mat(ctx, split_copy(src0), src1);
    place(node);
#ifdef HOSTLM_CUDA_EMU
    cuda_fake::take_ops();
#endif
    ASSERT_TRUE(compute(node));
#ifdef HOSTLM_CUDA_EMU
    // columns each stream of each device multiplied
    std::map<std::pair<int, int>, unsigned> columns;
    for (const cuda_fake::op& o : cuda_fake::take_ops()) {
        if (o.name == "sgemm") columns[{o.device, o.stream}] += o.grid.y;
    }
    const std::map<std::pair<int, int>, unsigned> expected = {
        {{0, 0}, 128}, {{0, 1}, 128}, {{0, 2}, 44}, {{1, 0}, 128}, {{1, 1}, 128}, {{1, 2}, 44},
    };
    EXPECT_EQ(columns, expected);
#endif
    // on the main stream, with no wait of its own: the fake machine finds
    // any chunk of either device not ordered before this read
    const cudaStream_t main_stream = g_cuda_streams[g_main_device][0];
    std::vector<float> got(want.size());
    ASSERT_EQ(cuda_rt::memcpy_async(got.data(), ggml_cuda_main_data(node), ggml_nbytes(node),
                                    cudaMemcpyDeviceToHost, main_stream),
              cudaSuccess);
    ASSERT_EQ(cuda_rt::stream_synchronize(main_stream), cudaSuccess);
    expect_near(got, want, src0, src1, 1e-6);
}

// Split weights with src1 and dst on the main device, on every path: each
// device's rows land in their place in the main device's dst, and a main
// device that holds no rows still prepares the src1 the others copy.
TEST_F(SplitMulMat, SplitProductsOfOperandsOnTheDevice) {
    hostlm_test::Rng rng(4703);
    // q8_1 columns and the CPU's 8-bit columns each round a value by up to
    // 1/254 of its block's largest; halves by 2^-11 of the value; 64 floats
    // summed in another order, by 2^-24 at each step
    const double q8 = 2.0 / 127, half = 1.0 / 1024, f32 = 64.0 / (1 << 24);
    const struct {
        const char* what;
        ggml_type   type;
        int64_t     k, rows, cols;
        float       split1; // where device 1's rows begin: 0 leaves the main device none
        bool        src1_on_device, dst_on_device;
        double      eps;
    } cases[] = {
        {"q8_1 mat-vec", GGML_TYPE_Q4_0, 256, 256, 1, 0.5f, true, true, q8},
        {"q8_1 mat-vec of a host src1", GGML_TYPE_Q4_0, 256, 256, 1, 0.5f, false, true, q8},
        {"dequantize mat-vec of halves", GGML_TYPE_F16, 256, 256, 1, 0.5f, true, true, half},
        {"tiled", GGML_TYPE_Q4_0, 256, 256, 32, 0.5f, true, true, q8},
        {"tiled K blocks", GGML_TYPE_Q4_K, 256, 256, 32, 0.5f, true, true, q8},
        {"cuBLAS", GGML_TYPE_F32, 64, 128, 40, 0.5f, true, true, f32},
        // the main device holds no rows: the other copies its q8_1 src1
        {"empty main share: q8_1 mat-vec", GGML_TYPE_Q4_0, 256, 256, 1, 0.0f, true, true, q8},
        {"empty main share: q8_1 mat-vec, host dst", GGML_TYPE_Q4_0, 256, 256, 1, 0.0f, true, false, q8},
        {"empty main share: tiled", GGML_TYPE_Q4_0, 256, 256, 32, 0.0f, true, true, q8},
        {"empty main share: tiled, host dst", GGML_TYPE_Q5_1, 256, 256, 32, 0.0f, true, false, q8},
        {"empty main share: dequantize mat-vec", GGML_TYPE_F16, 256, 256, 1, 0.0f, true, true, half},
        {"empty main share: cuBLAS", GGML_TYPE_F32, 64, 128, 40, 0.0f, true, true, f32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_tensor_split[0] = 0.0f;
        g_tensor_split[1] = c.split1;
        ggml_context* ctx  = context();
        ggml_tensor*  src0 = table(ctx, c.type, c.k, c.rows, rng);
        ggml_tensor*  src1 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.k, c.cols);
        fill(src1, rng);
        const std::vector<float> want = on_cpu(ggml_mul_mat(ctx, src0, src1));

        ggml_tensor* x = src1;
        if (c.src1_on_device) {
            x = copy_of(src1);
            upload(x);
        }
        ggml_tensor* node = ggml_mul_mat(ctx, split_copy(src0), x);
        if (c.dst_on_device) place(node);
        ASSERT_TRUE(compute(node));
        std::vector<float> got = floats(node);
        if (c.dst_on_device) {
            const std::vector<uint8_t> bytes = device_bytes(node);
            memcpy(got.data(), bytes.data(), bytes.size());
        }
        expect_near(got, want, src0, src1, c.eps);
    }
}

// A LLaMA-shaped layer: attention weights on the main device, feed-forward
// weights split over both (or there too). Every node runs on the devices; the result equals
// the CPU graph's within eps of the sums of |terms| of the two products that
// end the attention and the feed-forward blocks.
struct layer_case {
    int64_t   n_embd, n_ff, n_tokens;
    ggml_type attention_type, feed_forward_type;
    bool      split_feed_forward; // else on the main device too
    double    eps;
    int       tiled_launches = 0; // launches of the tiled quantized kernels (fake devices)
};

void SplitMulMat::expect_layer_matches(const layer_case& c) {
    const int64_t n_embd = c.n_embd, n_head = 2, head_dim = n_embd / n_head, n_ff = c.n_ff;
    const int64_t n_tokens = c.n_tokens;
    hostlm_test::Rng rng(4702);
    SCOPED_TRACE(rng.seed_text());
    g_tensor_split[0] = 0.0f;
    g_tensor_split[1] = 0.5f;
    ggml_context* ctx = context();

    struct layer {
        ggml_tensor *attn_norm, *wq, *wk, *wv, *wo, *ffn_norm, *w1, *w2, *w3;
        ggml_tensor *x, *pos, *kq_scale;
    };
    // the products' inputs whose sums of |terms| bound the difference
    struct ends {
        ggml_tensor *out, *attention, *feed_forward;
    };
    const auto build = [&](const layer& l) {
        const auto norm = [&](ggml_tensor* t, ggml_tensor* w) {
            return ggml_mul(ctx, ggml_rms_norm(ctx, t, 1e-6f), w);
        };
        const auto rope = [&](ggml_tensor* t) {
            ggml_tensor* heads = ggml_reshape_3d(ctx, t, head_dim, n_head, n_tokens);
            return ggml_rope_custom(ctx, heads, l.pos, (int)head_dim, 0, 0, 0, 10000.0f, 1.0f, 0.0f,
                                    1.0f, 32.0f, 1.0f);
        };
        ggml_tensor* cur = norm(l.x, l.attn_norm);
        ggml_tensor* q   = ggml_permute(ctx, rope(ggml_mul_mat(ctx, l.wq, cur)), 0, 2, 1, 3);
        ggml_tensor* k   = ggml_permute(ctx, rope(ggml_mul_mat(ctx, l.wk, cur)), 0, 2, 1, 3);
        ggml_tensor* v =
            ggml_reshape_3d(ctx, ggml_mul_mat(ctx, l.wv, cur), head_dim, n_head, n_tokens);
        ggml_tensor* kq  = ggml_scale(ctx, ggml_mul_mat(ctx, k, q), l.kq_scale);
        kq               = ggml_soft_max(ctx, ggml_diag_mask_inf(ctx, kq, 0));
        ggml_tensor* kqv = ggml_mul_mat(ctx, ggml_cont(ctx, ggml_permute(ctx, v, 1, 2, 0, 3)), kq);
        ggml_tensor* merged    = ggml_cont(ctx, ggml_permute(ctx, kqv, 0, 2, 1, 3));
        ggml_tensor* attention = ggml_reshape_2d(ctx, merged, n_embd, n_tokens);
        ggml_tensor* x1 = ggml_add(ctx, ggml_mul_mat(ctx, l.wo, attention), l.x);
        cur             = norm(x1, l.ffn_norm);
        ggml_tensor* ff = ggml_mul(ctx, ggml_silu(ctx, ggml_mul_mat(ctx, l.w1, cur)),
                                   ggml_mul_mat(ctx, l.w3, cur));
        return ends{ggml_add(ctx, ggml_mul_mat(ctx, l.w2, ff), x1), attention, ff};
    };

    // rows of n values of deviation 1/sqrt(n), so that activations stay near 1
    const auto weight = [&](ggml_type type, int64_t n, int64_t rows) {
        return table(ctx, type, n, rows, rng, 1.0f / std::sqrt((float)n));
    };
    layer host;
    host.attn_norm = table(ctx, GGML_TYPE_F32, n_embd, 1, rng);
    host.ffn_norm  = table(ctx, GGML_TYPE_F32, n_embd, 1, rng);
    host.wq        = weight(c.attention_type, n_embd, n_embd);
    host.wk        = weight(c.attention_type, n_embd, n_embd);
    host.wv        = weight(c.attention_type, n_embd, n_embd);
    host.wo        = weight(c.attention_type, n_embd, n_embd);
    host.w1        = weight(c.feed_forward_type, n_embd, n_ff);
    host.w3        = weight(c.feed_forward_type, n_embd, n_ff);
    host.w2        = weight(c.feed_forward_type, n_ff, n_embd);
    host.x         = table(ctx, GGML_TYPE_F32, n_embd, n_tokens, rng);
    host.pos       = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens);
    for (int i = 0; i < n_tokens; ++i) ((int32_t*)host.pos->data)[i] = i;
    host.kq_scale = ggml_new_f32(ctx, 1.0f / std::sqrt((float)head_dim));

    const ends               cpu  = build(host);
    const std::vector<float> want = on_cpu(cpu.out);

    // the same layer on the devices
    layer dev = host;
    for (ggml_tensor** t : {&dev.attn_norm, &dev.ffn_norm, &dev.wq, &dev.wk, &dev.wv, &dev.wo,
                            &dev.x, &dev.pos}) {
        *t = copy_of(*t);
        upload(*t);
    }
    for (ggml_tensor** t : {&dev.w1, &dev.w3, &dev.w2}) {
        if (c.split_feed_forward) {
            *t = split_copy(*t);
        } else {
            *t = copy_of(*t);
            upload(*t);
        }
    }
    const ends   gpu = build(dev);
    ggml_cgraph* gf  = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, gpu.out);
    for (int i = 0; i < gf->n_nodes; ++i) {
        ggml_tensor* node = gf->nodes[i];
        const bool   view = node->op == GGML_OP_RESHAPE || node->op == GGML_OP_VIEW ||
                          node->op == GGML_OP_PERMUTE || node->op == GGML_OP_TRANSPOSE;
        view ? share(node) : place(node);
    }
    for (int i = 0; i < gf->n_nodes; ++i) {
        EXPECT_NE(ggml_cuda_take(gf->nodes[i]), nullptr)
            << ggml_op_name(gf->nodes[i]->op) << " node " << i;
    }
#ifdef HOSTLM_CUDA_EMU
    cuda_fake::take_ops();
#endif
    ASSERT_EQ(hostlm_test::compute_graph(gf, 2), GGML_EXIT_SUCCESS);
#ifdef HOSTLM_CUDA_EMU
    int tiled = 0;
    for (const cuda_fake::op& o : cuda_fake::take_ops()) {
        tiled += o.name.rfind("mul_mat_q", 0) == 0;
    }
    EXPECT_EQ(tiled, c.tiled_launches);
#endif
    const std::vector<uint8_t> bytes = device_bytes(gpu.out);
    std::vector<float>         got(want.size());
    memcpy(got.data(), bytes.data(), bytes.size());

    // sums of |terms| of the two closing products, from the CPU's inputs
    const auto abs_terms = [](const std::vector<float>& w, const std::vector<float>& in, int64_t n,
                              int64_t row, int64_t col) {
        double sum = 0.0;
        for (int64_t l = 0; l < n; ++l) sum += std::fabs((double)w[row * n + l] * in[col * n + l]);
        return sum;
    };
    const std::vector<float> wo = floats(host.wo), attention = floats(cpu.attention);
    const std::vector<float> w2 = floats(host.w2), feed_forward = floats(cpu.feed_forward);
    for (int64_t t = 0; t < n_tokens; ++t) {
        for (int64_t i = 0; i < n_embd; ++i) {
            const double terms = abs_terms(wo, attention, n_embd, i, t) +
                                 abs_terms(w2, feed_forward, n_ff, i, t);
            const size_t at = (size_t)(t * n_embd + i);
            ASSERT_NEAR(got[at], want[at], hostlm_test::sum_tolerance(terms, c.eps))
                << "token " << t << ", value " << i;
        }
    }
}

// 64 tokens: halves and floats, within the rounding of the half products
// (GemmEx rounds its results to halves).
TEST_F(SplitMulMat, ALlamaLayerMatchesTheCpuGraph) {
    expect_layer_matches({64, 128, 64, GGML_TYPE_F16, GGML_TYPE_F32, true, 1.0 / 1024});
}

// One token: Q4_0 and Q4_K weights through the mat-vec kernels, whose q8_1
// columns and the CPU's own 8-bit columns each round a value by up to 1/254
// of its block's largest one; the feed-forward on the main device, then
// split over both.
TEST_F(SplitMulMat, ALayerOfOneTokenMatchesTheCpuGraph) {
    for (bool split : {false, true}) {
        SCOPED_TRACE(split ? "split" : "main device");
        expect_layer_matches({256, 512, 1, GGML_TYPE_Q4_0, GGML_TYPE_Q4_K, split, 2.0 / 127});
    }
}

// 32 tokens: Q4_0 and Q5_1 weights through the tiled kernels, a launch a
// product on each device that holds rows.
TEST_F(SplitMulMat, ALayerOf32TokensMatchesTheCpuGraph) {
    for (bool split : {false, true}) {
        SCOPED_TRACE(split ? "split" : "main device");
        expect_layer_matches(
            {256, 512, 32, GGML_TYPE_Q4_0, GGML_TYPE_Q5_1, split, 2.0 / 127, split ? 10 : 7});
    }
}

// 32 tokens of K-quant weights on the main device through the tiled kernels,
// a launch a weight product, every one of the five layouts.
TEST_F(SplitMulMat, ALayerOfABatchOfKQuantWeightsMatchesTheCpuGraph) {
    const struct {
        ggml_type attention, feed_forward;
    } pairs[] = {
        {GGML_TYPE_Q2_K, GGML_TYPE_Q3_K},
        {GGML_TYPE_Q4_K, GGML_TYPE_Q5_K},
        {GGML_TYPE_Q6_K, GGML_TYPE_Q4_K},
    };
    for (const auto& p : pairs) {
        SCOPED_TRACE(std::string(ggml_type_name(p.attention)) + " and " +
                     ggml_type_name(p.feed_forward));
        expect_layer_matches({256, 512, 32, p.attention, p.feed_forward, false, 2.0 / 127, 7});
    }
}

} // namespace
