// What the RWKV tests share: small seeded model files written with the
// project's writer, contexts that free themselves, and the thread's error
// record read (and cleared) around a call.
#pragma once

#include "rwkv-impl.h"

#include "legacy-writer.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace rwkv_test {

// A version-101 F32 model: 2 layers of 32, 40 tokens, feed-forward 64.
inline mkmodel::RwkvSpec small_spec() {
    mkmodel::RwkvSpec s;
    s.n_vocab = 40;
    s.n_embed = 32;
    s.n_layer = 2;
    s.n_ffn   = 64;
    s.seed    = 7;
    return s;
}

inline std::string write_model(const hostlm_test::TempDir& dir, const mkmodel::RwkvSpec& spec,
                               const std::string& name = "model.bin") {
    const std::string path = dir.file(name);
    mkmodel::write_rwkv_model(spec, path);
    return path;
}

struct context_deleter {
    void operator()(rwkv_context* ctx) const { rwkv_free(ctx); }
};
using Context = std::unique_ptr<rwkv_context, context_deleter>;

// Loads with printing off; the thread's flags are cleared first.
inline Context load_quietly(const std::string& path, uint32_t n_threads = 2) {
    rwkv_set_print_errors(nullptr, false);
    Context ctx(rwkv_init_from_file(path.c_str(), n_threads));
    rwkv_set_print_errors(nullptr, true);
    return ctx;
}

// A call's standard error while it runs.
template <typename F>
std::string stderr_of(F&& f) {
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

} // namespace rwkv_test
