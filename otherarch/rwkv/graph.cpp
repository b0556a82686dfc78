// The RWKV graphs: the element functions of the custom operations, the
// token shift, time mixing with its weighted key-value recurrence, channel
// mixing, and the serial (one token) and sequence (many tokens) graphs, each
// beside the shape-only twin that counts what it allocates (future.cpp).
#include "rwkv-impl.h"

#include <cmath>

// ---------------------------------------------------------------------------
// Custom operations

namespace {

// Builds the compute graphs that run the model over one token or a row of tokens, and predicts
// their memory and node counts without building them. The builders compute nothing: they make
// tensors in an arena and append nodes to cgraph, and nodes run in the order they were appended,
// which matters wherever a copy overwrites data. Each layer takes its state handles from inputs,
// the blocks replace them with new results, and the final ones are copied to outputs. A changed
// builder step needs the same change in future_steps and in rwkv_graph_counts.
void rwkv_exp_impl(const int n, float* dest, const float* src) {
    for (int i = 0; i < n; ++i) dest[i] = expf(src[i]);
}
void rwkv_1_minus_x_impl(const int n, float* dest, const float* src) {
    for (int i = 0; i < n; ++i) dest[i] = 1.0f - src[i];
}
void rwkv_sigmoid_impl(const int n, float* dest, const float* src) {
    // For a very negative input expf overflows to infinity and the quotient becomes 0, the right
    // limit; an input of 0 gives 0.5.
    for (int i = 0; i < n; ++i) dest[i] = 1.0f / (1.0f + expf(-src[i]));
}
void rwkv_max_impl(const int n, float* dest, const float* a, const float* b) {
    for (int i = 0; i < n; ++i) dest[i] = b[i] > a[i] ? b[i] : a[i];
}

ggml_tensor* rwkv_exp(ggml_context* ctx, ggml_tensor* x) { return ggml_map_unary_f32(ctx, x, rwkv_exp_impl); }
ggml_tensor* rwkv_1_minus_x(ggml_context* ctx, ggml_tensor* x) {
    return ggml_map_unary_f32(ctx, x, rwkv_1_minus_x_impl);
}
ggml_tensor* rwkv_sigmoid(ggml_context* ctx, ggml_tensor* x) { return ggml_map_unary_f32(ctx, x, rwkv_sigmoid_impl); }
ggml_tensor* rwkv_max(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b) {
    return ggml_map_binary_f32(ctx, a, b, rwkv_max_impl);
}

// ggml_norm makes a new tensor, so the two in-place steps leave the caller's x unchanged. For
// several rows the callers repeat weight and bias to the shape of x first.
ggml_tensor* rwkv_layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias) {
    x = ggml_norm(ctx, x, 1e-5f);
    x = ggml_mul_inplace(ctx, x, weight);
    return ggml_add_inplace(ctx, x, bias);
}

// Byte offset of row t of an [n_embed, L] F32 tensor.
size_t row_offset(const ggml_tensor* x, int64_t t) { return (size_t)(t * x->ne[0]) * sizeof(float); }

// ---------------------------------------------------------------------------
// Blocks

// Token shift: x normalised, x_prev the normalised input of the token before
// each row (the carried one for row 0), carry the last row.
void rwkv_carry_x(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* bias, ggml_tensor*& x, ggml_tensor*& x_prev,
                  ggml_tensor*& carry) {
    const int64_t n_embed = x->ne[0];
    const int64_t L       = x->ne[1];
    // With one row the shift is an exchange of handles: the old carry becomes x_prev and the
    // normalised x becomes the new carry, with no copy and no extra tensor.
    if (L == 1) {
        x      = rwkv_layer_norm(ctx, x, weight, bias);
        x_prev = carry;
        carry  = x;
        return;
    }
    ggml_tensor* bias_rows   = ggml_repeat(ctx, bias, x);
    ggml_tensor* weight_rows = ggml_repeat(ctx, weight, x);
    x      = rwkv_layer_norm(ctx, x, weight_rows, bias_rows);
    // Starts without defined contents; the two sets below fill every row. With L = 3 the rows
    // become carry, x row 0 and x row 1.
    x_prev = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_embed, L);
    x_prev = ggml_set_1d_inplace(ctx, x_prev, carry, 0);
    // With n_embed = 4 and L = 3 this writes the first 8 floats of x at byte 16. The last row of x
    // is left out, as it has no successor here.
    x_prev = ggml_set_1d_inplace(ctx, x_prev, ggml_view_1d(ctx, x, n_embed * (L - 1), 0), row_offset(x, 1));
    // A view, not a copy: the normalised x must keep its values until the state copy at the end of
    // the layer has run.
    carry  = ggml_view_1d(ctx, x, n_embed, row_offset(x, L - 1));
}

