// Helpers of the host-interface tests: crafted header files, captured
// standard output, and load records with every text pointer set.
#pragma once

#include "host-impl.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

namespace host_test {

inline std::string tiny_model_path() {
    return std::string(HOSTLM_SOURCE_DIR) + "/models/tiny-licenses-f32.gguf";
}

// Little-endian 32-bit words, as the legacy headers hold them.
inline void write_words(const std::string& path, const std::vector<uint32_t>& words) {
    std::ofstream out(path, std::ios::binary);
    for (uint32_t w : words) {
        const char b[4] = {(char)(w & 0xff), (char)(w >> 8 & 0xff), (char)(w >> 16 & 0xff),
                           (char)(w >> 24 & 0xff)};
        out.write(b, 4);
    }
}

inline void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), (std::streamsize)bytes.size());
}

// Standard output (and optionally standard error) while it lives.
class Capture {
public:
    explicit Capture(bool with_stderr = false) : err_(with_stderr) {
        fflush(stdout);
        testing::internal::CaptureStdout();
        if (err_) testing::internal::CaptureStderr();
    }
    ~Capture() {
        if (!done_) finish();
    }
    // Ends the capture; the texts stay readable.
    void finish() {
        fflush(stdout);
        fflush(stderr);
        out_ = testing::internal::GetCapturedStdout();
        if (err_) errs_ = testing::internal::GetCapturedStderr();
        done_ = true;
    }
    const std::string& out() {
        if (!done_) finish();
        return out_;
    }
    const std::string& err() {
        if (!done_) finish();
        return errs_;
    }

private:
    bool        err_;
    bool        done_ = false;
    std::string out_, errs_;
};

inline size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + part.size())) ++n;
    return n;
}

// A load record as a host fills it: every text an empty text.
inline load_model_inputs load_inputs(const std::string& model) {
    static std::string keep;
    keep = model;
    load_model_inputs in{};
    in.threads            = 2;
    in.blas_threads       = 2;
    in.max_context_length = 512;
    in.batch_size         = 8;
    in.f16_kv             = true;
    in.executable_path    = "";
    in.model_filename     = keep.c_str();
    in.lora_filename      = "";
    in.lora_base          = "";
    in.use_mmap           = true;
    in.blas_batch_size    = 512;
    for (auto& s : in.banned_strings) s = "";
    return in;
}

// Token lists for the context-reuse tables: n consecutive ids from first,
// and several lists one after another.
using Tokens = std::vector<int>;

inline Tokens ids(int first, int n) {
    Tokens t((size_t)n);
    for (int i = 0; i < n; ++i) t[(size_t)i] = first + i;
    return t;
}

inline Tokens cat(std::initializer_list<Tokens> parts) {
    Tokens t;
    for (const Tokens& p : parts) t.insert(t.end(), p.begin(), p.end());
    return t;
}

} // namespace host_test
