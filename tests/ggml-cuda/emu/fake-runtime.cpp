// The fake CUDA runtime: cuda_rt's device, memory, stream and event calls on
// a machine made of host memory (see cuda-fake.h).
#include "fake-state.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <deque>

namespace cuda_fake {

namespace {

constexpr size_t k_alignment   = 256; // what cudaMalloc guarantees
// The most address space, in bytes, that freed mappings may hold before the oldest are unmapped.
constexpr size_t k_quarantine  = size_t(256) << 20;
// Fills new memory and the slack behind it. As a float or a half, a run of these bytes is a NaN,
// so a result built on memory nobody wrote shows up; slack_intact looks for the same byte.
constexpr uint8_t k_fresh_byte = 0xFF;

// Each thread starts on device 0, as in CUDA, and has to call set_device itself to work on
// another.
thread_local int         t_current_device = 0;
thread_local cudaError_t t_last_error     = cudaSuccess;

// Freed mappings stay inaccessible for a while, so a late access faults
// instead of landing in a newer allocation.
std::deque<std::pair<char*, size_t>> g_quarantine;
// The sum of the mapping sizes in g_quarantine; the two must change together.
size_t                               g_quarantined = 0;

size_t page_size() { return (size_t)sysconf(_SC_PAGESIZE); }
// Divides instead of masking, so n need not be a power of two: 300 to 256 gives 555 / 256 * 256 =
// 512.
size_t round_up(size_t x, size_t n) { return (x + n - 1) / n * n; }

// Afterwards `into` is ordered after all that `from` was ordered after. It takes the larger tick
// per stream and counts missing entries as 0: {3, 1} joined with {2, 4, 5} becomes {3, 4, 5}.
void join(vclock& into, const vclock& from) {
    if (into.size() < from.size()) into.resize(from.size(), 0);
    for (size_t i = 0; i < from.size(); ++i) into[i] = std::max(into[i], from[i]);
}

// A clock may be shorter than the list of streams; a stream it has no entry for reads as 0,
// meaning none of its work has been seen.
uint64_t clock_at(const vclock& c, int id) { return (size_t)id < c.size() ? c[(size_t)id] : 0; }

// Takes over the mapping. The oldest go first, and a mapping larger than the whole limit is
// unmapped at once, since the loop then reaches it too.
void quarantine(char* map, size_t map_size) {
    mprotect(map, map_size, PROT_NONE);
    g_quarantine.emplace_back(map, map_size);
    g_quarantined += map_size;
    while (g_quarantined > k_quarantine) {
        munmap(g_quarantine.front().first, g_quarantine.front().second);
        g_quarantined -= g_quarantine.front().second;
        g_quarantine.pop_front();
    }
}

// The bytes between the end of an allocation and its guard page.
bool slack_intact(const allocation& a) {
    const char* end   = a.base + a.size;
    const char* guard = a.base + round_up(a.size, k_alignment);
    for (const char* p = end; p < guard; ++p) {
        // For a size of 300 this looks at bytes 300 to 511. They are writable, so an overrun there
        // does not fault and is found only by this comparison.
        if ((uint8_t)*p != k_fresh_byte) return false;
    }
    return true;
}

// A new allocation whose end (rounded to 256 bytes) touches a guard page.
allocation* make_allocation(size_t size, int device, bool from_pool) {
    machine&     m     = state();
    const size_t page  = page_size();
    // The mapping is a guard page, the body, and a second guard page. With 4096-byte pages a size
    // of 300 takes 512 bytes at the end of a 4096-byte body, so base is 7680 bytes into the
    // mapping and byte 512 already faults.
    const size_t body  = round_up(round_up(size, k_alignment), page);
    const size_t total = body + 2 * page;
    void* map = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                     -1, 0);
    if (map == MAP_FAILED) return nullptr;
    char* region = (char*)map;
    mprotect(region, page, PROT_NONE);
    mprotect(region + page + body, page, PROT_NONE);
    char* base = region + page + body - round_up(size, k_alignment);
    // The slack is filled along with the memory, or slack_intact would report an overrun that
    // never happened.
    memset(base, k_fresh_byte, round_up(size, k_alignment));
    allocation a{base, size, region, total, device, from_pool, {}};
    // Keyed by base address, which lets find step to the nearest allocation at or below a pointer.
    auto it = m.live.emplace((uintptr_t)base, a).first;
    // The size asked for is counted, not the rounded one; release subtracts the same number.
    if (device >= 0) {
        m.devices[(size_t)device].used += size;
    } else {
        m.pinned_used += size;
    }
    return &it->second;
}

// Ends an allocation, whose entry in the live map `a` refers to. The slack is checked first, while
// the pages can still be read. Neither `a` nor a pointer to it may be used afterwards.
void release(allocation& a) {
    machine& m = state();
    if (!slack_intact(a)) {
        violation("an allocation of " + std::to_string(a.size) + " bytes at " +
                  pointer_text(a.base) + " was written past its end");
    }
    if (a.device >= 0) {
        m.devices[(size_t)a.device].used -= a.size;
    } else {
        m.pinned_used -= a.size;
    }
    // Copied out because the erase below destroys `a`.
    char*  map      = a.map;
    size_t map_size = a.map_size;
    m.live.erase((uintptr_t)a.base);
    quarantine(map, map_size);
}

bool has_room(int device, size_t size) {
    const device_state& d = state().devices[(size_t)device];
    // Subtracting avoids the overflow that used + size could run into, and the first test keeps
    // the subtraction from wrapping. With 100 bytes of memory and 60 used, 40 fit and 41 do not.
    return size <= d.spec.memory && d.used <= d.spec.memory - size;
}

void make_default_stream(int device) {
    machine& m = state();
    auto     s = std::make_unique<CUstream_st>();
    s->device  = device;
    // The id is both the stream's index in m.streams and its slot in the clocks. access looks
    // writers up by it, so streams may only be appended to the list.
    s->id      = (int)m.streams.size();
    // Marks a default stream in recorded ops and in violation texts.
    s->ordinal = -1;
    s->flags   = cudaStreamDefault;
    m.streams.push_back(s.get());
    m.devices[(size_t)device].default_stream = std::move(s);
}

void clear_machine() {
    machine& m = state();
    // The mappings must be unmapped before the machine is replaced, since its records hold the
    // only pointers to them. Live allocations skip the quarantine here.
    for (auto& [base, a] : m.live) munmap(a.map, a.map_size);
    for (auto& [map, size] : g_quarantine) munmap(map, size);
    g_quarantine.clear();
    g_quarantined = 0;
    // Also destroys the streams, events, pools and cuBLAS handles the old machine owned, so
    // pointers to them end here.
    m = machine{};
    t_current_device = 0;
    t_last_error     = cudaSuccess;
}

// Where a copy's side lives: device memory or host memory (pinned or not).
bool on_device(const void* ptr) {
    // Memory the machine does not know, such as a plain heap buffer, counts as host memory, as
    // pinned memory does.
    const allocation* a = find(ptr, 0);
    return a != nullptr && a->device >= 0;
}

const char* kind_name(cudaMemcpyKind kind) {
    switch (kind) {
    case cudaMemcpyHostToHost: return "host to host";
    case cudaMemcpyHostToDevice: return "host to device";
    case cudaMemcpyDeviceToHost: return "device to host";
    case cudaMemcpyDeviceToDevice: return "device to device";
    default: return "default";
    }
}

// The checks and accesses of a copy of `rows` runs of `width` bytes, the
// pitches apart on either side; its sides span [ptr, ptr + span).
cudaError_t check_copy(const char* call, CUstream_st* s, void* dst, size_t dpitch, const void* src,
                       size_t spitch, size_t width, size_t rows, cudaMemcpyKind kind) {
    // Needs at least one row, or rows - 1 would wrap. The last row adds only its width: 3 rows of
    // 8 bytes, 32 apart, span 32 * 2 + 8 = 72.
    const size_t dst_span = dpitch * (rows - 1) + width;
    const size_t src_span = spitch * (rows - 1) + width;
    const auto   dst_rows = [&](const allocation& a) {
        return region{(size_t)((const char*)dst - a.base), width, dpitch, rows};
    };
    const auto src_rows = [&](const allocation& a) {
        return region{(size_t)((const char*)src - a.base), width, spitch, rows};
    };
    const bool dst_device = on_device(dst);
    const bool src_device = on_device(src);
    bool       kind_ok    = true;
    // A kind that names its sides must match where the pointers really lie; the default kind takes
    // them as they are.
    switch (kind) {
    case cudaMemcpyHostToHost: kind_ok = !dst_device && !src_device; break;
    case cudaMemcpyHostToDevice: kind_ok = dst_device && !src_device; break;
    case cudaMemcpyDeviceToHost: kind_ok = !dst_device && src_device; break;
    case cudaMemcpyDeviceToDevice: kind_ok = dst_device && src_device; break;
    case cudaMemcpyDefault: break;
    default: kind_ok = false;
    }
    if (!kind_ok) {
        violation(std::string(call) + " " + kind_name(kind) + " from " +
                  (src_device ? "device" : "host") + " memory to " + (dst_device ? "device" : "host") +
                  " memory");
        return fail_with(cudaErrorInvalidValue);
    }
    allocation* d = find(dst, 0);
    allocation* r = find(src, 0);
    // The start lies in a known allocation but the whole span does not. A side in ordinary host
    // memory has no record, so its bounds are not checked and its accesses are not noted.
    if ((d != nullptr && find(dst, dst_span) == nullptr) ||
        (r != nullptr && find(src, src_span) == nullptr)) {
        violation(std::string(call) + " of " + std::to_string(std::max(dst_span, src_span)) +
                  " bytes runs past an allocation");
        return fail_with(cudaErrorInvalidValue);
    }
    if (r != nullptr) access(s, *r, src_rows(*r), false, call);
    if (d != nullptr) access(s, *d, dst_rows(*d), true, call);
    return cudaSuccess;
}

// The live allocation that starts at ptr, of pinned host memory or of device
// memory as `pinned` says; otherwise a violation and null.
allocation* allocation_at(const void* ptr, bool pinned, const char* call) {
    // Only the exact base address matches; a pointer into the middle of an allocation cannot be
    // freed.
    auto it = state().live.find((uintptr_t)ptr);
    if (it != state().live.end() && (it->second.device < 0) == pinned) return &it->second;
    violation(std::string(call) + " of " + pointer_text(ptr) + ", which is no " +
              (pinned ? "pinned" : "device") + " allocation");
    return nullptr;
}

// enqueue joins the host's clock into each new piece of work, so after this, later work on any
// stream is ordered after what `s` has done so far.
void host_waits_for(const CUstream_st* s) { join(state().host, s->clock); }

// A negative device waits for the streams of all devices.
void host_waits_for_device(int device) {
    machine& m = state();
    for (CUstream_st* s : m.streams) {
        if (device < 0 || s->device == device) host_waits_for(s);
    }
}

// Counts the call and may fail it before any argument is looked at. Unlike the cuBLAS entries it
// goes through fail_with, so an injected code also becomes the thread's last error.
#define FAKE_ENTRY(call)                                     \
    std::lock_guard<std::recursive_mutex> guard_(lock());    \
    if (const int injected_ = injected(call)) return fail_with((cudaError_t)injected_)

// The driver is tested first, because a machine without one has no devices either and would report
// the wrong error. Past this point resolve can rely on a default stream being there.
#define FAKE_NEEDS_DEVICE()                                                  \
    if (!state().driver) return fail_with(cudaErrorInsufficientDriver);      \
    if (state().devices.empty()) return fail_with(cudaErrorNoDevice)

} // namespace

