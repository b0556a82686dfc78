// v2 state blobs and "ggsn" version 1 session files: the layout of the v3
// runtime with n_embd-wide cache blocks, gathered and scattered by two
// strided tensor-library-v2 copies; the logits padding is not written.
#include "llama_v2-impl.h"
#include "legacy-state.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

// session_target passes this struct on as a pointer and a sizeof, so its layout is part of the
// file format: a new field or changed padding would alter the bytes compared.
static_assert(sizeof(llama_v2_hparams) == 32, "llama_v2_hparams is compared raw by session files");

namespace {

// With padding off, copying a state moves past those bytes through pointer_out::skip, which leaves
// them as the destination held them.
const legacy_state_policy k_v2_policy = {/*write_logits_padding*/ false};

// Takes a non-const context because the result points into it: the same fields serve the writer,
// the parser and the step that applies a parsed head. They must not outlive ctx.
legacy_state_fields fields_of(llama_v2_context& ctx) {
    const llama_v2_hparams&  hp = ctx.model.hparams;
    const llama_v2_kv_cache& kv = ctx.model.kv_self;
    // A context without a cache has a null kv.k; the zero element size then makes token_bytes 0
    // instead of reading through the pointer.
    const size_t elt = kv.k ? ggml_v2_element_size(kv.k) : 0;
    legacy_state_fields f;
    f.rng         = &ctx.rng;
    f.logits      = &ctx.logits;
    f.embedding   = &ctx.embedding;
    f.kv_size     = kv.buf.size;
    f.kv_ntok     = &ctx.model.kv_self.n;
    f.n_ctx       = hp.n_ctx;
    // Bytes one position takes in the keys alone, over all layers; the values take as much again.
    // With 2-byte elements, n_embd 4096 and 32 layers: 2 * 4096 * 32 = 262144.
    f.token_bytes = elt * hp.n_embd * hp.n_layer;
    return f;
}

// Copies the cache's first n_tok positions of every layer to the blocks at
// k and v (to_cache false) or back (to_cache true): keys [n_embd, n_tok,
// n_layer], values [n_tok, n_embd, n_layer].
void copy_cache(llama_v2_context& ctx, int n_tok, void* k, void* v, bool to_cache) {
    const llama_v2_hparams&  hp = ctx.model.hparams;
    const llama_v2_kv_cache& kv = ctx.model.kv_self;
    const int64_t n_embd = hp.n_embd;
    const int64_t n_ctx  = hp.n_ctx;
    const size_t  elt    = ggml_v2_element_size(kv.k);

    // records only: the data are the cache's and the caller's
    alignas(16) uint8_t arena[4096];
    struct ggml_v2_init_params params = {sizeof(arena), arena, /*no_alloc*/ true};
    struct ggml_v2_context* cpy = ggml_v2_init(params);
    if (cpy == nullptr) throw std::runtime_error("failed to create the state copy context");
    // The parentheses zero the graph, so its node counts start at 0 before the expand calls append
    // to it.
    std::unique_ptr<ggml_v2_cgraph> gf(new ggml_v2_cgraph());
    gf->n_threads = 1;

    // With no_alloc set these get no storage of their own; the two data assignments below point
    // them at the caller's blocks, which are packed for n_tok positions.
    ggml_v2_tensor* kb = ggml_v2_new_tensor_3d(cpy, kv.k->type, n_embd, n_tok, hp.n_layer);
    ggml_v2_tensor* vb = ggml_v2_new_tensor_3d(cpy, kv.v->type, n_tok, n_embd, hp.n_layer);
    kb->data = k;
    vb->data = v;
    // Keys lie position after position within a layer. With 2-byte elements, n_embd 4096 and n_ctx
    // 2048, rows are 8192 bytes apart and layers 16777216, so the layer stride steps over the
    // unused positions.
    ggml_v2_tensor* k3 = ggml_v2_view_3d(cpy, kv.k, n_embd, n_tok, hp.n_layer, elt * n_embd,
                                         elt * n_embd * n_ctx, 0);
    // Values are stored the other way round: each of the n_embd rows holds n_ctx positions. Only
    // the first n_tok of a row are wanted, so every row leaves a gap and no single memcpy per
    // layer would do.
    ggml_v2_tensor* v3 = ggml_v2_view_3d(cpy, kv.v, n_tok, n_embd, hp.n_layer, elt * n_ctx,
                                         elt * n_ctx * n_embd, 0);
    // ggml_v2_cpy takes the source first, then the destination, so swapping the arguments reverses
    // the direction. These calls only record the copies; the data move in ggml_v2_graph_compute.
    if (to_cache) {
        ggml_v2_build_forward_expand(gf.get(), ggml_v2_cpy(cpy, kb, k3));
        ggml_v2_build_forward_expand(gf.get(), ggml_v2_cpy(cpy, vb, v3));
    } else {
        ggml_v2_build_forward_expand(gf.get(), ggml_v2_cpy(cpy, k3, kb));
        ggml_v2_build_forward_expand(gf.get(), ggml_v2_cpy(cpy, v3, vb));
    }
    ggml_v2_graph_compute(cpy, gf.get());
    ggml_v2_free(cpy);
}

// A plain write pointer into the caller's buffer.
struct pointer_out : legacy_state_out {
    // The next byte to write. It moves without a bound of its own, so the buffer must have room
    // for llama_v2_get_state_size bytes, as write_state arranges.
    uint8_t* ptr;
    uint8_t* const start;
    explicit pointer_out(uint8_t* p) : ptr(p), start(p) {}
    void write(const void* src, size_t size) override {
        memcpy(ptr, src, size);
        ptr += size;
    }
    void skip(size_t size) override { ptr += size; }
};

// Writes the head, then the key block and the value block. The length returned depends on how many
// positions are filled; an empty cache adds nothing after the head.
size_t copy_state(llama_v2_context& ctx, uint8_t* dst) {
    const legacy_state_fields f = fields_of(ctx);
    pointer_out out(dst);
    legacy_state_write_head(f, k_v2_policy, out);

    const int kv_ntok = ctx.model.kv_self.n;
    if (f.kv_size != 0 && kv_ntok > 0) {
        // For 10 positions of 262144 bytes a block is 2621440 bytes: the values start that far
        // after the keys. copy_cache bypasses out.write, so the pointer is advanced by both blocks
        // by hand.
        const size_t block = (size_t)kv_ntok * f.token_bytes;
        copy_cache(ctx, kv_ntok, out.ptr, out.ptr + block, /*to_cache*/ false);
        out.ptr += 2 * block;
    }
    return (size_t)(out.ptr - out.start);
}

// Parsing comes first, so a refused blob returns 0 before either the cache copy or the head is
// applied. The cache goes before the head because copy_cache can throw while creating its context,
// and the head fields are then still untouched.
size_t set_state(llama_v2_context& ctx, const uint8_t* src, std::string& error) {
    const legacy_state_fields f = fields_of(ctx);
    legacy_state_plan plan;
    if (!legacy_state_parse(f, src, legacy_state_size(f), plan, error)) return 0;
    if (plan.k_block != nullptr && plan.kv_ntok > 0) {
        // The casts drop const only to fit the shared signature; in this direction the blocks are
        // sources.
        copy_cache(ctx, plan.kv_ntok, (void*)plan.k_block, (void*)plan.v_block, /*to_cache*/ true);
    }
    legacy_state_apply_head(f, plan);
    return plan.nread;
}

void v2_log(bool, const std::string& text) { fprintf(stderr, "%s", text.c_str()); }

// Both lambdas hold ctx by reference, so the target must not outlive the context; the save and
// load functions use it within one call.
legacy_session_target session_target(llama_v2_context& ctx) {
    legacy_session_target t;
    t.load_fn      = "llama_v2_load_session_file";
    t.hparams      = &ctx.model.hparams;
    t.hparams_size = sizeof(llama_v2_hparams);
    t.state_size   = llama_v2_get_state_size(&ctx);
    t.set_state    = [&ctx](const uint8_t* src, std::string& error) { return set_state(ctx, src, error); };
    // The size is captured by value because the lambda outlives the local t.
    t.write_state  = [&ctx, size = t.state_size](llama_v3_file& file) {
        // the padding a plain copy skips stays zero in the file
        std::vector<uint8_t> state(size, 0);
        const size_t n = copy_state(ctx, state.data());
        if (n > 0) file.write_raw(state.data(), n);
    };
    t.log = v2_log;
    return t;
}

// The text of what an exported function caught: v2 throws strings too.
template <typename F> bool guarded(const char* what, F&& body) {
    try {
        return body();
    } catch (const std::exception& err) {
        fprintf(stderr, "error %s session file: %s\n", what, err.what());
    } catch (const std::string& err) {
        fprintf(stderr, "error %s session file: %s\n", what, err.c_str());
    }
    return false;
}

} // namespace

