// Contexts of tensor library v2: the process-wide slot table under its spin
// lock, the one-time set-up, the fixed arenas with their object list, the
// scratch buffer and the one road of tensor creation.
#include "ggml_v2-impl.h"
#include "ggml_v2-cuda.h"
#include "ggml_v2-cuda-legacy.h"

#include <atomic>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>

// Hands out tensor contexts from a fixed table of slots and builds tensors inside a context's
// arena by advancing an offset. An init claims a free slot under the spin lock and a free gives it
// back; the first init also runs the process-wide set-up. The tensor constructors all end in
// ggml_v2_new_tensor_impl, which appends an object header and a tensor record to the arena and
// settles where the data lies. Single tensors are never released. Creation takes no lock, so
// threads sharing a context must take turns.
static_assert(sizeof(struct ggml_v2_object) == 32, "an object header is 32 bytes");
static_assert(sizeof(struct ggml_v2_tensor) == 224, "ggml_v2_tensor is 224 bytes");
static_assert(sizeof(struct ggml_v2_tensor) % GGML_V2_MEM_ALIGN == 0,
              "data right behind a tensor record must stay aligned");

// Flushes stdout first because abort need not write out buffered text, and the creation failures
// below are reported with printf.
void ggml_v2_abort_assert(const char* file, int line, const char* cond) {
    fflush(stdout);
    fprintf(stderr, "GGML_V2_ASSERT: %s:%d: %s\n", file, line, cond);
    abort();
}

// ---------------------------------------------------------------------------
// Process-wide state

namespace {

struct ggml_v2_context_container {
    bool used;
    struct ggml_v2_context context;
};

struct ggml_v2_state {
    struct ggml_v2_context_container contexts[GGML_V2_MAX_CONTEXTS];
};

ggml_v2_state    g_state;
std::atomic<int> ggml_v2_state_lock{0};
bool             ggml_v2_first_call = true;

// A spin lock that yields the processor while another thread holds it.
void lock_state() {
    // The old value decides: 0 means this thread took the lock, anything higher means it is held.
    // A failed attempt must take its own increment back, or the count would never return to 0.
    while (ggml_v2_state_lock.fetch_add(1) > 0) {
        ggml_v2_state_lock.fetch_sub(1);
        sched_yield();
    }
}

void unlock_state() { ggml_v2_state_lock.fetch_sub(1); }

// Runs under the lock in the first ggml_v2_init. The CUDA unit of the
// order the flag names now serves the process, whatever later loads set.
void setup_once() {
    ggml_v2_fp16_init_tables();
    for (ggml_v2_context_container& slot : g_state.contexts) {
        slot.used = false;
    }
    if (quants_unshuffled != 0) {
        ggml_v2_init_cublas();
    } else {
        ggml_v2_init_cublas_legacy();
    }
}

// Rounds up to a multiple of GGML_V2_MEM_ALIGN: at an alignment of 16, 17 gives 32 and 32 stays
// 32. Near SIZE_MAX the addition wraps and the result is smaller than x.
size_t pad16(size_t x) {
    return (x + GGML_V2_MEM_ALIGN - 1) / GGML_V2_MEM_ALIGN * GGML_V2_MEM_ALIGN;
}

} // namespace

// ---------------------------------------------------------------------------
// Contexts

struct ggml_v2_context* ggml_v2_init(struct ggml_v2_init_params params) {
    // Held through set-up, slot search and allocation, so two racing first calls run the set-up
    // once and cannot claim the same slot. Each return path has to release it.
    lock_state();

    if (ggml_v2_first_call) {
        setup_once();
        ggml_v2_first_call = false;
    }

    ggml_v2_context_container* slot = NULL;
    for (ggml_v2_context_container& c : g_state.contexts) {
        if (!c.used) {
            slot = &c;
            break;
        }
    }
    if (slot == NULL) {
        unlock_state();
        return NULL;
    }
    slot->used = true;