// ---------------------------------------------------------------------------
// Shared state

std::recursive_mutex& lock() {
    // Recursive, so code that already holds the lock may call a function that takes it again.
    static std::recursive_mutex m;
    return m;
}

machine& state() {
    static machine m;
    return m;
}

// Counts the call, then steps down the countdown of each injection for it until one reaches 0;
// that one is used up and its code returned. A count of 3 lets two calls through and fails the
// third. Injections listed after the one that fires are not stepped by that call.
int injected(const char* call) {
    machine& m = state();
    ++m.calls[call];
    for (auto it = m.injections.begin(); it != m.injections.end(); ++it) {
        if (it->call == call && --it->countdown == 0) {
            const int code = it->code;
            m.injections.erase(it);
            return code;
        }
    }
    // Callers take 0 as "go on", so a code of 0 cannot be injected as a failure.
    return 0;
}

cudaError_t fail_with(cudaError_t error) {
    // Stays until get_last_error takes it or another failure replaces it; a successful call does
    // not clear it.
    t_last_error = error;
    return error;
}

// Only notes the text; whether the call also fails is up to the caller. The caller holds the lock,
// while add_violation takes it by itself.
void violation(const std::string& text) { state().violations.push_back(text); }

int current_device() { return t_current_device; }

// Null stands for the default stream of the device that is current on the calling thread, so the
// result depends on the last set_device.
CUstream_st* resolve(cudaStream_t stream) {
    if (stream != nullptr) return stream;
    return state().devices[(size_t)t_current_device].default_stream.get();
}

