// The GPT-family container reader and the loader steps every family shares.
#include "model-file.h"

#include "otherarch/otherarch.h"

#include "ggml-cuda.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

// Memory checkers cannot know that the kernel zeroes the pages handed back
// below: where the build can tell the one there is, it is told.
#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define GPT_PAGES_ZEROED(p, n) VALGRIND_MAKE_MEM_DEFINED(p, n)
#else
#define GPT_PAGES_ZEROED(p, n) ((void)(p), (void)(n))
#endif

// Reads a GPT-family container in sequence and refuses what does not fit. Each read is measured
// against the bytes left, so a length taken from the file is tested before memory is sized by it.
// Header checks, the vocabulary and the tensor records share one stream position and have to run
// in file order. The record loop matches records to slots by name, compares shape, type and byte
// size, and reads the data straight into the tensor's memory. Helpers turn type codes into element
// types, sum arena sizes and move layers to the GPU. This name test decides whether swapped
// extents mean another file layout.
bool gpt_should_transpose_layer(const std::string& name) {
    static const char* const k_names[] = {
        ".mlp.fc_in.weight",     ".attn.out_proj.weight", ".attn.q_proj.weight",
        ".attn.k_proj.weight",   ".attn.v_proj.weight",   "/attn/c_attn/w",
        "/attn/c_proj/w",        "/mlp/c_fc/w",           "/mlp/c_proj/w",
    };
    for (const char* n : k_names) {
        if (name.find(n) != std::string::npos) return true;
    }
    return false;
}

// Leaves *type untouched when it returns false, so callers must test the result before using it.
bool gpt_weight_type_v1(int32_t f16, ggml_v1_type* type) {
    switch (f16) {
    case 0: *type = GGML_V1_TYPE_F32; return true;
    case 1: *type = GGML_V1_TYPE_F16; return true;
    case 2: *type = GGML_V1_TYPE_Q4_0; return true;
    case 3: *type = GGML_V1_TYPE_Q4_1; return true;
    default: return false;
    }
}

// Code 4 has no case and is refused. These are header codes, numbered differently from the element
// types that records carry: 7 here is Q8_0.
bool gpt_weight_type_v2(int32_t code, ggml_v2_type* type) {
    switch (code) {
    case 0: *type = GGML_V2_TYPE_F32; return true;
    case 1: *type = GGML_V2_TYPE_F16; return true;
    case 2: *type = GGML_V2_TYPE_Q4_0; return true;
    case 3: *type = GGML_V2_TYPE_Q4_1; return true;
    case 5: *type = GGML_V2_TYPE_Q4_2; return true;
    case 6: *type = GGML_V2_TYPE_Q4_3; return true;
    case 7: *type = GGML_V2_TYPE_Q8_0; return true;
    case 8: *type = GGML_V2_TYPE_Q5_0; return true;
    case 9: *type = GGML_V2_TYPE_Q5_1; return true;
    default: return false;
    }
}

// Codes 5 and 6, which the second generation takes, are refused here, and 10 to 14 add the K
// types.
bool gpt_weight_type(int32_t code, ggml_type* type) {
    switch (code) {
    case 0: *type = GGML_TYPE_F32; return true;
    case 1: *type = GGML_TYPE_F16; return true;
    case 2: *type = GGML_TYPE_Q4_0; return true;
    case 3: *type = GGML_TYPE_Q4_1; return true;
    case 7: *type = GGML_TYPE_Q8_0; return true;
    case 8: *type = GGML_TYPE_Q5_0; return true;
    case 9: *type = GGML_TYPE_Q5_1; return true;
    case 10: *type = GGML_TYPE_Q2_K; return true;
    case 11: *type = GGML_TYPE_Q3_K; return true;
    case 12: *type = GGML_TYPE_Q4_K; return true;
    case 13: *type = GGML_TYPE_Q5_K; return true;
    case 14: *type = GGML_TYPE_Q6_K; return true;
    default: return false;
    }
}

// Float arithmetic is part of the result. Past 2^24 a float no longer holds every whole number:
// from 2^32 it moves in steps of 512, so adding 4 bytes to a total of 2^32 leaves it unchanged.
// Regrouping or reordering the terms can therefore change the size.
void gpt_arena_size::add(int64_t count, float bytes_per_element, float k) {
    const float term = k * ((float)count * bytes_per_element);
    bytes = (uint64_t)((float)bytes + term);
}

// The product is formed in integers and rounded once: 285 objects of 512 bytes add 145920.
void gpt_arena_size::add_objects(int64_t objects, int64_t object_size) {
    bytes = (uint64_t)((float)bytes + (float)(objects * object_size));
}

