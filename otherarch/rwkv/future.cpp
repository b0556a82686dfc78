// Pre-sizing: the tensor library's arenas cannot grow, so every RWKV arena
// is sized from a count of what will be made in it (objects, arena bytes,
// scratch bytes), then created with fixed headroom.
#include "rwkv-impl.h"

#include <new>

namespace {

constexpr uint64_t k_scratch_headroom = 64ull << 20;  // 67108864
constexpr uint64_t k_arena_headroom   = 128ull << 20; // 134217728

uint64_t padded(uint64_t bytes) { return (bytes + 15) / 16 * 16; }

} // namespace

rwkv_future_tensor rwkv_future_ctx::declare(ggml_type type, uint64_t width, uint64_t height) const {
    return rwkv_future_tensor(type, width, height);
}

rwkv_future_tensor rwkv_future_ctx::alloc(ggml_type type, uint64_t width, uint64_t height, bool use_scratch) {
    objects_count += 1;
    memory_size += sizeof(ggml_tensor);
    const uint64_t data = padded(rwkv_future_tensor::size(type, width, height));
    (use_scratch ? scratch_size : memory_size) += data;
    return rwkv_future_tensor(type, width, height);
}

rwkv_ggml_context& rwkv_ggml_context::operator=(rwkv_ggml_context&& other) noexcept {
    if (this != &other) {
        if (ctx) ggml_free(ctx);
        ctx       = other.ctx;
        scratch   = std::move(other.scratch);
        other.ctx = nullptr;
    }
    return *this;
}

rwkv_ggml_context::~rwkv_ggml_context() {
    // the arena first: its tensors point into the scratch buffer
    if (ctx) ggml_free(ctx);
    ctx = nullptr;
}

bool rwkv_create_ggml_context(const rwkv_future_ctx& future, rwkv_ggml_context& out) {
    const uint64_t scratch_size = future.scratch_size + k_scratch_headroom;
    const uint64_t memory_size  = future.memory_size + future.objects_count * GGML_OBJECT_SIZE + k_arena_headroom;
    if (scratch_size > SIZE_MAX || memory_size > SIZE_MAX) return false;

    rwkv_ggml_context made;
    made.scratch.reset(new (std::nothrow) uint8_t[scratch_size]);
    if (!made.scratch) return false;
    made.ctx = ggml_init({(size_t)memory_size, nullptr, false});
    if (!made.ctx) return false;
    ggml_set_scratch(made.ctx, {0, (size_t)scratch_size, made.scratch.get()});
    out = std::move(made);
    return true;
}
