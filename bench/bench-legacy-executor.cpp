// The legacy tensor libraries' executors: what one graph computation costs
// beyond its nodes, and what the thread count does to a token of the legacy
// runtimes, on a quiet machine and (--contend) while another process keeps
// every core busy.
//
// Call: a one-node graph (an addition of 16 values, one task per thread),
// best of 200 calls, against creating and joining as many bare threads (what
// every call cost when each call started its own workers).
//
// Token: the mean time of one token evaluated after a three-token prompt
// (over a quarter of a second, at least 5 tokens), against the same model's
// token on one thread, for
//   llama-v2     the trained model as a legacy LLaMA file (format 2): tensor
//                library v2, nodes of 64 values, all too small to share
//   gptj-101     GPT-J 64 wide, 2 layers, on tensor library v1: the same
//   gptj-101w    GPT-J 1024 wide, 4 layers, F16, on tensor library v1:
//                products worth every thread
//   gptj-103w    the same file on tensor library v2
//   gptj-104w    the same file on the current library, for reference
// With --contend each token figure is measured again under the load, and
// also printed against the quiet figure at the same thread count.
//
// Usage: bench-legacy-executor [--contend] [threads ...]   (default 1, 2, 4, 8 and all)
#include "bench-common.h"

#include "ggml.h"

#include "legacy-writer.h"
#include "otherarch/ggml_v1/ggml_v1.h"
#include "otherarch/ggml_v2/ggml_v2.h"
#include "otherarch/gpt/gpt-vocab.h"
#include "otherarch/gpt/gptj/gptj.h"
#include "otherarch/llama_v2/llama_v2.h"

#include <algorithm>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

double bare_threads_seconds(int n_threads) {
    return hostlm_bench::best_seconds(50, [&] {
        std::vector<std::thread> threads;
        for (int i = 1; i < n_threads; ++i) threads.emplace_back([] {});
        for (auto& t : threads) t.join();
    });
}

double v1_call_seconds(int n_threads) {
    ggml_v1_context* ctx = ggml_v1_init({1 << 20, nullptr});
    ggml_v1_tensor* a = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, 16);
    std::fill((float*)a->data, (float*)a->data + 16, 1.0f);
    std::unique_ptr<ggml_v1_cgraph> g(new ggml_v1_cgraph(ggml_v1_build_forward(ggml_v1_add(ctx, a, a))));
    g->n_threads = n_threads;
    ggml_v1_graph_compute(ctx, g.get());
    const double s = hostlm_bench::best_seconds(200, [&] { ggml_v1_graph_compute(ctx, g.get()); });
    ggml_v1_free(ctx);
    return s;
}

double v2_call_seconds(int n_threads) {
    ggml_v2_context* ctx = ggml_v2_init({1 << 20, nullptr, false});
    ggml_v2_tensor* a = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, 16);
    std::fill((float*)a->data, (float*)a->data + 16, 1.0f);
    std::unique_ptr<ggml_v2_cgraph> g(new ggml_v2_cgraph(ggml_v2_build_forward(ggml_v2_add(ctx, a, a))));
    g->n_threads = n_threads;
    ggml_v2_graph_compute(ctx, g.get());
    const double s = hostlm_bench::best_seconds(200, [&] { ggml_v2_graph_compute(ctx, g.get()); });
    ggml_v2_free(ctx);
    return s;
}

// A model that evaluates one token at a fixed position on n threads.
struct TokenModel {
    std::string name;
    std::function<bool(int n_threads)> token;
    std::function<void()> release;
};

// Mean seconds of a token, after one warm-up token.
double mean_token_seconds(const TokenModel& m, int n_threads) {
    if (!m.token(n_threads)) return 0;
    int n = 0;
    const int64_t t0 = ggml_time_us();
    int64_t t = t0;
    while (n < 5 || (t - t0 < 250000 && n < 2000)) {
        m.token(n_threads);
        ++n;
        t = ggml_time_us();
    }
    return (t - t0) * 1e-6 / n;
}

