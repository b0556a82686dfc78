/* Tensor library v1, the first generation: contexts with fixed arenas and an
 * optional scratch buffer, tensor records, operation nodes and graphs with
 * their gradients. Its types, names and state are its own, so that it lives
 * beside the later generations in one library. Plain C. */
#ifndef GGML_V1_H
#define GGML_V1_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define GGML_V1_API __attribute__((visibility("default")))

#define GGML_V1_MAX_DIMS     4
#define GGML_V1_MAX_NODES    4096
#define GGML_V1_MAX_PARAMS   16
#define GGML_V1_MAX_CONTEXTS 64
#define GGML_V1_MAX_OPT      4
#define GGML_V1_MEM_ALIGN    16
#define GGML_V1_OBJECT_SIZE  32

/* The 16 bits of an IEEE 754 half-precision number. */
typedef uint16_t ggml_v1_fp16_t;

GGML_V1_API float          ggml_v1_fp16_to_fp32(ggml_v1_fp16_t x);
GGML_V1_API ggml_v1_fp16_t ggml_v1_fp32_to_fp16(float x);

struct ggml_v1_object;
struct ggml_v1_context;

/* Q4_0 and Q4_1 store blocks of 32 elements; the others one element each. */
enum ggml_v1_type {
    GGML_V1_TYPE_Q4_0,
    GGML_V1_TYPE_Q4_1,
    GGML_V1_TYPE_I8,
    GGML_V1_TYPE_I16,
    GGML_V1_TYPE_I32,
    GGML_V1_TYPE_F16,
    GGML_V1_TYPE_F32,
    GGML_V1_TYPE_COUNT
};

enum ggml_v1_op {
    GGML_V1_OP_NONE = 0,

    GGML_V1_OP_DUP,
    GGML_V1_OP_ADD,
    GGML_V1_OP_SUB,
    GGML_V1_OP_MUL,
    GGML_V1_OP_DIV,
    GGML_V1_OP_SQR,
    GGML_V1_OP_SQRT,
    GGML_V1_OP_SUM,
    GGML_V1_OP_MEAN,
    GGML_V1_OP_REPEAT,
    GGML_V1_OP_ABS,
    GGML_V1_OP_SGN,
    GGML_V1_OP_NEG,
    GGML_V1_OP_STEP,
    GGML_V1_OP_RELU,
    GGML_V1_OP_GELU,
    GGML_V1_OP_NORM,

    GGML_V1_OP_MUL_MAT,

    GGML_V1_OP_SCALE,
    GGML_V1_OP_CPY,
    GGML_V1_OP_RESHAPE,
    GGML_V1_OP_VIEW,
    GGML_V1_OP_PERMUTE,
    GGML_V1_OP_TRANSPOSE,
    GGML_V1_OP_GET_ROWS,
    GGML_V1_OP_DIAG_MASK_INF,
    GGML_V1_OP_SOFT_MAX,
    GGML_V1_OP_ROPE,
    GGML_V1_OP_CONV_1D_1S,
    GGML_V1_OP_CONV_1D_2S,

    GGML_V1_OP_FLASH_ATTN,
    GGML_V1_OP_FLASH_FF,

    GGML_V1_OP_COUNT
};

/* A tensor lives in a context's arena; its data in the arena, in the
 * scratch buffer or in the caller's memory. ne counts elements per
 * dimension (1 beyond n_dims), nb are byte strides; for the 4-bit types
 * nb[0] is the stride of one 32-element block. */
struct ggml_v1_tensor {
    enum ggml_v1_type type;

    int     n_dims;
    int32_t ne[GGML_V1_MAX_DIMS];
    size_t  nb[GGML_V1_MAX_DIMS];

    enum ggml_v1_op op;

    bool is_param;

    struct ggml_v1_tensor* grad;
    struct ggml_v1_tensor* src0;
    struct ggml_v1_tensor* src1;
    struct ggml_v1_tensor* opt[GGML_V1_MAX_OPT];

