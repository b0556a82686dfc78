// Tensors on the devices: the device records and their ring, weight uploads
// (whole on the main device or split by rows), the placement of graph tensors
// in the scratch buffer, in a source's memory or in memory of their own, and
// the row block copies that stage operands. Without a usable device weights
// keep host copies and nothing else changes.
#include "cuda-impl.h"
#include "mul-mat-q.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// Gives tensors their device addresses by filling tensor->extra, with one slot per device. Weights
// and tensors with memory of their own get a heap record, which ggml_cuda_free_data releases with
// the memory. Tensors in the scratch buffer, in a source or in a copy's destination only borrow an
// address, so their record comes from this ring and is reused after CUDA_EXTRA_RING_SIZE further
// takes. A source has to be placed before the tensors that share its memory, because their address
// is computed from its record at once. The ring and the scratch offset are plain shared state
// without a lock.
ggml_cuda_extra_ring g_extra_ring; // allocated on first use, never released

// A zeroed record of its own, released by ggml_cuda_free_data.
ggml_tensor_extra_gpu* new_extra() {
    // Zeroing matters: ggml_cuda_free_data takes a null address or event to mean that the device
    // holds nothing.
    ggml_tensor_extra_gpu* extra = (ggml_tensor_extra_gpu*)calloc(1, sizeof(ggml_tensor_extra_gpu));
    GGML_ASSERT(extra != NULL);
    return extra;
}

bool is_view_op(enum ggml_op op) {
    return op == GGML_OP_RESHAPE || op == GGML_OP_VIEW || op == GGML_OP_PERMUTE ||
           op == GGML_OP_TRANSPOSE;
}

// The byte offset a VIEW node keeps at the start of its parameters.
size_t view_offset(const ggml_tensor* tensor) {
    // Other operations that share memory start at the source's first byte, so in_source can add
    // this result in every case.
    if (tensor->op != GGML_OP_VIEW) return 0;
    size_t offset = 0;
    memcpy(&offset, tensor->op_params, sizeof(offset));
    return offset;
}

// A tensor that shares its source's memory: the source's data on the main
// device, plus a view's offset.
void* in_source(const ggml_tensor* tensor) {
    // Needs src[0] to have its record already. A VIEW with offset 256 of a source at address p
    // gets p + 256.
    return (char*)ggml_cuda_main_data(tensor->src[0]) + view_offset(tensor);
}

// The scratch buffer on the main device, made at the current size when a
// placement first needs it.
char* scratch_buffer() {
    // Runs even when the buffer exists, so callers continue with the main device current. An
    // existing buffer is returned as it is; a changed g_scratch_size counts only once the pointer
    // is null again.
    CUDA_CHECK(ggml_cuda_set_device(g_main_device));
    if (g_scratch_buffer == nullptr) CUDA_CHECK(cuda_rt::malloc(&g_scratch_buffer, g_scratch_size));
    return (char*)g_scratch_buffer;
}

