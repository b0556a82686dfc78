// The CUDA backend's side of every node: whether it takes the node (only
// thread 0's compute pass then works), the table of what computes each
// operation, and the common driver that stages host operands on the main
// device, runs an op host on its stream 0 and copies a host result back.
#include "cuda-impl.h"

namespace {

// A node is for the GPU when it, its first source (split or not) or its
// second source (not split) lives there.
bool any_on_device(const ggml_tensor* node) {
    const ggml_tensor* src0 = node->src[0];
    const ggml_tensor* src1 = node->src[1];
    return node->backend == GGML_BACKEND_GPU || (src0 != nullptr && ggml_cuda_on_device(src0)) ||
           (src1 != nullptr && src1->backend == GGML_BACKEND_GPU);
}

// Views, reshapes and permutations share their source's device memory.
void nothing_to_do(const ggml_tensor*, const ggml_tensor*, ggml_tensor*) {}

// DUP and CONT copy their source into the node itself.
void duplicate(const ggml_tensor* src0, const ggml_tensor*, ggml_tensor* node) {
    ggml_cuda_cpy(src0, node, nullptr);
}

template <ggml_cuda_op_host_t op>
void through_driver(const ggml_tensor* src0, const ggml_tensor* src1, ggml_tensor* dst) {
    ggml_cuda_run_op(src0, src1, dst, op);
}

void rope(const ggml_tensor* src0, const ggml_tensor* src1, ggml_tensor* dst) {
    GGML_ASSERT(ggml_is_contiguous(src0));
    ggml_cuda_run_op(src0, src1, dst, ggml_cuda_op_rope);
}

ggml_cuda_func_t unary_function_of(const ggml_tensor* node) {
    switch (ggml_get_unary_op(node)) {
        case GGML_UNARY_OP_GELU: return through_driver<ggml_cuda_op_gelu>;
        case GGML_UNARY_OP_SILU: return through_driver<ggml_cuda_op_silu>;
        default: return nullptr;
    }
}

// What computes each operation the backend has; null for the others.
ggml_cuda_func_t function_of(const ggml_tensor* node) {
    switch (node->op) {
        case GGML_OP_DUP:
        case GGML_OP_CONT: return duplicate;
        case GGML_OP_REPEAT: return through_driver<ggml_cuda_op_repeat>;
        case GGML_OP_CPY: return ggml_cuda_cpy;
        case GGML_OP_RESHAPE:
        case GGML_OP_VIEW:
        case GGML_OP_PERMUTE:
        case GGML_OP_TRANSPOSE: return nothing_to_do;
        case GGML_OP_GET_ROWS: return through_driver<ggml_cuda_op_get_rows>;
        case GGML_OP_ADD: return through_driver<ggml_cuda_op_add>;
        case GGML_OP_MUL: return through_driver<ggml_cuda_op_mul>;
        case GGML_OP_NORM: return through_driver<ggml_cuda_op_norm>;
        case GGML_OP_RMS_NORM: return through_driver<ggml_cuda_op_rms_norm>;
        case GGML_OP_SCALE: return through_driver<ggml_cuda_op_scale>;
        case GGML_OP_CLAMP: return through_driver<ggml_cuda_op_clamp>;
        case GGML_OP_UNARY: return unary_function_of(node);
        case GGML_OP_DIAG_MASK_INF: return through_driver<ggml_cuda_op_diag_mask_inf>;
        case GGML_OP_SOFT_MAX: return through_driver<ggml_cuda_op_soft_max>;
        case GGML_OP_ROPE: return rope;
        case GGML_OP_ALIBI: return through_driver<ggml_cuda_op_alibi>;
        case GGML_OP_MUL_MAT:
            return ggml_cuda_serves_type(node->src[0]->type) ? ggml_cuda_mul_mat : nullptr;
        default: return nullptr;
    }
}

// Rows i of a tensor lie i × nb[1] bytes apart across its planes too.
bool rows_evenly_spaced(const ggml_tensor* t) {
    return (t->ne[2] <= 1 || t->nb[2] == t->ne[1] * t->nb[1]) &&
           (t->ne[3] <= 1 || t->nb[3] == t->ne[2] * t->ne[1] * t->nb[1]);
}

// A host operand's rows end to end in a device buffer: one copy when they are
// evenly spaced, else one per plane.
void stage(void* buffer, const ggml_tensor* t, cudaStream_t stream) {
    if (rows_evenly_spaced(t)) {
        CUDA_CHECK(ggml_cuda_cpy_tensor_2d(buffer, t, 0, 0, 0, ggml_nrows(t), stream));
        return;
    }
    const size_t plane = (size_t)t->ne[1] * ggml_nbytes_split(t, 1);
    char*        at    = (char*)buffer;
    for (int64_t i3 = 0; i3 < t->ne[3]; ++i3) {
        for (int64_t i2 = 0; i2 < t->ne[2]; ++i2, at += plane) {
            CUDA_CHECK(ggml_cuda_cpy_tensor_2d(at, t, i3, i2, 0, t->ne[1], stream));
        }
    }
}

// A buffer of the main device's buffer pool, for one call of the driver.
struct pool_buffer {
    void*  ptr  = nullptr;
    size_t size = 0;