    /* written by the executor */
    int     n_tasks;
    int     perf_runs;
    int64_t perf_cycles;
    int64_t perf_time_us;

    void* data;
};

/* A graph is a plain value on the caller's side; nodes are in an order in
 * which they can be computed, grads[i] is the gradient nodes[i] had when it
 * was added. */
struct ggml_v1_cgraph {
    int n_nodes;
    int n_leafs;
    int n_threads; /* 0 or less: 8 */

    size_t                 work_size;
    struct ggml_v1_tensor* work;

    struct ggml_v1_tensor* nodes[GGML_V1_MAX_NODES];
    struct ggml_v1_tensor* grads[GGML_V1_MAX_NODES];
    struct ggml_v1_tensor* leafs[GGML_V1_MAX_NODES];

    int     perf_runs;
    int64_t perf_cycles;
    int64_t perf_time_us;
};

/* Tensor data goes here, not into the arena, while data is not NULL. */
struct ggml_v1_scratch {
    size_t offs;
    size_t size;
    void*  data;
};

struct ggml_v1_init_params {
    size_t mem_size;   /* bytes of the arena */
    void*  mem_buffer; /* NULL: the library allocates the arena */
};

/* ------------------------------------------------------------------------
 * Timers and the build's features
 * ------------------------------------------------------------------------ */

GGML_V1_API void    ggml_v1_time_init(void);
GGML_V1_API int64_t ggml_v1_time_ms(void);
GGML_V1_API int64_t ggml_v1_time_us(void);
GGML_V1_API int64_t ggml_v1_cycles(void);
GGML_V1_API int64_t ggml_v1_cycles_per_ms(void);

GGML_V1_API int ggml_v1_cpu_has_avx(void);
GGML_V1_API int ggml_v1_cpu_has_avx2(void);
GGML_V1_API int ggml_v1_cpu_has_avx512(void);
GGML_V1_API int ggml_v1_cpu_has_fma(void);
GGML_V1_API int ggml_v1_cpu_has_neon(void);
GGML_V1_API int ggml_v1_cpu_has_arm_fma(void);
GGML_V1_API int ggml_v1_cpu_has_f16c(void);
GGML_V1_API int ggml_v1_cpu_has_fp16_va(void);
GGML_V1_API int ggml_v1_cpu_has_wasm_simd(void);
GGML_V1_API int ggml_v1_cpu_has_blas(void);
GGML_V1_API int ggml_v1_cpu_has_sse3(void);
GGML_V1_API int ggml_v1_cpu_has_vsx(void);

/* ------------------------------------------------------------------------
 * Contexts, sizes and tensors
 * ------------------------------------------------------------------------ */

GGML_V1_API void ggml_v1_print_object(const struct ggml_v1_object* obj);
GGML_V1_API void ggml_v1_print_objects(const struct ggml_v1_context* ctx);

/* 32-bit products, as the oldest model files size their tensors. */
GGML_V1_API int    ggml_v1_nelements(const struct ggml_v1_tensor* tensor);
GGML_V1_API int    ggml_v1_nrows(const struct ggml_v1_tensor* tensor);
GGML_V1_API size_t ggml_v1_nbytes(const struct ggml_v1_tensor* tensor);

GGML_V1_API int    ggml_v1_blck_size(enum ggml_v1_type type);
GGML_V1_API size_t ggml_v1_type_size(enum ggml_v1_type type);  /* bytes per block */
GGML_V1_API float  ggml_v1_type_sizef(enum ggml_v1_type type); /* bytes per element */

GGML_V1_API size_t ggml_v1_element_size(const struct ggml_v1_tensor* tensor);

/* NULL when all 64 slots are taken or the arena cannot be allocated. */
GGML_V1_API struct ggml_v1_context* ggml_v1_init(struct ggml_v1_init_params params);
GGML_V1_API void ggml_v1_free(struct ggml_v1_context* ctx);

GGML_V1_API size_t ggml_v1_used_mem(const struct ggml_v1_context* ctx);

