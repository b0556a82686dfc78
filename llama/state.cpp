// The state blob of a context: its random generator, last logits and
// embedding, the keys and values of the used cache cells and every cell's
// position and sequences. Written through llama_data_context to memory or a
// file; restored only after the whole blob has been checked against the
// context.
#include "state.h"

#include <algorithm>
#include <cstring>
#include <locale>
#include <sstream>
#include <stdexcept>

namespace {

// rng_size, rng_text, logits_cap, logits_size, embedding_size, kv_buf_size,
// kv_head, kv_size: the fixed part of every blob.
const size_t k_fixed_bytes = 8 + k_state_rng_field + 8 + 8 + 8 + 8 + 4 + 4;

// Width of one cell's keys or values in one layer. When several heads share a key/value head it is
// smaller than n_embd: 4096 with 32 heads and 8 key/value heads gives 4096 / 4 = 1024. n_head must
// be at least n_head_kv, or the inner division gives 0.
uint32_t n_embd_gqa_of(const llama_hparams& hp) { return hp.n_embd / (hp.n_head / hp.n_head_kv); }

// The cells whose keys and values travel: those below head, and any used
// cell above it (head moves back when cells are freed, and wraps to 0 when
// the last cell is filled).
uint32_t kv_cells_saved(const llama_kv_cache& kv) {
    uint32_t n = kv.head;
    // Scans down from the end, so the first used cell found is the highest. With 8 cells, head 2
    // and cell 5 in use, i stops at 6 and six cells travel, including unused ones below. With head
    // 0 and a full cache the result is 8.
    for (uint32_t i = kv.size; i > n; --i) {
        const llama_kv_cell& cell = kv.cells[i - 1];
        if (cell.pos >= 0 && !cell.seq_id.empty()) {
            n = i;
            break;
        }
    }
    return n;
}

// Writes the raw bytes of v, so the type of the argument decides the width in the blob. Callers
// copy sizes into fixed-width variables first, to match what parse_state reads.
template <typename T> void write_value(llama_data_context& out, const T& v) { out.write(&v, sizeof(v)); }

// The first n_cells cells of every layer of the cache, as 3-d views:
// K [n_embd_gqa, n_cells, n_layer], V [n_cells, n_embd_gqa, n_layer].
struct kv_views {
    ggml_tensor* k3d;
    ggml_tensor* v3d;
};

// K stores a cell's whole vector contiguously, while V stores one component for all n_ctx cells
// side by side. The strides therefore use n_ctx even though the views show n_cells. The element
// size is taken from K and also used for V, so both need the same one.
kv_views cache_views(ggml_context* cpy_ctx, const llama_context& ctx, uint32_t n_cells) {
    const llama_kv_cache& kv = ctx.kv_self;
    const int64_t n_embd_gqa = n_embd_gqa_of(ctx.model.hparams);
    const int64_t n_layer    = ctx.model.hparams.n_layer;
    const int64_t n_ctx      = ctx.cparams.n_ctx;
    const size_t  elt_size   = ggml_element_size(kv.k);
    kv_views views;
    views.k3d = ggml_view_3d(cpy_ctx, kv.k, n_embd_gqa, n_cells, n_layer, elt_size * n_embd_gqa,
                             elt_size * n_embd_gqa * n_ctx, 0);
    views.v3d = ggml_view_3d(cpy_ctx, kv.v, n_cells, n_embd_gqa, n_layer, elt_size * n_ctx,
                             elt_size * n_ctx * n_embd_gqa, 0);
    return views;
}

// What a checked blob restores.
struct state_plan {
    // The head, keys and values refer to bytes inside the blob, which must stay alive and
    // unchanged until apply_state is done. The cells are copies.
    llama_state_head head;
    uint32_t       kv_head = 0;
    const uint8_t* keys    = nullptr;
    const uint8_t* values  = nullptr;
    std::vector<std::pair<llama_pos, std::vector<llama_seq_id>>> cells;
    size_t         max_size = 0; // llama_get_state_size after the restore
    size_t         nread    = 0; // bytes of the blob
};

// Checks the whole blob against the context; the reason on failure.
bool parse_state(const llama_context& ctx, const uint8_t* src, size_t size, state_plan& plan,
                 std::string& error) {
    // Reads in exactly the order llama_copy_state_data_internal writes. The context is const here,
    // so a refused blob leaves it as it was; a plan from a failed parse is incomplete and must not
    // be applied.
    llama_blob_reader in{src, size};
    auto truncated = [&](const char* what) {
        error = format("the state ends inside %s (after %zu bytes)", what, in.nread);
        return false;
    };

    // Passes capacities instead of current sizes, because the blob reserves room for the full
    // logits capacity.
    if (!llama_state_read_head(in, ctx.logits.capacity(), ctx.embedding.capacity(), plan.head, error)) {
        return false;
    }

    // cache
    const llama_kv_cache& kv = ctx.kv_self;
    uint64_t kv_buf_size;
    uint32_t kv_head, kv_size;
    if (!in.read(kv_buf_size) || !in.read(kv_head) || !in.read(kv_size)) {
        return truncated("the cache sizes");
    }
    if (kv.buf.size != kv_buf_size) {
        error = format("cache buffer of %llu bytes, the context's has %zu (kv_self.buf.size == "
                       "kv_buf_size)",
                       (unsigned long long)kv_buf_size, kv.buf.size);
        return false;
    }
    // Allows a head equal to the size, which means that every cell was saved. The bound also keeps
    // the views built later inside the cache.
    if (kv_size != kv.size || kv_head > kv_size) {
        error = format("cache of %u cells with head %u, the context's has %u cells", kv_size,
                       kv_head, kv.size);
        return false;
    }
    plan.kv_head = kv_head;
    if (kv_buf_size != 0) {
        // The cast comes first so that the product is computed in size_t instead of 32 bits. With
        // 32 layers, 100 cells and width 1024 it is 3,276,800 elements, or 6,553,600 bytes each
        // for keys and values at 2 bytes per element.
        const size_t n = (size_t)ctx.model.hparams.n_layer * kv_head * n_embd_gqa_of(ctx.model.hparams);
        plan.keys = in.take(n * ggml_type_size(kv.k->type));
        if (plan.keys == nullptr) return truncated("the keys");
        plan.values = in.take(n * ggml_type_size(kv.v->type));
        if (plan.values == nullptr) return truncated("the values");
    }

    size_t cells_size = 0;
    plan.cells.resize(kv_size);
    // Every cell has a record, including those whose keys and values were not saved.
    for (uint32_t i = 0; i < kv_size; ++i) {
        int32_t  pos;
        uint64_t n_ids;
        if (!in.read(pos) || !in.read(n_ids)) return truncated("a cell record");
        // Must come before the resize: a corrupt count could otherwise ask for an enormous
        // allocation or overflow the byte count. Dividing avoids that overflow; with 40 bytes
        // left, at most 10 four-byte ids pass. It also means the take below cannot run out of
        // bytes, so its result is not tested.
        if (n_ids > in.left / sizeof(llama_seq_id)) return truncated("a cell's sequence ids");
        std::vector<llama_seq_id>& ids = plan.cells[i].second;
        ids.resize((size_t)n_ids);
        const uint8_t* data = in.take((size_t)n_ids * sizeof(llama_seq_id));
        // For a cell without ids the vector's data pointer may be null, so the copy is skipped.
        if (n_ids > 0) memcpy(ids.data(), data, ids.size() * sizeof(llama_seq_id));
        plan.cells[i].first = pos;
        // A record is 4 bytes of position, 8 of id count and 4 per id, so a cell in two sequences
        // takes 20 bytes.
        cells_size += 12 + 4 * ids.size();
    }

    plan.nread    = in.nread;
    // Has the same terms as llama_get_state_size, but counts the blob's cells in place of the
    // context's, since the restore replaces them. The two formulas must change together.
    plan.max_size = k_fixed_bytes + ctx.logits.capacity() * sizeof(float) +
                    ctx.embedding.size() * sizeof(float) + kv.buf.size + cells_size;
    return true;
}

// Puts a checked blob into the context.
size_t apply_state(llama_context& ctx, const state_plan& plan) {
    llama_state_apply_head(plan.head, ctx.rng, ctx.logits, ctx.embedding);

    llama_kv_cache& kv = ctx.kv_self;
    // Without saved cells there is nothing to copy, and the cache buffer keeps its old contents.
    if (kv.buf.size != 0 && plan.kv_head > 0) {
        const int64_t n_embd_gqa = n_embd_gqa_of(ctx.model.hparams);
        const int64_t n_layer    = ctx.model.hparams.n_layer;
        llama_state_copy_context cpy;
        ggml_tensor* kin = ggml_new_tensor_3d(cpy.ctx, kv.k->type, n_embd_gqa, plan.kv_head, n_layer);
        // The copy context allocates no tensor data, so the tensor is pointed at the blob. The
        // cast drops const, but the tensor serves purely as the source of a copy.
        kin->data = (void*)plan.keys;
        ggml_tensor* vin = ggml_new_tensor_3d(cpy.ctx, kv.v->type, plan.kv_head, n_embd_gqa, n_layer);
        vin->data = (void*)plan.values;
        // Covers the first kv_head cells of each layer; keys and values beyond them stay
        // untouched.
        const kv_views views = cache_views(cpy.ctx, ctx, plan.kv_head);
        ggml_cgraph* gf = cpy.graph;
        ggml_build_forward_expand(gf, ggml_cpy(cpy.ctx, kin, views.k3d));
        ggml_build_forward_expand(gf, ggml_cpy(cpy.ctx, vin, views.v3d));
        // The lines above merely record the two copies in the graph; the data moves here,
        // spreading the packed blob over the cache's strides.
        llama_graph_compute_helper(ctx.work_buffer, gf, 1);
    }

    // all cells saved means the head had wrapped to 0
    kv.head = plan.kv_head < plan.cells.size() ? plan.kv_head : 0;
    kv.size = (uint32_t)plan.cells.size();
    kv.cells.resize(plan.cells.size());
    // the cells become the saved ones: earlier sequence ids go
    for (size_t i = 0; i < plan.cells.size(); ++i) {
        kv.cells[i].pos = plan.cells[i].first;
        // Building a new set discards the cell's earlier sequences and merges duplicate ids in the
        // blob.
        kv.cells[i].seq_id = std::set<llama_seq_id>(plan.cells[i].second.begin(),
                                                    plan.cells[i].second.end());
    }

    // the checks bound every section by the context's own sizes
    const size_t nread    = plan.nread;
    // Measured after the cells were replaced, so that it counts the restored sequence ids and not
    // the earlier ones.
    const size_t max_size = llama_get_state_size(&ctx);
    GGML_ASSERT(nread <= max_size);
    return nread;
}

} // namespace

