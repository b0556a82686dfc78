// The load road: load_model (format detection, a forced format, the OpenCL
// environment texts, the retry chains between guessed formats) and the
// common part of gpttype_load_model (load settings, context cap, RoPE
// settings, banned strings, main GPU), then the per-format branch.
#include "format-family.h"
#include "load-branches.h"

#include "common.h"
#include "ggml-cuda.h"
#include "ggml.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

namespace {

// Detection's findings, kept across loads: written only for GGUF files.
FileFormat          detected_format = FF_UNKNOWN;
FileFormatExtraMeta detected_meta;

// putenv keeps the text itself, so the three texts live in static storage.
char opencl_configured_env[64];
char opencl_platform_env[64];
char opencl_device_env[64];

bool is_gptj(int f) { return f >= FF_GPTJ_1 && f <= FF_GPTJ_5; }
bool is_gpt2(int f) { return f >= FF_GPT2_1 && f <= FF_GPT2_4; }
bool is_neox(int f) { return f >= FF_NEOX_1 && f <= FF_NEOX_7; }

// The codes tried after the first attempt while attempts answer 2.
std::vector<FileFormat> retry_chain(int f) {
    if (f == FF_GPTJ_1) return {FF_GPTJ_4, FF_GPTJ_3, FF_GPTJ_2};
    if (is_gptj(f)) return {FF_GPTJ_3, FF_GPTJ_2};
    if (is_gpt2(f)) return {FF_GPT2_3, FF_GPT2_2};
    if (f == FF_NEOX_2) return {FF_NEOX_3, FF_NEOX_1};
    if (is_neox(f)) return {FF_NEOX_5, FF_NEOX_1};
    return {};
}

void set_opencl_environment(int32_t s) {
    snprintf(opencl_configured_env, sizeof opencl_configured_env, "GGML_OPENCL_CONFIGURED=%d",
             s > 0 ? 1 : 0);
    snprintf(opencl_platform_env, sizeof opencl_platform_env, "GGML_OPENCL_PLATFORM=%d",
             (s % 100) / 10);
    snprintf(opencl_device_env, sizeof opencl_device_env, "GGML_OPENCL_DEVICE=%d", s % 10);
    putenv(opencl_configured_env);
    putenv(opencl_platform_env);
    putenv(opencl_device_env);
    platformenv = opencl_platform_env;
    deviceenv   = opencl_device_env;
}

// The record's values the runtimes cannot take, settled once per load:
// false (after saying why) when the load cannot go on.
bool settle_inputs(load_model_inputs& in) {
    // A negative size would become a cache of four billion cells.
    if (in.max_context_length < 0) {
        printf("\nCannot load with a context size of %d tokens: it must be positive, or 0 for the "
               "model's own.\n",
               in.max_context_length);
        return false;
    }
    // The runtimes assert a positive thread count.
    if (in.threads <= 0 || in.blas_threads <= 0) {
        const int32_t cores = get_num_physical_cores();
        printf("\nWarning: threads %d, blas_threads %d: a count below 1 takes the %d physical "
               "cores.\n",
               in.threads, in.blas_threads, cores);
        if (in.threads <= 0) in.threads = cores;
        if (in.blas_threads <= 0) in.blas_threads = cores;
    }
    // More threads than the machine runs at once only wait for one another
    // (and a count of thousands cannot all be created).
    const int32_t cpus = (int32_t)std::thread::hardware_concurrency();
    if (cpus > 0 && (in.threads > cpus || in.blas_threads > cpus)) {
        printf("\nWarning: threads %d, blas_threads %d: a count above the %d logical CPUs takes %d.\n",
               in.threads, in.blas_threads, cpus, cpus);
        in.threads      = std::min(in.threads, cpus);
        in.blas_threads = std::min(in.blas_threads, cpus);
    }
    // The runtime writes an adapter into the weights, which a mapped file
    // keeps read-only.
    if (!lora_filename.empty() && in.use_mmap) {
        printf("\nA LoRA adapter is applied: the model is read into memory, not mapped.\n");
        in.use_mmap = false;
    }
    return true;
}

bool load_model_road(const load_model_inputs& given) {
    lora_filename = driver::text_of(given.lora_filename);
    lora_base     = driver::text_of(given.lora_base);

    load_model_inputs inputs = given;
    if (!settle_inputs(inputs)) return false;

    const std::string path = driver::text_of(inputs.model_filename);
    detected_format        = check_file_format(path, &detected_meta);
    if (inputs.forced_format != 0) {
        printf("\nWARNING: FILE FORMAT FORCED TO VER %d\nIf incorrect, loading may fail or crash.\n",
               inputs.forced_format);
        detected_format = (FileFormat)inputs.forced_format;
    }

    set_opencl_environment(inputs.opencl_device_selector);
    executable_path = driver::text_of(inputs.executable_path);

    const FileFormat first = detected_format;
    printf("\n---\nIdentified as %s model: (ver %d)\nAttempting to Load...\n---\n",
           driver::format_family_of(first).name, (int)first);
    if (inputs.max_context_length == 0 && first != FF_UNKNOWN && !driver::format_family_of(first).own_context) {
        printf("\nCannot load with a context size of 0 tokens: a %s file of this format holds no context "
               "size of its own; give one.\n",
               driver::format_family_of(first).name);
        return false;
    }
    ModelLoadResult result = gpttype_load_model(inputs, first, detected_meta);
    if (first == FF_UNKNOWN && inputs.forced_format == 0) {
        // "Unknown Model" alone does not say what is wrong with the file.
        const std::string why = driver::why_not_a_model(path);
        if (!why.empty()) printf("Cannot load '%s': %s.\n", path.c_str(), why.c_str());
    }
    for (FileFormat next : retry_chain(first)) {
        if (result != RETRY_LOAD) break;
        detected_format = next;
        printf("\n---\nRetrying as %s model: (ver %d)\nAttempting to Load...\n---\n",
               driver::format_family_of(next).name, (int)next);
        result = gpttype_load_model(inputs, next, detected_meta);
    }
    const bool loaded = result != FAIL && result != RETRY_LOAD;
    // The loaders said why; this says the road has ended.
    if (!loaded && first != FF_UNKNOWN) {
        printf("Cannot load '%s': no %s loader took it (last tried: ver %d).\n", path.c_str(),
               driver::format_family_of(detected_format).name, (int)detected_format);
    }
    return loaded;
}

} // namespace

