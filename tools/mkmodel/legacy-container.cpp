// What every legacy writer shares: tensor-list edits, seeded values as
// stored, payload encoding by tensor-library generation, little-endian
// bytes, and the word edits and cut applied to a finished file.
#include "writer-impl.h"

#include "otherarch/ggml_v2/quant/ggml_v2-blocks.h" // where each code sits in either nibble order

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace mkmodel {

// The text is built in a 512-byte buffer and vsnprintf cuts what does not fit, so a message holds
// at most 511 characters. The arguments are not type-checked here, hence the casts to long long at
// the callers.
std::string fmt(const char* f, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof(buf), f, ap);
    va_end(ap);
    return buf;
}

// Has to throw: weight_code, find and encode end in a call to it and return no value on that path.
void fail(const std::string& what) { throw std::runtime_error("mkmodel: " + what); }

// An empty list gives 1, and an extent of zero gives 0.
int64_t element_count(const std::vector<int64_t>& ne) {
    int64_t n = 1;
    for (int64_t d : ne) n *= d;
    return n;
}

// The codes are a numbering of their own, so the enum value cannot simply be cast. A type outside
// the table is an error, not a default.
uint32_t weight_code(enum ggml_type t) {
    switch (t) {
        case GGML_TYPE_F32: return 0;
        case GGML_TYPE_F16: return 1;
        case GGML_TYPE_Q4_0: return 2;
        case GGML_TYPE_Q4_1: return 3;
        case GGML_TYPE_Q8_0: return 7;
        case GGML_TYPE_Q5_0: return 8;
        case GGML_TYPE_Q5_1: return 9;
        case GGML_TYPE_Q2_K: return 10;
        case GGML_TYPE_Q3_K: return 11;
        case GGML_TYPE_Q4_K: return 12;
        case GGML_TYPE_Q5_K: return 13;
        case GGML_TYPE_Q6_K: return 14;
        default: break;
    }
    fail(fmt("no weight code for type %s", ggml_type_name(t)));
}

namespace {

// Never returns null, since a missing name throws. The pointer goes into the vector, so it must
// not be kept across an erase or push_back. With duplicate names the first one wins.
Planned* find(std::vector<Planned>& list, const std::string& name, const char* edit) {
    for (Planned& t : list) {
        if (t.name == name) return &t;
    }
    fail(fmt("%s: the model has no tensor '%s'", edit, name.c_str()));
}

// The initializer is positional and must follow the order of Planned's fields. The tensor starts
// without values of its own, so stored_values seeds it. The check on the extents lets later code
// read ne[0] freely and ignore anything beyond ne[1].
Planned fresh(const TensorSpec& s) {
    Planned p{s.name, s.type, s.shape, role_of(s.name), false, {}, -1};
    if (p.ne.empty() || p.ne.size() > 2) fail(fmt("tensor '%s': 1 or 2 extents", p.name.c_str()));
    return p;
}

} // namespace

// The order of the four passes matters: a tensor can be omitted and then added again under the
// same name, and a type code can target an added tensor, while a reshape or an omission only sees
// the tensors that were there before.
void apply_tensor_edits(std::vector<Planned>& list, const LegacyEdits& e) {
    for (const TensorSpec& r : e.reshape_tensors) {
        Planned* t = find(list, r.name, "--shape");
        // fresh derives the role from the name, which may differ from the one the writer planned,
        // so the planned role is carried over. Values and layout are not: a reshaped tensor is
        // seeded anew.
        const Role role = t->role;
        *t      = fresh(r);
        t->role = role;
    }
    for (const std::string& name : e.omit_tensors) {
        // Called only for its exception when the name is absent; the loop below would pass over
        // that silently.
        find(list, name, "--omit-tensor");
        // Removes each tensor of that name. After an erase the next element has moved to index i,
        // so i advances only when nothing was removed.
        for (size_t i = 0; i < list.size();) {
            if (list[i].name == name) {
                list.erase(list.begin() + (long)i);
            } else {
                ++i;
            }
        }
    }
    for (const TensorSpec& a : e.add_tensors) list.push_back(fresh(a));
    for (const auto& c : e.type_codes) find(list, c.first, "--type-code")->code = c.second;
}

