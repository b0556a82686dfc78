// Constructors of the neural-network operations: matrix products, causal
// masks and soft-max, rotary embeddings (with the YaRN correction dimensions)
// and ALiBi, two-stage convolutions, pooling, upscaling, fused attention.
#include "ggml-impl.h"

#include <math.h>

// ---------------------------------------------------------------------------
// Matrix products

struct ggml_tensor* ggml_mul_mat(struct ggml_context* ctx, struct ggml_tensor* a,
                                 struct ggml_tensor* b) {
    ggml_require_tensors(a, b);
    GGML_ASSERT(ggml_can_mul_mat(a, b));
    // The shape test cannot stand in for this one: a transposed view can have fitting extents
    // while its strides are swapped.
    GGML_ASSERT(!ggml_is_transposed(a));
    const bool is_node = ggml_any_grad(a, b);
    // The shared first extent is summed away: a {4,3,1,1} and b {4,5,1,1} give {3,5,1,1}. The
    // outer two extents come from b.
    const int64_t ne[GGML_MAX_DIMS] = {a->ne[1], b->ne[1], b->ne[2], b->ne[3]};
    // The larger count keeps the batch axes: a 2-D a with a 3-D b gives a 3-D result.
    const int n_dims = a->n_dims > b->n_dims ? a->n_dims : b->n_dims;
    struct ggml_tensor* result = ggml_made(ggml_new_tensor(ctx, GGML_TYPE_F32, n_dims, ne));
    return ggml_finish_node(ctx, result, GGML_OP_MUL_MAT, is_node, a, b);
}

struct ggml_tensor* ggml_out_prod(struct ggml_context* ctx, struct ggml_tensor* a,
                                  struct ggml_tensor* b) {
    ggml_require_tensors(a, b);
    GGML_ASSERT(ggml_can_out_prod(a, b));
    GGML_ASSERT(!ggml_is_transposed(a));
    const bool is_node = ggml_any_grad(a, b);
    // Here the second extent is the one summed away, so both first extents survive: a {4,3,1,1}
    // and b {5,3,1,1} give {4,5,1,1}.
    const int64_t ne[GGML_MAX_DIMS] = {a->ne[0], b->ne[0], b->ne[2], b->ne[3]};
    const int n_dims = a->n_dims > b->n_dims ? a->n_dims : b->n_dims;
    struct ggml_tensor* result = ggml_made(ggml_new_tensor(ctx, GGML_TYPE_F32, n_dims, ne));
    return ggml_finish_node(ctx, result, GGML_OP_OUT_PROD, is_node, a, b);
}

// ---------------------------------------------------------------------------
// Masks and soft-max: both forms track gradients.

static struct ggml_tensor* ggml_diag_mask_impl(struct ggml_context* ctx, struct ggml_tensor* a,
                                               int n_past, enum ggml_op op, bool inplace) {
    // The four public mask functions end here and differ just in op and inplace. The fill value is
    // not stored; the operation code alone tells infinity from zero.
    ggml_require_tensors(a);
    const bool is_node = ggml_any_grad(a);
    struct ggml_tensor* result = ggml_dup_or_view(ctx, a, inplace);
    // n_past travels in parameter word 0 because the mask is applied when the graph is computed,
    // not while it is built.
    ggml_set_op_params_i32(result, 0, n_past);
    return ggml_finish_node(ctx, result, op, is_node, a);
}

struct ggml_tensor* ggml_diag_mask_inf(struct ggml_context* ctx, struct ggml_tensor* a,
                                       int n_past) {
    return ggml_diag_mask_impl(ctx, a, n_past, GGML_OP_DIAG_MASK_INF, false);
}

struct ggml_tensor* ggml_diag_mask_inf_inplace(struct ggml_context* ctx, struct ggml_tensor* a,
                                               int n_past) {
    // The result is a view of a, so computing the node overwrites a's values; use the other form
    // if they are still needed.
    return ggml_diag_mask_impl(ctx, a, n_past, GGML_OP_DIAG_MASK_INF, true);
}

struct ggml_tensor* ggml_diag_mask_zero(struct ggml_context* ctx, struct ggml_tensor* a,
                                        int n_past) {
    return ggml_diag_mask_impl(ctx, a, n_past, GGML_OP_DIAG_MASK_ZERO, false);
}