    // Slots are reused, so the whole context is cleared first; otherwise the object list and
    // scratch buffer of an earlier owner would carry over.
    struct ggml_v2_context* ctx = &slot->context;
    *ctx                  = {};
    ctx->mem_size         = pad16(params.mem_size);
    ctx->mem_buffer_owned = params.mem_buffer == NULL;
    ctx->no_alloc         = params.no_alloc;
    ctx->mem_buffer       = params.mem_buffer;
    if (ctx->mem_buffer_owned) {
        // a zero-byte arena still gets a buffer of its own to release
        const size_t bytes = ctx->mem_size > 0 ? ctx->mem_size : 1;
        // A padded size below the requested one means the rounding wrapped; allocating it would
        // give a tiny arena for a huge request.
        if (ctx->mem_size < params.mem_size ||
            posix_memalign(&ctx->mem_buffer, GGML_V2_MEM_ALIGN, bytes) != 0) {
            // sizes come from model files: the loader reports, the host goes on
            fprintf(stderr, "%s: cannot allocate an arena of %zu bytes\n", __func__,
                    params.mem_size);
            slot->used = false;
            unlock_state();
            return NULL;
        }
    }
    GGML_V2_ASSERT(((uintptr_t) (ctx->mem_buffer))%GGML_V2_MEM_ALIGN == 0);

    unlock_state();
    return ctx;
}

// Matches by address, so NULL or a pointer from outside the table changes nothing. Releasing an
// owned arena ends every tensor record in it, while a caller's buffer is left to the caller.
void ggml_v2_free(struct ggml_v2_context* ctx) {
    lock_state();
    for (ggml_v2_context_container& c : g_state.contexts) {
        // a slot already given back is not released again
        if (&c.context == ctx && c.used) {
            c.used = false;
            if (ctx->mem_buffer_owned) {
                free(ctx->mem_buffer);
            }
            break;
        }
    }
    unlock_state();
}

size_t ggml_v2_used_mem(const struct ggml_v2_context* ctx) {
    return ctx->objects_end == NULL ? 0 : ctx->objects_end->offs + ctx->objects_end->size;
}

// Returns how far the outgoing scratch buffer was filled, or 0 if there was none. Passing a null
// data pointer turns scratch off, and later tensors use the arena again.
size_t ggml_v2_set_scratch(struct ggml_v2_context* ctx, struct ggml_v2_scratch scratch) {
    const size_t result = ctx->scratch.data != NULL ? ctx->scratch.offs : 0;
    ctx->scratch = scratch;
    return result;
}

// One level deep: a second save before the load would store the already cleared data pointer and
// lose the buffer.
void ggml_v2_scratch_save(struct ggml_v2_context* ctx) {
    ctx->scratch_save = ctx->scratch;
    ctx->scratch.data = NULL;
}

void ggml_v2_scratch_load(struct ggml_v2_context* ctx) { ctx->scratch = ctx->scratch_save; }

void ggml_v2_print_object(const struct ggml_v2_object* obj) {
    printf(" - ggml_v2_object: offset = %zu, size = %zu, next = %p\n", obj->offs, obj->size,
           (const void*)obj->next);
}

void ggml_v2_print_objects(const struct ggml_v2_context* ctx) {
    printf("%s: objects in context %p:\n", __func__, (const void*)ctx);
    for (const struct ggml_v2_object* obj = ctx->objects_begin; obj != NULL; obj = obj->next) {
        ggml_v2_print_object(obj);
    }
    printf("%s: --- end ---\n", __func__);
}

// ---------------------------------------------------------------------------
// Tensors