// Values already in the plan are taken as they stand and must number n, because the edits below
// index by the shape. Edits are applied in list order, so a later one overwrites an earlier one.
std::vector<float> stored_values(const Planned& t, uint32_t seed, const LegacyEdits& e) {
    const int64_t n = element_count(t.ne);
    std::vector<float> v;
    if (!t.values.empty()) {
        v = t.values;
    } else if (t.transposed) {
        // seeded as the [ne1, ne0] matrix the other layouts hold, then transposed
        const int64_t rows = t.ne[0], cols = t.ne.size() > 1 ? t.ne[1] : 1;
        std::vector<float> canonical((size_t)n);
        seeded_values(seed, t.name, t.role, cols, canonical.data(), n);
        v.resize((size_t)n);
        for (int64_t r = 0; r < rows; ++r) {
            for (int64_t c = 0; c < cols; ++c) v[(size_t)(c * rows + r)] = canonical[(size_t)(r * cols + c)];
        }
    } else {
        v.resize((size_t)n);
        seeded_values(seed, t.name, t.role, t.ne[0], v.data(), n);
    }
    for (const SetValues& s : e.set_values) {
        if (s.tensor != t.name) continue;
        const int64_t rows = n / t.ne[0];
        if (s.row >= rows) {
            fail(fmt("--set-values: tensor '%s' has %lld rows, not %lld", t.name.c_str(), (long long)rows,
                     (long long)s.row + 1));
        }
        // A negative row means the whole tensor; otherwise rows count from 0. With ne = {4, 3},
        // row 2 sets elements 8 to 11, and row 3 fails above.
        const int64_t from = s.row < 0 ? 0 : s.row * t.ne[0];
        const int64_t to   = s.row < 0 ? n : from + t.ne[0];
        for (int64_t i = from; i < to; ++i) v[(size_t)i] = s.value;
    }
    return v;
}

namespace {

// Tensor library v2's blocks, whose type numbers are the weight's. Both
// orders carry the codes of the new order's quantizer, the old order with
// its nibbles placed as it reads them: the two orders' own quantizers round
// ties differently, and the files of one model should differ only in layout.
// Q4_2 and Q4_3 (type numbers 4 and 5) exist in the old order alone.
std::string encode_v2(bool unshuffled, enum ggml_type type, const std::vector<float>& v, int64_t ne0,
                      const std::string& name) {
    const auto t2 = (enum ggml_v2_type)type;
    if (t2 < GGML_V2_TYPE_Q4_0 || t2 > GGML_V2_TYPE_Q8_0) {
        fail(fmt("tensor '%s': type %d has no tensor library v2 blocks", name.c_str(), (int)type));
    }
    const bool old_only = t2 == GGML_V2_TYPE_Q4_2 || t2 == GGML_V2_TYPE_Q4_3;
    if (old_only && unshuffled) {
        fail(fmt("tensor '%s': %s exists in the old nibble order only", name.c_str(), ggml_v2_type_name(t2)));
    }
    // the half-precision scales go through the table the first context fills
    static const bool tables = [] {
        ggml_v2_init_params p = {0, nullptr, true};
        ggml_v2_free(ggml_v2_init(p));
        return true;
    }();
    (void)tables;
    const int    blck       = ggml_v2_blck_size(t2);
    const size_t block_size = ggml_v2_type_size(t2);
    if (ne0 % blck != 0) {
        fail(fmt("tensor '%s': ne0 %lld is not a multiple of the %s block size %d", name.c_str(), (long long)ne0,
                 ggml_v2_type_name(t2), blck));
    }
    const size_t n_blocks   = v.size() / (size_t)blck;
    std::string out(n_blocks * block_size, '\0');
    int64_t hist[16] = {0};
    if (old_only) {
        ggml_v2_quantize_chunk_v2(t2, v.data(), &out[0], 0, (int)v.size(), hist);
        return out;
    }
    ggml_v2_quantize_chunk(t2, v.data(), &out[0], 0, (int)v.size(), hist);
    // Q8_0 holds no 4-bit codes, so its blocks are the same in both orders.
    if (!unshuffled && t2 != GGML_V2_TYPE_Q8_0) {
        // the 16 bytes of 4-bit codes end every such block
        for (size_t b = 0; b < n_blocks; ++b) {
            uint8_t* qs = (uint8_t*)&out[b * block_size + block_size - 16];
            uint8_t  codes[32];
            // All 32 codes are read out before any is placed, because the new order is written
            // over the same 16 bytes. Whatever precedes them in the block stays untouched.
            for (int j = 0; j < 32; ++j) codes[j] = (uint8_t)ggml_v2_nibble<ggml_v2_order::unshuffled>(qs, j);
            ggml_v2_place_nibbles<ggml_v2_order::shuffled>(codes, 32, qs);
        }
    }
    return out;
}

} // namespace

