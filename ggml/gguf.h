/* GGUF, the single-file model container: reader, accessors and writer.
 * Included by ggml.h. */
#ifndef GGUF_H
#define GGUF_H

#include "ggml.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* GGUF_H */