// x mixed with x_prev by mix: x * mix + x_prev * (1 - mix).
ggml_tensor* rwkv_mix(ggml_context* ctx, ggml_tensor* x, ggml_tensor* x_prev, ggml_tensor* mix) {
    // The mix weights are a single row, so x and x_prev come first in the products and ggml_mul
    // spreads the weights over their rows. For x = 4, x_prev = 2 and mix = 0.25 the result is 4 *
    // 0.25 + 2 * 0.75 = 2.5.
    ggml_tensor* one_minus = rwkv_1_minus_x(ctx, mix);
    ggml_tensor* prev      = ggml_mul(ctx, x_prev, one_minus);
    ggml_tensor* cur       = ggml_mul(ctx, x, mix);
    return ggml_add_inplace(ctx, cur, prev);
}

// Three separate mixes of the same two inputs feed the three matrices. Only r goes through the
// sigmoid, which makes it a gate between 0 and 1; k and v stay raw, since k is used as an exponent
// later.
void rwkv_att_rkv(ggml_context* ctx, const rwkv_layer& layer, ggml_tensor* x, ggml_tensor* x_prev, ggml_tensor*& r,
                  ggml_tensor*& k, ggml_tensor*& v) {
    ggml_tensor* xk = rwkv_mix(ctx, x, x_prev, layer.att_time_mix_k);
    ggml_tensor* xv = rwkv_mix(ctx, x, x_prev, layer.att_time_mix_v);
    ggml_tensor* xr = rwkv_mix(ctx, x, x_prev, layer.att_time_mix_r);
    r = rwkv_sigmoid(ctx, ggml_mul_mat(ctx, layer.att_receptance, xr));
    k = ggml_mul_mat(ctx, layer.att_key, xk);
    v = ggml_mul_mat(ctx, layer.att_value, xv);
}

// The weighted key-value recurrence of one token; aa, bb and pp are the
// layer's state, pp the running maximum exponent that keeps aa and bb in
// range.
ggml_tensor* rwkv_att_wkv(ggml_context* ctx, ggml_tensor* time_first, ggml_tensor* time_decay, ggml_tensor* k,
                          ggml_tensor* v, ggml_tensor*& aa, ggml_tensor*& bb, ggml_tensor*& pp) {
    // The output part: time_first raises or lowers the weight of the current token here, but does
    // not enter the state update below.
    ggml_tensor* ww = ggml_add(ctx, time_first, k);
    ggml_tensor* qq = rwkv_max(ctx, pp, ww);
    // Subtracting the maximum makes one exponent 0 and the other at most 0, so both factors stay
    // within 0 and 1. For pp = 2 and ww = 5, e1 is about 0.05 and e2 is 1; with aa = bb = 1 and v
    // = 3 the result is about 3.05 / 1.05 = 2.9.
    ggml_tensor* e1 = rwkv_exp(ctx, ggml_sub(ctx, pp, qq));
    ggml_tensor* e2 = rwkv_exp(ctx, ggml_sub(ctx, ww, qq));

    // Takes the old aa and bb, so a and b must be built before the state handles are replaced
    // further down.
    ggml_tensor* a = ggml_add_inplace(ctx, ggml_mul(ctx, e1, aa), ggml_mul(ctx, e2, v));
    ggml_tensor* b = ggml_add_inplace(ctx, ggml_mul(ctx, e1, bb), e2);

    // The state part: the old sums decay by time_decay in the exponent, then the current token
    // joins with its plain k. The new maximum becomes pp, the scale that the new aa and bb are
    // relative to.
    ww = ggml_add(ctx, pp, time_decay);
    qq = rwkv_max(ctx, ww, k);
    e1 = rwkv_exp(ctx, ggml_sub(ctx, ww, qq));
    e2 = rwkv_exp(ctx, ggml_sub(ctx, k, qq));

    aa = ggml_add_inplace(ctx, ggml_mul(ctx, e1, aa), ggml_mul(ctx, e2, v));
    bb = ggml_add_inplace(ctx, ggml_mul(ctx, e1, bb), e2);
    pp = qq;
    // The shared scale cancels in the quotient. With aa and bb at zero it is e2 * v / e2, so the
    // first token yields its own v.
    return ggml_div(ctx, a, b);
}

