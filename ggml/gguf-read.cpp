// GGUF reading: the file parser (versions 1 to 3, metadata only or with the
// data section loaded into a new tensor context), construction, release and
// the read accessors. Every count and length from the file is checked
// against the bytes the file still holds before anything is allocated.
#include "gguf-impl.h"
#include "ggml-impl.h"

#include <inttypes.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

namespace {

// Indexed by the type code itself, so the position of a name is the code stored in a file: code 4
// is "u32", code 8 is "str". The order must match enum gguf_type.
const char* const k_type_names[GGUF_TYPE_COUNT] = {
    "u8", "i8", "u16", "i16", "u32", "i32", "f32", "bool", "str", "arr", "u64", "i64", "f64",
};

// Same indexing as k_type_names. The zeros mark types without a fixed size; read_value divides by
// an entry of this table, so it has to turn STRING and ARRAY aside before it gets there.
const size_t k_type_sizes[GGUF_TYPE_COUNT] = {
    1, 1, 2, 2, 4, 4, 4, 1, /* STRING */ 0, /* ARRAY */ 0, 8, 8, 8,
};

const char* const k_func = "gguf_init_from_file";

// Sequential reader over the file that counts the bytes delivered and knows
// how many the file still holds, so that no count read from it can make us
// allocate more than the file could fill.
struct gguf_reader {
    FILE*    file;
    bool     v1;        // version 1: u32 counts, string lengths and dimensions
    uint64_t file_size; // bytes in the file
    // Counts from the first byte of the file, magic included, since the padded start of the data
    // section is computed from it.
    size_t   consumed = 0;
    char     why[256] = {}; // detail of a new kind of rejection; empty for a short read

    // Clamped at 0 because file_size is 0 for anything but a regular file, where a plain
    // subtraction would wrap to a huge number and defeat the checks built on it.
    uint64_t remaining() const { return consumed < file_size ? file_size - consumed : 0; }

    bool read(void* dst, size_t n) {
        // An element size of 1 makes fread return a byte count, so a short read still advances
        // consumed by what was really delivered.
        const size_t got = fread(dst, 1, n, file);
        consumed += got;
        return got == n;
    }

    // Fixed-size fields are copied as they lie in the file, with no byte swapping, so the width of
    // T must equal the width of the field.
    template <typename T>
    bool read(T* dst) { return read(dst, sizeof(*dst)); }

    // A count or length: u32 in version 1, u64 otherwise.
    bool read_count(uint64_t* n) {
        // The 32-bit count goes through a local because reading 4 bytes straight into a uint64_t
        // would leave its other half unset.
        if (v1) {
            uint32_t n32;
            if (!read(&n32)) return false;
            *n = n32;
            return true;
        }
        return read(n);
    }

    // Bytes that read_count takes from the file: 4 in version 1, otherwise 8. The plausibility
    // checks use it as the least size of a string.
    size_t count_width() const { return v1 ? sizeof(uint32_t) : sizeof(uint64_t); }

    // Always returns false, so a caller can record the reason and fail in one statement. The
    // format attribute counts the hidden this pointer as argument 1, hence 2 and 3.
    __attribute__((format(printf, 2, 3))) bool reject(const char* fmt, ...) {
        va_list args;
        va_start(args, fmt);
        vsnprintf(why, sizeof(why), fmt, args);
        va_end(args);
        return false;
    }