// Marks the tensor, places the sources it depends on, then asks ggml_cuda_placement_of where it
// belongs. The sources go first because that decision looks at their backend and in_source reads
// their record.
void assign_buffers_common(ggml_tensor* tensor, bool scratch, bool force_inplace, bool no_alloc) {
    if (ggml_cuda_zero_devices()) return;
    // Returning before the backend is changed leaves the tensor on the CPU when there is no
    // scratch buffer to use.
    if (scratch && g_scratch_size == 0) return;

    tensor->backend = GGML_BACKEND_GPU;
    // a chain of views moves to the device with the tensor, and so does a
    // copy's destination
    ggml_tensor* src0 = tensor->src[0];
    ggml_tensor* src1 = tensor->src[1];
    // Only sources still on the CPU are followed, so the recursion ends at the first one already
    // placed or not a view. For a permute of a reshape of a GPU weight, the reshape is placed
    // first, from the weight, and then the permute from the reshape.
    if (src0 != nullptr && src0->backend == GGML_BACKEND_CPU && is_view_op(src0->op)) {
        assign_buffers_common(src0, scratch, force_inplace, no_alloc);
    }
    if (tensor->op == GGML_OP_CPY && src1->backend == GGML_BACKEND_CPU) {
        assign_buffers_common(src1, scratch, force_inplace, no_alloc);
    }

    const ggml_cuda_placement where = ggml_cuda_placement_of(tensor, scratch, force_inplace, no_alloc);
    // The tensor is already marked as GPU but has no new address; ggml_cuda_assign_scratch_offset
    // supplies it.
    if (where == ggml_cuda_placement::later) return;

    const size_t size = ggml_nbytes(tensor);
    CUDA_CHECK(ggml_cuda_set_device(g_main_device));
    ggml_tensor_extra_gpu* extra = nullptr;
    switch (where) {
        case ggml_cuda_placement::source:
            extra                              = ggml_cuda_ring_extra();
            extra->data_device[g_main_device] = in_source(tensor);
            break;
        case ggml_cuda_placement::copy_destination:
            extra                              = ggml_cuda_ring_extra();
            // The result of a copy is its destination, so both tensors name the same device
            // memory.
            extra->data_device[g_main_device] = ggml_cuda_main_data(src1);
            break;
        case ggml_cuda_placement::scratch: {
            // tensors placed earlier are overwritten once the offset starts over
            GGML_ASSERT(size <= g_scratch_size);
            // With a scratch size of 1000, an offset of 900 and a tensor of 200 bytes, 1100 does
            // not fit: the tensor goes to byte 0 and the next offset is 200.
            if (g_scratch_offset + size > g_scratch_size) g_scratch_offset = 0;
            char* buffer                       = scratch_buffer();
            extra                              = ggml_cuda_ring_extra();
            extra->data_device[g_main_device] = buffer + g_scratch_offset;
            g_scratch_offset += size;
            GGML_ASSERT(g_scratch_offset <= g_scratch_size);
            break;
        }
        case ggml_cuda_placement::own: {
            void* data = nullptr;
            CUDA_CHECK(cuda_rt::malloc(&data, size));
            if (size > 0) CUDA_CHECK(cuda_rt::memset(data, 0, size));
            // This memory must last until ggml_cuda_free_data, so its address cannot sit in a ring
            // record that a later tensor would clear.
            extra                              = new_extra();
            extra->data_device[g_main_device] = data;
            break;
        }
        // Already returned above; listed so that the switch names each placement.
        case ggml_cuda_placement::later: break;
    }
    tensor->extra = extra;
}

} // namespace

// Hands out the records in turn and clears each one as it is taken, so nothing of its previous
// holder remains. A tensor still pointing at a reused record would see the new holder's address.
ggml_tensor_extra_gpu* ggml_cuda_ring_take(ggml_cuda_extra_ring* ring) {
    if (ring->records == nullptr) {
        ring->records = (ggml_tensor_extra_gpu*)calloc(CUDA_EXTRA_RING_SIZE, sizeof(ggml_tensor_extra_gpu));
        GGML_ASSERT(ring->records != NULL);
    }
    ggml_tensor_extra_gpu* extra = &ring->records[ring->next];
    ring->next                   = (ring->next + 1) % CUDA_EXTRA_RING_SIZE;
    memset(extra, 0, sizeof(*extra));
    return extra;
}

// Ends the life of each record handed out. With the pointer null and the index at 0, the next take
// allocates a fresh ring.
void ggml_cuda_ring_release(ggml_cuda_extra_ring* ring) {
    free(ring->records);
    ring->records = nullptr;
    ring->next    = 0;
}

ggml_tensor_extra_gpu* ggml_cuda_ring_extra() { return ggml_cuda_ring_take(&g_extra_ring); }

// ---------------------------------------------------------------------------
// Row split and padding

int64_t ggml_cuda_row_rounding(enum ggml_type type) {
    // the largest capability among the devices that hold rows
    int max_compute_capability = INT_MIN;
    // g_tensor_split holds the fraction at which each device starts, and the last device ends at
    // 1. With starts 0, 0.5 and 0.5, the second device has an empty range and its capability is
    // ignored.
    for (int id = 0; id < g_device_count; ++id) {
        const float end = id + 1 < g_device_count ? g_tensor_split[id + 1] : 1.0f;
        if (g_tensor_split[id] < end) {
            max_compute_capability = std::max(max_compute_capability, g_compute_capabilities[id]);
        }
    }
    // Float rows can be cut anywhere, so a rounding of 1 leaves the boundaries as computed.
    if (type == GGML_TYPE_F32 || type == GGML_TYPE_F16) return 1;
    // the tiled kernels' row tile on the device, so that every share is whole tiles
    return ggml_cuda_mmq_row_tile(type, max_compute_capability);
}

