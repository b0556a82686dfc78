// Requests end to end through the host interface (load_model, generate) on
// a LLaMA model of realistic width (n_embd 2048, 16 layers, n_ff 5632;
// mkmodel's synthetic vocabulary of 1024 tokens), written to a temporary
// file in F16 and quantized with the runtime's quantizer:
// - prompt processing: a request of one token after a 256-token prompt that
//   shares nothing with the previous one but BOS, against the FMA peak;
// - generation: a request whose prompt the context already holds (the
//   fast-forward leaves its last token), so that nearly every evaluation is
//   a generated token, as the weights' bytes streamed per second against the
//   measured read bandwidth; and against single-token decodes on the same
//   context without the driver (its sampling chain, texts and bookkeeping).
//
// Usage: bench-generate [threads] [type ...]   (types: f16 q4_0 q8_0 q4_K ...)
#include "bench-common.h"

#include "host-impl.h"
#include "llama.h"
#include "model-writer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kPromptWords = 256; // one token each in mkmodel's vocabulary, plus BOS
constexpr int kGenerated   = 32;  // evaluations of a generation request
constexpr int kCtx         = 1024;

mkmodel::ModelSpec bench_spec() {
    mkmodel::ModelSpec spec;
    spec.arch    = "llama";
    spec.name    = "bench-generate";
    spec.n_vocab = 1024;
    spec.n_ctx   = 2048;
    spec.n_embd  = 2048;
    spec.n_head  = 16;
    spec.n_layer = 16;
    spec.n_ff    = 5632;
    spec.wtype   = GGML_TYPE_F16;
    return spec;
}

