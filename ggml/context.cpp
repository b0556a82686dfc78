// Contexts: the process-wide slot table, the fixed memory pools with their
// object list, tensor records and views, names, walks and size queries.
#include "ggml-impl.h"
#include "cpu/cpu-impl.h"
#include "ggml-cuda.h"

#include <atomic>
#include <errno.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

// Hands out contexts from a fixed static table and builds tensors inside each context's single
// memory block. ggml_init claims a slot under a process-wide spin lock, and ggml_free returns it.
// In between, ggml_new_object appends header-plus-payload records to the end of the pool, and
// ggml_new_tensor_impl places a tensor record, often followed by its data, in such a payload. The
// walks and the name lookup follow the linked headers in creation order. Single objects are not
// released: the pool only grows until its context is freed. The lock covers the slot table alone,
// so building tensors in one context from several threads needs the caller's own ordering.
static_assert(sizeof(struct ggml_object) == 32, "ggml_object is 32 bytes");
static_assert(sizeof(struct ggml_tensor) == 352, "ggml_tensor is 352 bytes");
static_assert(sizeof(struct ggml_tensor) % GGML_MEM_ALIGN == 0,
              "data right behind a tensor record must stay aligned");

// ---------------------------------------------------------------------------
// Assertions

void ggml_abort_assert(const char* file, int line, const char* cond) {
    // Flushed first because abort need not write out buffered stdio, and the messages here that
    // explain a failed allocation go to stdout through printf.
    fflush(stdout);
    fprintf(stderr, "GGML_ASSERT: %s:%d: %s\n", file, line, cond);
    abort();
}

// The non-fatal counterpart of ggml_abort_assert: it reports the condition and returns to the
// caller.
void ggml_print_assert_continue(const char* file, int line, const char* cond) {
    fprintf(stderr, "GGML_ASSERT_CONTINUE: %s:%d: %s\n", file, line, cond);
}

// ---------------------------------------------------------------------------
// Process-wide state

namespace {

// The flag sits beside the context so that a slot can be claimed or released without looking at
// the context's contents, which stay stale after ggml_free.
struct ggml_context_container {
    bool used;
    struct ggml_context context;
};

struct ggml_state {
    struct ggml_context_container contexts[GGML_MAX_CONTEXTS];
};

// Static storage keeps each context at a fixed address for the life of the process; ggml_free
// relies on this to find a slot by comparing pointers.
ggml_state g_state;
// Counts the holder plus any threads that are just probing the lock; 0 means free.
std::atomic<int> g_state_barrier{0};
// Read and written only inside the critical section, so two threads entering ggml_init together
// cannot both run the set-up.
bool is_first_call = true;

// A spin lock that yields the processor while another thread holds it.
void ggml_critical_section_start() {
    // fetch_add returns the earlier value, so the thread that sees 0 owns the lock. With one
    // holder, a second thread reads 1, lifts the count to 2, takes its own increment back and
    // retries. The lock is not reentrant: a holder that calls ggml_critical_section_start again
    // spins forever.
    int processing = g_state_barrier.fetch_add(1);
    while (processing > 0) {
        g_state_barrier.fetch_sub(1);
        sched_yield();
        processing = g_state_barrier.fetch_add(1);
    }
}

// Subtracts the holder's own increment instead of storing 0, because a waiting thread may have its
// temporary increment in the count at this moment.
void ggml_critical_section_end() { g_state_barrier.fetch_sub(1); }

// Runs before any slot is claimed, since the memset marks every slot unused. It also clears the
// NUMA description, so a discovery made before the first ggml_init is lost.
void ggml_setup_once() {
    ggml_fp16_init_tables();
    memset(&g_state, 0, sizeof(g_state));
    ggml_numa_reset();
    ggml_init_cublas();
}

// Rounds x up to a multiple of n, which need not be a power of two but must not be 0. For n = 16,
// 33 gives 48 / 16 * 16 = 48, and 32 stays 32.
size_t pad_to(size_t x, size_t n) { return (x + n - 1) / n * n; }

} // namespace

