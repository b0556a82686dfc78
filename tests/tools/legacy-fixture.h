// What the writer's tests share: a reader of the legacy containers written
// from their layouts alone (header words, the vocabulary, each tensor
// record's name, type word, extents and data), a small GPT-family spec, and
// the text of a writer's refusal.
#pragma once

#include "ggml_v1.h"
#include "ggml_v2.h"

#include "ggml.h"
#include "legacy-writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace legacy_test {

enum class Container {
    GptCounted, // header words, a count, entries
    GptPlain,   // header words, n_vocab (header word `vocab_word`) entries
    Rwkv,       // header words, no vocabulary; RWKV type indices
    LlamaGgml,  // hyper-parameters, entries without scores
    LlamaGgmf,  // entries with scores, data unaligned
    LlamaGgjt,  // entries with scores, data aligned to 32 bytes
};

struct Record {
    std::string           name;
    uint32_t              type = 0; // the record's word
    std::vector<uint32_t> ne;
    size_t                data = 0; // offset
    size_t                size = 0; // bytes
};

struct File {
    std::string              bytes;
    std::vector<uint32_t>    words; // after the magic (LLaMA: after the version)
    std::vector<std::string> vocab;
    std::vector<float>       scores;
    std::vector<Record>      records;

    const Record* find(const std::string& name) const {
        for (const Record& r : records) {
            if (r.name == name) return &r;
        }
        return nullptr;
    }
    // The record's data as floats (F32 or F16 records).
    std::vector<float> floats(const Record& r, bool f16) const {
        std::vector<float> v(r.size / (f16 ? 2 : 4));
        for (size_t i = 0; i < v.size(); ++i) {
            if (f16) {
                ggml_fp16_t h;
                memcpy(&h, bytes.data() + r.data + 2 * i, 2);
                v[i] = ggml_fp16_to_fp32(h);
            } else {
                memcpy(&v[i], bytes.data() + r.data + 4 * i, 4);
            }
        }
        return v;
    }
};

inline std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Bytes of data of a record of `type` (a current type code, or an RWKV index).
// generation: the tensor library whose blocks the data holds (1 and 2 for
// the legacy ones, whose 32-element blocks keep a float scale).
inline size_t data_size(Container c, uint32_t type, const std::vector<uint32_t>& ne, int generation = 3) {
    static const int rwkv_to_ggml[10] = {0, 1, 2, 3, -1, -1, -1, 6, 7, 8};
    int t = (int)type;
    if (c == Container::Rwkv) t = type < 10 ? rwkv_to_ggml[type] : -1;
    if (t < 0 || t >= GGML_TYPE_COUNT || ggml_blck_size((ggml_type)t) == 0) return SIZE_MAX;
    size_t n = 1;
    for (uint32_t d : ne) n *= d;
    size_t block_bytes = ggml_type_size((ggml_type)t);
    if (generation == 2 && t < GGML_V2_TYPE_COUNT) block_bytes = ggml_v2_type_size((ggml_v2_type)t);
    if (generation == 1 && (t == GGML_TYPE_Q4_0 || t == GGML_TYPE_Q4_1)) {
        block_bytes = ggml_v1_type_size(t == GGML_TYPE_Q4_0 ? GGML_V1_TYPE_Q4_0 : GGML_V1_TYPE_Q4_1);
    }
    return n / (size_t)ggml_blck_size((ggml_type)t) * block_bytes;
}

// Reads path; header_words counts the words after the magic (and version).
// A record that runs past the end of the file ends the walk with a failure.
inline File read_file(const std::string& path, Container c, size_t header_words, size_t vocab_word = 0,
                      int generation = 3) {
    File f;
    f.bytes = read_bytes(path);
    size_t pos = 0;
    bool ok = true;
    auto u32 = [&]() {
        uint32_t v = 0;
        if (pos + 4 > f.bytes.size()) {
            ok = false;
            return v;
        }
        memcpy(&v, f.bytes.data() + pos, 4);
        pos += 4;
        return v;
    };
    auto text = [&](size_t n) {
        if (pos + n > f.bytes.size()) {
            ok = false;
            return std::string();
        }
        std::string s = f.bytes.substr(pos, n);
        pos += n;
        return s;
    };
    const bool llama = c == Container::LlamaGgml || c == Container::LlamaGgmf || c == Container::LlamaGgjt;
    u32(); // magic
    if (llama && c != Container::LlamaGgml) u32(); // version: ggmf and ggjt; the tests know which
    for (size_t i = 0; i < header_words; ++i) f.words.push_back(u32());
    size_t entries = 0;
    if (c == Container::GptCounted) entries = u32();
    if (c == Container::GptPlain) entries = f.words.at(vocab_word);
    if (llama) entries = f.words.at(0);
    for (size_t i = 0; i < entries && ok; ++i) {
        f.vocab.push_back(text(u32()));
        if (c == Container::LlamaGgmf || c == Container::LlamaGgjt) {
            const uint32_t s = u32();
            float v;
            memcpy(&v, &s, 4);
            f.scores.push_back(v);
        }
    }
    while (ok && pos < f.bytes.size()) {
        Record r;
        const uint32_t n_dims = u32(), name_len = u32();
        r.type = u32();
        if (n_dims == 0 || n_dims > 2) {
            ADD_FAILURE() << path << ": a record of " << n_dims << " extents at " << pos;
            break;
        }
        for (uint32_t d = 0; d < n_dims; ++d) r.ne.push_back(u32());
        r.name = text(name_len);
        if (c == Container::LlamaGgjt) pos += (32 - pos % 32) % 32;
        r.data = pos;
        r.size = data_size(c, r.type, r.ne, generation);
        if (!ok || r.size == SIZE_MAX || pos + r.size > f.bytes.size()) {
            ok = false;
            break;
        }
        pos += r.size;
        f.records.push_back(r);
    }
    EXPECT_TRUE(ok) << path << ": the records do not end with the file";
    return f;
}

inline std::string tiny_model_path() { return std::string(HOSTLM_SOURCE_DIR) + "/models/tiny-licenses-f32.gguf"; }

// A GPT-family model of the format: n_embd 8, 2 heads, 1 layer, 16 tokens.
inline mkmodel::GptSpec small_gpt(int format, uint32_t n_vocab = 16) {
    mkmodel::GptSpec s;
    s.format  = format;
    s.n_vocab = n_vocab;
    s.n_embd  = 8;
    s.n_head  = 2;
    s.n_layer = 1;
    s.n_ctx   = 16;
    return s;
}

// The message of what write throws, or "".
inline std::string error_of(const std::function<void()>& write) {
    try {
        write();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

} // namespace legacy_test
