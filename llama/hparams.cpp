// The hyper-parameter reader: fills a model's llama_hparams from the GGUF
// metadata with the per-architecture keys, derives the RoPE settings it was
// trained with, refuses values no model can have, and classifies its size.
#include "model.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

// Turns a model file's GGUF metadata into the numbers the rest of the runtime relies on, and names
// the size class found along the way. llm_load_hparams does the reading in dependency order: the
// sizes and head counts come first, then the RoPE settings and normalisation constants that
// default to or are checked against them, and last the size class, which model_type_of picks from
// the finished record. Impossible values end the load with a std::runtime_error, leaving the
// record partly filled. llama_hparams_bytes gives a byte image of the record in which padding and
// unused bits are fixed at zero.
const char* llama_model_type_to_name(e_model type) {
    switch (type) {
        case MODEL_1B:  return "1B";
        case MODEL_3B:  return "3B";
        case MODEL_7B:  return "7B";
        case MODEL_8B:  return "8B";
        case MODEL_13B: return "13B";
        case MODEL_15B: return "15B";
        case MODEL_30B: return "30B";
        case MODEL_34B: return "34B";
        case MODEL_40B: return "40B";
        case MODEL_65B: return "65B";
        case MODEL_70B: return "70B";
        default:        return "?B";
    }
}

// Two records with equal fields give equal bytes here, which a plain memcpy could not promise
// because padding holds arbitrary values. The offsets are tied to the layout of llama_hparams:
// adding, moving or resizing a field means working them out again.
std::array<uint8_t, sizeof(llama_hparams)> llama_hparams_bytes(const llama_hparams& hparams) {
    std::array<uint8_t, sizeof(llama_hparams)> bytes{};
    memcpy(bytes.data(), &hparams, sizeof(hparams));
    // padding after vocab_only and after the RoPE bit-field byte; bits 4-7
    // of that byte are unused
    bytes[1] = bytes[2] = bytes[3] = 0;
    // Keeps bits 0-3, the ones in use, and clears the rest: 0xA5 becomes 0x05.
    bytes[56] &= 0x0F;
    bytes[57] = bytes[58] = bytes[59] = 0;
    return bytes;
}

namespace {

// A scale key holds a value when it is neither 0 nor NaN.
bool is_set(float value) { return value != 0.0f && !std::isnan(value); }

// Size class by block count, per architecture; unknown when none fits.
e_model model_type_of(llm_arch arch, const llama_hparams& hp, e_model current) {
    // A block count means something only within its architecture: 40 blocks are 13B for LLaMA but
    // 15B for StarCoder. The counts do not grow with the size either, as LLaMA's 48 blocks are 34B
    // and its 60 are 30B.
    switch (arch) {
        case LLM_ARCH_LLAMA:
            switch (hp.n_layer) {
                case 26: return MODEL_3B;
                case 32: return MODEL_7B;
                case 40: return MODEL_13B;
                case 48: return MODEL_34B;
                case 60: return MODEL_30B;
                // Both sizes have 80 blocks, so the key/value heads decide: 64 heads with 8
                // key/value heads give 70B, 64 with 64 give 65B.
                case 80: return hp.n_head_kv != hp.n_head ? MODEL_70B : MODEL_65B;
                default: return MODEL_UNKNOWN;
            }
        case LLM_ARCH_FALCON:
            switch (hp.n_layer) {
                case 32: return MODEL_7B;
                case 60: return MODEL_40B;
                default: return MODEL_UNKNOWN;
            }
        case LLM_ARCH_BAICHUAN:
            switch (hp.n_layer) {
                case 32: return MODEL_7B;
                case 40: return MODEL_13B;
                default: return MODEL_UNKNOWN;
            }
        case LLM_ARCH_MPT:
            switch (hp.n_layer) {
                case 32: return MODEL_7B;
                case 48: return MODEL_30B;
                default: return MODEL_UNKNOWN;
            }
        case LLM_ARCH_STARCODER:
            switch (hp.n_layer) {
                case 24: return MODEL_1B;
                case 36: return MODEL_3B;
                case 40: return MODEL_15B;
                case 42: return MODEL_7B;
                default: return MODEL_UNKNOWN;
            }
        case LLM_ARCH_PERSIMMON:
            return hp.n_layer == 36 ? MODEL_8B : MODEL_UNKNOWN;
        case LLM_ARCH_REFACT:
            return hp.n_layer == 32 ? MODEL_1B : MODEL_UNKNOWN;
        case LLM_ARCH_BLOOM:
            // 30 blocks occur in two sizes, told apart by the embedding width. A BLOOM model that
            // matches no line keeps the class it came with, as do architectures without a case,
            // whereas the cases above reset it to unknown.
            if (hp.n_layer == 24) return MODEL_1B;
            if (hp.n_layer == 30 && hp.n_embd == 2560) return MODEL_3B;
            if (hp.n_layer == 30 && hp.n_embd == 4096) return MODEL_7B;
            return current;
        default:
            return current;
    }
}

} // namespace

