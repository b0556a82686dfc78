// The one-token graph of the older RWKV runtime, built once at load on
// tensor library v2, and the four element-wise operations it adds to the
// library through caller functions.
#include "rwkv_v2-impl.h"

#include "ggml_v2-impl.h" // ggml_v2_graph_work_size

#include <cmath>
#include <unordered_set>

void rwkv_v2_exp_impl(int n, float* dest, const float* src) {
    for (int i = 0; i < n; ++i) dest[i] = expf(src[i]);
}

void rwkv_v2_1_minus_x_impl(int n, float* dest, const float* src) {
    for (int i = 0; i < n; ++i) dest[i] = 1.0f - src[i];
}

void rwkv_v2_sigmoid_impl(int n, float* dest, const float* src) {
    for (int i = 0; i < n; ++i) dest[i] = 1.0f / (1.0f + expf(-src[i]));
}

// b only when it is greater, so a NaN on either side gives a.
void rwkv_v2_max_impl(int n, float* dest, const float* src0, const float* src1) {
    for (int i = 0; i < n; ++i) dest[i] = src1[i] > src0[i] ? src1[i] : src0[i];
}

namespace {

ggml_v2_tensor* rwkv_v2_exp(ggml_v2_context* ctx, ggml_v2_tensor* x) {
    return ggml_v2_map_unary_f32(ctx, x, rwkv_v2_exp_impl);
}

ggml_v2_tensor* rwkv_v2_1_minus_x(ggml_v2_context* ctx, ggml_v2_tensor* x) {
    return ggml_v2_map_unary_f32(ctx, x, rwkv_v2_1_minus_x_impl);
}

ggml_v2_tensor* rwkv_v2_sigmoid(ggml_v2_context* ctx, ggml_v2_tensor* x) {
    return ggml_v2_map_unary_f32(ctx, x, rwkv_v2_sigmoid_impl);
}

ggml_v2_tensor* rwkv_v2_max(ggml_v2_context* ctx, ggml_v2_tensor* a, ggml_v2_tensor* b) {
    return ggml_v2_map_binary_f32(ctx, a, b, rwkv_v2_max_impl);
}

ggml_v2_tensor* rwkv_v2_layer_norm(ggml_v2_context* ctx, ggml_v2_tensor* x, ggml_v2_tensor* weight,
                                   ggml_v2_tensor* bias) {
    return ggml_v2_add(ctx, ggml_v2_mul(ctx, ggml_v2_norm(ctx, x), weight), bias);
}

// xx (.) mix + prev (.) (1 - mix): the blend of this token and the last.
ggml_v2_tensor* time_mix(ggml_v2_context* ctx, ggml_v2_tensor* xx, ggml_v2_tensor* prev, ggml_v2_tensor* mix) {
    return ggml_v2_add(ctx, ggml_v2_mul(ctx, xx, mix), ggml_v2_mul(ctx, prev, rwkv_v2_1_minus_x(ctx, mix)));
}

// Tensors a layer makes, counted from the builder below with room to
// spare; one of every four holds a feed-forward row, the rest n_embed
// values or less.
constexpr size_t kTensorsPerLayer = 96;
constexpr size_t kFfnTensorsPerLayer = 4;
constexpr size_t kTensorsOutside = 16;
constexpr size_t kTensorOverhead = GGML_V2_OBJECT_SIZE + sizeof(ggml_v2_tensor) + GGML_V2_MEM_ALIGN;

// An upper bound of the arena bytes the graph's tensors take.
size_t graph_bytes(const rwkv_v2_model& model) {
    size_t ffn = 0;
    for (const rwkv_v2_layer& l : model.layers) ffn = std::max(ffn, (size_t)l.ffn_key->ne[1]);
    const size_t E = (size_t)model.n_embed;
    const size_t per_layer = kTensorsPerLayer * (E * 4 + kTensorOverhead) + kFfnTensorsPerLayer * (ffn * 4 + kTensorOverhead);
    return (size_t)model.n_layer * per_layer + kTensorsOutside * (E * 4 + kTensorOverhead) +
           (size_t)model.n_vocab * 4 + kTensorOverhead + (size_t)model.n_layer * 5 * E * 4 + kTensorOverhead;
}

// Nodes and leaves the graph of these outputs will hold, counted as the
// library's walk places them, so that a graph past the record's capacity is
// refused instead of overflowing it.
void count_graph(ggml_v2_tensor* t, std::unordered_set<const ggml_v2_tensor*>& seen, size_t& nodes, size_t& leafs) {
    if (!seen.insert(t).second) return;
    if (t->src0) count_graph(t->src0, seen, nodes, leafs);
    if (t->src1) count_graph(t->src1, seen, nodes, leafs);
    for (ggml_v2_tensor* o : t->opt) {
        if (o) count_graph(o, seen, nodes, leafs);
    }
    if (t->op == GGML_V2_OP_NONE && t->grad == NULL) {
        ++leafs;
    } else {
        ++nodes;
    }
}

} // namespace