ggml_tensor* rwkv_att(ggml_context* ctx, ggml_tensor* x, const rwkv_layer& layer, rwkv_layer_state& state) {
    ggml_tensor* x_prev = nullptr;
    // Replaces only the local x with the normalised one; the caller keeps the original for its
    // residual add. The recurrence below handles a single token, so x must have one row.
    rwkv_carry_x(ctx, layer.ln1_weight, layer.ln1_bias, x, x_prev, state.att_xx);
    ggml_tensor *r = nullptr, *k = nullptr, *v = nullptr;
    rwkv_att_rkv(ctx, layer, x, x_prev, r, k, v);
    ggml_tensor* wkv =
        rwkv_att_wkv(ctx, layer.att_time_first, layer.att_time_decay, k, v, state.att_aa, state.att_bb, state.att_pp);
    return ggml_mul_mat(ctx, layer.att_output, ggml_mul(ctx, r, wkv));
}

// Works for one row or many without change, because the carried row is the only thing taken from
// an earlier token.
ggml_tensor* rwkv_ffn(ggml_context* ctx, ggml_tensor* x, const rwkv_layer& layer, rwkv_layer_state& state) {
    ggml_tensor* x_prev = nullptr;
    rwkv_carry_x(ctx, layer.ln2_weight, layer.ln2_bias, x, x_prev, state.ffn_xx);
    ggml_tensor* xk = rwkv_mix(ctx, x, x_prev, layer.ffn_time_mix_k);
    ggml_tensor* xr = rwkv_mix(ctx, x, x_prev, layer.ffn_time_mix_r);
    ggml_tensor* r  = rwkv_sigmoid(ctx, ggml_mul_mat(ctx, layer.ffn_receptance, xr));
    // Squared ReLU: -3 becomes 0 and 3 becomes 9. Both steps may overwrite, since the matrix
    // product is a new tensor nobody else reads.
    ggml_tensor* k  = ggml_sqr_inplace(ctx, ggml_relu_inplace(ctx, ggml_mul_mat(ctx, layer.ffn_key, xk)));
    return ggml_mul_inplace(ctx, r, ggml_mul_mat(ctx, layer.ffn_value, k));
}

// The five state parts into the layer's output views.
void rwkv_copy_state(ggml_context* ctx, ggml_cgraph* cgraph, const rwkv_layer_state& state,
                     const rwkv_layer_state& output) {
    // Expanding a copy also appends whatever it depends on and is not yet in the graph. ffn_xx is
    // the normalised input of channel mixing, so this first copy brings in the layer's attention
    // and its residual add.
    ggml_build_forward_expand(cgraph, ggml_cpy(ctx, state.ffn_xx, output.ffn_xx));
    ggml_build_forward_expand(cgraph, ggml_cpy(ctx, state.att_xx, output.att_xx));
    ggml_build_forward_expand(cgraph, ggml_cpy(ctx, state.att_aa, output.att_aa));
    ggml_build_forward_expand(cgraph, ggml_cpy(ctx, state.att_bb, output.att_bb));
    ggml_build_forward_expand(cgraph, ggml_cpy(ctx, state.att_pp, output.att_pp));
}

void record_counts(const ggml_cgraph* cgraph, uint64_t& nodes, uint64_t& leafs) {
    nodes = (uint64_t)cgraph->n_nodes;
    leafs = (uint64_t)cgraph->n_leafs;
}

} // namespace

// ---------------------------------------------------------------------------
// Graphs. Every state output goes into the graph before the logits head, so
// cutting the graph at the pre-logits counts updates the state only (and
// skips the last layer's channel-mixing products, which only the logits
// need).

