// The model quantizer: reads a GGUF model, converts its weight matrices to
// the block format of a target file type (with the k-quant mixture rules
// per tensor and layer), and writes a new GGUF file with the same metadata.
#include "quantize.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>

namespace {

// A double, so that byte counts divided by it keep their fraction: 1572864 bytes are logged as
// 1.500 MB.
const double MB = 1024.0 * 1024.0;

// Elements per block of every k-quant type.
const int QK_K = 256;

// A vector element that is left uninitialised on resize: the working
// buffers are overwritten before they are read.
template <typename T> struct no_init {
    T value;
    // resize() value-initialises new elements, which would write zeros over a whole buffer of
    // plain floats. This empty constructor makes that step do nothing, so an element must be
    // written before it is read.
    no_init() {}
};

// The tensor type a file type stands for; false for a code without one.
bool ftype_base_type(llama_ftype ftype, ggml_type* type) {
    // The S, M and L variants of a k-quant share one base type; they differ only through the
    // per-tensor choices in get_k_quant_type. Q3_K_S, Q3_K_M and Q3_K_L all give Q3_K here.
    switch (ftype) {
        case LLAMA_FTYPE_ALL_F32:       *type = GGML_TYPE_F32;  return true;
        case LLAMA_FTYPE_MOSTLY_F16:    *type = GGML_TYPE_F16;  return true;
        case LLAMA_FTYPE_MOSTLY_Q4_0:   *type = GGML_TYPE_Q4_0; return true;
        case LLAMA_FTYPE_MOSTLY_Q4_1:   *type = GGML_TYPE_Q4_1; return true;
        case LLAMA_FTYPE_MOSTLY_Q5_0:   *type = GGML_TYPE_Q5_0; return true;
        case LLAMA_FTYPE_MOSTLY_Q5_1:   *type = GGML_TYPE_Q5_1; return true;
        case LLAMA_FTYPE_MOSTLY_Q8_0:   *type = GGML_TYPE_Q8_0; return true;
        case LLAMA_FTYPE_MOSTLY_Q2_K:   *type = GGML_TYPE_Q2_K; return true;
        case LLAMA_FTYPE_MOSTLY_Q3_K_S:
        case LLAMA_FTYPE_MOSTLY_Q3_K_M:
        case LLAMA_FTYPE_MOSTLY_Q3_K_L: *type = GGML_TYPE_Q3_K; return true;
        case LLAMA_FTYPE_MOSTLY_Q4_K_S:
        case LLAMA_FTYPE_MOSTLY_Q4_K_M: *type = GGML_TYPE_Q4_K; return true;
        case LLAMA_FTYPE_MOSTLY_Q5_K_S:
        case LLAMA_FTYPE_MOSTLY_Q5_K_M: *type = GGML_TYPE_Q5_K; return true;
        case LLAMA_FTYPE_MOSTLY_Q6_K:   *type = GGML_TYPE_Q6_K; return true;
        // The output is left untouched here, so the caller has to test the result before it reads
        // the type.
        default:                        return false;
    }
}

bool is_k_quant(ggml_type type) {
    return type == GGML_TYPE_Q2_K || type == GGML_TYPE_Q3_K || type == GGML_TYPE_Q4_K ||
           type == GGML_TYPE_Q5_K || type == GGML_TYPE_Q6_K;
}

// The 32-element format that stands in for a k-quant on rows that are not
// whole 256-element blocks.
ggml_type k_quant_fallback(ggml_type type) {
    // Each replacement takes more bits per weight than the type it stands in for, for example Q5_0
    // for Q4_K, so a tensor that falls back grows somewhat. Other types pass through unchanged.
    switch (type) {
        case GGML_TYPE_Q2_K: return GGML_TYPE_Q4_0;
        case GGML_TYPE_Q3_K: return GGML_TYPE_Q4_1;
        case GGML_TYPE_Q4_K: return GGML_TYPE_Q5_0;
        case GGML_TYPE_Q5_K: return GGML_TYPE_Q5_1;
        case GGML_TYPE_Q6_K: return GGML_TYPE_Q8_0;
        default:             return type;
    }
}

bool name_has(const std::string& name, const char* part) {
    // Matches anywhere in the name, so the block number need not be parsed: "blk.7.attn_v.weight"
    // contains "attn_v.weight", while "blk.7.attn_qkv.weight" does not.
    return name.find(part) != std::string::npos;
}

} // namespace

