// Which nodes the CUDA backend takes from the CPU executor, and on which
// thread and pass it works: op × placement × pass × thread on a fake device.
#include "fake-machine.h"

#include <string>
#include <vector>

namespace {

using cuda_test::device;

class Dispatch : public cuda_test::FakeMachine {
protected:
    // The base class's SetUp runs first, and then one device is started. With a single device the
    // main device is 0, which the checks on stream and pool below depend on.
    void SetUp() override {
        FakeMachine::SetUp();
        start({device("A")});
    }
};

enum class at { cpu, gpu, split };

// Changes only the tag that says where a tensor lives; no data moves. The table can therefore
// claim any placement, while the operands keep the device copies made for them once at the start.
void put(ggml_tensor* t, at where) {
    t->backend = where == at::cpu ? GGML_BACKEND_CPU
                 : where == at::gpu ? GGML_BACKEND_GPU
                                    : GGML_BACKEND_GPU_SPLIT;
}

TEST_F(Dispatch, TakesNodesWithAnOperandOnTheDevice) {
    hostlm_test::Context ctx(1 << 20);
    ggml_tensor* x   = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 4);
    ggml_tensor* y   = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 4);
    ggml_tensor* idx = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 2);
    // Index 0 is valid for any table with rows, so the cases that really gather rows do not fail
    // on unset indices.
    memset(idx->data, 0, ggml_nbytes(idx));
    const std::vector<ggml_tensor*> in = {x, y, idx};
    // the device copies the backend would work on
    for (ggml_tensor* t : in) {
        // All three operands get real device memory, because some cases below queue actual work on
        // them. The tag is set before the transfer, which works on a tensor marked for the device.
        t->backend = GGML_BACKEND_GPU;
        ggml_cuda_transform_tensor(t->data, t);
    }

    ggml_tensor* sub      = ggml_sub(ctx, x, y);
    ggml_tensor* add      = ggml_add(ctx, x, y);
    ggml_tensor* mul_mat  = ggml_mul_mat(ctx, x, y);
    ggml_tensor* get_rows = ggml_get_rows(ctx, x, idx);
    ggml_tensor* view     = ggml_view_1d(ctx, x, 4, 0);
    ggml_tensor* reshape  = ggml_reshape_1d(ctx, x, 32);
    ggml_tensor* permute  = ggml_permute(ctx, x, 1, 0, 2, 3);
    ggml_tensor* trans    = ggml_transpose(ctx, x);
    ggml_tensor* cpy      = ggml_cpy(ctx, x, y);
    ggml_cuda_assign_buffers_no_scratch(add); // where a device addition writes
    ggml_tensor* gelu     = ggml_unary(ctx, x, GGML_UNARY_OP_GELU);
    ggml_tensor* silu     = ggml_unary(ctx, x, GGML_UNARY_OP_SILU);
    ggml_tensor* tanh     = ggml_unary(ctx, x, GGML_UNARY_OP_TANH);

    const ggml_task_type I = GGML_TASK_INIT, C = GGML_TASK_COMPUTE, F = GGML_TASK_FINALIZE;
    // taken and works are separate answers. Every thread asks about a node in every pass, and all
    // of them must hear that it is taken, or the CPU would compute it as well. Only thread 0 in
    // the COMPUTE pass queues work, so it is queued once. get_rows, gelu and silu have no device
    // buffer of their own, so cases that put their result on the device stay in INIT, where
    // nothing is written.
    const struct {
        const char*    what;
        ggml_tensor*   node;
        at             node_at, src0_at, src1_at;
        ggml_task_type pass;
        int            ith;
        bool           taken;
        bool           works; // queues device work
    } cases[] = {
        {"an operation the backend lacks", sub, at::gpu, at::gpu, at::gpu, C, 0, false, false},
        {"all on the host", add, at::cpu, at::cpu, at::cpu, C, 0, false, false},
        {"a host product ggml_cuda_can_mul_mat declines", mul_mat, at::cpu, at::cpu, at::cpu, C, 0,
         false, false},
        {"rows of a device table on thread 0", get_rows, at::cpu, at::gpu, at::cpu, C, 0, true, true},
        {"rows of a device table on thread 1", get_rows, at::cpu, at::gpu, at::cpu, C, 1, true, false},
        {"rows of a device table in INIT", get_rows, at::cpu, at::gpu, at::cpu, I, 0, true, false},
        {"rows of a device table in FINALIZE", get_rows, at::cpu, at::gpu, at::cpu, F, 0, true, false},
        {"rows of a split table", get_rows, at::cpu, at::split, at::cpu, I, 0, true, false},
        {"device indices only", get_rows, at::cpu, at::cpu, at::gpu, I, 0, true, false},
        {"split indices do not count", get_rows, at::cpu, at::cpu, at::split, C, 0, false, false},
        {"a result on the device", get_rows, at::gpu, at::cpu, at::cpu, I, 0, true, false},
        {"a view shares its source's memory", view, at::gpu, at::gpu, at::cpu, C, 0, true, false},
        {"so does a reshape", reshape, at::gpu, at::gpu, at::cpu, C, 0, true, false},
        {"a permutation", permute, at::gpu, at::gpu, at::cpu, C, 0, true, false},
        {"a transposition", trans, at::gpu, at::gpu, at::cpu, C, 0, true, false},
        {"a copy between device tensors", cpy, at::gpu, at::gpu, at::gpu, C, 0, true, true},
        {"a copy on thread 3", cpy, at::gpu, at::gpu, at::gpu, C, 3, true, false},
        {"an addition on the device", add, at::gpu, at::gpu, at::gpu, C, 0, true, true},
        {"GELU of a device tensor", gelu, at::gpu, at::gpu, at::cpu, I, 0, true, false},
        {"SiLU of a device tensor", silu, at::gpu, at::gpu, at::cpu, I, 0, true, false},
        {"a unary operation the backend lacks", tanh, at::gpu, at::gpu, at::cpu, I, 0, false, false},
        {"a product of device tensors", mul_mat, at::cpu, at::gpu, at::gpu, C, 0, true, true},
        {"a product of device tensors on thread 1", mul_mat, at::cpu, at::gpu, at::gpu, C, 1, true,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ", pass " + std::to_string(c.pass) + ", thread " +
                     std::to_string(c.ith));
        // Nodes share x and y, and tags stay as the last case left them, so every case sets the
        // node and each source it has. Unary operations and views have no src[1].
        put(c.node, c.node_at);
        put(c.node->src[0], c.src0_at);
        if (c.node->src[1] != nullptr) put(c.node->src[1], c.src1_at);
        ggml_compute_params params = {};
        params.type                = c.pass;
        params.ith                 = c.ith;
        // Four threads make the indices 1 and 3 in the table valid ones.
        params.nth                 = 4;
        // Empties the record first, so that the check below sees only what this one call queued.
        cuda_fake::take_ops();
        EXPECT_EQ(ggml_cuda_compute_forward(&params, c.node), c.taken);
        EXPECT_EQ(!cuda_fake::take_ops().empty(), c.works);
    }
    // The cases leave the tags wherever the last one put them. They are set back to the device,
    // where these tensors really have memory, before that memory is freed.
    for (ggml_tensor* t : {x, y, idx, add}) {
        t->backend = GGML_BACKEND_GPU;
        ggml_cuda_free_data(t);
    }
}