bool rwkv_build_serial_graph(ggml_context* ctx, const rwkv_model& model, ggml_tensor* tokens,
                             const rwkv_layer_state* inputs, const rwkv_layer_state* outputs, ggml_tensor* logits,
                             ggml_cgraph* cgraph, uint64_t& pre_logits_nodes, uint64_t& pre_logits_leafs,
                             uint64_t& post_logits_nodes, uint64_t& post_logits_leafs) {
    ggml_tensor* x = ggml_get_rows(ctx, model.emb, tokens);
    x              = rwkv_layer_norm(ctx, x, model.ln0_weight, model.ln0_bias);

    for (uint32_t i = 0; i < model.header.n_layer; ++i) {
        const rwkv_layer& layer = model.layers[i];
        // A copy of the handles: the blocks replace them in state, while the caller's inputs stay
        // as they were.
        rwkv_layer_state  state = inputs[i];
        // The in-place add depends on the attention result, so x is overwritten only after the
        // attention has read it.
        x = ggml_add_inplace(ctx, x, rwkv_att(ctx, x, layer, state));
        x = ggml_add_inplace(ctx, x, rwkv_ffn(ctx, x, layer, state));
        rwkv_copy_state(ctx, cgraph, state, outputs[i]);
    }
    // Has to stand between the last state copy and the first expansion of the head, or the shorter
    // graph would miss state or include head work.
    record_counts(cgraph, pre_logits_nodes, pre_logits_leafs);

    x = rwkv_layer_norm(ctx, x, model.ln_out_weight, model.ln_out_bias);
    ggml_build_forward_expand(cgraph, ggml_cpy(ctx, ggml_mul_mat(ctx, model.head, x), logits));
    record_counts(cgraph, post_logits_nodes, post_logits_leafs);
    return true;
}

bool rwkv_build_sequence_graph(ggml_context* ctx, const rwkv_model& model, ggml_tensor* tokens,
                               const rwkv_layer_state* inputs, const rwkv_layer_state* outputs, ggml_tensor* logits,
                               ggml_cgraph* cgraph, uint64_t& pre_logits_nodes, uint64_t& pre_logits_leafs,
                               uint64_t& post_logits_nodes, uint64_t& post_logits_leafs) {
    const int64_t L       = tokens->ne[0];
    const int64_t n_embed = model.header.n_embed;

    ggml_tensor* x = ggml_get_rows(ctx, model.emb, tokens);
    x = rwkv_layer_norm(ctx, x, ggml_repeat(ctx, model.ln0_weight, x), ggml_repeat(ctx, model.ln0_bias, x));

    for (uint32_t i = 0; i < model.header.n_layer; ++i) {
        const rwkv_layer& layer = model.layers[i];
        rwkv_layer_state  state = inputs[i];

        // rwkv_carry_x replaces the handle it gets, so x0 takes the normalised rows and x stays
        // available for the residual add.
        ggml_tensor* x0     = x;
        ggml_tensor* x_prev = nullptr;
        rwkv_carry_x(ctx, layer.ln1_weight, layer.ln1_bias, x0, x_prev, state.att_xx);
        ggml_tensor *r = nullptr, *k = nullptr, *v = nullptr;
        rwkv_att_rkv(ctx, layer, x0, x_prev, r, k, v);
        // r reads x_prev, which the wkv rows overwrite below
        ggml_build_forward_expand(cgraph, r);

        // one token after the other: each wkv starts from the state the
        // token before left; x_prev ends up holding the wkv rows
        for (int64_t t = 0; t < L; ++t) {
            ggml_tensor* kt  = ggml_view_1d(ctx, k, n_embed, row_offset(k, t));
            ggml_tensor* vt  = ggml_view_1d(ctx, v, n_embed, row_offset(v, t));
            ggml_tensor* xt  = ggml_view_1d(ctx, x_prev, n_embed, row_offset(x_prev, t));
            // The state handles replaced here are the next iteration's inputs, which chains the
            // tokens in order.
            ggml_tensor* wkv = rwkv_att_wkv(ctx, layer.att_time_first, layer.att_time_decay, kt, vt, state.att_aa,
                                            state.att_bb, state.att_pp);
            // Expanded at once because nothing else ties this copy to its reader: the product
            // after the loop refers to x_prev itself, and sees the wkv rows only because the
            // copies are already in the graph.
            ggml_build_forward_expand(cgraph, ggml_cpy(ctx, wkv, xt));
        }

        x = ggml_add_inplace(ctx, x, ggml_mul_mat(ctx, layer.att_output, ggml_mul(ctx, r, x_prev)));
        x = ggml_add_inplace(ctx, x, rwkv_ffn(ctx, x, layer, state));
        rwkv_copy_state(ctx, cgraph, state, outputs[i]);
    }
    record_counts(cgraph, pre_logits_nodes, pre_logits_leafs);

    // Only the last token gets logits. L must be at least 1, or the offset would be negative; for
    // n_embed = 4 and L = 3 it is 32 bytes.
    x = ggml_view_1d(ctx, x, n_embed, row_offset(x, L - 1));
    x = rwkv_layer_norm(ctx, x, model.ln_out_weight, model.ln_out_bias);
    ggml_build_forward_expand(cgraph, ggml_cpy(ctx, ggml_mul_mat(ctx, model.head, x), logits));
    record_counts(cgraph, post_logits_nodes, post_logits_leafs);
    return true;
}