// Gives a new piece of work its place in the order: it joins what the work must come after, then
// ticks the stream's own entry. It has to run before access, which compares against this clock and
// stores writes under this tick.
void enqueue(CUstream_st* s) {
    machine& m = state();
    // Work comes after whatever the host had waited for when it submitted the work.
    join(s->clock, m.host);
    // the default stream and blocking streams of a device wait for each other
    CUstream_st* legacy = m.devices[(size_t)s->device].default_stream.get();
    // Streams made with other flags, such as non-blocking ones, stay out of this in both
    // directions and need an event or a wait.
    if (s == legacy) {
        for (CUstream_st* other : m.streams) {
            if (other->device == s->device && other->flags == cudaStreamDefault) join(s->clock, other->clock);
        }
    } else if (s->flags == cudaStreamDefault) {
        join(s->clock, legacy->clock);
    }
    // A stream's first work gets tick 1, which leaves 0 to mean that nothing of it was seen.
    if (s->clock.size() <= (size_t)s->id) s->clock.resize((size_t)s->id + 1, 0);
    ++s->clock[(size_t)s->id];
}

// Finds the live allocation that holds all `size` bytes from ptr. With size 0 the address just
// past the end still counts as inside: for base 1000 and size 100, 1040 with 60 bytes is found,
// with 61 it is not, and 1100 with 0 is.
allocation* find(const void* ptr, size_t size) {
    machine&        m = state();
    const uintptr_t p = (uintptr_t)ptr;
    // The first allocation that starts after ptr; the one before it is the only one that can
    // contain ptr.
    auto            it = m.live.upper_bound(p);
    if (it == m.live.begin()) return nullptr;
    --it;
    allocation&     a    = it->second;
    const uintptr_t base = (uintptr_t)a.base;
    // Compares by subtraction, so that a huge size cannot wrap around the address space and pass.
    if (p < base || p - base > a.size || size > a.size - (p - base)) return nullptr;
    return &a;
}

