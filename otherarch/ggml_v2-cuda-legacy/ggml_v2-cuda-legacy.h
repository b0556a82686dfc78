/* The CUDA unit of tensor library v2 for the shuffled nibble order, as the
 * library sees it. A build without CUDA links a stub where no device
 * exists: the CPU computes everything. */
#ifndef GGML_V2_CUDA_LEGACY_H
#define GGML_V2_CUDA_LEGACY_H

#include "ggml_v2.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Prepares the unit on the first call; later calls return at once. The
 * first ggml_v2_init calls it when quants_unshuffled is zero. */
GGML_V2_API void ggml_v2_init_cublas_legacy(void);

#ifdef __cplusplus
}
#endif

#endif /* GGML_V2_CUDA_LEGACY_H */
