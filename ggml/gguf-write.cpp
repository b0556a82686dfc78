// GGUF editing and writing: setters for every value type, copying another
// context's key/values, tensor infos with their derived offsets, and the
// serialiser that writes a whole file, the meta part, or counts its size.
#include "gguf-impl.h"
#include "ggml-impl.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Growable output: data is NULL in counting mode.
struct gguf_write_buffer {
    // Once NULL it stays NULL, because buf_reserve reallocates only a non-NULL pointer; every
    // write then advances offset without touching memory.
    char*  data;
    // Also tracked when data is NULL, so the growth logic runs the same way whether bytes are
    // stored or only counted.
    size_t size;   // capacity
    size_t offset; // bytes written so far
    bool   fixed;  // caller memory of exactly the size needed: never grown
    bool   failed; // a growth failed: data was released and only counting goes on
};

// Starting size for gguf_write_to_file only; the size count starts from nothing and
// gguf_get_meta_data works on a buffer of the exact size.
const size_t k_initial_capacity = 16384;

// Makes room for k more bytes behind offset. Growth is taken from the size needed, not from the
// old capacity, so one step is enough even for a huge tensor: at offset 16000 with k = 1000, 17000
// bytes exceed 16384 and the new capacity is 25500. The spare third keeps many small writes from
// reallocating each time.
void buf_reserve(gguf_write_buffer* buf, size_t k) {
    if (buf->offset + k <= buf->size) return;
    GGML_ASSERT(!buf->fixed);
    const size_t new_size = (size_t)(1.5 * (double)(buf->offset + k));
    if (buf->data != NULL) {
        char* grown = (char*)realloc(buf->data, new_size);
        if (grown == NULL) {
            // a truncated buffer must not pass for a complete one
            free(buf->data);
            buf->failed = true;
        }
        buf->data = grown;
    }
    buf->size = new_size;
}

// Offset advances even when nothing is stored; that is what makes counting work and lets a failed
// run still end with the full size. The k > 0 test keeps memcpy away from a NULL src, which an
// empty tensor may have.
void buf_write(gguf_write_buffer* buf, const void* src, size_t k) {
    buf_reserve(buf, k);
    if (buf->data != NULL && k > 0) memcpy(buf->data + buf->offset, src, k);
    buf->offset += k;
}

// Copies the value's bytes as they lie in memory, so the width on disk is that of T. Callers name
// T explicitly where the source type differs from the stored width, as with enums and bool.
template <typename T>
void buf_write_val(gguf_write_buffer* buf, T val) {
    buf_write(buf, &val, sizeof(val));
}

// A 64-bit length followed by the bytes without a terminator: "abc" takes 8 + 3 = 11 bytes.
// Reserving for both parts first means at most one growth per string.
void buf_write_str(gguf_write_buffer* buf, const struct gguf_str* s) {
    buf_reserve(buf, sizeof(uint64_t) + s->n);
    buf_write_val<uint64_t>(buf, s->n);
    buf_write(buf, s->data, s->n);
}

void buf_write_zeros(gguf_write_buffer* buf, size_t k) {
    static const char zeros[256] = {};
    buf_reserve(buf, k);
    // Written in chunks of at most 256 bytes: k = 600 goes out as 256, 256 and 88. With k = 0
    // nothing is written.
    while (k > 0) {
        const size_t n = k < sizeof(zeros) ? k : sizeof(zeros);
        buf_write(buf, zeros, n);
        k -= n;
    }
}

