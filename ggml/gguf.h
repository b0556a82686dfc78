/* GGUF, the single-file model container: reader, accessors and writer.
 * Included by ggml.h. */
#ifndef GGUF_H
#define GGUF_H

#include "ggml.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GGUF_MAGIC             "GGUF"
#define GGUF_VERSION           3
#define GGUF_DEFAULT_ALIGNMENT 32

/* Value types; the codes are stored in files. */
enum gguf_type {
    GGUF_TYPE_UINT8   = 0,
    GGUF_TYPE_INT8    = 1,
    GGUF_TYPE_UINT16  = 2,
    GGUF_TYPE_INT16   = 3,
    GGUF_TYPE_UINT32  = 4,
    GGUF_TYPE_INT32   = 5,
    GGUF_TYPE_FLOAT32 = 6,
    GGUF_TYPE_BOOL    = 7,
    GGUF_TYPE_STRING  = 8,
    GGUF_TYPE_ARRAY   = 9,
    GGUF_TYPE_UINT64  = 10,
    GGUF_TYPE_INT64   = 11,
    GGUF_TYPE_FLOAT64 = 12,
    GGUF_TYPE_COUNT /* not a type: codes from here on are invalid */
};

/* A parsed or edited file: key/values, tensor infos, alignment, data offset. */
struct gguf_context;

struct gguf_read_params {
    bool no_alloc;             /* read no tensor data; tensors get records only */
    struct ggml_context** ctx; /* receives a new tensor context, or NULL for none */
};

/* ------------------------------------------------------------------------
 * Construction and release
 * ------------------------------------------------------------------------ */

/* Version 3, no key/values or tensors, alignment 32; NULL when out of memory. */
GGML_API struct gguf_context* gguf_init_empty(void);

/* NULL on any failure, with one line on standard error (none when the file
 * cannot be opened). With params.ctx set, *params.ctx receives a tensor
 * context holding one tensor per info (and, unless no_alloc, the data section
 * as its first, unnamed I8 tensor); the caller frees it with ggml_free. */
GGML_API struct gguf_context* gguf_init_from_file(const char* fname,
                                                  struct gguf_read_params params);

/* Frees the context and everything it owns; never tensor data. */
GGML_API void gguf_free(struct gguf_context* ctx);

/* ------------------------------------------------------------------------
 * Accessors. Indices are not checked: 0 <= key_id < n_kv, 0 <= i < n_tensors.
 * Typed getters assert the stored type and never convert. Returned texts stay
 * valid until the value is replaced or the context is freed.
 * ------------------------------------------------------------------------ */

GGML_API const char* gguf_type_name(enum gguf_type type);

GGML_API uint32_t    gguf_get_version(const struct gguf_context* ctx);
GGML_API size_t      gguf_get_alignment(const struct gguf_context* ctx);
GGML_API size_t      gguf_get_data_offset(const struct gguf_context* ctx); /* file offset */
GGML_API void*       gguf_get_data(const struct gguf_context* ctx); /* NULL unless loaded */

GGML_API int            gguf_get_n_kv(const struct gguf_context* ctx);
GGML_API int            gguf_find_key(const struct gguf_context* ctx, const char* key); /* -1 */
GGML_API const char*    gguf_get_key(const struct gguf_context* ctx, int key_id);
GGML_API enum gguf_type gguf_get_kv_type(const struct gguf_context* ctx, int key_id);

GGML_API enum gguf_type gguf_get_arr_type(const struct gguf_context* ctx, int key_id);
GGML_API int            gguf_get_arr_n(const struct gguf_context* ctx, int key_id);
/* Packed elements of a fixed-size element type, as stored in the file. */
GGML_API const void*    gguf_get_arr_data(const struct gguf_context* ctx, int key_id);
/* Element i of a string array (asserts that the elements are strings). */
GGML_API const char*    gguf_get_arr_str(const struct gguf_context* ctx, int key_id, int i);

GGML_API uint8_t     gguf_get_val_u8(const struct gguf_context* ctx, int key_id);
GGML_API int8_t      gguf_get_val_i8(const struct gguf_context* ctx, int key_id);
GGML_API uint16_t    gguf_get_val_u16(const struct gguf_context* ctx, int key_id);
GGML_API int16_t     gguf_get_val_i16(const struct gguf_context* ctx, int key_id);
GGML_API uint32_t    gguf_get_val_u32(const struct gguf_context* ctx, int key_id);
GGML_API int32_t     gguf_get_val_i32(const struct gguf_context* ctx, int key_id);
GGML_API float       gguf_get_val_f32(const struct gguf_context* ctx, int key_id);
GGML_API uint64_t    gguf_get_val_u64(const struct gguf_context* ctx, int key_id);
GGML_API int64_t     gguf_get_val_i64(const struct gguf_context* ctx, int key_id);
GGML_API double      gguf_get_val_f64(const struct gguf_context* ctx, int key_id);
GGML_API bool        gguf_get_val_bool(const struct gguf_context* ctx, int key_id);
GGML_API const char* gguf_get_val_str(const struct gguf_context* ctx, int key_id);

