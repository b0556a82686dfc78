// The v2 model quantizer: reads a legacy LLaMA model of F32 or F16 weights
// (multi-part ones joined) and writes a "ggjt" v3 file whose weight
// matrices are tensor-library-v2 blocks in the new nibble order. No
// per-tensor rules and no requantization.
#include "llama_v2-impl.h"

#include "legacy-quantize.h"
#include "llama/quantize.h" // the chunked quantization shared with the other quantizers

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace {

constexpr double MB = 1024.0 * 1024.0;

// The block format of a target; false for a value that is no target.
bool ftype_format(int32_t ftype, ggml_v2_type* type) {
    switch (ftype) {
        case LLAMA_V2_FTYPE_MOSTLY_Q4_0: *type = GGML_V2_TYPE_Q4_0; return true;
        case LLAMA_V2_FTYPE_MOSTLY_Q4_1: *type = GGML_V2_TYPE_Q4_1; return true;
        case LLAMA_V2_FTYPE_MOSTLY_Q4_2: *type = GGML_V2_TYPE_Q4_2; return true;
        case LLAMA_V2_FTYPE_MOSTLY_Q4_3: *type = GGML_V2_TYPE_Q4_3; return true;
        case LLAMA_V2_FTYPE_MOSTLY_Q8_0: *type = GGML_V2_TYPE_Q8_0; return true;
        case LLAMA_V2_FTYPE_MOSTLY_Q5_0: *type = GGML_V2_TYPE_Q5_0; return true;
        case LLAMA_V2_FTYPE_MOSTLY_Q5_1: *type = GGML_V2_TYPE_Q5_1; return true;
        default:                         return false;
    }
}

// The quantizer run. Format errors are thrown as strings, file errors as
// std::runtime_error.
void llama_v2_model_quantize_internal(const std::string& fname_inp, const std::string& fname_out,
                                      int32_t ftype, int nthread) {
    const char* const fn = "llama_v2_model_quantize_internal";

    ggml_v2_type quantized_type;
    if (!ftype_format(ftype, &quantized_type)) {
        throw llama_v3_format("invalid output file type %d\n", ftype);
    }
    // The v2 chunk quantizer has no new-order Q4_2 or Q4_3 blocks: refused
    // before anything is written, not as records whose size belies their type.
    if (quantized_type == GGML_V2_TYPE_Q4_2 || quantized_type == GGML_V2_TYPE_Q4_3) {
        throw llama_v3_format("cannot quantize to %s: tensor library v2 writes no such blocks\n",
                              llama_v2_ftype_name((enum llama_v2_ftype)ftype));
    }
    if (nthread <= 0) nthread = (int)std::max(1u, std::thread::hardware_concurrency());

    llama_quantize_refuse_same_output(fname_inp, fname_out);

    // tensor library v2's one-time tables: F16 sources go through the
    // half-precision one, which reads zeros before the process's first context
    ggml_v2_init_params params = {0, nullptr, false};
    ggml_v2_free(ggml_v2_init(params));

    llama_v2_model_loader ml(fname_inp, /*use_mmap*/ false, /*vocab_only*/ false);
    const llama_v2_file_loader& first = *ml.file_loaders.at(0);

    llama_v3_ggjt_writer out(fname_out.c_str());
    fprintf(stderr, "rozud.evo: saving model to %s\n", fname_out.c_str());

    const llama_v2_hparams& hp = first.hparams;
    const uint32_t header[6] = {hp.n_vocab, hp.n_embd, hp.n_mult, hp.n_head, hp.n_layer, hp.n_rot};
    out.write_header(header, (uint32_t)ftype);

    if (first.file_version == LLAMA_V2_FILE_VERSION_GGML) {
        fprintf(stderr, "rozud.evo: WARNING: input is an old file that doesn't have scores; will add dummy scores\n");
    }
    for (uint32_t i = 0; i < hp.n_vocab; ++i) {
        const llama_v2_vocab::token_score& entry = first.vocab.id_to_token.at(i);
        out.write_token(entry.text, entry.score);
    }

    size_t total_size_org = 0;
    size_t total_size_new = 0;
    int64_t hist_all[16] = {};

    std::vector<uint8_t> work;
    std::vector<float>   f32_conv_buf;

    const size_t n_tensors = ml.tensors_map.tensors.size();
    for (size_t idx = 0; idx < n_tensors; ++idx) {
        llama_v2_load_tensor& lt = ml.tensors_map.tensors[idx];

        // the loader reads the shards whole: they must lie inside their
        // files before room is made for them
        for (const llama_v2_load_tensor_shard& shard : lt.shards) {
            const size_t file_size = ml.file_loaders.at(shard.file_idx)->file.size;
            if (shard.file_off > file_size || shard.size > file_size - shard.file_off) {
                throw llama_v3_format("tensor '%s': its %zu bytes of data at offset %zu run past the end "
                                      "of the file (%zu bytes)", lt.name.c_str(), shard.size,
                                      shard.file_off, file_size);
            }
        }
        const bool quantize = llama_v3_is_weight_matrix(lt.name, lt.ne);
        // refused before the data are read
        const uint64_t nelements = quantize ? llama_v3_quantize_count(lt.name, lt.ne) : 0;

        std::vector<uint8_t> read_data(lt.size);
        lt.data = read_data.data();
        ml.load_data_for(lt);

        printf("[%4zu/%4zu] %36s - %16s, type = %6s, ", idx + 1, n_tensors, lt.name.c_str(),
               llama_v3_format_tensor_shape(lt.ne).c_str(), ggml_v2_type_name(lt.type));

        ggml_v2_type new_type;
        const void*  new_data;
        size_t       new_size;
        if (!quantize) {
            new_type = lt.type;
            new_data = lt.data;
            new_size = lt.size;
            printf("size = %8.3f MB\n", lt.size / MB);
        } else {
            new_type = quantized_type;

            llama_v3_check_whole_blocks(lt.name, lt.ne[0], ggml_v2_blck_size(new_type),
                                        ggml_v2_type_name(new_type));

            const float* f32_data;
            if (lt.type == GGML_V2_TYPE_F32) {
                f32_data = (const float*)lt.data;
            } else if (lt.type == GGML_V2_TYPE_F16) {
                f32_conv_buf.resize(nelements);
                const ggml_v2_fp16_t* f16_data = (const ggml_v2_fp16_t*)lt.data;
                for (size_t i = 0; i < nelements; ++i) f32_conv_buf[i] = ggml_v2_fp16_to_fp32(f16_data[i]);
                f32_data = f32_conv_buf.data();
            } else {
                throw llama_v3_format("type %s unsupported for integer quantization", ggml_v2_type_name(lt.type));
            }

            printf("quantizing .. ");
            fflush(stdout);

            if (work.size() < nelements * 4) work.resize(nelements * 4);
            int64_t hist_cur[16];
            new_size = llama_quantize_chunks(ggml_v2_quantize_chunk, new_type, f32_data, work.data(),
                                             (int64_t)nelements, nthread, hist_cur);
            new_data = work.data();

            printf("size = %8.2f MB -> %8.2f MB | hist: ", lt.size / MB, new_size / MB);
            for (int j = 0; j < 16; ++j) {
                hist_all[j] += hist_cur[j];
                printf("%5.3f ", hist_cur[j] / (float)nelements);
            }
            printf("\n");
        }
        total_size_org += lt.size;
        total_size_new += new_size;

        LLAMA_V2_ASSERT(new_size == llama_v2_calc_tensor_size(lt.ne, new_type));
        out.write_tensor(lt.name, lt.ne, (uint32_t)new_type, new_data, new_size);
        lt.data = nullptr;
    }
    out.finish();

    printf("%s: model size  = %8.2f MB\n", fn, total_size_org / MB);
    printf("%s: quant size  = %8.2f MB\n", fn, total_size_new / MB);

    int64_t sum_all = 0;
    for (int64_t h : hist_all) sum_all += h;
    printf("%s: hist: ", fn);
    for (int64_t h : hist_all) printf("%5.3f ", h / (float)sum_all);
    printf("\n");
}

} // namespace

extern "C" int llama_v2_model_quantize(const char* fname_inp, const char* fname_out, enum llama_v2_ftype ftype,
                                       int nthread) {
    // A C caller may pass any int: read it as one before it is an enum.
    int32_t ftype_code;
    static_assert(sizeof(ftype) == sizeof(ftype_code), "llama_v2_ftype is an int");
    memcpy(&ftype_code, &ftype, sizeof(ftype_code));
    const char* const fn = "llama_v2_model_quantize";
    try {
        llama_v2_model_quantize_internal(fname_inp, fname_out, ftype_code, nthread);
        return 0;
    } catch (const std::string& err) {
        fprintf(stderr, "%s: failed to quantize: %s\n", fn, err.c_str());
    } catch (const std::exception& err) {
        // file errors too: no exception leaves the exported function
        fprintf(stderr, "%s: failed to quantize: %s\n", fn, err.what());
    } catch (...) {
        fprintf(stderr, "%s: failed to quantize: %s\n", fn, "unknown exception");
    }
    return 1;
}
