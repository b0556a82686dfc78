// What the GPT-J loaders and evaluations share inside the runtime (and its
// tests): the arena's size for a header.
#pragma once

#include "gptj.h"

#include "otherarch/gpt/model-file.h"

#include <cstdint>

// Bytes of the arena a loader makes for these hyper-parameters: every
// tensor's elements times bytes_per_weight for the matrices (4 for the
// vectors, 2 for the F16 caches of n_ctx positions), plus object_size for
// each of the 5 + 10 n_layer objects; in single-precision steps.
uint64_t gptj_ctx_size(const gptj_hparams& hp, float bytes_per_weight, int64_t object_size);

// The nodes of the evaluation graph of `generation` (1, 2 or 3); v1 with
// the code-100 layout multiplies by transposed views of five matrices.
gpt_graph_nodes gptj_graph_nodes(int generation, bool transposed);
