// Batches, the unit of work of a decode: a view over the caller's tokens,
// and batches with arrays of their own. The per-entry sequence-id arrays of
// an owned batch end with a null pointer, so that freeing needs no count.
#include "llama-impl.h"

#include <cstdlib>

struct llama_batch llama_batch_get_one(llama_token* tokens, int32_t n_tokens, llama_pos pos_0,
                                       llama_seq_id seq_id) {
    llama_batch batch = {};
    batch.n_tokens   = n_tokens;
    batch.token      = tokens;
    batch.all_pos_0  = pos_0;
    batch.all_pos_1  = 1;
    batch.all_seq_id = seq_id;
    return batch;
}

struct llama_batch llama_batch_init(int32_t n_tokens, int32_t embd, int32_t n_seq_max) {
    llama_batch batch = {};
    const size_t n = n_tokens > 0 ? (size_t)n_tokens : 0;
    const size_t n_seq = n_seq_max > 0 ? (size_t)n_seq_max : 0;

    // malloc(0) may give NULL: every array gets at least one byte
    auto take = [](size_t bytes) { return malloc(bytes > 0 ? bytes : 1); };

    bool ok = true;
    if (embd) {
        batch.embd = (float*)take(sizeof(float) * n * (size_t)(embd > 0 ? embd : 0));
        ok &= batch.embd != nullptr;
    } else {
        batch.token = (llama_token*)take(sizeof(llama_token) * n);
        ok &= batch.token != nullptr;
    }
    batch.pos      = (llama_pos*)take(sizeof(llama_pos) * n);
    batch.n_seq_id = (int32_t*)take(sizeof(int32_t) * n);
    batch.seq_id   = (llama_seq_id**)calloc(n + 1, sizeof(llama_seq_id*));
    batch.logits   = (int8_t*)take(n);
    ok &= batch.pos != nullptr && batch.n_seq_id != nullptr && batch.seq_id != nullptr &&
          batch.logits != nullptr;
    for (size_t i = 0; ok && i < n; ++i) {
        batch.seq_id[i] = (llama_seq_id*)take(sizeof(llama_seq_id) * n_seq);
        ok &= batch.seq_id[i] != nullptr;
    }
    if (!ok) {
        llama_batch_free(batch);
        return llama_batch{};
    }
    return batch;
}

void llama_batch_free(struct llama_batch batch) {
    free(batch.token);
    free(batch.embd);
    free(batch.pos);
    free(batch.n_seq_id);
    if (batch.seq_id) {
        for (llama_seq_id** p = batch.seq_id; *p; ++p) free(*p);
        free(batch.seq_id);
    }
    free(batch.logits);
}
