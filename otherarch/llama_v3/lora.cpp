// LoRA adapters for v3 models: the shared reader's factor pairs added into
// the weights on the current tensor library, one small graph per weight,
// optionally as the sum over the weights of an unquantized base model.
#include "llama_v3-impl.h"
#include "lora-reader.h"

#include "llama/lora.h"
#include "ggml-cuda.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>

namespace {

const char* const k_fn = "llama_v3_apply_lora_from_file_internal";

// The text is already formatted and goes through "%s", so a percent sign in a tensor name or path
// is not taken as a conversion.
void print_v3(llama_v3_lora_level level, const char* text) {
    switch (level) {
        case llama_v3_lora_level::error: llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s", text); break;
        case llama_v3_lora_level::warn: llama_v3_log_warn("%s", text); break;
        case llama_v3_lora_level::info: llama_v3_log_info("%s", text); break;
    }
}

const llama_v3_lora_policy k_policy = {k_fn, print_v3, ggml_time_us};

using offload_fn = void (*)(ggml_tensor*);

using ctx_ptr = llama_lora_context_ptr;

// True when the tensor's data lies in the model's read-only file mapping.
bool in_mapping(const llama_v3_model& model, const ggml_tensor* t) {
    // The null test comes first: a model loaded without a mapping gives false and its range is
    // never looked at.
    return model.mapping && llama_lora_in_range(model.mapping->addr, model.mapping->size, t->data);
}

// One object serves one adapter: begin sets up the arena, then new_factor and apply alternate on
// it. The model is held by reference and the path as a bare pointer, so both must outlive the
// object.
class v3_target : public llama_v3_lora_target {
public:
    v3_target(llama_v3_model& model, const char* path_base_model, int n_threads)
        : model(model), path_base_model(path_base_model), n_threads(n_threads) {}

    // The arena must exist before reset_scratch builds a context in it. Leaving base null when no
    // path is given is what later tells apply to add to the model's own weights.
    void begin() override {
        arena = llama_lora_new_arena();
        reset_scratch();
        for (const auto& kv : model.tensors_by_name) weights.emplace(kv.first, kv.second);
        if (path_base_model) open_base();
    }

    bool has_weight(const std::string& name) const override { return weights.count(name) != 0; }

    // The comparison is with what remains, since factors already read share the same arena.
    bool factor_fits(int64_t n) const override { return llama_lora_tensor_bytes(n) <= free_bytes(); }

    void* new_factor(int64_t ne0, int64_t ne1, void** data) override {
        ggml_tensor* t = ggml_new_tensor_2d(scratch.get(), GGML_TYPE_F32, ne0, ne1);
        // The exception passes through the reader and becomes a result of 1 in apply_caught.
        if (!t) throw std::runtime_error("the lora scratch arena is full"); // room checked before
        ggml_set_name(t, "lora_tensor");
        *data = t->data;
        return t;
    }

    int apply(const std::string& name, const llama_v3_lora_factor& fa, const llama_v3_lora_factor& fb,
              float scaling) override;

private:
    size_t free_bytes() const { return llama_lora_free_bytes(scratch.get()); }

    // The old context is released before the new one is made, because both use the same arena
    // memory; a single assignment would build the second while the first still existed. Every
    // tensor created in the old context is invalid afterwards.
    void reset_scratch() {
        scratch.reset();
        scratch = llama_lora_new_context(arena.get());
    }

    // Only the index, a context and possibly a mapping are prepared here. Tensor data is fetched
    // by base_tensor when a weight first needs it.
    void open_base() {
        llama_v3_log_info("%s: loading base model from '%s'\n", k_fn, path_base_model);
        base.reset(new llama_v3_model_loader(path_base_model, /*use_mmap*/ true));
        size_t ctx_size = 0;
        // With mmap the context holds just the tensor descriptions, at least 384 bytes each, as
        // the data stays in the mapping. Otherwise each tensor's data is added, with room for its
        // description and alignment.
        for (const llama_v3_load_tensor& lt : base->tensors_map.tensors) {
            ctx_size += base->use_mmap ? std::max<size_t>(384, ggml_tensor_overhead())
                                       : lt.size + std::max<size_t>(400, ggml_tensor_overhead() + GGML_MEM_ALIGN);
        }
        if (ctx_size == 0) return; // no tensors: every lookup fails by name
        // The context works inside this buffer, so the vector must not be resized while base_ctx
        // exists.
        base_buf.assign(ctx_size, 0);
        ggml_init_params params = {ctx_size, base_buf.data(), /*no_alloc*/ base->use_mmap};
        base_ctx.reset(ggml_init(params));
        if (!base_ctx) throw std::runtime_error("failed to create the lora base model context");
        base->ggml_ctx = base_ctx.get();
        // The loader's own flag is consulted, not the value requested above, so that the mapping
        // agrees with the context size and no_alloc.
        if (base->use_mmap) {
            base->mapping.reset(new llama_v3_mmap(&base->file_loader->file, 0, ggml_is_numa()));
        }
    }