GGML_API int         gguf_get_n_tensors(const struct gguf_context* ctx);
GGML_API int         gguf_find_tensor(const struct gguf_context* ctx, const char* name); /* -1 */
GGML_API const char* gguf_get_tensor_name(const struct gguf_context* ctx, int i);
/* Offset of the tensor's bytes from the start of the data section. */
GGML_API size_t      gguf_get_tensor_offset(const struct gguf_context* ctx, int i);

/* ------------------------------------------------------------------------
 * Editing. Setters copy their values; an existing key keeps its place and
 * takes the new type and value, a new key is appended. "general.alignment"
 * may only be set as a u32 power of two, and becomes the context's alignment
 * (set it before adding tensors: offsets are padded with the alignment).
 * ------------------------------------------------------------------------ */

GGML_API void gguf_set_val_u8(struct gguf_context* ctx, const char* key, uint8_t val);
GGML_API void gguf_set_val_i8(struct gguf_context* ctx, const char* key, int8_t val);
GGML_API void gguf_set_val_u16(struct gguf_context* ctx, const char* key, uint16_t val);
GGML_API void gguf_set_val_i16(struct gguf_context* ctx, const char* key, int16_t val);
GGML_API void gguf_set_val_u32(struct gguf_context* ctx, const char* key, uint32_t val);
GGML_API void gguf_set_val_i32(struct gguf_context* ctx, const char* key, int32_t val);
GGML_API void gguf_set_val_f32(struct gguf_context* ctx, const char* key, float val);
GGML_API void gguf_set_val_u64(struct gguf_context* ctx, const char* key, uint64_t val);
GGML_API void gguf_set_val_i64(struct gguf_context* ctx, const char* key, int64_t val);
GGML_API void gguf_set_val_f64(struct gguf_context* ctx, const char* key, double val);
GGML_API void gguf_set_val_bool(struct gguf_context* ctx, const char* key, bool val);
GGML_API void gguf_set_val_str(struct gguf_context* ctx, const char* key, const char* val);

/* n packed elements of a fixed-size element type (not STRING or ARRAY). */
GGML_API void gguf_set_arr_data(struct gguf_context* ctx, const char* key, enum gguf_type type,
                                const void* data, int n);
GGML_API void gguf_set_arr_str(struct gguf_context* ctx, const char* key, const char** data,
                               int n);

/* Copies every key/value of src, in src's order, through the setters. */
GGML_API void gguf_set_kv(struct gguf_context* ctx, const struct gguf_context* src);

/* Appends an info for the tensor (name, shape, type, data, ggml_nbytes) at
 * the next aligned offset. The data is not copied: it must stay valid until
 * the context is written. */
GGML_API void gguf_add_tensor(struct gguf_context* ctx, const struct ggml_tensor* tensor);
/* Changes the type only; set the new size with gguf_set_tensor_data. */
GGML_API void gguf_set_tensor_type(struct gguf_context* ctx, const char* name,
                                   enum ggml_type type);
/* Sets data and size and moves the offsets of every later tensor. */
GGML_API void gguf_set_tensor_data(struct gguf_context* ctx, const char* name, const void* data,
                                   size_t size);

/* ------------------------------------------------------------------------
 * Writing (version 2/3 layout). The meta part is the header, key/values and
 * tensor infos padded to the alignment: the data section starts behind it.
 * ------------------------------------------------------------------------ */

/* Writes the meta part and, unless only_meta, every tensor's data; failures
 * are reported on standard error. */
GGML_API void   gguf_write_to_file(const struct gguf_context* ctx, const char* fname,
                                   bool only_meta);
GGML_API size_t gguf_get_meta_size(const struct gguf_context* ctx);
/* data must hold gguf_get_meta_size(ctx) bytes. */
GGML_API void   gguf_get_meta_data(const struct gguf_context* ctx, void* data);

#ifdef __cplusplus
}
#endif

#endif /* GGUF_H */
