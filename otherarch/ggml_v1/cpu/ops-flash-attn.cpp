// v1's fused attention: for every query row, the scaled scores against all
// M keys, the optional causal mask, a soft-max with exp from the
// half-precision table, and the weighted sum of the value rows (v holds the
// values transposed, one row per output feature). The score row lives only
// in the thread's region of the work buffer.
#include "cpu/ggml_v1-cpu.h"

#include <math.h>

namespace {

// Rounds up to a multiple of 4, the number of partial sums in soft_max: 5 gives 8, 8 stays 8.
int up4(int x) { return (x + 3) & ~3; }

struct Attn {
    int neq0, neq1, neq2, neq3;
    int nek0, nek1;
    int nev1;
    int ne0, ne1;
    int nbq1, nbq2, nbq3;
    int nbk1, nbk2, nbk3;
    int nbv1, nbv2, nbv3;
    int nb0, nb1, nb2, nb3;
    // D is the length of a query row, N the number of queries, M the number of keys, and P = M - N
    // how many more keys than queries there are. Mup is M rounded up to whole groups of 4. All are
    // set from fields declared above them, so that order matters.
    int D, N, M, P, Mup;

    Attn(ggml_v1_src_t q, ggml_v1_src_t k, ggml_v1_src_t v, const struct ggml_v1_tensor* dst)
        : neq0(q->ne[0]), neq1(q->ne[1]), neq2(q->ne[2]), neq3(q->ne[3]), nek0(k->ne[0]), nek1(k->ne[1]),
          nev1(v->ne[1]), ne0(dst->ne[0]), ne1(dst->ne[1]), nbq1((int)q->nb[1]), nbq2((int)q->nb[2]),
          nbq3((int)q->nb[3]), nbk1((int)k->nb[1]), nbk2((int)k->nb[2]), nbk3((int)k->nb[3]),
          nbv1((int)v->nb[1]), nbv2((int)v->nb[2]), nbv3((int)v->nb[3]), nb0((int)dst->nb[0]),
          nb1((int)dst->nb[1]), nb2((int)dst->nb[2]), nb3((int)dst->nb[3]), D(neq0), N(neq1), M(nek1),
          P(nek1 - neq1), Mup(up4(nek1)) {}
};

// The checks before and after the operand strides, in every pass.
void check_shape(const Attn& a) {
    const int ne0 = a.ne0, ne1 = a.ne1, D = a.D, N = a.N, P = a.P;
    GGML_V1_ASSERT(ne0 == D);
    GGML_V1_ASSERT(ne1 == N);
    // There must be at least as many keys as queries. This also means the mask leaves every query
    // at least key 0, so a masked row never consists of -inf alone.
    GGML_V1_ASSERT(P >= 0);
}

void check_rest(const Attn& a) {
    const int nek0 = a.nek0, nev1 = a.nev1, D = a.D;
    const int nb0 = a.nb0, nb1 = a.nb1, nb2 = a.nb2, nb3 = a.nb3;
    GGML_V1_ASSERT(nek0 == D);
    // Each row of v produces one output feature, so there must be as many rows as dst has columns.
    GGML_V1_ASSERT(nev1 == D);
    GGML_V1_ASSERT(nb0 == sizeof(float));
    GGML_V1_ASSERT(nb0 <= nb1);
    GGML_V1_ASSERT(nb1 <= nb2);
    GGML_V1_ASSERT(nb2 <= nb3);
}

struct F32 {
    typedef float elem;
    // Size of a thread's region in units of Mup floats; flash_attn also uses it to tell the two
    // operand types apart.
    static const int region_factor = 1; // S only
    static void check_strides(ggml_v1_src_t q, ggml_v1_src_t k, ggml_v1_src_t v) {
        const size_t nbq0 = q->nb[0], nbk0 = k->nb[0], nbv0 = v->nb[0];
        GGML_V1_ASSERT(nbq0 == sizeof(float));
        GGML_V1_ASSERT(nbk0 == sizeof(float));
        GGML_V1_ASSERT(nbv0 == sizeof(float));
    }
    static void dot(int n, float* s, const elem* x, const elem* y) { ggml_v1_vec_dot_f32(n, s, x, y); }
};

struct F16 {
    typedef ggml_v1_fp16_t elem;
    static const int region_factor = 2; // S, then its half-precision copy
    // The dot products walk rows as plain arrays, so the elements of q, k and v must be adjacent.
    static void check_strides(ggml_v1_src_t q, ggml_v1_src_t k, ggml_v1_src_t v) {
        const size_t nbq0 = q->nb[0], nbk0 = k->nb[0], nbv0 = v->nb[0];
        GGML_V1_ASSERT(nbq0 == sizeof(ggml_v1_fp16_t));
        GGML_V1_ASSERT(nbk0 == sizeof(ggml_v1_fp16_t));
        GGML_V1_ASSERT(nbv0 == sizeof(ggml_v1_fp16_t));
    }
    static void dot(int n, float* s, const elem* x, const elem* y) { ggml_v1_vec_dot_f16(n, s, x, y); }
};

// S[0 .. Mup) in place: -inf entries become 0, the others exp(s - max)
// from the half table, summed in four double-precision partial sums and
// then scaled by the reciprocal of the total.
void soft_max(float* S, int M, int Mup) {
    // Subtracting the largest score makes every exponent zero or negative, so exp stays within 0
    // to 1 and cannot overflow.
    double max = -INFINITY;
    for (int i = 0; i < M; ++i) max = (double)S[i] > max ? (double)S[i] : max;

    double sum[4] = {0.0, 0.0, 0.0, 0.0};
    // Runs to Mup, not M. The padding holds -inf on entry, so it turns into 0 and adds nothing to
    // the total.
    for (int i = 0; i < Mup; ++i) {
        if (S[i] == -INFINITY) {
            S[i] = 0.0f;
        } else {
            const ggml_v1_fp16_t h = GGML_FP32_TO_FP16(S[i] - (float)max);
            S[i] = ggml_v1_lookup_fp16_to_fp32(ggml_v1_table_exp_f16[h]);
            sum[i % 4] += (double)S[i];
        }
    }
    // For the scores 2, 2 and -inf the entries are now 1, 1 and 0, the total is 2, and scaling by
    // 0.5 gives the weights 0.5, 0.5 and 0.
    const float scale = 1.0f / (float)(sum[0] + sum[1] + sum[2] + sum[3]);
    for (int i = 0; i < M; ++i) S[i] *= scale;
}

template <typename T>
void flash_attn(ggml_v1_params_t params, ggml_v1_src_t q, ggml_v1_src_t k, ggml_v1_src_t v, bool masked,
                struct ggml_v1_tensor* dst) {
    typedef typename T::elem elem;
    const Attn a(q, k, v, dst);
    check_shape(a);
    T::check_strides(q, k, v);
    check_rest(a);
    if (params->type != GGML_V1_TASK_COMPUTE) return;

