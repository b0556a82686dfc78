// LoRA adapters ("ggla" version 1): reads the A/B factor pairs record by
// record and adds s * A^T B into the model's weights with one small graph
// per pair, optionally taking the sum over an unquantized base model.
#include "context.h"
#include "ggml-cuda.h"
#include "lora.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>

namespace {

// Reads an adapter file in one forward pass and changes the model's weights as it goes. The two
// entry points at the end wrap the internal function and turn its exceptions into a return of 1.
// Inside, factors collect by name in a scratch context until both halves of a pair are present;
// the pair is then checked, multiplied and added, and the context is rebuilt over the same arena.
// Weights are updated pair by pair with no rollback, so an error late in the file leaves the
// earlier pairs applied.
const char* const k_fn = "llama_apply_lora_from_file_internal";

// Longest record name, and the file alignment of a record's data.
const int32_t k_max_name_len = 1024;
// A long, so that the rounding is done in the type ftell returns and fseek takes.
const long    k_data_alignment = 32;

using offload_fn = void (*)(ggml_tensor*);

// Lets a unique_ptr own the stream, so every early return and every throw closes it.
struct file_closer {
    void operator()(FILE* f) const { fclose(f); }
};
using ctx_ptr = llama_lora_context_ptr;

// Weights the sum can be formed in and copied into: floats, halves, and the
// block formats with both row converters.
bool addable_type(ggml_type type) {
    // A block format needs both converters because the add decodes a row to floats and encodes the
    // sum again.
    if (type == GGML_TYPE_F32 || type == GGML_TYPE_F16) return true;
    const ggml_type_traits_t traits = ggml_internal_get_type_traits(type);
    return ggml_is_quantized(type) && traits.to_float != nullptr && traits.from_float != nullptr;
}

// True when the tensor's data lies in the model's read-only file mapping.
bool in_mapping(const llama_model& model, const ggml_tensor* t) {
    // The null test comes first: a model loaded without mmap has no mapping to look into.
    return model.mapping && llama_lora_in_range(model.mapping->addr, model.mapping->size, t->data);
}

} // namespace

llama_lora_arena llama_lora_new_arena() {
    // The deleter must be free, to match calloc.
    llama_lora_arena arena{calloc(1, llama_lora_arena_size), &free};
    if (!arena) {
        throw std::runtime_error(format("cannot allocate the %zu-byte lora scratch arena", llama_lora_arena_size));
    }
    return arena;
}

bool llama_lora_in_range(const void* addr, size_t size, const void* data) {
    // A tensor without data is reported as outside, whatever the range.
    if (addr == nullptr || data == nullptr) return false;
    const uint8_t* begin = (const uint8_t*)addr;
    const uint8_t* p     = (const uint8_t*)data;
    // Half-open: with addr 0x1000 and size 0x100, 0x10ff is inside and 0x1100 is not. Only the
    // first byte of the data is tested, not its extent.
    return p >= begin && p < begin + size;
}

llama_lora_context_ptr llama_lora_new_context(void* arena) {
    // ggml works in the caller's buffer and does not free it, so the arena must outlive the
    // context and can serve the next one. With no_alloc false, each new tensor gets its data space
    // from the arena, which lets the reader fill it directly.
    ggml_init_params params = {llama_lora_arena_size, arena, /*no_alloc*/ false};
    llama_lora_context_ptr ctx(ggml_init(params));
    if (!ctx) throw std::runtime_error("failed to create the lora scratch context");
    return ctx;
}

size_t llama_lora_free_bytes(ggml_context* ctx) {
    const size_t used = ggml_used_mem(ctx);
    // Guards the unsigned subtraction, which would otherwise wrap to a huge free size.
    return used < llama_lora_arena_size ? llama_lora_arena_size - used : 0;
}

llama_lora_read llama_lora_read_exact(FILE* f, void* dst, size_t n) {
    // A request for zero bytes skips fread and counts as ok.
    const size_t got = n > 0 ? fread(dst, 1, n, f) : 0;
    if (got == n) return llama_lora_read::ok;
    // For a 12-byte request at the end of the file, 0 bytes give end, while 5 bytes give
    // short_read. A read error gives short_read even when nothing arrived, so it cannot pass for a
    // normal end.
    return got == 0 && feof(f) ? llama_lora_read::end : llama_lora_read::short_read;
}