// ---------------------------------------------------------------------------
// K-quant mixture rules

bool llama_quantize_use_more_bits(int i_layer, int n_layers) {
    // Selects the first eighth of the layers, the last eighth and every third one in between. With
    // 32 layers these are 0 to 3, 28 to 31, and 6, 9, 12 and so on up to 27: 16 layers in all. The
    // divisions are integer ones, so below 8 layers the first group is empty.
    return i_layer < n_layers / 8 || i_layer >= 7 * n_layers / 8 ||
           (i_layer - n_layers / 8) % 3 == 2;
}

ggml_type get_k_quant_type(quantize_state& qs, ggml_type new_type, const ggml_tensor* tensor,
                           llama_ftype ftype) {
    // The tensor's role is read from its name, and its position from counters in qs that each call
    // may advance. The function must therefore run once per tensor, in file order, and after the
    // totals in qs have been counted.
    const std::string name = ggml_get_name(tensor);
    const llm_arch arch    = qs.model.arch;
    const bool falcon      = arch == LLM_ARCH_FALCON;
    const LLM_TN tn(arch);

    // throws std::out_of_range for an architecture without an output matrix
    if (name == tn(LLM_TENSOR_OUTPUT, "weight")) {
        // Q8_0 has blocks of 32 elements, so it suits output rows that are not whole 256-element
        // blocks. This return bypasses the check at the end, and the tensor enters neither the
        // k-quant nor the fallback count.
        if (falcon || tensor->ne[0] % QK_K != 0) return GGML_TYPE_Q8_0;
        if (new_type == GGML_TYPE_Q8_0) return GGML_TYPE_Q8_0;
        ++qs.n_k_quantized;
        // Reached for any target except Q8_0, so even a Q4_0 file gets a Q6_K output matrix unless
        // the caller asks for a pure conversion.
        return GGML_TYPE_Q6_K;
    }

    if (name_has(name, "attn_v.weight")) {
        // The number of attn_v tensors handled so far. It equals the layer number only while the
        // file lists the layers in order.
        const int i = qs.i_attention_wv;
        switch (ftype) {
            case LLAMA_FTYPE_MOSTLY_Q2_K:   new_type = GGML_TYPE_Q3_K; break;
            case LLAMA_FTYPE_MOSTLY_Q3_K_M: new_type = i < 2 ? GGML_TYPE_Q5_K : GGML_TYPE_Q4_K; break;
            case LLAMA_FTYPE_MOSTLY_Q3_K_L: new_type = GGML_TYPE_Q5_K; break;
            case LLAMA_FTYPE_MOSTLY_Q4_K_S: if (i < 4) new_type = GGML_TYPE_Q5_K; break;
            case LLAMA_FTYPE_MOSTLY_Q4_K_M:
            case LLAMA_FTYPE_MOSTLY_Q5_K_M:
                // With 32 layers, half of the value matrices rise to Q6_K; the others keep the
                // base type, Q4_K or Q5_K.
                if (llama_quantize_use_more_bits(i, qs.n_attention_wv)) new_type = GGML_TYPE_Q6_K;
                break;
            default: break;
        }
        // Runs after the switch, so it also raises what the rules just chose: a Q4_K from the
        // Q4_K_S case becomes Q5_K, while a Q6_K stays.
        if (qs.model.type == MODEL_70B &&
            (new_type == GGML_TYPE_Q3_K || new_type == GGML_TYPE_Q4_K)) {
            // grouped-query attention makes the value matrices small there
            new_type = GGML_TYPE_Q5_K;
        }
        // Advances even when the type did not change, since the next call depends on the position
        // and not on the outcome.
        ++qs.i_attention_wv;
    } else if (name_has(name, "ffn_down.weight")) {
        // These matrices have their own counters, so it does not matter how the file interleaves
        // them with the attention tensors.
        const int i = qs.i_feed_forward_w2;
        const int n = qs.n_feed_forward_w2;
        switch (ftype) {
            case LLAMA_FTYPE_MOSTLY_Q2_K: new_type = GGML_TYPE_Q3_K; break;
            case LLAMA_FTYPE_MOSTLY_Q3_K_M:
                if (i < 2) {
                    new_type = GGML_TYPE_Q5_K;
                } else if (falcon) {
                    // With 32 layers, layer 6 is one of the selected layers and gets Q4_K, while
                    // layer 7 gets Q3_K.
                    new_type = llama_quantize_use_more_bits(i, n) ? GGML_TYPE_Q4_K : GGML_TYPE_Q3_K;
                } else {
                    new_type = GGML_TYPE_Q4_K;
                }
                break;
            case LLAMA_FTYPE_MOSTLY_Q3_K_L:
                new_type = falcon ? GGML_TYPE_Q4_K : GGML_TYPE_Q5_K;
                break;
            case LLAMA_FTYPE_MOSTLY_Q4_K_S:
                if (!falcon && i < 4) new_type = GGML_TYPE_Q5_K;
                break;
            case LLAMA_FTYPE_MOSTLY_Q4_K_M:
                if (falcon) {
                    // Three tiers: with 32 layers, layers 0 and 1 get Q6_K, layers 2, 3 and 6 get
                    // Q5_K, and layer 4 gets Q4_K.
                    new_type = i < 2                ? GGML_TYPE_Q6_K
                             : llama_quantize_use_more_bits(i, n) ? GGML_TYPE_Q5_K
                                                   : GGML_TYPE_Q4_K;
                } else if (llama_quantize_use_more_bits(i, n)) {
                    new_type = GGML_TYPE_Q6_K;
                }
                break;
            case LLAMA_FTYPE_MOSTLY_Q5_K_M:
                if (llama_quantize_use_more_bits(i, n)) new_type = GGML_TYPE_Q6_K;
                break;
            default: break;
        }
        ++qs.i_feed_forward_w2;
    } else if (name_has(name, "attn_output.weight")) {
        // For Falcon only the Q3_K_L mix changes this matrix; the other file types leave it at
        // their base type.
        if (falcon) {
            if (ftype == LLAMA_FTYPE_MOSTLY_Q3_K_L) new_type = GGML_TYPE_Q4_K;
        } else {
            switch (ftype) {
                case LLAMA_FTYPE_MOSTLY_Q2_K:   new_type = GGML_TYPE_Q3_K; break;
                case LLAMA_FTYPE_MOSTLY_Q3_K_M: new_type = GGML_TYPE_Q4_K; break;
                case LLAMA_FTYPE_MOSTLY_Q3_K_L: new_type = GGML_TYPE_Q5_K; break;
                default: break;
            }
        }
    } else if (name_has(name, "attn_qkv.weight")) {
        // The fused query, key and value matrix gets one type for all layers, since no position
        // enters these cases.
        switch (ftype) {
            case LLAMA_FTYPE_MOSTLY_Q3_K_M:
            case LLAMA_FTYPE_MOSTLY_Q3_K_L: new_type = GGML_TYPE_Q4_K; break;
            case LLAMA_FTYPE_MOSTLY_Q4_K_M: new_type = GGML_TYPE_Q5_K; break;
            case LLAMA_FTYPE_MOSTLY_Q5_K_M: new_type = GGML_TYPE_Q6_K; break;
            default: break;
        }
    } else if (name_has(name, "ffn_gate.weight") || name_has(name, "ffn_up.weight")) {
        if (ftype == LLAMA_FTYPE_MOSTLY_Q2_K) new_type = GGML_TYPE_Q3_K;
    }

    // The test comes after the rules because they may have changed the type. Each k-quant tensor
    // that arrives here is counted once, as converted or as a fallback, and the final warning adds
    // the two for its total.
    if (is_k_quant(new_type)) {
        // ne[0] is the row length. Rows of 4096 are 16 whole blocks, whereas 4544 leaves a
        // remainder of 192, so a Q4_K tensor of that width becomes Q5_0, for which 4544 is 142
        // blocks of 32.
        if (tensor->ne[0] % QK_K == 0) {
            ++qs.n_k_quantized;
        } else {
            llama_log_warn("\n\n%s : tensor cols %d x %d are not divisible by %d, required for %s",
                           "get_k_quant_type", (int)tensor->ne[0], (int)tensor->ne[1], QK_K,
                           ggml_type_name(new_type));
            new_type = k_quant_fallback(new_type);
            llama_log_warn(" - using fallback quantization %s\n", ggml_type_name(new_type));
            ++qs.n_fallback;
        }
    }
    return new_type;
}

