// Constructors of the convolution, pooling and upscaling operations and of the
// window and relative-position operations. None of them has a backward rule,
// so operands that track gradients are refused (except for ADD_REL_POS).
#include "ggml-impl.h"

#ifndef MAX
// The chosen argument is evaluated twice, so pass expressions without side effects.
#define MAX(a, b) ((a) > (b) ? (a) : (b))
#endif

// ---------------------------------------------------------------------------
// Convolutions: kernel a, input b. Stage 0 unfolds the input into F16
// patches, stage 1 multiplies them with the kernel; the caller gets stage 1.

// Output length of a convolution; a zero stride would divide by zero.
static int64_t ggml_conv_output_size(int64_t ins, int64_t ks, int s, int p, int d) {
    GGML_ASSERT(s > 0);
    // A dilated kernel spans d * (ks - 1) + 1 elements, and the division drops a last step that
    // does not fit. Input 10, kernel 3, stride 2, padding 1, dilation 1 gives (10 + 2 - 2 - 1) / 2
    // + 1 = 5.
    return (ins + 2 * p - d * (ks - 1) - 1) / s + 1;
}

// Builds two chained nodes and returns the second; the first stays reachable as its source, so a
// graph built from the result picks up both in the right order.
struct ggml_tensor* ggml_conv_1d(struct ggml_context* ctx, struct ggml_tensor* a,
                                 struct ggml_tensor* b, int s0, int p0, int d0) {
    ggml_require_tensors(a, b);
    GGML_ASSERT(a->ne[1] == b->ne[1]);
    ggml_refuse_grad(a, b);

    // a {K, IC, OC}, b {L, IC, N}: stage 0 is {IC*K, OL, N, 1}
    const int64_t OL = ggml_conv_output_size(b->ne[0], a->ne[0], s0, p0, d0);
    // With a {3, 80, 384}, b {3000, 80, 1} and stride, padding and dilation 1, OL is 3000, stage 0
    // is {240, 3000, 1, 1} and the result {3000, 384, 1, 1}.
    struct ggml_tensor* stage0 =
        ggml_made(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, a->ne[0] * a->ne[1], OL, b->ne[2], 1));
    const int32_t params[] = {s0, p0, d0};
    // Stride, padding and dilation go on stage 0 alone: once the patches are unfolded, stage 1
    // needs no window geometry.
    ggml_set_op_params(stage0, params, sizeof(params));
    ggml_finish_node(ctx, stage0, GGML_OP_CONV_1D_STAGE_0, false, a, b);

    ggml_refuse_grad(a);
    struct ggml_tensor* result =
        ggml_made(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, OL, a->ne[2], b->ne[2], 1));
    return ggml_finish_node(ctx, result, GGML_OP_CONV_1D_STAGE_1, false, a, stage0);
}

// Half padding.
struct ggml_tensor* ggml_conv_1d_ph(struct ggml_context* ctx, struct ggml_tensor* a,
                                    struct ggml_tensor* b, int s, int d) {
    // a is checked here as well as in ggml_conv_1d, because its length is read before that call.
    // Kernel 3 gives padding 1, which keeps the length at stride and dilation 1; an even kernel 4
    // gives padding 2 and one extra element.
    ggml_require_tensors(a);
    return ggml_conv_1d(ctx, a, b, s, (int)(a->ne[0] / 2), d);
}

// The kernel layout differs from ggml_conv_1d: plane 1 of a gives the output channels and plane 2
// must match the input's channels. The input is a matrix, so there is no batch dimension.
struct ggml_tensor* ggml_conv_transpose_1d(struct ggml_context* ctx, struct ggml_tensor* a,
                                           struct ggml_tensor* b, int s0, int p0, int d0) {
    ggml_require_tensors(a, b);
    GGML_ASSERT(ggml_is_matrix(b));
    GGML_ASSERT(a->ne[2] == b->ne[1]);
    GGML_ASSERT(a->ne[3] == 1);
    // The length computed below has no term for padding or dilation, so just the neutral values
    // are accepted, though both are still stored in the parameters.
    GGML_ASSERT(p0 == 0);
    GGML_ASSERT(d0 == 1);
    ggml_refuse_grad(a, b);

    // Each input element moves the kernel on by s0 and the last adds its full width: 4 elements,
    // stride 2 and kernel 3 give 3 * 2 + 3 = 9.
    struct ggml_tensor* result = ggml_made(ggml_new_tensor_4d(
        ctx, GGML_TYPE_F32, (b->ne[0] - 1) * s0 + a->ne[0], a->ne[1], 1, 1));
    const int32_t params[] = {s0, p0, d0};
    ggml_set_op_params(result, params, sizeof(params));
    return ggml_finish_node(ctx, result, GGML_OP_CONV_TRANSPOSE_1D, false, a, b);
}