    // Reads a length and then that many bytes. Once the buffer is allocated it belongs to the
    // record, even if the read of its bytes fails, and gguf_free releases it.
    bool read_str(struct gguf_str* s) {
        uint64_t n;
        if (!read_count(&n)) return false;
        // With 10 bytes left, a length of 20 is refused here before any memory is requested. The
        // check also keeps n + 1 below from wrapping to 0.
        if (n > remaining()) {
            return reject("string of %" PRIu64 " bytes, but only %" PRIu64 " bytes are left in the file",
                          n, remaining());
        }
        // The extra zeroed byte is the terminator; the file stores none. It lets keys and names go
        // straight to strcmp and printf.
        s->data = (char*)calloc(n + 1, 1);
        if (s->data == NULL) return reject("out of memory for a string of %" PRIu64 " bytes", n);
        s->n = n;
        return read(s->data, n);
    }
};

// One line on standard error: the section's message, with the reason when
// the rejection is more than a short read.
void report(const char* what, const char* why) {
    // An empty reason means a short read or an invalid code that was rejected without detail, and
    // then the section's message stands alone.
    if (why[0] != '\0') {
        fprintf(stderr, "%s: %s: %s\n", k_func, what, why);
    } else {
        fprintf(stderr, "%s: %s\n", k_func, what);
    }
}

// Reads the value that follows a record's type code; kv->type must already be set and below
// GGUF_TYPE_COUNT. On failure the value may be half filled, but in a state gguf_free can release.
bool read_value(gguf_reader& r, struct gguf_kv* kv) {
    union gguf_value* v = &kv->value;
    switch (kv->type) {
        case GGUF_TYPE_UINT8:   return r.read(&v->uint8);
        case GGUF_TYPE_INT8:    return r.read(&v->int8);
        case GGUF_TYPE_UINT16:  return r.read(&v->uint16);
        case GGUF_TYPE_INT16:   return r.read(&v->int16);
        case GGUF_TYPE_UINT32:  return r.read(&v->uint32);
        case GGUF_TYPE_INT32:   return r.read(&v->int32);
        case GGUF_TYPE_FLOAT32: return r.read(&v->float32);
        case GGUF_TYPE_UINT64:  return r.read(&v->uint64);
        case GGUF_TYPE_INT64:   return r.read(&v->int64);
        case GGUF_TYPE_FLOAT64: return r.read(&v->float64);
        case GGUF_TYPE_BOOL: {
            // a byte other than 0 or 1 must not become an invalid bool
            uint8_t b;
            if (!r.read(&b)) return false;
            v->bool_ = b != 0;
            return true;
        }
        case GGUF_TYPE_STRING: return r.read_str(&v->str);
        case GGUF_TYPE_ARRAY: {
            uint32_t type;
            uint64_t n;
            if (!r.read(&type)) return false;
            // Arrays of arrays are refused. The range check must come before type is used as an
            // index into the tables, and excluding ARRAY keeps its size of 0 out of the division
            // below.
            if (type >= GGUF_TYPE_COUNT || type == GGUF_TYPE_ARRAY) return false;
            if (!r.read_count(&n)) return false;
            // gguf_get_arr_n returns an int, so a larger count could not be reported.
            if (n > INT_MAX) {
                return r.reject("key '%s': array of %" PRIu64 " elements (at most %d)",
                                kv->key.data, n, INT_MAX);
            }
            // Set before anything is allocated, because gguf_free looks at the element type to
            // decide whether the elements own memory.
            v->arr.type = (enum gguf_type)type;
            if (type == GGUF_TYPE_STRING) {
                // Each string needs at least its length field, so 80 bytes left can hold at most
                // 10 strings with 8-byte lengths, or 20 in version 1.
                if (n > r.remaining() / r.count_width()) {
                    return r.reject("key '%s': array of %" PRIu64 " strings, but only %" PRIu64
                                    " bytes are left in the file",
                                    kv->key.data, n, r.remaining());
                }
                // Zeroed records have NULL data pointers, so if a later string fails, gguf_free
                // can walk all n of them. Asking for at least one record keeps an empty array from
                // yielding NULL.
                struct gguf_str* strs = (struct gguf_str*)calloc(n > 0 ? n : 1, sizeof(*strs));
                if (strs == NULL) return r.reject("key '%s': out of memory", kv->key.data);
                // Pointer and count are stored before the strings are read; otherwise a failure in
                // the loop would leak the strings already read.
                v->arr.data = strs;
                v->arr.n    = n;
                for (uint64_t i = 0; i < n; ++i) {
                    if (!r.read_str(&strs[i])) return false;
                }
                return true;
            }
            const size_t esize = k_type_sizes[type];
            // Dividing avoids the overflow that n * esize could have. With 10 bytes left and
            // 4-byte elements, 10 / 4 allows 2 elements and a count of 3 is refused.
            if (n > r.remaining() / esize) {
                return r.reject("key '%s': array of %" PRIu64 " %s elements, but only %" PRIu64
                                " bytes are left in the file",
                                kv->key.data, n, k_type_names[type], r.remaining());
            }
            const size_t nbytes = n * esize;
            // never NULL, so that callers may copy from an empty array
            v->arr.data = malloc(nbytes > 0 ? nbytes : 1);
            if (v->arr.data == NULL) return r.reject("key '%s': out of memory", kv->key.data);
            v->arr.n = n;
            return r.read(v->arr.data, nbytes);
        }
        default: return false;
    }
}

// Reads n_kv records into an array owned by ctx. On failure the records read so far stay in ctx,
// and the caller releases them through gguf_free.
bool read_kvs(gguf_reader& r, struct gguf_context* ctx, uint64_t n_kv) {
    // a record takes at least a length, a type code and one value byte
    const uint64_t min_record = r.count_width() + sizeof(uint32_t) + 1;
    // The minimum is 8 + 4 + 1 = 13 bytes, or 9 in version 1, so 130 bytes left allow at most 10
    // records. The INT_MAX limit matches the int indices of the accessors.
    if (n_kv > INT_MAX || n_kv > r.remaining() / min_record) {
        return r.reject("n_kv %" PRIu64 " is more than the %" PRIu64
                        " bytes left in the file can hold (at most %" PRIu64 ")",
                        n_kv, r.remaining(), r.remaining() / min_record);
    }
    // ctx->kv stays NULL with a count of 0, which lookups and gguf_free handle because their loops
    // do not run.
    if (n_kv == 0) return true;
    ctx->kv = (struct gguf_kv*)calloc(n_kv, sizeof(struct gguf_kv));
    if (ctx->kv == NULL) return r.reject("out of memory for %" PRIu64 " records", n_kv);
    // The count enters the header only once the zeroed array exists, so header.n_kv always
    // describes memory that gguf_free may walk. Records not yet reached have NULL keys and type
    // code 0, which owns nothing.
    ctx->header.n_kv = n_kv;

    for (uint64_t i = 0; i < n_kv; ++i) {
        struct gguf_kv* kv = &ctx->kv[i];
        uint32_t type;
        if (!r.read_str(&kv->key)) return false;
        if (!r.read(&type)) return false;
        // Checked before the cast, since the code later indexes the type tables.
        if (type >= GGUF_TYPE_COUNT) return false;
        kv->type = (enum gguf_type)type;
        if (!read_value(r, kv)) return false;
    }
    return true;
}

// Reads the tensor descriptions, not their data. Whether shapes fit their types and offsets lie
// inside the data section is left to size_tensors, which needs the alignment first.
bool read_infos(gguf_reader& r, struct gguf_context* ctx, uint64_t n_tensors) {
    // name length, n_dims, type and offset
    const uint64_t min_record = r.count_width() + 2 * sizeof(uint32_t) + sizeof(uint64_t);
    // The least record is 8 + 8 + 8 = 24 bytes, or 20 in version 1, so 240 bytes left allow at
    // most 10 tensors. The dimensions are not counted, which makes the limit generous but still
    // bounded by the file.
    if (n_tensors > INT_MAX || n_tensors > r.remaining() / min_record) {
        return r.reject("n_tensors %" PRIu64 " is more than the %" PRIu64
                        " bytes left in the file can hold (at most %" PRIu64 ")",
                        n_tensors, r.remaining(), r.remaining() / min_record);
    }
    if (n_tensors == 0) return true;
    ctx->infos = (struct gguf_tensor_info*)calloc(n_tensors, sizeof(struct gguf_tensor_info));
    if (ctx->infos == NULL) return r.reject("out of memory for %" PRIu64 " records", n_tensors);
    // As with the key-value records, the count is published after the allocation so that a partly
    // read array can be released.
    ctx->header.n_tensors = n_tensors;

    for (uint64_t i = 0; i < n_tensors; ++i) {
        struct gguf_tensor_info* info = &ctx->infos[i];
        // Unused dimensions must be 1, not 0, because the element count is the product over all of
        // them: a 2-dimensional 64 x 3 tensor is held as 64 x 3 x 1 x 1.
        for (int j = 0; j < GGML_MAX_DIMS; ++j) info->ne[j] = 1;

        if (!r.read_str(&info->name)) return false;
        if (!r.read(&info->n_dims)) return false;
        // Has to precede the loop below, which writes n_dims entries into the fixed array ne.
        if (info->n_dims > GGML_MAX_DIMS) return false;
        if (info->n_dims == 0) {
            return r.reject("tensor '%s': n_dims 0 (1 to %d)", info->name.data, GGML_MAX_DIMS);
        }
        for (uint32_t j = 0; j < info->n_dims; ++j) {
            if (!r.read_count(&info->ne[j])) return false;
            // Later steps cast the dimensions to int64_t; a larger value would turn negative
            // there. A dimension of 0 is accepted.
            if (info->ne[j] > (uint64_t)INT64_MAX) {
                return r.reject("tensor '%s': ne[%u] = %" PRIu64 " (at most %" PRId64 ")",
                                info->name.data, j, info->ne[j], INT64_MAX);
            }
        }
        uint32_t type;
        if (!r.read(&type)) return false;
        // rows 4 and 5 are retired: their block size is 0
        if (type >= GGML_TYPE_COUNT || ggml_blck_size((enum ggml_type)type) == 0) {
            return r.reject("tensor '%s': type %u (0 to %d, except the retired 4 and 5)",
                            info->name.data, type, GGML_TYPE_COUNT - 1);
        }
        info->type = (enum ggml_type)type;
        if (!r.read(&info->offset)) return false;
    }
    return true;
}

// Takes "general.alignment" when present; false (with a message) when it is
// not a u32 power of two.
bool take_alignment(struct gguf_context* ctx) {
    // The default stands unless the key below replaces it.
    ctx->alignment = GGUF_DEFAULT_ALIGNMENT;
    const int key_id = gguf_find_key(ctx, GGUF_KEY_GENERAL_ALIGNMENT);
    if (key_id < 0) return true;
    const struct gguf_kv* kv = &ctx->kv[key_id];
    // The type is tested before the union is read as uint32; another type would have filled a
    // different member.
    if (kv->type != GGUF_TYPE_UINT32) {
        fprintf(stderr, "%s: invalid alignment: %s is of type %s (must be u32)\n", k_func,
                GGUF_KEY_GENERAL_ALIGNMENT, k_type_names[kv->type]);
        return false;
    }
    if (!gguf_alignment_is_valid(kv->value.uint32)) {
        fprintf(stderr, "%s: invalid alignment: %s is %u (must be a non-zero power of two)\n",
                k_func, GGUF_KEY_GENERAL_ALIGNMENT, kv->value.uint32);
        return false;
    }
    ctx->alignment = kv->value.uint32;
    return true;
}

// Bytes of a tensor whose shape size_tensors accepted.
size_t tensor_nbytes(const struct gguf_tensor_info* info) {
    // The product cannot wrap because size_tensors calls this only after its overflow check has
    // passed for the same tensor.
    const uint64_t n = info->ne[0] * info->ne[1] * info->ne[2] * info->ne[3];
    // Dividing first is exact, as the element count is a multiple of the block size. For example,
    // 64 elements in blocks of 32 elements and 18 bytes give 64 / 32 * 18 = 36 bytes.
    return (size_t)(n / ggml_blck_size(info->type) * ggml_type_size(info->type));
}

// Byte size of the data section; false (with a message) for a shape its type
// cannot hold or sizes beyond 63 bits. With check_bounds every tensor's bytes
// must lie inside the data section.
bool size_tensors(struct gguf_context* ctx, bool check_bounds) {
    // Expects ctx->alignment and ctx->offset to be set already, since both enter the sums below.
    ctx->size = 0;
    for (uint64_t i = 0; i < ctx->header.n_tensors; ++i) {
        const struct gguf_tensor_info* info = &ctx->infos[i];
        const int64_t blck = ggml_blck_size(info->type);

        // the element count times the block bytes must fit, so that every
        // size the tensor library derives from the shape does too
        int64_t n = 1;
        bool overflow = false;
        for (int j = 0; j < GGML_MAX_DIMS; ++j) {
            // The flag is accumulated because n goes on with the wrapped product; a later
            // dimension of 0 or 1 must not hide an earlier overflow.
            overflow |= __builtin_mul_overflow(n, (int64_t)info->ne[j], &n);
        }
        int64_t unused;
        if (overflow || __builtin_mul_overflow(n, (int64_t)ggml_type_size(info->type), &unused)) {
            fprintf(stderr,
                    "%s: tensor '%s' is too large: %" PRIu64 " x %" PRIu64 " x %" PRIu64
                    " x %" PRIu64 " elements of %s (at most %" PRId64 " bytes)\n",
                    k_func, info->name.data, info->ne[0], info->ne[1], info->ne[2], info->ne[3],
                    ggml_type_name(info->type), INT64_MAX);
            return false;
        }
        if (n % blck != 0) {
            fprintf(stderr, "%s: tensor '%s' number of elements (%" PRId64
                            ") is not a multiple of block size (%d)\n",
                    k_func, info->name.data, n, (int)blck);
            return false;
        }
        // blocks never straddle rows
        if ((int64_t)info->ne[0] % blck != 0) {
            fprintf(stderr, "%s: tensor '%s' row length ne[0] (%" PRIu64
                            ") is not a multiple of block size (%d)\n",
                    k_func, info->name.data, info->ne[0], (int)blck);
            return false;
        }
        const size_t nbytes = tensor_nbytes(info);
        // Every tensor takes up whole alignment units: 36 bytes at alignment 32 count as 64.
        const size_t padded = gguf_pad(nbytes, ctx->alignment);
        // The tests catch, in order, a wrap in the padding, in the running size, and in the file
        // position of the section's end. The last one adds ctx->size + padded, which is meaningful
        // only after the second has passed.
        if (padded < nbytes || ctx->size > SIZE_MAX - padded ||
            ctx->offset > SIZE_MAX - (ctx->size + padded)) {
            fprintf(stderr, "%s: the data section is too large: tensor '%s' overflows it\n",
                    k_func, info->name.data);
            return false;
        }
        ctx->size += padded;
    }

    if (!check_bounds) return true;
    // A second pass, because an offset can be judged only against the final section size.
    for (uint64_t i = 0; i < ctx->header.n_tensors; ++i) {
        const struct gguf_tensor_info* info = &ctx->infos[i];
        const size_t nbytes = tensor_nbytes(info);
        // Testing the offset first keeps the subtraction from wrapping. With a section of 64
        // bytes, 40 bytes at offset 32 are refused, since only 32 remain.
        if (info->offset > ctx->size || nbytes > ctx->size - info->offset) {
            fprintf(stderr, "%s: tensor '%s' data (%zu bytes at offset %" PRIu64
                            ") lies outside the data section (%zu bytes)\n",
                    k_func, info->name.data, nbytes, info->offset, ctx->size);
            return false;
        }
    }
    return true;
}

// Fills the new tensor context: the data blob unless no_alloc, then one
// tensor per info. False (with a message) on failure; the caller frees.
bool create_tensors(gguf_reader& r, struct gguf_context* ctx, struct ggml_context* ctx_data,
                    bool no_alloc) {
    struct ggml_tensor* blob = NULL;
    if (!no_alloc) {
        // The whole section becomes one tensor of bytes, made first in the context, so the tensors
        // below can share its memory instead of each having a copy.
        blob = ggml_new_tensor_1d(ctx_data, GGML_TYPE_I8, (int64_t)ctx->size);
        // an empty section gives the blob no data to read into
        if (blob == NULL || fseek(r.file, (long)ctx->offset, SEEK_SET) != 0 ||
            (ctx->size > 0 && !r.read(blob->data, ctx->size))) {
            fprintf(stderr, "%s: failed to read tensor data\n", k_func);
            return false;
        }
        // This memory lives in ctx_data, so the pointer is valid only as long as that tensor
        // context is.
        ctx->data = blob->data;
    }

    // From here on a new tensor gets a record but no data of its own. The pool is sized for
    // exactly that, with room for the data just once, in the blob.
    ggml_set_no_alloc(ctx_data, true);
    for (uint64_t i = 0; i < ctx->header.n_tensors; ++i) {
        const struct gguf_tensor_info* info = &ctx->infos[i];
        const int64_t ne[GGML_MAX_DIMS] = {
            (int64_t)info->ne[0], (int64_t)info->ne[1], (int64_t)info->ne[2], (int64_t)info->ne[3],
        };
        struct ggml_tensor* cur = ggml_new_tensor(ctx_data, info->type, (int)info->n_dims, ne);
        if (cur == NULL) {
            fprintf(stderr, "%s: failed to read the tensor data\n", k_func);
            return false;
        }
        ggml_set_name(cur, info->name.data);
        // Points the tensor into the blob; the bounds pass of size_tensors made sure that offset
        // and size stay inside it. Without loading, data is left as the library set it.
        if (!no_alloc) cur->data = (char*)blob->data + info->offset;
    }
    // Restores the setting the caller asked for, as the context is handed over for further use.
    ggml_set_no_alloc(ctx_data, no_alloc);
    return true;
}

// Closes the file on every way out of the reader.
struct file_closer {
    FILE* file;
    ~file_closer() { fclose(file); }
};

// Frees the characters, not the record, which sits inside a larger allocation. A NULL pointer from
// a record that was never filled is fine for free.
void free_str(struct gguf_str* s) { free(s->data); }

} // namespace

