// Evaluation contexts: a shared instance with its own state and logits
// tensors, the serial graph built once, the sequence graph of the last
// length used; the caller's state buffers copied in and out around each
// computation. The exported context interface.
#include "rwkv-impl.h"

#include "otherarch/gpt/eval-support.h" // mrwk_graph_compute_helper
#include "ggml-cuda.h"

#include <cinttypes>
#include <cstring>
#include <new>

namespace {

// State views: layer l, part p at element (5 l + p) n_embed.
void make_state_views(ggml_context* ctx, ggml_tensor* state, uint32_t n_layer, uint32_t n_embed,
                      rwkv_layer_state* layers) {
    // Bytes in one part. With n_embed 4 a part is 16 bytes, so layer 1, part 2 starts at (5 * 1 +
    // 2) * 16 = 112.
    const size_t part = (size_t)n_embed * sizeof(float);
    for (uint32_t l = 0; l < n_layer; ++l) {
        // This order is the memory layout of the state. rwkv_fresh_state relies on it by treating
        // the fifth part, att_pp, differently from the other four.
        ggml_tensor** parts[5] = {&layers[l].ffn_xx, &layers[l].att_xx, &layers[l].att_aa, &layers[l].att_bb,
                                  &layers[l].att_pp};
        // Views share the memory of state, so one memcpy of the whole tensor fills or reads the
        // parts of all layers.
        for (uint32_t p = 0; p < 5; ++p) *parts[p] = ggml_view_1d(ctx, state, n_embed, (5 * (size_t)l + p) * part);
    }
}

void fresh_state(const rwkv_file_header& header, float* state) {
    rwkv_fresh_state(state, header.n_layer, header.n_embed);
}

void rwkv_set_inputs(const rwkv_context* ctx, const float* state_in) {
    // A null state_in starts from a fresh state. Otherwise the buffer must hold rwkv_get_state_len
    // floats.
    if (state_in) {
        memcpy(ctx->input_state->data, state_in, rwkv_nbytes_old(ctx->input_state));
    } else {
        fresh_state(ctx->instance->model.header, (float*)ctx->input_state->data);
    }
}

void rwkv_get_outputs(const rwkv_context* ctx, float* state_out, float* logits_out) {
    // Either output may be null and is then skipped. Since the input was copied in before the
    // computation, state_out may be the same buffer as state_in.
    if (state_out) memcpy(state_out, ctx->output_state->data, rwkv_nbytes_old(ctx->output_state));
    if (logits_out) memcpy(logits_out, ctx->logits->data, rwkv_nbytes_old(ctx->logits));
}

// Computes a graph cut at the pre- or post-logits counts, in the GPT
// family's one work area: evaluations run one at a time.
void compute(rwkv_graph& graph, uint32_t n_threads, bool logits) {
    // Both counts are set on every call, so a cut made for an earlier call does not carry over.
    // Without logits the nodes past the first cut are not computed, and ctx->logits keeps old
    // values that rwkv_get_outputs then leaves alone.
    graph.cgraph->n_nodes = (int)(logits ? graph.post_logits_nodes : graph.pre_logits_nodes);
    graph.cgraph->n_leafs = (int)(logits ? graph.post_logits_leafs : graph.pre_logits_leafs);
    mrwk_graph_compute_helper(graph.cgraph.get(), (int)n_threads);
}

} // namespace

// Forecasts the memory for the tensors rwkv_new_context_impl puts in the context's own ggml
// context: two states, the logits and the state views. A tensor added there needs its share here.
rwkv_future_ctx rwkv_state_future(const rwkv_file_header& h) {
    rwkv_future_ctx future;
    // Five parts per layer: 768 wide and 12 layers give 46080 floats. The arithmetic is widened to
    // 64 bits first.
    const uint64_t  state = (uint64_t)h.n_embed * h.n_layer * 5;
    future.alloc(GGML_TYPE_F32, state, 1);
    future.alloc(GGML_TYPE_F32, state, 1);
    future.alloc(GGML_TYPE_F32, h.n_vocab, 1);
    // Each layer has ten views, five of the input and five of the output state. Each is counted as
    // two objects, hence 20 objects and 10 * 2 tensor records of 16 extra bytes each.
    future.objects_count += (uint64_t)h.n_layer * 20;
    future.memory_size += (uint64_t)h.n_layer * 10 * (2 * sizeof(ggml_tensor) + 16);
    return future;
}

