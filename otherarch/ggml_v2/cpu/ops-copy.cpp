// Copies of tensor library v2 (DUP, CPY, CONT): src0's elements into dst in
// row-major order, converting between F32 and F16 and, for contiguous
// destinations, into the block formats of the active nibble order. Also the
// contiguous copy of one type, block by block.
#include "kernels.h"
#include "quant/ggml_v2-quants.h"

namespace {

template <typename D, typename S> D convert(S v);
template <> inline float convert(float v) { return v; }
template <> inline ggml_v2_fp16_t convert(ggml_v2_fp16_t v) { return v; }
template <> inline float convert(ggml_v2_fp16_t v) { return ggml_v2_widen(v); }
template <> inline ggml_v2_fp16_t convert(float v) { return GGML_V2_FP32_TO_FP16(v); }

template <typename T> constexpr enum ggml_v2_type type_of();
template <> constexpr enum ggml_v2_type type_of<float>() { return GGML_V2_TYPE_F32; }
template <> constexpr enum ggml_v2_type type_of<ggml_v2_fp16_t>() { return GGML_V2_TYPE_F16; }

// Element i00 of src0 row (i01, i02, i03).
template <typename S>
S element(ggml_v2_src_t src0, int64_t i00, int64_t i01, int64_t i02, int64_t i03) {
    return *(const S*)(ggml_v2_row(src0, i01, i02, i03) + i00 * (int64_t)src0->nb[0]);
}

// A contiguous F32 or F16 dst, filled at a running element index that skips
// the other tasks' rows of every plane.
template <typename S, typename D>
void dup_into_contiguous(ggml_v2_src_t src0, struct ggml_v2_tensor* dst, int64_t ir0,
                         int64_t ir1) {
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const bool unit = src0->nb[0] == sizeof(S);
    D* out = (D*)dst->data;
    int64_t id = 0;
    for (int64_t i03 = 0; i03 < ne03; ++i03) {
        for (int64_t i02 = 0; i02 < ne02; ++i02) {
            id += ne00 * ir0;
            for (int64_t i01 = ir0; i01 < ir1; ++i01) {
                if (unit) {
                    const S* row = (const S*)ggml_v2_row(src0, i01, i02, i03);
                    for (int64_t i00 = 0; i00 < ne00; ++i00) out[id++] = convert<D>(row[i00]);
                } else {
                    for (int64_t i00 = 0; i00 < ne00; ++i00) {
                        out[id++] = convert<D>(element<S>(src0, i00, i01, i02, i03));
                    }
                }
            }
            id += ne00 * (ne01 - ir1);
        }
    }
}

// A contiguous quantized dst: each unit-stride row, as floats, quantized
// into its next blocks.
template <typename S>
void dup_into_blocks(ggml_v2_params_t params, ggml_v2_src_t src0, struct ggml_v2_tensor* dst,
                     int64_t ir0, int64_t ir1) {
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    if (src0->nb[0] != sizeof(S)) GGML_V2_ASSERT(false);
    const ggml_v2_quantize_row_t quantize_row = GGML_V2_QUANTIZE_FN(dst->type, quantize_row);
    const size_t rs = dst->nb[0] * (size_t)(ne00 / GGML_V2_BLCK_SIZE[dst->type]);
    float* floats = (float*)params->wdata + (ne00 + 16) * params->ith;
    char* out = (char*)dst->data;
    size_t id = 0;
    for (int64_t i03 = 0; i03 < ne03; ++i03) {
        for (int64_t i02 = 0; i02 < ne02; ++i02) {
            id += rs * (size_t)ir0;
            for (int64_t i01 = ir0; i01 < ir1; ++i01) {
                const S* row = (const S*)ggml_v2_row(src0, i01, i02, i03);
                const float* x = (const float*)row;
                if (type_of<S>() == GGML_V2_TYPE_F16) {
                    for (int64_t i00 = 0; i00 < ne00; ++i00) floats[i00] = convert<float>(row[i00]);
                    x = floats;
                }
                quantize_row(x, out + id, (int)ne00);
                id += rs;
            }
            id += rs * (size_t)(ne01 - ir1);
        }
    }
}

// Any dst layout: four dst counters that carry at dst's extents, advanced
// past the other tasks' rows of every plane.
template <typename S, typename D>
void dup_into_strided(ggml_v2_src_t src0, struct ggml_v2_tensor* dst, int64_t ir0, int64_t ir1) {
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    int64_t i10 = 0, i11 = 0, i12 = 0, i13 = 0;
    auto advance = [&](int64_t n) {
        i10 += n;
        while (i10 >= ne0) {
            i10 -= ne0;
            if (++i11 == ne1) {
                i11 = 0;
                if (++i12 == ne2) {
                    i12 = 0;
                    if (++i13 == ne3) i13 = 0;
                }
            }
        }
    };
    for (int64_t i03 = 0; i03 < ne03; ++i03) {
        for (int64_t i02 = 0; i02 < ne02; ++i02) {
            advance(ne00 * ir0);
            for (int64_t i01 = ir0; i01 < ir1; ++i01) {
                for (int64_t i00 = 0; i00 < ne00; ++i00) {
                    char* p = (char*)dst->data + i10 * (int64_t)dst->nb[0] +
                              i11 * (int64_t)dst->nb[1] + i12 * (int64_t)dst->nb[2] +
                              i13 * (int64_t)dst->nb[3];
                    *(D*)p = convert<D>(element<S>(src0, i00, i01, i02, i03));
                    advance(1);
                }
            }
            advance(ne00 * (ne01 - ir1));
        }
    }
}

// The F32 and F16 sources; the first case that fits is taken.
template <typename S>
void dup_rows(ggml_v2_params_t params, ggml_v2_src_t src0, struct ggml_v2_tensor* dst) {
    GGML_V2_ASSERT(ggml_v2_nelements(dst) == ggml_v2_nelements(src0));
    if (ggml_v2_init_or_finalize(params) || ggml_v2_nelements(dst) == 0) return;
    if (ggml_v2_is_contiguous(src0) && ggml_v2_is_contiguous(dst) && src0->type == dst->type) {
        ggml_v2_compute_forward_dup_same_cont(params, src0, dst);
        return;
    }

    int64_t ir0, ir1;
    ggml_v2_task_rows(params, src0->ne[1], &ir0, &ir1);

    // row for row: only between tensors of one shape, as the row indices
    // are the same on both sides
    if (src0->type == dst->type && src0->ne[0] == dst->ne[0] && src0->ne[1] == dst->ne[1] &&
        src0->ne[2] == dst->ne[2] && src0->ne[3] == dst->ne[3] && src0->nb[0] == sizeof(S) &&
        dst->nb[0] == sizeof(S)) {
        const size_t rs = (size_t)src0->ne[0] * sizeof(S);
        for (int64_t i03 = 0; i03 < src0->ne[3]; ++i03)
        for (int64_t i02 = 0; i02 < src0->ne[2]; ++i02)
        for (int64_t i01 = ir0; i01 < ir1; ++i01) {
            memcpy(ggml_v2_row(dst, i01, i02, i03), ggml_v2_row(src0, i01, i02, i03), rs);
        }
        return;
    }

    const bool contiguous = ggml_v2_is_contiguous(dst);
    switch (dst->type) {
        case GGML_V2_TYPE_F32:
            contiguous ? dup_into_contiguous<S, float>(src0, dst, ir0, ir1)
                       : dup_into_strided<S, float>(src0, dst, ir0, ir1);
            break;
        case GGML_V2_TYPE_F16:
            contiguous ? dup_into_contiguous<S, ggml_v2_fp16_t>(src0, dst, ir0, ir1)
                       : dup_into_strided<S, ggml_v2_fp16_t>(src0, dst, ir0, ir1);
            break;
        default:
            if (!contiguous || !ggml_v2_is_quantized(dst->type)) GGML_V2_ASSERT(false);
            dup_into_blocks<S>(params, src0, dst, ir0, ir1);
    }
}

} // namespace

