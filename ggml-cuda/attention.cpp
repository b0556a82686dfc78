// Op hosts of the row-wise pieces of attention: SOFT_MAX, DIAG_MASK_INF,
// ALIBI and ROPE. Each checks its types and parameters and queues one kernel
// on the driver's stream.
#include "attention-kernels.h"
#include "cuda-impl.h"
#include "ggml-impl.h"
#include "rope-kernels.h"

#include <algorithm>
#include <cmath>

namespace {

// Each op host counts all rows past dimension 0 as one flat list, shapes a grid of blocks from
// rows and columns, and passes the launcher's status to CUDA_CHECK. Shapes and types come from the
// tensors and op parameters from dst, while the data is reached only through the _dd pointers. A
// tensor without rows returns before the launch, since CUDA refuses a grid with a zero side.
// blocks_for rounds up so that a partly filled last block is still launched: 33 columns at 32 per
// block give 2.
unsigned int blocks_for(int64_t n, int64_t per_block) {
    return (unsigned int)((n + per_block - 1) / per_block);
}

// Grid rows a launch may have.
constexpr int64_t max_grid_y = 65535;

// The rows are untyped here so that the float and half launchers fit in one table.
typedef cudaError_t (*rope_launcher_t)(const cuda_rt::launch_config&, const void* x, void* dst,
                                       int ncols, int n_dims, const int32_t* pos, float freq_scale,
                                       int p_delta_rows, float freq_base, float ext_factor,
                                       float attn_factor, ggml_cuda::rope_corr_dims corr_dims);

// The launchers take typed rows; the op host hands them untyped ones.
template <class T, cudaError_t (*launch)(const cuda_rt::launch_config&, const T*, T*, int, int,
                                         const int32_t*, float, int, float, float, float,
                                         ggml_cuda::rope_corr_dims)>
cudaError_t rope_rows(const cuda_rt::launch_config& config, const void* x, void* dst, int ncols,
                      int n_dims, const int32_t* pos, float freq_scale, int p_delta_rows,
                      float freq_base, float ext_factor, float attn_factor,
                      ggml_cuda::rope_corr_dims corr_dims) {
    // The casts are right only if T is the tensors' element type, which holds because the table is
    // indexed by that same type.
    return launch(config, (const T*)x, (T*)dst, ncols, n_dims, pos, freq_scale, p_delta_rows, freq_base,
                  ext_factor, attn_factor, corr_dims);
}

// By layout (NeoX or not), element type (half or not) and positions.
rope_launcher_t rope_launcher(bool neox, bool half, bool has_pos) {
    using namespace ggml_cuda;
    // The nesting must follow the index order of the lookup below. For example, not NeoX, half and
    // with positions reads [0][1][1], which is launch_rope_f16_pos.
    static const rope_launcher_t launchers[2][2][2] = {
        {{rope_rows<float, launch_rope_f32>, rope_rows<float, launch_rope_f32_pos>},
         {rope_rows<ggml_fp16_t, launch_rope_f16>, rope_rows<ggml_fp16_t, launch_rope_f16_pos>}},
        {{rope_rows<float, launch_rope_neox_f32>, rope_rows<float, launch_rope_neox_f32_pos>},
         {rope_rows<ggml_fp16_t, launch_rope_neox_f16>, rope_rows<ggml_fp16_t, launch_rope_neox_f16_pos>}},
    };
    return launchers[neox][half][has_pos];
}

} // namespace

void ggml_cuda_op_soft_max(const ggml_tensor* src0, const ggml_tensor*, ggml_tensor* dst,
                           const float* src0_dd, const float*, float* dst_dd,
                           const cudaStream_t& stream) {
    ggml_cuda_assert_f32(src0, dst);
    const int64_t ncols = src0->ne[0];
    const int64_t nrows = ggml_nrows(src0);
    // Columns need no test, as they do not shape this grid.
    if (nrows == 0) return;
    // One block per row. Rows lie along x because CUDA allows far more blocks there than the 65535
    // along y.
    const cuda_rt::launch_config config{dim3((unsigned int)nrows), dim3(1, CUDA_SOFT_MAX_BLOCK_SIZE, 1), 0,
                                        stream};
    CUDA_CHECK(ggml_cuda::launch_soft_max_f32(config, src0_dd, dst_dd, (int)ncols));
}

void ggml_cuda_op_diag_mask_inf(const ggml_tensor* src0, const ggml_tensor*, ggml_tensor* dst,
                                const float* src0_dd, const float*, float* dst_dd,
                                const cudaStream_t& stream) {
    ggml_cuda_assert_f32(src0, dst);
    const int64_t ncols  = src0->ne[0];
    const int64_t nrows  = ggml_nrows(src0);
    const int     n_past = ggml_get_op_params_i32(dst, 0);
    // Zero columns would make the y side of the grid zero, so both counts are tested.
    if (nrows == 0 || ncols == 0) return;
    // A tensor of 512 columns and 512 rows gets a grid of 512 by 16 blocks, each covering 32
    // columns of one row.
    const cuda_rt::launch_config config{dim3((unsigned int)nrows, blocks_for(ncols, CUDA_DIAG_MASK_INF_BLOCK_SIZE)),
                                        dim3(1, CUDA_DIAG_MASK_INF_BLOCK_SIZE, 1), 0, stream};
    CUDA_CHECK(ggml_cuda::launch_diag_mask_inf_f32(config, src0_dd, dst_dd, (int)ncols, (int)src0->ne[1],
                                                   n_past));
}