// ---------------------------------------------------------------------------
// Blob pieces

std::string llama_rng_text(const std::mt19937& rng) {
    // The classic locale keeps digit grouping of the program's global locale out of the numbers.
    // llama_rng_from_text sets the same one, and the two must stay in step for the text to parse.
    std::ostringstream rng_ss;
    rng_ss.imbue(std::locale::classic());
    rng_ss << rng;
    return rng_ss.str();
}

bool llama_rng_from_text(const uint8_t* text, size_t size, std::mt19937& rng) {
    std::istringstream rng_ss(std::string((const char*)text, size));
    rng_ss.imbue(std::locale::classic());
    rng_ss >> rng;
    return !rng_ss.fail();
}

// Fills head without touching any context. Its logits and embedding pointers refer to the blob, so
// they are valid only as long as the blob is.
bool llama_state_read_head(llama_blob_reader& in, size_t logits_capacity, size_t embedding_capacity,
                           llama_state_head& head, std::string& error) {
    auto truncated = [&](const char* what) {
        error = format("the state ends inside %s (after %zu bytes)", what, in.nread);
        return false;
    };

    // random generator
    {
        uint64_t rng_size;
        if (!in.read(rng_size)) return truncated("the generator size");
        // The text lies in a field of fixed width; a longer size would make the parser read past
        // that field.
        if (rng_size > k_state_rng_field) {
            error = format("generator text of %llu bytes (at most %zu)",
                           (unsigned long long)rng_size, k_state_rng_field);
            return false;
        }
        // The whole field is consumed however short the text is, so the sections behind it keep
        // their offsets. The parser then sees only the first rng_size bytes, without the padding.
        const uint8_t* text = in.take(k_state_rng_field);
        if (text == nullptr) return truncated("the generator text");
        if (!llama_rng_from_text(text, (size_t)rng_size, head.rng)) {
            error = "the generator text does not parse (!rng_ss.fail())";
            return false;
        }
    }

    // logits
    {
        uint64_t logits_cap, logits_size;
        if (!in.read(logits_cap) || !in.read(logits_size)) return truncated("the logits sizes");
        // Capacities must be equal because the blob carries logits_cap floats whatever the number
        // in use. With capacity 32000 and no logits stored, 128,000 bytes are still taken here.
        if (logits_capacity != logits_cap) {
            error = format("logits capacity %llu, the context's is %zu "
                           "(ctx->logits.capacity() == logits_cap)",
                           (unsigned long long)logits_cap, logits_capacity);
            return false;
        }
        // Keeps the later copy within the section and within the vector's capacity.
        if (logits_size > logits_cap) {
            error = format("%llu logits beyond their capacity %llu", (unsigned long long)logits_size,
                           (unsigned long long)logits_cap);
            return false;
        }
        const uint8_t* data = in.take((size_t)logits_cap * sizeof(float));
        if (data == nullptr) return truncated("the logits");
        head.logits      = (const float*)data;
        head.logits_size = (size_t)logits_size;
    }

    // embedding
    {
        uint64_t embedding_size;
        if (!in.read(embedding_size)) return truncated("the embedding size");
        // The embedding has no separate capacity field, so its stored size must equal the
        // context's capacity.
        if (embedding_capacity != embedding_size) {
            error = format("embedding of %llu values, the context's holds %zu "
                           "(ctx->embedding.capacity() == embedding_size)",
                           (unsigned long long)embedding_size, embedding_capacity);
            return false;
        }
        const uint8_t* data = in.take((size_t)embedding_size * sizeof(float));
        if (data == nullptr) return truncated("the embedding");
        head.embedding      = (const float*)data;
        head.embedding_size = (size_t)embedding_size;
    }
    return true;
}

