// The command-line parameter layer shared by front-ends: the settings record
// and its parser, the step from settings to a ready model and context, token
// helpers over std::string, YAML run dumps and a few system queries.
// A C++ header: the record holds standard containers.
#pragma once

#include "llama.h"

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#define COMMON_API __attribute__((visibility("default")))

// ---------------------------------------------------------------------------
// The settings record
// ---------------------------------------------------------------------------

// A plain value type: every field has its default once constructed.
struct COMMON_API gpt_params {
    gpt_params();

    uint32_t seed            = -1;  // -1: the runtime seeds from the clock
    int32_t  n_threads;             // physical cores at construction
    int32_t  n_threads_batch = -1;  // -1: same as n_threads
    int32_t  n_predict       = -1;  // -1 infinity, -2 until the context is full
    int32_t  n_ctx           = 512; // 0: the model's trained size
    int32_t  n_batch         = 512;
    int32_t  n_keep          = 0;   // -1: the whole initial prompt
    int32_t  n_draft         = 16;
    int32_t  n_chunks        = -1;  // -1: all
    int32_t  n_parallel      = 1;
    int32_t  n_sequences     = 1;
    float    p_accept        = 0.5f;
    float    p_split         = 0.1f;
    int32_t  n_gpu_layers       = -1; // -1: the runtime's default
    int32_t  n_gpu_layers_draft = -1;
    int32_t  main_gpu           = 0;
    // One share per device the runtime knows (llama_max_devices()), all zero:
    // the runtime reads that many through the model settings.
    std::vector<float> tensor_split;
    float    rope_freq_base    = 0.0f;  // 0: from the model
    float    rope_freq_scale   = 0.0f;  // 0: from the model
    float    yarn_ext_factor   = -1.0f; // negative: derived by the runtime
    float    yarn_attn_factor  = 1.0f;
    float    yarn_beta_fast    = 32.0f;
    float    yarn_beta_slow    = 1.0f;
    int32_t  yarn_orig_ctx     = 0;     // 0: the training context size
    int8_t   rope_scaling_type = LLAMA_ROPE_SCALING_UNSPECIFIED;

    // sampling
    int32_t n_prev            = 64; // history kept; at least repeat_last_n
    int32_t n_probs           = 0;
    int32_t top_k             = 40;
    float   top_p             = 0.95f;
    float   min_p             = 0.05f;
    float   tfs_z             = 1.00f;
    float   typical_p         = 1.00f;
    float   temp              = 0.80f;
    int32_t repeat_last_n     = 64; // 0 off, -1 the context size
    float   repeat_penalty    = 1.10f;
    float   frequency_penalty = 0.00f;
    float   presence_penalty  = 0.00f;
    int32_t mirostat          = 0; // 0 off, 1 Mirostat, 2 Mirostat 2.0
    float   mirostat_tau      = 5.00f;
    float   mirostat_eta      = 0.10f;
    bool    penalize_nl       = true;

    std::string grammar;
    std::string cfg_negative_prompt;
    float       cfg_scale = 1.f; // 1.0: no guidance

    std::unordered_map<llama_token, float> logit_bias; // -INFINITY bans a token

    std::string model       = "models/7B/ggml-model-f16.gguf";
    std::string model_draft;
    std::string model_alias = "unknown";
    std::string prompt;
    std::string prompt_file;
    std::string prompt_cache_path;
    std::string input_prefix;
    std::string input_suffix;
    std::vector<std::string> reverse_prompts;
    std::string logdir; // empty: no run dump; ends in "/" when set by the parser

    std::vector<std::pair<std::string, float>> lora_adapters; // (path, scale), applied in order
    std::string lora_base;

    int32_t ppl_stride      = 0;
    int32_t ppl_output_type = 0;

    bool   hellaswag       = false;
    size_t hellaswag_tasks = 400;

    bool mul_mat_q         = true;
    bool memory_f16        = true; // false: F32 key/value memory
    bool random_prompt     = false;
    bool color             = false;
    bool interactive       = false;
    bool prompt_cache_all  = false;
    bool prompt_cache_ro   = false;
    bool embedding         = false;
    bool escape            = false;
    bool interactive_first = false;
    bool multiline_input   = false;
    bool simple_io         = false;
    bool cont_batching     = false;
    bool input_prefix_bos  = false;
    bool ignore_eos        = false;
    bool instruct          = false;
    bool logits_all        = false;
    bool use_mmap          = true;
    bool use_mlock         = false;
    bool numa              = false;
    bool verbose_prompt    = false;
    bool infill            = false;