void ggml_cuda_op_alibi(const ggml_tensor* src0, const ggml_tensor*, ggml_tensor* dst,
                        const float* src0_dd, const float*, float* dst_dd,
                        const cudaStream_t& stream) {
    ggml_cuda_assert_f32(src0, dst);
    const int64_t ne02     = src0->ne[2];
    const int     n_head   = ggml_get_op_params_i32(dst, 1);
    const float   max_bias = ggml_get_op_params_f32(dst, 2);
    // Dimension 2 holds one matrix per head, so the head count in the parameters has to agree with
    // it.
    GGML_ASSERT(n_head == ne02);
    const int64_t ncols = src0->ne[0];
    const int64_t nrows = ggml_nrows(src0);
    if (nrows == 0 || ncols == 0) return;

    // The shift yields the power of two itself, not its exponent: 12 heads give 8. With max_bias
    // 8, m0 is then 2^-1 = 0.5 and m1 is 2^-0.5, about 0.707. The return above also keeps a head
    // count of 0 away from log2.
    const int   n_heads_log2_floor = 1 << (int)floor(log2((double)n_head));
    const float m0                 = powf(2.0f, -max_bias / n_heads_log2_floor);
    const float m1                 = powf(2.0f, -(max_bias / 2.0f) / n_heads_log2_floor);
    // rows past the grid's height are taken by its rows in turn
    const cuda_rt::launch_config config{
        dim3(blocks_for(ncols, CUDA_ALIBI_BLOCK_SIZE), (unsigned int)std::min(nrows, max_grid_y)),
        dim3(CUDA_ALIBI_BLOCK_SIZE), 0, stream};
    // The kernel needs the true row count because the grid may be shorter: 70000 rows get a height
    // of 65535, which leaves 4465 for a further pass.
    CUDA_CHECK(ggml_cuda::launch_alibi_f32(config, src0_dd, dst_dd, (int)ncols, (int)src0->ne[1],
                                           n_heads_log2_floor, m0, m1, (int)nrows));
}

void ggml_cuda_op_rope(const ggml_tensor* src0, const ggml_tensor* src1, ggml_tensor* dst,
                       const float* src0_dd, const float* src1_dd, float* dst_dd,
                       const cudaStream_t& stream) {
    GGML_ASSERT(src0->type == GGML_TYPE_F32 || src0->type == GGML_TYPE_F16);
    GGML_ASSERT(dst->type == GGML_TYPE_F32 || dst->type == GGML_TYPE_F16);
    // Makes src0's type stand for both tensors, so one launcher choice fits source and
    // destination.
    GGML_ASSERT(src0->type == dst->type);

    const int64_t ne00         = src0->ne[0];
    const int64_t ne2          = dst->ne[2];
    const int64_t ncols        = ne00;
    const int64_t p_delta_rows = src0->ne[1];
    const int64_t nrows        = ggml_nrows(src0);

    const int   n_dims      = ggml_get_op_params_i32(dst, 1);
    const int   mode        = ggml_get_op_params_i32(dst, 2);
    const int   n_orig_ctx  = ggml_get_op_params_i32(dst, 4);
    const float freq_base   = ggml_get_op_params_f32(dst, 5);
    const float freq_scale  = ggml_get_op_params_f32(dst, 6);
    const float ext_factor  = ggml_get_op_params_f32(dst, 7);
    const float attn_factor = ggml_get_op_params_f32(dst, 8);
    const float beta_fast   = ggml_get_op_params_f32(dst, 9);
    const float beta_slow   = ggml_get_op_params_f32(dst, 10);

    const int32_t* pos = nullptr;
    // With bit 0 clear the positions come from src1. With it set, src1 is not looked at and pos
    // stays null, which later selects a launcher without positions.
    if ((mode & 1) == 0) {
        GGML_ASSERT(src1->type == GGML_TYPE_I32);
        GGML_ASSERT(src1->ne[0] == ne2);
        // a row's position is read by its index past dimension 1, which
        // stays inside the ne2 positions only for one matrix stack
        GGML_ASSERT(src0->ne[3] == 1);
        // Op hosts receive all sources as float pointers; the type check above is what justifies
        // reading this one as integers.
        pos = (const int32_t*)src1_dd;
    }

    ggml_cuda::rope_corr_dims corr_dims = {};
    // Worked out once on the host and passed to the kernel by value, as it is the same for all
    // rows.
    ggml_rope_yarn_corr_dims(n_dims, n_orig_ctx, freq_base, beta_fast, beta_slow, corr_dims.v);

    const bool is_neox = (mode & 2) != 0;
    const bool is_glm  = (mode & 4) != 0;
    if (is_glm) GGML_ASSERT(false);
    if (is_neox) GGML_ASSERT(ne00 == n_dims && "ne00 != n_dims is not implemented for CUDA yet");
    if (src0->type != GGML_TYPE_F32 && src0->type != GGML_TYPE_F16) GGML_ASSERT(false);
    // A mode of 2, for example, has bits 0 and 2 clear, so it takes the NeoX launcher with
    // positions.
    const rope_launcher_t launch = rope_launcher(is_neox, src0->type == GGML_TYPE_F16, pos != nullptr);

    // Rotation works on pairs of values, so an odd column would have no partner.
    GGML_ASSERT(ncols % 2 == 0);
    if (nrows == 0 || ncols == 0) return;
    // The factor 2 matches this pairing: a block of CUDA_ROPE_BLOCK_SIZE threads covers twice as
    // many columns, one pair per thread.
    const cuda_rt::launch_config config{dim3((unsigned int)nrows, blocks_for(ncols, 2 * CUDA_ROPE_BLOCK_SIZE)),
                                        dim3(1, CUDA_ROPE_BLOCK_SIZE, 1), 0, stream};
    CUDA_CHECK(launch(config, src0_dd, dst_dd, (int)ncols, n_dims, pos, freq_scale, (int)p_delta_rows,
                      freq_base, ext_factor, attn_factor, corr_dims));
}
