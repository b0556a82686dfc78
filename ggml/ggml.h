/* The tensor library: contexts with fixed memory pools, tensor records and
 * views, element types, half precision, operation nodes, graphs and their CPU
 * execution. Plain C so that any host can include it. */
#ifndef GGML_H
#define GGML_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define GGML_API __attribute__((visibility("default")))

#define GGML_MAX_CONTEXTS  64
#define GGML_MEM_ALIGN     16
#define GGML_MAX_DIMS      4
#define GGML_MAX_SRC       6
#define GGML_MAX_NAME      64
#define GGML_MAX_OP_PARAMS 64
#define GGML_MAX_NODES     16384
#define GGML_GRAPH_HASHTABLE_SIZE 32771
#define GGML_DEFAULT_N_THREADS 4

#define GGML_EXIT_SUCCESS 0
#define GGML_EXIT_ABORTED 1

/* Invariant violations print the condition and abort. */
GGML_API __attribute__((noreturn)) void ggml_abort_assert(const char* file, int line,
                                                     const char* cond);
GGML_API void ggml_print_assert_continue(const char* file, int line, const char* cond);

/* The source a failed check names: its file, unless the unit it belongs to
 * names itself (a unit redefines GGML_SOURCE after its includes). */
#ifndef GGML_SOURCE
#define GGML_SOURCE __FILE__
#endif

