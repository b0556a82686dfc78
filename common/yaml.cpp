// YAML run dumps: the list and text entry writers, and the dump of the build,
// the CPU features and every user input of a run. Nothing here reads YAML.
#include "common-impl.h"
#include "llama/unicode.h" // replace_all

#include <cfloat>
#include <cstring>
#include <thread>

namespace {

// Writes a run's settings to an already open stream as top-level YAML keys in a fixed order,
// keeping no state between calls. The full dump prints plain scalars itself and hands free text
// and number lists to the three writers before it, which pick a form by content. An empty list or
// text becomes a bare key, which YAML reads as null. The remarks after # are mostly fixed text, so
// a changed default in the settings does not reach them by itself.
const char* const k_build_commit = "VIROVIZEZ";
const int k_build_number = 999;

// Gives YAML's own boolean words; printing the flag as a number would read back as an integer.
const char* yaml_bool(bool value) { return value ? "true" : "false"; }

// Compares characters directly instead of calling isspace, which depends on the locale and is
// undefined for the negative values that UTF-8 bytes take where char is signed.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

void dump_vector_float_yaml(FILE* stream, const char* prop_name, const std::vector<float>& data) {
    // The early return is also what makes data.back() below valid, since calling it on an empty
    // vector is undefined.
    if (data.empty()) {
        fprintf(stream, "%s:\n", prop_name);
        return;
    }
    // The values 0.5 and 0.25 come out as [5.000000e-01, 2.500000e-01]. The exponent form keeps
    // small values visible that %f would round to 0.000000. The last element is printed apart from
    // the loop so that no comma follows it.
    fprintf(stream, "%s: [", prop_name);
    for (size_t i = 0; i + 1 < data.size(); ++i) fprintf(stream, "%e, ", (double)data[i]);
    fprintf(stream, "%e]\n", (double)data.back());
}

void dump_vector_int_yaml(FILE* stream, const char* prop_name, const std::vector<int>& data) {
    if (data.empty()) {
        fprintf(stream, "%s:\n", prop_name);
        return;
    }
    // Same scheme as the float list: 1 and 15043 give [1, 15043], and a single element skips the
    // loop and is printed by the closing line.
    fprintf(stream, "%s: [", prop_name);
    for (size_t i = 0; i + 1 < data.size(); ++i) fprintf(stream, "%d, ", data[i]);
    fprintf(stream, "%d]\n", data.back());
}

// Chooses between four forms: a bare key for null or empty text, a quoted line when a blank stands
// at either end, a plain line when there is no newline, and otherwise a literal block. The order
// of the tests matters, because each later form relies on the earlier ones having returned.
void dump_string_yaml_multiline(FILE* stream, const char* prop_name, const char* data) {
    // A private copy, because the quoted form edits the text in place.
    std::string text = data ? data : "";

    // Has to come before the blank test, as front() and back() need at least one character.
    if (text.empty()) {
        fprintf(stream, "%s:\n", prop_name);
        return;
    }

    // Blanks at either end would be lost in a block: one quoted line instead.
    if (is_blank(text.front()) || is_blank(text.back())) {
        replace_all(text, "\n", "\\n");
        replace_all(text, "\"", "\\\"");
        // The outer quotes go on after the inner ones are escaped, or they would be escaped too. A
        // blank followed by "hi" in quotes becomes " \"hi\"", and a real newline becomes the two
        // characters \n, which keeps the entry on one line.
        text = "\"" + text + "\"";
        fprintf(stream, "%s: %s\n", prop_name, text.c_str());
        return;
    }

    if (text.find('\n') == std::string::npos) {
        fprintf(stream, "%s: %s\n", prop_name, text.c_str());
        return;
    }

    // A literal block keeps line breaks as they are and marks its content by indentation, so each
    // line gets two blanks in front. The text a, newline, b is written as the key with |, then a
    // and b on indented lines of their own.
    fprintf(stream, "%s: |\n", prop_name);
    size_t pos_start = 0;
    size_t pos_found = 0;
    while ((pos_found = text.find('\n', pos_start)) != std::string::npos) {
        fprintf(stream, "  %s\n", text.substr(pos_start, pos_found - pos_start).c_str());
        pos_start = pos_found + 1;
    }
    // The rest after the last newline is not empty here, because a text ending in a newline took
    // the quoted form.
    fprintf(stream, "  %s\n", text.substr(pos_start).c_str());
}

// The caller supplies what params does not hold: the timestamp, the token ids of the prompt and
// the model description. lctx must be a live context, since the vocabulary size and the EOS id are
// read through its model.
void dump_non_result_info_yaml(FILE* stream, const gpt_params& params, const llama_context* lctx,
                               const std::string& timestamp, const std::vector<int>& prompt_tokens,
                               const char* model_desc) {
    const llama_model* model = llama_get_model(lctx);

    fprintf(stream, "build_commit: %s\n", k_build_commit);
    fprintf(stream, "build_number: %d\n", k_build_number);
    fprintf(stream, "cpu_has_arm_fma: %s\n", yaml_bool(ggml_cpu_has_arm_fma()));
    fprintf(stream, "cpu_has_avx: %s\n", yaml_bool(ggml_cpu_has_avx()));
    fprintf(stream, "cpu_has_avx2: %s\n", yaml_bool(ggml_cpu_has_avx2()));
    fprintf(stream, "cpu_has_avx512: %s\n", yaml_bool(ggml_cpu_has_avx512()));
    fprintf(stream, "cpu_has_avx512_vbmi: %s\n", yaml_bool(ggml_cpu_has_avx512_vbmi()));
    fprintf(stream, "cpu_has_avx512_vnni: %s\n", yaml_bool(ggml_cpu_has_avx512_vnni()));
    fprintf(stream, "cpu_has_blas: %s\n", yaml_bool(ggml_cpu_has_blas()));
    fprintf(stream, "cpu_has_cublas: %s\n", yaml_bool(ggml_cpu_has_cublas()));
    fprintf(stream, "cpu_has_clblast: %s\n", yaml_bool(ggml_cpu_has_clblast()));
    fprintf(stream, "cpu_has_fma: %s\n", yaml_bool(ggml_cpu_has_fma()));
    fprintf(stream, "cpu_has_gpublas: %s\n", yaml_bool(ggml_cpu_has_gpublas()));
    fprintf(stream, "cpu_has_neon: %s\n", yaml_bool(ggml_cpu_has_neon()));
    fprintf(stream, "cpu_has_f16c: %s\n", yaml_bool(ggml_cpu_has_f16c()));
    fprintf(stream, "cpu_has_fp16_va: %s\n", yaml_bool(ggml_cpu_has_fp16_va()));
    fprintf(stream, "cpu_has_wasm_simd: %s\n", yaml_bool(ggml_cpu_has_wasm_simd()));
    fprintf(stream, "cpu_has_sse3: %s\n", yaml_bool(ggml_cpu_has_sse3()));
    fprintf(stream, "cpu_has_vsx: %s\n", yaml_bool(ggml_cpu_has_vsx()));

    // A constant, like optimize further down, so neither line tells two runs apart.
    fprintf(stream, "debug: false\n");
    fprintf(stream, "model_desc: %s\n", model_desc);
    fprintf(stream, "n_vocab: %d  # output size of the final layer, 32001 for some models\n", llama_n_vocab(model));
    fprintf(stream, "optimize: true\n");
    fprintf(stream, "time: %s\n", timestamp.c_str());

    fprintf(stream, "\n");
    // The banner lines start with #, so a YAML parser skips them.
    fprintf(stream, "###############\n");
    fprintf(stream, "# User Inputs #\n");
    fprintf(stream, "###############\n");
    fprintf(stream, "\n");

    // The blank before # is required: without it YAML would take the remark as part of the value.
    fprintf(stream, "alias: %s # default: unknown\n", params.model_alias.c_str());
    fprintf(stream, "batch_size: %d # default: 512\n", params.n_batch);
    dump_string_yaml_multiline(stream, "cfg_negative_prompt", params.cfg_negative_prompt.c_str());
    fprintf(stream, "cfg_scale: %f # default: 1.0\n", (double)params.cfg_scale);
    fprintf(stream, "chunks: %d # default: -1 (unlimited)\n", params.n_chunks);
    fprintf(stream, "color: %s # default: false\n", yaml_bool(params.color));
    fprintf(stream, "ctx_size: %d # default: 512\n", params.n_ctx);
    fprintf(stream, "escape: %s # default: false\n", yaml_bool(params.escape));
    // The key stays without a value; the remark points to the entry that holds the content, as it
    // does for grammar-file.
    fprintf(stream, "file: # never logged, see prompt instead. Can still be specified for input.\n");
    fprintf(stream, "frequency_penalty: %f # default: 0.0 \n", (double)params.frequency_penalty);
    dump_string_yaml_multiline(stream, "grammar", params.grammar.c_str());
    fprintf(stream, "grammar-file: # never logged, see grammar instead. Can still be specified for input.\n");
    fprintf(stream, "hellaswag: %s # default: false\n", yaml_bool(params.hellaswag));
    fprintf(stream, "hellaswag_tasks: %zu # default: 400\n", params.hellaswag_tasks);

    // EOS banned outright reads as the --ignore-eos flag, not as a bias.
    const llama_token eos = llama_token_eos(model);
    // Uses find because params is const and operator[] would insert a missing entry.
    const auto eos_bias = params.logit_bias.find(eos);
    // Minus infinity is the only value below -FLT_MAX. A strong but finite bias such as -100
    // leaves ignore_eos false and is listed under logit_bias.
    const bool ignore_eos = eos_bias != params.logit_bias.end() && eos_bias->second < -FLT_MAX;
    fprintf(stream, "ignore_eos: %s # default: false\n", yaml_bool(ignore_eos));

    dump_string_yaml_multiline(stream, "in_prefix", params.input_prefix.c_str());
    fprintf(stream, "in_prefix_bos: %s # default: false\n", yaml_bool(params.input_prefix_bos));
    dump_string_yaml_multiline(stream, "in_suffix", params.input_suffix.c_str());
    fprintf(stream, "instruct: %s # default: false\n", yaml_bool(params.instruct));
    fprintf(stream, "interactive: %s # default: false\n", yaml_bool(params.interactive));
    fprintf(stream, "interactive_first: %s # default: false\n", yaml_bool(params.interactive_first));
    fprintf(stream, "keep: %d # default: 0\n", params.n_keep);
    fprintf(stream, "logdir: %s # default: unset (no logging)\n", params.logdir.c_str());

    fprintf(stream, "logit_bias:\n");
    for (const auto& lb : params.logit_bias) {
        // The ban is already told by ignore_eos, and printf would write it as -inf, which YAML
        // does not read as a number.
        if (ignore_eos && lb.first == eos) continue;
        fprintf(stream, "  %d: %f", lb.first, (double)lb.second);
        fprintf(stream, "\n");
    }

    fprintf(stream, "lora:\n");
    for (const auto& adapter : params.lora_adapters) {
        // The two loops split the adapters by scale, so each lands in exactly one list: scale 1.0
        // under lora as a bare path, scale 0.5 under lora_scaled as path: 0.500000. The exact
        // comparison works because 1.0 has an exact float form.
        if (adapter.second != 1.0f) continue;
        fprintf(stream, "  - %s\n", adapter.first.c_str());
    }
    fprintf(stream, "lora_scaled:\n");
    for (const auto& adapter : params.lora_adapters) {
        if (adapter.second == 1.0f) continue;
        fprintf(stream, "  - %s: %f\n", adapter.first.c_str(), (double)adapter.second);
    }
    fprintf(stream, "lora_base: %s\n", params.lora_base.c_str());
    fprintf(stream, "main_gpu: %d # default: 0\n", params.main_gpu);
    // This key says the opposite of its field, hence the negation; no_mmap, no_mul_mat_q and
    // no_penalize_nl below do the same.
    fprintf(stream, "memory_f32: %s # default: false\n", yaml_bool(!params.memory_f16));
    fprintf(stream, "mirostat: %d # default: 0 (disabled)\n", params.mirostat);
    // Key and field names differ here: mirostat_ent carries mirostat_tau and mirostat_lr carries
    // mirostat_eta.
    fprintf(stream, "mirostat_ent: %f # default: 5.0\n", (double)params.mirostat_tau);
    fprintf(stream, "mirostat_lr: %f # default: 0.1\n", (double)params.mirostat_eta);
    fprintf(stream, "mlock: %s # default: false\n", yaml_bool(params.use_mlock));
    fprintf(stream, "model: %s # default: models/7B/ggml-model.bin\n", params.model.c_str());
    fprintf(stream, "model_draft: %s # default:\n", params.model_draft.c_str());
    fprintf(stream, "multiline_input: %s # default: false\n", yaml_bool(params.multiline_input));
    fprintf(stream, "n_gpu_layers: %d # default: -1\n", params.n_gpu_layers);
    fprintf(stream, "n_predict: %d # default: -1 (unlimited)\n", params.n_predict);
    fprintf(stream, "n_probs: %d # only used by server binary, default: 0\n", params.n_probs);
    fprintf(stream, "no_mmap: %s # default: false\n", yaml_bool(!params.use_mmap));
    fprintf(stream, "no_mul_mat_q: %s # default: false\n", yaml_bool(!params.mul_mat_q));
    fprintf(stream, "no_penalize_nl: %s # default: false\n", yaml_bool(!params.penalize_nl));
    fprintf(stream, "numa: %s # default: false\n", yaml_bool(params.numa));
    fprintf(stream, "ppl_output_type: %d # default: 0\n", params.ppl_output_type);
    fprintf(stream, "ppl_stride: %d # default: 0\n", params.ppl_stride);
    fprintf(stream, "presence_penalty: %f # default: 0.0\n", (double)params.presence_penalty);
    dump_string_yaml_multiline(stream, "prompt", params.prompt.c_str());
    fprintf(stream, "prompt_cache: %s\n", params.prompt_cache_path.c_str());
    fprintf(stream, "prompt_cache_all: %s # default: false\n", yaml_bool(params.prompt_cache_all));
    fprintf(stream, "prompt_cache_ro: %s # default: false\n", yaml_bool(params.prompt_cache_ro));
    dump_vector_int_yaml(stream, "prompt_tokens", prompt_tokens);
    fprintf(stream, "random_prompt: %s # default: false\n", yaml_bool(params.random_prompt));
    fprintf(stream, "repeat_penalty: %f # default: 1.1\n", (double)params.repeat_penalty);

    fprintf(stream, "reverse_prompt:\n");
    // Taken by value because replace_all edits in place and params must stay unchanged. Escaping
    // the newlines keeps each entry on one line.
    for (std::string ap : params.reverse_prompts) {
        replace_all(ap, "\n", "\\n");
        fprintf(stream, "  - %s\n", ap.c_str());
    }

    fprintf(stream, "rope_freq_base: %f # default: 10000.0\n", (double)params.rope_freq_base);
    fprintf(stream, "rope_freq_scale: %f # default: 1.0\n", (double)params.rope_freq_scale);
    // The cast shows a seed with all 32 bits set as -1, the value the remark gives for a random
    // seed.
    fprintf(stream, "seed: %d # default: -1 (random seed)\n", (int)params.seed);
    fprintf(stream, "simple_io: %s # default: false\n", yaml_bool(params.simple_io));
    fprintf(stream, "cont_batching: %s # default: false\n", yaml_bool(params.cont_batching));
    fprintf(stream, "temp: %f # default: 0.8\n", (double)params.temp);

    // The settings constructor gives this list one zero per possible device, so a run without a
    // split normally prints zeros rather than a bare key.
    dump_vector_float_yaml(stream, "tensor_split", params.tensor_split);

    fprintf(stream, "tfs: %f # default: 1.0\n", (double)params.tfs_z);
    // The default shown is asked from the machine at dump time, so it varies between hosts.
    fprintf(stream, "threads: %d # default: %d\n", params.n_threads, (int)std::thread::hardware_concurrency());
    fprintf(stream, "top_k: %d # default: 40\n", params.top_k);
    fprintf(stream, "top_p: %f # default: 0.95\n", (double)params.top_p);
    fprintf(stream, "min_p: %f # default: 0.0\n", (double)params.min_p);
    fprintf(stream, "typical_p: %f # default: 1.0\n", (double)params.typical_p);
    fprintf(stream, "verbose_prompt: %s # default: false\n", yaml_bool(params.verbose_prompt));
}
