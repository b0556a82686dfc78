// The model load entry and what it runs after the metadata: the metadata
// summary, placing every tensor's data (mapped or read, locked when asked,
// GPU tensors uploaded) with the progress callback, and the model's release.
#include "graph.h"
#include "ggml-cuda.h"

#include <cmath>
#include <cstdlib>
#include <stdexcept>

// ---------------------------------------------------------------------------
// Tensor data

void llama_model_loader::load_all_data(ggml_context* ctx, llama_progress_callback progress_callback,
                                       void* progress_callback_user_data, llama_mlock* lmlock) {
    const int n = gguf_get_n_tensors(ctx_gguf);

    // every file tensor was created in ctx (the count check)
    auto tensor_at = [&](int i) {
        ggml_tensor* cur = ggml_get_tensor(ctx, gguf_get_tensor_name(ctx_gguf, i));
        GGML_ASSERT(cur);
        return cur;
    };

    size_t size_data     = 0;
    size_t size_prefetch = 0;
    for (int i = 0; i < n; ++i) {
        const ggml_tensor* cur = tensor_at(i);
        size_data += ggml_nbytes(cur);
        if (cur->backend == GGML_BACKEND_CPU) size_prefetch += ggml_nbytes(cur);
    }

    // The loader checked at open that every tensor's data lies inside the
    // file, so the mapping is never touched past its end and reads stop at
    // the last tensor's last byte.
    if (use_mmap) {
        mapping.reset(new llama_mmap(&file, size_prefetch, ggml_is_numa()));
        if (lmlock) lmlock->attach(mapping->addr);
    }

    // below 1.0 until the caller's final call, whatever rounding does
    const float before_one = std::nextafter(1.0f, 0.0f);

    size_t done      = 0;
    size_t size_lock = 0;
    for (int i = 0; i < n; ++i) {
        ggml_tensor* cur = tensor_at(i);
        const size_t nbytes = ggml_nbytes(cur);

        if (progress_callback) {
            float progress = size_data > 0 ? done * (1.0f / size_data) : 0.0f;
            if (progress > before_one) progress = before_one;
            progress_callback(progress, progress_callback_user_data);
        }

        // A GPU tensor read from the file passes through a block of its own;
        // a CPU tensor has its data in the arena unless it is empty.
        void* staging = nullptr;
        if (!use_mmap && cur->data == nullptr && (nbytes > 0 || cur->backend != GGML_BACKEND_CPU)) {
            GGML_ASSERT(cur->backend != GGML_BACKEND_CPU);
            staging = malloc(nbytes > 0 ? nbytes : 1);
            if (staging == nullptr) {
                throw std::runtime_error(format("%s: cannot allocate %zu bytes to stage tensor '%s'",
                                                "load_all_data", nbytes, cur->name));
            }
            cur->data = staging;
        }

        const size_t offs = file_offset(ggml_get_name(cur));
        if (use_mmap) {
            cur->data = (uint8_t*)mapping->addr + offs;
        } else {
            try {
                file.set_position(offs, SEEK_SET);
                file.read_raw(cur->data, nbytes);
            } catch (...) {
                if (staging) {
                    cur->data = nullptr;
                    free(staging);
                }
                throw;
            }
        }

        switch (cur->backend) {
            case GGML_BACKEND_CPU:
                if (use_mmap && lmlock) {
                    size_lock += nbytes;
                    lmlock->lock_up_to(size_lock);
                }
                break;
            case GGML_BACKEND_GPU:
            case GGML_BACKEND_GPU_SPLIT:
                ggml_cuda_transform_tensor(cur->data, cur);
                if (staging) {
                    // the upload keeps no pointer to the staging block
                    if (cur->data == staging) cur->data = nullptr;
                    free(staging);
                }
                break;
            default:
                continue;
        }

        done += nbytes;
    }
}

// ---------------------------------------------------------------------------
// Progress dots

void llama_default_progress_callback(float progress, void* user_data) {
    unsigned* counter = (unsigned*)user_data;
    const unsigned percentage = (unsigned)(100 * progress);
    if (percentage > *counter) {
        *counter = percentage;
        llama_log_info(".");
        if (percentage >= 100) llama_log_info("\n");
    }
}

// ---------------------------------------------------------------------------
// Metadata summary