struct ggml_tensor* ggml_diag_mask_zero_inplace(struct ggml_context* ctx, struct ggml_tensor* a,
                                                int n_past) {
    return ggml_diag_mask_impl(ctx, a, n_past, GGML_OP_DIAG_MASK_ZERO, true);
}

static struct ggml_tensor* ggml_soft_max_impl(struct ggml_context* ctx, struct ggml_tensor* a,
                                              bool inplace) {
    ggml_require_tensors(a);
    const bool is_node = ggml_any_grad(a);
    // Shape and type follow a in both forms, and the operation needs no parameter words.
    struct ggml_tensor* result = ggml_dup_or_view(ctx, a, inplace);
    return ggml_finish_node(ctx, result, GGML_OP_SOFT_MAX, is_node, a);
}

struct ggml_tensor* ggml_soft_max(struct ggml_context* ctx, struct ggml_tensor* a) {
    return ggml_soft_max_impl(ctx, a, false);
}

struct ggml_tensor* ggml_soft_max_inplace(struct ggml_context* ctx, struct ggml_tensor* a) {
    return ggml_soft_max_impl(ctx, a, true);
}

static struct ggml_tensor* ggml_soft_max_back_impl(struct ggml_context* ctx,
                                                   struct ggml_tensor* a, struct ggml_tensor* b,
                                                   bool inplace) {
    ggml_require_tensors(a, b);
    // A gradient on either input makes this a node, unlike the rope functions, which ask a alone
    // or nothing.
    const bool is_node = ggml_any_grad(a, b);
    struct ggml_tensor* result = ggml_dup_or_view(ctx, a, inplace);
    return ggml_finish_node(ctx, result, GGML_OP_SOFT_MAX_BACK, is_node, a, b);
}

struct ggml_tensor* ggml_soft_max_back(struct ggml_context* ctx, struct ggml_tensor* a,
                                       struct ggml_tensor* b) {
    return ggml_soft_max_back_impl(ctx, a, b, false);
}

struct ggml_tensor* ggml_soft_max_back_inplace(struct ggml_context* ctx, struct ggml_tensor* a,
                                               struct ggml_tensor* b) {
    return ggml_soft_max_back_impl(ctx, a, b, true);
}

// ---------------------------------------------------------------------------
// Rotary embeddings

// b holds one I32 position per plane (token) of a.
static void ggml_rope_check(const struct ggml_tensor* a, const struct ggml_tensor* b) {
    // Comes first because it makes ne[0] the full number of positions, which the last check relies
    // on.
    GGML_ASSERT(ggml_is_vector(b));
    GGML_ASSERT(b->type == GGML_TYPE_I32);
    // For a of {64,8,10,1} b must hold exactly 10 positions; the 8 rows within one plane share a
    // position.
    GGML_ASSERT(a->ne[2] == b->ne[0]);
}

// The frequency settings of a ROPE node (words 4 to 12).
struct ggml_rope_freq {
    // The field order matters: the custom constructors fill this struct by position, and swapping
    // two floats would still compile.
    int   n_orig_ctx;
    float freq_base;
    float freq_scale;
    float ext_factor;
    float attn_factor;
    float beta_fast;
    float beta_slow;
    // Stays 0 except through ggml_rope_xpos_inplace, the one constructor here that sets it.
    float xpos_base;
    bool  xpos_down;
};

// Plain rotation: base 10000, no scaling, no YaRN ramp, no xPos.
static const struct ggml_rope_freq ggml_rope_freq_default = {0,   10000.0f, 1.0f, 0.0f, 1.0f,
                                                             0.0f, 0.0f,    0.0f, false};

