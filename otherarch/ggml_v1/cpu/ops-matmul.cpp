// v1's matrix product dst = src0 . src1 for F32, F16, Q4_0 and Q4_1
// weights with F32 activations. Weights whose rows run along dimension 0
// take the row strategy: the activations are converted once (INIT) to the
// weights' form and every thread computes whole weight rows. A transposed
// weight takes the column strategy: every thread adds its share of the
// summation into a partial result of its own, and FINALIZE adds them up.
#include "cpu/ggml_v1-cpu.h"

namespace {

// A dot product of a weight row with one converted activation row.
typedef void (*row_dot_t)(int n, float* s, const void* x, const void* y);

void dot_f32(int n, float* s, const void* x, const void* y) {
    ggml_v1_vec_dot_f32(n, s, (const float*)x, (const float*)y);
}
void dot_f16(int n, float* s, const void* x, const void* y) {
    ggml_v1_vec_dot_f16(n, s, (const ggml_v1_fp16_t*)x, (const ggml_v1_fp16_t*)y);
}

struct Product {
    ggml_v1_params_t params;
    ggml_v1_src_t src0, src1;
    struct ggml_v1_tensor* dst;
    int ne00, ne01, ne02, ne03;
    int ne10, ne11, ne12, ne13;
    int ne0, ne1, ne2, ne3;
    int nb00, nb01, nb02, nb03;
    int nb10, nb11, nb12, nb13;
    int nb0, nb1, nb2, nb3;

    Product(ggml_v1_params_t p, ggml_v1_src_t s0, ggml_v1_src_t s1, struct ggml_v1_tensor* d)
        : params(p), src0(s0), src1(s1), dst(d),
          ne00(s0->ne[0]), ne01(s0->ne[1]), ne02(s0->ne[2]), ne03(s0->ne[3]),
          ne10(s1->ne[0]), ne11(s1->ne[1]), ne12(s1->ne[2]), ne13(s1->ne[3]),
          ne0(d->ne[0]), ne1(d->ne[1]), ne2(d->ne[2]), ne3(d->ne[3]),
          nb00((int)s0->nb[0]), nb01((int)s0->nb[1]), nb02((int)s0->nb[2]), nb03((int)s0->nb[3]),
          nb10((int)s1->nb[0]), nb11((int)s1->nb[1]), nb12((int)s1->nb[2]), nb13((int)s1->nb[3]),
          nb0((int)d->nb[0]), nb1((int)d->nb[1]), nb2((int)d->nb[2]), nb3((int)d->nb[3]) {}

