// Model file access: a stdio file with its size known from the start, a
// read-only mapping of a whole file with read-ahead or NUMA advice, and a
// page-granular memory lock that grows with the load.
#include "loader.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

// ---------------------------------------------------------------------------
// llama_file

llama_file::llama_file(const char* fname, const char* mode) {
    stream = fopen(fname, mode);
    if (stream == nullptr) {
        throw std::runtime_error(format("failed to open %s: %s", fname, strerror(errno)));
    }
    // A stream that cannot be positioned (a pipe) has no size: nothing is
    // left open when it is refused.
    try {
        // The size is found by seeking to the end and asking for the position; the seek back to 0
        // lets the first read start at the beginning.
        set_position(0, SEEK_END);
        size = get_position();
        set_position(0, SEEK_SET);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the stream is
        // closed by hand.
        fclose(stream);
        stream = nullptr;
        throw;
    }
}

llama_file::~llama_file() {
    // The result of fclose is dropped, so a caller that must know its buffered writes succeeded
    // calls flush first.
    if (stream) fclose(stream);
}

size_t llama_file::get_position() const {
    errno = 0;
    const long ret = ftell(stream);
    if (ret == -1) {
        throw std::runtime_error(format("failed to query the file position: %s", strerror(errno)));
    }
    return (size_t)ret;
}

void llama_file::set_position(size_t offset, int whence) const {
    errno = 0;
    // fseek takes a signed long, so a larger offset is refused before the cast below could change
    // its value.
    if (offset > (size_t)LONG_MAX) {
        throw std::runtime_error(format("failed to seek to offset %zu: beyond what a file can hold",
                                        offset));
    }
    const int ret = fseek(stream, (long)offset, whence);
    if (ret != 0) {
        throw std::runtime_error(format("failed to seek to offset %zu: %s", offset, strerror(errno)));
    }
}

void llama_file::read_raw(void* ptr, size_t len) const {
    // fread returns 0 for a zero length, which the checks below would take for the end of the
    // file.
    if (len == 0) return;
    errno = 0;
    // The block is read as one item, so the result is 1 when complete and 0 when short. The
    // stream's error flag is tested first, which leaves the end of the file as the cause of a
    // short read.
    const size_t ret = fread(ptr, len, 1, stream);
    if (ferror(stream)) {
        throw std::runtime_error(format("read error: %s", strerror(errno)));
    }
    if (ret != 1) {
        throw std::runtime_error("unexpectedly reached end of file");
    }
}

uint32_t llama_file::read_uint32() const {
    uint32_t ret;
    // The bytes are taken in the machine's own order, matching write_uint32.
    read_raw(&ret, sizeof(ret));
    return ret;
}

void llama_file::write_raw(const void* ptr, size_t len) const {
    if (len == 0) return;
    errno = 0;
    const size_t ret = fwrite(ptr, len, 1, stream);
    if (ret != 1) {
        throw std::runtime_error(format("write error: %s", strerror(errno)));
    }
}

void llama_file::write_uint32(uint32_t val) const { write_raw(&val, sizeof(val)); }

void llama_file::flush() const {
    if (fflush(stream) != 0) {
        throw std::runtime_error(format("write error: %s", strerror(errno)));
    }
}

// ---------------------------------------------------------------------------
// llama_mmap

llama_mmap::plan llama_mmap::plan_for(size_t file_size, size_t prefetch, bool numa) {
    // NUMA is decided first and overrides prefetch. With neither, the advice length is 0 and the
    // constructor gives no advice.
    if (numa) {
        // pages are read where the threads touch them, never all up front
        return {MAP_SHARED, POSIX_MADV_RANDOM, file_size};
    }
    if (prefetch > 0) {
        // The advised length is cut to the file: for 1000 bytes, a prefetch of 300 stays 300 and
        // 5000 becomes 1000.
        return {MAP_SHARED | MAP_POPULATE, POSIX_MADV_WILLNEED,
                prefetch < file_size ? prefetch : file_size};
    }
    return {MAP_SHARED, 0, 0};
}

llama_mmap::llama_mmap(const llama_file* file, size_t prefetch, bool numa) {
    size = file->size;
    const plan p = plan_for(size, prefetch, numa);
    const int fd = fileno(file->stream);
    addr = mmap(nullptr, size, PROT_READ, p.flags, fd, 0);
    if (addr == MAP_FAILED) {
        addr = nullptr;
        throw std::runtime_error(format("mmap failed: %s", strerror(errno)));
    }
    if (p.advice_len > 0) {
        // posix_madvise reports through its result, not errno
        const int err = posix_madvise(addr, p.advice_len, p.advice);
        // Advice is a hint and the mapping works without it, so a failure warns instead of
        // throwing.
        if (err != 0) {
            fprintf(stderr, "warning: posix_madvise(.., %s) failed: %s\n",
                    p.advice == POSIX_MADV_RANDOM ? "POSIX_MADV_RANDOM" : "POSIX_MADV_WILLNEED",
                    strerror(err));
        }
    }
}

llama_mmap::~llama_mmap() {
    if (addr) munmap(addr, size);
}

// ---------------------------------------------------------------------------
// llama_mlock

size_t llama_mlock::page_size() { return (size_t)sysconf(_SC_PAGESIZE); }

void llama_mlock::attach(void* ptr) {
    // One object serves one buffer: size counts bytes locked from addr, so a second attach would
    // make it false.
    GGML_ASSERT(addr == NULL && size == 0);
    addr = ptr;
}

void llama_mlock::lock_up_to(size_t target_size) {
    GGML_ASSERT(addr);
    // After one failure later calls do nothing; the pages locked before it stay locked until
    // destruction.
    if (lock_failed) return;
    const size_t page = page_size();
    // Rounds up to whole pages, which needs a power-of-two page size: with 4096, a target of 5000
    // gives 9095 & ~4095 = 8192. If 4096 bytes are locked already, the call below adds the next
    // 4096.
    target_size = (target_size + page - 1) & ~(page - 1);
    if (target_size <= size) return;

    const size_t len = target_size - size;
    if (mlock((char*)addr + size, len) == 0) {
        size = target_size;
        return;
    }

    // Saved at once, because getrlimit may overwrite errno.
    const int err = errno;
    const char* hint = "";
    struct rlimit lock_limit;
    if (err == ENOMEM && getrlimit(RLIMIT_MEMLOCK, &lock_limit) == 0) {
        // the soft limit could only be raised by the one who may raise the hard one
        const rlim_t wanted = lock_limit.rlim_cur > RLIM_INFINITY - len ? RLIM_INFINITY
                                                                         : lock_limit.rlim_cur + len;
        if (lock_limit.rlim_max <= wanted) hint = "Try increasing RLIMIT_MLOCK ('ulimit -l' as root).\n";
    }
    fprintf(stderr, "warning: failed to mlock %zu-byte buffer (after previously locking %zu bytes): %s\n%s",
            len, size, strerror(err), hint);
    lock_failed = true;
}

llama_mlock::~llama_mlock() {
    if (size > 0 && munlock(addr, size) != 0) {
        fprintf(stderr, "warning: failed to munlock buffer: %s\n", strerror(errno));
    }
}