    // The base model's tensor for weight w, its data placed; null after a
    // message when the base model has no such tensor.
    ggml_tensor* base_tensor(const std::string& name, const ggml_tensor* w) {
        const auto it = base->tensors_map.name_to_idx.find(name);
        if (it == base->tensors_map.name_to_idx.end()) {
            llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s: error: tensor '%s' not found in base model\n", k_fn,
                         name.c_str());
            return nullptr;
        }
        // The entry is taken by reference because the data pointer set below has to stay recorded
        // in the loader.
        llama_v3_load_tensor& lt = base->tensors_map.tensors.at(it->second);
        // a weight adapted again starts from the same base tensor
        if (lt.ggml_tensor) return lt.ggml_tensor;
        ggml_tensor* t = base->get_tensor(name, {(uint32_t)w->ne[0], (uint32_t)w->ne[1]}, GGML_BACKEND_CPU);
        // The load works through lt.data, so it first receives the tensor's own memory, which is
        // null under no_alloc. The pointer is copied back afterwards because the load may have
        // placed the data elsewhere.
        lt.data = (uint8_t*)t->data;
        base->load_data_for(lt); // the loader checked the bounds
        t->data = lt.data;
        return t;
    }

    llama_v3_model& model;
    const char*     path_base_model;
    int             n_threads;

    // Members are destroyed in reverse order, so the scratch context goes before the arena it
    // lives in. The same holds for base_ctx, declared after base_buf and base.
    llama_lora_arena                       arena{nullptr, &free};
    ctx_ptr                                scratch;
    // These pointers are borrowed from the model; the map only gives lookup by name.
    std::map<std::string, ggml_tensor*>    weights;

    std::unique_ptr<llama_v3_model_loader> base;
    std::vector<uint8_t>                   base_buf;
    ctx_ptr                                base_ctx;

    std::vector<uint8_t> work_buffer;
    // Kept for the whole adapter, so the quantization warning appears once and not for each
    // weight.
    bool                 warned = false;
};

