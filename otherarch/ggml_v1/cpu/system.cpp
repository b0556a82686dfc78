// Timers and build features of tensor library v1: the current library's
// clock and instruction-set flags; v1 has no BLAS path.
#include "ggml_v1-impl.h"
#include "ggml.h"

// Each query hands straight on to its ggml counterpart and no state is kept here, so times taken
// through either interface come from one clock and can be subtracted. Initialising does nothing;
// calling it twice or not at all changes no result.
void ggml_v1_time_init(void) {}

int64_t ggml_v1_time_ms(void) { return ggml_time_ms(); }
int64_t ggml_v1_time_us(void) { return ggml_time_us(); }
int64_t ggml_v1_cycles(void) { return ggml_cycles(); }
int64_t ggml_v1_cycles_per_ms(void) { return ggml_cycles_per_ms(); }

int ggml_v1_cpu_has_avx(void) { return ggml_cpu_has_avx(); }
int ggml_v1_cpu_has_avx2(void) { return ggml_cpu_has_avx2(); }
int ggml_v1_cpu_has_avx512(void) { return ggml_cpu_has_avx512(); }
int ggml_v1_cpu_has_fma(void) { return ggml_cpu_has_fma(); }
int ggml_v1_cpu_has_neon(void) { return ggml_cpu_has_neon(); }
int ggml_v1_cpu_has_arm_fma(void) { return ggml_cpu_has_arm_fma(); }
int ggml_v1_cpu_has_f16c(void) { return ggml_cpu_has_f16c(); }
int ggml_v1_cpu_has_fp16_va(void) { return ggml_cpu_has_fp16_va(); }
int ggml_v1_cpu_has_wasm_simd(void) { return ggml_cpu_has_wasm_simd(); }
// A constant, not a forward: ggml's answer would describe its own kernels, not v1's.
int ggml_v1_cpu_has_blas(void) { return 0; }
int ggml_v1_cpu_has_sse3(void) { return ggml_cpu_has_sse3(); }
int ggml_v1_cpu_has_vsx(void) { return ggml_cpu_has_vsx(); }