namespace driver {

rope_settings choose_rope(const load_model_inputs& inputs, FileFormat format,
                          const FileFormatExtraMeta& meta, int32_t n_ctx) {
    rope_settings rope;
    if (inputs.rope_freq_scale > 0.0f) {
        rope.scale = inputs.rope_freq_scale;
        rope.base  = inputs.rope_freq_base;
        printf("Using Custom RoPE scaling (scale:%.3f, base:%.1f).\n", rope.scale, rope.base);
        return rope;
    }
    rope.scale = 1.0f;
    rope.base  = 10000.0f;
    if (n_ctx > 2048) {
        float e = (float)n_ctx;
        if (format_family_of(format).gguf && meta.n_ctx_train > 2048) {
            // The file was trained beyond 2048: scale by the whole multiples.
            const int32_t factor = meta.n_ctx_train / 2048;
            e = (float)(int32_t)((float)n_ctx / (float)factor);
        }
        if (e > 2048.0f) {
            static const struct { float up_to, base; } table[] = {
                {3072, 26000},  {4096, 32000},   {6144, 54000},   {8192, 82684},
                {12288, 140000}, {16384, 200000}, {24576, 320000},
            };
            rope.base = 440000.0f;
            for (const auto& row : table) {
                if (e <= row.up_to) {
                    rope.base = row.base;
                    break;
                }
            }
        }
        rope.base = std::max(rope.base, meta.rope_freq_base_train);
    }
    printf("Using automatic RoPE scaling (scale:%.3f, base:%.1f)\n", rope.scale, rope.base);
    return rope;
}

ModelLoadResult load_branch(const load_context& lc) {
    family = &format_family_of(file_format);
    return family->load(lc);
}

} // namespace driver

