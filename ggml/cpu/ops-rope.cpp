// Position kernels: rotary embeddings (ROPE in the normal, NeoX and GLM
// modes, with the YaRN ramp and xPos scaling; its gradient ROPE_BACK) and
// the linear ALiBi attention biases.
#include "cpu/kernels.h"
#include "cpu/op-math.h"

namespace {

// Element access for the two supported element types.
inline float load(const float* p) { return *p; }
// F16 elements are widened here, turned in float arithmetic and rounded once on store, so the
// kernels below share one template for both types.
inline float load(const ggml_fp16_t* p) { return GGML_FP16_TO_FP32(*p); }
inline void store(float* p, float v) { *p = v; }
inline void store(ggml_fp16_t* p, float v) { *p = GGML_FP32_TO_FP16(v); }

// Settings of one forward run: those read from dst's op params, plus theta_scale and corr_dims,
// which rope_forward derives before any row is turned. The tasks' callbacks only read it.
struct rope_params {
    int n_dims, mode, n_ctx;
    float freq_scale, ext_factor, attn_factor;
    // Ratio between the angles of neighbouring pairs, freq_base to the power -2 / n_dims: with
    // base 10000 and 4 dimensions it is 0.01, so position 5 turns its first pairs by 5 and 0.05.
    float theta_scale;
    float corr_dims[2];
    float xpos_base;
    bool xpos_down;
};

// theta_extrap must come in without freq_scale applied, because the scale is handed over
// separately here; multiplying it in beforehand would count it twice.
inline void rope_yarn(const rope_params& rp, float theta_extrap, int r, float* cos_t, float* sin_t) {
    ggml_rope_yarn(theta_extrap, rp.freq_scale, rp.corr_dims, r, rp.ext_factor, rp.attn_factor, cos_t, sin_t);
}

// Calls f(ir, i1, i2, i3) for the task's block of rows, counted with i1 fastest.
template <typename F>
void for_task_rows(ggml_params_t params, const struct ggml_tensor* dst, F f) {
    int64_t ir0, ir1;
    ggml_task_rows(ggml_nrows(dst), params->ith, params->nth, &ir0, &ir1);
    const int64_t ne1 = dst->ne[1], ne2 = dst->ne[2];
    for (int64_t ir = ir0; ir < ir1; ++ir) {
        // Undoes the flat row count: with ne1 = 4 and ne2 = 3, row 17 gives i3 = 1, then i2 = 5 /
        // 4 = 1 and i1 = 1.
        const int64_t i3 = ir / (ne2 * ne1);
        const int64_t i2 = (ir - i3 * ne2 * ne1) / ne1;
        const int64_t i1 = ir - i3 * ne2 * ne1 - i2 * ne1;
        f(i1, i2, i3);
    }
}

// Calls f(i2, i3, k0, k1) for the task's share of the rotated pairs of
// every position (n_pairs each), split evenly over the positions and pairs
// together, so that a single token still spreads over every task. A pair's
// angle depends on its position and index alone: the caller turns that pair
// in every row of the position (a token's heads) with one cosine and sine.
template <typename F>
void for_task_pairs(ggml_params_t params, const struct ggml_tensor* dst, int64_t n_pairs, F f) {
    const int64_t ne2 = dst->ne[2];
    const int64_t n_pos = ne2 * dst->ne[3];
    if (n_pairs == 0) {
        // nothing to turn: positions as a whole, for what is copied
        int64_t p0, p1;
        ggml_task_rows(n_pos, params->ith, params->nth, &p0, &p1);
        for (int64_t ip = p0; ip < p1; ++ip) f(ip % ne2, ip / ne2, 0, 0);
        return;
    }
    int64_t k0, k1;
    ggml_task_rows(n_pos * n_pairs, params->ith, params->nth, &k0, &k1);
    // The range may begin and end inside a position. With 4 pairs per position, the range 0 to 6
    // calls f for position 0 with pairs 0 to 4 and for position 1 with pairs 0 to 2 (ends
    // excluded). Two tasks can thus write the same row, but never the same pair.
    for (int64_t k = k0; k < k1;) {
        const int64_t ip = k / n_pairs, first = k - ip * n_pairs;
        // Stops at the end of the position or of the task's range, whichever comes first. As k is
        // below k1, last is above first and the loop advances.
        const int64_t last = k1 - ip * n_pairs < n_pairs ? k1 - ip * n_pairs : n_pairs;
        f(ip % ne2, ip / ne2, first, last);
        k += last - first;
    }
}

// Pairs whose cosines and sines are formed before the rows are turned.
const int64_t ROPE_PAIRS = 32;

// The extrapolated angle of pair k: the position times theta_scale to the
// k-th power, formed by the same k products a whole row forms one by one.
inline float theta_at(float theta, float theta_scale, int64_t k) {
    // Repeated products rather than powf, so that a task starting in mid-row gets the same rounded
    // angle as one that walked there from pair 0, and the result does not depend on how the pairs
    // are split.
    for (int64_t i = 0; i < k; ++i) theta *= theta_scale;
    return theta;
}

template <typename T>
inline const T* src_row(ggml_src_t t, int64_t i1, int64_t i2, int64_t i3) {
    return (const T*)((const char*)t->data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3]);
}

