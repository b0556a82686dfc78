// The writers a v3 state blob goes through: the same routine fills a
// caller's buffer or streams to a session file.
#pragma once

#include "llama_v3-impl.h"

#include "llama/state.h"

// The current runtime's writers, whose bytes are the same: into a caller's
// buffer of llama_v3_get_state_size bytes (no bound is checked), or into an
// open file (not owned), where a failed write throws "write error: %s".
using llama_v3_data_context        = llama_data_context;
using llama_v3_data_buffer_context = llama_data_buffer_context;
using llama_v3_data_file_context   = llama_data_file_context;

// Writes the context's state blob through any writer.
void llama_v3_copy_state_data_internal(llama_v3_context* ctx, llama_v3_data_context* data_ctx);