    float* take(size_t bytes) {
        ptr = ggml_cuda_buffer_pool_malloc(bytes, &size);
        return (float*)ptr;
    }
    void give_back() {
        if (ptr != nullptr) ggml_cuda_buffer_pool_free(ptr, size);
    }
};

} // namespace

ggml_cuda_func_t ggml_cuda_take(ggml_tensor* node) {
    // a product of host tensors may still be worth the copies
    if (!any_on_device(node) &&
        (node->op != GGML_OP_MUL_MAT || !ggml_cuda_can_mul_mat(node->src[0], node->src[1], node))) {
        return nullptr;
    }
    return function_of(node);
}

bool ggml_cuda_compute_forward(struct ggml_compute_params* params, struct ggml_tensor* tensor) {
    if (ggml_cuda_zero_devices()) return false;
    const ggml_cuda_func_t func = ggml_cuda_take(tensor);
    if (func == nullptr) return false;
    // the node is the backend's on every thread and pass; thread 0 computes it
    if (params->ith != 0 || params->type != GGML_TASK_COMPUTE) return true;
    func(tensor->src[0], tensor->src[1], tensor);
    return true;
}

void ggml_cuda_operand_strides(const ggml_tensor* tensor, size_t nb[4]) {
    if (ggml_cuda_on_device(tensor)) {
        for (int i = 0; i < 4; ++i) nb[i] = tensor->nb[i];
        return;
    }
    nb[0] = ggml_type_size(tensor->type);
    nb[1] = ggml_nbytes_split(tensor, 1);
    nb[2] = nb[1] * (size_t)tensor->ne[1];
    nb[3] = nb[2] * (size_t)tensor->ne[2];
}

void ggml_cuda_run_op(const ggml_tensor* src0, const ggml_tensor* src1, ggml_tensor* dst,
                      ggml_cuda_op_host_t op) {
    const bool use_src1 = src1 != nullptr;
    GGML_ASSERT(!use_src1 || src1->backend != GGML_BACKEND_GPU_SPLIT);
    GGML_ASSERT(dst->backend != GGML_BACKEND_GPU_SPLIT);

    const bool src0_on_device = ggml_cuda_on_device(src0);
    const bool src1_on_device = use_src1 && src1->backend == GGML_BACKEND_GPU;
    const bool dst_on_device  = dst->backend == GGML_BACKEND_GPU;
    // the scale op reads its factor from the host tensor itself
    const bool src1_stays_on_host = use_src1 && dst->op == GGML_OP_SCALE;

    CUDA_CHECK(ggml_cuda_set_device(g_main_device));
    const cudaStream_t stream = g_cuda_streams[g_main_device][0];

    pool_buffer src0_buf, src1_buf, dst_buf;
    float*      src0_dd = nullptr;
    float*      src1_dd = nullptr;
    float*      dst_dd  = nullptr;
    if (src0_on_device) {
        src0_dd = (float*)ggml_cuda_main_data(src0);
    } else {
        src0_dd = src0_buf.take(ggml_nbytes(src0));
        stage(src0_dd, src0, stream);
    }
    if (use_src1 && !src1_stays_on_host) {
        if (src1_on_device) {
            src1_dd = (float*)ggml_cuda_main_data(src1);
        } else {
            src1_dd = src1_buf.take(ggml_nbytes(src1));
            stage(src1_dd, src1, stream);
        }
    }
    dst_dd = dst_on_device ? (float*)ggml_cuda_main_data(dst) : dst_buf.take(ggml_nbytes(dst));

    op(src0, src1, dst, src0_dd, src1_dd, dst_dd, stream);
    CUDA_CHECK(cuda_rt::get_last_error());

    if (!dst_on_device) {
        CUDA_CHECK(cuda_rt::memcpy_async(dst->data, dst_dd, ggml_nbytes(dst), cudaMemcpyDeviceToHost,
                                         stream));
    }
    // the stream orders later users of the buffers after this work
    src0_buf.give_back();
    src1_buf.give_back();
    dst_buf.give_back();

    // a host result is complete when the call returns; a device one is
    // ordered before later work on the stream
    if (dst->backend == GGML_BACKEND_CPU) CUDA_CHECK(cuda_rt::device_synchronize());
}