    const float scale = (float)(1.0 / sqrt((double)a.D));
    // Regions lie region_factor * Mup + 16 floats apart. With M = 5, Mup is 8, so F16 threads
    // start at floats 0, 32, 64 and so on, F32 threads at 0, 24, 48. The work buffer has to hold
    // nth of them.
    float* const S = (float*)params->wdata + (size_t)params->ith * (T::region_factor * (size_t)a.Mup + 16);

    int64_t ir0, ir1;
    ggml_task_rows((int64_t)a.neq1 * a.neq2 * a.neq3, params->ith, params->nth, &ir0, &ir1);
    for (int64_t ir = ir0; ir < ir1; ++ir) {
        // Splits the flat row number into its three indices. With neq1 = 4 and neq2 = 3, row 17
        // gives iq3 = 17 / 12 = 1, iq2 = 5 / 4 = 1 and iq1 = 17 - 12 - 4 = 1.
        const int iq3 = (int)(ir / ((int64_t)a.neq2 * a.neq1));
        const int iq2 = (int)((ir - (int64_t)iq3 * a.neq2 * a.neq1) / a.neq1);
        const int iq1 = (int)(ir - (int64_t)iq3 * a.neq2 * a.neq1 - (int64_t)iq2 * a.neq1);

        // Needed again for every row, because soft_max left zeros in the padding; taken as scores,
        // those would add to the next row's total.
        for (int i = a.M; i < a.Mup; ++i) S[i] = -INFINITY;
        const elem* qrow = (const elem*)((const char*)q->data + (size_t)iq1 * a.nbq1 + (size_t)iq2 * a.nbq2 +
                                         (size_t)iq3 * a.nbq3);
        for (int ic = 0; ic < a.M; ++ic) {
            const elem* krow = (const elem*)((const char*)k->data + (size_t)ic * a.nbk1 + (size_t)iq2 * a.nbk2 +
                                             (size_t)iq3 * a.nbk3);
            T::dot(a.D, &S[ic], krow, qrow);
        }
        for (int i = 0; i < a.M; ++i) S[i] *= scale;
        if (masked) {
            // Query iq1 sees keys 0 to P + iq1. With N = 3 and M = 5, P is 2: query 0 loses keys 3
            // and 4, query 1 loses key 4, and query 2 loses none.
            for (int i = a.P + iq1 + 1; i < a.M; ++i) S[i] = -INFINITY;
        }
        soft_max(S, a.M, a.Mup);

        // the weights in the operands' precision
        const elem* w;
        // Both branches are compiled for both types, hence the casts, but only the one matching
        // elem runs.
        if (T::region_factor == 2) {
            // The halves start after the padded scores. M of them take at most half of the second
            // Mup floats, so they stay inside this thread's region.
            ggml_v1_fp16_t* S16 = (ggml_v1_fp16_t*)(S + a.Mup);
            for (int i = 0; i < a.M; ++i) S16[i] = GGML_FP32_TO_FP16(S[i]);
            w = (const elem*)S16;
        } else {
            w = (const elem*)S;
        }

        char* out = (char*)dst->data + (size_t)iq1 * a.nb1 + (size_t)iq2 * a.nb2 + (size_t)iq3 * a.nb3;
        for (int ic = 0; ic < a.nev1; ++ic) {
            const elem* vrow = (const elem*)((const char*)v->data + (size_t)ic * a.nbv1 + (size_t)iq2 * a.nbv2 +
                                             (size_t)iq3 * a.nbv3);
            // A row of v holds one feature for all M keys, so its dot product with the weights is
            // that feature's weighted sum. The result is single precision for F16 operands too.
            T::dot(a.M, (float*)(out + (size_t)ic * a.nb0), vrow, w);
        }
    }
}

} // namespace

void ggml_v1_compute_forward_flash_attn_f32(ggml_v1_params_t params, ggml_v1_src_t q, ggml_v1_src_t k,
                                            ggml_v1_src_t v, bool masked, struct ggml_v1_tensor* dst) {
    flash_attn<F32>(params, q, k, v, masked, dst);
}

void ggml_v1_compute_forward_flash_attn_f16(ggml_v1_params_t params, ggml_v1_src_t q, ggml_v1_src_t k,
                                            ggml_v1_src_t v, bool masked, struct ggml_v1_tensor* dst) {
    flash_attn<F16>(params, q, k, v, masked, dst);
}
