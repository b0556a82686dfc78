// Decoding a LLaMA model of realistic width (n_embd 2048, 16 layers, n_ff
// 5632; mkmodel's synthetic vocabulary has 1024 tokens) written by mkmodel
// to a temporary file:
// prompt processing of a 256-token batch, reported as FLOP/s against the FMA
// peak, and generation of single tokens after it, reported as the time the
// weights take to stream at the measured read bandwidth over the time a
// token takes. F16 weights, and the quantized types given (Q4_0, Q8_0 and
// Q4_K by default), quantized here from the F16 file.
//
// Usage: bench-decode [threads] [type ...]
#include "bench-common.h"

#include "llama.h"
#include "model-writer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kPrompt = 256;
constexpr int kCtx    = 512;

mkmodel::ModelSpec bench_spec() {
    mkmodel::ModelSpec spec;
    spec.arch    = "llama";
    spec.name    = "bench-decode";
    spec.n_vocab = 1024;
    spec.n_ctx   = 2048;
    spec.n_embd  = 2048;
    spec.n_head  = 16;
    spec.n_layer = 16;
    spec.n_ff    = 5632;
    spec.wtype   = GGML_TYPE_F16;
    return spec;
}

// A copy of the F16 file with every matrix but the token embedding in type.
bool quantize_file(const std::string& src, const std::string& dst, ggml_type type) {
    ggml_context* data = nullptr;
    gguf_read_params params = {/*no_alloc*/ false, &data};
    gguf_context* in = gguf_init_from_file(src.c_str(), params);
    if (in == nullptr) return false;

    gguf_context* out = gguf_init_empty();
    gguf_set_kv(out, in);
    std::vector<std::vector<uint8_t>> blocks;
    std::vector<float> row;
    for (int i = 0; i < gguf_get_n_tensors(in); ++i) {
        const char* name = gguf_get_tensor_name(in, i);
        ggml_tensor* t = ggml_get_tensor(data, name);
        gguf_add_tensor(out, t);
        if (t->n_dims != 2 || t->type != GGML_TYPE_F16 || strcmp(name, "token_embd.weight") == 0) {
            continue;
        }
        const int64_t n_per_row = t->ne[0];
        const size_t  row_bytes = (size_t)n_per_row / ggml_blck_size(type) * ggml_type_size(type);
        blocks.emplace_back(row_bytes * (size_t)t->ne[1]);
        row.resize((size_t)n_per_row);
        int64_t hist[16] = {};
        for (int64_t r = 0; r < t->ne[1]; ++r) {
            const char* src_row = (const char*)t->data + r * t->nb[1];
            ggml_fp16_to_fp32_row((const ggml_fp16_t*)src_row, row.data(), (int)n_per_row);
            ggml_quantize_chunk(type, row.data(), blocks.back().data() + r * row_bytes, 0,
                                (int)n_per_row, hist);
        }
        gguf_set_tensor_type(out, name, type);
        gguf_set_tensor_data(out, name, blocks.back().data(), blocks.back().size());
    }
    gguf_write_to_file(out, dst.c_str(), false);
    gguf_free(out);
    gguf_free(in);
    ggml_free(data);
    return true;
}

struct Figures {
    double model_bytes   = 0; // weights read per generated token
    double prompt_s      = 0; // one 256-token batch
    double token_s       = 0; // one generated token
    double prompt_flops  = 0; // of the batch
};