// ---------------------------------------------------------------------------
// The twins: the builders' steps over shapes, counted by kind.

namespace {

// The tensor struct alone; rwkv_create_ggml_context adds GGML_OBJECT_SIZE for each counted object.
constexpr uint64_t T = sizeof(ggml_tensor);

// Each method stands for one kind of builder step: it adds the cost to c and returns the shape of
// the result. Callers drop the shape when only the cost matters.
struct future_steps {
    rwkv_future_ctx& c;

    // a new tensor: a repeat, a copy of a shape, a product, sum, difference
    // or quotient
    rwkv_future_tensor fresh(const rwkv_future_tensor& shape) {
        return c.alloc(GGML_TYPE_F32, shape.width, shape.height);
    }
    // in place, or a copy into an existing tensor
    rwkv_future_tensor in_place(const rwkv_future_tensor& a) {
        c.objects_count += 1;
        c.memory_size += T;
        return a;
    }
    // A view shares its source's data, so only arena bytes are charged: two tensor structs and 16
    // bytes.
    rwkv_future_tensor view(uint64_t width) {
        c.objects_count += 2;
        c.memory_size += 2 * T + 16;
        return c.declare(GGML_TYPE_F32, width, 1);
    }
    rwkv_future_tensor set(const rwkv_future_tensor& a) {
        c.objects_count += 2;
        c.memory_size += 2 * T + 32;
        return a;
    }
    rwkv_future_tensor mapped(const rwkv_future_tensor& a) {
        c.objects_count += 2;
        c.memory_size += 2 * T + 16;
        // Rounded up to 16 bytes like the other data: a row of 5 floats takes 20 bytes and counts
        // as 32.
        c.scratch_size += (rwkv_future_tensor::size(GGML_TYPE_F32, a.width, a.height) + 15) / 16 * 16;
        return c.declare(GGML_TYPE_F32, a.width, a.height);
    }
    // The result is as wide as a is high and as high as b: a of 4 x 10 and b of 4 x 3 give 10 x 3.
    rwkv_future_tensor mul_mat(const rwkv_future_tensor& a, const rwkv_future_tensor& b) {
        return c.alloc(GGML_TYPE_F32, a.height, b.height);
    }
    rwkv_future_tensor get_rows(const rwkv_future_tensor& emb, const rwkv_future_tensor& tokens) {
        return c.alloc(GGML_TYPE_F32, emb.width, tokens.width);
    }
    // Three objects, the norm, the product and the sum, but one block of data, since the last two
    // work in place.
    rwkv_future_tensor layer_norm(const rwkv_future_tensor& x) {
        c.objects_count += 3;
        c.memory_size += 3 * T;
        c.scratch_size += (rwkv_future_tensor::size(GGML_TYPE_F32, x.width, x.height) + 15) / 16 * 16;
        return x;
    }
    void graph_work(ggml_type type, uint64_t width, uint32_t n_threads, uint64_t height) {
        const ggml_type row = type == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
        // Zero threads count as one. Each thread gets its own rows plus 64 bytes between
        // neighbours: an F16 row of 4096 for 4 threads is 4 * 8192 + 64 * 3 = 32960 bytes.
        const uint64_t  n   = n_threads ? n_threads : 1;
        c.alloc(GGML_TYPE_I8, n * rwkv_future_tensor::size(row, width, height) + 64 * (n - 1), 1);
    }

    void carry_x(rwkv_future_tensor& x, rwkv_future_tensor& x_prev, rwkv_future_tensor& carry) {
        if (x.height == 1) {
            x      = layer_norm(x);
            x_prev = carry;
            carry  = x;
            return;
        }
        fresh(x);
        fresh(x);
        x      = layer_norm(x);
        x_prev = fresh(x);
        set(x_prev);
        set(x_prev);
        // The two views are the L - 1 rows that move down and the last row, which becomes the
        // carry.
        view(x.width * (x.height - 1));
        carry = view(x.width);
    }