void* ggml_aligned_malloc(size_t size) {
    if (size == 0) {
        printf("WARNING: Behavior may be unexpected when allocating 0 bytes for "
               "ggml_aligned_malloc!\n");
        return NULL;
    }
    void* ptr = NULL;
    // A cache line keeps pool starts friendly to the vector kernels.
    const int result = posix_memalign(&ptr, 64, size);
    // posix_memalign reports failure through its return value rather than errno, so the reason is
    // chosen from result.
    if (result != 0) {
        const char* reason = "unknown allocation error";
        if (result == EINVAL) reason = "invalid alignment value";
        if (result == ENOMEM) reason = "insufficient memory";
        printf("%s: %s (attempted to allocate %6.2f MB)\n", __func__, reason,
               size / (1024.0 * 1024.0));
        return NULL;
    }
    return ptr;
}

// Memory from posix_memalign is released with plain free, which also accepts NULL.
void ggml_aligned_free(void* ptr) { free(ptr); }

// ---------------------------------------------------------------------------
// Contexts

struct ggml_context* ggml_init(struct ggml_init_params params) {
    // The lock is held over the whole call, including the pool allocation, so each return path has
    // to release it. NULL means that either no slot or no pool memory was available.
    ggml_critical_section_start();

    if (is_first_call) {
        ggml_setup_once();
        is_first_call = false;
    }

    struct ggml_context* ctx = NULL;
    for (int i = 0; i < GGML_MAX_CONTEXTS; ++i) {
        if (!g_state.contexts[i].used) {
            g_state.contexts[i].used = true;
            ctx = &g_state.contexts[i].context;
            break;
        }
    }
    if (ctx == NULL) {
        ggml_critical_section_end();
        return NULL;
    }

    // A request for 0 bytes is raised to one alignment unit, because ggml_aligned_malloc returns
    // NULL for size 0 and that would read as out of memory.
    if (params.mem_size == 0) {
        params.mem_size = GGML_MEM_ALIGN;
    }
    // Only an owned pool is rounded up. A caller's buffer keeps its exact size, since rounding it
    // would let objects run past its end.
    const size_t mem_size = params.mem_buffer ? params.mem_size : pad_to(params.mem_size, GGML_MEM_ALIGN);

    *ctx = {};
    ctx->mem_size         = mem_size;
    ctx->mem_buffer       = params.mem_buffer ? params.mem_buffer : ggml_aligned_malloc(mem_size);
    // Decides whether ggml_free releases the pool; a buffer supplied by the caller stays the
    // caller's.
    ctx->mem_buffer_owned = params.mem_buffer == NULL;
    ctx->no_alloc         = params.no_alloc;
    ctx->no_alloc_save    = params.no_alloc;

    if (ctx->mem_buffer == NULL) {
        // the slot was taken: give it back, as when none is free
        for (int i = 0; i < GGML_MAX_CONTEXTS; ++i) {
            if (&g_state.contexts[i].context == ctx) g_state.contexts[i].used = false;
        }
        ggml_critical_section_end();
        return NULL;
    }
    // Mainly a demand on caller-supplied buffers, as owned pools start on a 64-byte boundary.
    // Object offsets are aligned relative to the pool start, so a misaligned start would shift
    // every tensor.
    GGML_ASSERT(((uintptr_t) (ctx->mem_buffer))%GGML_MEM_ALIGN == 0);

    ggml_critical_section_end();
    return ctx;
}

void ggml_free(struct ggml_context* ctx) {
    // The slot is looked up by address and must be in use, so NULL or a pointer from elsewhere
    // matches nothing and the call does nothing. Every tensor record in an owned pool dies here,
    // and the next ggml_init may hand out the same context address again.
    ggml_critical_section_start();
    for (int i = 0; i < GGML_MAX_CONTEXTS; ++i) {
        if (&g_state.contexts[i].context == ctx && g_state.contexts[i].used) {
            g_state.contexts[i].used = false;
            if (ctx->mem_buffer_owned) {
                ggml_aligned_free(ctx->mem_buffer);
            }
            break;
        }
    }
    ggml_critical_section_end();
}

