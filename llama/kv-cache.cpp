// The KV cache: its tensors and memory, the free-slot search of a decode,
// the sequence operations (remove, copy, keep, shift, clear) with their
// exported forms over a context, and the slot dump printcache.
#include "context.h"
#include "ggml-cuda.h"

#include <cinttypes>
#include <limits>
#include <cstring>

namespace {

// Tracks which slots of the context hold which token positions, beside two flat tensors for the
// keys and values. A cell with a negative pos is free; a used one carries the set of sequences
// that share it. llama_kv_cache_init must run first; a decode then claims a run of free cells
// through llama_kv_cache_find_slot, starting at head. The sequence operations edit only the cells,
// move head to steer the next search, and leave shifts recorded as deltas for a later decode. The
// exported functions apply the same operations to a context's kv_self.
const double MB = 1024.0 * 1024.0;

// p0 < 0 means 0 and p1 < 0 the largest position.
void clamp_range(llama_pos& p0, llama_pos& p1) {
    // From here on p0 is at least 0, so free cells, whose pos is -1, fail the range tests of the
    // callers without a check of their own.
    if (p0 < 0) p0 = 0;
    if (p1 < 0) p1 = std::numeric_limits<llama_pos>::max();
}

// Both fields must change together: the slot search looks at pos alone and then inserts into
// seq_id, so a leftover id would join the next token's sequences. The delta is not touched.
void empty_cell(llama_kv_cell& cell) {
    cell.pos = -1;
    cell.seq_id.clear();
}

} // namespace

// The tensors k and v lie inside buf, which is the caller's memory to ggml and is released only
// after this body, so they can still be read once the context is freed. The null tests cover a
// cache whose set-up stopped early.
llama_kv_cache::~llama_kv_cache() {
    if (ctx != nullptr) ggml_free(ctx);
    if (k != nullptr) ggml_cuda_free_data(k);
    if (v != nullptr) ggml_cuda_free_data(v);
}

