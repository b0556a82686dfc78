// Tensor library v2's quantization entry points for model files: the
// per-format functions with their code histograms in both nibble orders,
// and the two chunk dispatchers. They always use the reference quantizers
// and never read quants_unshuffled: the function called fixes the order.
#include "quant/ggml_v2-quants.h"

#include "ggml/quant/quant-rules.h"

using namespace ggml_quant;
using O = ggml_v2_order;

namespace {

// One counter serves both nibble orders, because a histogram depends on which codes occur and not
// on where they sit. The byte count comes from the block type, so formats with differently sized
// qs can share it.
template <typename B> void count_q4(const B& b, int64_t* hist) {
    count_nibbles(b.qs, (int)sizeof(b.qs), hist);
}

// The 5-bit code is assembled by the order's rule before it is counted.
template <typename B, O order> void count_q5(const B& b, int64_t* hist) {
    // The qh bits keep their places in both orders but the low nibbles do not. Reading with the
    // wrong order would join one code's fifth bit to another code's low bits and so count codes
    // that were never stored.
    const uint32_t qh = ggml_v2_load_qh(b.qh);
    for (int j = 0; j < 32; ++j) count_code5(ggml_v2_code5<order>(b.qs, qh, j), hist);
}

// Codes here are whole bytes, so there is no nibble order to choose and no template.
void count_q8(const block_v2_q8_0& b, int64_t* hist) { count_codes8(b.qs, QK8_0, hist); }

} // namespace

// ---------------------------------------------------------------------------
// Unshuffled order

size_t ggml_v2_quantize_q4_0(const float* src, void* dst, int n, int k, int64_t* hist) {
    // The row function writes through a void pointer, so nothing checks that it matches the block
    // type given to the template. The row function, block, QK constant and counter have to be
    // changed together in each of these wrappers.
    return quantize_with_hist<block_v2_q4_0, QK4_0>(ggml_v2_quantize_row_q4_0_unshuffled_reference,
                                                    src, dst, n, k, hist, count_q4<block_v2_q4_0>);
}

size_t ggml_v2_quantize_q4_1(const float* src, void* dst, int n, int k, int64_t* hist) {
    return quantize_with_hist<block_v2_q4_1, QK4_1>(ggml_v2_quantize_row_q4_1_unshuffled_reference,
                                                    src, dst, n, k, hist, count_q4<block_v2_q4_1>);
}

size_t ggml_v2_quantize_q5_0(const float* src, void* dst, int n, int k, int64_t* hist) {
    // For the 5-bit formats the order is named twice, in the row function and in the counter. If
    // the two disagree the stored blocks are still right but the histogram is wrong.
    return quantize_with_hist<block_v2_q5_0, QK5_0>(
        ggml_v2_quantize_row_q5_0_unshuffled_reference, src, dst, n, k, hist,
        count_q5<block_v2_q5_0, O::unshuffled>);
}

size_t ggml_v2_quantize_q5_1(const float* src, void* dst, int n, int k, int64_t* hist) {
    return quantize_with_hist<block_v2_q5_1, QK5_1>(
        ggml_v2_quantize_row_q5_1_unshuffled_reference, src, dst, n, k, hist,
        count_q5<block_v2_q5_1, O::unshuffled>);
}

size_t ggml_v2_quantize_q8_0(const float* src, void* dst, int n, int k, int64_t* hist) {
    return quantize_with_hist<block_v2_q8_0, QK8_0>(ggml_v2_quantize_row_q8_0_reference, src, dst,
                                                    n, k, hist, count_q8);
}

// ---------------------------------------------------------------------------
// Shuffled order

size_t ggml_v2_quantize_q4_0_v2(const float* src, void* dst, int n, int k, int64_t* hist) {
    return quantize_with_hist<block_v2_q4_0, QK4_0>(ggml_v2_quantize_row_q4_0_shuffled_reference,
                                                    src, dst, n, k, hist, count_q4<block_v2_q4_0>);
}

size_t ggml_v2_quantize_q4_1_v2(const float* src, void* dst, int n, int k, int64_t* hist) {
    return quantize_with_hist<block_v2_q4_1, QK4_1>(ggml_v2_quantize_row_q4_1_shuffled_reference,
                                                    src, dst, n, k, hist, count_q4<block_v2_q4_1>);
}

// The reference quantizer for this format has no order in its name, because there is no unshuffled
// counterpart to tell it from. The same holds for q4_3.
size_t ggml_v2_quantize_q4_2_v2(const float* src, void* dst, int n, int k, int64_t* hist) {
    return quantize_with_hist<block_v2_q4_2, QK4_2>(ggml_v2_quantize_row_q4_2_reference, src, dst,
                                                    n, k, hist, count_q4<block_v2_q4_2>);
}

size_t ggml_v2_quantize_q4_3_v2(const float* src, void* dst, int n, int k, int64_t* hist) {
    return quantize_with_hist<block_v2_q4_3, QK4_3>(ggml_v2_quantize_row_q4_3_reference, src, dst,
                                                    n, k, hist, count_q4<block_v2_q4_3>);
}

size_t ggml_v2_quantize_q5_0_v2(const float* src, void* dst, int n, int k, int64_t* hist) {
    return quantize_with_hist<block_v2_q5_0, QK5_0>(ggml_v2_quantize_row_q5_0_shuffled_reference,
                                                    src, dst, n, k, hist,
                                                    count_q5<block_v2_q5_0, O::shuffled>);
}

size_t ggml_v2_quantize_q5_1_v2(const float* src, void* dst, int n, int k, int64_t* hist) {
    return quantize_with_hist<block_v2_q5_1, QK5_1>(ggml_v2_quantize_row_q5_1_shuffled_reference,
                                                    src, dst, n, k, hist,
                                                    count_q5<block_v2_q5_1, O::shuffled>);
}

