// Kernel launches on the fake machine: the runtime's checks of a launch, the
// memory its pointer arguments reach, and its writes. A kernel reads
// anything from a const argument to the end of its allocation; it writes
// exactly the bytes of its other arguments' allocations that it changed, so
// that devices filling disjoint rows of one buffer do not meet.
#include "fake-state.h"

#include <algorithm>
#include <cstring>

namespace cuda_fake {

namespace {

// An allocation a kernel may write, from `from` on, as it was before the
// kernel ran.
struct watched_bytes {
    uintptr_t         base;
    size_t            from; // a multiple of 4
    std::vector<char> before;
};

// A launch between its checks and the end of its kernel.
struct pending_launch {
    CUstream_st*               stream = nullptr;
    std::string                what;
    std::vector<watched_bytes> watched;
};

thread_local pending_launch t_pending;

// Words of 4 bytes that differ between `before` and `after` (`bytes` long,
// the first at `from` in the allocation), as regions: equal runs a constant
// pitch apart make one region, as the rows of a product's column do.
std::vector<region> changed_regions(const char* before, const char* after, size_t from,
                                    size_t bytes) {
    std::vector<region> out;
    const auto          add_run = [&](size_t offset, size_t width) {
        if (!out.empty()) {
            region&      r    = out.back();
            const size_t next = r.rows == 1 ? offset : r.offset + r.rows * r.pitch;
            if (width == r.width && offset == next) {
                if (r.rows == 1) r.pitch = offset - r.offset;
                ++r.rows;
                return;
            }
        }
        out.push_back(region{offset, width, width, 1});
    };
    size_t run_start = 0;
    bool   in_run    = false;
    for (size_t at = 0; at < bytes; at += 4) {
        const size_t n       = std::min<size_t>(4, bytes - at);
        const bool   changed = memcmp(before + at, after + at, n) != 0;
        if (changed && !in_run) run_start = at;
        if (!changed && in_run) add_run(from + run_start, at - run_start);
        in_run = changed;
    }
    if (in_run) add_run(from + run_start, bytes - run_start);
    return out;
}

} // namespace

cudaError_t begin_launch(const cuda_rt::launch_config& c, const char* kernel, size_t static_shared,
                         const std::vector<kernel_arg>& args) {
    std::lock_guard<std::recursive_mutex> guard(lock());
    if (const int code = injected("launch")) return fail_with((cudaError_t)code);
    if (!state().driver) return fail_with(cudaErrorInsufficientDriver);
    if (state().devices.empty()) return fail_with(cudaErrorNoDevice);
    CUstream_st* s = resolve(c.stream);
    if (s->device != current_device()) {
        violation(std::string("kernel ") + kernel + " launched on a stream of device " +
                  std::to_string(s->device) + " while device " + std::to_string(current_device()) +
                  " is current");
        return cudaErrorInvalidResourceHandle;
    }
    const dim3 g = c.grid, b = c.block;
    const uint64_t threads = (uint64_t)b.x * b.y * b.z;
    if (b.x == 0 || b.y == 0 || b.z == 0 || b.x > 1024 || b.y > 1024 || b.z > 64 || threads > 1024 ||
        g.x == 0 || g.y == 0 || g.z == 0 || g.x > 2147483647u || g.y > 65535 || g.z > 65535 ||
        static_shared + c.shared_bytes > k_max_shared_bytes) {
        return cudaErrorInvalidConfiguration;
    }
    enqueue(s);
    const std::string what = std::string("kernel ") + kernel;
    pending_launch    pending;
    pending.stream = s;
    pending.what   = what;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i].ptr == nullptr) continue;
        allocation* a = find(args[i].ptr, 0);
        if (a == nullptr) {
            violation(what + ": argument " + std::to_string(i) + " (" + pointer_text(args[i].ptr) +
                      ") is not in device memory");
            continue;
        }
        const std::vector<int>& peers = state().devices[(size_t)s->device].peers_enabled;
        const bool reachable = a->device < 0 || a->device == s->device ||
                               std::count(peers.begin(), peers.end(), a->device) != 0;
        if (!reachable) {
            violation(what + " on device " + std::to_string(s->device) + ": argument " + std::to_string(i) +
                      " is memory of device " + std::to_string(a->device) + " without peer access");
        }
        const size_t offset = (size_t)((const char*)args[i].ptr - a->base);
        if (!args[i].writes) {
            access(s, *a, bytes_at(offset, a->size - offset), false, what);
            continue;
        }
        // the bytes it changes are its writes, noted when it ends
        const size_t from = offset / 4 * 4;
        auto w = std::find_if(pending.watched.begin(), pending.watched.end(),
                              [&](const watched_bytes& x) { return x.base == (uintptr_t)a->base; });
        if (w == pending.watched.end()) {
            pending.watched.push_back({(uintptr_t)a->base, a->size, {}});
            w = pending.watched.end() - 1;
        }
        w->from = std::min(w->from, from);
    }
    for (watched_bytes& w : pending.watched) {
        const allocation& a = state().live.at(w.base);
        w.before.assign(a.base + w.from, a.base + a.size);
    }
    op o;
    o.name   = kernel;
    o.device = s->device;
    o.stream = s->ordinal;
    o.grid   = g;
    o.block  = b;
    o.bytes  = c.shared_bytes;
    record(o);
    t_pending = std::move(pending);
    return cudaSuccess;
}

void end_launch() {
    std::lock_guard<std::recursive_mutex> guard(lock());
    pending_launch pending = std::move(t_pending);
    t_pending              = pending_launch{};
    // a byte written with the value it held cannot be told from one left
    // alone: such a write goes unnoted, which can hide an order fault but
    // never report one that is not there
    for (const watched_bytes& w : pending.watched) {
        auto it = state().live.find(w.base);
        if (it == state().live.end()) continue;
        allocation& a = it->second;
        for (const region& r : changed_regions(w.before.data(), a.base + w.from, w.from, w.before.size())) {
            access(pending.stream, a, r, true, pending.what);
        }
    }
}

} // namespace cuda_fake
