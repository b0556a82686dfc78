// The graph allocator: a best-fit free list over one buffer, per-tensor
// consumer and view counts, in-place takeover of a parent's memory, and the
// measuring allocator that only records the highest address reached.
#include "backend-impl.h"
#include "ggml-impl.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// A measuring allocator's fake range: it starts on a page and reaches the top
// of the address space, so any graph fits.
static const uintptr_t kMeasureBase = 0x1000;
// Base plus size is exactly SIZE_MAX, so the end of the range does not wrap round to 0. The base
// is not 0 because a NULL data pointer means "not placed yet" throughout the allocator.
static const size_t    kMeasureSize = SIZE_MAX - 0x1000;

static bool ggml_is_view(const struct ggml_tensor* t) { return t->view_src != NULL; }

// The outer modulo leaves multiples alone: with alignment 32, 70 becomes 70 + 26 = 96, while 64
// stays 64. The alignment must not be 0 but need not be a power of two.
static size_t pad_to(size_t x, size_t alignment) {
    return x + (alignment - x % alignment) % alignment;
}

static uintptr_t addr_of(const void* p) { return (uintptr_t)p; }

// ---------------------------------------------------------------------------
// Counters

static struct ggml_allocr_hash_entry* hash_get(struct ggml_allocr* alloc,
                                               struct ggml_tensor* t) {
    // Open addressing with linear probing, keyed by the tensor's address. A lookup of an unknown
    // tensor claims the first empty slot, whose counts are zero because the table is cleared
    // before counting. Entries are neither moved nor removed during a run, so callers may hold one
    // entry while they look up another.
    const size_t h = (size_t)(addr_of(t) % GGML_GRAPH_HASHTABLE_SIZE);
    size_t i = h;
    do {
        struct ggml_allocr_hash_entry* entry = &alloc->hash_table[i];
        if (entry->tensor == t) {
            return entry;
        }
        if (entry->tensor == NULL) {
            entry->tensor = t;
            return entry;
        }
        i = (i + 1) % GGML_GRAPH_HASHTABLE_SIZE;
    } while (i != h);
    // every slot holds another tensor
    GGML_ASSERT(false);
}

// An op belongs here only if its result may be written over a source while that source is being
// read. try_inplace takes the first source that qualifies, not just src[0], so this has to hold
// for whichever source shares the result's layout.
static bool ggml_op_can_inplace(enum ggml_op op) {
    switch (op) {
        case GGML_OP_ADD:
        case GGML_OP_ADD1:
        case GGML_OP_SUB:
        case GGML_OP_MUL:
        case GGML_OP_DIV:
        case GGML_OP_SQR:
        case GGML_OP_SQRT:
        case GGML_OP_LOG:
        case GGML_OP_RMS_NORM:
        case GGML_OP_SCALE:
        case GGML_OP_DIAG_MASK_INF:
        case GGML_OP_DIAG_MASK_ZERO:
        case GGML_OP_SOFT_MAX:
        case GGML_OP_ROPE:
        case GGML_OP_UNARY:
            return true;
        // An op left out merely costs a block of its own; one wrongly let in would overwrite its
        // input.
        default:
            return false;
    }
}