template <typename T>
inline T* dst_row(struct ggml_tensor* t, int64_t i1, int64_t i2, int64_t i3) {
    return (T*)((char*)t->data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3]);
}

// The elements a NeoX rotation leaves alone (past the last whole block of
// n_dims) keep their source values in a separate result.
template <typename T>
inline void copy_tail(const T* x, T* y, int64_t from, int64_t ne0) {
    // When the result overlays its source the values are already in place, and memcpy must not be
    // given overlapping ranges.
    if (x != y && from < ne0) memcpy(y + from, x + from, (ne0 - from) * sizeof(T));
}

// Reads the settings from dst's op params, derives the frequency terms, then runs one of three
// loops: GLM by rows, normal and NeoX by pairs. The dimension checks stand before the task type
// test, so they also run in the other phases.
template <typename T>
void rope_forward(ggml_params_t params, ggml_src_t src0, ggml_src_t src1, struct ggml_tensor* dst) {
    rope_params rp;
    rp.n_dims      = ggml_get_op_params_i32(dst, 1);
    rp.mode        = ggml_get_op_params_i32(dst, 2);
    rp.n_ctx       = ggml_get_op_params_i32(dst, 3);
    const int n_orig_ctx = ggml_get_op_params_i32(dst, 4);
    const float freq_base = ggml_get_op_params_f32(dst, 5);
    rp.freq_scale  = ggml_get_op_params_f32(dst, 6);
    rp.ext_factor  = ggml_get_op_params_f32(dst, 7);
    rp.attn_factor = ggml_get_op_params_f32(dst, 8);
    const float beta_fast = ggml_get_op_params_f32(dst, 9);
    const float beta_slow = ggml_get_op_params_f32(dst, 10);
    rp.xpos_base   = ggml_get_op_params_f32(dst, 11);
    // The flag occupies only the low byte of its integer slot; the other three bytes are masked
    // off.
    rp.xpos_down   = (ggml_get_op_params_i32(dst, 12) & 0xff) != 0;

    const int64_t ne0 = dst->ne[0];
    const int n_dims = rp.n_dims;
    GGML_ASSERT(n_dims <= ne0);
    // Elements turn in twos and h is half of n_dims, so an odd count would leave one without a
    // partner.
    GGML_ASSERT(n_dims % 2 == 0);
    if (params->type != GGML_TASK_COMPUTE) return;

    rp.theta_scale = powf(freq_base, -2.0f / n_dims);
    ggml_rope_yarn_corr_dims(n_dims, n_orig_ctx, freq_base, beta_fast, beta_slow, rp.corr_dims);

    const bool is_neox = (rp.mode & 2) != 0;
    const bool is_glm  = (rp.mode & 4) != 0;
    // The F16 instance does not apply xPos, and of the loops below only the normal one uses it.
    const bool xpos    = sizeof(T) == sizeof(float) && rp.xpos_base != 0.0f;
    const int32_t* pos = (const int32_t*)src1->data;
    if (is_glm) {
        // the four quarters i0, i0 + n/2, i0 + n, i0 + 3n/2 must stay in the row
        GGML_ASSERT(ne0/4 + 3*(n_dims/2) <= ne0);
    }

    // Tested before NeoX, so a mode with both bits set runs as GLM. This branch takes plain
    // cosines and sines: freq_scale and the YaRN settings play no part in it.
    if (is_glm) {
        for_task_rows(params, dst, [&](int64_t i1, int64_t i2, int64_t i3) {
            const T* x = src_row<T>(src0, i1, i2, i3);
            T* y = dst_row<T>(dst, i1, i2, i3);
            const int p = pos[i2];
            // The position is split at n_ctx - 2: with n_ctx = 10, position 5 gives angles 5 and
            // 0, position 11 gives 8 and 3. While block_theta is 0 the second pair passes through
            // unturned.
            float theta_base  = (float)(p < rp.n_ctx - 2 ? p : rp.n_ctx - 2);
            float block_theta = (float)(p - (rp.n_ctx - 2) > 0 ? p - (rp.n_ctx - 2) : 0);
            const int h = n_dims / 2;
            for (int64_t i0 = 0; i0 < ne0 / 4; i0++) {
                const float c0 = cosf(theta_base), s0 = sinf(theta_base);
                const float c1 = cosf(block_theta), s1 = sinf(block_theta);
                theta_base  *= rp.theta_scale;
                block_theta *= rp.theta_scale;
                // All four values are read before the first store, so the rotation can run in
                // place. With ne0 = 16 and n_dims = 8, i0 = 1 turns the pairs (1, 5) and (9, 13).
                const float x0 = load(x + i0), x1 = load(x + i0 + h);
                const float x2 = load(x + i0 + n_dims), x3 = load(x + i0 + 3 * h);
                store(y + i0, x0 * c0 - x1 * s0);
                store(y + i0 + h, x0 * s0 + x1 * c0);
                store(y + i0 + n_dims, x2 * c1 - x3 * s1);
                store(y + i0 + 3 * h, x2 * s1 + x3 * c1);
            }
        });
        return;
    }

    const int64_t ne1 = dst->ne[1];
    if (!is_neox) {
        // The pairs are neighbouring elements and cover the whole row, not just its first n_dims
        // elements; n_dims acts through the frequencies and the YaRN ramp.
        for_task_pairs(params, dst, ne0 / 2, [&](int64_t i2, int64_t i3, int64_t k0, int64_t k1) {
            // Positions are indexed by i2 alone, so every slice along dimension 3 uses the same
            // ones.
            const int p = pos[i2];
            float theta_extrap = theta_at((float)p, rp.theta_scale, k0);
            float cs[ROPE_PAIRS], sn[ROPE_PAIRS], ze[ROPE_PAIRS];
            // Each batch computes its cosines and sines once on the stack and then applies them to
            // all ne1 rows, so the costly functions run per position and not per row.
            for (int64_t kb = k0; kb < k1; kb += ROPE_PAIRS) {
                const int64_t n = k1 - kb < ROPE_PAIRS ? k1 - kb : ROPE_PAIRS;
                for (int64_t j = 0; j < n; ++j) {
                    const int64_t i0 = 2 * (kb + j);
                    rope_yarn(rp, theta_extrap, (int)i0, &cs[j], &sn[j]);
                    theta_extrap *= rp.theta_scale;
                    ze[j] = 1.0f;
                    if (xpos) {
                        // The base grows along the row from 0.4 / 1.4, about 0.286, towards 1, so
                        // early pairs are scaled the most. For p equal to xpos_base the first pair
                        // is multiplied by 0.286, or by 3.5 when xpos_down inverts it.
                        ze[j] = powf((i0 + 0.4f * ne0) / (1.4f * ne0), p / rp.xpos_base);
                        if (rp.xpos_down) ze[j] = 1.0f / ze[j];
                    }
                }
                for (int64_t i1 = 0; i1 < ne1; ++i1) {
                    const T* x = src_row<T>(src0, i1, i2, i3) + 2 * kb;
                    T* y = dst_row<T>(dst, i1, i2, i3) + 2 * kb;
                    for (int64_t j = 0; j < n; ++j) {
                        const float x0 = load(x + 2 * j), x1 = load(x + 2 * j + 1);
                        store(y + 2 * j, (x0 * cs[j] - x1 * sn[j]) * ze[j]);
                        store(y + 2 * j + 1, (x0 * sn[j] + x1 * cs[j]) * ze[j]);
                    }
                }
            }
            // an odd last element has no partner: it keeps its value
            if (k1 == ne0 / 2) {
                for (int64_t i1 = 0; i1 < ne1; ++i1) {
                    copy_tail(src_row<T>(src0, i1, i2, i3), dst_row<T>(dst, i1, i2, i3), 2 * k1, ne0);
                }
            }
        });
        return;
    }

    // pair k is (ib, ic) = (k / h, 2 (k % h)); freq_scale enters once,
    // through the interpolated angle
    const int h = n_dims / 2;
    // With n_dims = 0 there are no blocks and hence no pairs, so the division by h in the loop is
    // not reached.
    const int64_t n_blocks = n_dims > 0 ? ne0 / n_dims : 0;
    for_task_pairs(params, dst, n_blocks * h, [&](int64_t i2, int64_t i3, int64_t k0, int64_t k1) {
        float theta_extrap = theta_at((float)pos[i2], rp.theta_scale, k0);
        float cs[ROPE_PAIRS], sn[ROPE_PAIRS];
        int64_t at[ROPE_PAIRS];
        for (int64_t kb = k0; kb < k1; kb += ROPE_PAIRS) {
            const int64_t n = k1 - kb < ROPE_PAIRS ? k1 - kb : ROPE_PAIRS;
            for (int64_t j = 0; j < n; ++j) {
                const int64_t k = kb + j;
                const int64_t ib = k / h;
                const int ic = (int)(k - ib * h) * 2;
                const int r = (int)(ic * (-1.0f / n_dims) - ib);
                rope_yarn(rp, theta_extrap, r, &cs[j], &sn[j]);
                // The angle goes on shrinking from one block into the next instead of starting
                // over: with h = 4, pair 4, the first of block 1, turns by the position times
                // theta_scale to the fourth.
                theta_extrap *= rp.theta_scale;
                // Index of the pair's first element; its partner lies h further on. With n_dims =
                // 8, pair 5 is ib = 1, ic = 2, so it turns elements 9 and 13.
                at[j] = ib * n_dims + ic / 2;
            }
            for (int64_t i1 = 0; i1 < ne1; ++i1) {
                const T* x = src_row<T>(src0, i1, i2, i3);
                T* y = dst_row<T>(dst, i1, i2, i3);
                for (int64_t j = 0; j < n; ++j) {
                    const int64_t i0 = at[j];
                    const float x0 = load(x + i0), x1 = load(x + i0 + h);
                    store(y + i0, x0 * cs[j] - x1 * sn[j]);
                    store(y + i0 + h, x0 * sn[j] + x1 * cs[j]);
                }
            }
        }
        if (k1 == n_blocks * h) {
            for (int64_t i1 = 0; i1 < ne1; ++i1) {
                copy_tail(src_row<T>(src0, i1, i2, i3), dst_row<T>(dst, i1, i2, i3), n_blocks * n_dims, ne0);
            }
        }
    });
}

} // namespace

