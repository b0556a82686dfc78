// The CUDA backend behind the backend interface: its tables, buffers and
// their tensor records, transfers, and a graph of a transformer layer's
// non-matrix nodes computed there against the CPU backend.
#include "backend-fixture.h"
#include "ggml/backend-fixture.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

#ifdef HOSTLM_CUDA_EMU
#define BACKEND CudaBackend
#else
#define BACKEND GpuCudaBackend
#endif

class BACKEND : public cuda_test::DeviceFixture {
protected:
    void SetUp() override {
        DeviceFixture::SetUp();
        // A skip in the base's SetUp returns only from that function, so it has to be tested here
        // before a device is touched.
        if (IsSkipped()) return;
        backend_.reset(ggml_backend_cuda_init());
        ASSERT_NE(backend_, nullptr);
        // 4 MiB for everything a test allocates. The buffer comes from the backend and the
        // allocator hands out parts of the buffer, which fixes the order of these steps.
        buffer_.reset(ggml_backend_alloc_buffer(backend_.get(), 4 << 20));
        ASSERT_NE(buffer_, nullptr);
        alloc_.reset(ggml_allocr_new_from_buffer(buffer_.get()));
        // tensors whose data the buffer gives
        ggml_init_params params = {16 << 20, nullptr, true};
        ctx_                    = ggml_init(params);
    }
    // Releases in the reverse of SetUp's order, so that nothing outlives what it was made from. It
    // also runs after a skip or a failed assertion, when ctx_ may still be null and the resets
    // find nothing to free.
    void TearDown() override {
        if (ctx_ != nullptr) ggml_free(ctx_);
        alloc_.reset();
        buffer_.reset();
        backend_.reset();
        DeviceFixture::TearDown();
    }

    // Gives a tensor of ctx_ its address in the buffer; before that it has a shape but no data. It
    // returns its argument so that it can wrap the call that creates the tensor.
    ggml_tensor* allocated(ggml_tensor* t) {
        ggml_allocr_alloc(alloc_.get(), t);
        return t;
    }

    backend_test::Backend backend_;
    backend_test::Buffer  buffer_;
    backend_test::Allocr  alloc_;
    ggml_context*         ctx_ = nullptr;
};

TEST_F(BACKEND, NameAlignmentAndAllocationSizes) {
    EXPECT_STREQ(ggml_backend_name(backend_.get()), "CUDA");
    EXPECT_EQ(ggml_backend_get_alignment(backend_.get()), 128u);
    // Q4_0 packs 32 values in 18 bytes: a row of 4000 is 125 blocks or 2250 bytes, and ten rows
    // 22500. The padding comes once, after the last row, so it is 54 bytes and not 540.
    const struct {
        ggml_type type;
        int64_t   ne0, ne1;
        size_t    bytes;
    } cases[] = {
        // 4000 values: 96 of padding to a multiple of 512, as 3 blocks
        {GGML_TYPE_Q4_0, 4000, 10, 22500 + 54},
        {GGML_TYPE_Q4_0, 4096, 10, 23040}, // whole tiles: no padding
        {GGML_TYPE_F32, 4000, 10, 160000}, // float rows are never padded
        {GGML_TYPE_F16, 4000, 10, 80000},
    };
    for (const auto& c : cases) {
        ggml_tensor* t = ggml_new_tensor_2d(ctx_, c.type, c.ne0, c.ne1);
        EXPECT_EQ(ggml_backend_buffer_get_alloc_size(buffer_.get(), t), c.bytes)
            << ggml_type_name(c.type) << " " << c.ne0;
    }
}

