// LoRA adapters for v2 models: the shared reader's factor pairs added into
// the weights on tensor library v2, one small graph per weight computed on
// the CPU, optionally as the sum over the weights of a base model.
#include "llama_v2-impl.h"
#include "lora-reader.h"

#include "ggml_v2-impl.h" // ggml_v2_graph_work_size

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>

namespace {

const char* const k_fn = "llama_v2_apply_lora_from_file_internal";

void print_v2(llama_v3_lora_level, const char* text) { fputs(text, stderr); }

const llama_v3_lora_policy k_policy = {k_fn, print_v2, ggml_v2_time_us};

struct ctx_free {
    void operator()(ggml_v2_context* c) const { ggml_v2_free(c); }
};
using ctx_ptr = std::unique_ptr<ggml_v2_context, ctx_free>;

// A tensor's record in an arena: its object header and the tensor itself.
constexpr size_t k_tensor_overhead = GGML_V2_OBJECT_SIZE + sizeof(ggml_v2_tensor);

// Bytes a new F32 tensor of n elements takes in an arena, padding included.
size_t arena_bytes_f32(int64_t n) { return k_tensor_overhead + (size_t)n * sizeof(float) + GGML_V2_MEM_ALIGN; }

bool in_mapping(const llama_v2_model& model, const ggml_v2_tensor* t) {
    return model.mapping && llama_lora_in_range(model.mapping->addr, model.mapping->size, t->data);
}

class v2_target : public llama_v3_lora_target {
public:
    v2_target(llama_v2_model& model, const char* path_base_model, int n_threads)
        : model(model), path_base_model(path_base_model), n_threads(n_threads) {}

    void begin() override {
        arena = llama_lora_new_arena();
        reset_scratch();
        for (const auto& kv : model.tensors_by_name) weights.emplace(kv.first, kv.second);
        if (path_base_model) open_base();
    }

    bool has_weight(const std::string& name) const override { return weights.count(name) != 0; }

    bool factor_fits(int64_t n) const override { return arena_bytes_f32(n) <= free_bytes(); }

    void* new_factor(int64_t ne0, int64_t ne1, void** data) override {
        ggml_v2_tensor* t = ggml_v2_new_tensor_2d(scratch.get(), GGML_V2_TYPE_F32, ne0, ne1);
        if (!t) throw std::runtime_error("the lora scratch arena is full"); // room checked before
        *data = t->data;
        return t;
    }

    int apply(const std::string& name, const llama_v3_lora_factor& fa, const llama_v3_lora_factor& fb,
              float scaling) override;

private:
    size_t free_bytes() const {
        const size_t used = ggml_v2_used_mem(scratch.get());
        return used < llama_lora_arena_size ? llama_lora_arena_size - used : 0;
    }

    void reset_scratch() {
        scratch.reset();
        ggml_v2_init_params params = {llama_lora_arena_size, arena.get(), /*no_alloc*/ false};
        scratch.reset(ggml_v2_init(params));
        if (!scratch) throw std::runtime_error("failed to create the lora scratch context");
    }

    void open_base() {
        fprintf(stderr, "%s: loading base model from '%s'\n", k_fn, path_base_model);
        base.reset(new llama_v2_model_loader(path_base_model, /*use_mmap*/ true, /*vocab_only*/ false));
        size_t ctx_size = 0;
        for (const llama_v2_load_tensor& lt : base->tensors_map.tensors) {
            ctx_size += base->use_mmap ? std::max<size_t>(256, k_tensor_overhead)
                                       : lt.size + std::max<size_t>(256, k_tensor_overhead + GGML_V2_MEM_ALIGN);
        }
        if (ctx_size == 0) return; // no tensors: every lookup fails by name
        base_buf.assign(ctx_size, 0);
        ggml_v2_init_params params = {ctx_size, base_buf.data(), /*no_alloc*/ base->use_mmap};
        base_ctx.reset(ggml_v2_init(params));
        if (!base_ctx) throw std::runtime_error("failed to create the lora base model context");
        base->ggml_ctx = base_ctx.get();
        if (base->use_mmap) base->mapping.reset(new llama_v2_mmap(&base->file_loaders.at(0)->file, false));
    }

    // The base model's tensor for weight w, its data placed; null after a
    // message when the base model has no such tensor.
    ggml_v2_tensor* base_tensor(const std::string& name, const ggml_v2_tensor* w) {
        const auto it = base->tensors_map.name_to_idx.find(name);
        if (it == base->tensors_map.name_to_idx.end()) {
            fprintf(stderr, "%s: error: tensor '%s' not found in base model\n", k_fn, name.c_str());
            return nullptr;
        }
        llama_v2_load_tensor& lt = base->tensors_map.tensors.at(it->second);
        // a weight adapted again starts from the same base tensor
        if (lt.ggml_v2_tensor) return lt.ggml_v2_tensor;
        ggml_v2_tensor* t = base->get_tensor(name, {(uint32_t)w->ne[0], (uint32_t)w->ne[1]});
        lt.data = (uint8_t*)t->data;
        base->load_data_for(lt);
        t->data = lt.data;
        return t;
    }

