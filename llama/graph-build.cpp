// Graph assembly of one decode step: the build record, the per-tensor
// callback that names every tensor, fills the six inputs (tokens,
// embeddings, positions, the KQ scale and mask, the K-shift deltas) and
// offloads by the trie's kind, and the dispatch by architecture.
#include "graph.h"
#include "ggml-cuda.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

// Turns a context and a batch into a ggml graph. llama_build_graph creates the callback and this
// record, init opens a tensor context, the architecture's builder adds the nodes, and free closes
// the context before the graph is returned. Inputs are placed and filled as they are named, while
// the graph is still growing. When the allocator only measures, the record assumes the largest
// case: n_kv is n_ctx, the K shift is included and the batch takes the last slots, so 32 tokens in
// a context of 512 start at slot 480.
llm_build_context::llm_build_context(llama_context& lctx, const llama_batch& batch,
                                     const llm_tensor_callback& on_tensor, bool worst_case)
    : model(lctx.model),
      hparams(model.hparams),
      cparams(lctx.cparams),
      batch(batch),
      kv_self(lctx.kv_self),
      n_embd(hparams.n_embd),
      n_layer(hparams.n_layer),
      n_ctx(cparams.n_ctx),
      n_head(hparams.n_head),
      n_head_kv(hparams.n_head_kv),
      n_embd_head(hparams.n_embd / hparams.n_head),
      n_embd_gqa(hparams.n_embd / (hparams.n_head / hparams.n_head_kv)),
      freq_base(cparams.rope_freq_base),
      freq_scale(cparams.rope_freq_scale),
      yarn_ext_factor(cparams.yarn_ext_factor),
      yarn_attn_factor(cparams.yarn_attn_factor),
      yarn_beta_fast(cparams.yarn_beta_fast),
      yarn_beta_slow(cparams.yarn_beta_slow),
      f_norm_eps(hparams.f_norm_eps),
      f_norm_rms_eps(hparams.f_norm_rms_eps),
      n_tokens(batch.n_tokens),
      n_kv(worst_case ? (int32_t)n_ctx : (int32_t)kv_self.n),
      kv_head(worst_case ? (int32_t)n_ctx - batch.n_tokens : (int32_t)kv_self.head),
      n_yarn_orig_ctx((int32_t)cparams.n_yarn_orig_ctx),
      do_k_shift(worst_case || kv_self.has_shift),
      on_tensor(on_tensor),
      buf_compute(lctx.buf_compute) {}

bool llm_build_context::init() {
    // With no_alloc the buffer holds only tensor records and the graph; tensor data gets its
    // memory from the allocator.
    ggml_init_params params = {buf_compute.size, buf_compute.data, /*no_alloc*/ true};
    graph_ctx = ggml_init(params);
    return graph_ctx != nullptr;
}

// Runs before llama_build_graph returns the graph, which therefore stays usable only until
// buf_compute is reused.
void llm_build_context::free() {
    // the records stay readable: their memory is buf_compute's
    if (graph_ctx != nullptr) ggml_free(graph_ctx);
    // Cleared so that a second call does nothing.
    graph_ctx = nullptr;
}

// ---------------------------------------------------------------------------
// Inputs and the output section shared by the builders

ggml_tensor* llm_build_context::build_inp_embd() {
    ggml_tensor* inpL;
    // Token ids are looked up as rows of token_embd; otherwise the embeddings are themselves the
    // input. Both ways yield [n_embd, n_tokens] under the same name.
    if (batch.token != nullptr) {
        ggml_tensor* inp_tokens = ggml_new_tensor_1d(graph_ctx, GGML_TYPE_I32, n_tokens);
        on_tensor(inp_tokens, "inp_tokens", -1);
        inpL = ggml_get_rows(graph_ctx, model.token_embd, inp_tokens);
    } else {
        inpL = ggml_new_tensor_2d(graph_ctx, GGML_TYPE_F32, n_embd, n_tokens);
    }
    on_tensor(inpL, "inp_embd", -1);
    return inpL;
}

ggml_tensor* llm_build_context::build_inp_pos() {
    ggml_tensor* inp_pos = ggml_new_tensor_1d(graph_ctx, GGML_TYPE_I32, n_tokens);
    // The name is the link to the data: handle_input compares it and copies the batch's positions
    // in. Under another name the tensor would stay unfilled, and the same holds for the other
    // inputs.
    on_tensor(inp_pos, "inp_pos", -1);
    return inp_pos;
}

