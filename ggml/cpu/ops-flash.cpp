// Fused attention (F32 and F16 operands) and the fused two-layer feed-forward
// block: one row of scores or hidden values per task in the work buffer,
// never the whole attention matrix.
#include "cpu/kernels.h"
#include "cpu/vec.h"

// ---------------------------------------------------------------------------
// Two half-precision dot products that share the operand y. Each result has
// the bits of ggml_vec_dot_f16_f16 of its row.

void ggml_vec_dot_f16_f16_x2_scalar(int n, float* s, const ggml_fp16_t* x0, const ggml_fp16_t* x1,
                                    const ggml_fp16_t* y) {
    // Calling the one-row product twice keeps the bit-for-bit promise by construction. The vector
    // version below has to earn it by repeating the same order of additions.
    ggml_vec_dot_f16_f16_scalar(n, s + 0, x0, y);
    ggml_vec_dot_f16_f16_scalar(n, s + 1, x1, y);
}

#if defined(HOSTLM_AVX2)
namespace {

// The reduction of ggml_vec_dot_f16_f16_avx2: (a0+a2)+(a1+a3), halves, lanes.
float reduce_4x8_avx2(__m256 a0, __m256 a1, __m256 a2, __m256 a3) {
    // Float addition is not associative, so this order is part of the result. Regrouping the sums
    // would change the last bits and make the two-row product disagree with the one-row product.
    const __m256 v = _mm256_add_ps(_mm256_add_ps(a0, a2), _mm256_add_ps(a1, a3));
    const __m128 h = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 p = _mm_add_ps(h, _mm_movehl_ps(h, h));
    return _mm_cvtss_f32(_mm_add_ss(p, _mm_shuffle_ps(p, p, 0x1)));
}

// Reads eight halves (16 bytes) from an address that needs no alignment and widens them to eight
// floats. The caller must have eight elements left at p.
inline __m256 load_f16x8(const ggml_fp16_t* p) {
    return _mm256_cvtph_ps(_mm_loadu_si128((const __m128i*)p));
}

} // namespace

// Runs two independent sets of four accumulators, a for x0 and b for x1, over one pass of y. The
// sets never mix, so s[0] depends on x0 and y alone and s[1] on x1 and y alone.
void ggml_vec_dot_f16_f16_x2_avx2(int n, float* s, const ggml_fp16_t* x0, const ggml_fp16_t* x1,
                                  const ggml_fp16_t* y) {
    // Rounds n down to a multiple of 32, the elements one pass of the vector loop consumes. For n
    // = 70, np is 64: two passes, then 6 elements in the scalar tail. For n below 32 the tail does
    // all the work.
    const int np = n & ~31;
    __m256 a[4], b[4];
    for (int j = 0; j < 4; ++j) a[j] = b[j] = _mm256_setzero_ps();
    for (int i = 0; i < np; i += 32) {
        for (int j = 0; j < 4; ++j) {
            // y is loaded and widened once for both rows, which is what the pairing saves over two
            // separate calls.
            const __m256 yv = load_f16x8(y + i + 8 * j);
            a[j] = _mm256_fmadd_ps(load_f16x8(x0 + i + 8 * j), yv, a[j]);
            b[j] = _mm256_fmadd_ps(load_f16x8(x1 + i + 8 * j), yv, b[j]);
        }
    }
    double sa = reduce_4x8_avx2(a[0], a[1], a[2], a[3]);
    double sb = reduce_4x8_avx2(b[0], b[1], b[2], b[3]);
    for (int i = np; i < n; ++i) {
        const float yi = GGML_FP16_TO_FP32(y[i]);
        // The product is rounded to float before it is widened and added in double. Multiplying in
        // double instead would give different bits.
        sa += (double)(GGML_FP16_TO_FP32(x0[i]) * yi);
        sb += (double)(GGML_FP16_TO_FP32(x1[i]) * yi);
    }
    s[0] = (float)sa;
    s[1] = (float)sb;
}
#endif