namespace {

// Element count and data bytes of n_dims extents, false when an extent is
// negative or a product passes what size_t holds (extents come from model
// files).
bool tensor_size(enum ggml_v2_type type, int n_dims, const int64_t* ne, size_t* bytes) {
    int64_t n = 1;
    size_t  b = ggml_v2_type_size(type);
    for (int i = 0; i < n_dims; ++i) {
        if (ne[i] < 0 || __builtin_mul_overflow(n, ne[i], &n)) return false;
        // The first extent counts whole blocks, the others multiply as they are: 3 by 4 floats
        // give 4 * 3 = 12, then 12 * 4 = 48 bytes.
        const size_t factor = i == 0 ? (size_t)(ne[0] / ggml_v2_blck_size(type)) : (size_t)ne[i];
        if (__builtin_mul_overflow(b, factor, &b)) return false;
    }
    // room for the padding, and ggml_v2_nbytes' product stays exact
    size_t whole;
    // whole is the product before any division by the block size, so for block types it can exceed
    // b and needs a check of its own.
    if (b > SIZE_MAX - GGML_V2_MEM_ALIGN ||
        __builtin_mul_overflow((size_t)n, ggml_v2_type_size(type), &whole)) {
        return false;
    }
    *bytes = b;
    return true;
}

} // namespace

// Returns NULL when the arena or the scratch buffer is full, but asserts on a bad type, dimension
// count or extents. Both space checks come before the first write, so a call that returns NULL
// leaves the context as it was.
struct ggml_v2_tensor* ggml_v2_new_tensor_impl(struct ggml_v2_context* ctx, enum ggml_v2_type type,
                                               int n_dims, const int64_t* ne, void* data) {
    GGML_V2_ASSERT((unsigned)type < GGML_V2_TYPE_COUNT);
    GGML_V2_ASSERT(n_dims >= 1 && n_dims <= GGML_V2_MAX_DIMS);
    size_t bytes = 0;
    const bool extents_fit = tensor_size(type, n_dims, ne, &bytes);
    GGML_V2_ASSERT(extents_fit);

    const size_t cur_end   = ggml_v2_used_mem(ctx);
    const size_t data_size = data == NULL && !ctx->no_alloc ? pad16(bytes) : 0;

    size_t size_needed = GGML_V2_TENSOR_SIZE + data_size;
    if (data == NULL && ctx->scratch.data != NULL) {
        if (ctx->scratch.offs + data_size > ctx->scratch.size) {
            printf("%s: not enough space in the scratch memory\n", __func__);
            return NULL;
        }
        size_needed = GGML_V2_TENSOR_SIZE;
    }
    if (cur_end + GGML_V2_OBJECT_SIZE + size_needed > ctx->mem_size) {
        printf("%s: not enough space in the context's memory pool (needed %zu, available %zu)\n",
               __func__, cur_end + GGML_V2_OBJECT_SIZE + size_needed, ctx->mem_size);
        return NULL;
    }
    if (data == NULL && ctx->scratch.data != NULL) {
        data = (char*)ctx->scratch.data + ctx->scratch.offs;
        ctx->scratch.offs += data_size;
    }

    char* const mem_buffer = (char*)ctx->mem_buffer;
    struct ggml_v2_object* const obj_new = (struct ggml_v2_object*)(mem_buffer + cur_end);
    *obj_new      = {};
    // Offsets count from the arena start, and size leaves out the header. With a 32-byte header
    // and a 224-byte record, a first tensor of 3 by 4 floats has offs 32 and size 224 + 48 = 272,
    // so the next header lands at 304.
    obj_new->offs = cur_end + GGML_V2_OBJECT_SIZE;
    obj_new->size = size_needed;
    obj_new->next = NULL;
    if (ctx->objects_end != NULL) {
        ctx->objects_end->next = obj_new;
    } else {
        ctx->objects_begin = obj_new;
    }
    ctx->objects_end = obj_new;

    struct ggml_v2_tensor* const result = (struct ggml_v2_tensor*)(mem_buffer + obj_new->offs);
    GGML_V2_ASSERT(((uintptr_t) (result))%GGML_V2_MEM_ALIGN == 0);

    // Still null here means no caller pointer and no scratch, so the data follows the record, in
    // the space size_needed reserved for it. Under no_alloc it stays null.
    if (data == NULL && !ctx->no_alloc) {
        data = result + 1;
    }

    memset(result, 0, sizeof(*result));
    result->type   = type;
    result->n_dims = n_dims;
    result->data   = data;
    for (int i = 0; i < GGML_V2_MAX_DIMS; ++i) {
        result->ne[i] = i < n_dims ? ne[i] : 1;
    }
    // Strides in bytes for packed data, nb[0] being one block: 3 by 4 floats give 4, 12, 48 and
    // then 48 again.
    result->nb[0] = ggml_v2_type_size(type);
    result->nb[1] = result->nb[0] * (result->ne[0] / ggml_v2_blck_size(type));
    for (int i = 2; i < GGML_V2_MAX_DIMS; ++i) {
        result->nb[i] = result->nb[i - 1] * result->ne[i - 1];
    }

    ctx->n_objects++;
    return result;
}