TEST_F(Dispatch, WithoutDevicesDeclinesEveryNode) {
    hostlm_test::Context ctx(1 << 16);
    ggml_tensor* x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8);
    x->backend     = GGML_BACKEND_GPU;
    // A view of a device tensor is a node the backend takes when it has a device, as the table
    // above shows, so the refusal can only come from the device count.
    ggml_tensor* v = ggml_view_1d(ctx, x, 4, 0);
    v->backend     = GGML_BACKEND_GPU;
    ggml_compute_params params = {};
    params.type                = GGML_TASK_COMPUTE;
    g_device_count             = 0; // the zero-device road; the next set-up restores it
    EXPECT_FALSE(ggml_cuda_compute_forward(&params, v));
}

// What the driver handed an op host, and the staged operands as they were
// on the device then.
struct seen_call {
    // The pointers are good for comparison only. A staged operand goes back to the pool when the
    // driver returns, which is why its contents are saved in src0 during the call.
    const float*       src0_dd = nullptr;
    const float*       src1_dd = nullptr;
    float*             dst_dd  = nullptr;
    cudaStream_t       stream  = nullptr;
    std::vector<float> src0;
};
seen_call g_seen;

// An op host that records its call and writes 1, 2, 3, ... to dst.
void recording_op(const ggml_tensor* src0, const ggml_tensor* src1, ggml_tensor* dst,
                  const float* src0_dd, const float* src1_dd, float* dst_dd, const cudaStream_t& stream) {
    (void)src1;
    // Replaces the whole record, so nothing from an earlier call can satisfy a later check.
    g_seen         = seen_call{src0_dd, src1_dd, dst_dd, stream, {}};
    g_seen.src0.resize((size_t)ggml_nelements(src0));
    // The driver may have staged src0 with an asynchronous copy on this stream. Without the wait,
    // the read below could fetch the memory before the data has arrived.
    ASSERT_EQ(cuda_rt::stream_synchronize(stream), cudaSuccess);
    ASSERT_EQ(cuda_rt::memcpy(g_seen.src0.data(), src0_dd, g_seen.src0.size() * sizeof(float),
                              cudaMemcpyDeviceToHost),
              cudaSuccess);
    // The copy to dst is asynchronous and may still read from this buffer after the function has
    // returned, so it must be static and not a local that dies with the call.
    static std::vector<float> pattern;
    pattern.resize((size_t)ggml_nelements(dst));
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = (float)(i + 1);
    ASSERT_EQ(cuda_rt::memcpy_async(dst_dd, pattern.data(), pattern.size() * sizeof(float),
                                    cudaMemcpyHostToDevice, stream),
              cudaSuccess);
}