size_t ggml_v2_quantize_q8_0_v2(const float* src, void* dst, int n, int k, int64_t* hist) {
    // The bytes of q8_0 are the same in both orders. This name exists so that each format in the
    // shuffled table has an entry of its own.
    return ggml_v2_quantize_q8_0(src, dst, n, k, hist);
}

// ---------------------------------------------------------------------------
// Chunk dispatchers

namespace {

// A type a dispatcher takes: its per-format function, its blocks, and the
// condition that start must meet.
struct ChunkType {
    int type;
    size_t (*quantize)(const float* src, void* dst, int n, int k, int64_t* hist);
    // Values per block and bytes per block together turn a position in src into a byte position in
    // dst.
    int qk;
    size_t block_bytes;
    // The text handed to the abort when start is not on a block boundary.
    const char* condition;
};

// The # operator uses the argument as written, so the message names the constant, as in "start %
// QK5_0 == 0", while the plain QK beside it gives the number that the check uses.
#define V2_CHUNK_TYPE(type, fn, QK, block) {type, fn, QK, sizeof(block), "start % " #QK " == 0"}

// A type missing from this table makes the dispatcher return 0, so adding a format to a wrapper
// above is not enough to make it reachable through a chunk call.
const ChunkType kUnshuffledTypes[] = {
    V2_CHUNK_TYPE(GGML_V2_TYPE_Q4_0, ggml_v2_quantize_q4_0, QK4_0, block_v2_q4_0),
    V2_CHUNK_TYPE(GGML_V2_TYPE_Q4_1, ggml_v2_quantize_q4_1, QK4_1, block_v2_q4_1),
    V2_CHUNK_TYPE(GGML_V2_TYPE_Q5_0, ggml_v2_quantize_q5_0, QK5_0, block_v2_q5_0),
    V2_CHUNK_TYPE(GGML_V2_TYPE_Q5_1, ggml_v2_quantize_q5_1, QK5_1, block_v2_q5_1),
    V2_CHUNK_TYPE(GGML_V2_TYPE_Q8_0, ggml_v2_quantize_q8_0, QK8_0, block_v2_q8_0),
};

// The type numbers are the same as in the unshuffled table although the nibble layout differs. A
// type alone therefore does not tell which order a block of data has.
const ChunkType kShuffledTypes[] = {
    V2_CHUNK_TYPE(GGML_V2_TYPE_Q4_0, ggml_v2_quantize_q4_0_v2, QK4_0, block_v2_q4_0),
    V2_CHUNK_TYPE(GGML_V2_TYPE_Q4_1, ggml_v2_quantize_q4_1_v2, QK4_1, block_v2_q4_1),
    V2_CHUNK_TYPE(GGML_V2_TYPE_Q4_2, ggml_v2_quantize_q4_2_v2, QK4_2, block_v2_q4_2),
    V2_CHUNK_TYPE(GGML_V2_TYPE_Q4_3, ggml_v2_quantize_q4_3_v2, QK4_3, block_v2_q4_3),
    V2_CHUNK_TYPE(GGML_V2_TYPE_Q5_0, ggml_v2_quantize_q5_0_v2, QK5_0, block_v2_q5_0),
    V2_CHUNK_TYPE(GGML_V2_TYPE_Q5_1, ggml_v2_quantize_q5_1_v2, QK5_1, block_v2_q5_1),
    V2_CHUNK_TYPE(GGML_V2_TYPE_Q8_0, ggml_v2_quantize_q8_0_v2, QK8_0, block_v2_q8_0),
};

#undef V2_CHUNK_TYPE

// The n values src[start] onward as one row, into the blocks from block
// start / QK on. Types the order does not store write nothing.
template <size_t N>
size_t quantize_chunk(const ChunkType (&types)[N], int type, const float* src, void* dst,
                      int start, int n, int64_t* hist) {
    // The array is passed by reference so that its length is deduced; a new table entry needs no
    // count updated elsewhere.
    for (const ChunkType& t : types) {
        if (t.type != type) continue;
        // A start inside a block cannot be placed: with blocks of 32, start = 48 divides to block
        // 1, and values from 48 on would be written where those from 32 on belong.
        if (start % t.qk != 0) ggml_v2_abort_assert(GGML_V2_SOURCE, __LINE__, t.condition);
        // dst is the start of the whole output, not of this chunk. For q5_0 a block is 2 + 4 + 16
        // = 22 bytes, so start = 96 gives block 3 at byte 66. The cast makes the multiplication
        // run in size_t rather than int.
        uint8_t* blocks = static_cast<uint8_t*>(dst) + (size_t)(start / t.qk) * t.block_bytes;
        // n is passed as the row length too, so the chunk is quantized as one row whatever the
        // tensor's real row length is. Blocks do not depend on their neighbours, so the bytes come
        // out the same.
        return t.quantize(src + start, blocks, n, n, hist);
    }
    // Nothing was written and hist is untouched; the 0 is the caller's only sign that the type was
    // not taken. The start check is skipped as well.
    return 0;
}

} // namespace

// q4_2 and q4_3 exist in the shuffled order only.
size_t ggml_v2_quantize_chunk(int type, const float* src, void* dst, int start, int n,
                              int64_t* hist) {
    return quantize_chunk(kUnshuffledTypes, type, src, dst, start, n, hist);
}

// The caller picks the nibble order by picking this function or the one above. For a 4-bit or
// 5-bit type both accept, a mistaken choice raises no error and gives blocks that decode to
// scrambled values.
size_t ggml_v2_quantize_chunk_v2(int type, const float* src, void* dst, int start, int n,
                                 int64_t* hist) {
    return quantize_chunk(kShuffledTypes, type, src, dst, start, n, hist);
}