void llama_state_apply_head(const llama_state_head& head, std::mt19937& rng,
                            std::vector<float>& logits, std::vector<float>& embedding) {
    rng = head.rng;
    // Zero stored logits leave the context's present ones in place instead of clearing them.
    if (head.logits_size > 0) {
        // within the capacity: the buffer stays where it is
        logits.resize(head.logits_size);
        memcpy(logits.data(), head.logits, head.logits_size * sizeof(float));
    }
    if (head.embedding_size > 0) {
        // The size was checked to equal the capacity, so this resize does not reallocate either.
        // Copying with memcpy means the floats in the blob need no alignment.
        embedding.resize(head.embedding_size);
        memcpy(embedding.data(), head.embedding, head.embedding_size * sizeof(float));
    }
}

llama_state_copy_context::llama_state_copy_context() {
    // The pool has room for the graph and a few tensor headers but for no tensor data: with
    // no_alloc set, users must point the data of new tensors at their own buffers.
    ggml_init_params params = {4096 + ggml_graph_overhead(), nullptr, /*no_alloc*/ true};
    ctx = ggml_init(params);
    if (ctx == nullptr) throw std::runtime_error("failed to create the state copy context");
    graph = ggml_new_graph(ctx);
}

// ---------------------------------------------------------------------------
// Writers

