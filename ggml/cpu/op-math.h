// The per-element math of operations that the CPU kernels and the GPU
// kernels both compute: GELU, SiLU and the YaRN rotation angle. Plain
// functions of floats, so that CUDA units include them too.
#pragma once

#include <math.h>

#ifdef __CUDACC__
#define GGML_OP_MATH_FN __host__ __device__ static inline
#else
#define GGML_OP_MATH_FN static inline
#endif

// GELU by its tanh approximation.
GGML_OP_MATH_FN float ggml_gelu_f32(float x) {
    const float gelu_coef_a    = 0.044715f;
    const float sqrt_2_over_pi = 0.7978845608f;
    const float inner          = fmaf(x * x, gelu_coef_a, 1.0f);
    return 0.5f * x * (1.0f + tanhf(sqrt_2_over_pi * x * inner));
}

GGML_OP_MATH_FN float ggml_silu_f32(float x) { return x / (1.0f + expf(-x)); }

// cos and sin of the YaRN angle of the pair whose first element is i0: the
// interpolated angle (freq_scale × theta_extrap) blended with the
// extrapolated one by a ramp over the dimensions [corr_dims[0],
// corr_dims[1]], and a magnitude correction, when ext_factor is not zero.
GGML_OP_MATH_FN void ggml_rope_yarn(float theta_extrap, float freq_scale, const float corr_dims[2],
                                    int i0, float ext_factor, float attn_factor, float* cos_theta,
                                    float* sin_theta) {
    const float theta_interp = freq_scale * theta_extrap;
    float       theta        = theta_interp;
    float       mscale       = attn_factor;
    if (ext_factor != 0.0f) {
        const float y    = (float)(i0 / 2 - corr_dims[0]) / fmaxf(0.001f, corr_dims[1] - corr_dims[0]);
        const float ramp = 1.0f - fminf(1.0f, fmaxf(0.0f, y));
        const float mix  = ramp * ext_factor;
        theta            = theta_interp * (1.0f - mix) + theta_extrap * mix;
        mscale *= 1.0f + 0.1f * logf(1.0f / freq_scale);
    }
    *cos_theta = cosf(theta) * mscale;
    *sin_theta = sinf(theta) * mscale;
}
