// What the files of the current RWKV runtime share: the error record and its
// checks, the file format's records and readers, the model instance, the
// shape-only pre-sizing records, the graphs and the context the host reads.
#pragma once

#include "rwkv.h"

#include "ggml.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// Errors

// The flags of this thread's failures not tied to a context, and whether
// they are printed.
extern RWKV_API thread_local uint32_t global_last_error;
extern RWKV_API thread_local bool     global_print_errors;

// ORs flag into record and, when print is on, prints the message (if any)
// and "\n<unit>:<line>: <condition>\n" to standard error; the unit is the
// runtime's name.
void rwkv_report(uint32_t& record, bool print, uint32_t flag, const char* unit, int line,
                 const char* condition, const char* format, ...) __attribute__((format(printf, 7, 8)));
void rwkv_report_location(uint32_t& record, bool print, uint32_t flag, const char* unit, int line,
                          const char* condition);

#define RWKV_SOURCE "otherarch/rwkv_v3"

// A failed check reports to the thread's record and returns `result`; the
// message (printf-style) is optional.
#define RWKV_ENSURE_OR(result, flag, condition, ...)                                              \
    do {                                                                                          \
        if (!(condition)) {                                                                       \
            rwkv_report(global_last_error, global_print_errors, (flag), RWKV_SOURCE, __LINE__,    \
                        #condition, __VA_ARGS__);                                                 \
            return result;                                                                        \
        }                                                                                         \
    } while (0)
#define RWKV_ENSURE_AT_OR(result, flag, condition)                                                \
    do {                                                                                          \
        if (!(condition)) {                                                                       \
            rwkv_report_location(global_last_error, global_print_errors, (flag), RWKV_SOURCE,     \
                                 __LINE__, #condition);                                           \
            return result;                                                                        \
        }                                                                                         \
    } while (0)
#define RWKV_ENSURE(flag, condition, ...)      RWKV_ENSURE_OR(false, flag, condition, __VA_ARGS__)
#define RWKV_ENSURE_NULL(flag, condition, ...) RWKV_ENSURE_OR(nullptr, flag, condition, __VA_ARGS__)
#define RWKV_ENSURE_AT(flag, condition)        RWKV_ENSURE_AT_OR(false, flag, condition)
#define RWKV_ENSURE_NULL_AT(flag, condition)   RWKV_ENSURE_AT_OR(nullptr, flag, condition)
// The same on behalf of a context: its own record and switch.
#define RWKV_CTX_ENSURE(ctx, flag, condition, ...)                                                \
    do {                                                                                          \
        if (!(condition)) {                                                                       \
            rwkv_report((ctx)->last_error, (ctx)->print_errors, (flag), RWKV_SOURCE, __LINE__,    \
                        #condition, __VA_ARGS__);                                                 \
            return false;                                                                         \
        }                                                                                         \
    } while (0)

// ---------------------------------------------------------------------------
// File format

struct rwkv_file_header {
    uint32_t magic;
    uint32_t version;
    uint32_t n_vocab;
    uint32_t n_embed;
    uint32_t n_layer;
    uint32_t data_type;
};

struct rwkv_tensor_header {
    uint32_t dim_count;
    uint32_t key_length;
    uint32_t data_type;
    uint32_t width;
    uint32_t height = 1;

    // Data bytes behind the name (SIZE_MAX when that does not fit a size_t).
    size_t size() const;
};

struct rwkv_tensor {
    rwkv_tensor_header header;
    std::string        name;
    uint8_t*           data = nullptr; // the caller's
};

bool rwkv_is_file_version_in_range(uint32_t version);

// Data bytes of a tensor: the larger of its last stride's reach and its
// element count in its type.
size_t rwkv_nbytes_old(const ggml_tensor* tensor);

// Primitives: true only when the whole item was transferred.
bool rwkv_fread_uint32(FILE* file, uint32_t& value);
bool rwkv_fread_data(FILE* file, size_t length, void* buffer);
// Refuses a length beyond the rest of the file before allocating for it.
bool rwkv_fread_string(FILE* file, size_t length, std::string& value);
bool rwkv_fwrite_uint32(FILE* file, uint32_t value);
bool rwkv_fwrite_data(FILE* file, const void* buffer, size_t length);
bool rwkv_fwrite_string(FILE* file, const std::string& value);

bool rwkv_file_size(FILE* file, uint64_t& size);

// A fresh recurrent state in place: per layer four parts of n_embed zeros,
// then the part that tracks the largest exponent at -1e30 (minus infinity,
// kept finite).
void rwkv_fresh_state(float* state, size_t n_layer, size_t n_embed);
// Whether path names the file already open (so that opening it for writing
// would empty what is being read).
bool rwkv_same_file(FILE* file, const char* path);
// Whether a record's name and data are no longer than the whole file: the
// first passes of the readers refuse longer ones, which bounds every
// allocation sized from a file by the file's size.
bool rwkv_record_fits(const rwkv_tensor_header& header, uint64_t file_size);

bool rwkv_fread_file_header(FILE* file, rwkv_file_header& header, bool verify_data_type = true);
bool rwkv_fwrite_file_header(FILE* file, const rwkv_file_header& header);
bool rwkv_fread_tensor_header(FILE* file, rwkv_tensor_header& header);
bool rwkv_fwrite_tensor_header(FILE* file, const rwkv_tensor_header& header);
bool rwkv_fread_ggml_tensor_data(FILE* file, const rwkv_tensor_header& header, ggml_context* ctx,
                                 std::string& name, ggml_tensor*& tensor);
bool rwkv_fread_ggml_tensor(FILE* file, ggml_context* ctx, std::string& name, ggml_tensor*& tensor);
bool rwkv_fskip_tensor_data(FILE* file, const rwkv_tensor_header& header);
bool rwkv_fread_tensor_header_and_skip(FILE* file, rwkv_tensor_header& header);
bool rwkv_fread_tensor_data(FILE* file, rwkv_tensor& tensor, void* buffer = nullptr);
bool rwkv_fread_tensor(FILE* file, rwkv_tensor& tensor, void* buffer = nullptr);
bool rwkv_fwrite_tensor(FILE* file, const rwkv_tensor& tensor);

// Closes a FILE when it goes.
struct rwkv_file {
    FILE* file;
    explicit rwkv_file(FILE* f) : file(f) {}
    ~rwkv_file() {
        if (file) fclose(file);
    }
    rwkv_file(const rwkv_file&)            = delete;
    rwkv_file& operator=(const rwkv_file&) = delete;
};

// ---------------------------------------------------------------------------
// Pre-sizing (shape-only twins of the graph builders)

struct rwkv_future_tensor {
    ggml_type type   = GGML_TYPE_COUNT;
    uint64_t  width  = 0;
    uint64_t  height = 0;

    rwkv_future_tensor() = default;
    rwkv_future_tensor(ggml_type t, uint64_t w, uint64_t h) : type(t), width(w), height(h) {}
    explicit rwkv_future_tensor(const ggml_tensor* t)
        : type(t->type), width((uint64_t)t->ne[0]), height((uint64_t)t->ne[1]) {}

    static size_t size(ggml_type type, uint64_t width, uint64_t height);
};

struct rwkv_future_ctx {
    uint64_t objects_count = 0;
    uint64_t memory_size   = 0;
    uint64_t scratch_size  = 0;

    rwkv_future_tensor declare(ggml_type type, uint64_t width, uint64_t height = 1) const;
    rwkv_future_tensor alloc(ggml_type type, uint64_t width, uint64_t height = 1, bool use_scratch = true);
};

// ---------------------------------------------------------------------------
// Model instance

// A tensor arena and the scratch buffer its tensors' data go to.
struct rwkv_ggml_context {
    std::unique_ptr<uint8_t[]> scratch;
    ggml_context*              ctx = nullptr;

    rwkv_ggml_context() = default;
    rwkv_ggml_context(const rwkv_ggml_context&) = delete;
    rwkv_ggml_context& operator=(const rwkv_ggml_context&) = delete;
    rwkv_ggml_context(rwkv_ggml_context&& other) noexcept { *this = std::move(other); }
    rwkv_ggml_context& operator=(rwkv_ggml_context&& other) noexcept;
    ~rwkv_ggml_context();
};

// Sizing record of a context's state arena: the two states, the logits and
// ten views a layer.
rwkv_future_ctx rwkv_state_future(const rwkv_file_header& header);

// Creates the arena and scratch buffer a filled record asks for, with fixed
// headroom; false (nothing reported) when either cannot be allocated.
bool rwkv_create_ggml_context(const rwkv_future_ctx& future, rwkv_ggml_context& out);

struct rwkv_layer {
    ggml_tensor* ln1_weight;
    ggml_tensor* ln1_bias;
    ggml_tensor* att_time_mix_k;
    ggml_tensor* att_time_mix_v;
    ggml_tensor* att_time_mix_r;
    ggml_tensor* att_time_first;
    ggml_tensor* att_time_decay;
    ggml_tensor* att_key;
    ggml_tensor* att_value;
    ggml_tensor* att_receptance;
    ggml_tensor* att_output;
    ggml_tensor* ln2_weight;
    ggml_tensor* ln2_bias;
    ggml_tensor* ffn_time_mix_k;
    ggml_tensor* ffn_time_mix_r;
    ggml_tensor* ffn_key;
    ggml_tensor* ffn_value;
    ggml_tensor* ffn_receptance;
};

struct rwkv_model {
    rwkv_file_header header{};

    ggml_tensor* emb        = nullptr;
    ggml_tensor* ln0_weight = nullptr;
    ggml_tensor* ln0_bias   = nullptr;

    std::unique_ptr<rwkv_layer[]> layers;

    ggml_tensor* ln_out_weight = nullptr;
    ggml_tensor* ln_out_bias   = nullptr;
    ggml_tensor* head          = nullptr;
};

struct rwkv_instance {
    rwkv_ggml_context ctx;
    rwkv_model        model;
    uint64_t          ffn_key_size = 0; // the feed-forward width
};

// Loads a file into an empty instance; on failure it stays as it was.
bool rwkv_instance_from_file(const char* path, rwkv_instance& instance);

// ---------------------------------------------------------------------------
// Graphs

struct rwkv_layer_state {
    ggml_tensor* ffn_xx;
    ggml_tensor* att_xx;
    ggml_tensor* att_aa;
    ggml_tensor* att_bb;
    ggml_tensor* att_pp;
};

struct rwkv_graph {
    rwkv_ggml_context            ctx;
    ggml_tensor*                 tokens = nullptr;
    std::unique_ptr<ggml_cgraph> cgraph;

    uint64_t pre_logits_nodes  = 0;
    uint64_t pre_logits_leafs  = 0;
    uint64_t post_logits_nodes = 0;
    uint64_t post_logits_leafs = 0;
};

bool rwkv_build_serial_graph(ggml_context* ctx, const rwkv_model& model, ggml_tensor* tokens,
                             const rwkv_layer_state* inputs, const rwkv_layer_state* outputs,
                             ggml_tensor* logits, ggml_cgraph* cgraph, uint64_t& pre_logits_nodes,
                             uint64_t& pre_logits_leafs, uint64_t& post_logits_nodes,
                             uint64_t& post_logits_leafs);
bool rwkv_build_sequence_graph(ggml_context* ctx, const rwkv_model& model, ggml_tensor* tokens,
                               const rwkv_layer_state* inputs, const rwkv_layer_state* outputs,
                               ggml_tensor* logits, ggml_cgraph* cgraph, uint64_t& pre_logits_nodes,
                               uint64_t& pre_logits_leafs, uint64_t& post_logits_nodes,
                               uint64_t& post_logits_leafs);

// The shape-only twins; one layer's tensors stand for every layer.
void rwkv_future_serial_graph(rwkv_future_ctx& ctx, const rwkv_future_tensor& tokens, uint32_t n_threads,
                              const rwkv_model& model, const rwkv_layer& layer, uint32_t n_layer);
void rwkv_future_sequence_graph(rwkv_future_ctx& ctx, const rwkv_future_tensor& tokens,
                                uint32_t n_threads, const rwkv_model& model, const rwkv_layer& layer,
                                uint32_t n_layer);

// Nodes and leaves of the full serial graph, or of the sequence graph of
// sequence_len tokens, counted without building it; a graph record has room
// for GGML_MAX_NODES of each.
void rwkv_graph_counts(uint32_t n_layer, uint64_t sequence_len, bool sequence, uint64_t& nodes, uint64_t& leafs);

// ---------------------------------------------------------------------------
// Context

struct rwkv_context {
    std::shared_ptr<rwkv_instance> instance;

    rwkv_ggml_context ctx; // the state, logits and their views
    ggml_tensor*      input_state = nullptr;
    std::unique_ptr<rwkv_layer_state[]> input_layers;
    ggml_tensor*      output_state = nullptr;
    std::unique_ptr<rwkv_layer_state[]> output_layers;
    ggml_tensor*      logits = nullptr;

    uint32_t   n_threads = 1;
    rwkv_graph serial_graph;
    uint64_t   sequence_len = 0;
    rwkv_graph sequence_graph;

    uint32_t last_error   = 0;
    bool     print_errors = true;

    // The host's buffers: it keeps their addresses here and passes them to
    // the evaluations; the context never reads these.
    float* state_in   = nullptr;
    float* state_out  = nullptr;
    float* logits_out = nullptr;

    uint64_t gpu_layers = 0;
};

// ---------------------------------------------------------------------------
// Vocabulary files

// One text per token id, appended by the readers beside executable_path.
extern RWKV_API std::vector<std::string> rwkv_vocab;
void read_rwkv_vocab();
void read_rwkv_world_vocab();

// The paths the readers open.
std::string rwkv_vocab_path();
std::string rwkv_world_vocab_path();