ggml_tensor* llm_build_context::build_kq_scale() {
    ggml_tensor* kq_scale = ggml_new_tensor_1d(graph_ctx, GGML_TYPE_F32, 1);
    on_tensor(kq_scale, "KQ_scale", -1);
    return kq_scale;
}

ggml_tensor* llm_build_context::build_kq_mask() {
    // One row per batch entry and one column per cache slot, shared by all heads.
    ggml_tensor* kq_mask = ggml_new_tensor_3d(graph_ctx, GGML_TYPE_F32, n_kv, n_tokens, 1);
    on_tensor(kq_mask, "KQ_mask", -1);
    return kq_mask;
}

ggml_cgraph* llm_build_context::build_output(ggml_cgraph* graph, ggml_tensor* cur,
                                             llm_norm_kind norm_kind) {
    cur = llm_graph_norm(graph_ctx, cur, hparams, model.output_norm, model.output_norm_b, norm_kind,
                         on_tensor, -1);
    on_tensor(cur, "result_norm", -1);

    cur = ggml_mul_mat(graph_ctx, model.output, cur);
    on_tensor(cur, "result_output", -1);

    // Adds every node the logits depend on that is not in the graph yet. Cache stores and the K
    // shift are not among their inputs and were added earlier.
    ggml_build_forward_expand(graph, cur);
    return graph;
}

// ---------------------------------------------------------------------------
// Dispatch

llm_graph_builder llm_graph_builder_for(llm_arch arch) {
    switch (arch) {
        case LLM_ARCH_LLAMA:     return &llm_build_context::build_llama;
        case LLM_ARCH_BAICHUAN:  return &llm_build_context::build_baichuan;
        case LLM_ARCH_REFACT:    return &llm_build_context::build_refact;
        case LLM_ARCH_FALCON:    return &llm_build_context::build_falcon;
        case LLM_ARCH_STARCODER: return &llm_build_context::build_starcoder;
        case LLM_ARCH_BLOOM:     return &llm_build_context::build_bloom;
        case LLM_ARCH_MPT:       return &llm_build_context::build_mpt;
        case LLM_ARCH_PERSIMMON: return &llm_build_context::build_persimmon;
        // Null marks an architecture without a graph: llama_graph_check_model turns it into an
        // exception, llama_build_graph into an assertion.
        default:                 return nullptr;
    }
}

void llama_graph_check_shape(const llama_model& model) {
    const llama_hparams& hp = model.hparams;
    const std::string arch = llm_arch_to_name(model.arch);
    // the reshapes into heads and the cache rows need whole divisions
    if (hp.n_head == 0 || hp.n_embd % hp.n_head != 0) {
        throw std::runtime_error(format("n_embd %u is not a multiple of n_head %u", hp.n_embd,
                                        hp.n_head));
    }
    // Zero is tested first because the remainder would divide by it. For 32 heads, 8 key heads
    // pass, while 12 leave a remainder of 8 and 64 a remainder of 32, so both are refused.
    if (hp.n_head_kv == 0 || hp.n_head % hp.n_head_kv != 0) {
        throw std::runtime_error(format("n_head %u is not a multiple of n_head_kv %u", hp.n_head,
                                        hp.n_head_kv));
    }
    const uint32_t n_embd_head = hp.n_embd / hp.n_head;
    // Persimmon rotates too but is left out: its own check fixes the head size at 64, so the
    // rotated half of 32 is even.
    const bool rotary = model.arch == LLM_ARCH_LLAMA || model.arch == LLM_ARCH_FALCON ||
                        (model.arch == LLM_ARCH_BAICHUAN && model.type == MODEL_7B);
    if (rotary && n_embd_head % 2 != 0) {
        throw std::runtime_error(format("%s: head size %u is odd (RoPE rotates pairs)",
                                        arch.c_str(), n_embd_head));
    }
    if (model.arch == LLM_ARCH_PERSIMMON) llama_graph_check_persimmon(hp);
    if (model.arch == LLM_ARCH_BAICHUAN) {
        // two graph forms exist, told apart by the layer count
        if (model.type != MODEL_7B && model.type != MODEL_13B) {
            throw std::runtime_error(
                format("baichuan: %u layers has no graph (32 for 7B, 40 for 13B)", hp.n_layer));
        }
        if (model.type == MODEL_13B && hp.n_head_kv != hp.n_head) {
            throw std::runtime_error(format(
                "baichuan 13B: n_head_kv %u differs from n_head %u (keys take every head)",
                hp.n_head_kv, hp.n_head));
        }
    }
}

