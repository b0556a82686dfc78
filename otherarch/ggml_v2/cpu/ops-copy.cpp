// Copies of tensor library v2: the contiguous copy of one type, block by
// block, that the other kernels start their destination with.
#include "kernels.h"

// All threads: each copies its blocked share of the tensor's blocks (its
// elements, for the unblocked types) in one piece.
void ggml_v2_compute_forward_dup_same_cont(ggml_v2_params_t params, ggml_v2_src_t src0,
                                           struct ggml_v2_tensor* dst) {
    GGML_V2_ASSERT(ggml_v2_nelements(dst) == ggml_v2_nelements(src0));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(dst) && ggml_v2_is_contiguous(src0));
    GGML_V2_ASSERT(src0->type == dst->type);
    if (ggml_v2_init_or_finalize(params)) return;

    const size_t block_bytes = ggml_v2_type_size(src0->type);
    const int64_t n_blocks = ggml_v2_nelements(src0) / ggml_v2_blck_size(src0->type);
    int64_t ib0, ib1;
    ggml_v2_task_rows(params, n_blocks, &ib0, &ib1);
    if (ib0 < ib1) {
        memcpy((char*)dst->data + ib0 * block_bytes, (const char*)src0->data + ib0 * block_bytes,
               (size_t)(ib1 - ib0) * block_bytes);
    }
}