bool overlaps(const region& a, const region& b) {
    // Also keeps the division below away from a pitch of 0, which a copy of zero bytes has.
    if (a.rows == 0 || b.rows == 0 || a.width == 0 || b.width == 0) return false;
    // Swaps the two so that the loop runs over the region with fewer rows; the other is handled by
    // arithmetic.
    if (a.rows > b.rows) return overlaps(b, a);
    // each run of a against the runs of b that could meet it
    for (size_t r = 0; r < a.rows; ++r) {
        const size_t lo = a.offset + r * a.pitch, hi = lo + a.width;
        if (hi <= b.offset) continue;
        // the first run of b ending after lo, and whether it starts before hi
        const size_t first = lo + 1 > b.offset + b.width
                                 ? (lo + 1 - b.offset - b.width + b.pitch - 1) / b.pitch
                                 : 0;
        // For b with offset 0, width 8 and pitch 32, a run starting at 40 gives (41 - 8 + 31) / 32
        // = 2: run 1 ends at 40, just short of it, so only run 2, starting at 64, can meet it, and
        // does if hi is above 64.
        if (first < b.rows && b.offset + first * b.pitch < hi) return true;
    }
    return false;
}

region span(const allocation& a, const void* ptr, size_t bytes) {
    return bytes_at((size_t)((const char*)ptr - a.base), bytes);
}

// Checks an access against the writes noted on the allocation and, if it writes, notes it too. A
// write at tick 5 of stream 2 is reported when the accessing stream's clock holds 4 for stream 2,
// and passes once an event or a host wait has raised that to 5.
void access(CUstream_st* s, allocation& a, const region& bytes, bool write, const std::string& what) {
    const machine& m = state();
    for (const allocation::write& w : a.writes) {
        // A stream's own work runs in order, so its earlier writes need no check.
        if (w.stream == s->id || clock_at(s->clock, w.stream) >= w.tick) continue;
        if (!overlaps(w.bytes, bytes)) continue;
        const CUstream_st* writer = m.streams[(size_t)w.stream];
        violation(what + " on stream " + std::to_string(s->ordinal) + " of device " +
                  std::to_string(s->device) + " reads " + pointer_text(a.base + bytes.offset) +
                  " before the work of stream " + std::to_string(writer->ordinal) + " of device " +
                  std::to_string(writer->device) + " that writes it (no event or synchronisation between them)");
        // One report per access is enough, even if several writes are unordered with it.
        break;
    }
    // Reads leave no trace, so later accesses are compared with writes alone.
    if (!write) return;
    // writes the host has waited for order all later work; so does one this
    // write covers, once the writer is ordered after it
    const auto settled = [&](const allocation::write& w) {
        if (clock_at(m.host, w.stream) >= w.tick) return true;
        // Both conditions are needed. If the old write were dropped while unordered, a later
        // reader that waited only for the new one would pass unreported.
        const bool ordered = w.stream == s->id || clock_at(s->clock, w.stream) >= w.tick;
        // Only a write in one piece can cover another, since one with a pitch leaves gaps. An old
        // write of 3 rows of 8 bytes, 32 apart, from offset 0 ends at 72, so a run of bytes 0 to
        // 99 covers it.
        const bool covered = bytes.rows == 1 && w.bytes.offset >= bytes.offset &&
                             w.bytes.offset + (w.bytes.rows - 1) * w.bytes.pitch + w.bytes.width <=
                                 bytes.offset + bytes.width;
        return ordered && covered;
    };
    // Keeps the list from growing with every write to a buffer that lives long.
    a.writes.erase(std::remove_if(a.writes.begin(), a.writes.end(), settled), a.writes.end());
    a.writes.push_back({s->id, clock_at(s->clock, s->id), bytes});
}

void record(op o) { state().ops.push_back(std::move(o)); }

std::string pointer_text(const void* ptr) {
    char text[32];
    snprintf(text, sizeof text, "%p", ptr);
    return text;
}

// ---------------------------------------------------------------------------
// The test's side

void install(const std::vector<device_spec>& devices) {
    std::lock_guard<std::recursive_mutex> guard(lock());
    // Each install starts from nothing: pointers, streams and handles from an earlier machine are
    // invalid afterwards.
    clear_machine();
    machine& m = state();
    // Must come before the loop, because make_default_stream stores into m.devices. The stream
    // list is still empty, so the default streams get the device numbers as their ids.
    m.devices.resize(devices.size());
    for (size_t i = 0; i < devices.size(); ++i) {
        m.devices[i].spec = devices[i];
        make_default_stream((int)i);
        m.devices[i].pool         = std::make_unique<CUmemPoolHandle_st>();
        m.devices[i].pool->device = (int)i;
    }
}

void install_without_driver() {
    install({});
    // Set after install, which replaces the whole machine and would undo it.
    state().driver = false;
}

void fail(const std::string& call, int code, int nth) {
    std::lock_guard<std::recursive_mutex> guard(lock());
    // The count starts from now, whatever calls went before: 1 fails the next call. The name must
    // be the one the entry passes to injected, such as "malloc" or "launch".
    state().injections.push_back({call, code, nth});
}

std::vector<std::string> take_violations() {
    std::lock_guard<std::recursive_mutex> guard(lock());
    std::vector<std::string> v;
    // The swap leaves the list empty, so each violation is handed out once.
    v.swap(state().violations);
    return v;
}

