// The tiled quantized product's host side: how ggml_cuda_op_mul_mat_q
// shapes its launch for a weight format, a device and a slice.
#pragma once

#include "runtime.h"
#include "ggml/ggml.h"

#include <cstdint>

// The launcher of one of the tiled kernels.
typedef cudaError_t (*ggml_cuda_mmq_launcher_t)(const cuda_rt::launch_config& config,
                                                const void* vx, const void* vy, float* dst,
                                                int ncols_x, int nrows_x, int ncols_y, int nrows_y,
                                                int nrows_dst);

struct ggml_cuda_mmq_plan {
    int                      mmq_x, mmq_y, nwarps;
    bool                     need_check; // the slice ends inside a row tile
    cuda_rt::launch_config   config;     // grid (row tiles, column tiles), block (32, nwarps)
    ggml_cuda_mmq_launcher_t launch;
    const char*              kernel;     // the kernel's name
};

// Whether the tiled kernels serve a weight format.
bool ggml_cuda_mmq_serves(enum ggml_type type);
// The row tile (mmq_y) of a format's kernels on a device of capability cc
// (the smaller tiles below 7.0); assertion "false" for a format they do not
// serve.
int ggml_cuda_mmq_row_tile(enum ggml_type type, int cc);

// The launch of row_diff rows of `type` times src1_ncols columns on a device
// of capability cc; assertion "false" below 6.1 or for a format the kernels
// do not serve.
ggml_cuda_mmq_plan ggml_cuda_mmq_plan_of(enum ggml_type type, int cc, int64_t row_diff,
                                         int64_t src1_ncols, cudaStream_t stream);
