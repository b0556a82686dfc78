// What the files of the older RWKV runtime share: the file's constants and
// data type table, the one report every failed check goes through, and the
// loader's routines.
#pragma once

#include "rwkv_v2.h"

// rwkv_file is the current runtime's.
#include "rwkv/rwkv-impl.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>

#define RWKV_V2_FILE_MAGIC         0x67676d66
#define RWKV_V2_FILE_VERSION       100
#define RWKV_V2_FORMAT_TYPE_COUNT  10
// The table's entry for the removed formats (Q4_1_O and Q4_3).
#define GGML_V2_TYPE_UNKNOWN       GGML_V2_TYPE_COUNT

// File data type code -> tensor library v2 type.
extern const ggml_v2_type rwkv_v2_format_type_to_ggml_v2_type[RWKV_V2_FORMAT_TYPE_COUNT];

// Prints the message (printf-style, no newline) and "\n<unit>:<line>:
// <condition>\n" to standard error; the unit is the runtime's name.
void rwkv_v2_report(const char* file, int line, const char* condition, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

#define RWKV_V2_SOURCE "./otherarch/rwkv_v2"

// A failed check prints its two lines and returns `result`. The condition
// is spelled where the check is written (NULL stays NULL).
#define RWKV_V2_CHECK_OR(result, condition, text, ...)                                          \
    do {                                                                                        \
        if (!(condition)) {                                                                     \
            rwkv_v2_report(RWKV_V2_SOURCE, __LINE__, text, __VA_ARGS__);                        \
            return result;                                                                      \
        }                                                                                       \
    } while (0)
#define RWKV_V2_ASSERT_FALSE(condition, ...) RWKV_V2_CHECK_OR(false, condition, #condition, __VA_ARGS__)
#define RWKV_V2_ASSERT_NULL(condition, ...)  RWKV_V2_CHECK_OR(nullptr, condition, #condition, __VA_ARGS__)

// ---------------------------------------------------------------------------
// Loader routines

// The file's tensors by key; a later record of a key replaces the earlier.
typedef std::unordered_map<std::string, ggml_v2_tensor*> rwkv_v2_tensor_map;

// One little-endian 32-bit word; false after a message.
bool rwkv_v2_read_int32(FILE* file, int32_t* dest);
// *dest = the tensor named key; false after a message when there is none.
bool rwkv_v2_set_parameter(const rwkv_v2_tensor_map& map, const std::string& key, ggml_v2_tensor** dest);
// The same for "blocks.<layer>.<suffix>".
bool rwkv_v2_set_block_parameter(const rwkv_v2_tensor_map& map, int32_t layer, const char* suffix,
                                 ggml_v2_tensor** dest);

// ---------------------------------------------------------------------------
// Graph

// The kernels of the four element-wise operations the graph adds to the
// library: one row of n values each.
void rwkv_v2_exp_impl(int n, float* dest, const float* src);
void rwkv_v2_1_minus_x_impl(int n, float* dest, const float* src);
void rwkv_v2_sigmoid_impl(int n, float* dest, const float* src);
void rwkv_v2_max_impl(int n, float* dest, const float* src0, const float* src1);

// Builds the one-token graph of a loaded model into ctx's tensor context
// (of arena_size bytes):
// the input state and token, the state parts, the logits and the graph
// record with its work buffer. False after a message when the context or
// the graph record cannot hold it.
bool rwkv_v2_build_graph(rwkv_v2_context& ctx, size_t arena_size, uint32_t n_threads);