// The last object ends the used part, because objects are only appended. With a 32-byte header and
// a 352-byte payload, the first object has offs 32 and size 352, so 384 bytes are used.
size_t ggml_used_mem(const struct ggml_context* ctx) {
    return ctx->objects_end == NULL ? 0 : ctx->objects_end->offs + ctx->objects_end->size;
}

void* ggml_get_mem_buffer(const struct ggml_context* ctx) { return ctx->mem_buffer; }

size_t ggml_get_mem_size(const struct ggml_context* ctx) { return ctx->mem_size; }

bool ggml_get_no_alloc(struct ggml_context* ctx) { return ctx->no_alloc; }

// Affects only tensors created afterwards; existing ones keep their data pointers.
void ggml_set_no_alloc(struct ggml_context* ctx, bool no_alloc) { ctx->no_alloc = no_alloc; }

// While a scratch buffer is set, the data of new owning tensors goes there and only their records
// use the pool. The result is the fill level of the buffer being replaced, or 0 if there was none.
// The new offs is taken as given, so a caller can resume a partly filled buffer; a NULL data
// pointer switches back to the pool.
size_t ggml_set_scratch(struct ggml_context* ctx, struct ggml_scratch scratch) {
    const size_t result = ctx->scratch.data ? ctx->scratch.offs : 0;
    ctx->scratch = scratch;
    return result;
}

size_t ggml_get_max_tensor_size(const struct ggml_context* ctx) {
    size_t max_size = 0;
    // The walking functions take a mutable context, but nothing is modified here. Views are
    // counted too, each with the byte span ggml_nbytes gives it.
    struct ggml_context* c = (struct ggml_context*)ctx;
    for (struct ggml_tensor* t = ggml_get_first_tensor(c); t; t = ggml_get_next_tensor(c, t)) {
        const size_t n = ggml_nbytes(t);
        if (n > max_size) max_size = n;
    }
    return max_size;
}

void ggml_print_object(const struct ggml_object* obj) {
    printf(" - ggml_object: type = %d, offset = %zu, size = %zu, next = %p\n", (int)obj->type,
           obj->offs, obj->size, (const void*)obj->next);
}

void ggml_print_objects(const struct ggml_context* ctx) {
    printf("%s: objects in context %p:\n", __func__, (const void*)ctx);
    for (const struct ggml_object* obj = ctx->objects_begin; obj; obj = obj->next) {
        ggml_print_object(obj);
    }
    printf("%s: --- end ---\n", __func__);
}

// ---------------------------------------------------------------------------
// Pool objects

struct ggml_object* ggml_new_object(struct ggml_context* ctx, enum ggml_object_type type,
                                    size_t size) {
    // Appends one object: a header at the current end, then the payload padded to the alignment.
    // Padding the size here keeps the next object's start aligned.
    const size_t cur_end     = ggml_used_mem(ctx);
    const size_t size_needed = pad_to(size, GGML_MEM_ALIGN);

    char* const mem_buffer = (char*)ctx->mem_buffer;
    // The header is counted besides the payload. The test comes before any write, so on failure
    // the pool and its list are unchanged and the caller gets NULL.
    if (cur_end + size_needed + GGML_OBJECT_SIZE > ctx->mem_size) {
        printf("%s: not enough space in the context's memory pool (needed %zu, available %zu)\n",
               __func__, cur_end + size_needed, ctx->mem_size);
        return NULL;
    }

    struct ggml_object* const obj_new = (struct ggml_object*)(mem_buffer + cur_end);
    *obj_new = {};
    // Offsets count from the pool start and point at the payload, not at the header in front of
    // it.
    obj_new->offs = cur_end + GGML_OBJECT_SIZE;
    obj_new->size = size_needed;
    obj_new->next = NULL;
    obj_new->type = type;
    GGML_ASSERT(((uintptr_t) (mem_buffer + obj_new->offs))%GGML_MEM_ALIGN == 0);

    // An empty list has no tail to link from, so the first object becomes the head as well.
    // Appending at the tail makes the walks return tensors in creation order.
    if (ctx->objects_end) {
        ctx->objects_end->next = obj_new;
    } else {
        ctx->objects_begin = obj_new;
    }
    ctx->objects_end = obj_new;
    return obj_new;
}