void ggml_compute_rope_f32(ggml_params_t params, ggml_src_t src0, ggml_src_t src1, struct ggml_tensor* dst) {
    const size_t nb00 = src0->nb[0];
    // The kernel indexes a row as a plain array of T, so its elements must lie next to each other;
    // gaps are allowed only between rows.
    GGML_ASSERT(nb00 == sizeof(float));
    rope_forward<float>(params, src0, src1, dst);
}

void ggml_compute_rope_f16(ggml_params_t params, ggml_src_t src0, ggml_src_t src1, struct ggml_tensor* dst) {
    const size_t nb0 = dst->nb[0];
    GGML_ASSERT(nb0 == sizeof(ggml_fp16_t));
    rope_forward<ggml_fp16_t>(params, src0, src1, dst);
}

namespace {

// The op params are laid out differently from the forward op: freq_base is in slot 4 here and in
// slot 5 there, and the later slots differ too. A change to one layout does not carry over to the
// other.
template <typename T>
void rope_backward(ggml_params_t params, ggml_src_t src0, ggml_src_t src1, struct ggml_tensor* dst) {
    const int n_dims = ggml_get_op_params_i32(dst, 1);
    const int mode   = ggml_get_op_params_i32(dst, 2);
    const float freq_base  = ggml_get_op_params_f32(dst, 4);
    const float freq_scale = ggml_get_op_params_f32(dst, 5);
    const float xpos_base  = ggml_get_op_params_f32(dst, 6);
    const bool  xpos_down  = (ggml_get_op_params_i32(dst, 7) & 0xff) != 0;
    const bool  xpos = sizeof(T) == sizeof(float) && xpos_base != 0.0f;
    const bool  is_neox = (mode & 2) != 0;

    const float theta_scale = powf(freq_base, -2.0f / n_dims);
    const int64_t ne0 = dst->ne[0];
    const int32_t* pos = (const int32_t*)src1->data;

    // the transposed rotation: dx = R(-theta) dy
    for_task_rows(params, dst, [&](int64_t i1, int64_t i2, int64_t i3) {
        const T* dy = src_row<T>(src0, i1, i2, i3);
        T* dx = dst_row<T>(dst, i1, i2, i3);
        const int p = pos[i2];
        // freq_scale is folded into the starting angle, and as each later angle is a multiple of
        // it, the scale reaches every pair; no YaRN correction is applied.
        float theta = freq_scale * (float)p;
        if (!is_neox) {
            for (int64_t i0 = 0; i0 + 1 < ne0; i0 += 2) {
                const float c = cosf(theta), s = sinf(theta);
                theta *= theta_scale;
                float zeta = 1.0f;
                if (xpos) {
                    zeta = powf((i0 + 0.4f * ne0) / (1.4f * ne0), p / xpos_base);
                    if (xpos_down) zeta = 1.0f / zeta;
                }
                const float dy0 = load(dy + i0), dy1 = load(dy + i0 + 1);
                // A quarter turn shows the inversion: forward takes (1, 0) to (0, 1), and this
                // takes (0, 1) back to (1, 0). zeta multiplies as in the forward pass rather than
                // dividing, since a gradient passes through a scale by the same factor.
                store(dx + i0, (dy0 * c + dy1 * s) * zeta);
                store(dx + i0 + 1, (-dy0 * s + dy1 * c) * zeta);
            }
            // For ne0 = 7 the loop turns the pairs at 0, 2 and 4, and element 6 is copied.
            copy_tail(dy, dx, ne0 / 2 * 2, ne0);
        } else {
            const int h = n_dims / 2;
            const int64_t n_blocks = n_dims > 0 ? ne0 / n_dims : 0;
            for (int64_t ib = 0; ib < n_blocks; ib++)
            for (int ic = 0; ic < n_dims; ic += 2) {
                const float c = cosf(theta), s = sinf(theta);
                theta *= theta_scale;
                const int64_t i0 = ib * n_dims + ic / 2;
                const float dy0 = load(dy + i0), dy1 = load(dy + i0 + h);
                store(dx + i0, dy0 * c + dy1 * s);
                store(dx + i0 + h, -dy0 * s + dy1 * c);
            }
            copy_tail(dy, dx, n_blocks * n_dims, ne0);
        }
    });
}

} // namespace