// Neighbours compute their common boundary with the same formula, so the ranges meet without gap
// or overlap, and the last device takes the remainder. For 100 rows, rounding 32 and starts 0 and
// 0.5, row 50 is rounded down to 32: the devices get 0 to 32 and 32 to 100. A range may be empty.
ggml_cuda_row_range ggml_cuda_split_rows(int64_t nrows, int64_t rounding, int id, int device_count,
                                         const float* split) {
    const auto boundary = [&](int at) {
        const int64_t row = (int64_t)((float)nrows * split[at]);
        // a row count a float cannot hold may round up past the tensor
        return std::min(row - row % rounding, nrows);
    };
    ggml_cuda_row_range rows;
    rows.low  = id == 0 ? 0 : boundary(id);
    rows.high = id == device_count - 1 ? nrows : boundary(id + 1);
    return rows;
}

size_t ggml_cuda_row_padding(enum ggml_type type, int64_t ne0) {
    const int64_t rest = ne0 % MATRIX_ROW_PADDING;
    if (rest == 0) return 0;
    // Multiplying before dividing keeps the count exact for block formats: 64 missing values in
    // blocks of 32 values and 18 bytes give 64 * 18 / 32 = 36 bytes.
    return (size_t)(MATRIX_ROW_PADDING - rest) * ggml_type_size(type) / (size_t)ggml_blck_size(type);
}

// ---------------------------------------------------------------------------
// Weights

void ggml_cuda_transform_tensor(void* data, struct ggml_tensor* tensor) {
    if (ggml_cuda_zero_devices()) {
        ggml_cuda_keep_host_copy(data, tensor);
        return;
    }
    // The caller chooses the backend, whole or split, before uploading.
    if (!ggml_cuda_on_device(tensor)) GGML_ASSERT(false);
    const bool    split     = tensor->backend == GGML_BACKEND_GPU_SPLIT;
    const int64_t nrows     = ggml_nrows(tensor);
    const size_t  row_bytes = ggml_nbytes_split(tensor, 1);
    const size_t  padding   = ggml_cuda_row_padding(tensor->type, tensor->ne[0]);

    ggml_tensor_extra_gpu* extra = new_extra();
    for (int id = 0; id < g_device_count; ++id) {
        // An unsplit weight lives on the main device alone; the other slots stay null.
        if (!split && id != g_main_device) continue;
        CUDA_CHECK(ggml_cuda_set_device(id));

        ggml_cuda_row_range rows = {0, nrows};
        if (split) {
            rows = ggml_cuda_split_rows(nrows, ggml_cuda_row_rounding(tensor->type), id,
                                        g_device_count, g_tensor_split);
        }
        // A device without rows keeps a null address and no events, which the release skips.
        if (rows.low == rows.high) continue;

        const size_t size = (size_t)(rows.high - rows.low) * row_bytes;
        char*        buf  = nullptr;
        CUDA_CHECK(cuda_rt::malloc((void**)&buf, size + padding));
        // the matrix kernels read the padded last row whole
        if (padding > 0) CUDA_CHECK(cuda_rt::memset(buf + size, 0, padding));
        // The share is copied as one run from its first row, so the host rows must be packed. With
        // rows.low at 32 and rows of 1024 bytes, reading starts at byte 32768.
        CUDA_CHECK(cuda_rt::memcpy(buf, (const char*)data + rows.low * tensor->nb[1], size,
                                   cudaMemcpyHostToDevice));
        extra->data_device[id] = buf;

        if (split) {
            // Split weights get one event per device and stream; ggml_cuda_free_data destroys
            // them.
            for (int is = 0; is < GGML_CUDA_MAX_STREAMS; ++is) {
                CUDA_CHECK(cuda_rt::event_create_with_flags(&extra->events[id][is],
                                                            cudaEventDisableTiming));
            }
        }
    }
    tensor->extra = extra;
}

