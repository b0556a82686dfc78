// Shared by the runtime's tests: model files written by the test-model
// writer into a temporary folder, the loader's first steps run with their
// error message caught, and a log capture.
#pragma once

#include "model.h"
#include "model-writer.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace llama_test {

// The real model shipped with the sources.
inline std::string tiny_model_path() {
    return std::string(HOSTLM_SOURCE_DIR) + "/models/tiny-licenses-f32.gguf";
}

// Writes spec to a fresh file of the folder and returns its path.
inline std::string write_model(const hostlm_test::TempDir& dir, const mkmodel::ModelSpec& spec,
                               const std::string& name = "model.gguf") {
    const std::string path = dir.file(name);
    mkmodel::write_model(spec, path);
    return path;
}

// Collects every message of the runtime's logger while it lives.
class LogCapture {
public:
    LogCapture() { llama_log_set(&LogCapture::collect, this); }
    ~LogCapture() { llama_log_set(nullptr, nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::pair<llama_log_level, std::string>> messages;

    std::string all() const {
        std::string text;
        for (const auto& m : messages) text += m.second;
        return text;
    }

private:
    static void collect(llama_log_level level, const char* text, void* user_data) {
        static_cast<LogCapture*>(user_data)->messages.push_back({level, text});
    }
};

// The metadata steps of a model load: loader, architecture, hyper-parameters.
// The model record cannot move: load_meta builds the result in place.
struct Loaded {
    std::unique_ptr<llama_model_loader> ml;
    llama_model model;
    std::string error; // empty on success

    explicit Loaded(const std::string& path) {
        LogCapture quiet;
        try {
            ml.reset(new llama_model_loader(path, false));
            llm_load_arch(*ml, model);
            llm_load_hparams(*ml, model);
        } catch (const std::exception& e) {
            error = e.what();
        }
    }
};

inline Loaded load_meta(const std::string& path) { return Loaded(path); }

} // namespace llama_test