#define GGML_ASSERT(x)                                            \
    do {                                                          \
        if (!(x)) ggml_abort_assert(GGML_SOURCE, __LINE__, #x);   \
    } while (0)

/* Reports a failed check and goes on. */
#define GGML_ASSERT_CONTINUE(x)                                          \
    do {                                                                 \
        if (!(x)) ggml_print_assert_continue(GGML_SOURCE, __LINE__, #x); \
    } while (0)

#define GGML_UNUSED(x) (void)(x)

/* ------------------------------------------------------------------------
 * Element types
 * ------------------------------------------------------------------------ */

typedef uint16_t ggml_fp16_t;

enum ggml_type {
    GGML_TYPE_F32  = 0,
    GGML_TYPE_F16  = 1,
    GGML_TYPE_Q4_0 = 2,
    GGML_TYPE_Q4_1 = 3,
    /* 4 and 5 are retired */
    GGML_TYPE_Q5_0 = 6,
    GGML_TYPE_Q5_1 = 7,
    GGML_TYPE_Q8_0 = 8,
    GGML_TYPE_Q8_1 = 9,
    GGML_TYPE_Q2_K = 10,
    GGML_TYPE_Q3_K = 11,
    GGML_TYPE_Q4_K = 12,
    GGML_TYPE_Q5_K = 13,
    GGML_TYPE_Q6_K = 14,
    GGML_TYPE_Q8_K = 15,
    GGML_TYPE_I8   = 16,
    GGML_TYPE_I16  = 17,
    GGML_TYPE_I32  = 18,
    GGML_TYPE_COUNT = 19
};

/* Whole-model weight type stored in model files. */
enum ggml_ftype {
    GGML_FTYPE_UNKNOWN              = -1,
    GGML_FTYPE_ALL_F32              = 0,
    GGML_FTYPE_MOSTLY_F16           = 1,
    GGML_FTYPE_MOSTLY_Q4_0          = 2,
    GGML_FTYPE_MOSTLY_Q4_1          = 3,
    GGML_FTYPE_MOSTLY_Q4_1_SOME_F16 = 4,
    GGML_FTYPE_MOSTLY_Q8_0          = 7,
    GGML_FTYPE_MOSTLY_Q5_0          = 8,
    GGML_FTYPE_MOSTLY_Q5_1          = 9,
    GGML_FTYPE_MOSTLY_Q2_K          = 10,
    GGML_FTYPE_MOSTLY_Q3_K          = 11,
    GGML_FTYPE_MOSTLY_Q4_K          = 12,
    GGML_FTYPE_MOSTLY_Q5_K          = 13,
    GGML_FTYPE_MOSTLY_Q6_K          = 14
};

/* Row functions of a type; k and n count elements (whole blocks only). */
typedef void (*ggml_to_float_t)(const void* x, float* y, int k);
typedef void (*ggml_from_float_t)(const float* x, void* y, int k);
typedef void (*ggml_vec_dot_t)(int n, float* s, const void* x, const void* y);

typedef struct ggml_type_traits {
    const char*       type_name;
    int               blck_size;
    size_t            type_size;
    bool              is_quantized;
    ggml_to_float_t   to_float;
    ggml_from_float_t from_float;
    ggml_from_float_t from_float_reference;
    ggml_vec_dot_t    vec_dot;
    enum ggml_type    vec_dot_type;
} ggml_type_traits_t;

GGML_API ggml_type_traits_t ggml_internal_get_type_traits(enum ggml_type type);

GGML_API int            ggml_blck_size(enum ggml_type type);
GGML_API size_t         ggml_type_size(enum ggml_type type);
GGML_API float          ggml_type_sizef(enum ggml_type type);
GGML_API const char*    ggml_type_name(enum ggml_type type);
GGML_API bool           ggml_is_quantized(enum ggml_type type);
GGML_API enum ggml_type ggml_ftype_to_ggml_type(enum ggml_ftype ftype);

/* ------------------------------------------------------------------------
 * Half precision, timer, CPU features, NUMA
 * ------------------------------------------------------------------------ */

/* Filled by the first ggml_init; entry h is the value of binary16 pattern h. */
GGML_API extern float ggml_table_f32_f16[1 << 16];

GGML_API float       ggml_fp16_to_fp32(ggml_fp16_t h);
GGML_API ggml_fp16_t ggml_fp32_to_fp16(float f);
GGML_API void        ggml_fp16_to_fp32_row(const ggml_fp16_t* x, float* y, int n);
GGML_API void        ggml_fp32_to_fp16_row(const float* x, ggml_fp16_t* y, int n);

GGML_API void    ggml_time_init(void);
GGML_API int64_t ggml_time_ms(void);
GGML_API int64_t ggml_time_us(void);
GGML_API int64_t ggml_cycles(void);
GGML_API int64_t ggml_cycles_per_ms(void);

/* Call once, after the first ggml_init and before computing graphs. */
GGML_API void ggml_numa_init(void);
GGML_API bool ggml_is_numa(void);

/* Features this build was compiled with (not probed at run time). */
GGML_API int ggml_cpu_has_avx(void);
GGML_API int ggml_cpu_has_avx2(void);
GGML_API int ggml_cpu_has_avx512(void);
GGML_API int ggml_cpu_has_avx512_vbmi(void);
GGML_API int ggml_cpu_has_avx512_vnni(void);
GGML_API int ggml_cpu_has_fma(void);
GGML_API int ggml_cpu_has_neon(void);
GGML_API int ggml_cpu_has_arm_fma(void);
GGML_API int ggml_cpu_has_metal(void);
GGML_API int ggml_cpu_has_f16c(void);
GGML_API int ggml_cpu_has_fp16_va(void);
GGML_API int ggml_cpu_has_wasm_simd(void);
GGML_API int ggml_cpu_has_blas(void);
GGML_API int ggml_cpu_has_cublas(void);
GGML_API int ggml_cpu_has_clblast(void);
GGML_API int ggml_cpu_has_gpublas(void);
GGML_API int ggml_cpu_has_sse3(void);
GGML_API int ggml_cpu_has_ssse3(void);
GGML_API int ggml_cpu_has_vsx(void);

/* ------------------------------------------------------------------------
 * Operation codes
 * ------------------------------------------------------------------------ */

enum ggml_op {
    GGML_OP_NONE = 0,
    GGML_OP_DUP,
    GGML_OP_ADD,
    GGML_OP_ADD1,
    GGML_OP_ACC,
    GGML_OP_SUB,
    GGML_OP_MUL,
    GGML_OP_DIV,
    GGML_OP_SQR,
    GGML_OP_SQRT,
    GGML_OP_LOG,
    GGML_OP_SUM,
    GGML_OP_SUM_ROWS,
    GGML_OP_MEAN,
    GGML_OP_ARGMAX,
    GGML_OP_REPEAT,
    GGML_OP_REPEAT_BACK,
    GGML_OP_CONCAT,
    GGML_OP_SILU_BACK,
    GGML_OP_NORM,
    GGML_OP_RMS_NORM,
    GGML_OP_RMS_NORM_BACK,
    GGML_OP_GROUP_NORM,
    GGML_OP_MUL_MAT,
    GGML_OP_OUT_PROD,
    GGML_OP_SCALE,
    GGML_OP_SET,
    GGML_OP_CPY,
    GGML_OP_CONT,
    GGML_OP_RESHAPE,
    GGML_OP_VIEW,
    GGML_OP_PERMUTE,
    GGML_OP_TRANSPOSE,
    GGML_OP_GET_ROWS,
    GGML_OP_GET_ROWS_BACK,
    GGML_OP_DIAG,
    GGML_OP_DIAG_MASK_INF,
    GGML_OP_DIAG_MASK_ZERO,
    GGML_OP_SOFT_MAX,
    GGML_OP_SOFT_MAX_BACK,
    GGML_OP_ROPE,
    GGML_OP_ROPE_BACK,
    GGML_OP_ALIBI,
    GGML_OP_CLAMP,
    GGML_OP_CONV_1D,
    GGML_OP_CONV_1D_STAGE_0,
    GGML_OP_CONV_1D_STAGE_1,
    GGML_OP_CONV_TRANSPOSE_1D,
    GGML_OP_CONV_2D,
    GGML_OP_CONV_2D_STAGE_0,
    GGML_OP_CONV_2D_STAGE_1,
    GGML_OP_CONV_TRANSPOSE_2D,
    GGML_OP_POOL_1D,
    GGML_OP_POOL_2D,
    GGML_OP_UPSCALE,
    GGML_OP_FLASH_ATTN,
    GGML_OP_FLASH_FF,
    GGML_OP_FLASH_ATTN_BACK,
    GGML_OP_WIN_PART,
    GGML_OP_WIN_UNPART,
    GGML_OP_GET_REL_POS,
    GGML_OP_ADD_REL_POS,
    GGML_OP_UNARY,
    GGML_OP_MAP_UNARY,
    GGML_OP_MAP_BINARY,
    GGML_OP_MAP_CUSTOM1_F32,
    GGML_OP_MAP_CUSTOM2_F32,
    GGML_OP_MAP_CUSTOM3_F32,
    GGML_OP_MAP_CUSTOM1,
    GGML_OP_MAP_CUSTOM2,
    GGML_OP_MAP_CUSTOM3,
    GGML_OP_CROSS_ENTROPY_LOSS,
    GGML_OP_CROSS_ENTROPY_LOSS_BACK,
    GGML_OP_COUNT
};

enum ggml_unary_op {
    GGML_UNARY_OP_ABS = 0,
    GGML_UNARY_OP_SGN,
    GGML_UNARY_OP_NEG,
    GGML_UNARY_OP_STEP,
    GGML_UNARY_OP_TANH,
    GGML_UNARY_OP_ELU,
    GGML_UNARY_OP_RELU,
    GGML_UNARY_OP_GELU,
    GGML_UNARY_OP_GELU_QUICK,
    GGML_UNARY_OP_SILU
};

enum ggml_object_type {
    GGML_OBJECT_TENSOR      = 0,
    GGML_OBJECT_GRAPH       = 1,
    GGML_OBJECT_WORK_BUFFER = 2
};

enum ggml_backend_type {
    GGML_BACKEND_CPU       = 0,
    GGML_BACKEND_GPU       = 10,
    GGML_BACKEND_GPU_SPLIT = 20
};

/* ------------------------------------------------------------------------
 * Contexts and tensors
 * ------------------------------------------------------------------------ */

struct ggml_context;
struct ggml_backend_buffer;

/* Header in front of every allocation in a context pool. */
struct ggml_object {
    size_t offs; /* pool offset of the payload, right behind this header */
    size_t size; /* payload bytes, a multiple of GGML_MEM_ALIGN */
    struct ggml_object* next;
    enum ggml_object_type type;
    char padding[4];
};

#define GGML_OBJECT_SIZE sizeof(struct ggml_object)

/* The field order and widths are an interface: model runtimes and backends
 * read and write the record directly. */
struct ggml_tensor {
    enum ggml_type         type;
    enum ggml_backend_type backend;
    struct ggml_backend_buffer* buffer;

    int     n_dims;
    int64_t ne[GGML_MAX_DIMS]; /* elements per dimension */
    size_t  nb[GGML_MAX_DIMS]; /* stride in bytes per dimension */

    enum ggml_op op;
    int32_t op_params[GGML_MAX_OP_PARAMS / sizeof(int32_t)];

    bool is_param;
    struct ggml_tensor* grad;
    struct ggml_tensor* src[GGML_MAX_SRC];

    int     perf_runs;
    int64_t perf_cycles;
    int64_t perf_time_us;

    struct ggml_tensor* view_src;
    size_t              view_offs;

    void* data;
    char  name[GGML_MAX_NAME];
    void* extra; /* backend-specific record */

    char padding[16];
};

#define GGML_TENSOR_SIZE sizeof(struct ggml_tensor)

struct ggml_init_params {
    size_t mem_size;   /* pool bytes */
    void*  mem_buffer; /* caller memory for the pool, or NULL to allocate it */
    bool   no_alloc;   /* create tensors without data */
};

/* A caller-owned buffer for tensor data; the context never frees it. */
struct ggml_scratch {
    size_t offs;
    size_t size;
    void*  data;
};

GGML_API struct ggml_context* ggml_init(struct ggml_init_params params);
GGML_API void ggml_free(struct ggml_context* ctx);

GGML_API size_t ggml_used_mem(const struct ggml_context* ctx);
GGML_API void*  ggml_get_mem_buffer(const struct ggml_context* ctx);
GGML_API size_t ggml_get_mem_size(const struct ggml_context* ctx);
GGML_API size_t ggml_get_max_tensor_size(const struct ggml_context* ctx);
GGML_API bool   ggml_get_no_alloc(struct ggml_context* ctx);
GGML_API void   ggml_set_no_alloc(struct ggml_context* ctx, bool no_alloc);
GGML_API size_t ggml_set_scratch(struct ggml_context* ctx, struct ggml_scratch scratch);
GGML_API void   ggml_print_object(const struct ggml_object* obj);
GGML_API void   ggml_print_objects(const struct ggml_context* ctx);

GGML_API struct ggml_tensor* ggml_new_tensor(struct ggml_context* ctx, enum ggml_type type,
                                             int n_dims, const int64_t* ne);
GGML_API struct ggml_tensor* ggml_new_tensor_1d(struct ggml_context* ctx, enum ggml_type type,
                                                int64_t ne0);
GGML_API struct ggml_tensor* ggml_new_tensor_2d(struct ggml_context* ctx, enum ggml_type type,
                                                int64_t ne0, int64_t ne1);
GGML_API struct ggml_tensor* ggml_new_tensor_3d(struct ggml_context* ctx, enum ggml_type type,
                                                int64_t ne0, int64_t ne1, int64_t ne2);
GGML_API struct ggml_tensor* ggml_new_tensor_4d(struct ggml_context* ctx, enum ggml_type type,
                                                int64_t ne0, int64_t ne1, int64_t ne2,
                                                int64_t ne3);
GGML_API struct ggml_tensor* ggml_dup_tensor(struct ggml_context* ctx,
                                             const struct ggml_tensor* src);
GGML_API struct ggml_tensor* ggml_view_tensor(struct ggml_context* ctx, struct ggml_tensor* src);

GGML_API struct ggml_tensor* ggml_get_first_tensor(struct ggml_context* ctx);
GGML_API struct ggml_tensor* ggml_get_next_tensor(struct ggml_context* ctx,
                                                  struct ggml_tensor* tensor);
GGML_API struct ggml_tensor* ggml_get_tensor(struct ggml_context* ctx, const char* name);

GGML_API void*  ggml_get_data(const struct ggml_tensor* tensor);
GGML_API float* ggml_get_data_f32(const struct ggml_tensor* tensor);
GGML_API enum ggml_unary_op ggml_get_unary_op(const struct ggml_tensor* tensor);

GGML_API const char* ggml_get_name(const struct ggml_tensor* tensor);
GGML_API struct ggml_tensor* ggml_set_name(struct ggml_tensor* tensor, const char* name);
GGML_API struct ggml_tensor* ggml_format_name(struct ggml_tensor* tensor, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));

GGML_API int64_t ggml_nelements(const struct ggml_tensor* tensor);
GGML_API int64_t ggml_nrows(const struct ggml_tensor* tensor);
GGML_API size_t  ggml_nbytes(const struct ggml_tensor* tensor);
GGML_API size_t  ggml_nbytes_pad(const struct ggml_tensor* tensor);
GGML_API size_t  ggml_nbytes_split(const struct ggml_tensor* tensor, int nrows_split);
GGML_API size_t  ggml_element_size(const struct ggml_tensor* tensor);
GGML_API size_t  ggml_tensor_overhead(void);

GGML_API bool ggml_is_transposed(const struct ggml_tensor* tensor);
GGML_API bool ggml_is_permuted(const struct ggml_tensor* tensor);
GGML_API bool ggml_is_contiguous(const struct ggml_tensor* tensor);
GGML_API bool ggml_are_same_shape(const struct ggml_tensor* t0, const struct ggml_tensor* t1);

/* ------------------------------------------------------------------------
 * Element access (plain types only)
 * ------------------------------------------------------------------------ */

GGML_API struct ggml_tensor* ggml_set_zero(struct ggml_tensor* tensor);
GGML_API struct ggml_tensor* ggml_set_i32(struct ggml_tensor* tensor, int32_t value);
GGML_API struct ggml_tensor* ggml_set_f32(struct ggml_tensor* tensor, float value);

GGML_API struct ggml_tensor* ggml_new_i32(struct ggml_context* ctx, int32_t value);
GGML_API struct ggml_tensor* ggml_new_f32(struct ggml_context* ctx, float value);

/* Splits a flat element index by ne; NULL outputs are skipped. */
GGML_API void ggml_unravel_index(const struct ggml_tensor* tensor, int64_t i, int64_t* i0,
                                 int64_t* i1, int64_t* i2, int64_t* i3);

GGML_API int32_t ggml_get_i32_1d(const struct ggml_tensor* tensor, int i);
GGML_API void    ggml_set_i32_1d(const struct ggml_tensor* tensor, int i, int32_t value);
GGML_API float   ggml_get_f32_1d(const struct ggml_tensor* tensor, int i);
GGML_API void    ggml_set_f32_1d(const struct ggml_tensor* tensor, int i, float value);

GGML_API int32_t ggml_get_i32_nd(const struct ggml_tensor* tensor, int i0, int i1, int i2, int i3);
GGML_API void    ggml_set_i32_nd(const struct ggml_tensor* tensor, int i0, int i1, int i2, int i3,
                                 int32_t value);
GGML_API float   ggml_get_f32_nd(const struct ggml_tensor* tensor, int i0, int i1, int i2, int i3);
GGML_API void    ggml_set_f32_nd(const struct ggml_tensor* tensor, int i0, int i1, int i2, int i3,
                                 float value);

/* ------------------------------------------------------------------------
 * Operation constructors
 *
 * A constructor checks its operands (a failed check is an assertion), creates
 * the result record, stores the operation, its parameters and its operands,
 * and, when an operand tracks gradients, a gradient tensor of the result's
 * shape. Nothing is computed. The _inplace forms return a view of their first
 * operand, so computing them writes over it.
 * ------------------------------------------------------------------------ */

GGML_API const char* ggml_op_name(enum ggml_op op);
GGML_API const char* ggml_op_symbol(enum ggml_op op);

GGML_API bool ggml_is_scalar(const struct ggml_tensor* tensor);
GGML_API bool ggml_is_vector(const struct ggml_tensor* tensor);
GGML_API bool ggml_is_matrix(const struct ggml_tensor* tensor);

/* Element-wise, unary and reduction operations */

GGML_API struct ggml_tensor* ggml_dup(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_dup_inplace(struct ggml_context* ctx, struct ggml_tensor* a);

/* b is repeated over a when its rows have a's length. */
GGML_API struct ggml_tensor* ggml_add(struct ggml_context* ctx, struct ggml_tensor* a,
                                      struct ggml_tensor* b);
GGML_API struct ggml_tensor* ggml_add_inplace(struct ggml_context* ctx, struct ggml_tensor* a,
                                              struct ggml_tensor* b);
/* Result of the given type; a is quantized or F16. */
GGML_API struct ggml_tensor* ggml_add_cast(struct ggml_context* ctx, struct ggml_tensor* a,
                                           struct ggml_tensor* b, enum ggml_type type);
/* b holds one value. */
GGML_API struct ggml_tensor* ggml_add1(struct ggml_context* ctx, struct ggml_tensor* a,
                                       struct ggml_tensor* b);
GGML_API struct ggml_tensor* ggml_add1_inplace(struct ggml_context* ctx, struct ggml_tensor* a,
                                               struct ggml_tensor* b);
GGML_API struct ggml_tensor* ggml_sub(struct ggml_context* ctx, struct ggml_tensor* a,
                                      struct ggml_tensor* b);
GGML_API struct ggml_tensor* ggml_sub_inplace(struct ggml_context* ctx, struct ggml_tensor* a,
                                              struct ggml_tensor* b);
GGML_API struct ggml_tensor* ggml_mul(struct ggml_context* ctx, struct ggml_tensor* a,
                                      struct ggml_tensor* b);
GGML_API struct ggml_tensor* ggml_mul_inplace(struct ggml_context* ctx, struct ggml_tensor* a,
                                              struct ggml_tensor* b);
GGML_API struct ggml_tensor* ggml_div(struct ggml_context* ctx, struct ggml_tensor* a,
                                      struct ggml_tensor* b);
GGML_API struct ggml_tensor* ggml_div_inplace(struct ggml_context* ctx, struct ggml_tensor* a,
                                              struct ggml_tensor* b);

GGML_API struct ggml_tensor* ggml_sqr(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_sqr_inplace(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_sqrt(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_sqrt_inplace(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_log(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_log_inplace(struct ggml_context* ctx, struct ggml_tensor* a);

/* Sum of all elements: one element of a's type. */
GGML_API struct ggml_tensor* ggml_sum(struct ggml_context* ctx, struct ggml_tensor* a);
/* One sum per row: {1, ne1, ne2, ne3}. */
GGML_API struct ggml_tensor* ggml_sum_rows(struct ggml_context* ctx, struct ggml_tensor* a);
/* One F32 mean per row. */
GGML_API struct ggml_tensor* ggml_mean(struct ggml_context* ctx, struct ggml_tensor* a);
/* I32 index of the largest element of each row of a matrix. */
GGML_API struct ggml_tensor* ggml_argmax(struct ggml_context* ctx, struct ggml_tensor* a);

/* a repeated to b's shape; b only gives the shape. */
GGML_API struct ggml_tensor* ggml_repeat(struct ggml_context* ctx, struct ggml_tensor* a,
                                         struct ggml_tensor* b);
/* a summed down to b's shape; returns a itself when nothing is to be done. */
GGML_API struct ggml_tensor* ggml_repeat_back(struct ggml_context* ctx, struct ggml_tensor* a,
                                              struct ggml_tensor* b);
/* a and b joined along dimension 2. */
GGML_API struct ggml_tensor* ggml_concat(struct ggml_context* ctx, struct ggml_tensor* a,
                                         struct ggml_tensor* b);
/* Gradient of SiLU at a, given the incoming gradient b. */
GGML_API struct ggml_tensor* ggml_silu_back(struct ggml_context* ctx, struct ggml_tensor* a,
                                            struct ggml_tensor* b);

GGML_API struct ggml_tensor* ggml_norm(struct ggml_context* ctx, struct ggml_tensor* a, float eps);
GGML_API struct ggml_tensor* ggml_norm_inplace(struct ggml_context* ctx, struct ggml_tensor* a,
                                               float eps);
GGML_API struct ggml_tensor* ggml_rms_norm(struct ggml_context* ctx, struct ggml_tensor* a,
                                           float eps);
GGML_API struct ggml_tensor* ggml_rms_norm_inplace(struct ggml_context* ctx, struct ggml_tensor* a,
                                                   float eps);
/* Gradient of RMS_NORM at a, given the incoming gradient b. */
GGML_API struct ggml_tensor* ggml_rms_norm_back(struct ggml_context* ctx, struct ggml_tensor* a,
                                                struct ggml_tensor* b, float eps);
GGML_API struct ggml_tensor* ggml_group_norm(struct ggml_context* ctx, struct ggml_tensor* a,
                                             int n_groups);
GGML_API struct ggml_tensor* ggml_group_norm_inplace(struct ggml_context* ctx,
                                                     struct ggml_tensor* a, int n_groups);

/* a times the one value of b. */
GGML_API struct ggml_tensor* ggml_scale(struct ggml_context* ctx, struct ggml_tensor* a,
                                        struct ggml_tensor* b);
GGML_API struct ggml_tensor* ggml_scale_inplace(struct ggml_context* ctx, struct ggml_tensor* a,
                                                struct ggml_tensor* b);
/* Always a view of a: clamping writes over a. */
GGML_API struct ggml_tensor* ggml_clamp(struct ggml_context* ctx, struct ggml_tensor* a, float min,
                                        float max);

GGML_API struct ggml_tensor* ggml_unary(struct ggml_context* ctx, struct ggml_tensor* a,
                                        enum ggml_unary_op op);
GGML_API struct ggml_tensor* ggml_unary_inplace(struct ggml_context* ctx, struct ggml_tensor* a,
                                                enum ggml_unary_op op);

GGML_API struct ggml_tensor* ggml_abs(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_abs_inplace(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_sgn(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_sgn_inplace(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_neg(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_neg_inplace(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_step(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_step_inplace(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_tanh(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_tanh_inplace(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_elu(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_elu_inplace(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_relu(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_relu_inplace(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_gelu(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_gelu_inplace(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_gelu_quick(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_gelu_quick_inplace(struct ggml_context* ctx,
                                                     struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_silu(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_silu_inplace(struct ggml_context* ctx, struct ggml_tensor* a);

/* Shape, view, copy and set operations. Views share their source's data. */

/* b written over (or, for acc, added to) the region of a at byte offset
 * offset with byte strides nb1, nb2, nb3; all four must fit in 31 bits. */
GGML_API struct ggml_tensor* ggml_acc(struct ggml_context* ctx, struct ggml_tensor* a,
                                      struct ggml_tensor* b, size_t nb1, size_t nb2, size_t nb3,
                                      size_t offset);
GGML_API struct ggml_tensor* ggml_acc_inplace(struct ggml_context* ctx, struct ggml_tensor* a,
                                              struct ggml_tensor* b, size_t nb1, size_t nb2,
                                              size_t nb3, size_t offset);
GGML_API struct ggml_tensor* ggml_set(struct ggml_context* ctx, struct ggml_tensor* a,
                                      struct ggml_tensor* b, size_t nb1, size_t nb2, size_t nb3,
                                      size_t offset);
GGML_API struct ggml_tensor* ggml_set_inplace(struct ggml_context* ctx, struct ggml_tensor* a,
                                              struct ggml_tensor* b, size_t nb1, size_t nb2,
                                              size_t nb3, size_t offset);
GGML_API struct ggml_tensor* ggml_set_1d(struct ggml_context* ctx, struct ggml_tensor* a,
                                         struct ggml_tensor* b, size_t offset);
GGML_API struct ggml_tensor* ggml_set_1d_inplace(struct ggml_context* ctx, struct ggml_tensor* a,
                                                 struct ggml_tensor* b, size_t offset);
GGML_API struct ggml_tensor* ggml_set_2d(struct ggml_context* ctx, struct ggml_tensor* a,
                                         struct ggml_tensor* b, size_t nb1, size_t offset);
GGML_API struct ggml_tensor* ggml_set_2d_inplace(struct ggml_context* ctx, struct ggml_tensor* a,
                                                 struct ggml_tensor* b, size_t nb1, size_t offset);

/* a converted into b's type and written into b; the result is a view of b. */
GGML_API struct ggml_tensor* ggml_cpy(struct ggml_context* ctx, struct ggml_tensor* a,
                                      struct ggml_tensor* b);
GGML_API struct ggml_tensor* ggml_cpy_inplace(struct ggml_context* ctx, struct ggml_tensor* a,
                                              struct ggml_tensor* b);

/* A contiguous copy of a, optionally with new extents. */
GGML_API struct ggml_tensor* ggml_cont(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_cont_inplace(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_cont_1d(struct ggml_context* ctx, struct ggml_tensor* a,
                                          int64_t ne0);
GGML_API struct ggml_tensor* ggml_cont_2d(struct ggml_context* ctx, struct ggml_tensor* a,
                                          int64_t ne0, int64_t ne1);
GGML_API struct ggml_tensor* ggml_cont_3d(struct ggml_context* ctx, struct ggml_tensor* a,
                                          int64_t ne0, int64_t ne1, int64_t ne2);
GGML_API struct ggml_tensor* ggml_cont_4d(struct ggml_context* ctx, struct ggml_tensor* a,
                                          int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);

/* Views of a contiguous a with new extents (b only gives the shape). */
GGML_API struct ggml_tensor* ggml_reshape(struct ggml_context* ctx, struct ggml_tensor* a,
                                          struct ggml_tensor* b);
GGML_API struct ggml_tensor* ggml_reshape_1d(struct ggml_context* ctx, struct ggml_tensor* a,
                                             int64_t ne0);
GGML_API struct ggml_tensor* ggml_reshape_2d(struct ggml_context* ctx, struct ggml_tensor* a,
                                             int64_t ne0, int64_t ne1);
GGML_API struct ggml_tensor* ggml_reshape_3d(struct ggml_context* ctx, struct ggml_tensor* a,
                                             int64_t ne0, int64_t ne1, int64_t ne2);
GGML_API struct ggml_tensor* ggml_reshape_4d(struct ggml_context* ctx, struct ggml_tensor* a,
                                             int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);

/* Strided views of a at a byte offset; strides in bytes. */
GGML_API struct ggml_tensor* ggml_view_1d(struct ggml_context* ctx, struct ggml_tensor* a,
                                          int64_t ne0, size_t offset);
GGML_API struct ggml_tensor* ggml_view_2d(struct ggml_context* ctx, struct ggml_tensor* a,
                                          int64_t ne0, int64_t ne1, size_t nb1, size_t offset);
GGML_API struct ggml_tensor* ggml_view_3d(struct ggml_context* ctx, struct ggml_tensor* a,
                                          int64_t ne0, int64_t ne1, int64_t ne2, size_t nb1,
                                          size_t nb2, size_t offset);
GGML_API struct ggml_tensor* ggml_view_4d(struct ggml_context* ctx, struct ggml_tensor* a,
                                          int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
                                          size_t nb1, size_t nb2, size_t nb3, size_t offset);

/* Dimension i of a moves to position axis i. */
GGML_API struct ggml_tensor* ggml_permute(struct ggml_context* ctx, struct ggml_tensor* a,
                                          int axis0, int axis1, int axis2, int axis3);
GGML_API struct ggml_tensor* ggml_transpose(struct ggml_context* ctx, struct ggml_tensor* a);

/* Rows b[i] of matrix a as F32; b is an I32 vector. */
GGML_API struct ggml_tensor* ggml_get_rows(struct ggml_context* ctx, struct ggml_tensor* a,
                                           struct ggml_tensor* b);
/* Gradient of get_rows: rows of a added into an F32 tensor of c's shape. */
GGML_API struct ggml_tensor* ggml_get_rows_back(struct ggml_context* ctx, struct ggml_tensor* a,
                                                struct ggml_tensor* b, struct ggml_tensor* c);
/* Each row vector of a as the diagonal of a square matrix. */
GGML_API struct ggml_tensor* ggml_diag(struct ggml_context* ctx, struct ggml_tensor* a);

/* Neural-network operations */

/* F32 {a.ne1, b.ne1, b.ne2, b.ne3}: rows of a dotted with rows of b; a is
 * repeated over b's planes and volumes. */
GGML_API struct ggml_tensor* ggml_mul_mat(struct ggml_context* ctx, struct ggml_tensor* a,
                                          struct ggml_tensor* b);
/* F32 {a.ne0, b.ne0, b.ne2, b.ne3}: sum of outer products of columns. */
GGML_API struct ggml_tensor* ggml_out_prod(struct ggml_context* ctx, struct ggml_tensor* a,
                                           struct ggml_tensor* b);

GGML_API struct ggml_tensor* ggml_diag_mask_inf(struct ggml_context* ctx, struct ggml_tensor* a,
                                                int n_past);
GGML_API struct ggml_tensor* ggml_diag_mask_inf_inplace(struct ggml_context* ctx,
                                                        struct ggml_tensor* a, int n_past);
GGML_API struct ggml_tensor* ggml_diag_mask_zero(struct ggml_context* ctx, struct ggml_tensor* a,
                                                 int n_past);
GGML_API struct ggml_tensor* ggml_diag_mask_zero_inplace(struct ggml_context* ctx,
                                                         struct ggml_tensor* a, int n_past);
GGML_API struct ggml_tensor* ggml_soft_max(struct ggml_context* ctx, struct ggml_tensor* a);
GGML_API struct ggml_tensor* ggml_soft_max_inplace(struct ggml_context* ctx,
                                                   struct ggml_tensor* a);
/* Gradient of soft-max: a the incoming gradient, b the soft-max output. */
GGML_API struct ggml_tensor* ggml_soft_max_back(struct ggml_context* ctx, struct ggml_tensor* a,
                                                struct ggml_tensor* b);
GGML_API struct ggml_tensor* ggml_soft_max_back_inplace(struct ggml_context* ctx,
                                                        struct ggml_tensor* a,
                                                        struct ggml_tensor* b);

/* Rotary position embedding of a {head dim, heads, tokens, 1} with the I32
 * positions b (one per token). Mode bit 2: NeoX halves; bit 4: ChatGLM. */
GGML_API struct ggml_tensor* ggml_rope(struct ggml_context* ctx, struct ggml_tensor* a,
                                       struct ggml_tensor* b, int n_dims, int mode, int n_ctx);
GGML_API struct ggml_tensor* ggml_rope_inplace(struct ggml_context* ctx, struct ggml_tensor* a,
                                               struct ggml_tensor* b, int n_dims, int mode,
                                               int n_ctx);
/* With frequency scaling (linear and YaRN). */
GGML_API struct ggml_tensor* ggml_rope_custom(struct ggml_context* ctx, struct ggml_tensor* a,
                                              struct ggml_tensor* b, int n_dims, int mode,
                                              int n_ctx, int n_orig_ctx, float freq_base,
                                              float freq_scale, float ext_factor,
                                              float attn_factor, float beta_fast,
                                              float beta_slow);
GGML_API struct ggml_tensor* ggml_rope_custom_inplace(struct ggml_context* ctx,
                                                      struct ggml_tensor* a,
                                                      struct ggml_tensor* b, int n_dims,
                                                      int mode, int n_ctx, int n_orig_ctx,
                                                      float freq_base, float freq_scale,
                                                      float ext_factor, float attn_factor,
                                                      float beta_fast, float beta_slow);
/* xPos variant. */
GGML_API struct ggml_tensor* ggml_rope_xpos_inplace(struct ggml_context* ctx,
                                                    struct ggml_tensor* a, struct ggml_tensor* b,
                                                    int n_dims, float base, bool down);
/* Backward rotation of the incoming gradient a. */
GGML_API struct ggml_tensor* ggml_rope_back(struct ggml_context* ctx, struct ggml_tensor* a,
                                            struct ggml_tensor* b, int n_dims, int mode,
                                            int n_ctx, float freq_base, float freq_scale,
                                            float xpos_base, bool xpos_down);
/* First and last rotary dimension of the YaRN ramp. */
GGML_API void ggml_rope_yarn_corr_dims(int n_dims, int n_orig_ctx, float freq_base,
                                       float beta_fast, float beta_slow, float dims[2]);

/* ALiBi biases added to attention scores; always a view of a. */
GGML_API struct ggml_tensor* ggml_alibi(struct ggml_context* ctx, struct ggml_tensor* a,
                                        int n_past, int n_head, float bias_max);

/* Convolutions: kernel a, input b; built as an F16 unfolding stage and a
 * product stage, so each adds two nodes. */
GGML_API struct ggml_tensor* ggml_conv_1d(struct ggml_context* ctx, struct ggml_tensor* a,
                                          struct ggml_tensor* b, int s0, int p0, int d0);
/* Half padding. */
GGML_API struct ggml_tensor* ggml_conv_1d_ph(struct ggml_context* ctx, struct ggml_tensor* a,
                                             struct ggml_tensor* b, int s, int d);
GGML_API struct ggml_tensor* ggml_conv_transpose_1d(struct ggml_context* ctx,
                                                    struct ggml_tensor* a, struct ggml_tensor* b,
                                                    int s0, int p0, int d0);
GGML_API struct ggml_tensor* ggml_conv_2d(struct ggml_context* ctx, struct ggml_tensor* a,
                                          struct ggml_tensor* b, int s0, int s1, int p0, int p1,
                                          int d0, int d1);
/* Stride equal to the kernel, no padding. */
GGML_API struct ggml_tensor* ggml_conv_2d_sk_p0(struct ggml_context* ctx, struct ggml_tensor* a,
                                                struct ggml_tensor* b);
/* Stride 1, half padding. */
GGML_API struct ggml_tensor* ggml_conv_2d_s1_ph(struct ggml_context* ctx, struct ggml_tensor* a,
                                                struct ggml_tensor* b);
GGML_API struct ggml_tensor* ggml_conv_transpose_2d_p0(struct ggml_context* ctx,
                                                       struct ggml_tensor* a,
                                                       struct ggml_tensor* b, int stride);

enum ggml_op_pool {
    GGML_OP_POOL_MAX = 0,
    GGML_OP_POOL_AVG = 1,
    GGML_OP_POOL_COUNT = 2
};

GGML_API struct ggml_tensor* ggml_pool_1d(struct ggml_context* ctx, struct ggml_tensor* a,
                                          enum ggml_op_pool op, int k0, int s0, int p0);
GGML_API struct ggml_tensor* ggml_pool_2d(struct ggml_context* ctx, struct ggml_tensor* a,
                                          enum ggml_op_pool op, int k0, int k1, int s0, int s1,
                                          int p0, int p1);
/* Nearest-neighbour upscaling of dimensions 0 and 1. */
GGML_API struct ggml_tensor* ggml_upscale(struct ggml_context* ctx, struct ggml_tensor* a,
                                          int scale_factor);

/* Fused attention soft-max(k·q)·v over q {D, N, ...}, k {D, M, ...}, v {M, D, ...}. */
GGML_API struct ggml_tensor* ggml_flash_attn(struct ggml_context* ctx, struct ggml_tensor* q,
                                             struct ggml_tensor* k, struct ggml_tensor* v,
                                             bool masked);
/* Gradients of q, k and v, one behind the other, each 16-byte aligned, in
 * one F32 vector; d is the incoming gradient. */
GGML_API struct ggml_tensor* ggml_flash_attn_back(struct ggml_context* ctx,
                                                  struct ggml_tensor* q, struct ggml_tensor* k,
                                                  struct ggml_tensor* v, struct ggml_tensor* d,
                                                  bool masked);
/* Fused feed-forward block. */
GGML_API struct ggml_tensor* ggml_flash_ff(struct ggml_context* ctx, struct ggml_tensor* a,
                                           struct ggml_tensor* b0, struct ggml_tensor* b1,
                                           struct ggml_tensor* c0, struct ggml_tensor* c1);

/* a's planes padded to multiples of w and cut into w x w windows. */
GGML_API struct ggml_tensor* ggml_win_part(struct ggml_context* ctx, struct ggml_tensor* a, int w);
/* The reverse of ggml_win_part for a result of w0 x h0. */
GGML_API struct ggml_tensor* ggml_win_unpart(struct ggml_context* ctx, struct ggml_tensor* a,
                                             int w0, int h0, int w);
GGML_API struct ggml_tensor* ggml_get_rel_pos(struct ggml_context* ctx, struct ggml_tensor* a,
                                              int qh, int kh);
GGML_API struct ggml_tensor* ggml_add_rel_pos(struct ggml_context* ctx, struct ggml_tensor* a,
                                              struct ggml_tensor* pw, struct ggml_tensor* ph);
GGML_API struct ggml_tensor* ggml_add_rel_pos_inplace(struct ggml_context* ctx,
                                                      struct ggml_tensor* a,
                                                      struct ggml_tensor* pw,
                                                      struct ggml_tensor* ph);

/* Nodes that call the caller's functions. The row functions get one row at a
 * time; the custom ones the whole tensors, and the newer ones also the task
 * index, the task count and the caller's userdata. */
typedef void (*ggml_unary_op_f32_t)(const int n, float* dst, const float* src);
typedef void (*ggml_binary_op_f32_t)(const int n, float* dst, const float* src0,
                                     const float* src1);

typedef void (*ggml_custom1_op_f32_t)(struct ggml_tensor* dst, const struct ggml_tensor* a);
typedef void (*ggml_custom2_op_f32_t)(struct ggml_tensor* dst, const struct ggml_tensor* a,
                                      const struct ggml_tensor* b);
typedef void (*ggml_custom3_op_f32_t)(struct ggml_tensor* dst, const struct ggml_tensor* a,
                                      const struct ggml_tensor* b, const struct ggml_tensor* c);

typedef void (*ggml_custom1_op_t)(struct ggml_tensor* dst, const struct ggml_tensor* a, int ith,
                                  int nth, void* userdata);
typedef void (*ggml_custom2_op_t)(struct ggml_tensor* dst, const struct ggml_tensor* a,
                                  const struct ggml_tensor* b, int ith, int nth, void* userdata);
typedef void (*ggml_custom3_op_t)(struct ggml_tensor* dst, const struct ggml_tensor* a,
                                  const struct ggml_tensor* b, const struct ggml_tensor* c,
                                  int ith, int nth, void* userdata);

/* As n_tasks of a custom node: one task per thread of the plan. */
#define GGML_N_TASKS_MAX (-1)

GGML_API struct ggml_tensor* ggml_map_unary_f32(struct ggml_context* ctx, struct ggml_tensor* a,
                                                ggml_unary_op_f32_t fun);
GGML_API struct ggml_tensor* ggml_map_unary_inplace_f32(struct ggml_context* ctx,
                                                        struct ggml_tensor* a,
                                                        ggml_unary_op_f32_t fun);
GGML_API struct ggml_tensor* ggml_map_binary_f32(struct ggml_context* ctx, struct ggml_tensor* a,
                                                 struct ggml_tensor* b, ggml_binary_op_f32_t fun);
GGML_API struct ggml_tensor* ggml_map_binary_inplace_f32(struct ggml_context* ctx,
                                                         struct ggml_tensor* a,
                                                         struct ggml_tensor* b,
                                                         ggml_binary_op_f32_t fun);
GGML_API struct ggml_tensor* ggml_map_custom1_f32(struct ggml_context* ctx, struct ggml_tensor* a,
                                                  ggml_custom1_op_f32_t fun);
GGML_API struct ggml_tensor* ggml_map_custom1_inplace_f32(struct ggml_context* ctx,
                                                          struct ggml_tensor* a,
                                                          ggml_custom1_op_f32_t fun);
GGML_API struct ggml_tensor* ggml_map_custom2_f32(struct ggml_context* ctx, struct ggml_tensor* a,
                                                  struct ggml_tensor* b,
                                                  ggml_custom2_op_f32_t fun);
GGML_API struct ggml_tensor* ggml_map_custom2_inplace_f32(struct ggml_context* ctx,
                                                          struct ggml_tensor* a,
                                                          struct ggml_tensor* b,
                                                          ggml_custom2_op_f32_t fun);
GGML_API struct ggml_tensor* ggml_map_custom3_f32(struct ggml_context* ctx, struct ggml_tensor* a,
                                                  struct ggml_tensor* b, struct ggml_tensor* c,
                                                  ggml_custom3_op_f32_t fun);
GGML_API struct ggml_tensor* ggml_map_custom3_inplace_f32(struct ggml_context* ctx,
                                                          struct ggml_tensor* a,
                                                          struct ggml_tensor* b,
                                                          struct ggml_tensor* c,
                                                          ggml_custom3_op_f32_t fun);

/* n_tasks: GGML_N_TASKS_MAX or a positive count. */
GGML_API struct ggml_tensor* ggml_map_custom1(struct ggml_context* ctx, struct ggml_tensor* a,
                                              ggml_custom1_op_t fun, int n_tasks, void* userdata);
GGML_API struct ggml_tensor* ggml_map_custom1_inplace(struct ggml_context* ctx,
                                                      struct ggml_tensor* a,
                                                      ggml_custom1_op_t fun, int n_tasks,
                                                      void* userdata);
GGML_API struct ggml_tensor* ggml_map_custom2(struct ggml_context* ctx, struct ggml_tensor* a,
                                              struct ggml_tensor* b, ggml_custom2_op_t fun,
                                              int n_tasks, void* userdata);
GGML_API struct ggml_tensor* ggml_map_custom2_inplace(struct ggml_context* ctx,
                                                      struct ggml_tensor* a,
                                                      struct ggml_tensor* b,
                                                      ggml_custom2_op_t fun, int n_tasks,
                                                      void* userdata);
GGML_API struct ggml_tensor* ggml_map_custom3(struct ggml_context* ctx, struct ggml_tensor* a,
                                              struct ggml_tensor* b, struct ggml_tensor* c,
                                              ggml_custom3_op_t fun, int n_tasks, void* userdata);
GGML_API struct ggml_tensor* ggml_map_custom3_inplace(struct ggml_context* ctx,
                                                      struct ggml_tensor* a,
                                                      struct ggml_tensor* b,
                                                      struct ggml_tensor* c,
                                                      ggml_custom3_op_t fun, int n_tasks,
                                                      void* userdata);

/* Cross-entropy of the soft-max of logits a against target probabilities b:
 * one element of a's type. */
GGML_API struct ggml_tensor* ggml_cross_entropy_loss(struct ggml_context* ctx,
                                                     struct ggml_tensor* a,
                                                     struct ggml_tensor* b);
/* Its gradient with respect to a, given the incoming scalar gradient c. */
GGML_API struct ggml_tensor* ggml_cross_entropy_loss_back(struct ggml_context* ctx,
                                                          struct ggml_tensor* a,
                                                          struct ggml_tensor* b,
                                                          struct ggml_tensor* c);

/* Marks a tensor as a parameter to optimise and gives it a gradient; every
 * node built from it afterwards tracks gradients. */
GGML_API void ggml_set_param(struct ggml_context* ctx, struct ggml_tensor* tensor);

/* ------------------------------------------------------------------------
 * Forward graphs
 * ------------------------------------------------------------------------ */

enum ggml_cgraph_eval_order {
    GGML_CGRAPH_EVAL_ORDER_LEFT_TO_RIGHT = 0,
    GGML_CGRAPH_EVAL_ORDER_RIGHT_TO_LEFT = 1,
    GGML_CGRAPH_EVAL_ORDER_COUNT
};

/* A fixed-size graph record. Runtimes clear records of their own and index
 * the arrays directly, so the order, widths and size are an interface. */
struct ggml_cgraph {
    int n_nodes;
    int n_leafs;

    struct ggml_tensor* nodes[GGML_MAX_NODES]; /* in execution order */
    struct ggml_tensor* grads[GGML_MAX_NODES];
    struct ggml_tensor* leafs[GGML_MAX_NODES];

    struct ggml_tensor* visited_hash_table[GGML_GRAPH_HASHTABLE_SIZE];

    enum ggml_cgraph_eval_order order;

    int     perf_runs;
    int64_t perf_cycles;
    int64_t perf_time_us;
};

#define GGML_GRAPH_SIZE sizeof(struct ggml_cgraph)

/* Pool bytes of one graph made with ggml_new_graph, header included. */
GGML_API size_t ggml_graph_overhead(void);
/* A cleared graph in the context's pool; NULL when the pool is full. */
GGML_API struct ggml_cgraph* ggml_new_graph(struct ggml_context* ctx);

/* Adds tensor and its not yet visited ancestors, sources before the nodes
 * that use them; tensor becomes the last node. Unnamed tensors are named
 * "leaf_%d" / "node_%d" on the way. */
GGML_API void ggml_build_forward_expand(struct ggml_cgraph* cgraph, struct ggml_tensor* tensor);
/* A fresh graph built from tensor (the caller needs room for the record). */
GGML_API struct ggml_cgraph ggml_build_forward(struct ggml_tensor* tensor);
GGML_API struct ggml_cgraph* ggml_build_forward_ctx(struct ggml_context* ctx,
                                                    struct ggml_tensor* tensor);

/* Zeroes the data of the gradients recorded for the graph's nodes. */
GGML_API void ggml_graph_reset(struct ggml_cgraph* cgraph);
/* The first leaf, then the first node, with this exact name; NULL if none. */
GGML_API struct ggml_tensor* ggml_graph_get_tensor(struct ggml_cgraph* cgraph, const char* name);

/* ------------------------------------------------------------------------
 * Graph export and import
 * ------------------------------------------------------------------------ */

/* Prints the graph's leaves and nodes to standard output and writes them to
 * fname: the leaves with their data, the nodes with their source indices. */
GGML_API void ggml_graph_export(const struct ggml_cgraph* cgraph, const char* fname);
/* Reads a graph written by ggml_graph_export. The leaves' data stays in
 * *ctx_data (a copy of the file), the tensor records and node data are in
 * *ctx_eval; both contexts are the caller's to free, also after a failure,
 * which prints its reason and returns an empty graph. */
GGML_API struct ggml_cgraph ggml_graph_import(const char* fname, struct ggml_context** ctx_data,
                                              struct ggml_context** ctx_eval);

/* ------------------------------------------------------------------------
 * Planning and computing graphs on the CPU
 * ------------------------------------------------------------------------ */

#define GGML_N_TASKS_MAX (-1)

enum ggml_task_type {
    GGML_TASK_INIT = 0,
    GGML_TASK_COMPUTE,
    GGML_TASK_FINALIZE
};

/* The argument of every kernel pass. */
struct ggml_compute_params {
    enum ggml_task_type type;
    int ith, nth;   /* task index and count */
    size_t wsize;   /* shared work buffer; a task needing private space takes slice ith */
    void*  wdata;
};

typedef bool (*ggml_abort_callback)(void* data);

/* The plan of one graph computation. Callers keep it on their stack, read
 * work_size and set work_data, so its layout is an interface. */
struct ggml_cplan {
    size_t   work_size;
    uint8_t* work_data; /* supplied by the caller */

    int n_threads;
    int n_tasks[GGML_MAX_NODES];

    ggml_abort_callback abort_callback; /* asked between nodes; true stops */
    void* abort_callback_data;
};

/* n_threads <= 0 plans for GGML_DEFAULT_N_THREADS. */
GGML_API struct ggml_cplan ggml_graph_plan(const struct ggml_cgraph* cgraph, int n_threads);
/* GGML_EXIT_SUCCESS, or GGML_EXIT_ABORTED when the abort callback stopped it. */
GGML_API int ggml_graph_compute(struct ggml_cgraph* cgraph, struct ggml_cplan* cplan);
/* Plans, places the work buffer in ctx's pool and computes. */
GGML_API void ggml_graph_compute_with_ctx(struct ggml_context* ctx, struct ggml_cgraph* cgraph,
                                          int n_threads);

/* Runs one pass of one node on the CPU. */
GGML_API void ggml_compute_forward(struct ggml_compute_params* params, struct ggml_tensor* tensor);

/* ------------------------------------------------------------------------
 * Backward graphs, optimizers, printing
 * ------------------------------------------------------------------------ */

/* Applies the gradient rules to gf's nodes from last to first (new nodes in
 * ctx) and expands gb, usually a copy of gf, with every parameter's
 * gradient. With keep, every node first gets a fresh gradient tensor, so the
 * gradients of an earlier backward graph stay untouched. */
GGML_API void ggml_build_backward_expand(struct ggml_context* ctx, struct ggml_cgraph* gf,
                                         struct ggml_cgraph* gb, bool keep);
/* A copy of gf expanded with the gradients: forward nodes first. */
GGML_API struct ggml_cgraph ggml_build_backward(struct ggml_context* ctx, struct ggml_cgraph* gf,
                                                bool keep);
/* A backward graph whose gradient nodes read forward values recomputed from
 * the checkpoints (and parameters and leaves) instead of the kept ones;
 * gb_tmp is scratch. */
GGML_API void ggml_build_backward_gradient_checkpointing(struct ggml_context* ctx,
                                                         struct ggml_cgraph* gf,
                                                         struct ggml_cgraph* gb,
                                                         struct ggml_cgraph* gb_tmp,
                                                         struct ggml_tensor** checkpoints,
                                                         int n_checkpoints);

/* Nodes, leaves and per-operation times on standard output. */
GGML_API void ggml_graph_print(const struct ggml_cgraph* cgraph);
/* gb as a Graphviz file; gradient nodes are drawn inside the node they are
 * the gradient of. gf (may be NULL) tells forward nodes from the others. A
 * file that cannot be opened is reported and skipped. */
GGML_API void ggml_graph_dump_dot(const struct ggml_cgraph* gb, const struct ggml_cgraph* gf,
                                  const char* filename);

/* Minimising a scalar loss over the tensors marked with ggml_set_param. */

#define GGML_MAX_PARAMS 1024

enum ggml_opt_kind {
    GGML_OPT_KIND_ADAM  = 0,
    GGML_OPT_KIND_LBFGS = 1
};

enum ggml_ls_kind {
    GGML_LS_ARMIJO       = 0,
    GGML_LS_WOLFE        = 1,
    GGML_LS_STRONG_WOLFE = 2
};

enum ggml_opt_status {
    GGML_OPT_STATUS_OK            = 0, /* converged or stopped by a stopping rule */
    GGML_OPT_STATUS_NOT_CONVERGED = 1, /* iteration limit reached */
    GGML_OPT_STATUS_NO_CONTEXT    = 2, /* no room for the run's tensors or work buffer */
    GGML_OPT_STATUS_BAD_WOLFE     = 3, /* L-BFGS: wolfe not in (ftol, 1) */
    GGML_OPT_STATUS_FAILED        = 4, /* a loss that is not finite; L-BFGS with m < 1 */
    GGML_OPT_STATUS_CANCELLED     = 5, /* the step callback asked to stop */

    /* L-BFGS line search */
    GGML_LS_STATUS_FAILED     = -128, /* not a descent direction */
    GGML_LS_STATUS_MIN_STEP   = -127,
    GGML_LS_STATUS_MAX_STEP   = -126,
    GGML_LS_STATUS_MAX_ITER   = -125,
    GGML_LS_STATUS_BAD_PARAMS = -124  /* step not positive */
};

/* Called before every gradient evaluation with its accumulation step; may
 * change the schedule multiplier and set *cancel. */
typedef void (*ggml_opt_step_callback)(void* data, int accum_step, float* sched, bool* cancel);

struct ggml_opt_settings {
    enum ggml_opt_kind type;
    int n_threads;

    int   past;  /* window of past losses for the delta test; 0: off */
    float delta; /* delta test: relative change of the loss over past steps */

    int max_no_improvement; /* steps without a new best loss; 0: off */

    bool print_forward_graph;  /* print gf and write "opt-forward.dot" */
    bool print_backward_graph; /* print gb and write "opt-backward.dot" */

    int n_gradient_accumulation; /* evaluations averaged per step; below 1 counts as 1 */

    struct {
        int   n_iter;
        float sched;          /* multiplies alpha and decay */
        float decay;          /* decoupled weight decay */
        int   decay_min_ndim; /* decay only parameters with this many dimensions */
        float alpha;
        float beta1;
        float beta2;
        float eps;
        float eps_f; /* relative loss-change threshold */
        float eps_g; /* kept, unused */
        float gclip; /* gradient-norm clip; 0: off */
    } adam;

    struct {
        int   m; /* stored corrections */
        int   n_iter; /* 0: no limit */
        int   max_linesearch;
        float eps; /* gradient-norm threshold */
        float ftol;
        float wolfe;
        float min_step;
        float max_step;
        enum ggml_ls_kind linesearch;
    } lbfgs;
};

struct ggml_opt_state {
    struct ggml_context* ctx; /* holds the state tensors */
    struct ggml_opt_settings params;

    int     iter;
    int64_t nx; /* parameter elements in all */

    bool just_initialized;

    float loss_before;
    float loss_after;

    struct {
        struct ggml_tensor* g;  /* f32[nx] accumulated gradient */
        struct ggml_tensor* m;  /* f32[nx] first moment */
        struct ggml_tensor* v;  /* f32[nx] second moment */
        struct ggml_tensor* pf; /* f32[past] past losses, or NULL */
        float fx_best;
        float fx_prev;
        int   n_no_improvement;
    } adam;

    struct {
        struct ggml_tensor* x;  /* f32[nx] parameters */
        struct ggml_tensor* xp; /* previous parameters */
        struct ggml_tensor* g;  /* gradient */
        struct ggml_tensor* gp; /* previous gradient */
        struct ggml_tensor* d;  /* search direction */
        struct ggml_tensor* pf; /* f32[past] past losses, or NULL */
        struct ggml_tensor* lmal; /* f32[m] two-loop alphas */
        struct ggml_tensor* lmys; /* f32[m] y.s of each correction */
        struct ggml_tensor* lms;  /* f32[nx, m] s vectors */
        struct ggml_tensor* lmy;  /* f32[nx, m] y vectors */
        float fx_best;
        float step;
        int   j;
        int   k;
        int   end;
        int   n_no_improvement;
    } lbfgs;
};

GGML_API struct ggml_opt_settings ggml_opt_default_params(enum ggml_opt_kind type);

/* Fills the state for nx parameter elements. With ctx NULL it first makes a
 * context of exactly the state's size, which the caller frees (opt->ctx). */
GGML_API void ggml_opt_init(struct ggml_context* ctx, struct ggml_opt_state* opt,
                            struct ggml_opt_settings params, int64_t nx);

/* Minimises f (a scalar) with a fresh state; ctx NULL makes a 16 MiB
 * context for the graphs and frees it afterwards. */
GGML_API enum ggml_opt_status ggml_opt(struct ggml_context* ctx, struct ggml_opt_settings params,
                                       struct ggml_tensor* f);

/* Continues with opt's state; builds the graphs of f in ctx. */
GGML_API enum ggml_opt_status ggml_opt_resume(struct ggml_context* ctx, struct ggml_opt_state* opt,
                                              struct ggml_tensor* f);

/* Continues on the caller's forward and backward graphs; the work buffer is
 * placed in ctx. callback may be NULL. */
GGML_API enum ggml_opt_status ggml_opt_resume_g(struct ggml_context* ctx,
                                                struct ggml_opt_state* opt,
                                                struct ggml_tensor* f, struct ggml_cgraph* gf,
                                                struct ggml_cgraph* gb,
                                                ggml_opt_step_callback callback,
                                                void* callback_data);

/* ------------------------------------------------------------------------
 * Quantization: rows of k values, n values in all; the 16 histogram counters
 * are only added to. Each returns the bytes written.
 * ------------------------------------------------------------------------ */

GGML_API size_t ggml_quantize_q4_0(const float* src, void* dst, int n, int k, int64_t* hist);
GGML_API size_t ggml_quantize_q4_1(const float* src, void* dst, int n, int k, int64_t* hist);
GGML_API size_t ggml_quantize_q5_0(const float* src, void* dst, int n, int k, int64_t* hist);
GGML_API size_t ggml_quantize_q5_1(const float* src, void* dst, int n, int k, int64_t* hist);
GGML_API size_t ggml_quantize_q8_0(const float* src, void* dst, int n, int k, int64_t* hist);

GGML_API size_t ggml_quantize_q2_K(const float* src, void* dst, int n, int k, int64_t* hist);
GGML_API size_t ggml_quantize_q3_K(const float* src, void* dst, int n, int k, int64_t* hist);
GGML_API size_t ggml_quantize_q4_K(const float* src, void* dst, int n, int k, int64_t* hist);
GGML_API size_t ggml_quantize_q5_K(const float* src, void* dst, int n, int k, int64_t* hist);
GGML_API size_t ggml_quantize_q6_K(const float* src, void* dst, int n, int k, int64_t* hist);

/* Converts src[start .. start + n - 1] into the part of dst that holds those
 * elements of a tensor of the given type. */
GGML_API size_t ggml_quantize_chunk(enum ggml_type type, const float* src, void* dst, int start,
                                    int n, int64_t* hist);

#ifdef __cplusplus
}
#endif

#include "gguf.h"

#endif /* GGML_H */