// All threads: each copies its blocked share of the tensor's blocks (its
// elements, for the unblocked types) in one piece.
void ggml_v2_compute_forward_dup_same_cont(ggml_v2_params_t params, ggml_v2_src_t src0,
                                           struct ggml_v2_tensor* dst) {
    GGML_V2_ASSERT(ggml_v2_nelements(dst) == ggml_v2_nelements(src0));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(dst) && ggml_v2_is_contiguous(src0));
    GGML_V2_ASSERT(src0->type == dst->type);
    if (ggml_v2_init_or_finalize(params)) return;

    const size_t block_bytes = ggml_v2_type_size(src0->type);
    const int64_t n_blocks = ggml_v2_nelements(src0) / ggml_v2_blck_size(src0->type);
    int64_t ib0, ib1;
    ggml_v2_task_rows(params, n_blocks, &ib0, &ib1);
    if (ib0 < ib1) {
        memcpy((char*)dst->data + ib0 * block_bytes, (const char*)src0->data + ib0 * block_bytes,
               (size_t)(ib1 - ib0) * block_bytes);
    }
}

void ggml_v2_compute_forward_dup(ggml_v2_params_t params, ggml_v2_src_t src0,
                                 struct ggml_v2_tensor* dst) {
    if (ggml_v2_is_contiguous(src0) && ggml_v2_is_contiguous(dst) && src0->type == dst->type) {
        ggml_v2_compute_forward_dup_same_cont(params, src0, dst);
        return;
    }
    switch (src0->type) {
        case GGML_V2_TYPE_F16: dup_rows<ggml_v2_fp16_t>(params, src0, dst); break;
        case GGML_V2_TYPE_F32: dup_rows<float>(params, src0, dst); break;
        default: GGML_V2_ASSERT(false);
    }
}