// All refusals come before the product is added, so a failing pair leaves its weight untouched.
// The scaling is handed on by pointer: 2 is passed, while 1 and not-a-number become null.
// islessgreater is false for both, where a plain != would be true for not-a-number.
int v3_target::apply(const std::string& name, const llama_v3_lora_factor& fa, const llama_v3_lora_factor& fb,
                     float scaling) {
    // The reader has already confirmed this name with has_weight, so the lookup finds it.
    ggml_tensor* dest_t = weights.at(name);

    // The default hooks do nothing, which suits weights in main memory; the CUDA ones replace them
    // only for f16 weights on the GPU.
    offload_fn offload_func               = llama_v3_nop;
    offload_fn offload_func_force_inplace = llama_v3_nop;
    if (dest_t->backend == GGML_BACKEND_GPU || dest_t->backend == GGML_BACKEND_GPU_SPLIT) {
        if (dest_t->type != GGML_TYPE_F16) {
            printf("\nError: the simultaneous use of LoRAs and GPU acceleration is only supported for f16 models\n");
            throw std::runtime_error(llama_v3_format("%s: error: lora failed", k_fn));
        }
        offload_func               = ggml_cuda_assign_buffers;
        offload_func_force_inplace = ggml_cuda_assign_buffers_force_inplace;
    }

    // mapped weights are the read-only file itself
    if (in_mapping(model, dest_t)) {
        llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR,
                     "%s: error: tensor '%s' lies in the read-only mapping of the model file; load the "
                     "model without mmap to apply a lora adapter\n",
                     k_fn, name.c_str());
        return 1;
    }

    // From here on base_t == dest_t means that the weight itself is the summand, and a difference
    // means that the summand comes from the base model.
    ggml_tensor* base_t = dest_t;
    if (base) {
        base_t = base_tensor(name, dest_t);
        if (!base_t) return 1;
    }

    // The type of the summand decides, so a quantized model with an f16 base model gives no
    // warning.
    if (ggml_is_quantized(base_t->type) && !warned) {
        llama_v3_log_warn("%s: warning: using a lora adapter with a quantized model may result in poor "
                          "quality, use a f16 or f32 base model with --lora-base\n",
                          k_fn);
        warned = true;
    }

    // The casts are valid because both pointers came from new_factor of this class.
    ggml_tensor* loraA = (ggml_tensor*)fa.tensor;
    ggml_tensor* loraB = (ggml_tensor*)fb.tensor;
    ggml_set_name(loraA, "loraA");
    ggml_set_name(loraB, "loraB");

    if (!llama_v3_lora_pair_fits_weight(k_policy, name, fa, fb, base_t->ne[0], base_t->ne[1])) return 1;
    // a quantized sum converts only into its own type
    if (base_t != dest_t && ggml_is_quantized(base_t->type) && base_t->type != dest_t->type) {
        llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR,
                     "%s: error: base tensor '%s' is %s and the model's is %s; a quantized base model "
                     "must match the model's type\n",
                     k_fn, name.c_str(), ggml_type_name(base_t->type), ggml_type_name(dest_t->type));
        return 1;
    }
    // Both factors already occupy the arena, so only the remaining bytes count. The flag says
    // whether the sum ends in a tensor other than its summand.
    if (llama_lora_pair_bytes(base_t->ne[0] * base_t->ne[1], base_t != dest_t) > free_bytes()) {
        return llama_v3_lora_no_room(k_policy, name, base_t->ne[0], base_t->ne[1]);
    }
    // not a number (r and alpha 0) leaves the product unscaled
    llama_lora_add_product(scratch.get(), loraA, loraB, std::islessgreater(scaling, 1.0f) ? &scaling : nullptr,
                           base_t, dest_t, offload_func, offload_func_force_inplace, work_buffer, n_threads);

    // the next pair starts from an empty arena
    reset_scratch();
    // The factors passed in no longer exist at this point, and the reader must forget them.
    return 0;
}

} // namespace

// The target is a local object, so the arena and base model are released on return and also when
// an exception leaves.
int llama_v3_apply_lora_from_file_internal(llama_v3_model& model, const char* path_lora,
                                           const char* path_base_model, int n_threads) {
    v3_target target(model, path_base_model, n_threads);
    return llama_v3_lora_read(k_policy, path_lora, target);
}

namespace {

// Exceptions stop here because the callers are extern "C" functions, whose own callers may be C
// code. The name passed in makes the message point to the entry that was called.
int apply_caught(const char* fn, llama_v3_model& model, const char* path_lora, const char* path_base_model,
                 int n_threads) {
    try {
        return llama_v3_apply_lora_from_file_internal(model, path_lora, path_base_model, n_threads);
    } catch (const std::exception& err) {
        llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s: failed to apply lora adapter: %s\n", fn, err.what());
    } catch (...) {
        llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s: failed to apply lora adapter: %s\n", fn, "unknown exception");
    }
    return 1;
}

} // namespace

// The adapter changes the weights of the context's model in place. ctx must not be null, while a
// null path_base_model means that no base model is used.
extern "C" int llama_v3_apply_lora_from_file(llama_v3_context* ctx, const char* path_lora,
                                             const char* path_base_model, int n_threads) {
    return apply_caught("llama_v3_apply_lora_from_file", ctx->model, path_lora, path_base_model, n_threads);
}

// This does the same for a model without needing a context; the model pointer must not be null.
extern "C" int llama_v3_model_apply_lora_from_file(llama_v3_model* model, const char* path_lora,
                                                   const char* path_base_model, int n_threads) {
    return apply_caught("llama_v3_model_apply_lora_from_file", *model, path_lora, path_base_model, n_threads);
}