// ---------------------------------------------------------------------------
// Tensors

struct ggml_tensor* ggml_new_tensor_impl(struct ggml_context* ctx, enum ggml_type type, int n_dims,
                                         const int64_t* ne, struct ggml_tensor* view_src,
                                         size_t view_offs) {
    // Shared by all tensor constructors. It checks the shape, resolves the view owner, computes
    // the byte size, chooses where the data lives and only then writes the record. Bad arguments
    // stop at an assertion, while a full pool or scratch buffer gives NULL, which callers have to
    // handle.
    GGML_ASSERT(n_dims >= 1 && n_dims <= GGML_MAX_DIMS);
    // the retired types 4 and 5 have no blocks to divide by
    GGML_ASSERT(type >= 0 && type < GGML_TYPE_COUNT && ggml_blck_size(type) > 0);
    // rows of a block format hold whole blocks; a partial one would get wrong strides
    GGML_ASSERT(ne[0] % ggml_blck_size(type) == 0);

    // a view always refers to a tensor that owns its data
    if (view_src != NULL && view_src->view_src != NULL) {
        // Offsets add up along the chain: a view at byte 64 of a view at byte 128 refers to the
        // owner at byte 192. One step is enough because every stored view_src has already been
        // resolved this way.
        view_offs += view_src->view_offs;
        view_src = view_src->view_src;
    }

    // a wrapped size would give a buffer shorter than the strides reach
    size_t data_size = 0;
    // The sign test comes first, so a negative length never reaches the cast to size_t. Bytes are
    // counted in whole blocks: with 32 elements in an 18-byte block, ne[0] = 64 gives 2 * 18 = 36
    // bytes per row, which the loop multiplies by the other lengths.
    bool   size_fits = ne[0] >= 0 && !__builtin_mul_overflow(ggml_type_size(type),
                                                              (size_t)(ne[0] / ggml_blck_size(type)),
                                                              &data_size);
    for (int i = 1; i < n_dims; ++i) {
        size_fits = size_fits && ne[i] >= 0 && !__builtin_mul_overflow(data_size, (size_t)ne[i], &data_size);
    }
    GGML_ASSERT(size_fits);

    // The bound is the owner's full span, as view_src and view_offs were rewritten above to refer
    // to the owner.
    GGML_ASSERT(view_src == NULL || data_size + view_offs <= ggml_nbytes(view_src));

    // Stays NULL when the owner has no data yet; view_src and view_offs are still recorded, so the
    // address can be worked out later.
    void* data = view_src != NULL && view_src->data ? (char*)view_src->data + view_offs : NULL;

    size_t obj_alloc_size = 0;
    // Views borrow their owner's memory, and a no_alloc context creates records without data, so
    // neither reserves any here.
    if (view_src == NULL && !ctx->no_alloc) {
        if (ctx->scratch.data != NULL) {
            const size_t needed = ctx->scratch.offs + data_size;
            if (needed > ctx->scratch.size) {
                printf("%s: not enough space in the scratch memory pool (needed %zu, available %zu)\n",
                       __func__, needed, ctx->scratch.size);
                return NULL;
            }
            data = (char*)ctx->scratch.data + ctx->scratch.offs;
            // Scratch space is handed out by moving the offset forward; reusing it means setting
            // the scratch again with a lower offs.
            ctx->scratch.offs = needed;
        } else {
            obj_alloc_size = data_size;
        }
    }

    // Record and pool data form one object, so a single capacity check covers both.
    struct ggml_object* const obj_new =
        ggml_new_object(ctx, GGML_OBJECT_TENSOR, GGML_TENSOR_SIZE + obj_alloc_size);
    if (obj_new == NULL) {
        return NULL;
    }

    struct ggml_tensor* const result =
        (struct ggml_tensor*)((char*)ctx->mem_buffer + obj_new->offs);
    // Clears whatever a caller's buffer or a fresh allocation held, so fields not set below start
    // as zero.
    memset(result, 0, sizeof(*result));
    result->type      = type;
    result->backend   = GGML_BACKEND_CPU;
    result->n_dims    = n_dims;
    result->op        = GGML_OP_NONE;
    result->view_src  = view_src;
    result->view_offs = view_offs;
    // Pool data begins right behind the record. Otherwise data already holds the view or scratch
    // address, or NULL for a no_alloc context.
    result->data      = obj_alloc_size > 0 ? (void*)(result + 1) : data;
    for (int i = 0; i < GGML_MAX_DIMS; ++i) {
        // Unused dimensions get length 1, not 0, so that products and spans over all four
        // dimensions work for any n_dims.
        result->ne[i] = i < n_dims ? ne[i] : 1;
    }

    // nb[0] is the size of a block, which equals an element only for unblocked types. A 4-byte
    // type with shape {3, 2} gets strides 4, 12, 24, 24; 64 elements in 18-byte blocks of 32 get
    // nb[0] = 18 and nb[1] = 36.
    result->nb[0] = ggml_type_size(type);
    result->nb[1] = result->nb[0] * (result->ne[0] / ggml_blck_size(type));
    for (int i = 2; i < GGML_MAX_DIMS; ++i) {
        result->nb[i] = result->nb[i - 1] * result->ne[i - 1];
    }

    // Counted here because ggml_new_object does not; reached only once the record is complete.
    ctx->n_objects++;
    return result;
}