TokenModel llama_v2_model(const std::string& dir) {
    mkmodel::LlamaFileSpec spec;
    spec.format = 2;
    spec.from_gguf = std::string(HOSTLM_SOURCE_DIR) + "/models/tiny-licenses-f32.gguf";
    spec.repeat_kv_heads = true;
    const std::string path = dir + "/tiny-2.bin";
    mkmodel::write_llama_file(spec, path);
    llama_v2_context_params params = llama_v2_context_default_params();
    params.n_ctx = 64;
    llama_v2_context* ctx = llama_v2_init_from_file(path.c_str(), params);
    unlink(path.c_str());
    if (ctx == nullptr) return {};
    const llama_v2_token prompt[3] = {1, 395, 396};
    if (llama_v2_eval(ctx, prompt, 3, 0, 1) != 0) return {};
    return {"llama-v2",
            [ctx](int n_threads) {
                const llama_v2_token next = 13;
                return llama_v2_eval(ctx, &next, 1, 3, n_threads) == 0;
            },
            [ctx] { llama_v2_free(ctx); }};
}

mkmodel::GptSpec gptj_spec(int format, bool wide) {
    mkmodel::GptSpec s;
    s.format = format;
    s.n_vocab = wide ? 4096 : 96;
    s.n_ctx = 64;
    s.n_embd = wide ? 1024 : 64;
    s.n_head = wide ? 8 : 2;
    s.n_layer = wide ? 4 : 2;
    s.wtype = wide ? GGML_TYPE_F16 : GGML_TYPE_F32;
    s.seed = 7;
    return s;
}

// Loads a GPT-J file into the generation of `format` (101, 103 or 104).
template <typename Model>
TokenModel load_gptj(const std::string& name, const std::string& path, int format,
                      int (*load)(const std::string&, Model&, gpt_vocab&, int),
                      bool (*eval)(const Model&, int, int, const std::vector<int32_t>&, std::vector<float>&, size_t&, int),
                      void (*release)(Model&)) {
    auto model = std::make_shared<Model>();
    model->hparams.n_ctx = 64;
    gpt_vocab vocab;
    if (load(path, *model, vocab, format) != 1) return {};
    auto logits = std::make_shared<std::vector<float>>();
    auto mem = std::make_shared<size_t>(0);
    if (!eval(*model, 1, 0, {1, 2, 3}, *logits, *mem, format)) return {};
    return {name,
            [=](int n_threads) { return eval(*model, n_threads, 3, {4}, *logits, *mem, format); },
            [=] { release(*model); }};
}

std::vector<TokenModel> gptj_models(const std::string& dir) {
    std::vector<TokenModel> out;
    const std::string tiny = dir + "/gptj-101.bin";
    mkmodel::write_gpt_model(gptj_spec(101, false), tiny);
    const auto load_v1 = [](const std::string& p, gptj_v1_model& m, gpt_vocab& v, int f) {
        return legacy_gptj_model_load(p, m, v, (FileFormat)f);
    };
    const auto eval_v1 = [](const gptj_v1_model& m, int t, int past, const std::vector<int32_t>& in,
                            std::vector<float>& logits, size_t& mem, int f) {
        return legacy_gptj_eval(m, t, past, in, logits, mem, (FileFormat)f);
    };
    const auto free_v1 = [](gptj_v1_model& m) { ggml_v1_free(m.ctx); };
    out.push_back(load_gptj<gptj_v1_model>("gptj-101", tiny, 101, load_v1, eval_v1, free_v1));
    unlink(tiny.c_str());

    // one wide file per generation: the format code is in its header
    for (int format : {101, 103, 104}) {
        const std::string path = dir + "/gptj-" + std::to_string(format) + "w.bin";
        mkmodel::write_gpt_model(gptj_spec(format, true), path);
        const std::string name = "gptj-" + std::to_string(format) + "w";
        if (format == 101) {
            out.push_back(load_gptj<gptj_v1_model>(name, path, format, load_v1, eval_v1, free_v1));
        } else if (format == 103) {
            out.push_back(load_gptj<gptj_v2_model>(
                name, path, format,
                [](const std::string& p, gptj_v2_model& m, gpt_vocab& v, int) { return gptj_v2_model_load(p, m, v, 0); },
                [](const gptj_v2_model& m, int t, int past, const std::vector<int32_t>& in, std::vector<float>& logits,
                   size_t& mem, int) { return gptj_v2_eval(m, t, past, in, logits, mem); },
                [](gptj_v2_model& m) { ggml_v2_free(m.ctx); }));
        } else {
            out.push_back(load_gptj<::gptj_model>(
                name, path, format,
                [](const std::string& p, ::gptj_model& m, gpt_vocab& v, int) { return gptj_model_load(p, m, v, 0); },
                [](const ::gptj_model& m, int t, int past, const std::vector<int32_t>& in, std::vector<float>& logits,
                   size_t& mem, int) { return gptj_eval(m, t, past, in, logits, mem, false); },
                [](::gptj_model& m) { ggml_free(m.ctx); }));
        }
        unlink(path.c_str());
    }
    return out;
}

