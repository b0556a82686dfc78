// Copies between tensors on the main device and the two structural op hosts:
// REPEAT as a copy per row and repetition, GET_ROWS as a gathering kernel
// over the table's decoder.
#include "copy-kernels.h"
#include "cuda-impl.h"

#include <algorithm>
#include <climits>
#include <cstdio>

namespace {

// Queues device copies and gathering kernels on a stream and returns without waiting for them.
// ggml_cuda_cpy picks its own stream and device addresses, while the two op hosts work with the
// pointers and stream their caller hands them. Kernel grids are sized by rounding up to whole
// blocks, so 33 elements at 32 per block take 2 blocks.
unsigned int blocks_for(int64_t n, int64_t per_block) { return (unsigned int)((n + per_block - 1) / per_block); }

// The gathering launchers share this signature, so choosing a table type comes down to choosing a
// pointer.
typedef cudaError_t (*get_rows_launcher_t)(const cuda_rt::launch_config&, const void* x, const int* y,
                                           float* dst, int ncols, int nrows_x);

get_rows_launcher_t get_rows_launcher(enum ggml_type type) {
    switch (type) {
        case GGML_TYPE_F32: return ggml_cuda::launch_k_get_rows_f32;
        case GGML_TYPE_F16: return ggml_cuda::launch_k_get_rows_f16;
        case GGML_TYPE_Q4_0: return ggml_cuda::launch_k_get_rows_q4_0;
        case GGML_TYPE_Q4_1: return ggml_cuda::launch_k_get_rows_q4_1;
        case GGML_TYPE_Q5_0: return ggml_cuda::launch_k_get_rows_q5_0;
        case GGML_TYPE_Q5_1: return ggml_cuda::launch_k_get_rows_q5_1;
        case GGML_TYPE_Q8_0: return ggml_cuda::launch_k_get_rows_q8_0;
        // The K-quant types end here too, as the kernel list has no gathering kernel for them.
        default: GGML_ASSERT(false);
    }
}

} // namespace

void ggml_cuda_cpy(const ggml_tensor* src0, const ggml_tensor* src1, ggml_tensor* dst) {
    (void)dst;
    const int64_t ne = ggml_nelements(src0);
    // Only the counts must agree, not the shapes: elements pair up in logical order, so 4 x 6 can
    // be copied into 8 x 3.
    GGML_ASSERT(ne == ggml_nelements(src1));
    GGML_ASSERT(src0->backend == GGML_BACKEND_GPU);
    GGML_ASSERT(src1->backend == GGML_BACKEND_GPU);
    // The kernel takes counts and strides as int, so larger tensors are refused before the casts
    // below.
    GGML_ASSERT(ggml_nbytes(src0) <= INT_MAX);
    GGML_ASSERT(ggml_nbytes(src1) <= INT_MAX);
    // Strides are passed for three dimensions only, which leaves no way to address a fourth.
    GGML_ASSERT(src0->ne[3] == 1);
    GGML_ASSERT(src1->ne[3] == 1);

    CUDA_CHECK(ggml_cuda_set_device(g_main_device));
    const cudaStream_t stream = g_cuda_streams[g_main_device][0];
    const char*        cx     = (const char*)ggml_cuda_main_data(src0);
    char*              cdst   = (char*)ggml_cuda_main_data(src1);

    decltype(&ggml_cuda::launch_cpy_f32_f16_f32) launch = nullptr;
    if (src0->type == GGML_TYPE_F32 && src1->type == GGML_TYPE_F32) {
        launch = ggml_cuda::launch_cpy_f32_f16_f32;
    } else if (src0->type == GGML_TYPE_F32 && src1->type == GGML_TYPE_F16) {
        launch = ggml_cuda::launch_cpy_f32_f16_f16;
    } else {
        fprintf(stderr, "%s: unsupported type combination (%s to %s)\n", "ggml_cuda_cpy",
                ggml_type_name(src0->type), ggml_type_name(src1->type));
        GGML_ASSERT(false);
    }
    // an empty tensor has no block to launch
    if (ne == 0) return;
    // 100 elements give 4 blocks of 32 threads, 128 threads in all; ne is passed along as the true
    // count.
    const cuda_rt::launch_config config{dim3(blocks_for(ne, CUDA_CPY_BLOCK_SIZE)), dim3(CUDA_CPY_BLOCK_SIZE),
                                        0, stream};
    CUDA_CHECK(launch(config, cx, cdst, (int)ne, (int)src0->ne[0], (int)src0->ne[1], (int)src0->nb[0],
                      (int)src0->nb[1], (int)src0->nb[2], (int)src1->ne[0], (int)src1->ne[1],
                      (int)src1->nb[0], (int)src1->nb[1], (int)src1->nb[2]));
}