bool llama_kv_cache_init(const llama_hparams& hparams, llama_kv_cache& cache, ggml_type wtype,
                         uint32_t n_ctx, int n_gpu_layers) {
    const char* const f = "llama_kv_cache_init";
    // Width of one key or value row when heads share them: 4096 / (32 / 8) = 1024. It relies on
    // llm_load_hparams having ensured 1 <= n_head_kv <= n_head.
    const uint32_t n_embd_gqa = hparams.n_embd / (hparams.n_head / hparams.n_head_kv);
    const uint32_t n_layer    = hparams.n_layer;

    // Widened before multiplying because the product can pass 32 bits: 32 layers * 65536 slots *
    // 4096 values is 8589934592.
    const int64_t n_mem      = (int64_t)n_layer * n_ctx;
    const int64_t n_elements = (int64_t)n_embd_gqa * n_mem;

    cache.has_shift = false;
    cache.head      = 0;
    cache.size      = n_ctx;
    // Cleared before the resize so that no cell of an earlier set-up survives; cells.size() and
    // size must stay equal, as the loops below index by size.
    cache.cells.clear();
    cache.cells.resize(n_ctx);

    // Room for both tensors and their ggml bookkeeping: 67108864 F16 elements take 128 MiB, so two
    // need 256 MiB plus two overheads. The formula holds for types whose block is one element,
    // such as F16 and F32.
    const size_t bytes =
        2u * ((size_t)n_elements * ggml_type_size(wtype) + ggml_tensor_overhead());
    // an exhausted heap fails the context like a context that cannot be made
    if (!cache.buf.resize(bytes)) {
        llama_log(LLAMA_LOG_LEVEL_ERROR, "%s: failed to allocate memory for kv cache\n", f);
        return false;
    }
    memset(cache.buf.data, 0, cache.buf.size);

    // The last field, false, makes ggml place the tensor data itself in this buffer, not just the
    // headers.
    ggml_init_params params = {cache.buf.size, cache.buf.data, false};
    cache.ctx = ggml_init(params);
    if (cache.ctx == nullptr) {
        llama_log(LLAMA_LOG_LEVEL_ERROR, "%s: failed to allocate memory for kv cache\n", f);
        return false;
    }

    cache.k = ggml_new_tensor_1d(cache.ctx, wtype, n_elements);
    cache.v = ggml_new_tensor_1d(cache.ctx, wtype, n_elements);
    ggml_set_name(cache.k, "cache_k");
    ggml_set_name(cache.v, "cache_v");

    size_t vram_kv_cache = 0;
    // The cache moves to the GPU only after the layers, values before keys: with 32 layers the
    // values go from n_gpu_layers = 34 and the keys from 35.
    if (n_gpu_layers > (int)n_layer + 1) {
        ggml_cuda_assign_buffers_no_scratch(cache.v);
        llama_log_info("%s: offloading v cache to GPU\n", f);
        vram_kv_cache += ggml_nbytes(cache.v);
    }
    if (n_gpu_layers > (int)n_layer + 2) {
        ggml_cuda_assign_buffers_no_scratch(cache.k);
        llama_log_info("%s: offloading k cache to GPU\n", f);
        vram_kv_cache += ggml_nbytes(cache.k);
    }
    if (vram_kv_cache > 0) {
        llama_log_info("%s: VRAM kv self = %.2f MB\n", f, vram_kv_cache / MB);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Slots of a decode

bool llama_kv_cache_find_slot(llama_kv_cache& cache, const llama_batch& batch) {
    // Looks for n_tokens free cells in a row and fills them from the batch. pos, n_seq_id and
    // seq_id are read directly, so a batch that leaves them null must have them filled in
    // beforehand.
    const uint32_t n_ctx    = cache.size;
    const uint32_t n_tokens = (uint32_t)batch.n_tokens;

    // Also guarantees that the loop ends: a batch larger than the cache would not fit even at head
    // 0 and would wrap forever.
    if (n_tokens > n_ctx) {
        llama_log(LLAMA_LOG_LEVEL_ERROR, "%s: n_tokens=%d > n_ctx=%d\n", "llama_kv_cache_find_slot",
                  (int)n_tokens, (int)n_ctx);
        return false;
    }

    uint32_t n_tested = 0;
    while (true) {
        // A run may not cross the end of the cache. With 8 cells, head 6 and 4 tokens, 6 + 4 > 8,
        // so the 2 tail cells count as tested and the search goes on from 0.
        if (cache.head + n_tokens > n_ctx) {
            n_tested += n_ctx - cache.head;
            cache.head = 0;
            continue;
        }

        bool found = true;
        for (uint32_t i = 0; i < n_tokens; i++) {
            if (cache.cells[cache.head + i].pos >= 0) {
                found = false;
                // Continues just past the used cell, since a run starting at or before it would
                // contain it.
                cache.head += i + 1;
                n_tested += i + 1;
                break;
            }
        }
        if (found) break;
        // Gives up after a full round. No cell has changed, though head may have moved.
        if (n_tested >= n_ctx) return false;
    }

    // head stays on the first claimed cell, which tells the caller where the batch was placed.
    for (uint32_t i = 0; i < n_tokens; i++) {
        llama_kv_cell& cell = cache.cells[cache.head + i];
        cell.pos = batch.pos[i];
        for (int32_t j = 0; j < batch.n_seq_id[i]; j++) {
            cell.seq_id.insert(batch.seq_id[i][j]);
        }
    }
    return true;
}

// One past the highest used cell, so cells 0 to 4 in use give 5. The size test keeps an empty
// cache from wrapping size - 1 around to a huge index.
uint32_t llama_kv_cache_cell_max(const llama_kv_cache& cache) {
    // slot 0 is never examined: a cache using only it still attends to the
    // minimum width
    for (uint32_t i = cache.size > 0 ? cache.size - 1 : 0; i > 0; --i) {
        if (cache.cells[i].pos >= 0 && !cache.cells[i].seq_id.empty()) return i + 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Sequence operations

void llama_kv_cache_seq_rm(llama_kv_cache& cache, llama_seq_id seq_id, llama_pos p0, llama_pos p1) {
    clamp_range(p0, p1);
    // size is not a valid index, so it stands for "nothing freed yet"; the other operations use
    // the same mark.
    uint32_t new_head = cache.size;
    for (uint32_t i = 0; i < cache.size; ++i) {
        llama_kv_cell& cell = cache.cells[i];
        if (cell.pos < p0 || cell.pos >= p1) continue;
        if (seq_id < 0) {
            cell.seq_id.clear();
        } else if (cell.has_seq_id(seq_id)) {
            cell.seq_id.erase(seq_id);
        } else {
            continue;
        }
        // A cell shared by several sequences outlives the removal of one: {0, 1} without 0 stays
        // in place for 1.
        if (cell.seq_id.empty()) {
            cell.pos = -1;
            if (new_head == cache.size) new_head = i;
        }
    }
    // the next search starts at the first freed slot
    if (new_head != cache.size) cache.head = new_head;
}

// Copies no keys or values: the destination id joins the source's cells, and both sequences then
// share the same slots.
void llama_kv_cache_seq_cp(llama_kv_cache& cache, llama_seq_id seq_id_src,
                           llama_seq_id seq_id_dst, llama_pos p0, llama_pos p1) {
    if (seq_id_src == seq_id_dst) return;
    clamp_range(p0, p1);
    cache.head = 0;
    for (uint32_t i = 0; i < cache.size; ++i) {
        llama_kv_cell& cell = cache.cells[i];
        if (cell.has_seq_id(seq_id_src) && cell.pos >= p0 && cell.pos < p1) {
            cell.seq_id.insert(seq_id_dst);
        }
    }
}

void llama_kv_cache_seq_keep(llama_kv_cache& cache, llama_seq_id seq_id) {
    uint32_t new_head = cache.size;
    for (uint32_t i = 0; i < cache.size; ++i) {
        llama_kv_cell& cell = cache.cells[i];
        // Cells that were already free lack the id too, so head ends up at the lowest free cell,
        // whether or not this call freed it.
        if (!cell.has_seq_id(seq_id)) {
            empty_cell(cell);
            if (new_head == cache.size) new_head = i;
        } else {
            cell.seq_id.clear();
            cell.seq_id.insert(seq_id);
        }
    }
    if (new_head != cache.size) cache.head = new_head;
}

void llama_kv_cache_seq_shift(llama_kv_cache& cache, llama_seq_id seq_id, llama_pos p0,
                              llama_pos p1, llama_pos delta) {
    clamp_range(p0, p1);
    uint32_t new_head = cache.size;
    for (uint32_t i = 0; i < cache.size; ++i) {
        llama_kv_cell& cell = cache.cells[i];
        if (!cell.has_seq_id(seq_id) || cell.pos < p0 || cell.pos >= p1) continue;
        cache.has_shift = true;
        // A cell has a single pos, so the move applies to all sequences sharing it. delta adds up
        // until it is applied: shifts of -4 and then -2 leave -6.
        cell.pos += delta;
        cell.delta += delta;
        // Position 3 shifted by -5 would be -2, so the cell is freed, for all of its sequences.
        if (cell.pos < 0) {
            empty_cell(cell);
            if (new_head == cache.size) new_head = i;
        }
    }
    // freed slots first; otherwise the search starts over from the beginning
    cache.head = new_head != cache.size ? new_head : 0;
}

std::string llama_kv_cache_dump(const llama_kv_cache& cache) {
    std::string text = "\n";
    for (uint32_t i = 0; i < cache.size; ++i) {
        text += format("%" PRIu32 "= pos:%d delta:%d\n", i, (int)cache.cells[i].pos,
                       (int)cache.cells[i].delta);
    }
    return text;
}

// ---------------------------------------------------------------------------
// Exported forms

void llama_kv_cache_clear(struct llama_context* ctx) {
    llama_kv_cache& cache = ctx->kv_self;
    // deltas stay: only a decode after a shift applies and resets them
    for (llama_kv_cell& cell : cache.cells) empty_cell(cell);
    cache.head = 0;
}

// Not a recursion: the first argument is the cache itself, which selects the overload above. The
// three wrappers that follow work the same way.
void llama_kv_cache_seq_rm(struct llama_context* ctx, llama_seq_id seq_id, llama_pos p0,
                           llama_pos p1) {
    llama_kv_cache_seq_rm(ctx->kv_self, seq_id, p0, p1);
}

void llama_kv_cache_seq_cp(struct llama_context* ctx, llama_seq_id seq_id_src,
                           llama_seq_id seq_id_dst, llama_pos p0, llama_pos p1) {
    llama_kv_cache_seq_cp(ctx->kv_self, seq_id_src, seq_id_dst, p0, p1);
}

void llama_kv_cache_seq_keep(struct llama_context* ctx, llama_seq_id seq_id) {
    llama_kv_cache_seq_keep(ctx->kv_self, seq_id);
}

void llama_kv_cache_seq_shift(struct llama_context* ctx, llama_seq_id seq_id, llama_pos p0,
                              llama_pos p1, llama_pos delta) {
    llama_kv_cache_seq_shift(ctx->kv_self, seq_id, p0, p1, delta);
}

int llama_get_kv_cache_token_count(const struct llama_context* ctx) {
    return (int)ctx->kv_self.head;
}

void printcache(struct llama_context* ctx) {
    printf("%s", llama_kv_cache_dump(ctx->kv_self).c_str());
}
