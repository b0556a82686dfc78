// The parts of the legacy state blob and session file that both runtimes
// share: the fields before the cache blocks, their checks, and the session
// header around the blob.
#include "legacy-state.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace {

// Stored as a u32 in the machine's byte order, so on a little-endian machine the file starts with
// the bytes 6e 73 67 67.
const uint32_t k_session_magic   = 0x6767736e; // "ggsn"
const uint32_t k_session_version = 1;

// Copies the raw bytes of v, so the type of the argument fixes the field's width in the blob.
template <typename T> void write_value(legacy_state_out& out, const T& v) { out.write(&v, sizeof(v)); }

} // namespace

// Counts the logits by capacity, not size, because the blob reserves the whole area. With a
// capacity of 32000 floats, an empty embedding and a cache of 1000000 bytes, the bound is
// k_legacy_state_fixed + 128000 + 1000000. A blob with fewer cached tokens is shorter.
size_t legacy_state_size(const legacy_state_fields& f) {
    return k_legacy_state_fixed + f.logits->capacity() * sizeof(float) +
           f.embedding->size() * sizeof(float) + f.kv_size;
}

void legacy_state_write_head(const legacy_state_fields& f, const legacy_state_policy& policy,
                             legacy_state_out& out) {
    // The callback receives the bytes of the logits area left after the live logits. Both branches
    // must move the destination on by n, or the embedding and cache fields would land at the wrong
    // offset.
    llama_state_write_head(out, *f.rng, *f.logits, *f.embedding, [&](size_t n) {
        if (policy.write_logits_padding) {
            llama_write_zeros(out, n);
        } else {
            out.skip(n);
        }
    });
    // Copied into fixed-width types first: the parser reads back exactly 8 bytes and then 4,
    // whatever size_t and int are here.
    const uint64_t kv_size = f.kv_size;
    const int32_t  kv_ntok = *f.kv_ntok;
    write_value(out, kv_size);
    write_value(out, kv_ntok);
}

bool legacy_state_parse(const legacy_state_fields& f, const uint8_t* src, size_t size,
                        legacy_state_plan& plan, std::string& error) {
    llama_blob_reader in{src, size};
    auto fail = [&](const std::string& why) {
        error = why;
        return false;
    };
    // Holds the reader by reference, so the message gives the position at the moment of failure.
    auto truncated = [&](const char* what) {
        return fail(llama_v3_format("the state ends inside %s (after %zu bytes)", what, in.nread));
    };

    // Fills plan.head only; the context keeps its old state until legacy_state_apply_head.
    if (!llama_state_read_head(in, f.logits->capacity(), f.embedding->capacity(), plan.head, error)) {
        return false;
    }
    {
        uint64_t kv_size;
        int32_t  kv_ntok;
        if (!in.read(kv_size)) return truncated("the cache size");
        // 0 marks a blob without cache blocks and passes for any context; any other size must
        // equal the context's buffer exactly.
        if (kv_size != 0 && kv_size != f.kv_size) {
            return fail(llama_v3_format("cache buffer of %llu bytes, the context's has %zu",
                                        (unsigned long long)kv_size, f.kv_size));
        }
        if (!in.read(kv_ntok)) return truncated("the cache token count");
        // The upper end is inclusive, since a full cache is valid: with n_ctx 512, 0 to 512 pass
        // and 513 fails.
        if (kv_ntok < 0 || (uint32_t)kv_ntok > f.n_ctx) {
            return fail(llama_v3_format("%d cached tokens (0 to %u)", kv_ntok, f.n_ctx));
        }
        plan.kv_ntok = kv_ntok;
        if (kv_size != 0) {
            // Keys and values take the same space: 10 tokens of 4096 bytes give 40960 bytes of
            // keys, then 40960 of values. Both pointers point into src, which must outlive the
            // plan.
            const size_t block = (size_t)kv_ntok * f.token_bytes;
            plan.k_block = in.take(block);
            if (plan.k_block == nullptr) return truncated("the keys");
            plan.v_block = in.take(block);
            if (plan.v_block == nullptr) return truncated("the values");
        }
    }
    // Set only once every check has passed; after a false return the plan may be half filled and
    // must not be applied.
    plan.nread = in.nread;
    return true;
}