// The two-dimensional counterpart of ggml_conv_1d, with the same pair of stages; width and height
// each get their own stride, padding and dilation.
struct ggml_tensor* ggml_conv_2d(struct ggml_context* ctx, struct ggml_tensor* a,
                                 struct ggml_tensor* b, int s0, int s1, int p0, int p1, int d0,
                                 int d1) {
    ggml_require_tensors(a, b);
    GGML_ASSERT(a->ne[2] == b->ne[2]);
    ggml_refuse_grad(a, b);

    // a {KW, KH, IC, OC}, b {W, H, IC, N}: stage 0 is {IC*KH*KW, OW, OH, N}
    const int64_t OW = ggml_conv_output_size(b->ne[0], a->ne[0], s0, p0, d0);
    // For kernel {3, 3, 4, 8}, input {64, 48, 4, 1}, strides 2, paddings 1 and dilations 1, OW is
    // 32 and OH is 24. Stage 0 is then {36, 32, 24, 1} and the result {32, 24, 8, 1}.
    const int64_t OH = ggml_conv_output_size(b->ne[1], a->ne[1], s1, p1, d1);
    struct ggml_tensor* stage0 = ggml_made(ggml_new_tensor_4d(
        ctx, GGML_TYPE_F16, a->ne[0] * a->ne[1] * a->ne[2], OW, OH, b->ne[3]));
    // The order is by kind and then by axis, unlike a per-axis grouping; code that reads the words
    // must use the same positions.
    const int32_t params[] = {s0, s1, p0, p1, d0, d1};
    ggml_set_op_params(stage0, params, sizeof(params));
    ggml_finish_node(ctx, stage0, GGML_OP_CONV_2D_STAGE_0, false, a, b);

    ggml_refuse_grad(a);
    struct ggml_tensor* result =
        ggml_made(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, OW, OH, a->ne[3], b->ne[3]));
    return ggml_finish_node(ctx, result, GGML_OP_CONV_2D_STAGE_1, false, a, stage0);
}

// Stride equal to the kernel, no padding.
struct ggml_tensor* ggml_conv_2d_sk_p0(struct ggml_context* ctx, struct ggml_tensor* a,
                                       struct ggml_tensor* b) {
    // The kernel's sides serve as strides, so the patches do not overlap: a 16 x 16 kernel turns a
    // side of 224 into (224 - 15 - 1) / 16 + 1 = 14.
    ggml_require_tensors(a);
    return ggml_conv_2d(ctx, a, b, (int)a->ne[0], (int)a->ne[1], 0, 0, 1, 1);
}

// Stride 1, half padding.
struct ggml_tensor* ggml_conv_2d_s1_ph(struct ggml_context* ctx, struct ggml_tensor* a,
                                       struct ggml_tensor* b) {
    ggml_require_tensors(a);
    return ggml_conv_2d(ctx, a, b, 1, 1, (int)(a->ne[0] / 2), (int)(a->ne[1] / 2), 1, 1);
}

struct ggml_tensor* ggml_conv_transpose_2d_p0(struct ggml_context* ctx, struct ggml_tensor* a,
                                              struct ggml_tensor* b, int stride) {
    ggml_require_tensors(a, b);
    // The kernel's input channels sit in plane 3 and its output channels in plane 2, the reverse
    // of ggml_conv_2d.
    GGML_ASSERT(a->ne[3] == b->ne[2]);
    ggml_refuse_grad(a, b);

    // One stride serves both axes: a side of 7 with stride 2 and kernel 2 becomes 6 * 2 + 2 = 14.
    struct ggml_tensor* result = ggml_made(ggml_new_tensor_4d(
        ctx, GGML_TYPE_F32, (b->ne[0] - 1) * stride + a->ne[0],
        (b->ne[1] - 1) * stride + a->ne[1], a->ne[2], b->ne[3]));
    ggml_set_op_params_i32(result, 0, stride);
    return ggml_finish_node(ctx, result, GGML_OP_CONV_TRANSPOSE_2D, false, a, b);
}

