// Rotary position embedding of tensor library v2 and its gradient, on F32
// and F16 rows. Pairs of values turn by angles that grow geometrically along
// the row, from the row's position on; the gradient turns them back.
#include "kernels.h"

namespace {

// The node's three parameters, in the order the constructor stores them.
struct RopeParams {
    int n_past;
    int n_dims; // sets the frequency step and, with the NeoX bit, the block size
    int mode;   // bit 0: positions are absolute; bit 1: NeoX pairs (i, i + n_dims/2)
};

RopeParams rope_params(ggml_v2_src_t src1) {
    const int32_t* p = (const int32_t*)src1->data;
    return {p[0], p[1], p[2]};
}

// (x0, x1) turned by theta, or back for the gradient.
struct Turn {
    bool backward;
    void operator()(float x0, float x1, float cos_theta, float sin_theta, float* y0,
                    float* y1) const {
        if (backward) {
            *y0 = x0 * cos_theta + x1 * sin_theta;
            *y1 = -x0 * sin_theta + x1 * cos_theta;
        } else {
            *y0 = x0 * cos_theta - x1 * sin_theta;
            *y1 = x0 * sin_theta + x1 * cos_theta;
        }
    }
};

inline float load(const float* p) { return *p; }
inline float load(const ggml_v2_fp16_t* p) { return GGML_V2_FP16_TO_FP32(*p); }
inline void store(float* p, float v) { *p = v; }
inline void store(ggml_v2_fp16_t* p, float v) { *p = GGML_V2_FP32_TO_FP16(v); }

// The walk both directions share: rows numbered in visiting order (rows
// before n_past are skipped, not numbered, with bit 0), the blocked split
// over that numbering, one angle per pair that the next takes times
// theta_scale.
template <typename T>
void rope_rows(ggml_v2_params_t params, ggml_v2_src_t src0, const RopeParams& rp,
               struct ggml_v2_tensor* dst, Turn turn) {
    GGML_TENSOR_UNARY_OP_LOCALS
    const bool neox = (rp.mode & 2) != 0;
    // a pair at the last element of an odd row would reach past the row
    if (!neox) GGML_V2_ASSERT(ne0 % 2 == 0);

    int64_t ir0, ir1;
    ggml_v2_task_rows(params, ggml_v2_nrows(dst), &ir0, &ir1);

    const float c           = (float)(-2.0 * log(10000.0));
    const float theta_scale = expf(c / (float)rp.n_dims);
    const int   half_dims   = rp.n_dims / 2;
    // n_dims 0 leaves no block to turn
    const int64_t n_blocks = rp.n_dims > 0 ? ne0 / rp.n_dims : 0;

    int64_t ir = 0;
    for (int64_t i3 = 0; i3 < ne3; i3++)
    for (int64_t i2 = (rp.mode & 1) == 0 ? 0 : rp.n_past; i2 < ne2; i2++) {
        const int64_t p = (rp.mode & 1) == 0 ? rp.n_past + i2 : i2;
        for (int64_t i1 = 0; i1 < ne1; i1++) {
            if (ir++ < ir0) continue;
            if (ir > ir1) break;

            const char* src = (const char*)src0->data + i1 * nb01 + i2 * nb02 + i3 * nb03;
            char* out = (char*)dst->data + i1 * nb1 + i2 * nb2 + i3 * nb3;
            float theta = (float)p;
            if (!neox) {
                for (int64_t i0 = 0; i0 < ne0; i0 += 2) {
                    const float cos_theta = cosf(theta);
                    const float sin_theta = sinf(theta);
                    theta *= theta_scale;
                    const T* x = (const T*)(src + i0 * nb00);
                    T* y = (T*)(out + i0 * nb0);
                    float y0, y1;
                    turn(load(x), load(x + 1), cos_theta, sin_theta, &y0, &y1);
                    store(y, y0);
                    store(y + 1, y1);
                }
            } else {
                // the angle keeps growing across blocks
                for (int64_t ib = 0; ib < n_blocks; ++ib)
                for (int ic = 0; ic < rp.n_dims; ic += 2) {
                    const float cos_theta = cosf(theta);
                    const float sin_theta = sinf(theta);
                    theta *= theta_scale;
                    const int64_t i0 = ib * rp.n_dims + ic / 2;
                    const T* x = (const T*)(src + i0 * nb00);
                    T* y = (T*)(out + i0 * nb0);
                    float y0, y1;
                    turn(load(x), load(x + half_dims), cos_theta, sin_theta, &y0, &y1);
                    store(y, y0);
                    store(y + half_dims, y1);
                }
            }
        }
    }
}

} // namespace

void ggml_v2_compute_forward_rope(ggml_v2_params_t params, ggml_v2_src_t src0,
                                  ggml_v2_src_t src1, struct ggml_v2_tensor* dst) {
    const bool f16 = src0->type == GGML_V2_TYPE_F16;
    if (!f16 && src0->type != GGML_V2_TYPE_F32) GGML_V2_ASSERT(false);
    GGML_V2_ASSERT(src1->type == GGML_V2_TYPE_I32);
    GGML_V2_ASSERT(ggml_v2_nelements(src1) == 3);
    if (ggml_v2_init_or_finalize(params)) return;

    const RopeParams rp = rope_params(src1);
    const int64_t ne0 = dst->ne[0];
    if (f16) {
        const size_t nb0 = dst->nb[0];
        GGML_V2_ASSERT(nb0 == sizeof(ggml_v2_fp16_t));
    } else {
        const size_t nb00 = src0->nb[0];
        GGML_V2_ASSERT(nb00 == sizeof(float));
    }
    const int n_dims = rp.n_dims;
    GGML_V2_ASSERT(n_dims <= ne0);
    GGML_V2_ASSERT(n_dims % 2 == 0);

    if (f16) {
        rope_rows<ggml_v2_fp16_t>(params, src0, rp, dst, Turn{false});
    } else {
        rope_rows<float>(params, src0, rp, dst, Turn{false});
    }
}

// src0 is the gradient of the turned tensor, dst that of its input.
void ggml_v2_compute_forward_rope_back(ggml_v2_params_t params, ggml_v2_src_t src0,
                                       ggml_v2_src_t src1, struct ggml_v2_tensor* dst) {
    const bool f16 = src0->type == GGML_V2_TYPE_F16;
    if (!f16 && src0->type != GGML_V2_TYPE_F32) GGML_V2_ASSERT(false);
    if (ggml_v2_init_or_finalize(params)) return;

    const RopeParams rp = rope_params(src1);
    if (f16) {
        rope_rows<ggml_v2_fp16_t>(params, src0, rp, dst, Turn{true});
    } else {
        rope_rows<float>(params, src0, rp, dst, Turn{true});
    }
}
