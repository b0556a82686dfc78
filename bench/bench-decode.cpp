// Decoding a LLaMA model of realistic size written by mkmodel to a temporary
// file (by default n_embd 2048, 16 layers, n_ff 5632 and 32000 tokens, the
// shape of the models users run most). F16 weights, and the quantized types
// given (Q8_0, Q4_0, Q4_K and Q6_K by default), quantized here from the F16
// file.
//
// Generation of single tokens behind a 256-token prompt runs at several
// thread counts and is reported as model bytes times tokens per second over
// the bound: the best read bandwidth of the whole run, measured with every
// thread count right before and right after its tokens (the machine may be
// shared, so its bandwidth drifts). The last lines give that ratio at the
// thread count of the most tokens per second, one line per type. Prompt
// processing of the 256-token batch runs at the largest thread count and is
// reported as FLOP/s against the FMA peak.
//
// --contend adds, for each type, generation at the fastest thread count
// (or at N threads) while another process keeps every core busy, as a share
// of the quiet figure at the same thread count measured right before.
//
// --profile adds, for each type at its fastest thread count, where a token's
// time goes: per node group the time from releasing the threads onto the
// nodes to the last of them arriving at the barrier, the share of that the
// tasks spent computing, the serial passes (activation conversion in INIT,
// single-task nodes), and taking the parked workers and waiting for them at
// the end of each graph computation.
//
// Usage: bench-decode [--profile] [--contend[=N]] [--layers N] [--embd N] [--vocab N]
//                     [--threads a,b,..] [type ...]
#include "bench-common.h"

#include "cpu/cpu-impl.h"
#include "llama.h"
#include "model-writer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kPrompt = 256;
constexpr int kCtx    = 512;

struct Options {
    bool profile = false;
    bool contend = false;
    int contend_threads = 0; // 0: the fastest count of the quiet run
    uint32_t n_layer = 16;
    uint32_t n_embd  = 2048;
    uint32_t n_vocab = 32000;
    std::vector<int> threads;
    std::vector<ggml_type> types = {GGML_TYPE_F16, GGML_TYPE_Q8_0, GGML_TYPE_Q4_0, GGML_TYPE_Q4_K,
                                    GGML_TYPE_Q6_K};
};

mkmodel::ModelSpec bench_spec(const Options& opt) {
    mkmodel::ModelSpec spec;
    spec.arch    = "llama";
    spec.name    = "bench-decode";
    spec.n_vocab = opt.n_vocab;
    spec.n_ctx   = 2048;
    spec.n_embd  = opt.n_embd;
    spec.n_head  = opt.n_embd >= 256 ? opt.n_embd / 128 : 1; // heads of 128, or one for tiny models
    spec.n_layer = opt.n_layer;
    // the LLaMA rule: 2/3 of 4 n_embd, rounded up to a multiple of 256
    spec.n_ff    = (8 * opt.n_embd / 3 + 255) / 256 * 256;
    spec.wtype   = GGML_TYPE_F16;
    return spec;
}