TEST_F(BACKEND, TensorRecordsOfABuffer) {
    ggml_tensor* t = allocated(ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, 16, 4));
    ASSERT_NE(t->extra, nullptr);
    EXPECT_EQ(t->backend, GGML_BACKEND_GPU);
    EXPECT_EQ(ggml_cuda_main_data(t), t->data);

    // a view of the first byte shares the record; one further in has its own
    ggml_tensor* head = ggml_view_1d(ctx_, t, 16, 0);
    // A row is 16 × 4 = 64 bytes, so this view starts 128 bytes in, which also meets the backend's
    // alignment of 128.
    ggml_tensor* tail = ggml_view_1d(ctx_, t, 16, 2 * t->nb[1]);
    ASSERT_EQ(tail->data, (char*)t->data + 2 * t->nb[1]);
    // The views take their address from t and do not pass through the allocator, so their records
    // have to be set up by an explicit call.
    ggml_backend_buffer_init_tensor(buffer_.get(), head);
    ggml_backend_buffer_init_tensor(buffer_.get(), tail);
    EXPECT_EQ(head->extra, t->extra);
    EXPECT_NE(tail->extra, t->extra);
    EXPECT_EQ(ggml_cuda_main_data(tail), (char*)t->data + 2 * t->nb[1]);
    EXPECT_EQ(tail->backend, GGML_BACKEND_GPU);

#ifdef HOSTLM_CUDA_EMU
    // quantized rows end in zeros up to a whole tile, even in fresh memory
    ggml_tensor*  q       = allocated(ggml_new_tensor_2d(ctx_, GGML_TYPE_Q8_0, 4000, 1));
    // Q8_0 packs 32 values in 34 bytes: 4000 values take 4250, and 3 blocks of padding bring the
    // size to 4352. The last 102 bytes have to be zeros.
    const size_t  data    = ggml_nbytes(q);
    const size_t  padded  = ggml_backend_buffer_get_alloc_size(buffer_.get(), q);
    std::vector<uint8_t> bytes(padded);
    ggml_backend_synchronize(backend_.get());
    // A direct runtime copy, since ggml_backend_tensor_get aborts on a read past the tensor's own
    // bytes and the padding lies there. The synchronize before it lets pending device work finish.
    ASSERT_EQ(cuda_rt::memcpy(bytes.data(), q->data, padded, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + data, bytes.end()), std::vector<uint8_t>(padded - data, 0));
#endif
}

TEST_F(BACKEND, TransfersStayInsideTheTensor) {
    ggml_tensor*       t = allocated(ggml_new_tensor_1d(ctx_, GGML_TYPE_F32, 8));
    std::vector<float> in = {1, 2, 3, 4, 5, 6, 7, 8}, out(8);
    ggml_backend_tensor_set(t, in.data(), 0, 32);
    ggml_backend_tensor_get(t, out.data(), 0, 32);
    EXPECT_EQ(out, in);
    // Offset 28 plus 4 bytes ends exactly at the tensor's 32, the furthest a write may reach.
    ggml_backend_tensor_set(t, in.data(), 28, 4); // the last value alone

    // One byte too far: 1 + 32 is 33, as is 4 + 29 in the read below.
    EXPECT_DEATH(ggml_backend_tensor_set(t, in.data(), 1, 32), "tensor write out of bounds");
    EXPECT_DEATH(ggml_backend_tensor_get(t, out.data(), 4, 29), "tensor read out of bounds");
    // an offset that wraps around with the size is out of bounds too
    EXPECT_DEATH(ggml_backend_tensor_set(t, in.data(), SIZE_MAX - 1, 4), "tensor write out of bounds");
    // SIZE_MAX - 1 plus 4 wraps to 2, which a check of the bare sum would find well inside 32
    // bytes.
    EXPECT_DEATH(ggml_backend_tensor_get(t, out.data(), SIZE_MAX - 1, 4), "tensor read out of bounds");
}