size_t llama_lora_tensor_bytes(int64_t n) {
    // An upper bound for one f32 tensor: its header, 4 bytes per element and a full alignment step
    // of slack.
    return ggml_tensor_overhead() + (size_t)n * sizeof(float) + GGML_MEM_ALIGN;
}

size_t llama_lora_pair_bytes(int64_t n_out, bool with_base) {
    // An in-place sum is a view of the weight and needs no data of its own, so only the product
    // counts; with a base model the sum is a second full tensor. The remaining terms cover the
    // one-element scale, the data-less views and the graph.
    return llama_lora_tensor_bytes(n_out) * (with_base ? 2 : 1) + llama_lora_tensor_bytes(1) +
           4 * ggml_tensor_overhead() + ggml_graph_overhead();
}

void llama_lora_add_product(ggml_context* ctx, ggml_tensor* loraA, ggml_tensor* loraB, const float* scale,
                            ggml_tensor* base_t, ggml_tensor* dest_t, void (*offload)(ggml_tensor*),
                            void (*offload_inplace)(ggml_tensor*), std::vector<uint8_t>& work_buffer,
                            int n_threads) {
    // The operations below only record nodes; nothing is calculated until the graph runs.
    // ggml_mul_mat pairs the first dimensions and yields the second ones: A of 8 x 4096 and B of 8
    // x 32000 give 4096 x 32000, the shape of the weight.
    ggml_tensor* BA = ggml_mul_mat(ctx, loraA, loraB);
    offload(BA);
    ggml_set_name(BA, "BA");

    // A null scale leaves the node out, which saves a pass over the product when the factor is 1.
    if (scale) {
        ggml_tensor* scale_tensor = ggml_new_f32(ctx, *scale);
        ggml_set_name(scale_tensor, "scale_tensor");
        BA = ggml_scale_inplace(ctx, BA, scale_tensor);
        offload(BA);
        ggml_set_name(BA, "BA_scaled");
    }

    ggml_tensor* r;
    // Without a base model the weight is its own base, and the sum overwrites it.
    if (base_t == dest_t) {
        r = ggml_add_inplace(ctx, dest_t, BA);
        offload_inplace(r);
        ggml_set_name(r, "r_add_inplace");
    } else {
        // The base may be a read-only mapping, so the sum goes to a new tensor of the base's type.
        // The copy then converts it to the weight's type, which may differ.
        r = ggml_add(ctx, base_t, BA);
        offload(r);
        ggml_set_name(r, "r_add");
        r = ggml_cpy(ctx, r, dest_t);
        offload(r);
        ggml_set_name(r, "r_cpy");
    }

    ggml_cgraph* gf = ggml_new_graph(ctx);
    // Expanding from the last node pulls in the product and the scaling through their sources.
    ggml_build_forward_expand(gf, r);
    llama_graph_compute_helper(work_buffer, gf, n_threads);
}