// ---------------------------------------------------------------------------
// Shared with the writer

size_t gguf_type_size(uint32_t type) { return type < GGUF_TYPE_COUNT ? k_type_sizes[type] : 0; }

struct gguf_context* gguf_context_new(void) {
    struct gguf_context* ctx = (struct gguf_context*)ggml_aligned_malloc(sizeof(struct gguf_context));
    if (ctx == NULL) return NULL;
    // gguf_free relies on these zeros: a context given up early has NULL arrays and counts of 0.
    memset(ctx, 0, sizeof(*ctx));
    memcpy(ctx->header.magic, GGUF_MAGIC, sizeof(ctx->header.magic));
    ctx->header.version = GGUF_VERSION;
    ctx->alignment      = GGUF_DEFAULT_ALIGNMENT;
    return ctx;
}

// ---------------------------------------------------------------------------
// Construction and release

struct gguf_context* gguf_init_empty(void) { return gguf_context_new(); }

// Parses in file order: magic, version, counts, key-value records, tensor infos. Then it derives
// the alignment, the data offset and the sizes, and creates tensors if params.ctx is set. The
// caller owns the result and, separately, the tensor context stored in *params.ctx. NULL means
// failure.
struct gguf_context* gguf_init_from_file(const char* fname, struct gguf_read_params params) {
    FILE* file = fopen(fname, "rb");
    if (file == NULL) return NULL;
    // Created only after fopen has succeeded, so that its destructor has a file to close on each
    // return below.
    file_closer closer{file};