std::vector<op> take_ops() {
    std::lock_guard<std::recursive_mutex> guard(lock());
    std::vector<op> v;
    v.swap(state().ops);
    return v;
}

int calls(const std::string& call) {
    std::lock_guard<std::recursive_mutex> guard(lock());
    auto it = state().calls.find(call);
    // Failed calls count too, since injected counts before any check. A name not called since the
    // install gives 0.
    return it == state().calls.end() ? 0 : it->second;
}

bool is_allocation(const void* ptr) {
    std::lock_guard<std::recursive_mutex> guard(lock());
    // True only for the address an allocation starts at, not for one inside it.
    return state().live.count((uintptr_t)ptr) != 0;
}

size_t bytes_in_use(int device) {
    std::lock_guard<std::recursive_mutex> guard(lock());
    // A negative device asks for pinned host memory; an unknown one makes at() throw.
    return device < 0 ? state().pinned_used : state().devices.at((size_t)device).used;
}

bool peer_enabled(int device, int peer_device) {
    std::lock_guard<std::recursive_mutex> guard(lock());
    const std::vector<int>& on = state().devices.at((size_t)device).peers_enabled;
    return std::find(on.begin(), on.end(), peer_device) != on.end();
}

// These read the object directly, so a null stream is not taken as the default stream here.
unsigned int stream_flags(cudaStream_t stream) { return stream->flags; }
int          stream_device(cudaStream_t stream) { return stream->device; }
uint64_t     release_threshold(cudaMemPool_t pool) { return pool->release_threshold; }
cublasMath_t math_mode(cublasHandle_t handle) { return handle->math; }
int          blas_device(cublasHandle_t handle) { return handle->device; }

void add_violation(const std::string& text) {
    std::lock_guard<std::recursive_mutex> guard(lock());
    violation(text);
}

} // namespace cuda_fake

// ---------------------------------------------------------------------------
// cuda_rt on the fake machine

using namespace cuda_fake;

