// Session files ("ggsn" version 2): a context's prompt tokens and its state
// blob, behind the hyper-parameters of the model that made them, so that a
// later run of the same model can skip the prompt it has seen.
#include "state.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace {

const uint32_t k_session_magic   = 0x6767736e; // "ggsn"
// load_session accepts exactly this version, so a change to the layout of the file needs a new
// number here.
const uint32_t k_session_version = 2;

// Log lines of load_session print this fixed name instead of the name of the function they are in.
const char* const k_load_fn = "llama_load_session_file_internal";

// The compared fields of a stored hyper-parameter record, read from its
// bytes (a stored bool may hold any byte).
struct stored_hparams {
    bool     vocab_only;
    uint32_t n_vocab, n_ctx_train, n_embd, n_head, n_head_kv, n_layer, n_rot, n_ff;
    float    f_norm_eps, f_norm_rms_eps, rope_freq_base_train, rope_freq_scale_train;
    uint32_t n_yarn_orig_ctx;
    bool     rope_finetuned;
};

// Copies the bytes instead of casting the pointer, so the offset needs no alignment. Nothing is
// checked here: the caller must provide offset + sizeof(T) readable bytes.
template <typename T> T field_at(const uint8_t* bytes, size_t offset) {
    T v;
    memcpy(&v, bytes + offset, sizeof(v));
    return v;
}

// The offsets must match the record that save_session writes through llama_hparams_bytes. The last
// byte read is 56, so b must hold at least 57 bytes.
stored_hparams parse_hparams(const uint8_t* b) {
    stored_hparams h;
    h.vocab_only            = b[0] != 0;
    h.n_vocab               = field_at<uint32_t>(b, 4);
    h.n_ctx_train           = field_at<uint32_t>(b, 8);
    h.n_embd                = field_at<uint32_t>(b, 12);
    h.n_head                = field_at<uint32_t>(b, 16);
    h.n_head_kv             = field_at<uint32_t>(b, 20);
    h.n_layer               = field_at<uint32_t>(b, 24);
    h.n_rot                 = field_at<uint32_t>(b, 28);
    h.n_ff                  = field_at<uint32_t>(b, 32);
    h.f_norm_eps            = field_at<float>(b, 36);
    h.f_norm_rms_eps        = field_at<float>(b, 40);
    h.rope_freq_base_train  = field_at<float>(b, 44);
    h.rope_freq_scale_train = field_at<float>(b, 48);
    h.n_yarn_orig_ctx       = field_at<uint32_t>(b, 52);
    // The flag is bit 3 of its byte and the neighbouring bits are masked away: 0x08 gives true,
    // 0x07 gives false.
    h.rope_finetuned        = (b[56] >> 3) & 1;
    return h;
}

// The scaling type, the clamp and the ALiBi bias are not compared.
bool same_model(const stored_hparams& a, const llama_hparams& b) {
    // The tolerance is absolute. It matters for tiny values such as an epsilon of 1e-5, but near
    // 10000 neighbouring floats are about 0.001 apart, so there it demands equality. A NaN on
    // either side compares as different and the file is refused.
    auto close = [](float x, float y) { return std::fabs(x - y) <= 1e-9f; };
    return a.vocab_only == b.vocab_only && a.n_vocab == b.n_vocab &&
           a.n_ctx_train == b.n_ctx_train && a.n_embd == b.n_embd && a.n_head == b.n_head &&
           a.n_head_kv == b.n_head_kv && a.n_layer == b.n_layer && a.n_rot == b.n_rot &&
           a.n_ff == b.n_ff && a.rope_finetuned == b.rope_finetuned &&
           a.n_yarn_orig_ctx == b.n_yarn_orig_ctx && close(a.f_norm_eps, b.f_norm_eps) &&
           close(a.f_norm_rms_eps, b.f_norm_rms_eps) &&
           close(a.rope_freq_base_train, b.rope_freq_base_train) &&
           close(a.rope_freq_scale_train, b.rope_freq_scale_train);
}

// Writes magic, version, hyper-parameters, token count, tokens and state, in the order
// load_session reads them. The state has no length field, so it must stay last: the loader takes
// the rest of the file as the state.
void save_session(llama_context* ctx, const char* path_session, const llama_token* tokens,
                  size_t n_token_count) {
    // The count is stored in 32 bits. A larger one would be cut by the cast below and no longer
    // match the tokens that follow, so it is refused before the file is opened.
    if (n_token_count > UINT32_MAX) {
        throw std::runtime_error(
            format("%zu tokens do not fit a session file (at most %u)", n_token_count, UINT32_MAX));
    }
    llama_file file(path_session, "wb");

    file.write_uint32(k_session_magic);
    file.write_uint32(k_session_version);
    const auto hparams = llama_hparams_bytes(ctx->model.hparams);
    file.write_raw(hparams.data(), hparams.size());

    file.write_uint32((uint32_t)n_token_count);
    file.write_raw(tokens, sizeof(llama_token) * n_token_count);

    // Streams the state straight into the file, so the whole blob is never assembled in memory.
    llama_data_file_context data_ctx(&file);
    llama_copy_state_data_internal(ctx, &data_ctx);

    file.flush();
}