    // Activation (i11, i12, i13) and its row.
    const char* act_row(int i11, int i12, int i13) const {
        return (const char*)src1->data + (size_t)i11 * nb11 + (size_t)i12 * nb12 + (size_t)i13 * nb13;
    }
    float act(int k, int i11, int i12, int i13) const {
        return *(const float*)(act_row(i11, i12, i13) + (size_t)k * nb10);
    }
    bool transposed() const { return nb01 < nb00; }
    int64_t n_out() const { return (int64_t)ne0 * ne1 * ne2 * ne3; }
};

// The checks of the F16 and 4-bit weights, in every pass; the block
// stride check comes between the extents and the result strides.
void check_extents(const Product& m) {
    const int ne02 = m.ne02, ne03 = m.ne03, ne12 = m.ne12, ne13 = m.ne13, ne2 = m.ne2, ne3 = m.ne3;
    GGML_V1_ASSERT(ne02 == ne12);
    GGML_V1_ASSERT(ne03 == ne13);
    GGML_V1_ASSERT(ne2 == ne12);
    GGML_V1_ASSERT(ne3 == ne13);
}

void check_result(const Product& m) {
    const int nb0 = m.nb0, nb1 = m.nb1, nb2 = m.nb2, nb3 = m.nb3;
    const int ne0 = m.ne0, ne1 = m.ne1, ne01 = m.ne01, ne11 = m.ne11;
    GGML_V1_ASSERT(nb0 == sizeof(float));
    GGML_V1_ASSERT(nb0 <= nb1);
    GGML_V1_ASSERT(nb1 <= nb2);
    GGML_V1_ASSERT(nb2 <= nb3);
    GGML_V1_ASSERT(ne0 == ne01);
    GGML_V1_ASSERT(ne1 == ne11);
}

void check(const Product& m) {
    check_extents(m);
    const int nb00 = m.nb00, nb01 = m.nb01;
    switch (m.src0->type) {
        case GGML_V1_TYPE_F16:
            GGML_V1_ASSERT(nb00 == sizeof(ggml_v1_fp16_t) || nb01 == sizeof(ggml_v1_fp16_t));
            break;
        case GGML_V1_TYPE_Q4_0:
            GGML_V1_ASSERT(nb00 == (int) GGML_V1_TYPE_SIZE[GGML_V1_TYPE_Q4_0] || nb01 == (int) GGML_V1_TYPE_SIZE[GGML_V1_TYPE_Q4_0]);
            break;
        case GGML_V1_TYPE_Q4_1:
            GGML_V1_ASSERT(nb00 == (int) GGML_V1_TYPE_SIZE[GGML_V1_TYPE_Q4_1] || nb01 == (int) GGML_V1_TYPE_SIZE[GGML_V1_TYPE_Q4_1]);
            break;
        default:
            GGML_V1_ASSERT(false);
    }
    check_result(m);
}

// ---------------------------------------------------------------------------
// Row strategy

// INIT: every activation row, in the order i13, i12, i11, in the weights'
// form. F32 weights read the activations where they are.
void convert_activations(const Product& m) {
    const ggml_v1_params_t params = m.params;
    switch (m.src0->type) {
        case GGML_V1_TYPE_F32:
            return;
        case GGML_V1_TYPE_F16: {
            // the whole need before the first write, not after the last
            const size_t id = (size_t)m.ne10 * m.ne11 * m.ne12 * m.ne13;
            GGML_V1_ASSERT(id*sizeof(ggml_v1_fp16_t) <= params->wsize);
            ggml_v1_fp16_t* out = (ggml_v1_fp16_t*)params->wdata;
            for (int i13 = 0; i13 < m.ne13; ++i13) {
                for (int i12 = 0; i12 < m.ne12; ++i12) {
                    for (int i11 = 0; i11 < m.ne11; ++i11) {
                        for (int k = 0; k < m.ne10; ++k) *out++ = GGML_FP32_TO_FP16(m.act(k, i11, i12, i13));
                    }
                }
            }
            return;
        }
        case GGML_V1_TYPE_Q4_0:
        case GGML_V1_TYPE_Q4_1: {
            void (*const quantize)(const float*, void*, int) =
                m.src0->type == GGML_V1_TYPE_Q4_0 ? ggml_v1_quantize_row_q4_0 : ggml_v1_quantize_row_q4_1;
            const size_t row_size = ggml_v1_row_size(m.src0->type, m.ne10);
            char* out = (char*)params->wdata;
            for (int i13 = 0; i13 < m.ne13; ++i13) {
                for (int i12 = 0; i12 < m.ne12; ++i12) {
                    for (int i11 = 0; i11 < m.ne11; ++i11) {
                        quantize((const float*)m.act_row(i11, i12, i13), out, m.ne10);
                        out += row_size;
                    }
                }
            }
            return;
        }
        default:
            GGML_V1_ASSERT(false);
    }
}

// COMPUTE: a block of ceil(nr / nth) weight rows, each against every column.
void multiply_rows(const Product& m) {
    const ggml_v1_params_t params = m.params;
    const ggml_v1_type type = m.src0->type;
    row_dot_t dot;
    size_t act_row_size = 0; // of a converted row in the work buffer
    switch (type) {
        case GGML_V1_TYPE_F32:  dot = dot_f32; break;
        case GGML_V1_TYPE_F16:  dot = dot_f16; act_row_size = sizeof(ggml_v1_fp16_t) * (size_t)m.ne10; break;
        case GGML_V1_TYPE_Q4_0: dot = ggml_v1_vec_dot_q4_0; act_row_size = ggml_v1_row_size(type, m.ne10); break;
        case GGML_V1_TYPE_Q4_1: dot = ggml_v1_vec_dot_q4_1; act_row_size = ggml_v1_row_size(type, m.ne10); break;
        default: GGML_V1_ASSERT(false);
    }

    const int64_t nr = (int64_t)m.ne01 * m.ne02 * m.ne03;
    int64_t ir0, ir1;
    ggml_task_rows(nr, params->ith, params->nth, &ir0, &ir1);
    for (int64_t ir = ir0; ir < ir1; ++ir) {
        const int i03 = (int)(ir / ((int64_t)m.ne02 * m.ne01));
        const int i02 = (int)((ir - (int64_t)i03 * m.ne02 * m.ne01) / m.ne01);
        const int i01 = (int)(ir - (int64_t)i03 * m.ne02 * m.ne01 - (int64_t)i02 * m.ne01);

        const char* w = (const char*)m.src0->data + (size_t)i01 * m.nb01 + (size_t)i02 * m.nb02 + (size_t)i03 * m.nb03;
        char* out = (char*)m.dst->data + (size_t)i01 * m.nb0 + (size_t)i02 * m.nb2 + (size_t)i03 * m.nb3;
        for (int i11 = 0; i11 < m.ne11; ++i11) {
            const void* a = type == GGML_V1_TYPE_F32
                                ? (const void*)m.act_row(i11, i02, i03)
                                : (const void*)((const char*)params->wdata +
                                                (((size_t)i03 * m.ne12 + i02) * m.ne11 + i11) * act_row_size);
            dot(m.ne00, (float*)(out + (size_t)i11 * m.nb1), w, a);
        }
    }
}

// ---------------------------------------------------------------------------
// Column strategy

// Thread t's partial result: ne values (floats, halves for F16 weights)
// from element (ne + 16) * t of the work buffer.
template <typename T>
T* region(const Product& m, int t) {
    return (T*)m.params->wdata + (size_t)(m.n_out() + 16) * t;
}

// COMPUTE: region += v * column k of the weights, for the thread's k.
void accumulate_columns(const Product& m) {
    const ggml_v1_params_t params = m.params;
    const ggml_v1_type type = m.src0->type;
    int64_t k0, k1;
    ggml_task_rows(m.ne10, params->ith, params->nth, &k0, &k1);

    for (int i13 = 0; i13 < m.ne13; ++i13) {
        for (int i12 = 0; i12 < m.ne12; ++i12) {
            for (int i11 = 0; i11 < m.ne11; ++i11) {
                const size_t base = (((size_t)i13 * m.ne2 + i12) * m.ne1 + i11) * m.ne0;
                for (int64_t k = k0; k < k1; ++k) {
                    const float v = m.act((int)k, i11, i12, i13);
                    const char* col = (const char*)m.src0->data + (size_t)k * m.nb00 + (size_t)i12 * m.nb02 +
                                      (size_t)i13 * m.nb03;
                    switch (type) {
                        case GGML_V1_TYPE_F32:
                            ggml_v1_vec_mad_f32(m.ne01, region<float>(m, params->ith) + base, (const float*)col, v);
                            break;
                        case GGML_V1_TYPE_F16: {
                            // partial sums in half precision
                            ggml_v1_fp16_t* y = region<ggml_v1_fp16_t>(m, params->ith) + base;
                            const ggml_v1_fp16_t* x = (const ggml_v1_fp16_t*)col;
                            for (int j = 0; j < m.ne01; ++j) {
                                y[j] = GGML_FP32_TO_FP16(fmaf(ggml_v1_lookup_fp16_to_fp32(x[j]), v,
                                                              ggml_v1_lookup_fp16_to_fp32(y[j])));
                            }
                            break;
                        }
                        case GGML_V1_TYPE_Q4_0:
                        case GGML_V1_TYPE_Q4_1: {
                            // one weight row of ne01 elements, a block at a time
                            const int nb = m.ne01 / 32;
                            float* y = region<float>(m, params->ith) + base;
                            for (int b = 0; b < nb; ++b) {
                                float w[32];
                                ggml_v1_dequantize_block(type, col, nb, b, w);
                                ggml_v1_vec_mad_f32(32, y + 32 * b, w, v);
                            }
                            break;
                        }
                        default:
                            GGML_V1_ASSERT(false);
                    }
                }
            }
        }
    }
}

// FINALIZE: dst element e = the sum of element e of every region, in
// region order.
void add_regions(const Product& m) {
    const ggml_v1_params_t params = m.params;
    int64_t e0, e1;
    ggml_task_rows(m.n_out(), params->ith, params->nth, &e0, &e1);
    float* out = (float*)m.dst->data;
    const bool halves = m.src0->type == GGML_V1_TYPE_F16;
    for (int64_t e = e0; e < e1; ++e) {
        float sum = halves ? ggml_v1_lookup_fp16_to_fp32(region<ggml_v1_fp16_t>(m, 0)[e]) : region<float>(m, 0)[e];
        for (int t = 1; t < params->nth; ++t) {
            sum += halves ? ggml_v1_lookup_fp16_to_fp32(region<ggml_v1_fp16_t>(m, t)[e]) : region<float>(m, t)[e];
        }
        out[e] = sum;
    }
}

} // namespace

void ggml_v1_compute_forward_mul_mat(ggml_v1_params_t params, ggml_v1_src_t src0, ggml_v1_src_t src1,
                                     struct ggml_v1_tensor* dst) {
    const Product m(params, src0, src1, dst);
    if (src0->type != GGML_V1_TYPE_F32) check(m);

    if (!m.transposed()) {
        switch (params->type) {
            case GGML_V1_TASK_INIT:    convert_activations(m); break;
            case GGML_V1_TASK_COMPUTE: multiply_rows(m); break;
            case GGML_V1_TASK_FINALIZE: break;
        }
        return;
    }

    // half-precision partial sums are kept in whole groups of 32
    if (src0->type == GGML_V1_TYPE_F16 && m.ne01 % 32 != 0) GGML_V1_ASSERT(false);
    switch (params->type) {
        case GGML_V1_TASK_INIT:
            if (params->wsize > 0) memset(params->wdata, 0, params->wsize);
            break;
        case GGML_V1_TASK_COMPUTE:  accumulate_columns(m); break;
        case GGML_V1_TASK_FINALIZE: add_regions(m); break;
    }
}