/* Returns the offset the previous scratch buffer had reached (0 for none). */
GGML_V1_API size_t ggml_v1_set_scratch(struct ggml_v1_context* ctx, struct ggml_v1_scratch scratch);

/* The constructors return NULL, with a message, when the arena or the
 * scratch buffer is full. data NULL: the tensor gets data of its own. */
GGML_V1_API struct ggml_v1_tensor* ggml_v1_new_tensor_impl(struct ggml_v1_context* ctx,
                                                           enum ggml_v1_type type, int n_dims,
                                                           const int32_t* ne, void* data);
GGML_V1_API struct ggml_v1_tensor* ggml_v1_new_tensor(struct ggml_v1_context* ctx,
                                                      enum ggml_v1_type type, int n_dims,
                                                      const int32_t* ne);
GGML_V1_API struct ggml_v1_tensor* ggml_v1_new_tensor_1d(struct ggml_v1_context* ctx,
                                                         enum ggml_v1_type type, int ne0);
GGML_V1_API struct ggml_v1_tensor* ggml_v1_new_tensor_2d(struct ggml_v1_context* ctx,
                                                         enum ggml_v1_type type, int ne0, int ne1);
GGML_V1_API struct ggml_v1_tensor* ggml_v1_new_tensor_3d(struct ggml_v1_context* ctx,
                                                         enum ggml_v1_type type, int ne0, int ne1,
                                                         int ne2);
GGML_V1_API struct ggml_v1_tensor* ggml_v1_new_tensor_4d(struct ggml_v1_context* ctx,
                                                         enum ggml_v1_type type, int ne0, int ne1,
                                                         int ne2, int ne3);

/* One-element tensors, always in the arena, even while a scratch is set. */
GGML_V1_API struct ggml_v1_tensor* ggml_v1_new_i32(struct ggml_v1_context* ctx, int32_t value);
GGML_V1_API struct ggml_v1_tensor* ggml_v1_new_f32(struct ggml_v1_context* ctx, float value);

GGML_V1_API struct ggml_v1_tensor* ggml_v1_dup_tensor(struct ggml_v1_context* ctx,
                                                      const struct ggml_v1_tensor* src);
GGML_V1_API struct ggml_v1_tensor* ggml_v1_view_tensor(struct ggml_v1_context* ctx,
                                                       const struct ggml_v1_tensor* src);

/* ------------------------------------------------------------------------
 * Elements
 * ------------------------------------------------------------------------ */

GGML_V1_API struct ggml_v1_tensor* ggml_v1_set_zero(struct ggml_v1_tensor* tensor);
GGML_V1_API struct ggml_v1_tensor* ggml_v1_set_i32(struct ggml_v1_tensor* tensor, int32_t value);
GGML_V1_API struct ggml_v1_tensor* ggml_v1_set_f32(struct ggml_v1_tensor* tensor, float value);

/* Element i counted from data in steps of the element size. */
GGML_V1_API int32_t ggml_v1_get_i32_1d(const struct ggml_v1_tensor* tensor, int i);
GGML_V1_API void    ggml_v1_set_i32_1d(struct ggml_v1_tensor* tensor, int i, int32_t value);
GGML_V1_API float   ggml_v1_get_f32_1d(const struct ggml_v1_tensor* tensor, int i);
GGML_V1_API void    ggml_v1_set_f32_1d(struct ggml_v1_tensor* tensor, int i, float value);

GGML_V1_API void*  ggml_v1_get_data(const struct ggml_v1_tensor* tensor);
GGML_V1_API float* ggml_v1_get_data_f32(const struct ggml_v1_tensor* tensor);

/* ------------------------------------------------------------------------
 * Operations. Each returns the node it builds; nothing is computed until
 * the graph is. _inplace forms overwrite their first operand.
 * ------------------------------------------------------------------------ */

GGML_V1_API struct ggml_v1_tensor* ggml_v1_dup_impl(struct ggml_v1_context* ctx,
                                                    struct ggml_v1_tensor* a, bool inplace);
