// The pieces both legacy quantizers share: their tensor tests and the
// "ggjt" version-3 writer.
#include "legacy-quantize.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace {

constexpr uint32_t MAGIC_GGJT   = 0x67676a74; // "ggjt"
constexpr uint32_t GGJT_VERSION = 3;
constexpr size_t   GGJT_ALIGNMENT = 32;

} // namespace

// Both tests are needed: a norm's tensor may also end in "weight" but has one dimension. The
// length test comes before the subtraction, which would wrap for a shorter name.
bool llama_v3_is_weight_matrix(const std::string& name, const std::vector<uint32_t>& ne) {
    static const char suffix[] = "weight";
    const size_t n = sizeof(suffix) - 1;
    return ne.size() == 2 && name.size() >= n && name.compare(name.size() - n, n, suffix) == 0;
}

// For 65536 x 65536 a 32-bit product would be 0 and pass the limit; here it is 2^32 and throws.
// Fewer than two dimensions throw from at().
uint64_t llama_v3_quantize_count(const std::string& name, const std::vector<uint32_t>& ne) {
    // counted in 64 bits: a 32-bit product wraps
    const uint64_t n = (uint64_t)ne.at(0) * ne.at(1);
    if (n > INT_MAX) {
        throw std::runtime_error(llama_v3_format("tensor '%s' has %llu elements (at most %d can be quantized)",
                                                 name.c_str(), (unsigned long long)n, INT_MAX));
    }
    return n;
}

// Rows of 4096 make 16 blocks of 256; rows of 4100 leave 4 elements over and throw. blck must not
// be zero.
void llama_v3_check_whole_blocks(const std::string& name, uint32_t ne0, int blck, const char* type_name) {
    if (ne0 % blck != 0) {
        throw std::runtime_error(llama_v3_format("tensor '%s': rows of %u elements are not whole %s blocks of %d",
                                                 name.c_str(), ne0, type_name, blck));
    }
}

// Nine 32-bit words in a fixed order, which a reader depends on.
void llama_v3_ggjt_writer::write_header(const uint32_t hparams[6], uint32_t ftype) const {
    file.write_u32(MAGIC_GGJT);
    file.write_u32(GGJT_VERSION);
    for (int i = 0; i < 6; ++i) file.write_u32(hparams[i]);
    file.write_u32(ftype);
}

// The length goes first and no terminator follows, so a text may contain zero bytes.
void llama_v3_ggjt_writer::write_token(const std::string& text, float score) const {
    file.write_u32((uint32_t)text.size());
    file.write_raw(text.data(), text.size());
    file.write_raw(&score, sizeof(score));
}

void llama_v3_ggjt_writer::write_tensor(const std::string& name, const std::vector<uint32_t>& ne,
                                        uint32_t type, const void* data, size_t size) const {
    file.write_u32((uint32_t)ne.size());
    file.write_u32((uint32_t)name.size());
    file.write_u32(type);
    file.write_raw(ne.data(), sizeof(ne[0]) * ne.size());
    file.write_raw(name.data(), name.size());
    static const uint8_t zeros[GGJT_ALIGNMENT] = {};
    // Pads the data's start to a multiple of 32: at offset 100 it writes 28 zeros, reaching 128.
    // The outer remainder turns a full 32 into 0 when the offset is already aligned.
    file.write_raw(zeros, (GGJT_ALIGNMENT - file.tell() % GGJT_ALIGNMENT) % GGJT_ALIGNMENT);
    file.write_raw(data, size);
}

void llama_v3_ggjt_writer::finish() const {
    file.flush();
}