struct ggml_v2_tensor* ggml_v2_new_tensor(struct ggml_v2_context* ctx, enum ggml_v2_type type,
                                          int n_dims, const int64_t* ne) {
    return ggml_v2_new_tensor_impl(ctx, type, n_dims, ne, NULL);
}

struct ggml_v2_tensor* ggml_v2_new_tensor_1d(struct ggml_v2_context* ctx, enum ggml_v2_type type,
                                             int64_t ne0) {
    return ggml_v2_new_tensor(ctx, type, 1, &ne0);
}

struct ggml_v2_tensor* ggml_v2_new_tensor_2d(struct ggml_v2_context* ctx, enum ggml_v2_type type,
                                             int64_t ne0, int64_t ne1) {
    const int64_t ne[2] = {ne0, ne1};
    return ggml_v2_new_tensor(ctx, type, 2, ne);
}

struct ggml_v2_tensor* ggml_v2_new_tensor_3d(struct ggml_v2_context* ctx, enum ggml_v2_type type,
                                             int64_t ne0, int64_t ne1, int64_t ne2) {
    const int64_t ne[3] = {ne0, ne1, ne2};
    return ggml_v2_new_tensor(ctx, type, 3, ne);
}

struct ggml_v2_tensor* ggml_v2_new_tensor_4d(struct ggml_v2_context* ctx, enum ggml_v2_type type,
                                             int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    const int64_t ne[4] = {ne0, ne1, ne2, ne3};
    return ggml_v2_new_tensor(ctx, type, 4, ne);
}

// Forces the data into the arena by hiding the scratch buffer and no_alloc for one creation. Both
// are put back even when the creation returns NULL.
struct ggml_v2_tensor* ggml_v2_new_arena_tensor_1d(struct ggml_v2_context* ctx,
                                                   enum ggml_v2_type type, int64_t ne0) {
    const struct ggml_v2_scratch scratch = ctx->scratch;
    const bool no_alloc = ctx->no_alloc;
    ctx->scratch.data = NULL;
    ctx->no_alloc     = false;
    struct ggml_v2_tensor* result = ggml_v2_new_tensor_1d(ctx, type, ne0);
    ctx->scratch  = scratch;
    ctx->no_alloc = no_alloc;
    return result;
}

struct ggml_v2_tensor* ggml_v2_dup_tensor(struct ggml_v2_context* ctx,
                                          const struct ggml_v2_tensor* src) {
    return ggml_v2_new_tensor_impl(ctx, src->type, src->n_dims, src->ne, NULL);
}

struct ggml_v2_tensor* ggml_v2_view_tensor(struct ggml_v2_context* ctx,
                                           const struct ggml_v2_tensor* src) {
    struct ggml_v2_tensor* result =
        ggml_v2_new_tensor_impl(ctx, src->type, src->n_dims, src->ne, src->data);
    if (result == NULL) {
        return NULL;
    }
    // The source may be permuted or have gaps between its rows, so its strides replace the packed
    // ones just computed from the extents.
    for (int i = 0; i < GGML_V2_MAX_DIMS; ++i) {
        result->nb[i] = src->nb[i];
    }
    return result;
}