int cached_buffers() {
    int n = 0;
    // Counts the occupied entries in the main device's pool; an entry with a null pointer is free.
    for (const cuda_pool_entry& e : g_cuda_buffer_pool[g_main_device]) n += e.ptr != nullptr;
    return n;
}

TEST_F(Dispatch, DriverStagesHostOperandsAndCopiesHostResultsBack) {
    hostlm_test::Context ctx(1 << 20);
    ggml_tensor* base = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 4, 3, 2);
    for (int i = 0; i < 24; ++i) ((float*)base->data)[i] = (float)i;
    // planes 2 rows of a 3-row tensor apart: rows are not evenly spaced
    ggml_tensor* gappy  = ggml_view_3d(ctx, base, 4, 2, 2, base->nb[1], base->nb[2], 0);
    ggml_tensor* factor = ggml_new_f32(ctx, 2.0f);
    ggml_tensor* dst    = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 4, 2, 2);
    // Each plane of the view keeps two rows of four, but planes start 3 rows, or 12 elements,
    // apart. The second one therefore begins at 12, and the values 8 to 11 are skipped. Staging
    // the view as one flat block of 16 floats would bring them in.
    const std::vector<float> want_gappy = {0, 1, 2, 3, 4, 5, 6, 7, 12, 13, 14, 15, 16, 17, 18, 19};
    std::vector<float> want_base(24);
    for (int i = 0; i < 24; ++i) want_base[i] = (float)i;

    // a host result is in place when the driver returns, after a device-wide wait
    const int syncs = cuda_fake::calls("device_synchronize");
    // The result is a host tensor, so recording_op writes to a staged buffer, and the driver has
    // to copy it back and wait before dst->data can be read.
    ggml_cuda_run_op(gappy, nullptr, dst, recording_op);
    EXPECT_EQ(g_seen.src0, want_gappy);
    EXPECT_EQ(g_seen.stream, g_cuda_streams[0][0]);
    EXPECT_EQ(g_seen.src1_dd, nullptr);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(((float*)dst->data)[i], (float)(i + 1)) << i;
    EXPECT_EQ(cuda_fake::calls("device_synchronize"), syncs + 1);
    EXPECT_EQ(cached_buffers(), 2); // the staged source and the result went back to the pool

    // a SCALE node reads its host factor itself
    ggml_tensor* scaled = ggml_scale(ctx, base, factor);
    // The factor is passed as src1, yet the op host must see a null src1_dd: for SCALE the driver
    // does not stage it. The full 24 values of base also show that a contiguous source is staged
    // whole.
    ggml_cuda_run_op(base, factor, scaled, recording_op);
    EXPECT_EQ(g_seen.src0, want_base);
    EXPECT_EQ(g_seen.src1_dd, nullptr);
    // any other node has its host src1 staged too
    ggml_tensor* added = ggml_add(ctx, base, base);
    ggml_cuda_run_op(base, base, added, recording_op);
    EXPECT_NE(g_seen.src1_dd, nullptr);

    // device operands and a device result are used where they are
    base->backend = GGML_BACKEND_GPU;
    ggml_cuda_transform_tensor(base->data, base);
    ggml_cuda_assign_buffers_no_scratch(dst);
    // The count and the record are both restarted here, after the upload and the buffer
    // assignment, so that only the driver's own waits and copies are judged.
    const int syncs_now = cuda_fake::calls("device_synchronize");
    cuda_fake::take_ops();
    ggml_cuda_run_op(base, nullptr, dst, recording_op);
    // Equal addresses prove that no staging copy was made. Equal contents alone would not show
    // that.
    EXPECT_EQ(g_seen.src0_dd, ggml_cuda_main_data(base));
    EXPECT_EQ(g_seen.dst_dd, ggml_cuda_main_data(dst));
    EXPECT_EQ(cuda_fake::calls("device_synchronize"), syncs_now); // nothing waits
    for (const cuda_fake::op& o : cuda_fake::take_ops()) {
        // the op host's own read of its source is a synchronous copy
        EXPECT_FALSE(o.name == "memcpy_async" && o.kind == cudaMemcpyDeviceToHost) << "a copy back";
    }

    // split operands other than src0 are refused
    ggml_tensor* split = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 4, 3, 2);
    // The tag alone is enough. The tensor gets no device data, because the driver must refuse it
    // before using any.
    split->backend     = GGML_BACKEND_GPU_SPLIT;
    EXPECT_DEATH(ggml_cuda_run_op(base, split, dst, recording_op),
                 cuda_test::assert_regex("!use_src1 || src1->backend != GGML_BACKEND_GPU_SPLIT"));
    // The destination is checked even when there is no src1. Both refusals run in child processes,
    // so base and dst are still intact here and can be freed.
    EXPECT_DEATH(ggml_cuda_run_op(base, nullptr, split, recording_op),
                 cuda_test::assert_regex("dst->backend != GGML_BACKEND_GPU_SPLIT"));
    ggml_cuda_free_data(base);
    ggml_cuda_free_data(dst);
}

} // namespace