void ggml_compute_rope_back(ggml_params_t params, ggml_src_t src0, ggml_src_t src1, struct ggml_tensor* dst) {
    if (params->type != GGML_TASK_COMPUTE) return;
    switch (src0->type) {
        case GGML_TYPE_F32: rope_backward<float>(params, src0, src1, dst); break;
        case GGML_TYPE_F16: rope_backward<ggml_fp16_t>(params, src0, src1, dst); break;
        default: GGML_ASSERT(false);
    }
}

namespace {

template <typename T>
void alibi(ggml_src_t src0, struct ggml_tensor* dst, int n_head, float bias_max) {
    const int64_t ne0 = src0->ne[0], ne1 = src0->ne[1];
    const int64_t n_k = src0->ne[2] * src0->ne[3];
    const size_t nb0 = src0->nb[0], nb1 = src0->nb[1], nb2 = src0->nb[2];
    // Must come before the logarithm, which has no usable value for zero or negative head counts.
    if (n_k == 0 || n_head <= 0) return;

    // Largest power of two not above n_head. With 12 heads and bias_max 8 it is 8: heads 0 to 7
    // get slopes 1/2 down to 1/256, and heads 8 to 11 get 2 to the powers -0.5, -1.5, -2.5 and
    // -3.5, which fall between them.
    const int n_floor = 1 << (int)floor(log2(n_head));
    const float m0 = powf(2.0f, -bias_max / n_floor);
    const float m1 = powf(2.0f, -(bias_max / 2.0f) / n_floor);

    for (int64_t k = 0; k < n_k; k++) {
        // heads past the largest power of two take the odd powers of m1
        const float m_k = k < n_floor ? powf(m0, (float)(k + 1)) : powf(m1, (float)(2 * (k - n_floor) + 1));
        for (int64_t j = 0; j < ne1; j++) {
            const char* s = (const char*)src0->data + j * nb1 + k * nb2;
            // dst is addressed with src0's strides, so both tensors need the same memory layout.
            char* d = (char*)dst->data + j * nb1 + k * nb2;
            // The bias depends on the column alone, not on its distance from row j; the two differ
            // by a constant per row, which a softmax over the row cancels.
            for (int64_t i = 0; i < ne0; i++) {
                // an F16 tensor gets its sums rounded back to F16 in place
                store((T*)(d + i * nb0), load((const T*)(s + i * nb0)) + (float)i * m_k);
            }
        }
    }
}

} // namespace

void ggml_compute_alibi(ggml_params_t params, ggml_src_t src0, struct ggml_tensor* dst) {
    const int n_head = ggml_get_op_params_i32(dst, 1);
    const float bias_max = ggml_get_op_params_f32(dst, 2);
    const size_t nb0 = src0->nb[0];
    const int64_t ne2 = src0->ne[2];
    switch (src0->type) {
        case GGML_TYPE_F32:
            GGML_ASSERT(nb0 == sizeof(float));
            break;
        case GGML_TYPE_F16:
            GGML_ASSERT(nb0 == sizeof(ggml_fp16_t));
            break;
        default:
            GGML_ASSERT(false);
    }
    GGML_ASSERT(n_head == ne2);
    // Task 0 does all the work and the others return, but the type, stride and head count checks
    // above run in every task and phase.
    if (params->type != GGML_TASK_COMPUTE || params->ith != 0) return;
    if (src0->type == GGML_TYPE_F32) {
        alibi<float>(src0, dst, n_head, bias_max);
    } else {
        alibi<ggml_fp16_t>(src0, dst, n_head, bias_max);
    }
}
