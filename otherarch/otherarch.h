// What the host interface uses of the older model families: the legacy
// tensor libraries v1 and v2, the GPT-family models (GPT-J, GPT-2, GPT-NeoX,
// MPT) with their shared vocabulary, RWKV in two generations, and the
// legacy LLaMA runtimes v3 and v2.
#pragma once

#include "ggml_v1.h"
#include "ggml_v2.h"
#include "gpt/gpt-vocab.h"
#include "hostlm.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct ggml_context;

// The legacy tensor libraries are ggml_v1.h and ggml_v2.h (above).

// ---------------------------------------------------------------------------
// GPT-family models (their shared vocabulary and tokenizer: gpt/gpt-vocab.h)

// ---------------------------------------------------------------------------
// GPT-J (its records and interface)

#include "gpt/gptj/gptj.h"

// ---------------------------------------------------------------------------
// GPT-2 (its records and interface)

#include "gpt/gpt2/gpt2.h"

// ---------------------------------------------------------------------------
// GPT-NeoX (its records and interface)

#include "gpt/neox/neox.h"

// ---------------------------------------------------------------------------
// MPT (its record and interface)

#include "gpt/mpt/mpt.h"

// ---------------------------------------------------------------------------
// RWKV

// The current generation (file version 101) and its vocabulary readers.
#include "rwkv/rwkv-impl.h"

// The older generation (file version 100): its context and interface.
#include "rwkv_v2/rwkv_v2.h"

// ---------------------------------------------------------------------------
// Legacy LLaMA runtime v3 (its records and interface)

#include "llama_v3/llama_v3.h"

// ---------------------------------------------------------------------------
// Legacy LLaMA runtime v2 (its records and interface)

#include "llama_v2/llama_v2.h"