namespace cuda_rt {

cudaError_t get_device_count(int* count) {
    FAKE_ENTRY("get_device_count");
    // A machine with a driver but no devices succeeds with a count of 0, so the fuller device
    // check is not used.
    if (!state().driver) return fail_with(cudaErrorInsufficientDriver);
    *count = (int)state().devices.size();
    return cudaSuccess;
}

cudaError_t get_device_properties(cudaDeviceProp* prop, int device) {
    FAKE_ENTRY("get_device_properties");
    FAKE_NEEDS_DEVICE();
    if (device < 0 || (size_t)device >= state().devices.size()) return fail_with(cudaErrorInvalidDevice);
    const device_spec& spec = state().devices[(size_t)device].spec;
    ::memset(prop, 0, sizeof *prop);
    // Cuts a name that is too long and still ends it with a zero byte.
    snprintf(prop->name, sizeof prop->name, "%s", spec.name.c_str());
    prop->totalGlobalMem      = spec.memory;
    prop->major               = spec.major;
    prop->minor               = spec.minor;
    prop->warpSize            = 32;
    // Has to agree with the limit begin_launch puts on a block's threads; shared memory uses the
    // same constant in both places.
    prop->maxThreadsPerBlock  = 1024;
    prop->sharedMemPerBlock   = k_max_shared_bytes;
    prop->multiProcessorCount = 40;
    return cudaSuccess;
}

cudaError_t get_device(int* device) {
    FAKE_ENTRY("get_device");
    FAKE_NEEDS_DEVICE();
    *device = t_current_device;
    return cudaSuccess;
}

cudaError_t set_device(int device) {
    FAKE_ENTRY("set_device");
    FAKE_NEEDS_DEVICE();
    if (device < 0 || (size_t)device >= state().devices.size()) return fail_with(cudaErrorInvalidDevice);
    t_current_device = device;
    return cudaSuccess;
}

cudaError_t device_synchronize() {
    FAKE_ENTRY("device_synchronize");
    FAKE_NEEDS_DEVICE();
    // Covers the calling thread's current device only; streams of other devices stay unordered
    // with the host.
    host_waits_for_device(t_current_device);
    return cudaSuccess;
}

cudaError_t device_can_access_peer(int* can_access, int device, int peer_device) {
    FAKE_ENTRY("device_can_access_peer");
    FAKE_NEEDS_DEVICE();
    const size_t n = state().devices.size();
    if (device < 0 || (size_t)device >= n || peer_device < 0 || (size_t)peer_device >= n) {
        return fail_with(cudaErrorInvalidDevice);
    }
    // Answers from what the machine was set up with, not from what has been enabled. A device is
    // not its own peer, so asking about itself gives 0.
    const std::vector<int>& peers = state().devices[(size_t)device].spec.peers;
    *can_access = device != peer_device && std::count(peers.begin(), peers.end(), peer_device) != 0;
    return cudaSuccess;
}

cudaError_t device_enable_peer_access(int peer_device, unsigned int flags) {
    FAKE_ENTRY("device_enable_peer_access");
    FAKE_NEEDS_DEVICE();
    // Access is granted one way: the current device may reach the peer's memory, and the reverse
    // needs a call with the peer current.
    device_state& d = state().devices[(size_t)t_current_device];
    if (flags != 0) return fail_with(cudaErrorInvalidValue);
    // A number that is no listed peer ends here, before the test for access already enabled.
    if (std::count(d.spec.peers.begin(), d.spec.peers.end(), peer_device) == 0) {
        return fail_with(cudaErrorPeerAccessUnsupported);
    }
    if (std::count(d.peers_enabled.begin(), d.peers_enabled.end(), peer_device) != 0) {
        return fail_with(cudaErrorPeerAccessAlreadyEnabled);
    }
    d.peers_enabled.push_back(peer_device);
    return cudaSuccess;
}

cudaError_t device_disable_peer_access(int peer_device) {
    FAKE_ENTRY("device_disable_peer_access");
    FAKE_NEEDS_DEVICE();
    std::vector<int>& on = state().devices[(size_t)t_current_device].peers_enabled;
    auto it = std::find(on.begin(), on.end(), peer_device);
    if (it == on.end()) return fail_with(cudaErrorPeerAccessNotEnabled);
    on.erase(it);
    return cudaSuccess;
}

// Reads and clears this thread's last error. It does not count as a call, so a failure cannot be
// injected into it.
cudaError_t get_last_error() {
    const cudaError_t e = t_last_error;
    t_last_error        = cudaSuccess;
    return e;
}

cudaError_t peek_at_last_error() { return t_last_error; }

// The runtime's own texts: the real table answers without a driver.
const char* get_error_string(cudaError_t error) { return cudaGetErrorString(error); }

cudaError_t malloc(void** ptr, size_t size) {
    FAKE_ENTRY("malloc");
    FAKE_NEEDS_DEVICE();
    *ptr = nullptr;
    // Zero bytes succeed with a null pointer, which free accepts.
    if (size == 0) return cudaSuccess;
    // The limit is the memory given to the fake device, tested before any host memory is mapped.
    if (!has_room(t_current_device, size)) return fail_with(cudaErrorMemoryAllocation);
    allocation* a = make_allocation(size, t_current_device, false);
    if (a == nullptr) return fail_with(cudaErrorMemoryAllocation);
    *ptr = a->base;
    return cudaSuccess;
}

cudaError_t free(void* ptr) {
    FAKE_ENTRY("free");
    FAKE_NEEDS_DEVICE();
    if (ptr == nullptr) return cudaSuccess;
    // Takes memory from malloc and from a pool alike, but not pinned memory, which has to go to
    // free_host.
    allocation* a = allocation_at(ptr, false, "free");
    if (a == nullptr) return fail_with(cudaErrorInvalidValue);
    // cudaFree waits for the device's work
    host_waits_for_device(-1);
    // The wait comes first, so freeing reports no order fault, unlike free_async.
    release(*a);
    return cudaSuccess;
}

cudaError_t malloc_host(void** ptr, size_t size) {
    FAKE_ENTRY("malloc_host");
    FAKE_NEEDS_DEVICE();
    *ptr          = nullptr;
    // Zero bytes become 1, so the caller gets a real pointer, unlike with malloc. The -1 marks the
    // memory as pinned, and no device's limit applies to it.
    allocation* a = make_allocation(size > 0 ? size : 1, -1, false);
    if (a == nullptr) return fail_with(cudaErrorMemoryAllocation);
    *ptr = a->base;
    return cudaSuccess;
}

cudaError_t free_host(void* ptr) {
    FAKE_ENTRY("free_host");
    FAKE_NEEDS_DEVICE();
    if (ptr == nullptr) return cudaSuccess;
    allocation* a = allocation_at(ptr, true, "free_host");
    if (a == nullptr) return fail_with(cudaErrorInvalidValue);
    // Work of any device may use pinned memory, so the host waits for all of them.
    host_waits_for_device(-1);
    release(*a);
    return cudaSuccess;
}

cudaError_t device_get_default_mem_pool(cudaMemPool_t* pool, int device) {
    FAKE_ENTRY("device_get_default_mem_pool");
    FAKE_NEEDS_DEVICE();
    if (device < 0 || (size_t)device >= state().devices.size()) return fail_with(cudaErrorInvalidDevice);
    device_state& d = state().devices[(size_t)device];
    // Each device has a pool object, but it is handed out only where the device is set up to
    // support pools. The device keeps ownership.
    if (!d.spec.memory_pool) return fail_with(cudaErrorNotSupported);
    *pool = d.pool.get();
    return cudaSuccess;
}

cudaError_t mem_pool_set_attribute(cudaMemPool_t pool, cudaMemPoolAttr attr, void* value) {
    FAKE_ENTRY("mem_pool_set_attribute");
    FAKE_NEEDS_DEVICE();
    // The value must point to a uint64_t. Other attributes are accepted and have no effect.
    if (attr == cudaMemPoolAttrReleaseThreshold) ::memcpy(&pool->release_threshold, value, sizeof(uint64_t));
    return cudaSuccess;
}

// The room and the memory are those of the pool's device, while the order is that of the stream.
// The whole block is noted as written at this tick, so another stream that touches it without
// waiting for this one is reported.
cudaError_t malloc_from_pool_async(void** ptr, size_t size, cudaMemPool_t pool, cudaStream_t stream) {
    FAKE_ENTRY("malloc_from_pool_async");
    FAKE_NEEDS_DEVICE();
    CUstream_st* s = resolve(stream);
    *ptr           = nullptr;
    if (size == 0) return cudaSuccess;
    if (!has_room(pool->device, size)) return fail_with(cudaErrorMemoryAllocation);
    // Comes after the checks, so a request refused for lack of room does not advance the stream.
    enqueue(s);
    allocation* a = make_allocation(size, pool->device, true);
    if (a == nullptr) return fail_with(cudaErrorMemoryAllocation);
    // the memory belongs to the stream's order from here on
    a->writes.push_back({s->id, clock_at(s->clock, s->id), bytes_at(0, a->size)});
    *ptr = a->base;
    return cudaSuccess;
}

cudaError_t free_async(void* ptr, cudaStream_t stream) {
    FAKE_ENTRY("free_async");
    FAKE_NEEDS_DEVICE();
    if (ptr == nullptr) return cudaSuccess;
    allocation* a = allocation_at(ptr, false, "free_async");
    if (a == nullptr) return fail_with(cudaErrorInvalidValue);
    CUstream_st* s = resolve(stream);
    enqueue(s);
    // Freeing counts as a read of the whole block, which reports writes of other streams this one
    // has not waited for. Noting it as a write would be pointless, as the record goes with the
    // allocation.
    access(s, *a, bytes_at(0, a->size), false, "free_async");
    // The memory goes at once, not when the stream gets there, so a later touch from the host hits
    // inaccessible pages.
    release(*a);
    return cudaSuccess;
}

cudaError_t memcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
    FAKE_ENTRY("memcpy");
    FAKE_NEEDS_DEVICE();
    CUstream_st* s = resolve(nullptr);
    enqueue(s);
    // A plain copy is a single row, with count as both its width and its pitches.
    if (const cudaError_t e = check_copy("memcpy", s, dst, count, src, count, count, 1, kind)) return e;
    ::memmove(dst, src, count);
    record({"memcpy", s->device, s->ordinal, dim3(), dim3(), count, kind});
    // This is what makes the call synchronous; without it later work on other streams would be
    // reported as unordered with this copy.
    host_waits_for(s);
    return cudaSuccess;
}