// ---------------------------------------------------------------------------
// Conversion to float and chunked quantization

void llama_convert_to_f32(ggml_type type, const void* data, float* out, int64_t nelements,
                          int nthread, bool allow_requantize) {
    const ggml_type_traits_t traits = ggml_internal_get_type_traits(type);
    // Quantized input needs the caller's permission and a decoder; F16 has its own conversion.
    // Everything else is refused, F32 included, because the caller uses F32 data directly.
    if (ggml_is_quantized(type)) {
        if (!allow_requantize) {
            throw std::runtime_error(
                format("requantizing from type %s is disabled", ggml_type_name(type)));
        }
        if (traits.to_float == nullptr) {
            throw std::runtime_error(
                format("type %s unsupported for integer quantization: no dequantization available",
                       ggml_type_name(type)));
        }
    } else if (type != GGML_TYPE_F16) {
        throw std::runtime_error(
            format("cannot dequantize/convert tensor type %s", ggml_type_name(type)));
    }

    // the row functions count elements in an int
    auto convert = [&](const void* in, float* dst, int64_t n) {
        if (type == GGML_TYPE_F16) {
            ggml_fp16_to_fp32_row((const ggml_fp16_t*)in, dst, (int)n);
        } else {
            traits.to_float(in, dst, (int)n);
        }
    };

    if (nthread < 2) {
        convert(data, out, nelements);
        return;
    }

    // The work is divided in whole blocks, because a quantized block cannot be decoded in parts.
    // F16 values stand alone, so their block is one element.
    const int64_t block_size       = type == GGML_TYPE_F16 ? 1 : ggml_blck_size(type);
    const size_t  block_size_bytes = ggml_type_size(type);

    GGML_ASSERT(nelements % block_size == 0);
    const int64_t nblocks           = nelements / block_size;
    const int64_t blocks_per_thread = nblocks / nthread;
    // The remainder goes to the last thread. Ten blocks on four threads give 2, 2, 2 and 4; with
    // fewer blocks than threads the last thread does all the work and the others get zero
    // elements.
    const int64_t spare_blocks      = nblocks - blocks_per_thread * nthread;

    std::vector<std::thread> workers;
    workers.reserve(nthread);
    int64_t in_buff_offs = 0;
    int64_t out_buff_offs = 0;
    for (int tnum = 0; tnum < nthread; ++tnum) {
        const int64_t thr_blocks = blocks_per_thread + (tnum == nthread - 1 ? spare_blocks : 0);
        const int64_t thr_elems  = thr_blocks * block_size;
        const uint8_t* in = (const uint8_t*)data + in_buff_offs;
        float* dst = out + out_buff_offs;
        // The pointers and the count are captured by value because they change with each pass of
        // the loop. convert is captured by reference and stays valid, since the threads are joined
        // before the function returns.
        workers.emplace_back([&convert, in, dst, thr_elems] { convert(in, dst, thr_elems); });
        // The input offset counts bytes and the output offset counts floats: 100 F16 elements move
        // them by 200 and by 100.
        in_buff_offs  += thr_blocks * (int64_t)block_size_bytes;
        out_buff_offs += thr_elems;
    }
    for (std::thread& w : workers) w.join();
}