// Returns 0 on success and 1 after logging an error; failures in setup, in the base model loader
// or from an unsupported GPU weight type are thrown instead.
int llama_apply_lora_from_file_internal(llama_model& model, const char* path_lora, float scale,
                                        const char* path_base_model, int n_threads) {
    llama_log_info("%s: applying lora adapter from '%s' - please wait ...\n", k_fn, path_lora);
    const int64_t t_start_lora_us = ggml_time_us();

    std::unique_ptr<FILE, file_closer> fin(fopen(path_lora, "rb"));
    if (!fin) {
        llama_log(LLAMA_LOG_LEVEL_ERROR, "%s: failed to open '%s'\n", k_fn, path_lora);
        return 1;
    }
    FILE* f = fin.get();

    // Returns 1 so that callers can log and leave in one statement. Read and seek errors end up
    // here too, not just short files.
    auto truncated = [&](const char* where) {
        llama_log(LLAMA_LOG_LEVEL_ERROR, "%s: error: '%s' ends inside %s\n", k_fn, path_lora, where);
        return 1;
    };

    {
        uint32_t magic_version[2];
        if (llama_lora_read_exact(f, magic_version, sizeof(magic_version)) != llama_lora_read::ok) {
            return truncated("its header");
        }
        // the magic is not compared: the version tells the layout
        if (magic_version[1] != 1) {
            llama_log(LLAMA_LOG_LEVEL_ERROR, "%s: unsupported file version\n", k_fn);
            return 1;
        }
    }

    int32_t r_alpha[2];
    if (llama_lora_read_exact(f, r_alpha, sizeof(r_alpha)) != llama_lora_read::ok) return truncated("its header");
    const int32_t lora_r     = r_alpha[0];
    const int32_t lora_alpha = r_alpha[1];
    // Converting before the arithmetic avoids integer division. With r = 8, alpha = 16 and scale =
    // 0.5 the result is 16 * 0.5 / 8 = 1.0, and the scaling node is skipped.
    const float scaling = (float)lora_alpha * scale / (float)lora_r;
    llama_log_info("%s: r = %d, alpha = %d, scaling = %.2f\n", k_fn, lora_r, lora_alpha,
                   (double)scaling);

    // Declared before the context that lives in it, so that it is destroyed after it on every
    // exit.
    llama_lora_arena arena = llama_lora_new_arena();
    ctx_ptr lora_ctx = llama_lora_new_context(arena.get());

    std::map<std::string, ggml_tensor*> model_tensors;
    for (const auto& kv : model.named_tensors) model_tensors.emplace(kv.first, kv.second);

    // the base model is mapped: only the tensors of applied pairs are touched
    std::unique_ptr<llama_model_loader> ml;
    // Holds the headers of base_ctx and is declared first for the same reason.
    std::vector<uint8_t> base_buf;
    ctx_ptr base_ctx;
    if (path_base_model) {
        llama_log_info("%s: loading base model from '%s'\n", k_fn, path_base_model);
        ml.reset(new llama_model_loader(path_base_model, /*use_mmap*/ true));

        // Room for one header per file tensor plus one spare. No data space is needed, since the
        // tensors will point into the mapping.
        base_buf.assign((size_t)(ml->n_tensors + 1) * ggml_tensor_overhead(), 0);
        ggml_init_params params = {base_buf.size(), base_buf.data(), /*no_alloc*/ true};
        base_ctx.reset(ggml_init(params));
        if (!base_ctx) throw std::runtime_error("failed to create the base model context");

        // A prefetch of 0 asks for no read-ahead. The mapping belongs to ml, so ml must live as
        // long as any base tensor is used.
        ml->mapping.reset(new llama_mmap(&ml->file, 0, ggml_is_numa()));
    }

    // The pointers refer to tensors inside lora_ctx and become invalid whenever that context is
    // replaced.
    std::map<std::string, ggml_tensor*> lora_tensors;
    std::vector<uint8_t> work_buffer;
    bool warned = false;
    int  n_tensors = 0;

    for (;;) {
        int32_t header[3];
        const llama_lora_read hr = llama_lora_read_exact(f, header, sizeof(header));
        // Only an end exactly between two records finishes the adapter normally.
        if (hr == llama_lora_read::end) break;
        if (hr != llama_lora_read::ok) return truncated("a record header");
        const int32_t n_dims   = header[0];
        const int32_t name_len = header[1];
        const int32_t ftype    = header[2];

        // the limits of the record's fixed slots, before anything fills them
        if (n_dims < 0 || n_dims > 2) {
            llama_log(LLAMA_LOG_LEVEL_ERROR, "%s: unsupported tensor dimension %d\n", k_fn, n_dims);
            return 1;
        }
        if (name_len < 0 || name_len > k_max_name_len) {
            llama_log(LLAMA_LOG_LEVEL_ERROR,
                      "%s: error: tensor name of %d bytes (at most %d)\n", k_fn, name_len,
                      k_max_name_len);
            return 1;
        }

        // Two slots suffice because n_dims was limited to 2 above. A record with fewer dimensions
        // is still read this far and is refused further down.
        int32_t ne[2] = {1, 1};
        if (llama_lora_read_exact(f, ne, sizeof(int32_t) * n_dims) != llama_lora_read::ok) {
            return truncated("a record's dimensions");
        }
        // The file stores no terminator, so the length from the header decides how much is read.
        std::string name((size_t)name_len, '\0');
        if (llama_lora_read_exact(f, &name[0], name.size()) != llama_lora_read::ok) {
            return truncated("a record's name");
        }

        // The last ".lora" splits the name: "x.weight.loraA" gives the weight name "x.weight".
        const size_t pos = name.rfind(".lora");
        if (pos == std::string::npos) {
            llama_log(LLAMA_LOG_LEVEL_ERROR, "%s: error: '%s' is not a lora tensor\n", k_fn,
                      name.c_str());
            return 1;
        }
        const std::string base_name = name.substr(0, pos);
        // Uses find because operator[] would insert a null entry for an unknown name.
        if (model_tensors.find(base_name) == model_tensors.end()) {
            llama_log(LLAMA_LOG_LEVEL_ERROR, "%s: unknown tensor '%s' in lora adapter\n", k_fn,
                      name.c_str());
            return 1;
        }

        ggml_type wtype;
        switch (ftype) {
            case 0: wtype = GGML_TYPE_F32; break;
            // Recognised here only so that the f32 check below can name the type in its message.
            case 1: wtype = GGML_TYPE_F16; break;
            default:
                llama_log(LLAMA_LOG_LEVEL_ERROR, "%s: invalid tensor data type '%d'\n", k_fn, ftype);
                return 1;
        }
        if (n_dims != 2) {
            llama_log(LLAMA_LOG_LEVEL_ERROR, "%s: unsupported tensor dimension %d\n", k_fn, n_dims);
            return 1;
        }
        // the product is formed in single precision
        if (wtype != GGML_TYPE_F32) {
            llama_log(LLAMA_LOG_LEVEL_ERROR, "%s: error: tensor '%s' is %s; lora tensors must be f32\n",
                      k_fn, name.c_str(), ggml_type_name(wtype));
            return 1;
        }
        if (ne[0] < 1 || ne[1] < 1) {
            llama_log(LLAMA_LOG_LEVEL_ERROR, "%s: error: tensor '%s' has dimensions %d x %d\n", k_fn,
                      name.c_str(), ne[0], ne[1]);
            return 1;
        }
        // Widened before multiplying: 100000 x 50000 is 5000000000, too large for 32 bits. With
        // both dimensions at least 1, the count is also positive.
        const int64_t nelements = (int64_t)ne[0] * ne[1];
        // Checked before allocating, because the sizes come from the file and the arena cannot
        // grow. Factors already waiting for a partner count as used.
        if (llama_lora_tensor_bytes(nelements) > llama_lora_free_bytes(lora_ctx.get())) {
            llama_log(LLAMA_LOG_LEVEL_ERROR,
                      "%s: error: tensor '%s' (%d x %d) does not fit in the %zu-byte lora arena\n",
                      k_fn, name.c_str(), ne[0], ne[1], llama_lora_arena_size);
            return 1;
        }

        ggml_tensor* lora_tensor = ggml_new_tensor_2d(lora_ctx.get(), wtype, ne[0], ne[1]);
        GGML_ASSERT(lora_tensor != nullptr); // room checked above
        ggml_set_name(lora_tensor, "lora_tensor");

        // the data starts at the next multiple of 32 in the file
        const long offset = ftell(f);
        // Rounds up: offset 70 becomes (70 + 31) / 32 * 32 = 96, while 64 stays 64. Seeking past
        // the end can succeed, in which case the read that follows reports the truncation.
        if (offset < 0 ||
            fseek(f, (offset + k_data_alignment - 1) / k_data_alignment * k_data_alignment,
                  SEEK_SET) != 0 ||
            llama_lora_read_exact(f, lora_tensor->data, ggml_nbytes(lora_tensor)) != llama_lora_read::ok) {
            return truncated("a record's data");
        }

        // A repeated name replaces the earlier pointer, but the earlier tensor keeps its arena
        // space until the context is rebuilt.
        lora_tensors[name] = lora_tensor;

        const std::string name_a = base_name + ".loraA";
        const std::string name_b = base_name + ".loraB";
        // Either half may come first; the record that completes the pair triggers the work.
        if (lora_tensors.find(name_a) == lora_tensors.end() ||
            lora_tensors.find(name_b) == lora_tensors.end()) {
            continue;
        }

        // ---- both factors are here: apply the pair
        ggml_tensor* dest_t = model_tensors[base_name];

        // Both hooks do nothing for a CPU weight. For a GPU weight they give the graph's results
        // device buffers, the second one making the in-place sum land in the weight's own buffer.
        offload_fn offload_func               = llama_no_offload;
        offload_fn offload_func_force_inplace = llama_no_offload;
        if (dest_t->backend == GGML_BACKEND_GPU || dest_t->backend == GGML_BACKEND_GPU_SPLIT) {
            if (dest_t->type != GGML_TYPE_F16) {
                printf("\nError: the simultaneous use of LoRAs and GPU acceleration is only "
                       "supported for f16 models\n");
                throw std::runtime_error(format(
                    "%s: error: the simultaneous use of LoRAs and GPU acceleration is only "
                    "supported for f16 models. dest_t->type: %d",
                    k_fn, (int)dest_t->type));
            }
            offload_func               = ggml_cuda_assign_buffers;
            offload_func_force_inplace = ggml_cuda_assign_buffers_force_inplace;
        }

        // mapped weights are the read-only file itself
        if (in_mapping(model, dest_t)) {
            llama_log(LLAMA_LOG_LEVEL_ERROR,
                      "%s: error: tensor '%s' lies in the read-only mapping of the model file; "
                      "load the model without mmap to apply a lora adapter\n",
                      k_fn, base_name.c_str());
            return 1;
        }

        ggml_tensor* base_t;
        if (ml) {
            // Asked first so that a missing tensor gets its own message, not the exception
            // create_tensor would throw.
            if (gguf_find_tensor(ml->ctx_gguf, base_name.c_str()) < 0) {
                llama_log(LLAMA_LOG_LEVEL_ERROR, "%s: error: tensor '%s' not found in base model\n",
                          k_fn, base_name.c_str());
                return 1;
            }
            // Throws when the shape differs from the weight's, so the dimension checks below on
            // base_t also hold for dest_t.
            base_t = ml->create_tensor(base_ctx.get(), base_name,
                                       {(int64_t)(uint32_t)dest_t->ne[0],
                                        (int64_t)(uint32_t)dest_t->ne[1]},
                                       GGML_BACKEND_CPU);
            // the loader checked that the data lies inside the file
            base_t->data = (uint8_t*)ml->mapping->addr + ml->file_offset(base_name.c_str());
        } else {
            base_t = dest_t;
        }

        // Looks at the tensor the sum is formed over, so a quantized model with a float base model
        // gives no warning.
        if (ggml_is_quantized(base_t->type) && !warned) {
            llama_log_warn("%s: warning: using a lora adapter with a quantized model may result in "
                           "poor quality, use a f16 or f32 base model with --lora-base\n",
                           k_fn);
            warned = true;
        }

        ggml_tensor* loraA = lora_tensors[name_a];
        ggml_set_name(loraA, "loraA");
        ggml_tensor* loraB = lora_tensors[name_b];
        ggml_set_name(loraB, "loraB");

        // The shared first dimension is the rank. ggml_mul_mat asserts that it matches, so a
        // mismatch has to be turned into an error here.
        if (loraA->ne[0] != loraB->ne[0]) {
            llama_log(LLAMA_LOG_LEVEL_ERROR,
                      "%s: error: tensors '%s' and '%s' have ranks %ld and %ld\n", k_fn,
                      name_a.c_str(), name_b.c_str(), (long)loraA->ne[0], (long)loraB->ne[0]);
            return 1;
        }
        // The product takes its shape from the second dimensions: factors of 8 x 4096 and 8 x
        // 32000 fit only a 4096 x 32000 weight.
        if (base_t->ne[0] != loraA->ne[1] || base_t->ne[1] != loraB->ne[1]) {
            llama_log(LLAMA_LOG_LEVEL_ERROR,
                      "%s: incompatible tensor dimensions (%ld and %ld); are you sure that this "
                      "adapter is for this model?\n",
                      k_fn, (long)base_t->ne[0], (long)loraA->ne[1]);
            return 1;
        }
        // The base is read and the weight is written, so both types must be supported.
        for (const ggml_tensor* t : {base_t, dest_t}) {
            if (!addable_type(t->type)) {
                llama_log(LLAMA_LOG_LEVEL_ERROR,
                          "%s: error: tensor '%s' of type %s cannot take a lora adapter\n", k_fn,
                          base_name.c_str(), ggml_type_name(t->type));
                return 1;
            }
        }
        // the product, the sum over a base model, and the graph
        if (llama_lora_pair_bytes(base_t->ne[0] * base_t->ne[1], base_t != dest_t) >
            llama_lora_free_bytes(lora_ctx.get())) {
            llama_log(LLAMA_LOG_LEVEL_ERROR,
                      "%s: error: the product for '%s' (%ld x %ld) does not fit in the %zu-byte "
                      "lora arena\n",
                      k_fn, base_name.c_str(), (long)base_t->ne[0], (long)base_t->ne[1],
                      llama_lora_arena_size);
            return 1;
        }

        llama_lora_add_product(lora_ctx.get(), loraA, loraB, scaling != 1.0f ? &scaling : nullptr, base_t,
                               dest_t, offload_func, offload_func_force_inplace, work_buffer, n_threads);

        // the next pair starts from an empty arena
        lora_ctx.reset();
        lora_ctx = llama_lora_new_context(arena.get());
        // Must follow the rebuild, as the old pointers now refer to reused memory. A factor still
        // waiting for its partner is dropped as well, so the file has to finish one pair before it
        // starts the next.
        lora_tensors.clear();

        ++n_tensors;
        // One dot for every fourth pair applied, on the line that the closing message completes.
        if (n_tensors % 4 == 0) llama_log_info(".");
    }

    // The contexts go before the buffers they were built in.
    lora_ctx.reset();
    base_ctx.reset();

    const int64_t t_lora_us = ggml_time_us() - t_start_lora_us;
    llama_log_info(" done (%.2f ms)\n", t_lora_us / 1000.0);
    return 0;
}

