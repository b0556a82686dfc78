// Hand-built GGUF images for the reader and writer tests: a byte builder that
// speaks the version-1 and version-2/3 layouts, and a reader wrapper that
// captures what the reader prints.
#pragma once

#include "ggml.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace gguf_test {

struct GgufFree {
    void operator()(gguf_context* ctx) const { gguf_free(ctx); }
};
using GgufPtr = std::unique_ptr<gguf_context, GgufFree>;

// Little-endian bytes of a GGUF file, field by field; counts, string lengths
// and dimensions take the width of the chosen version.
class Bytes {
public:
    explicit Bytes(uint32_t version = 3) : v1_(version == 1) {}

    Bytes& raw(const void* p, size_t n) {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        data.insert(data.end(), b, b + n);
        return *this;
    }
    template <typename T>
    Bytes& val(T v) { return raw(&v, sizeof(v)); }
    Bytes& u8(uint8_t v) { return val(v); }
    Bytes& u32(uint32_t v) { return val(v); }
    Bytes& u64(uint64_t v) { return val(v); }
    Bytes& count(uint64_t n) { return v1_ ? u32(static_cast<uint32_t>(n)) : u64(n); }
    Bytes& str(const std::string& s) { return count(s.size()).raw(s.data(), s.size()); }

    // magic, version, n_tensors, n_kv
    Bytes& header(uint32_t version, uint64_t n_tensors, uint64_t n_kv) {
        return raw("GGUF", 4).u32(version).count(n_tensors).count(n_kv);
    }
    // key and type code; the value follows
    Bytes& key(const std::string& k, uint32_t type) { return str(k).u32(type); }
    template <typename T>
    Bytes& kv(const std::string& k, gguf_type type, T v) { return key(k, type).val(v); }
    Bytes& kv_str(const std::string& k, const std::string& v) {
        return key(k, GGUF_TYPE_STRING).str(v);
    }
    Bytes& info(const std::string& name, std::initializer_list<uint64_t> ne, uint32_t type,
                uint64_t offset) {
        str(name).u32(static_cast<uint32_t>(ne.size()));
        for (uint64_t n : ne) count(n);
        return u32(type).u64(offset);
    }
    Bytes& pad(size_t alignment) {
        while (data.size() % alignment != 0) data.push_back(0);
        return *this;
    }
    Bytes& zeros(size_t n) {
        data.insert(data.end(), n, 0);
        return *this;
    }
    size_t size() const { return data.size(); }

    std::vector<uint8_t> data;

private:
    bool v1_;
};

inline std::string write_file(const hostlm_test::TempDir& dir, const std::string& name,
                              const std::vector<uint8_t>& bytes) {
    const std::string path = dir.file(name);
    FILE* f = fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr) << path;
    if (f == nullptr) return path;
    if (!bytes.empty()) {
        EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    }
    fclose(f);
    return path;
}

inline std::vector<uint8_t> read_file(const std::string& path) {
    std::vector<uint8_t> bytes;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return bytes;
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    fclose(f);
    return bytes;
}

// How the reader is asked: no tensor context, data-less tensors, or the
// data section loaded.
enum class Mode { kMetaOnly, kNoAlloc, kLoad };

struct Read {
    GgufPtr       ctx;
    ggml_context* data_ctx = nullptr; // freed by the destructor
    std::string   err;                // everything the reader printed on stderr

    Read() = default;
    Read(Read&& o) noexcept : ctx(std::move(o.ctx)), data_ctx(o.data_ctx), err(std::move(o.err)) {
        o.data_ctx = nullptr;
    }
    ~Read() {
        if (data_ctx) ggml_free(data_ctx);
    }
};

inline Read read_gguf(const std::string& path, Mode mode) {
    Read r;
    gguf_read_params params = {mode == Mode::kNoAlloc, nullptr};
    if (mode != Mode::kMetaOnly) params.ctx = &r.data_ctx;
    hostlm_test::first_ggml_init();
    testing::internal::CaptureStderr();
    r.ctx.reset(gguf_init_from_file(path.c_str(), params));
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

} // namespace gguf_test