// Writes the value only; the type code in front of it comes from gguf_serialize. The member read
// from the union must be the one that kv->type names.
void write_value(gguf_write_buffer* buf, const struct gguf_kv* kv) {
    const union gguf_value* v = &kv->value;
    switch (kv->type) {
        case GGUF_TYPE_UINT8:   buf_write_val(buf, v->uint8); break;
        case GGUF_TYPE_INT8:    buf_write_val(buf, v->int8); break;
        case GGUF_TYPE_UINT16:  buf_write_val(buf, v->uint16); break;
        case GGUF_TYPE_INT16:   buf_write_val(buf, v->int16); break;
        case GGUF_TYPE_UINT32:  buf_write_val(buf, v->uint32); break;
        case GGUF_TYPE_INT32:   buf_write_val(buf, v->int32); break;
        case GGUF_TYPE_FLOAT32: buf_write_val(buf, v->float32); break;
        case GGUF_TYPE_UINT64:  buf_write_val(buf, v->uint64); break;
        case GGUF_TYPE_INT64:   buf_write_val(buf, v->int64); break;
        case GGUF_TYPE_FLOAT64: buf_write_val(buf, v->float64); break;
        // Stored as exactly one byte holding 0 or 1, independent of how the compiler represents
        // bool.
        case GGUF_TYPE_BOOL:    buf_write_val<uint8_t>(buf, v->bool_ ? 1 : 0); break;
        case GGUF_TYPE_STRING:  buf_write_str(buf, &v->str); break;
        case GGUF_TYPE_ARRAY: {
            // Element type and count precede the elements, so an array of three 2-byte values
            // takes 4 + 8 + 6 = 18 bytes.
            buf_write_val<uint32_t>(buf, v->arr.type);
            buf_write_val<uint64_t>(buf, v->arr.n);
            if (v->arr.type == GGUF_TYPE_STRING) {
                const struct gguf_str* strs = (const struct gguf_str*)v->arr.data;
                for (uint64_t j = 0; j < v->arr.n; ++j) buf_write_str(buf, &strs[j]);
            } else {
                const size_t esize = gguf_type_size(v->arr.type);
                // A zero element size would write a count with no elements behind it, and a reader
                // would take the following bytes for the array's contents.
                if (esize == 0) GGUF_ABORT("invalid type");
                buf_write(buf, v->arr.data, v->arr.n * esize);
            }
            break;
        }
        default: GGUF_ABORT("invalid type");
    }
}

// The one routine behind file writing, size counting and filling caller memory; since all three
// run the same code, the counted size matches the bytes written as long as the context does not
// change in between.
void gguf_serialize(const struct gguf_context* ctx, gguf_write_buffer* buf, bool only_meta) {
    // a version-1 context is written in the version 2/3 layout, so it says 3
    const uint32_t version = ctx->header.version == 1 ? GGUF_VERSION : ctx->header.version;
    buf_write(buf, ctx->header.magic, sizeof(ctx->header.magic));
    buf_write_val<uint32_t>(buf, version);
    buf_write_val<uint64_t>(buf, ctx->header.n_tensors);
    buf_write_val<uint64_t>(buf, ctx->header.n_kv);

    for (uint64_t i = 0; i < ctx->header.n_kv; ++i) {
        const struct gguf_kv* kv = &ctx->kv[i];
        buf_write_str(buf, &kv->key);
        buf_write_val<uint32_t>(buf, kv->type);
        write_value(buf, kv);
    }

    for (uint64_t i = 0; i < ctx->header.n_tensors; ++i) {
        const struct gguf_tensor_info* info = &ctx->infos[i];
        buf_write_str(buf, &info->name);
        buf_write_val<uint32_t>(buf, info->n_dims);
        // Only the n_dims used dimensions are stored; the trailing ones that gguf_add_tensor sets
        // to 1 are left out.
        for (uint32_t j = 0; j < info->n_dims; ++j) buf_write_val<uint64_t>(buf, info->ne[j]);
        buf_write_val<uint32_t>(buf, info->type);
        buf_write_val<uint64_t>(buf, info->offset);
    }

    // Zeros up to the next multiple of the alignment: with alignment 32, a meta part ending at 100
    // gets 28 bytes and the data starts at 128. It comes before the only_meta return, so the
    // padding counts as part of the meta size.
    buf_write_zeros(buf, gguf_pad(buf->offset, ctx->alignment) - buf->offset);
    if (only_meta) return;

    size_t offset = 0; // within the data section
    for (uint64_t i = 0; i < ctx->header.n_tensors; ++i) {
        const struct gguf_tensor_info* info = &ctx->infos[i];
        // The offsets were already written with the infos above, so the data must land exactly
        // there. This stops the write if the stored offsets no longer follow from the sizes and
        // the current alignment.
        GGML_ASSERT(offset == info->offset);
        // Checked only when data is written: the meta part can be produced for tensors that have
        // no data yet.
        GGML_ASSERT(info->data != NULL || info->size == 0);
        buf_write(buf, info->data, info->size);
        // The last tensor is padded too, so the data section ends on an aligned size.
        const size_t padded = gguf_pad(info->size, ctx->alignment);
        buf_write_zeros(buf, padded - info->size);
        offset += padded;
    }
}