void llm_load_hparams(const llama_model_loader& ml, llama_model& model) {
    const gguf_context* ctx = ml.ctx_gguf;
    const LLM_KV kv(model.arch);
    llama_hparams& hparams = model.hparams;

    read_key(ctx, kv(LLM_KV_GENERAL_NAME), model.name, false);

    {
        // The vocabulary size has no key of its own here: it is the length of the token list. The
        // entry is looked up as an array first, because gguf_get_arr_n is meaningful only for one.
        const int kid = read_key_id(ctx, kv(LLM_KV_TOKENIZER_GGML_TOKENS), GGUF_TYPE_ARRAY, true);
        hparams.n_vocab = (uint32_t)gguf_get_arr_n(ctx, kid);
    }

    read_key(ctx, kv(LLM_KV_CONTEXT_LENGTH), hparams.n_ctx_train, true);
    read_key(ctx, kv(LLM_KV_EMBEDDING_LENGTH), hparams.n_embd, true);
    read_key(ctx, kv(LLM_KV_FEED_FORWARD_LENGTH), hparams.n_ff, true);
    read_key(ctx, kv(LLM_KV_ATTENTION_HEAD_COUNT), hparams.n_head, true);
    read_key(ctx, kv(LLM_KV_BLOCK_COUNT), hparams.n_layer, true);

    // A file without the key/value head count gets one key/value head per attention head. The
    // default has to be set after n_head is read and before the optional read that may replace it.
    hparams.n_head_kv = hparams.n_head;
    read_key(ctx, kv(LLM_KV_ATTENTION_HEAD_COUNT_KV), hparams.n_head_kv, false);

    // The head counts divide the embedding width and each other later on.
    if (hparams.n_head == 0) {
        // Tested before the key/value count, which defaults to n_head: with 0 heads and no count
        // of its own, the next check would otherwise blame the wrong key.
        throw std::runtime_error(format("invalid %s: 0 (at least 1)",
                                        kv(LLM_KV_ATTENTION_HEAD_COUNT).c_str()));
    }
    // The upper bound protects the KV cache set-up, which divides n_embd by n_head / n_head_kv: 8
    // heads with 16 key/value heads would make that quotient 0.
    if (hparams.n_head_kv == 0 || hparams.n_head_kv > hparams.n_head) {
        throw std::runtime_error(format("invalid %s: %u (1 to %s = %u)",
                                        kv(LLM_KV_ATTENTION_HEAD_COUNT_KV).c_str(),
                                        hparams.n_head_kv,
                                        kv(LLM_KV_ATTENTION_HEAD_COUNT).c_str(), hparams.n_head));
    }

    // Read through a plain bool because the RoPE flags are bit-fields, and C++ cannot bind a
    // non-const reference to one.
    bool rope_finetuned = false;
    read_key(ctx, kv(LLM_KV_ROPE_SCALING_FINETUNED), rope_finetuned, false);
    hparams.rope_finetuned = rope_finetuned;

    hparams.n_yarn_orig_ctx = hparams.n_ctx_train;
    read_key(ctx, kv(LLM_KV_ROPE_SCALING_ORIGINAL_CONTEXT_LENGTH), hparams.n_yarn_orig_ctx, false);

    hparams.rope_freq_base_train = 10000.0f;
    read_key(ctx, kv(LLM_KV_ROPE_FREQ_BASE), hparams.rope_freq_base_train, false);

    std::string rope_scaling = "linear";
    read_key(ctx, kv(LLM_KV_ROPE_SCALING_TYPE), rope_scaling, false);
    const int8_t scaling_type = llama_rope_scaling_type_from_name(rope_scaling);
    // Unspecified is refused because a context that asks for -1 takes the model's type, so the
    // model must hold a definite one.
    if (scaling_type == LLAMA_ROPE_SCALING_UNSPECIFIED) {
        throw std::runtime_error(format("unknown RoPE scaling type in %s: '%s' (none, linear or yarn)",
                                        kv(LLM_KV_ROPE_SCALING_TYPE).c_str(), rope_scaling.c_str()));
    }
    hparams.rope_scaling_type_train = scaling_type;

    // the newer factor wins whenever it is set
    float freq_scale = 1.0f;
    // Both keys store how far the context is stretched, while the record keeps the inverse: a
    // factor of 4 gives a frequency scale of 0.25. With neither key set the scale stays 1, so the
    // default type "linear" changes nothing.
    float factor     = 0.0f;
    read_key(ctx, kv(LLM_KV_ROPE_SCALING_FACTOR), factor, false);
    if (is_set(factor)) {
        freq_scale = 1.0f / factor;
    } else {
        float scale_linear = 0.0f;
        read_key(ctx, kv(LLM_KV_ROPE_SCALE_LINEAR), scale_linear, false);
        if (is_set(scale_linear)) freq_scale = 1.0f / scale_linear;
    }
    hparams.rope_freq_scale_train = freq_scale;

    // By default the whole head is rotated: 4096 / 32 = 128. This division relies on the zero
    // check of n_head above.
    hparams.n_rot = hparams.n_embd / hparams.n_head;
    read_key(ctx, kv(LLM_KV_ROPE_DIMENSION_COUNT), hparams.n_rot, false);

    // These two architectures accept no partial rotation, so a stored count must equal the head
    // width; the others keep the count from the file.
    if (model.arch == LLM_ARCH_LLAMA || model.arch == LLM_ARCH_FALCON) {
        if (hparams.n_rot != hparams.n_embd / hparams.n_head) {
            throw std::runtime_error(format("invalid n_rot: %u, expected %u", hparams.n_rot,
                                            hparams.n_embd / hparams.n_head));
        }
    }

    switch (model.arch) {
        case LLM_ARCH_LLAMA:
        case LLM_ARCH_BAICHUAN:
        case LLM_ARCH_REFACT:
            read_key(ctx, kv(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON), hparams.f_norm_rms_eps, true);
            break;
        case LLM_ARCH_FALCON:
        case LLM_ARCH_STARCODER:
        case LLM_ARCH_PERSIMMON:
        case LLM_ARCH_BLOOM:
            read_key(ctx, kv(LLM_KV_ATTENTION_LAYER_NORM_EPSILON), hparams.f_norm_eps, true);
            break;
        case LLM_ARCH_MPT:
            // Set first because the clamp is optional for MPT, unlike its epsilon and its ALiBi
            // bias limit.
            hparams.f_clamp_kqv = 0.0f;
            read_key(ctx, kv(LLM_KV_ATTENTION_LAYER_NORM_EPSILON), hparams.f_norm_eps, true);
            read_key(ctx, kv(LLM_KV_ATTENTION_CLAMP_KQV), hparams.f_clamp_kqv, false);
            read_key(ctx, kv(LLM_KV_ATTENTION_MAX_ALIBI_BIAS), hparams.f_max_alibi_bias, true);
            break;
        default:
            break;
    }
    // Comes after the reads because it compares n_layer, n_head, n_head_kv and n_embd. The present
    // type is passed in so that it can survive when no rule applies.
    model.type = model_type_of(model.arch, hparams, model.type);

    model.ftype = ml.ftype;
}