ModelLoadResult gpttype_load_model(const load_model_inputs inputs, FileFormat in_file_format,
                                   FileFormatExtraMeta in_file_format_meta) {
    using namespace driver;
    ggml_time_init();
    // an earlier model, or what a failed attempt left, means nothing to this one
    release_model();
    file_format = in_file_format;

    threads = host_settings.n_threads = inputs.threads;
    blas_threads = host_settings.n_threads_batch = inputs.blas_threads;
    batch_size = host_settings.n_batch = inputs.batch_size;
    host_settings.model = text_of(inputs.model_filename);
    use_smart_context   = inputs.use_smart_context;
    use_context_shift   = inputs.use_context_shift;
    debug_mode          = inputs.debug_mode;
    blas_batch_size     = inputs.blas_batch_size <= 0 ? 8 : inputs.blas_batch_size;
    host_settings.memory_f16 = inputs.f16_kv;

    int32_t n_ctx = inputs.max_context_length;
    if (n_ctx > 16384 && !format_family_of(file_format).gguf) {
        printf("Warning: Only GGUF models can use max context above 16k. Max context lowered to 16k.\n");
        n_ctx = 16384;
    }
    host_settings.n_ctx = n_ctx;
    loaded_n_ctx        = n_ctx;
    gptj_ctx_v1.hparams.n_ctx = gptj_ctx_v2.hparams.n_ctx = gptj_ctx_v3.hparams.n_ctx = n_ctx;
    gpt2_ctx_v1.hparams.n_ctx = gpt2_ctx_v2.hparams.n_ctx = gpt2_ctx_v3.hparams.n_ctx = n_ctx;
    neox_ctx_v2.hparams.n_ctx = neox_ctx_v3.hparams.n_ctx = n_ctx;
    mpt_ctx_v3.hparams.n_ctx = n_ctx;

    const rope_settings rope = choose_rope(inputs, file_format, in_file_format_meta, n_ctx);
    rope_freq_base  = rope.base;
    rope_freq_scale = rope.scale;
    gptj_ctx_v3.hparams.rope_freq_base  = neox_ctx_v3.hparams.rope_freq_base  = rope.base;
    gptj_ctx_v3.hparams.rope_freq_scale = neox_ctx_v3.hparams.rope_freq_scale = rope.scale;

    banned_token_strings.clear();
    for (const char* s : inputs.banned_strings) {
        if (s != nullptr && s[0] != '\0') banned_token_strings.emplace_back(s);
    }

    printf("System Info: %s\n", llama_print_system_info());

    if (ggml_cpu_has_gpublas() && inputs.cuda_main_device > 0) {
        printf("CUBLAS: Set main device to %d\n", inputs.cuda_main_device);
        ggml_cuda_set_main_device(inputs.cuda_main_device);
    }

    SetQuantsUnshuffled(false);

    // What an earlier model's state held, and the ids of its vocabulary,
    // mean nothing to the new one.
    context_tokens.clear();
    smart_context_buffer.clear();
    banned_token_ids.clear();
    n_past = 0;

    load_context lc;
    lc.inputs   = inputs;
    lc.path     = host_settings.model;
    lc.n_ctx    = n_ctx;
    lc.rope     = rope;
    lc.main_gpu = std::max(0, inputs.cuda_main_device);
    lc.meta     = in_file_format_meta;
    return load_branch(lc);
}

extern "C" HOSTLM_API bool load_model(const load_model_inputs inputs) {
    try {
        // A running request finishes on the model it started with.
        std::lock_guard<std::mutex> request(driver::request_mutex);
        driver::model_loaded = false;
        driver::model_loaded = load_model_road(inputs);
        return driver::model_loaded;
    } catch (const std::exception& e) {
        printf("\nModel load failed: %s\n", e.what());
    } catch (...) {
        printf("\nModel load failed.\n");
    }
    return false;
}