    rwkv_future_tensor mix(const rwkv_future_tensor& x, const rwkv_future_tensor& x_prev,
                           const rwkv_future_tensor& m) {
        mapped(m);
        fresh(x_prev);
        const rwkv_future_tensor cur = fresh(x);
        return in_place(cur);
    }

    void att_rkv(const rwkv_layer& layer, const rwkv_future_tensor& x, const rwkv_future_tensor& x_prev,
                 rwkv_future_tensor& r, rwkv_future_tensor& k, rwkv_future_tensor& v) {
        const rwkv_future_tensor xk = mix(x, x_prev, rwkv_future_tensor(layer.att_time_mix_k));
        const rwkv_future_tensor xv = mix(x, x_prev, rwkv_future_tensor(layer.att_time_mix_v));
        const rwkv_future_tensor xr = mix(x, x_prev, rwkv_future_tensor(layer.att_time_mix_r));
        r = mapped(mul_mat(rwkv_future_tensor(layer.att_receptance), xr));
        k = mul_mat(rwkv_future_tensor(layer.att_key), xk);
        v = mul_mat(rwkv_future_tensor(layer.att_value), xv);
    }

    // There is no time_decay parameter because only new tensors cost anything; the sum of pp and
    // time_decay is the second ww. One call counts 29 objects.
    rwkv_future_tensor att_wkv(const rwkv_future_tensor& time_first, const rwkv_future_tensor& k,
                               const rwkv_future_tensor& v, rwkv_future_tensor& aa, rwkv_future_tensor& bb,
                               rwkv_future_tensor& pp) {
        rwkv_future_tensor ww = fresh(time_first);
        rwkv_future_tensor qq = mapped(pp);
        rwkv_future_tensor e1 = mapped(fresh(pp));
        rwkv_future_tensor e2 = mapped(fresh(ww));

        const rwkv_future_tensor a = in_place(fresh(e1));
        fresh(e2);
        const rwkv_future_tensor b = in_place(fresh(e1));

        ww = fresh(pp);
        qq = mapped(ww);
        e1 = mapped(fresh(ww));
        e2 = mapped(fresh(k));

        aa = in_place(fresh(e1));
        fresh(e2);
        bb = in_place(fresh(e1));
        pp = qq;
        (void)v;
        (void)b;
        return fresh(a);
    }

    rwkv_future_tensor att(rwkv_future_tensor x, const rwkv_layer& layer, rwkv_future_tensor (&state)[5]) {
        rwkv_future_tensor x_prev;
        carry_x(x, x_prev, state[1]);
        rwkv_future_tensor r, k, v;
        att_rkv(layer, x, x_prev, r, k, v);
        const rwkv_future_tensor wkv = att_wkv(rwkv_future_tensor(layer.att_time_first), k, v, state[2], state[3], state[4]);
        (void)wkv;
        return mul_mat(rwkv_future_tensor(layer.att_output), fresh(r));
    }

    rwkv_future_tensor ffn(rwkv_future_tensor x, const rwkv_layer& layer, rwkv_future_tensor (&state)[5]) {
        rwkv_future_tensor x_prev;
        carry_x(x, x_prev, state[0]);
        const rwkv_future_tensor xk = mix(x, x_prev, rwkv_future_tensor(layer.ffn_time_mix_k));
        const rwkv_future_tensor xr = mix(x, x_prev, rwkv_future_tensor(layer.ffn_time_mix_r));
        const rwkv_future_tensor r  = mapped(mul_mat(rwkv_future_tensor(layer.ffn_receptance), xr));
        rwkv_future_tensor       k  = mul_mat(rwkv_future_tensor(layer.ffn_key), xk);
        // The two in-place steps are the ReLU and the square.
        in_place(k);
        in_place(k);
        mul_mat(rwkv_future_tensor(layer.ffn_value), k);
        return in_place(r);
    }
};

// The parts are indexed in the order rwkv_copy_state uses: 0 ffn_xx, 1 att_xx, 2 att_aa, 3 att_bb,
// 4 att_pp.
void fresh_state(rwkv_future_ctx& c, uint64_t n_embed, rwkv_future_tensor (&state)[5]) {
    for (rwkv_future_tensor& part : state) part = c.declare(GGML_TYPE_F32, n_embed, 1);
}

} // namespace