void llm_load_print_meta(const llama_model_loader& ml, const llama_model& model) {
    const llama_hparams& hp    = model.hparams;
    const llama_vocab&   vocab = model.vocab;
    const char* const    f     = "llm_load_print_meta";

    llama_log_info("%s: format           = %s\n", f, file_version_name(ml.file_version));
    llama_log_info("%s: arch             = %s\n", f, LLM_ARCH_NAMES.at(model.arch));
    llama_log_info("%s: vocab type       = %s\n", f, vocab.type == VOCAB_TYPE_SPM ? "SPM" : "BPE");
    llama_log_info("%s: n_vocab          = %u\n", f, hp.n_vocab);
    llama_log_info("%s: n_merges         = %u\n", f, (unsigned)vocab.merge_ranks.size());
    llama_log_info("%s: n_ctx_train      = %u\n", f, hp.n_ctx_train);
    llama_log_info("%s: n_embd           = %u\n", f, hp.n_embd);
    llama_log_info("%s: n_head           = %u\n", f, hp.n_head);
    llama_log_info("%s: n_head_kv        = %u\n", f, hp.n_head_kv);
    llama_log_info("%s: n_layer          = %u\n", f, hp.n_layer);
    llama_log_info("%s: n_rot            = %u\n", f, hp.n_rot);
    // the hyper-parameter reader keeps n_head_kv at 1 or more
    llama_log_info("%s: n_gqa            = %u\n", f, hp.n_head / hp.n_head_kv);
    llama_log_info("%s: f_norm_eps       = %.1e\n", f, (double)hp.f_norm_eps);
    llama_log_info("%s: f_norm_rms_eps   = %.1e\n", f, (double)hp.f_norm_rms_eps);
    llama_log_info("%s: f_clamp_kqv      = %.1e\n", f, (double)hp.f_clamp_kqv);
    llama_log_info("%s: f_max_alibi_bias = %.1e\n", f, (double)hp.f_max_alibi_bias);
    llama_log_info("%s: n_ff             = %u\n", f, hp.n_ff);
    llama_log_info("%s: rope scaling     = %s\n", f,
                   LLAMA_ROPE_SCALING_TYPES.at((int8_t)hp.rope_scaling_type_train));
    llama_log_info("%s: freq_base_train  = %.1f\n", f, (double)hp.rope_freq_base_train);
    llama_log_info("%s: freq_scale_train = %g\n", f, (double)hp.rope_freq_scale_train);
    llama_log_info("%s: n_yarn_orig_ctx  = %u\n", f, hp.n_yarn_orig_ctx);
    llama_log_info("%s: rope_finetuned   = %s\n", f, hp.rope_finetuned ? "yes" : "unknown");
    llama_log_info("%s: model type       = %s\n", f, llama_model_type_to_name(model.type));
    llama_log_info("%s: model ftype      = %s\n", f, llama_ftype_to_name(model.ftype).c_str());
    llama_log_info("%s: model params     = %.2f B\n", f, ml.n_elements * 1e-9);
    const double bpw = ml.n_bytes * 8.0 / ml.n_elements;
    if (ml.n_bytes < 1024.0 * 1024.0 * 1024.0) {
        llama_log_info("%s: model size       = %.2f MiB (%.2f BPW) \n", f,
                       ml.n_bytes / 1024.0 / 1024.0, bpw);
    } else {
        llama_log_info("%s: model size       = %.2f GiB (%.2f BPW) \n", f,
                       ml.n_bytes / 1024.0 / 1024.0 / 1024.0, bpw);
    }
    llama_log_info("%s: general.name   = %s\n", f, model.name.c_str());

    // an id outside the vocabulary (a default the file's vocabulary is too
    // small for) has no text to show
    const struct {
        const char*     label;
        llama_vocab::id id;
    } specials[] = {
        {"BOS token", vocab.bos_id}, {"EOS token", vocab.eos_id}, {"UNK token", vocab.unk_id},
        {"SEP token", vocab.sep_id}, {"PAD token", vocab.pad_id}, {"LF token ", vocab.nl_id},
    };
    for (const auto& s : specials) {
        if (!vocab.valid_id(s.id)) continue;
        llama_log_info("%s: %s = %d '%s'\n", f, s.label, s.id, vocab.id_to_token[s.id].text.c_str());
    }
}

// ---------------------------------------------------------------------------
// Load entry

bool llama_model_load(const std::string& fname, llama_model& model,
                      const llama_model_params& params) {
    try {
        llama_model_loader ml(fname, params.use_mmap);

        model.hparams.vocab_only = params.vocab_only;

        llm_load_arch(ml, model);
        llm_load_hparams(ml, model);
        // a model whose shape no graph can take fails here, not at its first context
        llama_graph_check_shape(model);
        llm_load_vocab(ml, model);

        llm_load_print_meta(ml, model);

        if (model.hparams.n_vocab != model.vocab.id_to_token.size()) {
            throw std::runtime_error("vocab size mismatch");
        }

        if (params.vocab_only) {
            llama_log_info("%s: vocab only - skipping tensors\n", "llama_model_load");
            return true;
        }

        llm_load_tensors(ml, model, params.n_gpu_layers, params.main_gpu, params.tensor_split,
                         params.use_mlock, params.progress_callback,
                         params.progress_callback_user_data);
    } catch (const std::exception& err) {
        llama_log(LLAMA_LOG_LEVEL_ERROR, "error loading model: %s\n", err.what());
        return false;
    }
    return true;
}

struct llama_model* llama_load_model_from_file(const char* path_model,
                                               struct llama_model_params params) {
    ggml_time_init();

    // the dots' counter lives for this load only
    unsigned percentage = 0;
    if (params.progress_callback == nullptr) {
        params.progress_callback           = llama_default_progress_callback;
        params.progress_callback_user_data = &percentage;
    }

    llama_model* model = nullptr;
    bool ok = false;
    try {
        model = new llama_model();
        ok    = llama_model_load(path_model, *model, params);
    } catch (const std::exception& err) {
        // only the record itself or the path's string can fail out here
        llama_log(LLAMA_LOG_LEVEL_ERROR, "error loading model: %s\n", err.what());
    }
    if (!ok) {
        llama_log(LLAMA_LOG_LEVEL_ERROR, "%s: failed to load model\n", "llama_load_model_from_file");
        delete model;
        return nullptr;
    }
    return model;
}

void llama_free_model(struct llama_model* model) { delete model; }

// ---------------------------------------------------------------------------
// Release

llama_model::~llama_model() {
    if (ctx) ggml_free(ctx);
    // the records stay readable: their arena, buf, goes last
    for (auto& it : named_tensors) ggml_cuda_free_data(it.second);
    ggml_cuda_free_scratch();
    named_tensors.clear();
    // members from here: mapping_lock, buf_lock, mapping, buf, layers,
    // vocabulary and name, in that order
}