size_t llama_quantize_chunks(llama_quantize_chunk_fn chunk, int type, const float* src, void* dst,
                             int64_t nelements, int nthread, int64_t* hist) {
    // A multiple of both 32 and 256, so each chunk starts on a block boundary of either kind of
    // format.
    const int64_t chunk_size = 16384;
    // The caller may pass an uninitialised array; the 16 bins are cleared before anything is added
    // to them.
    std::fill(hist, hist + 16, 0);

    const int64_t nchunk      = (nelements + chunk_size - 1) / chunk_size;
    // No more threads than chunks: 40000 elements make 3 chunks, so a request for 8 threads uses
    // 3. The inner maximum keeps the count at 1 when there are no elements.
    const int64_t nthread_use = nthread > 1 ? std::max<int64_t>(1, std::min<int64_t>(nthread, nchunk)) : 1;
    if (nthread_use < 2) return chunk(type, src, dst, 0, (int)nelements, hist);

    std::mutex mutex;
    int64_t counter  = 0;
    size_t  new_size = 0;
    auto worker = [&]() {
        // Each worker gathers its own histogram and size, so the shared totals are touched once,
        // at its end.
        int64_t local_hist[16] = {};
        size_t  local_size     = 0;
        for (;;) {
            // The mutex guards counter, hist and new_size. On the way out the lock is still held,
            // which is what protects the merge of the local results.
            std::unique_lock<std::mutex> lock(mutex);
            const int64_t first = counter;
            counter += chunk_size;
            if (first >= nelements) {
                if (local_size > 0) {
                    for (int j = 0; j < 16; ++j) hist[j] += local_hist[j];
                    new_size += local_size;
                }
                break;
            }
            // Released before the conversion; otherwise the workers would quantize one after the
            // other.
            lock.unlock();
            // The last chunk may be short: of 40000 elements it covers 32768 to 39999, which is
            // 7232.
            const int64_t last = std::min(nelements, first + chunk_size);
            // src and dst are the start of the whole arrays in each call; the chunk function finds
            // its place from the start index.
            local_size += chunk(type, src, dst, (int)first, (int)(last - first), local_hist);
        }
    };

    std::vector<std::thread> workers;
    workers.reserve((size_t)nthread_use - 1);
    for (int64_t it = 0; it < nthread_use - 1; ++it) workers.emplace_back(worker);
    // The calling thread works too, which is why one thread fewer is started.
    worker();
    // The workers refer to locals of this function, so they must end before it returns. After the
    // joins new_size can be read without the lock.
    for (std::thread& w : workers) w.join();
    return new_size;
}