void rwkv_future_serial_graph(rwkv_future_ctx& ctx, const rwkv_future_tensor& tokens, uint32_t n_threads,
                              const rwkv_model& model, const rwkv_layer& layer, uint32_t n_layer) {
    future_steps s{ctx};
    rwkv_future_tensor x = s.get_rows(rwkv_future_tensor(model.emb), tokens);
    x = s.layer_norm(x);
    for (uint32_t i = 0; i < n_layer; ++i) {
        rwkv_future_tensor state[5];
        fresh_state(ctx, model.header.n_embed, state);
        s.att(x, layer, state);
        s.in_place(x);
        s.ffn(x, layer, state);
        // One residual add and the five state copies.
        for (int step = 0; step < 6; ++step) s.in_place(x);
    }
    x = s.layer_norm(x);
    s.graph_work(layer.ffn_key->type, (uint64_t)layer.ffn_key->ne[1], n_threads, 1);
    s.in_place(s.mul_mat(rwkv_future_tensor(model.head), x));
}

void rwkv_future_sequence_graph(rwkv_future_ctx& ctx, const rwkv_future_tensor& tokens, uint32_t n_threads,
                                const rwkv_model& model, const rwkv_layer& layer, uint32_t n_layer) {
    future_steps s{ctx};
    const uint64_t L = tokens.width;
    rwkv_future_tensor x = s.get_rows(rwkv_future_tensor(model.emb), tokens);
    s.fresh(x);
    s.fresh(x);
    x = s.layer_norm(x);
    for (uint32_t i = 0; i < n_layer; ++i) {
        rwkv_future_tensor state[5];
        fresh_state(ctx, model.header.n_embed, state);
        rwkv_future_tensor x0 = x, x_prev, r, k, v;
        s.carry_x(x0, x_prev, state[1]);
        s.att_rkv(layer, x0, x_prev, r, k, v);
        // The share that grows with the sequence: 36 objects a token, made of 6 for three views,
        // 29 for att_wkv and 1 for the copy into x_prev.
        for (uint64_t t = 0; t < L; ++t) {
            const rwkv_future_tensor kt = s.view(k.width);
            const rwkv_future_tensor vt = s.view(v.width);
            s.view(x_prev.width);
            s.att_wkv(rwkv_future_tensor(layer.att_time_first), kt, vt, state[2], state[3], state[4]);
            s.in_place(x_prev);
        }
        s.mul_mat(rwkv_future_tensor(layer.att_output), s.fresh(r));
        s.in_place(x);
        s.ffn(x, layer, state);
        for (int step = 0; step < 6; ++step) s.in_place(x);
    }
    rwkv_future_tensor row = s.view(x.width);
    row = s.layer_norm(row);
    // Sized for L rows, as the sequence graph multiplies all tokens at once.
    s.graph_work(layer.ffn_key->type, (uint64_t)layer.ffn_key->ne[1], n_threads, L);
    s.in_place(s.mul_mat(rwkv_future_tensor(model.head), row));
}

// Counted from the builders above: every layer adds the same nodes and
// leaves, and a sequence every token's wkv row; the single-row token shift
// of one token is shorter. Saturates rather than wrapping.
void rwkv_graph_counts(uint32_t n_layer, uint64_t sequence_len, bool sequence, uint64_t& nodes, uint64_t& leafs) {
    using wide           = unsigned __int128;
    // A serial layer has 69 nodes from the builder and 10 for the five state parts in and out; 9
    // more lie outside the layers. In a sequence each token adds 27: three views, 23 nodes of
    // rwkv_att_wkv and one copy. For one token 68 + 27 shrinks by 12 to 83, as each of the two
    // token shifts saves 6. Example: 24 layers and 64 tokens give 12 + 1632 + 41472 = 43116.
    const wide l         = n_layer;
    const wide n         = !sequence          ? 9 + 79 * l
                           : sequence_len < 2 ? 12 + 83 * l
                                              : 12 + 68 * l + 27 * l * (wide)sequence_len;
    // The 18 leaves a layer are its weights, 11 for attention and 7 for channel mixing. Longer
    // sequences add the two x_prev tensors made by rwkv_carry_x.
    const wide f         = !sequence || sequence_len < 2 ? 10 + 18 * l : 10 + 20 * l;
    nodes                = n > UINT64_MAX ? UINT64_MAX : (uint64_t)n;
    leafs                = f > UINT64_MAX ? UINT64_MAX : (uint64_t)f;
}
