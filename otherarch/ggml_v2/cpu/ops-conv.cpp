// One-dimensional convolutions of tensor library v2 at strides 1 and 2, with
// F16 or F32 taps: INIT re-lays the kernel and the zero-padded signal with
// the channels innermost (padded to 32), so that every output is a sum of
// nk dot products over whole steps of 32 channels.
#include "kernels.h"
#include "cpu/vec.h"

namespace {

// The second argument carries no data; its type alone selects the overload, so conv_1d can pass
// K() and have the taps' stride checked against K.
void check_taps(ggml_v2_src_t src0, ggml_v2_fp16_t) {
    const size_t nb00 = src0->nb[0];
    GGML_V2_ASSERT(nb00 == sizeof(ggml_v2_fp16_t));
}
void check_taps(ggml_v2_src_t src0, float) {
    const size_t nb00 = src0->nb[0];
    GGML_V2_ASSERT(nb00 == sizeof(float));
}

// Overloads under one name let the template call the float or half-precision dot product by K
// alone.
inline void dot(int n, float* s, const float* x, const float* y) { ggml_v2_vec_dot_f32(n, s, x, y); }
inline void dot(int n, float* s, const ggml_v2_fp16_t* x, const ggml_v2_fp16_t* y) {
    ggml_v2_vec_dot_f16(n, s, x, y);
}

inline void narrow(float v, float* out) { *out = v; }
inline void narrow(float v, ggml_v2_fp16_t* out) { *out = GGML_V2_FP32_TO_FP16(v); }

// K: the element type of the taps and of the re-laid operands.
template <typename K>
void conv_1d(ggml_v2_params_t params, ggml_v2_src_t src0, ggml_v2_src_t src1,
             struct ggml_v2_tensor* dst, int stride) {
    GGML_V2_ASSERT(src1->type == GGML_V2_TYPE_F32);
    GGML_V2_ASSERT(dst->type == GGML_V2_TYPE_F32);
    const int64_t ne00 = src0->ne[0];
    // An odd tap count gives nh taps on each side of a centre. With nk = 4, nh would be 2 and the
    // loop from -nh to nh would visit five taps.
    GGML_V2_ASSERT(ne00 % 2 == 1);
    check_taps(src0, K());
    const size_t nb10 = src1->nb[0];
    GGML_V2_ASSERT(nb10 == sizeof(float));

    const int nk = (int)ne00, nh = nk / 2;
    const int64_t CH = src0->ne[1], OC = src0->ne[2], L = src1->ne[0];
    // The channel count is rounded up to a multiple of 32: 80 channels give (80 + 31) / 32 * 32 =
    // 96.
    const int ew0 = ((int)CH + 31) / 32 * 32;
    K* const kernel = (K*)params->wdata;
    // The work buffer holds OC * nk kernel rows, then L + 2 * nh signal rows, each of ew0
    // elements.
    K* const signal = kernel + OC * nk * ew0;

    // This pass ignores ith and fills the whole buffer, so it must finish before a COMPUTE task
    // reads it.
    if (params->type == GGML_V2_TASK_INIT) {
        // The copies below leave gaps that must read as zero: the channels past CH and the nh
        // signal rows at either end.
        memset(params->wdata, 0, params->wsize);
        for (int64_t o = 0; o < OC; ++o) {
            for (int64_t c = 0; c < CH; ++c) {
                const K* taps = (const K*)((const char*)src0->data + o * (int64_t)src0->nb[2] +
                                           c * (int64_t)src0->nb[1]);
                for (int t = 0; t < nk; ++t) kernel[(o * nk + t) * ew0 + c] = taps[t];
            }
        }
        for (int64_t c = 0; c < CH; ++c) {
            const float* samples = (const float*)ggml_v2_flat_row(src1, c);
            for (int64_t t = 0; t < L; ++t) narrow(samples[t], &signal[(t + nh) * ew0 + c]);
        }
        return;
    }
    if (params->type != GGML_V2_TASK_COMPUTE) return;

    int64_t ir0, ir1;
    // Tasks divide the output channels, so each writes its own dst rows and only reads the shared
    // buffer.
    ggml_v2_task_rows(params, OC, &ir0, &ir1);
    for (int64_t o = ir0; o < ir1; ++o) {
        float* out = (float*)ggml_v2_flat_row(dst, o);
        for (int64_t j = 0; j < dst->ne[0]; ++j) {
            const int64_t i0 = stride * j;
            float v = 0.0f;
            for (int k = -nh; k <= nh; ++k) {
                float s;
                // Signal row i0 + nh + k holds sample i0 + k. With stride 2, nk = 3 and j = 1, i0
                // is 2 and rows 2 to 4 supply samples 1 to 3; j = 0 starts on a zero row.
                dot(ew0, &s, kernel + (o * nk + nh + k) * ew0, signal + (i0 + nh + k) * ew0);
                v += s;
            }
            out[j] = v;
        }
    }
}

// K cannot be deduced from the arguments, so calls without an explicit type land here.
void conv_1d(ggml_v2_params_t params, ggml_v2_src_t src0, ggml_v2_src_t src1,
             struct ggml_v2_tensor* dst, int stride) {
    switch (src0->type) {
        case GGML_V2_TYPE_F16: conv_1d<ggml_v2_fp16_t>(params, src0, src1, dst, stride); break;
        case GGML_V2_TYPE_F32: conv_1d<float>(params, src0, src1, dst, stride); break;
        default: GGML_V2_ASSERT(false);
    }
}

} // namespace

void ggml_v2_compute_forward_conv_1d_1s(ggml_v2_params_t params, ggml_v2_src_t src0,
                                        ggml_v2_src_t src1, struct ggml_v2_tensor* dst) {
    conv_1d(params, src0, src1, dst, 1);
}

void ggml_v2_compute_forward_conv_1d_2s(ggml_v2_params_t params, ggml_v2_src_t src0,
                                        ggml_v2_src_t src1, struct ggml_v2_tensor* dst) {
    conv_1d(params, src0, src1, dst, 2);
}
