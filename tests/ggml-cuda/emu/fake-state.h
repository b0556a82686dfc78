// The fake machine's state, shared by the fake runtime, the fake cuBLAS and
// the walker's launches. One lock guards it all; the calling host thread's
// current device and last error are its own.
#pragma once

#include "cuda-fake.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The runtime's handle types are opaque; the fakes complete them.
struct CUstream_st {
    int                   device;
    int                   id;       // index into the machine's streams
    int                   ordinal;  // creation index on its device; -1 the default stream
    unsigned int          flags;
    std::vector<uint64_t> clock;    // what this stream has waited for, per stream
};

struct CUevent_st {
    int                   device;
    bool                  recorded = false;
    std::vector<uint64_t> clock;
};

struct CUmemPoolHandle_st {
    int      device;
    uint64_t release_threshold = 0;
};

struct cublasContext {
    int          device;
    cudaStream_t stream = nullptr;
    cublasMath_t math   = CUBLAS_DEFAULT_MATH;
};

namespace cuda_fake {

using vclock = std::vector<uint64_t>;

// Shared memory a block may have, static and dynamic together.
constexpr size_t k_max_shared_bytes = 48 * 1024;

// Bytes of an allocation an access touches: `rows` runs of `width` bytes,
// `pitch` apart, from `offset` (one run for a plain range). Strided copies
// and products touch only their rows, and kernels only what they change, so
// that devices and streams filling disjoint parts of one buffer do not meet.
struct region {
    size_t offset, width, pitch, rows;
};
// One run [offset, offset + bytes).
inline region bytes_at(size_t offset, size_t bytes) { return {offset, bytes, bytes, 1}; }
bool overlaps(const region& a, const region& b);

struct allocation {
    char*  base;
    size_t size;
    char*  map;       // the whole mapping, guard pages included
    size_t map_size;
    int    device;    // -1: pinned host memory
    bool   from_pool; // stream-ordered
    // the writes some stream may not be ordered after yet
    struct write {
        int      stream; // id
        uint64_t tick;
        region   bytes;
    };
    std::vector<write> writes;
};

struct device_state {
    device_spec                        spec;
    size_t                             used = 0;
    std::unique_ptr<CUstream_st>       default_stream;
    std::unique_ptr<CUmemPoolHandle_st> pool;
    std::vector<int>                   peers_enabled;
    int                                streams_made = 0;
};

struct machine {
    bool                                       driver = true;
    std::vector<device_state>                  devices;
    std::vector<CUstream_st*>                  streams; // by id
    std::vector<std::unique_ptr<CUstream_st>>  owned_streams;
    std::vector<std::unique_ptr<CUevent_st>>   events;
    std::vector<std::unique_ptr<cublasContext>> handles;
    std::map<uintptr_t, allocation>            live;   // by base address
    size_t                                     pinned_used = 0;
    vclock                                     host;   // what the host has waited for
    std::vector<std::string>                   violations;
    std::vector<op>                            ops;
    std::map<std::string, int>                 calls;
    struct injection {
        std::string call;
        int         code;
        int         countdown;
    };
    std::vector<injection> injections;
};

// The lock and the machine; every fake entry point holds the lock.
std::recursive_mutex& lock();
machine&              state();

// Counts the call and answers an injected failure for it, or 0.
int injected(const char* call);
// Sets the thread's last error and returns the code.
cudaError_t fail_with(cudaError_t error);
void        violation(const std::string& text);

int current_device();
// The stream itself, or the current device's default stream for null.
CUstream_st* resolve(cudaStream_t stream);
// Orders the stream after what the host has waited for, then gives its work
// a new tick.
void enqueue(CUstream_st* stream);
// The live allocation holding [ptr, ptr + size), or null.
allocation* find(const void* ptr, size_t size);
// Notes an access by the stream's latest work to bytes of the allocation:
// every other stream's earlier write to any of them is ordered before it, or
// it is a violation.
void access(CUstream_st* stream, allocation& a, const region& bytes, bool write,
            const std::string& what);
// The region [ptr, ptr + bytes) of the allocation holding it.
region span(const allocation& a, const void* ptr, size_t bytes);
void record(op o);

std::string pointer_text(const void* ptr);

} // namespace cuda_fake
