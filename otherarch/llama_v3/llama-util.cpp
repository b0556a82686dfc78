// The legacy runtimes' toolbox: string and shape formatting, tensor sizes
// with an overflow check, the mapping with its read-ahead advice, the memory
// lock's checks, host buffers, and the v3 logger with its callback.
#include "llama-util.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <sys/mman.h>

#undef LLAMA_V3_SOURCE
#define LLAMA_V3_SOURCE "./otherarch/llama-util"

void llama_v3_abort_assert(const char* unit, int line, const char* cond) {
    // abort() need not flush stdio buffers, so pending output is pushed out first and appears
    // ahead of the message.
    fflush(stdout);
    fprintf(stderr, "LLAMA_V3_ASSERT: %s:%d: %s\n", unit, line, cond);
    abort();
}

// ---------------------------------------------------------------------------
// Formatting

std::string llama_v3_format(const char* fmt, ...) {
    va_list ap;
    va_list ap2;
    va_start(ap, fmt);
    // The measuring pass uses up ap, so the printing pass needs its own copy, taken beforehand.
    // For "%d tokens" with 42 the first pass returns 9 and the buffer gets 10 bytes, the last for
    // the terminator.
    va_copy(ap2, ap);
    const int size = vsnprintf(nullptr, 0, fmt, ap);
    LLAMA_V3_ASSERT(size >= 0 && size < INT_MAX);
    std::vector<char> buf((size_t)size + 1);
    const int size2 = vsnprintf(buf.data(), buf.size(), fmt, ap2);
    LLAMA_V3_ASSERT(size2 == size);
    va_end(ap2);
    va_end(ap);
    return std::string(buf.data(), (size_t)size);
}

std::string llama_v3_format_tensor_shape(const std::vector<uint32_t>& ne) {
    char buf[256];
    snprintf(buf, sizeof(buf), "%5u", ne.at(0));
    for (size_t i = 1; i < ne.size(); i++) {
        // At most 255, so at least one byte is always left for the terminator; a very long shape
        // is cut rather than overrunning buf. {4096, 32000} gives " 4096 x 32000".
        const size_t used = strlen(buf);
        snprintf(buf + used, sizeof(buf) - used, " x %5u", ne[i]);
    }
    return buf;
}

size_t llama_v3_calc_tensor_size(const std::vector<uint32_t>& ne, enum ggml_type type) {
    // Starts from the bytes of one block, not of one element; the division at the end corrects for
    // the elements in a block. For F32, {4096, 32000} gives 4 * 4096 * 32000 = 524288000 bytes.
    uint64_t size = ggml_type_size(type);
    for (uint32_t dim : ne) {
        uint64_t product;
        // The product goes to a separate variable so that size still holds the left factor for the
        // message. The test covers the undivided product, so a shape can be refused although its
        // final size would fit.
        if (__builtin_mul_overflow(size, (uint64_t)dim, &product)) {
            throw std::runtime_error(llama_v3_format("overflow multiplying %llu * %llu",
                                                     (unsigned long long)size,
                                                     (unsigned long long)dim));
        }
        size = product;
    }
    return size / ggml_blck_size(type);
}

// ---------------------------------------------------------------------------
// File, mapping, lock, host buffer

std::string llama_v3_file::read_string(uint32_t len) const {
    // The memory is taken before anything is read, so callers should bound len by left() first.
    // Zero bytes inside the text are kept.
    std::string text(len, '\0');
    read_raw(&text[0], len);
    return text;
}

llama_v3_mmap::llama_v3_mmap(const llama_v3_file* file, size_t prefetch, bool numa) {
    size = file->size;
    if (numa) prefetch = 0; // pages are read where the threads touch them
    // MAP_POPULATE reads the whole file during the call, so it is used only when prefetch covers
    // it; a smaller prefetch relies on the advice below.
    const int flags = MAP_SHARED | (prefetch >= size ? MAP_POPULATE : 0);
    addr = mmap(nullptr, size, PROT_READ, flags, fileno(file->stream), 0);
    if (addr == MAP_FAILED) {
        // MAP_FAILED is not a null pointer, so it is replaced to keep addr either null or a real
        // mapping.
        addr = nullptr;
        throw std::runtime_error(llama_v3_format("mmap failed: %s", strerror(errno)));
    }
    // Advice only affects speed and the mapping works without it, so a failure is a warning, not
    // an exception.
    if (prefetch > 0 && madvise(addr, prefetch < size ? prefetch : size, MADV_WILLNEED) != 0) {
        fprintf(stderr, "warning: madvise(.., MADV_WILLNEED) failed: %s\n", strerror(errno));
    }
    if (numa && madvise(addr, size, MADV_RANDOM) != 0) {
        fprintf(stderr, "warning: madvise(.., MADV_RANDOM) failed: %s\n", strerror(errno));
    }
}

llama_v3_mmap::~llama_v3_mmap() {
    if (addr) munmap(addr, size);
}

// The order of use is checked here too, so that a misuse names this unit.
void llama_v3_mlock::init(void* ptr) {
    // One lock object serves one address for its whole life; a second init would lose track of the
    // pages already locked.
    LLAMA_V3_ASSERT(addr == NULL && size == 0);
    attach(ptr);
}

void llama_v3_mlock::grow_to(size_t target_size) {
    // init must have supplied a non-null address first.
    LLAMA_V3_ASSERT(addr);
    lock_up_to(target_size);
}

void llama_v3_host_buffer::resize(size_t len) {
    // The base reports failure by its return value; throwing here spares callers a check after
    // each resize.
    if (!llama_buffer::resize(len)) {
        throw std::runtime_error(
            llama_v3_format("cannot allocate %zu bytes of host memory", len));
    }
}

// ---------------------------------------------------------------------------
// Logging

namespace {

// Process-wide and unlocked: set it before other threads log.
struct llama_v3_log_state {
    llama_v3_log_callback callback  = llama_v3_log_callback_default;
    void*                 user_data = nullptr;
};

llama_v3_log_state g_log;

} // namespace

void llama_v3_log_callback_default(enum llama_v3_log_level level, const char* text,
                                   void* user_data) {
    (void)level;
    (void)user_data;
    // The text is already formatted, so it is not passed as a format string: a % in it prints as
    // it is.
    fputs(text, stderr);
    fflush(stderr);
}

extern "C" void llama_v3_log_set(llama_v3_log_callback log_callback, void* user_data) {
    // A null callback restores the default, so the logger can call g_log.callback without testing
    // it. user_data is stored in either case.
    g_log.callback  = log_callback ? log_callback : llama_v3_log_callback_default;
    g_log.user_data = user_data;
}

void llama_v3_log_v(enum llama_v3_log_level level, const char* fmt, va_list args) {
    // The lambda captures nothing so that it can serve as a plain function pointer; the level
    // therefore travels through the data pointer, which refers to this call's own parameter.
    llama_format_whole(
        fmt, args,
        [](const char* text, void* data) {
            g_log.callback(*(const llama_v3_log_level*)data, text, g_log.user_data);
        },
        &level);
}

void llama_v3_log(enum llama_v3_log_level level, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    llama_v3_log_v(level, fmt, args);
    va_end(args);
}

void llama_v3_log_info(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    // Goes to the va_list form because a variadic function cannot hand its arguments on to another
    // variadic one.
    llama_v3_log_v(LLAMA_V3_LOG_LEVEL_INFO, fmt, args);
    va_end(args);
}

void llama_v3_log_warn(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    llama_v3_log_v(LLAMA_V3_LOG_LEVEL_WARN, fmt, args);
    va_end(args);
}
