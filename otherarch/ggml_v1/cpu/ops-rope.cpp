// v1 rotary position embedding: the pairs (i0, i0 + 1) below n_dims of every
// row turn by p * 10000^(-i0 / n_dims), in double precision, for F32 and F16
// rows alike. Mode 0 turns every plane i2 by n_past + i2; any other mode
// only the planes from n_past on, each by its own index.
#include "cpu/ggml_v1-cpu.h"

#include <math.h>

namespace {

// Reads and writes one element of an F32 or F16 row as double.
template <typename T> double load(const char* p);
template <> double load<float>(const char* p) { return *(const float*)p; }
template <> double load<ggml_v1_fp16_t>(const char* p) {
    return ggml_v1_lookup_fp16_to_fp32(*(const ggml_v1_fp16_t*)p);
}

template <typename T> void store(char* p, double v);
template <> void store<float>(char* p, double v) { *(float*)p = (float)v; }
template <> void store<ggml_v1_fp16_t>(char* p, double v) {
    *(ggml_v1_fp16_t*)p = GGML_FP32_TO_FP16((float)v);
}

template <typename T>
void rope(ggml_v1_src_t src0, int n_past, int n_dims, int mode, struct ggml_v1_tensor* dst) {
    const size_t nb0 = src0->nb[0], nb1 = src0->nb[1], nb2 = src0->nb[2], nb3 = src0->nb[3];
    const char* const src = (const char*)src0->data;
    char* const out = (char*)dst->data;
    const double ln_10000 = 9.210340371976184;

    for (int i3 = 0; i3 < src0->ne[3]; ++i3) {
        for (int i2 = mode == 0 ? 0 : n_past; i2 < src0->ne[2]; ++i2) {
            const int p = mode == 0 ? n_past + i2 : i2;
            for (int i1 = 0; i1 < src0->ne[1]; ++i1) {
                for (int i0 = 0; i0 < n_dims; i0 += 2) {
                    const double theta = i0 == 0 ? 1.0 : exp((-i0 * (1.0 / n_dims)) * ln_10000);
                    const double cos_theta = cos(p * theta);
                    const double sin_theta = sin(p * theta);

                    const size_t o = i3 * nb3 + i2 * nb2 + i1 * nb1 + i0 * nb0;
                    const double x0 = load<T>(src + o);
                    const double x1 = load<T>(src + o + nb0);
                    store<T>(out + o, x0 * cos_theta - x1 * sin_theta);
                    store<T>(out + o + nb0, x0 * sin_theta + x1 * cos_theta);
                }
            }
        }
    }
}

} // namespace

// One thread; dst is a view of src0, written at src0's offsets.
void ggml_v1_compute_forward_rope(ggml_v1_params_t params, ggml_v1_src_t src0, ggml_v1_src_t src1,
                                  struct ggml_v1_tensor* dst) {
    if (params->type != GGML_V1_TASK_COMPUTE) return;

    const int32_t* p = (const int32_t*)src1->data;
    const int n_past = p[0];
    const int n_dims = p[1];
    const int mode = p[2];
    // the last pair starts below n_dims and must end inside the row
    const int ne0 = src0->ne[0];
    GGML_V1_ASSERT(n_dims <= ne0 && (n_dims % 2 == 0 || n_dims < ne0));

    if (src0->type == GGML_V1_TYPE_F16) {
        rope<ggml_v1_fp16_t>(src0, n_past, n_dims, mode, dst);
    } else {
        rope<float>(src0, n_past, n_dims, mode, dst);
    }
}