    // Counts are checked against the file's size; what has none (a pipe)
    // can hold no records.
    struct stat st;
    const uint64_t file_size =
        fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode) ? (uint64_t)st.st_size : 0;
    // The version is not known yet, so v1 starts as false and is set before the first count is
    // read.
    gguf_reader r{file, false, file_size};

    char magic[4];
    // Read without the reader's own method because the message below needs the number of bytes
    // that arrived; consumed is therefore set by hand.
    const size_t got = fread(magic, 1, sizeof(magic), file);
    r.consumed = got;
    if (got != sizeof(magic) || memcmp(magic, GGUF_MAGIC, sizeof(magic)) != 0) {
        // only the bytes read, unprintable ones escaped
        char shown[4 * 4 + 1];
        // Each byte takes at most 4 characters, as in \x00, so 4 bytes and the terminator fit the
        // 17 characters. The bytes 'G', 'G', 0, 'F' are shown as GG\x00F.
        size_t len = 0;
        for (size_t i = 0; i < got; ++i) {
            const unsigned char c = (unsigned char)magic[i];
            if (c >= 0x20 && c < 0x7f) {
                shown[len++] = (char)c;
            } else {
                len += (size_t)snprintf(shown + len, sizeof(shown) - len, "\\x%02x", c);
            }
        }
        shown[len] = '\0';
        fprintf(stderr, "%s: invalid magic characters %s.\n", k_func, shown);
        return NULL;
    }

    struct gguf_context* ctx = gguf_context_new();
    if (ctx == NULL) return NULL;
    memcpy(ctx->header.magic, magic, sizeof(magic));

    uint64_t n_tensors = 0;
    uint64_t n_kv      = 0;
    bool ok = r.read(&ctx->header.version);
    if (ok) {
        // Must happen before read_count, which picks the field width by this flag.
        r.v1 = ctx->header.version == 1;
        // The counts stay in locals because the header may hold them only once the arrays they
        // describe exist.
        ok = r.read_count(&n_tensors) && r.read_count(&n_kv);
        if (r.v1) fprintf(stderr, "%s: GGUFv1 is deprecated. please update if possible.\n", k_func);
    }
    if (!ok) {
        fprintf(stderr, "%s: failed to read header\n", k_func);
        gguf_free(ctx);
        return NULL;
    }

    if (!read_kvs(r, ctx, n_kv)) {
        report("failed to read key-value pairs", r.why);
        gguf_free(ctx);
        return NULL;
    }
    if (!read_infos(r, ctx, n_tensors)) {
        report("failed to read tensor info", r.why);
        gguf_free(ctx);
        return NULL;
    }
    // Needs the key-value records, and must run before the offset and the sizes, which are padded
    // with its result.
    if (!take_alignment(ctx)) {
        gguf_free(ctx);
        return NULL;
    }
    // The data section starts at the next aligned position after the metadata: 1000 bytes read at
    // alignment 32 give offset 1024. This has to be taken before the blob is read, as that
    // advances consumed too.
    ctx->offset = gguf_pad(r.consumed, ctx->alignment);

    const bool load_data = params.ctx != NULL && !params.no_alloc;
    // Runs for metadata-only reads as well, to fill ctx->size and refuse impossible shapes; just
    // the bounds pass depends on load_data.
    if (!size_tensors(ctx, load_data)) {
        gguf_free(ctx);
        return NULL;
    }
    if (params.ctx == NULL) return ctx;

    // the data section must be in the file before a pool is sized for it
    if (load_data && ctx->size > 0 &&
        (ctx->offset > file_size || ctx->size > file_size - ctx->offset)) {
        fprintf(stderr, "%s: failed to read tensor data\n", k_func);
        gguf_free(ctx);
        return NULL;
    }

    // exact: one record per tensor, plus the blob's record and its bytes,
    // which the pool pads to GGML_MEM_ALIGN (alignments below 16 exist)
    const size_t n = (size_t)ctx->header.n_tensors;
    // Without loading, there is neither a blob record nor data in the pool. With loading, a
    // section of 40 bytes at alignment 8 takes 48 bytes when the pool's alignment is 16. The NULL
    // buffer makes the library allocate the pool itself.
    struct ggml_init_params pool = {
        load_data ? (n + 1) * ggml_tensor_overhead() + gguf_pad(ctx->size, GGML_MEM_ALIGN)
                  : n * ggml_tensor_overhead(),
        NULL,
        params.no_alloc,
    };
    struct ggml_context* ctx_data = ggml_init(pool);
    if (ctx_data == NULL) {
        fprintf(stderr, "%s: failed to create a tensor context of %zu bytes (no free context or "
                        "out of memory)\n",
                k_func, pool.mem_size);
        gguf_free(ctx);
        return NULL;
    }
    // On failure both contexts are released here, and the caller's pointer is cleared so it does
    // not refer to the freed one.
    if (!create_tensors(r, ctx, ctx_data, params.no_alloc)) {
        ggml_free(ctx_data);
        gguf_free(ctx);
        *params.ctx = NULL;
        return NULL;
    }
    *params.ctx = ctx_data;
    return ctx;
}