TEST_F(BACKEND, GraphOfATransformerLayersRowOperations) {
    // attention scores and a feed-forward row of a small layer, every node
    // but the products: norms, weights, rotations, scaling, mask, soft-max,
    // activations and the residual
    const int64_t n_embd = 64, n_head = 2, n_tokens = 4, head_dim = n_embd / n_head;
    hostlm_test::Rng rng(41);
    SCOPED_TRACE(rng.seed_text());

    struct graph_inputs {
        ggml_tensor *x, *norm_w, *pos, *scale, *scores;
    };
    // Both backends build their graph through this one function, so the nodes come in the same
    // order and can be compared by index.
    const auto build = [&](ggml_context* ctx, const graph_inputs& in) {
        ggml_tensor* cur = ggml_mul(ctx, ggml_rms_norm(ctx, in.x, 1e-6f), in.norm_w);
        // 64 values a token become 2 heads of 32, with the tokens in dimension 2, where the
        // rotation expects one position for each index.
        ggml_tensor* q   = ggml_reshape_3d(ctx, cur, head_dim, n_head, n_tokens);
        q                = ggml_rope_custom(ctx, q, in.pos, (int)head_dim, 0, 0, 4096, 10000.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
        ggml_tensor* kq  = ggml_scale(ctx, in.scores, in.scale);
        // With n_past 0, row r of each head keeps columns 0 to r, so the first row's whole weight
        // falls on column 0.
        kq               = ggml_soft_max(ctx, ggml_diag_mask_inf(ctx, kq, 0));
        ggml_tensor* ff  = ggml_unary(ctx, ggml_norm(ctx, cur, 1e-5f), GGML_UNARY_OP_GELU);
        ff               = ggml_add(ctx, ggml_unary(ctx, ff, GGML_UNARY_OP_SILU), in.x);
        ggml_cgraph* gf  = ggml_new_graph(ctx);
        // Three ends are expanded into one graph. q and ff both start from cur, which enters the
        // graph once, with the first of them.
        ggml_build_forward_expand(gf, ggml_reshape_2d(ctx, q, n_embd, n_tokens));
        ggml_build_forward_expand(gf, kq);
        ggml_build_forward_expand(gf, ff);
        return gf;
    };
    const std::vector<float> x      = rng.normal_vector(n_embd * n_tokens);
    const std::vector<float> norm_w = rng.normal_vector(n_embd);
    const std::vector<float> scores = rng.normal_vector(n_tokens * n_tokens * n_head, 0.0f, 3.0f);
    const std::vector<int32_t> pos  = {0, 1, 2, 3};
    const float               scale = 0.125f;

    // The context decides where the data lives: the CPU's gives each tensor host memory at once,
    // while ctx_ makes bare shapes that need the buffer.
    const auto make_inputs = [&](ggml_context* ctx) {
        graph_inputs in;
        in.x      = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_embd, n_tokens);
        in.norm_w = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n_embd);
        in.pos    = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens);
        in.scale  = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
        in.scores = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, n_tokens, n_tokens, n_head);
        return in;
    };

    // the CPU's results
    hostlm_test::Context cpu_ctx(16 << 20);
    graph_inputs         host = make_inputs(cpu_ctx);
    memcpy(host.x->data, x.data(), x.size() * 4);
    memcpy(host.norm_w->data, norm_w.data(), norm_w.size() * 4);
    memcpy(host.pos->data, pos.data(), pos.size() * 4);
    memcpy(host.scale->data, &scale, 4);
    memcpy(host.scores->data, scores.data(), scores.size() * 4);
    ggml_cgraph* cpu_graph = build(cpu_ctx, host);
    ASSERT_EQ(hostlm_test::compute_graph(cpu_graph, 2), GGML_EXIT_SUCCESS);

    // the same graph in the CUDA buffer
    graph_inputs dev = make_inputs(ctx_);
    // The inputs need their device memory before tensor_set can write to it. The nodes between get
    // theirs later, from ggml_allocr_alloc_graph.
    for (ggml_tensor* t : {dev.x, dev.norm_w, dev.pos, dev.scale, dev.scores}) allocated(t);
    ggml_backend_tensor_set(dev.x, x.data(), 0, x.size() * 4);
    ggml_backend_tensor_set(dev.norm_w, norm_w.data(), 0, norm_w.size() * 4);
    ggml_backend_tensor_set(dev.pos, pos.data(), 0, pos.size() * 4);
    ggml_backend_tensor_set(dev.scale, &scale, 0, 4);
    ggml_backend_tensor_set(dev.scores, scores.data(), 0, scores.size() * 4);
    ggml_cgraph* gf = build(ctx_, dev);
    ggml_allocr_alloc_graph(alloc_.get(), gf);
    ggml_backend_graph_compute(backend_.get(), gf);

    // the results: the allocator reuses the memory of the nodes between
    ASSERT_EQ(gf->n_nodes, cpu_graph->n_nodes);
    int results = 0;
    for (int i = 0; i < gf->n_nodes; ++i) {
        const ggml_tensor* node = gf->nodes[i];
        const ggml_tensor* want = cpu_graph->nodes[i];
        bool used = false;
        for (int j = 0; j < gf->n_nodes; ++j) {
            // A node that another one reads is an intermediate, and its memory may already hold a
            // later node's values, so only nodes without a reader are compared.
            used = used || gf->nodes[j]->src[0] == node || gf->nodes[j]->src[1] == node;
        }
        if (used) continue;
        ++results;
        SCOPED_TRACE(std::string(ggml_op_name(node->op)) + " node " + std::to_string(i));
        std::vector<float> got((size_t)ggml_nelements(node));
        ggml_backend_tensor_get(node, got.data(), 0, got.size() * 4);
        // The CPU context gives every node memory of its own, so the expected values can be read
        // in place. The bound below is about 0.002 for a value near 0 and 0.004 for one of size 1.
        const float* w = (const float*)want->data;
        for (size_t k = 0; k < got.size(); ++k) {
            // the half tables of the CPU's soft-max and activations bound the difference
            ASSERT_NEAR(got[k], w[k], 4.0 / 2048 * (std::fabs(w[k]) + 1.0)) << k;
        }
    }
    // One for each expanded end: rotations, weights and feed-forward row. Without this count, a
    // loop that skipped every node would pass.
    EXPECT_EQ(results, 3);
}