GGML_V1_API struct ggml_v1_tensor* ggml_v1_dup(struct ggml_v1_context* ctx,
                                               struct ggml_v1_tensor* a);
GGML_V1_API struct ggml_v1_tensor* ggml_v1_dup_inplace(struct ggml_v1_context* ctx,
                                                       struct ggml_v1_tensor* a);

GGML_V1_API struct ggml_v1_tensor* ggml_v1_add_impl(struct ggml_v1_context* ctx,
                                                    struct ggml_v1_tensor* a,
                                                    struct ggml_v1_tensor* b, bool inplace);
GGML_V1_API struct ggml_v1_tensor* ggml_v1_add(struct ggml_v1_context* ctx,
                                               struct ggml_v1_tensor* a, struct ggml_v1_tensor* b);
GGML_V1_API struct ggml_v1_tensor* ggml_v1_add_inplace(struct ggml_v1_context* ctx,
                                                       struct ggml_v1_tensor* a,
                                                       struct ggml_v1_tensor* b);
GGML_V1_API struct ggml_v1_tensor* ggml_v1_sub_impl(struct ggml_v1_context* ctx,
                                                    struct ggml_v1_tensor* a,
                                                    struct ggml_v1_tensor* b, bool inplace);
GGML_V1_API struct ggml_v1_tensor* ggml_v1_sub(struct ggml_v1_context* ctx,
                                               struct ggml_v1_tensor* a, struct ggml_v1_tensor* b);
GGML_V1_API struct ggml_v1_tensor* ggml_v1_sub_inplace(struct ggml_v1_context* ctx,
                                                       struct ggml_v1_tensor* a,
                                                       struct ggml_v1_tensor* b);
GGML_V1_API struct ggml_v1_tensor* ggml_v1_mul_impl(struct ggml_v1_context* ctx,
                                                    struct ggml_v1_tensor* a,
                                                    struct ggml_v1_tensor* b, bool inplace);
GGML_V1_API struct ggml_v1_tensor* ggml_v1_mul(struct ggml_v1_context* ctx,
                                               struct ggml_v1_tensor* a, struct ggml_v1_tensor* b);
GGML_V1_API struct ggml_v1_tensor* ggml_v1_mul_inplace(struct ggml_v1_context* ctx,
                                                       struct ggml_v1_tensor* a,
                                                       struct ggml_v1_tensor* b);
GGML_V1_API struct ggml_v1_tensor* ggml_v1_div_impl(struct ggml_v1_context* ctx,
                                                    struct ggml_v1_tensor* a,
                                                    struct ggml_v1_tensor* b, bool inplace);
GGML_V1_API struct ggml_v1_tensor* ggml_v1_div(struct ggml_v1_context* ctx,
                                               struct ggml_v1_tensor* a, struct ggml_v1_tensor* b);
GGML_V1_API struct ggml_v1_tensor* ggml_v1_div_inplace(struct ggml_v1_context* ctx,
                                                       struct ggml_v1_tensor* a,
                                                       struct ggml_v1_tensor* b);

GGML_V1_API struct ggml_v1_tensor* ggml_v1_sqr_impl(struct ggml_v1_context* ctx,
                                                    struct ggml_v1_tensor* a, bool inplace);
GGML_V1_API struct ggml_v1_tensor* ggml_v1_sqr(struct ggml_v1_context* ctx,
                                               struct ggml_v1_tensor* a);
GGML_V1_API struct ggml_v1_tensor* ggml_v1_sqr_inplace(struct ggml_v1_context* ctx,
                                                       struct ggml_v1_tensor* a);
GGML_V1_API struct ggml_v1_tensor* ggml_v1_sqrt_impl(struct ggml_v1_context* ctx,
                                                     struct ggml_v1_tensor* a, bool inplace);
GGML_V1_API struct ggml_v1_tensor* ggml_v1_sqrt(struct ggml_v1_context* ctx,
                                                struct ggml_v1_tensor* a);
GGML_V1_API struct ggml_v1_tensor* ggml_v1_sqrt_inplace(struct ggml_v1_context* ctx,
                                                        struct ggml_v1_tensor* a);
