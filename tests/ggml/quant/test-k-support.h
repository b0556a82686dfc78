// What the k-quant tests share: one descriptor per weight format, decoders
// written straight from the byte layouts (independent of the library's own),
// and the hex helpers of the support library.
#pragma once

#include "quant/k-quants.h"
#include "support/support.h"

#include <cstdio>
#include <string>
#include <vector>

namespace kq_test {

// Value i (0..255) of one super-block, read bit by bit from its bytes, with
// the step between neighbouring codes of its sub-block (>= 0) and the range
// [lo, hi] its codes can represent.
struct ValueInfo {
    float value;
    float unit;
    float lo, hi;
    double exact;     // the value before its one rounding to float
    double abs_terms; // |scale term| + |min term|, for error bounds
};
ValueInfo decode_value(ggml_type type, const uint8_t* b, int i);

// Value i of a Q3_K or Q6_K super-block as its integer parts: the value is
// (d × scale) × code.
struct SignedCode {
    float d; // the super-block scale
    int scale;
    int code;
};
SignedCode signed_code(ggml_type type, const uint8_t* b, int i);

struct Format {
    ggml_type type;
    const char* name;
    size_t block_bytes;
    void (*quantize_reference)(const float* x, void* y, int k);
    void (*quantize_row)(const float* x, void* y, int k);
    void (*dequantize)(const void* x, float* y, int k);
    size_t (*quantize_hist)(const float* src, void* dst, int n, int k, int64_t* hist);
    ggml_vec_dot_t vec_dot; // the build's best variant
    bool bit_exact;         // fixed eight-lane frame: the variants agree bit for bit
};

// Random bytes, with half-precision units of either sign in [1e-3, 1].
std::vector<uint8_t> random_block(const Format& f, hostlm_test::Rng& rng);

// Q2_K .. Q6_K in type order.
const std::vector<Format>& formats();
const Format& format(ggml_type type);

inline float half(const uint8_t* p) { return ggml_fp16_to_fp32((ggml_fp16_t)(p[0] | (p[1] << 8))); }

using hostlm_test::hex;
using hostlm_test::repeat;

// Initialises the half-precision table before a test runs.
class KQuantTest : public ::testing::Test {
protected:
    hostlm_test::Context ctx_{16};
};

} // namespace kq_test