// Standard output and error sent to /dev/null while it lives: the library's
// load report and its timing line of every request.
class Silence {
public:
    Silence() {
        fflush(stdout);
        fflush(stderr);
        out_ = dup(STDOUT_FILENO);
        err_ = dup(STDERR_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        close(null);
    }
    ~Silence() {
        fflush(stdout);
        fflush(stderr);
        dup2(out_, STDOUT_FILENO);
        dup2(err_, STDERR_FILENO);
        close(out_);
        close(err_);
    }

private:
    int out_, err_;
};

// Words of the synthetic vocabulary, each a piece of its own.
std::vector<std::string> vocabulary_words() {
    const mkmodel::VocabData v = mkmodel::make_vocab(bench_spec());
    std::vector<std::string> words;
    for (const std::string& t : v.tokens) {
        if (t.size() > 3 && t.compare(0, 3, "\xE2\x96\x81") == 0) words.push_back(" " + t.substr(3));
    }
    return words;
}

generation_inputs greedy_request(const char* prompt, int budget) {
    generation_inputs g{};
    g.seed               = 1;
    g.prompt             = prompt;
    g.max_context_length = kCtx;
    g.max_new_tokens     = budget;
    g.temperature        = 0.0f;
    g.top_k              = 0;
    g.top_p              = 1.0f;
    g.typical_p          = 1.0f;
    g.tail_free_z        = 1.0f;
    g.repetition_penalty = 1.0f;
    g.repetition_range   = 64;
    for (auto& s : g.stop_strings) s = "";
    g.grammar = "";
    return g;
}

struct Figures {
    double model_bytes   = 0; // weights read per generated token
    double prompt_flops  = 0; // of one prompt
    int    prompt_tokens = 0; // evaluated by a prompt request
    double prompt_s      = 0; // one prompt request
    double generate_s    = 0; // one generation request (kGenerated evaluations)
    double decode_s      = 0; // one single-token decode without the driver
    float  driver_ms     = 0; // the driver's own ms per generated token
};

bool run(const std::string& path, int n_threads, const std::vector<std::string>& words, Figures& fig) {
    load_model_inputs in{};
    in.threads            = n_threads;
    in.blas_threads       = n_threads;
    in.max_context_length = kCtx;
    in.batch_size         = 512; // prompts are fed in one decode
    in.blas_batch_size    = 512;
    in.f16_kv             = true;
    in.executable_path    = "";
    in.model_filename     = path.c_str();
    in.lora_filename      = "";
    in.lora_base          = "";
    in.use_mmap           = true;
    in.debug_mode         = -1;
    for (auto& s : in.banned_strings) s = "";
    {
        Silence quiet;
        if (!load_model(in)) return false;
    }
    llama_model*   model = driver::llama_model_v4;
    llama_context* ctx   = driver::llama_ctx_v4;

    ggml_tensor* embd = llama_get_model_tensor(model, "token_embd.weight");
    fig.model_bytes   = (double)(llama_model_size(model) - ggml_nbytes(embd));

    // Prompts that share nothing but BOS: each starts with another word.
    std::vector<std::string> prompts;
    for (int v = 0; v < 8; ++v) {
        std::string p;
        for (int i = 0; i < kPromptWords; ++i) p += words[(size_t)(v + i * 7) % words.size()];
        prompts.push_back(p);
    }
    fig.prompt_tokens = token_count(prompts[0].c_str()) - 1; // BOS is reused
    const double n_matrix_params = (double)(llama_model_n_params(model) - ggml_nelements(embd));
    const double n               = fig.prompt_tokens;
    fig.prompt_flops = 2.0 * n_matrix_params * n + 16 * 2.0 * 2.0 * 2048 * n * n;

    std::unique_ptr<generation_outputs> out(new generation_outputs);
    bool   ok   = true;
    size_t next = 0;
    {
        Silence quiet;
        fig.prompt_s = hostlm_bench::best_seconds(3, [&] {
            generate(greedy_request(prompts[next++ % prompts.size()].c_str(), 1), out.get());
            ok &= out->status == 1;
        });
        // The held prompt is reused but for its last token: 1 + (kGenerated - 1)
        // evaluations, and kGenerated draws.
        const char* held = prompts[0].c_str();
        generate(greedy_request(held, 1), out.get());
        fig.generate_s = hostlm_bench::best_seconds(3, [&] {
            generate(greedy_request(held, kGenerated), out.get());
            ok &= out->status == 1 && get_last_token_count() == kGenerated;
        });
        fig.driver_ms = get_last_eval_time();

        // The same context without the driver: one token behind what it holds.
        const llama_pos pos = driver::n_past;
        llama_token     tok = 42;
        fig.decode_s = hostlm_bench::best_seconds(10, [&] {
            ok &= llama_decode(ctx, llama_batch_get_one(&tok, 1, pos, 0)) == 0;
            llama_kv_cache_seq_rm(ctx, 0, pos, -1);
        });
    }
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    int n_threads = hostlm_bench::default_threads();
    const std::map<std::string, llama_ftype> ftypes = {
        {"f16", LLAMA_FTYPE_MOSTLY_F16},   {"q4_0", LLAMA_FTYPE_MOSTLY_Q4_0},
        {"q8_0", LLAMA_FTYPE_MOSTLY_Q8_0}, {"q4_K", LLAMA_FTYPE_MOSTLY_Q4_K_M},
    };
    std::vector<std::string> types = {"f16", "q4_0", "q4_K"};
    if (argc > 1) n_threads = atoi(argv[1]);
    if (argc > 2) types.assign(argv + 2, argv + argc);
    for (const std::string& t : types) {
        if (ftypes.count(t) == 0) {
            fprintf(stderr, "unknown type %s (f16, q4_0, q8_0, q4_K)\n", t.c_str());
            return 1;
        }
    }

    llama_log_set([](enum llama_log_level, const char*, void*) {}, nullptr);
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("bench-generate-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string f16_path = (dir / "f16.gguf").string();
    mkmodel::write_model(bench_spec(), f16_path);
    const std::vector<std::string> words = vocabulary_words();

    const double bw   = hostlm_bench::read_bandwidth((size_t)1 << 30, n_threads);
    const double peak = hostlm_bench::fma_peak(n_threads);
    printf("%d threads: read bandwidth %.1f GB/s, FMA peak %.0f GFLOP/s\n", n_threads, bw * 1e-9,
           peak * 1e-9);
    printf("%-5s %8s | %12s %8s | %10s %8s %8s | %10s %10s\n", "type", "weights", "prompt tok/s",
           "of peak", "gen tok/s", "GB/s", "of bw", "decode t/s", "host/raw");

    for (const std::string& t : types) {
        std::string path = f16_path;
        if (t != "f16") {
            path = (dir / (t + ".gguf")).string();
            llama_model_quantize_params qp = llama_model_quantize_default_params();
            qp.ftype                       = ftypes.at(t);
            qp.nthread                     = n_threads;
            Silence quiet;
            if (llama_model_quantize(f16_path.c_str(), path.c_str(), &qp) != 0) path.clear();
        }
        Figures fig;
        if (path.empty() || !run(path, n_threads, words, fig)) {
            fprintf(stderr, "%s: %s failed\n", t.c_str(), path.empty() ? "quantizing" : "generating");
            continue;
        }
        const double pp_tps  = fig.prompt_tokens / fig.prompt_s;
        const double gen_tps = kGenerated / fig.generate_s;
        const double gbs     = fig.model_bytes * gen_tps;
        printf("%-5s %6.0fMB | %12.1f %7.1f%% | %10.2f %8.1f %7.1f%% | %10.2f %9.1f%%\n", t.c_str(),
               fig.model_bytes / 1e6, pp_tps, 100.0 * fig.prompt_flops / fig.prompt_s / peak, gen_tps,
               gbs * 1e-9, 100.0 * gbs / bw, 1.0 / fig.decode_s, 100.0 * gen_tps * fig.decode_s);
        printf("      driver's own figure: %.1f ms per generated token\n", fig.driver_ms);
        if (path != f16_path) std::filesystem::remove(path);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