// A copy of the F16 file with every matrix but the token embedding in type,
// written tensor by tensor so that neither file has to be in memory whole;
// the rows are quantized on all threads.
bool quantize_file(const std::string& src, const std::string& dst, ggml_type type) {
    ggml_context* meta = nullptr;
    gguf_read_params params = {/*no_alloc*/ true, &meta};
    gguf_context* in = gguf_init_from_file(src.c_str(), params);
    if (in == nullptr) return false;
    FILE* fin = fopen(src.c_str(), "rb");
    FILE* fout = fopen(dst.c_str(), "wb");

    gguf_context* out = gguf_init_empty();
    gguf_set_kv(out, in);
    const int n_tensors = gguf_get_n_tensors(in);
    std::vector<ggml_type> out_type(n_tensors);
    for (int i = 0; i < n_tensors; ++i) {
        const char* name = gguf_get_tensor_name(in, i);
        ggml_tensor* t = ggml_get_tensor(meta, name);
        gguf_add_tensor(out, t);
        out_type[i] = t->type;
        if (t->n_dims == 2 && t->type == GGML_TYPE_F16 && strcmp(name, "token_embd.weight") != 0) {
            out_type[i] = type;
            gguf_set_tensor_type(out, name, type);
            const size_t bytes = (size_t)(t->ne[0] / ggml_blck_size(type)) * ggml_type_size(type) * t->ne[1];
            gguf_set_tensor_data(out, name, nullptr, bytes);
        }
    }
    std::vector<uint8_t> header(gguf_get_meta_size(out));
    gguf_get_meta_data(out, header.data());
    bool ok = fin != nullptr && fout != nullptr && fwrite(header.data(), 1, header.size(), fout) == header.size();

    const int n_threads = hostlm_bench::default_threads();
    std::vector<uint8_t> src_data, dst_data;
    for (int i = 0; ok && i < n_tensors; ++i) {
        ggml_tensor* t = ggml_get_tensor(meta, gguf_get_tensor_name(in, i));
        src_data.resize(ggml_nbytes(t));
        fseek(fin, (long)(gguf_get_data_offset(in) + gguf_get_tensor_offset(in, i)), SEEK_SET);
        ok = fread(src_data.data(), 1, src_data.size(), fin) == src_data.size();
        const uint8_t* data = src_data.data();
        size_t bytes = src_data.size();
        if (ok && out_type[i] != t->type) {
            const int64_t n_per_row = t->ne[0];
            const size_t row_bytes = (size_t)n_per_row / ggml_blck_size(type) * ggml_type_size(type);
            dst_data.resize(row_bytes * (size_t)t->ne[1]);
            std::vector<std::thread> workers;
            for (int w = 0; w < n_threads; ++w) {
                workers.emplace_back([&, w] {
                    std::vector<float> row((size_t)n_per_row);
                    int64_t hist[16] = {};
                    for (int64_t r = w; r < t->ne[1]; r += n_threads) {
                        ggml_fp16_to_fp32_row((const ggml_fp16_t*)(data + r * t->nb[1]), row.data(),
                                              (int)n_per_row);
                        ggml_quantize_chunk(type, row.data(), dst_data.data() + r * row_bytes, 0,
                                            (int)n_per_row, hist);
                    }
                });
            }
            for (auto& w : workers) w.join();
            data = dst_data.data();
            bytes = dst_data.size();
        }
        fseek(fout, (long)(header.size() + gguf_get_tensor_offset(out, i)), SEEK_SET);
        ok = ok && fwrite(data, 1, bytes, fout) == bytes;
    }
    if (fin) fclose(fin);
    if (fout) ok = fclose(fout) == 0 && ok;
    gguf_free(out);
    gguf_free(in);
    ggml_free(meta);
    return ok;
}

// ---------------------------------------------------------------------------
// Where a token's time goes

struct Group {
    int nodes = 0;          // per graph run
    double span_ns = 0;     // release to the last task's arrival
    double busy_ns = 0;     // mean task compute time
    double start_ns = 0;    // mean delay from release to a task's start
    double serial_ns = 0;   // serial passes
    double bytes = 0;       // weight bytes of the products
};

struct Profile {
    ggml_cpu_profile* record = nullptr;
    int runs = 0;
    double call_ns = 0, spawn_ns = 0, join_ns = 0;
    std::map<std::string, Group> groups;
};

// "blk.7.attn_q.weight" -> "attn_q.weight"
std::string group_name(const ggml_tensor* node) {
    std::string op = ggml_op_name(node->op);
    if (node->op == GGML_OP_UNARY) op += " " + std::to_string((int)ggml_get_unary_op(node));
    if (node->op != GGML_OP_MUL_MAT) return op;
    std::string w = node->src[0]->name;
    if (w.rfind("blk.", 0) == 0) w = w.substr(w.find('.', 4) + 1);
    if (w.find(".weight") == std::string::npos) {
        // the attention's products over the cache, by their node names ("kq-7")
        const std::string name = node->name;
        w = name.substr(0, name.find('-')) + " (" + ggml_type_name(node->src[0]->type) + " cache)";
    }
    return "MUL_MAT " + w;
}

void graph_done(const ggml_cgraph* graph, const ggml_cplan* plan, const ggml_cpu_profile* p, void* user) {
    Profile* prof = static_cast<Profile*>(user);
    prof->runs++;
    prof->call_ns += p->joined - p->call_start;
    prof->spawn_ns += p->spawned - p->call_start;
    prof->join_ns += p->joined - p->computed;
    for (int i = 0; i < graph->n_nodes; ++i) {
        const ggml_cpu_node_time& t = p->nodes[i];
        if (graph->nodes[i]->op == GGML_OP_NONE) continue;
        const ggml_tensor* node = graph->nodes[i];
        Group& g = prof->groups[group_name(node)];
        g.nodes++;
        if (node->op == GGML_OP_MUL_MAT) {
            const ggml_tensor* w = node->src[0];
            g.bytes += (double)(w->ne[0] / ggml_blck_size(w->type)) * ggml_type_size(w->type) * w->ne[1] * w->ne[2] *
                       w->ne[3];
        }
        g.serial_ns += t.serial;
        if (t.released != 0) {
            const int n_tasks = plan->n_tasks[i];
            g.span_ns += t.done - t.released;
            g.busy_ns += (double)t.busy_sum / n_tasks;
            g.start_ns += (double)t.start_sum / n_tasks;
        }
    }
}