// Also releases contexts the reader gave up halfway, which is why it depends on zeroed records and
// on counts set together with their arrays. The data section is not freed, as it belongs to the
// tensor context.
void gguf_free(struct gguf_context* ctx) {
    if (ctx == NULL) return;

    if (ctx->kv != NULL) {
        for (uint64_t i = 0; i < ctx->header.n_kv; ++i) {
            struct gguf_kv* kv = &ctx->kv[i];
            free_str(&kv->key);
            if (kv->type == GGUF_TYPE_STRING) {
                free_str(&kv->value.str);
            } else if (kv->type == GGUF_TYPE_ARRAY) {
                // Strings in an array own their characters, so they go before the array itself.
                // data is NULL when the allocation of the string records failed.
                if (kv->value.arr.type == GGUF_TYPE_STRING && kv->value.arr.data != NULL) {
                    struct gguf_str* strs = (struct gguf_str*)kv->value.arr.data;
                    for (uint64_t j = 0; j < kv->value.arr.n; ++j) free_str(&strs[j]);
                }
                free(kv->value.arr.data);
            }
        }
        free(ctx->kv);
    }

    if (ctx->infos != NULL) {
        // The name is the one thing an info owns; its data pointer is borrowed and left alone.
        for (uint64_t i = 0; i < ctx->header.n_tensors; ++i) free_str(&ctx->infos[i].name);
        free(ctx->infos);
    }

    // Pairs with ggml_aligned_malloc in gguf_context_new; plain free would not be the matching
    // call.
    ggml_aligned_free(ctx);
}