// The bytes move before the call returns, but the host's clock is left alone, so using the result
// elsewhere without a wait is still reported.
cudaError_t memcpy_async(void* dst, const void* src, size_t count, cudaMemcpyKind kind,
                         cudaStream_t stream) {
    FAKE_ENTRY("memcpy_async");
    FAKE_NEEDS_DEVICE();
    CUstream_st* s = resolve(stream);
    enqueue(s);
    if (const cudaError_t e = check_copy("memcpy_async", s, dst, count, src, count, count, 1, kind)) {
        return e;
    }
    ::memmove(dst, src, count);
    record({"memcpy_async", s->device, s->ordinal, dim3(), dim3(), count, kind});
    return cudaSuccess;
}

namespace {

cudaError_t copy_2d(const char* call, CUstream_st* s, void* dst, size_t dpitch, const void* src,
                    size_t spitch, size_t width, size_t height, cudaMemcpyKind kind) {
    // Tested before the empty case, so a pitch that is too small fails even with a height of 0.
    if (width > dpitch || width > spitch) return fail_with(cudaErrorInvalidPitchValue);
    // Also keeps check_copy from being called with 0 rows. Nothing is recorded, though the caller
    // has already ticked the stream.
    if (height == 0 || width == 0) return cudaSuccess;
    if (const cudaError_t e = check_copy(call, s, dst, dpitch, src, spitch, width, height, kind)) {
        return e;
    }
    // Goes row by row so that the padding between rows in dst keeps its contents.
    for (size_t row = 0; row < height; ++row) {
        ::memmove((char*)dst + row * dpitch, (const char*)src + row * spitch, width);
    }
    record({call, s->device, s->ordinal, dim3(), dim3(), width * height, kind});
    return cudaSuccess;
}

cudaError_t fill(const char* call, CUstream_st* s, void* ptr, int value, size_t count) {
    // Looks the full range up at once, so a fill that starts inside an allocation and runs past it
    // fails before a byte is written.
    allocation* a = find(ptr, count);
    if (a == nullptr || a->device < 0) {
        violation(std::string(call) + " of " + std::to_string(count) + " bytes at " + pointer_text(ptr) +
                  " is not inside device memory");
        return fail_with(cudaErrorInvalidValue);
    }
    access(s, *a, span(*a, ptr, count), true, call);
    ::memset(ptr, value, count);
    record({call, s->device, s->ordinal, dim3(), dim3(), count, cudaMemcpyDefault});
    return cudaSuccess;
}

} // namespace

cudaError_t memcpy_2d(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width,
                      size_t height, cudaMemcpyKind kind) {
    FAKE_ENTRY("memcpy_2d");
    FAKE_NEEDS_DEVICE();
    CUstream_st* s = resolve(nullptr);
    enqueue(s);
    // The result is held back so that the host waits for the stream whether or not the copy passed
    // its checks.
    const cudaError_t e = copy_2d("memcpy_2d", s, dst, dpitch, src, spitch, width, height, kind);
    host_waits_for(s);
    return e;
}