struct ggml_tensor* ggml_new_tensor(struct ggml_context* ctx, enum ggml_type type, int n_dims,
                                    const int64_t* ne) {
    return ggml_new_tensor_impl(ctx, type, n_dims, ne, NULL, 0);
}

struct ggml_tensor* ggml_new_tensor_1d(struct ggml_context* ctx, enum ggml_type type, int64_t ne0) {
    return ggml_new_tensor(ctx, type, 1, &ne0);
}

struct ggml_tensor* ggml_new_tensor_2d(struct ggml_context* ctx, enum ggml_type type, int64_t ne0,
                                       int64_t ne1) {
    const int64_t ne[2] = {ne0, ne1};
    return ggml_new_tensor(ctx, type, 2, ne);
}

struct ggml_tensor* ggml_new_tensor_3d(struct ggml_context* ctx, enum ggml_type type, int64_t ne0,
                                       int64_t ne1, int64_t ne2) {
    const int64_t ne[3] = {ne0, ne1, ne2};
    return ggml_new_tensor(ctx, type, 3, ne);
}

struct ggml_tensor* ggml_new_tensor_4d(struct ggml_context* ctx, enum ggml_type type, int64_t ne0,
                                       int64_t ne1, int64_t ne2, int64_t ne3) {
    const int64_t ne[4] = {ne0, ne1, ne2, ne3};
    return ggml_new_tensor(ctx, type, 4, ne);
}

// Copies type and shape only. The result has its own data under the usual allocation rules,
// contiguous strides even if src is permuted, and no copied contents or name.
struct ggml_tensor* ggml_dup_tensor(struct ggml_context* ctx, const struct ggml_tensor* src) {
    return ggml_new_tensor(ctx, src->type, src->n_dims, src->ne);
}