void llama_data_buffer_context::write(const void* src, size_t size) {
    // No limit is known here, so the destination must be large enough for everything written;
    // llama_get_state_size gives the size to allocate.
    memcpy(cursor, src, size);
    cursor += size;
    n_written += size;
}

void llama_data_file_context::write(const void* src, size_t size) {
    file->write_raw(src, size);
    n_written += size;
}

// ---------------------------------------------------------------------------
// Size, copy and restore

size_t llama_get_state_size(const struct llama_context* ctx) {
    // An upper bound rather than the exact blob length: the whole cache buffer is counted,
    // although only the saved cells' keys and values are written.
    size_t cells = 0;
    for (const llama_kv_cell& cell : ctx->kv_self.cells) cells += 12 + 4 * cell.seq_id.size();
    return k_fixed_bytes + ctx->logits.capacity() * sizeof(float) +
           ctx->embedding.size() * sizeof(float) + ctx->kv_self.buf.size + cells;
}

// The order and widths written here are the format that parse_state reads, so both must change
// together. The context is only read, apart from its work buffer, which the graph computation
// uses.
void llama_copy_state_data_internal(llama_context* ctx, llama_data_context* data_ctx) {
    llama_data_context& out = *data_ctx;

    // The callback lets the shared head writer emit zero bytes to this output, as filler in its
    // fixed-size sections.
    llama_state_write_head(out, ctx->rng, ctx->logits, ctx->embedding,
                           [&out](size_t n) { llama_write_zeros(out, n); });

    const llama_kv_cache& kv = ctx->kv_self;
    const uint64_t kv_buf_size = kv.buf.size;
    const uint32_t kv_head     = kv_cells_saved(kv);
    const uint32_t kv_size     = kv.size;
    write_value(out, kv_buf_size);
    write_value(out, kv_head);
    write_value(out, kv_size);

    if (kv_buf_size != 0 && kv_head > 0) {
        // the cache holds n_ctx cells per layer: gather the first kv_head
        const int64_t n_embd_gqa = n_embd_gqa_of(ctx->model.hparams);
        const int64_t n_layer    = ctx->model.hparams.n_layer;
        llama_state_copy_context cpy;
        ggml_tensor* kout = ggml_new_tensor_3d(cpy.ctx, kv.k->type, n_embd_gqa, kv_head, n_layer);
        // These buffers receive the gathered data in packed form and must live until it has been
        // written out below. All keys come first, layer by layer, then all values.
        std::vector<uint8_t> kout_data(ggml_nbytes(kout), 0);
        kout->data = kout_data.data();
        ggml_tensor* vout = ggml_new_tensor_3d(cpy.ctx, kv.v->type, kv_head, n_embd_gqa, n_layer);
        std::vector<uint8_t> vout_data(ggml_nbytes(vout), 0);
        vout->data = vout_data.data();

        const kv_views views = cache_views(cpy.ctx, *ctx, kv_head);
        ggml_cgraph* gf = cpy.graph;
        ggml_build_forward_expand(gf, ggml_cpy(cpy.ctx, views.k3d, kout));
        ggml_build_forward_expand(gf, ggml_cpy(cpy.ctx, views.v3d, vout));
        llama_graph_compute_helper(ctx->work_buffer, gf, 1);

        out.write(kout_data.data(), kout_data.size());
        out.write(vout_data.data(), vout_data.size());
    }

    // Runs over all kv_size cells, not just the first kv_head, because the reader expects one
    // record for each cell of the cache.
    for (uint32_t i = 0; i < kv_size; ++i) {
        const llama_kv_cell& cell = kv.cells[i];
        const int32_t  pos   = cell.pos;
        const uint64_t n_ids = cell.seq_id.size();
        write_value(out, pos);
        write_value(out, n_ids);
        for (llama_seq_id id : cell.seq_id) write_value(out, id);
    }
}

