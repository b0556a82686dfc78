// What the GPT-2 loaders and evaluations share inside the runtime (and its
// tests).
#pragma once

#include "gpt2.h"

#include "otherarch/gpt/model-file.h"

#include <cstdint>

// Bytes of the arena a loader of `generation` (1, 2 or 3) makes for these
// hyper-parameters (the file's n_ctx) with caches of `cache_ctx` positions
// (v2 ignores it), weights of bytes_per_weight.
uint64_t gpt2_ctx_size(int generation, const gpt2_hparams& hp, int64_t cache_ctx, float bytes_per_weight);

// The nodes of the evaluation graph of `generation` (1, 2 or 3); v1
// multiplies by transposed views of three matrices.
gpt_graph_nodes gpt2_graph_nodes(int generation);