// v1 records use the same codes as the v1 header, so the header's table serves both.
bool gpt_record_type_v1(int32_t code, size_t* block_bytes, int64_t* block_elements) {
    ggml_v1_type t;
    if (!gpt_weight_type_v1(code, &t)) return false;
    *block_bytes = ggml_v1_type_size(t);
    *block_elements = ggml_v1_blck_size(t);
    return true;
}

bool gpt_record_type_v2(int32_t code, size_t* block_bytes, int64_t* block_elements) {
    // Here the code is the library's own type number, so the range test must come before the cast
    // and the table lookups.
    if (code < 0 || code >= GGML_V2_TYPE_COUNT) return false;
    *block_bytes = ggml_v2_type_size((ggml_v2_type)code);
    *block_elements = ggml_v2_blck_size((ggml_v2_type)code);
    // A number inside the range may still have an empty table entry; zero sizes turn it down. The
    // outputs are already written by then, even when the answer is false.
    return *block_bytes > 0 && *block_elements > 0;
}

bool gpt_record_type(int32_t code, size_t* block_bytes, int64_t* block_elements) {
    if (code < 0 || code >= GGML_TYPE_COUNT) return false;
    *block_bytes = ggml_type_size((ggml_type)code);
    *block_elements = ggml_blck_size((ggml_type)code);
    // Same rule as in the second generation: the range test alone does not prove that the type has
    // a layout.
    return *block_bytes > 0 && *block_elements > 0;
}

namespace {

// Whole pages are handed back instead of written: the next read of such a
// page gives zeros, so a file that lacks gigabytes of weights costs no
// memory. The arena is private anonymous memory, where that holds.
void zero_bytes(void* data, size_t n) {
    const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    // The start is rounded up and the end down, so neighbouring tensors on shared pages are not
    // touched. With 4096-byte pages, 10000 bytes at address 10000 give the range 12288 to 16384.
    const uintptr_t from = ((uintptr_t)data + page - 1) / page * page;
    const uintptr_t to   = ((uintptr_t)data + n) / page * page;
    // A block without one whole page inside it, or a refused madvise, is cleared by hand in full.
    if (to <= from || madvise((void*)from, to - from, MADV_DONTNEED) != 0) {
        memset(data, 0, n);
        return;
    }
    GPT_PAGES_ZEROED((void*)from, to - from);
    // The edges outside the whole pages are still written: in the example above 2288 bytes before
    // and 3616 after, which with the 4096 in the middle make up the 10000.
    memset(data, 0, from - (uintptr_t)data);
    memset((void*)to, 0, (uintptr_t)data + n - to);
}

} // namespace

// ---------------------------------------------------------------------------

bool gpt_model_file::refuse(const char* why_format, ...) {
    char why[256];
    va_list ap;
    va_start(ap, why_format);
    vsnprintf(why, sizeof why, why_format, ap);
    va_end(ap);
    fprintf(stderr, "%s: invalid model file '%s' (%s)\n", func_, path_.c_str(), why);
    return false;
}

uint64_t gpt_model_file::left() {
    // tellg gives -1 once the stream has failed. That counts as nothing left, so later reads of
    // one byte or more are refused as well.
    const std::streamoff at = in_.tellg();
    return at < 0 || (uint64_t)at > size_ ? 0 : size_ - (uint64_t)at;
}

bool gpt_model_file::bytes(void* dst, size_t n) {
    // Compared before reading, so a request that is too long leaves both the destination and the
    // stream position as they were.
    if (n > left()) return false;
    return (bool)in_.read((char*)dst, (std::streamsize)n);
}

bool gpt_model_file::open() {
    in_.open(path_, std::ios::binary);
    if (in_) {
        // The size is taken once, by seeking to the end, and is what left() measures against
        // afterwards. The stream must be back at the start before the magic is read.
        in_.seekg(0, std::ios::end);
        const std::streamoff end = in_.tellg();
        in_.seekg(0, std::ios::beg);
        if (end >= 0 && in_) {
            size_ = (uint64_t)end;
            return true;
        }
    }
    fprintf(stderr, "%s: failed to open '%s'\n", func_, path_.c_str());
    return false;
}

bool gpt_model_file::read_magic() {
    uint32_t magic = 0;
    // A file shorter than four bytes gets the same message as one with another magic.
    if (!bytes(&magic, 4) || magic != 0x67676d6c) {
        fprintf(stderr, "%s: invalid model file '%s' (bad magic)\n", func_, path_.c_str());
        return false;
    }
    return true;
}