    std::string mmproj;
    std::string image;
};

// ---------------------------------------------------------------------------
// Command line
// ---------------------------------------------------------------------------

// Fills params from argv[1..argc). Returns false at -h/--help (nothing after
// it is read). Bad input throws std::invalid_argument carrying the message;
// a number outside its type's range throws std::out_of_range.
COMMON_API bool gpt_params_parse_ex(int argc, char** argv, gpt_params& params);

// The front-end's entry: true once parsed. At -h/--help prints the usage and
// exits with status 0; on bad input prints the message and the usage and
// exits with status 1.
COMMON_API bool gpt_params_parse(int argc, char** argv, gpt_params& params);

// The usage text on standard output; argv[0] names the program.
COMMON_API void gpt_print_usage(int argc, char** argv, const gpt_params& params);

// Decodes \n \r \t \' \" \\ in place; other escapes stay as written.
COMMON_API void process_escapes(std::string& input);

// ---------------------------------------------------------------------------
// Model and context
// ---------------------------------------------------------------------------

// The model settings point into params.tensor_split: params must outlive them.
COMMON_API llama_model_params   llama_model_params_from_gpt_params(const gpt_params& params);
COMMON_API llama_context_params llama_context_params_from_gpt_params(const gpt_params& params);

// Loads the model, creates its context, applies the LoRA adapters, bans EOS
// when asked (params.logit_bias changes) and runs a warm-up decode. Both
// null, with the reason on standard error, when any step fails.
COMMON_API std::tuple<llama_model*, llama_context*> llama_init_from_gpt_params(gpt_params& params);

// The caller keeps within the capacity given to llama_batch_init.
COMMON_API void llama_batch_clear(llama_batch& batch);
COMMON_API void llama_batch_add(llama_batch& batch, llama_token id, llama_pos pos,
                                const std::vector<llama_seq_id>& seq_ids, bool logits);

// ---------------------------------------------------------------------------
// Tokens and text
// ---------------------------------------------------------------------------

COMMON_API std::vector<llama_token> llama_tokenize(const llama_context* ctx, const std::string& text,
                                                   bool add_bos, bool special = false);
COMMON_API std::vector<llama_token> llama_tokenize(const llama_model* model, const std::string& text,
                                                   bool add_bos, bool special = false);

// The token's bytes (any bytes, not necessarily valid UTF-8).
COMMON_API std::string llama_token_to_piece(const llama_context* ctx, llama_token token);

// SentencePiece-style: the first piece after an optional BOS loses one
// leading blank. BPE: the pieces as they are.
COMMON_API std::string llama_detokenize_spm(llama_context* ctx, const std::vector<llama_token>& tokens);
COMMON_API std::string llama_detokenize_bpe(llama_context* ctx, const std::vector<llama_token>& tokens);

// ---------------------------------------------------------------------------
// System information and utilities
// ---------------------------------------------------------------------------

// Distinct thread-sibling sets in sysfs; without them a guess from the
// hardware thread count.
COMMON_API int32_t get_num_physical_cores();

// Local time as "%Y_%m_%d-%H_%M_%S" plus "." and nine digits of nanoseconds.
COMMON_API std::string get_sortable_timestamp();

// "system_info: n_threads = ... | " and the runtime's feature list.
COMMON_API std::string get_system_info(const gpt_params& params);

// One of ten prompt openings, chosen by one draw of rng.
COMMON_API std::string gpt_random_prompt(std::mt19937& rng);

// Creates every missing directory before each "/" of path (so the last
// component only when path ends in "/"). False when a prefix is not a
// directory or cannot be created.
COMMON_API bool create_directory_with_parents(const std::string& path);

// ---------------------------------------------------------------------------
// YAML run dumps (entries are not checked for write errors)
// ---------------------------------------------------------------------------

COMMON_API void dump_vector_float_yaml(FILE* stream, const char* prop_name, const std::vector<float>& data);
COMMON_API void dump_vector_int_yaml(FILE* stream, const char* prop_name, const std::vector<int>& data);
// A null data is written as empty text.
COMMON_API void dump_string_yaml_multiline(FILE* stream, const char* prop_name, const char* data);

// The build, the CPU features and every user input of a run; lctx (not
// null) gives the vocabulary size and the end-of-sequence id.
COMMON_API void dump_non_result_info_yaml(FILE* stream, const gpt_params& params,
                                          const llama_context* lctx, const std::string& timestamp,
                                          const std::vector<int>& prompt_tokens, const char* model_desc);