void ggml_cuda_op_repeat(const ggml_tensor* src0, const ggml_tensor* src1, ggml_tensor* dst,
                         const float* src0_dd, const float* src1_dd, float* dst_dd,
                         const cudaStream_t& stream) {
    (void)src1;
    (void)src1_dd;
    const size_t nb0  = dst->nb[0];
    const size_t nb00 = src0->nb[0];
    // Each row is moved as one run of bytes, which needs its floats to lie next to each other on
    // both sides.
    GGML_ASSERT(nb0 == sizeof(float));
    GGML_ASSERT(nb00 == sizeof(float));

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    // Repetitions per dimension, by integer division, so dst is expected to be a whole multiple of
    // the source. A 3 x 2 source in a 6 x 4 dst gives nr0 = 2 and nr1 = 2, hence 8 copies of 12
    // bytes.
    const int64_t nr0 = dst->ne[0] / ne00, nr1 = dst->ne[1] / ne01, nr2 = dst->ne[2] / ne02,
                  nr3 = dst->ne[3] / ne03;
    size_t nbs[4]; // a staged source has its rows end to end
    ggml_cuda_operand_strides(src0, nbs);
    const size_t* nb = dst->nb;

    const char* src = (const char*)src0_dd;
    char*       out = (char*)dst_dd;
    // The i loops count repetitions and the k loops walk the source's own rows, so each source row
    // is copied once per repetition.
    for (int64_t i3 = 0; i3 < nr3; ++i3)
    for (int64_t k3 = 0; k3 < ne03; ++k3)
    for (int64_t i2 = 0; i2 < nr2; ++i2)
    for (int64_t k2 = 0; k2 < ne02; ++k2)
    for (int64_t i1 = 0; i1 < nr1; ++i1)
    for (int64_t k1 = 0; k1 < ne01; ++k1)
    for (int64_t i0 = 0; i0 < nr0; ++i0) {
        const char* from = src + k3 * nbs[3] + k2 * nbs[2] + k1 * nbs[1];
        // With the 3 x 2 source above, i1 = 1 and k1 = 0 land on dst row 2, and i0 = 1 starts 12
        // bytes into that row.
        char*       to   = out + (i3 * ne03 + k3) * nb[3] + (i2 * ne02 + k2) * nb[2] +
                   (i1 * ne01 + k1) * nb[1] + i0 * ne00 * sizeof(float);
        CUDA_CHECK(cuda_rt::memcpy_async(to, from, ne00 * sizeof(float), cudaMemcpyDeviceToDevice,
                                         stream));
    }
}

void ggml_cuda_op_get_rows(const ggml_tensor* src0, const ggml_tensor* src1, ggml_tensor* dst,
                           const float* src0_dd, const float* src1_dd, float* dst_dd,
                           const cudaStream_t& stream) {
    GGML_ASSERT(src1->type == GGML_TYPE_I32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    // The kernel receives no strides and finds rows from ncols alone, so gaps or permuted
    // dimensions cannot be expressed.
    GGML_ASSERT(ggml_is_contiguous(src0));
    GGML_ASSERT(ggml_is_contiguous(src1));
    GGML_ASSERT(ggml_is_contiguous(dst));
    const get_rows_launcher_t launch = get_rows_launcher(src0->type);

    const int     ncols = (int)src0->ne[0];
    // The index tensor is read as one flat list whatever its shape, with one output row per index.
    const int64_t nrows = ggml_nelements(src1);
    const int64_t ne01  = src0->ne[1];
    // indices on the host are checked as the CPU checks them; the kernel
    // gives a zero row for a bad one it finds on the device
    if (src1->backend == GGML_BACKEND_CPU) {
        // Reads the host original rather than src1_dd, which is a device address.
        const int32_t* rows = (const int32_t*)src1->data;
        for (int64_t i = 0; i < nrows; ++i) {
            const int32_t r = rows[i];
            GGML_ASSERT(r >= 0 && r < ne01);
        }
    }
    // Without columns the grid would be zero blocks wide, which cannot be launched. An empty index
    // list needs no such test, as the loop below then never runs.
    if (ncols == 0) return;
    // Capped so that the cast to the kernel's int cannot overflow.
    const int nrows_x = (int)std::min<int64_t>(ne01, INT_MAX);
    // a grid has at most 65535 rows: longer index lists take several launches
    for (int64_t r0 = 0; r0 < nrows; r0 += CUDA_MAX_GRID_Y) {
        // 100000 indices take two launches, of 65535 and 34465 rows.
        const int64_t n = std::min<int64_t>(nrows - r0, CUDA_MAX_GRID_Y);
        // Each thread writes two values, so a block of 256 covers 512 columns: 700 columns need 2
        // blocks across, and the grid is n blocks high, one per output row.
        const cuda_rt::launch_config config{
            dim3(blocks_for(ncols, 2 * CUDA_GET_ROWS_BLOCK_SIZE), (unsigned int)n),
            dim3(CUDA_GET_ROWS_BLOCK_SIZE), 0, stream};
        // The index list and the output advance by r0 rows, but the table pointer stays put
        // because indices count from the table's first row.
        CUDA_CHECK(launch(config, src0_dd, (const int*)src1_dd + r0, dst_dd + r0 * ncols, ncols,
                          nrows_x));
    }
}
