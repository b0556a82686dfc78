// The host walker's fibers and scheduler (see walker.h).
#include "cuda-fake.h"
#include "fiber.h"
#include "walker.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace cuda_emu {

namespace {

constexpr size_t k_stack_bytes = 128 * 1024;

enum class lane_state { ready, at_barrier, at_shuffle, done };

// One thread of the block: a fiber on a stack of its own.
struct lane {
    fiber       self;
    char*       stack = nullptr; // k_stack_bytes above a guard page
    lane_state  state = lane_state::ready;
    uint64_t    shuffle_value  = 0;
    int         shuffle_mask   = 0;
    uint64_t    shuffle_result = 0;
    cuda_thread thread;
};

std::string block_text(const char* kernel, uint3 b) {
    return std::string("kernel ") + kernel + " block (" + std::to_string(b.x) + ", " +
           std::to_string(b.y) + ", " + std::to_string(b.z) + ")";
}

class block_walker final : public cuda_walker {
public:
    ~block_walker() {
        const size_t page = (size_t)sysconf(_SC_PAGESIZE);
        for (lane& l : lanes_) {
            if (l.stack != nullptr) munmap(l.stack - page, k_stack_bytes + page);
        }
        free(shared_);
    }

    void barrier() override {
        lanes_[current_].state = lane_state::at_barrier;
        yield();
    }

    uint64_t shfl_xor(uint64_t value_bits, int lane_mask) override {
        lane& l         = lanes_[current_];
        l.state         = lane_state::at_shuffle;
        l.shuffle_value = value_bits;
        l.shuffle_mask  = lane_mask;
        yield();
        return l.shuffle_result;
    }

    void walk(dim3 grid, dim3 block, size_t static_shared, size_t dynamic_shared,
              const kernel_body& body, const char* kernel) {
        const size_t threads = (size_t)block.x * block.y * block.z;
        prepare(threads, static_shared, dynamic_shared);
        body_   = &body;
        kernel_ = kernel;
        for (unsigned z = 0; z < grid.z; ++z) {
            for (unsigned y = 0; y < grid.y; ++y) {
                for (unsigned x = 0; x < grid.x; ++x) {
                    if (!run_block(grid, block, uint3{x, y, z})) return;
                }
            }
        }
    }

private:
    static void lane_main();

    void yield() { fiber_switch(&lanes_[current_].self, &scheduler_); }