// Never returns NULL. A request for 0 bytes becomes 1, because malloc(0) may return NULL and would
// look like a failure.
void* xmalloc(size_t size) {
    void* p = malloc(size > 0 ? size : 1);
    GGML_ASSERT(p != NULL);
    return p;
}

// The result owns its memory and is released with free. The added terminator is not counted in n;
// it lets the text be passed on as a C string, as gguf_set_kv does with keys and values.
struct gguf_str str_copy(const char* text, size_t n) {
    struct gguf_str s;
    s.n    = n;
    s.data = (char*)xmalloc(n + 1);
    if (n > 0) memcpy(s.data, text, n);
    s.data[n] = '\0';
    return s;
}

struct gguf_str str_copy(const char* text) { return str_copy(text, strlen(text)); }

// Frees what the value owns but not the union itself. Numbers and bools own nothing; a string
// array owns each text as well as the array, and the texts must go first because their pointers
// lie in it.
void release_value(enum gguf_type type, union gguf_value* v) {
    if (type == GGUF_TYPE_STRING) {
        free(v->str.data);
    } else if (type == GGUF_TYPE_ARRAY) {
        if (v->arr.type == GGUF_TYPE_STRING) {
            struct gguf_str* strs = (struct gguf_str*)v->arr.data;
            for (uint64_t j = 0; j < v->arr.n; ++j) free(strs[j].data);
        }
        free(v->arr.data);
    }
}

// Stores an already copied value under key: in place when the key exists
// (its old value released only now, so that a value taken from this context
// stays valid while it is copied), else as a new last record.
void set_value(struct gguf_context* ctx, const char* key, enum gguf_type type,
               union gguf_value value) {
    // the alignment the writer pads with must be the one a reader will take
    const bool is_alignment = strcmp(key, GGUF_KEY_GENERAL_ALIGNMENT) == 0;
    // Checked before anything is changed, so a bad alignment never reaches the key/values or
    // ctx->alignment.
    if (is_alignment) {
        GGML_ASSERT(type == GGUF_TYPE_UINT32 && "general.alignment must be a u32");
        GGML_ASSERT(gguf_alignment_is_valid(value.uint32));
    }

    int key_id = gguf_find_key(ctx, key);
    if (key_id < 0) {
        const uint64_t n = ctx->header.n_kv;
        struct gguf_kv* kv = (struct gguf_kv*)realloc(ctx->kv, (n + 1) * sizeof(struct gguf_kv));
        GGML_ASSERT(kv != NULL);
        // Zeroed, the new record has type code 0, GGUF_TYPE_UINT8, so the release_value call below
        // finds nothing to free in it.
        memset(&kv[n], 0, sizeof(kv[n]));
        kv[n].key = str_copy(key);
        ctx->kv = kv;
        ctx->header.n_kv = n + 1;
        key_id = (int)n;
    }

    struct gguf_kv* kv = &ctx->kv[key_id];
    const enum gguf_type old_type = kv->type;
    // A shallow copy that keeps the old pointers reachable after the record has been overwritten.
    // The record takes over the new value's memory, so the caller must not free it.
    union gguf_value old_value = kv->value;
    kv->type  = type;
    kv->value = value;
    release_value(old_type, &old_value);

    if (is_alignment) ctx->alignment = value.uint32;
}