// ---------------------------------------------------------------------------
// Accessors

const char* gguf_type_name(enum gguf_type type) {
    GGML_ASSERT(type >= 0 && type < GGUF_TYPE_COUNT);
    return k_type_names[type];
}

uint32_t gguf_get_version(const struct gguf_context* ctx) { return ctx->header.version; }

size_t gguf_get_alignment(const struct gguf_context* ctx) { return ctx->alignment; }

// Where the data section begins in the file; stays 0 in a context made by gguf_context_new until
// something sets it.
size_t gguf_get_data_offset(const struct gguf_context* ctx) { return ctx->offset; }

void* gguf_get_data(const struct gguf_context* ctx) { return ctx->data; }

// The cast loses nothing for a context from a file, since read_kvs refuses counts above INT_MAX.
int gguf_get_n_kv(const struct gguf_context* ctx) { return (int)ctx->header.n_kv; }

// Linear search that returns the first match, so of duplicate keys the earliest in the file wins.
// Callers must test for -1 before using the result as a key_id.
int gguf_find_key(const struct gguf_context* ctx, const char* key) {
    for (uint64_t i = 0; i < ctx->header.n_kv; ++i) {
        if (strcmp(key, ctx->kv[i].key.data) == 0) return (int)i;
    }
    return -1;
}