std::string encode(Blocks blocks, enum ggml_type type, const std::vector<float>& v, int64_t ne0,
                   const std::string& name) {
    const int64_t n = (int64_t)v.size();
    // F32 and F16 do not depend on the block layout, so they are handled before any check on
    // blocks or on ne0.
    if (type == GGML_TYPE_F32) return std::string((const char*)v.data(), v.size() * sizeof(float));
    if (type == GGML_TYPE_F16) {
        std::string out((size_t)n * sizeof(ggml_fp16_t), '\0');
        ggml_fp32_to_fp16_row(v.data(), (ggml_fp16_t*)&out[0], (int)n);
        return out;
    }
    // Branches off before the checks below, which ask the current library about the type;
    // encode_v2 makes its own against v2.
    if (blocks == Blocks::V2 || blocks == Blocks::V2Unshuffled) {
        return encode_v2(blocks == Blocks::V2Unshuffled, type, v, ne0, name);
    }
    const int blck = ggml_blck_size(type);
    // Q8_K and Q8_1 are named because their block sizes would pass the first test.
    if (blck <= 1 || type == GGML_TYPE_Q8_K || type == GGML_TYPE_Q8_1) {
        fail(fmt("tensor '%s': no payload of type %d (F32, F16 and the block formats are written)",
                 name.c_str(), (int)type));
    }
    // The test is on the row, not the total: two rows of 48 fill three blocks of 32, but the
    // middle block would straddle both rows.
    if (ne0 % blck != 0) {
        fail(fmt("tensor '%s': ne0 %lld is not a multiple of the %s block size %d", name.c_str(),
                 (long long)ne0, ggml_type_name(type), blck));
    }
    switch (blocks) {
        case Blocks::Current: {
            // the quantizers read half-precision scales back through the
            // tables the library's first context fills
            static const bool tables = [] {
                ggml_init_params p = {0, nullptr, true};
                ggml_free(ggml_init(p));
                return true;
            }();
            (void)tables;
            std::string out((size_t)(n / blck) * ggml_type_size(type), '\0');
            int64_t hist[16] = {0};
            ggml_quantize_chunk(type, v.data(), &out[0], 0, (int)n, hist);
            return out;
        }
        case Blocks::V2:
        case Blocks::V2Unshuffled: // written above
        case Blocks::V1:           // the quantizers of tensor library v1 are not available yet
            break;
    }
    fail(fmt("tensor '%s': %s blocks of tensor library v1 are not written yet", name.c_str(),
             ggml_type_name(type)));
}

// Shifts make the result independent of the host's byte order: 0x01020304 is appended as 04 03 02
// 01.
void Bytes::u32(uint32_t v) {
    const char b[4] = {(char)(v & 0xff), (char)(v >> 8 & 0xff), (char)(v >> 16 & 0xff), (char)(v >> 24)};
    s.append(b, 4);
}

// Copies the bit pattern, not the numeric value: 1.0f is 0x3f800000 and is appended as 00 00 80
// 3f.
void Bytes::f32(float v) {
    uint32_t u;
    memcpy(&u, &v, 4);
    u32(u);
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // The flush brings a failure of buffered output to light here; the stream's destructor would
    // swallow it.
    if (!out || !out.write(bytes.data(), (std::streamsize)bytes.size()) || !out.flush()) {
        fail(fmt("cannot write %s: %s", path.c_str(), strerror(errno)));
    }
}

// Words are counted in units of 4 bytes from the start of the file. In a 10-byte file word 1
// covers bytes 4 to 7, while word 2 would need 12 bytes and fails. Words are set before the cut,
// so their range is that of the uncut file.
void edit_bytes(std::string& bytes, const std::vector<std::pair<uint32_t, uint32_t>>& set_words, int64_t cut_at) {
    for (const auto& w : set_words) {
        const size_t at = (size_t)w.first * 4;
        if (at + 4 > bytes.size()) {
            fail(fmt("--set-word: word %u is past the end of the %zu-byte file", w.first, bytes.size()));
        }
        Bytes b;
        b.u32(w.second);
        bytes.replace(at, 4, b.s);
    }
    // A negative cut_at means no cut, and 0 leaves an empty file.
    if (cut_at >= 0) {
        if ((size_t)cut_at > bytes.size()) {
            fail(fmt("--cut: %lld is past the end of the %zu-byte file", (long long)cut_at, bytes.size()));
        }
        bytes.resize((size_t)cut_at);
    }
}

// The edits are checked in memory first, so a bad one throws before the file at path is opened.
void finish_file(std::string bytes, const LegacyEdits& e, const std::string& path) {
    edit_bytes(bytes, e.set_words, e.cut_at);
    write_file(path, bytes);
}

// Edits a file in place. It is read whole and closed before write_file truncates it, so an edit
// out of range leaves it as it was.
void edit_file(const std::string& path, const std::vector<std::pair<uint32_t, uint32_t>>& set_words,
               int64_t cut_at) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail(fmt("cannot open %s: %s", path.c_str(), strerror(errno)));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    edit_bytes(bytes, set_words, cut_at);
    write_file(path, bytes);
}

} // namespace mkmodel
