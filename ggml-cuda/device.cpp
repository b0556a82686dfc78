// Device set-up of the CUDA backend: the one-time discovery with its console
// lines, the default row split, per-device streams, cuBLAS handles and memory
// pools; device queries and switching, peer access, and the failure reports.
#include "cuda-impl.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

bool           g_cuda_ready = false;
int            g_compute_capabilities[GGML_CUDA_MAX_DEVICES] = {0};
int            g_cuda_device_ids[GGML_CUDA_MAX_DEVICES]      = {0};
cudaStream_t   g_cuda_streams[GGML_CUDA_MAX_DEVICES][GGML_CUDA_MAX_STREAMS] = {{nullptr}};
cublasHandle_t g_cublas_handles[GGML_CUDA_MAX_DEVICES] = {nullptr};
cudaMemPool_t  g_cuda_mem_pools[GGML_CUDA_MAX_DEVICES] = {nullptr};
bool           g_peer_access_on = false;

// ---------------------------------------------------------------------------
// Failures

namespace {

void print_current_device() {
    int device = -1;
    cuda_rt::get_device(&device);
    fprintf(stderr, "current device: %d\n", device);
}

} // namespace

void ggml_cuda_fail(cudaError_t error, const char* unit, int line) {
    fprintf(stderr, "\nCUDA error %d at %s:%d: %s\n", (int)error, unit, line,
            cuda_rt::get_error_string(error));
    print_current_device();
    exit(1);
}

void ggml_cublas_fail(cublasStatus_t status, const char* unit, int line) {
    fprintf(stderr, "\ncuBLAS error %d at %s:%d\n", (int)status, unit, line);
    print_current_device();
    exit(1);
}

void ggml_cuda_ignore_error(cudaError_t error) {
    if (error != cudaSuccess) cuda_rt::get_last_error();
}

// ---------------------------------------------------------------------------
// Discovery

namespace {

// The kernels are built for sm_75 only.
constexpr int k_min_compute_capability = 750;

struct found_device {
    int            id; // the runtime's number
    cudaDeviceProp prop;
};

int compute_capability(const cudaDeviceProp& prop) { return 100 * prop.major + 10 * prop.minor; }

// The usable devices in the runtime's order, the first `capacity` of them
// stored; the answer counts them all. A failing count (no driver, no device)
// means none; a warning from `caller` (none when null) names each device
// left out.
int find_devices(const char* caller, found_device* found, int capacity) {
    int count = 0;
    const cudaError_t counted = cuda_rt::get_device_count(&count);
    if (counted != cudaSuccess) {
        ggml_cuda_ignore_error(counted);
        return 0;
    }
    int usable = 0;
    for (int id = 0; id < count; ++id) {
        found_device d;
        d.id = id;
        CUDA_CHECK(cuda_rt::get_device_properties(&d.prop, id));
        if (compute_capability(d.prop) < k_min_compute_capability) {
            if (caller != nullptr) {
                fprintf(stderr,
                        "%s: warning: device %d (%s, compute capability %d.%d) is left out: this "
                        "build runs on compute capability 7.5 and above\n",
                        caller, id, d.prop.name, d.prop.major, d.prop.minor);
            }
            continue;
        }
        if (usable < capacity) found[usable] = d;
        ++usable;
    }
    return usable;
}

} // namespace

