// v1's copies with conversion behind DUP and CPY: any F16 or F32 source
// into a contiguous F16 or F32 result, elements in the order i03, i02, i01,
// i00. One thread.
#include "cpu/ggml_v1-cpu.h"

namespace {

// Declared without a body, so only the two specialisations below can be used as a source type.
template <typename Src>
float to_f32(Src x);
template <>
float to_f32<float>(float x) { return x; }
template <>
float to_f32<ggml_v1_fp16_t>(ggml_v1_fp16_t x) { return ggml_v1_lookup_fp16_to_fp32(x); }

// Src and src_type must name the same type, since one is used to read elements and the other to
// size them; the two entry points pass them in matching pairs.
template <typename Src>
void dup(ggml_v1_params_t params, ggml_v1_src_t src0, struct ggml_v1_tensor* dst, ggml_v1_type src_type) {
    GGML_V1_ASSERT(params->ith == 0);
    GGML_V1_ASSERT(ggml_v1_is_contiguous(dst));
    // Only the element counts have to agree, not the shapes: a 4 x 6 source may fill an 8 x 3
    // result.
    GGML_V1_ASSERT(ggml_v1_nelements(dst) == ggml_v1_nelements(src0));
    if (params->type != GGML_V1_TASK_COMPUTE) return;

    const size_t esize = GGML_V1_TYPE_SIZE[src_type];
    // With equal types and no gaps on either side the byte order is already right, so one copy
    // does it, whatever the type.
    if (ggml_v1_is_contiguous(src0) && src0->type == dst->type) {
        memcpy(dst->data, src0->data, (size_t)ggml_v1_nelements(dst) * esize);
        return;
    }
    if (dst->type != GGML_V1_TYPE_F16 && dst->type != GGML_V1_TYPE_F32) GGML_V1_ASSERT(false);

    const int ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const size_t nb00 = src0->nb[0], nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
    const bool same = dst->type == src_type;
    const bool rows = nb00 == esize; // elements of a row adjacent

    // One cursor runs through the whole result and never restarts at a row, which works only
    // because dst was asserted contiguous.
    char* out = (char*)dst->data;
    for (int i03 = 0; i03 < ne03; ++i03) {
        for (int i02 = 0; i02 < ne02; ++i02) {
            for (int i01 = 0; i01 < ne01; ++i01) {
                const char* row = (const char*)src0->data + i01 * nb01 + i02 * nb02 + i03 * nb03;
                // Gaps between rows, but none inside them: copy row by row. The cursor has to be
                // moved here because the element loop is skipped.
                if (same && rows) {
                    memcpy(out, row, (size_t)ne00 * esize);
                    out += (size_t)ne00 * esize;
                    continue;
                }
                for (int i00 = 0; i00 < ne00; ++i00) {
                    const char* from = row + i00 * nb00;
                    if (same) {
                        // Equal types are copied as bytes, so a half is not widened and rounded
                        // again.
                        memcpy(out, from, esize);
                    } else if (dst->type == GGML_V1_TYPE_F32) {
                        *(float*)out = to_f32(*(const Src*)from);
                    } else {
                        *(ggml_v1_fp16_t*)out = GGML_FP32_TO_FP16(to_f32(*(const Src*)from));
                    }
                    // Steps by the result's element size, while the source steps by nb00: from
                    // dense F16 to F32 that is 4 bytes against 2.
                    out += GGML_V1_TYPE_SIZE[dst->type];
                }
            }
        }
    }
}

} // namespace

void ggml_v1_compute_forward_dup_f16(ggml_v1_params_t params, ggml_v1_src_t src0, struct ggml_v1_tensor* dst) {
    dup<ggml_v1_fp16_t>(params, src0, dst, GGML_V1_TYPE_F16);
}

void ggml_v1_compute_forward_dup_f32(ggml_v1_params_t params, ggml_v1_src_t src0, struct ggml_v1_tensor* dst) {
    dup<float>(params, src0, dst, GGML_V1_TYPE_F32);
}
