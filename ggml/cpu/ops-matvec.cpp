// The matrix-vector side of MUL_MAT: fewer than four activation rows per
// slice (a decoding step). Its weight rows stream from memory once, several
// at a time through the weight type's several-row dot product (the table of
// those is here too), with the results written straight into dst.
#include "cpu/kernels.h"
#include "cpu/vec.h"
#include "quant/k-quants.h"
#include "quant/quants.h"

#if defined(HOSTLM_AVX2)
#define GGML_ROWS_AVX2_OR_NULL(fn) fn
#else
#define GGML_ROWS_AVX2_OR_NULL(fn) NULL
#endif

ggml_vec_dot_rows_t ggml_get_vec_dot_rows(enum ggml_type type) {
    switch (type) {
#define VEC_DOT_ROWS_VARIANT(t, one, rows, apart) \
    case t:                                       \
        return GGML_ROWS_AVX2_OR_NULL(rows);
#include "cpu/vec-dot-rows.inc"
#undef VEC_DOT_ROWS_VARIANT
        default:
            return NULL;
    }
}

bool ggml_vec_dot_rows_apart(enum ggml_type type) {
    switch (type) {
#define VEC_DOT_ROWS_VARIANT(t, one, rows, apart) \
    case t:                                       \
        return apart;
#include "cpu/vec-dot-rows.inc"
#undef VEC_DOT_ROWS_VARIANT
        default:
            return false;
    }
}

// The work is a list of items, one per weight slice and chunk of weight rows;
// an item multiplies its rows with every activation row of its slice. When
// the activations were converted into the work buffer and the plan left room
// behind them, tasks claim items through counters there: each task owns an
// even range of consecutive items and claims them front to back, so that its
// weights stream from memory as one run, and a task out of items goes on
// claiming from the others' ranges. A task held up by other load on the
// machine, or with a smaller share of the memory bandwidth, then takes fewer
// items instead of holding up the node. Otherwise the items are split in
// blocks.

namespace {

// Weight bytes per item when tasks claim items: about ITEMS_PER_TASK items per
// task, within bounds. Long runs keep the prefetchers streaming; enough items
// let a task that fell behind leave most of its share to the others.
const size_t MATVEC_ITEM_MIN = 32 * 1024;
const size_t MATVEC_ITEM_MAX = 256 * 1024;
const int64_t MATVEC_ITEMS_PER_TASK = 8;

// Rows a several-row product takes at once. Where the weight type reads
// them apart, a chunk of rows is read as this many runs, a quarter of the
// chunk apart, side by side: the memory system serves a few distant streams
// a few percent faster than neighbouring rows read four at a time.
const int MATVEC_STREAMS = 4;

// Rows of interleaved slices read together: 16 key-cache rows of 2048
// halves are 64 KiB, which stays in the level-2 cache while every head's
// piece of them is multiplied.
const int64_t MATVEC_ACROSS_ROWS = 16;

} // namespace