void llama_graph_check_model(const llama_model& model) {
    // Tested before the shape, so that an unsupported architecture is reported as such.
    if (llm_graph_builder_for(model.arch) == nullptr) {
        throw std::runtime_error(format("no decode graph for architecture %s",
                                        llm_arch_to_name(model.arch).c_str()));
    }
    llama_graph_check_shape(model);
}

// ---------------------------------------------------------------------------
// The build

namespace {

// The state of one build's callback: which inputs were handled, and how
// many computed tensors passed through it.
struct graph_inputs {
    // A flag is set by the first tensor of its name, so a later one with that name is neither
    // placed nor filled as an input.
    bool inp_tokens = false;
    bool inp_embd   = false;
    bool inp_pos    = false;
    bool kq_scale   = false;
    bool kq_mask    = false;
    bool k_shift    = false;

    // Compared with the graph's own nodes at the end of a measuring run.
    int n_non_view = 0;
};

// Writes 0 where entry j may attend to slot i and -INFINITY where it may not: the cell lacks the
// entry's sequence or lies at a later position. For an entry at position 5, cells of its sequence
// at 4, 5 and 6 give 0, 0 and -INFINITY. The cells must already describe this batch, or its
// entries could not see themselves.
void fill_kq_mask(ggml_tensor* cur, const llama_batch& batch, const llama_kv_cache& kv) {
    memset(cur->data, 0, ggml_nbytes(cur));
    float* data = (float*)cur->data;
    const int64_t n_kv = cur->ne[0];
    for (int64_t j = 0; j < cur->ne[1]; ++j) {
        // Positions and sequence ids must be present here, with at least one sequence per entry.
        const llama_pos    pos    = batch.pos[j];
        // only an entry's first sequence counts
        const llama_seq_id seq_id = batch.seq_id[j][0];
        for (int64_t i = 0; i < n_kv; ++i) {
            const llama_kv_cell& cell = kv.cells[i];
            if (!cell.has_seq_id(seq_id) || cell.pos > pos) {
                data[j * n_kv + i] = -INFINITY;
            }
        }
    }
}

// The inputs get their memory at once, so that the allocator places the
// rest of the graph around them; a measuring allocator's placeholders are
// never written.
void handle_input(llama_context& lctx, const llama_batch& batch, ggml_tensor* cur,
                  const char* name, graph_inputs& done) {
    const bool measure = ggml_allocr_is_measure(lctx.alloc);
    const llama_hparams& hparams = lctx.model.hparams;

    // Returns true only when the caller should write data. In a measuring run a match still sets
    // the flag and places the tensor but returns false, so control runs on down the chain, where
    // no other name matches.
    auto first = [&](const char* input, bool& flag) {
        if (flag || strcmp(name, input) != 0) return false;
        flag = true;
        // Has to come before any write, since the tensor context gives its tensors no data memory.
        ggml_allocr_alloc(lctx.alloc, cur);
        return !measure;
    };

    if (first("inp_tokens", done.inp_tokens)) {
        if (batch.token != nullptr) {
            memcpy(cur->data, batch.token, cur->ne[0] * ggml_element_size(cur));
        }
    } else if (first("inp_embd", done.inp_embd)) {
        // the embedding lookup of a token batch carries the name too: it
        // is placed here and computed later
        if (batch.embd != nullptr) {
            memcpy(cur->data, batch.embd, cur->ne[0] * cur->ne[1] * ggml_element_size(cur));
        }
    } else if (first("inp_pos", done.inp_pos)) {
        if (batch.pos != nullptr) {
            int32_t* data = (int32_t*)cur->data;
            for (int64_t i = 0; i < cur->ne[0]; ++i) data[i] = batch.pos[i];
        }
    } else if (first("KQ_scale", done.kq_scale)) {
        // One over the square root of the head size: n_embd 4096 with 32 heads gives 1 /
        // sqrt(128), about 0.088.
        ggml_set_f32(cur, 1.0f / sqrtf((float)(hparams.n_embd / hparams.n_head)));
    } else if (first("KQ_mask", done.kq_mask)) {
        fill_kq_mask(cur, batch, lctx.kv_self);
    } else if (first("K_shift", done.k_shift)) {
        int32_t* data = (int32_t*)cur->data;
        // Reads a cell for every slot of the context, not only the n_kv in use, because the shift
        // covers the whole cache.
        for (int64_t i = 0; i < cur->ne[0]; ++i) data[i] = lctx.kv_self.cells[i].delta;
    }
}

} // namespace

