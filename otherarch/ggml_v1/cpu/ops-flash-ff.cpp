// v1's fused feed-forward: out = c1 + c0 . GELU(b1 + b0 . a) for every row
// of a, with half-precision weights and single-precision biases. The hidden
// vector of M values lives only in the thread's slice of the work buffer.
#include "cpu/ggml_v1-cpu.h"

// The asserts run in every pass, the work only in COMPUTE. Each row goes through two matrix
// products with the GELU table between them, and a thread touches only its own rows of dst and its
// own slice of the work buffer.
void ggml_v1_compute_forward_flash_ff_f16(ggml_v1_params_t params, ggml_v1_src_t a, ggml_v1_src_t b0,
                                          ggml_v1_src_t b1, ggml_v1_src_t c0, ggml_v1_src_t c1,
                                          struct ggml_v1_tensor* dst) {
    const int nea0 = a->ne[0], nea1 = a->ne[1], nea2 = a->ne[2], nea3 = a->ne[3];
    const int neb00 = b0->ne[0], neb01 = b0->ne[1];
    const int neb10 = b1->ne[0], neb11 = b1->ne[1];
    const int nec00 = c0->ne[0], nec01 = c0->ne[1];
    const int nec10 = c1->ne[0], nec11 = c1->ne[1];
    const int ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2];

    const size_t nba0 = a->nb[0], nba1 = a->nb[1], nba2 = a->nb[2], nba3 = a->nb[3];
    const size_t nbb00 = b0->nb[0], nbb01 = b0->nb[1], nbb02 = b0->nb[2], nbb03 = b0->nb[3];
    const size_t nbb10 = b1->nb[0];
    const size_t nbc00 = c0->nb[0], nbc01 = c0->nb[1], nbc02 = c0->nb[2], nbc03 = c0->nb[3];
    const size_t nbc10 = c1->nb[0];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];

    const int D = nea0;
    const int M = neb01;

    GGML_V1_ASSERT(ne0 == nea0);
    GGML_V1_ASSERT(ne1 == nea1);
    GGML_V1_ASSERT(ne2 == nea2);

    // vec_dot_f16 reads both operands as dense halves, and the biases are indexed as plain float
    // arrays, so each innermost stride must equal the element size.
    GGML_V1_ASSERT(nba0 == sizeof(ggml_v1_fp16_t));
    GGML_V1_ASSERT(nbb00 == sizeof(ggml_v1_fp16_t));
    GGML_V1_ASSERT(nbb10 == sizeof(float));
    GGML_V1_ASSERT(nbc00 == sizeof(ggml_v1_fp16_t));
    GGML_V1_ASSERT(nbc10 == sizeof(float));

    // The first product takes D values to M, the second takes M back to D. With D = 4 and M = 16,
    // b0 has 16 rows of 4 and c0 has 4 rows of 16. Each bias is a single row, shared by all rows
    // of a.
    GGML_V1_ASSERT(neb00 == D);
    GGML_V1_ASSERT(neb10 == M);
    GGML_V1_ASSERT(neb11 == 1);
    GGML_V1_ASSERT(nec00 == M);
    GGML_V1_ASSERT(nec01 == D);
    GGML_V1_ASSERT(nec10 == D);
    GGML_V1_ASSERT(nec11 == 1);

    GGML_V1_ASSERT(nb0 == sizeof(float));
    // Strides that never decrease rule out a transposed dst, whose rows could not be written as
    // plain float arrays.
    GGML_V1_ASSERT(nb0 <= nb1);
    GGML_V1_ASSERT(nb1 <= nb2);
    GGML_V1_ASSERT(nb2 <= nb3);

    if (params->type != GGML_V1_TASK_COMPUTE) return;

    // this thread's S (M floats) and S16 (M halves right behind it)
    float* const S = (float*)params->wdata + (size_t)params->ith * (2 * (size_t)M + 16);
    // With M = 16 the slices lie 48 floats apart: S takes floats 0 to 15, the 16 halves fit in
    // floats 16 to 23, and the next thread starts at 48.
    ggml_v1_fp16_t* const S16 = (ggml_v1_fp16_t*)(S + M);

    const char* const da = (const char*)a->data;
    const char* const db0 = (const char*)b0->data;
    const char* const dc0 = (const char*)c0->data;
    const float* const bias1 = (const float*)b1->data;
    const float* const bias2 = (const float*)c1->data;

    int64_t ir0, ir1;
    ggml_task_rows((int64_t)nea1 * nea2 * nea3, params->ith, params->nth, &ir0, &ir1);
    for (int64_t ir = ir0; ir < ir1; ++ir) {
        // Splits the flat row number: with nea1 = 5 and nea2 = 2, row 13 gives ia3 = 13 / 10 = 1,
        // ia2 = 3 / 5 = 0 and ia1 = 3.
        const int64_t ia3 = ir / ((int64_t)nea2 * nea1);
        const int64_t ia2 = (ir - ia3 * nea2 * nea1) / nea1;
        const int64_t ia1 = ir - ia3 * nea2 * nea1 - ia2 * nea1;
        const ggml_v1_fp16_t* row = (const ggml_v1_fp16_t*)(da + ia1 * nba1 + ia2 * nba2 + ia3 * nba3);

        for (int ic = 0; ic < M; ++ic) {
            // The weights are also stepped by ia2 and ia3, so each plane of a is multiplied by its
            // own plane of b0, and further down of c0.
            const char* w = db0 + ic * nbb01 + ia2 * nbb02 + ia3 * nbb03;
            ggml_v1_vec_dot_f16(D, &S[ic], (const ggml_v1_fp16_t*)w, row);
        }
        // the hidden layer stays in half precision
        for (int ic = 0; ic < M; ++ic) {
            // The table is indexed by the bit pattern of the rounded half and yields a half, which
            // the second product can read without another conversion.
            S16[ic] = ggml_v1_table_gelu_f16[GGML_FP32_TO_FP16(S[ic] + bias1[ic])];
        }

        float* out = (float*)((char*)dst->data + ia1 * nb1 + ia2 * nb2 + ia3 * nb3);
        // Every output value needs the complete hidden vector, so this loop can start only after
        // S16 is filled.
        for (int ic = 0; ic < D; ++ic) {
            const char* w = dc0 + ic * nbc01 + ia2 * nbc02 + ia3 * nbc03;
            ggml_v1_vec_dot_f16(M, &out[ic], (const ggml_v1_fp16_t*)w, S16);
            // The bias is added after the dot product has stored its result in out[ic]; the other
            // way round it would be overwritten.
            out[ic] += bias2[ic];
        }
    }
}