// dst must hold at least llama_get_state_size(ctx) bytes. The return value is the length actually
// written, which is usually smaller.
size_t llama_copy_state_data(struct llama_context* ctx, uint8_t* dst) {
    llama_data_buffer_context data_ctx(dst);
    llama_copy_state_data_internal(ctx, &data_ctx);
    return data_ctx.get_size_written();
}

size_t llama_set_state_data_internal(llama_context* ctx, const uint8_t* src, size_t size,
                                     bool check_only, std::string* error, size_t* max_size) {
    // Parsing is completed before anything is applied. A return of 0 means refusal and cannot be
    // confused with success, since a valid blob has at least its fixed part. error and max_size
    // may be null; max_size is set only if the blob passes.
    state_plan plan;
    std::string why;
    if (!parse_state(*ctx, src, size, plan, why)) {
        if (error) *error = why;
        return 0;
    }
    if (max_size) *max_size = plan.max_size;
    return check_only ? plan.nread : apply_state(*ctx, plan);
}

size_t llama_set_state_data(struct llama_context* ctx, const uint8_t* src) {
    std::string error;
    try {
        // No length comes with the blob: no read goes past the context's own
        // state size, which a blob written for this context does not exceed
        // unless its cells hold more sequence ids than the context's do.
        const size_t bound = llama_get_state_size(ctx);
        // Passes the bound as the blob's size, so a blob that needs more bytes is refused as
        // truncated before the context changes.
        const size_t nread = llama_set_state_data_internal(ctx, src, bound, false, &error, nullptr);
        if (nread == 0) {
            llama_log(LLAMA_LOG_LEVEL_ERROR, "%s: state refused: %s\n", "llama_set_state_data",
                      error.c_str());
        }
        return nread;
    } catch (const std::exception& err) {
        llama_log(LLAMA_LOG_LEVEL_ERROR, "%s: state refused: %s\n", "llama_set_state_data", err.what());
    } catch (...) {
        llama_log(LLAMA_LOG_LEVEL_ERROR, "%s: state refused: %s\n", "llama_set_state_data",
                  "unknown exception");
    }
    // Reached after an exception, which has been logged and gives the same result as a refused
    // blob.
    return 0;
}
