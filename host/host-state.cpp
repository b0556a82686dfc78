// The host interface's process-wide state: the exported driver objects, the
// settings record with its start-up values, and the driver state that the
// load road fills and requests use. Built before main; every load attempt
// releases what the one before it left.
#include "host-impl.h"

#include "common.h"
#include "grammar-parser.h"

#include <cstdlib>
#include <cstring>

// Exported objects.
std::deque<std::string>    generated_tokens;
// Atomic because a second thread may poll the finish flag and the stop reason while generate runs.
// The three plain numbers below carry no such protection and are meant to be read once
// has_finished answers true.
std::atomic<bool>          generation_finished{false};
std::atomic<int32_t>       last_stop_reason{STOP_REASON_UNSET};
int32_t                    last_token_count  = 0;
float                      last_eval_time    = 0.0f;
float                      last_process_time = 0.0f;
std::string                executable_path;
std::string                lora_filename;
std::string                lora_base;
llama_grammar*             grammar = nullptr;
grammar_parser::parse_state parsed_grammar;
std::string                platformenv;
std::string                deviceenv;

namespace driver {

// Runs during static initialisation, so the physical core count is already in the record before
// main; the other fields keep the record's own defaults.
static host_settings_record make_host_settings() {
    host_settings_record s;
    s.n_threads = get_num_physical_cores();
    return s;
}

host_settings_record host_settings = make_host_settings();

std::mutex           request_mutex;
bool                 model_loaded = false;
std::mutex           output_mutex;
std::string          concat_output;
std::string          concat_output_reader;
std::atomic<int32_t> remaining_tokens{0};
std::atomic<int32_t> stopper_unused_tokens{0};

FileFormat file_format       = FF_UNKNOWN;
int32_t    n_vocab           = 0;
int32_t    debug_mode        = 0;
bool       use_smart_context = false;
bool       use_context_shift = false;
// Start-up values only: load_rwkv, for one, lowers batch_size to 1.
int32_t    threads = 4, blas_threads = 4, batch_size = 8, blas_batch_size = 512;
// The bound on prompts and budgets. within_model_context lowers it to a model's own position
// count, or fills it in when it is 0.
int32_t    loaded_n_ctx = 0;
float      rope_freq_base = 10000.0f, rope_freq_scale = 1.0f;

gpt_vocab vocab;

// Null means not loaded for each of these pointers, and release_model relies on that to decide
// what to free.
llama_model*      llama_model_v4 = nullptr;
llama_context*    llama_ctx_v4   = nullptr;
llama_v3_context* llama_ctx_v3   = nullptr;
llama_v2_context* llama_ctx_v2   = nullptr;
rwkv_context*     rwkv_ctx_v3    = nullptr;
rwkv_v2_context*  rwkv_ctx_v2    = nullptr;

gptj_v1_model     gptj_ctx_v1;
gptj_v2_model     gptj_ctx_v2;
gptj_model        gptj_ctx_v3;
gpt2_v1_model     gpt2_ctx_v1;
gpt2_v2_model     gpt2_ctx_v2;
gpt2_model        gpt2_ctx_v3;
gpt_neox_v2_model neox_ctx_v2;
gpt_neox_model    neox_ctx_v3;
mpt_model         mpt_ctx_v3;

std::vector<float> logits;
size_t             mem_per_token = 0;

std::vector<std::string> banned_token_strings;

std::vector<int32_t>          context_tokens;
int32_t                       n_past = 0;
std::vector<int32_t>          recent_tokens;
std::vector<int32_t>          smart_context_buffer;
std::vector<int32_t>          banned_token_ids;
std::vector<std::string>      stop_sequences;
std::vector<llama_token_data> top_picks;
std::string                   previous_grammar_text;
float                         mirostat_mu = 0.0f;

namespace {

// The family record back at its start-up values, its arena released.
template <typename Model, typename Release>
void reset_record(Model& model, Release release) {
    // The pointer is already null when a load branch released a misfit itself, so the test
    // prevents a second free.
    if (model.ctx != nullptr) release(model.ctx);
    model = Model();
}

// The host gave the RWKV contexts their state and logits buffers.
template <typename Context>
void free_rwkv_buffers(Context* ctx) {
    // Only these two buffers come from give_rwkv_buffers. state_in is cleared without being freed.
    free(ctx->state_out);
    free(ctx->logits_out);
    ctx->state_in = ctx->state_out = ctx->logits_out = nullptr;
}

} // namespace

// Leaves null pointers and fresh records behind, so a second call in a row finds nothing to free.
void release_model() {
    // The context goes before its model, because a llama context refers to the model it was made
    // from.
    if (llama_ctx_v4 != nullptr) llama_free(llama_ctx_v4);
    if (llama_model_v4 != nullptr) llama_free_model(llama_model_v4);
    llama_ctx_v4   = nullptr;
    llama_model_v4 = nullptr;
    // each legacy context owns its model
    if (llama_ctx_v3 != nullptr) llama_v3_free(llama_ctx_v3);
    if (llama_ctx_v2 != nullptr) llama_v2_free(llama_ctx_v2);
    llama_ctx_v3 = nullptr;
    llama_ctx_v2 = nullptr;
    // The buffer pointers live inside the context, so the buffers must be freed while the context
    // still exists.
    if (rwkv_ctx_v3 != nullptr) {
        free_rwkv_buffers(rwkv_ctx_v3);
        rwkv_free(rwkv_ctx_v3);
    }
    if (rwkv_ctx_v2 != nullptr) {
        free_rwkv_buffers(rwkv_ctx_v2);
        rwkv_v2_free(rwkv_ctx_v2);
    }
    rwkv_ctx_v3 = nullptr;
    rwkv_ctx_v2 = nullptr;

    // Each record is paired with the free function of the library generation that built its arena;
    // mixing them would hand an arena to foreign code.
    reset_record(gptj_ctx_v1, ggml_v1_free);
    reset_record(gptj_ctx_v2, ggml_v2_free);
    reset_record(gptj_ctx_v3, ggml_free);
    reset_record(gpt2_ctx_v1, ggml_v1_free);
    reset_record(gpt2_ctx_v2, ggml_v2_free);
    reset_record(gpt2_ctx_v3, ggml_free);
    reset_record(neox_ctx_v2, ggml_v2_free);
    reset_record(neox_ctx_v3, ggml_free);
    reset_record(mpt_ctx_v3, ggml_free);

    // load_rwkv writes into these maps without clearing them and takes n_vocab from their size, so
    // entries left by a larger vocabulary would inflate the count.
    vocab = gpt_vocab();
    rwkv_vocab.clear();
    logits.clear();
    mem_per_token = 0;
    n_vocab       = 0;
}

// cap counts the terminator: a 24576-byte field takes at most 24575 bytes of text, and longer text
// is cut there by bytes, not characters. A cap of 0 must return first, since cap - 1 would wrap to
// a huge value and there is no room even for the terminator.
void copy_text(char* dst, size_t cap, const std::string& text) {
    if (cap == 0) return;
    const size_t n = text.size() < cap - 1 ? text.size() : cap - 1;
    memcpy(dst, text.data(), n);
    dst[n] = '\0';
}

} // namespace driver
