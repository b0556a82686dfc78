// v3 state blobs and "ggsn" version 1 session files: the cache's first
// kv_ntok positions of every layer gathered and scattered by two strided
// tensor copies, the rest of the blob through the legacy helpers.
#include "llama_v3-state.h"
#include "legacy-state.h"

#include <cstring>
#include <stdexcept>

namespace {

// Carries a context's state between memory, blobs and session files. Saving writes the head
// through the legacy helpers, then gathers the used cache positions into two contiguous buffers,
// keys before values. Loading parses first, scatters the two blocks back through matching views,
// and applies the head last. Both directions build their tensors with views_of and blocks_of, so
// the two layouts must change together. The session functions wrap the same blob code in
// callbacks, and exported functions with a try block turn exceptions into 0 or false.
const legacy_state_policy k_v3_policy = {/*write_logits_padding*/ true};

// Width of one position's keys or values when heads share them: 4096 / (32 / 8) = 1024. The
// divisions are integral, so n_head_kv must be nonzero and no larger than n_head.
uint32_t n_embd_gqa_of(const llama_v3_hparams& hp) { return hp.n_embd / (hp.n_head / hp.n_head_kv); }

legacy_state_fields fields_of(llama_v3_context& ctx) {
    const llama_v3_hparams& hp = ctx.model.hparams;
    // Without a key tensor the element size is 0, which makes token_bytes 0 as well.
    const size_t elt = ctx.kv_self.k ? ggml_element_size(ctx.kv_self.k) : 0;
    legacy_state_fields f;
    // Pointers into the live context, valid only while it exists; the sizes below are copies.
    f.rng         = &ctx.rng;
    f.logits      = &ctx.logits;
    f.embedding   = &ctx.embedding;
    f.kv_size     = ctx.kv_self.buf.size;
    f.kv_ntok     = &ctx.kv_self.n;
    f.n_ctx       = hp.n_ctx;
    // Bytes one position takes in one block over all layers: with 2-byte elements, width 1024 and
    // 32 layers, 65536. The key element size counts for the values too.
    f.token_bytes = elt * n_embd_gqa_of(hp) * hp.n_layer;
    return f;
}

// The cache's first n_tok positions of every layer:
// keys [n_embd_gqa, n_tok, n_layer], values [n_tok, n_embd_gqa, n_layer].
struct cache_views {
    ggml_tensor* k3;
    ggml_tensor* v3;
};

cache_views views_of(ggml_context* cpy, const llama_v3_context& ctx, int64_t n_tok) {
    const llama_v3_hparams& hp = ctx.model.hparams;
    const int64_t n_embd_gqa = n_embd_gqa_of(hp);
    const int64_t n_ctx      = hp.n_ctx;
    const size_t  elt        = ggml_element_size(ctx.kv_self.k);
    cache_views views;
    // Position t of layer l starts at elt * n_embd_gqa * (l * n_ctx + t). The layer stride keeps
    // the full n_ctx, so the view steps over unused positions.
    views.k3 = ggml_view_3d(cpy, ctx.kv_self.k, n_embd_gqa, n_tok, hp.n_layer, elt * n_embd_gqa,
                            elt * n_embd_gqa * n_ctx, 0);
    // Values are stored transposed: positions run along a row, and each embedding component has
    // its own row of n_ctx elements. The view takes the first n_tok of each row, so they are not
    // contiguous when n_tok is below n_ctx.
    views.v3 = ggml_view_3d(cpy, ctx.kv_self.v, n_tok, n_embd_gqa, hp.n_layer, elt * n_ctx,
                            elt * n_ctx * n_embd_gqa, 0);
    return views;
}

// Blocks of n_tok positions in the blob's order, their data at k and v.
cache_views blocks_of(ggml_context* cpy, const llama_v3_context& ctx, int64_t n_tok, void* k, void* v) {
    const llama_v3_hparams& hp = ctx.model.hparams;
    const int64_t n_embd_gqa = n_embd_gqa_of(hp);
    cache_views blocks;
    blocks.k3 = ggml_new_tensor_3d(cpy, ctx.kv_self.k->type, n_embd_gqa, n_tok, hp.n_layer);
    blocks.v3 = ggml_new_tensor_3d(cpy, ctx.kv_self.v->type, n_tok, n_embd_gqa, hp.n_layer);
    // The tensors only borrow k and v; both buffers must outlive the graph computation.
    blocks.k3->data = k;
    blocks.v3->data = v;
    return blocks;
}

struct data_out : legacy_state_out {
    llama_v3_data_context& data;
    explicit data_out(llama_v3_data_context& d) : data(d) {}
    void write(const void* src, size_t size) override { data.write(src, size); }
    // a writer may stream to a file, which cannot pass over bytes
    void skip(size_t size) override { llama_write_zeros(*this, size); }
};

size_t set_state(llama_v3_context& ctx, const uint8_t* src, std::string& error) {
    const legacy_state_fields f = fields_of(ctx);
    legacy_state_plan plan;
    // The caller gives no length, so the parser gets the size computed for this context. A failed
    // parse returns 0 before any cache data is copied here.
    if (!legacy_state_parse(f, src, legacy_state_size(f), plan, error)) return 0;

    if (plan.k_block != nullptr && plan.kv_ntok > 0) {
        llama_state_copy_context cpy;
        // The casts drop const only because tensor data is a plain void pointer; these blocks are
        // copy sources and are not written.
        const cache_views blocks = blocks_of(cpy.ctx, ctx, plan.kv_ntok, (void*)plan.k_block,
                                             (void*)plan.v_block);
        const cache_views views = views_of(cpy.ctx, ctx, plan.kv_ntok);
        // ggml_cpy only records the copy. The bytes move at the compute call below, straight into
        // the cache, because the target is a view of it.
        ggml_build_forward_expand(cpy.graph, ggml_cpy(cpy.ctx, blocks.k3, views.k3));
        ggml_build_forward_expand(cpy.graph, ggml_cpy(cpy.ctx, blocks.v3, views.v3));
        llama_graph_compute_helper(ctx.work_buffer, cpy.graph, 1);
    }
    // Outside the branch, so a blob with no cached positions still has its head applied.
    legacy_state_apply_head(f, plan);
    return plan.nread;
}

void v3_log(bool is_error, const std::string& text) {
    if (is_error) {
        // The text goes through "%s" so that a percent sign in it is not read as a format.
        llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s", text.c_str());
    } else {
        llama_v3_log_info("%s", text.c_str());
    }
}

legacy_session_target session_target(llama_v3_context& ctx) {
    legacy_session_target t;
    t.load_fn      = "llama_v3_load_session_file_internal";
    t.hparams      = &ctx.model.hparams;
    t.hparams_size = sizeof(llama_v3_hparams);
    t.state_size   = llama_v3_get_state_size(&ctx);
    // The callbacks hold ctx by reference, so the target must not outlive the context.
    t.set_state    = [&ctx](const uint8_t* src, std::string& error) { return set_state(ctx, src, error); };
    t.write_state  = [&ctx](llama_v3_file& file) {
        // streamed: the blob is never held whole
        llama_v3_data_file_context data_ctx(&file);
        llama_v3_copy_state_data_internal(&ctx, &data_ctx);
    };
    t.log = v3_log;
    return t;
}

bool llama_v3_load_session_file_internal(llama_v3_context* ctx, const char* path_session,
                                         llama_v3_token* tokens_out, size_t n_token_capacity,
                                         size_t* n_token_count_out) {
    return legacy_session_load(session_target(*ctx), path_session, tokens_out, n_token_capacity,
                               n_token_count_out);
}

} // namespace

