// Contexts of tensor library v1: the 64 process-wide slots under their
// critical section, the arenas with their object list, the scratch buffer,
// tensor creation and the size queries.
#include "ggml_v1-impl.h"

#include <atomic>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>

// ---------------------------------------------------------------------------
// Assertions and the constructors' checks

void ggml_v1_abort_assert(const char* file, int line, const char* cond) {
    // Pending stdout text is flushed first because abort need not do it; otherwise messages
    // printed before the failure, such as the out-of-space ones below, could be lost.
    fflush(stdout);
    fprintf(stderr, "GGML_V1_ASSERT: %s:%d: %s\n", file, line, cond);
    abort();
}

// Hands the tensor back so that a creation call can be wrapped in place, as the backward builder
// does, and turns a NULL from a full pool into an abort that names the operation.
struct ggml_v1_tensor* ggml_v1_made(struct ggml_v1_tensor* tensor, const char* op) {
    if (tensor == NULL) {
        fflush(stdout);
        fprintf(stderr,
                "%s: cannot create the node: the context's memory pool or scratch memory is "
                "full\n",
                op);
        abort();
    }
    return tensor;
}

// The counterpart for inputs: it stops on a NULL left by an earlier failed creation before an
// operation dereferences it.
void ggml_v1_require_operand(const struct ggml_v1_tensor* tensor, const char* op) {
    if (tensor == NULL) {
        fflush(stdout);
        fprintf(stderr, "%s: an operand is NULL (a tensor that could not be created)\n", op);
        abort();
    }
}

// ---------------------------------------------------------------------------
// Types

const size_t GGML_V1_TYPE_SIZE[GGML_V1_TYPE_COUNT] = {
    sizeof(float) + 16,     // Q4_0: scale, 32 nibbles
    2 * sizeof(float) + 16, // Q4_1: scale, minimum, 32 nibbles
    sizeof(int8_t),
    sizeof(int16_t),
    sizeof(int32_t),
    sizeof(ggml_v1_fp16_t),
    sizeof(float),
};

// Elements per block, indexed by the same enum values as GGML_V1_TYPE_SIZE, so the two tables must
// keep the same order.
const int GGML_V1_BLCK_SIZE[GGML_V1_TYPE_COUNT] = {32, 32, 1, 1, 1, 1, 1};

// A type added to the enum without new table entries would get zeros, and a block size of 0 is a
// divisor in the size functions below.
static_assert(GGML_V1_TYPE_COUNT == 7, "one size and one block size per type");

namespace {

// The unsigned cast turns a negative value into a huge one, so one comparison rejects both ends of
// the range.
void check_type(enum ggml_v1_type type) { GGML_V1_ASSERT((unsigned) type < GGML_V1_TYPE_COUNT); }

} // namespace

int ggml_v1_blck_size(enum ggml_v1_type type) {
    check_type(type);
    return GGML_V1_BLCK_SIZE[type];
}

// Bytes of one block, not of one element, for the Q4 types: 20 for Q4_0, which covers 32 elements.
size_t ggml_v1_type_size(enum ggml_v1_type type) {
    check_type(type);
    return GGML_V1_TYPE_SIZE[type];
}

float ggml_v1_type_sizef(enum ggml_v1_type type) {
    check_type(type);
    // The cast comes before the division, since 20 / 32 in integers would be 0; Q4_0 gives 0.625
    // bytes per element and Q4_1 0.75.
    return (float)GGML_V1_TYPE_SIZE[type] / GGML_V1_BLCK_SIZE[type];
}

size_t ggml_v1_element_size(const struct ggml_v1_tensor* tensor) {
    return ggml_v1_type_size(tensor->type);
}

// ---------------------------------------------------------------------------
// Sizes: 32-bit products that wrap as the oldest runtimes expect

int ggml_v1_nelements(const struct ggml_v1_tensor* tensor) {
    // The factors are unsigned because signed overflow is undefined, while this product must wrap:
    // 50000 x 50000 gives -1794967296. Unused extents are 1, so all four can be multiplied
    // whatever n_dims is.
    return (int32_t)((uint32_t)tensor->ne[0] * (uint32_t)tensor->ne[1] *
                     (uint32_t)tensor->ne[2] * (uint32_t)tensor->ne[3]);
}

int ggml_v1_nrows(const struct ggml_v1_tensor* tensor) {
    return (int32_t)((uint32_t)tensor->ne[1] * (uint32_t)tensor->ne[2] * (uint32_t)tensor->ne[3]);
}

size_t ggml_v1_nbytes(const struct ggml_v1_tensor* tensor) {
    // Multiplies before dividing so that whole blocks come out exactly: 64 elements of Q4_0 give
    // 64 * 20 / 32 = 40. The rounding that data_size_of adds is not included.
    return (size_t)ggml_v1_nelements(tensor) * GGML_V1_TYPE_SIZE[tensor->type] /
           GGML_V1_BLCK_SIZE[tensor->type];
}

