// The parts of the legacy state blob and session file that both runtimes
// share: the fields before the cache blocks, their checks, and the session
// header around the blob.
#include "legacy-state.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <locale>
#include <sstream>
#include <stdexcept>

namespace {

const uint32_t k_session_magic   = 0x6767736e; // "ggsn"
const uint32_t k_session_version = 1;

template <typename T> void write_value(legacy_state_out& out, const T& v) { out.write(&v, sizeof(v)); }

void write_zeros(legacy_state_out& out, size_t n) {
    static const uint8_t zeros[4096] = {};
    while (n > 0) {
        const size_t step = std::min(n, sizeof(zeros));
        out.write(zeros, step);
        n -= step;
    }
}

// Reads over a blob of `left` bytes, refusing any field that passes its end.
struct blob_reader {
    const uint8_t* p;
    size_t         left;
    size_t         nread = 0;

    const uint8_t* take(size_t n) {
        if (n > left) return nullptr;
        const uint8_t* at = p;
        p += n;
        left -= n;
        nread += n;
        return at;
    }
    template <typename T> bool read(T& v) {
        const uint8_t* at = take(sizeof(T));
        if (at == nullptr) return false;
        memcpy(&v, at, sizeof(T));
        return true;
    }
};

} // namespace

size_t legacy_state_size(const legacy_state_fields& f) {
    return k_legacy_state_fixed + f.logits->capacity() * sizeof(float) +
           f.embedding->size() * sizeof(float) + f.kv_size;
}

void legacy_state_write_head(const legacy_state_fields& f, const legacy_state_policy& policy,
                             legacy_state_out& out) {
    {
        std::ostringstream rng_ss;
        rng_ss.imbue(std::locale::classic());
        rng_ss << *f.rng;
        const std::string rng_text = rng_ss.str();
        // 624 words and a position: about 7 KiB, never the whole field
        LLAMA_V3_ASSERT(rng_text.size() <= k_legacy_rng_field);
        const uint64_t rng_size = rng_text.size();
        write_value(out, rng_size);
        out.write(rng_text.data(), rng_text.size());
        write_zeros(out, k_legacy_rng_field - rng_text.size());
    }
    {
        const uint64_t logits_cap  = f.logits->capacity();
        const uint64_t logits_size = f.logits->size();
        write_value(out, logits_cap);
        write_value(out, logits_size);
        if (logits_size > 0) out.write(f.logits->data(), logits_size * sizeof(float));
        const size_t padding = (logits_cap - logits_size) * sizeof(float);
        if (policy.write_logits_padding) {
            write_zeros(out, padding);
        } else {
            out.skip(padding);
        }
    }
    {
        const uint64_t embedding_size = f.embedding->size();
        write_value(out, embedding_size);
        if (embedding_size > 0) out.write(f.embedding->data(), embedding_size * sizeof(float));
    }
    const uint64_t kv_size = f.kv_size;
    const int32_t  kv_ntok = *f.kv_ntok;
    write_value(out, kv_size);
    write_value(out, kv_ntok);
}