bool rwkv_v2_build_graph(rwkv_v2_context& rc, size_t arena_size, uint32_t n_threads) {
    ggml_v2_context* ctx = rc.ctx;
    const rwkv_v2_model& model = *rc.model;
    const int64_t E = model.n_embed;
    const size_t n_parts = 5 * (size_t)model.n_layer;

    const size_t available = arena_size - ggml_v2_used_mem(ctx);
    const size_t needed = graph_bytes(model);
    RWKV_V2_ASSERT_FALSE(needed <= available, "Not enough memory for the graph: %zu bytes needed, %zu available",
                         needed, available);

    ggml_v2_tensor* state = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, (int64_t)n_parts * E);
    ggml_v2_tensor* token_index = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I32, 1);
    // Both fit: the bound above counts them.
    ggml_v2_tensor* x = ggml_v2_get_rows(ctx, model.emb, token_index);
    x = rwkv_v2_layer_norm(ctx, x, model.ln0_weight, model.ln0_bias);

    rc.state_parts = new ggml_v2_tensor*[n_parts]();
    ggml_v2_tensor** parts = rc.state_parts;
    auto view = [&](size_t k) { return ggml_v2_view_1d(ctx, state, E, k * (size_t)E * sizeof(float)); };

    for (size_t i = 0; i < (size_t)model.n_layer; ++i) {
        const rwkv_v2_layer& L = model.layers[i];

        // Time mixing.
        {
            ggml_v2_tensor* xx = rwkv_v2_layer_norm(ctx, x, L.ln1_weight, L.ln1_bias);
            ggml_v2_tensor* prev = view(5 * i + 1);
            ggml_v2_tensor* x_k = time_mix(ctx, xx, prev, L.att_time_mix_k);
            ggml_v2_tensor* x_v = time_mix(ctx, xx, prev, L.att_time_mix_v);
            ggml_v2_tensor* x_r = time_mix(ctx, xx, prev, L.att_time_mix_r);
            parts[5 * i + 1] = xx;

            ggml_v2_tensor* r = rwkv_v2_sigmoid(ctx, ggml_v2_mul_mat(ctx, L.att_receptance, x_r));
            ggml_v2_tensor* k = ggml_v2_mul_mat(ctx, L.att_key, x_k);
            ggml_v2_tensor* v = ggml_v2_mul_mat(ctx, L.att_value, x_v);

            ggml_v2_tensor* aa = view(5 * i + 2);
            ggml_v2_tensor* bb = view(5 * i + 3);
            ggml_v2_tensor* pp = view(5 * i + 4);

            // This token's output, scaled by the larger exponent.
            ggml_v2_tensor* ww = ggml_v2_add(ctx, L.att_time_first, k);
            ggml_v2_tensor* qq = rwkv_v2_max(ctx, pp, ww);
            ggml_v2_tensor* e1 = rwkv_v2_exp(ctx, ggml_v2_sub(ctx, pp, qq));
            ggml_v2_tensor* e2 = rwkv_v2_exp(ctx, ggml_v2_sub(ctx, ww, qq));
            ggml_v2_tensor* a = ggml_v2_add(ctx, ggml_v2_mul(ctx, e1, aa), ggml_v2_mul(ctx, e2, v));
            ggml_v2_tensor* b = ggml_v2_add(ctx, ggml_v2_mul(ctx, e1, bb), e2);
            ggml_v2_tensor* wkv = ggml_v2_div(ctx, a, b);

            // The next state, decayed.
            ww = ggml_v2_add(ctx, pp, L.att_time_decay);
            qq = rwkv_v2_max(ctx, ww, k);
            e1 = rwkv_v2_exp(ctx, ggml_v2_sub(ctx, ww, qq));
            e2 = rwkv_v2_exp(ctx, ggml_v2_sub(ctx, k, qq));
            parts[5 * i + 2] = ggml_v2_add(ctx, ggml_v2_mul(ctx, e1, aa), ggml_v2_mul(ctx, e2, v));
            parts[5 * i + 3] = ggml_v2_add(ctx, ggml_v2_mul(ctx, e1, bb), e2);
            parts[5 * i + 4] = qq;

            x = ggml_v2_add(ctx, x, ggml_v2_mul_mat(ctx, L.att_output, ggml_v2_mul(ctx, r, wkv)));
        }

        // Channel mixing.
        {
            ggml_v2_tensor* xx = rwkv_v2_layer_norm(ctx, x, L.ln2_weight, L.ln2_bias);
            ggml_v2_tensor* prev = view(5 * i + 0);
            ggml_v2_tensor* x_k = time_mix(ctx, xx, prev, L.ffn_time_mix_k);
            ggml_v2_tensor* x_r = time_mix(ctx, xx, prev, L.ffn_time_mix_r);
            parts[5 * i + 0] = xx;

            ggml_v2_tensor* r = rwkv_v2_sigmoid(ctx, ggml_v2_mul_mat(ctx, L.ffn_receptance, x_r));
            ggml_v2_tensor* k = ggml_v2_sqr(ctx, ggml_v2_relu(ctx, ggml_v2_mul_mat(ctx, L.ffn_key, x_k)));
            x = ggml_v2_add(ctx, x, ggml_v2_mul(ctx, r, ggml_v2_mul_mat(ctx, L.ffn_value, k)));
        }
    }

    x = rwkv_v2_layer_norm(ctx, x, model.ln_out_weight, model.ln_out_bias);
    ggml_v2_tensor* logits = ggml_v2_mul_mat(ctx, model.head, x);

    std::unordered_set<const ggml_v2_tensor*> seen;
    size_t nodes = 0, leafs = 0;
    count_graph(logits, seen, nodes, leafs);
    for (size_t k = 0; k < n_parts; ++k) count_graph(parts[k], seen, nodes, leafs);
    RWKV_V2_ASSERT_FALSE(nodes <= GGML_V2_MAX_NODES && leafs <= GGML_V2_MAX_NODES,
                         "The graph of %d layers needs %zu nodes and %zu leaves, more than %d", model.n_layer, nodes,
                         leafs, GGML_V2_MAX_NODES);

    rc.graph = new ggml_v2_cgraph(ggml_v2_build_forward(logits));
    for (size_t k = 0; k < n_parts; ++k) ggml_v2_build_forward_expand(rc.graph, parts[k]);
    rc.graph->n_threads = (int)n_threads;

    // The work buffer is made now, so that no evaluation allocates.
    const size_t work = ggml_v2_graph_work_size(rc.graph);
    if (work > 0) {
        ggml_v2_tensor* buffer = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I8, (int64_t)work);
        RWKV_V2_ASSERT_FALSE(buffer != NULL, "Failed to create the work buffer of %zu bytes", work);
        rc.graph->work      = buffer;
        rc.graph->work_size = work;
    }

    rc.state       = state;
    rc.token_index = token_index;
    rc.logits      = logits;
    return true;
}
