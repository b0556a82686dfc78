// Gradients of the fused F32 attention with respect to q, k and v, packed
// into one result. The attention weights are recomputed row by row; tasks own
// whole key heads, so every gradient element has one writer.
#include "cpu/kernels.h"
#include "cpu/vec.h"

namespace {

// Rounds a byte count up to a multiple of 16, so 20 becomes 32 while 32 stays 32.
size_t pad16(size_t n) { return (n + 15) / 16 * 16; }

inline const float* row_at(const struct ggml_tensor* t, int64_t i1, int64_t i2, int64_t i3) {
    return (const float*)((const char*)t->data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3]);
}

// Steps by nb[0] as well, so d needs no packed rows; row_at hands out plain float pointers and
// relies on the nb[0] asserts for q, k and v.
inline float elem_at(const struct ggml_tensor* t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    return *(const float*)((const char*)t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] +
                           i3 * t->nb[3]);
}

// y[i] += x[i] * v, one fused multiply-add per element.
inline void mad_f32(int n, float* y, const float* x, float v) {
    for (int i = 0; i < n; ++i) y[i] = fmaf(x[i], v, y[i]);
}

} // namespace

void ggml_compute_flash_attn_back_f32(ggml_params_t params, ggml_src_t q, ggml_src_t k,
                                      ggml_src_t v, ggml_src_t d, bool masked,
                                      struct ggml_tensor* dst) {
    const int64_t D = q->ne[0];
    const int64_t N = q->ne[1];
    const int64_t M = k->ne[1];
    const int64_t P = M - N;
    const int64_t neq2 = q->ne[2], neq3 = q->ne[3];
    const int64_t nek0 = k->ne[0], nek2 = k->ne[2], nek3 = k->ne[3];
    const int64_t nev0 = v->ne[0], nev1 = v->ne[1], nev2 = v->ne[2], nev3 = v->ne[3];
    const int64_t ned0 = d->ne[0], ned1 = d->ne[1];
    const size_t nbq0 = q->nb[0], nbk0 = k->nb[0], nbv0 = v->nb[0];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];

    // Together with Mv below this bounds the masked rows: the last query row, N - 1, reaches P + N
    // = M keys and no further.
    GGML_ASSERT(P >= 0);
    GGML_ASSERT(nbq0 == sizeof(float));
    GGML_ASSERT(nbk0 == sizeof(float));
    GGML_ASSERT(nbv0 == sizeof(float));
    GGML_ASSERT(nek0 == D);
    GGML_ASSERT(nev1 == D);
    GGML_ASSERT(ned0 == D);
    GGML_ASSERT(ned1 == N);
    GGML_ASSERT(nb0 == sizeof(float));
    GGML_ASSERT(nb0 <= nb1);
    GGML_ASSERT(nb1 <= nb2);
    GGML_ASSERT(nb2 <= nb3);

    // what the constructor guarantees, checked again for graphs read from a
    // file: every read stays inside the operands, every write inside dst
    GGML_ASSERT(nev0 == M);
    GGML_ASSERT(ggml_is_multiple_of_extent(neq2, nek2));
    GGML_ASSERT(nev2 == nek2);
    GGML_ASSERT(nek3 == neq3 && nev3 == neq3);
    GGML_ASSERT(d->ne[2] == neq2 && d->ne[3] == neq3);

    const size_t t = sizeof(float);
    // The q gradient starts at byte 0, then k and v follow at 16-byte boundaries. With 5 elements
    // in q, its 20 bytes push offs_k to 32. Whoever reads the result must compute the same
    // offsets.
    const size_t offs_k = pad16(t * ggml_nelements(q));
    const size_t offs_v = offs_k + pad16(t * ggml_nelements(k));
    GGML_ASSERT(ggml_is_contiguous(dst) && ggml_nbytes(dst) >= offs_v + t * ggml_nelements(v));

    // The compute phase only adds into dst, so it has to start from zero. One task clears the
    // whole buffer before any task accumulates.
    if (params->type == GGML_TASK_INIT) {
        if (params->ith == 0) {
            memset(dst->data, 0, nb0 * dst->ne[0] * dst->ne[1] * dst->ne[2] * dst->ne[3]);
        }
        return;
    }
    if (params->type != GGML_TASK_COMPUTE) return;

    const enum ggml_type result_type = dst->type;
    GGML_ASSERT(ggml_blck_size(result_type) == 1);

    const int Mi = (int)M;
    const int Di = (int)D;
    // Rounds up to a multiple of 4: 5 keys give 8 slots.
    const int Mpad = (Mi + 3) & ~3;
    const int Dm = Di > Mpad ? Di : Mpad;
    const float scale = 1.0f / sqrtf((float)D);

    // Each task gets two row buffers of Dm + 16 floats, so wdata must hold 2 * (Dm + 16) floats
    // per task. With Dm = 8, task 1 starts at float 48.
    float* S  = (float*)params->wdata + 2 * params->ith * (Dm + 16);
    float* SM = S + (Dm + 16);

    char* base = (char*)dst->data;
    float* grad_q = (float*)base;
    float* grad_k = (float*)(base + offs_k);
    float* grad_v = (float*)(base + offs_v);

    // the unit of work is a key head (ik2, ik3)
    const int nr = (int)(nek2 * nek3);
    int64_t ir0, ir1;
    ggml_task_rows(nr, params->ith, params->nth, &ir0, &ir1);
    // Query heads per key head. With 8 query and 2 key heads this is 4, and key head 1 serves
    // query heads 1, 3, 5 and 7.
    const int nrep = (int)(neq2 / nek2);

    for (int ir = ir0; ir < ir1; ++ir) {
        const int ik3 = ir / (int)nek2;
        const int ik2 = ir - ik3 * (int)nek2;
        float* gk_head = grad_k + (size_t)Di * Mi * (ik2 + nek2 * ik3);
        float* gv_head = grad_v + (size_t)Mi * Di * (ik2 + nev2 * ik3);

        for (int r = 0; r < nrep; ++r) {
            const int iq2 = ik2 + r * (int)nek2;
            const int iq3 = ik3;
            for (int iq1 = 0; iq1 < (int)N; ++iq1) {
                // Keys visible to this query row. With N = 3 and M = 5, masked row 0 sees 3 keys
                // and row 2 sees all 5.
                const int Mv = masked ? (int)P + iq1 + 1 : Mi;
                const float* qrow = row_at(q, iq1, iq2, iq3);

                for (int i = Mi; i < Mpad; ++i) S[i] = -INFINITY;
                for (int ic = 0; ic < Mv; ++ic) {
                    ggml_vec_dot_f32_f32(Di, &S[ic], row_at(k, ic, ik2, ik3), qrow);
                }
                for (int i = 0; i < Mv; ++i) S[i] *= scale;
                for (int i = Mv; i < Mi; ++i) S[i] = -INFINITY;

                // Subtracting the maximum makes the largest exponent 0, so expf cannot overflow on
                // large scores.
                float max = -INFINITY;
                for (int i = 0; i < Mv; ++i) max = S[i] > max ? S[i] : max;

                // SM: the forward attention weights of the row
                double sum[4] = {0, 0, 0, 0};
                // Four partial sums, chosen by index modulo 4; the inner bound handles a tail
                // shorter than 4.
                for (int i = 0; i < Mpad && i < Mv; i += 4) {
                    for (int j = 0; j < 4 && i + j < Mv; ++j) {
                        if (S[i + j] == -INFINITY) {
                            SM[i + j] = 0.0f;
                        } else {
                            const float e = expf(S[i + j] - max);
                            SM[i + j] = e;
                            sum[j] += (double)e;
                        }
                    }
                }
                const float f = (float)(1.0 / (sum[0] + sum[1] + sum[2] + sum[3]));
                for (int i = 0; i < Mv; ++i) SM[i] *= f;

                // S: the gradient with respect to the weights, d · v
                for (int i = 0; i < Mv; ++i) S[i] = 0.0f;
                // v keeps one component for all keys in a row, so row ic is weighted by the
                // matching component of d.
                for (int ic = 0; ic < Di; ++ic) {
                    mad_f32(Mv, S, row_at(v, ic, ik2, ik3), elem_at(d, ic, iq1, iq2, iq3));
                }

                // through the soft-max, then the scaling
                float dot;
                // The dot product must be taken before S is changed in place. Weights 0.25 and
                // 0.75 with gradients 4 and 8 give 7, then -3 and 1, then -0.75 and 0.75, which
                // sum to zero as the weights' fixed total requires.
                ggml_vec_dot_f32_f32(Mv, &dot, SM, S);
                for (int i = 0; i < Mi; ++i) S[i] -= dot;
                for (int i = 0; i < Mv; ++i) S[i] *= SM[i];
                for (int i = 0; i < Mv; ++i) S[i] *= scale;

                float* gq_row = grad_q + (size_t)Di * (iq1 + N * (iq2 + neq2 * iq3));
                // A score is the dot product of q and k, so the gradient of each side is the other
                // side times S[ic].
                for (int ic = 0; ic < Mv; ++ic) {
                    mad_f32(Di, gq_row, row_at(k, ic, ik2, ik3), S[ic]);
                }
                // Repeated query heads and all query rows add into the same key rows here, which
                // is why a key head is never split between tasks.
                for (int ic = 0; ic < Mv; ++ic) {
                    mad_f32(Di, gk_head + (size_t)Di * ic, qrow, S[ic]);
                }
                // The output is linear in v, so this uses the weights in SM, not the score
                // gradients in S. Rows are M long, matching the layout of v.
                for (int ic = 0; ic < Di; ++ic) {
                    mad_f32(Mv, gv_head + (size_t)Mi * ic, SM, elem_at(d, ic, iq1, iq2, iq3));
                }
            }
        }
    }
}
