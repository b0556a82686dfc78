// What the tests of tensor library v2's quantized blocks share: a fixture
// that fills the half-precision tables and puts the nibble-order flag back,
// the variants list by name, and code readers and writers written straight
// from the byte layouts (independent of the library's own).
#pragma once

#include "quant/ggml_v2-quants.h"
#include "support/support.h"
#include "v2-fixture.h"

#include <cstring>
#include <string>
#include <vector>

// Failure lines and test names show a variant by its row.
inline void PrintTo(const ggml_v2_quantize_variant& v, std::ostream* os) { *os << v.name; }

namespace v2_quant_test {

using O = ggml_v2_order;

// Fills the tables of the first ggml_v2_init and restores the flag.
class V2Quant : public testing::Test {
protected:
    void SetUp() override { saved_ = GetQuantsUnshuffled(); }
    void TearDown() override { SetQuantsUnshuffled(saved_); }

    v2_test::Context ctx_{64};
    int saved_ = 0;
};

inline const char* order_name(O order) { return order == O::unshuffled ? "unshuffled" : "shuffled"; }

// "q4_0_unshuffled": a test-name form of a variant.
inline std::string variant_id(const ggml_v2_quantize_variant& v) {
    return std::string(ggml_v2_type_name(v.type)) + "_" + order_name(v.order);
}

// The row of the variants list for a type in an order; fails when there is none.
inline const ggml_v2_quantize_variant& variant(O order, ggml_v2_type type) {
    for (const ggml_v2_quantize_variant& v : ggml_v2_quantize_variants) {
        if (v.order == order && v.type == type) return v;
    }
    ADD_FAILURE() << "no variant " << ggml_v2_type_name(type) << " " << order_name(order);
    return ggml_v2_quantize_variants[0];
}

inline size_t row_bytes(ggml_v2_type type, int n) {
    return ggml_v2_type_size(type) * (size_t)(n / ggml_v2_blck_size(type));
}

// x quantized by f into a row of the type's blocks.
inline std::vector<uint8_t> quantize(ggml_v2_quantize_row_t f, ggml_v2_type type,
                                     const std::vector<float>& x) {
    std::vector<uint8_t> q(row_bytes(type, (int)x.size()));
    f(x.data(), q.data(), (int)x.size());
    return q;
}

inline float f32_at(const uint8_t* p) {
    float v;
    std::memcpy(&v, p, 4);
    return v;
}
inline float half_at(const uint8_t* p) {
    return ggml_v2_fp16_to_fp32((ggml_v2_fp16_t)(p[0] | (p[1] << 8)));
}
inline uint32_t u32_at(const uint8_t* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// Byte offsets of a block's fields: scale, offset (-1 without), fifth bits
// (-1 without), codes; the scales' width; the values per block.
struct Layout {
    int d, m, qh, qs;
    bool half;
    int qk;
};

inline Layout layout(ggml_v2_type type) {
    switch (type) {
        case GGML_V2_TYPE_Q4_0: return {0, -1, -1, 4, false, 32};
        case GGML_V2_TYPE_Q4_1: return {0, 4, -1, 8, false, 32};
        case GGML_V2_TYPE_Q4_2: return {0, -1, -1, 2, true, 16};
        case GGML_V2_TYPE_Q4_3: return {0, 2, -1, 4, true, 16};
        case GGML_V2_TYPE_Q5_0: return {0, -1, 2, 6, true, 32};
        case GGML_V2_TYPE_Q5_1: return {0, 2, 4, 8, true, 32};
        case GGML_V2_TYPE_Q8_0: return {0, -1, -1, 4, false, 32};
        case GGML_V2_TYPE_Q8_1: return {0, -1, -1, 8, false, 32};
        case GGML_V2_TYPE_Q8_1B: return {0, -1, -1, 12, false, 32};
        default: ADD_FAILURE() << "not a block type"; return {0, -1, -1, 0, false, 1};
    }
}

inline bool is_8bit(ggml_v2_type type) {
    return type == GGML_V2_TYPE_Q8_0 || type == GGML_V2_TYPE_Q8_1 || type == GGML_V2_TYPE_Q8_1B;
}

// Code i of a block: unshuffled byte j holds codes j and j + qk / 2,
// shuffled byte j codes 2j and 2j + 1; bit 4 from qh bit i.
inline int code_at(O order, ggml_v2_type type, const uint8_t* block, int i) {
    const Layout l = layout(type);
    const uint8_t* qs = block + l.qs;
    if (is_8bit(type)) return (int8_t)qs[i];
    const int half = l.qk / 2;
    const int nibble = order == O::unshuffled ? (i < half ? qs[i] & 15 : qs[i - half] >> 4)
                                              : (i % 2 == 0 ? qs[i / 2] & 15 : qs[i / 2] >> 4);
    const int fifth = l.qh >= 0 ? (int)((u32_at(block + l.qh) >> i) & 1) : 0;
    return nibble | fifth << 4;
}

// The inverse: writes code i (its nibble and, for 5-bit formats, its qh bit).
inline void set_code(O order, ggml_v2_type type, uint8_t* block, int i, int code) {
    const Layout l = layout(type);
    uint8_t* qs = block + l.qs;
    if (is_8bit(type)) {
        qs[i] = (uint8_t)(int8_t)code;
        return;
    }
    const int half = l.qk / 2;
    const int byte = order == O::unshuffled ? i % half : i / 2;
    const int shift = (order == O::unshuffled ? i >= half : i % 2 == 1) ? 4 : 0;
    qs[byte] = (uint8_t)((qs[byte] & ~(15 << shift)) | (code & 15) << shift);
    if (l.qh >= 0) {
        uint32_t qh = u32_at(block + l.qh);
        qh = (qh & ~(1u << i)) | (uint32_t)((code >> 4) & 1) << i;
        for (int b = 0; b < 4; ++b) block[l.qh + b] = (uint8_t)(qh >> (8 * b));
    }
}

inline float scale_at(ggml_v2_type type, const uint8_t* block) {
    const Layout l = layout(type);
    return l.half ? half_at(block + l.d) : f32_at(block + l.d);
}
inline float offset_at(ggml_v2_type type, const uint8_t* block) {
    const Layout l = layout(type);
    return l.half ? half_at(block + l.m) : f32_at(block + l.m);
}

// The value of code i, by the formats' rules.
inline float value_at(O order, ggml_v2_type type, const uint8_t* block, int i) {
    const int q = code_at(order, type, block, i);
    const float d = scale_at(type, block);
    switch (type) {
        case GGML_V2_TYPE_Q4_0:
        case GGML_V2_TYPE_Q4_2: return (float)(q - 8) * d;
        case GGML_V2_TYPE_Q5_0: return (float)(q - 16) * d;
        case GGML_V2_TYPE_Q4_1:
        case GGML_V2_TYPE_Q4_3:
        case GGML_V2_TYPE_Q5_1: return std::fma((float)q, d, offset_at(type, block));
        default: return (float)q * d;
    }
}

// A row's values as the test decoder reads them.
inline std::vector<float> decode_row(O order, ggml_v2_type type, const uint8_t* row, int n) {
    const int qk = layout(type).qk;
    const size_t bytes = ggml_v2_type_size(type);
    std::vector<float> out(n / qk * qk);
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = value_at(order, type, row + (i / qk) * bytes, (int)(i % qk));
    }
    return out;
}

inline bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof(float)) == 0; }

} // namespace v2_quant_test