// ---------------------------------------------------------------------------
// Process-wide state

namespace {

struct context_container {
    bool used;
    struct ggml_v1_context context;
};

context_container g_contexts[GGML_V1_MAX_CONTEXTS];
bool              g_first_call = true;
std::atomic<int>  g_critical_section{0};

// A spin lock that yields the processor while another thread holds it.
void critical_section_start() {
    // A previous value of 0 means the section was free and is now ours. A loser takes its own
    // increment back before yielding, so the counter can return to 0 once the holder leaves. The
    // lock is not re-entrant: a holder that entered again would spin forever.
    int processing = g_critical_section.fetch_add(1);
    while (processing > 0) {
        g_critical_section.fetch_sub(1);
        sched_yield();
        processing = g_critical_section.fetch_add(1);
    }
}

void critical_section_end() { g_critical_section.fetch_sub(1); }

// A sum of sizes that stops at SIZE_MAX instead of wrapping, so that an
// absurd tensor fails the arena check rather than passing it.
size_t add_sat(size_t a, size_t b) {
    // The builtin reports the overflow as its result, so the wrapped r is never returned.
    size_t r;
    return __builtin_add_overflow(a, b, &r) ? SIZE_MAX : r;
}

// Bytes of the data of a new tensor: whole blocks of a row (a partial block
// is dropped) times the further extents, rounded up to GGML_V1_MEM_ALIGN;
// SIZE_MAX for a negative extent or a count past size_t.
size_t data_size_of(enum ggml_v1_type type, int n_dims, const int32_t* ne) {
    size_t size = 0;
    // The sign is tested before the cast, which would turn a negative extent into a huge count.
    // For Q4_0 with ne[0] = 70, 70 / 32 leaves 2 blocks, or 40 bytes.
    bool absurd = ne[0] < 0 || __builtin_mul_overflow(GGML_V1_TYPE_SIZE[type],
                                                      (size_t)(ne[0] / GGML_V1_BLCK_SIZE[type]), &size);
    for (int i = 1; i < n_dims; ++i) {
        // Once absurd is set, the short circuit skips the remaining products. An extent of 0 is
        // valid and gives 0 bytes.
        absurd = absurd || ne[i] < 0 || __builtin_mul_overflow(size, (size_t)ne[i], &size);
    }
    size_t padded = 0;
    // The addition can itself overflow, so it is checked too. With an alignment of 16, 40 bytes
    // would become 55 / 16 * 16 = 48.
    absurd = absurd || __builtin_add_overflow(size, GGML_V1_MEM_ALIGN - 1, &padded);
    return absurd ? SIZE_MAX : padded / GGML_V1_MEM_ALIGN * GGML_V1_MEM_ALIGN;
}

} // namespace

// ---------------------------------------------------------------------------
// Contexts

struct ggml_v1_context* ggml_v1_init(struct ggml_v1_init_params params) {
    critical_section_start();

    // Runs under the lock, so the setup happens once and is finished before any thread receives a
    // context.
    if (g_first_call) {
        ggml_v1_fp16_init_tables();
        memset(g_contexts, 0, sizeof(g_contexts));
        g_first_call = false;
    }

    context_container* slot = NULL;
    for (context_container& c : g_contexts) {
        if (!c.used) {
            slot = &c;
            break;
        }
    }
    // Every way out must leave the critical section, or the next init or free would spin forever.
    if (slot == NULL) {
        critical_section_end();
        return NULL;
    }

    void* buffer = params.mem_buffer;
    if (buffer == NULL) {
        // an arena of 0 bytes still gets a block of its own
        if (posix_memalign(&buffer, 64, params.mem_size > 0 ? params.mem_size : 1) != 0) {
            critical_section_end();
            fprintf(stderr, "%s: cannot allocate a memory pool of %zu bytes\n", __func__,
                    params.mem_size);
            return NULL;
        }
    }

    // The slot is claimed only after the arena exists, so a failed allocation leaves it free. The
    // context is then cleared, which drops the object list and scratch buffer of the slot's
    // previous user.
    slot->used = true;
    struct ggml_v1_context* ctx = &slot->context;
    *ctx = {};
    ctx->mem_size         = params.mem_size;
    ctx->mem_buffer       = buffer;
    // Ownership is read from params because the local buffer is no longer NULL here in either
    // case.
    ctx->mem_buffer_owned = params.mem_buffer == NULL;

    critical_section_end();
    return ctx;
}