// key_id must lie between 0 and gguf_get_n_kv - 1; neither this nor the other accessors check it.
// The returned string belongs to ctx and ends with it.
const char* gguf_get_key(const struct gguf_context* ctx, int key_id) {
    return ctx->kv[key_id].key.data;
}

enum gguf_type gguf_get_kv_type(const struct gguf_context* ctx, int key_id) {
    return ctx->kv[key_id].type;
}

enum gguf_type gguf_get_arr_type(const struct gguf_context* ctx, int key_id) {
    GGML_ASSERT(ctx->kv[key_id].type == GGUF_TYPE_ARRAY);
    return ctx->kv[key_id].value.arr.type;
}

int gguf_get_arr_n(const struct gguf_context* ctx, int key_id) {
    GGML_ASSERT(ctx->kv[key_id].type == GGUF_TYPE_ARRAY);
    return (int)ctx->kv[key_id].value.arr.n;
}

// For an array of strings this points to gguf_str records, not to characters; gguf_get_arr_str
// unpacks those. The pointer belongs to ctx.
const void* gguf_get_arr_data(const struct gguf_context* ctx, int key_id) {
    GGML_ASSERT(ctx->kv[key_id].type == GGUF_TYPE_ARRAY);
    return ctx->kv[key_id].value.arr.data;
}

