/* Tensor library v2, the second generation: contexts with fixed memory
 * arenas, tensor records and views, element types, half precision, the
 * operation constructors, graphs and their gradients, and its quantized
 * blocks with their nibble-order flag. Every name carries ggml_v2_ so that
 * it lives beside the other generations in one library. Plain C. */
#ifndef GGML_V2_H
#define GGML_V2_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define GGML_V2_API __attribute__((visibility("default")))

#define GGML_V2_MAX_DIMS          4
#define GGML_V2_MAX_NODES         4096
#define GGML_V2_MAX_PARAMS        256
#define GGML_V2_MAX_CONTEXTS      64
#define GGML_V2_MAX_OPT           4
#define GGML_V2_MAX_NAME          32
#define GGML_V2_DEFAULT_N_THREADS 4
#define GGML_V2_MEM_ALIGN         16

/* Invariant violations print the unit, the line and the condition, and
 * abort. The unit is the library's name; its CUDA units give their own. */
GGML_V2_API __attribute__((noreturn)) void ggml_v2_abort_assert(const char* file, int line,
                                                           const char* cond);

#ifndef GGML_V2_SOURCE
#define GGML_V2_SOURCE "otherarch/ggml_v2"
#endif

#define GGML_V2_ASSERT(x)                                              \
    do {                                                               \
        if (!(x)) ggml_v2_abort_assert(GGML_V2_SOURCE, __LINE__, #x);  \
    } while (0)

/* ------------------------------------------------------------------------
 * Element types
 * ------------------------------------------------------------------------ */

typedef uint16_t ggml_v2_fp16_t;

/* The same numbers as the current library's types, other blocks: the two
 * never mix. */
enum ggml_v2_type {
    GGML_V2_TYPE_F32   = 0,
    GGML_V2_TYPE_F16   = 1,
    GGML_V2_TYPE_Q4_0  = 2,
    GGML_V2_TYPE_Q4_1  = 3,
    GGML_V2_TYPE_Q4_2  = 4,
    GGML_V2_TYPE_Q4_3  = 5,
    GGML_V2_TYPE_Q5_0  = 6,
    GGML_V2_TYPE_Q5_1  = 7,
    GGML_V2_TYPE_Q8_0  = 8,
    GGML_V2_TYPE_Q8_1  = 9,
    GGML_V2_TYPE_I8    = 10,
    GGML_V2_TYPE_I16   = 11,
    GGML_V2_TYPE_I32   = 12,
    GGML_V2_TYPE_Q8_1B = 13,
    GGML_V2_TYPE_COUNT = 14
};

enum ggml_v2_backend {
    GGML_V2_BACKEND_CPU = 0,
    GGML_V2_BACKEND_GPU = 1
};

GGML_V2_API int               ggml_v2_blck_size(enum ggml_v2_type type);
GGML_V2_API size_t            ggml_v2_type_size(enum ggml_v2_type type);
GGML_V2_API float             ggml_v2_type_sizef(enum ggml_v2_type type);
GGML_V2_API const char*       ggml_v2_type_name(enum ggml_v2_type type);
GGML_V2_API bool              ggml_v2_is_quantized(enum ggml_v2_type type);
/* The weight type code of a model file: 0 F32, 1 F16, 2 Q4_0, 3 Q4_1, 5 Q4_2,
 * 6 Q4_3, 7 Q8_0, 8 Q5_0, 9 Q5_1; any other code fails an assertion. */
GGML_V2_API enum ggml_v2_type ggml_v2_ftype_to_ggml_v2_type(int ftype);

/* ------------------------------------------------------------------------
 * Half precision, timer, build features
 * ------------------------------------------------------------------------ */

/* Widening looks the value up in this generation's table, which the first
 * ggml_v2_init fills; narrowing rounds to nearest, ties to even. */
GGML_V2_API float          ggml_v2_fp16_to_fp32(ggml_v2_fp16_t h);
GGML_V2_API ggml_v2_fp16_t ggml_v2_fp32_to_fp16(float f);
GGML_V2_API void ggml_v2_fp16_to_fp32_row(const ggml_v2_fp16_t* x, float* y, size_t n);
GGML_V2_API void ggml_v2_fp32_to_fp16_row(const float* x, ggml_v2_fp16_t* y, size_t n);

GGML_V2_API void    ggml_v2_time_init(void);
GGML_V2_API int64_t ggml_v2_time_ms(void);
GGML_V2_API int64_t ggml_v2_time_us(void);
GGML_V2_API int64_t ggml_v2_cycles(void);
GGML_V2_API int64_t ggml_v2_cycles_per_ms(void);

/* Features this build was compiled with (not probed at run time). */
GGML_V2_API int ggml_v2_cpu_has_avx(void);
GGML_V2_API int ggml_v2_cpu_has_avx2(void);
GGML_V2_API int ggml_v2_cpu_has_avx512(void);
GGML_V2_API int ggml_v2_cpu_has_avx512_vbmi(void);
GGML_V2_API int ggml_v2_cpu_has_avx512_vnni(void);
GGML_V2_API int ggml_v2_cpu_has_fma(void);
GGML_V2_API int ggml_v2_cpu_has_neon(void);
GGML_V2_API int ggml_v2_cpu_has_arm_fma(void);
GGML_V2_API int ggml_v2_cpu_has_f16c(void);
GGML_V2_API int ggml_v2_cpu_has_fp16_va(void);
GGML_V2_API int ggml_v2_cpu_has_wasm_simd(void);
GGML_V2_API int ggml_v2_cpu_has_blas(void);
GGML_V2_API int ggml_v2_cpu_has_cublas(void);
GGML_V2_API int ggml_v2_cpu_has_clblast(void);
GGML_V2_API int ggml_v2_cpu_has_gpublas(void);
GGML_V2_API int ggml_v2_cpu_has_sse3(void);
GGML_V2_API int ggml_v2_cpu_has_vsx(void);

/* ------------------------------------------------------------------------
 * Nibble order of the quantized blocks
 * ------------------------------------------------------------------------ */

/* Nonzero: the tensors of the loaded model keep the newer (unshuffled) order
 * of 4-bit codes; zero at start: the older (shuffled) order. The first
 * ggml_v2_init also starts the CUDA unit of the order it finds here. */
GGML_V2_API extern uint8_t quants_unshuffled;

/* Stores the low eight bits of the argument. */
GGML_V2_API void SetQuantsUnshuffled(int unshuffled);
GGML_V2_API int  GetQuantsUnshuffled(void);

/* ------------------------------------------------------------------------
 * Quantized blocks: row kernels and quantization entry points
 * ------------------------------------------------------------------------ */

/* k and n count values; only whole blocks are read or written. */
typedef void (*ggml_v2_dequantize_row_t)(const void* x, float* y, int k);
typedef void (*ggml_v2_quantize_row_t)(const float* x, void* y, int k);
typedef void (*ggml_v2_vec_dot_t)(int n, float* s, const void* x, const void* y);

/* The row kernels of one type in one nibble order; a type without a kernel
 * has NULL there (the plain types have NULL everywhere, vec_dot_type 0). */
typedef struct ggml_v2_quantize_fns {
    ggml_v2_dequantize_row_t dequantize_row;
    ggml_v2_quantize_row_t   quantize_row;           /* at run time */
    ggml_v2_quantize_row_t   quantize_row_reference; /* for model files */
    ggml_v2_quantize_row_t   quantize_row_dot;       /* an f32 row into vec_dot_type blocks */
    ggml_v2_vec_dot_t        vec_dot;                /* weight row . vec_dot_type row */
    enum ggml_v2_type        vec_dot_type;
} ggml_v2_quantize_fns;

/* Row i of the unshuffled order's table, whatever quants_unshuffled says;
 * i must be below GGML_V2_TYPE_COUNT. */
GGML_V2_API ggml_v2_quantize_fns ggml_v2_internal_get_quantize_fn(size_t i);

/* Quantize n values, as rows of k (k a multiple of the block length), into
 * n / QK blocks with the reference quantizer, and add the code of every
 * value to the 16 counters of hist. Return the bytes written. These give the
 * unshuffled order (newer files); the _v2 names the shuffled order (older
 * files); q8_0 is the same in both. The flag is not read. */
GGML_V2_API size_t ggml_v2_quantize_q4_0(const float* src, void* dst, int n, int k, int64_t* hist);
GGML_V2_API size_t ggml_v2_quantize_q4_1(const float* src, void* dst, int n, int k, int64_t* hist);
GGML_V2_API size_t ggml_v2_quantize_q5_0(const float* src, void* dst, int n, int k, int64_t* hist);
GGML_V2_API size_t ggml_v2_quantize_q5_1(const float* src, void* dst, int n, int k, int64_t* hist);
GGML_V2_API size_t ggml_v2_quantize_q8_0(const float* src, void* dst, int n, int k, int64_t* hist);

GGML_V2_API size_t ggml_v2_quantize_q4_0_v2(const float* src, void* dst, int n, int k, int64_t* hist);
GGML_V2_API size_t ggml_v2_quantize_q4_1_v2(const float* src, void* dst, int n, int k, int64_t* hist);
GGML_V2_API size_t ggml_v2_quantize_q4_2_v2(const float* src, void* dst, int n, int k, int64_t* hist);
GGML_V2_API size_t ggml_v2_quantize_q4_3_v2(const float* src, void* dst, int n, int k, int64_t* hist);
GGML_V2_API size_t ggml_v2_quantize_q5_0_v2(const float* src, void* dst, int n, int k, int64_t* hist);
GGML_V2_API size_t ggml_v2_quantize_q5_1_v2(const float* src, void* dst, int n, int k, int64_t* hist);
GGML_V2_API size_t ggml_v2_quantize_q8_0_v2(const float* src, void* dst, int n, int k, int64_t* hist);

/* Quantize the n values src[start] onward into dst's blocks from block
 * start / QK on, as one row: the unshuffled order for q4_0, q4_1, q5_0,
 * q5_1 and q8_0; _v2 the shuffled order, with q4_2 and q4_3 too. start must
 * be a multiple of the block length. Other types write nothing and return 0. */
GGML_V2_API size_t ggml_v2_quantize_chunk(int type, const float* src, void* dst, int start, int n,
                                          int64_t* hist);
GGML_V2_API size_t ggml_v2_quantize_chunk_v2(int type, const float* src, void* dst, int start,
                                             int n, int64_t* hist);

/* ------------------------------------------------------------------------
 * Operation codes
 * ------------------------------------------------------------------------ */

enum ggml_v2_op {
    GGML_V2_OP_NONE = 0,
    GGML_V2_OP_DUP,
    GGML_V2_OP_ADD,
    GGML_V2_OP_ADD1,
    GGML_V2_OP_ACC,
    GGML_V2_OP_SUB,
    GGML_V2_OP_MUL,
    GGML_V2_OP_DIV,
    GGML_V2_OP_SQR,
    GGML_V2_OP_SQRT,
    GGML_V2_OP_LOG,
    GGML_V2_OP_SUM,
    GGML_V2_OP_SUM_ROWS,
    GGML_V2_OP_MEAN,
    GGML_V2_OP_REPEAT,
    GGML_V2_OP_ABS,
    GGML_V2_OP_SGN,
    GGML_V2_OP_NEG,
    GGML_V2_OP_STEP,
    GGML_V2_OP_RELU,
    GGML_V2_OP_GELU,
    GGML_V2_OP_SILU,
    GGML_V2_OP_SILU_BACK,
    GGML_V2_OP_NORM,
    GGML_V2_OP_RMS_NORM,
    GGML_V2_OP_RMS_NORM_BACK,
    GGML_V2_OP_MUL_MAT,
    GGML_V2_OP_SCALE,
    GGML_V2_OP_SET,
    GGML_V2_OP_CPY,
    GGML_V2_OP_CONT,
    GGML_V2_OP_RESHAPE,
    GGML_V2_OP_VIEW,
    GGML_V2_OP_PERMUTE,
    GGML_V2_OP_TRANSPOSE,
    GGML_V2_OP_GET_ROWS,
    GGML_V2_OP_GET_ROWS_BACK,
    GGML_V2_OP_DIAG,
    GGML_V2_OP_DIAG_MASK_INF,
    GGML_V2_OP_DIAG_MASK_ZERO,
    GGML_V2_OP_SOFT_MAX,
    GGML_V2_OP_ROPE,
    GGML_V2_OP_ROPE_BACK,
    GGML_V2_OP_ALIBI,
    GGML_V2_OP_CONV_1D_1S,
    GGML_V2_OP_CONV_1D_2S,
    GGML_V2_OP_FLASH_ATTN,
    GGML_V2_OP_FLASH_FF,
    GGML_V2_OP_MAP_UNARY,
    GGML_V2_OP_MAP_BINARY,
    GGML_V2_OP_COUNT
};

/* ------------------------------------------------------------------------
 * Contexts and tensor records
 * ------------------------------------------------------------------------ */

/* The header in front of every tensor record of an arena. */
struct ggml_v2_object {
    size_t offs; /* arena offset of the record, right behind this header */
    size_t size; /* the record, plus its data when that lies in the arena */
    struct ggml_v2_object* next;
    char padding[8];
};

#define GGML_V2_OBJECT_SIZE sizeof(struct ggml_v2_object)

/* The field order and widths are an interface: the runtimes of this
 * generation read and write the record directly. */
struct ggml_v2_tensor {
    enum ggml_v2_type    type;
    enum ggml_v2_backend backend;

    int     n_dims;
    int64_t ne[GGML_V2_MAX_DIMS]; /* elements per dimension */
    size_t  nb[GGML_V2_MAX_DIMS]; /* bytes per step of each dimension */

    enum ggml_v2_op op;
    bool is_param;

    struct ggml_v2_tensor* grad;
    struct ggml_v2_tensor* src0;
    struct ggml_v2_tensor* src1;
    struct ggml_v2_tensor* opt[GGML_V2_MAX_OPT];

    int     n_tasks; /* threads the executor gives this node */
    int     perf_runs;
    int64_t perf_cycles;
    int64_t perf_time_us;

    void* data;
    char  name[GGML_V2_MAX_NAME];
    /* Zero at creation. A view node with a gradient keeps its byte offset in
     * bytes 0-7, a permute node with a gradient its four axes in bytes 0-3. */
    char padding[16];
};

struct ggml_v2_context;

/* A caller-owned buffer from which tensor data is taken by bumping offs;
 * inactive while data is NULL. */
struct ggml_v2_scratch {
    size_t offs;
    size_t size;
    void*  data;
};

struct ggml_v2_init_params {
    size_t mem_size;   /* arena bytes, rounded up to 16 */
    void*  mem_buffer; /* NULL: the library allocates the arena */
    bool   no_alloc;   /* tensors get no data */
};

/* NULL when all 64 context slots are in use, or (with a message) when the
 * arena cannot be allocated. */
GGML_V2_API struct ggml_v2_context* ggml_v2_init(struct ggml_v2_init_params params);
GGML_V2_API void                    ggml_v2_free(struct ggml_v2_context* ctx);

/* The arena's high-water mark: the end of the last object. */
GGML_V2_API size_t ggml_v2_used_mem(const struct ggml_v2_context* ctx);

/* Returns the previous scratch offset when a scratch was active, else 0. */
GGML_V2_API size_t ggml_v2_set_scratch(struct ggml_v2_context* ctx, struct ggml_v2_scratch scratch);
/* Sets the active scratch aside (new tensors get arena data) and back. */
GGML_V2_API void   ggml_v2_scratch_save(struct ggml_v2_context* ctx);
GGML_V2_API void   ggml_v2_scratch_load(struct ggml_v2_context* ctx);

GGML_V2_API void ggml_v2_print_object(const struct ggml_v2_object* obj);
GGML_V2_API void ggml_v2_print_objects(const struct ggml_v2_context* ctx);

/* The one road of tensor creation. With data NULL the tensor gets data of
 * its own (in the scratch when one is active, else in the arena) unless the
 * context is no_alloc. NULL, with a message, when the arena or the scratch
 * is full. */
GGML_V2_API struct ggml_v2_tensor* ggml_v2_new_tensor_impl(struct ggml_v2_context* ctx,
                                                           enum ggml_v2_type type, int n_dims,
                                                           const int64_t* ne, void* data);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_new_tensor(struct ggml_v2_context* ctx,
                                                      enum ggml_v2_type type, int n_dims,
                                                      const int64_t* ne);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_new_tensor_1d(struct ggml_v2_context* ctx,
                                                         enum ggml_v2_type type, int64_t ne0);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_new_tensor_2d(struct ggml_v2_context* ctx,
                                                         enum ggml_v2_type type, int64_t ne0,
                                                         int64_t ne1);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_new_tensor_3d(struct ggml_v2_context* ctx,
                                                         enum ggml_v2_type type, int64_t ne0,
                                                         int64_t ne1, int64_t ne2);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_new_tensor_4d(struct ggml_v2_context* ctx,
                                                         enum ggml_v2_type type, int64_t ne0,
                                                         int64_t ne1, int64_t ne2, int64_t ne3);

/* One-element tensors whose data always lies in the arena. */
GGML_V2_API struct ggml_v2_tensor* ggml_v2_new_i32(struct ggml_v2_context* ctx, int32_t value);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_new_f32(struct ggml_v2_context* ctx, float value);

GGML_V2_API struct ggml_v2_tensor* ggml_v2_dup_tensor(struct ggml_v2_context* ctx,
                                                      const struct ggml_v2_tensor* src);
/* The source's data and strides. */
GGML_V2_API struct ggml_v2_tensor* ggml_v2_view_tensor(struct ggml_v2_context* ctx,
                                                       const struct ggml_v2_tensor* src);

/* Element access for I8, I16, I32, F16 and F32. The 1d forms index the data
 * as a flat array of the type's elements. */
GGML_V2_API struct ggml_v2_tensor* ggml_v2_set_zero(struct ggml_v2_tensor* tensor);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_set_i32(struct ggml_v2_tensor* tensor, int32_t value);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_set_f32(struct ggml_v2_tensor* tensor, float value);
GGML_V2_API int32_t ggml_v2_get_i32_1d(const struct ggml_v2_tensor* tensor, int i);
GGML_V2_API void    ggml_v2_set_i32_1d(const struct ggml_v2_tensor* tensor, int i, int32_t value);
GGML_V2_API float   ggml_v2_get_f32_1d(const struct ggml_v2_tensor* tensor, int i);
GGML_V2_API void    ggml_v2_set_f32_1d(const struct ggml_v2_tensor* tensor, int i, float value);

GGML_V2_API void*  ggml_v2_get_data(const struct ggml_v2_tensor* tensor);
GGML_V2_API float* ggml_v2_get_data_f32(const struct ggml_v2_tensor* tensor);

GGML_V2_API const char* ggml_v2_get_name(const struct ggml_v2_tensor* tensor);
/* Keeps the first 31 characters. */
GGML_V2_API void        ggml_v2_set_name(struct ggml_v2_tensor* tensor, const char* name);

GGML_V2_API int64_t ggml_v2_nelements(const struct ggml_v2_tensor* tensor);
GGML_V2_API int     ggml_v2_nrows(const struct ggml_v2_tensor* tensor);
GGML_V2_API size_t  ggml_v2_nbytes(const struct ggml_v2_tensor* tensor);
GGML_V2_API size_t  ggml_v2_element_size(const struct ggml_v2_tensor* tensor);

/* ------------------------------------------------------------------------
 * Operation constructors. Each records an operation in a new tensor (an
 * in-place form: in a view of a) and computes nothing. The _impl forms are
 * the shared implementation with an explicit in-place flag.
 * ------------------------------------------------------------------------ */

typedef void (*ggml_v2_map_unary_fn)(int n, float* dst, const float* src);
typedef void (*ggml_v2_map_binary_fn)(int n, float* dst, const float* src0, const float* src1);

GGML_V2_API struct ggml_v2_tensor* ggml_v2_dup(struct ggml_v2_context* ctx,
                                               struct ggml_v2_tensor* a);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_dup_inplace(struct ggml_v2_context* ctx,
                                                       struct ggml_v2_tensor* a);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_dup_impl(struct ggml_v2_context* ctx,
                                                    struct ggml_v2_tensor* a, bool inplace);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_add(struct ggml_v2_context* ctx,
                                               struct ggml_v2_tensor* a, struct ggml_v2_tensor* b);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_add_inplace(struct ggml_v2_context* ctx,
                                                       struct ggml_v2_tensor* a,
                                                       struct ggml_v2_tensor* b);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_add_impl(struct ggml_v2_context* ctx,
                                                    struct ggml_v2_tensor* a,
                                                    struct ggml_v2_tensor* b, bool inplace);
/* b is a scalar added to every element of a. */
GGML_V2_API struct ggml_v2_tensor* ggml_v2_add1(struct ggml_v2_context* ctx,
                                                struct ggml_v2_tensor* a, struct ggml_v2_tensor* b);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_add1_inplace(struct ggml_v2_context* ctx,
                                                        struct ggml_v2_tensor* a,
                                                        struct ggml_v2_tensor* b);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_add1_impl(struct ggml_v2_context* ctx,
                                                     struct ggml_v2_tensor* a,
                                                     struct ggml_v2_tensor* b, bool inplace);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_sub(struct ggml_v2_context* ctx,
                                               struct ggml_v2_tensor* a, struct ggml_v2_tensor* b);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_sub_inplace(struct ggml_v2_context* ctx,
                                                       struct ggml_v2_tensor* a,
                                                       struct ggml_v2_tensor* b);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_sub_impl(struct ggml_v2_context* ctx,
                                                    struct ggml_v2_tensor* a,
                                                    struct ggml_v2_tensor* b, bool inplace);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_mul(struct ggml_v2_context* ctx,
                                               struct ggml_v2_tensor* a, struct ggml_v2_tensor* b);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_mul_inplace(struct ggml_v2_context* ctx,
                                                       struct ggml_v2_tensor* a,
                                                       struct ggml_v2_tensor* b);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_mul_impl(struct ggml_v2_context* ctx,
                                                    struct ggml_v2_tensor* a,
                                                    struct ggml_v2_tensor* b, bool inplace);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_div(struct ggml_v2_context* ctx,
                                               struct ggml_v2_tensor* a, struct ggml_v2_tensor* b);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_div_inplace(struct ggml_v2_context* ctx,
                                                       struct ggml_v2_tensor* a,
                                                       struct ggml_v2_tensor* b);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_div_impl(struct ggml_v2_context* ctx,
                                                    struct ggml_v2_tensor* a,
                                                    struct ggml_v2_tensor* b, bool inplace);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_sqr(struct ggml_v2_context* ctx,
                                               struct ggml_v2_tensor* a);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_sqr_inplace(struct ggml_v2_context* ctx,
                                                       struct ggml_v2_tensor* a);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_sqr_impl(struct ggml_v2_context* ctx,
                                                    struct ggml_v2_tensor* a, bool inplace);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_sqrt(struct ggml_v2_context* ctx,
                                                struct ggml_v2_tensor* a);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_sqrt_inplace(struct ggml_v2_context* ctx,
                                                        struct ggml_v2_tensor* a);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_sqrt_impl(struct ggml_v2_context* ctx,
                                                     struct ggml_v2_tensor* a, bool inplace);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_log(struct ggml_v2_context* ctx,
                                               struct ggml_v2_tensor* a);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_log_inplace(struct ggml_v2_context* ctx,
                                                       struct ggml_v2_tensor* a);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_log_impl(struct ggml_v2_context* ctx,
                                                    struct ggml_v2_tensor* a, bool inplace);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_abs(struct ggml_v2_context* ctx,
                                               struct ggml_v2_tensor* a);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_abs_inplace(struct ggml_v2_context* ctx,
                                                       struct ggml_v2_tensor* a);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_abs_impl(struct ggml_v2_context* ctx,
                                                    struct ggml_v2_tensor* a, bool inplace);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_sgn(struct ggml_v2_context* ctx,
                                               struct ggml_v2_tensor* a);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_sgn_inplace(struct ggml_v2_context* ctx,
                                                       struct ggml_v2_tensor* a);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_sgn_impl(struct ggml_v2_context* ctx,
                                                    struct ggml_v2_tensor* a, bool inplace);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_neg(struct ggml_v2_context* ctx,
                                               struct ggml_v2_tensor* a);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_neg_inplace(struct ggml_v2_context* ctx,
                                                       struct ggml_v2_tensor* a);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_neg_impl(struct ggml_v2_context* ctx,
                                                    struct ggml_v2_tensor* a, bool inplace);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_step(struct ggml_v2_context* ctx,
                                                struct ggml_v2_tensor* a);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_step_inplace(struct ggml_v2_context* ctx,
                                                        struct ggml_v2_tensor* a);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_step_impl(struct ggml_v2_context* ctx,
                                                     struct ggml_v2_tensor* a, bool inplace);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_relu(struct ggml_v2_context* ctx,
                                                struct ggml_v2_tensor* a);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_relu_inplace(struct ggml_v2_context* ctx,
                                                        struct ggml_v2_tensor* a);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_relu_impl(struct ggml_v2_context* ctx,
                                                     struct ggml_v2_tensor* a, bool inplace);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_gelu(struct ggml_v2_context* ctx,
                                                struct ggml_v2_tensor* a);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_gelu_inplace(struct ggml_v2_context* ctx,
                                                        struct ggml_v2_tensor* a);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_gelu_impl(struct ggml_v2_context* ctx,
                                                     struct ggml_v2_tensor* a, bool inplace);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_silu(struct ggml_v2_context* ctx,
                                                struct ggml_v2_tensor* a);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_silu_inplace(struct ggml_v2_context* ctx,
                                                        struct ggml_v2_tensor* a);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_silu_impl(struct ggml_v2_context* ctx,
                                                     struct ggml_v2_tensor* a, bool inplace);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_norm(struct ggml_v2_context* ctx,
                                                struct ggml_v2_tensor* a);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_norm_inplace(struct ggml_v2_context* ctx,
                                                        struct ggml_v2_tensor* a);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_norm_impl(struct ggml_v2_context* ctx,
                                                     struct ggml_v2_tensor* a, bool inplace);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_rms_norm(struct ggml_v2_context* ctx,
                                                    struct ggml_v2_tensor* a);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_rms_norm_inplace(struct ggml_v2_context* ctx,
                                                            struct ggml_v2_tensor* a);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_rms_norm_impl(struct ggml_v2_context* ctx,
                                                         struct ggml_v2_tensor* a, bool inplace);
/* b is a scalar factor. */
GGML_V2_API struct ggml_v2_tensor* ggml_v2_scale(struct ggml_v2_context* ctx,
                                                 struct ggml_v2_tensor* a,
                                                 struct ggml_v2_tensor* b);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_scale_inplace(struct ggml_v2_context* ctx,
                                                         struct ggml_v2_tensor* a,
                                                         struct ggml_v2_tensor* b);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_scale_impl(struct ggml_v2_context* ctx,
                                                      struct ggml_v2_tensor* a,
                                                      struct ggml_v2_tensor* b, bool inplace);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_cont(struct ggml_v2_context* ctx,
                                                struct ggml_v2_tensor* a);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_cont_inplace(struct ggml_v2_context* ctx,
                                                        struct ggml_v2_tensor* a);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_cont_impl(struct ggml_v2_context* ctx,
                                                     struct ggml_v2_tensor* a, bool inplace);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_soft_max(struct ggml_v2_context* ctx,
                                                    struct ggml_v2_tensor* a);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_soft_max_inplace(struct ggml_v2_context* ctx,
                                                            struct ggml_v2_tensor* a);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_soft_max_impl(struct ggml_v2_context* ctx,
                                                         struct ggml_v2_tensor* a, bool inplace);

/* b += into the region of a at offset with the byte strides nb1..nb3. */
GGML_V2_API struct ggml_v2_tensor* ggml_v2_acc(struct ggml_v2_context* ctx,
                                               struct ggml_v2_tensor* a, struct ggml_v2_tensor* b,
                                               size_t nb1, size_t nb2, size_t nb3, size_t offset);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_acc_inplace(struct ggml_v2_context* ctx,
                                                       struct ggml_v2_tensor* a,
                                                       struct ggml_v2_tensor* b, size_t nb1,
                                                       size_t nb2, size_t nb3, size_t offset);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_acc_impl(struct ggml_v2_context* ctx,
                                                    struct ggml_v2_tensor* a,
                                                    struct ggml_v2_tensor* b, size_t nb1,
                                                    size_t nb2, size_t nb3, size_t offset,
                                                    bool inplace);

/* Sums: all elements into one; each row into its first element. */
GGML_V2_API struct ggml_v2_tensor* ggml_v2_sum(struct ggml_v2_context* ctx,
                                               struct ggml_v2_tensor* a);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_sum_rows(struct ggml_v2_context* ctx,
                                                    struct ggml_v2_tensor* a);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_mean(struct ggml_v2_context* ctx,
                                                struct ggml_v2_tensor* a);

/* a tiled to b's shape; a itself when the shapes are equal and a has no
 * gradient. */
GGML_V2_API struct ggml_v2_tensor* ggml_v2_repeat(struct ggml_v2_context* ctx,
                                                  struct ggml_v2_tensor* a,
                                                  struct ggml_v2_tensor* b);

GGML_V2_API struct ggml_v2_tensor* ggml_v2_silu_back(struct ggml_v2_context* ctx,
                                                     struct ggml_v2_tensor* a,
                                                     struct ggml_v2_tensor* b);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_rms_norm_back(struct ggml_v2_context* ctx,
                                                         struct ggml_v2_tensor* a,
                                                         struct ggml_v2_tensor* b);

/* {a.ne1, b.ne1, a.ne2, b.ne3} in F32: the dot products of a's rows with b's. */
GGML_V2_API struct ggml_v2_tensor* ggml_v2_mul_mat(struct ggml_v2_context* ctx,
                                                   struct ggml_v2_tensor* a,
                                                   struct ggml_v2_tensor* b);

/* b written into a region of a copy of a (in place: of a itself). */
GGML_V2_API struct ggml_v2_tensor* ggml_v2_set(struct ggml_v2_context* ctx,
                                               struct ggml_v2_tensor* a, struct ggml_v2_tensor* b,
                                               size_t nb1, size_t nb2, size_t nb3, size_t offset);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_set_inplace(struct ggml_v2_context* ctx,
                                                       struct ggml_v2_tensor* a,
                                                       struct ggml_v2_tensor* b, size_t nb1,
                                                       size_t nb2, size_t nb3, size_t offset);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_set_impl(struct ggml_v2_context* ctx,
                                                    struct ggml_v2_tensor* a,
                                                    struct ggml_v2_tensor* b, size_t nb1,
                                                    size_t nb2, size_t nb3, size_t offset,
                                                    bool inplace);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_set_1d(struct ggml_v2_context* ctx,
                                                  struct ggml_v2_tensor* a,
                                                  struct ggml_v2_tensor* b, size_t offset);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_set_1d_inplace(struct ggml_v2_context* ctx,
                                                          struct ggml_v2_tensor* a,
                                                          struct ggml_v2_tensor* b, size_t offset);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_set_2d(struct ggml_v2_context* ctx,
                                                  struct ggml_v2_tensor* a,
                                                  struct ggml_v2_tensor* b, size_t nb1,
                                                  size_t offset);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_set_2d_inplace(struct ggml_v2_context* ctx,
                                                          struct ggml_v2_tensor* a,
                                                          struct ggml_v2_tensor* b, size_t nb1,
                                                          size_t offset);

/* a's elements written into b, converted to b's type; the result is a view
 * of b. */
GGML_V2_API struct ggml_v2_tensor* ggml_v2_cpy(struct ggml_v2_context* ctx,
                                               struct ggml_v2_tensor* a, struct ggml_v2_tensor* b);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_cpy_inplace(struct ggml_v2_context* ctx,
                                                       struct ggml_v2_tensor* a,
                                                       struct ggml_v2_tensor* b);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_cpy_impl(struct ggml_v2_context* ctx,
                                                    struct ggml_v2_tensor* a,
                                                    struct ggml_v2_tensor* b, bool inplace);

/* a's data with b's shape, or with the given extents; a must be contiguous. */
GGML_V2_API struct ggml_v2_tensor* ggml_v2_reshape(struct ggml_v2_context* ctx,
                                                   struct ggml_v2_tensor* a,
                                                   struct ggml_v2_tensor* b);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_reshape_1d(struct ggml_v2_context* ctx,
                                                      struct ggml_v2_tensor* a, int64_t ne0);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_reshape_2d(struct ggml_v2_context* ctx,
                                                      struct ggml_v2_tensor* a, int64_t ne0,
                                                      int64_t ne1);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_reshape_3d(struct ggml_v2_context* ctx,
                                                      struct ggml_v2_tensor* a, int64_t ne0,
                                                      int64_t ne1, int64_t ne2);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_reshape_4d(struct ggml_v2_context* ctx,
                                                      struct ggml_v2_tensor* a, int64_t ne0,
                                                      int64_t ne1, int64_t ne2, int64_t ne3);

/* Views of a's data at offset bytes with the given extents and byte
 * strides; a view must lie inside its source. */
GGML_V2_API struct ggml_v2_tensor* ggml_v2_view_1d(struct ggml_v2_context* ctx,
                                                   struct ggml_v2_tensor* a, int64_t ne0,
                                                   size_t offset);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_view_2d(struct ggml_v2_context* ctx,
                                                   struct ggml_v2_tensor* a, int64_t ne0,
                                                   int64_t ne1, size_t nb1, size_t offset);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_view_3d(struct ggml_v2_context* ctx,
                                                   struct ggml_v2_tensor* a, int64_t ne0,
                                                   int64_t ne1, int64_t ne2, size_t nb1,
                                                   size_t nb2, size_t offset);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_view_4d(struct ggml_v2_context* ctx,
                                                   struct ggml_v2_tensor* a, int64_t ne0,
                                                   int64_t ne1, int64_t ne2, int64_t ne3,
                                                   size_t nb1, size_t nb2, size_t nb3,
                                                   size_t offset);

/* Dimension i of a moves to position axis i. */
GGML_V2_API struct ggml_v2_tensor* ggml_v2_permute(struct ggml_v2_context* ctx,
                                                   struct ggml_v2_tensor* a, int axis0, int axis1,
                                                   int axis2, int axis3);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_transpose(struct ggml_v2_context* ctx,
                                                     struct ggml_v2_tensor* a);

/* Rows b (I32) of matrix a, in F32. */
GGML_V2_API struct ggml_v2_tensor* ggml_v2_get_rows(struct ggml_v2_context* ctx,
                                                    struct ggml_v2_tensor* a,
                                                    struct ggml_v2_tensor* b);
/* The gradient of get_rows: rows of a summed into a matrix of c's shape. */
GGML_V2_API struct ggml_v2_tensor* ggml_v2_get_rows_back(struct ggml_v2_context* ctx,
                                                         struct ggml_v2_tensor* a,
                                                         struct ggml_v2_tensor* b,
                                                         struct ggml_v2_tensor* c);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_diag(struct ggml_v2_context* ctx,
                                                struct ggml_v2_tensor* a);

/* Elements above the diagonal shifted by n_past set to -inf / to 0. */
GGML_V2_API struct ggml_v2_tensor* ggml_v2_diag_mask_inf(struct ggml_v2_context* ctx,
                                                         struct ggml_v2_tensor* a, int n_past);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_diag_mask_inf_inplace(struct ggml_v2_context* ctx,
                                                                 struct ggml_v2_tensor* a,
                                                                 int n_past);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_diag_mask_inf_impl(struct ggml_v2_context* ctx,
                                                              struct ggml_v2_tensor* a, int n_past,
                                                              bool inplace);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_diag_mask_zero(struct ggml_v2_context* ctx,
                                                          struct ggml_v2_tensor* a, int n_past);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_diag_mask_zero_inplace(struct ggml_v2_context* ctx,
                                                                  struct ggml_v2_tensor* a,
                                                                  int n_past);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_diag_mask_zero_impl(struct ggml_v2_context* ctx,
                                                               struct ggml_v2_tensor* a,
                                                               int n_past, bool inplace);

/* Rotary position embedding of the first n_dims values of each row, from
 * position n_past on. */
GGML_V2_API struct ggml_v2_tensor* ggml_v2_rope(struct ggml_v2_context* ctx,
                                                struct ggml_v2_tensor* a, int n_past, int n_dims,
                                                int mode);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_rope_inplace(struct ggml_v2_context* ctx,
                                                        struct ggml_v2_tensor* a, int n_past,
                                                        int n_dims, int mode);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_rope_impl(struct ggml_v2_context* ctx,
                                                     struct ggml_v2_tensor* a, int n_past,
                                                     int n_dims, int mode, bool inplace);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_rope_back(struct ggml_v2_context* ctx,
                                                     struct ggml_v2_tensor* a, int n_past,
                                                     int n_dims, int mode);

/* ALiBi biases added in place to a. */
GGML_V2_API struct ggml_v2_tensor* ggml_v2_alibi(struct ggml_v2_context* ctx,
                                                 struct ggml_v2_tensor* a, int n_past, int n_head);

/* 1-D convolution of signal b with kernel a, stride 1 or 2. */
GGML_V2_API struct ggml_v2_tensor* ggml_v2_conv_1d_1s(struct ggml_v2_context* ctx,
                                                      struct ggml_v2_tensor* a,
                                                      struct ggml_v2_tensor* b);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_conv_1d_2s(struct ggml_v2_context* ctx,
                                                      struct ggml_v2_tensor* a,
                                                      struct ggml_v2_tensor* b);

GGML_V2_API struct ggml_v2_tensor* ggml_v2_flash_attn(struct ggml_v2_context* ctx,
                                                      struct ggml_v2_tensor* q,
                                                      struct ggml_v2_tensor* k,
                                                      struct ggml_v2_tensor* v, bool masked);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_flash_ff(struct ggml_v2_context* ctx,
                                                    struct ggml_v2_tensor* a,
                                                    struct ggml_v2_tensor* b0,
                                                    struct ggml_v2_tensor* b1,
                                                    struct ggml_v2_tensor* c0,
                                                    struct ggml_v2_tensor* c1);

/* The caller's function applied once per row of F32 values. */
GGML_V2_API struct ggml_v2_tensor* ggml_v2_map_unary_f32(struct ggml_v2_context* ctx,
                                                         struct ggml_v2_tensor* a,
                                                         ggml_v2_map_unary_fn fun);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_map_unary_inplace_f32(struct ggml_v2_context* ctx,
                                                                 struct ggml_v2_tensor* a,
                                                                 ggml_v2_map_unary_fn fun);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_map_unary_impl_f32(struct ggml_v2_context* ctx,
                                                              struct ggml_v2_tensor* a,
                                                              ggml_v2_map_unary_fn fun,
                                                              bool inplace);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_map_binary_f32(struct ggml_v2_context* ctx,
                                                          struct ggml_v2_tensor* a,
                                                          struct ggml_v2_tensor* b,
                                                          ggml_v2_map_binary_fn fun);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_map_binary_inplace_f32(struct ggml_v2_context* ctx,
                                                                  struct ggml_v2_tensor* a,
                                                                  struct ggml_v2_tensor* b,
                                                                  ggml_v2_map_binary_fn fun);
GGML_V2_API struct ggml_v2_tensor* ggml_v2_map_binary_impl_f32(struct ggml_v2_context* ctx,
                                                               struct ggml_v2_tensor* a,
                                                               struct ggml_v2_tensor* b,
                                                               ggml_v2_map_binary_fn fun,
                                                               bool inplace);

/* ------------------------------------------------------------------------
 * Graphs
 * ------------------------------------------------------------------------ */

/* A fixed-size record; callers may make one themselves (zero-filled, with
 * n_threads set). */
struct ggml_v2_cgraph {
    int n_nodes;
    int n_leafs;
    int n_threads;

    size_t                 work_size;
    struct ggml_v2_tensor* work;

    struct ggml_v2_tensor* nodes[GGML_V2_MAX_NODES]; /* every node after what it reads */
    struct ggml_v2_tensor* grads[GGML_V2_MAX_NODES]; /* node i's grad when it was added */
    struct ggml_v2_tensor* leafs[GGML_V2_MAX_NODES]; /* no operation, no gradient */

    int     perf_runs;
    int64_t perf_cycles;
    int64_t perf_time_us;
};

/* Marks tensor as trainable and gives it a gradient. */
GGML_V2_API void ggml_v2_set_param(struct ggml_v2_context* ctx, struct ggml_v2_tensor* tensor);

/* Adds tensor and what it depends on that the graph does not hold yet. */
GGML_V2_API void                  ggml_v2_build_forward_expand(struct ggml_v2_cgraph* cgraph,
                                                               struct ggml_v2_tensor* tensor);
GGML_V2_API struct ggml_v2_cgraph ggml_v2_build_forward(struct ggml_v2_tensor* tensor);
/* The backward graph of gf, its gradient tensors made in ctx. Changes the
 * grad fields of gf's nodes (with keep, also gf's grads); once per gf. */
GGML_V2_API struct ggml_v2_cgraph ggml_v2_build_backward(struct ggml_v2_context* ctx,
                                                         struct ggml_v2_cgraph* gf, bool keep);

/* ------------------------------------------------------------------------
 * Computation
 * ------------------------------------------------------------------------ */

/* The three passes of a node, in this order. INIT runs on thread 0 alone;
 * COMPUTE and FINALIZE run on all of the node's n_tasks threads at once. */
enum ggml_v2_task_type {
    GGML_V2_TASK_INIT = 0,
    GGML_V2_TASK_COMPUTE,
    GGML_V2_TASK_FINALIZE
};

/* What every kernel is called with. The work buffer is the graph's one
 * buffer, whole: the kernels divide it themselves. */
struct ggml_v2_compute_params {
    enum ggml_v2_task_type type;

    int ith; /* this thread, 0 .. nth - 1 */
    int nth; /* threads sharing the pass: the node's n_tasks */

    size_t wsize; /* 0 and NULL when the graph has no work buffer */
    void*  wdata;
};

/* Computes the graph's nodes in order on cgraph->n_threads threads (the
 * caller is thread 0; below 1 counts as 1). The work buffer that the largest
 * node needs is made in ctx on the first call and kept in the graph for the
 * later ones. */
GGML_V2_API void ggml_v2_graph_compute(struct ggml_v2_context* ctx, struct ggml_v2_cgraph* cgraph);

/* Zeroes every gradient of the graph. */
GGML_V2_API void ggml_v2_graph_reset(struct ggml_v2_cgraph* cgraph);
GGML_V2_API void ggml_v2_graph_print(const struct ggml_v2_cgraph* cgraph);
/* Graphviz drawing of gb; gf (or NULL) tells forward nodes from backward
 * ones. A file that cannot be written is reported and skipped. */
GGML_V2_API void ggml_v2_graph_dump_dot(const struct ggml_v2_cgraph* gb,
                                        const struct ggml_v2_cgraph* gf, const char* filename);

/* ------------------------------------------------------------------------
 * Optimizer
 * ------------------------------------------------------------------------ */

enum ggml_v2_opt_kind {
    GGML_V2_OPT_KIND_ADAM  = 0,
    GGML_V2_OPT_KIND_LBFGS = 1
};

/* The acceptance tests of the L-BFGS line search. */
enum ggml_v2_line_search {
    GGML_V2_LS_ARMIJO    = 0, /* sufficient decrease */
    GGML_V2_LS_WOLFE     = 1, /* sufficient decrease, then curvature */
    GGML_V2_LS_WOLFE_TOO = 2  /* the same as GGML_V2_LS_WOLFE */
};

enum ggml_v2_opt_result {
    GGML_V2_OPT_RESULT_OK            = 0, /* a convergence or stall test was met */
    GGML_V2_OPT_RESULT_NOT_CONVERGED = 1, /* the iteration limit was reached */
    GGML_V2_OPT_RESULT_NO_CONTEXT    = 2, /* no room for the run's tensors or work buffer */
    GGML_V2_OPT_RESULT_BAD_WOLFE     = 3, /* lbfgs_wolfe not in (lbfgs_ftol, 1) */
    GGML_V2_OPT_RESULT_FAILED        = 4, /* a loss that is not finite, or bad settings */

    GGML_V2_LS_RESULT_NOT_DESCENT    = -128, /* the direction does not descend */
    GGML_V2_LS_RESULT_STEP_TOO_SMALL = -127,
    GGML_V2_LS_RESULT_STEP_TOO_LARGE = -126,
    GGML_V2_LS_RESULT_TOO_MANY_STEPS = -125,
    GGML_V2_LS_RESULT_BAD_STEP       = -124  /* a step that is not positive */
};

/* The settings of one run, passed by value. */
struct ggml_v2_opt_params {
    int32_t type; /* enum ggml_v2_opt_kind */
    int32_t n_threads;

    int32_t delta_window;    /* past values the delta test looks back; 0: no test */
    float   delta_tolerance; /* relative change below which the delta test stops */
    int32_t max_stall;       /* iterations without a new best before stopping; 0: never */

    bool dump_forward_graph;  /* print it and write "opt-forward.dot" at the end */
    bool dump_backward_graph; /* print it and write "opt-backward.dot" at the end */

    int32_t adam_iterations;
    float   adam_alpha; /* learning rate */
    float   adam_beta1;
    float   adam_beta2;
    float   adam_eps;   /* added to the root of the second moment */
    float   adam_eps_f; /* relative change of the loss that counts as converged */
    float   adam_eps_g; /* carried, never read */

    int32_t lbfgs_history;        /* correction pairs kept, at least 1 */
    int32_t lbfgs_iterations;     /* 0: no limit */
    int32_t lbfgs_max_line_steps; /* evaluations per line search */
    float   lbfgs_eps;            /* |g| / max(|x|, 1) that counts as converged */
    float   lbfgs_ftol;           /* sufficient-decrease factor */
    float   lbfgs_wolfe;          /* curvature factor */
    float   lbfgs_min_step;
    float   lbfgs_max_step;
    int32_t lbfgs_line_search; /* enum ggml_v2_line_search */
};

/* The defaults of a kind; another kind gets only the common fields. */
GGML_V2_API struct ggml_v2_opt_params ggml_v2_opt_default_params(enum ggml_v2_opt_kind kind);

/* Minimises the one-element tensor f over the tensors marked with
 * ggml_v2_set_param, changing them in place. The working memory is made in
 * ctx (not given back); ctx NULL runs in a 16 MiB context of its own. */
GGML_V2_API enum ggml_v2_opt_result ggml_v2_opt(struct ggml_v2_context* ctx,
                                                struct ggml_v2_opt_params params,
                                                struct ggml_v2_tensor* f);

#ifdef __cplusplus
}
#endif

#endif /* GGML_V2_H */