// ---------------------------------------------------------------------------
// Pooling and upscaling

// Pooled length; a zero stride would divide by zero.
static int64_t ggml_pool_output_size(int64_t ins, int k, int s, int p) {
    GGML_ASSERT(s > 0);
    // The same formula as for convolutions without dilation: length 10, window 3, stride 2 and no
    // padding give 7 / 2 + 1 = 4.
    return (ins + 2 * p - k) / s + 1;
}

struct ggml_tensor* ggml_pool_1d(struct ggml_context* ctx, struct ggml_tensor* a,
                                 enum ggml_op_pool op, int k0, int s0, int p0) {
    ggml_require_tensors(a);
    ggml_refuse_grad(a);
    const int64_t ne[2] = {ggml_pool_output_size(a->ne[0], k0, s0, p0), a->ne[1]};
    struct ggml_tensor* result = ggml_made(ggml_new_tensor(ctx, GGML_TYPE_F32, 2, ne));
    // The kind of pooling takes word 0, ahead of the window geometry.
    const int32_t params[] = {op, k0, s0, p0};
    ggml_set_op_params(result, params, sizeof(params));
    return ggml_finish_node(ctx, result, GGML_OP_POOL_1D, false, a);
}

struct ggml_tensor* ggml_pool_2d(struct ggml_context* ctx, struct ggml_tensor* a,
                                 enum ggml_op_pool op, int k0, int k1, int s0, int s1, int p0,
                                 int p1) {
    ggml_require_tensors(a);
    ggml_refuse_grad(a);
    // Pooling shrinks the first two dimensions and carries plane 2 over; the result is F32
    // whatever the type of a.
    const int64_t ne[3] = {ggml_pool_output_size(a->ne[0], k0, s0, p0),
                           ggml_pool_output_size(a->ne[1], k1, s1, p1), a->ne[2]};
    struct ggml_tensor* result = ggml_made(ggml_new_tensor(ctx, GGML_TYPE_F32, 3, ne));
    const int32_t params[] = {op, k0, k1, s0, s1, p0, p1};
    ggml_set_op_params(result, params, sizeof(params));
    return ggml_finish_node(ctx, result, GGML_OP_POOL_2D, false, a);
}

struct ggml_tensor* ggml_upscale(struct ggml_context* ctx, struct ggml_tensor* a,
                                 int scale_factor) {
    ggml_require_tensors(a);
    ggml_refuse_grad(a);
    // Just the first two dimensions grow, and the type of a is kept, unlike in pooling.
    struct ggml_tensor* result = ggml_made(
        ggml_new_tensor_4d(ctx, a->type, a->ne[0] * scale_factor, a->ne[1] * scale_factor,
                           a->ne[2], a->ne[3]));
    ggml_set_op_params_i32(result, 0, scale_factor);
    return ggml_finish_node(ctx, result, GGML_OP_UPSCALE, false, a, (struct ggml_tensor*)NULL);
}

// ---------------------------------------------------------------------------
// Windows and relative positions

// Pads planes 1 and 2 of a up to multiples of w and cuts them into npx * npy
// windows of w x w.
struct ggml_tensor* ggml_win_part(struct ggml_context* ctx, struct ggml_tensor* a, int w) {
    ggml_require_tensors(a);
    GGML_ASSERT(a->ne[3] == 1);
    GGML_ASSERT(a->type == GGML_TYPE_F32);
    GGML_ASSERT(w > 0); // the padding is a remainder by w
    ggml_refuse_grad(a);

    // The outer remainder turns a full w into 0 when the size already fits. With w = 14, size 64
    // gives 14 - 8 = 6 and five windows, while size 70 gives 0 and also five.
    const int64_t px = (w - a->ne[1] % w) % w;
    const int64_t py = (w - a->ne[2] % w) % w;
    const int npx = (int)((px + a->ne[1]) / w);
    const int npy = (int)((py + a->ne[2]) / w);