// i must be below gguf_get_arr_n, which is left to the caller.
const char* gguf_get_arr_str(const struct gguf_context* ctx, int key_id, int i) {
    GGML_ASSERT(ctx->kv[key_id].type == GGUF_TYPE_ARRAY);
    // the elements of other arrays are no gguf_str records
    GGML_ASSERT(ctx->kv[key_id].value.arr.type == GGUF_TYPE_STRING);
    return ((const struct gguf_str*)ctx->kv[key_id].value.arr.data)[i].data;
}

// The scalar getters want the stored type exactly and convert nothing: asking for a u8 where the
// file holds a u32 fails the assertion, even if the value is small. Callers can ask
// gguf_get_kv_type first.
uint8_t gguf_get_val_u8(const struct gguf_context* ctx, int key_id) {
    GGML_ASSERT(ctx->kv[key_id].type == GGUF_TYPE_UINT8);
    return ctx->kv[key_id].value.uint8;
}

int8_t gguf_get_val_i8(const struct gguf_context* ctx, int key_id) {
    GGML_ASSERT(ctx->kv[key_id].type == GGUF_TYPE_INT8);
    return ctx->kv[key_id].value.int8;
}

uint16_t gguf_get_val_u16(const struct gguf_context* ctx, int key_id) {
    GGML_ASSERT(ctx->kv[key_id].type == GGUF_TYPE_UINT16);
    return ctx->kv[key_id].value.uint16;
}

int16_t gguf_get_val_i16(const struct gguf_context* ctx, int key_id) {
    GGML_ASSERT(ctx->kv[key_id].type == GGUF_TYPE_INT16);
    return ctx->kv[key_id].value.int16;
}

uint32_t gguf_get_val_u32(const struct gguf_context* ctx, int key_id) {
    GGML_ASSERT(ctx->kv[key_id].type == GGUF_TYPE_UINT32);
    return ctx->kv[key_id].value.uint32;
}

int32_t gguf_get_val_i32(const struct gguf_context* ctx, int key_id) {
    GGML_ASSERT(ctx->kv[key_id].type == GGUF_TYPE_INT32);
    return ctx->kv[key_id].value.int32;
}

float gguf_get_val_f32(const struct gguf_context* ctx, int key_id) {
    GGML_ASSERT(ctx->kv[key_id].type == GGUF_TYPE_FLOAT32);
    return ctx->kv[key_id].value.float32;
}

uint64_t gguf_get_val_u64(const struct gguf_context* ctx, int key_id) {
    GGML_ASSERT(ctx->kv[key_id].type == GGUF_TYPE_UINT64);
    return ctx->kv[key_id].value.uint64;
}

int64_t gguf_get_val_i64(const struct gguf_context* ctx, int key_id) {
    GGML_ASSERT(ctx->kv[key_id].type == GGUF_TYPE_INT64);
    return ctx->kv[key_id].value.int64;
}

double gguf_get_val_f64(const struct gguf_context* ctx, int key_id) {
    GGML_ASSERT(ctx->kv[key_id].type == GGUF_TYPE_FLOAT64);
    return ctx->kv[key_id].value.float64;
}

bool gguf_get_val_bool(const struct gguf_context* ctx, int key_id) {
    GGML_ASSERT(ctx->kv[key_id].type == GGUF_TYPE_BOOL);
    return ctx->kv[key_id].value.bool_;
}

// Returns the context's own characters, not a copy, so they must not be used after gguf_free.
const char* gguf_get_val_str(const struct gguf_context* ctx, int key_id) {
    GGML_ASSERT(ctx->kv[key_id].type == GGUF_TYPE_STRING);
    return ctx->kv[key_id].value.str.data;
}

int gguf_get_n_tensors(const struct gguf_context* ctx) { return (int)ctx->header.n_tensors; }

// Like gguf_find_key, the first match wins and -1 means there is none.
int gguf_find_tensor(const struct gguf_context* ctx, const char* name) {
    for (uint64_t i = 0; i < ctx->header.n_tensors; ++i) {
        if (strcmp(name, ctx->infos[i].name.data) == 0) return (int)i;
    }
    return -1;
}

const char* gguf_get_tensor_name(const struct gguf_context* ctx, int i) {
    return ctx->infos[i].name.data;
}

// Relative to the data section: a tensor at offset 64 in a file whose section starts at 1024 has
// its bytes at file position 1088.
size_t gguf_get_tensor_offset(const struct gguf_context* ctx, int i) {
    return (size_t)ctx->infos[i].offset;
}
