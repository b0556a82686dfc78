// Reuse of what the model already holds before a request evaluates its
// prompt: prefix fast-forward with the optional smart-context buffer, the
// context shift that drops a stretch the new prompt left out, and the three
// token-list functions both rest on. Exported for hosts and tests.
#pragma once

#include "hostlm.h"

#include <vector>

struct llama_context;

// Moves past the longest prefix of context_tokens that prompt_tokens repeats.
// On return n_past counts the reused tokens (callers pass 0), prompt_tokens
// holds only what is left to evaluate, and recent_tokens has taken in every
// reused token while keeping its length. smart_buffer is the smart-context
// memory kept across requests; it is emptied whenever it cannot serve.
// require_full_subset: all of context_tokens must be a prefix of the prompt,
// or nothing is reused (recurrent models, whose state cannot be rewound).
HOSTLM_API void ContextFastForward(std::vector<int>& context_tokens,
                                   std::vector<int>& prompt_tokens, int& n_past,
                                   std::vector<int>& recent_tokens, int nctx,
                                   std::vector<int>& smart_buffer, bool use_smart_context,
                                   bool require_full_subset);

// True when a begins with all of b (always for an empty b).
HOSTLM_API bool ArrStartWith(std::vector<int> a, std::vector<int> b);

// First index at which a holds all of b as a contiguous run; -1 when there is
// none or a is empty; 0 for an empty b and a non-empty a.
HOSTLM_API int ArrFindIndexOf(std::vector<int> a, std::vector<int> b);

// The longest contiguous run present in both lists, copied from a; among
// runs of equal length the one ending earliest in a. Empty when none.
HOSTLM_API std::vector<int> LongestCommonSubseq(std::vector<int> a, std::vector<int> b);

// When the prompt repeats the start of context_tokens, skips a stretch of it
// and then continues with a long run the context holds further on, removes
// that stretch from sequence 0 of ctx's cache and moves the cells behind it
// down, so that the context again begins like the prompt. context_tokens
// must mirror sequence 0 of ctx (entry i at position i) and keeps doing so.
HOSTLM_API void PurgeMissingTokens(llama_context* ctx, std::vector<int>& context_tokens,
                                   std::vector<int>& prompt_tokens, int token_budget, int nctx);
