/* The CUDA unit of tensor library v2 for the unshuffled nibble order, as
 * the library sees it. A build without CUDA links a stub where no device
 * exists: the CPU computes everything. */
#ifndef GGML_V2_CUDA_H
#define GGML_V2_CUDA_H

#include "ggml_v2.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Prepares the unit on the first call; later calls return at once. The
 * first ggml_v2_init calls it when quants_unshuffled is nonzero. */
GGML_V2_API void ggml_v2_init_cublas(void);

#ifdef __cplusplus
}
#endif

#endif /* GGML_V2_CUDA_H */