namespace {

inline void vec_dot_f16_f16_x2(int n, float* s, const ggml_fp16_t* x0, const ggml_fp16_t* x1,
                               const ggml_fp16_t* y) {
    GGML_BEST(ggml_vec_dot_f16_f16_x2)(n, s, x0, x1, y);
}

// Strides are in bytes, hence the char arithmetic. The result is the start of a row; nothing here
// checks the indices, so callers rely on the extent checks made before their loops.
inline const char* at(const struct ggml_tensor* t, int64_t i1, int64_t i2, int64_t i3) {
    return (const char*)t->data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

// Rows (i1, i2, i3) of q numbered as one index.
inline void split_row(int ir, int ne1, int ne2, int* i1, int* i2, int* i3) {
    *i3 = ir / (ne2 * ne1);
    *i2 = (ir - *i3 * ne2 * ne1) / ne1;
    *i1 = ir - *i3 * ne2 * ne1 - *i2 * ne1;
}

// The operand checks the two attention kernels share, after the type-specific
// stride checks. Besides the fixed ones, k and v must cover every head and
// batch index q reaches and v's rows must hold all M weights, so that no
// read leaves an operand; dst must have q's shape.
void check_attn_extents(const struct ggml_tensor* q, const struct ggml_tensor* k,
                        const struct ggml_tensor* v, const struct ggml_tensor* dst) {
    const int64_t D = q->ne[0];
    const int64_t M = k->ne[1];
    const int64_t nek0 = k->ne[0], nev0 = v->ne[0], nev1 = v->ne[1];
    const int64_t neq2 = q->ne[2], neq3 = q->ne[3];
    const int64_t nek2 = k->ne[2], nek3 = k->ne[3], nev2 = v->ne[2], nev3 = v->ne[3];
    const int64_t ne2 = dst->ne[2], ne3 = dst->ne[3];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];

    GGML_ASSERT(nek0 == D);
    // Each row of v yields one output element, and an output row has D of them, so v needs exactly
    // D rows.
    GGML_ASSERT(nev1 == D);
    GGML_ASSERT(nev0 == M);
    // k and v may have fewer heads than q, and the kernels wrap the head index with a modulo. With
    // 8 query heads and 2 key heads, query head 5 reads key head 5 % 2 = 1.
    GGML_ASSERT(ggml_is_multiple_of_extent(neq2, nek2));
    GGML_ASSERT(ggml_is_multiple_of_extent(neq2, nev2));
    GGML_ASSERT(nek3 == neq3);
    GGML_ASSERT(nev3 == neq3);
    GGML_ASSERT(ne2 == neq2);
    GGML_ASSERT(ne3 == neq3);

    // The output is float for both kernels, including the one whose operands are halves. The
    // stride order that follows rejects a transposed or permuted dst.
    GGML_ASSERT(nb0 == sizeof(float));
    GGML_ASSERT(nb0 <= nb1);
    GGML_ASSERT(nb1 <= nb2);
    GGML_ASSERT(nb2 <= nb3);
}

} // namespace

// ---------------------------------------------------------------------------
// FLASH_ATTN

