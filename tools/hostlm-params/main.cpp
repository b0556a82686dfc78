// A front-end over the command-line parameter layer: parses the options as
// any front-end would, then prints the parsed record one field a line, or
// (with --yaml first) loads the model and writes the YAML run dump.
#include "common.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// A C-style quoted text: the record's strings may hold any bytes.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (const char ch : s) {
        // Plain char may be signed: without the cast a byte such as 0xe2 would turn negative, and
        // %02x would print it sign-extended as ffffffe2 instead of two digits.
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            // The backslash is escaped too, which keeps the output unambiguous: a line feed
            // becomes \n, while a backslash followed by the letter n becomes \\n.
            case '\\': out += "\\\\"; break;
            case '"':  out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // Control bytes, DEL and everything above ASCII go out as two hex digits, so a
                // field stays on one line and UTF-8 shows byte by byte: é (c3 a9) prints as
                // \xc3\xa9.
                if (c < 0x20 || c >= 0x7f) {
                    char hex[8];
                    snprintf(hex, sizeof(hex), "\\x%02x", c);
                    out += hex;
                } else {
                    out += ch;
                }
        }
    }
    return out + "\"";
}

// Shortest text that reads back as the same float.
std::string num(float v) {
    char buf[32];
    // Nine significant digits tell any two floats apart, and %g drops trailing zeros: 0.5f gives
    // 0.5, 0.1f gives 0.100000001.
    snprintf(buf, sizeof(buf), "%.9g", (double)v);
    return buf;
}

const char* flag(bool b) { return b ? "true" : "false"; }

