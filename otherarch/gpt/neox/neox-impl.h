// What the GPT-NeoX loaders and evaluations share inside the runtime (and
// its tests).
#pragma once

#include "neox.h"

#include "otherarch/gpt/model-file.h"

#include <cstdint>

// Bytes of the arena for these hyper-parameters (n_ctx as the caches hold
// it): the v2 generation counts the caches at 4 bytes an element and 512
// bytes an object, the current one at 2 and 1024.
uint64_t gpt_neox_ctx_size(bool current, const gpt_neox_hparams& hp, float bytes_per_weight);

// The nodes of the evaluation graph, the same in both generations and for
// either residual.
gpt_graph_nodes gpt_neox_graph_nodes();

// The old record type codes of 400 files as v2 types; false for 4 and
// codes above 6.
bool gpt_neox_old_record_type(int32_t code, size_t* block_bytes, int64_t* block_elements);