struct ggml_tensor* ggml_view_tensor(struct ggml_context* ctx, struct ggml_tensor* src) {
    struct ggml_tensor* result = ggml_new_tensor_impl(ctx, src->type, src->n_dims, src->ne, src, 0);
    if (result == NULL) {
        return NULL;
    }
    // A source named "weights" gives "weights (view)"; a long name is cut to fit the field.
    ggml_format_name(result, "%s (view)", src->name);
    for (int i = 0; i < GGML_MAX_DIMS; ++i) {
        // The constructor laid out contiguous strides. Taking over the source's keeps a view of a
        // permuted or strided tensor reading the same elements.
        result->nb[i] = src->nb[i];
    }
    return result;
}

void* ggml_get_data(const struct ggml_tensor* tensor) { return tensor->data; }

float* ggml_get_data_f32(const struct ggml_tensor* tensor) { return (float*)tensor->data; }

enum ggml_unary_op ggml_get_unary_op(const struct ggml_tensor* tensor) {
    // The first op parameter holds a unary operation only when op is GGML_OP_UNARY.
    GGML_ASSERT(tensor->op == GGML_OP_UNARY);
    return (enum ggml_unary_op)ggml_get_op_params_i32(tensor, 0);
}

// ---------------------------------------------------------------------------
// Names

const char* ggml_get_name(const struct ggml_tensor* tensor) { return tensor->name; }

struct ggml_tensor* ggml_set_name(struct ggml_tensor* tensor, const char* name) {
    strncpy(tensor->name, name, sizeof(tensor->name) - 1);
    // strncpy leaves no terminator when the name fills the space, so the last byte is set
    // explicitly; longer names are cut.
    tensor->name[sizeof(tensor->name) - 1] = '\0';
    return tensor;
}

struct ggml_tensor* ggml_format_name(struct ggml_tensor* tensor, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    // vsnprintf cuts long output and terminates it. The arguments must not point into tensor->name
    // itself, because overlapping source and destination is undefined; format from another
    // tensor's name or a copy.
    vsnprintf(tensor->name, sizeof(tensor->name), fmt, args);
    va_end(args);
    return tensor;
}

// ---------------------------------------------------------------------------
// Walking a context

static struct ggml_tensor* first_tensor_from(struct ggml_context* ctx, struct ggml_object* obj) {
    // Starts with obj itself and skips objects of other types, so callers pass the first
    // candidate. A NULL obj, as in an empty context, gives NULL.
    for (; obj != NULL; obj = obj->next) {
        if (obj->type == GGML_OBJECT_TENSOR) {
            return (struct ggml_tensor*)((char*)ctx->mem_buffer + obj->offs);
        }
    }
    return NULL;
}

struct ggml_tensor* ggml_get_first_tensor(struct ggml_context* ctx) {
    return first_tensor_from(ctx, ctx->objects_begin);
}

struct ggml_tensor* ggml_get_next_tensor(struct ggml_context* ctx, struct ggml_tensor* tensor) {
    // Steps back from the record to its header, which lies directly in front of it. This works
    // only for a tensor created in this context's pool, not for a copied record.
    struct ggml_object* obj = (struct ggml_object*)((char*)tensor - GGML_OBJECT_SIZE);
    return first_tensor_from(ctx, obj->next);
}

struct ggml_tensor* ggml_get_tensor(struct ggml_context* ctx, const char* name) {
    // A linear search by exact match. Names need not be unique: the earliest created tensor with
    // the name wins, and NULL means none has it.
    for (struct ggml_tensor* t = ggml_get_first_tensor(ctx); t; t = ggml_get_next_tensor(ctx, t)) {
        if (strcmp(t->name, name) == 0) {
            return t;
        }
    }
    return NULL;
}

// ---------------------------------------------------------------------------
// Sizes and predicates

int64_t ggml_nelements(const struct ggml_tensor* tensor) {
    return tensor->ne[0] * tensor->ne[1] * tensor->ne[2] * tensor->ne[3];
}