// Writes the record to standard output in a fixed order as "name: value" lines. Floats go through
// num() and texts through quoted(), so values can be compared exactly; lists are joined into one
// line first.
void print_record(const gpt_params& p) {
    printf("seed: %u\n", p.seed);
    printf("n_threads: %d\n", p.n_threads);
    printf("n_threads_batch: %d\n", p.n_threads_batch);
    printf("n_predict: %d\n", p.n_predict);
    printf("n_ctx: %d\n", p.n_ctx);
    printf("n_batch: %d\n", p.n_batch);
    printf("n_keep: %d\n", p.n_keep);
    printf("n_draft: %d\n", p.n_draft);
    printf("n_chunks: %d\n", p.n_chunks);
    printf("n_parallel: %d\n", p.n_parallel);
    printf("n_sequences: %d\n", p.n_sequences);
    printf("p_accept: %s\n", num(p.p_accept).c_str());
    printf("p_split: %s\n", num(p.p_split).c_str());
    printf("n_gpu_layers: %d\n", p.n_gpu_layers);
    printf("n_gpu_layers_draft: %d\n", p.n_gpu_layers_draft);
    printf("main_gpu: %d\n", p.main_gpu);
    std::string split;
    // The separator goes before an element, and only once the text holds something: 3 and 1 give
    // "3, 1". Zero entries are printed as well.
    for (const float v : p.tensor_split) split += (split.empty() ? "" : ", ") + num(v);
    printf("tensor_split: [%s]\n", split.c_str());
    printf("rope_freq_base: %s\n", num(p.rope_freq_base).c_str());
    printf("rope_freq_scale: %s\n", num(p.rope_freq_scale).c_str());
    printf("yarn_ext_factor: %s\n", num(p.yarn_ext_factor).c_str());
    printf("yarn_attn_factor: %s\n", num(p.yarn_attn_factor).c_str());
    printf("yarn_beta_fast: %s\n", num(p.yarn_beta_fast).c_str());
    printf("yarn_beta_slow: %s\n", num(p.yarn_beta_slow).c_str());
    printf("yarn_orig_ctx: %d\n", p.yarn_orig_ctx);
    printf("rope_scaling_type: %d\n", p.rope_scaling_type);
    printf("n_prev: %d\n", p.n_prev);
    printf("n_probs: %d\n", p.n_probs);
    printf("top_k: %d\n", p.top_k);
    printf("top_p: %s\n", num(p.top_p).c_str());
    printf("min_p: %s\n", num(p.min_p).c_str());
    printf("tfs_z: %s\n", num(p.tfs_z).c_str());
    printf("typical_p: %s\n", num(p.typical_p).c_str());
    printf("temp: %s\n", num(p.temp).c_str());
    printf("repeat_last_n: %d\n", p.repeat_last_n);
    printf("repeat_penalty: %s\n", num(p.repeat_penalty).c_str());
    printf("frequency_penalty: %s\n", num(p.frequency_penalty).c_str());
    printf("presence_penalty: %s\n", num(p.presence_penalty).c_str());
    printf("mirostat: %d\n", p.mirostat);
    printf("mirostat_tau: %s\n", num(p.mirostat_tau).c_str());
    printf("mirostat_eta: %s\n", num(p.mirostat_eta).c_str());
    printf("penalize_nl: %s\n", flag(p.penalize_nl));
    printf("grammar: %s\n", quoted(p.grammar).c_str());
    printf("cfg_negative_prompt: %s\n", quoted(p.cfg_negative_prompt).c_str());
    printf("cfg_scale: %s\n", num(p.cfg_scale).c_str());
    // sorted by token id: the map's own order is arbitrary
    std::vector<std::pair<llama_token, float>> bias(p.logit_bias.begin(), p.logit_bias.end());
    // Pairs compare by their first member, the token id, before the bias. Biases of -1 for token 5
    // and 0.5 for token 2 print as {2: 0.5, 5: -1}.
    std::sort(bias.begin(), bias.end());
    std::string bias_text;
    for (const auto& b : bias) bias_text += (bias_text.empty() ? "" : ", ") + std::to_string(b.first) + ": " + num(b.second);
    printf("logit_bias: {%s}\n", bias_text.c_str());
    printf("model: %s\n", quoted(p.model).c_str());
    printf("model_draft: %s\n", quoted(p.model_draft).c_str());
    printf("model_alias: %s\n", quoted(p.model_alias).c_str());
    printf("prompt: %s\n", quoted(p.prompt).c_str());
    printf("prompt_file: %s\n", quoted(p.prompt_file).c_str());
    printf("prompt_cache_path: %s\n", quoted(p.prompt_cache_path).c_str());
    printf("input_prefix: %s\n", quoted(p.input_prefix).c_str());
    printf("input_suffix: %s\n", quoted(p.input_suffix).c_str());
    std::string reverse;
    // Each prompt is quoted before joining, so a comma or bracket inside one can't be mistaken for
    // the list's own.
    for (const auto& r : p.reverse_prompts) reverse += (reverse.empty() ? "" : ", ") + quoted(r);
    printf("reverse_prompts: [%s]\n", reverse.c_str());
    printf("logdir: %s\n", quoted(p.logdir).c_str());
    std::string adapters;
    for (const auto& a : p.lora_adapters) {
        // The opening parenthesis belongs to the separator: adapters a at 1 and b at 0.5 give
        // ("a", 1), ("b", 0.5).
        adapters += (adapters.empty() ? "(" : ", (") + quoted(a.first) + ", " + num(a.second) + ")";
    }
    printf("lora_adapters: [%s]\n", adapters.c_str());
    printf("lora_base: %s\n", quoted(p.lora_base).c_str());
    printf("ppl_stride: %d\n", p.ppl_stride);
    printf("ppl_output_type: %d\n", p.ppl_output_type);
    printf("hellaswag: %s\n", flag(p.hellaswag));
    printf("hellaswag_tasks: %zu\n", p.hellaswag_tasks);
    printf("mul_mat_q: %s\n", flag(p.mul_mat_q));
    printf("memory_f16: %s\n", flag(p.memory_f16));
    printf("random_prompt: %s\n", flag(p.random_prompt));
    printf("color: %s\n", flag(p.color));
    printf("interactive: %s\n", flag(p.interactive));
    printf("prompt_cache_all: %s\n", flag(p.prompt_cache_all));
    printf("prompt_cache_ro: %s\n", flag(p.prompt_cache_ro));
    printf("embedding: %s\n", flag(p.embedding));
    printf("escape: %s\n", flag(p.escape));
    printf("interactive_first: %s\n", flag(p.interactive_first));
    printf("multiline_input: %s\n", flag(p.multiline_input));
    printf("simple_io: %s\n", flag(p.simple_io));
    printf("cont_batching: %s\n", flag(p.cont_batching));
    printf("input_prefix_bos: %s\n", flag(p.input_prefix_bos));
    printf("ignore_eos: %s\n", flag(p.ignore_eos));
    printf("instruct: %s\n", flag(p.instruct));
    printf("logits_all: %s\n", flag(p.logits_all));
    printf("use_mmap: %s\n", flag(p.use_mmap));
    printf("use_mlock: %s\n", flag(p.use_mlock));
    printf("numa: %s\n", flag(p.numa));
    printf("verbose_prompt: %s\n", flag(p.verbose_prompt));
    printf("infill: %s\n", flag(p.infill));
    printf("mmproj: %s\n", quoted(p.mmproj).c_str());
    printf("image: %s\n", quoted(p.image).c_str());
}