cudaError_t memcpy_2d_async(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width,
                            size_t height, cudaMemcpyKind kind, cudaStream_t stream) {
    FAKE_ENTRY("memcpy_2d_async");
    FAKE_NEEDS_DEVICE();
    CUstream_st* s = resolve(stream);
    enqueue(s);
    return copy_2d("memcpy_2d_async", s, dst, dpitch, src, spitch, width, height, kind);
}

cudaError_t memset(void* ptr, int value, size_t count) {
    FAKE_ENTRY("memset");
    FAKE_NEEDS_DEVICE();
    CUstream_st* s = resolve(nullptr);
    enqueue(s);
    const cudaError_t e = fill("memset", s, ptr, value, count);
    // As with memcpy_2d, the wait happens on failure too.
    host_waits_for(s);
    return e;
}

cudaError_t memset_async(void* ptr, int value, size_t count, cudaStream_t stream) {
    FAKE_ENTRY("memset_async");
    FAKE_NEEDS_DEVICE();
    CUstream_st* s = resolve(stream);
    enqueue(s);
    return fill("memset_async", s, ptr, value, count);
}

cudaError_t stream_create_with_flags(cudaStream_t* stream, unsigned int flags) {
    FAKE_ENTRY("stream_create_with_flags");
    FAKE_NEEDS_DEVICE();
    machine& m = state();
    auto     s = std::make_unique<CUstream_st>();
    s->device  = t_current_device;
    // The id counts streams over the whole machine, the ordinal those made on this device. With
    // two devices the default streams hold ids 0 and 1, so the first stream created gets id 2.
    s->id      = (int)m.streams.size();
    s->ordinal = m.devices[(size_t)t_current_device].streams_made++;
    s->flags   = flags;
    m.streams.push_back(s.get());
    *stream = s.get();
    // m.streams holds plain pointers to all streams, default ones included; this list owns the
    // created ones and keeps them alive until the machine is cleared.
    m.owned_streams.push_back(std::move(s));
    return cudaSuccess;
}

cudaError_t stream_synchronize(cudaStream_t stream) {
    FAKE_ENTRY("stream_synchronize");
    FAKE_NEEDS_DEVICE();
    host_waits_for(resolve(stream));
    return cudaSuccess;
}

// Joins the event's clock into the stream's, so work queued there afterwards is ordered after what
// the event saw. The event may belong to another device, which is how streams of two devices are
// ordered without the host.
cudaError_t stream_wait_event(cudaStream_t stream, cudaEvent_t event, unsigned int flags) {
    FAKE_ENTRY("stream_wait_event");
    FAKE_NEEDS_DEVICE();
    (void)flags;
    // waiting for an event never recorded returns at once
    if (event->recorded) join(resolve(stream)->clock, event->clock);
    return cudaSuccess;
}

cudaError_t event_create_with_flags(cudaEvent_t* event, unsigned int flags) {
    FAKE_ENTRY("event_create_with_flags");
    FAKE_NEEDS_DEVICE();
    (void)flags;
    auto e    = std::make_unique<CUevent_st>();
    // An event belongs to the device current at its creation, and event_record holds it to that.
    e->device = t_current_device;
    *event    = e.get();
    state().events.push_back(std::move(e));
    return cudaSuccess;
}

cudaError_t event_destroy(cudaEvent_t event) {
    FAKE_ENTRY("event_destroy");
    FAKE_NEEDS_DEVICE();
    auto& events = state().events;
    // Compares addresses without following the pointer, so null or an event already destroyed
    // gives an error. Streams that waited for the event keep what they joined from its clock.
    auto  it     = std::find_if(events.begin(), events.end(), [&](auto& e) { return e.get() == event; });
    if (it == events.end()) return fail_with(cudaErrorInvalidResourceHandle);
    events.erase(it);
    return cudaSuccess;
}

cudaError_t event_record(cudaEvent_t event, cudaStream_t stream) {
    FAKE_ENTRY("event_record");
    FAKE_NEEDS_DEVICE();
    CUstream_st* s = resolve(stream);
    // Recording is tied to the event's own device; waiting for it is not.
    if (event->device != s->device) {
        violation("an event of device " + std::to_string(event->device) + " recorded on a stream of device " +
                  std::to_string(s->device));
        return fail_with(cudaErrorInvalidResourceHandle);
    }
    enqueue(s);
    event->recorded = true;
    // A snapshot: work queued on the stream later is not part of it, and recording again replaces
    // it.
    event->clock    = s->clock;
    return cudaSuccess;
}

cudaError_t event_synchronize(cudaEvent_t event) {
    FAKE_ENTRY("event_synchronize");
    FAKE_NEEDS_DEVICE();
    // The host learns only what the event saw: if it was recorded at tick 4 and the stream has
    // reached 6, ticks 5 and 6 remain unordered with the host.
    if (event->recorded) join(state().host, event->clock);
    return cudaSuccess;
}

} // namespace cuda_rt
