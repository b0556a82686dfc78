// The three tensor-library generations as the GPT-family loaders see them:
// one traits record each, so that a family writes its loader once.
#pragma once

#include "model-file.h"

#include "ggml.h"
#include "ggml_v1.h"
#include "ggml_v2.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

// There are no instances: loaders take the record as a template argument and call its static
// members. The three records must therefore offer the same names with compatible signatures, and
// whatever differs between the libraries is absorbed inside them.
struct gpt_lib_v1 {
    using context = ggml_v1_context;
    using tensor  = ggml_v1_tensor;
    using type    = ggml_v1_type;
    static constexpr int         generation = 1;
    static constexpr type        f32 = GGML_V1_TYPE_F32, f16 = GGML_V1_TYPE_F16;
    // Used by gpt_new_arena to name the library's own function in its failure message.
    static constexpr const char* init_name = "ggml_v1_init";
    // extents are 32-bit
    static constexpr int64_t     max_elements = INT32_MAX;
    // The limit is the library's own constant, so a loader that compares against it follows the
    // library if that constant changes.
    static constexpr int64_t     max_nodes    = GGML_V1_MAX_NODES;

    // A null buffer makes the library allocate the arena itself, so release gives back both the
    // context and the memory behind its tensors.
    static context* init(size_t bytes) { return ggml_v1_init({bytes, nullptr}); }
    static void     release(context* c) { ggml_v1_free(c); }
    // The cast to int drops high bits without any sign of it, so an extent read from a file has to
    // be held against max_elements before it gets here.
    static tensor*  new_1d(context* c, type t, int64_t n0) { return ggml_v1_new_tensor_1d(c, t, (int)n0); }
    static tensor*  new_2d(context* c, type t, int64_t n0, int64_t n1) {
        return ggml_v1_new_tensor_2d(c, t, (int)n0, (int)n1);
    }
    // Bytes per element as a float, because in a quantized type the elements of a block share its
    // bytes and the figure need not be whole. It suits size estimates; nbytes gives a tensor's
    // actual size.
    static float sizef(type t) { return ggml_v1_type_sizef(t); }
    static int   blck(type t) { return ggml_v1_blck_size(t); }
    static size_t nbytes(const tensor* t) { return ggml_v1_nbytes(t); }
    static int64_t nelements(const tensor* t) { return ggml_v1_nelements(t); }
    static bool  weight_type(int32_t code, type* t) { return gpt_weight_type_v1(code, t); }
    // Returns the function itself, uncalled, so that code that is not a template can be handed
    // this generation's rule.
    static gpt_record_type_fn record_type() { return gpt_record_type_v1; }
};

struct gpt_lib_v2 {
    using context = ggml_v2_context;
    using tensor  = ggml_v2_tensor;
    using type    = ggml_v2_type;
    static constexpr int         generation = 2;
    static constexpr type        f32 = GGML_V2_TYPE_F32, f16 = GGML_V2_TYPE_F16;
    static constexpr const char* init_name = "ggml_v2_init";
    // The extents are 64-bit here, so nothing is narrowed. Dividing by 64 leaves room to multiply
    // an accepted count by up to 64 without overflowing int64_t.
    static constexpr int64_t     max_elements = INT64_MAX / 64;
    static constexpr int64_t     max_nodes    = GGML_V2_MAX_NODES;

    // The false is no_alloc: tensors get their data in the arena as they are created. With true
    // they would have no memory to read the weights into.
    static context* init(size_t bytes) { return ggml_v2_init({bytes, nullptr, false}); }
    static void     release(context* c) { ggml_v2_free(c); }
    static tensor*  new_1d(context* c, type t, int64_t n0) { return ggml_v2_new_tensor_1d(c, t, n0); }
    static tensor*  new_2d(context* c, type t, int64_t n0, int64_t n1) {
        return ggml_v2_new_tensor_2d(c, t, n0, n1);
    }
    static float sizef(type t) { return ggml_v2_type_sizef(t); }
    static int   blck(type t) { return ggml_v2_blck_size(t); }
    static size_t nbytes(const tensor* t) { return ggml_v2_nbytes(t); }
    static int64_t nelements(const tensor* t) { return ggml_v2_nelements(t); }
    static bool  weight_type(int32_t code, type* t) { return gpt_weight_type_v2(code, t); }
    static gpt_record_type_fn record_type() { return gpt_record_type_v2; }
};