void ggml_cuda_free_data(struct ggml_tensor* tensor) {
    // a weight kept on the host is a CPU tensor
    if (ggml_cuda_zero_devices()) {
        ggml_cuda_free_host_copy(tensor);
        return;
    }
    // Null tensors and CPU tensors are accepted and left alone.
    if (tensor == nullptr || !ggml_cuda_on_device(tensor)) return;
    ggml_tensor_extra_gpu* extra = (ggml_tensor_extra_gpu*)tensor->extra;
    if (extra == nullptr) return;
    for (int id = 0; id < g_device_count; ++id) {
        if (extra->data_device[id] != nullptr) {
            CUDA_CHECK(ggml_cuda_set_device(id));
            CUDA_CHECK(cuda_rt::free(extra->data_device[id]));
        }
        for (int is = 0; is < GGML_CUDA_MAX_STREAMS; ++is) {
            if (extra->events[id][is] != nullptr) {
                CUDA_CHECK(ggml_cuda_set_device(id));
                CUDA_CHECK(cuda_rt::event_destroy(extra->events[id][is]));
            }
        }
    }
    // The record must come from new_extra; a ring record is part of a larger allocation and cannot
    // be freed by itself.
    free(extra);
    // a second free finds nothing
    tensor->extra = nullptr;
}

void ggml_cuda_copy_to_device(struct ggml_tensor* tensor) {
    if (ggml_cuda_zero_devices()) return;
    // The tensor must be whole and already placed, since the copy is one flat run to a single
    // address on the main device.
    GGML_ASSERT(tensor->backend == GGML_BACKEND_GPU);
    GGML_ASSERT(ggml_is_contiguous(tensor));
    CUDA_CHECK(ggml_cuda_set_device(g_main_device));
    CUDA_CHECK(cuda_rt::memcpy(ggml_cuda_main_data(tensor), tensor->data, ggml_nbytes(tensor),
                               cudaMemcpyHostToDevice));
}

// ---------------------------------------------------------------------------
// Graph tensors

ggml_cuda_placement ggml_cuda_placement_of(const ggml_tensor* tensor, bool scratch,
                                           bool force_inplace, bool no_alloc) {
    // Tested first, so with no_alloc even an in-place tensor waits for its address.
    if (scratch && no_alloc) return ggml_cuda_placement::later;
    const ggml_tensor* src0    = tensor->src[0];
    const bool         inplace = (src0 != nullptr && tensor->data == src0->data) || force_inplace ||
                         tensor->op == GGML_OP_VIEW;
    // Memory can be shared only if the source is on a device; otherwise even a forced in-place
    // tensor falls through to the choices below.
    if (inplace && src0 != nullptr && ggml_cuda_on_device(src0)) return ggml_cuda_placement::source;
    if (tensor->op == GGML_OP_CPY) return ggml_cuda_placement::copy_destination;
    return scratch ? ggml_cuda_placement::scratch : ggml_cuda_placement::own;
}

void ggml_cuda_assign_buffers(struct ggml_tensor* tensor) {
    assign_buffers_common(tensor, true, false, false);
}
// Marks the tensor for the GPU now and leaves its address to ggml_cuda_assign_scratch_offset.
void ggml_cuda_assign_buffers_no_alloc(struct ggml_tensor* tensor) {
    assign_buffers_common(tensor, true, false, true);
}
// Gives memory that the rotating scratch offset cannot overwrite; unless it is shared,
// ggml_cuda_free_data has to release it.
void ggml_cuda_assign_buffers_no_scratch(struct ggml_tensor* tensor) {
    assign_buffers_common(tensor, false, false, false);
}
// Shares the source's device memory even where the host pointers differ.
void ggml_cuda_assign_buffers_force_inplace(struct ggml_tensor* tensor) {
    assign_buffers_common(tensor, false, true, false);
}

