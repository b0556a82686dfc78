// Internal header of the host interface: the exported driver objects, the
// driver's process-wide state (filled by the load road, used by requests),
// its settings record, and the functions the host's files share.
#pragma once

#include "hostlm.h"
#include "llama.h"
#include "otherarch.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <vector>

struct llama_grammar;
namespace grammar_parser {
struct parse_state;
}

// What detection learns from a GGUF file.
struct FileFormatExtraMeta {
    int32_t n_ctx_train          = 2048;
    int32_t file_version         = 0;
    float   rope_freq_base_train = 0.0f; // trained base when above 1.0, else 0.0
};

// Answer of a per-format load attempt.
enum ModelLoadResult : int32_t {
    FAIL       = 0,
    SUCCESS    = 1,
    RETRY_LOAD = 2, // the file does not fit this format; another code may
};

// ---------------------------------------------------------------------------
// Exported driver objects (visible to the host under these names)

// Stream queue: a deque, so a token's text keeps its address while the
// queue grows (the host holds pointers from new_token).
HOSTLM_API extern std::deque<std::string> generated_tokens;
HOSTLM_API extern std::atomic<bool>    generation_finished;
HOSTLM_API extern std::atomic<int32_t> last_stop_reason;
HOSTLM_API extern int32_t     last_token_count;
HOSTLM_API extern float       last_eval_time;    // ms per generated token
HOSTLM_API extern float       last_process_time; // ms per prompt token
HOSTLM_API extern std::string executable_path;
HOSTLM_API extern std::string lora_filename;
HOSTLM_API extern std::string lora_base;
HOSTLM_API extern llama_grammar*               grammar; // the running request's, or null
HOSTLM_API extern grammar_parser::parse_state  parsed_grammar;
HOSTLM_API extern std::string platformenv;
HOSTLM_API extern std::string deviceenv;

HOSTLM_API FileFormat check_file_format(const std::string& fname,
                                        FileFormatExtraMeta* fileformatmeta);

namespace driver {
// Why a file detection answered 0 for cannot be loaded: it cannot be opened
// (the system's reason), it is empty, or it is not a model file (its first
// bytes, escaped). Empty when it begins like a model file of a known kind.
std::string why_not_a_model(const std::string& path);
} // namespace driver

// The driver functions behind the entry points.
ModelLoadResult    gpttype_load_model(const load_model_inputs inputs, FileFormat in_file_format,
                                      FileFormatExtraMeta in_file_format_meta);
generation_outputs gpttype_generate(const generation_inputs inputs, generation_outputs& output);
bool               gpttype_generate_abort();
const std::string& gpttype_get_pending_output();
int                gpttype_token_count(const std::string& input);

HOSTLM_API void sample_grammar(FileFormat file_format, int32_t n_vocab,
                               llama_token_data_array* candidates, const llama_grammar* grammar);

// The sampling chain (the generator is the request's own).
HOSTLM_API int SampleLogits(const float* logits, int n_ctx, int n_vocab, int rep_pen_range,
                            float rep_pen, float top_k, float top_a, float top_p, float min_p,
                            float typical_p, float tfs, float temp, std::mt19937& rng, int mirostat,
                            float mirostat_tau, float mirostat_eta,
                            const std::vector<samplers>& sampler_order, llama_grammar* grammar);
HOSTLM_API void sample_top_a(llama_token_data_array* candidates, float a, size_t min_keep);
HOSTLM_API void sample_rep_pen(int n_ctx, int rep_pen_range, float rep_pen,
                               llama_token_data_array* candidates);
HOSTLM_API void sample_temperature(llama_token_data_array* candidates, float temp);
HOSTLM_API int  sample_token(llama_token_data_array* candidates, std::mt19937& rng);
HOSTLM_API int  sample_token_mirostat(int n_vocab, llama_token_data_array* candidates,
                                      std::mt19937& rng, float tau, float eta, int m, float* mu);
HOSTLM_API int  sample_token_mirostat_v2(llama_token_data_array* candidates, std::mt19937& rng,
                                         float tau, float eta, float* mu);

HOSTLM_API void print_vec(std::vector<std::string>& embd);
HOSTLM_API void print_tok_vec(std::vector<int>& embd);
HOSTLM_API void print_tok_vec(std::vector<float>& embd);

// ---------------------------------------------------------------------------
// The driver's working settings, one process-wide record.