static struct ggml_tensor* ggml_rope_impl(struct ggml_context* ctx, struct ggml_tensor* a,
                                          struct ggml_tensor* b, int n_dims, int mode, int n_ctx,
                                          const struct ggml_rope_freq& f, bool inplace) {
    ggml_require_tensors(a, b);
    ggml_rope_check(a, b);
    // b is left out on purpose: integer positions carry no gradient.
    const bool is_node = ggml_any_grad(a);
    struct ggml_tensor* result = ggml_dup_or_view(ctx, a, inplace);

    // Five 4-byte words fill slots 0 to 4 in one copy, with slot 0 fixed at 0. The slot numbers
    // are a contract with the code that computes the node, so a setting may move only if its
    // reader moves too.
    const int32_t words[] = {0, n_dims, mode, n_ctx, f.n_orig_ctx};
    ggml_set_op_params(result, words, sizeof(words));
    // Words 5 to 11 keep the bits of a float and must be read back as float: 10000.0f read as an
    // integer would be 1176256512.
    ggml_set_op_params_f32(result, 5, f.freq_base);
    ggml_set_op_params_f32(result, 6, f.freq_scale);
    ggml_set_op_params_f32(result, 7, f.ext_factor);
    ggml_set_op_params_f32(result, 8, f.attn_factor);
    ggml_set_op_params_f32(result, 9, f.beta_fast);
    ggml_set_op_params_f32(result, 10, f.beta_slow);
    ggml_set_op_params_f32(result, 11, f.xpos_base);
    ggml_set_op_params_i32(result, 12, f.xpos_down ? 1 : 0); // the bool in the lowest byte

    return ggml_finish_node(ctx, result, GGML_OP_ROPE, is_node, a, b);
}

struct ggml_tensor* ggml_rope(struct ggml_context* ctx, struct ggml_tensor* a,
                              struct ggml_tensor* b, int n_dims, int mode, int n_ctx) {
    return ggml_rope_impl(ctx, a, b, n_dims, mode, n_ctx, ggml_rope_freq_default, false);
}

struct ggml_tensor* ggml_rope_inplace(struct ggml_context* ctx, struct ggml_tensor* a,
                                      struct ggml_tensor* b, int n_dims, int mode, int n_ctx) {
    return ggml_rope_impl(ctx, a, b, n_dims, mode, n_ctx, ggml_rope_freq_default, true);
}

struct ggml_tensor* ggml_rope_custom(struct ggml_context* ctx, struct ggml_tensor* a,
                                     struct ggml_tensor* b, int n_dims, int mode, int n_ctx,
                                     int n_orig_ctx, float freq_base, float freq_scale,
                                     float ext_factor, float attn_factor, float beta_fast,
                                     float beta_slow) {
    // The last two values switch xPos off; the rest is passed on unchecked and in field order.
    const struct ggml_rope_freq f = {n_orig_ctx, freq_base, freq_scale, ext_factor, attn_factor,
                                     beta_fast,  beta_slow, 0.0f,       false};
    return ggml_rope_impl(ctx, a, b, n_dims, mode, n_ctx, f, false);
}

struct ggml_tensor* ggml_rope_custom_inplace(struct ggml_context* ctx, struct ggml_tensor* a,
                                             struct ggml_tensor* b, int n_dims, int mode,
                                             int n_ctx, int n_orig_ctx, float freq_base,
                                             float freq_scale, float ext_factor,
                                             float attn_factor, float beta_fast,
                                             float beta_slow) {
    const struct ggml_rope_freq f = {n_orig_ctx, freq_base, freq_scale, ext_factor, attn_factor,
                                     beta_fast,  beta_slow, 0.0f,       false};
    return ggml_rope_impl(ctx, a, b, n_dims, mode, n_ctx, f, true);
}

struct ggml_tensor* ggml_rope_xpos_inplace(struct ggml_context* ctx, struct ggml_tensor* a,
                                           struct ggml_tensor* b, int n_dims, float base,
                                           bool down) {
    // Works on a copy, so the shared defaults stay untouched, and replaces just the two xPos
    // settings. Mode and n_ctx are both passed as 0.
    struct ggml_rope_freq f = ggml_rope_freq_default;
    f.xpos_base = base;
    f.xpos_down = down;
    return ggml_rope_impl(ctx, a, b, n_dims, 0, 0, f, true);
}