size_t llama_quantize_chunk_current(int type, const float* src, void* dst, int start, int n, int64_t* hist) {
    // Adapts the library call to the function type llama_quantize_chunks takes, where the tensor
    // type travels as a plain int.
    return ggml_quantize_chunk((ggml_type)type, src, dst, start, n, hist);
}

bool llama_same_file(const char* a, const char* b) {
    struct stat sa, sb;
    // A path that cannot be examined counts as different, which is the normal case of an output
    // file that does not exist yet.
    if (stat(a, &sa) != 0 || stat(b, &sb) != 0) return false;
    // Device and inode together identify a file, so links and other spellings, such as "a.gguf"
    // and "./a.gguf", are recognised.
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

void llama_quantize_refuse_same_output(const std::string& fname_inp, const std::string& fname_out) {
    // Equal names are caught first, so they are refused even when stat fails for them.
    if (fname_inp == fname_out || llama_same_file(fname_inp.c_str(), fname_out.c_str())) {
        throw std::runtime_error(
            format("output file '%s' is the input file; choose another path", fname_out.c_str()));
    }
}

namespace {

using float_buffer = std::vector<no_init<float>>;
using byte_buffer  = std::vector<no_init<uint8_t>>;

void write_zeros(const llama_file& file, size_t n) {
    static const uint8_t zeros[4096] = {};
    while (n > 0) {
        // Large gaps go out in pieces of the static block: 10000 bytes are written as 4096, 4096
        // and 1808. A count of zero writes nothing.
        const size_t step = std::min(n, sizeof(zeros));
        file.write_raw(zeros, step);
        n -= step;
    }
}

// Owns the output metadata, so that it is freed on each exit, including the exceptions thrown
// during the run. Copying is disabled because two owners would free the same context twice.
struct gguf_ptr {
    gguf_context* ctx;
    explicit gguf_ptr(gguf_context* ctx) : ctx(ctx) {}
    ~gguf_ptr() { if (ctx) gguf_free(ctx); }
    gguf_ptr(const gguf_ptr&) = delete;
    gguf_ptr& operator=(const gguf_ptr&) = delete;
};

} // namespace

// ---------------------------------------------------------------------------
// The run

void llama_model_quantize_internal(const std::string& fname_inp, const std::string& fname_out,
                                   const llama_model_quantize_params* params) {
    const char* const fn = "llama_model_quantize_internal";

    // A C caller may pass any int: read it as one before it is an enum.
    int32_t ftype_code;
    static_assert(sizeof(params->ftype) == sizeof(ftype_code), "llama_ftype is an int");
    memcpy(&ftype_code, &params->ftype, sizeof(ftype_code));
    ggml_type quantized_type;
    // The range is tested on the integer, before the cast, so that no value outside the enum is
    // ever cast to it.
    if (ftype_code < 0 || ftype_code > LLAMA_FTYPE_MOSTLY_Q6_K ||
        !ftype_base_type((llama_ftype)ftype_code, &quantized_type)) {
        throw std::runtime_error(format("invalid output file type %d\n", ftype_code));
    }
    llama_ftype ftype = (llama_ftype)ftype_code;

    int nthread = params->nthread;
    // hardware_concurrency may return 0 when the number is not known; one thread is used then.
    if (nthread <= 0) nthread = (int)std::max(1u, std::thread::hardware_concurrency());

    // the input is mapped below: truncating the output would take it along
    llama_quantize_refuse_same_output(fname_inp, fname_out);

    llama_model_loader ml(fname_inp, /*use_mmap*/ true);
    if (ml.use_mmap) ml.mapping.reset(new llama_mmap(&ml.file, 0, ggml_is_numa()));

    llama_model model;
    // The architecture has to be known first, because the names of the hyper-parameter keys start
    // with it.
    llm_load_arch(ml, model);
    llm_load_hparams(ml, model);

    quantize_state qs(model);

    // the guessed mark belongs to a file that does not store its type
    if (params->only_copy) ftype = (llama_ftype)(ml.ftype & ~LLAMA_FTYPE_GUESSED);

    gguf_ptr ctx_out(gguf_init_empty());
    if (ctx_out.ctx == nullptr) throw std::runtime_error("out of memory for the output metadata");
    // The input's metadata is copied first, so that the two values set next replace the copied
    // ones.
    gguf_set_kv(ctx_out.ctx, ml.ctx_gguf);
    gguf_set_val_u32(ctx_out.ctx, "general.quantization_version", 2);
    gguf_set_val_u32(ctx_out.ctx, "general.file_type", (uint32_t)ftype);

    // A counting pass ahead of the conversion: the mixture rules compare a layer's position with
    // the total, which has to be known before the first tensor is handled. Fused attn_qkv matrices
    // count as attention tensors too.
    for (int i = 0; i < ml.n_tensors; ++i) {
        const std::string name = ml.get_tensor_name(i);
        if (name_has(name, "attn_v.weight") || name_has(name, "attn_qkv.weight")) {
            ++qs.n_attention_wv;
        } else if (name_has(name, "ffn_down.weight")) {
            ++qs.n_feed_forward_w2;
        }
    }
    // A mismatch is only logged. The run goes on, with the layer rules based on the counted
    // tensors and not on n_layer.
    if (qs.n_attention_wv != qs.n_feed_forward_w2 ||
        (uint32_t)qs.n_attention_wv != model.hparams.n_layer) {
        llama_log_warn("%s ============ Strange model: n_attention_wv = %d, n_feed_forward_w2 = %d, "
                       "hparams.n_layer = %d\n",
                       fn, qs.n_attention_wv, qs.n_feed_forward_w2, (int)model.hparams.n_layer);
    }

    // the data is set per tensor below, before the metadata is written
    for (int i = 0; i < ml.n_tensors; ++i) gguf_add_tensor(ctx_out.ctx, ml.get_tensor_meta(i));

    // padding follows the alignment the output takes from the input's metadata
    const size_t alignment = gguf_get_alignment(ctx_out.ctx);

    // Opening for writing empties an existing file, so the check against the input path has to
    // come before this.
    llama_file fout(fname_out.c_str(), "wb");
    const size_t meta_size = gguf_get_meta_size(ctx_out.ctx);
    llama_log_info("%s: meta size = %zu bytes\n", fn, meta_size);
    // Tensor types and offsets are known only after the last conversion. Zeros hold the place of
    // the metadata until it is written over them at the end.
    write_zeros(fout, meta_size);

    // The buffers live outside the loop and only grow, so their memory is reused from tensor to
    // tensor.
    byte_buffer  read_data;
    byte_buffer  work;
    float_buffer f32_conv_buf;

    size_t total_size_org = 0;
    size_t total_size_new = 0;
    std::vector<int64_t> hist_all(16, 0);

    for (int i = 0; i < ml.n_tensors; ++i) {
        ggml_tensor* tensor = ml.get_tensor_meta(i);
        const std::string name = ggml_get_name(tensor);
        const size_t nbytes = ggml_nbytes(tensor);

        // the loader checked that the data lies inside the file
        const size_t offs = ml.file_offset(name.c_str());
        const void* data;
        if (ml.use_mmap) {
            data = (const uint8_t*)ml.mapping->addr + offs;
        } else {
            if (read_data.size() < nbytes) read_data.resize(nbytes);
            ml.file.set_position(offs, SEEK_SET);
            ml.file.read_raw(&read_data[0].value, nbytes);
            data = &read_data[0].value;
        }

        std::string shape = format("%5ld", (long)tensor->ne[0]);
        for (int d = 1; d < GGML_MAX_DIMS; ++d) shape += format(", %5ld", (long)tensor->ne[d]);
        llama_log_info("[%4d/%4d] %36s - [%s], type = %6s, ", i + 1, ml.n_tensors, name.c_str(),
                       shape.c_str(), ggml_type_name(tensor->type));

        const size_t suffix_len = strlen("weight");
        // Only two-dimensional tensors whose name ends in "weight" are converted; biases and
        // one-dimensional norms are copied as they are.
        bool quantize = name.size() >= suffix_len &&
                        name.compare(name.size() - suffix_len, suffix_len, "weight") == 0;
        quantize &= tensor->n_dims == 2;
        quantize &= params->quantize_output_tensor || name != "output.weight";
        quantize &= !params->only_copy;

        ggml_type new_type = tensor->type;
        if (quantize) {
            new_type = quantized_type;
            if (!params->pure) new_type = get_k_quant_type(qs, new_type, tensor, ftype);
            // A tensor that already has the chosen type is copied, not decoded and encoded again.
            // Its position was still counted by the call above.
            quantize = tensor->type != new_type;
        }
        // Rows must be whole blocks of the target (the k-quant fallbacks
        // still need 32 values): other tensors keep their type.
        if (quantize && tensor->ne[0] % ggml_blck_size(new_type) != 0) {
            llama_log_warn("\n%s: tensor cols %" PRId64 " x %" PRId64 " are not divisible by %d, "
                           "required for %s - keeping %s\n",
                           fn, tensor->ne[0], tensor->ne[1], ggml_blck_size(new_type),
                           ggml_type_name(new_type), ggml_type_name(tensor->type));
            quantize = false;
        }

        const void* new_data;
        size_t new_size;
        if (!quantize) {
            // Undoes a type chosen above but not used, so that the type recorded in the metadata
            // matches the copied bytes.
            new_type = tensor->type;
            new_data = data;
            new_size = nbytes;
            llama_log_info("size = %8.3f MB\n", nbytes / MB);
        } else {
            const int64_t nelements = ggml_nelements(tensor);
            // the block functions count elements in an int
            if (nelements > INT_MAX) {
                throw std::runtime_error(format("%s: tensor '%s' has %" PRId64
                                                " elements (at most %d can be quantized)",
                                                fn, name.c_str(), nelements, INT_MAX));
            }
            const float* f32_data;
            // F32 data is read in place, from the mapping or the read buffer, without a copy.
            if (tensor->type == GGML_TYPE_F32) {
                f32_data = (const float*)data;
            } else {
                if (f32_conv_buf.size() < (size_t)nelements) f32_conv_buf.resize((size_t)nelements);
                llama_convert_to_f32(tensor->type, data, &f32_conv_buf[0].value, nelements, nthread,
                                     params->allow_requantize);
                f32_data = &f32_conv_buf[0].value;
            }

            llama_log_info("quantizing to %s .. ", ggml_type_name(new_type));
            fflush(stdout);

            int64_t hist_cur[16];
            // Four bytes per element is the size of F32, the largest type a file type can select,
            // so the result fits whichever target was chosen.
            if (work.size() < (size_t)nelements * 4) work.resize((size_t)nelements * 4);
            new_size = llama_quantize_chunks(llama_quantize_chunk_current, new_type, f32_data, &work[0].value,
                                             nelements, nthread, hist_cur);
            new_data = &work[0].value;

            llama_log_info("size = %8.2f MB -> %8.2f MB | hist: ", nbytes / MB, new_size / MB);
            int64_t tot_count = 0;
            for (int j = 0; j < 16; ++j) {
                hist_all[j] += hist_cur[j];
                tot_count += hist_cur[j];
            }
            // The bins stay at zero for a target whose conversion keeps no histogram; the row is
            // left out then.
            if (tot_count > 0) {
                for (int j = 0; j < 16; ++j) {
                    llama_log_info("%5.3f ", hist_cur[j] / (float)nelements);
                }
            }
            llama_log_info("\n");
        }
        total_size_org += nbytes;
        total_size_new += new_size;

        // The type goes first and then the data with its size, so that the tensor information
        // describes what is written to the file just below.
        gguf_set_tensor_type(ctx_out.ctx, name.c_str(), new_type);
        gguf_set_tensor_data(ctx_out.ctx, name.c_str(), new_data, new_size);

        fout.write_raw(new_data, new_size);
        // Pads to the next multiple of the alignment: with an alignment of 32, 100 bytes get 28
        // more. The outer modulo turns a full 32 into 0 when the size already fits.
        write_zeros(fout, (alignment - new_size % alignment) % alignment);
    }

    // the tensor infos keep their size, so the metadata fills the placeholder
    {
        std::vector<uint8_t> meta(gguf_get_meta_size(ctx_out.ctx));
        // A different length would overwrite the start of the tensor data or leave a gap before
        // it.
        GGML_ASSERT(meta.size() == meta_size);
        gguf_get_meta_data(ctx_out.ctx, meta.data());
        // Back to the start of the file, over the zeros written before the first tensor.
        fout.set_position(0, SEEK_SET);
        fout.write_raw(meta.data(), meta.size());
    }
    fout.flush();

    llama_log_info("%s: model size  = %8.2f MB\n", fn, total_size_org / MB);
    llama_log_info("%s: quant size  = %8.2f MB\n", fn, total_size_new / MB);

    int64_t sum_all = 0;
    for (int64_t h : hist_all) sum_all += h;
    // The sum is zero when no tensor filled a histogram, for example in a plain copy; the test
    // also prevents a division by zero.
    if (sum_all > 0) {
        llama_log_info("%s: hist: ", fn);
        for (int64_t h : hist_all) llama_log_info("%5.3f ", h / (float)sum_all);
        llama_log_info("\n");
    }

    if (qs.n_fallback > 0) {
        llama_log_warn("%s: WARNING: %d of %d tensor(s) incompatible with k-quants and required "
                       "fallback quantization\n",
                       fn, qs.n_fallback, qs.n_k_quantized + qs.n_fallback);
    }
}

uint32_t llama_model_quantize(const char* fname_inp, const char* fname_out,
                              const llama_model_quantize_params* params) {
    // Callers of this C-style function get a status and no exception: 0 on success, 1 after the
    // reason has been logged.
    try {
        llama_model_quantize_internal(fname_inp, fname_out, params);
        return 0;
    } catch (const std::exception& err) {
        llama_log(LLAMA_LOG_LEVEL_ERROR, "%s: failed to quantize: %s\n", "llama_model_quantize",
                  err.what());
    } catch (...) {
        llama_log(LLAMA_LOG_LEVEL_ERROR, "%s: failed to quantize: %s\n", "llama_model_quantize",
                  "unknown exception");
    }
    return 1;
}