    llama_v2_model& model;
    const char*     path_base_model;
    int             n_threads;

    llama_lora_arena                        arena{nullptr, &free};
    ctx_ptr                                 scratch;
    std::map<std::string, ggml_v2_tensor*>  weights;

    std::unique_ptr<llama_v2_model_loader> base;
    std::vector<uint8_t>                   base_buf;
    ctx_ptr                                base_ctx;

    bool warned = false;
};

int v2_target::apply(const std::string& name, const llama_v3_lora_factor& fa, const llama_v3_lora_factor& fb,
                     float scaling) {
    ggml_v2_tensor* dest_t = weights.at(name);

    // a weight moved to a GPU has no bytes here to add into
    if (dest_t->backend != GGML_V2_BACKEND_CPU) {
        fprintf(stderr, "%s: error: tensor '%s' lies on the GPU; lora adapters update weights on the CPU\n",
                k_fn, name.c_str());
        return 1;
    }
    // mapped weights are the read-only file itself
    if (in_mapping(model, dest_t)) {
        fprintf(stderr,
                "%s: error: tensor '%s' lies in the read-only mapping of the model file; load the model "
                "without mmap to apply a lora adapter\n",
                k_fn, name.c_str());
        return 1;
    }

    ggml_v2_tensor* base_t = dest_t;
    if (base) {
        base_t = base_tensor(name, dest_t);
        if (!base_t) return 1;
    }

    if (ggml_v2_is_quantized(base_t->type) && !warned) {
        fprintf(stderr,
                "%s: warning: using a lora adapter with a quantized model may result in poor quality, use a "
                "f16 or f32 base model with --lora-base\n",
                k_fn);
        warned = true;
    }

    if (!llama_v3_lora_pair_fits_weight(k_policy, name, fa, fb, base_t->ne[0], base_t->ne[1])) return 1;
    // a quantized sum converts only into its own type
    if (base_t != dest_t && ggml_v2_is_quantized(base_t->type) && base_t->type != dest_t->type) {
        fprintf(stderr,
                "%s: error: base tensor '%s' is %s and the model's is %s; a quantized base model must match "
                "the model's type\n",
                k_fn, name.c_str(), ggml_v2_type_name(base_t->type), ggml_v2_type_name(dest_t->type));
        return 1;
    }
    // the product, the scale, the sum over a base model and their records
    const int64_t n_out = base_t->ne[0] * base_t->ne[1];
    const size_t  need  = arena_bytes_f32(n_out) * (base_t != dest_t ? 2 : 1) + arena_bytes_f32(1) +
                          4 * k_tensor_overhead;
    if (need > free_bytes()) return llama_v3_lora_no_room(k_policy, name, base_t->ne[0], base_t->ne[1]);

    ggml_v2_context* ctx = scratch.get();
    ggml_v2_tensor*  BA  = ggml_v2_mul_mat(ctx, (ggml_v2_tensor*)fa.tensor, (ggml_v2_tensor*)fb.tensor);
    // not a number (r and alpha 0) leaves the product unscaled
    if (std::islessgreater(scaling, 1.0f)) BA = ggml_v2_scale_inplace(ctx, BA, ggml_v2_new_f32(ctx, scaling));

    ggml_v2_tensor* r;
    if (base_t == dest_t) {
        r = ggml_v2_add_inplace(ctx, dest_t, BA);
    } else {
        r = ggml_v2_add(ctx, base_t, BA);
        r = ggml_v2_cpy(ctx, r, dest_t);
    }

    ggml_v2_cgraph gf = ggml_v2_build_forward(r);
    gf.n_threads      = n_threads;
    // the executor takes its work buffer from the arena too
    const size_t work = ggml_v2_graph_work_size(&gf);
    if (work > 0 && k_tensor_overhead + work + GGML_V2_MEM_ALIGN > free_bytes()) {
        return llama_v3_lora_no_room(k_policy, name, base_t->ne[0], base_t->ne[1]);
    }
    ggml_v2_graph_compute(ctx, &gf);

    // the next pair starts from an empty arena
    reset_scratch();
    return 0;
}

} // namespace

int llama_v2_apply_lora_from_file_internal(llama_v2_context* ctx, const char* path_lora, const char* path_base_model,
                                           int n_threads) {
    v2_target target(ctx->model, path_base_model, n_threads);
    return llama_v3_lora_read(k_policy, path_lora, target);
}

extern "C" int llama_v2_apply_lora_from_file(llama_v2_context* ctx, const char* path_lora,
                                             const char* path_base_model, int n_threads) {
    const char* const fn = "llama_v2_apply_lora_from_file";
    try {
        return llama_v2_apply_lora_from_file_internal(ctx, path_lora, path_base_model, n_threads);
    } catch (const std::string& err) {
        fprintf(stderr, "%s: failed to apply lora adapter: %s\n", fn, err.c_str());
    } catch (const std::exception& err) {
        fprintf(stderr, "%s: failed to apply lora adapter: %s\n", fn, err.what());
    } catch (...) {
        fprintf(stderr, "%s: failed to apply lora adapter: %s\n", fn, "unknown exception");
    }
    return 1;
}
