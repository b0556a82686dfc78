// What the files of the tensor library core share: the context record, the
// one-time set-up hooks and the operation-parameter accessors.
#pragma once

#include "ggml.h"

#include <string.h>

struct ggml_context {
    size_t mem_size;
    void*  mem_buffer;
    bool   mem_buffer_owned;
    bool   no_alloc;
    bool   no_alloc_save; // kept aside while ggml_new_i32/ggml_new_f32 place a value

    int n_objects; // tensors only

    struct ggml_object* objects_begin;
    struct ggml_object* objects_end;

    struct ggml_scratch scratch;
    struct ggml_scratch scratch_save;
};

// Appends an object to the pool; NULL (with the pool message) when full.
struct ggml_object* ggml_new_object(struct ggml_context* ctx, enum ggml_object_type type,
                                    size_t size);

// Tensor constructor behind every public one; a view when view_src is set.
struct ggml_tensor* ggml_new_tensor_impl(struct ggml_context* ctx, enum ggml_type type, int n_dims,
                                         const int64_t* ne, struct ggml_tensor* view_src,
                                         size_t view_offs);

// Pool allocation with the library's messages; NULL on failure.
void* ggml_aligned_malloc(size_t size);
void  ggml_aligned_free(void* ptr);

// Operation parameters: 16 int32 words, read and written only through these.
static inline void ggml_set_op_params(struct ggml_tensor* tensor, const void* params,
                                      size_t params_size) {
    GGML_ASSERT(tensor != NULL);
    GGML_ASSERT(params_size <= GGML_MAX_OP_PARAMS);
    memcpy(tensor->op_params, params, params_size);
}

static inline int32_t ggml_get_op_params_i32(const struct ggml_tensor* tensor, uint32_t i) {
    GGML_ASSERT(i < GGML_MAX_OP_PARAMS / sizeof(int32_t));
    return tensor->op_params[i];
}

static inline void ggml_set_op_params_i32(struct ggml_tensor* tensor, uint32_t i, int32_t value) {
    GGML_ASSERT(i < GGML_MAX_OP_PARAMS / sizeof(int32_t));
    tensor->op_params[i] = value;
}

static inline float ggml_get_op_params_f32(const struct ggml_tensor* tensor, uint32_t i) {
    GGML_ASSERT(i < GGML_MAX_OP_PARAMS / sizeof(float));
    float value;
    memcpy(&value, &tensor->op_params[i], sizeof(value));
    return value;
}

static inline void ggml_set_op_params_f32(struct ggml_tensor* tensor, uint32_t i, float value) {
    GGML_ASSERT(i < GGML_MAX_OP_PARAMS / sizeof(float));
    memcpy(&tensor->op_params[i], &value, sizeof(value));
}
