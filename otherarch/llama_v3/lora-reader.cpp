// The "ggla" adapter reader of the legacy runtimes: every count and length
// of a record is checked before anything is sized or read for it, and a
// file cut anywhere inside a record fails the adapter before that record
// is used.
#include "lora-reader.h"
#include "llama-util.h"

#include "llama/lora.h"

#include <cstdarg>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>

namespace {

// The magic is read as a native integer, so on a little-endian machine a matching file begins with
// the bytes 61 6c 67 67.
constexpr uint32_t k_magic_ggla      = 0x67676c61; // "ggla"
// The limit is tested before the name's string is sized, so a damaged length can cost at most this
// many bytes.
constexpr int32_t  k_max_name_len    = 1024;
constexpr long     k_data_alignment  = 32;

// unique_ptr skips its deleter for a null pointer, so a failed fopen never reaches fclose.
struct file_closer {
    void operator()(FILE* f) const { fclose(f); }
};

} // namespace

void llama_v3_lora_print(const llama_v3_lora_policy& policy, llama_v3_lora_level level,
                         const char* fmt, ...) {
    // The callback has to be a plain function pointer, which a lambda with captures cannot become,
    // so the policy and level travel through its void pointer. The struct lives on this stack
    // frame and is valid only during the call.
    struct sink {
        const llama_v3_lora_policy& policy;
        llama_v3_lora_level         level;
    } to = {policy, level};
    va_list args;
    va_start(args, fmt);
    llama_format_whole(
        fmt, args,
        [](const char* text, void* data) {
            const sink* s = static_cast<const sink*>(data);
            s->policy.print(s->level, text);
        },
        &to);
    va_end(args);
}


// Both factors carry the rank as their first extent, and their second extents must give the
// weight's shape. For example A [8, 4096] and B [8, 32000] fit a weight of [4096, 32000], while B
// [16, 32000] already fails the rank test.
bool llama_v3_lora_pair_fits_weight(const llama_v3_lora_policy& policy, const std::string& name,
                                    const llama_v3_lora_factor& a, const llama_v3_lora_factor& b,
                                    int64_t w_ne0, int64_t w_ne1) {
    // the product runs over the common first extent
    if (a.ne[0] != b.ne[0]) {
        llama_v3_lora_print(policy, llama_v3_lora_level::error,
                            "%s: error: '%s.loraA' and '%s.loraB' have ranks %ld and %ld\n",
                            policy.fn, name.c_str(), name.c_str(), (long)a.ne[0], (long)b.ne[0]);
        return false;
    }
    if (w_ne0 != a.ne[1] || w_ne1 != b.ne[1]) {
        llama_v3_lora_print(policy, llama_v3_lora_level::error,
                            "%s: incompatible tensor dimensions (%ld and %ld); are you sure that "
                            "this adapter is for this model?\n",
                            policy.fn, (long)w_ne0, (long)a.ne[1]);
        return false;
    }
    return true;
}

// The result is always 1, so a caller can return it directly as its own failure. The size in the
// message is that of the whole arena, not what was left of it.
int llama_v3_lora_no_room(const llama_v3_lora_policy& policy, const std::string& name, int64_t ne0,
                          int64_t ne1) {
    llama_v3_lora_print(policy, llama_v3_lora_level::error,
                        "%s: error: the product for '%s' (%ld x %ld) does not fit in the %zu-byte "
                        "lora arena\n",
                        policy.fn, name.c_str(), (long)ne0, (long)ne1, llama_lora_arena_size);
    return 1;
}