GGML_V1_API struct ggml_v1_tensor* ggml_v1_abs_impl(struct ggml_v1_context* ctx,
                                                    struct ggml_v1_tensor* a, bool inplace);
GGML_V1_API struct ggml_v1_tensor* ggml_v1_abs(struct ggml_v1_context* ctx,
                                               struct ggml_v1_tensor* a);
GGML_V1_API struct ggml_v1_tensor* ggml_v1_abs_inplace(struct ggml_v1_context* ctx,
                                                       struct ggml_v1_tensor* a);
GGML_V1_API struct ggml_v1_tensor* ggml_v1_sgn_impl(struct ggml_v1_context* ctx,
                                                    struct ggml_v1_tensor* a, bool inplace);
GGML_V1_API struct ggml_v1_tensor* ggml_v1_sgn(struct ggml_v1_context* ctx,
                                               struct ggml_v1_tensor* a);
GGML_V1_API struct ggml_v1_tensor* ggml_v1_sgn_inplace(struct ggml_v1_context* ctx,
                                                       struct ggml_v1_tensor* a);
GGML_V1_API struct ggml_v1_tensor* ggml_v1_neg_impl(struct ggml_v1_context* ctx,
                                                    struct ggml_v1_tensor* a, bool inplace);
GGML_V1_API struct ggml_v1_tensor* ggml_v1_neg(struct ggml_v1_context* ctx,
                                               struct ggml_v1_tensor* a);
GGML_V1_API struct ggml_v1_tensor* ggml_v1_neg_inplace(struct ggml_v1_context* ctx,
                                                       struct ggml_v1_tensor* a);
GGML_V1_API struct ggml_v1_tensor* ggml_v1_step_impl(struct ggml_v1_context* ctx,
                                                     struct ggml_v1_tensor* a, bool inplace);
GGML_V1_API struct ggml_v1_tensor* ggml_v1_step(struct ggml_v1_context* ctx,
                                                struct ggml_v1_tensor* a);
GGML_V1_API struct ggml_v1_tensor* ggml_v1_step_inplace(struct ggml_v1_context* ctx,
                                                        struct ggml_v1_tensor* a);
GGML_V1_API struct ggml_v1_tensor* ggml_v1_relu_impl(struct ggml_v1_context* ctx,
                                                     struct ggml_v1_tensor* a, bool inplace);
GGML_V1_API struct ggml_v1_tensor* ggml_v1_relu(struct ggml_v1_context* ctx,
                                                struct ggml_v1_tensor* a);
GGML_V1_API struct ggml_v1_tensor* ggml_v1_relu_inplace(struct ggml_v1_context* ctx,
                                                        struct ggml_v1_tensor* a);
GGML_V1_API struct ggml_v1_tensor* ggml_v1_gelu_impl(struct ggml_v1_context* ctx,
                                                     struct ggml_v1_tensor* a, bool inplace);
GGML_V1_API struct ggml_v1_tensor* ggml_v1_gelu(struct ggml_v1_context* ctx,
                                                struct ggml_v1_tensor* a);
GGML_V1_API struct ggml_v1_tensor* ggml_v1_gelu_inplace(struct ggml_v1_context* ctx,
                                                        struct ggml_v1_tensor* a);

/* Normalises each row to mean 0 and variance 1. */
GGML_V1_API struct ggml_v1_tensor* ggml_v1_norm_impl(struct ggml_v1_context* ctx,
                                                     struct ggml_v1_tensor* a, bool inplace);
GGML_V1_API struct ggml_v1_tensor* ggml_v1_norm(struct ggml_v1_context* ctx,
                                                struct ggml_v1_tensor* a);
GGML_V1_API struct ggml_v1_tensor* ggml_v1_norm_inplace(struct ggml_v1_context* ctx,
                                                        struct ggml_v1_tensor* a);