// Loads the model and context from the record, then writes the dump to
// standard output, or into <logdir><timestamp>.yml when a log folder is set.
int write_dump(gpt_params& params) {
    // The backend has to be up before any model is loaded; the record's numa flag is passed on
    // here.
    llama_backend_init(params.numa);

    llama_model* model = nullptr;
    llama_context* ctx = nullptr;
    std::tie(model, ctx) = llama_init_from_gpt_params(params);
    // Without a model there is nothing to tokenize or describe, so the run ends with status 1 and
    // no dump.
    if (model == nullptr) return 1;

    const std::vector<llama_token> tokens = llama_tokenize(ctx, params.prompt, true);
    char desc[128];
    llama_model_desc(model, desc, sizeof(desc));
    // Taken once, so the file's name and the dump's contents carry the same time.
    const std::string timestamp = get_sortable_timestamp();

    // Failures below set this instead of returning, so that the context and model are still freed
    // on the way out.
    int status = 0;
    if (params.logdir.empty()) {
        dump_non_result_info_yaml(stdout, params, ctx, timestamp, tokens, desc);
    } else if (!create_directory_with_parents(params.logdir)) {
        fprintf(stderr, "error: cannot create the log folder '%s'\n", params.logdir.c_str());
        status = 1;
    } else {
        // Plain concatenation: "logs/" puts the file inside the folder, while "logs" would make
        // the stamp part of a name beside it. The log folder must therefore end in a separator by
        // now.
        const std::string path = params.logdir + timestamp + ".yml";
        FILE* f = fopen(path.c_str(), "w");
        if (f == nullptr) {
            fprintf(stderr, "error: cannot write '%s'\n", path.c_str());
            status = 1;
        } else {
            dump_non_result_info_yaml(f, params, ctx, timestamp, tokens, desc);
            fclose(f);
            // Printed only after fclose has flushed the dump, so a caller can open the file as
            // soon as it reads the path.
            printf("%s\n", path.c_str());
        }
    }

    // The context works on the model, so it goes first, then the model, and the backend last.
    llama_free(ctx);
    llama_free_model(model);
    llama_backend_free();
    return status;
}

} // namespace

int main(int argc, char** argv) {
    // A leading --yaml is this program's own; the rest belongs to the layer.
    const bool yaml = argc > 1 && std::string(argv[1]) == "--yaml";
    // A copy of the pointers, not of the texts: an entry can be dropped while argv stays as it
    // was.
    std::vector<char*> args(argv, argv + argc);
    // Index 0 keeps the program's name: {prog, --yaml, -m, x} becomes {prog, -m, x}. A --yaml
    // further along is left for the parser.
    if (yaml) args.erase(args.begin() + 1);
    args.push_back(nullptr);
    // The closing null mirrors argv[argc] and isn't counted: the three arguments above make a
    // vector of four and n_args 3.
    const int n_args = static_cast<int>(args.size()) - 1;

    gpt_params params;
    gpt_params_parse(n_args, args.data(), params);

    // The dump's status becomes the exit status; neither the system info nor the plain record is
    // printed in this mode.
    if (yaml) return write_dump(params);

    // Machine-dependent text goes to standard error, apart from the record on standard output.
    fprintf(stderr, "%s\n", get_system_info(params).c_str());
    print_record(params);
    return 0;
}
