// Model-format detection: the FileFormat code of a model file from its first
// header words ("ggml", "ggmf", "ggjt"), or from the architecture key of a
// GGUF file, whose trained context length and RoPE base it also reports.
#include "host-impl.h"

#include "gguf.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint32_t MAGIC_GGML = 0x67676d6c; // "lmgg" in the file
constexpr uint32_t MAGIC_GGMF = 0x67676d66;
constexpr uint32_t MAGIC_GGJT = 0x67676a74;
constexpr uint32_t MAGIC_GGUF = 0x46554747; // "GGUF"

// Reads little-endian 32-bit words one after another; a word past the end of
// the file leaves the reader failed.
struct word_reader {
    std::ifstream& in;
    bool           ok = true;

    uint32_t next() {
        unsigned char b[4] = {0, 0, 0, 0};
        if (ok && !in.read((char*)b, 4)) ok = false;
        return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
    }
    // Skips n words and answers the last.
    uint32_t nth(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = next();
        return v;
    }
};

FileFormat detect_ggml(word_reader& r) {
    const uint32_t v = r.next();
    if (!r.ok) return FF_UNKNOWN;
    if (v == 4096 || v == 7168) return FF_MPT_1; // the word is d_model
    if (v == 50400) {                            // GPT-J: ftype is word 7
        const uint32_t ftype = r.nth(6);
        if (!r.ok) return FF_UNKNOWN;
        return ftype < 2 ? FF_GPTJ_1 : ftype < 1000 ? FF_GPTJ_3 : ftype < 2000 ? FF_GPTJ_4 : FF_GPTJ_5;
    }
    if (v == 50257 || (v >= 49152 && v <= 49157)) { // GPT-2
        const uint32_t n_ctx = r.next(), n_embd = r.next(), n_head = r.next(), n_layer = r.next();
        if (!r.ok) return FF_UNKNOWN;
        // A GPT-NeoX model with a GPT-2-sized vocabulary.
        if (v == 49152 && n_ctx == 4096 && n_embd == 2560 && n_head == 32 && n_layer == 32) {
            return FF_NEOX_6;
        }
        const uint32_t ftype = r.next();
        if (!r.ok) return FF_UNKNOWN;
        return ftype <= 1 ? FF_GPT2_1 : ftype < 1000 ? FF_GPT2_2 : ftype < 2000 ? FF_GPT2_3 : FF_GPT2_4;
    }
    if (v >= 31998 && v <= 33000) return FF_LLAMA_1;

    // GPT-NeoX: par_res is word 7, ftype word 8.
    const uint32_t p = r.nth(6);
    if (!r.ok) return FF_UNKNOWN;
    if (p > 1) return FF_NEOX_2;
    const uint32_t f = r.next();
    if (!r.ok) return FF_UNKNOWN;
    if (f < 1000 || f > 9000) {
        if ((f | p) > 1) return FF_NEOX_2;
        return p != 0 ? FF_NEOX_6 : FF_NEOX_7;
    }
    if (f % 1000 >= 20) return FF_NEOX_2;
    if (f >= 2000) return p != 0 ? FF_NEOX_6 : FF_NEOX_7;
    return p != 0 ? FF_NEOX_4 : FF_NEOX_5;
}

struct gguf_deleter {
    void operator()(gguf_context* ctx) const { gguf_free(ctx); }
};

// A key of the given type, or -1 (missing or of another type).
int find_typed_key(const gguf_context* ctx, const std::string& key, gguf_type type) {
    const int id = gguf_find_key(ctx, key.c_str());
    if (id < 0 || gguf_get_kv_type(ctx, id) != type) return -1;
    return id;
}

