// The per-format branches of the load road: what the common part hands
// them, and one function per family. Each answers FAIL, SUCCESS or
// RETRY_LOAD (the file does not fit this format's code).
#pragma once

#include "host-impl.h"

namespace driver {

struct rope_settings {
    float base  = 10000.0f;
    float scale = 1.0f;
};

struct load_context {
    load_model_inputs   inputs;
    std::string         path;
    int32_t             n_ctx    = 0; // after the 16k cap of non-GGUF formats
    rope_settings       rope;
    int32_t             main_gpu = 0; // max(0, cuda_main_device)
    FileFormatExtraMeta meta;

    // The record's split, or null when every entry is 0.
    const float* tensor_split() const;
};

// Custom settings when rope_freq_scale > 0, else chosen from the context
// size (and a GGUF file's trained length and base); prints which.
rope_settings choose_rope(const load_model_inputs& inputs, FileFormat format,
                          const FileFormatExtraMeta& meta, int32_t n_ctx);

ModelLoadResult load_branch(const load_context& lc);

ModelLoadResult load_llama_gguf(const load_context& lc);
ModelLoadResult load_llama_v2(const load_context& lc);
ModelLoadResult load_llama_v3(const load_context& lc);
ModelLoadResult load_rwkv(const load_context& lc);
ModelLoadResult load_gptj(const load_context& lc);
ModelLoadResult load_gpt2(const load_context& lc);
ModelLoadResult load_neox(const load_context& lc);
ModelLoadResult load_mpt(const load_context& lc);

} // namespace driver
