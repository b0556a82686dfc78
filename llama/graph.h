// Graph assembly: the offload kinds of graph nodes, the layer blocks, the
// per-architecture builders and the decode graph of a batch.
#pragma once

#include "context.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// ---------------------------------------------------------------------------
// Offload kinds of graph nodes

// Offload kinds of graph nodes, by base name.
enum llm_offload_func_e {
    LLM_OFFLOAD_NONE  = 0,
    LLM_OFFLOAD_LAYER = 1, // per-layer tensor, offloaded with its layer
    LLM_OFFLOAD_KQ    = 2, // attention K*Q side
    LLM_OFFLOAD_V     = 3, // attention V side
    LLM_OFFLOAD_NR    = 4, // non-repeating tensors outside the layers
    LLM_OFFLOAD_EMB   = 5, // final norm output
    LLM_OFFLOAD_OUT   = 6, // output projection, kept in host memory
};

// A 256-way byte trie from base names to offload kinds: one array step per
// byte of a lookup, no hashing or allocation.
struct llm_offload_trie {
    struct node {
        std::unique_ptr<node> children[256];
        llm_offload_func_e    func = LLM_OFFLOAD_NONE;
    };

    llm_offload_trie();
    explicit llm_offload_trie(const std::vector<std::pair<std::string, llm_offload_func_e>>& map);

    void add(const char* name, llm_offload_func_e func);
    // The kind stored at the node the name ends in (LLM_OFFLOAD_NONE when no
    // stored name ends there), or nullptr when the walk leaves the trie.
    const llm_offload_func_e* find(const char* name) const;

    std::unique_ptr<node> root;
};

// The graph builders' base names with their kinds (59 pairs), and the trie
// built from them; both built before main and only read afterwards.
extern const std::vector<std::pair<std::string, llm_offload_func_e>> k_offload_map;
extern const llm_offload_trie k_offload_func_trie;

// ---------------------------------------------------------------------------
// Graph assembly

// Called for every tensor a graph builder or block creates and wants named:
// the base name, and the layer index (-1 outside the layers).
using llm_tensor_callback = std::function<void(ggml_tensor* cur, const char* name, int il)>;

enum llm_norm_kind {
    LLM_NORM_KIND_LAYER = 0, // zero mean and unit variance, epsilon f_norm_eps
    LLM_NORM_KIND_RMS   = 1, // root mean square, epsilon f_norm_rms_eps
};

// Any value outside the list acts as SILU.
enum llm_ffn_activation : int {
    LLM_FFN_ACT_SILU     = 0,
    LLM_FFN_ACT_GELU     = 1,
    LLM_FFN_ACT_RELU     = 2,
    LLM_FFN_ACT_RELU_SQR = 3, // relu, then square
};

enum llm_ffn_gate_kind : int {
    LLM_FFN_GATE_SEQUENTIAL = 0, // the gate projection reads the up projection's output
    LLM_FFN_GATE_PARALLEL   = 1, // the gate reads the block input; its activation scales up
};

// The tensor library's RoPE mode is twice the kind.
enum llm_rope_kind {
    LLM_ROPE_KIND_NORMAL = 0, // adjacent pairs
    LLM_ROPE_KIND_NEOX   = 1, // halves
};

// The layer blocks. Each creates its nodes in ctx, hands the tensors it
// names to on_tensor with layer il, and returns its result unnamed. Tensor
// arguments documented as optional may be null.

// weight and bias optional.
ggml_tensor* llm_graph_norm(ggml_context* ctx, ggml_tensor* cur, const llama_hparams& hparams,
                            ggml_tensor* weight, ggml_tensor* bias, llm_norm_kind kind,
                            const llm_tensor_callback& on_tensor, int il);

// up_b, gate and down_b optional.
ggml_tensor* llm_graph_ffn(ggml_context* ctx, ggml_tensor* cur, ggml_tensor* up, ggml_tensor* up_b,
                           ggml_tensor* gate, ggml_tensor* down, ggml_tensor* down_b,
                           llm_ffn_activation activation, llm_ffn_gate_kind gate_kind,
                           const llm_tensor_callback& on_tensor, int il);

// Attention of q [n_embd_head, n_head, n_tokens] over the first n_kv slots
// of layer il, then the output projection (wo_b optional). No ALiBi unless
// max_alibi_bias > 0.
ggml_tensor* llm_graph_attention(ggml_context* ctx, const llama_hparams& hparams,
                                 const llama_kv_cache& kv, ggml_tensor* wo, ggml_tensor* wo_b,
                                 ggml_tensor* q, ggml_tensor* kq_scale, ggml_tensor* kq_mask,
                                 int64_t n_ctx, int32_t n_tokens, int32_t n_kv,
                                 float max_alibi_bias, const llm_tensor_callback& on_tensor,
                                 int il);