int64_t ggml_nrows(const struct ggml_tensor* tensor) {
    // Counts rows over all outer dimensions: shape {8, 3, 2} has 6.
    return tensor->ne[1] * tensor->ne[2] * tensor->ne[3];
}

// Measures the span from the first byte to the end of the last element, not the element count
// times size, so gaps between rows are included. A 4-byte type with shape {3, 2} and strides 4, 12
// gives 4 + 2*4 + 1*12 = 24; with nb[1] = 20 it gives 32.
size_t ggml_nbytes(const struct ggml_tensor* tensor) {
    const int blck_size = ggml_blck_size(tensor->type);
    size_t nbytes;
    if (blck_size == 1) {
        nbytes = ggml_type_size(tensor->type);
        for (int i = 0; i < GGML_MAX_DIMS; ++i) {
            nbytes += (tensor->ne[i] - 1) * tensor->nb[i];
        }
    } else {
        // Elements inside a block have no stride of their own, so the first dimension is counted
        // as a full row of blocks: 64 * 18 / 32 = 36 bytes. The outer dimensions then add their
        // strides as above.
        nbytes = tensor->ne[0] * tensor->nb[0] / blck_size;
        for (int i = 1; i < GGML_MAX_DIMS; ++i) {
            nbytes += (tensor->ne[i] - 1) * tensor->nb[i];
        }
    }
    return nbytes;
}

size_t ggml_nbytes_pad(const struct ggml_tensor* tensor) {
    return pad_to(ggml_nbytes(tensor), GGML_MEM_ALIGN);
}

size_t ggml_nbytes_split(const struct ggml_tensor* tensor, int nrows_split) {
    // Multiplies before dividing, since an 18-byte block of 32 elements has no whole number of
    // bytes per element: 64 * 18 * 3 / 32 = 108 bytes for three rows. Strides are ignored, so this
    // is the packed size.
    return tensor->ne[0] * ggml_type_size(tensor->type) * nrows_split / ggml_blck_size(tensor->type);
}

// The pool cost of a tensor without its data, useful for sizing a no_alloc context: multiply it by
// the number of tensors.
size_t ggml_tensor_overhead(void) { return GGML_OBJECT_SIZE + GGML_TENSOR_SIZE; }

// Looks at the two innermost strides only. Swapping the dimensions of a 4-byte {3, 2} tensor gives
// strides 12, 4, which counts as transposed.
bool ggml_is_transposed(const struct ggml_tensor* tensor) { return tensor->nb[0] > tensor->nb[1]; }

bool ggml_is_permuted(const struct ggml_tensor* tensor) {
    // Strides must not decrease outwards. Equal neighbours pass, as dimensions of length 1 produce
    // them in an ordinary tensor.
    return tensor->nb[0] > tensor->nb[1] || tensor->nb[1] > tensor->nb[2] ||
           tensor->nb[2] > tensor->nb[3];
}

bool ggml_is_contiguous(const struct ggml_tensor* tensor) {
    // Compares against the strides ggml_new_tensor_impl would lay out, so a gap or a permutation
    // that changes them gives false. Strides of length-1 dimensions are compared as well.
    const size_t s = ggml_type_size(tensor->type);
    return tensor->nb[0] == s &&
           tensor->nb[1] == (tensor->nb[0] * tensor->ne[0]) / ggml_blck_size(tensor->type) &&
           tensor->nb[2] == tensor->nb[1] * tensor->ne[1] &&
           tensor->nb[3] == tensor->nb[2] * tensor->ne[2];
}

bool ggml_are_same_shape(const struct ggml_tensor* t0, const struct ggml_tensor* t1) {
    // Compares lengths only; type and strides may differ, so equal shapes do not imply equal byte
    // layouts.
    return t0->ne[0] == t1->ne[0] && t0->ne[1] == t1->ne[1] && t0->ne[2] == t1->ne[2] &&
           t0->ne[3] == t1->ne[3];
}
