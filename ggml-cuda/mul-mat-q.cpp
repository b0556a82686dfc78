// The tiled quantized products' op host: tiles by the current device's
// capability, one launch of the format's kernel on the driver's stream.
#include "mul-mat-q.h"

#include "cuda-impl.h"
#include "ggml/quant/blocks.h"
#include "mul-mat-q-kernels.h"

namespace {

// One row of the format table: both tile shapes and both launchers of a weight format, so that
// picking a kernel at run time is a lookup. The names travel beside the launchers so that a plan
// can tell which kernel it chose.
struct mmq_format {
    ggml_type                type;
    // The index order matters: the row tile is read as [1] and the plan copies [0], [1] and [2] in
    // this order.
    int                      volta[3], pascal[3]; // mmq_x, mmq_y, nwarps
    ggml_cuda_mmq_launcher_t launch, launch_need_check;
    const char*              kernel;
    const char*              kernel_need_check;
};

// Turns a row of MUL_MAT_Q_TYPES into an initializer in the field order of mmq_format. A shape
// arrives in parentheses because its commas would otherwise split it into several macro arguments.
// The q4_0 row gives {64, 128, 4}, {64, 64, 8}, launch_mul_mat_q4_0 with its need_check twin, and
// the two matching names.
#define HOSTLM_MMQ_FORMAT(name, type, volta_shape, pascal_shape)                              \
    {type,                                                                                    \
     {HOSTLM_CUDA_UNPAREN volta_shape},                                                       \
     {HOSTLM_CUDA_UNPAREN pascal_shape},                                                      \
     ggml_cuda::launch_mul_mat_##name,                                                        \
     ggml_cuda::launch_mul_mat_##name##_need_check,                                           \
     "mul_mat_" #name,                                                                        \
     "mul_mat_" #name "_need_check"},

// Expanded from the same list that declares the launchers, so a format added there appears here
// without an edit.
constexpr mmq_format mmq_formats[] = {MUL_MAT_Q_TYPES(HOSTLM_MMQ_FORMAT)};

#undef HOSTLM_MMQ_FORMAT

// A null answer marks a format without tiled kernels: ggml_cuda_mmq_serves turns it into false,
// the other callers assert.
const mmq_format* format_of(ggml_type type) {
    for (const mmq_format& f : mmq_formats) {
        if (f.type == type) return &f;
    }
    return nullptr;
}

} // namespace

bool ggml_cuda_mmq_serves(enum ggml_type type) { return format_of(type) != nullptr; }

int ggml_cuda_mmq_row_tile(enum ggml_type type, int cc) {
    const mmq_format* f = format_of(type);
    if (f == nullptr) GGML_ASSERT(false);
    // For q4_0 this gives 128 rows from capability 7.0 on and 64 below. Unlike
    // ggml_cuda_mmq_plan_of, it sets no lower limit on cc.
    return cc >= ggml_cuda_cc_volta ? f->volta[1] : f->pascal[1];
}

ggml_cuda_mmq_plan ggml_cuda_mmq_plan_of(enum ggml_type type, int cc, int64_t row_diff,
                                         int64_t src1_ncols, cudaStream_t stream) {
    const mmq_format* f = format_of(type);
    if (f == nullptr) GGML_ASSERT(false);
    const int* tiles = nullptr;
    // The higher capability has to be tested first, since such a device also passes the pascal
    // test.
    if (cc >= ggml_cuda_cc_volta) {
        tiles = f->volta;
    } else if (cc >= ggml_cuda_cc_pascal) {
        tiles = f->pascal;
    } else {
        GGML_ASSERT(false);
    }
    ggml_cuda_mmq_plan p;
    p.mmq_x      = tiles[0];
    p.mmq_y      = tiles[1];
    p.nwarps     = tiles[2];
    // Both grid dimensions round up so that a partial tile still gets a block. For q4_0 on 7.0 and
    // above, 300 rows leave 300 % 128 = 44, so need_check is set and the grid has (300 + 127) /
    // 128 = 3 row tiles; 65 columns take (65 + 63) / 64 = 2 column tiles. A block is 32 × 4 = 128
    // threads.
    p.need_check = row_diff % p.mmq_y != 0;
    p.config     = {dim3((unsigned)((row_diff + p.mmq_y - 1) / p.mmq_y),
                         (unsigned)((src1_ncols + p.mmq_x - 1) / p.mmq_x), 1),
                    dim3(WARP_SIZE, (unsigned)p.nwarps, 1), 0, stream};
    p.launch     = p.need_check ? f->launch_need_check : f->launch;
    p.kernel     = p.need_check ? f->kernel_need_check : f->kernel;
    return p;
}

void ggml_cuda_op_mul_mat_q(const ggml_tensor* src0, const ggml_tensor* src1, ggml_tensor* dst,
                            const char* src0_dd_i, const float* src1_ddf_i, const char* src1_ddq_i,
                            float* dst_dd_i, int64_t row_low, int64_t row_high, int64_t src1_ncols,
                            int64_t src1_padded_row_size, const cudaStream_t& stream) {
    (void)src1_ddf_i;
    const int64_t ne00 = src0->ne[0];
    const int64_t ne10 = src1->ne[0];
    // The kernel reads src1 as q8_1 blocks, so a column must fill whole blocks.
    GGML_ASSERT(ne10 % QK8_1 == 0);
    const int64_t row_diff  = row_high - row_low;
    const int     id        = ggml_cuda_get_device();
    const int64_t nrows_dst = ggml_cuda_dst_rows(dst, id, row_diff);

    // The capability is that of the current device, so the caller must have made the slice's
    // device current.
    const ggml_cuda_mmq_plan p =
        ggml_cuda_mmq_plan_of(src0->type, g_compute_capabilities[id], row_diff, src1_ncols, stream);
    // The padded length of a src1 column goes in as the kernel's nrows_y, while ncols_x stays the
    // unpadded row length of src0.
    CUDA_CHECK(p.launch(p.config, src0_dd_i, src1_ddq_i, dst_dd_i, (int)ne00, (int)row_diff,
                        (int)src1_ncols, (int)src1_padded_row_size, (int)nrows_dst));
}