void ggml_init_cublas(void) {
    if (g_cuda_ready) return;

    found_device devices[GGML_CUDA_MAX_DEVICES];
    g_device_count = find_devices("ggml_init_cublas", devices, GGML_CUDA_MAX_DEVICES);
    GGML_ASSERT(g_device_count <= GGML_CUDA_MAX_DEVICES);

    fprintf(stderr, "%s: GGML_CUDA_FORCE_MMQ:   %s\n", "ggml_init_cublas", "maybe");
    fprintf(stderr, "%s: CUDA_USE_TENSOR_CORES: %s\n", "ggml_init_cublas", "maybe");
    fprintf(stderr, "%s: found %d CUDA devices:\n", "ggml_init_cublas", g_device_count);

    // the default split follows the devices' total memory
    int64_t total_memory = 0;
    for (int slot = 0; slot < g_device_count; ++slot) {
        const cudaDeviceProp& prop = devices[slot].prop;
        fprintf(stderr, "  Device %d: %s, compute capability %d.%d\n", slot, prop.name, prop.major,
                prop.minor);
        g_cuda_device_ids[slot]      = devices[slot].id;
        g_compute_capabilities[slot] = compute_capability(prop);
        g_tensor_split[slot]         = (float)total_memory;
        total_memory += (int64_t)prop.totalGlobalMem;
    }
    for (int slot = 0; slot < g_device_count; ++slot) g_tensor_split[slot] /= (float)total_memory;

    // a main device chosen before the devices were known is checked now:
    // uploads to a device that is not there would leave weights on none
    if (g_device_count > 0 && (g_main_device < 0 || g_main_device >= g_device_count)) {
        const int requested = g_main_device;
        g_main_device       = 0;
        ggml_cuda_refuse_main_device(requested);
    }

    for (int slot = 0; slot < g_device_count; ++slot) {
        CUDA_CHECK(ggml_cuda_set_device(slot));
        for (int s = 0; s < GGML_CUDA_MAX_STREAMS; ++s) {
            CUDA_CHECK(cuda_rt::stream_create_with_flags(&g_cuda_streams[slot][s],
                                                         cudaStreamNonBlocking));
        }
        CUBLAS_CHECK(cuda_rt::blas_create(&g_cublas_handles[slot]));
        CUBLAS_CHECK(cuda_rt::blas_set_math_mode(g_cublas_handles[slot], CUBLAS_TF32_TENSOR_OP_MATH));

        // a device without a pool uses the buffer pool instead
        cudaMemPool_t pool = nullptr;
        const cudaError_t pooled = cuda_rt::device_get_default_mem_pool(&pool, g_cuda_device_ids[slot]);
        if (pooled == cudaSuccess) {
            g_cuda_mem_pools[slot] = pool;
            // freed memory stays in the pool instead of going back to the device
            uint64_t threshold = UINT64_MAX;
            CUDA_CHECK(cuda_rt::mem_pool_set_attribute(pool, cudaMemPoolAttrReleaseThreshold,
                                                       &threshold));
        } else {
            ggml_cuda_ignore_error(pooled);
        }
    }

    g_cuda_ready = true;
}

int ggml_cuda_count_devices() { return find_devices(nullptr, nullptr, 0); }

int ggml_cuda_count_devices_warning(const char* caller, int* first_device) {
    found_device first;
    const int    usable = find_devices(caller, &first, 1);
    if (usable > 0) *first_device = first.id;
    return usable;
}

void ggml_cuda_get_device_description(int device, char* description, size_t description_size) {
    if (device < 0 || device >= g_device_count) {
        ggml_cuda_write_description(description, description_size, "");
        return;
    }
    cudaDeviceProp prop;
    CUDA_CHECK(cuda_rt::get_device_properties(&prop, g_cuda_device_ids[device]));
    ggml_cuda_write_description(description, description_size, prop.name);
}

// ---------------------------------------------------------------------------
// Device switching and peer access

cudaError_t ggml_cuda_set_device(int device) {
    int current = -1;
    const cudaError_t queried = cuda_rt::get_device(&current);
    if (queried != cudaSuccess) return queried;
    const int wanted = g_cuda_device_ids[device];
    if (current == wanted) return cudaSuccess;
    return cuda_rt::set_device(wanted);
}

int ggml_cuda_get_device() {
    int current = -1;
    CUDA_CHECK(cuda_rt::get_device(&current));
    int slot = 0;
    while (slot < g_device_count && g_cuda_device_ids[slot] != current) ++slot;
    // every operation makes one of the slots current before it works
    GGML_ASSERT(slot < g_device_count);
    return slot;
}

void ggml_cuda_set_peer_access(int n_tokens) {
    const bool want = n_tokens <= 128;
    if (want == g_peer_access_on) return;

    for (int id = 0; id < g_device_count; ++id) {
        CUDA_CHECK(ggml_cuda_set_device(id));
        for (int other = 0; other < g_device_count; ++other) {
            // only pairs with the main device: the others never exchange data
            if (other == id || (id != g_main_device && other != g_main_device)) continue;
            int can_access = 0;
            CUDA_CHECK(cuda_rt::device_can_access_peer(&can_access, g_cuda_device_ids[id],
                                                       g_cuda_device_ids[other]));
            if (!can_access) continue;
            if (want) {
                CUDA_CHECK(cuda_rt::device_enable_peer_access(g_cuda_device_ids[other], 0));
            } else {
                CUDA_CHECK(cuda_rt::device_disable_peer_access(g_cuda_device_ids[other]));
            }
        }
    }
    g_peer_access_on = want;
}