// The levels build on each other. With 32 layers, n_gpu_layers 10 takes layers 22 to 31, 33 adds
// the NR kind, 34 the V kind and 35 the KQ kind.
bool llm_offload_to_gpu(llm_offload_func_e kind, int il, int n_layer, int n_gpu_layers,
                        bool has_embedding) {
    switch (kind) {
        // The second test matters for tensors outside the layers: their il of -1 fails the first
        // even when every layer is offloaded.
        case LLM_OFFLOAD_LAYER: return il >= n_layer - n_gpu_layers || n_gpu_layers >= n_layer;
        case LLM_OFFLOAD_KQ:    return n_gpu_layers > n_layer + 2;
        case LLM_OFFLOAD_V:     return n_gpu_layers > n_layer + 1;
        case LLM_OFFLOAD_NR:    return n_gpu_layers > n_layer;
        // Stays on the CPU when the context keeps an embedding buffer.
        case LLM_OFFLOAD_EMB:   return !has_embedding && n_gpu_layers >= n_layer;
        case LLM_OFFLOAD_OUT:   return false;
        // LLM_OFFLOAD_NONE must not arrive here; the callback returns before the call.
        default:                GGML_ASSERT(false);
    }
}

// Returns null when the tensor context cannot be created, so the caller has to test the result.
ggml_cgraph* llama_build_graph(llama_context& lctx, const llama_batch& batch) {
    const bool worst_case = ggml_allocr_is_measure(lctx.alloc);

    graph_inputs done;
    const llm_tensor_callback on_tensor = [&](ggml_tensor* cur, const char* name, int il) {
        // Only the stored name gets the layer number, as in Kcur-3. The input matching and the
        // trie below work on the base name.
        if (il >= 0) {
            ggml_format_name(cur, "%s-%d", name, il);
        } else {
            ggml_set_name(cur, name);
        }

        handle_input(lctx, batch, cur, name, done);

        // views live in their source's memory and place with it
        if (cur->view_src != nullptr) return;
        // Inputs have no operation and are leaves rather than graph nodes, so they are not
        // counted. A computed tensor passed in twice would count twice and upset the comparison
        // below.
        if (cur->op != GGML_OP_NONE) done.n_non_view++;

        // one entry per base name serves every layer
        const llm_offload_func_e* kind = k_offload_func_trie.find(name);
        if (kind == nullptr || *kind == LLM_OFFLOAD_NONE) return;
        if (llm_offload_to_gpu(*kind, il, (int)lctx.model.hparams.n_layer, lctx.model.n_gpu_layers,
                               !lctx.embedding.empty())) {
            ggml_cuda_assign_buffers_no_alloc(cur);
        } else {
            llama_no_offload(cur);
        }
    };

    llm_build_context llm(lctx, batch, on_tensor, worst_case);

    const llama_kv_cache& kv_self = lctx.kv_self;
    // The blocks make views into the cache tensors, so the cache must exist before a builder runs.
    GGML_ASSERT(!!kv_self.ctx);

    if (!llm.init()) {
        llama_log(LLAMA_LOG_LEVEL_ERROR, "%s: failed to create the graph's tensor context\n",
                  "llama_build_graph");
        return nullptr;
    }

    const llm_graph_builder builder = llm_graph_builder_for(lctx.model.arch);
    // context creation refuses architectures without a builder
    if (builder == nullptr) GGML_ASSERT(false);
    // When this returns, the inputs the builder made have been placed and, outside a measuring
    // run, filled.
    ggml_cgraph* result = (llm.*builder)();

    llm.free();

    // Checked only while measuring, which keeps the count and its log lines out of ordinary decode
    // steps.
    if (worst_case) {
        int n_non_view_total = 0;
        for (int i = 0; i < result->n_nodes; ++i) {
            if (result->nodes[i]->view_src == nullptr) n_non_view_total++;
        }
        const char* const f = "llama_build_graph";
        llama_log_info("%s: non-view tensors processed: %d/%d\n", f, done.n_non_view,
                       n_non_view_total);
        // A difference only warns: the graph is still returned, but a computed tensor that missed
        // the callback got no name and no offload decision from it.
        if (done.n_non_view != n_non_view_total) {
            const char* const stars =
                "****************************************************************";
            llama_log_warn("%s: %s\n", f, stars);
            llama_log_warn("%s: not all non-view tensors have been processed with a callback\n", f);
            llama_log_warn("%s: this can indicate an inefficiency in the graph implementation\n", f);
            llama_log_warn("%s: build with LLAMA_OFFLOAD_DEBUG for more info\n", f);
            llama_log_warn("%s: every computed tensor should pass through the build's callback\n",
                           f);
            llama_log_warn("%s: %s\n", f, stars);
        }
    }
    return result;
}