// Strides are compared as well as extents: node will use the parent's bytes through its own
// strides, so equal shapes alone would not make the elements coincide.
static bool ggml_are_same_layout(const struct ggml_tensor* a, const struct ggml_tensor* b) {
    if (a->type != b->type) {
        return false;
    }
    for (int i = 0; i < GGML_MAX_DIMS; i++) {
        if (a->ne[i] != b->ne[i] || a->nb[i] != b->nb[i]) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Free list

static size_t alloc_size_of(struct ggml_allocr* alloc, struct ggml_tensor* tensor) {
    // Allocation and release both take their size from here, so a block goes back as large as it
    // was cut. Padding each size also keeps every later block start aligned, as the first one is.
    return pad_to(ggml_backend_buffer_get_alloc_size(alloc->buffer, tensor), alloc->alignment);
}

static void remove_block(struct ggml_allocr* alloc, int index) {
    // The count drops first, so it then gives the number of entries to move: removing index 1 of 4
    // leaves 3 and shifts 3 - 1 = 2 entries down.
    alloc->n_free_blocks--;
    memmove(&alloc->free_blocks[index], &alloc->free_blocks[index + 1],
            (size_t)(alloc->n_free_blocks - index) * sizeof(struct ggml_allocr_block));
}

void ggml_allocr_alloc(struct ggml_allocr* alloc, struct ggml_tensor* tensor) {
    // A view has no memory of its own, and a tensor that already has data would lose track of its
    // first block if it were given another.
    GGML_ASSERT(!ggml_is_view(tensor));
    GGML_ASSERT(tensor->data == NULL);

    const size_t size = alloc_size_of(alloc, tensor);

    // Best fit among all blocks but the last; of equally small blocks the one
    // at the highest address wins. The last block, normally the untouched
    // tail of the buffer, is the last resort.
    size_t max_avail      = 0;
    int    best_fit_block = -1;
    size_t best_fit_size  = SIZE_MAX;
    // The bound is signed, so an empty list skips the loop and goes on to the failure report.
    for (int i = 0; i < alloc->n_free_blocks - 1; i++) {
        const struct ggml_allocr_block* block = &alloc->free_blocks[i];
        if (block->size > max_avail) max_avail = block->size;
        // The `<=` makes a later equal block win: for a request of 64 and blocks of 128, 64 and 64
        // before the tail, index 2 is chosen. Blocks are in address order, so later means higher.
        if (block->size >= size && block->size <= best_fit_size) {
            best_fit_block = i;
            best_fit_size  = block->size;
        }
    }
    if (best_fit_block == -1 && alloc->n_free_blocks > 0) {
        const int last = alloc->n_free_blocks - 1;
        const struct ggml_allocr_block* block = &alloc->free_blocks[last];
        if (block->size > max_avail) max_avail = block->size;
        if (block->size >= size) best_fit_block = last;
    }
    if (best_fit_block == -1) {
        fprintf(stderr,
                "%s: not enough space in the buffer (needed %zu, largest block available %zu)\n",
                __func__, size, max_avail);
        GGML_ASSERT(!"not enough space in the buffer");
    }

    struct ggml_allocr_block* block = &alloc->free_blocks[best_fit_block];
    void* addr  = block->addr;
    // Cutting from the front leaves the remainder between the same neighbours, so the address
    // order of the list holds without moving entries.
    block->addr = (void*)(addr_of(block->addr) + size);
    block->size -= size;
    // Used-up blocks are dropped, as the list has a fixed number of entries.
    if (block->size == 0) {
        remove_block(alloc, best_fit_block);
    }

    tensor->data   = addr;
    // This is the mark of ownership that release_tensor and try_inplace compare against.
    tensor->buffer = alloc->buffer;
    ggml_backend_buffer_init_tensor(alloc->buffer, tensor);

    // Measured from the unaligned base, so the initial padding is included. It is a high-water
    // mark: neither releasing tensors nor ggml_allocr_reset lowers it.
    const size_t end = addr_of(addr) - addr_of(alloc->base) + size;
    if (end > alloc->max_size) alloc->max_size = end;
}

// Puts a tensor's block back in the free list, merging where it can. The tensor's data pointer
// stays set, so ggml_allocr_place_node still takes it as placed and does not allocate it again.
void ggml_allocr_release_tensor(struct ggml_allocr* alloc, struct ggml_tensor* tensor) {
    // weights and other tensors placed elsewhere are not ours to take back
    if (tensor->buffer != alloc->buffer) {
        return;
    }

    const uintptr_t start = addr_of(tensor->data);
    const size_t    size  = alloc_size_of(alloc, tensor);
    ggml_backend_buffer_free_tensor(alloc->buffer, tensor);

    // merge with a neighbour, and through it with the block on its other side
    for (int i = 0; i < alloc->n_free_blocks; i++) {
        struct ggml_allocr_block* block = &alloc->free_blocks[i];
        // With free ranges [0, 64) and [128, 256), releasing [64, 128) extends the first to 128,
        // where it meets the second, and one block [0, 256) remains.
        if (addr_of(block->addr) + block->size == start) {
            block->size += size;
            if (i < alloc->n_free_blocks - 1) {
                struct ggml_allocr_block* next = &alloc->free_blocks[i + 1];
                if (addr_of(block->addr) + block->size == addr_of(next->addr)) {
                    block->size += next->size;
                    remove_block(alloc, i + 1);
                }
            }
            return;
        }
        if (start + size == addr_of(block->addr)) {
            block->addr = tensor->data;
            block->size += size;
            // Growing downward can close the gap to the previous block. The list is in address
            // order, so no other entry can touch the new start.
            if (i > 0) {
                struct ggml_allocr_block* prev = &alloc->free_blocks[i - 1];
                if (addr_of(prev->addr) + prev->size == addr_of(block->addr)) {
                    prev->size += block->size;
                    remove_block(alloc, i);
                }
            }
            return;
        }
    }

    // a block of its own, in address order
    GGML_ASSERT(alloc->n_free_blocks < GGML_ALLOCR_MAX_FREE_BLOCKS && "out of free blocks");
    // Address order must be kept here: the merging above looks only at index neighbours, and
    // ggml_allocr_alloc takes the last entry as the tail.
    int insert_pos = 0;
    while (insert_pos < alloc->n_free_blocks &&
           addr_of(alloc->free_blocks[insert_pos].addr) < start) {
        insert_pos++;
    }
    memmove(&alloc->free_blocks[insert_pos + 1], &alloc->free_blocks[insert_pos],
            (size_t)(alloc->n_free_blocks - insert_pos) * sizeof(struct ggml_allocr_block));
    alloc->free_blocks[insert_pos].addr = tensor->data;
    alloc->free_blocks[insert_pos].size = size;
    alloc->n_free_blocks++;
}

// ---------------------------------------------------------------------------
// Allocators

void ggml_allocr_reset(struct ggml_allocr* alloc) {
    // Makes the whole buffer one free block, starting at the first aligned address: base 0x1008
    // with alignment 32 gives an offset of 24 and a start of 0x1020. Tensors placed earlier are
    // not touched, so their data pointers must be cleared before they can be placed again.
    const uintptr_t base   = addr_of(alloc->base);
    const size_t    offset = pad_to(base, alloc->alignment) - base;
    const size_t    size   = ggml_backend_buffer_get_size(alloc->buffer);
    alloc->n_free_blocks = 1;
    alloc->free_blocks[0].addr = (void*)(base + offset);
    // a buffer smaller than its alignment padding has no room at all
    alloc->free_blocks[0].size = size > offset ? size - offset : 0;
}

// `buffer_owned` settles whether ggml_allocr_free also frees the buffer. On failure the buffer is
// left to the caller in either case.
static struct ggml_allocr* allocr_new_impl(const char* func, ggml_backend_buffer_t buffer,
                                           bool buffer_owned, size_t alignment) {
    struct ggml_allocr* alloc =
        (struct ggml_allocr*)ggml_backend_host_malloc(func, sizeof(struct ggml_allocr));
    if (alloc == NULL) {
        return NULL;
    }
    alloc->buffer        = buffer;
    alloc->buffer_owned  = buffer_owned;
    alloc->base          = ggml_backend_buffer_get_base(buffer);
    alloc->alignment     = alignment;
    alloc->n_free_blocks = 0;
    alloc->max_size      = 0;
    alloc->measure       = false;
    alloc->parse_seq_len = 0;
    memset(alloc->hash_table, 0, sizeof(alloc->hash_table));
    // Comes after the fields above, since it reads the base, the alignment and the buffer.
    ggml_allocr_reset(alloc);
    return alloc;
}

struct ggml_allocr* ggml_allocr_new(void* data, size_t size, size_t alignment) {
    ggml_backend_buffer_t buffer = ggml_backend_cpu_buffer_from_ptr(NULL, data, size);
    if (buffer == NULL) {
        return NULL;
    }
    struct ggml_allocr* alloc = allocr_new_impl(__func__, buffer, true, alignment);
    if (alloc == NULL) {
        // No allocator exists to own the buffer wrapper, so it has to be freed here.
        ggml_backend_buffer_free(buffer);
    }
    return alloc;
}

struct ggml_allocr* ggml_allocr_new_measure(size_t alignment) {
    // Placement runs the same code as for a real buffer, so the recorded maximum follows the same
    // block choices. The addresses handed out are only numbers and must not be read or written.
    struct ggml_allocr* alloc = ggml_allocr_new((void*)kMeasureBase, kMeasureSize, alignment);
    if (alloc != NULL) {
        alloc->measure = true;
    }
    return alloc;
}

struct ggml_allocr* ggml_allocr_new_from_buffer(struct ggml_backend_buffer* buffer) {
    // The buffer is borrowed: it must outlive the allocator and is freed by its owner.
    return allocr_new_impl(__func__, buffer, false, ggml_backend_buffer_get_alignment(buffer));
}

void ggml_allocr_free(struct ggml_allocr* alloc) {
    if (alloc == NULL) {
        return;
    }
    if (alloc->buffer_owned) {
        // Must come before the allocator is freed, as the handle is stored in it.
        ggml_backend_buffer_free(alloc->buffer);
    }
    free(alloc);
}

bool ggml_allocr_is_measure(struct ggml_allocr* alloc) { return alloc->measure; }

size_t ggml_allocr_max_size(struct ggml_allocr* alloc) { return alloc->max_size; }

// Copies the list, so the caller need not keep it. Entries are node indexes, or -1 for a barrier;
// a length of 0 returns to plain node order, and `list` is not read then.
void ggml_allocr_set_parse_seq(struct ggml_allocr* alloc, const int* list, int n) {
    GGML_ASSERT(n >= 0 && n <= GGML_ALLOCR_MAX_PARSE_SEQ);
    if (n > 0) {
        memcpy(alloc->parse_seq, list, (size_t)n * sizeof(int));
    }
    alloc->parse_seq_len = n;
}

// ---------------------------------------------------------------------------
// Graphs

// A view takes its place from its source; the source must already have one.
static void init_view(struct ggml_allocr* alloc, struct ggml_tensor* view) {
    // An unplaced source would turn the sum below into a bare offset that passes for an address.
    GGML_ASSERT(view->view_src != NULL && view->view_src->data != NULL);
    view->backend = view->view_src->backend;
    view->buffer  = view->view_src->buffer;
    view->data    = (char*)view->view_src->data + view->view_offs;
    ggml_backend_buffer_init_tensor(alloc->buffer, view);
}

// A parent whose only consumer is node, with node's layout, lends node its
// memory: node becomes a view of it.
static bool try_inplace(struct ggml_allocr* alloc, struct ggml_tensor* node) {
    for (int i = 0; i < GGML_MAX_SRC; i++) {
        struct ggml_tensor* parent = node->src[i];
        if (parent == NULL) {
            break;
        }
        // Weights and other tensors from elsewhere must keep their contents, so they are not
        // candidates.
        if (parent->buffer != alloc->buffer) {
            continue;
        }
        const struct ggml_allocr_hash_entry* p_hn = hash_get(alloc, parent);
        // One remaining child means node itself, because its own uses are dropped only after it is
        // placed. A node that reads the same parent in two slots, as in x * x, counts as two
        // children and gets its own block.
        if (parent->data == NULL || p_hn->n_children != 1 || p_hn->n_views != 0 ||
            !ggml_are_same_layout(node, parent)) {
            continue;
        }
        struct ggml_tensor* owner = parent;
        if (ggml_is_view(parent)) {
            // only a view at offset 0 that alone holds on to its source
            struct ggml_tensor* view_src = parent->view_src;
            const struct ggml_allocr_hash_entry* v_hn = hash_get(alloc, view_src);
            // Any other view or direct consumer of the source would still read the bytes node is
            // about to overwrite. Equal data pointers mean that the view begins where its source
            // does.
            if (v_hn->n_views != 1 || v_hn->n_children != 0 || view_src->data != parent->data) {
                continue;
            }
            owner = view_src;
        }
        node->view_src = owner;
        // Keeps the memory alive past the parent. If the parent is a view, the owner's count goes
        // from 1 to 2, falls to 1 when release_parents drops the parent, and reaches 0 only when
        // node's last consumer is done.
        hash_get(alloc, owner)->n_views += 1;
        init_view(alloc, node);
        return true;
    }
    return false;
}

static void ggml_allocr_place_node(struct ggml_allocr* alloc, struct ggml_tensor* node) {
    // Makes repeated calls harmless: a tensor may be met as an input, as a source of several nodes
    // and as a node, but gets memory once.
    if (node->data != NULL) {
        return;
    }
    if (ggml_is_view(node)) {
        init_view(alloc, node);
        return;
    }
    // Tried before a new block is cut, so a chain of such ops can run in a single block.
    if (ggml_op_can_inplace(node->op) && try_inplace(alloc, node)) {
        return;
    }
    ggml_allocr_alloc(alloc, node);
}

// A view of a tensor placed elsewhere has data but no buffer yet.
static void adopt_outside_view(struct ggml_allocr* alloc, struct ggml_tensor* t) {
    if (ggml_is_view(t) && t->data != NULL && t->buffer == NULL) {
        init_view(alloc, t);
    }
}

// Must see every graph before anything is placed: a count that is too low would release a tensor
// that a later node still reads. Uses are counted per source slot, just as release_parents takes
// them off.
static void count_uses(struct ggml_allocr* alloc, struct ggml_cgraph* graph) {
    for (int i = 0; i < graph->n_nodes; i++) {
        struct ggml_tensor* node = graph->nodes[i];
        if (ggml_is_view(node)) {
            hash_get(alloc, node->view_src)->n_views += 1;
            adopt_outside_view(alloc, node);
        }
        for (int j = 0; j < GGML_MAX_SRC && node->src[j] != NULL; j++) {
            struct ggml_tensor* parent = node->src[j];
            hash_get(alloc, parent)->n_children += 1;
            adopt_outside_view(alloc, parent);
        }
    }
}

// node is done with its sources: the last consumer of a tensor releases it,
// unless node itself lives in that memory.
static void release_parents(struct ggml_allocr* alloc, struct ggml_tensor* node) {
    for (int j = 0; j < GGML_MAX_SRC && node->src[j] != NULL; j++) {
        struct ggml_tensor* parent = node->src[j];
        struct ggml_allocr_hash_entry* p_hn = hash_get(alloc, parent);
        p_hn->n_children -= 1;
        // A remaining view is as good as a consumer: it still refers to these bytes.
        if (p_hn->n_children != 0 || p_hn->n_views != 0) {
            continue;
        }
        if (ggml_is_view(parent)) {
            struct ggml_tensor* view_src = parent->view_src;
            struct ggml_allocr_hash_entry* v_hn = hash_get(alloc, view_src);
            // The view has no consumers or views left, so it gives up its hold on the source. The
            // source goes back only if nothing else uses it directly or through another view.
            v_hn->n_views -= 1;
            if (v_hn->n_views == 0 && v_hn->n_children == 0 && view_src->data != node->data) {
                ggml_allocr_release_tensor(alloc, view_src);
            }
        } else if (parent->data != node->data) {
            ggml_allocr_release_tensor(alloc, parent);
        }
    }
}

// Places several graphs one after another in the same buffer. `inputs`, `outputs` and their
// entries for a graph may be NULL; each list that is given ends with a NULL pointer.
size_t ggml_allocr_alloc_graph_n(struct ggml_allocr* alloc, struct ggml_cgraph** graphs,
                                 int n_graphs, struct ggml_tensor*** inputs,
                                 struct ggml_tensor*** outputs) {
    // Only the counts start afresh. The free list carries on from the previous call unless
    // ggml_allocr_reset is called in between.
    memset(alloc->hash_table, 0, sizeof(alloc->hash_table));

    for (int g = 0; g < n_graphs; g++) {
        count_uses(alloc, graphs[g]);
    }

    const bool use_seq = alloc->parse_seq_len > 0;
    for (int g = 0; g < n_graphs; g++) {
        struct ggml_cgraph* graph = graphs[g];

        // Inputs are placed before any node, so they do not land in memory that this graph's own
        // nodes free along the way.
        if (inputs != NULL && inputs[g] != NULL) {
            for (int i = 0; inputs[g][i] != NULL; i++) {
                ggml_allocr_place_node(alloc, inputs[g][i]);
            }
        }

        // With a parse sequence, parents are released only at a barrier (-1),
        // for every node placed since the previous one.
        int last_barrier_pos = 0;
        const int n = use_seq ? alloc->parse_seq_len : graph->n_nodes;
        for (int ind = 0; ind < n; ind++) {
            const bool barrier = use_seq && alloc->parse_seq[ind] == -1;
            if (!barrier) {
                struct ggml_tensor* node = graph->nodes[use_seq ? alloc->parse_seq[ind] : ind];
                // Sources come first: a leaf has no turn of its own in the node list, and both
                // views and in-place results need the source's address.
                for (int j = 0; j < GGML_MAX_SRC && node->src[j] != NULL; j++) {
                    ggml_allocr_place_node(alloc, node->src[j]);
                }
                ggml_allocr_place_node(alloc, node);
            }
            if (!use_seq) {
                release_parents(alloc, graph->nodes[ind]);
            } else if (barrier) {
                // For the sequence 0, 1, -1, 2, -1, the first barrier releases the parents of
                // nodes 0 and 1, and the second those of node 2. Until a barrier is reached, nodes
                // placed since the last one cannot be given each other's freed parents. Parents of
                // nodes after the final barrier stay allocated.
                for (int i = last_barrier_pos; i < ind; i++) {
                    release_parents(alloc, graph->nodes[alloc->parse_seq[i]]);
                }
                last_barrier_pos = ind + 1;
            }
        }

        // outputs have no consumer here and would otherwise keep their memory
        if (outputs != NULL && outputs[g] != NULL) {
            for (int i = 0; outputs[g][i] != NULL; i++) {
                // Done after the whole graph, so the next graph in the array can reuse the space.
                ggml_allocr_release_tensor(alloc, outputs[g][i]);
            }
        }
    }
    return alloc->max_size;
}

size_t ggml_allocr_alloc_graph(struct ggml_allocr* alloc, struct ggml_cgraph* graph) {
    // Without an output list the graph's final results are not released, so their memory is still
    // theirs on return.
    return ggml_allocr_alloc_graph_n(alloc, &graph, 1, NULL, NULL);
}
