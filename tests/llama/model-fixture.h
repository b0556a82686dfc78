// Shared by the model-load tests: a model handle that frees itself, a load
// through the exported entry with its log captured, the GPU device count
// pretended for a scope, and the file's tensor data read by the GGUF reader
// on its own (an independent reference for the loaded bytes).
#pragma once

#include "llama-fixture.h"
#include "support/doubles/cuda-devices.h"

#include <cstring>
#include <memory>
#include <string>

namespace model_test {

struct ModelFree {
    void operator()(llama_model* model) const { llama_free_model(model); }
};
using ModelPtr = std::unique_ptr<llama_model, ModelFree>;

struct LoadResult {
    ModelPtr    model;
    std::string log;
    std::string error; // the text of "error loading model: %s\n", or empty
};

inline llama_model_params params_with(bool use_mmap, int n_gpu_layers = 0) {
    llama_model_params params = llama_model_default_params();
    params.use_mmap     = use_mmap;
    params.n_gpu_layers = n_gpu_layers;
    return params;
}

// Loads through llama_load_model_from_file; params without a progress
// callback get one that ignores the calls, so that the log holds no dots.
inline LoadResult load(const std::string& path, llama_model_params params) {
    if (params.progress_callback == nullptr) {
        params.progress_callback = [](float, void*) {};
    }
    LoadResult r;
    llama_test::LogCapture log;
    r.model.reset(llama_load_model_from_file(path.c_str(), params));
    r.log = log.all();
    const std::string prefix = "error loading model: ";
    const size_t at = r.log.find(prefix);
    if (at != std::string::npos) {
        const size_t begin = at + prefix.size();
        const std::string tail = "\nllama_load_model_from_file: failed to load model\n";
        const size_t end = r.log.find(tail, begin);
        r.error = r.log.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    }
    return r;
}

using GpuDevices = cuda_double::ScopedDevices;

// The file's tensors with their data, as the GGUF reader reads them.
class FileTensors {
public:
    explicit FileTensors(const std::string& path) {
        gguf_read_params params = {/*no_alloc*/ false, &ctx_};
        gguf_ = gguf_init_from_file(path.c_str(), params);
    }
    ~FileTensors() {
        if (gguf_) gguf_free(gguf_);
        if (ctx_) ggml_free(ctx_);
    }
    FileTensors(const FileTensors&) = delete;
    FileTensors& operator=(const FileTensors&) = delete;

    bool ok() const { return gguf_ != nullptr && ctx_ != nullptr; }
    const ggml_tensor* get(const std::string& name) const { return ggml_get_tensor(ctx_, name.c_str()); }

    // True when t holds exactly the file's bytes for its name.
    bool same_data(const ggml_tensor* t) const {
        const ggml_tensor* ref = get(t->name);
        return ref != nullptr && t->data != nullptr && ggml_nbytes(ref) == ggml_nbytes(t) &&
               memcmp(ref->data, t->data, ggml_nbytes(t)) == 0;
    }

private:
    gguf_context* gguf_ = nullptr;
    ggml_context* ctx_  = nullptr;
};

} // namespace model_test