// ---------------------------------------------------------------------------
// Blobs

void llama_v3_copy_state_data_internal(llama_v3_context* ctx, llama_v3_data_context* data_ctx) {
    const legacy_state_fields f = fields_of(*ctx);
    data_out out(*data_ctx);
    legacy_state_write_head(f, k_v3_policy, out);

    const int kv_ntok = ctx->kv_self.n;
    if (f.kv_size == 0 || kv_ntok == 0) return; // two empty blocks

    llama_state_copy_context cpy;
    // Size of each block, widened before multiplying: 10 positions of 65536 bytes give 655360 for
    // the keys and as much for the values.
    const size_t block = (size_t)kv_ntok * f.token_bytes;
    std::vector<uint8_t> k_data(block, 0), v_data(block, 0);
    const cache_views blocks = blocks_of(cpy.ctx, *ctx, kv_ntok, k_data.data(), v_data.data());
    // Checks the computed size against the real tensors before the graph writes into the vectors;
    // a value type of another element size than the keys would stop here.
    LLAMA_V3_ASSERT(ggml_nbytes(blocks.k3) == block && ggml_nbytes(blocks.v3) == block);
    const cache_views views = views_of(cpy.ctx, *ctx, kv_ntok);
    ggml_build_forward_expand(cpy.graph, ggml_cpy(cpy.ctx, views.k3, blocks.k3));
    ggml_build_forward_expand(cpy.graph, ggml_cpy(cpy.ctx, views.v3, blocks.v3));
    llama_graph_compute_helper(ctx->work_buffer, cpy.graph, 1);

    data_ctx->write(k_data.data(), k_data.size());
    data_ctx->write(v_data.data(), v_data.size());
}

extern "C" size_t llama_v3_get_state_size(const llama_v3_context* ctx) {
    // fields_of collects mutable pointers and so needs a non-const context, though it changes
    // nothing itself.
    return legacy_state_size(fields_of(*const_cast<llama_v3_context*>(ctx)));
}

extern "C" size_t llama_v3_copy_state_data(llama_v3_context* ctx, uint8_t* dst) {
    try {
        llama_v3_data_buffer_context data_ctx(dst);
        llama_v3_copy_state_data_internal(ctx, &data_ctx);
        // The size returned is what was really written; 0 means an exception was caught and
        // logged.
        return data_ctx.get_size_written();
    } catch (const std::exception& err) {
        llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s: %s\n", "llama_v3_copy_state_data", err.what());
    }
    return 0;
}

extern "C" size_t llama_v3_set_state_data(llama_v3_context* ctx, const uint8_t* src) {
    return legacy_state_set_entry("llama_v3_set_state_data",
                                  [&](std::string& error) { return set_state(*ctx, src, error); }, v3_log);
}

// ---------------------------------------------------------------------------
// Session files

extern "C" bool llama_v3_save_session_file(llama_v3_context* ctx, const char* path_session,
                                           const llama_v3_token* tokens, size_t n_token_count) {
    try {
        // The target is built inside the try, so an exception while sizing the state also ends as
        // false.
        legacy_session_save(session_target(*ctx), path_session, tokens, n_token_count);
        return true;
    } catch (const std::exception& err) {
        llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "error saving session file: %s\n", err.what());
    }
    return false;
}

extern "C" bool llama_v3_load_session_file(llama_v3_context* ctx, const char* path_session,
                                           llama_v3_token* tokens_out, size_t n_token_capacity,
                                           size_t* n_token_count_out) {
    try {
        return llama_v3_load_session_file_internal(ctx, path_session, tokens_out, n_token_capacity,
                                                   n_token_count_out);
    } catch (const std::exception& err) {
        llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "error loading session file: %s\n", err.what());
    }
    return false;
}