// Token seconds per model and thread count.
std::vector<std::vector<double>> token_table(const std::vector<TokenModel>& models, const std::vector<int>& counts) {
    std::vector<std::vector<double>> s(models.size(), std::vector<double>(counts.size(), 0.0));
    for (size_t m = 0; m < models.size(); ++m) {
        if (!models[m].token) continue;
        for (size_t c = 0; c < counts.size(); ++c) s[m][c] = mean_token_seconds(models[m], counts[c]);
    }
    return s;
}

double ratio(double a, double b) { return b > 0 ? a / b : 0.0; }

void print_tokens(const char* when, const std::vector<TokenModel>& models, const std::vector<int>& counts,
                  const std::vector<std::vector<double>>& s, const std::vector<std::vector<double>>* quiet) {
    printf("\ntoken%s: ms, and against 1 thread%s\n", when, quiet ? " | against the quiet figure" : "");
    printf("%-10s", "model");
    for (int n : counts) printf(" | %6d threads  ", n);
    printf("\n");
    const size_t one = std::find(counts.begin(), counts.end(), 1) - counts.begin();
    for (size_t m = 0; m < models.size(); ++m) {
        printf("%-10s", models[m].name.empty() ? "(failed)" : models[m].name.c_str());
        for (size_t c = 0; c < counts.size(); ++c) {
            printf(" | %7.3f", s[m][c] * 1e3);
            if (one < counts.size()) {
                printf(" %6.2fx", ratio(s[m][c], s[m][one]));
            } else {
                printf(" %7s", "-");
            }
            if (quiet) printf(" %5.2fx", ratio(s[m][c], (*quiet)[m][c]));
        }
        printf("\n");
    }
    fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "--burn") == 0) return hostlm_bench::burn();
    const int all = hostlm_bench::default_threads();
    bool contend = false;
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--contend") == 0) {
            contend = true;
        } else {
            counts.push_back(atoi(argv[i]));
        }
    }
    if (counts.empty()) {
        for (int t : {1, 2, 4, 8, all}) {
            if (t <= all && std::find(counts.begin(), counts.end(), t) == counts.end()) counts.push_back(t);
        }
    }

    char dir[] = "/tmp/bench-legacy-executor-XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    // the loaders' lines go nowhere
    fflush(stdout);
    const int out = dup(1), err = dup(2), null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<TokenModel> models;
    models.push_back(llama_v2_model(dir));
    for (TokenModel& m : gptj_models(dir)) models.push_back(std::move(m));
    fflush(stdout);
    fflush(stderr);
    dup2(out, 1);
    dup2(err, 2);
    close(null);
    close(out);
    close(err);
    rmdir(dir);

    printf("call: a one-node graph, best of 200, against creating and joining as many bare threads.\n\n");
    printf("%7s | %9s %9s %9s %6s %6s\n", "threads", "v1 us", "v2 us", "bare us", "v1", "v2");
    for (int n : counts) {
        const double v1 = v1_call_seconds(n), v2 = v2_call_seconds(n), bare = bare_threads_seconds(n);
        printf("%7d | %9.1f %9.1f %9.1f %6.3f %6.3f\n", n, v1 * 1e6, v2 * 1e6, bare * 1e6, ratio(v1, bare),
               ratio(v2, bare));
        fflush(stdout);
    }

    const std::vector<std::vector<double>> quiet = token_table(models, counts);
    print_tokens("", models, counts, quiet, nullptr);
    if (contend) {
        std::vector<std::vector<double>> busy;
        {
            hostlm_bench::Competitor load;
            busy = token_table(models, counts);
        }
        print_tokens(" while another process keeps every core busy", models, counts, busy, &quiet);
    }
    for (TokenModel& m : models) {
        if (m.release) m.release();
    }
    return 0;
}