// The slot is found by address, so a NULL or foreign pointer matches nothing and the call does
// nothing. Tensor records live in the arena, so pointers to them end with an owned one.
void ggml_v1_free(struct ggml_v1_context* ctx) {
    critical_section_start();
    for (context_container& c : g_contexts) {
        // a slot already free is left alone: freeing twice must not free the arena twice
        if (c.used && &c.context == ctx) {
            c.used = false;
            // A buffer supplied by the caller stays the caller's to release.
            if (ctx->mem_buffer_owned) free(ctx->mem_buffer);
            break;
        }
    }
    critical_section_end();
}

size_t ggml_v1_used_mem(const struct ggml_v1_context* ctx) {
    // Objects are appended back to back and never removed singly, so the end of the last one is
    // both the used size and the offset of the next header.
    return ctx->objects_end == NULL ? 0 : ctx->objects_end->offs + ctx->objects_end->size;
}

size_t ggml_v1_set_scratch(struct ggml_v1_context* ctx, struct ggml_v1_scratch scratch) {
    // Reports how far the outgoing scratch buffer was filled, which has to be read before it is
    // replaced. Passing a scratch with NULL data sends later tensor data back to the arena;
    // filling starts at the offs the caller passes.
    const size_t result = ctx->scratch.data != NULL ? ctx->scratch.offs : 0;
    ctx->scratch = scratch;
    return result;
}

void ggml_v1_print_object(const struct ggml_v1_object* obj) {
    printf(" - ggml_v1_object: offset = %zu, size = %zu, next = %p\n", obj->offs, obj->size,
           (const void*)obj->next);
}

void ggml_v1_print_objects(const struct ggml_v1_context* ctx) {
    printf("%s: objects in context %p:\n", __func__, (const void*)ctx);
    for (const struct ggml_v1_object* obj = ctx->objects_begin; obj != NULL; obj = obj->next) {
        ggml_v1_print_object(obj);
    }
    printf("%s: --- end ---\n", __func__);
}

// ---------------------------------------------------------------------------
// Tensors

struct ggml_v1_tensor* ggml_v1_new_tensor_impl(struct ggml_v1_context* ctx,
                                               enum ggml_v1_type type, int n_dims,
                                               const int32_t* ne, void* data) {
    // Must come before data_size_of, which indexes the type tables without a check.
    check_type(type);
    GGML_V1_ASSERT(n_dims >= 1 && n_dims <= GGML_V1_MAX_DIMS);

    const size_t cur_end   = ggml_v1_used_mem(ctx);
    const size_t data_size = data == NULL ? data_size_of(type, n_dims, ne) : 0;

    // The data goes to the scratch buffer when one is active, unless the
    // caller brought its own; the record always goes to the arena. Nothing
    // moves until both fit.
    const bool   in_scratch = data == NULL && ctx->scratch.data != NULL;
    // With scratch active the arena pays only for the record; with caller-supplied data, data_size
    // is already 0.
    const size_t payload =
        in_scratch ? sizeof(struct ggml_v1_tensor) : add_sat(sizeof(struct ggml_v1_tensor), data_size);
    if (in_scratch && add_sat(ctx->scratch.offs, data_size) > ctx->scratch.size) {
        printf("%s: not enough space in the scratch memory\n", __func__);
        return NULL;
    }
    // This is the arena's total fill after the new tensor, not the increment, and the message
    // below prints it that way. An absurd data size arrives as SIZE_MAX and stays there.
    const size_t needed = add_sat(cur_end + GGML_V1_OBJECT_SIZE, payload);
    if (needed > ctx->mem_size) {
        printf("%s: not enough space in the context's memory pool (needed %zu, available %zu)\n",
               __func__, needed, ctx->mem_size);
        return NULL;
    }
    if (in_scratch) {
        data = (char*)ctx->scratch.data + ctx->scratch.offs;
        ctx->scratch.offs += data_size;
    }

    char* const mem_buffer = (char*)ctx->mem_buffer;
    // Arena layout per tensor: object header, tensor record, then the data if it lives here. offs
    // points past the header, and size covers the rest.
    struct ggml_v1_object* const obj = (struct ggml_v1_object*)(mem_buffer + cur_end);
    *obj = {};
    obj->offs = cur_end + GGML_V1_OBJECT_SIZE;
    obj->size = payload;
    if (ctx->objects_end != NULL) {
        ctx->objects_end->next = obj;
    } else {
        ctx->objects_begin = obj;
    }
    // Moving the tail is what claims the memory, since ggml_v1_used_mem derives the fill from it.
    ctx->objects_end = obj;

    struct ggml_v1_tensor* const result = (struct ggml_v1_tensor*)(mem_buffer + obj->offs);
    *result = {};
    result->type   = type;
    result->n_dims = n_dims;
    for (int i = 0; i < GGML_V1_MAX_DIMS; ++i) {
        // Filling the unused extents with 1 lets element counts, strides and four-level loops
        // ignore n_dims.
        result->ne[i] = i < n_dims ? ne[i] : 1;
    }
    // Without outside data the elements start right behind the record. They are not cleared, so a
    // new tensor holds whatever the memory held.
    result->data = data != NULL ? data : (void*)(result + 1);

    result->nb[0] = GGML_V1_TYPE_SIZE[type];
    // For block types nb[0] steps over a block and a row is counted in whole blocks: Q4_0 of 64 x
    // 3 gets nb {20, 40, 120, 120}.
    result->nb[1] = result->nb[0] * (result->ne[0] / GGML_V1_BLCK_SIZE[type]);
    result->nb[2] = result->nb[1] * result->ne[1];
    result->nb[3] = result->nb[2] * result->ne[2];

    ctx->n_objects++;
    return result;
}