/* b, one element, scales a in place (both forms). */
GGML_V1_API struct ggml_v1_tensor* ggml_v1_scale_impl(struct ggml_v1_context* ctx,
                                                      struct ggml_v1_tensor* a,
                                                      struct ggml_v1_tensor* b, bool inplace);
GGML_V1_API struct ggml_v1_tensor* ggml_v1_scale(struct ggml_v1_context* ctx,
                                                 struct ggml_v1_tensor* a,
                                                 struct ggml_v1_tensor* b);
GGML_V1_API struct ggml_v1_tensor* ggml_v1_scale_inplace(struct ggml_v1_context* ctx,
                                                         struct ggml_v1_tensor* a,
                                                         struct ggml_v1_tensor* b);

/* Copies a into b; the result is a view of b. */
GGML_V1_API struct ggml_v1_tensor* ggml_v1_cpy_impl(struct ggml_v1_context* ctx,
                                                    struct ggml_v1_tensor* a,
                                                    struct ggml_v1_tensor* b, bool inplace);
GGML_V1_API struct ggml_v1_tensor* ggml_v1_cpy(struct ggml_v1_context* ctx,
                                               struct ggml_v1_tensor* a, struct ggml_v1_tensor* b);
GGML_V1_API struct ggml_v1_tensor* ggml_v1_cpy_inplace(struct ggml_v1_context* ctx,
                                                       struct ggml_v1_tensor* a,
                                                       struct ggml_v1_tensor* b);

/* The sum of all elements, one element of a's type. */
GGML_V1_API struct ggml_v1_tensor* ggml_v1_sum(struct ggml_v1_context* ctx,
                                               struct ggml_v1_tensor* a);
/* The mean of each row. */
GGML_V1_API struct ggml_v1_tensor* ggml_v1_mean(struct ggml_v1_context* ctx,
                                                struct ggml_v1_tensor* a);
/* a tiled to b's shape; a itself when the shapes are already equal. */
GGML_V1_API struct ggml_v1_tensor* ggml_v1_repeat(struct ggml_v1_context* ctx,
                                                  struct ggml_v1_tensor* a,
                                                  struct ggml_v1_tensor* b);

/* Rows of a (ne0 × ne1) times rows of b (ne0 × n): an F32 ne1 × n result. */
GGML_V1_API struct ggml_v1_tensor* ggml_v1_mul_mat(struct ggml_v1_context* ctx,
                                                   struct ggml_v1_tensor* a,
                                                   struct ggml_v1_tensor* b);

/* Views over a's data; the caller keeps them inside it. */
GGML_V1_API struct ggml_v1_tensor* ggml_v1_reshape(struct ggml_v1_context* ctx,
                                                   struct ggml_v1_tensor* a,
                                                   struct ggml_v1_tensor* b);
GGML_V1_API struct ggml_v1_tensor* ggml_v1_reshape_2d(struct ggml_v1_context* ctx,
                                                      struct ggml_v1_tensor* a, int ne0, int ne1);
GGML_V1_API struct ggml_v1_tensor* ggml_v1_reshape_3d(struct ggml_v1_context* ctx,
                                                      struct ggml_v1_tensor* a, int ne0, int ne1,
                                                      int ne2);
GGML_V1_API struct ggml_v1_tensor* ggml_v1_view_1d(struct ggml_v1_context* ctx,
                                                   struct ggml_v1_tensor* a, int ne0,
                                                   size_t offset);
GGML_V1_API struct ggml_v1_tensor* ggml_v1_view_2d(struct ggml_v1_context* ctx,
                                                   struct ggml_v1_tensor* a, int ne0, int ne1,
                                                   size_t nb1, size_t offset);
/* Dimension i of a becomes dimension axis_i of the result. */
GGML_V1_API struct ggml_v1_tensor* ggml_v1_permute(struct ggml_v1_context* ctx,
                                                   struct ggml_v1_tensor* a, int axis0, int axis1,
                                                   int axis2, int axis3);
GGML_V1_API struct ggml_v1_tensor* ggml_v1_transpose(struct ggml_v1_context* ctx,
                                                     struct ggml_v1_tensor* a);