bool gpt_model_file::word(int32_t& v) {
    // The refusal is evaluated only when the read fails, and its false becomes the result.
    return bytes(&v, 4) || refuse("the file ends inside the header");
}

bool gpt_model_file::word(float& v) {
    return bytes(&v, 4) || refuse("the file ends inside the header");
}

bool gpt_model_file::positive(std::initializer_list<std::pair<const char*, int32_t>> fields) {
    for (const auto& f : fields) {
        // Zero is refused along with negatives, which lets later checks divide by these values.
        // Only the first bad field is reported.
        if (f.second <= 0) return refuse("%s = %d, must be positive", f.first, f.second);
    }
    return true;
}

bool gpt_model_file::rotary_heads(int32_t n_embd, int32_t n_head, int32_t n_rot) {
    // n_head must already be known to be positive, since it divides here. The remainder is tested
    // first, so the head width below is exact.
    if (n_embd % n_head != 0) return refuse("n_embd %d is not a multiple of n_head %d", n_embd, n_head);
    // For width 4096 and 16 heads the limit is 256: a rotation of 64 passes, 63 fails as odd and
    // 258 as too wide.
    if (n_rot > n_embd / n_head || n_rot % 2 != 0) {
        return refuse("n_rot %d must be even and at most the head width %d", n_rot, n_embd / n_head);
    }
    return true;
}

int64_t gpt_graph_nodes::max_layers(int64_t max_nodes) const {
    // The nodes outside the layers are taken off first, then the division rounds down. With 4096
    // nodes, 10 outside and 30 a layer, 4086 / 30 gives 136 layers. If nothing is left for layers
    // the answer is 0.
    return max_nodes > outside ? (max_nodes - outside) / per_layer : 0;
}

bool gpt_model_file::layers_fit(const char* field, int32_t n_layer, const gpt_graph_nodes& nodes,
                                int64_t max_nodes) {
    const int64_t most = nodes.max_layers(max_nodes);
    // A count equal to the limit is accepted.
    if (n_layer <= most) return true;
    return refuse("%s = %d, the evaluation graph holds at most %lld layers (%lld nodes, %lld a layer)",
                  field, n_layer, (long long)most, (long long)max_nodes, (long long)nodes.per_layer);
}

bool gpt_model_file::fits(
    std::initializer_list<std::pair<const char*, std::initializer_list<int64_t>>> products,
    int64_t limit) {
    for (const auto& p : products) {
        int64_t v = 1;
        for (int64_t f : p.second) {
            // The limit is tested after each factor, which is right only for positive factors:
            // once a partial product is too large, the rest cannot bring it down. For 4 x 50000 x
            // 50000 and a limit of 2147483647 it stops at 10000000000, before the layer count is
            // multiplied in. The overflow test comes first because a wrapped product could look
            // small.
            if (__builtin_mul_overflow(v, f, &v) || v > limit) {
                return refuse("%s is more than %lld elements", p.first, (long long)limit);
            }
        }
    }
    return true;
}

bool gpt_model_file::read_vocab(gpt_vocab& vocab, int32_t n_vocab, bool counted) {
    // Without a count the entries start at once, and n_vocab alone says how many to read.
    if (counted) {
        int32_t count = 0;
        if (!bytes(&count, 4)) return refuse("the file ends inside the vocabulary");
        if (count != n_vocab) {
            fprintf(stderr, "%s: invalid model file '%s' (bad vocab size %d != %d)\n", func_,
                    path_.c_str(), count, n_vocab);
            return false;
        }
    }
    std::string text;
    for (int32_t i = 0; i < n_vocab; ++i) {
        uint32_t len = 0;
        if (!bytes(&len, 4)) return refuse("the file ends inside the vocabulary");
        // Tested before the resize, so a damaged length cannot ask for up to 4 GiB of memory.
        if (len > left()) {
            return refuse("token %d is %u bytes long, %llu bytes are left", i, len,
                          (unsigned long long)left());
        }
        text.resize(len);
        if (len > 0 && !bytes(&text[0], len)) return refuse("the file ends inside the vocabulary");
        // Ids are the positions in the file. If a text occurs twice, token_to_id keeps the later
        // id while id_to_token keeps both entries. An empty text is accepted. Entries stored
        // before a failure stay in the vocabulary.
        vocab.token_to_id[text] = i;
        vocab.id_to_token[i] = text;
    }
    return true;
}