struct ggml_v1_tensor* ggml_v1_new_tensor(struct ggml_v1_context* ctx, enum ggml_v1_type type,
                                          int n_dims, const int32_t* ne) {
    return ggml_v1_new_tensor_impl(ctx, type, n_dims, ne, NULL);
}

struct ggml_v1_tensor* ggml_v1_new_tensor_1d(struct ggml_v1_context* ctx, enum ggml_v1_type type,
                                             int ne0) {
    // The address of the parameter serves as an array of one extent, which is enough because
    // n_dims is 1.
    return ggml_v1_new_tensor(ctx, type, 1, &ne0);
}

struct ggml_v1_tensor* ggml_v1_new_tensor_2d(struct ggml_v1_context* ctx, enum ggml_v1_type type,
                                             int ne0, int ne1) {
    const int32_t ne[2] = {ne0, ne1};
    return ggml_v1_new_tensor(ctx, type, 2, ne);
}

struct ggml_v1_tensor* ggml_v1_new_tensor_3d(struct ggml_v1_context* ctx, enum ggml_v1_type type,
                                             int ne0, int ne1, int ne2) {
    const int32_t ne[3] = {ne0, ne1, ne2};
    return ggml_v1_new_tensor(ctx, type, 3, ne);
}

struct ggml_v1_tensor* ggml_v1_new_tensor_4d(struct ggml_v1_context* ctx, enum ggml_v1_type type,
                                             int ne0, int ne1, int ne2, int ne3) {
    const int32_t ne[4] = {ne0, ne1, ne2, ne3};
    return ggml_v1_new_tensor(ctx, type, 4, ne);
}

namespace {

// A one-element tensor whose data stays in the arena: the scratch buffer is
// parked meanwhile.
struct ggml_v1_tensor* new_scalar(struct ggml_v1_context* ctx, enum ggml_v1_type type) {
    ctx->scratch_save = ctx->scratch;
    // NULL data is what makes ggml_v1_new_tensor_impl choose the arena. The saved copy is restored
    // even when creation fails, so the scratch offset is unchanged either way.
    ctx->scratch.data = NULL;
    struct ggml_v1_tensor* result = ggml_v1_new_tensor_1d(ctx, type, 1);
    ctx->scratch = ctx->scratch_save;
    return result;
}

} // namespace

struct ggml_v1_tensor* ggml_v1_new_i32(struct ggml_v1_context* ctx, int32_t value) {
    struct ggml_v1_tensor* result = new_scalar(ctx, GGML_V1_TYPE_I32);
    // A full pool is passed on as NULL, since the setter would dereference it.
    return result != NULL ? ggml_v1_set_i32(result, value) : NULL;
}

struct ggml_v1_tensor* ggml_v1_new_f32(struct ggml_v1_context* ctx, float value) {
    struct ggml_v1_tensor* result = new_scalar(ctx, GGML_V1_TYPE_F32);
    return result != NULL ? ggml_v1_set_f32(result, value) : NULL;
}

struct ggml_v1_tensor* ggml_v1_dup_tensor(struct ggml_v1_context* ctx,
                                          const struct ggml_v1_tensor* src) {
    // Only type and shape are taken over: the copy has its own uninitialized data and default
    // strides, even when src is a permuted view.
    return ggml_v1_new_tensor_impl(ctx, src->type, src->n_dims, src->ne, NULL);
}

// Strides are those of a new tensor of src's shape, whatever src's are.
struct ggml_v1_tensor* ggml_v1_view_tensor(struct ggml_v1_context* ctx,
                                           const struct ggml_v1_tensor* src) {
    // Shares src's data, so writes through either show in both, and only the record is charged to
    // the arena. The memory behind src must outlive the view.
    return ggml_v1_new_tensor_impl(ctx, src->type, src->n_dims, src->ne, src->data);
}