void print_profile(const Profile& prof, double token_s) {
    const double n = prof.runs;
    double total = 0;
    for (const auto& kv : prof.groups) total += (kv.second.span_ns + kv.second.serial_ns) / n;
    printf("  %-26s %6s %10s %7s %8s %8s %10s %8s\n", "node group", "nodes", "us/token", "share", "busy", "start",
           "serial us", "GB/s");
    std::vector<std::pair<std::string, Group>> sorted(prof.groups.begin(), prof.groups.end());
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        return a.second.span_ns + a.second.serial_ns > b.second.span_ns + b.second.serial_ns;
    });
    for (const auto& [name, g] : sorted) {
        const double us = (g.span_ns + g.serial_ns) / n * 1e-3;
        printf("  %-26s %6.0f %10.1f %6.1f%% %7.1f%% %6.2fus %10.1f", name.c_str(), g.nodes / n, us,
               100.0 * us * 1e3 / (token_s * 1e9), g.span_ns > 0 ? 100.0 * g.busy_ns / g.span_ns : 0.0,
               g.nodes > 0 ? g.start_ns / g.nodes * 1e-3 : 0.0, g.serial_ns / n * 1e-3);
        if (g.bytes > 0) printf(" %8.1f", g.bytes / g.span_ns);
        printf("\n");
    }
    printf("  %-26s %6s %10.1f %6.1f%%\n", "all nodes", "", total * 1e-3, 100.0 * total / (token_s * 1e9));
    printf("  %-26s %6s %10.1f %6.1f%%\n", "taking the workers", "", prof.spawn_ns / n * 1e-3,
           100.0 * prof.spawn_ns / n / (token_s * 1e9));
    printf("  %-26s %6s %10.1f %6.1f%%\n", "waiting for the workers", "", prof.join_ns / n * 1e-3,
           100.0 * prof.join_ns / n / (token_s * 1e9));
    printf("  %-26s %6s %10.1f %6.1f%%\n", "graph compute call", "", prof.call_ns / n * 1e-3,
           100.0 * prof.call_ns / n / (token_s * 1e9));
    printf("  %-26s %6s %10.1f\n", "token (decode call)", "", token_s * 1e6);
    printf("  busy: mean task compute time over the span; start: mean delay from release to a\n"
           "  task's start; the rest of the span is waiting for the slowest task. GB/s: weight\n"
           "  bytes of the products over their span.\n");
}

// ---------------------------------------------------------------------------

struct Result {
    double model_bytes = 0; // weights read per generated token
    double prompt_s = 0;
    double prompt_flops = 0;
    std::vector<double> token_s; // per thread count
    int best = 0;                // index of the fastest generation
    int contend_threads = 0;
    double quiet_s = 0, contended_s = 0; // mean token times, quiet and under load
};

// The best bandwidth bound of the whole run: every measurement is kept.
double g_bound = 0;

double measure_bound(int n_threads) {
    const double bw = hostlm_bench::read_bandwidth((size_t)1 << 30, n_threads);
    g_bound = std::max(g_bound, bw);
    return bw;
}