// Keeps exceptions from reaching the caller: the result is 0, or 1 with the reason logged.
int llama_model_apply_lora_from_file(struct llama_model* model, const char* path_lora, float scale,
                                     const char* path_base_model, int n_threads) {
    try {
        return llama_apply_lora_from_file_internal(*model, path_lora, scale, path_base_model,
                                                   n_threads);
    } catch (const std::exception& err) {
        llama_log(LLAMA_LOG_LEVEL_ERROR, "%s: failed to apply lora adapter: %s\n",
                  "llama_model_apply_lora_from_file", err.what());
    } catch (...) {
        llama_log(LLAMA_LOG_LEVEL_ERROR, "%s: failed to apply lora adapter: %s\n",
                  "llama_model_apply_lora_from_file", "unknown exception");
    }
    return 1;
}

// Changes the weights of ctx->model itself, not a copy held by the context. Errors are handled as
// in the model variant, with this function's name in the log.
int llama_apply_lora_from_file(struct llama_context* ctx, const char* path_lora, float scale,
                               const char* path_base_model, int n_threads) {
    try {
        // the context reads the model; the weights are the caller's to change
        return llama_apply_lora_from_file_internal(const_cast<llama_model&>(ctx->model), path_lora,
                                                   scale, path_base_model, n_threads);
    } catch (const std::exception& err) {
        llama_log(LLAMA_LOG_LEVEL_ERROR, "%s: failed to apply lora adapter: %s\n",
                  "llama_apply_lora_from_file", err.what());
    } catch (...) {
        llama_log(LLAMA_LOG_LEVEL_ERROR, "%s: failed to apply lora adapter: %s\n",
                  "llama_apply_lora_from_file", "unknown exception");
    }
    return 1;
}
