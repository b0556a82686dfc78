// The GPT-family model container (magic "ggml", the family's 32-bit header
// words, a counted or plain vocabulary, tensor records to the end of the
// file) and the steps every family loader shares: checked reads with their
// messages, arena sizing in single-precision steps, the weight-type rules,
// the tensor-record loop with its transposition retry, and the GPU offload
// of the current generation. A loader prints one message per failure and
// answers 0 (failed), 1 (loaded) or 2 (the file fits another format code).
#pragma once

#include "ggml.h"
#include "ggml_v1.h"
#include "ggml_v2.h"

#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct gpt_vocab;

enum gpt_load_result { GPT_LOAD_FAILED = 0, GPT_LOAD_DONE = 1, GPT_LOAD_RETRY = 2 };

// True when the name holds a weight that older or newer files of GPT-J and
// GPT-2 store transposed.
bool gpt_should_transpose_layer(const std::string& name);

// Weight codes of a header's ftype (after the modulo 1000) as element types;
// false for a code the generation refuses.
bool gpt_weight_type_v1(int32_t f16, ggml_v1_type* type); // GPT-J v1: 0, 1, 2, 3
bool gpt_weight_type_v2(int32_t code, ggml_v2_type* type);
bool gpt_weight_type(int32_t code, ggml_type* type);

// The arena's size: terms computed in single precision, the running total
// kept in whole bytes and converted to single precision at each addition.
struct gpt_arena_size {
    uint64_t bytes = 0;

    // count elements of bytes_per_element, times k
    void add(int64_t count, float bytes_per_element, float k = 1.0f);
    void add_objects(int64_t objects, int64_t object_size);
};

// What the tensor-record loop needs of one tensor the loader created
// (gpt_slot of generations.h makes one).
struct gpt_tensor_slot {
    int64_t ne0 = 1, ne1 = 1;
    int64_t n_elements = 0;
    size_t  n_bytes    = 0;
    int64_t blck       = 1; // elements per block of the tensor's type
    void*   data       = nullptr;
    bool    seen       = false;
    bool    optional   = false; // a file that lacks it is not warned of, nor is it zeroed
};

// A record's type as its block bytes and elements per block; false for a
// code outside the generation's table.
using gpt_record_type_fn = bool (*)(int32_t code, size_t* block_bytes, int64_t* block_elements);
bool gpt_record_type_v1(int32_t code, size_t* block_bytes, int64_t* block_elements); // 0 F32, 1 F16, 2 Q4_0, 3 Q4_1
bool gpt_record_type_v2(int32_t code, size_t* block_bytes, int64_t* block_elements);
bool gpt_record_type(int32_t code, size_t* block_bytes, int64_t* block_elements);

// How a family's loader reads its tensor records.
struct gpt_record_rules {
    gpt_record_type_fn record_type = gpt_record_type;
    // printed with the function name and the code when record_type refuses
    const char* unknown_type_text = "%s: unknown tensor type %d in model file\n";
    bool transpose_retry = false; // swapped extents of a should-transpose name: 2
    bool size_retry      = false; // a data-size mismatch: 2 (GPT-NeoX)
    enum { shape_d, shape_ld, shape_5d } shape_text = shape_d;
    // extents before the element count, whose message then gives both
    // counts (current GPT-2)
    bool shape_first = false;
    bool progress = false; // "." every eighth tensor, " done" and the model-size line
};

// The nodes of a family's evaluation graph: `per_layer` for each layer and
// `outside` for the rest (token rows, final norm, head), as a batch of two
// or more tokens builds it (one token may skip the repeats of the vectors).
// Leaves are fewer than nodes in every such graph, so nodes bound it.
struct gpt_graph_nodes {
    int64_t per_layer = 1;
    int64_t outside   = 0;

    // The most layers whose graph fits a node list of max_nodes.
    int64_t max_layers(int64_t max_nodes) const;
};

// One model file being read by one loader; every read is checked against
// the bytes left.
class gpt_model_file {
public:
    gpt_model_file(const char* func, const std::string& path) : func_(func), path_(path) {}

    const char* func() const { return func_; }

    // "%s: failed to open '%s'" / "(bad magic)".
    bool open();
    bool read_magic();
    // One header word; a file that ends inside the header is refused.
    bool word(int32_t& v);
    bool word(float& v);

    // Header values that size tensors must be positive.
    bool positive(std::initializer_list<std::pair<const char*, int32_t>> fields);
    // Rotary attention's shape: heads that divide the width and an even
    // rotation inside each head (values already positive).
    bool rotary_heads(int32_t n_embd, int32_t n_head, int32_t n_rot);
    // n_layer layers must fit the generation's graph of max_nodes nodes:
    // the evaluation would abort on more (checked before anything is sized
    // by the count).
    bool layers_fit(const char* field, int32_t n_layer, const gpt_graph_nodes& nodes, int64_t max_nodes);
    // The 64-bit products of header values (element counts) must not pass
    // `limit`; `what` names each in the message.
    bool fits(std::initializer_list<std::pair<const char*, std::initializer_list<int64_t>>> products,
              int64_t limit);

    // The vocabulary block: counted (a count that must equal n_vocab) or
    // plain; each entry's length is bounded by the bytes left.
    bool read_vocab(gpt_vocab& vocab, int32_t n_vocab, bool counted);

    // Tensor records up to the end of the file into the slots (by name);
    // a file that ends between records, or fewer bytes than a record head
    // after the last, is complete. Tensors the file lacks
    // are zeroed and named in one warning. `total_bytes` and `n_tensors`
    // count what was read.
    gpt_load_result read_tensors(std::map<std::string, gpt_tensor_slot>& slots,
                                 const gpt_record_rules& rules, size_t& total_bytes, int& n_tensors);

    // A refusal of the file as a whole: "%s: invalid model file '%s' (<why>)".
    bool refuse(const char* why_format, ...) __attribute__((format(printf, 2, 3)));

private:
    bool bytes(void* dst, size_t n);
    uint64_t left();

    const char*   func_;
    std::string   path_;
    std::ifstream in_;
    uint64_t      size_ = 0;
};

// Arenas past 512 GiB are refused as the file's fault: forty times the
// largest of these models, and past what some allocators fail gracefully
// (a sanitizer's ends the process at 1 TiB).
bool gpt_arena_fits(gpt_model_file& file, uint64_t bytes);

// The arena's size line: "%s: ggml ctx size = %6.2f MB".
void gpt_print_ctx_size(const char* func, uint64_t bytes);

// The current generation's offload step: the matrices of the first
// min(gpu_layers, layers) layers go to the GPU. With no usable GPU all stay
// on the CPU after one warning.
void gpt_offload_layers(const char* func, int32_t gpu_layers,
                        const std::vector<std::vector<ggml_tensor*>>& layer_matrices);