extern "C" size_t llama_v2_get_state_size(const llama_v2_context* ctx) {
    // The cast is needed only because fields_of wants a mutable context; nothing is modified here.
    return legacy_state_size(fields_of(*const_cast<llama_v2_context*>(ctx)));
}

// A return of 0 means failure, but dst may already hold the head, which is written before
// copy_cache can throw.
extern "C" size_t llama_v2_copy_state_data(llama_v2_context* ctx, uint8_t* dst) {
    try {
        return copy_state(*ctx, dst);
    } catch (const std::exception& err) {
        fprintf(stderr, "%s: %s\n", "llama_v2_copy_state_data", err.what());
    }
    return 0;
}

extern "C" size_t llama_v2_set_state_data(llama_v2_context* ctx, const uint8_t* src) {
    return legacy_state_set_entry("llama_v2_set_state_data",
                                  [&](std::string& error) { return set_state(*ctx, src, error); }, v2_log);
}

extern "C" bool llama_v2_save_session_file(llama_v2_context* ctx, const char* path_session,
                                           const llama_v2_token* tokens, size_t n_token_count) {
    return guarded("saving", [&] {
        // Failure to save arrives as an exception, which guarded turns into false; reaching the
        // next line means success.
        legacy_session_save(session_target(*ctx), path_session, tokens, n_token_count);
        return true;
    });
}

extern "C" bool llama_v2_load_session_file(llama_v2_context* ctx, const char* path_session,
                                           llama_v2_token* tokens_out, size_t n_token_capacity,
                                           size_t* n_token_count_out) {
    return guarded("loading", [&] {
        return legacy_session_load(session_target(*ctx), path_session, tokens_out, n_token_capacity,
                                   n_token_count_out);
    });
}