struct host_settings_record {
    int32_t seed            = -1;
    int32_t n_threads       = 4; // the physical-core count at start-up
    int32_t n_threads_batch = -1;
    int32_t n_predict       = -1;
    int32_t n_ctx           = 512;
    int32_t n_batch         = 512;
    int32_t top_k           = 40;
    float   top_p           = 0.95f;
    float   min_p           = 0.0f;
    float   tfs_z           = 1.0f;
    float   typical_p       = 1.0f;
    float   temp            = 0.8f;
    float   repeat_penalty  = 1.1f;
    int32_t repeat_last_n   = 64;
    int32_t mirostat        = 0;
    float   mirostat_tau    = 5.0f;
    float   mirostat_eta    = 0.1f;
    std::string prompt;
    std::string model      = "models/7B/ggml-model-f16.gguf";
    bool        memory_f16 = true;
};

// ---------------------------------------------------------------------------
// Driver state: process-wide, not exported.

namespace driver {

extern host_settings_record host_settings;

// One request at a time: generate, load_model and token_count hold it for
// their whole run, so a second caller waits. Polling and abort never take it.
extern std::mutex request_mutex;
// Whether the last load_model loaded a model (guarded by request_mutex).
extern bool model_loaded;

// Guards concat_output, concat_output_reader and generated_tokens; never
// held while a model evaluates.
extern std::mutex  output_mutex;
extern std::string concat_output;
extern std::string concat_output_reader;
extern std::atomic<int32_t> remaining_tokens;
extern std::atomic<int32_t> stopper_unused_tokens;

extern FileFormat file_format;
extern int32_t    n_vocab;
extern int32_t    debug_mode;
extern bool       use_smart_context;
extern bool       use_context_shift;
extern int32_t    threads, blas_threads, batch_size, blas_batch_size;
extern int32_t    loaded_n_ctx; // context size the model was loaded with (0: none)

// RoPE settings chosen at load time for the LLaMA runtimes.
extern float rope_freq_base, rope_freq_scale;

extern gpt_vocab vocab;

// Runtime handles: at most the one of the loaded format is set.
extern llama_model*      llama_model_v4;
extern llama_context*    llama_ctx_v4;
extern llama_v3_context* llama_ctx_v3;
extern llama_v2_context* llama_ctx_v2;
extern rwkv_context*     rwkv_ctx_v3;
extern rwkv_v2_context*  rwkv_ctx_v2;

// Family model records, one per family and generation.
extern gptj_v1_model     gptj_ctx_v1;
extern gptj_v2_model     gptj_ctx_v2;
extern gptj_model        gptj_ctx_v3;
extern gpt2_v1_model     gpt2_ctx_v1;
extern gpt2_v2_model     gpt2_ctx_v2;
extern gpt2_model        gpt2_ctx_v3;
extern gpt_neox_v2_model neox_ctx_v2;
extern gpt_neox_model    neox_ctx_v3;
extern mpt_model         mpt_ctx_v3;

extern std::vector<float> logits; // last row of the GPT-family and RWKV evaluations
extern size_t             mem_per_token;

extern std::vector<std::string> banned_token_strings;

// Generation state (the generation driver's).
extern std::vector<int32_t> context_tokens;
extern int32_t              n_past;
extern std::vector<int32_t> recent_tokens;
extern std::vector<int32_t> smart_context_buffer;
extern std::vector<int32_t> banned_token_ids;
extern std::vector<std::string> stop_sequences;
extern std::vector<llama_token_data> top_picks;
extern std::string previous_grammar_text;
extern float       mirostat_mu;

// Releases whatever a load left (every runtime's context, the family
// records' arenas, the RWKV buffers) and empties what it filled (the shared
// vocabulary, the RWKV token texts, the logits and their measure), so that
// the next load attempt starts as the first one of the process did.
void release_model();

// Ends the running request's budget: what was left counts as unused. Once
// the budget is spent, a further call changes nothing.
void stop_request();

// Wall-clock timer of the timing lines, in whole milliseconds.
void   timer_start();
double timer_check();

// Per-format token functions.
void        tokenize_for_format(const std::string& s, std::vector<int>& out, FileFormat format);
std::string token_text_for_format(int id, FileFormat format);
int32_t     eos_token_for_format(FileFormat format, int32_t n_vocab);
std::string dump_token_vector(const std::vector<int>& tokens);

// Grammar of the request: rebuilt from its text, and the accept step of a
// drawn token (false when no stack would remain; the grammar is unchanged).
void load_grammar(const std::string& grammar_text);
bool grammar_accept_drawn(int32_t id);

// Copies text into a fixed buffer of cap bytes: at most cap - 1 bytes and
// always a terminator.
void copy_text(char* dst, size_t cap, const std::string& text);

// A record's text pointer as text: null is the empty text.
inline std::string text_of(const char* s) { return s ? std::string(s) : std::string(); }

} // namespace driver