/* Rows b (I32) of the matrix a, as F32. */
GGML_V1_API struct ggml_v1_tensor* ggml_v1_get_rows(struct ggml_v1_context* ctx,
                                                    struct ggml_v1_tensor* a,
                                                    struct ggml_v1_tensor* b);

/* In place: the causal mask after n_past, the row soft-max, the rotary
 * embedding of the first n_dims values of each row. */
GGML_V1_API struct ggml_v1_tensor* ggml_v1_diag_mask_inf(struct ggml_v1_context* ctx,
                                                         struct ggml_v1_tensor* a, int n_past);
GGML_V1_API struct ggml_v1_tensor* ggml_v1_soft_max(struct ggml_v1_context* ctx,
                                                    struct ggml_v1_tensor* a);
GGML_V1_API struct ggml_v1_tensor* ggml_v1_rope(struct ggml_v1_context* ctx,
                                                struct ggml_v1_tensor* a, int n_past, int n_dims,
                                                int mode);

/* 1-D convolution of the signal b with the kernels a, stride 1 or 2. */
GGML_V1_API struct ggml_v1_tensor* ggml_v1_conv_1d_1s(struct ggml_v1_context* ctx,
                                                      struct ggml_v1_tensor* a,
                                                      struct ggml_v1_tensor* b);
GGML_V1_API struct ggml_v1_tensor* ggml_v1_conv_1d_2s(struct ggml_v1_context* ctx,
                                                      struct ggml_v1_tensor* a,
                                                      struct ggml_v1_tensor* b);

GGML_V1_API struct ggml_v1_tensor* ggml_v1_flash_attn(struct ggml_v1_context* ctx,
                                                      struct ggml_v1_tensor* q,
                                                      struct ggml_v1_tensor* k,
                                                      struct ggml_v1_tensor* v, bool masked);
GGML_V1_API struct ggml_v1_tensor* ggml_v1_flash_ff(struct ggml_v1_context* ctx,
                                                    struct ggml_v1_tensor* a,
                                                    struct ggml_v1_tensor* b0,
                                                    struct ggml_v1_tensor* b1,
                                                    struct ggml_v1_tensor* c0,
                                                    struct ggml_v1_tensor* c1);

/* ------------------------------------------------------------------------
 * 4-bit rows, as the oldest model files store them: a row of n elements
 * holds n / 32 blocks as separate arrays. Q4_0: the n / 32 scales (floats),
 * then 16 code bytes per block, 20 bytes a block in all; Q4_1: the
 * minimums, the scales, then the codes, 24 bytes a block. Byte j of a
 * block's codes holds element 2j in its low and 2j + 1 in its high nibble.
 * Elements past the last whole block are ignored.
 * ------------------------------------------------------------------------ */

GGML_V1_API void ggml_v1_quantize_row_q4_0(const float* x, void* y, int n);
GGML_V1_API void ggml_v1_quantize_row_q4_1(const float* x, void* y, int n);

/* ------------------------------------------------------------------------
 * Graphs and gradients
 * ------------------------------------------------------------------------ */

/* Marks tensor as trainable and gives it a gradient. */
GGML_V1_API void ggml_v1_set_param(struct ggml_v1_context* ctx, struct ggml_v1_tensor* tensor);

/* Adds tensor and what it depends on that the graph does not hold yet. */
GGML_V1_API void ggml_v1_build_forward_expand(struct ggml_v1_cgraph* cgraph,
                                              struct ggml_v1_tensor* tensor);

GGML_V1_API struct ggml_v1_cgraph ggml_v1_build_forward(struct ggml_v1_tensor* tensor);
/* keep: gf's nodes get fresh gradients, accumulated in place, so that gf
 * stays computable on its own. */
GGML_V1_API struct ggml_v1_cgraph ggml_v1_build_backward(struct ggml_v1_context* ctx,
                                                         struct ggml_v1_cgraph* gf, bool keep);