void legacy_state_apply_head(const legacy_state_fields& f, const legacy_state_plan& plan) {
    // Nothing is checked again here, so the plan must come from a successful legacy_state_parse
    // against the same fields.
    llama_state_apply_head(plan.head, *f.rng, *f.logits, *f.embedding);
    *f.kv_ntok = plan.kv_ntok;
}

size_t legacy_state_set_entry(const char* fn, const std::function<size_t(std::string& error)>& set,
                              void (*log)(bool is_error, const std::string& text)) {
    std::string error;
    try {
        const size_t nread = set(error);
        if (nread != 0) return nread;
    } catch (const std::exception& err) {
        // Replaces whatever set had put in error, so both kinds of failure leave through the one
        // log call below.
        error = err.what();
    }
    log(true, llama_v3_format("%s: state refused: %s\n", fn, error.c_str()));
    return 0;
}

// ---------------------------------------------------------------------------
// Session files

void legacy_session_save(const legacy_session_target& t, const char* path,
                         const int32_t* tokens, size_t n_token_count) {
    // The count is stored in 32 bits. Testing it before the open matters, as "wb" empties an
    // existing file.
    if (n_token_count > UINT32_MAX) {
        throw std::runtime_error(llama_v3_format("%zu tokens do not fit a session file (at most %u)",
                                                 n_token_count, UINT32_MAX));
    }
    llama_v3_file file(path, "wb");
    file.write_u32(k_session_magic);
    file.write_u32(k_session_version);
    file.write_raw(t.hparams, t.hparams_size);
    file.write_u32((uint32_t)n_token_count);
    file.write_raw(tokens, sizeof(int32_t) * n_token_count);

    // The blob has no length field: the loader takes everything up to the end of the file, so
    // nothing may be written after it.
    t.write_state(file);

    file.flush();
}

bool legacy_session_load(const legacy_session_target& t, const char* path, int32_t* tokens_out,
                         size_t n_token_capacity, size_t* n_token_count_out) {
    llama_v3_file file(path, "rb");
    {
        const uint32_t magic   = file.read_u32();
        const uint32_t version = file.read_u32();
        if (magic != k_session_magic || version != k_session_version) {
            t.log(true, llama_v3_format("%s : unknown (magic, version) for session file: %08x, %08x\n",
                                        t.load_fn, magic, version));
            return false;
        }
    }
    {
        std::vector<uint8_t> hparams(t.hparams_size);
        file.read_raw(hparams.data(), hparams.size());
        // Every byte counts, including fields set at load time: with llama_v3_hparams, a session
        // saved at n_ctx 512 does not load at n_ctx 1024.
        if (memcmp(hparams.data(), t.hparams, t.hparams_size) != 0) {
            t.log(false, llama_v3_format("%s : model hparams didn't match from session file!\n",
                                         t.load_fn));
            return false;
        }
    }
    {
        const uint32_t n_token_count = file.read_u32();
        // Tested before the read, so tokens_out is not overrun; a count equal to the capacity
        // fits.
        if (n_token_count > n_token_capacity) {
            t.log(true, llama_v3_format("%s : token count in session file exceeded capacity! %u > %zu\n",
                                        t.load_fn, n_token_count, n_token_capacity));
            return false;
        }
        // The tokens and their count are handed out before the state is examined, so a later
        // refusal returns false with both already changed.
        if (n_token_count > 0) file.read_raw(tokens_out, sizeof(int32_t) * n_token_count);
        *n_token_count_out = n_token_count;
    }

    // left() subtracts unsigned values; the comparison gives 0 at or past the end instead of a
    // wrapped size.
    const size_t state_size = file.tell() < file.size ? file.left() : 0;
    if (state_size > t.state_size) {
        t.log(true, llama_v3_format("%s : the state size in session file is too big! max %zu, got %zu\n",
                                    t.load_fn, t.state_size, state_size));
        return false;
    }
    // the restore reads up to the context's bound: the buffer has it all
    std::vector<uint8_t> state(t.state_size, 0);
    // set_state gets no length, so a short blob relies on the zeros behind it: with a bound of
    // 1000 and 600 bytes in the file, bytes 600 to 999 stay 0.
    if (state_size > 0) file.read_raw(state.data(), state_size);
    std::string error;
    if (t.set_state(state.data(), error) == 0) {
        t.log(true, llama_v3_format("%s : the state in session file was refused: %s\n", t.load_fn,
                                    error.c_str()));
        return false;
    }
    return true;
}