// Used inside backward graphs only: never a gradient node.
struct ggml_tensor* ggml_rope_back(struct ggml_context* ctx, struct ggml_tensor* a,
                                   struct ggml_tensor* b, int n_dims, int mode, int n_ctx,
                                   float freq_base, float freq_scale, float xpos_base,
                                   bool xpos_down) {
    ggml_require_tensors(a, b);
    ggml_rope_check(a, b);
    // Tests one bit, not the whole value: modes 4 and 6 stop here, 0 and 2 go through.
    GGML_ASSERT((mode & 4) == 0 && "ggml_rope_back() for ChatGLM not implemented yet");
    // A fresh tensor, never a view, so the incoming a keeps its values.
    struct ggml_tensor* result = ggml_made(ggml_dup_tensor(ctx, a));

    // This layout is not the one of a ROPE node. There is no n_orig_ctx word, so freq_base sits in
    // word 4 instead of 5 and the xPos flag in 7 instead of 12; one parameter reader cannot serve
    // both operations.
    const int32_t words[] = {0, n_dims, mode, n_ctx};
    ggml_set_op_params(result, words, sizeof(words));
    ggml_set_op_params_f32(result, 4, freq_base);
    ggml_set_op_params_f32(result, 5, freq_scale);
    ggml_set_op_params_f32(result, 6, xpos_base);
    ggml_set_op_params_i32(result, 7, xpos_down ? 1 : 0);

    return ggml_finish_node(ctx, result, GGML_OP_ROPE_BACK, false, a, b);
}

// The dimension at which a rotation of wavelength n_orig_ctx / beta turns beta
// times over the training context:
// n_dims * ln(n_orig_ctx / (2 pi beta)) / (2 ln(freq_base)), in single precision.
void ggml_rope_yarn_corr_dims(int n_dims, int n_orig_ctx, float freq_base, float beta_fast,
                              float beta_slow, float dims[2]) {
    const float inv_two_pi = 0.15915494f; // bit pattern 0x3E22F983
    // The part shared by both bounds: a context of 4096 gives about 651.9. The context and both
    // betas must be positive for the logarithms below to be finite.
    const float x      = (float)n_orig_ctx * inv_two_pi;
    const float half   = (float)n_dims * 0.5f;
    // Divides both bounds, so freq_base must not be 1, whose logarithm is 0.
    const float l_base = logf(freq_base);

    // Rounding down here and up below widens the range to whole dimensions. With n_dims 128,
    // context 4096, base 10000, beta_fast 32 and beta_slow 1, the raw bounds 20.94 and 45.03
    // become 20 and 46.
    const float start = floorf(half * logf(x / beta_fast) / l_base);
    const float end   = ceilf(half * logf(x / beta_slow) / l_base);
    const float last  = (float)(n_dims - 1);

    // A short context can push the start below zero: 128 instead of 4096 in that example gives -4,
    // stored as 0. The end is capped at the last dimension, n_dims - 1.
    dims[0] = start > 0.0f ? start : 0.0f;
    dims[1] = last < end ? last : end;
}

// ---------------------------------------------------------------------------
// ALiBi

struct ggml_tensor* ggml_alibi(struct ggml_context* ctx, struct ggml_tensor* a, int n_past,
                               int n_head, float bias_max) {
    ggml_require_tensors(a);
    GGML_ASSERT(n_past >= 0);
    // Must run before the view is made; the node is then finished with a plain false because no
    // gradient can be wanted past this point.
    ggml_refuse_grad(a);
    // there is no out-of-place form: the biases are added to a
    struct ggml_tensor* result = ggml_made(ggml_view_tensor(ctx, a));
    // Two integers and then a float: word 2 has to be read back as float.
    ggml_set_op_params_i32(result, 0, n_past);
    ggml_set_op_params_i32(result, 1, n_head);
    ggml_set_op_params_f32(result, 2, bias_max);
    return ggml_finish_node(ctx, result, GGML_OP_ALIBI, false, a);
}

// ---------------------------------------------------------------------------
// Fused attention and feed-forward

struct ggml_tensor* ggml_flash_attn(struct ggml_context* ctx, struct ggml_tensor* q,
                                    struct ggml_tensor* k, struct ggml_tensor* v, bool masked) {
    ggml_require_tensors(q, k, v);
    // The keys come first: k and q must agree in their first extent, the embedding size.
    GGML_ASSERT(ggml_can_mul_mat(k, q));
    const bool is_node = ggml_any_grad(q, k, v);
    // One output row per query, so the result takes q's shape, however many keys there are.
    struct ggml_tensor* result = ggml_made(ggml_new_tensor(ctx, GGML_TYPE_F32, q->n_dims, q->ne));
    // Stored as a whole word holding 0 or 1, not as a one-byte bool.
    ggml_set_op_params_i32(result, 0, masked ? 1 : 0);
    return ggml_finish_node(ctx, result, GGML_OP_FLASH_ATTN, is_node, q, k, v);
}