bool run(const std::string& path, ggml_type type, const Options& opt, Result& res) {
    llama_model_params mparams = llama_model_default_params();
    mparams.progress_callback = [](float, void*) {};
    llama_model* model = llama_load_model_from_file(path.c_str(), mparams);
    if (model == nullptr) return false;

    const int max_threads = *std::max_element(opt.threads.begin(), opt.threads.end());
    llama_context_params cparams = llama_context_default_params();
    cparams.seed = 1;
    cparams.n_ctx = kCtx;
    cparams.n_batch = kPrompt;
    cparams.n_threads = (uint32_t)max_threads;
    cparams.n_threads_batch = (uint32_t)max_threads;
    llama_context* ctx = llama_new_context_with_model(model, cparams);
    if (ctx == nullptr) {
        llama_free_model(model);
        return false;
    }

    ggml_tensor* embd = llama_get_model_tensor(model, "token_embd.weight");
    res.model_bytes = (double)(llama_model_size(model) - ggml_nbytes(embd));
    // two FLOPs per weight and token in the products, plus the attention's
    // two products per layer, computed over every attended slot
    const double n_matrix_params = (double)(llama_model_n_params(model) - ggml_nelements(embd));
    const llama_model* m = model;
    const double n_embd = llama_n_embd(m), n_layer = opt.n_layer;
    res.prompt_flops = 2.0 * n_matrix_params * kPrompt + n_layer * 2.0 * 2.0 * n_embd * kPrompt * kPrompt;

    std::vector<llama_token> prompt(kPrompt);
    // ids past the three special tokens, inside a small vocabulary too
    const int n_ids = std::min(1000, llama_n_vocab(m) - 3);
    for (int i = 0; i < kPrompt; ++i) prompt[i] = 3 + (i * 7919) % n_ids;

    bool ok = true;
    res.prompt_s = hostlm_bench::best_seconds(2, [&] {
        llama_kv_cache_clear(ctx);
        ok &= llama_decode(ctx, llama_batch_get_one(prompt.data(), kPrompt, 0, 0)) == 0;
    });
    // one token behind the prompt, taken out again so that every run is alike
    llama_token next = 42;
    auto token = [&] {
        ok &= llama_decode(ctx, llama_batch_get_one(&next, 1, kPrompt, 0)) == 0;
        llama_kv_cache_seq_rm(ctx, 0, kPrompt, -1);
    };
    for (size_t i = 0; i < opt.threads.size(); ++i) {
        llama_set_n_threads(ctx, (uint32_t)opt.threads[i], (uint32_t)max_threads);
        measure_bound(opt.threads[i]);
        res.token_s.push_back(hostlm_bench::best_seconds(10, token));
        measure_bound(opt.threads[i]);
        if (res.token_s.back() < res.token_s[res.best]) res.best = (int)i;
    }

    auto profile = [&](int n_threads, const char* when) {
        llama_set_n_threads(ctx, (uint32_t)n_threads, (uint32_t)max_threads);
        Profile prof;
        auto record = std::make_unique<ggml_cpu_profile>();
        record->graph_done = graph_done;
        record->user = &prof;
        token(); // warm
        ggml_cpu_set_profile(record.get());
        const int64_t t0 = ggml_cpu_profile_now();
        const int n_tokens = 20;
        for (int i = 0; i < n_tokens; ++i) token();
        const double token_s = (ggml_cpu_profile_now() - t0) * 1e-9 / n_tokens;
        ggml_cpu_set_profile(nullptr);
        printf("\n%s at %d threads%s, mean of %d tokens:\n", ggml_type_name(type), n_threads, when, n_tokens);
        print_profile(prof, token_s);
    };
    if (opt.profile) profile(opt.threads[res.best], "");

    if (opt.contend) {
        // mean token times over the same stretch, quiet and then under load
        const int n_tokens = 40;
        auto mean_token = [&] {
            token();
            const int64_t t0 = ggml_time_us();
            for (int i = 0; i < n_tokens; ++i) token();
            return (ggml_time_us() - t0) * 1e-6 / n_tokens;
        };
        res.contend_threads = opt.contend_threads > 0 ? opt.contend_threads : opt.threads[res.best];
        llama_set_n_threads(ctx, (uint32_t)res.contend_threads, (uint32_t)max_threads);
        res.quiet_s = mean_token();
        hostlm_bench::Competitor load;
        res.contended_s = mean_token();
        if (opt.profile) profile(res.contend_threads, " while another process keeps every core busy");
    }

    llama_free(ctx);
    llama_free_model(model);
    return ok;
}