void ggml_compute_flash_attn_f32(ggml_params_t params, ggml_src_t q, ggml_src_t k, ggml_src_t v,
                                 bool masked, struct ggml_tensor* dst) {
    const int64_t D = q->ne[0];
    const int64_t N = q->ne[1];
    const int64_t M = k->ne[1];
    // P is how many more keys than queries there are. Under the mask, query row i sees keys 0 to P
    // + i. With M = 10 and N = 4, P is 6: row 0 sees 7 keys and row 3 sees all 10.
    const int64_t P = M - N;
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1];
    const size_t nbq0 = q->nb[0], nbk0 = k->nb[0], nbv0 = v->nb[0];

    GGML_ASSERT(ne0 == D);
    GGML_ASSERT(ne1 == N);
    // With P at least 0, even the first masked row keeps P + 1 >= 1 visible keys, so the soft-max
    // has something to normalise.
    GGML_ASSERT(P >= 0);
    GGML_ASSERT(nbq0 == sizeof(float));
    GGML_ASSERT(nbk0 == sizeof(float));
    GGML_ASSERT(nbv0 == sizeof(float));
    check_attn_extents(q, k, v, dst);

    if (params->type != GGML_TASK_COMPUTE) return;

    const int Mi = (int)M;
    const int Mpad = (Mi + 3) & ~3;
    const int nek2 = (int)k->ne[2], nev2 = (int)v->ne[2];
    const float scale = 1.0f / sqrtf((float)D);

    // The unit of work is one row of q over all heads and batches. Each such row produces exactly
    // one row of dst, so disjoint row ranges write disjoint output.
    const int nr = (int)(q->ne[1] * q->ne[2] * q->ne[3]);
    int64_t ir0, ir1;
    ggml_task_rows(nr, params->ith, params->nth, &ir0, &ir1);

    float* S = ggml_task_scratch(params, Mpad);

    for (int ir = ir0; ir < ir1; ++ir) {
        int iq1, iq2, iq3;
        split_row(ir, (int)q->ne[1], (int)q->ne[2], &iq1, &iq2, &iq3);
        const int ik2 = iq2 % nek2, iv2 = iq2 % nev2;
        const int Mv = masked ? (int)P + iq1 + 1 : Mi;

        for (int i = Mi; i < Mpad; ++i) S[i] = -INFINITY;

        const float* qrow = (const float*)at(q, iq1, iq2, iq3);
        // Only the visible prefix is scored here; keys behind the mask are never read. The
        // half-precision kernel below scores all keys and masks afterwards.
        for (int ic = 0; ic < Mv; ++ic) {
            ggml_vec_dot_f32_f32((int)D, &S[ic], (const float*)at(k, ic, ik2, iq3), qrow);
        }
        for (int i = 0; i < Mv; ++i) S[i] *= scale;
        for (int i = Mv; i < Mi; ++i) S[i] = -INFINITY;

        float max = -INFINITY;
        // Subtracting the largest score keeps every exponent at or below 0, so expf cannot
        // overflow, and the quotient is unchanged. Scores 100 and 98 become exp(0) = 1 and exp(-2)
        // = 0.135, which normalise to about 0.881 and 0.119.
        for (int i = 0; i < Mv; ++i) max = S[i] > max ? S[i] : max;

        // four double-precision partial sums over the visible prefix
        double sum[4] = {0, 0, 0, 0};
        for (int i = 0; i < Mpad && i < Mv; i += 4) {
            for (int j = 0; j < 4 && i + j < Mv; ++j) {
                if (S[i + j] == -INFINITY) {
                    S[i + j] = 0.0f;
                } else {
                    const float e = expf(S[i + j] - max);
                    S[i + j] = e;
                    sum[j] += (double)e;
                }
            }
        }
        // The four partial sums are combined and inverted in double and rounded to float once, so
        // each weight is then scaled by the same single factor.
        const float f = (float)(1.0 / (sum[0] + sum[1] + sum[2] + sum[3]));
        for (int i = 0; i < Mv; ++i) S[i] *= f;

        char* out = (char*)dst->data + iq1 * dst->nb[1] + iq2 * dst->nb[2] + iq3 * dst->nb[3];
        // v is stored with the weights' index along its rows, so output element ic is one dot
        // product of row ic with S. The length Mv stops it at the visible prefix, so S beyond that
        // point has no effect on the result.
        for (int ic = 0; ic < (int)v->ne[1]; ++ic) {
            ggml_vec_dot_f32_f32(Mv, (float*)(out + ic * dst->nb[0]), (const float*)at(v, ic, iv2, iq3), S);
        }
    }
}