    void prepare(size_t threads, size_t static_shared, size_t dynamic_shared) {
        const size_t page = (size_t)sysconf(_SC_PAGESIZE);
        if (lanes_.size() < threads) lanes_.resize(threads);
        for (size_t i = 0; i < threads; ++i) {
            if (lanes_[i].stack != nullptr) continue;
            void* map = mmap(nullptr, k_stack_bytes + page, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (map == MAP_FAILED) abort();
            mprotect(map, page, PROT_NONE); // stacks grow down onto it
            lanes_[i].stack = (char*)map + page;
        }
        dynamic_offset_ = (static_shared + 15) / 16 * 16;
        shared_bytes_   = dynamic_offset_ + dynamic_shared;
        free(shared_);
        shared_ = nullptr;
        if (posix_memalign(&shared_, 64, shared_bytes_ > 0 ? shared_bytes_ : 1) != 0) abort();
        threads_ = threads;
    }

    // Runs one block to its end; false when it cannot end.
    bool run_block(dim3 grid, dim3 block, uint3 block_id) {
        memset(shared_, 0xFF, shared_bytes_);
        for (size_t i = 0; i < threads_; ++i) {
            lane& l  = lanes_[i];
            l.state  = lane_state::ready;
            l.thread = cuda_thread{uint3{(unsigned)(i % block.x), (unsigned)(i / block.x % block.y),
                                         (unsigned)(i / ((size_t)block.x * block.y))},
                                   block_id,
                                   block,
                                   grid,
                                   shared_,
                                   (char*)shared_ + dynamic_offset_,
                                   this};
            fiber_prepare(l.self, l.stack + k_stack_bytes, &block_walker::lane_main);
        }
        for (;;) {
            // every ready thread runs its next phase
            for (size_t i = 0; i < threads_; ++i) {
                if (lanes_[i].state != lane_state::ready) continue;
                current_ = i;
                fiber_switch(&scheduler_, &lanes_[i].self);
            }
            if (release_shuffles(block_id)) continue;
            size_t live = 0, waiting = 0;
            for (size_t i = 0; i < threads_; ++i) {
                if (lanes_[i].state == lane_state::done) continue;
                ++live;
                if (lanes_[i].state == lane_state::at_barrier) ++waiting;
            }
            if (live == 0) return true;
            if (waiting == live) {
                for (size_t i = 0; i < threads_; ++i) {
                    if (lanes_[i].state == lane_state::at_barrier) lanes_[i].state = lane_state::ready;
                }
                continue;
            }
            cuda_fake::add_violation(block_text(kernel_, block_id) + ": " + std::to_string(waiting) +
                                     " of " + std::to_string(live) +
                                     " live threads wait at a barrier, the others at a shuffle "
                                     "their warp never completes");
            return false;
        }
    }

    // Completes every warp whose live lanes all wait at a shuffle.
    bool release_shuffles(uint3 block_id) {
        bool released = false;
        for (size_t first = 0; first < threads_; first += WARP_SIZE) {
            const size_t end = std::min(first + WARP_SIZE, threads_);
            size_t live = 0, waiting = 0;
            for (size_t i = first; i < end; ++i) {
                if (lanes_[i].state == lane_state::done) continue;
                ++live;
                if (lanes_[i].state == lane_state::at_shuffle) ++waiting;
            }
            if (waiting == 0 || waiting != live) continue;
            if (live != WARP_SIZE) {
                cuda_fake::add_violation(block_text(kernel_, block_id) + ": a full-warp shuffle in warp " +
                                         std::to_string(first / WARP_SIZE) + " with " +
                                         std::to_string(live) + " live lanes");
            }
            for (size_t i = first; i < end; ++i) {
                lane& l = lanes_[i];
                if (l.state != lane_state::at_shuffle) continue;
                if (l.shuffle_mask != lanes_[first].shuffle_mask) {
                    cuda_fake::add_violation(block_text(kernel_, block_id) +
                                             ": lanes of one warp shuffle with different masks");
                }
                const size_t partner = first + ((i - first) ^ (size_t)(l.shuffle_mask & (WARP_SIZE - 1)));
                const bool   present = partner < end && lanes_[partner].state == lane_state::at_shuffle;
                l.shuffle_result     = present ? lanes_[partner].shuffle_value : l.shuffle_value;
            }
            for (size_t i = first; i < end; ++i) {
                if (lanes_[i].state == lane_state::at_shuffle) lanes_[i].state = lane_state::ready;
            }
            released = true;
        }
        return released;
    }

    std::vector<lane>  lanes_;
    fiber              scheduler_;
    size_t             threads_ = 0;
    size_t             current_ = 0;
    void*              shared_  = nullptr;
    size_t             shared_bytes_   = 0;
    size_t             dynamic_offset_ = 0;
    const kernel_body* body_   = nullptr;
    const char*        kernel_ = "";
};

thread_local std::unique_ptr<block_walker> t_walker;

void block_walker::lane_main() {
    block_walker& w = *t_walker;
    lane&         l = w.lanes_[w.current_];
    (*w.body_)(l.thread);
    l.state = lane_state::done;
    fiber_switch(&l.self, &w.scheduler_);
    abort(); // a finished thread is never resumed
}

} // namespace

void walk(dim3 grid, dim3 block, size_t static_shared, size_t dynamic_shared, const kernel_body& body,
          const char* kernel) {
    if (!t_walker) t_walker = std::make_unique<block_walker>();
    t_walker->walk(grid, block, static_shared, dynamic_shared, body, kernel);
}

} // namespace cuda_emu