bool run(const std::string& path, int n_threads, Figures& fig) {
    llama_model_params mparams = llama_model_default_params();
    mparams.progress_callback  = [](float, void*) {};
    llama_model* model = llama_load_model_from_file(path.c_str(), mparams);
    if (model == nullptr) return false;

    llama_context_params cparams = llama_context_default_params();
    cparams.seed            = 1;
    cparams.n_ctx           = kCtx;
    cparams.n_batch         = kPrompt;
    cparams.n_threads       = (uint32_t)n_threads;
    cparams.n_threads_batch = (uint32_t)n_threads;
    llama_context* ctx = llama_new_context_with_model(model, cparams);
    if (ctx == nullptr) {
        llama_free_model(model);
        return false;
    }

    const uint64_t embd_bytes = ggml_nbytes(llama_get_model_tensor(model, "token_embd.weight"));
    fig.model_bytes = (double)(llama_model_size(model) - embd_bytes);
    // two FLOPs per weight and token in the products, plus the attention's
    // two products per layer, computed over every attended slot
    const double n_matrix_params = (double)(llama_model_n_params(model) - ggml_nelements(
                                       llama_get_model_tensor(model, "token_embd.weight")));
    fig.prompt_flops = 2.0 * n_matrix_params * kPrompt +
                       16 * 2.0 * 2.0 * 2048 * kPrompt * kPrompt;

    std::vector<llama_token> prompt(kPrompt);
    for (int i = 0; i < kPrompt; ++i) prompt[i] = 3 + (i * 7919) % 1000;

    bool ok = true;
    fig.prompt_s = hostlm_bench::best_seconds(3, [&] {
        llama_kv_cache_clear(ctx);
        ok &= llama_decode(ctx, llama_batch_get_one(prompt.data(), kPrompt, 0, 0)) == 0;
    });
    // one token behind the prompt, taken out again so that every run is alike
    llama_token next = 42;
    fig.token_s = hostlm_bench::best_seconds(10, [&] {
        ok &= llama_decode(ctx, llama_batch_get_one(&next, 1, kPrompt, 0)) == 0;
        llama_kv_cache_seq_rm(ctx, 0, kPrompt, -1);
    });

    llama_free(ctx);
    llama_free_model(model);
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    int n_threads = hostlm_bench::default_threads();
    std::vector<ggml_type> types = {GGML_TYPE_F16, GGML_TYPE_Q4_0, GGML_TYPE_Q8_0, GGML_TYPE_Q4_K};
    if (argc > 1) n_threads = atoi(argv[1]);
    if (argc > 2) {
        types.clear();
        for (int i = 2; i < argc; ++i) {
            ggml_type type;
            if (!mkmodel::parse_ggml_type(argv[i], &type)) {
                fprintf(stderr, "unknown type %s\n", argv[i]);
                return 1;
            }
            types.push_back(type);
        }
    }

    llama_backend_init(false);
    llama_log_set([](enum llama_log_level, const char*, void*) {}, nullptr);

    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("bench-decode-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string f16_path = (dir / "f16.gguf").string();
    mkmodel::write_model(bench_spec(), f16_path);

    const double bw   = hostlm_bench::read_bandwidth((size_t)1 << 30, n_threads);
    const double peak = hostlm_bench::fma_peak(n_threads);
    printf("%d threads: read bandwidth %.1f GB/s, FMA peak %.0f GFLOP/s\n", n_threads, bw * 1e-9,
           peak * 1e-9);
    printf("%-6s %9s | %14s %10s %8s | %12s %9s %8s\n", "type", "weights", "prompt tok/s",
           "GFLOP/s", "of peak", "gen tok/s", "GB/s", "of bw");

    for (ggml_type type : types) {
        std::string path = f16_path;
        if (type != GGML_TYPE_F16) {
            path = (dir / (std::string(ggml_type_name(type)) + ".gguf")).string();
            if (!quantize_file(f16_path, path, type)) {
                fprintf(stderr, "%s: quantizing failed\n", ggml_type_name(type));
                continue;
            }
        }
        Figures fig;
        if (!run(path, n_threads, fig)) {
            fprintf(stderr, "%s: decoding failed\n", ggml_type_name(type));
            continue;
        }
        const double gflops = fig.prompt_flops / fig.prompt_s * 1e-9;
        const double gbs    = fig.model_bytes / fig.token_s * 1e-9;
        printf("%-6s %7.0fMB | %14.1f %10.1f %7.1f%% | %12.2f %9.1f %7.1f%%\n",
               ggml_type_name(type), fig.model_bytes / 1e6, kPrompt / fig.prompt_s, gflops,
               100.0 * gflops * 1e9 / peak, 1.0 / fig.token_s, gbs, 100.0 * gbs * 1e9 / bw);
        if (path != f16_path) std::filesystem::remove(path);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