// The record for the library whose names carry no version. It follows the same pattern as the v2
// record, so a change to one usually has to be made in the other as well.
struct gpt_lib_current {
    using context = ggml_context;
    using tensor  = ggml_tensor;
    using type    = ggml_type;
    static constexpr int         generation = 3;
    static constexpr type        f32 = GGML_TYPE_F32, f16 = GGML_TYPE_F16;
    static constexpr const char* init_name = "ggml_init";
    static constexpr int64_t     max_elements = INT64_MAX / 64;
    static constexpr int64_t     max_nodes    = GGML_MAX_NODES;

    static context* init(size_t bytes) { return ggml_init({bytes, nullptr, false}); }
    static void     release(context* c) { ggml_free(c); }
    static tensor*  new_1d(context* c, type t, int64_t n0) { return ggml_new_tensor_1d(c, t, n0); }
    static tensor*  new_2d(context* c, type t, int64_t n0, int64_t n1) {
        return ggml_new_tensor_2d(c, t, n0, n1);
    }
    static float sizef(type t) { return ggml_type_sizef(t); }
    static int   blck(type t) { return ggml_blck_size(t); }
    static size_t nbytes(const tensor* t) { return ggml_nbytes(t); }
    static int64_t nelements(const tensor* t) { return ggml_nelements(t); }
    static bool  weight_type(int32_t code, type* t) { return gpt_weight_type(code, t); }
    static gpt_record_type_fn record_type() { return gpt_record_type; }
};

// What the tensor-record loop needs of a tensor of the generation.
template <typename Lib>
gpt_tensor_slot gpt_slot(const typename Lib::tensor* t) {
    gpt_tensor_slot s;
    // Only two extents are taken, which matches new_1d and new_2d. For a 1-d tensor the library
    // sets the second extent to 1, so both kinds can be compared in the same way.
    s.ne0        = t->ne[0];
    s.ne1        = t->ne[1];
    s.n_elements = Lib::nelements(t);
    s.n_bytes    = Lib::nbytes(t);
    s.blck       = Lib::blck(t->type);
    // Points into the arena, so a slot is good only as long as the context that made the tensor.
    // The other fields are plain copies.
    s.data       = t->data;
    return s;
}

// The weight arena of ctx_size bytes: its size line, the bound on what a
// header may ask for, and the library's context.
template <typename Lib>
bool gpt_new_arena(gpt_model_file& file, const char* func, uint64_t ctx_size, typename Lib::context*& ctx) {
    // Printed before the check, so the log shows the requested size even when it is then refused.
    gpt_print_ctx_size(func, ctx_size);
    // The check sees the full 64-bit size. It has to come before the library call, because
    // ctx_size is derived from a header and would otherwise become an allocation as it stands.
    if (!gpt_arena_fits(file, ctx_size)) return false;
    ctx = Lib::init((size_t)ctx_size);
    // ctx is null after this failure, while a refusal by the check above leaves it as the caller
    // passed it.
    if (ctx == nullptr) {
        fprintf(stderr, "%s: %s() failed\n", func, Lib::init_name);
        return false;
    }
    return true;
}

// The tensor records of a file into its slots. On a "retry" answer the
// arena is released and ctx cleared, so the next loader of the chain starts
// clean and nothing is freed twice.
template <typename Lib>
gpt_load_result gpt_read_weights(gpt_model_file& file, std::map<std::string, gpt_tensor_slot>& slots,
                                 const gpt_record_rules& rules, typename Lib::context*& ctx,
                                 size_t& total, int& n_tensors) {
    // The totals restart here, so counts from an earlier loader's attempt on the same file do not
    // carry over.
    total     = 0;
    n_tensors = 0;
    const gpt_load_result r = file.read_tensors(slots, rules, total, n_tensors);
    // Only a retry gives up the arena; on any other result, failures included, ctx is left as it
    // was and its release is up to the caller. After a retry the data pointers in slots refer to
    // freed memory, so the slots must be built anew.
    if (r == GPT_LOAD_RETRY) {
        Lib::release(ctx);
        ctx = nullptr;
    }
    return r;
}