void ggml_cuda_assign_scratch_offset(struct ggml_tensor* tensor, size_t offset) {
    if (ggml_cuda_zero_devices() || g_scratch_size == 0) return;
    char*                  buffer = scratch_buffer();
    ggml_tensor_extra_gpu* extra  = ggml_cuda_ring_extra();
    const ggml_tensor*     src0   = tensor->src[0];
    if (src0 != nullptr && ggml_cuda_on_device(src0) &&
        (tensor->data == src0->data || tensor->op == GGML_OP_VIEW)) {
        extra->data_device[g_main_device] = in_source(tensor);
    } else {
        // the offset comes from the caller's own allocator, which may be
        // larger than the scratch buffer
        GGML_ASSERT(offset <= g_scratch_size && ggml_nbytes(tensor) <= g_scratch_size - offset);
        // g_scratch_offset is not advanced: the caller keeps track of which ranges are in use.
        extra->data_device[g_main_device] = buffer + offset;
    }
    tensor->extra = extra;
}

// ---------------------------------------------------------------------------
// Row block copies

ggml_cuda_copy_shape ggml_cuda_copy_shape_of(const ggml_tensor* src) {
    // For F32 rows of 4 values, strides of 4 and 16 bytes are whole, 4 and 32 are rows with gaps,
    // and a first stride of 8 means separate elements.
    const size_t ts  = ggml_type_size(src->type);
    const size_t row = ggml_nbytes_split(src, 1);
    if (src->nb[0] == ts && src->nb[1] == row) return ggml_cuda_copy_shape::whole;
    if (src->nb[0] == ts) return ggml_cuda_copy_shape::rows;
    return ggml_cuda_copy_shape::elements;
}

// Packs rows i1_low up to but excluding i1_high of one matrix into dst. The copies are queued on
// the stream, so both buffers must stay valid until it has run them.
cudaError_t ggml_cuda_cpy_tensor_2d(void* dst, const ggml_tensor* src, int64_t i3, int64_t i2,
                                    int64_t i1_low, int64_t i1_high, cudaStream_t stream) {
    cudaMemcpyKind kind;
    const char*    base;
    if (src->backend == GGML_BACKEND_CPU) {
        kind = cudaMemcpyHostToDevice;
        base = (const char*)src->data;
    } else if (ggml_cuda_on_device(src)) {
        GGML_ASSERT(src->backend != GGML_BACKEND_GPU_SPLIT || (i1_low == 0 && i1_high == src->ne[1]));
        kind = cudaMemcpyDeviceToDevice;
        // Uses the slot of the current device, so the caller selects the device first.
        base = (const char*)((const ggml_tensor_extra_gpu*)src->extra)->data_device[ggml_cuda_get_device()];
    } else {
        GGML_ASSERT(false);
    }

    const size_t  ts  = ggml_type_size(src->type);
    const size_t  bs  = (size_t)ggml_blck_size(src->type);
    const size_t  row = ggml_nbytes_split(src, 1);
    const int64_t n   = i1_high - i1_low;
    const char*   x   = base + i1_low * src->nb[1] + i2 * src->nb[2] + i3 * src->nb[3];
    switch (ggml_cuda_copy_shape_of(src)) {
        case ggml_cuda_copy_shape::whole:
            return cuda_rt::memcpy_async(dst, x, (size_t)n * row, kind, stream);
        case ggml_cuda_copy_shape::rows:
            // The destination pitch equals the row width, which closes the gaps between the source
            // rows.
            return cuda_rt::memcpy_2d_async(dst, row, x, src->nb[1], row, (size_t)n, kind, stream);
        case ggml_cuda_copy_shape::elements:
            break;
    }
    cudaError_t result = cudaSuccess;
    for (int64_t i = 0; i < n; ++i) {
        char* rd = (char*)dst + i * src->ne[0] * ts / bs;
        // Treats each element as a 2D row of its own: three F32 values 8 bytes apart are read at
        // 0, 8 and 16 and written at 0, 4 and 8.
        result   = cuda_rt::memcpy_2d_async(rd, ts / bs, x + i * src->nb[1], src->nb[0], ts / bs,
                                            (size_t)src->ne[0], kind, stream);
        // Stops at the first failure; copies queued before it are not undone.
        if (result != cudaSuccess) return result;
    }
    return result;
}