FileFormat detect_gguf(const std::string& fname, FileFormatExtraMeta* meta) {
    gguf_read_params params = {true, nullptr};
    std::unique_ptr<gguf_context, gguf_deleter> ctx(gguf_init_from_file(fname.c_str(), params));
    if (!ctx) return FF_UNKNOWN; // the magic is there but the container is unreadable

    std::string arch;
    const int arch_id = find_typed_key(ctx.get(), "general.architecture", GGUF_TYPE_STRING);
    if (arch_id >= 0) arch = gguf_get_val_str(ctx.get(), arch_id);

    FileFormat format = FF_LLAMA_GGUF;
    if (arch == "falcon") {
        printf("\nDetected GGUF FALCON format.\n");
        format = FF_FALCON_GGUF;
    } else if (arch != "llama") {
        printf("\nERROR: Detected unimplemented GGUF Arch: %s\n", arch.c_str());
    }

    if (!arch.empty() && meta != nullptr) {
        // Keys of another type than expected count as missing.
        const int ctx_id = find_typed_key(ctx.get(), arch + ".context_length", GGUF_TYPE_UINT32);
        if (ctx_id >= 0) meta->n_ctx_train = (int32_t)gguf_get_val_u32(ctx.get(), ctx_id);
        meta->file_version = (int32_t)gguf_get_version(ctx.get());
        const int base_id = find_typed_key(ctx.get(), arch + ".rope.freq_base", GGUF_TYPE_FLOAT32);
        if (base_id >= 0) {
            const float base = gguf_get_val_f32(ctx.get(), base_id);
            meta->rope_freq_base_train = base > 1.0f ? base : 0.0f;
        }
    }
    return format;
}

} // namespace

namespace driver {

std::string why_not_a_model(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return std::string("cannot open it (") + strerror(errno) + ")";
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        return std::string("cannot open it (") + strerror(EISDIR) + ")";
    }
    unsigned char head[8];
    const ssize_t n = read(fd, head, sizeof head);
    const int     read_errno = errno;
    close(fd);
    if (n < 0) return std::string("cannot read it (") + strerror(read_errno) + ")";
    if (n == 0) return "the file is empty";

    if (n >= 4) {
        const uint32_t magic = (uint32_t)head[0] | (uint32_t)head[1] << 8 | (uint32_t)head[2] << 16 |
                               (uint32_t)head[3] << 24;
        if (magic == MAGIC_GGML || magic == MAGIC_GGMF || magic == MAGIC_GGJT || magic == MAGIC_GGUF) {
            return std::string(); // a known container that detection could not read
        }
    }
    std::string shown;
    for (ssize_t i = 0; i < n; ++i) {
        const unsigned char c = head[i];
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            shown += (char)c;
        } else {
            char esc[8];
            snprintf(esc, sizeof esc, "\\x%02x", c);
            shown += esc;
        }
    }
    return "not a model file (it begins with \"" + shown + "\")";
}

} // namespace driver

FileFormat check_file_format(const std::string& fname, FileFormatExtraMeta* fileformatmeta) {
    std::vector<char> buffer(1 << 20);
    std::ifstream     in;
    in.rdbuf()->pubsetbuf(buffer.data(), (std::streamsize)buffer.size());
    in.open(fname, std::ios::binary);
    if (!in.is_open()) {
        fprintf(stderr, "%s: failed to open '%s'\n", "check_file_format", fname.c_str());
        return FF_UNKNOWN;
    }

    word_reader    r{in};
    const uint32_t magic = r.next();
    if (!r.ok) return FF_UNKNOWN;
    switch (magic) {
    case MAGIC_GGML: return detect_ggml(r);
    case MAGIC_GGMF: {
        const uint32_t version = r.next();
        if (!r.ok) return FF_UNKNOWN;
        return version == 100 ? FF_RWKV_1 : version == 101 ? FF_RWKV_2 : FF_LLAMA_2;
    }
    case MAGIC_GGJT: {
        const uint32_t version = r.next();
        if (!r.ok) return FF_UNKNOWN;
        return version == 1 ? FF_LLAMA_3 : version == 2 ? FF_LLAMA_4 : FF_LLAMA_5;
    }
    case MAGIC_GGUF:
        in.close();
        return detect_gguf(fname, fileformatmeta);
    default: return FF_UNKNOWN;
    }
}
