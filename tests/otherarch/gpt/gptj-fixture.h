// GPT-J files written with the project's writer, loaded into fresh records
// of each generation, with what the loader printed; and the GPT-J oracle's
// weights taken from a loaded current-generation model.
#pragma once

#include "otherarch/otherarch.h"
#include "otherarch/gpt/gptj/gptj-impl.h"

#include "legacy-writer.h"
#include "llama/arch-reference.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace gptj_test {

// A small model every generation takes: the v1 library wants heads of a
// multiple of 32 values; n_rot below the head width rotates part of each.
inline mkmodel::GptSpec small_spec(int format) {
    mkmodel::GptSpec s;
    s.format  = format;
    s.n_vocab = 96;
    s.n_ctx   = 32;
    s.n_embd  = 64;
    s.n_head  = 2;
    s.n_layer = 2;
    s.n_rot   = 16;
    s.seed    = 7;
    return s;
}

// Standard output and error of one call.
struct Printed {
    std::string out, err;
};

template <typename F>
int captured(Printed& p, F&& load) {
    fflush(stdout);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int r = load();
    fflush(stdout);
    p.out = testing::internal::GetCapturedStdout();
    p.err = testing::internal::GetCapturedStderr();
    return r;
}

// Loads a file into a fresh record of the generation of `format` (100-104)
// and frees its arena afterwards.
struct Loaded {
    int           result = -1;
    Printed       printed;
    gpt_vocab     vocab;
    gptj_v1_model v1;
    gptj_v2_model v2;
    gptj_model    v3;

    Loaded() = default;
    Loaded(const Loaded&) = delete;
    ~Loaded() {
        if (v1.ctx) ggml_v1_free(v1.ctx);
        if (v2.ctx) ggml_v2_free(v2.ctx);
        if (v3.ctx) ggml_free(v3.ctx);
    }

    void load(const std::string& path, int format, int gpu_layers = 0, int preset_ctx = 2048) {
        v1.hparams.n_ctx = v2.hparams.n_ctx = v3.hparams.n_ctx = preset_ctx;
        result = captured(printed, [&] {
            switch (format) {
            case 100:
            case 101: return legacy_gptj_model_load(path, v1, vocab, (FileFormat)format);
            case 102:
            case 103: return gptj_v2_model_load(path, v2, vocab, gpu_layers);
            default: return gptj_model_load(path, v3, vocab, gpu_layers);
            }
        });
    }
};

// The file as bytes, and back.
std::string read_file(const std::string& path);
void        write_file(const std::string& path, const std::string& bytes);
// Offset of the record head whose name is `name` (n_dims extents).
size_t record_at(const std::string& bytes, const std::string& name, int n_dims);

// The oracle's weights from a loaded current-generation F32 or F16 model.
arch_test::GptjWeights oracle_weights(const gptj_model& m);

} // namespace gptj_test
