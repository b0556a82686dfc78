// v1's 1-D convolutions with stride 1 and 2 over F16 or F32 kernels. INIT
// lays kernels and signal out in the work buffer with the channels
// innermost, padded to a multiple of 32 and with nh zero rows at either end
// of the signal, so that every tap is one dot product of whole groups.
#include "cpu/ggml_v1-cpu.h"

namespace {

// Rounds up to the next multiple of 32 and keeps exact multiples: 1 gives 32, 32 stays 32, 80
// gives 96.
int up32(int x) { return (x + 31) & ~31; }

// The extents and byte strides both passes work from. INIT and COMPUTE each build their own copy
// from the same tensors, so they agree on where everything lies in the work buffer.
struct Conv {
    int ne00, ne01, ne02, ne10, ne11, ne0;
    int nb01, nb02, nb11, nb1;
    // Kernel width, its half and the padded channel count: a kernel of width 3 over 80 channels
    // gives nk = 3, nh = 1 and ew0 = 96. They are initialised from ne00 and ne01, so they must
    // stay declared after them.
    int nk, nh, ew0;

    Conv(ggml_v1_src_t src0, ggml_v1_src_t src1, const struct ggml_v1_tensor* dst)
        : ne00(src0->ne[0]), ne01(src0->ne[1]), ne02(src0->ne[2]), ne10(src1->ne[0]), ne11(src1->ne[1]),
          ne0(dst->ne[0]), nb01((int)src0->nb[1]), nb02((int)src0->nb[2]), nb11((int)src1->nb[1]),
          nb1((int)dst->nb[1]), nk(ne00), nh(ne00 / 2), ew0(up32(ne01)) {}
};

void check_common(ggml_v1_src_t src1, const struct ggml_v1_tensor* dst, int ne00) {
    GGML_V1_ASSERT(src1->type == GGML_V1_TYPE_F32);
    GGML_V1_ASSERT(dst->type == GGML_V1_TYPE_F32);
    // An odd width gives every kernel a middle tap, so the taps -nh .. nh in convolve number
    // exactly nk.
    GGML_V1_ASSERT(ne00 % 2 == 1);
}

// Half-precision kernels. The signal arrives as F32 and is narrowed while it is laid out, so that
// both sides of a dot product have the same element type.
struct F16 {
    typedef ggml_v1_fp16_t elem;
    static void check(ggml_v1_src_t src0, ggml_v1_src_t src1, const struct ggml_v1_tensor* dst) {
        const int ne00 = src0->ne[0];
        const size_t nb00 = src0->nb[0], nb10 = src1->nb[0];
        check_common(src1, dst, ne00);
        GGML_V1_ASSERT(nb00 == sizeof(ggml_v1_fp16_t));
        GGML_V1_ASSERT(nb10 == sizeof(float));
    }
    static elem from_f32(float x) { return GGML_FP32_TO_FP16(x); }
    static void dot(int n, float* s, const elem* x, const elem* y) { ggml_v1_vec_dot_f16(n, s, x, y); }
};

struct F32 {
    typedef float elem;
    static void check(ggml_v1_src_t src0, ggml_v1_src_t src1, const struct ggml_v1_tensor* dst) {
        const int ne00 = src0->ne[0];
        const size_t nb00 = src0->nb[0], nb10 = src1->nb[0];
        check_common(src1, dst, ne00);
        GGML_V1_ASSERT(nb00 == sizeof(float));
        GGML_V1_ASSERT(nb10 == sizeof(float));
    }
    static elem from_f32(float x) { return x; }
    static void dot(int n, float* s, const elem* x, const elem* y) { ggml_v1_vec_dot_f32(n, s, x, y); }
};

// Kernel (i00, i01, i02) at i02 * nk * ew0 + i00 * ew0 + i01; signal row r
// at ne02 * nk * ew0 + r * ew0, input sample i10 in row i10 + nh.
template <typename T>
void lay_out(const Conv& c, ggml_v1_params_t params, ggml_v1_src_t src0, ggml_v1_src_t src1) {
    typedef typename T::elem elem;
    // The loops below write only real elements. The padding channels above ne01 and the nh rows at
    // each end of the signal rely on this clear; without it old buffer contents would enter the
    // sums.
    memset(params->wdata, 0, params->wsize);
    elem* const kernels = (elem*)params->wdata;
    for (int i02 = 0; i02 < c.ne02; ++i02) {
        for (int i01 = 0; i01 < c.ne01; ++i01) {
            const elem* row = (const elem*)((const char*)src0->data + (size_t)i02 * c.nb02 + (size_t)i01 * c.nb01);
            // This transposes the kernel: a source row runs along the taps, while here successive
            // taps lie ew0 elements apart and the channels of one tap are adjacent.
            elem* to = kernels + (size_t)i02 * c.nk * c.ew0 + i01;
            for (int i00 = 0; i00 < c.ne00; ++i00) to[(size_t)i00 * c.ew0] = row[i00];
        }
    }
    // The signal starts right behind the last kernel. convolve computes the same offset, so the
    // two must change together.
    elem* const signal = kernels + (size_t)c.ne02 * c.nk * c.ew0;
    for (int i11 = 0; i11 < c.ne11; ++i11) {
        const float* row = (const float*)((const char*)src1->data + (size_t)i11 * c.nb11);
        // Skipping nh rows leaves the leading zero rows in place; the trailing ones follow sample
        // ne10 - 1.
        elem* to = signal + (size_t)c.nh * c.ew0 + i11;
        for (int i10 = 0; i10 < c.ne10; ++i10) to[(size_t)i10 * c.ew0] = T::from_f32(row[i10]);
    }
}

// Output row i1 for the input positions 0, stride, 2 * stride, ... whose
// output column lies inside dst.
template <typename T>
void convolve(const Conv& c, ggml_v1_params_t params, struct ggml_v1_tensor* dst, int stride) {
    typedef typename T::elem elem;
    const elem* const kernels = (const elem*)params->wdata;
    const elem* const signal = kernels + (size_t)c.ne02 * c.nk * c.ew0;

    int64_t ir0, ir1;
    // Threads divide the output channels, one per kernel. Each writes only its own rows of dst and
    // merely reads the work buffer, so no locking is needed.
    ggml_task_rows(c.ne02, params->ith, params->nth, &ir0, &ir1);
    for (int64_t i1 = ir0; i1 < ir1; ++i1) {
        float* out = (float*)((char*)dst->data + (size_t)i1 * c.nb1);
        const elem* kernel = kernels + (size_t)i1 * c.nk * c.ew0;
        // Either limit can end the row. With ne10 = 7 and stride 2 the positions are 0, 2, 4 and
        // 6, filling columns 0 to 3; if ne0 is 3, position 6 is dropped because 6 / 2 is not below
        // 3.
        for (int i0 = 0; i0 < c.ne10 && i0 / stride < c.ne0; i0 += stride) {
            float v = 0.0f;
            for (int k = -c.nh; k <= c.nh; ++k) {
                float s;
                // Signal rows are shifted by nh, so position 0 with k = -nh reads row 0, a zero
                // row, and the last position with k = nh reads row ne10 - 1 + 2 * nh, the last
                // one. No tap needs a bounds test.
                T::dot(c.ew0, &s, kernel + (size_t)(c.nh + k) * c.ew0, signal + (size_t)(i0 + c.nh + k) * c.ew0);
                v += s;
            }
            out[i0 / stride] = v;
        }
    }
}

template <typename T>
void conv_1d(ggml_v1_params_t params, ggml_v1_src_t src0, ggml_v1_src_t src1, struct ggml_v1_tensor* dst,
             int stride) {
    T::check(src0, src1, dst);
    const Conv c(src0, src1, dst);
    // COMPUTE reads kernels and signal from the work buffer alone, so INIT must have finished
    // before any thread starts it.
    switch (params->type) {
        case GGML_V1_TASK_INIT:     lay_out<T>(c, params, src0, src1); break;
        case GGML_V1_TASK_COMPUTE:  convolve<T>(c, params, dst, stride); break;
        case GGML_V1_TASK_FINALIZE: break;
    }
}

// Picks the element type from the kernel. The explicit template argument in the calls selects the
// template above, not this overload again.
void conv_1d(ggml_v1_params_t params, ggml_v1_src_t src0, ggml_v1_src_t src1, struct ggml_v1_tensor* dst,
             int stride) {
    switch (src0->type) {
        case GGML_V1_TYPE_F16: conv_1d<F16>(params, src0, src1, dst, stride); break;
        case GGML_V1_TYPE_F32: conv_1d<F32>(params, src0, src1, dst, stride); break;
        default:               GGML_V1_ASSERT(false);
    }
}

} // namespace

void ggml_v1_compute_forward_conv_1d_1s(ggml_v1_params_t params, ggml_v1_src_t src0, ggml_v1_src_t src1,
                                        struct ggml_v1_tensor* dst) {
    conv_1d(params, src0, src1, dst, 1);
}

void ggml_v1_compute_forward_conv_1d_2s(ggml_v1_params_t params, ggml_v1_src_t src0, ggml_v1_src_t src1,
                                        struct ggml_v1_tensor* dst) {
    conv_1d(params, src0, src1, dst, 2);
}