// Records are collected by name until both halves of one weight are there, and that weight is
// updated at once. A failure at a later record therefore returns 1 with the earlier weights
// already changed.
int llama_v3_lora_read(const llama_v3_lora_policy& policy, const char* path_lora,
                       llama_v3_lora_target& target) {
    using level = llama_v3_lora_level;
    const char* const fn = policy.fn;
    const int64_t t_start_us = policy.time_us();
    llama_v3_lora_print(policy, level::info, "%s: applying lora adapter from '%s' - please wait ...\n",
                        fn, path_lora);

    // Ownership here closes the file on each early return and also when the target throws.
    std::unique_ptr<FILE, file_closer> fin(fopen(path_lora, "rb"));
    if (!fin) {
        llama_v3_lora_print(policy, level::error, "%s: failed to open '%s'\n", fn, path_lora);
        return 1;
    }
    FILE* f = fin.get();

    // Returning 1 from the lambda lets each call site report and fail in one statement.
    auto truncated = [&](const char* where) {
        llama_v3_lora_print(policy, level::error, "%s: error: '%s' ends inside %s\n", fn, path_lora,
                            where);
        return 1;
    };

    uint32_t magic = 0, version = 0;
    // Inside the header even a clean end of file counts as a cut, so an empty file is reported as
    // ending inside its header.
    if (llama_lora_read_exact(f, &magic, sizeof(magic)) != llama_lora_read::ok) return truncated("its header");
    if (magic != k_magic_ggla) {
        llama_v3_lora_print(policy, level::error, "%s: bad file magic\n", fn);
        return 1;
    }
    if (llama_lora_read_exact(f, &version, sizeof(version)) != llama_lora_read::ok) return truncated("its header");
    if (version != 1) {
        llama_v3_lora_print(policy, level::error, "%s: unsupported file version\n", fn);
        return 1;
    }
    int32_t r_alpha[2];
    if (llama_lora_read_exact(f, r_alpha, sizeof(r_alpha)) != llama_lora_read::ok) return truncated("its header");
    const int32_t lora_r     = r_alpha[0];
    const int32_t lora_alpha = r_alpha[1];
    // Both operands are converted first, since integer division would turn alpha 4 over r 8 into 0
    // instead of 0.5. With r and alpha both 0 the result is not a number, which does not stop the
    // read and is left to the target.
    const float   scaling    = (float)lora_alpha / (float)lora_r;
    llama_v3_lora_print(policy, level::info, "%s: r = %d, alpha = %d, scaling = %.2f\n", fn, lora_r,
                        lora_alpha, (double)scaling);

    // This waits until the header is accepted, so a wrong file costs neither the arena nor the
    // base model. It must precede the loop, which queries the target about weights and room.
    target.begin();

    // Keys are full record names with their suffix. The tensors belong to the target's arena, so
    // an entry is usable only until the next apply.
    std::map<std::string, llama_v3_lora_factor> factors;
    int n_applied = 0;
    for (;;) {
        int32_t header[3];
        // This is the one read where the end of the file means success, because it falls between
        // two records.
        const llama_lora_read hr = llama_lora_read_exact(f, header, sizeof(header));
        if (hr == llama_lora_read::end) break;
        if (hr != llama_lora_read::ok) return truncated("a record header");
        const int32_t n_dims   = header[0];
        const int32_t name_len = header[1];
        const int32_t ftype    = header[2];

        // A negative length must be caught before the cast to size_t below, which would turn -1
        // into an enormous size.
        if (name_len < 0 || name_len > k_max_name_len) {
            llama_v3_lora_print(policy, level::error, "%s: error: tensor name of %d bytes (at most %d)\n",
                                fn, name_len, k_max_name_len);
            return 1;
        }
        // two extents are kept; further ones are read and dropped (the
        // record is refused below)
        int32_t ne[2] = {1, 1};
        // Each value passes through one local variable, so a huge count needs no memory and fails
        // when the file runs out. A zero or negative count reads nothing and is refused with the
        // other unsupported dimensions.
        for (int32_t i = 0; i < n_dims; ++i) {
            int32_t value;
            if (llama_lora_read_exact(f, &value, sizeof(value)) != llama_lora_read::ok) {
                return truncated("a record's dimensions");
            }
            if (i < 2) ne[i] = value;
        }
        std::string name((size_t)name_len, '\0');
        if (llama_lora_read_exact(f, &name[0], name.size()) != llama_lora_read::ok) return truncated("a record's name");

        // Searching from the end splits at the last ".lora", so "a.weight.loraB" yields the weight
        // name "a.weight".
        const size_t pos = name.rfind(".lora");
        if (pos == std::string::npos) {
            llama_v3_lora_print(policy, level::error, "%s: error: '%s' is not a lora tensor\n", fn,
                                name.c_str());
            return 1;
        }
        const std::string base_name = name.substr(0, pos);
        if (!target.has_weight(base_name)) {
            llama_v3_lora_print(policy, level::error, "%s: unknown tensor '%s' in lora adapter\n", fn,
                                name.c_str());
            return 1;
        }
        // Type 1 passes this test only to get its own, clearer message further down.
        if (ftype != 0 && ftype != 1) {
            llama_v3_lora_print(policy, level::error, "%s: invalid tensor data type '%d'\n", fn, ftype);
            return 1;
        }
        if (n_dims != 2) {
            llama_v3_lora_print(policy, level::error, "%s: unsupported tensor dimension %d\n", fn, n_dims);
            return 1;
        }
        // the product is formed in single precision
        if (ftype != 0) {
            llama_v3_lora_print(policy, level::error, "%s: error: tensor '%s' is f16; lora tensors must be f32\n",
                                fn, name.c_str());
            return 1;
        }
        // Each extent is tested by itself because the product below would hide the sign: -2 x -3
        // gives 6.
        if (ne[0] < 1 || ne[1] < 1) {
            llama_v3_lora_print(policy, level::error, "%s: error: tensor '%s' has dimensions %d x %d\n", fn,
                                name.c_str(), ne[0], ne[1]);
            return 1;
        }
        // Widening the first extent makes the product 64-bit; 65536 x 65536 would overflow an int.
        // The answer must be known before new_factor takes the space.
        if (!target.factor_fits((int64_t)ne[0] * ne[1])) {
            llama_v3_lora_print(policy, level::error,
                                "%s: error: tensor '%s' (%d x %d) does not fit in the %zu-byte lora arena\n",
                                fn, name.c_str(), ne[0], ne[1], llama_lora_arena_size);
            return 1;
        }

        llama_v3_lora_factor factor;
        void* data = nullptr;
        factor.tensor = target.new_factor(ne[0], ne[1], &data);
        factor.ne[0]  = ne[0];
        factor.ne[1]  = ne[1];

        // the data starts at the next multiple of 32 in the file, and must be whole
        const long offset = ftell(f);
        // Padding is counted from the start of the file: offset 100 becomes (100 + 31) / 32 * 32 =
        // 128, and 96 stays 96. Seeking beyond the end can succeed, so a file cut in the padding
        // is noticed by the read.
        if (offset < 0 ||
            fseek(f, (offset + k_data_alignment - 1) / k_data_alignment * k_data_alignment, SEEK_SET) != 0 ||
            llama_lora_read_exact(f, data, (size_t)ne[0] * (size_t)ne[1] * sizeof(float)) != llama_lora_read::ok) {
            return truncated("a record's data");
        }
        // The factor is stored only once its data is whole. A repeated name replaces the earlier
        // entry, whose arena space stays taken until the arena is emptied.
        factors[name] = factor;

        // Either half may come first; the lookup succeeds at whichever record completes the pair.
        const auto a = factors.find(base_name + ".loraA");
        const auto b = factors.find(base_name + ".loraB");
        if (a == factors.end() || b == factors.end()) continue;

        if (target.apply(base_name, a->second, b->second, scaling) != 0) return 1;
        // apply has emptied the arena, so the stored tensor pointers are dead. A half still
        // waiting for another weight is dropped as well, which is why the two records of a pair
        // must not have another complete pair between them.
        factors.clear();

        ++n_applied;
        if (n_applied % 4 == 0) llama_v3_lora_print(policy, level::info, ".");
    }

    // The time runs from entry, so it includes whatever begin does; microseconds times 0.001 give
    // milliseconds.
    const int64_t t_lora_us = policy.time_us() - t_start_us;
    llama_v3_lora_print(policy, level::info, " done (%.2f ms)\n", t_lora_us * 0.001);
    return 0;
}