bool legacy_state_parse(const legacy_state_fields& f, const uint8_t* src, size_t size,
                        legacy_state_plan& plan, std::string* error) {
    blob_reader in{src, size};
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    auto truncated = [&](const char* what) {
        return fail(llama_v3_format("the state ends inside %s (after %zu bytes)", what, in.nread));
    };

    {
        uint64_t rng_size;
        if (!in.read(rng_size)) return truncated("the generator size");
        if (rng_size > k_legacy_rng_field) {
            return fail(llama_v3_format("generator text of %llu bytes (at most %zu)",
                                        (unsigned long long)rng_size, k_legacy_rng_field));
        }
        const uint8_t* text = in.take(k_legacy_rng_field);
        if (text == nullptr) return truncated("the generator text");
        std::istringstream rng_ss(std::string((const char*)text, (size_t)rng_size));
        rng_ss.imbue(std::locale::classic());
        rng_ss >> plan.rng;
        if (rng_ss.fail()) return fail("the generator text does not parse");
    }
    {
        uint64_t logits_cap, logits_size;
        if (!in.read(logits_cap)) return truncated("the logits capacity");
        if (logits_cap != f.logits->capacity()) {
            return fail(llama_v3_format("logits capacity %llu, the context's is %zu",
                                        (unsigned long long)logits_cap, f.logits->capacity()));
        }
        if (!in.read(logits_size)) return truncated("the logits size");
        if (logits_size > logits_cap) {
            return fail(llama_v3_format("%llu logits beyond their capacity %llu",
                                        (unsigned long long)logits_size,
                                        (unsigned long long)logits_cap));
        }
        const uint8_t* data = in.take((size_t)logits_cap * sizeof(float));
        if (data == nullptr) return truncated("the logits");
        plan.logits      = (const float*)data;
        plan.logits_size = (size_t)logits_size;
    }
    {
        uint64_t embedding_size;
        if (!in.read(embedding_size)) return truncated("the embedding size");
        if (embedding_size != f.embedding->capacity()) {
            return fail(llama_v3_format("embedding of %llu values, the context's holds %zu",
                                        (unsigned long long)embedding_size,
                                        f.embedding->capacity()));
        }
        const uint8_t* data = in.take((size_t)embedding_size * sizeof(float));
        if (data == nullptr) return truncated("the embedding");
        plan.embedding      = (const float*)data;
        plan.embedding_size = (size_t)embedding_size;
    }
    {
        uint64_t kv_size;
        int32_t  kv_ntok;
        if (!in.read(kv_size)) return truncated("the cache size");
        if (kv_size != 0 && kv_size != f.kv_size) {
            return fail(llama_v3_format("cache buffer of %llu bytes, the context's has %zu",
                                        (unsigned long long)kv_size, f.kv_size));
        }
        if (!in.read(kv_ntok)) return truncated("the cache token count");
        if (kv_ntok < 0 || (uint32_t)kv_ntok > f.n_ctx) {
            return fail(llama_v3_format("%d cached tokens (0 to %u)", kv_ntok, f.n_ctx));
        }
        plan.kv_ntok = kv_ntok;
        if (kv_size != 0) {
            const size_t block = (size_t)kv_ntok * f.token_bytes;
            plan.k_block = in.take(block);
            if (plan.k_block == nullptr) return truncated("the keys");
            plan.v_block = in.take(block);
            if (plan.v_block == nullptr) return truncated("the values");
        }
    }
    plan.nread = in.nread;
    return true;
}

void legacy_state_apply_head(const legacy_state_fields& f, const legacy_state_plan& plan) {
    *f.rng = plan.rng;
    if (plan.logits_size > 0) {
        // within the capacity: the buffer stays where it is
        f.logits->resize(plan.logits_size);
        memcpy(f.logits->data(), plan.logits, plan.logits_size * sizeof(float));
    }
    if (plan.embedding_size > 0) {
        f.embedding->resize(plan.embedding_size);
        memcpy(f.embedding->data(), plan.embedding, plan.embedding_size * sizeof(float));
    }
    *f.kv_ntok = plan.kv_ntok;
}

// ---------------------------------------------------------------------------
// Session files

void legacy_session_save(const legacy_session_target& t, const char* path,
                         const int32_t* tokens, size_t n_token_count) {
    if (n_token_count > UINT32_MAX) {
        throw std::runtime_error(llama_v3_format("%zu tokens do not fit a session file (at most %u)",
                                                 n_token_count, UINT32_MAX));
    }
    llama_v3_file file(path, "wb");
    file.write_u32(k_session_magic);
    file.write_u32(k_session_version);
    file.write_raw(t.hparams, t.hparams_size);
    file.write_u32((uint32_t)n_token_count);
    if (n_token_count > 0) file.write_raw(tokens, sizeof(int32_t) * n_token_count);

    t.write_state(file);

    // a write the stream buffered can still fail here
    if (fflush(file.stream) != 0) {
        throw std::runtime_error(llama_v3_format("write error: %s", strerror(errno)));
    }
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
        if (memcmp(hparams.data(), t.hparams, t.hparams_size) != 0) {
            t.log(false, llama_v3_format("%s : model hparams didn't match from session file!\n",
                                         t.load_fn));
            return false;
        }
    }
    {
        const uint32_t n_token_count = file.read_u32();
        if (n_token_count > n_token_capacity) {
            t.log(true, llama_v3_format("%s : token count in session file exceeded capacity! %u > %zu\n",
                                        t.load_fn, n_token_count, n_token_capacity));
            return false;
        }
        if (n_token_count > 0) file.read_raw(tokens_out, sizeof(int32_t) * n_token_count);
        *n_token_count_out = n_token_count;
    }

    const size_t state_size = file.tell() < file.size ? file.left() : 0;
    if (state_size > t.state_size) {
        t.log(true, llama_v3_format("%s : the state size in session file is too big! max %zu, got %zu\n",
                                    t.load_fn, t.state_size, state_size));
        return false;
    }
    // the restore reads up to the context's bound: the buffer has it all
    std::vector<uint8_t> state(t.state_size, 0);
    if (state_size > 0) file.read_raw(state.data(), state_size);
    std::string error;
    if (t.set_state(state.data(), &error) == 0) {
        t.log(true, llama_v3_format("%s : the state in session file was refused: %s\n", t.load_fn,
                                    error.c_str()));
        return false;
    }
    return true;
}