// Each offset derives from the one before, so the loop must run upwards. from must be at least 1,
// since infos[j - 1] is read; a from equal to n_tensors changes nothing.
void recompute_offsets(struct gguf_context* ctx, uint64_t from) {
    for (uint64_t j = from; j < ctx->header.n_tensors; ++j) {
        const struct gguf_tensor_info* prev = &ctx->infos[j - 1];
        ctx->infos[j].offset = prev->offset + gguf_pad(prev->size, ctx->alignment);
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Setters

#define GGUF_SETTER(suffix, ctype, field, gtype)                                 \
    void gguf_set_val_##suffix(struct gguf_context* ctx, const char* key, ctype val) { \
        union gguf_value v;                                                        \
        memset(&v, 0, sizeof(v));                                                  \
        v.field = val;                                                             \
        set_value(ctx, key, gtype, v);                                             \
    }

// The union member and the type code in each line must belong together: write_value and
// gguf_set_kv choose the member by the code alone.
GGUF_SETTER(u8, uint8_t, uint8, GGUF_TYPE_UINT8)
GGUF_SETTER(i8, int8_t, int8, GGUF_TYPE_INT8)
GGUF_SETTER(u16, uint16_t, uint16, GGUF_TYPE_UINT16)
GGUF_SETTER(i16, int16_t, int16, GGUF_TYPE_INT16)
GGUF_SETTER(u32, uint32_t, uint32, GGUF_TYPE_UINT32)
GGUF_SETTER(i32, int32_t, int32, GGUF_TYPE_INT32)
GGUF_SETTER(f32, float, float32, GGUF_TYPE_FLOAT32)
GGUF_SETTER(u64, uint64_t, uint64, GGUF_TYPE_UINT64)
GGUF_SETTER(i64, int64_t, int64, GGUF_TYPE_INT64)
GGUF_SETTER(f64, double, float64, GGUF_TYPE_FLOAT64)
GGUF_SETTER(bool, bool, bool_, GGUF_TYPE_BOOL)

#undef GGUF_SETTER

void gguf_set_val_str(struct gguf_context* ctx, const char* key, const char* val) {
    union gguf_value v;
    memset(&v, 0, sizeof(v));
    // Copied before set_value runs, so val may be the very text stored under this key.
    v.str = str_copy(val);
    set_value(ctx, key, GGUF_TYPE_STRING, v);
}

void gguf_set_arr_data(struct gguf_context* ctx, const char* key, enum gguf_type type,
                       const void* data, int n) {
    if (type == GGUF_TYPE_ARRAY) GGUF_ABORT("nested arrays not supported");
    // The size lookup also rejects codes that have no element size, before anything is allocated
    // or copied.
    const size_t esize = gguf_type_size(type);
    if (esize == 0) GGUF_ABORT("invalid type");
    GGML_ASSERT(n >= 0);

    union gguf_value v;
    memset(&v, 0, sizeof(v));
    v.arr.type = type;
    v.arr.n    = (uint64_t)n;
    // The context gets its own copy, made before the old value is released, so data may point into
    // the array being replaced. With n = 0 the pointer is still non-NULL and data is not read.
    v.arr.data = xmalloc((size_t)n * esize);
    if (n > 0) memcpy(v.arr.data, data, (size_t)n * esize);
    set_value(ctx, key, GGUF_TYPE_ARRAY, v);
}

void gguf_set_arr_str(struct gguf_context* ctx, const char* key, const char** data, int n) {
    GGML_ASSERT(n >= 0);
    union gguf_value v;
    memset(&v, 0, sizeof(v));
    struct gguf_str* strs = (struct gguf_str*)xmalloc((size_t)n * sizeof(struct gguf_str));
    // Each text gets its own allocation, which release_value later frees one by one.
    for (int j = 0; j < n; ++j) strs[j] = str_copy(data[j]);
    v.arr.type = GGUF_TYPE_STRING;
    v.arr.n    = (uint64_t)n;
    v.arr.data = strs;
    set_value(ctx, key, GGUF_TYPE_ARRAY, v);
}

void gguf_set_kv(struct gguf_context* ctx, const struct gguf_context* src) {
    // by index: setting into src itself (ctx == src) only overwrites in place
    for (uint64_t i = 0; i < src->header.n_kv; ++i) {
        // Key and value are borrowed from src; the setters make their own copies, so the two
        // contexts share no memory afterwards.
        const struct gguf_kv* kv = &src->kv[i];
        const char* key = kv->key.data;
        const union gguf_value* v = &kv->value;
        switch (kv->type) {
            case GGUF_TYPE_UINT8:   gguf_set_val_u8(ctx, key, v->uint8); break;
            case GGUF_TYPE_INT8:    gguf_set_val_i8(ctx, key, v->int8); break;
            case GGUF_TYPE_UINT16:  gguf_set_val_u16(ctx, key, v->uint16); break;
            case GGUF_TYPE_INT16:   gguf_set_val_i16(ctx, key, v->int16); break;
            case GGUF_TYPE_UINT32:  gguf_set_val_u32(ctx, key, v->uint32); break;
            case GGUF_TYPE_INT32:   gguf_set_val_i32(ctx, key, v->int32); break;
            case GGUF_TYPE_FLOAT32: gguf_set_val_f32(ctx, key, v->float32); break;
            case GGUF_TYPE_UINT64:  gguf_set_val_u64(ctx, key, v->uint64); break;
            case GGUF_TYPE_INT64:   gguf_set_val_i64(ctx, key, v->int64); break;
            case GGUF_TYPE_FLOAT64: gguf_set_val_f64(ctx, key, v->float64); break;
            case GGUF_TYPE_BOOL:    gguf_set_val_bool(ctx, key, v->bool_); break;
            case GGUF_TYPE_STRING:  gguf_set_val_str(ctx, key, v->str.data); break;
            case GGUF_TYPE_ARRAY: {
                if (v->arr.type == GGUF_TYPE_ARRAY) GGUF_ABORT("nested arrays not supported");
                if (v->arr.type == GGUF_TYPE_STRING) {
                    const struct gguf_str* strs = (const struct gguf_str*)v->arr.data;
                    // A temporary list of borrowed pointers in the form gguf_set_arr_str expects.
                    // That call copies the texts, so only the list is freed here.
                    const char** texts = (const char**)xmalloc(v->arr.n * sizeof(char*));
                    for (uint64_t j = 0; j < v->arr.n; ++j) texts[j] = strs[j].data;
                    gguf_set_arr_str(ctx, key, texts, (int)v->arr.n);
                    free(texts);
                } else {
                    gguf_set_arr_data(ctx, key, v->arr.type, v->arr.data, (int)v->arr.n);
                }
                break;
            }
            default: GGUF_ABORT("invalid type");
        }
    }
}

// ---------------------------------------------------------------------------
// Tensor infos

void gguf_add_tensor(struct gguf_context* ctx, const struct ggml_tensor* tensor) {
    const uint64_t n = ctx->header.n_tensors;
    struct gguf_tensor_info* infos =
        (struct gguf_tensor_info*)realloc(ctx->infos, (n + 1) * sizeof(struct gguf_tensor_info));
    GGML_ASSERT(infos != NULL);
    // Stored at once, because realloc may have moved the array and the old pointer is no longer
    // valid.
    ctx->infos = infos;

    struct gguf_tensor_info* info = &infos[n];
    memset(info, 0, sizeof(*info));
    info->name   = str_copy(tensor->name);
    info->n_dims = (uint32_t)tensor->n_dims;
    for (int j = 0; j < GGML_MAX_DIMS; ++j) {
        // Unused dimensions become 1, so the product over all of ne is still the element count.
        info->ne[j] = j < tensor->n_dims ? (uint64_t)tensor->ne[j] : 1;
    }
    info->type   = tensor->type;
    info->data   = tensor->data;
    info->size   = ggml_nbytes(tensor);
    // The previous offset plus its padded size: after a tensor at offset 64 with 100 bytes and
    // alignment 32, the next one starts at 64 + 128 = 192.
    info->offset = n == 0 ? 0 : infos[n - 1].offset + gguf_pad(infos[n - 1].size, ctx->alignment);
    // Raised last, once the record is completely filled in.
    ctx->header.n_tensors = n + 1;
}

void gguf_set_tensor_type(struct gguf_context* ctx, const char* name, enum ggml_type type) {
    const int i = gguf_find_tensor(ctx, name);
    if (i < 0) GGUF_ABORT("tensor not found");
    // Size and offsets stay as they were, so a type with another byte size needs a
    // gguf_set_tensor_data call afterwards.
    ctx->infos[i].type = type;
}

void gguf_set_tensor_data(struct gguf_context* ctx, const char* name, const void* data,
                          size_t size) {
    const int i = gguf_find_tensor(ctx, name);
    if (i < 0) GGUF_ABORT("tensor not found");
    ctx->infos[i].data = data;
    ctx->infos[i].size = size;
    // The tensor's own offset depends only on those before it, so the work starts at the next one.
    // With alignment 32, shrinking the first tensor from 100 to 40 bytes moves the second from 128
    // to 64.
    recompute_offsets(ctx, (uint64_t)i + 1);
}

// ---------------------------------------------------------------------------
// Writing

void gguf_write_to_file(const struct gguf_context* ctx, const char* fname, bool only_meta) {
    FILE* file = fopen(fname, "wb");
    if (file == NULL) {
        fprintf(stderr, "%s: failed to open '%s' for writing: %s\n", __func__, fname,
                strerror(errno));
        return;
    }

    // The whole output is built in memory before the first byte goes to the file, so a full write
    // needs room for all tensor data at once.
    gguf_write_buffer buf = {(char*)malloc(k_initial_capacity), k_initial_capacity, 0, false, false};
    buf.failed = buf.data == NULL;
    if (!buf.failed) gguf_serialize(ctx, &buf, only_meta);
    // Nothing to free on this path: data is NULL, either from the first malloc or after a failed
    // growth.
    if (buf.failed) {
        fprintf(stderr, "%s: out of memory while serialising '%s' (%zu bytes)\n", __func__, fname,
                buf.offset);
        fclose(file);
        return;
    }

    const size_t written = fwrite(buf.data, 1, buf.offset, file);
    if (written != buf.offset) {
        fprintf(stderr, "%s: failed to write '%s': %zu of %zu bytes written: %s\n", __func__,
                fname, written, buf.offset, strerror(errno));
        fclose(file);
    } else if (fclose(file) != 0) {
        // stdio may hold back the last bytes until the file is closed
        fprintf(stderr, "%s: failed to write '%s': %s\n", __func__, fname, strerror(errno));
    }
    // Reached after a short write or a failed close as well as after success.
    free(buf.data);
}

size_t gguf_get_meta_size(const struct gguf_context* ctx) {
    // NULL data with zero capacity selects counting: nothing is allocated, and only offset matters
    // at the end.
    gguf_write_buffer buf = {NULL, 0, 0, false, false};
    gguf_serialize(ctx, &buf, true);
    return buf.offset;
}

void gguf_get_meta_data(const struct gguf_context* ctx, void* data) {
    // straight into the caller's memory: no allocation that could fail
    gguf_write_buffer buf = {(char*)data, gguf_get_meta_size(ctx), 0, true, false};
    // Must be the meta part only, as in the size count; a byte more than counted would trip the
    // assertion in buf_reserve instead of running past the caller's memory.
    gguf_serialize(ctx, &buf, true);
}