/* Zeroes every gradient of the graph. */
GGML_V1_API void ggml_v1_graph_reset(struct ggml_v1_cgraph* cgraph);

/* Computes every node in order on n_threads threads (0 or less: 8, written
 * back). A work buffer the graph needs is created in ctx on the first call
 * and kept in the graph for later ones. */
GGML_V1_API void ggml_v1_graph_compute(struct ggml_v1_context* ctx, struct ggml_v1_cgraph* cgraph);

GGML_V1_API void ggml_v1_graph_print(const struct ggml_v1_cgraph* cgraph);
/* gb drawn as Graphviz; gf (or NULL) tells forward nodes apart. */
GGML_V1_API void ggml_v1_graph_dump_dot(const struct ggml_v1_cgraph* gb,
                                        const struct ggml_v1_cgraph* gf, const char* filename);

/* ------------------------------------------------------------------------
 * Optimizer: minimises the one-element f over the tensors marked with
 * ggml_v1_set_param (at most GGML_V1_MAX_PARAMS, of F32, F16 or integer
 * types), changing them in place.
 * ------------------------------------------------------------------------ */

enum ggml_v1_opt_kind {
    GGML_V1_OPT_KIND_ADAM,
    GGML_V1_OPT_KIND_LBFGS,
};

enum ggml_v1_line_search {
    GGML_V1_LS_ARMIJO    = 0, /* sufficient decrease only */
    GGML_V1_LS_WOLFE     = 1, /* sufficient decrease, then curvature */
    GGML_V1_LS_WOLFE_TOO = 2, /* handled as GGML_V1_LS_WOLFE */
};

enum ggml_v1_opt_result {
    GGML_V1_OPT_RESULT_OK = 0,
    GGML_V1_OPT_RESULT_NOT_CONVERGED,
    GGML_V1_OPT_RESULT_NO_CONTEXT, /* no room for the working memory */
    GGML_V1_OPT_RESULT_BAD_WOLFE,
    GGML_V1_OPT_RESULT_FAILED, /* a loss that is not finite, or settings out of range */

    GGML_V1_LS_RESULT_NOT_DESCENT = -128,
    GGML_V1_LS_RESULT_STEP_TOO_SMALL,
    GGML_V1_LS_RESULT_STEP_TOO_LARGE,
    GGML_V1_LS_RESULT_TOO_MANY_STEPS,
    GGML_V1_LS_RESULT_BAD_STEP,
};

struct ggml_v1_opt_params {
    enum ggml_v1_opt_kind type;

    int n_threads;

    int   delta_window;    /* past values the delta test looks back; 0: off */
    float delta_tolerance;

    int max_stall; /* iterations without a new best value; 0: off */

    bool dump_forward_graph;  /* print it and write "opt-forward.dot" */
    bool dump_backward_graph; /* print it and write "opt-backward.dot" */

    int   adam_iterations;
    float adam_alpha;
    float adam_beta1;
    float adam_beta2;
    float adam_eps;
    float adam_eps_f; /* relative change of f that ends the run */
    float adam_eps_g; /* carried, never read */

    int   lbfgs_history; /* correction pairs kept, at least 1 */
    int   lbfgs_iterations; /* 0: no limit */
    int   lbfgs_max_line_steps;
    float lbfgs_eps;
    float lbfgs_ftol;
    float lbfgs_wolfe;
    float lbfgs_min_step;
    float lbfgs_max_step;

    enum ggml_v1_line_search lbfgs_line_search;
};

GGML_V1_API struct ggml_v1_opt_params ggml_v1_opt_default_params(enum ggml_v1_opt_kind type);

/* ctx NULL: the working memory lives in a context of 16 MiB of its own,
 * freed at the end. After a failed line search the parameters hold the last
 * point tried. */
GGML_V1_API enum ggml_v1_opt_result ggml_v1_opt(struct ggml_v1_context* ctx,
                                                struct ggml_v1_opt_params params,
                                                struct ggml_v1_tensor* f);

#ifdef __cplusplus
}
#endif

#endif /* GGML_V1_H */