    // The windows are stacked along the last dimension; the product is taken in 64 bits.
    const int64_t ne[4] = {a->ne[0], w, w, (int64_t)npx * npy};
    struct ggml_tensor* result = ggml_made(ggml_new_tensor(ctx, GGML_TYPE_F32, 4, ne));
    const int32_t params[] = {npx, npy, w};
    ggml_set_op_params(result, params, sizeof(params));
    return ggml_finish_node(ctx, result, GGML_OP_WIN_PART, false, a);
}

// The caller has to give the unpadded size, because the windows do not reveal it: with w = 14, any
// size from 57 to 70 is cut into five windows along that axis.
struct ggml_tensor* ggml_win_unpart(struct ggml_context* ctx, struct ggml_tensor* a, int w0,
                                    int h0, int w) {
    ggml_require_tensors(a);
    GGML_ASSERT(a->type == GGML_TYPE_F32);
    ggml_refuse_grad(a);

    const int64_t ne[3] = {a->ne[0], w0, h0};
    struct ggml_tensor* result = ggml_made(ggml_new_tensor(ctx, GGML_TYPE_F32, 3, ne));
    ggml_set_op_params_i32(result, 0, w);
    return ggml_finish_node(ctx, result, GGML_OP_WIN_UNPART, false, a);
}

struct ggml_tensor* ggml_get_rel_pos(struct ggml_context* ctx, struct ggml_tensor* a, int qh,
                                     int kh) {
    ggml_require_tensors(a);
    GGML_ASSERT(qh == kh);
    // Two axes of length n have 2n - 1 distinct offsets, so the table a needs that many rows: 27
    // for length 14.
    GGML_ASSERT(2*MAX(qh, kh) - 1 == a->ne[1]);
    ggml_refuse_grad(a);

    const int64_t ne[3] = {a->ne[0], kh, qh};
    struct ggml_tensor* result = ggml_made(ggml_new_tensor(ctx, GGML_TYPE_F16, 3, ne));
    return ggml_finish_node(ctx, result, GGML_OP_GET_REL_POS, false, a, (struct ggml_tensor*)NULL);
}

static struct ggml_tensor* ggml_add_rel_pos_impl(struct ggml_context* ctx, struct ggml_tensor* a,
                                                 struct ggml_tensor* pw, struct ggml_tensor* ph,
                                                 bool inplace) {
    ggml_require_tensors(a, pw, ph);
    GGML_ASSERT(ggml_are_same_shape(pw, ph));
    GGML_ASSERT(ggml_is_contiguous(a));
    GGML_ASSERT(ggml_is_contiguous(pw));
    GGML_ASSERT(ggml_is_contiguous(ph));
    GGML_ASSERT(ph->type == GGML_TYPE_F32);
    GGML_ASSERT(pw->type == GGML_TYPE_F32);
    // The position terms are split by axis, so their dimensions multiply up to those of a. For 14
    // x 14 windows, pw and ph are {14, 14, 14, B} and a is {196, 196, B}.
    GGML_ASSERT(pw->ne[3] == a->ne[2]);
    GGML_ASSERT(pw->ne[0]*pw->ne[0] == a->ne[0]);
    GGML_ASSERT(pw->ne[1]*pw->ne[2] == a->ne[1]);

    const bool is_node = !inplace && ggml_any_grad(a, pw, ph);
    struct ggml_tensor* result = ggml_dup_or_view(ctx, a, inplace);
    // The flag records which form was built, so the operation can tell whether its result shares
    // the data of a.
    ggml_set_op_params_i32(result, 0, inplace ? 1 : 0);
    return ggml_finish_node(ctx, result, GGML_OP_ADD_REL_POS, is_node, a, pw, ph);
}

struct ggml_tensor* ggml_add_rel_pos(struct ggml_context* ctx, struct ggml_tensor* a,
                                     struct ggml_tensor* pw, struct ggml_tensor* ph) {
    return ggml_add_rel_pos_impl(ctx, a, pw, ph, false);
}

struct ggml_tensor* ggml_add_rel_pos_inplace(struct ggml_context* ctx, struct ggml_tensor* a,
                                             struct ggml_tensor* pw, struct ggml_tensor* ph) {
    return ggml_add_rel_pos_impl(ctx, a, pw, ph, true);
}