struct ggml_tensor* ggml_flash_ff(struct ggml_context* ctx, struct ggml_tensor* a,
                                  struct ggml_tensor* b0, struct ggml_tensor* b1,
                                  struct ggml_tensor* c0, struct ggml_tensor* c1) {
    ggml_require_tensors(a, b0, b1, c0, c1);
    // Just b0 is matched against a here; the shapes of the other three tensors are not compared.
    GGML_ASSERT(ggml_can_mul_mat(b0, a));
    const bool is_node = ggml_any_grad(a, b0, b1, c0, c1);
    // Output and input have the same shape, so the result can be added back to a.
    struct ggml_tensor* result = ggml_made(ggml_new_tensor(ctx, GGML_TYPE_F32, a->n_dims, a->ne));
    return ggml_finish_node(ctx, result, GGML_OP_FLASH_FF, is_node, a, b0, b1, c0, c1);
}

// Rounds up to a multiple of 16 and leaves exact multiples alone: 0 stays 0, 1 and 16 give 16, 17
// gives 32.
static size_t ggml_pad16(size_t n) { return (n + 15) / 16 * 16; }

// q and d are {D, N, ne2, ne3}, k {D, M, kvne2, ne3}, v (transposed values)
// {M, D, kvne2, ne3}. Used inside backward graphs only: never a gradient node.
struct ggml_tensor* ggml_flash_attn_back(struct ggml_context* ctx, struct ggml_tensor* q,
                                         struct ggml_tensor* k, struct ggml_tensor* v,
                                         struct ggml_tensor* d, bool masked) {
    ggml_require_tensors(q, k, v, d);
    GGML_ASSERT(ggml_can_mul_mat(k, q));

    const int64_t D     = q->ne[0];
    const int64_t N     = q->ne[1];
    const int64_t M     = k->ne[1];
    const int64_t ne2   = q->ne[2];
    const int64_t ne3   = q->ne[3];
    // Taken from k, not q, so keys and values may differ from q in this extent as far as
    // ggml_can_mul_mat allows; v is held to the same value below.
    const int64_t kvne2 = k->ne[2];

    // The values arrive transposed, so the key count M comes first and D second, the reverse of k.
    GGML_ASSERT(v->ne[0] == M);
    GGML_ASSERT(v->ne[1] == D);
    GGML_ASSERT(d->ne[0] == D);
    GGML_ASSERT(d->ne[1] == N);
    GGML_ASSERT(k->ne[3] == ne3);
    GGML_ASSERT(v->ne[2] == kvne2);
    GGML_ASSERT(v->ne[3] == ne3);
    GGML_ASSERT(d->ne[2] == ne2);
    GGML_ASSERT(d->ne[3] == ne3);

    // the gradients of q, k and v one behind the other, each 16-byte aligned
    const enum ggml_type result_type = GGML_TYPE_F32;
    // The sizes below multiply an element count by a type size, which equals bytes only when a
    // block is one element.
    GGML_ASSERT(ggml_blck_size(result_type) == 1);
    const size_t ts = ggml_type_size(result_type);

    // These are byte offsets and are not stored in the node, so code that picks the gradients out
    // of the result must repeat this same arithmetic.
    const size_t offs_q = 0;
    // With D = 3, N = 3, M = 5 and outer extents of 1, q takes 36 bytes padded to 48, k and v 60
    // padded to 64 each. That puts k at 48, v at 112 and the end at 176, or 44 floats.
    const size_t offs_k = offs_q + ggml_pad16(ts * ggml_nelements(q));
    const size_t offs_v = offs_k + ggml_pad16(ts * ggml_nelements(k));
    const size_t end    = offs_v + ggml_pad16(ts * ggml_nelements(v));
    // Rounds up so that the tensor covers the padding after v as well.
    const int64_t nelements = (int64_t)((end + ts - 1) / ts);

    // One flat tensor, since the three gradients have different shapes and a node yields a single
    // result.
    struct ggml_tensor* result = ggml_made(ggml_new_tensor_1d(ctx, result_type, nelements));
    ggml_set_op_params_i32(result, 0, masked ? 1 : 0);
    return ggml_finish_node(ctx, result, GGML_OP_FLASH_ATTN_BACK, false, q, k, v, d);
}