// Copies the batch's keys and values (n_embd_gqa x n_tokens each) into slots
// kv_head.. of layer il; run before the layer's attention.
void llm_graph_kv_store(ggml_context* ctx, const llama_hparams& hparams, const llama_kv_cache& kv,
                        ggml_cgraph* graph, ggml_tensor* k_cur, ggml_tensor* v_cur, int64_t n_ctx,
                        int32_t n_tokens, int32_t kv_head, const llm_tensor_callback& on_tensor,
                        int il);

// Rotates every cached key in place by its slot's delta ("K_shift").
void llm_graph_k_shift(ggml_context* ctx, const llama_hparams& hparams,
                       const llama_cparams& cparams, const llama_kv_cache& kv, ggml_cgraph* graph,
                       llm_rope_kind rope_kind, int64_t n_ctx, int n_rot, float freq_base,
                       float freq_scale, const llm_tensor_callback& on_tensor);

// The record one graph build runs on.
struct llm_build_context {
    const llama_model&    model;
    const llama_hparams&  hparams;
    const llama_cparams&  cparams;
    const llama_batch&    batch;
    const llama_kv_cache& kv_self;

    const int64_t n_embd;
    const int64_t n_layer;
    const int64_t n_ctx; // cache size in cells
    const int64_t n_head;
    const int64_t n_head_kv;
    const int64_t n_embd_head;
    const int64_t n_embd_gqa;

    const float freq_base;
    const float freq_scale;
    const float yarn_ext_factor;
    const float yarn_attn_factor;
    const float yarn_beta_fast;
    const float yarn_beta_slow;
    const float f_norm_eps;
    const float f_norm_rms_eps;

    const int32_t n_tokens;
    const int32_t n_kv;    // leading slots the attention reads
    const int32_t kv_head; // first slot the batch is stored in
    const int32_t n_yarn_orig_ctx;

    const bool do_k_shift; // the graph begins with the K shift

    const llm_tensor_callback& on_tensor;

    llama_buffer& buf_compute;
    ggml_context* graph_ctx = nullptr; // the build's tensor context: records, no data

    // worst_case: the measuring pass's graph (full attention width, stores
    // at the end of the cache, the K shift present).
    llm_build_context(llama_context& lctx, const llama_batch& batch,
                      const llm_tensor_callback& on_tensor, bool worst_case);

    bool init(); // false when no tensor context can be had
    void free();

    ggml_cgraph* build_llama();
    ggml_cgraph* build_baichuan();
    ggml_cgraph* build_refact();
    ggml_cgraph* build_falcon();
    ggml_cgraph* build_starcoder();
    ggml_cgraph* build_bloom();
    ggml_cgraph* build_mpt();
    ggml_cgraph* build_persimmon();

    // Shared by the builders: the input tensors and the output section.
    ggml_tensor* build_inp_embd();
    ggml_tensor* build_inp_pos();
    ggml_tensor* build_kq_scale();
    ggml_tensor* build_kq_mask();
    ggml_cgraph* build_output(ggml_cgraph* graph, ggml_tensor* cur, llm_norm_kind norm_kind);
};

// The builder of an architecture, or null for one without a graph.
using llm_graph_builder = ggml_cgraph* (llm_build_context::*)();
llm_graph_builder llm_graph_builder_for(llm_arch arch);

// Whether a graph tensor of this offload kind at layer il (-1 outside the
// layers) goes to the GPU, for a model of n_layer layers with n_gpu_layers
// offloaded; has_embedding: the context keeps the final-norm output. A kind
// outside LAYER..OUT fails the assertion "false".
bool llm_offload_to_gpu(llm_offload_func_e kind, int il, int n_layer, int n_gpu_layers,
                        bool has_embedding);

// Throws, saying why, for hyper-parameters no graph form takes: head counts
// that do not divide, an odd rotated head, a Baichuan layer count other than
// 32 (7B) or 40 (13B), a Baichuan 13B with grouped keys, a Persimmon shape
// its graph cannot take. The load runs it, so that such a file fails there.
void llama_graph_check_shape(const llama_model& model);
// The same, and an architecture without a builder (yet).
void llama_graph_check_model(const llama_model& model);
// The Persimmon part of the shape check: heads other than the 64 values of
// its q/k norms, or fewer key/value heads than query heads (the fused
// projection interleaves one of each per head), fail.
void llama_graph_check_persimmon(const llama_hparams& hparams);

// The decode graph of the batch on the context: its last node
// "result_output" (n_vocab x n_tokens logits), before it "result_norm".
// The graph lives in the context's buf_compute until the next build.
ggml_cgraph* llama_build_graph(llama_context& lctx, const llama_batch& batch);