// Returns false for a file that does not fit and lets exceptions pass to llama_load_session_file.
// The tokens and their count are stored before the state is checked, so the caller may rely on
// them only after true.
bool load_session(llama_context* ctx, const char* path_session, llama_token* tokens_out,
                  size_t n_token_capacity, size_t* n_token_count_out) {
    llama_file file(path_session, "rb");

    {
        const uint32_t magic   = file.read_uint32();
        const uint32_t version = file.read_uint32();
        if (magic != k_session_magic || version != k_session_version) {
            llama_log(LLAMA_LOG_LEVEL_ERROR,
                      "%s : unknown (magic, version) for session file: %08x, %08x\n", k_load_fn,
                      magic, version);
            return false;
        }
    }

    {
        // The record is read at the size of llama_hparams, which has to equal the size
        // save_session wrote; otherwise the token count would be read from the wrong position.
        uint8_t bytes[sizeof(llama_hparams)];
        file.read_raw(bytes, sizeof(bytes));
        if (!same_model(parse_hparams(bytes), ctx->model.hparams)) {
            llama_log_info("%s : model hparams didn't match from session file!\n", k_load_fn);
            return false;
        }
    }

    {
        const uint32_t n_token_count = file.read_uint32();
        // Must come before the read below, which fills tokens_out with as many tokens as the file
        // announces.
        if (n_token_count > n_token_capacity) {
            llama_log(LLAMA_LOG_LEVEL_ERROR,
                      "%s : token count in session file exceeded capacity! %u > %zu\n", k_load_fn,
                      n_token_count, n_token_capacity);
            return false;
        }
        file.read_raw(tokens_out, sizeof(llama_token) * n_token_count);
        *n_token_count_out = n_token_count;
    }

    // the state is the rest of the file; it is checked whole before the
    // context takes it
    const size_t position   = file.get_position();
    // The comparison keeps the unsigned subtraction from wrapping to a huge size when the position
    // is not below the file size.
    const size_t state_size = file.size > position ? file.size - position : 0;
    std::vector<uint8_t> state(state_size);
    file.read_raw(state.data(), state_size);

    std::string error;
    // The check stops after the last cell record and ignores bytes behind it, so comparing
    // state_size with max_size is what limits the total length. A smaller state is normal, because
    // only the saved cells' keys and values are written while max_size counts the whole cache
    // buffer.
    size_t max_size = 0;
    if (llama_set_state_data_internal(ctx, state.data(), state_size, true, &error, &max_size) == 0) {
        llama_log(LLAMA_LOG_LEVEL_ERROR, "%s : the state in session file does not fit: %s\n",
                  k_load_fn, error.c_str());
        return false;
    }
    // max_size: llama_get_state_size as the state leaves the context
    if (state_size > max_size) {
        llama_log(LLAMA_LOG_LEVEL_ERROR,
                  "%s : the state size in session file is too big! max %zu, got %zu\n", k_load_fn,
                  max_size, state_size);
        return false;
    }
    // The same bytes passed the check just above and the context has not changed since, so the
    // result is not tested again. This is the call that modifies the context.
    llama_set_state_data_internal(ctx, state.data(), state_size, false, &error, nullptr);
    return true;
}

} // namespace

bool llama_save_session_file(struct llama_context* ctx, const char* path_session,
                             const llama_token* tokens, size_t n_token_count) {
    // Exceptions end here: they are logged and become false, so none reaches the caller of this
    // function.
    try {
        save_session(ctx, path_session, tokens, n_token_count);
        return true;
    } catch (const std::exception& err) {
        llama_log(LLAMA_LOG_LEVEL_ERROR, "error saving session file: %s\n", err.what());
    } catch (...) {
        llama_log(LLAMA_LOG_LEVEL_ERROR, "error saving session file: %s\n", "unknown exception");
    }
    return false;
}

bool llama_load_session_file(struct llama_context* ctx, const char* path_session,
                             llama_token* tokens_out, size_t n_token_capacity,
                             size_t* n_token_count_out) {
    // As in saving, failures that throw are logged and become false; load_session logs the
    // mismatches it detects itself.
    try {
        return load_session(ctx, path_session, tokens_out, n_token_capacity, n_token_count_out);
    } catch (const std::exception& err) {
        llama_log(LLAMA_LOG_LEVEL_ERROR, "error loading session file: %s\n", err.what());
    } catch (...) {
        llama_log(LLAMA_LOG_LEVEL_ERROR, "error loading session file: %s\n", "unknown exception");
    }
    return false;
}