TEST_F(BACKEND, NodesTheBackendLacksAbortTheGraph) {
    ggml_tensor* a   = allocated(ggml_new_tensor_1d(ctx_, GGML_TYPE_F32, 8));
    ggml_tensor* b   = allocated(ggml_new_tensor_1d(ctx_, GGML_TYPE_F32, 8));
    ggml_tensor* sub = ggml_sub(ctx_, a, b);
    // The abort message quotes the node's name, so the name set here has to match the text
    // expected below.
    ggml_set_name(sub, "difference");
    ggml_cgraph* gf = ggml_new_graph(ctx_);
    ggml_build_forward_expand(gf, sub);
    ggml_allocr_alloc_graph(alloc_.get(), gf);
    // Only the compute runs in the child process. Building and allocating the graph have to
    // succeed before it, and gf is still usable for the plan below.
    EXPECT_DEATH(ggml_backend_graph_compute(backend_.get(), gf),
                 hostlm_test::regex_escape(
                     "ggml_backend_cuda_graph_compute: error: op not supported difference (SUB)\n") +
                     ".*" + hostlm_test::assert_regex("ok"));

    // graph plans are not offered
    EXPECT_DEATH(ggml_backend_graph_plan_create(backend_.get(), gf),
                 hostlm_test::assert_regex("!\"not implemented\""));
}

#ifdef HOSTLM_CUDA_EMU
class CudaBackendWithoutDevices : public cuda_test::FakeMachine {};

TEST_F(CudaBackendWithoutDevices, IsNotOffered) {
    // Started with an empty device list, the machine makes init return null instead of aborting. A
    // caller has to test for that, as the fixture's SetUp does.
    start({});
    EXPECT_EQ(ggml_backend_cuda_init(), nullptr);
}
#endif

} // namespace