gpt_load_result gpt_model_file::read_tensors(std::map<std::string, gpt_tensor_slot>& slots,
                                             const gpt_record_rules& rules, size_t& total_bytes,
                                             int& n_tensors) {
    total_bytes = 0;
    n_tensors = 0;
    std::string name;
    while (left() > 0) {
        // A head takes 12 bytes; the extents, the name and the data follow it in that order.
        int32_t head[3] = {0, 0, 0}; // n_dims, name length, type
        // too few bytes for a record head end the records, as the end of the file does
        if (left() < sizeof head) break;
        if (!bytes(head, sizeof head)) {
            refuse("the file ends inside a tensor record");
            return GPT_LOAD_FAILED;
        }
        const int32_t n_dims = head[0], name_len = head[1], type = head[2];
        // the families hold vectors and matrices only
        if (n_dims < 1 || n_dims > 2) {
            refuse("a tensor record has %d dimensions, expected 1 or 2", n_dims);
            return GPT_LOAD_FAILED;
        }
        // A vector fills only the first extent. The second stays 1, which is also a slot's
        // default, so both kinds pass through the same comparison.
        int32_t ne[2] = {1, 1};
        if (!bytes(ne, sizeof(int32_t) * (size_t)n_dims)) {
            refuse("the file ends inside a tensor record");
            return GPT_LOAD_FAILED;
        }
        // The sign is tested before the cast, because a negative length would turn into a huge
        // unsigned one.
        if (name_len < 0 || (uint64_t)name_len > left()) {
            refuse("a tensor name of %d bytes, %llu bytes are left", name_len,
                   (unsigned long long)left());
            return GPT_LOAD_FAILED;
        }
        name.resize((size_t)name_len);
        if (name_len > 0 && !bytes(&name[0], (size_t)name_len)) {
            refuse("the file ends inside a tensor record");
            return GPT_LOAD_FAILED;
        }
        // Widened before multiplying: 65536 x 65536 does not fit in 32 bits.
        const int64_t n_elements = (int64_t)ne[0] * ne[1];

        // A name the loader did not register fails the whole load; it is not skipped.
        const auto it = slots.find(name);
        if (it == slots.end()) {
            fprintf(stderr, "%s: unknown tensor '%s' in model file\n", func_, name.c_str());
            return GPT_LOAD_FAILED;
        }
        gpt_tensor_slot& t = it->second;
        // In this order a wrong count fails here, so the shape test below sees only records with
        // the right number of elements, such as transposed ones.
        if (!rules.shape_first && n_elements != t.n_elements) {
            fprintf(stderr, "%s: tensor '%s' has wrong size in model file\n", func_, name.c_str());
            return GPT_LOAD_FAILED;
        }
        if (ne[0] != t.ne0 || ne[1] != t.ne1) {
            // A slot of 4096 x 16384 and a record of 16384 x 4096 hold the same 67108864 elements
            // and lead to a retry if the name is on the list. A square matrix looks the same both
            // ways, so its orientation goes unnoticed here.
            if (rules.transpose_retry && ne[0] == t.ne1 && ne[1] == t.ne0 &&
                gpt_should_transpose_layer(name)) {
                printf("\nFound a transposed tensor. This could be an older or newer model. "
                       "Retrying load...");
                return GPT_LOAD_RETRY;
            }
            switch (rules.shape_text) {
            case gpt_record_rules::shape_d:
                fprintf(stderr, "%s: tensor '%s' has wrong shape in model file: got [%d, %d], "
                        "expected [%d, %d]\n", func_, name.c_str(), ne[0], ne[1], (int)t.ne0, (int)t.ne1);
                break;
            case gpt_record_rules::shape_ld:
                fprintf(stderr, "%s: tensor '%s' has wrong shape in model file: got [%ld, %ld], "
                        "expected [%d, %d]\n", func_, name.c_str(), (long)ne[0], (long)ne[1],
                        (int)t.ne0, (int)t.ne1);
                break;
            case gpt_record_rules::shape_5d:
                fprintf(stderr, "%s: tensor '%s' has wrong shape in model file: got [%5d, %5d], "
                        "expected [%5d, %5d]\n", func_, name.c_str(), ne[0], ne[1], (int)t.ne0, (int)t.ne1);
                break;
            }
            return GPT_LOAD_FAILED;
        }
        if (rules.shape_first && n_elements != t.n_elements) {
            fprintf(stderr, "%s: tensor '%s' has wrong size in model file. got %d, expected %d\n", func_,
                    name.c_str(), (int)n_elements, (int)t.n_elements);
            return GPT_LOAD_FAILED;
        }
        size_t block_bytes = 0;
        int64_t block_elements = 0;
        if (!rules.record_type(type, &block_bytes, &block_elements)) {
            fprintf(stderr, rules.unknown_type_text, func_, type);
            return GPT_LOAD_FAILED;
        }
        // Multiplying before dividing keeps the figure whole: a 4096 x 4096 matrix with 18-byte
        // blocks of 32 elements gives 9437184 bytes. An F32 record for an F16 slot comes out twice
        // too large and is turned away below.
        const size_t record_bytes = block_bytes * (size_t)n_elements / (size_t)t.blck;
        if (record_bytes != t.n_bytes) {
            fprintf(stderr, "%s: tensor '%s' has wrong size in model file: got %zu, expected %zu\n",
                    func_, name.c_str(), record_bytes, t.n_bytes);
            // Families that set size_retry take the mismatch as a sign of another format code.
            return rules.size_retry ? GPT_LOAD_RETRY : GPT_LOAD_FAILED;
        }
        // Asked separately from the read, so a truncated file is reported with both byte counts.
        if (t.n_bytes > left()) {
            refuse("tensor '%s' needs %zu bytes, %llu are left", name.c_str(), t.n_bytes,
                   (unsigned long long)left());
            return GPT_LOAD_FAILED;
        }
        if (!bytes(t.data, t.n_bytes)) {
            refuse("tensor '%s' could not be read", name.c_str());
            return GPT_LOAD_FAILED;
        }
        // Marks the slot as filled, so the pass after the loop does not zero it. A repeated name
        // overwrites the data and is counted again in both totals.
        t.seen = true;
        total_bytes += t.n_bytes;
        // The count goes up whether or not dots are printed. 285 tensors give 35 dots, and the
        // flush makes each one visible at once.
        if (++n_tensors % 8 == 0 && rules.progress) {
            printf(".");
            fflush(stdout);
        }
    }

    // What the file lacks is zero, not whatever the arena held.
    std::string missing;
    int n_missing = 0;
    for (auto& s : slots) {
        // Optional tensors keep whatever the arena held, and without a warning.
        if (s.second.seen || s.second.optional) continue;
        zero_bytes(s.second.data, s.second.n_bytes);
        // The counter is raised inside the expression, so the first name gets no comma. Names come
        // out in the map's sorted order.
        missing += (n_missing++ ? ", " : "") + s.first;
    }
    if (n_missing > 0) {
        fprintf(stderr, "%s: warning: model file '%s' lacks %d tensors, zeroed: %s\n", func_,
                path_.c_str(), n_missing, missing.c_str());
    }
    // Missing tensors only cause a warning: a file with no records at all still counts as loaded.
    return GPT_LOAD_DONE;
}