std::vector<int> parse_list(const char* s) {
    std::vector<int> v;
    for (const char* p = s; *p;) {
        v.push_back(atoi(p));
        while (*p && *p != ',') ++p;
        if (*p == ',') ++p;
    }
    return v;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "--burn") == 0) return hostlm_bench::burn();
    Options opt;
    std::vector<ggml_type> types;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--profile") {
            opt.profile = true;
        } else if (a == "--contend" || a.rfind("--contend=", 0) == 0) {
            opt.contend = true;
            if (a.size() > 10) opt.contend_threads = atoi(a.c_str() + 10);
        } else if (a == "--layers" && i + 1 < argc) {
            opt.n_layer = (uint32_t)atoi(argv[++i]);
        } else if (a == "--embd" && i + 1 < argc) {
            opt.n_embd = (uint32_t)atoi(argv[++i]);
        } else if (a == "--vocab" && i + 1 < argc) {
            opt.n_vocab = (uint32_t)atoi(argv[++i]);
        } else if (a == "--threads" && i + 1 < argc) {
            opt.threads = parse_list(argv[++i]);
        } else {
            ggml_type type;
            if (!mkmodel::parse_ggml_type(a, &type)) {
                fprintf(stderr, "unknown type or option %s\n", a.c_str());
                return 1;
            }
            types.push_back(type);
        }
    }
    if (!types.empty()) opt.types = types;
    const int all = hostlm_bench::default_threads();
    if (opt.threads.empty()) {
        for (int t : {4, 6, 8, 10, 12, 14, all}) {
            if (t <= all && std::find(opt.threads.begin(), opt.threads.end(), t) == opt.threads.end()) {
                opt.threads.push_back(t);
            }
        }
    }

    llama_backend_init(false);
    llama_log_set([](enum llama_log_level, const char*, void*) {}, nullptr);

    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("bench-decode-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string f16_path = (dir / "f16.gguf").string();
    const mkmodel::ModelSpec spec = bench_spec(opt);
    mkmodel::write_model(spec, f16_path);

    const int max_threads = *std::max_element(opt.threads.begin(), opt.threads.end());
    const double peak = hostlm_bench::fma_peak(max_threads);
    printf("LLaMA n_embd %u, n_ff %u, %u layers, %u tokens; FMA peak at %d threads %.0f GFLOP/s\n\n",
           spec.n_embd, spec.n_ff, spec.n_layer, spec.n_vocab, max_threads, peak * 1e-9);

    printf("%-6s %9s | %8s %8s %8s | generation: tokens/s at threads\n", "type", "weights", "prompt",
           "GFLOP/s", "of peak");
    std::vector<std::pair<ggml_type, Result>> results;
    for (ggml_type type : opt.types) {
        std::string path = f16_path;
        if (type != GGML_TYPE_F16) {
            path = (dir / (std::string(ggml_type_name(type)) + ".gguf")).string();
            if (!quantize_file(f16_path, path, type)) {
                fprintf(stderr, "%s: quantizing failed\n", ggml_type_name(type));
                continue;
            }
        }
        Result res;
        if (!run(path, type, opt, res)) {
            fprintf(stderr, "%s: decoding failed\n", ggml_type_name(type));
            continue;
        }
        const double gflops = res.prompt_flops / res.prompt_s * 1e-9;
        printf("%-6s %7.0fMB | %8.1f %8.1f %7.1f%% |", ggml_type_name(type), res.model_bytes / 1e6,
               kPrompt / res.prompt_s, gflops, 100.0 * gflops * 1e9 / peak);
        for (size_t i = 0; i < opt.threads.size(); ++i) printf(" %d: %.1f", opt.threads[i], 1.0 / res.token_s[i]);
        printf("\n");
        fflush(stdout);
        results.emplace_back(type, res);
        if (path != f16_path) std::filesystem::remove(path);
    }

    printf("\ngeneration: model bytes x tokens/s over the bound, the best read bandwidth of the\n"
           "run (%.1f GB/s, every thread count measured before and after its tokens)\n",
           g_bound * 1e-9);
    printf("%-6s", "type");
    for (int t : opt.threads) printf(" %5d", t);
    printf(" | fastest\n");
    for (const auto& [type, res] : results) {
        printf("%-6s", ggml_type_name(type));
        for (double t : res.token_s) printf(" %5.2f", res.model_bytes / t / g_bound);
        const int b = res.best;
        printf(" | %2d threads %7.2f tokens/s %6.1f GB/s ratio %.2f\n", opt.threads[b], 1.0 / res.token_s[b],
               res.model_bytes / res.token_s[b] * 1e-9, res.model_bytes / res.token_s[b] / g_bound);
    }
    if (opt.contend) {
        printf("\ngeneration while another process keeps every core busy: mean tokens/s over 40\n"
               "tokens, under load and quiet right before, at the same thread count\n");
        for (const auto& [type, res] : results) {
            printf("%-6s %2d threads  quiet %7.2f  under load %7.2f tokens/s  share %.2f\n", ggml_type_name(type),
                   res.contend_threads, 1.0 / res.quiet_s, 1.0 / res.contended_s, res.quiet_s / res.contended_s);
        }
    }
    std::filesystem::remove_all(dir);
    return 0;
}
