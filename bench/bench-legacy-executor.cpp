// The legacy tensor libraries' executors: what one graph computation costs
// beyond its nodes, and what the thread count does to a token of the legacy
// LLaMA v2 runtime on the trained model.
//
// Call: a one-node graph (an addition of 16 values, one task per thread),
// best of 200 calls, against creating and joining as many bare threads (what
// every call cost when each call started its own workers). Token: one
// evaluation of one token of the shipped model written as a legacy file
// (format 2), best of 8, at each thread count against 2 threads.
//
// Usage: bench-legacy-executor [threads ...]   (default 2, 8 and all)
#include "bench-common.h"

#include "legacy-writer.h"
#include "otherarch/ggml_v1/ggml_v1.h"
#include "otherarch/ggml_v2/ggml_v2.h"
#include "otherarch/llama_v2/llama_v2.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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

// One token after a three-token prompt, best of `runs`.
double token_seconds(llama_v2_context* ctx, int n_threads, int runs) {
    const llama_v2_token prompt[3] = {1, 395, 396};
    if (llama_v2_eval(ctx, prompt, 3, 0, n_threads) != 0) return 0;
    const llama_v2_token next = 13;
    return hostlm_bench::best_seconds(runs, [&] { llama_v2_eval(ctx, &next, 1, 3, n_threads); });
}

} // namespace

int main(int argc, char** argv) {
    const int all = hostlm_bench::default_threads();
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) counts.push_back(atoi(argv[i]));
    if (counts.empty()) {
        for (int t : {2, 8, all}) {
            if (t <= all && std::find(counts.begin(), counts.end(), t) == counts.end()) counts.push_back(t);
        }
    }

    char dir[] = "/tmp/bench-legacy-executor-XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    mkmodel::LlamaFileSpec spec;
    spec.format = 2;
    spec.from_gguf = std::string(HOSTLM_SOURCE_DIR) + "/models/tiny-licenses-f32.gguf";
    spec.repeat_kv_heads = true;
    const std::string path = std::string(dir) + "/tiny-2.bin";
    mkmodel::write_llama_file(spec, path);
    llama_v2_context_params params = llama_v2_context_default_params();
    params.n_ctx = 64;
    llama_v2_context* ctx = llama_v2_init_from_file(path.c_str(), params);
    unlink(path.c_str());
    rmdir(dir);
    if (ctx == nullptr) return 1;

    printf("call: a one-node graph, best of 200, against creating and joining as many bare threads.\n"
           "token: one token of the trained model (legacy format 2), best of 8, against 2 threads.\n\n");
    printf("%7s | %9s %9s %9s %6s %6s | %9s %6s\n", "threads", "v1 us", "v2 us", "bare us", "v1", "v2", "token ms",
           "vs 2");
    const double token2 = token_seconds(ctx, 2, 8);
    for (int n : counts) {
        const double v1 = v1_call_seconds(n), v2 = v2_call_seconds(n), bare = bare_threads_seconds(n);
        const double token = n == 2 ? token2 : token_seconds(ctx, n, 8);
        printf("%7d | %9.1f %9.1f %9.1f %6.3f %6.3f | %9.2f %6.2f\n", n, v1 * 1e6, v2 * 1e6, bare * 1e6,
               bare > 0 ? v1 / bare : 0.0, bare > 0 ? v2 / bare : 0.0, token * 1e3, token2 > 0 ? token / token2 : 0.0);
        fflush(stdout);
    }
    llama_v2_free(ctx);
    return 0;
}
