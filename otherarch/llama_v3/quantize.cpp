// The v3 model quantizer: reads a legacy LLaMA file through the v3 loader
// and writes a "ggjt" v3 file whose weight matrices are in the target's
// block format, with the k-quant mixes giving some matrices more bits by
// name and layer, and fallbacks where 256-element blocks do not fit.
#include "llama_v3-impl.h"

#include "legacy-quantize.h"
#include "llama/quantize.h" // the conversion and chunked quantization shared with the current runtime

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace {

constexpr double MB = 1024.0 * 1024.0;

// Elements per block of every k-quant type.
constexpr uint32_t QK_K = 256;

// The default block format of a target file type; false for a value that
// is no target.
bool ftype_default_type(int32_t ftype, ggml_type* type) {
    switch (ftype) {
        case LLAMA_V3_FTYPE_ALL_F32:       *type = GGML_TYPE_F32;  return true;
        case LLAMA_V3_FTYPE_MOSTLY_F16:    *type = GGML_TYPE_F16;  return true;
        case LLAMA_V3_FTYPE_MOSTLY_Q4_0:   *type = GGML_TYPE_Q4_0; return true;
        case LLAMA_V3_FTYPE_MOSTLY_Q4_1:   *type = GGML_TYPE_Q4_1; return true;
        case LLAMA_V3_FTYPE_MOSTLY_Q8_0:   *type = GGML_TYPE_Q8_0; return true;
        case LLAMA_V3_FTYPE_MOSTLY_Q5_0:   *type = GGML_TYPE_Q5_0; return true;
        case LLAMA_V3_FTYPE_MOSTLY_Q5_1:   *type = GGML_TYPE_Q5_1; return true;
        case LLAMA_V3_FTYPE_MOSTLY_Q2_K:   *type = GGML_TYPE_Q2_K; return true;
        case LLAMA_V3_FTYPE_MOSTLY_Q3_K_S:
        case LLAMA_V3_FTYPE_MOSTLY_Q3_K_M:
        case LLAMA_V3_FTYPE_MOSTLY_Q3_K_L: *type = GGML_TYPE_Q3_K; return true;
        case LLAMA_V3_FTYPE_MOSTLY_Q4_K_S:
        case LLAMA_V3_FTYPE_MOSTLY_Q4_K_M: *type = GGML_TYPE_Q4_K; return true;
        case LLAMA_V3_FTYPE_MOSTLY_Q5_K_S:
        case LLAMA_V3_FTYPE_MOSTLY_Q5_K_M: *type = GGML_TYPE_Q5_K; return true;
        case LLAMA_V3_FTYPE_MOSTLY_Q6_K:   *type = GGML_TYPE_Q6_K; return true;
        default:                           return false;
    }
}

bool is_k_quant(ggml_type type) { return type >= GGML_TYPE_Q2_K && type <= GGML_TYPE_Q6_K; }

bool name_has(const std::string& name, const char* part) { return name.find(part) != std::string::npos; }

// The value and feed-forward output matrices are counted in file order;
// their positions stand for layer indices in the mixes.
struct k_quant_counts {
    int n_wv = 0;
    int n_w2 = 0;
    int i_wv = 0;
    int i_w2 = 0;
};

// The type of the i-th of n value (or feed-forward output) matrices; i
// advances.
ggml_type mix_by_layer(int32_t ftype, int& i, int n, ggml_type type) {
    const int at = i++;
    switch (ftype) {
        case LLAMA_V3_FTYPE_MOSTLY_Q2_K:
        case LLAMA_V3_FTYPE_MOSTLY_Q3_K_M: return GGML_TYPE_Q4_K;
        case LLAMA_V3_FTYPE_MOSTLY_Q3_K_L: return GGML_TYPE_Q5_K;
        case LLAMA_V3_FTYPE_MOSTLY_Q4_K_M:
        case LLAMA_V3_FTYPE_MOSTLY_Q5_K_M:
            return llama_quantize_use_more_bits(at, n) ? GGML_TYPE_Q6_K : type;
        default: return type;
    }
}

// The output type of a matrix that is quantized, from the target's
// default; throws for a matrix the k-quants cannot take and nothing stands
// in for.
ggml_type choose_type(const llama_v3_load_tensor& lt, int32_t ftype, ggml_type type,
                      k_quant_counts& counts) {
    const std::string& name = lt.name;
    const uint32_t nx = lt.ne.at(0);
    const uint32_t ny = lt.ne.at(1);
    if (name == "output.weight") {
        if (nx % QK_K == 0 && ny % QK_K == 0) type = GGML_TYPE_Q6_K;
    } else if (name_has(name, "attention.wv.weight")) {
        type = mix_by_layer(ftype, counts.i_wv, counts.n_wv, type);
    } else if (name_has(name, "feed_forward.w2.weight")) {
        type = mix_by_layer(ftype, counts.i_w2, counts.n_w2, type);
    } else if (name_has(name, "attention.wo.weight")) {
        if (ftype == LLAMA_V3_FTYPE_MOSTLY_Q2_K || ftype == LLAMA_V3_FTYPE_MOSTLY_Q3_K_M) {
            type = GGML_TYPE_Q4_K;
        } else if (ftype == LLAMA_V3_FTYPE_MOSTLY_Q3_K_L) {
            type = GGML_TYPE_Q5_K;
        }
    }
    if (is_k_quant(type) && (nx % QK_K != 0 || ny % QK_K != 0)) {
        llama_v3_log_info("\n\nTensor sizes %d x %d are not divisible by %d, required for k-quants.\n",
                          (int)nx, (int)ny, (int)QK_K);
        if (name == "output.weight") {
            type = GGML_TYPE_F16;
            llama_v3_log_warn("F16 will be used for this tensor instead.\n");
        } else if (name == "tok_embeddings.weight") {
            type = GGML_TYPE_Q4_0;
            llama_v3_log_warn("Q4_0 will be used for this tensor instead.\n");
        } else {
            throw std::runtime_error("Unsupported tensor size encountered\n");
        }
    }
    return type;
}

// The F32 values of a loaded tensor of F16 or quantized data.
void llama_v3_convert_tensor_internal(const llama_v3_load_tensor& tensor, const void* data,
                                      std::vector<float>& output, size_t nelements, int nthread,
                                      bool allow_requantize) {
    // the threads split whole blocks: the loader checked that rows are whole
    // blocks of the source type
    output.resize(nelements);
    llama_convert_to_f32(tensor.type, data, output.data(), (int64_t)nelements, nthread, allow_requantize);
}

// The quantizer run; every failure is an exception.
void llama_v3_model_quantize_internal(const std::string& fname_inp, const std::string& fname_out,
                                      const llama_v3_model_quantize_params* params) {
    const char* const fn = "llama_v3_model_quantize_internal";

    // A C caller may pass any int: read it as one before it is an enum.
    int32_t ftype;
    static_assert(sizeof(params->ftype) == sizeof(ftype), "llama_v3_ftype is an int");
    memcpy(&ftype, &params->ftype, sizeof(ftype));
    ggml_type default_type;
    if (!ftype_default_type(ftype, &default_type)) {
        throw std::runtime_error(llama_v3_format("invalid output file type %d\n", ftype));
    }
    int nthread = params->nthread;
    if (nthread <= 0) nthread = (int)std::max(1u, std::thread::hardware_concurrency());

    llama_quantize_refuse_same_output(fname_inp, fname_out);

    // the tensor library's one-time tables: F16 sources and the scales the
    // block quantizers read back go through the half-precision one, which
    // reads zeros before the process's first context
    llama_v3_backend_init(false);

    llama_v3_model_loader ml(fname_inp, /*use_mmap*/ false);
    const llama_v3_file_loader& input = *ml.file_loader;

    llama_v3_ggjt_writer out(fname_out.c_str());
    llama_v3_log_info("rozud.evo: saving model to %s\n", fname_out.c_str());

    const llama_v3_hparams& hp = input.hparams;
    const uint32_t header[6] = {hp.n_vocab, hp.n_embd, hp.n_mult, hp.n_head, hp.n_layer, hp.n_rot};
    out.write_header(header, (uint32_t)ftype);

    if (input.file_version == LLAMA_V3_FILE_VERSION_GGML) {
        llama_v3_log_warn("rozud.evo: WARNING: input is an old file that doesn't have scores; will add dummy scores\n");
    }
    for (uint32_t i = 0; i < hp.n_vocab; ++i) {
        const llama_v3_vocab::token_score& entry = input.vocab.id_to_token.at(i);
        out.write_token(entry.text, entry.score);
    }

    k_quant_counts counts;
    for (const llama_v3_load_tensor& lt : ml.tensors_map.tensors) {
        if (name_has(lt.name, "attention.wv.weight")) {
            ++counts.n_wv;
        } else if (name_has(lt.name, "feed_forward.w2.weight")) {
            ++counts.n_w2;
        }
    }

    size_t total_size_org = 0;
    size_t total_size_new = 0;
    int64_t hist_all[16] = {};

    std::vector<uint8_t> work;
    std::vector<float>   f32_conv_buf;

    const size_t n_tensors = ml.tensors_map.tensors.size();
    for (size_t idx = 0; idx < n_tensors; ++idx) {
        const llama_v3_load_tensor& lt = ml.tensors_map.tensors[idx];

        const bool quantize = llama_v3_is_weight_matrix(lt.name, lt.ne) &&
                              (params->quantize_output_tensor || lt.name != "output.weight") &&
                              lt.type != default_type;
        // refused before the data are read
        const uint64_t nelements = quantize ? llama_v3_quantize_count(lt.name, lt.ne) : 0;

        // the loader checked that the bytes lie inside the file
        std::vector<uint8_t> read_data(lt.size);
        input.file.seek(lt.file_off, SEEK_SET);
        input.file.read_raw(read_data.data(), lt.size);

        llama_v3_log_info("[%4zu/%4zu] %36s - %16s, type = %6s, ", idx + 1, n_tensors, lt.name.c_str(),
                          llama_v3_format_tensor_shape(lt.ne).c_str(), ggml_type_name(lt.type));

        ggml_type   new_type;
        const void* new_data;
        size_t      new_size;
        if (!quantize) {
            new_type = lt.type;
            new_data = read_data.data();
            new_size = lt.size;
            llama_v3_log_info("size = %8.3f MB\n", lt.size / MB);
        } else {
            new_type = choose_type(lt, ftype, default_type, counts);

            llama_v3_check_whole_blocks(lt.name, lt.ne[0], ggml_blck_size(new_type), ggml_type_name(new_type));

            const float* f32_data;
            if (lt.type == GGML_TYPE_F32) {
                f32_data = (const float*)(const void*)read_data.data();
            } else {
                llama_v3_convert_tensor_internal(lt, read_data.data(), f32_conv_buf, nelements, nthread,
                                                 params->allow_requantize);
                f32_data = f32_conv_buf.data();
            }

            llama_v3_log_info("quantizing to %s .. ", ggml_type_name(new_type));
            fflush(stdout);

            if (work.size() < nelements * 4) work.resize(nelements * 4);
            int64_t hist_cur[16];
            new_size = llama_quantize_chunks(llama_quantize_chunk_current, new_type, f32_data, work.data(),
                                             (int64_t)nelements, nthread, hist_cur);
            new_data = work.data();

            llama_v3_log_info("size = %8.2f MB -> %8.2f MB | hist: ", lt.size / MB, new_size / MB);
            int64_t tot_count = 0;
            for (int j = 0; j < 16; ++j) {
                hist_all[j] += hist_cur[j];
                tot_count += hist_cur[j];
            }
            if (tot_count > 0) {
                for (int j = 0; j < 16; ++j) llama_v3_log_info("%5.3f ", hist_cur[j] / (float)nelements);
            }
            llama_v3_log_info("\n");
        }
        total_size_org += lt.size;
        total_size_new += new_size;

        LLAMA_V3_ASSERT(new_size == llama_v3_calc_tensor_size(lt.ne, new_type));
        out.write_tensor(lt.name, lt.ne, (uint32_t)new_type, new_data, new_size);
    }
    out.finish();

    llama_v3_log_info("%s: model size  = %8.2f MB\n", fn, total_size_org / MB);
    llama_v3_log_info("%s: quant size  = %8.2f MB\n", fn, total_size_new / MB);

    int64_t sum_all = 0;
    for (int64_t h : hist_all) sum_all += h;
    if (sum_all > 0) {
        llama_v3_log_info("%s: hist: ", fn);
        for (int64_t h : hist_all) llama_v3_log_info("%5.3f ", h / (float)sum_all);
        llama_v3_log_info("\n");
    }
}

} // namespace

extern "C" llama_v3_model_quantize_params llama_v3_model_quantize_default_params(void) {
    llama_v3_model_quantize_params params;
    params.nthread                = 0;
    params.ftype                  = LLAMA_V3_FTYPE_MOSTLY_Q5_1;
    params.allow_requantize       = false;
    params.quantize_output_tensor = true;
    return params;
}

extern "C" int llama_v3_model_quantize(const char* fname_inp, const char* fname_out,
                                       const llama_v3_model_quantize_params* params) {
    try {
        llama_v3_model_quantize_internal(fname_inp, fname_out, params);
        return 0;
    } catch (const std::exception& err) {
        llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s: failed to quantize: %s\n", "llama_v3_model_quantize",
                     err.what());
    } catch (...) {
        llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s: failed to quantize: %s\n", "llama_v3_model_quantize",
                     "unknown exception");
    }
    return 1;
}