void ggml_compute_mul_mat_vec(ggml_params_t params, ggml_src_t src0, ggml_src_t src1, struct ggml_tensor* dst,
                              const char* wsrc, size_t row_size, bool packed_rows, bool converted) {
    GGML_TENSOR_BINARY_OP_LOCALS
    const ggml_vec_dot_t vec_dot = ggml_internal_get_type_traits(src0->type).vec_dot;
    const ggml_vec_dot_rows_t vec_dot_rows = ggml_get_vec_dot_rows(src0->type);
    const bool apart = vec_dot_rows != NULL && ggml_vec_dot_rows_apart(src0->type);
    const int ith = params->ith, nth = params->nth;
    if (ne01 == 0 || ne11 * ne12 * ne13 == 0) return;

    // broadcast: consecutive groups of r2 (r3) src1 slices share a weight slice
    const int64_t r2 = ne12 / ne02;
    const int64_t r3 = ne13 / ne03;

    // the counters of the ranges, or the one counter of all items where
    // there is no room for one per task
    int n_counters = 0;
    int64_t* counter = converted ? ggml_task_claim_counters_of_tasks(params, row_size * ne11 * ne12 * ne13, &n_counters)
                                 : NULL;
    const bool ranges = counter != NULL && n_counters > 1;
    int64_t* counters = ranges ? counter : NULL;
    const int64_t n_slices = ne12 * ne13;
    // Weight slices whose rows interleave (a slice's rows further apart than
    // the slices: the heads of the attention's key cache, one cache row
    // holding every head) are read row by row across all slices, so that
    // memory is read in order rather than in short pieces far apart.
    const bool across = n_slices > 1 && nb02 < nb01 && (ne03 == 1 || nb03 < nb01);
    const size_t weight_row = (size_t)ne00 / ggml_blck_size(src0->type) * ggml_type_size(src0->type);
    const size_t item_row = across ? weight_row * ne02 * ne03 : weight_row;
    int64_t chunk = ne01;
    if (counter != NULL && nth > 1) {
        const size_t total = item_row * (size_t)ne01 * (size_t)(across ? 1 : n_slices);
        size_t bytes = total / (size_t)(MATVEC_ITEMS_PER_TASK * nth);
        bytes = bytes < MATVEC_ITEM_MIN ? MATVEC_ITEM_MIN : bytes > MATVEC_ITEM_MAX ? MATVEC_ITEM_MAX : bytes;
        const int64_t rows = (int64_t)(bytes / (item_row > 0 ? item_row : 1)) / 4 * 4;
        if (rows < chunk) chunk = rows < 4 ? 4 : rows;
    }
    // at least one item per task, where there are rows enough
    const int64_t per_item_slices = across ? n_slices : 1;
    const int64_t min_chunks = (nth * per_item_slices + n_slices - 1) / n_slices;
    const int64_t even = (ne01 + min_chunks - 1) / min_chunks;
    if (even < chunk) chunk = even;
    const int64_t n_chunks = (ne01 + chunk - 1) / chunk;
    const int64_t n_items = across ? n_chunks : n_chunks * n_slices;
    const bool claim = counter != NULL && nth > 1 && n_items > nth;

    // rows [ir0, ir0 + nr) of the slice (i12, i13) against its activation rows
    auto run_rows = [&](int64_t i12, int64_t i13, int64_t ir0, int nr) {
        const char* x = (const char*)src0->data + i12 / r2 * nb02 + i13 / r3 * nb03 + ir0 * nb01;
        for (int64_t i11 = 0; i11 < ne11; ++i11) {
            const int64_t ir1 = i11 + ne11 * (i12 + ne12 * i13);
            const char* y = packed_rows ? wsrc + ir1 * row_size : wsrc + i11 * nb11 + i12 * nb12 + i13 * nb13;
            float* d = (float*)((char*)dst->data + i11 * nb1 + i12 * nb2 + i13 * nb3) + ir0;
            if (apart && nr >= 2 * MATVEC_STREAMS) {
                // row j of every run together; the rows past the last whole
                // group of runs after them
                const int run = nr / MATVEC_STREAMS;
                float s[MATVEC_STREAMS];
                for (int j = 0; j < run; ++j) {
                    vec_dot_rows((int)ne00, s, x + j * nb01, run * nb01, y, MATVEC_STREAMS);
                    for (int k = 0; k < MATVEC_STREAMS; ++k) d[j + k * run] = s[k];
                }
                const int done = run * MATVEC_STREAMS;
                if (done < nr) vec_dot_rows((int)ne00, d + done, x + done * nb01, nb01, y, nr - done);
            } else if (vec_dot_rows != NULL && nr > 1) {
                vec_dot_rows((int)ne00, d, x, nb01, y, nr);
            } else {
                for (int r = 0; r < nr; ++r) vec_dot((int)ne00, d + r, x + r * nb01, y);
            }
        }
    };
    auto run_item = [&](int64_t item) {
        const int64_t c = across ? item : item % n_chunks;
        const int64_t ir0 = c * chunk;
        const int nr = (int)((ir0 + chunk < ne01 ? ir0 + chunk : ne01) - ir0);
        if (across) {
            // a few rows at a time, every slice's piece of them through the
            // several-row product while those rows are in cache
            for (int64_t ir = ir0; ir < ir0 + nr; ir += MATVEC_ACROSS_ROWS) {
                const int n = (int)(ir0 + nr - ir < MATVEC_ACROSS_ROWS ? ir0 + nr - ir : MATVEC_ACROSS_ROWS);
                for (int64_t i13 = 0; i13 < ne13; ++i13)
                for (int64_t i12 = 0; i12 < ne12; ++i12) run_rows(i12, i13, ir, n);
            }
        } else {
            const int64_t slice = item / n_chunks;
            run_rows(slice % ne12, slice / ne12, ir0, nr);
        }
    };

    if (claim && ranges) {
        for (int k = 0; k < nth; ++k) {
            const int owner = (ith + k) % nth;
            int64_t first, end;
            ggml_task_rows(n_items, owner, nth, &first, &end);
            for (;;) {
                const int64_t item = first + __atomic_fetch_add(&counters[owner], 1, __ATOMIC_RELAXED);
                if (item >= end) break;
                run_item(item);
            }
        }
        return;
    }
    if (claim) {
        // every item through the counter: a task that starts late (its thread
        // was waiting for a core) finds the work done instead of holding a
        // share of it
        for (;;) {
            const int64_t item = __atomic_fetch_add(counter, 1, __ATOMIC_RELAXED);
            if (item >= n_items) break;
            run_item(item);
        }
        return;
    }
    int64_t first, end;
    ggml_task_rows(n_items, ith, nth, &first, &end);
    for (int64_t item = first; item < end; ++item) run_item(item);
}