namespace {

rwkv_context* rwkv_new_context_impl(std::shared_ptr<rwkv_instance> instance, uint32_t n_threads) {
    // No context exists yet to carry an error, so failures here go to the global record.
    global_last_error = RWKV_ERR_NONE;
    const rwkv_model&       model   = instance->model;
    const rwkv_file_header& header  = model.header;
    const uint32_t          n_embed = header.n_embed, n_layer = header.n_layer, n_vocab = header.n_vocab;

    rwkv_ggml_context ctx;
    RWKV_ENSURE_NULL(RWKV_ERR_CTX | RWKV_ERR_ALLOC, rwkv_create_ggml_context(rwkv_state_future(header), ctx),
                     "Failed to allocate model context");

    const int64_t state_len    = (int64_t)n_embed * n_layer * 5;
    ggml_tensor*  input_state  = ggml_new_tensor_1d(ctx.ctx, GGML_TYPE_F32, state_len);
    ggml_tensor*  output_state = ggml_new_tensor_1d(ctx.ctx, GGML_TYPE_F32, state_len);
    // The nothrow form returns null instead of throwing, which is what the check after it tests.
    // The unique_ptr frees the array on a later early return.
    std::unique_ptr<rwkv_layer_state[]> input_layers(new (std::nothrow) rwkv_layer_state[n_layer]);
    RWKV_ENSURE_NULL(RWKV_ERR_ALLOC, input_layers != nullptr, "Failed to allocate input state parts");
    std::unique_ptr<rwkv_layer_state[]> output_layers(new (std::nothrow) rwkv_layer_state[n_layer]);
    RWKV_ENSURE_NULL(RWKV_ERR_ALLOC, output_layers != nullptr, "Failed to allocate output state parts");
    make_state_views(ctx.ctx, input_state, n_layer, n_embed, input_layers.get());
    make_state_views(ctx.ctx, output_state, n_layer, n_embed, output_layers.get());
    ggml_tensor* logits = ggml_new_tensor_1d(ctx.ctx, GGML_TYPE_F32, n_vocab);

    uint64_t nodes = 0, leafs = 0;
    // The graph's size is checked before its memory is reserved, so a model with too many layers
    // is refused with a message instead of overrunning the fixed node limit.
    rwkv_graph_counts(n_layer, 1, false, nodes, leafs);
    RWKV_ENSURE_NULL(RWKV_ERR_GRAPH, nodes <= GGML_MAX_NODES && leafs <= GGML_MAX_NODES,
                     "A model of %" PRIu32 " layers needs a graph of %" PRIu64 " nodes and %" PRIu64
                     " leaves (at most %d each)",
                     n_layer, nodes, leafs, GGML_MAX_NODES);
    rwkv_graph      serial;
    rwkv_future_ctx graph_future;
    graph_future.alloc(GGML_TYPE_I32, 1, 1, false);
    // A ggml context gets its size when it is created, so the graph's needs are forecast first and
    // must cover what rwkv_build_serial_graph later allocates.
    rwkv_future_serial_graph(graph_future, graph_future.declare(GGML_TYPE_I32, 1), n_threads, model, model.layers[0],
                             n_layer);
    RWKV_ENSURE_NULL(RWKV_ERR_CTX | RWKV_ERR_ALLOC, rwkv_create_ggml_context(graph_future, serial.ctx),
                     "Failed to allocate serial graph context");
    // The 0 is only an initial value; rwkv_eval overwrites this one-element tensor before each
    // computation.
    serial.tokens = ggml_new_i32(serial.ctx.ctx, 0);
    serial.cgraph.reset(new (std::nothrow) ggml_cgraph());
    RWKV_ENSURE_NULL(RWKV_ERR_ALLOC, serial.cgraph != nullptr, "Failed to allocate serial graph");
    // The graph is wired to this context's state views and logits, so it cannot be shared with
    // another context. The build also fills in the two cuts that compute chooses between.
    RWKV_ENSURE_NULL_AT(RWKV_ERR_GRAPH,
                        rwkv_build_serial_graph(serial.ctx.ctx, model, serial.tokens, input_layers.get(),
                                                output_layers.get(), logits, serial.cgraph.get(),
                                                serial.pre_logits_nodes, serial.pre_logits_leafs,
                                                serial.post_logits_nodes, serial.post_logits_leafs));

    // Allocated after the other steps that can fail: no early return follows its check, so the raw
    // pointer is not lost on the way out.
    rwkv_context* made = new (std::nothrow) rwkv_context();
    RWKV_ENSURE_NULL(RWKV_ERR_CTX | RWKV_ERR_ALLOC, made != nullptr, "Failed to allocate rwkv_context");
    made->instance      = std::move(instance);
    // The state and logits pointers below point into this ggml context's memory and stay usable
    // only as long as it is owned here.
    made->ctx           = std::move(ctx);
    made->input_state   = input_state;
    made->input_layers  = std::move(input_layers);
    made->output_state  = output_state;
    made->output_layers = std::move(output_layers);
    made->logits        = logits;
    made->n_threads     = n_threads;
    made->serial_graph  = std::move(serial);
    made->print_errors  = global_print_errors;
    return made;
}

// A sequence graph for sequence_len tokens in place of the context's, on the
// thread's record; the old one stays when this fails.
bool build_sequence_graph(rwkv_context* ctx, size_t sequence_len) {
    const rwkv_model& model = ctx->instance->model;

    uint64_t nodes = 0, leafs = 0;
    // The count depends on the sequence length as well as the layers, so a model that fits the
    // serial graph can still be refused for a long sequence.
    rwkv_graph_counts(model.header.n_layer, sequence_len, true, nodes, leafs);
    RWKV_ENSURE(RWKV_ERR_GRAPH, nodes <= GGML_MAX_NODES && leafs <= GGML_MAX_NODES,
                "A sequence of %zu tokens needs a graph of %" PRIu64 " nodes and %" PRIu64
                " leaves (at most %d each)",
                sequence_len, nodes, leafs, GGML_MAX_NODES);

    // Everything is built in this local graph, and the context's fields are touched only at the
    // end; an early return discards the partial work.
    rwkv_graph      graph;
    rwkv_future_ctx future;
    const rwkv_future_tensor tokens = future.alloc(GGML_TYPE_I32, sequence_len, 1);
    rwkv_future_sequence_graph(future, tokens, 1, model, model.layers[0], model.header.n_layer);
    RWKV_ENSURE(RWKV_ERR_CTX | RWKV_ERR_ALLOC, rwkv_create_ggml_context(future, graph.ctx),
                "Failed to allocate sequence graph context");
    graph.tokens = ggml_new_tensor_1d(graph.ctx.ctx, GGML_TYPE_I32, (int64_t)sequence_len);
    graph.cgraph.reset(new (std::nothrow) ggml_cgraph());
    RWKV_ENSURE(RWKV_ERR_ALLOC, graph.cgraph != nullptr, "Failed to allocate sequence graph");
    // Wired to the same state views and logits as the serial graph, so both evaluation functions
    // can share rwkv_set_inputs and rwkv_get_outputs.
    RWKV_ENSURE_AT(RWKV_ERR_GRAPH,
                   rwkv_build_sequence_graph(graph.ctx.ctx, model, graph.tokens, ctx->input_layers.get(),
                                             ctx->output_layers.get(), ctx->logits, graph.cgraph.get(),
                                             graph.pre_logits_nodes, graph.pre_logits_leafs,
                                             graph.post_logits_nodes, graph.post_logits_leafs));
    // The graph and its length change together, because rwkv_eval_sequence uses the length to
    // decide whether the stored graph fits.
    ctx->sequence_graph = std::move(graph);
    ctx->sequence_len   = sequence_len;
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// Exported interface

namespace {

rwkv_context* init_from_file(const char* path, uint32_t n_threads) {
    global_last_error = RWKV_ERR_NONE;
    // The nothrow allocation leaves a null pointer for the check below. The shared_ptr's own
    // bookkeeping may still throw bad_alloc, which rwkv_init_from_file catches.
    std::shared_ptr<rwkv_instance> instance(new (std::nothrow) rwkv_instance(), std::default_delete<rwkv_instance>(),
                                            std::allocator<rwkv_instance>());
    RWKV_ENSURE_NULL(RWKV_ERR_CTX | RWKV_ERR_ALLOC, instance != nullptr, "Failed to allocate instance");
    RWKV_ENSURE_NULL_AT(RWKV_ERR_NONE, rwkv_instance_from_file(path, *instance));
    // Hands over the only reference, so a failed context build also releases the loaded instance.
    return rwkv_new_context_impl(std::move(instance), n_threads);
}

} // namespace

// The few small allocations that can throw (names, the parameter map) end
// the load as any other failed allocation.
rwkv_context* rwkv_init_from_file(const char* path, uint32_t n_threads) {
    try {
        return init_from_file(path, n_threads);
    } catch (const std::bad_alloc&) {
        // The constant false condition always takes the failure path, which records the error and
        // returns null.
        RWKV_ENSURE_NULL(RWKV_ERR_ALLOC, false, "Out of memory");
    }
}

rwkv_context* rwkv_clone_context(rwkv_context* ctx, uint32_t n_threads) {
    try {
        // The clone shares the loaded weights through the instance but gets its own state, logits
        // and serial graph. Its sequence graph is built on first use.
        rwkv_context* clone = rwkv_new_context_impl(ctx->instance, n_threads);
        // A new context takes the global print setting; the clone follows its source instead.
        if (clone) clone->print_errors = ctx->print_errors;
        return clone;
    } catch (const std::bad_alloc&) {
        RWKV_ENSURE_NULL(RWKV_ERR_ALLOC, false, "Out of memory");
    }
}

bool rwkv_gpu_offload_layers(rwkv_context* ctx, uint32_t n_layers) {
    printf("\nOffloading %u (or fewer) layers...", n_layers);
    // without a usable device the weights stay where the CPU computes them
    if (ggml_cuda_get_device_count() <= 0) {
        fprintf(stderr, "\nrwkv_gpu_offload_layers: no usable GPU, all layers stay on the CPU\n");
        return false;
    }
    const rwkv_model& model  = ctx->instance->model;
    // Clamped to the model: asking for 40 layers of a 32-layer model gives 32.
    const uint64_t    target = n_layers < model.header.n_layer ? n_layers : model.header.n_layer;
    // The target is a total, not an increment. With 10 layers offloaded, asking for 10 again
    // returns false, while asking for 12 moves layers 10 and 11.
    if (ctx->gpu_layers >= target) return false;
    for (uint64_t i = ctx->gpu_layers; i < target; ++i) {
        const rwkv_layer& layer = model.layers[i];
        // These seven tensors are the ones handed to the GPU; a layer's other tensors are not
        // touched here.
        for (ggml_tensor* t : {layer.att_key, layer.att_value, layer.att_receptance, layer.att_output, layer.ffn_key,
                               layer.ffn_value, layer.ffn_receptance}) {
            t->backend = GGML_BACKEND_GPU;
            ggml_cuda_transform_tensor(t->data, t);
        }
        ++ctx->gpu_layers;
    }
    return true;
}

bool rwkv_eval(rwkv_context* ctx, uint32_t n_threads, uint32_t token, const float* state_in, float* state_out,
               float* logits_out) {
    ctx->last_error       = RWKV_ERR_NONE;
    const size_t n_vocab = ctx->instance->model.header.n_vocab;
    // Checked before any input is written, so a rejected token leaves the state tensors and the
    // caller's buffers unchanged.
    RWKV_CTX_ENSURE(ctx, RWKV_ERR_ARGS, token < n_vocab, "Token (%" PRIu32 ") is out of range (0 .. %zu)", token,
                    n_vocab - 1);
    // State and token must both be in place before the computation, and the outputs are read only
    // after it. The next evaluation overwrites the same tensors.
    rwkv_set_inputs(ctx, state_in);
    ggml_set_i32(ctx->serial_graph.tokens, (int32_t)token);
    compute(ctx->serial_graph, n_threads, logits_out != nullptr);
    rwkv_get_outputs(ctx, state_out, logits_out);
    return true;
}

bool rwkv_eval_sequence(rwkv_context* ctx, uint32_t n_threads, const uint32_t* tokens, size_t sequence_len,
                        const float* state_in, float* state_out, float* logits_out) {
    ctx->last_error       = RWKV_ERR_NONE;
    const size_t n_vocab = ctx->instance->model.header.n_vocab;
    // Null tokens ask only for preparation: the graph for this length is built if needed, and the
    // function returns without evaluating.
    if (tokens) {
        // no graph is built for no tokens
        RWKV_CTX_ENSURE(ctx, RWKV_ERR_ARGS, sequence_len > 0, "A sequence needs at least one token");
        // Every token is checked before a graph is built or the state is copied, so one bad index
        // rejects the whole sequence.
        for (size_t i = 0; i < sequence_len; ++i) {
            RWKV_CTX_ENSURE(ctx, RWKV_ERR_ARGS, tokens[i] < n_vocab,
                            "Token at index %zu (%" PRIu32 ") is out of range (0 .. %zu)", i, tokens[i],
                            n_vocab - 1);
        }
    }
    // Only the last length is kept: lengths 64, 64, 32 build on the first and third calls. The
    // cgraph test covers a context that has no sequence graph yet.
    if (sequence_len != ctx->sequence_len || !ctx->sequence_graph.cgraph) {
        // Reached only with null tokens, since a zero length with tokens was rejected above.
        if (sequence_len == 0) return true; // nothing to prepare
        RWKV_ENSURE_AT(RWKV_ERR_NONE, build_sequence_graph(ctx, sequence_len));
    }
    if (!tokens) return true;

    rwkv_set_inputs(ctx, state_in);
    int32_t* data = (int32_t*)ctx->sequence_graph.tokens->data;
    for (size_t i = 0; i < sequence_len; ++i) data[i] = (int32_t)tokens[i];
    compute(ctx->sequence_graph, n_threads, logits_out != nullptr);
    // The logits tensor has room for n_vocab values, so a sequence yields one set, not one per
    // token.
    rwkv_get_outputs(ctx, state_out, logits_out);
    return true;
}

void rwkv_fresh_state(float* state, size_t n_layer, size_t n_embed) {
    for (size_t l = 0; l < n_layer; ++l) {
        // With n_embed 2 a layer takes ten floats: eight zeros for the first four parts, then two
        // of -1e30 for att_pp. The stride must match make_state_views.
        float* layer = state + l * 5 * n_embed;
        memset(layer, 0, 4 * n_embed * sizeof(float));
        for (size_t i = 0; i < n_embed; ++i) layer[4 * n_embed + i] = -1e30f;
    }
}

// The caller's buffer must hold rwkv_get_state_len floats.
void rwkv_init_state(const rwkv_context* ctx, float* state) { fresh_state(ctx->instance->model.header, state); }

uint32_t rwkv_get_n_vocab(const rwkv_context* ctx) { return ctx->instance->model.header.n_vocab; }
uint32_t rwkv_get_n_embed(const rwkv_context* ctx) { return ctx->instance->model.header.n_embed; }
uint32_t rwkv_get_n_layer(const rwkv_context* ctx) { return ctx->instance->model.header.n_layer; }

size_t rwkv_get_state_len(const rwkv_context* ctx) {
    const rwkv_file_header& h = ctx->instance->model.header;
    // Counted in floats, not bytes: 768 * 12 * 5 = 46080 elements need 184320 bytes. The cast
    // keeps the product from being formed in 32 bits where size_t is wider.
    return (size_t)h.n_embed * h.n_layer * 5;
}
size_t rwkv_get_state_buffer_element_count(const rwkv_context* ctx) { return rwkv_get_state_len(ctx); }
size_t rwkv_get_logits_len(const rwkv_context* ctx) { return ctx->instance->model.header.n_vocab; }
size_t rwkv_get_logits_buffer_element_count(const rwkv_context* ctx) { return rwkv_get_logits_len(ctx); }

// Null is accepted, as delete ignores it. The shared weights go only when the last context holding
// the instance is freed.
void rwkv_free(rwkv_context* ctx) { delete ctx; }