bool gpt_arena_fits(gpt_model_file& file, uint64_t bytes) {
    // The cast comes before the shift because 2^39 does not fit in an int. An arena of exactly
    // this size is still accepted.
    const uint64_t limit = (uint64_t)1 << 39;
    return bytes <= limit ||
           file.refuse("an arena of %llu bytes, more than 512 GiB", (unsigned long long)bytes);
}

void gpt_print_ctx_size(const char* func, uint64_t bytes) {
    printf("%s: ggml ctx size = %6.2f MB\n", func, (double)bytes / (1024.0 * 1024.0));
}

void gpt_offload_layers(const char* func, int32_t gpu_layers,
                        const std::vector<std::vector<ggml_tensor*>>& layer_matrices) {
    // Zero or a negative count means no offload, and the device is not even queried.
    if (gpu_layers <= 0) return;
    // Asking for 40 layers of a 28-layer model gives 28, which keeps the index below inside the
    // vector.
    const int32_t n = std::min<int32_t>(gpu_layers, (int32_t)layer_matrices.size());
    // Checked before any tensor is marked, so without a device each backend field stays unchanged.
    if (ggml_cuda_get_device_count() <= 0) {
        fprintf(stderr, "%s: no usable GPU: gpu_layers = %d ignored, all layers stay on the CPU\n",
                func, gpu_layers);
        return;
    }
    fprintf(stderr, "%s: [CUDA] offloading %d layers to GPU\n", func, n);
    size_t vram = 0;
    for (int32_t i = 0; i < n; ++i) {
        for (ggml_tensor* t : layer_matrices[(size_t)i]) {
            // The tensor's current data is handed over as the source, so the weights must have
            // been read before this loop runs.
            t->backend = GGML_BACKEND_GPU;
            ggml_cuda_transform_tensor(t->data, t);
            vram += ggml_nbytes(t);
        }
    }
    // Adds up the tensors' own sizes, rounded down to whole megabytes.
    fprintf(stderr, "%s: [CUDA] total VRAM used: %zu MB\n", func, vram / 1024 / 1024);
}