// Follows the same steps as the F32 kernel on half-precision operands, but takes exponentials from
// a table and rounds the finished weights to half, so its results are not interchangeable bit for
// bit with the F32 ones.
void ggml_compute_flash_attn_f16(ggml_params_t params, ggml_src_t q, ggml_src_t k, ggml_src_t v,
                                 bool masked, struct ggml_tensor* dst) {
    const int64_t D = q->ne[0];
    const int64_t N = q->ne[1];
    const int64_t M = k->ne[1];
    const int64_t P = M - N;
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1];
    const size_t nbq0 = q->nb[0], nbk0 = k->nb[0], nbv0 = v->nb[0];

    GGML_ASSERT(ne0 == D);
    GGML_ASSERT(ne1 == N);
    GGML_ASSERT(P >= 0);
    GGML_ASSERT(nbq0 == sizeof(ggml_fp16_t));
    GGML_ASSERT(nbk0 == sizeof(ggml_fp16_t));
    GGML_ASSERT(nbv0 == sizeof(ggml_fp16_t));
    check_attn_extents(q, k, v, dst);

    if (params->type != GGML_TASK_COMPUTE) return;

    const int Mi = (int)M;
    // Rounds M up to a multiple of 4 so that the soft-max loop can run in whole groups of four. M
    // = 10 gives (10 + 3) & ~3 = 12, which leaves two padding entries.
    const int Mpad = (Mi + 3) & ~3;
    const int nek2 = (int)k->ne[2], nev2 = (int)v->ne[2];
    const int nev0 = (int)v->ne[0], nev1 = (int)v->ne[1];
    const float scale = 1.0f / sqrtf((float)D);

    const int nr = (int)(q->ne[1] * q->ne[2] * q->ne[3]);
    int64_t ir0, ir1;
    ggml_task_rows(nr, params->ith, params->nth, &ir0, &ir1);

    // The first Mpad floats hold the scores and the second half holds W, the same weights as
    // halves. W needs M halves, so it fits: for M = 10 it uses 20 of the 48 bytes behind S.
    float* S = ggml_task_scratch(params, 2 * Mpad);
    ggml_fp16_t* W = (ggml_fp16_t*)(S + Mpad);

    for (int ir = ir0; ir < ir1; ++ir) {
        int iq1, iq2, iq3;
        split_row(ir, (int)q->ne[1], (int)q->ne[2], &iq1, &iq2, &iq3);
        const int ik2 = iq2 % nek2, iv2 = iq2 % nev2;

        // The padding must be reset for every row, because the soft-max loop below runs to Mpad
        // and overwrites it with 0. A leftover 0 would count as a real score in the next row and
        // add exp(0 - max) to the sum.
        for (int i = Mi; i < Mpad; ++i) S[i] = -INFINITY;

        // every score, masked or not; pairs of keys share the sweep over q
        const ggml_fp16_t* qrow = (const ggml_fp16_t*)at(q, iq1, iq2, iq3);
        // Pairs are used only when M is even, since ic + 1 would otherwise run past the last key.
        // With an odd M, all keys go one at a time; the bits are the same either way.
        if (Mi % 2 == 0) {
            for (int ic = 0; ic < Mi; ic += 2) {
                vec_dot_f16_f16_x2((int)D, &S[ic], (const ggml_fp16_t*)at(k, ic, ik2, iq3),
                                   (const ggml_fp16_t*)at(k, ic + 1, ik2, iq3), qrow);
            }
        } else {
            for (int ic = 0; ic < Mi; ++ic) {
                ggml_vec_dot_f16_f16((int)D, &S[ic], (const ggml_fp16_t*)at(k, ic, ik2, iq3), qrow);
            }
        }
        for (int i = 0; i < Mi; ++i) S[i] *= scale;
        if (masked) {
            // Masking has to come before the maximum is taken, or a hidden key could set it. With
            // P = 6 and iq1 = 1, entries from 8 on become -inf.
            for (int i = (int)P + iq1 + 1; i < Mi; ++i) S[i] = -INFINITY;
        }

        float max = -INFINITY;
        for (int i = 0; i < Mi; ++i) max = S[i] > max ? S[i] : max;

        // exponentials from the half-precision table, lanes i mod 4
        double sum[4] = {0, 0, 0, 0};
        for (int i = 0; i < Mpad; i += 4) {
            for (int j = 0; j < 4; ++j) {
                if (S[i + j] == -INFINITY) {
                    S[i + j] = 0.0f;
                } else {
                    // The 16 bits of the half are the table index, so the shifted score is rounded
                    // to half before the lookup. Entries at -inf took the other branch and never
                    // reach the table.
                    const ggml_fp16_t x = GGML_FP32_TO_FP16(S[i + j] - max);
                    const float e = GGML_FP16_TO_FP32(ggml_table_exp_f16[x]);
                    S[i + j] = e;
                    sum[j] += (double)e;
                }
            }
        }
        const float f = (float)(1.0 / (sum[0] + sum[1] + sum[2] + sum[3]));
        for (int i = 0; i < Mi; ++i) S[i] *= f;
        // v holds halves and the dot product takes halves on both sides, so the weights are
        // converted once here and reused for every row of v. After this rounding they need not add
        // up to exactly 1.
        for (int i = 0; i < Mi; ++i) W[i] = GGML_FP32_TO_FP16(S[i]);

        char* out = (char*)dst->data + iq1 * dst->nb[1] + iq2 * dst->nb[2] + iq3 * dst->nb[3];
        if (nev1 % 2 == 0) {
            for (int ic = 0; ic < nev1; ic += 2) {
                float s2[2];
                vec_dot_f16_f16_x2(nev0, s2, (const ggml_fp16_t*)at(v, ic, iv2, iq3),
                                   (const ggml_fp16_t*)at(v, ic + 1, iv2, iq3), W);
                *(float*)(out + ic * dst->nb[0]) = s2[0];
                *(float*)(out + (ic + 1) * dst->nb[0]) = s2[1];
            }
        } else {
            for (int ic = 0; ic < nev1; ++ic) {
                ggml_vec_dot_f16_f16(nev0, (float*)(out + ic * dst->nb[0]), (const ggml_fp16_t*)at(v, ic, iv2, iq3), W);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// FLASH_FF: out = c0 · GELU(b0 · a + b1) + c1, one input row at a time.

void ggml_compute_flash_ff_f16(ggml_params_t params, ggml_src_t a, ggml_src_t b0, ggml_src_t b1,
                               ggml_src_t c0, ggml_src_t c1, struct ggml_tensor* dst) {
    const int64_t nea0 = a->ne[0], nea1 = a->ne[1], nea2 = a->ne[2], nea3 = a->ne[3];
    const int64_t neb00 = b0->ne[0], neb01 = b0->ne[1], neb02 = b0->ne[2], neb03 = b0->ne[3];
    const int64_t neb10 = b1->ne[0], neb11 = b1->ne[1];
    const int64_t nec00 = c0->ne[0], nec01 = c0->ne[1], nec02 = c0->ne[2], nec03 = c0->ne[3];
    const int64_t nec10 = c1->ne[0], nec11 = c1->ne[1];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const size_t nba0 = a->nb[0], nbb00 = b0->nb[0], nbb10 = b1->nb[0];
    const size_t nbc00 = c0->nb[0], nbc10 = c1->nb[0];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    // D is the width of an input and output row, M the hidden width. b0 has M rows of D weights
    // and c0 has D rows of M weights, so the block widens to M and returns to D.
    const int64_t D = nea0;
    const int64_t M = neb01;

    GGML_ASSERT(ne0 == nea0);
    GGML_ASSERT(ne1 == nea1);
    GGML_ASSERT(ne2 == nea2);
    GGML_ASSERT(nba0 == sizeof(ggml_fp16_t));
    GGML_ASSERT(nbb00 == sizeof(ggml_fp16_t));
    GGML_ASSERT(nbb10 == sizeof(float));
    GGML_ASSERT(nbc00 == sizeof(ggml_fp16_t));
    GGML_ASSERT(nbc10 == sizeof(float));
    GGML_ASSERT(neb00 == D);
    GGML_ASSERT(neb10 == M);
    // Each bias is a single row added to every input row. It is read straight from the data
    // pointer without strides, which is why its element stride is checked above.
    GGML_ASSERT(neb11 == 1);
    GGML_ASSERT(nec00 == M);
    // The output loop writes one float for each row of c0, so this keeps it inside a dst row of D
    // elements.
    GGML_ASSERT(nec01 == D);
    GGML_ASSERT(nec10 == D);
    GGML_ASSERT(nec11 == 1);
    // b0 and c0 are read at a's plane and batch index, without broadcasting
    GGML_ASSERT(ne3 == nea3);
    GGML_ASSERT(neb02 == nea2 && neb03 == nea3);
    GGML_ASSERT(nec02 == nea2 && nec03 == nea3);
    GGML_ASSERT(nb0 == sizeof(float));
    GGML_ASSERT(nb0 <= nb1);
    GGML_ASSERT(nb1 <= nb2);
    GGML_ASSERT(nb2 <= nb3);

    if (params->type != GGML_TASK_COMPUTE) return;

    const int Mi = (int)M;
    const int nr = (int)(nea1 * nea2 * nea3);
    int64_t ir0, ir1;
    ggml_task_rows(nr, params->ith, params->nth, &ir0, &ir1);

    // H holds the M hidden values as floats, and the M halves of Hh start right after them, using
    // half of the second M floats.
    float* H = ggml_task_scratch(params, 2 * Mi);
    ggml_fp16_t* Hh = (ggml_fp16_t*)(H + Mi);
    const float* bias0 = (const float*)b1->data;
    const float* bias1 = (const float*)c1->data;

    for (int ir = ir0; ir < ir1; ++ir) {
        int ia1, ia2, ia3;
        split_row(ir, (int)nea1, (int)nea2, &ia1, &ia2, &ia3);
        const ggml_fp16_t* arow = (const ggml_fp16_t*)at(a, ia1, ia2, ia3);

        for (int ic = 0; ic < Mi; ++ic) {
            ggml_vec_dot_f16_f16((int)D, &H[ic], (const ggml_fp16_t*)at(b0, ic, ia2, ia3), arow);
        }
        // The bias is added in float, before the rounding to half, because the table is indexed by
        // the bits of the complete activation input.
        for (int i = 0; i < Mi; ++i) H[i] += bias0[i];
        for (int i = 0; i < Mi; ++i) Hh[i] = GGML_FP32_TO_FP16(H[i]);
        // GELU by lookup at the half's bits; the hidden row stays in halves
        for (int i = 0; i < Mi; ++i) Hh[i] = ggml_table_gelu_f16[Hh[i]];

        float* out = (float*)((char*)dst->data + ia1 * nb1 + ia2 * nb2 + ia3 * nb3);
        // The dot products go directly into the dst row, since dst elements are packed floats. The
        // second bias is then added in place, so the row is final only after the loop that
        // follows.
        for (int ic = 0; ic < (int)nec01; ++ic) {
            ggml_vec_dot_f16_f16(Mi, &out[ic], (const ggml_fp16_t*)at(c0, ic, ia2, ia3), Hh);
        }
        for (int i = 0; i < (int)nec01; ++i) out[i] += bias1[i];
    }
}
