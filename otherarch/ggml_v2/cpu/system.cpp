// The timers and build-feature flags of tensor library v2: the current
// library's, except that the GPU matrix flags speak for this generation's
// own CUDA units.
#include "ggml_v2-impl.h"

void ggml_v2_time_init(void) {}

int64_t ggml_v2_time_ms(void) { return ggml_time_ms(); }
int64_t ggml_v2_time_us(void) { return ggml_time_us(); }
int64_t ggml_v2_cycles(void) { return ggml_cycles(); }
int64_t ggml_v2_cycles_per_ms(void) { return ggml_cycles_per_ms(); }

// Set by a build that carries the v2 CUDA units; the three flags move
// together.
#if defined(GGML_V2_USE_CUBLAS)
#define HAS_V2_CUBLAS 1
#else
#define HAS_V2_CUBLAS 0
#endif

int ggml_v2_cpu_has_avx(void) { return ggml_cpu_has_avx(); }
int ggml_v2_cpu_has_avx2(void) { return ggml_cpu_has_avx2(); }
int ggml_v2_cpu_has_avx512(void) { return ggml_cpu_has_avx512(); }
int ggml_v2_cpu_has_avx512_vbmi(void) { return ggml_cpu_has_avx512_vbmi(); }
int ggml_v2_cpu_has_avx512_vnni(void) { return ggml_cpu_has_avx512_vnni(); }
int ggml_v2_cpu_has_fma(void) { return ggml_cpu_has_fma(); }
int ggml_v2_cpu_has_neon(void) { return ggml_cpu_has_neon(); }
int ggml_v2_cpu_has_arm_fma(void) { return ggml_cpu_has_arm_fma(); }
int ggml_v2_cpu_has_f16c(void) { return ggml_cpu_has_f16c(); }
int ggml_v2_cpu_has_fp16_va(void) { return ggml_cpu_has_fp16_va(); }
int ggml_v2_cpu_has_wasm_simd(void) { return ggml_cpu_has_wasm_simd(); }
int ggml_v2_cpu_has_blas(void) { return HAS_V2_CUBLAS; }
int ggml_v2_cpu_has_cublas(void) { return HAS_V2_CUBLAS; }
int ggml_v2_cpu_has_clblast(void) { return 0; }
int ggml_v2_cpu_has_gpublas(void) { return ggml_v2_cpu_has_cublas() || ggml_v2_cpu_has_clblast(); }
int ggml_v2_cpu_has_sse3(void) { return ggml_cpu_has_sse3(); }
int ggml_v2_cpu_has_vsx(void) { return ggml_cpu_has_vsx(); }
